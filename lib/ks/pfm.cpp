// Process framework: fatal ends, exit handlers, signal dispatch, raises with
// clean-up frames, inhibition of asynchronous raises and the notify socket.
//
// Signals are never handled in signal context. The framework blocks its
// signals (SIGINT, SIGTERM, SIGQUIT standing for the break signal, SIGHUP)
// in the initialising thread, and every thread made by qvthread_create starts
// with them blocked; a dedicated thread takes them with sigwait and runs the
// dispatcher as ordinary code. Synchronous faults (SIGILL, SIGFPE, SIGSEGV,
// SIGABRT) keep their dispositions: their handlers are recorded only.
//
// Raises are long jumps (setjmp/longjmp). The boundary: code between a
// frame's setjmp and any raise that may reach it is C-style code of the
// libraries; no C++ object with a non-trivial destructor may live in the
// frames that a raise jumps over. Nothing in this file keeps such objects
// across a poll point.
#include "ks/pfm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "ks/imsg.h"
#include "ks/qvthread.h"
#include "ksbase_private.h"

// Assertions of this module name it by its module path.
#undef PFM_ASSERT
// The expression is evaluated in every build, and the notify channel relies on that: its bind,
// getsockname and connect calls stand inside the assertion. Turning this into a no-op would remove
// them.
#define PFM_ASSERT(expr) ((expr) ? (void)0 : pfm_assert_fail(#expr, "lib/ks/pfm", __LINE__))

