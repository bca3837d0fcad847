// tarn_agent as a process serving the driver's requests of its view through
// the request device of the driver simulator.
#include "agent/agent_process.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sim/view_wire.h"

namespace {

using agent_proc::Agent;
using agent_proc::AgentProcess;
using korvid_sim::LyraSimReply;
using korvid_sim::LyraSimRequest;
namespace vw = korvid_sim::view_wire;

const int kWaitMs = 10000;

LyraSimReply call(korvid_sim::LyraSim &sim, uint32_t rpc, const std::string &body)
{
    LyraSimRequest req;
    req.rpc = rpc;
    req.body = body;
    LyraSimReply r;
    EXPECT_EQ(sim.call(req, kWaitMs, &r, agent_proc::kUuid), 0);
    return r;
}

TEST_F(AgentProcess, DriverRequestsAreServedUntilTheAgentStops)
{
    std::ofstream(path("home/tarn.conf")) << "tarnNumLyra=3\n";
    Agent a(dir_, {path("stg")}, mkview_input("vw"), "ns");
    std::string body;
    ASSERT_TRUE(a.reply(&body)) << a.err();
    ASSERT_NE(body.find("status-code=\"0\""), std::string::npos) << body;
    // The registration made the view's request device; three threads wait.
    EXPECT_EQ(sim_.request_devices().count(agent_proc::kUuid), 1u);
    ASSERT_TRUE(a.await("the driver's three request threads", agent_proc::kSetUpWaitS * 1000,
                        [&] { return sim_.waiting(agent_proc::kUuid) >= 3; }));

    vw::ReqHeader h;
    h.value = 1;
    h.xid = 0x0a0b0c0d;
    h.view.time_low = 0x0badc0de;
    h.build_session = 3;
    LyraSimReply r = call(sim_, 0, vw::null_req(h));
    EXPECT_EQ(r.problem, 0u);
    EXPECT_EQ(r.length, 0u);
    r = call(sim_, 42, vw::null_req(h));
    EXPECT_EQ(r.problem, 3u);
    EXPECT_EQ(r.length, 0u);
    vw::Fhandle f;
    f.dbid = 0x80000010u;
    f.vob.time_low = 0x12345678;
    r = call(sim_, 108, vw::getattr_req(h, f));
    EXPECT_EQ(r.problem, 0u);
    // The agent serves no view database yet, so no VOB is known (1016); a
    // failed Getattr carries the reply header alone.
    EXPECT_EQ(r.body, vw::getattr_reply(h.xid, 1016, vw::Vstat(), 0, vw::Fhandle(), vw::Time(), false));
    EXPECT_EQ(r.length, r.body.size());

    // Directory reads and invalidations reach the name-space service too: an
    // unknown invalidation kind is refused, a whole-view one done, and a VOB
    // the view does not know is refused as such.
    vw::Uuid none;
    r = call(sim_, 19, vw::invalidate_req(h, 5, none, none, ""));
    EXPECT_EQ(r.body, vw::null_reply(h.xid, 1072));
    r = call(sim_, 19, vw::invalidate_req(h, 1, none, none, ""));
    EXPECT_EQ(r.body, vw::null_reply(h.xid, 0));
    r = call(sim_, 10, vw::readdir_req(h, f, 0, 8744));
    vw::ReaddirReply rd;
    ASSERT_TRUE(vw::decode_readdir_reply(r.body, &rd));
    EXPECT_EQ(rd.status, 1016);
    EXPECT_TRUE(rd.entries.empty());
    EXPECT_TRUE(sim_.protocol_errors(agent_proc::kUuid).empty());

    ASSERT_EQ(a.signal(SIGTERM), 0);
    EXPECT_EQ(a.wait(), 0) << a.err();
    EXPECT_GE(commands(LYRA_CMD_RMVIEWTAG), 1);
    EXPECT_EQ(sim_.request_devices().count(agent_proc::kUuid), 0u);
    std::string printed = a.err() + a.out() + log_text();
    EXPECT_EQ(printed.find("Failure processing LPC via LYRA"), std::string::npos) << printed;
}

} // namespace
