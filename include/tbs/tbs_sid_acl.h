/* SID access-control lists: identities that carry a resolved security
 * identifier, their entries and the list object. */
#ifndef TBS_TBS_SID_ACL_H
#define TBS_TBS_SID_ACL_H

#include <stddef.h>
#include <stdint.h>

#include "korvid_export.h"
#include "ks/credutl.h"
#include "tbs/tbs_status.h"

KORVID_EXTERN_C_BEGIN

/* Identity kinds (a 32-bit enumeration on the wire). */
typedef int32_t tbs_acl_id_kind_t;
#define TBS_ACL_ID_KIND_NONE 0
#define TBS_ACL_ID_KIND_USER 1
#define TBS_ACL_ID_KIND_GROUP 2
#define TBS_ACL_ID_KIND_DOMAIN 3
#define TBS_ACL_ID_KIND_EVERYONE 4
#define TBS_ACL_ID_KIND_OWNER_USER 5
#define TBS_ACL_ID_KIND_OWNER_GROUP 6
#define TBS_ACL_ID_KIND_ROLE 7

/* Stored permission sets keep bits 0..26 only. */
typedef uint32_t tbs_acl_permission_set_t;
#define TBS_ACL_PERMISSION_STORED_MASK 0x07FFFFFFu

/* Domain is used by Domain identities, name by Role identities; strings are
 * ks heap strings (stg_malloc) or null. The SID counts for User and Group;
 * it is CREDUTL_SID_NOBODY for the other kinds. */
typedef struct tbs_sid_acl_id {
    tbs_acl_id_kind_t kind;
    char *domain;
    char *name;
    credutl_sid_t sid;
} tbs_sid_acl_id_t;

typedef struct tbs_acl_cooked_ent {
    tbs_sid_acl_id_t id;
    tbs_acl_permission_set_t permissions;
} tbs_acl_cooked_ent_t;

/* entries is a growable array: a counted block of the ks heap whose header
 * (capacity, element size, owned flag) lies ahead of the elements. */
typedef struct tbs_acl_cooked_info {
    uint32_t count;
    tbs_acl_cooked_ent_t *entries;
} tbs_acl_cooked_info_t;

typedef struct tbs_sid_acl {
    uint32_t name_count;        /* name-form entries: never filled */
    void *name_entries;
    tbs_acl_cooked_info_t *info;
} tbs_sid_acl_t;

typedef tbs_sid_acl_t *tbs_sid_acl_h_t;

/* An empty list with an entry array of capacity 1; 0 or 1062. */
KORVID_EXPORT tbs_status_t tbs_sid_acl_create(tbs_sid_acl_h_t *out);
/* Frees entries, strings, array and list; clears the caller's pointer. */
KORVID_EXPORT void tbs_sid_acl_free(tbs_sid_acl_h_t *acl);
/* Frees the two strings of an identity and clears them. */
KORVID_EXPORT void tbs_sid_acl_free_id(tbs_sid_acl_id_t *id);

/* Growable entry arrays. */
KORVID_EXPORT tbs_acl_cooked_ent_t *tbs_acl_entries_alloc(uint32_t capacity);
KORVID_EXPORT uint32_t tbs_acl_entries_capacity(const tbs_acl_cooked_ent_t *entries);
/* Grows to at least needed elements (the larger of twice the capacity and
 * needed); new elements are zero. Null when out of memory (the old array
 * stays). */
KORVID_EXPORT tbs_acl_cooked_ent_t *tbs_acl_entries_grow(tbs_acl_cooked_ent_t *entries, uint32_t needed);
KORVID_EXPORT void tbs_acl_entries_free(tbs_acl_cooked_ent_t *entries);

/* ---- list operations ---- */
/* Deep copy; on failure out is cleared. */
KORVID_EXPORT tbs_status_t tbs_sid_acl_copy(const tbs_sid_acl_t *acl, tbs_sid_acl_h_t *out);
KORVID_EXPORT uint32_t tbs_sid_acl_num_entries(const tbs_sid_acl_t *acl);
KORVID_EXPORT tbs_acl_cooked_ent_t *tbs_sid_acl_next_entry(const tbs_sid_acl_t *acl, uint32_t *cursor);
KORVID_EXPORT tbs_acl_cooked_ent_t *tbs_sid_acl_find_entry(const tbs_sid_acl_t *acl, const tbs_sid_acl_id_t *id);
KORVID_EXPORT int tbs_sid_acl_cmp_acl(const tbs_sid_acl_h_t *a, const tbs_sid_acl_h_t *b);
KORVID_EXPORT tbs_status_t tbs_sid_acl_set_entry(tbs_sid_acl_t *acl, const tbs_sid_acl_id_t *id,
                                                 tbs_acl_permission_set_t permissions);
KORVID_EXPORT tbs_status_t tbs_sid_acl_remove_entry(tbs_sid_acl_t *acl, const tbs_sid_acl_id_t *id);
KORVID_EXPORT tbs_status_t tbs_sid_acl_replace_id(tbs_sid_acl_t *acl, const tbs_sid_acl_id_t *old_id,
                                                  const tbs_sid_acl_id_t *new_id);
/* Owner user SID first, owner group SID second. */
typedef struct tbs_acl_owner_sids {
    credutl_sid_t user;
    credutl_sid_t group;
} tbs_acl_owner_sids_t;
KORVID_EXPORT tbs_status_t tbs_sid_acl_filter(const tbs_sid_acl_t *acl, const credutl_sid_credentials_t *client,
                                              const tbs_acl_owner_sids_t *owner_sids, tbs_sid_acl_h_t *out);
