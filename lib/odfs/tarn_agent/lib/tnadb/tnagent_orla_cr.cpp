// Configuration records: bodies in the crs file with its free extents, the
// derived objects, sub-DOs and VOB references, and build-session holds.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "dbengine/d_api.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_status.h"
#include "tnadb_private.h"

namespace {

// Values of tbs status codes. Callers in tnagent_db_utls.cpp compare results with the bare numbers
// 1002 and 1067, so the values must stay in step with them.
enum { ST_NOT_FOUND = 1002, ST_FAIL = 1008, ST_EXISTS = 1067, ST_INVAL = 1072 };
enum { KIND_ERR = 6 };
enum {
    M_CR_WRITE = 29, M_NO_SPACE = 49, M_DUP_DO = 50, M_CR_CREATE = 51, M_CR_GET = 62, M_CR_RM_VOB_REF = 63,
    M_CR_DISCON = 64, M_CR_ADD_REF = 68, M_CR_ADD_VOB_REF = 73, M_CR_RM_REF = 74, M_FSCK = 77, M_RM_SESSION = 81
};

DB_TASK_S *T() { return &view_db_task; }
const imsg_msg_table *orla() { return _tnagent_orla_db_tnadb_msg_table_adr(); }

// Turns an engine status into a tbs status. S_EOS and S_NOTFOUND both become ST_NOT_FOUND, so a
// loop that must tell its normal end from a failure has to test the raw status before calling
// this.
int map(int s, const char *op, const char *label)
{
    switch (s) {
    case S_OKAY:
        return 0;
    case S_NOTFOUND:
    case S_EOS:
        return ST_NOT_FOUND;
    case S_DUPLICATE:
        return ST_EXISTS;
    default:
        return tna_orla_err(op, label, s);
    }
}

// The engine works on one current record, and most calls move it. Callers take the address here
// straight after d_fillnew or a find, before another call changes it.
DB_ADDR current_dba()
{
    DB_ADDR dba = 0;
    d_crget(&dba, T(), CURR_DB);
    return dba;
}

// Takes the current member out of the set. S_EOS only says that no further member follows, so it
// counts as success.
int discon(int set)
{
    int s = d_discon(set, T(), CURR_DB);
    return s == S_EOS ? 0 : s;
}

// Saves the whole currency table and puts it back when the scope ends, early returns included. A
// function holding one can walk sets and delete records without moving its caller's current
// record, owners or members.
struct currency_guard {
    DB_ADDR *buf = nullptr;
    int size = 0;
    currency_guard() { d_rdcurr(&buf, &size, T(), CURR_DB); }
    ~currency_guard()
    {
        if (buf != nullptr) d_wrcurr(buf, T(), CURR_DB);
    }
};

const char *oid_text(const void *oid, char *buf) { return tbs_oid_to_str(static_cast<const tbs_oid_t *>(oid), buf); }

// A sub-DO record is zero-filled before its slots are set, so an all-zero oid marks an unused
// slot.
bool null_oid(const uint8_t *o)
{
    for (int i = 0; i < 16; ++i)
        if (o[i] != 0) return false;
    return true;
}

// The CR that owns the DO record of oid; the DO becomes current member.
int cr_of_do(const void *oid, DB_ADDR *cr, DB_ADDR *do_dba = nullptr)
{
    // DO_OID is looked up by key, which makes the DO the current record. Its address is taken
    // before the set calls below, because a caller such as tna_db_cr_rm_ref needs to come back to
    // the DO itself.
    int rc = map(d_keyfind(DO_OID, oid, T(), CURR_DB), "D_KEYFIND", "DO_OID");
    if (rc != 0) return rc;
    if (do_dba != nullptr) *do_dba = current_dba();
    int s = d_setmr(DO_OID_SET, T(), CURR_DB);
    if (s == 0) s = d_csoget(DO_OID_SET, cr, T(), CURR_DB);
    return map(s, "D_SETMR", "DO_OID_SET");
}

// The CR of the first of the oids that is a stored DO.
int find_cr(const tbs_oid_t *oids, int count, DB_ADDR *cr)
{
    for (int i = 0; i < count; ++i) {
        int rc = cr_of_do(&oids[i], cr);
        if (rc != ST_NOT_FOUND) return rc;
    }
    return ST_NOT_FOUND;
}

// Returns the extent [start, start + len) to the free list, merged with the
// free extents on either side.
int free_extent(uint32_t start, uint32_t len)
{
    uint32_t end = start + len;
    // The following neighbour is the extent that starts exactly where this one ends, so the
    // CR_FREE_START key finds it directly. S_NOTFOUND means that the space behind is in use or
    // past the last free extent.
    int s = d_keyfind(CR_FREE_START, &end, T(), CURR_DB);
    if (s == 0) {
        tna_db_cr_free_rec after;
        if ((s = d_recread(&after, T(), CURR_DB)) == 0 && (s = d_delete(T(), CURR_DB)) == 0) len += after.len;
    }
    if (s != 0 && s != S_NOTFOUND) return map(s, "D_KEYFIND", "CR_FREE_START");
    // No key holds an extent's end: look through the (few) free extents.
    for (s = d_recfrst(DB_CR_FREE, T(), CURR_DB); s == 0; s = d_recnext(T(), CURR_DB)) {
        tna_db_cr_free_rec before;
        if ((s = d_recread(&before, T(), CURR_DB)) != 0) break;
        if (before.start + before.len == start) {
            if ((s = d_delete(T(), CURR_DB)) != 0) break;
            start = before.start;
            len += before.len;
            break;
        }
    }
    // Leaving the loop with 0 means a preceding neighbour was merged; running off its end means
    // there was none. Both go on to store the extent.
    if (s != 0 && s != S_NOTFOUND && s != S_EOS) return map(s, "D_RECNEXT", "DB_CR_FREE");
    tna_db_cr_free_rec merged = {len, start};
    return map(d_fillnew(DB_CR_FREE, &merged, T(), CURR_DB), "D_FILLNEW", "DB_CR_FREE");
}

// Takes len bytes from the smallest free extent that holds them.
int take_extent(uint32_t len, uint32_t *offset)
{
    int s = d_keyfind(CR_FREE_LEN, &len, T(), CURR_DB);
    if (s == S_NOTFOUND) s = d_keynext(CR_FREE_LEN, T(), CURR_DB);
    tna_db_cr_free_rec ext{};
    if (s == 0) s = d_recread(&ext, T(), CURR_DB);
    // Tested before map() on purpose: running out of space must come back as ST_FAIL, since
    // ST_NOT_FOUND would be taken by callers for a missing CR and not reported.
    if (s == S_NOTFOUND || s == S_EOS || (s == 0 && ext.len < len)) {
        imsg_print(KIND_ERR, orla(), M_NO_SPACE, static_cast<long>(s == 0 ? ext.len : 0), static_cast<long>(len));
        return ST_FAIL;
    }
    if (s != 0) return map(s, "D_KEYFIND", "CR_FREE_LEN");
    *offset = ext.start;
    if (ext.len == len) return map(d_delete(T(), CURR_DB), "D_DELETE", "DB_CR_FREE");
    ext.len -= len;
    ext.start += len;
    return map(d_recwrite(&ext, T(), CURR_DB), "D_RECWRITE", "DB_CR_FREE");
}

// Used for the message text only; the writing goes through db_cr_file_fd.
const char kCrsFile[] = ".s/tarn_db.crs_file";

} // namespace

