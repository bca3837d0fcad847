// The name cache and name resolution.
//
// One table of name entries keyed by (directory dbid, name); each entry is
// also linked into its directory's name_list and its target's parent_list
// (both doubly linked, so that an entry leaves either in O(1) however many
// names a directory holds). The table grows with its entries. A clock over
// the buckets evicts unreferenced entries under the name budget.
#include "ns_lookup.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>

#include "ks/hash.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/stack.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ns/ns_sync.h"
#include "ns_fstat.h"
#include "ns_locate.h"
#include "ns_msgs.h"
#include "ns_mutex.h"
#include "ns_obj.h"
#include "ns_readdir.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "ns_vob.h"
#include "tbs/tbs_status.h"

uint32_t lookup_max = 0;

namespace {

constexpr uint32_t kFirstBuckets = 4093;
constexpr uint32_t kEntryOverhead = 41; // accounted bytes beyond the name
constexpr uint32_t kNoSession = 0xFFFFFFFFu;
constexpr uint32_t kStatusAbsent = 20002; // view synchronisation: no such object
constexpr uint32_t kStatusOffline = 20033; // view synchronisation: the server not asked
// An entry dropped while a caller still held it: out of every list, freed by
// the last lookup_nep_free.
constexpr uint16_t kFlagOrphan = 0x8000u;
constexpr uint32_t kLeafMax = 256;

name_entry **g_buckets = nullptr;
uint32_t g_nbuckets = 0;
uint32_t g_hand = 0; // the clock hand: a bucket index, kept between sweeps

ns_name_stats &stats() { return lookup_cache_stats; }

// The bucket of a name among n. The name hash alone spreads names that
// differ in a few characters (file0001.c, file0002.c, ...) over few buckets,
// and worse at table sizes near a power of two; mixing its bits first keeps
// chains short at every size. Placement is internal to this table.
uint32_t bucket_in(uint32_t dir_dbid, const char *name, uint32_t n)
{
    uint32_t h = strutl_str_to_hash32(dir_dbid, name);
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h % n;
}

uint32_t bucket_of(uint32_t dir_dbid, const char *name) { return bucket_in(dir_dbid, name, g_nbuckets); }

uint32_t accounted(const name_entry *e) { return static_cast<uint32_t>(strlen(e->name)) + kEntryOverhead; }

bool is_history(const name_entry *e) { return (e->state & VIEW_NAME_STATE_HISTORY) != 0; }

bool not_visible(uint32_t state) { return (state & VIEW_NAME_STATE_NOT_VISIBLE) != 0; }

// 1052 for a name that does not exist, 1014 for one the view hides.
int invisible_status(uint32_t state) { return (state & 0x104u) != 0 ? 1052 : 1014; }

bool mtype_in(vob_mtype_t m, std::initializer_list<int> set)
{
    for (int v : set)
        if (m == v) return true;
    return false;
}

bool is_ver_or_private(vob_mtype_t m) { return mtype_in(m, {3, 6, 8, 19, 21, 22, 23, 26}); }

name_entry *&dir_head(obj_entry *dir) { return reinterpret_cast<name_entry *&>(dir->name_list); }
name_entry *&target_head(obj_entry *obj) { return reinterpret_cast<name_entry *&>(obj->parent_list); }

bool trace_on(int level) { return IMSG_TRACING("view", level) != 0; }

// The directory in messages: its path when the caller has one.
std::string where(obj_entry *dir, const char *path)
{
    return path != nullptr && path[0] != '\0' ? std::string(path) : std::string(obj_2str(dir));
}

// The view database's handle of a VOB for its VNS calls.
int vob_handle(view_vob *vob, uint32_t *handle)
{
    uint32_t dbid = vob->dbid;
    if (dbid == 0) {
        int rc = tarn_db_vob_lookup(&vob->replica_uuid, &dbid);
        if (rc != 0) return rc;
    }
    *handle = dbid | VIEW_DB_INODE_OFFSET;
    return 0;
}

// ------------------------------------------------------------------ table

bool alloc_table(uint32_t n)
{
    name_entry **b = static_cast<name_entry **>(calloc(n, sizeof(name_entry *)));
    if (b == nullptr) return false;
    g_buckets = b;
    g_nbuckets = n;
    g_hand = 0;
    return true;
}

// Doubles the table once the entries average two per bucket. The relative
// order of the entries of one name is kept (lookups answer the first).
void grow_if_needed()
{
    if (stats().count <= 2ull * g_nbuckets) return;
    uint32_t n = static_cast<uint32_t>(hash_bucket_count(2ull * g_nbuckets + 1));
    if (n <= g_nbuckets) return; // at the largest size
    name_entry **nb = static_cast<name_entry **>(calloc(n, sizeof(name_entry *)));
    if (nb == nullptr) return; // longer chains, still correct
    for (uint32_t i = 0; i < g_nbuckets; ++i) {
        // Reverse the chain, then push each entry at its new head: entries
        // that meet again in one bucket keep their order.
        name_entry *rev = nullptr;
        for (name_entry *e = g_buckets[i]; e != nullptr;) {
            name_entry *next = e->hash_link;
            e->hash_link = rev;
            rev = e;
            e = next;
        }
        for (name_entry *e = rev; e != nullptr;) {
            name_entry *next = e->hash_link;
            uint32_t b = bucket_in(e->dir->dbid, e->name, n);
            e->hash_link = nb[b];
            nb[b] = e;
            e = next;
        }
    }
    free(g_buckets);
    g_buckets = nb;
    g_hand = static_cast<uint32_t>((static_cast<uint64_t>(g_hand) * n) / g_nbuckets);
    g_nbuckets = n;
}

void unlink_hash(name_entry *e)
{
    name_entry **pp = &g_buckets[bucket_of(e->dir->dbid, e->name)];
    while (*pp != nullptr && *pp != e)
        pp = &(*pp)->hash_link;
    PFM_ASSERT(*pp == e);
    *pp = e->hash_link;
    e->hash_link = nullptr;
}

void unlink_lists(name_entry *e)
{
    if (e->dir_prev != nullptr)
        e->dir_prev->dir_link = e->dir_link;
    else
        dir_head(e->dir) = e->dir_link;
    if (e->dir_link != nullptr) e->dir_link->dir_prev = e->dir_prev;
    if (e->target_prev != nullptr)
        e->target_prev->target_link = e->target_link;
    else
        target_head(e->ver) = e->target_link;
    if (e->target_link != nullptr) e->target_link->target_prev = e->target_prev;
    e->dir_link = e->dir_prev = e->target_link = e->target_prev = nullptr;
}

// Takes the entry out of the cache: freed when nobody holds it, else left
// to the holder's lookup_nep_free.
void drop_entry(name_entry *e)
{
    unlink_hash(e);
    unlink_lists(e);
    stats().size -= accounted(e);
    stats().count -= 1;
    obj_free(e->dir);
    if (e->ref_cnt == 0) {
        free(e);
    } else {
        e->flags |= kFlagOrphan;
    }
}

// One clock sweep: from the hand, entries that are referenced or held lose
// their bit, the others go. Ends once the size is below the budget or after
// three revolutions (earlier when a revolution can change nothing more).
void sweep()
{
    for (int rev = 0; rev < 3; ++rev) {
        bool changed = false;
        for (uint32_t n = 0; n < g_nbuckets; ++n) {
            if (stats().size < lookup_max) return;
            name_entry **pp = &g_buckets[g_hand];
            while (*pp != nullptr) {
                name_entry *e = *pp;
                if ((e->flags & NAME_FLAG_REFERENCED) != 0 || e->ref_cnt != 0) {
                    if ((e->flags & NAME_FLAG_REFERENCED) != 0) changed = true;
                    e->flags &= static_cast<uint16_t>(~NAME_FLAG_REFERENCED);
                    pp = &e->hash_link;
                    continue;
                }
                changed = true;
                stats().ejects += 1;
                drop_entry(e); // unlinks *pp
            }
            g_hand = (g_hand + 1) % g_nbuckets;
        }
        if (!changed || stats().count == 0) return;
    }
}

// The first entry of the name in the directory with the history bit asked;
// no counters, no references.
name_entry *find_name(const obj_entry *dir, const char *name, bool history)
{
    for (name_entry *e = g_buckets[bucket_of(dir->dbid, name)]; e != nullptr; e = e->hash_link)
        if (e->dir == dir && is_history(e) == history && strcmp(e->name, name) == 0) return e;
    return nullptr;
}

void hold(name_entry *e)
{
    e->ref_cnt += 1;
    obj_inc_ref(e->ver);
}

// A held entry of the name (requests and hits counted), or null.
name_entry *lookup_held(obj_entry *dir, const char *name, bool history)
{
    stats().requests += 1;
    name_entry *e = find_name(dir, name, history);
    if (e == nullptr) return nullptr;
    stats().hits += 1;
    hold(e);
    if ((e->state & VIEW_NAME_STATE_VIEW) == 0) e->flags |= NAME_FLAG_FRESH;
    return e;
}

// The held entry that names obj for parent walks: not in obj itself, not
// hidden, with the history bit asked and resolved in the view.
name_entry *find_by_target(obj_entry *obj, bool history, int no_cache)
{
    stats().requests += 1;
    if (no_cache != 0) return nullptr;
    for (name_entry *e = target_head(obj); e != nullptr; e = e->target_link) {
        if (e->dir == obj || (e->state & VIEW_NAME_STATE_HIDDEN) != 0 || is_history(e) != history ||
            (e->state & VIEW_NAME_STATE_VIEW) == 0 || not_visible(e->state))
            continue;
        stats().hits += 1;
        hold(e);
        return e;
    }
    return nullptr;
}

// Drops every entry of the name in the directory.
void drop_name(obj_entry *dir, const char *name)
{
    if (g_buckets == nullptr) return;
    name_entry **pp = &g_buckets[bucket_of(dir->dbid, name)];
    while (*pp != nullptr) {
        name_entry *e = *pp;
        if (e->dir == dir && strcmp(e->name, name) == 0) {
            stats().flushes += 1;
            drop_entry(e);
        } else {
            pp = &e->hash_link;
        }
    }
}

void trace_cached(const name_entry *e, bool negative)
{
    if (!trace_on(3)) return;
    std::string dir = obj_2str(e->dir);
    if (negative)
        ns_trace(3, NS_M_CACHED_NOT_FOUND, dir.c_str(), e->name, static_cast<unsigned long>(e->state),
                 static_cast<long>(e->rule), static_cast<unsigned long>(e->sessions[0]));
    else
        ns_trace(3, NS_M_CACHED, dir.c_str(), e->name, static_cast<unsigned long>(e->state),
                 static_cast<long>(e->rule), static_cast<unsigned long>(e->sessions[0]),
                 static_cast<unsigned long>(e->ver->dbid));
}

// Makes (or reuses) the entry of the name and returns it held. target
// carries the caller's reference, which the holder of the entry keeps (and
// which is released when this fails); null makes a negative entry.
name_entry *make_entry(obj_entry *dir, const char *name, obj_entry *target, uint32_t state, uint32_t rule,
                       int *status)
{
    bool negative = target == nullptr;
    if (negative) {
        target = lookup_not_found_obj(dir->vob, status);
        if (target == nullptr) return nullptr;
        obj_inc_ref(target);
        if ((state & VIEW_NAME_STATE_NOT_VISIBLE) == 0) state |= VIEW_NAME_STATE_NOT_FOUND;
    }
    uint32_t b = bucket_of(dir->dbid, name);
    for (name_entry *e = g_buckets[b]; e != nullptr; e = e->hash_link) {
        if (e->dir == dir && e->ver == target && e->state == state && e->rule == rule &&
            strcmp(e->name, name) == 0) {
            e->ref_cnt += 1; // the target's reference is the caller's
            if ((state & VIEW_NAME_STATE_VIEW) == 0) e->flags |= NAME_FLAG_FRESH;
            *status = 0;
            return e;
        }
    }
    if (stats().size >= lookup_max) sweep();
    size_t len = strlen(name);
    name_entry *e = static_cast<name_entry *>(malloc(offsetof(name_entry, name) + len + 1));
    if (e == nullptr) {
        ns_error(NS_M_NO_MEMORY);
        obj_free(target);
        *status = 1008;
        return nullptr;
    }
    memcpy(e->name, name, len + 1);
    e->dir = dir;
    obj_inc_ref(dir);
    e->ver = target;
    e->sessions[0] = e->sessions[1] = kNoSession;
    e->state = state;
    e->rule = rule;
    e->ref_cnt = 1;
    e->flags = NAME_FLAG_REFERENCED | NAME_FLAG_FRESH;
    e->dir_prev = nullptr;
    e->dir_link = dir_head(dir);
    if (e->dir_link != nullptr) e->dir_link->dir_prev = e;
    dir_head(dir) = e;
    e->target_prev = nullptr;
    e->target_link = target_head(target);
    if (e->target_link != nullptr) e->target_link->target_prev = e;
    target_head(target) = e;
    b = bucket_of(dir->dbid, name); // a sweep never resizes, but stay exact
    e->hash_link = g_buckets[b];
    g_buckets[b] = e;
    stats().size += static_cast<uint32_t>(len) + kEntryOverhead;
    stats().count += 1;
    grow_if_needed();
    trace_cached(e, negative);
    *status = 0;
    return e;
}

// Drops the entries of obj: those naming it and those in it as a directory
// (only history-mode ones when asked).
void drop_names_of(obj_entry *obj, int history_only)
{
    for (name_entry *e = target_head(obj); e != nullptr;) {
        name_entry *next = e->target_link;
        if (history_only == 0 || is_history(e)) {
            stats().flushes += 1;
            drop_entry(e);
        }
        e = next;
    }
    for (name_entry *e = dir_head(obj); e != nullptr;) {
        name_entry *next = e->dir_link;
        if (history_only == 0 || is_history(e)) {
            stats().flushes += 1;
            drop_entry(e);
        }
        e = next;
    }
}

// ------------------------------------------------------------------ roots

// Binds the VOB's root element (the VOB holds one reference on it); the
// root version's dbid when the metadata was asked.
int bind_root(view_vob *vob, uint32_t *root_dbid)
{
    if (root_dbid == nullptr && vob->root_elem != nullptr) return 0;
    uint32_t elem = 0, root = 0;
    tarn_vstat_t vstat;
    memset(&vstat, 0, sizeof vstat);
    int rc = ns_sync_bindroot(&vob->replica_uuid, &elem, &root, &vstat);
    if (rc != 0 && rc != static_cast<int>(kStatusAbsent)) return 1001;
    if (vob->root_elem == nullptr) {
        if (elem == 0) return 1002;
        obj_entry *obj = locate_dbid(vob, elem, 0, &rc);
        if (obj == nullptr) return rc;
        vob->root_elem = obj;
    }
    if (root_dbid != nullptr) {
        if (root == 0) return 1002;
        *root_dbid = root;
    }
    return 0;
}

// The VOB's root name: the entry "" under its not-found object, held.
name_entry *root_name(view_vob *vob, int *status)
{
    obj_entry *nf = lookup_not_found_obj(vob, status);
    if (nf == nullptr) return nullptr;
    name_entry *e = lookup_held(nf, "", false);
    if (e != nullptr) {
        *status = 0;
        return e;
    }
    uint32_t root = 0;
    *status = bind_root(vob, &root);
    if (*status != 0) return nullptr;
    return cm_name(nf, "", "", root, 0, VIEW_NAME_STATE_IN_VOB, status);
}

bool is_root_elem(const obj_entry *obj) { return obj->vob != nullptr && obj->vob->root_elem == obj; }

// ---------------------------------------------------------- parent walks

// Appends "\\" and the name to the path (len bytes used); 1084 when it does
// not fit.
int append(char *path, uint32_t size, uint32_t *len, const char *name)
{
    size_t n = strlen(name);
    if (static_cast<uint64_t>(*len) + 1 + n + 1 > size) return 1084;
    path[(*len)++] = '\\';
    memcpy(path + *len, name, n + 1);
    *len += static_cast<uint32_t>(n);
    return 0;
}

name_entry *parent_walk(obj_entry *obj, char *path, uint32_t size, uint32_t *len, int no_cache, int *status);

// Builds the directory's own path (its entry must name it), then resolves
// the name in it and appends the name.
name_entry *walk_through(obj_entry *dir, const char *name, char *path, uint32_t size, uint32_t *len, int no_cache,
                         int *status)
{
    if (path != nullptr) {
        name_entry *de = parent_walk(dir, path, size, len, no_cache, status);
        if (de == nullptr) return nullptr;
        bool names_dir = de->ver == dir || (dir->otype != CACHE_COVER_OBJ && de->ver == obj_2elem(dir));
        lookup_nep_free(de);
        if (!names_dir) {
            *status = 1013;
            return nullptr;
        }
    }
    name_entry *e = lookup_cm_name(dir, path != nullptr ? path : "", name, status);
    if (e == nullptr) return nullptr;
    if (not_visible(e->state)) {
        lookup_nep_free(e);
        *status = 1013;
        return nullptr;
    }
    if (path != nullptr) {
        *status = append(path, size, len, name);
        if (*status != 0) {
            lookup_nep_free(e);
            return nullptr;
        }
    }
    return e;
}

// A directory version of the element in the view database.
obj_entry *loaded_version(view_vob *vob, uint32_t elem, int *status)
{
    uint32_t h = 0, ver = 0;
    *status = vob_handle(vob, &h);
    if (*status == 0) *status = tarn_db_elem_get_ver(h, elem, &ver);
    if (*status == 0 && ver == 0) *status = 1002;
    if (*status != 0) return nullptr;
    return locate_dbid(vob, ver, 0, status);
}

// An element or a symbolic link: a directory that lists it, through the
// cached names of its versions or the view database and that directory's
// listing.
name_entry *walk_listed(obj_entry *obj, char *path, uint32_t size, uint32_t *len, int no_cache, int *status)
{
    // Cached names of its versions: the first through which a walk
    // succeeds (one may lead into a loop).
    if (obj->otype == CACHE_ELEM_OBJ) {
        const uint32_t start = *len;
        for (obj_entry *v = obj->child; v != nullptr; v = v->sibling) {
            for (name_entry *e = target_head(v); e != nullptr;) {
                if (e->dir == v || is_history(e) || not_visible(e->state) || e->dir->mtype == 1) {
                    e = e->target_link;
                    continue;
                }
                obj_entry *dir = e->dir;
                char name[kLeafMax];
                snprintf(name, sizeof name, "%s", e->name);
                // Held while the walk runs: the walk may change the cache.
                hold(e);
                obj_inc_ref(dir);
                name_entry *found = walk_through(dir, name, path, size, len, no_cache, status);
                obj_free(dir);
                name_entry *next = e->target_link;
                bool dropped = (e->flags & kFlagOrphan) != 0;
                lookup_nep_free(e);
                if (found != nullptr || *status != 1013) return found;
                if (path != nullptr) path[start] = '\0';
                *len = start;
                if (dropped) break; // the list changed under the walk: the view database decides
                e = next;
            }
        }
    }
    // The view database's parent and that directory's listing.
    uint32_t h = 0, parent = 0;
    *status = vob_handle(obj->vob, &h);
    if (*status == 0) {
        if (obj->mtype == 7)
            *status = tarn_db_get_parent_dir(h, obj->dbid, &parent);
        else
            *status = tarn_db_get_parent_elem(h, obj->dbid, &parent);
    }
    if (*status == 0 && parent == 0) *status = 1013;
    if (*status != 0) return nullptr;
    obj_entry *dir = obj->mtype == 7 ? locate_dbid(obj->vob, parent, 0, status)
                                     : loaded_version(obj->vob, parent, status);
    if (dir == nullptr) return nullptr;
    // The listing names versions: ask for the one of the element it holds.
    obj_entry *named = obj;
    obj_entry *ver = nullptr;
    if (obj->otype == CACHE_ELEM_OBJ) {
        int vs = 0;
        ver = loaded_version(obj->vob, obj->dbid, &vs);
        if (ver != nullptr) named = ver;
    }
    char name[kLeafMax];
    *status = ns_readdir_get_parent_name(dir, named, sizeof name, name);
    obj_free(ver);
    name_entry *found = *status == 0 ? walk_through(dir, name, path, size, len, no_cache, status) : nullptr;
    obj_free(dir);
    return found;
}

name_entry *walk_uncached(obj_entry *obj, char *path, uint32_t size, uint32_t *len, int no_cache, int *status)
{
    vob_mtype_t m = obj->mtype;
    if (m == 2 || m == 5) {
        if (is_root_elem(obj)) return root_name(obj->vob, status);
        return walk_listed(obj, path, size, len, no_cache, status);
    }
    if (m == 7) return walk_listed(obj, path, size, len, no_cache, status);
    if (m == 3 || m == 6 || m == 8) {
        obj_entry *elem = obj->otype == CACHE_COVER_OBJ ? obj : obj_2elem(obj);
        if (elem == obj) {
            *status = 1013;
            return nullptr;
        }
        name_entry *e = parent_walk(elem, path, size, len, no_cache, status);
        if (e != nullptr && e->ver != obj) {
            lookup_nep_free(e);
            *status = 1013;
            return nullptr;
        }
        return e;
    }
    if (ns_mtype_is_view_private(m)) {
        uint32_t parent = 0;
        char leaf[kLeafMax];
        leaf[0] = '\0';
        *status = tarn_db_find_parent(obj, &parent, leaf);
        if (*status != 0) return nullptr;
        if (parent == 0 || parent == obj->dbid) {
            *status = 1013;
            return nullptr;
        }
        obj_entry *dir = locate_dbid(obj->vob, parent, 0, status);
        if (dir == nullptr) return nullptr;
        if (dir->otype == CACHE_ELEM_OBJ) {
            // The view database's parent of a name in a VOB directory is the
            // cover of the directory's element: the name lies in the version
            // that the element's own name selects.
            name_entry *de = parent_walk(dir, nullptr, 0, len, no_cache, status);
            obj_free(dir);
            if (de == nullptr) return nullptr;
            dir = de->ver;
            bool usable = !not_visible(de->state) && dir->otype != CACHE_ELEM_OBJ;
            if (usable) obj_inc_ref(dir);
            lookup_nep_free(de);
            if (!usable) {
                *status = 1013;
                return nullptr;
            }
        }
        name_entry *e = walk_through(dir, leaf, path, size, len, no_cache, status);
        obj_free(dir);
        return e;
    }
    ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(m), obj_2str(obj));
    *status = 1008;
    return nullptr;
}

