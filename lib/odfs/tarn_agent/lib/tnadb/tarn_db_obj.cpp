// Object API, changes of the name space: create, link, unlink, rename to a
// unique name, adopt, delete, recover into lost+found and VOB removal.
//
// Every cover and every directory time an operation needs is fetched before
// its write transaction: both may open a transaction of their own, and
// transactions never nest. Name-space caches learn of a change only after
// its commit, so an abandoned change leaves them as they were.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ks/imsg.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_storage.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_status.h"
#include "tnadb_private.h"

namespace {

enum { KIND_ERR = 6 };
enum { M_LINK = 8, M_CREATE = 15, M_DELETE = 17, M_RECOVER = 18, M_VOB_DELETE = 20, M_ADOPT = 52 };
enum {
    ST_ERROR = 1001,
    ST_NOT_FOUND = 1002,
    ST_FAIL = 1008,
    ST_NO_CONTAINER = 1015,
    ST_READONLY = 1080,
    ST_RECOVER = 1022,
    ST_TOO_LONG = 1084,
    ST_NOT_EMPTY = 1085
};

const uint32_t kViewBit = VIEW_DB_INODE_OFFSET;
const uint32_t kTextMax = 1024; // inode texts are shorter than this
const uint32_t kNameMax = 256;  // names with their terminator
const uint32_t kBatch = 4096;   // bytes of one adopt listing batch
const int kInventoryBatch = 10; // inodes listed at a time by vob_delete
const uint32_t kStateKept = TNA_DB_ENT_HIJACKED | TNA_DB_ENT_RESET | TNA_DB_ENT_NOPRIV;
const int64_t kEntrySize = 43; // directory size of one entry besides its name

const imsg_msg_table *msgs() { return tnadb_utls_msgs(); }

// The view object of an object's element, made when missing (in a
// transaction of its own: never call inside one).
obj_entry *cover_of(obj_entry *obj, int *rc)
{
    *rc = 0;
    obj_entry *cover = tarn_db_cover_obj(rc, obj_2elem(obj));
    if (cover == nullptr && *rc == 0) *rc = ST_FAIL;
    return cover;
}

// A directory without a view record carries the VOB's time, which a change
// of its view record must not fall behind. Fetched outside any transaction:
// on a miss the name space reads the view database.
int dir_time(obj_entry *dir, ks_timeval_t *t, const ks_timeval_t **out)
{
    *out = nullptr;
    if ((dir->dbid & kViewBit) != 0) return 0;
    int rc = fstat_get(dir);
    if (rc != 0) return rc;
    const tbs_fstat_db_t *f = fstat_cached(dir);
    if (f != nullptr) {
        *t = f->mtime;
        *out = t;
    }
    return 0;
}

// Steps every name-creating operation takes first: a valid entry that names
// an object goes (in its own transaction), then the directory's cover and
// time are fetched.
int prepare_dir(view_build_rec *build, obj_entry *dir, const char *name, uint32_t state, obj_entry **cover,
                ks_timeval_t *t, const ks_timeval_t **vob_time)
{
    int rc = 0;
    if ((state & TNA_DB_ENT_VALID) != 0 && (state & TNA_DB_ENT_WHITEOUT) == 0)
        rc = tarn_db_unlink(build, dir, name, state);
    if (rc == 0) *cover = cover_of(dir, &rc);
    if (rc == 0) rc = dir_time(dir, t, vob_time);
    return rc;
}

// Puts an object's link count back to nlink: tna_db_link counts one more
// name, but an entry that moved (or a directory renamed) has no more names.
int keep_nlink(uint32_t obj_dbid, uint32_t nlink)
{
    if (obj_dbid == 0) return 0;
    tbs_fstat_db_t f;
    int rc = tna_db_inode_read(obj_dbid, nullptr, nullptr, &f, nullptr, nullptr);
    if (rc == 0 && f.nlink != nlink) {
        f.nlink = nlink;
        rc = tna_db_inode_rewrite(obj_dbid, &f);
    }
    return rc;
}

std::string text_of(obj_entry *obj) { return obj != nullptr ? obj_2str(obj) : "white-out"; }

} // namespace

