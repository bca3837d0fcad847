// StartView: an existing view served again, with the VOBs its
// ".mounted_vobs" names mounted again and, online only, a login; a remount
// or login failure reaches the log.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "lyra/lyra_ioctl.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tnadb/tnagent_orla_utls.h"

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

// What is put at one of the view's own names in place of what is there.
enum Kind { LINK, DANGLING, SECOND_NAME, PIPE, DIRECTORY, PLAIN_FILE, UNREADABLE };
struct Refusal {
    std::string file; // below the storage
    Kind kind;
    const char *reason;
};

class StartviewRefusalTest : public StartviewTest {
protected:
    void SetUp() override
    {
        StartviewTest::SetUp();
        if (HasFatalFailure())
            return;
        make_storage();
        std::filesystem::create_directories(path("elsewhere"));
    }

    // Puts kind at the storage's file; the returned call puts it back.
    std::function<void()> put(const std::string &file, Kind kind)
    {
        const std::string at = storage() + "/" + file;
        const std::string aside = at + ".aside";
        auto back = [at, aside] {
            std::error_code ec;
            std::filesystem::remove_all(at, ec);
            ::rename(aside.c_str(), at.c_str());
        };
        switch (kind) {
        case LINK: // the file moved aside, a link to it at its name
            EXPECT_EQ(::rename(at.c_str(), aside.c_str()), 0);
            EXPECT_EQ(::symlink(aside.c_str(), at.c_str()), 0);
            return back;
        case DANGLING:
            EXPECT_EQ(::rename(at.c_str(), aside.c_str()), 0);
            EXPECT_EQ(::symlink(path("nowhere").c_str(), at.c_str()), 0);
            return back;
        case SECOND_NAME: {
            const std::string copy = path("elsewhere/copy");
            EXPECT_EQ(::link(at.c_str(), copy.c_str()), 0);
            return [copy] { ::unlink(copy.c_str()); };
        }
        case PIPE:
            EXPECT_EQ(::rename(at.c_str(), aside.c_str()), 0);
            EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
            return back;
        case DIRECTORY:
            EXPECT_EQ(::rename(at.c_str(), aside.c_str()), 0);
            EXPECT_EQ(::mkdir(at.c_str(), 0700), 0);
            return back;
        case PLAIN_FILE:
            EXPECT_EQ(::rename(at.c_str(), aside.c_str()), 0);
            korvid_test::write_file(at, "not a directory\n");
            return back;
        case UNREADABLE: {
            struct stat st;
            EXPECT_EQ(::stat(at.c_str(), &st), 0);
            EXPECT_EQ(::chmod(at.c_str(), 0), 0);
            return [at, st] { ::chmod(at.c_str(), st.st_mode & 07777); };
        }
        }
        return [] {};
    }

    // Each case refuses the start: the reply and the view's log name the
    // file and say why. Put right, the view starts.
    void expect_refused(const std::vector<Refusal> &cases)
    {
        for (const Refusal &c : cases) {
            SCOPED_TRACE(c.file + " " + c.reason);
            const std::string at = storage() + "/" + c.file;
            std::function<void()> undo = put(c.file, c.kind);
            const std::string log_before = log_text();
            Reply r = run_op(startview_xml(false));
            undo();
            EXPECT_NE(r.status(), 0) << last_response();
            EXPECT_NE(r.message.find("\"" + at + "\""), std::string::npos) << r.message;
            EXPECT_NE(r.message.find(c.reason), std::string::npos) << r.message;
            const std::string logged = log_text().substr(log_before.size());
            EXPECT_NE(logged.find("\"" + at + "\""), std::string::npos) << logged;
            EXPECT_NE(logged.find(c.reason), std::string::npos) << logged;
            let_go();
        }
        Reply r = run_op(startview_xml(false));
        EXPECT_EQ(r.status(), 0) << last_response();
    }

    // Let go as an ending agent does, for the next start.
    void let_go()
    {
        delete TNAgent_View_Handler::get_instance(storage());
        TNAgent_Config::getInstance()->set_view_storage("");
        ASSERT_NE(TNAgent_View_Handler::get_instance(storage()), nullptr);
    }
};

