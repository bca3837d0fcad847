// One-call VNS operations: each runs one operation of the VNS layer in a
// view-database transaction of its own. A write that fails to commit is
// reported with the commit's status: a caller must never take a change
// that was rolled back for one that was made.
#include "odfs/tnadb/tarn_db_vns.h"

#include <cstring>
#include <vector>

#include "ks/imsg.h"
#include "ns/tnagent_ns.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_create.h"
#include "odfs/tnadb/tnagent_vns_db.h"
#include "odfs/tnadb/tnagent_vns_obj.h"
#include "odfs/tnadb/tnagent_vns_scope.h"
#include "tbs/tbs_status.h"
#include "tnadb_private.h"

namespace {

// The message kind that tarn_db_get_dos gives to imsg_print. The other operations print nothing
// themselves and hand their status to the caller.
enum { KIND_ERR = 6 };
// Index into the tnadb_utls_msgs table. The arguments given to imsg_print have to match that
// message's own text: a string, then the offset.
enum { M_GET_DOS = 26 };
// ST_NOT_FOUND is a status tarn_db_clean_vns_versions accepts and carries on from; ST_FAIL is what
// tarn_db_get_parent_dir answers for a node of the wrong kind.
enum { ST_NOT_FOUND = 1002, ST_FAIL = 1008 };
// Transaction modes, passed unchanged to tna_db_trans_start, tna_db_trans_abort and
// tna_db_trans_end. One transaction must get the same value in all of its calls, which is why
// in_trans takes the mode once and passes it on itself.
enum { READ = 0, WRITE = 1 };

// Upper limit on the rows one tarn_db_get_dos call asks for, whatever count the caller passes.
const uint32_t kMaxDos = 32;

// Runs op in a transaction of the given mode: abandoned when op fails (its
// status returned), else ended and the end's status returned.
template <typename Op> int in_trans(int mode, Op op)
{
    // Transactions never nest, so op may call only the tna_db_ record functions. A tarn_db_
    // wrapper called from inside op would try to start a second transaction while this one is
    // open.
    int rc = tna_db_trans_start(mode);
    // Nothing was opened, so there is nothing to abort or end, and op never runs. Outputs that op
    // would have filled keep whatever the wrapper put there beforehand, which is why several
    // wrappers clear them first.
    if (rc != 0) return rc;
    rc = op();
    // Any non-zero result counts as failure, so op must return a status and not a count or a flag.
    // The status of op is the one returned; the abort's own outcome is not looked at.
    if (rc != 0) {
        tna_db_trans_abort(mode);
        return rc;
    }
    // For a write this is where the change takes hold, so op having returned 0 is not yet success.
    // Wrappers that must not report undone work therefore wait for the result of in_trans before
    // filling the caller's lists.
    return tna_db_trans_end(mode);
}

// The attribute reads hand out the server's attributes with the caller's
// owner and group.
int with_my_creds(int rc, tbs_fstat_db_t *fstat)
{
    // Callers pass in_trans(...) as the rc argument, so the transaction is already over when this
    // runs and only the caller's copy gets the new owner and group. On failure the record is left
    // alone, and a null fstat means the caller did not ask for attributes.
    if (rc == 0 && fstat != nullptr) fstat_set_my_creds(fstat);
    return rc;
}

// Clears an optional output. The null test lets the wrappers call it without checking first
// whether the caller wanted the value.
void zero(tbs_fstat_db_t *fstat)
{
    if (fstat != nullptr) std::memset(fstat, 0, sizeof *fstat);
}

// The same for a node id. The wrappers use 0 to mean that there is no node.
void zero(uint32_t *id)
{
    if (id != nullptr) *id = 0;
}

} // namespace

// ------------------------------------------------- creation and structure

int tarn_db_create_root_dir(uint32_t vob, const tbs_oid_t *ver_oid, const tbs_oid_t *elem_oid,
                            const ks_timeval_t *time, const tbs_fstat_db_t *fstat, const tbs_oid_t *scope_oid,
                            uint32_t gn, int load_kind, uint32_t *nodeid)
{
    // Cleared before the transaction starts, so that a start that fails leaves 0 and not an old id
    // of the caller's.
    zero(nodeid);
    return in_trans(WRITE, [&] {
        return tna_db_create_root_dir(vob, ver_oid, elem_oid, time, fstat, scope_oid, gn, load_kind, nodeid);
    });
}

int tarn_db_get_root_dir(uint32_t vob, uint32_t *nodeid, uint32_t *gn)
{
    // Same clearing as for a creation. tarn_db_clean_vns_versions depends on it: it goes on after
    // ST_NOT_FOUND and then decides by whether the id is 0.
    zero(nodeid);
    return in_trans(READ, [&] { return tna_db_get_vob_root_dir(vob, nodeid, gn); });
}

