// Shared memory areas: sharing between processes, the directory's limits,
// renewal after a reboot, damaged and foreign backing files, the lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "ident_support.h"
#include "support/test_support.h"
#include "ks/shmem.h"

using namespace ks_ident_test;

namespace {

// Exercises the area calls on real backing files in the sandbox and compares results with the
// file's bytes, size and place. Most tests follow one pattern: fill a sub-area, close the areas,
// change the file, the registry, the environment or the boot time, then open again. The closing
// step matters because those settings take effect when an area is opened, not while it is in use.
// Forked children stand in for other processes where sharing or locking is tested.
class ShmemTest : public AreaTest {};

// Returns the address of sub-area n, or null when it is refused, and leaves the handle in h for
// the caller to free. A null area means the private one: tests that pass null find their data in
// private_file().
uint8_t *sub(shmem_area_t *area, uint32_t size, uint32_t n, shmem_subarea_t **h)
{
    tbs_uuid_t id = make_id(n);
    if (!shmem_create_subarea(area, size, &id, h))
        return nullptr;
    return static_cast<uint8_t *>(shmem_get_subarea_addr(*h));
}

TEST_F(ShmemTest, NewAreaHeaderIsTheDiskLayout)
{
    shmem_area_t *area = nullptr;
    ASSERT_EQ(1, shmem_create_area(0, 1, &area));
    shmem_subarea_t *h = nullptr;
    ASSERT_NE(nullptr, sub(area, 5, 1, &h));
    // The checks below read the file and not the mapping, so the area is written out first.
    shmem_commit_area(area);
    std::string f = korvid_test::read_file(global_file());
    // 24 bytes of header, 24 directory entries of 24 bytes and 16 closing bytes make 616; the
    // default data space of 3145728 brings the file to 3146344.
    ASSERT_EQ(size_t(3146344), f.size());
    const uint8_t *b = reinterpret_cast<const uint8_t *>(f.data());
    EXPECT_EQ(0, std::memcmp(b, "QVsh", 4));
    EXPECT_EQ(3u, le32(b + 4));
    // The update time is 64 bits wide, stored as two little-endian halves. The halves are unsigned
    // before widening, so the lower one cannot spill its sign into the upper; a minute of slack
    // covers a slow run.
    EXPECT_GE(int64_t(le32(b + 8)) | int64_t(le32(b + 12)) << 32, int64_t(std::time(nullptr)) - 60);
    EXPECT_EQ(24u, le32(b + 16));
    EXPECT_EQ(1u, le32(b + 20));
    tbs_uuid_t id = make_id(1);
    EXPECT_EQ(0, std::memcmp(b + 24, &id, 16));
    // A directory entry is a 16-byte id, then offset and size. The first sub-area starts where the
    // header ends, at 616.
    EXPECT_EQ(616u, le32(b + 40)); // offset
    EXPECT_EQ(8u, le32(b + 44));   // 5 rounded up
    EXPECT_EQ(3146344u, le32(b + 600));
    // Used space counts the header too: 616 + 8 = 624, which is where the next sub-area would
    // start.
    EXPECT_EQ(624u, le32(b + 604));
    EXPECT_EQ(0, std::memcmp(b + 608, "mem2", 4));
    EXPECT_EQ(0u, le32(b + 612));
    shmem_free_subarea(h);
}

TEST_F(ShmemTest, SameIdAndSizeShareAcrossProcessesAnotherSizeGetsNothing)
{
    // The child creates first; the parent attaches afterwards.
    ASSERT_TRUE(in_child([] {
        shmem_subarea_t *h = nullptr;
        uint8_t *p = sub(nullptr, 5, 7, &h);
        if (p == nullptr || shmem_get_subarea_size(h) != 8)
            return false;
        std::memcpy(p, "child", 6);
        shmem_free_subarea(h);
        return true;
    }));
    shmem_subarea_t *h = nullptr, *other = nullptr, *next = nullptr;
    // Asking for 8 matches the child's 5 because sizes are compared after rounding up to 8.
    uint8_t *p = sub(nullptr, 8, 7, &h);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("child", reinterpret_cast<char *>(p));
    // A known id with another size is refused, not resized or created a second time, as its users
    // rely on the size they agreed on.
    EXPECT_EQ(nullptr, sub(nullptr, 16, 7, &other));
    EXPECT_EQ(nullptr, other);
    // The next sub-area starts right after the 8 bytes reserved for 5.
    uint8_t *q = sub(nullptr, 1, 8, &next);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(8, q - p);
    shmem_free_subarea(h);
    shmem_free_subarea(next);
}

TEST_F(ShmemTest, TheTwentyFifthIdIsRefusedAndSpaceIsBounded)
{
    shmem_area_t *area = nullptr;
    ASSERT_EQ(1, shmem_create_area(0, 0, &area));
    for (uint32_t i = 0; i < 24; i++) {
        shmem_subarea_t *h = nullptr;
        ASSERT_NE(nullptr, sub(area, 16, i, &h)) << i;
        // Freeing a handle does not give the directory slot back: the 24 ids stay listed, and so
        // the 25th finds no room.
        shmem_free_subarea(h);
    }
    shmem_subarea_t *h = nullptr;
    EXPECT_EQ(nullptr, sub(area, 16, 24, &h));
    // Known ids still resolve.
    EXPECT_NE(nullptr, sub(area, 16, 3, &h));
    shmem_free_subarea(h);
    int index = 0, n = 0;
    void *addr;
    uint32_t size;
    while (shmem_walk_subarea_info(area, &index, &addr, &size))
        n++;
    EXPECT_EQ(24, n);
    // The walk sets index to -1 at the end, so a caller must set it to 0 before walking again.
    EXPECT_EQ(-1, index);
}

TEST_F(ShmemTest, RequestLargerThanTheAreaIsRefusedAndLogged)
{
    shmem_subarea_t *h = nullptr;
    EXPECT_EQ(nullptr, sub(nullptr, SHMEM_DEFAULT_SIZE + 1, 1, &h));
    std::string log = korvid_test::read_file(path("event.log"));
    EXPECT_NE(std::string::npos,
              log.find("Failed to create shmem subarea for sub-area with id 5EED0001.00000000.0000.00:00:00:00:00:42"))
        << log;
    // The largest request that fits takes the whole data space of an empty area, so it also shows
    // that the refused one reserved nothing.
    EXPECT_NE(nullptr, sub(nullptr, SHMEM_DEFAULT_SIZE, 2, &h));
    shmem_free_subarea(h);
}

TEST_F(ShmemTest, AreaWrittenBeforeTheBootIsRenewed)
{
    shmem_subarea_t *h = nullptr;
    uint8_t *p = sub(nullptr, 8, 1, &h);
    ASSERT_NE(nullptr, p);
    std::memcpy(p, "before", 7);
    shmem_free_subarea(h);
    // Closing the areas makes the next use open the file again, and that is when its time is
    // compared with the boot time.
    free_areas();

    // Same boot: the contents stay.
    p = sub(nullptr, 8, 1, &h);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("before", reinterpret_cast<char *>(p));
    shmem_free_subarea(h);
    free_areas();

    // A reboot after the last update: the next opener starts afresh.
    shmem_set_boot_time(int64_t(std::time(nullptr)) + 100);
    shmem_area_t *area = nullptr;
    ASSERT_EQ(1, shmem_create_area(0, 0, &area));
    int index = 0;
    void *addr;
    uint32_t size;
    // An empty directory gives 0 on the first step: the old entry is gone, not just its contents.
    EXPECT_EQ(0, shmem_walk_subarea_info(area, &index, &addr, &size));
    p = sub(area, 8, 1, &h);
    ASSERT_NE(nullptr, p);
    // The sub-area has the same id, size and place as before, so a zero here instead of the 'b' of
    // "before" shows that the data space was cleared as well.
    EXPECT_EQ(0, p[0]);
    shmem_free_subarea(h);
}

TEST_F(ShmemTest, BackingFileUnderHostDataElseProductHome)
{
    struct stat st;
    // SetUp names the host-data directory for each test; it is removed here so that the order in
    // which the directories are tried becomes visible.
    ASSERT_EQ(0, ntregy_del_param(NTREGY_HostData, nullptr));
    // Neither directory named: the area stays closed, nothing is written.
    shmem_area_t *area = nullptr;
    EXPECT_EQ(0, shmem_create_area(0, 1, &area));
    free_areas();
    std::string home = path("product");
    ASSERT_EQ(0, ntregy_set_param(NTREGY_ProductHome, home.c_str(), nullptr));
    ASSERT_EQ(1, shmem_create_area(0, 1, &area));
    EXPECT_EQ(0, stat((home + "/var/cache/QVshmemV3").c_str(), &st));
    free_areas();
    // The product home is still set, so finding the file under the host-data directory shows that
    // this one is preferred.
    ASSERT_EQ(0, ntregy_set_param(NTREGY_HostData, dir_.c_str(), nullptr));
    ASSERT_EQ(1, shmem_create_area(0, 1, &area));
    EXPECT_EQ(0, stat(global_file().c_str(), &st));
}

TEST_F(ShmemTest, TotalSizeComesFromTheRegistryWithinItsRange)
{
    struct {
        DWORD value;
        // The total is the registry value plus 616, without rounding: 3145729 gives 3146345.
        // 1073741824 lies outside the accepted range and falls back to the default size, not to
        // the nearest limit.
        uint32_t total;
    } cases[] = {{3145728, 3146344}, {3145729, 3146345}, {1073741824, 3146344}, {4194304, 4194920}};
    for (auto &c : cases) {
        ASSERT_EQ(0, ntregy_set_param(NTREGY_ShmemTotalAreaSize, &c.value, nullptr));
        // The file of the round before belongs to this boot and has another size, so an opening
        // would refuse it; it has to go first.
        unlink(global_file().c_str());
        shmem_area_t *area = nullptr;
        ASSERT_EQ(1, shmem_create_area(0, 1, &area)) << c.value;
        struct stat st;
        ASSERT_EQ(0, stat(global_file().c_str(), &st));
        EXPECT_EQ(off_t(c.total), st.st_size) << c.value;
        free_areas();
    }
}

TEST_F(ShmemTest, AreaOfThisBootWithAnotherSizeIsRefusedNotWiped)
{
    shmem_subarea_t *h = nullptr;
    uint8_t *p = sub(nullptr, 8, 1, &h);
    ASSERT_NE(nullptr, p);
    std::memcpy(p, "keep", 5);
    shmem_free_subarea(h);
    free_areas();
    DWORD bigger = 4194304;
    ASSERT_EQ(0, ntregy_set_param(NTREGY_ShmemTotalAreaSize, &bigger, nullptr));
    testing::internal::CaptureStderr();
    shmem_area_t *area = nullptr;
    // The file is valid and of this boot, so other processes may be using it; a different size in
    // the registry is no reason to renew it.
    EXPECT_EQ(0, shmem_create_area(0, 0, &area));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Internal error: Data integrity check failed on")) << err;
    // The other size's contents are still there for its users.
    ASSERT_EQ(0, ntregy_del_param(NTREGY_ShmemTotalAreaSize, nullptr));
    free_areas();
    p = sub(nullptr, 8, 1, &h);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("keep", reinterpret_cast<char *>(p));
    shmem_free_subarea(h);
}

TEST_F(ShmemTest, ShortOrDamagedBackingFilesNeverFault)
{
    // Build a valid area, then cut the file after its header: mapping it
    // whole would fault past the end.
    shmem_subarea_t *h = nullptr;
    ASSERT_NE(nullptr, sub(nullptr, 8, 1, &h));
    shmem_free_subarea(h);
    free_areas();
    std::string file = private_file();
    // 1000 bytes keep the 616-byte header whole, so its signature and sizes still look right. What
    // gives the damage away is the file's real length against the 3146344 the header states.
    ASSERT_EQ(0, truncate(file.c_str(), 1000));

    // Read-only (the debug file) refuses it.
    setenv("KORVID_DEBUG_SHMEM_FILE", file.c_str(), 1);
    testing::internal::CaptureStderr();
    shmem_area_t *area = nullptr;
    EXPECT_EQ(0, shmem_create_area(0, 0, &area));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Debug Shmem File: " + file)) << err;
    EXPECT_NE(std::string::npos, err.find("Data integrity check failed")) << err;
    unsetenv("KORVID_DEBUG_SHMEM_FILE");
    free_areas();

    // Read-write renews it to full size.
    uint8_t *p = sub(nullptr, 8, 1, &h);
    ASSERT_NE(nullptr, p);
    shmem_free_subarea(h);
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(off_t(3146344), st.st_size);
    free_areas();

    // A directory entry pointing outside the used space yields no address.
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Little-endian 0x7FFFFFF0, written at 24 + 16 = 40: the offset field of the first directory
    // entry, far beyond the used space of 624.
    uint8_t bad[4] = {0xF0, 0xFF, 0xFF, 0x7F};
    ASSERT_EQ(4, pwrite(fd, bad, 4, 24 + 16));
    close(fd);
    tbs_uuid_t id = make_id(1);
    ASSERT_EQ(0, shmem_create_subarea(nullptr, 8, &id, &h));
    // A garbage header is renewed.
    fd = open(file.c_str(), O_RDWR);
    ASSERT_EQ(4, pwrite(fd, "junk", 4, 0));
    close(fd);
    // The area was opened again by the call above, so it is closed here to have the next opening
    // check the damaged signature.
    free_areas();
    // Getting sub-area 1 back also shows that the renewal replaced the directory, since its old
    // entry still carried the bad offset.
    EXPECT_NE(nullptr, sub(nullptr, 8, 1, &h));
    shmem_free_subarea(h);
}

// The backing file's directory on a disk with less room than the area: the
// area is not opened (its pages would have no storage behind them, and a
// store into such a page is a bus error), and nothing is left mapped.
TEST_F(ShmemTest, AnAreaWithoutRoomOnItsDiskIsNotOpened)
{
    // 1 MiB is well below the 3146344 bytes an area needs.
    korvid_test::ScopedTmpfs disk(path("small"), 1u << 20);
    if (!disk.ok())
        GTEST_SKIP() << disk.why();
    ASSERT_EQ(0, ntregy_set_param(NTREGY_HostData, disk.path().c_str(), nullptr));
    shmem_area_t *area = nullptr;
    EXPECT_EQ(0, shmem_create_area(0, 1, &area));
    shmem_subarea_t *h = nullptr;
    EXPECT_EQ(nullptr, sub(nullptr, 8, 1, &h));
    // The disk object is destroyed before TearDown runs, so the areas are closed here, while its
    // directory still exists.
    free_areas();
}

TEST_F(ShmemTest, DebugFileIsReadOnlyAndForcesTheGlobalArea)
{
    shmem_subarea_t *h = nullptr;
    uint8_t *p = sub(nullptr, 8, 1, &h);
    ASSERT_NE(nullptr, p);
    std::memcpy(p, "seen", 5);
    shmem_free_subarea(h);
    free_areas();
    std::string file = private_file();
    // The variable is looked at when an area is opened, so the private area was closed above and
    // its own file now serves as the debug file.
    setenv("KORVID_DEBUG_SHMEM_FILE", file.c_str(), 1);
    testing::internal::CaptureStderr();
    shmem_area_t *area = nullptr;
    ASSERT_EQ(1, shmem_create_area(0, 0, &area));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, shmem_is_area_readonly(area));
    p = sub(nullptr, 8, 1, &h);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("seen", reinterpret_cast<char *>(p));
    shmem_free_subarea(h);
    // An existing id can be found in a read-only area, but a new one would need a directory entry
    // written and is refused.
    EXPECT_EQ(nullptr, sub(nullptr, 8, 2, &h));
    // Lock and unlock report success here as well, so callers need no separate path for a
    // read-only area.
    EXPECT_EQ(1, shmem_lock_area_mutex(area));
    EXPECT_EQ(1, shmem_unlock_area_mutex(area));
    shmem_free_area(area);
    unsetenv("KORVID_DEBUG_SHMEM_FILE");
}

