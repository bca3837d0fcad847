/* Chained hash tables whose record, cells and copied keys live in a storage
 * area of their own, with cell recycling, optional insertion-order links,
 * optional growth, scan cursors and a string-key layer.
 *
 * Most operations return 1 or 0. Tables are not locked: a table belongs to
 * one thread or to its caller's lock. */
#ifndef KS_HASH_H
#define KS_HASH_H

#include <stddef.h>
#include <stdint.h>

#include "korvid_export.h"
#include "ks/list.h"
#include "ks/stg.h"

KORVID_EXTERN_C_BEGIN

#define HASH_KEY_INT 0
#define HASH_KEY_STR 1
#define HASH_KEY_FLEN 2

/* Most buckets a table ever has. */
#define HASH_MAX_BUCKETS 1048573UL

typedef uint32_t (*hash_fn_t)(const void *key);
typedef int (*hash_cmp_fn_t)(const void *cell_key, const void *key);

/* A cell. In ordered tables two words (hash_order_t) precede it. The
 * caller's data (dbytes) follows it: HASH_CELL_DATA(cell). */
typedef struct hash_cell {
    struct hash_cell *next; /* chain */
    const void *key;        /* key value or key pointer */
    uintptr_t hval;         /* stored hash value */
    void *reserved;
} hash_cell_t;

typedef struct hash_order {
    hash_cell_t *onext; /* next cell in insertion order */
    hash_cell_t *oprev; /* previous cell in insertion order */
} hash_order_t;

#define HASH_CELL_DATA(cell) ((void *)((hash_cell_t *)(cell) + 1))

typedef struct hash_table {
    hash_cell_t **bkts;
    stg_area_t area;
    unsigned long ncells;
    hash_cell_t *first_cell; /* insertion order, ordered tables only */
    hash_cell_t *last_cell;
    hash_cell_t *free_list;
    size_t dbytes;
    size_t key_bytes;
    unsigned long nbkts;
    unsigned long limit;
    unsigned long climit;
    int keytype;
    int copyk;
    int order;
    hash_fn_t hash;
    hash_cmp_fn_t compare;
} hash_table_t;

typedef struct hash_cursor {
    unsigned long bucket;
    hash_cell_t *cell;
} hash_cursor_t;

KORVID_EXPORT hash_table_t *hash_create_ht(size_t size, size_t dbytes, int keytype, int copyk,
                                           size_t key_bytes, hash_fn_t hash,
                                           hash_cmp_fn_t compare);
KORVID_EXPORT void hash_set_dynamic(hash_table_t *table, unsigned long limit);
KORVID_EXPORT void hash_set_order(hash_table_t *table);
KORVID_EXPORT hash_cell_t *hash_create_cell(hash_table_t *table, uint32_t hval);
KORVID_EXPORT void hash_free_cell(hash_table_t *table, hash_cell_t *cell, hash_cell_t *pred);
KORVID_EXPORT void hash_resize(hash_table_t *table);
KORVID_EXPORT int hash_next(hash_table_t *table, hash_cursor_t **cursor, hash_cell_t **cell);
KORVID_EXPORT int hash_next_in_order(hash_table_t *table, hash_cursor_t **cursor,
                                     hash_cell_t **cell);
KORVID_EXPORT void hash_term_scan(hash_cursor_t **cursor);
KORVID_EXPORT int hash_delete_ht(hash_table_t **table);
KORVID_EXPORT size_t hash_get_key_bytes(const hash_table_t *table);
KORVID_EXPORT void hash_dump_stats(const hash_table_t *table);
KORVID_EXPORT void hash_dump(const hash_table_t *table);
/* Bucket count chosen for a requested size. */
KORVID_EXPORT unsigned long hash_bucket_count(size_t size);

/* String keys */
KORVID_EXPORT uint32_t hash_str_hash(const void *key);
KORVID_EXPORT hash_table_t *hash_str_create(size_t size, size_t dbytes, int copyk);
KORVID_EXPORT void hash_str_ignore_spaces(hash_table_t *table);
KORVID_EXPORT int hash_str_enter(hash_table_t *table, const char *key, const char **key_out,
                                 void **data_out);
KORVID_EXPORT int hash_str_lookup(hash_table_t *table, const char *key, const char **key_out,
                                  void **data_out);
KORVID_EXPORT int hash_str_free(hash_table_t *table, const char *key, const char **key_out,
                                void **data_out);
KORVID_EXPORT int hash_str_next(hash_table_t *table, hash_cursor_t **cursor,
                                const char **key_out, void **data_out);
KORVID_EXPORT int hash_str_next_in_order(hash_table_t *table, hash_cursor_t **cursor,
                                         const char **key_out, void **data_out);
KORVID_EXPORT int hash_str_enter_list(hash_table_t *table, list_t *list);

KORVID_EXTERN_C_END

#endif
