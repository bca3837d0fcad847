/*
 * Runs the client side of the device interface against a small server inside the same process. A
 * fixture listens on a device name, accepts connections on one thread and serves each on another,
 * passing the code and input of a request to the rule function the test chose and writing back a
 * 4-byte error word followed by the rule's output. The tests open a handle, make plain or direct
 * exchanges and compare return code, length and buffer bytes. They close the handle before
 * teardown, because teardown joins the serving threads and those run until their connection ends.
 */
#include "platform/device.h"
#include "platform/msgchan.h"
#include "support/test_support.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *kDev = "\\\\.\\test_dev";

// A device that answers each exchange by a rule of the test: it serves
// every connection on a thread of its own.
class DeviceTest : public korvid_test::SandboxTest {
protected:
    using Rule = std::string (*)(uint32_t code, const std::string &in, uint32_t *err);
    void start(Rule rule)
    {
        // Set before the acceptor thread exists, so the serving threads see the rule without a
        // lock.
        rule_ = rule;
        ASSERT_EQ(platform_listen(kDev, &lst_), 0);
        // Bounds each accept, so the acceptor gets back to its check of stop_ about every 200 ms
        // and teardown can join it.
        lst_.timeout_ms = 200;
        acceptor_ = std::thread([this] {
            while (!stop_) {
                platform_chan_t c;
                int rc = platform_accept(&lst_, &c);
                if (rc == ETIMEDOUT)
                    continue;
                if (rc)
                    break;
                // The channel is copied into the thread, since c goes out of scope with this pass
                // of the loop; serve closes that copy.
                workers_.emplace_back([this, c]() mutable { serve(&c); });
            }
        });
    }
    void serve(platform_chan_t *c)
    {
        // A client that keeps its handle open but sends nothing ends this thread after 10 seconds
        // instead of blocking teardown for good.
        platform_chan_set_wait(c, -1, 10000);
        for (;;) {
            void *buf;
            size_t len;
            if (platform_chan_read_alloc(c, 1 << 20, &buf, &len) || len < 4) {
                std::free(buf);
                break;
            }
            // A request is the code in host byte order, then the input: code 7 with "abc" arrives
            // as 7 bytes and leaves 3 in the string.
            uint32_t code;
            std::memcpy(&code, buf, 4);
            std::string in(static_cast<char *>(buf) + 4, len - 4);
            std::free(buf);
            uint32_t err = 0;
            std::string out = rule_(code, in, &err);
            // Output travels also beside an error: the client must drop it.
            if (platform_chan_write2(c, &err, 4, out.data(), out.size()))
                break;
        }
        platform_chan_close(c);
    }
    // The order matters: the acceptor appends to workers_, so it must have ended before that
    // vector is walked, and it uses lst_, so it must have ended before the listener is closed. A
    // test that never called start has no thread to join, hence the joinable check.
    void TearDown() override
    {
        stop_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        platform_listener_close(&lst_);
        for (auto &w : workers_)
            w.join();
        SandboxTest::TearDown();
    }
    static Rule rule_;
    platform_listener_t lst_{-1, -1, -1, 0};
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};
DeviceTest::Rule DeviceTest::rule_;

std::string echo_rule(uint32_t code, const std::string &in, uint32_t *err)
{
    if (code == 1)
        *err = EINTR;
    // 100 bytes do not fit the 64-byte buffer of the test, which forces the overflow.
    if (code == 2)
        return std::string(100, 'z');
    if (code == 4)
        *err = 0xFFFFFFFFu; // no errno value
    return std::to_string(code) + ":" + in;
}

TEST_F(DeviceTest, OpenAbsentDeviceFails)
{
    platform_dev_t *d;
    EXPECT_EQ(platform_dev_open(kDev, &d), ENOENT);
    EXPECT_EQ(d, nullptr);
}

