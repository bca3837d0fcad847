// Forced whole-view updates. The server sends every scope whole and no
// unloads: a name the view holds that the stream does not send again is
// gone from the server, and the update must take it out of the view (a
// file or directory removed, a directory's old name after a rename or a
// move, within a load rule or to another one). A plain update after the
// same changes gets unloads instead and leaves the same view. A name a
// lookup brought outside the rules goes too once the server removed it.
// Whatever order the stream sends a move and its old place's removal in, no
// directory is ever stored below itself.
#include <regex>
#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "sim/client_sim.h"
#include "sim/remote_sim.h"
#include "support/test_support.h"
#include "sync_view_ops.h"
#include "tnadb/vns_checker.h"
#include "vns_lines.h"

namespace {

using clientops_test::Reply;
using korvid_sim::SimViewModel;
using sync_test::db_gn;
using sync_test::wait_for;

const char kKeep[] = "hijack-treatment=\"keep\"";
const char kForced[] = "hijack-treatment=\"keep\" force=\"true\"";

// The lines of the two rules' trees, generation numbers left out (the database holds the update's, the model
// the VOB's).
std::vector<std::string> tree_lines(const std::vector<std::string> &lines)
{
    static const std::regex gn("\\|gn=[0-9]+");
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (l.rfind("/src", 0) == 0 || l.rfind("/dst", 0) == 0)
            out.push_back(std::regex_replace(l, gn, ""));
    return out;
}

class UpdateForcedTest : public sync_test::ViewOpsTest {
protected:
    // /alpha/src holds x.c, y.c and two directories with a file each;
    // /alpha/dst, a second load rule, holds one file.
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        alpha_ = clientops_test::fixture_vobs()[0].tag;
        server().edit_model([this](SimViewModel &m) {
            const std::string src = m.dir_of_path(alpha_ + "/src");
            m.add_object(src, SimViewModel::file("x.c", "", "", 11));
            m.add_object(src, SimViewModel::file("y.c", "", "", 12));
            for (const char *d : {"d1", "d2"}) {
                const std::string n = d;
                const std::string oid = "c11e0" + n.substr(1) + "01.00000777.0009.0b:0c:0d:0e:0f:09";
                m.add_object(src, SimViewModel::dir(n, oid, "c11e0" + n.substr(1) + "02.00000777.0009.0b:0c:0d:0e:0f:09"));
                m.dirs[oid];
                m.add_object(oid, SimViewModel::file("in_" + n + ".c", "", "", 13));
            }
            const std::string dst = "c11e0901.00000777.0009.0b:0c:0d:0e:0f:09";
            m.add_object(m.vobs[0].root.oid, SimViewModel::dir("dst", dst, "c11e0902.00000777.0009.0b:0c:0d:0e:0f:09"));
            m.dirs[dst];
            m.add_object(dst, SimViewModel::file("kept.c", "", "", 14));
        });
        ASSERT_NO_FATAL_FAILURE(serve_with_src_rule());
        TNAgent_ConfigSpec cache(storage());
        ASSERT_EQ(0, cache.add_load_rules({alpha_ + "/dst"}));
        ASSERT_EQ(0, tbs_str_to_uuid(clientops_test::fixture_vobs()[0].replica.c_str(), &vob_));
        ASSERT_NO_FATAL_FAILURE(expect_update(kKeep));
    }

    void TearDown() override
    {
        EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); })) << "an update is still running";
        ClientOpsTest::TearDown();
    }

    // Runs an Update and waits for its thread; the log's trailer status.
    std::string update(const std::string &flags)
    {
        Reply r = run_op(korvid_sim::client_request_xml("Update", "5", "<update-flags " + flags + "/>"));
        EXPECT_EQ(0, r.status()) << r.message;
        EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
        last_log_ = korvid_test::read_file(r.child("log-file"));
        const std::string head = "#" + TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), 65);
        const size_t last = last_log_.rfind(head);
        const std::string session = last == std::string::npos ? last_log_ : last_log_.substr(last);
        const size_t at = session.find("\nStatus:");
        if (at == std::string::npos)
            return "<no trailer>";
        const size_t start = session.find_first_not_of(' ', at + 8);
        return session.substr(start, session.find('\n', start) - start);
    }

    // An update that succeeds and leaves both rules' trees as the server's.
    void expect_update(const char *flags)
    {
        const std::string answer = update(flags);
        // A directory below itself would make the walk of the lines endless.
        ASSERT_EQ(std::string(), vns_check_invariants());
        ASSERT_EQ("Succeeded", answer) << last_log_;
        EXPECT_EQ(server().model().server_gn, db_gn());
        EXPECT_EQ(tree_lines(sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[0].replica)),
                  tree_lines(sync_test::vns_lines(vob_)));
    }

    void run_changes(const char *flags);

    std::string alpha_;
    tbs_uuid_t vob_{};
    std::string last_log_;
};

