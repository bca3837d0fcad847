// Directory reads against the simulated server's view model, and what a
// failed read leaves behind.
//
// ServerModel: the model answers the client's own commands the way the
// client parses them (listing, lookup, root metadata, the "/tarn" path), and
// its fault knobs (cut at a part boundary, failing Status part, held reply)
// reach the client as failures.
//
// ReadFaults: a directory read or a root binding cut short in any way (at
// every part boundary, inside every part, stalled, refused, a failing Status
// part) leaves no directory marked as completely read, only entries equal to
// the model's, a free stripe and no root; the next healthy read stores
// exactly the model's listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/eng_io.h"
#include "odfs/remote_client/get_directory_contents.h"
#include "odfs/remote_client/get_metadata.h"
#include "odfs/remote_client/lookup.h"
#include "odfs/tarn_agent/TNAgent_BG_Readdir.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "remote_client/rclient2_test_util.h"
#include "sim/lyra_sim.h"
#include "sync/sync_served_view.h"
#include "sync/vns_lines.h"
#include "tnadb/tnadb_fixture.h"

using korvid_sim::RemoteFaults;
using korvid_sim::SimEntry;
using korvid_sim::SimObject;
using korvid_sim::SimViewModel;
using korvid_sim::SimVob;

namespace {

const char vob_text[] = "aaaaaaaa.bbbbcccc.dddd.ee:ff:00:11:22:33";
const char scope_text[] = "5c0e5c0e.00010002.0003.04:05:06:07:08:09";
const char unknown_dir_text[] = "0badd1e0.00000000.0000.00:00:00:00:00:01";
const char sub_text[] = "d0000002.00000000.0000.00:00:00:00:00:02";
const char lookup_rpc[] = "Tarn_QVel::lookup_rpc";
const char contents_rpc[] = "Tarn_QVel::get_directory_contents_rpc";
const char metadata_rpc[] = "Tarn_QVel::getmetadata_rpc";

SimObject object(const char *oid)
{
    SimObject o;
    o.oid = oid;
    return o;
}

// A VOB whose root lists a file, a link, a subdirectory (with one file) and
// the names a listing must not store.
SimViewModel small_model(const std::string &scope = scope_text)
{
    SimViewModel m;
    SimVob vob;
    vob.uuid = vob_text;
    vob.scope = scope;
    vob.gn = 7;
    vob.root = object("00000000.00000000.0000.00:00:00:00:00:a1");
    vob.root_elem = object("00000000.00000000.0000.00:00:00:00:00:e1");
    m.vobs.push_back(vob);
    SimEntry big = SimViewModel::file("big.bin", "", "", 5000000000ull);
    big.gn = 9;
    m.dirs[vob.root.oid] = {SimViewModel::file("a.c", "", "", 12), big, SimViewModel::link("ln", "", "a.c"),
                            SimViewModel::dir("sub", sub_text, "")};
    m.dirs[sub_text] = {SimViewModel::file("inner.h", "", "")};
    return m;
}

tbs_oid_t oid(const std::string &text)
{
    tbs_oid_t o;
    EXPECT_EQ(tbs_str_to_oid(text.c_str(), &o), 0) << text;
    return o;
}

std::string text_of(const tbs_oid_t &o)
{
    char text[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&o, text);
}

struct Collect : Get_Directory_Contents_Listener {
    int process_dirent(const Directory_Entry_Metadata &e) override
    {
        got.push_back(e);
        return 0;
    }
    std::vector<Directory_Entry_Metadata> got;
};

class ServerModel : public rclient_test::RemoteTest {
protected:
    void SetUp() override
    {
        RemoteTest::SetUp();
        model = small_model();
        sim.set_model(model);
        // An agent posts to the completed URL.
        Login cmd("alice", "secret", "", "grp", "g1,g2", sim.url() + "/tarn", "", "", "", 0);
        ASSERT_EQ(cmd.run(), 0);
    }
    tbs_uuid_t view() { return rclient_test::uuid(rclient_test::view_text); }
    tbs_uuid_t vob() { return rclient_test::uuid(vob_text); }
    SimViewModel model;
};

TEST_F(ServerModel, ListingLookupAndRootAnswerFromTheModel)
{
    const std::string root = model.vobs[0].root.oid;
    Collect listener;
    Get_Directory_Contents gdc(view(), vob(), oid(root), TBS_OID_NULL, &listener);
    ASSERT_EQ(gdc.run(), 0);
    std::string message;
    int status = -1;
    ASSERT_EQ(gdc.check_rpc_status(nullptr, message, status), 0) << message;
    EXPECT_EQ(sim.requests().back().path, "/wan/tarn");
    ASSERT_EQ(listener.got.size(), model.dirs[root].size());
    for (size_t i = 0; i < listener.got.size(); i++) {
        SimEntry want = model.resolved(root, model.dirs[root][i]);
        const Directory_Entry_Metadata &e = listener.got[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(std::string(e.entry.name, e.entry.namlen), want.name);
        EXPECT_EQ(static_cast<uint32_t>(e.entry.ver_mtype), want.mtype);
        EXPECT_EQ(text_of(e.entry.ver_oid), text_of(oid(want.obj.oid)));
        EXPECT_EQ(text_of(e.obj_vstat.vstat.obj_oid), text_of(oid(want.obj.oid)));
        EXPECT_EQ(text_of(e.obj_vstat.vstat.elem_oid), text_of(oid(want.elem.oid)));
        EXPECT_EQ(static_cast<uint64_t>(e.obj_vstat.vstat.fstat.size), want.obj.size);
        EXPECT_EQ(e.obj_vstat.vstat.fstat.type, want.obj.type);
        EXPECT_STREQ(e.obj_vstat.text, want.obj.text.c_str());
        EXPECT_EQ(text_of(e.scope_oid), text_of(oid(scope_text)));
        EXPECT_EQ(e.scope_gn, want.gn);
    }
    EXPECT_EQ(listener.got[1].scope_gn, 9u); // the entry's own GN over the VOB's

    // Lookup: a name of the subdirectory; a missing name is Status 1002.
    Lookup found(view(), vob(), oid(sub_text), TBS_OID_NULL, "inner.h");
    ASSERT_EQ(found.run(), 0);
    ASSERT_EQ(found.check_rpc_status(nullptr, message, status), 0);
    tarn_vstat_t obj;
    ASSERT_EQ(found.get_obj_vstat(obj), 0);
    EXPECT_EQ(text_of(obj.vstat.obj_oid), text_of(oid(model.resolved(sub_text, model.dirs[sub_text][0]).obj.oid)));
    for (const char *dir : {sub_text, unknown_dir_text}) {
        Lookup missing(view(), vob(), oid(dir), TBS_OID_NULL, dir == sub_text ? "nope" : "inner.h");
        ASSERT_EQ(missing.run(), 0);
        EXPECT_EQ(missing.check_rpc_status(nullptr, message, status), TNA_E_REMOTE_STATUS);
        EXPECT_EQ(status, 1002) << dir;
    }

    // Get_Metadata without oids: the root, its element and the VOB's scope.
    Get_Metadata md(view(), vob(), TBS_OID_NULL, TBS_OID_NULL);
    ASSERT_EQ(md.run(), 0);
    ASSERT_EQ(md.check_rpc_status(nullptr, message, status), 0);
    tarn_vstat_t elem;
    tbs_oid_t scope;
    uint32_t gn = 0;
    ASSERT_EQ(md.get_obj_vstat(obj), 0);
    ASSERT_EQ(md.get_elem_vstat(elem), 0);
    ASSERT_EQ(md.get_scope(scope, gn), 0);
    EXPECT_EQ(text_of(obj.vstat.obj_oid), text_of(oid(root)));
    EXPECT_EQ(static_cast<int>(obj.vstat.mtype), 3); // a directory version
    EXPECT_EQ(obj.vstat.fstat.type, 2u);
    EXPECT_EQ(text_of(elem.vstat.obj_oid), text_of(oid(model.vobs[0].root_elem.oid)));
    EXPECT_EQ(gn, 7u);
    EXPECT_EQ(sim.rpc_count(contents_rpc), 1);
    EXPECT_EQ(sim.rpc_count(lookup_rpc), 3);
    EXPECT_EQ(sim.rpc_count(metadata_rpc), 1);

    // A change of the model shows in the next answer.
    sim.edit_model([&](SimViewModel &m) { m.dirs[root].pop_back(); });
    Collect after;
    Get_Directory_Contents again(view(), vob(), oid(root), TBS_OID_NULL, &after);
    ASSERT_EQ(again.run(), 0);
    EXPECT_EQ(after.got.size(), model.dirs[root].size() - 1);
}

// Every cut at a part boundary and inside a part, and a failing Status part,
// reach the command as a failure; the entries delivered before are a prefix
// of the listing.
TEST_F(ServerModel, FaultsReachTheCommand)
{
    const std::string root = model.vobs[0].root.oid;
    korvid_sim::RemoteReply reply = korvid_sim::sim_model_answer(
        model, contents_rpc, std::string("VobUuid=") + vob_text + "\nVersionOid=" + root + "\n");
    std::vector<size_t> offsets = korvid_sim::remote_sim_part_offsets(reply);
    ASSERT_EQ(offsets.size(), 4 * model.dirs[root].size() + 1);
    struct Case {
        std::string name;
        RemoteFaults faults;
    };
    std::vector<Case> cases;
    for (size_t i = 0; i < offsets.size(); i++) {
        RemoteFaults at;
        at.only_rpc = contents_rpc;
        at.cut_at_part = static_cast<long>(i);
        cases.push_back({"boundary " + std::to_string(i), at});
        RemoteFaults inside = at;
        inside.cut_at_part = -1;
        inside.cut_after = static_cast<long>(offsets[i] + 20);
        cases.push_back({"inside part " + std::to_string(i), inside});
    }
    RemoteFaults failing;
    failing.only_rpc = contents_rpc;
    failing.status_part = 1052;
    failing.status_part_message = "no such directory";
    cases.push_back({"failing status", failing});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.set_faults(c.faults);
        Collect listener;
        Get_Directory_Contents gdc(view(), vob(), oid(root), TBS_OID_NULL, &listener);
        int rc = gdc.run();
        std::string message;
        int status = 0;
        int checked = gdc.check_rpc_status(nullptr, message, status);
        EXPECT_TRUE(rc != 0 || checked != 0);
        if (c.faults.status_part) {
            EXPECT_EQ(checked, TNA_E_REMOTE_STATUS);
            EXPECT_EQ(status, 1052);
            EXPECT_NE(message.find("no such directory"), std::string::npos) << message;
        }
        ASSERT_LE(listener.got.size(), model.dirs[root].size());
        for (size_t i = 0; i < listener.got.size(); i++)
            EXPECT_EQ(std::string(listener.got[i].entry.name), model.dirs[root][i].name);
    }
    // The login was never touched by the faults; a healthy read follows.
    sim.set_faults(RemoteFaults());
    Collect listener;
    Get_Directory_Contents gdc(view(), vob(), oid(root), TBS_OID_NULL, &listener);
    ASSERT_EQ(gdc.run(), 0);
    EXPECT_EQ(listener.got.size(), model.dirs[root].size());
}

TEST_F(ServerModel, HeldReplyWaitsForRelease)
{
    sim.hold(lookup_rpc);
    std::atomic<int> rc{-1};
    std::thread t([&] {
        Lookup cmd(view(), vob(), oid(sub_text), TBS_OID_NULL, "inner.h");
        rc = cmd.run();
    });
    ASSERT_TRUE(sim.wait_held(lookup_rpc, 1));
    EXPECT_EQ(sim.held(lookup_rpc), 1);
    EXPECT_EQ(rc.load(), -1);
    EXPECT_EQ(sim.rpc_count(lookup_rpc), 1); // counted while held
    sim.release(lookup_rpc);
    t.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(sim.held(lookup_rpc), 0);
}

// ------------------------------------------------------------ read faults

struct FaultCase {
    std::string name;
    RemoteFaults faults;
    bool short_stall_limit = false; // the session's stall limit drops to 1 s
};

// Every way a reply to rpc can fail: a cut at each part boundary and inside
// each part (in its headers and in its body), a stall, a refusal that
// persists, a server error and a failing Status part.
std::vector<FaultCase> fault_table(const SimViewModel &model, const char *rpc, const std::string &args)
{
    korvid_sim::RemoteReply reply = korvid_sim::sim_model_answer(model, rpc, args);
    std::vector<size_t> offsets = korvid_sim::remote_sim_part_offsets(reply);
    offsets.push_back(korvid_sim::remote_sim_body_size(reply));
    RemoteFaults base;
    base.only_rpc = rpc;
    std::vector<FaultCase> cases;
    for (size_t i = 0; i + 1 < offsets.size(); i++) {
        RemoteFaults f = base;
        f.cut_at_part = static_cast<long>(i);
        cases.push_back({"cut before part " + std::to_string(i), f, false});
        f = base;
        f.cut_after = static_cast<long>(offsets[i] + 12);
        cases.push_back({"cut in the headers of part " + std::to_string(i), f, false});
        // A few bytes short of the part's end; for the Status part also
        // short of the closing line, which follows it.
        f.cut_after = static_cast<long>(offsets[i + 1] - (i + 2 == offsets.size() ? 28 : 3));
        cases.push_back({"cut at the end of part " + std::to_string(i), f, false});
    }
    RemoteFaults f = base;
    f.stall_ms = 20000; // past the client's 1 s stall limit, which it checks over a few seconds
    cases.push_back({"stall", f, true});
    f = base;
    f.status_override = 401;
    f.override_always = true;
    cases.push_back({"401 every time", f, false});
    f = base;
    f.status_override = 500;
    cases.push_back({"HTTP 500", f, false});
    f = base;
    f.status_part = 1052;
    f.status_part_message = "directory gone";
    cases.push_back({"failing Status part", f, false});
    return cases;
}

// Whether another thread can take the directory's stripe.
bool stripe_free(const std::string &dir_oid)
{
    std::recursive_mutex &m = TNAgent_Metadata::stripe(oid(dir_oid));
    return std::async(std::launch::async, [&m] {
               if (!m.try_lock())
                   return false;
               m.unlock();
               return true;
           }).get();
}

std::vector<std::string> names_of(const std::vector<view_db_sub_ver_entry> &entries)
{
    std::vector<std::string> names;
    for (const view_db_sub_ver_entry &e : entries)
        names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

class ReadFaults : public tnadbtest::ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        create();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(tarn_db_create_def_scope(), 0);
        ASSERT_EQ(tbs_str_to_uuid(vob_text, &vob_), 0);
        // The driver, so that the view's invalidations have somewhere to go.
        ASSERT_EQ(lyra_.start(), 0);

        ASSERT_EQ(sim_.start(), 0);
        // The view's default scope, whose GN the database keeps for every
        // name in it.
        uint32_t gn = 0;
        ASSERT_EQ(tarn_db_get_def_scope_gn(&gn), 0);
        model_ = small_model("");
        model_.vobs[0].gn = gn;
        for (auto &dir : model_.dirs)
            for (SimEntry &e : dir.second)
                e.gn = 0;
        sim_.set_model(model_);
        sync_test::serve_view(sim_.url() + "/tarn", sim_.url() + "/tarn", path("stg"), path("cache"),
                              rclient_test::view_text, &served_);
        ASSERT_FALSE(HasFatalFailure());
        sync_test::start_pool();
    }

