// Metadata lookups against a real view database and the simulated remote
// server's view model: root binding, name lookups with their background
// directory reads, foreground directory reads, database attributes, parent
// directories, invalidations and the name-space service's table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ns/ns_sync.h"
#include "ns_mutex.h"
#include "odfs/remote_client/login.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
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
#include "sync_served_view.h"
#include "vns_lines.h"

using korvid_sim::RemoteFaults;
using korvid_sim::SimEntry;
using korvid_sim::SimObject;
using korvid_sim::SimViewModel;
using korvid_sim::SimVob;

namespace {

const char kView[] = "11111111.22223333.4444.55:66:77:88:99:aa";
const char kVob[] = "aaaaaaaa.bbbbcccc.dddd.ee:ff:00:11:22:33";
const char kRoot[] = "00000000.00000000.0000.00:00:00:00:00:a1";
const char kRootElem[] = "00000000.00000000.0000.00:00:00:00:00:e1";
const char kSub[] = "d0000002.00000000.0000.00:00:00:00:00:02";
const char kUnknown[] = "0badd1e0.00000000.0000.00:00:00:00:00:01";
const char kLookup[] = "Tarn_QVel::lookup_rpc";
const char kContents[] = "Tarn_QVel::get_directory_contents_rpc";
const char kMetadata[] = "Tarn_QVel::getmetadata_rpc";

SimObject object(const char *oid)
{
    SimObject o;
    o.oid = oid;
    return o;
}

std::string text_of(const tbs_oid_t &o)
{
    char text[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&o, text);
}

// Entries with the view database's meta-types (the model's defaults): file
// versions 6 with file elements 5, directory versions 3 with directory
// elements 2.
SimEntry file(const std::string &name, uint64_t size = 0) { return SimViewModel::file(name, "", "", size); }

SimEntry dir(const std::string &name, const char *oid) { return SimViewModel::dir(name, oid, ""); }

// The server answers under the view's default load-rule scope.
SimViewModel model_of(const std::vector<SimEntry> &root_entries)
{
    SimViewModel m;
    SimVob vob;
    vob.uuid = kVob;
    vob.scope = text_of(TNAgent_View_db::default_scope_oid());
    uint32_t gn = 0;
    EXPECT_EQ(tarn_db_get_def_scope_gn(&gn), 0);
    vob.gn = gn;
    vob.root = object(kRoot);
    vob.root.type = 2;
    vob.root.mtype = 3;
    vob.root.elem_oid = kRootElem;
    vob.root_elem = object(kRootElem);
    vob.root_elem.type = 2;
    vob.root_elem.mtype = 2;
    vob.root_elem.elem_oid = kRootElem;
    m.vobs.push_back(vob);
    m.dirs[kRoot] = root_entries;
    m.dirs[kSub] = {file("inner.h")};
    return m;
}

SimViewModel small_model()
{
    return model_of({file("a.c", 12), file("b.c", 3), SimViewModel::link("ln", "", "a.c"), dir("sub", kSub)});
}

tbs_oid_t oid(const char *text)
{
    tbs_oid_t o;
    EXPECT_EQ(tbs_str_to_oid(text, &o), 0) << text;
    return o;
}

std::vector<std::string> names_of(const std::vector<view_db_sub_ver_entry> &entries)
{
    std::vector<std::string> names;
    for (const view_db_sub_ver_entry &e : entries)
        names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Whether another thread can take the stripe (a recursive mutex always
// lets its holder in again).
bool stripe_free(const char *dir_oid)
{
    std::recursive_mutex &m = TNAgent_Metadata::stripe(oid(dir_oid));
    return std::async(std::launch::async, [&m] {
               if (!m.try_lock())
                   return false;
               m.unlock();
               return true;
           }).get();
}

class MetadataTest : public tnadbtest::ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        create();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(tarn_db_create_def_scope(), 0);
        ASSERT_EQ(tbs_str_to_uuid(kVob, &vob_), 0);

        ASSERT_EQ(sim_.start(), 0);
        model_ = small_model();
        sim_.set_model(model_);
        sync_test::serve_view(sim_.url(), sim_.url() + "/tarn", path("stg"), path("cache"), kView, &served_);
        ASSERT_FALSE(HasFatalFailure());
        // Only the view's identity is used; its storage holds the agent log.
        mkdir(path("stg").c_str(), 0700);
        sync_test::start_pool();
    }

    void TearDown() override
    {
        settle();
        TNAgent_Server::set_online(1);
        if (served_)
            delete TNAgent_View_Handler::get_instance(path("stg"));
        sim_.stop();
        ViewDbTest::TearDown();
    }

    // The background reads, and the driver flushes that creations queue,
    // must not outlive the served view.
    void settle() { sync_test::settle_pool(); }

    int bindroot(uint32_t *root = nullptr)
    {
        uint32_t elem = 0, dbid = 0;
        tarn_vstat_t rec;
        int status = TNAgent_Metadata::bindroot(vob_, &elem, &dbid, &rec);
        if (root != nullptr)
            *root = dbid;
        return status;
    }

    int lookup(uint32_t dir, const std::string &name, uint32_t *obj = nullptr, tarn_vstat_t *rec = nullptr)
    {
        uint32_t elem_dir = 0, elem = 0, dbid = 0;
        tarn_vstat_t scratch;
        int status = TNAgent_Metadata::lookup_obj(vob_, &dir, &elem_dir, name, &elem, &dbid,
                                                  rec != nullptr ? rec : &scratch);
        if (obj != nullptr)
            *obj = dbid;
        return status;
    }

    std::vector<std::string> lines() { return sync_test::vns_lines(vob_); }
    std::vector<std::string> model_lines(int depth = -1)
    {
        return sync_test::vns_model_lines(sim_.model(), kVob, depth);
    }

    korvid_sim::RemoteSim sim_;
    SimViewModel model_;
    tbs_uuid_t vob_;
    bool served_ = false;
};

// ---------------------------------------------------------------- bindroot

TEST_F(MetadataTest, BindrootCreatesTheRootFromTheServerOnceThenAnswersLocally)
{
    uint32_t root = 0;
    ASSERT_EQ(bindroot(&root), 0);
    EXPECT_NE(root, 0u);
    EXPECT_EQ(sim_.rpc_count(kMetadata), 1);
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines()[0], model_lines(0)[0]);

