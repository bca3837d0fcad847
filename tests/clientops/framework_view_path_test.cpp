// Client paths in the view root's file system: joined, kept below the root,
// parents made, and no symbolic link followed in the last component.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "support/test_support.h"

namespace {

// The root held as the view holds its own.
struct Held_Root {
    explicit Held_Root(const std::string &root) : path(root), fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    std::string path;
    TNAgent_View_Path::Fd fd;
};

int make_parents(const std::string &root, const std::string &full)
{
    const Held_Root r(root);
    return TNAgent_View_Path::make_parents(r.fd.get(), root, full);
}

int open_parent(const std::string &root, const std::string &full, std::string *leaf)
{
    const Held_Root r(root);
    return TNAgent_View_Path::open_parent(r.fd.get(), root, full, leaf);
}

int stat_entry(const std::string &root, const std::string &full, struct stat *st)
{
    const Held_Root r(root);
    return TNAgent_View_Path::stat_entry(r.fd.get(), root, full, st);
}

TEST(ClientOpsViewPath, JoinNormalisesAndStaysBelowTheRoot)
{
    struct Case {
        const char *root;
        const char *path;
        int status;
        const char *want;
    };
    const Case cases[] = {
        {"/v/tag", "/vobs/a/b", 0, "/v/tag/vobs/a/b"},
        {"/v/tag/", "vobs//a/./b/", 0, "/v/tag/vobs/a/b"},
        {"/v/tag", "\\vobs\\a\\..\\b", 0, "/v/tag/vobs/b"},
        {"/v/tag", "", 0, "/v/tag"},
        {"/v/tag", "/vobs/..", 0, "/v/tag"},
        {"/v/tag", "/..", 20021, "unchanged"},
        {"/v/tag", "/vobs/../../etc/passwd", 20021, "unchanged"},
        {"/v/tag", "..\\..\\x", 20021, "unchanged"},
        {"/v/tag", "/a/...", 0, "/v/tag/a/..."},
        {"", "/vobs/a", 20031, "unchanged"},
        {"/", "/a", 0, "/a"},
    };
    for (const Case &c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(TNAgent_View_Path::join(c.root, c.path, out), c.status)
            << c.root << " + " << c.path;
        EXPECT_EQ(out, c.want) << c.root << " + " << c.path;
    }
}

class ClientOpsViewFiles : public korvid_test::SandboxTest
{
};

TEST_F(ClientOpsViewFiles, ParentsMadePrivateAndLinksNotFollowed)
{
    const std::string root = path("root");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    std::string full;
    ASSERT_EQ(TNAgent_View_Path::join(root, "/vobs/a/b/file", full), 0);
    ASSERT_EQ(make_parents(root, full), 0);
    struct stat st;
    ASSERT_EQ(stat((root + "/vobs/a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(stat(full.c_str(), &st), 0);                     // the leaf itself is not made
    EXPECT_EQ(make_parents(root, full), 0); // again: nothing to do

    // A link as the last component: neither opened nor stat'ed through.
    const std::string outside = path("outside");
    korvid_test::write_file(outside, "secret");
    ASSERT_EQ(symlink(outside.c_str(), full.c_str()), 0);
    std::string leaf;
    const int dirfd = open_parent(root, full, &leaf);
    ASSERT_GE(dirfd, 0);
    EXPECT_EQ(TNAgent_View_Path::open_regular_at(dirfd, leaf, &st), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(korvid_test::read_file(outside), "secret");
    ASSERT_EQ(stat_entry(root, full, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A plain file opens.
    korvid_test::write_file(root + "/vobs/a/b/plain", "plain");
    int fd = TNAgent_View_Path::open_regular_at(dirfd, "plain", &st);
    ASSERT_GE(fd, 0);
    close(fd);
    close(dirfd);

    // A link among the parents is not made into a directory elsewhere.
    ASSERT_EQ(symlink(path("elsewhere").c_str(), (root + "/vobs/hop").c_str()), 0);
    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0700), 0);
    std::string through;
    ASSERT_EQ(TNAgent_View_Path::join(root, "/vobs/hop/new/file", through), 0);
    EXPECT_EQ(make_parents(root, through), 20005);
    EXPECT_NE(stat(path("elsewhere/new").c_str(), &st), 0);

    // Not below the root at all.
    EXPECT_EQ(make_parents(root, path("rootx/a/b")), 20005);
}

} // namespace

namespace {

// run_without_openat2's answer when the filter cannot be set.
const int kNoFilter = 255;

// fn's result (below kNoFilter) from a child process in which openat2 fails
// with ENOSYS, as on a kernel without it; -1 when the child died.
int run_without_openat2(const std::function<int()> &fn)
{
    const pid_t pid = fork();
    if (pid == 0) {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(kNoFilter);
        _exit(std::min(fn(), kNoFilter - 1));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Below the root, no link is followed anywhere on the way: the kernel's
// resolution and the walk that stands in for it where the kernel lacks it
// answer alike.
TEST_F(ClientOpsViewFiles, NoLinkFollowedBelowTheRoot)
{
    const std::string root = path("root");
    const std::string outside = path("outside");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/a/b").c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/hop").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/a/hop").c_str()), 0);
    korvid_test::write_file(root + "/f", "plain");
    korvid_test::write_file(outside + "/x", "outside");
    ASSERT_EQ(chmod((outside + "/x").c_str(), 0644), 0);
    ASSERT_EQ(symlink((outside + "/x").c_str(), (root + "/a/b/x").c_str()), 0);

    struct Case {
        const char *dir; // below the root
        int err;         // 0: opened
    };
    const Case cases[] = {
        {"a/b", 0}, {"a", 0}, {"hop", ELOOP}, {"a/hop", ELOOP}, {"f", ENOTDIR}, {"missing", ENOENT},
        {"a/../..", EXDEV},
    };
    // The same answers from the kernel's resolution and, in a child where
    // openat2 is refused as by a kernel without it, from the walk.
    const auto mismatches = [&] {
        int wrong = 0;
        for (const Case &c : cases) {
            std::string leaf;
            errno = 0;
            int fd = open_parent(root, root + "/" + c.dir + "/x", &leaf);
            if ((fd >= 0 ? 0 : errno) != c.err || leaf != "x")
                wrong++;
            if (fd >= 0)
                close(fd);
        }
        return wrong;
    };
    EXPECT_EQ(mismatches(), 0);
    struct stat st;
    std::string leaf;
    EXPECT_EQ(open_parent(root, path("rootx/a/x"), &leaf), -1);
    EXPECT_EQ(errno, EXDEV);
    // A path that climbs out (join never makes one) makes nothing outside.
    EXPECT_EQ(make_parents(root, root + "/../escaped/x/y"), 20005);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_NE(lstat(path("escaped").c_str(), &st), 0);

    // The child is forked with no other thread running (a thread then could
    // hold a lock the child needs, forever).
    const int walked = run_without_openat2(mismatches);
    if (walked == kNoFilter)
        GTEST_SKIP() << "the walk was not tried: no system call filter can be set here";
    EXPECT_EQ(walked, 0) << "the walk answered otherwise";
}

// A ".." is refused where it stands, never handed to the kernel's lookup:
// the kernel allows one that stays below the root, and while names are
// renamed anywhere on the system it may refuse the lookup (EAGAIN) for not
// knowing where the ".." led. The answer must not change with what other
// processes do meanwhile.
TEST_F(ClientOpsViewFiles, ADotDotIsRefusedWhateverIsRenamedElsewhere)
{
    const std::string root = path("root");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/a").c_str(), 0700), 0);
    const std::string a = path("renamed_a");
    const std::string b = path("renamed_b");
    korvid_test::write_file(a, "");
    std::atomic<bool> stop{false};
    std::thread renamer([&] {
        while (!stop.load())
            if (rename(a.c_str(), b.c_str()) != 0 || rename(b.c_str(), a.c_str()) != 0)
                break;
    });
    const Held_Root held(root);
    int other = 0;
    for (int i = 0; i < 2000; ++i) {
        for (const char *rel : {"a/..", "a/../a", "./a/..", "a/../.."}) {
            errno = 0;
            const int fd = TNAgent_View_Path::open_beneath(held.fd.get(), rel, false);
            if (fd >= 0)
                close(fd);
            if (fd >= 0 || errno != EXDEV)
                other++;
        }
    }
    stop = true;
    renamer.join();
    EXPECT_EQ(other, 0) << "answers other than EXDEV while names were renamed elsewhere";
}

} // namespace

namespace {

// What the step hook does at the removal's step: once, then cleared.
std::function<void()> g_at_remove_aside;

void run_at_remove_aside(const char *step, int)
{
    if (std::string(step) == "remove_aside" && g_at_remove_aside) {
        std::function<void()> act = std::move(g_at_remove_aside);
        g_at_remove_aside = nullptr;
        act();
    }
}

// The aside name a removal moved the file in dir to.
std::string aside_in(const std::string &dir)
{
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (TNAgent_View_Path::is_aside_name(e.path().filename().string()))
            return e.path().string();
    return std::string();
}

// A file is removed only while it is the one seen, unchanged, and nobody
// writes it; whatever an editor did to the name or the file since is left
// as it did it, a program holding the file open for writing keeps it, a
// writer's open while the removal holds its lease keeps it too, and a file
// that cannot be put back stays under the name the removal names.
// only: the names of the cases to run (all when empty).
void check_only_the_file_seen_unchanged_is_removed(const std::string &dir, const std::vector<std::string> &only = {})
{
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string f = dir + "/f";
    // A writer's open of the file aside: the removal's lease makes it wait
    // (here it is told to come back), and the removal sees the break.
    const auto open_aside = [&] {
        const int fd = open(aside_in(dir).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        if (fd >= 0)
            close(fd);
    };
    struct Case {
        const char *name;
        bool hold;                            // a descriptor for writing held through the removal
        std::function<void()> change;         // between the look and the removal
        std::function<void()> aside;          // while the name is aside
        int err;                              // 0: removed
        const char *left;                     // the bytes at f afterwards (null: none)
        bool left_aside;                      // a file stays under the name given
    };
    const Case cases[] = {
        {"unchanged", false, nullptr, nullptr, 0, nullptr, false},
        {"gone", false, [&] { ASSERT_EQ(unlink(f.c_str()), 0); }, nullptr, ENOENT, nullptr, false},
        {"saved over", false,
         [&] {
             korvid_test::write_file(f + ".new", "saved");
             ASSERT_EQ(rename((f + ".new").c_str(), f.c_str()), 0);
         },
         nullptr, ESTALE, "saved", false},
        // At once, in the tick of the look: same size, so only the times
        // tell.
        {"written in place", false, [&] { korvid_test::write_file(f, "SEEN"); }, nullptr, ESTALE, "SEEN", false},
        {"made a directory", false, [&] { ASSERT_EQ(unlink(f.c_str()), 0); ASSERT_EQ(mkdir(f.c_str(), 0700), 0); },
         nullptr, EISDIR, nullptr, false},
        {"held open for writing", true, nullptr, nullptr, ESTALE, "seen", false},
        {"saved while aside", false, nullptr, [&] { korvid_test::write_file(f, "saved"); }, 0, "saved", false},
        {"opened for writing while aside", false, nullptr, open_aside, ESTALE, "seen", false},
        {"opened for writing and saved over while aside", false, nullptr,
         [&] {
             open_aside();
             korvid_test::write_file(f, "saved");
         },
         ESTALE, "saved", true},
    };
    TNAgent_View_Path::set_step_hook(run_at_remove_aside);
    const int dirfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    for (const Case &c : cases) {
        if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end())
            continue;
        SCOPED_TRACE(c.name);
        korvid_test::write_file(f, "seen");
        const int held = c.hold ? open(f.c_str(), O_WRONLY | O_CLOEXEC) : -1;
        ASSERT_EQ(held >= 0, c.hold);
        struct stat seen;
        ASSERT_EQ(TNAgent_View_Path::see_at(dirfd, "f", &seen), 0);
        if (c.change)
            c.change();
        if (c.aside)
            g_at_remove_aside = c.aside;
        std::string left_as = "unchanged";
        errno = 0;
        const int rc = TNAgent_View_Path::remove_seen_at(dirfd, "f", seen, &left_as);
        EXPECT_EQ(rc == 0 ? 0 : errno, c.err);
        EXPECT_FALSE(g_at_remove_aside) << "the removal never had the file aside";
        g_at_remove_aside = nullptr;
        if (held >= 0)
            close(held);
        struct stat st;
        if (c.left == nullptr) {
            EXPECT_TRUE(lstat(f.c_str(), &st) != 0 || S_ISDIR(st.st_mode));
        } else {
            EXPECT_EQ(korvid_test::read_file(f), c.left);
        }
        if (c.left_aside) {
            ASSERT_FALSE(left_as.empty());
            EXPECT_EQ(korvid_test::read_file(dir + "/" + left_as), "seen");
            EXPECT_EQ(unlink((dir + "/" + left_as).c_str()), 0);
        } else {
            EXPECT_EQ(left_as, "");
        }
        rmdir(f.c_str());
        unlink(f.c_str());
        // Nothing of the removal's is left.
        EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
    TNAgent_View_Path::set_step_hook(nullptr);
    close(dirfd);
}

TEST_F(ClientOpsViewFiles, OnlyTheFileSeenUnchangedIsRemoved)
{
    check_only_the_file_seen_unchanged_is_removed(path("d"));
}

// A file system that keeps whole seconds: ext4 made with 128-byte inodes, on
// a loop device. why() says what was missing where none could be mounted.
class WholeSecondsFs {
public:
    WholeSecondsFs(const std::string &dir, const std::string &image) : dir_(dir), image_(image)
    {
        if (mkdir(dir_.c_str(), 0700) != 0) {
            why_ = "cannot make " + dir_;
            return;
        }
        const std::string mkfs = "mkfs.ext4 -q -F -I 128 -O ^has_journal '" + image + "' 8M >/dev/null 2>&1";
        if (std::system(mkfs.c_str()) != 0) {
            why_ = "mkfs.ext4 made no file system";
            return;
        }
        const std::string mount = "mount -o loop,nosuid,nodev '" + image + "' '" + dir_ + "' >/dev/null 2>&1";
        if (std::system(mount.c_str()) != 0) {
            why_ = "cannot mount a loop device: the test needs root and a free loop device";
            return;
        }
        mounted_ = true;
        const std::string probe = dir_ + "/probe";
        korvid_test::write_file(probe, "x");
        struct stat st;
        if (stat(probe.c_str(), &st) != 0 || st.st_ctim.tv_nsec != 0)
            why_ = "the file system made keeps fractions of a second";
        unlink(probe.c_str());
    }
    ~WholeSecondsFs()
    {
        if (mounted_ && umount(dir_.c_str()) != 0)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    WholeSecondsFs(const WholeSecondsFs &) = delete;
    WholeSecondsFs &operator=(const WholeSecondsFs &) = delete;
    const std::string &dir() const { return dir_; }
    const std::string &why() const { return why_; }
    // Gives name (below dir) the change and modification time t, as a disk
    // written under another clock carries them: set on the unmounted file
    // system, then mounted again.
    bool set_times(const std::string &name, time_t t)
    {
        if (!mounted_ || umount(dir_.c_str()) != 0)
            return false;
        mounted_ = false;
        for (const char *field : {"ctime", "mtime"}) {
            const std::string set = "debugfs -w -R 'set_inode_field /" + name + " " + field + " @" +
                                    std::to_string(t) + "' '" + image_ + "' >/dev/null 2>&1";
            if (std::system(set.c_str()) != 0)
                return false;
        }
        const std::string mount = "mount -o loop,nosuid,nodev '" + image_ + "' '" + dir_ + "' >/dev/null 2>&1";
        mounted_ = std::system(mount.c_str()) == 0;
        return mounted_;
    }

private:
    std::string dir_;
    std::string image_;
    std::string why_;
    bool mounted_ = false;
};

// Where file times are whole seconds, a write within the second of the look
// leaves them as they were: it still shows, and the file stays. (Only the
// cases that the times tell apart: each look there waits up to two seconds.)
TEST_F(ClientOpsViewFiles, OnlyTheFileSeenUnchangedIsRemovedWhereTimesAreWholeSeconds)
{
    WholeSecondsFs fs(path("mnt"), path("fs.img"));
    if (!fs.why().empty())
        GTEST_SKIP() << fs.why();
    check_only_the_file_seen_unchanged_is_removed(fs.dir() + "/d",
                                                  {"unchanged", "written in place", "opened for writing while aside"});
}

// Until the coarse clock, the one file times come from, reaches second s.
void wait_for_second(time_t s)
{
    struct timespec now;
    while (clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && now.tv_sec < s) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
}

// A change time a second ahead of the clock (a disk written under a clock a
// little ahead, or this one set back) is waited past too: a write in place
// once the clock reaches it would carry the very same times.
TEST_F(ClientOpsViewFiles, AWholeSecondsChangeTimeAheadOfTheClockIsWaitedPast)
{
    WholeSecondsFs fs(path("mnt"), path("fs.img"));
    if (!fs.why().empty())
        GTEST_SKIP() << fs.why();
    const std::string f = fs.dir() + "/f";
    korvid_test::write_file(f, "seen");
    struct timespec now;
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
    const time_t ahead = now.tv_sec + 2;
    ASSERT_TRUE(fs.set_times("f", ahead));
    wait_for_second(ahead - 1);
    const int dirfd = open(fs.dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    const int held = open(f.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct stat seen;
    ASSERT_EQ(TNAgent_View_Path::see_at(dirfd, "f", &seen), 0);
    EXPECT_EQ(seen.st_ctim.tv_sec, ahead);
    wait_for_second(ahead);
    ASSERT_EQ(pwrite(held, "SEEN", 4, 0), 4);
    close(held);
    errno = 0;
    const int rc = TNAgent_View_Path::remove_seen_at(dirfd, "f", seen, nullptr);
    EXPECT_EQ(rc == 0 ? 0 : errno, ESTALE);
    EXPECT_EQ(korvid_test::read_file(f), "SEEN");
    close(dirfd);
}

// "f" holding "seen" on a file system that keeps whole seconds, opened for
// writing as held, and the file system's top directory as dirfd.
class ClientOpsWholeSecondsFile : public ClientOpsViewFiles
{
protected:
    void SetUp() override
    {
        ClientOpsViewFiles::SetUp();
        fs_ = std::make_unique<WholeSecondsFs>(path("mnt"), path("fs.img"));
        if (!fs_->why().empty())
            GTEST_SKIP() << fs_->why();
        f = fs_->dir() + "/f";
        korvid_test::write_file(f, "seen");
        held = open(f.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        dirfd = open(fs_->dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirfd, 0);
    }
    void TearDown() override
    {
        if (held >= 0)
            close(held);
        if (dirfd >= 0)
            close(dirfd);
        fs_.reset();
        ClientOpsViewFiles::TearDown();
    }
    std::unique_ptr<WholeSecondsFs> fs_;
    std::string f;
    int held = -1;
    int dirfd = -1;
};

// A modification time set ahead of the clock (as a copy that keeps the times
// of a clock ahead leaves it) is the one a write at that second gives: while
// the file is aside, where its change time tells nothing, such a write would
// pass for the file seen. The file stays.
TEST_F(ClientOpsWholeSecondsFile, AModificationTimeAheadOfTheClockKeepsTheFile)
{
    struct timespec now;
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
    const time_t ahead = now.tv_sec + 3;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {ahead, 0}};
    ASSERT_EQ(futimens(held, times), 0);
    struct stat seen;
    ASSERT_EQ(TNAgent_View_Path::see_at(dirfd, "f", &seen), 0);
    TNAgent_View_Path::set_step_hook(run_at_remove_aside);
    g_at_remove_aside = [&] {
        wait_for_second(ahead);
        ASSERT_EQ(pwrite(held, "SEEN", 4, 0), 4);
    };
    errno = 0;
    const int rc = TNAgent_View_Path::remove_seen_at(dirfd, "f", seen, nullptr);
    EXPECT_EQ(rc == 0 ? 0 : errno, ESTALE);
    TNAgent_View_Path::set_step_hook(nullptr);
    g_at_remove_aside = nullptr;
    struct stat st;
    EXPECT_EQ(lstat(f.c_str(), &st), 0);
}

// A file written all through the look never passes for one seen: a write
// just after it would carry the times the look took. It stays as the last
// write left it.
TEST_F(ClientOpsWholeSecondsFile, AFileWrittenAllThroughTheLookStays)
{
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            if (pwrite(held, i % 2 == 0 ? "SEEN" : "seen", 4, 0) != 4)
                return;
            struct timespec ms = {0, 20000000};
            nanosleep(&ms, nullptr);
        }
    });
    struct stat seen;
    errno = 0;
    const int looked = TNAgent_View_Path::see_at(dirfd, "f", &seen);
    const int look_err = errno;
    stop = true;
    writer.join();
    ASSERT_EQ(pwrite(held, "Seen", 4, 0), 4);
    if (looked == 0) {
        errno = 0;
        const int rc = TNAgent_View_Path::remove_seen_at(dirfd, "f", seen, nullptr);
        EXPECT_EQ(rc == 0 ? 0 : errno, ESTALE);
    } else {
        EXPECT_EQ(look_err, EBUSY);
    }
    EXPECT_EQ(korvid_test::read_file(f), "Seen");
}

} // namespace
