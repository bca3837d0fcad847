// The request devices of the driver simulator, driven by a small client
// built on direct exchanges the way the agent's driver threads use them.
#include "platform/device.h"
#include "sim/lyra_sim.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvid_sim::kLyraControlCode;
using korvid_sim::kLyraRequestCode;
using korvid_sim::LyraSim;
using korvid_sim::LyraSimReply;
using korvid_sim::LyraSimRequest;

// The display text of the 16 uuid bytes that viewtag() sends. The two must agree, because the
// simulator names the device after the text it derives from those bytes.
const char kView[] = "01020304.05060708.090a.0b:0c:0d:0e:0f:10";

// Copies the word in the host's byte order, whatever its alignment. The caller makes sure that off
// + 4 lies within b.
uint32_t get32(const std::string &b, size_t off)
{
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

void put32(std::string &b, size_t off, uint32_t v)
{
    std::memcpy(&b[off], &v, 4);
}

// One driver thread: answers each request with problem rpc + 1 and the body
// echoed, after `edit` had its say on the reply; returns the error that ended it.
using Edit = std::function<void(std::string &reply)>;

// Each exchange does two jobs: it carries the reply to the previous request and then waits for the
// next one. The first has nothing to answer, so it sends 20 zero bytes, which the simulator takes
// as "no reply". The loop ends only when an exchange fails.
int serve(platform_dev_t *dev, const Edit &edit = nullptr)
{
    std::string buf(8800, '\0');
    size_t send = 20;
    for (;;) {
        size_t n = 0;
        int rc = platform_dev_ioctl_direct(dev, kLyraRequestCode, &buf[0], send, buf.size(), &n);
        if (rc == EOVERFLOW) {
            // On EOVERFLOW word 0 holds the buffer size needed, not a request. A size the buffer
            // already has would repeat the same exchange for ever, so it ends the client instead.
            uint32_t need = get32(buf, 0);
            if (need <= buf.size())
                return EOVERFLOW;
            // Growing also clears the buffer, so the repeated exchange again sends 20 zero bytes
            // and is not mistaken for a reply.
            buf.assign(need, '\0');
            send = 20;
            continue;
        }
        if (rc)
            return rc;
        std::string req(buf, 0, n);
        // Word 1 is the header length and word 3 the body length; the body starts where the header
        // ends.
        uint32_t hl = get32(req, 4), len = get32(req, 12);
        std::string reply = req.substr(0, hl) + req.substr(hl, len);
        put32(reply, 8, get32(req, 8) + 1);
        if (edit)
            edit(reply);
        // A reply shorter than 20 bytes is sent as 20, so the bytes after it must be zeros and not
        // remains of the request.
        std::fill(buf.begin(), buf.end(), '\0');
        std::memcpy(&buf[0], reply.data(), reply.size());
        send = std::max<size_t>(reply.size(), 20);
    }
}

// A control-device exchange carrying MKVIEWTAG (7) or RMVIEWTAG (8) of tag.
int viewtag(platform_dev_t *ctl, uint32_t cmd, const std::string &tag, uint32_t *status)
{
    // The layout is a 44-byte block, the command record, then the text. For command 7 and tag "v1"
    // the record is at 44, the text at 152 and the whole buffer has 155 bytes.
    const uint32_t rec = 44, size = cmd == 7 ? 108 : 12, text = rec + size;
    std::string b(text + tag.size() + 1, '\0');
    put32(b, 0, cmd);
    put32(b, 32, size);
    put32(b, 36, rec);
    // The record opens with a text descriptor of three words: offset of the text, its length, and
    // the size of its buffer with the terminator.
    put32(b, rec, text);
    put32(b, rec + 4, static_cast<uint32_t>(tag.size()));
    put32(b, rec + 8, static_cast<uint32_t>(tag.size() + 1));
    std::memcpy(&b[text], tag.data(), tag.size());
    if (cmd == 7) {
        // kView in its memory form.
        const unsigned char u[16] = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
        std::memcpy(&b[rec + 60], u, 16);
    }
    std::string out(b.size(), '\0');
    size_t n;
    int rc = platform_dev_ioctl(ctl, kLyraControlCode, b.data(), b.size(), &out[0], out.size(), &n);
    *status = rc == 0 && n >= 44 ? get32(out, 40) : 0xFFFFFFFFu;
    return rc;
}

class LyraRequestTest : public korvid_test::SandboxTest {
protected:
    void TearDown() override
    {
        // Stopping twice does no harm, so a test may have stopped the simulator itself.
        sim_.stop();
        SandboxTest::TearDown();
    }
    const std::string name_ = std::string("\\\\.\\lyra_lpc\\") + kView;
    LyraSim sim_;
};

TEST_F(LyraRequestTest, ViewTagsCreateAndRemoveTheDevice)
{
    ASSERT_EQ(sim_.start(), 0);
    platform_dev_t *ctl, *dev;
    ASSERT_EQ(platform_dev_open("\\\\.\\lyra_specdev", &ctl), 0);
    uint32_t st;
    ASSERT_EQ(viewtag(ctl, 7, "v1", &st), 0);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(sim_.request_devices(), std::set<std::string>{kView});
    ASSERT_EQ(platform_dev_open(name_.c_str(), &dev), 0);
    platform_dev_close(dev);
    ASSERT_EQ(viewtag(ctl, 8, "v1", &st), 0);
    EXPECT_EQ(st, 0u);
    EXPECT_TRUE(sim_.request_devices().empty());
    // The command's answer is held back until the acceptor has closed its listener, so the name
    // can be tested at once without polling.
    EXPECT_EQ(platform_dev_open(name_.c_str(), &dev), ENOENT) << "gone when RMVIEWTAG returns";
    // The registering connection's close takes the device with the tag.
    ASSERT_EQ(viewtag(ctl, 7, "v1", &st), 0);
    EXPECT_EQ(sim_.request_devices().size(), 1u);
    platform_dev_close(ctl);
    // A close sends no command that could be waited for, so this polls for up to 500 times 2 ms,
    // about a second.
    for (int i = 0; i < 500 && !sim_.request_devices().empty(); ++i)
        usleep(2000);
    EXPECT_TRUE(sim_.request_devices().empty());
}

TEST_F(LyraRequestTest, RequestsReachWaitingExchangesAndRepliesTheirCallers)
{
    ASSERT_EQ(sim_.add_request_device(kView), 0);
    platform_dev_t *dev;
    ASSERT_EQ(platform_dev_open(name_.c_str(), &dev), 0);
    std::vector<std::thread> ts;
    std::vector<int> ended(3, -1);
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&, i] { ended[i] = serve(dev); });
    // Until three exchanges are parked the record could be incomplete, and the loop below would
    // pass on fewer than three.
    ASSERT_TRUE(sim_.wait_waiting(3, 5000));
    for (const auto &x : sim_.exchanges()) {
        EXPECT_EQ(x.code, kLyraRequestCode);
        EXPECT_EQ(x.size, 8800u);
        EXPECT_EQ(x.bytes, std::string(20, '\0'));
    }
    // Several at once, tagged (24, 28) and untagged (20); each reply finds its caller.
    std::vector<uint64_t> tickets;
    for (uint32_t i = 0; i < 6; ++i) {
        LyraSimRequest r;
        r.rpc = 100 + i;
        r.body = "body" + std::to_string(i);
        // Gives 20, 24, 28, 20, 24, 28. A 20-byte header has no room for a tag, so request 3 is
        // held back until the reply to request 0 is in.
        r.header_length = i % 3 == 0 ? 20 : (i % 3 == 1 ? 24 : 28);
        tickets.push_back(sim_.send(r));
        ASSERT_NE(tickets.back(), 0u);
    }
    for (uint32_t i = 0; i < 6; ++i) {
        LyraSimReply rep;
        ASSERT_EQ(sim_.wait(tickets[i], 5000, &rep), 0);
        EXPECT_EQ(rep.problem, 101 + i);
        EXPECT_EQ(rep.body, "body" + std::to_string(i));
        EXPECT_EQ(rep.length, rep.body.size());
        EXPECT_EQ(rep.header.size(), i % 3 == 0 ? 20u : (i % 3 == 1 ? 24u : 28u));
    }
    // The ticket is looked up before the reply is written, so a null reply is fine for one already
    // collected.
    EXPECT_EQ(sim_.wait(tickets[0], 10, nullptr), ENOENT) << "collected once";
    EXPECT_TRUE(sim_.protocol_errors().empty());
    // Removal answers the waiting exchanges and fails what is pending.
    ASSERT_TRUE(sim_.wait_waiting(3, 5000));
    EXPECT_EQ(sim_.remove_request_device(kView), 0);
    // With no device left the empty view name finds none, and send gives ticket 0.
    EXPECT_EQ(sim_.send(LyraSimRequest()), 0u);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(ended, std::vector<int>(3, ECANCELED));
    platform_dev_close(dev);
}

