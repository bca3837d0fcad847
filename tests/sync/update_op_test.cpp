// The Update operation: its request vocabulary, the refusals (offline,
// stopping, a second update) and the surgical update that waits its turn,
// the reply that goes out once the new generation number is published and
// the driver told to drop the view, the update's end after its prefetches,
// and an end view during the stream.
//
// The operation tests run one case per process (the served view, the
// thread manager and the update slot are process-wide).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Ops.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "sim/client_sim.h"
#include "sim/remote_sim.h"
#include "support/test_support.h"
#include "sync_view_ops.h"

namespace {

using clientops_test::ClientOpsTest;
using clientops_test::Reply;
using sync_test::db_gn;
using sync_test::wait_for;

const char kSyncFetch[] = "Tarn_QVel::syncfetch_rpc";

std::string row(int r)
{
    return TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), r);
}

// An Update request: flags is the inside of "update-flags" (null: no
// element), paths the items of "update-paths" (none: no element).
std::string update_xml(const char *flags, const std::vector<std::string> &paths = {},
                       const std::string &tx_id = "11")
{
    std::string inner;
    if (flags)
        inner += std::string("<update-flags ") + flags + "/>";
    if (!paths.empty()) {
        inner += "<update-paths>";
        for (const std::string &p : paths)
            inner += "<path>" + korvid_sim::client_xml_escape(p) + "</path>";
        inner += "</update-paths>";
    }
    return korvid_sim::client_request_xml("Update", tx_id, inner);
}

// ---- the request vocabulary (no view needed) --------------------------------

std::unique_ptr<TNAgent_Update> parsed(const std::string &xml)
{
    int status = -1;
    std::unique_ptr<TNAgent_AbstractOp> op(TNAgent_Ops::create(xml, "/nonexistent/stg", &status));
    EXPECT_EQ(0, status);
    std::unique_ptr<TNAgent_Update> update(dynamic_cast<TNAgent_Update *>(op.get()));
    EXPECT_NE(nullptr, update) << xml;
    if (update) {
        op.release();
        update->parse_request();
    }
    return update;
}

TEST(UpdateRequest, Vocabulary)
{
    struct Case {
        const char *flags;
        std::vector<std::string> paths;
        int status;
        int treatment, preserve, force, resume, ondemand, surgical;
        std::vector<std::string> want_paths;
    };
    const Case cases[] = {
        // No flags element: everything stays 0, the on-demand scope too.
        {nullptr, {}, 0, 0, 0, 0, 0, 0, 0, {}},
        // The element alone turns the on-demand scope on.
        {"", {}, 0, 0, 0, 0, 0, 1, 0, {}},
        {"hijack-treatment=\"keep\"", {}, 0, 0, 0, 0, 0, 1, 0, {}},
        {"hijack-treatment=\"\"", {}, 0, 0, 0, 0, 0, 1, 0, {}},
        {"hijack-treatment=\"overwrite\"", {}, 0, 1, 0, 0, 0, 1, 0, {}},
        {"hijack-treatment=\"rename\"", {}, 0, 2, 0, 0, 0, 1, 0, {}},
        {"hijack-treatment=\"Rename\"", {}, 20021, 0, 0, 0, 0, 1, 0, {}},
        {"hijack-treatment=\"delete\"", {}, 20021, 0, 0, 0, 0, 1, 0, {}},
        // Exactly "true" sets a flag; any other text clears it.
        {"ptime=\"true\" force=\"true\" resume=\"true\"", {}, 0, 0, 1, 1, 1, 1, 0, {}},
        {"ptime=\"TRUE\" force=\"1\" resume=\"yes\"", {}, 0, 0, 0, 0, 0, 1, 0, {}},
        {"force=\" true\"", {}, 0, 0, 0, 0, 0, 1, 0, {}},
        // Surgical: the paths, empty items skipped, backslashes turned.
        {"surgical=\"true\"", {"/alpha/src/main.c", "", "\\beta\\docs"}, 0, 0, 0, 0, 0, 1, 1,
         {"/alpha/src/main.c", "/beta/docs"}},
        {"surgical=\"true\"", {}, 20021, 0, 0, 0, 0, 1, 1, {}},
        {"surgical=\"true\"", {""}, 20021, 0, 0, 0, 0, 1, 1, {}},
        // Not exactly "true": a whole-view update, its paths not read.
        {"surgical=\"True\"", {"/alpha/src"}, 0, 0, 0, 0, 0, 1, 0, {}},
    };
    for (const Case &c : cases) {
        const std::string xml = update_xml(c.flags, c.paths);
        SCOPED_TRACE(xml);
        std::unique_ptr<TNAgent_Update> op = parsed(xml);
        ASSERT_NE(nullptr, op);
        EXPECT_EQ(c.status, op->get_status());
        if (c.status != 0) {
            // The parse error names the request.
            EXPECT_EQ(TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), 7, xml.c_str()),
                      op->get_status_message());
            continue;
        }
        EXPECT_EQ(c.treatment, op->get_hijack_treatment());
        EXPECT_EQ(c.preserve, op->get_preserve());
        EXPECT_EQ(c.force, op->get_force());
        EXPECT_EQ(c.resume, op->get_resume());
        EXPECT_EQ(c.ondemand, op->get_ondemand());
        EXPECT_EQ(c.surgical, op->is_surgical());
        EXPECT_EQ(c.want_paths, op->get_update_paths());
    }
}