// Stores a CR in a fixed order: space and body first, then the CR record, its DOs, its parent
// count, and last its references to other CRs. Each step runs only while rc is 0, and nothing is
// undone here after a failure. The caller must abort the transaction, as tarn_db_cr_save does, to
// get rid of the partial records and the taken extent.
int tna_db_cr_create(const tbs_oid_t *do_oids, const tbs_uuid_t *vobs, int count, const tbs_oid_t *ref_cr_oids,
                     int ref_cr_count, _tbs_cr_compressed_t *cr, int sync, int tolerant)
{
    tna_db_trans_write_check();
    int rc = count < 1 || ref_cr_count < 0 ? ST_INVAL : 0;
    tna_db_cr_rec rec{};
    if (rc == 0) {
        // An empty body takes no extent and writes nothing; its record keeps offset 0 and length
        // 0, and tna_db_cr_discon relies on that length to free nothing.
        fileutl_crc_buffer(cr->data, cr->length, &rec.crc);
        rec.length = cr->length;
        rec.format = cr->format_version;
        if (cr->length > 0) rc = take_extent(cr->length, &rec.offset);
    }
    if (rc == 0 && cr->length > 0) {
        // The body is written, and with sync also flushed, before any record points at it, so a
        // committed CR does not refer to bytes that were never written. A short write is a failure
        // too, reported as EIO because pwrite set no errno for it.
        ssize_t put = pwrite(db_cr_file_fd, cr->data, cr->length, rec.offset);
        if (put != static_cast<ssize_t>(cr->length) || (sync && fsync(db_cr_file_fd) != 0)) {
            imsg_print(KIND_ERR, orla(), M_CR_WRITE, kCrsFile, static_cast<unsigned long>(rec.offset),
                       static_cast<long>(cr->length), tbs_strerror(tbs_errno2status(put < 0 ? errno : EIO)));
            rc = ST_FAIL;
        }
    }
    DB_ADDR cr_dba = 0;
    if (rc == 0) rc = map(d_fillnew(DB_CR, &rec, T(), CURR_DB), "D_FILLNEW", "DB_CR");
    // Kept now because the inserts below move the current record, and each later connect needs
    // this address as owner.
    if (rc == 0) cr_dba = current_dba();
    for (int i = 0; rc == 0 && i < count; ++i) {
        tna_db_do_rec d{};
        std::memcpy(d.vob_uuid, &vobs[i], 16);
        std::memcpy(d.do_oid, &do_oids[i], 16);
        rc = map(d_fillnew(DB_DO, &d, T(), CURR_DB), "D_FILLNEW", "DB_DO");
        // A DO oid can belong to one CR only. The duplicate gets its own message here, which is
        // why the general message at the end leaves ST_EXISTS out.
        if (rc == ST_EXISTS) {
            char o[TBS_UUID_STR_SIZE];
            imsg_print(KIND_ERR, orla(), M_DUP_DO, oid_text(&do_oids[i], o));
            break;
        }
        DB_ADDR do_dba = current_dba();
        // d_connect joins the current record to the set's current owner, so the CR is set as owner
        // first and the new DO is made current again after that.
        if (rc == 0) rc = map(d_csoset(DO_OID_SET, &cr_dba, T(), CURR_DB), "D_CSOSET", "DO_OID_SET");
        if (rc == 0) rc = map(d_crset(&do_dba, T(), CURR_DB), "D_CRSET", "DB_DO");
        if (rc == 0) rc = map(d_connect(DO_OID_SET, T(), CURR_DB), "D_CONNECT", "DO_OID_SET");
        // A DO that is an object of the view is a parent reference. An
        // absent VOB or inode counts nothing; another failure of the lookup
        // fails the create unless the caller tolerates it (then no count).
        uint32_t vob = 0, ino = 0;
        // An earlier failure is carried into found so that both lookups are skipped. Otherwise the
        // VOB gives its number and the inode lookup uses it. With three DOs of which two are in
        // the view, the parent count ends at 2.
        int found = rc == 0 ? tna_db_vob_lookup(&vobs[i], &vob) : rc;
        if (found == 0) found = tna_db_inode_lookup(vob, &do_oids[i], &ino);
        if (found == 0)
            rec.parent_ref_cnt++;
        else if (rc == 0 && found != ST_NOT_FOUND && !tolerant)
            rc = found;
    }
    // The CR record was stored with a parent count of 0, since the count is known only after the
    // loop. It has to be current again for the field write.
    if (rc == 0) rc = map(d_crset(&cr_dba, T(), CURR_DB), "D_CRSET", "DB_CR");
    if (rc == 0) rc = map(d_crwrite(CR_PARENT_REF_CNT, &rec.parent_ref_cnt, T(), CURR_DB), "D_CRWRITE", "CR_PARENT_REF_CNT");
    // One DO oid of each referred CR, fourteen to a record.
    std::vector<tbs_oid_t> subs;
    for (int i = 0; rc == 0 && i < ref_cr_count; ++i) {
        tbs_oid_t first;
        // Raises the referred CR's parent count and returns the oid that is stored for releasing
        // it later. A referred CR that is not stored is skipped. Two oids of the same CR raise its
        // count twice and are stored twice, so the releases in tna_db_cr_discon balance.
        int r = tna_db_cr_add_ref(&first, &ref_cr_oids[i]);
        if (r == 0)
            subs.push_back(first);
        else if (r != ST_NOT_FOUND)
            rc = r;
    }
    // With fourteen slots, 30 oids make three records holding 14, 14 and 2; the other 12 slots of
    // the last one stay zero.
    for (size_t i = 0; rc == 0 && i < subs.size(); i += TNA_DB_SUB_DO_SLOTS) {
        tna_db_sub_do_rec sub{};
        for (size_t j = 0; j < TNA_DB_SUB_DO_SLOTS && i + j < subs.size(); ++j)
            std::memcpy(sub.oids[j], &subs[i + j], 16);
        rc = map(d_fillnew(DB_SUB_DO, &sub, T(), CURR_DB), "D_FILLNEW", "DB_SUB_DO");
        DB_ADDR sub_dba = current_dba();
        if (rc == 0) rc = map(d_csoset(SUB_DO_SET, &cr_dba, T(), CURR_DB), "D_CSOSET", "SUB_DO_SET");
        if (rc == 0) rc = map(d_crset(&sub_dba, T(), CURR_DB), "D_CRSET", "DB_SUB_DO");
        if (rc == 0) rc = map(d_connect(SUB_DO_SET, T(), CURR_DB), "D_CONNECT", "SUB_DO_SET");
    }
    if (rc != 0 && rc != ST_NOT_FOUND && rc != ST_EXISTS) {
        char o[TBS_UUID_STR_SIZE];
        imsg_print(KIND_ERR, orla(), M_CR_CREATE, count > 0 ? oid_text(&do_oids[0], o) : "", tbs_strerror(rc));
    }
    return rc;
}