TEST_F(LyraRequestTest, OversizeRequestsWaitForALargerBuffer)
{
    ASSERT_EQ(sim_.add_request_device(kView), 0);
    platform_dev_t *dev;
    ASSERT_EQ(platform_dev_open(name_.c_str(), &dev), 0);
    int ended = -1;
    std::thread t([&] { ended = serve(dev); });
    LyraSimRequest big;
    big.rpc = 1;
    // With its 24-byte header the request is 20000 bytes long, more than the client's first 8800.
    big.body = std::string(20000 - 24, 'b');
    LyraSimReply rep;
    ASSERT_EQ(sim_.call(big, 5000, &rep), 0);
    EXPECT_EQ(rep.body, big.body);
    auto xs = sim_.exchanges();
    // One request takes three exchanges: the first wait with 8800 bytes, the repeated wait with
    // 20000, and the one that carries the reply.
    ASSERT_GE(xs.size(), 3u);
    EXPECT_EQ(xs[1].size, 20000u) << "the buffer grew to word 0";
    EXPECT_EQ(xs[1].bytes, std::string(20, '\0'));
    // A forced size word that does not grow the buffer ends the client that
    // got it; another waiting exchange takes the request.
    int ended2 = -1;
    std::thread t2([&] { ended2 = serve(dev); });
    // Two clients must wait, because the forced size ends whichever is offered the request first.
    ASSERT_TRUE(sim_.wait_waiting(2, 5000));
    LyraSimRequest stuck;
    stuck.rpc = 2;
    // 100 is less than either client's buffer, so serve() gives up with EOVERFLOW. The simulator
    // forces the size once, and the next client gets the request itself.
    stuck.overflow_size = 100;
    ASSERT_EQ(sim_.call(stuck, 5000, &rep), 0);
    EXPECT_EQ(rep.problem, 3u);
    EXPECT_EQ(sim_.waiting(), 1);
    sim_.remove_request_device();
    t.join();
    t2.join();
    // Which client met the forced size depends on the order they parked in, so the results are
    // compared as a set.
    EXPECT_EQ(std::set<int>({ended, ended2}), std::set<int>({EOVERFLOW, ECANCELED}));
    platform_dev_close(dev);
}

