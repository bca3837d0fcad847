/* Thread layer of the ks library: recursive owner-tracked mutexes,
 * read/write locks, condition waits, threads with a minimum stack and a
 * process-wide list of thread states, a registry of thread-local keys, the
 * library's critical section and the attached thread.
 *
 * Every operation returns 0 or a POSIX error number unless said otherwise. */
#ifndef KS_QVTHREAD_H
#define KS_QVTHREAD_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

typedef pthread_t qvthread_t;
typedef pthread_key_t qvthread_key_t;
typedef pthread_once_t qvthread_once_t;
typedef pthread_attr_t qvthread_attr_t;
typedef pthread_cond_t qvthread_cond_t;

#define QVTHREAD_ONCE_INIT PTHREAD_ONCE_INIT

/* Numeric operating-system thread id (gettid); 0 means none. */
typedef uint32_t qvthread_tid_t;

/* Seconds and microseconds, kept normalised (usec below 1,000,000). */
typedef struct qvthread_time {
    int64_t sec;
    int64_t usec;
} qvthread_time_t;

/* Element of a doubly linked list; links a mutex into its holder's list of
 * held, level-checked locks. */
typedef struct qvthread_link {
    struct qvthread_link *next;
    struct qvthread_link *prev;
    void *data;
} qvthread_link_t;

struct qvthread_mutex;

/* A lock-order checker: its first field is the check routine, called with
 * (mutex being locked, held mutex of a higher level). */
typedef struct qvthread_level_checker {
    void (*check)(struct qvthread_mutex *locking, struct qvthread_mutex *held);
} qvthread_level_checker_t;

/* raise_kind values */
#define QVTHREAD_RAISE_INHIBIT 1 /* holding the mutex inhibits async raises */
#define QVTHREAD_RAISE_NORAISE 2 /* no effect on raises */

/* flags bits */
#define QVTHREAD_MUTEX_TIMED 0x1 /* keep timing statistics */

typedef struct qvthread_mutex {
    pthread_mutex_t lock;
    volatile qvthread_tid_t owner; /* holder's thread id, 0 when free */
    qvthread_link_t held_link;
    qvthread_level_checker_t *level_checker;
    int16_t level;
    uint16_t flags;
    int32_t recursion_count;
    int32_t raise_kind;
    uint32_t lock_count;
    qvthread_time_t wait_time;
    qvthread_time_t hold_time;
    qvthread_time_t cond_wait_time;
    qvthread_time_t locked_at;
} qvthread_mutex_t;

/* Static initialiser: a plain POSIX mutex of raise kind "noraise". */
#define QVTHREAD_MUTEX_INITIALIZER                                                           \
    {                                                                                        \
        PTHREAD_MUTEX_INITIALIZER, 0, {0, 0, 0}, 0, 0, 0, 0, QVTHREAD_RAISE_NORAISE, 0, {0, 0}, \
            {0, 0}, {0, 0}, { 0, 0 }                                                         \
    }

typedef struct qvthread_rwlock {
    pthread_rwlock_t lock;
    int32_t raise_kind;
    volatile qvthread_tid_t writer; /* current write holder, 0 when none */
} qvthread_rwlock_t;

/* Minimum stack of a thread made by qvthread_create. */
#define QVTHREAD_MIN_STACK 1048576

/* Number of thread-local keys the registry holds. */
#define QVTHREAD_MAX_KEYS 99

/* Identity */
KORVID_EXPORT qvthread_t qvthread_self(void);
KORVID_EXPORT int qvthread_equal(qvthread_t a, qvthread_t b);
KORVID_EXPORT qvthread_tid_t qvthread_get_tid(void);
KORVID_EXPORT int qvthread_is_null(qvthread_t thread);
KORVID_EXPORT void qvthread_set_null(qvthread_t *thread);

/* Mutexes. type is a POSIX mutex type (0 = PTHREAD_MUTEX_NORMAL). */
KORVID_EXPORT int qvthread_mutex_init_full(qvthread_mutex_t *mutex, int type, int level, int flags,
                                           qvthread_level_checker_t *level_checker);
KORVID_EXPORT int qvthread_mutex_init(qvthread_mutex_t *mutex);
KORVID_EXPORT int qvthread_mutex_init_noraise(qvthread_mutex_t *mutex);
KORVID_EXPORT int qvthread_mutex_set_noraise(qvthread_mutex_t *mutex);
KORVID_EXPORT int qvthread_mutex_destroy(qvthread_mutex_t *mutex);
KORVID_EXPORT int qvthread_mutex_lock(qvthread_mutex_t *mutex);
KORVID_EXPORT int qvthread_mutex_trylock(qvthread_mutex_t *mutex);
/* Returns 1 when the caller does not hold the mutex. */
KORVID_EXPORT int qvthread_mutex_unlock(qvthread_mutex_t *mutex);

