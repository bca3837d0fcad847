// Load-rule scopes, the end of an update or load, hand-over and deletion, the
// view record and the clean-ups, over the wrappers' fixture name space.
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dbengine/d_api.h"
#include "ks/base_capture.h"
#include "ks/imsg.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_vns_db.h"
#include "odfs/tnadb/tnagent_vns_scope.h"
#include "vns_fixture.h"

namespace tnadbtest
{
namespace
{

bool same_oid(const tbs_oid_t &a, const tbs_oid_t &b)
{
    return tbs_oid_eq(&a, &b) != 0;
}

bool listed(const std::vector<tarn_scope_t> &l, const tbs_oid_t &oid)
{
    for (const tarn_scope_t &s : l)
        if (same_oid(s.scope_oid, oid))
            return true;
    return false;
}

// Runs f in a write transaction, committed when it returns 0.
template <typename F> int in_write(F f)
{
    int rc = tna_db_trans_start(1);
    if (rc != 0)
        return rc;
    rc = f();
    if (rc == 0)
        return tna_db_trans_end(1);
    tna_db_trans_abort(1);
    return rc;
}

class ScopeTest : public VnsTest
{
  protected:
    // The DIR_VER record of a directory version, read or rewritten.
    tna_db_dir_ver_rec dir_rec(uint32_t dir)
    {
        tna_db_dir_ver_rec d{};
        EXPECT_EQ(in_write([&] {
                      int found = 0;
                      uint32_t dba = 0;
                      int rc = tna_db_dir_ver_lookup(vob_dba_, dir, &found, &dba);
                      if (rc == 0 && !found)
                          rc = 1002;
                      return rc != 0 ? rc : tna_db_vns_read(dba, DIR_VER, &d, "test");
                  }),
                  0);
        return d;
    }
    void set_dir_rec(uint32_t dir, uint16_t done, uint16_t saved)
    {
        ASSERT_EQ(in_write([&] {
                      int found = 0;
                      uint32_t dba = 0;
                      tna_db_dir_ver_rec d{};
                      int rc = tna_db_dir_ver_lookup(vob_dba_, dir, &found, &dba);
                      if (rc == 0)
                          rc = tna_db_vns_read(dba, DIR_VER, &d, "test");
                      d.rddir_done = done;
                      d.saved = saved;
                      return rc != 0 ? rc : tna_db_vns_write(dba, &d, "test");
                  }),
                  0);
    }
    tna_db_lr_scope_rec scope_rec(const tbs_oid_t &oid)
    {
        tna_db_lr_scope_rec r{};
        EXPECT_EQ(in_write([&] {
                      uint32_t dba = 0;
                      int rc = tna_db_lookup_lr_scope_oid(&oid, &dba);
                      return rc != 0 ? rc : tna_db_vns_read(dba, LR_SCOPE, &r, "test");
                  }),
                  0);
        return r;
    }
    int valid(uint32_t dir, const char *name)
    {
        int v = -1;
        EXPECT_EQ(tarn_db_ver_get_validated(vob_, dir, name, &v), 0) << name;
        return v;
    }
    // Moves the object record of node from to node to (to a node no entry
    // names: the entries naming from no longer resolve, as damage leaves
    // them).
    int move_obj(uint32_t from, uint32_t to)
    {
        return in_write([&] {
            int found = 0;
            uint32_t dba = 0;
            tna_db_vns_obj_rec o{};
            int rc = tna_db_obj_lookup(vob_dba_, from, &found, &dba, nullptr);
            if (rc == 0 && !found)
                rc = 1002;
            if (rc == 0)
                rc = tna_db_vns_read(dba, VNS_DB_OBJ, &o, "test");
            o.nodeid = to;
            return rc != 0 ? rc : tna_db_vns_write(dba, &o, "test");
        });
    }
    // A directory version "d" under the root in scope2_ holding "f".
    void scope2_dir(uint32_t *dir, uint32_t *file, int load_kind = 0)
    {
        *dir = version(root_, FIRST_FREE_OID + 1, FIRST_FREE_OID, 3, "d", &scope2_, scope2_gn_,
                       load_kind);
        elem(FIRST_FREE_OID + 2, 5);
        *file = version(*dir, FIRST_FREE_OID + 3, FIRST_FREE_OID + 2, 6, "f", &scope2_, scope2_gn_);
    }
};

TEST_F(ScopeTest, LifecycleStatesAndNames)
{
    // A name longer than the inline part comes back whole.
    std::string name = "/vob/" + std::string(70, 'n');
    tbs_oid_t s3 = vns_oid(FIRST_FREE_OID + 50);
    ASSERT_EQ(tarn_db_create_lr_scope(&s3, 4, name.c_str()), 0);
    tarn_scope_t got{};
    ASSERT_EQ(tarn_db_get_scope_by_name(name.c_str(), &got), 0);
    EXPECT_TRUE(same_oid(got.scope_oid, s3));
    EXPECT_TRUE(same_oid(got.root_oid, TBS_OID_NULL));
    EXPECT_EQ(std::string(got.name), name);
    EXPECT_EQ(got.gn, 4u);
    uint32_t gn = 0;
    EXPECT_EQ(tarn_db_get_lr_scope_gn_name(name.c_str(), &gn), 0);
    EXPECT_EQ(gn, 4u);
    EXPECT_EQ(tarn_db_get_lr_scope_gn_name("/vob/none", &gn), 1002);
    EXPECT_EQ(gn, 0u);
    EXPECT_EQ(tarn_db_get_scope_by_name("/vob/none", &got), 1002);
    tbs_oid_t nobody = vns_oid(FIRST_FREE_OID + 51);
    EXPECT_EQ(tarn_db_get_lr_scope_gn(&nobody, &gn), 1002);
    EXPECT_EQ(tarn_db_mark_lr_scope_removed(&nobody), 1002);

    // Removed, then re-created: a gn other than 1 keeps the state, 1 resets it.
    ASSERT_EQ(tarn_db_mark_lr_scope_removed(&s3), 0);
    std::vector<tarn_scope_t> removed;
    ASSERT_EQ(tarn_db_get_removed_lr_scopes(removed), 0);
    EXPECT_TRUE(listed(removed, s3));
    ASSERT_EQ(tarn_db_create_lr_scope(&s3, 5, "ignored"), 0);
    tna_db_lr_scope_rec r = scope_rec(s3);
    EXPECT_EQ(r.op_state, TNA_DB_SCOPE_REMOVED);
    EXPECT_EQ(r.gn, 5u);
    EXPECT_EQ(r.done_gn, 4u);
    ASSERT_EQ(tarn_db_get_scope_by_name(name.c_str(), &got), 0); // the name is kept
    ASSERT_EQ(tarn_db_create_lr_scope(&s3, 1, "ignored"), 0);
    EXPECT_EQ(scope_rec(s3).op_state, TNA_DB_SCOPE_IDLE);

    // A scope begun for a load is busy, never removed, until its end.
    ASSERT_EQ(tarn_db_mark_lr_scope_removed(&s3), 0);
    ASSERT_EQ(tarn_db_begin_lr_scope_load(&s3, 9), 0);
    removed.clear();
    ASSERT_EQ(tarn_db_get_removed_lr_scopes(removed), 0);
    EXPECT_FALSE(listed(removed, s3));
    std::vector<tarn_scope_t> live;
    ASSERT_EQ(tarn_db_get_lr_scopes(0, live), 0);
    EXPECT_TRUE(listed(live, s3));
    r = scope_rec(s3);
    EXPECT_EQ(r.op_state, TNA_DB_SCOPE_BUSY);
    // A begin leaves the number of the last load that ended (none since
    // its re-creation at 1): what an update that never ends is asked from.
    EXPECT_EQ(r.done_gn, 0u);
    EXPECT_EQ(r.gn, 9u);
    ASSERT_EQ(tarn_db_end_lr_scope_load(&s3, 9, 1, 1), 0);
    r = scope_rec(s3);
    EXPECT_EQ(r.op_state, TNA_DB_SCOPE_IDLE);
    EXPECT_EQ(r.done_gn, 9u);
    EXPECT_EQ(r.gn, 9u);
    int empty = 0;
    ASSERT_EQ(tarn_db_is_lr_scope_empty(&s3, &empty), 0);
    EXPECT_EQ(empty, 1);
    ASSERT_EQ(tarn_db_is_lr_scope_empty(&scope2_, &empty), 0);
    EXPECT_EQ(empty, 0);
}

// A scope's name holds up to 1023 bytes (found again by name and listed
// whole); 1024 and more are refused with 1084. Entry names keep their own
// limit of 255 bytes.
TEST_F(ScopeTest, ScopeNamesUpTo1023Bytes)
{
    const struct {
        size_t len;
        int rc;
    } cases[] = {{255, 0}, {256, 0}, {1023, 0}, {1024, 1084}, {4000, 1084}};
    uint32_t n = FIRST_FREE_OID + 60;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::string name = "/vob/" + std::string(c.len - 5, 'a' + static_cast<char>(c.len % 26));
        tbs_oid_t oid = vns_oid(n++);
        ASSERT_EQ(tarn_db_create_lr_scope(&oid, 3, name.c_str()), c.rc);
        tarn_scope_t got{};
        if (c.rc != 0) {
            EXPECT_EQ(tarn_db_get_scope_by_name(name.c_str(), &got), 1002);
            continue;
        }
        ASSERT_EQ(tarn_db_get_scope_by_name(name.c_str(), &got), 0);
        EXPECT_TRUE(same_oid(got.scope_oid, oid));
        EXPECT_EQ(std::string(got.name), name);
        std::vector<tarn_scope_t> live;
        ASSERT_EQ(tarn_db_get_lr_scopes(0, live), 0);
        bool whole = false;
        for (const tarn_scope_t &s : live)
            whole = whole || (same_oid(s.scope_oid, oid) && std::string(s.name) == name);
        EXPECT_TRUE(whole);
    }
    elem(FIRST_FREE_OID + 90, 5);
    tbs_oid_t v = vns_oid(FIRST_FREE_OID + 91), e = vns_oid(FIRST_FREE_OID + 90);
    tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_REG);
    uint32_t id = 0;
    EXPECT_EQ(tarn_db_create_version(vob_, root_, &v, &e, 6, &time_, std::string(256, 'e').c_str(), &f, nullptr,
                                     def_gn_, 0, &id, nullptr, nullptr),
              1084);
}

