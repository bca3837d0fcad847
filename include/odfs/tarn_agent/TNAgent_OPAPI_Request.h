// The work item that runs one client operation on a pool worker and writes
// its reply on the client's response channel. While it lives it holds one
// unit of its client's outstanding count, so the client's request thread
// (and with it the response channel) outlives every reply it owes. A
// request that will end the server session (a valid EndView or Disconnect)
// is announced to the session from when it is read until it is carried out
// or refused: it must not wait for a worker or a lock that a stalled server
// keeps, yet one refused when it runs must have ended nobody's transfer.
// The announcement is settled before the reply is sent.
#ifndef ODFS_TARN_AGENT_TNAGENT_OPAPI_REQUEST_H
#define ODFS_TARN_AGENT_TNAGENT_OPAPI_REQUEST_H

#include <string>

#include "odfs/tarn_agent/TNAgent_Request.h"

class TNAgent_AbstractOp;
class TNAgent_Request_Handler_Base;

class TNAgent_OPAPI_Request : public TNAgent_Request {
public:
    // Takes the request text over: a request may be tens of megabytes.
    TNAgent_OPAPI_Request(TNAgent_Request_Handler_Base *parent, std::string text);
    ~TNAgent_OPAPI_Request() override;

    // Runs the operation and sends its reply; a request that cannot be
    // turned into an operation gets the error reply. The operation's status.
    int handle_request() override;
    // Answers with 20026 ("shutting down") without running the operation.
    void cancel_request() override;
    bool is_equivalent(const TNAgent_Request *) const override { return false; }
    const char *name() const override { return text_.c_str(); }

    // Builds the operation; the factory's status.
    int begin_request();
    TNAgent_Request_Handler_Base *get_parent_request_handler() const { return parent_; }

private:
    // Settles this request's announced end of the session, if it has one.
    void settle_end();

    TNAgent_Request_Handler_Base *parent_;
    std::string text_;
    TNAgent_AbstractOp *op_ = nullptr;
    // The session's token for this request's announced end; 0: none.
    long long end_token_ = 0;
};

#endif
