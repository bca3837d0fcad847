// The concrete thread manager: adds the shutdown event (set once, never
// reset) on which every wait for input also waits.
#ifndef ODFS_TARN_AGENT_TNAGENT_THREAD_MANAGER_WIN_H
#define ODFS_TARN_AGENT_TNAGENT_THREAD_MANAGER_WIN_H

#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"

// Handles a wait for input may watch besides the shutdown event.
#define TNA_MAX_WAIT_HANDLES 63

class TNAgent_Thread_Manager_Win : public TNAgent_Thread_Manager_Base {
public:
    TNAgent_Thread_Manager_Win();
    ~TNAgent_Thread_Manager_Win() override;

    void post_shutdown_notice() override;

    // Waits until one of the handles is readable or the shutdown event is
    // set: 0 with its 0-based index, 20038 at shutdown, 20039 after the
    // time-out (seconds, 0 for none), 20040 when the wait fails, 20031 for
    // more than 63 handles.
    int wait_for_input(const int *handles, int count, int *ready, int timeout_seconds);

    int shutdown_event() const { return event_fd_; }

private:
    int event_fd_ = -1;
};

#endif
