/* XDR codecs of the account records (user, group and account with SIDs). */
#ifndef KS_KS_XDR_ACCT_H
#define KS_KS_XDR_ACCT_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "korvid_export.h"
#include "ks/credutl_acct.h"

KORVID_EXTERN_C_BEGIN

/* Name (at most 1024 bytes, a null name sent as empty), numeric id, SID. Each
 * decoder zeroes its record first. */
KORVID_EXPORT bool_t xdr_credutl_user_sid_t(XDR *xdrs, credutl_user_sid_t *user);
KORVID_EXPORT bool_t xdr_credutl_group_sid_t(XDR *xdrs, credutl_group_sid_t *group);
/* User record, group record, full name, home. */
KORVID_EXPORT bool_t xdr_credutl_passwd_sid_t(XDR *xdrs, credutl_passwd_sid_t *pw);

KORVID_EXTERN_C_END

#endif
