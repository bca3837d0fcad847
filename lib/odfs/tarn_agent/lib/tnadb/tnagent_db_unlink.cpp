// Unlinking a name and disposing of an object's container. Container files
// change only after the transaction that dropped their object has committed,
// so that an abort or a failed commit keeps object and file together and a
// crash in between leaves a stranded inode for the scrubber.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ks/date.h"
#include "ks/imsg.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_storage.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_status.h"
#include "tnadb_private.h"

namespace
{

enum {
    ST_NOT_FOUND = 1002,
    ST_FAIL = 1008,
    ST_RECOVER = 1022,
    ST_IN_USE = 1063,
    ST_1080 = 1080,
    ST_TOO_LONG = 1084,
    ST_NOT_EMPTY = 1085
};
enum { KIND_WARN = 4, KIND_ERR = 6 };
enum { M_UNLINK = 10 };
enum { TBS_REMOVE = 23, TBS_LINK = 51 };
const long kStrandSeconds = 86400;
const uint32_t kSpecial = 0x820u;

// Container work waiting for this thread's commit.
struct pending_work {
    enum kind_t { REMOVE_FILE, REMOVE_DIR, MOVE } kind;
    std::string name;     // container name, or the source path of a move
    uint32_t dbid = 0;    // REMOVE_FILE: the stranded inode
    tbs_oid_t oid{};      // ... and its oid, to know it again
    uint32_t session = 0; // ... and the build session that dropped it
    char *out = nullptr;  // MOVE: the caller's name buffer
};
thread_local std::vector<pending_work> t_pending;

// What an unlink inside its caller's transaction tells the name-space
// caches once that transaction has committed: the directory's attributes,
// and the object's (null when it went).
struct cache_notice {
    obj_entry *dir;      // held by the caller until its commit returns
    view_vob *vob;
    uint32_t obj;        // 0: no object to locate
    bool gone;
    tbs_fstat_db_t dir_fstat, obj_fstat;
};
thread_local std::vector<cache_notice> t_cache_notices;

void tell_caches(const cache_notice &n)
{
    if (n.obj != 0)
        locate_cache_update(n.vob, n.obj, n.gone ? nullptr : &n.obj_fstat);
    fstat_cache_update_obj(n.dir, &n.dir_fstat);
}

const size_t kTextSize = 1024;

// After the commit: the container file is gone, so its stranded inode goes
// too, unless the scrubber got there first (the same dbid may then name
// another inode already).
void finish_remove_file(const pending_work &w)
{
    int rc = tarn_storage_remove(w.name.c_str());
    if (rc != 0)
        return; // in use, or reported: the scrubber retries
    if (tna_db_trans_start(1) != 0)
        return;
    tbs_oid_t oid;
    uint32_t vob = 1;
    char text[kTextSize];
    rc = tna_db_inode_read(w.dbid, nullptr, &oid, nullptr, nullptr, &vob);
    if (rc == 0)
        rc = tna_db_inode_read_text(w.dbid, text, sizeof text);
    bool same = rc == 0 && vob == 0 && std::memcmp(&oid, &w.oid, sizeof oid) == 0 && w.name == text;
    if (same && tna_db_inode_delete(w.dbid, w.session) != 0) {
        tna_db_trans_abort(1);
        return;
    }
    if (same)
        tna_db_trans_end(1);
    else
        tna_db_trans_abort(1);
}

void finish_remove_dir(const pending_work &w)
{
    int rc = tarn_storage_remove_dir(w.name.c_str());
    if (rc == 1) {
        // Not empty: something outside the view database put files there.
        std::string path = std::string(TARN_STORAGE_ROOT) + "/" + w.name;
        imsg_print(KIND_WARN, tnadb_tbs_msgs(), TBS_REMOVE, path.c_str(),
                   tbs_strerror(ST_NOT_EMPTY));
    }
}

bool is_quiet_unlink(int rc)
{
    return rc == ST_RECOVER || rc == ST_1080 || rc == ST_NOT_EMPTY;
}

// Where the time of a directory without view record comes from.
enum dir_time_t { TIME_FETCH, TIME_CACHED, TIME_GIVEN };

int unlink_entry(view_build_rec *build, const char *name, obj_entry *dir, unsigned flags, int own,
                 dir_time_t how, const ks_timeval_t *given)
{
    const bool special = (flags & kSpecial) != 0;
    lookup_view_rm(dir, name, special ? ((flags & 0x200820u) | 0x1400u) : 0u);
    obj_entry *vdir = obj_2view_obj(dir);
    int rc = vdir == nullptr ? ST_NOT_FOUND : 0;
    // Never fetched inside a transaction: on a miss the fetch reads the
    // database and would nest.
    ks_timeval_t when{};
    const ks_timeval_t *dir_time = nullptr;
    if (rc == 0 && dir->dbid < VIEW_DB_INODE_OFFSET) {
        if (how == TIME_GIVEN) {
            dir_time = given;
        } else {
            if (how == TIME_FETCH)
                rc = fstat_get(dir);
            const tbs_fstat_db_t *cached = rc == 0 ? fstat_cached(dir) : nullptr;
            if (cached != nullptr) {
                when = cached->mtime;
                dir_time = &when;
            }
        }
    }
    bool started = false;
    if (rc == 0 && own) {
        rc = tna_db_trans_start(1);
        started = rc == 0;
    }
    // The caches hear of the change once it holds: after an own commit.
    tbs_fstat_db_t dfs{}, ofs{};
    uint32_t obj = 0;
    bool located = false, gone = false;
    if (rc == 0)
        rc = tna_db_inode_read(vdir->dbid, nullptr, nullptr, &dfs, nullptr, nullptr);
    if (rc == 0)
        rc = tna_db_dir_entry_delete(vdir->dbid, name, 0, &obj);
    if (rc == 0 && obj != 0) {
        vob_mtype_t mtype = 0;
        rc = tna_db_inode_read(obj, nullptr, nullptr, &ofs, &mtype, nullptr);
        if (rc == 0 && ofs.type == TBS_FTYPE_DIR) {
            if (dfs.nlink > 0)
                dfs.nlink--;
            const bool private_kind =
                mtype == 19 || mtype == 21 || mtype == 22 || mtype == 23 || mtype == 26;
            if (private_kind && ofs.nlink <= 2) {
                rc = tna_db_dir_empty(obj);
                if (rc == 0)
                    rc = tarn_db_remove_container_of(nullptr, build, obj, ofs.type, 0);
                located = gone = rc == 0;
            }
        } else if (rc == 0) {
            if (ofs.nlink > 0)
                ofs.nlink--;
            if (ofs.nlink == 0 && mtype != 2) {
                rc = tarn_db_remove_container_of(nullptr, build, obj, ofs.type, 0);
                gone = true;
            } else {
                tna_db_timestamp(&ofs.ctime);
                rc = tna_db_inode_rewrite(obj, &ofs);
            }
            located = rc == 0;
        }
    }
    if (rc == 0) {
        if (!special) {
            const int64_t less = static_cast<int64_t>(std::strlen(name)) + 43;
            dfs.size = dfs.size > less ? dfs.size - less : 0;
        }
        tna_db_fix_dir_modtime(dir_time, &dfs.mtime);
        dfs.ctime = dfs.mtime;
        rc = tna_db_inode_rewrite(vdir->dbid, &dfs);
    }
    if (started) {
        // A failed commit has abandoned the transaction already.
        if (rc == 0)
            rc = tna_db_trans_end(1);
        else
            tna_db_trans_abort(1);
    }
    if (rc == 0) {
        const cache_notice notice{vdir, dir->vob, located ? obj : 0u, gone, dfs, ofs};
        // Inside the caller's transaction the caches wait for its commit: a
        // failed one leaves them as the database is.
        if (started || !tna_db_trans_held()) {
            tell_caches(notice);
        } else {
            t_cache_notices.push_back(notice);
        }
    } else {
        if (!is_quiet_unlink(rc))
            imsg_print(KIND_ERR, tnadb_utls_msgs(), M_UNLINK, name, obj_2str(dir),
                       tbs_strerror(rc));
        lookup_invalidate(dir, name);
    }
    return rc;
}

} // namespace

