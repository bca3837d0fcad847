// Checkin and Checkout on a served view of the fixture model. The client
// tool's server work is stood in for by editing the server's model; the
// user's files are plain files under the view root.
#include "checkin_checkout_fixture.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dbengine/eng_io.h"
#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Tmp_File.h"
#include "odfs/tarn_agent/TNAgent_Tmp_Record.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "tbs/tbs_uuid.h"

namespace clientops_test
{
namespace
{

// Bad requests change nothing: each is 20021 with the parse message.
TEST_F(CheckinCheckout, MalformedRequestsAreRefused)
{
    const std::string r = alpha().replica;
    const std::string p = alpha().tag + "/README";
    const std::string good = new_oid(1);
    const std::vector<std::string> requests = {
        korvid_sim::client_request_xml("Checkin", "1",
                                       text_element("path", p) + text_element("new-ver-oid", good)),
        checkin_xml(p, "not-a-uuid", good),
        korvid_sim::client_request_xml("Checkin", "1",
                                       text_element("path", p) + text_element("replica-uuid", r)),
        checkin_xml(p, r, "zz"),
        checkout_xml(p, r, null_oid_text()),
        checkout_xml(p, r, "zz"),
        checkout_xml(p, "", good),
        korvid_sim::client_request_xml("Checkout", "1",
                                       text_element("path", p) + text_element("replica-uuid", r) +
                                           text_element("co-ver-oid", good)),
    };
    for (const std::string &xml : requests) {
        SCOPED_TRACE(xml);
        Reply reply = run_op(xml);
        EXPECT_EQ(reply.status(), 20021) << last_response();
        EXPECT_NE(reply.message.find("Parse error in"), std::string::npos) << last_response();
    }
    EXPECT_FALSE(exists(in_view(p)));
}

// Offline, a check-in or checkout changes nothing and asks the server
// nothing.
TEST_F(CheckinCheckout, OfflineChangesNothing)
{
    const std::string p = alpha().tag + "/README";
    write_view_file(p, "edited");
    ASSERT_FALSE(HasFatalFailure());
    const view_vstat_t before = settle(alpha().tag, "README");
    TNAgent_Server::set_online(0);
    server().clear_requests();
    lyra().clear_commands();

    Reply in = run_op(checkin_xml(p, alpha().replica, new_oid(1)));
    EXPECT_EQ(in.status(), 20033) << last_response();
    EXPECT_EQ(in.message, "Client is disconnected from the server.\n");
    Reply out = run_op(checkout_xml(p, alpha().replica, new_oid(2)));
    EXPECT_EQ(out.status(), 20033) << last_response();

    for (const korvid_sim::RemoteRequest &r : server().requests())
        ADD_FAILURE() << r.method << " " << r.path << " " << r.form_field("rpc") << " "
                      << r.form_field("rpcargs");
    EXPECT_EQ(driver_invalidations(lyra(), 2, before.elem_oid), 0);
    EXPECT_EQ(read(in_view(p)), "edited");
    TNAgent_Server::set_online(1);
    bool cached = true;
    cache_file(new_oid(1), &cached);
    EXPECT_FALSE(cached);
}

// A checked-in file: the new version is fetched from the server (which
// holds the bytes the client tool sent it) into the cache, the user's copy,
// holding those bytes, leaves the view, and the driver drops the element.
TEST_F(CheckinCheckout, CheckinCachesTheServersVersionAndRemovesTheFile)
{
    const std::string p = alpha().tag + "/README";
    const view_vstat_t before = settle(alpha().tag, "README");
    write_view_file(p, "the user's edit\n");
    ASSERT_FALSE(HasFatalFailure());
    const std::string v2 = new_oid(2);
    server_checks_in(alpha().root, "README", v2, "the user's edit\n");
    const int flushes = driver_invalidations(lyra(), 2, before.elem_oid);

    Reply reply = run_op(checkin_xml(p, alpha().replica, v2));
    ASSERT_EQ(reply.status(), 0) << last_response();
    EXPECT_EQ(reply.attr("tx-id"), "31");

    bool cached = false;
    std::string cache = cache_file(v2, &cached);
    ASSERT_TRUE(cached);
    EXPECT_EQ(read(cache), "the user's edit\n");
    EXPECT_FALSE(exists(in_view(p)));
    EXPECT_GT(driver_invalidations(lyra(), 2, before.elem_oid), flushes);
    // The view now selects the new version.
    const tbs_oid_t want = oid_from_text(v2);
    const view_vstat_t after = resolve(p);
    EXPECT_EQ(tbs_oid_eq(&after.obj_oid, &want), 1);
    EXPECT_EQ(server().get_count("/cltxt/"), 1);
}

// With no new version named, the user's copy goes and the version the view
// now selects is fetched in the background.
TEST_F(CheckinCheckout, CheckinWithoutNewVersionFetchesTheSelectedOne)
{
    const std::string p = alpha().tag + "/README";
    const std::string v3 = readme_edited_and_checked_in("discarded", 3);
    ASSERT_FALSE(HasFatalFailure());

    Reply reply = run_op(checkin_xml(p, alpha().replica, null_oid_text()));
    ASSERT_EQ(reply.status(), 0) << last_response();
    EXPECT_FALSE(exists(in_view(p)));
    bool cached = false;
    EXPECT_TRUE(eventually([&] {
        cache_file(v3, &cached);
        return cached;
    }));
    EXPECT_GE(server().get_count("/cltxt/"), 1);
    cache_file(v3, &cached);
    EXPECT_TRUE(cached);
}

// A check-in that failed is retried, and succeeds. One whose lookup at the
// server failed after the flush has neither cached the version (its size
// was not known yet) nor removed the user's copy; one that ended but whose
// answer was lost has done both, and the retry finds no copy.
TEST_F(CheckinCheckout, CheckinRetriedAfterAFailureSucceeds)
{
    // The next lookup at the server fails (the one after the flush).
    std::atomic<bool> fail_next{false};
    korvid_sim::RemoteSim &srv = server();
    srv.set_handler(kLookupRpc, [&](const korvid_sim::RemoteRequest &req) {
        if (fail_next.exchange(false)) {
            korvid_sim::RemoteReply r;
            r.status = 1001;
            r.message = "injected";
            return r;
        }
        return korvid_sim::sim_model_answer(srv.model(), kLookupRpc, req.form_field("rpcargs"));
    });
    struct Case {
        std::string dir, name, bytes;
        bool ended; // the first attempt did all its work
    };
    const Case cases[] = {
        {alpha().tag, "README", "edit to keep", false},
        {alpha().tag + "/src", "main.c", "int main;\n", true},
    };
    unsigned n = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = c.dir + "/" + c.name;
        settle(c.dir, c.name);
        write_view_file(p, c.bytes);
        ASSERT_FALSE(HasFatalFailure());
        const std::string v = new_oid(n++);
        server_checks_in(srv.model().dir_of_path(c.dir), c.name, v, c.bytes);

        bool cached = false;
        if (c.ended) {
            ASSERT_EQ(run_op(checkin_xml(p, alpha().replica, v)).status(), 0) << last_response();
            ASSERT_FALSE(exists(in_view(p)));
        } else {
            fail_next = true;
            Reply failed = run_op(checkin_xml(p, alpha().replica, v));
            ASSERT_NE(failed.status(), 0) << last_response();
            ASSERT_FALSE(fail_next.load());
            cache_file(v, &cached);
            EXPECT_FALSE(cached);
            ASSERT_EQ(read(in_view(p)), c.bytes);
        }

        Reply retry = run_op(checkin_xml(p, alpha().replica, v));
        EXPECT_EQ(retry.status(), 0) << last_response();
        EXPECT_FALSE(exists(in_view(p)));
        EXPECT_EQ(read(cache_file(v, &cached)), c.bytes);
        EXPECT_TRUE(cached);
    }
}

// The temporary file a killed agent left behind in the cache: written in
// part, its hold gone with the process.
void plant_dead_copy(const std::string &path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    struct flock hold;
    std::memset(&hold, 0, sizeof hold);
    hold.l_type = F_WRLCK;
    hold.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &hold), 0);
    const std::string half(64 * 1024, 'x');
    ASSERT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    ::close(fd);
}

