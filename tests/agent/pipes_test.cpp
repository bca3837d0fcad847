// Request channels and the connection handler: the standard-stream framing,
// then a connection handler on a private thread manager served through the
// client simulator.
#include "agent_test_util.h"
#include "odfs/tarn_agent/TNAgent_Conn_Handler_Win.h"
#include "odfs/tarn_agent/TNAgent_Request_Handler_Base.h"
#include "odfs/tarn_agent/TNAgent_Request_Handler_Win.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "TNAgent_Test_Op.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Win.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "platform/objname.h"
#include "sim/client_sim.h"
#include "support/test_support.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvid_sim::ClientSim;

const char *kUuid = "11223344.55667788.99aa.bb:cc:dd:ee:ff:00";

TEST(StdStreamFraming, RequestIsTheTrimmedLinesAfterTheFirst)
{
    struct Case {
        std::string in, want;
    } cases[] = {
        {"only the first line\n", ""},
        {"", ""},
        {"<ignored>\n  <Echo>\n\t<a x=\"1\"/> \r\n</Echo>\n", "<Echo><a x=\"1\"/></Echo>"},
        {"x\r\n<A/>", "<A/>"},
        // One long line, well past a small line buffer.
        {"x\n<A t=\"" + std::string(100000, 'q') + "\"/>\n", "<A t=\"" + std::string(100000, 'q') + "\"/>"},
    };
    for (const Case &c : cases) {
        std::istringstream in(c.in);
        std::string text = "stale";
        EXPECT_EQ(TNAgent_Request_Handler_Base::read_request(in, text), 0);
        EXPECT_EQ(text, c.want);
    }
}

TEST(StdStreamFraming, ReplyIsLengthBodyAndZero)
{
    for (std::string body : {std::string(), std::string("<R status-code=\"0\"/>")}) {
        std::ostringstream out;
        EXPECT_EQ(TNAgent_Request_Handler_Base::send_response(out, body), 0);
        EXPECT_EQ(out.str(), std::to_string(body.size()) + "\n" + body + "0\n");
        std::string parsed;
        EXPECT_EQ(korvid_sim::client_parse_stdout(out.str(), &parsed), 0);
        EXPECT_EQ(parsed, body);
    }
}

// Test operations plus "<Empty/>", whose reply is empty.
class EmptyOp : public TNAgent_Test_Op {
public:
    EmptyOp() : TNAgent_Test_Op("Empty", "", 0) {}
    std::string &get_response(std::string &out) override
    {
        out.clear();
        return out;
    }
};

TNAgent_AbstractOp *create_op(const std::string &request, const std::string &storage, int *status)
{
    if (request == "<Empty/>")
        return new EmptyOp;
    return TNAgent_Test_Op::factory()->create(request, storage, status);
}

const TNAgent_Op_Factory kFactory = {create_op, nullptr, nullptr, nullptr, nullptr};

class Pipes : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        kFactory_.error_response = TNAgent_Test_Op::factory()->error_response;
        tna_set_op_factory(&kFactory_);
        view_.reset(TNAgent_View::create_new(path("stg"), path("cache"), kUuid, "vw", "unix", "tarn", 0));
        ASSERT_EQ(manager_.initialize(4), 0);
        handler_.reset(new TNAgent_Conn_Handler_Win(view_.get(), &manager_));
        ASSERT_EQ(handler_->start(), 0);
    }
    void TearDown() override
    {
        stop();
        tna_set_op_factory(nullptr);
        SandboxTest::TearDown();
    }
    void stop()
    {
        if (!handler_)
            return;
        manager_.set_should_exit();
        EXPECT_EQ(handler_->join(), 0);
        handler_.reset();
    }
    // A client on the listener that sends the bytes given (none, part of a
    // length word, or a word and part of its message) and then stalls.
    platform_chan_t stalled(const std::string &bytes = std::string())
    {
        platform_chan_t c = {-1, -1, -1, 0, 0, 0};
        // The handler's thread may not listen yet.
        EXPECT_TRUE(agent_test::eventually(
            [&] { return platform_connect(korvid_sim::client_listener_name(kUuid).c_str(), &c) == 0; }));
        if (!bytes.empty()) {
            EXPECT_EQ(korvid_sim::client_send_raw(&c, bytes), 0);
        }
        return c;
    }
    static std::string word(uint32_t n) { return std::string(reinterpret_cast<const char *>(&n), sizeof n); }
    // Whether the agent closed a listener client within the time (it never
    // writes to one).
    static bool dropped(platform_chan_t *c, int ms)
    {
        platform_chan_set_wait(c, -1, ms);
        char b;
        size_t got;
        return platform_chan_read(c, &b, 1, &got) == EPIPE;
    }
    unsigned events(TNAgent_Thread_Manager_Win::Pipe_Event e) { return manager_.pipe_events(e); }
    bool pipe_exists(const std::string &kind, const std::string &pid)
    {
        platform_chan_t c = {-1, -1, -1, 0, 0, 0};
        if (platform_connect(korvid_sim::client_pipe_name(kUuid, kind.c_str(), pid).c_str(), &c) != 0)
            return false;
        platform_chan_close(&c);
        return true;
    }
    TNAgent_Op_Factory kFactory_ = kFactory;
    TNAgent_Thread_Manager_Win manager_;
    std::unique_ptr<TNAgent_View> view_;
    std::unique_ptr<TNAgent_Conn_Handler_Win> handler_;
};

