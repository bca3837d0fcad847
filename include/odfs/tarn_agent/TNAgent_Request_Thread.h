// Base of the threads that serve one source of requests (a client's pipe,
// the driver, an update): run registers with the thread manager, returns
// execute()'s value and hands the thread to the manager's cleanup. Started
// with the manager's start_op.
#ifndef ODFS_TARN_AGENT_TNAGENT_REQUEST_THREAD_H
#define ODFS_TARN_AGENT_TNAGENT_REQUEST_THREAD_H

#include <pthread.h>

#include "odfs/tarn_agent/TNAgent_QVThread.h"

class TNAgent_Thread_Manager_Base;

class TNAgent_Request_Thread : public TNAgent_QVThread {
public:
    // A null manager means the process-wide one.
    explicit TNAgent_Request_Thread(TNAgent_Thread_Manager_Base *manager = nullptr);
    ~TNAgent_Request_Thread() override;

    int run() override;
    virtual int execute() = 0;

    // Requests of this thread still queued or running; the thread waits for
    // none before it ends.
    void add_outstanding();
    void remove_outstanding();
    void wait_for_no_outstanding();
    int outstanding();

protected:
    TNAgent_Thread_Manager_Base *manager();

private:
    TNAgent_Thread_Manager_Base *manager_;
    int outstanding_ = 0;
    pthread_cond_t cond_;
    pthread_mutex_t mutex_;
};

#endif
