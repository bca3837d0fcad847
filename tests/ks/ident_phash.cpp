// Persistent hash tables: the stored layout, capacity, lookups into short
// buffers, the consistent flag, flushing, sharing between processes,
// foreign headers, string keys and damaged chains.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ident_support.h"
#include "ks/phash.h"

using namespace ks_ident_test;

namespace {

// Drives the phash calls through real shared-memory areas and checks both their results and the
// bytes they leave behind. A table's id is built from a small number, so the same number reaches
// the same stored table again, also from a forked child. Tests of the stored form take a raw
// pointer into the area beside the table handle, then compare bytes or damage them and watch how
// the next call reacts. Lookups use their length argument both ways, so it is set again between
// calls.
class PhashTest : public AreaTest {
protected:
    // The tables live inside the areas, so they are closed first, while the areas are still open;
    // the base class then closes the areas and removes the sandbox settings.
    void TearDown() override
    {
        for (phash_table_t *t : tables_)
            phash_close(t);
        AreaTest::TearDown();
    }
    // Returns null when the table is refused, and records nothing then, so tables_ holds no null
    // for TearDown to close. With flags left at 0 the table goes into the private area;
    // PHASH_FLAG_GLOBAL puts it into the global one. The hash and compare routines are the integer
    // ones, so string-keyed tables have to be created by hand.
    phash_table_t *make(uint32_t n, uint32_t capacity, uint32_t key, uint32_t data, uint32_t flags = 0,
                        const char *name = "test table")
    {
        tbs_uuid_t id = make_id(n);
        phash_table_t *t = nullptr;
        if (!phash_create(&id, capacity, key, data, phash_int_hash_fn, phash_int_keycmp_fn, name, flags, &t))
            return nullptr;
        tables_.push_back(t);
        return t;
    }
    // The bytes of the first table of an area (the tests that look at
    // bytes make one table per area).
    static uint8_t *bytes_of(bool global)
    {
        // Opening the area again reaches the memory the table already uses, which is why a byte
        // changed through the returned pointer is seen by the next phash call.
        shmem_area_t *area = nullptr;
        if (!shmem_create_area(0, global, &area))
            return nullptr;
        // The walk reads its starting slot from index, and slot 0 holds the first sub-area created
        // in the area.
        int index = 0;
        void *addr;
        uint32_t size;
        return shmem_walk_subarea_info(area, &index, &addr, &size) ? static_cast<uint8_t *>(addr) : nullptr;
    }
    static uint32_t first_subarea_size(bool global)
    {
        shmem_area_t *area = nullptr;
        if (!shmem_create_area(0, global, &area))
            return 0;
        int index = 0;
        void *addr;
        uint32_t size = 0;
        return shmem_walk_subarea_info(area, &index, &addr, &size) ? size : 0;
    }
    std::vector<phash_table_t *> tables_;
};

TEST_F(PhashTest, TableLayoutIsTheStoredForm)
{
    // "Sid->Uid" shape: capacity 100, key 68, data 4.
    phash_table_t *t = make(1, 100, 68, 4, PHASH_FLAG_GLOBAL, "Sid->Uid");
    ASSERT_NE(nullptr, t);
    // An entry is a 4-byte link, the 68-byte key, one flag byte and 4 data bytes: 77, rounded up
    // to 80. With a 92-byte header and 127 bucket words of 4 bytes the sub-area takes 92 + 508 +
    // 8000 = 8600 bytes.
    EXPECT_EQ(92u + 4 * 127 + 100 * 80, first_subarea_size(true));
    const uint8_t *h = bytes_of(true);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, std::memcmp(h, "Phas", 4));
    EXPECT_EQ(100u, le32(h + 4));
    EXPECT_EQ(127u, le32(h + 8));
    EXPECT_EQ(80u, le32(h + 12));
    EXPECT_EQ(68u, le32(h + 16));
    EXPECT_EQ(4u, le32(h + 20));
    EXPECT_EQ(0u, le32(h + 24)); // free-list head
    EXPECT_STREQ("Sid->Uid", reinterpret_cast<const char *>(h + 28));
    EXPECT_EQ(1, h[80]);          // consistent
    EXPECT_EQ(1u, le32(h + 84));  // global
    EXPECT_EQ(0, std::memcmp(h + 88, "hTbl", 4));
    EXPECT_EQ(0xFFFFFFFFu, le32(h + 92));            // bucket 0 empty
    // Free entries are chained through the same leading word that links the entries of a bucket: 0
    // leads to 1, and so on up to 99, whose link is the end mark 0xFFFFFFFF.
    EXPECT_EQ(1u, le32(h + 92 + 4 * 127));           // entry 0 -> 1
    EXPECT_EQ(0xFFFFFFFFu, le32(h + 92 + 4 * 127 + 99 * 80)); // last entry ends the list

