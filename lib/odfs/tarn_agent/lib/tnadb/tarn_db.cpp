// The object API's lookups, reads and simple changes: each operation runs in
// one view-database transaction of its own and keeps the name-space caches in
// step only once that transaction is over.
#include "odfs/tnadb/tarn_db.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

#include "ks/imsg.h"
#include "odfs/tnadb/tarn_storage.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_product.h"
#include "tbs/tbs_status.h"
#include "tnadb_private.h"

namespace {

enum { KIND_ERR = 6 };
// Rows in the table that tnadb_utls_msgs() returns. Each imsg_print call must pass arguments that
// suit its row, so a number can't be changed here alone. Some rows serve several operations:
// M_LOOKUP reports both a failed name lookup and a failed VOB lookup.
enum {
    M_UNEXPECTED_MTYPE = 1,
    M_BAD_HOST_PATH = 3,
    M_COVER = 4,
    M_LOOKUP = 5,
    M_DBID2OID = 6,
    M_OID2DBID = 7,
    M_CLTXT = 11,
    M_READLINK = 12,
    M_SETATTR = 13,
    M_SET_OID = 14,
    M_STATE_SET = 16,
    M_VOB_CREATE = 19,
    M_VOB_UPDATE = 21,
    M_VOB_READ = 22,
    M_VOB_SETWORK = 23,
    M_VOB_HLINK = 24,
    M_DOS_UNSHAREABLE = 25,
    M_INVENTORY = 27,
    M_READDIR = 28,
    M_HIJACK = 53,
    M_GET_HIJACK = 54,
    M_UNHIJACK = 55,
    M_RMHIJACK = 56,
    M_FIND_HIJACKS = 57,
    M_FIND_PRIVATES = 59,
};
// Status values that this code sets or tests itself. The lists handed to tarn_db_quiet spell such
// codes as plain numbers, so 1002 there is ST_NOT_FOUND.
enum { ST_NOT_FOUND = 1002, ST_FAIL = 1008, ST_NO_CONTAINER = 1015, ST_TOO_LONG = 1084 };

const uint32_t kTextSize = 1024;
// Entry state bits a caller may set on an entry.
const uint32_t kSettableState = 0x201C20u;
// The view-private meta-types among which an object may change.
const vob_mtype_t kPrivateMtypes[] = {19, 21, 22, 23, 26};
// Mask bits of a change that gives the object a fresh change time.
const uint32_t kCtimeBits = 0x2u | 0x4u | 0x8u | 0x80u | 0x200u | 0x400u;

const char kOutOfMemory[] = "** Out of memory **";

// Message texts, one pair of strings per thread: update threads call the
// view database without the name-space mutex.
thread_local std::string t_oid_text;
// Kept apart from t_oid_text so that one message can carry an oid text and a dbid text. Two dbid
// texts in one call would both point at this string and show the later value.
thread_local std::string t_dbid_text; // shared by tarn_dbid2str and obj_2str

const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

bool is_view_dbid(uint32_t dbid) { return (dbid & VIEW_DB_INODE_OFFSET) != 0; }

// tarn_db_set_mtype asks this about both the old and the new type. 19 and 26 pass, while 20, 24
// and 25 do not.
bool private_mtype(vob_mtype_t m)
{
    for (vob_mtype_t p : kPrivateMtypes)
        if (m == p) return true;
    return false;
}

void unexpected_mtype(vob_mtype_t mtype, obj_entry *obj)
{
    tbs_log_int_error("tnagent_db_utls", tnadb_utls_msgs(), M_UNEXPECTED_MTYPE, __FILE__, __LINE__, nullptr,
                      static_cast<long>(mtype), obj_2str(obj));
}

// The database id of the view object that stands for obj; 0 when none.
uint32_t view_dbid_of(obj_entry *obj)
{
    obj_entry *view = obj != nullptr ? obj_2view_obj(obj) : nullptr;
    return view != nullptr ? view->dbid : 0;
}

// Copies text into a caller's buffer of size bytes (1084 when it does not fit).
int copy_out(const char *text, size_t len, char *out, uint32_t size)
{
    // The terminator counts: five characters need a size of at least 6. On refusal the caller's
    // buffer is left untouched, and a size of 0 is refused even for empty text.
    if (len + 1 > size) return ST_TOO_LONG;
    std::memcpy(out, text, len);
    out[len] = '\0';
    return 0;
}

// The VOB flag operations: record made when missing, then the flag.
int vob_flag(view_vob *vob, int on, int (*set)(uint32_t, int), int row)
{
    uint32_t dbid = 0;
    int rc = tna_db_trans_start(1);
    if (rc == 0) {
        rc = tarn_db_vob_record(vob, &dbid);
        if (rc == 0) rc = set(dbid, on);
        rc = tarn_db_finish(rc);
        // The id is stored in the view_vob only after the commit. Stored earlier, it would name a
        // record that an abort had taken away, and later calls would trust it without a lookup.
        if (rc == 0) tarn_db_vob_remember(vob, dbid);
    }
    if (!tarn_db_quiet(rc, {1002, 1022, 1080}))
        imsg_print(KIND_ERR, tnadb_utls_msgs(), row, vob != nullptr ? text_or_empty(vob->host) : "",
                   vob != nullptr ? text_or_empty(vob->path) : "", tbs_strerror(rc));
    return rc;
}

} // namespace

