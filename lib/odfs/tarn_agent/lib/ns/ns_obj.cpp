// The object cache: the dbid and oid tables, references, the clock sweep
// and the flush cascade; the budgets and statistics of every name-space
// cache; the agent's own credentials.
#include "ns_obj.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "ks/hash.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ns_fstat.h"
#include "ns_lookup.h"
#include "ns_msgs.h"
#include "ns_mutex.h"
#include "ns_readdir.h"
#include "ns_vob.h"
#include "odfs/tarn_agent/TNAgent_Util.h"

ns_obj_stats obj_cache_stats, last_obj;
ns_name_stats lookup_cache_stats, last_name;
ns_cache_stats readdir_cache_stats, last_readdir;
ns_cache_stats fstat_cache_stats, last_fstat;
uint32_t obj_cache_max, readdir_max, fstat_max;
uint32_t lvut_counters[5];
uint32_t obj_zero_ref_size;

namespace {

// Both tables start at this many buckets and grow with their entries, so
// that chains stay at two entries on average.
const unsigned long kInitialBuckets = 511;

struct obj_table {
    obj_entry **dbid_bkts = nullptr;
    obj_entry **oid_bkts = nullptr;
    unsigned long nbkts = 0;
    unsigned long hand = 0; // the clock hand, a dbid bucket
};

obj_table g_tab;
uint32_t g_total_size; // as set; 0 means the minimum at init

const char *const kLvutLabels[5] = {"cached objects removed", "cached objects updated",
                                    "non-cached objects updated", "vob was flushed", "VOB was changed"};

inline unsigned long dbid_bucket(uint32_t dbid) { return dbid % g_tab.nbkts; }
inline unsigned long oid_bucket(const tbs_oid_t *oid) { return tbs_oid_to_hash32(oid) % g_tab.nbkts; }

// Allocates both arrays at their first size; false when out of memory.
bool table_ready(void)
{
    if (g_tab.nbkts) return true;
    obj_entry **d = (obj_entry **)calloc(kInitialBuckets, sizeof(obj_entry *));
    obj_entry **o = (obj_entry **)calloc(kInitialBuckets, sizeof(obj_entry *));
    if (!d || !o) {
        free(d);
        free(o);
        return false;
    }
    g_tab.dbid_bkts = d;
    g_tab.oid_bkts = o;
    g_tab.nbkts = kInitialBuckets;
    g_tab.hand = 0;
    return true;
}

// Moves every entry into arrays of n buckets. A chain keeps its order (an
// entry that was found first still is), so the newest of equal keys stays in
// front.
void table_rehash(unsigned long n)
{
    obj_entry **d = (obj_entry **)calloc(n, sizeof(obj_entry *));
    obj_entry **o = (obj_entry **)calloc(n, sizeof(obj_entry *));
    obj_entry **dt = (obj_entry **)calloc(n, sizeof(obj_entry *));
    obj_entry **ot = (obj_entry **)calloc(n, sizeof(obj_entry *));
    if (!d || !o || !dt || !ot) {
        // Growth is only for speed: the old arrays stay correct.
        free(d);
        free(o);
        free(dt);
        free(ot);
        return;
    }
    for (unsigned long b = 0; b < g_tab.nbkts; b++) {
        for (obj_entry *e = g_tab.dbid_bkts[b], *next; e; e = next) {
            next = e->dbid_link;
            unsigned long nb = e->dbid % n;
            e->dbid_link = nullptr;
            if (dt[nb]) dt[nb]->dbid_link = e;
            else d[nb] = e;
            dt[nb] = e;
        }
        for (obj_entry *e = g_tab.oid_bkts[b], *next; e; e = next) {
            next = e->oid_link;
            unsigned long nb = tbs_oid_to_hash32(&e->oid) % n;
            e->oid_link = nullptr;
            if (ot[nb]) ot[nb]->oid_link = e;
            else o[nb] = e;
            ot[nb] = e;
        }
    }
    free(dt);
    free(ot);
    free(g_tab.dbid_bkts);
    free(g_tab.oid_bkts);
    g_tab.dbid_bkts = d;
    g_tab.oid_bkts = o;
    // Keep the hand's relative place in the table.
    g_tab.hand = (unsigned long)((unsigned long long)g_tab.hand * n / g_tab.nbkts) % n;
    g_tab.nbkts = n;
}

void table_grow_if_needed(void)
{
    if (obj_cache_stats.count <= 2 * g_tab.nbkts || g_tab.nbkts >= HASH_MAX_BUCKETS) return;
    unsigned long n = hash_bucket_count(2 * g_tab.nbkts + 1);
    if (n > g_tab.nbkts) table_rehash(n);
}

void unlink_dbid(obj_entry *obj)
{
    obj_entry **pp = &g_tab.dbid_bkts[dbid_bucket(obj->dbid)];
    while (*pp && *pp != obj) pp = &(*pp)->dbid_link;
    PFM_ASSERT(*pp == obj);
    *pp = obj->dbid_link;
    obj->dbid_link = nullptr;
}

void unlink_oid(obj_entry *obj)
{
    obj_entry **pp = &g_tab.oid_bkts[oid_bucket(&obj->oid)];
    while (*pp && *pp != obj) pp = &(*pp)->oid_link;
    PFM_ASSERT(*pp == obj);
    *pp = obj->oid_link;
    obj->oid_link = nullptr;
}

// The cache kind of a new entry; 0 for a combination no caller may make.
uint32_t kind_of(uint32_t dbid, vob_mtype_t mtype)
{
    if (dbid < VIEW_DB_INODE_OFFSET) {
        switch (mtype) {
        case 2: case 5: return CACHE_ELEM_OBJ;
        case 1: case 3: case 6: case 7: case 8: case 9: return CACHE_VER_OBJ;
        case 11: return CACHE_ELEM_BOUND_OBJ;
        default: return 0;
        }
    }
    switch (mtype) {
    case 2: case 3: case 5: case 6: case 7: case 8: case 9: return CACHE_COVER_OBJ;
    case 19: case 21: case 22: case 23: case 26: return CACHE_VER_OBJ;
    default: return 0;
    }
}

inline void take_ref(obj_entry *obj)
{
    if (obj->ref_cnt++ == 0) {
        obj_zero_ref_size -= NS_OBJ_ENTRY_SIZE;
        obj_cache_stats.reclaims++;
    }
}

bool flush_entry(obj_entry *obj, unsigned own);

// Unsets a cover pair and drops the reference the VOB object held on its
// cover.
void release_cover(obj_entry *obj)
{
    obj_entry *cover = obj->cover_obj;
    if (!cover) return;
    PFM_ASSERT(cover->cover_obj == obj);
    obj->cover_obj = nullptr;
    cover->cover_obj = nullptr;
    obj_free(cover);
}

// Unlinks a version or bound object from its element's child list and drops
// its reference on the element.
void unlink_from_elem(obj_entry *obj)
{
    obj_entry *elem = obj->child;
    if (!elem) return;
    obj_entry **pp = &elem->child;
    while (*pp && *pp != obj) pp = &(*pp)->sibling;
    PFM_ASSERT(*pp == obj);
    *pp = obj->sibling;
    obj->sibling = nullptr;
    obj->child = nullptr;
    obj_free(elem);
}

// References on obj that the cache's own links hold: its versions' (an
// element's child list), the VOB's root and not-found links, and the VOB
// object's on its cover.
unsigned linked_refs(const obj_entry *obj)
{
    unsigned n = 0;
    if (obj->otype == CACHE_ELEM_OBJ)
        for (const obj_entry *c = obj->child; c; c = c->sibling) n++;
    if (obj->vob->root_elem == obj) n++;
    if (obj->vob->not_found == obj) n++;
    if (obj->otype == CACHE_COVER_OBJ && obj->cover_obj) n++;
    return n;
}

// Removes an entry and what depends on it; `own` is the one reference the
// flusher holds (0 or 1). An entry that someone else still holds, or that a
// held dependant still links to, loses what is cached about it (attributes,
// names, listing) but stays, linked as it was, for its holders: freeing it
// would leave them a dangling entry. It goes at a later flush or eviction.
// True when the entry was freed.
bool flush_entry(obj_entry *obj, unsigned own)
{
    PFM_ASSERT(obj->vob != nullptr);
    view_vob *vob = obj->vob;

    fstat_flush(obj);
    lookup_flush_names2obj(obj, 0);
    PFM_ASSERT(obj->fep == nullptr);
    PFM_ASSERT(obj->parent_list == nullptr);
    PFM_ASSERT(obj->name_list == nullptr);
    PFM_ASSERT(obj->readdir_list == nullptr);

    // Dependants first; a held one stays and keeps this entry with it.
    if (obj->otype == CACHE_ELEM_OBJ) {
        // Each version that goes drops its reference on this element; one
        // that stays keeps its place in the list.
        for (obj_entry *c = obj->child, *next; c; c = next) {
            next = c->sibling;
            obj_cache_stats.flushes++;
            flush_entry(c, 0);
        }
    } else if (obj->otype == CACHE_COVER_OBJ && obj->cover_obj) {
        // The covered object releases this cover and unsets the pair.
        obj_cache_stats.flushes++;
        flush_entry(obj->cover_obj, 0);
    }
    if (obj->ref_cnt > own + linked_refs(obj) || (obj->otype == CACHE_ELEM_OBJ && obj->child) ||
        (obj->otype == CACHE_COVER_OBJ && obj->cover_obj)) {
        // The checked-out state is cached like the attributes: the next
        // look-up that finds the entry reads it again.
        obj->flags = static_cast<uint16_t>((obj->flags & ~OBJ_FLAG_CHECKEDOUT) | OBJ_FLAG_FLUSHED);
        if (own) obj_free(obj);
        return false;
    }

    switch (obj->otype) {
    case CACHE_ELEM_OBJ:
        if (vob->root_elem == obj) {
            vob->root_elem = nullptr;
            obj_free(obj);
        }
        release_cover(obj);
        break;
    case CACHE_VER_OBJ:
        unlink_from_elem(obj);
        if (vob->not_found == obj) {
            vob->not_found = nullptr;
            obj_free(obj);
        }
        release_cover(obj);
        break;
    case CACHE_ELEM_BOUND_OBJ:
        unlink_from_elem(obj);
        PFM_ASSERT(obj->cover_obj == nullptr);
        break;
    case CACHE_COVER_OBJ:
        break;
    default:
        PFM_ASSERT(!"cache kind of an entry");
    }

    vob->cached_objects--;
    obj->vob = nullptr;
    PFM_ASSERT(obj->cover_obj == nullptr);
    PFM_ASSERT(obj->ref_cnt <= 1);
    unlink_dbid(obj);
    unlink_oid(obj);
    obj_cache_stats.size -= NS_OBJ_ENTRY_SIZE;
    obj_cache_stats.count--;
    if (obj->ref_cnt == 0) obj_zero_ref_size -= NS_OBJ_ENTRY_SIZE;
    obj_cache_stats.flushes++;
    free(obj);
    return true;
}

// Sweeps the chain of one dbid bucket; the number of entries evicted.
unsigned sweep_bucket(unsigned long b)
{
    unsigned evicted = 0;
    for (obj_entry *e = g_tab.dbid_bkts[b], *next; e; e = next) {
        next = e->dbid_link;
        if ((e->flags & OBJ_FLAG_REFERENCED) || e->ref_cnt) {
            e->flags &= (uint16_t)~OBJ_FLAG_REFERENCED;
            continue;
        }
        obj_cache_stats.ejects++;
        flush_entry(e, 0);
        evicted++;
        // An entry without references has no children, no partner and no
        // VOB link, so its flush takes nothing else with it; should the
        // caches it calls into ever flush more, the walk stops here
        // rather than follow a freed link.
        obj_entry *p = g_tab.dbid_bkts[b];
        while (p && p != next) p = p->dbid_link;
        if (p != next) break;
    }
    return evicted;
}

// Budgets of the four caches from a total S: 40% for the listings, the rest
// shared 200:160:48 by objects, attributes and names. In 64 bits: 4*S
// overflows 32 bits from 1 GiB.
struct budgets {
    uint32_t readdir, obj, fstat, name;
};

budgets budgets_of(uint32_t total)
{
    budgets b;
    b.readdir = (uint32_t)(4ull * total / 10);
    uint32_t unit = (total - b.readdir) / 408;
    b.obj = 200 * unit;
    b.fstat = 160 * unit;
    b.name = 48 * unit;
    return b;
}

inline double pct(double part, double whole) { return whole ? 100.0 * part / whole : 0.0; }

} // namespace

