// The listeners of Update on a served view, against the simulated server's
// fixture model: background prefetches are counted while outstanding (a
// cached version not at all), their failures reach the operation and its
// log, the update's end waits for them; the surgical listener refuses paths
// it must not store and a path-only stream stops at an unload.
#include "clientops_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ns/ns_rpc.h"
#include "odfs/remote_client/rclient_parse_exception.h"
#include "odfs/remote_client/view_update.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_Log_Update.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "odfs/tarn_agent/TNAgent_Update_Listeners.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "tbs/tbs_uuid.h"

namespace clientops_test {
namespace {

const char kCltxt[] = "/cltxt/";

// An update operation with a log of the test's choosing (the operation
// deletes it).
class LoggedUpdate : public TNAgent_Update {
public:
    explicit LoggedUpdate(TNAgent_Log_Update *log) : TNAgent_Update(std::vector<std::string>()) { log_ = log; }
};

// Declared after an operation: its background prefetches end before it goes
// (an update's end waits for them the same way).
struct PrefetchesDone {
    ~PrefetchesDone() { TNAgent_Update::wait_for_cltxt_fetches(); }
};

// Records which slots the stream reached, in order.
class RecordingSurgical : public TNAgent_Surgical_Listener {
public:
    using TNAgent_Surgical_Listener::TNAgent_Surgical_Listener;
    bool update_object(const tbs_uuid_t &vob, const tbs_oid_t &parent, const std::string &path,
                       const std::string &prev, const std::string &curr, const tarn_vstat_t &obj,
                       const tarn_vstat_t &elem) override
    {
        events.push_back("update " + path);
        return TNAgent_Surgical_Listener::update_object(vob, parent, path, prev, curr, obj, elem);
    }
    bool unload_object(const tbs_uuid_t &vob, const tbs_oid_t &parent, const std::string &path,
                       const tbs_oid_t &oid) override
    {
        events.push_back("unload " + path);
        return TNAgent_Surgical_Listener::unload_object(vob, parent, path, oid);
    }
    bool end_operation() override
    {
        events.push_back("end");
        return TNAgent_Surgical_Listener::end_operation();
    }
    std::vector<std::string> events;
};

tbs_oid_t oid_of(const std::string &text)
{
    tbs_oid_t oid;
    EXPECT_EQ(0, tbs_str_to_oid(text.c_str(), &oid)) << text;
    return oid;
}

tbs_uuid_t vob_uuid(size_t i)
{
    tbs_oid_t oid = oid_of(fixture_vobs()[i].replica);
    tbs_uuid_t uuid;
    tbs_oid_to_uuid(&oid, &uuid);
    return uuid;
}

// An object record of a file version (mtype 6) of VOB 0, with the size the
// fixture's server gives it (0 for a version it does not have).
tarn_vstat_t file_version(const std::string &ver_oid)
{
    tarn_vstat_t obj;
    std::memset(&obj, 0, sizeof obj);
    obj.vstat.mtype = static_cast<vob_mtype_t>(6);
    obj.vstat.obj_oid = oid_of(ver_oid);
    for (const auto &dir : fixture_model().dirs)
        for (const korvid_sim::SimEntry &e : dir.second)
            if (e.obj.oid == ver_oid)
                obj.vstat.fstat.size = static_cast<int64_t>(e.obj.size);
    return obj;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> error_lines(const std::string &log_path)
{
    std::vector<std::string> out;
    std::istringstream in(read_file(log_path));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "Error:") == 0)
            out.push_back(line);
    return out;
}

class UpdateListeners : public ClientOpsTest {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(0, make_view(true).status()) << last_response();
        ASSERT_EQ(0, mount_vobs());
        view_ = TNAgent_View_Handler::get_view();
        ASSERT_NE(nullptr, view_);
        TNAgent_Update::reset_cltxt_waiting();
    }
    void TearDown() override
    {
        // No background fetch may outlive the operation it reports to.
        TNAgent_Update::wait_for_cltxt_fetches();
        TNAgent_Update::reset_cltxt_waiting();
        ClientOpsTest::TearDown();
    }
    // Whether the version is in the view's cache now (a foreground look that
    // must not fetch).
    bool cached(const std::string &ver_oid)
    {
        int gets = server().get_count(kCltxt);
        TNAgent_Cleartext fetch(vob_uuid(0), oid_of(ver_oid), view_->get_cltxt_cache_dir(), nullptr);
        bool in_cache = false;
        int status = fetch.getcleartext(&in_cache);
        return status == 0 && in_cache && server().get_count(kCltxt) == gets;
    }
    // Version oids of the fixture's /alpha/src/main.c and util.h.
    static std::string main_c() { return fixture_model().dirs.at(src_dir())[0].obj.oid; }
    static std::string util_h() { return fixture_model().dirs.at(src_dir())[1].obj.oid; }
    static std::string src_dir() { return fixture_model().dirs.at(fixture_vobs()[0].root)[0].obj.oid; }

