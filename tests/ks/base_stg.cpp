// Heap wrappers (plain and checking layouts) and storage areas.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ks/base_capture.h"
#include "ks/imsg.h"
#include "ks/stg.h"

using ks_base_test::Capture;

namespace {

// Exercises the stg heap wrappers and storage areas through their return values, errno, the bytes
// they leave in memory and the text they print. Chunk sizes have no accessor here, so the helpers
// capture the output of stg_dump_area and parse it back into ChunkLine records, which the area
// tests compare with expected lists. The heap layout is fixed once per process, so tests that
// depend on it run in a fresh process, set the environment before the first stg call, and return
// an empty string for success or a message saying what differed.
struct ChunkLine {
    unsigned long addr, size, used, data;
};

// The chunks of an area as stg_dump_area prints them, newest first.
std::vector<ChunkLine> dump_chunks(stg_area_t area)
{
    // The capture must exist before the dump is made, because the dump is printed rather than
    // returned.
    Capture cap;
    stg_dump_area(area);
    std::vector<ChunkLine> out;
    std::string text = cap.text();
    size_t at = 0;
    while ((at = text.find("chunk 0x", at)) != std::string::npos) {
        ChunkLine c;
        // A chunk counts only if all four numbers parse. The number printed after avail= goes into
        // used, which FreeWithKeepReusesOldestChunk expects to be 0 once an area has been emptied.
        if (sscanf(text.c_str() + at, "chunk 0x%lX: size=%lu avail=%lu data=0x%lX", &c.addr,
                   &c.size, &c.used, &c.data) == 4)
            out.push_back(c);
        // Steps over the 8 characters of "chunk 0x"; without this, find would return the same
        // match forever.
        at += 8;
    }
    return out;
}

// Reverses the newest-first dump by inserting each size at the front, so expected lists can be
// written in the order the chunks were made.
std::vector<unsigned long> sizes_oldest_first(stg_area_t area)
{
    std::vector<unsigned long> s;
    for (const ChunkLine &c : dump_chunks(area))
        s.insert(s.begin(), c.size);
    return s;
}

} // namespace

TEST(StgHeap, MallocZeroAndStrdup)
{
    // A request for 0 bytes must still give a block with at least one writable byte, which the
    // store below relies on.
    unsigned char *p = (unsigned char *)stg_malloc(0);
    ASSERT_NE(p, nullptr);
    p[0] = 42;
    stg_free(p);
    stg_free(nullptr);
    char *s = stg_strdup("text");
    EXPECT_STREQ(s, "text");
    s = (char *)stg_realloc(s, 100);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "text");
    stg_free(s);
    EXPECT_EQ(stg_strdup(nullptr), nullptr);
}