// Answers a flag and not a status, so it cannot go through in_trans, which would take a 1 for a
// failure and abort. A transaction that cannot be started also answers 0, so 0 does not prove that
// the VOB was looked at.
int tarn_db_vob_has_root_dir(uint32_t vob)
{
    if (tna_db_trans_start(READ) != 0) return 0;
    int has = tna_db_vob_has_root_dir(vob);
    tna_db_trans_end(READ);
    return has;
}

int tarn_db_create_version(uint32_t vob, uint32_t parent, const tbs_oid_t *ver_oid, const tbs_oid_t *elem_oid,
                           vob_mtype_t mtype, const ks_timeval_t *time, const char *name,
                           const tbs_fstat_db_t *fstat, const tbs_oid_t *scope_oid, uint32_t gn, int load_kind,
                           uint32_t *nodeid, tbs_oid_t *other_scope, tbs_oid_t *parent_oid, const tna_db_asked *asked)
{
    zero(nodeid);
    return in_trans(WRITE, [&] {
        // The check shares the write transaction with the creation; two transactions would leave a
        // gap between them. A non-zero answer abandons the transaction before anything is created
        // and goes back to the caller as the status, with the node id still 0.
        if (int rc = tna_db_answer_current(asked)) return rc;
        return tna_db_create_vns_ver(vob, parent, ver_oid, elem_oid, mtype, time, name, fstat, scope_oid, gn,
                                     load_kind, nodeid, other_scope, parent_oid);
    });
}

int tarn_db_drop_damaged_in_way(uint32_t vob, uint32_t parent, const char *name, const tbs_oid_t *oid,
                                std::vector<tna_db_removed_name> *dropped, int *parent_gone)
{
    // Reported only once the transaction holds.
    std::vector<tna_db_removed_name> found;
    *parent_gone = 0;
    // The operation writes the names into the local list but sets parent_gone directly in the
    // caller's variable. That is why the failure branch below has to put parent_gone back to 0,
    // while the list needs no undoing.
    const int rc =
        in_trans(WRITE, [&] { return tna_db_drop_damaged_in_way(vob, parent, name, oid, &found, parent_gone); });
    // The names are appended, so a caller can collect the results of several calls in one list:
    // with 2 names already there and 3 found, it ends with 5. After a failure it still has its 2.
    if (rc == 0)
        dropped->insert(dropped->end(), found.begin(), found.end());
    else
        *parent_gone = 0;
    return rc;
}

int tarn_db_create_slink(uint32_t vob, uint32_t parent, const tbs_oid_t *link_oid, const ks_timeval_t *time,
                         const char *name, const char *text, const tbs_fstat_db_t *fstat, const tbs_oid_t *scope_oid,
                         uint32_t gn, uint32_t *nodeid, tbs_oid_t *parent_oid, const tna_db_asked *asked)
{
    zero(nodeid);
    return in_trans(WRITE, [&] {
        // Same order as in tarn_db_create_version: the check comes first and in the same
        // transaction, so a refused answer leaves no link behind.
        if (int rc = tna_db_answer_current(asked)) return rc;
        return tna_db_create_vns_slink(vob, parent, link_oid, time, name, text, fstat, scope_oid, gn, nodeid,
                                       parent_oid);
    });
}

int tarn_db_create_vns_elem(uint32_t vob, const tbs_oid_t *oid, const ks_timeval_t *time,
                            const tbs_fstat_db_t *fstat, vob_mtype_t mtype, int checkedout, uint32_t *nodeid)
{
    return in_trans(WRITE,
                    [&] { return tna_db_create_vns_elem(vob, oid, time, fstat, mtype, checkedout, nodeid); });
}

int tarn_db_get_parent_dir(uint32_t vob, uint32_t nodeid, uint32_t *parent)
{
    return in_trans(READ, [&] {
        // The kind is read first because only nodes of kind 3, 6, 7 or 8 are asked for a parent
        // directory. A node of kind 2, for example, gives 1008 without tna_db_ver_get_parent being
        // called. Both reads are in one transaction, so they concern the same state of the node.
        vob_mtype_t mtype = 0;
        int rc = tna_db_obj_get_mtype(vob, nodeid, &mtype);
        if (rc != 0) return rc;
        // The cast is needed to compile: a lambda without a declared return type must return the
        // same type everywhere, and the other returns are int while ST_FAIL is an enumerator.
        if (mtype != 3 && mtype != 6 && mtype != 7 && mtype != 8) return static_cast<int>(ST_FAIL);
        return tna_db_ver_get_parent(vob, nodeid, parent, nullptr, nullptr);
    });
}

