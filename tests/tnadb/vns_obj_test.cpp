// VNS objects: lookups by name and oid, valid / stale / readdir-done flags,
// checkouts and their finder, computed link counts, listings and attribute
// reads, all on the shared name-space fixture.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tnagent_vns_db.h"
#include "odfs/tnadb/tnagent_vns_obj.h"
#include "vns_fixture.h"

namespace tnadbtest {
namespace {

bool oid_is(const tbs_oid_t &a, const tbs_oid_t &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class VnsObjTest : public VnsTest {
protected:
    int valid_of(uint32_t nodeid)
    {
        int v = -1;
        EXPECT_EQ(tarn_db_obj_get_validated(vob_, nodeid, &v), 0);
        return v;
    }
    int entry_valid(uint32_t dir, const char *name)
    {
        int v = -1;
        EXPECT_EQ(tarn_db_ver_get_validated(vob_, dir, name, &v), 0) << name;
        return v;
    }
    int stale_of(uint32_t nodeid)
    {
        int s = -1;
        EXPECT_EQ(tarn_db_ver_get_stale(vob_, nodeid, &s), 0);
        return s;
    }
    int readdir_done(uint32_t dir)
    {
        int d = -1;
        EXPECT_EQ(tarn_db_ver_get_readdir_done(vob_, dir, &d, nullptr, nullptr), 0);
        return d;
    }
    uint32_t nlink_of(uint32_t nodeid)
    {
        tbs_fstat_db_t f{};
        EXPECT_EQ(tarn_db_ver_get_vstat(vob_, nodeid, nullptr, nullptr, nullptr, &f, nullptr, nullptr), 0);
        return f.nlink;
    }
    std::vector<tnagent_hijack_co_info> checkouts()
    {
        std::vector<tnagent_hijack_co_info> out;
        EXPECT_EQ(tarn_db_find_checkouts(out), 0);
        return out;
    }
    bool any_checkout()
    {
        bool any = true;
        EXPECT_EQ(tarn_db_has_checkouts(&any), 0);
        return any;
    }
};

// A name that is known but not valid, or that names a stale version, answers
// 1033 and still gives the node id (and the entry's scope).
TEST_F(VnsObjTest, NotValidOrStaleGives1033WithNodeId)
{
    struct Case {
        const char *what;
        uint32_t dir;
        const char *name;
        uint32_t *expect;
        bool stale_version; // else: the entry is made not valid
    } cases[] = {
        {"entry not valid", src_, "b.c", &b_, false},
        {"version stale", src_, "a.c", &a_, true},
        {"directory version stale", root_, "src", &src_, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t id = 0;
        vob_mtype_t m{};
        ASSERT_EQ(tarn_db_vns_ver_lookup_name(vob_, c.dir, c.name, &id, &m, nullptr, nullptr), 0);
        if (c.stale_version)
            ASSERT_EQ(tarn_db_ver_set_stale(vob_, *c.expect, 1), 0);
        else
            ASSERT_EQ(tarn_db_ver_set_validated(vob_, c.dir, c.name, 0), 0);
        id = 0;
        tbs_oid_t scope{};
        uint32_t gn = 0;
        EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, c.dir, c.name, &id, &m, &scope, &gn), 1033);
        EXPECT_EQ(id, *c.expect);
        EXPECT_NE(gn, 0u);
    }
    // By oid, the stale version too.
    tbs_oid_t a = vns_oid(A_VER);
    uint32_t id = 0;
    EXPECT_EQ(tarn_db_vns_ver_lookup(vob_, &a, &id), 1033);
    EXPECT_EQ(id, a_);
    // The scope and generation of a valid entry come back with it.
    tbs_oid_t scope{};
    uint32_t gn = 0;
    vob_mtype_t m{};
    EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "lnk", &id, &m, &scope, &gn), 0);
    EXPECT_EQ(id, lnk_);
    EXPECT_EQ(m, 7);
    EXPECT_TRUE(oid_is(scope, scope2_));
    EXPECT_EQ(gn, scope2_gn_);
    EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "missing", &id, &m, nullptr, nullptr), 1002);
}