// ---- Entries -------------------------------------------------------------

int obj_cache_sweep(void)
{
    NS_ASSERT_LOCKED();
    if (!g_tab.nbkts) return 0;
    unsigned long start = g_tab.hand, b = start;
    int revolutions = 2;
    unsigned evicted = 0;
    for (;;) {
        evicted = sweep_bucket(b);
        b = (b + 1) % g_tab.nbkts;
        if (evicted) break;
        if (b == start && --revolutions == 0) break;
    }
    g_tab.hand = b;
    return (int)evicted;
}

obj_entry *obj_alloc_rmap(view_vob *vob, uint32_t dbid, const tbs_oid_t *oid, vob_mtype_t mtype,
                          const tbs_oid_t *rmap_oid, uint32_t generation)
{
    NS_ASSERT_LOCKED();
    PFM_ASSERT(vob != nullptr);
    PFM_ASSERT(dbid != 0);
    uint32_t otype = kind_of(dbid, mtype);
    PFM_ASSERT(otype != 0);

    while (obj_cache_stats.size > obj_cache_max && obj_zero_ref_size != 0) obj_cache_sweep();

    obj_entry *obj = table_ready() ? (obj_entry *)calloc(1, sizeof(obj_entry)) : nullptr;
    if (!obj) {
        ns_error(NS_M_NO_MEMORY);
        return nullptr;
    }
    obj_cache_stats.size += NS_OBJ_ENTRY_SIZE;
    obj_cache_stats.count++;
    obj->dbid = dbid;
    obj->oid = *oid;
    obj->ref_cnt = 1;
    obj->generation = generation;
    obj->flags = 0;
    unsigned long db = dbid_bucket(dbid), ob = oid_bucket(oid);
    obj->dbid_link = g_tab.dbid_bkts[db];
    g_tab.dbid_bkts[db] = obj;
    obj->oid_link = g_tab.oid_bkts[ob];
    g_tab.oid_bkts[ob] = obj;
    obj->mtype = mtype;
    obj->otype = otype;
    if (dbid < VIEW_DB_INODE_OFFSET) {
        TNAgent_Util::unique_timestamp(&obj->event_time);
        if (rmap_oid) obj->rmap_oid = *rmap_oid;
    }
    vob->cached_objects++;
    obj->vob = vob;
    table_grow_if_needed();
    return obj;
}