// lookup_parent with a path that may be null (nothing built) and its
// length so far.
name_entry *parent_walk(obj_entry *obj, char *path, uint32_t size, uint32_t *len, int no_cache, int *status)
{
    if ((obj->flags & OBJ_FLAG_WALK) != 0) {
        *status = 1013;
        return nullptr;
    }
    obj->flags |= OBJ_FLAG_WALK;
    name_entry *e = find_by_target(obj, false, no_cache);
    if (e != nullptr) {
        if (e->dir->mtype != 1 && path != nullptr) {
            obj_entry *dir = e->dir;
            name_entry *de = parent_walk(dir, path, size, len, no_cache, status);
            bool names_dir = de != nullptr && (de->ver == dir || (dir->otype != CACHE_COVER_OBJ &&
                                                                   de->ver == obj_2elem(dir)));
            if (de != nullptr) lookup_nep_free(de);
            if (de != nullptr && !names_dir) *status = 1013;
            if (*status == 0) *status = append(path, size, len, e->name);
            if (*status != 0) {
                lookup_nep_free(e);
                e = nullptr;
            }
        } else {
            *status = 0;
        }
    } else {
        e = walk_uncached(obj, path, size, len, no_cache, status);
    }
    obj->flags &= static_cast<uint16_t>(~OBJ_FLAG_WALK);
    if (e == nullptr && (*status == 1002 || *status == 1013 || *status == 1063)) *status = 1013;
    return e;
}

