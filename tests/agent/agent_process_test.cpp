// The tarn_agent program as a process: its arguments and exit statuses, the
// first request on its standard streams, its pipes, its registration with
// the driver simulator, and shutdown by signals.
#include "agent_process.h"

#include "ks/server_lock.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "platform/objname.h"

namespace {

using namespace agent_proc;

TEST_F(AgentProcess, VersionAndUsageArgumentsExitWithTheirStatus)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        size_t lines;      // lines on standard output
        const char *first; // start of the first line
    } cases[] = {
        {{"-version"}, 0, 1, "tarn_agent "},
        {{"-ver", "extra"}, 0, 1, "tarn_agent "},
        {{"-VERALL"}, 0, 11, "tarn_agent "},
        {{}, 1, 2, "Usage: "},
        {{"-trace_level", "3", "stg"}, 1, 3, "usage error"},
        {{"stg", "-Trace_level", "3"}, 1, 3, "usage error"},
        {{"stg", "-trace_level"}, 1, 3, "usage error"},
        {{"stg", "-help"}, 0, 2, ""},
    };
    for (const Case &c : cases) {
        std::string name;
        for (const auto &a : c.args)
            name += a + " ";
        SCOPED_TRACE(name);
        Agent a(dir_, c.args, "", "args");
        ASSERT_TRUE(a.started());
        EXPECT_EQ(a.wait(), c.status);
        std::vector<std::string> out = agent_test::lines_of(a.out());
        ASSERT_EQ(out.size(), c.lines) << a.out();
        EXPECT_EQ(out[0].rfind(c.first, 0), 0u) << out[0];
        if (c.lines == 2) {
            EXPECT_NE(out[0].find(" [-help] [-trace_level 0-5] [-trace_subsystem TNAGENT:TNACLIENT]"),
                      std::string::npos);
        }
    }
    // Nothing was started for any of them.
    EXPECT_TRUE(sim_.view_tags().empty());
}

TEST_F(AgentProcess, AFirstRequestThatIsNoDocumentIsAnsweredAndExits2)
{
    Agent a(dir_, {path("stg")}, korvid_sim::client_first_input("not xml"), "bad");
    EXPECT_EQ(a.wait(), 2);
    std::string body;
    ASSERT_TRUE(a.reply(&body, 0)) << a.out();
    // Answered as a request that does not parse, quoting it.
    EXPECT_TRUE(unknown_answered(body)) << body;
    EXPECT_NE(body.find("Parse error in \"not xml\""), std::string::npos) << body;
    EXPECT_TRUE(sim_.view_tags().empty());
}

TEST_F(AgentProcess, EachSignalEndsTheAgentAndUnregistersTheView)
{
    // A product group that does not exist makes the library warn at start,
    // before the log exists.
    ASSERT_EQ(ntregy_set_param(NTREGY_QuorvelGroupName, "korvid-no-such-group", nullptr), 0);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        korvid_test::remove_tree(path("stg"));
        korvid_test::remove_tree(path("cache"));
        korvid_test::remove_tree(path("home/tnagent_trace"));
        sim_.clear_commands();
        Agent a(dir_, {path("stg"), "-trace_level", "1", "-trace_subsystem", "TNAGENT"}, mkview_input("vw"), "sig");
        std::string body;
        ASSERT_TRUE(a.reply(&body)) << a.err();
        ASSERT_NE(body.find("status-code=\"0\""), std::string::npos) << body;
        ASSERT_TRUE(served());
        EXPECT_EQ(sim_.view_tags().count("vw"), 1u);
        ASSERT_EQ(a.signal(sig), 0);
        EXPECT_EQ(a.wait(), 0) << a.err();
        EXPECT_EQ(count_of(log_text(), "Interrupted...exiting."), 1) << log_text();
        EXPECT_EQ(count_of(log_text(), "Db closed"), 1) << log_text();
        EXPECT_EQ(count_of(log_text(), "Exiting, status = 0."), 1) << log_text();
        EXPECT_GE(commands(LYRA_CMD_RMVIEWTAG), 1);
        EXPECT_EQ(sim_.view_tags().count("vw"), 0u);
        EXPECT_TRUE(listener_gone());
        EXPECT_NE(trace_text().find("WARN: tarn_agent: Warning: Can not find a group named \"korvid-no-such-group\""),
                  std::string::npos);
    }
}

