// Shared fixture of the remote-client tests: a sandbox, the simulated remote
// server on loopback, and the process's session brought back to a blank state.
#ifndef KORVID_TESTS_REMOTE_CLIENT_RCLIENT_TEST_UTIL_H
#define KORVID_TESTS_REMOTE_CLIENT_RCLIENT_TEST_UTIL_H

#include <functional>
#include <string>
#include <vector>

#include "odfs/remote_client/login.h"
#include "odfs/remote_client/rclient_codes.h"
#include "odfs/remote_client/rclient_abstract_cmd.h"
#include "odfs/remote_client/rclient_session.h"
#include "sim/remote_sim.h"
#include "support/test_support.h"

namespace rclient_test {

const char ping_rpc[] = "Tarn_QVel::ping_rpc";

// A command of the tests: "Tarn_QVel::ping_rpc" with two arguments; every
// part it is handed is recorded, and on_part may fail it.
class PingCmd : public RClient_Abstract_Cmd {
public:
    using Part_Fn = std::function<int(PingCmd &, const std::string &)>;
    explicit PingCmd(Part_Fn on_part = nullptr)
        : RClient_Abstract_Cmd(ping_rpc, true), m_on_part(std::move(on_part))
    {
    }
    int marshal_request(RClient_Request_Args *) override
    {
        marshal_arg("n", 3u);
        marshal_arg("big", 4000000000u);
        marshal_arg("on", true);
        marshal_arg("text", std::string("a\nb"));
        return 0;
    }
    int unmarshal_response() override
    {
        return read_parts([this](const std::string &id) {
            parts.push_back(id);
            return m_on_part ? m_on_part(*this, id) : 0;
        });
    }
    using RClient_Abstract_Cmd::parse_content_with_len;
    using RClient_Abstract_Cmd::unmarshal_item;
    std::vector<std::string> parts;

private:
    Part_Fn m_on_part;
};

// The ping reply: part "a" with a body, part "b" empty, then Status 0.
inline korvid_sim::RemoteReply ping_reply(const korvid_sim::RemoteRequest &)
{
    korvid_sim::RemoteReply reply;
    reply.parts.push_back({{{"Content-ID", "a"}, {"Count", "42"}}, "alpha body"});
    reply.parts.push_back({{{"Content-ID", "b"}}, ""});
    return reply;
}

class RemoteTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        ASSERT_EQ(sim.start(), 0);
        sim.set_handler(ping_rpc, ping_reply);
        RClient_Session *s = session();
        s->flush_curl_handles();
        s->clear_cookies();
        s->set_time_outs(10, 10);
        s->init(sim.url(), "alice", "", "secret", "grp", "g1,g2", "", "", "", 0, "", "");
    }
    void TearDown() override
    {
        sim.stop();
        SandboxTest::TearDown();
    }
    static RClient_Session *session() { return RClient_Session::get_session(); }
    int login(const std::string &user = "alice", const std::string &password = "secret",
              const std::string &domain = "", const std::string &groups = "g1,g2")
    {
        Login cmd(user, password, domain, "grp", groups, sim.url(), "", "", "", 0);
        int rc = cmd.run();
        last_login_status = cmd.get_status();
        return rc;
    }
    korvid_sim::RemoteSim sim;
    RClient_Status last_login_status;
};

} // namespace rclient_test

#endif