TEST(UpdateRequest, ParseErrorReplyCarriesAnEmptyLogFile)
{
    std::unique_ptr<TNAgent_Update> op = parsed(update_xml("hijack-treatment=\"shred\""));
    ASSERT_NE(nullptr, op);
    std::string out;
    Reply r = clientops_test::parse_reply(op->get_response(out));
    ASSERT_TRUE(r.parsed) << out;
    EXPECT_EQ("Update", r.root);
    EXPECT_EQ("11", r.attr("tx-id"));
    EXPECT_EQ(20021, r.status());
    EXPECT_TRUE(r.has_child("log-file"));
    EXPECT_EQ("", r.child("log-file"));
}

TEST(UpdateRequest, PathConstructorsAreSurgicalWithTheOnDemandScope)
{
    tarn_scope_t scope;
    std::memset(&scope, 0, sizeof scope);
    scope.gn = 9;
    std::snprintf(scope.name, sizeof scope.name, "%s", "/alpha/src");
    TNAgent_Update one("/alpha/src/main.c", scope);
    EXPECT_EQ(1, one.is_surgical());
    EXPECT_EQ(1, one.get_ondemand());
    EXPECT_EQ(std::vector<std::string>{"/alpha/src/main.c"}, one.get_update_paths());
    EXPECT_EQ(9u, one.get_surgical_scope().gn);
    EXPECT_STREQ("/alpha/src", one.get_surgical_scope().name);

    TNAgent_Update holder(std::vector<std::string>{});
    EXPECT_EQ(1, holder.is_surgical());
    EXPECT_EQ(1, holder.get_ondemand());
    EXPECT_EQ(0u, holder.get_surgical_scope().gn);
    EXPECT_EQ(nullptr, holder.get_log());
}

// ---- the operation on a served view ----------------------------------------