// ------------------------------------------------------------ message texts

const char *tarn_oid2str(view_vob *vob, const tbs_oid_t *oid)
{
    try {
        char o[TBS_UUID_STR_SIZE] = "";
        if (oid != nullptr) tbs_oid_to_str(oid, o);
        t_oid_text.assign(vob != nullptr ? text_or_empty(vob->name) : "");
        t_oid_text.append(":").append(o);
        return t_oid_text.c_str();
    } catch (const std::bad_alloc &) {
        // A constant text needs no memory, so the message being built still gets a usable pointer.
        return kOutOfMemory;
    }
}

// A VOB named "v" and dbid 26 give "v:0x1A". The next call on the same thread, including one made
// through obj_2str, overwrites the text.
const char *tarn_dbid2str(view_vob *vob, uint32_t dbid)
{
    try {
        char d[32];
        std::snprintf(d, sizeof d, "0x%lX", static_cast<unsigned long>(dbid));
        t_dbid_text.assign(vob != nullptr ? text_or_empty(vob->name) : "");
        t_dbid_text.append(":").append(d);
        return t_dbid_text.c_str();
    } catch (const std::bad_alloc &) {
        return kOutOfMemory;
    }
}

const char *obj_2str(obj_entry *obj)
{
    // A null object yields ":0x0", so error paths can pass whatever they hold.
    return obj != nullptr ? tarn_dbid2str(obj->vob, obj->dbid) : tarn_dbid2str(nullptr, 0);
}

// ------------------------------------------------------------------ lookups

int tarn_db_lookup(obj_entry *dir, const char *name, uint32_t *dbid, uint32_t *state)
{
    uint32_t view = view_dbid_of(dir);
    // With no view object the status is ST_NOT_FOUND and no transaction is started, so the block
    // below, which ends one, must be skipped as well.
    int rc = view == 0 ? ST_NOT_FOUND : tna_db_trans_start(0);
    if (view != 0 && rc == 0) {
        rc = tna_db_dir_entry_lookup(view, name, dbid, state);
        tna_db_trans_end(0);
    }
    // A missing name is an ordinary answer to a lookup: 1002 goes back to the caller without a
    // message.
    if (!tarn_db_quiet(rc, {1002, 1022}))
        imsg_print(KIND_ERR, tnadb_utls_msgs(), M_LOOKUP, name, obj_2str(dir), tbs_strerror(rc));
    return rc;
}

int tarn_db_dbid2oid(uint32_t dbid, uint32_t *generation, tbs_oid_t *oid, tbs_fstat_db_t *fstat, vob_mtype_t *mtype,
                     uint32_t *vob_dbid)
{
    int rc = tna_db_trans_start(0);
    if (rc == 0) {
        rc = tna_db_inode_read(dbid, generation, oid, fstat, mtype, vob_dbid);
        tna_db_trans_end(0);
    }
    if (!tarn_db_quiet(rc, {1022, 1087}))
        imsg_print(KIND_ERR, tnadb_utls_msgs(), M_DBID2OID, static_cast<unsigned long>(dbid), tbs_strerror(rc));
    return rc;
}

int tarn_db_oid2dbid(uint32_t vob_dbid, const tbs_oid_t *oid, uint32_t *dbid, uint32_t *generation,
                     tbs_fstat_db_t *fstat, vob_mtype_t *mtype)
{
    int rc = tna_db_trans_start(0);
    if (rc == 0) {
        // Two steps in one read transaction: the oid is mapped to an id, then that id's inode is
        // read. The caller's *dbid is written only when both succeed, so a failed read does not
        // leave a half-valid answer there.
        uint32_t found = 0;
        rc = tna_db_inode_lookup(vob_dbid, oid, &found);
        if (rc == 0) rc = tna_db_inode_read(found, generation, nullptr, fstat, mtype, nullptr);
        if (rc == 0) *dbid = found;
        tna_db_trans_end(0);
    }
    if (!tarn_db_quiet(rc, {1002, 1022}))
        imsg_print(KIND_ERR, tnadb_utls_msgs(), M_OID2DBID, tarn_oid2str(nullptr, oid), tbs_strerror(rc));
    return rc;
}

// Failures are returned without a message here, so a caller that wants one must print it.
int tarn_db_find_parent(obj_entry *obj, uint32_t *parent_dbid, char *name)
{
    uint32_t view = view_dbid_of(obj);
    if (view == 0) return ST_NOT_FOUND;
    int rc = tna_db_trans_start(0);
    if (rc == 0) {
        rc = tna_db_find_parent(view, parent_dbid, name);
        tna_db_trans_end(0);
    }
    return rc;
}

