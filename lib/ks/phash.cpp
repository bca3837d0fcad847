// Persistent hash tables in shared-memory sub-areas.
#include "ks/phash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ks/shmem.h"
#include "nt/nt_cache.h"
#include "nt/nt_core.h"
#include "phash_private.h"
#include "shmem_private.h"

using shmem_le::load32;
using shmem_le::store32;

namespace {

// Table header (little-endian, offsets from the start of the sub-area).
const uint32_t kOffMagic = 0;
// Checked against the handle's geometry on each locked access, together with the bucket count,
// entry size and item sizes.
const uint32_t kOffCapacity = 4;
const uint32_t kOffBuckets = 8;
const uint32_t kOffEntrySize = 12;
const uint32_t kOffKeyBytes = 16;
const uint32_t kOffDataBytes = 20;
// Index of the first free entry, or -1 when none is left; the free entries link on from there.
const uint32_t kOffFreeHead = 24;
const uint32_t kOffName = 28;
const uint32_t kOffLookups = 60;
const uint32_t kOffHits = 64;
const uint32_t kOffEnters = 68;
const uint32_t kOffReplaces = 72;
const uint32_t kOffDeletes = 76;
// A single byte: 0 while an update is under way or after damage was found, otherwise 1. A writable
// handle that meets 0 in begin empties the table.
const uint32_t kOffConsistent = 80;
const uint32_t kOffFlags = 84;
const uint32_t kOffMagic2 = 88;
const char kMagic[4] = {'P', 'h', 'a', 's'};
const char kMagic2[4] = {'h', 'T', 'b', 'l'};
// Primes, so hash values that share a factor such as 4 still spread over the chains.
const uint32_t kBucketCounts[] = {7, 17, 31, 61, 127, 257, 509, 1021, 2053, 4093};
// Bounds on what a caller may ask for, far above the system's tables.
const uint32_t kMaxCapacity = 1u << 20;
// Together with kMaxCapacity this keeps entry_size far from 32-bit overflow: two items of 65536
// bytes give an entry of 131080.
const uint32_t kMaxItemBytes = 1u << 16;
const int32_t kNone = -1;


// Links are signed indices kept as 32-bit words, so kNone is stored as 0xFFFFFFFF and comes back
// as -1.
int32_t loadi(const uint8_t *p) { return int32_t(load32(p)); }
void storei(uint8_t *p, int32_t v) { store32(p, uint32_t(v)); }
// Wraps to 0 after 2^32 - 1; call it with the table lock held, as the read and the write are
// separate steps.
void bump(uint8_t *p) { store32(p, load32(p) + 1); }

// Takes the first listed count that is not below the capacity, so 100 gives 127. Above 4093
// entries the count stays at 4093 and the chains grow longer instead.
uint32_t bucket_count(uint32_t capacity)
{
    for (uint32_t b : kBucketCounts)
        if (b >= capacity)
            return b;
    return 4093;
}

// Five bytes go to the link (4) and the in-use mark (1), and the sum is rounded up to a multiple
// of 4 to keep the links aligned. A 4-byte key with 10 data bytes needs 19 and gets 20.
uint32_t entry_size(uint32_t key_bytes, uint32_t data_bytes) { return (key_bytes + data_bytes + 5 + 3) & ~3u; }

} // namespace

// A process-local handle on a table whose contents live in the sub-area. It keeps its own copy of
// the geometry, which table_header compares with the shared header before an operation touches an
// entry. The function pointers stay here because an address is only meaningful within one process.
struct phash_table {
    shmem_subarea_t *sub;
    bool readonly;
    // Set when either callback is the string variant; Key then copies and pads the key instead of
    // using the caller's bytes directly.
    bool string_keys;
    uint32_t capacity, buckets, key_bytes, data_bytes, entry;
    uint32_t flags;
    phash_hash_fn_t hash;
    phash_keycmp_fn_t keycmp;
};

// Position of a scan: the entry index at which the next call of phash_next starts looking. It
// holds no lock and no pointer into the table.
struct phash_cursor {
    uint32_t next;
};

bool phash_current(const phash_table_t *table) { return table != nullptr && shmem_subarea_current(table->sub); }

