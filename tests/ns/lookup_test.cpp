// The name cache: resolution through the view database and the metadata,
// negative and invisible names, the checkout re-sync, stale view objects,
// parent walks and paths, VOB roots, a directory of many names, and the
// view database's callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ks/base_capture.h"
#include "ns_fixture.h"
#include "ns_locate.h"
#include "ns_lookup.h"
#include "odfs/tnadb/tarn_db.h"

namespace nstest {
namespace {

class LookupTest : public NsTest {
protected:
    obj_entry *locate(uint32_t dbid)
    {
        int st = -1;
        obj_entry *obj = locate_dbid(vob(), dbid, 0, &st);
        EXPECT_EQ(st, 0) << "dbid 0x" << std::hex << dbid;
        return obj;
    }
    obj_entry *root_dir() { return locate(fake_.root_ver()); }

    struct Found {
        obj_entry *obj;
        int status;
        uint32_t state;
        int fresh;
    };
    // lookup_name; the caller releases obj.
    static Found lookup(obj_entry *dir, const char *name)
    {
        Found f{nullptr, -1, 0, -1};
        f.obj = lookup_name(dir, name, &f.state, &f.fresh, &f.status);
        EXPECT_EQ(f.obj != nullptr, f.status == 0) << name;
        return f;
    }
    // The dbid lookup_name answers (0 with *status otherwise).
    static uint32_t resolve(obj_entry *dir, const char *name, int *status = nullptr)
    {
        Found f = lookup(dir, name);
        if (status != nullptr) *status = f.status;
        uint32_t d = f.obj != nullptr ? f.obj->dbid : 0;
        obj_free(f.obj);
        return d;
    }
    // The view database's entry: its name-state word, or -(status).
    static long view_entry(obj_entry *dir, const char *name)
    {
        uint32_t dbid = 0, state = 0;
        int rc = tarn_db_lookup(dir, name, &dbid, &state);
        return rc == 0 ? static_cast<long>(state & VIEW_NAME_STATE_DB_MASK) : -static_cast<long>(rc);
    }
    // A held entry made by cm_name, released at once; its state.
    static uint32_t make(obj_entry *dir, const char *name, uint32_t vob_dbid, uint32_t view_dbid, uint32_t state)
    {
        int st = -1;
        name_entry *e = cm_name(dir, "", name, vob_dbid, view_dbid, state, &st);
        EXPECT_EQ(st, 0) << name;
        if (e == nullptr) return 0xDEADu;
        uint32_t s = e->state;
        lookup_nep_free(e);
        return s;
    }
};

// "", "." and ".." are refused before the cache or anything behind it is
// asked.
TEST_F(LookupTest, DotNamesAreRefusedUntouched)
{
    obj_entry *root = root_dir();
    ASSERT_NE(root, nullptr);
    const ns_name_stats before = lookup_cache_stats;
    const int remote = fake_.calls("lookup_obj");
    for (const char *name : {"", ".", ".."}) {
        uint32_t state = 0x55;
        int fresh = 7, st = 0;
        EXPECT_EQ(lookup_name(root, name, &state, &fresh, &st), nullptr);
        EXPECT_EQ(st, 1072) << '"' << name << '"';
        EXPECT_EQ(state, 0x55u);
    }
    EXPECT_EQ(lookup_cache_stats.requests, before.requests);
    EXPECT_EQ(lookup_cache_stats.count, before.count);
    EXPECT_EQ(fake_.calls("lookup_obj"), remote);
    obj_free(root);
}

// A name the VOB lacks is remembered as absent: later lookups answer 1052
// from the cache, even once the name exists, until an invalidation drops it.
TEST_F(LookupTest, NegativeEntryAnswersUntilInvalidated)
{
    obj_entry *root = root_dir();
    ASSERT_NE(root, nullptr);
    const tbs_oid_t root_oid = root->oid;
    enum How { kName, kNotFound, kDirOid };
    for (How how : {kName, kNotFound, kDirOid}) {
        std::string name = "absent" + std::to_string(how);
        SCOPED_TRACE(name);
        const int remote = fake_.calls("lookup_obj");
        Found f = lookup(root, name.c_str());
        EXPECT_EQ(f.status, 1052);
        EXPECT_EQ(f.fresh, 0);
        EXPECT_NE(f.state & VIEW_NAME_STATE_NOT_FOUND, 0u);
        EXPECT_EQ(fake_.calls("lookup_obj"), remote + 1);

        const uint32_t ver = fake_.make_file(fake_.root_ver(), name.c_str());
        int st = 0;
        EXPECT_EQ(resolve(root, name.c_str(), &st), 0u);
        EXPECT_EQ(st, 1052);
        EXPECT_EQ(fake_.calls("lookup_obj"), remote + 1) << "answered from the cache";

        switch (how) {
        case kName: lookup_invalidate(root, name.c_str()); break;
        case kNotFound: lookup_invalidate_not_found(vob()); break;
        case kDirOid: lookup_invalidate_oid(vob(), &root_oid, name.c_str()); break;
        }
        EXPECT_EQ(resolve(root, name.c_str(), &st), ver);
        EXPECT_EQ(st, 0);
        EXPECT_GT(fake_.calls("lookup_obj"), remote + 1);
    }
    obj_free(root);
}

// Unavailable metadata is a failure of the lookup, not an answer: nothing
// is cached and the next lookup asks again.
TEST_F(LookupTest, MetadataFailureIsNotCached)
{
    obj_entry *root = root_dir();
    ASSERT_NE(root, nullptr);
    const uint32_t ver = fake_.make_file(fake_.root_ver(), "f");
    fake_.fail("lookup_obj", 20001);
    Found f = lookup(root, "f");
    EXPECT_EQ(f.status, 1001);
    EXPECT_EQ(f.state, 0u);
    EXPECT_EQ(lookup_cache_stats.count, 0u);
    EXPECT_EQ(resolve(root, "f"), ver);
    obj_free(root);
}

// Invisible states: any of 0x104 reads as absent, the other bits of the
// not-visible mask as hidden by the view.
TEST_F(LookupTest, InvisibleStatesAnswer1052Or1014)
{
    obj_entry *root = root_dir();
    ASSERT_NE(root, nullptr);
    const struct {
        uint32_t state;
        int status;
        uint32_t state_out;
    } cases[] = {
        {0x0, 1052, 0x101}, // a plain negative entry takes 0x100
        {0x4, 1052, 0x5},          {0x100, 1052, 0x101},      {0x2, 1014, 0x3},
        {0x8, 1014, 0x9},          {0x100000, 1014, 0x100001}, {0x10000a, 1014, 0x10000b},
    };
    int i = 0;
    for (const auto &c : cases) {
        std::string name = "s" + std::to_string(i++);
        SCOPED_TRACE(name);
        make(root, name.c_str(), 0, 0, c.state);
        const int remote = fake_.calls("lookup_obj");
        Found f = lookup(root, name.c_str());
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.state, c.state_out);
        EXPECT_EQ(f.fresh, 0);
        EXPECT_EQ(fake_.calls("lookup_obj"), remote);
    }
    obj_free(root);
}

// Resolving a VOB name (a file element) brings the view database's entry
// in line with the element's checkout, then answers a visible object.
TEST_F(LookupTest, CheckoutResyncTable)
{
    obj_entry *root = root_dir();
    ASSERT_NE(root, nullptr);
    int st = -1;
    ASSERT_NE(tarn_db_cover_obj(&st, root), nullptr) << st;
    const struct {
        bool co;          // the element is checked out
        char linked;      // the view's entry names: 'e' the element, 'l' a link, 0 none
        uint32_t state;   // what the caller knows
        long view_after;  // the view database's entry after (-1002: none)
        uint32_t state_after;
        char target;      // the answer: 'v' the version, 'e' the element, 'l' the link
    } cases[] = {
        // Newly checked out without a view entry: a white-out record marks it.
        {true, 0, 0x2000, 0x1420, 0x3421, 'v'},
        // Newly checked out over the view's entry: its state takes 0x20.
        {true, 'e', 0x3000, 0x1020, 0x3021, 'e'},
        // No longer checked out, the record was the checkout's: it goes.
        {false, 0, 0x3420, -1002, 0x2000, 'v'},
        // No longer checked out over an entry with an object: 0x820 go.
        {false, 'l', 0x3820, 0x1000, 0x3001, 'l'},
        // Already in line: nothing is written.
        {true, 'e', 0x3020, 0x1020, 0x3021, 'e'},
        {false, 0, 0x2000, -1002, 0x2000, 'v'},
    };
    int i = 0;
    for (const auto &c : cases) {
        std::string name = "co" + std::to_string(i++);
        SCOPED_TRACE(name);
        const uint32_t ver = fake_.make_file(fake_.root_ver(), name.c_str());
        const uint32_t elem = fake_.obj(ver).elem_dbid;
        fake_.obj(ver).checked_out = c.co;
        fake_.obj(elem).checked_out = c.co;
        const uint32_t link = fake_.add_link("t");
        const uint32_t dbids[] = {ver, elem, link};
        obj_entry *objs[3] = {};
        for (int k = 0; k < 3; ++k) {
            objs[k] = locate(dbids[k]);
            ASSERT_NE(objs[k], nullptr);
        }
        uint32_t view_dbid = 0;
        if (c.linked != 0 || (c.state & VIEW_NAME_STATE_WO_RECORD) != 0) {
            // The view's entry as it stood, with the state bits it keeps.
            obj_entry *named = c.linked == 'e' ? objs[1] : c.linked == 'l' ? objs[2] : nullptr;
            ASSERT_EQ(tarn_db_link(nullptr, root, name.c_str(), named, c.state & 0x820), 0);
            uint32_t flags = 0;
            ASSERT_EQ(tarn_db_lookup(root, name.c_str(), &view_dbid, &flags), 0);
            EXPECT_EQ(flags & 0x1c20, c.state & 0x1c20);
        }
        name_entry *e = cm_name(root, "", name.c_str(), elem, view_dbid, c.state, &st);
        ASSERT_NE(e, nullptr) << st;
        EXPECT_EQ(e->state, c.state_after) << std::hex << e->state;
        obj_entry *want = objs[c.target == 'v' ? 0 : c.target == 'e' ? 1 : 2];
        EXPECT_EQ(e->ver, want);
        EXPECT_EQ(view_entry(root, name.c_str()), c.view_after);
        lookup_nep_free(e);
        // The cached entry answers the next lookup.
        EXPECT_EQ(resolve(root, name.c_str()), want->dbid);
        for (obj_entry *o : objs)
            obj_free(o);
    }
    obj_free(root);
}

// A view entry whose object left the VOB is purged from the view database
// and the name resolves as the VOB has it.
TEST_F(LookupTest, StaleViewObjectIsPurged)
{
    obj_entry *root = root_dir();
    ASSERT_NE(root, nullptr);
    int st = -1;
    ASSERT_NE(tarn_db_cover_obj(&st, root), nullptr) << st;
    const uint32_t ver = fake_.make_file(fake_.root_ver(), "gone");
    obj_entry *obj = locate(ver);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(tarn_db_link(nullptr, root, "gone", obj, 0), 0);
    const uint32_t elem = fake_.obj(ver).elem_dbid;
    const tbs_oid_t oid = fake_.obj(elem).oid;
    obj_free(obj);
    // The file leaves the VOB and the cache (its cover stays cached).
    fake_.remove_name(fake_.root_ver(), "gone");
    fake_.remove_obj(ver);
    fake_.remove_obj(elem);
    locate_invalidate_oid(vob(), &oid, 1);
    ASSERT_EQ(view_entry(root, "gone") & VIEW_NAME_STATE_VIEW_ENTRY, static_cast<long>(VIEW_NAME_STATE_VIEW_ENTRY));

    {
        ks_base_test::Capture capture;
        EXPECT_EQ(resolve(root, "gone", &st), 0u);
        EXPECT_EQ(st, 1052);
        EXPECT_NE(capture.text().find("Purging gone in "), std::string::npos) << capture.text();
    }
    EXPECT_EQ(view_entry(root, "gone"), -1002) << "purged";
    obj_free(root);
}

// Paths from the VOB root; a buffer one byte short gives 1084; ".." walks
// up and stops at the root.
TEST_F(LookupTest, ParentPathsAndDotDot)
{
    const uint32_t a = fake_.make_dir(fake_.root_ver(), "a");
    const uint32_t f = fake_.make_file(a, "file");
    obj_entry *root = root_dir();
    ASSERT_NE(root, nullptr);
    int st = -1;
    obj_entry *dir = lookup_name(root, "a", nullptr, nullptr, &st);
    ASSERT_NE(dir, nullptr) << st;
    EXPECT_EQ(dir->dbid, a);
    obj_entry *file = lookup_name(dir, "file", nullptr, nullptr, &st);
    ASSERT_NE(file, nullptr) << st;

    const char want[] = "\\a\\file";
    for (uint32_t size : {64u, static_cast<uint32_t>(sizeof want), static_cast<uint32_t>(sizeof want - 1)}) {
        SCOPED_TRACE(size);
        char path[64];
        std::memset(path, 'x', sizeof path);
        name_entry *e = lookup_parent(file, path, size, 0, &st);
        if (size >= sizeof want) {
            ASSERT_NE(e, nullptr) << st;
            EXPECT_STREQ(path, want);
            EXPECT_EQ(e->ver, file);
            EXPECT_EQ(e->dir, dir);
            EXPECT_STREQ(e->name, "file");
            lookup_nep_free(e);
        } else {
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ(st, 1084);
        }
    }
    char path[64];
    EXPECT_EQ(lookup_gpath(file, 0, sizeof path, path), 0);
    EXPECT_STREQ(path, want);
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(lookup_gpath(file, 0, 5, path), 1084);
        EXPECT_NE(capture.text().find("view_cm_gpath of "), std::string::npos) << capture.text();
    }
    EXPECT_EQ(lookup_gpath(file, 0, 0, path), 1072);

