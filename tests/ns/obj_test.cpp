// The object cache: kinds, references and reclaims, the clock sweep under
// the budget, the flush cascade, table growth, budgets, statistics, the
// agent's credentials and the access checks.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "ks/credutl.h"
#include "ks/pfm.h"
#include "ns_fixture.h"
#include "ns_fstat.h"
#include "ns_locate.h"
#include "ns_lookup.h"
#include "ns_mutex.h"
#include "ns_obj.h"
#include "ns_vob.h"
#include "odfs/tnadb/tnagent_orla_utls.h"

namespace {

using nstest::test_attrs;
using nstest::test_oid;

const uint32_t kMiB = 1024u * 1024u;

class ObjCacheTest : public nstest::NsTest {
protected:
    void TearDown() override
    {
        // Budgets are process-wide: leave the default for the next test.
        if (locked_) {
            EXPECT_EQ(ns_caches_set_size(4 * kMiB, true), 0);
        }
        NsTest::TearDown();
    }

    // A VOB object (dbid below the view range) or a view object, with oid n.
    obj_entry *alloc(uint32_t dbid, vob_mtype_t mtype, uint32_t oidn = 0)
    {
        tbs_oid_t oid = test_oid(oidn ? oidn : dbid);
        obj_entry *o = obj_alloc(vob(), dbid, &oid, mtype, 7);
        EXPECT_NE(o, nullptr);
        return o;
    }
    // Makes child a version (or bound object) of elem, as locating does:
    // the child holds a reference on its element.
    static void link_child(obj_entry *elem, obj_entry *child)
    {
        obj_inc_ref(elem);
        child->child = elem;
        child->sibling = elem->child;
        elem->child = child;
    }
    // Pairs a VOB object with its cover; the VOB object keeps the cover's
    // allocation reference.
    static void pair(obj_entry *obj, obj_entry *cover)
    {
        obj->cover_obj = cover;
        cover->cover_obj = obj;
    }
    bool cached(uint32_t dbid)
    {
        uint32_t before = obj_cache_stats.reclaims;
        obj_entry *o = obj_get(vob(), dbid);
        if (!o) return false;
        obj_free(o);
        // A probe must not disturb what the test counts.
        obj_cache_stats.reclaims = before;
        return true;
    }
};

struct Budgets {
    uint32_t readdir, obj, fstat, name;
};

// The sharing rule, computed independently: 40% to listings, the rest in
// units of 408 bytes, 200:160:48.
Budgets expected_budgets(uint64_t s)
{
    uint64_t r = s * 4 / 10;
    uint64_t u = (s - r) / 408;
    return {(uint32_t)r, (uint32_t)(200 * u), (uint32_t)(160 * u), (uint32_t)(48 * u)};
}

void expect_budgets(uint64_t total)
{
    Budgets b = expected_budgets(total);
    EXPECT_EQ(readdir_max, b.readdir) << total;
    EXPECT_EQ(obj_cache_max, b.obj) << total;
    EXPECT_EQ(fstat_max, b.fstat) << total;
    EXPECT_EQ(lookup_max, b.name) << total;
}

// What a print function writes.
std::string printed(void (*print)(FILE *))
{
    FILE *sink = tmpfile();
    if (!sink) return "";
    print(sink);
    fflush(sink);
    rewind(sink);
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof buf, sink)) text += buf;
    fclose(sink);
    return text;
}

uint32_t stat_value(uint32_t key)
{
    std::vector<std::pair<uint32_t, uint32_t>> v;
    ns_cache_get_stats(&v);
    return v.at(key).second;
}

// ---- Budgets -------------------------------------------------------------

TEST_F(ObjCacheTest, InitRaisesAnUnsetOrSmallTotalToTheMinimum)
{
    ASSERT_EQ(ns_caches_set_size(0, false), 0);
    ASSERT_EQ(ns_caches_init(), 0);
    EXPECT_EQ(ns_cache_total_size(), 4 * kMiB);
    expect_budgets(4 * kMiB);
}

TEST_F(ObjCacheTest, SetSizeSetsTheFourBudgets)
{
    struct Case {
        uint32_t size;
        bool clamp;
        int status;
        uint32_t total; // as stored afterwards
    };
    const uint32_t kPrior = 8 * kMiB;
    const Case cases[] = {
        {0, false, 0, 0},                         // accepted: every budget 0
        {0, true, 0, 4 * kMiB},                   // clamped up
        {0x3FFFFF, false, 1072, kPrior},          // refused, nothing changes
        {1, false, 1072, kPrior},
        {0x3FFFFF, true, 0, 4 * kMiB},
        {0x400000, false, 0, 0x400000},
        {1024 * kMiB, false, 0, 1024 * kMiB},     // 4*S passes 32 bits
        {0xFFFFFFFFu, false, 0, 0xFFFFFFFFu},
        {0xFFFFFFFFu, true, 0, 0xFFFFFFFFu},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(ns_caches_set_size(kPrior, false), 0);
        EXPECT_EQ(ns_caches_set_size(c.size, c.clamp), c.status) << c.size << " clamp " << c.clamp;
        EXPECT_EQ(ns_cache_total_size(), c.total) << c.size;
        expect_budgets(c.total);
        EXPECT_EQ(stat_value(40), c.total);
        EXPECT_EQ(stat_value(25), obj_cache_max);
    }
    // 4 GiB - 1 exactly, so that a 32-bit product would show.
    Budgets b = expected_budgets(0xFFFFFFFFull);
    EXPECT_EQ(b.readdir, 1717986918u);
    EXPECT_EQ(b.obj, 200u * 6316128u);
}