TEST_F(DeviceTest, ExchangesCarryCodeInputOutputAndErrors)
{
    start(echo_rule);
    platform_dev_t *d;
    ASSERT_EQ(platform_dev_open(kDev, &d), 0);
    char out[64];
    size_t n;
    ASSERT_EQ(platform_dev_ioctl(d, 0x96EE0, "abc", 3, out, sizeof out, &n), 0);
    // 0x96EE0 is 618208 in decimal, so the echo proves that the code and the input both arrived
    // whole.
    EXPECT_EQ(std::string(out, n), "618208:abc");
    ASSERT_EQ(platform_dev_ioctl(d, 7, nullptr, 0, out, sizeof out, &n), 0);
    EXPECT_EQ(std::string(out, n), "7:");
    std::memset(out, 'Q', sizeof out);
    EXPECT_EQ(platform_dev_ioctl(d, 1, "x", 1, out, sizeof out, &n), EINTR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out[0], 'Q') << "a failed exchange leaves the output alone";
    EXPECT_EQ(platform_dev_ioctl(d, 4, "x", 1, out, sizeof out, &n), EPROTO);
    EXPECT_EQ(out[0], 'Q');
    EXPECT_EQ(platform_dev_ioctl(d, 2, "x", 1, out, sizeof out, &n), EOVERFLOW);
    // The connection is still in step after an overflow.
    ASSERT_EQ(platform_dev_ioctl(d, 3, "y", 1, out, sizeof out, &n), 0);
    EXPECT_EQ(std::string(out, n), "3:y");
    platform_dev_close(d);
}

std::atomic<int> g_waiting{0};

// Each exchange waits until two exchanges are in the device at once.
std::string rendezvous_rule(uint32_t code, const std::string &, uint32_t *)
{
    ++g_waiting;
    // Waits at most 500 times 10 ms. If the handle ran its exchanges one after the other, the
    // first would give up after 5 seconds with "alone" and the test would fail rather than hang.
    for (int i = 0; i < 500 && g_waiting < 2; ++i)
        usleep(10000);
    return g_waiting >= 2 ? "both" + std::to_string(code) : "alone";
}