    // One enter: key 7 hashes to bucket 7, takes entry 0.
    uint8_t key[68] = {};
    key[0] = 7;
    uint32_t value = 0x01020304;
    // The integer routines read the first 4 key bytes.
    ASSERT_EQ(1, phash_enter(t, key, &value, 4));
    const uint8_t *e = h + 92 + 4 * 127;
    // 7 mod 127 is 7, so the word at 92 + 28 = 120 changes from the empty mark to entry index 0.
    // Bucket words hold entry indexes and not addresses, which lets processes map the area at
    // different places.
    EXPECT_EQ(0u, le32(h + 92 + 4 * 7));
    EXPECT_EQ(0xFFFFFFFFu, le32(e));
    EXPECT_EQ(7, e[4]);
    EXPECT_EQ(1, e[4 + 68]);
    // The data follows the flag byte directly, at offset 73 of the entry. It is not aligned, so it
    // is read byte by byte through le32.
    EXPECT_EQ(0x01020304u, le32(e + 5 + 68));
    // Entry 0 left the free list, and the head moved to the index its link held before, 1.
    EXPECT_EQ(1u, le32(h + 24));
    EXPECT_EQ(1u, le32(h + 68)); // enters
}

TEST_F(PhashTest, BucketCountsFollowTheCapacity)
{
    // The bucket count is at least the capacity up to 4093 and stays there for larger tables: 8
    // gets 17 buckets, while 5000 entries share 4093, so a full table of that size must chain.
    struct {
        uint32_t capacity, buckets;
    } cases[] = {{1, 7}, {7, 7}, {8, 17}, {100, 127}, {200, 257}, {300, 509}, {4093, 4093}, {5000, 4093}};
    uint32_t n = 1;
    for (auto &c : cases) {
        ASSERT_NE(nullptr, make(n, c.capacity, 4, 4));
        // The tables of this loop all stay in the private area, in the order they were made, so
        // starting the walk at slot n - 1 finds the newest one.
        int index = int(n - 1);
        shmem_area_t *area = nullptr;
        shmem_create_area(0, 0, &area);
        void *addr;
        uint32_t size;
        ASSERT_EQ(1, shmem_walk_subarea_info(area, &index, &addr, &size));
        EXPECT_EQ(c.buckets, le32(static_cast<uint8_t *>(addr) + 8)) << c.capacity;
        // Key 4 and data 4 give 4 + 4 + 1 + 4 = 13 bytes, rounded up to 16 per entry. Capacity 8
        // comes to 92 + 68 + 128 = 288.
        EXPECT_EQ(92u + 4 * c.buckets + c.capacity * 16, size) << c.capacity;
        n++;
    }
}

TEST_F(PhashTest, FullTableRefusesNewKeysUntilADelete)
{
    phash_table_t *t = make(1, 100, 4, 8);
    ASSERT_NE(nullptr, t);
    // Keys 0 to 99 use up the 100 entries, so key 100 is the first without a free one.
    for (int32_t k = 0; k < 100; k++)
        ASSERT_EQ(1, phash_enter(t, &k, "value", 6)) << k;
    int32_t extra = 100;
    EXPECT_EQ(0, phash_enter(t, &extra, "value", 6));
    // Replacing an existing key needs no free entry.
    int32_t k5 = 5;
    EXPECT_EQ(1, phash_enter(t, &k5, "other", 6));
    EXPECT_EQ(1, phash_delete(t, &k5));
    // The second delete finds nothing and reports 0, which shows that the first one really removed
    // the key.
    EXPECT_EQ(0, phash_delete(t, &k5));
    // This succeeds because the delete above put one entry back on the free list.
    EXPECT_EQ(1, phash_enter(t, &extra, "value", 6));
    char buf[8];
    uint32_t len = sizeof buf;
    EXPECT_EQ(1, phash_lookup(t, &extra, buf, &len));
    len = sizeof buf;
    EXPECT_EQ(0, phash_lookup(t, &k5, buf, &len));
    // Data longer than the table's is refused.
    EXPECT_EQ(0, phash_enter(t, &extra, "123456789", 9));
}

