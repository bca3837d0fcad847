#include "platform/msgchan.h"
#include "platform/objname.h"
#include "support/test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class ObjName : public korvid_test::SandboxTest {};

std::string path_of(const char *name)
{
    char buf[256];
    int rc = platform_object_path(name, buf, sizeof buf);
    return rc ? "error " + std::to_string(rc) : std::string(buf);
}

std::string explain(const char *name, int rc)
{
    char buf[512];
    return platform_object_explain(name, rc, buf, sizeof buf);
}

TEST_F(ObjName, DeviceNamesAreAbstractUnderTheRoot)
{
    struct Case {
        const char *name;
        const char *rest;
    } cases[] = {
        {"\\\\.\\lyra_specdev", "lyra_specdev"},
        {"//./lyra_rspecdev", "lyra_rspecdev"},
        {"\\\\.\\lyra_lpc\\0a1b", "lyra_lpc/0a1b"},
        {"\\\\.\\pipe", "pipe"},
        {"\\\\.\\pipeline\\x", "pipeline/x"},
        {"pipe\\x", "pipe/x"}, // no device prefix: not a pipe name
        {"plain", "plain"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(path_of(c.name), object_root_ + "/" + c.rest) << c.name;
        struct sockaddr_un sa;
        socklen_t len;
        ASSERT_EQ(platform_object_addr(c.name, &sa, &len), 0);
        EXPECT_EQ(sa.sun_path[0], '\0');
        EXPECT_EQ(std::string(sa.sun_path + 1, len - offsetof(struct sockaddr_un, sun_path) - 1),
                  object_root_ + "/" + c.rest);
    }
}

TEST_F(ObjName, PipeNamesAreFilesInThePrivateDirectory)
{
    // A short root keeps the names whole.
    setenv("KORVID_OBJECT_ROOT", "r", 1);
    std::string run = path("run/korvid/");
    struct Case {
        const char *name;
        std::string file;
    } cases[] = {
        {"\\\\.\\pipe\\view\\rlistener", "r\\pipe\\view\\rlistener"},
        {"//./pipe/view/rlistener", "r\\pipe\\view\\rlistener"},
        {"\\\\.\\PIPE\\view/request_12", "r\\pipe\\view\\request_12"},
        {"\\\\.\\pipe\\a%2Fb", "r\\pipe\\a%2Fb"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(path_of(c.name), run + c.file) << c.name;
        struct sockaddr_un sa;
        socklen_t len;
        ASSERT_EQ(platform_object_addr(c.name, &sa, &len), 0);
        EXPECT_EQ(std::string(sa.sun_path), run + c.file);
    }
    // A separator in the root is one too: the file names stay one-to-one.
    setenv("KORVID_OBJECT_ROOT", "r/x", 1);
    EXPECT_EQ(path_of("\\\\.\\pipe\\y"), run + "r\\x\\pipe\\y");
    EXPECT_EQ(path_of("\\\\.\\pipe\\"), "error " + std::to_string(EINVAL));

    // The directory: XDG_RUNTIME_DIR when absolute, else HOME, else the
    // password database's home.
    setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ(path_of("\\\\.\\pipe\\y"), path("home/.korvid/run/") + "r\\x\\pipe\\y");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(path_of("\\\\.\\pipe\\y"), path("home/.korvid/run/") + "r\\x\\pipe\\y");
    unsetenv("HOME");
    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    std::string home = pw->pw_dir;
    EXPECT_EQ(path_of("\\\\.\\pipe\\y"), (home == "/" ? "" : home) + "/.korvid/run/r\\x\\pipe\\y");
}

TEST_F(ObjName, LongPipeNamesAreHashed)
{
    std::string dir = path("run/korvid/");
    std::string a = "\\\\.\\pipe\\" + std::string(150, 'a');
    std::string b = a + "b";
    std::string pa = path_of(a.c_str());
    ASSERT_EQ(pa.compare(0, dir.size(), dir), 0) << pa;
    std::string file = pa.substr(dir.size());
    EXPECT_EQ(file.size(), 21u) << file;
    EXPECT_EQ(file[0], '#');
    EXPECT_EQ(file.find_first_not_of("0123456789abcdefghijklmnopqrstuv", 1), std::string::npos) << file;
    EXPECT_EQ(path_of(a.c_str()), pa);
    EXPECT_NE(path_of(b.c_str()), pa);
    // Either separator gives the same socket.
    std::string slashes = "//./pipe/" + std::string(150, 'a');
    EXPECT_EQ(path_of(slashes.c_str()), pa);
    // The name is computed, not remembered: a known value guards it.
    setenv("KORVID_OBJECT_ROOT", "korvid", 1);
    EXPECT_EQ(path_of(a.c_str()).substr(dir.size()), "#5u5693b6f6qtnabchdc3");

    // A directory that leaves no room even for a hashed name.
    std::string deep = "/" + std::string(90, 'd');
    setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
    struct sockaddr_un sa;
    socklen_t len;
    EXPECT_EQ(platform_object_addr("\\\\.\\pipe\\x", &sa, &len), ENAMETOOLONG);
    std::string why = explain("\\\\.\\pipe\\x", ENAMETOOLONG);
    EXPECT_NE(why.find(deep + "/korvid is too long"), std::string::npos) << why;
    why = explain(std::string(200, 'n').c_str(), ENAMETOOLONG);
    EXPECT_NE(why.find("too long for a socket address"), std::string::npos) << why;
}

TEST_F(ObjName, DefaultRootAndBadNames)
{
    unsetenv("KORVID_OBJECT_ROOT");
    EXPECT_EQ(path_of("\\\\.\\x"), "korvid/x");
    struct sockaddr_un sa;
    socklen_t len;
    EXPECT_EQ(platform_object_addr("", &sa, &len), EINVAL);
    EXPECT_EQ(platform_object_addr(nullptr, &sa, &len), EINVAL);
    EXPECT_EQ(platform_object_addr("\\\\.\\", &sa, &len), EINVAL);
    EXPECT_EQ(platform_object_addr(std::string(200, 'n').c_str(), &sa, &len), ENAMETOOLONG);
    // The longest name that fits: NUL + "korvid/" + rest = 108 bytes.
    EXPECT_EQ(platform_object_addr(std::string(100, 'n').c_str(), &sa, &len), 0);
    EXPECT_EQ(platform_object_addr(std::string(101, 'n').c_str(), &sa, &len), ENAMETOOLONG);
    EXPECT_NE(explain("", EINVAL).find("not a valid object name"), std::string::npos);
}

// Listening makes the private directory; one that is not the user's own
// is refused by listen and connect alike, with a line that says why.
class PipeDir : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // The home fallback, with parents still to create.
        unsetenv("XDG_RUNTIME_DIR");
        setenv("HOME", path("home/sub").c_str(), 1);
        dir_path_ = path("home/sub/.korvid/run");
    }
    std::string dir_path_;
};

