// The tarn_agent program as a child process of a test (Agent) and the
// fixture that runs it beside a driver simulator (AgentProcess).
#ifndef TESTS_AGENT_AGENT_PROCESS_H
#define TESTS_AGENT_AGENT_PROCESS_H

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

namespace agent_proc {

using korvid_sim::ClientSim;

inline const char *kUuid = "0badc0de.11223344.5566.77:88:99:aa:bb:cc";

// The agent as a child process: its standard input gets the first request
// (then end of input), its standard output and error go to files. env adds
// "NAME=value" entries to the test's environment.
class Agent {
public:
    Agent(const std::string &dir, const std::vector<std::string> &args, const std::string &input,
          const std::string &tag, const std::vector<std::string> &env = {})
        : out_path_(dir + "/" + tag + ".out"), err_path_(dir + "/" + tag + ".err")
    {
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
        if (posix_spawn(&pid_, argv[0], &fa, &sa, argv.data(), envp.data()) != 0)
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
        // The agent opens the view's database: the build directory is the
        // product home whose bin/ holds the database dictionary.
        ASSERT_EQ(ntregy_set_param(NTREGY_ProductHome, korvid_test::build_dir().c_str(), nullptr), 0);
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
    static std::string startview_input()
    {
        return korvid_sim::client_first_input("<StartView server-url=\"http://127.0.0.1:1/\"/>");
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

} // namespace agent_proc

#endif
