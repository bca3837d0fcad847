// The directory listing cache and the driver's directory reads.
//
// One listing per directory merges the names of the directory's VOB version
// (cookies up to READDIR_VOB_COOKIE_MAX, from the metadata) with those the
// view database holds for it (higher cookies). Nodes form a doubly linked
// list in cookie order; a string table per side maps a name to its node.
// Listings not in use sit on an LRU list, most recently used first; a
// listing being read is pinned on the busy list and never evicted.
//
// Reads call out (metadata, view database, name resolution) while they walk
// a listing, and those calls may add, remove or invalidate its nodes, or
// dispose of the whole listing. A walk therefore registers a cursor that
// node removal moves back to the previous node, pins the listing, and looks
// nodes up again by name after each call instead of keeping pointers.
#include "ns_readdir.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ks/hash.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ns/ns_rpc.h"
#include "ns/ns_sync.h"
#include "ns_entry.h"
#include "ns_fstat.h"
#include "ns_locate.h"
#include "ns_lookup.h"
#include "ns_msgs.h"
#include "ns_mutex.h"
#include "ns_obj.h"
#include "odfs/tnadb/tarn_db.h"
#include "tbs/tbs_status.h"

namespace {

const uint32_t kRootSize = 32;        // accounted bytes of a listing root
const uint32_t kNodeOverhead = 17;    // accounted bytes of a node beyond its name
const uint32_t kTableSize = 100;      // initial buckets of a side's table
const unsigned long kTableChain = 2;  // average chain at which a table grows
const int kMaxPasses = 4;             // merge and read passes before giving up
const uint32_t kFirstViewCookie = 2;  // view-database reads start after it
const uint32_t kDotDotCookie = 2;     // the cookie ".." carries
const uint32_t kAgentAbsent = 20002;  // metadata status: nothing there
const uint32_t kRecHeader = offsetof(view_db_readdir_entry, name);
const uint32_t kDotReclen = 16;       // "." and ".." as view_dirent
const uint32_t kExtDotReclen = 60;    // "." as view_dirent_ext
const uint32_t kExtDotDotReclen = 64; // ".." as view_dirent_ext
const uint32_t kExtFlagsMask = 0x1F03FFu;
const uint32_t kExtViewObj = 0x1u;    // "." or ".." is a view object
const uint32_t kExtUnresolved = 0x8u; // the name could not be resolved
const uint32_t kWantParent = 0x2u;    // "." carries its own name entry
const uint32_t kEntryBit200 = 0x200u; // passed from the resolved entry to the VOB node
const uint32_t kViewBits = VIEW_NAME_STATE_DB_MASK;
const uint32_t kShown = READDIR_NODE_VISIBLE | READDIR_NODE_HIDDEN;
const uint32_t kLoaded = READDIR_VOB_LOADED | READDIR_VIEW_LOADED;

// Byte offsets of the packed driver records.
const size_t kDeFileid = 0, kDeCookie = 4, kDeReclen = 8, kDeNamlen = 10, kDeName = 12;
const size_t kDxFileid = 0, kDxCookie = 4, kDxFlags = 8, kDxRule = 12, kDxElemOid = 16, kDxElemMtype = 32,
             kDxVerOid = 36, kDxVerMtype = 52, kDxNamlen = 56, kDxName = 58;

} // namespace

struct readdir_node {
    readdir_node *next;
    readdir_node *prev;
    uint32_t dbid; // for a covered name, the VOB object's
    uint32_t cookie;
    uint32_t flags; // name state, plus READDIR_NODE_VISIBLE and _HIDDEN
    uint32_t len;
    char name[1]; // NUL-terminated, allocated to its length
};

// A walk over a listing: the last node dealt with (null: none yet). Removing
// that node moves the cursor to the node before it.
struct readdir_cursor {
    readdir_node *node;
    readdir_cursor *next;
};

struct readdir_list_head {
    readdir_root *first;
    readdir_root *last;
};

struct readdir_root {
    obj_entry *dir; // holds a reference; dir->readdir_list points back
    readdir_root *lru_next, *lru_prev;
    readdir_list_head *owner; // the LRU list or the busy list; null once disposed
    hash_table_t *view_tab;   // name -> node, view side
    hash_table_t *vob_tab;    // name -> node, VOB side
    readdir_node *head, *tail;
    uint32_t flags;
    readdir_node *resume; // where the last read began
    readdir_cursor *cursors;
    uint32_t busy;  // pins held by reads
    bool disposed;  // disposed while pinned; freed with the last pin
};

