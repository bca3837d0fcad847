// The one-call VNS operations: refused starts, roll-back of failed
// operations, failed commits, write transactions of two getters, the
// default-scope brackets and the cap on derived-object batches.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/eng_io.h"
#include "ks/base_capture.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "tbs/tbs_status.h"
#include "vns_fixture.h"

namespace tnadbtest {
namespace {

// Adds to the base fixture a table of wrapper calls, the outputs those calls write to, and a check
// that the tree is unchanged. Tests that inject write faults count on TearDown to clear them.
class VnsWrapTest : public VnsTest {
protected:
    void SetUp() override
    {
        VnsTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before the fixture is used.
        ASSERT_FALSE(HasFatalFailure());
        // While the database is read-only the create_vns_view row is refused, so the record that
        // get_vns_view_gn reads has to exist beforehand.
        ASSERT_EQ(tarn_db_create_vns_view(&vob_uuid_, 5), 0);
    }
    void TearDown() override
    {
        // Comes before the base teardown, whose own writes would otherwise meet a fault that is
        // still armed.
        eio_fault_reset();
        VnsTest::TearDown();
    }

    // write tells which transaction the wrapper takes, not what its name suggests: a getter with a
    // write transaction has it set and must be refused while the database is read-only.
    struct Row {
        const char *name;
        bool write;
        std::function<int()> call;
    };

