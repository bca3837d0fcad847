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
        rule_ = rule;
        ASSERT_EQ(platform_listen(kDev, &lst_), 0);
        lst_.timeout_ms = 200;
        acceptor_ = std::thread([this] {
            while (!stop_) {
                platform_chan_t c;
                int rc = platform_accept(&lst_, &c);
                if (rc == ETIMEDOUT)
                    continue;
                if (rc)
                    break;
                workers_.emplace_back([this, c]() mutable { serve(&c); });
            }
        });
    }
    void serve(platform_chan_t *c)
    {
        platform_chan_set_wait(c, -1, 10000);
        for (;;) {
            void *buf;
            size_t len;
            if (platform_chan_read_alloc(c, 1 << 20, &buf, &len) || len < 4) {
                std::free(buf);
                break;
            }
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

std::string never_rule(uint32_t, const std::string &, uint32_t *)
{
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
    char out[8];
    size_t n;
    EXPECT_EQ(platform_dev_ioctl(d, 5, "", 0, out, sizeof out, &n), ECANCELED);
    t.join();
    EXPECT_EQ(platform_dev_ioctl(d, 5, "", 0, out, sizeof out, &n), ECANCELED);
    platform_dev_close(d);
}

} // namespace
