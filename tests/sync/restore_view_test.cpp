// The Restore operation of a whole view: its request vocabulary, the
// refusals (offline, master "client", an update in progress), a restore
// that gives what a first load of the view gives, a configuration exchange
// that fails (the view left as it was), an update stream that fails (the
// view reset, its load rules back, a second restore completing it) and
// the wait for the update's prefetches before the operation returns.
//
// The operation tests run one case per process (the served view, the
// thread manager and the update slot are process-wide).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "lyra/lyra_ioctl.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Ops.h"
#include "odfs/tarn_agent/TNAgent_Restore.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "sim/client_sim.h"
#include "sim/remote_sim.h"
#include "support/test_support.h"
#include "tbs/tbs_uuid.h"
#include "sync_served_view.h"
#include "sync_view_ops.h"
#include "vns_lines.h"

namespace {

using clientops_test::ClientOpsTest;
using clientops_test::Reply;
using korvid_sim::RemoteFaults;
using korvid_sim::SimViewModel;
using sync_test::db_gn;
using sync_test::wait_for;

const char kSyncFetch[] = "Tarn_QVel::syncfetch_rpc";
const char kGetCspec[] = "Tarn_QVel::getconfigspec_rpc";

std::string row(int r)
{
    return TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), r);
}

std::string restore_xml(const std::string &flags = "master=\"server\"", const std::vector<std::string> &paths = {},
                        bool with_flags = true)
{
    return korvid_sim::client_restore_xml("41", flags, paths, with_flags);
}

// ---- the request vocabulary (no view needed) --------------------------------

TEST(RestoreRequest, Vocabulary)
{
    struct Case {
        const char *flags; // null: no "restore-flags"
        std::vector<std::string> paths;
        int status;
        int treatment, preserve, master;
        std::vector<std::string> want_paths;
    };
    const Case cases[] = {
        // Without flags: keep, server.
        {nullptr, {}, 0, 0, 0, 1, {}},
        {"master=\"server\"", {}, 0, 0, 0, 1, {}},
        {"master=\"client\"", {}, 0, 0, 0, 0, {}},
        // With flags the master must be named, and exactly.
        {"", {}, 20021, 0, 0, 1, {}},
        {"hijack-treatment=\"keep\"", {}, 20021, 0, 0, 1, {}},
        {"master=\"Server\"", {}, 20021, 0, 0, 1, {}},
        {"master=\"\"", {}, 20021, 0, 0, 1, {}},
        {"master=\"server\" hijack-treatment=\"\"", {}, 0, 0, 0, 1, {}},
        {"master=\"server\" hijack-treatment=\"overwrite\"", {}, 0, 1, 0, 1, {}},
        {"master=\"server\" hijack-treatment=\"rename\"", {}, 0, 2, 0, 1, {}},
        {"master=\"server\" hijack-treatment=\"delete\"", {}, 20021, 0, 0, 1, {}},
        {"master=\"server\" ptime=\"true\"", {}, 0, 0, 1, 1, {}},
        {"master=\"server\" ptime=\"TRUE\"", {}, 0, 0, 0, 1, {}},
        // Repair paths: empty items skipped, backslashes turned.
        {"master=\"server\"", {"alpha/src/main.c", "", "beta\\docs"}, 0, 0, 0, 1,
         {"alpha/src/main.c", "beta/docs"}},
        {nullptr, {"alpha/README"}, 0, 0, 0, 1, {"alpha/README"}},
    };
    for (const Case &c : cases) {
        const std::string xml = restore_xml(c.flags ? c.flags : "", c.paths, c.flags != nullptr);
        SCOPED_TRACE(xml);
        int status = -1;
        std::unique_ptr<TNAgent_AbstractOp> op(TNAgent_Ops::create(xml, "/nonexistent/stg", &status));
        ASSERT_EQ(0, status);
        auto *restore = dynamic_cast<TNAgent_Restore *>(op.get());
        ASSERT_NE(nullptr, restore);
        restore->parse_request();
        EXPECT_EQ(c.status, restore->get_status());
        if (c.status != 0) {
            EXPECT_EQ(TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), 7, xml.c_str()),
                      restore->get_status_message());
            std::string out;
            Reply r = clientops_test::parse_reply(restore->get_response(out));
            EXPECT_EQ("Restore", r.root);
            EXPECT_EQ(20021, r.status());
            EXPECT_EQ("", r.child("log-file"));
            continue;
        }
        EXPECT_EQ(c.treatment, restore->get_hijack_treatment());
        EXPECT_EQ(c.preserve, restore->get_preserve());
        EXPECT_EQ(c.master, restore->get_master());
        EXPECT_EQ(c.want_paths, restore->get_repair_paths());
    }
}

