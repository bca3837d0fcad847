/*
 * Reads and writes the view database's records of VOBs, versions, elements and symlinks through
 * small objects that hold a VOB id and a record id, with 0 meaning not known yet. load_data()
 * turns the VOB uuid into its id, and the create and info calls fill in the record id that later
 * calls on the same object use. Creating a version or a root directory enters its element first,
 * because the version's stat data carries the element's id. Name, root and listing queries compare
 * the record's gn with the view's current one and do not accept an older record. Changes to a
 * directory's names are followed by an invalidation of the parent or of the view's caches.
 */
#include "odfs/tarn_agent/TNAgent_View_db_object.h"

#include <cstring>

#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_status.h"

namespace {

// General failure, returned where the database's own status is not passed on.
const int ST_FAILED = 20001;
const int DB_ST_FAILURE = 1001;
const int DB_ST_NOT_FOUND = 1002;
// The record exists, but its gn is below the view's current one.
const int DB_ST_STALE = 1033;
// A directory a lookup or a listing finds where the view does not hold it,
// while it holds it under another name (tna_db_create_vns_ver).
const int kMovedDir = 1067;
// The driver's invalidation kind of a directory whose names changed.
const int INVAL_KIND_DIR = 13;
// Catalogue rows of the agent library.
const int MSG_ELEM_INFO = 98;
const int MSG_ELEM_CO_SAVE = 99;

// Returns the text so that it can stand directly in a trace call. Callers supply a buffer of
// TBS_UUID_STR_SIZE, one for each oid printed in the same call.
const char *oid_text(const tbs_oid_t *oid, char *buf)
{
    return tbs_oid_to_str(oid, buf);
}

bool is_null_oid(const tbs_oid_t *oid)
{
    return std::memcmp(oid, &TBS_OID_NULL, sizeof *oid) == 0;
}

} // namespace

// ---------------------------------------------------------------- ptime_fstat

ptime_fstat::ptime_fstat(const tbs_fstat_db_t &fstat) : tbs_fstat_db_t(fstat)
{
    int preserve = TNAgent_View_Handler::has_view() ? TNAgent_View_Handler::get_view()->get_preserve_vob_mtime() : 0;
    // The base was copied from the caller's struct, so only the copy's mtime is touched and the
    // caller keeps its own value. Without a view preserve is 0, and the timestamp call is made.
    if (preserve == 0)
        TNAgent_Util::unique_timestamp(&mtime);
}

ptime_fstat::~ptime_fstat() = default;

// -------------------------------------------------------- TNAgent_View_db_vob

TNAgent_View_db_vob::TNAgent_View_db_vob(const tbs_uuid_t &uuid) : uuid_(uuid) {}

// *dbid is cleared first, so a failed lookup leaves 0 there, and found_ and vob_dbid_ change only
// on success. A missing VOB and a database error both come back as ST_FAILED; the root directory's
// load_data() has to tell them apart and therefore calls tarn_db_vob_lookup itself.
int TNAgent_View_db_vob::lookup_vob(uint32_t *dbid)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_vob", "lookup_vob");
    *dbid = 0;
    uint32_t id = 0;
    if (tarn_db_vob_lookup(&uuid_, &id) != 0)
        return ST_FAILED;
    found_ = 1;
    vob_dbid_ = id;
    *dbid = id;
    return 0;
}

int TNAgent_View_db_vob::create_vob(const char *text, const char *text2, uint32_t *dbid)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_vob", "create_vob");
    view_vob vob;
    // Clears the whole record so that the fields not set below reach the database as zero.
    std::memset(&vob, 0, sizeof vob);
    vob.replica_uuid = uuid_;
    vob.host = const_cast<char *>(text);
    vob.path = const_cast<char *>(text2);
    if (tarn_db_vob_create(&vob) != 0) {
        ts.trace(2, "Can't create vob for %s", text2);
        return ST_FAILED;
    }
    found_ = 1;
    vob_dbid_ = vob.dbid;
    *dbid = vob.dbid;
    return 0;
}

// ----------------------------------------------------- TNAgent_View_db_object

TNAgent_View_db_object::TNAgent_View_db_object(const tbs_uuid_t &uuid) : vob_uuid_(uuid) {}

// Takes both ids as given, without a lookup. With a nonzero vob_dbid, load_data() returns at once.
TNAgent_View_db_object::TNAgent_View_db_object(const tbs_uuid_t &uuid, uint32_t vob_dbid, uint32_t dbid)
    : vob_uuid_(uuid), vob_dbid_(vob_dbid), dbid_(dbid)
{
}

TNAgent_View_db_object::~TNAgent_View_db_object() = default;

// Both ids must be nonzero before a call that addresses a single record. The trace scope opens
// under the caller's method name, so the message shows which call came too early.
bool TNAgent_View_db_object::is_loaded(const char *method) const
{
    if (vob_dbid_ != 0 && dbid_ != 0)
        return true;
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_object", method);
    ts.trace(2, "Caller didn't load data.");
    return false;
}

// Needs only the record id, not the VOB id, and leaves *out untouched when there is none.
int TNAgent_View_db_object::get_dbid(uint32_t *out)
{
    if (dbid_ == 0)
        return ST_FAILED;
    *out = dbid_;
    return 0;
}