obj_entry *obj_alloc(view_vob *vob, uint32_t dbid, const tbs_oid_t *oid, vob_mtype_t mtype, uint32_t generation)
{
    return obj_alloc_rmap(vob, dbid, oid, mtype, nullptr, generation);
}

obj_entry *obj_get(view_vob *vob, uint32_t dbid)
{
    NS_ASSERT_LOCKED();
    obj_cache_stats.requests++;
    if (!g_tab.nbkts) return nullptr;
    for (obj_entry *e = g_tab.dbid_bkts[dbid_bucket(dbid)]; e; e = e->dbid_link) {
        // The object of absent names only borrows dbid 1, which the view
        // database gives to a VOB's first object (its root element, as a
        // rule): it is reached through its VOB, never by database id.
        if (e->dbid == dbid && e->vob == vob && e != vob->not_found) {
            take_ref(e);
            obj_cache_stats.hits++;
            return e;
        }
    }
    return nullptr;
}

obj_entry *obj_get_by_oid(view_vob *vob, const tbs_oid_t *oid, int want_cover)
{
    NS_ASSERT_LOCKED();
    obj_cache_stats.requests++;
    if (!g_tab.nbkts) return nullptr;
    bool cover = want_cover != 0;
    for (obj_entry *e = g_tab.oid_bkts[oid_bucket(oid)]; e; e = e->oid_link) {
        if (e->vob == vob && (e->otype == CACHE_COVER_OBJ) == cover && memcmp(&e->oid, oid, sizeof *oid) == 0) {
            take_ref(e);
            obj_cache_stats.hits++;
            return e;
        }
    }
    return nullptr;
}