TEST_F(ScopeTest, DefaultScopeSurvivesMarkingAndDeletion)
{
    const tbs_oid_t def = *tna_db_def_scope_oid();
    ASSERT_EQ(tarn_db_mark_lr_scope_removed(&def), 0);
    int removed = 1;
    ASSERT_EQ(in_write([&] { return tna_db_get_lr_scope_removed_flag(&def, &removed); }), 0);
    EXPECT_EQ(removed, 0);
    std::vector<tarn_scope_t> all, rest;
    ASSERT_EQ(tarn_db_get_lr_scopes(1, all), 0);
    ASSERT_EQ(tarn_db_get_lr_scopes(0, rest), 0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(same_oid(all[0].scope_oid, def));
    EXPECT_EQ(std::string(all[0].name), "Automatic");
    EXPECT_FALSE(listed(rest, def));
    EXPECT_TRUE(listed(rest, scope2_));

    // Deleting the default scope removes what it loaded and keeps its record.
    ASSERT_EQ(tarn_db_delete_lr_scope(&def), 0);
    int empty = 0;
    ASSERT_EQ(tarn_db_is_lr_scope_empty(&def, &empty), 0);
    EXPECT_EQ(empty, 1);
    uint32_t gn = 0;
    EXPECT_EQ(tarn_db_get_def_scope_gn(&gn), 0);
    uint32_t id = 0;
    vob_mtype_t mt{};
    tbs_oid_t scope{};
    EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "b.c", &id, &mt, &scope, &gn), 1002);
    EXPECT_EQ(tarn_db_vob_has_root_dir(vob_), 0);
}

// The default scope is told by its oid: a scope that takes the slot of a
// deleted VOB record comes first in the scan and must still be listed.
class ScopeSlotTest : public ViewDbTest
{
  protected:
    void TearDown() override
    {
        if (db_state[0] != '\0') {
            EXPECT_EQ(vns_check_invariants(), "");
        }
        ViewDbTest::TearDown();
    }
};

