// View update against the simulated server: the request forms, listener
// calls in part order while the stream arrives, loaded and unloaded objects,
// a listener that goes quiet or stops the transfer, malformed streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "odfs/remote_client/rclient_names.h"
#include "odfs/remote_client/rclient_parse_exception.h"
#include "odfs/remote_client/view_update.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "remote_client/rclient2_test_util.h"

using korvid_sim::RemoteFaults;
using korvid_sim::RemotePart;
using korvid_sim::RemoteReply;
using korvid_sim::RemoteRequest;
using korvid_sim::sim_xdr_scope;
using korvid_sim::sim_xdr_synceleminfo;
using korvid_sim::sim_xdr_vstat;
using rclient_test::for_every_split;

namespace {

// Builds replies part by part, has the simulator serve them and compares the calls that
// View_Update makes on a logging listener with the expected list. The helper stream puts the begin
// and end parts around a test's objects, and the tests that spoil or cut a part count on its
// order. Two results are kept apart throughout: what run returns for the transfer and its parsing,
// and what check_rpc_status makes of the reply's status. The last two tests need no server and
// check the path limit and the listener's default refusal.
const char rpc[] = "Tarn_QVel::syncfetch_rpc";
using rclient_test::view_text;
// The two ids differ in every group, so a swapped replica and family would show in the logged
// begin_vob call.
const char replica_text[] = "aaaaaaaa.bbbbcccc.dddd.ee:ff:00:11:22:33";
const char family_text[] = "01020304.05060708.090a.0b:0c:0d:0e:0f:10";

using rclient_test::uuid;

RemotePart marker(const std::string &id, korvid_sim::HeaderList extra = {})
{
    RemotePart p;
    p.headers.emplace_back("Content-ID", id);
    p.headers.insert(p.headers.end(), extra.begin(), extra.end());
    return p;
}

RemotePart body_part(const std::string &id, const std::string &body)
{
    return {{{"Content-ID", id}}, body};
}

RemotePart vob_begin()
{
    return marker("VobFetchBegin", {{"ReplicaUuid", replica_text}, {"FamilyOid", family_text}});
}

// A loaded object: its element info, then its two records (modes tell them apart).
void add_loaded(RemoteReply &reply, const std::string &path, unsigned mode)
{
    // A new version name announces a loaded object. The unload parts below leave that name empty,
    // and no records follow them.
    reply.parts.push_back(body_part("SyncElemInfo", sim_xdr_synceleminfo(path, "", "/main/1", "/main/2")));
    reply.parts.push_back(body_part("Xdr_ObjMetadata", sim_xdr_vstat(1, mode, 1, 0, 6, false, "")));
    reply.parts.push_back(body_part("Xdr_ElemMetadata", sim_xdr_vstat(1, mode + 1, 1, 0, 5, false, "")));
}

// The begin parts take the indexes 0 to 2, so the first object starts at 3. The status part is not
// built here: the simulator adds it behind the last of these parts from the reply's status and
// message.
RemoteReply stream(const std::function<void(RemoteReply &)> &objects)
{
    RemoteReply reply;
    reply.parts.push_back(marker("SyncFetchBegin", {{"OperationGn", "42"}}));
    reply.parts.push_back(body_part("ScopeFetchBegin", sim_xdr_scope("", "/vobs/src", 7)));
    reply.parts.push_back(vob_begin());
    objects(reply);
    reply.parts.push_back(marker("VobFetchEnd"));
    reply.parts.push_back(marker("ScopeFetchEnd"));
    reply.parts.push_back(marker("SyncFetchEnd"));
    return reply;
}

// Records every call; may answer false or throw at a named call.
struct Log_Listener : RClient_Update_Listener {
    std::vector<std::string> calls;
    // Compared with the first word of a logged call, such as "begin_vob"; left unset, they match
    // no call.
    std::string quiet_at, throw_at;
    bool note(const std::string &call)
    {
        // Recorded before the answer is chosen, so the call that goes quiet or throws is itself
        // the last one expected in the log.
        calls.push_back(call);
        // A call without arguments has no blank; find then gives npos and substr takes the whole
        // text.
        std::string name = call.substr(0, call.find(' '));
        if (name == throw_at)
            throw RClient_Listener_Exception(RCLIENT_LISTENER_STOP);
        return name != quiet_at;
    }
    bool begin_operation(uint32_t gn) override { return note("begin_operation " + std::to_string(gn)); }
    bool begin_scope(const tarn_scope_t &scope) override
    {
        return note("begin_scope " + std::string(scope.name) + " " + std::to_string(scope.gn));
    }
    bool begin_vob(const tbs_uuid_t &replica, const tbs_oid_t &family) override
    {
        // One buffer for each id, since both texts are alive in the same expression.
        char a[TBS_UUID_STR_SIZE], b[TBS_UUID_STR_SIZE];
        return note("begin_vob " + std::string(tbs_uuid_to_str(&replica, a)) + " " +
                    tbs_oid_to_str(&family, b));
    }
    bool update_object(const tbs_uuid_t &, const tbs_oid_t &, const std::string &path,
                       const std::string &prev, const std::string &curr, const tarn_vstat_t &obj,
                       const tarn_vstat_t &elem) override
    {
        char modes[64];
        // Octal, so that an object added with mode 0600 logs " 600 601": its own record, then the
        // element's.
        std::snprintf(modes, sizeof modes, " %o %o", obj.vstat.fstat.mode, elem.vstat.fstat.mode);
        return note("update_object " + path + " " + prev + " " + curr + modes);
    }
    bool unload_object(const tbs_uuid_t &, const tbs_oid_t &, const std::string &path,
                       const tbs_oid_t &) override
    {
        return note("unload_object " + path);
    }
    bool end_scope() override { return note("end_scope"); }
    bool end_vob() override { return note("end_vob"); }
    bool end_operation() override { return note("end_operation"); }
    // Takes the place of the base's refusal, which would set the listener's status to
    // TNA_E_FAILED. The path is left out of the log, so the expected lines need only the reason.
    bool refuse_object(const std::string &, const std::string &why) override
    {
        return note("refuse_object " + why);
    }
};

// Has to match the format of Log_Listener::begin_vob, replica first.
const std::string vob_call = std::string("begin_vob ") + replica_text + " " + family_text;

class Update : public rclient_test::RemoteTest {
protected:
    void SetUp() override
    {
        // The base set-up starts the server and points the session at it, so it must come before
        // the login.
        RemoteTest::SetUp();
        ASSERT_EQ(login(), 0);
    }
    void serve(const RemoteReply &reply)
    {
        // The reply is captured by value: it outlives the caller's variable and answers each
        // request until the next serve. A change made to the reply after this call does not reach
        // the server.
        sim.set_handler(rpc, [reply](const RemoteRequest &) { return reply; });
    }
    int run_update(Log_Listener &listener, int *agent_status = nullptr, std::string *message = nullptr)
    {
        // View generation 5, no flags and no scopes; the request's form is the matter of
        // RequestForms.
        View_Update cmd(uuid(view_text), 5, false, false, false, {}, &listener);
        int rc = cmd.run();
        // The status is asked of the same command after its run, also when the run failed. The
        // message is filled only if the caller wants the agent status too.
        if (agent_status) {
            std::string text;
            int status = 0;
            *agent_status = cmd.check_rpc_status(nullptr, text, status);
            if (message)
                *message = text;
        }
        return rc;
    }
};

TEST_F(Update, CanonicalStreamCallsTheListenerInPartOrder)
{
    RemoteReply reply = stream([](RemoteReply &r) { add_loaded(r, "src/a.c", 0600); });
    serve(reply);
    std::vector<std::string> expected = {"begin_operation 42", "begin_scope /vobs/src 7", vob_call,
                                         "update_object src/a.c /main/1 /main/2 600 601",
                                         "end_vob", "end_scope", "end_operation"};
    for_every_split(sim, reply, [&] {
        // A fresh listener for each split, or the calls of one run would be added to those of the
        // one before.
        Log_Listener listener;
        // Starts at -1, so a status that was not filled in cannot pass for success.
        int agent = -1;
        ASSERT_EQ(run_update(listener, &agent), 0);
        EXPECT_EQ(agent, 0);
        EXPECT_EQ(listener.calls, expected);
    });
}

TEST_F(Update, LoadedObjectsInARowAndAnUnloadBetween)
{
    RemoteReply reply = stream([](RemoteReply &r) {
        add_loaded(r, "a", 0600);
        add_loaded(r, "b", 0610);
        r.parts.push_back(body_part("SyncElemInfo", sim_xdr_synceleminfo("gone", "", "/main/3", "")));
        add_loaded(r, "c", 0620);
    });
    // The last object is followed directly by the status, and lacks its
    // element record: it must not carry the previous object's.
    reply.parts.resize(reply.parts.size() - 4);
    serve(reply);
    // Cutting off four parts takes away the three ends and c's element record. So no end calls are
    // expected, and c's element mode prints as 0, where b's record left behind would give 611. The
    // missing ends are no error: run still returns 0.
    std::vector<std::string> expected = {"begin_operation 42",
                                         "begin_scope /vobs/src 7",
                                         vob_call,
                                         "update_object a /main/1 /main/2 600 601",
                                         "update_object b /main/1 /main/2 610 611",
                                         "unload_object gone",
                                         "update_object c /main/1 /main/2 620 0"};
    for_every_split(sim, reply, [&] {
        Log_Listener listener;
        ASSERT_EQ(run_update(listener), 0);
        EXPECT_EQ(listener.calls, expected);
    });
}

TEST_F(Update, RequestForms)
{
    // A reply with nothing but its status is enough here, since only the requests are compared.
    serve(RemoteReply());
    Log_Listener listener;
    tarn_scope_t scope;
    // Gives the scope the zero ScopeOid that the expected text spells out.
    std::memset(&scope, 0, sizeof scope);
    std::strcpy(scope.name, "/vobs/src");
    // Above 2147483647, so a conversion through a signed 32-bit number would print a negative
    // value.
    scope.gn = 4000000000u;
    // The flags are not taken in the order of the request lines: the middle one, false, goes out
    // as UpdateOndemandScopes=0, and the two true ones as Force=1 and Resume=1.
    View_Update scoped(uuid(view_text), 9, true, false, true, {scope}, &listener);
    ASSERT_EQ(scoped.run(), 0);
    EXPECT_EQ(sim.requests().back().form_field("rpcargs"),
              std::string("ViewUuid=") + view_text +
                  "\nViewGn=9\nForce=1\nResume=1\nUpdateOndemandScopes=0\nUsePaths=0\nNumScopes=1\n"
                  "ScopePath=/vobs/src\nScopeOid=00000000.00000000.0000.00:00:00:00:00:00\n"
                  "ScopeGn=4000000000\n");
    // The form with paths sets UsePaths=1 and leaves the other flags at 0; each path is one
    // ScopePath line, with no ScopeOid or ScopeGn.
    View_Update by_path(uuid(view_text), 9, {"/vobs/a", "/vobs/b"}, &listener);
    ASSERT_EQ(by_path.run(), 0);
    EXPECT_EQ(sim.requests().back().form_field("rpcargs"),
              std::string("ViewUuid=") + view_text +
                  "\nViewGn=9\nForce=0\nResume=0\nUpdateOndemandScopes=0\nUsePaths=1\nNumScopes=2\n"
                  "ScopePath=/vobs/a\nScopePath=/vobs/b\n");
    // Counted just before the run, to prove that a null view id is refused without anything being
    // sent.
    size_t before = sim.requests().size();
    View_Update no_view(TBS_UUID_NULL, 9, {"/vobs/a"}, &listener);
    EXPECT_EQ(no_view.run(), RCLIENT_NO_VIEW_UUID);
    EXPECT_EQ(sim.requests().size(), before);
}

TEST_F(Update, ListenerReturningFalseSilencesTheRest)
{
    RemoteReply reply = stream([](RemoteReply &r) { add_loaded(r, "a", 0600); });
    // A status other than 0, so the test can tell whether the reply was read to its end.
    reply.status = 1052;
    reply.message = "server says no";
    serve(reply);
    for_every_split(sim, reply, [&] {
        Log_Listener listener;
        listener.quiet_at = "begin_vob";
        int agent = 0;
        ASSERT_EQ(run_update(listener, &agent), 0);
        // Going quiet stops the calls but not the reading: the transfer completes, run gives 0,
        // and the 1052 at the end of the reply still comes out as TNA_E_REMOTE_STATUS.
        EXPECT_EQ(agent, TNA_E_REMOTE_STATUS);
        EXPECT_EQ(listener.calls,
                  (std::vector<std::string>{"begin_operation 42", "begin_scope /vobs/src 7", vob_call}));
    });
}

TEST_F(Update, ListenerExceptionAbortsAPacedTransfer)
{
    RemoteReply reply = stream([](RemoteReply &r) {
        for (int i = 0; i < 50; i++)
            add_loaded(r, "f" + std::to_string(i), 0600);
    });
    serve(reply);
    RemoteFaults paced;
    paced.block_size = 64;
    paced.pace_ms = 5; // the whole stream would take several seconds
    sim.set_faults(paced);
    // Taken before the aborted run, to compare with the count after the next one.
    int connections = sim.connections();
    Log_Listener listener;
    listener.throw_at = "begin_vob";
    auto start = std::chrono::steady_clock::now();
    int agent = 0;
    // The listener's exception does not reach the caller; it comes back as a failed request, and
    // the agent status counts it as a transport failure.
    EXPECT_EQ(run_update(listener, &agent), RCLIENT_REQUEST_FAILED);
    EXPECT_EQ(agent, TNA_E_REMOTE_TRANSPORT);
    // Far less than the paced stream needs, so the transfer was broken off and not read to its end
    // first.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(listener.calls.back(), vob_call);
    // The aborted connection is gone: the next call needs a new one.
    sim.set_faults(RemoteFaults());
    Log_Listener next;
    ASSERT_EQ(run_update(next), 0);
    EXPECT_GT(sim.connections(), connections);
    EXPECT_EQ(next.calls.size(), 56u); // 3 begins, 50 objects, 3 ends
}

TEST_F(Update, MalformedStreamsFailAndStopTheCallbacks)
{
    // The index of the spoiled part decides the count of calls: with part 2 spoiled,
    // begin_operation and begin_scope have been made, which is 2; with part 0 none; with part 3 or
    // 4 the three begins, but no object.
    struct Case {
        const char *name;
        std::function<void(RemoteReply &)> spoil;
        // What run returns: RCLIENT_MALFORMED for a marker with a bad or absent header, other
        // codes for a body that does not decode. The agent status is the transport failure in each
        // row.
        int rc;
        size_t calls; // callbacks before the failure
    } cases[] = {
        {"VobFetchBegin without FamilyOid",
         [](RemoteReply &r) { r.parts[2] = marker("VobFetchBegin", {{"ReplicaUuid", replica_text}}); },
         RCLIENT_MALFORMED, 2},
        {"bad ReplicaUuid",
         [](RemoteReply &r) {
             r.parts[2] = marker("VobFetchBegin", {{"ReplicaUuid", "x"}, {"FamilyOid", family_text}});
         },
         RCLIENT_MALFORMED, 2},
        {"non-numeric OperationGn",
         [](RemoteReply &r) { r.parts[0] = marker("SyncFetchBegin", {{"OperationGn", "4x"}}); },
         RCLIENT_MALFORMED, 0},
        {"empty OperationGn", [](RemoteReply &r) { r.parts[0] = marker("SyncFetchBegin"); },
         RCLIENT_MALFORMED, 0},
        {"undecodable scope", [](RemoteReply &r) { r.parts[1].body.resize(6); }, 1, 1},
        {"undecodable object record", [](RemoteReply &r) { r.parts[4].body.resize(20); }, 1001, 3},
        {"undecodable element info", [](RemoteReply &r) { r.parts[3].body.resize(9); }, 1001, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The second object is intact; were the callbacks to go on after the failure, it would
        // raise the count.
        RemoteReply reply = stream([](RemoteReply &r) {
            add_loaded(r, "a", 0600);
            add_loaded(r, "b", 0600);
        });
        // Before serve, which keeps its own copy of the reply.
        c.spoil(reply);
        serve(reply);
        auto check = [&] {
            Log_Listener listener;
            int agent = 0;
            EXPECT_EQ(run_update(listener, &agent), c.rc);
            EXPECT_EQ(agent, TNA_E_REMOTE_TRANSPORT);
            EXPECT_EQ(listener.calls.size(), c.calls);
        };
        // Every split for the first row and the undecodable object (whose
        // part may be cut while the transfer runs); the rest read whole.
        if (&c == &cases[0] || &c == &cases[5])
            for_every_split(sim, reply, check);
        else
            check();
    }
}

TEST_F(Update, StreamCutShortIsATransportFailureThatSaysWhere)
{
    // Parts: 0-2 begins, 3-5 and 6-8 two objects, 9-11 ends, 12 the status.
    RemoteReply reply = stream([](RemoteReply &r) {
        add_loaded(r, "a", 0600);
        add_loaded(r, "b", 0600);
    });
    serve(reply);
    struct Case {
        const char *name;
        // Each row sets one of the two and leaves the other at -1, which means no such cut. The
        // first ends the stream before the given part, the second inside it.
        long cut_at_part, cut_in_part;
        // An object counts only once the part after it has arrived. Cut before part 6, the first
        // object is complete in parts 3 to 5 but still counts as 0; cut inside part 7, the second
        // object's info at 6 has released it, which makes 1. The first end, part 9, releases the
        // second object, so both cuts at part 12 give 2.
        const char *objects;
    } cases[] = {
        {"before the first part", 0, -1, "0"},
        {"before the second object", 6, -1, "0"},
        {"inside the second object's record", -1, 7, "1"},
        {"before the status part", 12, -1, "2"},
        {"inside the status part", -1, 12, "2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFaults cut;
        cut.cut_at_part = c.cut_at_part;
        cut.cut_in_part = c.cut_in_part;
        sim.set_faults(cut);
        Log_Listener listener;
        int agent = 0;
        std::string message;
        EXPECT_EQ(run_update(listener, &agent, &message), RCLIENT_INCOMPLETE);
        EXPECT_EQ(agent, TNA_E_REMOTE_TRANSPORT);
        EXPECT_NE(message.find(std::string("The update stream ended after ") + c.objects +
                               " objects without its trailer"),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("closed by the server"), std::string::npos) << message;
    }
    // A whole document whose status part is missing is the server's fault,
    // and says so.
    RemoteFaults no_status;
    no_status.no_status = true;
    sim.set_faults(no_status);
    Log_Listener listener;
    int agent = 0;
    std::string message;
    // The document is complete, so the run succeeds; only check_rpc_status notices that the status
    // is missing.
    EXPECT_EQ(run_update(listener, &agent, &message), 0);
    EXPECT_EQ(agent, TNA_E_REMOTE_STATUS);
    EXPECT_NE(message.find("has no status part"), std::string::npos) << message;
}

// "/vobs/src" and components of at most 200 bytes up to len bytes.
std::string long_path(size_t len)
{
    // Starts at 9 bytes and grows by 201 a round, the last round being shorter. For 1024 that is 9
    // + 5 * 201 = 1014, then '/' and 9 letters. A length that leaves room for the '/' alone, such
    // as 1015, would end in an empty component and be refused for that instead.
    std::string path = "/vobs/src";
    while (path.size() < len)
        path += "/" + std::string(std::min<size_t>(200, len - path.size() - 1), 'p');
    return path;
}

// Hostile names in an update stream: each object whose path holds one is
// refused on its own, with its reason, and every other object is delivered.
// A path longer than the element record holds is refused the same way,
// not a failure of the whole stream.
TEST_F(Update, ObjectsWithUnusableNamesAreRefusedOneByOne)
{
    // One row for each way a path can be unusable. The bytes c0 af and ed a0 80 are what a lenient
    // decoder would take for '/' and for the surrogate U+D800; UTF-8 allows neither.
    struct Case {
        const char *label;
        // A std::string and not a C string, because the NUL row needs its 15 bytes counted: 13
        // before the NUL, the NUL and the x.
        std::string path;
        const char *why;
    } cases[] = {
        {"backslash", "/vobs/src/..\\..\\bs", "holds a '\\'"},
        {"NUL", std::string("/vobs/src/nul\0x", 15), "holds a NUL byte"},
        {"empty", "/vobs/src/", "is empty"},
        {"empty inside", "/vobs//a.c", "is empty"},
        {"dot", "/vobs/src/.", "is \".\" or \"..\""},
        {"dot-dot inside", "/vobs/src/../src/a.c", "is \".\" or \"..\""},
        {"256 bytes", "/vobs/src/" + std::string(256, 'n'), "is longer than 255 bytes"},
        {"newline", "/vobs/src/x\n#\nStatus: Succeeded", "holds a control character"},
        {"not UTF-8", "/vobs/src/bad\xff\xfe.c", "is not UTF-8"},
        {"cut UTF-8", "/vobs/src/cut\xc3", "is not UTF-8"},
        {"overlong '/'", "/vobs/src/x\xc0\xafy", "is not UTF-8"},
        {"surrogate", "/vobs/\xed\xa0\x80/a.c", "is not UTF-8"},
        {"noncharacter", "/vobs/src/n\xef\xbf\xbe", "holds a noncharacter (U+FFFE or U+FFFF)"},
        {"1024-byte path", long_path(1024), "is a path longer than 1023 bytes"},
        {"4000-byte path", long_path(4000), "is a path longer than 1023 bytes"},
    };
    RemoteReply reply = stream([&](RemoteReply &r) {
        // An intact object before the refused ones and another after them show that a refusal does
        // not touch its neighbours.
        add_loaded(r, "/vobs/src/first", 0600);
        for (const Case &c : cases) {
            // The two records of a refused object still follow in the stream and have to be passed
            // over with it, without a call of their own.
            add_loaded(r, c.path, 0640);
            // The same name as an unload.
            r.parts.push_back(body_part("SyncElemInfo", sim_xdr_synceleminfo(c.path, "", "/main/3", "")));
        }
        // The longest name that is accepted, one byte below the "256 bytes" row.
        add_loaded(r, "/vobs/src/" + std::string(255, 'l'), 0610);
        // Sequences of two and four bytes that are well formed, to show that names beyond ASCII
        // are delivered byte for byte.
        add_loaded(r, "/vobs/src/\xc3\xa9t\xc3\xa9-\xf0\x9f\x93\x84", 0620);
        // The longest path that is accepted, one byte below the "1024-byte path" row.
        add_loaded(r, long_path(1023), 0630);
        // A version name the record cannot hold refuses its object the
        // same way, an old one and a new one.
        const std::string long_version = "/main/" + std::string(1020, 'b');
        // "/main/" and 1020 letters make 1026 bytes, above the limit of 1023.
        for (const auto &versions : {std::make_pair(long_version, std::string("/main/2")),
                                     std::make_pair(std::string("/main/1"), long_version)}) {
            r.parts.push_back(body_part("SyncElemInfo", sim_xdr_synceleminfo("/vobs/src/v.c", "", versions.first,
                                                                             versions.second)));
            r.parts.push_back(body_part("Xdr_ObjMetadata", sim_xdr_vstat(1, 0650, 1, 0, 6, false, "")));
            r.parts.push_back(body_part("Xdr_ElemMetadata", sim_xdr_vstat(1, 0651, 1, 0, 5, false, "")));
        }
        // So does a symbolic link whose text the attribute record cannot
        // hold (a link's text may be up to 4095 bytes).
        r.parts.push_back(body_part("SyncElemInfo", sim_xdr_synceleminfo("/vobs/src/ln", "", "/main/1", "/main/2")));
        r.parts.push_back(
            body_part("Xdr_ObjMetadata", sim_xdr_vstat(5, 0777, 1, 0, 6, false, "/" + std::string(4000, 't'))));
        // Comes after the link has been refused for its text; the expected list has a single line
        // for the link, so this record must not bring a second call.
        r.parts.push_back(body_part("Xdr_ElemMetadata", sim_xdr_vstat(1, 0671, 1, 0, 5, false, "")));
        add_loaded(r, "/vobs/src/last", 0660);
    });
    serve(reply);
    std::vector<std::string> expected = {"begin_operation 42", "begin_scope /vobs/src 7", vob_call,
                                         "update_object /vobs/src/first /main/1 /main/2 600 601"};
    for (const Case &c : cases) {
        // Twice for each row: once for the load, once for the unload of the same path.
        expected.push_back(std::string("refuse_object ") + c.why);
        expected.push_back(std::string("refuse_object ") + c.why);
    }
    expected.push_back("update_object /vobs/src/" + std::string(255, 'l') + " /main/1 /main/2 610 611");
    expected.push_back("update_object /vobs/src/\xc3\xa9t\xc3\xa9-\xf0\x9f\x93\x84 /main/1 /main/2 620 621");
    expected.push_back("update_object " + long_path(1023) + " /main/1 /main/2 630 631");
    for (int i = 0; i < 2; i++)
        expected.push_back("refuse_object has a version name longer than 1023 bytes");
    expected.push_back("refuse_object has a link text longer than 1023 bytes");
    expected.push_back("update_object /vobs/src/last /main/1 /main/2 660 661");
    for (const char *call : {"end_vob", "end_scope", "end_operation"})
        expected.push_back(call);
    Log_Listener listener;
    int agent = -1;
    // Refusals are no failure of the stream: both the run and the server's status give 0, and the
    // three ends are still called.
    ASSERT_EQ(run_update(listener, &agent), 0);
    EXPECT_EQ(agent, 0);
    EXPECT_EQ(listener.calls, expected);
}

// A refusal of an object whose path, version name or link text the record
// cannot hold carries where the stream put it (VOB, parent element and the
// path's last two components), read from the ids after the undecoded path:
// a view may hold an older object there. A record that ends before its ids
// carries no place.
TEST_F(Update, RefusalsPastTheLimitsCarryTheObjectsPlace)
{
    // Overrides only the refusal that knows the place. One without a place still ends in
    // Log_Listener::refuse_object, so the first word of a logged line tells which of the two was
    // called.
    struct Placed_Listener : Log_Listener {
        bool refuse_placed_object(const tbs_uuid_t &replica, const tbs_oid_t &parent, const std::string &tail,
                                  const std::string &, const std::string &why) override
        {
            char a[TBS_UUID_STR_SIZE], b[TBS_UUID_STR_SIZE];
            return note("placed " + why + "|" + tbs_oid_to_str(&parent, a) + "|" + tbs_uuid_to_str(&replica, b) +
                        "|" + tail);
        }
    };
    const std::string parent = "0a0b0c0d.01020304.0506.07:08:09:0a:0b:0c";
    // Writes an element info field by field: the path, three ids, of which the first is expected
    // back as the parent, then the old and the new version name. XDR puts a string's length before
    // its bytes, so the ids can be found behind a path that is too long to keep.
    auto info = [&](const std::string &path, const std::string &prev, const std::string &curr) {
        korvid_sim::SimXdr x;
        x.str(path).uuid(korvid_sim::sim_oid_wire(parent)).uuid(korvid_sim::sim_oid_wire(replica_text)).uuid("");
        return x.str(prev).str(curr).out;
    };
    // 9 bytes, five components of 251 with their '/', and 8 more make 1272. No single name passes
    // 255 bytes, so the length of the whole path is the only reason to refuse it.
    std::string deep = "/vobs/src";
    for (char c : {'c', 'd', 'e', 'f', 'g'})
        deep += "/" + std::string(250, c);
    deep += "/deep.cc";
    const std::string long_text = "/" + std::string(4000, 't');
    RemoteReply reply = stream([&](RemoteReply &r) {
        r.parts.push_back(body_part("SyncElemInfo", info(deep, "/main/1", "/main/2")));
        r.parts.push_back(body_part("Xdr_ObjMetadata", sim_xdr_vstat(1, 0650, 1, 0, 6, false, "")));
        // The new version name has 1106 bytes. No records follow this info, so the refusal has to
        // come from the info alone.
        r.parts.push_back(body_part("SyncElemInfo", info("/vobs/src/v.c", "/main/1", "/main/" + std::string(1100, 'v'))));
        r.parts.push_back(body_part("SyncElemInfo", info("/vobs/src/ln", "/main/1", "/main/2")));
        r.parts.push_back(body_part("Xdr_ObjMetadata", sim_xdr_vstat(5, 0777, 1, 0, 7, false, long_text)));
        // Ends right behind the long path, with no ids to read. The object is refused without a
        // place and the stream goes on, whereas a cut-off info with a short path fails the whole
        // run, as the malformed streams show.
        korvid_sim::SimXdr cut;
        r.parts.push_back(body_part("SyncElemInfo", cut.str(deep).out));
        add_loaded(r, "/vobs/src/last", 0660);
    });
    serve(reply);
    // The part that the three placed refusals share; the last two components of the path follow
    // it, "src/v.c" for "/vobs/src/v.c".
    const std::string place = std::string("|") + parent + "|" + replica_text + "|";
    const std::vector<std::string> expected = {
        "begin_operation 42",
        "begin_scope /vobs/src 7",
        vob_call,
        "placed is a path longer than 1023 bytes" + place + std::string(250, 'g') + "/deep.cc",
        "placed has a version name longer than 1023 bytes" + place + "src/v.c",
        "placed has a link text longer than 1023 bytes" + place + "src/ln",
        "refuse_object is a path longer than 1023 bytes",
        "update_object /vobs/src/last /main/1 /main/2 660 661",
        "end_vob",
        "end_scope",
        "end_operation"};
    Placed_Listener listener;
    EXPECT_EQ(run_update(listener), 0);
    EXPECT_EQ(listener.calls, expected);
}

// The default refusal fails the listener's status and names the objects,
// the first few each on a line of their own.
// The stream refuses a path past the limit before it decodes one; the
// path's own check counts the same bytes, so that a path that passes one
// passes the other (the update's walks cannot tell the second alone).
TEST(PathProblem, TheLimitIsTheLastByteThatFits)
{
    // A null result means that the path has no problem; otherwise the result is the reason as
    // text.
    EXPECT_EQ(nullptr, rclient_path_problem(long_path(RCLIENT_PATH_MAX).c_str(), RCLIENT_PATH_MAX));
    const std::string past = long_path(RCLIENT_PATH_MAX + 1);
    ASSERT_NE(nullptr, rclient_path_problem(past.c_str(), past.size()));
    EXPECT_STREQ(RCLIENT_PATH_TOO_LONG, rclient_path_problem(past.c_str(), past.size()));
}

TEST(UpdateListener, DefaultRefusalFailsTheStatusAndBoundsTheMessage)
{
    // Implements just what the base leaves open, so that refuse_object below is the base's own.
    struct Quiet : RClient_Update_Listener {
        bool begin_operation(uint32_t) override { return true; }
        bool begin_scope(const tarn_scope_t &) override { return true; }
        bool begin_vob(const tbs_uuid_t &, const tbs_oid_t &) override { return true; }
        bool update_object(const tbs_uuid_t &, const tbs_oid_t &, const std::string &, const std::string &,
                           const std::string &, const tarn_vstat_t &, const tarn_vstat_t &) override
        {
            return true;
        }
        bool unload_object(const tbs_uuid_t &, const tbs_oid_t &, const std::string &, const tbs_oid_t &) override
        {
            return true;
        }
        bool end_scope() override { return true; }
        bool end_vob() override { return true; }
        bool end_operation() override { return true; }
    } listener;
    // Five more than the message lists by name, so that the bound takes effect whatever its value.
    const int total = RClient_Update_Listener::kRefusedListed + 5;
    for (int i = 0; i < total; ++i)
        EXPECT_TRUE(listener.refuse_object("/v/bad" + std::to_string(i), "holds a '\\'"));
    // The refusals answered true, so an update would go on after them; the failure shows in the
    // status, and the count includes the objects that the message does not name.
    EXPECT_EQ(listener.get_status(), TNA_E_FAILED);
    EXPECT_EQ(listener.get_refused(), total);
    const std::string &m = listener.get_message();
    EXPECT_NE(m.find("\"/v/bad0\" from the server: the name holds a '\\'"), std::string::npos) << m;
    // The names count from 0, so the one with this number is the first that is left out.
    EXPECT_EQ(m.find("/v/bad" + std::to_string(RClient_Update_Listener::kRefusedListed)), std::string::npos) << m;
    // One line for each listed object and a single further one, however many more were refused.
    EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), RClient_Update_Listener::kRefusedListed + 1) << m;
}

} // namespace