// The temporary name a killed agent left behind in a view directory: a
// file kept under it before a replace, recorded in the view storage.
std::string plant_dead_kept_copy(const std::string &storage, const std::string &dir, const std::string &leaf)
{
    int names[2];
    if (::pipe(names) != 0)
        return "";
    const pid_t pid = fork();
    if (pid == 0) {
        TNAgent_Tmp_File kept;
        kept.use_records(storage, dir);
        TNAgent_View_Path::Fd dirfd(::open(dir.c_str(), O_PATH | O_DIRECTORY));
        if (kept.keep(dirfd.get(), ".tna_copy", leaf) != 0)
            _exit(1);
        _exit(::write(names[1], kept.name().data(), kept.name().size()) > 0 ? 0 : 1);
    }
    ::close(names[1]);
    char buf[64] = {0};
    const ssize_t n = pid < 0 ? -1 : ::read(names[0], buf, sizeof buf - 1);
    ::close(names[0]);
    int status = 0;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    return n > 0 && status == 0 ? dir + "/" + std::string(buf, static_cast<size_t>(n)) : "";
}

// dir, made when missing, opened to act through.
TNAgent_View_Path::Fd open_made_dir(const std::string &dir)
{
    std::filesystem::create_directories(dir);
    return TNAgent_View_Path::Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The served view's pool of record files.
std::shared_ptr<TNAgent_Tmp_Record::Pool> records()
{
    return TNAgent_View_Handler::get_view()->record_pool();
}

// A record written through the view and given back: the view keeps its
// file, empty and held, for the next writer.
void give_back_a_record(const std::shared_ptr<TNAgent_Tmp_Record::Pool> &pool, const std::string &dir_path, int dirfd)
{
    TNAgent_Tmp_Record mine;
    mine.bind(pool, dir_path);
    ASSERT_EQ(mine.write(dirfd, ".tna_gone00000000000f", 1), 0);
}

// What a killed agent leaves in dir (the view's dir_path): a file under a
// removal's aside name, and a record naming it (with what the removal saw
// of it) that no one holds any more (its writer, a child, runs in_child
// with the record held, then exits). The file's path; "" when it could not
// be made so.
std::string leave_dead_record(const std::string &storage, const std::string &dir_path, const std::string &dir,
                              int dirfd, const std::function<bool()> &in_child = nullptr)
{
    const std::string left = dir + "/.tna_gone0123456789ab";
    std::ofstream(left, std::ios::binary | std::ios::trunc) << "moved aside by a killed removal\n";
    struct stat st;
    if (::stat(left.c_str(), &st) != 0)
        return "";
    const pid_t pid = fork();
    if (pid < 0)
        return "";
    if (pid == 0) {
        TNAgent_Tmp_Record rec;
        rec.bind(storage, dir_path);
        const bool ok =
            rec.write_aside(dirfd, ".tna_gone0123456789ab", "removed.c", st) == 0 && (!in_child || in_child());
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && status == 0 ? left : "";
}

// The view's record files are kept for the next writer, and a copy's
// clean-up does not read the records' directory again while it is as a
// listing found it: a record a dead process left since is still found,
// however soon after that listing it was written (here by a child process,
// as a killed agent leaves one), and the name it records goes.
TEST_F(CheckinCheckout, ARecordLeftAfterACleanUpIsFoundByTheNext)
{
    const std::string dir = in_view(alpha().tag + "/src");
    const std::string recs = storage() + "/" + TNAgent_Tmp_Record::kDirName;
    const TNAgent_View_Path::Fd dirfd = open_made_dir(dir);
    ASSERT_TRUE(dirfd.valid()) << dir;
    for (const int wait_ms : {0, 20, 0}) {
        SCOPED_TRACE(wait_ms);
        // A record written and given back through the view: its file stays,
        // empty and held, and the clean-ups pass it over.
        give_back_a_record(records(), alpha().tag + "/src", dirfd.get());
        ASSERT_FALSE(HasFatalFailure());
        TNAgent_Tmp_Record::clean_dir(records(), dirfd.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        TNAgent_Tmp_Record::clean_dir(records(), dirfd.get());
        const std::string left = leave_dead_record(storage(), alpha().tag + "/src", dir, dirfd.get());
        ASSERT_FALSE(left.empty());
        TNAgent_Tmp_Record::clean_dir(records(), dirfd.get());
        EXPECT_FALSE(exists(left));
        // Only the view's own file is left, empty.
        size_t files = 0;
        for (const auto &e : std::filesystem::directory_iterator(recs)) {
            ++files;
            EXPECT_EQ(std::filesystem::file_size(e.path()), 0u) << e.path();
        }
        EXPECT_EQ(files, 1u);
    }
}

// A view directory to copy into, held, and the storage's records of
// temporary names, for the tests of the view's record files.
class PooledRecords : public CheckinCheckout
{
  protected:
    void SetUp() override
    {
        CheckinCheckout::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        dir_path = alpha().tag + "/src";
        dir = in_view(dir_path);
        recs = storage() + "/" + TNAgent_Tmp_Record::kDirName;
        dirfd = open_made_dir(dir);
        ASSERT_TRUE(dirfd.valid()) << dir;
    }

    std::string dir_path;
    std::string dir;
    std::string recs;
    TNAgent_View_Path::Fd dirfd;
};

// The records' directory removed, or moved aside and made again, while the
// view is served: a record written afterwards is where a clean-up looks (a
// kept file of the old directory records nowhere), and a record a dead
// process leaves in the new directory is found by the next copy's clean-up.
TEST_F(PooledRecords, RecordsFollowTheRecordsDirectoryWhenItIsRemadeMeanwhile)
{
    const auto recorded = [&](const std::string &name) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(recs, ec)) {
            std::ifstream in(e.path());
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find(name) != std::string::npos)
                return true;
        }
        return false;
    };
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    struct Case {
        const char *what;
        std::function<void()> remake;
    };
    const std::vector<Case> cases = {
        {"removed", [&] { std::filesystem::remove_all(recs); }},
        {"moved aside and made again", [&] {
             std::filesystem::rename(recs, recs + ".old");
             std::filesystem::create_directory(recs);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        give_back_a_record(records(), dir_path, dirfd.get());
        ASSERT_FALSE(HasFatalFailure());
        settle();
        TNAgent_Tmp_Record::clean_dir(records(), dirfd.get());
        c.remake();
        settle();
        TNAgent_Tmp_Record::clean_dir(records(), dirfd.get());
        // A dead process's record in the records' directory as it is now.
        const std::string left = leave_dead_record(storage(), dir_path, dir, dirfd.get());
        ASSERT_FALSE(left.empty());
        settle();
        TNAgent_Tmp_Record::clean_dir(records(), dirfd.get());
        EXPECT_FALSE(exists(left));
        {
            TNAgent_Tmp_Record mine;
            mine.bind(records(), dir_path);
            ASSERT_EQ(mine.write(dirfd.get(), ".tna_gone00000000000e", 1), 0);
            EXPECT_TRUE(recorded(".tna_gone00000000000e"));
        }
        std::filesystem::remove_all(recs + ".old");
    }
}

// A view's record file removed by another hand, and its name then taken by
// the record of a process that died: that record is another file, and the
// next copy's clean-up acts on it like on any other.
TEST_F(PooledRecords, ARecordUnderANameTheViewOnceHadIsActedOn)
{
    give_back_a_record(records(), dir_path, dirfd.get());
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> pooled;
    for (const auto &e : std::filesystem::directory_iterator(recs))
        pooled.push_back(e.path().string());
    ASSERT_EQ(pooled.size(), 1u);
    ASSERT_EQ(::unlink(pooled[0].c_str()), 0);
    // The writer dies holding its record, under the name the view's file had.
    const std::string left = leave_dead_record(storage(), dir_path, dir, dirfd.get(), [&] {
        for (const auto &e : std::filesystem::directory_iterator(recs))
            if (e.path() != pooled[0])
                return ::rename(e.path().c_str(), pooled[0].c_str()) == 0;
        return false;
    });
    ASSERT_FALSE(left.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TNAgent_Tmp_Record::clean_dir(records(), dirfd.get());
    EXPECT_FALSE(exists(left));
}

// The calling thread without the capabilities that let it read any
// directory (the kernel keeps them per thread), while it lives.
class ReadsAsOwner
{
  public:
    ReadsAsOwner()
    {
        hdr_.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &hdr_, saved_) != 0)
            return;
        const __u32 dac = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        if ((saved_[0].permitted & dac) != dac)
            return;
        __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
        less[0].effective &= ~dac;
        active_ = syscall(SYS_capset, &hdr_, less) == 0;
    }
    ~ReadsAsOwner()
    {
        if (active_)
            syscall(SYS_capset, &hdr_, saved_);
    }
    bool active() const { return active_; }

  private:
    __user_cap_header_struct hdr_ {};
    __user_cap_data_struct saved_[2] {};
    bool active_ = false;
};

// A listing of the records' directory that fails (here: it cannot be read
// for a moment) knows nothing of it: the next copy's clean-up lists it
// again and acts on the record a dead process left there.
TEST_F(PooledRecords, ARecordsListingThatFailedIsNotTakenForAClean)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a listing fail for one thread only";
    give_back_a_record(records(), dir_path, dirfd.get());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(::chmod(recs.c_str(), 0300), 0);
    const std::string left = leave_dead_record(storage(), dir_path, dir, dirfd.get());
    ASSERT_FALSE(left.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        ReadsAsOwner owner;
        if (!owner.active())
            GTEST_SKIP() << "the capabilities to read any directory cannot be set aside here";
        TNAgent_Tmp_Record::clean_dir(records(), dirfd.get());
    }
    ASSERT_TRUE(exists(left)); // the failed listing acted on nothing
    TNAgent_Tmp_Record::clean_dir(records(), dirfd.get());
    EXPECT_FALSE(exists(left));
    ::chmod(recs.c_str(), 0700);
}

