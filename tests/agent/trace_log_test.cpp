// The trace file and scopes, and the agent log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <regex>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "agent_test_util.h"
#include "support/test_support.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"

using agent_test::lines_of;
using korvid_test::read_file;

namespace {

bool has_line(const std::string &text, const std::string &part, const std::string &end)
{
    for (const std::string &l : lines_of(text))
        if (l.find(part) != std::string::npos && l.size() >= end.size() &&
            l.compare(l.size() - end.size(), end.size(), end) == 0)
            return true;
    return false;
}

class TraceTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        agent_test::reset_trace();
    }
    void TearDown() override
    {
        agent_test::reset_trace();
        SandboxTest::TearDown();
    }
    std::string trace_text()
    {
        trace_close();
        return read_file(trace_file_path());
    }
};

// What a scope of each subsystem prints at each setting.
struct TraceCase {
    int level;
    const char *list;
    bool agent_entry;  // "Entering"/"Exiting" of a TNAGENT scope
    bool agent_level2; // a level-2 line of a TNAGENT scope
    bool agent_level4;
    bool raw_line;     // a level-10 line
    bool db_any;       // anything of a TNAGENT_DB scope
};

const TraceCase trace_cases[] = {
    {3, "TNAGENT", true, true, false, false, false},
    {3, "TNAGENT:TNACLIENT", true, true, false, false, false},
    {2, "TNAGENT", false, true, false, false, false},
    {5, "*", true, true, true, false, true},
    {4, "TNAGENT_DB", false, false, false, false, true},
    {10, "TNAGENT", false, false, false, true, false},
    {0, "TNAGENT", false, false, false, false, false},
    {3, "", false, false, false, false, false},
    {3, nullptr, false, false, false, false, false},
};

TEST_F(TraceTest, LevelSubsystemAndRawTable)
{
    int file_number = 0;
    for (const TraceCase &c : trace_cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + (c.list ? c.list : "(null)"));
        trace_configure(c.list, c.level);
        trace_file_init("tester", ++file_number); // a file of each case's own
        EXPECT_EQ(trace_is_enabled(), c.level >= 1 && c.list && *c.list);
        {
            TraceScope ts("TNAGENT", "Cls", "meth");
            ts.trace(2, "agent two");
            ts.trace(4, "agent four");
            ts.trace(10, "agent raw");
            TraceScope db("TNAGENT_DB", "DbCls", "dbmeth");
            db.trace(2, "db two");
        }
        std::string text = trace_text();
        EXPECT_EQ(has_line(text, "::TNAGENT::Cls::meth::", "::Entering"), c.agent_entry);
        EXPECT_EQ(has_line(text, "::TNAGENT::Cls::meth::", "::Exiting"), c.agent_entry);
        EXPECT_EQ(text.find("agent two") != std::string::npos, c.agent_level2);
        EXPECT_EQ(text.find("agent four") != std::string::npos, c.agent_level4);
        EXPECT_EQ(text.find("agent raw") != std::string::npos, c.raw_line);
        EXPECT_EQ(text.find("db two") != std::string::npos, c.db_any);
        if (c.raw_line) {
            // Raw lines are the time, "::" and the text, nothing else.
            std::vector<std::string> lines = lines_of(text);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(std::regex_match(
                lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}::agent raw)")))
                << lines[0];
        }
        agent_test::reset_trace();
    }
}

TEST_F(TraceTest, LineFormatAndCut)
{
    trace_configure("TNAGENT", 4);
    trace_file_init("tester", 7);
    {
        TraceScope ts("TNAGENT", "TNAgent_View", "prepare_view");
        ts.trace(4, "value %d", 42);
        ts.emit_as("other_method", "as %s", "other");
        ts.trace(4, "%s", std::string(5000, 'x').c_str());
    }
    std::vector<std::string> lines = lines_of(trace_text());
    ASSERT_EQ(lines.size(), 5u);
    const std::string head = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}::TRACE::TNAGENT::TNAgent_View::)";
    const std::string ids = "::" + std::to_string(getpid()) + "::[0-9a-f]+::";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + "prepare_view" + ids + "Entering")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + "prepare_view" + ids + "value 42")));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(head + "other_method" + ids + "as other")));
    // Texts are cut at 2047 bytes.
    EXPECT_EQ(lines[3].size() - lines[3].rfind("::") - 2, 2047u);
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(head + "prepare_view" + ids + "Exiting")));
}