    // Every wrapper with a transaction of its own, called with arguments
    // that succeed on the fixture, so that a reader answers 0 whenever its
    // transaction starts. tarn_db_vob_has_root_dir answers a flag and is
    // tested on its own.
    std::vector<Row> every_wrapper()
    {
        // The rows run after this function has returned, so these locals are captured by copy; a
        // reference to one of them would dangle.
        const uint32_t v = vob_;
        tbs_oid_t a_ver = vns_oid(A_VER), a_elem = vns_oid(A_ELEM), root_ver = vns_oid(ROOT_VER),
                  root_elem = vns_oid(ROOT_ELEM), lnk = vns_oid(LNK), src_elem = vns_oid(SRC_ELEM);
        // Points into the fixture object, so the copied pointer stays valid as long as the test
        // runs.
        tbs_oid_t *s2 = &scope2_;
        // The table is run only while the database is read-only or closed. That is why rows may
        // name objects that already exist, or delete and clean up, without touching the tree; on a
        // writable database they would change it and the rows after them.
        return {
            {"create_root_dir", true,
             [=] {
                 tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_DIR, 0755);
                 return tarn_db_create_root_dir(v, &root_ver, &root_elem, &time_, &f, nullptr, def_gn_, 0, &id_);
             }},
            {"create_version", true,
             [=] {
                 tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_REG);
                 return tarn_db_create_version(v, src_, &a_ver, &a_elem, 6, &time_, "a.c", &f, s2, scope2_gn_, 0,
                                               &id_, &oid_, &oid2_);
             }},
            {"create_slink", true,
             [=] {
                 tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_LNK);
                 return tarn_db_create_slink(v, src_, &lnk, &time_, "lnk", "a.c", &f, s2, scope2_gn_, &id_, &oid_);
             }},
            {"create_vns_elem", true,
             [=] {
                 tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_REG);
                 return tarn_db_create_vns_elem(v, &a_elem, &time_, &f, 5, 0, &id_);
             }},
            {"get_root_dir", false, [=] { return tarn_db_get_root_dir(v, &id_, &gn_); }},
            {"get_parent_dir", false, [=] { return tarn_db_get_parent_dir(v, a_, &id_); }},
            {"get_parent_elem", false, [=] { return tarn_db_get_parent_elem(v, a_, &id_); }},
            {"ver_get_sub_vers_dbid", false, [=] { return tarn_db_ver_get_sub_vers_dbid(v, src_, sub_dbids_); }},
            {"ver_get_sub_vers", false, [=] { return tarn_db_ver_get_sub_vers(v, src_, sub_names_); }},
            {"ver_set_readdir_done", true,
             [=] { return tarn_db_ver_set_readdir_done(v, src_, 0, &flag_, &oid_); }},
            {"ver_set_load_done", true, [=] { return tarn_db_ver_set_load_done(v, src_, 0); }},
            // Getters that take write transactions.
            {"ver_get_readdir_done", true,
             [=] { return tarn_db_ver_get_readdir_done(v, src_, &flag_, &oid_, &gn_); }},
            {"ver_get_stale", true, [=] { return tarn_db_ver_get_stale(v, a_, &flag_); }},
            {"elem_set_checkedout", true, [=] { return tarn_db_elem_set_checkedout(v, a_elem_, nullptr, 0); }},
            {"elem_get_checkedout", false, [=] { return tarn_db_elem_get_checkedout(v, a_elem_, &oid_, &flag_); }},
            {"cleanup_unused_elem", true, [] { return tarn_db_cleanup_unused_elem(); }},
            {"ver_set_validated", true, [=] { return tarn_db_ver_set_validated(v, src_, "a.c", 1); }},
            {"ver_get_validated", false, [=] { return tarn_db_ver_get_validated(v, src_, "a.c", &flag_); }},
            {"obj_set_validated", true, [=] { return tarn_db_obj_set_validated(v, a_, 1); }},
            {"obj_get_validated", false, [=] { return tarn_db_obj_get_validated(v, a_, &flag_); }},
            {"ver_set_stale", true, [=] { return tarn_db_ver_set_stale(v, a_, 0); }},
            {"obj_update_nodeid", true, [=] { return tarn_db_obj_update_nodeid(v, a_, a_elem_); }},
            {"root_dir_get_info", false,
             [=] { return tarn_db_root_dir_get_info(v, &oid_, &flag_, &tv_, &fstat_, &oid2_, &gn_); }},
            {"ver_get_info", false,
             [=] {
                 // name_ is a member array, so sizeof gives its full 256 bytes and not the size of
                 // a pointer.
                 return tarn_db_ver_get_info(v, a_, sizeof name_, &oid_, &mtype_, &flag_, &tv_, name_, &fstat_,
                                             &oid2_);
             }},
            {"ver_get_vstat", false,
             [=] { return tarn_db_ver_get_vstat(v, a_, &oid_, &mtype_, &tv_, &fstat_, &flag_, &oid2_); }},
            {"ver_get_size_oid", false, [=] { return tarn_db_ver_get_size_oid(v, &a_ver, &size_); }},
            {"ver_get_size_uuid", false, [=] { return tarn_db_ver_get_size_uuid(&vob_uuid_, &a_ver, &size_); }},
            {"slink_get_info", false,
             [=] { return tarn_db_slink_get_info(v, lnk_, sizeof name_, &oid_, &tv_, name_, text_, &fstat_); }},
            {"get_vns_elem_info", false,
             [=] { return tarn_db_get_vns_elem_info(v, a_elem_, &oid_, &mtype_, &flag_, &tv_, &fstat_); }},
            {"obj_get_mtype", false, [=] { return tarn_db_obj_get_mtype(v, a_, &mtype_); }},
            {"obj_lookup", false, [=] { return tarn_db_obj_lookup(v, &a_ver, &id_, &mtype_); }},
            {"vns_ver_lookup", false, [=] { return tarn_db_vns_ver_lookup(v, &a_ver, &id_); }},
            {"vns_ver_lookup_name", false,
             [=] { return tarn_db_vns_ver_lookup_name(v, src_, "a.c", &id_, &mtype_, &oid_, &gn_); }},
            {"slink_lookup", false, [=] { return tarn_db_slink_lookup(v, &lnk, &id_); }},
            {"ver_get_elem", false, [=] { return tarn_db_ver_get_elem(v, a_, &id_); }},
            {"vob_get_uuid", false, [=] { return tarn_db_vob_get_uuid(v, &uuid_); }},
            {"vns_elem_lookup", false, [=] { return tarn_db_vns_elem_lookup(v, &src_elem, &id_); }},
            {"elem_get_ver", false, [=] { return tarn_db_elem_get_ver(v, a_elem_, &id_); }},
            {"create_def_scope", true, [] { return tarn_db_create_def_scope(); }},
            {"get_def_scope_gn", false, [=] { return tarn_db_get_def_scope_gn(&gn_); }},
            {"create_lr_scope", true, [=] { return tarn_db_create_lr_scope(s2, scope2_gn_, "/vob/src"); }},
            {"get_lr_scope_gn", false, [=] { return tarn_db_get_lr_scope_gn(s2, &gn_); }},
            {"get_lr_scope_gn_name", false, [=] { return tarn_db_get_lr_scope_gn_name("/vob/src", &gn_); }},
            {"get_ver_scope", false, [=] { return tarn_db_get_ver_scope(v, a_, &oid_, &gn_); }},
            {"get_ver_scope_oid", false, [=] { return tarn_db_get_ver_scope_oid(v, &a_ver, &oid_, &gn_); }},
            {"get_lr_scopes", false, [=] { return tarn_db_get_lr_scopes(1, scopes_); }},
            {"get_scope_by_name", false, [=] { return tarn_db_get_scope_by_name("/vob/src", &scope_); }},
            {"create_vns_view", true, [=] { return tarn_db_create_vns_view(&vob_uuid_, 6); }},
            {"set_vns_view_gn", true, [] { return tarn_db_set_vns_view_gn(7); }},
            {"get_vns_view_gn", false, [=] { return tarn_db_get_vns_view_gn(&gn_); }},
            {"mark_dir_ent_remove", true,
             [=] { return tarn_db_mark_dir_ent_remove(&vob_uuid_, &src_elem, &a_ver, "a.c"); }},
            {"begin_lr_scope_update", true, [=] { return tarn_db_begin_lr_scope_update(s2, scope2_gn_ + 1); }},
            {"end_lr_scope_update", true, [=] { return tarn_db_end_lr_scope_update(s2, scope2_gn_ + 1); }},
            {"begin_lr_scope_load", true, [=] { return tarn_db_begin_lr_scope_load(s2, scope2_gn_ + 1); }},
            {"end_lr_scope_load", true, [=] { return tarn_db_end_lr_scope_load(s2, scope2_gn_ + 1, 1, 1); }},
            {"is_lr_scope_empty", false, [=] { return tarn_db_is_lr_scope_empty(s2, &flag_); }},
            {"begin_def_scope", true, [=] { return tarn_db_begin_def_scope(def_gn_ + 1); }},
            {"end_def_scope", true, [=] { return tarn_db_end_def_scope(def_gn_ + 1); }},
            {"begin_def_scope_vob_update", true, [=] { return tarn_db_begin_def_scope_vob_update(v, 1); }},
            {"end_def_scope_vob_update", true, [=] { return tarn_db_end_def_scope_vob_update(v, 1); }},
            {"begin_def_scope_vob_load", true, [=] { return tarn_db_begin_def_scope_vob_load(v, 1); }},
            {"end_def_scope_vob_load", true, [=] { return tarn_db_end_def_scope_vob_load(v, 1); }},
            {"is_def_scope_vob_empty", false, [=] { return tarn_db_is_def_scope_vob_empty(v, &flag_); }},
            {"scope_get_versions", false, [=] { return tarn_db_scope_get_versions(s2, scope_vers_); }},
            {"scope_get_elements", false, [=] { return tarn_db_scope_get_elements(s2, scope_elems_); }},
            {"delete_lr_scope", true, [=] { return tarn_db_delete_lr_scope(s2); }},
            {"remove_lr_scope", true, [=] { return tarn_db_remove_lr_scope(s2, 1, nullptr); }},
            {"cleanup_vns_recs", true, [] { return tarn_db_cleanup_vns_recs(1); }},
            {"mark_lr_scope_removed", true, [=] { return tarn_db_mark_lr_scope_removed(s2); }},
            {"get_removed_lr_scopes", false, [=] { return tarn_db_get_removed_lr_scopes(scopes_); }},
            {"clean_vns_versions", true, [=] { return tarn_db_clean_vns_versions(&vob_uuid_, 0); }},
            {"find_checkouts", false, [=] { return tarn_db_find_checkouts(found_); }},
            {"has_checkouts", false, [=] { return tarn_db_has_checkouts(&any_); }},
            {"dos_found", false, [=] { return tarn_db_dos_found(&a_ver, 1, &flag_); }},
            {"get_dos", false,
             [=] {
                 // A batch of 1 lets single variables stand where the call takes arrays; a larger
                 // batch would need arrays of that length, as in the test of the cap.
                 uint32_t dbid = 0, nlink = 0, found = 0, last = 0;
                 return tarn_db_get_dos(0, 21, &vob_uuid_, 1, &oid_, &dbid, &nlink, &found, &last, &flag_);
             }},
        };
    }

    // The fixture's tree answers as it was built.
    void expect_fixture_intact()
    {
        // Resolves names to the node ids the fixture recorded, so an object that was deleted and
        // made again under a new id is noticed as well as a missing one. "a_hard" is a second name
        // of the version behind "a.c", which shows that links in both directories survived.
        uint32_t id = 0;
        vob_mtype_t m = 0;
        EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "a.c", &id, &m, nullptr, nullptr), 0);
        EXPECT_EQ(id, a_);
        EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "b.c", &id, &m, nullptr, nullptr), 0);
        EXPECT_EQ(id, b_);
        EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "lnk", &id, &m, nullptr, nullptr), 0);
        EXPECT_EQ(id, lnk_);
        EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, root_, "a_hard", &id, &m, nullptr, nullptr), 0);
        EXPECT_EQ(id, a_);
        EXPECT_EQ(vns_check_invariants(), "");
    }

    // Scratch outputs of the rows.
    uint32_t id_ = 0, gn_ = 0;
    // The rows share these and overwrite one another's results; the loops over the table compare
    // the returned status alone.
    int flag_ = 0;
    bool any_ = false;
    tbs_oid_t oid_{}, oid2_{};
    tbs_uuid_t uuid_{};
    tbs_fstat_db_t fstat_{};
    ks_timeval_t tv_{};
    vob_mtype_t mtype_ = 0;
    int64_t size_ = 0;
    char name_[256] = "", text_[256] = "";
    tarn_scope_t scope_{};
    std::vector<tarn_scope_t> scopes_;
    std::vector<tna_db_sub_ver> sub_dbids_;
    std::vector<view_db_sub_ver_entry> sub_names_;
    std::vector<tna_db_scope_ver> scope_vers_;
    std::vector<tarn_db_scope_elem> scope_elems_;
    std::vector<tnagent_hijack_co_info> found_;
};

