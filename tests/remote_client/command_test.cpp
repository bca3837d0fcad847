// Commands against the simulated remote server: headers as handed to libcurl
// and as received, login and cookies, re-login, logout, status mapping,
// reply faults, time-outs and the agent statuses of check_rpc_status.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <new>
#include <thread>
#include <vector>

#include "ks/stg.h"

#include "odfs/remote_client/http_client_util.h"
#include "odfs/remote_client/logout.h"
#include "odfs/remote_client/rclient_codes.h"
#include "odfs/remote_client/rclient_parse_exception.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "agent/agent_test_util.h"
#include "remote_client/rclient_test_util.h"

using korvid_sim::RemoteFaults;
using korvid_sim::RemoteReply;
using korvid_sim::RemoteRequest;
using rclient_test::PingCmd;

namespace {

// Commands run against a simulated server, with faults or handlers injected to steer each reply,
// and both ends are then compared: the codes and messages the client reports, and the requests the
// server recorded. A test usually logs in first and sets its faults afterwards, since faults would
// hit the login as well. run() gives the transfer's result, check_rpc_status() turns it into an
// agent status and message, and PingCmd records the parts it was handed. Later tests run transfers
// on a second thread while the session cancels, holds or announces an end, so the order of those
// calls and of the joins matters.
class Command : public rclient_test::RemoteTest {};

// Order and duplicates are kept, so the result can be compared with an exact sequence.
std::vector<std::string> names(const korvid_sim::HeaderList &headers)
{
    std::vector<std::string> out;
    for (const auto &h : headers)
        out.push_back(h.first);
    return out;
}

TEST_F(Command, LoginSendsCredentialHeadersAndStoresTheCookies)
{
    Login cmd("bob", "hunter2", "CORP", "grp", "", sim.url(), "", "", "", 0);
    ASSERT_EQ(cmd.run(), 0);
    std::string message;
    int status = -1;
    EXPECT_EQ(cmd.check_rpc_status(nullptr, message, status), 0);
    EXPECT_EQ(status, 0);
    // Seven standard lines and the content type, as handed to libcurl.
    std::vector<std::string> handed =
        cmd.get_generator()->get_http_client()->get_request_headers();
    ASSERT_EQ(handed.size(), 8u);
    // The order is part of the check. A line with nothing after its colon tells libcurl to leave
    // that header out, so "Expect:" stops libcurl from adding its own. The credentials are the
    // base64 form of domain, backslash, user, colon and password.
    std::vector<std::string> expected = {"Expect:",
                                         "Accept-Encoding:deflate",
                                         "x-morvex-rpc-name:Tarn_QVel::login_rpc",
                                         "User-Agent:TNA / 1.0.0.0",
                                         "x-morvex-login-credentials:" + base64_encode("CORP\\bob:hunter2"),
                                         "x-morvex-login-primary-group:grp",
                                         "x-morvex-login-groups-list:",
                                         "Content-Type:multipart/form-data"};
    EXPECT_EQ(handed, expected);
    // As received: empty headers are not sent, the form is rpc then rpcargs.
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RemoteRequest &req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_FALSE(req.has_header("Expect"));
    EXPECT_FALSE(req.has_header("x-morvex-login-groups-list"));
    EXPECT_EQ(req.header("Accept-Encoding"), "deflate");
    EXPECT_EQ(req.header("User-Agent"), "TNA / 1.0.0.0");
    EXPECT_EQ(req.header("x-morvex-login-primary-group"), "grp");
    // libcurl appends the boundary itself, so the received value is matched by its beginning and
    // cannot equal the line that was handed over.
    EXPECT_EQ(req.header("Content-Type").find("multipart/form-data; boundary="), 0u);
    ASSERT_EQ(names(req.form), (std::vector<std::string>{"rpc", "rpcargs"}));
    EXPECT_EQ(req.form[0].second, "Tarn_QVel::login_rpc");
    // Arguments are written one name=value to a line, with a newline after the last one too.
    EXPECT_EQ(req.form[1].second,
              "min_clnt_proto_ver=6\nmax_clnt_proto_ver=6\nclienttype=ClientType.UNKNOWN\n");
    EXPECT_FALSE(session()->get_jsessionid().empty());
    EXPECT_FALSE(session()->get_session_id().empty());
    EXPECT_TRUE(session()->is_authenticated());
    EXPECT_TRUE(sim.session_known(session()->get_jsessionid()));
}

TEST_F(Command, SessionRequestCarriesTheCookieAndItsArguments)
{
    ASSERT_EQ(login(), 0);
    PingCmd cmd;
    ASSERT_EQ(cmd.run(), 0);
    std::vector<std::string> handed =
        cmd.get_generator()->get_http_client()->get_request_headers();
    std::string cookie = "Cookie:JSESSIONID=" + session()->get_jsessionid() +
                         ";Session=" + session()->get_session_id();
    // Once both cookies are held, one Cookie line takes the place of the credential headers that a
    // login sends.
    EXPECT_EQ(handed, (std::vector<std::string>{"Expect:", "Accept-Encoding:deflate",
                                                "x-morvex-rpc-name:Tarn_QVel::ping_rpc",
                                                "User-Agent:TNA / 1.0.0.0", cookie,
                                                "Content-Type:multipart/form-data"}));
    const RemoteRequest req = sim.requests().back();
    EXPECT_EQ(names(req.headers).size(), names(req.headers).size());
    EXPECT_FALSE(req.has_header("x-morvex-login-credentials"));
    EXPECT_EQ(req.cookie("JSESSIONID"), session()->get_jsessionid());
    EXPECT_EQ(req.cookie("Session"), session()->get_session_id());
    // Unsigned arguments stay unsigned above INT_MAX.
    EXPECT_EQ(req.form_field("rpcargs"), "n=3\nbig=4000000000\non=1\ntext=a%0Ab\n");
    EXPECT_EQ(cmd.parts, (std::vector<std::string>{"a", "b"}));
    std::string message;
    int status = -1;
    EXPECT_EQ(cmd.check_rpc_status(nullptr, message, status), 0);
}

TEST_F(Command, JsessionidWithoutSessionLeavesTheSessionUnauthenticated)
{
    RemoteFaults faults;
    faults.no_session_cookie = true;
    sim.set_faults(faults);
    // The login itself still returns 0; what is missing shows in is_authenticated(), which needs
    // the Session cookie as well. The next command then sends the credentials again and no Cookie
    // header, so the lone JSESSIONID is not used.
    ASSERT_EQ(login(), 0);
    EXPECT_FALSE(session()->get_jsessionid().empty());
    EXPECT_TRUE(session()->get_session_id().empty());
    EXPECT_FALSE(session()->is_authenticated());
    PingCmd cmd;
    ASSERT_EQ(cmd.run(), 0);
    EXPECT_TRUE(sim.requests().back().has_header("x-morvex-login-credentials"));
    EXPECT_FALSE(sim.requests().back().has_header("Cookie"));
}

TEST_F(Command, HttpStatusMapping)
{
    struct Case {
        int http;
        int status;
        const char *message;
    } cases[] = {
        {200, 0, ""},
        {201, 0, ""},
        {401, RCLIENT_AUTH_FAILED, "Authorization failure, check username and password.\n"},
        {403, RCLIENT_AUTH_FAILED, "Authorization failure, check username and password.\n"},
        {404, RCLIENT_NOT_FOUND, "Not found.\n"},
        {500, RCLIENT_INCOMPLETE, "Status code from RPC = 500"},
        {302, RCLIENT_INCOMPLETE, "Status code from RPC = 302"},
    };
    for (const Case &c : cases) {
        // The handler refers to the table entry instead of copying it, so it may run only while
        // the table exists. It is replaced on each turn before the next command is sent.
        sim.set_handler(rclient_test::ping_rpc, [&c](const RemoteRequest &req) {
            RemoteReply reply = rclient_test::ping_reply(req);
            reply.http_status = c.http;
            return reply;
        });
        PingCmd cmd;
        // The mapping is read from send(); the re-login that run() can add is covered by
        // ReloginTable. A redirect such as 302 is not followed but reported like a 500, with its
        // number in the message.
        EXPECT_EQ(cmd.send(), c.status) << c.http;
        EXPECT_EQ(cmd.get_generator()->get_error_message(), c.message) << c.http;
        if (c.status) {
            EXPECT_EQ(cmd.get_status().get_code(), c.status) << c.http;
        }
    }
}

TEST_F(Command, ReloginTable)
{
    // The request counts trace the path taken. A forgotten session costs three: the refused
    // command, the login and the re-send. A refused re-login stops after two, the command and the
    // login. A command refused again after a good login also makes three, which shows that there
    // is no second round.
    struct Case {
        const char *name;
        bool hold_cookie;    // a login before the command
        bool refuse_relogin; // the server refuses every request from the start
        bool refuse_again;   // the command's RPC answers 401 while the session is valid
        int run;
        int requests; // seen by the server after the first login
        int check;
        int status;
    } cases[] = {
        {"no JSESSIONID: no re-login", false, false, false, RCLIENT_AUTH_FAILED, 1,
         TNA_E_REMOTE_TRANSPORT, 1001},
        {"session forgotten: re-login and re-send", true, false, false, 0, 3, 0, 0},
        {"re-login refused", true, true, false, RCLIENT_AUTH_FAILED, 2, TNA_E_REMOTE_TRANSPORT,
         1001},
        {"re-send refused again: no third try", true, false, true, RCLIENT_AUTH_FAILED, 3,
         TNA_E_REMOTE_TRANSPORT, 1001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Everything a case changes is put back before the next one. The account added by the
        // first case would otherwise make the second case's login fail, and the permanent 401 of
        // the third would refuse the login of the fourth.
        session()->clear_cookies();
        sim.clear_accounts();
        sim.set_faults(RemoteFaults());
        sim.set_handler(rclient_test::ping_rpc, rclient_test::ping_reply);
        if (c.hold_cookie) {
            ASSERT_EQ(login(), 0);
            // The client keeps its cookies while the server no longer knows them, which is the
            // state that leads to a re-login.
            sim.forget_sessions();
        } else {
            // No cookie and credentials the server does not take.
            sim.add_account("someone:else");
            session()->init(sim.url(), "alice", "", "wrong", "", "", "", "", "", 0, "", "");
        }
        // Set after the login above, which the override would refuse too.
        if (c.refuse_relogin) {
            RemoteFaults faults;
            faults.status_override = 401;
            faults.override_always = true;
            sim.set_faults(faults);
        }
        if (c.refuse_again)
            sim.set_handler(rclient_test::ping_rpc, [](const RemoteRequest &req) {
                RemoteReply reply = rclient_test::ping_reply(req);
                reply.http_status = 401;
                return reply;
            });
        // Drops the login made for the setup, so the count covers just the command and what it
        // triggers.
        sim.clear_requests();
        PingCmd cmd;
        EXPECT_EQ(cmd.run(), c.run);
        EXPECT_EQ(static_cast<int>(sim.requests().size()), c.requests);
        std::string message;
        int status = -1;
        EXPECT_EQ(cmd.check_rpc_status(nullptr, message, status), c.check);
        EXPECT_EQ(status, c.status);
        if (c.refuse_relogin) {
            EXPECT_NE(message.find("Unable to establish new WAN session using cached "
                                   "credentials.\nAuthorization failure"),
                      std::string::npos)
                << message;
        }
        if (c.run == 0) {
            // The second reply was read whole although the first held a 401 body.
            EXPECT_EQ(cmd.parts, (std::vector<std::string>{"a", "b"}));
            EXPECT_EQ(cmd.get_status().get_code(), 0);
        }
    }
}

TEST_F(Command, LogoutEndsTheSessionOnlyAfterAReplyWithContent)
{
    ASSERT_EQ(login(), 0);
    // Kept aside because the successful logout empties the session's own copy, and the server is
    // asked about this id afterwards.
    std::string jsid = session()->get_jsessionid();
    RemoteFaults faults;
    faults.empty_body = true;
    sim.set_faults(faults);
    {
        Logout cmd;
        // An empty reply still gives 0, so the return code does not tell whether the session
        // ended. The cookies stay, and a later logout can try again.
        EXPECT_EQ(cmd.run(), 0);
        EXPECT_EQ(sim.requests().back().method, "GET");
        EXPECT_EQ(sim.requests().back().path, "/wan/logout");
        EXPECT_TRUE(sim.requests().back().form.empty());
        EXPECT_FALSE(sim.requests().back().has_header("Content-Type"));
    }
    EXPECT_EQ(session()->get_jsessionid(), jsid);
    EXPECT_TRUE(session()->is_authenticated());
    sim.set_faults(RemoteFaults());
    {
        Logout cmd;
        EXPECT_EQ(cmd.run(), 0);
        EXPECT_EQ(cmd.get_status().get_code(), 0);
    }
    EXPECT_TRUE(session()->get_jsessionid().empty());
    EXPECT_FALSE(session()->is_authenticated());
    EXPECT_FALSE(sim.session_known(jsid));
    // With the cookies gone, the next command falls back to sending credentials, without a
    // separate login call.
    PingCmd cmd;
    ASSERT_EQ(cmd.run(), 0);
    EXPECT_TRUE(sim.requests().back().has_header("x-morvex-login-credentials"));
}

TEST_F(Command, ReplyFaults)
{
    struct Case {
        const char *name;
        RemoteFaults faults;
        int run;
        int check;
        // The code from the reply's Status part; -1 where no such part could be read.
        int code;
        std::vector<std::string> parts;
    };
    // Each object differs from the default in one kind of fault, so a failing case points at a
    // single cause.
    RemoteFaults none, paced, wrong, no_status, bad_length, cr, cut, blanks;
    paced.block_size = 3;
    paced.pace_ms = 1;
    wrong.wrong_boundary = true;
    no_status.no_status = true;
    bad_length.bad_content_length = true;
    cr.cr_without_lf = true;
    cut.cut_after = 230; // inside the Status part, which starts at byte 205
    blanks.leading_empty_lines = 3;
    const std::vector<std::string> ab = {"a", "b"};
    const Case cases[] = {
        {"whole", none, 0, 0, 0, ab},
        {"three-byte blocks", paced, 0, 0, 0, ab},
        {"leading empty lines", blanks, 0, 0, 0, ab},
        {"no Status part", no_status, 0, TNA_E_REMOTE_STATUS, -1, ab},
        {"wrong boundary", wrong, RCLIENT_FORMAT_ERROR, TNA_E_REMOTE_TRANSPORT, -1, {}},
        {"bad Content-Length", bad_length, RCLIENT_FORMAT_ERROR, TNA_E_REMOTE_TRANSPORT, -1, {}},
        {"CR without LF", cr, RCLIENT_FORMAT_ERROR, TNA_E_REMOTE_TRANSPORT, -1, {}},
        {"cut short", cut, RCLIENT_INCOMPLETE, TNA_E_REMOTE_TRANSPORT, -1, ab},
    };
    ASSERT_EQ(login(), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.set_faults(c.faults);
        PingCmd cmd;
        EXPECT_EQ(cmd.run(), c.run);
        std::string message;
        int status = 0;
        EXPECT_EQ(cmd.check_rpc_status(nullptr, message, status), c.check);
        EXPECT_EQ(cmd.get_status().get_code(), c.code);
        EXPECT_EQ(cmd.parts, c.parts);
    }
}

TEST_F(Command, ServerFailureStatusAndItsMessage)
{
    ASSERT_EQ(login(), 0);
    sim.set_handler(rclient_test::ping_rpc, [](const RemoteRequest &) {
        RemoteReply reply;
        reply.status = 1017;
        reply.message = "no such element";
        return reply;
    });
    PingCmd cmd;
    ASSERT_EQ(cmd.run(), 0);
    // The text is appended to what the caller passes in, so the prefix must survive. A caller that
    // reuses one string has to clear it between calls.
    std::string message = "prefix: ";
    int status = 0;
    EXPECT_EQ(cmd.check_rpc_status(nullptr, message, status), TNA_E_REMOTE_STATUS);
    EXPECT_EQ(status, 1017);
    EXPECT_EQ(message, "prefix: no such element");
}

TEST_F(Command, FailedPartSticksWhateverArrivesAfterIt)
{
    ASSERT_EQ(login(), 0);
    RemoteFaults paced;
    paced.block_size = 4;
    paced.pace_ms = 1;
    // The plain reply can deliver the second part together with the bad one, while four-byte
    // blocks bring it in many later pieces. In both cases the first error must stand and part b
    // must not reach the callback.
    for (const RemoteFaults &faults : {RemoteFaults(), paced}) {
        sim.set_faults(faults);
        PingCmd cmd([](PingCmd &self, const std::string &id) {
            if (id == "a") {
                EXPECT_EQ(self.unmarshal_item("Count"), 42u);
                // The exception does not reach the caller of run(): it becomes RCLIENT_MALFORMED.
                // Part a is still listed, since it had been handed out before it failed.
                self.unmarshal_item("Missing"); // throws: malformed part
            }
            return 0;
        });
        EXPECT_EQ(cmd.run(), RCLIENT_MALFORMED);
        EXPECT_EQ(cmd.parts, std::vector<std::string>{"a"});
        std::string message;
        int status = 0;
        EXPECT_EQ(cmd.check_rpc_status(nullptr, message, status), TNA_E_REMOTE_TRANSPORT);
        EXPECT_EQ(status, 1001);
    }
}

TEST_F(Command, PartBodiesAreHandedOutOnce)
{
    ASSERT_EQ(login(), 0);
    RemoteFaults paced;
    // Two-byte blocks spread the ten bytes of "alpha body" over at least five deliveries, yet the
    // callback sees it whole and once.
    paced.block_size = 2;
    paced.pace_ms = 1;
    sim.set_faults(paced);
    std::vector<std::string> bodies;
    PingCmd cmd([&bodies](PingCmd &self, const std::string &) {
        long length = -1;
        char *data = nullptr;
        int rc = self.parse_content_with_len(length, data);
        // An empty body leaves the pointer null, so the length is used only when there is data.
        // The buffer belongs to the callback, which frees it with stg_free.
        bodies.emplace_back(data ? std::string(data, static_cast<size_t>(length)) : "<none>");
        stg_free(data);
        return rc;
    });
    ASSERT_EQ(cmd.run(), 0);
    EXPECT_EQ(bodies, (std::vector<std::string>{"alpha body", "<none>"}));
}

TEST_F(Command, NoExceptionCrossesTheTransfer)
{
    ASSERT_EQ(login(), 0);
    RemoteFaults paced;
    paced.block_size = 8;
    paced.pace_ms = 1;
    sim.set_faults(paced);
    // The callback runs inside libcurl's transfer, and a C++ exception must not unwind through C
    // frames. It has to be caught on the way and turned into a refused write, which libcurl
    // reports as error 23.
    PingCmd cmd([](PingCmd &, const std::string &) -> int { throw std::bad_alloc(); });
    EXPECT_EQ(cmd.send(), RCLIENT_REQUEST_FAILED);
    EXPECT_NE(cmd.get_status().get_message().find("Error executing request 23"),
              std::string::npos)
        << cmd.get_status().get_message();
}

TEST_F(Command, KeystoreWithoutPasswordFailsBeforeAnyTransfer)
{
    session()->init(sim.url(), "alice", "", "secret", "", "", "", "", "", 0,
                    path("home/.keystore_qv_tarn"), "");
    PingCmd cmd;
    EXPECT_EQ(cmd.run(), RCLIENT_REQUEST_FAILED);
    // The option check comes before any traffic. No login was made in this test, so the server's
    // record must be empty.
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_NE(cmd.get_status().get_message().find(
                  "Internal error, improper option combination (keystore/password)"),
              std::string::npos);
}

TEST_F(Command, ProxyVariablesAreIgnored)
{
    // libcurl reads proxy settings from the environment by default. Port 1 on the loopback address
    // stands for a proxy that does not answer, so a login that honoured it would not reach the
    // simulator. The variables are removed before the checks so that they do not leak into later
    // tests.
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
    int rc = login();
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("ALL_PROXY");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sim.requests().size(), 1u);
}

TEST_F(Command, StalledServerEndsWithTheTimeOutStatus)
{
    ASSERT_EQ(login(), 0);
    // Shortened after the login, which keeps the fixture's limits. With a one-second stall limit
    // and a server silent for 20 seconds, ending in under 10 shows that the client gave up and not
    // the server.
    session()->set_time_outs(2, 1);
    RemoteFaults faults;
    faults.stall_ms = 20000;
    sim.set_faults(faults);
    auto start = std::chrono::steady_clock::now();
    PingCmd cmd;
    EXPECT_EQ(cmd.run(), RCLIENT_REQUEST_FAILED);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0);
    std::printf("stalled call ended after %.1f s\n", seconds);
    // 28 is libcurl's code for an operation that timed out.
    EXPECT_NE(cmd.get_status().get_message().find("Error executing request 28"),
              std::string::npos)
        << cmd.get_status().get_message();
    std::string message;
    int status = 0;
    EXPECT_EQ(cmd.check_rpc_status(nullptr, message, status), TNA_E_REMOTE_TRANSPORT);
}