namespace {

// Tables are indexed by the signal number itself, so 65 slots hold signals 1 to 64 and slot 0
// stays unused.
constexpr int kMaxSig = 65;

// Must allow relocking by its owner: pfm_init holds it while it calls pfm_signal, which locks it
// again, and exit routines run with it held.
qvthread_mutex_t framework_mutex = QVTHREAD_MUTEX_INITIALIZER;
// Covers the pair exit_status and exit_pending. The status is stored first and the flag released
// after it, so a reader that sees the flag also sees its status.
qvthread_mutex_t exit_mutex = QVTHREAD_MUTEX_INITIALIZER;
qvthread_mutex_t signal_mutex = QVTHREAD_MUTEX_INITIALIZER;
qvthread_mutex_t frame_mutex = QVTHREAD_MUTEX_INITIALIZER;

int pfm_inited;   // atomic
int proc_type;    // atomic
// Set by pfm_proc_init for a deferred process. While it is 0, deliver_deferred does nothing.
int deferral;
pfm_signal_t handler_sigvec[kMaxSig];
// What each signal did before the framework took over. A handler equal to its entry here counts as
// not replaced, and the signal then gets its initial behaviour.
pfm_signal_t initial_disp[kMaxSig];
// Bit sig - 1 stands for signal sig: SIGINT (2) is 0x2, SIGTERM (15) is 0x4000.
uint64_t pending_mask;
// 0 = nothing recorded, 1 = a signal whose initial disposition was a real handler, 2 = SIGINT or
// SIGTERM. Kind 1 does not replace kind 2.
int pending_kind;
int exit_pending; // atomic
int exit_status;
pthread_t signal_handler_tid; // atomic; 0 = none
pfm_exit_fn_t exit_function = exit;

// A stack entry: the routine registered last runs first.
struct on_exit_entry {
    pfm_on_exit_fn_t routine;
    void *user_data;
    on_exit_entry *next;
};
on_exit_entry *exit_stack;

int raise_socket = -1; // atomic
char abort_buffer[2048];

// The sigwait thread.
pthread_t sigwait_thread;
int sigwait_running;
// Heap memory that the signal thread frees on its way out. With a flag per thread, one left
// detached by a timed-out stop still sees its own stop request after a new thread has started.
int *sigwait_stop; // the running signal thread's own stop flag (atomic)
int atexit_registered;
int atfork_registered;

qvthread_key_t record_key;
int record_key_made;

inline int is_inited() { return __atomic_load_n(&pfm_inited, __ATOMIC_ACQUIRE); }

// True only while dispatch is at work on the calling thread, as the id is cleared between signals.
// Raise and exit calls use it to record a request where they would otherwise jump or end the
// process.
inline bool on_dispatcher_thread()
{
    pthread_t t = __atomic_load_n(&signal_handler_tid, __ATOMIC_ACQUIRE);
    return t != 0 && pthread_equal(t, pthread_self());
}

inline bool on_attached_thread()
{
    pthread_t a = qvthread_attached_tid();
    return a != 0 && pthread_equal(a, pthread_self());
}

bool is_handled_signal(int sig)
{
    switch (sig) {
    case SIGINT:
    case SIGILL:
    case SIGABRT:
    case SIGFPE:
    case SIGSEGV:
    case SIGTERM:
    case SIGQUIT:
    case SIGHUP:
        return true;
    default:
        return false;
    }
}

// Runs as the destructor of record_key. The state entry goes before the memory is freed, and the
// cached pointer is cleared so that a later lookup on this thread cannot return the freed record.
void record_cleanup(void *p)
{
    pfm_thread_record_t *r = (pfm_thread_record_t *)p;
    if (r == nullptr)
        return;
    if (r->state_entry != nullptr)
        qvthread_state_remove(pthread_self());
    if (ksbase_tl_record == r)
        ksbase_tl_record = nullptr;
    free(r);
}

// Best effort: the send does not wait, and a failure is ignored. If the buffer is full, the
// datagrams already queued keep the socket readable, so a select on it still wakes.
void notify_write(int status)
{
    int s = __atomic_load_n(&raise_socket, __ATOMIC_ACQUIRE);
    if (s < 0)
        return;
    int32_t v = status;
    (void)send(s, &v, sizeof v, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void drain_socket()
{
    int s = __atomic_load_n(&raise_socket, __ATOMIC_ACQUIRE);
    if (s < 0)
        return;
    // One datagram carries one int. An empty queue makes recv return -1, which ends the loop
    // without blocking.
    for (;;) {
        int32_t v = 0;
        ssize_t n = recv(s, &v, sizeof v, MSG_DONTWAIT);
        if (n != (ssize_t)sizeof v || v <= 0)
            break;
    }
}

void drain_and_close_socket()
{
    qvthread_mutex_lock(&framework_mutex);
    int s = __atomic_load_n(&raise_socket, __ATOMIC_ACQUIRE);
    if (s >= 0) {
        drain_socket();
        // Withdrawn before the close, so that a later load finds -1 and not a descriptor number
        // the system may already have given to something else.
        __atomic_store_n(&raise_socket, -1, __ATOMIC_RELEASE);
        close(s);
    }
    qvthread_mutex_unlock(&framework_mutex);
}

// Deliver a signal with its initial disposition from the sigwait thread:
// default actions really happen (the signal is unblocked for this thread
// and raised), an ignored signal is dropped.
void deliver_with_initial(int sig)
{
    // The lock covers only the copy; the recorded handler runs without it.
    qvthread_mutex_lock(&framework_mutex);
    pfm_signal_t disp = initial_disp[sig];
    qvthread_mutex_unlock(&framework_mutex);
    if (disp == (pfm_signal_t)SIG_IGN)
        return;
    if (disp != (pfm_signal_t)SIG_DFL) {
        disp(sig);
        return;
    }
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, &old);
    sigset_t one, oldmask;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // raise aims at the calling thread, where these signals are blocked. Left blocked, the signal
    // would only become pending and its default action would not happen.
    pthread_sigmask(SIG_UNBLOCK, &one, &oldmask);
    raise(sig);
    pthread_sigmask(SIG_SETMASK, &oldmask, nullptr);
    sigaction(sig, &old, nullptr);
}

// Replays recorded signals with their initial disposition, lowest number first. Kind 1 is replayed
// right after its handler ran; kind 2 waits until an exit is pending. With the bit of SIGHUP (1)
// set and kind 1, the loop clears 0x1 and calls the handler that was installed before the
// framework.
void deliver_deferred()
{
    if (!deferral)
        return;
    qvthread_mutex_lock(&signal_mutex);
    if (__atomic_load_n(&proc_type, __ATOMIC_RELAXED) != PFM_PROCESS_SAFE &&
        (__atomic_load_n(&exit_pending, __ATOMIC_ACQUIRE) || pending_kind == 1)) {
        pending_kind = 0;
        for (int sig = 1; sig < kMaxSig && sig <= 22; sig++) {
            if (pending_mask & (1ull << (sig - 1))) {
                // Cleared before the lock is dropped, so that another caller cannot deliver the
                // same record twice. The lock is dropped because the delivered handler is foreign
                // code and may take a while.
                pending_mask &= ~(1ull << (sig - 1));
                qvthread_mutex_unlock(&signal_mutex);
                deliver_with_initial(sig);
                qvthread_mutex_lock(&signal_mutex);
            }
        }
    }
    qvthread_mutex_unlock(&signal_mutex);
}

// The registered handler and the initial disposition of a signal, read
// under the framework mutex that guards their writers.
pfm_signal_t handler_of(int sig, pfm_signal_t *initial)
{
    qvthread_mutex_lock(&framework_mutex);
    pfm_signal_t h = handler_sigvec[sig];
    if (initial)
        *initial = initial_disp[sig];
    qvthread_mutex_unlock(&framework_mutex);
    return h;
}

// Runs one registered handler on the signal thread. The thread marks itself as dispatcher first,
// so that pfm_exit and pfm_raise called by the handler only leave a request, which the other
// threads pick up at their poll points.
void dispatch(int sig)
{
    PFM_ASSERT(!pfm_in_safe_mode());
    pfm_signal_t init_disp;
    pfm_signal_t h = handler_of(sig, &init_disp);
    PFM_ASSERT(h != (pfm_signal_t)SIG_DFL);
    PFM_ASSERT(h != (pfm_signal_t)SIG_IGN);
    PFM_ASSERT(__atomic_load_n(&signal_handler_tid, __ATOMIC_ACQUIRE) == 0);
    __atomic_store_n(&signal_handler_tid, pthread_self(), __ATOMIC_RELEASE);
    // With no attached thread there is none to carry out an exit request, so the signal takes its
    // initial effect.
    if (qvthread_is_null(qvthread_attached_tid())) {
        deliver_with_initial(sig);
    } else {
        qvthread_mutex_lock(&signal_mutex);
        uint64_t bit = sig <= 64 ? (1ull << (sig - 1)) : 0;
        // A signal already recorded is not recorded again, but its handler still runs below.
        if (!(pending_mask & bit) && __atomic_load_n(&proc_type, __ATOMIC_RELAXED) != 3) {
            if (sig == SIGINT || sig == SIGTERM) {
                pending_kind = 2;
                pending_mask |= bit;
            } else if (pending_kind != 2 && init_disp != (pfm_signal_t)SIG_IGN &&
                       init_disp != (pfm_signal_t)SIG_DFL) {
                pending_kind = 1;
                pending_mask |= bit;
            }
        }
        qvthread_mutex_unlock(&signal_mutex);
        // signal_mutex must be free by now, since deliver_deferred takes it again on this same
        // thread.
        h(sig);
        deliver_deferred();
        // Comes after the handler, so that the attached thread, woken from its select, finds the
        // exit or raise request already stored.
        notify_write(EINTR);
    }
    // This thread outlives the handler, so thread data the handler left behind is dealt with per
    // signal and not at thread end. The dispatcher mark stays on meanwhile.
    qvthread_run_key_cleanups();
    __atomic_store_n(&signal_handler_tid, (pthread_t)0, __ATOMIC_RELEASE);
}

void *sigwait_main(void *arg)
{
    int *stop = (int *)arg;
    sigset_t set;
    ksbase_async_sigset(&set);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        // Looked at before the signal is interpreted: the SIGHUP sent by stop_sigwait_thread is
        // just a wake-up and must not reach a handler.
        if (__atomic_load_n(stop, __ATOMIC_ACQUIRE))
            break;
        pfm_signal_t init_disp;
        pfm_signal_t h = handler_of(sig, &init_disp);
        if (h == (pfm_signal_t)SIG_IGN)
            continue;
        // After pfm_init this is the path of SIGHUP and SIGQUIT until a handler is registered,
        // while SIGINT and SIGTERM go to dispatch with interrupt_handler.
        if (h == (pfm_signal_t)SIG_DFL || h == init_disp) {
            deliver_with_initial(sig);
            continue;
        }
        dispatch(sig);
    }
    free(stop);
    return nullptr;
}

void stop_sigwait_thread()
{
    if (!sigwait_running)
        return;
    sigwait_running = 0;
    // A thread cannot join itself.
    if (pthread_equal(sigwait_thread, pthread_self()))
        return;
    if (sigwait_stop != nullptr)
        __atomic_store_n(sigwait_stop, 1, __ATOMIC_RELEASE);
    // The flag now belongs to the thread alone, which may free it at any moment after the wake-up.
    sigwait_stop = nullptr;
    pthread_kill(sigwait_thread, SIGHUP);
    // Bounded: a handler still running may wait for a lock the exiting
    // thread holds; the thread is then left to end on its own.
    struct timespec dl;
    // The timed join expects an absolute time on the realtime clock, hence now plus five seconds.
    clock_gettime(CLOCK_REALTIME, &dl);
    dl.tv_sec += 5;
    if (pthread_timedjoin_np(sigwait_thread, nullptr, &dl) != 0)
        pthread_detach(sigwait_thread);
}

// Asks the other threads to raise EINTR themselves. They do so at their next poll point with no
// inhibition, not at the moment of the signal.
void interrupt_handler(int)
{
    if (is_inited()) {
        qvthread_state_broadcast(EINTR);
        notify_write(EINTR);
    }
}

void run_exit_handlers(int status)
{
    qvthread_mutex_lock(&framework_mutex);
    while (exit_stack != nullptr) {
        on_exit_entry *e = exit_stack;
        // Popped before the call, so a routine that reaches pfm_exit again continues with the
        // remaining entries and does not run itself twice. A routine registered from inside
        // another one is picked up by this same loop.
        exit_stack = e->next;
        e->routine(status, e->user_data);
        free(e);
    }
    qvthread_mutex_unlock(&framework_mutex);
}

// Covers a process that ends through exit without pfm_exit. After pfm_exit the stack is already
// empty, so no routine runs a second time.
void atexit_runner() { run_exit_handlers(0); }

void atfork_child()
{
    // The child has none of the parent's other threads: it starts without a
    // sigwait thread, with its signals unblocked, and initialises afresh.
    sigset_t set;
    ksbase_async_sigset(&set);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    sigwait_running = 0;
    sigwait_stop = nullptr;
    // The child's copy refers to the same socket as the parent's. Were it kept, the child could
    // read wake-ups meant for the parent.
    int s = raise_socket;
    raise_socket = -1;
    if (s >= 0)
        close(s);
    signal_handler_tid = 0;
    pfm_inited = 0;
    // The forking thread is the child's only thread: it is the one attached.
    qvthread_force_attach_lib();
}

// The place where asynchronous requests take effect. An inhibited thread returns without acting;
// otherwise a requested exit comes before a raise. It may leave by a long jump, so callers must
// hold nothing that needs releasing.
void poll_point(pfm_thread_record_t *r)
{
    if (r == nullptr)
        return;
    int status = qvthread_state_get_raise(r);
    if (r->pfm_inh_count != 0)
        return;
    if (__atomic_load_n(&exit_pending, __ATOMIC_ACQUIRE))
        pfm_exit(exit_status);
    if (status != 0) {
        // Drained first because pfm_raise normally does not come back, and a stale datagram would
        // wake the next select for a raise already delivered.
        pfm_drain_notify();
        pfm_raise(status);
    }
}

// Linking a frame a second time would turn the chain into a loop. The local names show up in the
// assertion text through #expr.
void check_not_in_chain(cl_rec_t *frame, cl_rec_t *root)
{
    for (cl_rec_t *cl_tmp = root; cl_tmp != nullptr; cl_tmp = cl_tmp->next) {
        cl_rec_t *cl_rec = frame;
        PFM_ASSERT(cl_tmp != cl_rec);
    }
}

} // namespace

