// Chained hash tables in storage areas, and their string-key layer.
#include "ks/hash.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "ks/imsg.h"
#include "ks/strutl.h"

namespace {

// Bucket counts in rising order, so the first entry that passes a test is also the smallest.
// Creation and resizing both pick from this list, and cells reach a bucket by the remainder of
// their hash value.
const unsigned long primes[] = {1,        2,        3,        7,        17,       31,
                                61,       127,      257,      509,      1021,     2053,
                                4093,     8191,     16381,    32771,    65537,    131071,
                                262147,   524287,   1048573,  2097143,  4194301,  8388617,
                                16777213, 33554467, 67108859, 134217757, 268435459};
// Index of the last entry. The search in hash_bucket_count stops before it and uses it as the
// fallback for larger sizes.
const int compared_primes = 28;

// In an ordered table the order record lies directly in front of the cell, so one step back from
// the cell pointer reaches it. Call this only when the table's order flag is set, since other
// cells have no such record.
hash_order_t *order_of(hash_cell_t *cell)
{
    return reinterpret_cast<hash_order_t *>(cell) - 1;
}

unsigned long bucket_of(const hash_table_t *t, uint32_t h)
{
    return (unsigned long)h % t->nbkts;
}

int str_equal(const void *cell_key, const void *key)
{
    return strcmp((const char *)cell_key, (const char *)key) == 0;
}

// Same formula as hash_str_hash but skips white space, so "a b" and "ab" both give 12611. It must
// be used together with str_equal_nospace, because keys that compare equal have to share a hash
// value.
uint32_t str_hash_nospace(const void *key)
{
    uint32_t h = 0;
    for (const signed char *p = (const signed char *)key; *p; p++) {
        // The cast keeps bytes above 127 from reaching isspace as negative values, which it does
        // not accept.
        if (isspace((unsigned char)*p))
            continue;
        h = h + ((h << 7) ^ (uint32_t)(int32_t)*p);
    }
    return h;
}

int str_equal_nospace(const void *cell_key, const void *key)
{
    return strutl_cmp_ignore_whitespace((const char *)cell_key, (const char *)key) == 0;
}

void report_null_key()
{
    imsg_print(6, _ks_ks_msg_table_adr(), 24);
}

// Finds the cell of a string key, with its chain predecessor.
hash_cell_t *str_find(hash_table_t *t, const char *key, uint32_t h, hash_cell_t **pred)
{
    hash_cell_t *prev = nullptr;
    for (hash_cell_t *c = t->bkts[bucket_of(t, h)]; c; prev = c, c = c->next) {
        // The stored hash value is tested first, so the key comparison runs just for cells whose
        // full 32-bit value matches, not for each neighbour in the bucket.
        if ((uint32_t)c->hval == h && t->compare(c->key, key)) {
            // A null predecessor tells the caller that the cell heads its chain. On a miss *pred
            // is not written.
            if (pred)
                *pred = prev;
            return c;
        }
    }
    return nullptr;
}

const char *keytype_name(int k)
{
    switch (k) {
    case HASH_KEY_INT: return "HASH_KEY_INT";
    case HASH_KEY_STR: return "HASH_KEY_STR";
    case HASH_KEY_FLEN: return "HASH_KEY_FLEN";
    default: return "*unknown*";
    }
}

} // namespace

