// tarn_agent as a process while the files of the view change under it: a
// view directory swapped with a link to an outside directory again and
// again while Checkout, Checkin and Hijack run never makes, changes, reads
// into the cache or removes a file outside; and Checkout and Hijack killed
// at each of their steps leave a view whose files can all be read.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "odfs/tnadb/tarn_db.h"

namespace {

namespace fs = std::filesystem;
using agent_proc::Agent;
using korvid_sim::ClientReply;

const char kTxId[] = "56";
const char kOutsideBytes[] = "OUTSIDE bytes, never the view's\n";
const int kKilled = 128 + SIGKILL;

class ViewFiles : public clientops_test::AgentWithClient {
public:
    std::string tag() const { return alpha().tag; }
    std::string outside() const { return path("outside"); }

    // An outside directory holding a file of every name the operations
    // below use.
    void fill_outside()
    {
        fs::create_directories(outside());
        std::vector<std::string> names = {"main.c", "util.h"};
        for (int i = 0; i < clientops_test::kAddedFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "added%02d.c", i);
            names.push_back(name);
        }
        for (const std::string &n : names)
            korvid_test::write_file(outside() + "/" + n, kOutsideBytes);
    }

    // A started view again after an agent of it was killed; the client
    // connected.
    void restart(const std::vector<std::string> &env = {})
    {
        client_.reset();
        agent_ = std::make_unique<Agent>(dir_, std::vector<std::string>{path("stg")}, startview_input(), "agent", env);
        ClientReply started = agent_proc::first_reply(*agent_);
        ASSERT_EQ(started.status(), 0) << started.message << agent_->err();
        ASSERT_TRUE(sim_.wait_waiting(1, agent_proc::kSetUpWaitS * 1000, agent_proc::kUuid));
        client_ = std::make_unique<korvid_sim::ClientSim>(agent_proc::kUuid);
        ASSERT_EQ(client_->connect(kWaitMs), 0);
    }

    void stop()
    {
        client_.reset();
        if (agent_) {
            ASSERT_EQ(agent_->signal(SIGTERM), 0);
            EXPECT_EQ(agent_->wait(), 0) << agent_->err();
            agent_.reset();
        }
    }

    // The leaves the view database marks hijacked (the agent gone).
    std::vector<std::string> hijacked_leaves()
    {
        std::vector<tnagent_hijack_co_info> found;
        EXPECT_TRUE(with_view_db([&] { return tarn_db_find_hijacks(found) == 0; }));
        std::vector<std::string> out;
        for (const tnagent_hijack_co_info &h : found)
            out.push_back(h.pathname);
        return out;
    }
};

