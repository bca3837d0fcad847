/* nt platform library: security identifiers in their binary and text forms.
 *
 * Binary layout (the one stored values and peers use): revision (1), count
 * of sub-authorities (0 to 15), the identifier authority as six bytes most
 * significant first, then each sub-authority as a 32-bit number in the
 * machine's order. Length 8 + 4 x count, at most 68 bytes. Only revision 1
 * is valid. Heap SIDs made here are released with nt_free_sid (free). */
#ifndef KORVID_NT_SID_H
#define KORVID_NT_SID_H

#include <stddef.h>
#include <stdint.h>

#include "korvid_export.h"

#define NT_SID_REVISION 1
#define NT_SID_MAX_SUB_AUTHORITIES 15
/* Bytes of the largest SID: the size of every cached or fixed SID buffer. */
#define NT_SID_MAX_BYTES 68
/* Room for the text of any SID, terminator included. */
#define NT_SID_TEXT_BYTES 184

typedef struct nt_sid_s {
    uint8_t revision;
    uint8_t sub_authority_count;
    uint8_t authority[6];
    uint32_t sub_authority[NT_SID_MAX_SUB_AUTHORITIES];
} nt_sid_t;

/* Indices of nt_get_well_known_sid. */
enum nt_well_known_sid {
    NT_WKSID_EVERYONE = 0,
    NT_WKSID_PRODUCT_GROUP = 1,
    NT_WKSID_CREATOR_OWNER = 2,
    NT_WKSID_CREATOR_GROUP = 3,
    NT_WKSID_ADMINISTRATORS = 4,
    NT_WKSID_LOCAL_SYSTEM = 5,
    NT_WKSID_NETWORK = 6,
    NT_WKSID_BATCH = 7,
    NT_WKSID_INTERACTIVE = 8,
    NT_WKSID_SERVICE = 9,
    NT_WKSID_AUTHENTICATED_USERS = 10,
    NT_WKSID_LOCAL = 11,
    NT_WKSID_ACCOUNT_ADMINISTRATOR = 12,
    NT_WKSID_DOMAIN_ADMINS = 13,
    NT_WKSID_LOGON = 14,
    NT_WKSID_ACCOUNT_DOMAIN = 15,
    NT_WKSID_BUILTIN_DOMAIN = 16,
    NT_WKSID_PRIMARY_DOMAIN = 17,
    NT_WKSID_NULL_18 = 18,
    NT_WKSID_ANONYMOUS = 19,
    NT_WKSID_PROXY = 20,
    NT_WKSID_ENTERPRISE_DCS = 21,
    NT_WKSID_SELF = 22,
    NT_WKSID_RESTRICTED = 23,
    NT_WKSID_TERMINAL_SERVER_USER = 24,
    NT_WKSID_POWER_USERS = 25,
    NT_WKSID_NULL = 26,
    NT_WKSID_COUNT = 27
};

KORVID_EXTERN_C_BEGIN

/* 1 for a SID of revision 1 with at most 15 sub-authorities; 0 otherwise
 * (also for null). */
KORVID_EXPORT int nt_sid_is_valid(const void *sid);
/* Bytes of a valid SID; 0 for an invalid one. */
KORVID_EXPORT size_t nt_sid_length(const void *sid);
/* 1 when both are valid and equal. */
KORVID_EXPORT int nt_sid_equal(const void *a, const void *b);
/* Checks a SID found in outside input of `bytes` bytes: valid and not
 * longer than the input. 1 or 0. */
KORVID_EXPORT int nt_sid_check(const void *sid, size_t bytes);
/* A heap SID of the given authority (48 bits) and sub-authorities (at most
 * 15); null on bad arguments or no memory. */
KORVID_EXPORT void *nt_sid_make(uint64_t authority, unsigned count, const uint32_t *subs);
/* Heap copy of a valid SID; null otherwise. */
KORVID_EXPORT void *nt_sid_dup(const void *sid);
KORVID_EXPORT void nt_free_sid(void *sid);
/* The identifier authority (48 bits) of a valid SID. */
KORVID_EXPORT uint64_t nt_sid_authority(const void *sid);
/* The zero-padded 68-byte form of a SID (the key of the caches); 0 when the
 * SID is invalid. */
KORVID_EXPORT int nt_sid_to_key(const void *sid, unsigned char key[NT_SID_MAX_BYTES]);

/* Text form "S-1-<authority>-<sub>..." (the authority in decimal below 2^32,
 * else "0x" and twelve upper-case hex digits). Returns buffer, or null for an
 * invalid SID or a buffer too small (the buffer then holds an empty text
 * when size > 0). */
KORVID_EXPORT char *nt_sid_to_str(const void *sid, char *buffer, size_t size);
/* As nt_sid_to_str, but always returns the buffer; a failure is traced. */
KORVID_EXPORT char *ntx_sid_to_str(const void *sid, char *buffer, size_t size);
/* Parses "S-1-<authority>-<sub>...": revision 1, authority below 256, at
 * most 8 sub-authorities, each number in C notation (decimal, 0x hex or 0
 * octal) of at most 32 bits. 0 with a heap SID in *sid, -1 on a bad form. */
KORVID_EXPORT int nt_str_to_sid(const char *text, void **sid);

/* A heap SID with rid appended; null when the SID is invalid or full. */
KORVID_EXPORT void *nt_sid_append_rid(const void *sid, uint32_t rid);
/* For S-1-5-21-... and S-1-5-32-... with at least two sub-authorities, a
 * heap SID without the last one: 0; -1 otherwise. */
KORVID_EXPORT int nt_sid_domain_part(const void *sid, void **domain);
/* The last sub-authority of a SID with at least one; 0 otherwise. */
KORVID_EXPORT uint32_t nt_sid_rid(const void *sid);
/* S-1-5-5-x-y. */
KORVID_EXPORT int nt_sid_is_logon_sid(const void *sid);
/* S-1-16-... */
KORVID_EXPORT int nt_sid_is_integrity_label(const void *sid);

/* A SID that lives for the process (never freed by the caller); null when
 * the index is unknown or the SID cannot be built (retried next call). */
KORVID_EXPORT const void *nt_get_well_known_sid(int index);

KORVID_EXTERN_C_END

#endif
