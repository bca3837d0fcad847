// The machine-wide caches, reached through the table operations ks installs.
#include "nt_internal.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <vector>

namespace
{

// Guards the installed operations and the table handles. Readers are the
// cache calls; the writers install operations or create tables. Never taken
// with the library lock held, since the provider takes that lock itself.
pthread_rwlock_t g_cache_lock = PTHREAD_RWLOCK_INITIALIZER;
// The lock prefers readers, so lookups that never pause would keep a writer
// out for ever. A writer holds the turnstile while it waits: a new outer
// reader passes the turnstile first and so waits behind it. Nested readers
// (a scan inside a scan) skip it, as they hold the read lock already and
// the writer waits for them.
pthread_mutex_t g_turnstile = PTHREAD_MUTEX_INITIALIZER;
thread_local int t_read_depth = 0;
bool g_have_ops = false;
nt_phash_ops_t g_ops;
nt_phash_table_t *g_tables[NT_CACHE_COUNT];
bool g_created = false;

struct cache_guard {
    explicit cache_guard(bool writer) : writer_(writer)
    {
        if (writer) {
            pthread_mutex_lock(&g_turnstile);
            pthread_rwlock_wrlock(&g_cache_lock);
            pthread_mutex_unlock(&g_turnstile);
            return;
        }
        if (t_read_depth++ == 0) {
            pthread_mutex_lock(&g_turnstile);
            pthread_mutex_unlock(&g_turnstile);
        }
        pthread_rwlock_rdlock(&g_cache_lock);
    }
    ~cache_guard()
    {
        pthread_rwlock_unlock(&g_cache_lock);
        if (!writer_)
            t_read_depth--;
    }
    cache_guard(const cache_guard &) = delete;
    cache_guard &operator=(const cache_guard &) = delete;

private:
    bool writer_;
};

void close_tables()
{
    for (auto &table : g_tables) {
        if (table && g_have_ops)
            g_ops.close(table);
        table = nullptr;
    }
    g_created = false;
}

bool ops_complete(const nt_phash_ops_t *ops)
{
    return ops->create && ops->close && ops->lookup && ops->enter && ops->remove && ops->next &&
           ops->term_scan && ops->lock && ops->unlock && ops->str_hash && ops->str_keycmp &&
           ops->int_hash && ops->int_keycmp && ops->sid_hash && ops->sid_keycmp;
}

nt_phash_hash_fn hash_of(nt_cache_key kind)
{
    switch (kind) {
    case NT_CACHE_KEY_STR:
        return g_ops.str_hash;
    case NT_CACHE_KEY_INT:
        return g_ops.int_hash;
    case NT_CACHE_KEY_SID:
        break;
    }
    return g_ops.sid_hash;
}

nt_phash_keycmp_fn keycmp_of(nt_cache_key kind)
{
    switch (kind) {
    case NT_CACHE_KEY_STR:
        return g_ops.str_keycmp;
    case NT_CACHE_KEY_INT:
        return g_ops.int_keycmp;
    case NT_CACHE_KEY_SID:
        break;
    }
    return g_ops.sid_keycmp;
}

} // namespace

bool nt_cache_lookup(nt_cache_id id, const void *key, void *data, unsigned size)
{
    cache_guard guard(false);
    if (!g_tables[id])
        return false;
    unsigned length = size;
    return g_ops.lookup(g_tables[id], key, data, &length) != 0 && length == size;
}

bool nt_cache_enter(nt_cache_id id, const void *key, const void *data, unsigned size)
{
    cache_guard guard(false);
    if (!g_tables[id])
        return false;
    return g_ops.enter(g_tables[id], key, data, size) != 0;
}

bool nt_cache_present(nt_cache_id id)
{
    cache_guard guard(false);
    return g_tables[id] != nullptr;
}

int nt_cache_with_lock(nt_cache_id id, const std::function<void(nt_cache_scan &)> &body)
{
    cache_guard guard(false);
    nt_phash_table_t *table = g_tables[id];
    if (!table)
        return 0;
    if (!g_ops.lock(table))
        return 0;
    nt_cache_scan scan{g_ops, table};
    body(scan);
    g_ops.unlock(table);
    return 1;
}

bool nt_cache_scan::next(nt_phash_cursor_t **cursor, void *key, unsigned key_length, void *data,
                         unsigned data_length)
{
    return ops.next(table, cursor, key, key_length, data, data_length) != 0;
}

void nt_cache_scan::term(nt_phash_cursor_t **cursor)
{
    if (*cursor)
        ops.term_scan(cursor);
}

bool nt_cache_scan::enter(const void *key, const void *data, unsigned size)
{
    return ops.enter(table, key, data, size) != 0;
}

void nt_cache_dump(nt_cache_id id, const std::function<void(const void *, const void *)> &line)
{
    const nt_cache_def &def = nt_cache_defs[id];
    printf("%s\n", def.name);
    int entries = 0;
    // One byte more than the key: a string key always ends.
    std::vector<unsigned char> key(def.key_bytes + 1u, 0);
    std::vector<unsigned char> data(def.data_bytes, 0);
    nt_cache_with_lock(id, [&](nt_cache_scan &scan) {
        nt_phash_cursor_t *cursor = nullptr;
        while (scan.next(&cursor, key.data(), def.key_bytes, data.data(), def.data_bytes)) {
            line(key.data(), data.data());
            entries++;
        }
        scan.term(&cursor);
    });
    if (!entries)
        printf("    Empty\n");
    printf("\n");
}

extern "C" {

KORVID_EXPORT int nt_set_cache_ops(const nt_phash_ops_t *ops)
{
    if (ops && !ops_complete(ops)) {
        errno = EINVAL;
        return -1;
    }
    cache_guard guard(true);
    close_tables();
    g_have_ops = ops != nullptr;
    if (ops)
        g_ops = *ops;
    else
        memset(&g_ops, 0, sizeof g_ops);
    return 0;
}

KORVID_EXPORT void nt_init_caches(void)
{
    cache_guard guard(true);
    if (!g_have_ops || g_created)
        return;
    for (int i = 0; i < NT_CACHE_COUNT; i++) {
        const nt_cache_def &def = nt_cache_defs[i];
        nt_phash_table_t *table = nullptr;
        if (!g_ops.create(def.identifier, def.capacity, def.key_bytes, def.data_bytes,
                          hash_of(def.key), keycmp_of(def.key), def.name, def.flags, &table))
            table = nullptr;
        g_tables[i] = table;
    }
    g_created = true;
}

} // extern "C"