name_entry *walk_parent(obj_entry *obj, char *path, uint32_t size, int no_cache, int *status)
{
    uint32_t len = 0;
    // The walks end at the VOB's root: know it.
    *status = obj->vob != nullptr ? bind_root(obj->vob, nullptr) : 1087;
    if (*status != 0) {
        if (path != nullptr && size != 0) path[0] = '\0';
        return nullptr;
    }
    if (path != nullptr) {
        if (size == 0) {
            *status = 1084;
            return nullptr;
        }
        path[0] = '\0';
    }
    name_entry *e = parent_walk(obj, path, size, &len, no_cache, status);
    if (e == nullptr && *status == 1013 && trace_on(1)) ns_trace(1, NS_M_NO_PARENTS, obj_2str(obj));
    if (e == nullptr && path != nullptr) path[0] = '\0';
    return e;
}

// Visibility of a held entry for lookup_name and its kin: the target with
// a reference, or null with 1052 or 1014. The entry is released.
obj_entry *visible_target(name_entry *e, uint32_t *state, int *fresh, int *status)
{
    uint32_t st = e->state;
    if (state != nullptr) *state = st;
    if (not_visible(st)) {
        lookup_nep_free(e);
        *status = invisible_status(st);
        if (fresh != nullptr) *fresh = 0;
        return nullptr;
    }
    obj_entry *target = e->ver;
    obj_inc_ref(target);
    if (fresh != nullptr) *fresh = (e->flags & NAME_FLAG_FRESH) != 0 ? 1 : 0;
    lookup_nep_free(e);
    *status = 0;
    return target;
}