// Lookups by oid answer by kind: a version lookup of an element is 1002, a
// link lookup of a version is 1008; the element lookup zeroes its id first.
TEST_F(VnsObjTest, LookupsByOidCheckTheKind)
{
    tbs_oid_t av = vns_oid(A_VER), ae = vns_oid(A_ELEM), lo = vns_oid(LNK), none = vns_oid(FIRST_FREE_OID);
    uint32_t id = 0;
    EXPECT_EQ(tarn_db_vns_ver_lookup(vob_, &av, &id), 0);
    EXPECT_EQ(id, a_);
    EXPECT_EQ(tarn_db_vns_ver_lookup(vob_, &ae, &id), 1002);
    EXPECT_EQ(tarn_db_vns_elem_lookup(vob_, &ae, &id), 0);
    EXPECT_EQ(id, a_elem_);
    id = 77;
    EXPECT_EQ(tarn_db_vns_elem_lookup(vob_, &av, &id), 1002);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(tarn_db_slink_lookup(vob_, &lo, &id), 0);
    EXPECT_EQ(id, lnk_);
    EXPECT_EQ(tarn_db_slink_lookup(vob_, &av, &id), 1008);
    EXPECT_EQ(tarn_db_vns_ver_lookup(vob_, &none, &id), 1002);

    uint32_t elem = 0, ver = 0;
    EXPECT_EQ(tarn_db_ver_get_elem(vob_, a_, &elem), 0);
    EXPECT_EQ(elem, a_elem_);
    EXPECT_EQ(tarn_db_elem_get_ver(vob_, a_elem_, &ver), 0);
    EXPECT_EQ(ver, a_);
    EXPECT_EQ(tarn_db_ver_get_elem(vob_, lnk_, &elem), 1002);

    // A known element is not created twice; its node id comes back.
    tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_REG);
    EXPECT_EQ(tarn_db_create_vns_elem(vob_, &ae, &time_, &f, 5, 0, &id), 0);
    EXPECT_EQ(id, a_elem_);
    // A known directory element keeps no checkout of its own: no failure.
    tbs_oid_t se = vns_oid(SRC_ELEM);
    tbs_fstat_db_t d = vns_attrs(TBS_FTYPE_DIR, 0755);
    EXPECT_EQ(tarn_db_create_vns_elem(vob_, &se, &time_, &d, 2, 1, &id), 0);
    EXPECT_EQ(id, src_elem_);
    // An oid held by another kind of object is a duplicate.
    EXPECT_EQ(tarn_db_create_vns_elem(vob_, &av, &time_, &f, 5, 0, &id), 1067);
}