int tarn_db_cltxt_name(obj_entry *obj, uint32_t size, char *path)
{
    // The stored text goes into a local buffer first because the caller's size applies to the full
    // path, which is longer by the storage root and a slash.
    char text[kTextSize];
    int rc = tna_db_trans_start(0);
    if (rc == 0) {
        rc = tna_db_inode_read_text(obj->dbid, text, sizeof text);
        tna_db_trans_end(0);
    }
    if (rc == 0) {
        // An object with no stored name gives an empty path and success. Without this case the
        // caller would receive the storage root with a trailing slash, which looks like a real
        // path.
        if (text[0] == '\0') {
            rc = copy_out("", 0, path, size);
        } else {
            // The stored text is relative to the storage root: "s1/ab" becomes the root followed
            // by "/s1/ab". If that does not fit in size, the result is ST_TOO_LONG and path is not
            // written.
            std::string full = std::string(TARN_STORAGE_ROOT) + "/" + text;
            rc = copy_out(full.c_str(), full.size(), path, size);
        }
    }
    if (!tarn_db_quiet(rc, {1022, 1087}))
        imsg_print(KIND_ERR, tnadb_utls_msgs(), M_CLTXT, obj_2str(obj), tbs_strerror(rc));
    return rc;
}

// Reads the same stored text as tarn_db_cltxt_name, but hands it over as it is, with no root in
// front, straight into the caller's buffer.
int tarn_db_readlink(obj_entry *obj, uint32_t size, char *text)
{
    int rc = tna_db_trans_start(0);
    if (rc == 0) {
        rc = tna_db_inode_read_text(obj->dbid, text, size);
        tna_db_trans_end(0);
    }
    if (!tarn_db_quiet(rc, {1022, 1087}))
        imsg_print(KIND_ERR, tnadb_utls_msgs(), M_READLINK, obj_2str(obj), tbs_strerror(rc));
    return rc;
}

// The answer of tna_db_dir_empty is passed through as the status, and nothing is logged. A
// directory without a view object gives ST_NOT_FOUND.
int tarn_db_dir_empty(obj_entry *dir)
{
    uint32_t view = view_dbid_of(dir);
    if (view == 0) return ST_NOT_FOUND;
    int rc = tna_db_trans_start(0);
    if (rc == 0) {
        rc = tna_db_dir_empty(view);
        tna_db_trans_end(0);
    }
    return rc;
}

int tarn_db_readdir(obj_entry *dir, uint32_t cookie, view_db_readdir_entry *buf, uint32_t size, uint32_t *used,
                    int *eof)
{
    uint32_t view = view_dbid_of(dir);
    int rc = view == 0 ? ST_NOT_FOUND : tna_db_trans_start(0);
    if (view != 0 && rc == 0) {
        rc = tna_db_readdir(view, cookie, buf, size, used, eof);
        tna_db_trans_end(0);
    }
    // Unlike in tarn_db_lookup, 1002 is not expected here, so a directory without a view object is
    // reported.
    if (!tarn_db_quiet(rc, {1022})) imsg_print(KIND_ERR, tnadb_utls_msgs(), M_READDIR, obj_2str(dir), tbs_strerror(rc));
    return rc;
}

int tarn_db_inventory(uint32_t after, const tbs_uuid_t *vob, const tbs_oid_t *dir_oid, uint32_t filter, uint32_t size,
                      view_inv_entry *buf, uint32_t *last, uint32_t *used, int *end)
{
    int rc = tna_db_trans_start(0);
    if (rc == 0) {
        rc = tna_db_inventory(after, vob, dir_oid, filter, size, buf, last, used, end);
        tna_db_trans_end(0);
    }
    if (!tarn_db_quiet(rc, {1022})) imsg_print(KIND_ERR, tnadb_utls_msgs(), M_INVENTORY, tbs_strerror(rc));
    return rc;
}

int tarn_db_inventory_vobs(uint32_t after, uint32_t select, uint32_t count, tbs_uuid_t *uuids, uint32_t *found,
                           uint32_t *last, int *end)
{
    // Nothing is written to found, last or end in this case; a caller that may pass 0 has to set
    // them beforehand.
    if (count == 0) return 0;
    int rc = tna_db_trans_start(0);
    if (rc == 0) {
        rc = tna_db_inventory_vobs(after, select, count, uuids, found, last, end);
        tna_db_trans_end(0);
    }
    if (!tarn_db_quiet(rc, {1022})) imsg_print(KIND_ERR, tnadb_utls_msgs(), M_INVENTORY, tbs_strerror(rc));
    return rc;
}

// ------------------------------------------------------------------- covers

