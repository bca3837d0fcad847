// StartView: an existing view served again, with the VOBs its
// ".mounted_vobs" names mounted again and, online only, a login; a remount
// or login failure reaches the log.
#include <set>
#include <string>

#include "clientops_fixture.h"
#include "lyra/lyra_ioctl.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"

namespace {

using clientops_test::ClientOpsTest;
using clientops_test::Reply;

const char kLoginRpc[] = "Tarn_QVel::login_rpc";

class StartviewTest : public ClientOpsTest {
protected:
    // A view storage made by MkView in this process, then let go as an
    // ending agent does (database closed, lock and registration released),
    // so that StartView finds it as a new agent would.
    void make_storage()
    {
        Reply r = run_op(mkview_xml());
        ASSERT_EQ(r.status(), 0) << last_response();
        delete TNAgent_View_Handler::get_instance(storage());
        TNAgent_Config::getInstance()->set_view_storage("");
        ASSERT_NE(TNAgent_View_Handler::get_instance(storage()), nullptr);
        ASSERT_TRUE(lyra().view_tags().empty());
        logins_before_ = server().rpc_count(kLoginRpc);
        // A StartView agent logs from the start.
        TNAgent_Log::set_should_log(true);
    }
    std::string log_text() { return korvid_test::read_file(TNAgent_Log::get_instance(storage())->log_path()); }
    std::string mount_of(size_t vob) const
    {
        return std::string(clientops_test::kServerTag) + "|" + clientops_test::fixture_vobs()[vob].tag;
    }
    int new_logins() { return server().rpc_count(kLoginRpc) - logins_before_; }

    int logins_before_ = 0;
};

TEST_F(StartviewTest, MissingStorageIsRefused)
{
    Reply r = run_op(startview_xml());
    EXPECT_EQ(r.status(), 20023) << last_response();
    EXPECT_EQ(r.root, "StartView");
    EXPECT_FALSE(r.has_message());
    EXPECT_FALSE(TNAgent_View_Handler::has_view());
    EXPECT_EQ(server().rpc_count(kLoginRpc), 0);
}

TEST_F(StartviewTest, ServesTheViewRemountsItsVobsAndLogsIn)
{
    make_storage();
    ASSERT_FALSE(HasFatalFailure());
    write_mounted_vobs();
    Reply r = run_op(startview_xml());
    ASSERT_EQ(r.status(), 0) << last_response();
    EXPECT_EQ(r.root, "StartView");
    EXPECT_FALSE(r.attrs.count("tx-id")); // none was asked for, none is sent
    ASSERT_TRUE(TNAgent_View_Handler::has_view());
    EXPECT_EQ(lyra().view_tags().count(clientops_test::kServerTag), 1u);
    std::set<std::string> mounts = lyra().mounts();
    EXPECT_EQ(mounts.count(mount_of(0)), 1u);
    EXPECT_EQ(mounts.count(mount_of(1)), 1u);
    TNAgent_Config *config = TNAgent_Config::getInstance();
    EXPECT_EQ(config->get_mount_state(clientops_test::fixture_vobs()[0].tag), 1);
    EXPECT_EQ(config->get_mount_state(clientops_test::fixture_vobs()[1].tag), 1);
    EXPECT_EQ(new_logins(), 1);
    EXPECT_EQ(TNAgent_Server::get_online(), 1);
    EXPECT_EQ(log_text().find("VOB remount failed."), std::string::npos);

    // Only the first request installs the view: a second StartView (as from
    // a client pipe) changes nothing.
    Reply again = run_op(startview_xml(false));
    EXPECT_EQ(again.status(), 20021);
    EXPECT_TRUE(again.has_message());
    EXPECT_EQ(TNAgent_Server::get_online(), 1);
    EXPECT_EQ(new_logins(), 1);
}

TEST_F(StartviewTest, RemountFailureIsLoggedAndAnsweredZero)
{
    make_storage();
    ASSERT_FALSE(HasFatalFailure());
    write_mounted_vobs();
    lyra().inject_status(LYRA_CMD_MOUNT, 1002, -1);
    Reply r = run_op(startview_xml());
    EXPECT_EQ(r.status(), 0) << last_response();
    EXPECT_FALSE(r.has_message());
    EXPECT_TRUE(lyra().mounts().empty());
    EXPECT_NE(log_text().find("VOB remount failed."), std::string::npos);
    EXPECT_EQ(new_logins(), 1);
}

TEST_F(StartviewTest, OfflineStartsWithoutLogin)
{
    make_storage();
    ASSERT_FALSE(HasFatalFailure());
    Reply r = run_op(startview_xml(false));
    EXPECT_EQ(r.status(), 0) << last_response();
    EXPECT_EQ(TNAgent_Server::get_online(), 0);
    EXPECT_EQ(new_logins(), 0);
    EXPECT_TRUE(TNAgent_View_Handler::has_view());
}

TEST_F(StartviewTest, RefusedLoginIsAnsweredAndLogged)
{
    make_storage();
    ASSERT_FALSE(HasFatalFailure());
    Reply r = run_op(korvid_sim::client_startview_xml(server_xml(true, clientops_test::kUser, "wrong")));
    EXPECT_EQ(r.status(), 20034) << last_response();
    EXPECT_TRUE(r.has_message());
    EXPECT_EQ(new_logins(), 1);
    EXPECT_NE(log_text().find("Unable to connect to server"), std::string::npos);
}

// The remount's mount: refused without a served view; a VOB the driver
// already has is taken as mounted and recorded.
TEST_F(StartviewTest, MountHookRecordsAnAlreadyMountedVob)
{
    EXPECT_EQ(mount_vobs({0}), 20031);
    Reply r = make_view();
    ASSERT_EQ(r.status(), 0) << last_response();
    ASSERT_EQ(mount_vobs({0}), 0);
    TNAgent_Config *config = TNAgent_Config::getInstance();
    VOB_mount_info forgotten = config->get_mount_info(clientops_test::fixture_vobs()[0].tag);
    forgotten.mounted = 0;
    ASSERT_EQ(config->set_mount_state(forgotten), 0);
    ASSERT_EQ(config->get_mount_state(forgotten.tag), 0);

    EXPECT_EQ(mount_vobs({0}), 0);
    EXPECT_EQ(config->get_mount_state(forgotten.tag), 1);
    EXPECT_NE(korvid_test::read_file(storage() + "/.mounted_vobs").find(forgotten.tag), std::string::npos);
    EXPECT_EQ(lyra().mounts().count(mount_of(0)), 1u);
}

} // namespace
