// Locating objects: handles by mtype, handle validation and revalidation,
// activation from the metadata, cover pairs against the view database, the
// view database's callbacks and the driver's invalidation requests.
#include <gtest/gtest.h>

#include <cstring>

#include "ns/ns_rpc.h"
#include "ns_fixture.h"
#include "ns_fstat.h"
#include "ns_locate.h"
#include "ns_lookup.h"
#include "odfs/tnadb/tarn_db.h"

namespace nstest {
namespace {

class LocateTest : public NsTest {
protected:
    obj_entry *locate(uint32_t dbid, int expect = 0)
    {
        int status = -1;
        obj_entry *obj = locate_dbid(vob(), dbid, 0, &status);
        EXPECT_EQ(status, expect) << "dbid 0x" << std::hex << dbid;
        EXPECT_EQ(obj != nullptr, expect == 0);
        return obj;
    }
    // A cover in the view database for the VOB object dbid; its dbid.
    uint32_t make_cover(uint32_t dbid)
    {
        obj_entry *obj = locate(dbid);
        if (obj == nullptr) return 0;
        int status = -1;
        obj_entry *cover = tarn_db_cover_obj(&status, obj);
        EXPECT_EQ(status, 0);
        uint32_t c = cover != nullptr ? cover->dbid : 0;
        EXPECT_GE(c, VIEW_DB_INODE_OFFSET);
        EXPECT_EQ(obj->cover_obj, cover);
        obj_free(obj);
        return c;
    }
    view_fhandle_t handle_of(uint32_t dbid, int history = 0)
    {
        view_fhandle_t h;
        std::memset(&h, 0, sizeof h);
        obj_entry *obj = locate(dbid);
        if (obj != nullptr) {
            makehandle(obj, history, &h);
            obj_free(obj);
        }
        return h;
    }
    uint32_t view_vob_dbid()
    {
        uint32_t d = 0;
        EXPECT_EQ(tarn_db_vob_lookup(&fake_.uuid(), &d), 0);
        return d;
    }
};

// The handle's element id and flags follow the mtype; a handle for an
// unexpected mtype never validates, whatever the generation.
TEST_F(LocateTest, MakehandleByMtype)
{
    const uint32_t root = fake_.root_ver();
    const uint32_t dir = fake_.make_dir(root, "d");
    const uint32_t file = fake_.make_file(root, "f");
    const uint32_t link = fake_.add_link("f");
    fake_.add_name(root, "l", link);
    const uint32_t bound = fake_.add_version(fake_.obj(file).elem_dbid, 11);
    const uint32_t dir_elem = fake_.obj(dir).elem_dbid, file_elem = fake_.obj(file).elem_dbid;

    struct Case {
        uint32_t dbid;
        int history;
        uint32_t elem;
        uint32_t flags;
    } cases[] = {
        {dir_elem, 0, dir_elem, VIEW_FHANDLE_HISTORY},   // 2: elements are history-mode
        {file_elem, 0, file_elem, VIEW_FHANDLE_HISTORY}, // 5
        {dir, 0, dir_elem, 0},                           // 3: the element's id
        {dir, 1, dir_elem, VIEW_FHANDLE_HISTORY},
        {file, 0, file_elem, 0},                         // 6
        {link, 0, link, 0},                              // 7: stand-alone
        {bound, 0, file_elem, VIEW_FHANDLE_HISTORY},     // 11
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dbid);
        view_fhandle_t h = handle_of(c.dbid, c.history);
        EXPECT_EQ(std::memcmp(&h.vob, &fake_.uuid(), sizeof h.vob), 0);
        EXPECT_EQ(h.dbid, c.dbid);
        EXPECT_EQ(h.elem_dbid, c.elem);
        EXPECT_EQ(h.flags, c.flags);
        EXPECT_EQ(h.reserved, 0u);
        EXPECT_EQ(h.gen, vob()->generation);
        int status = -1, history = -1;
        obj_entry *obj = locate_validate_fhandle(&h, &history, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(obj->dbid, c.dbid);
        EXPECT_EQ(history, c.flags & VIEW_FHANDLE_HISTORY ? 1 : 0);
        obj_free(obj);
    }

    // A view-private object carries the view-object flag.
    tbs_oid_t oid = test_oid(0x9001);
    tbs_fstat_db_t f = test_attrs(TBS_FTYPE_REG);
    int status = -1;
    obj_entry *priv = locate_activate_view_obj(vob(), 0x80000123u, &oid, 19, 5, &f, &status);
    ASSERT_EQ(status, 0);
    view_fhandle_t h;
    makehandle(priv, 0, &h);
    EXPECT_EQ(h.elem_dbid, 0x80000123u);
    EXPECT_EQ(h.flags, VIEW_FHANDLE_VIEW_OBJ);
    EXPECT_EQ(h.gen, 5u);
    obj_free(priv);

    // An entry whose mtype became one no handle is made for: complementing
    // the VOB's generation 0xFFFFFFFF gives 0, which would be adopted.
    obj_entry *obj = locate(file);
    ASSERT_EQ(obj->generation, 0xFFFFFFFFu);
    obj->mtype = 4;
    makehandle(obj, 0, &h);
    EXPECT_EQ(h.elem_dbid, 0xFFFFFFFFu);
    EXPECT_EQ(h.gen, 0u);
    for (uint32_t gen : {0u, 0xFFFFFFFFu, h.gen}) {
        h.gen = gen;
        status = -1;
        EXPECT_EQ(locate_validate_fhandle(&h, nullptr, &status), nullptr);
        EXPECT_EQ(status, 1087);
    }
    obj->mtype = 6;
    obj_free(obj);
}

// An unknown generation (0 or all bits) is adopted and written back; any
// other mismatch is stale.
TEST_F(LocateTest, ValidationGeneration)
{
    vob()->generation = 7;
    const uint32_t file = fake_.make_file(fake_.root_ver(), "f");
    const view_fhandle_t made = handle_of(file);
    ASSERT_EQ(made.gen, 7u);
    struct Case {
        uint32_t gen;
        int status;
    } cases[] = {{0, 0}, {0xFFFFFFFFu, 0}, {7, 0}, {8, 1087}, {6, 1087}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gen);
        view_fhandle_t h = made;
        h.gen = c.gen;
        int status = -1, history = -1;
        obj_entry *obj = locate_validate_fhandle(&h, &history, &status);
        EXPECT_EQ(status, c.status);
        if (c.status == 0) {
            ASSERT_NE(obj, nullptr);
            EXPECT_EQ(obj->dbid, file);
            EXPECT_EQ(h.gen, 7u);
            EXPECT_EQ(history, 0);
            obj_free(obj);
        } else {
            EXPECT_EQ(obj, nullptr);
        }
    }
    // A handle of a VOB the view does not know.
    view_fhandle_t h = made;
    h.vob.time_low ^= 1;
    int status = -1;
    EXPECT_EQ(locate_validate_fhandle(&h, nullptr, &status), nullptr);
    EXPECT_EQ(status, 1016);
}

// No handle from the driver stops the process: dbid 0 and ids that name
// nothing answer statuses.
TEST_F(LocateTest, BadHandlesAnswerStatuses)
{
    const uint32_t file = fake_.make_file(fake_.root_ver(), "f");
    view_fhandle_t h = handle_of(file);
    struct Case {
        uint32_t dbid;
        int status;
    } cases[] = {
        {0, 1087},           // the null dbid
        {0x7FFFFF00u, 1001}, // no such VOB object
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dbid);
        h.dbid = c.dbid;
        int status = -1;
        EXPECT_EQ(locate_validate_fhandle(&h, nullptr, &status), nullptr);
        EXPECT_EQ(status, c.status);
    }
    // A view dbid that is no object of the view database.
    h.dbid = 0x80FFFF00u;
    int status = 0;
    EXPECT_EQ(locate_validate_fhandle(&h, nullptr, &status), nullptr);
    EXPECT_NE(status, 0);
    EXPECT_EQ(obj_cache_count(), 2u); // the file and its element, from the handle

