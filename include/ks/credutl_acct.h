/* Account name services: users and groups by id, SID or name, and the
 * process's own user, group and groups, answered from the platform's
 * account records and kept in six persistent hash tables shared by the
 * processes of the user (name-keyed tables) and of the machine (id- and
 * SID-keyed tables).
 *
 * Results are records of the calling thread, valid until its next lookup
 * of the same kind; callers copy what they keep. */
#ifndef KS_CREDUTL_ACCT_H
#define KS_CREDUTL_ACCT_H

#include "korvid_export.h"
#include "ks/credutl.h"

KORVID_EXTERN_C_BEGIN

/* Text buffers of the result records, terminator included. */
#define CREDUTL_ACCT_NAME_SIZE 322
#define CREDUTL_ACCT_FULL_NAME_SIZE 257
#define CREDUTL_ACCT_HOME_SIZE 261 /* the cache holds homes of at most 50 */

typedef struct credutl_user_sid {
    char *name;
    credutl_uid_t id; /* -2 when the SID has no id */
    credutl_sid_t sid;
} credutl_user_sid_t;

typedef struct credutl_group_sid {
    char *name;
    credutl_gid_t id;
    credutl_sid_t sid;
} credutl_group_sid_t;

typedef struct credutl_passwd_sid {
    credutl_user_sid_t user;
    credutl_group_sid_t group; /* the account's primary group */
    char *full_name;
    char *home;
} credutl_passwd_sid_t;

KORVID_EXPORT credutl_passwd_sid_t *credutl_getpwuid(credutl_uid_t uid);
KORVID_EXPORT credutl_passwd_sid_t *credutl_getpwsid(const credutl_sid_t *sid);
KORVID_EXPORT credutl_passwd_sid_t *credutl_getpwnam(const char *name);
KORVID_EXPORT credutl_group_sid_t *credutl_getgrgid(credutl_gid_t gid);
KORVID_EXPORT credutl_group_sid_t *credutl_getgrsid(const credutl_sid_t *sid);
KORVID_EXPORT credutl_group_sid_t *credutl_getgrnam(const char *name);

/* The process's user and primary group SIDs (NOBODY when the platform
 * cannot tell), in records of the calling thread. */
KORVID_EXPORT const credutl_sid_t *credutl_getusid(void);
KORVID_EXPORT const credutl_sid_t *credutl_getgsid(void);
/* n = 0: the number of groups of the process. Otherwise up to |n| records
 * into buffer, cut to QUORVEL_GRP_LIMIT when that is a smaller number; the
 * count stored, or -1 (errno set). */
KORVID_EXPORT int credutl_getgroups(int n, credutl_sid_t *buffer);

/* Enters a group record under a SID. */
KORVID_EXPORT void ntcreds_update_getgrsid_cache(const credutl_sid_t *sid, const credutl_group_sid_t *group);
/* Prints the six tables to standard output. */
KORVID_EXPORT void ntcreds_dump_cache(void);

/* Where account records come from: the platform library's lookups unless
 * another source is installed (tests); null restores the platform's. Each
 * returns null with errno ENOENT for an account that does not exist and
 * another errno when the lookup itself failed. Records are those of
 * nt/nt_acct.h, owned by the source. */
typedef struct credutl_account_source {
    void *(*getpwnam)(const char *name);
    void *(*getpwsid)(const void *nt_sid);
    void *(*getgrnam)(const char *name);
    void *(*getgrsid)(const void *nt_sid);
} credutl_account_source_t;
KORVID_EXPORT void credutl_set_account_source(const credutl_account_source_t *source);

KORVID_EXTERN_C_END

#endif
