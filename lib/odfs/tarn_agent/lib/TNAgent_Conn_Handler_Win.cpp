/*
 * Serves the listener pipe on which clients announce themselves with a short text, and opens a
 * request and a response pipe named after that text for each accepted one. A fixed set of
 * instances holds announcements still being read, so a slow client does not hold up the others.
 * setup_listener waits until one announcement is whole and leaves its index in ready_;
 * handle_connection then consumes that instance and frees it, so the two calls must alternate.
 * Each instance's serial gives its age, which decides both who is served first and who is
 * displaced.
 */
#include "odfs/tarn_agent/TNAgent_Conn_Handler_Win.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "odfs/tarn_agent/TNAgent_Request_Handler_Win.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Win.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "platform/objname.h"

namespace {
const char *kClass = "TNAgent_Conn_Handler";
// How long an announcement that stalls inside its length word is left out
// of the wait: its socket stays readable until the word is whole.
const int kRecheckMs = 50;
// Pause after an accept that failed for want of descriptors or memory.
const int kResourcePauseMs = 100;

// Deadlines are built on the steady clock, so a change of the system time neither expires nor
// prolongs them.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void close_chan(platform_chan_t *c)
{
    // A negative fd marks an instance as free throughout this class, so closing a free one does
    // nothing.
    if (c->fd >= 0)
        platform_chan_close(c);
}

// A refused peer never ends a wait: it is only traced and counted.
void note_refused(const TraceScope &ts, TNAgent_Thread_Manager_Win *m, unsigned n, const std::string &name)
{
    if (n == 0)
        return;
    // However many peers were refused, one trace line is written, while the counter below receives
    // the full number. The manager may be null when nonblock_connect_pipe is the caller.
    ts.trace(1, "refused a peer of another user on %s", name.c_str());
    if (m)
        m->count_pipe_event(TNAgent_Thread_Manager_Win::PIPE_REFUSED_PEER, n);
}
} // namespace

TNAgent_Conn_Handler_Win::TNAgent_Conn_Handler_Win(const TNAgent_View *view,
                                                   TNAgent_Thread_Manager_Base *manager)
    : TNAgent_Conn_Handler_Base(view, manager)
{
    // Every instance starts free, with fd -1. The other fields only matter once accept_client has
    // filled them for a client.
    for (auto &in : instances_) {
        in.chan = platform_chan_t{-1, -1, -1, 0, 0, 0};
        in.serial = 0;
        in.deadline_ms = 0;
        in.have = 0;
        in.read_status = 0;
        in.complete = false;
        in.recheck_ms = 0;
    }
}

TNAgent_Conn_Handler_Win::~TNAgent_Conn_Handler_Win()
{
    close_instances();
    platform_listener_close(&listener_);
}

TNAgent_Thread_Manager_Win *TNAgent_Conn_Handler_Win::win_manager()
{
    // The cast gives null when the manager in use is of another type; connect_listener_pipes then
    // returns TNA_E_MISSING, which makes run stop.
    return dynamic_cast<TNAgent_Thread_Manager_Win *>(manager());
}

void TNAgent_Conn_Handler_Win::close_instances()
{
    for (auto &in : instances_)
        close_chan(&in.chan);
}

std::string TNAgent_Conn_Handler_Win::client_pipe_name(const char *kind, const std::string &pid) const
{
    return "\\\\.\\pipe\\" + view_->get_view_uuid() + "\\" + kind + "_" + pid;
}

int TNAgent_Conn_Handler_Win::create_pipe(const std::string &name, platform_listener_t *pipe, int *error)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "create_pipe");
    ts.trace(4, "Creating pipe %s", name.c_str());
    int rc = platform_listen(name.c_str(), pipe);
    // The caller's error slot receives the raw platform code, 0 on success, because the returned
    // status folds every failure into TNA_E_PIPES and open_listener needs the code to explain the
    // cause.
    if (error)
        *error = rc;
    if (rc != 0) {
        ts.trace(1, "Unable to create listener %s (%d)", name.c_str(), rc);
        return TNA_E_PIPES;
    }
    ts.trace(4, "Created pipe %s", name.c_str());
    return 0;
}