// ---- References and the sweep --------------------------------------------

TEST_F(ObjCacheTest, KindsFollowTheMtypeAndTheIdRange)
{
    struct Case {
        uint32_t dbid;
        vob_mtype_t mtype;
        uint32_t otype;
    };
    const Case cases[] = {
        {0x10001, 2, CACHE_ELEM_OBJ},       {0x10002, 5, CACHE_ELEM_OBJ},
        {0x10003, 1, CACHE_VER_OBJ},        {0x10004, 3, CACHE_VER_OBJ},
        {0x10005, 6, CACHE_VER_OBJ},        {0x10006, 7, CACHE_VER_OBJ},
        {0x10007, 8, CACHE_VER_OBJ},        {0x10008, 9, CACHE_VER_OBJ},
        {0x10009, 11, CACHE_ELEM_BOUND_OBJ}, {0x80000001u, 2, CACHE_COVER_OBJ},
        {0x80000002u, 9, CACHE_COVER_OBJ},  {0x80000003u, 19, CACHE_VER_OBJ},
        {0x80000004u, 26, CACHE_VER_OBJ},
    };
    for (const Case &c : cases) {
        obj_entry *o = alloc(c.dbid, c.mtype);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->otype, c.otype) << c.dbid << " mtype " << c.mtype;
        EXPECT_EQ(o->ref_cnt, 1u);
        EXPECT_EQ(obj_isa_view_obj(o), c.dbid >= VIEW_DB_INODE_OFFSET);
        // Only VOB objects carry an event time.
        EXPECT_EQ(o->event_time.tv_sec != 0 || o->event_time.tv_usec != 0, c.dbid < VIEW_DB_INODE_OFFSET);
        obj_free(o);
    }
    EXPECT_EQ(vob()->cached_objects, (int32_t)(sizeof cases / sizeof cases[0]));
}

TEST_F(ObjCacheTest, GetOfAnUnreferencedEntryCountsAReclaimAndProtectsIt)
{
    obj_entry *a = alloc(0x10010, 6);
    obj_free(a);
    EXPECT_EQ(obj_zero_ref_size, NS_OBJ_ENTRY_SIZE);
    ns_obj_stats before = obj_cache_stats;

    EXPECT_EQ(obj_get(vob(), 0x10010), a);
    EXPECT_EQ(obj_cache_stats.requests, before.requests + 1);
    EXPECT_EQ(obj_cache_stats.hits, before.hits + 1);
    EXPECT_EQ(obj_cache_stats.reclaims, before.reclaims + 1);
    EXPECT_EQ(obj_zero_ref_size, 0u);
    // A second reference is no reclaim; a miss is a request only.
    obj_inc_ref(a);
    EXPECT_EQ(obj_cache_stats.reclaims, before.reclaims + 1);
    EXPECT_EQ(obj_get(vob(), 0x10011), nullptr);
    EXPECT_EQ(obj_cache_stats.requests, before.requests + 2);
    EXPECT_EQ(obj_cache_stats.hits, before.hits + 1);

    // Held, it survives a budget of 0; the references count past 16 bits.
    ASSERT_EQ(ns_caches_set_size(0, false), 0);
    for (int i = 0; i < 70000; i++) obj_inc_ref(a);
    obj_free(alloc(0x10012, 6));
    obj_free(alloc(0x10013, 6));
    EXPECT_TRUE(cached(0x10010));
    EXPECT_EQ(a->ref_cnt, 70002u);
    for (int i = 0; i < 70002; i++) obj_free(a);
    EXPECT_EQ(a->ref_cnt, 0u);
    EXPECT_EQ(obj_zero_ref_size, 2 * NS_OBJ_ENTRY_SIZE); // a and the newest
}

