// Process framework: fatal ends, raises through clean-up frames, inhibition,
// signals taken on the framework's own thread, exit handlers and statuses.
//
// Every scenario that initialises the framework runs in a fresh process:
// the framework attaches the first thread that uses it, blocks its signals
// and starts its signal thread, which must not leak into other tests.
//
// The clean-up frame regions below are C-style code (no C++ objects with
// destructors live between a frame's setjmp and a raise that reaches it).
#include <gtest/gtest.h>

#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "ks/base_capture.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"

namespace {

int inh() { return pfm_get_thread_record()->pfm_inh_count; }

// Inner region: raises `status` from inside two frames and records what
// the inner frame saw. Returns through the outer frame.
struct RaiseLog {
    int inner_status;
    int inner_inh;
    int inner_saved_inh;
    int outer_status;
    int outer_inh;
    int reached_end;
};

void inner_region(RaiseLog *log, int status)
{
    cl_rec_t fr;
    memset(&fr, 0, sizeof fr);
    fr.status = setjmp(fr.jmpbuf);
    if (pfm_cleanup_start(&fr, 0) != 0) {
        log->inner_status = fr.status;
        log->inner_inh = inh();
        log->inner_saved_inh = fr.inh;
        pfm_raise(fr.status); // pass it on to the outer frame
    }
    pfm_raise(status);
    log->reached_end = 1;
    pfm_cleanup_rls(&fr);
}

void outer_region(RaiseLog *log, int status)
{
    cl_rec_t fr;
    memset(&fr, 0, sizeof fr);
    fr.status = setjmp(fr.jmpbuf);
    if (pfm_cleanup_start(&fr, 0) != 0) {
        log->outer_status = fr.status;
        log->outer_inh = inh();
        pfm_cleanup_reset(&fr); // resume: ends the clean-up inhibit
        pfm_cleanup_rls(&fr);
        return;
    }
    inner_region(log, status);
    log->reached_end = 1;
    pfm_cleanup_rls(&fr);
}

} // namespace

TEST(PfmDeath, AssertPrintsRowAndAborts)
{
    EXPECT_DEATH(pfm_assert_fail("x > 0", "lib/ks/list", 12),
                 "Error: PFM_ASSERT:\\(x > 0\\) failed: 'lib/ks/list':12");
    EXPECT_DEATH(PFM_ASSERT(1 + 1 == 3), "PFM_ASSERT:\\(1 \\+ 1 == 3\\) failed: '.*base_pfm.cpp':");
}

TEST(PfmDeath, PanicPrintsRowAndAborts)
{
    EXPECT_DEATH(pfm_panic("lib/ks/stg", 77), "Error: \\*\\*\\*ABORT\\*\\*\\*  'lib/ks/stg':77");
}

TEST(PfmDeath, EnableWithoutInhibitFails)
{
    EXPECT_DEATH(pfm_enable(), "PFM_ASSERT:\\(inh_count >=0\\) failed");
}

TEST(PfmRaise, ThroughTwoCleanupFrames)
{
    KS_IN_FRESH_PROCESS([] {
        RaiseLog log;
        memset(&log, 0, sizeof log);
        int base = inh();
        outer_region(&log, 7);
        std::string why;
        if (log.inner_status != 7)
            why += "inner status " + std::to_string(log.inner_status) + "; ";
        if (log.inner_inh != log.inner_saved_inh + 1)
            why += "inner inhibit not one above the frame's; ";
        if (log.outer_status != 7)
            why += "outer status " + std::to_string(log.outer_status) + "; ";
        if (log.reached_end)
            why += "code after the raise ran; ";
        if (inh() != base)
            why += "inhibit count not restored; ";
        if (pfm_get_thread_record()->cl_rec_root != nullptr)
            why += "frames left on the chain; ";
        return why;
    });
}

TEST(PfmRaise, WithoutFrameExitsWithStatus)
{
    EXPECT_EXIT(pfm_raise(7), ::testing::ExitedWithCode(7), "");
}

TEST(PfmRaise, InhibitDefersAsynchronousRaise)
{
    KS_IN_FRESH_PROCESS([] {
        static volatile int delivered_at;
        static volatile int step;
        cl_rec_t fr;
        memset(&fr, 0, sizeof fr);
        step = 0;
        fr.status = setjmp(fr.jmpbuf);
        if (pfm_cleanup_start(&fr, 0) != 0) {
            delivered_at = step;
            pfm_cleanup_reset(&fr);
            pfm_cleanup_rls(&fr);
            return delivered_at == 2 ? std::string() : "delivered at step " + std::to_string(delivered_at);
        }
        pfm_inhibit();
        step = 1;
        pfm_notify_qv_thread(9); // every thread's raise status becomes 9
        pfm_test_raise(nullptr); // inhibited: nothing happens
        step = 2;
        pfm_enable(); // delivered here
        step = 3;
        pfm_cleanup_rls(&fr);
        return std::string("raise never delivered");
    });
}