// Each of the view's own files refused at the start (a symbolic link, a
// second name as a copy made of hard links gives it, a pipe, a directory):
// whichever step of the start refused it, the reply and the log say which
// file and why.
TEST_F(StartviewRefusalTest, ARefusedFileIsNamedWithItsReasonInTheReplyAndTheLog)
{
    const std::string data_file = written_db_file(storage());
    ASSERT_FALSE(data_file.empty());
    expect_refused({
        {".tarn", LINK, "symbolic link"},
        {".tarn", SECOND_NAME, "copy"},
        {".tarn", PIPE, "not a regular file"},
        {".tarn", DIRECTORY, "not a regular file"},
        {".pid", LINK, "symbolic link"},
        {".pid", SECOND_NAME, "copy"},
        {".pid", PIPE, "not a regular file"},
        {".pid", DIRECTORY, "not a regular file"},
        {"db", LINK, "symbolic link"},
        {"db", DANGLING, "symbolic link"},
        {"db", PIPE, "not a directory"},
        {"tarn_db.state", LINK, "symbolic link"},
        {"tarn_db.state", SECOND_NAME, "copy"},
        {"tarn_db.state", PIPE, "not a regular file"},
        {data_file, SECOND_NAME, "copy"},
        {data_file, LINK, "symbolic link"},
        {".s/tarn_db.crs_file", SECOND_NAME, "copy"},
        {".s", LINK, "symbolic link"},
    });
}

