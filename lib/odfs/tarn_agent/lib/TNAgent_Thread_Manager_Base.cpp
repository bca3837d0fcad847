// The thread manager: thread bookkeeping, the two work queues and the
// worker pool, and shutdown.
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

#include "ks/pfm.h"
#include "ks/rt.h"
#include "ks/sysutl.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_QVThread.h"
#include "odfs/tarn_agent/TNAgent_Request.h"
#include "odfs/tarn_agent/TNAgent_Request_Cleanup_Thread.h"
#include "odfs/tarn_agent/TNAgent_Request_Handler_Thread.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Win.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {

// The manager's global mutex: singleton creation and the terminated flag.
// Process-wide, taken before any queue mutex.
qvthread_mutex_t g_global_mutex = QVTHREAD_MUTEX_INITIALIZER;
std::atomic<TNAgent_Thread_Manager_Base *> g_instance{nullptr};

const char *class_name = "TNAgent_Thread_Manager";

} // namespace

TNAgent_Thread_Manager_Base *TNAgent_Thread_Manager_Base::get_instance()
{
    TNAgent_Thread_Manager_Base *m = g_instance.load(std::memory_order_acquire);
    if (m != nullptr)
        return m;
    qvthread_mutex_lock(&g_global_mutex);
    m = g_instance.load(std::memory_order_relaxed);
    if (m == nullptr) {
        m = new (std::nothrow) TNAgent_Thread_Manager_Win();
        if (m == nullptr) {
            qvthread_mutex_unlock(&g_global_mutex);
            TraceScope ts(TNA_SUBSYS_AGENT, class_name, "get_instance");
            ts.trace(1, "get_instance returning NULL!");
            // A failure must not end the process with the status of success.
            pfm_exit(TNA_EXIT_START);
        }
        g_instance.store(m, std::memory_order_release);
    }
    qvthread_mutex_unlock(&g_global_mutex);
    return m;
}

void TNAgent_Thread_Manager_Base::discard_instance()
{
    qvthread_mutex_lock(&g_global_mutex);
    TNAgent_Thread_Manager_Base *m = g_instance.exchange(nullptr, std::memory_order_acq_rel);
    qvthread_mutex_unlock(&g_global_mutex);
    if (m == nullptr)
        return;
    // Shutdown takes the global mutex itself.
    m->set_should_exit();
    m->lock_mutex();
    bool terminated = m->terminated_;
    m->unlock_mutex();
    if (!terminated)
        m->terminate();
    delete m;
}

TNAgent_Thread_Manager_Base::TNAgent_Thread_Manager_Base()
{
    pthread_cond_init(&manager_cond_, nullptr);
    pthread_cond_init(&queue_cond_, nullptr);
    qvthread_mutex_init(&queue_mutex_);
}

TNAgent_Thread_Manager_Base::~TNAgent_Thread_Manager_Base()
{
    cleanup_shutdown_pipes();
    // Work never run is still owned by the queues.
    for (TNAgent_Request *r : foreground_)
        delete r;
    for (TNAgent_Request *r : background_)
        delete r;
    qvthread_mutex_destroy(&queue_mutex_);
    pthread_cond_destroy(&manager_cond_);
    pthread_cond_destroy(&queue_cond_);
}

// ---- lock wrappers ----

void TNAgent_Thread_Manager_Base::lock_mutex()
{
    qvthread_mutex_lock(&g_global_mutex);
}

void TNAgent_Thread_Manager_Base::unlock_mutex()
{
    qvthread_mutex_unlock(&g_global_mutex);
}

void TNAgent_Thread_Manager_Base::lock_queue()
{
    qvthread_mutex_lock(&queue_mutex_);
}

void TNAgent_Thread_Manager_Base::unlock_queue()
{
    qvthread_mutex_unlock(&queue_mutex_);
}

void TNAgent_Thread_Manager_Base::cond_wait()
{
    qvthread_cond_wait(&manager_cond_, &g_global_mutex);
}