    void TearDown() override
    {
        sync_test::settle_pool();
        RClient_Session::get_session()->set_time_outs(10, 10);
        if (served_)
            delete TNAgent_View_Handler::get_instance(path("stg"));
        sim_.stop();
        lyra_.stop();
        ViewDbTest::TearDown();
    }

    void set_faults(const FaultCase &c)
    {
        RClient_Session::get_session()->set_time_outs(10, c.short_stall_limit ? 1 : 10);
        sim_.set_faults(c.faults);
    }

    void clear_faults()
    {
        RClient_Session::get_session()->set_time_outs(10, 10);
        sim_.set_faults(RemoteFaults());
    }

    uint32_t bind()
    {
        uint32_t elem = 0, root = 0;
        tarn_vstat_t rec;
        EXPECT_EQ(TNAgent_Metadata::bindroot(vob_, &elem, &root, &rec), 0);
        return root;
    }

    bool read_done(uint32_t dir)
    {
        uint32_t vob = 0, gn = 0;
        int done = -1;
        tbs_oid_t scope;
        EXPECT_EQ(tarn_db_vob_lookup(&vob_, &vob), 0);
        EXPECT_EQ(tarn_db_ver_get_readdir_done(vob, dir, &done, &scope, &gn), 0);
        return done == 1;
    }

