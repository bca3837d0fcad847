// The driver simulator as a program, serving a tarn_agent process: the walk
// command on its standard input lists, stats and reads view paths through
// the agent's request device and reports where a walk stops; the end of its
// input leaves the devices served.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace {

using korvid_sim::ClientReply;
using korvid_sim::ClientSim;

// The lyra_sim program with its standard input and output on pipes.
class LyraProgram {
public:
    LyraProgram(const std::vector<std::string> &args, const std::string &err_path)
    {
        std::vector<std::string> argv_s = {korvid_test::build_dir() + "/bin/lyra_sim"};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : argv_s)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (korvid_sim::client_spawn(&pid_, argv[0], argv.data(), environ, &fa) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~LyraProgram()
    {
        close_input();
        if (out_ >= 0)
            close(out_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    bool send(const std::string &line)
    {
        const std::string text = line + "\n";
        return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void close_input()
    {
        if (in_ >= 0)
            close(in_);
        in_ = -1;
    }
    // One line of output without its newline; false at the end or after ms.
    bool line(std::string *out, int ms = 30000)
    {
        size_t nl;
        while ((nl = buf_.find('\n')) == std::string::npos)
            if (!fill(ms))
                return false;
        *out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
    }
    // One command's whole output: its lines up to "ok" or an "error" line,
    // the bytes of a read taken by their length.
    bool result(std::string *out, int ms = 30000)
    {
        out->clear();
        for (;;) {
            std::string l;
            if (!line(&l, ms))
                return false;
            *out += l + "\n";
            if (l == "ok" || l.compare(0, 6, "error ") == 0)
                return true;
            if (l.compare(0, 6, "bytes ") == 0) {
                const size_t n = std::stoul(l.substr(6)) + 1;
                while (buf_.size() < n)
                    if (!fill(ms))
                        return false;
                *out += buf_.substr(0, n);
                buf_.erase(0, n);
            }
        }
    }
    std::string ask(const std::string &command)
    {
        std::string out;
        EXPECT_TRUE(send(command)) << command;
        EXPECT_TRUE(result(&out)) << command << ": " << out;
        return out;
    }
    // The exit status, or -1 when the program did not end within the time.
    int wait(int seconds = 20)
    {
        for (int i = 0; i < seconds * 100 && !reaped_; ++i) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return reaped_ ? status_ : -1;
    }
    bool running()
    {
        int st = 0;
        return pid_ > 0 && !reaped_ && waitpid(pid_, &st, WNOHANG) == 0;
    }
    int signal(int sig) { return kill(pid_, sig); }

private:
    bool fill(int ms)
    {
        pollfd p = {out_, POLLIN, 0};
        if (out_ < 0 || poll(&p, 1, ms) <= 0)
            return false;
        char chunk[4096];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
    bool reaped_ = false;
    int status_ = -1;
};

class LyraWalkCmd : public clientops_test::AgentWithModel {
protected:
    void SetUp() override
    {
        AgentWithModel::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        // The program is the driver here: the in-process one gives up the
        // devices.
        sim_.stop();
        program_ = std::make_unique<LyraProgram>(
            std::vector<std::string>{"-viewtag_dir", path("view"), "-dynamic_viewtag_dir", path("view"),
                                     "-view_root", view_root(), "-cleartext_dir", path("cache")},
            path("lyra_sim.err"));
        ASSERT_TRUE(program_->started());
        std::string ready;
        ASSERT_TRUE(program_->line(&ready)) << korvid_test::read_file(path("lyra_sim.err"));
        ASSERT_EQ(ready, "ready");

        start_mounted_view(&agent_);
    }
    void TearDown() override
    {
        agent_.reset();
        program_.reset();
        AgentWithModel::TearDown();
    }

    korvid_sim::SimEntry entry(const std::string &vob_path)
    {
        const size_t slash = vob_path.rfind('/');
        korvid_sim::SimViewModel m = remote_.model();
        const korvid_sim::SimEntry *e = m.find(m.dir_of_path(vob_path.substr(0, slash)), vob_path.substr(slash + 1));
        EXPECT_NE(e, nullptr) << vob_path;
        return e ? *e : korvid_sim::SimEntry{};
    }

    std::unique_ptr<LyraProgram> program_;
    std::unique_ptr<agent_proc::Agent> agent_;
};

// list, stat and read through the agent, in both forms of a view path;
// read takes the view's own file first; options on the line override the
// program's defaults.
TEST_F(LyraWalkCmd, ListsStatsAndReadsThroughTheAgent)
{
    std::string out = program_->ask("walk list /alpha/src");
    EXPECT_TRUE(out == "names 2\nmain.c\nutil.h\nok\n" || out == "names 2\nutil.h\nmain.c\nok\n") << out;
    out = program_->ask("walk list " + view_root() + "/beta");
    EXPECT_TRUE(out == "names 2\ndocs\nnotes.txt\nok\n" || out == "names 2\nnotes.txt\ndocs\nok\n") << out;

    const korvid_sim::SimEntry main_c = entry("/alpha/src/main.c");
    out = program_->ask("walk stat /alpha/src/main.c");
    EXPECT_EQ(out.compare(0, 12, "stat type=1 "), 0) << out;
    EXPECT_NE(out.find(" size=" + std::to_string(main_c.obj.size) + " "), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 3), "ok\n");
    out = program_->ask("walk stat /alpha/src");
    EXPECT_EQ(out.compare(0, 12, "stat type=2 "), 0) << out;

    const std::string bytes = korvid_sim::sim_cltxt_bytes(main_c.obj.oid, main_c.obj.size);
    EXPECT_EQ(program_->ask("walk read " + view_root() + "/alpha/src/main.c"),
              "bytes " + std::to_string(bytes.size()) + " cache\n" + bytes + "\nok\n");

    // A file of the user's, with a name that has a blank and a line of its
    // own that looks like the end of a result.
    std::filesystem::create_directories(view_root() + "/alpha/src");
    korvid_test::write_file(view_root() + "/alpha/src/my notes.txt", "ok\nerror 1 2 3\n");
    EXPECT_EQ(program_->ask("walk read /alpha/src/my notes.txt"), "bytes 15 view\nok\nerror 1 2 3\n\nok\n");
    // Without a view root on the line's options the agent is asked, and
    // has no such name.
    const std::string other = path("elsewhere");
    std::filesystem::create_directories(other);
    out = program_->ask("walk read -view_root " + other + " /alpha/src/my notes.txt");
    EXPECT_EQ(out.compare(0, 13, "error 0 1052 "), 0) << out;
}

// Each way a command fails is one "error ERR STATUS WHAT" line, and the
// program reads on after it.
TEST_F(LyraWalkCmd, ReportsFailuresAsOneLine)
{
    struct Case {
        std::string command;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"walk list /alpha/src/nope", "error 0 1052 "},
        {"walk read /beta/docs/nope.txt", "error 0 1052 "},
        {"walk stat /gamma/src", "error " + std::to_string(ENOENT) + " 0 "},
        {"walk list /alpha/src/main.c", "error " + std::to_string(ENOTDIR) + " 0 "},
        {"walk read /alpha/src", "error " + std::to_string(EISDIR) + " 0 "},
        {"walk frob /alpha", "error " + std::to_string(EINVAL) + " 0 usage: "},
        {"walk list", "error " + std::to_string(EINVAL) + " 0 usage: "},
        {"walk read -cleartext_dir", "error " + std::to_string(EINVAL) + " 0 -cleartext_dir needs a value"},
        {"stroll /alpha", "error " + std::to_string(EINVAL) + " 0 unknown command stroll"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        const std::string out = program_->ask(c.command);
        EXPECT_EQ(out.compare(0, c.prefix.size(), c.prefix), 0) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    // A blank line prints nothing: the next answer is the next command's.
    ASSERT_TRUE(program_->send(""));
    EXPECT_EQ(program_->ask("walk list /beta/docs"), "names 1\nguide.txt\nok\n");
}

// The end of the input ends only the reading: the devices are still
// served, so the agent's EndView unregisters the view and exits 0; the
// program ends with 0 on SIGTERM.
TEST_F(LyraWalkCmd, EndOfInputLeavesTheDriverServing)
{
    program_->close_input();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(program_->running());
    ClientSim c(agent_proc::kUuid);
    ASSERT_EQ(c.connect(kWaitMs), 0);
    std::string reply;
    ASSERT_EQ(c.request(korvid_sim::client_endview_xml("61"), &reply, kWaitMs), 0);
    EXPECT_EQ(korvid_sim::client_parse_reply(reply).status(), 0) << reply;
    EXPECT_EQ(agent_->wait(), 0) << agent_->err();
    ASSERT_EQ(program_->signal(SIGTERM), 0);
    EXPECT_EQ(program_->wait(), 0) << korvid_test::read_file(path("lyra_sim.err"));
}

} // namespace