TEST_F(ScopeSlotTest, NewScopeInReusedSlotIsListed)
{
    create();
    tbs_uuid_t u{};
    u.time_low = 0x51;
    uint32_t vob = 0;
    ASSERT_EQ(in_write([&] { return tna_db_vob_create(&u, ":", &vob); }), 0);
    ASSERT_EQ(tarn_db_create_def_scope(), 0);
    ASSERT_EQ(tarn_db_create_def_scope(), 0); // idempotent
    ASSERT_EQ(in_write([&] { return tna_db_vob_delete(&u); }), 0);
    tbs_oid_t s = vns_oid(7);
    ASSERT_EQ(tarn_db_create_lr_scope(&s, 0, "/vob/new"), 0);

    tna_db_lr_scope_rec first{};
    ASSERT_EQ(in_write([&] {
                  int st = d_recfrst(LR_SCOPE, &view_db_task, CURR_DB);
                  return st != 0 ? 1008 : d_recread(&first, &view_db_task, CURR_DB);
              }),
              0);
    tbs_oid_t first_oid;
    std::memcpy(&first_oid, first.oid, sizeof first_oid);
    ASSERT_TRUE(same_oid(first_oid, s)) << "the new scope should take the freed slot";

    std::vector<tarn_scope_t> rest, all;
    ASSERT_EQ(tarn_db_get_lr_scopes(0, rest), 0);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(same_oid(rest[0].scope_oid, s));
    ASSERT_EQ(tarn_db_get_lr_scopes(1, all), 0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(tna_db_is_def_scope(&all[0].scope_oid));
    EXPECT_TRUE(same_oid(all[1].scope_oid, s));
}

// The parked readdir state decides how a directory of a non-default scope
// ends its update: 1 incomplete, 2 and 3 complete with every name valid.
TEST_F(ScopeTest, EndOfUpdateRestoresParkedStates)
{
    uint32_t d = 0, f = 0;
    scope2_dir(&d, &f);
    struct Row {
        uint16_t saved;
        uint16_t done;
        int valid;
    } rows[] = {{1, 0, 0}, {2, 1, 1}, {3, 1, 1}, {0, 0, 0}};
    uint32_t gn = scope2_gn_;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.saved);
        ASSERT_EQ(tarn_db_ver_set_validated(vob_, d, "f", 0), 0);
        set_dir_rec(d, 0, row.saved);
        ASSERT_EQ(tarn_db_begin_lr_scope_update(&scope2_, ++gn), 0);
        ASSERT_EQ(tarn_db_end_lr_scope_update(&scope2_, gn), 0);
        tna_db_dir_ver_rec r = dir_rec(d);
        EXPECT_EQ(r.rddir_done, row.done);
        EXPECT_EQ(r.saved, 0);
        EXPECT_EQ(valid(d, "f"), row.valid);
        // Every entry left carries the ending generation.
        tbs_oid_t so{};
        uint32_t egn = 0;
        ASSERT_EQ(tarn_db_get_ver_scope(vob_, f, &so, &egn), 0);
        EXPECT_EQ(egn, gn);
        EXPECT_EQ(scope_rec(scope2_).op_state, TNA_DB_SCOPE_IDLE);
    }

    // The default scope parks nothing: its end leaves the state alone.
    set_dir_rec(src_, 0, 2);
    ASSERT_EQ(tarn_db_end_def_scope(def_gn_ + 1), 0);
    EXPECT_EQ(dir_rec(src_).saved, 2);
    EXPECT_EQ(dir_rec(src_).rddir_done, 0);
}

// A directory loaded by a non-default scope (load kind 1) parks "complete";
// the end of the load restores it when asked, and settles only with settle.
TEST_F(ScopeTest, EndOfLoadSettlesAndRestores)
{
    uint32_t d = 0, f = 0;
    scope2_dir(&d, &f, 1);
    EXPECT_EQ(dir_rec(d).saved, 3);
    ASSERT_EQ(tarn_db_begin_lr_scope_load(&scope2_, scope2_gn_ + 1), 0);
    ASSERT_EQ(tarn_db_end_lr_scope_load(&scope2_, scope2_gn_ + 1, 0, 1), 0);
    EXPECT_EQ(dir_rec(d).rddir_done, 1);
    EXPECT_EQ(dir_rec(d).saved, 0);
    tna_db_lr_scope_rec r = scope_rec(scope2_);
    EXPECT_EQ(r.op_state, TNA_DB_SCOPE_BUSY);
    EXPECT_EQ(r.done_gn, scope2_gn_ - 1); // as made: no load of it ended yet
    tbs_oid_t so{};
    uint32_t egn = 0;
    ASSERT_EQ(tarn_db_get_ver_scope(vob_, f, &so, &egn), 0);
    EXPECT_EQ(egn, scope2_gn_);

    ASSERT_EQ(tarn_db_end_lr_scope_load(&scope2_, scope2_gn_ + 1, 1, 0), 0);
    ASSERT_EQ(tarn_db_get_ver_scope(vob_, f, &so, &egn), 0);
    EXPECT_EQ(egn, scope2_gn_ + 1);
    r = scope_rec(scope2_);
    EXPECT_EQ(r.op_state, TNA_DB_SCOPE_IDLE);
    EXPECT_EQ(r.done_gn, scope2_gn_ + 1);
}

TEST_F(ScopeTest, EndOfUpdateRemovesMarkedEntries)
{
    uint32_t d = 0, f = 0;
    scope2_dir(&d, &f);
    tbs_oid_t src_elem = vns_oid(SRC_ELEM), root_elem = vns_oid(ROOT_ELEM);
    tbs_oid_t a_ver = vns_oid(A_VER), d_ver = vns_oid(FIRST_FREE_OID + 1), b_ver = vns_oid(B_VER);
    EXPECT_EQ(tarn_db_mark_dir_ent_remove(&vob_uuid_, &src_elem, &a_ver, "a.c"), 0);
    EXPECT_EQ(tarn_db_mark_dir_ent_remove(&vob_uuid_, &root_elem, &d_ver, "d"), 0);
    // Bad requests: no such name, an object that is no version, an unknown VOB.
    EXPECT_EQ(tarn_db_mark_dir_ent_remove(&vob_uuid_, &src_elem, &b_ver, "none"), 1002);
    EXPECT_EQ(tarn_db_mark_dir_ent_remove(&vob_uuid_, &src_elem, &src_elem, "b.c"), 1008);
    EXPECT_EQ(tarn_db_mark_dir_ent_remove(&vob_uuid_, &a_ver, &b_ver, "b.c"), 1008);
    tbs_uuid_t other{};
    other.time_low = 0xDEAD;
    EXPECT_EQ(tarn_db_mark_dir_ent_remove(&other, &src_elem, &b_ver, "b.c"), 1002);
    // A version the view never loaded (an update resumed after an
    // interrupted load): no such name is 1002, which the update passes over.
    const tbs_oid_t never = vns_oid(FIRST_FREE_OID + 77);
    EXPECT_EQ(tarn_db_mark_dir_ent_remove(&vob_uuid_, &src_elem, &never, "none"), 1002);

    ASSERT_EQ(tarn_db_begin_lr_scope_update(&scope2_, scope2_gn_ + 1), 0);
    ASSERT_EQ(tarn_db_end_lr_scope_update(&scope2_, scope2_gn_ + 1), 0);
    uint32_t id = 0, gn = 0;
    vob_mtype_t mt{};
    tbs_oid_t so{};
    EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "a.c", &id, &mt, &so, &gn), 1002);
    EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, root_, "d", &id, &mt, &so, &gn), 1002);
    // The directory went with its contents; a.c lives on under its hard link.
    EXPECT_EQ(tarn_db_obj_get_mtype(vob_, d, &mt), 1002);
    EXPECT_EQ(tarn_db_obj_get_mtype(vob_, f, &mt), 1002);
    EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, root_, "a_hard", &id, &mt, &so, &gn), 0);
    EXPECT_EQ(id, a_);
    EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "lnk", &id, &mt, &so, &gn), 0);
    EXPECT_EQ(gn, scope2_gn_ + 1);

    // The last name of a version takes the version with it.
    EXPECT_EQ(tarn_db_mark_dir_ent_remove(&vob_uuid_, &src_elem, &b_ver, "b.c"), 0);
    ASSERT_EQ(tarn_db_end_def_scope(def_gn_ + 1), 0);
    EXPECT_EQ(tarn_db_obj_get_mtype(vob_, b_, &mt), 1002);
    EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "b.c", &id, &mt, &so, &gn), 1002);
}