// A client's EndView ends the agent: the view database is closed and the
// exit logged once each, whichever of the agent's exit paths comes last.
TEST_F(AgentProcess, EndViewLogsTheDatabaseCloseAndTheExitOnce)
{
    Agent a(dir_, {path("stg")}, mkview_input("vw"), "ended");
    std::string body;
    ASSERT_TRUE(a.reply(&body)) << a.err();
    ASSERT_NE(body.find("status-code=\"0\""), std::string::npos) << body;
    ClientSim c(kUuid);
    ASSERT_EQ(c.connect(), 0);
    std::string reply;
    ASSERT_EQ(c.request(korvid_sim::client_endview_xml("7"), &reply), 0);
    EXPECT_NE(reply.find("status-code=\"0\""), std::string::npos) << reply;
    EXPECT_EQ(a.wait(), 0) << a.err();
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "Db closed"), 1) << log;
    EXPECT_EQ(count_of(log, "Exiting, status = 0."), 1) << log;
    // The exit is the last word.
    EXPECT_EQ(log.rfind("Exiting, status = 0."), log.rfind("::") + 2) << log;
    EXPECT_EQ(sim_.view_tags().count("vw"), 0u);
}

// A VOB the driver keeps busy fails a client's EndView: the agent keeps
// serving with the VOB mounted. A signal ends it even so.
TEST_F(AgentProcess, AFailedEndViewKeepsTheAgentRunningUntilTheNextSignal)
{
    {
        Agent made(dir_, {path("stg")}, mkview_input("vw"), "made");
        std::string body;
        ASSERT_TRUE(made.reply(&body)) << made.err();
        ASSERT_EQ(made.signal(SIGTERM), 0);
        ASSERT_EQ(made.wait(), 0);
    }
    tbs_oid_t replica;
    ASSERT_EQ(tbs_str_to_oid("0b0b0b0b.00000000.0000.00:00:00:00:00:01", &replica), 0);
    write_mounted_vobs(path("stg"), {VOB_mount_info("/vobA", TBS_OID_NULL, replica, 1, 0, 0, path("vobA.vbs"))});
    Agent a(dir_, {path("stg")}, startview_input(), "held");
    std::string body;
    ASSERT_TRUE(a.reply(&body)) << a.err();
    ASSERT_NE(body.find("status-code=\"0\""), std::string::npos) << body;
    ASSERT_EQ(sim_.mounts().count("vw|/vobA"), 1u);
    ClientSim c(kUuid);
    ASSERT_EQ(c.connect(), 0);
    std::string reply;
    // The view is installed once, by the first request: a client cannot
    // make or start another.
    const struct {
        std::string request;
        const char *status;
    } again[] = {{mkview_xml("vw2"), "20018"}, {startview_xml(), "20021"}};
    for (const auto &r : again) {
        ASSERT_EQ(c.request(r.request, &reply), 0);
        EXPECT_NE(reply.find(std::string("status-code=\"") + r.status + "\""), std::string::npos) << reply;
    }
    ASSERT_TRUE(served());
    sim_.set_busy("/vobA", true);
    ASSERT_EQ(c.request(korvid_sim::client_endview_xml("5"), &reply), 0);
    EXPECT_NE(reply.find("status-code=\"20001\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("Unable to unmount VOB \"/vobA\": Device or resource busy."), std::string::npos) << reply;
    // Still registered, mounted and serving; the next signal ends it.
    EXPECT_TRUE(served());
    EXPECT_EQ(sim_.view_tags().count("vw"), 1u);
    EXPECT_EQ(sim_.mounts().count("vw|/vobA"), 1u);
    ASSERT_EQ(a.signal(SIGTERM), 0);
    EXPECT_EQ(a.wait(), 0) << a.err();
    EXPECT_EQ(count_of(log_text(), "Interrupted...exiting."), 2) << log_text();
    EXPECT_EQ(sim_.view_tags().count("vw"), 0u);
    EXPECT_TRUE(listener_gone());
}

