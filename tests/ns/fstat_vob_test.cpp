// The attribute cache (LRU, reads, LVUT, view_vstat records), the VOB cache
// and its error messages, the service's catalogue and version line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ks/imsg.h"
#include "ns_fixture.h"
#include "ns_fstat.h"
#include "ns_msgs.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tnadb/tnagent_orla_db.h"

namespace {

using nstest::NsTest;

// Strict ordering, seconds first and microseconds as the tie-break. Equal times give false, so
// before(old, vob()->lvut) is true only when the LVUT has really moved forward.
bool before(const ks_timeval_t &a, const ks_timeval_t &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
}

// An NT-form SID S-1-5-21-1-2-3-<rid> (five sub-authorities).
credutl_sid_t nt_sid(uint32_t rid)
{
    // The header is revision 1, five sub-authorities, then the six-byte authority 5 in big-endian
    // order. Each sub-authority adds four bytes, 28 in all.
    unsigned char nt[8 + 5 * 4] = {1, 5, 0, 0, 0, 0, 0, 5};
    const uint32_t subs[5] = {21, 1, 2, 3, rid};
    // Sub-authorities are stored least significant byte first: 513, which is 0x201, becomes 01 02
    // 00 00. Shifting the value keeps this independent of the host's byte order.
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b) nt[8 + 4 * i + b] = static_cast<unsigned char>(subs[i] >> (8 * b));
    credutl_sid_t sid;
    credutl_nt_sid_to_sid(nt, &sid);
    return sid;
}

// Helpers that build cached objects by hand, so that a test can fix the links between versions,
// elements and covers without going through a lookup. A test must free each reference it takes
// with get.
class FstatTest : public NsTest {
protected:
    // The cached object of a fake VOB object, one reference held.
    obj_entry *get(uint32_t dbid)
    {
        // The oid and mtype come from the fake and the generation from the VOB record, so the
        // cached object agrees with what the fake server answers for this dbid. The caller owns
        // the reference and ends it with obj_free.
        const nstest::FakeObj &o = fake_.obj(dbid);
        obj_entry *obj = obj_alloc(vob(), dbid, &o.oid, o.mtype, vob()->generation);
        EXPECT_NE(obj, nullptr);
        return obj;
    }
    // Makes ver a child of elem, as locating a version does.
    static void link_child(obj_entry *elem, obj_entry *ver)
    {
        // For a version, child points up to its element, while the element's child heads the list
        // of its versions, chained through sibling. The old head must be read into sibling before
        // it is overwritten, or the versions already linked are lost. The extra reference on the
        // element stands for the link from ver.
        ver->child = elem;
        ver->sibling = elem->child;
        elem->child = ver;
        obj_inc_ref(elem);
    }
    // A view object covering the VOB object obj; the VOB object holds the
    // reference obj_alloc returned.
    obj_entry *cover(obj_entry *obj, uint32_t dbid)
    {
        // The cover shares the oid and mtype of the object beneath it and differs in its dbid,
        // which callers choose at or above VIEW_DB_INODE_OFFSET. The cover_obj links run both
        // ways, so code following them must not expect the chain to end.
        obj_entry *c = obj_alloc(vob(), dbid, &obj->oid, obj->mtype, 1);
        EXPECT_NE(c, nullptr);
        c->cover_obj = obj;
        obj->cover_obj = c;
        return c;
    }
};