void tna_db_after_commit(void)
{
    // Work queued by the short transactions below joins a fresh queue; the
    // caches hear of the committed unlinks once their containers are done.
    std::vector<pending_work> work;
    work.swap(t_pending);
    std::vector<cache_notice> notices;
    notices.swap(t_cache_notices);
    for (const pending_work &w : work) {
        switch (w.kind) {
        case pending_work::REMOVE_FILE:
            finish_remove_file(w);
            break;
        case pending_work::REMOVE_DIR:
            finish_remove_dir(w);
            break;
        case pending_work::MOVE:
            (void)tna_db_lost_found_move(w.name.c_str(), w.out, kTextSize);
            break;
        }
    }
    for (const cache_notice &n : notices)
        tell_caches(n);
}

void tna_db_after_abort(void)
{
    // A name promised for a move that will not happen names nothing.
    for (pending_work &w : t_pending)
        if (w.kind == pending_work::MOVE && w.out != nullptr)
            w.out[0] = '\0';
    t_pending.clear();
    t_cache_notices.clear();
}

int tarn_db_unlink_entry(view_build_rec *build, const char *name, obj_entry *dir, unsigned flags,
                         int own_transaction)
{
    return unlink_entry(build, name, dir, flags, own_transaction,
                        own_transaction ? TIME_FETCH : TIME_CACHED, nullptr);
}