namespace {

readdir_list_head g_lru;  // listings not in use, most recently used first
readdir_list_head g_busy; // listings being read

// ---- Lists ----------------------------------------------------------------

void list_unlink(readdir_root *r)
{
    readdir_list_head *l = r->owner;
    if (l == nullptr) return;
    if (r->lru_prev) r->lru_prev->lru_next = r->lru_next;
    else l->first = r->lru_next;
    if (r->lru_next) r->lru_next->lru_prev = r->lru_prev;
    else l->last = r->lru_prev;
    r->lru_next = r->lru_prev = nullptr;
    r->owner = nullptr;
}

void list_push_front(readdir_list_head *l, readdir_root *r)
{
    list_unlink(r);
    r->lru_prev = nullptr;
    r->lru_next = l->first;
    if (l->first) l->first->lru_prev = r;
    else l->last = r;
    l->first = r;
    r->owner = l;
}

bool is_view_cookie(uint32_t cookie) { return cookie > READDIR_VOB_COOKIE_MAX; }

hash_table_t *table_of(readdir_root *r, uint32_t cookie) { return is_view_cookie(cookie) ? r->view_tab : r->vob_tab; }

readdir_node *table_find(hash_table_t *t, const char *name)
{
    void *data = nullptr;
    if (t == nullptr || !hash_str_lookup(t, name, nullptr, &data)) return nullptr;
    readdir_node *n;
    memcpy(&n, data, sizeof n);
    return n;
}

// ---- Nodes ----------------------------------------------------------------

void node_unmap(readdir_root *r, readdir_node *n)
{
    hash_table_t *t = table_of(r, n->cookie);
    if (table_find(t, n->name) == n && !hash_str_free(t, n->name, nullptr, nullptr))
        ns_error(NS_M_HASH_FREE);
}

void node_remove(readdir_root *r, readdir_node *n)
{
    if (r->resume == n) r->resume = n->prev;
    for (readdir_cursor *c = r->cursors; c; c = c->next)
        if (c->node == n) c->node = n->prev;
    if (n->prev) n->prev->next = n->next;
    else r->head = n->next;
    if (n->next) n->next->prev = n->prev;
    else r->tail = n->prev;
    node_unmap(r, n);
    readdir_cache_stats.size -= n->len + kNodeOverhead;
    free(n);
}

// Inserts (dbid, cookie, flags, name) after pos (null: at the head). Nodes
// behind pos with a lower cookie go; an equal node is kept with the new
// flags. The node, or null when no memory (status 1008).
readdir_node *insert_after(readdir_root *r, readdir_node *pos, uint32_t dbid, uint32_t cookie, uint32_t flags,
                           const char *name, uint32_t len, int *status)
{
    r->flags &= ~READDIR_MERGED;
    readdir_node *next = pos ? pos->next : r->head;
    while (next && next->cookie < cookie) {
        readdir_node *after = next->next;
        node_remove(r, next);
        next = after;
    }
    if (next && next->cookie == cookie && next->dbid == dbid && next->len == len &&
        memcmp(next->name, name, len) == 0) {
        next->flags = flags;
        return next;
    }
    readdir_node *n = static_cast<readdir_node *>(malloc(offsetof(readdir_node, name) + len + 1));
    if (n == nullptr) {
        ns_error(NS_M_NO_MEMORY);
        *status = 1008;
        return nullptr;
    }
    n->dbid = dbid;
    n->cookie = cookie;
    n->flags = flags;
    n->len = len;
    memcpy(n->name, name, len);
    n->name[len] = '\0';
    n->prev = pos;
    n->next = next;
    if (pos) pos->next = n;
    else r->head = n;
    if (next) next->prev = n;
    else r->tail = n;
    readdir_cache_stats.size += len + kNodeOverhead;

    // A name already mapped (an older node of it) is mapped to the new node;
    // keys are the nodes' own names, so the old cell goes first.
    hash_table_t *t = table_of(r, cookie);
    if (hash_str_lookup(t, n->name, nullptr, nullptr) && !hash_str_free(t, n->name, nullptr, nullptr))
        ns_error(NS_M_HASH_FREE);
    void *data = nullptr;
    if (hash_str_enter(t, n->name, nullptr, &data) != 0 || data == nullptr)
        ns_error(NS_M_HASH_ADD);
    else
        memcpy(data, &n, sizeof n);
    return n;
}

// The last node of the VOB side (null when it has none).
readdir_node *last_vob_node(readdir_root *r)
{
    readdir_node *n = r->tail;
    while (n && is_view_cookie(n->cookie)) n = n->prev;
    return n;
}

// Removes the nodes behind pos that belong to a side being reloaded: those
// up to max_cookie.
void remove_behind(readdir_root *r, readdir_node *pos, uint32_t max_cookie)
{
    readdir_node *n = pos ? pos->next : r->head;
    while (n && n->cookie <= max_cookie) {
        readdir_node *after = n->next;
        node_remove(r, n);
        n = after;
    }
}

// The first node with a cookie above c, found from the last read's start.
readdir_node *seek_after(readdir_root *r, uint32_t c)
{
    readdir_node *n = r->resume ? r->resume : r->head;
    while (n && n->prev && n->prev->cookie > c) n = n->prev;
    while (n && n->cookie <= c) n = n->next;
    return n;
}

// ---- Cursors and pins -----------------------------------------------------

class cursor_scope {
public:
    cursor_scope(readdir_root *r, readdir_node *at) : r_(r)
    {
        c_.node = at;
        c_.next = r->cursors;
        r->cursors = &c_;
    }
    ~cursor_scope()
    {
        for (readdir_cursor **p = &r_->cursors; *p; p = &(*p)->next)
            if (*p == &c_) {
                *p = c_.next;
                break;
            }
    }
    cursor_scope(const cursor_scope &) = delete;
    cursor_scope &operator=(const cursor_scope &) = delete;
    // The node after the cursor.
    readdir_node *next() const { return c_.node ? c_.node->next : r_->head; }
    readdir_node *node() const { return c_.node; }
    void set(readdir_node *n) { c_.node = n; }

private:
    readdir_root *r_;
    readdir_cursor c_;
};

void pin(readdir_root *r)
{
    if (r->busy++ == 0) list_push_front(&g_busy, r);
}

// Releases a pin; the last one puts the listing at the head of the LRU list
// (or frees a listing disposed meanwhile).
void unpin(readdir_root *r)
{
    PFM_ASSERT(r->busy > 0);
    if (--r->busy != 0) return;
    if (r->disposed) {
        free(r);
        return;
    }
    list_push_front(&g_lru, r);
}

void free_nodes(readdir_root *r)
{
    for (readdir_node *n = r->head; n;) {
        readdir_node *next = n->next;
        readdir_cache_stats.size -= n->len + kNodeOverhead;
        free(n);
        n = next;
    }
    r->head = r->tail = r->resume = nullptr;
    for (readdir_cursor *c = r->cursors; c; c = c->next) c->node = nullptr;
    if (r->view_tab) hash_delete_ht(&r->view_tab);
    if (r->vob_tab) hash_delete_ht(&r->vob_tab);
    r->view_tab = r->vob_tab = nullptr;
}

bool has_dir_mtype(vob_mtype_t m, bool merge)
{
    switch (m) {
    case 3: case 19: case 21: case 22: case 23: case 26: return true;
    case 6: case 8: return !merge;
    default: return false;
    }
}


// ---- Loading ----------------------------------------------------------------

struct view_load {
    readdir_root *r;
    cursor_scope *pos;
    obj_entry *dir;
};

int read_view_chunk(void *arg, uint32_t cookie, char *buf, uint32_t size, uint32_t *used, int *eof)
{
    view_load *l = static_cast<view_load *>(arg);
    return tarn_db_readdir(l->dir, cookie, reinterpret_cast<view_db_readdir_entry *>(buf), size, used, eof);
}

// One view-database record into the listing. A cover takes the dbid of the
// VOB object it covers; a cover whose VOB object has gone is whited out and
// left out of the listing.
int load_view_rec(void *arg, const readdir_db_rec *rec)
{
    view_load *l = static_cast<view_load *>(arg);
    std::string name(rec->name, rec->name_len);
    uint32_t dbid = rec->dbid;
    if (dbid != 0 && ns_mtype_is_cover(rec->mtype)) {
        int st = 0;
        obj_entry *obj = locate_dbid(l->dir->vob, dbid, 0, &st);
        if (l->r->disposed) return 1001;
        if (obj != nullptr) {
            dbid = obj->dbid;
            obj_free(obj);
        } else {
            ns_warning(NS_M_COVER_FETCH, obj_2str(l->dir), name.c_str(), tbs_strerror(st));
            if (st == 1087) {
                ns_warning(NS_M_STALE_WHITEOUT, static_cast<unsigned long>(rec->dbid), name.c_str(),
                           obj_2str(l->dir));
                view_build_rec build{};
                int rc = tarn_db_unlink(&build, l->dir, name.c_str(), rec->state);
                if (l->r->disposed) return 1001;
                return rc;
            }
        }
    } else if (dbid != 0 && !ns_mtype_is_view_private(rec->mtype)) {
        ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(rec->mtype), tarn_dbid2str(l->dir->vob, dbid));
    }
    int st = 0;
    readdir_node *n =
        insert_after(l->r, l->pos->node(), dbid, rec->cookie, rec->state, name.c_str(), rec->name_len, &st);
    if (n == nullptr) return st;
    l->pos->set(n);
    return 0;
}