TEST_F(AgentProcess, ASecondAgentOnTheSameViewExits2AndLeavesTheFirstRegistered)
{
    Agent first(dir_, {path("stg")}, mkview_input("vw"), "first");
    std::string body;
    ASSERT_TRUE(first.reply(&body));
    ASSERT_TRUE(served());
    Agent second(dir_, {path("stg")}, startview_input(), "second");
    EXPECT_EQ(second.wait(), 2);
    ASSERT_TRUE(second.reply(&body, 0)) << second.out();
    EXPECT_NE(body.find("status-code=\"3\""), std::string::npos) << body << second.err();
    EXPECT_EQ(commands(LYRA_CMD_RMVIEWTAG), 0);
    EXPECT_EQ(sim_.view_tags().count("vw"), 1u);
    EXPECT_TRUE(served());
    ASSERT_EQ(first.signal(SIGTERM), 0);
    EXPECT_EQ(first.wait(), 0);
}

TEST_F(AgentProcess, AStoppedViewStartsAgainAndAFailedStartIsLogged)
{
    const std::string start = startview_input();
    {
        Agent made(dir_, {path("stg")}, mkview_input("vw"), "made");
        std::string body;
        ASSERT_TRUE(made.reply(&body));
        ASSERT_EQ(made.signal(SIGTERM), 0);
        ASSERT_EQ(made.wait(), 0);
    }
    {
        Agent again(dir_, {path("stg")}, start, "again");
        std::string body;
        ASSERT_TRUE(again.reply(&body));
        EXPECT_NE(body.find("status-code=\"0\""), std::string::npos) << body;
        EXPECT_TRUE(served());
        EXPECT_EQ(sim_.view_tags().count("vw"), 1u);
        ASSERT_EQ(again.signal(SIGTERM), 0);
        EXPECT_EQ(again.wait(), 0);
    }
    // Without its metadata the view cannot start; StartView logs even so.
    ASSERT_EQ(unlink(path("stg/.tarn").c_str()), 0);
    Agent failed(dir_, {path("stg")}, start, "failed");
    EXPECT_EQ(failed.wait(), 2);
    std::string body;
    ASSERT_TRUE(failed.reply(&body, 0));
    EXPECT_NE(body.find("status-code=\"20019\""), std::string::npos) << body;
    EXPECT_NE(log_text().find("Exiting, status = 20019."), std::string::npos) << log_text();
}

// What the directory holds under names of creations in progress.
std::vector<std::string> creations_in(const std::string &dir)
{
    std::vector<std::string> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strstr(e->d_name, ".mkview.") != nullptr)
                found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

const int kKilled = 128 + SIGKILL;

TEST_F(AgentProcess, AKilledAgentsViewIsRecoveredAndStartsAgain)
{
    {
        Agent made(dir_, {path("stg")}, mkview_input("vw"), "made");
        std::string body;
        ASSERT_TRUE(made.reply(&body));
        ASSERT_TRUE(served());
        ASSERT_EQ(made.signal(SIGKILL), 0);
        ASSERT_EQ(made.wait(), kKilled);
    }
    // The driver dropped what the dead agent registered.
    EXPECT_TRUE(sim_.view_tags().empty());
    // The dead agent left its view database modified since its last sync:
    // the next start recovers it by a dump and reload through the dump
    // program, then serves the view.
    Agent again(dir_, {path("stg")}, startview_input(), "again");
    std::string body;
    ASSERT_TRUE(again.reply(&body)) << again.err();
    EXPECT_NE(body.find("status-code=\"0\""), std::string::npos) << body;
    EXPECT_NE(log_text().find("Recovery succeeded for DB"), std::string::npos) << log_text();
    EXPECT_TRUE(served());
    EXPECT_EQ(sim_.view_tags().count("vw"), 1u);
    // Nothing of the reformat is left behind.
    EXPECT_NE(access(path("stg/tarn_db.dump_file").c_str(), F_OK), 0);
    EXPECT_NE(access(path("stg/db.dumped").c_str(), F_OK), 0);
    ASSERT_EQ(again.signal(SIGTERM), 0);
    EXPECT_EQ(again.wait(), 0);
    EXPECT_EQ(korvid_test::read_file(path("stg/tarn_db.state")).substr(0, 1), "i");
}

