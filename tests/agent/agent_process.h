// The tarn_agent program as a child process of a test (Agent) and the
// fixture that runs it beside a driver simulator and a simulated remote
// server (AgentProcess).
#ifndef TESTS_AGENT_AGENT_PROCESS_H
#define TESTS_AGENT_AGENT_PROCESS_H

#include "agent_test_util.h"
#include "lyra/lyra_ioctl.h"
#include "nt/ntregy.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/VOB_mount_info.h"
#include "sim/client_sim.h"
#include "sim/lyra_sim.h"
#include "sim/remote_sim.h"
#include "support/test_support.h"

#include "platform/objname.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>


extern char **environ;

namespace agent_proc {

using korvid_sim::ClientSim;

// How long a set-up step (a start, a first reply, an exit asked for) may take:
// a wait no load reaches, below the tests' own time limit.
inline constexpr int kSetUpWaitS = 100;
inline const char *kUuid = "0badc0de.11223344.5566.77:88:99:aa:bb:cc";

// The last n lines of a text.
inline std::string last_lines(const std::string &text, size_t n)
{
    size_t start = text.size();
    if (start > 0 && text[start - 1] == '\n')
        --start;
    while (start > 0 && n > 0) {
        start = text.rfind('\n', start - 1);
        if (start == std::string::npos) {
            start = 0;
            break;
        }
        if (--n == 0)
            ++start;
    }
    return text.substr(start);
}

// The agent as a child process: its standard input gets the first request
// (then end of input), its standard output and error go to files. env adds
// "NAME=value" entries to the test's environment.
class Agent {
public:
    Agent(const std::string &dir, const std::vector<std::string> &args, const std::string &input,
          const std::string &tag, const std::vector<std::string> &env = {})
        : out_path_(dir + "/" + tag + ".out"), err_path_(dir + "/" + tag + ".err")
    {
        // The agent logs in the storage directory its first argument names.
        if (!args.empty() && !args[0].empty() && args[0][0] != '-')
            log_path_ = args[0] + "/log/tna.log";
        // The added entries first: the first of a name is the one taken.
        std::vector<char *> envp;
        for (const auto &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        for (char **e = environ; *e != nullptr; ++e)
            envp.push_back(*e);
        envp.push_back(nullptr);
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
        if (korvid_sim::client_spawn(&pid_, argv[0], argv.data(), envp.data(), &fa) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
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
    // The exit status (128 + the signal for one that killed it), or -1 when
    // the agent did not end within the time.
    int wait(int seconds = kSetUpWaitS)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (pid_ > 0 && !exited()) {
            if (std::chrono::steady_clock::now() > until)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    // Whether the agent has ended (or never started); one that has is reaped
    // without waiting and its status kept.
    bool exited()
    {
        if (pid_ <= 0 || reaped_)
            return true;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) != pid_)
            return false;
        reaped_ = true;
        raw_status_ = st;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
    }
    // How the agent ended, in words.
    std::string ending() const
    {
        if (pid_ <= 0)
            return "did not start";
        if (!reaped_)
            return "still runs";
        if (WIFSIGNALED(raw_status_))
            return "was killed by signal " + std::to_string(WTERMSIG(raw_status_)) + " (" +
                   strsignal(WTERMSIG(raw_status_)) + ")";
        return "exited with status " + std::to_string(WEXITSTATUS(raw_status_));
    }
    // Waits (ms at most) until done() holds while the agent runs. Every wait
    // of a set-up step goes through here: an agent that has exited fails the
    // wait at once, saying how it ended and what it last wrote, where it
    // would otherwise cost the whole bound, minutes under load. done() is
    // asked once more after the agent is seen gone, for what it did before
    // it ended (a reply written, then an exit).
    testing::AssertionResult await(const std::string &what, int ms, const std::function<bool()> &done)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            bool gone = exited();
            if (done())
                return testing::AssertionSuccess();
            if (gone)
                return testing::AssertionFailure() << "waiting for " << what << ": the agent " << ending()
                                                   << last_words();
            if (std::chrono::steady_clock::now() > until)
                return testing::AssertionFailure() << "waiting for " << what << ": not within " << ms
                                                   << " ms; the agent still runs" << last_words();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The first reply, once the agent has written it whole.
    testing::AssertionResult reply(std::string *body, int seconds = kSetUpWaitS)
    {
        return await("its first reply", seconds * 1000,
                     [&] { return korvid_sim::client_parse_stdout(out(), body) == 0; });
    }
    int signal(int sig) { return kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    std::string out() const { return korvid_test::read_file(out_path_); }
    std::string err() const { return korvid_test::read_file(err_path_); }
    bool started() const { return pid_ > 0; }

private:
    // The last lines of the agent's output and log, for a failed wait.
    std::string last_words() const
    {
        std::string text;
        const std::pair<const char *, std::string> files[] = {
            {"standard output", out_path_}, {"standard error", err_path_}, {"log", log_path_}};
        for (const auto &f : files) {
            std::string lines = f.second.empty() ? "" : last_lines(korvid_test::read_file(f.second), 20);
            if (!lines.empty())
                text += std::string("\n--- its ") + f.first + " (" + f.second + "), last lines:\n" + lines;
        }
        return text;
    }

    std::string out_path_, err_path_, log_path_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int raw_status_ = 0;
    int status_ = -1;
};

// Whether the socket of a pipe name is there.
inline bool pipe_there(const std::string &name)
{
    char path[512];
    return platform_object_path(name.c_str(), path, sizeof path) == 0 && access(path, F_OK) == 0;
}

// Connects client c to the agent serving view uuid (ms at most), failing as
// soon as the agent has exited.
inline testing::AssertionResult connect_client(Agent &a, korvid_sim::ClientSim &c, const std::string &uuid, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto left = [&] {
        auto n = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, n.count()));
    };
    // Until the listener is there nothing reaches the agent: the
    // announcement is tried again in short steps, the agent watched between.
    int rc = ETIMEDOUT;
    testing::AssertionResult announced = a.await("its listener", ms, [&] {
        rc = korvid_sim::ClientSim::announce(uuid, c.pid(), 200);
        return rc != ETIMEDOUT;
    });
    if (!announced)
        return announced;
    if (rc != 0)
        return testing::AssertionFailure() << "announcing to the agent: " << std::strerror(rc);
    // The agent makes both pipes before it accepts either: once their
    // sockets are there, opening them waits for nothing.
    testing::AssertionResult made = a.await("its client pipes", left(), [&] {
        return pipe_there(korvid_sim::client_pipe_name(uuid, "request", c.pid())) &&
               pipe_there(korvid_sim::client_pipe_name(uuid, "response", c.pid()));
    });
    if (!made)
        return made;
    rc = c.open_pipes(std::max(left(), 1000));
    if (rc != 0)
        return testing::AssertionFailure() << "opening the agent's client pipes: " << std::strerror(rc) << " ("
                                           << a.ending() << ")";
    return testing::AssertionSuccess();
}

// The agent's first reply, parsed (failures reported through the test).
inline korvid_sim::ClientReply first_reply(Agent &a, int seconds = kSetUpWaitS)
{
    std::string body;
    EXPECT_TRUE(a.reply(&body, seconds));
    korvid_sim::ClientReply r = korvid_sim::client_parse_reply(body);
    EXPECT_TRUE(r.parsed) << body;
    return r;
}

using korvid_test::count_of;

// The account the simulated server knows, and what the agent logs in with.
inline const char *kUser = "alice";
inline const char *kPassword = "secret";

// The reply a piped request gets when the agent dispatches it: an unknown
// root is answered as such.
inline bool unknown_answered(const std::string &reply)
{
    return reply.find("<XMLError") != std::string::npos && reply.find("status-code=\"20020\"") != std::string::npos;
}

// The agent beside a driver simulator (its view-tag directory in the
// sandbox) and a simulated remote server that knows one account and
// answers a config spec from a model without VOBs.
class AgentProcess : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // The agent opens the view's database: the build directory is the
        // product home whose bin/ holds the database dictionary.
        ASSERT_EQ(ntregy_set_param(NTREGY_ProductHome, korvid_test::build_dir().c_str(), nullptr), 0);
        sim_.set_viewtag_dir(0, path("view"));
        sim_.set_viewtag_dir(1, path("view"));
        ASSERT_EQ(sim_.start(), 0);
        remote_.add_account(std::string(kUser) + ":" + kPassword);
        korvid_sim::SimViewModel model;
        model.elem_rules = kElementRules;
        model.zpm_elem_rules = kZpmRules;
        model.load_rules = "load /vobA\n";
        remote_.set_model(model);
        ASSERT_EQ(remote_.start(), 0);
    }
    void TearDown() override
    {
        remote_.stop();
        sim_.stop();
        SandboxTest::TearDown();
    }
    static constexpr const char *kElementRules = "element * /main/LATEST\n";
    static constexpr const char *kZpmRules = "element /vobA/zpm/... /main/LATEST\n";