void obj_flush_oid(view_vob *vob, const tbs_oid_t *oid)
{
    NS_ASSERT_LOCKED();
    if (!g_tab.nbkts) return;
    obj_entry **head = &g_tab.oid_bkts[oid_bucket(oid)];
    // As in cache_flush_vob: look again from the head after each flush,
    // passing the entries that stay because they are held.
    for (;;) {
        obj_entry *e = *head;
        while (e && (e->vob != vob || e->otype == CACHE_COVER_OBJ || (e->flags & OBJ_FLAG_PASSED) ||
                     memcmp(&e->oid, oid, sizeof *oid) != 0))
            e = e->oid_link;
        if (!e) break;
        take_ref(e);
        if (!flush_entry(e, 1)) e->flags |= OBJ_FLAG_PASSED;
    }
    for (obj_entry *e = *head; e; e = e->oid_link) e->flags &= static_cast<uint16_t>(~OBJ_FLAG_PASSED);
}

void obj_inc_ref(obj_entry *obj)
{
    NS_ASSERT_LOCKED();
    take_ref(obj);
}

void obj_free(obj_entry *obj)
{
    NS_ASSERT_LOCKED();
    if (!obj) return;
    obj->flags |= OBJ_FLAG_REFERENCED;
    PFM_ASSERT(obj->ref_cnt != 0);
    if (--obj->ref_cnt == 0) obj_zero_ref_size += NS_OBJ_ENTRY_SIZE;
}

