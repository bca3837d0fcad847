#include "odfs/tarn_agent/TNAgent_Conn_Handler_Win.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "odfs/tarn_agent/TNAgent_Request_Handler_Win.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Win.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {
const char *kClass = "TNAgent_Conn_Handler";
// An announcing client that stalls inside its message is dropped after this.
const int kAnnounceMs = 10000;

void close_chan(platform_chan_t *c)
{
    if (c->fd >= 0)
        platform_chan_close(c);
}
} // namespace

TNAgent_Conn_Handler_Win::TNAgent_Conn_Handler_Win(const TNAgent_View *view,
                                                   TNAgent_Thread_Manager_Base *manager)
    : TNAgent_Conn_Handler_Base(view, manager)
{
    for (auto &c : instances_)
        c = platform_chan_t{-1, -1, -1, 0, 0, 0};
}

TNAgent_Conn_Handler_Win::~TNAgent_Conn_Handler_Win()
{
    close_instances();
    platform_listener_close(&listener_);
}

int TNAgent_Conn_Handler_Win::shutdown_fd()
{
    auto *m = dynamic_cast<TNAgent_Thread_Manager_Win *>(manager());
    return m ? m->shutdown_event() : -1;
}

void TNAgent_Conn_Handler_Win::close_instances()
{
    for (auto &c : instances_)
        close_chan(&c);
}

std::string TNAgent_Conn_Handler_Win::client_pipe_name(const char *kind, const std::string &pid) const
{
    return "\\\\.\\pipe\\" + view_->get_view_uuid() + "\\" + kind + "_" + pid;
}

int TNAgent_Conn_Handler_Win::create_pipe(const std::string &name, platform_listener_t *pipe)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "create_pipe");
    ts.trace(4, "Creating pipe %s", name.c_str());
    int rc = platform_listen(name.c_str(), pipe);
    if (rc != 0) {
        ts.trace(1, "Unable to create listener %s (%d)", name.c_str(), rc);
        return TNA_E_PIPES;
    }
    ts.trace(4, "Created pipe %s", name.c_str());
    return 0;
}

int TNAgent_Conn_Handler_Win::setup_listener()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "setup_listener");
    if (listener_.fd < 0 && create_pipe(listener_name_, &listener_) != 0) {
        ts.trace(1, "Unable to create listener #%d %s", 0, listener_name_.c_str());
        return TNA_E_PIPES;
    }
    ts.trace(4, "Waiting for client connection");
    int status = connect_listener_pipes();
    if (status == TNA_E_WAIT_SHUTDOWN) {
        close_instances();
        return status;
    }
    if (status != 0)
        return status;
    ts.trace(2, "%s client connected", listener_name_.c_str());
    client_connected_ = true;
    return 0;
}

int TNAgent_Conn_Handler_Win::connect_listener_pipes()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "connect_listener_pipes");
    ready_ = -1;
    auto *m = dynamic_cast<TNAgent_Thread_Manager_Win *>(manager());
    if (!m)
        return TNA_E_MISSING;
    for (;;) {
        // Waits on the held clients and, while an instance is free, on
        // the listener: at most 63 handles besides the shutdown event.
        int handles[tna_listener_instances];
        int index[tna_listener_instances];
        int n = 0, free_slot = -1;
        for (int i = 0; i < tna_listener_instances; ++i) {
            if (instances_[i].fd >= 0) {
                index[n] = i;
                handles[n++] = instances_[i].fd;
            } else if (free_slot < 0) {
                free_slot = i;
            }
        }
        if (free_slot >= 0) {
            index[n] = -1;
            handles[n++] = listener_.fd;
        }
        int ready = -1;
        int status = m->wait_for_input(handles, n, &ready, 0);
        if (status != 0)
            return status;
        if (index[ready] >= 0) {
            ready_ = index[ready];
            return 0;
        }
        platform_listener_t lst = listener_;
        lst.shutdown_fd = m->shutdown_event();
        platform_chan_t &c = instances_[free_slot];
        int rc = platform_accept(&lst, &c);
        if (rc == ECANCELED)
            return TNA_E_WAIT_SHUTDOWN;
        if (rc != 0) {
            // A client that came and went, or one of another user: only
            // that client is lost.
            ts.trace(1, "No client while connecting named pipe %d: %s", free_slot, strerror(rc));
            close_chan(&c);
            continue;
        }
        platform_chan_set_wait(&c, m->shutdown_event(), kAnnounceMs);
    }
}

