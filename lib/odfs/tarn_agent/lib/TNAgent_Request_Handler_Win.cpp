#include "odfs/tarn_agent/TNAgent_Request_Handler_Win.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Client.h"
#include "odfs/tarn_agent/TNAgent_Conn_Handler_Win.h"
#include "odfs/tarn_agent/TNAgent_Held_Request.h"
#include "odfs/tarn_agent/TNAgent_Request_Budget.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Subsys_Lock.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Win.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {
const char *kClass = "TNAgent_Request_Handler_Win";
// Largest piece read at a time, whatever length the client announces.
const size_t kMaxPiece = 64 * 1024;
// Piece size when no length is known.
const size_t kSmallPiece = 127;
// Time a client has to open its request pipe, and to take each reply.
const int kPipeWaitMs = 60 * 1000;

// KORVID_PIPE_WAIT_MS (milliseconds) replaces the 60 s, so that process
// tests need not wait that long; anything but a positive number keeps it.
int pipe_wait_from_environment()
{
    const char *text = std::getenv("KORVID_PIPE_WAIT_MS");
    if (!text || !*text || !TNAgent_Util::is_all_digits(text) || std::strlen(text) > 9)
        return kPipeWaitMs;
    int ms = std::atoi(text);
    return ms > 0 ? ms : kPipeWaitMs;
}

const int kDefaultWaitMs = pipe_wait_from_environment();
std::atomic<int> g_connect_ms{kDefaultWaitMs};

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The status of a failed read on the request pipe.
int read_failure(const TraceScope &ts, int rc)
{
    switch (rc) {
    case EPIPE:
        return TNA_E_CHANNEL_ENDED;
    case ECANCELED:
        return TNA_E_WAIT_SHUTDOWN;
    case ETIMEDOUT:
        return TNA_E_WAIT_TIMEOUT;
    default:
        ts.trace(1, "dwError on ReadFile %d: %s", rc, strerror(rc));
        return TNA_E_PIPE_READ;
    }
}

// Bounds the channel's next wait by the deadline (-1: none, as before):
// false when it has passed.
bool bound_wait(platform_chan_t *chan, int64_t deadline_ms, int restore_ms)
{
    if (deadline_ms < 0) {
        platform_chan_set_wait(chan, chan->shutdown_fd, restore_ms);
        return true;
    }
    int64_t left = deadline_ms - now_ms();
    if (left <= 0)
        return false;
    platform_chan_set_wait(chan, chan->shutdown_fd, static_cast<int>(left));
    return true;
}

// The answer to a request that found no room in the request-text budget.
std::string no_room_reply(uint64_t bytes, size_t bound, int waited_ms)
{
    const unsigned long long n = bytes;
    std::string text =
        TNAgent_Util::format("The agent holds at most %zu bytes of request text from all its clients at once; ", bound);
    if (bytes > bound)
        text += TNAgent_Util::format("this request of %llu bytes is larger than that.\n", n);
    else
        text += TNAgent_Util::format("this request of %llu bytes found no room within %d ms.\n", n, waited_ms);
    return tna_error_response(TNA_E_BAD_REQUEST, text);
}
} // namespace

void TNAgent_Request_Handler_Win::set_connect_timeout_ms(int ms)
{
    g_connect_ms.store(ms > 0 ? ms : kDefaultWaitMs);
}

TNAgent_Request_Handler_Win::TNAgent_Request_Handler_Win(TNAgent_Client *client, const TNAgent_View *view,
                                                         TNAgent_Thread_Manager_Base *manager)
    : TNAgent_Request_Handler_Base(client, view, manager)
{
}

TNAgent_Request_Handler_Win::~TNAgent_Request_Handler_Win()
{
    close_channels();
}

void TNAgent_Request_Handler_Win::close_channels()
{
    if (client_)
        client_->close_pipes();
}

TNAgent_Thread_Manager_Win *TNAgent_Request_Handler_Win::win_manager()
{
    return dynamic_cast<TNAgent_Thread_Manager_Win *>(manager());
}

