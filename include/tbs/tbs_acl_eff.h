/* Effective access-control lists: a policy written in terms of roles made
 * concrete through a role map, the names each generic right stands for,
 * and the conversion of a SID list to a POSIX-style list. */
#ifndef TBS_TBS_ACL_EFF_H
#define TBS_TBS_ACL_EFF_H

#include "korvid_export.h"
#include "ks/sysutl_acl.h"
#include "tbs/tbs_acl.h"
#include "tbs/tbs_acl_text.h"
#include "tbs/tbs_sid_acl.h"

KORVID_EXTERN_C_BEGIN

/* One generic right: its name (null when its mapping is 0) and the
 * permission names it stands for (each on the ks heap). */
typedef struct tbs_acl_name_list {
    char *name;
    int32_t count;
    char **names;
} tbs_acl_name_list_t;

/* Read, Change, Execute and Full, in that order. */
typedef struct tbs_acl_generic_child_map {
    tbs_acl_name_list_t lists[4];
} tbs_acl_generic_child_map_t;

KORVID_EXPORT tbs_status_t tbs_rolemap_acl_generate_effective_acl(const tbs_sid_acl_t *policy_acl,
                                                                  const tbs_rolemap_acl_bindings_t *rolemap_record,
                                                                  tbs_sid_acl_h_t *out);
KORVID_EXPORT tbs_status_t tbs_acl_utl_get_generic_child_map(const tbs_acl_perm_name_t *names, int name_count,
                                                             const tbs_acl_generic_mapping_t *mapping,
                                                             tbs_acl_generic_child_map_t *map_out);
KORVID_EXPORT void tbs_acl_free_generic_child_map(tbs_acl_generic_child_map_t *map);
/* The POSIX-style list of a SID list for an owner and a UNIX-style mode:
 * entries lacking any bit of required are left out. A null or empty SID
 * list gives 0 and a null out. */
KORVID_EXPORT tbs_status_t tbs_sid_acl_convert_to_sysutl_acl(const tbs_sid_acl_t *sid_acl,
                                                             const tbs_acl_owner_sids_t *owner_sids, uint32_t mode,
                                                             tbs_acl_permission_set_t required, sysutl_acl_t *out);

KORVID_EXTERN_C_END

#endif