// ---- the operation on a served view ----------------------------------------

std::string oid_str(const tbs_oid_t &o)
{
    char text[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&o, text);
}

// Scope names and generation numbers, sorted.
std::vector<std::string> scope_lines()
{
    std::vector<tarn_scope_t> scopes;
    EXPECT_EQ(0, TNAgent_View_db::get_scopes(0, scopes));
    std::vector<std::string> out;
    for (const tarn_scope_t &s : scopes)
        out.push_back(oid_str(s.scope_oid) + "|" + s.name + "|" + std::to_string(s.gn));
    std::sort(out.begin(), out.end());
    return out;
}

class RestoreViewTest : public sync_test::ViewOpsTest {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        // The server is at GN 7, where "src" was added to the view's rules.
        server().edit_model([](SimViewModel &m) {
            m.server_gn = 7;
            m.load_rule_gn[clientops_test::fixture_vobs()[0].tag + "/src"] = 7;
        });
        ASSERT_NO_FATAL_FAILURE(serve_with_src_rule());
        for (size_t i = 0; i < 2; i++)
            ASSERT_EQ(0, tbs_str_to_uuid(clientops_test::fixture_vobs()[i].replica.c_str(), &vob_[i]));
        // The first load.
        Reply u = run_op(korvid_sim::client_update_xml("5", "hijack-treatment=\"keep\""));
        ASSERT_EQ(0, u.status()) << u.message;
        ASSERT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
        ASSERT_EQ(7u, db_gn());
        first_load_ = listing();
        first_scopes_ = scope_lines();
        // The server froze the view's scopes as the view holds them.
        std::vector<tarn_scope_t> scopes;
        ASSERT_EQ(0, TNAgent_View_db::get_scopes(0, scopes));
        server().edit_model([&scopes](SimViewModel &m) {
            for (const tarn_scope_t &s : scopes)
                if (oid_str(s.scope_oid) != oid_str(TNAgent_View_db::default_scope_oid()))
                    m.frozen_scopes.push_back({oid_str(s.scope_oid), s.name, s.gn});
        });
        ASSERT_FALSE(server().model().frozen_scopes.empty());
        // The first load's background reads and the driver flushes they
        // queue are over: none of them takes a driver status a case
        // injects, or reads a directory while a case looks at it.
        sync_test::settle_pool();
    }

    void TearDown() override
    {
        EXPECT_TRUE(wait_for(
            [] { return !TNAgent_View::update_in_progress() && TNAgent_Update::cltxt_outstanding() == 0; }))
            << "an update is still running";
        ClientOpsTest::TearDown();
    }

    // Both VOBs' stored names.
    std::vector<std::string> listing() const
    {
        std::vector<std::string> out = sync_test::vns_lines(vob_[0]);
        for (const std::string &l : sync_test::vns_lines(vob_[1]))
            out.push_back("beta" + l);
        return out;
    }

    // Update and restore logs in the view storage's log directory.
    std::vector<std::string> logs() const { return sync_test::update_logs(storage()); }

    // A key line's value in the log's last restore session.
    static std::string key_value(const std::string &whole, const std::string &key)
    {
        size_t last = whole.rfind("#" + row(104));
        if (last == std::string::npos)
            return "<no restore>";
        const std::string log = whole.substr(last);
        size_t at = log.find("\n" + key);
        if (at == std::string::npos)
            return "<missing>";
        size_t start = log.find_first_not_of(' ', at + 1 + key.size());
        size_t end = log.find('\n', start);
        return log.substr(start, end - start);
    }

    // The log of a restore that failed tells the failure and its status.
    static void expect_failed_log(const Reply &r)
    {
        const std::string log = korvid_test::read_file(r.child("log-file"));
        EXPECT_EQ("Failed", key_value(log, "Status:")) << log;
        EXPECT_EQ(std::to_string(r.status()), key_value(log, "ErrorStatus:")) << log;
    }

    // A second restore completes the view: the server's generation, the
    // first load's rules and the model's names. The root's own names come
    // from a background read of it that the restore's lookups start.
    void expect_restore_completes()
    {
        Reply again = request(restore_xml());
        EXPECT_EQ(0, again.status()) << again.message;
        EXPECT_EQ(7u, db_gn());
        EXPECT_EQ(first_scopes_, scope_lines());
        sync_test::settle_pool();
        EXPECT_EQ(model_listing(), vob0_listing());
    }

    // A file the first load did not bring, stored by the server under an
    // older generation number: only a load from scratch finds it.
    void add_old_file()
    {
        server().edit_model([](SimViewModel &m) {
            const std::string src = m.dir_of_path(clientops_test::fixture_vobs()[0].tag + "/src");
            m.add_object(src, SimViewModel::file("late.c", "", "", 12), 3);
            m.server_gn = 7;
        });
    }

    // VOB 0's lines as a complete read of the server's model stores them,
    // and as the view holds them; generation numbers left out (the view's
    // are its scopes', the model's the VOB's).
    std::vector<std::string> model_listing()
    {
        return without_gn(sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[0].replica));
    }
    std::vector<std::string> vob0_listing() const { return without_gn(sync_test::vns_lines(vob_[0])); }

    static std::vector<std::string> without_gn(const std::vector<std::string> &lines)
    {
        static const std::regex gn("\\|gn=[0-9]+");
        std::vector<std::string> out;
        for (const std::string &l : lines)
            out.push_back(std::regex_replace(l, gn, ""));
        std::sort(out.begin(), out.end());
        return out;
    }

    tbs_uuid_t vob_[2]{};
    std::vector<std::string> first_load_;
    std::vector<std::string> first_scopes_;
};

