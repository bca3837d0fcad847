// The request thread of a client on its pipes.
//
// Request pipe framing: a length message whose text up to its first "\n" is
// the body's length in decimal (the rest of that message is ignored), then
// the body as the next message; the announced length only sizes the read
// buffer. Response pipe framing: three messages, the length line, the body
// and "0\n". A client that does not take a reply within the pipe wait
// (60 s, or KORVID_PIPE_WAIT_MS milliseconds) loses its session.
#ifndef ODFS_TARN_AGENT_TNAGENT_REQUEST_HANDLER_WIN_H
#define ODFS_TARN_AGENT_TNAGENT_REQUEST_HANDLER_WIN_H

#include <cstdint>
#include <string>

#include "odfs/tarn_agent/TNAgent_Request_Handler_Base.h"

class TNAgent_Thread_Manager_Win;
class TraceScope;

class TNAgent_Request_Handler_Win : public TNAgent_Request_Handler_Base {
public:
    TNAgent_Request_Handler_Win(TNAgent_Client *client, const TNAgent_View *view,
                                TNAgent_Thread_Manager_Base *manager = nullptr);
    ~TNAgent_Request_Handler_Win() override;

    // 0; 20021 for a malformed length message (skipped); for a request
    // that passes tna_max_request_size, the refusal is sent, the request
    // pipe shut and 20017 returned; for one that finds no room in the
    // manager's request-text budget within the pipe wait, the refusal is
    // sent, the body dropped and 20021 returned (the session goes on); 20039
    // when a body does not come whole within the pipe wait (the session
    // ends); else the status of the read.
    int read_request(std::string &text) override;
    // 0; 20039 when the client did not take the whole reply within the
    // pipe wait (its session then ends); 20016 when a write fails (the rest
    // is skipped) or the session has ended.
    int send_response(const std::string &body) override;
    void close_channels() override;

    // One whole message (length sizes the buffer, 0 for small pieces), at
    // most limit bytes of it kept, by the steady-clock deadline in ms when
    // one is given (-1: none). 0, 20012/20038/20039/20040 from the first
    // connect, 20017 when the client closed the pipe, 20038 at shutdown,
    // 20039 past the deadline, 20015 for another failure, 20021 past the
    // limit (the rest of the message is left unread).
    int read_next(std::string &text, size_t length, size_t limit = tna_max_request_size,
                  int64_t deadline_ms = -1);

    // The pipe wait: the time a client has to open its request pipe after
    // its announcement, and to take each reply (60 s, or the agent's
    // KORVID_PIPE_WAIT_MS; tests shorten it). 0 or less restores it.
    static void set_connect_timeout_ms(int ms);

protected:
    // The request just read, holding its room in the budget until deleted.
    TNAgent_Request *keep_hold(TNAgent_Request *request) override;

private:
    TNAgent_Thread_Manager_Win *win_manager();
    void end_session();
    // The body after its length message: its room in the budget (none for
    // a body within one read piece while its client has at most one other
    // request in flight), then its bytes (see read_request).
    int read_body(std::string &text, size_t length);
    // Reads the rest of the body into nothing, by the deadline: 0 or the
    // read's status.
    int drop_body(int64_t deadline_ms);
    // A body read that failed: past the deadline the session ends.
    int end_reading(const TraceScope &ts, int status, int wait_ms);

    bool session_ended_ = false; // under the response-channel lock
    // Room in the budget of the request just read, until keep_hold passes
    // it on; the request thread's alone.
    size_t held_bytes_ = 0;
};

#endif
