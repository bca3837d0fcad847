// tarn_agent as a process against a simulated server that stalls its
// replies (no byte for two minutes, far below the agent's stall limit):
// EndView, SIGTERM and Disconnect still end what runs and are answered, and
// the agent exits, within a few seconds whatever the server holds. Each
// case bounds its own waits; an agent that hangs is killed by the fixture.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "agent_test_util.h"
#include "clientops_fixture.h"
#include "ns/ns_wire_native.h"
#include "sim/view_wire.h"
#include "tbs/tbs_uuid.h"

namespace {

using korvid_sim::ClientReply;
using korvid_sim::ClientSim;
namespace vw = korvid_sim::view_wire;

const char kTxId[] = "58";
// Generous for a loaded machine: the agent is meant to take under 2 s.
const int kBoundMs = 10000;
const int kStallMs = 120000;
const char kSyncRpc[] = "Tarn_QVel::syncfetch_rpc";
const char kLogin[] = "Tarn_QVel::login_rpc";
// Pool workers the background list may fill (the default pool of seven
// keeps one for requests).
const int kBackgroundWorkers = 6;

enum class Setup {
    // Cleartext GETs stall: the update's prefetches fill the pool, more
    // wait queued, and a Checkout's fetch has just begun.
    PoolFullAndCheckout,
    // Every reply stalls, with an Update's stream and a driver's read of a
    // file in flight.
    EveryReply,
    // Cleartext GETs stall: prefetches running and queued.
    QueuedPrefetches,
};
enum class End { EndView, Sigterm, Disconnect };

struct Case {
    const char *name;
    Setup setup;
    End end;
};

std::string case_name(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

long long ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

class E2eStall : public clientops_test::AgentWithModel, public testing::WithParamInterface<Case> {
protected:
    void TearDown() override
    {
        // The agent first: the threads below wait on it, bounded.
        agent_.reset();
        for (std::thread *t : {&side_, &reader_})
            if (t->joinable())
                t->join();
        client_.reset();
        AgentWithModel::TearDown();
    }

    // A made view with the fixture's load rules and VOBs mounted, whose
    // server has gained files since: an Update then prefetches more file
    // versions than the pool has workers.
    void start()
    {
        make_view();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(with_view_db(add_fixture_load_rules));
        add_server_files();
        std::error_code ec;
        std::filesystem::create_directories(view_root(), ec);
        ASSERT_FALSE(ec) << view_root();
        write_mounted_vobs(path("stg"), clientops_test::fixture_mounts());
        sim_.set_xstat_resolve(true);
        agent_ = std::make_unique<agent_proc::Agent>(dir_, std::vector<std::string>{path("stg")}, startview_input(),
                                                     "agent");
        ClientReply started = agent_proc::first_reply(*agent_, kSetUpWaitMs / 1000);
        ASSERT_EQ(started.status(), 0) << started.message << agent_->err();
        ASSERT_TRUE(agent_->await("the driver's request threads", kSetUpWaitMs,
                                  [&] { return sim_.waiting(agent_proc::kUuid) >= 1; }));
        client_ = std::make_unique<ClientSim>(agent_proc::kUuid);
        ASSERT_TRUE(agent_proc::connect_client(*agent_, *client_, agent_proc::kUuid, kSetUpWaitMs));
    }

    // One request over the main client, waited for kBoundMs at most.
    bool bounded_request(const std::string &xml, ClientReply *r)
    {
        std::string reply;
        if (client_->request(xml, &reply, kBoundMs) != 0)
            return false;
        *r = korvid_sim::client_parse_reply(reply);
        return r->parsed;
    }

    void stall(const std::string &only)
    {
        korvid_sim::RemoteFaults f;
        f.only_rpc = only;
        f.stall_ms = kStallMs;
        remote_.set_faults(f);
    }

    // The update's prefetches fill the background workers.
    void prefetches_stalled()
    {
        stall("/cltxt/");
        const int before = remote_.get_count("/cltxt/");
        ClientReply u = ask(*client_, korvid_sim::client_update_xml(kTxId), kSetUpWaitMs);
        ASSERT_EQ(u.status(), 0) << u.message;
        ASSERT_TRUE(agent_->await("the update's prefetches", kSetUpWaitMs,
                                  [&] { return remote_.get_count("/cltxt/") >= before + kBackgroundWorkers; }))
            << remote_.get_count("/cltxt/");
    }

    // A request on a client of its own, answered (or not) while the case
    // goes on.
    void side_request(const std::string &xml)
    {
        side_client_ = std::make_unique<ClientSim>(agent_proc::kUuid, std::to_string(getppid()));
        ASSERT_TRUE(agent_proc::connect_client(*agent_, *side_client_, agent_proc::kUuid, kSetUpWaitMs));
        side_ = std::thread([this, xml] {
            side_rc_ = side_client_->request(xml, &side_reply_, 2 * kBoundMs);
            side_done_ = true;
        });
    }

    // A Checkout of the VOB root's README, whose fetch of the version's
    // contents the server holds.
    void checkout_fetching()
    {
        const std::string p = clientops_test::fixture_vobs()[0].tag + "/README";
        const std::string co = remote_.checkout(p);
        ASSERT_FALSE(co.empty());
        const int before = remote_.get_count("/cltxt/");
        side_request(korvid_sim::client_checkout_xml(kTxId, p, clientops_test::fixture_vobs()[0].replica, co));
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(agent_->await("the checkout's fetch", kSetUpWaitMs,
                                  [&] { return remote_.get_count("/cltxt/") > before; }))
            << side_reply_;
    }

    // An Update whose stream the server holds.
    void update_stalled()
    {
        stall(kSyncRpc);
        const int asked = remote_.rpc_count(kSyncRpc);
        side_request(korvid_sim::client_update_xml(kTxId));
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(agent_->await("the update's stream", kSetUpWaitMs,
                                  [&] { return remote_.rpc_count(kSyncRpc) > asked; }));
    }

    // The driver looks README up (the view then knows it as a version).
    vw::LookupReply readme()
    {
        vw::LookupReply l;
        korvid_sim::LyraSimReply r = driver(107, vw::lookup_req(header(), root_fh(), "README", 0, std::string("")));
        EXPECT_TRUE(vw::decode_lookup_reply(r.body, &l));
        EXPECT_EQ(l.status, 0);
        return l;
    }

    // A driver's read of README in flight, its reply held by the server.
    void driver_read_in_flight()
    {
        const vw::LookupReply l = readme();
        ASSERT_FALSE(HasFailure());
        stall("");
        const size_t before = remote_.requests().size();
        reader_ = std::thread([this, l] {
            korvid_sim::LyraSimRequest req;
            req.rpc = 12;
            req.body = vw::readlink_req(header(), l.fh, 1024);
            korvid_sim::LyraSimReply reply;
            sim_.call(req, 2 * kBoundMs, &reply, agent_proc::kUuid);
            read_done_ = true;
        });
        ASSERT_TRUE(agent_->await("the driver's read at the server", kSetUpWaitMs,
                                  [&] { return remote_.requests().size() > before; }));
    }

    vw::Fhandle root_fh()
    {
        tbs_uuid_t replica;
        EXPECT_EQ(tbs_str_to_uuid(clientops_test::fixture_vobs()[0].replica.c_str(), &replica), 0);
        korvid_sim::LyraSimReply r = driver(105, vw::replica_root_req(header(), vw::Uuid{}, nswire::wire_uuid(replica),
                                                                      "", "", 0, std::string("")));
        vw::GetattrReply root;
        EXPECT_TRUE(vw::decode_getattr_reply(r.body, &root)) << vw::hex(r.body);
        return root.fh;
    }

    korvid_sim::ClientReply request(const std::string &xml) { return ask(*client_, xml); }

    std::unique_ptr<agent_proc::Agent> agent_;
    std::unique_ptr<ClientSim> client_;
    std::unique_ptr<ClientSim> side_client_;
    std::thread side_;
    std::thread reader_;
    int side_rc_ = -1;
    std::string side_reply_;
    std::atomic<bool> side_done_{false};
    std::atomic<bool> read_done_{false};
};

TEST_P(E2eStall, EndsWithinTheBound)
{
    const Case &c = GetParam();
    start();
    ASSERT_FALSE(HasFatalFailure());
    switch (c.setup) {
    case Setup::PoolFullAndCheckout:
        // The Checkout first: an update running makes README no version
        // for a while.
        readme();
        ASSERT_FALSE(HasFailure());
        stall("/cltxt/");
        checkout_fetching();
        ASSERT_FALSE(HasFatalFailure());
        prefetches_stalled();
        break;
    case Setup::EveryReply:
        update_stalled();
        ASSERT_FALSE(HasFatalFailure());
        driver_read_in_flight();
        break;
    case Setup::QueuedPrefetches:
        prefetches_stalled();
        break;
    }
    ASSERT_FALSE(HasFatalFailure());

    const auto t0 = std::chrono::steady_clock::now();
    ClientReply r;
    if (c.end == End::Sigterm) {
        ASSERT_EQ(agent_->signal(SIGTERM), 0);
    } else {
        const bool endview = c.end == End::EndView;
        const std::string root = endview ? "EndView" : "Disconnect";
        ASSERT_TRUE(bounded_request(endview ? korvid_sim::client_endview_xml(kTxId)
                                            : korvid_sim::client_disconnect_xml(kTxId),
                                    &r))
            << root << " not answered within " << kBoundMs << " ms";
        std::cout << c.name << ": " << root << " answered after " << ms_since(t0) << " ms\n";
        EXPECT_EQ(r.root, root);
        EXPECT_EQ(r.status(), 0) << r.message;
    }
    if (c.end == End::Disconnect) {
        // The hold ends with the Disconnect: once the server answers again,
        // Connect logs in. Then the view ends at once.
        remote_.set_faults(korvid_sim::RemoteFaults());
        const int logins = remote_.rpc_count(kLogin);
        ClientReply connected;
        ASSERT_TRUE(bounded_request(korvid_sim::client_connect_xml(kTxId, server_node("true")), &connected))
            << "exit " << agent_->wait(0) << "\n" << agent_->err();
        EXPECT_EQ(connected.status(), 0) << connected.message;
        EXPECT_EQ(remote_.rpc_count(kLogin), logins + 1);
        ClientReply ended;
        ASSERT_TRUE(bounded_request(korvid_sim::client_endview_xml(kTxId), &ended)) << "EndView after Disconnect";
        EXPECT_EQ(ended.status(), 0) << ended.message;
    }
    EXPECT_EQ(agent_->wait(kBoundMs / 1000), 0) << "no exit within " << kBoundMs << " ms\n" << agent_->err();
    std::cout << c.name << ": agent gone after " << ms_since(t0) << " ms\n";
    if (side_.joinable()) {
        side_.join();
        // What it waited on was ended: the Checkout fails rather than
        // waiting on.
        if (side_rc_ == 0 && c.setup == Setup::PoolFullAndCheckout) {
            ClientReply co = korvid_sim::client_parse_reply(side_reply_);
            EXPECT_NE(co.status(), 0) << side_reply_;
        }
    }
}

// Attacks on the hold. update_then_end: with the hold ended, an Update reaches the server and is
// answered, then the view ends and the agent exits.
class E2eStallRefused : public E2eStall {
protected:
    void update_then_end()
    {
        // The Update the case began with may still be winding up on a
        // loaded machine (its fetches ended under it); one asked meanwhile
        // is refused as in progress, rightly.
        ASSERT_TRUE(update_over(*client_, kSetUpWaitMs));
        const int asked = remote_.rpc_count(kSyncRpc);
        ClientReply u;
        ASSERT_TRUE(bounded_request(korvid_sim::client_update_xml(kTxId), &u));
        EXPECT_EQ(u.status(), 0) << u.message;
        EXPECT_GT(remote_.rpc_count(kSyncRpc), asked);
        ClientReply ended;
        ASSERT_TRUE(bounded_request(korvid_sim::client_endview_xml(kTxId), &ended));
        EXPECT_EQ(ended.status(), 0) << ended.message;
        EXPECT_EQ(agent_->wait(kBoundMs / 1000), 0) << agent_->err();
    }
};

// EndView requests that will not end the view (one cut short, one of a
// version the agent does not serve) are answered at once and end nothing,
// not even what waits on a stalled server: the driver's read and the
// Update's stream are still waited for well after them. A valid EndView
// then ends both, and the agent, within the bound.
TEST_F(E2eStallRefused, RefusedEndViewEndsNothing)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    update_stalled();
    ASSERT_FALSE(HasFatalFailure());
    driver_read_in_flight();
    ASSERT_FALSE(HasFatalFailure());
    for (const std::string &refused : {std::string("<EndView version=\"1\" tx-id=\"58\">"),
                                       std::string("<EndView version=\"99\" tx-id=\"58\"/>")}) {
        SCOPED_TRACE(refused);
        ClientReply r;
        ASSERT_TRUE(bounded_request(refused, &r)) << "not answered within " << kBoundMs << " ms";
        EXPECT_NE(r.status(), 0) << r.message;
    }
    // Longer than an ended transfer takes to notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(read_done_.load()) << "the driver's read was ended";
    EXPECT_FALSE(side_done_.load()) << "the Update was ended: " << side_reply_;
    const auto t0 = std::chrono::steady_clock::now();
    ClientReply ended;
    ASSERT_TRUE(bounded_request(korvid_sim::client_endview_xml(kTxId), &ended)) << "EndView not answered";
    EXPECT_EQ(ended.status(), 0) << ended.message;
    EXPECT_EQ(agent_->wait(kBoundMs / 1000), 0) << "no exit within " << kBoundMs << " ms\n" << agent_->err();
    std::cout << "agent gone after " << ms_since(t0) << " ms\n";
}

// Two clients disconnect at once while prefetches stall: both are answered,
// neither waits on the other's hold, and a Connect right after logs in.
TEST_F(E2eStallRefused, TwoDisconnectsAtOnce)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    prefetches_stalled();
    ASSERT_FALSE(HasFatalFailure());
    const auto t0 = std::chrono::steady_clock::now();
    side_request(korvid_sim::client_disconnect_xml(kTxId));
    ASSERT_FALSE(HasFatalFailure());
    ClientReply r;
    ASSERT_TRUE(bounded_request(korvid_sim::client_disconnect_xml(kTxId), &r));
    EXPECT_EQ(r.status(), 0) << r.message;
    side_.join();
    ASSERT_EQ(side_rc_, 0) << "second Disconnect not answered";
    EXPECT_EQ(korvid_sim::client_parse_reply(side_reply_).status(), 0) << side_reply_;
    std::cout << "both Disconnects answered after " << ms_since(t0) << " ms\n";
    remote_.set_faults(korvid_sim::RemoteFaults());
    ClientReply connected;
    ASSERT_TRUE(bounded_request(korvid_sim::client_connect_xml(kTxId, server_node("true")), &connected));
    EXPECT_EQ(connected.status(), 0) << connected.message;
    update_then_end();
}

