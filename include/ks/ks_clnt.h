/* RPC client handles over a connection (record marking) or a datagram
 * socket. */
#ifndef KS_KS_CLNT_H
#define KS_KS_CLNT_H

#include <stdint.h>
#include <sys/time.h>

#include "korvid_export.h"
#include "ks/ks_rpc_auth.h"
#include "ks/ks_rpc_msg.h"
#include "ks/ks_svc.h"

/* Gives callers one handle type whatever the transport. A constructor returns a ks_client whose
   cl_ops table holds the routines for its transport, and the KS_CLNT_ macros dispatch through that
   table, passing the handle itself as first argument. The outcome of a call comes back as an int
   status, with the detail fetched separately into a ks_rpc_err. Destroying comes last, because
   each macro reads cl_ops from the handle. */
KORVID_EXTERN_C_BEGIN

/* Control requests. */
#define KS_CLSET_TIMEOUT 1
#define KS_CLGET_TIMEOUT 2
#define KS_CLGET_SERVER_ADDR 3
#define KS_CLSET_RETRY_TIMEOUT 4
#define KS_CLGET_RETRY_TIMEOUT 5
#define KS_CLGET_FD 6
#define KS_CLGET_SVC_ADDR 7
#define KS_CLSET_FD_CLOSE 8
#define KS_CLSET_FD_NCLOSE 9
#define KS_CLGET_XID 10
#define KS_CLSET_XID 11
#define KS_CLGET_VERS 12
#define KS_CLSET_VERS 13
#define KS_CLGET_PROG 14
#define KS_CLSET_PROG 15
#define KS_CLSET_SVC_ADDR 16

typedef struct ks_client ks_client;

typedef struct ks_clnt_ops {
    int (*cl_call)(ks_client *clnt, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres,
                   void *res, struct timeval timeout); /* enum ks_clnt_stat */
    void (*cl_abort)(ks_client *clnt);
    /* Which member of the error's union has meaning depends on re_status, so read the status
       first. */
    void (*cl_geterr)(ks_client *clnt, ks_rpc_err *error);
    bool_t (*cl_freeres)(ks_client *clnt, xdrproc_t xres, void *res);
    void (*cl_destroy)(ks_client *clnt);
    /* The type behind arg depends on the request number; the void pointer keeps the compiler from
       checking that they match. */
    bool_t (*cl_control)(ks_client *clnt, u_int request, void *arg);
} ks_clnt_ops;

struct ks_client {
    ks_auth *cl_auth;
    const ks_clnt_ops *cl_ops;
    void *cl_private;
    char *cl_netid;
    char *cl_tp;
};

/* The handle expression c is evaluated twice, so an argument such as *p++ must not be passed. The
   casts also silence type checks: each XDR routine has to fit the data pointer that follows it. */
#define KS_CLNT_CALL(c, proc, xa, a, xr, r, t)                                                     \
    (*(c)->cl_ops->cl_call)((c), (proc), (xdrproc_t)(xa), (void *)(a), (xdrproc_t)(xr), (void *)(r), (t))
#define KS_CLNT_GETERR(c, e) (*(c)->cl_ops->cl_geterr)((c), (e))
#define KS_CLNT_FREERES(c, xr, r) (*(c)->cl_ops->cl_freeres)((c), (xdrproc_t)(xr), (void *)(r))
#define KS_CLNT_CONTROL(c, rq, arg) (*(c)->cl_ops->cl_control)((c), (rq), (void *)(arg))
#define KS_CLNT_DESTROY(c) (*(c)->cl_ops->cl_destroy)(c)

/* Both connect the socket when it is not connected yet; sizes go through the
 * buffer-size rule. On failure the creation error holds the reason. */
KORVID_EXPORT ks_client *ks_clnt_vc_create(int fd, const ks_netbuf *svcaddr, uint32_t prog,
                                           uint32_t vers, u_int sendsize, u_int recvsize);
KORVID_EXPORT ks_client *ks_clnt_dg_create(int fd, const ks_netbuf *svcaddr, uint32_t prog,
                                           uint32_t vers, u_int sendsize, u_int recvsize);

KORVID_EXTERN_C_END

#endif
