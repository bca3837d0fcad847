// The tarn_agent program as a process: its arguments and exit statuses, the
// first request on its standard streams, its pipes, its registration with
// the driver simulator, and shutdown by signals.
#include "agent_test_util.h"
#include "lyra/lyra_ioctl.h"
#include "nt/ntregy.h"
#include "sim/client_sim.h"
#include "sim/lyra_sim.h"
#include "support/test_support.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using korvid_sim::ClientSim;

const char *kUuid = "0badc0de.11223344.5566.77:88:99:aa:bb:cc";

// The agent as a child process: its standard input gets the first request
// (then end of input), its standard output and error go to files.
class Agent {
public:
    Agent(const std::string &dir, const std::vector<std::string> &args, const std::string &input,
          const std::string &tag)
        : out_path_(dir + "/" + tag + ".out"), err_path_(dir + "/" + tag + ".err")
    {
        std::vector<std::string> argv_s = {korvid_test::build_dir() + "/bin/tarn_agent"};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : argv_s)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The test runs with its signals as they are; the child starts with
        // default dispositions and an empty mask.
        posix_spawnattr_t sa;
        posix_spawnattr_init(&sa);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&sa, &none);
        posix_spawnattr_setsigdefault(&sa, &all);
        posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&pid_, argv[0], &fa, &sa, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&sa);
        close(in[0]);
        if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            ADD_FAILURE() << "first request not written";
        close(in[1]);
    }
    ~Agent()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or -1 when the agent did not end within the time.
    int wait(int seconds = 20)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (pid_ > 0 && !reaped_) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > until)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    // The first reply, once the agent has written it whole.
    bool reply(std::string *body, int seconds = 20)
    {
        return agent_test::eventually([&] { return korvid_sim::client_parse_stdout(out(), body) == 0; },
                                      seconds * 1000);
    }
    int signal(int sig) { return kill(pid_, sig); }
    std::string out() const { return korvid_test::read_file(out_path_); }
    std::string err() const { return korvid_test::read_file(err_path_); }
    bool started() const { return pid_ > 0; }

private:
    std::string out_path_, err_path_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

using korvid_test::count_of;

class AgentProcess : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        ASSERT_EQ(sim_.start(), 0);
    }
    void TearDown() override
    {
        sim_.stop();
        SandboxTest::TearDown();
    }
    std::string mkview_input(const std::string &tag) const
    {
        return korvid_sim::client_first_input("<MkView view-uuid=\"" + std::string(kUuid) + "\" server-tag=\"" +
                                              tag + "\" text-mode=\"unix\" view-type=\"tarn\" cltxt-cache-dir=\"" +
                                              path("cache") + "\" preserve-vob-modified-time=\"false\" server-url=\"http://127.0.0.1:1/\"/>");
    }
    bool served(int timeout_ms = 10000)
    {
        ClientSim c(kUuid);
        std::string reply;
        return c.connect(timeout_ms) == 0 && c.request("<Echo/>", &reply, timeout_ms) == 0 && reply == "<Echo/>";
    }
    bool listener_gone()
    {
        platform_chan_t c = {-1, -1, -1, 0, 0, 0};
        int rc = platform_connect(korvid_sim::client_listener_name(kUuid).c_str(), &c);
        if (rc == 0)
            platform_chan_close(&c);
        return rc == ENOENT;
    }
    int commands(uint32_t cmd)
    {
        int n = 0;
        for (const auto &c : sim_.commands())
            n += c.word(0) == cmd;
        return n;
    }
    std::string log_text() { return korvid_test::read_file(path("stg/log/tna.log")); }
    std::string trace_text()
    {
        std::string dir = path("home/tnagent_trace");
        std::string all;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    all += korvid_test::read_file(dir + "/" + e->d_name);
            closedir(d);
        }
        return all;
    }

    korvid_sim::LyraSim sim_;
};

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
