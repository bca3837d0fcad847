/* nt platform library: accounts, groups, the product group and privilege.
 *
 * Accounts are the system's users and groups (the password and group
 * databases). A user's SID is the account domain's SID + RID 1000 + 2 x uid,
 * a group's + RID 1001 + 2 x gid. Account names are qualified as
 * "DOMAIN\name" (the account domain is named after the host). The builtin
 * domain ("BUILTIN") holds Administrators and Power Users; the well-known
 * SIDs have their usual names ("Everyone", "NT AUTHORITY\SYSTEM", ...).
 *
 * Lookups that fail set errno: ENOENT when the account does not exist or is
 * not of the kind asked for (a definite answer), another value (EIO,
 * ENOMEM, ...) when the account databases could not be read. */
#ifndef KORVID_NT_ACCT_H
#define KORVID_NT_ACCT_H

#include <stddef.h>
#include <stdint.h>

#include "korvid_export.h"
#include "nt/nt_core.h"
#include "nt/nt_sid.h"
#include "nt/nt_types.h"

/* Account types, as the lookups report them. */
enum nt_sid_name_use {
    NT_SID_TYPE_USER = 1,
    NT_SID_TYPE_GROUP = 2,
    NT_SID_TYPE_DOMAIN = 3,
    NT_SID_TYPE_ALIAS = 4,
    NT_SID_TYPE_WELL_KNOWN_GROUP = 5,
    NT_SID_TYPE_DELETED_ACCOUNT = 6,
    NT_SID_TYPE_INVALID = 7,
    NT_SID_TYPE_UNKNOWN = 8,
    NT_SID_TYPE_COMPUTER = 9,
    NT_SID_TYPE_LABEL = 10
};

#define NT_ACCT_NAME_BYTES 322
#define NT_ACCT_FULL_NAME_BYTES 257
#define NT_ACCT_HOME_BYTES 261
/* At most this many groups are taken from QUORVEL_GROUPS. */
#define NT_ACCT_ENV_GROUPS_MAX 32

/* Account record; per thread, replaced by the next lookup of the same kind
 * (by name or by SID). */
typedef struct nt_passwd_s {
    char name[NT_ACCT_NAME_BYTES]; /* DOMAIN\name */
    unsigned char sid[NT_SID_MAX_BYTES];
    void *group_sid; /* the primary group, or null */
    char full_name[NT_ACCT_FULL_NAME_BYTES];
    char home[NT_ACCT_HOME_BYTES];
} nt_passwd_t;

/* Group record; per thread, like the account record. */
typedef struct nt_group_s {
    char name[NT_ACCT_NAME_BYTES];
    unsigned char sid[NT_SID_MAX_BYTES];
} nt_group_t;

/* Descriptor of the agent's private objects: the owner and the permission
 * bits the object is created with, and the product group that may share it
 * ((uint32_t)-1 when it has none). */
typedef struct nt_owner_sd_s {
    uint32_t owner_uid;
    uint32_t group_gid;
    uint32_t mode;
    uint32_t access_mask;
    int deny_network;
} nt_owner_sd_t;

/* Groups of a user (nt_get_user_groups); every text and SID is a heap block
 * released by nt_free_user_groups. */
typedef struct nt_user_groups_s {
    char *name;              /* DOMAIN\user */
    void *user_sid;
    void *primary_group_sid; /* null when the primary group has no SID */
    int count;
    char **group_names;      /* DOMAIN\group, count of them */
    void **group_sids;
} nt_user_groups_t;

KORVID_EXTERN_C_BEGIN

/* The user's home directory: HOME, else the password database. Non-zero
 * with the directory in buffer (which must hold at least 261 bytes), 0 when
 * none is found or it does not fit. */
KORVID_EXPORT int nt_get_my_homedir(char *buffer, size_t size);

/* Display name of an account type ("User", "Group", ...); "Unknown" for
 * numbers outside 1..10. */
