// The recording fake of the name-space callbacks: the view database never
// links the name-space library, so its tests supply these.
#include "tnadb_fake_ns.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"

namespace {

// Plays the name space for the view database: it creates and counts objects, caches their
// attributes and logs calls for tests to inspect. Tests set the stage through the tnadbtest
// functions, and the code under test then enters through the callbacks at the end. One
// non-recursive mutex guards all the state here, so helpers expect it to be held and public
// functions take it themselves. Objects live in g_objs until their last reference goes, and a
// cover entry goes with the object it covers. fstat_get() releases the mutex before it reads the
// database.
std::mutex g_mutex;
// False means that g_creds has to be loaded from the process on the next request.
bool g_creds_set = false;
credutl_sid_credentials_t g_creds;

std::vector<tnadbtest::FakeCall> g_calls;
// Owns the live objects. Pointers are looked up here before their fields are used, so one already
// destroyed can be recognized.
std::set<obj_entry *> g_objs;
std::vector<view_vob *> g_vobs;
// The attribute cache: an entry, even one of zeros, is a hit and keeps fstat_get() from reading
// the database.
std::map<const obj_entry *, tbs_fstat_db_t> g_attrs;
// What an object without a view inode gets on a cache miss, in place of a database read.
std::map<const obj_entry *, tbs_fstat_db_t> g_vob_attrs;
// Each of the three holds a status for one coming call; the call that returns it sets it back to
// 0.
int g_fail_fstat_get = 0;
int g_fail_activate = 0;
int g_fail_cover_set = 0;

// Callers hold g_mutex.
tnadbtest::FakeCall &record(const char *fn, obj_entry *obj)
{
    tnadbtest::FakeCall c;
    c.fn = fn;
    c.obj = obj;
    // The id is copied at the time of the call, so the entry stays meaningful after the object is
    // gone.
    if (obj != nullptr) c.dbid = obj->dbid;
    g_calls.push_back(c);
    // The reference is good until the next push_back may move the vector, so callers fill in the
    // rest before they record again.
    return g_calls.back();
}

// A null fstat leaves the entry as record() made it, which tells a call without attributes from
// one with zeroed ones.
void put_fstat(tnadbtest::FakeCall &c, const tbs_fstat_db_t *fstat)
{
    if (fstat == nullptr) return;
    c.has_fstat = true;
    c.fstat = *fstat;
}

// The new object starts with one reference, which belongs to whoever asked for it. The VOB's
// cached_objects goes up here and down in destroy(), so the two must stay paired.
obj_entry *new_obj(view_vob *vob, uint32_t dbid, const tbs_oid_t *oid, vob_mtype_t mtype, uint32_t otype)
{
    obj_entry *o = new obj_entry{};
    o->vob = vob;
    o->dbid = dbid;
    if (oid != nullptr) o->oid = *oid;
    o->mtype = mtype;
    o->otype = otype;
    o->ref_cnt = 1;
    if (vob != nullptr) vob->cached_objects++;
    g_objs.insert(o);
    return o;
}

// Declared ahead because destroy() and drop_ref() call each other.
void drop_ref(obj_entry *o);

// Takes the object out of the tables before deleting it, so that later lookups by this address
// find no stale attributes.
void destroy(obj_entry *o)
{
    g_objs.erase(o);
    g_attrs.erase(o);
    g_vob_attrs.erase(o);
    if (o->vob != nullptr) o->vob->cached_objects--;
    obj_entry *partner = o->cover_obj;
    o->cover_obj = nullptr;
    // A cover entry lives as long as the object it covers.
    if (partner != nullptr && g_objs.count(partner) != 0 && partner->cover_obj == o) {
        // Both links are cut before the partner is released, so its own destroy() does not come
        // back to this object. Freeing an object with a cover thus frees two, while freeing the
        // cover leaves the covered object alive.
        partner->cover_obj = nullptr;
        if (partner->otype == CACHE_COVER_OBJ) drop_ref(partner);
    }
    delete o;
}

// A null or already destroyed pointer is ignored without being read. The check for a positive
// count keeps an object at 0 from wrapping around; it is simply destroyed.
void drop_ref(obj_entry *o)
{
    if (o == nullptr || g_objs.count(o) == 0) return;
    if (o->ref_cnt > 0) o->ref_cnt--;
    if (o->ref_cnt == 0) destroy(o);
}

} // namespace