TEST_F(RestoreViewTest, OfflineIsRefusedWithoutALog)
{
    ASSERT_EQ(0, request(korvid_sim::client_disconnect_xml("8")).status());
    const std::vector<std::string> before = logs();
    const int cspecs = server().rpc_count(kGetCspec);
    Reply r = request(restore_xml());
    EXPECT_EQ(20033, r.status());
    EXPECT_EQ(row(16), r.message);
    EXPECT_EQ("", r.child("log-file"));
    EXPECT_EQ(before, logs());
    EXPECT_EQ(cspecs, server().rpc_count(kGetCspec));
}

TEST_F(RestoreViewTest, MasterClientIsNotOfferedButLogged)
{
    const int fetches = server().rpc_count(kSyncFetch);
    const int cspecs = server().rpc_count(kGetCspec);
    Reply r = request(restore_xml("master=\"client\""));
    EXPECT_EQ(20042, r.status());
    const std::string log = korvid_test::read_file(r.child("log-file"));
    EXPECT_EQ("client", key_value(log, "RestoreMaster:")) << log;
    EXPECT_EQ(view_root(), key_value(log, "RestorePath:")) << log;
    EXPECT_EQ("Failed", key_value(log, "Status:")) << log;
    EXPECT_EQ("20042", key_value(log, "ErrorStatus:")) << log;
    EXPECT_EQ(std::string::npos, log.find("Cancelled:", log.rfind("#" + row(104)))) << log;
    EXPECT_EQ(cspecs, server().rpc_count(kGetCspec));
    EXPECT_EQ(fetches, server().rpc_count(kSyncFetch));
    EXPECT_EQ(first_load_, listing());
}

