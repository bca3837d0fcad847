// The driver request channel against the driver simulator in this process,
// with real driver threads and the recording fake of the name-space entry
// points.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TNAgent_LYRA_Request_Handler_Win.h"
#include "TNAgent_LYRA_Thread_Win.h"
#include "ks/imsg.h"
#include "ns/TNAgent_LYRA_AbstractOp.h"
#include "ns_rpc_fake.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Win.h"
#include "odfs/xdr/view_xdr.h"
#include "sim/lyra_sim.h"
#include "support/test_support.h"

namespace {

using korvid_sim::LyraSim;
using korvid_sim::LyraSimReply;
using korvid_sim::LyraSimRequest;

const int kWaitMs = 10000;
const char kLine113[] = "Failure processing LPC via LYRA";

// Everything printed as an error, kept while a test runs.
std::mutex g_err_mutex;
std::string g_err;

void keep_error(void *, const char *text)
{
    std::lock_guard<std::mutex> hold(g_err_mutex);
    g_err += text;
}

std::string printed_errors()
{
    std::lock_guard<std::mutex> hold(g_err_mutex);
    return g_err;
}

// Polls a condition for up to kWaitMs.
template <class F> bool eventually(F f)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

view_hdr_req_t request_header(uint32_t xid)
{
    view_hdr_req_t h;
    memset(&h, 0, sizeof h);
    h.value = 7;
    h.xid = xid;
    h.view.time_low = 0x11223344u;
    h.bhandle.build_session = 5;
    return h;
}

// A Getattr body: the whole record, or only its first `cut` bytes.
std::string getattr_body(uint32_t xid, uint32_t dbid, size_t cut = SIZE_MAX)
{
    view_getattr_req_t req;
    memset(&req, 0, sizeof req);
    req.hdr = request_header(xid);
    req.file.dbid = dbid;
    req.file.vob.time_low = 0xabcdef01u;
    char buf[512];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_TRUE(xdr_view_getattr_req_t(&x, &req));
    std::string out(buf, xdr_getpos(&x));
    xdr_destroy(&x);
    return out.substr(0, std::min(cut, out.size()));
}

std::string header_body(uint32_t xid)
{
    view_hdr_req_t h = request_header(xid);
    char buf[128];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_TRUE(xdr_view_hdr_req_t(&x, &h));
    std::string out(buf, xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

// The reply header (xid, status) of an encoded reply body.
view_hdr_reply_t reply_header(const std::string &body)
{
    view_hdr_reply_t h;
    memset(&h, 0, sizeof h);
    XDR x;
    xdrmem_create(&x, const_cast<char *>(body.data()), static_cast<u_int>(body.size()), XDR_DECODE);
    EXPECT_TRUE(xdr_view_hdr_reply_t(&x, &h));
    xdr_destroy(&x);
    return h;
}

std::string words(std::initializer_list<uint32_t> w)
{
    std::string s;
    for (uint32_t v : w)
        s.append(reinterpret_cast<const char *>(&v), sizeof v);
    return s;
}

uint32_t word_at(const std::string &s, size_t index)
{
    uint32_t w = 0;
    if (s.size() >= 4 * (index + 1))
        memcpy(&w, s.data() + 4 * index, sizeof w);
    return w;
}

class ChannelTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        korvid_test::SandboxTest::SetUp();
        ns_fake::reset();
        {
            std::lock_guard<std::mutex> hold(g_err_mutex);
            g_err.clear();
        }
        imsg_get_redirect_info(&saved_out_, &saved_out_arg_, &saved_err_, &saved_err_arg_);
        imsg_redirect_output(saved_out_, saved_out_arg_, keep_error, nullptr);
        ASSERT_EQ(tbs_str_to_uuid("0badcafe.12345678.9abc.de:f0:12:34:56:78", &view_), 0);
        char text[64];
        view_text_ = tbs_uuid_to_str(&view_, text);
        ASSERT_EQ(sim_.start(), 0);
        ASSERT_EQ(manager_.initialize(0), 0);
    }

    void TearDown() override
    {
        if (handler_)
            handler_->stop_listening();
        if (!terminated_) {
            manager_.set_should_exit();
            manager_.terminate();
        }
        handler_.reset();
        sim_.remove_request_device(view_text_); // when a test left it
        sim_.stop();
        imsg_redirect_output(saved_out_, saved_out_arg_, saved_err_, saved_err_arg_);
        ns_fake::reset();
        korvid_test::SandboxTest::TearDown();
    }

    // Starts the handler with this "tarnNumLyra" (none: the default).
    int start(const char *num_lyra, bool with_device = true)
    {
        if (with_device) {
            EXPECT_EQ(sim_.add_request_device(view_text_), 0);
        }
        std::string conf = path("tarn.conf");
        std::ofstream(conf) << (num_lyra ? std::string("tarnNumLyra=") + num_lyra + "\n" : "");
        config_ = TNAgent_Config::from_file(conf);
        handler_.reset(new TNAgent_LYRA_Request_Handler_Win(view_, config_.get(), &manager_));
        return handler_->start_listening();
    }

    LyraSimReply call(const LyraSimRequest &req)
    {
        LyraSimReply r;
        EXPECT_EQ(sim_.call(req, kWaitMs, &r, view_text_), 0);
        return r;
    }

    LyraSim sim_;
    TNAgent_Thread_Manager_Win manager_;
    std::unique_ptr<TNAgent_Config> config_;
    std::unique_ptr<TNAgent_LYRA_Request_Handler_Win> handler_;
    tbs_uuid_t view_;
    std::string view_text_;
    bool terminated_ = false;
    imsg_append_proc_t saved_out_ = nullptr, saved_err_ = nullptr;
    void *saved_out_arg_ = nullptr, *saved_err_arg_ = nullptr;
};

TEST_F(ChannelTest, ThreadCountFromConfiguration)
{
    struct Case {
        const char *value;
        int threads;
    } cases[] = {{"0", 0}, {"x", 0}, {"3", 3}};
    TNAgent_Thread_Manager_Base::Counts before = manager_.counts();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(start(c.value), 0);
        EXPECT_TRUE(handler_->is_open());
        if (c.threads > 0) {
            ASSERT_TRUE(sim_.wait_waiting(c.threads, kWaitMs, view_text_));
            // Each thread's first exchange: a zero header in 8800 bytes.
            auto ex = sim_.exchanges(view_text_);
            ASSERT_EQ(ex.size(), static_cast<size_t>(c.threads));
            for (const auto &e : ex) {
                EXPECT_EQ(e.code, TNA_LYRA_IOCTL_CODE);
                EXPECT_EQ(e.size, TNA_LYRA_INITIAL_SIZE);
                EXPECT_EQ(e.bytes, std::string(20, '\0'));
            }
        } else {
            TNAgent_Thread_Manager_Base::Counts n = manager_.counts();
            EXPECT_EQ(n.live + n.pending, before.live + before.pending);
        }
        handler_->stop_listening();
        handler_->stop_listening(); // again: nothing
        EXPECT_FALSE(handler_->is_open());
        EXPECT_TRUE(eventually([&] { return sim_.connections(view_text_) == 0; }));
        EXPECT_EQ(sim_.remove_request_device(view_text_), 0);
    }
    EXPECT_EQ(printed_errors().find(kLine113), std::string::npos);
}