/* Read/write locks; a writer asking for a read or write lock on its own
 * lock gets EBUSY at once instead of dead-locking. */
KORVID_EXPORT int qvthread_rwlock_init(qvthread_rwlock_t *rwlock, int raise_kind);
KORVID_EXPORT int qvthread_rwlock_destroy(qvthread_rwlock_t *rwlock);
KORVID_EXPORT int qvthread_rwlock_rdlock(qvthread_rwlock_t *rwlock);
KORVID_EXPORT int qvthread_rwlock_rdlock_trylock(qvthread_rwlock_t *rwlock);
KORVID_EXPORT int qvthread_rwlock_wrlock(qvthread_rwlock_t *rwlock);
KORVID_EXPORT int qvthread_rwlock_wrlock_trylock(qvthread_rwlock_t *rwlock);
KORVID_EXPORT int qvthread_rwlock_unlock(qvthread_rwlock_t *rwlock);

/* Condition waits; the mutex must be held exactly once by the caller.
 * Conditions are made, signalled and destroyed with the pthread calls.
 * The deadline is absolute, CLOCK_REALTIME. Timed wait: 0 or ETIMEDOUT. */
KORVID_EXPORT int qvthread_cond_wait(qvthread_cond_t *cond, qvthread_mutex_t *mutex);
KORVID_EXPORT int qvthread_cond_timedwait(qvthread_cond_t *cond, qvthread_mutex_t *mutex,
                                          const struct timespec *deadline);

/* Threads */
KORVID_EXPORT int qvthread_create(qvthread_t *thread, qvthread_attr_t *attr,
                                  void *(*start)(void *), void *arg);
KORVID_EXPORT int qvthread_join(qvthread_t thread, void **result);
KORVID_EXPORT void qvthread_exit(void *result) __attribute__((noreturn));
KORVID_EXPORT void qvthread_sleep(unsigned milliseconds);
KORVID_EXPORT int qvthread_once(qvthread_once_t *once, void (*routine)(void));
KORVID_EXPORT int qvthread_kill(qvthread_t thread, int sig);

/* Attached thread */
KORVID_EXPORT qvthread_t qvthread_attached_tid(void);
KORVID_EXPORT int qvthread_try_attach_lib(void);
KORVID_EXPORT void qvthread_force_attach_lib(void);
KORVID_EXPORT int qvthread_attach_lib(int force);
KORVID_EXPORT void qvthread_dump_thread(void);

KORVID_EXPORT void qvthread_init(void);

/* Thread-local keys. qvthread_key_create returns ENOMEM once
 * QVTHREAD_MAX_KEYS keys are registered. */
KORVID_EXPORT int qvthread_key_create(qvthread_key_t *key, void (*cleanup)(void *));
KORVID_EXPORT int qvthread_key_delete(qvthread_key_t key);
KORVID_EXPORT int qvthread_set_tls(qvthread_key_t key, const void *value);
KORVID_EXPORT void *qvthread_get_tls(qvthread_key_t key);
/* A zero-filled block whose first word is reserved for the thread layer. */
KORVID_EXPORT void *qvthread_alloc_tls(size_t size);
KORVID_EXPORT void qvthread_free_tls(void *block);

/* The library's process-wide recursive critical section. */
KORVID_EXPORT void qvthread_enter_critical_section(void);
KORVID_EXPORT int qvthread_try_enter_critical_section(void);
KORVID_EXPORT void qvthread_leave_critical_section(void);

/* Services of the process framework (internal to the library, exported for
 * its other modules). */
struct pfm_thread_record;
KORVID_EXPORT void *qvthread_state_add_self(void);
KORVID_EXPORT void qvthread_state_remove(qvthread_t thread);
KORVID_EXPORT void qvthread_state_broadcast(int status);
KORVID_EXPORT int qvthread_state_get_raise(struct pfm_thread_record *record);
KORVID_EXPORT void qvthread_state_reset_raise(struct pfm_thread_record *record);
KORVID_EXPORT void qvthread_run_key_cleanups(void);
KORVID_EXPORT void qvthread_leave_critical_section_all(void);
KORVID_EXPORT int qvthread_trace_on(void);

KORVID_EXTERN_C_END

#endif
