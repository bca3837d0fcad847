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
#include <sys/socket.h>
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
    // One write per message, then all of them in one gathered write.
    for (bool gathered : {false, true}) {
        SCOPED_TRACE(gathered ? "gathered" : "one by one");
        std::thread writer([&] {
            if (gathered) {
                std::vector<platform_msg_t> parts;
                for (const auto &m : msgs)
                    parts.push_back({m.data(), m.size()});
                EXPECT_EQ(platform_chan_write_msgs(&cli, parts.data(), parts.size()), 0);
            } else {
                for (const auto &m : msgs)
                    EXPECT_EQ(platform_chan_write(&cli, m.data(), m.size()), 0);
            }
        });
        for (const auto &m : msgs) {
            int rc;
            std::string got = read_msg(&srv, &rc);
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(got.size(), m.size());
            EXPECT_TRUE(got == m);
        }
        writer.join();
    }
    // More messages than one gathered write takes: refused, nothing sent.
    std::vector<platform_msg_t> many(PLATFORM_MSGS_MAX + 1, platform_msg_t{"x", 1});
    EXPECT_EQ(platform_chan_write_msgs(&cli, many.data(), many.size()), EINVAL);
    EXPECT_EQ(platform_chan_write(&cli, "end", 3), 0);
    int rc;
    EXPECT_EQ(read_msg(&srv, &rc), "end");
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

// Runs fn in a child process as user 65534; the child's exit status is
// fn's result.
pid_t run_as_nobody(int (*fn)(const char *), const char *name)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(99);
        _exit(fn(name));
    }
    return pid;
}

int connect_status(const char *name)
{
    platform_chan_t c;
    int rc = platform_connect(name, &c);
    return rc == EACCES ? 0 : rc == 0 ? 100 : rc;
}

int exit_status(pid_t pid)
{
    int st = -1;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
}

// A peer of another user never ends the wait or takes the place of the
// rightful client; the other user's client refuses this listener too. A
// device name is reachable by every user; a pipe is not even reachable.
TEST_F(MsgChan, PeerOfAnotherUserIsRefusedAndTheWaitGoesOn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    const char *dev = "\\\\.\\lyra_lpc\\refuse_test";
    platform_listener_t l;
    ASSERT_EQ(platform_listen(dev, &l), 0);
    l.timeout_ms = 10000;
    pid_t pid = run_as_nobody(connect_status, dev);
    ASSERT_GT(pid, 0);
    // Its connection is queued (and closed) before the rightful one.
    EXPECT_EQ(exit_status(pid), 0);
    platform_chan_t cli, srv;
    ASSERT_EQ(platform_connect(dev, &cli), 0);
    ASSERT_EQ(platform_chan_write(&cli, "me", 2), 0);
    ASSERT_EQ(platform_accept(&l, &srv), 0);
    EXPECT_EQ(l.refused, 1u);
    char buf[4];
    size_t got;
    ASSERT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "me");
    platform_chan_close(&cli);
    platform_chan_close(&srv);

    // With nobody else, the wait ends at its own deadline.
    pid = run_as_nobody(connect_status, dev);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(exit_status(pid), 0);
    l.timeout_ms = 100;
    EXPECT_EQ(platform_accept(&l, &srv), ETIMEDOUT);
    EXPECT_EQ(l.refused, 2u);
    EXPECT_EQ(srv.fd, -1);
    platform_listener_close(&l);

    pid = run_as_nobody(connect_status, kName);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(exit_status(pid), 0);
    EXPECT_EQ(lst_.refused, 0u);
}

