// "Connect" and "Disconnect": the agent goes online (logs in with the
// client's credentials) or offline (logs out). Both hold the server mutex
// for their whole run.
#ifndef ODFS_TARN_AGENT_TNAGENT_CONNECT_H
#define ODFS_TARN_AGENT_TNAGENT_CONNECT_H

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

class TNAgent_Connect : public TNAgent_AbstractOp {
public:
    TNAgent_Connect(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    // Logs in with the process-wide server settings: 0; 20022 (row 4
    // appended) when they are invalid; 20034 when the login fails (the
    // command's text appended, the agent left offline).
    static int connect_to_server(std::string &message);
};

class TNAgent_Disconnect : public TNAgent_AbstractOp {
public:
    TNAgent_Disconnect(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    // Whether the request, parsed and validated here, would leave the
    // server now: it is well-formed, in a version served, and the agent is
    // online or logging in. Only another Disconnect before it (or a login
    // that fails) can then make it a no-op.
    bool will_disconnect();
    std::string &get_response(std::string &out) override;
    // Logs out and goes offline.
    void perform_disconnect();
    // The logout of an ending session, whose transfers are held: skipped
    // when the hold ended or refused any (the server is then the likely
    // reason they had not ended), else bounded to a second. Its result is
    // not looked at: the session ends either way.
    static void closing_logout();
};

#endif