    // Stored now: answered without the server, also offline.
    TNAgent_Server::set_online(0);
    uint32_t again = 0;
    uint32_t elem = 0;
    tarn_vstat_t rec;
    ASSERT_EQ(TNAgent_Metadata::bindroot(vob_, &elem, &again, &rec), 0);
    EXPECT_EQ(again, root);
    EXPECT_NE(elem, 0u);
    EXPECT_EQ(text_of(rec.vstat.obj_oid), text_of(oid(kRoot)));
    EXPECT_EQ(sim_.rpc_count(kMetadata), 1);

    // Directory id 1 with an empty name is the root as well.
    uint32_t obj = 0;
    EXPECT_EQ(lookup(1, "", &obj), 0);
    EXPECT_EQ(obj, root);
}

TEST_F(MetadataTest, BindrootFailuresStoreNoRootAndAHealthyServerThenCreatesIt)
{
    struct Case {
        const char *what;
        RemoteFaults faults;
    };
    std::vector<Case> cases;
    RemoteFaults f;
    f.only_rpc = kMetadata;
    RemoteFaults http = f;
    http.status_override = 500;
    cases.push_back({"HTTP 500", http});
    RemoteFaults cut = f;
    cut.cut_after = 40;
    cases.push_back({"cut inside a part", cut});
    RemoteFaults boundary = f;
    boundary.cut_at_part = 1;
    cases.push_back({"cut at a part boundary", boundary});
    RemoteFaults status = f;
    status.status_part = 1001;
    status.status_part_message = "no such VOB";
    cases.push_back({"failing Status part", status});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim_.set_faults(c.faults);
        int rc = bindroot();
        EXPECT_NE(rc, 0);
        EXPECT_EQ(lines(), std::vector<std::string>{});
        sim_.set_faults(RemoteFaults());
    }
    EXPECT_EQ(bindroot(), 0);
    EXPECT_FALSE(lines().empty());
}