TEST_F(Pipes, EchoEmptyReplyAndErrorReply)
{
    ClientSim c(kUuid);
    ASSERT_EQ(c.connect(), 0);
    std::string reply;
    ASSERT_EQ(c.request("<Echo a=\"1\"/>", &reply), 0);
    EXPECT_EQ(reply, "<Echo a=\"1\"/>");
    // An empty reply is still three messages: "0\n", "", "0\n".
    ASSERT_EQ(c.request("<Empty/>", &reply), 0);
    EXPECT_EQ(reply, "");
    // A request that is no document still gets an answer.
    ASSERT_EQ(c.request("not xml", &reply), 0);
    EXPECT_NE(reply.find("status-code=\"20021\""), std::string::npos) << reply;
    ASSERT_EQ(c.request("<Fail status=\"20033\"/>", &reply), 0);
    EXPECT_NE(reply.find("status-code=\"20033\""), std::string::npos) << reply;
}

TEST_F(Pipes, MalformedLengthMessagesAreSkippedAndBodiesReadWhole)
{
    ClientSim c(kUuid);
    ASSERT_EQ(c.connect(), 0);
    for (const char *bad : {"1x\n", "no newline", "\n", "-5\n"})
        ASSERT_EQ(c.send_message(bad), 0);
    std::string body = "<Echo t=\"" + std::string(300000, 'z') + "\"/>";
    // The announced length only sizes the buffer: longer and shorter
    // bodies are taken as sent.
    ASSERT_EQ(c.send_message("3\n"), 0);
    ASSERT_EQ(c.send_message(body), 0);
    ASSERT_EQ(c.send_message("999999\nignored"), 0);
    ASSERT_EQ(c.send_message("<Echo/>"), 0);
    // Two workers: the replies come in the order the requests finish.
    std::string a, b;
    ASSERT_EQ(c.read_reply(&a), 0);
    ASSERT_EQ(c.read_reply(&b), 0);
    if (a.size() < b.size())
        std::swap(a, b);
    EXPECT_TRUE(a == body) << a.size();
    EXPECT_EQ(b, "<Echo/>");
}

TEST_F(Pipes, ARequestPastTheLimitIsRefusedAndEndsTheSession)
{
    ClientSim c(kUuid);
    ASSERT_EQ(c.connect(), 0);
    // Running when the oversized request arrives: its reply is still owed.
    ASSERT_EQ(c.send_request("<Sleep ms=\"150\"/>"), 0);
    std::string big = "<Echo t=\"" + std::string(tna_max_request_size, 'o') + "\"/>";
    ASSERT_EQ(c.send_message(std::to_string(big.size()) + "\n"), 0);
    // The agent may end the channel before the whole body went through.
    int sent = c.send_message(big);
    EXPECT_TRUE(sent == 0 || sent == EPIPE) << sent;
    std::string().swap(big);
    // Never read: the bytes after the oversized body are no request.
    c.send_request("<Echo after=\"1\"/>");
    std::vector<std::string> replies;
    std::string reply;
    int rc;
    while ((rc = c.read_reply(&reply, 10000)) == 0)
        replies.push_back(reply);
    EXPECT_EQ(rc, EPIPE) << "the session stays open";
    ASSERT_EQ(replies.size(), 2u);
    if (replies[0].find("<Sleep") != std::string::npos)
        std::swap(replies[0], replies[1]);
    EXPECT_NE(replies[0].find("status-code=\"20021\""), std::string::npos) << replies[0];
    EXPECT_NE(replies[1].find("<Sleep"), std::string::npos) << replies[1];
}