TEST_F(RestoreViewTest, WholeViewGivesWhatAFirstLoadGives)
{
    add_old_file();
    // An update does not bring the older file...
    Reply u = run_op(korvid_sim::client_update_xml("6", "hijack-treatment=\"keep\""));
    ASSERT_EQ(0, u.status()) << u.message;
    ASSERT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
    EXPECT_EQ(first_load_, listing());

    // ...a restore does.
    const int invals = lyra().invalidations(TNA_INVAL_VIEW);
    Reply r = request(restore_xml("master=\"server\" hijack-treatment=\"keep\""));
    EXPECT_EQ(0, r.status()) << r.message;
    EXPECT_EQ("Restore", r.root);
    EXPECT_EQ("41", r.attr("tx-id"));
    // Everything happened in the request: the slot is free already.
    EXPECT_FALSE(TNAgent_View::update_in_progress());
    EXPECT_EQ(0, TNAgent_Update::cltxt_outstanding());
    EXPECT_LT(invals, lyra().invalidations(TNA_INVAL_VIEW));
    EXPECT_EQ(7u, db_gn());
    EXPECT_EQ(first_scopes_, scope_lines());

    // The root's own names come from a background read of it.
    sync_test::settle_pool();
    std::vector<std::string> want = model_listing();
    std::vector<std::string> got = vob0_listing();
    EXPECT_EQ(want, got) << "missing: " << ::testing::PrintToString(sync_test::vns_lines_missing(want, got));
    EXPECT_NE(first_load_, listing());

    const std::string log = korvid_test::read_file(r.child("log-file"));
    EXPECT_EQ("server", key_value(log, "RestoreMaster:")) << log;
    EXPECT_EQ(view_root(), key_value(log, "RestorePath:")) << log;
    EXPECT_EQ("Succeeded", key_value(log, "Status:")) << log;
    EXPECT_NE(std::string::npos, log.find("/src/late.c ", log.rfind("#" + row(104)))) << log;

    // A later update is accepted and finds nothing new.
    u = run_op(korvid_sim::client_update_xml("7", "hijack-treatment=\"keep\""));
    EXPECT_EQ(0, u.status()) << u.message;
    ASSERT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
    EXPECT_EQ(got, vob0_listing());
}

// A SetConfigSpec refused after the server took its rules, whose put-back
// the server refuses too: a Restore meanwhile is refused saying so, and
// loads nothing of them; the one after the server takes the put-back puts
// the earlier rules back first and loads the view from them.
TEST_F(RestoreViewTest, APendingPutBackOfRefusedRulesGoesBackBeforeTheRestoreLoads)
{
    const char kSet[] = "Tarn_QVel::setconfigspec_rpc";
    const SimViewModel before = server().model();
    auto apply = [this](const korvid_sim::RemoteRequest &req) {
        korvid_sim::RemoteReply reply;
        server().edit_model(
            [&](SimViewModel &m) { reply = korvid_sim::sim_model_setconfigspec(m, req.form_field("rpcargs")); });
        return reply;
    };
    int calls = 0;
    server().set_handler(kSet, [&](const korvid_sim::RemoteRequest &req) {
        if (++calls == 1)
            return apply(req);
        korvid_sim::RemoteReply refused;
        refused.http_status = 500;
        return refused;
    });
    korvid_sim::ClientConfigSpecFields f;
    f.element_rules = "element * /main/9\n";
    const std::string src = clientops_test::fixture_vobs()[0].tag + "/src";
    f.load_rules = "load " + src + "\nload " + clientops_test::fixture_vobs()[0].tag + "/no-such-dir\n";
    Reply set = request(korvid_sim::client_setconfigspec_xml("30", f));
    EXPECT_NE(0, set.status());
    EXPECT_NE(std::string::npos, set.message.find("still holds the refused")) << set.message;
    ASSERT_NE(std::string::npos, server().model().elem_rules.find("/main/9"));

    Reply refused = request(restore_xml());
    EXPECT_NE(0, refused.status());
    EXPECT_NE(std::string::npos, refused.message.find("still holds the refused")) << refused.message;
    EXPECT_NE(std::string::npos, refused.message.find("Restores")) << refused.message;
    EXPECT_EQ(first_scopes_, scope_lines());

    server().set_handler(kSet, apply);
    Reply r = request(restore_xml());
    ASSERT_EQ(0, r.status()) << r.message;
    EXPECT_EQ(before.elem_rules, server().model().elem_rules);
    EXPECT_EQ(before.load_rules, server().model().load_rules);
    // The view holds what the earlier rules select.
    std::string cached;
    TNAgent_ConfigSpec(storage()).get_cached_elem_rules(cached);
    EXPECT_EQ(std::string::npos, cached.find("/main/9")) << cached;
    EXPECT_EQ(first_scopes_, scope_lines());
    sync_test::settle_pool();
    EXPECT_EQ(model_listing(), vob0_listing());
    // Nothing is left to put back.
    Reply got = request(korvid_sim::client_getconfigspec_xml("31"));
    EXPECT_EQ(0, got.status()) << got.message;
    EXPECT_EQ(std::string::npos, got.message.find("put back")) << got.message;
}