// What an end removes is reported so that the caches can forget it: a name
// marked removed, and one an update that never committed wrote after the
// number the scope was asked from and this one did not send again.
TEST_F(ScopeTest, EndOfUpdateReportsWhatItRemoved)
{
    const tbs_oid_t src_elem = vns_oid(SRC_ELEM), a_ver = vns_oid(A_VER);
    const uint32_t asked = scope2_gn_, failed = scope2_gn_ + 1, now = scope2_gn_ + 2;
    ASSERT_EQ(tarn_db_begin_lr_scope_update(&scope2_, failed), 0);
    version(src_, FIRST_FREE_OID + 1, FIRST_FREE_OID + 2, 6, "new.c", &scope2_, failed);
    ASSERT_EQ(tarn_db_keep_lr_scope_update(&scope2_, asked), 0);

    ASSERT_EQ(tarn_db_begin_lr_scope_update(&scope2_, now), 0);
    EXPECT_EQ(tarn_db_mark_dir_ent_remove(&vob_uuid_, &src_elem, &a_ver, "a.c"), 0);
    std::vector<tna_db_removed_name> removed;
    ASSERT_EQ(tarn_db_end_lr_scope_update_since(&scope2_, now, asked, &removed), 0);
    ASSERT_EQ(removed.size(), 2u);
    std::map<std::string, tbs_oid_t> objects;
    for (const tna_db_removed_name &r : removed) {
        EXPECT_TRUE(tbs_uuid_eq(&r.vob, &vob_uuid_)) << r.name;
        EXPECT_TRUE(same_oid(r.dir_oid, vns_oid(SRC_VER))) << r.name;
        objects[r.name] = r.obj_oid;
    }
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_TRUE(same_oid(objects["a.c"], a_ver));
    EXPECT_TRUE(same_oid(objects["new.c"], vns_oid(FIRST_FREE_OID + 1)));
    uint32_t id = 0, gn = 0;
    vob_mtype_t mt{};
    tbs_oid_t so{};
    EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "new.c", &id, &mt, &so, &gn), 1002);
    // Nothing removed, nothing reported; the default scope's end reports too.
    ASSERT_EQ(tarn_db_end_def_scope(def_gn_ + 1, &removed), 0);
    EXPECT_EQ(removed.size(), 2u);
}

// A rule sent whole sends every name of its directories: a name one of them
// holds in the default scope (a lookup took it there) that the update did
// not write is gone from the server and goes with the rule's end, reported.
// An update from a number leaves it (the server unloads what it removes),
// as does the whole end a name a lookup wrote during the update, and a
// default-scope directory's names are no rule's to remove.
TEST_F(ScopeTest, WholeEndRemovesDefaultNamesItsDirectoriesNoLongerHold)
{
    const struct {
        const char *name;
        bool whole;
        bool looked_up_now;
        bool gone;
    } cases[] = {
        {"sent whole", true, false, true},
        {"sent from a number", false, false, false},
        {"looked up during the update", true, true, false},
    };
    uint32_t next = FIRST_FREE_OID + 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t asked = 0;
        ASSERT_EQ(tarn_db_get_lr_scope_gn(&scope2_, &asked), 0);
        const uint32_t now = asked + 1;
        const uint32_t dir_ver = next++, dir_elem = next++, file_elem = next++, file_ver = next++;
        const std::string dir_name = "d" + std::to_string(dir_ver);
        const uint32_t dir = version(root_, dir_ver, dir_elem, 3, dir_name.c_str(), &scope2_, asked);
        elem(file_elem, 5);
        ASSERT_EQ(tarn_db_begin_def_scope(c.looked_up_now ? now : def_gn_), 0);
        version(dir, file_ver, file_elem, 6, "looked_up.c", nullptr, 0);

        ASSERT_EQ(tarn_db_begin_lr_scope_update(&scope2_, now), 0);
        version(root_, dir_ver, dir_elem, 3, dir_name.c_str(), &scope2_, now);
        version(src_, A_VER, A_ELEM, 6, "a.c", &scope2_, now);
        std::vector<tna_db_removed_name> removed;
        ASSERT_EQ(tarn_db_end_lr_scope_update_since(&scope2_, now, c.whole ? 0 : asked, &removed), 0);
        ASSERT_EQ(tarn_db_begin_def_scope(def_gn_), 0);

        uint32_t id = 0, gn = 0;
        vob_mtype_t mt{};
        tbs_oid_t so{};
        EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, dir, "looked_up.c", &id, &mt, &so, &gn), c.gone ? 1002 : 0);
        bool reported = false;
        for (const tna_db_removed_name &r : removed)
            reported = reported || (r.name == "looked_up.c" && same_oid(r.dir_oid, vns_oid(dir_ver)));
        EXPECT_EQ(reported, c.gone);
        // The rule's own names sent again, and the default scope's "src"
        // with its default-scope "b.c", stay.
        EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, root_, dir_name.c_str(), &id, &mt, &so, &gn), 0);
        EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "b.c", &id, &mt, &so, &gn), 0);
        EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "a.c", &id, &mt, &so, &gn), 0);
    }
}