TEST_F(LyraRequestTest, StopEndsDevicesStillPresent)
{
    ASSERT_EQ(sim_.add_request_device(kView), 0);
    EXPECT_EQ(sim_.add_request_device(kView), EEXIST);
    platform_dev_t *dev;
    ASSERT_EQ(platform_dev_open(name_.c_str(), &dev), 0);
    int ended = -1;
    std::thread t([&] { ended = serve(dev); });
    ASSERT_TRUE(sim_.wait_waiting(1, 5000));
    // start() was not called here; a request device alone is enough for stop() to have work to do.
    sim_.stop();
    t.join();
    EXPECT_EQ(ended, ECANCELED);
    EXPECT_TRUE(sim_.request_devices().empty());
    platform_dev_close(dev);
}

TEST_F(LyraRequestTest, ChangedHeaderWordsAreProtocolErrors)
{
    // Each case adds one to a single byte of an otherwise correct reply and names a piece of the
    // error text expected for it.
    struct Case {
        uint32_t header_length;
        size_t offset; // byte changed in the reply
        const char *error;
    };
    const Case cases[] = {
        {24, 0, "word 0 changed"},
        {24, 4, "word 1 changed"},
        {24, 16, "word 4 changed"},
        {24, 20, "tag changed"},
        {28, 25, "past the tag changed"},
        {24, 12, "past the 24 bytes sent"}, // the reply length
    };
    for (const auto &c : cases) {
        // Errors are kept with the device, so a new device for each case starts with an empty
        // list. They must be read before the device is removed.
        ASSERT_EQ(sim_.add_request_device(kView), 0);
        platform_dev_t *dev;
        ASSERT_EQ(platform_dev_open(name_.c_str(), &dev), 0);
        std::thread t([&] {
            // Offset 20 alters the tag, so the reply is matched as the sole request in flight.
            // Offset 12 makes the length of an empty body 1, one byte past the 24 sent.
            serve(dev, [&](std::string &reply) { reply[c.offset] = static_cast<char>(reply[c.offset] + 1); });
        });
        LyraSimRequest r;
        r.header_length = c.header_length;
        LyraSimReply rep;
        EXPECT_EQ(sim_.call(r, 5000, &rep), 0) << c.error; // the only request: matched even so
        auto errs = sim_.protocol_errors();
        bool found = false;
        for (const auto &e : errs)
            found = found || e.find(c.error) != std::string::npos;
        EXPECT_TRUE(found) << c.error;
        sim_.remove_request_device();
        t.join();
        platform_dev_close(dev);
    }
}

TEST_F(LyraRequestTest, RawRequestsGoAsTheyAre)
{
    ASSERT_EQ(sim_.add_request_device(kView), 0);
    platform_dev_t *dev;
    ASSERT_EQ(platform_dev_open(name_.c_str(), &dev), 0);
    std::thread t([&] {
        // The echo of a 16-byte header is too short for an exchange, so the reply is brought to 20
        // bytes with header length 16 and no body.
        serve(dev, [&](std::string &reply) {
            reply.resize(20);
            put32(reply, 4, 16);
            put32(reply, 12, 0);
        });
    });
    std::string raw(20, '\0');
    put32(raw, 0, 20);
    put32(raw, 4, 16); // header shorter than its words
    put32(raw, 8, 7);
    LyraSimRequest r;
    r.raw = raw;
    LyraSimReply rep;
    ASSERT_EQ(sim_.call(r, 5000, &rep), 0);
    EXPECT_EQ(rep.problem, 8u);
    // Word 1 says 16, but the simulator counts at least the five header words as header.
    EXPECT_EQ(rep.header.size(), 20u);
    EXPECT_TRUE(sim_.protocol_errors().empty());
    sim_.remove_request_device();
    t.join();
    platform_dev_close(dev);
}

} // namespace
