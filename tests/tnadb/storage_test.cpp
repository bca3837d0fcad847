// Container storage in a view storage directory of its own.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/base_capture.h"
#include "ks/ntsd.h"
#include "odfs/tnadb/tarn_storage.h"
#include "tnadb_fake_ns.h"
#include "tnadb_fixture.h"

namespace tnadbtest {
namespace {

using korvid_test::read_file;
using korvid_test::write_file;

// Exercises container storage with real files below .s and checks the outcome through stat, file
// contents and captured messages. StorageTest makes the buckets and a fixed oid; ContainerTest
// adds the two identities involved, the agent's and the caller's. The plain create, remove and
// remove_dir calls use names relative to .s, while the container calls take paths that include it.
// Four statuses recur: 1052 for a missing path, 1063 for a refused one, 1067 for a name already
// taken and 1008 for an unexpected file type. The unlink hook and agent credentials outlive a
// test, so teardown resets both.
class StorageTest : public ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        ASSERT_EQ(tarn_storage_init(), 0);
        // Clearing the whole oid first leaves time_low as its one nonzero part, so its hash, and
        // with it the bucket, is the same in each test.
        std::memset(&oid_, 0, sizeof oid_);
        oid_.time_low = 77;
    }
    void TearDown() override
    {
        tarn_storage_set_unlink(nullptr);
        set_my_creds(nullptr);
        ViewDbTest::TearDown();
    }
    tbs_oid_t oid_;
};

// Goes through the NT form: the uid becomes an NT SID in a local buffer, which is then converted
// to the library's own type and returned by value.
credutl_sid_t uid_sid(uint32_t uid)
{
    unsigned char nt[CREDUTL_NT_SID_BUF_SIZE] = {0};
    ntsd_uid_to_sid(uid, nt);
    credutl_sid_t s;
    credutl_nt_sid_to_sid(nt, &s);
    return s;
}

// The group counterpart of uid_sid(); user and group ids are mapped by different calls, so equal
// numbers must go through the matching helper.
credutl_sid_t gid_sid(uint32_t gid)
{
    unsigned char nt[CREDUTL_NT_SID_BUF_SIZE] = {0};
    ntsd_gid_to_sid(gid, nt);
    credutl_sid_t s;
    credutl_nt_sid_to_sid(nt, &s);
    return s;
}

