// Front end of the view database: operations that run in their own
// transaction.
#include <cstring>

#include "ks/imsg.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_status.h"

namespace {

enum { KIND_ERR = 6 };
enum { M_RM_SESSION = 35, M_CR_SAVE = 47, M_CR_GET = 48, M_CR_RM_VOB_REF = 49, M_CR_ADD_VOB_REF = 50 };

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