    TNAgent_View *view_ = nullptr;
};

TEST_F(UpdateListeners, PrefetchIsCountedUntilDoneAndSkipsCachedVersions)
{
    TNAgent_Update op{std::vector<std::string>()};
    PrefetchesDone done;
    std::string message;
    ASSERT_EQ(0, queue_cleartext_fetch(vob_uuid(0), file_version(main_c()), view_, &op, "/alpha/src/main.c",
                                       message))
        << message;
    TNAgent_Update::wait_for_cltxt_fetches();
    EXPECT_EQ(0, TNAgent_Update::cltxt_outstanding());
    EXPECT_EQ(1, server().get_count(kCltxt));
    EXPECT_EQ(0, op.get_bg_cltxt_status());
    EXPECT_TRUE(cached(main_c()));

    // Cached now: the listener goes at once and nothing is asked for.
    TNAgent_Update::reset_cltxt_waiting();
    ASSERT_EQ(0, queue_cleartext_fetch(vob_uuid(0), file_version(main_c()), view_, &op, "/alpha/src/main.c",
                                       message));
    EXPECT_EQ(0, TNAgent_Update::cltxt_outstanding());
    EXPECT_EQ(1, server().get_count(kCltxt));
    EXPECT_EQ("", message);
}

TEST_F(UpdateListeners, UpdateEndWaitsForAPrefetchInFlight)
{
    korvid_sim::RemoteFaults faults;
    faults.stall_ms = 500;
    faults.only_rpc = kCltxt;
    server().set_faults(faults);
    TNAgent_Update op{std::vector<std::string>()};
    PrefetchesDone done;
    std::string message;
    ASSERT_EQ(0, queue_cleartext_fetch(vob_uuid(0), file_version(util_h()), view_, &op, "/alpha/src/util.h",
                                       message))
        << message;
    TNAgent_Update::wait_for_cltxt_fetches();
    // The wait ended only once the fetch was finished and its file in place.
    EXPECT_EQ(0, TNAgent_Update::cltxt_outstanding());
    server().set_faults(korvid_sim::RemoteFaults());
    EXPECT_TRUE(cached(util_h()));
    EXPECT_EQ(0, op.get_bg_cltxt_status());
}

TEST_F(UpdateListeners, PrefetchesOutstandingStayUnderTheirBound)
{
    // Fetches slower than the stream: without a bound every file of a large
    // update waits in the queue as a request of its own. The server holds
    // every cleartext GET (a GET names no RPC) until all are queued, so none
    // ends meanwhile: what reaches it is what the bound let through.
    server().hold("");
    TNAgent_Update op{std::vector<std::string>()};
    PrefetchesDone done;
    struct Release {
        korvid_sim::RemoteSim &sim;
        ~Release() { sim.release(""); } // before the fetches are waited for
    } release{server()};
    const int queued = TNAgent_Update::kMaxCltxtPrefetches + 40;
    for (int i = 0; i < queued; ++i) {
        char oid[64];
        std::snprintf(oid, sizeof oid, "c11e0003.00000001.%04x.0b:0c:0d:0e:0f:ee", 0x100 + i);
        std::string message;
        ASSERT_EQ(0, queue_cleartext_fetch(vob_uuid(0), file_version(oid), view_, &op, "/alpha/src/many.c",
                                           message))
            << message;
    }
    // Transfers are in flight at the server, held there.
    EXPECT_TRUE(server().wait_held("", 1));
    server().release("");
    TNAgent_Update::wait_for_cltxt_fetches();
    // The server saw one transfer for each fetch the bound let through, and
    // no more: the others are left to be read on demand.
    EXPECT_EQ(TNAgent_Update::kMaxCltxtPrefetches, server().get_count(kCltxt));
}

