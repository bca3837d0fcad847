#include "odfs/tarn_agent/TNAgent_Request_Handler_Win.h"

#include <atomic>
#include <cerrno>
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
// Time a client has to open its request pipe.
const int kConnectMs = 60 * 1000;
std::atomic<int> g_connect_ms{kConnectMs};
} // namespace

void TNAgent_Request_Handler_Win::set_connect_timeout_ms(int ms)
{
    g_connect_ms.store(ms > 0 ? ms : kConnectMs);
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

int TNAgent_Request_Handler_Win::shutdown_fd()
{
    auto *m = dynamic_cast<TNAgent_Thread_Manager_Win *>(manager());
    return m ? m->shutdown_event() : -1;
}

int TNAgent_Request_Handler_Win::read_next(std::string &text, size_t length, size_t limit)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "read_next");
    text.clear();
    if (!client_)
        return TNA_E_MISSING;
    TNAgent_Client::Pipe &pipe = client_->request;
    if (!pipe.connected) {
        int st = TNAgent_Conn_Handler_Win::nonblock_connect_pipe(&pipe, shutdown_fd(), g_connect_ms.load());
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
        if (text.size() > limit) {
            ts.trace(1, "Request longer than %zu bytes", limit);
            text.clear();
            if (rc == PLATFORM_MORE_DATA && platform_chan_skip(&pipe.chan) != 0)
                return TNA_E_PIPE_READ;
            return TNA_E_BAD_REQUEST;
        }
        if (rc == 0)
            return 0;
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
    return read_next(text, length);
}

int TNAgent_Request_Handler_Win::send_response(const std::string &body)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "send_response");
    TNAgent_Subsys_Lock hold;
    lock_response_channel(hold);
    if (!client_)
        return TNA_E_MISSING;
    TNAgent_Client::Pipe &pipe = client_->response;
    // The client opens its response pipe before it sends a request; a
    // client that has not is not waited for.
    if (!pipe.connected && TNAgent_Conn_Handler_Win::nonblock_connect_pipe(&pipe, shutdown_fd(), 0) != 0) {
        ts.trace(1, "WriteFile Error, returning!!");
        return TNA_E_PIPE_WRITE;
    }
    std::string len = std::to_string(body.size()) + "\n";
    if (platform_chan_write(&pipe.chan, len.data(), len.size()) != 0 ||
        platform_chan_write(&pipe.chan, body.data(), body.size()) != 0 ||
        platform_chan_write(&pipe.chan, "0\n", 2) != 0) {
        ts.trace(1, "WriteFile Error, returning!!");
        return TNA_E_PIPE_WRITE;
    }
    return 0;
}
