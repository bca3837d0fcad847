/* RPC authentication flavours: server-side checks of AUTH_NONE, AUTH_SYS,
 * AUTH_SHORT and the SID flavour, registration of further flavours, and the
 * client's AUTH_NONE handle. */
#ifndef KS_KS_RPC_AUTH_H
#define KS_KS_RPC_AUTH_H

#include <stdint.h>

#include "korvid_export.h"
#include "ks/ks_rpc_msg.h"
#include "ks/ks_svc.h"

KORVID_EXTERN_C_BEGIN

#define KS_AUTHSYS_MAX_NAME 255
#define KS_AUTHSYS_MAX_GROUPS 16
#define KS_AUTHSID_MAX_GROUPS 330
#define KS_AUTHSID_MAX_ENTRIES 35

/* AUTH_SYS body as decoded in the call's area. */
typedef struct ks_authunix_parms {
    uint32_t aup_time;
    char *aup_machname;
    int aup_uid;
    int aup_gid;
    u_int aup_len;
    int *aup_gids;
} ks_authunix_parms;

/* SID-flavour credentials. SIDs are in the platform's binary layout
 * (revision, count, six authority bytes, host-order sub-authorities). */
typedef struct ks_authsid_parms {
    uint32_t as_stamp;
    char *as_machname;
    void *as_user;
    void *as_group;
    u_int as_ngroups;
    void **as_groups;
} ks_authsid_parms;

typedef int (*ks_svc_auth_fn)(ks_svc_req *request, ks_rpc_msg *msg);

KORVID_EXPORT int _ks_authenticate(ks_svc_req *request, ks_rpc_msg *msg);
KORVID_EXPORT int ks_svc_auth_reg(int flavour, ks_svc_auth_fn handler);

KORVID_EXPORT bool_t xdr_ks_authunix_parms(XDR *xdrs, ks_authunix_parms *parms);
/* The SID-flavour body. Encoding shares one prefix among SIDs that differ
 * only in their last sub-authority and keeps only NT-domain groups; decoding
 * needs as_machname (256 bytes) and as_groups (KS_AUTHSID_MAX_GROUPS
 * pointers) and allocates each SID; free mode releases them. */
KORVID_EXPORT bool_t xdr_ks_authsid_parms(XDR *xdrs, ks_authsid_parms *parms);

typedef struct ks_auth ks_auth;
typedef struct ks_auth_ops {
    void (*ah_nextverf)(ks_auth *auth);
    int (*ah_marshal)(ks_auth *auth, XDR *xdrs);
    int (*ah_validate)(ks_auth *auth, ks_opaque_auth *verf);
    int (*ah_refresh)(ks_auth *auth, void *arg);
    void (*ah_destroy)(ks_auth *auth);
} ks_auth_ops;

struct ks_auth {
    ks_opaque_auth ah_cred;
    ks_opaque_auth ah_verf;
    const ks_auth_ops *ah_ops;
    void *ah_private;
};

/* The process-wide AUTH_NONE handle; never destroyed. */
KORVID_EXPORT ks_auth *ks_authnone_create(void);

KORVID_EXTERN_C_END

#endif