TEST_F(ObjCacheTest, ByOidTellsCoversFromVobObjects)
{
    obj_entry *v = alloc(0x10020, 6, 0x777);
    obj_entry *c = alloc(0x80000020u, 6, 0x777);
    obj_entry *got = obj_get_by_oid(vob(), &v->oid, 0);
    EXPECT_EQ(got, v);
    obj_free(got);
    got = obj_get_by_oid(vob(), &v->oid, 1);
    EXPECT_EQ(got, c);
    obj_free(got);
    tbs_oid_t other = test_oid(0x778);
    EXPECT_EQ(obj_get_by_oid(vob(), &other, 0), nullptr);

    // Another VOB's entry under the same ids is not this VOB's.
    view_vob other_vob{};
    other_vob.name = (char *)"other";
    tbs_oid_t oid = test_oid(0x777);
    obj_entry *o2 = obj_alloc(&other_vob, 0x10020, &oid, 6, 1);
    got = obj_get(vob(), 0x10020);
    EXPECT_EQ(got, v);
    obj_free(got);
    got = obj_get_by_oid(&other_vob, &oid, 0);
    EXPECT_EQ(got, o2);
    obj_free(got);
    obj_free(o2);
    obj_free(v);
    obj_free(c);
    cache_flush_vob(&other_vob);
    EXPECT_EQ(other_vob.cached_objects, 0);
}

TEST_F(ObjCacheTest, BudgetZeroEvictsUnreferencedEntriesAtTheNextAllocation)
{
    ASSERT_EQ(ns_caches_set_size(0, false), 0);
    obj_entry *held = alloc(0x10030, 6);
    obj_entry *a = alloc(0x10031, 6);
    obj_free(a);
    uint32_t ejects = obj_cache_stats.ejects;
    uint32_t count = obj_cache_count();

    obj_entry *b = alloc(0x10032, 6);
    EXPECT_FALSE(cached(0x10031));
    EXPECT_TRUE(cached(0x10030));
    EXPECT_EQ(obj_cache_stats.ejects, ejects + 1);
    EXPECT_EQ(obj_cache_count(), count);
    EXPECT_EQ(obj_zero_ref_size, 0u);
    obj_free(b);
    obj_free(held);
}

TEST_F(ObjCacheTest, SweepOverReferencedEntriesOnlyClearsTheirBits)
{
    std::vector<obj_entry *> objs;
    for (uint32_t i = 0; i < 5; i++) {
        obj_entry *o = alloc(0x10040 + i * 3, 6);
        obj_free(o); // sets the referenced bit
        ASSERT_EQ(obj_get(vob(), o->dbid), o);
        objs.push_back(o);
    }
    uint32_t count = obj_cache_count();
    EXPECT_EQ(obj_cache_sweep(), 0);
    EXPECT_EQ(obj_cache_count(), count);
    for (obj_entry *o : objs) EXPECT_EQ(o->flags & OBJ_FLAG_REFERENCED, 0u) << o->dbid;

    // Released (bits set again) they go one bucket per step, in hand order.
    for (obj_entry *o : objs) obj_free(o);
    EXPECT_EQ(obj_cache_sweep(), 1);
    EXPECT_EQ(obj_cache_count(), count - 1);
    EXPECT_EQ(obj_cache_sweep(), 1);
    EXPECT_EQ(obj_cache_count(), count - 2);
}

// ---- Flushing ------------------------------------------------------------

TEST_F(ObjCacheTest, FlushingAnElementTakesItsVersionsAndReleasesCovers)
{
    obj_entry *elem = alloc(0x10050, 2);
    obj_entry *v1 = alloc(0x10051, 3);
    obj_entry *v2 = alloc(0x10052, 3);
    obj_entry *bound = alloc(0x10053, 11);
    obj_entry *ecover = alloc(0x80000050u, 2, 0x10050);
    obj_entry *vcover = alloc(0x80000051u, 3, 0x10051);
    link_child(elem, v1);
    link_child(elem, v2);
    link_child(elem, bound);
    pair(elem, ecover);
    pair(v1, vcover);
    obj_free(v1);
    obj_free(v2);
    obj_free(bound);
    view_vob *vb = vob();
    vb->root_elem = elem; // the VOB's reference: the allocation's
    obj_inc_ref(elem);    // the caller's
    EXPECT_EQ(obj_2elem(v1), elem);
    EXPECT_EQ(obj_2elem(bound), elem);
    EXPECT_EQ(obj_2view_obj(v2), ecover);
    EXPECT_EQ(obj_2view_obj(bound), ecover);
    EXPECT_EQ(obj_2view_obj(vcover), vcover);

    uint32_t count = obj_cache_count(), flushes = obj_cache_stats.flushes;
    int32_t in_vob = vb->cached_objects;
    obj_flush(elem);
    for (uint32_t dbid : {0x10050u, 0x10051u, 0x10052u, 0x10053u}) EXPECT_FALSE(cached(dbid)) << dbid;
    EXPECT_EQ(vb->root_elem, nullptr);
    EXPECT_EQ(obj_cache_count(), count - 4);
    EXPECT_EQ(vb->cached_objects, in_vob - 4);
    // Each child counts in its element's flush and its own.
    EXPECT_EQ(obj_cache_stats.flushes, flushes + 1 + 3 * 2);
    // The covers stay, unpaired and released.
    EXPECT_EQ(ecover->cover_obj, nullptr);
    EXPECT_EQ(vcover->cover_obj, nullptr);
    EXPECT_EQ(ecover->ref_cnt, 0u);
    EXPECT_EQ(vcover->ref_cnt, 0u);
    EXPECT_EQ(obj_zero_ref_size, 2 * NS_OBJ_ENTRY_SIZE);
}