int tarn_db_get_parent_elem(uint32_t vob, uint32_t nodeid, uint32_t *parent_elem)
{
    zero(parent_elem);
    // The id goes into a local first, so the caller's variable changes from 0 only when the whole
    // call has succeeded. It also gives the operation a real place to write when parent_elem is
    // null.
    uint32_t found = 0;
    int rc = in_trans(READ, [&] { return tna_db_obj_get_parent_elem(vob, nodeid, &found); });
    if (rc == 0 && parent_elem != nullptr) *parent_elem = found;
    return rc;
}

int tarn_db_ver_get_sub_vers_dbid(uint32_t vob, uint32_t dir, std::vector<tna_db_sub_ver> &list)
{
    return in_trans(READ, [&] { return tna_db_ver_get_sub_vers_dbid(vob, dir, list); });
}

int tarn_db_ver_get_sub_names(uint32_t vob, uint32_t dir, std::vector<tna_db_sub_ver_name> &list,
                              bool with_removed)
{
    return in_trans(READ, [&] { return tna_db_ver_get_sub_names(vob, dir, list, with_removed); });
}

int tarn_db_ver_get_sub_vers(uint32_t vob, uint32_t dir, std::vector<view_db_sub_ver_entry> &list)
{
    // The record layer fills a list of its own type, and the conversion waits until the
    // transaction is over. A failure therefore returns with the caller's list untouched.
    std::vector<tna_db_sub_ver_name> names;
    int rc = in_trans(READ, [&] { return tna_db_ver_get_sub_vers(vob, dir, names); });
    if (rc != 0) return rc;
    // The entries are added behind what the list already holds, so the room asked for is the sum:
    // 2 entries present and 3 names read reserve 5.
    list.reserve(list.size() + names.size());
    // The loop takes each name by non-const reference so that its text can be moved out and not
    // copied; names is not used afterwards. The second and fourth fields of an entry have no
    // source here and are set to 0.
    for (tna_db_sub_ver_name &n : names)
        list.push_back(view_db_sub_ver_entry{n.nodeid, 0, n.position, 0, std::move(n.name)});
    return 0;
}

// ------------------------------------------------------------------ flags

int tarn_db_ver_set_readdir_done(uint32_t vob, uint32_t dir, int done, int *removed, tbs_oid_t *oid)
{
    return in_trans(WRITE, [&] { return tna_db_ver_set_readdir_done(vob, dir, done, removed, oid); });
}

int tarn_db_ver_set_readdir_listed(uint32_t vob, uint32_t dir, const std::vector<uint32_t> &listed, int *removed,
                                   int *complete, tbs_oid_t *oid, const tna_db_asked *asked)
{
    return in_trans(WRITE, [&] {
        // The check runs before the listing is applied and in the same transaction. When it
        // refuses, no name is removed on the strength of that listing.
        if (int rc = tna_db_answer_current(asked)) return rc;
        return tna_db_ver_set_readdir_listed(vob, dir, listed, removed, complete, oid);
    });
}

int tarn_db_ver_set_load_done(uint32_t vob, uint32_t dir, int mark)
{
    return in_trans(WRITE, [&] { return tna_db_ver_set_load_done(vob, dir, mark); });
}

int tarn_db_ver_get_readdir_done(uint32_t vob, uint32_t dir, int *done, tbs_oid_t *scope_oid, uint32_t *gn)
{
    // Runs in WRITE mode although it hands values out, as tarn_db_ver_get_stale also does. It must
    // therefore not be called while another transaction is open, and a failing commit makes the
    // read fail.
    return in_trans(WRITE, [&] { return tna_db_ver_get_readdir_done(vob, dir, done, scope_oid, gn); });
}

int tarn_db_elem_set_checkedout(uint32_t vob, uint32_t nodeid, const tbs_oid_t *ver_oid, int flag)
{
    return in_trans(WRITE, [&] { return tna_db_elem_set_checkedout(vob, nodeid, ver_oid, flag); });
}

int tarn_db_elem_get_checkedout(uint32_t vob, uint32_t nodeid, tbs_oid_t *ver_oid, int *flag)
{
    return in_trans(READ, [&] { return tna_db_elem_get_checkedout(vob, nodeid, ver_oid, flag); });
}

int tarn_db_ver_set_validated(uint32_t vob, uint32_t dir, const char *name, int valid)
{
    return in_trans(WRITE, [&] { return tna_db_ver_set_validated(vob, dir, name, valid); });
}

int tarn_db_ver_get_validated(uint32_t vob, uint32_t dir, const char *name, int *valid)
{
    return in_trans(READ, [&] { return tna_db_ver_get_validated(vob, dir, name, valid); });
}

int tarn_db_obj_set_validated(uint32_t vob, uint32_t nodeid, int valid)
{
    // Addresses the record by its node id alone, where tarn_db_ver_set_validated goes through a
    // directory and a name.
    return in_trans(WRITE, [&] { return tna_db_obj_set_validated(vob, nodeid, valid); });
}