// Every change of the server, each followed by an update with the flags
// given.
void UpdateForcedTest::run_changes(const char *flags)
{
    const struct {
        const char *what;
        void (*edit)(SimViewModel &m, const std::string &alpha);
    } changes[] = {
        {"a file and a directory removed",
         [](SimViewModel &m, const std::string &a) {
             ASSERT_NE(0u, korvid_sim::sim_remove_name(m, a + "/src/x.c"));
             ASSERT_NE(0u, korvid_sim::sim_remove_name(m, a + "/src/d1"));
         }},
        {"a directory renamed",
         [](SimViewModel &m, const std::string &a) {
             ASSERT_NE(0u, korvid_sim::sim_move_name(m, a + "/src/d2", a + "/src/d2_renamed"));
         }},
        {"a file moved into a directory",
         [](SimViewModel &m, const std::string &a) {
             ASSERT_NE(0u, korvid_sim::sim_move_name(m, a + "/src/y.c", a + "/src/d2_renamed/y.c"));
         }},
        {"a directory moved to the other rule",
         [](SimViewModel &m, const std::string &a) {
             ASSERT_NE(0u, korvid_sim::sim_move_name(m, a + "/src/d2_renamed", a + "/dst/d2_renamed"));
         }},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.what);
        server().edit_model([&](SimViewModel &m) { c.edit(m, alpha_); });
        ASSERT_NO_FATAL_FAILURE(expect_update(flags));
    }
}

// The stream holds every name of the rules again and no unload: the names
// it leaves out are the ones to go.
TEST_F(UpdateForcedTest, AForcedUpdateDropsWhatTheServerNoLongerHas)
{
    run_changes(kForced);
}

// The same changes reach a plain update as unloads.
TEST_F(UpdateForcedTest, APlainUpdateDropsWhatTheServerUnloads)
{
    run_changes(kKeep);
}

// A name outside the rules, brought into the view by a lookup, is sent by
// no stream: a forced update drops it with the rest of what it did not
// send.
TEST_F(UpdateForcedTest, AForcedUpdateDropsALookedUpNameTheServerRemoved)
{
    auto holds_readme = [this] {
        for (const std::string &l : sync_test::vns_lines(vob_, 1))
            if (l.rfind("/README|", 0) == 0)
                return true;
        return false;
    };
    TNAgent_Metadata looked_up(alpha_ + "/README", alpha_ + "/README", false);
    ASSERT_EQ(0, looked_up.run());
    ASSERT_TRUE(holds_readme());
    server().edit_model([this](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_remove_name(m, alpha_ + "/README")); });
    ASSERT_NO_FATAL_FAILURE(expect_update(kForced));
    EXPECT_FALSE(holds_readme());
}

// A directory and the one above it change places, across the rules and
// within one: the stream names the lower one in its new place, then the
// upper one below it, while the database still holds the old names.
TEST_F(UpdateForcedTest, DirectoriesThatChangePlacesAreNeverBelowThemselves)
{
    server().edit_model([this](SimViewModel &m) {
        ASSERT_NE(0u, korvid_sim::sim_move_name(m, alpha_ + "/src/d2", alpha_ + "/src/d1/d2"));
    });
    ASSERT_NO_FATAL_FAILURE(expect_update(kKeep));
    const struct {
        const char *what, *flags, *lower, *lower_to, *upper, *upper_to;
    } swaps[] = {
        {"to the other rule", kKeep, "/src/d1/d2", "/dst/d2", "/src/d1", "/dst/d2/d1"},
        {"within the rule", kKeep, "/dst/d2/d1", "/dst/d1", "/dst/d2", "/dst/d1/d2"},
        {"back to the first rule, forced", kForced, "/dst/d1/d2", "/src/d2", "/dst/d1", "/src/d2/d1"},
        {"within the rule, forced", kForced, "/src/d2/d1", "/src/d1", "/src/d2", "/src/d1/d2"},
    };
    for (const auto &c : swaps) {
        SCOPED_TRACE(c.what);
        server().edit_model([&](SimViewModel &m) {
            ASSERT_NE(0u, korvid_sim::sim_move_name(m, alpha_ + c.lower, alpha_ + c.lower_to));
            ASSERT_NE(0u, korvid_sim::sim_move_name(m, alpha_ + c.upper, alpha_ + c.upper_to));
        });
        ASSERT_NO_FATAL_FAILURE(expect_update(c.flags));
    }
}

} // namespace