TEST_F(FstatTest, SecondGetIsAHitAndMovesToTheHead)
{
    obj_entry *a = get(fake_.make_file(fake_.root_ver(), "a"));
    obj_entry *b = get(fake_.make_file(fake_.root_ver(), "b"));
    obj_entry *c = get(fake_.make_file(fake_.root_ver(), "c"));
    // The budget is in bytes, so this leaves room for exactly two entries.
    fstat_max = 2 * NS_FSTAT_ENTRY_SIZE;
    fake_.clear_calls();
    // The request, hit and eject counters are cumulative, so a copy is kept and differences are
    // compared. Count and size describe the present contents and are compared directly.
    const ns_cache_stats before_stats = fstat_cache_stats;

    ASSERT_EQ(fstat_get(a), 0);
    ASSERT_EQ(fstat_get(b), 0);
    ASSERT_NE(fstat_cached(a), nullptr);
    EXPECT_EQ(fstat_cached(a)->size, 100);
    EXPECT_EQ(fstat_get(a), 0); // a hit: a is now the most recent
    // Three gets but two metadata calls: the repeated get of a was answered from the cache.
    EXPECT_EQ(fake_.calls("metadata"), 2);
    EXPECT_EQ(fstat_cache_stats.requests - before_stats.requests, 3u);
    EXPECT_EQ(fstat_cache_stats.hits - before_stats.hits, 1u);

    // At the budget: c reuses the tail, which is b, not a.
    ASSERT_EQ(fstat_get(c), 0);
    // The hit left the order as a, b. Without the move to the head, a would have been the tail and
    // lost its entry here.
    EXPECT_NE(fstat_cached(a), nullptr);
    EXPECT_EQ(fstat_cached(b), nullptr);
    EXPECT_EQ(fstat_cache_stats.count, 2u);
    EXPECT_EQ(fstat_cache_stats.size, 2 * NS_FSTAT_ENTRY_SIZE);
    // Reusing the tail's entry counts as an eject although the number of entries stays at two.
    EXPECT_EQ(fstat_cache_stats.ejects - before_stats.ejects, 1u);

    // Over a lowered budget the tail is evicted first (moving the VOB's
    // LVUT), then the last entry is reused.
    fstat_max = NS_FSTAT_ENTRY_SIZE;
    // The counter's index is the reason passed to fstat_update_lvut; 0 is the one that moves when
    // an entry is removed.
    const uint32_t removed = lvut_counters[0];
    // The order is now c, a with room for one entry. The tail a is evicted, which brings the size
    // down to the budget, and then c's entry is taken over for b.
    ASSERT_EQ(fstat_get(b), 0);
    EXPECT_EQ(fstat_cached(a), nullptr);
    EXPECT_EQ(fstat_cached(c), nullptr);
    EXPECT_NE(fstat_cached(b), nullptr);
    EXPECT_EQ(fstat_cache_stats.count, 1u);
    // Two objects lost their attributes but the counter rises by one: the eviction of a is
    // counted, the reuse of c's entry is not.
    EXPECT_EQ(lvut_counters[0] - removed, 1u);
    for (obj_entry *o : {a, b, c}) obj_free(o);
}

TEST_F(FstatTest, BudgetZeroWithAnEmptyListAllocatesOne)
{
    obj_entry *a = get(fake_.make_file(fake_.root_ver(), "a"));
    obj_entry *b = get(fake_.make_file(fake_.root_ver(), "b"));
    // A size of 0 is accepted and becomes the budget as it stands. The test depends on the list
    // being empty too, since there is then no tail to reuse and an entry has to be allocated over
    // budget.
    ASSERT_EQ(ns_caches_set_size(0, false), 0);
    ASSERT_EQ(fstat_max, 0u);
    ASSERT_EQ(fstat_cache_stats.count, 0u);

    ASSERT_EQ(fstat_get(a), 0);
    EXPECT_NE(fstat_cached(a), nullptr);
    EXPECT_EQ(fstat_cache_stats.count, 1u);
    // The next one evicts it and allocates again: never more than one.
    ASSERT_EQ(fstat_get(b), 0);
    EXPECT_EQ(fstat_cached(a), nullptr);
    EXPECT_NE(fstat_cached(b), nullptr);
    EXPECT_EQ(fstat_cache_stats.count, 1u);
    // The size stays at one entry, above the budget of 0, because the attributes just read must be
    // held somewhere.
    EXPECT_EQ(fstat_cache_stats.size, NS_FSTAT_ENTRY_SIZE);
    obj_free(a);
    obj_free(b);
}

TEST_F(FstatTest, FailedReadsCacheNothing)
{
    obj_entry *file = get(fake_.make_file(fake_.root_ver(), "f"));
    tbs_oid_t oid = nstest::test_oid(0x77);
    // A VOB object of a kind that has no attributes of its own.
    obj_entry *odd = obj_alloc(vob(), 0x7000, &oid, 1, 1);
    // A view object the view database does not hold.
    obj_entry *gone = obj_alloc(vob(), VIEW_DB_INODE_OFFSET + 0x7001, &oid, 21, 1);
    ASSERT_NE(odd, nullptr);
    ASSERT_NE(gone, nullptr);
    // The injected failure is used up by the first metadata call, which is the one for file. That
    // is why file comes first in the table and why its second read at the end can succeed.
    fake_.fail("metadata", 30001);

    const struct {
        obj_entry *obj;
        bool any; // any failure status (passed through from the view database)
        int status;
    } cases[] = {{file, false, 1001}, {odd, false, 1008}, {gone, true, 0}};
    for (const auto &c : cases) {
        // Taken afresh for each case, so that an entry left behind by a failed read is pinned to
        // the object that caused it.
        const uint32_t count = fstat_cache_stats.count, size = fstat_cache_stats.size;
        int rc = fstat_get(c.obj);
        if (c.any) EXPECT_NE(rc, 0);
        else EXPECT_EQ(rc, c.status);
        // The object must not keep a pointer to an entry that was never filled, or the next get
        // would count as a hit on rubbish.
        EXPECT_EQ(fstat_cached(c.obj), nullptr);
        EXPECT_EQ(fstat_cache_stats.count, count);
        EXPECT_EQ(fstat_cache_stats.size, size);
    }
    // The failure was the metadata's: the next read succeeds.
    EXPECT_EQ(fstat_get(file), 0);
    for (obj_entry *o : {file, odd, gone}) obj_free(o);
}