    int readdir(uint32_t dir, std::vector<view_db_sub_ver_entry> *out)
    {
        return TNAgent_Metadata::readdir_obj(vob_, &dir, out);
    }

    std::vector<std::string> lines(int depth = 1) { return sync_test::vns_lines(vob_, depth); }
    std::vector<std::string> model_lines(int depth = 1)
    {
        return sync_test::vns_model_lines(sim_.model(), vob_text, depth);
    }
    std::string root_oid() const { return model_.vobs[0].root.oid; }
    std::string contents_args() const
    {
        return std::string("VobUuid=") + vob_text + "\nVersionOid=" + root_oid() + "\n";
    }

    korvid_sim::LyraSim lyra_;
    korvid_sim::RemoteSim sim_;
    SimViewModel model_;
    tbs_uuid_t vob_;
    bool served_ = false;
};

TEST_F(ReadFaults, FailedDirectoryReadsLeaveOnlyModelEntriesAndAHealthyReadCompletes)
{
    uint32_t root = bind();
    ASSERT_NE(root, 0u);
    for (const FaultCase &c : fault_table(model_, contents_rpc, contents_args())) {
        SCOPED_TRACE(c.name);
        set_faults(c);
        std::vector<view_db_sub_ver_entry> got;
        EXPECT_NE(readdir(root, &got), 0);
        clear_faults();
        EXPECT_FALSE(read_done(root));
        std::vector<std::string> stray = sync_test::vns_lines_missing(lines(), model_lines());
        EXPECT_TRUE(stray.empty()) << joined(stray);
        EXPECT_TRUE(stripe_free(root_oid()));
        if (HasFailure())
            break;
    }
    int before = sim_.rpc_count(contents_rpc);
    std::vector<view_db_sub_ver_entry> got;
    ASSERT_EQ(readdir(root, &got), 0);
    EXPECT_EQ(sim_.rpc_count(contents_rpc), before + 1);
    EXPECT_TRUE(read_done(root));
    EXPECT_EQ(joined(lines()), joined(model_lines()));
    EXPECT_EQ(names_of(got), (std::vector<std::string>{"a.c", "big.bin", "ln", "sub"}));
}

