/* System utilities over the RPC layer: client constructors on socket
 * addresses and the text of an RPC address buffer. */
#ifndef KS_SYSUTL_RPC_H
#define KS_SYSUTL_RPC_H

#include <stddef.h>

#include "korvid_export.h"
#include "ks/ks_clnt.h"

KORVID_EXTERN_C_BEGIN

KORVID_EXPORT ks_client *sysutl_clnttcp_create(struct sockaddr *addr, uint32_t prog, uint32_t vers, int *sockp,
                                               u_int sendsize, u_int recvsize);
KORVID_EXPORT ks_client *sysutl_clnttcp_create_ext(struct sockaddr *addr, uint32_t prog, uint32_t vers, int *sockp,
                                                   u_int sendsize, u_int recvsize);
KORVID_EXPORT ks_client *sysutl_clntudp_create(struct sockaddr *addr, uint32_t prog, uint32_t vers,
                                               struct timeval wait, int *sockp);
/* "[host]:port" of the address inside the buffer record. */
KORVID_EXPORT char *sysutl_netbuf_to_str(const ks_netbuf *netbuf, size_t size, char *buffer);

KORVID_EXTERN_C_END

#endif