int TNAgent_View_db_object::invalidate_obj()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_object", "invalidate_obj");
    if (!is_loaded("invalidate_obj"))
        return ST_FAILED;
    return tarn_db_obj_set_validated(vob_dbid_, dbid_, 0);
}

// Looks the VOB up only while vob_dbid_ is 0; a failure leaves it 0, so the next call tries again.
// It does not set dbid_, so is_loaded() can still answer false after a successful load.
int TNAgent_View_db_object::load_data()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_object", "load_data");
    if (vob_dbid_ != 0)
        return 0;
    uint32_t id = 0;
    int st = tarn_db_vob_lookup(&vob_uuid_, &id);
    if (st != 0)
        return st;
    vob_dbid_ = id;
    return 0;
}

// ----------------------------------------------- TNAgent_View_db_abstract_ver

TNAgent_View_db_abstract_ver::TNAgent_View_db_abstract_ver(const tbs_uuid_t &uuid) : TNAgent_View_db_object(uuid) {}

TNAgent_View_db_abstract_ver::TNAgent_View_db_abstract_ver(const tbs_uuid_t &uuid, uint32_t vob_dbid, uint32_t dbid)
    : TNAgent_View_db_object(uuid, vob_dbid, dbid)
{
}

TNAgent_View_db_abstract_ver::~TNAgent_View_db_abstract_ver() = default;

int TNAgent_View_db_abstract_ver::get_tnstat(tarn_vstat_t *out)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_abstract_ver", "get_tnstat");
    if (!is_loaded("get_tnstat"))
        return ST_FAILED;
    // Clearing first makes fields the query does not fill read as zero. It also means a failed
    // query has already wiped the caller's data, whereas the not-loaded return above leaves it
    // alone.
    std::memset(out, 0, sizeof *out);
    int co = 0;
    int st = tarn_db_ver_get_vstat(vob_dbid_, dbid_, &out->vstat.obj_oid, &out->vstat.mtype, &out->vstat.event_time,
                                   &out->vstat.fstat, &co, &out->vstat.elem_oid);
    if (st != 0) {
        ts.trace(2, "can't get root dir info: %s", tbs_strerror(st));
        return ST_FAILED;
    }
    out->checked_out = co;
    ts.trace(3, "version dbid %d link count %u", static_cast<int>(dbid_), out->vstat.fstat.nlink);
    return 0;
}

// Hands the recorded gn to the caller without comparing it with the view's current one.
int TNAgent_View_db_abstract_ver::get_scope(tbs_oid_t *scope, uint32_t *gn)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_abstract_ver", "get_scope");
    if (!is_loaded("get_scope"))
        return ST_FAILED;
    int st = tarn_db_get_ver_scope(vob_dbid_, dbid_, scope, gn);
    if (st != 0) {
        ts.trace(2, "can't get scope info: %s", tbs_strerror(st));
        return ST_FAILED;
    }
    return 0;
}

// Clears the validated mark of one name under this version; invalidate_obj() clears the mark of
// the object itself.
int TNAgent_View_db_abstract_ver::invalidate_name(const char *name)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_abstract_ver", "invalidate_name");
    if (!is_loaded("invalidate_name"))
        return ST_FAILED;
    return tarn_db_ver_set_validated(vob_dbid_, dbid_, name, 0);
}

// Finds the element by oid or creates it, and returns its id. For an element already recorded,
// only the checked-out state is updated; the event time and stat data passed in are used just for
// a new one. Versions and root directories call this before writing their own row, since they need
// the id.
int TNAgent_View_db_abstract_ver::enter_element(tarn_vstat_t *element, int checked_out, uint32_t *elem_id)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_abstract_ver", "enter_element");
    uint32_t id = 0;
    int st = tarn_db_vns_elem_lookup(vob_dbid_, &element->vstat.elem_oid, &id);
    if (st == 0 && id != 0) {
        // No oid keeps the recorded checked-out version; an element no
        // longer checked out forgets it. The view database keeps no
        // checkout state for a directory element (it refuses one): a
        // directory listed again must not fail on it.
        const tbs_oid_t *co_oid = checked_out ? nullptr : &TBS_OID_NULL;
        st = element->vstat.mtype != 2 ? tarn_db_elem_set_checkedout(vob_dbid_, id, co_oid, checked_out ? 1 : 0) : 0;
        if (st != 0) {
            ts.trace(2, "Can't update element checkedout status.");
            // A refused write keeps its own status so that the caller can report the cause; other
            // errors become ST_FAILED.
            return tna_db_is_refused_write(st) ? st : ST_FAILED;
        }
        // The object keeps the first element id it learns, while *elem_id gets the id found by
        // this call.
        if (elem_dbid_ == 0)
            elem_dbid_ = id;
        *elem_id = id;
        return 0;
    }
    // Status 1002, and also status 0 with id 0, mean that the element is not recorded, so both go
    // on to the creation below. Any other status is a real error, and nothing is created on it.
    if (st != 0 && st != DB_ST_NOT_FOUND) {
        char buf[TBS_UUID_STR_SIZE];
        ts.trace(2, "unknown object OID %s: %s", oid_text(&element->vstat.elem_oid, buf), tbs_strerror(st));
        return ST_FAILED;
    }
    st = tarn_db_create_vns_elem(vob_dbid_, &element->vstat.elem_oid, &element->vstat.event_time,
                                 &element->vstat.fstat, element->vstat.mtype, checked_out ? 1 : 0, &id);
    if (st != 0) {
        ts.trace(2, "Can't create element.");
        return tna_db_is_refused_write(st) ? st : ST_FAILED;
    }
    if (elem_dbid_ == 0)
        elem_dbid_ = id;
    *elem_id = id;
    return 0;
}