    // The VOB's object of absent names borrows dbid 1, which the view
    // database gives to real objects: a handle of dbid 1 never reaches it,
    // it asks the metadata (this VOB has no object 1).
    int st = 0;
    ASSERT_NE(lookup_not_found_obj(vob(), &st), nullptr);
    h.dbid = 1;
    h.gen = 0;
    status = 0;
    EXPECT_EQ(locate_validate_fhandle(&h, nullptr, &status), nullptr);
    EXPECT_EQ(status, 1001);
    EXPECT_EQ(locate_revalidate_fhandle(&h, &status), nullptr);
    EXPECT_EQ(status, 1001);
}

// Activation from the metadata: kinds, element link, checked-out and
// activated flags, attributes; each failure answers its status and caches
// nothing.
TEST_F(LocateTest, ActivationFromMetadata)
{
    const uint32_t file = fake_.make_file(fake_.root_ver(), "f");
    const uint32_t elem = fake_.obj(file).elem_dbid;
    fake_.obj(elem).checked_out = true;
    fake_.obj(file).fstat.mode = 0600;

    obj_entry *obj = locate(file);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->otype, CACHE_VER_OBJ);
    EXPECT_EQ(obj->mtype, 6);
    EXPECT_TRUE(tbs_oid_eq(&obj->oid, &fake_.obj(file).oid));
    ASSERT_NE(obj->child, nullptr);
    EXPECT_EQ(obj->child->dbid, elem);
    EXPECT_EQ(obj->child->child, obj); // the head of the element's children
    EXPECT_NE(obj->flags & OBJ_FLAG_ACTIVATED, 0u);
    EXPECT_NE(obj->child->flags & OBJ_FLAG_CHECKEDOUT, 0u);
    EXPECT_EQ(obj->flags & OBJ_FLAG_CHECKEDOUT, 0u);
    EXPECT_EQ(obj->cover_obj, nullptr); // the view database has none
    ASSERT_EQ(fstat_get(obj), 0);
    ASSERT_NE(fstat_cached(obj), nullptr);
    EXPECT_EQ(fstat_cached(obj)->mode, 0600u);
    fake_.clear_calls();
    obj_entry *again = locate(file);
    EXPECT_EQ(again, obj);
    EXPECT_EQ(fake_.calls("metadata"), 0);
    obj_free(again);
    obj_free(obj);
    cache_flush();

    struct Case {
        const char *name;
        void (*script)(FakeVob &, uint32_t);
        int status;
    } cases[] = {
        {"metadata fails", [](FakeVob &f, uint32_t) { f.fail("metadata", 20001); }, 1001},
        {"object absent", [](FakeVob &f, uint32_t v) { f.remove_obj(v); }, 1001},
        {"element id fails", [](FakeVob &f, uint32_t) { f.fail("elem_oid_to_dbid", 20001); }, 1001},
        {"unexpected mtype", [](FakeVob &f, uint32_t v) { f.obj(v).mtype = 4; }, 1087},
        // An element that is a version again must not recurse.
        {"element is a version", [](FakeVob &f, uint32_t v) { f.obj(f.obj(v).elem_dbid).mtype = 3; }, 1001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t v = fake_.make_file(fake_.root_ver(), c.name);
        c.script(fake_, v);
        EXPECT_EQ(locate(v, c.status), nullptr);
        EXPECT_EQ(obj_cache_count(), 0u);
    }
}

