// A randomised model of creation and removal: thousands of random creations
// (new names, hard links, evil twins, replacements), removals and scope
// begin/end steps, each checked against a map of (directory, name) -> object
// and the invariant checker.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_vns_create.h"
#include "odfs/tnadb/tnagent_vns_db.h"
#include "vns_fixture.h"

namespace tnadbtest {
namespace {

// Runs a long random sequence of creations, removals and scope updates and repeats each step on a
// small in-memory model. The model keeps two maps that must agree, from oid to object with its
// names and from directory and name to oid. Each step calls the database first, then changes the
// model using the node id the database returned, and then compares both in full. The oid ranges
// are kept small for files and links so that the same object often returns under another name,
// while directory versions take fresh numbers from a counter.
enum : uint32_t {
    FILE_ELEM = 1000, // + 0..2, kind 5
    DIR_ELEM = 1100,  // + 0..1, kind 2
    ROOT_ELEM_OID = 1200,
    ROOT_VER_OID = 1201,
    FILE_VER = 2000,  // + element * 10 + 0..3
    LINK = 3000,      // + 0..4
    DIR_VER_OID = 5000, // + a counter: every directory version is new
    SCOPE_OID = 9000
};
// Four versions fit within the stride of 10 between elements, so the ranges cannot overlap:
// element 2, version 3 is oid 2023, and its element is 1002.
const int kFileElems = 3, kDirElems = 2, kFileVers = 4, kLinks = 5, kSteps = 3000;
const char *const kNames[] = {"a", "b", "c", "d", "e", "f"};

using Key = std::pair<uint32_t, std::string>; // (directory node id, name)

// The node id is the one the database answered, not a prediction. An object lives as long as names
// is not empty, except for the root, which has no name and is never removed.
struct MObj {
    uint32_t node = 0;
    int mtype = 0;
    uint32_t elem = 0; // element oid; 0 for links
    std::set<Key> names;
};

class VnsModelTest : public ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create();
        reset_fake();
        ASSERT_EQ(tarn_db_create_def_scope(), 0);
        ASSERT_EQ(tarn_db_get_def_scope_gn(&def_gn_), 0);
        tbs_uuid_t u{};
        u.time_low = 0xB0B;
        ASSERT_EQ(tna_db_trans_start(1), 0);
        ASSERT_EQ(tna_db_vob_create(&u, ":", &vob_), 0);
        ASSERT_EQ(tna_db_trans_end(1), 0);
        vob_dba_ = vob_ & ~TNA_DB_DBID_BIT;
        scope2_ = vns_oid(SCOPE_OID);
        ASSERT_EQ(tarn_db_create_lr_scope(&scope2_, 1, "/vob/model"), 0);
        ASSERT_EQ(tarn_db_get_lr_scope_gn(&scope2_, &scope2_gn_), 0);
        for (int i = 0; i < kFileElems; ++i) add_elem(FILE_ELEM + i, 5);
        // The loop runs one past the directory elements: 1100, 1101, and then the root's element
        // 1200 for i = 2.
        for (int i = 0; i <= kDirElems; ++i) add_elem(i == kDirElems ? ROOT_ELEM_OID : DIR_ELEM + i, 2);
        tbs_oid_t rv = vns_oid(ROOT_VER_OID), re = vns_oid(ROOT_ELEM_OID);
        tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_DIR, 0755);
        ASSERT_EQ(tarn_db_create_root_dir(vob_, &rv, &re, &time_, &f, nullptr, def_gn_, 0, &root_), 0);
        objs_[ROOT_VER_OID] = MObj{root_, 3, ROOT_ELEM_OID, {}};
        ever_.insert(ROOT_VER_OID);
    }
    void TearDown() override
    {
        if (db_state[0] != '\0') {
            EXPECT_EQ(vns_check_invariants(), "");
        }
        reset_fake();
        ViewDbTest::TearDown();
    }
    void add_elem(uint32_t oid, vob_mtype_t mtype)
    {
        tbs_oid_t o = vns_oid(oid);
        tbs_fstat_db_t f = vns_attrs(mtype == 2 ? TBS_FTYPE_DIR : TBS_FTYPE_REG);
        uint32_t id = 0;
        ASSERT_EQ(tarn_db_create_vns_elem(vob_, &o, &time_, &f, mtype, 0, &id), 0);
    }

    // ---- the model
    void m_remove(const Key &k)
    {
        // The oid is copied before the name goes. The key passed in must not refer into names_
        // itself, because it is used again after that entry has been erased.
        uint32_t oid = names_.at(k);
        names_.erase(k);
        MObj &o = objs_.at(oid);
        size_t had = o.names.size();
        o.names.erase(k);
        if (o.mtype == 3 && had < 2) {
            // The keys below the directory are collected first, since each recursive call erases
            // from names_ and would upset a loop over it. A file inside that has another name
            // elsewhere loses just this one and stays alive.
            std::vector<Key> below;
            for (const auto &n : names_)
                if (n.first.first == o.node) below.push_back(n.first);
            for (const Key &b : below) m_remove(b);
            objs_.erase(oid);
        } else if (o.names.empty()) {
            objs_.erase(oid);
        }
    }
    bool node_in_use(uint32_t node) const
    {
        for (const auto &o : objs_)
            if (o.second.node == node) return true;
        return false;
    }
    // What a report of (oid, kind, element) under k must have done, given the
    // node id the database answered.
    void m_create(const Key &k, uint32_t oid, int mtype, uint32_t elem, uint32_t got)
    {
        // Three things can happen to a taken name. Version 2011 over 2003 differs in element, so
        // the old one is removed and the loop then finds the name free; 2003 again changes
        // nothing; 2001 over 2003 replaces it. Links all have element 0, so one link over another
        // is a replacement.
        for (auto it = names_.find(k); it != names_.end(); it = names_.find(k)) {
            MObj &old = objs_.at(it->second);
            if (old.mtype != mtype || old.elem != elem) { // evil twin
                m_remove(k);
                continue;
            }
            if (it->second == oid) { // the same object again
                EXPECT_EQ(got, old.node);
                return;
            }
            // Replace: the name (and a directory's contents) move over.
            uint32_t old_oid = it->second, old_node = old.node;
            old.names.erase(k);
            auto known = objs_.find(oid);
            if (known != objs_.end()) {
                EXPECT_EQ(got, known->second.node);
                known->second.names.insert(k);
            } else {
                // The replaced object is still in objs_ at this point, so the new version must
                // also get a node id different from the old one's.
                EXPECT_FALSE(node_in_use(got));
                objs_[oid] = MObj{got, mtype, elem, {k}};
                ever_.insert(oid);
            }
            names_[k] = oid;
            if (mtype == 3) {
                // Names are keyed by the directory's node id, so a new directory version means new
                // keys: with old node 7 and new node 12, (7, a) becomes (12, a). Both maps are
                // updated, and the list is taken first because names_ changes meanwhile.
                std::vector<std::pair<Key, uint32_t>> moved;
                for (const auto &n : names_)
                    if (n.first.first == old_node) moved.push_back(n);
                for (const auto &m : moved) {
                    names_.erase(m.first);
                    Key nk{got, m.first.second};
                    names_[nk] = m.second;
                    objs_.at(m.second).names.erase(m.first);
                    objs_.at(m.second).names.insert(nk);
                }
            }
            // The replaced object goes only if this was its last name; a file that is hard linked
            // elsewhere stays.
            if (objs_.at(old_oid).names.empty()) objs_.erase(old_oid);
            return;
        }
        auto known = objs_.find(oid);
        if (known != objs_.end()) { // a hard link
            EXPECT_EQ(got, known->second.node);
            known->second.names.insert(k);
        } else {
            EXPECT_FALSE(node_in_use(got));
            objs_[oid] = MObj{got, mtype, elem, {k}};
            ever_.insert(oid);
        }
        names_[k] = oid;
    }

    // ---- the database against the model
    void verify()
    {
        // Each live directory starts at 0, so empty ones are listed too. Finding every modelled
        // name and then matching the count also rules out extra names in the database.
        std::map<uint32_t, size_t> per_dir;
        for (const auto &o : objs_)
            if (o.second.mtype == 3) per_dir[o.second.node] = 0;
        for (const auto &n : names_) {
            const MObj &o = objs_.at(n.second);
            uint32_t node = 0;
            vob_mtype_t mt = 0;
            int rc = tarn_db_vns_ver_lookup_name(vob_, n.first.first, n.first.second.c_str(), &node, &mt, nullptr,
                                                 nullptr);
            EXPECT_TRUE(rc == 0 || rc == 1033) << n.first.first << "/" << n.first.second << ": " << rc;
            EXPECT_EQ(node, o.node) << n.first.first << "/" << n.first.second;
            EXPECT_EQ(mt, o.mtype) << n.first.first << "/" << n.first.second;
            ++per_dir[n.first.first];
        }
        for (const auto &d : per_dir) {
            std::vector<tna_db_sub_ver> list;
            EXPECT_EQ(tarn_db_ver_get_sub_vers_dbid(vob_, d.first, list), 0);
            EXPECT_EQ(list.size(), d.second) << "directory " << d.first;
        }
        // ever_ never shrinks, so objects removed long ago are looked up as well and must answer
        // 1002 until they are created again.
        for (uint32_t oid : ever_) {
            tbs_oid_t o = vns_oid(oid);
            uint32_t node = 0;
            vob_mtype_t mt = 0;
            int rc = tarn_db_obj_lookup(vob_, &o, &node, &mt);
            EXPECT_EQ(rc, objs_.count(oid) != 0 ? 0 : 1002) << "oid " << oid;
        }
    }

    std::vector<uint32_t> dirs() const
    {
        std::vector<uint32_t> out;
        for (const auto &o : objs_)
            if (o.second.mtype == 3) out.push_back(o.second.node);
        return out;
    }

    uint32_t vob_ = 0, vob_dba_ = 0, root_ = 0, def_gn_ = 0, scope2_gn_ = 0;
    tbs_oid_t scope2_{};
    ks_timeval_t time_{3000, 0};
    std::map<uint32_t, MObj> objs_;
    std::map<Key, uint32_t> names_;
    std::set<uint32_t> ever_;
};

