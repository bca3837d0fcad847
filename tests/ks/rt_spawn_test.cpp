// Process spawning: exit statuses and deaths by signal, command and argument
// forms, the child's descriptors and signal mask, concurrent runs, the
// listener, the output relay of a graphical parent and the editor loop.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ks/base_capture.h"
#include "ks/spawn.h"
#include "support/test_support.h"

namespace {

using ks_base_test::Capture;

// Starts real child processes through the spawn functions and checks what comes back: the exit
// code as the result and an errno value in the status. This helper runs a script with /bin/sh, and
// several tests use it to make a child exit, die or inspect itself. Listener tests record the
// calls made while a child runs. Capture collects the output and messages that the calls produce.
// The last tests cover the editor loop and the window creation hook.
int sh(const std::string &script, int *status)
{
    std::string s = script;
    char *argv[] = {(char *)"sh", (char *)"-c", &s[0], nullptr};
    return sysutl_invokev_redirect("/bin/sh", argv, status);
}

TEST(Spawn, ExitStatusesAndSignals)
{
    struct Case {
        const char *script;
        int code;
        int status;
    };
    // Death by signal gives 128 plus the signal number, with status EINTR: kill -9 yields 137. A
    // normal exit leaves status 0, even when the code is not 0.
    const Case cases[] = {
        {"exit 0", 0, 0},
        {"exit 3", 3, 0},
        {"exit 255", 255, 0},
        {"kill -9 $$", 128 + SIGKILL, EINTR},
        {"kill -TERM $$", 128 + SIGTERM, EINTR},
    };
    for (const Case &c : cases) {
        // -7 is not an expected result, so a status that was never written would show up.
        int status = -7;
        EXPECT_EQ(sh(c.script, &status), c.code) << c.script;
        EXPECT_EQ(status, c.status) << c.script;
    }
}

TEST(Spawn, CommandFormFromALiteralAndProgramLookup)
{
    int status = -1;
    // Leading white space, a program found on PATH, a quoted argument.
    EXPECT_EQ(sysutl_system_redirect("   sh -c \"exit 5\"", &status), 5);
    EXPECT_EQ(status, 0);
    // Single quotes group an argument just as double quotes do. The command form takes no argument
    // vector.
    EXPECT_EQ(sysutl_invoke_general_redirect(SYSUTL_INVOKE_COMMAND, "sh -c 'exit 6'", nullptr, &status),
              6);
}

// At file scope because record() ignores its user data pointer and needs a fixed place to write.
std::vector<std::pair<int, int>> listened; // (phase, status) of each call

void record(int phase, void *, int status) { listened.emplace_back(phase, status); }

// Every child that cannot be started gives -1, status and errno ENOEXEC,
// whichever entry point; the message keeps the command and the real cause.
TEST(Spawn, FailuresToStartAChild)
{
    // These are static so that the lambdas in the table can use them without capturing. Only then
    // do they convert to the plain function pointer in Case.
    static char *missing[] = {(char *)"korvid_no_such_program", (char *)"-x", nullptr};
    static char *directory[] = {(char *)"/", nullptr};
    static char *open_quote[] = {(char *)"sh", (char *)"-c", (char *)"'exit 0", nullptr};
    static sysutl_listener_t l = {record, nullptr, 1000};
    struct Case {
        int (*call)(int *status);
        const char *line;
        // The real reason appears only in the message and in the listener's last call. errno and
        // status are ENOEXEC in each row.
        int cause;
    };
    const Case cases[] = {
        // A program that cannot be found is passed on unchanged.
        {[](int *st) { return sysutl_invokev_redirect(missing[0], missing, st); },
         "korvid_no_such_program -x", ENOENT},
        {[](int *st) { return sysutl_system_redirect("korvid_no_such_program -x", st); },
         "korvid_no_such_program -x", ENOENT},
        {[](int *st) {
             return sysutl_invoke_general_redirect(SYSUTL_INVOKE_ARGV, "/", directory, st);
         },
         "/", EACCES},
        {[](int *st) {
             return sysutl_invoke_general_redirect_with_listener(SYSUTL_INVOKE_ARGV, missing[0],
                                                                 missing, &l, st);
         },
         "korvid_no_such_program -x", ENOENT},
        {[](int *st) {
             return sysutl_system_redirect_with_listener("korvid_no_such_program", &l, st);
         },
         "korvid_no_such_program", ENOENT},
        // No command line can be made of these.
        {[](int *st) { return sysutl_invokev_redirect("/bin/sh", open_quote, st); }, "/bin/sh",
         EINVAL},
        {[](int *st) {
             return sysutl_invoke_general_redirect(SYSUTL_INVOKE_COMMAND, "sh -c \"unterminated",
                                                   nullptr, st);
         },
         "sh -c \"unterminated", EINVAL},
        {[](int *st) { return sysutl_system_redirect("   ", st); }, "   ", EINVAL},
    };
    listened.clear();
    for (const Case &c : cases) {
        // A new capture for each row, so a message from an earlier row cannot satisfy the search.
        Capture cap;
        int status = -1;
        errno = 0;
        EXPECT_EQ(c.call(&status), -1) << c.line;
        EXPECT_EQ(errno, ENOEXEC) << c.line;
        EXPECT_EQ(status, ENOEXEC) << c.line;
        std::string want = std::string("Can't exec \"") + c.line + "\": " + strerror(c.cause);
        EXPECT_NE(cap.text().find(want), std::string::npos) << cap.text();
    }
    // The listener's last call carries the real cause.
    const std::vector<std::pair<int, int>> want = {{SYSUTL_LISTENER_START, 0},
                                                   {SYSUTL_LISTENER_END, ENOENT},
                                                   {SYSUTL_LISTENER_START, 0},
                                                   {SYSUTL_LISTENER_END, ENOENT}};
    // Only two rows use the listener. Each adds a start and an end, even though no program ran.
    EXPECT_EQ(listened, want);
}

TEST(Spawn, ChildGetsNoInheritedDescriptorsAndAClearSignalMask)
{
    // Opened without close-on-exec, so the child would inherit it unless the spawn prevents that.
    int fd = open("/dev/null", O_RDONLY); // inheritable on purpose
    ASSERT_GE(fd, 3);
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A blocked signal stays blocked across fork and exec, so the child's mask is empty only if
    // the spawn resets it.
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    int status = -1;
    // SIGPIPE, ignored here, has its default action again in the child.
    struct sigaction ign, old_pipe;
    memset(&ign, 0, sizeof ign);
    // Exec resets signal handlers but keeps ignored signals ignored. The spawn therefore has to
    // put back the default action itself.
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);
    // Builtins only: the shell blocks every signal around each program it
    // starts, so a program that read /proc/$$/status could see that mask
    // instead of the one the spawn gave the shell.
    std::string script = "[ -e /proc/$$/fd/" + std::to_string(fd) +
                         " ] && exit 11; "
                         "while read k v; do case $k in SigBlk:) blk=$v;; SigIgn:) ign=$v;; esac; "
                         "done < /proc/$$/status; "
                         "[ \"$blk\" = 0000000000000000 ] || exit 12; "
                         "[ $(( 0x$ign & 0x1000 )) -eq 0 ] || exit 13";
    // In SigIgn, signal n is bit n - 1. SIGPIPE is 13, so its bit is 12, which is the 0x1000 the
    // script tests.
    EXPECT_EQ(sh(script, &status), 0) << "11: descriptor inherited, 12: signal blocked, "
                                         "13: SIGPIPE ignored";
    EXPECT_EQ(status, 0);
    // The mask and the SIGPIPE action belong to the test process, so both are put back for the
    // tests that follow.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    close(fd);
}

