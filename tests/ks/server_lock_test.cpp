// The server lock: taken once per lock file, the holder's process id told
// to the loser, released by its cookie or by the holder's death.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ks/server_lock.h"
#include "support/test_support.h"

namespace {

class ServerLock : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        lock_ = path(".pid");
    }
    // A child that takes the lock, reports, and holds it until told to end
    // (or, with die set, ends at once without releasing anything).
    pid_t child_holding(int *release_fd, bool die)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(release[1]);
            char ok = server_lock_set(lock_.c_str(), nullptr) >= 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1 || die)
                _exit(0);
            char c;
            while (read(release[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        *release_fd = release[1];
        char ok = 'n';
        if (read(ready[0], &ok, 1) != 1 || ok != 'y')
            pid = -1;
        close(ready[0]);
        return pid;
    }
    std::string lock_;
};

TEST_F(ServerLock, SecondTakerGetsHeldWithOwnerUntilCleared)
{
    int cookie = server_lock_set(lock_.c_str(), nullptr);
    ASSERT_GE(cookie, 0);
    struct stat st;
    ASSERT_EQ(stat(lock_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(korvid_test::read_file(lock_), std::to_string(getpid()) + "\n");

    // Another open of the file is another holder, even in this process.
    int owner = -5;
    EXPECT_EQ(server_lock_set(lock_.c_str(), &owner), SERVER_LOCK_HELD);
    EXPECT_EQ(owner, getpid());

    // A cookie that is not this file's lock closes nothing.
    int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(server_lock_clear(lock_.c_str(), other), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(fcntl(other, F_GETFD), -1);
    close(other);
    EXPECT_EQ(server_lock_clear(lock_.c_str(), -2), -1);
    EXPECT_EQ(server_lock_set(lock_.c_str(), nullptr), SERVER_LOCK_HELD);

    EXPECT_EQ(server_lock_clear(lock_.c_str(), cookie), 0);
    int again = server_lock_set(lock_.c_str(), nullptr);
    EXPECT_GE(again, 0);
    EXPECT_EQ(server_lock_clear(lock_.c_str(), again), 0);
}

TEST_F(ServerLock, HeldByAnotherProcessUntilItEnds)
{
    int release = -1;
    pid_t pid = child_holding(&release, false);
    ASSERT_GT(pid, 0);
    int owner = 0;
    EXPECT_EQ(server_lock_set(lock_.c_str(), &owner), SERVER_LOCK_HELD);
    EXPECT_EQ(owner, pid);
    close(release);
    waitpid(pid, nullptr, 0);
    int cookie = server_lock_set(lock_.c_str(), &owner);
    EXPECT_GE(cookie, 0);
    server_lock_clear(lock_.c_str(), cookie);

    // A holder that dies without clearing leaves the lock free.
    pid = child_holding(&release, true);
    ASSERT_GT(pid, 0);
    waitpid(pid, nullptr, 0);
    close(release);
    cookie = server_lock_set(lock_.c_str(), nullptr);
    EXPECT_GE(cookie, 0);
    server_lock_clear(lock_.c_str(), cookie);
}

TEST_F(ServerLock, SystemErrors)
{
    int owner = 9;
    errno = 0;
    EXPECT_EQ(server_lock_set(path("missing/.pid").c_str(), &owner), SERVER_LOCK_ERROR);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(owner, 0);
    EXPECT_EQ(server_lock_set("", nullptr), SERVER_LOCK_ERROR);
    EXPECT_EQ(server_lock_set(nullptr, nullptr), SERVER_LOCK_ERROR);
}

} // namespace