// A cover's dbid gives the VOB object it covers, cached or cold; the VOB
// object's oid finds it through the view database too.
TEST_F(LocateTest, CoverDbidGivesVobObject)
{
    const uint32_t file = fake_.make_file(fake_.root_ver(), "f");
    const uint32_t cover = make_cover(file);
    ASSERT_NE(cover, 0u);

    obj_entry *obj = locate(cover); // the pair is cached
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->dbid, file);
    EXPECT_EQ(obj->cover_obj->dbid, cover);
    obj_free(obj);

    cache_flush();
    obj = locate(cover); // cold: the view database, then the metadata
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->dbid, file);
    EXPECT_EQ(obj->otype, CACHE_VER_OBJ);
    ASSERT_NE(obj->cover_obj, nullptr);
    EXPECT_EQ(obj->cover_obj->dbid, cover);
    EXPECT_EQ(obj->cover_obj->cover_obj, obj);
    EXPECT_EQ(obj->cover_obj->otype, CACHE_COVER_OBJ);
    EXPECT_EQ(obj_2view_obj(obj_2elem(obj)), nullptr); // the element has no cover
    obj_free(obj);

    cache_flush();
    int status = -1;
    obj = locate_oid(vob(), &fake_.obj(file).oid, 0, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(obj->dbid, file);
    EXPECT_EQ(obj->cover_obj->dbid, cover);
    obj_free(obj);

    // An oid the view database does not hold.
    tbs_oid_t none = test_oid(0x7777);
    EXPECT_EQ(locate_oid(vob(), &none, 0, &status), nullptr);
    EXPECT_EQ(status, 1002);
}