// A per-thread shortcut to the record held under record_key. The initial-exec model makes access
// quick but needs room in the static thread block if the library is loaded at run time.
__thread pfm_thread_record_t *ksbase_tl_record __attribute__((tls_model("initial-exec")));

void ksbase_async_sigset(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGQUIT);
    sigaddset(set, SIGHUP);
}

void pfm_create_record_key(void)
{
    if (record_key_made)
        return;
    if (qvthread_key_create(&record_key, record_cleanup) == 0)
        record_key_made = 1;
}

// Limited to the attached thread, because another thread would swallow the wake-up that thread's
// select is waiting for.
void pfm_drain_notify(void)
{
    if (on_attached_thread())
        drain_socket();
}

extern "C" {

pfm_thread_record_t *pfm_get_thread_record(void)
{
    pfm_thread_record_t *r = ksbase_tl_record;
    if (r != nullptr)
        return r;
    qvthread_init();
    if (!record_key_made)
        return nullptr; // only while the thread layer sets itself up
    r = (pfm_thread_record_t *)pthread_getspecific(record_key);
    if (r == nullptr) {
        // Zeroed memory is a valid start: no clean-up frame and no inhibition. Storing it under
        // the key ties its release to the end of the thread.
        r = (pfm_thread_record_t *)calloc(1, sizeof *r);
        if (r == nullptr || pthread_setspecific(record_key, r) != 0) {
            fprintf(stderr, " (pfm): [P%u][T%lu]Unable to set PFM TLS %lx\n", (unsigned)getpid(),
                    (unsigned long)qvthread_get_tid(), (unsigned long)(uintptr_t)r);
            abort();
        }
    }
    ksbase_tl_record = r;
    return r;
}

// ---- fatal ends --------------------------------------------------------------------

void pfm_abort(const char *expression, const char *file, int line)
{
    qvthread_mutex_lock(&framework_mutex);
    int n = snprintf(abort_buffer, sizeof abort_buffer, "pfm_abort: %s at '%s':%d",
                     expression ? expression : "", file ? file : "", line);
    if (n < 0 || (size_t)n >= sizeof abort_buffer)
        abort_buffer[sizeof abort_buffer - 1] = '\0';
    // Released before abort, so that a SIGABRT handler does not find the framework locked.
    qvthread_mutex_unlock(&framework_mutex);
    // The fatal-exception stand-in: abort. The crash handler of the platform
    // layer, when installed, writes its report from the SIGABRT.
    abort();
}

// Does not return, so code after an assertion may rely on the condition.
void pfm_assert_fail(const char *expression, const char *file, int line)
{
    imsg_print(6, _pfm_ks_msg_table_adr(), 1, expression, file, line);
    pfm_abort(expression, file, line);
}

void pfm_panic(const char *file, int line)
{
    imsg_print(6, _pfm_ks_msg_table_adr(), 0, file, line);
    pfm_abort("*** Panic ***", file, line);
}

// ---- set-up ------------------------------------------------------------------------

void pfm_init(void)
{
    if (is_inited())
        return;
    qvthread_mutex_lock(&framework_mutex);
    // Another thread may have finished the set-up while this one waited for the lock.
    if (is_inited()) {
        qvthread_mutex_unlock(&framework_mutex);
        return;
    }
    // Set before the work is done, since pfm_signal below calls pfm_init itself and would
    // otherwise start the set-up again.
    __atomic_store_n(&pfm_inited, 1, __ATOMIC_RELEASE);
    qvthread_init();
    __atomic_store_n(&exit_pending, 0, __ATOMIC_RELEASE);
    for (int sig = 1; sig < kMaxSig; sig++) {
        pfm_signal_t d = (pfm_signal_t)SIG_IGN;
        if (is_handled_signal(sig)) {
            struct sigaction old;
            // A handler installed with SA_SIGINFO takes three arguments and cannot be called as
            // pfm_signal_t, so it is recorded as the default.
            if (sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO))
                d = (pfm_signal_t)old.sa_handler;
            else if (sigaction(sig, nullptr, &old) == 0)
                d = (pfm_signal_t)SIG_DFL;
        }
        initial_disp[sig] = d;
        handler_sigvec[sig] = d;
    }
    pending_mask = 0;
    pending_kind = 0;
    exit_function = exit;
    // Fork handlers cannot be withdrawn and are inherited by the child, so registration must
    // happen once although pfm_init can run again. The atexit registration below follows the same
    // rule.
    if (!atfork_registered) {
        atfork_registered = 1;
        pthread_atfork(nullptr, nullptr, atfork_child);
    }
    // A safe process gets the tables only: no blocked signals, thread, socket or attached thread.
    if (__atomic_load_n(&proc_type, __ATOMIC_RELAXED) != PFM_PROCESS_SAFE) {
        signal(SIGPIPE, SIG_IGN);
        sigset_t set;
        ksbase_async_sigset(&set);
        // Must precede pthread_create: the new thread inherits this mask, and sigwait needs the
        // signals blocked.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        if (!sigwait_running) {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, QVTHREAD_MIN_STACK);
            // Ownership passes to the thread only if it starts. If it does not, the set-up goes on
            // without a signal thread.
            int *stop = (int *)calloc(1, sizeof(int));
            if (stop != nullptr && pthread_create(&sigwait_thread, &attr, sigwait_main, stop) == 0) {
                sigwait_stop = stop;
                sigwait_running = 1;
            } else {
                free(stop);
            }
            pthread_attr_destroy(&attr);
        }
        pfm_get_notify_channel();
        pfm_signal(SIGINT, interrupt_handler);
        pfm_signal(SIGTERM, interrupt_handler);
        if (!atexit_registered) {
            atexit_registered = 1;
            atexit(atexit_runner);
        }
        if (__atomic_load_n(&proc_type, __ATOMIC_RELAXED) == PFM_PROCESS_INVALID)
            __atomic_store_n(&proc_type, PFM_PROCESS_NORMAL, __ATOMIC_RELAXED);
        PFM_ASSERT(qvthread_try_attach_lib() == 0);
    }
    qvthread_mutex_unlock(&framework_mutex);
}