// Copies whose process died (their temporary files left, no longer held)
// are cleaned up by the next copy into that directory: Checkin's into the
// cache, Checkout's into the view. A copy still running elsewhere (held,
// here by this process) keeps its temporary file.
TEST_F(CheckinCheckout, TheNextCopyRemovesTheTemporaryFilesOfDeadCopies)
{
    struct Case {
        std::string what;
        std::string prefix; // of the copies' temporary names
        std::string dir;    // where the copy goes; empty: the version's cache directory
        std::function<Reply(const std::string &ver)> copy;
        std::string ver;
    };
    const std::string readme = alpha().tag + "/README";
    const std::string main_c = alpha().tag + "/src/main.c";
    const std::string checked_in = readme_edited_and_checked_in("checked in after a crash\n", 70);
    ASSERT_FALSE(HasFatalFailure());
    settle(alpha().tag + "/src", "main.c");
    const std::string checked_out = new_oid(71);
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        m.change_object(m.dir_of_path(alpha().tag + "/src"), "main.c",
                        [&](korvid_sim::SimEntry &e) { e.obj.oid = checked_out; e.obj.checked_out = true; });
    });
    write_view_file(main_c + ".orig", "the user's own file");
    ASSERT_FALSE(HasFatalFailure());
    const Case cases[] = {
        {"Checkin", "tmp", "", [&](const std::string &v) { return run_op(checkin_xml(readme, alpha().replica, v)); },
         checked_in},
        {"Checkout", ".tna_copy", in_view(alpha().tag + "/src"),
         [&](const std::string &v) { return run_op(checkout_xml(main_c, alpha().replica, v)); }, checked_out},
    };
    tbs_uuid_t vob;
    ASSERT_EQ(tbs_str_to_uuid(alpha().replica.c_str(), &vob), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TNAgent_Cleartext version(vob, oid_from_text(c.ver), cache_dir(), nullptr);
        bool in = true;
        ASSERT_EQ(version.check_cache(&in), 0) << version.get_error_message();
        ASSERT_EQ(version.make_cltxt_parent(), 0) << version.get_error_message();
        const std::string dir = c.dir.empty() ? version.get_cache_dir() : c.dir;
        TNAgent_Tmp_File held;
        {
            TNAgent_View_Path::Fd dirfd(::open(dir.c_str(), O_PATH | O_DIRECTORY));
            ASSERT_TRUE(dirfd.valid()) << dir;
            ASSERT_EQ(held.create(dirfd.get(), c.prefix.c_str()), 0);
        }
        const std::string live = dir + "/" + held.name();
        std::string dead = dir + "/" + c.prefix + "99999";
        if (c.dir.empty())
            plant_dead_copy(dead);
        else
            dead = plant_dead_kept_copy(storage(), dir, "main.c.orig");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(dead, "");
        ASSERT_NE(dead, live);

        Reply reply = c.copy(c.ver);
        EXPECT_EQ(reply.status(), 0) << last_response();
        EXPECT_FALSE(exists(dead));
        EXPECT_TRUE(exists(live));
        held.discard();
    }
    bool cached = false;
    EXPECT_EQ(read(cache_file(checked_in, &cached)), "checked in after a crash\n");
    EXPECT_EQ(read(in_view(main_c + ".orig")), "the user's own file");
}

