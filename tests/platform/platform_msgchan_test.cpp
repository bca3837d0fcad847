#include "platform/msgchan.h"
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char *kName = "\\\\.\\pipe\\chan_test";

class MsgChan : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        ASSERT_EQ(platform_listen(kName, &lst_), 0);
        lst_.timeout_ms = 10000;
    }
    void TearDown() override
    {
        platform_listener_close(&lst_);
        SandboxTest::TearDown();
    }
    // A connected pair: client side and server side.
    void pair(platform_chan_t *cli, platform_chan_t *srv)
    {
        ASSERT_EQ(platform_connect(kName, cli), 0);
        platform_chan_set_wait(cli, -1, 10000);
        ASSERT_EQ(platform_accept(&lst_, srv), 0);
    }
    platform_listener_t lst_;
};

std::string read_msg(platform_chan_t *c, int *rc)
{
    void *buf = nullptr;
    size_t len = 0;
    *rc = platform_chan_read_alloc(c, 64u << 20, &buf, &len);
    std::string s(static_cast<char *>(buf), len);
    std::free(buf);
    return s;
}

TEST_F(MsgChan, EmptyAndLargeMessagesKeepTheirBoundaries)
{
    platform_chan_t cli, srv;
    pair(&cli, &srv);
    std::string big(10u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 2654435761u >> 13);
    std::vector<std::string> msgs = {"", big, "x", "", "tail"};
    std::thread writer([&] {
        for (const auto &m : msgs)
            EXPECT_EQ(platform_chan_write(&cli, m.data(), m.size()), 0);
    });
    for (const auto &m : msgs) {
        int rc;
        std::string got = read_msg(&srv, &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(got.size(), m.size());
        EXPECT_TRUE(got == m);
    }
    writer.join();
    platform_chan_close(&cli);
    platform_chan_close(&srv);
}

TEST_F(MsgChan, SmallBufferReadsAMessageInPieces)
{
    platform_chan_t cli, srv;
    pair(&cli, &srv);
    ASSERT_EQ(platform_chan_write(&cli, "0123456789", 10), 0);
    ASSERT_EQ(platform_chan_write(&cli, "next", 4), 0);
    char buf[4];
    size_t got;
    std::string all;
    EXPECT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), PLATFORM_MORE_DATA);
    all.append(buf, got);
    EXPECT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), PLATFORM_MORE_DATA);
    all.append(buf, got);
    EXPECT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), 0);
    all.append(buf, got);
    EXPECT_EQ(all, "0123456789");
    // The next message starts cleanly; a too-long one is skipped whole.
    ASSERT_EQ(platform_chan_write(&cli, "0123456789", 10), 0);
    void *p;
    size_t len;
    EXPECT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "next");
    EXPECT_EQ(platform_chan_read_alloc(&srv, 5, &p, &len), EMSGSIZE);
    ASSERT_EQ(platform_chan_write(&cli, "ok", 2), 0);
    EXPECT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "ok");
    platform_chan_close(&cli);
    platform_chan_close(&srv);
}

TEST_F(MsgChan, PeerCloseGivesBrokenPipeWithoutSignal)
{
    // SIGPIPE keeps its default action: a raised one would end the test.
    signal(SIGPIPE, SIG_DFL);
    platform_chan_t cli, srv;
    pair(&cli, &srv);
    platform_chan_close(&srv);
    char buf[8];
    size_t got;
    EXPECT_EQ(platform_chan_read(&cli, buf, sizeof buf, &got), EPIPE);
    int rc = 0;
    for (int i = 0; i < 3 && rc == 0; ++i)
        rc = platform_chan_write(&cli, "data", 4);
    EXPECT_EQ(rc, EPIPE);
    platform_chan_close(&cli);

    // A close in the middle of a message is a broken pipe too.
    pair(&cli, &srv);
    uint32_t hdr = 100;
    ASSERT_EQ(write(cli.fd, &hdr, sizeof hdr), 4);
    ASSERT_EQ(write(cli.fd, "abc", 3), 3);
    platform_chan_close(&cli);
    void *p;
    size_t len;
    EXPECT_EQ(platform_chan_read_alloc(&srv, 1000, &p, &len), EPIPE);
    platform_chan_close(&srv);
}

TEST_F(MsgChan, WaitsEndOnShutdownOrTimeout)
{
    platform_chan_t cli, srv;
    pair(&cli, &srv);
    int efd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(efd, 0);
    platform_chan_set_wait(&srv, efd, 10000);
    std::thread t([&] {
        usleep(50000);
        uint64_t one = 1;
        EXPECT_EQ(write(efd, &one, sizeof one), 8);
    });
    char buf[8];
    size_t got;
    EXPECT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), ECANCELED);
    t.join();
    platform_chan_set_wait(&srv, -1, 30);
    EXPECT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), ETIMEDOUT);
    // Nothing was consumed: the channel still works.
    ASSERT_EQ(platform_chan_write(&cli, "hi", 2), 0);
    EXPECT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "hi");
    lst_.shutdown_fd = efd;
    platform_chan_t none;
    EXPECT_EQ(platform_accept(&lst_, &none), ECANCELED);
    close(efd);
    platform_chan_close(&cli);
    platform_chan_close(&srv);
}