// The kind can be chosen once, and before anything else calls pfm_init, which settles an open kind
// as normal; a later call returns without effect.
void pfm_proc_init(int kind)
{
    PFM_ASSERT(kind != PFM_PROCESS_INVALID);
    if (__atomic_load_n(&proc_type, __ATOMIC_RELAXED) != PFM_PROCESS_INVALID)
        return;
    __atomic_store_n(&proc_type, kind, __ATOMIC_RELAXED);
    if (kind == PFM_PROCESS_DEFERRED)
        deferral = 1;
    if (kind == PFM_PROCESS_SAFE)
        PFM_ASSERT(pfm_inited == 0);
    pfm_init();
}

int pfm_proc_asignals(int how)
{
    PFM_ASSERT((how == SIG_BLOCK) || (how == SIG_UNBLOCK));
    return 0;
}

int pfm_in_safe_mode(void) { return __atomic_load_n(&proc_type, __ATOMIC_RELAXED) == PFM_PROCESS_SAFE; }

// No signal qualifies, so pfm_signal in a safe process ends in its assertion.
int pfm_is_safemode_signal(int) { return 0; }

// ---- exit --------------------------------------------------------------------------

void pfm_on_exit(pfm_on_exit_fn_t routine, void *user_data)
{
    pfm_init();
    on_exit_entry *n = (on_exit_entry *)malloc(sizeof(on_exit_entry));
    if (n == nullptr)
        pfm_assert_fail("(new = (struct on_exit_entry *)malloc(sizeof(struct on_exit_entry))) != NULL",
                        "lib/ks/pfm", __LINE__);
    n->routine = routine;
    n->user_data = user_data;
    qvthread_mutex_lock(&framework_mutex);
    n->next = exit_stack;
    exit_stack = n;
    qvthread_mutex_unlock(&framework_mutex);
}