const char *kPipe = "\\\\.\\pipe\\view\\rlistener";

mode_t mode_of(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(PipeDir, CreatedPrivateWithItsParents)
{
    mode_t old_mask = umask(0);
    platform_listener_t lst;
    int rc = platform_listen(kPipe, &lst);
    umask(old_mask);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(mode_of(path("home/sub")), 0700u);
    EXPECT_EQ(mode_of(path("home/sub/.korvid")), 0700u);
    EXPECT_EQ(mode_of(dir_path_), 0700u);
    struct stat st;
    ASSERT_EQ(lstat(path_of(kPipe).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    platform_chan_t c;
    ASSERT_EQ(platform_connect(kPipe, &c), 0);
    platform_chan_close(&c);
    platform_listener_close(&lst);
    EXPECT_NE(lstat(path_of(kPipe).c_str(), &st), 0) << "the file goes with its listener";
    EXPECT_EQ(platform_connect(kPipe, &c), ENOENT);
}

TEST_F(PipeDir, ForeignOrOpenDirectoryIsRefused)
{
    ASSERT_EQ(platform_object_dir(kPipe, 1), 0);
    platform_listener_t lst;
    platform_chan_t c;

    ASSERT_EQ(chmod(dir_path_.c_str(), 0755), 0);
    EXPECT_EQ(platform_listen(kPipe, &lst), EACCES);
    EXPECT_EQ(platform_connect(kPipe, &c), EACCES);
    std::string why = explain(kPipe, EACCES);
    EXPECT_NE(why.find("directory " + dir_path_ + " has mode 0755, wider than 0700"), std::string::npos) << why;
    EXPECT_EQ(why.find(path_of(kPipe) + ": "), 0u) << why;
    ASSERT_EQ(chmod(dir_path_.c_str(), 0700), 0);

    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir_path_.c_str(), 65534, 65534), 0);
        EXPECT_EQ(platform_listen(kPipe, &lst), EPERM);
        EXPECT_EQ(platform_connect(kPipe, &c), EPERM);
        why = explain(kPipe, EPERM);
        EXPECT_NE(why.find("directory " + dir_path_ + " is owned by uid 65534, not by this user (uid 0)"),
                  std::string::npos)
            << why;
        ASSERT_EQ(chown(dir_path_.c_str(), 0, 0), 0);
    }

    // A symbolic link could be turned elsewhere: refused even to our own.
    std::string real = path("real");
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(rmdir(dir_path_.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), dir_path_.c_str()), 0);
    EXPECT_EQ(platform_listen(kPipe, &lst), ENOTDIR);
    why = explain(kPipe, ENOTDIR);
    EXPECT_NE(why.find(dir_path_ + " is not a directory"), std::string::npos) << why;

    // The other reasons a listen or connect gives.
    EXPECT_NE(explain(kPipe, EADDRINUSE).find("taken by a live listener"), std::string::npos);
    EXPECT_NE(explain(kPipe, ENOENT).find("nobody listens"), std::string::npos);
    EXPECT_EQ(explain("\\\\.\\lyra_specdev", EACCES), "@" + object_root_ + "/lyra_specdev: permission denied "
                                                             "(the socket or its listener belongs to another user)");
    EXPECT_EQ(explain("\\\\.\\lyra_specdev", EMFILE), "@" + object_root_ + "/lyra_specdev: " + strerror(EMFILE));
}

