/* SID access-control lists: identities that carry a resolved security
 * identifier, their entries and the list object. */
#ifndef TBS_TBS_SID_ACL_H
#define TBS_TBS_SID_ACL_H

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

KORVID_EXTERN_C_END

#endif