obj_entry *tarn_db_cover_obj(int *status, obj_entry *obj)
{
    *status = 0;
    // An object that already lives in the view database is its own cover, and a cover found
    // earlier is reused. Neither case opens a transaction; past this point a write transaction may
    // follow, so the caller must not hold one.
    if (is_view_dbid(obj->dbid)) return obj;
    if (obj->cover_obj != nullptr) return obj->cover_obj;

    tbs_fstat_db_t fstat{};
    int rc = 0;
    // The order of the tests matters: 7 lies inside the range 5 to 9 and must be taken as a link
    // before that range is read as regular files. So 3 gives a directory, 7 a link and 8 a regular
    // file.
    if (obj->mtype >= 2 && obj->mtype <= 4) {
        fstat.type = TBS_FTYPE_DIR;
    } else if (obj->mtype == 7) {
        fstat.type = TBS_FTYPE_LNK;
    } else if (obj->mtype >= 5 && obj->mtype <= 9) {
        fstat.type = TBS_FTYPE_REG;
    } else {
        unexpected_mtype(obj->mtype, obj);
        rc = ST_FAIL;
    }
    // These attributes are used only when a new inode is created below. A cover record that
    // already exists keeps what it has.
    fstat.mode = 0xFFFFFFFFu;
    fstat.usid = CREDUTL_SID_DONTCARE;
    fstat.gsid = CREDUTL_SID_DONTCARE;

    uint32_t vob_dbid = 0, dbid = 0, generation = 0;
    if (rc == 0) rc = tna_db_trans_start(1);
    if (rc == 0) {
        // The VOB record, the inode and the directory record are made in one transaction, so a
        // failure at any step leaves none of them behind.
        rc = tarn_db_vob_record(obj->vob, &vob_dbid);
        // A record made by an earlier run whose cache has since gone is the
        // cover still.
        int found = rc == 0 ? tna_db_inode_lookup(vob_dbid, &obj->oid, &dbid) : rc;
        // Three outcomes are kept apart: a hit needs just its generation read, ST_NOT_FOUND leads
        // to creation, and any other status is a real failure. Creating after such a failure could
        // make a second record for the same oid.
        if (found == 0) {
            rc = tna_db_inode_read(dbid, &generation, nullptr, nullptr, nullptr, nullptr);
        } else if (found == ST_NOT_FOUND) {
            rc = tna_db_inode_create(vob_dbid, &obj->oid, &fstat, obj->mtype, &dbid, &generation);
            if (rc == 0 && fstat.type == TBS_FTYPE_DIR) rc = tna_db_dir_create(dbid);
        } else {
            rc = found;
        }
        rc = tarn_db_finish(rc);
        if (rc == 0) tarn_db_vob_remember(obj->vob, vob_dbid);
    }
    // The in-memory link to the cover is set after the commit, so it never points at a record that
    // was rolled back. The next line also demands that cover_obj is really set, since the function
    // returns it as its success value.
    if (rc == 0) rc = locate_cover_set(obj, dbid, generation);
    if (rc == 0 && obj->cover_obj == nullptr) rc = ST_FAIL;
    if (rc != 0) {
        if (!tarn_db_quiet(rc, {1022, 1080}))
            imsg_print(KIND_ERR, tnadb_utls_msgs(), M_COVER, obj_2str(obj), tbs_strerror(rc));
        *status = rc;
        return nullptr;
    }
    return obj->cover_obj;
}

// ----------------------------------------------------------- hijacks, state

int tarn_db_hijack_set(obj_entry *dir, const char *name, const view_vstat_t *vstat)
{
    // The cover may need a write transaction of its own: get it first.
    int rc = 0;
    // On a null result cover_obj has already put a nonzero status in rc, so the error reaches the
    // message and the caller. The hijack is recorded on the cover of the directory's element, not
    // on dir itself.
    obj_entry *cover = tarn_db_cover_obj(&rc, obj_2elem(dir));
    if (cover != nullptr) {
        rc = tna_db_trans_start(1);
        if (rc == 0) rc = tarn_db_finish(tna_db_hijack(cover->dbid, name, &vstat->obj_oid, &vstat->elem_oid));
    }
    if (rc != 0) imsg_print(KIND_ERR, tnadb_utls_msgs(), M_HIJACK, name, obj_2str(dir), tbs_strerror(rc));
    return rc;
}

