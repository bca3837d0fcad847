// tarn_agent with its view storage on a small tmpfs that fills up: an Update
// that finds no room for the view database ends with an error status (in its
// reply or its log), never with the agent's death; the agent goes on
// serving, and once room is made an Update completes.
#include "system_demo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace {

using korvid_sim::ClientReply;
using korvid_system::SystemDemo;

class FullDiskTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        korvid_system::DemoOptions o;
        o.work_dir = path("demo");
        o.bin_dir = korvid_test::build_dir() + "/bin";
        o.wait_ms = 30000;
        o.out = nullptr;
        demo_.reset(new SystemDemo(o));
    }
    void TearDown() override
    {
        demo_.reset(); // the agent ends before its storage goes
        disk_.reset();
        SandboxTest::TearDown();
    }
    // One request; the reply's status, or -1 when the agent did not answer.
    int status_of(const std::string &xml, std::string *raw)
    {
        ClientReply r;
        if (demo_->ask(xml, &r, raw) != 0)
            return -1;
        return r.status();
    }

    std::unique_ptr<SystemDemo> demo_;
    std::unique_ptr<korvid_test::ScopedTmpfs> disk_;
};

TEST_F(FullDiskTest, AnUpdateOnAFullViewStorageFailsWithAStatusAndTheAgentServesOn)
{
    // The view is made on the ordinary disk, then its storage moves onto a
    // 3 MiB tmpfs at the same path and the view starts from there.
    std::string transcript;
    ASSERT_EQ(demo_->run({demo_->simulators_step(), demo_->mkview_step(), demo_->setconfigspec_step(),
                          demo_->endview_step()},
                         &transcript),
              0)
        << transcript;
    const std::string stg = demo_->storage(), aside = stg + ".made";
    ASSERT_EQ(::rename(stg.c_str(), aside.c_str()), 0) << std::strerror(errno);
    disk_.reset(new korvid_test::ScopedTmpfs(stg, 3u << 20));
    if (!disk_->ok())
        GTEST_SKIP() << disk_->why();
    std::error_code ec;
    std::filesystem::copy(aside, stg,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(demo_->run({demo_->startview_step()}, &transcript), 0) << transcript;
    // 32 KiB left: the Update's first commits find room, a later one does
    // not (with less it fails at its first commit, before any growth).
    ASSERT_TRUE(disk_->fill_to(32 << 10));

    // The Update is answered (0: it runs on) or refused; either way it ends
    // with an error, and the agent is there to be asked.
    std::string raw;
    int tx = 100;
    int st = status_of(korvid_sim::client_update_xml(std::to_string(++tx)), &raw);
    ASSERT_GE(st, 0) << "no answer to Update: agent " << demo_->agent_err();
    if (st == 0) {
        ClientReply r = korvid_sim::client_parse_reply(raw);
        std::string log = r.child("log-file");
        if (log.empty())
            log = r.attr("log-file");
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            ClientReply q;
            ASSERT_EQ(demo_->ask(korvid_sim::client_isupdateinprogress_xml(std::to_string(++tx)), &q, &raw), 0)
                << "the agent went away during the Update: " << demo_->agent_err();
            if (q.child("is-update-in-progress") == "false")
                break;
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the Update did not end";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The log may itself lack room: what it says is never success.
        EXPECT_EQ(korvid_test::read_file(log).find("Succeeded"), std::string::npos) << korvid_test::read_file(log);
    }
    const std::string dir = demo_->view_path("/vobs/demo");
    EXPECT_GE(status_of(korvid_sim::client_getmetadata_xml(std::to_string(++tx), dir), &raw), 0)
        << "no answer after the failed Update: " << demo_->agent_err();

    // Room again: the next Update completes.
    disk_->free_space();
    ASSERT_EQ(demo_->run({demo_->update_step()}, &transcript), 0) << transcript;
    EXPECT_EQ(status_of(korvid_sim::client_getmetadata_xml(std::to_string(++tx), dir), &raw), 0) << raw;
}

} // namespace
