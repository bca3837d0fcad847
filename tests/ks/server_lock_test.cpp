// The server lock: taken once per lock file, the holder's process id told
// to the loser, released by its cookie or by the holder's death.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ks/server_lock.h"
#include "ks/server_lock_holder.h"
#include "support/test_support.h"

namespace {

class ServerLock : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        lock_ = path(".pid");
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
    ks_test::LockHolder holder;
    ASSERT_TRUE(holder.start(lock_));
    int owner = 0;
    EXPECT_EQ(server_lock_set(lock_.c_str(), &owner), SERVER_LOCK_HELD);
    EXPECT_EQ(owner, holder.pid());
    holder.stop();
    int cookie = server_lock_set(lock_.c_str(), &owner);
    EXPECT_GE(cookie, 0);
    server_lock_clear(lock_.c_str(), cookie);

    // A holder that dies without clearing leaves the lock free.
    ASSERT_TRUE(holder.start(lock_, true));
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
