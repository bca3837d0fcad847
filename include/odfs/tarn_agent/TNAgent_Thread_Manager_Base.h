// The thread manager: it starts, counts, joins and deletes the agent's
// threads, holds the foreground queue and the low-priority list served by
// the worker pool, and owns the shutdown signals that wake every waiting
// thread.
//
// The pool rule: at most pool - 1 workers run foreground work and at most
// pool - 1 run background work, so one worker stays free for the other
// kind; with one worker, background work waits until shutdown has begun.
//
// Locks: the process-wide global mutex (singleton, the terminated flag)
// before the queue mutex (queues, counts, cleanup list, idle workers).
// Neither is held while a request runs or a thread is joined. An idle
// worker waits on a semaphore of its own, so queueing a request takes no
// lock but the queue mutex.
#ifndef ODFS_TARN_AGENT_TNAGENT_THREAD_MANAGER_BASE_H
#define ODFS_TARN_AGENT_TNAGENT_THREAD_MANAGER_BASE_H

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <vector>

#include "ks/qvthread.h"
#include "odfs/tarn_agent/TNAgent_Request_Budget.h"

class TNAgent_QVThread;
class TNAgent_Request;
class TNAgent_Request_Handler_Thread;

class TNAgent_Thread_Manager_Base {
public:
    // The process-wide manager (a TNAgent_Thread_Manager_Win), made on the
    // first call; the process ends when it cannot be made.
    static TNAgent_Thread_Manager_Base *get_instance();
    // Ends the process-wide manager (exit flag, terminate) and deletes it,
    // so that the next get_instance makes a new one: a process that serves
    // one view after another (as the tests do) starts each with its own
    // pool. No thread may use the old manager afterwards.
    static void discard_instance();

    virtual ~TNAgent_Thread_Manager_Base();
    TNAgent_Thread_Manager_Base(const TNAgent_Thread_Manager_Base &) = delete;
    TNAgent_Thread_Manager_Base &operator=(const TNAgent_Thread_Manager_Base &) = delete;

    // Wakes threads that wait for input and the run loop.
    virtual void post_shutdown_notice() = 0;

    // Shutdown pipes, the cleanup thread and "tarnNumOpapi" workers; 0 when
    // already done. 20010, 20003 or 20041 (shutdown has then begun).
    int initialize();
    int initialize(int pool_size);

    // Queues a work item (cancelled and deleted at once while exiting).
    void process_request(TNAgent_Request *request);
    // Moves the first queued low-priority item the wanted request finds
    // equivalent to the foreground queue (at most one), then wakes an idle
    // worker if one may run it now.
    void promote_dependency(TNAgent_Request *wanted);
    // Blocks until the low-priority list is empty and no background work runs.
    void wait_for_background();
    // Cancels and deletes the low-priority items not yet begun (whoever
    // waits on one is told), then waits until no background work runs: 0,
    // or 20039 (TNA_E_WAIT_TIMEOUT) when some still runs after bound_ms.
    int drop_background(int bound_ms);
    // Starts a thread the manager will join and delete; one that cannot be
    // started is deleted at once.
    void start_op(TNAgent_QVThread *thread);

    // Shutdown: sets the exit flag, stops the run loop, posts the shutdown
    // notice and wakes idle workers and the cleanup thread. Any thread, any
    // number of times, with no manager lock held.
    void set_should_exit();
    bool should_exit() const { return should_exit_.load(std::memory_order_acquire); }
    // Cancels and deletes every queued request, then waits until no
    // background request runs.
    void drain_incomplete();
    // Waits until terminate has run.
    void wait_for_terminate();
    // The connection handler's last act: releases wait_for_terminate, then
    // joins every managed thread and closes the shutdown pipes. Must not run
    // on a thread the manager counts (start such a caller with start(), not
    // start_op), or it would wait for itself.
    void terminate();

    // Finished threads.
    void cleanup_thread(TNAgent_QVThread *thread, bool is_pool);
    void push_into_cleanup_queue(TNAgent_QVThread *thread) { cleanup_thread(thread, false); }
    void do_cleanup(bool wait);
    void do_cleanup_locked();
    void register_thread(TNAgent_QVThread *thread);
    void register_thread(TNAgent_Request_Handler_Thread *thread);

    // The pool.
    TNAgent_Request *pop_request(bool from_pool);
    void mark_idle(TNAgent_Request *request);
    int pool_thread(TNAgent_QVThread *thread);

    struct Counts {
        int live, pending, pool, background_running, foreground_running;
        size_t foreground_queued, background_queued;
    };
    Counts counts();
    int shutdown_read_end() const { return pipe_read_; }

    // The request text held by all the clients' request threads and their
    // queued and running requests together; closed by set_should_exit.
    TNAgent_Request_Budget &request_budget() { return request_budget_; }

protected:
    TNAgent_Thread_Manager_Base();

    void lock_mutex();
    void unlock_mutex();
    void lock_queue();
    void unlock_queue();
    void cond_wait();
    void cond_broadcast();
    void queue_cond_wait();
    void queue_cond_broadcast();
    void pending_thread();
    void failed_thread();
    int make_shutdown_pipes();
    void cleanup_shutdown_pipes();
    static void cb_do_nothing(int fd, void *manager);

    // The write end is used by any thread that posts the shutdown notice
    // and closed by the thread that terminates the manager: both under
    // pipe_mutex_ (innermost), so a notice never goes to a closed or reused
    // descriptor. The read end is only published atomically.
    std::mutex pipe_mutex_;
    std::atomic<int> pipe_read_{-1};
    int pipe_write_ = -1;

private:
    // 0, 20003 or 20041; never calls set_should_exit (the caller does, once
    // the queue mutex is released).
    int start_thread(TNAgent_QVThread *thread);
    int run_request(TNAgent_Request *request);
    // A pool worker with no work: it waits on its own semaphore, posted
    // by whoever takes it off the idle list (a new request, or shutdown).
    struct Idle_Worker {
        sem_t wake;
    };
    // Under the queue mutex: whether the pool rule lets work of this kind
    // start now; the idle worker to wake for an item just put on one of the
    // queues, taken off the idle list (none when none waits or the item
    // must wait anyway).
    bool may_run_locked(bool foreground, bool from_pool) const;
    Idle_Worker *take_idle_locked(bool foreground_queue);
    TNAgent_Request *pop_locked(bool from_pool);
    // The pool worker's look for work: when it finds none it joins the idle
    // list (*parked) unless the manager is exiting.
    TNAgent_Request *pop_or_park(Idle_Worker *worker, bool *parked);
    // Wakes a worker taken off the idle list; no manager lock held.
    void wake_worker(Idle_Worker *worker);

    std::deque<TNAgent_Request *> foreground_;
    std::list<TNAgent_Request *> background_;
    std::deque<TNAgent_QVThread *> cleanup_;
    pthread_cond_t manager_cond_;
    pthread_cond_t queue_cond_;
    qvthread_mutex_t queue_mutex_;
    bool initialized_ = false;
    std::atomic<bool> should_exit_{false};
    bool terminated_ = false;
    int live_ = 0;
    int pending_ = 0;
    int pool_ = 0;
    int background_running_ = 0;
    int foreground_running_ = 0;
    // Idle pool workers, the last to go idle at the back; under the queue
    // mutex.
    std::vector<Idle_Worker *> idle_;
    TNAgent_Request_Budget request_budget_;
};

#endif