TEST_F(PhashTest, LookupCopiesWhatFitsAndReportsTheDataSize)
{
    phash_table_t *t = make(1, 10, 4, 8);
    ASSERT_NE(nullptr, t);
    int32_t k = 42;
    ASSERT_EQ(1, phash_enter(t, &k, "abc", 3));
    char buf[8];
    // The filler tells bytes the lookup left alone from bytes it set to zero.
    std::memset(buf, 'x', sizeof buf);
    uint32_t len = 2;
    // A buffer of 2 gets "ab" and the call returns 0, the same result as for a missing key. What
    // tells the two apart is len, raised here to the table's data size, 8, and not to the 3 bytes
    // entered.
    EXPECT_EQ(0, phash_lookup(t, &k, buf, &len));
    EXPECT_EQ(8u, len);
    EXPECT_EQ(0, std::memcmp(buf, "abxx", 4));
    len = 8;
    EXPECT_EQ(1, phash_lookup(t, &k, buf, &len));
    // Bytes past the entered length are zero.
    EXPECT_EQ(0, std::memcmp(buf, "abc\0\0\0\0\0", 8));
}

TEST_F(PhashTest, TableLeftInconsistentIsEmptiedByTheNextUser)
{
    phash_table_t *t = make(1, 10, 4, 4);
    ASSERT_NE(nullptr, t);
    int32_t k = 1, v = 2;
    ASSERT_EQ(1, phash_enter(t, &k, &v, 4));
    // As a process that died half-way through an update leaves it.
    uint8_t *h = bytes_of(false);
    // Byte 80 is the consistent flag seen in the layout test; 0 means an update was begun and not
    // finished.
    h[80] = 0;
    uint32_t len = 4;
    // Key 1 was stored, yet the lookup fails: seeing the flag at 0, it empties the table first and
    // then sets the flag back to 1. Losing the contents is the price of not reading a half-written
    // chain.
    EXPECT_EQ(0, phash_lookup(t, &k, &v, &len));
    EXPECT_EQ(1, h[80]);
    phash_cursor_t *c = nullptr;
    EXPECT_EQ(0, phash_next(t, &c, nullptr, 0, nullptr, 0));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(1, phash_enter(t, &k, &v, 4));
}

TEST_F(PhashTest, DamagedChainsFailWithoutLoopingAndAreReset)
{
    phash_table_t *t = make(1, 10, 4, 4);
    ASSERT_NE(nullptr, t);
    for (int32_t k = 0; k < 3; k++)
        ASSERT_EQ(1, phash_enter(t, &k, &k, 4));
    uint8_t *h = bytes_of(false);
    // Capacity 10 gives 17 buckets, so the entries start at 92 + 68 = 160. Keys 0, 1 and 2 sit in
    // entries and buckets of the same number: the first case spoils bucket word 1 at 96, the
    // second the link of entry 1 at 176.
    struct {
        const char *what;
        uint32_t offset;
        uint32_t value;
    } cases[] = {
        {"bucket index past the entries", 92 + 4 * 1, 9999},
        {"chain that loops", 92 + 4 * 17 + 1 * 16, 1}, // entry 1 points at itself
    };
    // The reset that ends the first round rebuilds the free list from entry 0, so entering the
    // keys again puts key 1 back into entry 1, where the second case expects it.
    for (auto &c : cases) {
        for (int32_t k = 0; k < 3; k++)
            ASSERT_EQ(1, phash_enter(t, &k, &k, 4)) << c.what;
        uint8_t *p = h + c.offset;
        p[0] = uint8_t(c.value);
        p[1] = uint8_t(c.value >> 8);
        // The old link is 0xFFFFFFFF, so the upper bytes must be cleared; otherwise the value 1
        // would become 0xFFFF0001, an index out of range instead of a loop.
        p[2] = p[3] = 0;
        // 18 mod 17 is 1, so the search walks the damaged bucket. The key has to be absent, or the
        // search could stop at a match before it reaches the bad link.
        int32_t k = 18, v; // not present, hashes to bucket 1
        uint32_t len = 4;
        EXPECT_EQ(0, phash_lookup(t, &k, &v, &len)) << c.what;
        EXPECT_EQ(0, h[80]) << c.what; // marked for a reset
        len = 4;
        k = 0;
        // Key 0 lies in an undamaged bucket and was present, so missing it shows that the whole
        // table was emptied and not just the bad chain.
        EXPECT_EQ(0, phash_lookup(t, &k, &v, &len)) << c.what; // reset: empty
        EXPECT_EQ(1, h[80]) << c.what;
    }
}

