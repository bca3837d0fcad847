/* RPC server core: transport and service tables, dispatch of calls, replies
 * (ordinary, error and streamed), the worker pool and its wake-up pair. */
#ifndef KS_KS_SVC_H
#define KS_KS_SVC_H

#include <netinet/in.h>
#include <stdint.h>

#include "korvid_export.h"
#include "ks/ks_rpc_msg.h"

KORVID_EXTERN_C_BEGIN

#define KS_MAX_XPRTS 1023
#define KS_FD_SETSIZE 1024
/* Bytes of the decoded-credential area of one call: room for the SID
 * credentials with 8-byte pointers. */
#define KS_RPC_CRED_AREA_SIZE 2944

enum ks_xprt_stat { KS_XPRT_DIED = 0, KS_XPRT_MOREREQS = 1, KS_XPRT_IDLE = 2 };

/* Transport control requests of the server core. */
#define KS_SVCGET_XPRT_COPY 5
#define KS_SVCGET_IS_COPY 6
#define KS_SVCGET_COPY_MSG 7
/* Listener's maximum record size. */
#define KS_SVCGET_CONNMAXREC 3
#define KS_SVCSET_CONNMAXREC 4

typedef struct ks_netbuf {
    u_int maxlen;
    u_int len;
    void *buf;
} ks_netbuf;

typedef struct ks_svcxprt ks_svcxprt;

typedef struct ks_xp_ops {
    bool_t (*xp_recv)(ks_svcxprt *xprt, ks_rpc_msg *msg);
    int (*xp_stat)(ks_svcxprt *xprt); /* enum ks_xprt_stat */
    bool_t (*xp_getargs)(ks_svcxprt *xprt, xdrproc_t proc, void *args);
    bool_t (*xp_reply)(ks_svcxprt *xprt, ks_rpc_msg *msg);
    XDR *(*xp_reply_get_xdrs)(ks_svcxprt *xprt);
    bool_t (*xp_reply_finish)(ks_svcxprt *xprt);
    bool_t (*xp_freeargs)(ks_svcxprt *xprt, xdrproc_t proc, void *args);
    void (*xp_destroy)(ks_svcxprt *xprt);
} ks_xp_ops;

typedef struct ks_xp_ops2 {
    bool_t (*xp_control)(ks_svcxprt *xprt, u_int request, void *arg);
} ks_xp_ops2;

struct ks_svcxprt {
    int xp_fd;
    uint16_t xp_port;
    const ks_xp_ops *xp_ops;
    int xp_addrlen;
    struct sockaddr_in xp_raddr; /* IPv4 peers only */
    const ks_xp_ops2 *xp_ops2;
    char *xp_tp;
    char *xp_netid;
    ks_netbuf xp_ltaddr;
    ks_netbuf xp_rtaddr;
    ks_opaque_auth xp_verf;
    void *xp_p1; /* transport state */
    void *xp_p2; /* per-call state */
    void *xp_p3;
    int xp_type;
    int xp_streaming;
    ks_rpc_msg *xp_pending_reply;
};

typedef struct ks_svc_req {
    uint32_t rq_prog;
    uint32_t rq_vers;
    uint32_t rq_proc;
    ks_opaque_auth rq_cred;
    void *rq_clntcred; /* decoded credentials, inside the call's area */
    ks_svcxprt *rq_xprt;
} ks_svc_req;

typedef void (*ks_svc_dispatch_fn)(ks_svc_req *request, ks_svcxprt *xprt);

/* Sockets the waiting thread selects on. Descriptors at or above
 * KS_FD_SETSIZE are refused at registration. */
typedef struct ks_fd_set {
    u_int fd_count;
    int fd_array[KS_FD_SETSIZE];
} ks_fd_set;

KORVID_EXPORT extern ks_fd_set ks_svc_fdset;

/* Copies ks_svc_fdset under the lock that guards it, for a waiting thread
 * that runs beside the workers. */
KORVID_EXPORT void ks_svc_fdset_snapshot(ks_fd_set *out);

#define KS_SVC_GETARGS(xprt, proc, args) (*(xprt)->xp_ops->xp_getargs)((xprt), (xdrproc_t)(proc), (args))
#define KS_SVC_FREEARGS(xprt, proc, args) (*(xprt)->xp_ops->xp_freeargs)((xprt), (xdrproc_t)(proc), (args))
#define KS_SVC_DESTROY(xprt) (*(xprt)->xp_ops->xp_destroy)(xprt)
#define KS_SVC_CONTROL(xprt, rq, arg) (*(xprt)->xp_ops2->xp_control)((xprt), (rq), (arg))

KORVID_EXPORT int ks_xprt_register(ks_svcxprt *xprt);
KORVID_EXPORT void ks_xprt_unregister(ks_svcxprt *xprt);
/* For a caller that holds the transport-table write lock already. */
KORVID_EXPORT void ks_xprt_unregister_locked(ks_svcxprt *xprt);

KORVID_EXPORT int ks_svc_register(ks_svcxprt *xprt, uint32_t prog, uint32_t vers,
                                  ks_svc_dispatch_fn dispatch, const void *netconfig);
KORVID_EXPORT void ks_svc_unregister(uint32_t prog, uint32_t vers);

KORVID_EXPORT bool_t ks_svc_sendreply(ks_svcxprt *xprt, xdrproc_t xdr_results, void *results);
KORVID_EXPORT bool_t ks_svc_sendreply_start(ks_svcxprt *xprt, xdrproc_t xdr_results, void *results);
KORVID_EXPORT XDR *ks_svc_sendreply_get_xdrs(ks_svcxprt *xprt);
KORVID_EXPORT bool_t ks_svc_sendreply_finish(ks_svcxprt *xprt, xdrproc_t xdr_routine, void *data);

KORVID_EXPORT void ks_svcerr_noprog(ks_svcxprt *xprt);
KORVID_EXPORT void ks_svcerr_progvers(ks_svcxprt *xprt, uint32_t low, uint32_t high);
KORVID_EXPORT void ks_svcerr_noproc(ks_svcxprt *xprt);
KORVID_EXPORT void ks_svcerr_decode(ks_svcxprt *xprt);
KORVID_EXPORT void ks_svcerr_systemerr(ks_svcxprt *xprt);
KORVID_EXPORT void ks_svcerr_auth(ks_svcxprt *xprt, int why);
KORVID_EXPORT void ks_svcerr_weakauth(ks_svcxprt *xprt);

KORVID_EXPORT void ks_svc_process_request(ks_svcxprt *xprt);
KORVID_EXPORT void ks_svc_getreqset(const ks_fd_set *ready);
KORVID_EXPORT int ks_svc_setup_threads(void);
KORVID_EXPORT void ks_mk_update_select_pipe(void);
KORVID_EXPORT int ks_rpc_control(int request, int *value);
/* Makes a waiting select on ks_svc_fdset return (one byte at most until it
 * has been read; none while ks_svc_getreqset runs). */
KORVID_EXPORT void ks_svc_wakeup(void);

KORVID_EXTERN_C_END

#endif