// A child that runs a removal ends at its aside step: killed there.
void die_aside(const char *step, int)
{
    if (std::strcmp(step, "remove_aside") == 0)
        _exit(0);
}

// A cache file whose length its version's size does not allow goes when it
// is looked up; a look killed while the file is aside (a child, killed at
// that step) leaves the aside name recorded, and the next fetch into that
// cache directory removes it: no hidden file is left there for good.
TEST_F(CheckinCheckout, AMisfitCacheFileKilledAsideIsGoneAfterTheNextFetch)
{
    const std::string bytes = "checked in whole\n";
    const std::string ver = readme_edited_and_checked_in(bytes, 72);
    ASSERT_FALSE(HasFatalFailure());
    tbs_uuid_t vob;
    ASSERT_EQ(tbs_str_to_uuid(alpha().replica.c_str(), &vob), 0);
    const auto version = [&] {
        std::unique_ptr<TNAgent_Cleartext> c(new TNAgent_Cleartext(vob, oid_from_text(ver), cache_dir(), nullptr));
        c->set_version_size(static_cast<int64_t>(bytes.size()));
        return c;
    };
    std::unique_ptr<TNAgent_Cleartext> planted = version();
    bool in = true;
    ASSERT_EQ(planted->check_cache(&in), 0) << planted->get_error_message();
    ASSERT_FALSE(in);
    ASSERT_EQ(planted->make_cltxt_parent(), 0) << planted->get_error_message();
    const std::string dir = planted->get_cache_dir();
    korvid_test::write_file(planted->get_cache_path(), "short\n");
    ASSERT_EQ(::chmod(planted->get_cache_path().c_str(), 0400), 0);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        TNAgent_View_Path::set_step_hook(die_aside);
        bool there = false;
        version()->check_cache(&there);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0) << "the removal was not killed aside";
    const auto asides = [&] {
        unsigned n = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            n += TNAgent_View_Path::is_aside_name(e.path().filename().string()) ? 1 : 0;
        return n;
    };
    ASSERT_EQ(asides(), 1u);
    EXPECT_FALSE(exists(planted->get_cache_path()));

    std::unique_ptr<TNAgent_Cleartext> next = version();
    ASSERT_EQ(next->getcleartext(nullptr), 0) << next->get_error_message();
    EXPECT_EQ(asides(), 0u);
    struct stat st;
    ASSERT_EQ(::stat(planted->get_cache_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size()));
}