// Read-only ("r"): every writer, and the two getters that write, is refused
// with 1022; every reader answers. Closed: every wrapper gives 1008. Neither
// abandons a transaction it never took, and nothing changes.
// One object has one kind: a second entry naming a known version as a
// directory version (as a damaged listing could) is refused and stores
// nothing.
TEST_F(VnsWrapTest, AnObjectNamedWithAnotherKindIsRefused)
{
    // The ids are those of "b.c", which the fixture already holds, so the call disagrees with the
    // stored object in its kind: directory attributes and type 3, where the regular files here are
    // created with 6.
    tbs_oid_t v = vns_oid(B_VER), e = vns_oid(B_ELEM);
    tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_DIR);
    uint32_t id = 0;
    EXPECT_NE(tarn_db_create_version(vob_, root_, &v, &e, 3, &time_, "b_as_dir", &f, nullptr, def_gn_, 0, &id,
                                     nullptr, nullptr),
              0);
    uint32_t found = 0;
    vob_mtype_t m = 0;
    tbs_oid_t oid{};
    uint32_t gn = 0;
    // The status alone would not show whether the directory entry had been written before the
    // refusal, so the name is looked up too.
    EXPECT_NE(tarn_db_vns_ver_lookup_name(vob_, root_, "b_as_dir", &found, &m, &oid, &gn), 0);
}

