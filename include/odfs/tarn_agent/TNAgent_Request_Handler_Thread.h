// A pool worker of the thread manager.
#ifndef ODFS_TARN_AGENT_TNAGENT_REQUEST_HANDLER_THREAD_H
#define ODFS_TARN_AGENT_TNAGENT_REQUEST_HANDLER_THREAD_H

#include "odfs/tarn_agent/TNAgent_QVThread.h"

// Ties a thread to the manager it serves: construction only stores the pointer, and run() executes
// once the inherited start() is called.
class TNAgent_Thread_Manager_Base;

class TNAgent_Request_Handler_Thread : public TNAgent_QVThread {
public:
    explicit TNAgent_Request_Handler_Thread(TNAgent_Thread_Manager_Base *manager)
        : manager_(manager)
    {
    }
    int run() override;

private:
    // Borrowed, since this class declares no destructor to delete it.
    TNAgent_Thread_Manager_Base *manager_;
};

#endif
