#include "odfs/tarn_agent/TNAgent_Request_Handler_Win.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "odfs/tarn_agent/TNAgent_Client.h"
#include "odfs/tarn_agent/TNAgent_Conn_Handler_Win.h"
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

int TNAgent_Request_Handler_Win::read_next(std::string &text, size_t length, size_t limit)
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
    for (;;) {
        size_t got = 0;
        int rc = platform_chan_read(&pipe.chan, buf.data(), buf.size(), &got);
        if (rc != 0 && rc != PLATFORM_MORE_DATA) {
            if (rc == EPIPE)
                return TNA_E_CHANNEL_ENDED;
            if (rc == ECANCELED)
                return TNA_E_WAIT_SHUTDOWN;
            ts.trace(1, "dwError on ReadFile %d: %s", rc, strerror(rc));
            return TNA_E_PIPE_READ;
        }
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
    st = read_next(text, length);
    if (st == TNA_E_BAD_REQUEST) {
        // Refused with an answer, and the session ends: the client learns
        // why at once, and the rest of the body is never read, neither as
        // this request nor as later ones.
        send_response(oversized_reply());
        client_->request.shut_down();
        return TNA_E_CHANNEL_ENDED;
    }
    return st;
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
