/* Security identifier records and credentials. */
#ifndef KS_CREDUTL_H
#define KS_CREDUTL_H

#include <stddef.h>
#include <stdint.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

#define CREDUTL_SID_TYPE_NOBODY 0
#define CREDUTL_SID_TYPE_DONTCARE 1
#define CREDUTL_SID_TYPE_UNIX 2
#define CREDUTL_SID_TYPE_NT 3

#define CREDUTL_SID_UNIX_UID 1
#define CREDUTL_SID_UNIX_GID 2

#define CREDUTL_SID_DATA_SIZE 32
#define CREDUTL_MAX_GROUPS 32
/* Text buffer of credutl_sid_to_str and credutl_sid_to_str_raw. */
#define CREDUTL_SID_STR_SIZE 185
/* Buffers callers pass to credutl_sid_to_nt_sid. */
#define CREDUTL_NT_SID_BUF_SIZE 68

typedef int32_t credutl_uid_t;
typedef int32_t credutl_gid_t;

#define CREDUTL_UID_NOBODY (-2)
#define CREDUTL_UID_DONTCARE (-1)

/* 34 bytes, copied by value, compared by content. length counts the two
 * header bytes; data bytes past the length are zero. */
typedef struct credutl_sid {
    uint8_t length;
    uint8_t type;
    uint8_t data[CREDUTL_SID_DATA_SIZE];
} credutl_sid_t;

KORVID_EXPORT extern const credutl_sid_t CREDUTL_SID_NOBODY;
KORVID_EXPORT extern const credutl_sid_t CREDUTL_SID_DONTCARE;

typedef struct credutl_credentials {
    credutl_uid_t uid;
    credutl_gid_t gid;
    int ngroups;
    credutl_gid_t groups[CREDUTL_MAX_GROUPS];
} credutl_credentials_t;

typedef struct credutl_full_credentials {
    credutl_uid_t uid;
    credutl_gid_t gid;
    int ngroups;
    credutl_gid_t *groups;
} credutl_full_credentials_t;

typedef struct credutl_sid_credentials {
    credutl_sid_t user;
    credutl_sid_t group;
    int ngroups;
    credutl_sid_t groups[CREDUTL_MAX_GROUPS];
} credutl_sid_credentials_t;

typedef struct credutl_whole_credentials {
    credutl_sid_t user;
    credutl_sid_t group;
    int ngroups;
    credutl_sid_t *groups;
} credutl_whole_credentials_t;

typedef struct credutl_string_credentials {
    char *user;
    char *group;
    int ngroups;
    char *groups[CREDUTL_MAX_GROUPS];
} credutl_string_credentials_t;

typedef struct credutl_whole_string_credentials {
    char *user;
    char *group;
    int ngroups;
    char **groups;
} credutl_whole_string_credentials_t;

/* SID records. nt_sid points to a SID in the platform's binary layout:
 * revision, sub-authority count, six authority bytes, then the
 * sub-authorities as host-order 32-bit words. */
KORVID_EXPORT void credutl_nt_sid_to_sid(const void *nt_sid, credutl_sid_t *sid);
KORVID_EXPORT void credutl_sid_to_nt_sid(const credutl_sid_t *sid, size_t size, void *nt_sid);
KORVID_EXPORT void credutl_unix_uid_to_sid(credutl_uid_t uid, credutl_sid_t *sid);
KORVID_EXPORT void credutl_unix_gid_to_sid(credutl_gid_t gid, credutl_sid_t *sid);
KORVID_EXPORT credutl_uid_t credutl_sid_to_unix_uid(const credutl_sid_t *sid);
KORVID_EXPORT credutl_gid_t credutl_sid_to_unix_gid(const credutl_sid_t *sid);
KORVID_EXPORT void credutl_uid_to_sid(credutl_sid_t *sid, credutl_uid_t uid);
KORVID_EXPORT void credutl_gid_to_sid(credutl_sid_t *sid, credutl_gid_t gid);
KORVID_EXPORT credutl_uid_t credutl_sid_to_uid(const credutl_sid_t *sid);
KORVID_EXPORT credutl_gid_t credutl_sid_to_gid(const credutl_sid_t *sid);
KORVID_EXPORT int credutl_sid_eq(const credutl_sid_t *a, const credutl_sid_t *b);
KORVID_EXPORT uint32_t credutl_sid_hash_fn(const void *sid);
KORVID_EXPORT int credutl_sid_keycmp_fn(const void *a, const void *b);

