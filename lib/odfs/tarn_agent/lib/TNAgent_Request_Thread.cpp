// Request threads: registered with the manager, cleaned up by it.
#include "odfs/tarn_agent/TNAgent_Request_Thread.h"

#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"

TNAgent_Request_Thread::TNAgent_Request_Thread(TNAgent_Thread_Manager_Base *manager)
    : manager_(manager)
{
    pthread_cond_init(&cond_, nullptr);
    pthread_mutex_init(&mutex_, nullptr);
}

TNAgent_Request_Thread::~TNAgent_Request_Thread()
{
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
}

TNAgent_Thread_Manager_Base *TNAgent_Request_Thread::manager()
{
    // A thread built without a manager falls back to the process-wide one, which get_instance
    // creates on first use.
    return manager_ ? manager_ : TNAgent_Thread_Manager_Base::get_instance();
}

int TNAgent_Request_Thread::run()
{
    TNAgent_Thread_Manager_Base *m = manager();
    // The cast selects the overload that moves one thread from pending_ to live_ and leaves pool_
    // alone, so this thread does not count in the pool rule.
    m->register_thread(static_cast<TNAgent_QVThread *>(this));
    int status = execute();
    m->push_into_cleanup_queue(this);
    return status;
}

void TNAgent_Request_Thread::add_outstanding()
{
    pthread_mutex_lock(&mutex_);
    outstanding_++;
    pthread_mutex_unlock(&mutex_);
}

void TNAgent_Request_Thread::remove_outstanding()
{
    pthread_mutex_lock(&mutex_);
    // Going from 2 to 1 wakes nobody; going from 1 to 0 wakes every waiter.
    if (--outstanding_ <= 0)
        pthread_cond_broadcast(&cond_);
    pthread_mutex_unlock(&mutex_);
}

void TNAgent_Request_Thread::wait_for_no_outstanding()
{
    pthread_mutex_lock(&mutex_);
    // Tested again after each wake-up, since a wait can end spuriously or a new add_outstanding
    // can come first.
    while (outstanding_ > 0)
        pthread_cond_wait(&cond_, &mutex_);
    pthread_mutex_unlock(&mutex_);
}

int TNAgent_Request_Thread::outstanding()
{
    pthread_mutex_lock(&mutex_);
    int n = outstanding_;
    pthread_mutex_unlock(&mutex_);
    return n;
}