obj_entry *tarn_db_create(view_build_rec *build, obj_entry *dir, const char *name, const tbs_oid_t *oid,
                          const view_set_attr_t *attr, uint32_t state, int derived, const char *text, int *status)
{
    obj_entry *cover = nullptr;
    ks_timeval_t t{};
    const ks_timeval_t *vob_time = nullptr;
    // A text that cannot be stored fails before anything changes.
    int rc = text != nullptr && std::strlen(text) >= kTextMax ? ST_TOO_LONG : 0;
    if (rc == 0) rc = prepare_dir(build, dir, name, state, &cover, &t, &vob_time);

    tbs_fstat_db_t fstat;
    std::memset(&fstat, 0, sizeof fstat);
    fstat.type = attr->type;
    fstat.mode = 0777;
    fstat.usid = CREDUTL_SID_DONTCARE;
    fstat.gsid = CREDUTL_SID_DONTCARE;
    tna_db_timestamp(&fstat.mtime);
    fstat.xtime = fstat.atime = fstat.ctime = fstat.mtime;
    int changed = 0;
    tarn_db_apply_set_attr(&fstat, attr, &changed);
    if (fstat.type == TBS_FTYPE_DIR) {
        fstat.nlink = 1;
        fstat.size = 89;
    }

    const vob_mtype_t mtype = derived ? 22 : 19;
    const uint32_t stored = (state & kStateKept) | TNA_DB_ENT_VALID;
    uint32_t vob_dbid = 0, dbid = 0, generation = 0, cookie = 0;
    tbs_fstat_db_t dir_fstat;
    bool begun = false;
    if (rc == 0) {
        rc = tna_db_trans_start(1);
        begun = rc == 0;
    }
    if (begun) {
        rc = tarn_db_vob_record(dir->vob, &vob_dbid);
        if (rc == 0) rc = tna_db_inode_create(vob_dbid, oid, &fstat, mtype, &dbid, &generation);
        if (rc == 0 && fstat.type == TBS_FTYPE_DIR) rc = tna_db_dir_create(dbid);
        if (rc == 0 && text != nullptr) {
            rc = tna_db_inode_write_text(dbid, text);
        } else if (rc == 0) {
            switch (fstat.type) {
            case TBS_FTYPE_REG:
            case TBS_FTYPE_BLK:
            case TBS_FTYPE_CHR:
            case TBS_FTYPE_FIFO: {
                char container[kTextMax];
                if (tarn_storage_create(&dir->oid, oid, name, dbid, container, sizeof container) != 0)
                    rc = ST_NO_CONTAINER;
                else
                    rc = tna_db_inode_write_text(dbid, container);
                break;
            }
            default:
                break;
            }
        }
        if (rc == 0) rc = tna_db_link(cover->dbid, name, dbid, stored, &dir_fstat, &fstat, 0, vob_time, &cookie);
        rc = tarn_db_finish(rc);
    }

    obj_entry *obj = nullptr;
    if (rc == 0) {
        tarn_db_vob_remember(dir->vob, vob_dbid);
        fstat_cache_update_obj(cover, &dir_fstat);
        obj = locate_activate_view_obj(dir->vob, dbid, oid, mtype, generation, &fstat, &rc);
        if (obj == nullptr && rc == 0) rc = ST_FAIL; // an activation must say why it failed
        if (obj != nullptr) lookup_view_add(0, 0, name, dir, name, obj, stored, cookie, dbid);
    }
    if (!tarn_db_quiet(rc, {ST_RECOVER, ST_READONLY}))
        imsg_print(KIND_ERR, msgs(), M_CREATE, name, obj_2str(dir), tbs_strerror(rc));
    *status = obj != nullptr ? 0 : rc;
    return obj;
}

int tarn_db_link(view_build_rec *build, obj_entry *dir, const char *name, obj_entry *obj, uint32_t state)
{
    obj_entry *cover = nullptr, *target = nullptr;
    ks_timeval_t t{};
    const ks_timeval_t *vob_time = nullptr;
    int rc = prepare_dir(build, dir, name, state, &cover, &t, &vob_time);
    uint32_t obj_dbid = 0;
    uint32_t stored = (state & kStateKept) | TNA_DB_ENT_VALID;
    if (obj == nullptr)
        stored |= TNA_DB_ENT_WHITEOUT;
    else if (rc == 0)
        target = cover_of(obj, &rc);
    if (target != nullptr) obj_dbid = target->dbid;

    tbs_fstat_db_t dir_fstat, obj_fstat;
    uint32_t cookie = 0;
    if (rc == 0) {
        rc = tna_db_trans_start(1);
        if (rc == 0) {
            rc = tna_db_link(cover->dbid, name, obj_dbid, stored, &dir_fstat, &obj_fstat, 0, vob_time, &cookie);
            rc = tarn_db_finish(rc);
        }
    }
    if (rc == 0) {
        fstat_cache_update_obj(cover, &dir_fstat);
        if (target != nullptr) fstat_cache_update_obj(target, &obj_fstat);
        lookup_view_add(0, 0, name, dir, name, target, stored, cookie, obj_dbid);
    }
    if (!tarn_db_quiet(rc, {ST_RECOVER, ST_READONLY})) {
        char what[64];
        std::snprintf(what, sizeof what, "%s", text_of(obj).c_str());
        imsg_print(KIND_ERR, msgs(), M_LINK, name, obj_2str(dir), what, tbs_strerror(rc));
    }
    return rc;
}