TEST(StgHeap, ExhaustionIsReported)
{
    Capture cap;
    errno = 0;
    // So close to SIZE_MAX that adding as little as 3 bytes would wrap round to 0, so size
    // arithmetic that ignored overflow could ask for a tiny block and succeed.
    EXPECT_EQ(stg_malloc(SIZE_MAX - 2), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_NE(cap.text().find("No more memory available."), std::string::npos) << cap.text();
    void *keep = stg_malloc(16);
    // Drops the first message, so that the search below can only find one printed by the failed
    // realloc.
    cap.clear();
    errno = 0;
    EXPECT_EQ(stg_realloc(keep, SIZE_MAX / 2), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_NE(cap.text().find("No more memory available."), std::string::npos);
    stg_free(keep); // still valid after the failed resize
}

TEST(StgHeap, CheckingLayoutReportsOverwriteAtTheByte)
{
    // Both variables have to be set before anything asks for the layout, since the first choice
    // holds for the rest of the process.
    KS_IN_FRESH_PROCESS([] {
        setenv("TRACE_VERBOSITY", "1", 1);
        setenv("TRACE_SUBSYS", "ks/stg", 1);
        if (!stg_checking_layout())
            return std::string("checking layout not chosen");
        unsigned char *p = (unsigned char *)stg_malloc(5);
        for (int i = 0; i < 5; i++)
            if (p[i] != 0xFF)
                return std::string("new data not filled with 0xFF");
        // The guard starts directly after the data: 5 data bytes and 11 guard bytes make 16.
        for (int i = 5; i < 16; i++)
            if (p[i] != 0xAA)
                return std::string("guard not 0xAA");
        uint32_t n;
        // The requested size, not a rounded one, is stored as a 32-bit number 8 bytes ahead of the
        // data.
        memcpy(&n, p - 8, 4);
        if (n != 5)
            return std::string("size header wrong");
        p[5] = 0; // one byte past the end
        Capture cap;
        stg_free(p);
        char want[128];
        snprintf(want, sizeof want, "Heap block 0x%08lX: end overwritten at 0x%08lX.\n",
                 (unsigned long)(uintptr_t)p, (unsigned long)(uintptr_t)(p + 5));
        if (cap.text().find(want) == std::string::npos)
            return "got [" + cap.text() + "] want [" + want + "]";
        // An intact block reports nothing; realloc keeps the data and a fresh guard.
        cap.clear();
        char *q = (char *)stg_malloc(3);
        // Copies 3 bytes, so the terminating NUL goes along and strcmp is valid after the block
        // has grown to 40. The new guard must then begin at q[40].
        memcpy(q, "ab", 3);
        q = (char *)stg_realloc(q, 40);
        if (strcmp(q, "ab") != 0 || (unsigned char)q[40] != 0xAA)
            return std::string("realloc lost data or guard");
        stg_free(q);
        if (!cap.text().empty())
            return "spurious report [" + cap.text() + "]";
        // An area piece written past its end spoils the next piece's fill.
        stg_area_t a = stg_create_area(64);
        unsigned char *p1 = (unsigned char *)stg_alloc(a, 8);
        // p1 owns bytes 0 to 7, so this hits the first byte of the piece that the next stg_alloc
        // hands out. That call finds the fill disturbed and reports the address it is about to
        // return, p2.
        p1[8] = 0;
        unsigned char *p2 = (unsigned char *)stg_alloc(a, 8);
        snprintf(want, sizeof want, "Storage area 0x%08lX: corrupted at 0x%08lX.\n",
                 (unsigned long)(uintptr_t)a, (unsigned long)(uintptr_t)p2);
        std::string got = cap.text();
        stg_delete_area(&a);
        if (got.find(want) == std::string::npos)
            return "area: got [" + got + "] want [" + want + "]";
        return std::string();
    });
}

// The layout is chosen once: turning tracing on or off later must not mix
// layouts (a block from one freed as the other would corrupt the heap).
TEST(StgHeap, LayoutIsLatchedForTheProcess)
{
    struct Case {
        bool start_traced;
    };
    for (bool start_traced : {false, true}) {
        KS_IN_FRESH_PROCESS([start_traced] {
            if (start_traced) {
                setenv("TRACE_VERBOSITY", "1", 1);
                setenv("TRACE_SUBSYS", "ks/stg", 1);
            } else {
                unsetenv("TRACE_VERBOSITY");
                unsetenv("TRACE_SUBSYS");
            }
            // This first allocation settles the layout, before tracing is switched the other way
            // below.
            void *a = stg_malloc(24);
            int first = stg_checking_layout();
            if (first != (start_traced ? 1 : 0))
                return std::string("initial layout wrong");
            imsg_set_trace_verbosity(start_traced ? 0 : 1);
            static const char list[] = "ks/stg";
            imsg_set_trace_subsys(start_traced ? nullptr : list);
            void *b = stg_malloc(24);
            if (stg_checking_layout() != first)
                return std::string("layout changed");
            // One block was allocated before the switch and one after it; both must be freed under
            // the same layout.
            stg_free(a);
            stg_free(b);
            return std::string();
        });
    }
}

TEST(StgArea, ChunksGrowByFactorUpToCap)
{
    stg_area_t a = stg_create_area(1000);
    ASSERT_NE(a, nullptr);
    stg_set_growth(a, 2.0);
    // 50000 pieces of 8 bytes need 400000 bytes. The nine chunks listed below hold 331800, so at
    // least one more follows, and got is cut to nine before comparing. After 64000, doubling would
    // give 128000, which the cap lowers to 102400.
    for (int i = 0; i < 50000; i++)
        ASSERT_NE(stg_alloc(a, 8), nullptr);
    std::vector<unsigned long> want = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 102400, 102400};
    std::vector<unsigned long> got = sizes_oldest_first(a);
    ASSERT_GE(got.size(), want.size());
    got.resize(want.size());
    EXPECT_EQ(got, want);
    stg_delete_area(&a);
}

TEST(StgArea, ChunkRules)
{
    struct Case {
        size_t first;
        double growth;
        size_t incr; // 0: none set
        std::vector<size_t> requests;
        std::vector<unsigned long> chunks; // oldest first
    };
    // A request above 0.7 of the nominal size gets a chunk of nominal size plus request; others
    // get a nominal chunk. In the increment row the first chunk is still 1000. The second 600 does
    // not fit in the remaining 400 and exceeds 0.7 x 500, so its chunk is 500 + 600 = 1100,
    // rounded up to 1104. That leaves 504, too little for the third request, which gets another
    // 1104.
    const Case cases[] = {
        {1000, 0, 0, {800}, {1800}},          // 800 > 0.7 x 1000
        {1000, 0, 0, {696}, {1000}},          // 696 is not above 0.7 x 1000
        {1000, 0, 0, {700}, {1704}},          // 700 rounds to 704
        {1000, 0, 0, {600, 600}, {1000, 1000}},
        {1000, 0, 500, {600, 600, 600}, {1000, 1104, 1104}}, // fixed increment 500
        {200000, 0, 0, {8}, {102400}},        // nominal sizes are capped
        {1001, 0, 0, {1}, {1008}},            // rounded up to 8
    };
    for (const Case &c : cases) {
        stg_area_t a = stg_create_area(c.first);
        if (c.growth > 0)
            stg_set_growth(a, c.growth);
        if (c.incr)
            stg_set_incr(a, c.incr);
        for (size_t r : c.requests)
            ASSERT_NE(stg_alloc(a, r), nullptr);
        EXPECT_EQ(sizes_oldest_first(a), c.chunks) << "first " << c.first;
        stg_delete_area(&a);
    }
}

TEST(StgArea, PiecesAreEightApartAndFillRespected)
{
    stg_area_t a = stg_create_area(64);
    unsigned char *p1 = (unsigned char *)stg_alloc(a, 3);
    unsigned char *p2 = (unsigned char *)stg_alloc(a, 3);
    // Requests of 3 bytes take 8 each. Both fit in the one 64-byte chunk, so subtracting the
    // pointers is meaningful.
    EXPECT_EQ(p2 - p1, 8);
    EXPECT_EQ((uintptr_t)p1 % 8, 0u);
    EXPECT_EQ(p1[0], 0xFF);
    stg_area_t z = stg_create_area(64);
    stg_set_zero(z);
    unsigned char *q = (unsigned char *)stg_alloc(z, 16);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(q[i], 0) << i;
    char *s = stg_area_strdup(z, "copy");
    EXPECT_STREQ(s, "copy");
    EXPECT_EQ(stg_area_strdup(z, nullptr), nullptr);
    stg_delete_area(&a);
    stg_delete_area(&z);
}

TEST(StgArea, FreeWithKeepReusesOldestChunk)
{
    stg_area_t a = stg_create_area(1000);
    void *first = stg_alloc(a, 100);
    // Each 100-byte piece takes 104 bytes, so the first chunk of 1000 holds nine of them and the
    // 31 pieces spread over several chunks.
    for (int i = 0; i < 30; i++)
        stg_alloc(a, 100);
    ASSERT_GT(dump_chunks(a).size(), 1u);
    // Passing the area itself as second argument keeps its oldest chunk, emptied; passing nullptr,
    // as further down, releases them all.
    stg_free_area(a, a);
    std::vector<ChunkLine> left = dump_chunks(a);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].size, 1000u);
    EXPECT_EQ(left[0].used, 0u);
    EXPECT_EQ(stg_alloc(a, 100), first); // the kept chunk, no new heap block
    EXPECT_EQ(dump_chunks(a).size(), 1u);
    stg_free_area(a, nullptr);
    EXPECT_TRUE(dump_chunks(a).empty());
    stg_delete_area(&a);
}