TEST_F(TraceTest, FileNameModeAndRetry)
{
    trace_configure("TNAGENT", 2);
    trace_file_init("alice", 4242);
    std::string home = getenv("HOME");
    EXPECT_TRUE(std::regex_match(
        trace_file_path(),
        std::regex(home + R"(/tnagent_trace/tnagent_alice_d\d{8}_t\d{6}_p4242\.log)")))
        << trace_file_path();
    struct stat st;
    ASSERT_EQ(stat((home + "/tnagent_trace").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    TraceScope ts("TNAGENT", "C", "m");
    ts.trace(2, "first");
    // Traces carry request texts, passwords included: owner-only.
    ASSERT_EQ(stat(trace_file_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    trace_file_init("", 4242);
    EXPECT_TRUE(std::regex_match(
        trace_file_path(), std::regex(home + R"(/tnagent_trace/tnagent_d\d{8}_t\d{6}_p4242\.log)")))
        << trace_file_path();

    // An unopenable file drops the line; the next line retries the open.
    trace_close();
    std::string path = trace_file_path();
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ts.trace(2, "dropped");
    ASSERT_EQ(rmdir(path.c_str()), 0);
    ts.trace(2, "kept");
    std::string text = trace_text();
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("kept"), std::string::npos);
}

// The trace file is the agent's own: a link or a second name put at its
// (easily foreseen) name takes no line; the file it names is neither
// written nor made, and the run goes on without a trace file, said once on
// stderr.
TEST_F(TraceTest, ALinkOrASecondNameAtTheTraceFileTakesNoLine)
{
    trace_configure("TNAGENT", 2);
    const std::string theirs = path("theirs");
    const std::string absent = path("absent");
    korvid_test::write_file(theirs, "theirs\n");
    struct Case {
        const char *what;
        int (*plant)(const char *target, const char *at);
        const char *target;
    };
    const Case cases[] = {
        {"a link to a file", symlink, theirs.c_str()},
        {"a link to no file", symlink, absent.c_str()},
        {"a second name", link, theirs.c_str()},
    };
    int pid = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        trace_file_init("alice", ++pid);
        const std::string at = trace_file_path();
        ASSERT_EQ(0, c.plant(c.target, at.c_str())) << at;
        testing::internal::CaptureStderr();
        {
            TraceScope ts("TNAGENT", "C", "m");
            ts.trace(2, "first");
            ts.trace(2, "second");
        }
        const std::string said = testing::internal::GetCapturedStderr();
        trace_close();
        EXPECT_EQ(1u, lines_of(said).size()) << said;
        EXPECT_NE(std::string::npos, said.find(at)) << said;
        EXPECT_EQ("theirs\n", read_file(theirs));
        EXPECT_NE(0, access(absent.c_str(), F_OK));
    }
}

class LogTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        TNAgent_Log::set_should_log(true);
    }
    void TearDown() override
    {
        TNAgent_Log::set_should_log(false);
        agent_test::reset_trace();
        SandboxTest::TearDown();
    }
};

void fixed_clock(ks_timeval_t *now)
{
    now->tv_sec = 1700000000; // Tue Nov 14 22:13:20 2023 UTC
    now->tv_usec = 123999;
}

