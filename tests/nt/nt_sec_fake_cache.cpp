/*
 * Keeps named hash tables in process memory and hands them out through a set of function pointers.
 * The create operation makes or finds a table in g_tables. The other operations get that same
 * pointer back as an opaque handle, so tests can read entries and counters through it while the
 * code under test uses it. One mutex covers every table; it is recursive, so a thread holding the
 * table lock can still look up, enter or scan.
 */
#include "nt_sec_fake_cache.h"

#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <mutex>

namespace nt_test
{
namespace
{

std::recursive_mutex g_mutex;
std::map<std::string, fake_table> g_tables; // by identity + flags

struct fake_cursor {
    size_t index;
};

fake_table *as_table(nt_phash_table_t *t)
{
    return static_cast<fake_table *>(t);
}

int create(const unsigned char identifier[16], unsigned capacity, unsigned key_bytes,
           unsigned data_bytes, nt_phash_hash_fn, nt_phash_keycmp_fn, const char *name,
           unsigned flags, nt_phash_table_t **out)
{
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    std::string id(reinterpret_cast<const char *>(identifier), 16);
    id += std::to_string(flags & NT_PHASH_SHARED);
    // An identity seen before gives back the same table with its entries and counters kept; just
    // the name, sizes and flags are rewritten. Map nodes do not move, so earlier handles stay
    // valid.
    fake_table &t = g_tables[id];
    t.name = name;
    t.capacity = capacity;
    t.key_bytes = key_bytes;
    t.data_bytes = data_bytes;
    t.flags = flags;
    *out = &t;
    return 1;
}

void close(nt_phash_table_t *) {}

int lookup(nt_phash_table_t *table, const void *key, void *data, unsigned *length)
{
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    fake_table *t = as_table(table);
    t->lookups++;
    auto it = t->entries.find(std::string(static_cast<const char *>(key), t->key_bytes));
    if (it == t->entries.end())
        return 0;
    t->hits++;
    // On entry *length is the buffer size, on return the full value size. With 4-byte values and a
    // 2-byte buffer, two bytes are copied, *length becomes 4 and the result is 0, though the hit
    // is counted.
    unsigned n = *length < t->data_bytes ? *length : t->data_bytes;
    memcpy(data, it->second.data(), n);
    bool whole = *length >= t->data_bytes;
    *length = t->data_bytes;
    return whole ? 1 : 0;
}

int enter(nt_phash_table_t *table, const void *key, const void *data, unsigned length)
{
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    fake_table *t = as_table(table);
    if (length > t->data_bytes)
        return 0;
    std::string k(static_cast<const char *>(key), t->key_bytes);
    // A full table still accepts a new value for a key it already holds.
    if (!t->entries.count(k) && t->entries.size() >= t->capacity)
        return 0;
    std::string v(static_cast<const char *>(data), length);
    v.resize(t->data_bytes, '\0');
    t->entries[k] = v;
    t->enters++;
    return 1;
}

int remove(nt_phash_table_t *table, const void *key)
{
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    fake_table *t = as_table(table);
    return t->entries.erase(std::string(static_cast<const char *>(key), t->key_bytes)) ? 1 : 0;
}

int next(nt_phash_table_t *table, nt_phash_cursor_t **cursor, void *key, unsigned key_length,
         void *data, unsigned data_length)
{
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    fake_table *t = as_table(table);
    auto *c = static_cast<fake_cursor *>(*cursor);
    // A null cursor starts a scan. The cursor is freed at the end here, or by term_scan when the
    // caller stops early.
    if (!c) {
        c = new fake_cursor{0};
        *cursor = c;
    }
    if (c->index >= t->entries.size()) {
        delete c;
        *cursor = nullptr;
        return 0;
    }
    auto it = std::next(t->entries.begin(), static_cast<long>(c->index++));
    memcpy(key, it->first.data(), key_length < t->key_bytes ? key_length : t->key_bytes);
    memcpy(data, it->second.data(), data_length < t->data_bytes ? data_length : t->data_bytes);
    return 1;
}

void term_scan(nt_phash_cursor_t **cursor)
{
    delete static_cast<fake_cursor *>(*cursor);
    *cursor = nullptr;
}

int lock(nt_phash_table_t *table)
{
    g_mutex.lock();
    as_table(table)->lock_depth++;
    return 1;
}

int unlock(nt_phash_table_t *table)
{
    // The depth is guarded by the mutex, so it must drop before the release.
    as_table(table)->lock_depth--;
    g_mutex.unlock();
    return 1;
}

// Fills the hash slots of the operations; create ignores the callbacks, since std::map orders the
// keys itself.
uint32_t any_hash(const void *)
{
    return 0;
}

int any_keycmp(const void *, const void *)
{
    return 0;
}

} // namespace

const nt_phash_ops_t &fake_cache_ops()
{
    static const nt_phash_ops_t ops = {create,   close,      lookup,   enter,      remove,
                                       next,     term_scan,  lock,     unlock,     any_hash,
                                       any_keycmp, any_hash, any_keycmp, any_hash, any_keycmp};
    return ops;
}

void fake_cache_reset()
{
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    for (auto &t : g_tables) {
        // The tables themselves stay, so pointers from fake_cache_table remain usable.
        t.second.entries.clear();
        t.second.lookups = t.second.hits = t.second.enters = 0;
    }
}

fake_table *fake_cache_table(const std::string &name, unsigned flags)
{
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    for (auto &t : g_tables)
        if (t.second.name == name && (t.second.flags & NT_PHASH_SHARED) == (flags & NT_PHASH_SHARED))
            return &t.second;
    return nullptr;
}

} // namespace nt_test