int tarn_db_unlink(view_build_rec *build, obj_entry *dir, const char *name, uint32_t state)
{
    return tarn_db_unlink_entry(build, name, dir, state, 1);
}

int tarn_db_rename_unique(obj_entry *dir, const char *name, const char *suffix, char *new_name)
{
    char candidate[kNameMax];
    int n = std::snprintf(candidate, sizeof candidate, "%s%s", name, suffix);
    int rc = n < 0 || static_cast<uint32_t>(n) >= sizeof candidate ? ST_TOO_LONG : 0;
    obj_entry *cover = nullptr;
    ks_timeval_t t{};
    const ks_timeval_t *vob_time = nullptr;
    if (rc == 0) cover = cover_of(dir, &rc);
    if (rc == 0) rc = dir_time(dir, &t, &vob_time);

    tbs_fstat_db_t dir_fstat;
    if (rc == 0 && (rc = tna_db_trans_start(1)) == 0) {
        uint32_t obj = 0, state = 0, nlink = 0;
        rc = tna_db_dir_entry_lookup(cover->dbid, name, &obj, &state);
        for (int i = 1; rc == 0; ++i) {
            int taken = tna_db_dir_entry_lookup(cover->dbid, candidate, nullptr, nullptr);
            if (taken == ST_NOT_FOUND) break;
            rc = taken;
            if (rc == 0) {
                n = std::snprintf(candidate, sizeof candidate, "%s%s.%d", name, suffix, i);
                if (n < 0 || static_cast<uint32_t>(n) >= sizeof candidate) rc = ST_TOO_LONG;
            }
        }
        tbs_fstat_db_t obj_fstat;
        if (rc == 0 && obj != 0) {
            rc = tna_db_inode_read(obj, nullptr, nullptr, &obj_fstat, nullptr, nullptr);
            nlink = obj_fstat.nlink;
        }
        uint32_t cookie = 0;
        if (rc == 0) rc = tna_db_link(cover->dbid, candidate, obj, state, &dir_fstat, &obj_fstat, 0, vob_time, &cookie);
        if (rc == 0) rc = tarn_db_unlink_entry_at(nullptr, name, dir, state & ~TNA_DB_ENT_RESET, 0, vob_time);
        // Unlinking a directory leaves its own link count alone: put back
        // the count it had under the old name.
        if (rc == 0 && obj != 0 && obj_fstat.type == TBS_FTYPE_DIR) rc = keep_nlink(obj, nlink);
        if (rc == 0) rc = tna_db_inode_read(cover->dbid, nullptr, nullptr, &dir_fstat, nullptr, nullptr);
        rc = tarn_db_finish(rc);
    }
    if (rc == 0) {
        lookup_invalidate(dir, name);
        lookup_invalidate(dir, candidate);
        fstat_cache_update_obj(cover, &dir_fstat);
        std::memcpy(new_name, candidate, std::strlen(candidate) + 1);
    } else {
        imsg_print(KIND_ERR, "View_db_rename_unique of %s in %s: %s\n", -1, name, obj_2str(dir), tbs_strerror(rc));
    }
    return rc;
}

namespace {

// One entry of a private directory being adopted.
struct adopt_entry {
    uint32_t dbid;
    uint32_t state;
    std::string name;
};

// The entries of a directory, read in batches.
int list_entries(uint32_t dir, std::vector<adopt_entry> &out)
{
    std::vector<uint32_t> words(kBatch / 4); // aligned room for one batch
    char *buf = reinterpret_cast<char *>(words.data());
    uint32_t cookie = 0;
    for (int eof = 0; !eof;) {
        uint32_t used = 0;
        int rc = tna_db_readdir(dir, cookie, reinterpret_cast<view_db_readdir_entry *>(buf), kBatch, &used, &eof);
        if (rc != 0) return rc;
        if (used == 0 && !eof) return ST_FAIL; // no progress
        for (uint32_t at = 0; at < used;) {
            const view_db_readdir_entry *e = reinterpret_cast<const view_db_readdir_entry *>(buf + at);
            uint32_t dbid = 0, state = 0;
            uint16_t len = 0;
            std::memcpy(&dbid, &e->dbid, 4);
            std::memcpy(&state, &e->state, 4);
            std::memcpy(&cookie, &e->cookie, 4);
            std::memcpy(&len, &e->name_len, 2);
            out.push_back({dbid, state, std::string(e->name, len)});
            at += TNA_DB_READDIR_ENTRY_SIZE(len);
        }
    }
    return 0;
}

} // namespace