TEST_F(ReadFaults, FailedRootBindingsStoreNoRootAndAHealthyOneCreatesIt)
{
    std::string args = std::string("VobUuid=") + vob_text + "\n";
    for (const FaultCase &c : fault_table(model_, metadata_rpc, args)) {
        SCOPED_TRACE(c.name);
        set_faults(c);
        uint32_t elem = 0, root = 0;
        tarn_vstat_t rec;
        EXPECT_NE(TNAgent_Metadata::bindroot(vob_, &elem, &root, &rec), 0);
        clear_faults();
        EXPECT_EQ(joined(lines()), "");
        if (HasFailure())
            break;
    }
    EXPECT_NE(bind(), 0u);
    EXPECT_EQ(joined(lines(0)), joined(model_lines(0)));
}

// A reader that joins a failing read gets the same status, and neither
// makes a request of its own.
TEST_F(ReadFaults, FollowersOfAFailedReadShareItsStatus)
{
    uint32_t root = bind();
    std::vector<FaultCase> cases = fault_table(model_, contents_rpc, contents_args());
    // A few representative failures: a cut, a server error, a failing Status.
    std::vector<FaultCase> picked;
    for (const FaultCase &c : cases)
        if (c.name == "cut before part 5" || c.name == "HTTP 500" || c.name == "failing Status part")
            picked.push_back(c);
    ASSERT_EQ(picked.size(), 3u);
    for (const FaultCase &c : picked) {
        SCOPED_TRACE(c.name);
        set_faults(c);
        int before = sim_.rpc_count(contents_rpc);
        sim_.hold(contents_rpc);
        std::vector<view_db_sub_ver_entry> first, second;
        int rc1 = 0, rc2 = 0;
        std::thread a([&] { rc1 = readdir(root, &first); });
        bool held = sim_.wait_held(contents_rpc, 1);
        std::thread b([&] { rc2 = readdir(root, &second); });
        // Time for the second reader to join; it never asks the server itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sim_.release(contents_rpc);
        a.join();
        b.join();
        ASSERT_TRUE(held);
        clear_faults();
        EXPECT_NE(rc1, 0);
        EXPECT_EQ(rc2, rc1);
        EXPECT_EQ(sim_.rpc_count(contents_rpc), before + 1);
        EXPECT_FALSE(read_done(root));
        EXPECT_TRUE(stripe_free(root_oid()));
    }
    std::vector<view_db_sub_ver_entry> got;
    ASSERT_EQ(readdir(root, &got), 0);
    EXPECT_EQ(joined(lines()), joined(model_lines()));
}