// A lookup's or a listing's answer made while a load rule's update runs,
// after its stream sent a directory again, leaves the directory in the rule:
// taken to the default scope with its names, it would pass the rule's end,
// and a rule sent whole would keep a name the server removed below it. Once
// the rule has ended, an answer takes the name to the default scope.
TEST_F(ScopeTest, AnAnswerLeavesARulesNamesToTheRulesEnd)
{
    uint32_t asked = 0;
    ASSERT_EQ(tarn_db_get_lr_scope_gn(&scope2_, &asked), 0);
    const uint32_t now = asked + 1;
    const uint32_t dir_ver = FIRST_FREE_OID + 100, dir_elem = FIRST_FREE_OID + 101;
    const uint32_t dir = version(root_, dir_ver, dir_elem, 3, "d", &scope2_, asked);
    elem(FIRST_FREE_OID + 102, 5);
    version(dir, FIRST_FREE_OID + 103, FIRST_FREE_OID + 102, 6, "gone.c", &scope2_, asked);

    ASSERT_EQ(tarn_db_begin_def_scope(now), 0);
    ASSERT_EQ(tarn_db_begin_lr_scope_update(&scope2_, now), 0);
    version(root_, dir_ver, dir_elem, 3, "d", &scope2_, now);
    version(root_, dir_ver, dir_elem, 3, "d", nullptr, 0);
    std::vector<tna_db_removed_name> removed;
    ASSERT_EQ(tarn_db_end_lr_scope_update_since(&scope2_, now, 0, &removed), 0);
    ASSERT_EQ(tarn_db_begin_def_scope(def_gn_), 0);

    uint32_t id = 0, gn = 0;
    vob_mtype_t mt{};
    tbs_oid_t so{};
    EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, dir, "gone.c", &id, &mt, &so, &gn), 1002);
    bool reported = false;
    for (const tna_db_removed_name &r : removed)
        reported = reported || (r.name == "gone.c" && same_oid(r.dir_oid, vns_oid(dir_ver)));
    EXPECT_TRUE(reported);
    ASSERT_EQ(tarn_db_vns_ver_lookup_name(vob_, root_, "d", &id, &mt, &so, &gn), 0);
    EXPECT_TRUE(same_oid(so, scope2_));
    EXPECT_EQ(gn, now);

    version(root_, dir_ver, dir_elem, 3, "d", nullptr, 0);
    ASSERT_EQ(tarn_db_vns_ver_lookup_name(vob_, root_, "d", &id, &mt, &so, &gn), 0);
    EXPECT_TRUE(same_oid(so, *tna_db_def_scope_oid()));
}

// A lookup's or a listing's answer is stored only while the default scope
// stands at the number it was asked at, and no update has since written
// a directory's longer name or new place. Once an update has begun (the
// number moved), the answer may name what that update removed: nothing of
// it is written, neither a name, nor a link, nor a listing's end (which
// would drop the names it did not list and mark the directory complete).
TEST_F(ScopeTest, AnAnswerAskedBeforeTheDefaultScopeMovedIsNotStored)
{
    tna_db_asked asked{def_gn_, tna_db_path_moves()};
    elem(FIRST_FREE_OID + 1, 5);
    const tbs_oid_t v = vns_oid(FIRST_FREE_OID + 2), e = vns_oid(FIRST_FREE_OID + 1), lo = vns_oid(FIRST_FREE_OID + 3);
    const tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_REG), lf = vns_attrs(TBS_FTYPE_LNK);
    auto store_file = [&](const char *name) {
        uint32_t id = 0;
        return tarn_db_create_version(vob_, src_, &v, &e, 6, &time_, name, &f, nullptr, 0, 3, &id, nullptr, nullptr,
                                      &asked);
    };
    auto store_link = [&](const char *name) {
        uint32_t id = 0;
        return tarn_db_create_slink(vob_, src_, &lo, &time_, name, "x.c", &lf, nullptr, 0, &id,
                                    nullptr, &asked);
    };
    auto end_listing = [&] {
        int removed = 0, complete = 0;
        return tarn_db_ver_set_readdir_listed(vob_, src_, {a_, b_}, &removed, &complete, nullptr, &asked);
    };
    auto holds = [&](const char *name) {
        int v = 0;
        return tarn_db_ver_get_validated(vob_, src_, name, &v) == 0;
    };
    auto complete = [&] { return dir_rec(src_).rddir_done != 0; };

    ASSERT_FALSE(complete());
    ASSERT_EQ(tarn_db_begin_def_scope(def_gn_ + 1), 0);
    EXPECT_EQ(store_file("late.c"), TNA_DB_ST_ASKED_BEFORE);
    EXPECT_EQ(store_link("late_lnk"), TNA_DB_ST_ASKED_BEFORE);
    EXPECT_EQ(end_listing(), TNA_DB_ST_ASKED_BEFORE);
    EXPECT_FALSE(holds("late.c"));
    EXPECT_FALSE(holds("late_lnk"));
    EXPECT_FALSE(complete());

    // At that number again, but measured before an update's write that may
    // put names past the path limit: nothing either.
    ASSERT_EQ(tarn_db_begin_def_scope(def_gn_), 0);
    tna_db_raise_path_moves();
    EXPECT_EQ(store_file("late.c"), TNA_DB_ST_ASKED_BEFORE);
    EXPECT_EQ(end_listing(), TNA_DB_ST_ASKED_BEFORE);
    EXPECT_FALSE(holds("late.c"));
    EXPECT_FALSE(complete());

    // Asked at what stands now: stored.
    asked.moves = tna_db_path_moves();
    EXPECT_EQ(store_file("late.c"), 0);
    EXPECT_EQ(store_link("late_lnk"), 0);
    EXPECT_TRUE(holds("late.c"));
    EXPECT_TRUE(holds("late_lnk"));
}

