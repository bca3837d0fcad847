/* Credentials of an RPC caller: cracking a call's decoded credentials or the
 * product's own client record into SID or string credentials with the
 * caller's domain and host, the client record of an outgoing call, and the
 * privileged-client test. */
#ifndef KS_CREDUTL_CLIENT_H
#define KS_CREDUTL_CLIENT_H

#include <stddef.h>

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "korvid_export.h"
#include "ks/credutl.h"
#include "ks/ks_svc.h"

KORVID_EXTERN_C_BEGIN

#define CREDUTL_AUTH_FAMILY_QUORVEL 1
#define CREDUTL_AUTH_FAMILY_ONC 2
#define CREDUTL_CLIENT_NAME_SIZE 256

typedef struct credutl_auth_quorvel {
    int kind; /* 1: string credentials present, 0: none */
    char domain[CREDUTL_CLIENT_NAME_SIZE];
    char host[CREDUTL_CLIENT_NAME_SIZE];
    credutl_string_credentials_t creds;
} credutl_auth_quorvel_t;

/* family 1: data is a credutl_auth_quorvel_t; family 2: a ks_svc_req. */
typedef struct credutl_client {
    int family;
    void *data;
} credutl_client_t;

KORVID_EXPORT void credutl_mk_authunix_machname(char *buffer, size_t size);
KORVID_EXPORT void credutl_crack_authunix_machname(const char *machname, char *domain, size_t domain_size,
                                                   char *host, size_t host_size);
/* 0; 2 for a call without authentication; 1 for any other flavour. */
KORVID_EXPORT int credutl_crack_whole_rpc_auth(const ks_svc_req *request, credutl_whole_credentials_t *whole,
                                               size_t domain_size, char *domain, size_t host_size,
                                               char *host);
KORVID_EXPORT int credutl_crack_rpc_auth(const ks_svc_req *request, credutl_sid_credentials_t *creds,
                                         size_t domain_size, char *domain, size_t host_size, char *host);
KORVID_EXPORT int credutl_crack_client(const credutl_client_t *client, int *sid_form, int *string_form,
                                       credutl_sid_credentials_t *sid_creds,
                                       credutl_string_credentials_t *string_creds, size_t domain_size,
                                       char *domain, size_t host_size, char *host);
KORVID_EXPORT int credutl_mk_client_quorvel(int kind, credutl_auth_quorvel_t *record, credutl_client_t *client);
KORVID_EXPORT void credutl_free_client(credutl_client_t *client);
KORVID_EXPORT int credutl_set_server_group_lifetime(void);
KORVID_EXPORT int credutl_client_is_privileged(const credutl_client_t *client, int *privileged);

KORVID_EXPORT bool_t xdr_credutl_auth_quorvel_t(XDR *xdrs, credutl_auth_quorvel_t *auth);
KORVID_EXPORT bool_t xdr_credutl_client_t(XDR *xdrs, credutl_client_t *client);
KORVID_EXPORT bool_t xdr_credutl_auth_quorvel_p_t(XDR *xdrs, credutl_auth_quorvel_t **auth);

KORVID_EXTERN_C_END

#endif