void obj_flush(obj_entry *obj)
{
    NS_ASSERT_LOCKED();
    flush_entry(obj, 1);
}

obj_entry *obj_2elem(obj_entry *obj)
{
    NS_ASSERT_LOCKED();
    switch (obj->otype) {
    case CACHE_ELEM_OBJ: return obj;
    case CACHE_VER_OBJ: return obj->child ? obj->child : obj;
    case CACHE_ELEM_BOUND_OBJ: return obj->child;
    default: pfm_assert_fail("obj_2elem of a cover object", __FILE__, __LINE__); return nullptr;
    }
}

obj_entry *obj_2view_obj(obj_entry *obj)
{
    NS_ASSERT_LOCKED();
    if (obj->dbid >= VIEW_DB_INODE_OFFSET) return obj;
    switch (obj->otype) {
    case CACHE_ELEM_OBJ: return obj->cover_obj;
    case CACHE_VER_OBJ: return obj->child ? obj->child->cover_obj : obj->cover_obj;
    case CACHE_ELEM_BOUND_OBJ: return obj->child ? obj->child->cover_obj : nullptr;
    default: return nullptr;
    }
}

const tbs_oid_t *obj_2oid(obj_entry *obj) { return &obj->oid; }
vob_mtype_t obj_2mtype(obj_entry *obj) { return obj->mtype; }
uint32_t obj_2dbid(obj_entry *obj) { return obj->dbid; }
view_vob *obj_2vob(obj_entry *obj) { return obj->vob; }
int obj_isa_view_obj(const obj_entry *obj) { return obj->dbid >= VIEW_DB_INODE_OFFSET; }
int obj_is_checkedout(const obj_entry *obj) { return (obj->flags & OBJ_FLAG_CHECKEDOUT) != 0; }