// What has arrived of a message, read without waiting, in whatever pieces
// the peer sends it: a length word split too.
TEST_F(MsgChan, ReadNowaitGathersAMessageInPieces)
{
    platform_chan_t cli, srv;
    pair(&cli, &srv);
    std::string msg = "1234";
    uint32_t n = static_cast<uint32_t>(msg.size());
    std::string wire = std::string(reinterpret_cast<char *>(&n), 4) + msg;
    char buf[16];
    size_t have = 0;
    EXPECT_EQ(platform_chan_read_nowait(&srv, buf, sizeof buf, &have), EAGAIN);
    for (size_t cut : {1, 2, 2, 1, 1, 1}) {
        ASSERT_EQ(write(cli.fd, wire.data(), cut), static_cast<ssize_t>(cut));
        wire.erase(0, cut);
        int rc = platform_chan_read_nowait(&srv, buf, sizeof buf, &have);
        ASSERT_EQ(rc, wire.empty() ? 0 : EAGAIN) << "left " << wire.size();
    }
    EXPECT_EQ(std::string(buf, have), msg);

    // An empty message; then the channel goes on with the blocking read.
    ASSERT_EQ(platform_chan_write(&cli, "", 0), 0);
    ASSERT_EQ(platform_chan_write(&cli, "after", 5), 0);
    have = 0;
    EXPECT_EQ(platform_chan_read_nowait(&srv, buf, sizeof buf, &have), 0);
    EXPECT_EQ(have, 0u);
    size_t got;
    ASSERT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "after");

    // A message longer than the buffer: the rest stays for platform_chan_read.
    ASSERT_EQ(platform_chan_write(&cli, "0123456789", 10), 0);
    ASSERT_EQ(platform_chan_write(&cli, "next", 4), 0);
    have = 0;
    EXPECT_EQ(platform_chan_read_nowait(&srv, buf, 4, &have), PLATFORM_MORE_DATA);
    EXPECT_EQ(std::string(buf, have), "0123");
    EXPECT_EQ(platform_chan_read_nowait(&srv, buf, 4, &have), PLATFORM_MORE_DATA);
    ASSERT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "456789");
    have = 0;
    EXPECT_EQ(platform_chan_read_nowait(&srv, buf, sizeof buf, &have), 0);
    EXPECT_EQ(std::string(buf, have), "next");
    have = 3;
    EXPECT_EQ(platform_chan_read_nowait(&srv, buf, sizeof buf, &have), EINVAL) << "between messages";

    // The peer leaves inside a length word.
    ASSERT_EQ(write(cli.fd, "\x05\x00", 2), 2);
    have = 0;
    EXPECT_EQ(platform_chan_read_nowait(&srv, buf, sizeof buf, &have), EAGAIN);
    platform_chan_close(&cli);
    EXPECT_EQ(platform_chan_read_nowait(&srv, buf, sizeof buf, &have), EPIPE);
    platform_chan_close(&srv);

    // ... or inside a message: the channel is out of step.
    pair(&cli, &srv);
    ASSERT_EQ(write(cli.fd, "\x05\x00\x00\x00" "ab", 6), 6);
    have = 0;
    EXPECT_EQ(platform_chan_read_nowait(&srv, buf, sizeof buf, &have), EAGAIN);
    EXPECT_EQ(have, 2u);
    platform_chan_close(&cli);
    EXPECT_EQ(platform_chan_read_nowait(&srv, buf, sizeof buf, &have), EPIPE);
    EXPECT_EQ(platform_chan_read(&srv, buf, sizeof buf, &got), EPROTO);
    platform_chan_close(&srv);
}

// The time-out bounds a write as a whole: a reader that never reads, or
// one that drains too slowly to take the message in time, makes it end.
TEST_F(MsgChan, WriteTimeoutBoundsTheWholeMessage)
{
    std::string big(16u << 20, 'w');
    for (bool drains : {false, true}) {
        platform_chan_t cli, srv;
        pair(&cli, &srv);
        platform_chan_set_wait(&cli, -1, 200);
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            char buf[65536];
            while (drains && !stop) {
                // A wait reset by every bit of progress would let the
                // write finish long after its time-out.
                if (recv(srv.fd, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno != EAGAIN)
                    break;
                usleep(2000);
            }
        });
        EXPECT_EQ(platform_chan_write(&cli, big.data(), big.size()), ETIMEDOUT) << drains;
        EXPECT_EQ(platform_chan_write(&cli, "x", 1), EPROTO) << "part of the message went out";
        stop = true;
        reader.join();
        platform_chan_close(&cli);
        platform_chan_close(&srv);
    }
    // A message that fits in the socket needs no reader.
    platform_chan_t cli, srv;
    pair(&cli, &srv);
    platform_chan_set_wait(&cli, -1, 200);
    EXPECT_EQ(platform_chan_write(&cli, "small", 5), 0);
    platform_chan_close(&cli);
    platform_chan_close(&srv);
}

} // namespace
