// Environment, platform flags, error texts, trace, event log and crash
// reports of the nt library.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nt/nt.h"
#include "nt_test_util.h"
#include "support/test_support.h"

namespace
{

// Drives the nt library's process-level services (environment, platform switches, error mapping,
// trace and event log, GUI detection, crash reports) and checks return values and the files they
// leave in the sandbox. Most behaviour is steered through KORVID_ variables or registry parameters
// set just before the call. Checks that touch once-computed answers or signal handlers run in
// nt_test::run_in_child, whose return value carries the verdict, so the test process itself stays
// unchanged. Crash tests call make_product_home first, because reports depend on its var/log
// directory.
class NtEnvTest : public korvid_test::SandboxTest
{
};

TEST_F(NtEnvTest, GetenvCopiesCutsAndReportsLength)
{
    setenv("NT_TEST_VALUE", "abcdefgh", 1);
    char buf[5];
    size_t len = 99;
    EXPECT_EQ(nt_getenv("NT_TEST_VALUE", buf, sizeof(buf), &len), buf);
    EXPECT_STREQ(buf, "abcd"); // size - 1 characters and a NUL
    // The length is independent of the buffer size, so a caller detects a cut by comparing: 9
    // needed against 5 given.
    EXPECT_EQ(len, 9u);        // the whole value's length + 1
    char big[32];
    EXPECT_EQ(nt_getenv("NT_TEST_VALUE", big, sizeof(big), nullptr), big);
    EXPECT_STREQ(big, "abcdefgh");
    // Without a buffer: only the length.
    len = 0;
    EXPECT_EQ(nt_getenv("NT_TEST_VALUE", nullptr, 0, &len), nullptr);
    EXPECT_EQ(len, 9u);
    // Unset: null and length 0, buffer untouched.
    unsetenv("NT_TEST_VALUE");
    strcpy(big, "keep");
    // Starts at 7 so that the 0 below can only come from the call.
    len = 7;
    EXPECT_EQ(nt_getenv("NT_TEST_VALUE", big, sizeof(big), &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(big, "keep");
    // Empty value: set, length 1.
    setenv("NT_TEST_VALUE", "", 1);
    // A non-null result with length 1 is what tells an empty variable from an unset one, which
    // gives null and 0.
    EXPECT_EQ(nt_getenv("NT_TEST_VALUE", big, sizeof(big), &len), big);
    EXPECT_EQ(len, 1u);
    EXPECT_STREQ(big, "");
}

TEST_F(NtEnvTest, PutenvSetsUnderTheLock)
{
    // Static storage outlives the test; POSIX putenv makes the caller's own string part of the
    // environment, so a local array would leave it dangling.
    static char assignment[] = "NT_TEST_PUT=value1";
    EXPECT_EQ(nt_putenv(assignment), 0);
    EXPECT_STREQ(getenv("NT_TEST_PUT"), "value1");
    static char bad[] = "NO_EQUALS_SIGN";
    EXPECT_NE(nt_putenv(bad), 0);
}

TEST_F(NtEnvTest, StrcasecmpFoldsOnlyAsciiLetters)
{
    // A sign of 0 means equal, 1 and -1 compare only the sign, and -2 asks for the exact
    // difference. The "_" row pins folding to lower case: 0x5f - 0x61 is -2, while folding "a" to
    // "A" (0x41) would turn the result positive.
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"abc", "ABC", 0},
        {"ABC", "abd", -1},
        {"abc", "ab", 1},
        {"", "", 0},
        {"a", "", 1},
        {"Zebra", "zebrA", 0},
        {"[", "{", -1},       // '[' (0x5b) is not folded;
                              // '{' is 0x7b
        {"@", "`", -1},       // neither is a letter
        {"\xc4", "\xe4", -1}, // bytes above 0x7f are left unchanged
        {"_", "a", -2},       // difference of the folded bytes: 0x5f - 0x61
    };
    for (const Case &c : cases) {
        int r = nt_strcasecmp(c.a, c.b);
        if (c.sign == 0)
            EXPECT_EQ(r, 0) << c.a << " vs " << c.b;
        else if (c.sign == -2)
            EXPECT_EQ(r, '_' - 'a');
        else
            EXPECT_EQ(r > 0 ? 1 : -1, c.sign) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(nt_strncasecmp("HELLOworld", "helloWORLD!", 10), 0);
    // The eleventh position compares the first string's NUL with '!', so one more character than
    // above makes them differ.
    EXPECT_NE(nt_strncasecmp("HELLOworld", "helloWORLD!", 11), 0);
    EXPECT_EQ(nt_strncasecmp("abc", "xyz", 0), 0);
    EXPECT_EQ(nt_strncasecmp("ab", "AB", 5), 0); // stops at the end
}

TEST_F(NtEnvTest, ForcedPlatformOverridesTheFlags)
{
    // A null value stands for the variable being unset, which must give the same answer as "nt6":
    // flags 0x1000, kind 2.
    struct Case {
        const char *value;
        DWORD flags;
        int kind;
    } cases[] = {
        {"vista", 0x800, 2}, {"VISTA", 0x800, 2}, {"nt6", 0x1000, 2}, {"win95", 0x2, 1},
        {"Win98", 0x4, 1},   {"win32s", 0x1, 0},  {"nt4", 0x200, 2},  {nullptr, 0x1000, 2},
    };
    for (const Case &c : cases) {
        // The flags are computed once per process, so each case needs a fresh child. A child also
        // inherits what its parent has computed, so the parent must not ask for the flags before
        // this loop. The return value tells which check failed: 1 flags, 2 kind, 3 a changed
        // answer.
        int rc = nt_test::run_in_child([&] {
            if (c.value)
                setenv("KORVID_FORCE_PLATFORM", c.value, 1);
            else
                unsetenv("KORVID_FORCE_PLATFORM");
            if (nt_get_platform_flags() != c.flags)
                return 1;
            if (nt_platform_kind() != c.kind)
                return 2;
            // Computed once: a later change is not seen.
            setenv("KORVID_FORCE_PLATFORM", "win95", 1);
            return nt_get_platform_flags() == c.flags ? 0 : 3;
        });
        EXPECT_EQ(rc, 0) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(NtEnvTest, TerminalServicesModeFromItsSwitch)
{
    struct Case {
        const char *value;
        int active, admin;
    } cases[] = {{"admin", 1, 1}, {"User", 1, 0}, {"x", 0, 0}, {"", 0, 0}, {nullptr, 0, 0}};
    for (const Case &c : cases) {
        int rc = nt_test::run_in_child([&] {
            if (c.value)
                setenv("KORVID_FORCE_WTS", c.value, 1);
            else
                unsetenv("KORVID_FORCE_WTS");
            // Starting at -1 shows that the admin flag is written even when the mode is inactive,
            // where 0 is expected.
            int admin = -1;
            if (nt_get_wts_mode(&admin) != c.active || admin != c.admin)
                return 1;
            return nt_terminal_services_active(&admin) == c.active ? 0 : 2;
        });
        EXPECT_EQ(rc, 0) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(NtEnvTest, ErrorTextsAndFallback)
{
    char buf[256];
    EXPECT_STREQ(nt_get_error_string(2, 0, sizeof(buf), buf),
                 "The system cannot find the file specified.");
    EXPECT_STREQ(nt_get_error_string(987654, 0, sizeof(buf), buf),
                 "Error 987654: No additional description available for this system error.");
    EXPECT_STREQ(nt_get_error_string(2, 7, sizeof(buf), buf), // unknown kind: fallback
                 "Error 2: No additional description available for this system error.");
    char small[8];
    // Eight bytes hold the seven characters "Error 9" and the NUL; the fallback text is cut, not
    // refused.
    EXPECT_STREQ(nt_get_error_string(987654, 0, sizeof(small), small), "Error 9");
}

TEST_F(NtEnvTest, Win32ErrorsMapToErrnoWithoutTouchingErrno)
{
    // Several codes share one errno (5 and 32 give EACCES, 80 and 183 give EEXIST), so the mapping
    // cannot be reversed. The unknown 99999 falls back to EINVAL.
    struct Case {
        DWORD code;
        int err;
    } cases[] = {{0, 0},           {2, ENOENT},   {3, ENOENT},  {5, EACCES},
                 {8, ENOMEM},      {32, EACCES},  {80, EEXIST}, {183, EEXIST},
                 {145, ENOTEMPTY}, {112, ENOSPC}, {17, EXDEV},  {99999, EINVAL}};
    // 1234 is none of the expected results, so a stray write to errno would show up after the
    // loop.
    errno = 1234;
    for (const Case &c : cases)
        EXPECT_EQ(nt_win32error2errno(c.code), c.err) << c.code;
    EXPECT_EQ(errno, 1234);
}

TEST_F(NtEnvTest, TraceIsOffByDefaultAndWritesLinesWhenNamed)
{
    unsetenv("KORVID_DEBUG_TRACE");
    nt_trace("nothing %d\n", 1);
    const std::string trace = path("trace.txt");
    struct stat st;
    EXPECT_NE(stat(trace.c_str(), &st), 0);
    // The variable takes effect although nt_trace has already run without it, so the target must
    // not be fixed by the first call.
    setenv("KORVID_DEBUG_TRACE", trace.c_str(), 1);
    NT_TRACE_FAILURE("SomeCall", 0x20);
    unsetenv("KORVID_DEBUG_TRACE");
    std::string text = korvid_test::read_file(trace);
    std::string head = "DeDiveD(pid: " + std::to_string(getpid()) + ", tid: ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // The thread id that follows is left out of the comparison.
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_NE(text.find("NT_TRACE: Call to SomeCall() at "), std::string::npos);
    EXPECT_NE(text.find("failed with status=0x20\n"), std::string::npos);
}

// Callers trace a failure and then return it through errno: a trace or
// event-log write that fails itself must not replace that errno.
TEST_F(NtEnvTest, TraceAndEventLogLeaveErrnoAlone)
{
    const std::string unwritable = path("no/such/dir/file");
    setenv("KORVID_DEBUG_TRACE", unwritable.c_str(), 1);
    // Opening a file below a missing directory fails with ENOENT, so EXDEV survives only if the
    // trace code keeps the caller's errno.
    errno = EXDEV;
    NT_TRACE_FAILURE("SomeCall", 5);
    EXPECT_EQ(errno, EXDEV);
    unsetenv("KORVID_DEBUG_TRACE");

    setenv("KORVID_EVENT_LOG", unwritable.c_str(), 1);
    errno = EXDEV;
    nt_report_event(NT_EVENTLOG_ERROR_TYPE, "lost %d", 1);
    EXPECT_EQ(errno, EXDEV);
    // Points the log back at the sandbox's event.log, which the other event tests read, instead of
    // leaving the unwritable path set.
    setenv("KORVID_EVENT_LOG", path("event.log").c_str(), 1);
}

TEST_F(NtEnvTest, EventLogEntryGoesToTheNamedFile)
{
    nt_report_event(NT_EVENTLOG_WARNING_TYPE, "disk %s is %d%% full", "d1", 93);
    std::string text = korvid_test::read_file(path("event.log"));
    EXPECT_NE(text.find("WARNING"), std::string::npos) << text;
    EXPECT_NE(text.find(" (pid: " + std::to_string(getpid()) + ", tid: "), std::string::npos);
    EXPECT_NE(text.find(") disk d1 is 93% full\n"), std::string::npos) << text;
}

// A PE image header: "MZ", the PE offset at byte 60, "PE\0\0", a 20-byte
// file header and the optional header with its subsystem word at byte 68.
std::string pe_image(int subsystem, size_t optional_bytes = 224)
{
    std::string img(64, '\0');
    img[0] = 'M';
    img[1] = 'Z';
    // The offset is little-endian and 64 fits in its first byte, so the signature follows directly
    // behind the 64-byte header.
    img[60] = 64;
    // The explicit length keeps the two NULs, at which a plain C string would end.
    img += std::string("PE\0\0", 4);
    img += std::string(20, '\0');
    std::string opt(optional_bytes, '\0');
    // Both subsystem bytes must fit, which takes at least 70 bytes; a shorter header is built
    // without them.
    if (optional_bytes > 69) {
        opt[68] = static_cast<char>(subsystem);
        opt[69] = 0;
    }
    return img + opt;
}

TEST_F(NtEnvTest, GuiProgramsAreKnownByTheirHeaders)
{
    struct Case {
        const char *name;
        // The 100-byte header still contains the subsystem word, yet EINVAL is expected: the whole
        // optional header is required, not just the bytes up to that word. Files that are not PE
        // or NE images are no error, only not GUI.
        std::string bytes;
        int result, gui;
    } cases[] = {
        {"gui.exe", pe_image(2), 0, 1},
        {"console.exe", pe_image(3), 0, 0},
        {"short.exe", pe_image(2, 100), EINVAL, 0}, // optional header cut short
        {"ne.exe",
         std::string("MZ") + std::string(58, '\0') + std::string("\x40\0\0\0", 4) +
             std::string("NE\0\0", 4),
         0, 1},
        {"elf",
         std::string("\x7f"
                     "ELF") +
             std::string(60, '\0'),
         0, 0},
        {"tiny", "MZ", 0, 0},
    };
    for (const Case &c : cases) {
        korvid_test::write_file(path(c.name), c.bytes);
        // With -1 as the start value, each row also proves that the flag is written, even
        // alongside EINVAL.
        int gui = -1;
        EXPECT_EQ(nt_is_gui_app(path(c.name).c_str(), &gui), c.result) << c.name;
        EXPECT_EQ(gui, c.gui) << c.name;
    }
    int gui = -1;
    EXPECT_EQ(nt_is_gui_app(path("missing").c_str(), &gui), ENOENT);
}

// Makes <dir>/p/var/log and names it the product home.
std::string make_product_home(const std::string &dir)
{
    std::string home = dir + "/p";
    // mkdir creates one level at a time, so the parents come first.
    mkdir(home.c_str(), 0700);
    mkdir((home + "/var").c_str(), 0700);
    mkdir((home + "/var/log").c_str(), 0700);
    EXPECT_EQ(ntregy_set_param(NTREGY_ProductHome, home.c_str(), nullptr), 0);
    return home;
}

TEST_F(NtEnvTest, CrashReportsNeedTheLogDirectoryAndCanBeSwitchedOff)
{
    // No log directory under the product home: off.
    EXPECT_EQ(nt_test::run_in_child([&] {
                  ntregy_set_param(NTREGY_ProductHome, dir_.c_str(), nullptr);
                  return nt_minidump_enabled();
              }),
              0);
    std::string home = make_product_home(dir_);
    // "DisableMiniDump" set: off, and daemon start-up installs nothing.
    EXPECT_EQ(nt_test::run_in_child([&] {
                  DWORD one = 1;
                  ntregy_set_param(NTREGY_DisableMiniDump, &one, nullptr);
                  struct sigaction before, after;
                  sigaction(SIGILL, nullptr, &before);
                  nt_init_daemon(1);
                  sigaction(SIGILL, nullptr, &after);
                  // Packs two checks into one number: the tens digit is set if reports are
                  // enabled, the units digit if the SIGILL handler changed. Only 0 passes both.
                  return nt_minidump_enabled() * 10 +
                         (before.sa_handler == after.sa_handler ? 0 : 1);
              }),
              0);
    // The child's setting outlives the child because the registry store is shared between
    // processes, so the parent has to remove it.
    ASSERT_EQ(ntregy_del_param(NTREGY_DisableMiniDump, nullptr), 0);
    EXPECT_EQ(nt_test::run_in_child([] { return nt_minidump_enabled(); }), 1);
}

TEST_F(NtEnvTest, CrashWritesAReportAndStillEndsBySignal)
{
    std::string home = make_product_home(dir_);
    pid_t child_pid = 0;
    // The report's file name contains the child's pid, which run_in_child does not return, so the
    // child sends it through this pipe.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    int rc = nt_test::run_in_child([&] {
        close(pipefd[0]);
        pid_t me = getpid();
        if (write(pipefd[1], &me, sizeof(me)) != sizeof(me))
            return 5;
        // Keeps the deliberate crash from leaving a core file.
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        nt_init_daemon(1);
        raise(SIGILL); // a signal no sanitizer runtime claims
        return 0;      // not reached
    });
    // With the parent's write end closed, a child that died before writing gives end of file here
    // instead of a read that blocks forever.
    close(pipefd[1]);
    ASSERT_EQ(read(pipefd[0], &child_pid, sizeof(child_pid)),
              static_cast<ssize_t>(sizeof(child_pid)));
    close(pipefd[0]);
    EXPECT_EQ(rc, 128 + SIGILL); // re-raised with the default action
    char exe[1024];
    // readlink adds no NUL, so one byte is kept free for the terminator set below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string program = strrchr(exe, '/') + 1;
    std::string report = korvid_test::read_file(home + "/var/log/" + program + "." +
                                                std::to_string(child_pid) + ".dmp");
    EXPECT_NE(report.find("comment: Unhandled exception was caught!"), std::string::npos) << report;
    EXPECT_NE(report.find("signal: " + std::to_string(SIGILL)), std::string::npos);
    EXPECT_NE(report.find("backtrace:"), std::string::npos);
}

TEST_F(NtEnvTest, CrashHandlerChainsToThePreviousHandler)
{
    // Without the log directory crash reports are off, and the test would pass without any
    // chaining.
    make_product_home(dir_);
    int rc = nt_test::run_in_child([] {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = [](int) { _exit(42); };
        // Must come before nt_init_daemon, which can only chain to a handler that is already
        // installed.
        sigaction(SIGABRT, &sa, nullptr);
        nt_init_daemon(0);
        abort();
        return 0;
    });
    // 42 comes only from the earlier handler; ending by the default action would give 128 +
    // SIGABRT.
    EXPECT_EQ(rc, 42);
}

TEST_F(NtEnvTest, DumpOnRequestGoesToTheNamedFileAndIsLogged)
{
    make_product_home(dir_);
    std::string file = path("asked.dmp");
    int rc = nt_test::run_in_child([&] {
        // A requested dump needs no nt_init_daemon call first, and the explicit name replaces the
        // program and pid pattern under var/log.
        nt_write_minidump(file.c_str(), "checkpoint");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    std::string report = korvid_test::read_file(file);
    EXPECT_NE(report.find("comment: checkpoint"), std::string::npos);
    std::string events = korvid_test::read_file(path("event.log"));
    EXPECT_NE(events.find("nt_gendump(\"" + file + "\"): checkpoint"), std::string::npos) << events;
}

} // namespace
