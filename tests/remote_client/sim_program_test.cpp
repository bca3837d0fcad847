// The standalone simulated server: started with its fixture file, it takes
// the fixture's accounts and answers the fixture's RPCs.
#include <gtest/gtest.h>

#include <cstdio>

#include "odfs/remote_client/rclient_codes.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "remote_client/rclient_test_util.h"
#include "sim/remote_sim.h"

namespace {

// Runs the server as a separate program and talks to it through the real login and command path: a
// refused login, an accepted one, then two calls whose parts RpcCmd accepts unread. The session is
// one per process, so its handles and cookies are cleared before the first login. A call is judged
// twice, by run for the exchange itself and by check_rpc_status for the status inside the reply.
class RpcCmd : public RClient_Abstract_Cmd {
public:
    explicit RpcCmd(const std::string &rpc) : RClient_Abstract_Cmd(rpc, true) {}
    int marshal_request(RClient_Request_Args *) override { return 0; }
    int unmarshal_response() override
    {
        return read_parts([](const std::string &) { return 0; });
    }
};

class SimProgram : public korvid_test::SandboxTest {};

TEST_F(SimProgram, ServesItsFixture)
{
    std::string program = korvid_test::build_dir() + "/bin/remote_sim";
    std::string fixture = korvid_test::source_dir() + "/tests/sim/remote_sim_fixture.txt";
    korvid_sim::RemoteSimProgram sim;
    ASSERT_EQ(sim.start(program, fixture), 0) << sim.first_line();
    const std::string url = sim.url();

    RClient_Session *s = RClient_Session::get_session();
    s->flush_curl_handles();
    s->clear_cookies();
    s->set_time_outs(10, 10);
    Login refused("alice", "wrong", "", "", "", url, "", "", "", 0);
    EXPECT_EQ(refused.run(), RCLIENT_AUTH_FAILED);
    Login login("bob", "hunter2", "CORP", "", "", url, "", "", "", 0);
    EXPECT_EQ(login.run(), 0);
    RpcCmd ping("Tarn_QVel::ping_rpc");
    EXPECT_EQ(ping.run(), 0);
    std::string message;
    int status = -1;
    EXPECT_EQ(ping.check_rpc_status(nullptr, message, status), 0);
    RpcCmd other("Tarn_QVel::other_rpc");
    EXPECT_EQ(other.run(), 0);
    // The exchange succeeded, so run gave 0; the server's own 1 shows only here.
    EXPECT_EQ(other.check_rpc_status(nullptr, message, status), TNA_E_REMOTE_STATUS);
    EXPECT_EQ(status, 1);

    EXPECT_EQ(sim.stop(), 0);
}

} // namespace