int tarn_db_obj_get_validated(uint32_t vob, uint32_t nodeid, int *valid)
{
    return in_trans(READ, [&] { return tna_db_obj_get_validated(vob, nodeid, valid); });
}

int tarn_db_ver_set_stale(uint32_t vob, uint32_t nodeid, int stale)
{
    return in_trans(WRITE, [&] { return tna_db_ver_set_stale(vob, nodeid, stale); });
}

int tarn_db_ver_get_stale(uint32_t vob, uint32_t nodeid, int *stale)
{
    return in_trans(WRITE, [&] { return tna_db_ver_get_stale(vob, nodeid, stale); });
}

int tarn_db_obj_update_nodeid(uint32_t vob, uint32_t nodeid, uint32_t elem_nodeid)
{
    return in_trans(WRITE, [&] { return tna_db_obj_update_nodeid(vob, nodeid, elem_nodeid); });
}

// ------------------------------------------------------------------ reads

int tarn_db_root_dir_get_info(uint32_t vob, tbs_oid_t *oid, int *checkedout, ks_timeval_t *time,
                              tbs_fstat_db_t *fstat, tbs_oid_t *elem_oid, uint32_t *gn)
{
    // Cleared first so that a failed start leaves zeros and not attributes from an earlier call.
    // The caller's owner and group are filled in only after success, so they never appear on a
    // record that was not read.
    zero(fstat);
    return with_my_creds(
        in_trans(READ, [&] { return tna_db_get_root_dir_info(vob, oid, checkedout, time, fstat, elem_oid, gn); }),
        fstat);
}

int tarn_db_ver_get_info(uint32_t vob, uint32_t nodeid, uint32_t name_size, tbs_oid_t *oid, vob_mtype_t *mtype,
                         int *checkedout, ks_timeval_t *time, char *name, tbs_fstat_db_t *fstat, tbs_oid_t *elem_oid)
{
    // Only the attributes are cleared. The other outputs, the name buffer included, are meaningful
    // only when the status is 0.
    zero(fstat);
    return with_my_creds(in_trans(READ,
                                  [&] {
                                      return tna_db_get_ver_info(vob, nodeid, name_size, oid, mtype, checkedout,
                                                                 time, name, fstat, elem_oid);
                                  }),
                         fstat);
}

int tarn_db_ver_get_vstat(uint32_t vob, uint32_t nodeid, tbs_oid_t *oid, vob_mtype_t *mtype, ks_timeval_t *time,
                          tbs_fstat_db_t *fstat, int *checkedout, tbs_oid_t *elem_oid)
{
    zero(fstat);
    return with_my_creds(
        in_trans(READ,
                 [&] { return tna_db_get_ver_vstat(vob, nodeid, oid, mtype, time, fstat, checkedout, elem_oid); }),
        fstat);
}

// The size is set to -1 before the transaction, so a call that cannot even start does not look
// like an empty version, whose size would be 0.
int tarn_db_ver_get_size_oid(uint32_t vob, const tbs_oid_t *oid, int64_t *size)
{
    *size = -1;
    return in_trans(READ, [&] { return tna_db_get_ver_size_oid(vob, oid, size); });
}

int tarn_db_ver_get_size_uuid(const tbs_uuid_t *vob_uuid, const tbs_oid_t *oid, int64_t *size)
{
    *size = -1;
    // Both reads in one transaction: a cleartext cache hit asks this once
    // per open.
    bool vob_found = false;
    // Declaring vob_found outside the lambda lets the code after the transaction tell which of the
    // two reads failed; the status alone cannot say that.
    int rc = in_trans(READ, [&] {
        uint32_t vob = 0;
        int st = tna_db_vob_lookup(vob_uuid, &vob);
        if (st != 0) return st;
        vob_found = true;
        return tna_db_get_ver_size_oid(vob, oid, size);
    });
    // Reached with vob_found still false when the lookup failed or the transaction did not start.
    // Once the VOB was found, a failure concerns the version or the end of the transaction and is
    // left to the caller without a report. The report comes after the transaction has been closed.
    if (!vob_found) tarn_db_vob_lookup_report(rc, vob_uuid);
    return rc;
}

int tarn_db_slink_get_info(uint32_t vob, uint32_t nodeid, uint32_t size, tbs_oid_t *oid, ks_timeval_t *time,
                           char *name, char *text, tbs_fstat_db_t *fstat)
{
    return in_trans(READ, [&] { return tna_db_get_slink_info(vob, nodeid, size, oid, time, name, text, fstat); });
}