    int fresh = -1;
    obj_entry *up = lookup_dot_dot(file, 0, &fresh, &st);
    EXPECT_EQ(up, dir) << st;
    obj_free(up);
    up = lookup_dot_dot(dir, 0, &fresh, &st);
    EXPECT_EQ(up, root) << st;
    obj_free(up);
    up = lookup_dot_dot(root, 0, &fresh, &st);
    EXPECT_EQ(up, root) << "the root is its own parent";
    EXPECT_EQ(fresh, 1);
    obj_free(up);
    (void)f;
    obj_free(file);
    obj_free(dir);
    obj_free(root);
}

// Names that lead back to the object a walk started from end it with 1013.
TEST_F(LookupTest, ParentLoopGives1013)
{
    const uint32_t a = fake_.make_dir(fake_.root_ver(), "a");
    const uint32_t b = fake_.make_dir(a, "b");
    obj_entry *root = root_dir();
    obj_entry *da = locate(a);
    obj_entry *db = locate(b);
    ASSERT_TRUE(root != nullptr && da != nullptr && db != nullptr);
    EXPECT_EQ(resolve(root, "a"), a);
    EXPECT_EQ(resolve(da, "b"), b);
    int st = -1;
    obj_entry *cover_a = tarn_db_cover_obj(&st, da);
    obj_entry *cover_b = tarn_db_cover_obj(&st, db);
    ASSERT_TRUE(cover_a != nullptr && cover_b != nullptr) << st;
    // Names resolved in the view (through the covers) that make a cycle:
    // b's "up" names a, a's "down" names b.
    EXPECT_EQ(make(db, "up", 0, cover_a->dbid, VIEW_NAME_STATE_VIEW_ENTRY), 0x1001u);
    EXPECT_EQ(make(da, "down", 0, cover_b->dbid, VIEW_NAME_STATE_VIEW_ENTRY), 0x1001u);

    char path[64];
    EXPECT_EQ(lookup_parent(da, path, sizeof path, 0, &st), nullptr);
    EXPECT_EQ(st, 1013);
    EXPECT_EQ(lookup_parent(db, path, sizeof path, 0, &st), nullptr);
    EXPECT_EQ(st, 1013);
    EXPECT_EQ(da->flags & OBJ_FLAG_WALK, 0u) << "the walk mark is taken off";
    // Without the cycle the walks go through the VOB's names.
    lookup_invalidate(da, "down");
    lookup_invalidate(db, "up");
    name_entry *e = lookup_parent(db, path, sizeof path, 0, &st);
    ASSERT_NE(e, nullptr) << st;
    EXPECT_STREQ(path, "\\a\\b");
    lookup_nep_free(e);
    obj_free(db);
    obj_free(da);
    obj_free(root);
}

