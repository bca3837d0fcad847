// Fixture of the shared modes: the "vw" test database made in mode "o", then
// opened through a lock-manager simulator.
#ifndef LOCK_SHARED_TEST_H
#define LOCK_SHARED_TEST_H

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/lockmgr_sim.h"
#include "txn_fixture.h"

namespace locktest {

class SharedTest : public txntest::TxnTest {
protected:
    void SetUp() override {
        TxnTest::SetUp();
        setenv("KORVID_ENGINE_PAUSE_MS", "1", 1);
        setenv("KORVID_LM_LOGIN_WAIT_MS", "200", 1);
        unsetenv("QVEL_IP_VERSION");
        name_ = "korvid_s" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        sim_.reset(new lmsim::LockMgrSim(name_, AF_INET));
        ASSERT_TRUE(sim_->start());
        // The files are made once, exclusively, with their identities.
        ASSERT_EQ(open(), S_OKAY);
        ASSERT_EQ(close(), S_OKAY);
        setenv("DEZAVER", name_.c_str(), 1);
        setenv("DBUSERID", "alice", 1);
    }
    void TearDown() override {
        TxnTest::TearDown();
        sim_.reset();
        for (const char *v : {"KORVID_ENGINE_PAUSE_MS", "KORVID_LM_LOGIN_WAIT_MS", "DEZAVER", "DBUSERID"}) unsetenv(v);
    }
    int open_shared(const char *mode = "s") { return d_open("vw", mode, &task_); }
    // The kinds the simulator received from the first message on, once it
    // has at least `count` of them (messages without a reply arrive late).
    std::vector<uint32_t> kinds_from(size_t first, size_t count = 0) {
        std::vector<uint32_t> k = sim_->kinds();
        for (int i = 0; i < 2000 && k.size() < first + count; ++i) {
            usleep(1000);
            k = sim_->kinds();
        }
        return std::vector<uint32_t>(k.begin() + static_cast<long>(std::min(first, k.size())), k.end());
    }
    std::string name_;
    std::unique_ptr<lmsim::LockMgrSim> sim_;
};

}  // namespace locktest

#endif
