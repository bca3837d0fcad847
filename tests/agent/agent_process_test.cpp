// The tarn_agent program as a process: its arguments and exit statuses, the
// first request on its standard streams, its pipes, its registration with
// the driver simulator, and shutdown by signals.
#include "agent_process.h"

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
    EXPECT_NE(body.find("status-code=\"20021\""), std::string::npos) << body;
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
        // Once from the end of main, once from the exit hook.
        EXPECT_EQ(count_of(log_text(), "Exiting, status = 0."), 2) << log_text();
        EXPECT_GE(commands(LYRA_CMD_RMVIEWTAG), 1);
        EXPECT_EQ(sim_.view_tags().count("vw"), 0u);
        EXPECT_TRUE(listener_gone());
        EXPECT_NE(trace_text().find("WARN: tarn_agent: Warning: Can not find a group named \"korvid-no-such-group\""),
                  std::string::npos);
    }
}

TEST_F(AgentProcess, AFailedEndViewKeepsTheAgentRunningUntilTheNextSignal)
{
    Agent a(dir_, {path("stg")}, mkview_input("vw"), "held");
    std::string body;
    ASSERT_TRUE(a.reply(&body));
    ClientSim c(kUuid);
    ASSERT_EQ(c.connect(), 0);
    std::string reply;
    // The view is installed once, by the first request: a client cannot
    // start another.
    for (const char *again : {"<StartView/>", "<MkView/>"}) {
        ASSERT_EQ(c.request(again, &reply), 0);
        EXPECT_NE(reply.find("status-code=\"20021\""), std::string::npos) << reply;
    }
    ASSERT_EQ(c.request("<HoldEndView count=\"1\"/>", &reply), 0);
    ASSERT_EQ(a.signal(SIGTERM), 0);
    ASSERT_TRUE(agent_test::eventually([&] { return count_of(log_text(), "Interrupted...exiting.") == 1; }, 10000));
    // Still registered and serving; the next signal ends it.
    ASSERT_EQ(c.request("<Echo/>", &reply), 0);
    EXPECT_EQ(sim_.view_tags().count("vw"), 1u);
    ASSERT_EQ(a.signal(SIGTERM), 0);
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(count_of(log_text(), "Interrupted...exiting."), 2);
    EXPECT_EQ(sim_.view_tags().count("vw"), 0u);
}

TEST_F(AgentProcess, ASecondAgentOnTheSameViewExits2AndLeavesTheFirstRegistered)
{
    Agent first(dir_, {path("stg")}, mkview_input("vw"), "first");
    std::string body;
    ASSERT_TRUE(first.reply(&body));
    ASSERT_TRUE(served());
    Agent second(dir_, {path("stg")}, korvid_sim::client_first_input("<StartView server-url=\"http://127.0.0.1:1/\"/>"), "second");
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
    const std::string start = korvid_sim::client_first_input("<StartView server-url=\"http://127.0.0.1:1/\"/>");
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

} // namespace