// --------------------------------------------------- TNAgent_View_db_root_dir

TNAgent_View_db_root_dir::TNAgent_View_db_root_dir(const tbs_uuid_t &uuid) : TNAgent_View_db_abstract_ver(uuid) {}

TNAgent_View_db_root_dir::TNAgent_View_db_root_dir(const tbs_uuid_t &uuid, uint32_t vob_dbid, uint32_t dbid)
    : TNAgent_View_db_abstract_ver(uuid, vob_dbid, dbid)
{
}

TNAgent_View_db_root_dir::~TNAgent_View_db_root_dir() = default;

// Unlike the base version, this one adds a VOB row when the lookup answers 1002, and any other
// error is returned as it is. Since every query of this class that needs the VOB id comes through
// here, even has_root_dir() can add a row.
int TNAgent_View_db_root_dir::load_data()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_root_dir", "load_data");
    if (vob_dbid_ != 0)
        return 0;
    uint32_t id = 0;
    int st = tarn_db_vob_lookup(&vob_uuid_, &id);
    if (st == DB_ST_NOT_FOUND) {
        // A VOB reached through its root before anything else of it.
        TNAgent_View_db_vob vob(vob_uuid_);
        // Host and path are not known at this point, so the row starts with empty strings.
        st = vob.create_vob("", "", &id);
    }
    if (st != 0)
        return st;
    vob_dbid_ = id;
    return 0;
}

// A cached dbid_ answers without asking for the root again. Comparing with exactly 1 makes any
// other answer count as no root. No gn is checked, so this can be true for a root that
// get_root_dir() reports as stale.
bool TNAgent_View_db_root_dir::has_root_dir()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_root_dir", "has_root_dir");
    if (load_data() != 0)
        return false;
    if (dbid_ != 0)
        return true;
    return tarn_db_vob_has_root_dir(vob_dbid_) == 1;
}

int TNAgent_View_db_root_dir::get_root_dir(uint32_t *dbid)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_root_dir", "get_root_dir");
    int st = load_data();
    if (st != 0) {
        *dbid = 0;
        return st;
    }
    if (dbid_ == 0) {
        uint32_t id = 0;
        uint32_t gn = 0;
        st = tarn_db_get_root_dir(vob_dbid_, &id, &gn);
        if (st != 0) {
            ts.trace(2, "Can't get root dir dbid.");
            *dbid = 0;
            return st;
        }
        // With a recorded gn of 4 and a current gn of 5 the caller gets the id together with 1033,
        // but dbid_ stays 0, so the next call checks again. With a recorded gn of 5 the id is
        // cached, and later calls return it without another gn comparison.
        if (gn < TNAgent_View::get_current_gn()) {
            ts.trace(4, "root GN (%u) stale", gn);
            *dbid = id;
            return DB_ST_STALE;
        }
        dbid_ = id;
    }
    *dbid = dbid_;
    return 0;
}

// Fills the root's and its element's data. The root's own data is read by VOB id alone; root_dbid
// matters only for an object that has no dbid_ yet, where it becomes the id through which the
// element is found.
int TNAgent_View_db_root_dir::get_info_dbid(uint32_t root_dbid, uint32_t *elem_dbid, tarn_vstat_t *root,
                                            tarn_vstat_t *element)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_root_dir", "get_info_dbid");
    int st = load_data();
    if (st != 0) {
        ts.trace(2, "Can't load vob object.");
        return st;
    }
    if (dbid_ == 0)
        dbid_ = root_dbid;
    std::memset(root, 0, sizeof *root);
    // The query below returns no type, so it is set here, after the clearing that would otherwise
    // erase it.
    root->vstat.mtype = 3;
    int co = 0;
    uint32_t gn = 0;
    st = tarn_db_root_dir_get_info(vob_dbid_, &root->vstat.obj_oid, &co, &root->vstat.event_time,
                                   &root->vstat.fstat, &root->vstat.elem_oid, &gn);
    if (st != 0) {
        ts.trace(2, "can't get root dir info.");
        return st;
    }
    root->checked_out = co;
    // This check runs after root is filled and before element is touched. On 1033 the caller
    // therefore has the recorded root data, while element and *elem_dbid are as they were before
    // the call.
    if (gn < TNAgent_View::get_current_gn()) {
        ts.trace(4, "root GN (%u) stale", gn);
        return DB_ST_STALE;
    }
    std::memset(element, 0, sizeof *element);
    // The element id is looked up once and kept, so a second call goes straight to the element's
    // data.
    if (elem_dbid_ == 0) {
        uint32_t id = 0;
        st = tarn_db_ver_get_elem(vob_dbid_, dbid_, &id);
        if (st != 0) {
            *elem_dbid = 0;
            return st;
        }
        elem_dbid_ = id;
    }
    co = 0;
    st = tarn_db_get_vns_elem_info(vob_dbid_, elem_dbid_, &element->vstat.obj_oid, &element->vstat.mtype, &co,
                                   &element->vstat.event_time, &element->vstat.fstat);
    if (st != 0) {
        ts.trace(2, "Can't get element info.");
        return st;
    }
    element->checked_out = co;
    // The element query fills only obj_oid. An element is its own element, so its oid is copied to
    // elem_oid, and the root gets the same oid so that both records name one element.
    element->vstat.elem_oid = element->vstat.obj_oid;
    root->vstat.elem_oid = element->vstat.obj_oid;
    *elem_dbid = elem_dbid_;
    return 0;
}

