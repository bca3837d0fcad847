// The dump program's stand-ins for the name-space caches: the object
// bookkeeping the view database relies on, and the calls that must fail or do
// nothing.
#include <cstring>

#include <gtest/gtest.h>

#include "ks/credutl.h"
#include "ns/tnagent_ns.h"

namespace {

// Checks the object helpers, cache calls and credential calls on entries built on the stack, so
// nothing here needs a database. make() zeroes an entry before setting its kind, id and count,
// which leaves child, cover_obj and flags empty; a test then links just the pointers it needs.
// Calls that must fail are checked both for their result and for leaving their arguments as they
// were.
obj_entry make(uint32_t otype, uint32_t dbid, uint32_t ref = 1)
{
    obj_entry o{};
    o.otype = otype;
    o.dbid = dbid;
    o.ref_cnt = ref;
    return o;
}

TEST(DumperCache, ElementAndViewObjectOfEachKind)
{
    obj_entry elem = make(CACHE_ELEM_OBJ, 10), ver = make(CACHE_VER_OBJ, 11), lone = make(CACHE_VER_OBJ, 12),
              bound = make(CACHE_ELEM_BOUND_OBJ, 13), view = make(CACHE_VER_OBJ, VIEW_DB_INODE_OFFSET | 5),
              elem_cover = make(CACHE_COVER_OBJ, VIEW_DB_INODE_OFFSET | 6),
              lone_cover = make(CACHE_COVER_OBJ, VIEW_DB_INODE_OFFSET | 7);
    // Only ver and bound get a child, so they resolve to elem and take its cover object. lone has
    // none and must resolve to itself, with its own cover.
    ver.child = &elem;
    bound.child = &elem;
    elem.cover_obj = &elem_cover;
    lone.cover_obj = &lone_cover;
    struct Case {
        const char *what;
        obj_entry *obj, *elem, *view;
    } cases[] = {
        {"element", &elem, &elem, &elem_cover},
        {"version", &ver, &elem, &elem_cover},
        {"version without element", &lone, &lone, &lone_cover},
        {"bound object", &bound, &elem, &elem_cover},
        {"view object", &view, &view, &view},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(obj_2elem(c.obj), c.elem) << c.what;
        EXPECT_EQ(obj_2view_obj(c.obj), c.view) << c.what;
    }
    // With no cover object linked the answer is null, not the element itself.
    obj_entry no_cover = make(CACHE_ELEM_OBJ, 20);
    EXPECT_EQ(obj_2view_obj(&no_cover), nullptr);
}

TEST(DumperCacheDeathTest, CoverObjectHasNoElement)
{
    obj_entry cover = make(CACHE_COVER_OBJ, 30);
    // The empty pattern accepts whatever the dying process prints.
    EXPECT_DEATH(obj_2elem(&cover), "");
}

TEST(DumperCache, FreeCountsDownAndKeepsTheObject)
{
    obj_entry o = make(CACHE_ELEM_OBJ, 40, 2);
    obj_free(&o);
    EXPECT_EQ(o.ref_cnt, 1u);
    EXPECT_EQ(o.flags & 0x2, 0x2);
    obj_free(&o);
    EXPECT_EQ(o.ref_cnt, 0u);
    EXPECT_EQ(o.dbid, 40u); // nothing freed
    obj_free(nullptr);
    // The count is already 0 here, so one more release must abort instead of wrapping around.
    EXPECT_DEATH(obj_free(&o), "");
}

TEST(DumperCache, CacheCallsFailOrDoNothing)
{
    obj_entry o = make(CACHE_ELEM_OBJ, 50);
    EXPECT_EQ(fstat_get(&o), 1001);
    EXPECT_EQ(fstat_cached(&o), nullptr);
    EXPECT_EQ(locate_cover_set(&o, VIEW_DB_INODE_OFFSET | 1, 1), 1001);
    EXPECT_EQ(o.cover_obj, nullptr);
    // 77 is a marker: finding it unchanged below shows that the failing call did not write to
    // status.
    int status = 77;
    tbs_oid_t oid{};
    EXPECT_EQ(locate_activate_view_obj(nullptr, VIEW_DB_INODE_OFFSET | 1, &oid, 19, 1, nullptr, &status), nullptr);
    EXPECT_EQ(status, 77);
    obj_flush(&o);
    EXPECT_EQ(o.ref_cnt, 1u);
}

TEST(DumperCache, OwnCredentials)
{
    credutl_sid_credentials_t mine;
    ASSERT_EQ(credutl_get_sid_credentials(&mine), 0);
    tbs_fstat_db_t f{};
    fstat_set_my_creds(&f);
    EXPECT_EQ(std::memcmp(&f.usid, &mine.user, sizeof f.usid), 0);
    EXPECT_EQ(std::memcmp(&f.gsid, &mine.group, sizeof f.gsid), 0);
    const credutl_sid_credentials_t *c = tnagent_my_creds();
    ASSERT_NE(c, nullptr);
    // Two calls must give the same pointer, not a fresh copy each time.
    EXPECT_EQ(c, tnagent_my_creds());
    EXPECT_EQ(std::memcmp(&c->user, &mine.user, sizeof mine.user), 0);
}

} // namespace