int tarn_db_adopt(view_build_rec *build, obj_entry *dir, obj_entry *elem_dir, const char *name, uint32_t *state)
{
    int rc = 0;
    if (obj_2view_obj(elem_dir) != nullptr || elem_dir->mtype != 2 || (dir->dbid & kViewBit) != 0) rc = ST_ERROR;
    ks_timeval_t t{}, elem_t{};
    const ks_timeval_t *vob_time = nullptr, *elem_time = nullptr;
    uint32_t priv = 0, priv_state = 0;
    obj_entry *cover = nullptr;
    if (rc == 0 && obj_2view_obj(dir) == nullptr) rc = ST_NOT_FOUND;
    if (rc == 0) rc = dir_time(dir, &t, &vob_time);
    if (rc == 0) rc = tarn_db_lookup(dir, name, &priv, &priv_state);
    if (rc == 0 && priv == 0) rc = ST_NOT_FOUND;
    if (rc == 0) rc = dir_time(elem_dir, &elem_t, &elem_time);
    if (rc == 0) cover = cover_of(elem_dir, &rc);

    tbs_fstat_db_t cover_fstat;
    bool moved = false;
    if (rc == 0 && (rc = tna_db_trans_start(1)) == 0) {
        tbs_fstat_db_t priv_fstat;
        vob_mtype_t mtype = 0;
        rc = tna_db_inode_read(priv, nullptr, nullptr, &priv_fstat, &mtype, nullptr);
        if (rc == 0 && (mtype != 19 || priv_fstat.type != TBS_FTYPE_DIR)) rc = ST_FAIL;
        std::vector<adopt_entry> entries;
        if (rc == 0) rc = list_entries(priv, entries);
        for (const adopt_entry &e : entries) {
            if (rc != 0) break;
            tbs_fstat_db_t obj_fstat;
            uint32_t cookie = 0;
            rc = tna_db_link(cover->dbid, e.name.c_str(), e.dbid, e.state, &cover_fstat, &obj_fstat, 0, elem_time,
                             &cookie);
            // The object moved: it has no more names than before.
            if (rc == 0 && e.dbid != 0) rc = keep_nlink(e.dbid, obj_fstat.nlink - 1);
            if (rc == 0) rc = tna_db_dir_entry_delete(priv, e.name.c_str(), 0, nullptr);
            moved = rc == 0;
        }
        if (rc == 0) rc = keep_nlink(priv, 2);
        if (rc == 0) rc = tarn_db_unlink_entry_at(build, name, dir, 0, 0, vob_time);
        rc = tarn_db_finish(rc);
    }
    if (rc == 0) {
        lookup_invalidate(dir, name);
        if (moved) fstat_cache_update_obj(cover, &cover_fstat);
        if (state != nullptr) *state = priv_state;
    }
    if (!tarn_db_quiet(rc, {ST_RECOVER, ST_READONLY}))
        imsg_print(KIND_ERR, msgs(), M_ADOPT, obj_2str(dir), name, tbs_strerror(rc));
    return rc;
}

int tarn_db_delete(obj_entry *obj)
{
    int rc = tna_db_trans_start(1);
    if (rc == 0) {
        tbs_fstat_db_t f;
        rc = tna_db_inode_read(obj->dbid, nullptr, nullptr, &f, nullptr, nullptr);
        if (rc == 0 && f.type == TBS_FTYPE_DIR) rc = ST_ERROR;
        if (rc == 0) rc = tarn_db_remove_container_of(nullptr, nullptr, obj->dbid, f.type, 0);
        rc = tarn_db_finish(rc);
    }
    if (!tarn_db_quiet(rc, {ST_RECOVER, ST_READONLY})) imsg_print(KIND_ERR, msgs(), M_DELETE, obj_2str(obj), tbs_strerror(rc));
    if (rc == 0)
        obj_flush(obj);
    else
        obj_free(obj);
    return rc;
}