uint32_t obj_cache_count(void) { return obj_cache_stats.count; }

// ---- Budgets and flushing ------------------------------------------------

int ns_caches_init(void)
{
    ns_lock_guard lock;
    if (obj_cache_stats.count == 0 && g_tab.nbkts != kInitialBuckets) {
        free(g_tab.dbid_bkts);
        free(g_tab.oid_bkts);
        g_tab = obj_table();
    }
    if (!table_ready()) {
        ns_error(NS_M_NO_MEMORY);
        return 1008;
    }
    if (g_total_size < NS_CACHE_MIN_SIZE) g_total_size = NS_CACHE_MIN_SIZE;
    budgets b = budgets_of(g_total_size);
    obj_cache_max = b.obj;
    readdir_max = b.readdir;
    fstat_max = b.fstat;
    lookup_max = b.name;
    if (readdir_cache_init(b.readdir) != 0 || fstat_cache_init(b.fstat) != 0 || lookup_cache_init(b.name) != 0)
        return 1008;
    return 0;
}

int ns_caches_set_size(uint32_t size, bool clamp)
{
    ns_lock_guard lock;
    if (clamp && size < NS_CACHE_MIN_SIZE) size = NS_CACHE_MIN_SIZE;
    if (size != 0 && size < NS_CACHE_MIN_SIZE) return 1072;
    g_total_size = size;
    // Takes effect as the caches next make room; nothing is trimmed now.
    budgets b = budgets_of(size);
    readdir_max = b.readdir;
    obj_cache_max = b.obj;
    fstat_max = b.fstat;
    lookup_max = b.name;
    return 0;
}

uint32_t ns_cache_total_size(void) { return g_total_size; }

void ns_cache_get_stats(std::vector<std::pair<uint32_t, uint32_t>> *out)
{
    ns_lock_guard lock;
    const ns_name_stats &n = lookup_cache_stats;
    const ns_cache_stats &r = readdir_cache_stats, &f = fstat_cache_stats;
    const ns_obj_stats &o = obj_cache_stats;
    const uint32_t values[41] = {
        n.count, n.size, lookup_max, n.requests - last_name.requests, n.hits - last_name.hits, n.requests, n.hits,
        n.bh_misses - last_name.bh_misses, n.bh_misses,
        r.count, r.size, readdir_max, r.requests - last_readdir.requests, r.hits - last_readdir.hits, r.requests,
        r.hits,
        f.count, f.size, fstat_max, f.requests - last_fstat.requests, f.hits - last_fstat.hits, f.requests, f.hits,
        o.count, o.size, obj_cache_max, o.requests - last_obj.requests, o.hits - last_obj.hits, o.requests, o.hits,
        o.reclaims - last_obj.reclaims, o.reclaims,
        n.flushes, n.ejects, r.flushes, r.ejects, f.flushes, f.ejects, o.flushes, o.ejects,
        g_total_size,
    };
    out->reserve(out->size() + 41);
    for (uint32_t k = 0; k < 41; k++) out->emplace_back(k, values[k]);
}

int ns_fstat_flush(const tbs_uuid_t *vob_uuid, const tbs_oid_t *oid)
{
    ns_lock_guard lock;
    view_vob *vob = vob_find_cached(vob_uuid);
    if (!vob) return 0;
    obj_entry *obj = obj_get_by_oid(vob, oid, 0);
    if (!obj) return 0;
    fstat_flush(obj);
    // A failed re-read leaves the attributes uncached; the next request
    // reads them and reports its own failure.
    (void)fstat_get(obj);
    obj_free(obj);
    return 0;
}