TEST_F(ObjCacheTest, AVersionWithoutElementStandsForItself)
{
    obj_entry *v = alloc(0x10058, 7);
    obj_entry *c = alloc(0x80000058u, 7, 0x10058);
    obj_entry *priv = alloc(0x80000059u, 19);
    EXPECT_EQ(obj_2elem(v), v);
    EXPECT_EQ(obj_2view_obj(v), nullptr);
    pair(v, c);
    EXPECT_EQ(obj_2view_obj(v), c);
    EXPECT_EQ(obj_2elem(priv), priv);
    EXPECT_EQ(obj_2view_obj(priv), priv);
    obj_free(v);
    obj_free(priv);
}

TEST_F(ObjCacheTest, FlushingACoverFlushesTheObjectItCovers)
{
    obj_entry *v = alloc(0x10060, 6);
    obj_entry *c = alloc(0x80000060u, 6, 0x10060);
    pair(v, c);
    obj_free(v);
    obj_inc_ref(c); // the caller's
    obj_flush(c);
    EXPECT_FALSE(cached(0x10060));
    EXPECT_FALSE(cached(0x80000060u));
    EXPECT_EQ(obj_zero_ref_size, 0u);
}

TEST_F(ObjCacheTest, FlushingTheNotFoundObjectUnsetsTheVobLink)
{
    view_vob *vb = vob();
    obj_entry *nf = alloc(1, 1);
    vb->not_found = nf; // holds the allocation's reference
    // Its dbid is borrowed: by dbid only the view database's object 1 (a
    // first root element, as a rule) is found.
    EXPECT_EQ(obj_get(vb, 1), nullptr);
    obj_entry *elem = alloc(1, 2);
    obj_entry *found = obj_get(vb, 1);
    EXPECT_EQ(found, elem);
    obj_free(found);
    obj_flush(elem);
    obj_inc_ref(nf); // the caller's
    obj_flush(nf);
    EXPECT_EQ(vb->not_found, nullptr);
    EXPECT_EQ(obj_get(vb, 1), nullptr);
    EXPECT_EQ(obj_zero_ref_size, 0u);
}

TEST_F(ObjCacheTest, FlushingAVobEmptiesItAndCountsTheLvutReason)
{
    view_vob *vb = vob();
    obj_entry *elem = alloc(0x10070, 2);
    obj_entry *ver = alloc(0x10071, 3);
    obj_entry *cover = alloc(0x80000070u, 2, 0x10070);
    link_child(elem, ver);
    pair(elem, cover);
    vb->root_elem = elem;
    obj_free(ver);
    obj_entry *nf = alloc(1, 1);
    vb->not_found = nf;
    uint32_t reason3 = lvut_counters[3];

    cache_flush_vob(vb);
    EXPECT_EQ(vb->cached_objects, 0);
    EXPECT_EQ(vb->root_elem, nullptr);
    EXPECT_EQ(vb->not_found, nullptr);
    EXPECT_EQ(obj_cache_count(), 0u);
    EXPECT_EQ(obj_zero_ref_size, 0u);
    EXPECT_EQ(lvut_counters[3], reason3 + 1);
}

// A flush that meets an entry some caller still holds drops what the cache
// knows of it and leaves the entry, still linked, to its holder: the holder
// may go on using it. Direct, through an element's versions, through a
// cover's partner and for a whole VOB.
TEST_F(ObjCacheTest, AHeldEntryOutlivesItsFlush)
{
    view_vob *vb = vob();
    obj_entry *o = alloc(0x10080, 6);
    obj_inc_ref(o); // the flusher's; the allocation's is the holder's
    obj_flush(o);
    EXPECT_TRUE(cached(0x10080));
    EXPECT_EQ(o->ref_cnt, 1u);
    obj_flush(o); // the holder's own flush takes it
    EXPECT_FALSE(cached(0x10080));

    obj_entry *elem = alloc(0x10081, 2);
    obj_entry *held = alloc(0x10082, 3);
    obj_entry *other = alloc(0x10083, 3);
    link_child(elem, held);
    link_child(elem, other);
    obj_free(other);
    obj_flush(elem);
    EXPECT_TRUE(cached(0x10082));
    EXPECT_FALSE(cached(0x10083));
    EXPECT_EQ(obj_2elem(held), elem);
    EXPECT_EQ(elem->child, held);

    obj_entry *v = alloc(0x10084, 6);
    obj_entry *c = alloc(0x80000084u, 6, 0x10084);
    pair(v, c);
    obj_inc_ref(c);
    obj_flush(c);
    EXPECT_TRUE(cached(0x80000084u));
    EXPECT_EQ(v->cover_obj, c);

    obj_entry *loose = alloc(0x10085, 6);
    obj_free(loose);
    cache_flush_vob(vb);
    EXPECT_FALSE(cached(0x10085));
    EXPECT_EQ(held->child, elem);
    EXPECT_EQ(v->cover_obj, c);
    EXPECT_EQ(vb->cached_objects, 4);

    // Released, everything goes.
    obj_free(held);
    obj_free(v);
    cache_flush_vob(vb);
    EXPECT_EQ(vb->cached_objects, 0);
    EXPECT_EQ(obj_cache_count(), 0u);
    EXPECT_EQ(obj_zero_ref_size, 0u);
}