int tarn_db_get_vns_elem_info(uint32_t vob, uint32_t nodeid, tbs_oid_t *oid, vob_mtype_t *mtype, int *checkedout,
                              ks_timeval_t *time, tbs_fstat_db_t *fstat)
{
    return with_my_creds(
        in_trans(READ, [&] { return tna_db_get_vns_elem_info(vob, nodeid, oid, mtype, checkedout, time, fstat); }),
        fstat);
}

int tarn_db_obj_get_mtype(uint32_t vob, uint32_t nodeid, vob_mtype_t *mtype)
{
    return in_trans(READ, [&] { return tna_db_obj_get_mtype(vob, nodeid, mtype); });
}

int tarn_db_vob_get_uuid(uint32_t vob, tbs_uuid_t *uuid)
{
    return in_trans(READ, [&] { return tna_db_vns_vob_get_uuid(vob, uuid); });
}

// ---------------------------------------------------------------- lookups

int tarn_db_obj_lookup(uint32_t vob, const tbs_oid_t *oid, uint32_t *nodeid, vob_mtype_t *mtype)
{
    return in_trans(READ, [&] { return tna_db_lookup_obj_oid(vob, oid, nodeid, mtype); });
}

int tarn_db_vns_ver_lookup(uint32_t vob, const tbs_oid_t *oid, uint32_t *nodeid)
{
    return in_trans(READ, [&] { return tna_db_vns_ver_lookup(vob, oid, nodeid); });
}

int tarn_db_vns_ver_lookup_name(uint32_t vob, uint32_t dir, const char *name, uint32_t *nodeid, vob_mtype_t *mtype,
                                tbs_oid_t *scope_oid, uint32_t *gn)
{
    return in_trans(READ, [&] { return tna_db_vns_ver_lookup_name(vob, dir, name, nodeid, mtype, scope_oid, gn); });
}

int tarn_db_slink_lookup(uint32_t vob, const tbs_oid_t *oid, uint32_t *nodeid)
{
    return in_trans(READ, [&] { return tna_db_vns_slink_lookup(vob, oid, nodeid); });
}

int tarn_db_vns_elem_lookup(uint32_t vob, const tbs_oid_t *oid, uint32_t *nodeid)
{
    // Callers decide by the id, so it must read 0 whenever nothing was found.
    zero(nodeid);
    return in_trans(READ, [&] { return tna_db_vns_elem_lookup(vob, oid, nodeid); });
}

int tarn_db_ver_get_elem(uint32_t vob, uint32_t nodeid, uint32_t *elem)
{
    return in_trans(READ, [&] { return tna_db_ver_get_elem(vob, nodeid, elem); });
}

int tarn_db_elem_get_ver(uint32_t vob, uint32_t elem, uint32_t *ver)
{
    return in_trans(READ, [&] { return tna_db_elem_get_ver(vob, elem, ver); });
}

// ----------------------------------------------------------------- scopes

int tarn_db_create_def_scope(void)
{
    return in_trans(WRITE, [] { return tna_db_create_def_scope(); });
}

int tarn_db_get_def_scope_gn(uint32_t *gn)
{
    return in_trans(READ, [&] { return tna_db_get_def_scope_gn(gn); });
}

int tarn_db_create_lr_scope(const tbs_oid_t *oid, uint32_t gn, const char *name)
{
    return in_trans(WRITE, [&] { return tna_db_create_lr_scope(oid, gn, name); });
}

int tarn_db_get_lr_scope_gn(const tbs_oid_t *oid, uint32_t *gn)
{
    return in_trans(READ, [&] { return tna_db_get_lr_scope_gn(oid, gn); });
}

int tarn_db_get_lr_scope_gn_name(const char *name, uint32_t *gn)
{
    return in_trans(READ, [&] { return tna_db_get_lr_scope_gn_name(name, gn); });
}

int tarn_db_get_ver_scope(uint32_t vob, uint32_t nodeid, tbs_oid_t *scope_oid, uint32_t *gn)
{
    return in_trans(READ, [&] { return tna_db_get_ver_scope(vob, nodeid, scope_oid, gn); });
}

int tarn_db_get_ver_scope_oid(uint32_t vob, const tbs_oid_t *oid, tbs_oid_t *scope_oid, uint32_t *gn)
{
    return in_trans(READ, [&] { return tna_db_get_ver_scope_oid(vob, oid, scope_oid, gn); });
}

int tarn_db_get_lr_scopes(int with_first, std::vector<tarn_scope_t> &list)
{
    return in_trans(READ, [&] { return tna_db_get_lr_scopes(with_first, list); });
}

int tarn_db_get_scope_by_name(const char *name, tarn_scope_t *scope)
{
    return in_trans(READ, [&] { return tna_db_get_scope_by_name(name, scope); });
}

int tarn_db_get_removed_lr_scopes(std::vector<tarn_scope_t> &list)
{
    return in_trans(READ, [&] { return tna_db_get_removed_lr_scopes(list); });
}

