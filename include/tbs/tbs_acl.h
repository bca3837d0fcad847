/* Plain access-control lists: identities named by domain and account or
 * group name, their entries, the list object and its XDR forms. */
#ifndef TBS_TBS_ACL_H
#define TBS_TBS_ACL_H

#include <stdint.h>

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "korvid_export.h"
#include "tbs/tbs_sid_acl.h"
#include "tbs/tbs_status.h"

KORVID_EXTERN_C_BEGIN

/* Generic rights exist only in text; stored sets never hold them. */
#define TBS_ACL_GENERIC_READ 0x80000000u
#define TBS_ACL_GENERIC_CHANGE 0x40000000u
#define TBS_ACL_GENERIC_EXECUTE 0x20000000u
#define TBS_ACL_GENERIC_FULL 0x10000000u
#define TBS_ACL_RESERVED 0x08000000u

/* Which stored bits each generic right stands for. */
typedef struct tbs_acl_generic_mapping {
    tbs_acl_permission_set_t read;
    tbs_acl_permission_set_t change;
    tbs_acl_permission_set_t execute;
    tbs_acl_permission_set_t full;
} tbs_acl_generic_mapping_t;

/* Strings are ks heap strings (stg_malloc) or null. */
typedef struct tbs_acl_id {
    tbs_acl_id_kind_t kind;
    char *domain;
    char *name;
} tbs_acl_id_t;

typedef struct tbs_acl_entry {
    tbs_acl_id_t id;
    tbs_acl_permission_set_t permissions;
} tbs_acl_entry_t;

/* entries is a growable array; sid_view is the resolved form built by the
 * first SID-credential evaluation and dropped by every change. */
typedef struct tbs_acl {
    uint32_t count;
    tbs_acl_entry_t *entries;
    tbs_sid_acl_t *sid_view;
} tbs_acl_t;

typedef tbs_acl_t *tbs_acl_h_t;

/* The plain {count, entries} record exchanged with callers and codecs; the
 * array holds exactly count entries (stg_malloc). */
typedef struct tbs_acl_list {
    uint32_t count;
    tbs_acl_entry_t *entries;
} tbs_acl_list_t;

KORVID_EXPORT tbs_status_t tbs_acl_create(tbs_acl_h_t *out);
KORVID_EXPORT tbs_status_t tbs_acl_copy(const tbs_acl_t *acl, tbs_acl_h_t *out);
KORVID_EXPORT void tbs_acl_free(tbs_acl_h_t *acl);
KORVID_EXPORT void tbs_acl_free_id(tbs_acl_id_t *id);
KORVID_EXPORT uint32_t tbs_acl_num_entries(const tbs_acl_t *acl);
KORVID_EXPORT tbs_acl_entry_t *tbs_acl_next_entry(const tbs_acl_t *acl, uint32_t *cursor);
KORVID_EXPORT tbs_acl_entry_t *tbs_acl_find_entry(const tbs_acl_t *acl, const tbs_acl_id_t *id);
KORVID_EXPORT tbs_status_t tbs_acl_set_entry(tbs_acl_t *acl, const tbs_acl_id_t *id,
                                             tbs_acl_permission_set_t permissions);
KORVID_EXPORT tbs_status_t tbs_acl_remove_entry(tbs_acl_t *acl, const tbs_acl_id_t *id);
/* 1 when every entry of *a has a match in *b holding at least its bits and
 * the counts are equal (both null: 1; one null: 0). */
KORVID_EXPORT int tbs_acl_cmp_acl(const tbs_acl_h_t *a, const tbs_acl_h_t *b);
KORVID_EXPORT int tbs_acl_add_and_check_perms(tbs_acl_permission_set_t requested, tbs_acl_permission_set_t bits,
                                              tbs_acl_permission_set_t *accumulated);

KORVID_EXPORT tbs_status_t tbs_acl_set_acl(tbs_acl_h_t *out, const tbs_acl_list_t *list);
KORVID_EXPORT tbs_status_t tbs_acl_get_acl(const tbs_acl_t *acl, tbs_acl_list_t **out);
KORVID_EXPORT void tbs_acl_free_acl(tbs_acl_list_t **list);

/* The buffer comes from stg_malloc; the caller frees it with stg_free. */
KORVID_EXPORT tbs_status_t tbs_acl_encode(const tbs_acl_t *acl, uint32_t *length_out, char **buffer_out);
KORVID_EXPORT tbs_status_t tbs_acl_decode(uint32_t length, const char *bytes, tbs_acl_h_t *out);

/* The form without a version word carried through an optional pointer. */
KORVID_EXPORT bool_t xdr_tbs_acl_h_t(XDR *xdrs, tbs_acl_h_t *acl);

KORVID_EXTERN_C_END

#endif