TEST(Spawn, ConcurrentRunsEachGetTheirOwnChild)
{
    std::vector<std::thread> threads;
    // One slot for each thread, sized before the threads start. No two threads write the same
    // element, so no lock is needed.
    std::vector<int> wrong(6, 0);
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 5; i++) {
                int status = -1;
                // The codes run from 10 to 15, one for each thread. A run that collected another
                // thread's child would return the wrong one.
                int code = sh("exit " + std::to_string(10 + t), &status);
                if (code != 10 + t || status != 0)
                    wrong[t]++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong, std::vector<int>(6, 0));
}

struct Phases {
    std::vector<int> phases;
    int last_status = -1;
};

void listen(int phase, void *ud, int status)
{
    // The listener gets its own data back as the user pointer, so got must outlive the call that
    // runs the child.
    Phases *p = static_cast<Phases *>(ud);
    p->phases.push_back(phase);
    if (phase == SYSUTL_LISTENER_END)
        p->last_status = status;
}

TEST(Spawn, ListenerPhases)
{
    Phases got;
    // 40 is the tick interval. The child sleeps long enough for at least two ticks between start
    // and end, hence the minimum of four calls.
    sysutl_listener_t l = {listen, &got, 40};
    int status = -1;
    EXPECT_EQ(sysutl_system_redirect_with_listener("sh -c 'sleep 0.3'", &l, &status), 0);
    // An assertion that stops the test, because front() and back() below need a list that is not
    // empty.
    ASSERT_GE(got.phases.size(), 4u);
    EXPECT_EQ(got.phases.front(), SYSUTL_LISTENER_START);
    EXPECT_EQ(got.phases.back(), SYSUTL_LISTENER_END);
    for (size_t i = 1; i + 1 < got.phases.size(); i++)
        EXPECT_EQ(got.phases[i], SYSUTL_LISTENER_TICK);
    EXPECT_EQ(got.last_status, 0); // the program was found
}