// A directory and a VOB root record the checked-out version at checkout
// and forget it at check-in; the driver drops the element each time.
TEST_F(CheckinCheckout, DirectoryAndVobRootRecords)
{
    settle(alpha().tag, "src");
    const std::string paths[] = {alpha().tag + "/src", alpha().tag};
    unsigned n = 10;
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        const view_vstat_t vs = resolve(path);
        const std::string co = new_oid(n++);
        const int flushes = driver_invalidations(lyra(), 2, vs.elem_oid);
        Reply out = run_op(checkout_xml(path, alpha().replica, co));
        ASSERT_EQ(out.status(), 0) << last_response();
        int flag = 0;
        tbs_oid_t got = recorded_checkout(0, vs.obj_oid, &flag);
        const tbs_oid_t want = oid_from_text(co);
        EXPECT_EQ(tbs_oid_eq(&got, &want), 1);
        EXPECT_EQ(flag, 1);
        EXPECT_GT(driver_invalidations(lyra(), 2, vs.elem_oid), flushes);

        Reply in = run_op(checkin_xml(path, alpha().replica, null_oid_text()));
        ASSERT_EQ(in.status(), 0) << last_response();
        got = recorded_checkout(0, vs.obj_oid, &flag);
        EXPECT_EQ(tbs_oid_eq(&got, &TBS_OID_NULL), 1);
        EXPECT_EQ(flag, 0);
    }
    // Nothing was fetched for a directory.
    EXPECT_EQ(server().get_count("/cltxt/"), 0);
}