TEST_F(LogTest, LineFormatWithInjectedClock)
{
    ks_timeval_t when;
    fixed_clock(&when);
    EXPECT_EQ(TNAgent_Log::format_line(0, when, 77, "hello\n"),
              "INFO::Nov 14,2023 22:13:20.123::77::hello\n");
    when.tv_usec = 5000;
    EXPECT_EQ(TNAgent_Log::format_line(1, when, 1, "w"), "WARN::Nov 14,2023 22:13:20.005::1::w");
    EXPECT_EQ(TNAgent_Log::format_line(2, when, 1, "e"), "ERROR::Nov 14,2023 22:13:20.005::1::e");
    EXPECT_EQ(TNAgent_Log::format_line(7, when, 1, "u"),
              "UNKNOWN::Nov 14,2023 22:13:20.005::1::u");

    std::string view = path("view");
    ASSERT_EQ(mkdir(view.c_str(), 0755), 0);
    TNAgent_Log log(view);
    log.set_clock(fixed_clock);
    log.write_log(TNA_LOG_INFO, _tna_bin_bin_msg_table_adr(), TNA_BIN_EXITING, 0);
    log.write_log(TNA_LOG_ERROR, "%s %d\n", "plain", 5);
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(read_file(view + "/log/tna.log"),
              "INFO::Nov 14,2023 22:13:20.123::" + pid + "::Exiting, status = 0.\n" +
                  "ERROR::Nov 14,2023 22:13:20.123::" + pid + "::plain 5\n");
    struct stat st;
    ASSERT_EQ(stat((view + "/log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogTest, WritesOnlyWhileLoggingIsEnabled)
{
    std::string view = path("view");
    ASSERT_EQ(mkdir(view.c_str(), 0755), 0);
    trace_configure("TNAGENT", 4);
    trace_file_init("", 1);
    TNAgent_Log::set_should_log(false);
    TNAgent_Log log(view);
    log.write_log(TNA_LOG_INFO, "early\n");
    EXPECT_FALSE(korvid_test::read_file(view + "/log/tna.log").size());
    trace_close();
    EXPECT_NE(read_file(trace_file_path()).find("Not logging INFO,"), std::string::npos);
    TNAgent_Log::set_should_log(true);
    log.write_log(TNA_LOG_INFO, "late\n");
    EXPECT_NE(read_file(view + "/log/tna.log").find("::late\n"), std::string::npos);
}

TEST_F(LogTest, UnwritablePlacesDropTheLineQuietly)
{
    // No view directory: nothing is made.
    TNAgent_Log missing(path("no_view"));
    missing.write_log(TNA_LOG_ERROR, "lost\n");
    EXPECT_NE(access(path("no_view").c_str(), F_OK), 0);

    // A log directory that cannot be made (a file is in its place).
    std::string view = path("view");
    ASSERT_EQ(mkdir(view.c_str(), 0755), 0);
    korvid_test::write_file(view + "/log", "not a directory");
    TNAgent_Log blocked(view);
    blocked.write_log(TNA_LOG_ERROR, "lost\n");
    blocked.write_log(TNA_LOG_ERROR, _tna_lib_lib_msg_table_adr(), 7, "x");
    EXPECT_EQ(read_file(view + "/log"), "not a directory");

    // The log reappears once its directory can be made again.
    unlink((view + "/log").c_str());
    blocked.write_log(TNA_LOG_WARN, "back\n");
    EXPECT_NE(read_file(view + "/log/tna.log").find("WARN::"), std::string::npos);
}

// A line the disk has no room for is not left in part: the next line,
// written once there is room, starts a line of its own. The same holds for
// a line written without the lock, while a reader keeps the log locked.
TEST_F(LogTest, ALineCutShortByAFullDiskLeavesNoPart)
{
    for (bool reader_holds_lock : {false, true}) {
        SCOPED_TRACE(reader_holds_lock ? "log locked by a reader" : "log free");
        std::string view = path(reader_holds_lock ? "view_locked" : "view");
        ASSERT_EQ(mkdir(view.c_str(), 0755), 0);
        korvid_test::ScopedTmpfs disk(view, 256u << 10);
        if (!disk.ok())
            GTEST_SKIP() << disk.why();
        TNAgent_Log log(view);
        log.set_clock(fixed_clock);
        // The first line ends a few bytes short of the log's first page, so
        // the next one fits only in part.
        const std::string head = TNAgent_Log::format_line(TNA_LOG_INFO, ks_timeval_t{}, getpid(), "");
        log.write_log(TNA_LOG_INFO, "%s\n", std::string(4096 - 8 - head.size() - 1, 'a').c_str());
        ASSERT_EQ(read_file(view + "/log/tna.log").size(), 4096u - 8);
        int reader = -1;
        if (reader_holds_lock) {
            reader = open((view + "/log/tna.log").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            ASSERT_EQ(flock(reader, LOCK_SH), 0);
        }
        ASSERT_TRUE(disk.fill_to(0));
        log.write_log(TNA_LOG_ERROR, "%s\n", std::string(200, 'b').c_str());
        disk.free_space();
        log.write_log(TNA_LOG_WARN, "room again\n");
        if (reader >= 0)
            close(reader);
        const std::string text = read_file(view + "/log/tna.log");
        EXPECT_EQ(text.find('b'), std::string::npos) << "part of the cut line is left";
        const std::vector<std::string> lines = lines_of(text);
        ASSERT_EQ(lines.size(), 2u) << text;
        EXPECT_EQ(lines[1].rfind("WARN::", 0), 0u) << lines[1];
    }
}

// Another process that keeps the log locked (a reader with flock -s), or
// takes the lock again and again and lets it go only a moment each time,
// holds no writer up: each entry is written, whole, and the waits together
// stay a small part of the writer's time.
TEST_F(LogTest, ALogLockedByAnotherProcessDelaysFewEntries)
{
    for (bool again : {false, true}) {
        SCOPED_TRACE(again ? "lock taken again and again" : "lock kept");
        std::string view = path(again ? "view_again" : "view_kept");
        ASSERT_EQ(mkdir(view.c_str(), 0755), 0);
        TNAgent_Log log(view);
        log.write_log(TNA_LOG_INFO, "before\n");
        const std::string file = view + "/log/tna.log";
        // Another open file description conflicts as another process's does.
        int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(flock(reader, LOCK_SH), 0);
        std::atomic<bool> stop{false};
        std::thread locker([reader, again, &stop] {
            while (again && !stop) {
                usleep(90 * 1000);
                flock(reader, LOCK_UN);
                usleep(10 * 1000);
                if (flock(reader, LOCK_SH) != 0)
                    return;
            }
        });
        // Entries a few milliseconds apart, as an update writes them: 0.6 s
        // in all; waiting for each moment the lock is let go would add about
        // 100 ms to each.
        const int entries = 60;
        std::packaged_task<void()> writes([&log] {
            for (int i = 0; i < entries; ++i) {
                log.write_log(TNA_LOG_ERROR, "while locked %d\n", i);
                usleep(10 * 1000);
            }
        });
        std::future<void> done = writes.get_future();
        std::thread writer(std::move(writes));
        const bool in_time = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        stop = true;
        locker.join();
        close(reader); // lets a writer that waits for the lock go
        writer.join();
        EXPECT_TRUE(in_time) << "the entries waited for the reader's lock";
        log.write_log(TNA_LOG_INFO, "after\n");
        const std::vector<std::string> lines = lines_of(read_file(file));
        ASSERT_EQ(lines.size(), entries + 2u);
        for (int i = 0; i < entries; ++i)
            EXPECT_NE(lines[i + 1].find("::while locked " + std::to_string(i)), std::string::npos) << lines[i + 1];
        EXPECT_NE(lines[entries + 1].find("::after"), std::string::npos);
    }
}

// Whatever takes the log's place, a writer does not wait for it: a FIFO
// with no reader (whose open would wait for one) drops the line.
TEST_F(LogTest, AFifoInTheLogsPlaceHoldsNoWriter)
{
    std::string view = path("view");
    ASSERT_EQ(mkdir(view.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((view + "/log").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((view + "/log/tna.log").c_str(), 0600), 0);
    TNAgent_Log log(view);
    std::packaged_task<void()> write([&log] { log.write_log(TNA_LOG_ERROR, "lost\n"); });
    std::future<void> done = write.get_future();
    std::thread writer(std::move(write));
    const bool in_time = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!in_time) {
        // A reader lets the waiting writer go.
        int reader = open((view + "/log/tna.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer.join();
        close(reader);
    } else {
        writer.join();
    }
    EXPECT_TRUE(in_time) << "the writer waited for a reader of the FIFO";
}

// Every entry ends its line, whether its text brought the newline or not:
// a catalogue row without one never joins the next entry.
TEST_F(LogTest, AnEntryWithoutItsNewlineStillEndsItsLine)
{
    std::string view = path("view");
    ASSERT_EQ(mkdir(view.c_str(), 0755), 0);
    TNAgent_Log log(view);
    log.set_clock(fixed_clock);
    log.write_log(TNA_LOG_ERROR, "%s", "no line end");
    log.write_log(TNA_LOG_ERROR, "%s", "");
    log.write_log(TNA_LOG_INFO, "%s", "ended\n");
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(read_file(view + "/log/tna.log"), "ERROR::Nov 14,2023 22:13:20.123::" + pid + "::no line end\n" +
                                                    "ERROR::Nov 14,2023 22:13:20.123::" + pid + "::\n" +
                                                    "INFO::Nov 14,2023 22:13:20.123::" + pid + "::ended\n");
}

// The full-disk tests' mounts: one a test left behind when it crashed (its
// process ended without unmounting) is removed by the next run.
class TmpfsTest : public korvid_test::SandboxTest {
protected:
    static bool mounted(const std::string &dir)
    {
        return read_file("/proc/self/mountinfo").find(" " + dir + " ") != std::string::npos;
    }
};

TEST_F(TmpfsTest, AMountLeftByACrashedTestIsRemovedByTheNextRun)
{
    const std::string dir = path("crashed");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Never deleted: the process ends as a crashed test would.
        korvid_test::ScopedTmpfs *disk = new korvid_test::ScopedTmpfs(dir, 64u << 10);
        _exit(disk->ok() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << korvid_test::ScopedTmpfs(path("probe"), 64u << 10).why();
    // The child made the mount (it said so). A test process starting
    // meanwhile may remove it first: either way it is gone after this.
    korvid_test::ScopedTmpfs::remove_stale();
    EXPECT_FALSE(mounted(dir));
    // A mount of a live process stays.
    korvid_test::ScopedTmpfs live(path("live"), 64u << 10);
    ASSERT_TRUE(live.ok());
    korvid_test::ScopedTmpfs::remove_stale();
    EXPECT_TRUE(mounted(path("live")));
}

TEST_F(LogTest, SingletonKeepsTheFirstLocation)
{
    TNAgent_Log *a = TNAgent_Log::get_instance(path("first"));
    TNAgent_Log *b = TNAgent_Log::get_instance(path("second"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->log_path(), path("first") + "/log/tna.log");
}

// Only mounts the tests made are removed: a note naming another mount (a
// bind mount of a directory), or notes in a place another user made, are
// passed over.
TEST_F(TmpfsTest, AStaleNoteRemovesNoMountTheTestsDidNotMake)
{
    const std::string source = path("source"), bound = path("bound"), foreign = path("foreign");
    for (const std::string &dir : {source, bound, foreign})
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    korvid_test::write_file(source + "/kept", "x");
    if (mount(source.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind mount: " << strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount_bound{bound};
    ASSERT_EQ(mount("tmpfs", foreign.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    Unmount unmount_foreign{foreign};
    // A process that has ended, for the notes to name.
    pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0)
        _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string note = std::to_string(ended) + ".1.0";

    // A note naming a mount no test made, among the real notes.
    const char *tmpdir = std::getenv("TMPDIR");
    const std::string notes = (tmpdir && *tmpdir ? tmpdir : "/tmp") + std::string("/korvid-tmpfs-mounts");
    korvid_test::ScopedTmpfs probe(path("probe"), 64u << 10); // makes the notes' directory
    ASSERT_TRUE(probe.ok()) << probe.why();
    korvid_test::write_file(notes + "/" + note, bound + "\n");
    korvid_test::ScopedTmpfs::remove_stale();
    unlink((notes + "/" + note).c_str());
    EXPECT_TRUE(mounted(bound)) << "a bind mount no test made was removed";
    EXPECT_EQ(read_file(source + "/kept"), "x");

    // Notes in a place another user made, naming a tmpfs.
    const std::string other = path("other");
    ASSERT_EQ(mkdir(other.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((other + "/korvid-tmpfs-mounts").c_str(), 0777), 0);
    korvid_test::write_file(other + "/korvid-tmpfs-mounts/" + note, foreign + "\n");
    ASSERT_EQ(chown((other + "/korvid-tmpfs-mounts").c_str(), 65534, 65534), 0);
    const std::string saved = tmpdir ? tmpdir : "";
    setenv("TMPDIR", other.c_str(), 1);
    korvid_test::ScopedTmpfs::remove_stale();
    if (tmpdir)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_TRUE(mounted(foreign)) << "a tmpfs named by another user's note was removed";
}

// A test that skips (a full-disk test where no tmpfs can be mounted) shows as
// skipped only when its process ends clean after the summary: a failure the
// process reports after it (a leak found at exit) still fails the test.
TEST_F(TmpfsTest, ASkipHidesNoFailureReportedAfterIt)
{
    const std::string props = korvid_test::build_dir() + "/tests/agent/agent_frame_tests_properties.cmake";
    struct stat st;
    ASSERT_EQ(stat(props.c_str(), &st), 0) << props;
    const std::string dir = path("ctest");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    korvid_test::write_file(dir + "/summary.txt",
                            "[  PASSED  ] 0 tests.\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] A.B\n");
    // The test properties of this very program, applied to two stand-ins.
    korvid_test::write_file(dir + "/CTestTestfile.cmake",
                            "add_test(clean /bin/sh -c \"cat '" + dir + "/summary.txt'\")\n"
                            "add_test(leaks /bin/sh -c \"cat '" + dir + "/summary.txt'; "
                            "echo 'ERROR: LeakSanitizer: detected memory leaks' >&2; exit 23\")\n"
                            "set(agent_frame_tests_TESTS clean leaks)\n"
                            "include(\"" + props + "\")\n");
    std::string out;
    FILE *ctest = popen(("ctest --test-dir '" + dir + "' 2>&1").c_str(), "r");
    ASSERT_NE(ctest, nullptr);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, ctest)) > 0;)
        out.append(buf, n);
    pclose(ctest);
    EXPECT_NE(out.find("clean (Skipped)"), std::string::npos) << out;
    EXPECT_NE(out.find("leaks (Failed)"), std::string::npos) << out;
}

} // namespace