TEST_F(ChannelTest, AbsentDeviceIs20001)
{
    TNAgent_Thread_Manager_Base::Counts before = manager_.counts();
    EXPECT_EQ(start("3", false), TNA_E_FAILED);
    EXPECT_FALSE(handler_->is_open());
    handler_->stop_listening();
    TNAgent_Thread_Manager_Base::Counts after = manager_.counts();
    EXPECT_EQ(after.pending + after.live, before.pending + before.live);
}

// One row per request shape; the problem code and reply length the driver
// gets, and whether any entry point was called.
TEST_F(ChannelTest, RequestsAndTheirReplies)
{
    ASSERT_EQ(start("1"), 0);
    ns_fake::Script getattr;
    getattr.status = 0;
    getattr.file.dbid = 77;
    ns_fake::script("ns_getattr", getattr);

    std::string full = getattr_body(0x5151, 77);
    struct Case {
        const char *what;
        LyraSimRequest req;
        uint32_t problem;
        int reply_status; // -1: no reply body
        bool calls;
    };
    auto make = [](uint32_t rpc, std::string body) {
        LyraSimRequest r;
        r.rpc = rpc;
        r.body = std::move(body);
        return r;
    };
    auto raw = [](std::string bytes) {
        LyraSimRequest r;
        r.raw = std::move(bytes);
        return r;
    };
    std::string hdr = header_body(9);
    std::vector<Case> cases = {
        {"null", make(0, ""), 0, -1, false},
        {"unknown rpc", make(42, hdr), 3, -1, false},
        {"unknown rpc, truncated header", make(42, hdr.substr(0, 10)), 3, -1, false},
        {"truncated body", make(108, getattr_body(0x5151, 77, full.size() - 6)), 4, 1001, false},
        {"getattr", make(108, full), 0, 0, true},
        {"header length 16", raw(words({36, 16, 108, 16, 8192}) + std::string(16, 'a')), 4, -1, false},
        {"header past the bytes", raw(words({40, 100, 108, 0, 8192}) + std::string(20, 'b')), 4, -1, false},
        {"body past the bytes", raw(words({40, 20, 108, 21, 8192}) + std::string(20, 'c')), 4, -1, false},
        {"room above the buffer", [&] {
             LyraSimRequest r = make(108, full);
             r.reply_room = 0xFFFFFFFFu;
             return r;
         }(), 0, 0, true},
        {"header length 28", [&] {
             LyraSimRequest r = make(108, full);
             r.header_length = 28;
             return r;
         }(), 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ns_fake::reset();
        ns_fake::script("ns_getattr", getattr);
        size_t errors = sim_.protocol_errors(view_text_).size();
        LyraSimReply r = call(c.req);
        // A malformed header goes back as it came, which the driver may
        // well find malformed; everything else must be sound.
        if (c.req.raw.empty()) {
            EXPECT_EQ(sim_.protocol_errors(view_text_).size(), errors);
        }
        EXPECT_EQ(r.problem, c.problem);
        if (c.reply_status < 0) {
            EXPECT_EQ(r.length, 0u);
        } else {
            ASSERT_GE(r.length, 8u);
            view_hdr_reply_t h = reply_header(r.body);
            EXPECT_EQ(h.xid, 0x5151u);
            EXPECT_EQ(h.status, c.reply_status);
        }
        EXPECT_EQ(ns_fake::calls().size(), c.calls ? 1u : 0u);
        if (!c.req.raw.empty()) {
            // The header comes back as far as it arrived, at least 20 bytes.
            ASSERT_GE(r.header.size(), 20u);
            EXPECT_EQ(word_at(r.header, 0), word_at(c.req.raw, 0));
            EXPECT_EQ(word_at(r.header, 1), word_at(c.req.raw, 1));
            EXPECT_EQ(word_at(r.header, 4), word_at(c.req.raw, 4));
        } else {
            EXPECT_EQ(r.header.size(), c.req.header_length);
        }
    }
}

// A reply room beyond the buffer is cut to what follows the header: a
// reply that does not fit fails to encode instead of running past the
// buffer.
TEST_F(ChannelTest, ReplyRoomStaysInsideTheBuffer)
{
    ASSERT_EQ(start("1"), 0);
    ns_fake::Script paths;
    paths.text = std::string(1000, 'p');
    paths.text2 = std::string(1000, 'q');
    ns_fake::script("ns_gpath", paths);
    view_gpath_req_t req;
    memset(&req, 0, sizeof req);
    req.hdr = request_header(61);
    req.room1 = 1024;
    req.room2 = 1024;
    char buf[256];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_view_gpath_req_t(&x, &req));
    LyraSimRequest r;
    r.rpc = 15;
    r.body.assign(buf, xdr_getpos(&x));
    xdr_destroy(&x);
    r.reply_room = 0xFFFFFFFFu;
    for (uint32_t header_length : {24u, 8000u}) {
        SCOPED_TRACE(header_length);
        r.header_length = header_length;
        LyraSimReply reply = call(r);
        // Two 1000-byte paths fit behind a 24-byte header, not in the 800
        // bytes behind one of 8000.
        EXPECT_EQ(reply.problem, header_length == 24 ? 0u : 5u);
        EXPECT_LE(reply.length, TNA_LYRA_INITIAL_SIZE - header_length);
    }
}

