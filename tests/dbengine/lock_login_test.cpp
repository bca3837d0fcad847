// The lock-manager client's connection and login against the simulator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dbengine/d_api.h"
#include "dbengine/eng_core.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_lmc.h"
#include "sim/lockmgr_sim.h"
#include "support/test_support.h"

namespace {

// Drives lm_login and lm_close against a simulator found by a per-test name. The tests queue login
// answers or choose an address family, log in, then check the returned status, the task's socket
// and what the simulator recorded. The login and close calls take no task and work on the one last
// entered, so task_enter has to come first. g_lines gathers engine messages, since the hook is a
// plain function with no test object to store them in.
std::vector<std::string> g_lines;
void keep_line(const char *line) { g_lines.push_back(line); }

struct LockLoginTest : korvid_test::SandboxTest {
    DB_TASK_S task{nullptr};
    std::string name;
    void SetUp() override {
        SandboxTest::SetUp();
        // Short waits keep the tests with unanswered logins quick. The environment belongs to the
        // whole process, so TearDown removes these again.
        setenv("KORVID_ENGINE_PAUSE_MS", "1", 1);
        setenv("KORVID_LM_LOGIN_WAIT_MS", "50", 1);
        unsetenv("QVEL_IP_VERSION");
        // Unique per process and test; the simulator unlinks it when stopped.
        name = "korvid_t" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(d_opentask(&task), S_OKAY);
        ASSERT_EQ(task_enter(TASK_NODB, &task), S_OKAY);
        // No database is opened here, so the flag is set by hand; TearDown clears it before
        // closing the task.
        task.state->lock_mgr = true;
    }
    void TearDown() override {
        if (task.state != nullptr) {
            // A test may have left another task entered, and lm_close would then act on that one.
            task_enter(TASK_NODB, &task);
            lm_close();
            task.state->lock_mgr = false;
            d_closetask(&task);
        }
        unsetenv("KORVID_ENGINE_PAUSE_MS");
        unsetenv("KORVID_LM_LOGIN_WAIT_MS");
        unsetenv("QVEL_IP_VERSION");
        SandboxTest::TearDown();
    }
    int login(int *user) {
        task_enter(TASK_NODB, &task);
        return lm_login(name.c_str(), "alice", user);
    }
    void version(const char *v) {
        if (v != nullptr)
            setenv("QVEL_IP_VERSION", v, 1);
        else
            unsetenv("QVEL_IP_VERSION");
    }
};

TEST_F(LockLoginTest, ReplyStatusesMapToEngineStatuses) {
    lmsim::LockMgrSim sim(name, AF_INET);
    ASSERT_TRUE(sim.start());
    // The accepted case stays last, because the checks after the loop read the user number and
    // message it leaves behind.
    struct Case {
        int16_t status;
        bool wrong_kind;
        int expect;
    } cases[] = {{-8, false, S_DUPUSERID}, {-2, false, S_LMBUSY}, {-3, false, S_SYSERR}, {0, true, S_NETERR}, {0, false, S_OKAY}};
    for (const Case &c : cases) {
        lmsim::LoginAnswer a;
        a.status = c.status;
        a.wrong_kind = c.wrong_kind;
        sim.answer_login(a);
        int user = -1;
        EXPECT_EQ(login(&user), c.expect) << c.status;
        EXPECT_EQ(task.state->lm.sock >= 0, c.expect == S_OKAY);  // refused: the socket is closed
    }
    EXPECT_GT(task.state->lm.user, 0);
    // The login names the process and the user.
    std::vector<lmsim::Message> m = sim.messages();
    // Five messages for five cases: a refusal, even S_LMBUSY, is not retried.
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m.back().kind, 9u);
    EXPECT_EQ(m.back().user, static_cast<uint32_t>(getpid()));
    // The size is asserted first, so reading the name at offset 16 stays inside the message.
    ASSERT_EQ(m.back().bytes.size(), 108u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.back().bytes.data()) + 16), "alice");
}

