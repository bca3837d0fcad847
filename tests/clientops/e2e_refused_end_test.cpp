// tarn_agent as a process: an EndView or Disconnect that will not end the
// session (one cut short, one of a version the agent does not serve, an
// EndView a busy VOB refuses, a Disconnect while offline) ends no other
// client's transfer; the view still ends at a valid EndView.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_util.h"
#include "clientops_fixture.h"

namespace {

using korvid_sim::ClientReply;
using korvid_sim::ClientSim;

const char kTxId[] = "62";
const char kLogin[] = "Tarn_QVel::login_rpc";
// Files of the root of the first VOB the view has never read, and their size:
// each Checkout fetches one, which the server sends in paced blocks (a
// transfer that takes about half a second while bytes flow).
const int kFiles = 16;
const int kFileSize = 1600;
const int kBoundMs = 10000;

class E2eRefusedEnd : public clientops_test::AgentWithClient {
protected:
    void TearDown() override
    {
        agent_.reset();
        if (ender_thread_.joinable())
            ender_thread_.join();
        ender_.reset();
        AgentWithClient::TearDown();
    }

    std::string file_path(int i) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/fetched%d.c", i);
        return alpha().tag + name;
    }

    // The files, then the view started (with mounts recorded), and the
    // server's file contents paced.
    void start_with_files(const std::vector<VOB_mount_info> &mounts = clientops_test::fixture_mounts())
    {
        remote_.edit_model([this](korvid_sim::SimViewModel &m) {
            for (int i = 0; i < kFiles; ++i) {
                char oid[64], elem[64], name[32];
                std::snprintf(oid, sizeof oid, "62000003.00000001.%04x.0b:0c:0d:0e:0f:%02x", i, i);
                std::snprintf(elem, sizeof elem, "62000004.00000001.%04x.0b:0c:0d:0e:0f:%02x", i, i);
                std::snprintf(name, sizeof name, "fetched%d.c", i);
                m.add_object(alpha().root, korvid_sim::SimViewModel::file(name, oid, elem, kFileSize));
            }
        });
        start(mounts);
        ASSERT_FALSE(HasFatalFailure());
        korvid_sim::RemoteFaults paced;
        paced.only_rpc = "/cltxt/";
        paced.block_size = 64;
        paced.pace_ms = 20;
        remote_.set_faults(paced);
        ender_ = std::make_unique<ClientSim>(agent_proc::kUuid, std::to_string(getppid()));
        ASSERT_EQ(ender_->connect(kSetUpWaitMs), 0);
    }

    ClientReply checkout(int i)
    {
        const std::string p = file_path(i);
        const std::string co = remote_.checkout(p);
        EXPECT_FALSE(co.empty()) << p;
        return request(korvid_sim::client_checkout_xml(kTxId, p, alpha().replica, co));
    }

    // A valid EndView ends the view and the agent.
    void end_view()
    {
        ClientReply ended = request(korvid_sim::client_endview_xml(kTxId));
        EXPECT_EQ(ended.status(), 0) << ended.message;
        EXPECT_EQ(agent_->wait(kBoundMs / 1000), 0) << agent_->err();
    }

    std::unique_ptr<ClientSim> ender_;
    std::thread ender_thread_;
};