// The root: warp 0 and 2 answer the version its name selects, 1 the
// element, others 1072; a failed binding is 1001.
TEST_F(LookupTest, RootWarps)
{
    const struct {
        view_hm_warp_opt warp;
        int status;
        uint32_t dbid;
    } cases[] = {
        {0, 0, fake_.root_ver()},
        {1, 0, fake_.root_elem()},
        {2, 0, fake_.root_ver()},
        {3, 1072, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.warp);
        int st = -1, fresh = -1;
        obj_entry *obj = lookup_root_ext(vob(), c.warp, &st, &fresh);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(obj != nullptr ? obj->dbid : 0u, c.dbid);
        if (obj != nullptr) {
            EXPECT_EQ(fresh, 1);
        }
        obj_free(obj);
    }
    // Bound once; the root's name stays cached.
    EXPECT_EQ(fake_.calls("bindroot"), 1);

    lookup_invalidate_root(vob());
    EXPECT_EQ(vob()->root_elem, nullptr);
    fake_.fail("bindroot", 20001);
    int st = -1, fresh = -1;
    EXPECT_EQ(lookup_root_ext(vob(), 0, &st, &fresh), nullptr);
    EXPECT_EQ(st, 1001);
}

// 70000 names cached in one directory: each holds a reference on it (past
// any 16-bit count), hits cost no remote call, and one flush drops them
// all.
TEST_F(LookupTest, SeventyThousandNamesInOneDirectory)
{
    ASSERT_EQ(ns_caches_set_size(1u << 30, false), 0);
    obj_entry *root = root_dir();
    ASSERT_NE(root, nullptr);
    // Two entries of one name: the newer answers, also once the table has
    // grown under them.
    make(root, "twin", 0, 0, 0x2);
    make(root, "twin", 0, 0, 0x4);
    int twin = 0;
    EXPECT_EQ(resolve(root, "twin", &twin), 0u);
    EXPECT_EQ(twin, 1052);
    const uint32_t base_refs = root->ref_cnt;
    const uint32_t kNames = 70000;
    char name[32];
    for (uint32_t i = 0; i < kNames; ++i) {
        std::snprintf(name, sizeof name, "n%u", i);
        int st = -1;
        name_entry *e = cm_name(root, "", name, 0, 0, 0, &st);
        ASSERT_NE(e, nullptr) << st;
        lookup_nep_free(e);
    }
    EXPECT_EQ(lookup_cache_stats.count, kNames + 2);
    EXPECT_EQ(root->ref_cnt, base_refs + kNames);
    EXPECT_EQ(resolve(root, "twin", &twin), 0u);
    EXPECT_EQ(twin, 1052);
    const int remote = fake_.calls("lookup_obj");
    const uint32_t hits = lookup_cache_stats.hits;
    for (uint32_t i = 0; i < kNames; i += 997) {
        std::snprintf(name, sizeof name, "n%u", i);
        int st = -1;
        EXPECT_EQ(resolve(root, name, &st), 0u);
        EXPECT_EQ(st, 1052);
    }
    EXPECT_EQ(fake_.calls("lookup_obj"), remote);
    EXPECT_EQ(lookup_cache_stats.hits - hits, (kNames + 996) / 997);

    lookup_flush_names2obj(root, 0);
    EXPECT_EQ(lookup_cache_stats.count, 0u);
    EXPECT_EQ(lookup_cache_stats.size, 0u);
    EXPECT_EQ(root->ref_cnt, base_refs - 2);
    obj_free(root);
}