TEST_F(FstatTest, ViewObjectReadsTheViewDatabase)
{
    // The inode row hangs off the VOB's row in the view database, so the VOB's dbid has to be
    // looked up before the inode can be created, all within one transaction.
    uint32_t vob_dbid = 0, dbid = 0, generation = 0;
    tbs_oid_t oid = nstest::test_oid(0x99);
    tbs_fstat_db_t attrs = nstest::test_attrs(1, 0640);
    attrs.size = 4321;
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tna_db_vob_lookup(&fake_.uuid(), &vob_dbid), 0);
    ASSERT_EQ(tna_db_inode_create(vob_dbid, &oid, &attrs, 21, &dbid, &generation), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    // Dbids from this offset upwards belong to the view database, and that range is what sends
    // fstat_get there instead of to the VOB.
    ASSERT_GE(dbid, VIEW_DB_INODE_OFFSET);
    obj_entry *obj = obj_alloc(vob(), dbid, &oid, 21, generation);
    ASSERT_NE(obj, nullptr);
    fake_.clear_calls();
    ASSERT_EQ(fstat_get(obj), 0);
    EXPECT_EQ(fstat_cached(obj)->size, 4321);
    EXPECT_EQ(fstat_cached(obj)->mode, 0640u);
    // The right size alone would not show where it came from; zero metadata calls prove that the
    // VOB was not asked.
    EXPECT_EQ(fake_.calls("metadata"), 0);
    obj_free(obj);
}