void print_entry(FILE *out, uint32_t bucket, const name_entry *e)
{
    fprintf(out, "%03u %06lx %06lx %06lx %06lx %06lx %06lx %06lx %04u %04d %06x %-20s\n", bucket,
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(e)),
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(e->hash_link)),
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(e->dir_link)),
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(e->dir)),
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(e->target_link)),
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(e->ver)), static_cast<unsigned long>(e->state),
            e->rule, static_cast<int>(e->ref_cnt), static_cast<unsigned>(e->flags), e->name);
}

void print_banner(FILE *out, const char *title)
{
    fputs("========================================\n", out);
    fputs(title, out);
    fputs("========================================\n", out);
    fprintf(out, "%3s %6s %6s %6s %6s %6s %6s %6s %4s %4s %6s %-20s\n", "hsh", "addr", "next", "nxt nm", "dir",
            "parent", "vers'n", "state", "rule", "refs", "flags", "name");
}

void print_enoents_cb(view_vob *vob, void *arg) { print_enoents(static_cast<FILE *>(arg), vob); }

} // namespace

// ------------------------------------------------------------- life cycle

int lookup_cache_init(uint32_t budget)
{
    NS_ASSERT_LOCKED();
    lookup_max = budget;
    if (g_buckets == nullptr && !alloc_table(kFirstBuckets)) return 1008;
    return 0;
}

void lookup_cache_flush(void)
{
    NS_ASSERT_LOCKED();
    stats().flushes += 1;
    PFM_ASSERT(stats().count == 0);
    PFM_ASSERT(stats().size == 0);
    for (uint32_t i = 0; i < g_nbuckets; ++i)
        PFM_ASSERT(g_buckets[i] == nullptr);
    // An emptied cache starts again at its first size.
    if (g_nbuckets != kFirstBuckets) {
        name_entry **old = g_buckets;
        uint32_t n = g_nbuckets;
        if (alloc_table(kFirstBuckets)) {
            free(old);
        } else {
            g_buckets = old;
            g_nbuckets = n;
        }
    }
    g_hand = 0;
}

obj_entry *lookup_not_found_obj(view_vob *vob, int *status)
{
    NS_ASSERT_LOCKED();
    *status = 0;
    if (vob->not_found != nullptr) return vob->not_found;
    tbs_oid_t oid;
    static_assert(sizeof oid == sizeof vob->replica_uuid, "an oid holds a uuid");
    memcpy(&oid, &vob->replica_uuid, sizeof oid);
    obj_entry *nf = obj_alloc(vob, 1, &oid, 1, vob->generation);
    if (nf == nullptr) {
        *status = 1008;
        return nullptr;
    }
    vob->not_found = nf; // the VOB keeps the allocation's reference
    return nf;
}

// ------------------------------------------------------------- resolution