extern "C" {

// Returns the smallest listed count that is at least size, capped at HASH_MAX_BUCKETS. Before the
// cap, 100 gives 127, 127 gives 127 and 0 gives 1.
unsigned long hash_bucket_count(size_t size)
{
    unsigned long n = primes[compared_primes];
    for (int i = 0; i < compared_primes; i++) {
        if (primes[i] >= size) {
            n = primes[i];
            break;
        }
    }
    return n > HASH_MAX_BUCKETS ? HASH_MAX_BUCKETS : n;
}

// Builds the table record inside its own storage area, where cells and copied keys will also go,
// so deleting the area releases them together. The bucket array is allocated separately because
// hash_resize replaces it. On failure a message is printed, whatever was built is released and
// null is returned.
hash_table_t *hash_create_ht(size_t size, size_t dbytes, int keytype, int copyk, size_t key_bytes,
                             hash_fn_t hash, hash_cmp_fn_t compare)
{
    unsigned long nb = hash_bucket_count(size);
    stg_area_t area = stg_create_area(4 * nb);
    if (area == STG_AREA_NULL) {
        imsg_print(6, _ks_ks_msg_table_adr(), 23);
        return nullptr;
    }
    stg_set_zero(area);
    stg_set_growth(area, 1.5);
    hash_table_t *t = (hash_table_t *)stg_alloc(area, sizeof(hash_table_t));
    if (!t) {
        imsg_print(6, _ks_ks_msg_table_adr(), 23);
        stg_delete_area(&area);
        return nullptr;
    }
    memset(t, 0, sizeof *t);
    t->area = area;
    t->bkts = (hash_cell_t **)stg_malloc(nb * sizeof(hash_cell_t *));
    if (!t->bkts) {
        imsg_print(6, _ks_ks_msg_table_adr(), 23);
        stg_delete_area(&area);
        return nullptr;
    }
    memset(t->bkts, 0, nb * sizeof(hash_cell_t *));
    t->nbkts = nb;
    t->dbytes = dbytes;
    t->key_bytes = key_bytes;
    t->keytype = keytype;
    t->copyk = copyk;
    t->hash = hash;
    t->compare = compare;
    return t;
}

// Turns on growth: limit is the average number of cells per bucket that the table tolerates, and 0
// turns growth off. With limit 2 and 127 buckets climit is 254, so adding the 255th cell calls
// hash_resize.
void hash_set_dynamic(hash_table_t *table, unsigned long limit)
{
    table->limit = limit;
    table->climit = limit * table->nbkts;
}

// Call this before the first cell is created. The flag decides whether hash_create_cell reserves
// room for the order record, and cells made earlier would have none.
void hash_set_order(hash_table_t *table)
{
    table->order = 1;
}

// Links a cell for hval into the table and leaves the key for the caller to set. It does not look
// for duplicates; hash_str_enter does that first. Returns null if storage runs out, with the table
// unchanged.
hash_cell_t *hash_create_cell(hash_table_t *t, uint32_t hval)
{
    hash_cell_t *c = t->free_list;
    // Reused cells already have room for their order record. They keep their old data bytes,
    // whereas fresh memory is zeroed below.
    if (c) {
        t->free_list = c->next;
    } else {
        size_t lead = t->order ? sizeof(hash_order_t) : 0;
        size_t n = lead + sizeof(hash_cell_t) + t->dbytes;
        char *raw = (char *)stg_alloc(t->area, n);
        if (!raw) {
            imsg_print(6, _ks_ks_msg_table_adr(), 23);
            return nullptr;
        }
        memset(raw, 0, n);
        c = reinterpret_cast<hash_cell_t *>(raw + lead);
    }
    // New cells go to the tail of the order list, so a reused cell takes its place by its latest
    // entry, not its first.
    if (t->order) {
        hash_order_t *o = order_of(c);
        o->onext = nullptr;
        o->oprev = t->last_cell;
        if (t->last_cell)
            order_of(t->last_cell)->onext = c;
        else
            t->first_cell = c;
        t->last_cell = c;
    }
    // The hash value must be stored before a resize can run, because hash_resize places cells by
    // it and never looks at the key.
    c->hval = hval;
    unsigned long b = bucket_of(t, hval);
    c->next = t->bkts[b];
    t->bkts[b] = c;
    t->ncells++;
    // The new cell is already linked and counted here, so a resize moves it with the rest.
    // Resizing relinks cells without copying them, so the pointer returned stays valid.
    if (t->limit != 0 && t->climit < t->ncells)
        hash_resize(t);
    return c;
}

// Unlinks the cell from its chain and from the order list, then puts it on the free list for
// hash_create_cell. No memory is given back until the table is deleted. A non-null pred must be
// the cell directly before this one.
void hash_free_cell(hash_table_t *t, hash_cell_t *cell, hash_cell_t *pred)
{
    if (pred) {
        pred->next = cell->next;
    } else {
        hash_cell_t **head = &t->bkts[bucket_of(t, (uint32_t)cell->hval)];
        if (*head == cell) {
            *head = cell->next;
        } else {
            // The caller gave no predecessor for a cell inside the chain.
            for (hash_cell_t *c = *head; c; c = c->next)
                if (c->next == cell) {
                    c->next = cell->next;
                    break;
                }
        }
    }
    if (t->order) {
        hash_order_t *o = order_of(cell);
        if (o->oprev)
            order_of(o->oprev)->onext = o->onext;
        else
            t->first_cell = o->onext;
        // An empty neighbour on either side means the cell was at that end of the list, so the
        // table's own first or last pointer moves instead.
        if (o->onext)
            order_of(o->onext)->oprev = o->oprev;
        else
            t->last_cell = o->oprev;
        o->onext = o->oprev = nullptr;
    }
    // The chain link doubles as the free-list link, so it may be overwritten only after the chain
    // has been repaired.
    cell->next = t->free_list;
    t->free_list = cell;
    t->ncells--;
}

// Moves the cells to the next larger bucket count from the list, for example from 127 to 257 if
// the cap allows. At the cap it returns at once and the chains simply grow longer.
void hash_resize(hash_table_t *t)
{
    if (t->nbkts >= HASH_MAX_BUCKETS)
        return;
    unsigned long nb = HASH_MAX_BUCKETS;
    for (size_t i = 0; i < sizeof primes / sizeof primes[0]; i++)
        if (primes[i] > t->nbkts) {
            nb = primes[i];
            break;
        }
    if (nb > HASH_MAX_BUCKETS)
        nb = HASH_MAX_BUCKETS;
    // The new array is obtained before the old one is touched, so a failure leaves the table
    // intact. As the cell count still exceeds climit, the next cell created tries again.
    hash_cell_t **nbk = (hash_cell_t **)stg_malloc(nb * sizeof(hash_cell_t *));
    if (!nbk) {
        imsg_print(6, _ks_ks_msg_table_adr(), 23);
        return; // the table keeps working at its present size
    }
    memset(nbk, 0, nb * sizeof(hash_cell_t *));
    for (unsigned long b = 0; b < t->nbkts; b++) {
        for (hash_cell_t *c = t->bkts[b]; c;) {
            // The successor must be saved first, because linking the cell into its new chain
            // overwrites next.
            hash_cell_t *next = c->next;
            unsigned long nbi = (unsigned long)(uint32_t)c->hval % nb;
            c->next = nbk[nbi];
            nbk[nbi] = c;
            c = next;
        }
    }
    stg_free(t->bkts);
    t->bkts = nbk;
    t->nbkts = nb;
    // The threshold follows the new size: with limit 2 and 257 buckets it becomes 514.
    t->climit = t->limit * nb;
}

// Steps through the cells bucket by bucket. A null *cursor starts a scan and allocates the cursor;
// at the end it is freed, reset to null and 0 is returned. Between calls, do not free the cell the
// cursor stands on or let the table resize, since the next step follows that cell's chain link.
int hash_next(hash_table_t *t, hash_cursor_t **cursor, hash_cell_t **cell)
{
    hash_cursor_t *cur = *cursor;
    hash_cell_t *c;
    unsigned long b;
    if (!cur) {
        cur = (hash_cursor_t *)stg_malloc(sizeof *cur);
        if (!cur)
            return 0;
        *cursor = cur;
        b = 0;
        c = nullptr;
    } else {
        b = cur->bucket;
        c = cur->cell ? cur->cell->next : nullptr;
        // The chain is used up, so the search resumes at the following bucket; otherwise the same
        // bucket would be read again.
        if (!c)
            b++;
    }
    while (!c && b < t->nbkts) {
        c = t->bkts[b];
        if (!c)
            b++;
    }
    if (!c) {
        stg_free(cur);
        *cursor = nullptr;
        if (cell)
            *cell = nullptr;
        return 0;
    }
    cur->bucket = b;
    cur->cell = c;
    if (cell)
        *cell = c;
    return 1;
}

// Works like hash_next but follows the order list, oldest entry first. A table without the order
// flag yields an empty scan.
int hash_next_in_order(hash_table_t *t, hash_cursor_t **cursor, hash_cell_t **cell)
{
    hash_cursor_t *cur = *cursor;
    hash_cell_t *c;
    if (!cur) {
        cur = (hash_cursor_t *)stg_malloc(sizeof *cur);
        if (!cur)
            return 0;
        *cursor = cur;
        c = t->order ? t->first_cell : nullptr;
    } else {
        c = cur->cell ? order_of(cur->cell)->onext : nullptr;
    }
    if (!c) {
        stg_free(cur);
        *cursor = nullptr;
        if (cell)
            *cell = nullptr;
        return 0;
    }
    cur->bucket = 0;
    cur->cell = c;
    if (cell)
        *cell = c;
    return 1;
}

// Needed when a scan is left early; one that ran to its end has already freed its cursor. Null and
// finished cursors are accepted.
void hash_term_scan(hash_cursor_t **cursor)
{
    if (cursor && *cursor) {
        stg_free(*cursor);
        *cursor = nullptr;
    }
}

int hash_delete_ht(hash_table_t **table)
{
    if (!table || !*table)
        return 0;
    hash_table_t *t = *table;
    // The table record lives in this area, so the handle is copied out and the bucket array freed
    // before the area goes. Afterwards t must not be used.
    stg_area_t area = t->area;
    stg_free(t->bkts);
    stg_delete_area(&area); // the record, the cells and the copied keys
    *table = nullptr;
    return 1;
}

size_t hash_get_key_bytes(const hash_table_t *table)
{
    return table->key_bytes;
}

void hash_dump_stats(const hash_table_t *t)
{
    printf("-------------------------- Hash Table Statistics ------------------------------\n");
    unsigned long hist[50] = {0};
    for (unsigned long b = 0; b < t->nbkts; b++) {
        int n = 0;
        for (hash_cell_t *c = t->bkts[b]; c; c = c->next)
            n++;
        if (n)
            printf("bucket %lu: %d\n", b, n);
        // Buckets with 50 or more cells do not fit the histogram; they show up just in the
        // per-bucket lines above.
        if (n < 50)
            hist[n]++;
    }
    int nfree = 0;
    for (hash_cell_t *c = t->free_list; c; c = c->next)
        nfree++;
    if (nfree)
        printf("Number of entries on free list: %d\n", nfree);
    printf("\n");
    printf("number of buckets: %lu\n", t->nbkts);
    printf("number of cells: %lu\n", t->ncells);
    for (int i = 0; i < 50; i++)
        if (hist[i])
            printf("#buckets with %d entries: %d\n", i, (int)hist[i]);
    fflush(stdout);
}

void hash_dump(const hash_table_t *t)
{
    printf("-------------------------- Hash Table Dump ------------------------------------\n");
    printf("(hash) ht 0x%016lx: bkts=0x%016lx, #bkts=%lu, #cells=%lu, dbytes=%lu,\n",
           (unsigned long)(uintptr_t)t, (unsigned long)(uintptr_t)t->bkts, t->nbkts, t->ncells,
           (unsigned long)t->dbytes);
    printf("       area=0x%016lx, keytype=%s, copyk=%c", (unsigned long)(uintptr_t)t->area,
           keytype_name(t->keytype), t->copyk ? 'T' : 'F');
    if (t->keytype == HASH_KEY_FLEN)
        printf(", key_bytes=%lu", (unsigned long)t->key_bytes);
    printf("\n");
    if (t->limit || t->order)
        printf("       limit=%lu, climit=%lu, order=%c, 1cell=0x%016lx, lcell=0x%016lx\n", t->limit,
               t->climit, t->order ? 'T' : 'F', (unsigned long)(uintptr_t)t->first_cell,
               (unsigned long)(uintptr_t)t->last_cell);
    for (unsigned long b = 0; b < t->nbkts; b++) {
        if (!t->bkts[b])
            continue;
        printf("bucket %lu:\n", b);
        for (hash_cell_t *c = t->bkts[b]; c; c = c->next) {
            printf("  cell 0x%016lx: ", (unsigned long)(uintptr_t)c);
            if (t->keytype == HASH_KEY_INT)
                printf("key=%ld, ", (long)(intptr_t)c->key);
            printf("hval=%u, datap=0x%016lx, next=0x%016lx", (unsigned)c->hval,
                   (unsigned long)(uintptr_t)HASH_CELL_DATA(c), (unsigned long)(uintptr_t)c->next);
            // The order record may be read only if the table has one in front of its cells.
            if (t->order) {
                hash_order_t *o = order_of(c);
                printf(", order=0x%016lx, back=0x%016lx\n", (unsigned long)(uintptr_t)o->onext,
                       (unsigned long)(uintptr_t)o->oprev);
            } else {
                printf("\n");
            }
            if (t->keytype == HASH_KEY_STR)
                printf("    key=\"%s\"\n", c->key ? (const char *)c->key : "");
        }
    }
    fflush(stdout);
}

/* ------------------------------------------------------------ string keys */

uint32_t hash_str_hash(const void *key)
{
    // For "ab" the value is 97 after 'a', then 97 + ((97 << 7) ^ 98) = 97 + 12514 = 12611. Reading
    // signed bytes makes the result independent of whether plain char is signed.
    uint32_t h = 0;
    for (const signed char *p = (const signed char *)key; *p; p++)
        h = h + ((h << 7) ^ (uint32_t)(int32_t)*p);
    return h;
}

// With copyk zero the table stores the caller's pointer, so the key text must stay in place and
// unchanged as long as its entry exists.
hash_table_t *hash_str_create(size_t size, size_t dbytes, int copyk)
{
    return hash_create_ht(size, dbytes, HASH_KEY_STR, copyk, 0, hash_str_hash, str_equal);
}

// Swaps hash and comparison as a pair. Do this while the table is empty: cells keep the hash value
// they were entered with, and later lookups would compute a different one for keys containing
// spaces.
void hash_str_ignore_spaces(hash_table_t *table)
{
    table->hash = str_hash_nospace;
    table->compare = str_equal_nospace;
}

// Returns 1 if the key was already there and 0 if it was added or the call failed. On failure
// *data_out stays null, which tells the two zero results apart.
int hash_str_enter(hash_table_t *t, const char *key, const char **key_out, void **data_out)
{
    if (key_out)
        *key_out = nullptr;
    if (data_out)
        *data_out = nullptr;
    if (!t || !key) {
        report_null_key();
        return 0;
    }
    uint32_t h = t->hash(key);
    hash_cell_t *c = str_find(t, key, h, nullptr);
    if (c) {
        if (key_out)
            *key_out = (const char *)c->key;
        if (data_out)
            *data_out = HASH_CELL_DATA(c);
        return 1;
    }
    const char *k = key;
    // The key is copied before the cell is made, so a failed copy cannot leave a cell without a
    // key in the table.
    if (t->copyk) {
        k = stg_area_strdup(t->area, key);
        if (!k) {
            imsg_print(6, _ks_ks_msg_table_adr(), 23);
            return 0;
        }
    }
    c = hash_create_cell(t, h);
    if (!c)
        return 0;
    c->key = k;
    if (key_out)
        *key_out = k;
    if (data_out)
        *data_out = HASH_CELL_DATA(c);
    return 0;
}

// Reports the stored key, which can differ from the given one in spacing after
// hash_str_ignore_spaces.
int hash_str_lookup(hash_table_t *t, const char *key, const char **key_out, void **data_out)
{
    if (key_out)
        *key_out = nullptr;
    if (data_out)
        *data_out = nullptr;
    if (!t || !key) {
        report_null_key();
        return 0;
    }
    hash_cell_t *c = str_find(t, key, t->hash(key), nullptr);
    if (!c)
        return 0;
    if (key_out)
        *key_out = (const char *)c->key;
    if (data_out)
        *data_out = HASH_CELL_DATA(c);
    return 1;
}

// Removes the entry and returns 1, or 0 if it is absent. The returned data pointer refers to a
// cell now on the free list, so use it before another entry is made.
int hash_str_free(hash_table_t *t, const char *key, const char **key_out, void **data_out)
{
    if (key_out)
        *key_out = nullptr;
    if (data_out)
        *data_out = nullptr;
    if (!t || !key) {
        report_null_key();
        return 0;
    }
    // The message does not stop the removal. The copied key stays in the area until the table is
    // deleted.
    if (t->copyk)
        imsg_print(4, _ks_ks_msg_table_adr(), 25);
    hash_cell_t *pred = nullptr;
    hash_cell_t *c = str_find(t, key, t->hash(key), &pred);
    if (!c)
        return 0;
    if (key_out)
        *key_out = (const char *)c->key;
    if (data_out)
        *data_out = HASH_CELL_DATA(c);
    hash_free_cell(t, c, pred);
    return 1;
}

int hash_str_next(hash_table_t *t, hash_cursor_t **cursor, const char **key_out, void **data_out)
{
    // Preset because hash_next leaves the cell unwritten when it cannot allocate a cursor; the
    // outputs then become null.
    hash_cell_t *c = nullptr;
    int r = hash_next(t, cursor, &c);
    if (key_out)
        *key_out = c ? (const char *)c->key : nullptr;
    if (data_out)
        *data_out = c ? HASH_CELL_DATA(c) : nullptr;
    return r;
}

int hash_str_next_in_order(hash_table_t *t, hash_cursor_t **cursor, const char **key_out,
                           void **data_out)
{
    hash_cell_t *c = nullptr;
    int r = hash_next_in_order(t, cursor, &c);
    if (key_out)
        *key_out = c ? (const char *)c->key : nullptr;
    if (data_out)
        *data_out = c ? HASH_CELL_DATA(c) : nullptr;
    return r;
}

// Enters the whole list without stopping at a known key. The result is 0 if some key was already
// present, including one repeated within the list, and 1 for an empty list.
int hash_str_enter_list(hash_table_t *t, list_t *list)
{
    int all_new = 1;
    void *data;
    for (list_elem_t *e = list_next(list, nullptr, &data); e; e = list_next(list, e, &data))
        if (hash_str_enter(t, (const char *)data, nullptr, nullptr))
            all_new = 0;
    return all_new;
}

} // extern "C"
