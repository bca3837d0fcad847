// Run loop: timer order and cancellation, descriptor dispatch, wake-ups from
// other threads and raises during the wait.
#include <gtest/gtest.h>

#include <atomic>
#include <csetjmp>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ks/base_capture.h"
#include "ks/pfm.h"
#include "ks/rt.h"

namespace {

// Tests that compare this list clear it first, because it is shared and keeps values from an
// earlier test in the same process.
std::vector<int> fired;

// The user pointer carries a small integer instead of an address. It goes through intptr_t because
// a direct cast from a 64-bit pointer to int does not compile.
void record(void *ud) { fired.push_back((int)(intptr_t)ud); }
void stop(void *) { rt_shutdown(); }

// The result lies five seconds back, so a timer set to it is already due when the loop starts.
struct timeval past()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    tv.tv_sec -= 5;
    return tv;
}

TEST(RtTimers, EqualDueTimesRunInScheduleOrderAndEarlierFirst)
{
    fired.clear();
    // One reading of the clock serves the three equal timers. A second call to past() could differ
    // by microseconds, and the tie would be gone. The scheduling order is 1, 2, 0, 3, so 0 must
    // overtake by time while 1, 2, 3 keep their order.
    struct timeval t = past();
    struct timeval earlier = t;
    earlier.tv_sec -= 1;
    ASSERT_NE(rt_sched_abs(record, (void *)1, &t), nullptr);
    ASSERT_NE(rt_sched_abs(record, (void *)2, &t), nullptr);
    ASSERT_NE(rt_sched_abs(record, (void *)0, &earlier), nullptr);
    ASSERT_NE(rt_sched_abs(record, (void *)3, &t), nullptr);
    // The stop is due 20 ms from now, after the four overdue timers, so they have run by the time
    // rt_run returns.
    struct timeval rel = {0, 20000};
    ASSERT_NE(rt_sched_rel(stop, nullptr, &rel), nullptr);
    rt_run();
    EXPECT_EQ(fired, (std::vector<int>{0, 1, 2, 3}));
}