int load_vob_side(readdir_root *r, obj_entry *dir, cursor_scope &pos)
{
    std::vector<ns_sync_dirent> names;
    uint32_t dbid = dir->dbid;
    int st = ns_sync_readdir_obj(&dir->vob->replica_uuid, &dbid, &names);
    if (r->disposed) return 1001;
    if (st == static_cast<int>(kAgentAbsent)) names.clear();
    else if (st != 0) return 1001;
    // The remote listing must be usable as it stands: cookies ascending from
    // above "..", names non-empty C strings. A name at cookie 2 or below
    // could never be reached by a driver resuming after "..".
    uint32_t prev = kDotDotCookie;
    for (const ns_sync_dirent &d : names) {
        if (d.cookie <= prev || d.cookie > READDIR_VOB_COOKIE_MAX || d.name.empty() ||
            d.name.find('\0') != std::string::npos)
            return 1001;
        prev = d.cookie;
    }
    for (const ns_sync_dirent &d : names) {
        readdir_node *n = insert_after(r, pos.node(), d.dbid, d.cookie, VIEW_NAME_STATE_IN_VOB, d.name.c_str(),
                                       static_cast<uint32_t>(d.name.size()), &st);
        if (n == nullptr) return st;
        pos.set(n);
    }
    remove_behind(r, pos.node(), READDIR_VOB_COOKIE_MAX);
    return 0;
}

void lru_trim(void)
{
    while (readdir_cache_stats.size > readdir_max && g_lru.last != nullptr) {
        readdir_cache_stats.ejects++;
        readdir_dispose(g_lru.last);
    }
}