void cache_flush_vob(view_vob *vob)
{
    NS_ASSERT_LOCKED();
    for (unsigned long b = 0; g_tab.nbkts && b < g_tab.nbkts; b++) {
        // A flush may take other entries of any bucket with it: look again
        // from the head after each. An entry that stays because it is held
        // is marked so that the walk passes it; the marks go at the end.
        for (;;) {
            obj_entry *e = g_tab.dbid_bkts[b];
            while (e && (e->vob != vob || (e->flags & OBJ_FLAG_PASSED))) e = e->dbid_link;
            if (!e) break;
            obj_cache_stats.flushes++;
            if (!flush_entry(e, 0)) e->flags |= OBJ_FLAG_PASSED;
        }
    }
    for (unsigned long b = 0; b < g_tab.nbkts; b++)
        for (obj_entry *e = g_tab.dbid_bkts[b]; e; e = e->dbid_link)
            e->flags &= static_cast<uint16_t>(~OBJ_FLAG_PASSED);
    fstat_update_lvut(vob, nullptr, 3);
}

void cache_flush(void)
{
    NS_ASSERT_LOCKED();
    vob_cache_flush();
    fstat_cache_flush();
    readdir_cache_flush();
    lookup_cache_flush();
    // Only entries that callers still hold are left, each linked as it was.
    PFM_ASSERT(obj_zero_ref_size == 0);
    PFM_ASSERT(obj_cache_stats.size == obj_cache_stats.count * NS_OBJ_ENTRY_SIZE);
    for (unsigned long b = 0; obj_cache_stats.count == 0 && b < g_tab.nbkts; b++) {
        PFM_ASSERT(g_tab.dbid_bkts[b] == nullptr);
        PFM_ASSERT(g_tab.oid_bkts[b] == nullptr);
    }
}

// ---- Prints --------------------------------------------------------------

void cache_print_stats(FILE *out)
{
    NS_ASSERT_LOCKED();
    const ns_name_stats &n = lookup_cache_stats;
    if (n.requests != last_name.requests) {
        uint32_t reqs = n.requests - last_name.requests;
        fprintf(out,
                "    Lookup cache %4ld (%4.1fK) %3.0f%%, %4ld reqs, %3.0f%% hits %3.0f%% bh miss\n\t%u flushes, %u "
                "ejects\n",
                (long)n.count, n.size / 1024.0, pct(n.size, lookup_max), (long)reqs,
                pct(n.hits - last_name.hits, reqs), pct(n.bh_misses - last_name.bh_misses, reqs), n.flushes,
                n.ejects);
        fflush(out);
    }
    const ns_cache_stats &r = readdir_cache_stats;
    if (r.requests != last_readdir.requests) {
        uint32_t reqs = r.requests - last_readdir.requests;
        fprintf(out, "    Dir cache    %4ld (%4.1fK) %3.0f%%, %4ld reqs, %3.0f%% hits\n\t%u flushes, %u ejects\n",
                (long)r.count, r.size / 1024.0, pct(r.size, readdir_max), (long)reqs,
                pct(r.hits - last_readdir.hits, reqs), r.flushes, r.ejects);
        fflush(out);
    }
    const ns_cache_stats &f = fstat_cache_stats;
    if (f.requests != last_fstat.requests) {
        uint32_t reqs = f.requests - last_fstat.requests;
        fprintf(out, "    Stat cache   %4ld (%4.1fK) %3.0f%%, %4ld reqs, %3.0f%% hits,\n\t%u flushes, %u ejects\n",
                (long)f.count, f.size / 1024.0, pct(f.size, fstat_max), (long)reqs,
                pct(f.hits - last_fstat.hits, reqs), f.flushes, f.ejects);
        fflush(out);
    }
    const ns_obj_stats &o = obj_cache_stats;
    if (o.requests != last_obj.requests) {
        uint32_t reqs = o.requests - last_obj.requests;
        fprintf(out,
                "    Object cache %4ld (%4.1fK) %3.0f%%, %4ld reqs, %3.0f%% hits, %3.0f%% reclaims\n\t%d flushes, "
                "%d ejects\n",
                (long)o.count, o.size / 1024.0, pct(o.size, obj_cache_max), (long)reqs,
                pct(o.hits - last_obj.hits, reqs), pct(o.reclaims - last_obj.reclaims, reqs), (int)o.flushes,
                (int)o.ejects);
        fflush(out);
    }
    last_name = lookup_cache_stats;
    last_readdir = readdir_cache_stats;
    last_fstat = fstat_cache_stats;
    last_obj = obj_cache_stats;
    lookup_cache_stats.flushes = lookup_cache_stats.ejects = 0;
    readdir_cache_stats.flushes = readdir_cache_stats.ejects = 0;
    fstat_cache_stats.flushes = fstat_cache_stats.ejects = 0;
    obj_cache_stats.flushes = obj_cache_stats.ejects = 0;

    fprintf(out, "LVUT statistics:\n");
    fflush(out);
    for (int i = 0; i < 5; i++) {
        fprintf(out, "%26s: %6d\n", kLvutLabels[i], (int)lvut_counters[i]);
        fflush(out);
        lvut_counters[i] = 0;
    }
}