TEST_F(VnsModelTest, RandomStepsMatchTheModel)
{
    // A fixed seed and plain remainders, without a library distribution, give the same steps on
    // each run, so a reported step number can be reproduced.
    std::mt19937 rng(20261213);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    uint32_t next_dir = DIR_VER_OID;
    int counts[5] = {};
    for (int step = 0; step < kSteps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        int op = pick(100);
        // 75 falls in the link range, 60 to 77, so above 80 names each creating step makes a link.
        // No new directories appear then, and a link put on a directory's name removes everything
        // below it.
        if (names_.size() > 80 && op < 75) op = 75; // keep the name space small
        bool other_scope = pick(10) < 3;
        const tbs_oid_t *scope = other_scope ? &scope2_ : nullptr;
        uint32_t gn = other_scope ? scope2_gn_ : def_gn_;
        std::vector<uint32_t> ds = dirs();
        Key k{ds[pick(static_cast<int>(ds.size()))], kNames[pick(6)]};
        uint32_t got = 0;
        if (op < 78) {
            // A version, a directory version or a link under k.
            int kind = op < 40 ? 6 : op < 60 ? 3 : 7;
            uint32_t oid = 0, elem = 0;
            tbs_fstat_db_t f = vns_attrs(kind == 3 ? TBS_FTYPE_DIR : kind == 7 ? TBS_FTYPE_LNK : TBS_FTYPE_REG);
            tbs_oid_t o, e;
            int rc = 0;
            if (kind == 7) {
                oid = LINK + pick(kLinks);
                o = vns_oid(oid);
                rc = tarn_db_create_slink(vob_, k.first, &o, &time_, k.second.c_str(), "t", &f, scope, gn, &got,
                                          nullptr);
            } else {
                if (kind == 6) {
                    int el = pick(kFileElems);
                    elem = FILE_ELEM + el;
                    oid = FILE_VER + el * 10 + pick(kFileVers);
                } else {
                    // Over a directory: mostly the same one again or a new
                    // version of its element, now and then an evil twin.
                    auto at = names_.find(k);
                    // Of 20 draws, 10 report the same directory again, 7 bring a new version of
                    // its element, and 3 go on to a random element, which is usually an evil twin.
                    // An existing directory oid is reused only at its own name, so no directory
                    // gets a second name.
                    int r = pick(20);
                    if (at != names_.end() && objs_.at(at->second).mtype == 3 && r < 17) {
                        elem = objs_.at(at->second).elem;
                        oid = r < 10 ? at->second : next_dir++;
                    } else {
                        oid = next_dir++;
                        elem = DIR_ELEM + pick(kDirElems);
                    }
                }
                o = vns_oid(oid);
                e = vns_oid(elem);
                rc = tarn_db_create_version(vob_, k.first, &o, &e, kind, &time_, k.second.c_str(), &f, scope, gn,
                                            pick(3), &got, nullptr, nullptr);
            }
            ASSERT_EQ(rc, 0) << "kind " << kind << " oid " << oid << " at " << k.first << "/" << k.second;
            m_create(k, oid, kind, elem, got);
            ++counts[kind == 7 ? 2 : kind == 3 ? 1 : 0];
        } else if (op < 90) {
            if (names_.empty()) continue;
            auto it = names_.begin();
            std::advance(it, pick(static_cast<int>(names_.size())));
            // The key is copied because m_remove erases the entry the iterator points to.
            Key rk = it->first;
            const MObj &o = objs_.at(it->second);
            int found = 0, changed = 0;
            uint32_t dba = 0;
            // Removal is called on the record layer, so it needs its own write transaction and the
            // record address instead of the handle. The entry is looked up inside that same
            // transaction.
            ASSERT_EQ(tna_db_trans_start(1), 0);
            int rc = tna_db_dir_ver_ent_lookup_name(vob_dba_, rk.first, rk.second.c_str(), &found, &dba);
            if (rc == 0 && found) rc = tna_db_remove_version(vob_dba_, o.node, o.mtype, rk.first, dba, &changed);
            if (rc == 0) {
                rc = tna_db_trans_end(1);
            } else {
                tna_db_trans_abort(1);
            }
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(found, 1);
            m_remove(rk);
            ++counts[3];
        } else {
            // A scope's update begins and ends: nothing is marked, so the
            // name space stays as it is.
            if (other_scope) {
                // The number is raised first and used for both begin and end, and later creations
                // in this scope pass the new value.
                ++scope2_gn_;
                ASSERT_EQ(tarn_db_begin_lr_scope_update(&scope2_, scope2_gn_), 0);
                ASSERT_EQ(tarn_db_end_lr_scope_update(&scope2_, scope2_gn_), 0);
            } else {
                ++def_gn_;
                ASSERT_EQ(tarn_db_begin_def_scope(def_gn_), 0);
                ASSERT_EQ(tarn_db_end_def_scope(def_gn_), 0);
            }
            ++counts[4];
        }
        verify();
        if (step % 25 == 0) {
            EXPECT_EQ(vns_check_invariants(), "");
        }
        // The expectations in verify do not stop the run, and after one mismatch the later steps
        // would only repeat it.
        if (HasFailure()) return;
    }
    // Every kind of step ran often.
    for (int c : counts) EXPECT_GT(c, kSteps / 20);
}

} // namespace
} // namespace tnadbtest