TEST_F(UpdateListeners, FailedPrefetchesKeepTheLaterStatusAndLogEach)
{
    TNAgent_Log_Update *log = new TNAgent_Log_Update(storage());
    LoggedUpdate op(log);
    PrefetchesDone done;
    const std::string log_path = log->get_log_path();
    {
        // Two failures reported in turn: the later status stays.
        TNAgent_Update_Cltxt_listener first(&op);
        TNAgent_Update_Cltxt_listener second(&op);
        EXPECT_EQ(2, TNAgent_Update::cltxt_outstanding());
        first.on_failure(TNA_E_METADATA, "first failure");
        second.on_failure(TNA_E_SHUTTING_DOWN, "second failure");
        EXPECT_EQ(TNA_E_SHUTTING_DOWN, op.get_bg_cltxt_status());
    }
    EXPECT_EQ(0, TNAgent_Update::cltxt_outstanding());
    EXPECT_EQ((std::vector<std::string>{"Error:                   \"first failure\"",
                                        "Error:                   \"second failure\""}),
              error_lines(log_path));

    // A real one: the server knows no such version. The queueing succeeds;
    // the failure arrives in the background.
    std::string message;
    const std::string unknown = "c11e0003.00000001.00ee.0b:0c:0d:0e:0f:ee";
    ASSERT_EQ(0, queue_cleartext_fetch(vob_uuid(0), file_version(unknown), view_, &op, "/alpha/src/gone.c",
                                       message))
        << message;
    TNAgent_Update::wait_for_cltxt_fetches();
    EXPECT_NE(0, op.get_bg_cltxt_status());
    EXPECT_NE(TNA_E_SHUTTING_DOWN, op.get_bg_cltxt_status());
    EXPECT_EQ(3u, error_lines(log_path).size()) << read_file(log_path);
    EXPECT_FALSE(cached(unknown));

    // Without a log only the status is kept.
    TNAgent_Update quiet{std::vector<std::string>()};
    TNAgent_Update_Cltxt_listener(&quiet).on_failure(TNA_E_METADATA, "not logged");
    EXPECT_EQ(TNA_E_METADATA, quiet.get_bg_cltxt_status());
    EXPECT_EQ(3u, error_lines(log_path).size());
}

// An update queues a file's prefetch before it stores the version, so the
// fetch may run while the view database does not hold it yet (as here:
// these versions are never stored). The length the server sends is still
// checked against the size the stream gave: 200,000 bytes for a version of
// 139 are refused and nothing is cached; the right length is stored.
TEST_F(UpdateListeners, PrefetchChecksTheLengthAgainstTheStreamsSize)
{
    struct Case {
        const char *oid;
        int64_t size;
        bool stored;
    } cases[] = {
        {"c11e0003.00000001.0a01.0b:0c:0d:0e:0f:ee", 139, false},
        {"c11e0003.00000001.0a02.0b:0c:0d:0e:0f:ee", 200000, true},
    };
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        for (const Case &k : cases)
            m.cltxt_data[k.oid] = std::string(200000, 'x');
    });
    for (const Case &k : cases) {
        SCOPED_TRACE(k.oid);
        TNAgent_Update op{std::vector<std::string>()};
        PrefetchesDone done;
        tarn_vstat_t version = file_version(k.oid);
        version.vstat.fstat.size = k.size;
        std::string message;
        ASSERT_EQ(0, queue_cleartext_fetch(vob_uuid(0), version, view_, &op, "/alpha/src/new.c", message))
            << message;
        TNAgent_Update::wait_for_cltxt_fetches();
        EXPECT_EQ(k.stored, op.get_bg_cltxt_status() == 0) << op.get_bg_cltxt_status();
        TNAgent_Cleartext look(vob_uuid(0), oid_of(k.oid), view_->get_cltxt_cache_dir(), nullptr);
        bool in_cache = !k.stored;
        ASSERT_EQ(0, look.check_cache(&in_cache)) << look.get_error_message();
        EXPECT_EQ(k.stored, in_cache);
    }
}

TEST_F(UpdateListeners, WholeViewListenerPublishesGnEvenWhenStopping)
{
    TNAgent_Update op{std::vector<std::string>()};
    TNAgent_Cltxt_Plus_DB_Listener listener(nullptr, 0, view_, &op);
    TNAgent_View::abort_update();
    try {
        listener.begin_operation(77);
        ADD_FAILURE() << "begin_operation went on while stopping";
    } catch (const RClient_Listener_Exception &e) {
        EXPECT_EQ(30013, e.get_code());
    }
    // The request thread waiting for the number is released all the same.
    EXPECT_EQ(77u, TNAgent_View::get_current_gn());

    // A stopped update queues no prefetch.
    tarn_vstat_t elem;
    std::memset(&elem, 0, sizeof elem);
    EXPECT_THROW(listener.update_object(vob_uuid(0), oid_of(src_dir()), "/alpha/src/main.c", "", "/main/1",
                                        file_version(main_c()), elem),
                 RClient_Listener_Exception);
    EXPECT_EQ(0, TNAgent_Update::cltxt_outstanding());
    EXPECT_EQ(0, server().get_count(kCltxt));
}