TEST_F(ShmemTest, LockExcludesOtherProcessesAndDiesWithItsHolder)
{
    shmem_area_t *area = nullptr;
    ASSERT_EQ(1, shmem_create_area(0, 1, &area));
    // The pipe tells the parent that the child holds the lock; a fixed delay could let the parent
    // take it first.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    if (pid == 0) {
        // Holds the lock and dies without releasing it.
        free_areas();
        shmem_area_t *a = nullptr;
        if (!shmem_create_area(0, 1, &a) || !shmem_lock_area_mutex(a))
            _exit(1);
        (void)!write(ready[1], "x", 1);
        // The holder sleeps 200 ms after the signal, which is why the parent expects to wait more
        // than 0.1 seconds, with the rest as slack for scheduling.
        usleep(200000);
        _exit(0);
    }
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    struct timespec t0, t1;
    // The monotonic clock keeps the measured wait right if the system time is changed meanwhile.
    clock_gettime(CLOCK_MONOTONIC, &t0);
    ASSERT_EQ(1, shmem_lock_area_mutex(area));
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double waited = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    EXPECT_GT(waited, 0.1); // waited for the holder ...
    EXPECT_LT(waited, 10.0); // ... and not for the time-out
    // Recursive within the thread.
    EXPECT_EQ(1, shmem_lock_area_mutex(area));
    EXPECT_EQ(1, shmem_unlock_area_mutex(area));
    EXPECT_EQ(1, shmem_unlock_area_mutex(area));
    // Two successful locks need two unlocks; the third finds nothing held and returns 0 without
    // harm to the count.
    EXPECT_EQ(0, shmem_unlock_area_mutex(area));
    int status;
    waitpid(pid, &status, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(ShmemTest, HandlesOfAnEarlierOpeningAreStale)
{
    shmem_subarea_t *h = nullptr, *fresh = nullptr;
    ASSERT_NE(nullptr, sub(nullptr, 8, 1, &h));
    free_areas();
    // The same descriptor now maps another file, with another directory.
    ASSERT_EQ(0, ntregy_set_param(NTREGY_HostData, path("other").c_str(), nullptr));
    ASSERT_NE(nullptr, sub(nullptr, 64, 2, &fresh));
    // Both handles stand for the first sub-area of their opening. Without a check of the opening,
    // h would now reach the new 64-byte sub-area; instead address, size and lock all fail for it.
    EXPECT_EQ(nullptr, shmem_get_subarea_addr(h));
    EXPECT_EQ(0u, shmem_get_subarea_size(h));
    EXPECT_EQ(0, shmem_lock_mutex(h));
    EXPECT_EQ(64u, shmem_get_subarea_size(fresh));
    shmem_free_subarea(h);
    shmem_free_subarea(fresh);
}

TEST_F(ShmemTest, StatisticsListTheDirectory)
{
    shmem_area_t *area = nullptr;
    ASSERT_EQ(1, shmem_create_area(0, 1, &area));
    shmem_subarea_t *h = nullptr;
    ASSERT_NE(nullptr, sub(area, 24, 1, &h));
    shmem_free_subarea(h);
    testing::internal::CaptureStdout();
    shmem_display_area_stats(area);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("  Section: Global\\QVshmemV3_area\n  Mutex: Global\\QVshmemV3_mutex\n  File: " +
                                          global_file() + "\n"))
        << out;
    // 616 + 24 = 640 is 0x280 used, and 3146344 is 0x300268. The sub-area's line below shows its
    // offset 616 as 0x268 and its size 24 as 0x18.
    EXPECT_NE(std::string::npos, out.find("# of Sub-Areas:   1/24           Size: 0x00000280/0x00300268 (Used/Total)"))
        << out;
    EXPECT_NE(std::string::npos, out.find("  0  5EED0001.00000000.0000.00:00:00:00:00:42 0x00000268 0x00000018\n"))
        << out;

    // The private area is named after the user's SID.
    char sid[200] = "";
    ASSERT_EQ(0, nt_get_my_user_sid_str(sid, sizeof sid));
    // The pointer to the global area is overwritten here; TearDown still closes that area, since
    // free_areas looks both of them up again.
    ASSERT_EQ(1, shmem_create_area(0, 0, &area));
    testing::internal::CaptureStdout();
    shmem_display_area_stats(area);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find(std::string("  Section: Global\\QVshmemV3_area.") + sid + "\n  Mutex: Global\\QVshmemV3_mutex." +
                                          sid + "\n  File: " + private_file() + "\n"))
        << out;
}

} // namespace