// Makes sure the directory has a listing with both sides loaded and pins
// it. On failure the listing is disposed.
int readdir_load(obj_entry *dir, readdir_root **out)
{
    *out = nullptr;
    readdir_cache_stats.requests++;
    readdir_root *r = static_cast<readdir_root *>(dir->readdir_list);
    if (r != nullptr && (r->flags & kLoaded) == kLoaded) {
        readdir_cache_stats.hits++;
        pin(r);
        *out = r;
        return 0;
    }
    if (!has_dir_mtype(dir->mtype, false)) {
        ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(dir->mtype), obj_2str(dir));
        return 1008;
    }
    if (r == nullptr) {
        r = static_cast<readdir_root *>(calloc(1, sizeof *r));
        if (r != nullptr) {
            readdir_cache_stats.size += kRootSize;
            readdir_cache_stats.count++;
            r->dir = dir;
            obj_inc_ref(dir);
            dir->readdir_list = r;
            r->view_tab = hash_str_create(kTableSize, sizeof(void *), 0);
            r->vob_tab = hash_str_create(kTableSize, sizeof(void *), 0);
        }
        if (r == nullptr || r->view_tab == nullptr || r->vob_tab == nullptr) {
            ns_error(NS_M_NO_MEMORY);
            if (r != nullptr) readdir_dispose(r);
            return 1008;
        }
        hash_set_dynamic(r->view_tab, kTableChain);
        hash_set_dynamic(r->vob_tab, kTableChain);
    }
    pin(r);

    int st = 0;
    {
        cursor_scope pos(r, nullptr);
        if (!obj_isa_view_obj(dir)) {
            if (r->flags & READDIR_VOB_LOADED) pos.set(last_vob_node(r));
            else st = load_vob_side(r, dir, pos);
        }
        if (st == 0 && !r->disposed) {
            if (r->flags & READDIR_VIEW_LOADED) {
                pos.set(r->tail);
            } else if (obj_2view_obj(dir) != nullptr) {
                view_load l{r, &pos, dir};
                st = readdir_read_chunks(read_view_chunk, &l, load_view_rec, &l);
            }
            if (st == 0 && !r->disposed) remove_behind(r, pos.node(), UINT32_MAX);
        }
    }
    if (st == 0 && r->disposed) st = 1001;
    if (st != 0) {
        readdir_dispose(r);
        unpin(r);
        return st;
    }
    r->flags |= kLoaded;
    lru_trim();
    *out = r;
    return 0;
}

// ---- Merging ----------------------------------------------------------------

// One merge pass: decides which of each pair of same-named nodes is
// visible. Pairs already decided are left alone; the rest are resolved
// through the name cache, which may change the listing and unset the merged
// bit again (the caller then loads and merges once more).
int merge_pass(readdir_root *r)
{
    obj_entry *dir = r->dir;
    if (r->flags & READDIR_MERGED) return 0;
    if (!has_dir_mtype(dir->mtype, true)) {
        ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(dir->mtype), obj_2str(dir));
        return 1008;
    }
    {
        r->flags |= READDIR_MERGED;
        cursor_scope cur(r, nullptr);
        for (readdir_node *n = cur.next(); n; n = cur.next()) {
            cur.set(n);
            if (is_view_cookie(n->cookie)) {
                if (!(n->flags & kShown)) n->flags |= READDIR_NODE_VISIBLE;
                continue;
            }
            readdir_node *twin = table_find(r->view_tab, n->name);
            if (twin == nullptr) {
                n->flags = (n->flags & ~READDIR_NODE_HIDDEN) | READDIR_NODE_VISIBLE;
                continue;
            }
            if ((n->flags & kShown) && (twin->flags & kShown)) continue;
            n->flags &= ~kShown;
            twin->flags &= ~kShown;
            std::string name(n->name, n->len);
            uint32_t state = (n->flags & VIEW_NAME_STATE_IN_VOB) | (twin->flags & kViewBits);
            int st = 0;
            name_entry *e = cm_name(dir, "", name.c_str(), n->dbid, twin->dbid, state, &st);
            if (r->disposed) {
                if (e) lookup_nep_free(e);
                return 1001;
            }
            if (e == nullptr) {
                ns_error(NS_M_LOOKUP_IN, name.c_str(), obj_2str(dir), tbs_strerror(st));
                r->flags &= ~READDIR_MERGED;
                return st != 0 ? st : 1001;
            }
            // The resolution may have replaced either node: find both again.
            readdir_node *vob_node = table_find(r->vob_tab, name.c_str());
            readdir_node *view_node = table_find(r->view_tab, name.c_str());
            if (vob_node && view_node) {
                readdir_node *shown = (e->state & VIEW_NAME_STATE_VIEW) ? view_node : vob_node;
                readdir_node *hidden = shown == vob_node ? view_node : vob_node;
                shown->flags = (shown->flags & ~READDIR_NODE_HIDDEN) | READDIR_NODE_VISIBLE;
                hidden->flags = (hidden->flags & ~READDIR_NODE_VISIBLE) | READDIR_NODE_HIDDEN;
                vob_node->flags |= e->state & kEntryBit200;
            } else {
                r->flags &= ~READDIR_MERGED;
            }
            lookup_nep_free(e);
        }
    }
    return 0;
}

// Loads the listing and, in normal mode, merges it until a pass leaves it
// loaded and merged; the listing comes back pinned. Resolving names can
// invalidate what was just loaded: after kMaxPasses attempts the read gives
// up with 1001 rather than go on for ever.
int readdir_prepare(obj_entry *dir, int history, readdir_root **out)
{
    *out = nullptr;
    for (int pass = 0; pass < kMaxPasses; pass++) {
        readdir_root *r = nullptr;
        int st = readdir_load(dir, &r);
        if (st != 0) return st;
        if (history) {
            *out = r;
            return 0;
        }
        st = merge_pass(r);
        if (st != 0) {
            unpin(r);
            return st;
        }
        if (!r->disposed && (r->flags & (kLoaded | READDIR_MERGED)) == (kLoaded | READDIR_MERGED)) {
            *out = r;
            return 0;
        }
        unpin(r);
    }
    return 1001;
}

// ---- Records ----------------------------------------------------------------

void put32(char *p, uint32_t v) { memcpy(p, &v, 4); }
void put16(char *p, uint16_t v) { memcpy(p, &v, 2); }

void put_dirent(char *p, uint32_t fileid, uint32_t cookie, const char *name, uint32_t len)
{
    uint32_t reclen = VIEW_DIRENT_RECLEN(len);
    memset(p, 0, reclen);
    put32(p + kDeFileid, fileid);
    put32(p + kDeCookie, cookie);
    put16(p + kDeReclen, static_cast<uint16_t>(reclen));
    put16(p + kDeNamlen, static_cast<uint16_t>(len));
    memcpy(p + kDeName, name, len);
}