class UpdateOpTest : public sync_test::ViewOpsTest {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        // The server is at GN 7, where "src" was added to the view's load
        // rules: an update loads it whole.
        server().edit_model([](korvid_sim::SimViewModel &m) {
            m.server_gn = 7;
            m.load_rule_gn[clientops_test::fixture_vobs()[0].tag + "/src"] = 7;
        });
    }

    void TearDown() override
    {
        // The update thread must be gone before the view is.
        EXPECT_TRUE(wait_for(
            [] { return !TNAgent_View::update_in_progress() && TNAgent_Update::cltxt_outstanding() == 0; }))
            << "an update is still running";
        ClientOpsTest::TearDown();
    }

    // Served online, its VOBs mounted and VOB 0's root looked up (the rule's
    // top directory goes under it), with the load rule of VOB 0's "src".
    void serve_with_rule()
    {
        Reply r = make_view(true);
        ASSERT_EQ(0, r.status()) << last_response();
        ASSERT_EQ(0, mount_vobs());
        korvid_sim::view_wire::GetattrReply root;
        ASSERT_EQ(0, driver_root(0, &root));
        TNAgent_ConfigSpec cache(storage());
        ASSERT_EQ(0, cache.add_load_rules({clientops_test::fixture_vobs()[0].tag + "/src"}));
    }

    static bool ready(std::future<Reply> &f)
    {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    // Update logs in the view storage's log directory.
    std::vector<std::string> update_logs() const { return sync_test::update_logs(storage()); }

    // The value of a key line of the log's last session ("Status:" and the
    // like): updates started within one second share a log file.
    static std::string key_value(const std::string &whole, const std::string &key)
    {
        size_t last = whole.rfind("#" + row(65));
        const std::string log = last == std::string::npos ? whole : whole.substr(last);
        size_t at = log.find("\n" + key);
        if (at == std::string::npos)
            return "<missing>";
        size_t start = log.find_first_not_of(' ', at + 1 + key.size());
        size_t end = log.find('\n', start);
        return log.substr(start, end - start);
    }
};

TEST_F(UpdateOpTest, OfflineIsRefusedBeforeAnythingIsTouched)
{
    ASSERT_NO_FATAL_FAILURE(serve_with_rule());
    ASSERT_EQ(0, request(korvid_sim::client_disconnect_xml("8")).status());
    const int fetches = server().rpc_count(kSyncFetch);
    for (const std::string &xml :
         {update_xml("hijack-treatment=\"rename\""), update_xml("surgical=\"true\"", {"/alpha/src/main.c"})}) {
        SCOPED_TRACE(xml);
        Reply u = request(xml);
        EXPECT_EQ(20033, u.status());
        EXPECT_EQ(row(16), u.message);
        EXPECT_EQ("", u.child("log-file"));
    }
    // A parse error is still reported first.
    EXPECT_EQ(20021, request(update_xml("hijack-treatment=\"x\"")).status());
    EXPECT_EQ(fetches, server().rpc_count(kSyncFetch));
    EXPECT_TRUE(update_logs().empty());
    EXPECT_FALSE(TNAgent_View::update_in_progress());
}

TEST_F(UpdateOpTest, StoppingRefusesNewUpdates)
{
    ASSERT_NO_FATAL_FAILURE(serve_with_rule());
    const int fetches = server().rpc_count(kSyncFetch);
    TNAgent_View::abort_update();
    for (const std::string &xml : {update_xml(nullptr), update_xml("surgical=\"true\"", {"/alpha/src/main.c"})}) {
        SCOPED_TRACE(xml);
        Reply u = request(xml);
        EXPECT_EQ(20058, u.status());
        EXPECT_EQ(row(73), u.message);
    }
    EXPECT_EQ(fetches, server().rpc_count(kSyncFetch));
    EXPECT_FALSE(TNAgent_View::update_in_progress());
    EXPECT_TRUE(update_logs().empty());
}

