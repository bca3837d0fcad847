/* ONC RPC version 2 messages: records, codecs and the mapping of a reply to
 * a client status. The XDR primitives underneath are libtirpc's. */
#ifndef KS_KS_RPC_MSG_H
#define KS_KS_RPC_MSG_H

#include <stdint.h>

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

#define KS_RPC_VERS 2
#define KS_MAX_AUTH_BYTES 400

enum ks_msg_type { KS_CALL = 0, KS_REPLY = 1 };
enum ks_reply_stat { KS_MSG_ACCEPTED = 0, KS_MSG_DENIED = 1 };
enum ks_accept_stat {
    KS_SUCCESS = 0,
    KS_PROG_UNAVAIL = 1,
    KS_PROG_MISMATCH = 2,
    KS_PROC_UNAVAIL = 3,
    KS_GARBAGE_ARGS = 4,
    KS_SYSTEM_ERR = 5
};
enum ks_reject_stat { KS_RPC_MISMATCH = 0, KS_AUTH_ERROR = 1 };
enum ks_auth_stat {
    KS_AUTH_OK = 0,
    KS_AUTH_BADCRED = 1,
    KS_AUTH_REJECTEDCRED = 2,
    KS_AUTH_BADVERF = 3,
    KS_AUTH_REJECTEDVERF = 4,
    KS_AUTH_TOOWEAK = 5,
    KS_AUTH_INVALIDRESP = 6,
    KS_AUTH_FAILED = 7
};

/* Client statuses of the transport-independent interface. */
enum ks_clnt_stat {
    KS_RPC_SUCCESS = 0,
    KS_RPC_CANTENCODEARGS = 1,
    KS_RPC_CANTDECODERES = 2,
    KS_RPC_CANTSEND = 3,
    KS_RPC_CANTRECV = 4,
    KS_RPC_TIMEDOUT = 5,
    KS_RPC_VERSMISMATCH = 6,
    KS_RPC_AUTHERROR = 7,
    KS_RPC_PROGUNAVAIL = 8,
    KS_RPC_PROGVERSMISMATCH = 9,
    KS_RPC_PROCUNAVAIL = 10,
    KS_RPC_CANTDECODEARGS = 11,
    KS_RPC_SYSTEMERROR = 12,
    KS_RPC_UNKNOWNHOST = 13,
    KS_RPC_PMAPFAILURE = 14,
    KS_RPC_PROGNOTREGISTERED = 15,
    KS_RPC_FAILED = 16,
    KS_RPC_UNKNOWNPROTO = 17,
    KS_RPC_INTR = 18,
    KS_RPC_UNKNOWNADDR = 19,
    KS_RPC_N2AXLATEFAILURE = 22
};

#define KS_AUTH_NONE 0
#define KS_AUTH_SYS 1
#define KS_AUTH_SHORT 2
#define KS_AUTH_SID 127

typedef struct ks_opaque_auth {
    int32_t oa_flavor;
    char *oa_base;
    u_int oa_length;
} ks_opaque_auth;

typedef struct ks_rpc_err {
    int re_status; /* enum ks_clnt_stat */
    union {
        int RE_errno;
        int RE_why; /* enum ks_auth_stat */
        struct {
            uint32_t low;
            uint32_t high;
        } RE_vers;
    } ru;
} ks_rpc_err;
#define re_errno ru.RE_errno
#define re_why ru.RE_why
#define re_vers ru.RE_vers

typedef struct ks_call_body {
    uint32_t cb_rpcvers;
    uint32_t cb_prog;
    uint32_t cb_vers;
    uint32_t cb_proc;
    ks_opaque_auth cb_cred;
    ks_opaque_auth cb_verf;
} ks_call_body;

typedef struct ks_accepted_reply {
    ks_opaque_auth ar_verf;
    int32_t ar_stat; /* enum ks_accept_stat */
    union {
        struct {
            uint32_t low;
            uint32_t high;
        } AR_versions;
        struct {
            caddr_t where;
            xdrproc_t proc;
        } AR_results;
    } ru;
} ks_accepted_reply;
#define ar_vers ru.AR_versions
#define ar_results ru.AR_results

typedef struct ks_rejected_reply {
    int32_t rj_stat; /* enum ks_reject_stat */
    union {
        struct {
            uint32_t low;
            uint32_t high;
        } RJ_versions;
        int32_t RJ_why; /* enum ks_auth_stat */
    } ru;
} ks_rejected_reply;
#define rj_vers ru.RJ_versions
#define rj_why ru.RJ_why

typedef struct ks_reply_body {
    int32_t rp_stat; /* enum ks_reply_stat */
    union {
        ks_accepted_reply RP_ar;
        ks_rejected_reply RP_dr;
    } ru;
} ks_reply_body;
#define rp_acpt ru.RP_ar
#define rp_rjct ru.RP_dr

typedef struct ks_rpc_msg {
    uint32_t rm_xid;
    int32_t rm_direction; /* enum ks_msg_type */
    union {
        ks_call_body RM_cmb;
        ks_reply_body RM_rmb;
    } ru;
} ks_rpc_msg;
#define rm_call ru.RM_cmb
#define rm_reply ru.RM_rmb
#define acpted_rply ru.RM_rmb.ru.RP_ar
#define rjcted_rply ru.RM_rmb.ru.RP_dr

/* Size of the encoded call header (xid, direction, RPC version, program,
 * version). */
#define KS_CALLHDR_SIZE 20

/* Flavour and body of at most KS_MAX_AUTH_BYTES. Decoding into a null body
 * allocates it (free it in free mode). */
KORVID_EXPORT bool_t xdr_ks_opaque_auth(XDR *xdrs, ks_opaque_auth *auth);
KORVID_EXPORT bool_t xdr_ks_des_block(XDR *xdrs, char *block8);
/* Whole call message; decoding demands direction CALL and RPC version 2. */
KORVID_EXPORT bool_t xdr_ks_callmsg(XDR *xdrs, ks_rpc_msg *msg);
/* The fixed part of a call: xid, direction 0, RPC version 2, program, version. */
KORVID_EXPORT bool_t xdr_ks_callhdr(XDR *xdrs, ks_rpc_msg *msg);
KORVID_EXPORT bool_t xdr_ks_replymsg(XDR *xdrs, ks_rpc_msg *msg);
KORVID_EXPORT bool_t xdr_ks_accepted_reply(XDR *xdrs, ks_accepted_reply *reply);
KORVID_EXPORT bool_t xdr_ks_rejected_reply(XDR *xdrs, ks_rejected_reply *reply);
/* Turns a decoded reply into a client status and its detail. */
KORVID_EXPORT void _ks_seterr_reply(const ks_rpc_msg *msg, ks_rpc_err *error);

KORVID_EXTERN_C_END

#endif
