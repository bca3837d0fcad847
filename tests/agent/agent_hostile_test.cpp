// The tarn_agent program against clients that stall or never read, and
// against another user who tries to reach, take or race its pipes.
#include "agent_process.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace {

using namespace agent_proc;

const char *kTrace[] = {"-trace_level", "1", "-trace_subsystem", "TNAGENT"};

std::string word(uint32_t n)
{
    return std::string(reinterpret_cast<const char *>(&n), sizeof n);
}

std::string pipe_name(const char *kind, const std::string &pid)
{
    return korvid_sim::client_pipe_name(kUuid, kind, pid);
}

// Why another user cannot be played here; empty when it can.
std::string other_user_unavailable()
{
    if (geteuid() != 0)
        return "the tests do not run as root, so they cannot act as another user";
    char real[PATH_MAX];
    std::string prog = korvid_test::build_dir() + "/bin/client_sim";
    if (!realpath(prog.c_str(), real))
        return prog + " not found";
    // The other user reaches the program as one of "others": every directory
    // on the way must be searchable and the program readable and executable.
    std::string path = real;
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        struct stat st;
        std::string dir = path.substr(0, at);
        if (stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return dir + " is not searchable by other users";
    }
    struct stat st;
    if (stat(real, &st) != 0 || (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH))
        return path + " is not readable and executable by other users";
    return std::string();
}

class AgentHostile : public AgentProcess {
protected:
    // The agent on a new view, tracing its errors; env: NAME=VALUE pairs
    // for its environment only.
    void start(const std::vector<std::string> &env = {})
    {
        for (const std::string &e : env)
            setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
        std::vector<std::string> args = {path("stg")};
        args.insert(args.end(), std::begin(kTrace), std::end(kTrace));
        agent_.reset(new Agent(dir_, args, mkview_input("vw"), "agent"));
        for (const std::string &e : env)
            unsetenv(e.substr(0, e.find('=')).c_str());
        std::string body;
        ASSERT_TRUE(agent_->reply(&body)) << agent_->err();
        ASSERT_NE(body.find("status-code=\"0\""), std::string::npos) << body;
        ASSERT_TRUE(served());
    }
    void TearDown() override
    {
        if (agent_) {
            agent_->signal(SIGTERM);
            EXPECT_EQ(agent_->wait(), 0);
            agent_.reset();
        }
        AgentProcess::TearDown();
    }
    // Runs client_sim with the arguments as user and group 65534. With
    // reach set it keeps the capability to pass the permission bits of
    // directories (ambient CAP_DAC_OVERRIDE): it gets to the sockets
    // themselves, and only the agent's own check of its peer stands in the
    // way. The exit status (126 or 127: setpriv failed), -1 when it could not
    // be started or did not end; its output in *out.
    int run_as_other_user(const std::vector<std::string> &args, bool reach, std::string *out)
    {
        std::vector<std::string> argv_s = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        if (reach) {
            argv_s.push_back("--inh-caps=+dac_override");
            argv_s.push_back("--ambient-caps=+dac_override");
        }
        argv_s.push_back(korvid_test::build_dir() + "/bin/client_sim");
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : argv_s)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::string out_path = path("other.out");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, "setpriv", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            return -1;
        int st = 0;
        bool ended = agent_test::eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 20000);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        *out = korvid_test::read_file(out_path);
        if (!ended)
            return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // One request answered over the client's pipes.
    bool answered(ClientSim &c, int timeout_ms = 10000)
    {
        std::string reply;
        return c.request("<NoSuchRequest version=\"1\" tx-id=\"3\"/>", &reply, timeout_ms) == 0 &&
               unknown_answered(reply);
    }

    std::unique_ptr<Agent> agent_;
};

TEST_F(AgentHostile, AnotherUserCanNeitherReachNorTakeAnyPipe)
{
    std::string why = other_user_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    start();
    // A client announced that has still to open its pipes, and one to come.
    ASSERT_EQ(ClientSim::announce(kUuid, "waiting"), 0);
    std::vector<std::string> args = {"-for", "300"};
    for (const std::string &name : {korvid_sim::client_listener_name(kUuid), pipe_name("request", "waiting"),
                                    pipe_name("response", "waiting"), pipe_name("request", "later"),
                                    pipe_name("response", "later")}) {
        args.push_back("-probe");
        args.push_back(name);
    }
    std::string out;
    int st = run_as_other_user(args, false, &out);
    if (st == -1 || st == 126 || st == 127)
        GTEST_SKIP() << "cannot run a program as user 65534: " << out;
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(count_of(out, " connected 0 bound 0"), 5) << out;
    // Both clients are served as if nobody had tried.
    ClientSim waiting(kUuid, "waiting");
    ASSERT_EQ(waiting.open_pipes(), 0);
    EXPECT_TRUE(answered(waiting));
    ClientSim later(kUuid, "later");
    ASSERT_EQ(later.connect(), 0);
    EXPECT_TRUE(answered(later));
}

