// Threads and locks: recursive owner-tracked mutexes with inhibit counting,
// read/write locks, condition waits, thread creation, the key registry, the
// critical section and the per-thread block pattern.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ks/base_capture.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "tls_impl.h"
#include "ks/ks_tls.h"

#include <stdio.h>
#include <sys/resource.h>

namespace {

// Tests read this counter before an operation and compare against that base, so a thread that
// already has inhibits outstanding does not upset them.
int inhibit_count() { return pfm_get_thread_record()->pfm_inh_count; }

// Builds an absolute deadline. CLOCK_REALTIME is the clock a condition variable made with
// PTHREAD_COND_INITIALIZER measures against; another clock would give a deadline far from the
// intended one.
struct timespec deadline_in_ms(int ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += (long)ms * 1000000L;
    // The carry must be taken before the remainder is cut off. With tv_nsec at 990000000 and ms =
    // 30 the sum is 1020000000, so one second is carried and 20000000 stays. An unnormalised
    // tv_nsec would make the timed wait fail with EINVAL.
    ts.tv_sec += ts.tv_nsec / 1000000000L;
    ts.tv_nsec %= 1000000000L;
    return ts;
}

// A per-thread block instance of the tests' own, counting clean-ups.
struct test_tls {
    void *reserved;
    // A non-zero value makes the clean-up count this block. A thread that obtains a block but
    // leaves this at zero adds nothing to the counter.
    int used;
};
TLS_IMPL_DECLARE(kstest, struct test_tls)
std::atomic<int> cleanups{0};
void count_cleanup(struct test_tls *b)
{
    if (b->used)
        cleanups++;
}
// The list of clean-up functions is closed by a null entry, so a further function goes before it.
void (*const kstest_cleanups[])(struct test_tls *) = {count_cleanup, nullptr};

} // namespace

TLS_IMPL_DEFINE(kstest, struct test_tls, kstest_cleanups)

TEST(QvthreadMutex, RecursiveLockCountsInhibitOnce)
{
    qvthread_mutex_t m;
    ASSERT_EQ(qvthread_mutex_init(&m), 0);
    int base = inhibit_count();
    ASSERT_EQ(qvthread_mutex_lock(&m), 0);
    ASSERT_EQ(qvthread_mutex_lock(&m), 0);
    ASSERT_EQ(qvthread_mutex_trylock(&m), 0); // the owner's trylock is a recursion
    EXPECT_EQ(m.recursion_count, 3);
    EXPECT_EQ(m.owner, qvthread_get_tid());
    EXPECT_EQ(inhibit_count(), base + 1);
    EXPECT_EQ(qvthread_mutex_unlock(&m), 0);
    EXPECT_EQ(qvthread_mutex_unlock(&m), 0);
    EXPECT_EQ(m.recursion_count, 1);
    EXPECT_EQ(inhibit_count(), base + 1);
    EXPECT_EQ(qvthread_mutex_unlock(&m), 0);
    EXPECT_EQ(m.owner, 0u);
    EXPECT_EQ(inhibit_count(), base);
    EXPECT_EQ(qvthread_mutex_unlock(&m), 1); // no longer held

    // A noraise mutex leaves the inhibit count alone.
    qvthread_mutex_t n;
    ASSERT_EQ(qvthread_mutex_init_noraise(&n), 0);
    qvthread_mutex_lock(&n);
    EXPECT_EQ(inhibit_count(), base);
    qvthread_mutex_unlock(&n);
    qvthread_mutex_destroy(&n);
    qvthread_mutex_destroy(&m);
}

TEST(QvthreadMutex, UnlockByNonOwnerGivesOne)
{
    qvthread_mutex_t m;
    ASSERT_EQ(qvthread_mutex_init(&m), 0);
    ASSERT_EQ(qvthread_mutex_lock(&m), 0);
    // Both start at -1, which neither call is expected to give, so a result that was never stored
    // cannot pass. The checks wait for the join, which also makes the other thread's writes
    // visible here.
    int unlock_result = -1, trylock_result = -1;
    std::thread other([&] {
        unlock_result = qvthread_mutex_unlock(&m);
        trylock_result = qvthread_mutex_trylock(&m);
    });
    other.join();
    EXPECT_EQ(unlock_result, 1);
    EXPECT_EQ(trylock_result, EBUSY);
    EXPECT_EQ(m.owner, qvthread_get_tid()); // still held by its owner
    EXPECT_EQ(qvthread_mutex_unlock(&m), 0);
    qvthread_mutex_destroy(&m);
}

