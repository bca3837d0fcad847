// The scenario runner against a small in-process agent that speaks the
// client pipes (listener announcement, request and response pipes, framed
// requests and replies) and answers by the request's root.
#include "sim/scenario.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/msgchan.h"
#include "support/test_support.h"

namespace {

using korvid_sim::ClientReply;
using korvid_sim::ScenarioOptions;
using korvid_sim::ScenarioResult;
using korvid_sim::ScenarioStep;

// The agent builds its listener and pipe names from this and the client is given the same value,
// so the two meet.
const char kView[] = "0badc0de-1111-2222-3333-444455556666";
const int kWaitMs = 10000;

// Gives an empty string on failure as well as for an empty message, so callers go by *rc.
std::string read_msg(platform_chan_t *c, int *rc)
{
    void *buf = nullptr;
    size_t len = 0;
    *rc = platform_chan_read_alloc(c, 1u << 20, &buf, &len);
    std::string s = *rc == 0 ? std::string(static_cast<char *>(buf), len) : std::string();
    std::free(buf);
    return s;
}

// One agent serving one client: takes the announcement, makes the client's
// pipes, then answers each framed request with answer(root) until the
// client closes its request pipe.
class EchoAgent {
public:
    using Answer = std::function<std::string(const std::string &root)>;
    explicit EchoAgent(Answer answer) : answer_(std::move(answer))
    {
        platform_listener_t l;
        // Listening starts on the caller's thread, so once the constructor returns a client can
        // find the name; the caller checks listen_rc, and no thread runs if it is not 0.
        listen_rc_ = platform_listen(korvid_sim::client_listener_name(kView).c_str(), &l);
        if (listen_rc_ == 0) {
            l.timeout_ms = kWaitMs;
            // The listener is copied into the thread, since the local one ends with the
            // constructor; mutable lets serve change the copy.
            thread_ = std::thread([this, l]() mutable { serve(&l); });
        }
    }
    // Destroying a std::thread that is still joinable ends the process, and serve uses the
    // members, so the wait comes first.
    ~EchoAgent() { join(); }
    // Waits until the client has gone.
    void join()
    {
        // Lets a test join by hand and the destructor call it again.
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<std::string> roots()
    {
        std::lock_guard<std::mutex> g(mu_);
        return roots_;
    }
    int listen_rc() const { return listen_rc_; }

private:
    void serve(platform_listener_t *l)
    {
        platform_chan_t a;
        int rc = platform_accept(l, &a);
        platform_listener_close(l);
        if (rc != 0)
            return;
        platform_chan_set_wait(&a, -1, kWaitMs);
        // The announcement's text becomes part of both pipe names, so it must be read before they
        // can be made.
        std::string pid = read_msg(&a, &rc);
        platform_listener_t req_l, rsp_l;
        if (rc != 0 ||
            platform_listen(korvid_sim::client_pipe_name(kView, "request", pid).c_str(), &req_l) != 0) {
            platform_chan_close(&a);
            return;
        }
        platform_listen(korvid_sim::client_pipe_name(kView, "response", pid).c_str(), &rsp_l);
        req_l.timeout_ms = rsp_l.timeout_ms = kWaitMs;
        // Closed only after both pipe listeners are set up, so a client that waits for the close
        // finds both names.
        platform_chan_close(&a);
        platform_chan_t req, rsp;
        if (platform_accept(&req_l, &req) == 0) {
            if (platform_accept(&rsp_l, &rsp) == 0) {
                platform_chan_set_wait(&req, -1, kWaitMs);
                for (;;) {
                    // A request comes as two messages: the first is read and dropped, since the
                    // read of the second gives the document's length itself. A failed read of
                    // either, as when the client closes its end, leaves the loop.
                    read_msg(&req, &rc);
                    std::string body = rc == 0 ? read_msg(&req, &rc) : std::string();
                    if (rc != 0)
                        break;
                    std::string root = korvid_sim::client_parse_reply(body).root;
                    {
                        // Recorded before the answer goes out, so a client holding its reply can
                        // count on the root being listed. The inner scope frees the lock before
                        // answer_ runs.
                        std::lock_guard<std::mutex> g(mu_);
                        roots_.push_back(root);
                    }
                    std::string reply = answer_(root), len = std::to_string(reply.size()) + "\n";
                    // A reply goes out as three messages: the document's byte count in decimal
                    // with a newline, the document itself, and a closing 0 with a newline. A
                    // document of 120 bytes is thus announced as 120.
                    platform_msg_t m[3] = {{len.data(), len.size()}, {reply.data(), reply.size()}, {"0\n", 2}};
                    if (platform_chan_write_msgs(&rsp, m, 3) != 0)
                        break;
                }
                platform_chan_close(&rsp);
            }
            platform_chan_close(&req);
        }
        platform_listener_close(&req_l);
        platform_listener_close(&rsp_l);
    }

    Answer answer_;
    int listen_rc_ = 0;
    // Started in the constructor's body, when mu_ and roots_, declared below it, already exist.
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> roots_;
};

// inner is placed as raw markup and tx-id is fixed at 1, whatever the request carried, so expected
// replies can be written out as constants.
std::string reply(const std::string &root, int status, const std::string &inner = std::string())
{
    return "<" + root + " tx-id=\"1\" status-code=\"" + std::to_string(status) + "\">" + inner + "</" + root + ">";
}

// Answers every root with status 0; IsUpdateInProgress says "true" the
// first `busy` times (always when busy < 0).
EchoAgent::Answer agent_answers(int busy, int *asked)
{
    return [busy, asked](const std::string &root) {
        if (root == "IsUpdateInProgress") {
            // The short circuit leaves *asked alone when busy is negative. With busy 2 the counter
            // is 0, 1, then 2 at each test, and the answers are true, true, false. The agent's
            // thread writes *asked, so it must outlive the agent and be read after the thread has
            // ended.
            bool running = busy < 0 || (*asked)++ < busy;
            return reply(root, 0, std::string("<is-update-in-progress>") + (running ? "true" : "false") +
                                      "</is-update-in-progress>");
        }
        // The one root that is refused, which gives the tests a nonzero status from a well-formed
        // reply.
        if (root == "SetConfigSpec")
            return reply(root, 20055, "<status-message>load rules nest</status-message>");
        return reply(root, 0, "<status-message>done</status-message>");
    };
}

class ScenarioTest : public korvid_test::SandboxTest {
protected:
    // With out null the transcript goes to the caller's string alone, and 1 ms between polls keeps
    // update waits short.
    ScenarioOptions options()
    {
        ScenarioOptions o;
        o.connect = korvid_sim::scenario_pipe_connect(kView, kWaitMs);
        o.reply_timeout_ms = kWaitMs;
        o.wait_timeout_ms = kWaitMs;
        o.poll_ms = 1;
        o.out = nullptr;
        return o;
    }
    std::string slurp(const std::string &p)
    {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

TEST_F(ScenarioTest, RunsEachKindOfStepInOrderAndPrintsOneLineEach)
{
    std::string file = path("a.c");
    { std::ofstream(file) << "int a;\n"; }
    int asked = 0;
    // Declared after asked, so it is destroyed first and its thread ends while the counter still
    // exists.
    std::unique_ptr<EchoAgent> agent;
    auto start = [&](std::string *out) {
        // The listener is up before the callback returns, so the next step's connect finds the
        // agent.
        agent.reset(new EchoAgent(agent_answers(2, &asked)));
        *out = reply("MkView", 0, "<view-uuid>v1</view-uuid>");
        return agent->listen_rc();
    };
    std::vector<ScenarioStep> steps = {
        korvid_sim::scenario_start("MkView", start,
                                   [](const ClientReply &r) { return "view " + r.child("view-uuid"); }),
        korvid_sim::scenario_op("Update", korvid_sim::client_update_xml("2")),
        korvid_sim::scenario_wait_update(),
        korvid_sim::scenario_action("server checkout", [] {
            ScenarioResult r;
            r.facts = "a.c@@/main/2";
            return r;
        }),
        korvid_sim::scenario_walk("walk read", [] {
            ScenarioResult r;
            r.facts = "7 bytes";
            return r;
        }),
        korvid_sim::scenario_edit(file, "int b;\n"),
        korvid_sim::scenario_op("SetConfigSpec", korvid_sim::client_setconfigspec_xml("3", {}), nullptr, 20055),
    };
    std::string out;
    EXPECT_EQ(korvid_sim::scenario_run(steps, options(), &out), 0);
    // The status is right-aligned in five columns, so 20055 fills them where 0 has four spaces
    // ahead. The edit step's fact counts the bytes appended: "int b;" and its newline make 7.
    EXPECT_EQ(out, "[ 1] MkView                   0  view v1\n"
                   "[ 2] Update                   0  done\n"
                   "[ 3] wait update              0  update over\n"
                   "[ 4] server checkout          0  a.c@@/main/2\n"
                   "[ 5] walk read                0  7 bytes\n"
                   "[ 6] edit                     0  +7 bytes " + file + "\n"
                   "[ 7] SetConfigSpec        20055  load rules nest\n"
                   "scenario passed: 7 steps\n");
    EXPECT_EQ(slurp(file), "int a;\nint b;\n");
    // Joins the agent's thread, so asked has its last value before it is read: two true answers
    // and one false make 3.
    agent.reset();
    EXPECT_EQ(asked, 3);
}

// A start step ends the connection to the previous agent: the next
// operation goes to the new one.
TEST_F(ScenarioTest, StartConnectsTheNextOperationsToTheNewAgent)
{
    int asked = 0;
    std::vector<std::unique_ptr<EchoAgent>> agents;
    auto start = [&](std::string *out) {
        // The runner has dropped its pipes: the previous agent ends, as
        // after an EndView, before the next one makes the same names.
        if (!agents.empty())
            agents.back()->join();
        agents.emplace_back(new EchoAgent(agent_answers(0, &asked)));
        *out = reply("StartView", 0);
        return agents.back()->listen_rc();
    };
    std::vector<ScenarioStep> steps = {
        korvid_sim::scenario_start("MkView", start),
        korvid_sim::scenario_op("EndView", korvid_sim::client_endview_xml("1")),
        korvid_sim::scenario_start("StartView", start),
        korvid_sim::scenario_op("GetCache", korvid_sim::client_getcache_xml("2")),
        korvid_sim::scenario_op("EndView", korvid_sim::client_endview_xml("3")),
    };
    std::string out;
    EXPECT_EQ(korvid_sim::scenario_run(steps, options(), &out), 0) << out;
    ASSERT_EQ(agents.size(), 2u);
    agents[0]->join();
    agents[1]->join();
    // MkView and StartView are missing from the lists because the start callback wrote those
    // replies itself; only requests sent over the pipes are recorded.
    EXPECT_EQ(agents[0]->roots(), std::vector<std::string>({"EndView"}));
    EXPECT_EQ(agents[1]->roots(), std::vector<std::string>({"GetCache", "EndView"}));
}

struct FailCase {
    const char *name;
    int busy; // IsUpdateInProgress "true" answers (-1: always)
    // A plain function pointer, which the captureless lambdas in the table convert to; each script
    // is built when its case runs.
    std::vector<ScenarioStep> (*steps)();
    const char *lines; // the transcript up to the failed step's line
    const char *reply_line;
    const char *summary;
};

TEST_F(ScenarioTest, AnUnexpectedStatusEndsTheRunWithTheReply)
{
    const FailCase cases[] = {
        {"refused operation", 0,
         [] {
             // Each script ends with an Update that must not be sent; the loop below looks for
             // that root in what the agent received.
             return std::vector<ScenarioStep>{
                 korvid_sim::scenario_op("SetConfigSpec", korvid_sim::client_setconfigspec_xml("1", {})),
                 korvid_sim::scenario_op("Update", korvid_sim::client_update_xml("2"))};
         },
         "[ 1] SetConfigSpec        20055  load rules nest\n",
         "reply: <SetConfigSpec tx-id=\"1\" status-code=\"20055\"><status-message>load rules nest"
         "</status-message></SetConfigSpec>\n",
         "scenario failed at step 1 (SetConfigSpec): status 20055, expected 0\n"},
        {"failing server action", 0,
         [] {
             return std::vector<ScenarioStep>{
                 korvid_sim::scenario_op("GetCache", korvid_sim::client_getcache_xml("1")),
                 korvid_sim::scenario_action("server checkin",
                                             [] {
                                                 ScenarioResult r;
                                                 r.status = 500;
                                                 r.facts = "HTTP 500";
                                                 r.reply = "no such version";
                                                 return r;
                                             }),
                 korvid_sim::scenario_op("Update", korvid_sim::client_update_xml("2"))};
         },
         "[ 1] GetCache                 0  done\n"
         "[ 2] server checkin         500  HTTP 500\n",
         "reply: no such version\n", "scenario failed at step 2 (server checkin): status 500, expected 0\n"},
        {"operation answered 0 where a refusal was expected", 0,
         [] {
             return std::vector<ScenarioStep>{
                 korvid_sim::scenario_op("Hijack", korvid_sim::client_hijack_xml("1", "/vobs/demo/a.c"), nullptr,
                                         20001),
                 korvid_sim::scenario_op("Update", korvid_sim::client_update_xml("2"))};
         },
         "[ 1] Hijack                   0  done\n",
         "reply: <Hijack tx-id=\"1\" status-code=\"0\"><status-message>done</status-message></Hijack>\n",
         "scenario failed at step 1 (Hijack): status 0, expected 20001\n"},
        {"update never ends", -1,
         [] {
             return std::vector<ScenarioStep>{korvid_sim::scenario_wait_update(),
                                              korvid_sim::scenario_op("Update", korvid_sim::client_update_xml("2"))};
         },
         "[ 1] wait update             -1  update still running after 50 ms\n",
         "reply: <IsUpdateInProgress tx-id=\"1\" status-code=\"0\"><is-update-in-progress>true"
         "</is-update-in-progress></IsUpdateInProgress>\n",
         "scenario failed at step 1 (wait update): status -1, expected 0\n"},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        std::string out;
        // Declared after asked, for the agent's thread writes to it. Each case listens on the same
        // name, which works because the previous agent was joined at the end of its turn.
        EchoAgent agent(agent_answers(c.busy, &asked));
        ASSERT_EQ(agent.listen_rc(), 0);
        ScenarioOptions o = options();
        // Shortens just the wait for an update; the last case's text quotes this figure, so the
        // two change together.
        o.wait_timeout_ms = 50;
        EXPECT_EQ(korvid_sim::scenario_run(c.steps(), o, &out), 1);
        EXPECT_EQ(out, std::string(c.lines) + c.reply_line + c.summary);
        // The step after the failed one never reached the agent.
        agent.join();
        for (const std::string &root : agent.roots())
            EXPECT_NE(root, "Update");
    }
}

// After Uncheckout the tool keeps a copy aside (never over an earlier kept
// one) or removes it; a path with no copy is no failure.
TEST_F(ScenarioTest, ReleaseCopyKeepsOrRemovesTheCheckedOutCopy)
{
    const std::string file = path("a.c");
    { std::ofstream(file) << "first\n"; }
    { std::ofstream(file + ".keep") << "kept before\n"; }
    std::string out;
    // The earlier .keep file takes the first name, so this copy must go to .keep.1. No agent runs,
    // as this kind of step does not open the connection.
    ASSERT_EQ(korvid_sim::scenario_run({korvid_sim::scenario_release_copy(file, true)}, options(), &out), 0) << out;
    EXPECT_EQ(out, "[ 1] keep copy                0  kept " + file + " as " + file + ".keep.1\n"
                   "scenario passed: 1 steps\n");
    EXPECT_EQ(slurp(file + ".keep"), "kept before\n");
    EXPECT_EQ(slurp(file + ".keep.1"), "first\n");

    { std::ofstream(file) << "second\n"; }
    // The second removal finds no file and still reports removed with status 0; the third step
    // then has nothing to keep.
    const std::vector<ScenarioStep> steps = {korvid_sim::scenario_release_copy(file, false),
                                             korvid_sim::scenario_release_copy(file, false),
                                             korvid_sim::scenario_release_copy(file, true)};
    // scenario_run appends to the string, so the earlier transcript must go first.
    out.clear();
    ASSERT_EQ(korvid_sim::scenario_run(steps, options(), &out), 0) << out;
    EXPECT_EQ(out, "[ 1] remove copy              0  removed " + file + "\n"
                   "[ 2] remove copy              0  removed " + file + "\n"
                   "[ 3] keep copy                0  no copy at " + file + "\n"
                   "scenario passed: 3 steps\n");
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
    EXPECT_NE(::access((file + ".keep.2").c_str(), F_OK), 0);
}

// Failures before any reply: no agent to connect to, a start callback's
// errno value, a view file that cannot be written.
TEST_F(ScenarioTest, LocalFailuresEndTheRun)
{
    ScenarioOptions o = options();
    // Nothing listens for the view here, so the connect must fail; 50 ms keeps that failure quick.
    o.connect = korvid_sim::scenario_pipe_connect(kView, 50);
    std::string out;
    EXPECT_NE(korvid_sim::scenario_run({korvid_sim::scenario_op("GetCache", korvid_sim::client_getcache_xml("1"))},
                                       o, &out),
              0);
    // The errno text varies by platform and cause, so only the fixed start is compared: 33
    // characters up to the facts and 9 for the connect prefix make 42. Further down, the 7 of the
    // start prefix make 40.
    EXPECT_EQ(out.substr(0, 42), "[ 1] GetCache                -1  connect: ");

    out.clear();
    auto start = [](std::string *) { return ENOENT; };
    EXPECT_NE(korvid_sim::scenario_run({korvid_sim::scenario_start("MkView", start)}, o, &out), 0);
    EXPECT_EQ(out.substr(0, 40), "[ 1] MkView                  -1  start: ");

    out.clear();
    // Append mode can create a file but not its directories, so the open fails.
    EXPECT_NE(korvid_sim::scenario_run({korvid_sim::scenario_edit(path("no/such/dir/a.c"), "x")}, o, &out), 0);
    EXPECT_NE(out.find("[ 1] edit                    -1  " + path("no/such/dir/a.c") + ": "), std::string::npos)
        << out;
}

} // namespace
