/* Storage identity files: who owns a server storage directory, kept beside
 * its data so that ownership survives copying, restoring and moving.
 *
 *   identity.sd  one self-relative descriptor: owner and group in its header,
 *                the mode in its DACL (the directory shape of server_id_nt.h)
 *   groups.sd    one self-relative descriptor whose DACL lists the
 *                supplementary groups, one allowed ACE of mask 0 each (at most 32)
 *   new.owner    "<user name> <SID text>\n": an ownership change that the new
 *                owner finishes (server_take_ownership)
 *   .hostname    "<host name>\n": the machine that owns the storage
 *
 * File primitives and the descriptor helpers answer Windows error codes;
 * the identity operations answer as each says. */
#ifndef KS_SERVER_IDENT_H
#define KS_SERVER_IDENT_H

#include <stddef.h>
#include <stdint.h>

#include "korvid_export.h"
#include "ks/credutl.h"
#include "nt/nt_sid.h"

KORVID_EXTERN_C_BEGIN

#define SERVER_IDENTITY_FILE "identity.sd"
#define SERVER_GROUPS_FILE "groups.sd"
#define SERVER_NEW_OWNER_FILE "new.owner"
#define SERVER_HOSTNAME_FILE ".hostname"
#define SERVER_MAX_GROUPS 32
#define SERVER_HOSTNAME_BYTES 64

/* server_write_ids flags */
#define SERVER_IDS_GROUP_WRITE 1 /* mode 0775 rather than 0755 */
#define SERVER_IDS_FORCE_GROUP_WRITE 2 /* no network-denied ACE */

typedef struct server_groups {
    unsigned char owner[NT_SID_MAX_BYTES];
    unsigned char group[NT_SID_MAX_BYTES];
    int count;
    unsigned char sids[SERVER_MAX_GROUPS][NT_SID_MAX_BYTES];
} server_groups_t;

/* Files holding one descriptor. The one read is a heap block (free()). */
KORVID_EXPORT uint32_t server_read_sd_file(const char *pathname, void **sd);
KORVID_EXPORT uint32_t server_write_sd_file(const char *pathname, const void *sd);
/* groups.sd's descriptor: built self-relative (free()); parsed from either. */
KORVID_EXPORT uint32_t server_build_groups_sd(const server_groups_t *groups, void **sd);
KORVID_EXPORT uint32_t server_parse_groups_sd(const void *sd, const void *product_group,
                                              server_groups_t *groups);

/* The identity. mode (optional) gets the mode of identity.sd, -1 when it
 * cannot be parsed. */
KORVID_EXPORT uint32_t server_read_ids(int *mode, const char *directory, const void *product_group,
                                       credutl_sid_credentials_t *identity);
KORVID_EXPORT int server_get_ids(const char *directory, credutl_sid_credentials_t *identity);
KORVID_EXPORT int server_write_ids(const char *directory, const void *product_group,
                                   const credutl_sid_credentials_t *identity, int flags);
KORVID_EXPORT int server_set_ids(const char *directory, const credutl_sid_credentials_t *identity);
KORVID_EXPORT int server_set_ids_flag(const char *directory, const credutl_sid_credentials_t *identity,
                                      int flags);
KORVID_EXPORT int server_save_ids(const char *directory);
KORVID_EXPORT int server_save_ids_flag(const char *directory, int flags);

/* Supplementary groups (errno values). */
KORVID_EXPORT int server_add_group_id(const char *directory, const credutl_sid_t *group);
KORVID_EXPORT int server_remove_group_id(const char *directory, const credutl_sid_t *group);
KORVID_EXPORT int server_allow_add_group_id(const char *directory, int allow);

/* Pending ownership change. */
KORVID_EXPORT int server_write_new_owner(const void *product_group, const char *directory,
                                         const credutl_sid_credentials_t *creator,
                                         const credutl_sid_credentials_t *new_owner);
KORVID_EXPORT int server_remove_new_owner(const char *directory);
/* 1 when nothing was pending or the change is complete, 0 on failure. */
KORVID_EXPORT int server_take_ownership(const char *directory, int *changed);

/* The product group a storage was protected for (identity.sd's one group
 * with full access): 0, 87, 13, 1336 or 1338. */
KORVID_EXPORT uint32_t server_find_process_group(const char *directory, void *sid, size_t capacity);
/* Protects the tree for another product group: 0, or -4 with errno set. */
KORVID_EXPORT int server_replace_server_process_group(const char *directory, const void *old_group,
                                                      const void *new_group);

/* Host file. server_validate_hostname: 1 for this host, -1 for another one,
 * 0 when the file cannot be read or names nothing; name gets the name
 * (SERVER_HOSTNAME_BYTES). server_create_hostname_file: 0, or 1. */
KORVID_EXPORT int server_validate_hostname(const char *directory, char *name);
KORVID_EXPORT int server_create_hostname_file(const char *directory, const char *host_name,
                                              const credutl_sid_credentials_t *identity);

KORVID_EXTERN_C_END

#endif