namespace tnadbtest {

// Copies the credentials, so the caller's struct may go away. Null makes the next
// tnagent_my_creds() load those of the process again.
void set_my_creds(const credutl_sid_credentials_t *creds)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_creds_set = creds != nullptr;
    if (creds != nullptr) g_creds = *creds;
}

// Hands out a copy, so a test can walk the log while other threads still add to it.
std::vector<FakeCall> calls()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_calls;
}

std::vector<std::string> call_names()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    std::vector<std::string> out;
    for (const FakeCall &c : g_calls) out.push_back(c.fn);
    return out;
}

std::vector<FakeCall> calls_of(const std::string &fn)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    std::vector<FakeCall> out;
    for (const FakeCall &c : g_calls)
        if (c.fn == fn) out.push_back(c);
    return out;
}

void clear_calls()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_calls.clear();
}

// Uses calloc and strdup to match the free calls in reset_fake(), which releases the VOB; a null
// name becomes an empty string.
view_vob *make_vob(const tbs_uuid_t &uuid, const char *name)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    auto *v = static_cast<view_vob *>(std::calloc(1, sizeof(view_vob)));
    if (v == nullptr) std::abort();
    v->replica_uuid = uuid;
    // The VOB's oid is made from the bytes of its uuid, so different uuids give the VOBs different
    // oids.
    std::memcpy(&v->vob_oid, &uuid, sizeof v->vob_oid);
    v->generation = 0xFFFFFFFFu;
    v->host = strdup("");
    v->path = strdup("");
    v->name = strdup(name != nullptr ? name : "");
    g_vobs.push_back(v);
    return v;
}

obj_entry *make_obj(view_vob *vob, uint32_t dbid, const tbs_oid_t &oid, vob_mtype_t mtype, uint32_t otype)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    return new_obj(vob, dbid, &oid, mtype, otype);
}

// Cover entries count as objects of their own, so a covered directory adds two.
int live_objects()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    return static_cast<int>(g_objs.size());
}

// Compares the address without reading through it, so a pointer to a destroyed object may be
// passed.
bool is_live(const obj_entry *obj)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_objs.count(const_cast<obj_entry *>(obj)) != 0;
}

void set_attrs(obj_entry *obj, const tbs_fstat_db_t &fstat)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_attrs[obj] = fstat;
}

// Makes the next fstat_get() a miss, which sends it to the view database or to the VOB attributes.
void forget_attrs(obj_entry *obj)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_attrs.erase(obj);
}

void set_vob_attrs(obj_entry *obj, const tbs_fstat_db_t &fstat)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_vob_attrs[obj] = fstat;
}

void fail_next_fstat_get(int status)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_fail_fstat_get = status;
}

void fail_next_activate(int status)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_fail_activate = status;
}

void fail_next_cover_set(int status)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_fail_cover_set = status;
}

// Deletes whatever is left regardless of reference counts, so pointers held by a test are invalid
// afterwards. The credentials are kept; set_my_creds(nullptr) drops those.
void reset_fake()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    for (obj_entry *o : g_objs) delete o;
    g_objs.clear();
    for (view_vob *v : g_vobs) {
        std::free(v->host);
        std::free(v->path);
        std::free(v->name);
        std::free(v);
    }
    g_vobs.clear();
    g_attrs.clear();
    g_vob_attrs.clear();
    g_calls.clear();
    g_fail_fstat_get = g_fail_activate = g_fail_cover_set = 0;
}

} // namespace tnadbtest