int tna_db_cr_get(const tbs_oid_t *do_oids, int count, _tbs_cr_compressed_t **cr)
{
    tna_db_trans_read_check();
    // Returns before the error message below, which reads do_oids[0].
    if (count < 1) return ST_INVAL;
    DB_ADDR cr_dba = 0;
    int rc = find_cr(do_oids, count, &cr_dba);
    // tna_db_cr_read is given no address, so the CR must be made the current record first.
    if (rc == 0) rc = map(d_crset(&cr_dba, T(), CURR_DB), "D_CRSET", "DB_CR");
    if (rc == 0) rc = tna_db_cr_read(cr);
    if (rc != 0 && rc != ST_NOT_FOUND) {
        char o[TBS_UUID_STR_SIZE];
        imsg_print(KIND_ERR, orla(), M_CR_GET, oid_text(&do_oids[0], o), tbs_strerror(rc));
    }
    return rc;
}

// Adds one VOB reference to the CR that owns any of the DOs. A VOB appears at most once in the
// set, so the set is searched first and a second add gives ST_EXISTS. That and ST_NOT_FOUND are
// ordinary answers and are not logged.
int tna_db_cr_add_vob_ref(const tbs_oid_t *do_oids, int count, const tbs_uuid_t *vob)
{
    tna_db_trans_write_check();
    DB_ADDR cr_dba = 0;
    int rc = find_cr(do_oids, count, &cr_dba);
    int s = 0;
    if (rc == 0) rc = map(d_csoset(UNELEVATED_CR_SET, &cr_dba, T(), CURR_DB), "D_CSOSET", "UNELEVATED_CR_SET");
    // Starting from S_EOS skips the walk when the CR was not found or could not be made the owner.
    for (s = rc == 0 ? d_findfm(UNELEVATED_CR_SET, T(), CURR_DB) : S_EOS; s == 0;
         s = d_findnm(UNELEVATED_CR_SET, T(), CURR_DB)) {
        tna_db_unelevated_ref_rec ref;
        if ((s = d_recread(&ref, T(), CURR_DB)) != 0) break;
        if (std::memcmp(ref.vob_uuid, vob, 16) == 0) {
            rc = ST_EXISTS;
            break;
        }
    }
    if (rc == 0 && s != S_EOS) rc = map(s, "D_FINDNM", "UNELEVATED_CR_SET");
    if (rc == 0) {
        tna_db_unelevated_ref_rec ref;
        std::memcpy(ref.vob_uuid, vob, 16);
        rc = map(d_fillnew(DB_UNELEVATED_REF, &ref, T(), CURR_DB), "D_FILLNEW", "DB_UNELEVATED_REF");
        // No currency has to be restored here: the new record is current after d_fillnew, and the
        // CR is still the set's owner from before the walk.
        if (rc == 0) rc = map(d_connect(UNELEVATED_CR_SET, T(), CURR_DB), "D_CONNECT", "UNELEVATED_CR_SET");
    }
    if (rc != 0 && rc != ST_NOT_FOUND && rc != ST_EXISTS) {
        char o[TBS_UUID_STR_SIZE];
        imsg_print(KIND_ERR, orla(), M_CR_ADD_VOB_REF, oid_text(&do_oids[0], o), tbs_strerror(rc));
    }
    return rc;
}