/* Text forms into CREDUTL_SID_STR_SIZE bytes; parsing returns 0 or 1. */
KORVID_EXPORT char *credutl_sid_to_str(const credutl_sid_t *sid, char *buf);
KORVID_EXPORT char *credutl_sid_to_str_raw(const credutl_sid_t *sid, char *buf);
KORVID_EXPORT int credutl_str_to_sid(const char *text, credutl_sid_t *sid);

/* Credential forms. */
KORVID_EXPORT int credutl_init_sid_credentials(const credutl_sid_t *user, const credutl_sid_t *group,
                                               int n, const credutl_sid_t *groups,
                                               credutl_sid_credentials_t *out);
KORVID_EXPORT int credutl_init_credentials(credutl_uid_t uid, credutl_gid_t gid, int n,
                                           const credutl_gid_t *gids, credutl_credentials_t *out);
KORVID_EXPORT int credutl_credentials_to_sid_credentials(const credutl_credentials_t *cred,
                                                         credutl_sid_credentials_t *out);
KORVID_EXPORT int credutl_full_credentials_to_whole_credentials(const credutl_full_credentials_t *cred,
                                                                credutl_whole_credentials_t *out);
KORVID_EXPORT int credutl_sid_credentials_to_credentials(const credutl_sid_credentials_t *cred,
                                                         credutl_credentials_t *out);
KORVID_EXPORT int credutl_whole_credentials_to_qvrc(const credutl_whole_credentials_t *cred,
                                                    credutl_full_credentials_t *out);
KORVID_EXPORT int credutl_sid_credentials_to_whole(const credutl_sid_credentials_t *cred,
                                                   credutl_whole_credentials_t *out);
KORVID_EXPORT int credutl_whole_credentials_to_sid(const credutl_whole_credentials_t *cred,
                                                   int allow_truncate,
                                                   credutl_sid_credentials_t *out);
KORVID_EXPORT int credutl_copy_whole_credentials(const credutl_whole_credentials_t *src,
                                                 credutl_whole_credentials_t *dst);
KORVID_EXPORT int credutl_compare_whole_credentials(const credutl_whole_credentials_t *a,
                                                    const credutl_whole_credentials_t *b);
KORVID_EXPORT void credutl_free_whole_credentials(credutl_whole_credentials_t *cred);
/* Deep copies (ks heap); 0, or 1 when out of memory (nothing left behind). */
KORVID_EXPORT int credutl_copy_string_credentials(const credutl_string_credentials_t *src,
                                                  credutl_string_credentials_t *dst);
KORVID_EXPORT int credutl_copy_whole_string_credentials(const credutl_whole_string_credentials_t *src,
                                                        credutl_whole_string_credentials_t *dst);
/* 1 when the counts agree and every name is equal as an exact string. */
KORVID_EXPORT int credutl_compare_whole_string_credentials(const credutl_whole_string_credentials_t *a,
                                                           const credutl_whole_string_credentials_t *b);
KORVID_EXPORT void credutl_free_string_credentials(credutl_string_credentials_t *cred);
KORVID_EXPORT void credutl_free_whole_string_credentials(credutl_whole_string_credentials_t *cred);

/* Text of credentials. */
KORVID_EXPORT char *credutl_credentials_to_str(const credutl_credentials_t *cred, char *buf);
KORVID_EXPORT char *credutl_sid_credentials_to_str(const credutl_sid_credentials_t *cred, char *buf);
KORVID_EXPORT char *credutl_whole_credentials_to_str(const credutl_whole_credentials_t *cred,
                                                     size_t size, char *buf);

