// MountVob against the driver simulator and the simulated server (the
// driver, the mount table and ".mounted_vobs" kept in step, each direction's
// refusals), and the queries that answer from the mount table and the
// update slot at reply time.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Mountvob.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "sim/client_sim.h"
#include "support/test_support.h"

namespace {

using clientops_test::ClientOpsTest;
using clientops_test::fixture_vobs;
using clientops_test::Reply;

VOB_mount_info fixture_record(size_t i)
{
    const clientops_test::FixtureVob &v = fixture_vobs()[i];
    VOB_mount_info r;
    r.tag = v.tag;
    EXPECT_EQ(0, tbs_str_to_oid(v.family.c_str(), &r.family));
    EXPECT_EQ(0, tbs_str_to_oid(v.replica.c_str(), &r.replica));
    r.mounted = 1;
    r.storage = v.storage;
    return r;
}

class MountQueriesTest : public ClientOpsTest {
protected:
    void make_online_view()
    {
        Reply r = make_view(true);
        ASSERT_EQ(0, r.status()) << last_response();
    }

    Reply mountvob(const std::string &tag, const std::string &state = "true")
    {
        return run_op(korvid_sim::client_mountvob_xml("5", tag, state));
    }
    Reply query(const char *root, const std::string &tag)
    {
        return run_op(korvid_sim::client_vob_query_xml(root, "6", tag));
    }
    std::string mounted(const std::string &tag) { return query("IsVobMounted", tag).child("mount-state"); }

    // Whether the driver simulator has the tag mounted in any view.
    bool driver_has(const std::string &tag)
    {
        for (const std::string &m : lyra().mounts())
            if (m.size() > tag.size() && m.compare(m.size() - tag.size() - 1, std::string::npos, "|" + tag) == 0)
                return true;
        return false;
    }