pfm_exit_fn_t pfm_set_exit(pfm_exit_fn_t function)
{
    qvthread_mutex_lock(&framework_mutex);
    pfm_exit_fn_t old = exit_function;
    exit_function = function;
    qvthread_mutex_unlock(&framework_mutex);
    return old;
}

// Keeps a large failure status from looking like success: 300 gives 44, while 256 has a zero low
// byte and gives 1. Values up to 255, negative ones included, pass unchanged.
int pfm_exit_code(int status)
{
    if (status > 255)
        return (status & 0xFF) != 0 ? (status & 0xFF) : 1;
    return status;
}

void pfm_exit(int status)
{
    pfm_init();
    // A handler only leaves the request here. The exit itself is carried out by another thread in
    // poll_point.
    if (on_dispatcher_thread()) {
        qvthread_mutex_lock(&exit_mutex);
        exit_status = status;
        __atomic_store_n(&exit_pending, 1, __ATOMIC_RELEASE);
        qvthread_mutex_unlock(&exit_mutex);
        return;
    }
    // Any thread but the attached one ends itself, not the process.
    if (!on_attached_thread())
        qvthread_exit((void *)(intptr_t)status);
    run_exit_handlers(status);
    qvthread_mutex_lock(&exit_mutex);
    exit_status = status;
    __atomic_store_n(&exit_pending, 1, __ATOMIC_RELEASE);
    qvthread_mutex_unlock(&exit_mutex);
    int kind = __atomic_load_n(&proc_type, __ATOMIC_RELAXED);
    if (kind == PFM_PROCESS_DEFERRED) {
        for (int sig = 1; sig < kMaxSig; sig++)
            if (is_handled_signal(sig))
                handler_sigvec[sig] = initial_disp[sig];
    }
    // Needs exit_pending set above, which is what lets signals of kind 2 through.
    deliver_deferred();
    qvthread_mutex_lock(&framework_mutex);
    pfm_exit_fn_t fn = exit_function;
    qvthread_mutex_unlock(&framework_mutex);
    // In these two kinds the call returns to its caller unless an exit function was set, so code
    // after pfm_exit must be ready to run.
    if ((kind == PFM_PROCESS_DEFERRED || kind == PFM_PROCESS_SAFE) && fn == exit)
        return;
    qvthread_leave_critical_section_all();
    drain_and_close_socket();
    // The process ends with the C library's exit; an exit function of the
    // caller's own may return, and a later call then initialises afresh.
    if (fn != exit)
        stop_sigwait_thread();
    // Reset before the exit function is called, as it may not return. The open kind lets a later
    // pfm_proc_init choose again.
    __atomic_store_n(&proc_type, PFM_PROCESS_INVALID, __ATOMIC_RELAXED);
    __atomic_store_n(&exit_pending, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&pfm_inited, 0, __ATOMIC_RELEASE);
    fn(fn == exit ? pfm_exit_code(status) : status);
}