// Loads the process's credentials on first use. The returned pointer refers to static storage,
// whose contents change with set_my_creds().
const credutl_sid_credentials_t *tnagent_my_creds(void)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    if (!g_creds_set) {
        if (credutl_get_sid_credentials(&g_creds) != 0) std::abort();
        g_creds_set = true;
    }
    return &g_creds;
}

void fstat_set_my_creds(tbs_fstat_db_t *fstat)
{
    // Has to come before the lock, because tnagent_my_creds() takes the same mutex.
    const credutl_sid_credentials_t *c = tnagent_my_creds();
    std::lock_guard<std::mutex> hold(g_mutex);
    fstat->usid = c->user;
    fstat->gsid = c->group;
}

// The call is logged even when fstat is null, but then the cached attributes stay as they are.
void fstat_cache_update_obj(obj_entry *obj, const tbs_fstat_db_t *fstat)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    put_fstat(record("fstat_cache_update_obj", obj), fstat);
    if (fstat != nullptr) g_attrs[obj] = *fstat;
}

int fstat_get(obj_entry *obj)
{
    uint32_t view_dbid = 0;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        record("fstat_get", obj);
        // An injected failure goes before the cache, so it also hits an object whose attributes
        // are already known.
        if (g_fail_fstat_get != 0) {
            int st = g_fail_fstat_get;
            g_fail_fstat_get = 0;
            return st;
        }
        // The view inode is the object's own when its id reaches VIEW_DB_INODE_OFFSET, and
        // otherwise that of its cover. With neither, view_dbid stays 0 and the VOB attributes, or
        // zeros, are cached.
        if (g_attrs.count(obj) != 0) return 0;
        if (obj->dbid >= VIEW_DB_INODE_OFFSET)
            view_dbid = obj->dbid;
        else if (obj->cover_obj != nullptr && obj->cover_obj->dbid >= VIEW_DB_INODE_OFFSET)
            view_dbid = obj->cover_obj->dbid;
        if (view_dbid == 0) {
            auto v = g_vob_attrs.find(obj);
            g_attrs[obj] = v != g_vob_attrs.end() ? v->second : tbs_fstat_db_t{};
            return 0;
        }
    }
    // A miss reads the view database in its own read transaction, so a call
    // made inside a transaction trips the nesting assertion. The fake's mutex
    // is not held across it: another thread may be inside a transaction and
    // calling back.
    tbs_fstat_db_t f{};
    int st = tna_db_trans_start(0);
    if (st != 0) return st;
    st = tna_db_inode_read(view_dbid, nullptr, nullptr, &f, nullptr, nullptr);
    // The transaction is ended even if the read failed; the read's status is then reported ahead
    // of the one from ending it.
    int end = tna_db_trans_end(0);
    if (st == 0) st = end;
    if (st != 0) return st;
    // Takes the mutex again just to store the result; attributes cached by another thread in the
    // meantime are overwritten.
    std::lock_guard<std::mutex> hold(g_mutex);
    g_attrs[obj] = f;
    return 0;
}

// Returns null on a miss and does not load. The pointer leads into the map and stays usable until
// the entry is erased, though its contents follow later updates.
const tbs_fstat_db_t *fstat_cached(obj_entry *obj)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    auto a = g_attrs.find(obj);
    return a != g_attrs.end() ? &a->second : nullptr;
}

// Creates a new object on each successful call, even for an id already in use, and gives the
// caller its one reference. The log entry is made first, so an injected failure is recorded too,
// without an object.
obj_entry *locate_activate_view_obj(view_vob *vob, uint32_t dbid, const tbs_oid_t *oid, vob_mtype_t mtype,
                                    uint32_t generation, const tbs_fstat_db_t *fstat, int *status)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    tnadbtest::FakeCall &c = record("locate_activate_view_obj", nullptr);
    c.vob = vob;
    c.dbid = dbid;
    c.flags = generation;
    put_fstat(c, fstat);
    if (g_fail_activate != 0) {
        *status = g_fail_activate;
        g_fail_activate = 0;
        return nullptr;
    }
    obj_entry *o = new_obj(vob, dbid, oid, mtype, CACHE_ELEM_OBJ);
    o->generation = generation;
    c.obj = o;
    if (fstat != nullptr) g_attrs[o] = *fstat;
    *status = 0;
    return o;
}