TEST_F(MetadataTest, BindrootOfflineWithoutAStoredRootIs20033)
{
    TNAgent_Server::set_online(0);
    EXPECT_EQ(bindroot(), TNA_E_METADATA);
    EXPECT_EQ(sim_.rpc_count(kMetadata), 0);
}

// ---------------------------------------------------------------- lookups

TEST_F(MetadataTest, LookupMissAsksTheServerStoresAndReadsTheDirectoryOnce)
{
    uint32_t root = 0;
    ASSERT_EQ(bindroot(&root), 0);

    // Hold the background read so that a second miss finds it on the board.
    sim_.hold(kContents);
    uint32_t a = 0;
    tarn_vstat_t rec;
    ASSERT_EQ(lookup(root, "a.c", &a, &rec), 0);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(rec.vstat.fstat.size, 12);
    EXPECT_EQ(sim_.rpc_count(kLookup), 1);
    ASSERT_TRUE(sim_.wait_held(kContents, 1));
    ASSERT_EQ(lookup(root, "b.c"), 0);
    EXPECT_EQ(sim_.rpc_count(kLookup), 2);
    sim_.release(kContents);
    settle();
    EXPECT_EQ(sim_.rpc_count(kContents), 1);
    EXPECT_EQ(lines(), model_lines(1));

    // Read completely now: hits and misses stay local, also offline.
    TNAgent_Server::set_online(0);
    uint32_t again = 0;
    EXPECT_EQ(lookup(root, "a.c", &again), 0);
    EXPECT_EQ(again, a);
    EXPECT_EQ(lookup(root, "ln"), 0);
    EXPECT_EQ(lookup(root, "nope"), TNA_E_NOT_FOUND);
    EXPECT_EQ(sim_.rpc_count(kLookup), 2);
    EXPECT_EQ(sim_.rpc_count(kContents), 1);
}

// A listing or an update that stores another version of a name (the
// server's changed) while the driver looks the name up: each lookup answers
// with one version or the other, never with a failure for the record the
// name named a moment before.
TEST_F(MetadataTest, ALookupRacingANewVersionOfTheNameAnswersOneOfThem)
{
    uint32_t root = 0;
    ASSERT_EQ(bindroot(&root), 0);
    tarn_vstat_t first;
    ASSERT_EQ(lookup(root, "a.c", nullptr, &first), 0);
    settle();
    uint32_t gn = 0;
    ASSERT_EQ(tarn_db_get_def_scope_gn(&gn), 0);
    tarn_vstat_t versions[2] = {first, first};
    versions[1].vstat.obj_oid = oid("a0000001.00000000.0000.00:00:00:00:00:77");
    tarn_vstat_t element = first;
    element.vstat.obj_oid = first.vstat.elem_oid;
    element.vstat.mtype = 5;

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 1000; i++) {
            tarn_vstat_t obj = versions[(i + 1) % 2], elem = element;
            uint32_t dbid = 0, elem_dbid = 0;
            const int status = TNAgent_View_db::add_db_entry(vob_, 6, "a.c", root, &TNAgent_View_db::default_scope_oid(),
                                                             gn, 3, false, &obj, &elem, &dbid, &elem_dbid, nullptr);
            if (status != 0) {
                ADD_FAILURE() << "store " << i << ": " << status;
                break;
            }
        }
        done = true;
    });
    int lookups = 0, failed = 0;
    std::string first_failure;
    while (!done) {
        tarn_vstat_t rec;
        const int status = lookup(root, "a.c", nullptr, &rec);
        lookups++;
        if (status != 0 || (!tbs_oid_eq(&rec.vstat.obj_oid, &versions[0].vstat.obj_oid) &&
                            !tbs_oid_eq(&rec.vstat.obj_oid, &versions[1].vstat.obj_oid))) {
            if (failed++ == 0)
                first_failure = "lookup " + std::to_string(lookups) + ": " + std::to_string(status) + " " +
                                text_of(rec.vstat.obj_oid);
        }
    }
    writer.join();
    EXPECT_EQ(failed, 0) << "of " << lookups << "; first: " << first_failure;
    EXPECT_GT(lookups, 0);
}

