// Creating and removing VNS objects on the fixture's name space: evil twins,
// hard links, replacing versions, busy directories, the default-scope
// survival rule, limits, link attributes, scope moves and root replacement.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_vns_create.h"
#include "odfs/tnadb/tnagent_vns_db.h"
#include "vns_fixture.h"

namespace tnadbtest {
namespace {

// Runs op in a write transaction: committed on success, abandoned otherwise.
template <class F>
int in_write(F op)
{
    int rc = tna_db_trans_start(1);
    if (rc != 0) return rc;
    rc = op();
    if (rc == 0) return tna_db_trans_end(1);
    tna_db_trans_abort(1);
    return rc;
}

class VnsCreateTest;
struct CreateCase {
    const char *name;
    void (VnsCreateTest::*run)();
};

void PrintTo(const CreateCase &c, std::ostream *os) { *os << c.name; }

class VnsCreateTest : public VnsTest, public ::testing::WithParamInterface<CreateCase> {
public:
    // A name reported for another element's directory version removes the
    // old directory with what only it held; the hard-linked a.c survives.
    // A link reported under a version's name removes the version.
    void evil_twins()
    {
        elem(FIRST_FREE_OID + 1, 2);
        uint32_t d = version(root_, FIRST_FREE_OID, FIRST_FREE_OID + 1, 3, "src", nullptr, def_gn_);
        ASSERT_NE(d, 0u);
        EXPECT_NE(d, src_);
        EXPECT_EQ(node_of(root_, "src"), d);
        for (uint32_t gone : {SRC_VER, B_VER, LNK}) EXPECT_FALSE(known(gone)) << gone;
        EXPECT_TRUE(known(A_VER));
        EXPECT_EQ(node_of(root_, "a_hard"), a_);
        EXPECT_EQ(entries(d), 0u);

        tbs_oid_t lo = vns_oid(FIRST_FREE_OID + 2);
        tbs_fstat_db_t lf = vns_attrs(TBS_FTYPE_LNK);
        uint32_t l = 0;
        ASSERT_EQ(tarn_db_create_version(vob_, root_, &lo, nullptr, 7, &time_, "x", &lf, nullptr, def_gn_, 0, &l,
                                         nullptr, nullptr),
                  1008); // a link is no version
        uint32_t n = version(d, FIRST_FREE_OID + 3, B_ELEM, 6, "n", nullptr, def_gn_);
        ASSERT_EQ(tarn_db_create_slink(vob_, d, &lo, &time_, "n", "t", &lf, nullptr, def_gn_, &l, nullptr), 0);
        EXPECT_FALSE(known(FIRST_FREE_OID + 3));
        EXPECT_NE(l, n);
        EXPECT_EQ(node_of(d, "n"), l);
    }

    // The same version under a second name is a second entry; removing one
    // name keeps the version while the other remains.
    void hard_links()
    {
        EXPECT_EQ(nlink(a_), 2u);
        int changed = 0;
        ASSERT_EQ(in_write([&] { return tna_db_remove_version(vob_dba_, a_, 6, src_, 0, &changed); }), 0);
        EXPECT_EQ(lookup(src_, "a.c"), 1002);
        EXPECT_EQ(node_of(root_, "a_hard"), a_);
        EXPECT_EQ(nlink(a_), 1u);
        ASSERT_EQ(in_write([&] { return tna_db_remove_version(vob_dba_, a_, 6, root_, 0, &changed); }), 0);
        EXPECT_FALSE(known(A_VER));
        EXPECT_EQ(changed, 0);
    }