// Runs the whole table twice, first read-only and then closed. The expected status comes from the
// row's write flag in the first pass and is the same for all rows in the second. The tree is
// checked after each pass, the second time through a reopened database.
TEST_F(VnsWrapTest, RefusedStartsAbortNothing)
{
    ASSERT_EQ(tna_db_state_change('r'), 0);
    {
        ks_base_test::Capture capture; // an abort of no transaction would report its engine failure
        for (Row &r : every_wrapper()) EXPECT_EQ(r.call(), r.write ? 1022 : 0) << r.name;
        // Answers a flag and not a status: 1 here because a reader may start, and 0 below once the
        // database is closed, where a refused start looks the same as a VOB without a root.
        EXPECT_EQ(tarn_db_vob_has_root_dir(vob_), 1);
        EXPECT_EQ(capture.text(), "");
    }
    // Leaves the read-only state, so that the check and the close that follow run on a database in
    // its ordinary mode.
    ASSERT_EQ(tna_db_state_change('m'), 0);
    expect_fixture_intact();

    ASSERT_EQ(tarn_db_close(), 0);
    {
        ks_base_test::Capture quiet; // the closed database's reports
        for (Row &r : every_wrapper()) EXPECT_EQ(r.call(), 1008) << r.name;
        EXPECT_EQ(tarn_db_vob_has_root_dir(vob_), 0);
    }
    // Starts at -1 so that the 0 expected below must have been written by the call: the existing
    // database was opened, not a new one made. The node ids recorded before the close must still
    // resolve afterwards.
    int created = -1;
    ASSERT_EQ(tarn_db_init(&created), 0);
    EXPECT_EQ(created, 0);
    expect_fixture_intact();
}

// An operation that fails after it has written leaves nothing behind: an
// evil twin removed on the way and a new version record come back out.
TEST_F(VnsWrapTest, FailedOperationRollsBack)
{
    // Nothing is ever created under these four ids. The missing scope makes both creations fail
    // with 1008, while the other three must still be unknown at the end.
    tbs_oid_t no_scope = vns_oid(FIRST_FREE_OID), ver = vns_oid(FIRST_FREE_OID + 1),
              elem = vns_oid(FIRST_FREE_OID + 2), link = vns_oid(FIRST_FREE_OID + 3);
    tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_REG), lf = vns_attrs(TBS_FTYPE_LNK);
    uint32_t id = 77;
    {
        ks_base_test::Capture quiet;
        // "b.c" names another element's version: an evil twin.
        EXPECT_EQ(tarn_db_create_version(vob_, src_, &ver, &elem, 6, &time_, "b.c", &f, &no_scope, 1, 0, &id,
                                         nullptr, nullptr),
                  1008);
        // "a.c" is already the name of a version, so the link too has an old entry in its way when
        // it fails on the missing scope.
        EXPECT_EQ(tarn_db_create_slink(vob_, src_, &link, &time_, "a.c", "x", &lf, &no_scope, 1, &id, nullptr),
                  1008);
    }
    expect_fixture_intact();
    uint32_t found = 0;
    vob_mtype_t m = 0;
    // Looks up by object id, because a record left without a directory entry would not be found by
    // name.
    EXPECT_EQ(tarn_db_obj_lookup(vob_, &ver, &found, &m), 1002);
    EXPECT_EQ(tarn_db_obj_lookup(vob_, &link, &found, &m), 1002);
    tbs_oid_t b_ver = vns_oid(B_VER);
    // The version that "b.c" named must be back under its old node id, not merely present.
    EXPECT_EQ(tarn_db_obj_lookup(vob_, &b_ver, &found, &m), 0);
    EXPECT_EQ(found, b_);
}