void locate_cache_update(view_vob *vob, uint32_t dbid, const tbs_fstat_db_t *fstat)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    tnadbtest::FakeCall &c = record("locate_cache_update", nullptr);
    c.vob = vob;
    c.dbid = dbid;
    put_fstat(c, fstat);
    if (fstat == nullptr) return;
    // Refreshes all live objects with this id; a null vob matches those of any VOB.
    for (obj_entry *o : g_objs)
        if (o->dbid == dbid && (vob == nullptr || o->vob == vob)) g_attrs[o] = *fstat;
}

// Gives the object a new cover, releasing the one it had. An injected failure returns before that,
// so the old cover stays.
int locate_cover_set(obj_entry *obj, uint32_t dbid, uint32_t generation)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    tnadbtest::FakeCall &c = record("locate_cover_set", obj);
    c.dbid = dbid;
    c.flags = generation;
    if (g_fail_cover_set != 0) {
        int st = g_fail_cover_set;
        g_fail_cover_set = 0;
        return st;
    }
    obj_entry *old = obj->cover_obj;
    if (old != nullptr && g_objs.count(old) != 0 && old->cover_obj == obj) {
        // The link back is cleared before the release, so destroying the old cover does not reach
        // into obj.
        old->cover_obj = nullptr;
        if (old->otype == CACHE_COVER_OBJ) drop_ref(old);
    }
    // The cover copies the object's VOB, oid and mtype. Its one reference is held by the link and
    // dropped when the covered object is destroyed or gets another cover.
    obj_entry *cover = new_obj(obj->vob, dbid, &obj->oid, obj->mtype, CACHE_COVER_OBJ);
    cover->generation = generation;
    cover->cover_obj = obj;
    obj->cover_obj = cover;
    return 0;
}

void lookup_invalidate(obj_entry *dir, const char *name)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    record("lookup_invalidate", dir).name = name != nullptr ? name : "";
}

// The unnamed arguments are not logged, so tests cannot check them through this fake.
void lookup_view_add(int, int, const char *name, obj_entry *dir, const char *, obj_entry *obj, uint32_t state,
                     uint32_t cookie, uint32_t dbid)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    tnadbtest::FakeCall &c = record("lookup_view_add", dir);
    c.name = name != nullptr ? name : "";
    c.obj2 = obj;
    c.state = state;
    c.cookie = cookie;
    c.dbid = dbid;
}

void lookup_view_rm(obj_entry *dir, const char *name, unsigned flags)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    tnadbtest::FakeCall &c = record("lookup_view_rm", dir);
    c.name = name != nullptr ? name : "";
    c.flags = flags;
}

// A version object with a child yields that child; other objects, and null, come back unchanged.
// No reference is taken.
obj_entry *obj_2elem(obj_entry *obj)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    if (obj != nullptr && obj->otype == CACHE_VER_OBJ && obj->child != nullptr) return obj->child;
    return obj;
}

// An object with a view id stands for itself; otherwise the result is its cover, which is null
// when there is none.
obj_entry *obj_2view_obj(obj_entry *obj)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    if (obj == nullptr || obj->dbid >= VIEW_DB_INODE_OFFSET) return obj;
    return obj->cover_obj;
}

// Drops a reference just as obj_free() does; the separate name in the log lets a test tell which
// was called. Logging comes first because it reads the object's id.
void obj_flush(obj_entry *obj)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    record("obj_flush", obj);
    drop_ref(obj);
}

void obj_free(obj_entry *obj)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    record("obj_free", obj);
    drop_ref(obj);
}
