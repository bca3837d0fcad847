// The connection handler on the view's listener "\\.\pipe\<view uuid>\rlistener".
// Up to 63 announcing clients are held at once (the listener's instances)
// and their announcements are read side by side, so a client that stalls
// holds up no other: an announcement must be complete within 10 s of its
// accept, and when every instance holds one a new client takes the place of
// the oldest. A client announces itself with its process id text in one
// message, and the handler creates its "request_<pid>" and "response_<pid>"
// pipes under the same prefix and starts its request thread. Peers of
// another user are refused wherever they connect, and the wait goes on.
#ifndef ODFS_TARN_AGENT_TNAGENT_CONN_HANDLER_WIN_H
#define ODFS_TARN_AGENT_TNAGENT_CONN_HANDLER_WIN_H

#include <atomic>
#include <cstdint>
#include <string>

#include "odfs/tarn_agent/TNAgent_Client.h"
#include "odfs/tarn_agent/TNAgent_Conn_Handler_Base.h"
#include "platform/msgchan.h"

class TNAgent_Thread_Manager_Win;
class TraceScope;

// Listener instances.
const int tna_listener_instances = 63;
// Longest process id text accepted in an announcement.
const size_t tna_max_pid_text = 64;
// Time an announcement may take from its accept.
const int tna_announce_limit_ms = 10000;

class TNAgent_Conn_Handler_Win : public TNAgent_Conn_Handler_Base {
public:
    // A listener instance: an accepted client whose announcement is read
    // as it arrives.
    struct Instance {
        platform_chan_t chan;
        uint64_t serial;     // accept order: the lowest is the oldest
        int64_t deadline_ms; // steady-clock time by which the announcement must be whole
        size_t have;         // bytes of the announcement in buf
        bool complete;       // read whole, or its read failed: ready to serve
        int read_status;     // outcome of that read
        int64_t recheck_ms;  // left out of the wait until then (0: not)
        char buf[4096];
    };

    TNAgent_Conn_Handler_Win(const TNAgent_View *view, TNAgent_Thread_Manager_Base *manager = nullptr);
    ~TNAgent_Conn_Handler_Win() override;

    // Creates (binds) the listener now, so that a name another agent holds
    // fails before any client is promised service: 0, or 20010 with message
    // set to a sentence for the user naming the pipe and why. Called before
    // the thread starts; setup_listener opens the listener itself otherwise.
    int open_listener(std::string &message);

    int setup_listener() override;
    int handle_connection() override;

    // Creates a pipe that only one process may own; 20010 when it cannot,
    // with the system's error in *error when given.
    int create_pipe(const std::string &name, platform_listener_t *pipe, int *error = nullptr);
    // Accepts clients and reads their announcements side by side until one
    // is whole or its read failed (the ready instance; the oldest first):
    // 0, 20038 at shutdown, 20040.
    int connect_listener_pipes();
    // The announcement of a ready instance: 0 with the text, or 20013.
    int get_connection_request(std::string &text, Instance *instance);
    int handle_connection_pipe(Instance *instance);
    int create_client_connections(const std::string &pid, TNAgent_Client *client);

    // Waits for the client of a per-client pipe: 0, 20038 at shutdown (the
    // manager's shutdown event), 20039 after timeout_ms, 20012 for another
    // failure. A peer of another user is refused, traced and counted, and
    // the wait goes on. The pipe's name is freed once its client is
    // connected. A null manager: no shutdown event, nothing counted.
    static int nonblock_connect_pipe(TNAgent_Client::Pipe *pipe, TNAgent_Thread_Manager_Win *manager,
                                     int timeout_ms);

    // The pipe name of a client's request or response pipe.
    std::string client_pipe_name(const char *kind, const std::string &pid) const;

    // The announcement limit (tna_announce_limit_ms; tests shorten it).
    void set_announce_limit_ms(int ms) { announce_limit_ms_.store(ms > 0 ? ms : tna_announce_limit_ms); }

private:
    TNAgent_Thread_Manager_Win *win_manager();
    // Takes one waiting client into a free instance, or the oldest one.
    int accept_client(const TraceScope &ts, TNAgent_Thread_Manager_Win *m);
    void close_instances();

    platform_listener_t listener_ = {-1, -1, -1, 0};
    Instance instances_[tna_listener_instances];
    int ready_ = -1;
    uint64_t next_serial_ = 0;
    std::atomic<int> announce_limit_ms_{tna_announce_limit_ms};
};

#endif