// An element without versions is unused and goes with its object record.
TEST_F(VnsObjTest, UnusedElementRemoval)
{
    uint32_t lone = elem(FIRST_FREE_OID, 5);
    ASSERT_EQ(tna_db_trans_start(1), 0);
    int found = 0, unused = -1;
    uint32_t lone_dba = 0, a_dba = 0;
    EXPECT_EQ(tna_db_elem_lookup(vob_dba_, lone, &found, &lone_dba), 0);
    EXPECT_EQ(tna_db_elem_lookup(vob_dba_, a_elem_, &found, &a_dba), 0);
    EXPECT_EQ(tna_db_elem_is_unused(a_dba, &unused), 0);
    EXPECT_EQ(unused, 0);
    EXPECT_EQ(tna_db_elem_is_unused(lone_dba, &unused), 0);
    EXPECT_EQ(unused, 1);
    EXPECT_EQ(tna_db_remove_one_unused_elem(lone_dba), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    tbs_oid_t o = vns_oid(FIRST_FREE_OID);
    uint32_t id = 0;
    vob_mtype_t m{};
    EXPECT_EQ(tarn_db_obj_lookup(vob_, &o, &id, &m), 1002);
}

// The valid flag of a version is that of its first name; of an element, that
// of its first version's first name. Invalidating an element marks its
// versions stale and every name not valid.
TEST_F(VnsObjTest, ValidFlagsThroughVersionAndElement)
{
    EXPECT_EQ(valid_of(a_), 1);
    EXPECT_EQ(valid_of(a_elem_), 1);
    // "a_hard" is the second name: the first still decides.
    ASSERT_EQ(tarn_db_ver_set_validated(vob_, root_, "a_hard", 0), 0);
    EXPECT_EQ(valid_of(a_), 1);
    EXPECT_EQ(valid_of(a_elem_), 1);
    ASSERT_EQ(tarn_db_ver_set_validated(vob_, src_, "a.c", 0), 0);
    EXPECT_EQ(valid_of(a_), 0);
    EXPECT_EQ(valid_of(a_elem_), 0);
    EXPECT_EQ(valid_of(lnk_), 1);
    EXPECT_EQ(stale_of(a_), 0);

    ASSERT_EQ(tarn_db_obj_set_validated(vob_, a_, 1), 0);
    EXPECT_EQ(entry_valid(src_, "a.c"), 1);
    EXPECT_EQ(entry_valid(root_, "a_hard"), 1);

    ASSERT_EQ(tarn_db_obj_set_validated(vob_, b_elem_, 0), 0);
    EXPECT_EQ(entry_valid(src_, "b.c"), 0);
    EXPECT_EQ(stale_of(b_), 1);
    EXPECT_EQ(entry_valid(src_, "a.c"), 1);

    // An element without versions has no valid flag.
    uint32_t lone = elem(FIRST_FREE_OID, 5);
    int v = 0;
    EXPECT_EQ(tarn_db_obj_get_validated(vob_, lone, &v), 1002);
    EXPECT_EQ(tarn_db_ver_get_validated(vob_, src_, "missing", &v), 1002);
}

// Invalidating a directory version marks its entries not valid and its
// listing incomplete; a load done with mark puts both back.
TEST_F(VnsObjTest, DirectoryInvalidationAndLoadDone)
{
    ASSERT_EQ(tarn_db_ver_set_load_done(vob_, src_, 0), 0);
    EXPECT_EQ(readdir_done(src_), 1);
    ASSERT_EQ(tarn_db_obj_set_validated(vob_, src_, 0), 0);
    EXPECT_EQ(entry_valid(root_, "src"), 0);
    for (const char *n : {"a.c", "b.c", "lnk"}) EXPECT_EQ(entry_valid(src_, n), 0) << n;
    EXPECT_EQ(readdir_done(src_), 0);

    ASSERT_EQ(tarn_db_ver_set_load_done(vob_, src_, 1), 0);
    for (const char *n : {"a.c", "b.c", "lnk"}) EXPECT_EQ(entry_valid(src_, n), 1) << n;
    EXPECT_EQ(readdir_done(src_), 1);

    // Readdir done with nothing invalid removes nothing and names the dir.
    int removed = 1;
    tbs_oid_t oid{};
    ASSERT_EQ(tarn_db_ver_set_readdir_done(vob_, src_, 1, &removed, &oid), 0);
    EXPECT_EQ(removed, 0);
    EXPECT_TRUE(oid_is(oid, vns_oid(SRC_VER)));
    ASSERT_EQ(tarn_db_ver_set_readdir_done(vob_, src_, 0, &removed, nullptr), 0);
    EXPECT_EQ(readdir_done(src_), 0);
}

// Readdir done drops the entries that were not confirmed.
TEST_F(VnsObjTest, ReaddirDoneRemovesEntriesNotValid)
{
    ASSERT_EQ(tarn_db_ver_set_validated(vob_, src_, "b.c", 0), 0);
    int removed = 0;
    ASSERT_EQ(tarn_db_ver_set_readdir_done(vob_, src_, 1, &removed, nullptr), 0);
    EXPECT_EQ(removed, 1);
    uint32_t id = 0;
    vob_mtype_t m{};
    EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "b.c", &id, &m, nullptr, nullptr), 1002);
    EXPECT_EQ(tarn_db_vns_ver_lookup_name(vob_, src_, "a.c", &id, &m, nullptr, nullptr), 0);
}