void TNAgent_Thread_Manager_Base::cond_broadcast()
{
    lock_mutex();
    pthread_cond_broadcast(&manager_cond_);
    unlock_mutex();
    // A worker that looked at the queues before the exit flag was set is on
    // the idle list by now (it parks in the same hold of the queue mutex as
    // its look); one that looks later sees the flag and does not park.
    lock_queue();
    for (Idle_Worker *w : idle_)
        sem_post(&w->wake);
    idle_.clear();
    unlock_queue();
}

void TNAgent_Thread_Manager_Base::queue_cond_wait()
{
    qvthread_cond_wait(&queue_cond_, &queue_mutex_);
}

void TNAgent_Thread_Manager_Base::queue_cond_broadcast()
{
    pthread_cond_broadcast(&queue_cond_);
}

void TNAgent_Thread_Manager_Base::pending_thread()
{
    lock_queue();
    pending_++;
    unlock_queue();
}

void TNAgent_Thread_Manager_Base::failed_thread()
{
    lock_queue();
    pending_--;
    queue_cond_broadcast();
    unlock_queue();
}

// ---- shutdown pipes ----

void TNAgent_Thread_Manager_Base::cb_do_nothing(int fd, void *)
{
    TraceScope ts(TNA_SUBSYS_AGENT, class_name, "cb_do_nothing");
    ts.trace(4, "shutdown pipe %d readable", fd);
}

int TNAgent_Thread_Manager_Base::make_shutdown_pipes()
{
    TraceScope ts(TNA_SUBSYS_AGENT, class_name, "make_shutdown_pipes");
    int pair[2];
    if (sysutl_pipe(0, pair) != 0) {
        ts.trace(1, "pipe() failed: %s", strerror(errno));
        return TNA_E_PIPES;
    }
    if (sysutl_set_cloexec_other(pair[0], 1) != 0 || sysutl_set_cloexec_other(pair[1], 1) != 0 ||
        !rt_handle_fd(RT_FD_READ, &TNAgent_Thread_Manager_Base::cb_do_nothing, pair[0], this)) {
        ts.trace(1, "cloexec or rt_handle_fd() failed");
        sysutl_pipe_close(pair[0]);
        sysutl_pipe_close(pair[1]);
        return TNA_E_PIPES;
    }
    std::lock_guard<std::mutex> guard(pipe_mutex_);
    pipe_read_.store(pair[0]);
    pipe_write_ = pair[1];
    return 0;
}

void TNAgent_Thread_Manager_Base::cleanup_shutdown_pipes()
{
    int read_end, write_end;
    {
        std::lock_guard<std::mutex> guard(pipe_mutex_);
        read_end = pipe_read_.exchange(-1);
        write_end = pipe_write_;
        pipe_write_ = -1;
    }
    if (read_end >= 0) {
        rt_unhandle_fd(RT_FD_READ, read_end);
        sysutl_pipe_close(read_end);
    }
    if (write_end >= 0)
        sysutl_pipe_close(write_end);
}

// ---- start-up ----

int TNAgent_Thread_Manager_Base::initialize()
{
    return initialize(TNAgent_Config::getInstance()->get_num_opapi());
}

int TNAgent_Thread_Manager_Base::start_thread(TNAgent_QVThread *thread)
{
    TraceScope ts(TNA_SUBSYS_AGENT, class_name, "start_thread");
    if (thread == nullptr) {
        ts.trace(1, "Worker Thread could not be constructed! Exiting");
        return TNA_E_NO_OBJECT;
    }
    pending_thread();
    if (thread->start() != 0) {
        failed_thread();
        ts.trace(1, "Worker Thread could not be started! Exiting");
        delete thread;
        return TNA_E_THREAD_START;
    }
    return 0;
}

