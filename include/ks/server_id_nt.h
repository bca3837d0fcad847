/* Server file objects: storage files and directories whose protection (owner,
 * group, nine mode bits) is expressed as a security descriptor of a fixed
 * shape, created, protected, inspected, checked and removed here, one at a
 * time or as a tree.
 *
 * Identities are credutl records: the user SID is the object's owner, the
 * primary group its group; a DONTCARE record leaves that one unchanged.
 * Results are errno values unless a function says otherwise (Windows error
 * codes for the descriptor builders and readers). */
#ifndef KS_SERVER_ID_NT_H
#define KS_SERVER_ID_NT_H

#include <stddef.h>
#include <stdint.h>

#include "korvid_export.h"
#include "ks/credutl.h"
#include "ks/sysutl_acl.h"
#include "nt/nt_sid.h"

KORVID_EXTERN_C_BEGIN

/* Access masks. */
#define SERVER_MASK_READ 0x120089u
#define SERVER_MASK_WRITE 0x120116u
#define SERVER_MASK_EXEC 0x1200A0u
#define SERVER_MASK_FULL 0x1F01FFu
#define SERVER_MASK_DENYWRITE 0x10116u
#define SERVER_MODE_WRITE_BITS 0222

typedef struct server_protections {
    unsigned char owner[NT_SID_MAX_BYTES]; /* platform SIDs */
    unsigned char group[NT_SID_MAX_BYTES];
    uint32_t owner_mask;
    uint32_t group_mask;
    uint32_t other_mask;
    uint8_t owner_matches; /* the descriptor's owner is the owner ACE's SID */
    uint8_t group_matches;
    uint8_t group_may_write;
} server_protections_t;

/* Modes and masks. server_mode_to_masks returns the group-may-write flag. */
KORVID_EXPORT int server_mode_to_masks(int mode, uint32_t *owner_mask, uint32_t *group_mask,
                                       uint32_t *other_mask);
KORVID_EXPORT int server_masks_to_mode(uint32_t owner_mask, uint32_t group_mask, uint32_t other_mask);

/* Descriptors (Windows error codes). server_build_sd makes an absolute
 * descriptor freed by server_sd_free. server_parse_sd takes either form;
 * on a shape error (13) *row (optional) names the catalogue row. */
KORVID_EXPORT uint32_t server_build_sd(const server_protections_t *prot, const void *sd_owner,
                                       int is_directory, const void *product_group, void **sd);
KORVID_EXPORT uint32_t server_parse_sd(const void *sd, int is_directory, const void *product_group,
                                       server_protections_t *prot, int *row);
KORVID_EXPORT uint32_t server_get_file_sd(const char *pathname, void **sd);
KORVID_EXPORT void server_sd_free(void *sd);
KORVID_EXPORT uint32_t assign_owner(const void *owner_sid, const char *pathname);
KORVID_EXPORT int server_set_recovery_dacl(const void *sid1, const void *sid2, const char *pathname);

/* Objects. mode and bits are permission bits; remove bits -1 replaces the
 * whole mode by the add bits, add bits -1 adds nothing. */
KORVID_EXPORT int server_create_fsobj(const char *pathname, const credutl_sid_credentials_t *ids,
                                      int mode, int is_directory);
KORVID_EXPORT int server_create_fsobj_acl(const char *pathname, const credutl_sid_credentials_t *ids,
                                          int mode, sysutl_acl_t acl, int is_directory);
KORVID_EXPORT int server_create_fsobj_sd(const char *pathname, const credutl_sid_credentials_t *ids,
                                         int mode, int is_directory, const void *product_group);
KORVID_EXPORT int server_protect_fsobj(const char *pathname, const credutl_sid_credentials_t *ids,
                                       int remove_bits, int add_bits);
KORVID_EXPORT int server_protect_fsobj_acl(const char *pathname, const credutl_sid_credentials_t *ids,
                                           int remove_bits, int add_bits, int acl_flag,
                                           sysutl_acl_t acl);
KORVID_EXPORT int server_protect_fsobj_sd(const char *pathname, const credutl_sid_credentials_t *ids,
                                          int remove_bits, int add_bits, const void *product_group);
KORVID_EXPORT int server_get_fsobj_protections(const char *pathname, int quiet,
                                               credutl_sid_credentials_t *ids, int *mode);
/* As above with the product group to parse with (null: the current one). */
KORVID_EXPORT int server_get_fsobj_protections_pg(const char *pathname, int quiet,
                                                  const void *product_group,
                                                  credutl_sid_credentials_t *ids, int *mode);
KORVID_EXPORT int server_check_fsobj_access(const char *pathname, const credutl_sid_credentials_t *ids,
                                            int read, int *allowed);
KORVID_EXPORT int server_check_fsobj_access_acl(const char *pathname,
                                                const credutl_sid_credentials_t *ids, int read,
                                                int *allowed);
/* report (optional) receives a heap text (free()) when something differs. */
KORVID_EXPORT int server_check_fsobj_protections(const char *pathname,
                                                 const credutl_sid_credentials_t *ids, int mode,
                                                 int *matches, char **report);
KORVID_EXPORT int server_check_fsobj_protections_acl(const char *pathname,
                                                     const credutl_sid_credentials_t *ids, int mode,
                                                     sysutl_acl_t expected, int *matches,
                                                     char **report);
KORVID_EXPORT int server_remove_fsobj(const char *pathname);
KORVID_EXPORT int server_remove_tree(const char *pathname, int flags);
KORVID_EXPORT int server_protect_tree(const char *pathname, const credutl_sid_credentials_t *dir_ids,
                                      const credutl_sid_credentials_t *file_ids, int dir_remove,
                                      int dir_add, int file_remove, int file_add, int quiet);
KORVID_EXPORT int server_remove_network_denied_ace(const char *pathname);

/* Process-wide switches. */
KORVID_EXPORT int server_enable_network_write(int value);
KORVID_EXPORT void server_advice_impersonation(void);
KORVID_EXPORT int server_impersonation_advised(void);
KORVID_EXPORT int server_establish_identity_substituted(void);
KORVID_EXPORT int server_establish_nonpriv_identity(void);

struct imsg_msg_table;
KORVID_EXPORT const struct imsg_msg_table *_server_id_nt_ks_msg_table_adr(void);

KORVID_EXTERN_C_END

#endif
