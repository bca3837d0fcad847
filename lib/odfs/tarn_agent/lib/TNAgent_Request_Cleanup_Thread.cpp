// The cleanup thread: joins finished threads until shutdown, then hands
// itself to the manager, which joins it last.
#include "odfs/tarn_agent/TNAgent_Request_Cleanup_Thread.h"

#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"

int TNAgent_Request_Cleanup_Thread::run()
{
    manager_->register_thread(static_cast<TNAgent_QVThread *>(this));
    manager_->do_cleanup(true);
    manager_->push_into_cleanup_queue(this);
    return 0;
}