int tarn_db_begin_lr_scope_update(const tbs_oid_t *oid, uint32_t gn)
{
    // Begin and end are separate transactions. What begin records is committed on its own and
    // stays in the database if the work in between stops, until a later call changes it.
    return in_trans(WRITE, [&] { return tna_db_begin_lr_scope_update(oid, gn); });
}

int tarn_db_end_lr_scope_update(const tbs_oid_t *oid, uint32_t gn)
{
    return in_trans(WRITE, [&] { return tna_db_end_lr_scope_update(oid, gn); });
}

int tarn_db_end_lr_scope_update_since(const tbs_oid_t *oid, uint32_t gn, uint32_t since,
                                      std::vector<tna_db_removed_name> *removed, const std::string *refusals,
                                      bool gn_committed)
{
    return in_trans(WRITE, [&] {
        return tna_db_end_lr_scope_update_since(oid, gn, since, removed, refusals, gn_committed);
    });
}

int tarn_db_get_lr_scope_refusals(const tbs_oid_t *oid, std::string *text)
{
    return in_trans(READ, [&] { return tna_db_get_lr_scope_refusals(oid, text); });
}

int tarn_db_keep_lr_scope_update(const tbs_oid_t *oid, uint32_t prior_gn)
{
    return in_trans(WRITE, [&] { return tna_db_keep_lr_scope_update(oid, prior_gn); });
}

int tarn_db_keep_lr_scope_update(const tbs_oid_t *oid, uint32_t prior_gn, const std::vector<tna_db_dir_name> &take_out,
                                 const std::vector<tna_db_dir_name> &sole, const std::string *refusals,
                                 std::vector<tna_db_removed_name> *removed)
{
    // Reported only once the transaction holds.
    std::vector<tna_db_removed_name> gone;
    // The operation always gets the address of the local list, so it need not care whether the
    // caller passed a null removed.
    const int rc = in_trans(
        WRITE, [&] { return tna_db_keep_lr_scope_update(oid, prior_gn, take_out, sole, refusals, &gone); });
    // A null removed means the caller does not want the names; the update itself is the same
    // either way. Otherwise the names are added behind those already in the list.
    if (rc == 0 && removed != nullptr)
        removed->insert(removed->end(), gone.begin(), gone.end());
    return rc;
}

int tarn_db_keep_placed_names(const tbs_oid_t *oid, const std::vector<tna_db_dir_name> &take_out,
                              const std::vector<tna_db_dir_name> &sole, const std::string *refusals,
                              std::vector<tna_db_removed_name> *removed)
{
    // Held back as in tarn_db_keep_lr_scope_update: names taken out in a transaction that is then
    // rolled back are still in the database and must not be reported as gone.
    std::vector<tna_db_removed_name> gone;
    const int rc =
        in_trans(WRITE, [&] { return tna_db_keep_placed_names(oid, take_out, sole, refusals, &gone); });
    if (rc == 0 && removed != nullptr)
        removed->insert(removed->end(), gone.begin(), gone.end());
    return rc;
}

int tarn_db_get_dirs_of_two_names(std::vector<tna_db_placed_dir> &list, uint32_t placed_after)
{
    return in_trans(READ, [&] { return tna_db_get_dirs_of_two_names(list, placed_after); });
}

int tarn_db_get_lr_scope_done(const tbs_oid_t *oid, int *busy, uint32_t *done_gn)
{
    return in_trans(READ, [&] { return tna_db_get_lr_scope_done(oid, busy, done_gn); });
}

int tarn_db_get_busy_lr_scopes(std::vector<tna_db_busy_scope> &list)
{
    return in_trans(READ, [&] { return tna_db_get_busy_lr_scopes(list); });
}

int tarn_db_begin_lr_scope_load(const tbs_oid_t *oid, uint32_t gn)
{
    // A load begins with the same record operation as an update, so a change to
    // tna_db_begin_lr_scope_update affects both. The two differ in how they end.
    return in_trans(WRITE, [&] { return tna_db_begin_lr_scope_update(oid, gn); });
}

int tarn_db_end_lr_scope_load(const tbs_oid_t *oid, uint32_t gn, int settle, int restore,
                              const std::string *refusals, std::vector<tna_db_removed_name> *removed,
                              bool sent_whole)
{
    return in_trans(WRITE, [&] {
        // Ending the load and storing the refusals are one transaction. If storing the text fails,
        // the end of the load is undone too, and the scope never stands as loaded with the
        // refusals of this load lost.
        int rc = tna_db_end_lr_scope_load(oid, gn, settle, restore, removed, sent_whole);
        // A null pointer skips this step altogether, while a string that is given gets stored even
        // when it is empty. The two are not interchangeable.
        if (rc == 0 && refusals != nullptr)
            rc = tna_db_set_lr_scope_refusals(oid, *refusals);
        return rc;
    });
}