    // The "server" node: the simulated server's address and the account
    // (online: the attribute StartView reads; "" leaves it out).
    std::string server_node(const std::string &online, const std::string &password = kPassword) const
    {
        korvid_sim::ClientServerFields f;
        f.online = online;
        f.url = remote_.url();
        f.username = kUser;
        f.password = password;
        return korvid_sim::client_server_xml(f);
    }
    std::string mkview_xml(const std::string &tag, const std::string &password = kPassword) const
    {
        korvid_sim::ClientMkviewFields f;
        f.view_uuid = kUuid;
        f.cache_dir = path("cache");
        f.preserve = "false";
        f.server_tag = tag;
        f.server = server_node("", password);
        return korvid_sim::client_mkview_xml(f);
    }
    std::string startview_xml(bool online = true) const
    {
        return korvid_sim::client_startview_xml(server_node(online ? "true" : "false"));
    }
    // The same as the agent's first request, on its standard input.
    std::string mkview_input(const std::string &tag, const std::string &password = kPassword) const
    {
        return korvid_sim::client_first_input(mkview_xml(tag, password));
    }
    std::string startview_input(bool online = true) const
    {
        return korvid_sim::client_first_input(startview_xml(online));
    }
    // A client reaches the agent over its pipes and gets a request answered.
    bool served(int timeout_ms = 10000)
    {
        ClientSim c(kUuid);
        std::string reply;
        return c.connect(timeout_ms) == 0 && c.request("<NoSuchRequest version=\"1\" tx-id=\"1\"/>", &reply,
                                                       timeout_ms) == 0 &&
               unknown_answered(reply);
    }
    // What a later StartView remounts: the lines of the storage's mounted-VOB
    // file.
    void write_mounted_vobs(const std::string &storage, const std::vector<VOB_mount_info> &vobs)
    {
        std::string text;
        for (const VOB_mount_info &v : vobs)
            text += TNAgent_Config::encode_mount_info(v);
        korvid_test::write_file(storage + "/.mounted_vobs", text);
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
    korvid_sim::RemoteSim remote_;
};

} // namespace agent_proc

#endif