TEST(PfmSignal, InterruptDuringSelectGivesEintr)
{
    KS_IN_FRESH_PROCESS([] {
        static volatile int raised;
        static volatile int sel_rc, sel_errno;
        cl_rec_t fr;
        memset(&fr, 0, sizeof fr);
        pfm_init();
        fr.status = setjmp(fr.jmpbuf);
        if (pfm_cleanup_start(&fr, 0) != 0) {
            raised = fr.status;
            pfm_cleanup_reset(&fr);
            pfm_cleanup_rls(&fr);
            if (sel_rc != -1 || sel_errno != EINTR)
                return "select gave " + std::to_string(sel_rc) + " errno " + std::to_string(sel_errno);
            return raised == EINTR ? std::string() : "raised " + std::to_string(raised);
        }
        pfm_inhibit();
        std::thread *killer = new std::thread([] {
            usleep(100 * 1000);
            kill(getpid(), SIGINT);
        });
        struct timeval tv = {10, 0};
        sel_rc = pfm_select_inhibited(0, nullptr, nullptr, nullptr, &tv);
        sel_errno = errno;
        killer->join();
        delete killer;
        pfm_enable(); // the pending raise status (EINTR) is delivered here
        pfm_cleanup_rls(&fr);
        return std::string("no raise after the interrupt");
    });
}

TEST(PfmSignal, HandlerRunsOnSignalThreadNotInSignalContext)
{
    KS_IN_FRESH_PROCESS([] {
        static std::atomic<int> got{0};
        static std::atomic<bool> other_thread{false};
        static qvthread_mutex_t m = QVTHREAD_MUTEX_INITIALIZER;
        static pthread_t main_thread;
        main_thread = pthread_self();
        pfm_init();
        pfm_signal(SIGHUP, [](int sig) {
            qvthread_mutex_lock(&m); // not async-signal-safe: fine on a thread
            other_thread = !pthread_equal(pthread_self(), main_thread);
            got = sig;
            qvthread_mutex_unlock(&m);
        });
        kill(getpid(), SIGHUP);
        for (int i = 0; i < 500 && got == 0; i++)
            usleep(10 * 1000);
        if (got != SIGHUP)
            return std::string("handler not called");
        return other_thread ? std::string() : std::string("handler ran on the main thread");
    });
}

TEST(PfmExit, HandlersRunLastRegisteredFirstOnce)
{
    EXPECT_EXIT(
        {
            pfm_on_exit([](int st, void *d) { fprintf(stderr, "%s%d ", (const char *)d, st); },
                        (void *)"A");
            pfm_on_exit([](int st, void *d) { fprintf(stderr, "%s%d ", (const char *)d, st); },
                        (void *)"B");
            pfm_exit(3);
        },
        ::testing::ExitedWithCode(3), "^B3 A3 $");
}

TEST(PfmExit, StatusAbove255KeepsFailure)
{
    struct Case {
        int status;
        int code;
    };
    const Case cases[] = {{0, 0}, {7, 7}, {255, 255}, {256, 1}, {257, 1}, {300, 44}, {512, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(pfm_exit_code(c.status), c.code) << c.status;
    EXPECT_EXIT(pfm_exit(256), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(pfm_exit(300), ::testing::ExitedWithCode(44), "");
}

TEST(PfmExit, OnOtherThreadEndsOnlyThatThread)
{
    KS_IN_FRESH_PROCESS([] {
        pfm_init(); // attaches this thread
        qvthread_t t;
        qvthread_create(&t, nullptr, [](void *) -> void * {
            pfm_exit(5);
            return (void *)1; // not reached
        }, nullptr);
        void *result = nullptr;
        qvthread_join(t, &result);
        return result == (void *)5 ? std::string() : std::string("thread result wrong");
    });
}

// A child forked by a thread that is not the attached one can still use the
// library: it attaches its only thread and has its signals unblocked.
TEST(PfmFork, ChildOfWorkerThreadUsesTheLibrary)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after a threaded fork";
#endif
    KS_IN_FRESH_PROCESS([] {
        pfm_init(); // attaches the main thread
        static int child_status = -1;
        std::thread worker([] {
            pid_t pid = fork();
            if (pid == 0) {
                sigset_t cur;
                pthread_sigmask(SIG_SETMASK, nullptr, &cur);
                if (sigismember(&cur, SIGTERM))
                    _exit(3);
                imsg_print(1, "child prints\n", -1); // initialises the framework afresh
                pfm_inhibit();
                pfm_enable();
                _exit(0);
            }
            int st = 0;
            waitpid(pid, &st, 0);
            child_status = WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
        });
        worker.join();
        return child_status == 0 ? std::string() : "child status " + std::to_string(child_status);
    });
}

// An exit function of the caller's own gets the status unmapped and may
// return; the framework then starts afresh, its signal thread included.
TEST(PfmExit, OwnExitFunctionAndRestart)
{
    KS_IN_FRESH_PROCESS([] {
        static int exited_with = -1;
        static std::atomic<int> got{0};
        pfm_init(); // initialisation resets the exit function to exit()
        pfm_set_exit([](int st) { exited_with = st; });
        pfm_exit(300);
        if (exited_with != 300)
            return "exit function got " + std::to_string(exited_with);
        pfm_signal(SIGHUP, [](int sig) { got = sig; }); // initialises again
        kill(getpid(), SIGHUP);
        for (int i = 0; i < 500 && got == 0; i++)
            usleep(10 * 1000);
        return got == SIGHUP ? std::string() : std::string("no handler after restart");
    });
}