// Resolves the oid to a version id and leaves the gn check to get_info_dbid(). If dbid_ is already
// set, that id is used to find the element instead of the one resolved here.
int TNAgent_View_db_root_dir::get_info_oid(const tbs_oid_t *root_oid, uint32_t *elem_dbid, tarn_vstat_t *root,
                                           tarn_vstat_t *element)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_root_dir", "get_info_oid");
    int st = load_data();
    if (st != 0) {
        ts.trace(2, "Can't load vob object.");
        return st;
    }
    uint32_t id = 0;
    st = tarn_db_vns_ver_lookup(vob_dbid_, root_oid, &id);
    if (st != 0) {
        ts.trace(2, "Can't resolve root dir oid.");
        return st;
    }
    return get_info_dbid(id, elem_dbid, root, element);
}

// Enters the element, then the root row, and on success binds this object to the new root. The two
// output ids are written only at the end, so they are untouched on every error return.
int TNAgent_View_db_root_dir::create(const tbs_oid_t *scope, uint32_t gn, int operation, tarn_vstat_t *root,
                                     tarn_vstat_t *element, uint32_t *root_dbid, uint32_t *elem_dbid)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_root_dir", "create");
    // The oids are turned into text only when this trace level is on.
    if (ts.is_tracing(4)) {
        char obuf[TBS_UUID_STR_SIZE];
        char sbuf[TBS_UUID_STR_SIZE];
        ts.trace(4, "creating vobroot %s mtype=%d co=%d gn=%u scope=%s", oid_text(&root->vstat.obj_oid, obuf),
                 static_cast<int>(root->vstat.mtype), static_cast<int>(root->checked_out), gn,
                 oid_text(scope, sbuf));
    }
    // This is the override that adds a missing VOB row, so a root can be created for a VOB the
    // database has not seen before.
    if (load_data() != 0)
        return ST_FAILED;
    uint32_t eid = 0;
    int st = enter_element(element, element->checked_out, &eid);
    if (st != 0)
        return st;
    // Must come before fstat is copied from root below, or the row would be written without the
    // element's id. The caller sees the id in both structs as well.
    root->vstat.fstat.spare = eid;
    element->vstat.fstat.spare = eid;
    // The database gets this copy with its possibly new mtime; root keeps the mtime the caller
    // passed.
    ptime_fstat fstat(root->vstat.fstat);
    uint32_t id = 0;
    st = tarn_db_create_root_dir(vob_dbid_, &root->vstat.obj_oid, &root->vstat.elem_oid, &root->vstat.event_time,
                                 &fstat, scope, gn, operation, &id);
    if (st != 0) {
        ts.trace(2, "Can't create root directory.");
        return ST_FAILED;
    }
    dbid_ = id;
    *root_dbid = id;
    *elem_dbid = eid;
    return 0;
}

// ---------------------------------------------------- TNAgent_View_db_version

TNAgent_View_db_version::TNAgent_View_db_version(const tbs_uuid_t &uuid) : TNAgent_View_db_abstract_ver(uuid) {}

TNAgent_View_db_version::TNAgent_View_db_version(const tbs_uuid_t &uuid, uint32_t vob_dbid, uint32_t dbid)
    : TNAgent_View_db_abstract_ver(uuid, vob_dbid, dbid)
{
}

// Passes 0 as the VOB id so that load_data() really does the lookup; with a nonzero id it would
// return at once.
TNAgent_View_db_version::TNAgent_View_db_version(const tbs_uuid_t &uuid, uint32_t dbid)
    : TNAgent_View_db_abstract_ver(uuid, 0, dbid)
{
    // A VOB that cannot be loaded shows as VOB id 0 in every later call.
    (void)load_data();
}

TNAgent_View_db_version::~TNAgent_View_db_version() = default;

int TNAgent_View_db_version::load_data()
{
    return TNAgent_View_db_object::load_data();
}

namespace {

// Weaker than is_loaded(): dbid_ may still be 0 here, and get_info_dbid() relies on that to adopt
// the id it is given.
bool vob_loaded(const TraceScope &ts, uint32_t vob_dbid)
{
    if (vob_dbid != 0)
        return true;
    ts.trace(2, "Can't load vob object.");
    return false;
}

} // namespace

// Resolves a name in this directory. *dbid and *mtype are written only on success, so a caller
// must not read them after 1033 or any other error.
int TNAgent_View_db_version::lookup(const char *name, uint32_t *dbid, vob_mtype_t *mtype)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_version", "lookup");
    if (!vob_loaded(ts, vob_dbid_))
        return DB_ST_FAILURE;
    uint32_t id = 0;
    vob_mtype_t type = 0;
    tbs_oid_t scope;
    uint32_t gn = 0;
    int st = tarn_db_vns_ver_lookup_name(vob_dbid_, dbid_, name, &id, &type, &scope, &gn);
    if (st != 0)
        return st;
    // Only a lower gn is stale: a record with gn 7 is good while the current gn is 7 and stale
    // once it is 8.
    if (gn < TNAgent_View::get_current_gn()) {
        ts.trace(4, "object GN (%u) stale", gn);
        return DB_ST_STALE;
    }
    *dbid = id;
    *mtype = type;
    return 0;
}