struct ext_rec {
    uint32_t fileid = 0, cookie = 0, flags = 0, rule = 0;
    tbs_oid_t elem_oid{};
    uint32_t elem_mtype = 0;
    tbs_oid_t ver_oid{};
    uint32_t ver_mtype = 0;
};

uint32_t ext_reclen(uint32_t len) { return VIEW_DIRENT_EXT_RECLEN(len); }

void put_dirent_ext(char *p, const ext_rec &x, const char *name, uint32_t len)
{
    memset(p, 0, ext_reclen(len));
    put32(p + kDxFileid, x.fileid);
    put32(p + kDxCookie, x.cookie);
    put32(p + kDxFlags, x.flags);
    put32(p + kDxRule, x.rule);
    memcpy(p + kDxElemOid, &x.elem_oid, sizeof x.elem_oid);
    put32(p + kDxElemMtype, x.elem_mtype);
    memcpy(p + kDxVerOid, &x.ver_oid, sizeof x.ver_oid);
    put32(p + kDxVerMtype, x.ver_mtype);
    put16(p + kDxNamlen, static_cast<uint16_t>(len));
    memcpy(p + kDxName, name, len);
}

// The oids of "." or "..": a view object, or any object in history mode,
// describes itself in the element fields; otherwise the element fields
// describe its element and the version fields the object.
void dot_oids(obj_entry *obj, int history, ext_rec *x)
{
    if (history || obj_isa_view_obj(obj)) {
        x->elem_oid = obj->oid;
        x->elem_mtype = obj->mtype;
        return;
    }
    obj_entry *elem = obj_2elem(obj);
    x->elem_oid = elem->oid;
    x->elem_mtype = elem->mtype;
    x->ver_oid = obj->oid;
    x->ver_mtype = obj->mtype;
}

struct read_out {
    uint32_t cookie;
    uint32_t used;
    bool eof;
};

void set_outputs(const read_out &o, uint32_t *out_cookie, uint32_t *out_nbytes, bool_t *out_eof)
{
    *out_cookie = o.cookie;
    *out_nbytes = o.used;
    *out_eof = o.eof ? 1 : 0;
}

int final_status(const read_out &o) { return o.used == 0 && !o.eof ? 1072 : 0; }

} // namespace

// ---- Cache ------------------------------------------------------------------

int readdir_cache_init(uint32_t budget)
{
    NS_ASSERT_LOCKED();
    readdir_max = budget;
    return 0;
}

void readdir_cache_flush(void)
{
    NS_ASSERT_LOCKED();
    while (g_lru.first != nullptr) {
        readdir_cache_stats.flushes++;
        readdir_dispose(g_lru.first);
    }
    while (g_busy.first != nullptr) {
        readdir_cache_stats.flushes++;
        readdir_dispose(g_busy.first);
    }
    PFM_ASSERT(readdir_cache_stats.size == 0);
    PFM_ASSERT(readdir_cache_stats.count == 0);
}

void readdir_dispose(readdir_root *r)
{
    NS_ASSERT_LOCKED();
    if (r == nullptr || r->disposed) return;
    free_nodes(r);
    list_unlink(r);
    obj_entry *dir = r->dir;
    r->dir = nullptr;
    if (dir != nullptr) {
        dir->readdir_list = nullptr;
        obj_free(dir);
    }
    readdir_cache_stats.size -= kRootSize;
    readdir_cache_stats.count--;
    if (r->busy != 0) r->disposed = true; // the last pin frees it
    else free(r);
}

uint32_t readdir_lookup_name(obj_entry *dir, const char *name, uint32_t *vob_dbid, uint32_t *view_dbid,
                             uint32_t *state)
{
    NS_ASSERT_LOCKED();
    readdir_cache_stats.requests++;
    readdir_root *r = static_cast<readdir_root *>(dir->readdir_list);
    if (r == nullptr || (r->flags & kLoaded) == 0) return 0;
    readdir_cache_stats.hits++;
    if (r->flags & READDIR_VOB_LOADED) {
        if (readdir_node *n = table_find(r->vob_tab, name)) {
            *vob_dbid = n->dbid;
            *state |= n->flags & VIEW_NAME_STATE_IN_VOB;
        }
    }
    if (r->flags & READDIR_VIEW_LOADED) {
        if (readdir_node *n = table_find(r->view_tab, name)) {
            *view_dbid = n->dbid;
            *state |= n->flags & kViewBits;
        }
    }
    return r->flags & kLoaded;
}

void readdir_invalidate_name(obj_entry *dir, const char *name, uint32_t sides)
{
    NS_ASSERT_LOCKED();
    readdir_root *r = static_cast<readdir_root *>(dir->readdir_list);
    if (r == nullptr) return;
    if (sides & READDIR_SIDE_VOB) r->flags &= ~READDIR_VOB_LOADED;
    if (sides & READDIR_SIDE_VIEW) r->flags &= ~READDIR_VIEW_LOADED;
    r->flags &= ~READDIR_MERGED;
    readdir_cache_stats.flushes++;
    if (name[0] != '\0') {
        if (readdir_node *n = table_find(r->vob_tab, name)) n->flags &= ~kShown;
        if (readdir_node *n = table_find(r->view_tab, name)) n->flags &= ~kShown;
        return;
    }
    for (readdir_node *n = r->head; n; n = n->next) {
        n->flags &= ~kShown;
        readdir_cache_stats.flushes++;
    }
}