    // The tags ".mounted_vobs" holds, as a restarted agent reads them.
    std::set<std::string> file_tags()
    {
        std::set<std::string> tags;
        std::istringstream in(korvid_test::read_file(storage() + "/.mounted_vobs"));
        std::string line;
        while (std::getline(in, line)) {
            std::unique_ptr<VOB_mount_info> r = TNAgent_Config::decode_mount_info(line);
            if (r)
                tags.insert(r->tag);
        }
        return tags;
    }
};

TEST_F(MountQueriesTest, MountAndUnmountKeepDriverTableAndFileInStep)
{
    make_online_view();
    ASSERT_FALSE(HasFatalFailure());
    server().edit_model([](korvid_sim::SimViewModel &m) {
        m.vobs[0].is_public = true;
        m.vobs[1].is_project = true;
    });

    Reply r = mountvob("/alpha");
    EXPECT_EQ("MountVob", r.root);
    EXPECT_EQ("5", r.attr("tx-id"));
    ASSERT_EQ(0, r.status()) << last_response();
    EXPECT_TRUE(driver_has("/alpha"));
    EXPECT_EQ(std::set<std::string>{"/alpha"}, file_tags());
    ASSERT_EQ(0, mountvob("/beta").status()) << last_response();
    EXPECT_EQ((std::set<std::string>{"/alpha", "/beta"}), file_tags());

    // The flags the server gave are answered only while mounted.
    EXPECT_EQ("true", mounted("/alpha"));
    EXPECT_EQ("true", query("IsVobPublic", "/alpha").child("is-public"));
    EXPECT_EQ("false", query("IsProjectVob", "/alpha").child("is-project-vob"));
    EXPECT_EQ("false", query("IsVobPublic", "/beta").child("is-public"));
    EXPECT_EQ("true", query("IsProjectVob", "/beta").child("is-project-vob"));

    // Already mounted: nothing sent to the driver again.
    r = mountvob("/alpha");
    EXPECT_EQ(20032, r.status());
    EXPECT_NE(std::string::npos, r.message.find("/alpha is already mounted.")) << r.message;

    // Only the exact text "true" mounts: "TRUE" asks for an unmount.
    r = mountvob("/alpha", "TRUE");
    ASSERT_EQ(0, r.status()) << last_response();
    EXPECT_FALSE(driver_has("/alpha"));
    EXPECT_TRUE(driver_has("/beta"));
    EXPECT_EQ(std::set<std::string>{"/beta"}, file_tags());
    EXPECT_EQ("false", mounted("/alpha"));
    EXPECT_EQ("false", query("IsVobPublic", "/alpha").child("is-public"));

    r = mountvob("/alpha", "");
    EXPECT_EQ(20032, r.status());
    EXPECT_NE(std::string::npos, r.message.find("/alpha is not currently mounted.")) << r.message;

    Reply list = run_op(korvid_sim::client_getmountedvoblist_xml("7"));
    ASSERT_EQ(0, list.status());
    const korvid_sim::ClientXmlNode *l = list.tree.child("mounted-vob-list");
    ASSERT_NE(nullptr, l);
    ASSERT_EQ(1u, l->children.size());
    EXPECT_EQ("/beta", l->children[0].text);
}

// The driver and the table disagree: the driver's answer "already mounted"
// or "not mounted" counts as done and the table follows the request.
TEST_F(MountQueriesTest, DriverAndTableOutOfStep)
{
    make_online_view();
    ASSERT_FALSE(HasFatalFailure());
    VOB_mount_info alpha = fixture_record(0);
    TNAgent_LYRA_Ioctl ioctl(TNAgent_View_Handler::get_view());
    ASSERT_EQ(0, ioctl.mount_vob(alpha.tag, alpha.storage, alpha.replica, alpha.family));
    EXPECT_EQ("false", mounted("/alpha"));

    Reply r = mountvob("/alpha");
    EXPECT_EQ(0, r.status()) << last_response();
    EXPECT_EQ("true", mounted("/alpha"));
    EXPECT_EQ(std::set<std::string>{"/alpha"}, file_tags());

    // Recorded, but the driver does not have it.
    ASSERT_EQ(0, TNAgent_Config::getInstance()->set_mount_state(fixture_record(1)));
    ASSERT_FALSE(driver_has("/beta"));
    r = mountvob("/beta", "false");
    EXPECT_EQ(0, r.status()) << last_response();
    EXPECT_EQ("false", mounted("/beta"));
    EXPECT_EQ(std::set<std::string>{"/alpha"}, file_tags());
}

TEST_F(MountQueriesTest, Refusals)
{
    make_online_view();
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char *what;
        std::string request;
        int status;
        const char *message; // a part of the status message
    };
    const Case cases[] = {
        {"no vob-tag", korvid_sim::client_request_xml("MountVob", "5"), 20021, "Parse error"},
        {"empty vob-tag", korvid_sim::client_mountvob_xml("5", ""), 20021, "Parse error"},
        {"mount-state on the root only",
         "<MountVob version=\"1\" tx-id=\"5\" mount-state=\"true\"><vob-tag>/alpha</vob-tag></MountVob>", 20032,
         "/alpha is not currently mounted."},
        {"server does not know the tag", korvid_sim::client_mountvob_xml("5", "/nosuch"), 20035,
         "Failed to mount VOB /nosuch."},
    };
    for (const Case &c : cases) {
        Reply r = run_op(c.request);
        EXPECT_EQ(c.status, r.status()) << c.what << ": " << last_response();
        EXPECT_NE(std::string::npos, r.message.find(c.message)) << c.what << ": " << r.message;
    }
    EXPECT_TRUE(file_tags().empty());
    EXPECT_FALSE(driver_has("/nosuch"));

    // No record, so no replica to unmount by.
    TNAgent_Mountvob op("/gamma");
    EXPECT_EQ(20036, op.unmount_vob());

    // A busy VOB is refused at once, not retried; it stays mounted.
    ASSERT_EQ(0, mountvob("/alpha").status()) << last_response();
    lyra().set_busy("/alpha", true);
    Reply r = mountvob("/alpha", "false");
    EXPECT_NE(0, r.status());
    EXPECT_NE(std::string::npos, r.message.find("Unable to unmount VOB \"/alpha\"")) << r.message;
    EXPECT_TRUE(driver_has("/alpha"));
    EXPECT_EQ("true", mounted("/alpha"));
    EXPECT_EQ(std::set<std::string>{"/alpha"}, file_tags());

    // ".mounted_vobs" cannot be replaced: the mount is reported as failed.
    const std::string file = storage() + "/.mounted_vobs";
    ASSERT_EQ(0, unlink(file.c_str()));
    ASSERT_EQ(0, mkdir(file.c_str(), 0700));
    korvid_test::write_file(file + "/keep", "x");
    r = mountvob("/beta");
    EXPECT_EQ(20037, r.status()) << last_response();
}

// Without a view there is no driver to unmount through: the unmount stops
// there and the record stays.
TEST_F(MountQueriesTest, UnmountWithoutViewStopsBeforeTheDriver)
{
    TNAgent_Config::getInstance()->set_mount_state(fixture_record(0));
    ASSERT_EQ(1, TNAgent_Config::getInstance()->get_mount_state("/alpha"));
    Reply r = mountvob("/alpha", "false");
    EXPECT_EQ(20031, r.status()) << last_response();
    EXPECT_NE(std::string::npos, r.message.find("View information not found")) << r.message;
    EXPECT_EQ(1, TNAgent_Config::getInstance()->get_mount_state("/alpha"));
}