// Tells whether the name no longer stands for the given object, either because it is gone (1002)
// or because it leads to a different id or type. Any other error, or a VOB that is not loaded,
// gives false, so false does not prove that the name still matches.
bool TNAgent_View_db_version::names_another(const char *name, uint32_t dbid, vob_mtype_t mtype)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_version", "names_another");
    if (!vob_loaded(ts, vob_dbid_))
        return false;
    uint32_t id = 0;
    vob_mtype_t type = 0;
    tbs_oid_t scope;
    uint32_t gn = 0;
    const int st = tarn_db_vns_ver_lookup_name(vob_dbid_, dbid_, name, &id, &type, &scope, &gn);
    if (st == 1002)
        return true;
    // The gn is left out of this decision, and status 1033 is compared just like 0. If the caller
    // holds id 10 and the name now gives 12, the result is true; 10 with the same type gives
    // false.
    const bool other = (st == 0 || st == DB_ST_STALE) && (id != dbid || type != mtype);
    if (other)
        ts.trace(3, "'%s' names %u now, not %u", name, id, dbid);
    return other;
}

// A failed query and an outdated gn both count as not done. For example, a directory marked done
// at gn 3 reads as not done once the current gn is 4.
bool TNAgent_View_db_version::is_readdir_done()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_version", "is_readdir_done");
    if (!vob_loaded(ts, vob_dbid_))
        return false;
    int done = 0;
    tbs_oid_t scope;
    uint32_t gn = 0;
    if (tarn_db_ver_get_readdir_done(vob_dbid_, dbid_, &done, &scope, &gn) != 0)
        return false;
    if (gn < TNAgent_View::get_current_gn()) {
        ts.trace(4, "object GN (%u) stale", gn);
        return false;
    }
    return done != 0;
}

// Sets or clears the directory's done mark and then invalidates what depends on it. If no entry
// was removed, only the parent is invalidated. If some were, a caller that passed removed gets
// true and has the cache flush left to it; without that pointer the whole view is flushed here.
int TNAgent_View_db_version::set_readdir_done(bool done, bool *removed)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_version", "set_readdir_done");
    // Cleared before any return, so the flag is false on every error path.
    if (removed != nullptr)
        *removed = false;
    if (!vob_loaded(ts, vob_dbid_))
        return DB_ST_FAILURE;
    int any_removed = 0;
    tbs_oid_t dir_oid = TBS_OID_NULL;
    int st = tarn_db_ver_set_readdir_done(vob_dbid_, dbid_, done ? 1 : 0, &any_removed, &dir_oid);
    if (st != 0)
        return st;
    // The result of this invalidation is not checked; the mark is already stored and the call
    // still answers 0.
    if (any_removed == 0) {
        TNAgent_Metadata::view_inval_parent(vob_uuid_, dir_oid, INVAL_KIND_DIR);
        return 0;
    }
    if (removed != nullptr) {
        // The caller drops the view's caches once it holds nothing that a
        // name-space entry point may wait for.
        *removed = true;
        return 0;
    }
    // The mark has already been written at this point, so 1001 from here on means that the flush
    // was not done, not that the mark is missing.
    if (!TNAgent_View_Handler::has_view()) {
        ts.trace(4, "No view object available");
        return DB_ST_FAILURE;
    }
    TNAgent_LYRA_Ioctl ioctl(TNAgent_View_Handler::get_view());
    // The flags stand for caches, driver and database; the database is left out, so the rows just
    // written there are not invalidated along with the caches.
    st = TNAgent_Metadata::view_inval_view(&ioctl, true, true, false);
    if (st != 0) {
        ts.trace(4, "total cache flush failed = %d", st);
        return DB_ST_FAILURE;
    }
    return 0;
}

// Records the names a listing returned. It never flushes the view itself: *removed tells the
// caller that this is still to be done. A return of 0 with *complete false is a success in which
// the directory did not become done, so both the status and the flag have to be looked at.
int TNAgent_View_db_version::set_readdir_listed(const std::vector<uint32_t> &listed, bool *removed, bool *complete,
                                                const tna_db_asked *asked)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_version", "set_readdir_listed");
    *removed = false;
    *complete = false;
    if (!vob_loaded(ts, vob_dbid_))
        return DB_ST_FAILURE;
    int any_removed = 0;
    int done = 0;
    tbs_oid_t dir_oid = TBS_OID_NULL;
    int st = tarn_db_ver_set_readdir_listed(vob_dbid_, dbid_, listed, &any_removed, &done, &dir_oid, asked);
    if (st != 0)
        return st;
    *complete = done != 0;
    if (!*complete)
        ts.trace(3, "dir dbid %u left incomplete: a listed name was invalidated during the read", dbid_);
    // Runs whether or not the directory came out complete, because the listing may have changed
    // its entries in either case.
    if (any_removed != 0)
        *removed = true;
    else
        TNAgent_Metadata::view_inval_parent(vob_uuid_, dir_oid, INVAL_KIND_DIR);
    return 0;
}