// The counter is a plain long, so only the mutex keeps increments from being lost. Each pass locks
// twice, which also exercises owner recognition under contention: 4 threads times 20000 passes
// must give 80000.
TEST(QvthreadMutex, ContendedCountingIsExact)
{
    qvthread_mutex_t m;
    ASSERT_EQ(qvthread_mutex_init(&m), 0);
    long counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                qvthread_mutex_lock(&m);
                qvthread_mutex_lock(&m);
                counter++;
                qvthread_mutex_unlock(&m);
                qvthread_mutex_unlock(&m);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, 80000);
    qvthread_mutex_destroy(&m);
}

TEST(QvthreadMutex, TimingStatisticsStayNormalised)
{
    qvthread_mutex_t m;
    memset(&m, 0, sizeof m); // the initialiser keeps lock_count
    ASSERT_EQ(qvthread_mutex_init_full(&m, PTHREAD_MUTEX_NORMAL, 0, QVTHREAD_MUTEX_TIMED, nullptr), 0);
    for (int i = 0; i < 3; i++) {
        qvthread_mutex_lock(&m);
        qvthread_sleep(2);
        qvthread_mutex_unlock(&m);
    }
    EXPECT_EQ(m.lock_count, 3u);
    // Seconds and microseconds are joined into one microsecond figure: three holds of at least 2
    // ms each give 6000 or more. No upper bound is checked, as a loaded machine may sleep longer.
    EXPECT_GE(m.hold_time.sec * 1000000 + m.hold_time.usec, 6000);
    EXPECT_LT(m.hold_time.usec, 1000000);
    // The start time of a hold is expected to be cleared once the mutex is released.
    EXPECT_EQ(m.locked_at.sec, 0);
    qvthread_mutex_destroy(&m);
}

namespace {
std::atomic<int> checker_calls{0};
void count_violation(qvthread_mutex_t *, qvthread_mutex_t *) { checker_calls++; }
} // namespace

TEST(QvthreadMutex, LevelCheckerSeesOrderViolation)
{
    // The mutexes are initialised with the address of this object, so it has static storage and
    // outlives them.
    static qvthread_level_checker_t checker = {count_violation};
    // Four mutexes, so that no two are ever taken in both orders.
    qvthread_mutex_t low_a, high_a, high_b, low_b;
    ASSERT_EQ(qvthread_mutex_init_full(&low_a, PTHREAD_MUTEX_NORMAL, 1, 0, &checker), 0);
    ASSERT_EQ(qvthread_mutex_init_full(&high_a, PTHREAD_MUTEX_NORMAL, 5, 0, &checker), 0);
    ASSERT_EQ(qvthread_mutex_init_full(&high_b, PTHREAD_MUTEX_NORMAL, 5, 0, &checker), 0);
    ASSERT_EQ(qvthread_mutex_init_full(&low_b, PTHREAD_MUTEX_NORMAL, 1, 0, &checker), 0);
    qvthread_mutex_lock(&low_a);
    qvthread_mutex_lock(&high_a); // ascending: fine
    qvthread_mutex_unlock(&high_a);
    qvthread_mutex_unlock(&low_a);
    EXPECT_EQ(checker_calls.load(), 0);
    qvthread_mutex_lock(&high_b);
    qvthread_mutex_lock(&low_b); // lower level while holding a higher one
    qvthread_mutex_unlock(&low_b);
    qvthread_mutex_unlock(&high_b);
    // Exactly one call: only taking level 1 while holding level 5 counts. The ascending pair
    // before it, and the unlocks, must not add any.
    EXPECT_EQ(checker_calls.load(), 1);
    // After balanced locks and unlocks the thread's list of held mutexes must be empty; a leftover
    // entry would point at a local variable of this test.
    EXPECT_EQ(pfm_get_thread_record()->held_first, nullptr);
}

