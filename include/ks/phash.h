/* Persistent hash tables: fixed-size tables of fixed-size keys and data in
 * shared-memory sub-areas (ks/shmem.h), shared by every process of the user
 * (private area) or of the machine (global area) until the next reboot.
 *
 * Every operation takes the area's lock for its whole run; a table whose
 * consistent flag is found clear (a process died during an update) is
 * emptied by the next operation. Results are 1 for success, 0 for failure.
 *
 * Tables whose hash or compare routine is the string pair below take
 * NUL-terminated keys: a key is copied up to its terminator and the rest of
 * the key bytes are zeroed; a key that does not fit with its terminator is
 * never found and never entered. Other tables read key_bytes bytes from
 * every key the caller passes. */
#ifndef KS_PHASH_H
#define KS_PHASH_H

#include <stdint.h>

#include "korvid_export.h"
#include "tbs/tbs_uuid.h"

KORVID_EXTERN_C_BEGIN

/* Flags of a table: bit 0 the machine's global area (else the user's
 * private area), bit 1 kept by the flush operations. */
#define PHASH_FLAG_GLOBAL 0x1u
#define PHASH_FLAG_KEEP 0x2u

#define PHASH_HEADER_SIZE 92
#define PHASH_NAME_MAX 30

typedef struct phash_table phash_table_t;
typedef struct phash_cursor phash_cursor_t;
typedef uint32_t (*phash_hash_fn_t)(const void *key);
/* Non-zero for equal keys. */
typedef int (*phash_keycmp_fn_t)(const void *a, const void *b);

/* Finds or creates the table of the identifier. A table found with other
 * sizes than the caller's is refused. */
KORVID_EXPORT int phash_create(const tbs_uuid_t *id, uint32_t capacity, uint32_t key_bytes,
                               uint32_t data_bytes, phash_hash_fn_t hash, phash_keycmp_fn_t keycmp,
                               const char *name, uint32_t flags, phash_table_t **table);
/* 1 when the key is present and *length (the buffer's size) holds all the
 * data; *length then, and on a too small buffer, becomes the data size and
 * as much data as fits is copied. */
KORVID_EXPORT int phash_lookup(phash_table_t *table, const void *key, void *data, uint32_t *length);
/* Enters or replaces; length bytes of data, the rest zeroed. */
KORVID_EXPORT int phash_enter(phash_table_t *table, const void *key, const void *data, uint32_t length);
KORVID_EXPORT int phash_delete(phash_table_t *table, const void *key);
/* Next entry in use in entry order; *cursor starts null. At the end the
 * cursor is freed, set to null and 0 returned. */
KORVID_EXPORT int phash_next(phash_table_t *table, phash_cursor_t **cursor, void *key, uint32_t key_length,
                             void *data, uint32_t data_length);
KORVID_EXPORT void phash_term_scan(phash_cursor_t **cursor);
KORVID_EXPORT void phash_close(phash_table_t *table);
/* The area lock around a group of operations (writable tables only). */
KORVID_EXPORT int phash_lock(phash_table_t *table);
KORVID_EXPORT int phash_unlock(phash_table_t *table);
/* Empty every table of the area that is not marked kept. */
KORVID_EXPORT void phash_flush_global_tables(void);
KORVID_EXPORT void phash_flush_private_tables(void);
KORVID_EXPORT void phash_display_stats(void);

/* Key routines: strings, 32-bit integers, platform binary SIDs. */
KORVID_EXPORT uint32_t phash_str_hash_fn(const void *key);
KORVID_EXPORT int phash_str_keycmp_fn(const void *a, const void *b);
KORVID_EXPORT uint32_t phash_int_hash_fn(const void *key);
KORVID_EXPORT int phash_int_keycmp_fn(const void *a, const void *b);
KORVID_EXPORT uint32_t phash_sid_hash_fn(const void *key);
KORVID_EXPORT int phash_sid_keycmp_fn(const void *a, const void *b);

KORVID_EXTERN_C_END

#endif
