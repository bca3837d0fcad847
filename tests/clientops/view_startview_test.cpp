// StartView: an existing view served again, with the VOBs its
// ".mounted_vobs" names mounted again and, online only, a login; a remount
// or login failure reaches the log.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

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

// The first file of the engine's directory the database writes (not its
// dictionary nor its schema version), by name.
std::string written_db_file(const std::string &storage)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(storage + "/db"))
        if (e.is_regular_file() && e.path().filename() != "tarn_db.dbd" &&
            e.path().filename() != "tarn_db_schema_version")
            names.push_back("db/" + e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names.empty() ? std::string() : names.front();
}

// Each of the view's own files refused at the start (a symbolic link, a
// second name as a copy made of hard links gives it, a pipe, a file it
// cannot open): the reply and the view's log name the file and say why,
// whichever step of the start refused it. Put right, the view starts.
TEST_F(StartviewTest, ARefusedFileIsNamedWithItsReasonInTheReplyAndTheLog)
{
    make_storage();
    ASSERT_FALSE(HasFatalFailure());
    const std::string data_file = written_db_file(storage());
    ASSERT_FALSE(data_file.empty());
    const std::string elsewhere = path("elsewhere");
    std::filesystem::create_directories(elsewhere);
    const bool root = geteuid() == 0; // reads whatever the mode says
    enum Kind { LINK, SECOND_NAME, PIPE, UNREADABLE };
    struct Case {
        std::string file; // below the storage
        Kind kind;
        const char *reason;
    };
    const Case cases[] = {
        {".tarn", LINK, "symbolic link"},
        {".tarn", SECOND_NAME, "copy"},
        {".tarn", PIPE, "not a regular file"},
        {".tarn", UNREADABLE, "Permission denied"},
        {".pid", LINK, "symbolic link"},
        {".pid", SECOND_NAME, "copy"},
        {".pid", PIPE, "not a regular file"},
        {".pid", UNREADABLE, "Permission denied"},
        {"db", LINK, "symbolic link"},
        {"db", PIPE, "not a directory"},
        {"db", UNREADABLE, "Permission denied"},
        {"tarn_db.state", LINK, "symbolic link"},
        {"tarn_db.state", SECOND_NAME, "copy"},
        {"tarn_db.state", PIPE, "not a regular file"},
        {"tarn_db.state", UNREADABLE, "Permission denied"},
        {data_file, SECOND_NAME, "copy"},
        {data_file, LINK, "symbolic link"},
        {".s/tarn_db.crs_file", SECOND_NAME, "copy"},
        {".s", LINK, "symbolic link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file + " " + c.reason);
        if (c.kind == UNREADABLE && root)
            continue;
        const std::string at = storage() + "/" + c.file;
        const std::string aside = at + ".aside";
        std::function<void()> undo;
        switch (c.kind) {
        case LINK: // the file moved aside, a link to it at its name
            ASSERT_EQ(::rename(at.c_str(), aside.c_str()), 0);
            ASSERT_EQ(::symlink(aside.c_str(), at.c_str()), 0);
            undo = [&] { ::unlink(at.c_str()), ::rename(aside.c_str(), at.c_str()); };
            break;
        case SECOND_NAME: {
            const std::string copy = elsewhere + "/copy";
            ASSERT_EQ(::link(at.c_str(), copy.c_str()), 0);
            undo = [copy] { ::unlink(copy.c_str()); };
            break;
        }
        case PIPE:
            ASSERT_EQ(::rename(at.c_str(), aside.c_str()), 0);
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
            undo = [&] { ::unlink(at.c_str()), ::rename(aside.c_str(), at.c_str()); };
            break;
        case UNREADABLE: {
            struct stat st;
            ASSERT_EQ(::stat(at.c_str(), &st), 0);
            ASSERT_EQ(::chmod(at.c_str(), 0), 0);
            undo = [&at, st] { ::chmod(at.c_str(), st.st_mode & 07777); };
            break;
        }
        }
        const std::string log_before = log_text();
        Reply r = run_op(startview_xml(false));
        undo();
        EXPECT_NE(r.status(), 0) << last_response();
        EXPECT_NE(r.message.find("\"" + at + "\""), std::string::npos) << r.message;
        EXPECT_NE(r.message.find(c.reason), std::string::npos) << r.message;
        const std::string logged = log_text().substr(log_before.size());
        EXPECT_NE(logged.find("\"" + at + "\""), std::string::npos) << logged;
        EXPECT_NE(logged.find(c.reason), std::string::npos) << logged;
        // Let go as an ending agent does, for the next start.
        delete TNAgent_View_Handler::get_instance(storage());
        TNAgent_Config::getInstance()->set_view_storage("");
        ASSERT_NE(TNAgent_View_Handler::get_instance(storage()), nullptr);
    }
    Reply r = run_op(startview_xml(false));
    EXPECT_EQ(r.status(), 0) << last_response();
}

// A mounted-VOB list with a second name is not read: the view starts
// without its VOBs, and the log says which file and why.
TEST_F(StartviewTest, AMountedListSharedWithACopyIsNamedInTheLog)
{
    make_storage();
    ASSERT_FALSE(HasFatalFailure());
    write_mounted_vobs();
    const std::string list = storage() + "/.mounted_vobs";
    ASSERT_EQ(::link(list.c_str(), path("copy").c_str()), 0);
    Reply r = run_op(startview_xml(false));
    EXPECT_EQ(r.status(), 0) << last_response();
    EXPECT_TRUE(lyra().mounts().empty());
    const std::string log = log_text();
    EXPECT_NE(log.find("VOB remount failed."), std::string::npos) << log;
    EXPECT_NE(log.find("\"" + list + "\" has a second name"), std::string::npos) << log;
    EXPECT_NE(log.find("copy"), std::string::npos) << log;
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