// A directory's checkout whose record the disk refuses to write (EIO,
// ENOSPC) is refused with the database's own reason: the database is
// sound, so the reply says no damage and advises no Restore, which would
// not mend the disk.
TEST_F(CheckinCheckout, ADirectoryCheckoutTheDiskRefusesIsNoDamage)
{
    settle(alpha().tag, "src");
    const std::string path = alpha().tag + "/src";
    resolve(path);
    unsigned n = 40;
    for (int err : {EIO, ENOSPC}) {
        SCOPED_TRACE(err);
        eio_fault_set(EIO_OP_WRITE, eio_op_count(EIO_OP_WRITE) + 1, EIO_FAULT_FAIL, err, true);
        Reply out = run_op(checkout_xml(path, alpha().replica, new_oid(n++)));
        eio_fault_reset();
        EXPECT_NE(out.status(), 0) << last_response();
        EXPECT_EQ(out.message.find(kDbDamagedNote), std::string::npos) << last_response();
        EXPECT_EQ(out.message.find(kRestoreAdvice), std::string::npos) << last_response();
        EXPECT_EQ(out.message.find("Unrecognized status"), std::string::npos) << last_response();
    }
}

// A checked-in directory is read again in the background only when its
// contents had been read; a VOB root always is.
TEST_F(CheckinCheckout, CheckinRereadsOnlyDirectoriesThatWereRead)
{
    const std::string unread = alpha().tag + "/src";
    const std::string read_dir = fixture_vobs()[1].tag + "/docs";
    const view_vstat_t unread_vs = settle(alpha().tag, "src");
    const view_vstat_t read_vs = settle(fixture_vobs()[1].tag, "docs");
    Reply listing =
        run_op(korvid_sim::client_request_xml("GetChildren", "8", text_element("path", read_dir)));
    ASSERT_EQ(listing.status(), 0) << last_response();
    char unread_oid[TBS_UUID_STR_SIZE], read_oid[TBS_UUID_STR_SIZE];
    tbs_oid_to_str(&unread_vs.obj_oid, unread_oid);
    tbs_oid_to_str(&read_vs.obj_oid, read_oid);
    server().clear_requests();

    ASSERT_EQ(run_op(checkin_xml(unread, alpha().replica, null_oid_text())).status(), 0)
        << last_response();
    ASSERT_EQ(run_op(checkin_xml(read_dir, fixture_vobs()[1].replica, null_oid_text())).status(), 0)
        << last_response();
    EXPECT_TRUE(eventually([&] { return rpc_naming(kContentsRpc, read_oid) >= 1; }));
    EXPECT_EQ(rpc_naming(kContentsRpc, unread_oid), 0);

    // A VOB root is read again whether or not it was read before.
    char root_oid[TBS_UUID_STR_SIZE];
    const view_vstat_t root_vs = resolve(fixture_vobs()[1].tag);
    tbs_oid_to_str(&root_vs.obj_oid, root_oid);
    ASSERT_EQ(
        run_op(checkin_xml(fixture_vobs()[1].tag, fixture_vobs()[1].replica, null_oid_text())).status(),
        0)
        << last_response();
    EXPECT_TRUE(eventually([&] { return rpc_naming(kContentsRpc, root_oid) >= 1; }));
}