TEST_F(MetadataTest, LookupStatusesTable)
{
    uint32_t root = 0;
    ASSERT_EQ(bindroot(&root), 0);
    RemoteFaults only;
    only.only_rpc = kLookup;
    RemoteFaults other = only;
    other.status_part = 1001;
    RemoteFaults http = only;
    http.status_override = 500;
    RemoteFaults cut = only;
    cut.cut_after = 30;
    RemoteFaults unauthorized = only;
    unauthorized.status_override = 401;
    struct Case {
        const char *what;
        RemoteFaults faults;
        bool online;
        bool in_sub;     // in the subdirectory (the root is complete by then)
        const char *name;
        int want;        // -1: a failure other than 20002
        int lookups;     // requests the lookup makes
        bool background; // a background read of the directory follows
    };
    // Rows that complete a directory come last.
    const std::vector<Case> cases = {
        {"offline", RemoteFaults(), false, false, "nope", TNA_E_METADATA, 0, false},
        {"another server status", other, true, false, "nope", TNA_E_REMOTE_STATUS, 1, false},
        {"HTTP 500", http, true, false, "a.c", -1, 1, false},
        {"cut reply", cut, true, false, "a.c", -1, 1, false},
        {"401 once: one re-login", unauthorized, true, false, "a.c", 0, 2, true},
        {"absent name (1002)", RemoteFaults(), true, true, "nope", TNA_E_NOT_FOUND, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t dir = root;
        if (c.in_sub) {
            ASSERT_EQ(lookup(root, "sub", &dir), 0);
        }
        const std::vector<std::string> before = lines();
        sim_.set_faults(c.faults);
        TNAgent_Server::set_online(c.online ? 1 : 0);
        const int lookups = sim_.rpc_count(kLookup);
        const int reads = sim_.rpc_count(kContents);
        int rc = lookup(dir, c.name);
        if (c.want >= 0) {
            EXPECT_EQ(rc, c.want);
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_NE(rc, TNA_E_NOT_FOUND);
        }
        settle();
        sim_.set_faults(RemoteFaults());
        TNAgent_Server::set_online(1);
        EXPECT_EQ(sim_.rpc_count(kLookup) - lookups, c.lookups);
        EXPECT_EQ(sim_.rpc_count(kContents) - reads, c.background ? 1 : 0);
        if (!c.background) {
            EXPECT_EQ(lines(), before);
        }
    }
    EXPECT_EQ(lines(), model_lines(2));
}

TEST_F(MetadataTest, LookupFailuresStoreNothingAndQueueNoRead)
{
    uint32_t root = 0;
    ASSERT_EQ(bindroot(&root), 0);
    const std::vector<std::string> before = lines();
    RClient_Session::get_session()->set_time_outs(10, 1);
    RemoteFaults stall;
    stall.only_rpc = kLookup;
    stall.stall_ms = 20000;
    RemoteFaults boundary;
    boundary.only_rpc = kLookup;
    boundary.cut_at_part = 1;
    for (const RemoteFaults &f : {stall, boundary}) {
        sim_.set_faults(f);
        int rc = lookup(root, "a.c");
        EXPECT_NE(rc, 0);
        EXPECT_NE(rc, TNA_E_NOT_FOUND);
        settle();
        EXPECT_EQ(lines(), before);
    }
    sim_.set_faults(RemoteFaults());
    EXPECT_EQ(sim_.rpc_count(kContents), 0);
    EXPECT_EQ(lookup(root, "a.c"), 0);
}

// ------------------------------------------------------- directory reads

TEST_F(MetadataTest, ReaddirStoresTheModelsListingAndSkipsUnusableNames)
{
    SimViewModel m = small_model();
    for (const std::string &bad : {std::string(""), std::string("x/y"), std::string("n\0ul", 4), std::string("."),
                                   std::string("..")})
        m.dirs[kRoot].push_back(file(bad));
    sim_.set_model(m);
    uint32_t root = 0;
    ASSERT_EQ(bindroot(&root), 0);
    TNAgent_Log::set_should_log(true);

    std::vector<view_db_sub_ver_entry> got;
    ASSERT_EQ(TNAgent_Metadata::readdir_obj(vob_, &root, &got), 0);
    TNAgent_Log::set_should_log(false);
    EXPECT_EQ(names_of(got), (std::vector<std::string>{"a.c", "b.c", "ln", "sub"}));
    // One agent-log line for the directory, whatever the number of such
    // names (the process-wide log is this test's only when it runs alone).
    TNAgent_Log *log = TNAgent_Log::get_instance(path("stg"));
    if (log->log_path().rfind(dir_, 0) == 0) {
        const std::string text = korvid_test::read_file(log->log_path());
        size_t count = 0;
        for (size_t at = text.find("unusable names"); at != std::string::npos; at = text.find("unusable names", at + 1))
            count++;
        EXPECT_EQ(count, 1u) << text;
    }
    EXPECT_EQ(lines(), model_lines(1));
    EXPECT_EQ(sim_.rpc_count(kContents), 1);
    EXPECT_TRUE(stripe_free(kRoot));

    // Complete now: the next read comes from the view database.
    std::vector<view_db_sub_ver_entry> again;
    ASSERT_EQ(TNAgent_Metadata::readdir_obj(vob_, &root, &again), 0);
    EXPECT_EQ(names_of(again), names_of(got));
    EXPECT_EQ(sim_.rpc_count(kContents), 1);
}

TEST_F(MetadataTest, TwoForegroundReadersShareOneServerRead)
{
    uint32_t root = 0;
    ASSERT_EQ(bindroot(&root), 0);
    sim_.hold(kContents);
    std::vector<view_db_sub_ver_entry> first, second;
    int rc1 = -1, rc2 = -1;
    std::thread a([&] {
        uint32_t dir = root;
        rc1 = TNAgent_Metadata::readdir_obj(vob_, &dir, &first);
    });
    ASSERT_TRUE(sim_.wait_held(kContents, 1));
    std::thread b([&] {
        uint32_t dir = root;
        rc2 = TNAgent_Metadata::readdir_obj(vob_, &dir, &second);
    });
    // Gives the second reader time to join the first; either way it must
    // not make a request of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sim_.release(kContents);
    a.join();
    b.join();
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(names_of(first), names_of(second));
    EXPECT_EQ(first.size(), 4u);
    EXPECT_EQ(sim_.rpc_count(kContents), 1);
}

TEST_F(MetadataTest, FailedReadIsNotCompleteAndFreesTheStripe)
{
    uint32_t root = 0;
    ASSERT_EQ(bindroot(&root), 0);
    RemoteFaults cut;
    cut.only_rpc = kContents;
    cut.cut_at_part = 3;
    sim_.set_faults(cut);
    std::vector<view_db_sub_ver_entry> got;
    EXPECT_NE(TNAgent_Metadata::readdir_obj(vob_, &root, &got), 0);
    EXPECT_TRUE(stripe_free(kRoot));
    sim_.set_faults(RemoteFaults());
    // Not marked complete: an absent name still asks the server.
    EXPECT_EQ(lookup(root, "nope"), TNA_E_NOT_FOUND);
    EXPECT_EQ(sim_.rpc_count(kLookup), 1);
    settle();
    EXPECT_EQ(lines(), model_lines(1));
}

// A listing the view database refuses: not complete, and the directory is
// dropped from the caches and the driver only after the read has published
// its outcome and let go of its stripe. A driver thread that holds the
// name-space mutex and follows that read must therefore not deadlock with
// the runner's invalidation, which takes the mutex.
TEST_F(MetadataTest, FollowerHoldingTheNameSpaceMutexAndAFailingListingBothEnd)
{
    SimViewModel m = small_model();
    SimEntry odd = file("odd");
    odd.mtype = 2; // an element cannot be a directory entry
    odd.obj.mtype = 2;
    m.dirs[kRoot].push_back(odd);
    sim_.set_model(m);
    uint32_t root = 0;
    ASSERT_EQ(bindroot(&root), 0);

    sim_.hold(kContents);
    TNAgent_Metadata::readdir_in_background(vob_, root);
    ASSERT_TRUE(sim_.wait_held(kContents, 1));
    int rc = -1;
    std::vector<view_db_sub_ver_entry> got;
    std::thread driver([&] {
        ns_lock_guard hold;
        uint32_t dir = root;
        rc = TNAgent_Metadata::readdir_obj(vob_, &dir, &got);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sim_.release(kContents);
    driver.join();
    settle();
    EXPECT_EQ(rc, TNA_E_FAILED);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(stripe_free(kRoot));
    EXPECT_EQ(sim_.rpc_count(kContents), 1);

    // Not complete: the next reader asks the server again.
    std::vector<view_db_sub_ver_entry> again;
    EXPECT_EQ(TNAgent_Metadata::readdir_obj(vob_, &root, &again), TNA_E_FAILED);
    EXPECT_EQ(sim_.rpc_count(kContents), 2);
}

TEST_F(MetadataTest, BackgroundReadByOidOfAnUnknownDirectorySchedulesNothing)
{
    ASSERT_EQ(bindroot(), 0);
    TNAgent_Metadata::readdir_in_background(vob_, oid(kSub)); // not stored yet
    TNAgent_Metadata::readdir_in_background(vob_, oid(kRoot));
    settle();
    EXPECT_EQ(sim_.rpc_count(kContents), 1);
    EXPECT_EQ(lines(), model_lines(1));
}

// ------------------------------------------------ attributes and parents

TEST_F(MetadataTest, MetadataAndParentDirectory)
{
    uint32_t root = 0;
    ASSERT_EQ(bindroot(&root), 0);
    uint32_t a = 0;
    ASSERT_EQ(lookup(root, "a.c", &a), 0);
    settle();

    uint32_t elem = 0;
    tarn_vstat_t rec;
    ASSERT_EQ(TNAgent_Metadata::metadata(vob_, &a, &elem, &rec), 0);
    EXPECT_EQ(rec.vstat.fstat.size, 12);

    uint32_t unknown = 999999;
    EXPECT_EQ(TNAgent_Metadata::metadata(vob_, &unknown, &elem, &rec), TNA_E_BAD_REQUEST);
    TNAgent_Server::set_online(0);
    EXPECT_EQ(TNAgent_Metadata::metadata(vob_, &unknown, &elem, &rec), TNA_E_METADATA);
    TNAgent_Server::set_online(1);

    uint32_t parent_elem = 0, parent_ver = 0;
    std::string err;
    ASSERT_EQ(TNAgent_Metadata::lookup_parent_dir(vob_, oid(kRootElem), "/x", &parent_elem, &parent_ver, err), 0)
        << err;
    EXPECT_EQ(parent_ver, root);
    EXPECT_EQ(err, "");
    // An oid the view database does not know; a known object that is no
    // element has no selected version.
    EXPECT_EQ(TNAgent_Metadata::lookup_parent_dir(vob_, oid(kUnknown), "/u/x", &parent_elem, &parent_ver, err),
              TNA_E_MISSING);
    EXPECT_NE(err.find("Unknown object OID"), std::string::npos) << err;
    err.clear();
    EXPECT_EQ(TNAgent_Metadata::lookup_parent_dir(vob_, oid(kRoot), "/x", &parent_elem, &parent_ver, err),
              TNA_E_MISSING);
    EXPECT_NE(err.find("Unable to find parent version for \"/x\""), std::string::npos) << err;
}

// ------------------------------------------------------------ invalidations

TEST_F(MetadataTest, InvalidationsWithoutADriverWrapperAndOfUnknownDirectories)
{
    const tbs_oid_t dir = oid(kRoot);
    EXPECT_EQ(TNAgent_Metadata::view_inval_name(nullptr, vob_, dir, "a.c", true, true, true), 1001);
    EXPECT_EQ(TNAgent_Metadata::view_inval_obj(nullptr, vob_, dir, 13, true, true, true), 1001);
    EXPECT_EQ(TNAgent_Metadata::view_inval_view(nullptr, true, true, true), 1001);
    EXPECT_EQ(TNAgent_Metadata::invalidate_name(vob_, dir, "a.c"), TNA_E_BAD_REQUEST);

    uint32_t root = 0;
    ASSERT_EQ(bindroot(&root), 0);
    std::vector<view_db_sub_ver_entry> got;
    ASSERT_EQ(TNAgent_Metadata::readdir_obj(vob_, &root, &got), 0);
    EXPECT_EQ(TNAgent_Metadata::invalidate_name(vob_, dir, "a.c"), 0);
    EXPECT_EQ(TNAgent_Metadata::invalidate_name(vob_, dir, "never-there"), 0);
    EXPECT_TRUE(stripe_free(kRoot));
}

// The driver answers every command with a failure here (no device): each
// invalidation reports the first failing target, and flush_entry tries the
// name after the object failed.
TEST_F(MetadataTest, InvalidationsReportTheFirstFailingTarget)
{
    TNAgent_LYRA_Ioctl ioctl(TNAgent_View_Handler::get_view());
    const tbs_oid_t unknown_dir = oid(kUnknown);
    const int driver_alone = TNAgent_Metadata::view_inval_name(&ioctl, vob_, unknown_dir, "n", false, true, false);
    ASSERT_NE(driver_alone, 0);
    EXPECT_EQ(TNAgent_Metadata::view_inval_name(&ioctl, vob_, unknown_dir, "n", false, true, true),
              TNA_E_BAD_REQUEST);

    std::string err;
    EXPECT_EQ(TNAgent_Metadata::flush_entry(&ioctl, vob_, oid(kRoot), unknown_dir, "n", "/p", err), TNA_E_FAILED);
    size_t lines = 0;
    for (size_t at = err.find("Unable to flush cached entry for \"/p\""); at != std::string::npos;
         at = err.find("Unable to flush cached entry", at + 1))
        lines++;
    EXPECT_EQ(lines, 2u) << err;
    err.clear();
    EXPECT_EQ(TNAgent_Metadata::flush_entry(&ioctl, vob_, TBS_OID_NULL, unknown_dir, "", "/p", err), 0);
    EXPECT_EQ(err, "");
}

// ----------------------------------------------- the name-space service's table

TEST_F(MetadataTest, InstalledTableReachesTheseOperations)
{
    tna_sync_install();
    uint32_t elem = 0, root = 0;
    tarn_vstat_t rec;
    EXPECT_EQ(ns_sync_bindroot(&vob_, &elem, &root, &rec), 0);
    std::vector<ns_sync_dirent> names;
    EXPECT_EQ(ns_sync_readdir_obj(&vob_, &root, &names), 0);
    ASSERT_EQ(names.size(), 4u);
    uint32_t dbid = 0;
    vob_mtype_t mtype = 0;
    EXPECT_EQ(ns_sync_version_lookup(&vob_, root, "a.c", &dbid, &mtype), 0);
    EXPECT_EQ(mtype, 6);
    const tbs_oid_t root_oid = oid(kRoot);
    uint32_t by_oid = 0;
    EXPECT_EQ(ns_sync_obj_oid_to_dbid(&vob_, &root_oid, &by_oid), 0);
    EXPECT_EQ(by_oid, root);
    const tbs_oid_t unknown = oid(kUnknown);
    EXPECT_NE(ns_sync_obj_oid_to_dbid(&vob_, &unknown, &by_oid), 0);
    std::string rel;
    // The cleartext fetch is installed too: the version's contents land in
    // the given cache, under the relative path handed back.
    EXPECT_EQ(ns_sync_getcleartext(&vob_, dbid, path("cache").c_str(), &rel), 0);
    EXPECT_FALSE(rel.empty());
    EXPECT_EQ(access((path("cache") + "/" + rel).c_str(), R_OK), 0) << rel;
    ns_sync_install(nullptr);
}

} // namespace