TEST_F(MountQueriesTest, TagQueriesWithoutAMountedTag)
{
    make_online_view();
    ASSERT_FALSE(HasFatalFailure());
    struct Query {
        const char *root;
        const char *answer;
    };
    const Query queries[] = {
        {"IsVobMounted", "mount-state"}, {"IsVobPublic", "is-public"}, {"IsProjectVob", "is-project-vob"}};
    for (const Query &q : queries) {
        Reply r = query(q.root, "/unknown");
        EXPECT_EQ(q.root, r.root);
        EXPECT_EQ(0, r.status()) << q.root;
        EXPECT_EQ("false", r.child(q.answer)) << q.root;

        // No tag: refused, and the answer is still there.
        r = run_op(korvid_sim::client_request_xml(q.root, "6"));
        EXPECT_EQ(20021, r.status()) << q.root;
        EXPECT_NE(std::string::npos, r.message.find("Parse error")) << q.root;
        ASSERT_TRUE(r.has_child(q.answer)) << last_response();
        EXPECT_EQ("false", r.child(q.answer)) << q.root;
    }

    // Nothing mounted: the list element is still present, and empty.
    Reply list = run_op(korvid_sim::client_getmountedvoblist_xml("7"));
    EXPECT_EQ(0, list.status());
    const korvid_sim::ClientXmlNode *l = list.tree.child("mounted-vob-list");
    ASSERT_NE(nullptr, l) << last_response();
    EXPECT_TRUE(l->children.empty());

    // A refused request still carries the (empty) list.
    list = run_op(korvid_sim::client_request_xml("GetMountedVobList", ""));
    EXPECT_EQ(20021, list.status());
    EXPECT_NE(nullptr, list.tree.child("mounted-vob-list")) << last_response();
}

// The list is in ascending byte order of the tags, whatever the mount order.
TEST_F(MountQueriesTest, MountedListInByteOrder)
{
    make_online_view();
    ASSERT_FALSE(HasFatalFailure());
    const char *tags[] = {"/b", "/a\xc3\xa9", "/B", "/a", "/a/x"};
    uint32_t n = 0;
    for (const char *t : tags) {
        VOB_mount_info r = fixture_record(0);
        r.tag = t;
        r.replica.time_low += ++n; // each its own replica
        ASSERT_EQ(0, TNAgent_Config::getInstance()->set_mount_state(r));
    }
    Reply list = run_op(korvid_sim::client_getmountedvoblist_xml("7"));
    const korvid_sim::ClientXmlNode *l = list.tree.child("mounted-vob-list");
    ASSERT_NE(nullptr, l) << last_response();
    std::vector<std::string> got;
    for (const korvid_sim::ClientXmlNode &n : l->children) {
        EXPECT_EQ("vob-tag", n.name);
        got.push_back(n.text);
    }
    EXPECT_EQ((std::vector<std::string>{"/B", "/a", "/a/x", "/a\xc3\xa9", "/b"}), got);
}

// A whole-view update answers while its paced stream still arrives: the
// query says so then, and not once the update has ended.
TEST_F(MountQueriesTest, UpdateInProgressDuringAPacedUpdate)
{
    make_online_view();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(0, mount_vobs());
    for (const std::string &rule : clientops_test::fixture_load_rules())
        ASSERT_EQ(0, TNAgent_View_db::add_lr_scope(rule.substr(rule.find(' ') + 1)));
    korvid_sim::RemoteFaults paced;
    paced.part_pace_ms = 100;
    paced.only_rpc = "Tarn_QVel::syncfetch_rpc";
    server().set_faults(paced);

    Reply r = run_op(korvid_sim::client_request_xml("Update", "31", "<update-flags force=\"true\"/>"));
    ASSERT_EQ(0, r.status()) << last_response();
    r = run_op(korvid_sim::client_isupdateinprogress_xml("8"));
    EXPECT_EQ(0, r.status());
    EXPECT_EQ("true", r.child("is-update-in-progress"));

    for (int i = 0; i < 600 && TNAgent_View::update_in_progress(); ++i)
        usleep(50 * 1000);
    ASSERT_FALSE(TNAgent_View::update_in_progress());
    r = run_op(korvid_sim::client_isupdateinprogress_xml("8"));
    EXPECT_EQ("false", r.child("is-update-in-progress"));
}

} // namespace