namespace {

// Geometry of a table as its creator asked for it.
struct Geometry {
    uint32_t capacity, buckets, key_bytes, data_bytes, entry;
    // Computed in 64 bits, since the permitted limits allow products beyond 32 bits: 1048576
    // entries of 8192 bytes are already 8 GiB.
    uint64_t size() const { return PHASH_HEADER_SIZE + 4ull * buckets + uint64_t(capacity) * entry; }
};

// The header at h describes a table of exactly this geometry in a sub-area
// of sub_size bytes.
bool header_matches(const uint8_t *h, const Geometry &g, uint32_t sub_size)
{
    return std::memcmp(h + kOffMagic, kMagic, 4) == 0 && std::memcmp(h + kOffMagic2, kMagic2, 4) == 0 &&
           load32(h + kOffCapacity) == g.capacity && load32(h + kOffBuckets) == g.buckets &&
           load32(h + kOffEntrySize) == g.entry && load32(h + kOffKeyBytes) == g.key_bytes &&
           load32(h + kOffDataBytes) == g.data_bytes && g.size() <= sub_size;
}

// The geometry that a header found in a sub-area claims, when it is a
// table that fits the sub-area.
bool header_geometry(const uint8_t *h, uint32_t sub_size, Geometry *g)
{
    // The size is tested first so that the magic values are not read from a sub-area too small to
    // hold a header.
    if (sub_size < PHASH_HEADER_SIZE || std::memcmp(h + kOffMagic, kMagic, 4) != 0 ||
        std::memcmp(h + kOffMagic2, kMagic2, 4) != 0)
        return false;
    // The limits are applied to the stored sizes before anything is derived from them. Buckets and
    // entry size are then recomputed, and header_matches refuses a header whose stored values
    // differ from the recomputed ones.
    g->capacity = load32(h + kOffCapacity);
    g->key_bytes = load32(h + kOffKeyBytes);
    g->data_bytes = load32(h + kOffDataBytes);
    if (g->capacity == 0 || g->capacity > kMaxCapacity || g->key_bytes == 0 || g->key_bytes > kMaxItemBytes ||
        g->data_bytes > kMaxItemBytes)
        return false;
    g->buckets = bucket_count(g->capacity);
    g->entry = entry_size(g->key_bytes, g->data_bytes);
    return header_matches(h, *g, sub_size);
}

Geometry geometry_of(const phash_table *t)
{
    return Geometry{t->capacity, t->buckets, t->key_bytes, t->data_bytes, t->entry};
}

uint8_t *bucket_at(uint8_t *h, uint32_t i) { return h + PHASH_HEADER_SIZE + 4 * i; }

// Entries follow the bucket array. Each holds the next index at 0, the key at 4, the in-use mark
// at 4 + key_bytes and the data right after it. The index is not checked here, so one read from
// shared memory must pass index_ok first.
uint8_t *entry_at(uint8_t *h, const Geometry &g, uint32_t i)
{
    return h + PHASH_HEADER_SIZE + 4 * g.buckets + size_t(i) * g.entry;
}

// Empties the buckets, the entries and the five counters but leaves geometry, name and flags
// alone, so open handles still match the header afterwards. The caller holds the lock and sets the
// consistent byte.
void reset_table(uint8_t *h, const Geometry &g)
{
    for (uint32_t i = 0; i < g.buckets; i++)
        storei(bucket_at(h, i), kNone);
    std::memset(entry_at(h, g, 0), 0, size_t(g.capacity) * g.entry);
    // Chains all entries into the free list in index order: with capacity 3 the links are 1, 2 and
    // -1, and the head is 0.
    for (uint32_t i = 0; i < g.capacity; i++)
        storei(entry_at(h, g, i), i + 1 < g.capacity ? int32_t(i + 1) : kNone);
    storei(h + kOffFreeHead, 0);
    for (uint32_t off = kOffLookups; off <= kOffDeletes; off += 4)
        store32(h + off, 0);
}

bool index_ok(int32_t i, const Geometry &g) { return i == kNone || (i >= 0 && uint32_t(i) < g.capacity); }

// The header of a table under its lock, or null when the sub-area no longer
// holds the table this handle was made for.
uint8_t *table_header(phash_table *t)
{
    // Address and size are fetched again at each call rather than kept in the handle, and the
    // header is compared before use, so a handle cannot index with a geometry the sub-area does
    // not have.
    uint8_t *h = static_cast<uint8_t *>(shmem_get_subarea_addr(t->sub));
    if (h == nullptr || !header_matches(h, geometry_of(t), shmem_get_subarea_size(t->sub)))
        return nullptr;
    return h;
}

void stamp(phash_table *t) { shmem_commit_subarea(t->sub); }

// Takes the area lock and returns the header, with a table left
// inconsistent by a dead updater emptied first.
uint8_t *begin(phash_table *t)
{
    if (t == nullptr || !shmem_lock_mutex(t->sub))
        return nullptr;
    // From here on the lock is held: a non-null result obliges the caller to end with finish,
    // while a null result leaves nothing to release.
    uint8_t *h = table_header(t);
    if (h == nullptr) {
        shmem_unlock_mutex(t->sub);
        return nullptr;
    }
    // A read-only handle cannot repair the table and goes on with it as it is; the checks in find
    // still bound its walk.
    if (!t->readonly && h[kOffConsistent] == 0) {
        reset_table(h, geometry_of(t));
        h[kOffConsistent] = 1;
        stamp(t);
    }
    return h;
}

// Ends an operation. A table found damaged stays marked inconsistent, so
// the next user empties it.
void finish(phash_table *t, uint8_t *h, bool changed, bool damaged)
{
    if (!t->readonly) {
        // Restores the mark that start_update cleared. Lookups pass changed as false, so their
        // counter updates are not committed by themselves.
        h[kOffConsistent] = damaged ? 0 : 1;
        if (changed || damaged)
            stamp(t);
    }
    shmem_unlock_mutex(t->sub);
}

// Must come before the first link is changed. If the process dies halfway, the byte stays 0 and
// the next begin on a writable handle resets the table instead of following half-made links.
void start_update(phash_table *t, uint8_t *h)
{
    h[kOffConsistent] = 0;
    stamp(t);
}

// The key as the table stores it: string keys are copied to their
// terminator and zero-filled; false for a string that does not fit.
class Key {
public:
    Key(const phash_table *t, const void *key)
    {
        // Binary keys are used in place, so the caller's buffer must hold key_bytes readable bytes
        // and outlive this object.
        if (!t->string_keys) {
            ptr_ = static_cast<const uint8_t *>(key);
            ok_ = key != nullptr;
            return;
        }
        const char *s = static_cast<const char *>(key);
        // A null string is given the length key_bytes and so falls into the refusal below. The
        // terminator must fit too: with key_bytes 16 the longest key has 15 characters.
        size_t n = s == nullptr ? t->key_bytes : strnlen(s, t->key_bytes);
        if (n >= t->key_bytes)
            return;
        uint8_t *buf = t->key_bytes <= sizeof local_ ? local_ : static_cast<uint8_t *>(std::malloc(t->key_bytes));
        if (buf == nullptr)
            return;
        if (buf != local_)
            heap_ = buf;
        std::memcpy(buf, s, n);
        // phash_enter copies key_bytes bytes into the entry, so the tail must be defined; zeros
        // also make equal strings identical over their full width.
        std::memset(buf + n, 0, t->key_bytes - n);
        ptr_ = buf;
        ok_ = true;
    }
    ~Key() { std::free(heap_); }
    // A copy would free heap_ twice, and its ptr_ would still point into the local_ of the
    // original.
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    bool ok() const { return ok_; }
    const uint8_t *bytes() const { return ptr_; }

private:
    uint8_t local_[512];
    uint8_t *heap_ = nullptr;
    const uint8_t *ptr_ = nullptr;
    bool ok_ = false;
};

// Damaged means the chain broke a rule of the table; callers pass it on to finish, which leaves
// the table marked for a reset.
enum class Walk { found, absent, damaged };

// Walks the key's chain, at most capacity steps, so a damaged chain cannot
// loop; *index gets the match and *prev its predecessor (-1 for the bucket).
Walk find(phash_table *t, uint8_t *h, const uint8_t *key, uint32_t *bucket, int32_t *index, int32_t *prev)
{
    // Runs with the lock held. On found, *index and *prev let the caller replace or unlink the
    // entry; on the other results *index is not set.
    Geometry g = geometry_of(t);
    *bucket = t->hash(key) % g.buckets;
    int32_t i = loadi(bucket_at(h, *bucket));
    *prev = kNone;
    for (uint32_t steps = 0; i != kNone; steps++) {
        // A sound chain visits an entry at most once, so with capacity 3 a fourth step proves a
        // loop. The index is checked before it is turned into an address.
        if (!index_ok(i, g) || steps >= g.capacity)
            return Walk::damaged;
        uint8_t *e = entry_at(h, g, uint32_t(i));
        // A chained entry must be marked in use; a free one here means that the chain and the free
        // list have become mixed.
        if (e[4 + g.key_bytes] != 1)
            return Walk::damaged;
        if (t->keycmp(e + 4, key)) {
            *index = i;
            return Walk::found;
        }
        *prev = i;
        i = loadi(e);
    }
    return Walk::absent;
}

shmem_area_t *open_area(bool global)
{
    shmem_area_t *area = nullptr;
    return shmem_create_area(0, global ? 1 : 0, &area) ? area : nullptr;
}

// Works from the headers found in the area rather than from handles, so it also empties tables
// this process never opened. Tables with PHASH_FLAG_KEEP are left as they are, and a read-only
// area is not touched.
void flush_area(bool global)
{
    shmem_area_t *area = open_area(global);
    if (area == nullptr || shmem_is_area_readonly(area) || !shmem_lock_area_mutex(area))
        return;
    int index = 0;
    void *addr;
    uint32_t size;
    Geometry g;
    while (shmem_walk_subarea_info(area, &index, &addr, &size)) {
        uint8_t *h = static_cast<uint8_t *>(addr);
        // Sub-areas that are not tables, or whose header does not fit their size, are skipped
        // before reset_table could write to them.
        if (!header_geometry(h, size, &g) || (load32(h + kOffFlags) & PHASH_FLAG_KEEP) != 0)
            continue;
        reset_table(h, g);
        h[kOffConsistent] = 1;
    }
    // One commit for the whole area, made before the lock is released, stands in for a stamp on
    // each table.
    shmem_commit_area(area);
    shmem_unlock_area_mutex(area);
}

void display_area(bool global)
{
    shmem_area_t *area = open_area(global);
    if (area == nullptr) {
        std::fputs(global ? phash_msgs::kNoGlobal : phash_msgs::kNoPrivate, stderr);
        return;
    }
    std::fputs(phash_msgs::kRule, stdout);
    std::fputs(global ? phash_msgs::kGlobalBanner : phash_msgs::kPrivateBanner, stdout);
    std::fputs(phash_msgs::kRuleEnd, stdout);
    shmem_display_area_stats(area);
    std::fputs(phash_msgs::kTablesBanner, stdout);
    std::fputs(phash_msgs::kTablesColumns, stdout);
    std::fflush(stdout);
    if (shmem_lock_area_mutex(area)) {
        int index = 0;
        void *addr;
        uint32_t size;
        Geometry g;
        while (shmem_walk_subarea_info(area, &index, &addr, &size)) {
            uint8_t *h = static_cast<uint8_t *>(addr);
            if (!header_geometry(h, size, &g))
                continue;
            char name[PHASH_NAME_MAX + 1];
            std::memcpy(name, h + kOffName, PHASH_NAME_MAX);
            // The name comes from shared memory, so it is terminated here and printf does not
            // depend on the header holding a terminator.
            name[PHASH_NAME_MAX] = '\0';
            int enters = int(load32(h + kOffEnters)), deletes = int(load32(h + kOffDeletes));
            // Used is derived from the counters, as reset_table clears them along with the
            // entries: 30 enters and 10 deletes at capacity 80 print 25.00%. Replaces do not
            // count, since they take no new entry.
            std::printf(phash_msgs::kTableLine, name, int(load32(h + kOffLookups)), int(load32(h + kOffHits)),
                        enters, int(load32(h + kOffReplaces)), deletes, int(g.capacity),
                        double(enters - deletes) * 100.0 / double(g.capacity));
        }
        shmem_unlock_area_mutex(area);
    }
    std::fflush(stdout);
}

} // namespace