// Container operations: the owner is the agent's user (the fake's), the group
// the caller's; a privileged test process can give away its group.
class ContainerTest : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        // An existing system group stands in for the product group.
        ASSERT_EQ(ntregy_set_param(NTREGY_QuorvelGroupName, "adm", nullptr), 0);
        // An unprivileged process can hand a file just to groups it belongs to, so it uses its
        // own; root uses group 1, which lets the tests tell the caller's group from the agent's
        // unless root's group is itself 1.
        group_ = getuid() == 0 ? 1 : getgid();
        std::memset(&mine_, 0, sizeof mine_);
        // Files made by the test belong to the process's real user, so the agent's identity has to
        // be that user for the ownership checks to hold.
        mine_.user = uid_sid(getuid());
        mine_.group = gid_sid(getgid());
        set_my_creds(&mine_);
        std::memset(&caller_, 0, sizeof caller_);
        caller_.user = uid_sid(4242); // never the owner
        caller_.group = gid_sid(group_);
    }
    // Returns the permission bits including set-id and sticky, or -1 for a path that lstat cannot
    // read, which equals no real mode. A symbolic link is not followed.
    static int mode_of(const char *p)
    {
        struct stat st;
        return lstat(p, &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    uint32_t group_ = 0;
    credutl_sid_credentials_t mine_, caller_;
};

// There are 57 buckets, 00000 to 00056; ContainerNames uses the same 57 as the modulus of its
// bucket number.
TEST_F(StorageTest, BucketsAndNameLimit)
{
    struct stat st;
    EXPECT_EQ(stat(".s/00000", &st), 0);
    EXPECT_EQ(stat(".s/00056", &st), 0);
    EXPECT_NE(stat(".s/00057", &st), 0);
    EXPECT_GE(tarn_storage_name_limit(), 255);
    EXPECT_EQ(tarn_storage_init(), 0); // existing buckets are fine
}

TEST_F(StorageTest, ContainerNames)
{
    char a[64], b[64];
    // Two calls with identical arguments must still give different names, which is what the
    // counter part provides.
    ASSERT_EQ(tarn_storage_create(&oid_, &oid_, "cow", 0x80000abcu, a, sizeof a), 0);
    ASSERT_EQ(tarn_storage_create(&oid_, &oid_, "cow", 0x80000abcu, b, sizeof b), 0);
    std::string sa = a, sb = b;
    char bucket[8];
    // Five digits and a slash make the six characters compared below; the array of eight also
    // holds the terminator.
    std::snprintf(bucket, sizeof bucket, "%05u/", tbs_oid_to_hash32(&oid_) % 57);
    EXPECT_EQ(sa.substr(0, 6), bucket);
    // The number follows the bucket as eight hex digits without a prefix, and the given suffix
    // ends the name.
    EXPECT_EQ(sa.substr(6, 8), "80000abc");
    EXPECT_EQ(sa.substr(sa.size() - 3), "cow");
    EXPECT_NE(sa, sb); // the counter part differs
    // A final '.' becomes '!'.
    ASSERT_EQ(tarn_storage_create(&oid_, &oid_, "name.", 0x80000001u, a, sizeof a), 0);
    EXPECT_EQ(a[std::strlen(a) - 1], '!');
    // 20 bytes are refused; 21 hold at most 20 characters.
    errno = 0;
    EXPECT_EQ(tarn_storage_create(&oid_, &oid_, "x", 1, a, 20), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // With an empty suffix a name takes 6 characters of bucket, 8 of number and 6 of counter: 20,
    // plus the terminator makes 21. That is the smallest buffer accepted, and "x" gets no room in
    // it.
    ASSERT_EQ(tarn_storage_create(&oid_, &oid_, "x", 1, a, 21), 0);
    EXPECT_LE(std::strlen(a), 20u);
    // A name an existing container holds (one of an earlier process, whose
    // counter ran where this one's does) is passed over, not refused.
    ASSERT_EQ(tarn_storage_create(&oid_, &oid_, "", 2, a, sizeof a), 0);
    // The first 14 characters are bucket and number; with an empty suffix the rest is the counter
    // alone, read as hex.
    unsigned long counter = std::stoul(std::string(a + 14), nullptr, 16);
    char next[64];
    // Occupies the next three names. If a ended in 00000a, files now exist for 0b, 0c and 0d, and
    // the next call must return 0e. This holds while nothing else in the process draws from the
    // counter.
    for (unsigned long i = 1; i <= 3; i++) {
        std::snprintf(next, sizeof next, "%.14s%06lx", a, counter + i);
        write_file(std::string(".s/") + next, "data");
    }
    ASSERT_EQ(tarn_storage_create(&oid_, &oid_, "", 2, b, sizeof b), 0);
    std::snprintf(next, sizeof next, "%.14s%06lx", a, counter + 4);
    EXPECT_STREQ(next, b);
}

// Stands in for unlink and fails with EACCES without touching the file, as for a container in use
// elsewhere.
int unlink_in_use(const char *)
{
    errno = EACCES;
    return -1;
}

// Removing something absent counts as success, so a removal can be repeated. The refused c2 stays
// on disk, which is what makes the directory non-empty for the next check.
TEST_F(StorageTest, RemoveFilesAndDirectories)
{
    write_file(".s/00001/c1", "x");
    EXPECT_EQ(tarn_storage_remove("00001/c1"), 0);
    EXPECT_EQ(tarn_storage_remove("00001/c1"), 0); // absent: success
    // A container held open elsewhere answers "access refused".
    write_file(".s/00001/c2", "x");
    tarn_storage_set_unlink(unlink_in_use);
    EXPECT_EQ(tarn_storage_remove("00001/c2"), 1063);
    tarn_storage_set_unlink(nullptr);
    EXPECT_EQ(tarn_storage_remove_dir("00001"), 1); // not empty
    EXPECT_EQ(tarn_storage_remove("00001/c2"), 0);
    EXPECT_EQ(tarn_storage_remove_dir("00001"), 0);
    EXPECT_EQ(tarn_storage_remove_dir("00001"), 0); // absent
    errno = 0;
    // A name of 1100 characters is refused with -1 and errno, distinct from the 1 that reports a
    // directory with entries.
    EXPECT_EQ(tarn_storage_remove_dir(std::string(1100, 'd').c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// A path is refused when it starts with a slash or backslash, or when one whole component is "..",
// with either character as separator. Names that merely begin with dots, such as "..b" or "...",
// are accepted.
TEST_F(StorageTest, PathsOutsideTheViewAreRefused)
{
    const struct {
        const char *path;
        int rc;
    } cases[] = {{"a/b", 0},          {"/etc/passwd", 1063}, {"\\x", 1063},   {"..", 1063},
                 {"a/../b", 1063},    {"a\\..\\b", 1063},    {"a/..b", 0},    {"...", 0},
                 {"a/b/..", 1063}};
    for (const auto &c : cases) EXPECT_EQ(tarn_storage_check_path(c.path), c.rc) << c.path;
    // One call has the bad path as its source and the other as its target, so both arguments are
    // shown to be checked.
    EXPECT_EQ(tarn_storage_rename_container(nullptr, "../x", "y"), 1063);
    EXPECT_EQ(tarn_storage_replace_container(nullptr, "x", "/y"), 1063);
}

// Rename refuses an existing target and leaves both files alone, whereas replace overwrites it and
// the source name disappears.
TEST_F(StorageTest, RenameAndReplace)
{
    write_file(".s/00002/from", "new");
    write_file(".s/00002/to", "old");
    EXPECT_EQ(tarn_storage_rename_container(nullptr, ".s/00002/from", ".s/00002/to"), 1067);
    EXPECT_EQ(tarn_storage_rename_container(nullptr, ".s/00002/missing", ".s/00002/x"), 1052);
    ASSERT_EQ(tarn_storage_replace_container(nullptr, ".s/00002/from", ".s/00002/to"), 0);
    EXPECT_EQ(read_file(".s/00002/to"), "new");
    EXPECT_NE(access(".s/00002/from", F_OK), 0);
    ASSERT_EQ(tarn_storage_rename_container(nullptr, ".s/00002/to", ".s/00002/moved"), 0);
    EXPECT_EQ(read_file(".s/00002/moved"), "new");
    // A target of another kind is not replaced.
    ASSERT_EQ(mkdir(".s/00002/dir", 0777), 0);
    // Starts collecting messages here, so that the text searched below comes from the calls that
    // follow.
    ks_base_test::Capture capture;
    EXPECT_EQ(tarn_storage_replace_container(nullptr, ".s/00002/moved", ".s/00002/dir"), 1008);
    EXPECT_NE(capture.text().find("Unexpected file type(2) on .s/00002/dir"), std::string::npos);
    // The refusal must come before the source is moved or removed.
    EXPECT_EQ(read_file(".s/00002/moved"), "new");
}

// Covers ownership, exact modes, name collisions and the two kinds of failure. A returned name
// belongs to the caller, who releases it with free.
TEST_F(ContainerTest, CreateFilesAndDirectories)
{
    char *made = nullptr;
    ASSERT_EQ(tarn_storage_create_container(nullptr, ".s/00003/f", 0, &caller_, TBS_FTYPE_REG, 0640, &made), 0);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made, ".s/00003/f");
    std::free(made);
    struct stat st;
    ASSERT_EQ(stat(".s/00003/f", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mode must match exactly, so the process's umask must not have taken bits away.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_gid, group_);
    // Set-user-id, set-group-id and sticky bits never reach a container.
    ASSERT_EQ(tarn_storage_create_container(nullptr, ".s/00003/d", 0, &caller_, TBS_FTYPE_DIR, 07751, nullptr), 0);
    ASSERT_EQ(stat(".s/00003/d", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0751u);

    // An existing path: refused, or with unique the next free numbered name.
    EXPECT_EQ(tarn_storage_create_container(nullptr, ".s/00003/f", 0, &caller_, TBS_FTYPE_REG, 0640, &made), 1067);
    // With unique set the suffix counts up from 1; the second pass finds f.1 taken by the first
    // and goes on to f.2.
    for (const char *want : {".s/00003/f.1", ".s/00003/f.2"}) {
        made = nullptr;
        ASSERT_EQ(tarn_storage_create_container(nullptr, ".s/00003/f", 1, &caller_, TBS_FTYPE_REG, 0600, &made), 0);
        EXPECT_STREQ(made, want);
        EXPECT_EQ(mode_of(want), 0600);
        std::free(made);
    }
    ks_base_test::Capture capture;
    EXPECT_EQ(tarn_storage_create_container(nullptr, ".s/00003/x", 0, &caller_, 6, 0640, nullptr), 1008);
    EXPECT_NE(capture.text().find("Unexpected file type(6) on .s/00003/x"), std::string::npos);
    EXPECT_EQ(tarn_storage_create_container(nullptr, ".s/none/f", 0, &caller_, TBS_FTYPE_REG, 0640, nullptr), 1052);
    EXPECT_NE(capture.text().find("Unable to create file \".s/none/f\""), std::string::npos);
}

// Follows one file through a protection change and a stat, then checks protections that no longer
// agree with the file.
TEST_F(ContainerTest, ProtectAndFstat)
{
    ASSERT_EQ(tarn_storage_create_container(nullptr, ".s/00004/f", 0, &caller_, TBS_FTYPE_REG, 0644, nullptr), 0);
    write_file(".s/00004/f", "12345");
    // The set-user-id bit of 04600 is dropped, as on creation, leaving 0600.
    ASSERT_EQ(tarn_storage_protect_container(nullptr, ".s/00004/f", &caller_, 04600), 0);
    EXPECT_EQ(mode_of(".s/00004/f"), 0600);
    tbs_fstat_db_t st;
    // Filling the result with a pattern keeps fields that the call leaves unset from passing as
    // zeros.
    std::memset(&st, 0xAB, sizeof st);
    ASSERT_EQ(tarn_storage_fstat_container(nullptr, ".s/00004/f", &st), 0);
    EXPECT_EQ(st.type, TBS_FTYPE_REG);
    EXPECT_EQ(st.mode, 0600u);
    EXPECT_EQ(st.size, 5);
    EXPECT_TRUE(credutl_sid_eq(&st.usid, &mine_.user));
    EXPECT_TRUE(credutl_sid_eq(&st.gsid, &caller_.group));
    // Protections changed behind the library's back cannot be read: 1063.
    int previous = ntsd_force_sidecar(1);
    ASSERT_EQ(tarn_storage_create_container(nullptr, ".s/00004/g", 0, &caller_, TBS_FTYPE_REG, 0640, nullptr), 0);
    // Plain chmod changes the mode without going through the library, so what it recorded for 0640
    // no longer fits the file's 0604.
    ASSERT_EQ(chmod(".s/00004/g", 0604), 0);
    EXPECT_EQ(tarn_storage_fstat_container(nullptr, ".s/00004/g", &st), 1063);
    // The forced setting would otherwise carry over into later tests, so the earlier value is put
    // back.
    ntsd_force_sidecar(previous);
    ks_base_test::Capture capture;
    EXPECT_EQ(tarn_storage_fstat_container(nullptr, ".s/00004/none", &st), 1052);
    EXPECT_EQ(tarn_storage_protect_container(nullptr, ".s/00004/none", &caller_, 0600), 1052);
    EXPECT_NE(capture.text().find("Unable to access \".s/00004/none\""), std::string::npos);
}

// A read-only file and a directory with contents, including a read-only subdirectory, are both
// removed by one call each. Unlike tarn_storage_remove(), a missing path is an error here.
TEST_F(ContainerTest, RemoveByType)
{
    ASSERT_EQ(tarn_storage_create_container(nullptr, ".s/00005/f", 0, &caller_, TBS_FTYPE_REG, 0444, nullptr), 0);
    ASSERT_EQ(tarn_storage_create_container(nullptr, ".s/00005/d", 0, &caller_, TBS_FTYPE_DIR, 0755, nullptr), 0);
    write_file(".s/00005/d/inner", "x");
    ASSERT_EQ(mkdir(".s/00005/d/sub", 0555), 0);
    EXPECT_EQ(tarn_storage_remove_container(nullptr, ".s/00005/f"), 0);
    EXPECT_EQ(tarn_storage_remove_container(nullptr, ".s/00005/d"), 0);
    EXPECT_NE(access(".s/00005/f", F_OK), 0);
    EXPECT_NE(access(".s/00005/d", F_OK), 0);
    ks_base_test::Capture capture;
    EXPECT_EQ(tarn_storage_remove_container(nullptr, ".s/00005/f"), 1052);
    EXPECT_NE(capture.text().find("Unable to access \".s/00005/f\""), std::string::npos);
    // A FIFO is a type that the call does not handle; it is reported as type 6.
    ASSERT_EQ(mkfifo(".s/00005/p", 0600), 0);
    EXPECT_EQ(tarn_storage_remove_container(nullptr, ".s/00005/p"), 1008);
    EXPECT_NE(capture.text().find("Unexpected file type(6) on .s/00005/p"), std::string::npos);
}

// The rename touches the source's times and keeps its read-only attribute as
// it was: a writable container stays writable.
TEST_F(ContainerTest, RenameTouchesTimesAndKeepsReadOnly)
{
    const struct {
        const char *from, *to;
        int mode;
    } cases[] = {{".s/00006/ro", ".s/00006/ro2", 0444}, {".s/00006/rw", ".s/00006/rw2", 0644}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from);
        write_file(c.from, "x");
        // Sets the mode outright, since the one write_file leaves depends on the umask.
        ASSERT_EQ(chmod(c.from, static_cast<mode_t>(c.mode)), 0);
        // Sets both times to 1000 seconds after the epoch, so any touch to the present gives a
        // larger modification time.
        struct utimbuf old = {1000, 1000};
        ASSERT_EQ(utime(c.from, &old), 0);
        ASSERT_EQ(tarn_storage_rename_container(nullptr, c.from, c.to), 0);
        struct stat st;
        ASSERT_EQ(stat(c.to, &st), 0);
        EXPECT_GT(st.st_mtime, 1000);
        EXPECT_EQ(static_cast<int>(st.st_mode & 07777), c.mode);
        EXPECT_NE(access(c.from, F_OK), 0);
    }
}

// Runs an absolute path, a climbing one and a backslash form through the four calls that take a
// single path. Create has unique set, which must not turn the refusal into a search for another
// name.
TEST_F(ContainerTest, PathsOutsideTheViewAreRefused)
{
    tbs_fstat_db_t st;
    for (const char *p : {"/tmp/x", "a/../../x", "..\\x"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(tarn_storage_create_container(nullptr, p, 1, &caller_, TBS_FTYPE_REG, 0644, nullptr), 1063);
        EXPECT_EQ(tarn_storage_remove_container(nullptr, p), 1063);
        EXPECT_EQ(tarn_storage_protect_container(nullptr, p, &caller_, 0644), 1063);
        EXPECT_EQ(tarn_storage_fstat_container(nullptr, p, &st), 1063);
    }
}

} // namespace
} // namespace tnadbtest