// Drops one VOB's reference, and the whole CR with the last one, whatever its parent count. With
// two references, the first removal leaves one member and the CR stays; the second leaves none and
// tna_db_cr_discon deletes it. A CR without a reference from this VOB gives ST_NOT_FOUND.
int tna_db_cr_rm_vob_ref(const tbs_oid_t *do_oids, int count, const tbs_uuid_t *vob)
{
    tna_db_trans_write_check();
    DB_ADDR cr_dba = 0;
    int rc = find_cr(do_oids, count, &cr_dba);
    int s = 0;
    bool removed = false;
    if (rc == 0) rc = map(d_csoset(UNELEVATED_CR_SET, &cr_dba, T(), CURR_DB), "D_CSOSET", "UNELEVATED_CR_SET");
    for (s = rc == 0 ? d_findfm(UNELEVATED_CR_SET, T(), CURR_DB) : S_EOS; s == 0;
         s = d_findnm(UNELEVATED_CR_SET, T(), CURR_DB)) {
        tna_db_unelevated_ref_rec ref;
        if ((s = d_recread(&ref, T(), CURR_DB)) != 0) break;
        if (std::memcmp(ref.vob_uuid, vob, 16) == 0) {
            // The record must leave the set before it is deleted, because the engine refuses to
            // delete a connected member.
            s = discon(UNELEVATED_CR_SET);
            if (s == 0) s = d_delete(T(), CURR_DB);
            removed = s == 0;
            break;
        }
    }
    if (rc == 0 && s != 0 && s != S_EOS) rc = map(s, "D_DELETE", "DB_UNELEVATED_REF");
    if (rc == 0 && !removed) rc = ST_NOT_FOUND;
    if (rc == 0) {
        long members = 0;
        rc = map(d_csoset(UNELEVATED_CR_SET, &cr_dba, T(), CURR_DB), "D_CSOSET", "UNELEVATED_CR_SET");
        if (rc == 0) rc = map(d_members(UNELEVATED_CR_SET, &members, T(), CURR_DB), "D_MEMBERS", "UNELEVATED_CR_SET");
        if (rc == 0 && members == 0) {
            rc = map(d_crset(&cr_dba, T(), CURR_DB), "D_CRSET", "DB_CR");
            if (rc == 0) rc = tna_db_cr_discon();
        }
    }
    if (rc != 0 && rc != ST_NOT_FOUND) {
        char o[TBS_UUID_STR_SIZE];
        imsg_print(KIND_ERR, orla(), M_CR_RM_VOB_REF, oid_text(&do_oids[0], o), tbs_strerror(rc));
    }
    return rc;
}

