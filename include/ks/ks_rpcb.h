/* Client of the RPC binder (rpcbind versions 4 and 3, port mapper version 2):
 * registrations, address queries, maps, remote calls, time, and the
 * universal-address text ("host.port-high.port-low"). */
#ifndef KS_KS_RPCB_H
#define KS_KS_RPCB_H

#include <stdint.h>
#include <time.h>

#include "korvid_export.h"
#include "ks/ks_clnt.h"
#include "ks/ks_netconfig.h"

KORVID_EXTERN_C_BEGIN

#define KS_RPCBPROG 100000
#define KS_PMAPVERS 2
#define KS_RPCBVERS 3
#define KS_RPCBVERS4 4
#define KS_PMAPPORT 111

enum {
    KS_RPCBPROC_NULL = 0,
    KS_RPCBPROC_SET = 1,
    KS_RPCBPROC_UNSET = 2,
    KS_RPCBPROC_GETADDR = 3,
    KS_RPCBPROC_DUMP = 4,
    KS_RPCBPROC_CALLIT = 5,
    KS_RPCBPROC_GETTIME = 6,
    KS_RPCBPROC_UADDR2TADDR = 7,
    KS_RPCBPROC_TADDR2UADDR = 8,
    KS_RPCBPROC_GETADDRLIST = 11
};
#define KS_PMAPPROC_GETPORT 3

typedef struct ks_rpcb {
    uint32_t r_prog;
    uint32_t r_vers;
    char *r_netid;
    char *r_addr;
    char *r_owner;
} ks_rpcb;

typedef struct ks_rpcblist {
    ks_rpcb rpcb_map;
    struct ks_rpcblist *rpcb_next;
} ks_rpcblist;

typedef struct ks_rpcb_entry {
    char *r_maddr;
    char *r_nc_netid;
    uint32_t r_nc_semantics;
    char *r_nc_protofmly;
    char *r_nc_proto;
} ks_rpcb_entry;

typedef struct ks_rpcb_entry_list {
    ks_rpcb_entry rpcb_entry_map;
    struct ks_rpcb_entry_list *rpcb_entry_next;
} ks_rpcb_entry_list;

/* Arguments of a remote call: encoding writes args through xdr_args behind
 * a length word filled in afterwards. Decoding keeps the raw arguments in
 * args_raw/args_len. */
typedef struct ks_rpcb_rmtcallargs {
    uint32_t prog;
    uint32_t vers;
    uint32_t proc;
    xdrproc_t xdr_args;
    void *args;
    char *args_raw;
    u_int args_len;
} ks_rpcb_rmtcallargs;

/* Result of a remote call: decoding reads the results with xdr_res when
 * given, else keeps them raw. */
typedef struct ks_rpcb_rmtcallres {
    char *addr;
    u_int results_len;
    xdrproc_t xdr_res;
    void *results;
    char *results_raw;
} ks_rpcb_rmtcallres;

typedef struct ks_pmap {
    uint32_t pm_prog;
    uint32_t pm_vers;
    uint32_t pm_prot;
    uint32_t pm_port;
} ks_pmap;

KORVID_EXPORT bool_t xdr_ks_rpcb(XDR *xdrs, ks_rpcb *r);
KORVID_EXPORT bool_t xdr_ks_rpcblist_ptr(XDR *xdrs, ks_rpcblist **list);
KORVID_EXPORT bool_t xdr_ks_rpcb_entry(XDR *xdrs, ks_rpcb_entry *e);
KORVID_EXPORT bool_t xdr_ks_rpcb_entry_list_ptr(XDR *xdrs, ks_rpcb_entry_list **list);
KORVID_EXPORT bool_t xdr_ks_rpcb_rmtcallargs(XDR *xdrs, ks_rpcb_rmtcallargs *a);
KORVID_EXPORT bool_t xdr_ks_rpcb_rmtcallres(XDR *xdrs, ks_rpcb_rmtcallres *r);
KORVID_EXPORT bool_t xdr_ks_netbuf(XDR *xdrs, ks_netbuf *nb);
KORVID_EXPORT bool_t xdr_ks_pmap(XDR *xdrs, ks_pmap *p);

/* Universal addresses. The text is heap-allocated (free it); the buffer
 * record and its address too (release with ks_free_netbuf). On failure the
 * creation error holds the status (22 for an unreadable text). */
KORVID_EXPORT char *ks_taddr2uaddr(const ks_netconfig *nconf, const ks_netbuf *addr);
KORVID_EXPORT ks_netbuf *ks_uaddr2taddr(const ks_netconfig *nconf, const char *uaddr);
KORVID_EXPORT void ks_free_netbuf(ks_netbuf *nb);

KORVID_EXPORT bool_t ks_rpcb_set(uint32_t prog, uint32_t vers, const ks_netconfig *nconf,
                                 const ks_netbuf *address);
KORVID_EXPORT bool_t ks_rpcb_unset(uint32_t prog, uint32_t vers, const ks_netconfig *nconf);
KORVID_EXPORT bool_t ks_rpcb_getaddr(uint32_t prog, uint32_t vers, const ks_netconfig *nconf,
                                     ks_netbuf *address, const char *host);
/* Free the list with xdr_free(xdr_ks_rpcblist_ptr). */
KORVID_EXPORT ks_rpcblist *ks_rpcb_getmaps(const ks_netconfig *nconf, const char *host);
KORVID_EXPORT int ks_rpcb_rmtcall(const ks_netconfig *nconf, const char *host, uint32_t prog,
                                  uint32_t vers, uint32_t proc, xdrproc_t xdr_args, void *args,
                                  xdrproc_t xdr_res, void *res, struct timeval timeout,
                                  ks_netbuf *addr_out);
KORVID_EXPORT bool_t ks_rpcb_gettime(const char *host, time_t *timep);
KORVID_EXPORT char *ks_rpcb_taddr2uaddr(ks_netconfig *nconf, ks_netbuf *address);
KORVID_EXPORT ks_netbuf *ks_rpcb_uaddr2taddr(ks_netconfig *nconf, char *uaddr);

/* The server address of (prog, vers) on host for the entry; the binder
 * client is handed back in *clp when asked for and connection-oriented.
 * Returns a heap buffer record, or null with the creation error set. */
KORVID_EXPORT ks_netbuf *ks_rpcb_findaddr(uint32_t prog, uint32_t vers, const ks_netconfig *nconf,
                                          const char *host, ks_client **clp);

/* Test hook: the port on which binders are reached in place of 111 (0
 * restores 111). */
KORVID_EXPORT void ks_rpcb_set_binder_port(uint16_t port);
KORVID_EXPORT uint16_t ks_rpcb_binder_port(void);
/* Entries of the address cache, newest first (for tests). */
KORVID_EXPORT int ks_rpcb_cache_count(void);
KORVID_EXPORT int ks_rpcb_cache_has(const char *host, const char *netid);

KORVID_EXTERN_C_END

#endif