TEST_F(UpdateListeners, WholeViewListenerTakesThePrefetchStatusOnlyWhenTheObjectWentIn)
{
    // The VOB's root as the driver's first look at it enters it.
    korvid_sim::view_wire::GetattrReply root_reply;
    ASSERT_EQ(0, driver_root(0, &root_reply));
    // Offline, no prefetch can be queued: each file version says why.
    TNAgent_Server::set_online(0);
    const korvid_sim::SimEntry readme = fixture_model().dirs.at(fixture_vobs()[0].root)[1];
    tarn_vstat_t obj = file_version(readme.obj.oid);
    obj.vstat.elem_oid = oid_of(readme.elem.oid);
    obj.vstat.fstat.type = 1;
    tarn_vstat_t elem;
    std::memset(&elem, 0, sizeof elem);
    elem.vstat.mtype = static_cast<vob_mtype_t>(5);
    elem.vstat.elem_oid = obj.vstat.elem_oid;
    elem.vstat.obj_oid = obj.vstat.elem_oid;
    tarn_scope_t def;
    std::memset(&def, 0, sizeof def);
    def.scope_oid = TNAgent_View_db::default_scope_oid();
    def.gn = 2;
    const tbs_oid_t root = oid_of(fixture_vobs()[0].root_elem);

    struct Case {
        const char *path;
        int status; // the listener's afterwards
        bool stored;
    } cases[] = {
        // The object went in: the failed prefetch is the object's status.
        {"/alpha/README", TNA_E_METADATA, true},
        // The object itself failed (and is not stored): its own status is
        // kept.
        {"/alpha/.", TNA_E_FAILED, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        if (!c.stored) // a version of its own, so that the first case's is not found
            obj.vstat.obj_oid = oid_of("c11e0003.00000001.00ef.0b:0c:0d:0e:0f:ef");
        TNAgent_Update op{std::vector<std::string>()};
        TNAgent_Cltxt_Plus_DB_Listener listener(nullptr, 0, view_, &op);
        ASSERT_TRUE(listener.begin_operation(2)) << listener.get_message();
        ASSERT_TRUE(listener.begin_scope(def)) << listener.get_message();
        ASSERT_TRUE(listener.begin_vob(vob_uuid(0), oid_of(fixture_vobs()[0].family))) << listener.get_message();
        EXPECT_TRUE(listener.update_object(vob_uuid(0), root, c.path, "", "/main/1", obj, elem));
        EXPECT_EQ(c.status, listener.get_status()) << listener.get_message();
        EXPECT_NE(std::string::npos,
                  listener.get_message().find(std::string("Unable to queue background cleartext fetch for version \"") +
                                              c.path + "\""))
            << listener.get_message();
        uint32_t dbid = 0;
        EXPECT_EQ(c.stored, TNAgent_View_db::obj_oid_to_dbid(&obj.vstat.obj_oid, vob_uuid(0), &dbid));
        listener.end_vob();
        listener.end_scope();
        listener.end_operation();
    }
    EXPECT_EQ(0, TNAgent_Update::cltxt_outstanding());
    EXPECT_EQ(0, server().get_count(kCltxt));
}

TEST_F(UpdateListeners, SurgicalListenerRefusesPathsWithoutALeafAndTheVobRoot)
{
    TNAgent_Update op{std::vector<std::string>()};
    tarn_scope_t scope;
    std::memset(&scope, 0, sizeof scope);
    scope.root_oid = oid_of(fixture_vobs()[0].root_elem);
    tarn_vstat_t elem;
    std::memset(&elem, 0, sizeof elem);

    // A leaf that is empty, "." or ".." names no entry: nothing is stored
    // and nothing fetched; the stream goes on.
    for (const char *bad : {"", "/", "/alpha/src/.", "/alpha/src/..", "/alpha/src//.."}) {
        SCOPED_TRACE(bad);
        TNAgent_Surgical_Listener listener(view_, &op, scope);
        EXPECT_TRUE(listener.update_object(vob_uuid(0), oid_of(src_dir()), bad, "", "/main/1",
                                           file_version(main_c()), elem));
        EXPECT_EQ(TNA_E_FAILED, listener.get_status());
        EXPECT_NE(std::string::npos,
                  listener.get_message().find(std::string("Unable to split path \"") + bad + "\""))
            << listener.get_message();
    }
    EXPECT_EQ(0, TNAgent_Update::cltxt_outstanding());
    EXPECT_EQ(0, server().get_count(kCltxt));

    // An object directly under the scope's root is the VOB root's business:
    // the stream stops.
    TNAgent_Surgical_Listener listener(view_, &op, scope);
    tarn_vstat_t dir = file_version(src_dir());
    dir.vstat.mtype = static_cast<vob_mtype_t>(3);
    EXPECT_FALSE(listener.update_object(vob_uuid(0), scope.root_oid, "/alpha/src", "", "/main/1", dir, elem));
    EXPECT_EQ(TNA_E_FAILED, listener.get_status());
    EXPECT_NE(std::string::npos, listener.get_message().find("can't handle VOB root (yet?)"));
}

TEST_F(UpdateListeners, SurgicalStreamStoresAChangedFileAndPrefetchesIt)
{
    // The view knows /alpha/src from a lookup.
    tbs_uuid_t vob = vob_uuid(0);
    view_fhandle_t root, src;
    view_vstat_t vs;
    view_name_state_t state = 0;
    bool_t fresh = 0;
    ks_timeval_t lvut;
    ASSERT_EQ(0, ns_root(nullptr, &vob, "", 0, &root, &vs, &state, &fresh, &lvut, nullptr, nullptr));
    view_fhandle_t last;
    uint32_t used = 0;
    ASSERT_EQ(0, ns_lookup(&root, "src", 0, "", &src, &last, &vs, &used, &fresh, &state, &lvut));

    std::string new_oid;
    server().edit_model([&new_oid](korvid_sim::SimViewModel &m) {
        std::string dir = m.dirs.at(fixture_vobs()[0].root)[0].obj.oid;
        ASSERT_NE(0u, m.change_object(dir, "main.c"));
        new_oid = m.resolved(dir, *m.find(dir, "main.c")).obj.oid;
    });
    ASSERT_NE("", new_oid);
    tarn_scope_t scope;
    std::memset(&scope, 0, sizeof scope);
    scope.scope_oid = TNAgent_View_db::default_scope_oid();
    scope.root_oid = oid_of(fixture_vobs()[0].family);
    scope.gn = 2;
    TNAgent_Update op{std::vector<std::string>()};
    PrefetchesDone done;
    RecordingSurgical listener(view_, &op, scope);
    tbs_oid_t view_oid = oid_of(kViewUuid);
    tbs_uuid_t view_uuid;
    tbs_oid_to_uuid(&view_oid, &view_uuid);
    View_Update cmd(view_uuid, 1, std::vector<std::string>{"/alpha/src/main.c"}, &listener);
    cmd.run();
    EXPECT_EQ((std::vector<std::string>{"update /alpha/src/main.c", "end"}), listener.events);
    EXPECT_EQ(0, listener.get_status()) << listener.get_message();
    uint32_t dbid = 0;
    tbs_oid_t stored = oid_of(new_oid);
    EXPECT_TRUE(TNAgent_View_db::obj_oid_to_dbid(&stored, vob, &dbid));
    TNAgent_Update::wait_for_cltxt_fetches();
    EXPECT_EQ(0, op.get_bg_cltxt_status());
    EXPECT_TRUE(cached(new_oid));
}

TEST_F(UpdateListeners, SurgicalStreamStopsAtAnUnload)
{
    // util.h is gone at the server; main.c changed after it.
    server().edit_model([](korvid_sim::SimViewModel &m) {
        std::string src = m.dirs.at(fixture_vobs()[0].root)[0].obj.oid;
        ASSERT_NE(0u, m.remove_object(src, "util.h"));
        ASSERT_NE(0u, m.change_object(src, "main.c"));
    });
    TNAgent_Update op{std::vector<std::string>()};
    tarn_scope_t scope;
    std::memset(&scope, 0, sizeof scope);
    scope.root_oid = oid_of(fixture_vobs()[0].root_elem);
    RecordingSurgical listener(view_, &op, scope);
    tbs_uuid_t view_uuid;
    tbs_oid_t view_oid = oid_of(kViewUuid);
    tbs_oid_to_uuid(&view_oid, &view_uuid);
    View_Update cmd(view_uuid, 1, std::vector<std::string>{"/alpha/src/util.h", "/alpha/src/main.c"}, &listener);
    cmd.run();
    // The unload is the last event it saw: no update, no end.
    EXPECT_EQ((std::vector<std::string>{"unload /alpha/src/util.h"}), listener.events);
    EXPECT_EQ(0, TNAgent_Update::cltxt_outstanding());
}

} // namespace
} // namespace clientops_test
