// Run loop: timers sorted by due time and descriptor handlers by kind,
// served on the attached thread with one poll call per cycle.
//
// The loop waits in ppoll on the descriptors of its handlers, on the
// process framework's notify socket (a raise or a signal interrupts the wait)
// and on a wake-up eventfd of its own: another thread that adds a new
// earliest timer, changes a handler list or asks for shutdown writes to it,
// so a loop waiting without a time-out sees the change at once.
//
// Nothing here keeps a C++ object with a destructor across a poll point:
// pfm_enable and the routines may leave by a raise (a long jump).
#include "ks/rt.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "ks/date.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "ks/stg.h"
#include "ksbase_private.h"

#undef PFM_ASSERT
#define PFM_ASSERT(expr) ((expr) ? (void)0 : pfm_assert_fail(#expr, "lib/ks/rt", __LINE__))

namespace {

constexpr int64_t kMaxWaitSeconds = 100000000;

struct fd_handler {
    fd_handler *next;
    rt_fd_routine_t routine;
    int fd;
    void *user_data;
};

struct set_handler {
    set_handler *next;
    rt_fd_set_routine_t routine;
    rt_fd_set *fd_set_fds;
    void *user_data;
};

// Single-descriptor lists: 0 read A, 1 write, 2 exceptional, 3 read B.
// Set lists: 0 read, 1 write, 2 exceptional.
enum { kReadA = 0, kWrite = 1, kExcept = 2, kReadB = 3, kFdLists = 4, kSetLists = 3 };

// The noraise rt mutex guards every variable below except the cycle's
// working storage, which only the loop thread touches.
qvthread_mutex_t rt_mutex = QVTHREAD_MUTEX_INITIALIZER;
rt_event *timer_head;
rt_event *free_events;
fd_handler *fd_lists[kFdLists];
set_handler *set_lists[kSetLists];
int shutdown_flag;
int lists_changed;
int wake_fd = -1; // eventfd; made by the loop thread on its first pass

// Working storage of a cycle, allocated once on the first cycle.
struct cycle_storage {
    rt_fd_set result[3]; // read, write, exceptional
    rt_fd_set ready;     // the ready subset handed to a set routine
    struct pollfd polls[3 * RT_FD_SETSIZE + 2];
};
cycle_storage *cycle;

inline void lock() { qvthread_mutex_lock(&rt_mutex); }
inline void unlock() { qvthread_mutex_unlock(&rt_mutex); }

bool on_loop_thread()
{
    qvthread_t a = qvthread_attached_tid();
    return !qvthread_is_null(a) && pthread_equal(a, pthread_self());
}
#define QVTHREAD_IS_MAIN_THREAD() on_loop_thread()

// Wakes a waiting loop; a change made on the loop thread itself is seen on
// its next pass without one. Called with the rt mutex held.
void wake_loop()
{
    if (wake_fd < 0 || on_loop_thread())
        return;
    uint64_t one = 1;
    ssize_t w = write(wake_fd, &one, sizeof one);
    (void)w; // a full counter already means "awake"
}

void no_storage(int line) { imsg_print(6, _rt_ks_msg_table_adr(), 2, "lib/ks/rt", line); }

void now_tv(int64_t *sec, int32_t *usec)
{
    ks_timeval_t tv;
    date_get_timeval(&tv);
    *sec = tv.tv_sec;
    *usec = tv.tv_usec;
}

bool before_or_equal(const rt_event *a, const rt_event *b)
{
    return a->when_sec < b->when_sec || (a->when_sec == b->when_sec && a->when_usec <= b->when_usec);
}

// Inserts after every event due at the same time, so equal due times run in
// the order they were scheduled. Called with the mutex held.
void insert_event(rt_event *e)
{
    rt_event *prev = nullptr;
    rt_event *at = timer_head;
    while (at != nullptr && before_or_equal(at, e)) {
        prev = at;
        at = at->next;
    }
    e->prev = prev;
    e->next = at;
    if (at != nullptr)
        at->prev = e;
    if (prev != nullptr) {
        prev->next = e;
    } else {
        timer_head = e;
        wake_loop();
    }
}

void unlink_event(rt_event *e)
{
    if (e->prev != nullptr)
        e->prev->next = e->next;
    else
        timer_head = e->next;
    if (e->next != nullptr)
        e->next->prev = e->prev;
    e->next = e->prev = nullptr;
}

void retire_event(rt_event *e)
{
    e->tag = RT_EVENT_DONE;
    if (!e->caller_owned) {
        e->next = free_events;
        e->prev = nullptr;
        free_events = e;
    }
}

rt_event *schedule(rt_routine_t routine, void *user_data, int64_t sec, int32_t usec,
                   rt_event *storage)
{
    lock();
    rt_event *e = storage;
    if (e == nullptr) {
        if (free_events != nullptr) {
            e = free_events;
            free_events = e->next;
        } else {
            e = (rt_event *)stg_malloc(sizeof *e);
            if (e == nullptr) {
                unlock();
                no_storage(__LINE__);
                return nullptr;
            }
        }
        e->caller_owned = 0;
    } else {
        e->caller_owned = 1;
    }
    e->when_sec = sec;
    e->when_usec = usec;
    e->routine = routine;
    e->user_data = user_data;
    e->tag = RT_EVENT_SCHEDULED;
    insert_event(e);
    unlock();
    return e;
}

fd_handler **single_list(int kind)
{
    switch (kind) {
    case RT_FD_READ:
        return &fd_lists[kReadA];
    case RT_FD_WRITE:
    case RT_FD_WRITE_ALT:
        return &fd_lists[kWrite];
    case RT_FD_EXCEPT:
        return &fd_lists[kExcept];
    case RT_FD_READ_B:
        return &fd_lists[kReadB];
    case RT_FD_IGNORED:
        return nullptr;
    default:
        pfm_panic("lib/ks/rt", __LINE__);
    }
}

set_handler **set_list(int kind)
{
    if (kind < 0 || kind >= kSetLists)
        pfm_panic("lib/ks/rt", __LINE__);
    return &set_lists[kind];
}

// ---- result sets --------------------------------------------------------------------

bool set_has(const rt_fd_set *s, int fd)
{
    for (uint32_t i = 0; i < s->fd_count; i++)
        if (s->fd_array[i] == fd)
            return true;
    return false;
}

void set_add(rt_fd_set *s, int fd)
{
    if (s->fd_count < RT_FD_SETSIZE && !set_has(s, fd))
        s->fd_array[s->fd_count++] = fd;
}

bool set_remove(rt_fd_set *s, int fd)
{
    for (uint32_t i = 0; i < s->fd_count; i++) {
        if (s->fd_array[i] == fd) {
            s->fd_array[i] = s->fd_array[--s->fd_count];
            return true;
        }
    }
    return false;
}

// Fills one result set from a single list (or two) and its set list.
// Returns false when nothing of this kind is registered.
bool fill_set(rt_fd_set *out, fd_handler *first, fd_handler *second, set_handler *sets)
{
    out->fd_count = 0;
    if (first == nullptr && second == nullptr && sets == nullptr)
        return false;
    for (fd_handler *h = first; h != nullptr; h = h->next)
        set_add(out, h->fd);
    for (fd_handler *h = second; h != nullptr; h = h->next)
        set_add(out, h->fd);
    for (set_handler *h = sets; h != nullptr; h = h->next) {
        const rt_fd_set *s = h->fd_set_fds;
        if (s->fd_count == 0 || s->fd_count > RT_FD_SETSIZE ||
            s->fd_count + out->fd_count >= RT_FD_SETSIZE)
            continue;
        for (uint32_t i = 0; i < s->fd_count; i++)
            set_add(out, s->fd_array[i]);
    }
    return true;
}

void ensure_cycle_storage()
{
    if (cycle != nullptr)
        return;
    cycle = (cycle_storage *)stg_malloc(sizeof *cycle);
    if (cycle == nullptr) {
        no_storage(__LINE__);
        pfm_panic("lib/ks/rt", __LINE__);
    }
}

void ensure_wake_fd()
{
    if (wake_fd < 0)
        wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// Waits for the descriptors of the result sets (filled by the caller);
// afterwards each set holds only its ready descriptors. Returns the poll
// result with the select convention: -1 with EINTR when the notify socket
// fired, 0 when nothing of the caller's is ready.
int wait_inhibited(const bool wanted[3], const struct timespec *timeout)
{
    PFM_ASSERT(pfm_get_thread_record()->pfm_inh_count == 1);
    static const short kEvents[3] = {POLLIN, POLLOUT, POLLPRI};
    static const short kReady[3] = {POLLIN | POLLHUP | POLLERR | POLLNVAL,
                                    POLLOUT | POLLHUP | POLLERR | POLLNVAL, POLLPRI | POLLNVAL};
    struct pollfd *p = cycle->polls;
    nfds_t n = 0;
    int notify = pfm_get_notify_channel();
    p[n++] = {notify, POLLIN, 0};
    if (wake_fd >= 0)
        p[n++] = {wake_fd, POLLIN, 0};
    nfds_t first = n;
    for (int k = 0; k < 3; k++) {
        if (!wanted[k])
            continue;
        for (uint32_t i = 0; i < cycle->result[k].fd_count; i++)
            p[n++] = {cycle->result[k].fd_array[i], kEvents[k], 0};
    }
    // One entry per descriptor, its events merged.
    std::sort(p + first, p + n, [](const pollfd &a, const pollfd &b) { return a.fd < b.fd; });
    nfds_t m = first;
    for (nfds_t i = first; i < n; i++) {
        if (m > first && p[m - 1].fd == p[i].fd)
            p[m - 1].events |= p[i].events;
        else
            p[m++] = p[i];
    }
    n = m;
    errno = 0;
    int rc = ppoll(p, n, timeout, nullptr);
    if (rc < 0) {
        PFM_ASSERT(errno == EINTR);
        return -1;
    }
    if (p[0].revents & POLLIN) {
        pfm_drain_notify();
        errno = EINTR;
        return -1;
    }
    if (first > 1 && (p[1].revents & POLLIN)) {
        uint64_t v;
        ssize_t r = read(wake_fd, &v, sizeof v);
        (void)r;
    }
    int ready = 0;
    for (int k = 0; k < 3; k++) {
        rt_fd_set *s = &cycle->result[k];
        if (!wanted[k]) {
            s->fd_count = 0;
            continue;
        }
        uint32_t kept = 0;
        for (uint32_t i = 0; i < s->fd_count; i++) {
            int fd = s->fd_array[i];
            pollfd key = {fd, 0, 0};
            const pollfd *at = std::lower_bound(
                p + first, p + n, key, [](const pollfd &a, const pollfd &b) { return a.fd < b.fd; });
            if (at != p + n && at->fd == fd && (at->revents & kReady[k]) && (at->events & kEvents[k]))
                s->fd_array[kept++] = fd;
        }
        s->fd_count = kept;
        ready += (int)kept;
    }
    return ready;
}

// Serves one single-descriptor list; the walk restarts from the head when
// a routine unregistered a handler (served descriptors have left the result
// set, so none is served twice). Called and returns with the mutex held.
void serve_list(fd_handler **list, rt_fd_set *result)
{
restart:
    for (fd_handler *h = *list; h != nullptr; h = h->next) {
        if (!set_remove(result, h->fd))
            continue;
        rt_fd_routine_t routine = h->routine;
        int fd = h->fd;
        void *ud = h->user_data;
        unlock();
        routine(fd, ud);
        lock();
        if (lists_changed) {
            lists_changed = 0;
            goto restart;
        }
    }
}

void serve_sets(set_handler **list, rt_fd_set *result)
{
restart:
    for (set_handler *h = *list; h != nullptr; h = h->next) {
        rt_fd_set *ready = &cycle->ready;
        ready->fd_count = 0;
        const rt_fd_set *s = h->fd_set_fds;
        uint32_t count = s->fd_count <= RT_FD_SETSIZE ? s->fd_count : RT_FD_SETSIZE;
        for (uint32_t i = 0; i < count; i++)
            if (set_remove(result, s->fd_array[i]))
                ready->fd_array[ready->fd_count++] = s->fd_array[i];
        if (ready->fd_count == 0)
            continue;
        rt_fd_set_routine_t routine = h->routine;
        void *ud = h->user_data;
        unlock();
        routine(ready, ud);
        lock();
        if (lists_changed) {
            lists_changed = 0;
            goto restart;
        }
    }
}

// One cycle; entered with raises inhibited once, leaves them enabled.
void run_cycle(const struct timespec *timeout)
{
    ensure_cycle_storage();
    bool wanted[3];
    lock();
    ensure_wake_fd();
    wanted[0] = fill_set(&cycle->result[0], fd_lists[kReadA], fd_lists[kReadB], set_lists[0]);
    wanted[1] = fill_set(&cycle->result[1], fd_lists[kWrite], nullptr, set_lists[1]);
    wanted[2] = fill_set(&cycle->result[2], fd_lists[kExcept], nullptr, set_lists[2]);
    unlock();
    int rc = wait_inhibited(wanted, timeout);
    if (rc < 1) {
        pfm_enable();
        return;
    }
    pfm_enable();
    lock();
    lists_changed = 0;
    serve_list(&fd_lists[kReadA], &cycle->result[0]);
    serve_list(&fd_lists[kReadB], &cycle->result[0]);
    serve_sets(&set_lists[0], &cycle->result[0]);
    serve_list(&fd_lists[kWrite], &cycle->result[1]);
    serve_sets(&set_lists[1], &cycle->result[1]);
    serve_list(&fd_lists[kExcept], &cycle->result[2]);
    serve_sets(&set_lists[2], &cycle->result[2]);
    unlock();
}

} // namespace

extern "C" {

rt_event *rt_sched(rt_routine_t routine, void *user_data, long seconds)
{
    int64_t sec;
    int32_t usec;
    now_tv(&sec, &usec);
    return schedule(routine, user_data, sec + seconds, usec, nullptr);
}

rt_event *rt_sched_rel(rt_routine_t routine, void *user_data, const struct timeval *relative)
{
    int64_t sec;
    int32_t usec;
    now_tv(&sec, &usec);
    const struct timeval *timeout = relative;
    struct {
        int64_t tv_sec;
    } abs_time = {sec};
    PFM_ASSERT(timeout->tv_sec >= 0 && timeout->tv_sec < abs_time.tv_sec);
    int64_t u = (int64_t)usec + (int64_t)relative->tv_usec;
    sec += relative->tv_sec + u / 1000000;
    u %= 1000000;
    if (u < 0) {
        u += 1000000;
        sec--;
    }
    return schedule(routine, user_data, sec, (int32_t)u, nullptr);
}

rt_event *rt_sched_abs(rt_routine_t routine, void *user_data, const struct timeval *absolute)
{
    return schedule(routine, user_data, absolute->tv_sec, (int32_t)absolute->tv_usec, nullptr);
}

rt_event *rt_sched_int(rt_routine_t routine, void *user_data, long seconds, int ignored,
                       void *storage, size_t storage_size)
{
    (void)ignored;
    size_t max_event_size = storage_size;
    PFM_ASSERT(max_event_size >= sizeof(struct rt_event));
    int64_t sec;
    int32_t usec;
    now_tv(&sec, &usec);
    return schedule(routine, user_data, sec + seconds, usec, (rt_event *)storage);
}

int rt_unsched(rt_event *event)
{
    if (event == nullptr)
        return 0;
    // Tested and set under the mutex: a cancel racing the loop (or another
    // cancel) must not put one event on the free list twice.
    lock();
    if (event->tag != RT_EVENT_SCHEDULED) {
        unlock();
        return 0;
    }
    unlink_event(event);
    retire_event(event);
    unlock();
    return 1;
}

rt_event *rt_resched(rt_event *event, long seconds)
{
    lock();
    if (event == nullptr || event->tag != RT_EVENT_SCHEDULED) {
        unlock();
        return nullptr;
    }
    rt_routine_t routine = event->routine;
    void *ud = event->user_data;
    unlink_event(event);
    retire_event(event);
    rt_event *e = rt_sched(routine, ud, seconds);
    unlock();
    return e;
}

int rt_handle_fd(int kind, rt_fd_routine_t routine, int fd, void *user_data)
{
    fd_handler **list = single_list(kind);
    if (list == nullptr)
        return 1;
    lock();
    int count = 0;
    for (fd_handler *elem = *list; elem != nullptr; elem = elem->next) {
        PFM_ASSERT(elem->fd != fd);
        count++;
    }
    if (count >= RT_MAX_HANDLERS) {
        unlock();
        return 0;
    }
    fd_handler *h = (fd_handler *)stg_malloc(sizeof *h);
    if (h == nullptr) {
        unlock();
        no_storage(__LINE__);
        return 0;
    }
    h->routine = routine;
    h->fd = fd;
    h->user_data = user_data;
    h->next = *list;
    *list = h;
    wake_loop();
    unlock();
    return 1;
}

int rt_unhandle_fd(int kind, int fd)
{
    fd_handler **list = single_list(kind);
    if (list == nullptr)
        return 1;
    lock();
    for (fd_handler **at = list; *at != nullptr; at = &(*at)->next) {
        if ((*at)->fd == fd) {
            fd_handler *h = *at;
            *at = h->next;
            stg_free(h);
            lists_changed = 1;
            wake_loop();
            unlock();
            return 1;
        }
    }
    unlock();
    return 0;
}

int rt_handle_fd_set(int kind, rt_fd_set_routine_t routine, rt_fd_set *set, void *user_data)
{
    set_handler **list = set_list(kind);
    lock();
    for (set_handler *elem = *list; elem != nullptr; elem = elem->next)
        PFM_ASSERT(elem->fd_set_fds != set);
    set_handler *h = (set_handler *)stg_malloc(sizeof *h);
    if (h == nullptr) {
        unlock();
        no_storage(__LINE__);
        return 0;
    }
    h->routine = routine;
    h->fd_set_fds = set;
    h->user_data = user_data;
    h->next = *list;
    *list = h;
    wake_loop();
    unlock();
    return 1;
}

int rt_unhandle_fd_set(int kind, rt_fd_set *set)
{
    set_handler **list = set_list(kind);
    lock();
    for (set_handler **at = list; *at != nullptr; at = &(*at)->next) {
        if ((*at)->fd_set_fds == set) {
            set_handler *h = *at;
            *at = h->next;
            stg_free(h);
            lists_changed = 1;
            wake_loop();
            unlock();
            return 1;
        }
    }
    unlock();
    return 0;
}

void rt_run(void)
{
    PFM_ASSERT(QVTHREAD_IS_MAIN_THREAD());
    for (;;) {
        pfm_inhibit();
        lock();
        ensure_wake_fd();
        if (shutdown_flag) {
            shutdown_flag = 0;
            unlock();
            pfm_enable();
            return;
        }
        struct timespec wait_ts;
        const struct timespec *timeout = nullptr;
        rt_event *head = timer_head;
        if (head != nullptr) {
            int64_t sec;
            int32_t usec;
            now_tv(&sec, &usec);
            int64_t rs = head->when_sec - sec;
            int64_t ru = (int64_t)head->when_usec - usec;
            if (ru < 0) {
                ru += 1000000;
                rs--;
            }
            if (rs < 0) {
                unlink_event(head);
                rt_routine_t routine = head->routine;
                void *ud = head->user_data;
                retire_event(head);
                unlock();
                pfm_enable();
                routine(ud);
                continue;
            }
            if (rs > kMaxWaitSeconds)
                rs = kMaxWaitSeconds;
            wait_ts.tv_sec = (time_t)rs;
            wait_ts.tv_nsec = (long)ru * 1000;
            timeout = &wait_ts;
        }
        unlock();
        run_cycle(timeout);
    }
}

void rt_poll(void)
{
    PFM_ASSERT(QVTHREAD_IS_MAIN_THREAD());
    pfm_inhibit();
    static const struct timespec zero = {0, 0};
    run_cycle(&zero);
}

void rt_shutdown(void)
{
    lock();
    shutdown_flag = 1;
    // A loop waiting without a timer would otherwise never see the flag.
    wake_loop();
    unlock();
}

void rt_init(void) {}

int rt_fd_validate_max_fd(void) { return 1; }

} // extern "C"