KORVID_EXPORT const char *nt_account_type_name(int type);

/* Resolves an account name. With domain prefixing on ("DisableDomainPrefix"
 * unset or 0) a name without "\" is first tried as the user's domain + "\" +
 * name, then, unless "LookupOnlyFqNames" is set, bare. system must be null
 * or this host. 1 with the SID (sid_size >= its length), the domain, the
 * type and, when asked, the qualified name (NT_ACCT_NAME_BYTES); 0 with
 * errno otherwise (ERANGE when a buffer is too small). */
KORVID_EXPORT int nt_lookup_account_name(const char *system, const char *name, void *sid,
                                         size_t sid_size, char *domain, size_t domain_size,
                                         int *type, char *qualified);
KORVID_EXPORT int nt_lookup_account_name_local(const char *name, void *sid, size_t sid_size,
                                               char *domain, size_t domain_size, int *type,
                                               char *qualified);
/* The name, domain and type of a SID; 1, or 0 with errno. */
KORVID_EXPORT int nt_lookup_account_sid(const void *sid, char *name, size_t name_size,
                                        char *domain, size_t domain_size, int *type);
/* Text of a user's SID and of its domain part; 0, or -1 unless the name is
 * a user. */
KORVID_EXPORT int nt_name_to_sid_str(const char *name, char *buffer, size_t size);
KORVID_EXPORT int nt_name_to_domain_sid_str(const char *name, char *buffer, size_t size);

/* Account and group records (see the errno rule above). nt_getgrnam accepts
 * "NT AUTHORITY\x" only as a well-known group; nt_getgrsid also answers for
 * Local System. */
KORVID_EXPORT nt_passwd_t *nt_getpwnam(const char *name);
KORVID_EXPORT nt_passwd_t *nt_getpwsid(const void *sid);
KORVID_EXPORT nt_group_t *nt_getgrnam(const char *name);
KORVID_EXPORT nt_group_t *nt_getgrsid(const void *sid);

/* The groups of a user name (the group database's list for the user, its
 * primary group among them): 0 with the record filled; 1332 when the name
 * is not a user, 1209 when a group of the list has no name, 8 when memory
 * runs out, 1359 when the databases cannot be read. */
KORVID_EXPORT DWORD nt_get_user_groups(const char *name, nt_user_groups_t *groups);
KORVID_EXPORT void nt_free_user_groups(nt_user_groups_t *groups);

/* Kinds of a SID: group-like (group, alias, well-known group), well-known
 * group, and whether its domain is this computer's (account or builtin) or a
 * domain's (never here). */
KORVID_EXPORT int nt_sid_is_group(const void *sid);
KORVID_EXPORT int nt_sid_is_well_known_group(const void *sid);
KORVID_EXPORT int nt_sid_is_local(const void *sid);
KORVID_EXPORT int nt_sid_in_domain_account(const void *sid);
KORVID_EXPORT int nt_is_my_account_in_domain(void);

/* The process user (effective uid). nt_get_my_user_sid: 1 with a SID owned
 * by the calling thread's block in *sid (kept until nt_flush_caches), 0 on
 * failure or a null argument. The text forms and the domain SID: 0, or -1. */
KORVID_EXPORT int nt_get_my_user_sid(void **sid);
KORVID_EXPORT int nt_get_my_user_sid_str(char *buffer, size_t size);
KORVID_EXPORT int nt_get_my_domain_sid(void **sid); /* heap SID */
KORVID_EXPORT int nt_get_my_domain_sid_str(char *buffer, size_t size);
/* DOMAIN\user of the process user, computed once; null on failure. */
KORVID_EXPORT const char *nt_get_my_account_name(void);
/* The process user's domain name: 0, or non-zero on failure. */
KORVID_EXPORT int nt_get_my_domain(char *buffer, size_t size);

/* Primary group: QUORVEL_PRIMARY_GROUP (a group name or an "S-" text of a
 * known group) when it is one of the process's groups, else the effective
 * gid's group. 1 with a SID owned by the thread's block, 0 on failure. */