TEST(RtTimers, CancelAndReschedule)
{
    fired.clear();
    rt_event *cancelled = rt_sched(record, (void *)1, 0);
    rt_event *moved = rt_sched(record, (void *)2, 1000);
    ASSERT_NE(cancelled, nullptr);
    // The first cancel returns 1 and the second 0, so a repeated cancel is harmless to the caller.
    // Value 1 must then be missing from the final list.
    EXPECT_EQ(rt_unsched(cancelled), 1);
    EXPECT_EQ(rt_unsched(cancelled), 0);
    // The move happens before 3 is scheduled, so 2 comes ahead of 3 although its first delay was
    // 1000.
    rt_event *now = rt_resched(moved, 0);
    ASSERT_NE(now, nullptr);
    rt_event *done = rt_sched(record, (void *)3, 0);
    // The caller lends the memory for this event, and the returned pointer is the buffer itself.
    // It has to outlive both the loop and the later rt_unsched on it, which a local of the test
    // body does.
    alignas(8) unsigned char storage[sizeof(rt_event)];
    rt_event *own = rt_sched_int(record, (void *)4, 0, 0, storage, sizeof storage);
    EXPECT_EQ((void *)own, (void *)storage);
    struct timeval rel = {0, 20000};
    rt_sched_rel(stop, nullptr, &rel);
    rt_run();
    EXPECT_EQ(fired, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(rt_unsched(done), 0); // fired already
    EXPECT_EQ(rt_unsched(own), 0);
}

TEST(RtTimers, RacingCancelsRetireAnEventOnce)
{
    // Two threads cancel the same event: exactly one succeeds, and the event
    // reaches the free list once, so two later timers get distinct storage.
    for (int round = 0; round < 200; round++) {
        // No loop runs in this test and the delay is long, so only the two cancels can retire the
        // event.
        rt_event *e = rt_sched(record, nullptr, 100000);
        ASSERT_NE(e, nullptr);
        std::atomic<int> wins{0};
        std::atomic<bool> go{false};
        // Both threads spin until go is set, which happens after both exist, so their cancels
        // overlap as closely as possible. Each adds its own result, so one success and one refusal
        // sum to 1.
        auto cancel = [&] {
            while (!go.load()) {
            }
            wins += rt_unsched(e);
        };
        std::thread a(cancel), b(cancel);
        go = true;
        a.join();
        b.join();
        ASSERT_EQ(wins.load(), 1);
        rt_event *x = rt_sched(record, nullptr, 100000);
        rt_event *y = rt_sched(record, nullptr, 100000);
        ASSERT_NE(x, y);
        // Both timers are cancelled so that they don't stay pending for a later test's loop.
        rt_unsched(x);
        rt_unsched(y);
    }
}

TEST(RtTimers, TimerAddedFromAnotherThreadWakesAnIdleLoop)
{
    // The body returns a string to the macro, empty for success. A process of its own also keeps
    // the alarm away from the other tests.
    KS_IN_FRESH_PROCESS([] {
        alarm(20); // a loop that is never woken ends the test by the alarm
        std::thread t([] {
            // The 50 ms pause gives rt_run time to settle into its wait, which is the state the
            // test is about.
            usleep(50 * 1000);
            rt_sched(stop, nullptr, 0);
        });
        rt_run();
        t.join();
        // A shutdown asked from another thread also ends an idle loop.
        std::thread u([] {
            usleep(50 * 1000);
            rt_shutdown();
        });
        rt_run();
        u.join();
        return std::string();
    });
}

TEST(RtTimers, RaiseDuringTheWaitReachesTheLoopThread)
{
    KS_IN_FRESH_PROCESS([] {
        alarm(20);
        // This and the thread pointer are static because locals changed between setjmp and the
        // jump back may lose their values.
        static volatile int raised;
        cl_rec_t fr;
        memset(&fr, 0, sizeof fr);
        static std::thread *t;
        // The first pass stores 0 and goes on to start the thread and the loop. A raise returns
        // here a second time with its status, here 9, and the branch below is taken.
        fr.status = setjmp(fr.jmpbuf);
        if (pfm_cleanup_start(&fr, 0) != 0) {
            raised = fr.status;
            pfm_cleanup_reset(&fr);
            pfm_cleanup_rls(&fr);
            // The thread has to be joined before the delete, since destroying a joinable
            // std::thread terminates the process.
            t->join();
            delete t;
            return raised == 9 ? std::string() : "raised " + std::to_string(raised);
        }
        t = new std::thread([] {
            usleep(50 * 1000);
            pfm_notify_qv_thread(9);
        });
        rt_run();
        pfm_cleanup_rls(&fr);
        return std::string("the loop returned without a raise");
    });
}

TEST(RtTimers, MisuseEndsTheProcess)
{
    EXPECT_DEATH(rt_sched_int(record, nullptr, 0, 0, nullptr, sizeof(rt_event) - 1),
                 "max_event_size >= sizeof\\(struct rt_event\\)");
    struct timeval negative = {-1, 0};
    EXPECT_DEATH(rt_sched_rel(record, nullptr, &negative), "timeout->tv_sec >= 0");
}

// ---- descriptors ---------------------------------------------------------------------

struct Pipe {
    int fds[2];
    Pipe()
    {
        EXPECT_EQ(pipe(fds), 0);
        // None of the handlers reads this byte, so the read end stays ready for as long as the
        // pipe lives.
        EXPECT_EQ(write(fds[1], "x", 1), 1); // readable
    }
    ~Pipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    int r() const { return fds[0]; }
};

std::vector<int> served;
// Descriptor that serve_and_unregister removes on its next call; -1 means none. It is reset after
// use, so a further call would not try a second removal.
int victim = -1;

void serve(int fd, void *) { served.push_back(fd); }
void serve_and_unregister(int fd, void *)
{
    served.push_back(fd);
    if (victim >= 0) {
        EXPECT_EQ(rt_unhandle_fd(RT_FD_READ, victim), 1);
    }
    victim = -1;
}

TEST(RtDescriptors, UnregisteringDuringDispatchServesNothingTwice)
{
    Pipe a, b, c, d;
    served.clear();
    // Walked newest first: d, c, b, a. c's routine removes b.
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, serve, a.r(), nullptr), 1);
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, serve, b.r(), nullptr), 1);
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, serve_and_unregister, c.r(), nullptr), 1);
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, serve, d.r(), nullptr), 1);
    victim = b.r();
    rt_poll();
    // b was readable as well, but it was removed before the walk reached it. a comes after the gap
    // and must still be served.
    EXPECT_EQ(served, (std::vector<int>{d.r(), c.r(), a.r()}));
    for (int fd : {a.r(), c.r(), d.r()})
        EXPECT_EQ(rt_unhandle_fd(RT_FD_READ, fd), 1);
    EXPECT_EQ(rt_unhandle_fd(RT_FD_READ, b.r()), 0);
}

