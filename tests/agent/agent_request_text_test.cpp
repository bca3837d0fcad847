// The tarn_agent program holds the request text of all its clients within
// one bound: many clients sending large requests at once wait for room in
// turn, a client that trickles its body holds its room no longer than the
// pipe wait, and a request the bound cannot hold is refused while its
// client's session goes on.
#include "agent_process.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

using namespace agent_proc;

const size_t kMiB = 1u << 20;
const size_t kBound = 8 * kMiB;

// An unknown request padded with whitespace after its root to size bytes.
std::string padded_request(const std::string &tx_id, size_t size)
{
    std::string text = "<NoSuchRequest version=\"1\" tx-id=\"" + tx_id + "\"/>";
    text.resize(size, ' ');
    return text;
}

std::string word(uint32_t n)
{
    return std::string(reinterpret_cast<const char *>(&n), sizeof n);
}

class AgentRequestText : public AgentProcess {
protected:
    // The agent on a new view with the request-text bound lowered; env
    // adds NAME=VALUE pairs.
    void start(std::vector<std::string> env = {})
    {
        env.push_back("KORVID_REQUEST_TEXT_BYTES=" + std::to_string(kBound));
        agent_.reset(new Agent(dir_, {path("stg"), "-trace_level", "2", "-trace_subsystem", "TNAGENT"},
                               mkview_input("vw"), "agent", env));
        ASSERT_EQ(first_reply(*agent_).status(), 0);
        ASSERT_TRUE(served());
    }
    void TearDown() override
    {
        if (agent_) {
            agent_->signal(SIGTERM);
            EXPECT_EQ(agent_->wait(), 0);
            agent_.reset();
        }
        AgentProcess::TearDown();
    }
    // The most request text the agent held at once, as its trace tells,
    // and how many bodies it found room for.
    size_t most_held(int *bodies)
    {
        const std::string key = " bytes (";
        size_t most = 0;
        *bodies = 0;
        for (const std::string &line : agent_test::lines_of(trace_text())) {
            if (line.find("Room for a request of ") == std::string::npos)
                continue;
            ++*bodies;
            size_t at = line.find(key);
            if (at != std::string::npos)
                most = std::max<size_t>(most, std::strtoull(line.c_str() + at + key.size(), nullptr, 10));
        }
        return most;
    }

    // A client that announces a body of announced bytes and sends only its
    // first bytes: its request and response channels.
    std::pair<platform_chan_t, platform_chan_t> stall(const std::string &pid, uint32_t announced)
    {
        platform_chan_t req = {-1, -1, -1, 0, 0, 0}, rsp = {-1, -1, -1, 0, 0, 0};
        EXPECT_EQ(ClientSim::announce(kUuid, pid), 0);
        EXPECT_TRUE(agent_test::eventually([&] {
            return platform_connect(korvid_sim::client_pipe_name(kUuid, "request", pid).c_str(), &req) == 0;
        }));
        EXPECT_TRUE(agent_test::eventually([&] {
            return platform_connect(korvid_sim::client_pipe_name(kUuid, "response", pid).c_str(), &rsp) == 0;
        }));
        std::string len = std::to_string(announced) + "\n";
        EXPECT_EQ(platform_chan_write(&req, len.data(), len.size()), 0);
        EXPECT_EQ(korvid_sim::client_send_raw(&req, word(announced) + "<NoSuchRequest"), 0);
        return {req, rsp};
    }

    // The agent with a pipe wait of 5 s, and a client whose body of exactly
    // the bound found room, and who sends no more of it: it holds all the
    // room until that wait ends.
    std::pair<platform_chan_t, platform_chan_t> start_holding_whole_bound(const std::string &pid)
    {
        start({"KORVID_PIPE_WAIT_MS=5000"});
        auto chans = stall(pid, static_cast<uint32_t>(kBound));
        const std::string room = "Room for a request of " + std::to_string(kBound) + " bytes";
        EXPECT_TRUE(agent_test::eventually([&] { return count_of(trace_text(), room) == 1; }, 5000)) << trace_text();
        return chans;
    }

    std::unique_ptr<Agent> agent_;
};

