/* Server transports of the RPC layer: listener, connection and datagram
 * transports over sockets, and their creation for a socket or an entry of
 * the transport table. */
#ifndef KS_KS_SVC_XPRT_H
#define KS_KS_SVC_XPRT_H

#include "korvid_export.h"
#include "ks/ks_netconfig.h"
#include "ks/ks_svc.h"

KORVID_EXTERN_C_BEGIN

typedef struct ks_t_bind {
    ks_netbuf addr;
    u_int qlen;
} ks_t_bind;

KORVID_EXPORT ks_svcxprt *ks_svc_tli_create(int fd, const ks_netconfig *nconf,
                                            const ks_t_bind *bindaddr, u_int sendsize,
                                            u_int recvsize);
KORVID_EXPORT ks_svcxprt *ks_svc_vc_create(int fd, u_int sendsize, u_int recvsize);
KORVID_EXPORT ks_svcxprt *ks_svc_fd_create(int fd, u_int sendsize, u_int recvsize);
KORVID_EXPORT ks_svcxprt *ks_svc_dg_create(int fd, u_int sendsize, u_int recvsize);
/* Listens, accepting a socket that is listening already; name prefixes the
 * messages. 1 on success. */
KORVID_EXPORT int ks_svc_listen(const char *name, int fd, int qlen);

/* Compatibility servers over the IPv4 "tcp" and "udp" entries. */
KORVID_EXPORT ks_svcxprt *ks_svctcp_create(int fd, u_int sendsize, u_int recvsize);
KORVID_EXPORT ks_svcxprt *ks_svcudp_bufcreate(int fd, u_int sendsize, u_int recvsize);
KORVID_EXPORT ks_svcxprt *ks_svcudp_create(int fd);
KORVID_EXPORT ks_svcxprt *ks_svcfd_create(int fd, u_int sendsize, u_int recvsize);

KORVID_EXTERN_C_END

#endif
