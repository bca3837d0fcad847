/* Client constructors: over an entry of the transport table, over a network
 * type, the socket-address compatibility forms with their metering hooks,
 * the simple call with its per-thread client cache and the port-mapper
 * query. */
#ifndef KS_KS_CLNT_CREATE_H
#define KS_KS_CLNT_CREATE_H

#include <netinet/in.h>

#include "korvid_export.h"
#include "ks/ks_clnt.h"
#include "ks/ks_netconfig.h"

/* Offers the same kind of client at several levels of detail. The most explicit constructor takes
   a descriptor, a transport entry and a server address; others start from a host name with an
   entry or a network type, and the sockaddr forms serve callers holding a socket address. Each
   constructor returns a ks_client, used through the operations in ks_clnt.h, while ks_rpc_call and
   ks_callrpc take a whole call and return an int without exposing a handle. */
KORVID_EXTERN_C_BEGIN

typedef void (*ks_metering_hook)(uint32_t prog, uint32_t vers, ks_client *clnt);

KORVID_EXPORT ks_client *ks_clnt_tli_create(int fd, const ks_netconfig *nconf, const ks_netbuf *svcaddr,
                                            uint32_t prog, uint32_t vers, u_int sendsize,
                                            u_int recvsize);
/* Fixes the transport by one table entry, whereas ks_clnt_create takes a network type, which may
   select several entries. */
KORVID_EXPORT ks_client *ks_clnt_tp_create(const char *host, uint32_t prog, uint32_t vers,
                                           const ks_netconfig *nconf);
KORVID_EXPORT ks_client *ks_clnt_create(const char *host, uint32_t prog, uint32_t vers,
                                        const char *nettype);
/* Has two results: the handle, and a version number through vers_out; low and high bound the
   versions the caller accepts. */
KORVID_EXPORT ks_client *ks_clnt_create_vers(const char *host, uint32_t prog, uint32_t *vers_out,
                                             uint32_t low, uint32_t high, const char *nettype);
KORVID_EXPORT int ks_rpc_call(const char *host, uint32_t prog, uint32_t vers, uint32_t proc,
                              xdrproc_t xdr_in, const void *in, xdrproc_t xdr_out, void *out,
                              const char *nettype);
/* Has no network type parameter, so a caller who must choose the transport needs ks_rpc_call. */
KORVID_EXPORT int ks_callrpc(const char *host, uint32_t prog, uint32_t vers, uint32_t proc,
                             xdrproc_t xdr_in, const void *in, xdrproc_t xdr_out, void *out);

/* A sockaddr_in holds only IPv4 addresses; an IPv6 server needs ks_clnttcp_create_sockaddr. */
KORVID_EXPORT ks_client *ks_clnttcp_create(struct sockaddr_in *addr, uint32_t prog, uint32_t vers,
                                           int *sockp, u_int sendsize, u_int recvsize);
KORVID_EXPORT ks_client *ks_clntudp_bufcreate(struct sockaddr_in *addr, uint32_t prog, uint32_t vers,
                                              struct timeval wait, int *sockp, u_int sendsize,
                                              u_int recvsize);
/* Takes no buffer sizes; use ks_clntudp_bufcreate to choose them. */
KORVID_EXPORT ks_client *ks_clntudp_create(struct sockaddr_in *addr, uint32_t prog, uint32_t vers,
                                           struct timeval wait, int *sockp);
/* IPv4 or IPv6 (family AF_INET6) socket addresses; others fail with 19. */
KORVID_EXPORT ks_client *ks_clnttcp_create_sockaddr(struct sockaddr *addr, uint32_t prog, uint32_t vers,
                                                    int *sockp, u_int sendsize, u_int recvsize);
KORVID_EXPORT ks_client *ks_clntudp_create_sockaddr(struct sockaddr *addr, uint32_t prog, uint32_t vers,
                                                    struct timeval wait, int *sockp);

/* Both hooks are given in one call, the first for connection clients and the second for datagram
   clients. */
KORVID_EXPORT void ks_client_metering_enable(ks_metering_hook vc_hook, ks_metering_hook dg_hook);
KORVID_EXPORT void ks_client_metering_disable(void);

KORVID_EXPORT void ks_get_myaddress(struct sockaddr_in *addr);
/* protocol is an IP protocol number, 6 for TCP or 17 for UDP, and not a netid text. */
KORVID_EXPORT uint16_t ks_pmap_getport(struct sockaddr_in *addr, uint32_t prog, uint32_t vers,
                                       uint32_t protocol);

KORVID_EXTERN_C_END

#endif
