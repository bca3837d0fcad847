// The connection handler on the view's listener "\\.\pipe\<view uuid>\rlistener".
// Up to 63 announcing clients are held at once (the listener's instances);
// a client announces itself with its process id text in one message, and
// the handler creates its "request_<pid>" and "response_<pid>" pipes under
// the same prefix and starts its request thread.
#ifndef ODFS_TARN_AGENT_TNAGENT_CONN_HANDLER_WIN_H
#define ODFS_TARN_AGENT_TNAGENT_CONN_HANDLER_WIN_H

#include <string>

#include "odfs/tarn_agent/TNAgent_Client.h"
#include "odfs/tarn_agent/TNAgent_Conn_Handler_Base.h"
#include "platform/msgchan.h"

// Listener instances.
const int tna_listener_instances = 63;
// Longest process id text accepted in an announcement.
const size_t tna_max_pid_text = 64;

class TNAgent_Conn_Handler_Win : public TNAgent_Conn_Handler_Base {
public:
    TNAgent_Conn_Handler_Win(const TNAgent_View *view, TNAgent_Thread_Manager_Base *manager = nullptr);
    ~TNAgent_Conn_Handler_Win() override;

    int setup_listener() override;
    int handle_connection() override;

    // Creates a pipe that only one process may own; 20010 when it cannot.
    int create_pipe(const std::string &name, platform_listener_t *pipe);
    int connect_listener_pipes();
    int get_connection_request(std::string &text, platform_chan_t *instance);
    int handle_connection_pipe(platform_chan_t *instance);
    int create_client_connections(const std::string &pid, TNAgent_Client *client);

    // Waits for the client of a per-client pipe: 0, 20038 at shutdown,
    // 20039 after timeout_ms, 20012 for another failure. The pipe's name is
    // freed once its one client is connected.
    static int nonblock_connect_pipe(TNAgent_Client::Pipe *pipe, int shutdown_fd, int timeout_ms);

    // The pipe name of a client's request or response pipe.
    std::string client_pipe_name(const char *kind, const std::string &pid) const;

private:
    int shutdown_fd();
    void close_instances();

    platform_listener_t listener_ = {-1, -1, -1, 0};
    platform_chan_t instances_[tna_listener_instances];
    int ready_ = -1;
};

#endif