// A cover whose VOB object has left the VOB is deleted from the view
// database and answers stale, whether the cover was cached or not; when
// the VOB cannot be asked, the cover stays.
TEST_F(LocateTest, VanishedCoverIsDeleted)
{
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached cover" : "cold");
        const uint32_t file = fake_.make_file(fake_.root_ver(), cached ? "c" : "n");
        const tbs_oid_t oid = fake_.obj(file).oid;
        const uint32_t cover = make_cover(file);
        ASSERT_NE(cover, 0u);
        if (cached) {
            obj_entry *obj = locate(file);
            obj_flush(obj); // leaves the cover cached without its partner
            obj = obj_get(vob(), cover);
            ASSERT_NE(obj, nullptr);
            EXPECT_EQ(obj->cover_obj, nullptr);
            obj_free(obj);
        } else {
            cache_flush();
        }

        fake_.fail("obj_oid_to_dbid", 20001);
        EXPECT_EQ(locate(cover, 1001), nullptr);
        uint32_t d = 0;
        EXPECT_EQ(tarn_db_oid2dbid(view_vob_dbid(), &oid, &d, nullptr, nullptr, nullptr), 0);

        fake_.remove_obj(file);
        EXPECT_EQ(locate(cover, 1087), nullptr);
        EXPECT_EQ(tarn_db_oid2dbid(view_vob_dbid(), &oid, &d, nullptr, nullptr, nullptr), 1002);
        EXPECT_EQ(obj_get(vob(), cover), nullptr);
        int status = 0;
        EXPECT_EQ(locate_dbid(vob(), cover, 0, &status), nullptr); // gone from the view database
        EXPECT_NE(status, 0);
        EXPECT_EQ(obj_cache_count(), cached ? 1u : 0u); // the element stays
        cache_flush();
    }
}