// The clock: with a budget of 0 every new entry sweeps; an entry someone
// holds survives, a released one loses its referenced bit first and goes
// on the next revolution.
TEST_F(LookupTest, SweepEvictsOnlyUnheldEntries)
{
    obj_entry *root = root_dir();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(ns_caches_set_size(0, false), 0);
    ASSERT_EQ(lookup_max, 0u);
    int st = -1;
    name_entry *held = cm_name(root, "", "held", 0, 0, 0, &st);
    ASSERT_NE(held, nullptr);
    make(root, "released", 0, 0, 0);
    const uint32_t ejects = lookup_cache_stats.ejects;
    make(root, "new", 0, 0, 0);
    EXPECT_EQ(lookup_cache_stats.ejects, ejects + 1);
    EXPECT_EQ(lookup_cache_stats.count, 2u) << "held and new";
    EXPECT_STREQ(held->name, "held");
    const int remote = fake_.calls("lookup_obj");
    EXPECT_EQ(resolve(root, "released", &st), 0u);
    EXPECT_EQ(st, 1052);
    EXPECT_EQ(fake_.calls("lookup_obj"), remote + 1) << "asked again";
    lookup_nep_free(held);
    obj_free(root);
}

// The view database's changes keep cached names right without asking the
// metadata again: a new view-private name replaces a negative entry, and
// its removal puts a negative entry back.
TEST_F(LookupTest, ViewAddAndRemoveKeepTheCacheRight)
{
    obj_entry *root = root_dir();
    ASSERT_NE(root, nullptr);
    int st = -1;
    EXPECT_EQ(resolve(root, "p", &st), 0u);
    EXPECT_EQ(st, 1052);
    const int remote = fake_.calls("lookup_obj");

    view_set_attr_t attr{};
    attr.mask = VIEW_SATTR_TYPE;
    attr.type = 1;
    tbs_oid_t oid = test_oid(0x7001);
    obj_entry *obj = tarn_db_create(nullptr, root, "p", &oid, &attr, 0, 0, nullptr, &st);
    ASSERT_NE(obj, nullptr) << st;
    Found f = lookup(root, "p");
    EXPECT_EQ(f.obj, obj);
    EXPECT_EQ(f.state & (VIEW_NAME_STATE_VIEW | VIEW_NAME_STATE_VIEW_ENTRY),
              VIEW_NAME_STATE_VIEW | VIEW_NAME_STATE_VIEW_ENTRY);
    obj_free(f.obj);
    EXPECT_EQ(fake_.calls("lookup_obj"), remote) << "the new name came from the callback";

    obj_free(obj); // the unlink flushes the object with its last name
    ASSERT_EQ(tarn_db_unlink(nullptr, root, "p", 0), 0);
    EXPECT_EQ(resolve(root, "p", &st), 0u);
    EXPECT_EQ(st, 1052);
    EXPECT_EQ(fake_.calls("lookup_obj"), remote) << "the negative entry came from the callback";

    // Without a negative entry the name is only dropped: a cached answer
    // for it does not outlive the change.
    const uint32_t ver = fake_.make_file(fake_.root_ver(), "q");
    EXPECT_EQ(resolve(root, "q"), ver);
    oid = test_oid(0x7002);
    obj = tarn_db_create(nullptr, root, "q", &oid, &attr, 0, 0, nullptr, &st);
    ASSERT_NE(obj, nullptr) << st;
    f = lookup(root, "q");
    EXPECT_EQ(f.obj, obj) << "the view's name covers the VOB's";
    obj_free(f.obj);
    obj_free(obj);
    obj_free(root);
}

} // namespace
} // namespace nstest
