// The readdir request and the background work items on the real thread
// manager: a queued directory read cancelled at shutdown releases a
// foreground reader following it with 20026; a driver thread holding the
// name-space mutex and following a background read whose listener fails
// does not deadlock with it, nor does one that needs a directory whose
// background read waits in the queue behind reads that need that mutex; a
// metadata flush whose driver invalidation fails answers 20001 with one line
// in the agent log. Each test runs in its
// own process (the thread manager and the served view are singletons).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ns/ns_sync.h"
#include "ns_mutex.h"
#include "odfs/remote_client/login.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TNAgent_BG_Readdir.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Metadata_BG_Flush.h"
#include "odfs/tarn_agent/TNAgent_Scoreboard.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tnadb/tarn_db.h"
#include "sim/remote_sim.h"
#include "tnadb/tnadb_fixture.h"

namespace {

using namespace std::chrono_literals;

const char kVob[] = "aaaaaaaa.bbbbcccc.dddd.ee:ff:00:11:22:33";
const char kDirOid[] = "d0000002.00000000.0000.00:00:00:00:00:02";

tbs_uuid_t vob_uuid()
{
    tbs_uuid_t u;
    EXPECT_EQ(tbs_str_to_uuid(kVob, &u), 0);
    return u;
}

// Readdir requests are equal by VOB and directory, whatever their keys;
// the invalidations a read defers run once, after it published.
TEST(ReaddirRequest, EqualityNotTheKeyAndDeferredInvalidationsRunOnce)
{
    const tbs_uuid_t a = vob_uuid();
    tbs_uuid_t b;
    ASSERT_EQ(tbs_str_to_uuid("11111111.22223333.4444.55:66:77:88:99:aa", &b), 0);
    const uint32_t colliding = 10u + tbs_uuid_to_hash32(&a) - tbs_uuid_to_hash32(&b);
    TNAgent_Readdir_SB_req r1(a, 10, false);
    TNAgent_Readdir_SB_req r2(b, colliding, false);
    TNAgent_Readdir_SB_req r3(a, 10, true);
    TNAgent_Readdir_SB_req r4(a, 11, false);
    EXPECT_EQ(r1.get_key1(), r2.get_key1());
    EXPECT_FALSE(r1.equivalent(&r2));
    EXPECT_TRUE(r1.equivalent(&r3));
    EXPECT_FALSE(r1.equivalent(&r4));

    // Without a served view there is no driver wrapper: the invalidations
    // answer 1001, which is kept; a second call has nothing left to do.
    tbs_oid_t dir;
    ASSERT_EQ(tbs_str_to_oid(kDirOid, &dir), 0);
    r1.defer_inval_obj(dir, 13, true, true, false);
    r1.defer_inval_view(true, true, false);
    r1.after_publish();
    EXPECT_EQ(r1.deferred_status(), 1001);
    r1.after_publish();
    EXPECT_EQ(r1.deferred_status(), 0);
}

// A directory read that has ended takes no new follower, though it stays
// on the board until its holders let go: its caller may have made names
// unconfirmed after it listed them, and only a read begun after that
// confirms them. (Without a view database each read here fails; a failed
// read has ended as much as a listed one.)
TEST(ReaddirRequest, AReadThatHasEndedTakesNoNewFollower)
{
    const tbs_uuid_t vob = vob_uuid();
    TNAgent_Readdir_Scoreboard *first =
        TNAgent_Readdir_Scoreboard::create(new TNAgent_Readdir_SB_req(vob, 10, true), true);
    ASSERT_NE(first, nullptr);
    // One that comes while the read has not run follows it.
    TNAgent_Readdir_Scoreboard *during =
        TNAgent_Readdir_Scoreboard::create(new TNAgent_Readdir_SB_req(vob, 10, false), false);
    ASSERT_NE(during, nullptr);
    EXPECT_TRUE(during->linked_to(first));
    int status = 0;
    std::string text;
    EXPECT_EQ(first->execute(&status, &text), TNA_SB_FAILURE);
    EXPECT_EQ(during->execute(&status, &text), TNA_SB_FAILURE);
    during->release();

    TNAgent_Readdir_Scoreboard *after =
        TNAgent_Readdir_Scoreboard::create(new TNAgent_Readdir_SB_req(vob, 10, false), false);
    ASSERT_NE(after, nullptr);
    EXPECT_FALSE(after->is_linked()) << "a caller after the read's end took over its outcome";
    TNAgent_Readdir_Scoreboard *background =
        TNAgent_Readdir_Scoreboard::create(new TNAgent_Readdir_SB_req(vob, 10, true), true);
    EXPECT_EQ(background, nullptr) << "the new read runs: a second background read of it is dropped";
    if (background != nullptr)
        background->release();
    after->release();
    first->release();
    EXPECT_EQ(TNAgent_Readdir_Scoreboard::board_size(), 0u);
}

// The thread manager's pool is not started, so queued items wait until the
// shutdown drain cancels them, as a busy pool would leave them.
// The test ends the process-wide thread manager: the next test of the
// program gets a new one.
class BackgroundReaddir : public ::testing::Test {
protected:
    void TearDown() override { TNAgent_Thread_Manager_Base::discard_instance(); }
};

TEST_F(BackgroundReaddir, CancelledWhileQueuedReleasesItsFollowerWith20026)
{
    const tbs_uuid_t vob = vob_uuid();
    TNAgent_Thread_Manager_Base *manager = TNAgent_Thread_Manager_Base::get_instance();

    TNAgent_Readdir_Scoreboard *queued =
        TNAgent_Readdir_Scoreboard::create(new TNAgent_Readdir_SB_req(vob, 5, true), true);
    ASSERT_NE(queued, nullptr);
    manager->process_request(new TNAgent_BG_Readdir(queued, vob, 5));
    // A second background read of the directory is dropped by the board.
    EXPECT_EQ(TNAgent_Readdir_Scoreboard::create(new TNAgent_Readdir_SB_req(vob, 5, true), true), nullptr);
    EXPECT_EQ(manager->counts().background_queued, 1u);

    auto reader = std::async(std::launch::async, [vob] {
        uint32_t dir = 5;
        std::vector<view_db_sub_ver_entry> out;
        int status = TNAgent_Metadata::readdir_obj(vob, &dir, &out);
        return std::make_pair(status, out.size());
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (queued->waits() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(queued->waits(), 1) << "the foreground reader does not wait for the queued read";

    manager->drain_incomplete();
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    auto got = reader.get();
    EXPECT_EQ(got.first, TNA_E_SHUTTING_DOWN) << "a read that never ran must not pass for an empty directory";
    EXPECT_EQ(got.second, 0u);
    EXPECT_EQ(TNAgent_Readdir_Scoreboard::board_size(), 0u);

    // Once exiting, a background read handed over is cancelled at once and
    // leaves nothing on the board.
    manager->set_should_exit();
    TNAgent_Readdir_Scoreboard *late =
        TNAgent_Readdir_Scoreboard::create(new TNAgent_Readdir_SB_req(vob, 6, true), true);
    ASSERT_NE(late, nullptr);
    manager->process_request(new TNAgent_BG_Readdir(late, vob, 6));
    EXPECT_EQ(TNAgent_Readdir_Scoreboard::board_size(), 0u);
}

// An update flushes an entry's parent directory for every entry it stores:
// while one flush of a directory waits in the queue, a second adds nothing
// but a request (and a turn at the name-space mutex) per entry.
TEST_F(BackgroundReaddir, FlushOfADirectoryAlreadyQueuedIsNotQueuedAgain)
{
    const tbs_uuid_t vob = vob_uuid();
    TNAgent_Thread_Manager_Base *manager = TNAgent_Thread_Manager_Base::get_instance();
    tbs_oid_t dir, other;
    ASSERT_EQ(tbs_str_to_oid(kDirOid, &dir), 0);
    other = dir;
    other.time_low += 1;
    for (int i = 0; i < 100; ++i)
        TNAgent_Metadata::view_inval_parent(vob, dir, 13);
    TNAgent_Metadata::view_inval_parent(vob, other, 13);
    TNAgent_Metadata::view_inval_parent(vob, dir, 12);
    EXPECT_EQ(manager->counts().foreground_queued, 3u);

    // Once the queued flush is gone (run or cancelled), the next change of
    // the directory is flushed again.
    manager->drain_incomplete();
    EXPECT_EQ(manager->counts().foreground_queued, 0u);
    TNAgent_Metadata::view_inval_parent(vob, dir, 13);
    EXPECT_EQ(manager->counts().foreground_queued, 1u);
    manager->drain_incomplete();
}

class MetadataFlushTest : public tnadbtest::ViewDbTest {};

// No driver serves the view here, so its invalidation fails.
TEST_F(MetadataFlushTest, DriverFailureIs20001WithOneLogLine)
{
    create();
    ASSERT_FALSE(HasFatalFailure());
    TNAgent_View_Handler *handler = TNAgent_View_Handler::get_instance(path("stg"));
    ASSERT_NE(handler, nullptr);
    TNAgent_View_Handler::set_view(
        TNAgent_View::create_new(path("stg"), path("cache"), "", "vw", "unix", "tarn", 0));
    ASSERT_TRUE(TNAgent_View_Handler::has_view());
    // The log lives in the view's storage directory.
    ASSERT_EQ(mkdir(path("stg").c_str(), 0700), 0);
    TNAgent_Log::set_should_log(true);
    TNAgent_Log *log = TNAgent_Log::get_instance(path("stg"));

    tbs_oid_t dir;
    ASSERT_EQ(tbs_str_to_oid(kDirOid, &dir), 0);
    TNAgent_Metadata_BG_Flush flush(vob_uuid(), dir, 13);
    EXPECT_TRUE(flush.is_foreground());
    EXPECT_EQ(flush.handle_request(), TNA_E_FAILED);

    std::ifstream in(log->log_path());
    EXPECT_TRUE(in.good()) << log->log_path();
    std::string line;
    int flush_lines = 0;
    while (std::getline(in, line)) {
        if (line.find("Unable to flush cached entry for oid:") == std::string::npos)
            continue;
        flush_lines += 1;
        EXPECT_NE(line.find("ERROR::"), std::string::npos) << line;
        EXPECT_NE(line.find(kDirOid), std::string::npos) << line;
        EXPECT_NE(line.find(std::string("replicauuid:") + kVob), std::string::npos) << line;
    }
    EXPECT_EQ(flush_lines, 1);
    delete handler;
}

// A driver thread holding the name-space mutex follows a background read
// whose listener fails; the read's cache invalidation needs that mutex.
// Both must end: the follower with the read's failure, the worker after it.
class ReaddirDeadlockTest : public tnadbtest::ViewDbTest {
protected:
    static constexpr const char *kRoot = "00000000.00000000.0000.00:00:00:00:00:a1";
    static constexpr const char *kRootElem = "00000000.00000000.0000.00:00:00:00:00:e1";
    static constexpr const char *kContents = "Tarn_QVel::get_directory_contents_rpc";

    // The test starts and ends the process-wide pool: the next test of the
    // program gets a new manager.
    void TearDown() override
    {
        TNAgent_Thread_Manager_Base::discard_instance();
        tnadbtest::ViewDbTest::TearDown();
    }

    // The model's VOB with its root in the default scope.
    korvid_sim::SimViewModel root_model()
    {
        korvid_sim::SimViewModel model;
        korvid_sim::SimVob vob_model;
        vob_model.uuid = kVob;
        char scope_text[TBS_UUID_STR_SIZE];
        vob_model.scope = tbs_oid_to_str(&TNAgent_View_db::default_scope_oid(), scope_text);
        EXPECT_EQ(tarn_db_create_def_scope(), 0);
        EXPECT_EQ(tarn_db_get_def_scope_gn(&vob_model.gn), 0);
        vob_model.root.oid = kRoot;
        vob_model.root.type = 2;
        vob_model.root.mtype = 3;
        vob_model.root.elem_oid = kRootElem;
        vob_model.root_elem.oid = kRootElem;
        vob_model.root_elem.type = 2;
        vob_model.root_elem.mtype = 2;
        vob_model.root_elem.elem_oid = kRootElem;
        model.vobs.push_back(vob_model);
        return model;
    }

    // The served view online against the simulated server with the model,
    // the pool of three workers (two may run background work) started, and
    // the VOB root in the view database.
    void serve(const korvid_sim::SimViewModel &model)
    {
        ASSERT_EQ(sim_.start(), 0);
        sim_.set_model(model);
        RClient_Session *session = RClient_Session::get_session();
        session->flush_curl_handles();
        session->clear_cookies();
        session->set_time_outs(10, 10);
        session->init(sim_.url() + "/tarn", "alice", "", "secret", "grp", "g1,g2", "", "", "", 0, "", "");
        Login login("alice", "secret", "", "grp", "g1,g2", sim_.url() + "/tarn", "", "", "", 0);
        ASSERT_EQ(login.run(), 0);
        handler_ = TNAgent_View_Handler::get_instance(path("stg"));
        ASSERT_NE(handler_, nullptr);
        // The commands carry the served view's uuid.
        TNAgent_View_Handler::set_view(TNAgent_View::create_new(
            path("stg"), path("cache"), "12345678.9abcdef0.1234.56:78:9a:bc:de:f0", "vw", "unix", "tarn", 0));
        manager_ = TNAgent_Thread_Manager_Base::get_instance();
        ASSERT_EQ(manager_->initialize(3), 0);
        TNAgent_Server::set_online(1);
        uint32_t elem = 0;
        tarn_vstat_t rec;
        ASSERT_EQ(TNAgent_Metadata::bindroot(vob_uuid(), &elem, &root_, &rec), 0);
    }

    // Bounded: true once the pool has no background work queued or running.
    bool background_idle()
    {
        auto idle = std::make_shared<std::promise<void>>();
        TNAgent_Thread_Manager_Base *manager = manager_;
        std::thread([idle, manager] {
            manager->wait_for_background();
            idle->set_value();
        }).detach();
        return idle->get_future().wait_for(20s) == std::future_status::ready;
    }

    void stop()
    {
        if (manager_ != nullptr) {
            manager_->set_should_exit();
            manager_->drain_incomplete();
            manager_->terminate();
        }
        sim_.stop();
        delete handler_;
    }

    korvid_sim::RemoteSim sim_;
    TNAgent_View_Handler *handler_ = nullptr;
    TNAgent_Thread_Manager_Base *manager_ = nullptr;
    uint32_t root_ = 0;
};

TEST_F(ReaddirDeadlockTest, FollowerHoldingTheNameSpaceMutexAndAFailingListenerBothEnd)
{
    create();
    ASSERT_FALSE(HasFatalFailure());
    // One entry of a kind the view database cannot store makes the listener
    // fail.
    korvid_sim::SimViewModel model = root_model();
    korvid_sim::SimEntry unstorable = korvid_sim::SimViewModel::file("odd", "", "");
    unstorable.mtype = 99;
    unstorable.obj.mtype = 99;
    model.dirs[kRoot] = {unstorable};
    ASSERT_NO_FATAL_FAILURE(serve(model));
    const tbs_uuid_t vob = vob_uuid();
    const uint32_t root = root_;

    // The background read reaches the server and waits there.
    sim_.hold(kContents);
    TNAgent_Metadata::readdir_in_background(vob, root);
    ASSERT_TRUE(sim_.wait_held(kContents, 1));

    auto done = std::make_shared<std::promise<std::pair<int, std::string>>>();
    auto following = std::make_shared<std::promise<void>>();
    std::thread([done, following, vob, root] {
        ns_lock_guard hold;
        TNAgent_Readdir_Scoreboard *entry =
            TNAgent_Readdir_Scoreboard::create(new TNAgent_Readdir_SB_req(vob, root, false), false);
        int status = 0;
        std::string text;
        const bool linked = entry->is_linked();
        following->set_value();
        entry->execute(&status, &text);
        entry->release();
        done->set_value({linked ? status : -1, text});
    }).detach();
    auto follower = done->get_future();
    // The follower holds the mutex and follows the read before the server
    // answers.
    ASSERT_EQ(following->get_future().wait_for(20s), std::future_status::ready);
    std::this_thread::sleep_for(20ms);
    sim_.release(kContents);
    ASSERT_EQ(follower.wait_for(20s), std::future_status::ready) << "the follower hangs";
    auto got = follower.get();
    EXPECT_EQ(got.first, TNA_E_FAILED) << "the follower did not follow the background read";
    EXPECT_NE(got.second.find("Background directory read of vobuuid:"), std::string::npos) << got.second;

    ASSERT_TRUE(background_idle()) << "the background read hangs";
    EXPECT_EQ(sim_.rpc_count(kContents), 1);
    // The worker lets go of the entry when it deletes the finished item,
    // just after the background list says idle.
    for (int i = 0; i < 500 && TNAgent_Readdir_Scoreboard::board_size() != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(TNAgent_Readdir_Scoreboard::board_size(), 0u);
    stop();
}

// A lookup of the name space holds its mutex while it reads a directory
// (as a path is found for a Restore). The pool runs at most two background
// items at once; both are reads whose invalidations, after they publish,
// need that mutex, and a background read of the directory the lookup wants
// waits behind them in the queue. The lookup must not wait for a worker
// that cannot come: it reads the directory itself, and everything ends.
TEST_F(ReaddirDeadlockTest, ALookupHoldingTheMutexReadsAQueuedDirectoryItself)
{
    create();
    ASSERT_FALSE(HasFatalFailure());
    // a and b each list an entry the view database cannot store: their
    // reads fail and invalidate the directory once published.
    korvid_sim::SimViewModel model = root_model();
    const std::string dir_oid[3] = {"00000000.00000000.0000.00:00:00:00:00:d1",
                                    "00000000.00000000.0000.00:00:00:00:00:d2",
                                    "00000000.00000000.0000.00:00:00:00:00:d3"};
    const char *const names[3] = {"a", "b", "c"};
    korvid_sim::SimEntry unstorable = korvid_sim::SimViewModel::file("odd", "", "");
    unstorable.mtype = 99;
    unstorable.obj.mtype = 99;
    for (int i = 0; i < 3; ++i) {
        model.dirs[kRoot].push_back(korvid_sim::SimViewModel::dir(names[i], dir_oid[i], ""));
        model.dirs[dir_oid[i]] = {i < 2 ? unstorable : korvid_sim::SimViewModel::file("kept", "", "")};
    }
    ASSERT_NO_FATAL_FAILURE(serve(model));
    tna_sync_install();
    const tbs_uuid_t vob = vob_uuid();
    uint32_t root = root_;
    std::vector<view_db_sub_ver_entry> listed;
    ASSERT_EQ(TNAgent_Metadata::readdir_obj(vob, &root, &listed), 0);
    ASSERT_EQ(listed.size(), 3u);
    uint32_t dbid[3] = {};
    for (const view_db_sub_ver_entry &e : listed)
        for (int i = 0; i < 3; ++i)
            if (e.name == names[i])
                dbid[i] = e.dbid;
    ASSERT_TRUE(dbid[0] != 0 && dbid[1] != 0 && dbid[2] != 0);
    ASSERT_TRUE(background_idle());
    const int reads = sim_.rpc_count(kContents);

    // a and b take both background places and wait at the server; c queues.
    sim_.hold(kContents);
    TNAgent_Metadata::readdir_in_background(vob, dbid[0]);
    TNAgent_Metadata::readdir_in_background(vob, dbid[1]);
    ASSERT_TRUE(sim_.wait_held(kContents, 2));
    TNAgent_Metadata::readdir_in_background(vob, dbid[2]);
    ASSERT_EQ(manager_->counts().background_queued, 1u);

    auto done = std::make_shared<std::promise<std::pair<int, std::vector<ns_sync_dirent>>>>();
    auto holding = std::make_shared<std::promise<void>>();
    const uint32_t c = dbid[2];
    std::thread([done, holding, vob, c] {
        ns_lock_guard hold;
        holding->set_value();
        uint32_t dir = c;
        std::vector<ns_sync_dirent> out;
        const int status = ns_sync_readdir_obj(&vob, &dir, &out);
        done->set_value({status, out});
    }).detach();
    ASSERT_EQ(holding->get_future().wait_for(20s), std::future_status::ready);
    // a and b end their reads and wait for the mutex the lookup holds.
    sim_.release(kContents);
    auto lookup = done->get_future();
    const bool ended = lookup.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the lookup waits for the queued read of c while holding the name-space mutex";
    if (!ended) {
        // Let the queued read go (cancelled) so that the rest can end.
        manager_->drain_incomplete();
        ASSERT_EQ(lookup.wait_for(20s), std::future_status::ready);
    }
    auto got = lookup.get();
    if (ended) {
        EXPECT_EQ(got.first, 0);
        ASSERT_EQ(got.second.size(), 1u);
        EXPECT_EQ(got.second[0].name, "kept");
    }

    ASSERT_TRUE(background_idle()) << "the background reads hang";
    // c was read once, by the lookup; its queued item found the read done.
    EXPECT_EQ(sim_.rpc_count(kContents), reads + (ended ? 3 : 2));
    for (int i = 0; i < 500 && TNAgent_Readdir_Scoreboard::board_size() != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(TNAgent_Readdir_Scoreboard::board_size(), 0u);
    stop();
}

} // namespace