// While one client sends EndViews that are refused, every 0.3 s, another
// checks files out whose contents the server is still sending: each
// Checkout succeeds.
TEST_F(E2eRefusedEnd, RefusedEndViewsEndNoOtherClientsTransfer)
{
    start_with_files();
    ASSERT_FALSE(HasFatalFailure());
    sim_.set_busy(alpha().tag, true);
    struct Refused {
        const char *what;
        std::string xml;
    };
    const std::vector<Refused> refused = {
        {"cut short", "<EndView version=\"1\" tx-id=\"62\">"},
        {"unsupported version", "<EndView version=\"99\" tx-id=\"62\"/>"},
        {"a VOB busy", korvid_sim::client_endview_xml(kTxId)},
    };
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::string> unexpected;
    ender_thread_ = std::thread([&] {
        while (!stop) {
            for (const Refused &r : refused) {
                std::string reply;
                if (ender_->request(r.xml, &reply, kBoundMs) != 0) {
                    unexpected.push_back(std::string(r.what) + ": not answered");
                    return;
                }
                ClientReply parsed = korvid_sim::client_parse_reply(reply);
                if (!parsed.parsed || parsed.status() == 0)
                    unexpected.push_back(std::string(r.what) + ": " + reply);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            rounds++;
        }
    });
    // Until every kind has been refused at least once while the Checkouts
    // ran.
    int done = 0;
    for (; done < kFiles && (done < 4 || rounds.load() == 0); ++done) {
        SCOPED_TRACE(file_path(done));
        ClientReply r = checkout(done);
        EXPECT_EQ(r.status(), 0) << r.message;
    }
    EXPECT_GT(rounds.load(), 0) << "the refused EndViews did not all run during the " << done << " Checkouts";
    stop = true;
    ender_thread_.join();
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    sim_.set_busy(alpha().tag, false);
    end_view();
}

// A valid EndView that three busy VOBs refuse only after its own waits for
// them (two seconds each, together longer than an end may wait for a
// worker or a lock): another client's Checkouts, moving bytes all the
// while, succeed.
TEST_F(E2eRefusedEnd, EndViewRefusedAfterLongBusyWaitsEndsNoOtherClientsTransfer)
{
    std::vector<VOB_mount_info> mounts = clientops_test::fixture_mounts();
    VOB_mount_info gamma = mounts.back();
    gamma.tag = "/gamma";
    gamma.storage = "/srv/vobstore/gamma.vbs";
    gamma.replica = clientops_test::oid_of("c11e0003.00000003.0001.0b:0c:0d:0e:0f:01");
    mounts.push_back(gamma);
    start_with_files(mounts);
    ASSERT_FALSE(HasFatalFailure());
    for (const VOB_mount_info &m : mounts)
        sim_.set_busy(m.tag, true);
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> answered{false};
    std::string refused;
    ender_thread_ = std::thread([&] {
        ender_->request(korvid_sim::client_endview_xml(kTxId), &refused, 2 * kBoundMs);
        answered = true;
    });
    int done = 0;
    for (; done < kFiles && !answered.load(); ++done) {
        SCOPED_TRACE(file_path(done));
        ClientReply r = checkout(done);
        EXPECT_EQ(r.status(), 0) << r.message;
    }
    ender_thread_.join();
    const long long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "EndView refused after " << took << " ms, " << done << " Checkouts\n";
    ClientReply parsed = korvid_sim::client_parse_reply(refused);
    ASSERT_TRUE(parsed.parsed) << refused;
    EXPECT_NE(parsed.status(), 0) << refused;
    EXPECT_GT(took, 5500) << "the busy waits did not outlast the long wait";
    for (const VOB_mount_info &m : mounts)
        sim_.set_busy(m.tag, false);
    end_view();
}

// A Disconnect read while the agent is offline and another client's
// Connect logs in. A login whose reply moves bytes, however slowly, is not
// ended: the Connect succeeds, and the Disconnect then runs online and goes
// offline. A login the server keeps silent does not hold the Disconnect:
// the agent leaves the server within the bound.
TEST_F(E2eRefusedEnd, DisconnectDuringAnotherClientsLogin)
{
    start_with_files();
    ASSERT_FALSE(HasFatalFailure());
    struct Login {
        const char *what;
        size_t block_size;
        int pace_ms;
        int stall_ms;
        bool connects;
    };
    const Login logins[] = {
        {"a login moving bytes", 2, 20, 0, true},
        {"a silent login", 0, 0, 30000, false},
    };
    for (const Login &l : logins) {
        SCOPED_TRACE(l.what);
        ClientReply offline = request(korvid_sim::client_disconnect_xml(kTxId));
        ASSERT_EQ(offline.status(), 0) << offline.message;
        korvid_sim::RemoteFaults faults;
        faults.only_rpc = kLogin;
        faults.block_size = l.block_size;
        faults.pace_ms = l.pace_ms;
        faults.stall_ms = l.stall_ms;
        remote_.set_faults(faults);
        const int count = remote_.rpc_count(kLogin);
        std::string connect_reply;
        int connect_rc = -1;
        std::thread connecting([&] {
            connect_rc = client_->request(korvid_sim::client_connect_xml(kTxId, server_node("true")),
                                          &connect_reply, kBoundMs);
        });
        const bool logging_in = agent_test::eventually([&] { return remote_.rpc_count(kLogin) > count; }, kWaitMs);
        const auto t0 = std::chrono::steady_clock::now();
        ClientReply disconnected = ask(*ender_, korvid_sim::client_disconnect_xml(kTxId));
        const long long took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        connecting.join();
        remote_.set_faults(korvid_sim::RemoteFaults());
        ASSERT_TRUE(logging_in);
        EXPECT_EQ(disconnected.status(), 0) << disconnected.message;
        EXPECT_LT(took, 3000) << "the Disconnect waited for the login";
        ASSERT_EQ(connect_rc, 0) << "Connect not answered";
        if (l.connects) {
            ClientReply connected = korvid_sim::client_parse_reply(connect_reply);
            EXPECT_EQ(connected.status(), 0) << connect_reply;
        }
    }
    end_view();
}

// A valid Disconnect waits for the server lock behind another client's
// Connect, whose login the server trickles (a byte every 0.2 s, far longer
// than an end may wait), while a third client sends EndViews that a busy
// VOB refuses, the next 0.1 s after each reply. The refusals, read after
// the Disconnect, never restart its wait: the login is ended and the
// Disconnect answered within the bound while they go on; the view still
// ends at a valid EndView.
TEST_F(E2eRefusedEnd, RefusedEndViewsDoNotPostponeAnotherClientsEnd)
{
    start_with_files();
    ASSERT_FALSE(HasFatalFailure());
    ClientReply offline = request(korvid_sim::client_disconnect_xml(kTxId));
    ASSERT_EQ(offline.status(), 0) << offline.message;
    sim_.set_busy(alpha().tag, true);
    korvid_sim::RemoteFaults trickle;
    trickle.only_rpc = kLogin;
    trickle.block_size = 1;
    trickle.pace_ms = 200;
    remote_.set_faults(trickle);
    const int logins = remote_.rpc_count(kLogin);
    std::string connect_reply;
    std::thread connecting([&] {
        client_->request(korvid_sim::client_connect_xml(kTxId, server_node("true")), &connect_reply,
                         6 * kBoundMs);
    });
    ASSERT_TRUE(agent_test::eventually([&] { return remote_.rpc_count(kLogin) > logins; }, kSetUpWaitMs));

    ClientSim refuser(agent_proc::kUuid, "refuser");
    ASSERT_EQ(refuser.connect(kSetUpWaitMs), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::string> unexpected;
    ender_thread_ = std::thread([&] {
        while (!stop) {
            std::string reply;
            if (refuser.request(korvid_sim::client_endview_xml(kTxId), &reply, kBoundMs) != 0) {
                unexpected.push_back("EndView not answered");
                return;
            }
            ClientReply parsed = korvid_sim::client_parse_reply(reply);
            if (!parsed.parsed || parsed.status() == 0) {
                unexpected.push_back(reply);
                return;
            }
            refused++;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // The first refusal under way: it is read before the Disconnect.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> answered{false};
    std::string disconnect_reply;
    std::thread disconnecting([&] {
        ender_->request(korvid_sim::client_disconnect_xml(kTxId), &disconnect_reply, 6 * kBoundMs);
        answered = true;
    });
    const bool in_time = agent_test::eventually([&] { return answered.load(); }, 15000);
    const long long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    const int refused_meanwhile = refused.load();
    stop = true;
    ender_thread_.join();
    remote_.set_faults(korvid_sim::RemoteFaults());
    disconnecting.join();
    connecting.join();
    std::cout << "Disconnect answered after " << took << " ms, " << refused_meanwhile << " EndViews refused\n";
    EXPECT_TRUE(in_time) << "the Disconnect waited on the trickling login while EndViews were refused";
    EXPECT_GT(refused_meanwhile, 0);
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    EXPECT_EQ(korvid_sim::client_parse_reply(disconnect_reply).status(), 0) << disconnect_reply;
    sim_.set_busy(alpha().tag, false);
    end_view();
}

} // namespace