extern "C" {

// Opens the table with this id or lays out a new one, and returns 1 with a handle in *table. On
// failure it returns 0 and *table is null, provided table itself is not. The handle is released
// with phash_close.
int phash_create(const tbs_uuid_t *id, uint32_t capacity, uint32_t key_bytes, uint32_t data_bytes,
                 phash_hash_fn_t hash, phash_keycmp_fn_t keycmp, const char *name, uint32_t flags,
                 phash_table_t **table)
{
    if (table == nullptr)
        return 0;
    *table = nullptr;
    if (id == nullptr || hash == nullptr || keycmp == nullptr || capacity == 0 || capacity > kMaxCapacity ||
        key_bytes == 0 || key_bytes > kMaxItemBytes || data_bytes > kMaxItemBytes)
        return 0;
    bool global = (flags & PHASH_FLAG_GLOBAL) != 0;
    shmem_area_t *area = open_area(global);
    if (area == nullptr)
        return 0;
    Geometry g{capacity, bucket_count(capacity), key_bytes, data_bytes, entry_size(key_bytes, data_bytes)};
    phash_table *t = static_cast<phash_table *>(std::calloc(1, sizeof(phash_table)));
    if (t == nullptr)
        return 0;
    nt_enter_lock();
    int made = shmem_create_subarea(area, uint32_t(g.size()), id, &t->sub);
    nt_leave_lock();
    if (!made) {
        std::free(t);
        return 0;
    }
    t->readonly = shmem_is_area_readonly(area) != 0;
    // One string callback is enough, because it reads up to a terminator and Key guarantees one.
    t->string_keys = hash == phash_str_hash_fn || keycmp == phash_str_keycmp_fn;
    t->capacity = g.capacity;
    t->buckets = g.buckets;
    t->key_bytes = g.key_bytes;
    t->data_bytes = g.data_bytes;
    t->entry = g.entry;
    t->flags = flags;
    t->hash = hash;
    t->keycmp = keycmp;
    bool ok = false;
    if (shmem_lock_mutex(t->sub)) {
        uint8_t *h = static_cast<uint8_t *>(shmem_get_subarea_addr(t->sub));
        uint32_t sub_size = shmem_get_subarea_size(t->sub);
        // This comparison is made in 64 bits, so a geometry whose size does not fit the 32-bit
        // argument above is refused here.
        if (h != nullptr && sub_size >= g.size()) {
            // bucket_count never returns less than 7, so a bucket count of 0 marks a sub-area not
            // yet laid out. Testing and filling it under one lock keeps two creators from both
            // doing the layout.
            if (load32(h + kOffBuckets) == 0 && !t->readonly) {
                store32(h + kOffBuckets, g.buckets);
                store32(h + kOffCapacity, g.capacity);
                store32(h + kOffKeyBytes, g.key_bytes);
                store32(h + kOffDataBytes, g.data_bytes);
                store32(h + kOffEntrySize, g.entry);
                std::memcpy(h + kOffMagic, kMagic, 4);
                std::memcpy(h + kOffMagic2, kMagic2, 4);
                // Clearing one byte more than the longest copied name keeps it terminated; longer
                // names are cut.
                std::memset(h + kOffName, 0, PHASH_NAME_MAX + 1);
                if (name != nullptr)
                    std::memcpy(h + kOffName, name, strnlen(name, PHASH_NAME_MAX));
                // Only these two flags are shared through the header; flush_area reads
                // PHASH_FLAG_KEEP from there.
                store32(h + kOffFlags, flags & (PHASH_FLAG_GLOBAL | PHASH_FLAG_KEEP));
                reset_table(h, g);
                h[kOffConsistent] = 1;
                stamp(t);
            }
            // A table made with other sizes is refused: reading it with this
            // geometry would run past its entries.
            ok = header_matches(h, g, sub_size);
        }
        shmem_unlock_mutex(t->sub);
    }
    if (!ok) {
        shmem_free_subarea(t->sub);
        std::free(t);
        return 0;
    }
    *table = t;
    return 1;
}

// On entry *length is the room in data, and after a match it is the table's data size. With 16
// data bytes and room for 8, the first 8 are copied, *length becomes 16 and the result is 0. An
// absent key also returns 0 but leaves *length unchanged, which tells the two apart.
int phash_lookup(phash_table_t *t, const void *key, void *data, uint32_t *length)
{
    if (t == nullptr || length == nullptr)
        return 0;
    Key k(t, key);
    if (!k.ok())
        return 0;
    uint8_t *h = begin(t);
    if (h == nullptr)
        return 0;
    if (!t->readonly)
        bump(h + kOffLookups);
    uint32_t bucket;
    int32_t index, prev;
    Walk w = find(t, h, k.bytes(), &bucket, &index, &prev);
    int result = 0;
    if (w == Walk::found) {
        if (!t->readonly)
            bump(h + kOffHits);
        uint8_t *e = entry_at(h, geometry_of(t), uint32_t(index));
        uint32_t n = *length < t->data_bytes ? *length : t->data_bytes;
        if (data != nullptr)
            std::memcpy(data, e + 5 + t->key_bytes, n);
        result = *length >= t->data_bytes && data != nullptr ? 1 : 0;
        *length = t->data_bytes;
    }
    finish(t, h, false, w == Walk::damaged);
    return result;
}

// Adds the key or replaces its data. A full table still accepts a replacement but returns 0 for a
// new key, since no old entry is evicted.
int phash_enter(phash_table_t *t, const void *key, const void *data, uint32_t length)
{
    if (t == nullptr || t->readonly || length > t->data_bytes || (data == nullptr && length > 0))
        return 0;
    Key k(t, key);
    if (!k.ok())
        return 0;
    uint8_t *h = begin(t);
    if (h == nullptr)
        return 0;
    Geometry g = geometry_of(t);
    start_update(t, h);
    uint32_t bucket;
    int32_t index, prev;
    Walk w = find(t, h, k.bytes(), &bucket, &index, &prev);
    if (w == Walk::damaged) {
        finish(t, h, true, true);
        return 0;
    }
    uint8_t *e;
    if (w == Walk::found) {
        bump(h + kOffReplaces);
        e = entry_at(h, g, uint32_t(index));
    } else {
        int32_t free_head = loadi(h + kOffFreeHead);
        if (free_head == kNone) {
            // Nothing was changed, but finish must still set the consistent byte that start_update
            // cleared, or the next user would empty a full but sound table.
            finish(t, h, true, false);
            return 0;
        }
        // Before the free entry is used, its index must be in range, its mark must be 0 and its
        // link must be valid, because that link becomes the new free head.
        e = index_ok(free_head, g) ? entry_at(h, g, uint32_t(free_head)) : nullptr;
        if (e == nullptr || e[4 + g.key_bytes] != 0 || !index_ok(loadi(e), g)) {
            finish(t, h, true, true);
            return 0;
        }
        bump(h + kOffEnters);
        // The same link field serves the free list and the bucket chain, so the free head must
        // move on before the link is overwritten below.
        storei(h + kOffFreeHead, loadi(e));
        std::memcpy(e + 4, k.bytes(), g.key_bytes);
        e[4 + g.key_bytes] = 1;
        // The new entry is put at the front of its chain: it takes over the old bucket head, then
        // the bucket points to it.
        storei(e, loadi(bucket_at(h, bucket)));
        storei(bucket_at(h, bucket), free_head);
    }
    uint8_t *d = e + 5 + g.key_bytes;
    if (length > 0)
        std::memcpy(d, data, length);
    // Data shorter than data_bytes is padded with zeros, so a replacement leaves no tail of the
    // previous value.
    std::memset(d + length, 0, g.data_bytes - length);
    finish(t, h, true, false);
    return 1;
}

// Returns 1 only if the key was present. The search comes before start_update, so a missing key
// does not mark the table as being updated.
int phash_delete(phash_table_t *t, const void *key)
{
    if (t == nullptr || t->readonly)
        return 0;
    Key k(t, key);
    if (!k.ok())
        return 0;
    uint8_t *h = begin(t);
    if (h == nullptr)
        return 0;
    Geometry g = geometry_of(t);
    uint32_t bucket;
    int32_t index, prev;
    Walk w = find(t, h, k.bytes(), &bucket, &index, &prev);
    if (w != Walk::found) {
        finish(t, h, false, w == Walk::damaged);
        return 0;
    }
    start_update(t, h);
    uint8_t *e = entry_at(h, g, uint32_t(index));
    // Saved first, because the link is reused for the free list below and the rest of the chain
    // would otherwise be lost.
    int32_t next = loadi(e);
    if (prev == kNone)
        storei(bucket_at(h, bucket), next);
    else
        storei(entry_at(h, g, uint32_t(prev)), next);
    // The entry becomes the new free head, so the next new key takes this slot first.
    storei(e, loadi(h + kOffFreeHead));
    storei(h + kOffFreeHead, index);
    e[4 + g.key_bytes] = 0;
    bump(h + kOffDeletes);
    finish(t, h, true, false);
    return 1;
}

// Returns one entry per call in slot order, starting from a null *cursor. The lock is released
// between calls, so an entry added to a slot already passed is not seen. Deleting the entry just
// returned does not disturb the scan, as it goes by index and not by chain. A caller that stops
// early must call phash_term_scan.
int phash_next(phash_table_t *t, phash_cursor_t **cursor, void *key, uint32_t key_length, void *data,
               uint32_t data_length)
{
    if (cursor == nullptr)
        return 0;
    if (t == nullptr) {
        phash_term_scan(cursor);
        return 0;
    }
    if (*cursor == nullptr) {
        *cursor = static_cast<phash_cursor *>(std::calloc(1, sizeof(phash_cursor)));
        if (*cursor == nullptr)
            return 0;
    }
    uint8_t *h = begin(t);
    if (h == nullptr) {
        phash_term_scan(cursor);
        return 0;
    }
    Geometry g = geometry_of(t);
    int result = 0;
    for (uint32_t i = (*cursor)->next; i < g.capacity; i++) {
        uint8_t *e = entry_at(h, g, i);
        if (e[4 + g.key_bytes] != 1)
            continue;
        // Key and data are cut to the caller's room without notice, and either pointer may be null
        // when that part is not wanted.
        if (key != nullptr)
            std::memcpy(key, e + 4, key_length < g.key_bytes ? key_length : g.key_bytes);
        if (data != nullptr)
            std::memcpy(data, e + 5 + g.key_bytes, data_length < g.data_bytes ? data_length : g.data_bytes);
        (*cursor)->next = i + 1;
        result = 1;
        break;
    }
    finish(t, h, false, false);
    // The end of the scan frees the cursor and sets it to null, so calling again would start over
    // from entry 0.
    if (!result)
        phash_term_scan(cursor);
    return result;
}

void phash_term_scan(phash_cursor_t **cursor)
{
    if (cursor == nullptr)
        return;
    std::free(*cursor);
    *cursor = nullptr;
}

// Gives up the sub-area reference before the handle that holds it; the handle must not be used
// afterwards.
void phash_close(phash_table_t *t)
{
    if (t == nullptr)
        return;
    shmem_free_subarea(t->sub);
    std::free(t);
}

// A result of 1 means the lock is still held and must be given back with phash_unlock; on 0
// nothing is held.
int phash_lock(phash_table_t *t)
{
    if (t == nullptr || t->readonly || !shmem_lock_mutex(t->sub))
        return 0;
    if (table_header(t) == nullptr) {
        shmem_unlock_mutex(t->sub);
        return 0;
    }
    return 1;
}

int phash_unlock(phash_table_t *t)
{
    if (t == nullptr || t->readonly)
        return 0;
    return shmem_unlock_mutex(t->sub);
}

void phash_flush_global_tables(void) { flush_area(true); }
void phash_flush_private_tables(void) { flush_area(false); }

void phash_display_stats(void)
{
    display_area(true);
    shmem_area_t *global = open_area(true);
    // If this is null, display_area is still called, tries again and reports the failure on
    // stderr.
    shmem_area_t *priv = open_area(false);
    // The private area may be the global one (a forced global area).
    if (priv == nullptr || priv != global)
        display_area(false);
}

// Arithmetic is modulo 2^32: "ab" gives 97, then 97 + (12416 ^ 98) = 12611, which is bucket 4 of
// 7. Reading signed characters fixes the result for bytes above 127 whatever the sign of plain
// char, which matters because the chains are shared.
uint32_t phash_str_hash_fn(const void *key)
{
    uint32_t h = 0;
    for (const signed char *p = static_cast<const signed char *>(key); *p != 0; p++)
        h = h + ((h << 7) ^ uint32_t(int32_t(*p)));
    return h;
}

// Key comparison callbacks return nonzero for equal keys, the opposite of strcmp.
int phash_str_keycmp_fn(const void *a, const void *b)
{
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

// The integer is its own hash; memcpy avoids any demand on the key's alignment. Keys must have at
// least 4 bytes.
uint32_t phash_int_hash_fn(const void *key)
{
    uint32_t v;
    std::memcpy(&v, key, 4);
    return v;
}

int phash_int_keycmp_fn(const void *a, const void *b) { return std::memcmp(a, b, 4) == 0; }

namespace {
// Platform binary SID: revision 1, count at most 15, 6 authority bytes,
// count host-order sub-authorities.
int sid_count(const uint8_t *s) { return s[0] == 1 && s[1] <= 15 ? s[1] : -1; }
} // namespace

// Sums the sub-authorities: 32 and 544 give 576. The authority bytes are left to the comparison,
// and a malformed SID gets a count of -1, skips the loop and hashes to 0.
uint32_t phash_sid_hash_fn(const void *key)
{
    const uint8_t *s = static_cast<const uint8_t *>(key);
    int n = sid_count(s);
    uint32_t h = 0;
    for (int i = 0; i < n; i++) {
        uint32_t v;
        std::memcpy(&v, s + 8 + 4 * i, 4);
        h += v;
    }
    return h;
}

// Compares just the 8 + 4 * count bytes in use, 16 for two sub-authorities, so padding behind a
// shorter SID is ignored. A malformed SID matches nothing.
int phash_sid_keycmp_fn(const void *a, const void *b)
{
    const uint8_t *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
    int n = sid_count(x);
    return n >= 0 && sid_count(y) == n && std::memcmp(x, y, size_t(8 + 4 * n)) == 0;
}

} // extern "C"

// The nt library keeps its account caches in these tables but does not link
// this library: the operations are handed to it when this library loads.
namespace {

// Only NT_PHASH_SHARED is translated and other flags are dropped, so these tables never carry
// PHASH_FLAG_KEEP from here. On failure *table_out is null.
int nt_create(const unsigned char identifier[16], unsigned capacity, unsigned key_bytes, unsigned data_bytes,
              nt_phash_hash_fn hash, nt_phash_keycmp_fn keycmp, const char *name, unsigned flags,
              nt_phash_table_t **table_out)
{
    tbs_uuid_t id;
    std::memcpy(&id, identifier, sizeof id);
    phash_table_t *t = nullptr;
    uint32_t f = (flags & NT_PHASH_SHARED) != 0 ? PHASH_FLAG_GLOBAL : 0;
    int ok = phash_create(&id, capacity, key_bytes, data_bytes, hash, keycmp, name, f, &t);
    *table_out = t;
    return ok;
}

void nt_close(nt_phash_table_t *t) { phash_close(static_cast<phash_table_t *>(t)); }

int nt_lookup(nt_phash_table_t *t, const void *key, void *data, unsigned *length)
{
    return phash_lookup(static_cast<phash_table_t *>(t), key, data, length);
}

int nt_enter(nt_phash_table_t *t, const void *key, const void *data, unsigned length)
{
    return phash_enter(static_cast<phash_table_t *>(t), key, data, length);
}

int nt_remove(nt_phash_table_t *t, const void *key) { return phash_delete(static_cast<phash_table_t *>(t), key); }

// phash_next may allocate or free the cursor, so the local copy must be written back after the
// call.
int nt_next(nt_phash_table_t *t, nt_phash_cursor_t **cursor, void *key, unsigned key_length, void *data,
            unsigned data_length)
{
    phash_cursor_t *c = static_cast<phash_cursor_t *>(*cursor);
    int r = phash_next(static_cast<phash_table_t *>(t), &c, key, key_length, data, data_length);
    *cursor = c;
    return r;
}

void nt_term_scan(nt_phash_cursor_t **cursor)
{
    phash_cursor_t *c = static_cast<phash_cursor_t *>(*cursor);
    phash_term_scan(&c);
    *cursor = c;
}

int nt_lock(nt_phash_table_t *t) { return phash_lock(static_cast<phash_table_t *>(t)); }
int nt_unlock(nt_phash_table_t *t) { return phash_unlock(static_cast<phash_table_t *>(t)); }

__attribute__((constructor)) void install_nt_cache_ops()
{
    // Static, so the table outlives this function. The entries are positional and must keep the
    // field order of nt_phash_ops_t.
    static const nt_phash_ops_t ops = {nt_create,          nt_close,           nt_lookup,         nt_enter,
                                       nt_remove,          nt_next,            nt_term_scan,      nt_lock,
                                       nt_unlock,          phash_str_hash_fn,  phash_str_keycmp_fn,
                                       phash_int_hash_fn,  phash_int_keycmp_fn, phash_sid_hash_fn,
                                       phash_sid_keycmp_fn};
    nt_set_cache_ops(&ops);
}

} // namespace
