// A view storage directory for each test: the process works inside it, the
// product home is the build directory (whose bin/ holds the dictionary), and
// the container root ".s" exists.
#ifndef TNADB_FIXTURE_H
#define TNADB_FIXTURE_H

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "nt/ntregy.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "support/test_support.h"

namespace tnadbtest {

class ViewDbTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        for (const char *v : {"DBUSERID", "DBLOG", "DBTAF", "DBDPATH", "DBFPATH", "DBWDIR", "CTBPATH",
                              "QVEL_VIEW_CACHE_SIZE_EV", "QUORVEL_ZFS_OPTIMIZATION"})
            unsetenv(v);
        std::string home = korvid_test::build_dir();
        ASSERT_EQ(ntregy_set_param(NTREGY_ProductHome, home.c_str(), nullptr), 0);
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        ASSERT_EQ(mkdir(".s", 0777), 0);
    }
    void TearDown() override
    {
        tarn_db_set_reformat(nullptr);
        tna_db_close_db();
        tna_db_state_file_close();
        (void)!chdir(old_cwd_.c_str());
        SandboxTest::TearDown();
    }
    // A new database, open, in state "m".
    void create()
    {
        int created = 0;
        ASSERT_EQ(tarn_db_init(&created), 0);
        ASSERT_EQ(created, 1);
    }
    std::string state_file() const { return korvid_test::read_file("tarn_db.state"); }
    std::string old_cwd_;
};

} // namespace tnadbtest

#endif