// Replacing the attributes of a cached directory (mtype 2, 3) keeps the
// LVUT; of anything else it moves it (reason 1). A first store never does.
TEST_F(FstatTest, AttributeUpdatesAndTheLvut)
{
    // make_file returns the dbid of the version; its element is found through elem_dbid. Together
    // with the root and the link this gives one case each for a directory element, a directory
    // version, a file element, a file version and a symbolic link.
    uint32_t ver = fake_.make_file(fake_.root_ver(), "f");
    uint32_t elem = fake_.obj(ver).elem_dbid;
    uint32_t link = fake_.add_link("target");
    const struct {
        uint32_t dbid;
        bool moves;
    } cases[] = {{fake_.root_elem(), false}, {fake_.root_ver(), false}, {elem, true}, {ver, true}, {link, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(fake_.obj(c.dbid).mtype);
        obj_entry *obj = get(c.dbid);
        tbs_fstat_db_t attrs = nstest::test_attrs(1, 0600);
        // Read again for each object, because the earlier cases that move the LVUT would otherwise
        // make a later one look moved.
        ks_timeval_t lvut = vob()->lvut;
        uint32_t updated = lvut_counters[1];
        fstat_cache_update_obj(obj, &attrs); // first store
        EXPECT_EQ(lvut_counters[1], updated);
        EXPECT_EQ(std::memcmp(&vob()->lvut, &lvut, sizeof lvut), 0);

        // The size is changed so that the check below can tell the replaced attributes from the
        // first ones.
        attrs.size = 777;
        fstat_cache_update_obj(obj, &attrs);
        ASSERT_NE(fstat_cached(obj), nullptr);
        EXPECT_EQ(fstat_cached(obj)->size, 777);
        EXPECT_EQ(lvut_counters[1] - updated, c.moves ? 1u : 0u);
        // Since before is strict, this one line checks both outcomes: an unchanged LVUT gives
        // false, a later one true.
        EXPECT_EQ(before(lvut, vob()->lvut), c.moves);
        obj_free(obj);
    }
}

TEST_F(FstatTest, LvutSkipsViewPrivateObjects)
{
    tbs_oid_t oid = nstest::test_oid(0x55);
    // The dbid is what marks the object as view-private; no row for it exists in the view
    // database, and none is needed, as its attributes are not read here.
    obj_entry *priv = obj_alloc(vob(), VIEW_DB_INODE_OFFSET + 0x55, &oid, 21, 1);
    ASSERT_NE(priv, nullptr);
    ks_timeval_t lvut = vob()->lvut;
    fstat_update_lvut(vob(), priv, 2);
    EXPECT_EQ(std::memcmp(&vob()->lvut, &lvut, sizeof lvut), 0);
    uint32_t flushed = lvut_counters[3];
    // With no object the change concerns the VOB as a whole, so the view-private exemption does
    // not apply and the LVUT moves.
    fstat_update_lvut(vob(), nullptr, 3);
    fstat_update_lvut(vob(), nullptr, 3);
    // Each call is counted, even when two follow each other closely. The time check below compares
    // with the start and does not ask for the second call to be later than the first.
    EXPECT_EQ(lvut_counters[3] - flushed, 2u);
    EXPECT_TRUE(before(lvut, vob()->lvut));
    obj_free(priv);
}

TEST_F(FstatTest, FlushDropsTheEntry)
{
    obj_entry *obj = get(fake_.make_file(fake_.root_ver(), "f"));
    ASSERT_EQ(fstat_get(obj), 0);
    const uint32_t flushes = fstat_cache_stats.flushes, removed = lvut_counters[0];
    fstat_flush(obj);
    // The object's back pointer must be cleared with the entry, or the next fstat_get would follow
    // it into storage that has been given up.
    EXPECT_EQ(obj->fep, nullptr);
    EXPECT_EQ(fstat_cache_stats.flushes - flushes, 1u);
    // Dropping an entry by flush counts under reason 0, the same as evicting it for space.
    EXPECT_EQ(lvut_counters[0] - removed, 1u);
    fstat_flush(obj); // nothing left to drop
    EXPECT_EQ(fstat_cache_stats.flushes - flushes, 1u);
    ASSERT_EQ(fstat_get(obj), 0);
    // Dropping the whole cache must also clear the pointer in an object that is still referenced,
    // as obj is here.
    fstat_cache_flush();
    EXPECT_EQ(obj->fep, nullptr);
    EXPECT_EQ(fstat_cache_stats.count, 0u);
    obj_free(obj);
}

TEST_F(FstatTest, VstatOfAVersionAndItsElement)
{
    uint32_t ver_dbid = fake_.make_file(fake_.root_ver(), "f");
    obj_entry *elem = get(fake_.obj(ver_dbid).elem_dbid);
    obj_entry *ver = get(ver_dbid);
    link_child(elem, ver);
    tbs_fstat_db_t attrs = nstest::test_attrs(1, 0444);
    // A file id unlike any dbid used here, so that the results show whether fstat_vstat passed it
    // on or put the dbid in its place.
    attrs.ino = 0x1234;
    // Storing attributes for both objects first means the records below show these values and not
    // the fake's own.
    fstat_cache_update_obj(ver, &attrs);
    fstat_cache_update_obj(elem, &attrs);

    view_vstat_t v;
    // Filled with a non-zero pattern so that a field fstat_vstat leaves unset fails the checks
    // below. The null rmap_oid and the zero time2 must have been written.
    std::memset(&v, 0xAB, sizeof v);
    ASSERT_EQ(fstat_vstat(ver, 0, &v), 0);
    EXPECT_EQ(v.mtype, ver->mtype);
    EXPECT_TRUE(tbs_oid_eq(&v.elem_oid, &elem->oid));
    EXPECT_TRUE(tbs_oid_eq(&v.obj_oid, &ver->oid));
    EXPECT_TRUE(tbs_oid_eq(&v.rmap_oid, &TBS_OID_NULL));
    EXPECT_EQ(std::memcmp(&v.event_time, &ver->event_time, sizeof v.event_time), 0);
    EXPECT_EQ(v.time2.tv_sec, 0);
    EXPECT_EQ(v.time2.tv_usec, 0);
    EXPECT_EQ(v.fstat.ino, 0x1234u);

    // History mode: a version carries its own dbid as file id; its element
    // shows as a directory whose read bits grant search.
    ASSERT_EQ(fstat_vstat(ver, 1, &v), 0);
    EXPECT_EQ(v.fstat.ino, ver_dbid);
    EXPECT_EQ(v.fstat.type, 1u);
    ASSERT_EQ(fstat_vstat(elem, 1, &v), 0);
    EXPECT_TRUE(tbs_oid_eq(&v.elem_oid, &TBS_OID_NULL)); // its own element
    EXPECT_EQ(v.fstat.type, 2u);
    // Each read bit is copied two places down to the search bit: 0444 | (0444 >> 2) = 0444 | 0111
    // = 0555.
    EXPECT_EQ(v.fstat.mode, 0555u);
    EXPECT_EQ(v.fstat.ino, 0x1234u);
    // Asking again without history mode shows that the directory form was made in the caller's
    // record and that the element's cached attributes are still a plain file's.
    ASSERT_EQ(fstat_vstat(elem, 0, &v), 0);
    EXPECT_EQ(v.fstat.type, 1u);
    EXPECT_EQ(v.fstat.mode, 0444u);
    obj_free(ver);
    obj_free(elem);
}

// A version seen through its element's cover: mode unless 0xFFFFFFFF, owner
// and group unless don't-care, nlink and size added, each time the later.
TEST_F(FstatTest, CoverMerge)
{
    uint32_t ver_dbid = fake_.make_file(fake_.root_ver(), "f");
    obj_entry *elem = get(fake_.obj(ver_dbid).elem_dbid);
    obj_entry *ver = get(ver_dbid);
    link_child(elem, ver);
    obj_entry *cov = cover(elem, VIEW_DB_INODE_OFFSET + 0x10);

    // Three distinct SIDs, so a result identifies its source: owner and group come from the
    // version, other from the cover.
    const credutl_sid_t owner = nt_sid(1001), group = nt_sid(513), other = nt_sid(2002);
    ASSERT_NE(ns_sid_subauth_count(&other), 1u);
    tbs_fstat_db_t mine = nstest::test_attrs(1, 0444);
    mine.usid = owner;
    mine.gsid = group;
    mine.nlink = 1;
    mine.size = 100;
    // The times are chosen against the cover's below so that each comparison is decided
    // differently: by seconds for xtime and ctime, by a single microsecond for atime and mtime.
    mine.xtime = {50, 0};
    mine.atime = {100, 5};
    mine.mtime = {100, 5};
    mine.ctime = {300, 0};
    fstat_cache_update_obj(ver, &mine);

    struct Case {
        uint32_t mode;
        credutl_sid_t usid, gsid;
        uint32_t want_mode;
        const credutl_sid_t *want_usid, *want_gsid;
    } cases[] = {
        {0xFFFFFFFFu, CREDUTL_SID_DONTCARE, other, 0444, &owner, &other},
        {0640, other, CREDUTL_SID_DONTCARE, 0640, &other, &group},
    };
    // Each pass replaces the cover's attributes but leaves the version's as stored above. Had the
    // first merge written into the version's entry, the second pass would add to 150 and give a
    // size of 200.
    for (const Case &c : cases) {
        tbs_fstat_db_t theirs = nstest::test_attrs(1, c.mode);
        theirs.usid = c.usid;
        theirs.gsid = c.gsid;
        theirs.nlink = 2;
        theirs.size = 50;
        theirs.xtime = {60, 0};  // later
        theirs.atime = {100, 4}; // earlier by a microsecond
        theirs.mtime = {100, 6}; // later by a microsecond
        theirs.ctime = {200, 9}; // earlier
        // The cover is attached to the element, not to ver, so the merge has to go from the
        // version up to its element and from there to the cover.
        fstat_cache_update_obj(cov, &theirs);

        view_vstat_t v;
        ASSERT_EQ(fstat_vstat(ver, 0, &v), 0);
        EXPECT_EQ(v.fstat.mode, c.want_mode);
        EXPECT_TRUE(credutl_sid_eq(&v.fstat.usid, c.want_usid));
        EXPECT_TRUE(credutl_sid_eq(&v.fstat.gsid, c.want_gsid));
        EXPECT_EQ(v.fstat.nlink, 3u);
        // 100 from the version plus 50 from the cover; nlink likewise is 1 + 2 = 3.
        EXPECT_EQ(v.fstat.size, 150);
        EXPECT_EQ(v.fstat.xtime.tv_sec, 60);
        EXPECT_EQ(v.fstat.atime.tv_usec, 5);
        EXPECT_EQ(v.fstat.mtime.tv_usec, 6);
        // 300.000000 beats 200.000009: the microseconds count only when the seconds are equal.
        EXPECT_EQ(v.fstat.ctime.tv_sec, 300);

        // History mode shows the version alone.
        ASSERT_EQ(fstat_vstat(ver, 1, &v), 0);
        EXPECT_EQ(v.fstat.nlink, 1u);
        EXPECT_EQ(v.fstat.size, 100);
        EXPECT_TRUE(credutl_sid_eq(&v.fstat.usid, &owner));
    }
    // The cached version's own attributes are untouched by the merge.
    EXPECT_EQ(fstat_cached(ver)->size, 100);
    EXPECT_EQ(fstat_cached(ver)->mode, 0444u);
    (void)cov; // released with its element
    obj_free(ver);
    obj_free(elem);
}

TEST_F(FstatTest, VstatOfACoverItselfDoesNotStop)
{
    obj_entry *elem = get(fake_.obj(fake_.make_file(fake_.root_ver(), "f")).elem_dbid);
    // The cover's own cover_obj leads back to the element, so a query on the cover meets the same
    // link as a query on what it covers.
    obj_entry *cov = cover(elem, VIEW_DB_INODE_OFFSET + 0x11);
    tbs_fstat_db_t attrs = nstest::test_attrs(1, 0640);
    fstat_cache_update_obj(cov, &attrs);
    view_vstat_t v;
    ASSERT_EQ(fstat_vstat(cov, 0, &v), 0);
    // The mode is the one stored for the cover itself. The element has been given no attributes in
    // this test.
    EXPECT_EQ(v.fstat.mode, 0640u);
    obj_free(elem);
}

// ---- VOB cache ----

class VobTest : public NsTest {
protected:
    // A second VOB known to the view database with the record text given.
    tbs_uuid_t add_record(const char *text, uint32_t word = 0x5EC)
    {
        // Only time_low differs from the fake's uuid, so two calls with the same word in one test
        // would name the same VOB.
        tbs_uuid_t u = fake_.uuid();
        u.time_low = word;
        uint32_t dbid = 0;
        // EXPECT is used here because a fatal ASSERT can only stand in a function returning void;
        // set_record returns nothing and can use ASSERT.
        EXPECT_EQ(tna_db_trans_start(1), 0);
        EXPECT_EQ(tna_db_vob_create(&u, text, &dbid), 0);
        EXPECT_EQ(tna_db_trans_end(1), 0);
        return u;
    }
    // Changes the database row alone. A record already cached keeps its old host and path until it
    // is flushed and found again.
    static void set_record(const tbs_uuid_t &u, const char *text)
    {
        uint32_t dbid = 0;
        ASSERT_EQ(tna_db_trans_start(1), 0);
        ASSERT_EQ(tna_db_vob_lookup(&u, &dbid), 0);
        ASSERT_EQ(tna_db_vob_update(dbid, text), 0);
        ASSERT_EQ(tna_db_trans_end(1), 0);
    }
};

TEST_F(VobTest, UnknownVobCreatesNothing)
{
    tbs_uuid_t u = fake_.uuid();
    // Flipping the low 16 bits always gives a different uuid, whatever the fake's own value is.
    u.time_low ^= 0xFFFF;
    const uint32_t created = lvut_counters[2];
    int status = 0;
    EXPECT_EQ(vob_find(&u, &status), nullptr);
    EXPECT_EQ(status, 1016);
    // The failed find must leave no half-made record behind, since a later lookup in the cache
    // would hand it out as valid.
    EXPECT_EQ(vob_find_cached(&u), nullptr);
    EXPECT_EQ(lvut_counters[2], created);

    // vob_create takes a VOB the view database does not know yet.
    view_vob *v = vob_create(&u, &status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(v, nullptr);
    // A dbid of 0 means that no view database row is tied to the record yet.
    EXPECT_EQ(v->dbid, 0u);
    EXPECT_EQ(v->in_use, 1u);
    EXPECT_EQ(vob_find_cached(&u), v);
    EXPECT_EQ(lvut_counters[2] - created, 1u);
}

TEST_F(VobTest, RecordFromTheViewDatabaseAndTheMountTable)
{
    tbs_uuid_t u = add_record("vobhost:/vobs/store/a.vbs");
    tbs_oid_t replica;
    // The mount table is keyed by oid, so the VOB's uuid is turned into one; this is how vob_find
    // can match the mount to the record and take its tag as the name.
    tbs_uuid_to_oid(&u, &replica);
    TNAgent_Config *config = TNAgent_Config::getInstance();
    (void)config->set_mount_state(VOB_mount_info("\\avob", TBS_OID_NULL, replica, 1, 0, 0, "/vobs/store/a.vbs"));

    int status = 0;
    view_vob *v = vob_find(&u, &status);
    (void)config->set_mount_state(VOB_mount_info("\\avob", TBS_OID_NULL, replica, 0, 0, 0, ""));
    // The mount has already been taken back at this point. The configuration is a shared
    // singleton, and a fatal assertion before that would leave the mount in place for later tests.
    ASSERT_EQ(status, 0);
    ASSERT_NE(v, nullptr);
    // The record text is split at the colon: host before it, path after it.
    EXPECT_STREQ(v->host, "vobhost");
    EXPECT_STREQ(v->path, "/vobs/store/a.vbs");
    EXPECT_STREQ(v->name, "\\avob");
    EXPECT_NE(v->dbid, 0u);
    EXPECT_EQ(v->generation, 0xFFFFFFFFu);
    EXPECT_EQ(v->in_use, 1u);
    // The second find returns the same pointer, so callers share one record per VOB.
    EXPECT_EQ(vob_find(&u, &status), v);

    // Not mounted: no name.
    EXPECT_STREQ(vob()->name, "");
}

TEST_F(VobTest, FlushedCacheReadsTheRecordAgain)
{
    tbs_uuid_t u = add_record("h1:/p1");
    int status = 0;
    view_vob *v = vob_find(&u, &status);
    ASSERT_NE(v, nullptr);
    const uint32_t dbid = v->dbid;
    const nstest::FakeObj &f = fake_.obj(fake_.root_elem());
    obj_entry *obj = obj_alloc(vob(), f.dbid, &f.oid, f.mtype, 1);
    ASSERT_NE(obj, nullptr);
    // The reference is given back before the flush, so the object is merely cached and nothing
    // stops the flush from dropping it.
    obj_free(obj);

    set_record(u, "h2:/p2");
    vob_cache_flush();
    // The flush keeps the structure and marks it stale, so a pointer held by a caller stays
    // usable. The zero dbid is what the next vob_find has to fill in again.
    EXPECT_EQ(v->dbid, 0u);
    EXPECT_EQ(v->flushed, 1u);
    EXPECT_EQ(vob_find_cached(&u), v);
    EXPECT_EQ(obj_get(vob_find_cached(&fake_.uuid()), f.dbid), nullptr); // objects flushed

    EXPECT_EQ(vob_find(&u, &status), v);
    EXPECT_EQ(status, 0);
    // The row was updated in place, so the reread finds the same dbid with new text, and it is
    // written into the same structure.
    EXPECT_EQ(v->dbid, dbid);
    EXPECT_STREQ(v->host, "h2");
    EXPECT_STREQ(v->path, "/p2");

    // A record that no longer reads: the cached one is destroyed.
    vob_cache_flush();
    set_record(u, "no colon");
    // From here on v points to a destroyed record and must not be touched; the check below goes
    // through the uuid instead.
    EXPECT_EQ(vob_find(&u, &status), nullptr);
    EXPECT_EQ(status, 1016);
    EXPECT_EQ(vob_find_cached(&u), nullptr);
}

TEST_F(VobTest, FlushByUuidKeepsTheRecord)
{
    view_vob *v = vob();
    const nstest::FakeObj &f = fake_.obj(fake_.root_elem());
    obj_entry *obj = obj_alloc(v, f.dbid, &f.oid, f.mtype, 1);
    ASSERT_NE(obj, nullptr);
    obj_free(obj);
    const uint32_t flushed = lvut_counters[3];
    vob_flush_vob_uuid(&fake_.uuid());
    EXPECT_EQ(v->cached_objects, 0);
    EXPECT_EQ(obj_get(v, f.dbid), nullptr);
    EXPECT_EQ(vob_find_cached(&fake_.uuid()), v);
    // Unlike vob_cache_flush, this drops the cached objects but leaves the record's link to its
    // database row, so no reread is needed.
    EXPECT_NE(v->dbid, 0u);
    EXPECT_EQ(lvut_counters[3] - flushed, 1u);
}

TEST_F(VobTest, FindByOid)
{
    view_vob *v = vob();
    tbs_uuid_t out = TBS_UUID_NULL;
    tbs_oid_t oid = nstest::test_oid(0xAB);
    // The search compares the vob_oid of cached records, and none holds this oid until it is set
    // by hand below.
    EXPECT_EQ(vob_find_oid(&oid, &out), 1016);
    EXPECT_EQ(vob_find_oid(&TBS_OID_NULL, &out), 1016); // records not yet given an oid
    v->vob_oid = oid;
    EXPECT_EQ(vob_find_oid(&oid, &out), 0);
    EXPECT_TRUE(tbs_uuid_eq(&out, &fake_.uuid()));
}

// ---- VOB error messages ----

std::string g_errors;
// Appends instead of assigning, so a message delivered in several pieces is still collected whole.
void keep_error(void *, const char *text) { g_errors += text; }

// Catches error output for the length of a test. The previous procedures are process-wide state,
// so they are saved in SetUp and put back in TearDown.
class VobErrorTest : public VobTest {
protected:
    void SetUp() override
    {
        VobTest::SetUp();
        imsg_get_redirect_info(&out_, &out_arg_, &err_, &err_arg_);
        // The output side is passed back unchanged; only the error side is replaced.
        imsg_redirect_output(out_, out_arg_, keep_error, nullptr);
        g_errors.clear();
    }
    void TearDown() override
    {
        // Put back before the base class tears down, so that anything it reports goes to the usual
        // place.
        imsg_redirect_output(out_, out_arg_, err_, err_arg_);
        VobTest::TearDown();
    }
    imsg_append_proc_t out_ = nullptr, err_ = nullptr;
    void *out_arg_ = nullptr, *err_arg_ = nullptr;
};

TEST_F(VobErrorTest, StatusesAndMessages)
{
    tbs_uuid_t u = add_record("th:/vobs/t");
    int status = 0;
    view_vob *v = vob_find(&u, &status);
    ASSERT_NE(v, nullptr);
    // The name is heap storage owned by the record, so the old one is freed and the new one comes
    // from strdup, which lets the record release it in the ordinary way.
    free(v->name);
    v->name = strdup("\\tag");
    tbs_oid_t oid = nstest::test_oid(0x42);
    char oid_text[TBS_UUID_STR_SIZE];
    tbs_oid_to_str(&oid, oid_text);

    // want is the status handed back to the caller, which can differ from the one passed in: the
    // unexpected 1001 is reported and becomes 1009, while the others come back unchanged.
    struct Case {
        int form; // 0 text, 1 no object, 2 dbid, 3 dbid and leaf, 4 oid
        const char *op;
        int status, want;
        std::string text; // empty: nothing printed
    } cases[] = {
        {0, "readdir", 1001, 1009,
         std::string("Unexpected error in VOB \"\\tag\" op readdir (obj):") + tbs_strerror(1001) +
             "\nSee /vobs/t on host th\n"},
        {1, "readdir", 1001, 1009,
         std::string("Unexpected error in VOB \"\\tag\" op readdir:") + tbs_strerror(1001) +
             "\nSee /vobs/t on host th\n"},
        {2, "lookup", 1052, 1052, "op lookup (0x1F2E):"},
        {3, "lookup", 1052, 1052, "op lookup (0x1F2E->leaf):"},
        {4, "lookup", 1002, 1002, std::string("op lookup (") + oid_text + "):"},
        {0, "vob_ver_construct_cltxt", 1008, 1008,
         std::string("Unable to construct cleartext for object \"obj\" in VOB \"\\tag\": ") + tbs_strerror(1008)},
        {1, "vob_ver_construct_cltxt", 1008, 1008,
         std::string("Unable to construct cleartext for object in VOB \"\\tag\": ") + tbs_strerror(1008)},
        {0, "vob_ver_construct_cltxt_pname", 1008, 1008,
         std::string("Unable to get cleartext name for object \"obj\" in VOB \"\\tag\": ") + tbs_strerror(1008)},
        {0, "readdir", 1019, 1019, ""},
        {0, "readdir", 1020, 1020, ""},
        {4, "readdir", 1078, 1078, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.form) + " " + std::to_string(c.status));
        // The text accumulates across calls, so without this a silent case would see the message
        // of the case before it.
        g_errors.clear();
        int rc = 0;
        switch (c.form) {
        case 0: rc = vob_print_error(v, c.op, "obj", c.status); break;
        case 1: rc = vob_print_error(v, c.op, nullptr, c.status); break;
        case 2: rc = vob_print_error_dbid(v, c.op, 0x1F2E, c.status); break;
        case 3: rc = vob_print_error_dirname(v, c.op, 0x1F2E, "leaf", c.status); break;
        default: rc = vob_print_error_oid(v, c.op, &oid, c.status); break;
        }
        EXPECT_EQ(rc, c.want);
        // Silent statuses must print nothing at all. The rest are searched for a fragment, so the
        // table need not spell out the whole message.
        if (c.text.empty()) EXPECT_EQ(g_errors, "");
        else EXPECT_NE(g_errors.find(c.text), std::string::npos) << g_errors;
    }

    // A leaf longer than the object text's room is cut, not overrun.
    g_errors.clear();
    std::string leaf(400, 'x');
    // The largest dbid gives the longest prefix, 0xFFFFFFFF-> with 12 characters, so the leaf is
    // cut under the tightest conditions.
    EXPECT_EQ(vob_print_error_dirname(v, "lookup", 0xFFFFFFFFu, leaf.c_str(), 1052), 1052);
    // Of the 400 characters 256 remain, and the closing bracket must still follow: the cut applies
    // to the leaf, not to the message around it.
    EXPECT_NE(g_errors.find("(0xFFFFFFFF->" + std::string(256, 'x') + "):"), std::string::npos) << g_errors;
}

// ---- catalogue and version line ----

TEST(NsCatalogue, RowsAsCited)
{
    const imsg_msg_table *t = _ns_ns_msg_table_adr();
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->catalog, "ns_lib");
    EXPECT_STREQ(t->subsystem, "view");
    EXPECT_EQ(IMSG_TABLE_ROWS(t), 63);
    EXPECT_EQ(IMSG_TABLE_SET(t), 48);
    EXPECT_STREQ(imsg_catalog_text(t, 0), "Unexpected mtype(%ld) for object %s\n");
    EXPECT_STREQ(imsg_catalog_text(t, 46), "Unable to malloc storage.\n");
    EXPECT_STREQ(imsg_catalog_text(t, 62),
                 "Unable to construct full path for loaded version of element oid %s in VOB %s: %s\n");
    // Rows run from 0 to 62. A missing format would otherwise show up only when its message is
    // first printed.
    for (int row = 0; row < 63; ++row) EXPECT_NE(t->formats[row], nullptr) << row;
}

TEST(NsVersion, Line)
{
    char line[256];
    libtarn_agent_ns_sprint_verid(line, sizeof line);
    EXPECT_STREQ(line, "libtarn_agent_ns                  9.0.1.5 (Fri Sep 28 23:09:42 2018)\n");
    // Room for seven characters and the terminator: the line is cut to "libtarn" and still ends in
    // a null.
    char small[8];
    libtarn_agent_ns_sprint_verid(small, sizeof small);
    EXPECT_STREQ(small, "libtarn");
}

} // namespace
