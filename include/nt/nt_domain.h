/* nt platform library: domains and the numeric ids of SIDs.
 *
 * A numeric id is a domain's id offset + the RID (the SID's last
 * sub-authority): the builtin domain S-1-5-32 has offset 0x20000, the
 * account domain 0x30000 (both RIDs up to 0xFFFF), a primary domain
 * 0x100000 and a trusted domain its own offset (both shifted left by 4 with
 * "LargeRIDs", RIDs up to 0xFFFFF, or 0xFFFFFF shifted). On this platform
 * the computer belongs to no domain: the account domain is
 * S-1-5-21-a-b-c with a, b, c from /etc/machine-id, there is no primary
 * domain, no trusted domain and no domain controller. */
#ifndef KORVID_NT_DOMAIN_H
#define KORVID_NT_DOMAIN_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "korvid_export.h"
#include "nt/nt_types.h"

#define NT_ID_OFFSET_BUILTIN 0x20000u
#define NT_ID_OFFSET_ACCOUNT 0x30000u
#define NT_ID_OFFSET_PRIMARY 0x100000u
/* Offset of a trusted domain whose offset is unknown: its ids are -1. */
#define NT_ID_OFFSET_INVALID 0xffffu

/* Answer of the domain-controller calls outside a domain. */
#define NT_ERROR_NOT_IN_DOMAIN 2320u

/* One domain of a domain table. */
typedef struct nt_domain_s {
    const void *sid;  /* null: the domain does not exist */
    const char *name; /* at most 64 characters */
    uint32_t offset;  /* id offset (unshifted for trusted domains) */
} nt_domain_t;

/* What the id arithmetic knows: a plain record, so that any table can be
 * given to the pure functions below. */
typedef struct nt_domain_table_s {
    nt_domain_t builtin;
    nt_domain_t account;
    nt_domain_t primary;
    int large_rids; /* shift 4 when set, else 0 */
    size_t trusted_count;
    const nt_domain_t *trusted;
} nt_domain_table_t;

/* Trusted domains of the computer: an empty list on this platform. */
typedef struct nt_trusted_domains_s {
    size_t count;
    const nt_domain_t *domains;
} nt_trusted_domains_t;

/* Domain information of the local policy. */
typedef struct nt_domain_info_s {
    const char *name;
    const void *sid;
} nt_domain_info_t;

KORVID_EXTERN_C_BEGIN

/* Pure id arithmetic over a table. ntx_table_sid_to_id: the id of an
 * S-1-5-21-... or S-1-5-32-... SID with at least two sub-authorities in a
 * domain of the table whose RID fits, else -1. ntx_table_id_to_sid: 0 with a
 * heap SID in *sid, -1 when no domain of the table covers the id.
 * ntx_table_rid_to_id: offset + RID of a domain SID, or -1. */
KORVID_EXPORT int ntx_table_sid_to_id(const nt_domain_table_t *table, const void *sid);
KORVID_EXPORT int ntx_table_id_to_sid(const nt_domain_table_t *table, int id, void **sid);
KORVID_EXPORT int ntx_table_rid_to_id(const nt_domain_table_t *table, const void *domain_sid,
                                      uint32_t rid);

/* The computer's own table (built once: the builtin and account domains,
 * "LargeRIDs" read once). Null only when the account domain cannot be
 * formed. */
KORVID_EXPORT const nt_domain_table_t *nt_get_domain_table(void);

/* Ids of SIDs from the machine's table (recorded in "Sid->Uid", never read
 * back from it: that table is writable by every user): -1 for an invalid or
 * unmappable SID. */
KORVID_EXPORT int nt_sid_to_uid(const void *sid);
/* 0 with a heap SID (free with nt_free_sid) in *sid; -1 when no known
 * domain covers the id. */
KORVID_EXPORT int nt_uid_to_sid(int id, void **sid);
KORVID_EXPORT int nt_rid_to_id(const void *domain_sid, uint32_t rid);

/* Domains. The SIDs and names live for the process. */
KORVID_EXPORT const nt_domain_info_t *nt_get_account_domain_info(void);
KORVID_EXPORT const nt_domain_info_t *nt_get_primary_domain_info(void); /* null */
KORVID_EXPORT const void *nt_get_account_domain_sid(void);
KORVID_EXPORT const char *nt_get_account_domain_name(void);
KORVID_EXPORT const void *nt_get_primary_domain_sid(void);  /* null */
KORVID_EXPORT const char *nt_get_primary_domain_name(void); /* null */
KORVID_EXPORT int nt_in_domain(void);                       /* 0 */
KORVID_EXPORT int nt_domain_has_directory(void);            /* 0 */
KORVID_EXPORT const nt_trusted_domains_t *nt_get_trusted_domains(void);

/* Domain controllers: none. nt_get_dc_name stores an empty name and answers
 * 1 (0 for a bad buffer); ntx_get_any_dc_w and nt_get_any_dc answer 2320
 * with a null name. */
KORVID_EXPORT int nt_get_dc_name(char *buffer, size_t size);
KORVID_EXPORT DWORD ntx_get_any_dc_w(const wchar_t *domain, wchar_t **dc);
KORVID_EXPORT DWORD nt_get_any_dc(const char *domain, char **dc);
/* Whether a server shares our primary domain: never (0), answered. */
KORVID_EXPORT int nt_server_in_my_domain(const char *server, int *answered);

KORVID_EXTERN_C_END

#endif