// Checkout state lives on file elements: kind 2 is refused, a directory
// version sets its element's flag, and key 17006 holds exactly the elements
// checked out (the finder reports them, "RootDir" for a VOB root).
TEST_F(VnsObjTest, CheckoutsAndTheirFinder)
{
    EXPECT_FALSE(any_checkout());
    EXPECT_TRUE(checkouts().empty());
    tbs_oid_t co = vns_oid(FIRST_FREE_OID);
    EXPECT_EQ(tarn_db_elem_set_checkedout(vob_, src_elem_, &co, 1), 1008);
    EXPECT_EQ(tarn_db_elem_set_checkedout(vob_, lnk_, &co, 1), 1008);

    // Through the directory version: the element's flag and version oid.
    ASSERT_EQ(tarn_db_elem_set_checkedout(vob_, src_, &co, 1), 0);
    tbs_oid_t got{};
    int flag = 0;
    ASSERT_EQ(tarn_db_elem_get_checkedout(vob_, src_, &got, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(oid_is(got, co));
    flag = 0;
    ASSERT_EQ(tarn_db_get_vns_elem_info(vob_, src_elem_, nullptr, nullptr, &flag, nullptr, nullptr), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(any_checkout());

    ASSERT_EQ(tarn_db_elem_set_checkedout(vob_, a_elem_, nullptr, 1), 0);
    ASSERT_EQ(tarn_db_elem_set_checkedout(vob_, root_, nullptr, 1), 0);
    std::vector<tnagent_hijack_co_info> found = checkouts();
    ASSERT_EQ(found.size(), 3u);
    int seen = 0;
    for (const tnagent_hijack_co_info &c : found) {
        EXPECT_TRUE(std::memcmp(&c.vob_uuid, &vob_uuid_, sizeof vob_uuid_) == 0);
        if (c.pathname == "RootDir") {
            EXPECT_TRUE(oid_is(c.oid, TBS_OID_NULL));
            seen |= 1;
        } else if (c.pathname == "src") {
            EXPECT_TRUE(oid_is(c.oid, vns_oid(ROOT_ELEM)));
            seen |= 2;
        } else if (c.pathname == "a.c") {
            EXPECT_TRUE(oid_is(c.oid, vns_oid(SRC_ELEM)));
            seen |= 4;
        } else {
            ADD_FAILURE() << c.pathname;
        }
    }
    EXPECT_EQ(seen, 7);

    // Unchecking takes the key away; the version oid stays when none is given.
    for (uint32_t n : {src_, a_, root_}) ASSERT_EQ(tarn_db_elem_set_checkedout(vob_, n, nullptr, 0), 0);
    EXPECT_FALSE(any_checkout());
    EXPECT_TRUE(checkouts().empty());
    ASSERT_EQ(tarn_db_elem_get_checkedout(vob_, src_, &got, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(oid_is(got, co));

    // A known element reported checked out again records it.
    tbs_oid_t be = vns_oid(B_ELEM);
    tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_REG);
    uint32_t id = 0;
    ASSERT_EQ(tarn_db_create_vns_elem(vob_, &be, &time_, &f, 5, 1, &id), 0);
    EXPECT_EQ(id, b_elem_);
    found = checkouts();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pathname, "b.c");
}

// Link counts are computed: 2 + subdirectories for a directory version, the
// number of names for a version or link, 0 for an element.
TEST_F(VnsObjTest, ComputedLinkCounts)
{
    EXPECT_EQ(nlink_of(root_), 3u); // "src" below it
    EXPECT_EQ(nlink_of(src_), 2u);
    EXPECT_EQ(nlink_of(a_), 2u); // "a.c" and "a_hard"
    EXPECT_EQ(nlink_of(b_), 1u);
    tbs_fstat_db_t f{};
    ASSERT_EQ(tarn_db_slink_get_info(vob_, lnk_, 64, nullptr, nullptr, nullptr, nullptr, &f), 0);
    EXPECT_EQ(f.nlink, 1u);
    ASSERT_EQ(tarn_db_get_vns_elem_info(vob_, a_elem_, nullptr, nullptr, nullptr, nullptr, &f), 0);
    EXPECT_EQ(f.nlink, 0u);
    elem(FIRST_FREE_OID + 1, 2);
    uint32_t sub = version(src_, FIRST_FREE_OID, FIRST_FREE_OID + 1, 3, "sub", nullptr, def_gn_);
    ASSERT_NE(sub, 0u);
    EXPECT_EQ(nlink_of(src_), 3u);
}

// Attribute reads combine the object, version, entry and element records.
TEST_F(VnsObjTest, AttributeReads)
{
    tbs_oid_t oid{}, eoid{};
    vob_mtype_t m{};
    int co = -1;
    ks_timeval_t t{};
    char name[16];
    tbs_fstat_db_t f{};
    ASSERT_EQ(tarn_db_ver_get_info(vob_, a_, sizeof name, &oid, &m, &co, &t, name, &f, &eoid), 0);
    EXPECT_TRUE(oid_is(oid, vns_oid(A_VER)));
    EXPECT_TRUE(oid_is(eoid, vns_oid(A_ELEM)));
    EXPECT_EQ(m, 6);
    EXPECT_EQ(co, 0);
    EXPECT_STREQ(name, "a.c");
    EXPECT_EQ(t.tv_sec, time_.tv_sec);
    EXPECT_EQ(f.size, 100);
    EXPECT_EQ(f.ino, a_elem_);
    EXPECT_EQ(tarn_db_ver_get_info(vob_, a_, 3, &oid, &m, &co, &t, name, &f, &eoid), 1084);

    // The link's text: its length is the size; the buffer needs one more byte.
    char text[8];
    ASSERT_EQ(tarn_db_slink_get_info(vob_, lnk_, 4, &oid, &t, nullptr, text, &f), 0);
    EXPECT_STREQ(text, "a.c");
    EXPECT_EQ(f.size, 3);
    EXPECT_TRUE(oid_is(oid, vns_oid(LNK)));
    EXPECT_EQ(tarn_db_slink_get_info(vob_, lnk_, 3, &oid, &t, nullptr, text, &f), 1084);
    EXPECT_EQ(tarn_db_slink_get_info(vob_, a_, 8, &oid, &t, nullptr, text, &f), 1008);

    uint32_t gn = 0;
    ASSERT_EQ(tarn_db_root_dir_get_info(vob_, &oid, &co, &t, &f, &eoid, &gn), 0);
    EXPECT_TRUE(oid_is(oid, vns_oid(ROOT_VER)));
    EXPECT_TRUE(oid_is(eoid, vns_oid(ROOT_ELEM)));
    EXPECT_EQ(gn, def_gn_);

    tbs_uuid_t u{};
    ASSERT_EQ(tarn_db_vob_get_uuid(vob_, &u), 0);
    EXPECT_TRUE(std::memcmp(&u, &vob_uuid_, sizeof u) == 0);

    uint32_t parent = 0;
    ASSERT_EQ(tarn_db_get_parent_elem(vob_, a_elem_, &parent), 0);
    EXPECT_EQ(parent, src_elem_);
    ASSERT_EQ(tarn_db_get_parent_elem(vob_, lnk_, &parent), 0);
    EXPECT_EQ(parent, src_elem_);
    ASSERT_EQ(tarn_db_get_parent_elem(vob_, root_, &parent), 0);
    EXPECT_EQ(parent, 0u);
}

// A root whose version is stale is no root; a root removed is none either.
TEST_F(VnsObjTest, VobRootDirectory)
{
    EXPECT_EQ(tarn_db_vob_has_root_dir(vob_), 1);
    uint32_t root = 0, gn = 0;
    ASSERT_EQ(tarn_db_get_root_dir(vob_, &root, &gn), 0);
    EXPECT_EQ(root, root_);
    ASSERT_EQ(tarn_db_ver_set_stale(vob_, root_, 1), 0);
    EXPECT_EQ(tarn_db_vob_has_root_dir(vob_), 0);
    EXPECT_EQ(tarn_db_vob_has_root_dir(0), 0);
}

// A listing shows versions as their elements, other objects as themselves,
// at positions counting from 3 in set order.
TEST_F(VnsObjTest, ListingsShowElementsOfVersions)
{
    std::vector<view_db_sub_ver_entry> list;
    ASSERT_EQ(tarn_db_ver_get_sub_vers(vob_, src_, list), 0);
    ASSERT_EQ(list.size(), 3u);
    struct {
        const char *name;
        uint32_t dbid;
    } want[] = {{"a.c", a_elem_}, {"b.c", b_elem_}, {"lnk", lnk_}};
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].name, want[i].name);
        EXPECT_EQ(list[i].dbid, want[i].dbid) << want[i].name;
        EXPECT_EQ(list[i].cookie, 3 + i);
    }
    std::vector<tna_db_sub_ver> ids;
    ASSERT_EQ(tarn_db_ver_get_sub_vers_dbid(vob_, root_, ids), 0);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].nodeid, src_);
    EXPECT_EQ(ids[0].mtype, 3u);
    EXPECT_EQ(ids[1].nodeid, a_);
    EXPECT_EQ(tarn_db_ver_get_sub_vers(vob_, a_, list), 1002); // not a directory
}

// Joining a version to its element needs both objects.
TEST_F(VnsObjTest, UpdateNodeIdErrors)
{
    EXPECT_EQ(tarn_db_obj_update_nodeid(vob_, a_, 999999), 1008);
    EXPECT_EQ(tarn_db_obj_update_nodeid(vob_, 999999, a_elem_), 1002);
    EXPECT_EQ(tarn_db_obj_update_nodeid(vob_, a_, a_elem_), 0);
    vob_mtype_t m{};
    EXPECT_EQ(tarn_db_obj_get_mtype(vob_, 999999, &m), 1002);
    ASSERT_EQ(tarn_db_obj_get_mtype(vob_, lnk_, &m), 0);
    EXPECT_EQ(m, 7);
}

} // namespace
} // namespace tnadbtest