// A shutdown signal while a Disconnect waits for the background work it
// ended, and an Update asked meanwhile: the agent still exits within the
// bound, and the Update is answered rather than left waiting.
TEST_F(E2eStallRefused, SignalDuringDisconnect)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    stall("");
    prefetches_stalled();
    ASSERT_FALSE(HasFatalFailure());
    const auto t0 = std::chrono::steady_clock::now();
    side_request(korvid_sim::client_disconnect_xml(kTxId));
    ASSERT_FALSE(HasFatalFailure());
    std::string update_reply;
    std::thread update([&] { client_->request(korvid_sim::client_update_xml(kTxId), &update_reply, 2 * kBoundMs); });
    ASSERT_EQ(agent_->signal(SIGTERM), 0);
    EXPECT_EQ(agent_->wait(kBoundMs / 1000), 0) << "no exit within " << kBoundMs << " ms\n" << agent_->err();
    std::cout << "agent gone after " << ms_since(t0) << " ms\n";
    update.join();
    side_.join();
    EXPECT_LT(ms_since(t0), 2 * kBoundMs);
}

// Disconnect, then at once Connect while the Checkout's stalled fetch may
// still be ending and the server still holds file contents: the Connect
// logs in, the Checkout fails rather than waits, and the view still ends.
TEST_F(E2eStallRefused, ConnectRightAfterDisconnect)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    readme();
    ASSERT_FALSE(HasFailure());
    stall("/cltxt/");
    checkout_fetching();
    ASSERT_FALSE(HasFatalFailure());
    ClientReply r;
    ASSERT_TRUE(bounded_request(korvid_sim::client_disconnect_xml(kTxId), &r));
    EXPECT_EQ(r.status(), 0) << r.message;
    const int logins = remote_.rpc_count(kLogin);
    ClientReply connected;
    ASSERT_TRUE(bounded_request(korvid_sim::client_connect_xml(kTxId, server_node("true")), &connected));
    EXPECT_EQ(connected.status(), 0) << connected.message;
    EXPECT_EQ(remote_.rpc_count(kLogin), logins + 1);
    side_.join();
    ASSERT_EQ(side_rc_, 0) << "Checkout not answered";
    EXPECT_NE(korvid_sim::client_parse_reply(side_reply_).status(), 0) << side_reply_;
    update_then_end();
}

