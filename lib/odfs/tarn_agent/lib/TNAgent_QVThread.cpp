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
    int err = qvthread_create(&handle_, nullptr, &TNAgent_QVThread::startThread, this);
    if (err != 0) {
        ts.trace(1, "Error %d in start thread", err);
        return err;
    }
    started_ = true;
    ts.trace(4, "forked thread %lx", static_cast<unsigned long>(handle_));
    return 0;
}

void *TNAgent_QVThread::startThread(void *arg)
{
    if (arg == nullptr)
        return nullptr;
    TNAgent_QVThread *thread = static_cast<TNAgent_QVThread *>(arg);
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_QVThread", "startThread");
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