int readdir_view_add(obj_entry *dir, uint32_t dbid, const char *name, uint32_t cookie, uint32_t state)
{
    NS_ASSERT_LOCKED();
    readdir_root *r = static_cast<readdir_root *>(dir->readdir_list);
    if (r == nullptr) return 0;
    // A name is unique in the view database: a node left from before goes.
    readdir_node *old = table_find(r->view_tab, name);
    if (old != nullptr && old->cookie != cookie) node_remove(r, old);
    readdir_node *pos = r->tail;
    while (pos && pos->cookie >= cookie) pos = pos->prev;
    int st = 0;
    readdir_node *n = insert_after(r, pos, dbid, cookie, state, name, static_cast<uint32_t>(strlen(name)), &st);
    if (n == nullptr) return 1001;
    // Called inside the view database's transaction: resolving the pair here
    // would start another. Undecided, the pair is resolved by the next read.
    if (readdir_node *twin = table_find(r->vob_tab, name)) {
        twin->flags &= ~kShown;
        n->flags &= ~kShown;
    }
    r->flags &= ~READDIR_MERGED;
    return 0;
}

void readdir_view_rm(obj_entry *dir, const char *name, uint32_t state)
{
    NS_ASSERT_LOCKED();
    readdir_root *r = static_cast<readdir_root *>(dir->readdir_list);
    if (r == nullptr || r->head == nullptr) return;
    readdir_node *n = table_find(r->view_tab, name);
    if (n == nullptr) return;
    if ((state & kViewBits) != 0 || table_find(r->vob_tab, name) != nullptr) {
        readdir_invalidate_name(dir, name, READDIR_SIDE_VIEW);
        return;
    }
    bool linked = n->prev ? n->prev->next == n : r->head == n;
    linked = linked && (n->next ? n->next->prev == n : r->tail == n);
    if (!linked) {
        ns_error(NS_M_HASH_FREE);
        if (!hash_str_free(r->view_tab, name, nullptr, nullptr)) ns_error(NS_M_HASH_FREE);
        return;
    }
    node_remove(r, n);
    r->flags &= ~READDIR_MERGED;
}

int ns_readdir_get_parent_name(obj_entry *dir, obj_entry *obj, uint32_t size, char *buf)
{
    NS_ASSERT_LOCKED();
    readdir_cache_stats.requests++;
    readdir_root *r = static_cast<readdir_root *>(dir->readdir_list);
    std::string found;
    if (r != nullptr && (r->flags & kLoaded) == kLoaded) {
        readdir_cache_stats.hits++;
        readdir_node *n = r->head;
        while (n && n->dbid != obj->dbid) n = n->next;
        if (n == nullptr) return 1002;
        found.assign(n->name, n->len);
    } else if (obj_isa_view_obj(dir)) {
        uint32_t parent = 0;
        char name[1024] = "";
        int st = tarn_db_find_parent(obj, &parent, name);
        if (st != 0) return st;
        if (parent != dir->dbid) return 1002;
        found = name;
    } else {
        std::vector<ns_sync_dirent> names;
        uint32_t dbid = dir->dbid;
        int st = ns_sync_readdir_obj(&dir->vob->replica_uuid, &dbid, &names);
        if (st == static_cast<int>(kAgentAbsent)) return 1002;
        if (st != 0) return 1001;
        const ns_sync_dirent *hit = nullptr;
        for (const ns_sync_dirent &d : names)
            if (d.dbid == obj->dbid) {
                hit = &d;
                break;
            }
        if (hit == nullptr) return 1002;
        found = hit->name;
    }
    if (found.size() + 1 > size) return 1084;
    memcpy(buf, found.c_str(), found.size() + 1);
    return 0;
}

void print_dir_cache(FILE *out)
{
    NS_ASSERT_LOCKED();
    fprintf(out, "\n========================================\n");
    fprintf(out, "readdir cache \n");
    fprintf(out, "========================================\n");
    fprintf(out, "%4s %6s %6s %8s %6s %s \n", "lru ", "rep", "thread", "dbid", "state", "name");
    int i = 0;
    for (readdir_root *r = g_lru.first; r; r = r->lru_next, i++) {
        readdir_node *n = r->head;
        fprintf(out, "%04d %6p %6p %8lu %06lx %s \n", i, static_cast<void *>(r), static_cast<void *>(n),
                n ? static_cast<unsigned long>(n->dbid) : 0ul, n ? static_cast<unsigned long>(n->flags) : 0ul,
                n ? n->name : "");
    }
}

// ---- View-database chunks -------------------------------------------------

int readdir_parse_chunk(const char *buf, uint32_t used, uint32_t after, uint32_t *last, readdir_rec_fn fn, void *arg)
{
    *last = after;
    if (used > READDIR_CHUNK_SIZE) return 1008;
    uint32_t off = 0;
    while (off < used) {
        uint32_t left = used - off;
        if (left < kRecHeader) return 1008;
        const char *p = buf + off;
        readdir_db_rec rec;
        uint16_t len16;
        memcpy(&rec.dbid, p + offsetof(view_db_readdir_entry, dbid), 4);
        memcpy(&rec.mtype, p + offsetof(view_db_readdir_entry, mtype), 4);
        memcpy(&rec.cookie, p + offsetof(view_db_readdir_entry, cookie), 4);
        memcpy(&rec.state, p + offsetof(view_db_readdir_entry, state), 4);
        memcpy(&len16, p + offsetof(view_db_readdir_entry, name_len), 2);
        rec.name_len = len16;
        uint32_t size = TNA_DB_READDIR_ENTRY_SIZE(rec.name_len);
        if (size > left || rec.name_len == 0) return 1008;
        rec.name = p + kRecHeader;
        if (memchr(rec.name, '\0', rec.name_len) != nullptr) return 1008;
        if (!is_view_cookie(rec.cookie) || rec.cookie <= *last) return 1008;
        *last = rec.cookie;
        int st = fn(arg, &rec);
        if (st != 0) return st;
        off += size;
    }
    return 0;
}