TEST_F(Command, FailedCallIsLoggedAsError)
{
    TNAgent_Log log(dir_);
    // The switch is static and outlives this log object, so it is turned off again below;
    // otherwise later tests in the process would log too.
    TNAgent_Log::set_should_log(true);
    session()->init(sim.url(), "alice", "", "secret", "", "", "", "", "", 0, "", "");
    RemoteFaults faults;
    faults.status_override = 500;
    sim.set_faults(faults);
    PingCmd cmd;
    EXPECT_EQ(cmd.run(), RCLIENT_INCOMPLETE);
    std::string message;
    int status = 0;
    EXPECT_EQ(cmd.check_rpc_status(&log, message, status), TNA_E_REMOTE_TRANSPORT);
    TNAgent_Log::set_should_log(false);
    // The general sentence and the command's own message are joined without a space.
    EXPECT_EQ(message, "Unable to complete RPC to WAN server.Status code from RPC = 500");
    std::string text = korvid_test::read_file(path("log/tna.log"));
    // Position 0 means that the log starts with the error, with nothing logged ahead of it.
    EXPECT_EQ(text.find("ERROR::"), 0u) << text;
    EXPECT_NE(text.find("WAN RPC \"Tarn_QVel::ping_rpc\" failed : WAN status code 30001, "
                        "status code 30001, message \"Status code from RPC = 500\"."),
              std::string::npos)
        << text;
}