TEST_F(Pipes, SixtyThreeClientsAtOnceAreAllServed)
{
    const int n = 63;
    std::atomic<int> served{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i)
        ts.emplace_back([&, i] {
            ClientSim c(kUuid, "c" + std::to_string(i));
            std::string reply;
            std::string req = "<Echo n=\"" + std::to_string(i) + "\"/>";
            if (c.connect(20000) == 0 && c.request(req, &reply) == 0 && reply == req)
                ++served;
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(served.load(), n);
}

TEST_F(Pipes, AnnouncementsThatAreEmptyOddOrAbandonedDropOnlyThatClient)
{
    // A client that connects and leaves without a word.
    ASSERT_EQ(ClientSim::announce(kUuid, ""), 0);
    platform_chan_t gone = {-1, -1, -1, 0, 0, 0};
    ASSERT_EQ(platform_connect(korvid_sim::client_listener_name(kUuid).c_str(), &gone), 0);
    platform_chan_close(&gone);
    ASSERT_EQ(ClientSim::announce(kUuid, "a/b"), 0);
    ASSERT_EQ(ClientSim::announce(kUuid, std::string(65, '7')), 0);
    EXPECT_FALSE(pipe_exists("request", "a/b"));
    EXPECT_FALSE(pipe_exists("request", std::string(65, '7')));
    // The listener still serves, and a pid text with letters names the pipes as given.
    ClientSim c(kUuid, "pid-abc");
    ASSERT_EQ(c.connect(), 0);
    std::string reply;
    ASSERT_EQ(c.request("<Echo/>", &reply), 0);
    EXPECT_EQ(reply, "<Echo/>");
}

TEST_F(Pipes, ClosingWhileRequestsRunStillGetsEveryReply)
{
    ClientSim c(kUuid);
    ASSERT_EQ(c.connect(), 0);
    ASSERT_EQ(c.send_request("<Sleep ms=\"150\"/>"), 0);
    ASSERT_EQ(c.send_request("<Sleep ms=\"100\"/>"), 0);
    c.close_request();
    std::string a, b;
    ASSERT_EQ(c.read_reply(&a), 0);
    ASSERT_EQ(c.read_reply(&b), 0);
    EXPECT_NE(a.find("<Sleep"), std::string::npos);
    EXPECT_NE(b.find("<Sleep"), std::string::npos);
}

TEST_F(Pipes, ShutdownEndsEveryWaitAndRemovesTheListener)
{
    // One client idle in its request read, one announced that never opens
    // its request pipe, one stalled inside its announcement.
    ClientSim idle(kUuid, "idle");
    ASSERT_EQ(idle.connect(), 0);
    std::string reply;
    ASSERT_EQ(idle.request("<Echo/>", &reply), 0);
    ASSERT_EQ(ClientSim::announce(kUuid, "silent"), 0);
    ASSERT_TRUE(pipe_exists("response", "silent"));
    auto started = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    platform_chan_t c = {-1, -1, -1, 0, 0, 0};
    EXPECT_EQ(platform_connect(korvid_sim::client_listener_name(kUuid).c_str(), &c), ENOENT);
    EXPECT_FALSE(pipe_exists("request", "idle"));
    EXPECT_FALSE(pipe_exists("request", "silent"));
}

TEST_F(Pipes, ASecondHandlerForTheViewStopsItsManager)
{
    ASSERT_EQ(ClientSim::announce(kUuid, ""), 0); // the first one listens
    TNAgent_Thread_Manager_Win other;
    ASSERT_EQ(other.initialize(1), 0);
    TNAgent_Conn_Handler_Win second(view_.get(), &other);
    ASSERT_EQ(second.start(), 0);
    EXPECT_EQ(second.join(), 0);
    EXPECT_TRUE(other.should_exit());
    // The first one still serves.
    ClientSim c(kUuid);
    ASSERT_EQ(c.connect(), 0);
    std::string reply;
    ASSERT_EQ(c.request("<Echo/>", &reply), 0);
}

TEST_F(Pipes, AClientThatNeverOpensItsRequestPipeIsDroppedAfterTheLimit)
{
    TNAgent_Request_Handler_Win::set_connect_timeout_ms(200);
    ASSERT_EQ(ClientSim::announce(kUuid, "late"), 0);
    ASSERT_TRUE(agent_test::eventually([&] { return pipe_exists("response", "late"); }));
    // The client's thread gives up (20039), ends and takes its pipes along.
    EXPECT_TRUE(agent_test::eventually([&] { return !pipe_exists("request", "late") && !pipe_exists("response", "late"); }));
    TNAgent_Request_Handler_Win::set_connect_timeout_ms(0);
    // Others are served as before.
    ClientSim c(kUuid);
    ASSERT_EQ(c.connect(), 0);
    std::string reply;
    ASSERT_EQ(c.request("<Echo/>", &reply), 0);
}

TEST_F(Pipes, RequestsStillQueuedAtShutdownAreAnsweredAsShuttingDown)
{
    ClientSim c(kUuid);
    ASSERT_EQ(c.connect(), 0);
    // Four workers run at most three requests at once: the rest wait. The
    // sleeps outlast the set-up by far, so no worker frees up and takes a
    // queued request before the drain, even in a slow sanitizer build.
    const int running = 3;
    for (int i = 0; i < running; ++i)
        ASSERT_EQ(c.send_request("<Sleep ms=\"1500\"/>"), 0);
    ASSERT_EQ(c.send_request("<Echo/>"), 0);
    ASSERT_EQ(c.send_request("not xml"), 0);
    ASSERT_TRUE(agent_test::eventually([&] {
        TNAgent_Thread_Manager_Base::Counts n = manager_.counts();
        return n.foreground_running == running && n.foreground_queued == 2;
    }));
    // Draining first keeps the idle worker, which shutdown frees for any
    // work, from taking a queued request.
    manager_.drain_incomplete();
    manager_.set_should_exit();
    int cancelled = 0, slept = 0;
    std::string last;
    for (int i = 0; i < running + 2; ++i) {
        std::string reply;
        ASSERT_EQ(c.read_reply(&reply, 5000), 0);
        last += reply + "\n";
        if (reply.find("status-code=\"20026\"") != std::string::npos)
            ++cancelled;
        else if (reply.find("<Sleep") != std::string::npos)
            ++slept;
    }
    EXPECT_EQ(cancelled, 2) << last;
    EXPECT_EQ(slept, running);
}

TEST_F(Pipes, AnnouncementsAreReadSideBySideEachWithinItsOwnLimit)
{
    // Silent clients, clients stalled inside their message and one inside
    // its length word.
    std::vector<platform_chan_t> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(stalled());
    for (int i = 0; i < 5; ++i)
        held.push_back(stalled(word(10) + "123"));
    held.push_back(stalled(word(7).substr(0, 2)));
    // A prompt client is served at once, long before the 10 s limit.
    ClientSim prompt(kUuid, "prompt");
    std::string reply;
    ASSERT_EQ(prompt.connect(2000), 0);
    ASSERT_EQ(prompt.request("<Echo/>", &reply, 2000), 0);
    // A stalled announcement that goes on is taken whole.
    ASSERT_EQ(korvid_sim::client_send_raw(&held[3], "4567890"), 0);
    ClientSim late(kUuid, "1234567890");
    ASSERT_EQ(late.open_pipes(2000), 0);
    ASSERT_EQ(late.request("<Echo/>", &reply, 2000), 0);
    EXPECT_TRUE(dropped(&held[3], 2000)); // its instance is free again
    // The limit runs from each client's accept: one taken under a short
    // limit is dropped when it passes, and only that one.
    handler_->set_announce_limit_ms(200);
    platform_chan_t quick = stalled(word(10) + "1");
    EXPECT_TRUE(dropped(&quick, 5000));
    EXPECT_EQ(events(TNAgent_Thread_Manager_Win::PIPE_ANNOUNCE_TIMEOUT), 1u);
    for (size_t i = 0; i < held.size(); ++i) {
        if (i != 3) {
            EXPECT_FALSE(dropped(&held[i], 0)) << i;
        }
    }
    for (auto &c : held)
        platform_chan_close(&c);
    platform_chan_close(&quick);
}

TEST_F(Pipes, WhenEveryInstanceHoldsAnAnnouncementTheOldestMakesWay)
{
    // One silent client more than there are instances, then a prompt one:
    // each newcomer takes the place of the oldest.
    std::vector<platform_chan_t> silent;
    for (int i = 0; i < tna_listener_instances + 1; ++i)
        silent.push_back(stalled());
    ClientSim c(kUuid);
    std::string reply;
    ASSERT_EQ(c.connect(2000), 0);
    ASSERT_EQ(c.request("<Echo/>", &reply, 2000), 0);
    EXPECT_EQ(events(TNAgent_Thread_Manager_Win::PIPE_ANNOUNCE_DROPPED), 2u);
    EXPECT_TRUE(dropped(&silent[0], 2000));
    EXPECT_TRUE(dropped(&silent[1], 2000));
    for (size_t i = 2; i < silent.size(); ++i) {
        EXPECT_FALSE(dropped(&silent[i], 0)) << i;
    }
    for (auto &s : silent)
        platform_chan_close(&s);
}

TEST_F(Pipes, AClientThatTakesNoReplyLosesItsSessionAndOnlyIt)
{
    TNAgent_Request_Handler_Win::set_connect_timeout_ms(300);
    ClientSim stuck(kUuid, "stuck");
    ASSERT_EQ(stuck.connect(), 0);
    // Three foreground workers take the three requests; the replies, far
    // larger than the socket's buffer, are never read.
    std::string big = "<Echo>" + std::string(1 << 20, 'b') + "</Echo>";
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(stuck.send_request(big), 0);
    ClientSim other(kUuid, "other");
    ASSERT_EQ(other.connect(), 0);
    std::string reply;
    ASSERT_EQ(other.request("<Echo/>", &reply, 10000), 0);
    ASSERT_TRUE(agent_test::eventually([&] {
        TNAgent_Thread_Manager_Base::Counts n = manager_.counts();
        return n.foreground_running == 0 && n.foreground_queued == 0;
    }, 10000));
    // The first reply timed out; the two still owed failed at once instead
    // of each waiting the bound again.
    EXPECT_EQ(events(TNAgent_Thread_Manager_Win::PIPE_REPLY_TIMEOUT), 1u);
    // The stuck client's reply breaks off and its request pipe is closed.
    EXPECT_EQ(stuck.read_reply(&reply, 5000), EPIPE);
    EXPECT_TRUE(agent_test::eventually([&] { return stuck.send_request("<Echo/>") == EPIPE; }));
    ASSERT_EQ(other.request("<Echo n=\"2\"/>", &reply, 10000), 0);
    EXPECT_EQ(reply, "<Echo n=\"2\"/>");
    TNAgent_Request_Handler_Win::set_connect_timeout_ms(0);
}

TEST_F(Pipes, OpenListenerNamesATakenPipeAndAnOpenedOneServes)
{
    ASSERT_EQ(ClientSim::announce(kUuid, ""), 0); // the fixture's handler listens
    TNAgent_Thread_Manager_Win idle;
    TNAgent_Conn_Handler_Win second(view_.get(), &idle);
    std::string message;
    EXPECT_EQ(second.open_listener(message), 20010);
    char addr[256];
    ASSERT_EQ(platform_object_path(handler_->listener_name().c_str(), addr, sizeof addr), 0);
    EXPECT_EQ(message.rfind("Unable to create the pipe " + handler_->listener_name() + ": " + addr + ": ", 0), 0u)
        << message;

    const char *uuid2 = "99887766.55443322.1100.ff:ee:dd:cc:bb:aa";
    std::unique_ptr<TNAgent_View> view2(
        TNAgent_View::create_new(path("stg2"), path("cache2"), uuid2, "vw2", "unix", "tarn", 0));
    TNAgent_Thread_Manager_Win m2;
    ASSERT_EQ(m2.initialize(2), 0);
    TNAgent_Conn_Handler_Win third(view2.get(), &m2);
    ASSERT_EQ(third.open_listener(message), 0);
    EXPECT_EQ(message, "");
    ASSERT_EQ(third.start(), 0);
    ClientSim c(uuid2);
    std::string reply;
    EXPECT_EQ(c.connect(), 0);
    EXPECT_EQ(c.request("<Echo/>", &reply), 0);
    c.close();
    m2.set_should_exit();
    EXPECT_EQ(third.join(), 0);
}

} // namespace