    // A new version of the same element under an existing name moves the
    // entry, and for a directory version its contents, then drops the old
    // version. A replacing version already known elsewhere is reused.
    void replace()
    {
        uint32_t b2 = version(src_, FIRST_FREE_OID, B_ELEM, 6, "b.c", nullptr, def_gn_);
        EXPECT_NE(b2, b_);
        EXPECT_FALSE(known(B_VER));
        EXPECT_EQ(node_of(src_, "b.c"), b2);

        // a_hard moves to a version of A that "a2" already holds: the entry
        // joins it instead of making a second copy of it.
        uint32_t a2 = version(root_, FIRST_FREE_OID + 1, A_ELEM, 6, "a2", nullptr, def_gn_);
        EXPECT_EQ(version(root_, FIRST_FREE_OID + 1, A_ELEM, 6, "a_hard", nullptr, def_gn_), a2);
        EXPECT_EQ(nlink(a2), 2u);
        EXPECT_EQ(node_of(src_, "a.c"), a_);
        EXPECT_EQ(nlink(a_), 1u);

        int removed = 0;
        ASSERT_EQ(tarn_db_ver_set_readdir_done(vob_, src_, 1, &removed, nullptr), 0);
        uint32_t s2 = version(root_, FIRST_FREE_OID + 2, SRC_ELEM, 3, "src", nullptr, def_gn_, 2);
        EXPECT_NE(s2, src_);
        EXPECT_FALSE(known(SRC_VER));
        EXPECT_EQ(entries(s2), 3u);
        uint32_t n = 0;
        EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, s2, "a.c", &n, nullptr, nullptr, nullptr), 1033);
        EXPECT_EQ(n, a_);
        EXPECT_EQ(dir_rec(s2).saved, 2); // parked complete: the old one was done
    }

    // A directory version that still holds entries is not removed alone.
    void busy_directory()
    {
        EXPECT_EQ(in_write([&] { return tna_db_remove_one_ver(vob_dba_, src_, root_, 0); }), 1008);
        EXPECT_EQ(node_of(root_, "src"), src_);
        EXPECT_EQ(entries(src_), 3u);
    }