int tarn_db_unlink_entry_at(view_build_rec *build, const char *name, obj_entry *dir, unsigned flags,
                            int own_transaction, const ks_timeval_t *dir_time)
{
    return unlink_entry(build, name, dir, flags, own_transaction, TIME_GIVEN, dir_time);
}

int tarn_db_remove_container_of(char *lost_found_name, view_build_rec *build, uint32_t dbid,
                                uint32_t ftype, int lost_found_flags)
{
    (void)lost_found_flags;
    tna_db_trans_write_check();
    if (lost_found_name != nullptr)
        lost_found_name[0] = '\0';
    char text[kTextSize];
    int rc = tna_db_inode_read_text(dbid, text, sizeof text);
    if (rc != 0)
        return rc;
    const uint32_t session = build != nullptr ? build->session : 0;
    const bool has_container = text[0] != '\0';
    switch (ftype) {
    case TBS_FTYPE_DIR:
        if ((rc = tna_db_dir_empty(dbid)) != 0)
            return rc;
        if (has_container)
            t_pending.push_back({pending_work::REMOVE_DIR, text, 0, {}, 0, nullptr});
        break;
    case 1:
    case 3:
    case 4:
    case 6:
        if (!has_container)
            break;
        if (lost_found_name != nullptr) {
            std::string from = std::string(TARN_STORAGE_ROOT) + "/" + text;
            if (tna_db_lost_found_name(from.c_str(), false, lost_found_name, kTextSize) != 0) {
                // No room for its name there: the file stays where it is.
                imsg_print(KIND_WARN, tnadb_tbs_msgs(), TBS_LINK, from.c_str(),
                           tbs_strerror(ST_TOO_LONG));
                lost_found_name[0] = '\0';
                break;
            }
            t_pending.push_back({pending_work::MOVE, from, 0, {}, 0, lost_found_name});
            break;
        }
        {
            // Kept stranded until its file is gone after the commit.
            pending_work w{pending_work::REMOVE_FILE, text, dbid, {}, session, nullptr};
            rc = tna_db_inode_read(dbid, nullptr, &w.oid, nullptr, nullptr, nullptr);
            ks_timeval_t deadline;
            date_get_timeval(&deadline);
            deadline.tv_sec += kStrandSeconds;
            if (rc == 0)
                rc = tna_db_mark_inode_stranded(dbid, deadline);
            if (rc != 0)
                return rc;
            tarn_db_sched_scrubber();
            t_pending.push_back(std::move(w));
            return 0;
        }
    default:
        break;
    }
    rc = tna_db_inode_delete(dbid, session);
    return rc == 0 ? 0 : ST_FAIL;
}