int TNAgent_Conn_Handler_Win::open_listener(std::string &message)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "open_listener");
    message.clear();
    // Calling this again with the listener open is harmless: it returns 0 and leaves the message
    // empty. On failure the message holds the full explanation for the caller.
    if (listener_.fd >= 0)
        return 0;
    int error = 0;
    if (create_pipe(listener_name_, &listener_, &error) == 0)
        return 0;
    char why[1024];
    message = "Unable to create the pipe " + listener_name_ + ": " +
              platform_object_explain(listener_name_.c_str(), error, why, sizeof why);
    ts.trace(1, "%s", message.c_str());
    return TNA_E_PIPES;
}

int TNAgent_Conn_Handler_Win::setup_listener()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "setup_listener");
    std::string message;
    if (listener_.fd < 0 && open_listener(message) != 0) {
        ts.trace(1, "Unable to create listener #%d %s", 0, listener_name_.c_str());
        return TNA_E_PIPES;
    }
    ts.trace(4, "Waiting for client connection");
    int status = connect_listener_pipes();
    // Shutdown drops the pending clients at once. Any other failure leaves them in place until the
    // destructor, since run makes no further pass after a failed setup.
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

int TNAgent_Conn_Handler_Win::accept_client(const TraceScope &ts, TNAgent_Thread_Manager_Win *m)
{
    // A free instance, else the one whose announcement has been pending the
    // longest: a newcomer takes its place, so a prompt client is always
    // served. When every instance holds a whole announcement, those are
    // served first and the newcomer waits in the listener's queue.
    Instance *slot = nullptr;
    for (auto &in : instances_) {
        if (in.chan.fd < 0) {
            slot = &in;
            break;
        }
        // With pending serials 7 and 4 and a whole announcement of serial 2, the slot becomes the
        // one with serial 4: whole announcements are not candidates, and the lowest pending serial
        // is the oldest.
        if (!in.complete && (!slot || in.serial < slot->serial))
            slot = &in;
    }
    if (!slot)
        return 0;
    // Only a client already waiting is taken: the listener's wait is the
    // one of connect_listener_pipes.
    listener_.shutdown_fd = m->shutdown_event();
    listener_.timeout_ms = 0;
    platform_chan_t c = {-1, -1, -1, 0, 0, 0};
    unsigned refused = listener_.refused;
    int rc = platform_accept(&listener_, &c);
    // The count of peers refused during this call is the growth of the listener's counter, plus
    // one when the call itself ended in EACCES. If the counter goes from 3 to 5 and the result is
    // EACCES, 3 are noted.
    note_refused(ts, m, listener_.refused - refused + (rc == EACCES ? 1u : 0u), listener_name_);
    if (rc == ECANCELED)
        return TNA_E_WAIT_SHUTDOWN;
    // Neither a refused peer nor an empty queue is an error here; returning 0 sends
    // connect_listener_pipes back to its wait.
    if (rc == EACCES || rc == ETIMEDOUT)
        return 0;
    if (rc != 0) {
        // A client that came and went: only that client is lost.
        ts.trace(1, "No client while connecting named pipe: %s", strerror(rc));
        if (rc == EMFILE || rc == ENFILE || rc == ENOBUFS || rc == ENOMEM) {
            // The client stays queued and the listener readable: pause
            // instead of spinning until descriptors or memory come free.
            int ready = -1;
            int st = m->wait_for_input_ms(nullptr, 0, &ready, kResourcePauseMs);
            // Running into the timeout is the normal end of this pause, so only shutdown is passed
            // on.
            if (st == TNA_E_WAIT_SHUTDOWN)
                return st;
        }
        return 0;
    }
    // The old client is closed only now that a newcomer has really been accepted; a failed accept
    // leaves it pending.
    if (slot->chan.fd >= 0) {
        ts.trace(1, "All %d listener instances hold pending announcements: dropping the oldest (#%d)",
                 tna_listener_instances, static_cast<int>(slot - instances_));
        m->count_pipe_event(TNAgent_Thread_Manager_Win::PIPE_ANNOUNCE_DROPPED);
        close_chan(&slot->chan);
    }
    slot->chan = c;
    platform_chan_set_wait(&slot->chan, m->shutdown_event(), 0);
    slot->serial = next_serial_++;
    // The limit runs from the accept and is not extended by partial data, so a client that
    // trickles bytes still expires. A changed limit applies to clients accepted afterwards.
    slot->deadline_ms = now_ms() + announce_limit_ms_.load();
    slot->have = 0;
    slot->read_status = 0;
    slot->complete = false;
    slot->recheck_ms = 0;
    return 0;
}

