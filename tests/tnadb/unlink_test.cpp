// Unlinking names and disposing of containers, over a fresh database and the
// recording name-space fake. Container files must change only after the
// commit of the transaction that dropped their object.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dbengine/eng_io.h"
#include "ks/base_capture.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_storage.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "tnadb_fake_ns.h"
#include "tbs/tbs_status.h"
#include "tnadb_fixture.h"

namespace tnadbtest
{
namespace
{

tbs_oid_t oid_of(uint32_t n)
{
    tbs_oid_t o;
    std::memset(&o, 0, sizeof o);
    o.time_low = n;
    o.node[2] = 0x42;
    return o;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool has(const std::vector<std::string> &v, const std::string &s)
{
    for (const std::string &x : v)
        if (x == s)
            return true;
    return false;
}

bool later(const ks_timeval_t &a, const ks_timeval_t &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

int unlink_busy(const char *)
{
    errno = EBUSY;
    return -1;
}

// A view-object directory (a VOB directory with its view record) holding the
// objects under test.
class UnlinkTest : public ViewDbTest
{
  protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create();
        ASSERT_EQ(tarn_storage_init(), 0);
        reset_fake();
        std::memset(&uuid_, 0, sizeof uuid_);
        uuid_.node[5] = 9;
        vob_ = make_vob(uuid_, "/vobs/u");
        ASSERT_EQ(tna_db_trans_start(1), 0);
        ASSERT_EQ(tna_db_vob_create(&uuid_, "host:/vobs/u", &vob_dbid_), 0);
        tbs_fstat_db_t f = attrs(TBS_FTYPE_DIR, 2);
        f.size = 1000;
        ASSERT_EQ(tna_db_inode_create(vob_dbid_, &root_oid_, &f, 2, &root_dbid_, nullptr), 0);
        ASSERT_EQ(tna_db_dir_create(root_dbid_), 0);
        ASSERT_EQ(tna_db_trans_end(1), 0);
        dir_ = make_obj(vob_, root_dbid_, root_oid_, 2);
        clear_calls();
    }
    void TearDown() override
    {
        tarn_storage_set_unlink(nullptr);
        eio_fault_reset();
        reset_fake();
        ViewDbTest::TearDown();
    }
    static tbs_fstat_db_t attrs(uint32_t type, uint32_t nlink)
    {
        tbs_fstat_db_t f{};
        f.type = static_cast<decltype(f.type)>(type);
        f.mode = 0644;
        f.nlink = nlink;
        f.mtime = {1000, 0};
        f.ctime = {1000, 0};
        return f;
    }
    // An object of type (0: a white-out) named name in dir_dbid; files get a
    // container file, private directories their DB_DIR. Returns its dbid.
    uint32_t add(const char *name, uint32_t type, vob_mtype_t mtype = 19, uint32_t dir_dbid = 0)
    {
        if (dir_dbid == 0)
            dir_dbid = root_dbid_;
        EXPECT_EQ(tna_db_trans_start(1), 0);
        uint32_t dbid = 0;
        tbs_fstat_db_t df, of;
        if (type != 0) {
            tbs_oid_t oid = oid_of(++next_oid_);
            tbs_fstat_db_t f = attrs(type, type == TBS_FTYPE_DIR ? 1 : 0);
            EXPECT_EQ(tna_db_inode_create(vob_dbid_, &oid, &f, mtype, &dbid, nullptr), 0);
            if (type == TBS_FTYPE_DIR) {
                EXPECT_EQ(tna_db_dir_create(dbid), 0);
            }
            if (type == TBS_FTYPE_REG) {
                char c[1024];
                EXPECT_EQ(tarn_storage_create(&root_oid_, &oid, name, dbid, c, sizeof c), 0);
                EXPECT_EQ(tna_db_inode_write_text(dbid, c), 0);
                korvid_test::write_file(std::string(".s/") + c, "data");
            }
            if (type == TBS_FTYPE_LNK) {
                EXPECT_EQ(tna_db_inode_write_text(dbid, "../target"), 0);
            }
        }
        EXPECT_EQ(tna_db_link(dir_dbid, name, dbid, dbid != 0 ? 0x1000u : 0x1400u, &df, &of, 0,
                              nullptr, nullptr),
                  0);
        EXPECT_EQ(tna_db_trans_end(1), 0);
        return dbid;
    }
    tbs_fstat_db_t read(uint32_t dbid, uint32_t *vob = nullptr)
    {
        tbs_fstat_db_t f{};
        EXPECT_EQ(tna_db_trans_start(0), 0);
        EXPECT_EQ(tna_db_inode_read(dbid, nullptr, nullptr, &f, nullptr, vob), 0);
        tna_db_trans_end(0);
        return f;
    }
    int inode_status(uint32_t dbid)
    {
        EXPECT_EQ(tna_db_trans_start(0), 0);
        int rc = tna_db_inode_read(dbid, nullptr, nullptr, nullptr, nullptr, nullptr);
        tna_db_trans_end(0);
        return rc;
    }
    std::string container(uint32_t dbid)
    {
        char t[1024] = "";
        EXPECT_EQ(tna_db_trans_start(0), 0);
        EXPECT_EQ(tna_db_inode_read_text(dbid, t, sizeof t), 0);
        tna_db_trans_end(0);
        return std::string(".s/") + t;
    }
    int lookup(const char *name)
    {
        uint32_t obj = 0, state = 0;
        EXPECT_EQ(tna_db_trans_start(0), 0);
        int rc = tna_db_dir_entry_lookup(root_dbid_, name, &obj, &state);
        tna_db_trans_end(0);
        return rc;
    }
    int stranded()
    {
        std::vector<uint32_t> ids(100);
        int found = 0;
        EXPECT_EQ(tna_db_trans_start(0), 0);
        EXPECT_EQ(tna_db_inode_inventory(0, nullptr, ids.data(), 100, &found, 1), 0);
        tna_db_trans_end(0);
        return found;
    }

    tbs_uuid_t uuid_;
    view_vob *vob_ = nullptr;
    uint32_t vob_dbid_ = 0;
    tbs_oid_t root_oid_ = oid_of(1);
    uint32_t root_dbid_ = 0;
    uint32_t next_oid_ = 100;
    obj_entry *dir_ = nullptr;
};

// One table over the kinds of names: what goes, what the directory keeps,
// which callbacks are made.
TEST_F(UnlinkTest, LastNameOfEachKind)
{
    struct Case {
        const char *name;
        uint32_t type; // 0: white-out
        unsigned flags;
        bool special;
    } cases[] = {
        {"file", TBS_FTYPE_REG, 0, false},          {"subdir", TBS_FTYPE_DIR, 0, false},
        {"symlink", TBS_FTYPE_LNK, 0, false},       {"whiteout", 0, 0x1400, false},
        {"special", TBS_FTYPE_REG, 0x201800, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t obj = add(c.name, c.type);
        std::string file = c.type == TBS_FTYPE_REG ? container(obj) : "";
        tbs_fstat_db_t before = read(root_dbid_);
        clear_calls();
        ks_base_test::Capture capture;
        ASSERT_EQ(tarn_db_unlink_entry(nullptr, c.name, dir_, c.flags, 1), 0);
        EXPECT_EQ(capture.text(), "");
        EXPECT_EQ(lookup(c.name), 1002);
        if (obj != 0) {
            EXPECT_EQ(inode_status(obj), 1087);
        }
        if (!file.empty()) {
            EXPECT_FALSE(exists(file));
        }
        EXPECT_EQ(stranded(), 0);
        tbs_fstat_db_t after = read(root_dbid_);
        const int64_t less = c.special ? 0 : static_cast<int64_t>(std::strlen(c.name)) + 43;
        EXPECT_EQ(after.size, before.size - less);
        EXPECT_EQ(after.nlink, before.nlink - (c.type == TBS_FTYPE_DIR ? 1u : 0u));
        EXPECT_TRUE(later(after.mtime, before.mtime));
        EXPECT_EQ(after.ctime.tv_sec, after.mtime.tv_sec);
        EXPECT_EQ(after.ctime.tv_usec, after.mtime.tv_usec);

        std::vector<std::string> names = call_names();
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front(), "lookup_view_rm");
        EXPECT_EQ(calls_of("lookup_view_rm")[0].flags,
                  c.special ? ((c.flags & 0x200820u) | 0x1400u) : 0u);
        EXPECT_EQ(names.back(), "fstat_cache_update_obj");
        FakeCall update = calls_of("fstat_cache_update_obj")[0];
        EXPECT_EQ(update.obj, dir_);
        EXPECT_EQ(update.fstat.size, after.size);
        std::vector<FakeCall> located = calls_of("locate_cache_update");
        if (obj != 0) {
            ASSERT_EQ(located.size(), 1u);
            EXPECT_EQ(located[0].dbid, obj);
            EXPECT_FALSE(located[0].has_fstat); // gone
        } else {
            EXPECT_TRUE(located.empty());
        }
        EXPECT_FALSE(has(names, "lookup_invalidate"));
        EXPECT_FALSE(has(names, "fstat_get")); // a view-object directory has its own times
    }
}

// One of two names only lowers the count and refreshes the change time.
TEST_F(UnlinkTest, OneOfTwoHardLinks)
{
    uint32_t obj = add("a", TBS_FTYPE_REG);
    std::string file = container(obj);
    ASSERT_EQ(tna_db_trans_start(1), 0);
    tbs_fstat_db_t df, of;
    ASSERT_EQ(tna_db_link(root_dbid_, "b", obj, 0x1000, &df, &of, 0, nullptr, nullptr), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    tbs_fstat_db_t before = read(obj);
    ASSERT_EQ(before.nlink, 2u);
    clear_calls();
    ASSERT_EQ(tarn_db_unlink_entry(nullptr, "a", dir_, 0, 1), 0);
    tbs_fstat_db_t after = read(obj);
    EXPECT_EQ(after.nlink, 1u);
    EXPECT_TRUE(later(after.ctime, before.ctime));
    EXPECT_TRUE(exists(file));
    std::vector<FakeCall> located = calls_of("locate_cache_update");
    ASSERT_EQ(located.size(), 1u);
    EXPECT_TRUE(located[0].has_fstat);
    EXPECT_EQ(located[0].fstat.nlink, 1u);
    // The last name takes the object with it.
    ASSERT_EQ(tarn_db_unlink_entry(nullptr, "b", dir_, 0, 1), 0);
    EXPECT_EQ(inode_status(obj), 1087);
    EXPECT_FALSE(exists(file));
}

// Failures: quiet statuses print nothing; every failure invalidates the name
// and changes nothing.
TEST_F(UnlinkTest, FailuresInvalidateAndOnlyLoudOnesPrint)
{
    uint32_t sub = add("full", TBS_FTYPE_DIR);
    add("inside", TBS_FTYPE_REG, 19, sub);
    ASSERT_EQ(read(sub).nlink, 2u);
    add("kept", TBS_FTYPE_REG);
    struct Case {
        const char *name;
        bool recovering;
        int rc;
        bool printed;
    } cases[] = {
        {"full", false, 1085, false},
        {"kept", true, 1022, false},
        {"absent", false, 1002, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tbs_fstat_db_t before = read(root_dbid_);
        clear_calls();
        const char saved = db_state[0];
        if (c.recovering)
            db_state[0] = 'r';
        ks_base_test::Capture capture;
        EXPECT_EQ(tarn_db_unlink_entry(nullptr, c.name, dir_, 0, 1), c.rc);
        db_state[0] = saved;
        if (c.printed)
            EXPECT_NE(capture.text().find(std::string("View_db_unlink of ") + c.name + " in "),
                      std::string::npos);
        else
            EXPECT_EQ(capture.text(), "");
        std::vector<FakeCall> inv = calls_of("lookup_invalidate");
        ASSERT_EQ(inv.size(), 1u);
        EXPECT_EQ(inv[0].obj, dir_);
        EXPECT_EQ(inv[0].name, c.name);
        if (c.rc != 1002) {
            EXPECT_EQ(lookup(c.name), 0);
        }
        tbs_fstat_db_t after = read(root_dbid_);
        EXPECT_EQ(after.size, before.size);
        EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
        EXPECT_EQ(after.mtime.tv_usec, before.mtime.tv_usec);
    }
    // A directory without a view object.
    obj_entry *bare = make_obj(vob_, 7, oid_of(7), 2);
    ks_base_test::Capture capture;
    EXPECT_EQ(tarn_db_unlink_entry(nullptr, "x", bare, 0, 1), 1002);
    EXPECT_NE(capture.text().find("View_db_unlink of x in "), std::string::npos);
}

// A VOB directory's time: fetched before an own transaction; inside a
// caller's transaction it is what the caller passes (or what the cache
// holds), never a fetch that would nest.
TEST_F(UnlinkTest, DirectoryTimeNeverFetchedInsideATransaction)
{
    obj_entry *vdir = make_obj(vob_, 5, root_oid_, 2);
    dir_->cover_obj = vdir;
    vdir->cover_obj = dir_;
    const ks_timeval_t future = {static_cast<int32_t>(time(nullptr) + 100000), 0};
    for (const char *name : {"own", "cached", "at"})
        add(name, TBS_FTYPE_REG);
    tbs_fstat_db_t vob_attrs{};
    vob_attrs.type = TBS_FTYPE_DIR;

    // Own transaction: fetched first; the VOB's time lies ahead, so it wins.
    vob_attrs.mtime = future;
    set_attrs(vdir, vob_attrs);
    clear_calls();
    ASSERT_EQ(tarn_db_unlink_entry(nullptr, "own", vdir, 0, 1), 0);
    std::vector<std::string> names = call_names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "lookup_view_rm");
    EXPECT_EQ(names[1], "fstat_get");
    EXPECT_EQ(read(root_dbid_).mtime.tv_sec, future.tv_sec);

    // Inside a transaction: what the cache holds ...
    const ks_timeval_t t1 = {future.tv_sec + 50, 0};
    vob_attrs.mtime = t1;
    clear_calls();
    ASSERT_EQ(tna_db_trans_start(1), 0);
    set_attrs(vdir, vob_attrs);
    ASSERT_EQ(tarn_db_unlink_entry(nullptr, "cached", vdir, 0, 0), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    EXPECT_EQ(read(root_dbid_).mtime.tv_sec, t1.tv_sec);

    // ... or, with nothing cached (a fetch would read the database and
    // nest), the caller's time.
    const ks_timeval_t t2 = {future.tv_sec + 90, 0};
    forget_attrs(vdir);
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tarn_db_unlink_entry_at(nullptr, "at", vdir, 0, 0, &t2), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    EXPECT_EQ(read(root_dbid_).mtime.tv_sec, t2.tv_sec);
    EXPECT_FALSE(has(call_names(), "fstat_get"));
    EXPECT_EQ(lookup("cached"), 1002);
    EXPECT_EQ(lookup("at"), 1002);
}

// Neither an abort nor a failed commit after the container step touches the
// file: the object and its file stay together, the dropped work never runs
// later, and the caches hear nothing but the invalidation.
TEST_F(UnlinkTest, AbortOrFailedCommitKeepsObjectAndFile)
{
    enum Mode { ABORT, FAILED_COMMIT, OWN_FAILED_COMMIT };
    for (Mode mode : {ABORT, FAILED_COMMIT, OWN_FAILED_COMMIT}) {
        SCOPED_TRACE(mode);
        uint32_t obj = add("doomed", TBS_FTYPE_REG);
        std::string file = container(obj);
        clear_calls();
        if (mode == OWN_FAILED_COMMIT) {
            eio_fault_set(EIO_OP_WRITE, 1, EIO_FAULT_FAIL, EIO, true);
            EXPECT_EQ(tarn_db_unlink_entry(nullptr, "doomed", dir_, 0, 1), TBS_ST_EIO);
            eio_fault_reset();
            EXPECT_EQ(call_names(),
                      (std::vector<std::string>{"lookup_view_rm", "lookup_invalidate"}));
        } else {
            ASSERT_EQ(tna_db_trans_start(1), 0);
            ASSERT_EQ(tarn_db_unlink_entry_at(nullptr, "doomed", dir_, 0, 0, nullptr), 0);
            EXPECT_TRUE(exists(file)); // not before the commit
            if (mode == FAILED_COMMIT) {
                eio_fault_set(EIO_OP_WRITE, 1, EIO_FAULT_FAIL, EIO, true);
                EXPECT_EQ(tna_db_trans_end(1), TBS_ST_EIO);
                eio_fault_reset();
            } else {
                tna_db_trans_abort(1);
            }
        }
        EXPECT_TRUE(calls_of("fstat_cache_update_obj").empty());
        EXPECT_TRUE(calls_of("locate_cache_update").empty());
        uint32_t vob = 0;
        EXPECT_EQ(read(obj, &vob).nlink, 1u);
        EXPECT_EQ(vob, vob_dbid_); // not stranded
        EXPECT_EQ(lookup("doomed"), 0);
        EXPECT_TRUE(exists(file));
        ASSERT_EQ(tna_db_trans_start(1), 0);
        ASSERT_EQ(tna_db_trans_end(1), 0);
        EXPECT_TRUE(exists(file));
        // Done properly, it goes.
        ASSERT_EQ(tarn_db_unlink_entry(nullptr, "doomed", dir_, 0, 1), 0);
        EXPECT_FALSE(exists(file));
        EXPECT_EQ(inode_status(obj), 1087);
    }
}

// An unlink inside its caller's transaction tells the caches at that
// transaction's commit, not before: the directory's attributes and the
// object gone, as the database then holds them.
TEST_F(UnlinkTest, CachesHearOfAnUnlinkInTheCallersTransactionAtItsCommit)
{
    uint32_t obj = add("doomed", TBS_FTYPE_REG);
    clear_calls();
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tarn_db_unlink_entry_at(nullptr, "doomed", dir_, 0, 0, nullptr), 0);
    EXPECT_EQ(call_names(), (std::vector<std::string>{"lookup_view_rm"}));
    ASSERT_EQ(tna_db_trans_end(1), 0);
    const auto located = calls_of("locate_cache_update");
    ASSERT_EQ(located.size(), 1u);
    EXPECT_EQ(located[0].dbid, obj);
    EXPECT_FALSE(located[0].has_fstat);
    const auto dir = calls_of("fstat_cache_update_obj");
    ASSERT_EQ(dir.size(), 1u);
    EXPECT_EQ(dir[0].obj, dir_);
    const tbs_fstat_db_t stored = read(root_dbid_);
    EXPECT_EQ(std::memcmp(&dir[0].fstat, &stored, sizeof stored), 0);
}

// A container in use leaves its inode stranded for a day; the scrubber keeps
// it while the file is busy and clears it once the file can go.
TEST_F(UnlinkTest, InUseContainerIsStrandedAndScrubbed)
{
    uint32_t obj = add("busy", TBS_FTYPE_REG);
    std::string file = container(obj);
    tarn_storage_set_unlink(unlink_busy);
    ks_base_test::Capture capture;
    ASSERT_EQ(tarn_db_unlink_entry(nullptr, "busy", dir_, 0, 1), 0);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(lookup("busy"), 1002);
    uint32_t vob = 1;
    tbs_fstat_db_t f = read(obj, &vob);
    EXPECT_EQ(vob, 0u);
    const long now = time(nullptr);
    EXPECT_GE(f.xtime.tv_sec, now + 86400 - 60);
    EXPECT_LE(f.xtime.tv_sec, now + 86400 + 60);
    EXPECT_TRUE(exists(file));
    EXPECT_TRUE(tarn_db_scrubber_scheduled());
    tarn_db_scrub_stranded(nullptr); // still busy, before its deadline
    EXPECT_EQ(stranded(), 1);
    EXPECT_TRUE(tarn_db_scrubber_scheduled());
    tarn_storage_set_unlink(nullptr);
    tarn_db_scrub_stranded(nullptr);
    EXPECT_EQ(stranded(), 0);
    EXPECT_EQ(inode_status(obj), 1087);
    EXPECT_FALSE(exists(file));
}

// A process that dies between the commit and the removal leaves a stranded
// inode and its file; the scrubber clears both.
int unlink_and_die(const char *)
{
    _exit(0);
}

TEST_F(UnlinkTest, DeathAfterCommitLeavesWorkForTheScrubber)
{
    uint32_t obj = add("victim", TBS_FTYPE_REG);
    std::string file = container(obj);
    ASSERT_EQ(tna_db_close_db(), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        int created = 0;
        if (tarn_db_init(&created) != 0)
            _exit(2);
        tarn_storage_set_unlink(unlink_and_die);
        tarn_db_unlink_entry(nullptr, "victim", dir_, 0, 1);
        _exit(3); // the removal was never tried
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The run did not sync: opening goes through recovery, whose reload
    // keeps the records (a stand-in here) before the engine opens them.
    tarn_db_set_reformat([](int) { return tna_db_state_change('i'); });
    int created = 0;
    ASSERT_EQ(tarn_db_init(&created), 0);
    EXPECT_EQ(lookup("victim"), 1002);
    EXPECT_EQ(stranded(), 1);
    EXPECT_TRUE(exists(file));
    tarn_db_scrub_stranded(nullptr);
    EXPECT_EQ(stranded(), 0);
    EXPECT_EQ(inode_status(obj), 1087);
    EXPECT_FALSE(exists(file));
}

// Directories: a private directory's container goes after the commit; one
// with entries refuses.
TEST_F(UnlinkTest, ContainerDirectoryRemovedAfterCommit)
{
    uint32_t sub = add("withdir", TBS_FTYPE_DIR);
    ASSERT_EQ(mkdir(".s/00001/subdir", 0777), 0);
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tna_db_inode_write_text(sub, "00001/subdir"), 0);
    ASSERT_EQ(tarn_db_remove_container_of(nullptr, nullptr, sub, TBS_FTYPE_DIR, 0), 0);
    EXPECT_TRUE(exists(".s/00001/subdir"));
    ASSERT_EQ(tna_db_trans_end(1), 0);
    EXPECT_FALSE(exists(".s/00001/subdir"));
    EXPECT_EQ(inode_status(sub), 1087);

    uint32_t full = add("full", TBS_FTYPE_DIR);
    add("child", TBS_FTYPE_LNK, 19, full);
    ASSERT_EQ(tna_db_trans_start(1), 0);
    EXPECT_EQ(tarn_db_remove_container_of(nullptr, nullptr, full, TBS_FTYPE_DIR, 0), 1085);
    tna_db_trans_abort(1);
    EXPECT_EQ(inode_status(full), 0);
}

// Recovery into lost+found: the name is known inside the transaction, the
// file moves only with the commit, and never over an existing file.
TEST_F(UnlinkTest, LostFoundMoveFollowsTheCommit)
{
    uint32_t a = add("lf", TBS_FTYPE_REG);
    std::string file = container(a);
    std::string leaf = file.substr(file.rfind('/') + 1);
    char name[1024] = "junk";
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tarn_db_remove_container_of(name, nullptr, a, TBS_FTYPE_REG, 0), 0);
    EXPECT_EQ(std::string(name), ".s/lost+found/" + leaf);
    EXPECT_TRUE(exists(file));
    tna_db_trans_abort(1);
    EXPECT_EQ(std::string(name), "");
    EXPECT_TRUE(exists(file));
    EXPECT_FALSE(exists(".s/lost+found/" + leaf));
    EXPECT_EQ(inode_status(a), 0);

    // The planned name taken meanwhile: the file gets a fresh one instead.
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tarn_db_remove_container_of(name, nullptr, a, TBS_FTYPE_REG, 0), 0);
    ASSERT_EQ(mkdir(".s/lost+found", 0777), 0);
    korvid_test::write_file(".s/lost+found/" + leaf, "someone else's");
    ASSERT_EQ(tna_db_trans_end(1), 0);
    EXPECT_EQ(korvid_test::read_file(".s/lost+found/" + leaf), "someone else's");
    std::string moved = name;
    ASSERT_NE(moved, ".s/lost+found/" + leaf);
    EXPECT_EQ(moved.rfind(".s/lost+found/", 0), 0u);
    EXPECT_EQ(korvid_test::read_file(moved), "data");
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(inode_status(a), 1087);
}

} // namespace
} // namespace tnadbtest