// Returns the recorded entries without looking at the gn or the done mark. Whether they form a
// full, current listing is what is_readdir_done() answers.
int TNAgent_View_db_version::readdir(std::vector<view_db_sub_ver_entry> &entries)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_version", "readdir");
    if (!vob_loaded(ts, vob_dbid_))
        return DB_ST_FAILURE;
    return tarn_db_ver_get_sub_vers(vob_dbid_, dbid_, entries);
}

int TNAgent_View_db_version::set_load_done(bool done)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_version", "set_load_done");
    if (!vob_loaded(ts, vob_dbid_))
        return DB_ST_FAILURE;
    return tarn_db_ver_set_load_done(vob_dbid_, dbid_, done ? 1 : 0);
}

// Reads the stale flag stored on the version, which is separate from the gn comparison in
// lookup(). A failed query gives false, so false can also mean that the flag could not be read.
bool TNAgent_View_db_version::is_stale()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_version", "is_stale");
    if (!vob_loaded(ts, vob_dbid_))
        return false;
    int stale = 0;
    if (tarn_db_ver_get_stale(vob_dbid_, dbid_, &stale) != 0)
        return false;
    return stale != 0;
}

int TNAgent_View_db_version::set_stale(bool stale)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_version", "set_stale");
    if (!vob_loaded(ts, vob_dbid_))
        return DB_ST_FAILURE;
    return tarn_db_ver_set_stale(vob_dbid_, dbid_, stale ? 1 : 0);
}

// Fills version and element data for ver_dbid, which need not be the version this object is bound
// to; an unbound object adopts it. Unlike the root directory's method, it makes no gn check, so
// outdated records are returned as they stand.
int TNAgent_View_db_version::get_info_dbid(uint32_t ver_dbid, uint32_t size, uint32_t *elem_dbid, char *text,
                                           tarn_vstat_t *version, tarn_vstat_t *element)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_version", "get_info_dbid");
    if (!vob_loaded(ts, vob_dbid_))
        return DB_ST_FAILURE;
    if (dbid_ == 0)
        dbid_ = ver_dbid;
    std::memset(version, 0, sizeof *version);
    int co = 0;
    int st = tarn_db_ver_get_info(vob_dbid_, ver_dbid, size, &version->vstat.obj_oid, &version->vstat.mtype, &co,
                                  &version->vstat.event_time, text, &version->vstat.fstat, &version->vstat.elem_oid);
    if (st != 0) {
        ts.trace(2, "can't get version info.");
        return st;
    }
    version->checked_out = co;
    ts.trace(3, "version dbid %d link count %u", static_cast<int>(ver_dbid), version->vstat.fstat.nlink);
    std::memset(element, 0, sizeof *element);
    // The cached element id belongs to dbid_ only. With dbid_ 5 and elem_dbid_ 9, asking for
    // version 5 uses 9, while asking for version 6 looks up its own element and leaves the cached
    // 9 alone.
    uint32_t eid = ver_dbid == dbid_ ? elem_dbid_ : 0;
    if (eid == 0) {
        st = tarn_db_ver_get_elem(vob_dbid_, ver_dbid, &eid);
        if (st != 0) {
            *elem_dbid = 0;
            return st;
        }
        if (ver_dbid == dbid_)
            elem_dbid_ = eid;
    }
    co = 0;
    st = tarn_db_get_vns_elem_info(vob_dbid_, eid, &element->vstat.obj_oid, &element->vstat.mtype, &co,
                                   &element->vstat.event_time, &element->vstat.fstat);
    if (st != 0) {
        ts.trace(2, "Can't get element info.");
        return st;
    }
    element->checked_out = co;
    element->vstat.elem_oid = element->vstat.obj_oid;
    // Replaces the element oid read with the version by the one from the element's own record, so
    // the two structs agree.
    version->vstat.elem_oid = element->vstat.obj_oid;
    *elem_dbid = eid;
    return 0;
}

// Resolves the oid first, then works by id. An object without a dbid_ becomes bound to the version
// found; one that has a dbid_ keeps it.
int TNAgent_View_db_version::get_info_oid(const tbs_oid_t *ver_oid, uint32_t size, uint32_t *elem_dbid, char *text,
                                          tarn_vstat_t *version, tarn_vstat_t *element)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_version", "get_info_oid");
    if (!vob_loaded(ts, vob_dbid_))
        return DB_ST_FAILURE;
    uint32_t id = 0;
    int st = tarn_db_vns_ver_lookup(vob_dbid_, ver_oid, &id);
    if (st != 0) {
        ts.trace(2, "Can't resolve version oid.");
        return st;
    }
    return get_info_dbid(id, size, elem_dbid, text, version, element);
}

