// A record of a temporary name left by a dead writer acts only on a name the
// agent gives its temporary files: a record damaged or written by another
// hand that names a user's own file (its very inode) never removes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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
    korvid_test::remove_tree(root);
}

} // namespace