namespace {

// Whether the view database's own entry answers for the name when the
// server could not be asked (offline, or the database held by a Restore):
// a view-private object hides whatever the VOB holds under its name, so the
// VOB's answer changes nothing. A checkout or a hijack needs the VOB's
// object, and waits for the server.
bool own_entry_stands(int rc, uint32_t view_dbid, uint32_t state)
{
    return rc == static_cast<int>(kStatusOffline) && view_dbid != 0 &&
           (state & VIEW_NAME_STATE_DB_MASK) == VIEW_NAME_STATE_VIEW_ENTRY;
}

// What a name not in the name cache resolves to: the directory's merged
// listing or the view database, then the metadata lookup, and the entry
// made of their answer. *vob_dbid: the VOB object the answer named (0:
// none).
name_entry *resolve_name(obj_entry *dir, const char *path, const char *name, uint32_t *vob_dbid_out, int *status)
{
    uint32_t vob_dbid = 0, view_dbid = 0, st = 0;
    uint32_t loaded = readdir_lookup_name(dir, name, &vob_dbid, &view_dbid, &st);
    uint32_t state = 0;
    if ((loaded & READDIR_VOB_LOADED) != 0)
        state |= st & VIEW_NAME_STATE_IN_VOB;
    else
        vob_dbid = 0;
    if ((loaded & READDIR_VIEW_LOADED) != 0) {
        state |= st & VIEW_NAME_STATE_DB_MASK;
    } else {
        uint32_t dbid = 0, flags = 0;
        int rc = tarn_db_lookup(dir, name, &dbid, &flags);
        if (rc == 0) {
            view_dbid = dbid;
            state |= flags & VIEW_NAME_STATE_DB_MASK;
        } else if (rc == 1002) {
            view_dbid = 0;
        } else {
            *status = rc;
            return nullptr;
        }
    }
    if ((loaded & READDIR_VOB_LOADED) == 0 && !obj_isa_view_obj(dir)) {
        uint32_t dir_dbid = dir->dbid, elem = 0, obj_dbid = 0;
        obj_entry *de = dir->otype == CACHE_VER_OBJ ? obj_2elem(dir) : dir;
        uint32_t dir_elem = de != dir ? de->dbid : 0;
        tarn_vstat_t vstat;
        memset(&vstat, 0, sizeof vstat);
        int rc = ns_sync_lookup_obj(&dir->vob->replica_uuid, &dir_dbid, &dir_elem, name, &elem, &obj_dbid, &vstat);
        if (rc == 0) {
            state |= VIEW_NAME_STATE_IN_VOB;
            vob_dbid = obj_dbid;
        } else if (rc != static_cast<int>(kStatusAbsent) && !own_entry_stands(rc, view_dbid, state)) {
            // The view synchronisation's status is no name-space status.
            *status = 1001;
            return nullptr;
        }
    }
    *vob_dbid_out = vob_dbid;
    return cm_name(dir, path, name, vob_dbid, view_dbid, state, status);
}

// Whether the name, answered as the VOB object dbid, names another object
// in the view database now, none, or one an update has not confirmed: an
// update or another lookup replaced its version after it was read.
bool names_another(obj_entry *dir, const char *name, uint32_t dbid)
{
    uint32_t now = 0;
    vob_mtype_t mtype = 0;
    const int rc = ns_sync_version_lookup(&dir->vob->replica_uuid, dir->dbid, name, &now, &mtype);
    return rc == 1002 || rc == 1033 || (rc == 0 && now != dbid);
}

} // namespace

name_entry *lookup_cm_name(obj_entry *dir, const char *path, const char *name, int *status)
{
    NS_ASSERT_LOCKED();
    name_entry *e = lookup_held(dir, name, false);
    if (e != nullptr) {
        *status = 0;
        return e;
    }
    // The name and its version are read in separate transactions, and the
    // object is located by a third read: a version replaced in between is
    // gone by then. The name is resolved again on what it names now.
    for (int lookups = 1;; lookups++) {
        uint32_t vob_dbid = 0;
        e = resolve_name(dir, path, name, &vob_dbid, status);
        if (e != nullptr || vob_dbid == 0 || !names_another(dir, name, vob_dbid))
            return e;
        if (lookups == NS_SYNC_LOOKUPS_OF_A_CHANGING_NAME) {
            // "Modified by another process": the name changed each time.
            *status = 1034;
            return nullptr;
        }
        // The merged listing may hold the replaced version too.
        readdir_invalidate_name(dir, name, READDIR_SIDE_VOB);
    }
}

