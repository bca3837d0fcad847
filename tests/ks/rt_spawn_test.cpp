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
    const Case cases[] = {
        {"exit 0", 0, 0},
        {"exit 3", 3, 0},
        {"exit 255", 255, 0},
        {"kill -9 $$", 128 + SIGKILL, EINTR},
        {"kill -TERM $$", 128 + SIGTERM, EINTR},
    };
    for (const Case &c : cases) {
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
    EXPECT_EQ(sysutl_invoke_general_redirect(SYSUTL_INVOKE_COMMAND, "sh -c 'exit 6'", nullptr, &status),
              6);
    Capture cap;
    char *argv[] = {(char *)"korvid_no_such_program", nullptr};
    EXPECT_EQ(sysutl_invokev_redirect("korvid_no_such_program", argv, &status), -1);
    EXPECT_EQ(status, ENOENT);
    EXPECT_NE(cap.text().find("Can't exec \"korvid_no_such_program\": "), std::string::npos);
    cap.clear();
    EXPECT_EQ(sysutl_system_redirect("sh -c \"unterminated", &status), -1);
    EXPECT_NE(status, 0);
    EXPECT_EQ(sysutl_system_redirect("   ", &status), -1);
    EXPECT_EQ(status, EINVAL);
}

TEST(Spawn, ChildGetsNoInheritedDescriptorsAndAClearSignalMask)
{
    int fd = open("/dev/null", O_RDONLY); // inheritable on purpose
    ASSERT_GE(fd, 3);
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    int status = -1;
    // SIGPIPE, ignored here, has its default action again in the child.
    struct sigaction ign, old_pipe;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);
    std::string script = "[ ! -e /proc/$$/fd/" + std::to_string(fd) +
                         " ] && grep -q 'SigBlk:[[:space:]]*0000000000000000' /proc/$$/status && "
                         "ign=$(awk '/SigIgn/ {print $2}' /proc/$$/status) && "
                         "[ $(( 0x$ign & 0x1000 )) -eq 0 ]";
    EXPECT_EQ(sh(script, &status), 0);
    EXPECT_EQ(status, 0);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    close(fd);
}

TEST(Spawn, ConcurrentRunsEachGetTheirOwnChild)
{
    std::vector<std::thread> threads;
    std::vector<int> wrong(6, 0);
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 5; i++) {
                int status = -1;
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
    Phases *p = static_cast<Phases *>(ud);
    p->phases.push_back(phase);
    if (phase == SYSUTL_LISTENER_END)
        p->last_status = status;
}

TEST(Spawn, ListenerPhases)
{
    Phases got;
    sysutl_listener_t l = {listen, &got, 40};
    int status = -1;
    EXPECT_EQ(sysutl_system_redirect_with_listener("sh -c 'sleep 0.3'", &l, &status), 0);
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
    EXPECT_EQ(cap.text(), "first line\nsecond\n");
}

TEST(Spawn, HiddenShellCommands)
{
    EXPECT_EQ(sysutl_system_no_window("exit 4"), 4);
    EXPECT_EQ(sysutl_invoke_no_window_no_wait("exit 0"), 0);
    char buf[1024];
    EXPECT_STREQ(sysutl_format_edit_cmd(buf, "ed", "/tmp/a b"), "ed \"/tmp/a b\"");
}

class SpawnEdit : public korvid_test::SandboxTest {};

int applied;
int apply_ok(void *, const char *file)
{
    applied++;
    return korvid_test::read_file(file) == "edited\n" ? 0 : 1;
}

TEST_F(SpawnEdit, EditorThatExitsOneWarnsAndTheLoopAsks)
{
    std::string editor = path("editor.sh");
    korvid_test::write_file(editor, "#!/bin/sh\necho edited > \"$1\"\nexit 1\n");
    chmod(editor.c_str(), 0700);
    std::string file = path("f.txt");
    korvid_test::write_file(file, "");
    std::string input = path("in.txt");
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
    const uint32_t hidden = SYSUTL_WS_POPUP | SYSUTL_WS_DISABLED;
    struct Case {
        int code;
        const char *name;
        uint32_t style;
        long want;
    };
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
        sysutl_cbt_createwnd_t w = {c.name, c.style};
        EXPECT_EQ(nt_sysutl_invoke_cbt_hook(c.code, 0, (intptr_t)&w), c.want)
            << (c.name ? c.name : "(null)");
    }
}

} // namespace