// Counts one more parent for the CR that owns do_oid. When first_do is given, it receives the
// set's first DO, which need not be do_oid; either one leads back to the same CR. Pass null when
// only the count matters.
int tna_db_cr_add_ref(tbs_oid_t *first_do, const tbs_oid_t *do_oid)
{
    tna_db_trans_write_check();
    DB_ADDR cr_dba = 0;
    int rc = cr_of_do(do_oid, &cr_dba);
    tna_db_cr_rec rec;
    if (rc == 0) rc = map(d_crset(&cr_dba, T(), CURR_DB), "D_CRSET", "DB_CR");
    if (rc == 0) rc = map(d_recread(&rec, T(), CURR_DB), "D_RECREAD", "DB_CR");
    if (rc == 0) {
        rec.parent_ref_cnt++;
        rc = map(d_crwrite(CR_PARENT_REF_CNT, &rec.parent_ref_cnt, T(), CURR_DB), "D_CRWRITE", "CR_PARENT_REF_CNT");
    }
    if (rc == 0 && first_do != nullptr) {
        tna_db_do_rec d;
        rc = map(d_csoset(DO_OID_SET, &cr_dba, T(), CURR_DB), "D_CSOSET", "DO_OID_SET");
        if (rc == 0) rc = map(d_findfm(DO_OID_SET, T(), CURR_DB), "D_FINDFM", "DO_OID_SET");
        if (rc == 0) rc = map(d_recread(&d, T(), CURR_DB), "D_RECREAD", "DB_DO");
        if (rc == 0) std::memcpy(first_do, d.do_oid, 16);
    }
    if (rc != 0 && rc != ST_NOT_FOUND) {
        char o[TBS_UUID_STR_SIZE];
        imsg_print(KIND_ERR, orla(), M_CR_ADD_REF, oid_text(do_oid, o), tbs_strerror(rc));
    }
    return rc;
}