// An element entry that a flush leaves to its holder keeps nothing it read
// from the metadata: a look-up that finds it again answers the checked-out
// state the VOB has now, in either direction, by database id and by oid.
TEST_F(ObjCacheTest, AHeldElementAnswersItsCheckoutAfreshAfterItsFlush)
{
    struct Case {
        const char *what;
        bool before, after, by_oid;
    };
    const Case cases[] = {
        {"checked in after the flush", true, false, false},
        {"checked out after the flush", false, true, false},
        {"checked in, found by oid", true, false, true},
        {"checked out, found by oid", false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t ver = fake_.make_file(fake_.root_ver(), c.what);
        const uint32_t elem = fake_.obj(ver).elem_dbid;
        fake_.obj(elem).checked_out = c.before;
        int status = 0;
        obj_entry *held = locate_dbid(vob(), elem, 0, &status);
        ASSERT_NE(held, nullptr) << status;
        ASSERT_EQ(obj_is_checkedout(held) != 0, c.before);

        obj_inc_ref(held); // the flusher's; the holder keeps the first
        obj_flush(held);
        ASSERT_TRUE(cached(elem)); // still held, still in the tables
        fake_.obj(elem).checked_out = c.after;

        obj_entry *again = c.by_oid ? locate_oid(vob(), &fake_.obj(elem).oid, 0, &status)
                                    : locate_dbid(vob(), elem, 0, &status);
        ASSERT_NE(again, nullptr) << status;
        EXPECT_EQ(again, held);
        EXPECT_EQ(obj_is_checkedout(again) != 0, c.after);
        obj_free(again);
        obj_free(held);
    }

    // A re-read that fails answers the failure and leaves the entry flushed:
    // the next look-up reads it again rather than trust the old state.
    const uint32_t ver = fake_.make_file(fake_.root_ver(), "unread");
    const uint32_t elem = fake_.obj(ver).elem_dbid;
    fake_.obj(elem).checked_out = true;
    int status = 0;
    obj_entry *held = locate_dbid(vob(), elem, 0, &status);
    ASSERT_NE(held, nullptr) << status;
    obj_inc_ref(held);
    obj_flush(held);
    fake_.obj(elem).checked_out = false;
    fake_.fail("metadata", 20021);
    EXPECT_EQ(locate_dbid(vob(), elem, 0, &status), nullptr);
    EXPECT_EQ(status, 1001);
    EXPECT_EQ(held->ref_cnt, 1u); // the failed look-up took none
    EXPECT_FALSE(obj_is_checkedout(held));
    // Through a version, whose element is found on the way.
    obj_entry *v = locate_dbid(vob(), ver, 0, &status);
    ASSERT_NE(v, nullptr) << status;
    EXPECT_EQ(obj_2elem(v), held);
    EXPECT_FALSE(obj_is_checkedout(held));
    EXPECT_EQ(held->flags & OBJ_FLAG_FLUSHED, 0u);
    obj_free(v);
    obj_free(held);
}

// A VOB record whose re-read fails after a flush is dropped from use, but
// an entry a caller still holds points at it: the record stays (unread)
// until that entry goes, and the next look-up reads it again.
TEST_F(ObjCacheTest, AVobRecordOutlivesItsHeldEntries)
{
    view_vob *vb = vob();
    obj_entry *held = alloc(0x10090, 3);
    vob_cache_flush();
    EXPECT_EQ(held->vob, vb);
    // The view database closed: the record cannot be read again.
    tna_db_close_db();
    int status = 0;
    EXPECT_EQ(vob_find(&fake_.uuid(), &status), nullptr);
    EXPECT_EQ(status, 1016);
    EXPECT_EQ(vob_find_cached(&fake_.uuid()), vb);
    EXPECT_EQ(held->vob, vb);
    EXPECT_EQ(vb->cached_objects, 1);

    // Readable again: the same record, read afresh, and the held entry is
    // still found through it.
    int created = 0;
    ASSERT_EQ(tarn_db_init(&created), 0);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(vob(), vb);
    EXPECT_NE(vb->dbid, 0u);
    EXPECT_TRUE(cached(0x10090));
    obj_free(held);
}

TEST_F(ObjCacheTest, TablesGrowAndStillFindEveryEntry)
{
    const uint32_t n = 5000;
    for (uint32_t i = 0; i < n; i++) {
        obj_entry *o = alloc(0x20000 + i, 6, 0x900000 + i);
        obj_entry *c = alloc(0x80020000u + i, 6, 0x900000 + i);
        pair(o, c);
        obj_free(o);
    }
    EXPECT_EQ(obj_cache_count(), 2 * n);
    for (uint32_t i = 0; i < n; i += 7) {
        obj_entry *o = obj_get(vob(), 0x20000 + i);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->dbid, 0x20000 + i);
        tbs_oid_t oid = test_oid(0x900000 + i);
        obj_entry *c = obj_get_by_oid(vob(), &oid, 1);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->cover_obj, o);
        obj_free(c);
        obj_free(o);
    }
    // The sweep works over the grown table.
    ASSERT_EQ(ns_caches_set_size(0, false), 0);
    // Over budget every unreferenced entry goes, each cover once its VOB
    // object has released it.
    obj_free(alloc(0x10080, 6));
    EXPECT_EQ(obj_cache_count(), 1u);
}

