// Configuration records through the front end, each call its own transaction.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbengine/d_api.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "tnadb_fixture.h"

namespace tnadbtest {
namespace {

// Stores configuration records with tarn_db_cr_save and follows what happens to them as references
// come and go. A saved CR is reached from its DOs, counts VOB references and parents, and owns a
// stretch of the body file. The helpers cr_of and free_extents read the database engine directly
// to verify this, each in a read transaction that must not be nested in another. Bodies, oids and
// uuids are generated from small numbers, so equal arguments give equal keys.
tbs_oid_t oid_of(uint32_t n)
{
    tbs_oid_t o;
    std::memset(&o, 0, sizeof o);
    o.time_low = n;
    o.node[1] = 0x90;
    return o;
}
tbs_uuid_t vob_of(uint8_t n)
{
    tbs_uuid_t u;
    std::memset(&u, 0, sizeof u);
    u.node[5] = n;
    return u;
}

class CrTest : public ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create();
    }
    // A body of len bytes filled from seed.
    _tbs_cr_compressed_t body(uint32_t len, char seed)
    {
        // The returned struct points into this string and is good until bodies_ next grows; save()
        // hands it on at once.
        bodies_.emplace_back(len, 0);
        std::string &b = bodies_.back();
        for (uint32_t i = 0; i < len; ++i) b[i] = static_cast<char>(seed + i);
        return {1, len, reinterpret_cast<unsigned char *>(&b[0])};
    }
    // Saves one CR for all the DOs in dos, with vobs[i] the VOB of dos[i]. Both lists must have
    // the same length, since a single count is passed for them. refs names DOs whose CRs the new
    // one refers to.
    int save(std::vector<uint32_t> dos, std::vector<uint8_t> vobs, uint32_t len, char seed,
             std::vector<uint32_t> refs = {})
    {
        std::vector<tbs_oid_t> o;
        std::vector<tbs_uuid_t> v;
        std::vector<tbs_oid_t> r;
        for (uint32_t d : dos) o.push_back(oid_of(d));
        for (uint8_t x : vobs) v.push_back(vob_of(x));
        for (uint32_t x : refs) r.push_back(oid_of(x));
        _tbs_cr_compressed_t b = body(len, seed);
        return tarn_db_cr_save(o.data(), v.data(), static_cast<int>(o.size()), r.data(), static_cast<int>(r.size()),
                               &b);
    }
    // Reads the DB_CR record of a DO (0: none).
    bool cr_of(uint32_t d, tna_db_cr_rec *out, long *vob_refs = nullptr, long *subs = nullptr)
    {
        EXPECT_EQ(tna_db_trans_start(0), 0);
        tbs_oid_t o = oid_of(d);
        // The key search makes the DO's record current, and the steps below depend on that.
        bool found = d_keyfind(DO_OID, &o, &view_db_task, CURR_DB) == 0;
        if (found) {
            DB_ADDR cr = 0;
            // From the DO as member to its owner: the set is positioned on the DO, the owner's
            // address is the CR, and making that current lets d_recread read it.
            d_setmr(DO_OID_SET, &view_db_task, CURR_DB);
            d_csoget(DO_OID_SET, &cr, &view_db_task, CURR_DB);
            d_crset(&cr, &view_db_task, CURR_DB);
            d_recread(out, &view_db_task, CURR_DB);
            if (vob_refs != nullptr) {
                // Makes the CR the owner of this set, so that the member count is the number of
                // its VOB references.
                d_csoset(UNELEVATED_CR_SET, &cr, &view_db_task, CURR_DB);
                d_members(UNELEVATED_CR_SET, vob_refs, &view_db_task, CURR_DB);
            }
            if (subs != nullptr) {
                d_csoset(SUB_DO_SET, &cr, &view_db_task, CURR_DB);
                d_members(SUB_DO_SET, subs, &view_db_task, CURR_DB);
            }
        }
        EXPECT_EQ(tna_db_trans_end(0), 0);
        return found;
    }
    std::vector<tna_db_cr_free_rec> free_extents()
    {
        std::vector<tna_db_cr_free_rec> out;
        EXPECT_EQ(tna_db_trans_start(0), 0);
        // Visits the free extents in the engine's record order, not by start, and stops at the
        // first non-zero status.
        for (int s = d_recfrst(DB_CR_FREE, &view_db_task, CURR_DB); s == 0; s = d_recnext(&view_db_task, CURR_DB)) {
            tna_db_cr_free_rec f;
            d_recread(&f, &view_db_task, CURR_DB);
            out.push_back(f);
        }
        EXPECT_EQ(tna_db_trans_end(0), 0);
        return out;
    }
    // Keeps the saved bodies in order of saving, so bodies_[0] is what the first save of a test
    // wrote.
    std::vector<std::string> bodies_;
};

