// One client's request thread: reads framed requests and queues each as a
// TNAgent_OPAPI_Request; replies are written by the pool workers. Also the
// framing of the first request on the standard streams.
//
// Standard input: a first line that is discarded, then lines that are
// trimmed and joined with nothing between them, up to the end of input.
// Standard output: the body's length in decimal, "\n", the body, "0\n".
#ifndef ODFS_TARN_AGENT_TNAGENT_REQUEST_HANDLER_BASE_H
#define ODFS_TARN_AGENT_TNAGENT_REQUEST_HANDLER_BASE_H

#include <iosfwd>
#include <mutex>
#include <string>

#include "odfs/tarn_agent/TNAgent_Request_Thread.h"

class TNAgent_Client;
class TNAgent_Request;
class TNAgent_Subsys_Lock;
class TNAgent_View;

// The largest request the agent reads, on either channel.
const size_t tna_max_request_size = 64u << 20;

class TNAgent_Request_Handler_Base : public TNAgent_Request_Thread {
public:
    // Takes the client (deleted by the destructor); the view is not owned.
    TNAgent_Request_Handler_Base(TNAgent_Client *client, const TNAgent_View *view,
                                 TNAgent_Thread_Manager_Base *manager = nullptr);
    ~TNAgent_Request_Handler_Base() override;

    int execute() override;
    virtual int read_request(std::string &text) = 0;
    virtual int send_response(const std::string &body) = 0;
    virtual void close_channels() = 0;

    // 0, or 20021 when the request passes tna_max_request_size.
    static int read_request(std::istream &in, std::string &text);
    // 0, or 20016 when the stream fails.
    static int send_response(std::ostream &out, const std::string &body);
    // The answer to a request past tna_max_request_size: status 20021 and
    // a message naming the limit.
    static std::string oversized_reply();

    void lock_request_channel(TNAgent_Subsys_Lock &holder);
    void lock_response_channel(TNAgent_Subsys_Lock &holder);

    const TNAgent_View *view() const { return view_; }

protected:
    // The work item queued for a request just read: this one, or one that
    // also keeps what reading the request holds.
    virtual TNAgent_Request *keep_hold(TNAgent_Request *request) { return request; }

    TNAgent_Client *client_;
    const TNAgent_View *view_;
    std::string buffer_;
    std::recursive_mutex request_mutex_;
    std::recursive_mutex response_mutex_;
};

#endif