int tarn_db_is_lr_scope_empty(const tbs_oid_t *oid, int *empty)
{
    return in_trans(READ, [&] { return tna_db_is_lr_scope_empty(oid, empty); });
}

int tarn_db_begin_def_scope(uint32_t gn)
{
    return in_trans(WRITE, [&] { return tna_db_begin_def_scope(gn); });
}

int tarn_db_end_def_scope(uint32_t gn, std::vector<tna_db_removed_name> *removed)
{
    return in_trans(WRITE, [&] { return tna_db_end_def_scope(gn, removed); });
}

int tarn_db_begin_def_scope_vob_update(uint32_t vob, uint32_t gn)
{
    return in_trans(WRITE, [&] { return tna_db_begin_def_scope_vob_update(vob, gn); });
}

int tarn_db_end_def_scope_vob_update(uint32_t vob, uint32_t gn)
{
    return in_trans(WRITE, [&] { return tna_db_end_def_scope_vob_update(vob, gn); });
}

int tarn_db_begin_def_scope_vob_load(uint32_t vob, uint32_t gn)
{
    // Unlike the scopes with an oid, a load here has a begin operation of its own, so
    // tarn_db_begin_def_scope_vob_update cannot stand in for it.
    return in_trans(WRITE, [&] { return tna_db_begin_def_scope_vob_load(vob, gn); });
}

int tarn_db_end_def_scope_vob_load(uint32_t vob, uint32_t gn)
{
    return in_trans(WRITE, [&] { return tna_db_end_def_scope_vob_load(vob, gn); });
}

int tarn_db_is_def_scope_vob_empty(uint32_t vob, int *empty)
{
    return in_trans(READ, [&] { return tna_db_is_def_scope_vob_empty(vob, empty); });
}

int tarn_db_scope_get_versions(const tbs_oid_t *oid, std::vector<tna_db_scope_ver> &list)
{
    return in_trans(READ, [&] { return tna_db_scope_get_versions(oid, list); });
}

int tarn_db_scope_get_elements(const tbs_oid_t *oid, std::vector<tarn_db_scope_elem> &list)
{
    return in_trans(READ, [&] { return tna_db_scope_get_elements(oid, list); });
}

int tarn_db_mark_lr_scope_removed(const tbs_oid_t *oid)
{
    return in_trans(WRITE, [&] { return tna_db_mark_lr_scope_removed(oid); });
}

int tarn_db_unmark_lr_scope_removed(const tbs_oid_t *oid, int state)
{
    return in_trans(WRITE, [&] { return tna_db_unmark_lr_scope_removed(oid, state); });
}

int tarn_db_delete_lr_scope(const tbs_oid_t *oid, std::vector<tna_db_removed_name> *damaged)
{
    return in_trans(WRITE, [&] { return tna_db_delete_lr_scope(oid, damaged); });
}

int tarn_db_remove_lr_scope(const tbs_oid_t *oid, int del, const tbs_oid_t *target)
{
    return in_trans(WRITE, [&] { return tna_db_remove_lr_scope(oid, del, target); });
}

int tarn_db_mark_dir_ent_remove(const tbs_uuid_t *vob_uuid, const tbs_oid_t *dir_elem_oid, const tbs_oid_t *oid,
                                const char *name)
{
    // The VOB is handed on by its uuid, so the caller needs no database id, and finding the VOB
    // falls inside the same write transaction as the marking.
    return in_trans(WRITE, [&] { return tna_db_mark_dir_ent_remove(vob_uuid, dir_elem_oid, oid, name); });
}

int tarn_db_mark_unsent_names(const tbs_oid_t *oid, const std::vector<std::pair<uint32_t, uint32_t>> &dirs)
{
    return in_trans(WRITE, [&] { return tna_db_mark_unsent_names(oid, dirs); });
}

// ------------------------------------------------- view record, clean-ups

int tarn_db_create_vns_view(const tbs_uuid_t *uuid, uint32_t gn)
{
    return in_trans(WRITE, [&] { return tna_db_create_vns_view(uuid, gn); });
}

int tarn_db_set_vns_view_gn(uint32_t gn)
{
    return in_trans(WRITE, [&] { return tna_db_set_vns_view_gn(gn); });
}

int tarn_db_end_def_scope_set_view_gn(uint32_t gn, uint32_t since, std::vector<tna_db_removed_name> *removed)
{
    // Both steps belong to one transaction so that the scope and the view cannot disagree. With gn
    // 12, a failure to set the view's number also undoes the end of the scope, and the call can be
    // repeated from the old state. Calling tarn_db_end_def_scope and tarn_db_set_vns_view_gn one
    // after the other would not give this.
    return in_trans(WRITE, [&] {
        int rc = tna_db_end_def_scope_since(gn, since, removed);
        // The view's number is written only after the scope has ended without error; otherwise the
        // first failure is returned and in_trans abandons everything.
        return rc != 0 ? rc : tna_db_set_vns_view_gn(gn);
    });
}