TEST_F(AgentHostile, APeerOfAnotherUserIsRefusedAndTheRightfulClientKeepsItsPipes)
{
    std::string why = other_user_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    start();
    // The other user gets to the sockets ahead of the client that
    // announced itself, on every pipe it will open.
    ASSERT_EQ(ClientSim::announce(kUuid, "raced"), 0);
    const std::string names[] = {korvid_sim::client_listener_name(kUuid), pipe_name("request", "raced"),
                                 pipe_name("response", "raced")};
    std::vector<std::string> args = {"-connect-only"};
    for (const std::string &name : names) {
        args.push_back("-probe");
        args.push_back(name);
    }
    std::string out;
    int st = run_as_other_user(args, true, &out);
    if (st == -1 || st == 126 || st == 127)
        GTEST_SKIP() << "cannot run a program as user 65534 with CAP_DAC_OVERRIDE: " << out;
    ASSERT_EQ(st, 3) << out;
    ASSERT_EQ(count_of(out, " connected 1 "), 3) << out;
    ClientSim raced(kUuid, "raced");
    ASSERT_EQ(raced.open_pipes(), 0);
    EXPECT_TRUE(answered(raced));
    EXPECT_TRUE(answered(raced));
    EXPECT_TRUE(served());
    std::string trace = trace_text();
    for (const std::string &name : names)
        EXPECT_EQ(count_of(trace, "refused a peer of another user on " + name), 1) << name << "\n" << trace;
}

TEST_F(AgentHostile, SilentAndStalledAnnouncementsDoNotHoldUpAPromptClient)
{
    start();
    std::vector<platform_chan_t> held;
    for (int i = 0; i < 63 + 5; ++i) {
        platform_chan_t c = {-1, -1, -1, 0, 0, 0};
        ASSERT_EQ(platform_connect(korvid_sim::client_listener_name(kUuid).c_str(), &c), 0) << i;
        // The last five stall inside their message.
        if (i >= 63) {
            EXPECT_EQ(korvid_sim::client_send_raw(&c, word(16) + "12"), 0);
        }
        held.push_back(c);
    }
    // Answered within 2 s, where the announcement limit is 10 s.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        return ms.count() > 0 ? static_cast<int>(ms.count()) : 1;
    };
    ClientSim prompt(kUuid, "prompt");
    ASSERT_EQ(prompt.connect(left()), 0);
    EXPECT_TRUE(answered(prompt, left()));
    // 69 clients for 63 instances: the six oldest made way.
    EXPECT_EQ(count_of(trace_text(), "hold pending announcements: dropping the oldest"), 6) << trace_text();
    for (auto &c : held)
        platform_chan_close(&c);
}

TEST_F(AgentHostile, ClientsThatNeverReadTheirRepliesLoseTheirSessionsAfterTheLimit)
{
    // The server's element rules make every config spec
    // reply about 1 MB long.
    std::string rules;
    while (rules.size() < (1u << 20))
        rules += "element /vobA/dir" + std::to_string(rules.size()) + "/... /main/LATEST\n";
    remote_.edit_model([&](korvid_sim::SimViewModel &m) { m.elem_rules = rules; });
    start({"KORVID_PIPE_WAIT_MS=1500"});
    // Six clients, as many as the foreground workers, each owed such a reply
    // that it never reads.
    const std::string ask = korvid_sim::client_getconfigspec_xml("4");
    std::vector<std::unique_ptr<ClientSim>> stuck;
    for (int i = 0; i < 6; ++i) {
        stuck.emplace_back(new ClientSim(kUuid, "stuck" + std::to_string(i)));
        ASSERT_EQ(stuck.back()->connect(), 0);
        ASSERT_EQ(stuck.back()->send_request(ask), 0);
    }
    ClientSim seventh(kUuid, "seventh");
    ASSERT_EQ(seventh.connect(), 0);
    EXPECT_TRUE(answered(seventh, 20000));
    EXPECT_TRUE(agent_test::eventually(
        [&] { return count_of(trace_text(), "took no reply within 1500 ms: its session ends") == 6; }, 10000))
        << trace_text();
    // Each stuck client's reply breaks off: the agent closed its pipes.
    for (auto &c : stuck) {
        std::string reply;
        EXPECT_EQ(c->read_reply(&reply, 5000), EPIPE) << c->pid();
    }
    EXPECT_TRUE(answered(seventh));
}

} // namespace