// Drops one parent reference, now or, with a nonzero session, when that session is released by
// tna_db_cr_rm_build_session. An oid without a CR is success, since there is nothing to release.
// Together with tna_db_cr_discon this is recursive: deleting a CR releases the CRs it referred to,
// which may be deleted in turn.
int tna_db_cr_rm_ref(const tbs_oid_t *do_oid, uint32_t session)
{
    tna_db_trans_write_check();
    // The walk and any deletions below move the currency; the caller gets its own back.
    currency_guard keep;
    DB_ADDR cr_dba = 0, do_dba = 0;
    int rc = cr_of_do(do_oid, &cr_dba, &do_dba);
    if (rc == ST_NOT_FOUND) return 0;
    if (rc == 0 && session != 0) {
        // The release waits for the end of the build session.
        tna_db_do_rec d;
        rc = map(d_crset(&do_dba, T(), CURR_DB), "D_CRSET", "DB_DO");
        if (rc == 0) rc = map(d_recread(&d, T(), CURR_DB), "D_RECREAD", "DB_DO");
        // A hold that is already set is kept, so the first session to hold the DO is the one whose
        // end releases it.
        if (rc == 0 && d.session_hold == 0) {
            rc = map(d_crwrite(DO_SESSION_HOLD, &session, T(), CURR_DB), "D_CRWRITE", "DO_SESSION_HOLD");
            // Writing the field does not by itself enter this key; it is stored separately, so
            // that only held DOs appear in it.
            if (rc == 0) rc = map(d_keystore(DO_SESSION_HOLD, T(), CURR_DB), "D_KEYSTORE", "DO_SESSION_HOLD");
        }
    } else if (rc == 0) {
        tna_db_cr_rec rec;
        rc = map(d_crset(&cr_dba, T(), CURR_DB), "D_CRSET", "DB_CR");
        if (rc == 0) rc = map(d_recread(&rec, T(), CURR_DB), "D_RECREAD", "DB_CR");
        // A count of 3 becomes 2 and the CR stays. A count of 1 is the last parent, and 0 means
        // that none was ever counted; both delete the CR.
        if (rc == 0 && rec.parent_ref_cnt >= 2) {
            rec.parent_ref_cnt--;
            rc = map(d_crwrite(CR_PARENT_REF_CNT, &rec.parent_ref_cnt, T(), CURR_DB), "D_CRWRITE", "CR_PARENT_REF_CNT");
        } else if (rc == 0) {
            rc = tna_db_cr_discon();
        }
    }
    if (rc != 0) {
        char o[TBS_UUID_STR_SIZE];
        imsg_print(KIND_ERR, orla(), M_CR_RM_REF, oid_text(do_oid, o), tbs_strerror(rc));
    }
    return rc;
}