// A client that sends EndView and closes its pipes before the reply, with
// every reply of the server stalled: the agent still ends within the bound.
TEST_F(E2eStallRefused, EndViewFromAClientThatLeaves)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    update_stalled();
    ASSERT_FALSE(HasFatalFailure());
    driver_read_in_flight();
    ASSERT_FALSE(HasFatalFailure());
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(client_->send_request(korvid_sim::client_endview_xml(kTxId)), 0);
    client_->close();
    EXPECT_EQ(agent_->wait(kBoundMs / 1000), 0) << "no exit within " << kBoundMs << " ms\n" << agent_->err();
    std::cout << "agent gone after " << ms_since(t0) << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, E2eStall,
    testing::Values(Case{"PoolFullAndCheckout_EndView", Setup::PoolFullAndCheckout, End::EndView},
                    Case{"PoolFullAndCheckout_Sigterm", Setup::PoolFullAndCheckout, End::Sigterm},
                    Case{"PoolFullAndCheckout_Disconnect", Setup::PoolFullAndCheckout, End::Disconnect},
                    Case{"EveryReply_EndView", Setup::EveryReply, End::EndView},
                    Case{"EveryReply_Sigterm", Setup::EveryReply, End::Sigterm},
                    Case{"EveryReply_Disconnect", Setup::EveryReply, End::Disconnect},
                    Case{"QueuedPrefetches_EndView", Setup::QueuedPrefetches, End::EndView},
                    Case{"QueuedPrefetches_Sigterm", Setup::QueuedPrefetches, End::Sigterm},
                    Case{"QueuedPrefetches_Disconnect", Setup::QueuedPrefetches, End::Disconnect}),
    case_name);

} // namespace
