// Container storage in a view storage directory of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "odfs/tnadb/tarn_storage.h"
#include "tnadb_fixture.h"

namespace tnadbtest {
namespace {

using korvid_test::read_file;
using korvid_test::write_file;

class StorageTest : public ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        ASSERT_EQ(tarn_storage_init(), 0);
        std::memset(&oid_, 0, sizeof oid_);
        oid_.time_low = 77;
    }
    void TearDown() override
    {
        tarn_storage_set_unlink(nullptr);
        ViewDbTest::TearDown();
    }
    tbs_oid_t oid_;
};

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
    ASSERT_EQ(tarn_storage_create(&oid_, &oid_, "cow", 0x80000abcu, a, sizeof a), 0);
    ASSERT_EQ(tarn_storage_create(&oid_, &oid_, "cow", 0x80000abcu, b, sizeof b), 0);
    std::string sa = a, sb = b;
    char bucket[8];
    std::snprintf(bucket, sizeof bucket, "%05u/", tbs_oid_to_hash32(&oid_) % 57);
    EXPECT_EQ(sa.substr(0, 6), bucket);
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
    ASSERT_EQ(tarn_storage_create(&oid_, &oid_, "x", 1, a, 21), 0);
    EXPECT_LE(std::strlen(a), 20u);
    // An existing container is refused: the next name is predictable.
    ASSERT_EQ(tarn_storage_create(&oid_, &oid_, "", 2, a, sizeof a), 0);
    unsigned long counter = std::stoul(std::string(a + 14), nullptr, 16);
    char next[64];
    std::snprintf(next, sizeof next, "%.14s%06lx", a, counter + 1);
    write_file(std::string(".s/") + next, "data");
    errno = 0;
    EXPECT_EQ(tarn_storage_create(&oid_, &oid_, "", 2, b, sizeof b), -1);
    EXPECT_EQ(errno, EEXIST);
}

int unlink_in_use(const char *)
{
    errno = EACCES;
    return -1;
}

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
    EXPECT_EQ(tarn_storage_remove_dir(std::string(1100, 'd').c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(StorageTest, PathsOutsideTheViewAreRefused)
{
    const struct {
        const char *path;
        int rc;
    } cases[] = {{"a/b", 0},          {"/etc/passwd", 1063}, {"\\x", 1063},   {"..", 1063},
                 {"a/../b", 1063},    {"a\\..\\b", 1063},    {"a/..b", 0},    {"...", 0},
                 {"a/b/..", 1063}};
    for (const auto &c : cases) EXPECT_EQ(tarn_storage_check_path(c.path), c.rc) << c.path;
    EXPECT_EQ(tarn_storage_rename_container(nullptr, "../x", "y"), 1063);
    EXPECT_EQ(tarn_storage_replace_container(nullptr, "x", "/y"), 1063);
}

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
    EXPECT_EQ(tarn_storage_replace_container(nullptr, ".s/00002/moved", ".s/00002/dir"), 1008);
    EXPECT_EQ(read_file(".s/00002/moved"), "new");
}

} // namespace
} // namespace tnadbtest
