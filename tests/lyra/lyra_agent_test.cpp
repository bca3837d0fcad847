// lyra_agent run as a process against the driver simulator.
#include "sim/lyra_sim.h"
#include "support/test_support.h"

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct AgentRun {
    std::string out;
    // Stays -1 when the process could not be started. A process that did not exit normally gives
    // 1000 plus its raw wait status, which no exit code (0 to 255) can equal.
    int status; // exit status
};

AgentRun run_agent(const std::string &args)
{
    // The shell splits args at spaces, so one string can carry several arguments. Standard error
    // is dropped, and out holds standard output alone.
    std::string cmd = korvid_test::build_dir() + "/bin/lyra_agent " + args + " 2>/dev/null";
    AgentRun r{"", -1};
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // Reading to the end of the stream before pclose keeps the agent from blocking on a full pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + st;
    return r;
}

const char *kUsage = "Usage: lyra_agent [-automatic_lyra_root] [-extended_naming_symbol] [-dynamic_lyra_root] "
                     "[-dynamic_extended_naming_symbol] [-help]\n";
// 1001 leaves the process with its low byte.
constexpr int kUsageExit = 1001 & 0xff;

class LyraAgent : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // Each instance gets its own values, so an answer taken from the wrong one shows in the
        // output.
        sim_.set_viewtag_dir(1, "/view");
        sim_.set_viewtag_dir(0, "/dynview");
        sim_.set_vxsuffix(1, "@@");
        sim_.set_vxsuffix(0, "@@d");
        ASSERT_EQ(sim_.start(), 0);
    }
    void TearDown() override
    {
        sim_.stop();
        SandboxTest::TearDown();
    }
    korvid_sim::LyraSim sim_;
};

TEST_F(LyraAgent, VersionBannersInAnyCase)
{
    AgentRun r = run_agent("-VERALL");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("lyra_agent                        9.0.1.5 (Mon Oct 15 23:00:49 2018)\n", 0), 0u) << r.out;
    // The libraries follow in the order ks, tbs, lyra.
    size_t ks = r.out.find("\nlibkorvidks "), tbs = r.out.find("\nlibkorvidtbs "),
           lyra = r.out.find("\nlibkorvidlyra ");
    // npos is the largest size_t, so a missing last banner would still satisfy EXPECT_LT; the
    // first and last positions are therefore checked against npos as well.
    ASSERT_NE(ks, std::string::npos) << r.out;
    EXPECT_LT(ks, tbs) << r.out;
    EXPECT_LT(tbs, lyra) << r.out;
    EXPECT_NE(lyra, std::string::npos) << r.out;
    // -ver wins over a query on the same command line: the banner is the whole output and no
    // command reaches the driver.
    r = run_agent("-ver -automatic_lyra_root");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "lyra_agent                        9.0.1.5 (Mon Oct 15 23:00:49 2018)\n");
    EXPECT_TRUE(sim_.commands().empty());
}

TEST_F(LyraAgent, UsageBeforeAnyQuery)
{
    for (const char *args : {"", "-automatic_lyra_root -help"}) {
        AgentRun r = run_agent(args);
        EXPECT_EQ(r.status, kUsageExit) << args;
        EXPECT_EQ(r.out, kUsage) << args;
    }
    EXPECT_TRUE(sim_.commands().empty());
    // "-HELP" is not "-help": it is skipped like any unknown word.
    AgentRun r = run_agent("-HELP");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(LyraAgent, UnknownArgumentsAreSkipped)
{
    AgentRun r = run_agent("-foo");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    r = run_agent("-foo -extended_naming_symbol -dynamic_lyra_root -dynamic_extended_naming_symbol "
                  "-automatic_lyra_root");
    EXPECT_EQ(r.status, 0);
    // Answers come in the order of the arguments, not in a fixed order.
    EXPECT_EQ(r.out, "-extended_naming_symbol=@@\n-dynamic_lyra_root=/dynview\n"
                     "-dynamic_extended_naming_symbol=@@d\n-automatic_lyra_root=/view\n");
}

TEST_F(LyraAgent, AbsentInstanceFailsOnlyItsQueries)
{
    ASSERT_EQ(sim_.set_absent(0, true), 0);
    AgentRun r = run_agent("-dynamic_lyra_root -automatic_lyra_root");
    // The failed dynamic query sets the exit status to 1001 & 0xff = 233, and the later query
    // still prints its answer without clearing that status.
    EXPECT_EQ(r.status, kUsageExit);
    EXPECT_EQ(r.out, "-automatic_lyra_root=/view\n");
    // The status of the last failed query wins.
    sim_.inject_status(20, 1002, 1);
    // The first query fails with 1001 on the absent instance, the second with the injected 1002,
    // and the third succeeds. The process ends with 1002 & 0xff = 234.
    r = run_agent("-dynamic_lyra_root -extended_naming_symbol -automatic_lyra_root");
    EXPECT_EQ(r.status, 1002 & 0xff);
    EXPECT_EQ(r.out, "-automatic_lyra_root=/view\n");
}

TEST_F(LyraAgent, UnterminatedDriverTextIsCutAtTheBuffer)
{
    sim_.set_unterminated(true);
    AgentRun r = run_agent("-automatic_lyra_root");
    EXPECT_EQ(r.status, 0);
    // The result buffer has 256 bytes and the last is kept for the terminator. The simulator's
    // text is "/view" over and over, so 255 characters are 51 full copies.
    std::string value(255, '\0');
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = "/view"[i % 5];
    EXPECT_EQ(r.out, "-automatic_lyra_root=" + value + "\n");
}

} // namespace