// A creation killed at each of its steps: a new MkView makes the view (or,
// once the storage is in place, finds it there), and StartView starts it.
TEST_F(AgentProcess, AViewWhoseCreationWasKilledIsMadeAndStartedAgain)
{
    const struct {
        const char *step;
        int again; // status of the next MkView
    } cases[] = {
        {"storage", 0},  {"lock", 0}, {"cache", 0},     {"metadata", 0},
        {"database", 0}, {"vns", 0},  {"rename", TNA_E_EXISTS}, {"register", TNA_E_EXISTS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        korvid_test::remove_tree(path("stg"));
        korvid_test::remove_tree(path("cache"));
        {
            Agent killed(dir_, {path("stg")}, mkview_input("vw"), "killed",
                         {std::string("KORVID_KILL_POINT=mkview.") + c.step});
            ASSERT_EQ(killed.wait(), kKilled) << killed.err();
            EXPECT_EQ(killed.out(), "");
        }
        {
            Agent again(dir_, {path("stg")}, mkview_input("vw"), "again");
            std::string body;
            ASSERT_TRUE(again.reply(&body)) << again.err();
            EXPECT_NE(body.find("status-code=\"" + std::to_string(c.again) + "\""), std::string::npos) << body;
            if (c.again == 0) {
                EXPECT_TRUE(served());
                ASSERT_EQ(again.signal(SIGTERM), 0);
            }
            EXPECT_EQ(again.wait(), c.again == 0 ? 0 : 2);
        }
        EXPECT_EQ(creations_in(dir_), std::vector<std::string>{});
        Agent started(dir_, {path("stg")}, startview_input(), "started");
        std::string body;
        ASSERT_TRUE(started.reply(&body)) << started.err();
        // A view made whole whose database was left modified is recovered.
        EXPECT_NE(body.find("status-code=\"0\""), std::string::npos) << body;
        EXPECT_TRUE(served());
        EXPECT_EQ(sim_.view_tags().count("vw"), 1u);
        ASSERT_EQ(started.signal(SIGTERM), 0);
        EXPECT_EQ(started.wait(), 0);
    }
}

// A listener name another process holds fails the first request with a
// reply that names the pipe, and the agent exits 2 leaving nothing behind:
// no registration, no storage of a MkView, no lock of a StartView.
TEST_F(AgentProcess, ATakenListenerNameFailsTheFirstRequest)
{
    const std::string listener = korvid_sim::client_listener_name(kUuid);
    platform_listener_t squatter = {-1, -1, -1, 0};
    ASSERT_EQ(platform_listen(listener.c_str(), &squatter), 0);
    auto expect_refused = [&](Agent &a) {
        EXPECT_EQ(a.wait(), 2) << a.err();
        std::string body;
        ASSERT_TRUE(a.reply(&body, 0)) << a.out();
        EXPECT_NE(body.find("status-code=\"20010\""), std::string::npos) << body;
        // The pipe by its name, or by the socket that stands for it here.
        char socket_path[4096];
        ASSERT_EQ(platform_object_path(listener.c_str(), socket_path, sizeof socket_path), 0);
        EXPECT_TRUE(body.find(listener) != std::string::npos || body.find(socket_path) != std::string::npos)
            << body;
        EXPECT_TRUE(sim_.view_tags().empty());
        EXPECT_EQ(commands(LYRA_CMD_MKVIEWTAG), commands(LYRA_CMD_RMVIEWTAG));
    };
    {
        SCOPED_TRACE("MkView");
        Agent made(dir_, {path("stg")}, mkview_input("vw"), "made");
        expect_refused(made);
        struct stat st;
        EXPECT_NE(lstat(path("stg").c_str(), &st), 0);
        EXPECT_NE(lstat(path("cache/.cltxt_cache").c_str(), &st), 0);
        EXPECT_EQ(creations_in(dir_), std::vector<std::string>{});
    }
    platform_listener_close(&squatter);
    {
        Agent made(dir_, {path("stg")}, mkview_input("vw"), "made");
        std::string body;
        ASSERT_TRUE(made.reply(&body));
        ASSERT_EQ(made.signal(SIGTERM), 0);
        ASSERT_EQ(made.wait(), 0) << made.err() << log_text();
    }
    ASSERT_EQ(platform_listen(listener.c_str(), &squatter), 0);
    {
        SCOPED_TRACE("StartView");
        Agent started(dir_, {path("stg")}, startview_input(), "started");
        expect_refused(started);
        EXPECT_NE(log_text().find("Exiting, status = 20010."), std::string::npos) << log_text();
        // The view lock is free again.
        int owner = 0;
        int cookie = server_lock_set(path("stg/.pid").c_str(), &owner);
        EXPECT_GE(cookie, 0) << owner;
        server_lock_clear(path("stg/.pid").c_str(), cookie);
    }
    platform_listener_close(&squatter);
}

// The database moves the agent into the storage: a relative location still
// names the storage in the directory the agent started in.
TEST_F(AgentProcess, ARelativeStorageLocationIsTakenFromWhereTheAgentStarted)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    Agent made(dir_, {"stg"}, mkview_input("vw"), "made");
    ASSERT_EQ(chdir(cwd), 0);
    std::string body;
    ASSERT_TRUE(made.reply(&body)) << made.err();
    EXPECT_NE(body.find("status-code=\"0\""), std::string::npos) << body;
    EXPECT_TRUE(served());
    EXPECT_NE(korvid_test::read_file(path("stg/.tarn")), "");
    ASSERT_EQ(made.signal(SIGTERM), 0);
    EXPECT_EQ(made.wait(), 0);
}