// ---- signals -----------------------------------------------------------------------

pfm_signal_t pfm_signal(int sig, pfm_signal_t handler)
{
    if (pfm_in_safe_mode())
        PFM_ASSERT(!pfm_in_safe_mode() || pfm_is_safemode_signal(sig));
    pfm_init();
    if (sig <= 0 || sig >= kMaxSig)
        return (pfm_signal_t)SIG_ERR;
    // Only the table changes, not the system's disposition. The signal thread reads the table
    // afresh for each signal, so the new handler counts from the next one.
    qvthread_mutex_lock(&framework_mutex);
    pfm_signal_t old = handler_sigvec[sig];
    handler_sigvec[sig] = handler;
    qvthread_mutex_unlock(&framework_mutex);
    return old;
}

// ---- raises ------------------------------------------------------------------------

void pfm_raise(int status)
{
    // The signal thread cannot jump into another thread's frames, so the status is broadcast and
    // the call returns.
    if (on_dispatcher_thread()) {
        if (is_inited()) {
            qvthread_state_broadcast(status);
            notify_write(status);
        }
        return;
    }
    pfm_thread_record_t *r = pfm_get_thread_record();
    // With no frame to catch it, a raise becomes an exit with the same status.
    if (r == nullptr || r->cl_rec_root == nullptr) {
        pfm_exit(status);
        return;
    }
    cl_rec_t *cl_rec_root = r->cl_rec_root;
    PFM_ASSERT(qvthread_equal(qvthread_self(), cl_rec_root->thr_id));
    // Cleared first, or the next poll point would raise the same status again. A zero status is
    // sent as -1 because longjmp would turn 0 into 1.
    qvthread_state_reset_raise(r);
    // Control leaves through longjmp here: see the boundary rule at the top.
    longjmp(cl_rec_root->jmpbuf, status != 0 ? status : -1);
}

void pfm_test_raise(pfm_thread_record_t *record)
{
    if (on_dispatcher_thread())
        return;
    pfm_init();
    poll_point(record ? record : pfm_get_thread_record());
}