TEST_F(ObjCacheTest, FstatFlushReadsTheAttributesAgain)
{
    uint32_t dbid = fake_.make_file(fake_.root_ver(), "f");
    tbs_oid_t oid = fake_.obj(dbid).oid;
    obj_entry *o = obj_alloc(vob(), dbid, &oid, 6, 1);
    ASSERT_NE(o, nullptr);
    tbs_fstat_db_t stale = test_attrs(1, 0);
    fstat_cache_update_obj(o, &stale);
    fake_.clear_calls();

    tbs_oid_t unknown = test_oid(0x5555);
    tbs_uuid_t other_vob{};
    other_vob.time_low = 0x7777;
    EXPECT_EQ(ns_fstat_flush(&fake_.uuid(), &unknown), 0);
    EXPECT_EQ(ns_fstat_flush(&other_vob, &oid), 0);
    EXPECT_EQ(fake_.calls("metadata"), 0);
    EXPECT_EQ(fstat_cached(o)->mode, 0u);

    EXPECT_EQ(ns_fstat_flush(&fake_.uuid(), &oid), 0);
    EXPECT_EQ(fake_.calls("metadata"), 1);
    ASSERT_NE(fstat_cached(o), nullptr);
    EXPECT_EQ(fstat_cached(o)->mode, fake_.obj(dbid).fstat.mode);
    EXPECT_EQ(o->ref_cnt, 1u); // the entry point's reference is gone again
    obj_free(o);
}

// ---- Statistics and prints -----------------------------------------------

TEST_F(ObjCacheTest, StatsAreFortyOnePairsInKeyOrder)
{
    FILE *sink = tmpfile();
    ASSERT_NE(sink, nullptr);
    cache_print_stats(sink); // starts the "since" window
    obj_entry *o = alloc(0x10090, 6);
    obj_free(o);
    obj_free(obj_get(vob(), 0x10090)); // a reclaim
    EXPECT_EQ(obj_get(vob(), 0x10091), nullptr);

    std::vector<std::pair<uint32_t, uint32_t>> v{{999, 999}};
    ns_cache_get_stats(&v);
    ASSERT_EQ(v.size(), 42u); // appended
    for (uint32_t k = 0; k < 41; k++) EXPECT_EQ(v[k + 1].first, k);
    auto at = [&](uint32_t k) { return v[k + 1].second; };
    EXPECT_EQ(at(23), obj_cache_count());
    EXPECT_EQ(at(24), obj_cache_stats.size);
    EXPECT_EQ(at(26), 2u); // requests since the print
    EXPECT_EQ(at(27), 1u);
    EXPECT_EQ(at(28), obj_cache_stats.requests);
    EXPECT_EQ(at(30), 1u); // reclaims since
    EXPECT_EQ(at(2), lookup_max);
    EXPECT_EQ(at(11), readdir_max);
    EXPECT_EQ(at(18), fstat_max);
    EXPECT_EQ(at(40), ns_cache_total_size());

    fclose(sink);
    std::string text = printed(cache_print_stats);
    EXPECT_NE(text.find("    Object cache    1 ( 0.1K)"), std::string::npos) << text;
    EXPECT_NE(text.find("LVUT statistics:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    vob was flushed: "), std::string::npos) << text;
    EXPECT_EQ(stat_value(26), 0u); // the window restarted
    EXPECT_EQ(obj_cache_stats.flushes, 0u);
}

TEST_F(ObjCacheTest, ObjectDumpListsEveryEntryWithItsVob)
{
    obj_free(alloc(0x100A0, 6));
    std::string text = printed(print_object_cache);
    EXPECT_NE(text.find("Object Cache \n"), std::string::npos);
    EXPECT_NE(text.find("hsh object  cover ref  fstat event time  flags  mtype     dbid vob name"), std::string::npos)
        << text;
    EXPECT_NE(text.find(" 000006 000100a0 "), std::string::npos) << text;
}