KORVID_EXPORT int nt_get_my_primary_group_sid(void **sid);
/* The groups of the process: its group list without duplicates and without
 * the primary group, the groups named in QUORVEL_GROUPS (";"-separated, at
 * most 32, each a name or an "S-" text) moved to the front in their order,
 * then the primary group last. count 0: the number of groups; else up to
 * count pointers (owned by the thread's block) are stored and their number
 * returned. -1 on failure. */
KORVID_EXPORT int nt_get_my_group_sids(int count, void **sids);
/* The primary group named by QUORVEL_PRIMARY_GROUP, resolved (null when
 * unset or unknown), and the groups named by QUORVEL_GROUPS (count out);
 * both owned by the library. */
KORVID_EXPORT const void *nt_get_env_primary_group_sid(void);
KORVID_EXPORT const void *const *nt_get_env_groups(int *count);

/* The product group: "QuorvelGroupName" (decoded when "InstallConfiguration"
 * has bit 0x800), default "quorvel"; ".\x" means the account domain's x.
 * Computed once. The SID is null while the group cannot be found (looked up
 * again on the next call). */
KORVID_EXPORT const char *nt_get_qvgroup_name(void);
KORVID_EXPORT const void *nt_get_qvgroup_sid(void);
/* Rewrites the stored group name encoded (encode 1) or plain (0) and flips
 * bit 0x800 of "InstallConfiguration"; 0, or a registry error. */
KORVID_EXPORT LONG nt_encode_qvgroup_name(int encode);

/* Privilege: the effective uid is 0. nt_is_admin: the same here. */
KORVID_EXPORT int nt_is_privileged(void);
KORVID_EXPORT int nt_is_admin(void);
/* Whether an identity is privileged: the user is the superuser's SID, or
 * the group or one of the count groups is the product group or, when
 * "AdminsArePrivileged" holds, BUILTIN Administrators. The by-switch form
 * counts only Administrators, and only with the switch. */
KORVID_EXPORT int nt_sid_is_privileged(const void *user, const void *group, int count,
                                       const void *const *groups);
KORVID_EXPORT int nt_sid_is_privileged_by_switch(const void *user, const void *group, int count,
                                                 const void *const *groups);
/* Both outputs 0, result 0. */
KORVID_EXPORT int nt_get_privileged_group_options(int *flag, void **record);

/* Ownership privileges (taking and restoring ownership of files) are the
 * superuser's. nt_init_ownership_privileges: 1 when held.
 * nt_enable_ownership_privileges: 1 when held, with nothing to restore
 * (*previous null); nt_restore_privileges does nothing for null.
 * nt_can_take_ownership: 1 when held. */
KORVID_EXPORT int nt_init_ownership_privileges(void);
KORVID_EXPORT int nt_enable_ownership_privileges(void **previous);
KORVID_EXPORT void nt_restore_privileges(void *previous);
KORVID_EXPORT int nt_can_take_ownership(void **previous);
/* Any process may create objects visible to every session: 1. */
KORVID_EXPORT int nt_has_create_global_privilege(void);
/* No process here carries a token of its own thread: 0 with *token -1. */
KORVID_EXPORT int nt_dup_process_token(intptr_t *token);
/* The session of a process (its session id); 0 when it cannot be read. */
KORVID_EXPORT uint64_t nt_get_process_logon_id(DWORD pid);

/* Security attributes of the agent's private objects: owner the process
 * user. With deny_network, the owner only (mode 0600); else the owner and
 * the product group (mode 0660). One record per (access_mask, deny_network)
 * pair, kept for the process, so callers with other arguments never change
 * a record in use. Null on failure. */
KORVID_EXPORT nt_security_attributes_t *nt_owner_security_attributes(DWORD access_mask,
                                                                      int deny_network);

KORVID_EXTERN_C_END

#endif