// Clears the hijack marks but leaves the name in the directory; tarn_db_remove_hijack also unlinks
// it. The flag change and the clearing of the two oids commit together.
int tarn_db_unhijack(obj_entry *dir, const char *name)
{
    int rc = 0;
    obj_entry *cover = tarn_db_cover_obj(&rc, obj_2elem(dir));
    if (cover != nullptr) {
        rc = tna_db_trans_start(1);
        if (rc == 0) {
            uint32_t state = 0;
            rc = tna_db_dir_entry_lookup(cover->dbid, name, nullptr, &state);
            // A name that exists but is not hijacked counts as not found, so its state is left
            // alone.
            if (rc == 0 && (state & TNA_DB_ENT_HIJACKED) == 0) rc = ST_NOT_FOUND;
            if (rc == 0) rc = tna_db_dir_entry_state_set(cover->dbid, name,
                                                          state & ~(TNA_DB_ENT_HIJACKED | TNA_DB_ENT_RESET));
            // Null oids clear what tarn_db_hijack_set recorded for the name.
            if (rc == 0) rc = tna_db_hijack(cover->dbid, name, nullptr, nullptr);
            rc = tarn_db_finish(rc);
        }
        // The cached lookup still carries the old state, so it is dropped, but only once the
        // change is committed.
        if (rc == 0) lookup_invalidate(dir, name);
    }
    if (rc != 0) imsg_print(KIND_ERR, tnadb_utls_msgs(), M_UNHIJACK, name, obj_2str(dir), tbs_strerror(rc));
    return rc;
}

int tarn_db_hijack_get(obj_entry *dir, const char *name, view_vstat_t *vstat)
{
    int rc = 0;
    // Although this is a query, fetching the cover can run a write transaction and create the
    // record when the directory has none yet. It has to finish before the read transaction starts.
    obj_entry *cover = tarn_db_cover_obj(&rc, obj_2elem(dir));
    if (cover != nullptr) {
        rc = tna_db_trans_start(0);
        if (rc == 0) {
            rc = tna_db_hijack_get(cover->dbid, name, &vstat->obj_oid, &vstat->elem_oid);
            tna_db_trans_end(0);
        }
    }
    if (!tarn_db_quiet(rc, {1002, 1022, 1072}))
        imsg_print(KIND_ERR, tnadb_utls_msgs(), M_GET_HIJACK, name, obj_2str(dir), tbs_strerror(rc));
    return rc;
}

// Finds the directory's record by VOB and element oid instead of through tarn_db_cover_obj, so no
// cover is created just to remove something from it. A missing record ends in ST_NOT_FOUND, which
// is returned without a message.
int tarn_db_remove_hijack(obj_entry *obj, const char *name)
{
    // The directory's time is fetched before the transaction: on a miss the
    // cache reads the view database itself.
    ks_timeval_t dir_time{};
    // Stays null for a directory that is in the view database, or when nothing is cached. If
    // fstat_get fails, the removal stops before any transaction is started.
    const ks_timeval_t *time = nullptr;
    int rc = 0;
    if (!is_view_dbid(obj->dbid)) {
        rc = fstat_get(obj);
        const tbs_fstat_db_t *cached = rc == 0 ? fstat_cached(obj) : nullptr;
        if (cached != nullptr) {
            dir_time = cached->mtime;
            time = &dir_time;
        }
    }
    if (rc == 0) rc = tna_db_trans_start(1);
    if (rc == 0) {
        obj_entry *elem = obj_2elem(obj);
        uint32_t vob_dbid = 0, dir_dbid = 0, state = 0;
        rc = elem->vob != nullptr ? tna_db_vob_lookup(&elem->vob->replica_uuid, &vob_dbid) : ST_NOT_FOUND;
        if (rc == 0) rc = tna_db_inode_lookup(vob_dbid, &elem->oid, &dir_dbid);
        if (rc == 0) rc = tna_db_dir_entry_lookup(dir_dbid, name, nullptr, &state);
        if (rc == 0 && (state & TNA_DB_ENT_HIJACKED) == 0) rc = ST_NOT_FOUND;
        // The cleaned state is written to the entry and also handed to the unlink below, so both
        // steps work from the same value.
        state &= ~(TNA_DB_ENT_HIJACKED | TNA_DB_ENT_RESET);
        if (rc == 0) rc = tna_db_dir_entry_state_set(dir_dbid, name, state);
        if (rc == 0) rc = tna_db_hijack(dir_dbid, name, nullptr, nullptr);
        if (rc == 0) rc = tarn_db_unlink_entry_at(nullptr, name, obj, state, 0, time);
        rc = tarn_db_finish(rc);
    }
    if (rc == 0) lookup_invalidate(obj, name);
    if (!tarn_db_quiet(rc, {1002})) imsg_print(KIND_ERR, tnadb_utls_msgs(), M_RMHIJACK, name, obj_2str(obj), tbs_strerror(rc));
    return rc;
}

int tarn_db_state_set(obj_entry *dir, const char *name, uint32_t state)
{
    uint32_t view = view_dbid_of(dir);
    int rc = view == 0 ? ST_NOT_FOUND : tna_db_trans_start(1);
    if (view != 0 && rc == 0) {
        // Bits outside the mask are dropped without an error: 0x201C21 is stored as 0x201C20. The
        // cached lookup is invalidated whether or not the commit succeeded.
        rc = tarn_db_finish(tna_db_dir_entry_state_set(view, name, state & kSettableState));
        lookup_invalidate(dir, name);
    }
    if (!tarn_db_quiet(rc, {1022, 1080}))
        imsg_print(KIND_ERR, tnadb_utls_msgs(), M_STATE_SET, name, obj_2str(dir), tbs_strerror(rc));
    return rc;
}