int TNAgent_Conn_Handler_Win::handle_connection()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "handle_connection");
    if (ready_ < 0 || ready_ >= tna_listener_instances) {
        ts.trace(1, "Internal error, improper ready value %d", ready_);
        return TNA_E_NO_CLIENT;
    }
    int status = handle_connection_pipe(&instances_[ready_]);
    // Disconnect: the instance is free for the next client.
    close_chan(&instances_[ready_]);
    ready_ = -1;
    return status;
}

int TNAgent_Conn_Handler_Win::get_connection_request(std::string &text, platform_chan_t *instance)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_connection_request");
    ts.trace(4, "[Windows]Waiting for connection");
    char buf[4096] = {};
    size_t got = 0;
    int rc = platform_chan_read(instance, buf, sizeof buf - 1, &got);
    if (rc == ECANCELED)
        return TNA_E_WAIT_SHUTDOWN;
    if (rc != 0 && rc != PLATFORM_MORE_DATA) {
        ts.trace(1, "ReadFile() failure: [%d] %s", rc, strerror(rc));
        return TNA_E_ANNOUNCE;
    }
    text.assign(buf, strnlen(buf, got));
    ts.trace(4, "[Windows]Got %d bytes (%s)", static_cast<int>(got), text.c_str());
    return 0;
}

int TNAgent_Conn_Handler_Win::handle_connection_pipe(platform_chan_t *instance)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "handle_connection_pipe");
    ts.trace(4, "Getting connection request");
    std::string pid;
    int status = get_connection_request(pid, instance);
    if (status != 0) {
        ts.trace(1, "Error %d getting connection request", status);
        return status;
    }
    ts.trace(4, "PID is %s", pid.c_str());
    if (pid.empty()) {
        ts.trace(1, "Empty connection request");
        return TNA_E_NO_CLIENT;
    }
    // The text becomes part of two pipe names: a separator would put them
    // under another prefix.
    if (pid.size() > tna_max_pid_text || pid.find_first_of("/\\") != std::string::npos) {
        ts.trace(1, "Invalid connection request %s", pid.c_str());
        return TNA_E_NO_CLIENT;
    }
    TNAgent_Client *client = new TNAgent_Client;
    status = create_client_connections(pid, client);
    if (status != 0) {
        ts.trace(1, "Error %d creating client connections", status);
        delete client;
        return status;
    }
    manager()->start_op(new TNAgent_Request_Handler_Win(client, view_, manager()));
    return 0;
}

int TNAgent_Conn_Handler_Win::create_client_connections(const std::string &pid, TNAgent_Client *client)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "create_client_connections");
    std::string req = client_pipe_name("request", pid);
    ts.trace(4, "Request connection name %s", req.c_str());
    int status = create_pipe(req, &client->request.listener);
    if (status != 0) {
        ts.trace(1, "Error creating client request pipe (%d)", status);
        return status;
    }
    std::string rsp = client_pipe_name("response", pid);
    ts.trace(4, "Response connection name %s", rsp.c_str());
    status = create_pipe(rsp, &client->response.listener);
    if (status != 0) {
        ts.trace(1, "Error creating client response pipe (%d)", status);
        return status;
    }
    client->pid = pid;
    return 0;
}

int TNAgent_Conn_Handler_Win::nonblock_connect_pipe(TNAgent_Client::Pipe *pipe, int shutdown_fd, int timeout_ms)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "nonblock_connect_pipe");
    if (pipe->connected)
        return 0;
    platform_listener_t lst = pipe->listener;
    lst.shutdown_fd = shutdown_fd;
    lst.timeout_ms = timeout_ms;
    int rc = platform_accept(&lst, &pipe->chan);
    if (rc == ECANCELED)
        return TNA_E_WAIT_SHUTDOWN;
    if (rc == ETIMEDOUT)
        return TNA_E_WAIT_TIMEOUT;
    if (rc != 0) {
        ts.trace(1, "mysterious error [%d] %s while connecting named pipe", rc, strerror(rc));
        return TNA_E_PIPE_SETUP;
    }
    platform_chan_set_wait(&pipe->chan, shutdown_fd, -1);
    pipe->connected = true;
    platform_listener_close(&pipe->listener);
    return 0;
}
