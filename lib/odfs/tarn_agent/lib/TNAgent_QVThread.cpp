// Thread base of the agent.
#include "odfs/tarn_agent/TNAgent_QVThread.h"

#include <cstdint>

#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TraceScope.h"

TNAgent_QVThread::TNAgent_QVThread()
{
    qvthread_set_null(&handle_);
}

TNAgent_QVThread::~TNAgent_QVThread() = default;

int TNAgent_QVThread::start()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_QVThread", "start");
    // Once running, the thread may finish and be joined and deleted by the
    // manager at any moment: the new thread waits on start_mutex_ until its
    // handle is stored, and nothing of the object is touched afterwards.
    std::unique_lock<std::mutex> hold(start_mutex_);
    qvthread_t handle;
    int err = qvthread_create(&handle, nullptr, &TNAgent_QVThread::startThread, this);
    if (err != 0) {
        ts.trace(1, "Error %d in start thread", err);
        return err;
    }
    handle_ = handle;
    started_ = true;
    return 0;
}

void *TNAgent_QVThread::startThread(void *arg)
{
    if (arg == nullptr)
        return nullptr;
    TNAgent_QVThread *thread = static_cast<TNAgent_QVThread *>(arg);
    {
        std::lock_guard<std::mutex> started(thread->start_mutex_);
    }
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_QVThread", "startThread");
    ts.trace(4, "forked thread %lx", static_cast<unsigned long>(qvthread_self()));
    int status;
    try {
        status = thread->run();
    } catch (...) {
        // An exception must not end the process from a thread entry.
        ts.trace(1, "thread ended by an exception");
        status = TNA_E_FAILED;
    }
    thread->run_status_ = status;
    ts.trace(4, "thread exiting, run status: %d", status);
    return reinterpret_cast<void *>(static_cast<intptr_t>(status));
}

int TNAgent_QVThread::join()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_QVThread", "join");
    if (started_) {
        int err = qvthread_join(handle_, nullptr);
        if (err != 0)
            ts.trace(1, "Error in join thread for thread id : %d", err);
        started_ = false;
    }
    ts.trace(4, "joined thread %lx, return status: %d", static_cast<unsigned long>(handle_),
             run_status_);
    return run_status_;
}