int TNAgent_Thread_Manager_Base::initialize(int pool_size)
{
    TraceScope ts(TNA_SUBSYS_AGENT, class_name, "initialize");
    lock_queue();
    if (initialized_) {
        unlock_queue();
        return 0;
    }
    int status = make_shutdown_pipes();
    if (status == 0)
        status = start_thread(new (std::nothrow) TNAgent_Request_Cleanup_Thread(this));
    if (status == 0) {
        ts.trace(2, "Starting %d OPAPI request handler threads.", pool_size);
        for (int i = 0; i < pool_size && status == 0; i++)
            status = start_thread(new (std::nothrow) TNAgent_Request_Handler_Thread(this));
        if (status == 0)
            initialized_ = true;
    }
    unlock_queue();
    // Shutdown takes the global mutex, which comes before the queue mutex.
    if (status != 0)
        set_should_exit();
    return status;
}

void TNAgent_Thread_Manager_Base::start_op(TNAgent_QVThread *thread)
{
    if (thread == nullptr)
        return;
    pending_thread();
    if (thread->start() != 0) {
        failed_thread();
        delete thread;
    }
}

// ---- registration and cleanup ----

void TNAgent_Thread_Manager_Base::register_thread(TNAgent_QVThread *)
{
    lock_queue();
    live_++;
    pending_--;
    queue_cond_broadcast();
    unlock_queue();
}

void TNAgent_Thread_Manager_Base::register_thread(TNAgent_Request_Handler_Thread *)
{
    lock_queue();
    pending_--;
    live_++;
    pool_++;
    queue_cond_broadcast();
    unlock_queue();
}

void TNAgent_Thread_Manager_Base::cleanup_thread(TNAgent_QVThread *thread, bool is_pool)
{
    TraceScope ts(TNA_SUBSYS_AGENT, class_name, "cleanup_thread");
    lock_queue();
    if (is_pool) {
        pool_--;
        ts.trace(4, "Pool thread exiting, new count: %d", pool_);
    }
    cleanup_.push_back(thread);
    queue_cond_broadcast();
    unlock_queue();
}

void TNAgent_Thread_Manager_Base::do_cleanup_locked()
{
    TraceScope ts(TNA_SUBSYS_AGENT, class_name, "do_cleanup_locked");
    while (!cleanup_.empty()) {
        TNAgent_QVThread *thread = cleanup_.front();
        cleanup_.pop_front();
        unlock_queue();
        ts.trace(4, "Deleting thread: %lx", static_cast<unsigned long>(thread->handle()));
        thread->join();
        delete thread;
        lock_queue();
        live_--;
        queue_cond_broadcast();
    }
}

void TNAgent_Thread_Manager_Base::do_cleanup(bool wait)
{
    lock_queue();
    for (;;) {
        do_cleanup_locked();
        if (!wait || should_exit())
            break;
        queue_cond_wait();
    }
    unlock_queue();
}

// ---- queues and the pool ----

void TNAgent_Thread_Manager_Base::process_request(TNAgent_Request *request)
{
    if (request == nullptr)
        return;
    // The flag is tested under the queue mutex: a request queued after the
    // shutdown drain has emptied the queues would never be answered.
    lock_queue();
    if (should_exit()) {
        unlock_queue();
        request->cancel_request();
        delete request;
        return;
    }
    if (request->is_foreground())
        foreground_.push_back(request);
    else
        background_.push_back(request);
    Idle_Worker *idle = take_idle_locked(request->is_foreground());
    unlock_queue();
    if (idle != nullptr)
        wake_worker(idle);
}

void TNAgent_Thread_Manager_Base::promote_dependency(TNAgent_Request *wanted)
{
    TraceScope ts(TNA_SUBSYS_AGENT, class_name, "promote_dependency");
    lock_queue();
    TNAgent_Request *moved = nullptr;
    for (auto it = background_.begin(); it != background_.end(); ++it) {
        if (wanted->is_equivalent(*it)) {
            ts.trace(4, "promoting equivalent request %p (wanted by %p)",
                     static_cast<void *>(*it), static_cast<void *>(wanted));
            moved = *it;
            foreground_.push_back(*it);
            background_.erase(it);
            break;
        }
    }
    // Nothing moved: a worker woken now would find what it found before.
    Idle_Worker *idle = moved != nullptr ? take_idle_locked(true) : nullptr;
    unlock_queue();
    if (idle != nullptr)
        wake_worker(idle);
}

