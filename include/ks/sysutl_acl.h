/* POSIX-draft style access-control lists over security descriptors.
 *
 * An ACL object is a list of tagged entries, each holding a SID and a
 * Windows access mask; it becomes a descriptor of one fixed shape (deny
 * Network write, allow the product group everything, then one allowed ACE
 * per entry) when it is validated or applied, and such a descriptor reads
 * back into an ACL. Callers hold small handles; entry and permission-set
 * handles are views of their ACL's entries and free only themselves.
 * Results are errno-style: 0, 12, 22, 40, or a Windows error code (1336
 * invalid ACL, 1338 invalid descriptor) for calls that reach the system. */
#ifndef KS_SYSUTL_ACL_H
#define KS_SYSUTL_ACL_H

#include <stddef.h>
#include <stdint.h>

#include "korvid_export.h"
#include "ks/credutl.h"

KORVID_EXTERN_C_BEGIN

#define SYSUTL_ACL_HANDLE_MAGIC 0x9F929D83u
#define NT_ACL_MAGIC 0x4E61636Cu
#define NT_ACLENT_MAGIC 0x4E656E74u

/* Tags. */
#define SYSUTL_ACL_USER_OBJ 1
#define SYSUTL_ACL_USER 2
#define SYSUTL_ACL_GROUP_OBJ 4
#define SYSUTL_ACL_GROUP 8
#define SYSUTL_ACL_MASK 16
#define SYSUTL_ACL_OTHER 32

/* Permissions. */
#define SYSUTL_ACL_READ 4
#define SYSUTL_ACL_WRITE 2
#define SYSUTL_ACL_EXECUTE 1

/* sysutl_acl_get_entry */
#define SYSUTL_ACL_FIRST_ENTRY 0
#define SYSUTL_ACL_NEXT_ENTRY 1

/* Handle kinds. */
#define SYSUTL_ACL_KIND_ACL 0
#define SYSUTL_ACL_KIND_ENTRY 1
#define SYSUTL_ACL_KIND_PERMSET 2

typedef struct sysutl_acl_handle {
    uint32_t magic;
    uint32_t kind;
    void *object;
} sysutl_acl_handle_t;

typedef sysutl_acl_handle_t *sysutl_acl_t;
typedef sysutl_acl_handle_t *sysutl_acl_entry_t;
typedef sysutl_acl_handle_t *sysutl_acl_permset_t;

KORVID_EXPORT int sysutl_acl_init(int count_hint, sysutl_acl_t *acl);
/* handle_ptr points at the caller's pointer (an ACL, entry or permission-set
 * handle, or the text of sysutl_acl_to_text); the pointer is cleared. */
KORVID_EXPORT int sysutl_acl_free(void *handle_ptr);
KORVID_EXPORT int sysutl_acl_create_entry(sysutl_acl_t acl, sysutl_acl_entry_t *entry);
KORVID_EXPORT int sysutl_acl_delete_entry(sysutl_acl_t acl, sysutl_acl_entry_t entry);
KORVID_EXPORT int sysutl_acl_get_entry(sysutl_acl_t acl, int which, sysutl_acl_entry_t *entry);
KORVID_EXPORT int sysutl_acl_get_tag_type(sysutl_acl_entry_t entry, int *tag);
KORVID_EXPORT int sysutl_acl_set_tag_type(sysutl_acl_entry_t entry, int tag);
KORVID_EXPORT int sysutl_acl_get_qualifier(sysutl_acl_entry_t entry, credutl_sid_t *sid);
KORVID_EXPORT int sysutl_acl_set_qualifier(sysutl_acl_entry_t entry, const credutl_sid_t *sid);
KORVID_EXPORT int sysutl_acl_get_permset(sysutl_acl_entry_t entry, sysutl_acl_permset_t *permset);
KORVID_EXPORT int sysutl_acl_clear_perms(sysutl_acl_permset_t permset);
KORVID_EXPORT int sysutl_acl_add_perm(sysutl_acl_permset_t permset, int perms);
KORVID_EXPORT int sysutl_acl_check_perm(sysutl_acl_permset_t permset, int perm, int *result);
KORVID_EXPORT int sysutl_acl_calc_mask(sysutl_acl_t *acl);
KORVID_EXPORT int sysutl_acl_delete_perm(sysutl_acl_permset_t permset, int perm);
KORVID_EXPORT int sysutl_acl_set_permset(sysutl_acl_entry_t entry, sysutl_acl_permset_t permset);
KORVID_EXPORT int sysutl_acl_from_text(const char *text, sysutl_acl_t *acl);
KORVID_EXPORT int sysutl_acl_size(sysutl_acl_t acl, size_t *size);
KORVID_EXPORT int sysutl_acl_get_fd(int fd, sysutl_acl_t *acl);
KORVID_EXPORT int sysutl_acl_set_fd(int fd, sysutl_acl_t acl);
KORVID_EXPORT int sysutl_acl_valid(sysutl_acl_t acl, int *valid);
KORVID_EXPORT int sysutl_acl_to_text(sysutl_acl_t acl, size_t *length, char **text);
KORVID_EXPORT int sysutl_acl_get_file(const char *path, int type, sysutl_acl_t *acl);
KORVID_EXPORT int sysutl_acl_set_file(const char *path, int type, sysutl_acl_t acl);
KORVID_EXPORT int sysutl_acl_set_nt_sd(const char *path, int is_directory, sysutl_acl_t acl);
KORVID_EXPORT int sysutl_acl_modify_perms(sysutl_acl_t *acl, int remove_mode, int add_mode);
KORVID_EXPORT int sysutl_acl_eq(sysutl_acl_t acl_a, sysutl_acl_t acl_b, int *equal);

/* The descriptor an ACL makes (absolute; free with sysutl_acl_free_sd):
 * 0 or an error as sysutl_acl_valid reports it. */
KORVID_EXPORT int sysutl_acl_build_sd(sysutl_acl_t acl, void **sd);
KORVID_EXPORT void sysutl_acl_free_sd(void *sd);
/* A new ACL from a descriptor of the fixed shape: 0, 1336 or 1338. */
KORVID_EXPORT int sysutl_acl_from_sd(const void *sd, sysutl_acl_t *acl);

KORVID_EXTERN_C_END

#endif