// A peer that stalls inside a length word or a message: the wait ends, and
// the channel refuses further use instead of reading out of step.
TEST_F(MsgChan, PeerStallingInsideAMessageBreaksTheChannel)
{
    struct Case {
        const char *why;
        std::string head; // raw bytes the peer sends before it stalls
    } cases[] = {
        {"inside the length word", std::string("\x05\x00", 2)},
        {"inside the message", std::string("\x05\x00\x00\x00" "ab", 6)},
    };
    for (const Case &c : cases) {
        platform_chan_t cli, srv;
        pair(&cli, &srv);
        platform_chan_set_wait(&srv, -1, 50);
        ASSERT_EQ(write(cli.fd, c.head.data(), c.head.size()), static_cast<ssize_t>(c.head.size()));
        char buf[16];
        size_t got;
        EXPECT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), ETIMEDOUT) << c.why;
        // The peer goes on: the rest of the stalled message, then a new one.
        std::string rest = c.head.size() == 2 ? std::string("\x00\x00" "abcde", 7) : "cde";
        ASSERT_EQ(write(cli.fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        ASSERT_EQ(platform_chan_write(&cli, "next", 4), 0);
        EXPECT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), EPROTO) << c.why;
        EXPECT_EQ(got, 0u);
        void *p = nullptr;
        size_t len;
        EXPECT_EQ(platform_chan_read_alloc(&srv, 100, &p, &len), EPROTO) << c.why;
        EXPECT_EQ(platform_chan_write(&srv, "x", 1), EPROTO) << c.why;
        platform_chan_close(&cli);
        platform_chan_close(&srv);
    }
}

void on_signal(int) {}

// Signals that interrupt blocked reads and writes (handlers installed
// without SA_RESTART) neither fail nor tear the messages.
TEST_F(MsgChan, InterruptedWaitsCarryOn)
{
    struct sigaction sa, old;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    for (int timeout : {-1, 10000}) {
        platform_chan_t cli, srv;
        pair(&cli, &srv);
        // -1: the socket's own blocking calls; otherwise poll-based waits.
        platform_chan_set_wait(&srv, -1, timeout);
        platform_chan_set_wait(&cli, -1, timeout);
        std::string big(8u << 20, 'b');
        std::atomic<bool> done{false};
        int rc = -2;
        std::string got;
        std::thread reader([&] {
            usleep(20000); // the writer blocks on a full socket meanwhile
            got = read_msg(&srv, &rc);
            std::string small = read_msg(&srv, &rc);
            if (rc == 0)
                got += "|" + small;
            done = true;
        });
        std::thread writer([&] {
            EXPECT_EQ(platform_chan_write(&cli, big.data(), big.size()), 0);
            usleep(50000); // the reader blocks on an empty socket meanwhile
            EXPECT_EQ(platform_chan_write(&cli, "end", 3), 0);
        });
        for (int i = 0; i < 400 && !done; ++i) {
            pthread_kill(reader.native_handle(), SIGUSR1);
            pthread_kill(writer.native_handle(), SIGUSR1);
            usleep(500);
        }
        writer.join();
        reader.join();
        EXPECT_EQ(rc, 0) << timeout;
        EXPECT_TRUE(got == big + "|end") << timeout;
        platform_chan_close(&cli);
        platform_chan_close(&srv);
    }
    sigaction(SIGUSR1, &old, nullptr);
}

// A shutdown descriptor closed under a wait ends the wait instead of
// making it spin until its time-out.
TEST_F(MsgChan, ClosedShutdownDescriptorEndsTheWait)
{
    platform_chan_t cli, srv;
    pair(&cli, &srv);
    int efd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(efd, 0);
    close(efd);
    platform_chan_set_wait(&srv, efd, 2000);
    char buf[4];
    size_t got;
    EXPECT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), ECANCELED);
    platform_chan_close(&cli);
    platform_chan_close(&srv);
}

// A listener that stops accepting: connects wait a bounded time for room
// in its queue, then report the name as busy.
TEST_F(MsgChan, ConnectToAFullQueueIsBounded)
{
    std::vector<platform_chan_t> clients;
    int rc = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (rc == 0 && clients.size() < 1000) {
        platform_chan_t c;
        rc = platform_connect(kName, &c);
        if (rc == 0)
            clients.push_back(c);
    }
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rc, EAGAIN);
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_GE(clients.size(), 1u);
    // Room again once the server accepts: the next connect succeeds.
    platform_chan_t srv;
    ASSERT_EQ(platform_accept(&lst_, &srv), 0);
    platform_chan_t more;
    EXPECT_EQ(platform_connect(kName, &more), 0);
    // The client channel blocks as usual: a message goes through.
    ASSERT_EQ(platform_chan_write(&clients[0], "q", 1), 0);
    char buf[4];
    size_t got;
    EXPECT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "q");
    platform_chan_close(&more);
    platform_chan_close(&srv);
    for (auto &c : clients)
        platform_chan_close(&c);
}

TEST_F(MsgChan, SecondBindFailsWhileTheOwnerLives)
{
    const char *name = "\\\\.\\pipe\\first_instance";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        platform_listener_t l;
        char c = platform_listen(name, &l) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'y');
    platform_listener_t l;
    EXPECT_EQ(platform_listen(name, &l), EADDRINUSE);
    platform_chan_t cli;
    EXPECT_EQ(platform_connect(name, &cli), 0);
    platform_chan_close(&cli);
    kill(pid, SIGKILL);
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(platform_listen(name, &l), 0);
    platform_listener_close(&l);
    EXPECT_EQ(platform_connect("\\\\.\\pipe\\nobody", &cli), ENOENT);
}

TEST_F(MsgChan, PeerOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setuid(65534) != 0)
            _exit(3);
        platform_chan_t c;
        int rc = platform_connect(kName, &c);
        // The server runs as root: the client refuses it as well.
        _exit(rc == EACCES ? 0 : 4);
    }
    platform_chan_t srv;
    EXPECT_EQ(platform_accept(&lst_, &srv), EACCES);
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

} // namespace