name_entry *cm_name(obj_entry *dir, const char *path, const char *name, uint32_t vob_dbid, uint32_t view_dbid,
                    uint32_t state, int *status)
{
    NS_ASSERT_LOCKED();
    if (dir->otype != CACHE_VER_OBJ) {
        ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(dir->mtype), obj_2str(dir));
        *status = 1008;
        return nullptr;
    }
    view_vob *vob = dir->vob;
    const bool root = dir->mtype == 1; // the root name under the not-found object
    if (path == nullptr) path = "";
    if (vob_dbid == 0) state &= ~VIEW_NAME_STATE_IN_VOB; // nothing to locate

    // 1. The VOB's object and whether it is checked out.
    obj_entry *vob_obj = nullptr;
    bool co = false;
    if ((state & VIEW_NAME_STATE_IN_VOB) != 0) {
        vob_obj = locate_dbid(vob, vob_dbid, 0, status);
        if (vob_obj == nullptr) return nullptr;
        co = obj_is_checkedout(vob_obj) != 0;
    }

    // 2. Bring the view database's entry in line with the checkout.
    if (!root && co != ((state & VIEW_NAME_STATE_CO) != 0) && (vob_obj == nullptr || vob_obj->mtype != 2)) {
        int rc = 0;
        if (co) {
            if (trace_on(1)) ns_trace(1, NS_M_CHECKOUT, where(dir, path).c_str(), name);
            if ((state & VIEW_NAME_STATE_VIEW_ENTRY) != 0) {
                state |= VIEW_NAME_STATE_CO;
                rc = tarn_db_state_set(dir, name, state);
            } else {
                state |= VIEW_NAME_STATE_CO | VIEW_NAME_STATE_WO_RECORD | VIEW_NAME_STATE_VIEW_ENTRY;
                rc = tarn_db_link(nullptr, dir, name, nullptr, state);
            }
        } else if ((state & VIEW_NAME_STATE_WO_RECORD) != 0) {
            state &= ~VIEW_NAME_STATE_DB_MASK;
            rc = tarn_db_unlink(nullptr, dir, name, state);
        } else {
            state &= ~(VIEW_NAME_STATE_WHITEOUT | VIEW_NAME_STATE_CO);
            rc = tarn_db_state_set(dir, name, state);
        }
        if (rc != 0) {
            obj_free(vob_obj);
            *status = rc;
            return nullptr;
        }
    }

    // 3. A usable view entry.
    obj_entry *target = nullptr;
    bool resolved = false;
    if (!root && (state & (VIEW_NAME_STATE_VIEW_ENTRY | VIEW_NAME_STATE_WO_RECORD)) == VIEW_NAME_STATE_VIEW_ENTRY &&
        view_dbid != 0) {
        int rc = 0;
        obj_entry *obj = locate_dbid(vob, view_dbid, 0, &rc);
        if (obj == nullptr && rc == 1087) {
            ns_warning(NS_M_STALE_PURGE, static_cast<unsigned long>(view_dbid), name, where(dir, path).c_str());
            state &= ~VIEW_NAME_STATE_DB_MASK;
            // The purge reports its own failure; the name resolves from the
            // VOB either way.
            (void)tarn_db_unlink(nullptr, dir, name, state);
            view_dbid = 0;
        } else if (obj == nullptr) {
            obj_free(vob_obj);
            *status = rc;
            return nullptr;
        } else if (co) {
            // A checked-out VOB name: the remote lookup decides, with this
            // object as the view's.
            view_dbid = obj->dbid;
            obj_free(obj);
        } else if (obj->mtype == 2 || obj->mtype == 5) {
            obj_entry *ver = loaded_version(vob, obj->dbid, &rc);
            obj_free(obj);
            if (ver == nullptr) {
                obj_free(vob_obj);
                *status = 1001;
                return nullptr;
            }
            state = VIEW_NAME_STATE_VIEW | (obj_is_checkedout(ver) ? VIEW_NAME_STATE_CO : 0u) | (state & 0x203c20u);
            target = ver;
            resolved = true;
        } else if (mtype_in(obj->mtype, {3, 6, 7, 8, 9, 19, 21, 22, 23, 26})) {
            state |= VIEW_NAME_STATE_VIEW;
            target = obj;
            resolved = true;
        } else {
            ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(obj->mtype), obj_2str(obj));
            obj_free(obj);
            obj_free(vob_obj);
            *status = 1008;
            return nullptr;
        }
    }

    if (!resolved && root) {
        // The root name: the version bound for the VOB's root.
        state = (state & 0x203c20u & ~0x21u) | (co ? 0x21u : 0u);
        target = vob_obj;
        vob_obj = nullptr;
        resolved = true;
    }

    if (!resolved) {
        // 4. Not in the VOB, or hidden by the view's entry: a negative entry.
        if ((state & VIEW_NAME_STATE_IN_VOB) == 0 || (!co && (state & VIEW_NAME_STATE_VIEW_ENTRY) != 0)) {
            obj_free(vob_obj);
            state |= VIEW_NAME_STATE_VIEW;
            if (trace_on(2)) ns_trace(2, NS_M_LOOKUP_NOT_FOUND, where(dir, path).c_str(), name, 0L);
            return make_entry(dir, name, nullptr, state, 0, status);
        }
        // 5. Ask the metadata again.
        uint32_t dir_dbid = dir->dbid, elem = 0, obj_dbid = 0;
        obj_entry *de = obj_2elem(dir);
        uint32_t dir_elem = de != dir ? de->dbid : 0;
        tarn_vstat_t vstat;
        memset(&vstat, 0, sizeof vstat);
        int rc = ns_sync_lookup_obj(&vob->replica_uuid, &dir_dbid, &dir_elem, name, &elem, &obj_dbid, &vstat);
        if (rc != 0) {
            obj_free(vob_obj);
            *status = 1001;
            return nullptr;
        }
        uint32_t low;
        if (vstat.checked_out)
            low = vstat.vstat.mtype == 3 && (state & VIEW_NAME_STATE_VIEW_ENTRY) == 0 ? 0x20u : 0x21u;
        else
            low = co || (state & VIEW_NAME_STATE_VIEW_ENTRY) != 0 ? 0x1u : 0u;
        state = (state & 0x203c20u & ~0x21u) | low;
        uint32_t target_dbid = obj_dbid;
        if ((state & VIEW_NAME_STATE_VIEW) != 0 && view_dbid != 0) target_dbid = view_dbid;
        // Without the view's own object (a checkout the view database has
        // only a white-out record of) the metadata's object stands for it:
        // the name exists and must not read as absent.
        if (trace_on(2)) {
            if (target_dbid != 0)
                ns_trace(2, NS_M_LOOKUP_FROM_VIEW, where(dir, path).c_str(), name, 0L,
                         static_cast<unsigned long>(target_dbid));
            else
                ns_trace(2, NS_M_LOOKUP_NOT_FOUND, where(dir, path).c_str(), name, 0L);
        }
        obj_free(vob_obj);
        vob_obj = nullptr;
        // 6. Locate the target.
        if (target_dbid != 0) {
            target = locate_dbid(vob, target_dbid, 0, status);
            if (target == nullptr) return nullptr;
        }
    }
    obj_free(vob_obj);
    return make_entry(dir, name, target, state, 0, status);
}

obj_entry *lookup_name(obj_entry *dir, const char *name, uint32_t *state, int *fresh, int *status)
{
    NS_ASSERT_LOCKED();
    if (fresh != nullptr) *fresh = 0;
    if (name == nullptr || name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        *status = 1072;
        return nullptr;
    }
    if (!is_ver_or_private(dir->mtype)) {
        ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(dir->mtype), obj_2str(dir));
        *status = 1008;
        return nullptr;
    }
    name_entry *e = lookup_cm_name(dir, "", name, status);
    if (e == nullptr) {
        if (state != nullptr && *state != 0x100000u) *state = 0;
        return nullptr;
    }
    return visible_target(e, state, fresh, status);
}

obj_entry *lookup_hm_name(obj_entry *dir, const char *name, int *status)
{
    NS_ASSERT_LOCKED();
    name_entry *e = lookup_held(dir, name, true);
    if (e == nullptr) {
        *status = 1008;
        return nullptr;
    }
    return visible_target(e, nullptr, nullptr, status);
}

obj_entry *lookup_root_ext(view_vob *vob, view_hm_warp_opt warp, int *status, int *fresh)
{
    NS_ASSERT_LOCKED();
    if (fresh != nullptr) *fresh = 0;
    if (warp == 1) {
        *status = bind_root(vob, nullptr);
        if (*status != 0) return nullptr;
        obj_inc_ref(vob->root_elem);
        if (fresh != nullptr) *fresh = 1;
        return vob->root_elem;
    }
    if (warp != 0 && warp != 2) {
        *status = 1072;
        return nullptr;
    }
    name_entry *e = root_name(vob, status);
    if (e == nullptr) return nullptr;
    return visible_target(e, nullptr, fresh, status);
}

obj_entry *lookup_dot_dot(obj_entry *obj, int history, int *fresh, int *status)
{
    NS_ASSERT_LOCKED();
    if (fresh != nullptr) *fresh = 0;
    *status = bind_root(obj->vob, nullptr);
    if (*status != 0) return nullptr;
    obj_entry *root = obj->vob->root_elem;
    bool is_root = obj == root;
    if (!is_root && history == 0 && obj->otype != CACHE_COVER_OBJ) is_root = obj_2elem(obj) == root;
    if (is_root) {
        obj_inc_ref(obj);
        if (fresh != nullptr) *fresh = 1;
        return obj;
    }
    name_entry *e = nullptr;
    if (history != 0) {
        e = find_by_target(obj, true, 0);
        if (e == nullptr) {
            *status = 1008;
            return nullptr;
        }
    } else {
        if (!is_ver_or_private(obj->mtype)) {
            ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(obj->mtype), obj_2str(obj));
            *status = 1008;
            return nullptr;
        }
        e = walk_parent(obj, nullptr, 0, 0, status);
        if (e == nullptr) return nullptr;
    }
    obj_entry *dir = e->dir;
    obj_inc_ref(dir);
    if (fresh != nullptr) *fresh = (e->flags & NAME_FLAG_FRESH) != 0 ? 1 : 0;
    lookup_nep_free(e);
    *status = 0;
    return dir;
}