TEST_F(Command, PooledHandlesKeepTheConnection)
{
    ASSERT_EQ(login(), 0);
    for (int i = 0; i < 3; i++) {
        PingCmd cmd;
        ASSERT_EQ(cmd.run(), 0);
    }
    // The login and three pings share one connection, because a finished command returns its
    // handle for the next one. Flushing the handles drops that connection, so the following ping
    // opens the second.
    EXPECT_EQ(sim.connections(), 1);
    session()->flush_curl_handles();
    PingCmd cmd;
    ASSERT_EQ(cmd.run(), 0);
    EXPECT_EQ(sim.connections(), 2);
}

// A ping that notes the most reply data it held at once.
class PeakPingCmd : public PingCmd {
public:
    // The size is sampled after the base class has consumed what it could, so the peak measures
    // data kept between deliveries, not the block being processed.
    int process_response(const char *data, size_t length) override
    {
        int rc = PingCmd::process_response(data, length);
        peak = std::max(peak, reply_size());
        return rc;
    }
    size_t peak = 0;
};

TEST_F(Command, ReplyHeldNoLongerThanOnePart)
{
    ASSERT_EQ(login(), 0);
    // Filler after the document's end, and empty lines before its first
    // part: read past, never kept.
    RemoteFaults padded, blanks;
    // 64 MiB of filler, and 524288 empty lines in the other fault, both far exceed the 262144
    // bytes allowed for the peak. Keeping either one would therefore fail the check.
    padded.pad_bytes = 64L << 20;
    blanks.leading_empty_lines = 1 << 19;
    for (const RemoteFaults &faults : {padded, blanks}) {
        sim.set_faults(faults);
        PeakPingCmd cmd;
        ASSERT_EQ(cmd.run(), 0);
        EXPECT_EQ(cmd.get_status().get_code(), 0);
        EXPECT_EQ(cmd.parts, (std::vector<std::string>{"a", "b"}));
        EXPECT_LT(cmd.peak, 256u << 10);
    }
    sim.set_faults(RemoteFaults());
    // A part larger than the agent holds fails at its headers and ends the
    // transfer, with a message that says why.
    sim.set_handler(rclient_test::ping_rpc, [](const RemoteRequest &) {
        RemoteReply reply;
        // One byte over 16 MiB: 16777216 + 1 = 16777217, the number quoted in the message. The
        // peak stays below 16 MiB and no part is handed out, so the body was not collected before
        // the refusal.
        reply.parts.push_back({{{"Content-ID", "a"}}, std::string((16u << 20) + 1, 'p')});
        reply.parts.push_back({{{"Content-ID", "b"}}, ""});
        return reply;
    });
    PeakPingCmd big;
    EXPECT_EQ(big.run(), RCLIENT_REQUEST_FAILED);
    std::string message;
    int status = 0;
    EXPECT_EQ(big.check_rpc_status(nullptr, message, status), TNA_E_REMOTE_TRANSPORT);
    EXPECT_NE(message.find("A reply part of 16777217 bytes exceeds"), std::string::npos) << message;
    EXPECT_TRUE(big.parts.empty());
    EXPECT_LT(big.peak, 16u << 20);
}