// ---- Credentials ---------------------------------------------------------

TEST_F(ObjCacheTest, OwnCredentialsAreReadOnceAndFillOwnerAndGroup)
{
    const credutl_sid_credentials_t *seen[8] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) threads.emplace_back([&seen, i] { seen[i] = tnagent_my_creds(); });
    for (std::thread &t : threads) t.join();
    for (const credutl_sid_credentials_t *p : seen) EXPECT_EQ(p, seen[0]);
    credutl_sid_credentials_t mine{};
    ASSERT_EQ(credutl_get_sid_credentials(&mine), 0);
    EXPECT_TRUE(credutl_sid_eq(&seen[0]->user, &mine.user));

    tbs_fstat_db_t f = test_attrs(1);
    fstat_set_my_creds(&f);
    EXPECT_TRUE(credutl_sid_eq(&f.usid, &mine.user));
    EXPECT_TRUE(credutl_sid_eq(&f.gsid, &mine.group));
}

// ---- Access checks -------------------------------------------------------

TEST_F(ObjCacheTest, AclCheckByModeTypeAndBits)
{
    const int kOk = 0, kNo = 1063;
    struct Case {
        uint32_t type, bits;
        int expect[8]; // by mode: NONE EXECUTE WRITE READ SEARCH DIR_ADD DIR_RM READ_ACLS
    };
    const Case cases[] = {
        {1, 0, {kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk}}, // files pass whatever the mode
        {2, 0, {kNo, kNo, kNo, kNo, kNo, kNo, kNo, kNo}},
        {2, 0x40, {kNo, kOk, kNo, kNo, kOk, kNo, kNo, kNo}},
        {2, 0x80, {kNo, kNo, kOk, kNo, kNo, kOk, kOk, kNo}},
        {2, 0x100, {kNo, kNo, kNo, kOk, kNo, kNo, kNo, kNo}},
        {2, 0x1ff, {kNo, kOk, kOk, kOk, kOk, kOk, kOk, kNo}},
        {5, 0x1c0, {kNo, kOk, kOk, kOk, kOk, kOk, kOk, kNo}},
        {5, 0x100, {kNo, kNo, kNo, kOk, kNo, kNo, kNo, kNo}},
    };
    uint32_t dbid = 0x100B0;
    for (const Case &c : cases) {
        obj_entry *o = alloc(dbid++, 6);
        tbs_fstat_db_t attrs = test_attrs(c.type, c.bits);
        fstat_cache_update_obj(o, &attrs);
        for (int m = 0; m < 8; m++) {
            view_vstat_t vs{};
            uint32_t rights = 0xDEAD;
            EXPECT_EQ(acl_check_ext(o, 0, &vs, &rights, (acl_check_mode_t)m, 0), c.expect[m])
                << "type " << c.type << " bits " << std::hex << c.bits << " mode " << m;
            EXPECT_EQ(rights, 0u);
            EXPECT_EQ(vs.fstat.type, c.type);
        }
        // A directory is required: only type 2 goes on to the mode check.
        EXPECT_EQ(acl_check(o, 0, nullptr, ACL_CHECK_SEARCH, 1), c.type == 2 ? c.expect[ACL_CHECK_SEARCH] : 1070);
        obj_free(o);
    }
}

TEST_F(ObjCacheTest, AclCheckReturnsTheAttributeFailure)
{
    // No attributes cached and none to be had for this object.
    obj_entry *o = alloc(0x100C0, 6);
    view_vstat_t vs{};
    EXPECT_NE(acl_check(o, 0, &vs, ACL_CHECK_READ, 0), 0);
    obj_free(o);
}

TEST_F(ObjCacheTest, SubAuthorityCounts)
{
    credutl_sid_t nt{};
    ASSERT_EQ(credutl_str_to_sid("NT:S-1-5-21-7-8-9", &nt), 0);
    credutl_sid_t damaged = nt;
    damaged.data[1] = 9; // more than its record holds
    credutl_sid_t unix_sid{};
    credutl_unix_uid_to_sid(1000, &unix_sid);
    EXPECT_EQ(ns_sid_subauth_count(&nt), 4u);
    EXPECT_EQ(ns_sid_subauth_count(&CREDUTL_SID_NOBODY), 0u);
    EXPECT_EQ(ns_sid_subauth_count(&CREDUTL_SID_DONTCARE), 1u);
    EXPECT_EQ(ns_sid_subauth_count(&damaged), 1u); // no stop on a request's bytes
    EXPECT_EQ(ns_sid_subauth_count(&unix_sid), 1u);
}