TEST_F(UpdateOpTest, ReplyAfterTheGnIsPublishedAndTheDriverToldWhileTheUpdateWaitsForItsPrefetches)
{
    ASSERT_NO_FATAL_FAILURE(serve_with_rule());
    const uint32_t old_gn = db_gn();
    const int view_invals = lyra().invalidations(TNA_INVAL_VIEW);

    // The prefetches' GETs wait at a gate: the update cannot end before
    // they do, but the reply must not wait for them.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    // Shared: the handler may outlive this scope when a check fails.
    auto gets = std::make_shared<std::atomic<int>>(0);
    const korvid_sim::SimViewModel model = server().model();
    server().set_get_handler("/cltxt/", [open, gets, model](const korvid_sim::RemoteRequest &req) {
        ++*gets;
        open.wait();
        return korvid_sim::sim_model_cltxt(model, req.path);
    });

    Reply r = request(update_xml("hijack-treatment=\"keep\""));
    // Checked at once: the reply came only after these had happened.
    EXPECT_EQ(7u, TNAgent_View::get_current_gn());
    EXPECT_LE(view_invals + 1, lyra().invalidations(TNA_INVAL_VIEW));
    EXPECT_EQ(0, r.status()) << r.message;
    EXPECT_EQ("Update", r.root);
    EXPECT_EQ("11", r.attr("tx-id"));
    const std::string log_path = r.child("log-file");
    EXPECT_EQ(0u, log_path.rfind(storage() + "/log/update.", 0)) << log_path;
    EXPECT_NE(std::string::npos, log_path.find(".updt")) << log_path;

    // The stream carries file versions of "src": at least one prefetch is
    // held at the gate, and the update waits for it.
    ASSERT_TRUE(wait_for([gets] { return gets->load() > 0; }))
        << "no prefetch was made: " << korvid_test::read_file(log_path) << [this] {
               std::string t;
               for (const auto &q : server().requests())
                   t += q.method + " " + q.path + "\n";
               return t;
           }();
    EXPECT_TRUE(TNAgent_View::update_in_progress());
    EXPECT_EQ(1, server().rpc_count(kSyncFetch));
    gate.set_value();
    ASSERT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
    EXPECT_EQ(0, TNAgent_Update::cltxt_outstanding());

    const std::string log = korvid_test::read_file(log_path);
    EXPECT_EQ(0u, log.find("#\n")) << log;
    EXPECT_EQ(storage(), key_value(log, "AutomaticView:"));
    EXPECT_EQ("FALSE", key_value(log, "UpdateHijackedFiles:"));
    EXPECT_EQ("TRUE", key_value(log, "UpdateOnDemandScope:"));
    EXPECT_NE(std::string::npos, log.find(clientops_test::fixture_vobs()[0].tag + "/src/main.c ")) << log;
    EXPECT_EQ(std::string::npos, log.find("\nError:")) << log;
    EXPECT_EQ("Succeeded", key_value(log, "Status:")) << log;
    EXPECT_EQ("FALSE", key_value(log, "Cancelled:"));
    // The stream itself succeeded: its generation number is stored.
    EXPECT_NE(old_gn, db_gn());
    EXPECT_EQ(7u, db_gn());
}

