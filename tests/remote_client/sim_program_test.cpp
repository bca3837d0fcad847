// The standalone simulated server: started with its fixture file, it takes
// the fixture's accounts and answers the fixture's RPCs.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "odfs/remote_client/rclient_codes.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "remote_client/rclient_test_util.h"

extern char **environ;

namespace {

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
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char *argv[] = {program.c_str(), "--fixture", fixture.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char **>(argv),
                          environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.size() < 200 && poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ASSERT_EQ(line.compare(0, 4, "url "), 0) << line;
    std::string url = line.substr(4);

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
    EXPECT_EQ(other.check_rpc_status(nullptr, message, status), TNA_E_REMOTE_STATUS);
    EXPECT_EQ(status, 1);

    close(in[1]); // the program ends when its input closes
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    close(out[0]);
}

} // namespace