// -------------------------------------------------------------------- finds

namespace {
// A find in a read transaction of its own, abandoned on failure.
template <typename Find> int find_in_read(Find find, int row)
{
    int rc = tna_db_trans_start(0);
    if (rc == 0) {
        rc = find();
        if (rc == 0)
            tna_db_trans_end(0);
        else
            tna_db_trans_abort(0);
    }
    if (!tarn_db_quiet(rc, {1002})) imsg_print(KIND_ERR, tnadb_utls_msgs(), row, tbs_strerror(rc));
    return rc;
}
} // namespace

int tarn_db_find_hijacks(std::vector<tnagent_hijack_co_info> &out)
{
    return find_in_read([&] { return tna_db_find_hijacks(out); }, M_FIND_HIJACKS);
}

int tarn_db_find_privates(const tbs_uuid_t *vob, std::vector<tnagent_hijack_co_info> &out, int which)
{
    return find_in_read([&] { return tna_db_find_privates(vob, out, which); }, M_FIND_PRIVATES);
}

int tarn_db_find_own_files(std::vector<tnagent_own_file> &out, uint32_t *unread)
{
    return find_in_read([&] { return tna_db_find_own_files(out, unread); }, M_FIND_PRIVATES);
}

// Shares the M_FIND_PRIVATES row with the two finds above, so a logged failure does not tell which
// of the three it was.
int tarn_db_name_unread_own(std::vector<tnagent_unread_own> &out)
{
    return find_in_read([&] { return tna_db_name_unread_own(out); }, M_FIND_PRIVATES);
}

int tarn_db_has_hijacks(bool *any)
{
    return find_in_read([&] { return tna_db_has_hijacks(any); }, M_FIND_HIJACKS);
}

// ----------------------------------------------- attributes, oids, mtypes

void tarn_db_apply_set_attr(tbs_fstat_db_t *fstat, const view_set_attr_t *attr, int *changed)
{
    const tbs_fstat_db_t before = *fstat;
    const uint32_t mask = attr->mask;
    // The mode word is changed in two independent parts: this line replaces only the top bit, the
    // next only the low twelve. A mode of 0x800001A4 with new permissions 0x1ED becomes
    // 0x800001ED.
    if (mask & VIEW_SATTR_MODE) fstat->mode = (fstat->mode & 0x7FFFFFFFu) | (attr->mode & 0x80000000u);
    if (mask & VIEW_SATTR_PERM) fstat->mode = (fstat->mode & ~0xFFFu) | (attr->mode & 0xFFFu);
    if (mask & VIEW_SATTR_USID) fstat->usid = attr->usid;
    if (mask & VIEW_SATTR_GSID) fstat->gsid = attr->gsid;
    if (mask & VIEW_SATTR_SIZE) fstat->size = attr->size;
    if (mask & VIEW_SATTR_TIME1) fstat->atime = attr->time1;
    if (mask & VIEW_SATTR_TIME2) fstat->mtime = attr->time2;
    // This runs before the comparison below, so a fresh change time can itself make the attributes
    // count as changed.
    if (mask & kCtimeBits) tna_db_timestamp(&fstat->ctime);
    // Byte-wise: the SIDs' unused data bytes are compared as well.
    *changed = std::memcmp(&before, fstat, sizeof before) != 0;
}

// Reading, changing and rewriting happen in one write transaction, so no other writer's update is
// lost between the read and the rewrite. When nothing changed, the rewrite is skipped, but the
// cache is still refreshed from the values read.
int tarn_db_setattr(obj_entry *obj, const view_set_attr_t *attr)
{
    tbs_fstat_db_t fstat{};
    int rc = tna_db_trans_start(1);
    if (rc == 0) {
        int changed = 0;
        rc = tna_db_inode_read(obj->dbid, nullptr, nullptr, &fstat, nullptr, nullptr);
        if (rc == 0) tarn_db_apply_set_attr(&fstat, attr, &changed);
        if (rc == 0 && changed) rc = tna_db_inode_rewrite(obj->dbid, &fstat);
        rc = tarn_db_finish(rc);
    }
    // Done after the commit, so the cache never shows attributes that were rolled back.
    if (rc == 0) fstat_cache_update_obj(obj, &fstat);
    if (!tarn_db_quiet(rc, {1022, 1080})) imsg_print(KIND_ERR, tnadb_utls_msgs(), M_SETATTR, obj_2str(obj), tbs_strerror(rc));
    return rc;
}