int tarn_db_recover_object(const tbs_uuid_t *vob, const tbs_oid_t *dir_oid, const char *name, uint32_t flag,
                           char *new_name)
{
    uint32_t vob_dbid = 0, dir = 0;
    // Where the container goes; the move itself runs once the commit is
    // done, so the name must outlive the transaction.
    char parked[kTextMax] = "";
    int rc = tarn_db_vob_read(vob, 0, nullptr, 0, nullptr, &vob_dbid);
    if (rc == 0) rc = tarn_db_oid2dbid(vob_dbid, dir_oid, &dir, nullptr, nullptr, nullptr);
    if (rc == 0 && (rc = tna_db_trans_start(1)) == 0) {
        tbs_fstat_db_t dir_fstat, obj_fstat;
        uint32_t obj = 0;
        rc = tna_db_inode_read(dir, nullptr, nullptr, &dir_fstat, nullptr, nullptr);
        if (rc == 0) rc = tna_db_dir_entry_delete(dir, name, 0, &obj);
        if (rc == 0 && obj == 0) rc = ST_NOT_FOUND; // a white-out has nothing to recover
        if (rc == 0) rc = tna_db_inode_read(obj, nullptr, nullptr, &obj_fstat, nullptr, nullptr);
        if (rc == 0 && obj_fstat.type == TBS_FTYPE_DIR && dir_fstat.nlink > 0) dir_fstat.nlink--;
        if (rc == 0) rc = tarn_db_remove_container_of(parked, nullptr, obj, obj_fstat.type, static_cast<int>(flag));
        if (rc == 0) {
            const int64_t less = static_cast<int64_t>(std::strlen(name)) + kEntrySize;
            dir_fstat.size = dir_fstat.size > less ? dir_fstat.size - less : 0;
            rc = tna_db_inode_rewrite(dir, &dir_fstat);
        }
        rc = tarn_db_finish(rc);
    }
    if (rc == 0 && new_name != nullptr) std::memcpy(new_name, parked, std::strlen(parked) + 1);
    if (!tarn_db_quiet(rc, {ST_NOT_FOUND, ST_RECOVER, ST_READONLY, ST_NOT_EMPTY})) {
        char o[TBS_UUID_STR_SIZE];
        imsg_print(KIND_ERR, msgs(), M_RECOVER, tbs_oid_to_str(dir_oid, o), name, tbs_strerror(rc));
    }
    return rc;
}

namespace {

// Removes the VOB's directory inodes that nothing names any more, each in a
// write transaction of its own; any other inode of the VOB refuses with
// 1085. Starts inside a read transaction; *reading tells whether one is
// still open on return.
int clear_vob_inodes(uint32_t vob_dbid, bool *reading)
{
    tbs_oid_t after = TBS_OID_NULL;
    for (;;) {
        uint32_t dbids[kInventoryBatch];
        int found = 0;
        int rc = tna_db_inode_inventory(vob_dbid, &after, dbids, kInventoryBatch, &found, 0);
        if (rc != 0 || found == 0) return rc;
        for (int i = 0; i < found; ++i) {
            tbs_fstat_db_t f;
            uint32_t owner = 0;
            rc = tna_db_inode_read(dbids[i], nullptr, &after, &f, nullptr, &owner);
            if (rc != 0) return rc;
            if (owner != vob_dbid) return 0;
            if (f.type != TBS_FTYPE_DIR || f.nlink != 0) return ST_NOT_EMPTY;
            tna_db_trans_end(0);
            *reading = false;
            rc = tna_db_trans_start(1);
            if (rc == 0) rc = tarn_db_finish(tarn_db_remove_container_of(nullptr, nullptr, dbids[i], TBS_FTYPE_DIR, 0));
            if (rc != 0) return rc;
            if ((rc = tna_db_trans_start(0)) != 0) return rc;
            *reading = true;
            break; // the listing goes on after the removed inode
        }
    }
}

} // namespace

int tarn_db_vob_delete(const tbs_uuid_t *uuid)
{
    uint32_t vob_dbid = 0;
    int rc = tna_db_trans_start(0);
    bool reading = rc == 0;
    if (reading) {
        rc = tna_db_vob_lookup(uuid, &vob_dbid);
        if (rc == 0) rc = clear_vob_inodes(vob_dbid, &reading);
        if (reading) tna_db_trans_end(0);
    }
    if (rc == 0 && (rc = tna_db_trans_start(1)) == 0) rc = tarn_db_finish(tna_db_vob_delete(uuid));
    // 1085: files of the VOB are still in the view, an answer, not a fault.
    if (!tarn_db_quiet(rc, {ST_NOT_EMPTY, ST_NOT_FOUND, ST_RECOVER, ST_READONLY})) {
        char u[TBS_UUID_STR_SIZE];
        imsg_print(KIND_ERR, msgs(), M_VOB_DELETE, tbs_uuid_to_str(uuid, u), tbs_strerror(rc));
    }
    return rc;
}