    // Removing one name of a directory version whose other names are all in
    // the default scope leaves it, stale and incomplete, with everything
    // below (two levels here) not valid and stale; while a name of another
    // scope remains it is only the name that goes.
    void default_scope_survival()
    {
        elem(FIRST_FREE_OID, 2);
        uint32_t sub = version(src_, FIRST_FREE_OID + 1, FIRST_FREE_OID, 3, "sub", nullptr, def_gn_);
        uint32_t deep = version(sub, FIRST_FREE_OID + 2, B_ELEM, 6, "deep", nullptr, def_gn_);
        uint32_t o = version(root_, FIRST_FREE_OID + 3, FIRST_FREE_OID, 3, "o", nullptr, def_gn_);
        EXPECT_EQ(version(root_, SRC_VER, SRC_ELEM, 3, "src_b", &scope2_, scope2_gn_), src_);
        EXPECT_EQ(version(o, SRC_VER, SRC_ELEM, 3, "src_c", &scope2_, scope2_gn_), src_);
        int done = 0, removed = 0;
        for (uint32_t d : {src_, sub, o}) ASSERT_EQ(tarn_db_ver_set_readdir_done(vob_, d, 1, &removed, nullptr), 0);

        int changed = 0;
        uint32_t e = entry(root_, "src_b");
        ASSERT_EQ(in_write([&] { return tna_db_remove_version(vob_dba_, src_, 3, root_, e, &changed); }), 0);
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(lookup(root_, "src_b"), 1002);
        EXPECT_EQ(stale(src_), 0);
        ASSERT_EQ(tarn_db_ver_get_readdir_done(vob_, src_, &done, nullptr, nullptr), 0);
        EXPECT_EQ(done, 1);

        // The name in o, found through its parent: only "src" (default) stays.
        ASSERT_EQ(in_write([&] { return tna_db_remove_version(vob_dba_, src_, 3, o, 0, &changed); }), 0);
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(lookup(o, "src_c"), 1002);
        uint32_t n = 0;
        EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, root_, "src", &n, nullptr, nullptr, nullptr), 1033);
        EXPECT_EQ(n, src_);
        for (uint32_t d : {src_, sub, o}) {
            ASSERT_EQ(tarn_db_ver_get_readdir_done(vob_, d, &done, nullptr, nullptr), 0);
            EXPECT_EQ(done, 0) << d;
        }
        for (uint32_t v : {src_, a_, b_, sub, deep}) EXPECT_EQ(stale(v), 1) << v;
        for (const char *name : {"a.c", "b.c", "lnk", "sub"}) {
            int valid = 1;
            ASSERT_EQ(tarn_db_ver_get_validated(vob_, src_, name, &valid), 0) << name;
            EXPECT_EQ(valid, 0) << name;
        }
        int valid = 1;
        ASSERT_EQ(tarn_db_ver_get_validated(vob_, sub, "deep", &valid), 0);
        EXPECT_EQ(valid, 0);
    }

    // Names of 256 bytes and link texts of 1024 bytes are refused.
    void limits()
    {
        std::string n255(255, 'n'), n256(256, 'n'), t1023(1023, 't'), t1024(1024, 't');
        EXPECT_NE(version(root_, FIRST_FREE_OID, A_ELEM, 6, n255.c_str(), nullptr, def_gn_), 0u);
        tbs_oid_t v = vns_oid(FIRST_FREE_OID + 1), e = vns_oid(A_ELEM), l = vns_oid(FIRST_FREE_OID + 2);
        tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_REG), lf = vns_attrs(TBS_FTYPE_LNK);
        uint32_t id = 0;
        EXPECT_EQ(tarn_db_create_version(vob_, root_, &v, &e, 6, &time_, n256.c_str(), &f, nullptr, def_gn_, 0, &id,
                                         nullptr, nullptr),
                  1084);
        EXPECT_EQ(tarn_db_create_slink(vob_, root_, &l, &time_, n256.c_str(), "t", &lf, nullptr, def_gn_, &id,
                                       nullptr),
                  1084);
        EXPECT_EQ(tarn_db_create_slink(vob_, root_, &l, &time_, "l", t1024.c_str(), &lf, nullptr, def_gn_, &id,
                                       nullptr),
                  1084);
        EXPECT_FALSE(known(FIRST_FREE_OID + 1));
        EXPECT_FALSE(known(FIRST_FREE_OID + 2));
        ASSERT_EQ(tarn_db_create_slink(vob_, root_, &l, &time_, "l", t1023.c_str(), &lf, nullptr, def_gn_, &id,
                                       nullptr),
                  0);
        std::vector<char> text(1024);
        char name[256];
        tbs_fstat_db_t got{};
        ASSERT_EQ(tarn_db_slink_get_info(vob_, id, 1024, nullptr, nullptr, name, text.data(), &got), 0);
        EXPECT_EQ(std::string(text.data()), t1023);
    }

    // A link's attributes are a link's, whatever the server sent.
    void link_attributes()
    {
        tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_REG, 0600);
        f.nlink = 9;
        f.spare = 77;
        tbs_oid_t l = vns_oid(FIRST_FREE_OID);
        uint32_t id = 0;
        ASSERT_EQ(tarn_db_create_slink(vob_, root_, &l, &time_, "l", "target", &f, nullptr, def_gn_, &id, nullptr),
                  0);
        tbs_fstat_db_t got{};
        char name[64], text[64];
        ASSERT_EQ(tarn_db_slink_get_info(vob_, id, sizeof name, nullptr, nullptr, name, text, &got), 0);
        EXPECT_EQ(got.type, 5u);
        EXPECT_EQ(got.mode, 0777u);
        EXPECT_EQ(got.nlink, 1u);
        EXPECT_STREQ(text, "target");
    }

    // A directory reported again in the default scope takes its subtree
    // there; one reported again in the same scope only settles its gn.
    void scope_moves()
    {
        uint32_t d = version(root_, FIRST_FREE_OID, SRC_ELEM, 3, "d", &scope2_, scope2_gn_);
        uint32_t x = version(d, FIRST_FREE_OID + 1, B_ELEM, 6, "x", &scope2_, scope2_gn_);
        ASSERT_NE(x, 0u);
        EXPECT_EQ(version(root_, FIRST_FREE_OID, SRC_ELEM, 3, "d", &scope2_, scope2_gn_ + 1), d);
        tbs_oid_t s{};
        uint32_t gn = 0;
        ASSERT_EQ(tarn_db_get_ver_scope(vob_, x, &s, &gn), 0);
        EXPECT_TRUE(tbs_oid_eq(&s, &scope2_));
        EXPECT_EQ(version(root_, FIRST_FREE_OID, SRC_ELEM, 3, "d", nullptr, def_gn_), d);
        ASSERT_EQ(tarn_db_get_ver_scope(vob_, d, &s, &gn), 0);
        EXPECT_TRUE(tna_db_is_def_scope(&s));
        ASSERT_EQ(tarn_db_get_ver_scope(vob_, x, &s, &gn), 0);
        EXPECT_TRUE(tna_db_is_def_scope(&s));
    }

    // A name answered on demand comes with a null scope and the server's
    // gn, which may be older than the view's. Whatever the creation finds
    // under the name (nothing, the same version, another version of the
    // element, the same link, the VOB root), the entry goes to the default
    // scope. A name it brings takes the default scope's current gn, so it is
    // not stale once written; a name the view held keeps its own, for only
    // an update confirms a name (one an update never committed stays
    // unconfirmed); an explicit scope keeps the gn given.
    void null_scope_takes_default_gn()
    {
        const uint32_t old_gn = def_gn_, now = def_gn_ + 5;
        ASSERT_EQ(tarn_db_begin_def_scope(now), 0);
        tbs_oid_t lo = vns_oid(LNK), rv = vns_oid(ROOT_VER), re = vns_oid(ROOT_ELEM);
        tbs_fstat_db_t lf = vns_attrs(TBS_FTYPE_LNK), dir = vns_attrs(TBS_FTYPE_DIR, 0755);
        uint32_t id = 0;
        ASSERT_NE(version(src_, B_VER, B_ELEM, 6, "b.c", nullptr, old_gn), 0u);
        ASSERT_NE(version(src_, A_VER, A_ELEM, 6, "a.c", nullptr, old_gn), 0u); // from scope2_
        ASSERT_NE(version(root_, FIRST_FREE_OID, A_ELEM, 6, "a_hard", nullptr, old_gn), a_);
        ASSERT_NE(version(root_, FIRST_FREE_OID + 1, B_ELEM, 6, "new.c", nullptr, old_gn), 0u);
        ASSERT_EQ(tarn_db_create_slink(vob_, src_, &lo, &time_, "lnk", "a.c", &lf, nullptr, old_gn, &id, nullptr), 0);
        ASSERT_EQ(tarn_db_create_root_dir(vob_, &rv, &re, &time_, &dir, nullptr, old_gn, 0, &id), 0);
        struct Name {
            uint32_t dir;
            const char *name;
            uint32_t gn;
        };
        for (const Name &n : {Name{src_, "b.c", old_gn}, Name{src_, "a.c", scope2_gn_}, Name{root_, "a_hard", old_gn},
                              Name{root_, "new.c", now}, Name{src_, "lnk", scope2_gn_}}) {
            uint32_t node = 0, gn = 0;
            tbs_oid_t s{};
            ASSERT_EQ(tarn_db_vns_ver_lookup_name(vob_, n.dir, n.name, &node, nullptr, &s, &gn), 0) << n.name;
            EXPECT_EQ(gn, n.gn) << n.name;
            EXPECT_TRUE(tna_db_is_def_scope(&s)) << n.name;
        }
        uint32_t root = 0, gn = 0;
        ASSERT_EQ(tarn_db_get_root_dir(vob_, &root, &gn), 0);
        EXPECT_EQ(gn, old_gn);

        ASSERT_NE(version(src_, B_VER, B_ELEM, 6, "b.c", &scope2_, now - 1), 0u);
        uint32_t node = 0;
        ASSERT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "b.c", &node, nullptr, nullptr, &gn), 0);
        EXPECT_EQ(gn, now - 1);
    }

    // The root reported again is the same; a new version of its element
    // takes its entry and its contents.
    void root_replace()
    {
        tbs_oid_t rv = vns_oid(ROOT_VER), re = vns_oid(ROOT_ELEM), nv = vns_oid(FIRST_FREE_OID);
        tbs_fstat_db_t dir = vns_attrs(TBS_FTYPE_DIR, 0755);
        uint32_t id = 0, gn = 0;
        ASSERT_EQ(tarn_db_create_root_dir(vob_, &rv, &re, &time_, &dir, nullptr, def_gn_, 0, &id), 0);
        EXPECT_EQ(id, root_);
        ASSERT_EQ(tarn_db_create_root_dir(vob_, &nv, &re, &time_, &dir, nullptr, def_gn_, 0, &id), 0);
        EXPECT_NE(id, root_);
        EXPECT_FALSE(known(ROOT_VER));
        uint32_t now = 0;
        ASSERT_EQ(tarn_db_get_root_dir(vob_, &now, &gn), 0);
        EXPECT_EQ(now, id);
        uint32_t n = 0;
        EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, id, "src", &n, nullptr, nullptr, nullptr), 1033);
        EXPECT_EQ(n, src_);
    }

    // Deleting by node id: elements and bad handles are refused; a directory
    // goes with its subtree, a hard-linked version keeps its other name.
    void delete_by_nodeid()
    {
        EXPECT_EQ(in_write([&] { return tna_db_delete_vns_ver(vob_, a_elem_); }), 1002);
        EXPECT_EQ(in_write([&] { return tna_db_delete_vns_ver(0, b_); }), 1002);
        EXPECT_EQ(in_write([&] { return tna_db_delete_vns_ver(vob_dba_, b_); }), 1008);
        ASSERT_EQ(in_write([&] { return tna_db_delete_vns_ver(vob_, src_); }), 0);
        for (uint32_t gone : {SRC_VER, B_VER, LNK}) EXPECT_FALSE(known(gone)) << gone;
        EXPECT_EQ(node_of(root_, "a_hard"), a_);
        EXPECT_EQ(nlink(a_), 1u);
        uint32_t root = 0, gn = 0;
        ASSERT_EQ(tarn_db_get_root_dir(vob_, &root, &gn), 0);
        EXPECT_EQ(root, root_);
    }

