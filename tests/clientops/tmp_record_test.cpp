// A record of a temporary name left by a dead writer acts only on a name the
// agent gives its temporary files: a record damaged or written by another
// hand that names a user's own file (its very inode) never removes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odfs/tarn_agent/TNAgent_Tmp_Record.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "support/test_support.h"

namespace
{

namespace fs = std::filesystem;

TEST(TmpRecord, ARecordNamingAUsersOwnFileNeverRemovesIt)
{
    const std::string root = korvid_test::make_temp_dir("tmprec");
    const std::string storage = root + "/storage";
    const std::string dir = root + "/view/src";
    fs::create_directories(storage);
    fs::create_directories(dir);
    TNAgent_View_Path::Fd dirfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirfd.valid());
    for (const char *leaf : {"main.c", "util.h.keep"}) {
        SCOPED_TRACE(leaf);
        korvid_test::write_file(dir + "/" + leaf, "the user's bytes\n");
        struct stat st;
        ASSERT_EQ(::stat((dir + "/" + leaf).c_str(), &st), 0);
        // A writer that dies with its record written: the record is left
        // unheld, naming the user's file by its name and inode.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TNAgent_Tmp_Record rec;
            rec.bind(storage, dir);
            _exit(rec.write(dirfd.get(), leaf, st.st_ino) == 0 ? 0 : 1);
        }
        int ws = 0;
        ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
        ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
        TNAgent_Tmp_Record::clean_dir(storage, dirfd.get());
        EXPECT_EQ(korvid_test::read_file(dir + "/" + leaf), "the user's bytes\n");
    }
}

// Records as an earlier agent wrote them (the first version, which kept
// nothing of what a removal saw of a file it moved aside), and one damaged:
// a temporary copy's name still goes, but a file under an aside name may
// hold a user's bytes written after the removal looked, and stays; a
// record whose name to give back is no name in its directory acts on
// A view directory and the storage whose records name its files; gone
// with the test.
struct RecordPlace {
    RecordPlace()
        : root(korvid_test::make_temp_dir("tmprec")), storage(root + "/storage"), dir(root + "/view/src"),
          recs(storage + "/" + TNAgent_Tmp_Record::kDirName)
    {
        fs::create_directories(recs);
        fs::create_directories(dir);
        dirfd = TNAgent_View_Path::Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dirfd.valid() || ::fstat(dirfd.get(), &dir_st) != 0)
            dirfd = TNAgent_View_Path::Fd();
    }
    ~RecordPlace()
    {
        korvid_test::remove_tree(root);
    }
    std::string root, storage, dir, recs;
    TNAgent_View_Path::Fd dirfd;
    struct stat dir_st {};
};

// nothing. The records go either way.
TEST(TmpRecord, RecordsOfTheFirstVersionAreReadWithoutLosingAUsersBytes)
{
    struct Case {
        const char *name;
        const char *leaf; // the file's name in the directory
        const char *version_and_numbers; // the record's first lines but for the inode
        const char *rest;                // its lines after the name
        bool stays;
    };
    const Case cases[] = {
        {"a copy's name, first version", ".tna_copy11111", "korvid-tmp-name 1\n%llu %llu %llu\n", "", false},
        {"an aside name, first version", ".tna_gone0123456789ab", "korvid-tmp-name 1\n%llu %llu %llu\n", "",
         true},
        {"an aside name, a leaf that climbs", ".tna_gone0123456789ac",
         "korvid-tmp-name 2\n%llu %llu %llu 6 0 0 2 0 0\n", "..\n\n", true},
    };
    const RecordPlace at;
    ASSERT_TRUE(at.dirfd.valid());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = at.dir + "/" + c.leaf;
        korvid_test::write_file(file, "bytes\n");
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        char head[256];
        std::snprintf(head, sizeof head, c.version_and_numbers, static_cast<unsigned long long>(at.dir_st.st_dev),
                      static_cast<unsigned long long>(at.dir_st.st_ino), static_cast<unsigned long long>(st.st_ino));
        // Left by a writer that is gone: no one holds it.
        korvid_test::write_file(at.recs + "/r00042", std::string(head) + c.leaf + "\n" + c.rest + at.dir);
        TNAgent_Tmp_Record::clean_dir(at.storage, at.dirfd.get());
        EXPECT_EQ(fs::exists(file), c.stays);
        EXPECT_TRUE(fs::is_empty(at.recs));
        ::unlink(file.c_str());
    }
}

// The record of an aside name, byte for byte: what the removal saw, the
// name to give back, and what it compared the file's bytes with. A file a
// killed removal left aside after comparing it with a copy that went with
// the agent is never taken for unchanged: it gets its name back.
TEST(TmpRecord, AnAsideRecordKeepsWhatTheRemovalComparedTheBytesWith)
{
    const RecordPlace at;
    ASSERT_TRUE(at.dirfd.valid());
    {
        struct stat seen {};
        seen.st_ino = 5;
        seen.st_size = 6;
        seen.st_mtim.tv_sec = 7;
        seen.st_mtim.tv_nsec = 8;
        TNAgent_Tmp_Record rec;
        rec.bind(at.storage, at.dir);
        rec.compare_with(TNAgent_Tmp_Record::kCacheFile, ".c/v/1a/2b/o-unix");
        ASSERT_EQ(rec.write_aside(at.dirfd.get(), ".tna_gone0123456789ae", "f", seen), 0);
        std::vector<std::string> files;
        for (const auto &e : fs::directory_iterator(at.recs))
            files.push_back(e.path().string());
        ASSERT_EQ(files.size(), 1u);
        const std::string want = "korvid-tmp-name 2\n" + std::to_string(at.dir_st.st_dev) + " " +
                                 std::to_string(at.dir_st.st_ino) + " 5 6 7 8 1 1 17\n.tna_gone0123456789ae\nf\n" +
                                 ".c/v/1a/2b/o-unix\n" + at.dir;
        EXPECT_EQ(korvid_test::read_file(files[0]), want);
    }
    EXPECT_TRUE(fs::is_empty(at.recs));

    // Killed aside, unchanged by size and times: compared with a copy gone
    // with the agent, the bytes cannot be told unchanged.
    const std::string f = at.dir + "/f";
    const std::string aside = at.dir + "/.tna_gone0123456789af";
    korvid_test::write_file(f, "bytes\n");
    struct stat seen;
    ASSERT_EQ(::stat(f.c_str(), &seen), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        TNAgent_Tmp_Record rec;
        rec.bind(at.storage, at.dir);
        rec.compare_with(TNAgent_Tmp_Record::kGoneCopy);
        if (rec.write_aside(at.dirfd.get(), ".tna_gone0123456789af", "f", seen) != 0 ||
            ::rename(f.c_str(), aside.c_str()) != 0)
            _exit(1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
    TNAgent_Tmp_Record::clean_dir(at.storage, at.dirfd.get());
    EXPECT_EQ(korvid_test::read_file(f), "bytes\n");
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_TRUE(fs::is_empty(at.recs));
}

} // namespace