void pfm_inhibit(void)
{
    if (on_dispatcher_thread())
        return;
    pfm_init();
    pfm_thread_record_t *r = pfm_get_thread_record();
    // Polled before the count goes up, so that a waiting raise is taken ahead of the protected
    // section and not held through it.
    poll_point(r);
    r->pfm_inh_count++;
}

void pfm_enable(void)
{
    if (on_dispatcher_thread())
        return;
    pfm_thread_record_t *r = pfm_get_thread_record();
    // Only the outermost enable opens the way: from 2 to 1 the poll does nothing, from 1 to 0 a
    // waiting raise jumps out of this call.
    int inh_count = --r->pfm_inh_count;
    if (!(inh_count >= 0))
        pfm_assert_fail("inh_count >=0", "lib/ks/pfm", __LINE__);
    poll_point(r);
}

void pfm_inhibit_suspend(void)
{
    if (on_dispatcher_thread())
        return;
    poll_point(pfm_get_thread_record());
}

void pfm_enable_suspend(void)
{
    if (on_dispatcher_thread())
        return;
    poll_point(pfm_get_thread_record());
}

int pfm_inhibit_count(void)
{
    pfm_thread_record_t *r = pfm_get_thread_record();
    int count = r->pfm_inh_count;
    // Even this query is a poll point and may not return.
    if (!on_dispatcher_thread())
        poll_point(r);
    return count;
}

int pfm_inhibit_suspend_count(void)
{
    pfm_thread_record_t *r = pfm_get_thread_record();
    if (!on_dispatcher_thread())
        poll_point(r);
    return r->pfm_inh_susp;
}

// Serves both passes through a frame. With status 0 it links the frame and returns 0; with a
// positive status, after a raise, it unlinks the frame and returns the status.
int pfm_cleanup_start(cl_rec_t *cl_rec, int flag)
{
    pfm_thread_record_t *r = pfm_get_thread_record();
    int saved_inh = r->pfm_inh_count;
    int saved_susp = r->pfm_inh_susp;
    if (cl_rec->status == 0) {
        // Polled while the frame is not yet linked, so a waiting raise goes to the enclosing
        // frame.
        poll_point(r);
        pfm_init();
        cl_rec_t *cl_rec_root = r->cl_rec_root;
        if (cl_rec_root != nullptr)
            PFM_ASSERT(qvthread_equal(cl_rec_root->thr_id, qvthread_self()));
        cl_rec->thr_id = qvthread_self();
        cl_rec->inh = saved_inh;
        cl_rec->inh_susp = saved_susp;
        if (flag)
            pfm_inhibit();
        // Stack memory may still carry the mark of an earlier frame, so the mark alone proves
        // nothing and the chain is searched.
        if (cl_rec->magic == MAGIC_SET)
            check_not_in_chain(cl_rec, r->cl_rec_root);
        cl_rec->next = r->cl_rec_root;
        cl_rec->magic = MAGIC_SET;
        r->cl_rec_root = cl_rec;
        r->pfm_inh_count = saved_inh;
        r->pfm_inh_susp = saved_susp;
        return 0;
    }
    if (cl_rec->status < 0)
        return cl_rec->status;
    qvthread_mutex_lock(&frame_mutex);
    cl_rec_t *cl_rec_root = r->cl_rec_root;
    PFM_ASSERT(cl_rec == cl_rec_root && cl_rec->magic == MAGIC_SET);
    PFM_ASSERT(qvthread_equal(qvthread_self(), cl_rec->thr_id));
    int pfm_inh_count = r->pfm_inh_count;
    int pfm_inh_susp = r->pfm_inh_susp;
    // A lower count than at entry means the body enabled more often than it inhibited.
    PFM_ASSERT(pfm_inh_count >= cl_rec->inh);
    PFM_ASSERT(pfm_inh_susp >= cl_rec->inh_susp);
    // Unlinked before the clean-up code runs, so a further raise from there goes to the next outer
    // frame.
    r->cl_rec_root = cl_rec->next;
    cl_rec->magic = MAGIC_TRIPPED;
    // Clean-up code starts with one inhibition above the level at entry, whatever the body had
    // reached: entered at 0 and raised at 2, it continues at 1. pfm_cleanup_reset gives that one
    // back.
    r->pfm_inh_count = cl_rec->inh + 1;
    r->pfm_inh_susp = cl_rec->inh_susp;
    qvthread_mutex_unlock(&frame_mutex);
    return cl_rec->status;
}

