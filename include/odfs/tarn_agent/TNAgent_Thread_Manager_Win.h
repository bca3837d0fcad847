// The concrete thread manager: adds the shutdown event (set once, never
// reset) on which every wait for input also waits.
#ifndef ODFS_TARN_AGENT_TNAGENT_THREAD_MANAGER_WIN_H
#define ODFS_TARN_AGENT_TNAGENT_THREAD_MANAGER_WIN_H

#include <atomic>

#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"

// Handles a wait for input may watch besides the shutdown event.
#define TNA_MAX_WAIT_HANDLES 63
// The connection handler's wait: its 63 listener instances and the listener
// itself, which it keeps watching when every instance holds a client.
#define TNA_MAX_LISTEN_HANDLES (TNA_MAX_WAIT_HANDLES + 1)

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
    // The same with the time-out in milliseconds (negative for none) and up
    // to TNA_MAX_LISTEN_HANDLES handles.
    int wait_for_input_ms(const int *handles, int count, int *ready, int timeout_ms);

    int shutdown_event() const { return event_fd_; }

    // Peers the pipes turned away. Each is traced where it happens and
    // counted here, so that tests can read what the trace says.
    enum Pipe_Event {
        PIPE_REFUSED_PEER,     // a peer of another user reached a pipe
        PIPE_ANNOUNCE_TIMEOUT, // an announcement not complete within its limit
        PIPE_ANNOUNCE_DROPPED, // the oldest pending announcement, for a new client
        PIPE_REPLY_TIMEOUT,    // a client that did not take its reply in time
        PIPE_EVENTS
    };
    void count_pipe_event(Pipe_Event event, unsigned n = 1);
    unsigned pipe_events(Pipe_Event event) const;

private:
    int wait_handles(const int *handles, int count, int *ready, int timeout_ms, int max_count);

    int event_fd_ = -1;
    std::atomic<unsigned> pipe_events_[PIPE_EVENTS] = {};
};

#endif