// A checked-out file gets a writable copy of the checked-out version; its
// times are the version's with "ptime" and the copy's own without. The
// request may name the file by its full path under the view root.
TEST_F(CheckinCheckout, CheckoutCopiesTheVersionWritable)
{
    struct Case {
        std::string dir;
        std::string name;
        bool ptime;
        bool full_path;
    };
    const std::string src = alpha().tag + "/src";
    const Case cases[] = {{src, "main.c", false, false},
                          {src, "util.h", true, false},
                          {alpha().tag, "README", false, true}};
    unsigned n = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = c.dir + "/" + c.name;
        const view_vstat_t vs = resolve(p);
        const std::string co = new_oid(n++);
        uint64_t size = 0;
        server().edit_model([&](korvid_sim::SimViewModel &m) {
            std::string dir = m.dir_of_path(c.dir);
            m.change_object(dir, c.name, [&](korvid_sim::SimEntry &e) {
                e.obj.oid = co;
                e.obj.checked_out = true;
                size = e.obj.size;
            });
        });
        CoFlags flags;
        flags.ptime = c.ptime;
        Reply reply = run_op(checkout_xml(c.full_path ? in_view(p) : p, alpha().replica, co, flags));
        ASSERT_EQ(reply.status(), 0) << last_response();

        // Times first: reading the file moves its access time.
        const std::string full = in_view(p);
        struct stat st;
        ASSERT_EQ(::lstat(full.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(st.st_mode & S_IWUSR, 0u);
        if (c.ptime) {
            EXPECT_EQ(st.st_mtime, vs.fstat.mtime.tv_sec);
            EXPECT_EQ(st.st_atime, vs.fstat.atime.tv_sec);
        } else {
            // The version's access time is long past; the copy's is now.
            EXPECT_NE(st.st_atime, vs.fstat.atime.tv_sec);
        }
        EXPECT_EQ(read(full), korvid_sim::sim_cltxt_bytes(co, size));
    }
}

// A failed checkout leaves the view as it was: a file already at the view
// path is never replaced, and a version the server cannot give makes no
// file.
TEST_F(CheckinCheckout, CheckoutFailuresLeaveTheViewAlone)
{
    const std::string readme = alpha().tag + "/README";
    const std::string main_c = alpha().tag + "/src/main.c";
    resolve(readme);
    resolve(main_c);
    write_view_file(readme, "mine");
    ASSERT_FALSE(HasFatalFailure());
    // README's checkout version is one the server holds; main.c's is not.
    const std::string co = new_oid(30);
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        m.change_object(alpha().root, "README", [&](korvid_sim::SimEntry &e) { e.obj.oid = co; });
    });

    Reply in_the_way = run_op(checkout_xml(readme, alpha().replica, co));
    EXPECT_EQ(in_the_way.status(), 20001) << last_response();
    EXPECT_EQ(in_the_way.message.find("Unable to replace \"" + in_view(readme) + "\""), 0u)
        << last_response();
    EXPECT_EQ(read(in_view(readme)), "mine");

    const std::string unknown = new_oid(31);
    Reply no_version = run_op(checkout_xml(main_c, alpha().replica, unknown));
    EXPECT_NE(no_version.status(), 0) << last_response();
    EXPECT_EQ(
        no_version.message.find("Error fetching cleartext for \"oid:" + unknown + "@replicauuid:"),
        0u)
        << last_response();
    EXPECT_FALSE(exists(in_view(main_c)));
}

// A hijacked file kept with preserve-hijack, and a white-out (hijacked or
// not), are not copied: the hijack mark goes, the driver drops the name,
// and the user's file stays as it is.
TEST_F(CheckinCheckout, CheckoutWithoutCopy)
{
    struct Case {
        std::string name;
        bool hijacked;
        CoFlags flags;
    };
    const std::string dir = alpha().tag + "/src";
    CoFlags preserve;
    preserve.preserve_hijack = true;
    CoFlags whiteout;
    whiteout.whiteout = true;
    const Case cases[] = {
        {"main.c", true, preserve},
        {"util.h", false, whiteout},
        {"README", true, whiteout},
    };
    unsigned n = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = c.name == "README" ? alpha().tag : dir;
        const std::string p = d + "/" + c.name;
        view_fhandle_t dir_fh;
        const view_vstat_t dir_vs = resolve(d, &dir_fh);
        const view_vstat_t vs = resolve(p);
        if (c.hijacked) {
            ASSERT_EQ(ns_hijack_by_fh(&dir_fh, c.name.c_str(), &vs), 0);
            write_view_file(p, "hijacked " + c.name);
            ASSERT_FALSE(HasFatalFailure());
        }
        const int names = driver_invalidations(lyra(), 1, dir_vs.obj_oid);
        const int gets = server().get_count("/cltxt/");

        Reply reply = run_op(checkout_xml(p, alpha().replica, new_oid(n++), c.flags));
        ASSERT_EQ(reply.status(), 0) << last_response();

        std::vector<std::string> hijacks;
        ASSERT_EQ(ns_view_get_hijacks(&hijacks), 0);
        for (const std::string &h : hijacks)
            EXPECT_EQ(h.find(c.name), std::string::npos) << h;
        EXPECT_GT(driver_invalidations(lyra(), 1, dir_vs.obj_oid), names);
        EXPECT_EQ(server().get_count("/cltxt/"), gets);
        if (c.hijacked)
            EXPECT_EQ(read(in_view(p)), "hijacked " + c.name);
        else
            EXPECT_FALSE(exists(in_view(p)));
    }
}