// A request larger than the buffers: both grow to its size, the next
// exchange carries no reply, then the reply goes down as usual.
TEST_F(ChannelTest, BuffersGrowToTheSizeAsked)
{
    ASSERT_EQ(start("1"), 0);
    ASSERT_TRUE(sim_.wait_waiting(1, kWaitMs, view_text_));
    LyraSimRequest req;
    req.rpc = 108;
    // A Getattr padded to 20000 bytes with the header: the record decodes
    // from the front of the body.
    req.body = getattr_body(3, 4);
    req.body.resize(20000 - 24, '\0');
    LyraSimReply r = call(req);
    EXPECT_EQ(r.problem, 0u);
    EXPECT_EQ(reply_header(r.body).xid, 3u);
    // The exchange answered EOVERFLOW, one with no reply in the grown
    // buffers, then the one that carries the reply.
    ASSERT_TRUE(eventually([&] { return sim_.exchanges(view_text_).size() >= 3; }));
    auto ex = sim_.exchanges(view_text_);
    EXPECT_EQ(ex[0].size, TNA_LYRA_INITIAL_SIZE);
    EXPECT_EQ(ex[1].size, 20000u);
    EXPECT_EQ(ex[1].bytes, std::string(20, '\0'));
    EXPECT_EQ(ex[2].size, 20000u);
    EXPECT_EQ(word_at(ex[2].bytes, 2), 0u);
}

