// An Update after a whole-view Restore applies what the server changed
// since: the Restore takes back the load rules the server holds for the
// view, so that the next update asks for them and is sent their removals.
// No case sets the server's frozen scopes by hand: the server keeps those
// the view's own updates named, as it keeps them for a real view.
#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "sim/client_sim.h"
#include "sim/remote_sim.h"
#include "support/test_support.h"
#include "sync_served_view.h"
#include "sync_view_ops.h"
#include "vns_lines.h"

namespace {

using clientops_test::Reply;
using korvid_sim::SimViewModel;
using sync_test::db_gn;
using sync_test::wait_for;

class UpdateAfterRestoreTest : public sync_test::ViewOpsTest {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(serve_with_src_rule());
        ASSERT_EQ(0, tbs_str_to_uuid(clientops_test::fixture_vobs()[0].replica.c_str(), &vob_));
        ASSERT_NO_FATAL_FAILURE(update("5"));
    }

    void TearDown() override
    {
        EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); })) << "an update is still running";
        ClientOpsTest::TearDown();
    }

    // An update run to its end; its log kept.
    void update(const std::string &tx)
    {
        Reply u = run_op(korvid_sim::client_update_xml(tx, "hijack-treatment=\"keep\""));
        ASSERT_EQ(0, u.status()) << u.message;
        ASSERT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
        log_ = korvid_test::read_file(u.child("log-file"));
        ASSERT_NE(std::string::npos, log_.find("Status:                  Succeeded")) << log_;
    }

    // The load rules' names the view holds, the default scope left out.
    static std::vector<std::string> rules()
    {
        std::vector<tarn_scope_t> scopes;
        EXPECT_EQ(0, TNAgent_View_db::get_scopes(1, scopes));
        std::vector<std::string> out;
        for (const tarn_scope_t &s : scopes)
            if (tbs_oid_cmp(&s.scope_oid, &TNAgent_View_db::default_scope_oid()) != 0)
                out.push_back(s.name);
        return out;
    }

    bool holds(const std::string &below_root) const
    {
        for (const std::string &l : sync_test::vns_lines(vob_))
            if (l.rfind(below_root + "|", 0) == 0)
                return true;
        return false;
    }

    tbs_uuid_t vob_{};
    std::string log_;
};

// A file under the rule, then one the update after the Restore is sent as
// new and then removed: each removal reaches the view, and the names are
// not served, after a new start too.
TEST_F(UpdateAfterRestoreTest, TheServersRemovalsReachTheView)
{
    const std::string src = clientops_test::fixture_vobs()[0].tag + "/src";
    server().edit_model([&](SimViewModel &m) { m.add_object(m.dir_of_path(src), SimViewModel::file("late.c", "", "", 9)); });
    ASSERT_NO_FATAL_FAILURE(update("6"));
    ASSERT_TRUE(holds("/src/late.c"));

    Reply r = request(korvid_sim::client_restore_xml("41", "master=\"server\" hijack-treatment=\"keep\"", {}, true));
    ASSERT_EQ(0, r.status()) << r.message;
    EXPECT_EQ(server().model().server_gn, db_gn());
    EXPECT_EQ(std::vector<std::string>{src}, rules());
    sync_test::settle_pool();

    const char *const gone[] = {"main.c", "late.c"};
    for (const char *name : gone) {
        SCOPED_TRACE(name);
        Reply md = request(korvid_sim::client_getmetadata_xml("50", view_root() + src + "/" + name));
        ASSERT_EQ(0, md.status()) << md.message;
        server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, m.remove_object(m.dir_of_path(src), name)); });
        ASSERT_NO_FATAL_FAILURE(update("7"));
        EXPECT_NE(std::string::npos, log_.find("UnloadDeleted:           " + src + "/" + name)) << log_;
        EXPECT_FALSE(holds(std::string("/src/") + name));
        md = request(korvid_sim::client_getmetadata_xml("51", view_root() + src + "/" + name));
        EXPECT_EQ(20002, md.status()) << md.message;
    }
}

} // namespace