// A hijacked file checked out without preserve-hijack gives way to the
// checked-out version: the copy replaces it and the mark goes. When the
// version cannot be had, nothing changes: the mark and the user's bytes
// stay, and no file is left beside it.
TEST_F(CheckinCheckout, CheckoutReplacesAHijackedFileOrChangesNothing)
{
    struct Case {
        std::string name;
        bool server_has_version;
    };
    const std::string dir = alpha().tag + "/src";
    const Case cases[] = {{"main.c", true}, {"util.h", false}};
    unsigned n = 50;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = dir + "/" + c.name;
        view_fhandle_t dir_fh;
        resolve(dir, &dir_fh);
        const view_vstat_t vs = resolve(p);
        ASSERT_EQ(ns_hijack_by_fh(&dir_fh, c.name.c_str(), &vs), 0);
        write_view_file(p, "hijacked " + c.name);
        ASSERT_FALSE(HasFatalFailure());
        const std::string co = new_oid(n++);
        uint64_t size = 0;
        if (c.server_has_version) {
            server().edit_model([&](korvid_sim::SimViewModel &m) {
                m.change_object(m.dir_of_path(dir), c.name, [&](korvid_sim::SimEntry &e) {
                    e.obj.oid = co;
                    e.obj.checked_out = true;
                    size = e.obj.size;
                });
            });
        }

        Reply reply = run_op(checkout_xml(p, alpha().replica, co));
        std::vector<std::string> hijacks;
        ASSERT_EQ(ns_view_get_hijacks(&hijacks), 0);
        const bool marked = std::any_of(hijacks.begin(), hijacks.end(), [&](const std::string &h) {
            return h.find("src/" + c.name) != std::string::npos;
        });
        if (c.server_has_version) {
            ASSERT_EQ(reply.status(), 0) << last_response();
            EXPECT_EQ(read(in_view(p)), korvid_sim::sim_cltxt_bytes(co, size));
            struct stat st;
            ASSERT_EQ(::lstat(in_view(p).c_str(), &st), 0);
            EXPECT_NE(st.st_mode & S_IWUSR, 0u);
            EXPECT_FALSE(marked);
        } else {
            EXPECT_NE(reply.status(), 0) << last_response();
            EXPECT_EQ(read(in_view(p)), "hijacked " + c.name);
            EXPECT_TRUE(marked);
        }
    }
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(in_view(dir)))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"main.c", "util.h"}));
}

// After a name-space change the directory is read again; a surgical
// caller also brings the directory's load scope up to date; a directory the
// view database does not know is row 102.
TEST_F(CheckinCheckout, NamespaceChangeDirUpdate)
{
    struct Case {
        size_t vob;
        std::string path;
        bool surgical;
    };
    const Case cases[] = {{0, alpha().tag + "/src", true},
                          {1, fixture_vobs()[1].tag + "/docs", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        view_fhandle_t fh;
        const view_vstat_t vs = resolve(c.path, &fh);
        char oid[TBS_UUID_STR_SIZE];
        tbs_oid_to_str(&vs.obj_oid, oid);
        const int reads = rpc_naming(kContentsRpc, oid);
        const int syncs = server().rpc_count(kSyncRpc);
        DirUpdateProbe op;
        op.namespace_change_dir_update(fh.vob, fh.dbid, c.path, c.surgical);
        EXPECT_EQ(op.get_status(), 0) << op.get_status_message();
        EXPECT_EQ(rpc_naming(kContentsRpc, oid), reads + 1);
        EXPECT_EQ(server().rpc_count(kSyncRpc), syncs + (c.surgical ? 1 : 0));
    }

    view_fhandle_t fh;
    resolve(alpha().tag, &fh);
    DirUpdateProbe unknown;
    unknown.namespace_change_dir_update(fh.vob, 999999, "/alpha/gone", true);
    EXPECT_NE(unknown.get_status(), 0);
    EXPECT_EQ(unknown.get_status_message(),
              "Readdir on \"/alpha/gone\" after namespace change operation failed");
}

} // namespace
} // namespace clientops_test