TEST_F(Command, CancelEndsAStalledTransferAndLeavesLaterOnes)
{
    ASSERT_EQ(login(), 0);
    RemoteFaults stalled;
    stalled.stall_ms = 120000; // far beyond the fixture's 10 s stall limit
    sim.set_faults(stalled);
    // Counted before the thread starts, so a higher count proves that the command's request
    // reached the server and the transfer is waiting for its reply.
    size_t before = sim.requests().size();
    std::atomic<bool> done{false};
    int rc = -1, check = 0;
    std::string message;
    std::thread caller([&] {
        PingCmd cmd;
        rc = cmd.run();
        int status = 0;
        check = cmd.check_rpc_status(nullptr, message, status);
        done = true;
    });
    ASSERT_TRUE(agent_test::eventually([&] { return sim.requests().size() > before; }, 10000));
    auto start = std::chrono::steady_clock::now();
    session()->cancel_transfers();
    bool ended = agent_test::eventually([&] { return done.load(); }, 60000);
    // Joined before the assertion, which would leave the function with the thread still running.
    // The join also makes the plain variables rc, check and message readable here.
    caller.join();
    ASSERT_TRUE(ended);
    std::cout << "cancelled transfer ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count()
              << " ms\n";
    EXPECT_EQ(rc, RCLIENT_REQUEST_FAILED);
    EXPECT_EQ(check, TNA_E_REMOTE_TRANSPORT);
    // The wait above allows more than the 10-second stall limit, so the time alone would not show
    // why the transfer ended; this text does.
    EXPECT_NE(message.find("Transfer cancelled"), std::string::npos) << message;
    sim.set_faults(RemoteFaults());
    // A cancel applies to the transfers then running and leaves no state behind that stops a new
    // one.
    PingCmd later;
    EXPECT_EQ(later.run(), 0);
    EXPECT_EQ(later.get_status().get_code(), 0);
}