TEST(Spawn, GraphicalParentRelaysEachLine)
{
    Capture cap; // output redirected: the process shows an interface
    int status = -1;
    EXPECT_EQ(sh("printf 'first line\\n'; sleep 0.1; printf 'second'", &status), 0);
    // The last line has no newline of its own, so the relay adds one.
    EXPECT_EQ(cap.text(), "first line\nsecond\n");
}

TEST(Spawn, HiddenShellCommands)
{
    EXPECT_EQ(sysutl_system_no_window("exit 4"), 4);
    EXPECT_EQ(sysutl_invoke_no_window_no_wait("exit 0"), 0);
    char buf[1024];
    // The file name is quoted because it holds a blank. The command name is left as it is.
    EXPECT_STREQ(sysutl_format_edit_cmd(buf, "ed", "/tmp/a b"), "ed \"/tmp/a b\"");
}

class SpawnEdit : public korvid_test::SandboxTest {};

int applied;
int apply_ok(void *, const char *file)
{
    // Counts the calls, so the test can tell that the loop applied the file exactly once.
    applied++;
    // 0 tells the loop that the file was accepted. It is returned only if the editor's text really
    // reached the file.
    return korvid_test::read_file(file) == "edited\n" ? 0 : 1;
}

TEST_F(SpawnEdit, EditorThatExitsOneWarnsAndTheLoopAsks)
{
    std::string editor = path("editor.sh");
    // The editor changes the file and still exits with 1. Such an exit must lead to a warning and
    // a question, not to a lost edit.
    korvid_test::write_file(editor, "#!/bin/sh\necho edited > \"$1\"\nexit 1\n");
    chmod(editor.c_str(), 0700);
    std::string file = path("f.txt");
    korvid_test::write_file(file, "");
    std::string input = path("in.txt");
    // The one answer for the "Apply?" question that the loop asks after the edit.
    korvid_test::write_file(input, "y\n");
    setenv("EDITOR", editor.c_str(), 1);
    KS_IN_FRESH_PROCESS([&] {
        if (freopen(input.c_str(), "r", stdin) == nullptr)
            return std::string("stdin");
        Capture cap;
        int rc = sysutl_edit_and_apply_until_ok(file.c_str(), "test", "Apply?", 4, nullptr, 0,
                                                nullptr, apply_ok);
        std::string why;
        if (rc != 0 || applied != 1)
            why += "rc " + std::to_string(rc) + " applied " + std::to_string(applied) + "; ";
        if (cap.text().find("resulted in exit status: 1.") == std::string::npos)
            why += "no warning: " + cap.text();
        return why;
    });
    unsetenv("EDITOR");
}

} // namespace

#include "ks/desktop.h"

namespace {

TEST(DesktopHook, AllowsOnlyTheHiddenHelperWindows)
{
    // Both style bits are needed. A popup window that is not disabled is refused even under a
    // listed name, while an extra bit such as 0x10 does no harm.
    const uint32_t hidden = SYSUTL_WS_POPUP | SYSUTL_WS_DISABLED;
    struct Case {
        int code;
        const char *name;
        uint32_t style;
        long want;
    };
    // As in a Windows CBT hook, 0 lets the window be created and 1 prevents it. Names match
    // without regard to case, a window without a name is refused, and codes other than window
    // creation pass.
    const Case cases[] = {
        {SYSUTL_HCBT_CREATEWND, "OleMainThreadWndName", hidden, 0},
        {SYSUTL_HCBT_CREATEWND, "oleCHANNELwnd", hidden | 0x10, 0},
        {SYSUTL_HCBT_CREATEWND, "DDEServerWindow", hidden, 0},
        {SYSUTL_HCBT_CREATEWND, "DDEServerWindow", SYSUTL_WS_POPUP, 1},
        {SYSUTL_HCBT_CREATEWND, "Notepad", hidden, 1},
        {SYSUTL_HCBT_CREATEWND, nullptr, hidden, 1},
        {5, "Notepad", 0, 0}, // not a window creation
    };
    for (const Case &c : cases) {
        // The hook takes the window's description as an address in its last integer argument, so w
        // has to live until the call returns.
        sysutl_cbt_createwnd_t w = {c.name, c.style};
        EXPECT_EQ(nt_sysutl_invoke_cbt_hook(c.code, 0, (intptr_t)&w), c.want)
            << (c.name ? c.name : "(null)");
    }
}

} // namespace