TEST_F(PhashTest, FlushKeepsOnlyTablesMarkedKept)
{
    phash_table_t *plain = make(1, 10, 4, 4, PHASH_FLAG_GLOBAL);
    phash_table_t *kept = make(2, 10, 4, 4, PHASH_FLAG_GLOBAL | PHASH_FLAG_KEEP);
    phash_table_t *priv = make(3, 10, 4, 4, 0);
    ASSERT_TRUE(plain && kept && priv);
    int32_t k = 9, v;
    for (phash_table_t *t : {plain, kept, priv})
        ASSERT_EQ(1, phash_enter(t, &k, &k, 4));
    // Affects the global area alone: the plain global table is emptied, while the kept one and the
    // private one still answer below.
    phash_flush_global_tables();
    uint32_t len = 4;
    EXPECT_EQ(0, phash_lookup(plain, &k, &v, &len));
    len = 4;
    EXPECT_EQ(1, phash_lookup(kept, &k, &v, &len));
    len = 4;
    EXPECT_EQ(1, phash_lookup(priv, &k, &v, &len));
    phash_flush_private_tables();
    len = 4;
    EXPECT_EQ(0, phash_lookup(priv, &k, &v, &len));
}

TEST_F(PhashTest, AnotherProcessSeesTheEntriesAndScans)
{
    ASSERT_TRUE(in_child([] {
        tbs_uuid_t id = make_id(1);
        phash_table_t *t = nullptr;
        if (!phash_create(&id, 10, 4, 4, phash_int_hash_fn, phash_int_keycmp_fn, "shared", PHASH_FLAG_GLOBAL, &t))
            return false;
        for (int32_t k = 1; k <= 3; k++)
            if (!phash_enter(t, &k, &k, 4))
                return false;
        phash_close(t);
        return true;
    }));
    // Attaches to the child's table although the name differs: id and sizes decide, and the name
    // is not compared. The entries outlive both the child's close and its exit.
    phash_table_t *t = make(1, 10, 4, 4, PHASH_FLAG_GLOBAL);
    ASSERT_NE(nullptr, t);
    phash_cursor_t *c = nullptr;
    int32_t key, data, sum = 0, n = 0;
    // A null cursor starts a scan, and phash_next sets it back to null when the entries run out,
    // so a finished scan needs no phash_term_scan.
    while (phash_next(t, &c, &key, 4, &data, 4)) {
        EXPECT_EQ(key, data);
        sum += key;
        n++;
    }
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(3, n);
    EXPECT_EQ(6, sum);
    // A scan given up half-way frees its cursor.
    ASSERT_EQ(1, phash_next(t, &c, &key, 4, &data, 4));
    phash_term_scan(&c);
    EXPECT_EQ(nullptr, c);
}

TEST_F(PhashTest, TableFoundWithOtherSizesIsRefused)
{
    // Key 8 + data 8 and key 4 + data 12 give the same entry and sub-area
    // sizes; the second must not read the first's entries with its sizes.
    ASSERT_NE(nullptr, make(1, 10, 8, 8));
    // Both shapes need 4 + 8 + 1 + 8 = 4 + 4 + 1 + 12 = 21 bytes, rounded up to 24, so the area
    // cannot tell them apart; the refusal has to come from the key and data sizes in the table
    // header.
    EXPECT_EQ(nullptr, make(1, 10, 4, 12));
    EXPECT_NE(nullptr, make(1, 10, 8, 8));
    // A different sub-area size is refused by the area itself.
    EXPECT_EQ(nullptr, make(1, 11, 8, 8));
}