// A stale version handle falls back to its element unless it is in history
// mode or names no other element; the object selected for a file element
// is the element itself.
TEST_F(LocateTest, RevalidationFallsBackToElement)
{
    const uint32_t file = fake_.make_file(fake_.root_ver(), "f");
    const uint32_t elem = fake_.obj(file).elem_dbid;
    const view_fhandle_t made = handle_of(file);
    ASSERT_EQ(made.elem_dbid, elem);

    view_fhandle_t h = made;
    int status = -1;
    obj_entry *obj = locate_revalidate_fhandle(&h, &status); // not stale: itself
    ASSERT_EQ(status, 0);
    EXPECT_EQ(obj->dbid, file);
    obj_free(obj);
    cache_flush();

    fake_.obj(file).mtype = 4; // the version can no longer be activated
    h = made;
    EXPECT_EQ(locate_validate_fhandle(&h, nullptr, &status), nullptr);
    EXPECT_EQ(status, 1087);

    struct Case {
        const char *name;
        void (*edit)(view_fhandle_t &);
        uint32_t dbid; // 0: stale
    } cases[] = {
        {"version handle", [](view_fhandle_t &) {}, elem},
        {"null dbid", [](view_fhandle_t &x) { x.dbid = 0; }, elem},
        {"history mode", [](view_fhandle_t &x) { x.flags |= VIEW_FHANDLE_HISTORY; }, 0},
        {"no element", [](view_fhandle_t &x) { x.elem_dbid = 0; }, 0},
        {"its own element", [](view_fhandle_t &x) { x.elem_dbid = x.dbid; }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        h = made;
        c.edit(h);
        status = -1;
        obj = locate_revalidate_fhandle(&h, &status);
        if (c.dbid == 0) {
            EXPECT_EQ(obj, nullptr);
            EXPECT_EQ(status, 1087);
        } else {
            ASSERT_EQ(status, 0);
            EXPECT_EQ(obj->dbid, c.dbid);
            obj_free(obj);
        }
    }
    fake_.obj(file).mtype = 6;
}

// The driver's invalidations: 1 the view, 2 a VOB, 3 an object, 4 a name;
// any other type answers 1072 and changes nothing.
TEST_F(LocateTest, InvalidateByType)
{
    const uint32_t root = fake_.root_ver();
    const uint32_t f = fake_.make_file(root, "f"), g = fake_.make_file(root, "g");
    auto warm = [&] {
        for (uint32_t d : {f, g}) obj_free(locate(d));
        return obj_cache_count();
    };
    const uint32_t count = warm();
    ASSERT_EQ(count, 4u); // two versions, two elements
    tbs_oid_t vob_oid, other_vob;
    tbs_uuid_to_oid(&fake_.uuid(), &vob_oid);
    other_vob = vob_oid;
    other_vob.time_low ^= 0x10;
    const tbs_oid_t f_oid = fake_.obj(f).oid, root_oid = fake_.obj(root).oid;
    fake_.clear_calls();

    struct Bad {
        view_invalidate_type type;
        const tbs_oid_t *vob, *oid;
        const char *leaf;
    } bad[] = {
        {5, &vob_oid, &f_oid, "f"}, {0, &vob_oid, &f_oid, "f"}, {0x7FFFFFFF, &vob_oid, &f_oid, "f"},
        {2, nullptr, nullptr, nullptr}, {3, &vob_oid, nullptr, ""}, {4, &vob_oid, &root_oid, nullptr},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.type);
        EXPECT_EQ(locate_invalidate(b.type, b.vob, b.oid, b.leaf, true), 1072);
        EXPECT_EQ(obj_cache_count(), count);
    }
    EXPECT_EQ(fake_.calls("invalidate_obj") + fake_.calls("invalidate_name"), 0);

    // 3: the object goes, the rest stays; the VOB is told first.
    EXPECT_EQ(locate_invalidate(3, &vob_oid, &f_oid, "", true), 0);
    EXPECT_EQ(fake_.calls("invalidate_obj"), 1);
    EXPECT_EQ(obj_get(vob(), f), nullptr);
    obj_entry *kept = obj_get(vob(), g);
    EXPECT_NE(kept, nullptr);
    obj_free(kept);
    // Another VOB's object: nothing cached to drop.
    EXPECT_EQ(locate_invalidate(3, &other_vob, &f_oid, "", false), 0);
    EXPECT_EQ(obj_cache_count(), count - 1);

    // 4: the VOB drops the name first; its failure is the answer, an
    // absent name is not a failure.
    EXPECT_EQ(locate_invalidate(4, &vob_oid, &root_oid, "f", true), 0);
    EXPECT_EQ(fake_.calls("invalidate_name"), 1);
    for (int absent : {20002, 20021}) {
        fake_.fail("invalidate_name", absent);
        EXPECT_EQ(locate_invalidate(4, &vob_oid, &root_oid, "f", true), 0);
    }
    fake_.fail("invalidate_name", 20001);
    EXPECT_EQ(locate_invalidate(4, &vob_oid, &root_oid, "f", true), 1001);
    EXPECT_EQ(locate_invalidate(4, &vob_oid, &root_oid, "f", false), 0);
    EXPECT_EQ(fake_.calls("invalidate_name"), 4);

    // The name leaves the name cache of its directory.
    int status = -1, fresh = 0;
    obj_entry *dir = lookup_root_ext(vob(), 0, &status, &fresh);
    ASSERT_EQ(status, 0);
    uint32_t state = 0;
    obj_entry *named = lookup_name(dir, "f", &state, &fresh, &status);
    ASSERT_EQ(status, 0);
    obj_free(named);
    const uint32_t names = lookup_cache_stats.count;
    EXPECT_GT(names, 0u);
    EXPECT_EQ(locate_invalidate(4, &vob_oid, &dir->oid, "f", false), 0);
    EXPECT_EQ(lookup_cache_stats.count, names - 1);
    obj_free(dir);

    // 2: every object of the VOB; its record stays cached.
    warm();
    EXPECT_EQ(locate_invalidate(2, &vob_oid, nullptr, nullptr, false), 0);
    EXPECT_EQ(obj_cache_count(), 0u);
    EXPECT_NE(vob_find_cached(&fake_.uuid()), nullptr);

    // 1: everything.
    warm();
    EXPECT_EQ(locate_invalidate(1, nullptr, nullptr, nullptr, false), 0);
    EXPECT_EQ(obj_cache_count(), 0u);

    // An object that a caller holds (a listing being read, say) survives
    // every kind of invalidation and stays usable; released, it goes.
    for (view_invalidate_type type : {3, 2, 1}) {
        SCOPED_TRACE(type);
        warm();
        obj_entry *held = locate(f);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(locate_invalidate(type, &vob_oid, &f_oid, "", false), 0);
        EXPECT_EQ(obj_get_by_oid(held->vob, &f_oid, 0), held);
        obj_free(held);
        obj_free(held);
        EXPECT_EQ(locate_invalidate(type, &vob_oid, &f_oid, "", false), 0);
        EXPECT_EQ(obj_get(vob(), f), nullptr);
    }

    // The entry point takes the mutex itself.
    warm();
    ns_mutex_unlock();
    const int rc = locate_invalidate(3, &vob_oid, &f_oid, "", false);
    ns_mutex_lock();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(obj_cache_count(), count - 1);
}

