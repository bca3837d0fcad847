// Base of every thread class of the agent: a thread handle and the status
// its run returned. The thread manager starts, joins and deletes them.
#ifndef ODFS_TARN_AGENT_TNAGENT_QVTHREAD_H
#define ODFS_TARN_AGENT_TNAGENT_QVTHREAD_H

#include <mutex>

#include "ks/qvthread.h"

class TNAgent_QVThread {
public:
    TNAgent_QVThread();
    virtual ~TNAgent_QVThread();
    TNAgent_QVThread(const TNAgent_QVThread &) = delete;
    TNAgent_QVThread &operator=(const TNAgent_QVThread &) = delete;

    // The thread's body; its result becomes the run status.
    virtual int run() = 0;

    // 0, or the thread-creation error.
    int start();
    // Waits for the thread; returns its run status.
    int join();
    int run_status() const { return run_status_; }
    qvthread_t handle() const { return handle_; }

    // Thread entry: runs run() and keeps its result. An exception leaving
    // run() ends only this thread, with status 20001.
    static void *startThread(void *thread);

private:
    std::mutex start_mutex_; // held by start() until the handle is stored
    qvthread_t handle_;
    bool started_ = false;
    int run_status_ = 0;
};

#endif