// A listing of the directory above a rule's top, between the rule's
// updates, takes the rule's whole tree to the default scope and leaves the
// rule empty: its next update is a load. Asked whole, the load's end takes
// out, reported, what its directories hold in the default scope that it did
// not send again, as a rule's end sent whole does; what it sent stays. A
// load asked from the rule's number leaves them (the server unloads what it
// removes). A name it takes out whose record is damaged goes too, reported
// as damaged, and the load ends.
TEST_F(ScopeTest, LoadEndRemovesDefaultNamesItsDirectoriesNoLongerHold)
{
    const struct {
        const char *name;
        bool whole;
        bool damaged;
    } cases[] = {
        {"asked whole", true, false},
        {"asked from the rule's number", false, false},
        {"asked whole, the gone name's record damaged", true, true},
    };
    const uint32_t nowhere = 0x7fff0000;
    uint32_t next = FIRST_FREE_OID + 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const tbs_oid_t rule = vns_oid(next++);
        const std::string top_name = "top" + std::to_string(next);
        ASSERT_EQ(tarn_db_create_lr_scope(&rule, 1, ("/vob/" + top_name).c_str()), 0);
        uint32_t asked = 0;
        ASSERT_EQ(tarn_db_get_lr_scope_gn(&rule, &asked), 0);
        const uint32_t now = asked + 1;
        const uint32_t top_ver = next++, top_elem = next++, sub_ver = next++, sub_elem = next++;
        const uint32_t gone_elem = next++, gone_ver = next++, kept_elem = next++, kept_ver = next++;
        const uint32_t top = version(root_, top_ver, top_elem, 3, top_name.c_str(), &rule, asked);
        const uint32_t sub = version(top, sub_ver, sub_elem, 3, "sub", &rule, asked);
        elem(gone_elem, 5);
        const uint32_t gone = version(sub, gone_ver, gone_elem, 6, "gone.c", &rule, asked);
        elem(kept_elem, 5);
        version(sub, kept_ver, kept_elem, 6, "kept.c", &rule, asked);

        version(root_, top_ver, top_elem, 3, top_name.c_str(), nullptr, 0);
        int empty = 0;
        ASSERT_EQ(tarn_db_is_lr_scope_empty(&rule, &empty), 0);
        ASSERT_EQ(empty, 1);

        ASSERT_EQ(tarn_db_begin_def_scope(now), 0);
        ASSERT_EQ(tarn_db_begin_lr_scope_load(&rule, now), 0);
        version(root_, top_ver, top_elem, 3, top_name.c_str(), &rule, now);
        version(top, sub_ver, sub_elem, 3, "sub", &rule, now);
        version(sub, kept_ver, kept_elem, 6, "kept.c", &rule, now);
        if (c.damaged) {
            ASSERT_EQ(move_obj(gone, nowhere), 0);
        }
        std::vector<tna_db_removed_name> removed;
        ASSERT_EQ(tarn_db_end_lr_scope_load(&rule, now, 1, 1, nullptr, &removed, c.whole), 0);
        ASSERT_EQ(tarn_db_begin_def_scope(def_gn_), 0);
        if (c.damaged) {
            // The damaged record itself is left, named by nothing.
            EXPECT_EQ(in_write([&] {
                          int found = 0;
                          uint32_t dba = 0;
                          int rc = tna_db_obj_lookup(vob_dba_, nowhere, &found, &dba, nullptr);
                          if (rc == 0 && !found)
                              rc = 1002;
                          return rc != 0 ? rc : tna_db_vns_rec_delete(dba);
                      }),
                      0);
        }

        uint32_t id = 0, gn = 0;
        vob_mtype_t mt{};
        tbs_oid_t so{};
        EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, sub, "gone.c", &id, &mt, &so, &gn), c.whole ? 1002 : 0);
        ASSERT_EQ(removed.size(), c.whole ? 1u : 0u);
        if (c.whole) {
            EXPECT_EQ(removed[0].name, "gone.c");
            EXPECT_TRUE(same_oid(removed[0].dir_oid, vns_oid(sub_ver)));
            EXPECT_EQ(removed[0].damaged, c.damaged);
        }
        ASSERT_EQ(tarn_db_vns_ver_lookup_name(vob_, sub, "kept.c", &id, &mt, &so, &gn), 0);
        EXPECT_TRUE(same_oid(so, rule));
        EXPECT_EQ(gn, now);
    }
}

// A removed entry whose directory's record does not resolve (damaged)
// still goes, and the end reports what of it resolves: the report only
// lets the caches forget names, so it must never fail the end, which every
// later update would then fail again.
TEST_F(ScopeTest, EndReportsWhatResolvesOfADamagedEntry)
{
    const uint32_t asked = scope2_gn_, failed = scope2_gn_ + 1, now = scope2_gn_ + 2;
    // Two names an update that never committed wrote, one in "src" and one
    // in the root; the next update does not send them again.
    ASSERT_EQ(tarn_db_begin_lr_scope_update(&scope2_, failed), 0);
    version(src_, FIRST_FREE_OID + 1, FIRST_FREE_OID + 2, 6, "new.c", &scope2_, failed);
    version(root_, FIRST_FREE_OID + 3, FIRST_FREE_OID + 4, 6, "top.c", &scope2_, failed);
    ASSERT_EQ(tarn_db_keep_lr_scope_update(&scope2_, asked), 0);
    // The object record of "src" moved to a node id no entry names, and back.
    const uint32_t nowhere = 0x7fff0000;
    ASSERT_EQ(move_obj(src_, nowhere), 0);

    ASSERT_EQ(tarn_db_begin_lr_scope_update(&scope2_, now), 0);
    std::vector<tna_db_removed_name> removed;
    std::string trace;
    {
        // What is left out of the report is traced under the database's
        // subsystem, naming the entry.
        const int verbosity = imsg_get_desired_verbosity();
        imsg_set_trace_subsys("TNAGENT_DB");
        imsg_set_trace_verbosity(1);
        ks_base_test::Capture out;
        EXPECT_EQ(tarn_db_end_lr_scope_update_since(&scope2_, now, asked, &removed), 0);
        trace = out.text();
        imsg_set_trace_verbosity(verbosity);
        imsg_set_trace_subsys("");
    }
    EXPECT_NE(trace.find("\"new.c\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("directory"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("top.c"), std::string::npos) << trace;
    ASSERT_EQ(move_obj(nowhere, src_), 0);
    ASSERT_EQ(removed.size(), 2u);
    for (const tna_db_removed_name &r : removed) {
        EXPECT_TRUE(tbs_uuid_eq(&r.vob, &vob_uuid_));
        if (same_oid(r.obj_oid, vns_oid(FIRST_FREE_OID + 3))) {
            EXPECT_EQ(r.name, "top.c");
            EXPECT_TRUE(same_oid(r.dir_oid, vns_oid(ROOT_VER)));
        } else {
            // No directory to drop the name from: only the object.
            EXPECT_TRUE(same_oid(r.obj_oid, vns_oid(FIRST_FREE_OID + 1)));
            EXPECT_TRUE(same_oid(r.dir_oid, TBS_OID_NULL));
            EXPECT_EQ(r.name, "");
        }
    }
    const tna_db_lr_scope_rec r = scope_rec(scope2_);
    EXPECT_EQ(r.op_state, TNA_DB_SCOPE_IDLE);
    EXPECT_EQ(r.done_gn, now);
    uint32_t id = 0, gn = 0;
    vob_mtype_t mt{};
    tbs_oid_t so{};
    EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "new.c", &id, &mt, &so, &gn), 1002);
    EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, root_, "top.c", &id, &mt, &so, &gn), 1002);
}