int TNAgent_Request_Handler_Win::read_next(std::string &text, size_t length, size_t limit, int64_t deadline_ms)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "read_next");
    text.clear();
    if (!client_)
        return TNA_E_MISSING;
    TNAgent_Client::Pipe &pipe = client_->request;
    if (!pipe.connected) {
        int st = TNAgent_Conn_Handler_Win::nonblock_connect_pipe(&pipe, win_manager(), g_connect_ms.load());
        if (st != 0)
            return st;
    }
    size_t size = length == 0 ? kSmallPiece : (length < kMaxPiece ? length + 1 : kMaxPiece);
    std::vector<char> buf(size);
    const int wait_ms = pipe.chan.timeout_ms;
    for (;;) {
        size_t got = 0;
        // Each piece waits only for what is left of the time.
        int rc = bound_wait(&pipe.chan, deadline_ms, wait_ms)
                     ? platform_chan_read(&pipe.chan, buf.data(), buf.size(), &got)
                     : ETIMEDOUT;
        if (deadline_ms >= 0)
            platform_chan_set_wait(&pipe.chan, pipe.chan.shutdown_fd, wait_ms);
        if (rc != 0 && rc != PLATFORM_MORE_DATA)
            return read_failure(ts, rc);
        if (got == 0 && rc == 0) {
            ts.trace(4, "Nothing read, fSuccess = %d dwError = %d", 1, 0);
            return 0;
        }
        // The body carries no NUL bytes: a piece ends at its first one.
        text.append(buf.data(), strnlen(buf.data(), got));
        // The channel knows what is left of the message: a message past the
        // limit is refused before the rest is read, and one within it is
        // read into a text of its own size rather than one grown by doubling.
        uint64_t whole = text.size() + (rc == PLATFORM_MORE_DATA ? pipe.chan.pending : 0);
        if (whole > limit) {
            ts.trace(1, "Request longer than %zu bytes", limit);
            std::string().swap(text);
            return TNA_E_BAD_REQUEST;
        }
        if (rc == 0)
            return 0;
        if (text.capacity() < whole)
            text.reserve(static_cast<size_t>(whole));
    }
}

int TNAgent_Request_Handler_Win::read_request(std::string &text)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "read_request");
    TNAgent_Subsys_Lock hold;
    lock_request_channel(hold);
    text.clear();
    std::string head;
    // A length line is short; a longer message is no length line.
    int st = read_next(head, 0, 4096);
    if (st == TNA_E_BAD_REQUEST && platform_chan_skip(&client_->request.chan) != 0)
        return TNA_E_PIPE_READ;
    if (st != 0)
        return st;
    size_t nl = head.find('\n');
    if (nl == std::string::npos) {
        ts.trace(1, "Error! Malformed request string . No new line char present.");
        return TNA_E_BAD_REQUEST;
    }
    std::string number = head.substr(0, nl);
    if (number.empty() || !TNAgent_Util::is_all_digits(number)) {
        ts.trace(1, "Error! Expected number got %s", number.c_str());
        return TNA_E_BAD_REQUEST;
    }
    // Only a buffer size: a number past the limit is read in pieces like
    // any other.
    size_t length = number.size() > 9 ? kMaxPiece : std::stoul(number);
    return read_body(text, length);
}

int TNAgent_Request_Handler_Win::read_body(std::string &text, size_t length)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "read_body");
    platform_chan_t &chan = client_->request.chan;
    // The channel tells the body's size before any byte of it is read.
    char none;
    size_t got = 0;
    int rc = platform_chan_read(&chan, &none, 0, &got);
    if (rc == 0)
        return 0; // an empty body
    if (rc != PLATFORM_MORE_DATA)
        return read_failure(ts, rc);
    const uint64_t size = chan.pending;
    if (size > tna_max_request_size) {
        // Refused with an answer, and the session ends: the client learns
        // why at once, and the rest of the body is never read, neither as
        // this request nor as later ones.
        ts.trace(1, "Request longer than %zu bytes", tna_max_request_size);
        send_response(oversized_reply());
        client_->request.shut_down();
        return TNA_E_CHANNEL_ENDED;
    }
    // Room for the whole body first, so that the bodies of many clients
    // never hold more than the bound together; the client waits with its
    // body unread. Once it has room, the body must come whole within the
    // pipe wait: a client that trickles holds the room no longer.
    TNAgent_Request_Budget &budget = manager()->request_budget();
    const int wait_ms = g_connect_ms.load();
    // A small body takes no room while its client has at most one other
    // request in flight (a client that waits for each reply never has
    // more): such a body is no larger than the buffer each reader holds
    // anyway, and a client's EndView or Disconnect must never wait behind
    // the large texts of others.
    const bool small = size <= kMaxPiece && outstanding() <= 1;
    int st = small ? 0 : budget.reserve(static_cast<size_t>(size), wait_ms);
    if (st == TNA_E_WAIT_SHUTDOWN)
        return st;
    if (st != 0) {
        ts.trace(1, "No room for a request of %llu bytes within %d ms (%zu bytes held of %zu): refused",
                 static_cast<unsigned long long>(size), wait_ms, budget.held(), budget.limit());
        // Dropped unread, and answered; the session goes on.
        st = drop_body(now_ms() + wait_ms);
        if (st != 0)
            return end_reading(ts, st, wait_ms);
        send_response(no_room_reply(size, budget.limit(), wait_ms));
        return TNA_E_BAD_REQUEST;
    }
    const size_t held = small ? 0 : static_cast<size_t>(size);
    if (!small)
        ts.trace(2, "Room for a request of %llu bytes (%zu held of %zu)", static_cast<unsigned long long>(size),
                 budget.held(), budget.limit());
    st = read_next(text, length, tna_max_request_size, now_ms() + wait_ms);
    if (st != 0) {
        std::string().swap(text);
        st = end_reading(ts, st, wait_ms);
        budget.release(held);
        return st;
    }
    held_bytes_ = held;
    return 0;
}