// Carries out the releases that tna_db_cr_rm_ref postponed for the session, or for all sessions
// when it is 0. A failed release is logged and the remaining ones are still tried; the first error
// is returned, on which tarn_db_rm_build_session abandons the transaction.
int tna_db_cr_rm_build_session(uint32_t session)
{
    tna_db_trans_write_check();
    // The held DOs first; releasing them changes the key file under a walk.
    // The hold key is stored only while a session holds the DO, so a walk
    // over all of its keys (session 0) finds every held release.
    std::vector<DB_ADDR> held;
    int s = d_keyfind(DO_SESSION_HOLD, &session, T(), CURR_DB);
    if (s == S_NOTFOUND && session == 0) s = d_keynext(DO_SESSION_HOLD, T(), CURR_DB);
    while (s == 0) {
        uint32_t key = 0;
        if ((s = d_keyread(&key, T(), CURR_DB)) != 0) break;
        // Keys come in order, so the first different one ends the session's run. With keys 5, 7,
        // 7, 9 and session 7, two DOs are collected and the 9 stops the walk.
        if (session != 0 && key != session) break;
        held.push_back(current_dba());
        s = d_keynext(DO_SESSION_HOLD, T(), CURR_DB);
    }
    int rc = s == 0 || s == S_NOTFOUND || s == S_EOS ? 0 : map(s, "D_KEYFIND", "DO_SESSION_HOLD");
    for (DB_ADDR dba : held) {
        tna_db_do_rec d;
        uint32_t zero = 0;
        int r = map(d_crset(&dba, T(), CURR_DB), "D_CRSET", "DB_DO");
        if (r == 0) r = map(d_recread(&d, T(), CURR_DB), "D_RECREAD", "DB_DO");
        // The key goes while the field still holds the session number, because the engine forms
        // the key to delete from the record's field. Zeroing the field first would leave the old
        // key behind.
        if (r == 0) r = map(d_keydel(DO_SESSION_HOLD, T(), CURR_DB), "D_KEYDEL", "DO_SESSION_HOLD");
        if (r == 0) r = map(d_crwrite(DO_SESSION_HOLD, &zero, T(), CURR_DB), "D_CRWRITE", "DO_SESSION_HOLD");
        if (r == 0) {
            tbs_oid_t oid;
            std::memcpy(&oid, d.do_oid, 16);
            // Session 0 makes the release happen now; passing the session would only set the hold
            // again.
            r = tna_db_cr_rm_ref(&oid, 0);
        }
        if (r != 0) {
            imsg_print(KIND_ERR, orla(), M_RM_SESSION, session, tbs_strerror(r));
            if (rc == 0) rc = r;
        }
    }
    return rc;
}

bool tna_db_cr_session_holds(uint32_t session)
{
    tna_db_trans_read_check();
    int s = d_keyfind(DO_SESSION_HOLD, &session, T(), CURR_DB);
    // No key is ever stored for session 0, so the exact search misses and the next key, if there
    // is one, shows that some session holds a DO.
    if (s == S_NOTFOUND && session == 0) s = d_keynext(DO_SESSION_HOLD, T(), CURR_DB);
    return s == 0;
}