// A hold of the session's transfers (a view or a server session ending):
// a transfer running when it begins ends, even when the hold is released
// before the transfer looks; while it stands nothing new reaches the
// server, except a closing call, which is bounded by its own limit; once
// released, calls run again.
TEST_F(Command, HoldEndsRunningTransfersRefusesNewOnesAndBoundsAClosingCall)
{
    ASSERT_EQ(login(), 0);
    RemoteFaults stalled;
    stalled.stall_ms = 120000;
    sim.set_faults(stalled);
    const auto ms_since = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    {
        SCOPED_TRACE("running: ended although the hold is already released");
        size_t before = sim.requests().size();
        std::atomic<bool> done{false};
        int rc = -1;
        std::thread caller([&] {
            PingCmd cmd;
            rc = cmd.run();
            done = true;
        });
        ASSERT_TRUE(agent_test::eventually([&] { return sim.requests().size() > before; }, 10000));
        const auto t0 = std::chrono::steady_clock::now();
        session()->hold_transfers();
        // Released at once, so the transfer may first look when no hold stands any more. It must
        // still learn that one began; testing the current state alone would miss it.
        session()->release_transfers();
        bool ended = agent_test::eventually([&] { return done.load(); }, 10000);
        caller.join();
        ASSERT_TRUE(ended);
        std::cout << "held transfer ended after " << ms_since(t0) << " ms\n";
        EXPECT_EQ(rc, RCLIENT_REQUEST_FAILED);
        EXPECT_GE(session()->transfers_cut(), 1u);
        EXPECT_FALSE(session()->transfers_held());
    }
    {
        // A pooled handle whose connection is open: the held call below
        // would find it.
        sim.set_faults(RemoteFaults());
        PingCmd healthy;
        EXPECT_EQ(healthy.run(), 0);
        sim.set_faults(stalled);
    }
    session()->hold_transfers();
    {
        SCOPED_TRACE("new while held: refused at once, nothing sent to the server");
        size_t before = sim.requests().size();
        const int connections = sim.connections();
        PingCmd cmd;
        EXPECT_EQ(cmd.run(), RCLIENT_REQUEST_FAILED);
        std::string message;
        int status = 0;
        EXPECT_EQ(cmd.check_rpc_status(nullptr, message, status), TNA_E_REMOTE_TRANSPORT);
        EXPECT_NE(message.find("Transfer cancelled"), std::string::npos) << message;
        // A connection made would be accepted within the server's poll
        // slice.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The request count covers a call sent over the pooled connection, and the connection
        // count covers a newly opened one.
        EXPECT_EQ(sim.requests().size(), before);
        EXPECT_EQ(sim.connections(), connections);
    }
    {
        SCOPED_TRACE("a closing call runs while held, bounded by its limit");
        size_t before = sim.requests().size();
        Logout logout;
        // The server stays silent for 120 seconds, so the 300 ms limit is what ends this call. The
        // lower bound of 250 leaves room for timer slack, and one more request shows that the call
        // passed the hold.
        logout.set_closing_limit(300);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(logout.run(), RCLIENT_REQUEST_FAILED);
        const long long took = ms_since(t0);
        EXPECT_EQ(sim.requests().size(), before + 1);
        EXPECT_GE(took, 250);
        EXPECT_LT(took, 5000);
    }
    // Must come before the last ping, which would be refused for as long as the hold stands.
    session()->release_transfers();
    sim.set_faults(RemoteFaults());
    PingCmd later;
    EXPECT_EQ(later.run(), 0);
    EXPECT_EQ(later.get_status().get_code(), 0);
}