// A size word that does not grow the buffers, or asks for more than 1 MiB,
// ends that thread through entry 113; the others go on serving.
TEST_F(ChannelTest, UnusableSizeEndsOnlyThatThread)
{
    ASSERT_EQ(start("3"), 0);
    uint32_t sizes[] = {TNA_LYRA_INITIAL_SIZE, TNA_LYRA_MAX_SIZE + 1};
    int lines = 0;
    for (uint32_t size : sizes) {
        SCOPED_TRACE(size);
        LyraSimRequest req;
        req.rpc = 0;
        req.overflow_size = size;
        LyraSimReply r = call(req);
        EXPECT_EQ(r.problem, 0u);
        lines++;
        ASSERT_TRUE(eventually([&] {
            std::string e = printed_errors();
            int n = 0;
            for (size_t at = e.find(kLine113); at != std::string::npos; at = e.find(kLine113, at + 1))
                n++;
            return n == lines;
        }));
    }
    // One thread is left, and it serves.
    LyraSimRequest req;
    req.rpc = 108;
    req.body = getattr_body(8, 8);
    EXPECT_EQ(call(req).problem, 0u);
    EXPECT_TRUE(eventually([&] { return sim_.waiting(view_text_) == 1; }));
}

// Five requests are in the entry points at once: the fake holds each until
// all five arrived.
TEST_F(ChannelTest, ThreadsServeConcurrently)
{
    ASSERT_EQ(start("5"), 0);
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool all = true;
    ns_fake::set_hook([&](const ns_fake::Call &) {
        std::unique_lock<std::mutex> hold(m);
        arrived++;
        cv.notify_all();
        if (!cv.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return arrived >= 5; }))
            all = false;
    });
    std::vector<uint64_t> tickets;
    for (uint32_t i = 0; i < 5; i++) {
        LyraSimRequest req;
        req.rpc = 108;
        req.body = getattr_body(100 + i, i);
        tickets.push_back(sim_.send(req, view_text_));
        ASSERT_NE(tickets.back(), 0u);
    }
    for (uint32_t i = 0; i < 5; i++) {
        LyraSimReply r;
        ASSERT_EQ(sim_.wait(tickets[i], kWaitMs, &r), 0);
        EXPECT_EQ(r.problem, 0u);
        EXPECT_EQ(reply_header(r.body).xid, 100 + i);
    }
    std::lock_guard<std::mutex> hold(m);
    EXPECT_TRUE(all);
    EXPECT_EQ(arrived, 5);
    ns_fake::set_hook(nullptr);
}