TEST_F(RestoreViewTest, UpdateInProgressIsRefusedAndNothingTouched)
{
    server().hold(kSyncFetch);
    std::future<Reply> update = request_async(korvid_sim::client_update_xml("21", "hijack-treatment=\"keep\""));
    ASSERT_TRUE(server().wait_held(kSyncFetch, 1));
    const int invals = lyra().invalidations(TNA_INVAL_VIEW);
    const int cspecs = server().rpc_count(kGetCspec);

    Reply r = request(restore_xml());
    EXPECT_EQ(20044, r.status());
    EXPECT_EQ(row(74), r.message);
    EXPECT_EQ("Failed", key_value(korvid_test::read_file(r.child("log-file")), "Status:"));
    EXPECT_EQ(cspecs, server().rpc_count(kGetCspec));
    EXPECT_EQ(invals, lyra().invalidations(TNA_INVAL_VIEW));
    EXPECT_EQ(7u, db_gn());
    EXPECT_EQ(first_scopes_, scope_lines());
    EXPECT_EQ(first_load_, listing());

    server().release(kSyncFetch);
    EXPECT_EQ(0, update.get().status());
}

// The configuration cannot be fetched: the view is left as it was, the
// slot is free and the log says so. A refusal with 401 is only a lost
// session: the client logs in again and the restore goes through.
TEST_F(RestoreViewTest, ConfigurationExchangeFailingLeavesTheViewAsItWas)
{
    RClient_Session *session = RClient_Session::get_session();
    const long connect = session->get_connect_time_out();
    const long stall = session->get_stall_time_out();
    struct Case {
        const char *what;
        RemoteFaults faults;
        bool short_stall_limit;
        int status; // 0: any failure
    };
    std::vector<Case> cases;
    {
        RemoteFaults f;
        f.only_rpc = kGetCspec;
        f.cut_at_part = 1;
        cases.push_back({"cut", f, false, 0});
    }
    {
        RemoteFaults f;
        f.only_rpc = kGetCspec;
        f.stall_ms = 20000;
        cases.push_back({"stalled", f, true, 0});
    }
    {
        RemoteFaults f;
        f.only_rpc = kGetCspec;
        f.status_override = 500;
        cases.push_back({"HTTP 500", f, false, 0});
    }
    {
        RemoteFaults f;
        f.only_rpc = kGetCspec;
        f.status_part = 1002;
        f.status_part_message = "view not found";
        cases.push_back({"failing status", f, false, 1002});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.short_stall_limit) {
            session->set_time_outs(connect, 1);
            session->flush_curl_handles();
        }
        const int invals = lyra().invalidations(TNA_INVAL_VIEW);
        const int fetches = server().rpc_count(kSyncFetch);
        server().set_faults(c.faults);
        Reply r = request(restore_xml());
        server().set_faults(RemoteFaults());
        if (c.short_stall_limit) {
            session->set_time_outs(connect, stall);
            session->flush_curl_handles();
        }
        if (c.status != 0) {
            EXPECT_EQ(c.status, r.status()) << r.message;
        } else {
            EXPECT_NE(0, r.status());
        }
        EXPECT_EQ(first_load_, listing());
        EXPECT_EQ(first_scopes_, scope_lines());
        EXPECT_EQ(7u, db_gn());
        EXPECT_EQ(invals, lyra().invalidations(TNA_INVAL_VIEW));
        EXPECT_EQ(fetches, server().rpc_count(kSyncFetch));
        EXPECT_FALSE(TNAgent_View::update_in_progress());
        expect_failed_log(r);
    }
    // The slot is free: an update is accepted.
    Reply u = run_op(korvid_sim::client_update_xml("9", "hijack-treatment=\"keep\""));
    EXPECT_EQ(0, u.status()) << u.message;
    ASSERT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));

    RemoteFaults unknown;
    unknown.only_rpc = kGetCspec;
    unknown.status_override = 401;
    server().set_faults(unknown);
    add_old_file();
    Reply r = request(restore_xml());
    EXPECT_EQ(0, r.status()) << r.message;
    sync_test::settle_pool();
    EXPECT_EQ(model_listing(), vob0_listing());
}

