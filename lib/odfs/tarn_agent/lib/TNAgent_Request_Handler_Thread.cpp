// A pool worker: its whole life is the manager's pool loop.
#include "odfs/tarn_agent/TNAgent_Request_Handler_Thread.h"

#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"

int TNAgent_Request_Handler_Thread::run()
{
    return manager_->pool_thread(this);
}
