/* Access-control evaluation: does the union of the sets of the entries that
 * apply to a client hold every requested bit? No deny entries, no
 * precedence; no identity is privileged. */
#ifndef TBS_TBS_ACL_EVAL_H
#define TBS_TBS_ACL_EVAL_H

#include "korvid_export.h"
#include "ks/credutl.h"
#include "ks/credutl_client.h"
#include "tbs/tbs_acl.h"
#include "tbs/tbs_sid_acl.h"

KORVID_EXTERN_C_BEGIN

/* Plain lists. The first evaluation with SID credentials resolves the
 * list's names once and keeps that view in the list until it changes. */
KORVID_EXPORT tbs_status_t tbs_acl_check_permission(tbs_acl_t *acl, tbs_acl_permission_set_t requested,
                                                    const credutl_client_t *client, int client_is_owner,
                                                    int client_in_owner_group, int *granted_out);
/* SID lists; either owner SID may be null. */
KORVID_EXPORT tbs_status_t tbs_sid_acl_check_permission(const tbs_sid_acl_t *sid_acl,
                                                        tbs_acl_permission_set_t requested,
                                                        const credutl_client_t *client,
                                                        const credutl_sid_t *owner_user_sid,
                                                        const credutl_sid_t *owner_group_sid, int *granted_out);
KORVID_EXPORT tbs_status_t tbs_sid_acl_check_permission_creds(const tbs_sid_acl_t *sid_acl,
                                                              tbs_acl_permission_set_t requested,
                                                              const credutl_whole_credentials_t *whole_credentials,
                                                              const credutl_sid_t *owner_user_sid,
                                                              const credutl_sid_t *owner_group_sid,
                                                              int *granted_out);

KORVID_EXTERN_C_END

#endif