name_entry *lookup_parent(obj_entry *obj, char *path, uint32_t size, int no_cache, int *status)
{
    NS_ASSERT_LOCKED();
    if (path == nullptr) {
        *status = 1072;
        return nullptr;
    }
    return walk_parent(obj, path, size, no_cache, status);
}

namespace {

// The parent walk from a directory the path walk has passed through: its
// own mark would end the walk at its first step, so it is lifted for the
// walk (which marks the object itself against loops) and put back.
name_entry *walk_parent_of_marked(obj_entry *obj, int *status)
{
    const uint16_t mark = static_cast<uint16_t>(obj->flags & OBJ_FLAG_WALK);
    obj->flags &= static_cast<uint16_t>(~OBJ_FLAG_WALK);
    name_entry *e = walk_parent(obj, nullptr, 0, 0, status);
    obj->flags |= mark;
    return e;
}

} // namespace

int lookup_gpath(obj_entry *obj, int history, uint32_t size, char *buf)
{
    NS_ASSERT_LOCKED();
    if (buf == nullptr || size == 0) return 1072;
    // The root ends the walk: know it.
    int bound = bind_root(obj->vob, nullptr);
    if (bound != 0) {
        buf[0] = '\0';
        ns_error(NS_M_GPATH, obj_2str(obj), tbs_strerror(bound));
        return bound;
    }
    stg_area_t area = stg_create_area(256);
    if (area == STG_AREA_NULL) return 1008;
    ks_stack_t *stack = stack_create(area, 8);
    if (stack == nullptr) {
        stg_delete_area(&area);
        return 1008;
    }
    // Directories passed through carry the walk mark: a name in one of them
    // is not taken again, so that the walk cannot loop. The marked ones are
    // kept to unmark them at the end.
    obj_entry *marked[512];
    size_t nmarked = 0;

    uint32_t pos = size - 1;
    buf[pos] = '\0';
    obj_entry *cur = obj;
    obj_inc_ref(cur);
    int rc = 0;
    for (;;) {
        if (cur->mtype == 9) {
            rc = 1002;
            break;
        }
        if (is_root_elem(cur) || (history == 0 && cur->otype != CACHE_COVER_OBJ && obj_2elem(cur) != cur &&
                                  is_root_elem(obj_2elem(cur))))
            break; // at the VOB's root
        if (cur->otype == CACHE_ELEM_OBJ) {
            // A point to come back to when the way above it ends nowhere.
            if (stack_push(stack, cur) != 0 ||
                stack_push(stack, reinterpret_cast<void *>(static_cast<uintptr_t>(pos))) != 0) {
                rc = 1008;
                break;
            }
            obj_inc_ref(cur);
        }
        // The entry naming cur: history-mode first, then normal, in a
        // directory not yet passed through.
        name_entry *e = nullptr;
        for (int h = 1; h >= 0 && e == nullptr; --h) {
            for (name_entry *c = target_head(cur); c != nullptr; c = c->target_link) {
                if (is_history(c) != (h == 1) || c->dir == cur || not_visible(c->state) ||
                    (c->dir->flags & OBJ_FLAG_WALK) != 0)
                    continue;
                e = c;
                hold(e);
                break;
            }
        }
        if (e == nullptr && cur->otype != CACHE_ELEM_OBJ) {
            int st = 0;
            e = walk_parent_of_marked(cur, &st);
            if (e != nullptr && (e->dir->flags & OBJ_FLAG_WALK) != 0) {
                lookup_nep_free(e);
                e = nullptr;
            }
            if (e == nullptr && st != 1013 && st != 0) {
                rc = st;
                break;
            }
        }
        if (e == nullptr) {
            // Back to the last element met, to try another of its names.
            void *p = nullptr, *o = nullptr;
            if (stack_pop(stack, &p) != 0 || stack_pop(stack, &o) != 0) {
                rc = 1013;
                break;
            }
            obj_entry *back = static_cast<obj_entry *>(o);
            if (back == cur) {
                // cur itself was just pushed: try its parent listing once.
                obj_free(back);
                int st = 0;
                e = walk_parent_of_marked(cur, &st);
                if (e != nullptr && (e->dir->flags & OBJ_FLAG_WALK) != 0) {
                    lookup_nep_free(e);
                    e = nullptr;
                }
                if (e == nullptr) {
                    if (stack_pop(stack, &p) != 0 || stack_pop(stack, &o) != 0) {
                        rc = st != 0 && st != 1013 ? st : 1013;
                        break;
                    }
                    back = static_cast<obj_entry *>(o);
                }
            }
            if (e == nullptr) {
                pos = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
                obj_free(cur);
                cur = back; // its reference moves from the stack
                continue;
            }
        }
        obj_entry *dir = e->dir;
        bool at_root = dir->mtype == 1;
        if (!at_root) {
            size_t n = strlen(e->name);
            if (pos < n + 1) {
                lookup_nep_free(e);
                rc = 1084;
                break;
            }
            pos -= static_cast<uint32_t>(n);
            memcpy(buf + pos, e->name, n);
            buf[--pos] = '\\';
        }
        obj_inc_ref(dir);
        lookup_nep_free(e);
        obj_free(cur);
        cur = dir;
        if (at_root) break;
        if ((cur->flags & OBJ_FLAG_WALK) == 0 && nmarked < sizeof marked / sizeof marked[0]) {
            cur->flags |= OBJ_FLAG_WALK;
            marked[nmarked++] = cur;
            obj_inc_ref(cur);
        } else if (nmarked >= sizeof marked / sizeof marked[0]) {
            rc = 1084; // deeper than any path the buffer could hold
            break;
        }
    }
    obj_free(cur);
    void *p = nullptr, *o = nullptr;
    while (stack_pop(stack, &p) == 0 && stack_pop(stack, &o) == 0)
        obj_free(static_cast<obj_entry *>(o));
    for (size_t i = 0; i < nmarked; ++i) {
        marked[i]->flags &= static_cast<uint16_t>(~OBJ_FLAG_WALK);
        obj_free(marked[i]);
    }
    stack_destroy(stack);
    stg_delete_area(&area);
    if (rc == 0) {
        memmove(buf, buf + pos, size - pos);
    } else {
        buf[0] = '\0';
        if (rc != 1013) ns_error(NS_M_GPATH, obj_2str(obj), tbs_strerror(rc));
    }
    return rc;
}

obj_entry *lookup_revalidate(obj_entry *obj, int *status)
{
    NS_ASSERT_LOCKED();
    name_entry *e = nullptr;
    if (obj->mtype == 2) {
        e = walk_parent(obj, nullptr, 0, 0, status);
        if (e == nullptr) return nullptr;
    } else if (obj->mtype == 3) {
        e = find_by_target(obj, false, 0);
        if (e == nullptr) {
            obj_entry *elem = obj->otype == CACHE_COVER_OBJ ? obj : obj_2elem(obj);
            if (elem != obj) e = walk_parent(elem, nullptr, 0, 0, status);
        }
    }
    if (e == nullptr) {
        obj_inc_ref(obj);
        *status = 0;
        return obj;
    }
    obj_entry *target = e->ver;
    if (not_visible(e->state)) {
        *status = invisible_status(e->state);
        lookup_nep_free(e);
        return nullptr;
    }
    obj_inc_ref(target);
    lookup_nep_free(e);
    *status = 0;
    return target;
}