// An agent that cannot register its view tag because another agent holds
// it fails, and does not take the other agent's registration on its way out.
TEST_F(AgentProcess, ATagRegisteredByAnotherAgentStaysRegistered)
{
    Agent first(dir_, {path("stg")}, mkview_input("vw"), "first");
    std::string body;
    ASSERT_TRUE(first.reply(&body));
    Agent second(dir_, {path("stg2")}, mkview_input("vw"), "second");
    EXPECT_EQ(second.wait(), 2);
    ASSERT_TRUE(second.reply(&body, 0));
    EXPECT_NE(body.find("status-code=\"20001\""), std::string::npos) << body;
    EXPECT_NE(body.find("Unable to register view tag \"vw\" with the lyra driver"), std::string::npos) << body;
    EXPECT_EQ(commands(LYRA_CMD_RMVIEWTAG), 0);
    EXPECT_EQ(sim_.view_tags().count("vw"), 1u);
    EXPECT_TRUE(served());
    ASSERT_EQ(first.signal(SIGTERM), 0);
    EXPECT_EQ(first.wait(), 0);
}

} // namespace

// Each wait of a fixture's set-up ends as soon as the agent has gone, saying
// how it ended and what it last wrote, where it would otherwise cost the whole
// bound: an agent that exits at once (a usage error) and one killed by a
// signal before it answers.
TEST_F(AgentProcess, SetUpWaitsEndAsSoonAsTheAgentHasGone)
{
    const int bound_ms = kSetUpWaitS * 1000;
    const struct {
        const char *wait;
        std::function<testing::AssertionResult(Agent &)> run;
    } waits[] = {
        {"first reply",
         [](Agent &a) {
             std::string body;
             return a.reply(&body);
         }},
        {"client connected",
         [&](Agent &a) {
             ClientSim c(kUuid);
             return connect_client(a, c, kUuid, bound_ms);
         }},
        {"driver's threads",
         [&](Agent &a) { return a.await("the driver's threads", bound_ms, [&] { return sim_.waiting(kUuid) >= 1; }); }},
    };
    for (const auto &w : waits) {
        SCOPED_TRACE(w.wait);
        Agent usage(dir_, {"-trace_level", "3", path("stg")}, startview_input(), "usage");
        Agent killed(dir_, {path("stg")}, mkview_input("vw"), "killed");
        ASSERT_EQ(killed.signal(SIGKILL), 0);
        const struct {
            Agent &agent;
            const char *ending;
            const char *last_words; // what it printed last
        } gone[] = {{usage, "the agent exited with status 1", "usage error"},
                    {killed, "the agent was killed by signal 9", ""}};
        for (const auto &g : gone) {
            auto t0 = std::chrono::steady_clock::now();
            testing::AssertionResult r = w.run(g.agent);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
            ASSERT_FALSE(r);
            const std::string message = r.message();
            EXPECT_NE(message.find(g.ending), std::string::npos) << message;
            EXPECT_NE(message.find(g.last_words), std::string::npos) << message;
        }
    }
}
