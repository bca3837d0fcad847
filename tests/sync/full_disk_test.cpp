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
#include <regex>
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
        make_demo("demo");
    }
    void make_demo(const std::string &dir)
    {
        demo_.reset(); // the agent ends before its storage goes
        disk_.reset();
        korvid_system::DemoOptions o;
        o.work_dir = path(dir);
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
    // The view is made on the ordinary disk, then its storage moves onto a
    // 3 MiB tmpfs at the same path and the view starts from there. False
    // with the test skipped or failed.
    bool start_on_small_disk()
    {
        std::string transcript;
        EXPECT_EQ(demo_->run({demo_->simulators_step(), demo_->mkview_step(), demo_->setconfigspec_step(),
                              demo_->endview_step()},
                             &transcript),
                  0)
            << transcript;
        const std::string stg = demo_->storage(), aside = stg + ".made";
        EXPECT_EQ(::rename(stg.c_str(), aside.c_str()), 0) << std::strerror(errno);
        disk_.reset(new korvid_test::ScopedTmpfs(stg, 3u << 20));
        if (!disk_->ok()) {
            skipped_ = disk_->why();
            return false;
        }
        std::error_code ec;
        std::filesystem::copy(aside, stg,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks,
                              ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(demo_->run({demo_->startview_step()}, &transcript), 0) << transcript;
        return !ec && !::testing::Test::HasFailure();
    }
    // An Update on a disk without room: answered (0: it runs on) or
    // refused; either way it ends without success, for want of room, and
    // the agent is there to be asked. The Update's answer, -1 when the agent
    // went away; *update_log (when given) the text of its log.
    int failing_update(int *tx, std::string *update_log = nullptr)
    {
        std::string raw;
        int st = status_of(korvid_sim::client_update_xml(std::to_string(++*tx)), &raw);
        EXPECT_GE(st, 0) << "no answer to Update: agent " << demo_->agent_err();
        if (st != 0)
            return st;
        ClientReply r = korvid_sim::client_parse_reply(raw);
        std::string log = r.child("log-file");
        if (log.empty())
            log = r.attr("log-file");
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            ClientReply q;
            if (demo_->ask(korvid_sim::client_isupdateinprogress_xml(std::to_string(++*tx)), &q, &raw) != 0) {
                ADD_FAILURE() << "the agent went away during the Update: " << demo_->agent_err();
                return -1;
            }
            if (q.child("is-update-in-progress") == "false")
                break;
            if (std::chrono::steady_clock::now() >= end) {
                ADD_FAILURE() << "the Update did not end";
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The log may itself lack room: what it says is never success.
        const std::string text = korvid_test::read_file(log);
        EXPECT_EQ(text.find("Succeeded"), std::string::npos) << text;
        if (update_log)
            *update_log = text;
        // It failed where the disk ran out: the view database could not grow
        // (the engine's status with the system's reason in the agent's log,
        // whose short lines still find room), not for another reason.
        const std::string agent_log = korvid_test::read_file(demo_->storage() + "/log/tna.log");
        static const std::regex no_room(
            "Internal VIEW DB error, operation '[A-Z_a-z]+' on object '[a-z_]*' failed: -9[0-9][0-9] "
            "\\(errno=No space left on device\\)");
        EXPECT_TRUE(std::regex_search(agent_log, no_room)) << agent_log;
        return st;
    }

    std::unique_ptr<SystemDemo> demo_;
    std::unique_ptr<korvid_test::ScopedTmpfs> disk_;
    std::string skipped_;
};

TEST_F(FullDiskTest, AnUpdateOnAFullViewStorageFailsWithAStatusAndTheAgentServesOn)
{
    if (!start_on_small_disk()) {
        if (!skipped_.empty())
            GTEST_SKIP() << skipped_;
        return;
    }
    // 32 KiB left: the Update's first commits find room, a later one does
    // not (with less it fails at its first commit, before any growth).
    ASSERT_TRUE(disk_->fill_to(32 << 10));
    int tx = 100;
    std::string update_log;
    ASSERT_GE(failing_update(&tx, &update_log), 0);
    // It ran out part-way: objects were updated before the database could
    // not grow.
    EXPECT_GE(korvid_test::count_of(update_log, "\nUpdated: "), 1) << update_log;
    std::string raw, transcript;
    const std::string dir = demo_->view_path("/vobs/demo");
    EXPECT_GE(status_of(korvid_sim::client_getmetadata_xml(std::to_string(++tx), dir), &raw), 0)
        << "no answer after the failed Update: " << demo_->agent_err();

    // Room again: the next Update completes.
    disk_->free_space();
    ASSERT_EQ(demo_->run({demo_->update_step()}, &transcript), 0) << transcript;
    EXPECT_EQ(status_of(korvid_sim::client_getmetadata_xml(std::to_string(++tx), dir), &raw), 0) << raw;
}

// After an Update that failed for want of room, the directory it was filling
// is listed and looked into (the listing may fail, the agent may not), and
// once room is made an Update completes, the directory lists and a file of
// it that the failed Update had been loading resolves. The failed Update
// cannot even record that it ended (that write finds no room either), so
// the next one must see for itself that the first load never finished.
TEST_F(FullDiskTest, AfterAFailedUpdateTheViewListsAndResolvesOnceRoomIsMade)
{
    for (unsigned free_kib : {8u, 16u, 48u, 100u}) {
        SCOPED_TRACE(std::to_string(free_kib) + " KiB free");
        make_demo("demo" + std::to_string(free_kib));
        if (!start_on_small_disk()) {
            if (!skipped_.empty())
                GTEST_SKIP() << skipped_;
            return;
        }
        ASSERT_TRUE(disk_->fill_to(free_kib << 10));
        int tx = 100;
        ASSERT_GE(failing_update(&tx), 0);
        std::string raw, transcript;
        const std::string dir = demo_->view_path("/vobs/demo");
        const std::string file = demo_->view_path("/vobs/demo/main_001.c");
        ASSERT_GE(status_of(korvid_sim::client_getchildren_xml(std::to_string(++tx), dir), &raw), 0)
            << "no answer to GetChildren after the failed Update: " << demo_->agent_err();
        ASSERT_GE(status_of(korvid_sim::client_getmetadata_xml(std::to_string(++tx), file), &raw), 0)
            << "no answer to GetMetadata after the failed Update: " << demo_->agent_err();

        disk_->free_space();
        ASSERT_EQ(demo_->run({demo_->update_step()}, &transcript), 0) << transcript;
        EXPECT_EQ(status_of(korvid_sim::client_getchildren_xml(std::to_string(++tx), dir), &raw), 0) << raw;
        EXPECT_EQ(status_of(korvid_sim::client_getmetadata_xml(std::to_string(++tx), file), &raw), 0) << raw;
    }
}

} // namespace