TEST_F(CrTest, SaveGetAndVobReferences)
{
    ASSERT_EQ(save({1, 2}, {7, 8}, 100, 'a'), 0);
    tna_db_cr_rec rec;
    long refs = 0;
    // DO 2 leads to the same CR as DO 1; its two references are for VOBs 7 and 8.
    ASSERT_TRUE(cr_of(2, &rec, &refs));
    EXPECT_EQ(rec.offset, 0u);
    EXPECT_EQ(rec.length, 100u);
    EXPECT_EQ(refs, 2);
    tbs_oid_t want[2] = {oid_of(99), oid_of(2)}; // the first stored DO of the list
    _tbs_cr_compressed_t *got = nullptr;
    ASSERT_EQ(tarn_db_cr_get(want, 2, &got), 0);
    ASSERT_EQ(got->length, 100u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got->data), 100), bodies_[0]);
    tarn_db_cr_free(got);
    tbs_oid_t absent = oid_of(55);
    EXPECT_EQ(tarn_db_cr_get(&absent, 1, &got), 1002);
    // An empty list is refused with 1072, unlike a list in which no DO is stored.
    EXPECT_EQ(tarn_db_cr_get(&absent, 0, &got), 1072);
}

TEST_F(CrTest, DuplicateDoLeavesTheDatabaseUnchanged)
{
    ASSERT_EQ(save({1}, {7}, 50, 'a'), 0);
    auto before = free_extents();
    // DO 2 is new but DO 1 is already stored, so the save fails as a whole: DO 2 must not remain,
    // nor may space for the 60 bytes stay taken.
    EXPECT_EQ(save({2, 1}, {7, 7}, 60, 'b'), 1067);
    tna_db_cr_rec rec;
    EXPECT_FALSE(cr_of(2, &rec));
    auto after = free_extents();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0].start, before[0].start);
}

TEST_F(CrTest, VobListCountsEachVobOnce)
{
    ASSERT_EQ(save({3, 4, 9}, {5, 6, 5}, 10, 'x'), 0);
    tna_db_cr_rec rec;
    long refs = 0;
    ASSERT_TRUE(cr_of(3, &rec, &refs));
    // VOB 5 is listed twice and counted once, which with VOB 6 makes 2.
    EXPECT_EQ(refs, 2);
}