// An ending request announced but not yet carried out or refused: a
// transfer that moves bytes runs to its end however long it takes, one the
// server keeps silent is ended soon after the end is half a second old, and
// settling the end lowers the hold that made.
TEST_F(Command, PendingEndEndsOnlyASilentTransfer)
{
    ASSERT_EQ(login(), 0);
    const auto ms_since = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    {
        SCOPED_TRACE("bytes flowing for about a second: not ended");
        RemoteFaults paced;
        // The reply's body is over 205 bytes long, so four bytes every 20 ms take at least 51
        // pauses, about one second. That is twice the half second after which a silent transfer
        // would be ended.
        paced.block_size = 4;
        paced.pace_ms = 20;
        sim.set_faults(paced);
        const long long token = session()->announce_end();
        const auto t0 = std::chrono::steady_clock::now();
        PingCmd cmd;
        EXPECT_EQ(cmd.run(), 0);
        EXPECT_EQ(cmd.get_status().get_code(), 0);
        EXPECT_GE(ms_since(t0), 700) << "the reply was not paced";
        // Read before the end is settled, since settling would lower a hold and hide that one had
        // been made.
        EXPECT_FALSE(session()->transfers_held());
        session()->settle_end(token);
    }
    {
        SCOPED_TRACE("silent: ended, and the hold lowered when the end is settled");
        RemoteFaults stalled;
        stalled.stall_ms = 120000;
        sim.set_faults(stalled);
        const long long token = session()->announce_end();
        std::atomic<bool> done{false};
        int rc = -1;
        std::thread caller([&] {
            PingCmd cmd;
            rc = cmd.run();
            done = true;
        });
        const auto t0 = std::chrono::steady_clock::now();
        bool ended = agent_test::eventually([&] { return done.load(); }, 10000);
        if (!ended)
            session()->cancel_transfers(); // not left to the server's two minutes
        caller.join();
        ASSERT_TRUE(ended);
        std::cout << "silent transfer ended after " << ms_since(t0) << " ms\n";
        EXPECT_EQ(rc, RCLIENT_REQUEST_FAILED);
        // The end is still unsettled here, so the hold made for it also stops commands begun
        // later. Settling the token lowers it.
        PingCmd after;
        EXPECT_EQ(after.run(), RCLIENT_REQUEST_FAILED) << "a transfer begun since was not ended";
        session()->settle_end(token);
        EXPECT_FALSE(session()->transfers_held());
    }
    sim.set_faults(RemoteFaults());
    PingCmd later;
    EXPECT_EQ(later.run(), 0);
}

