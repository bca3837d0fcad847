// Locking and per-thread state of the nt library.
#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nt/nt.h"

namespace
{

// Must be the first use of the lock in the process (each test case runs in
// a process of its own): the threads race on its initialisation.
TEST(NtLock, ThreadsRacingOnFirstUseAllProceedUnderOneLock)
{
    const int kThreads = 8;
    const int kRounds = 2000;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    long counter = 0; // guarded by the library lock only
    // Number of threads past both enters at this moment. Under a working lock fetch_add finds 0,
    // so any other value means two threads were inside together.
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Reporting ready and then spinning on go lines the threads up, so their first
            // nt_enter_lock calls fall as close together as possible.
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                nt_enter_lock();
                nt_enter_lock(); // recursive
                if (inside.fetch_add(1) != 0)
                    overlap.fetch_add(1);
                ++counter;
                inside.fetch_sub(1);
                // Two leaves match the two enters; with one missing, the owner would keep the lock
                // and the other threads could not get in.
                nt_leave_lock();
                nt_leave_lock();
            }
        });
    }
    while (ready.load() < kThreads)
        std::this_thread::yield();
    go.store(true);
    for (auto &th : threads)
        th.join();
    // 8 threads times 2000 rounds is 16000. counter is a plain long, so increments outside the
    // lock could be lost and leave a smaller total.
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(overlap.load(), 0);
}

size_t mapped_bytes()
{
    // hblkhd is glibc's total of bytes in blocks that malloc got from mmap rather than from its
    // heaps.
    struct mallinfo2 info = mallinfo2();
    return info.hblkhd;
}

TEST(NtThreadBlock, MemoryOfAThreadIsReleasedWhenItExits)
{
    const size_t kBlock = 1 << 20; // large enough to be mapped on its own
    const size_t before = mapped_bytes();
    // Four threads run one after another and each leaves 8 blocks of 1 MiB unfreed. Joining inside
    // the loop means a thread's exit cleanup is over before the total is read.
    for (int round = 0; round < 4; ++round) {
        std::thread worker([&] {
            nt_thread_block_t *block = nt_thread_block();
            // A failed ASSERT here returns from the lambda only; the round ends but the test goes
            // on.
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(nt_thread_block(), block); // one block per thread
            for (int i = 0; i < 8; ++i) {
                auto *p = static_cast<unsigned char *>(nt_thread_alloc(block, kBlock));
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(p[0], 0); // zero-filled
                EXPECT_EQ(p[kBlock - 1], 0);
                // Dirties the block, so that memory handed out again without clearing would fail
                // the zero checks.
                p[0] = 1;
            }
            // One freed explicitly; the rest go with the thread.
            void *q = nt_thread_alloc(block, 64);
            nt_thread_free(block, q);
            nt_thread_free(block, nullptr);
        });
        worker.join();
    }
    // The bound allows less than one block of growth, so a single leaked 1 MiB mapping fails while
    // small changes pass.
    const size_t after = mapped_bytes();
    // Nothing of the 32 MiB handed out is left mapped (allocators without
    // these counters report 0 both times; the leak checker covers them).
    EXPECT_LT(after, before + kBlock);
}

TEST(NtThreadBlock, BlocksDifferPerThreadAndDetachStartsAfresh)
{
    nt_thread_block_t *mine = nt_thread_block();
    nt_thread_block_t *other = nullptr;
    // That thread has ended by the time of the comparison, so other is used as an address and not
    // dereferenced.
    std::thread([&] { other = nt_thread_block(); }).join();
    EXPECT_NE(mine, nullptr);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(mine, other);
    void *p = nt_thread_alloc(mine, 100);
    ASSERT_NE(p, nullptr);
    // After the detach neither mine nor p is used again. The address of fresh is not compared with
    // mine, because freed memory may be reused.
    nt_thread_detach(mine);
    nt_thread_block_t *fresh = nt_thread_block();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(nt_thread_alloc(fresh, 10), nullptr);
}

TEST(NtTime, GettimeofdayNeverRepeatsAcrossEightThreads)
{
    const int kThreads = 8;
    const int kCalls = 20000;
    // Sized before any thread starts, so the threads write to separate elements and need no lock.
    std::vector<std::vector<long long>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            seen[t].reserve(kCalls);
            for (int i = 0; i < kCalls; ++i) {
                struct timeval tv;
                EXPECT_EQ(unix_nt_gettimeofday(&tv, nullptr), 0);
                // Folds both fields into microseconds: 12 s and 34 us become 12000034, so one
                // comparison gives the order.
                seen[t].push_back(static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    std::vector<long long> all;
    for (const auto &v : seen) {
        // Strictly increasing within each thread.
        EXPECT_EQ(
            std::adjacent_find(v.begin(), v.end(), [](long long a, long long b) { return b <= a; }),
            v.end());
        all.insert(all.end(), v.begin(), v.end());
    }
    // Sorting puts equal times from different threads side by side, where adjacent_find sees them.
    // The total of 8 * 20000 = 160000 shows that no sample went missing.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads) * kCalls);
}

TEST(NtEnv, ConcurrentGetAndPutSeeWholeValues)
{
    // Static storage keeps the strings alive in case the environment holds the pointers
    // themselves, as POSIX putenv does.
    static char values[4][32] = {"NT_RACE_VAR=alpha", "NT_RACE_VAR=bravo", "NT_RACE_VAR=charlie",
                                 "NT_RACE_VAR=delta"};
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Threads 0 and 2 write, 1 and 3 read. With (t + i) % 4 the writers are two
                // strings apart when in step, so they put different values.
                if (t % 2 == 0) {
                    nt_putenv(values[(t + i) % 4]);
                } else {
                    char buf[32];
                    size_t len = 0;
                    // A false return is fine, since a reader may come before the first put. What
                    // counts as bad is text that mixes two values.
                    if (nt_getenv("NT_RACE_VAR", buf, sizeof(buf), &len)) {
                        std::string v = buf;
                        if (v != "alpha" && v != "bravo" && v != "charlie" && v != "delta")
                            bad.fetch_add(1);
                    }
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