TEST_F(CrTest, ParentCountFromObjectsOfTheView)
{
    // DO 12 is an object of the view in VOB 7.
    ASSERT_EQ(tna_db_trans_start(1), 0);
    tbs_uuid_t v = vob_of(7);
    uint32_t vob = 0, ino = 0;
    ASSERT_EQ(tna_db_vob_create(&v, "vob", &vob), 0);
    tbs_oid_t o = oid_of(12);
    tbs_fstat_db_t f;
    std::memset(&f, 0, sizeof f);
    ASSERT_EQ(tna_db_inode_create(vob, &o, &f, 1, &ino, nullptr), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    ASSERT_EQ(save({11, 12, 13}, {7, 7, 7}, 20, 'p'), 0);
    tna_db_cr_rec rec;
    // Of the three DOs just 12 has an inode in the view, so the count is 1. It belongs to the
    // shared CR, so it can be read through DO 11.
    ASSERT_TRUE(cr_of(11, &rec));
    EXPECT_EQ(rec.parent_ref_cnt, 1u);
}

TEST_F(CrTest, LastVobReferenceDeletesAndFreesTheExtent)
{
    ASSERT_EQ(save({1}, {7}, 40, 'a'), 0);
    ASSERT_EQ(save({2}, {7}, 30, 'b'), 0);
    tbs_oid_t o = oid_of(1);
    tbs_uuid_t v = vob_of(7);
    // VOB 7 is the sole reference of this CR, so removing it deletes the CR and its DO; a repeat
    // then finds nothing.
    ASSERT_EQ(tarn_db_cr_rm_vob_ref(&o, 1, &v), 0);
    tna_db_cr_rec rec;
    EXPECT_FALSE(cr_of(1, &rec));
    EXPECT_EQ(tarn_db_cr_rm_vob_ref(&o, 1, &v), 1002);
    // A body of the same length takes the freed offset.
    ASSERT_EQ(save({3}, {7}, 40, 'c'), 0);
    ASSERT_TRUE(cr_of(3, &rec));
    EXPECT_EQ(rec.offset, 0u);
}

TEST_F(CrTest, FreedNeighboursMerge)
{
    ASSERT_EQ(save({1}, {7}, 10, 'a'), 0);
    ASSERT_EQ(save({2}, {7}, 20, 'b'), 0);
    ASSERT_EQ(save({3}, {7}, 30, 'c'), 0);
    tbs_uuid_t v = vob_of(7);
    // The middle body is freed last, so its space must join a free extent on both sides, not just
    // one.
    for (uint32_t d : {1u, 3u, 2u}) {
        tbs_oid_t o = oid_of(d);
        ASSERT_EQ(tarn_db_cr_rm_vob_ref(&o, 1, &v), 0);
    }
    auto ext = free_extents();
    ASSERT_EQ(ext.size(), 1u);
    EXPECT_EQ(ext[0].start, 0u);
    EXPECT_EQ(ext[0].len, 0xFFFFFFFFu); // all of it again
}

TEST_F(CrTest, TwentyReferredCrsFillTwoSubDoRecords)
{
    std::vector<uint32_t> refs;
    for (uint32_t i = 0; i < 20; ++i) {
        ASSERT_EQ(save({100 + i}, {7}, 5, 'r'), 0);
        refs.push_back(100 + i);
    }
    refs.push_back(999); // not a stored DO: skipped
    ASSERT_EQ(save({1}, {7}, 5, 't', refs), 0);
    tna_db_cr_rec rec;
    long subs = 0;
    ASSERT_TRUE(cr_of(1, &rec, nullptr, &subs));
    // Twenty references do not fit in one record but do fit in two; the unknown DO 999 adds none.
    EXPECT_EQ(subs, 2);
    ASSERT_TRUE(cr_of(105, &rec));
    EXPECT_EQ(rec.parent_ref_cnt, 1u);
    // Deleting the referring CR releases them: without parents, fsck drops them.
    tbs_oid_t o = oid_of(1);
    tbs_uuid_t v = vob_of(7);
    ASSERT_EQ(tarn_db_cr_rm_vob_ref(&o, 1, &v), 0);
    ASSERT_FALSE(cr_of(105, &rec));
}

TEST_F(CrTest, BuildSessionHoldsReleases)
{
    ASSERT_EQ(save({1}, {7}, 5, 'a'), 0);
    ASSERT_EQ(save({2}, {7}, 5, 'b', {1}), 0); // CR 1 gets a parent: count 1
    ASSERT_EQ(save({3}, {7}, 5, 'c', {1}), 0); // count 2
    tna_db_cr_rec rec;
    ASSERT_TRUE(cr_of(1, &rec));
    ASSERT_EQ(rec.parent_ref_cnt, 2u);
    tbs_oid_t o = oid_of(1);
    ASSERT_EQ(tna_db_trans_start(1), 0);
    // The release is recorded for session 7 and not applied yet, so the count stays at 2 until
    // that session is removed.
    ASSERT_EQ(tna_db_cr_rm_ref(&o, 7), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    ASSERT_TRUE(cr_of(1, &rec));
    EXPECT_EQ(rec.parent_ref_cnt, 2u); // held by session 7
    // Removing another session must leave the hold of session 7 alone.
    ASSERT_EQ(tarn_db_rm_build_session(8), 0);
    ASSERT_TRUE(cr_of(1, &rec));
    EXPECT_EQ(rec.parent_ref_cnt, 2u);
    ASSERT_EQ(tarn_db_rm_build_session(7), 0);
    ASSERT_TRUE(cr_of(1, &rec));
    EXPECT_EQ(rec.parent_ref_cnt, 1u);
    // Start-up's "all sessions" (0) releases holds too, across restarts.
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tna_db_cr_rm_ref(&o, 9), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    ASSERT_EQ(tarn_db_close(), 0);
    tna_db_state_file_close();
    int created = 0;
    // The hold of session 9 was stored in the database. Opening applies it, taking the count from
    // 1 to 0.
    ASSERT_EQ(tarn_db_init(&created), 0);
    EXPECT_FALSE(cr_of(1, &rec)); // the last parent went: deleted
}

TEST_F(CrTest, CorruptedBodyFailsTheCrcCheck)
{
    ASSERT_EQ(save({1}, {7}, 64, 'a'), 0);
    int fd = open(".s/tarn_db.crs_file", O_RDWR);
    ASSERT_GE(fd, 0);
    char c = 0;
    ASSERT_EQ(pread(fd, &c, 1, 10), 1);
    // Flipping one bit guarantees a different byte. Offset 10 lies inside the 64-byte body, which
    // starts at offset 0 as the first one saved.
    c = static_cast<char>(c ^ 0x40);
    ASSERT_EQ(pwrite(fd, &c, 1, 10), 1);
    close(fd);
    tbs_oid_t o = oid_of(1);
    _tbs_cr_compressed_t *got = nullptr;
    EXPECT_EQ(tarn_db_cr_get(&o, 1, &got), 1008);
    EXPECT_EQ(got, nullptr);
}

// A record whose body lies past the end of the crs file (a truncated file,
// or a damaged length) fails without reading or allocating.
TEST_F(CrTest, BodyPastTheEndOfTheFileFails)
{
    ASSERT_EQ(save({1}, {7}, 64, 'a'), 0);
    tbs_oid_t o = oid_of(1);
    _tbs_cr_compressed_t *got = nullptr;
    // One byte short of the 64 recorded.
    ASSERT_EQ(truncate(".s/tarn_db.crs_file", 63), 0);
    EXPECT_EQ(tarn_db_cr_get(&o, 1, &got), 1008);
    EXPECT_EQ(got, nullptr);
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(d_keyfind(DO_OID, &o, &view_db_task, CURR_DB), 0);
    DB_ADDR cr = 0;
    ASSERT_EQ(d_setmr(DO_OID_SET, &view_db_task, CURR_DB), 0);
    ASSERT_EQ(d_csoget(DO_OID_SET, &cr, &view_db_task, CURR_DB), 0);
    ASSERT_EQ(d_crset(&cr, &view_db_task, CURR_DB), 0);
    tna_db_cr_rec rec;
    ASSERT_EQ(d_recread(&rec, &view_db_task, CURR_DB), 0);
    // Now the record itself claims almost 4 GiB, which must be rejected by comparing it with the
    // file and not by trying to allocate it.
    rec.length = 0xFFFFFFF0u;
    ASSERT_EQ(d_recwrite(&rec, &view_db_task, CURR_DB), 0);
    // Reads the body of the current record, which the steps above left on the CR.
    EXPECT_EQ(tna_db_cr_read(&got), 1008);
    EXPECT_EQ(got, nullptr);
    // Aborting discards the damaged length.
    tna_db_trans_abort(1);
}

TEST_F(CrTest, FsckDropsCrsWithoutReferences)
{
    ASSERT_EQ(save({1}, {7}, 5, 'a'), 0); // no parent: dropped
    ASSERT_EQ(save({2}, {7}, 5, 'b', {1}), 0); // gives CR 1 a parent, has none itself
    ASSERT_EQ(tna_db_trans_start(1), 0);
    // CR 2 has no parent and is dropped, which takes away the one parent of CR 1, so the same pass
    // must drop that too.
    EXPECT_EQ(tna_db_fsck_crs(), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    tna_db_cr_rec rec;
    EXPECT_FALSE(cr_of(2, &rec));
    EXPECT_FALSE(cr_of(1, &rec)); // its parent went with CR 2
}

} // namespace
} // namespace tnadbtest