TEST_F(DeviceTest, ExchangesOnOneHandleRunConcurrently)
{
    g_waiting = 0;
    start(rendezvous_rule);
    platform_dev_t *d;
    ASSERT_EQ(platform_dev_open(kDev, &d), 0);
    std::string r[2];
    std::vector<std::thread> ts;
    // Each thread writes only its own slot of r, read after the joins. The code doubles as the
    // index, so a swapped answer would show as "both1" in slot 0.
    for (int i = 0; i < 2; ++i)
        ts.emplace_back([&, i] {
            char out[16];
            size_t n;
            EXPECT_EQ(platform_dev_ioctl(d, static_cast<uint32_t>(i), "", 0, out, sizeof out, &n), 0);
            r[i].assign(out, n);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(r[0], "both0");
    EXPECT_EQ(r[1], "both1");
    platform_dev_close(d);
}

std::atomic<int> g_received{0};

// Sleeps 300 ms, well past the cancel at 30 ms, yet ends by itself so that teardown can join the
// thread serving it.
std::string never_rule(uint32_t, const std::string &, uint32_t *)
{
    ++g_received;
    usleep(300000);
    return "late";
}

TEST_F(DeviceTest, CancelEndsARunningExchange)
{
    start(never_rule);
    platform_dev_t *d;
    ASSERT_EQ(platform_dev_open(kDev, &d), 0);
    std::thread t([&] {
        usleep(30000);
        platform_dev_cancel(d);
    });
    char out[32] = {};
    size_t n;
    EXPECT_EQ(platform_dev_ioctl(d, 5, "", 0, out, sizeof out, &n), ECANCELED);
    t.join();
    // Later exchanges of either kind end at once and reach no device.
    int received = g_received;
    EXPECT_EQ(platform_dev_ioctl(d, 5, "", 0, out, sizeof out, &n), ECANCELED);
    EXPECT_EQ(platform_dev_ioctl_direct(d, 5, out, 20, sizeof out, &n), ECANCELED);
    // Gives a request sent by mistake time to reach the rule and raise the count before it is
    // compared.
    usleep(20000);
    EXPECT_EQ(g_received, received);
    platform_dev_close(d);
}

TEST_F(DeviceTest, CancelEndsARunningDirectExchange)
{
    start(never_rule);
    platform_dev_t *d;
    ASSERT_EQ(platform_dev_open(kDev, &d), 0);
    std::thread t([&] {
        usleep(30000);
        platform_dev_cancel(d);
    });
    char buf[32] = {};
    // Starts nonzero so that the check for 0 proves the cancelled call wrote the length.
    size_t n = 7;
    EXPECT_EQ(platform_dev_ioctl_direct(d, 0x222002, buf, 20, sizeof buf, &n), ECANCELED);
    EXPECT_EQ(n, 0u);
    t.join();
    platform_dev_close(d);
}

// Direct exchanges: the message is the code, the 64-bit buffer size and the
// input; the first input byte picks the answer.
std::string direct_rule(uint32_t code, const std::string &in, uint32_t *err)
{
    uint64_t size = 0;
    if (in.size() < 8)
        return "short";
    std::memcpy(&size, in.data(), 8);
    std::string bytes = in.substr(8);
    switch (bytes.empty() ? 'e' : bytes[0]) {
    // Unlike the other errors, this one has output the client must keep: the needed size lands in
    // the first word of the caller's buffer.
    case 'o': { // the request waiting needs 5000 bytes
        *err = EOVERFLOW;
        uint32_t need = 5000;
        return std::string(reinterpret_cast<char *>(&need), 4);
    }
    case 'l': // longer than the buffer
        return std::string(size + 1, 'L');
    case 'x': // an error; bytes beside it must be dropped
        *err = EIO;
        return "junk";
    default:
        return std::to_string(code) + ":" + std::to_string(size) + ":" + bytes;
    }
}

TEST_F(DeviceTest, DirectExchangesAnswerIntoTheCallersBuffer)
{
    start(direct_rule);
    platform_dev_t *d;
    ASSERT_EQ(platform_dev_open(kDev, &d), 0);
    char buf[64];
    size_t n = 0;
    std::memset(buf, 'Q', sizeof buf);
    std::memcpy(buf, "echo", 4);
    ASSERT_EQ(platform_dev_ioctl_direct(d, 0x222002, buf, 4, 40, &n), 0);
    EXPECT_EQ(std::string(buf, n), "2236418:40:echo");
    EXPECT_EQ(buf[n], 'Q') << "bytes past the answer stay";

    std::memset(buf, 'Q', sizeof buf);
    buf[0] = 'o';
    EXPECT_EQ(platform_dev_ioctl_direct(d, 0x222002, buf, 20, 40, &n), EOVERFLOW);
    uint32_t need;
    std::memcpy(&need, buf, 4);
    EXPECT_EQ(need, 5000u) << "word 0 holds the size needed";
    EXPECT_EQ(n, 0u);

    std::memset(buf, 'Q', sizeof buf);
    buf[0] = 'l';
    // The rule answers 41 bytes for a size of 40. The array has 64, so buf[40] can be inspected to
    // show that no byte spilled over.
    EXPECT_EQ(platform_dev_ioctl_direct(d, 0x222002, buf, 20, 40, &n), EPROTO);
    EXPECT_EQ(buf[40], 'Q') << "nothing written past the buffer's size";
    std::memset(buf, 'Q', sizeof buf);
    buf[0] = 'x';
    // Only one byte is input, so buf[1] still holds the fill; a copied "junk" would have made it
    // 'u'.
    EXPECT_EQ(platform_dev_ioctl_direct(d, 0x222002, buf, 1, 40, &n), EIO);
    EXPECT_EQ(buf[1], 'Q');
    // An input of 41 bytes cannot lie within a buffer declared as 40, so the call is refused.
    EXPECT_EQ(platform_dev_ioctl_direct(d, 0x222002, buf, 41, 40, &n), EINVAL);
    // Still in step after all of it.
    std::memcpy(buf, "e2", 2);
    ASSERT_EQ(platform_dev_ioctl_direct(d, 9, buf, 2, 64, &n), 0);
    EXPECT_EQ(std::string(buf, n), "9:64:e2");
    platform_dev_close(d);
}

} // namespace
