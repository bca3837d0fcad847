// tarn_agent as a process running Restore and Load against the driver,
// client and remote-server simulators, over the client pipes: a whole-view
// restore and a restore of one path, each with its log; a Load that is only
// checked; and an EndView that stops a whole-view restore while the server
// paces its update stream. The view database is read after the agent is
// gone.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clientops_fixture.h"
#include "sim/view_walker.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Restore_Record.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_uuid.h"

namespace {

using agent_proc::Agent;
using korvid_sim::ClientReply;
using korvid_sim::ClientSim;
using clientops_test::Children;
using clientops_test::children_of;
using clientops_test::kAddedFiles;
using clientops_test::log_value;
using clientops_test::log_values;

const char kSyncRpc[] = "Tarn_QVel::syncfetch_rpc";
const char kGetConfigSpec[] = "Tarn_QVel::getconfigspec_rpc";
const char kDirRpc[] = "Tarn_QVel::get_directory_contents_rpc";
// The files the server gains under /alpha/src after the view was made
// (kAddedFiles): the restore's update stream carries them (the fixture's own
// objects are at the generation a restore starts from), and with a paced
// stream they make it outlast the EndView sent while it arrives.
const int kPartPaceMs = 200;

// /alpha/src's entries once the server has gained its added files.
Children src_children()
{
    Children out = {{"main.c", "file"}, {"util.h", "file"}};
    for (int i = 0; i < kAddedFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "added%02d.c", i);
        out.emplace_back(name, "file");
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string oid_text(const tbs_oid_t &o)
{
    char text[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&o, text);
}

class RestoreAgent : public clientops_test::AgentWithModel {
protected:
    // Makes the view with a first MkView (its agent ended again), gives it
    // the fixture's load rules as setting its configuration leaves them, has
    // the server hold those scopes frozen (what a whole-view restore fetches
    // back) and records the fixture's VOBs mounted, so that the next agent
    // mounts them.
    void make_view()
    {
        AgentWithModel::make_view();
        ASSERT_FALSE(HasFatalFailure());
        std::vector<tarn_scope_t> scopes;
        ASSERT_TRUE(with_view_db([&] {
            return add_fixture_load_rules() && TNAgent_View_db::get_scopes(0, scopes) == 0;
        }));
        remote_.edit_model([&scopes](korvid_sim::SimViewModel &m) {
            for (const tarn_scope_t &sc : scopes)
                if (oid_text(sc.scope_oid) != oid_text(TNAgent_View_db::default_scope_oid()))
                    m.frozen_scopes.push_back({oid_text(sc.scope_oid), sc.name, sc.gn});
        });
        ASSERT_EQ(remote_.model().frozen_scopes.size(), clientops_test::fixture_load_rules().size());
        write_mounted_vobs(path("stg"), clientops_test::fixture_mounts());
    }

    // The names of the view's load-rule scopes, sorted, as its database
    // holds them (the default scope left out).
    std::vector<std::string> stored_rules()
    {
        std::vector<tarn_scope_t> scopes;
        EXPECT_TRUE(with_view_db([&] { return TNAgent_View_db::get_scopes(0, scopes) == 0; }));
        std::vector<std::string> out;
        for (const tarn_scope_t &sc : scopes)
            if (oid_text(sc.scope_oid) != oid_text(TNAgent_View_db::default_scope_oid()))
                out.push_back(sc.name);
        std::sort(out.begin(), out.end());
        return out;
    }

    // The agent started on the made view, serving it with its VOBs mounted.
    // said: the StartView reply's message.
    void start(std::unique_ptr<Agent> *a, std::string *said = nullptr)
    {
        a->reset(new Agent(dir_, {path("stg")}, startview_input(), "agent"));
        ClientReply started = first_reply(**a);
        ASSERT_EQ(started.status(), 0) << started.message << (*a)->err();
        if (said != nullptr)
            *said = started.message;
        ASSERT_TRUE((*a)->await("the driver's request threads", agent_proc::kSetUpWaitS * 1000,
                                [&] { return sim_.waiting(agent_proc::kUuid) >= 1; }));
    }

    std::string view_path(const std::string &below) const
    {
        return path("view") + "/" + clientops_test::kServerTag + below;
    }

    // The text of a Restore reply's log, checked to lie in the view storage
    // and to hold the header and the restore's trailer.
    std::string restore_log(const ClientReply &r)
    {
        const std::string log_path = r.child("log-file");
        EXPECT_EQ(log_path.compare(0, path("stg/").size(), path("stg/")), 0) << log_path;
        const std::string log = korvid_test::read_file(log_path);
        EXPECT_NE(log_value(log, "StartTime:"), "") << log;
        EXPECT_NE(log_value(log, "EndTime:"), "") << log;
        EXPECT_EQ(log_value(log, "RestoreMaster:"), "server") << log;
        // A restore's trailer has no cancellation line.
        EXPECT_EQ(log.find("Cancelled:"), std::string::npos) << log;
        EXPECT_TRUE(!log.empty() && log.back() == '\n') << log;
        return log;
    }
};

// Restore of the whole view fetches the configuration and runs the update
// stream, the driver drops the view, and the view then lists what the rules
// select; a restore of one path reads its directory again and nothing else;
// Load answers from its request alone.
TEST_F(RestoreAgent, RestoresTheWholeViewAndOnePathAndChecksALoad)
{
    make_view();
    ASSERT_FALSE(HasFatalFailure());
    add_server_files();
    const unsigned server_gn = remote_.model().server_gn;
    std::unique_ptr<Agent> a;
    start(&a);
    ASSERT_FALSE(HasFatalFailure());
    ClientSim c(agent_proc::kUuid);
    ASSERT_EQ(c.connect(), 0);

    std::string whole_log_path;
    {
        SCOPED_TRACE("the whole view");
        const int view_invals = sim_.invalidations(TNA_INVAL_VIEW);
        const int specs = remote_.rpc_count(kGetConfigSpec);
        const int syncs = remote_.rpc_count(kSyncRpc);
        ClientReply r = ask(c, korvid_sim::client_restore_xml("41"));
        EXPECT_EQ(r.root, "Restore");
        EXPECT_EQ(r.attr("tx-id"), "41");
        ASSERT_EQ(r.status(), 0) << r.message << a->err();
        EXPECT_EQ(remote_.rpc_count(kGetConfigSpec), specs + 1);
        EXPECT_EQ(remote_.rpc_count(kSyncRpc), syncs + 1);
        EXPECT_GT(sim_.invalidations(TNA_INVAL_VIEW), view_invals);
        // The restore ran in the request thread: its log is whole.
        const std::string log = restore_log(r);
        EXPECT_EQ(log_values(log, "RestorePath:").size(), 1u) << log;
        EXPECT_NE(log_value(log, "RestorePath:"), "") << log;
        EXPECT_EQ(log_value(log, "Status:"), "Succeeded") << log;
        // The stream's objects are logged as an update logs them.
        EXPECT_NE(log.find("added00.c"), std::string::npos) << log;
        EXPECT_NE(log.find("added11.c"), std::string::npos) << log;
        whole_log_path = r.child("log-file");

        r = ask(c, korvid_sim::client_getchildren_xml("42", view_path("/alpha/src")));
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_EQ(children_of(r), src_children());
        r = ask(c, korvid_sim::client_getchildren_xml("43", view_path("/beta")));
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_EQ(children_of(r), (Children{{"docs", "directory"}, {"notes.txt", "file"}}));
    }
    {
        SCOPED_TRACE("one path");
        settled_requests();
        const int specs = remote_.rpc_count(kGetConfigSpec);
        const int syncs = remote_.rpc_count(kSyncRpc);
        const int dirs = remote_.rpc_count(kDirRpc);
        ClientReply r = ask(c, korvid_sim::client_restore_xml("44", "master=\"server\"", {"alpha/src"}));
        EXPECT_EQ(r.root, "Restore");
        EXPECT_EQ(r.attr("tx-id"), "44");
        ASSERT_EQ(r.status(), 0) << r.message << a->err();
        const std::string log = restore_log(r);
        EXPECT_NE(r.child("log-file"), whole_log_path);
        EXPECT_EQ(log_values(log, "RestorePath:"), std::vector<std::string>{"alpha/src"}) << log;
        EXPECT_EQ(log_value(log, "Status:"), "Succeeded") << log;
        // The directory is read again from the server; the configuration
        // and the update stream are not asked for.
        EXPECT_GT(remote_.rpc_count(kDirRpc), dirs);
        EXPECT_EQ(remote_.rpc_count(kGetConfigSpec), specs);
        EXPECT_EQ(remote_.rpc_count(kSyncRpc), syncs);
        r = ask(c, korvid_sim::client_getchildren_xml("45", view_path("/alpha/src")));
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_EQ(children_of(r), src_children());
    }
    {
        SCOPED_TRACE("Load");
        const size_t asked = settled_requests();
        ClientReply r = ask(c, korvid_sim::client_load_xml("46", view_path("/alpha/src"),
                                                           "hijack-treatment=\"overwrite\" ptime=\"true\""));
        EXPECT_EQ(r.root, "Load");
        EXPECT_EQ(r.attr("tx-id"), "46");
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_FALSE(r.has_message()) << r.message;
        EXPECT_FALSE(r.has_child("log-file"));
        r = ask(c, korvid_sim::client_load_xml("47", view_path("/alpha/src"), "", false));
        EXPECT_EQ(r.root, "Load");
        EXPECT_EQ(r.status(), 20021);
        EXPECT_EQ(r.message.compare(0, 15, "Parse error in "), 0) << r.message;
        EXPECT_EQ(settled_requests(), asked);
    }

    ClientReply ended = ask(c, korvid_sim::client_endview_xml("48"));
    EXPECT_EQ(ended.status(), 0) << ended.message;
    EXPECT_EQ(a->wait(), 0) << a->err();
    // The whole-view restore ran to its end: the view is at the server's
    // generation, with the load rules the server held for it.
    EXPECT_EQ(stored_gn(), server_gn);
    EXPECT_EQ(stored_rules(), (std::vector<std::string>{"/alpha/src", "/beta"}));
}

// EndView from a second client while the server paces a whole-view
// restore's update stream: the restore stops and answers with its failure,
// the agent exits 0, and the view keeps the generation the restore reset it
// to, so that the next update asks for everything again.
TEST_F(RestoreAgent, EndViewDuringAPacedWholeViewRestoreStopsIt)
{
    make_view();
    ASSERT_FALSE(HasFatalFailure());
    add_server_files();
    korvid_sim::RemoteFaults paced;
    paced.part_pace_ms = kPartPaceMs;
    paced.only_rpc = kSyncRpc;
    remote_.set_faults(paced);
    // As an updated view stands: at the server's generation, which a
    // restore that got as far as the stream leaves at 1.
    const unsigned server_gn = remote_.model().server_gn;
    ASSERT_GT(server_gn, 1u);
    ASSERT_TRUE(with_view_db([&] { return tarn_db_set_vns_view_gn(server_gn) == 0; }));

    std::unique_ptr<Agent> a;
    start(&a);
    ASSERT_FALSE(HasFatalFailure());
    ClientSim c(agent_proc::kUuid);
    ASSERT_EQ(c.connect(), 0);
    ASSERT_EQ(c.send_request(korvid_sim::client_restore_xml("51")), 0);
    ASSERT_TRUE(agent_test::eventually([&] { return remote_.rpc_count(kSyncRpc) == 1; }, kWaitMs))
        << a->err();

    ClientSim ender(agent_proc::kUuid, "ender");
    ASSERT_EQ(ender.connect(), 0);
    ClientReply ended = ask(ender, korvid_sim::client_endview_xml("52"));
    EXPECT_EQ(ended.root, "EndView");

    std::string body;
    ASSERT_EQ(c.read_reply(&body, kWaitMs), 0) << a->err();
    ClientReply r = korvid_sim::client_parse_reply(body);
    ASSERT_TRUE(r.parsed) << body;
    EXPECT_EQ(r.root, "Restore");
    EXPECT_EQ(r.attr("tx-id"), "51");
    EXPECT_NE(r.status(), 0) << body;
    const std::string log = restore_log(r);
    EXPECT_EQ(log_value(log, "Status:"), "Failed") << log;
    EXPECT_EQ(log_value(log, "ErrorStatus:"), std::to_string(r.status())) << log;
    // Stopped inside the stream: its last objects never came.
    EXPECT_EQ(log.find("added11.c"), std::string::npos) << log;

    EXPECT_EQ(a->wait(30), 0) << a->err();
    EXPECT_EQ(stored_gn(), 1u);
    EXPECT_EQ(stored_rules(), (std::vector<std::string>{"/alpha/src", "/beta"}));
    EXPECT_EQ(remote_.rpc_count(kSyncRpc), 1);
}

// Whether the reply's tree holds an element name with text "true".
bool says_true(const korvid_sim::ClientXmlNode &n, const char *name)
{
    if (n.name == name)
        return n.text == "true";
    for (const korvid_sim::ClientXmlNode &c : n.children)
        if (says_true(c, name))
            return true;
    return false;
}

// A whole-view Restore of a sound view whose own are hijacked files (its
// database is replaced), the agent killed while the server paces the
// reload: the new start names the Restore's record and advises the
// Restore, in its reply and in tna.log, and an update until then does not
// answer as if the view were whole; the next Restore gives the files back
// hijacked.
TEST_F(RestoreAgent, KilledDuringTheReloadTheNextRestoreKeepsTheHijacks)
{
    make_view();
    ASSERT_FALSE(HasFatalFailure());
    add_server_files();
    std::unique_ptr<Agent> a;
    start(&a);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> files = {"/alpha/src/main.c", "/alpha/src/util.h"};
    {
        ClientSim c(agent_proc::kUuid);
        ASSERT_EQ(c.connect(), 0);
        // Loaded, with the files' bytes in the cache, which a hijack copies.
        ClientReply loaded = ask(c, korvid_sim::client_restore_xml("60"));
        ASSERT_EQ(loaded.status(), 0) << loaded.message << a->err();
        // The driver answers the hijack's look at the file from the view,
        // and the copy goes into the view's directory as the driver shows it.
        sim_.set_xstat_resolve(true);
        std::error_code made;
        std::filesystem::create_directories(view_path("/alpha/src"), made);
        ASSERT_FALSE(made) << made.message();
        korvid_sim::ViewWalkOptions walk;
        walk.view_root = view_path("");
        walk.cleartext_dir = path("cache");
        for (const std::string &f : files) {
            std::string bytes;
            const korvid_sim::ViewWalkStatus read = korvid_sim::view_walk_read(sim_, f, walk, &bytes);
            ASSERT_TRUE(read.ok()) << f << ": " << read.what;
        }
        for (const std::string &f : files) {
            ClientReply r = ask(c, korvid_sim::client_hijack_xml("61", f));
            ASSERT_EQ(r.status(), 0) << f << ": " << r.message << a->err();
            r = ask(c, korvid_sim::client_getmetadata_xml("62", f));
            ASSERT_EQ(r.status(), 0) << r.message;
            ASSERT_TRUE(says_true(r.tree, "is-hijacked")) << f;
        }
        korvid_sim::RemoteFaults paced;
        paced.part_pace_ms = kPartPaceMs;
        paced.only_rpc = kSyncRpc;
        remote_.set_faults(paced);
        const int syncs = remote_.rpc_count(kSyncRpc);
        ASSERT_EQ(c.send_request(korvid_sim::client_restore_xml("63")), 0);
        ASSERT_TRUE(agent_test::eventually([&] { return remote_.rpc_count(kSyncRpc) == syncs + 1; }, kWaitMs))
            << a->err();
        a.reset(); // killed
    }
    remote_.set_faults(korvid_sim::RemoteFaults());

    std::string said;
    start(&a, &said);
    ASSERT_FALSE(HasFatalFailure()) << korvid_test::read_file(path("stg/log/tna.log"));
    const std::string pending = "A Restore of the view was stopped before it put back all it carries of the "
                                "view's own, kept in " +
                                restore_record_path(path("stg"));
    EXPECT_NE(said.find(pending), std::string::npos) << said;
    EXPECT_NE(korvid_test::read_file(path("stg/log/tna.log")).find(pending), std::string::npos);
    ClientSim c(agent_proc::kUuid);
    ASSERT_EQ(c.connect(), 0);
    ClientReply r = ask(c, korvid_sim::client_update_xml("67"));
    EXPECT_NE(r.status(), 0) << r.message;
    EXPECT_NE(r.message.find(pending), std::string::npos) << r.message;
    r = ask(c, korvid_sim::client_restore_xml("64"));
    ASSERT_EQ(r.status(), 0) << r.message << a->err();
    for (const std::string &f : files) {
        r = ask(c, korvid_sim::client_getmetadata_xml("65", f));
        ASSERT_EQ(r.status(), 0) << r.message;
        EXPECT_TRUE(says_true(r.tree, "is-hijacked")) << f;
    }
    ClientReply ended = ask(c, korvid_sim::client_endview_xml("66"));
    EXPECT_EQ(ended.status(), 0) << ended.message;
    EXPECT_EQ(a->wait(), 0) << a->err();
}

} // namespace
