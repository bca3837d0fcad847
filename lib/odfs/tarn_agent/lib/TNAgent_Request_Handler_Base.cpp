/*
 * Runs one client's session: a loop reads requests, wraps each in an object and queues it with the
 * manager, and the reply comes back through send_response. A malformed request only leads to the
 * next read, while a status that means the channel is finished ends the loop. Requests and
 * responses have separate locks, so a reply can go out while the reader waits for input.
 */
#include "odfs/tarn_agent/TNAgent_Request_Handler_Base.h"

#include <istream>
#include <ostream>
#include <utility>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Client.h"
#include "odfs/tarn_agent/TNAgent_OPAPI_Request.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Subsys_Lock.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {
const char *kClass = "TNAgent_Request_Handler_Base";

// Statuses after which the request channel is of no further use.
bool channel_is_done(int status)
{
    switch (status) {
    case TNA_E_CHANNEL_ENDED:
    case TNA_E_WAIT_SHUTDOWN:
    case TNA_E_WAIT_TIMEOUT:
    case TNA_E_WAIT_FAILED:
    // A connect or read failure repeats on every later read: leave instead
    // of spinning.
    case TNA_E_PIPE_SETUP:
    case TNA_E_PIPE_READ:
        return true;
    default:
        return false;
    }
}
} // namespace

TNAgent_Request_Handler_Base::TNAgent_Request_Handler_Base(TNAgent_Client *client, const TNAgent_View *view,
                                                           TNAgent_Thread_Manager_Base *manager)
    : TNAgent_Request_Thread(manager), client_(client), view_(view)
{
}

TNAgent_Request_Handler_Base::~TNAgent_Request_Handler_Base()
{
    // The handler owns its client. A derived destructor runs before this one and can still use it,
    // for example to close its pipes.
    delete client_;
}

int TNAgent_Request_Handler_Base::execute()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "execute");
    int status;
    for (;;) {
        std::string text;
        status = read_request(text);
        ts.trace(4, "Request sent %d", status);
        if (status == 0) {
            // Constructing the request already counts it as outstanding on this handler; keep_hold
            // lets a derived class tie the room reserved for the text to the request's lifetime.
            manager()->process_request(keep_hold(new TNAgent_OPAPI_Request(this, std::move(text))));
            ts.trace(4, "Request queued");
            continue;
        }
        if (channel_is_done(status))
            break;
        ts.trace(2, "Request failed [%d], continuing", status);
    }
    ts.trace(2, "Request pipe not usable [%d], exiting run()", status);
    // Queued requests keep a pointer to this handler and reply through it, so the thread must not
    // finish before the last of them is gone.
    wait_for_no_outstanding();
    return 0;
}

int TNAgent_Request_Handler_Base::read_request(std::istream &in, std::string &text)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "read_request - istream");
    text.clear();
    std::string line;
    bool first = true;
    size_t total = 0;
    while (std::getline(in, line)) {
        // The extra byte is the newline that getline removed; lines dropped below count as well.
        total += line.size() + 1;
        if (total > tna_max_request_size) {
            ts.trace(1, "Request longer than %zu bytes", tna_max_request_size);
            text.clear();
            return TNA_E_BAD_REQUEST;
        }
        // The first line is dropped and the others are trimmed and joined without a separator:
        // "12\n <a>\n b </a>\n" gives "<a>b </a>".
        if (first) {
            first = false;
            continue;
        }
        size_t b = line.find_first_not_of(" \t\r\n");
        if (b == std::string::npos)
            continue;
        size_t e = line.find_last_not_of(" \t\r\n");
        text.append(line, b, e - b + 1);
    }
    return 0;
}

int TNAgent_Request_Handler_Base::send_response(std::ostream &out, const std::string &body)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "send_response-ostream");
    // The length covers the body alone: "<a/>" goes out as "4\n<a/>0\n", where the final "0" line
    // marks the end.
    out << body.size() << "\n";
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out << "0\n";
    out.flush();
    return out ? 0 : TNA_E_PIPE_WRITE;
}

std::string TNAgent_Request_Handler_Base::oversized_reply()
{
    return tna_error_response(TNA_E_BAD_REQUEST,
                              TNAgent_Util::format("The request is longer than %zu bytes.\n", tna_max_request_size));
}

void TNAgent_Request_Handler_Base::lock_request_channel(TNAgent_Subsys_Lock &holder)
{
    holder.acquire(&request_mutex_);
}

void TNAgent_Request_Handler_Base::lock_response_channel(TNAgent_Subsys_Lock &holder)
{
    holder.acquire(&response_mutex_);
}
