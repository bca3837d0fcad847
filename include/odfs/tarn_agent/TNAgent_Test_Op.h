// The stand-in operation factory that serves requests until the client
// operations exist, and the operations it builds, chosen by the request's
// root element:
//   <Echo .../>         replies with the request text itself, status 0
//   <Sleep ms="N"/>     waits N milliseconds (at most 60000), status 0
//   <Fail status="N"/>  replies with status N
//   <Shutdown/>         runs the shutdown hook (the end-view stand-in)
// Any other root, or a text that is no document, is refused with 20021.
// Replies other than Echo's are <Root status-code="N" status-message="..."/>.
#ifndef ODFS_TARN_AGENT_TNAGENT_TEST_OP_H
#define ODFS_TARN_AGENT_TNAGENT_TEST_OP_H

#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

class TNAgent_Test_Op : public TNAgent_AbstractOp {
public:
    TNAgent_Test_Op(const std::string &root, const std::string &request, int argument);

    int process_request() override;
    void get_response(std::string &out) override;
    void get_request_name(std::string &out) override { out = root_; }
    int get_status() const override { return status_; }

    // The factory of these operations.
    static const TNAgent_Op_Factory *factory();
    // What <Shutdown/> runs; its result is the operation's status.
    static void set_shutdown_hook(int (*hook)());

    static std::string reply(const std::string &root, int status, const std::string &message);

private:
    std::string root_;
    std::string request_;
    int argument_;
    int status_ = 0;
};

#endif