// A creation whose commit fails returns the commit's status with the node
// id it made; the node counter rolls back with the rest, so doing it again
// gives the same id.
TEST_F(VnsWrapTest, FailedCommitReturnsItsStatusWithTheNodeId)
{
    // vob_ already has a root directory, so the root_dir case needs a second VOB that has none.
    tbs_uuid_t vob2_uuid{};
    vob2_uuid.time_low = 0xB0B2;
    uint32_t vob2 = 0;
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tna_db_vob_create(&vob2_uuid, ":", &vob2), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);

    // Six ids in a row, n to n + 5, so no case meets an object made by another.
    const uint32_t n = FIRST_FREE_OID;
    tbs_oid_t rv = vns_oid(n), re = vns_oid(n + 1), cv = vns_oid(n + 2), ce = vns_oid(n + 3), lo = vns_oid(n + 4),
              el = vns_oid(n + 5);
    tbs_fstat_db_t df = vns_attrs(TBS_FTYPE_DIR), rf = vns_attrs(TBS_FTYPE_REG), lf = vns_attrs(TBS_FTYPE_LNK);
    // oid is what the case looks up after the failed commit; create writes the node id through its
    // argument, so the same call can be made twice and its two ids compared. The lambdas hold
    // references to this test's locals and must not outlive it.
    struct Case {
        const char *name;
        uint32_t vob;
        const tbs_oid_t *oid;
        std::function<int(uint32_t *)> create;
    } cases[] = {
        {"root_dir", vob2, &rv,
         [&](uint32_t *id) { return tarn_db_create_root_dir(vob2, &rv, &re, &time_, &df, nullptr, def_gn_, 0, id); }},
        {"version", vob_, &cv,
         [&](uint32_t *id) {
             return tarn_db_create_version(vob_, src_, &cv, &ce, 6, &time_, "c.c", &rf, nullptr, def_gn_, 0, id,
                                           nullptr, nullptr);
         }},
        {"slink", vob_, &lo,
         [&](uint32_t *id) {
             return tarn_db_create_slink(vob_, root_, &lo, &time_, "l2", "src", &lf, nullptr, def_gn_, id, nullptr);
         }},
        {"elem", vob_, &el, [&](uint32_t *id) { return tarn_db_create_vns_elem(vob_, &el, &time_, &rf, 5, 0, id); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t failed = 0, again = 0, found = 0;
        vob_mtype_t m = 0;
        {
            ks_base_test::Capture quiet;
            // The creation itself goes through and the injected error strikes when its changes are
            // written, which is why a node id is already there to be returned along with the
            // error.
            eio_fault_set(EIO_OP_WRITE, 1, EIO_FAULT_FAIL, EIO, true);
            EXPECT_EQ(c.create(&failed), TBS_ST_EIO);
            // Must come before the lookups and the second creation, which need working writes
            // again.
            eio_fault_reset();
        }
        // The id is handed out although nothing was stored, so a caller has to go by the status
        // and not by a nonzero id.
        EXPECT_NE(failed, 0u);
        EXPECT_EQ(tarn_db_obj_lookup(c.vob, c.oid, &found, &m), 1002);
        EXPECT_EQ(vns_check_invariants(), "");
        // The same arguments succeed now, which they could not do if the failed attempt had left a
        // name or an object behind. The equal id shows that the counter went back too.
        EXPECT_EQ(c.create(&again), 0);
        EXPECT_EQ(again, failed);
    }
    uint32_t root2 = 0, gn = 0;
    // The root made by the second attempt is also recorded as the VOB's root, not just stored as
    // an object.
    EXPECT_EQ(tarn_db_get_root_dir(vob2, &root2, &gn), 0);
    EXPECT_NE(root2, 0u);
}

// Any write whose commit fails says so, not only the creators': the change
// is not there afterwards.
TEST_F(VnsWrapTest, EveryWriteReportsAFailedCommit)
{
    tbs_oid_t s3 = vns_oid(FIRST_FREE_OID);
    // changed is true only if its getter succeeds and shows the new state. It is asked after the
    // failed write and again after the good one; the second answer proves that the first was not
    // false merely because the check can never be true.
    struct Case {
        const char *name;
        std::function<int()> write;
        std::function<bool()> changed;
    } cases[] = {
        {"ver_set_stale", [&] { return tarn_db_ver_set_stale(vob_, b_, 1); },
         [&] {
             int stale = 0;
             return tarn_db_ver_get_stale(vob_, b_, &stale) == 0 && stale == 1;
         }},
        {"create_lr_scope", [&] { return tarn_db_create_lr_scope(&s3, 1, "/vob/other"); },
         [&] {
             uint32_t gn = 0;
             // For a new scope the status is the whole test, as the getter succeeds only if the
             // scope exists.
             return tarn_db_get_lr_scope_gn(&s3, &gn) == 0;
         }},
        {"obj_set_validated", [&] { return tarn_db_obj_set_validated(vob_, lnk_, 0); },
         [&] {
             // Starts at the opposite of the value written, so an output left untouched cannot
             // pass for the change.
             int valid = 1;
             return tarn_db_obj_get_validated(vob_, lnk_, &valid) == 0 && valid == 0;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            ks_base_test::Capture quiet;
            eio_fault_set(EIO_OP_WRITE, 1, EIO_FAULT_FAIL, EIO, true);
            EXPECT_EQ(c.write(), TBS_ST_EIO);
            eio_fault_reset();
        }
        EXPECT_FALSE(c.changed());
        EXPECT_EQ(c.write(), 0);
        EXPECT_TRUE(c.changed());
    }
}

// Outputs that callers decide by are cleared before anything is read.
TEST_F(VnsWrapTest, OutputsClearedFirst)
{
    tbs_oid_t unknown = vns_oid(FIRST_FREE_OID);
    // 99 is set again before the calls below so that a 0 can only come from the call itself,
    // including the ones that fail.
    uint32_t id = 99;
    EXPECT_EQ(tarn_db_vns_elem_lookup(vob_, &unknown, &id), 1002);
    EXPECT_EQ(id, 0u);
    id = 99;
    EXPECT_EQ(tarn_db_get_parent_elem(vob_, root_, &id), 0); // a VOB root has no parent
    EXPECT_EQ(id, 0u);
    id = 99;
    // This version also has the name "a_hard" in the root directory; the parent given is the
    // element of src, where it is "a.c".
    EXPECT_EQ(tarn_db_get_parent_elem(vob_, a_, &id), 0);
    EXPECT_EQ(id, src_elem_);
    id = 99;
    // Handle 0 names no VOB and gives 1002; the id is cleared all the same.
    EXPECT_EQ(tarn_db_create_version(0, src_, &unknown, &unknown, 6, &time_, "x", nullptr, nullptr, 1, 0, &id,
                                     nullptr, nullptr),
              1002);
    EXPECT_EQ(id, 0u);
    id = 99;
    // Without this bit the number is not a VOB handle, which is a refusal (1008) and not a miss
    // (1002).
    EXPECT_EQ(tarn_db_get_root_dir(vob_ & ~TNA_DB_DBID_BIT, &id, nullptr), 1008);
    EXPECT_EQ(id, 0u);
    // The parent directory of versions, directories and links only.
    EXPECT_EQ(tarn_db_get_parent_dir(vob_, lnk_, &id), 0);
    EXPECT_EQ(id, src_);
    // An element has no directory of its own here; the call for versions and links refuses it.
    EXPECT_EQ(tarn_db_get_parent_dir(vob_, a_elem_, &id), 1008);
}

// Cleaning a VOB's versions removes its root with everything below and
// forgets the root; a second clean finds nothing to do.
TEST_F(VnsWrapTest, CleanVnsVersionsEmptiesTheVob)
{
    ASSERT_EQ(tarn_db_clean_vns_versions(&vob_uuid_, 0), 0);
    EXPECT_EQ(tarn_db_vob_has_root_dir(vob_), 0);
    // 99 shows that the failed lookup below clears the root id and does not leave the caller's old
    // value.
    uint32_t root = 99, gn = 0, id = 0;
    EXPECT_EQ(tarn_db_get_root_dir(vob_, &root, &gn), 1002);
    EXPECT_EQ(root, 0u);
    vob_mtype_t m = 0;
    // Asks by object id, since with the directories gone a lookup by name could not tell a deleted
    // version from an unreachable one. A_VER had names in two directories and must be gone as
    // well.
    for (uint32_t oid : {ROOT_VER, SRC_VER, A_VER, B_VER, LNK}) {
        tbs_oid_t o = vns_oid(oid);
        EXPECT_EQ(tarn_db_obj_lookup(vob_, &o, &id, &m), 1002) << oid;
    }
    EXPECT_EQ(vns_check_invariants(), "");
    // An already empty VOB answers 0, so the clean can be repeated; only a uuid that is not known
    // gives 1002.
    EXPECT_EQ(tarn_db_clean_vns_versions(&vob_uuid_, 0), 0);
    tbs_uuid_t unknown{};
    unknown.time_low = 0xDEAD;
    EXPECT_EQ(tarn_db_clean_vns_versions(&unknown, 0), 1002);
}

// The default scope's VOB brackets take and commit a transaction and change
// nothing, whatever handle they are given; a scope begun for a load is busy,
// never listed as removed.
TEST_F(VnsWrapTest, DefaultScopeBracketsChangeNothingAndLoadsAreNotRemoved)
{
    // vob_ is the one real handle; 0 and 5 show that the brackets do not look the VOB up.
    for (uint32_t handle : {vob_, 0u, 5u}) {
        EXPECT_EQ(tarn_db_begin_def_scope_vob_load(handle, def_gn_ + 3), 0);
        EXPECT_EQ(tarn_db_end_def_scope_vob_load(handle, def_gn_ + 3), 0);
        EXPECT_EQ(tarn_db_begin_def_scope_vob_update(handle, def_gn_ + 3), 0);
        EXPECT_EQ(tarn_db_end_def_scope_vob_update(handle, def_gn_ + 3), 0);
    }
    uint32_t gn = 0;
    EXPECT_EQ(tarn_db_get_def_scope_gn(&gn), 0);
    // The brackets were given def_gn_ + 3, yet the generation stays where it was. A scope of its
    // own behaves differently: scope2_ below moves to the generation its load begins with.
    EXPECT_EQ(gn, def_gn_);
    int empty = 1;
    // Answers "not empty" even for handle 0; empty starts at 1 so that the 0 must come from the
    // call.
    EXPECT_EQ(tarn_db_is_def_scope_vob_empty(0, &empty), 0);
    EXPECT_EQ(empty, 0);

    std::vector<tarn_scope_t> removed;
    ASSERT_EQ(tarn_db_mark_lr_scope_removed(&scope2_), 0);
    ASSERT_EQ(tarn_db_get_removed_lr_scopes(removed), 0);
    ASSERT_EQ(removed.size(), 1u);
    // Beginning a load takes the scope off the removed list again, though it was marked just
    // before. A cleanup that works from that list will therefore not pick up a scope while it is
    // being filled.
    ASSERT_EQ(tarn_db_begin_lr_scope_load(&scope2_, scope2_gn_ + 1), 0);
    // Cleared so that an entry from the first listing cannot be mistaken for a result of the
    // second.
    removed.clear();
    ASSERT_EQ(tarn_db_get_removed_lr_scopes(removed), 0);
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(tarn_db_get_lr_scope_gn(&scope2_, &gn), 0);
    EXPECT_EQ(gn, scope2_gn_ + 1);
    EXPECT_EQ(tarn_db_end_lr_scope_load(&scope2_, scope2_gn_ + 1, 1, 1), 0);
}

// The listing wrapper owns its names and numbers them from 3; the node ids
// shown are the elements' for versions.
TEST_F(VnsWrapTest, SubVersionsOwnTheirNames)
{
    std::vector<view_db_sub_ver_entry> list;
    ASSERT_EQ(tarn_db_ver_get_sub_vers(vob_, src_, list), 0);
    ASSERT_EQ(list.size(), 3u);
    std::vector<std::string> names;
    for (size_t i = 0; i < list.size(); ++i) {
        // Cookies follow the position in the list, 3, 4 and 5 for the three entries, whichever
        // names they carry. The order of names is not relied on, hence the sort before they are
        // compared.
        EXPECT_EQ(list[i].cookie, 3 + i);
        // Type and state stay 0 for the link as for the versions, so the kind of an entry cannot
        // be read from this list.
        EXPECT_EQ(list[i].mtype, 0u);
        EXPECT_EQ(list[i].state, 0u);
        names.push_back(list[i].name);
        if (list[i].name == "a.c") {
            // The element's id and not a_, the version's; a link has no element and shows its own
            // id.
            EXPECT_EQ(list[i].dbid, a_elem_);
        }
        if (list[i].name == "lnk") {
            EXPECT_EQ(list[i].dbid, lnk_);
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.c", "b.c", "lnk"}));

}

// The finds of checkouts: through a version its element is checked out; it
// is named by its first name's directory element and leaf, a VOB root by
// "RootDir".
TEST_F(VnsWrapTest, CheckoutFinds)
{
    // Starts as true so that the false below must have been written by the call.
    bool any = true;
    EXPECT_EQ(tarn_db_has_checkouts(&any), 0);
    EXPECT_FALSE(any);
    // Both calls pass a version's id; the checkout is recorded on the element behind it.
    ASSERT_EQ(tarn_db_elem_set_checkedout(vob_, a_, nullptr, 1), 0);
    ASSERT_EQ(tarn_db_elem_set_checkedout(vob_, root_, nullptr, 1), 0);
    EXPECT_EQ(tarn_db_has_checkouts(&any), 0);
    EXPECT_TRUE(any);
    std::vector<tnagent_hijack_co_info> found;
    ASSERT_EQ(tarn_db_find_checkouts(found), 0);
    ASSERT_EQ(found.size(), 2u);
    // Gives the two results a fixed order for the checks below: "RootDir" sorts before "a.c"
    // because upper-case letters come before lower-case ones.
    std::sort(found.begin(), found.end(),
              [](const tnagent_hijack_co_info &x, const tnagent_hijack_co_info &y) { return x.pathname < y.pathname; });
    tbs_oid_t src_elem = vns_oid(SRC_ELEM), null_oid{};
    EXPECT_EQ(found[0].pathname, "RootDir");
    // A VOB root lies in no directory, so its directory id is the null one. The other result
    // carries the id of the src element, not of the src version.
    EXPECT_EQ(std::memcmp(&found[0].oid, &null_oid, sizeof null_oid), 0);
    EXPECT_EQ(found[1].pathname, "a.c");
    EXPECT_EQ(std::memcmp(&found[1].oid, &src_elem, sizeof src_elem), 0);
    EXPECT_EQ(std::memcmp(&found[1].vob_uuid, &vob_uuid_, sizeof vob_uuid_), 0);
}

// The attribute reads give the caller's owner and group.
TEST_F(VnsWrapTest, AttributeReadsCarryTheCallersCredentials)
{
    // Filled by the same helper for the running process, so the test does not depend on which user
    // runs it.
    tbs_fstat_db_t want{};
    fstat_set_my_creds(&want);
    tbs_fstat_db_t f{};
    tbs_oid_t o{};
    int co = 0;
    ks_timeval_t t{};
    vob_mtype_t m = 0;
    char name[64];
    uint32_t gn = 0;
    ASSERT_EQ(tarn_db_ver_get_vstat(vob_, a_, &o, &m, &t, &f, &co, nullptr), 0);
    EXPECT_EQ(std::memcmp(&f.usid, &want.usid, sizeof f.usid), 0);
    EXPECT_EQ(std::memcmp(&f.gsid, &want.gsid, sizeof f.gsid), 0);
    // Reset before each read; otherwise the owner and group left by the previous call would
    // satisfy the next comparison.
    f = tbs_fstat_db_t{};
    ASSERT_EQ(tarn_db_ver_get_info(vob_, a_, sizeof name, &o, &m, &co, &t, name, &f, nullptr), 0);
    EXPECT_EQ(std::memcmp(&f.usid, &want.usid, sizeof f.usid), 0);
    f = tbs_fstat_db_t{};
    ASSERT_EQ(tarn_db_root_dir_get_info(vob_, &o, &co, &t, &f, nullptr, &gn), 0);
    EXPECT_EQ(std::memcmp(&f.gsid, &want.gsid, sizeof f.gsid), 0);
    f = tbs_fstat_db_t{};
    ASSERT_EQ(tarn_db_get_vns_elem_info(vob_, a_elem_, &o, &m, &co, &t, &f), 0);
    EXPECT_EQ(std::memcmp(&f.usid, &want.usid, sizeof f.usid), 0);
}

// A version's size is read from its own record, the VOB named by handle or
// by uuid; an object of another kind is refused and an unknown one is a miss.
TEST_F(VnsWrapTest, VersionSizeByOid)
{
    // Cut to 32 bits it would come back as 705032827, so a narrow field on the way shows up in the
    // comparison.
    const int64_t big = 5000000123LL; // beyond 32 bits
    tbs_oid_t bv = vns_oid(FIRST_FREE_OID), be = vns_oid(FIRST_FREE_OID + 1);
    tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_REG);
    f.size = big;
    uint32_t id = 0;
    ASSERT_EQ(tarn_db_create_version(vob_, src_, &bv, &be, 6, &time_, "big", &f, nullptr, def_gn_, 0, &id, nullptr,
                                     nullptr),
              0);
    // Differs from the fixture's uuid in one bit and names no VOB in the database.
    tbs_uuid_t other = vob_uuid_;
    other.time_low ^= 1;
    // On every failure the size is -1, not 0, since 0 is a size a real file can have.
    const struct {
        const char *name;
        tbs_oid_t oid;
        int status;
        int64_t size;
    } cases[] = {
        {"unknown", vns_oid(FIRST_FREE_OID + 2), 1002, -1},
        {"element", vns_oid(A_ELEM), 1008, -1},
        {"link", vns_oid(LNK), 1008, -1},
        {"version", vns_oid(A_VER), 0, 100},
        {"directory version", vns_oid(SRC_VER), 0, 100},
        {"large version", bv, 0, big},
    };
    ks_base_test::Capture capture; // misses and refusals are ordinary answers
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 7 is neither -1 nor a size in the table, so each call has to write its output, on
        // failure too.
        int64_t size = 7;
        EXPECT_EQ(tarn_db_ver_get_size_oid(vob_, &c.oid, &size), c.status);
        EXPECT_EQ(size, c.size);
        size = 7;
        EXPECT_EQ(tarn_db_ver_get_size_uuid(&vob_uuid_, &c.oid, &size), c.status);
        EXPECT_EQ(size, c.size);
        size = 7;
        // The VOB is resolved before the object: the element and link ids, refused with 1008 in
        // their own VOB, give the plain miss 1002 here.
        EXPECT_EQ(tarn_db_ver_get_size_uuid(&other, &c.oid, &size), 1002);
        EXPECT_EQ(size, -1);
    }
    EXPECT_EQ(capture.text(), "");
}

// Derived-object batches stop at 32 whatever the caller asks.
TEST_F(VnsWrapTest, DerivedObjectBatchesAreCappedAt32)
{
    // More than one batch and less than two: 40 objects split into 32 and 8.
    const int n = 40;
    std::vector<tbs_oid_t> oids;
    std::vector<tbs_uuid_t> vobs(n, vob_uuid_);
    for (int i = 0; i < n; ++i) oids.push_back(vns_oid(FIRST_FREE_OID + i));
    std::string body = "cr body";
    // Borrows the bytes of body without copying them, so body must stay alive and unchanged until
    // the save has returned.
    _tbs_cr_compressed_t cr = {1, static_cast<uint32_t>(body.size()), reinterpret_cast<unsigned char *>(&body[0])};
    ASSERT_EQ(tarn_db_cr_save(oids.data(), vobs.data(), n, nullptr, 0, &cr), 0);
    ASSERT_EQ(tna_db_trans_start(1), 0);
    for (const tbs_oid_t &o : oids) {
        tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_REG);
        uint32_t dbid = 0;
        // 21 is the type that the get_dos calls below ask for; inodes made with another value
        // would not be what they look for.
        ASSERT_EQ(tna_db_inode_create(vob_, &o, &f, 21, &dbid, nullptr), 0);
    }
    ASSERT_EQ(tna_db_trans_end(1), 0);

    // Sized for the full request of n and not for the cap, so the arrays match the count passed
    // with them.
    std::vector<tbs_oid_t> out(n);
    std::vector<uint32_t> dbids(n), nlinks(n);
    uint32_t found = 0, last = 0;
    int more = -1;
    ASSERT_EQ(tarn_db_get_dos(0, 21, &vob_uuid_, n, out.data(), dbids.data(), nlinks.data(), &found, &last, &more),
              0);
    EXPECT_EQ(found, 32u);
    EXPECT_EQ(more, 0);
    // Carries on from last, where the first call started from 0, so the second batch repeats
    // nothing and 40 - 32 = 8 remain.
    ASSERT_EQ(tarn_db_get_dos(last, 21, &vob_uuid_, n, out.data(), dbids.data(), nlinks.data(), &found, &last, &more),
              0);
    EXPECT_EQ(found, 8u); // the rest
}

} // namespace
} // namespace tnadbtest