TEST_F(LockLoginTest, UnansweredLoginsAreRetriedTenTimes) {
    lmsim::LockMgrSim sim(name, AF_INET);
    ASSERT_TRUE(sim.start());
    lmsim::LoginAnswer silent;
    silent.silent = true;
    // Nine silent answers use up nine tries; the tenth finds the queue empty and gets the
    // simulator's normal reply. Each try makes its own connection, hence the count of 10.
    for (int i = 0; i < 9; ++i) sim.answer_login(silent);
    int user = -1;
    EXPECT_EQ(login(&user), S_OKAY);  // the tenth is answered
    EXPECT_EQ(sim.connections(), 10);
    lm_close();
    // With ten silent answers no try is left, and the login gives up with S_NETERR.
    for (int i = 0; i < 10; ++i) sim.answer_login(silent);
    EXPECT_EQ(login(&user), S_NETERR);
}

// A published block shorter than an address (a lock manager that has made it
// but not yet written it, or cut it) is no lock manager, not a fault.
TEST_F(LockLoginTest, AShortAddressBlockIsNoLockManager) {
    const std::string shm = "/dezaver_" + name;
    // O_TRUNC empties the object on each pass, so the lengths tested are exactly 0 and 8 bytes.
    for (off_t len : {0, 8}) {
        int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, len), 0);
        close(fd);
        int user = -1;
        g_lines.clear();
        engine_set_message_hook(keep_line);
        EXPECT_EQ(login(&user), S_NOLOCKMGR) << len;
        engine_set_message_hook(nullptr);
        ASSERT_FALSE(g_lines.empty()) << len;
        // The message names the block without its leading slash, which substr(1) drops.
        EXPECT_NE(g_lines[0].find(shm.substr(1)), std::string::npos) << g_lines[0];
    }
    shm_unlink(shm.c_str());
}

TEST_F(LockLoginTest, NoLockManagerAndAddressFamilies) {
    int user = -1;
    EXPECT_EQ(login(&user), S_NOLOCKMGR);  // nothing published
    lmsim::LockMgrSim v4(name, AF_INET);
    ASSERT_TRUE(v4.start());
    struct Case {
        const char *version;
        int expect;
    };
    // Against an IPv4 address only "6" fails; an unset or unknown value still connects.
    for (const Case &c : {Case{"4", S_OKAY}, Case{nullptr, S_OKAY}, Case{"6", S_NOLOCKMGR}, Case{"x", S_OKAY}}) {
        version(c.version);
        EXPECT_EQ(login(&user), c.expect) << (c.version ? c.version : "unset");
        lm_close();
    }
    // Both simulators use the same name, so the IPv4 one must withdraw its block before the IPv6
    // one publishes.
    v4.stop();
    lmsim::LockMgrSim v6(name, AF_INET6);
    if (!v6.start()) GTEST_SKIP() << "no ::1 on this machine: the IPv6 case is skipped";
    for (const Case &c : {Case{"6", S_OKAY}, Case{nullptr, S_OKAY}, Case{"4", S_NOLOCKMGR}}) {
        version(c.version);
        EXPECT_EQ(login(&user), c.expect) << (c.version ? c.version : "unset");
        lm_close();
    }
}

TEST_F(LockLoginTest, SeveralTasksShareOneSimulator) {
    lmsim::LockMgrSim sim(name, AF_INET);
    ASSERT_TRUE(sim.start());
    DB_TASK_S other{nullptr};
    ASSERT_EQ(d_opentask(&other), S_OKAY);
    int u1 = -1, u2 = -1;
    ASSERT_EQ(login(&u1), S_OKAY);
    // Entering the other task makes the second login use its state; the first task's connection
    // stays open until TearDown.
    ASSERT_EQ(task_enter(TASK_NODB, &other), S_OKAY);
    other.state->lock_mgr = true;
    ASSERT_EQ(lm_login(name.c_str(), "bob", &u2), S_OKAY);
    EXPECT_NE(u1, u2);
    lm_close();
    other.state->lock_mgr = false;
    d_closetask(&other);
    EXPECT_EQ(sim.connections(), 2);
}

}  // namespace
