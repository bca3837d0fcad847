// Front end of the view database: operations that run in their own
// transaction.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ks/date.h"
#include "ks/imsg.h"
#include "ks/rt.h"
#include "odfs/tnadb/tarn_storage.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_status.h"
#include "tnadb_private.h"

namespace {

enum { KIND_WARN = 4, KIND_ERR = 6 };
enum { M_RM_SESSION = 35, M_STRANDED = 38, M_CR_SAVE = 47, M_CR_GET = 48, M_CR_RM_VOB_REF = 49, M_CR_ADD_VOB_REF = 50 };
enum { TBS_UNLINK = 22 };
enum { ST_ACCESS = 1063 };

// Stranded inodes handled by one pass of the scrubber, and its period.
const int kScrubBatch = 1000;
const long kScrubSeconds = 60;

// The scrubber: its scheduled timer (null when none), and the oid after which
// its next pass starts (only inside the scrubber's write transaction).
std::atomic<rt_event *> g_scrub_timer{nullptr};
bool g_scrub_resume = false;
tbs_oid_t g_scrub_after;

bool before(const ks_timeval_t &a, const ks_timeval_t &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// Removes one stranded inode and its container; keeps it (more work due)
// while the container is in use and its deadline has not passed.
int scrub_one(uint32_t dbid, bool *more)
{
    tbs_fstat_db_t st;
    int rc = tna_db_inode_read(dbid, nullptr, nullptr, &st, nullptr, nullptr);
    std::vector<char> text(1024);
    if (rc == 0) rc = tna_db_inode_read_text(dbid, text.data(), static_cast<uint32_t>(text.size()));
    // A symbolic link's text is its target, never a container; a name that
    // would leave the container root is not ours either.
    if (rc == 0 && text[0] != '\0' && st.type != TBS_FTYPE_LNK && tarn_storage_check_path(text.data()) == 0) {
        int removed = tarn_storage_remove(text.data());
        if (removed == ST_ACCESS) {
            ks_timeval_t now;
            date_get_timeval(&now);
            if (before(now, st.xtime)) {
                *more = true;
                return 0;
            }
            std::string path = std::string(TARN_STORAGE_ROOT) + "/" + text.data();
            imsg_print(KIND_WARN, tnadb_tbs_msgs(), TBS_UNLINK, path.c_str(), tbs_strerror(ST_ACCESS));
        }
    }
    if (rc == 0) rc = tna_db_inode_delete(dbid, 0);
    return rc == 0 ? 0 : 1008;
}

const imsg_msg_table *utls() { return _tnagent_db_utls_tnadb_msg_table_adr(); }

// Ends a write transaction: commit on success, abandon on failure.
int finish(int rc)
{
    if (rc == 0) return tna_db_trans_end(1);
    tna_db_trans_abort(1);
    return rc;
}

bool quiet(int rc, std::initializer_list<int> expected)
{
    for (int e : expected)
        if (rc == e) return true;
    return rc == 0;
}

void report(int row, const tbs_oid_t *oid, int rc)
{
    char o[TBS_UUID_STR_SIZE];
    imsg_print(KIND_ERR, utls(), row, tbs_oid_to_str(oid, o), tbs_strerror(rc));
}

} // namespace

int tarn_db_cr_save(const tbs_oid_t *do_oids, const tbs_uuid_t *vobs, int count, const tbs_oid_t *ref_cr_oids,
                    int ref_cr_count, _tbs_cr_compressed_t *cr)
{
    int rc = tna_db_trans_start(1);
    if (rc == 0) {
        rc = tna_db_cr_create(do_oids, vobs, count, ref_cr_oids, ref_cr_count, cr, 1, 0);
        // One VOB reference for each VOB, at its first occurrence.
        for (int i = 0; rc == 0 && i < count; ++i) {
            bool seen = false;
            for (int j = 0; j < i && !seen; ++j) seen = std::memcmp(&vobs[j], &vobs[i], sizeof vobs[i]) == 0;
            if (!seen) rc = tna_db_cr_add_vob_ref(do_oids, count, &vobs[i]);
        }
        rc = finish(rc);
    }
    if (!quiet(rc, {1022, 1067, 1080}) && count > 0) report(M_CR_SAVE, &do_oids[0], rc);
    return rc;
}

int tarn_db_cr_get(const tbs_oid_t *do_oids, int count, _tbs_cr_compressed_t **cr)
{
    int rc = tna_db_trans_start(0);
    if (rc == 0) {
        rc = tna_db_cr_get(do_oids, count, cr);
        tna_db_trans_end(0);
    }
    if (!quiet(rc, {1002, 1022}) && count > 0) report(M_CR_GET, &do_oids[0], rc);
    return rc;
}

void tarn_db_cr_free(_tbs_cr_compressed_t *cr) { tna_db_cr_free(cr); }

int tarn_db_cr_add_vob_ref(const tbs_oid_t *do_oids, int count, const tbs_uuid_t *vob)
{
    int rc = tna_db_trans_start(1);
    if (rc == 0) rc = finish(tna_db_cr_add_vob_ref(do_oids, count, vob));
    if (!quiet(rc, {1002, 1022, 1067, 1080}) && count > 0) report(M_CR_ADD_VOB_REF, &do_oids[0], rc);
    return rc;
}

int tarn_db_cr_rm_vob_ref(const tbs_oid_t *do_oids, int count, const tbs_uuid_t *vob)
{
    int rc = tna_db_trans_start(1);
    if (rc == 0) rc = finish(tna_db_cr_rm_vob_ref(do_oids, count, vob));
    if (!quiet(rc, {1002, 1022, 1063, 1080}) && count > 0) report(M_CR_RM_VOB_REF, &do_oids[0], rc);
    return rc;
}

int tarn_db_rm_build_session(uint32_t session)
{
    // A read first: with nothing held (the common start-up) the database is
    // not marked modified.
    int rc = tna_db_trans_start(0);
    if (rc != 0) return rc;
    bool held = tna_db_cr_session_holds(session);
    tna_db_trans_end(0);
    if (!held) return 0;
    rc = tna_db_trans_start(1);
    if (rc == 0) rc = finish(tna_db_cr_rm_build_session(session));
    if (rc != 0 && rc != 1022) imsg_print(KIND_ERR, utls(), M_RM_SESSION, session, tbs_strerror(rc));
    return rc;
}

void tarn_db_sched_scrubber(void)
{
    // Every caller holds the view-database mutex; the only other change is
    // the reset by a pass that has fired, which never races a new timer.
    tna_db_trans_read_check();
    if (g_scrub_timer.load() == nullptr) g_scrub_timer.store(rt_sched(tarn_db_scrub_stranded, nullptr, kScrubSeconds));
}

int tarn_db_scrubber_scheduled(void) { return g_scrub_timer.load() != nullptr; }

void tarn_db_scrub_stranded(void *)
{
    g_scrub_timer.store(nullptr); // this timer has fired
    // A look first: with nothing stranded the database is not marked
    // modified.
    int rc = tna_db_trans_start(0);
    if (rc != 0) {
        imsg_print(KIND_ERR, utls(), M_STRANDED);
        return;
    }
    uint32_t any = 0;
    int seen = 0;
    rc = tna_db_inode_inventory(0, nullptr, &any, 1, &seen, 1);
    const bool idle = rc == 0 && seen == 0;
    if (idle) g_scrub_resume = false;
    tna_db_trans_end(0);
    if (idle) return;
    rc = tna_db_trans_start(1);
    if (rc == 0) {
        std::vector<uint32_t> dbids(kScrubBatch);
        int found = 0;
        const bool from_start = !g_scrub_resume;
        rc = tna_db_inode_inventory(0, from_start ? nullptr : &g_scrub_after, dbids.data(), kScrubBatch, &found, 1);
        bool more = false;
        if (rc == 0 && found == kScrubBatch) {
            rc = tna_db_inode_read(dbids[kScrubBatch - 1], nullptr, &g_scrub_after, nullptr, nullptr, nullptr);
            g_scrub_resume = rc == 0;
            more = true;
        } else if (rc == 0) {
            // The end: start again from the beginning only when this pass
            // did not, since the inodes before it may have waited.
            g_scrub_resume = false;
            more = !from_start;
        }
        for (int i = 0; rc == 0 && i < found; ++i) rc = scrub_one(dbids[i], &more);
        if (rc == 0) {
            if (more) tarn_db_sched_scrubber();
            rc = tna_db_trans_end(1);
        } else {
            tna_db_trans_abort(1);
        }
    }
    if (rc != 0) imsg_print(KIND_ERR, utls(), M_STRANDED);
}