int TNAgent_Request_Handler_Win::drop_body(int64_t deadline_ms)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "drop_body");
    platform_chan_t &chan = client_->request.chan;
    const int wait_ms = chan.timeout_ms;
    std::vector<char> buf(kMaxPiece);
    int rc = PLATFORM_MORE_DATA;
    while (rc == PLATFORM_MORE_DATA) {
        size_t got = 0;
        rc = bound_wait(&chan, deadline_ms, wait_ms) ? platform_chan_read(&chan, buf.data(), buf.size(), &got)
                                                     : ETIMEDOUT;
    }
    platform_chan_set_wait(&chan, chan.shutdown_fd, wait_ms);
    return rc == 0 ? 0 : read_failure(ts, rc);
}

int TNAgent_Request_Handler_Win::end_reading(const TraceScope &ts, int status, int wait_ms)
{
    if (status != TNA_E_WAIT_TIMEOUT)
        return status;
    // Part of the body is read: the channel is out of step for good.
    ts.trace(1, "Client %s sent no whole request within %d ms: its session ends", client_->pid.c_str(), wait_ms);
    client_->request.shut_down();
    return TNA_E_WAIT_TIMEOUT;
}

TNAgent_Request *TNAgent_Request_Handler_Win::keep_hold(TNAgent_Request *request)
{
    size_t bytes = held_bytes_;
    held_bytes_ = 0;
    if (bytes == 0)
        return request;
    return new TNAgent_Held_Request(request, &manager()->request_budget(), bytes);
}

int TNAgent_Request_Handler_Win::send_response(const std::string &body)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "send_response");
    TNAgent_Subsys_Lock hold;
    lock_response_channel(hold);
    if (!client_)
        return TNA_E_MISSING;
    TNAgent_Client::Pipe &pipe = client_->response;
    TNAgent_Thread_Manager_Win *m = win_manager();
    // The client opens its response pipe before it sends a request; a
    // client that has not is not waited for. Once its session has ended,
    // the replies it is still owed fail at once.
    if (session_ended_ || (!pipe.connected && TNAgent_Conn_Handler_Win::nonblock_connect_pipe(&pipe, m, 0) != 0)) {
        ts.trace(1, "WriteFile Error, returning!!");
        return TNA_E_PIPE_WRITE;
    }
    // One deadline for the whole reply: a client that does not read holds a
    // worker no longer than that.
    int bound = g_connect_ms.load();
    int64_t deadline = now_ms() + bound;
    const std::string len = std::to_string(body.size()) + "\n";
    const std::string tail = "0\n";
    // The length, the body and the end mark go out in one write: the client
    // is woken once per reply.
    const platform_msg_t parts[] = {{len.data(), len.size()}, {body.data(), body.size()}, {tail.data(), tail.size()}};
    int64_t left = deadline - now_ms();
    platform_chan_set_wait(&pipe.chan, m ? m->shutdown_event() : -1, left > 0 ? static_cast<int>(left) : 0);
    int rc = platform_chan_write_msgs(&pipe.chan, parts, sizeof parts / sizeof parts[0]);
    if (rc == ETIMEDOUT) {
        ts.trace(1, "Client %s took no reply within %d ms: its session ends", client_->pid.c_str(), bound);
        if (m)
            m->count_pipe_event(TNAgent_Thread_Manager_Win::PIPE_REPLY_TIMEOUT);
        end_session();
        return TNA_E_WAIT_TIMEOUT;
    }
    if (rc != 0) {
        ts.trace(1, "WriteFile Error, returning!!");
        return TNA_E_PIPE_WRITE;
    }
    return 0;
}

void TNAgent_Request_Handler_Win::end_session()
{
    // Under the response-channel lock. Shutting both channels down wakes
    // the request thread with the end of its channel; it then waits for the
    // requests it queued, whose replies fail at once.
    session_ended_ = true;
    client_->request.shut_down();
    client_->response.shut_down();
}