void lookup_nep_free(name_entry *e)
{
    NS_ASSERT_LOCKED();
    if (e == nullptr) return;
    PFM_ASSERT(e->ref_cnt != 0);
    e->flags |= NAME_FLAG_REFERENCED;
    e->ref_cnt -= 1;
    obj_free(e->ver);
    if (e->ref_cnt == 0 && (e->flags & kFlagOrphan) != 0) free(e);
}

// ---------------------------------------------------- view-private changes

void lookup_invalidate(obj_entry *dir, const char *name)
{
    NS_ASSERT_LOCKED();
    if (dir == nullptr || name == nullptr) return;
    drop_name(dir, name);
    readdir_invalidate_name(dir, name, READDIR_SIDE_VIEW | READDIR_SIDE_VOB);
}

void lookup_view_add(int, int, const char *name, obj_entry *dir, const char *, obj_entry *obj, uint32_t state,
                     uint32_t cookie, uint32_t dbid)
{
    NS_ASSERT_LOCKED();
    if (dir == nullptr || name == nullptr) return;
    // A negative entry lends its rule and state to the new name.
    bool lent = false;
    uint32_t old_state = 0, rule = 0;
    if (g_buckets != nullptr) {
        for (name_entry *e = g_buckets[bucket_of(dir->dbid, name)]; e != nullptr; e = e->hash_link) {
            if (e->dir == dir && strcmp(e->name, name) == 0 && (e->state & 0x10210eu) == VIEW_NAME_STATE_NOT_FOUND) {
                lent = true;
                old_state = e->state;
                rule = e->rule;
                break;
            }
        }
    }
    drop_name(dir, name);
    if (!lent) {
        readdir_invalidate_name(dir, name, READDIR_SIDE_VIEW);
        return;
    }
    uint32_t new_state = (state & VIEW_NAME_STATE_DB_MASK) |
                         ((state & 0x1400u) == VIEW_NAME_STATE_VIEW_ENTRY ? VIEW_NAME_STATE_VIEW : 0u) |
                         (old_state & 0xffcfe2d1u);
    if (obj != nullptr && mtype_in(obj->mtype, {7, 9, 19, 21, 22, 23, 26})) {
        int rc = 0;
        obj_inc_ref(obj);
        name_entry *e = make_entry(dir, name, obj, new_state, rule, &rc);
        lookup_nep_free(e); // the cache keeps it
    }
    // Never resolved here (this runs inside the view database's change):
    // the listing merges the name at its next read.
    if (readdir_view_add(dir, dbid, name, cookie, new_state) != 0)
        readdir_invalidate_name(dir, name, READDIR_SIDE_VIEW);
}

void lookup_view_rm(obj_entry *dir, const char *name, unsigned flags)
{
    NS_ASSERT_LOCKED();
    if (dir == nullptr || name == nullptr) return;
    bool lent = false;
    uint32_t rule = 0;
    if (g_buckets != nullptr) {
        for (name_entry *e = g_buckets[bucket_of(dir->dbid, name)]; e != nullptr; e = e->hash_link) {
            if (e->dir == dir && strcmp(e->name, name) == 0 && (e->state & 0x10310fu) == 0x1001u) {
                lent = true;
                rule = e->rule;
                break;
            }
        }
    }
    drop_name(dir, name);
    readdir_view_rm(dir, name, flags);
    if (lent) {
        // The name was the view's alone: it is now absent.
        int rc = 0;
        name_entry *e = make_entry(dir, name, nullptr, flags, rule, &rc);
        lookup_nep_free(e);
    }
}

// ------------------------------------------------------------ invalidation

void lookup_invalidate_oid(view_vob *vob, const tbs_oid_t *dir_oid, const char *name)
{
    NS_ASSERT_LOCKED();
    obj_entry *dir = obj_get_by_oid(vob, dir_oid, 0);
    if (dir == nullptr) return;
    if (dir->otype == CACHE_ELEM_OBJ) {
        for (obj_entry *v = dir->child; v != nullptr; v = v->sibling)
            lookup_invalidate(v, name);
    } else {
        lookup_invalidate(dir, name);
    }
    obj_free(dir);
}

void lookup_invalidate_not_found(view_vob *vob)
{
    NS_ASSERT_LOCKED();
    obj_entry *nf = vob->not_found;
    if (nf == nullptr) return;
    for (name_entry *e = target_head(nf); e != nullptr;) {
        name_entry *next = e->target_link;
        stats().flushes += 1;
        drop_entry(e);
        e = next;
    }
}

void lookup_flush_names2obj(obj_entry *obj, int history_only)
{
    NS_ASSERT_LOCKED();
    drop_names_of(obj, history_only);
    if (obj->readdir_list != nullptr) {
        readdir_dispose(static_cast<readdir_root *>(obj->readdir_list));
        readdir_cache_stats.flushes += 1;
    }
}

void lookup_invalidate_root(view_vob *vob)
{
    NS_ASSERT_LOCKED();
    obj_entry *root = vob->root_elem;
    if (root == nullptr) return;
    obj_inc_ref(root);
    obj_flush(root); // unsets the VOB's link and drops its reference
}

void lookup_flush_build_session(uint32_t id)
{
    NS_ASSERT_LOCKED();
    if (id == kNoSession) return;
    for (uint32_t i = 0; i < g_nbuckets; ++i) {
        name_entry **pp = &g_buckets[i];
        while (*pp != nullptr) {
            name_entry *e = *pp;
            bool had = false;
            for (uint32_t &s : e->sessions)
                if (s == id) {
                    s = kNoSession;
                    had = true;
                }
            if (had && e->sessions[0] == kNoSession && e->sessions[1] == kNoSession &&
                (e->flags & NAME_FLAG_FRESH) == 0) {
                stats().flushes += 1;
                drop_entry(e);
            } else {
                pp = &e->hash_link;
            }
        }
    }
}

void lookup_event_flush_dir(view_vob *vob, uint32_t dbid, int history_only)
{
    NS_ASSERT_LOCKED();
    obj_entry *dir = obj_get(vob, dbid);
    if (dir == nullptr) {
        fstat_update_lvut(vob, nullptr, 2);
        return;
    }
    if (trace_on(2)) ns_trace(2, NS_M_FLUSH_DIR, obj_2str(dir));
    drop_names_of(dir, history_only);
    readdir_invalidate_name(dir, "", READDIR_SIDE_VOB);
    fstat_update_lvut(vob, dir, 4);
    fstat_flush(dir);
    obj_free(dir);
}

// ------------------------------------------------------------------ prints

void print_lookup_cache(FILE *out)
{
    NS_ASSERT_LOCKED();
    print_banner(out, "Name Cache \n");
    for (uint32_t i = 0; i < g_nbuckets; ++i)
        for (const name_entry *e = g_buckets[i]; e != nullptr; e = e->hash_link)
            print_entry(out, i, e);
    print_banner(out, "ENOENT Name Cache \n");
    vob_for_each(print_enoents_cb, out);
}

void print_enoents(FILE *out, view_vob *vob)
{
    NS_ASSERT_LOCKED();
    if (vob->not_found == nullptr) return;
    for (const name_entry *e = target_head(vob->not_found); e != nullptr; e = e->target_link)
        print_entry(out, bucket_of(e->dir->dbid, e->name), e);
}