int readdir_read_chunks(readdir_chunk_fn read, void *read_arg, readdir_rec_fn fn, void *arg)
{
    // Aligned for the reader, which writes records through their struct.
    union {
        view_db_readdir_entry align;
        char bytes[READDIR_CHUNK_SIZE];
    } buf;
    uint32_t cookie = kFirstViewCookie;
    for (;;) {
        uint32_t used = 0;
        int eof = 0;
        int st = read(read_arg, cookie, buf.bytes, READDIR_CHUNK_SIZE, &used, &eof);
        if (st != 0) return st;
        uint32_t last = cookie;
        st = readdir_parse_chunk(buf.bytes, used, cookie, &last, fn, arg);
        if (st != 0) return st;
        if (eof) return 0;
        if (last == cookie) return 1008;
        cookie = last;
    }
}

// ---- Directory reads -------------------------------------------------------

namespace {

// The directory a read names, validated; the outputs first say that nothing
// was read.
obj_entry *read_start(const view_fhandle_t *dir, const read_out &o, uint32_t *out_cookie, uint32_t *out_nbytes,
                      bool_t *out_eof, int *history, int *st)
{
    set_outputs(o, out_cookie, out_nbytes, out_eof);
    view_fhandle_t handle = *dir;
    obj_entry *obj = locate_validate_fhandle(&handle, history, st);
    if (obj == nullptr && *st == 0) *st = 1087;
    return obj;
}

} // namespace

int ns_readdir(const view_fhandle_t *dir, uint32_t cookie, uint32_t size, uint32_t *out_cookie,
               uint32_t *out_nbytes, bool_t *out_eof, char *buf)
{
    ns_entry e("ns_readdir");
    read_out o{cookie, 0, false};
    int history = 0, st = 0;
    obj_entry *obj = read_start(dir, o, out_cookie, out_nbytes, out_eof, &history, &st);
    if (obj == nullptr) return st;
    view_vstat_t vs;
    st = fstat_vstat(obj, history, &vs);
    if (st == 0 && vs.fstat.type != TBS_FTYPE_DIR) st = 1070; // only a directory has entries
    if (st != 0) {
        obj_free(obj);
        return st;
    }
    uint32_t c = cookie;
    if (c == 0) {
        if (size < kDotReclen) {
            obj_free(obj);
            return 1072;
        }
        put_dirent(buf, vs.fstat.ino, 1, ".", 1);
        o.used = kDotReclen;
        o.cookie = c = 1;
    }
    if (c <= 1) {
        if (size - o.used < kDotReclen) {
            obj_free(obj);
            set_outputs(o, out_cookie, out_nbytes, out_eof);
            return final_status(o);
        }
        int fresh = 0;
        obj_entry *parent = lookup_dot_dot(obj, history, &fresh, &st);
        view_vstat_t pvs;
        if (parent != nullptr) {
            st = fstat_vstat(parent, history, &pvs);
            obj_free(parent);
        } else if (st == 0) {
            st = 1013;
        }
        if (st != 0) {
            obj_free(obj);
            return st;
        }
        put_dirent(buf + o.used, pvs.fstat.ino, kDotDotCookie, "..", 2);
        o.used += kDotReclen;
        o.cookie = c = kDotDotCookie;
    }

    readdir_root *r = nullptr;
    st = readdir_prepare(obj, history, &r);
    if (st != 0) {
        obj_free(obj);
        return st;
    }
    readdir_node *n = seek_after(r, c);
    r->resume = n;
    for (; n; n = n->next) {
        if (history && is_view_cookie(n->cookie)) break;
        if (!history && !(n->flags & READDIR_NODE_VISIBLE)) continue;
        if (n->dbid == 0) continue;
        uint32_t reclen = VIEW_DIRENT_RECLEN(n->len);
        if (reclen > size - o.used) break;
        put_dirent(buf + o.used, n->dbid, n->cookie, n->name, n->len);
        o.used += reclen;
        o.cookie = n->cookie;
    }
    o.eof = n == nullptr || (history && is_view_cookie(n->cookie));
    unpin(r);
    obj_free(obj);
    set_outputs(o, out_cookie, out_nbytes, out_eof);
    return final_status(o);
}