protected:
    int lookup(uint32_t dir, const char *name)
    {
        uint32_t n = 0;
        return tarn_db_vns_ver_lookup_name(vob_, dir, name, &n, nullptr, nullptr, nullptr);
    }
    uint32_t node_of(uint32_t dir, const char *name)
    {
        uint32_t n = 0;
        EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, dir, name, &n, nullptr, nullptr, nullptr), 0) << name;
        return n;
    }
    bool known(uint32_t oid)
    {
        tbs_oid_t o = vns_oid(oid);
        uint32_t n = 0;
        vob_mtype_t mt = 0;
        int rc = tarn_db_obj_lookup(vob_, &o, &n, &mt);
        EXPECT_TRUE(rc == 0 || rc == 1002) << rc;
        return rc == 0;
    }
    size_t entries(uint32_t dir)
    {
        std::vector<tna_db_sub_ver> list;
        EXPECT_EQ(tarn_db_ver_get_sub_vers_dbid(vob_, dir, list), 0);
        return list.size();
    }
    uint32_t nlink(uint32_t nodeid)
    {
        tbs_fstat_db_t f{};
        EXPECT_EQ(tarn_db_ver_get_vstat(vob_, nodeid, nullptr, nullptr, nullptr, &f, nullptr, nullptr), 0);
        return f.nlink;
    }
    int stale(uint32_t nodeid)
    {
        int s = -1;
        EXPECT_EQ(tarn_db_ver_get_stale(vob_, nodeid, &s), 0);
        return s;
    }
    // The address of the entry name in dir, 0 when none.
    uint32_t entry(uint32_t dir, const char *name)
    {
        int found = 0;
        uint32_t dba = 0;
        EXPECT_EQ(tna_db_trans_start(0), 0);
        EXPECT_EQ(tna_db_dir_ver_ent_lookup_name(vob_dba_, dir, name, &found, &dba), 0);
        tna_db_trans_end(0);
        return found ? dba : 0;
    }
    tna_db_dir_ver_rec dir_rec(uint32_t dir)
    {
        tna_db_dir_ver_rec r{};
        int found = 0;
        uint32_t dba = 0;
        EXPECT_EQ(tna_db_trans_start(0), 0);
        EXPECT_EQ(tna_db_dir_ver_lookup(vob_dba_, dir, &found, &dba), 0);
        EXPECT_EQ(found, 1);
        if (found) {
            EXPECT_EQ(tna_db_vns_read(dba, DIR_VER, &r, "DIR_VER"), 0);
        }
        tna_db_trans_end(0);
        return r;
    }
};

TEST_P(VnsCreateTest, Case) { (this->*GetParam().run)(); }

const CreateCase kCases[] = {
    {"EvilTwins", &VnsCreateTest::evil_twins},
    {"HardLinks", &VnsCreateTest::hard_links},
    {"Replace", &VnsCreateTest::replace},
    {"BusyDirectory", &VnsCreateTest::busy_directory},
    {"DefaultScopeSurvival", &VnsCreateTest::default_scope_survival},
    {"Limits", &VnsCreateTest::limits},
    {"LinkAttributes", &VnsCreateTest::link_attributes},
    {"ScopeMoves", &VnsCreateTest::scope_moves},
    {"NullScopeTakesDefaultGn", &VnsCreateTest::null_scope_takes_default_gn},
    {"RootReplace", &VnsCreateTest::root_replace},
    {"DeleteByNodeid", &VnsCreateTest::delete_by_nodeid},
};

INSTANTIATE_TEST_SUITE_P(Vns, VnsCreateTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CreateCase> &i) { return std::string(i.param.name); });

} // namespace
} // namespace tnadbtest