TEST_F(AgentRequestText, ManyClientsAtOnceAreServedWithinTheBoundAndOneItCannotHoldIsRefused)
{
    start();
    // Sixteen clients, each with a request of half the bound, all at once:
    // no more than two are held at a time, and every one is served.
    const int n = 16;
    const std::string big = padded_request("2", kBound / 2);
    std::vector<std::unique_ptr<ClientSim>> clients;
    for (int i = 0; i < n; ++i) {
        clients.emplace_back(new ClientSim(kUuid, "c" + std::to_string(i)));
        ASSERT_EQ(clients.back()->connect(), 0);
    }
    std::atomic<int> answered{0};
    std::vector<std::thread> ts;
    for (auto &c : clients)
        ts.emplace_back([&, client = c.get()] {
            std::string reply;
            if (client->request(big, &reply, 60000) == 0 && unknown_answered(reply))
                ++answered;
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(answered.load(), n);
    int bodies = 0;
    EXPECT_LE(most_held(&bodies), kBound) << trace_text();
    EXPECT_GE(bodies, n);
    // A request the whole bound could not hold (still within the size a
    // request may have) is refused at once, naming the bound; its client
    // is served next.
    ClientSim &c = *clients[0];
    std::string reply;
    ASSERT_EQ(c.request(padded_request("3", kBound + kMiB), &reply, 20000), 0);
    korvid_sim::ClientReply r = korvid_sim::client_parse_reply(reply);
    EXPECT_EQ(r.status(), 20021) << reply;
    EXPECT_NE(reply.find("at most " + std::to_string(kBound) + " bytes of request text"), std::string::npos)
        << reply;
    ASSERT_EQ(c.request(padded_request("4", 1000), &reply, 20000), 0);
    EXPECT_TRUE(unknown_answered(reply)) << reply;
}

TEST_F(AgentRequestText, AClientThatTricklesItsBodyHoldsItsRoomNoLongerThanThePipeWait)
{
    const int wait_ms = 1500;
    start({"KORVID_PIPE_WAIT_MS=" + std::to_string(wait_ms)});
    // Two clients announce bodies of three eighths of the bound each and
    // send only their first bytes.
    const uint32_t part = static_cast<uint32_t>(kBound / 8 * 3);
    std::vector<platform_chan_t> stalled;
    for (int i = 0; i < 2; ++i) {
        auto chans = stall("stall" + std::to_string(i), part);
        stalled.push_back(chans.first);
        stalled.push_back(chans.second);
    }
    const std::string room = "Room for a request of " + std::to_string(part) + " bytes";
    ASSERT_TRUE(agent_test::eventually([&] { return count_of(trace_text(), room) == 2; }, 5000)) << trace_text();
    // A third client's request does not fit beside them: it waits until
    // their time is up (the agent traces each end before it frees the
    // room), and is then served. It comes well after them, so that its own
    // wait outlasts theirs.
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms / 3));
    const std::string ended = "sent no whole request within " + std::to_string(wait_ms) + " ms";
    ClientSim c(kUuid, "waiter");
    ASSERT_EQ(c.connect(), 0);
    std::string reply;
    ASSERT_EQ(c.request(padded_request("5", kBound / 2), &reply, 20000), 0);
    EXPECT_TRUE(unknown_answered(reply)) << reply;
    EXPECT_EQ(count_of(trace_text(), ended), 2) << "served beside the stalled bodies";
    // Their sessions ended: the agent closed their pipes.
    for (size_t i = 0; i < stalled.size(); i += 2) {
        platform_chan_set_wait(&stalled[i + 1], -1, 5000);
        char b;
        size_t got;
        EXPECT_EQ(platform_chan_read(&stalled[i + 1], &b, 1, &got), EPIPE);
    }
    for (auto &ch : stalled)
        platform_chan_close(&ch);
}

TEST_F(AgentRequestText, ASmallRequestIsServedWhileAnotherClientHoldsTheWholeBound)
{
    auto chans = start_holding_whole_bound("hog");
    // Another client's small requests (an EndView, a Disconnect) are served
    // meanwhile, not after the hog's time is up, nor refused once hogs take
    // turns.
    ClientSim c(kUuid, "small");
    ASSERT_EQ(c.connect(), 0);
    std::string reply;
    ASSERT_EQ(c.request(padded_request("6", 200), &reply, 20000), 0);
    EXPECT_TRUE(unknown_answered(reply)) << reply;
    ASSERT_EQ(c.request(padded_request("7", 60000), &reply, 20000), 0);
    EXPECT_TRUE(unknown_answered(reply)) << reply;
    EXPECT_EQ(count_of(trace_text(), "sent no whole request within"), 0) << "served only after the hog's time";
    platform_chan_close(&chans.first);
    platform_chan_close(&chans.second);
}

TEST_F(AgentRequestText, AClientThatLeavesMidBodyGivesItsRoomToTheNextAtOnce)
{
    auto chans = start_holding_whole_bound("leaver");
    // A large request waits for the room the leaver holds ...
    ClientSim c(kUuid, "next");
    ASSERT_EQ(c.connect(), 0);
    std::string reply;
    int st = -1;
    std::thread waiter([&] { st = c.request(padded_request("8", kBound / 2), &reply, 20000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // ... and has it once the leaver closes its pipes, not when the
    // leaver's time would have been up.
    platform_chan_close(&chans.first);
    platform_chan_close(&chans.second);
    waiter.join();
    ASSERT_EQ(st, 0);
    EXPECT_TRUE(unknown_answered(reply)) << reply;
    EXPECT_EQ(count_of(trace_text(), "sent no whole request within"), 0) << "served only after the leaver's time";
}

} // namespace