/* Membership. */
KORVID_EXPORT int credutl_has_group(credutl_gid_t gid, const credutl_credentials_t *cred);
KORVID_EXPORT int credutl_has_group_sid(const credutl_sid_t *sid, const credutl_sid_credentials_t *cred);
KORVID_EXPORT int credutl_has_group_whole(const credutl_sid_t *sid, const credutl_whole_credentials_t *cred);
KORVID_EXPORT int credutl_has_user_sid(const credutl_sid_t *sid, const credutl_sid_credentials_t *cred);
KORVID_EXPORT int credutl_has_user(const credutl_sid_t *sid, const credutl_whole_credentials_t *cred);
KORVID_EXPORT int credutl_add_group_sid_to_group_list(credutl_sid_credentials_t *cred,
                                                      const credutl_sid_t *sid);
KORVID_EXPORT int credutl_remove_group_sid_from_group_list(credutl_sid_credentials_t *cred,
                                                           const credutl_sid_t *sid);

/* The calling process's credentials. The SID form holds at most 32
 * groups (QUORVEL_GRP_LIMIT may cut them further) and never the primary
 * group; 0, or 1 after printing why. The whole form holds every group
 * that the group query filled (cut by QUORVEL_GRP_LIMIT); the complete
 * form every group of the process. */
KORVID_EXPORT int credutl_get_sid_credentials(credutl_sid_credentials_t *out);
KORVID_EXPORT int credutl_get_whole_credentials(credutl_whole_credentials_t *out);
KORVID_EXPORT int credutl_get_complete_whole_credentials(credutl_whole_credentials_t *out);

/* String forms: names of the account services ("nobody" for what has
 * none), each a fresh heap copy; back to SIDs, unknown or empty names give
 * NOBODY. 0, or 1 when out of memory (nothing left behind). */
KORVID_EXPORT int credutl_credentials_to_string_credentials(const credutl_credentials_t *cred,
                                                            credutl_string_credentials_t *out);
KORVID_EXPORT int credutl_sid_credentials_to_string_credentials(const credutl_sid_credentials_t *cred,
                                                                credutl_string_credentials_t *out);
KORVID_EXPORT int credutl_whole_credentials_to_whole_string_credentials(
    const credutl_whole_credentials_t *cred, credutl_whole_string_credentials_t *out);
KORVID_EXPORT int credutl_string_credentials_to_whole_string_credentials(
    const credutl_string_credentials_t *cred, credutl_whole_string_credentials_t *out);
KORVID_EXPORT int credutl_string_credentials_to_sid_credentials(const credutl_string_credentials_t *cred,
                                                                credutl_sid_credentials_t *out);
KORVID_EXPORT int credutl_whole_string_credentials_to_whole_credentials(
    const credutl_whole_string_credentials_t *cred, credutl_whole_credentials_t *out);

/* Drops the well-known groups (and groups nobody knows) from the list. */
KORVID_EXPORT int credutl_remove_well_known_groups(credutl_whole_credentials_t *cred);
KORVID_EXPORT int credutl_is_privileged(void);
/* The process user's domain in a buffer of the calling thread, or
 * "<unknown>". */
KORVID_EXPORT const char *credutl_get_domain(void);
/* Account names equal (case-insensitively), or equal in their user parts;
 * a null name stands for the process's own account. */
KORVID_EXPORT int credutl_string_eq(const char *a, const char *b);

/* Splits "domain\\user" or "domain/user"; without a separator the domain is
 * "<unknown>" and the whole text is the user. Bounded copies. */
KORVID_EXPORT void credutl_crack_fq_name(const char *name, char *domain, size_t domain_size, char *user,
                                         size_t user_size);

struct imsg_msg_table;
KORVID_EXPORT const struct imsg_msg_table *_credutl_ks_msg_table_adr(void);

KORVID_EXTERN_C_END

#endif