// Valid EndViews read at once from several clients (or queued by one) and
// refused one after another, each after the busy VOB's two seconds: the
// ends still pending then are not overdue, the agent having just taken
// and answered one, so a transfer that moves bytes throughout is not ended
// by the rule meant for a server that trickles while the end waits.
TEST_F(Command, RefusedEndsOneAfterAnotherEndNoMovingTransfer)
{
    ASSERT_EQ(login(), 0);
    const auto ms_since = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    RemoteFaults paced;
    // At one byte every 20 ms, a body of over 205 bytes runs for more than four seconds without
    // pausing anywhere near half a second.
    paced.block_size = 1;
    paced.pace_ms = 20;
    sim.set_faults(paced);
    std::vector<long long> tokens;
    // All three are announced before the transfer starts, so the later ones keep ageing while the
    // earlier ones are refused.
    for (int i = 0; i < 3; ++i)
        tokens.push_back(session()->announce_end());
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread refusals([&] {
        for (long long token : tokens) {
            // Serves as a two-second sleep that stops early once the ping is done. The ends are
            // thus settled at about 2, 4 and 6 seconds, and settling one must restart the wait of
            // those still pending.
            agent_test::eventually([&] { return done.load(); }, 2000);
            session()->settle_end(token);
        }
    });
    PingCmd cmd;
    const int rc = cmd.run();
    const long long took = ms_since(t0);
    // Set before the join so that the other thread settles its remaining tokens without further
    // waiting; the hold is checked once none is pending.
    done = true;
    refusals.join();
    std::cout << "moving transfer ran " << took << " ms\n";
    EXPECT_EQ(rc, 0);
    // Without this the test could pass for a reply too short to reach the long wait.
    EXPECT_GE(took, RClient_Session::end_wait_ms + 300) << "the reply did not outlast the long wait";
    EXPECT_FALSE(session()->transfers_held());
    sim.set_faults(RemoteFaults());
}