int tarn_db_choid(view_build_rec *build, obj_entry *obj, const tbs_oid_t *oid)
{
    // Type 19 with session 0 is used unless a build with a nonzero session is given; then bit 0 of
    // its flags chooses 21, and without that bit the type is 23.
    vob_mtype_t mtype = 19;
    uint32_t session = 0;
    if (build != nullptr && build->session != 0) {
        mtype = (build->flags & 1u) ? 21 : 23;
        session = build->session;
    }
    const uint32_t dbid = obj->dbid;
    int rc = tna_db_trans_start(1);
    if (rc == 0) {
        char name[kTextSize];
        rc = tna_db_inode_set_oid(dbid, oid, mtype, session);
        // An object that already has a container name keeps it. The new name is written in the
        // same transaction as the oid, so an error in either leaves the old oid and text.
        if (rc == 0) rc = tna_db_inode_read_text(dbid, name, sizeof name);
        // Only the name is chosen here; the caller makes the file.
        if (rc == 0 && name[0] == '\0') {
            if (tarn_storage_create(oid, oid, "cow", dbid, name, sizeof name) != 0)
                rc = ST_NO_CONTAINER;
            else
                rc = tna_db_inode_write_text(dbid, name);
        }
        rc = tarn_db_finish(rc);
    }
    // The two endings treat obj differently: success flushes it, while any failure, even one to
    // start the transaction, passes it to obj_free. Callers must allow for that before using obj
    // again.
    if (rc == 0) {
        obj_flush(obj);
        return 0;
    }
    if (!tarn_db_quiet(rc, {1022, 1080})) imsg_print(KIND_ERR, tnadb_utls_msgs(), M_SET_OID, obj_2str(obj), tbs_strerror(rc));
    obj_free(obj);
    return rc;
}

int tarn_db_set_mtype(obj_entry *obj, vob_mtype_t mtype)
{
    int rc = tna_db_trans_start(1);
    bool refused = false;
    if (rc == 0) {
        vob_mtype_t current = 0;
        rc = tna_db_inode_read(obj->dbid, nullptr, nullptr, nullptr, &current, nullptr);
        // Both types have to be in the private list: 19 to 26 goes through, 5 to 26 is refused
        // with 5 reported. When both are outside the list, the current one is reported.
        if (rc == 0 && !(private_mtype(current) && private_mtype(mtype))) {
            unexpected_mtype(private_mtype(current) ? mtype : current, obj);
            refused = true;
            rc = ST_FAIL;
        }
        if (rc == 0) rc = tna_db_inode_set_oid(obj->dbid, nullptr, mtype, 0);
        rc = tarn_db_finish(rc);
    }
    if (rc == 0) obj->mtype = mtype;
    // A refusal was already logged by unexpected_mtype, so the general message is held back to
    // avoid reporting it twice.
    if (!refused && !tarn_db_quiet(rc, {1022, 1080}))
        imsg_print(KIND_ERR, tnadb_utls_msgs(), M_SET_OID, obj_2str(obj), tbs_strerror(rc));
    return rc;
}

// All or nothing: if the second of three ids fails, the third is not tried, the first change is
// rolled back and the message names the second. When the start or the commit fails instead, the
// message shows 0.
int tarn_db_dos_to_unshareable(const uint32_t *dbids, uint32_t count)
{
    if (count == 0) return 0;
    uint32_t failed = 0;
    int rc = tna_db_trans_start(1);
    if (rc == 0) {
        for (uint32_t i = 0; rc == 0 && i < count; ++i) {
            rc = tna_db_inode_set_oid(dbids[i], nullptr, 26, 0);
            if (rc != 0) failed = dbids[i];
        }
        rc = tarn_db_finish(rc);
    }
    if (rc != 0) imsg_print(KIND_ERR, tnadb_utls_msgs(), M_DOS_UNSHAREABLE, failed, tbs_strerror(rc));
    return rc;
}

// -------------------------------------------------------------- VOB records

int tarn_db_vob_create(view_vob *vob)
{
    // A known id means the record exists, so repeated calls cost no transaction.
    if (vob->dbid != 0) return 0;
    uint32_t dbid = 0;
    int rc = tna_db_trans_start(1);
    if (rc == 0) {
        rc = tarn_db_finish(tarn_db_vob_record(vob, &dbid));
        if (rc == 0) tarn_db_vob_remember(vob, dbid);
    }
    if (!tarn_db_quiet(rc, {1022, 1080}))
        imsg_print(KIND_ERR, tnadb_utls_msgs(), M_VOB_CREATE, text_or_empty(vob->host), text_or_empty(vob->path),
                   tbs_strerror(rc));
    return rc;
}