// Loops over four steps until ready_ names a whole announcement: sort the instances, wait for
// input, read what has arrived, accept a newcomer. Returns nonzero on shutdown, a missing manager
// or a failed wait.
int TNAgent_Conn_Handler_Win::connect_listener_pipes()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "connect_listener_pipes");
    ready_ = -1;
    TNAgent_Thread_Manager_Win *m = win_manager();
    if (!m)
        return TNA_E_MISSING;
    for (;;) {
        // An announcement read whole (the oldest first) is served before
        // anything else; one past its limit is dropped.
        int64_t now = now_ms();
        int64_t wake = -1;
        // Must have room for one handle per instance plus the listener, which is added last.
        int handles[TNA_MAX_LISTEN_HANDLES];
        int index[TNA_MAX_LISTEN_HANDLES];
        int n = 0;
        for (int i = 0; i < tna_listener_instances; ++i) {
            Instance &in = instances_[i];
            if (in.chan.fd < 0)
                continue;
            // A whole announcement has nothing left to read, so it stays out of the wait. The time
            // limit below is not applied to it either, however long it waits for its turn.
            if (in.complete) {
                if (ready_ < 0 || in.serial < instances_[ready_].serial)
                    ready_ = i;
                continue;
            }
            if (now >= in.deadline_ms) {
                ts.trace(1, "Announcement on listener instance #%d not complete within %d ms, client dropped", i,
                         announce_limit_ms_.load());
                m->count_pipe_event(TNAgent_Thread_Manager_Win::PIPE_ANNOUNCE_TIMEOUT);
                close_chan(&in.chan);
                continue;
            }
            if (wake < 0 || in.deadline_ms < wake)
                wake = in.deadline_ms;
            // The stalled socket is left out of the handles, but its recheck time shortens the
            // wait. With now 1000, a deadline of 1500 and a recheck at 1050, wake is 1050 and the
            // wait lasts 50 ms.
            if (in.recheck_ms > now) {
                wake = in.recheck_ms < wake ? in.recheck_ms : wake;
                continue;
            }
            index[n] = i;
            handles[n++] = in.chan.fd;
        }
        if (ready_ >= 0)
            return 0;
        // The listener's entry maps to -1, so a wakeup caused by a newcomer matches no instance in
        // the stall test further down.
        index[n] = -1;
        handles[n++] = listener_.fd;
        int ready = -1;
        int status = m->wait_for_input_ms(handles, n, &ready, wake < 0 ? -1 : static_cast<int>(wake - now));
        // A timeout is not a failure: it means a deadline or a recheck has come due, and the next
        // pass deals with it.
        if (status != 0 && status != TNA_E_WAIT_TIMEOUT)
            return status;
        // Whatever woke the wait, every pending announcement and the
        // listener get their turn, so no busy client keeps the others
        // waiting.
        now = now_ms();
        for (int i = 0; i < tna_listener_instances; ++i) {
            Instance &in = instances_[i];
            if (in.chan.fd < 0 || in.complete || in.recheck_ms > now)
                continue;
            in.recheck_ms = 0;
            // The read continues where the last one stopped, with the progress kept in have. One
            // byte of the buffer is held back from the text.
            int rc = platform_chan_read_nowait(&in.chan, in.buf, sizeof in.buf - 1, &in.have);
            if (rc == EAGAIN) {
                // Readable, yet nothing taken: part of a length word waits
                // in the socket for the rest, and would wake every wait.
                if (status == 0 && index[ready] == i && !in.chan.in_message)
                    in.recheck_ms = now + kRecheckMs;
                continue;
            }
            // Any result but EAGAIN finishes the announcement, errors included. A broken client is
            // thus served in its turn, and get_connection_request reports the stored error.
            in.read_status = rc;
            in.complete = true;
        }
        status = accept_client(ts, m);
        if (status != 0)
            return status;
    }
}

int TNAgent_Conn_Handler_Win::handle_connection()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "handle_connection");
    // ready_ is valid for one call after a successful setup_listener. It is reset below, so a
    // second call in a row ends here with TNA_E_NO_CLIENT.
    if (ready_ < 0 || ready_ >= tna_listener_instances) {
        ts.trace(1, "Internal error, improper ready value %d", ready_);
        return TNA_E_NO_CLIENT;
    }
    int status = handle_connection_pipe(&instances_[ready_]);
    // Disconnect: the instance is free for the next client.
    close_chan(&instances_[ready_].chan);
    ready_ = -1;
    return status;
}