void print_object_cache(FILE *out)
{
    NS_ASSERT_LOCKED();
    fprintf(out, "\n========================================\n");
    fprintf(out, "Object Cache \n");
    fprintf(out, "========================================\n");
    fprintf(out, "%3s %6s %6s %3s %6s %10s %6s %6s %8s %-30s\n", "hsh", "object", "cover", "ref", "fstat",
            "event time", "flags", "mtype", "dbid", "vob name");
    fflush(out);
    for (unsigned long b = 0; b < g_tab.nbkts; b++) {
        for (obj_entry *e = g_tab.oid_bkts[b]; e; e = e->oid_link) {
            char self[24], cover[24], fep[24];
            snprintf(self, sizeof self, "%p", (void *)e);
            snprintf(cover, sizeof cover, "%p", (void *)e->cover_obj);
            snprintf(fep, sizeof fep, "%p", e->fep);
            fprintf(out, "%03d %6s %6s %03d %6s %10ld %06x %06x %08lx ", (int)b, self, cover, (int)e->ref_cnt, fep,
                    (long)e->event_time.tv_sec, (unsigned)e->flags, (unsigned)e->mtype, (unsigned long)e->dbid);
            if (e->vob) fprintf(out, "%-s ", e->vob->name ? e->vob->name : "");
            fprintf(out, "\n");
            fflush(out);
        }
    }
}

void print_cache(FILE *out)
{
    NS_ASSERT_LOCKED();
    print_lookup_cache(out);
    print_object_cache(out);
    print_fstat_cache(out);
    print_dir_cache(out);
}

// ---- The agent's credentials ---------------------------------------------

namespace {
std::atomic<bool> g_creds_read{false};
std::mutex g_creds_mutex;
credutl_sid_credentials_t g_creds;
} // namespace

const credutl_sid_credentials_t *tnagent_my_creds(void)
{
    if (g_creds_read.load(std::memory_order_acquire)) return &g_creds;
    std::lock_guard<std::mutex> lock(g_creds_mutex);
    if (!g_creds_read.load(std::memory_order_relaxed)) {
        if (credutl_get_sid_credentials(&g_creds) != 0)
            pfm_assert_fail("the agent's own credentials are readable", __FILE__, __LINE__);
        g_creds_read.store(true, std::memory_order_release);
    }
    return &g_creds;
}

void fstat_set_my_creds(tbs_fstat_db_t *fstat)
{
    const credutl_sid_credentials_t *creds = tnagent_my_creds();
    fstat->usid = creds->user;
    fstat->gsid = creds->group;
}