TEST(RtDescriptors, DispatchOrderByKindAndOneServicePerCycle)
{
    Pipe a, b;
    served.clear();
    // One descriptor in read list A and read list B: served once, by A.
    ASSERT_EQ(rt_handle_fd(RT_FD_READ_B, serve, a.r(), nullptr), 1);
    ASSERT_EQ(rt_handle_fd(RT_FD_READ, serve, a.r(), nullptr), 1);
    // A write end is writable; kind 4 is the write list.
    ASSERT_EQ(rt_handle_fd(RT_FD_WRITE_ALT, serve, b.fds[1], nullptr), 1);
    ASSERT_EQ(rt_handle_fd(RT_FD_READ_B, serve, b.r(), nullptr), 1);
    ASSERT_EQ(rt_handle_fd(RT_FD_IGNORED, serve, 12345, nullptr), 1);
    rt_poll();
    // The order is read list A, read list B, then the write list, whatever the order of
    // registration. The ignored kind accepts a number that is not open and never calls its
    // handler.
    EXPECT_EQ(served, (std::vector<int>{a.r(), b.r(), b.fds[1]}));
    EXPECT_EQ(rt_unhandle_fd(RT_FD_READ, a.r()), 1);
    EXPECT_EQ(rt_unhandle_fd(RT_FD_READ_B, a.r()), 1);
    EXPECT_EQ(rt_unhandle_fd(RT_FD_READ_B, b.r()), 1);
    // Registered as RT_FD_WRITE_ALT and removed as RT_FD_WRITE: both kinds name the same list.
    EXPECT_EQ(rt_unhandle_fd(RT_FD_WRITE, b.fds[1]), 1);
    EXPECT_EQ(rt_unhandle_fd(RT_FD_IGNORED, 12345), 1);
}

std::vector<int> ready_fds;
// Only the first fd_count slots of the array hold descriptors.
void serve_set(rt_fd_set *ready, void *)
{
    for (uint32_t i = 0; i < ready->fd_count; i++)
        ready_fds.push_back(ready->fd_array[i]);
}

TEST(RtDescriptors, SetHandlerGetsItsReadySubset)
{
    Pipe a, b;
    int idle[2];
    ASSERT_EQ(pipe(idle), 0);
    rt_fd_set set;
    set.fd_count = 3;
    set.fd_array[0] = a.r();
    set.fd_array[1] = idle[0];
    set.fd_array[2] = b.r();
    ready_fds.clear();
    ASSERT_EQ(rt_handle_fd_set(RT_FD_READ, serve_set, &set, nullptr), 1);
    rt_poll();
    // Three descriptors go in and two come out, in their original order, because nothing was
    // written to the idle pipe.
    EXPECT_EQ(ready_fds, (std::vector<int>{a.r(), b.r()}));
    EXPECT_EQ(rt_unhandle_fd_set(RT_FD_READ, &set), 1);
    EXPECT_EQ(rt_unhandle_fd_set(RT_FD_READ, &set), 0);
    close(idle[0]);
    close(idle[1]);
}

TEST(RtDescriptors, HandlerLimitAndMisuse)
{
    // Descriptor numbers need not be open to be registered.
    const int base = 1 << 20;
    for (int i = 0; i < RT_MAX_HANDLERS; i++)
        ASSERT_EQ(rt_handle_fd(RT_FD_EXCEPT, serve, base + i, nullptr), 1) << i;
    // The list is full at this point, so one more registration is refused with 0 and the process
    // goes on, unlike the misuse cases below.
    EXPECT_EQ(rt_handle_fd(RT_FD_EXCEPT, serve, base + RT_MAX_HANDLERS, nullptr), 0);
    for (int i = 0; i < RT_MAX_HANDLERS; i++)
        ASSERT_EQ(rt_unhandle_fd(RT_FD_EXCEPT, base + i), 1);
    EXPECT_DEATH(
        {
            rt_handle_fd(RT_FD_WRITE, serve, 7, nullptr);
            rt_handle_fd(RT_FD_WRITE_ALT, serve, 7, nullptr);
        },
        "elem->fd != fd");
    EXPECT_DEATH(rt_handle_fd(6, serve, 7, nullptr), "");
    rt_fd_set set;
    set.fd_count = 0;
    EXPECT_DEATH(rt_handle_fd_set(3, serve_set, &set, nullptr), "");
}

} // namespace