TEST_F(ReadFaults, OneRefusalIsAnsweredByOneNewLogin)
{
    uint32_t root = bind();
    FaultCase once{"401 once", RemoteFaults(), false};
    once.faults.only_rpc = contents_rpc;
    once.faults.status_override = 401;
    set_faults(once);
    int logins = sim_.rpc_count("Tarn_QVel::login_rpc");
    std::vector<view_db_sub_ver_entry> got;
    ASSERT_EQ(readdir(root, &got), 0);
    EXPECT_EQ(sim_.rpc_count("Tarn_QVel::login_rpc"), logins + 1);
    EXPECT_TRUE(read_done(root));
    EXPECT_EQ(joined(lines()), joined(model_lines()));
}

// Names the server no longer lists go from the view database once a new
// complete read finishes, and the driver is told to forget the view.
TEST_F(ReadFaults, EntriesRemovedOnTheServerVanishAfterACompleteRead)
{
    uint32_t root = bind();
    std::vector<view_db_sub_ver_entry> got;
    ASSERT_EQ(readdir(root, &got), 0);
    ASSERT_EQ(got.size(), 4u);
    sim_.edit_model([&](SimViewModel &m) {
        auto &entries = m.dirs[root_oid()];
        entries.erase(entries.begin() + 1); // big.bin
    });
    // The name is forgotten (as an update listener does for a name the
    // server dropped) and the directory must be read again.
    ASSERT_EQ(TNAgent_Metadata::invalidate_name(vob_, oid(root_oid()), "big.bin"), 0);
    uint32_t vob = 0;
    ASSERT_EQ(tarn_db_vob_lookup(&vob_, &vob), 0);
    int removed = 0;
    tbs_oid_t dir_oid;
    ASSERT_EQ(tarn_db_ver_set_readdir_done(vob, root, 0, &removed, &dir_oid), 0);
    int view_invals = lyra_.invalidations(TNA_INVAL_VIEW);

    got.clear();
    ASSERT_EQ(readdir(root, &got), 0);
    EXPECT_EQ(names_of(got), (std::vector<std::string>{"a.c", "ln", "sub"}));
    EXPECT_EQ(joined(lines()), joined(model_lines()));
    EXPECT_TRUE(read_done(root));
    EXPECT_GT(lyra_.invalidations(TNA_INVAL_VIEW), view_invals);
}