// Enters the element, then the version under name in directory dir_dbid. The VOB must already be
// recorded, since load_data() here does not add it. dbid_, *ver_dbid and *elem_dbid are set only
// on full success. Status 1067, an answer asked for too early and a refused write come back
// unchanged so that the caller can treat each in its own way.
int TNAgent_View_db_version::create(uint32_t dir_dbid, const tbs_oid_t *scope, uint32_t gn, int operation,
                                    bool flush_parent, tarn_vstat_t *version, tarn_vstat_t *element,
                                    const char *name, uint32_t *ver_dbid, uint32_t *elem_dbid,
                                    tbs_oid_t *other_scope, const tna_db_asked *asked)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_version", "create");
    if (load_data() != 0)
        return ST_FAILED;
    uint32_t eid = 0;
    // The checked-out state comes from the version here, whereas the root directory's create()
    // takes it from the element.
    int st = enter_element(element, version->checked_out, &eid);
    if (st != 0)
        return st;
    // As with the root directory, the element's id has to be in place before fstat is copied.
    version->vstat.fstat.spare = eid;
    element->vstat.fstat.spare = eid;
    ptime_fstat fstat(version->vstat.fstat);
    uint32_t id = 0;
    tbs_oid_t parent_oid = TBS_OID_NULL;
    // The database writes the other scope only when there is one.
    if (other_scope != nullptr)
        *other_scope = TBS_OID_NULL;
    st = tarn_db_create_version(vob_dbid_, dir_dbid, &version->vstat.obj_oid, &version->vstat.elem_oid,
                                version->vstat.mtype, &version->vstat.event_time, name, &fstat, scope, gn, operation,
                                &id, other_scope, &parent_oid, asked);
    if (st == kMovedDir) {
        ts.trace(2, "'%s' is a directory the view holds under another name: left to an update", name);
        return st;
    }
    if (st == TNA_DB_ST_ASKED_BEFORE) {
        ts.trace(3, "'%s' was asked before an update began or a path moved: not entered", name);
        return st;
    }
    if (st != 0) {
        ts.trace(2, "Can't create db version: %s", tbs_strerror(st));
        // A write the system refused is told by its errno.
        return tna_db_is_refused_write(st) ? st : ST_FAILED;
    }
    // Follows the write, so whoever reads the parent again after the invalidation finds the new
    // name. parent_oid was filled in by the creation call.
    if (flush_parent)
        TNAgent_Metadata::view_inval_parent(vob_uuid_, parent_oid, INVAL_KIND_DIR);
    dbid_ = id;
    *ver_dbid = id;
    *elem_dbid = eid;
    return 0;
}

// ---------------------------------------------------- TNAgent_View_db_element

TNAgent_View_db_element::TNAgent_View_db_element(const tbs_uuid_t &uuid) : TNAgent_View_db_object(uuid) {}

TNAgent_View_db_element::TNAgent_View_db_element(const tbs_uuid_t &uuid, uint32_t vob_dbid, uint32_t dbid)
    : TNAgent_View_db_object(uuid, vob_dbid, dbid)
{
}

TNAgent_View_db_element::~TNAgent_View_db_element() = default;

// Same contract as the version's get_tnstat(): both ids must be known, and out is cleared before
// the query.
int TNAgent_View_db_element::get_tnstat(tarn_vstat_t *out)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_element", "get_tnstat");
    if (!is_loaded("get_tnstat"))
        return ST_FAILED;
    std::memset(out, 0, sizeof *out);
    int co = 0;
    int st = tarn_db_get_vns_elem_info(vob_dbid_, dbid_, &out->vstat.obj_oid, &out->vstat.mtype, &co,
                                       &out->vstat.event_time, &out->vstat.fstat);
    if (st != 0) {
        ts.trace(2, "can't get element info: %s", tbs_strerror(st));
        return ST_FAILED;
    }
    out->checked_out = co;
    out->vstat.elem_oid = out->vstat.obj_oid;
    return 0;
}

// The flag is required by the query but not handed on; the caller learns the state from the oid
// alone.
int TNAgent_View_db_element::get_co_ver_oid(tbs_oid_t *out)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_element", "get_co_ver_oid");
    if (!is_loaded("get_co_ver_oid"))
        return ST_FAILED;
    int flag = 0;
    int st = tarn_db_elem_get_checkedout(vob_dbid_, dbid_, out, &flag);
    if (st != 0) {
        ts.trace(2, "can't get vob %d element %d checkout info: %s", static_cast<int>(vob_dbid_),
                 static_cast<int>(dbid_), tbs_strerror(st));
        return ST_FAILED;
    }
    return 0;
}

// A null oid value records the element as not checked out, any other oid as checked out with that
// version. The pointer itself must be valid, since its bytes are compared; keeping the recorded
// version by passing no oid is done only in enter_element().
int TNAgent_View_db_element::set_co_ver_oid(const tbs_oid_t *ver_oid)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_element", "set_co_ver_oid");
    if (!is_loaded("set_co_ver_oid"))
        return ST_FAILED;
    int st = tarn_db_elem_set_checkedout(vob_dbid_, dbid_, ver_oid, is_null_oid(ver_oid) ? 0 : 1);
    if (st != 0) {
        ts.trace(2, "can't save vob %d element %d checkout info: %s", static_cast<int>(vob_dbid_),
                 static_cast<int>(dbid_), tbs_strerror(st));
        return ST_FAILED;
    }
    return 0;
}

// Binds this object to the element found and then reads its data. Lookup errors return the
// database's status with *elem_dbid set to 0. If only the final read fails, the result is
// ST_FAILED and *elem_dbid already holds the id.
int TNAgent_View_db_element::get_info_oid(const tbs_oid_t *elem_oid, uint32_t *elem_dbid, tarn_vstat_t *out)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_element", "get_info_oid");
    int st = load_data();
    if (st != 0) {
        ts.trace(2, "Can't load vob object.");
        *elem_dbid = 0;
        return st;
    }
    uint32_t id = 0;
    st = tarn_db_vns_elem_lookup(vob_dbid_, elem_oid, &id);
    // Id 0 means not loaded to the rest of the class, so a success that carries it is turned into
    // not found.
    if (st == 0 && id == 0)
        st = DB_ST_NOT_FOUND;
    if (st != 0) {
        char buf[TBS_UUID_STR_SIZE];
        ts.trace(2, "unknown object OID %s: %s", oid_text(elem_oid, buf), tbs_strerror(st));
        *elem_dbid = 0;
        return st;
    }
    dbid_ = id;
    *elem_dbid = id;
    return get_tnstat(out);
}