TEST(QvthreadRwlock, WriterAskingAgainGetsBusy)
{
    qvthread_rwlock_t rw;
    ASSERT_EQ(qvthread_rwlock_init(&rw, QVTHREAD_RAISE_INHIBIT), 0);
    int base = inhibit_count();
    ASSERT_EQ(qvthread_rwlock_wrlock(&rw), 0);
    EXPECT_EQ(rw.writer, qvthread_get_tid());
    EXPECT_EQ(qvthread_rwlock_rdlock(&rw), EBUSY);
    EXPECT_EQ(qvthread_rwlock_wrlock(&rw), EBUSY);
    // The two refused requests must leave the inhibit count alone, because no unlock will follow
    // to take it back.
    EXPECT_EQ(inhibit_count(), base + 1);
    ASSERT_EQ(qvthread_rwlock_unlock(&rw), 0);
    EXPECT_EQ(rw.writer, 0u);
    EXPECT_EQ(inhibit_count(), base);

    // Readers share.
    ASSERT_EQ(qvthread_rwlock_rdlock(&rw), 0);
    int other = -1;
    std::thread t([&] {
        other = qvthread_rwlock_rdlock(&rw);
        if (other == 0)
            qvthread_rwlock_unlock(&rw);
    });
    t.join();
    EXPECT_EQ(other, 0);
    // The other thread has given up its read lock by now, so it is this thread's own read lock
    // that keeps a writer out.
    EXPECT_EQ(qvthread_rwlock_wrlock_trylock(&rw), EBUSY);
    qvthread_rwlock_unlock(&rw);
    qvthread_rwlock_destroy(&rw);
}

TEST(QvthreadCond, TimedWaitGivesEtimedoutAndKeepsOwnership)
{
    qvthread_mutex_t m;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    ASSERT_EQ(qvthread_mutex_init(&m), 0);
    qvthread_mutex_lock(&m);
    // Taken with the mutex already held, so the base includes the inhibit of that hold. The wait
    // gives the mutex up and takes it back, and must come out with the same count.
    int base = inhibit_count();
    struct timespec dl = deadline_in_ms(30);
    EXPECT_EQ(qvthread_cond_timedwait(&c, &m, &dl), ETIMEDOUT);
    EXPECT_EQ(m.owner, qvthread_get_tid());
    EXPECT_EQ(m.recursion_count, 1);
    EXPECT_EQ(inhibit_count(), base);

    // Signalled before the deadline.
    std::atomic<bool> flag{false};
    // The main thread holds m from before this thread starts until it is inside the wait. The
    // signal therefore cannot be sent between the test of the flag and the wait, where it would be
    // lost.
    std::thread t([&] {
        qvthread_mutex_lock(&m);
        flag = true;
        pthread_cond_signal(&c);
        qvthread_mutex_unlock(&m);
    });
    int rc = 0;
    // The flag is tested again after each wake-up, since a condition wait may return without a
    // signal. Every pass gets a new five second deadline, and a non-zero rc ends the loop so that
    // a missing signal fails the test instead of hanging it.
    while (!flag && rc == 0) {
        dl = deadline_in_ms(5000);
        rc = qvthread_cond_timedwait(&c, &m, &dl);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(flag);
    // Unlock before the join: if the wait timed out, the other thread may still be blocked on m
    // and could never finish.
    qvthread_mutex_unlock(&m);
    t.join();
    qvthread_mutex_destroy(&m);
}

namespace {
// Holds the mutex twice and then waits, which the wait refuses: it needs a recursion count of
// exactly 1. Nobody signals the condition, so the assertion is the only expected way out.
void wait_with_recursive_hold()
{
    qvthread_mutex_t m;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    qvthread_mutex_init(&m);
    qvthread_mutex_lock(&m);
    qvthread_mutex_lock(&m);
    qvthread_cond_wait(&c, &m);
}
} // namespace

TEST(QvthreadCondDeath, WaitWithRecursiveHoldAborts)
{
    EXPECT_DEATH(wait_with_recursive_hold(), "qvthread assertion fail: .* mutex->recursion_count == 1");
}

// A missing attribute object or a request of 256 KiB is raised to 1 MiB (1048576), while a request
// of 2 MiB is kept.
TEST(QvthreadCreate, MinimumStack)
{
    struct Case {
        size_t request; // 0: no attributes
        size_t expected;
    };
    const Case cases[] = {{0, 1048576}, {256 * 1024, 1048576}, {2 * 1048576, 2 * 1048576}};
    for (const Case &c : cases) {
        pthread_attr_t attr;
        pthread_attr_t *ap = nullptr;
        if (c.request) {
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, c.request);
            ap = &attr;
        }
        // Static because the thread function must be a lambda without captures to convert to a
        // plain function pointer. The join below orders the thread's write before the read.
        static size_t seen;
        qvthread_t t;
        ASSERT_EQ(qvthread_create(&t, ap, [](void *) -> void * {
                      pthread_attr_t a;
                      pthread_getattr_np(pthread_self(), &a);
                      pthread_attr_getstacksize(&a, &seen);
                      pthread_attr_destroy(&a);
                      return nullptr;
                  }, nullptr),
                  0);
        ASSERT_EQ(qvthread_join(t, nullptr), 0);
        // The C library may hand a cached, larger stack to a new thread.
        EXPECT_GE(seen, c.expected) << c.request;
        if (ap) {
            size_t set = 0;
            pthread_attr_getstacksize(&attr, &set); // changed in place
            // The attribute object must hold exactly the expected size, unlike the running
            // thread's stack, for which only a lower bound is checked.
            EXPECT_EQ(set, c.expected) << c.request;
            pthread_attr_destroy(&attr);
        }
    }
}