namespace {

bool pattern_allows(const char *pattern, const char *name)
{
    return pattern == nullptr || pattern[0] == '\0' || strcmp(pattern, name) == 0;
}

// "." of ns_readdir_ext.
void ext_dot(obj_entry *obj, int history, uint32_t want, const view_vstat_t &vs, ext_rec *x)
{
    x->fileid = vs.fstat.ino;
    x->cookie = 1;
    if (obj_isa_view_obj(obj)) x->flags |= kExtViewObj;
    if ((want & kWantParent) && !history) {
        char path[VIEW_PNAME_MAX + 1];
        int st = 0;
        name_entry *e = lookup_parent(obj, path, sizeof path, 0, &st);
        if (e != nullptr && e->ver == obj) {
            x->flags |= e->state & kExtFlagsMask;
            x->rule = e->rule;
        } else {
            x->flags |= kExtUnresolved;
        }
        if (e != nullptr) lookup_nep_free(e);
    }
    dot_oids(obj, history, x);
}

// "..": no parent marks the record unresolved.
void ext_dot_dot(obj_entry *obj, int history, ext_rec *x)
{
    x->cookie = kDotDotCookie;
    int fresh = 0, st = 0;
    obj_entry *parent = lookup_dot_dot(obj, history, &fresh, &st);
    if (parent == nullptr) {
        x->flags |= kExtUnresolved;
        return;
    }
    bool own = history || obj_isa_view_obj(parent);
    x->fileid = own ? parent->dbid : obj_2elem(parent)->dbid;
    if (obj_isa_view_obj(parent)) x->flags |= kExtViewObj;
    dot_oids(parent, history, x);
    obj_free(parent);
}

// One pass of ns_readdir_ext over a pinned, merged listing. Returns false
// when the listing was disposed under the pass.
bool ext_nodes(readdir_root *r, obj_entry *dir, int history, const char *pattern, uint32_t want, uint32_t size,
               char *buf, read_out *o)
{
    cursor_scope cur(r, nullptr);
    readdir_node *n = seek_after(r, o->cookie);
    r->resume = n;
    cur.set(n ? n->prev : r->tail);
    for (n = cur.next(); n; n = cur.next()) {
        if (history && is_view_cookie(n->cookie)) {
            o->eof = true;
            return true;
        }
        cur.set(n);
        if (!pattern_allows(pattern, n->name)) continue;
        uint32_t reclen = ext_reclen(n->len);
        if (reclen > size - o->used) return true;
        std::string name(n->name, n->len);
        ext_rec x;
        x.fileid = n->dbid;
        x.cookie = n->cookie;
        x.flags = history ? 0 : n->flags & kExtFlagsMask;
        bool visible = (n->flags & READDIR_NODE_VISIBLE) != 0;
        if (want != 0 && n->dbid != 0) {
            int st = 0;
            obj_entry *obj = locate_dbid(dir->vob, n->dbid, 0, &st);
            if (r->disposed) {
                if (obj) obj_free(obj);
                return false;
            }
            if (obj != nullptr) {
                x.elem_oid = obj->oid;
                x.elem_mtype = obj->mtype;
                obj_free(obj);
            } else {
                x.flags |= kExtUnresolved;
            }
            if (visible && !history) {
                name_entry *e = lookup_cm_name(dir, "", name.c_str(), &st);
                if (r->disposed) {
                    if (e) lookup_nep_free(e);
                    return false;
                }
                if (e != nullptr) {
                    x.flags = (e->state & kExtFlagsMask) | (x.flags & kExtUnresolved);
                    x.rule = e->rule;
                    if (!(e->state & VIEW_NAME_STATE_NOT_VISIBLE) && e->ver != nullptr) {
                        x.ver_oid = e->ver->oid;
                        x.ver_mtype = e->ver->mtype;
                    }
                    lookup_nep_free(e);
                } else {
                    ns_error(NS_M_LOOKUP_IN, name.c_str(), obj_2str(dir), tbs_strerror(st));
                    x.flags |= kExtUnresolved;
                }
            }
        }
        put_dirent_ext(buf + o->used, x, name.c_str(), static_cast<uint32_t>(name.size()));
        o->used += reclen;
        o->cookie = x.cookie;
    }
    o->eof = true;
    return true;
}

} // namespace

int ns_readdir_ext(const view_fhandle_t *dir, uint32_t cookie, const char *pattern, uint32_t want, uint32_t size,
                   uint32_t *out_cookie, uint32_t *out_nbytes, bool_t *out_eof, char *buf)
{
    ns_entry e("ns_readdir_ext");
    read_out o{cookie, 0, false};
    int history = 0, st = 0;
    obj_entry *obj = read_start(dir, o, out_cookie, out_nbytes, out_eof, &history, &st);
    if (obj == nullptr) return st;
    view_vstat_t vs;
    st = acl_check(obj, history, &vs, ACL_CHECK_READ, 1);
    if (st != 0) {
        if (IMSG_TRACING("view", 5)) imsg_print(IMSG_KIND_TRACE, "ns_view_readdir_ext got %d from acl_check\n", -1, st);
        obj_free(obj);
        return st;
    }
    for (int pass = 0; pass < kMaxPasses; pass++) {
        o = read_out{cookie, 0, false};
        readdir_root *r = nullptr;
        st = readdir_prepare(obj, history, &r);
        if (st != 0) {
            obj_free(obj);
            return st;
        }
        if (o.cookie == 0 && pattern_allows(pattern, ".") && kExtDotReclen <= size) {
            ext_rec x;
            ext_dot(obj, history, want, vs, &x);
            put_dirent_ext(buf, x, ".", 1);
            o.used = kExtDotReclen;
            o.cookie = 1;
        }
        bool full = false;
        if (o.cookie <= 1 && pattern_allows(pattern, "..")) {
            full = kExtDotDotReclen > size - o.used;
        }
        if (o.cookie <= 1 && pattern_allows(pattern, "..") && !full) {
            ext_rec x;
            ext_dot_dot(obj, history, &x);
            put_dirent_ext(buf + o.used, x, "..", 2);
            o.used += kExtDotDotReclen;
            o.cookie = kDotDotCookie;
        }
        bool kept = !r->disposed && (full || ext_nodes(r, obj, history, pattern, want, size, buf, &o));
        bool settled = kept && (history || (r->flags & (kLoaded | READDIR_MERGED)) == (kLoaded | READDIR_MERGED));
        unpin(r);
        if (settled) {
            obj_free(obj);
            set_outputs(o, out_cookie, out_nbytes, out_eof);
            return final_status(o);
        }
    }
    obj_free(obj);
    return 1001;
}
