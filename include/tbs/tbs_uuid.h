/* Object and replica identifiers: 16-byte uuids and oids, their text forms,
 * parsing, equality, ordering, hashing, time and generation. */
#ifndef TBS_TBS_UUID_H
#define TBS_TBS_UUID_H

#include <stdint.h>
#include <stdio.h>

#include "korvid_export.h"
#include "tbs/tbs_status.h"

KORVID_EXTERN_C_BEGIN

/* Host byte order in memory; the layout of the platform's UUID record. */
typedef struct tbs_uuid_s {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
} tbs_uuid_t;

typedef struct tbs_oid_s {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
} tbs_oid_t;

/* Buffer sizes of the two text forms, terminator included. */
#define TBS_UUID_STR_SIZE 41
#define TBS_UUID_DSTR_SIZE 33

KORVID_EXPORT extern const tbs_uuid_t TBS_UUID_NULL;
KORVID_EXPORT extern const tbs_oid_t TBS_OID_NULL;

/* Display form "%08x.%04hx%04hx.%02x%02x.%02x:%02x:%02x:%02x:%02x:%02x"
 * (buffer of at least 41 bytes); "(NULL)" for a null pointer. */
KORVID_EXPORT char *tbs_uuid_to_str(const tbs_uuid_t *uuid, char *buf);
KORVID_EXPORT char *tbs_oid_to_str(const tbs_oid_t *oid, char *buf);
/* Compact form: 32 hexadecimal digits (buffer of at least 33 bytes). */
KORVID_EXPORT char *tbs_uuid_to_dstr(const tbs_uuid_t *uuid, char *buf);
KORVID_EXPORT char *tbs_oid_to_dstr(const tbs_oid_t *oid, char *buf);

/* Either text form; 0 or 1001. */
KORVID_EXPORT tbs_status_t tbs_str_to_uuid(const char *str, tbs_uuid_t *uuid);
KORVID_EXPORT tbs_status_t tbs_str_to_oid(const char *str, tbs_oid_t *oid);
KORVID_EXPORT tbs_status_t tbs_dstr_to_uuid(const char *str, tbs_uuid_t *uuid);
KORVID_EXPORT tbs_status_t tbs_dstr_to_oid(const char *str, tbs_oid_t *oid);

KORVID_EXPORT int tbs_uuid_eq(const tbs_uuid_t *a, const tbs_uuid_t *b);
KORVID_EXPORT int tbs_oid_eq(const tbs_oid_t *a, const tbs_oid_t *b);
KORVID_EXPORT int tbs_uuid_cmp(const tbs_uuid_t *a, const tbs_uuid_t *b);
KORVID_EXPORT int tbs_oid_cmp(const tbs_oid_t *a, const tbs_oid_t *b);
KORVID_EXPORT uint32_t tbs_uuid_to_hash32(const tbs_uuid_t *uuid);
KORVID_EXPORT uint32_t tbs_oid_to_hash32(const tbs_oid_t *oid);

KORVID_EXPORT void tbs_uuid_to_oid(const tbs_uuid_t *src, tbs_oid_t *dst);
KORVID_EXPORT void tbs_oid_to_uuid(const tbs_oid_t *src, tbs_uuid_t *dst);

/* Seconds since 1970 (low 32 bits) and 0 microseconds of a version-1
 * identifier; 1002 for any other identifier. */
KORVID_EXPORT tbs_status_t tbs_uuid_to_time(const tbs_uuid_t *uuid, uint32_t time_out[2]);

/* Reads one whitespace-delimited token of at most 50 characters when the
 * buffer is longer than 50 bytes; returns the stream read's result, or 0. */
KORVID_EXPORT int tbs_fscanf_uuid(FILE *fp, int buflen, int eol, char *buf);
KORVID_EXPORT int tbs_fscanf_oid(FILE *fp, int buflen, int eol, char *buf);

/* A random version-4 identifier; 0 or 1001. */
KORVID_EXPORT tbs_status_t tbs_uuid_gen(tbs_uuid_t *uuid);

KORVID_EXTERN_C_END

#endif