TEST_F(ScopeTest, HandOverToAnotherScopeAndToDefault)
{
    tbs_oid_t s3 = vns_oid(FIRST_FREE_OID + 60);
    ASSERT_EQ(tarn_db_create_lr_scope(&s3, 7, "/vob/other"), 0);
    ASSERT_EQ(tarn_db_remove_lr_scope(&scope2_, 1, &s3), 0);
    uint32_t gn = 0;
    EXPECT_EQ(tarn_db_get_lr_scope_gn(&scope2_, &gn), 1002);
    tbs_oid_t so{};
    ASSERT_EQ(tarn_db_get_ver_scope(vob_, lnk_, &so, &gn), 0);
    EXPECT_TRUE(same_oid(so, s3));
    EXPECT_EQ(gn, 7u);
    std::vector<tna_db_scope_ver> vers;
    ASSERT_EQ(tarn_db_scope_get_versions(&s3, vers), 0);
    ASSERT_EQ(vers.size(), 2u);
    std::vector<tarn_db_scope_elem> elems;
    ASSERT_EQ(tarn_db_scope_get_elements(&s3, elems), 0);
    ASSERT_FALSE(elems.empty());
    EXPECT_TRUE(tbs_uuid_eq(&elems[0].vob_uuid, &vob_uuid_));
    tbs_oid_t a_elem = vns_oid(A_ELEM);
    EXPECT_TRUE(same_oid(elems[0].elem_oid, a_elem));

    // To the default scope, keeping the emptied record.
    ASSERT_EQ(tarn_db_remove_lr_scope(&s3, 0, nullptr), 0);
    ASSERT_EQ(tarn_db_get_ver_scope(vob_, lnk_, &so, &gn), 0);
    EXPECT_TRUE(tna_db_is_def_scope(&so));
    EXPECT_EQ(gn, def_gn_);
    int empty = 0;
    ASSERT_EQ(tarn_db_is_lr_scope_empty(&s3, &empty), 0);
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(tarn_db_remove_lr_scope(&scope2_, 1, nullptr), 1002);
}

TEST_F(ScopeTest, DeleteScopeRemovesWhatItLoaded)
{
    uint32_t d = 0, f = 0;
    scope2_dir(&d, &f);
    set_dir_rec(src_, 1, 0);
    ASSERT_EQ(tarn_db_delete_lr_scope(&scope2_), 0);
    uint32_t gn = 0, id = 0;
    EXPECT_EQ(tarn_db_get_lr_scope_gn(&scope2_, &gn), 1002);
    vob_mtype_t mt{};
    EXPECT_EQ(tarn_db_obj_get_mtype(vob_, d, &mt), 1002);
    EXPECT_EQ(tarn_db_obj_get_mtype(vob_, f, &mt), 1002);
    EXPECT_EQ(tarn_db_obj_get_mtype(vob_, lnk_, &mt), 1002);
    tbs_oid_t so{};
    EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, root_, "a_hard", &id, &mt, &so, &gn), 0);
    // The directories that lost names must be read again.
    int done = 1;
    ASSERT_EQ(tarn_db_ver_get_readdir_done(vob_, src_, &done, &so, &gn), 0);
    EXPECT_EQ(done, 0);
}

