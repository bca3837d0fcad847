// Directory reads racing database invalidations, on the client-operation
// harness (real name space, view database and pool against the simulated
// server's model). The server paces the listing's parts, so a read is still
// running while the test acts on what it has stored so far: an element whose
// name the running read has confirmed is invalidated before the read ends.
// The name stays listed and resolvable (the directory is left for the next
// read to confirm), while a name the server no longer lists still goes.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "mounted_view.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "sim/remote_sim.h"
#include "sync_served_view.h"
#include "sync_view_ops.h"
#include "tbs/tbs_uuid.h"

namespace clientops_test
{
namespace
{

using sync_test::wait_for;

const char kContentsRpc[] = "Tarn_QVel::get_directory_contents_rpc";

class ReaddirRaces : public MountedViewTest
{
  protected:
    void SetUp() override
    {
        MountedViewTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(add_db_vobs(), 0);
        // Every name at the view's generation number: none is older than
        // the view, so the view database answers for what it holds.
        const uint32_t gn = TNAgent_View::get_current_gn();
        server().edit_model([gn](korvid_sim::SimViewModel &m) {
            for (korvid_sim::SimVob &v : m.vobs)
                v.gn = gn;
            for (auto &dir : m.dirs)
                for (korvid_sim::SimEntry &e : dir.second)
                    e.gn = 0;
        });
        ASSERT_EQ(tbs_str_to_uuid(fixture_vobs()[0].replica.c_str(), &vob_), 0);
        uint32_t elem = 0;
        tarn_vstat_t rec;
        ASSERT_EQ(TNAgent_Metadata::bindroot(vob_, &elem, &root_, &rec), 0);
        ASSERT_EQ(tarn_db_vob_lookup(&vob_, &vob_dbid_), 0);
    }

    void TearDown() override
    {
        server().set_faults(korvid_sim::RemoteFaults());
        sync_test::settle_pool();
        ClientOpsTest::TearDown();
    }

    // The listing's parts come a while apart: each entry is several parts.
    void pace_listing()
    {
        korvid_sim::RemoteFaults f;
        f.only_rpc = kContentsRpc;
        f.part_pace_ms = 300;
        server().set_faults(f);
    }

    tbs_oid_t elem_oid_of(const char *name)
    {
        TNAgent_View_db_version dir(vob_, vob_dbid_, root_);
        uint32_t dbid = 0;
        vob_mtype_t mtype = 0;
        tarn_vstat_t rec{};
        EXPECT_EQ(dir.lookup(name, &dbid, &mtype), 0) << name;
        TNAgent_View_db_version ver(vob_, vob_dbid_, dbid);
        EXPECT_EQ(ver.get_tnstat(&rec), 0) << name;
        return rec.vstat.elem_oid;
    }

    std::vector<std::string> root_names()
    {
        std::vector<view_db_sub_ver_entry> entries;
        EXPECT_EQ(tarn_db_ver_get_sub_vers(vob_dbid_, root_, entries), 0);
        std::vector<std::string> names;
        for (const view_db_sub_ver_entry &e : entries)
            names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    bool confirmed(const char *name)
    {
        int valid = -1;
        return tarn_db_ver_get_validated(vob_dbid_, root_, name, &valid) == 0 && valid == 1;
    }

    bool root_complete()
    {
        int done = -1;
        tbs_oid_t scope;
        uint32_t gn = 0;
        EXPECT_EQ(tarn_db_ver_get_readdir_done(vob_dbid_, root_, &done, &scope, &gn), 0);
        return done == 1;
    }

    int read_root(std::vector<view_db_sub_ver_entry> *out)
    {
        uint32_t dir = root_;
        return TNAgent_Metadata::readdir_obj(vob_, &dir, out);
    }

    // The path resolution the client operations start with.
    int resolve(const std::string &leaf, std::string *error)
    {
        const std::string path = fixture_vobs()[0].tag + "/" + leaf;
        TNAgent_Metadata md(path, path, false);
        int rc = md.run();
        *error = md.get_error_text();
        return rc;
    }

    tbs_uuid_t vob_{};
    uint32_t vob_dbid_ = 0;
    uint32_t root_ = 0;
};

// The root's names are unconfirmed and the directory incomplete (as a
// restore leaves a directory it reads again); the server no longer lists
// "src". While the read runs, README's element is invalidated in the view
// database (as a move or a checkin of it does) after the read confirmed
// README and before the read ends. The read must not take README for a
// name the server dropped: it stays listed and resolvable, and the
// directory waits for a read that confirms it. "src" still goes.
TEST_F(ReaddirRaces, ANameInvalidatedWhileTheReadRunsStaysListed)
{
    std::vector<view_db_sub_ver_entry> got;
    ASSERT_EQ(read_root(&got), 0);
    ASSERT_EQ(root_names(), (std::vector<std::string>{"README", "link", "src"}));
    const std::string root_oid = fixture_vobs()[0].root;
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        auto &entries = m.dirs[root_oid];
        entries.erase(entries.begin()); // src
    });
    const tbs_oid_t readme = elem_oid_of("README");
    for (const char *name : {"README", "link", "src"})
        ASSERT_EQ(tarn_db_ver_set_validated(vob_dbid_, root_, name, 0), 0);
    int removed = 0;
    ASSERT_EQ(tarn_db_ver_set_readdir_done(vob_dbid_, root_, 0, &removed, nullptr), 0);

    pace_listing();
    const int reads = server().rpc_count(kContentsRpc);
    std::future<int> read = std::async(std::launch::async, [&] {
        std::vector<view_db_sub_ver_entry> entries;
        return read_root(&entries);
    });
    ASSERT_TRUE(wait_for([&] { return confirmed("README"); }));
    ASSERT_NE(read.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the read ended before the invalidation";
    TNAgent_LYRA_Ioctl ioctl(TNAgent_View_Handler::get_view());
    ASSERT_EQ(TNAgent_Metadata::view_inval_obj(&ioctl, vob_, readme, 0, false, false, true), 0);
    ASSERT_EQ(read.get(), 0);
    server().set_faults(korvid_sim::RemoteFaults());
    EXPECT_EQ(server().rpc_count(kContentsRpc), reads + 1);

    EXPECT_EQ(root_names(), (std::vector<std::string>{"README", "link"}));
    EXPECT_FALSE(root_complete());
    std::string error;
    EXPECT_EQ(resolve("README", &error), 0) << error;

    // The next read asks the server, confirms README and completes.
    ASSERT_EQ(read_root(&got), 0);
    EXPECT_EQ(server().rpc_count(kContentsRpc), reads + 2);
    EXPECT_TRUE(root_complete());
    EXPECT_TRUE(confirmed("README"));
    EXPECT_EQ(root_names(), (std::vector<std::string>{"README", "link"}));
}

} // namespace
} // namespace clientops_test
