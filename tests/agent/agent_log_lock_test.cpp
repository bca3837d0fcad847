// The tarn_agent program while another process keeps its log locked (a
// reader with "flock -s tna.log"): requests are answered, a signal ends the
// agent, and every line is still written whole.
#include "agent_process.h"

#include <sys/file.h>

namespace {

using namespace agent_proc;

TEST_F(AgentProcess, ALogLockedByAnotherProcessHoldsUpNoRequestAndNoExit)
{
    {
        Agent made(dir_, {path("stg")}, mkview_input("vw"), "made");
        std::string body;
        ASSERT_TRUE(made.reply(&body)) << made.err();
        ASSERT_EQ(made.signal(SIGTERM), 0);
        ASSERT_EQ(made.wait(), 0);
    }
    const size_t lines_before = agent_test::lines_of(log_text()).size();
    ASSERT_GT(lines_before, 0u);
    // A child process holds the shared lock, as a reader would.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const std::string log = path("stg/log/tna.log");
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        int fd = open(log.c_str(), O_RDONLY);
        char ok = fd >= 0 && flock(fd, LOCK_SH) == 0 ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    const bool locked = read(ready[0], &ok, 1) == 1 && ok == '1';
    close(ready[0]);
    struct ReaderEnds {
        pid_t pid;
        ~ReaderEnds()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reader_ends{reader};
    ASSERT_TRUE(locked);

    // 10 s is generous: an entry waits a moment for the lock at most.
    Agent a(dir_, {path("stg")}, startview_input(), "locked");
    std::string body;
    ASSERT_TRUE(a.reply(&body, 10)) << "no reply to StartView while the log is locked: " << a.err();
    EXPECT_NE(body.find("status-code=\"0\""), std::string::npos) << body;
    EXPECT_TRUE(served());
    ASSERT_EQ(a.signal(SIGTERM), 0);
    EXPECT_EQ(a.wait(10), 0) << "the agent did not exit while the log is locked: " << a.err();

    // The lines of this run were written, each a line of its own.
    const std::vector<std::string> lines = agent_test::lines_of(log_text());
    EXPECT_GT(lines.size(), lines_before + 2) << log_text();
    for (const std::string &line : lines)
        EXPECT_TRUE(line.rfind("INFO::", 0) == 0 || line.rfind("WARN::", 0) == 0 || line.rfind("ERROR::", 0) == 0)
            << line;
    EXPECT_EQ(count_of(log_text(), "Interrupted...exiting."), 2) << log_text();
}

} // namespace