int TNAgent_View_db_element::get_any_version(uint32_t *ver_dbid, tarn_vstat_t *out)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_element", "get_any_version");
    if (!is_loaded("get_any_version"))
        return ST_FAILED;
    uint32_t ver = 0;
    int st = tarn_db_elem_get_ver(vob_dbid_, dbid_, &ver);
    if (st != 0) {
        ts.trace(2, "Can't get version for element %d: %s.\n", static_cast<int>(dbid_), tbs_strerror(st));
        return ST_FAILED;
    }
    *ver_dbid = ver;
    // Built from ids already known, so get_tnstat() passes its loaded check without another VOB
    // lookup. *ver_dbid stays set even if that read fails.
    TNAgent_View_db_version version(vob_uuid_, vob_dbid_, ver);
    return version.get_tnstat(out);
}

// Works on a temporary element of the given VOB and leaves this class's other objects alone. The
// message is appended to error, so earlier text is kept.
int TNAgent_View_db_element::set_elem_co_ver_oid(const tbs_uuid_t &uuid, const tbs_oid_t *elem_oid,
                                                 const tbs_oid_t *ver_oid, std::string &error)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_element", "set_elem_co_ver_oid");
    TNAgent_View_db_element elem(uuid);
    uint32_t id = 0;
    tarn_vstat_t info;
    // Has to come first: it loads the VOB id and the record id that set_co_ver_oid() requires. The
    // stat data it returns is not needed.
    if (elem.get_info_oid(elem_oid, &id, &info) != 0) {
        error += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), MSG_ELEM_INFO);
        return ST_FAILED;
    }
    if (elem.set_co_ver_oid(ver_oid) != 0) {
        error += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), MSG_ELEM_CO_SAVE);
        return ST_FAILED;
    }
    return 0;
}

// ---------------------------------------------------- TNAgent_View_db_symlink

TNAgent_View_db_symlink::TNAgent_View_db_symlink(const tbs_uuid_t &uuid) : TNAgent_View_db_object(uuid) {}

TNAgent_View_db_symlink::TNAgent_View_db_symlink(const tbs_uuid_t &uuid, uint32_t vob_dbid, uint32_t dbid)
    : TNAgent_View_db_object(uuid, vob_dbid, dbid)
{
}

TNAgent_View_db_symlink::~TNAgent_View_db_symlink() = default;

int TNAgent_View_db_symlink::get_tnstat(tarn_vstat_t *out)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_symlink", "get_tnstat");
    if (!is_loaded("get_tnstat"))
        return ST_FAILED;
    std::memset(out, 0, sizeof *out);
    // Set by hand after the clearing, as the query returns no type. elem_oid stays zero, because
    // only obj_oid is filled.
    out->vstat.mtype = 7;
    // The query also delivers the link's name, which is not passed on to the caller.
    tbs_pname_t name;
    int st = tarn_db_slink_get_info(vob_dbid_, dbid_, sizeof out->text, &out->vstat.obj_oid, &out->vstat.event_time,
                                    name, out->text, &out->vstat.fstat);
    if (st != 0) {
        ts.trace(2, "can't get symlink info: %s", tbs_strerror(st));
        return ST_FAILED;
    }
    return 0;
}

// Needs no element step, unlike a version, so the link is a single row holding its target text.
// The VOB must already be recorded. An answer asked for too early and a refused write keep their
// own status; other failures give ST_FAILED, and dbid_ and *dbid are then unchanged.
int TNAgent_View_db_symlink::create(uint32_t dir_dbid, const tbs_oid_t *scope, uint32_t gn, tarn_vstat_t *link,
                                    const char *name, bool flush_parent, uint32_t *dbid, const tna_db_asked *asked)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View_db_symlink", "create");
    if (load_data() != 0)
        return ST_FAILED;
    ptime_fstat fstat(link->vstat.fstat);
    uint32_t id = 0;
    tbs_oid_t parent_oid = TBS_OID_NULL;
    int st = tarn_db_create_slink(vob_dbid_, dir_dbid, &link->vstat.obj_oid, &link->vstat.event_time, name,
                                  link->text, &fstat, scope, gn, &id, &parent_oid, asked);
    if (st == TNA_DB_ST_ASKED_BEFORE) {
        ts.trace(3, "'%s' was asked before an update began or a path moved: not entered", name);
        return st;
    }
    if (st != 0) {
        ts.trace(2, "Can't create db version.");
        return tna_db_is_refused_write(st) ? st : ST_FAILED;
    }
    ts.trace(4, "Created symlink, new dbid=%d target=\"%s\"", static_cast<int>(id), link->text);
    if (flush_parent)
        TNAgent_Metadata::view_inval_parent(vob_uuid_, parent_oid, INVAL_KIND_DIR);
    dbid_ = id;
    // For a version this field carries the element's id; here it is the link's own id. It is known
    // only after the write, so it goes into the caller's struct and not into the fstat copy that
    // was stored.
    link->vstat.fstat.spare = id;
    *dbid = id;
    return 0;
}