// The first instance keeps the name; a file whose socket is gone is taken
// over; a close removes only the file its listener made.
TEST_F(PipeDir, StaleLiveAndSuccessorFiles)
{
    const std::string file = path_of(kPipe);
    platform_listener_t a, b;
    ASSERT_EQ(platform_listen(kPipe, &a), 0);
    EXPECT_EQ(platform_listen(kPipe, &b), EADDRINUSE);

    // The name taken over behind a's back: a's close leaves b's file.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(platform_listen(kPipe, &b), 0);
    platform_listener_close(&a);
    platform_chan_t c;
    ASSERT_EQ(platform_connect(kPipe, &c), 0);
    platform_chan_t s;
    b.timeout_ms = 10000;
    EXPECT_EQ(platform_accept(&b, &s), 0);
    platform_chan_close(&s);
    platform_chan_close(&c);

    // A forked child's copy of the listener owns nothing.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        platform_listener_close(&b);
        _exit(0);
    }
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_EQ(platform_connect(kPipe, &c), 0);
    platform_chan_close(&c);

    // A socket file left by a process that died is replaced.
    int raw = b.fd;
    b.fd = -1; // as if its owner had died without a close
    close(raw);
    struct stat sb;
    ASSERT_EQ(lstat(file.c_str(), &sb), 0);
    EXPECT_EQ(platform_connect(kPipe, &c), ENOENT);
    ASSERT_EQ(platform_listen(kPipe, &a), 0);
    ASSERT_EQ(platform_connect(kPipe, &c), 0);
    platform_chan_close(&c);
    platform_listener_close(&a);

    // A file that is no socket is left alone.
    korvid_test::write_file(file, "data");
    EXPECT_EQ(platform_listen(kPipe, &a), EEXIST);
    EXPECT_EQ(korvid_test::read_file(file), "data");
}

TEST_F(PipeDir, LongNameIsReachable)
{
    std::string name = "\\\\.\\pipe\\" + std::string(40, 'u') + "\\" + std::string(80, 'r') + "_1";
    platform_listener_t lst;
    ASSERT_EQ(platform_listen(name.c_str(), &lst), 0);
    lst.timeout_ms = 10000;
    EXPECT_EQ(path_of(name.c_str()).find(dir_path_ + "/#"), 0u);
    platform_chan_t c, s;
    ASSERT_EQ(platform_connect(name.c_str(), &c), 0);
    ASSERT_EQ(platform_accept(&lst, &s), 0);
    ASSERT_EQ(platform_chan_write(&c, "hi", 2), 0);
    char buf[4];
    size_t got;
    ASSERT_EQ(platform_chan_read(&s, buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "hi");
    platform_chan_close(&c);
    platform_chan_close(&s);
    platform_listener_close(&lst);
}

// Processes racing for one stale name: exactly one of them gets it.
TEST_F(PipeDir, RacingListenersGetTheNameOnce)
{
    const int kProcs = 8;
    for (int round = 0; round < 5; ++round) {
        // A stale file for them to fight over.
        platform_listener_t old;
        ASSERT_EQ(platform_listen(kPipe, &old), 0);
        int raw = old.fd;
        close(raw);
        int go[2], res[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(res), 0);
        std::vector<pid_t> kids;
        for (int i = 0; i < kProcs; ++i) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(go[1]);
                char c;
                if (read(go[0], &c, 1) != 0)
                    _exit(2);
                platform_listener_t l;
                int rc = platform_listen(kPipe, &l);
                char r = rc == 0 ? 'y' : rc == EADDRINUSE ? 'n' : '?';
                if (write(res[1], &r, 1) != 1)
                    _exit(2);
                pause(); // keeps the listener until killed
                _exit(0);
            }
            kids.push_back(pid);
        }
        close(go[0]);
        close(res[1]);
        close(go[1]); // starts them all
        std::string results;
        char r;
        while (results.size() < static_cast<size_t>(kProcs) && read(res[0], &r, 1) == 1)
            results += r;
        close(res[0]);
        for (pid_t pid : kids) {
            kill(pid, SIGKILL);
            int st;
            waitpid(pid, &st, 0);
        }
        EXPECT_EQ(korvid_test::count_of(results, "y"), 1) << results;
        EXPECT_EQ(korvid_test::count_of(results, "n"), kProcs - 1) << results;
    }
}

} // namespace