void pfm_cleanup_rls(cl_rec_t *cl_rec)
{
    pfm_thread_record_t *r = pfm_get_thread_record();
    cl_rec_t *cl_rec_root = r->cl_rec_root;
    // Frames must be released innermost first.
    PFM_ASSERT(cl_rec == cl_rec_root && cl_rec->magic == MAGIC_SET);
    int kind = __atomic_load_n(&proc_type, __ATOMIC_RELAXED);
    // The frame is still linked here, so a raise taken by this poll lands in it.
    if (kind == PFM_PROCESS_DEFERRED || kind == PFM_PROCESS_SAFE)
        poll_point(r);
    r->cl_rec_root = cl_rec->next;
    cl_rec->magic = MAGIC_TRIPPED;
}

int pfm_cleanup_reset(cl_rec_t *cl_rec)
{
    pfm_thread_record_t *r = pfm_get_thread_record();
    PFM_ASSERT(cl_rec->magic == MAGIC_TRIPPED);
    int kind = __atomic_load_n(&proc_type, __ATOMIC_RELAXED);
    if (kind == PFM_PROCESS_DEFERRED || kind == PFM_PROCESS_SAFE)
        poll_point(r);
    cl_rec->magic = MAGIC_SET;
    cl_rec->next = r->cl_rec_root;
    cl_rec->status = 0;
    // Linked before pfm_enable, so a raise held back during the clean-up comes to this same frame.
    // It reuses the old jmpbuf, so the function that called setjmp must still be active.
    r->cl_rec_root = cl_rec;
    pfm_enable();
    return 0;
}

// ---- notify channel ----------------------------------------------------------------

int pfm_get_notify_channel(void)
{
    int s = __atomic_load_n(&raise_socket, __ATOMIC_ACQUIRE);
    if (s >= 0)
        return s;
    qvthread_mutex_lock(&framework_mutex);
    s = raise_socket;
    if (s < 0) {
        struct sockaddr_storage ss;
        memset(&ss, 0, sizeof ss);
        socklen_t len;
        // A datagram socket on loopback, connected to its own address: what notify_write sends
        // arrives on the same descriptor. The port is left 0 for the system to choose, and
        // getsockname reads it back for the connect.
        s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            struct sockaddr_in *in = (struct sockaddr_in *)&ss;
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *in;
        } else {
            s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&ss;
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            len = sizeof *in6;
        }
        int raise_sock = s;
        PFM_ASSERT(raise_sock != -1);
        PFM_ASSERT(bind(s, (struct sockaddr *)&ss, len) == 0);
        socklen_t sa_len = sizeof ss;
        PFM_ASSERT(getsockname(s, (struct sockaddr *)&ss, &sa_len) == 0);
        PFM_ASSERT(connect(s, (struct sockaddr *)&ss, sa_len) == 0);
        int fl = fcntl(s, F_GETFL);
        PFM_ASSERT(fl >= 0 && fcntl(s, F_SETFL, fl | O_NONBLOCK) == 0);
        // Published only when fully set up, as readers load it without the lock.
        __atomic_store_n(&raise_socket, s, __ATOMIC_RELEASE);
    }
    qvthread_mutex_unlock(&framework_mutex);
    return s;
}

void pfm_notify_qv_thread(int status)
{
    if (!is_inited())
        return;
    // Broadcast before the write, so the woken thread already finds its status.
    qvthread_state_broadcast(status);
    pfm_get_notify_channel();
    notify_write(status);
}

// A select that a raise can interrupt although raises are inhibited: on the attached thread the
// notify socket joins the read set, and its wake-up is reported as -1 with EINTR. The raise itself
// waits for a later poll point.
int pfm_select_inhibited(int count, fd_set *readfds, fd_set *writefds, fd_set *errorfds,
                         struct timeval *timeout)
{
    pfm_thread_record_t *r = pfm_get_thread_record();
    int pfm_inh_count = r->pfm_inh_count;
    PFM_ASSERT(pfm_inh_count == 1);
    int kind = __atomic_load_n(&proc_type, __ATOMIC_RELAXED);
    if (kind == PFM_PROCESS_DEFERRED || kind == PFM_PROCESS_SAFE)
        poll_point(r);
    if (!on_attached_thread())
        return select(count, readfds, writefds, errorfds, timeout);
    int s = pfm_get_notify_channel();
    fd_set local;
    if (readfds == nullptr) {
        FD_ZERO(&local);
        readfds = &local;
    }
    // FD_SET beyond FD_SETSIZE would write outside the set, so such a socket is left out. The
    // count must exceed the highest descriptor: with socket 7, a count of 5 becomes 8.
    if (s < FD_SETSIZE && !FD_ISSET(s, readfds)) {
        FD_SET(s, readfds);
        if (count < s + 1)
            count = s + 1;
    }
    errno = 0;
    int rc = select(count, readfds, writefds, errorfds, timeout);
    if (rc < 1 || s >= FD_SETSIZE || !FD_ISSET(s, readfds))
        return rc;
    // Emptied so that the next select does not return at once. The wake-up wins even if the
    // caller's own descriptors are ready too.
    drain_socket();
    errno = EINTR;
    return -1;
}

} // extern "C"