TEST_F(PhashTest, StringKeysAreCopiedToTheirTerminatorAndZeroFilled)
{
    tbs_uuid_t id = make_id(1);
    phash_table_t *t = nullptr;
    ASSERT_EQ(1, phash_create(&id, 10, 16, 4, phash_str_hash_fn, phash_str_keycmp_fn, "names", 0, &t));
    // Created without make(), so it must be added by hand for TearDown to close it.
    tables_.push_back(t);
    // A 3-byte key at the very end of its allocation: reading 16 bytes
    // would run past it.
    std::unique_ptr<char[]> key(new char[3]);
    std::memcpy(key.get(), "ab", 3);
    int32_t v = 1;
    ASSERT_EQ(1, phash_enter(t, key.get(), &v, 4));
    uint32_t len = 4;
    EXPECT_EQ(1, phash_lookup(t, "ab", &v, &len));
    char stored[16];
    std::memset(stored, 'x', sizeof stored);
    phash_cursor_t *c = nullptr;
    ASSERT_EQ(1, phash_next(t, &c, stored, sizeof stored, nullptr, 0));
    phash_term_scan(&c);
    // The 14 bytes after "ab" must be zero, so that nothing that happened to lie behind the
    // caller's key reaches the shared memory.
    EXPECT_EQ(0, std::memcmp(stored, "ab\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    // 15 characters fit with the terminator; 16 do not and are never stored.
    EXPECT_EQ(1, phash_enter(t, "fifteen-chars-x", &v, 4));
    EXPECT_EQ(0, phash_enter(t, "sixteen-chars-xx", &v, 4));
    len = 4;
    EXPECT_EQ(0, phash_lookup(t, "sixteen-chars-xx", &v, &len));
}

TEST_F(PhashTest, StatisticsListEachTable)
{
    phash_table_t *t = make(1, 100, 4, 4, PHASH_FLAG_GLOBAL, "Uid->Passwd info");
    ASSERT_NE(nullptr, t);
    for (int32_t k = 0; k < 3; k++)
        ASSERT_EQ(1, phash_enter(t, &k, &k, 4));
    int32_t k = 0, v;
    uint32_t len = 4;
    phash_lookup(t, &k, &v, &len);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    phash_display_stats();
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, out.find("=====================  Global Cache  =====================\n")) << out;
    EXPECT_NE(std::string::npos, out.find("=====================  Private Cache =====================\n")) << out;
    // Three entries in a table of 100 appear as 3 and as 3.00% at the end of the row.
    EXPECT_NE(std::string::npos, out.find("Uid->Passwd info             1       1       3        0       0     100   3.00%\n"))
        << out;
}

TEST_F(PhashTest, LockGroupsOperationsAgainstOtherProcesses)
{
    phash_table_t *t = make(1, 10, 4, 4);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(1, phash_lock(t));
    // The operations inside the group take the same lock again.
    int32_t k = 3, v = 0;
    EXPECT_EQ(1, phash_enter(t, &k, &k, 4));
    uint32_t len = 4;
    EXPECT_EQ(1, phash_lookup(t, &k, &v, &len));
    pid_t pid = fork();
    if (pid == 0) {
        // Drops the area state copied by fork, so that the child opens the areas itself and
        // competes for the lock as a separate process.
        free_areas();
        tbs_uuid_t id = make_id(1);
        phash_table_t *c = nullptr;
        int32_t key = 3, value = 0;
        uint32_t n = 4;
        // Waits for the parent's group to end.
        bool ok = phash_create(&id, 10, 4, 4, phash_int_hash_fn, phash_int_keycmp_fn, "", 0, &c) &&
                  phash_lookup(c, &key, &value, &n) == 1 && value == 3;
        // A failed expectation in the child would not reach the parent's test run, so the result
        // travels in the exit code. _exit also skips the exit handlers and buffered output copied
        // from the parent.
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    usleep(200000);
    int status = 0;
    // With WNOHANG, 0 means the child has not ended: after 200 ms it is still held up by the lock.
    EXPECT_EQ(0, waitpid(pid, &status, WNOHANG)); // still waiting
    EXPECT_EQ(1, phash_unlock(t));
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(0, phash_lock(nullptr));
}

TEST_F(PhashTest, ThreadsShareOneTable)
{
    phash_table_t *t = make(1, 400, 4, 4);
    ASSERT_NE(nullptr, t);
    std::vector<std::thread> threads;
    // Worker w uses keys w * 100 to w * 100 + 99, so no two threads touch the same key. The 400
    // keys fit the capacity even if no delete has run yet.
    for (int32_t w = 0; w < 4; w++) {
        threads.emplace_back([t, w] {
            for (int32_t i = 0; i < 100; i++) {
                int32_t k = w * 100 + i, v;
                phash_enter(t, &k, &k, 4);
                uint32_t len = 4;
                phash_lookup(t, &k, &v, &len);
                if (i % 2 == 0)
                    phash_delete(t, &k);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    phash_cursor_t *c = nullptr;
    int n = 0;
    while (phash_next(t, &c, nullptr, 0, nullptr, 0))
        n++;
    // Each worker deletes its 50 even keys, which leaves 4 * 50 = 200. A lost update or a broken
    // chain would change this count.
    EXPECT_EQ(200, n);
}

} // namespace