TEST(StgArea, DeleteClearsHandleAndDumpForgetsArea)
{
    stg_area_t a = stg_create_area(128);
    stg_alloc(a, 8);
    char addr[32];
    // The heading is formatted while the handle is still valid, because stg_delete_area sets it to
    // null.
    snprintf(addr, sizeof addr, "area 0x%08lX:", (unsigned long)(uintptr_t)a);
    {
        Capture cap;
        stg_dump();
        EXPECT_NE(cap.text().find(addr), std::string::npos);
    }
    stg_delete_area(&a);
    EXPECT_EQ(a, nullptr);
    Capture cap;
    stg_dump();
    EXPECT_EQ(cap.text().find(addr), std::string::npos);
}

TEST(StgArea, OversizedRequestsFail)
{
    stg_area_t a = stg_create_area(1000);
    Capture cap;
    errno = 0;
    // Rounding this up to a multiple of 8 would wrap to 0. The SIZE_MAX / 2 request below rounds
    // without wrapping but is still far too large to satisfy.
    EXPECT_EQ(stg_alloc(a, SIZE_MAX - 3), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(stg_alloc(a, SIZE_MAX / 2), nullptr);
    EXPECT_NE(stg_alloc(a, 8), nullptr); // the area still works
    stg_delete_area(&a);
    // The heap handle allocates from the heap.
    void *h = stg_alloc(STG_AREA_HEAP, 10);
    ASSERT_NE(h, nullptr);
    stg_free(h);
}

TEST(StgMisc, BigEndianWordAndChainWalk)
{
    const unsigned char b[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(stg_get_be32(b), 0x12345678u);
    void *n3[1] = {nullptr};
    void *n2[1] = {n3};
    void *n1[1] = {n2};
    // The first word of each element points to the next: n1, n2, n3, then null. The result is the
    // element whose link equals the target, or null when the walk reaches the end without meeting
    // it.
    EXPECT_EQ(stg_find_prev(n1, n3), (void *)n2);
    EXPECT_EQ(stg_find_prev(n1, n2), (void *)n1);
    EXPECT_EQ(stg_find_prev(n1, (void *)0x1234), nullptr);
}