int tarn_db_get_vns_view_gn(uint32_t *gn)
{
    return in_trans(READ, [&] { return tna_db_get_vns_view_gn(gn); });
}

int tarn_db_cleanup_vns_recs(int all)
{
    return in_trans(WRITE, [&] { return tna_db_cleanup_vns_recs(all); });
}

int tarn_db_cleanup_unused_elem(void)
{
    return in_trans(WRITE, [] { return tna_db_cleanup_unused_elem(); });
}

int tarn_db_clean_vns_versions(const tbs_uuid_t *vob_uuid, int /*unused*/)
{
    // The lookups finish before the write transaction below begins, since they open transactions
    // of their own. root must start at 0 because that value later means there is no tree to
    // delete. gn is fetched only because tarn_db_get_root_dir hands it out.
    uint32_t vob = 0, root = 0, gn = 0;
    int rc = tarn_db_vob_lookup(vob_uuid, &vob);
    if (rc != 0) return rc;
    // 1002 is a VOB without a root (already clean), or a root without its
    // entry: both are cleaned all the same.
    rc = tarn_db_get_root_dir(vob, &root, &gn);
    if (rc != 0 && rc != ST_NOT_FOUND) return rc;
    // The status comes from resetting the root record to 0 and from the commit, not from the
    // deletion. With root 40, the tree under 40 is deleted as far as possible and the VOB is then
    // left without a root; with root 0 only the reset is done.
    return in_trans(WRITE, [&] {
        // What stays of a half-removed tree is the next clean-up's to take.
        if (root != 0) (void)tna_db_delete_vns_ver(vob, root);
        return tna_db_add_vob_root_dir(vob, 0);
    });
}

// ---------------------------------------------- record-layer pass-throughs

int tarn_db_change_vob_oid(const tbs_oid_t *oid, const tbs_uuid_t *uuid) { return tna_db_change_vob_oid(oid, uuid); }

// Goes straight to the record layer: no transaction is opened here, and its status is returned as
// it is.
int tarn_db_get_mtime(long long *seconds) { return tna_db_get_mtime(seconds); }

int tarn_db_get_dos(uint32_t offset, vob_mtype_t mtype, const tbs_uuid_t *replica, uint32_t count, tbs_oid_t *oids,
                    uint32_t *dbids, uint32_t *nlinks, uint32_t *found, uint32_t *last, int *more)
{
    // Written out without in_trans because a failed scan is ended and not aborted, and because it
    // prints a message. A start that fails returns without one.
    int rc = tna_db_trans_start(READ);
    if (rc != 0) return rc;
    // The request is cut to 32 rows: a count of 100 asks for 32, a count of 10 for 10. Callers
    // must go by found and more and not assume that they got count rows.
    rc = tna_db_get_dos(offset, mtype, replica, count < kMaxDos ? count : kMaxDos, oids, dbids, nlinks, found, last,
                        more);
    // A scan only reads: its transaction is ended either way.
    tna_db_trans_end(READ);
    // The message is printed after the transaction has ended, so that it is not held open during
    // output.
    if (rc != 0) {
        // Starts as an empty string so that a scan without a replica still has something valid to
        // print.
        char u[TBS_UUID_STR_SIZE] = "";
        if (replica != nullptr) tbs_uuid_to_str(replica, u);
        // The message names the replica and the offset but not the status, which the caller learns
        // only from the return value.
        imsg_print(KIND_ERR, tnadb_utls_msgs(), M_GET_DOS, u, offset);
    }
    return rc;
}

int tarn_db_dos_found(const tbs_oid_t *oids, uint32_t count, int *found)
{
    return in_trans(READ, [&] { return tna_db_dos_found(oids, count, found); });
}

// ------------------------------------------------------------------ finds

int tarn_db_find_checkouts(std::vector<tnagent_hijack_co_info> &out)
{
    // The whole search runs in one read transaction, which stays open until the list is complete.
    return in_trans(READ, [&] { return tna_db_find_checkouts(out); });
}

int tarn_db_walk_dir_checkouts(std::vector<tnagent_walked_checkout> &out, uint32_t *unread)
{
    return in_trans(READ, [&] { return tna_db_walk_dir_checkouts(out, unread); });
}

int tarn_db_has_checkouts(bool *any)
{
    // The answer goes through the pointer and the status through the return value, so a failed
    // read can be told from a plain no, which tarn_db_vob_has_root_dir does not allow.
    return in_trans(READ, [&] { return tna_db_has_checkouts(any); });
}