// A load rule's refusal record is stored by the rule's end in its own
// transaction, replaced by the next end given one, and goes with the
// scope; a scope as an earlier release wrote it has none. A scope whose
// long name has a byte stream of its own keeps its name.
TEST_F(ScopeTest, RefusalRecordIsStoredByTheEndAndGoesWithTheScope)
{
    const std::string long_name = "/vob/" + std::string(300, 'n');
    const tbs_oid_t long_named = vns_oid(FIRST_FREE_OID + 70);
    ASSERT_EQ(tarn_db_create_lr_scope(&long_named, 1, long_name.c_str()), 0);
    const struct {
        const char *name;
        tbs_oid_t oid;
        std::string scope_name;
    } scopes[] = {{"short name", scope2_, "/vob/src"}, {"long name", long_named, long_name}};
    const std::string first = "whole=0\nwhy\t/vob/src/" + std::string(2000, 'p') + "\n";
    const std::string second = "whole=1\nwhy\t/vob/src/q\n";
    for (const auto &c : scopes) {
        SCOPED_TRACE(c.name);
        std::string got = "unread";
        ASSERT_EQ(tarn_db_get_lr_scope_refusals(&c.oid, &got), 0);
        EXPECT_EQ(std::string(), got) << "a scope written without a record";
        uint32_t gn = 0;
        ASSERT_EQ(tarn_db_get_lr_scope_gn(&c.oid, &gn), 0);
        for (const std::string *text : {&first, &second, &first}) {
            ASSERT_EQ(tarn_db_begin_lr_scope_update(&c.oid, gn + 1), 0);
            ASSERT_EQ(tarn_db_end_lr_scope_update_since(&c.oid, gn + 1, gn, nullptr, text), 0);
            ++gn;
            ASSERT_EQ(tarn_db_get_lr_scope_refusals(&c.oid, &got), 0);
            EXPECT_EQ(*text, got);
        }
        // An end given no record keeps it; one given "" clears it.
        ASSERT_EQ(tarn_db_end_lr_scope_update_since(&c.oid, gn, gn, nullptr, nullptr), 0);
        ASSERT_EQ(tarn_db_get_lr_scope_refusals(&c.oid, &got), 0);
        EXPECT_EQ(first, got);
        tarn_scope_t named{};
        ASSERT_EQ(tarn_db_get_scope_by_name(c.scope_name.c_str(), &named), 0);
        EXPECT_TRUE(same_oid(named.scope_oid, c.oid));
        EXPECT_EQ(0, scope_rec(c.oid).load_flags & ~TNA_DB_SCOPE_HAS_REFUSALS);
        const std::string empty;
        ASSERT_EQ(tarn_db_end_lr_scope_update_since(&c.oid, gn, gn, nullptr, &empty), 0);
        ASSERT_EQ(tarn_db_get_lr_scope_refusals(&c.oid, &got), 0);
        EXPECT_EQ(std::string(), got);
        EXPECT_EQ(0, scope_rec(c.oid).load_flags);
        // Stored again, it goes with the scope: one made again at the oid
        // has none.
        ASSERT_EQ(tarn_db_end_lr_scope_update_since(&c.oid, gn, gn, nullptr, &first), 0);
        ASSERT_EQ(tarn_db_delete_lr_scope(&c.oid), 0);
        ASSERT_EQ(tarn_db_create_lr_scope(&c.oid, 1, c.scope_name.c_str()), 0);
        ASSERT_EQ(tarn_db_get_lr_scope_refusals(&c.oid, &got), 0);
        EXPECT_EQ(std::string(), got);
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// A scope made again where a cleared one stood (a Restore clears the
// database in place and loads the rules again) has no refusal record of the
// old one: the record its end writes is the one read back.
TEST_F(ScopeTest, AScopeMadeAgainAfterAClearReadsItsOwnRefusalRecord)
{
    const std::string old_names = "whole=0\nwhy\t/vob/src/" + std::string(300, 'b') + "/x\n";
    const std::string whole = "whole=1\n";
    const struct {
        const char *name;
        std::function<int(uint32_t scope_dba)> clear;
    } clears[] = {
        {"the clean-up", [](uint32_t) { return tarn_db_cleanup_vns_recs(1); }},
        // What a clean-up of an earlier build left: the record gone, its
        // refusal stream kept.
        {"the record alone deleted", [](uint32_t dba) { return in_write([&] { return tna_db_vns_rec_delete(dba); }); }},
    };
    // The one rule: the slot the clear frees is the one taken again.
    ASSERT_EQ(tarn_db_delete_lr_scope(&scope2_), 0);
    for (const auto &c : clears) {
        SCOPED_TRACE(c.name);
        const tbs_oid_t oid = vns_oid(FIRST_FREE_OID + 80);
        ASSERT_EQ(tarn_db_create_lr_scope(&oid, 1, "/vob/src"), 0);
        ASSERT_EQ(tarn_db_begin_lr_scope_update(&oid, 2), 0);
        ASSERT_EQ(tarn_db_end_lr_scope_update_since(&oid, 2, 1, nullptr, &old_names), 0);
        uint32_t was = 0;
        ASSERT_EQ(in_write([&] { return tna_db_lookup_lr_scope_oid(&oid, &was); }), 0);
        ASSERT_EQ(c.clear(was), 0);
        ASSERT_EQ(tarn_db_create_lr_scope(&oid, 1, "/vob/src"), 0);
        uint32_t now = 0;
        ASSERT_EQ(in_write([&] { return tna_db_lookup_lr_scope_oid(&oid, &now); }), 0);
        ASSERT_EQ(was, now) << "the scope should be made again in the slot it left";
        std::string got = "unread";
        ASSERT_EQ(tarn_db_get_lr_scope_refusals(&oid, &got), 0);
        EXPECT_EQ(std::string(), got);
        for (const std::string *text : {&whole, &old_names, &whole}) {
            ASSERT_EQ(tarn_db_begin_lr_scope_update(&oid, 2), 0);
            ASSERT_EQ(tarn_db_end_lr_scope_update_since(&oid, 2, 1, nullptr, text), 0);
            ASSERT_EQ(tarn_db_get_lr_scope_refusals(&oid, &got), 0);
            EXPECT_EQ(*text, got);
        }
        ASSERT_EQ(tarn_db_delete_lr_scope(&oid), 0);
    }
}

TEST_F(ScopeTest, ViewRecordIsKeptSingle)
{
    uint32_t gn = 0;
    EXPECT_EQ(tarn_db_get_vns_view_gn(&gn), 1002);
    EXPECT_EQ(tarn_db_set_vns_view_gn(3), 1002);
    tbs_uuid_t u{};
    u.time_low = 0x77;
    ASSERT_EQ(tarn_db_create_vns_view(&u, 5), 0);
    ASSERT_EQ(tarn_db_create_vns_view(&u, 6), 0);
    ASSERT_EQ(tarn_db_get_vns_view_gn(&gn), 0);
    EXPECT_EQ(gn, 6u);
    ASSERT_EQ(tarn_db_set_vns_view_gn(9), 0);
    ASSERT_EQ(tarn_db_get_vns_view_gn(&gn), 0);
    EXPECT_EQ(gn, 9u);
    int records = 0, exists = 0;
    ASSERT_EQ(in_write([&] {
                  exists = tna_db_vns_view_exist();
                  for (int s = d_recfrst(VNS_VIEW, &view_db_task, CURR_DB); s == 0;
                       s = d_recnext(&view_db_task, CURR_DB))
                      ++records;
                  return 0;
              }),
              0);
    EXPECT_EQ(records, 1);
    EXPECT_EQ(exists, 1);
}

TEST_F(ScopeTest, CleanupFailureIsReturnedAndRolledBack)
{
    // A scope whose name stream cannot be deleted fails the last step, after
    // every version and entry has gone: the whole clean-up must roll back.
    auto set_stream = [&](uint32_t bytes) {
        return in_write([&] {
            uint32_t dba = 0;
            tna_db_lr_scope_rec r{};
            int rc = tna_db_lookup_lr_scope_oid(&scope2_, &dba);
            if (rc == 0)
                rc = tna_db_vns_read(dba, LR_SCOPE, &r, "test");
            r.name_bytes = bytes;
            return rc != 0 ? rc : tna_db_vns_write(dba, &r, "test");
        });
    };
    ASSERT_EQ(set_stream(vob_dba_), 0);
    EXPECT_NE(tarn_db_cleanup_vns_recs(0), 0);
    ASSERT_EQ(set_stream(0), 0);
    uint32_t id = 0, gn = 0;
    tbs_oid_t a_ver = vns_oid(A_VER);
    EXPECT_EQ(tarn_db_vns_ver_lookup(vob_, &a_ver, &id), 0);
    EXPECT_EQ(id, a_);
    EXPECT_EQ(tarn_db_vob_has_root_dir(vob_), 1);
    EXPECT_EQ(tarn_db_get_lr_scope_gn(&scope2_, &gn), 0);
}

TEST_F(ScopeTest, CleanupKeepsElementsUnlessAll)
{
    ASSERT_EQ(tarn_db_cleanup_vns_recs(0), 0);
    uint32_t id = 0, gn = 0;
    tbs_oid_t a_elem = vns_oid(A_ELEM), a_ver = vns_oid(A_VER);
    EXPECT_EQ(tarn_db_vns_elem_lookup(vob_, &a_elem, &id), 0);
    EXPECT_EQ(id, a_elem_);
    EXPECT_EQ(tarn_db_vns_ver_lookup(vob_, &a_ver, &id), 1002);
    EXPECT_EQ(tarn_db_vob_has_root_dir(vob_), 0);
    EXPECT_EQ(tarn_db_get_lr_scope_gn(&scope2_, &gn), 1002);
    EXPECT_EQ(tarn_db_get_def_scope_gn(&gn), 0);

    // The elements are unused now; the clean-up of unused elements drops them.
    ASSERT_EQ(tarn_db_cleanup_unused_elem(), 0);
    EXPECT_EQ(tarn_db_vns_elem_lookup(vob_, &a_elem, &id), 1002);

    // Everything, with the node counter back at the start.
    elem(FIRST_FREE_OID, 5);
    ASSERT_EQ(tarn_db_cleanup_vns_recs(1), 0);
    tbs_oid_t e = vns_oid(FIRST_FREE_OID);
    EXPECT_EQ(tarn_db_vns_elem_lookup(vob_, &e, &id), 1002);
    EXPECT_EQ(elem(FIRST_FREE_OID + 1, 5), 1u);
    EXPECT_EQ(tarn_db_get_def_scope_gn(&gn), 0);
}

} // namespace
} // namespace tnadbtest
