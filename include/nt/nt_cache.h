/* nt platform library: the machine-wide caches of account and domain answers.
 *
 * The caches are persistent hash tables that live in the ks library's shared
 * memory. This library does not link the ks library: ks hands it the table
 * operations at start-up (nt_set_cache_ops, then nt_init_caches). Until then,
 * or when a table cannot be created, every answer is computed afresh. */
#ifndef KORVID_NT_CACHE_H
#define KORVID_NT_CACHE_H

#include <stddef.h>
#include <stdint.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

/* A table handle and a scan cursor of the provider; opaque here. */
typedef void nt_phash_table_t;
typedef void nt_phash_cursor_t;

/* Key routines. A compare routine answers non-zero for equal keys. */
typedef uint32_t (*nt_phash_hash_fn)(const void *key);
typedef int (*nt_phash_keycmp_fn)(const void *a, const void *b);

/* Flag of create: the table is shared by every process of the machine
 * (clear: private to the user's processes). */
#define NT_PHASH_SHARED 0x1u

/* The persistent hash table operations, with the contracts this library
 * relies on. Every member must be set; a table without one of them is
 * refused by nt_set_cache_ops.
 *
 * create(identifier, capacity, key_bytes, data_bytes, hash, keycmp, name,
 *        flags, table_out): creates the table of that 16-byte identifier or
 *        attaches to the existing one; non-zero with *table_out set, or 0
 *        with *table_out null.
 * close(table): frees the handle; the table stays in shared memory.
 * lookup(table, key, data, length): non-zero when the key is present and
 *        the buffer (of *length bytes) holds the whole value; *length then
 *        becomes the table's data size. 0 when absent or on failure.
 * enter(table, key, data, length): enters or replaces; non-zero on success.
 * remove(table, key): non-zero when an entry was removed.
 * next(table, cursor, key, key_length, data, data_length): copies the next
 *        entry in use and answers non-zero; *cursor starts null; at the end
 *        the cursor is freed, set to null and 0 answered.
 * term_scan(cursor): frees a cursor of an unfinished scan, sets it null.
 * lock(table), unlock(table): take and release the table's cross-process
 *        mutex around a group of operations (recursive: the operations
 *        inside lock again); lock answers non-zero on success.
 * The six key routines hash and compare NUL-terminated strings, 32-bit
 * integers and 68-byte zero-padded SIDs. */
typedef struct nt_phash_ops_s {
    int (*create)(const unsigned char identifier[16], unsigned capacity, unsigned key_bytes,
                  unsigned data_bytes, nt_phash_hash_fn hash, nt_phash_keycmp_fn keycmp,
                  const char *name, unsigned flags, nt_phash_table_t **table_out);
    void (*close)(nt_phash_table_t *table);
    int (*lookup)(nt_phash_table_t *table, const void *key, void *data, unsigned *length);
    int (*enter)(nt_phash_table_t *table, const void *key, const void *data, unsigned length);
    int (*remove)(nt_phash_table_t *table, const void *key);
    int (*next)(nt_phash_table_t *table, nt_phash_cursor_t **cursor, void *key,
                unsigned key_length, void *data, unsigned data_length);
    void (*term_scan)(nt_phash_cursor_t **cursor);
    int (*lock)(nt_phash_table_t *table);
    int (*unlock)(nt_phash_table_t *table);
    nt_phash_hash_fn str_hash;
    nt_phash_keycmp_fn str_keycmp;
    nt_phash_hash_fn int_hash;
    nt_phash_keycmp_fn int_keycmp;
    nt_phash_hash_fn sid_hash;
    nt_phash_keycmp_fn sid_keycmp;
} nt_phash_ops_t;

/* Neither call below may be made with the nt library lock held: the
 * provider's create takes that lock while other threads may be inside a
 * table operation.
 *
 * Installs the table operations (copied) and closes any tables made with
 * the previous ones; null goes back to uncached answers. 0, or -1 with
 * errno EINVAL when a member is missing (nothing changes then). */
KORVID_EXPORT int nt_set_cache_ops(const nt_phash_ops_t *ops);

/* Creates, once per installed set of operations, the library's account and
 * domain tables ("Account name->Sid", "Sid->Uid", "Domain group SID map",
 * "Sid->Tpo", "Tpo->Sid"). A table that cannot be created is left out and
 * its answers are computed afresh. Harmless without operations. */
KORVID_EXPORT void nt_init_caches(void);

/* Prints the account tables ("%s\n" name, "    %s -> %s\n" entries or
 * "    Empty\n", a blank line) to standard output. */
KORVID_EXPORT void nt_dump_caches(void);

/* Fills "Sid->Tpo" and "Tpo->Sid" with the known domains and their id
 * offsets; 1 when the maps were written, 0 without tables. */
KORVID_EXPORT int nt_build_tpo_maps(void);

/* Prints both id-offset maps to standard output. */
KORVID_EXPORT void nt_dump_tpo_maps(void);

KORVID_EXTERN_C_END

#endif