// Stopping with every thread waiting: all end through 995 (nothing is
// printed) and the device is closed once the last thread let go of it.
TEST_F(ChannelTest, StopEndsWaitingThreads)
{
    ASSERT_EQ(start("3"), 0);
    ASSERT_TRUE(sim_.wait_waiting(3, kWaitMs, view_text_));
    handler_->stop_listening();
    manager_.set_should_exit();
    manager_.terminate();
    terminated_ = true;
    EXPECT_EQ(manager_.counts().live, 0);
    EXPECT_TRUE(eventually([&] { return sim_.connections(view_text_) == 0; }));
    EXPECT_EQ(printed_errors().find(kLine113), std::string::npos);
}

// The threads' own result: 995 after a cancel, also for a thread between
// two exchanges; the device closes after the last of them.
TEST_F(ChannelTest, ExecuteEndsWith995)
{
    ASSERT_EQ(sim_.add_request_device(view_text_), 0);
    platform_dev_t *raw = nullptr;
    ASSERT_EQ(platform_dev_open(TNAgent_LYRA_Request_Handler_Win::device_name(view_).c_str(), &raw), 0);
    tna_lyra_device dev(raw, platform_dev_close);
    std::vector<std::unique_ptr<TNAgent_LYRA_Thread_Win>> threads;
    std::vector<std::thread> runners;
    std::vector<int> results(3, -1);
    for (int i = 0; i < 3; i++)
        threads.emplace_back(new TNAgent_LYRA_Thread_Win(dev, &manager_));
    for (int i = 0; i < 2; i++)
        runners.emplace_back([&, i] { results[i] = threads[i]->execute(); });
    ASSERT_TRUE(sim_.wait_waiting(2, kWaitMs, view_text_));
    platform_dev_cancel(dev.get());
    dev.reset();
    for (auto &t : runners)
        t.join();
    // One that starts only after the cancel.
    results[2] = threads[2]->execute();
    EXPECT_EQ(results, std::vector<int>(3, TNA_LYRA_ERROR_ABORTED));
    EXPECT_TRUE(eventually([&] { return sim_.connections(view_text_) == 0; }));
    EXPECT_EQ(printed_errors().find(kLine113), std::string::npos);
}

// The header checks alone, on a buffer with nothing behind it.
TEST(ChannelServe, ShortBufferIsAnsweredWithItsHeader)
{
    TNAgent_LYRA_Thread_Win thread(nullptr);
    std::vector<char> call(TNA_LYRA_INITIAL_SIZE, '\x5a'), reply(TNA_LYRA_INITIAL_SIZE, '\x77');
    std::string got = words({12, 30, 0});
    memcpy(call.data(), got.data(), got.size());
    size_t n = thread.serve(call.data(), got.size(), reply.data(), call.size());
    ASSERT_EQ(n, 20u);
    std::string back(reply.data(), n);
    EXPECT_EQ(back, words({12, 30, 4, 0, 0}));
}

} // namespace