int tarn_db_vob_update(view_vob *vob)
{
    std::string text = std::string(text_or_empty(vob->host)) + ":" + text_or_empty(vob->path);
    // The limit matches the buffer in tarn_db_vob_read: 1023 characters and the terminator fill
    // its 1024 bytes. A longer text is refused before anything is opened.
    int rc = text.size() >= kTextSize ? ST_TOO_LONG : tna_db_trans_start(1);
    if (rc == 0) {
        uint32_t dbid = 0;
        rc = tarn_db_vob_record(vob, &dbid);
        if (rc == 0) rc = tna_db_vob_update(dbid, text.c_str());
        rc = tarn_db_finish(rc);
        if (rc == 0) tarn_db_vob_remember(vob, dbid);
    }
    if (!tarn_db_quiet(rc, {1022, 1080}))
        imsg_print(KIND_ERR, tnadb_utls_msgs(), M_VOB_UPDATE, text_or_empty(vob->host), text_or_empty(vob->path),
                   tbs_strerror(rc));
    return rc;
}

int tarn_db_vob_read(const tbs_uuid_t *uuid, uint32_t host_size, char *host, uint32_t path_size, char *path,
                     uint32_t *dbid)
{
    char text[kTextSize];
    int rc = tna_db_trans_start(0);
    if (rc == 0) {
        rc = tna_db_vob_read(uuid, sizeof text, text, dbid);
        tna_db_trans_end(0);
    }
    if (rc == 0) {
        // The first colon divides the text, so a path may hold colons of its own:
        // "alder:/vobs/src" gives "alder" and "/vobs/src". A record still holding the ":" it was
        // created with gives two empty strings and is no error.
        const char *colon = std::strchr(text, ':');
        if (colon == nullptr) {
            imsg_print(KIND_ERR, tnadb_utls_msgs(), M_BAD_HOST_PATH, text);
            return ST_FAIL;
        }
        // A null host or path skips that part. If the host fits but the path does not, the result
        // is ST_TOO_LONG with the host already written.
        if (host != nullptr) rc = copy_out(text, static_cast<size_t>(colon - text), host, host_size);
        if (rc == 0 && path != nullptr) rc = copy_out(colon + 1, std::strlen(colon + 1), path, path_size);
    }
    if (!tarn_db_quiet(rc, {1002, 1022})) {
        char u[TBS_UUID_STR_SIZE];
        tbs_uuid_to_str(uuid, u);
        imsg_print(KIND_ERR, tnadb_utls_msgs(), M_VOB_READ, u, tbs_strerror(rc));
    }
    return rc;
}

int tarn_db_vob_lookup(const tbs_uuid_t *uuid, uint32_t *dbid)
{
    *dbid = 0;
    int rc = tna_db_trans_start(0);
    if (rc == 0) {
        rc = tna_db_vob_lookup(uuid, dbid);
        tna_db_trans_end(0);
    }
    tarn_db_vob_lookup_report(rc, uuid);
    return rc;
}

void tarn_db_vob_lookup_report(int rc, const tbs_uuid_t *uuid)
{
    if (tarn_db_quiet(rc, {1002, 1022})) return;
    char u[TBS_UUID_STR_SIZE];
    tbs_uuid_to_str(uuid, u);
    imsg_print(KIND_ERR, tnadb_utls_msgs(), M_LOOKUP, u, text_or_empty(view_home), tbs_strerror(rc));
}

int tarn_db_vob_set_setwork(view_vob *vob, int on)
{
    return vob_flag(vob, on, tna_db_vob_set_setwork_flag, M_VOB_SETWORK);
}

int tarn_db_vob_set_hlink(view_vob *vob, int on) { return vob_flag(vob, on, tna_db_vob_set_hlink_flag, M_VOB_HLINK); }

// ------------------------------------------------- shared with tarn_db_obj

bool tarn_db_quiet(int rc, std::initializer_list<int> expected)
{
    for (int e : expected)
        if (rc == e) return true;
    return rc == 0;
}

// Closes a write transaction and must be called once after each successful tna_db_trans_start(1).
// Commit can fail too, so callers have to use the returned status, not the one they passed in.
// After an abort the original error is returned.
int tarn_db_finish(int rc)
{
    if (rc == 0) return tna_db_trans_end(1);
    tna_db_trans_abort(1);
    return rc;
}

// Needs an open write transaction, since it may create the record. It does not touch vob->dbid;
// the caller passes the id to tarn_db_vob_remember once tarn_db_finish has succeeded.
int tarn_db_vob_record(view_vob *vob, uint32_t *dbid)
{
    if (vob == nullptr) return 1008;
    if (vob->dbid != 0) {
        *dbid = vob->dbid;
        return 0;
    }
    // A record left by an earlier run is taken over, not made twice.
    int rc = tna_db_vob_lookup(&vob->replica_uuid, dbid);
    // Only "not found" leads to creation; any other lookup error is returned as it is.
    if (rc == 1002) rc = tna_db_vob_create(&vob->replica_uuid, ":", dbid);
    return rc;
}

void tarn_db_vob_remember(view_vob *vob, uint32_t dbid)
{
    // Written once: other threads read a set dbid inside their transactions.
    if (vob != nullptr && vob->dbid == 0) vob->dbid = dbid;
}
