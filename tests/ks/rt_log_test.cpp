// Log files, the event log and daemon output capture. Each case that changes
// the process's log state runs in a fresh process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "ks/base_capture.h"
#include "ks/imsg.h"
#include "ks/imsg_log.h"
#include "support/test_support.h"

namespace {

using korvid_test::read_file;

// Drives the message log through nested starts and ends, then reads back the files it wrote.
// Messages go to a log file, to the event log or to the error stream, depending on what is open at
// that moment. Log files and the event log are opened and closed by separate pairs of calls that
// must balance. Once the process is a daemon, its standard output and error are also turned into
// log lines or events. Each body returns its complaints as text, and an empty string means
// success.
class LogTest : public korvid_test::SandboxTest {
protected:
    std::string event_log() const { return path("event.log"); }
};

// A log header starts with this rule, so counting it in a file counts the headers written.
const std::string kRule = "\n" + std::string(67, '*') + "\n";

using korvid_test::count_of;

TEST_F(LogTest, MissingDirectoryFallsBackToTheErrorStreamWithTheHeader)
{
    std::string err = path("stderr.txt");
    std::string missing = path("no/such/dir/x.log");
    KS_IN_FRESH_PROCESS([&] {
        // Descriptor 2 is replaced underneath the stderr stream, so the stream pointer stays the
        // same and can still be compared with the returned log. The extra descriptor can be closed
        // because 2 keeps the file open.
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        FILE *log = imsg_start_log_file(missing.c_str());
        imsg_print(6, "after the header\n", -1);
        imsg_end_log_file();
        fflush(stderr);
        std::string got = read_file(err);
        std::string why;
        if (log != stderr)
            why += "log is not the error stream; ";
        // The rule has to be at offset 0: nothing, not even a complaint about the missing
        // directory, may come before the header.
        if (got.find(kRule) != 0)
            why += "no rule first; ";
        if (got.find("host \"") == std::string::npos ||
            got.find(", pid " + std::to_string(getpid()) + ", user \"") == std::string::npos)
            why += "no header line; ";
        if (got.find("after the header") == std::string::npos)
            why += "message lost; ";
        return why.empty() ? why : why + "got: " + got;
    });
}

TEST_F(LogTest, NestedStartWritesASecondHeaderAndOneEndCloses)
{
    std::string file = path("a.log");
    KS_IN_FRESH_PROCESS([&] {
        imsg_start_log_file(file.c_str());
        imsg_print(6, "first\n", -1);
        // The second start names the file that is already open. It adds a header, yet the single
        // end below closes the log for both starts.
        imsg_start_log_file(file.c_str());
        imsg_print(6, "second\n", -1);
        imsg_end_log_file();
        {
            ks_base_test::Capture cap; // after the end, messages leave the file
            imsg_print(6, "third\n", -1);
        }
        // One end too many must not upset the count, or the later start would not open the file
        // again.
        imsg_end_log_file(); // depth 0 stays 0
        std::string got = read_file(file);
        std::string why;
        if (count_of(got, kRule) != 2)
            why += "headers: " + std::to_string(count_of(got, kRule)) + "; ";
        if (got.find("first") == std::string::npos || got.find("second") == std::string::npos)
            why += "messages lost; ";
        if (got.find("third") != std::string::npos)
            why += "written after the end; ";
        // An existing file is appended to.
        imsg_start_log_file(file.c_str());
        imsg_end_log_file();
        // Two headers from before plus one from this start make 3. A file truncated on opening
        // would hold only 1.
        if (count_of(read_file(file), kRule) != 3)
            why += "reopened file not appended to; ";
        return why.empty() ? why : why + "got: " + got;
    });
}

TEST_F(LogTest, EventRecordsAndCategories)
{
    std::string events = event_log();
    KS_IN_FRESH_PROCESS([&, this] {
        std::string why;
        if (imsg_start_log() != stderr)
            why += "start_log result; ";
        // Severity 6 is recorded as an ERROR event and severity 4, on the next line, as a WARNING.
        imsg_print(6, "line one\nline two\n", -1);
        imsg_print(4, "a warning\n", -1);
        imsg_end_log();
        imsg_print(6, "not an event\n", -1);
        // Starts and ends balance even while a log file is open: the outer
        // user of the event log keeps it.
        imsg_start_log();
        // The file's start and end enclose a complete inner pair on the event log. The outer start
        // is still unmatched after them, so the next message must be recorded.
        imsg_start_log_file(path("balance.log").c_str());
        imsg_start_log();
        imsg_end_log();
        imsg_end_log_file();
        imsg_print(6, "still an event\n", -1);
        imsg_end_log();
        std::string got = read_file(events);
        if (got.find("still an event") == std::string::npos)
            why += "event log closed by an unbalanced end; ";
        // A newline inside a message becomes a carriage return and newline in the record, while
        // the final one stays a plain newline.
        if (got.find("Quorvel ERROR ") == std::string::npos ||
            got.find("line one\r\nline two\n") == std::string::npos ||
            got.find("line two\r") != std::string::npos)
            why += "two-line record; ";
        if (got.find("Quorvel WARNING ") == std::string::npos)
            why += "warning type; ";
        if (got.find("not an event") != std::string::npos)
            why += "record after the end; ";
        struct {
            const char *name;
            int want;
        } cases[] = {{"TARN_AGENT.exe", 1}, {"korvid_viewer", 7}, {"access", 29},
                     {"tarn", 8},           {"unknown", 8}};
        // An .exe ending does not prevent a match, but part of a name is not enough: "tarn" gets
        // 8, the same as "unknown".
        for (auto &c : cases) {
            imsg_nt_set_category(c.name);
            if (imsg_nt_get_category() != c.want)
                why += std::string("category of ") + c.name + "; ";
        }
        // Setting the application name also sets the category, and the directory part of the path
        // does not count.
        imsg_set_app_name("/opt/bin/lyra_agent");
        if (imsg_nt_get_category() != 3)
            why += "category from the application name; ";
        // The results are the Windows event types: 1 is error, 2 warning and 4 information.
        // Severities 0 and 9 both give information.
        if (imsg_nt_event_type(0) != 4 || imsg_nt_event_type(9) != 4 || imsg_nt_event_type(5) != 2 ||
            imsg_nt_event_type(7) != 1)
            why += "event types; ";
        return why.empty() ? why : why + "got: " + got;
    });
}

TEST_F(LogTest, DaemonOutputBecomesLogLinesAndEvents)
{
    std::string file = path("d.log");
    std::string events = event_log();
    KS_IN_FRESH_PROCESS([&] {
        // The daemon's output passes through pipes. If waiting for them hangs, the alarm signal
        // ends this process instead of stalling the whole run.
        alarm(30);
        if (imsg_init_daemon() != 0 || !imsg_am_daemon())
            return std::string("init_daemon failed");
        imsg_start_log_file(file.c_str());
        printf("hello from printf\n");
        // 450 characters are expected back as lines of 200, 200 and 50.
        std::string long_line(450, 'L');
        printf("%s\n", long_line.c_str());
        printf("   \t \n"); // blank: dropped
        // There is no newline here, so the text is still an open line when the next message is
        // logged. It has to be written first, as a line of its own.
        printf("unfinished");
        imsg_print(6, "message after the output\n", -1);
        imsg_end_log_file();
        // The log file is closed by now, so this text goes to the event log, where it is expected
        // as a warning.
        fprintf(stderr, "to the event log\n");
        // Waits for the piped text to arrive. Reading the files before this could miss the last
        // lines.
        imsg_drain_pipes();
        std::string got = read_file(file);
        std::string why;
        size_t hello = got.find("hello from printf\n");
        size_t unfinished = got.find("unfinished\n");
        size_t message = got.find("message after the output");
        if (hello == std::string::npos)
            why += "printf line; ";
        if (unfinished == std::string::npos)
            why += "unfinished line; ";
        if (message == std::string::npos || message < unfinished || unfinished < hello)
            why += "order; ";
        // This mark must stay internal to the pipe handling and not reach the log.
        if (got.find("*PIPEMARK*") != std::string::npos)
            why += "mark written; ";
        if (got.find(std::string(200, 'L') + "\n" + std::string(200, 'L') + "\n" +
                     std::string(50, 'L') + "\n") == std::string::npos)
            why += "long line not passed on in pieces; ";
        if (got.find("   \t") != std::string::npos)
            why += "blank line kept; ";
        std::string ev = read_file(events);
        if (ev.find("Quorvel WARNING ") == std::string::npos ||
            ev.find("to the event log") == std::string::npos)
            why += "no warning event; ";
        return why.empty() ? why : why + "got: " + got + " events: " + ev;
    });
}

TEST_F(LogTest, SuspendAndResumeNeedADaemon)
{
    std::string err = path("stderr.txt");
    KS_IN_FRESH_PROCESS([&] {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        // Before the process is a daemon, both calls only print a complaint. After imsg_init_abe
        // the same pair just has to return.
        imsg_suspend_daemon_logging();
        imsg_resume_daemon_logging();
        imsg_drain_pipes(); // no daemon: nothing to wait for
        std::string got = read_file(err);
        if (got.find("Can't suspend daemon logging, process not a daemon: ") == std::string::npos ||
            got.find("Can't resume daemon logging, process not a daemon: ") == std::string::npos)
            return "got: " + got;
        if (imsg_init_abe() != 0 || !imsg_am_daemon())
            return std::string("init_abe");
        imsg_suspend_daemon_logging();
        imsg_resume_daemon_logging();
        return std::string();
    });
}

} // namespace