// The view database's callbacks: activation of its objects, attribute
// updates, cover links.
TEST_F(LocateTest, ViewDatabaseCallbacks)
{
    tbs_fstat_db_t attrs = test_attrs(TBS_FTYPE_REG, 0640);
    struct Case {
        vob_mtype_t mtype;
        bool entry;
        int status;
    } cases[] = {
        {19, true, 0}, {22, true, 0}, {26, true, 0}, // view-private objects
        {3, false, 0}, {6, false, 0},                // covers: cached, released
        {4, false, 1008}, {12, false, 1008}, {-1, false, 1008},
    };
    uint32_t dbid = 0x80000100u, n = 0x500;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mtype);
        tbs_oid_t oid = test_oid(n++);
        int status = -1;
        obj_entry *obj = locate_activate_view_obj(vob(), ++dbid, &oid, c.mtype, 9, &attrs, &status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(obj != nullptr, c.entry);
        obj_entry *cached = obj_get(vob(), dbid);
        EXPECT_EQ(cached != nullptr, c.status == 0);
        if (cached != nullptr) {
            EXPECT_EQ(cached->generation, 9u);
            EXPECT_EQ(cached->otype, c.entry ? CACHE_VER_OBJ : CACHE_COVER_OBJ);
            EXPECT_EQ(cached->ref_cnt, c.entry ? 2u : 1u);
            obj_free(cached);
        }
        obj_free(obj);
    }

    // A cached object takes new attributes; none flushes it; an uncached
    // one counts as a change the cache did not hold.
    const uint32_t priv = 0x80000101u;
    attrs.mode = 0600;
    locate_cache_update(vob(), priv, &attrs);
    obj_entry *obj = obj_get(vob(), priv);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(fstat_get(obj), 0);
    ASSERT_NE(fstat_cached(obj), nullptr);
    EXPECT_EQ(fstat_cached(obj)->mode, 0600u);
    obj_free(obj);
    locate_cache_update(vob(), priv, nullptr);
    EXPECT_EQ(obj_get(vob(), priv), nullptr);
    const uint32_t before = lvut_counters[2];
    locate_cache_update(vob(), priv, &attrs);
    EXPECT_EQ(lvut_counters[2], before + 1);
}