// Deletes the current CR with everything that belongs to it, so the caller must make the CR
// current first. The members of its three sets go before the CR, since an owner with members
// cannot be deleted. Its space is then freed, and the CRs it referred to lose one parent each.
int tna_db_cr_discon(void)
{
    tna_db_trans_write_check();
    DB_ADDR cr_dba = current_dba();
    tna_db_cr_rec rec;
    // Read before any deletion: the offset and length are needed after the record is gone.
    int rc = map(d_recread(&rec, T(), CURR_DB), "D_RECREAD", "DB_CR");
    std::vector<tbs_oid_t> subs;
    for (int set : {DO_OID_SET, UNELEVATED_CR_SET, SUB_DO_SET}) {
        if (rc != 0) break;
        rc = map(d_csoset(set, &cr_dba, T(), CURR_DB), "D_CSOSET", "DB_CR");
        int s = 0;
        while (rc == 0 && (s = d_findfm(set, T(), CURR_DB)) == 0) {
            if (set == SUB_DO_SET) {
                tna_db_sub_do_rec sub;
                if ((s = d_recread(&sub, T(), CURR_DB)) != 0) break;
                // The oids are only collected here. Releasing a CR inside this loop could delete
                // other records and disturb the walk.
                for (auto &o : sub.oids)
                    if (!null_oid(o)) {
                        tbs_oid_t oid;
                        std::memcpy(&oid, o, 16);
                        subs.push_back(oid);
                    }
            }
            if ((s = discon(set)) != 0) break;
            if ((s = d_delete(T(), CURR_DB)) != 0) break;
            // Sets the owner afresh after each deletion, so that d_findfm again takes the first
            // remaining member until the set is empty.
            if ((s = d_csoset(set, &cr_dba, T(), CURR_DB)) != 0) break;
        }
        if (rc == 0 && s != S_EOS) rc = map(s, "D_DELETE", "DB_CR members");
    }
    if (rc == 0) {
        int s = d_crset(&cr_dba, T(), CURR_DB);
        if (s == 0) s = d_delete(T(), CURR_DB);
        rc = map(s, "D_DELETE", "DB_CR");
    }
    if (rc == 0 && rec.length != 0) rc = free_extent(rec.offset, rec.length);
    // The CRs this one referred to lose a parent.
    for (const tbs_oid_t &oid : subs)
        if (rc == 0) rc = tna_db_cr_rm_ref(&oid, 0);
    if (rc != 0) imsg_print(KIND_ERR, orla(), M_CR_DISCON, static_cast<unsigned long>(cr_dba), tbs_strerror(rc));
    return rc;
}

// Removes the CRs that have no counted parent or no VOB reference; a CR needs both to stay.
// Example: a parent count of 2 with no VOB reference is deleted, while 1 and 1 is kept. One
// failure does not stop the pass, and the first error is returned.
int tna_db_fsck_crs(void)
{
    tna_db_trans_write_check();
    std::vector<DB_ADDR> crs;
    int s = d_recfrst(DB_CR, T(), CURR_DB);
    // The addresses are gathered before anything is deleted, because tna_db_cr_discon moves the
    // current record that d_recnext continues from.
    for (; s == 0; s = d_recnext(T(), CURR_DB)) crs.push_back(current_dba());
    int rc = 0;
    for (DB_ADDR cr : crs) {
        tna_db_cr_rec rec;
        long refs = 0;
        // An earlier delete may have taken this CR with it.
        if (d_crset(&cr, T(), CURR_DB) != 0 || d_recread(&rec, T(), CURR_DB) != 0) continue;
        int type = 0;
        // The address can also hold a record of another type by now, so being readable is not
        // enough to treat it as a CR.
        if (d_crtype(&type, T(), CURR_DB) != 0 || type != DB_CR) continue;
        int r = map(d_csoset(UNELEVATED_CR_SET, &cr, T(), CURR_DB), "D_CSOSET", "UNELEVATED_CR_SET");
        if (r == 0) r = map(d_members(UNELEVATED_CR_SET, &refs, T(), CURR_DB), "D_MEMBERS", "UNELEVATED_CR_SET");
        if (r == 0 && (rec.parent_ref_cnt == 0 || refs == 0)) {
            // The set calls above may have moved the currency, and tna_db_cr_discon deletes
            // whichever CR is current.
            d_crset(&cr, T(), CURR_DB);
            r = tna_db_cr_discon();
        }
        if (r != 0) {
            imsg_print(KIND_ERR, orla(), M_FSCK, tbs_strerror(r));
            if (rc == 0) rc = r;
        }
    }
    return rc;
}
