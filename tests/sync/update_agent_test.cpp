// tarn_agent as a process running a whole-view Update against the driver,
// client and remote-server simulators. The server paces the update stream
// (a pause before each part), so the update is still running when the
// client has its reply and when the agent is told to stop. The view
// database is read after the agent is gone.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "lyra/lyra_ioctl.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_uuid.h"

namespace {

using agent_proc::Agent;
using korvid_sim::ClientReply;
using korvid_sim::ClientSim;
using clientops_test::kAddedFiles;
using clientops_test::lines_of;
using clientops_test::log_value;

const char kSyncRpc[] = "Tarn_QVel::syncfetch_rpc";
// The files the server gains under /alpha/src after the view was made
// (kAddedFiles) make the stream long enough to outlast the checks made
// while it runs. File versions the two load rules then select: /alpha/src's
// two and the added ones, /beta's two.
const int kRuleFiles = 2 + kAddedFiles + 2;
const int kPartPaceMs = 80;
// A forced update: the server sends every object of the view's scopes,
// whatever generation the view was made at.
const char kForced[] = "<update-flags force=\"true\"/>";

bool has_trailer(const std::string &log) { return log.find("\nEndTime:") != std::string::npos; }

class UpdateAgent : public clientops_test::AgentWithModel {
protected:
    // Makes the view with a first MkView and ends that agent again; then the
    // server gains files the view has not seen and paces its update stream.
    void make_view()
    {
        AgentWithModel::make_view();
        ASSERT_FALSE(HasFatalFailure());
        // The view's load rules, as setting its configuration leaves them.
        ASSERT_TRUE(with_view_db(add_fixture_load_rules));
        add_server_files();
        korvid_sim::RemoteFaults paced;
        paced.part_pace_ms = kPartPaceMs;
        paced.only_rpc = kSyncRpc;
        remote_.set_faults(paced);
    }

    // The agent started on the made view and serving it.
    void start(std::unique_ptr<Agent> *a)
    {
        a->reset(new Agent(dir_, {path("stg")}, startview_input(), "agent"));
        ClientReply started = first_reply(**a);
        ASSERT_EQ(started.status(), 0) << started.message << (*a)->err();
    }

    // Update over the pipes: the reply, with the log's path, comes while the
    // stream is still arriving, after the driver was told to drop its view.
    std::string update(ClientSim &c)
    {
        const int view_invals = sim_.invalidations(TNA_INVAL_VIEW);
        const int asked = remote_.rpc_count(kSyncRpc);
        ClientReply r = ask(c, korvid_sim::client_request_xml("Update", "31", kForced));
        EXPECT_EQ(r.root, "Update");
        EXPECT_EQ(r.attr("tx-id"), "31");
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_EQ(remote_.rpc_count(kSyncRpc), asked + 1);
        EXPECT_GT(sim_.invalidations(TNA_INVAL_VIEW), view_invals);
        std::string log = r.child("log-file");
        if (log.empty())
            log = r.attr("log-file");
        EXPECT_EQ(log.compare(0, path("stg/").size(), path("stg/")), 0) << log;
        EXPECT_NE(log.find("/update."), std::string::npos) << log;
        EXPECT_EQ(log.substr(log.size() >= 5 ? log.size() - 5 : 0), ".updt") << log;
        return log;
    }
};

// The reply comes while the update goes on (a second Update is refused as
// one already in progress and the log has its header but no trailer); the
// update then completes and the view records the server's generation.
TEST_F(UpdateAgent, UpdateAnswersWithItsLogWhileTheStreamArrives)
{
    make_view();
    ASSERT_FALSE(HasFatalFailure());
    const unsigned old_gn = stored_gn();
    ASSERT_NE(old_gn, UINT_MAX);
    const unsigned server_gn = remote_.model().server_gn;
    ASSERT_GT(server_gn, old_gn);

    std::unique_ptr<Agent> a;
    start(&a);
    ASSERT_FALSE(HasFatalFailure());
    ClientSim c(agent_proc::kUuid);
    ASSERT_EQ(c.connect(), 0);
    const std::string log_path = update(c);
    ASSERT_FALSE(HasFatalFailure());
    {
        SCOPED_TRACE("while the stream arrives");
        const std::string log = korvid_test::read_file(log_path);
        EXPECT_NE(log_value(log, "StartTime:"), "") << log;
        EXPECT_FALSE(has_trailer(log)) << log;
        ClientReply second = ask(c, korvid_sim::client_request_xml("Update", "32", kForced));
        EXPECT_EQ(second.status(), 20044);
        EXPECT_NE(second.message.find("already in progress"), std::string::npos) << second.message;
        EXPECT_EQ(remote_.rpc_count(kSyncRpc), 1);
    }
    ASSERT_TRUE(agent_test::eventually([&] { return has_trailer(korvid_test::read_file(log_path)); }, 60000))
        << korvid_test::read_file(log_path);
    const std::string log = korvid_test::read_file(log_path);
    EXPECT_EQ(log_value(log, "Status:"), "Succeeded") << log;
    EXPECT_NE(log.find("added00.c"), std::string::npos) << log;
    EXPECT_NE(log.find("added11.c"), std::string::npos) << log;
    // The update ended after its prefetches: one GET for each file version
    // of the two load rules.
    EXPECT_EQ(remote_.get_count("/cltxt/"), kRuleFiles);

    ClientReply ended = ask(c, korvid_sim::client_endview_xml("33"));
    EXPECT_EQ(ended.status(), 0) << ended.message;
    EXPECT_EQ(a->wait(), 0) << a->err();
    EXPECT_EQ(stored_gn(), server_gn);
}

// SIGTERM while the paced stream arrives: the update stops at its next
// part, the agent exits 0, the view keeps its old generation number and the
// log ends with a whole trailer that tells the failure.
TEST_F(UpdateAgent, SigtermDuringAPacedUpdateKeepsTheOldGeneration)
{
    make_view();
    ASSERT_FALSE(HasFatalFailure());
    const unsigned old_gn = stored_gn();
    ASSERT_NE(old_gn, UINT_MAX);
    ASSERT_GT(remote_.model().server_gn, old_gn);

    std::unique_ptr<Agent> a;
    start(&a);
    ASSERT_FALSE(HasFatalFailure());
    ClientSim c(agent_proc::kUuid);
    ASSERT_EQ(c.connect(), 0);
    const std::string log_path = update(c);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(has_trailer(korvid_test::read_file(log_path)));

    ASSERT_EQ(a->signal(SIGTERM), 0);
    EXPECT_EQ(a->wait(30), 0) << a->err();
    EXPECT_EQ(stored_gn(), old_gn);
    const std::string log = korvid_test::read_file(log_path);
    ASSERT_TRUE(has_trailer(log)) << log;
    EXPECT_EQ(log_value(log, "Status:"), "Failed") << log;
    EXPECT_EQ(log_value(log, "ErrorStatus:"), "30013") << log;
    // Stopped inside the stream: the last scope's objects never came.
    EXPECT_EQ(log.find("/beta/notes.txt"), std::string::npos) << log;
    // The trailer's last line is its last key line, whole.
    std::vector<std::string> lines = lines_of(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().compare(0, 10, "Cancelled:"), 0) << log;
    EXPECT_EQ(log.back(), '\n');
}

} // namespace