TEST(QvthreadKeys, HundredthKeyGivesTwelve)
{
    // The keys made here are never given back, so filling the registry in the shared test process
    // would leave none for other tests.
    KS_IN_FRESH_PROCESS([] {
        int made = 0, first_error = 0;
        // The limit of 150 only stops the loop should the registry never report that it is full;
        // it has to stay above QVTHREAD_MAX_KEYS.
        for (int i = 0; i < 150 && first_error == 0; i++) {
            qvthread_key_t k;
            int rc = qvthread_key_create(&k, nullptr);
            if (rc == 0)
                made++;
            else
                first_error = rc;
        }
        if (first_error != 12)
            return "first error " + std::to_string(first_error);
        // initialisation registers one key of its own (the thread record of
        // fault handling); every other place of the registry is ours
        if (made != QVTHREAD_MAX_KEYS - 1)
            return "made " + std::to_string(made) + " keys";
        // A refused request must not change the registry: asking once more has to fail in the same
        // way.
        qvthread_key_t k;
        if (qvthread_key_create(&k, nullptr) != 12)
            return std::string("registry grew");
        return std::string();
    });
}

TEST(QvthreadKeys, CleanupsRunAtThreadExit)
{
    // The counter is shared by the whole test process, so the checks compare with its value at the
    // start.
    int before = cleanups.load();
    // The thread comes from std::thread, not qvthread_create, so the clean-up must also work for
    // threads the library did not start.
    std::thread user([] { kstest_tls_get()->used = 1; });
    user.join();
    EXPECT_EQ(cleanups.load(), before + 1);
    EXPECT_EQ(kstest_tls_in_use(), 1);

    // qvthread_exit runs the registered clean-ups itself.
    qvthread_t t;
    ASSERT_EQ(qvthread_create(&t, nullptr, [](void *) -> void * {
                  kstest_tls_get()->used = 1;
                  qvthread_exit((void *)7);
              }, nullptr),
              0);
    void *result = nullptr;
    qvthread_join(t, &result);
    EXPECT_EQ(result, (void *)7);
    // One more than before, not two: the clean-ups run by qvthread_exit must not run a second time
    // when the thread itself ends.
    EXPECT_EQ(cleanups.load(), before + 2);

    // A thread that never asks for its block runs no clean-up.
    std::thread idle([] {});
    idle.join();
    EXPECT_EQ(cleanups.load(), before + 2);
}

TEST(QvthreadKeys, BlocksAreZeroedAndPerThread)
{
    test_tls *mine = kstest_tls_get();
    EXPECT_EQ(mine, kstest_tls_get());
    test_tls *theirs = nullptr;
    int theirs_used = -1;
    // Set before the other thread starts, so a block shared by mistake would show 5 there instead
    // of 0.
    mine->used = 5;
    std::thread t([&] {
        theirs = kstest_tls_get();
        theirs_used = theirs->used;
    });
    t.join();
    // Only the addresses are compared; the other thread has ended, so its block must not be read
    // through this pointer any more.
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(theirs_used, 0);
    // Put back to zero so that the clean-up does not count this block if it runs for the main
    // thread.
    mine->used = 0;
}

// The section nests: two enters need two leaves, and the thread stays attached until the outer
// one. Meanwhile another thread is turned away, with 0 from the try-enter and 1 from the
// try-attach.
TEST(QvthreadCritical, AttachedThreadFollowsTheSection)
{
    KS_IN_FRESH_PROCESS([] {
        qvthread_enter_critical_section();
        qvthread_enter_critical_section();
        if (!qvthread_equal(qvthread_attached_tid(), qvthread_self()))
            return std::string("not attached after enter");
        int other_try = -1, other_attach = -1;
        std::thread t([&] {
            other_try = qvthread_try_enter_critical_section();
            other_attach = qvthread_try_attach_lib();
        });
        t.join();
        if (other_try != 0 || other_attach != 1)
            return std::string("another thread got in");
        qvthread_leave_critical_section();
        if (!qvthread_equal(qvthread_attached_tid(), qvthread_self()))
            return std::string("detached at the inner leave");
        qvthread_leave_critical_section();
        if (!qvthread_is_null(qvthread_attached_tid()))
            return std::string("still attached after the outer leave");
        return std::string();
    });
}