// Cover links: one cover per VOB object, a cached cover without partner is
// linked again rather than made twice, objects that take no cover refuse.
TEST_F(LocateTest, CoverSet)
{
    const uint32_t file = fake_.make_file(fake_.root_ver(), "f");
    obj_entry *obj = locate(file);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(locate_cover_set(obj, 0x80000500u, 3), 0);
    ASSERT_NE(obj->cover_obj, nullptr);
    EXPECT_EQ(obj->cover_obj->dbid, 0x80000500u);
    EXPECT_EQ(obj->cover_obj->generation, 3u);
    EXPECT_EQ(obj->cover_obj->cover_obj, obj);
    EXPECT_EQ(locate_cover_set(obj, 0x80000500u, 3), 0);
    EXPECT_EQ(locate_cover_set(obj, 0x80000501u, 3), 1008);
    EXPECT_EQ(obj_cache_count(), 3u);

    obj_flush(obj); // releases the cover, which stays cached with the element
    EXPECT_EQ(obj_cache_count(), 2u);
    obj = locate(file); // activation pairs it again
    ASSERT_NE(obj, nullptr);
    ASSERT_NE(obj->cover_obj, nullptr);
    EXPECT_EQ(obj->cover_obj->dbid, 0x80000500u);
    EXPECT_EQ(obj->cover_obj->cover_obj, obj);
    EXPECT_EQ(locate_cover_set(obj, 0x80000500u, 3), 0);
    EXPECT_EQ(obj_cache_count(), 3u);
    EXPECT_EQ(obj_2view_obj(obj), nullptr); // a version stands for its element's cover
    obj_free(obj);

    // A bound object and a view object take no cover.
    const uint32_t bound = fake_.add_version(fake_.obj(file).elem_dbid, 11);
    obj = locate(bound);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(locate_cover_set(obj, 0x80000502u, 1), 1008);
    obj_free(obj);
    tbs_oid_t oid = test_oid(0x600);
    tbs_fstat_db_t attrs = test_attrs(TBS_FTYPE_REG);
    int status = -1;
    obj = locate_activate_view_obj(vob(), 0x80000503u, &oid, 19, 1, &attrs, &status);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(locate_cover_set(obj, 0x80000504u, 1), 1008);
    obj_free(obj);
}

// A view object of another VOB is not found through this VOB's handle.
TEST_F(LocateTest, ViewObjectOfAnotherVob)
{
    tbs_uuid_t other;
    std::memset(&other, 0, sizeof other);
    other.time_low = 0xC0C;
    uint32_t other_dbid = 0, dbid = 0, gen = 0;
    tbs_oid_t oid = test_oid(0x700);
    tbs_fstat_db_t attrs = test_attrs(TBS_FTYPE_REG);
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tna_db_vob_create(&other, ":", &other_dbid), 0);
    ASSERT_EQ(tna_db_inode_create(other_dbid, &oid, &attrs, 19, &dbid, &gen), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);

    view_fhandle_t h;
    std::memset(&h, 0, sizeof h);
    h.vob = fake_.uuid();
    h.dbid = dbid;
    h.elem_dbid = dbid;
    h.flags = VIEW_FHANDLE_VIEW_OBJ;
    int status = -1;
    EXPECT_EQ(locate_validate_fhandle(&h, nullptr, &status), nullptr);
    EXPECT_EQ(status, 1087);
    EXPECT_EQ(obj_cache_count(), 0u);

    h.vob = other;
    obj_entry *obj = locate_validate_fhandle(&h, nullptr, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(obj->mtype, 19);
    EXPECT_EQ(h.gen, gen);
    obj_free(obj);
}

} // namespace
} // namespace nstest