TEST_F(ObjCacheTest, AclCheckAttrOwnerGroupAndStoredModes)
{
    const credutl_sid_credentials_t *me = tnagent_my_creds();
    credutl_sid_t foreign{};
    ASSERT_EQ(credutl_str_to_sid("NT:S-1-5-21-99-98-97-4242", &foreign), 0);
    ASSERT_FALSE(credutl_has_group_sid(&foreign, me));

    // A create fills in what the request leaves out.
    view_set_attr_t s{};
    EXPECT_EQ(acl_check_attr(nullptr, &s), 0);
    EXPECT_EQ(s.mask, VIEW_SATTR_USID | VIEW_SATTR_GSID);
    EXPECT_TRUE(credutl_sid_eq(&s.usid, &me->user));
    EXPECT_TRUE(credutl_sid_eq(&s.gsid, &me->group));
    s = view_set_attr_t{};
    s.mask = VIEW_SATTR_USID;
    s.usid = foreign;
    EXPECT_EQ(acl_check_attr(nullptr, &s), 0);
    EXPECT_TRUE(credutl_sid_eq(&s.usid, &foreign));
    EXPECT_TRUE(credutl_sid_eq(&s.gsid, &me->group));

    // A named group must be held (or both without sub-authorities).
    struct GroupCase {
        credutl_sid_t gsid;
        int expect;
    };
    const GroupCase groups[] = {
        {me->group, 0},
        {foreign, 1051},
        {CREDUTL_SID_NOBODY, ns_sid_subauth_count(&me->group) == 0 || credutl_has_group_sid(&CREDUTL_SID_NOBODY, me)
                                 ? 0
                                 : 1051},
    };
    for (const GroupCase &g : groups) {
        s = view_set_attr_t{};
        s.mask = VIEW_SATTR_GSID;
        s.gsid = g.gsid;
        EXPECT_EQ(acl_check_attr(nullptr, &s), g.expect);
        tbs_fstat_db_t dir = test_attrs(2, 0);
        s.mask = VIEW_SATTR_GSID;
        EXPECT_EQ(acl_check_attr(&dir, &s), g.expect);
    }

    // Against stored attributes: size and times need write (or a file);
    // mode and the first time need read or write.
    struct ModeCase {
        uint32_t type, mode, mask;
        int expect;
    };
    const ModeCase modes[] = {
        {2, 0, VIEW_SATTR_SIZE, 1063},         {2, 0x80, VIEW_SATTR_SIZE, 0},
        {2, 0, VIEW_SATTR_TIME2, 1063},        {1, 0, VIEW_SATTR_SIZE | VIEW_SATTR_TIME2, 0},
        {2, 0x100, VIEW_SATTR_SIZE, 1063},     {2, 0, VIEW_SATTR_MODE, 1063},
        {2, 0x100, VIEW_SATTR_MODE, 0},        {2, 0x80, VIEW_SATTR_TIME1, 0},
        {5, 0, VIEW_SATTR_TIME1, 1063},        {1, 0, VIEW_SATTR_MODE | VIEW_SATTR_TIME1, 0},
        {2, 0, VIEW_SATTR_PERM | VIEW_SATTR_TYPE | VIEW_SATTR_USID, 0},
    };
    for (const ModeCase &m : modes) {
        tbs_fstat_db_t stored = test_attrs(m.type, m.mode);
        s = view_set_attr_t{};
        s.mask = m.mask;
        EXPECT_EQ(acl_check_attr(&stored, &s), m.expect) << m.type << " " << std::hex << m.mode << " " << m.mask;
        EXPECT_EQ(s.mask, m.mask); // nothing filled in for an existing object
    }
}

// ---- Broken invariants ---------------------------------------------------

// No view database here: a death test's child runs the test again in its
// parent's sandbox, where a second database cannot be made. The statements
// stop before anything would need one.
TEST(ObjCacheDeathTest, BrokenInvariantsStopTheProcess)
{
    pfm_init();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static view_vob vb{};
    tbs_oid_t oid = test_oid(5);
    EXPECT_DEATH(obj_get(&vb, 5), "name-space mutex");
    EXPECT_DEATH(
        {
            ns_mutex_lock();
            ns_mutex_unlock();
            obj_free(nullptr);
            obj_cache_sweep();
        },
        "name-space mutex");
    EXPECT_DEATH(
        {
            ns_mutex_lock();
            obj_alloc(&vb, 0x100D0, &oid, 19, 1); // a view-private mtype as a VOB object
        },
        "otype");
    EXPECT_DEATH(
        {
            ns_mutex_lock();
            obj_alloc(&vb, 0x800000D0u, &oid, 11, 1); // a bound mtype as a view object
        },
        "otype");
    EXPECT_DEATH(
        {
            ns_mutex_lock();
            obj_entry *o = obj_alloc(&vb, 0x100D1, &oid, 6, 1);
            obj_free(o);
            obj_free(o);
        },
        "ref_cnt");
    EXPECT_DEATH(
        {
            ns_mutex_lock();
            obj_2elem(obj_alloc(&vb, 0x800000D3u, &oid, 6, 1));
        },
        "cover");
}

} // namespace