// Threads that never use the library leave no entry in the state list (a
// later thread with the same thread value would inherit its raise status).
TEST(QvthreadCreate, IdleThreadsLeaveNoStateEntry)
{
    KS_IN_FRESH_PROCESS([] {
        setenv("TRACE_QVTHREAD", "TRUE", 1);
        char name[] = "/tmp/qvthread_dump_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0)
            return std::string("no scratch file");
        // The open descriptor keeps the unlinked file usable, and nothing stays behind in /tmp
        // however the process ends.
        unlink(name);
        // The dump is captured by pointing descriptor 2 at the scratch file; the saved copy
        // restores the real standard error before the result is examined.
        int saved = dup(2);
        dup2(fd, 2);
        qvthread_init();
        for (int i = 0; i < 3; i++) {
            qvthread_t t;
            if (qvthread_create(&t, nullptr, [](void *) -> void * { return nullptr; }, nullptr) != 0)
                return std::string("create failed");
            qvthread_join(t, nullptr);
        }
        qvthread_dump_thread();
        dup2(saved, 2);
        close(saved);
        unsetenv("TRACE_QVTHREAD");
        std::string text;
        char buf[4096];
        ssize_t n;
        // Descriptors made with dup2 share one file offset, so the dump left it at the end of the
        // text. Without the rewind the read would find nothing.
        lseek(fd, 0, SEEK_SET);
        while ((n = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, (size_t)n);
        close(fd);
        size_t entries = 0;
        // Each entry is recognised by this piece of its text. Moving p one past a match keeps find
        // from returning the same entry again.
        for (size_t p = 0; (p = text.find(", raise status ", p)) != std::string::npos; p++)
            entries++;
        if (entries != 1)
            return "expected only the main thread, found " + std::to_string(entries);
        return std::string();
    });
}

TEST(QvthreadTrace, SwitchFromEnvironment)
{
    struct Case {
        const char *value;
        int on;
    };
    // Only the word TRUE, in upper or lower case, turns tracing on here; "1", an empty value and
    // an unset variable all leave it off.
    static const Case cases[] = {{"TRUE", 1}, {"true", 1}, {"1", 0}, {"", 0}, {nullptr, 0}};
    for (const Case &c : cases) {
        // One process per case, so that each value meets a first initialisation and no switch
        // setting carries over from the case before.
        KS_IN_FRESH_PROCESS([&c] {
            if (c.value)
                setenv("TRACE_QVTHREAD", c.value, 1);
            else
                unsetenv("TRACE_QVTHREAD");
            qvthread_init();
            int on = qvthread_trace_on();
            unsetenv("TRACE_QVTHREAD");
            return on == c.on ? std::string() : std::string("wrong switch for ") + (c.value ? c.value : "unset");
        });
    }
}

// A thread whose per-thread block cannot be created ends the process with a
// plain message; the panic's own printing must not recurse into the same
// failing creation until the stack runs out.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

// Takes the VmSize line, given in kB, and returns bytes: 2048 kB gives 2097152. If the file cannot
// be opened or has no such line, kb stays -1 and so does the result.
long vm_size_bytes()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmSize: %ld kB", &kb) == 1)
            break;
    fclose(f);
    return kb < 0 ? -1 : kb * 1024;
}

void exhaust_then_create_block()
{
    std::atomic<bool> go{false};
    // Started before the limit is set, because a new thread needs address space for its stack. It
    // idles until go is set, so its first request for a block falls under the limit.
    std::thread t([&] {
        while (!go.load())
            usleep(1000);
        (void)ks_tls_get();
    });
    long size = vm_size_bytes();
    if (size > 0) {
        // Leaves 64 KiB of address space beyond what is mapped now. The hard limit drops too and
        // an unprivileged process cannot raise it again, so this function belongs only in a death
        // test's child.
        struct rlimit rl = {(rlim_t)size + 64 * 1024, (rlim_t)size + 64 * 1024};
        setrlimit(RLIMIT_AS, &rl);
    }
    go = true;
    t.join();
    // Reached only if the block was created after all. Status 0 does not count as a death, so the
    // test then fails.
    _exit(0);
}

} // namespace

TEST(TlsImplDeathTest, ExhaustionEndsPlainlyWithoutRecursion)
{
    EXPECT_DEATH(exhaust_then_create_block(), "cannot create per-thread state|out of memory");
}
#endif