// Does no reading itself: it turns the bytes and the status that connect_listener_pipes stored in
// the instance into text or an error.
int TNAgent_Conn_Handler_Win::get_connection_request(std::string &text, Instance *instance)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_connection_request");
    ts.trace(4, "[Windows]Waiting for connection");
    text.clear();
    int rc = instance->read_status;
    // A longer message is cut where the buffer ends, as one read of it would be.
    if (rc != 0 && rc != PLATFORM_MORE_DATA) {
        ts.trace(1, "ReadFile() failure: [%d] %s", rc, strerror(rc));
        return TNA_E_ANNOUNCE;
    }
    size_t got = instance->have < sizeof instance->buf ? instance->have : sizeof instance->buf - 1;
    // The text ends at the first NUL or at the received length, whichever comes first: 5 bytes
    // holding 1234 and a NUL give 1234.
    text.assign(instance->buf, strnlen(instance->buf, got));
    ts.trace(4, "[Windows]Got %d bytes (%s)", static_cast<int>(got), text.c_str());
    return 0;
}

int TNAgent_Conn_Handler_Win::handle_connection_pipe(Instance *instance)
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
    // This method owns the client until the request handler takes it; on failure it must delete it
    // here.
    TNAgent_Client *client = new TNAgent_Client;
    status = create_client_connections(pid, client);
    if (status != 0) {
        ts.trace(1, "Error %d creating client connections", status);
        delete client;
        return status;
    }
    // Both client pipes already exist at this point, and handle_connection closes the announcement
    // channel only after this method returns.
    manager()->start_op(new TNAgent_Request_Handler_Win(client, view_, manager()));
    return 0;
}

// The pipes are created in order, and a failure on the second leaves the first listener in the
// client for the caller to dispose of. The pid is stored only once both exist.
int TNAgent_Conn_Handler_Win::create_client_connections(const std::string &pid, TNAgent_Client *client)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "create_client_connections");
    client->request.name = client_pipe_name("request", pid);
    ts.trace(4, "Request connection name %s", client->request.name.c_str());
    int status = create_pipe(client->request.name, &client->request.listener);
    if (status != 0) {
        ts.trace(1, "Error creating client request pipe (%d)", status);
        return status;
    }
    client->response.name = client_pipe_name("response", pid);
    ts.trace(4, "Response connection name %s", client->response.name.c_str());
    status = create_pipe(client->response.name, &client->response.listener);
    if (status != 0) {
        ts.trace(1, "Error creating client response pipe (%d)", status);
        return status;
    }
    client->pid = pid;
    return 0;
}

int TNAgent_Conn_Handler_Win::nonblock_connect_pipe(TNAgent_Client::Pipe *pipe, TNAgent_Thread_Manager_Win *manager,
                                                    int timeout_ms)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "nonblock_connect_pipe");
    if (pipe->connected)
        return 0;
    int shutdown_fd = manager ? manager->shutdown_event() : -1;
    // The end time is fixed once, before the loop, so refused peers cannot stretch the wait. With
    // a timeout of 500 and a refusal after 200 ms, the next accept gets 300; past the end it gets
    // 0. A negative timeout means no limit.
    int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    pipe->listener.shutdown_fd = shutdown_fd;
    for (;;) {
        int64_t left = deadline < 0 ? -1 : deadline - now_ms();
        pipe->listener.timeout_ms = deadline < 0 ? -1 : (left > 0 ? static_cast<int>(left) : 0);
        unsigned refused = pipe->listener.refused;
        int rc = platform_accept(&pipe->listener, &pipe->chan);
        note_refused(ts, manager, pipe->listener.refused - refused + (rc == EACCES ? 1u : 0u), pipe->name);
        if (rc == EACCES)
            continue; // the rightful client may still come
        if (rc == ECANCELED)
            return TNA_E_WAIT_SHUTDOWN;
        if (rc == ETIMEDOUT)
            return TNA_E_WAIT_TIMEOUT;
        if (rc != 0) {
            ts.trace(1, "mysterious error [%d] %s while connecting named pipe", rc, strerror(rc));
            return TNA_E_PIPE_SETUP;
        }
        break;
    }
    platform_chan_set_wait(&pipe->chan, shutdown_fd, -1);
    pipe->connected = true;
    // Each pipe serves a single client, so its listener goes as soon as that client is connected.
    // The connected flag makes later calls return 0 without touching the closed listener.
    platform_listener_close(&pipe->listener);
    return 0;
}