// Streams without objects, so that only the operation's handling of the
// reply's end is at stake: a failure the server reports in the final
// Status is reported with the server's own status, a stream that never
// reaches its end is a failure, and neither stores the new generation
// number; a complete one then does.
TEST_F(UpdateOpTest, OnlyACompleteSuccessfulStreamStoresTheNewGn)
{
    ASSERT_NO_FATAL_FAILURE(serve_with_rule());
    const uint32_t old_gn = db_gn();
    ASSERT_NE(7u, old_gn);
    struct Case {
        const char *what;
        bool with_end;
        int server_status;
        const char *server_message;
        const char *status;       // trailer "Status:"
        const char *error_status; // trailer "ErrorStatus:"
        const char *message;      // expected in an "ErrorMessage:" line
        uint32_t gn;              // stored afterwards (0: the old one)
    };
    const Case cases[] = {
        {"server failure", true, 1002, "no such view here", "Failed", "1002", "no such view here", 0},
        {"no SyncFetchEnd", false, 0, "", "Failed", "20001", "update stream incomplete", 0},
        {"complete", true, 0, "", "Succeeded", "<missing>", "", 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server().set_handler(kSyncFetch, [c](const korvid_sim::RemoteRequest &) {
            korvid_sim::RemoteReply reply;
            reply.parts.push_back({{{"Content-ID", "SyncFetchBegin"}, {"OperationGn", "7"}}, ""});
            if (c.with_end)
                reply.parts.push_back({{{"Content-ID", "SyncFetchEnd"}}, ""});
            reply.status = c.server_status;
            reply.message = c.server_message;
            return reply;
        });
        Reply r = request(update_xml(nullptr));
        EXPECT_EQ(0, r.status()) << r.message;
        ASSERT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
        const std::string log = korvid_test::read_file(r.child("log-file"));
        EXPECT_EQ(c.status, key_value(log, "Status:")) << log;
        EXPECT_EQ(c.error_status, key_value(log, "ErrorStatus:")) << log;
        if (*c.message) {
            EXPECT_NE(std::string::npos, log.find(c.message)) << log;
        }
        EXPECT_EQ(c.gn ? c.gn : old_gn, db_gn());
    }
}

TEST_F(UpdateOpTest, SecondUpdateIsRefusedAndASurgicalOneWaitsItsTurn)
{
    ASSERT_NO_FATAL_FAILURE(serve_with_rule());
    server().hold(kSyncFetch);
    std::future<Reply> first = request_async(update_xml(nullptr, {}, "21"));
    ASSERT_TRUE(server().wait_held(kSyncFetch, 1));
    // The first one holds the slot: its reply waits for the stream.
    EXPECT_FALSE(ready(first));
    EXPECT_TRUE(TNAgent_View::update_in_progress());

    Reply second = request(update_xml(nullptr, {}, "22"));
    EXPECT_EQ(20044, second.status());
    EXPECT_EQ(row(74), second.message);
    EXPECT_EQ("", second.child("log-file"));

    // The surgical update's request reaches the server only after the
    // first update has ended: its log trailer is written by then.
    auto first_ended = std::make_shared<std::atomic<int>>(-1);
    const korvid_sim::SimViewModel model = server().model();
    server().set_handler(kSyncFetch, [this, model, first_ended](const korvid_sim::RemoteRequest &req) {
        if (req.form_field("rpcargs").find("UsePaths=1") != std::string::npos) {
            int trailers = 0;
            for (const std::string &name : update_logs())
                trailers += korvid_test::count_of(korvid_test::read_file(storage() + "/log/" + name), "\nCancelled:");
            *first_ended = trailers;
        }
        return korvid_sim::sim_model_syncfetch(model, req.form_field("rpcargs"));
    });
    std::future<Reply> surgical =
        request_async(update_xml("surgical=\"true\"", {"/alpha/src/main.c"}, "23"));
    EXPECT_FALSE(ready(surgical));
    EXPECT_EQ(1, server().rpc_count(kSyncFetch));

    server().release(kSyncFetch);
    Reply r1 = first.get();
    EXPECT_EQ(0, r1.status()) << r1.message;
    EXPECT_NE("", r1.child("log-file"));
    Reply r3 = surgical.get();
    EXPECT_EQ(0, r3.status()) << r3.message;
    EXPECT_EQ("", r3.child("log-file"));
    EXPECT_EQ(2, server().rpc_count(kSyncFetch));
    EXPECT_EQ(1, first_ended->load());
    // Only the whole-view update wrote a log.
    EXPECT_EQ(1u, update_logs().size());
}

TEST_F(UpdateOpTest, EndViewDuringTheStreamStopsTheUpdateWithTheOldGnKept)
{
    ASSERT_NO_FATAL_FAILURE(serve_with_rule());
    const uint32_t old_gn = db_gn();
    server().hold(kSyncFetch);
    std::future<Reply> update = request_async(update_xml(nullptr));
    ASSERT_TRUE(server().wait_held(kSyncFetch, 1));

    // EndView tells the thread manager to exit, which stops the update at
    // its next event. This thread stands in for the connection handler,
    // which terminates the manager once told to exit.
    std::future<Reply> endview = request_async(korvid_sim::client_endview_xml("31"));
    TNAgent_Thread_Manager_Base *manager = TNAgent_Thread_Manager_Base::get_instance();
    ASSERT_TRUE(wait_for([manager] { return manager->should_exit(); }));
    EXPECT_TRUE(TNAgent_View::should_stop_update() != 0);
    server().release(kSyncFetch);

    Reply u = update.get();
    EXPECT_EQ(0, u.status()) << u.message;
    const std::string log_path = u.child("log-file");
    // The update ends and leaves the slot.
    EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
    manager->terminate();
    Reply e = endview.get();
    EXPECT_EQ("EndView", e.root);

    const std::string log = korvid_test::read_file(log_path);
    EXPECT_EQ("Failed", key_value(log, "Status:")) << log;
    EXPECT_EQ("30013", key_value(log, "ErrorStatus:")) << log;
    EXPECT_EQ(old_gn, db_gn());
}

} // namespace