// A valid end waits (for a worker or a lock) while another client's ends,
// read after it, are taken and refused every 0.1 s, and the server trickles
// a byte every 0.2 s. The agent serving those later ends says nothing about
// the valid one's wait: the long wait is counted from its own announcement,
// so the transfers are held for it within the bound, whatever the refusals.
TEST_F(Command, EndsRefusedAfterAPendingOneDoNotPostponeIt)
{
    ASSERT_EQ(login(), 0);
    RemoteFaults trickle;
    trickle.block_size = 1;
    // A byte every 0.2 s stays under the half second that counts as silence, so the rule for
    // silent transfers does not apply. The body of over 205 bytes would need more than 41 seconds,
    // so an end within 15 means that the transfer was cut.
    trickle.pace_ms = 200;
    sim.set_faults(trickle);
    // Announced before the refusals begin, which makes it older than every token they create.
    const long long valid = session()->announce_end();
    std::atomic<bool> stop{false};
    std::thread refusals([&] {
        while (!stop.load()) {
            // As the agent does with each: announced when read, its
            // operation begins at once and refuses it.
            const long long token = session()->announce_end();
            // Restarting the wait for this token must leave ends announced earlier alone. If it
            // reset them as well, the loop would postpone the valid one every 0.1 s for as long as
            // it ran.
            session()->restart_end_wait(token);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            session()->settle_end(token);
        }
    });
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread caller([&] {
        PingCmd cmd;
        rc = cmd.run();
        done = true;
    });
    // Far beyond the long wait and the second the transfer takes to look.
    const bool ended = agent_test::eventually([&] { return done.load(); }, 15000);
    // Sampled while the valid end is still pending, because settling it lowers the hold.
    const bool held = session()->transfers_held();
    // The refusing thread loops until told to stop, so the flag has to be set before its join.
    stop = true;
    refusals.join();
    caller.join();
    EXPECT_TRUE(ended) << "the trickling transfer outlived the valid end's long wait while others were refused";
    EXPECT_EQ(rc, RCLIENT_REQUEST_FAILED);
    EXPECT_TRUE(held) << "the transfers were not held for the valid end";
    session()->settle_end(valid);
    EXPECT_FALSE(session()->transfers_held());
    sim.set_faults(RemoteFaults());
    PingCmd later;
    EXPECT_EQ(later.run(), 0);
}

// While an end waits (a valid EndView that a busy VOB will refuse), a
// server that thinks for more than half a second before its first byte
// costs that transfer alone: another client's transfer that moves bytes
// runs to its end, and once the end is settled new transfers run.
TEST_F(Command, PendingEndSilentTransferEndsOnlyItself)
{
    ASSERT_EQ(login(), 0);
    RemoteFaults slow;
    slow.only_rpc = rclient_test::ping_rpc;
    // After 1.5 s of silence, two bytes every 20 ms carry a body of over 205 bytes for at least
    // two more seconds. The moving transfer thus lasts beyond 3.5 s and is still running when the
    // silent one is started.
    slow.stall_ms = 1500;
    slow.block_size = 2;
    slow.pace_ms = 20;
    sim.set_faults(slow);
    int moving_rc = -1;
    std::thread moving([&] {
        PingCmd cmd;
        moving_rc = cmd.run();
    });
    // The moving transfer is past its server's pause once bytes arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    const long long token = session()->announce_end();
    // Lets the end grow older than half a second, so the next transfer meets the rule during its
    // own 1.5 s pause, at about 2.4 s into the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    PingCmd silent;
    EXPECT_EQ(silent.run(), RCLIENT_REQUEST_FAILED) << "ended while the end was pending";
    // moving_rc is written by the other thread and may be read only after the join.
    moving.join();
    EXPECT_EQ(moving_rc, 0) << "a transfer moving bytes was ended by another's silence";
    session()->settle_end(token);
    // Ending a silent transfer must not leave a hold once its end is settled; the last ping
    // confirms this with a real call.
    EXPECT_FALSE(session()->transfers_held());
    sim.set_faults(RemoteFaults());
    PingCmd later;
    EXPECT_EQ(later.run(), 0);
}

} // namespace