// A view directory and a link to the outside directory swap places in a
// loop (renameat2 RENAME_EXCHANGE) while Checkout, Checkin and Hijack of
// files in that directory run: some fail, naming the path, but nothing
// outside is made, changed or removed, and no outside bytes reach the
// cache.
TEST_F(ViewFiles, ASwapInALoopNeverReachesOutside)
{
    add_server_files();
    start();
    ASSERT_FALSE(HasFatalFailure());
    fill_outside();
    const std::string src = in_view(tag() + "/src");
    fs::create_directories(src);
    const std::string link = src + ".swap";
    ASSERT_EQ(::symlink(outside().c_str(), link.c_str()), 0);
    const auto before = clientops_test::dir_state(outside());

    std::atomic<bool> stop_swapping{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop_swapping.load()) {
            if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
                swaps++;
            std::this_thread::yield();
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int ops = 0;
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        const std::string p = tag() + "/src/main.c";
        const std::string co = remote_.checkout(p);
        if (!co.empty()) {
            request(korvid_sim::client_checkout_xml(kTxId, p, alpha().replica, co));
            const std::string v = remote_.checkin(p, "checked in " + std::to_string(round) + "\n");
            // Twice: the second is a retried check-in, the version cached.
            request(korvid_sim::client_checkin_xml(kTxId, p, alpha().replica, v));
            request(korvid_sim::client_checkin_xml(kTxId, p, alpha().replica, v));
            ops += 3;
        }
        if (round < clientops_test::kAddedFiles) {
            char name[32];
            std::snprintf(name, sizeof name, "/src/added%02d.c", round);
            request(korvid_sim::client_hijack_xml(kTxId, tag() + name));
            ops++;
        }
        ASSERT_FALSE(HasFatalFailure());
    }
    stop_swapping = true;
    swapper.join();
    struct stat st;
    if (::lstat(src.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        ASSERT_EQ(::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
    }
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(ops, 0);
    EXPECT_EQ(clientops_test::dir_state(outside()), before);
    EXPECT_EQ(clientops_test::files_holding(path("cache"), kOutsideBytes), "");
}

// Checkout and Hijack killed after each of their steps: every name the
// view database marks hijacked has its private file, and a checked-out or
// hijacked copy, where there is one, holds the version's bytes whole.
TEST_F(ViewFiles, KilledAtEachStepLeavesEveryFileReadable)
{
    struct Case {
        const char *point;
        const char *file; // below tag()/src
        bool hijack;      // the operation (else Checkout)
        bool hijacked;    // hijacked before a Checkout
        bool copy_left;   // a private file at the path afterwards
        bool marked;      // the name marked hijacked afterwards
    };
    const Case cases[] = {
        {"checkout.copied", "added00.c", false, false, false, false},
        {"checkout.placed", "added01.c", false, false, true, false},
        {"checkout.copied", "added02.c", false, true, true, true},
        {"hijack.copied", "added04.c", true, false, false, false},
        {"hijack.placed", "added05.c", true, false, true, false},
        {"hijack.marked", "added06.c", true, false, true, true},
        // Killed before the view recorded it: the hijacked file it kept
        // stays as "added03.c.keep".
        {"checkout.placed", "added03.c", false, true, true, true},
    };
    add_server_files();
    start();
    ASSERT_FALSE(HasFatalFailure());
    stop();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.point + std::string(" ") + c.file);
        restart({std::string("KORVID_KILL_POINT=") + c.point});
        ASSERT_FALSE(HasFatalFailure());
        const std::string p = tag() + "/src/" + c.file;
        const std::string full = in_view(p);
        if (c.hijacked) {
            ASSERT_EQ(request(korvid_sim::client_hijack_xml(kTxId, p)).status(), 0);
            korvid_test::write_file(full, "hijacked bytes\n");
        }
        std::string xml = korvid_sim::client_hijack_xml(kTxId, p);
        if (!c.hijack) {
            const std::string co = remote_.checkout(p);
            ASSERT_FALSE(co.empty());
            xml = korvid_sim::client_checkout_xml(kTxId, p, alpha().replica, co);
        }
        std::string reply;
        EXPECT_NE(client_->request(xml, &reply, kWaitMs), 0) << reply;
        ASSERT_EQ(agent_->wait(), kKilled) << agent_->err();
        client_.reset();
        agent_.reset();

        const std::vector<std::string> marks = hijacked_leaves();
        const bool marked = std::find(marks.begin(), marks.end(), c.file) != marks.end();
        EXPECT_EQ(marked, c.marked);
        struct stat st;
        const bool copy = ::lstat(full.c_str(), &st) == 0;
        EXPECT_EQ(copy, c.copy_left);
        // A marked name without its private file would hide the file.
        EXPECT_TRUE(copy || !marked);
        if (copy) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            const std::string bytes = korvid_test::read_file(full);
            // The hijacked bytes until the checked-out copy replaced them
            // whole; a copy of the agent's is never cut short.
            if (!(c.hijacked && std::string(c.point) == "checkout.copied")) {
                EXPECT_NE(bytes, "hijacked bytes\n");
            }
            EXPECT_FALSE(bytes.empty());
        }
    }
    // No killed copy leaves a temporary name, after the start of the view
    // or the next copy into the directory; the hijacked file a killed
    // Checkout kept stays under its keep name through both.
    const std::string keep = in_view(tag() + "/src/added03.c.keep");
    EXPECT_EQ(korvid_test::read_file(keep), "hijacked bytes\n");
    const auto left = [&] {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(in_view(tag() + "/src")))
            if (e.path().filename().string().rfind(".tna_copy", 0) == 0)
                names.push_back(e.path().filename().string());
        return names;
    };
    restart();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(left(), std::vector<std::string>{});
    const std::string p = tag() + "/src/added07.c";
    EXPECT_EQ(request(korvid_sim::client_hijack_xml(kTxId, p)).status(), 0);
    EXPECT_EQ(left(), std::vector<std::string>{});
    EXPECT_EQ(korvid_test::read_file(keep), "hijacked bytes\n");
}

} // namespace
