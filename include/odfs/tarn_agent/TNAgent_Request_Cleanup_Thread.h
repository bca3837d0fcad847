// The thread that joins and deletes finished threads for the manager.
#ifndef ODFS_TARN_AGENT_TNAGENT_REQUEST_CLEANUP_THREAD_H
#define ODFS_TARN_AGENT_TNAGENT_REQUEST_CLEANUP_THREAD_H

#include "odfs/tarn_agent/TNAgent_QVThread.h"

class TNAgent_Thread_Manager_Base;

class TNAgent_Request_Cleanup_Thread : public TNAgent_QVThread {
public:
    explicit TNAgent_Request_Cleanup_Thread(TNAgent_Thread_Manager_Base *manager)
        : manager_(manager)
    {
    }
    int run() override;

private:
    TNAgent_Thread_Manager_Base *manager_;
};

#endif