// Root without the capabilities that let it pass the permission bits
// (dropped from the calling thread's effective set, where the start runs,
// and given back at the end): it then meets a mode that refuses its owner
// as any other user does.
class WithoutDacOverride {
public:
    WithoutDacOverride()
    {
        if (geteuid() != 0)
            return;
        hdr_.version = _LINUX_CAPABILITY_VERSION_3;
        hdr_.pid = 0;
        if (syscall(SYS_capget, &hdr_, saved_) != 0)
            return;
        __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
        dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = syscall(SYS_capset, &hdr_, dropped) == 0;
    }
    ~WithoutDacOverride()
    {
        if (dropped_)
            (void)syscall(SYS_capset, &hdr_, saved_);
    }
    bool ok() const { return geteuid() != 0 || dropped_; }

private:
    __user_cap_header_struct hdr_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// A file the agent may not read, named with the reason: met by root too,
// once it holds no capability to pass the file's mode.
TEST_F(StartviewRefusalTest, AnUnreadableFileIsNamedWithItsReason)
{
    WithoutDacOverride plain;
    ASSERT_TRUE(plain.ok()) << "the capabilities could not be dropped: " << strerror(errno);
    expect_refused({
        {".tarn", UNREADABLE, "Permission denied"},
        {".pid", UNREADABLE, "Permission denied"},
        {"db", UNREADABLE, "Permission denied"},
        {"tarn_db.state", UNREADABLE, "Permission denied"},
    });
}

// Every file of the database, its state file and its container file, with
// a directory, a pipe or a dangling link at its name: the start is refused
// by the open that met it, and that file is named.
TEST_F(StartviewRefusalTest, EachDatabaseFileIsNamedByTheOpenThatRefusedIt)
{
    std::vector<std::string> files = {"tarn_db.state", ".s/tarn_db.crs_file"};
    for (const auto &e : std::filesystem::directory_iterator(storage() + "/db"))
        if (e.is_regular_file())
            files.push_back("db/" + e.path().filename().string());
    ASSERT_GE(files.size(), 5u);
    std::vector<Refusal> cases;
    for (const std::string &f : files) {
        cases.push_back({f, DIRECTORY, "not a regular file"});
        cases.push_back({f, PIPE, "not a regular file"});
        cases.push_back({f, DANGLING, "symbolic link"});
    }
    expect_refused(cases);
}

// The log directory as a link, a pipe or a plain file: the view starts and
// says which name and why; an update, whose log cannot be written, is
// refused with the same words and names no log file.
TEST_F(StartviewRefusalTest, ALogDirectoryRefusedIsSaidByTheStartAndTheUpdate)
{
    const std::string log_dir = storage() + "/log";
    std::filesystem::create_directories(log_dir);
    const Refusal cases[] = {
        {"log", LINK, "symbolic link"},
        {"log", PIPE, "not a directory"},
        {"log", PLAIN_FILE, "not a directory"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(std::string(c.reason) + " " + std::to_string(c.kind));
        std::function<void()> undo = put(c.file, c.kind);
        const auto aside_before = clientops_test::tree_state(log_dir + ".aside");
        Reply r = run_op(startview_xml(true));
        EXPECT_EQ(r.status(), 0) << last_response();
        EXPECT_NE(r.message.find("\"" + log_dir + "\""), std::string::npos) << r.message;
        EXPECT_NE(r.message.find(c.reason), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("updates are refused"), std::string::npos) << r.message;

        Reply u = run_op(korvid_sim::client_update_xml("3", "hijack-treatment=\"keep\""));
        EXPECT_EQ(u.status(), 20053) << last_response();
        EXPECT_NE(u.message.find("\"" + log_dir + "\""), std::string::npos) << u.message;
        EXPECT_NE(u.message.find(c.reason), std::string::npos) << u.message;
        EXPECT_EQ(u.child("log-file"), "");
        // Nothing went through the link into the directory it names.
        EXPECT_EQ(aside_before, clientops_test::tree_state(log_dir + ".aside"));
        undo();
        let_go();
    }
}

// What damage is done to one of the database's files between two runs.
// UNDUMPABLE: what the start's recovery dumps meets a record that does not
// read, whose pages check (the dump fails once).
enum Harm { RANDOM_BYTES, CUT, MISSING, UNDUMPABLE };
struct Damage {
    std::string file; // below the storage
    Harm harm;
    off_t at;         // where the bytes go, or the length cut to
    char state = 0;   // what the state file then says ('m': killed while writing)
};

class StartviewDamageTest : public StartviewRefusalTest {
protected:
    void harm(const Damage &d)
    {
        const std::string at = storage() + "/" + d.file;
        switch (d.harm) {
        case RANDOM_BYTES: {
            std::mt19937 gen(static_cast<uint32_t>(d.at));
            std::string bytes(24, '\0');
            for (char &c : bytes)
                c = static_cast<char>(gen() & 0xff);
            const int fd = ::open(at.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_LE(0, fd) << at;
            EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::pwrite(fd, bytes.data(), bytes.size(), d.at)) << at;
            ::close(fd);
            break;
        }
        case CUT:
            ASSERT_EQ(0, ::truncate(at.c_str(), d.at)) << at;
            break;
        case MISSING:
            ASSERT_EQ(0, ::unlink(at.c_str())) << at;
            break;
        case UNDUMPABLE:
            tarn_db_set_reformat([](int) {
                tarn_db_set_reformat(nullptr);
                return 1008;
            });
            break;
        }
        if (d.state != 0)
            korvid_test::write_file(storage() + "/tarn_db.state", std::string(1, d.state) + "\n");
    }

    // Runs an Update to its end: its status, its log's last trailer status
    // and its message in *said.
    std::string update(std::string *said)
    {
        TNAgent_Thread_Manager_Base *threads = TNAgent_Thread_Manager_Base::get_instance();
        const int live = threads->counts().live;
        Reply r = run_op(korvid_sim::client_update_xml("5", "hijack-treatment=\"keep\""));
        for (int i = 0; i < 2000 && TNAgent_View::update_in_progress(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(TNAgent_View::update_in_progress());
        // The update's thread is deleted once it has ended, before the view
        // it ran in is let go.
        for (int i = 0; i < 1000 && threads->counts().live > live; ++i) {
            threads->do_cleanup(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string log = korvid_test::read_file(r.child("log-file"));
        *said = r.message + "\n" + log;
        const size_t at = log.rfind("\nStatus:");
        if (r.status() != 0 || at == std::string::npos)
            return "status " + std::to_string(r.status());
        const size_t from = log.find_first_not_of(' ', at + 8);
        return log.substr(from, log.find('\n', from) - from);
    }
};

// Damage found at the start (random bytes in a page of a data or key file,
// in the dictionary or the schema version file, an activity file cut short,
// a data file gone or cut short, also after the agent was killed while it
// wrote, when the start's recovery cannot dump the database): the view starts, its reply and its log
// name the damaged file and advise the Restore, the database takes no
// writes and every update advises the Restore, and the Restore asked then
// rebuilds it: the next update succeeds.
TEST_F(StartviewDamageTest, DamageFoundAtTheStartLeavesTheViewServedForItsRestore)
{
    const char kPage = 4096 / 256; // the database's pages are 4096 bytes
    const Damage cases[] = {
        {"db/tarn_db.d00", RANDOM_BYTES, kPage * 256 + 40},
        {"db/tarn_db.k00", RANDOM_BYTES, kPage * 256 + 40},
        {"db/tarn_db.dbd", RANDOM_BYTES, 60},
        {"db/tarn_db_schema_version", RANDOM_BYTES, 0},
        {"db/orla.taf", CUT, 9},
        {"db/tarn_db.d01", MISSING, 0},
        {"db/tarn_db.d02", MISSING, 0},
        {"db/tarn_db.d05", MISSING, 0},
        {"db/tarn_db.d01", CUT, 100},
        {"db/tarn_db.dbd", MISSING, 0},
        {"db/tarn_db_schema_version", MISSING, 0},
        // The agent was killed while it wrote: the start's recovery cannot
        // dump what the damage hides.
        {"db/tarn_db.d00", RANDOM_BYTES, kPage * 256 + 40, 'm'},
        {"db/tarn_db.d01", MISSING, 0, 'm'},
        {"db/tarn_db.d01", CUT, 100, 'm'},
        {"db/tarn_db.d05", MISSING, 0, 'm'},
        {"db/tarn_db.dbd", MISSING, 0, 'm'},
        {"db/tarn_db_schema_version", MISSING, 0, 'm'},
        {"db", UNDUMPABLE, 0, 'm'},
    };
    let_go();
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.file + " harm " + std::to_string(d.harm) + (d.state != 0 ? std::string(" state ") + d.state : ""));
        harm(d);
        const std::string log_before = log_text();
        Reply r = run_op(startview_xml(true));
        EXPECT_EQ(r.status(), 0) << last_response();
        if (r.status() != 0) {
            let_go();
            continue;
        }
        const std::string named = "\"" + storage() + "/" + d.file + "\"";
        EXPECT_NE(r.message.find(named), std::string::npos) << r.message;
        EXPECT_NE(r.message.find(kRestoreAdvice), std::string::npos) << r.message;
        const std::string logged = log_text().substr(log_before.size());
        EXPECT_NE(logged.find(named), std::string::npos) << logged;
        EXPECT_NE(logged.find(kRestoreAdvice), std::string::npos) << logged;
        // Read where it reads, written nowhere.
        if (tna_db_is_open()) {
            EXPECT_EQ(0, tna_db_trans_start(0));
            tna_db_trans_end(0);
            EXPECT_EQ(1087, tna_db_trans_start(1));
        }
        if (d.harm == MISSING) {
            EXPECT_FALSE(std::filesystem::exists(storage() + "/" + d.file));
        }

        std::string said;
        EXPECT_EQ("Failed", update(&said)) << said;
        EXPECT_NE(said.find(kRestoreAdvice), std::string::npos) << said;
        Reply restored = run_op(korvid_sim::client_restore_xml("41", "master=\"server\" hijack-treatment=\"keep\""));
        EXPECT_EQ(restored.status(), 0) << last_response();
        EXPECT_EQ(restored.message.find(kRestoreAdvice), std::string::npos) << restored.message;
        EXPECT_EQ("Succeeded", update(&said)) << said;
        let_go();
    }
}

// After an agent killed while it wrote, the start's recovery whose dump the
// disk refuses a write (EIO, ENOSPC) leaves a sound database: the view
// starts, served from what it holds, its reply and its log say the recovery
// could not be written and why, and advise nothing. It takes no writes: an
// update fails saying so, without advice. Either a Restore asked meanwhile
// (once writes work) or a start with writes working makes it whole.
TEST_F(StartviewDamageTest, ARecoveryTheDiskRefusesLeavesTheSoundViewServedUntilAStartThatWrites)
{
    struct Case {
        const char *name;
        int (*dump)(int);
        const char *errno_text;
        bool restore; // else the view starts again
    } cases[] = {
        {"EIO, then a Restore", [](int) { return tbs_errno2status(EIO); }, "Input/output error", true},
        {"ENOSPC, then a start", [](int) { return tbs_errno2status(ENOSPC); }, "No space left on device", false},
    };
    let_go();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        korvid_test::write_file(storage() + "/tarn_db.state", "m\n");
        const tarn_db_reformat_fn before = tarn_db_set_reformat(c.dump);
        const std::string log_before = log_text();
        Reply r = run_op(startview_xml(true));
        tarn_db_set_reformat(before);
        ASSERT_EQ(r.status(), 0) << last_response();
        const std::string said = "could not be written (" + std::string(c.errno_text) + ")";
        EXPECT_NE(r.message.find(said), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("\"" + storage() + "/db\""), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find(kRestoreAdvice), std::string::npos) << r.message;
        const std::string logged = log_text().substr(log_before.size());
        EXPECT_NE(logged.find(said), std::string::npos) << logged;
        EXPECT_EQ(logged.find(kRestoreAdvice), std::string::npos) << logged;
        // Read, not written, and no damage.
        ASSERT_TRUE(tna_db_is_open());
        EXPECT_FALSE(tna_db_found_damaged());
        EXPECT_EQ(0, tna_db_trans_start(0));
        tna_db_trans_end(0);
        EXPECT_EQ(c.dump(0), tna_db_trans_start(1));

        std::string update_said;
        EXPECT_EQ("Failed", update(&update_said)) << update_said;
        EXPECT_NE(update_said.find(said), std::string::npos) << update_said;
        EXPECT_EQ(update_said.find(kRestoreAdvice), std::string::npos) << update_said;
        if (c.restore) {
            Reply restored =
                run_op(korvid_sim::client_restore_xml("41", "master=\"server\" hijack-treatment=\"keep\""));
            EXPECT_EQ(restored.status(), 0) << last_response();
        } else {
            let_go();
            Reply again = run_op(startview_xml(true));
            ASSERT_EQ(again.status(), 0) << last_response();
            EXPECT_EQ(again.message.find("could not be written"), std::string::npos) << again.message;
            EXPECT_EQ(again.message.find(kRestoreAdvice), std::string::npos) << again.message;
        }
        EXPECT_EQ("Succeeded", update(&update_said)) << update_said;
        let_go();
    }
}

// After an agent killed while it wrote, a data file refused (a link, a
// second name) is no damage: the start's recovery does not take it for
// one, and the start is refused naming the file and why.
TEST_F(StartviewDamageTest, AFileRefusedAfterAKilledAgentStaysARefusal)
{
    const std::string file = written_db_file(storage());
    ASSERT_FALSE(file.empty());
    const std::string at = storage() + "/" + file;
    const Refusal cases[] = {{file, LINK, "symbolic link"}, {file, SECOND_NAME, "copy"}};
    let_go();
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.reason);
        korvid_test::write_file(storage() + "/tarn_db.state", "m\n");
        std::function<void()> undo = put(c.file, c.kind);
        Reply r = run_op(startview_xml(false));
        undo();
        EXPECT_NE(r.status(), 0) << last_response();
        EXPECT_NE(r.message.find("\"" + at + "\""), std::string::npos) << r.message;
        EXPECT_NE(r.message.find(c.reason), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find(kRestoreAdvice), std::string::npos) << r.message;
        let_go();
    }
    Reply r = run_op(startview_xml(false));
    EXPECT_EQ(r.status(), 0) << last_response();
    EXPECT_EQ(r.message.find(kRestoreAdvice), std::string::npos) << r.message;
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