// A background directory read whose stores the disk refuses answers the
// refused write's errno, as an update does (a status of its own where there
// is one, else the errno itself), not a failure of the read's own; nothing
// is marked read, and the next read stores the listing.
TEST_F(ReadFaults, ABackgroundReadWhoseWriteIsRefusedAnswersTheErrno)
{
    uint32_t root = bind();
    struct Refusal {
        int err;
        int status;
    };
    for (const Refusal &r : {Refusal{EIO, TBS_ST_EIO}, Refusal{ENOSPC, TBS_ST_ENOSPC}, Refusal{EROFS, TBS_ST_EROFS},
                             Refusal{EDQUOT, EDQUOT}}) {
        SCOPED_TRACE(std::strerror(r.err));
        TNAgent_Readdir_Scoreboard *entry =
            TNAgent_Readdir_Scoreboard::create(new TNAgent_Readdir_SB_req(vob_, root, true), true);
        ASSERT_NE(entry, nullptr);
        TNAgent_BG_Readdir read(entry, vob_, root);
        eio_fault_reset();
        eio_fault_set(EIO_OP_WRITE, 1, EIO_FAULT_FAIL, r.err, true);
        const int status = read.handle_request();
        eio_fault_reset();
        EXPECT_EQ(status, r.status);
        EXPECT_FALSE(read_done(root));
    }
    std::vector<view_db_sub_ver_entry> got;
    ASSERT_EQ(readdir(root, &got), 0);
    EXPECT_TRUE(read_done(root));
    EXPECT_EQ(joined(lines()), joined(model_lines()));
}

// A listing with hostile names: each such entry is refused on its own and
// the directory is listed, stored and complete with the rest; a name the
// directory had is not replaced by one that ends in it.
TEST_F(ReadFaults, EntriesWithUnusableNamesAreRefusedAndTheRestListed)
{
    uint32_t root = bind();
    const std::vector<std::string> hostile = {
        "x/a.c", "..\\..\\bs", std::string("nul\0x", 5), "", ".", "..", std::string(256, 'n'),
        "x\n#\nStatus: Succeeded", "tab\there"};
    sim_.edit_model([&](SimViewModel &m) {
        auto &entries = m.dirs[root_oid()];
        for (const std::string &name : hostile)
            entries.insert(entries.begin() + 1, SimViewModel::file(name, "", "", 3));
    });
    std::vector<view_db_sub_ver_entry> got;
    ASSERT_EQ(readdir(root, &got), 0);
    EXPECT_EQ(names_of(got), (std::vector<std::string>{"a.c", "big.bin", "ln", "sub"}));
    EXPECT_TRUE(read_done(root));
    // What is stored is the model's (a.c with its own object), nothing else.
    std::vector<std::string> stray = sync_test::vns_lines_missing(lines(), model_lines());
    EXPECT_TRUE(stray.empty()) << joined(stray);
}

} // namespace