KORVID_EXPORT tbs_status_t tbs_sid_acl_replace_sid_ids(const tbs_sid_acl_t *acl,
                                                       const tbs_acl_owner_sids_t *owner_sids, tbs_sid_acl_h_t *out);
KORVID_EXPORT size_t tbs_sid_acl_size(const tbs_sid_acl_t *acl);
/* The record has the list's shape; its entry array holds exactly the count. */
KORVID_EXPORT tbs_status_t tbs_sid_acl_set_acl(tbs_sid_acl_h_t *out, const tbs_sid_acl_t *list);
KORVID_EXPORT tbs_status_t tbs_sid_acl_get_acl(const tbs_sid_acl_t *acl, tbs_sid_acl_h_t *out);
KORVID_EXPORT void tbs_sid_acl_free_acl(tbs_sid_acl_h_t *list);
/* The buffer comes from stg_malloc; the caller frees it with stg_free. */
KORVID_EXPORT tbs_status_t tbs_sid_acl_encode(const tbs_sid_acl_t *acl, uint32_t *length_out, char **buffer_out);
KORVID_EXPORT tbs_status_t tbs_sid_acl_decode(uint32_t length, const char *bytes, tbs_sid_acl_h_t *out);

/* ---- role maps ---- */
typedef struct tbs_rolemap_acl_role_binding {
    tbs_sid_acl_id_t role;
    uint32_t count;
    tbs_sid_acl_id_t *members; /* growable array */
} tbs_rolemap_acl_role_binding_t;

/* The map object and the plain record share this shape; the record's
 * arrays hold exactly their counts. */
typedef struct tbs_rolemap_acl {
    uint32_t count;
    tbs_rolemap_acl_role_binding_t *bindings; /* growable array */
} tbs_rolemap_acl_t;
typedef tbs_rolemap_acl_t *tbs_rolemap_acl_h_t;
typedef tbs_rolemap_acl_t tbs_rolemap_acl_bindings_t;

KORVID_EXPORT tbs_status_t tbs_rolemap_acl_create(tbs_rolemap_acl_h_t *out);
KORVID_EXPORT tbs_status_t tbs_rolemap_acl_copy(const tbs_rolemap_acl_t *map, tbs_rolemap_acl_h_t *out);
KORVID_EXPORT void tbs_rolemap_acl_free(tbs_rolemap_acl_h_t *map);
KORVID_EXPORT void tbs_rolemap_acl_role_binding_free(tbs_rolemap_acl_role_binding_t *binding);
KORVID_EXPORT void tbs_rolemap_acl_bindings_free(tbs_rolemap_acl_bindings_t **record);
/* Deep copies; the bindings are taken as they are (no cycle check). */
KORVID_EXPORT tbs_status_t tbs_rolemap_acl_set_bindings(tbs_rolemap_acl_h_t *out, const tbs_rolemap_acl_bindings_t *record);
KORVID_EXPORT tbs_status_t tbs_rolemap_acl_get_bindings(const tbs_rolemap_acl_t *map, tbs_rolemap_acl_bindings_t **out);
KORVID_EXPORT uint32_t tbs_rolemap_acl_num_role_bindings(const tbs_rolemap_acl_t *map);
KORVID_EXPORT tbs_rolemap_acl_role_binding_t *tbs_rolemap_acl_next_role_binding(const tbs_rolemap_acl_t *map,
                                                                                  uint32_t *cursor);
KORVID_EXPORT uint32_t tbs_rolemap_acl_num_role_binding_ids(const tbs_rolemap_acl_role_binding_t *binding);
KORVID_EXPORT tbs_rolemap_acl_role_binding_t *tbs_rolemap_acl_find_role_binding(const tbs_rolemap_acl_t *map,
                                                                                  const tbs_sid_acl_id_t *role_id);
KORVID_EXPORT tbs_sid_acl_id_t *tbs_rolemap_acl_find_binding_id(const tbs_rolemap_acl_role_binding_t *binding,
                                                                const tbs_sid_acl_id_t *id);
/* 1 when id is role_id or, through the bindings, a member of it. Safe on
 * maps whose roles bind each other in a cycle. */
KORVID_EXPORT int tbs_acl_id_in_role(const tbs_rolemap_acl_t *map, const tbs_sid_acl_id_t *role_id,
                                     const tbs_sid_acl_id_t *id);
KORVID_EXPORT int tbs_rolemap_contains_id(const tbs_rolemap_acl_bindings_t *record, const tbs_sid_acl_id_t *id);
KORVID_EXPORT int tbs_rolemap_acl_cmp(const tbs_rolemap_acl_h_t *a, const tbs_rolemap_acl_h_t *b);
KORVID_EXPORT tbs_status_t tbs_rolemap_acl_add_role_binding(tbs_rolemap_acl_t *map, const tbs_sid_acl_id_t *role_id,
                                                            const tbs_sid_acl_id_t *member_id);
KORVID_EXPORT tbs_status_t tbs_rolemap_acl_remove_role_binding(tbs_rolemap_acl_t *map,
                                                               const tbs_sid_acl_id_t *role_id,
                                                               const tbs_sid_acl_id_t *member_id);
KORVID_EXPORT tbs_status_t tbs_rolemap_acl_replace_role_binding(tbs_rolemap_acl_t *map,
                                                                const tbs_sid_acl_id_t *role_id,
                                                                const tbs_sid_acl_id_t *old_member,
                                                                const tbs_sid_acl_id_t *new_member);
KORVID_EXPORT tbs_status_t tbs_rolemap_acl_replace_sid_ids(const tbs_rolemap_acl_bindings_t *record,
                                                           const tbs_acl_owner_sids_t *owner_sids,
                                                           tbs_rolemap_acl_h_t *out);

KORVID_EXTERN_C_END

#endif