// The driver refuses to drop the view: the restore ends there with a
// failing status instead of answering 0 having done nothing, and runs no
// update; a second restore repairs the view.
TEST_F(RestoreViewTest, DriverInvalidationFailingEndsTheRestoreWithItsStatus)
{
    add_old_file();
    const int fetches = server().rpc_count(kSyncFetch);
    lyra().inject_status(LYRA_CMD_IOINVAL, 1001, 1);
    Reply r = request(restore_xml());
    EXPECT_NE(0, r.status());
    EXPECT_EQ(fetches, server().rpc_count(kSyncFetch));
    EXPECT_FALSE(TNAgent_View::update_in_progress());
    expect_failed_log(r);

    expect_restore_completes();
}

// The update stream fails after the view was reset: the view keeps the
// reset generation number, so the next restore or update loads it whole,
// and its load rules are back; a second restore completes it.
TEST_F(RestoreViewTest, UpdateStreamFailingLeavesAResetViewThatASecondRestoreCompletes)
{
    add_old_file();
    struct Case {
        const char *what;
        RemoteFaults faults;
    };
    std::vector<Case> cases;
    {
        RemoteFaults f;
        f.only_rpc = kSyncFetch;
        f.cut_at_part = 4;
        cases.push_back({"cut", f});
    }
    {
        RemoteFaults f;
        f.only_rpc = kSyncFetch;
        f.status_part = 1002;
        f.status_part_message = "view not found";
        cases.push_back({"failing status", f});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server().set_faults(c.faults);
        Reply r = request(restore_xml());
        server().set_faults(RemoteFaults());
        EXPECT_NE(0, r.status());
        EXPECT_EQ(1u, db_gn());
        // The load rules are back, to be loaded from generation 0.
        std::vector<std::string> rules = scope_lines();
        ASSERT_EQ(first_scopes_.size(), rules.size());
        for (size_t i = 0; i < rules.size(); i++)
            EXPECT_EQ(first_scopes_[i].substr(0, first_scopes_[i].rfind('|')), rules[i].substr(0, rules[i].rfind('|')));
        EXPECT_FALSE(TNAgent_View::update_in_progress());
        EXPECT_EQ("Failed", key_value(korvid_test::read_file(r.child("log-file")), "Status:"));

        expect_restore_completes();
    }
}

// The update's prefetches hold the operation: the restore returns only
// when none is outstanding (under AddressSanitizer, a listener writing
// into a deleted operation is reported).
TEST_F(RestoreViewTest, ReturnsOnlyAfterItsPrefetches)
{
    // A version the cleartext cache does not hold yet.
    add_old_file();
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    auto gets = std::make_shared<std::atomic<int>>(0);
    const SimViewModel model = server().model();
    server().set_get_handler("/cltxt/", [open, gets, model](const korvid_sim::RemoteRequest &req) {
        ++*gets;
        open.wait();
        return korvid_sim::sim_model_cltxt(model, req.path);
    });
    std::future<Reply> restore = request_async(restore_xml());
    ASSERT_TRUE(wait_for([gets] { return gets->load() > 0; })) << "no prefetch was made";
    // The stream is done once the view GN is stored again.
    ASSERT_TRUE(wait_for([] { uint32_t gn = 0; return TNAgent_View_db::get_view_gn(&gn) == 0 && gn == 7; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(std::future_status::ready, restore.wait_for(std::chrono::seconds(0)));
    gate.set_value();
    Reply r = restore.get();
    EXPECT_EQ(0, TNAgent_Update::cltxt_outstanding());
    EXPECT_EQ(0, r.status()) << r.message;
    EXPECT_EQ("Succeeded", key_value(korvid_test::read_file(r.child("log-file")), "Status:"));
}

} // namespace
