// Thread layer: owner-tracked recursive mutexes, read/write locks, condition
// waits, threads, the thread state list, the key registry and the critical
// section.
#include "ks/qvthread.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/stg.h"
#include "ksbase_private.h"

namespace {

// ---- small helpers -------------------------------------------------------

__thread qvthread_tid_t tl_tid __attribute__((tls_model("initial-exec")));

// A forked child runs under a new kernel thread id but inherits the parent's cached one.
// qvthread_init registers this as the child-side fork handler, so the next self_tid call asks the
// kernel again.
void reset_tid_after_fork() { tl_tid = 0; }

// Caches the kernel thread id per thread, with 0 meaning "not fetched yet", so that the owner
// tests on each lock and unlock normally cost no system call.
inline qvthread_tid_t self_tid()
{
    qvthread_tid_t t = tl_tid;
    if (t == 0) {
        t = (qvthread_tid_t)syscall(SYS_gettid);
        tl_tid = t;
    }
    return t;
}

// Relaxed order is enough for the owner tests: they compare the word with the caller's own id, and
// a thread finds its own id there only if it stored it itself. A stale value of another thread is
// merely "not me".
inline qvthread_tid_t load_tid(volatile qvthread_tid_t *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

inline void store_tid(volatile qvthread_tid_t *p, qvthread_tid_t v)
{
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

// Read by every lock call without a lock; set once by the initialisation.
int trace_switch;

inline bool tracing() { return __atomic_load_n(&trace_switch, __ATOMIC_RELAXED) != 0; }

void qv_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Builds prefix and message in one stack buffer and hands them over in a single call, so the parts
// of a line are not written separately.
void qv_trace(const char *fmt, ...)
{
    char line[4096];
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm tmv;
    localtime_r(&secs, &tmv);
    char hms[16];
    strftime(hms, sizeof hms, "%H:%M:%S", &tmv);
    // The milliseconds are zero-padded to three digits: 45678 microseconds print as 045.
    int n = snprintf(line, sizeof line, ">>> %s.%.3lld (qvthread): [P%u][T%lu]", hms,
                     (long long)(tv.tv_usec / 1000), (unsigned)getpid(), (unsigned long)self_tid());
    if (n < 0)
        return;
    if ((size_t)n < sizeof line) {
        va_list ap;
        va_start(ap, fmt);
        int m = vsnprintf(line + n, sizeof line - (size_t)n, fmt, ap);
        va_end(ap);
        if (m > 0)
            n += m;
    }
    // snprintf and vsnprintf return the length they wanted, not what they stored. A 40-byte prefix
    // with a 5000-byte message gives n = 5040, which is cut here to the 4095 bytes that are really
    // in the buffer.
    if ((size_t)n > sizeof line - 1)
        n = (int)(sizeof line - 1);
    ksbase_write_stderr(line, (size_t)n);
}

// The arguments are evaluated only while tracing is on, so they must not have side effects that
// the program needs. The do/while wrapper makes the macro a single statement, usable in an if
// without braces.
#define QV_TRACE(...)              \
    do {                           \
        if (tracing())             \
            qv_trace(__VA_ARGS__); \
    } while (0)

// Writes whether or not tracing is on, then aborts; control does not come back to the failed
// check.
[[noreturn]] void qv_assert_fail(const char *expr, int line)
{
    char text[1024];
    int n = snprintf(text, sizeof text, "qvthread assertion fail: [%lu] %s at 'qvthread':%d\n",
                     (unsigned long)self_tid(), expr, line);
    if (n > 0)
        ksbase_write_stderr(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
    abort();
}

// Does not depend on NDEBUG, so the checks stay active in every build.
#define QV_ASSERT(e) ((e) ? (void)0 : qv_assert_fail(#e, __LINE__))

void time_now(qvthread_time_t *t)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    t->sec = ts.tv_sec;
    t->usec = ts.tv_nsec / 1000;
}

// sum += (b - a), normalised.
void time_add_diff(qvthread_time_t *sum, const qvthread_time_t *a, const qvthread_time_t *b)
{
    int64_t sec = b->sec - a->sec;
    int64_t usec = b->usec - a->usec;
    // Borrows one second when the microseconds go negative. From 10.900000 to 12.100000 the raw
    // difference is 2 s and -800000 us, which becomes 1 s and 200000 us.
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    sum->sec += sec;
    sum->usec += usec;
    // Carries whole seconds out of the microseconds: adding 1.200000 to a sum of 0.900000 gives 1
    // s and 1100000 us, stored as 2.100000.
    while (sum->usec >= 1000000) {
        sum->usec -= 1000000;
        sum->sec += 1;
    }
}

// ---- library globals ------------------------------------------------------

struct state_entry {
    // The thread value is the search key of the list. state_add and qvthread_create both look for
    // it under the mutex before linking a node, so a value appears once.
    qvthread_t thread;
    // Atomic because the owning thread reads it through the pointer cached in its record, without
    // the list mutex, while qvthread_state_broadcast may be writing it.
    int raise_status; // accessed atomically
    state_entry *next;
    state_entry *prev;
};

// Guards the state list and also the key registry with its count. qvthread_create holds it across
// pthread_create.
qvthread_mutex_t state_list_mutex = QVTHREAD_MUTEX_INITIALIZER;
// Held by the thread inside the critical section; nested entries are counted in its
// recursion_count.
qvthread_mutex_t critical_mutex = QVTHREAD_MUTEX_INITIALIZER;
state_entry *state_first;
state_entry *state_last;

struct key_entry {
    qvthread_key_t key;
    void (*cleanup)(void *);
};
// Only the first key_count slots are in use. The cleanup is kept here as well as in pthread,
// because qvthread_run_key_cleanups has to call it for threads that go on running.
key_entry key_registry[QVTHREAD_MAX_KEYS];
int key_count;

// Set on entry to the critical section and cleared by the outermost leave; the attach calls can
// also set it without taking critical_mutex.
qvthread_t attached_tid; // accessed atomically; 0 is the null thread value

int init_done;                  // accessed atomically
// Non-zero only while a thread is inside the initialisation, which lets that thread recognise its
// own nested call.
qvthread_tid_t init_owner;      // accessed atomically
pthread_mutex_t init_mx = PTHREAD_MUTEX_INITIALIZER;

inline qvthread_t get_attached() { return __atomic_load_n(&attached_tid, __ATOMIC_ACQUIRE); }
inline void set_attached(qvthread_t t) { __atomic_store_n(&attached_tid, t, __ATOMIC_RELEASE); }

// Uses the thread-local pointer when it is set and asks the framework otherwise. The result can be
// null, and callers must cope with that.
inline pfm_thread_record_t *record()
{
    pfm_thread_record_t *r = ksbase_tl_record;
    return r ? r : pfm_get_thread_record();
}

// One count is taken per real acquisition of a lock of the inhibiting kind and given back by
// inhibit_down, so the two calls must stay paired on every path, including failed locks.
inline void inhibit_up()
{
    pfm_thread_record_t *r = record();
    if (r)
        r->pfm_inh_count++;
}

// Only lowers the counter. It does not go through pfm_enable, so reaching zero here does no
// further work by itself.
inline void inhibit_down()
{
    pfm_thread_record_t *r = record();
    if (r)
        r->pfm_inh_count--;
}

// The caller must hold state_list_mutex. The search is linear and gives null when the thread has
// no entry.
state_entry *find_entry_locked(qvthread_t thread)
{
    for (state_entry *e = state_first; e; e = e->next)
        if (pthread_equal(e->thread, thread))
            return e;
    return nullptr;
}

// Returns the entry of the thread, new or already present, and aborts when memory runs out, so
// callers need no null test. An existing entry keeps its raise status.
state_entry *state_add(qvthread_t thread)
{
    QV_TRACE("Adding thread %lu to process\n", (unsigned long)thread);
    // Allocated before the mutex is taken to keep the locked part short; the price is that it must
    // be freed again if the thread turns out to be listed.
    state_entry *n = (state_entry *)calloc(1, sizeof *n);
    if (n == nullptr) {
        QV_TRACE("Fail to add thread %lu to process", (unsigned long)thread);
        abort();
    }
    n->thread = thread;
    qvthread_mutex_lock(&state_list_mutex);
    state_entry *e = find_entry_locked(thread);
    if (e) {
        qvthread_mutex_unlock(&state_list_mutex);
        QV_TRACE("thread %lu has already been in state list.\n", (unsigned long)thread);
        free(n);
        return e;
    }
    n->prev = state_last;
    if (state_last)
        state_last->next = n;
    else
        state_first = n;
    state_last = n;
    qvthread_mutex_unlock(&state_list_mutex);
    return n;
}

// Caches the entry in the thread's record, so that later calls return without the list mutex.
// Without a record the list is searched on each call.
void ensure_state_entry()
{
    pfm_thread_record_t *r = record();
    if (r && r->state_entry)
        return;
    state_entry *e = state_add(pthread_self());
    if (r)
        r->state_entry = e;
}

} // namespace

extern "C" {

// ---- identity ---------------------------------------------------------------

qvthread_t qvthread_self(void) { return pthread_self(); }
int qvthread_equal(qvthread_t a, qvthread_t b) { return pthread_equal(a, b); }
qvthread_tid_t qvthread_get_tid(void) { return self_tid(); }
int qvthread_is_null(qvthread_t thread) { return thread == (qvthread_t)0; }
void qvthread_set_null(qvthread_t *thread) { *thread = (qvthread_t)0; }
int qvthread_trace_on(void) { return tracing() ? 1 : 0; }

// ---- set-up -----------------------------------------------------------------

void qvthread_init(void)
{
    // The acquire load pairs with the release store at the end of the set-up: a thread that sees 1
    // here also sees everything the initialisation wrote.
    if (__atomic_load_n(&init_done, __ATOMIC_ACQUIRE))
        return;
    // This test has to come before the lock: init_mx is a plain mutex, and a nested call from the
    // initialising thread would wait for itself.
    if (__atomic_load_n(&init_owner, __ATOMIC_RELAXED) == self_tid())
        return; // re-entered from the initialisation itself
    pthread_mutex_lock(&init_mx);
    // Tested again under the mutex, since another thread may have finished the set-up while this
    // one was waiting.
    if (!__atomic_load_n(&init_done, __ATOMIC_RELAXED)) {
        __atomic_store_n(&init_owner, self_tid(), __ATOMIC_RELAXED);
        static int atfork_done;
        if (!atfork_done) {
            atfork_done = 1;
            pthread_atfork(nullptr, nullptr, reset_tid_after_fork);
        }
        const char *v = getenv("TRACE_QVTHREAD");
        // Only the word TRUE, in upper or lower case, turns tracing on; an unset variable, an
        // empty one or "1" leaves it off.
        __atomic_store_n(&trace_switch,
                         (v != nullptr && *v != '\0' && strcasecmp(v, "TRUE") == 0) ? 1 : 0,
                         __ATOMIC_RELAXED);
        // Has to precede ensure_state_entry, which asks the framework for this thread's record.
        pfm_create_record_key();
        QV_ASSERT(state_first == nullptr && state_last == nullptr);
        ensure_state_entry();
        __atomic_store_n(&init_owner, 0, __ATOMIC_RELAXED);
        // Published last, so that no thread takes the fast exit at the top while the set-up is
        // still under way.
        __atomic_store_n(&init_done, 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&init_mx);
}

// ---- mutexes ----------------------------------------------------------------

int qvthread_mutex_init_full(qvthread_mutex_t *mutex, int type, int level, int flags,
                             qvthread_level_checker_t *level_checker)
{
    // Returns 0 or the pthread error. The bookkeeping fields are written only once the pthread
    // mutex exists, so a failed call leaves them as they were.
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) {
        QV_TRACE("Unable to initialize mutex attribute ('%s' failed): %s\n",
                 "pthread_mutexattr_init", imsg_strerror(err));
        return err;
    }
    err = pthread_mutexattr_settype(&attr, type);
    if (err != 0) {
        pthread_mutexattr_destroy(&attr);
        QV_TRACE("Unable to set type for mutex ('%s' failed): %s\n", "pthread_mutexattr_settype",
                 imsg_strerror(err));
        return err;
    }
    err = pthread_mutex_init(&mutex->lock, &attr);
    // The attribute object is needed only during pthread_mutex_init, so it is destroyed on success
    // and on failure alike.
    pthread_mutexattr_destroy(&attr);
    if (err != 0) {
        QV_TRACE("Unable to initialize mutex ('%s' failed): %s\n", "pthread_mutex_init",
                 imsg_strerror(err));
        return err;
    }
    mutex->level = (int16_t)level;
    mutex->flags = (uint16_t)flags;
    mutex->level_checker = level_checker;
    mutex->held_link.next = mutex->held_link.prev = nullptr;
    mutex->held_link.data = mutex;
    store_tid(&mutex->owner, 0);
    mutex->recursion_count = 0;
    mutex->wait_time.sec = mutex->wait_time.usec = 0;
    mutex->hold_time.sec = mutex->hold_time.usec = 0;
    mutex->locked_at.sec = mutex->locked_at.usec = 0;
    mutex->raise_kind = QVTHREAD_RAISE_INHIBIT;
    return 0;
}

int qvthread_mutex_init(qvthread_mutex_t *mutex)
{
    // The normal pthread type is sufficient because recursion is handled above it: mutex_acquire
    // counts nested locks by owner and locks the pthread mutex just once.
    return qvthread_mutex_init_full(mutex, PTHREAD_MUTEX_NORMAL, 0, 0, nullptr);
}

int qvthread_mutex_init_noraise(qvthread_mutex_t *mutex)
{
    int err = qvthread_mutex_init(mutex);
    if (err == 0)
        mutex->raise_kind = QVTHREAD_RAISE_NORAISE;
    return err;
}

int qvthread_mutex_set_noraise(qvthread_mutex_t *mutex)
{
    if (mutex == nullptr)
        return EINVAL;
    // Change the kind only while the mutex is free. It is read at lock time and again at unlock,
    // and a change in between would leave the thread's inhibit count unbalanced.
    mutex->raise_kind = QVTHREAD_RAISE_NORAISE;
    return 0;
}

int qvthread_mutex_destroy(qvthread_mutex_t *mutex)
{
    int err = pthread_mutex_destroy(&mutex->lock);
    if (err != 0)
        QV_TRACE("Unable to destroy mutex %lu\n", (unsigned long)(uintptr_t)mutex);
    return err;
}

// Appends to the thread's list of held mutexes, which the level check walks. The link is part of
// the mutex, so nothing is allocated, and one link is enough because a mutex has one owner at a
// time.
static void held_append(qvthread_mutex_t *m)
{
    pfm_thread_record_t *r = record();
    if (!r)
        return;
    qvthread_link_t *l = &m->held_link;
    l->data = m;
    l->next = nullptr;
    l->prev = r->held_last;
    if (r->held_last)
        r->held_last->next = l;
    else
        r->held_first = l;
    r->held_last = l;
}

// Unlinks from any position, so mutexes may be released in a different order from that in which
// they were taken.
static void held_remove(qvthread_mutex_t *m)
{
    pfm_thread_record_t *r = record();
    if (!r)
        return;
    qvthread_link_t *l = &m->held_link;
    if (l->prev)
        l->prev->next = l->next;
    else if (r->held_first == l)
        r->held_first = l->next;
    if (l->next)
        l->next->prev = l->prev;
    else if (r->held_last == l)
        r->held_last = l->prev;
    l->next = l->prev = nullptr;
}

// Common path of lock and trylock. Returns 0 when the caller owns the mutex afterwards, otherwise
// the pthread error with the inhibit count restored.
static int mutex_acquire(qvthread_mutex_t *mutex, int try_only)
{
    if (try_only)
        QV_TRACE("pthread_mutex_trylock mutex %p\n", (void *)mutex);
    qvthread_tid_t me = self_tid();
    // A nested lock only raises the count; the pthread mutex, the inhibit count and the statistics
    // are not touched. After three locks the count is 3, and only the third unlock releases.
    if (load_tid(&mutex->owner) == me) {
        mutex->recursion_count++;
        QV_TRACE("Mutex %p is locked for %d times\n", (void *)mutex, mutex->recursion_count);
        return 0;
    }
    // Done before waiting, so that an ordering mistake is reported even if the lock would then
    // block. Trylock is exempt because it does not wait. Holding level 5 while asking for level 3
    // under the same checker calls check; equal levels do not.
    if (!try_only && mutex->level_checker != nullptr) {
        pfm_thread_record_t *r = record();
        for (qvthread_link_t *l = r ? r->held_first : nullptr; l; l = l->next) {
            qvthread_mutex_t *held = (qvthread_mutex_t *)l->data;
            if (held->level_checker == mutex->level_checker && held->level > mutex->level)
                mutex->level_checker->check(mutex, held);
        }
    }
    int inhibits = mutex->raise_kind == QVTHREAD_RAISE_INHIBIT;
    // Inhibited before the lock is requested, so there is no moment at which the mutex is held
    // with raises still enabled.
    if (inhibits)
        inhibit_up();
    int timed = (mutex->flags & QVTHREAD_MUTEX_TIMED) != 0;
    qvthread_time_t before = {0, 0}, after = {0, 0};
    if (timed)
        time_now(&before);
    int err = try_only ? pthread_mutex_trylock(&mutex->lock) : pthread_mutex_lock(&mutex->lock);
    if (err != 0) {
        QV_TRACE("Unable to lock mutex ('%s' failed): %s\n",
                 try_only ? "pthread_mutex_trylock" : "pthread_mutex_lock", imsg_strerror(err));
        if (inhibits)
            inhibit_down();
        return err;
    }
    if (timed) {
        // The times are written only after the lock is obtained, so the mutex itself protects
        // them. The same instant ends the wait and starts the hold period.
        time_now(&after);
        mutex->locked_at = after;
        time_add_diff(&mutex->wait_time, &before, &after);
    }
    // Counts real acquisitions, not nested ones; a return from a condition wait counts as one too.
    mutex->lock_count++;
    store_tid(&mutex->owner, me);
    mutex->recursion_count = 1;
    if (mutex->level_checker != nullptr)
        held_append(mutex);
    QV_TRACE("Mutex %p is locked\n", (void *)mutex);
    return 0;
}

int qvthread_mutex_lock(qvthread_mutex_t *mutex) { return mutex_acquire(mutex, 0); }
int qvthread_mutex_trylock(qvthread_mutex_t *mutex) { return mutex_acquire(mutex, 1); }

int qvthread_mutex_unlock(qvthread_mutex_t *mutex)
{
    // A caller that is not the owner gets 1, and nothing is changed.
    if (load_tid(&mutex->owner) != self_tid()) {
        QV_TRACE("Fail to unlock mutex %lu, for it's not the owner\n",
                 (unsigned long)(uintptr_t)mutex);
        return 1;
    }
    if (mutex->recursion_count > 1) {
        mutex->recursion_count--;
        QV_TRACE("Mutex %p recursion count decrease to %d\n", (void *)mutex,
                 mutex->recursion_count);
        return 0;
    }
    // The count, owner, held link and times are all settled before the pthread unlock, because the
    // next owner may write them as soon as the lock is free.
    mutex->recursion_count = 0;
    store_tid(&mutex->owner, 0);
    if (mutex->level_checker != nullptr)
        held_remove(mutex);
    if (mutex->flags & QVTHREAD_MUTEX_TIMED) {
        qvthread_time_t now;
        time_now(&now);
        time_add_diff(&mutex->hold_time, &mutex->locked_at, &now);
        mutex->locked_at.sec = mutex->locked_at.usec = 0;
    }
    int err = pthread_mutex_unlock(&mutex->lock);
    if (err != 0) {
        QV_TRACE("Unable to unlock mutex ('%s' failed): %s\n", "pthread_mutex_unlock",
                 imsg_strerror(err));
        return err;
    }
    // Given back only after the release, the reverse of the order in mutex_acquire, so raises stay
    // inhibited for as long as the mutex is held.
    if (mutex->raise_kind == QVTHREAD_RAISE_INHIBIT)
        inhibit_down();
    QV_TRACE("Mutex %p is unlocked\n", (void *)mutex);
    return 0;
}

// ---- read/write locks --------------------------------------------------------

int qvthread_rwlock_init(qvthread_rwlock_t *rwlock, int raise_kind)
{
    int err = pthread_rwlock_init(&rwlock->lock, nullptr);
    if (err != 0) {
        QV_TRACE("Unable to initialize rwlock ('%s' failed): %s\n", "pthread_rwlock_init",
                 imsg_strerror(err));
        return err;
    }
    rwlock->raise_kind = raise_kind;
    store_tid(&rwlock->writer, 0);
    return 0;
}

int qvthread_rwlock_destroy(qvthread_rwlock_t *rwlock)
{
    int err = pthread_rwlock_destroy(&rwlock->lock);
    if (err != 0)
        QV_TRACE("Unable to destroy rwlock %lu\n", (unsigned long)(uintptr_t)rwlock);
    return err;
}

// Common path of the four read/write lock calls. Each success takes one inhibit count on a lock of
// the inhibiting kind, and each successful unlock gives one back, so a thread with two read locks
// holds two.
static int rw_acquire(qvthread_rwlock_t *rwlock, int write, int try_only)
{
    if (write)
        QV_TRACE(try_only ? "pthread_rwlock_trywrlock rwlock %p\n" : "pthread_rwlock_wrlock rwlock %p\n",
                 (void *)rwlock);
    else
        QV_TRACE(try_only ? "pthread_rwlock_tryrdlock rwlock %p\n" : "pthread_rwlock_rdlock rwlock %p\n",
                 (void *)rwlock);
    int inhibits = rwlock->raise_kind == QVTHREAD_RAISE_INHIBIT;
    if (inhibits)
        inhibit_up();
    qvthread_tid_t me = self_tid();
    // The current writer would wait for itself in a blocking call. It is sent through the try
    // variant instead, which reports the lock as busy at once.
    int use_try = try_only || load_tid(&rwlock->writer) == me;
    int err;
    if (write)
        err = use_try ? pthread_rwlock_trywrlock(&rwlock->lock) : pthread_rwlock_wrlock(&rwlock->lock);
    else
        err = use_try ? pthread_rwlock_tryrdlock(&rwlock->lock) : pthread_rwlock_rdlock(&rwlock->lock);
    if (err != 0) {
        if (inhibits)
            inhibit_down();
        QV_TRACE(write ? "Unable to wrlock rwlock ('%s' failed): %s\n"
                       : "Unable to rdlock rwlock ('%s' failed): %s\n",
                 write ? "pthread_rwlock_wrlock" : "pthread_rwlock_rdlock", imsg_strerror(err));
        return err;
    }
    // Only a writer is recorded. Readers leave the word alone, so it cannot tell which threads
    // hold read locks.
    if (write) {
        store_tid(&rwlock->writer, me);
        QV_TRACE("Got WRITE rwlock: rwlock: %p, type %d, owner %lu\n", (void *)rwlock,
                 rwlock->raise_kind, (unsigned long)me);
    } else {
        QV_TRACE("Got READ rwlock: rwlock: %p, type %d, owner %lu\n", (void *)rwlock,
                 rwlock->raise_kind, (unsigned long)load_tid(&rwlock->writer));
    }
    return 0;
}

int qvthread_rwlock_rdlock(qvthread_rwlock_t *rwlock) { return rw_acquire(rwlock, 0, 0); }
int qvthread_rwlock_rdlock_trylock(qvthread_rwlock_t *rwlock) { return rw_acquire(rwlock, 0, 1); }
int qvthread_rwlock_wrlock(qvthread_rwlock_t *rwlock) { return rw_acquire(rwlock, 1, 0); }
int qvthread_rwlock_wrlock_trylock(qvthread_rwlock_t *rwlock) { return rw_acquire(rwlock, 1, 1); }

int qvthread_rwlock_unlock(qvthread_rwlock_t *rwlock)
{
    // The writer word is cleared before the unlock: once the lock is free
    // another writer may set it.
    qvthread_tid_t was = load_tid(&rwlock->writer);
    if (was == self_tid())
        store_tid(&rwlock->writer, 0);
    int err = pthread_rwlock_unlock(&rwlock->lock);
    if (err != 0) {
        // The unlock failed, so the word is put back to match the lock that is still held.
        if (was == self_tid())
            store_tid(&rwlock->writer, was);
        QV_TRACE("Unable to unlock rwlock ('%s' failed): %s\n", "pthread_rwlock_unlock",
                 imsg_strerror(err));
        return err;
    }
    if (rwlock->raise_kind == QVTHREAD_RAISE_INHIBIT)
        inhibit_down();
    QV_TRACE("Unlocked rwlock: %p\n", (void *)rwlock);
    return 0;
}

// ---- conditions -----------------------------------------------------------------

static int cond_wait_common(qvthread_cond_t *cond, qvthread_mutex_t *mutex,
                            const struct timespec *deadline)
{
    qvthread_tid_t self = self_tid();
    // The caller must own the mutex exactly once: pthread releases it a single time for the wait,
    // and the code below sets the count back to 1, which would lose deeper nesting.
    QV_ASSERT(mutex->owner == self);
    QV_ASSERT(mutex->recursion_count == 1);
    QV_TRACE("Waiting for condition %lu\n", (unsigned long)(uintptr_t)cond);
    // Ownership is given up by hand because the pthread wait frees the inner lock, and another
    // thread may then take the mutex and write these fields. The link in the held list stays,
    // since this thread owns the mutex again on return.
    mutex->recursion_count = 0;
    store_tid(&mutex->owner, 0);
    int inhibits = mutex->raise_kind == QVTHREAD_RAISE_INHIBIT;
    if (inhibits)
        inhibit_down();
    int timed = (mutex->flags & QVTHREAD_MUTEX_TIMED) != 0;
    qvthread_time_t start = {0, 0};
    if (timed) {
        time_now(&start);
        // The hold period ends where the wait begins. The time until wake-up is added to
        // cond_wait_time, not to hold_time or wait_time.
        time_add_diff(&mutex->hold_time, &mutex->locked_at, &start);
        mutex->locked_at.sec = mutex->locked_at.usec = 0;
    }
    int err;
    if (deadline == nullptr) {
        err = pthread_cond_wait(cond, &mutex->lock);
        QV_ASSERT(err == 0);
    } else {
        err = pthread_cond_timedwait(cond, &mutex->lock, deadline);
        // A time-out is a normal result passed to the caller. The mutex is held again in that case
        // too, so the state is rebuilt the same way.
        QV_ASSERT(err == 0 || err == ETIMEDOUT);
    }
    if (timed) {
        qvthread_time_t now;
        time_now(&now);
        mutex->locked_at = now;
        time_add_diff(&mutex->cond_wait_time, &start, &now);
    }
    // The inner lock is held again from here on, so the inhibit count, recursion count and owner
    // word are restored to match before returning.
    if (inhibits)
        inhibit_up();
    mutex->recursion_count = 1;
    mutex->lock_count++;
    store_tid(&mutex->owner, self);
    QV_TRACE("Got condition %lu\n", (unsigned long)(uintptr_t)cond);
    return err;
}

int qvthread_cond_wait(qvthread_cond_t *cond, qvthread_mutex_t *mutex)
{
    return cond_wait_common(cond, mutex, nullptr);
}

int qvthread_cond_timedwait(qvthread_cond_t *cond, qvthread_mutex_t *mutex,
                            const struct timespec *deadline)
{
    // A null deadline does not mean "wait for ever": it becomes absolute time zero, long past, so
    // the call times out without a real wait.
    static const struct timespec zero = {0, 0};
    return cond_wait_common(cond, mutex, deadline ? deadline : &zero);
}

// ---- threads -------------------------------------------------------------------

struct start_record {
    // Carries the routine and its argument to the new thread. It lives on the heap because the
    // creator may return before the thread reads it; the trampoline frees it, or the creator if no
    // thread was started.
    void *(*start)(void *);
    void *arg;
};

// First code of every thread made by qvthread_create: the thread's state
// entry (added by its creator) is cached in its framework record, whose
// clean-up at thread exit removes the entry. Without this a thread that never
// used the library would leave its entry behind, and a later thread with the
// same thread value would inherit its raise status.
static void *start_trampoline(void *p)
{
    // Copied and freed before the routine runs, since the routine may end the thread through
    // qvthread_exit and not come back here.
    start_record rec = *(start_record *)p;
    free(p);
    pfm_thread_record_t *r = pfm_get_thread_record();
    // Called for its caching effect, not its value. It needs state_list_mutex, which the creator
    // keeps until the entry is linked, so the new thread finds that entry instead of adding its
    // own.
    if (r != nullptr)
        (void)qvthread_state_get_raise(r);
    return rec.start(rec.arg);
}

int qvthread_create(qvthread_t *thread, qvthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    qvthread_attr_t local;
    qvthread_attr_t *a = attr;
    int err;
    qvthread_init();
    if (a == nullptr) {
        err = pthread_attr_init(&local);
        if (err != 0) {
            QV_TRACE("Unable to create thread ('%s' failed): %s\n", "pthread_attr_init",
                     imsg_strerror(err));
            return err;
        }
        a = &local;
    }
    size_t stack = 0;
    // Raises a stack size below the minimum and keeps a larger one. With a caller's attribute
    // object the change is made in that object and remains there after the call.
    if (pthread_attr_getstacksize(a, &stack) != 0 || stack < QVTHREAD_MIN_STACK) {
        err = pthread_attr_setstacksize(a, QVTHREAD_MIN_STACK);
        if (err != 0) {
            QV_TRACE("Unable to create thread ('%s' failed): %s\n", "pthread_attr_setstacksize",
                     imsg_strerror(err));
            if (a == &local)
                pthread_attr_destroy(&local);
            return err;
        }
    }
    // The new thread starts with the framework's signals blocked: they are
    // taken only by its sigwait thread.
    start_record *rec = (start_record *)malloc(sizeof *rec);
    if (rec == nullptr) {
        QV_TRACE("Unable to create thread ('%s' failed): %s\n", "pthread_create",
                 imsg_strerror(ENOMEM));
        if (a == &local)
            pthread_attr_destroy(&local);
        return ENOMEM;
    }
    rec->start = start;
    rec->arg = arg;
    sigset_t async, old;
    ksbase_async_sigset(&async);
    // A new thread inherits the creator's signal mask, so blocking must happen before
    // pthread_create. The creator's own mask is put back from old at the end.
    pthread_sigmask(SIG_BLOCK, &async, &old);
    // Taken before the thread exists: otherwise it could run and search the list before its entry
    // is there.
    qvthread_mutex_lock(&state_list_mutex);
    // The state list is keyed by a local copy of the handle, never by reading
    // the caller's variable back: the new thread may already own (or have
    // freed) the object that holds it.
    pthread_t tid;
    err = pthread_create(&tid, a, start_trampoline, rec);
    if (err == 0) {
        *thread = tid;
        state_entry *e = find_entry_locked(tid);
        // The node is reused, with its status cleared so that the new thread does not start with a
        // raise meant for the earlier one.
        if (e != nullptr) {
            // Left behind by an earlier thread with the same value.
            __atomic_store_n(&e->raise_status, 0, __ATOMIC_RELEASE);
        } else {
            state_entry *n = (state_entry *)calloc(1, sizeof *n);
            if (n == nullptr)
                abort();
            n->thread = tid;
            n->prev = state_last;
            if (state_last)
                state_last->next = n;
            else
                state_first = n;
            state_last = n;
        }
    } else {
        // No thread was started, so the trampoline will not free the record.
        free(rec);
    }
    qvthread_mutex_unlock(&state_list_mutex);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0)
        QV_TRACE("Unable to create thread ('%s' failed): %s\n", "pthread_create",
                 imsg_strerror(err));
    if (a == &local)
        pthread_attr_destroy(&local);
    return err;
}

int qvthread_join(qvthread_t thread, void **result)
{
    int err = pthread_join(thread, result);
    if (err != 0)
        QV_TRACE("Unable to wait for thread termination ('%s' failed): %s\n", "pthread_join",
                 imsg_strerror(err));
    return err;
}

void qvthread_exit(void *result)
{
    pfm_thread_record_t *r = record();
    qvthread_state_remove(pthread_self());
    // The entry has just been freed, so the cached pointer must go before anything later in the
    // exit path asks for the raise status.
    if (r)
        r->state_entry = nullptr;
    // The critical section is left at every nesting depth before the thread ends; otherwise
    // critical_mutex would stay locked by a thread that is gone.
    if (pthread_equal(get_attached(), pthread_self()))
        qvthread_leave_critical_section_all();
    // If the outermost leave has already run the cleanups, the values are null by now and are
    // skipped here.
    qvthread_run_key_cleanups();
    pthread_exit(result);
}

void qvthread_sleep(unsigned milliseconds)
{
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    // The remainder becomes nanoseconds: 2500 ms is 2 s and 500000000 ns.
    ts.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    // After an interruption nanosleep stores the time left in ts, so the next round sleeps only
    // the rest and signals do not lengthen the sleep.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int qvthread_once(qvthread_once_t *once, void (*routine)(void)) { return pthread_once(once, routine); }

int qvthread_kill(qvthread_t thread, int sig) { return pthread_kill(thread, sig); }

// ---- attached thread -------------------------------------------------------------

qvthread_t qvthread_attached_tid(void) { return get_attached(); }

int qvthread_try_attach_lib(void)
{
    qvthread_t me = pthread_self();
    qvthread_t none = 0;
    // Attaches only if nobody is attached. On failure the exchange writes the current holder into
    // none, so the return below can tell "already me" (0) from "another thread" (1).
    if (__atomic_compare_exchange_n(&attached_tid, &none, me, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return 0;
    return pthread_equal(none, me) ? 0 : 1;
}

// Replaces whatever thread was attached, with no check and without taking critical_mutex.
void qvthread_force_attach_lib(void) { set_attached(pthread_self()); }

int qvthread_attach_lib(int force)
{
    if (force) {
        qvthread_force_attach_lib();
        return 0;
    }
    return qvthread_try_attach_lib();
}

void qvthread_dump_thread(void)
{
    qvthread_mutex_lock(&state_list_mutex);
    QV_TRACE(">>>>Start to dump thread<<<<\n");
    for (state_entry *e = state_first; e; e = e->next)
        QV_TRACE("thread %lu, raise status %d\n", (unsigned long)e->thread,
                 __atomic_load_n(&e->raise_status, __ATOMIC_RELAXED));
    QV_TRACE("<<<<End to dump thread>>>>\n");
    qvthread_mutex_unlock(&state_list_mutex);
}

// ---- keys ------------------------------------------------------------------------

int qvthread_key_create(qvthread_key_t *key, void (*cleanup)(void *))
{
    qvthread_init();
    *key = 0;
    qvthread_mutex_lock(&state_list_mutex);
    // A full registry is reported as ENOMEM, with the caller's key left at 0 and no pthread key
    // made.
    if (key_count >= QVTHREAD_MAX_KEYS) {
        qvthread_mutex_unlock(&state_list_mutex);
        return ENOMEM;
    }
    int err = pthread_key_create(key, cleanup);
    if (err == 0) {
        key_registry[key_count].key = *key;
        key_registry[key_count].cleanup = cleanup;
        key_count++;
    }
    qvthread_mutex_unlock(&state_list_mutex);
    return err;
}

int qvthread_key_delete(qvthread_key_t key) { return pthread_key_delete(key); }

int qvthread_set_tls(qvthread_key_t key, const void *value) { return pthread_setspecific(key, value); }

void *qvthread_get_tls(qvthread_key_t key)
{
    QV_TRACE("qvthread_get_tls(key=%u)\n", (unsigned)key);
    return pthread_getspecific(key);
}

void *qvthread_alloc_tls(size_t size)
{
    QV_TRACE("qvthread_alloc_tls(size=%u)\n", (unsigned)size);
    // Each block gets a storage area of its own, so that freeing the block is just deleting the
    // area.
    stg_area_t area = stg_create_area_quiet(1024);
    QV_ASSERT(area != STG_AREA_NULL);
    stg_set_zero(area);
    // The first word of the block holds the area handle, so a smaller request is raised to the
    // size of a pointer. Users of the block must leave that word intact, since qvthread_free_tls
    // reads it.
    if (size < sizeof(void *))
        size = sizeof(void *);
    void *block = stg_alloc_quiet(area, size);
    if (block == nullptr) {
        stg_delete_area_quiet(&area);
        return nullptr;
    }
    *(stg_area_t *)block = area;
    return block;
}

void qvthread_free_tls(void *block)
{
    QV_TRACE("qvthread_free_tls(tls=%lu)\n", (unsigned long)(uintptr_t)block);
    if (block == nullptr)
        return;
    // The handle is copied out first because it is stored inside the very area that is about to be
    // deleted.
    stg_area_t area = *(stg_area_t *)block;
    if (area != STG_AREA_NULL)
        stg_delete_area_quiet(&area);
}

void qvthread_run_key_cleanups(void)
{
    qvthread_mutex_lock(&state_list_mutex);
    // The registry is copied and the mutex released before any cleanup is called, so the cleanups
    // run without the list mutex. A key created meanwhile is not part of this pass.
    int n = key_count;
    key_entry keys[QVTHREAD_MAX_KEYS];
    memcpy(keys, key_registry, sizeof(key_entry) * (size_t)n);
    qvthread_mutex_unlock(&state_list_mutex);
    for (int i = 0; i < n; i++) {
        void *v = qvthread_get_tls(keys[i].key);
        if (v != nullptr && keys[i].cleanup != nullptr) {
            keys[i].cleanup(v);
            // Cleared after the cleanup, so that neither a later pass nor pthread's own destructor
            // at thread exit handles the same value twice.
            pthread_setspecific(keys[i].key, nullptr);
        }
    }
}

// ---- critical section --------------------------------------------------------------

static void enter_common()
{
    // Has to be tested before set_attached below, which would make it true for everyone. It holds
    // for a nested entry or a thread attached beforehand.
    if (pthread_equal(get_attached(), pthread_self()))
        pfm_drain_notify();
    set_attached(pthread_self());
    ensure_state_entry();
    QV_TRACE("Has entered Quorvel critical section\n");
}

void qvthread_enter_critical_section(void)
{
    qvthread_init();
    QV_TRACE("Will enter Quorvel critical section\n");
    qvthread_mutex_lock(&critical_mutex);
    enter_common();
}

int qvthread_try_enter_critical_section(void)
{
    qvthread_init();
    QV_TRACE("Will enter Quorvel critical section\n");
    // Returns 1 when entered and 0 when not, the opposite sense of the 0-for-success trylock it
    // uses.
    if (qvthread_mutex_trylock(&critical_mutex) != 0)
        return 0;
    enter_common();
    return 1;
}

void qvthread_leave_critical_section(void)
{
    QV_ASSERT(qvthread_equal(get_attached(), qvthread_self()));
    QV_ASSERT(critical_mutex.recursion_count > 0 && critical_mutex.owner == self_tid());
    // Only the outermost leave detaches and runs the cleanups. After two entries the first leave
    // just lowers the count from 2 to 1, and the thread remains attached.
    if (critical_mutex.recursion_count == 1) {
        // Cleared while the mutex is still held; after the unlock this store could wipe out the
        // value of the next thread to enter.
        set_attached(0);
        qvthread_run_key_cleanups();
    }
    qvthread_mutex_unlock(&critical_mutex);
    QV_TRACE("Has left Quorvel critical section\n");
}

void qvthread_leave_critical_section_all(void)
{
    // Each pass lowers the recursion count by one, and the last one clears the owner and ends the
    // loop. A thread that does not own the mutex does nothing here.
    while (load_tid(&critical_mutex.owner) == self_tid() && critical_mutex.recursion_count > 0)
        qvthread_leave_critical_section();
}

// ---- state list services ----------------------------------------------------------

void *qvthread_state_add_self(void) { return state_add(pthread_self()); }

void qvthread_state_remove(qvthread_t thread)
{
    // Unlinks and frees the entry. A record that still caches the pointer must be cleared by the
    // caller, as qvthread_exit does.
    qvthread_mutex_lock(&state_list_mutex);
    state_entry *e = find_entry_locked(thread);
    if (e) {
        if (e->prev)
            e->prev->next = e->next;
        else
            state_first = e->next;
        if (e->next)
            e->next->prev = e->prev;
        else
            state_last = e->prev;
        free(e);
    }
    qvthread_mutex_unlock(&state_list_mutex);
    if (!e)
        QV_TRACE("thread %lu does not exist in state list.\n", (unsigned long)thread);
}

void qvthread_state_broadcast(int status)
{
    // Reaches only the threads listed at this moment; an entry added later starts with status 0.
    qvthread_mutex_lock(&state_list_mutex);
    for (state_entry *e = state_first; e; e = e->next)
        __atomic_store_n(&e->raise_status, status, __ATOMIC_RELEASE);
    qvthread_mutex_unlock(&state_list_mutex);
}

int qvthread_state_get_raise(pfm_thread_record_t *r)
{
    if (r == nullptr)
        return 0;
    if (r->state_entry == nullptr) {
        // The first call of a thread looks for an entry its creator may have added. Later calls
        // use the cached pointer and need no mutex.
        qvthread_mutex_lock(&state_list_mutex);
        state_entry *e = find_entry_locked(pthread_self());
        qvthread_mutex_unlock(&state_list_mutex);
        // A thread not started by qvthread_create may have no entry yet, so it adds itself here.
        if (e == nullptr)
            e = state_add(pthread_self());
        r->state_entry = e;
    }
    return __atomic_load_n(&((state_entry *)r->state_entry)->raise_status, __ATOMIC_ACQUIRE);
}

void qvthread_state_reset_raise(pfm_thread_record_t *r)
{
    // Clears the status only through a cached entry; a thread without one is left as it is, and no
    // entry is made.
    if (r && r->state_entry)
        __atomic_store_n(&((state_entry *)r->state_entry)->raise_status, 0, __ATOMIC_RELEASE);
}

} // extern "C"