bool TNAgent_Thread_Manager_Base::may_run_locked(bool foreground, bool from_pool) const
{
    if (!from_pool || should_exit())
        return true;
    if (foreground)
        return foreground_running_ < pool_ - 1 || pool_ == 1;
    return background_running_ < pool_ - 1;
}

TNAgent_Thread_Manager_Base::Idle_Worker *TNAgent_Thread_Manager_Base::take_idle_locked(bool foreground_queue)
{
    // A busy worker takes the next item itself when it is done, and so does
    // the worker whose end frees a place under the pool rule: only an item
    // the pool may start now needs an idle worker woken. The queue decides,
    // not the item's kind: a promoted background item is taken from the
    // foreground queue under the foreground rule. The one that went
    // idle last is woken: it has waited the shortest time, so its processor
    // is the likeliest to be awake and its cache warm (waking the one idle
    // longest, in turn, made every request pay a cold wake-up).
    if (idle_.empty() || !may_run_locked(foreground_queue, true))
        return nullptr;
    Idle_Worker *worker = idle_.back();
    idle_.pop_back();
    return worker;
}

void TNAgent_Thread_Manager_Base::wake_worker(Idle_Worker *worker)
{
    // Taken off the idle list by its waker alone, and a post made before
    // the worker's wait has begun is kept: no lock is needed, so the waker
    // never waits for one (the requests of every client pass here).
    sem_post(&worker->wake);
}

TNAgent_Request *TNAgent_Thread_Manager_Base::pop_request(bool from_pool)
{
    lock_queue();
    TNAgent_Request *request = pop_locked(from_pool);
    unlock_queue();
    return request;
}

TNAgent_Request *TNAgent_Thread_Manager_Base::pop_locked(bool from_pool)
{
    TraceScope ts(TNA_SUBSYS_AGENT, class_name, "pop_request");
    bool fg_ok = may_run_locked(true, from_pool);
    bool bg_ok = may_run_locked(false, from_pool);
    ts.trace(5, "checking queues: pool %d fg %d bg %d fgok=%s, bgok=%s", pool_,
             foreground_running_, background_running_, fg_ok ? "true" : "false",
             bg_ok ? "true" : "false");
    TNAgent_Request *request = nullptr;
    if (fg_ok && !foreground_.empty()) {
        request = foreground_.front();
        foreground_.pop_front();
        ts.trace(5, "foreground queue not empty!, request is : %s", request->name());
    } else if (bg_ok && !background_.empty()) {
        request = background_.front();
        background_.pop_front();
        ts.trace(5, "lowpri queue not empty!, request is : %s", request->name());
    }
    if (request != nullptr && from_pool) {
        // Counted by the request's own kind: a promoted background item
        // still counts as background.
        if (request->is_foreground())
            foreground_running_++;
        else
            background_running_++;
    }
    return request;
}

TNAgent_Request *TNAgent_Thread_Manager_Base::pop_or_park(Idle_Worker *worker, bool *parked)
{
    lock_queue();
    TNAgent_Request *request = pop_locked(true);
    // Parked in the same hold of the queue mutex as the empty look, so a
    // request queued from now on finds this worker and wakes it.
    *parked = request == nullptr && !should_exit();
    if (*parked)
        idle_.push_back(worker);
    unlock_queue();
    return request;
}

void TNAgent_Thread_Manager_Base::mark_idle(TNAgent_Request *request)
{
    lock_queue();
    if (request->is_foreground()) {
        // Nothing waits for the foreground count to fall (only background
        // work is waited for): waking the cleanup thread for every client
        // request would cost a thread switch each time.
        foreground_running_--;
    } else {
        background_running_--;
        queue_cond_broadcast();
    }
    unlock_queue();
}

int TNAgent_Thread_Manager_Base::run_request(TNAgent_Request *request)
{
    try {
        return request->handle_request();
    } catch (...) {
        // A failing request must not take its worker (and the pool) with it.
        TraceScope ts(TNA_SUBSYS_AGENT, class_name, "pool_thread");
        ts.trace(1, "request %s ended by an exception", request->name());
        return TNA_E_FAILED;
    }
}

