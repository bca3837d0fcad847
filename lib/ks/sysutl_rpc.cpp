/* System utilities that stand on the RPC layer. */
#include "ks/sysutl_rpc.h"

#include "ks/ks_clnt_create.h"
#include "ks/sysutl.h"

// Thin wrappers that create RPC clients over TCP or UDP from a socket address, and format an RPC
// address buffer as text. They keep no state and return the callee's result unchanged.
ks_client *sysutl_clnttcp_create(struct sockaddr *addr, uint32_t prog, uint32_t vers, int *sockp, u_int sendsize,
                                 u_int recvsize)
{
    return ks_clnttcp_create_sockaddr(addr, prog, vers, sockp, sendsize, recvsize);
}

// Makes the same call as sysutl_clnttcp_create, so change both together.
ks_client *sysutl_clnttcp_create_ext(struct sockaddr *addr, uint32_t prog, uint32_t vers, int *sockp,
                                     u_int sendsize, u_int recvsize)
{
    return ks_clnttcp_create_sockaddr(addr, prog, vers, sockp, sendsize, recvsize);
}

ks_client *sysutl_clntudp_create(struct sockaddr *addr, uint32_t prog, uint32_t vers, struct timeval wait,
                                 int *sockp)
{
    return ks_clntudp_create_sockaddr(addr, prog, vers, wait, sockp);
}

char *sysutl_netbuf_to_str(const ks_netbuf *netbuf, size_t size, char *buffer)
{
    // A null netbuf is passed on as a null address instead of being dereferenced.
    return sysutl_sockaddr_to_str(netbuf != NULL ? static_cast<const struct sockaddr *>(netbuf->buf) : NULL, size,
                                  buffer);
}