int TNAgent_Thread_Manager_Base::pool_thread(TNAgent_QVThread *thread)
{
    register_thread(static_cast<TNAgent_Request_Handler_Thread *>(thread));
    Idle_Worker me;
    sem_init(&me.wake, 0, 0);
    for (;;) {
        bool parked = false;
        TNAgent_Request *request = pop_or_park(&me, &parked);
        if (request == nullptr) {
            if (!parked)
                break; // shutting down, nothing left
            while (sem_wait(&me.wake) != 0 && errno == EINTR) {
            }
            continue;
        }
        int status = run_request(request);
        mark_idle(request);
        delete request;
        if (status == TNA_E_SHUTTING_DOWN) {
            set_should_exit();
            break;
        }
    }
    sem_destroy(&me.wake);
    cleanup_thread(thread, true);
    return 0;
}

void TNAgent_Thread_Manager_Base::wait_for_background()
{
    lock_queue();
    while (!background_.empty())
        queue_cond_wait();
    while (background_running_ > 0)
        queue_cond_wait();
    unlock_queue();
}

int TNAgent_Thread_Manager_Base::drop_background(int bound_ms)
{
    lock_queue();
    std::list<TNAgent_Request *> dropped;
    dropped.swap(background_);
    unlock_queue();
    // Cancelled outside the queue mutex: a cancel wakes waiters of its own.
    for (TNAgent_Request *request : dropped) {
        request->cancel_request();
        delete request;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += bound_ms / 1000;
    deadline.tv_nsec += static_cast<long>(bound_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    int status = 0;
    lock_queue();
    while (background_running_ > 0 && status == 0)
        if (qvthread_cond_timedwait(&queue_cond_, &queue_mutex_, &deadline) == ETIMEDOUT)
            status = background_running_ > 0 ? TNA_E_WAIT_TIMEOUT : 0;
    unlock_queue();
    return status;
}

// ---- shutdown ----

void TNAgent_Thread_Manager_Base::set_should_exit()
{
    should_exit_.store(true, std::memory_order_release);
    rt_shutdown();
    post_shutdown_notice();
    request_budget_.close();
    cond_broadcast();
    lock_queue();
    queue_cond_broadcast();
    unlock_queue();
}

void TNAgent_Thread_Manager_Base::drain_incomplete()
{
    lock_mutex();
    for (;;) {
        TNAgent_Request *request = pop_request(false);
        if (request == nullptr)
            break;
        unlock_mutex();
        request->cancel_request();
        lock_mutex();
        delete request;
    }
    unlock_mutex();
    lock_queue();
    while (background_running_ > 0)
        queue_cond_wait();
    queue_cond_broadcast();
    unlock_queue();
}

void TNAgent_Thread_Manager_Base::wait_for_terminate()
{
    lock_mutex();
    while (!terminated_)
        cond_wait();
    unlock_mutex();
}

void TNAgent_Thread_Manager_Base::terminate()
{
    TraceScope ts(TNA_SUBSYS_AGENT, class_name, "terminate");
    lock_mutex();
    terminated_ = true;
    pthread_cond_broadcast(&manager_cond_);
    unlock_mutex();

    lock_queue();
    if (initialized_) {
        PFM_ASSERT(should_exit());
        ts.trace(2, "started with %d live and %d pending", live_, pending_);
        while (live_ + pending_ > 0) {
            do_cleanup_locked();
            if (live_ + pending_ > 0) {
                ts.trace(2, "waiting for %d live and %d pending", live_, pending_);
                queue_cond_wait();
            }
        }
    }
    unlock_queue();
    cleanup_shutdown_pipes();
}

TNAgent_Thread_Manager_Base::Counts TNAgent_Thread_Manager_Base::counts()
{
    lock_queue();
    Counts c = {live_, pending_, pool_, background_running_, foreground_running_,
                foreground_.size(), background_.size()};
    unlock_queue();
    return c;
}
