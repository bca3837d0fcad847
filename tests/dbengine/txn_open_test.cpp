// Open, close, options and transactions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dbengine/eng_dio.h"
#include "dbengine/eng_taf.h"
#include "dbengine/eng_util.h"
#include "txn_fixture.h"

namespace {

using txntest::TxnTest;

TEST_F(TxnTest, SetpagesRaisesSmallCountsAndIsRefusedWhileOpen) {
    ASSERT_EQ(d_setpages(4, 1, &task_), S_OKAY);
    EXPECT_EQ(dio_db_pages, 8);
    EXPECT_EQ(dio_ovfl_pages, 2);
    ASSERT_EQ(open(), S_OKAY);
    EXPECT_EQ(d_setpages(100, 4, &task_), S_SETPAGES);
}

TEST_F(TxnTest, OpenModes) {
    struct Case {
        const char *mode;
        int status;
    } cases[] = {{"o", S_OKAY}, {"c", S_OKAY}, {"n", S_OKAY}, {"t", S_OKAY},
                 {"q", S_BADTYPE}, {"s", S_NOLOCKMGR}, {"x", S_NOLOCKMGR}, {nullptr, S_NOLOCKMGR}};
    ASSERT_EQ(open(), S_OKAY);  // creates the files
    ASSERT_EQ(close(), S_OKAY);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode != nullptr ? c.mode : "(none)");
        setenv("DBUSERID", "u1", 1);
        int rc = d_open("vw", c.mode, &task_);
        unsetenv("DBUSERID");
        EXPECT_EQ(rc, c.status);
        // A failed open leaves nothing open.
        EXPECT_EQ(task_.state->open_state != 0, c.status == S_OKAY);
        if (rc == S_OKAY) {
            EXPECT_EQ(d_close(&task_), S_OKAY);
        }
    }
    EXPECT_EQ(d_open("vw", "s", &task_), S_USERID);
}

TEST_F(TxnTest, FailedOpenLeavesNothingOpen) {
    EXPECT_EQ(d_open("nosuchdb", "o", &task_), S_INVDB);
    EXPECT_EQ(task_.state->open_state, 0);
    EXPECT_EQ(d_open("abcdefghijkl", "o", &task_), S_NAMELEN);  // 12 characters
    EXPECT_EQ(d_trbegin("t", &task_), S_DBOPEN);
    ASSERT_EQ(open(), S_OKAY);
}

TEST_F(TxnTest, EnvironmentChecks) {
    setenv("DBUSERID", "a-b", 1);
    EXPECT_EQ(d_open("vw", "o", &task_), S_BADUSERID);
    setenv("DBUSERID", "Tarn_01", 1);
    setenv("DBTAF", "tafdir", 1);  // no trailing separator
    EXPECT_EQ(d_open("vw", "o", &task_), S_NAMELEN);
    EXPECT_EQ(task_.state->open_state, 0);
    unsetenv("DBTAF");
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(d_trbegin("t1", &task_), S_OKAY);
    txntest::ObjRec o = txntest::make_obj(1, 1);
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    // The log is named after the user id.
    EXPECT_FALSE(korvid_test::read_file(dbdir() + "Tarn_01.log").empty());
    ASSERT_EQ(close(), S_OKAY);
    // A DBLOG ending in a separator is the log's directory; CTBPATH names the
    // country table's directory; both under the working directory.
    ASSERT_EQ(::mkdir((dbdir() + "logs").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dbdir() + "ctb").c_str(), 0700), 0);
    korvid_test::write_file(dbdir() + "ctb/orla.ctb", "ignorecase\n");
    setenv("DBLOG", "logs/", 1);
    setenv("CTBPATH", "ctb", 1);
    ASSERT_EQ(open(), S_OKAY);
    EXPECT_TRUE(task_.state->options & OPT_IGNORECASE);
    ASSERT_EQ(d_trbegin("t2", &task_), S_OKAY);
    o = txntest::make_obj(1, 2);
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    EXPECT_FALSE(korvid_test::read_file(dbdir() + "logs/Tarn_01.log").empty());
    unsetenv("DBLOG");
    unsetenv("CTBPATH");
    unsetenv("DBUSERID");
}

// Two tasks of one process under one user id would share the log.
TEST_F(TxnTest, SecondTaskWithTheSameUserIsRefused) {
    ASSERT_EQ(open(), S_OKAY);
    DB_TASK_S other{nullptr};
    ASSERT_EQ(d_opentask(&other), S_OKAY);
    ASSERT_EQ(d_dbwdir(dbdir().c_str(), &other), S_OKAY);
    testing::internal::CaptureStderr();
    EXPECT_EQ(d_open("vw", "o", &other), S_DUPUSERID);
    testing::internal::GetCapturedStderr();
    setenv("DBUSERID", "second", 1);
    EXPECT_EQ(d_open("vw", "c", &other), S_OKAY);
    unsetenv("DBUSERID");
    EXPECT_EQ(d_close(&other), S_OKAY);
    EXPECT_EQ(d_closetask(&other), S_OKAY);
}

TEST_F(TxnTest, TransactionCallErrors) {
    ASSERT_EQ(open(), S_OKAY);
    EXPECT_EQ(d_trend(&task_), S_TRNOTACT);
    EXPECT_EQ(d_trabort(&task_), S_TRNOTACT);
    EXPECT_EQ(d_trbegin("", &task_), S_TRANSID);
    EXPECT_EQ(d_trbegin(nullptr, &task_), S_TRANSID);
    ASSERT_EQ(d_trbegin("123456789012345678901234567890", &task_), S_OKAY);
    EXPECT_STREQ(task_.state->trans_id, "12345678901234567890");
    EXPECT_EQ(d_trbegin("again", &task_), S_TRACTIVE);
    EXPECT_EQ(d_trend(&task_), S_OKAY);
    EXPECT_EQ(task_.state->trans_id[0], '\0');
}

// A committed transaction survives a close; an aborted one leaves nothing,
// with the log on and off, also when it outgrows the page cache.
TEST_F(TxnTest, CommitAndAbortWithLogOnAndOff) {
    for (bool log : {true, false}) {
        for (int records : {5, 400}) {
            SCOPED_TRACE(std::string(log ? "log" : "no log") + " " + std::to_string(records));
            ASSERT_EQ(open(16), S_OKAY);
            if (!log) {
                d_off_opt(OPT_TRLOGGING, &task_);
                d_on_opt(OPT_SYNCFILES, &task_);
            }
            std::string before = txntest::dump(&task_, s_);
            int base = (log ? 0 : 10000) + records * 10;
            for (bool commit : {false, true}) {
                ASSERT_EQ(d_trbegin("big", &task_), S_OKAY);
                for (int i = 0; i < records; ++i) {
                    txntest::ObjRec o = txntest::make_obj(7, base + i);
                    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY) << i;
                    txntest::EntRec e = txntest::make_ent(7, 1, base + i, i % 13);
                    ASSERT_EQ(d_fillnew(s_.ent, &e, &task_, CURR_DB), S_OKAY);
                    ASSERT_EQ(d_connect(s_.set_rank, &task_, CURR_DB), S_OKAY);
                }
                if (!commit) {
                    ASSERT_EQ(d_trabort(&task_), S_OKAY);
                    EXPECT_EQ(txntest::dump(&task_, s_), before);
                    EXPECT_EQ(txntest::check(&task_), "");
                } else {
                    ASSERT_EQ(d_trend(&task_), S_OKAY);
                }
            }
            std::string after = txntest::dump(&task_, s_);
            EXPECT_NE(after, before);
            ASSERT_EQ(close(), S_OKAY);
            // Nothing is left registered in the activity file.
            ASSERT_EQ(open(16), S_OKAY);
            EXPECT_EQ(txntest::dump(&task_, s_), after);
            EXPECT_EQ(txntest::check(&task_), "");
            ASSERT_EQ(close(), S_OKAY);
            taf_image img;
            std::string taf = korvid_test::read_file(dbdir() + "orla.taf");
            ASSERT_EQ(taf_parse(reinterpret_cast<const unsigned char *>(taf.data()), taf.size(), &img), S_OKAY);
            for (auto &n : img.names) EXPECT_EQ(n[0], '\0');
        }
    }
}

// Without the log, pages go straight to the files and the activity file is
// never written by a commit.
TEST_F(TxnTest, LogOffLeavesActivityFileAlone) {
    ASSERT_EQ(open(), S_OKAY);
    d_off_opt(OPT_TRLOGGING, &task_);
    std::string taf = korvid_test::read_file(dbdir() + "orla.taf");
    eio_fault_reset();
    ASSERT_EQ(d_trbegin("t", &task_), S_OKAY);
    txntest::ObjRec o = txntest::make_obj(2, 2);
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    EXPECT_EQ(korvid_test::read_file(dbdir() + "orla.taf"), taf);
    ASSERT_EQ(close(), S_OKAY);
    ASSERT_EQ(open(), S_OKAY);
    EXPECT_EQ(d_keyfind(s_.obj_key_node, &o, &task_, CURR_DB), S_OKAY);
}

// The sync writes and commits every changed file even without option 0x10.
TEST_F(TxnTest, SyncfilesCommitsChangedFiles) {
    ASSERT_EQ(open(), S_OKAY);
    EXPECT_EQ(d_syncfiles(&task_), S_OKAY);
    ASSERT_EQ(d_trbegin("t", &task_), S_OKAY);
    txntest::ObjRec o = txntest::make_obj(3, 3);
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    eio_fault_reset();
    EXPECT_EQ(d_syncfiles(&task_), S_OKAY);
    EXPECT_GE(eio_op_count(EIO_OP_SYNC), 2);  // the data file and the key file
    ASSERT_EQ(close(), S_OKAY);
    EXPECT_EQ(d_syncfiles(&task_), S_OKAY);  // nothing open: nothing to do
}

TEST_F(TxnTest, CountryTableIgnorecase) {
    korvid_test::write_file(dbdir() + "orla.ctb", "ignorecase\n\nb,b,1,zz\n");
    ASSERT_EQ(open(), S_OKAY);
    EXPECT_TRUE(task_.state->options & OPT_IGNORECASE);
    EXPECT_EQ(task_.state->ctbl[static_cast<unsigned char>('q')].sort_as, 'Q');
    EXPECT_EQ(task_.state->ctbl[static_cast<unsigned char>('b')].sub_sort, 0);  // after the empty line
    d_off_opt(OPT_IGNORECASE, &task_);
    EXPECT_EQ(task_.state->ctbl[static_cast<unsigned char>('q')].sort_as, 0);
    ASSERT_EQ(close(), S_OKAY);
    korvid_test::write_file(dbdir() + "orla.ctb", "a,b,3,xyz\n");
    EXPECT_EQ(d_open("vw", "o", &task_), S_CTBSORT);
}

// A full activity file is tried again a bounded number of times, then the
// commit fails with -907 before anything reached the files.
TEST_F(TxnTest, FullActivityFileFailsTheCommit) {
    ASSERT_EQ(open(), S_OKAY);
    std::string before = txntest::dump(&task_, s_);
    taf_image img;
    for (int i = 0; i < TAF_ENTRIES; ++i) std::snprintf(img.names[i], sizeof img.names[i], "other%d.log", i);
    std::string full(TAF_SIZE, '\0');
    taf_encode(img, reinterpret_cast<unsigned char *>(&full[0]));
    korvid_test::write_file(dbdir() + "orla.taf", full);
    task_.state->txn.taf_cache.clear();  // written behind the engine's back
    task_.state->taf_attempts = 3;
    task_.state->taf_pause_ms = 1;
    ASSERT_EQ(d_trbegin("t", &task_), S_OKAY);
    txntest::ObjRec o = txntest::make_obj(5, 5);
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    testing::internal::CaptureStderr();
    EXPECT_EQ(d_trend(&task_), S_DBLERR);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(d_trabort(&task_), S_OKAY);
    EXPECT_EQ(txntest::dump(&task_, s_), before);
    // With room again the same transaction commits. (An empty file, a creation
    // that never finished, is made again at the open.)
    korvid_test::write_file(dbdir() + "orla.taf", "");
    ASSERT_EQ(close(), S_OKAY);
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(d_trbegin("t", &task_), S_OKAY);
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_trend(&task_), S_OKAY);
}

// An activity file whose bytes do not read as one is damage (-941), told
// apart from one the open cannot reach, which names the file (-907), and from
// a full one, which fails a commit (-907, above).
TEST_F(TxnTest, DamagedActivityFileFailsTheOpenAsDamage) {
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(close(), S_OKAY);
    const std::string taf = dbdir() + "orla.taf";
    const std::string whole = korvid_test::read_file(taf);
    ASSERT_EQ(whole.size(), static_cast<size_t>(TAF_SIZE));
    std::string other_magic = whole;
    put_le16(&other_magic[0], 0x4EAF);
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {{"an unknown magic", other_magic},
                 {"cut short", whole.substr(0, TAF_SIZE - 1)},
                 {"one byte", whole.substr(0, 1)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        korvid_test::write_file(taf, c.bytes);
        testing::internal::CaptureStderr();
        EXPECT_EQ(d_open("vw", "o", &task_), S_BADTAF);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(task_.state->open_state, 0);
        char name[1024] = "";
        EXPECT_EQ(d_openfailure(name, sizeof name, &task_), 0);
        EXPECT_EQ(korvid_test::read_file(taf), c.bytes);  // left as it was found
    }
    ASSERT_EQ(::unlink(taf.c_str()), 0);
    ASSERT_EQ(::mkdir(taf.c_str(), 0700), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(d_open("vw", "o", &task_), S_DBLERR);
    testing::internal::GetCapturedStderr();
    char name[1024] = "";
    EXPECT_EQ(d_openfailure(name, sizeof name, &task_), EISDIR);
    EXPECT_EQ(std::string(name), taf);
    ASSERT_EQ(::rmdir(taf.c_str()), 0);
    EXPECT_EQ(open(), S_OKAY);
}

// An open whose activity file names a transaction log (a commit killed in
// its copy) completes the copy from a whole log. A log that does not add up
// (written over, cut short), that is gone, or that names a database file
// that is gone fails the open as damage (-942), every time, writing nothing;
// one out of reach is refused and named (-905).
TEST_F(TxnTest, DamagedLogOfAnUnfinishedCommitFailsTheOpenAsDamage) {
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(d_trbegin("t", &task_), S_OKAY);
    for (int i = 1; i <= 12; ++i) {
        txntest::ObjRec o = txntest::make_obj(6, i);
        ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    }
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    const std::string committed = txntest::dump(&task_, s_);
    const std::string log = task_.state->txn.log_path;
    ASSERT_EQ(close(), S_OKAY);
    const std::string good = korvid_test::read_file(log);
    const std::string taf = dbdir() + "orla.taf";
    const std::string d01 = dbdir() + "vw.d01";
    const std::string files = korvid_test::read_file(d01);
    // The activity file as a commit leaves it between its registration and
    // the end of its copy.
    taf_image img;
    std::snprintf(img.names[2], sizeof img.names[2], "%s", log.c_str());
    std::string named(TAF_SIZE, '\0');
    taf_encode(img, reinterpret_cast<unsigned char *>(&named[0]));
    std::string other_file = good;
    other_file[8 + d01.size() - 1] = 'x';  // vw.d0x
    ASSERT_EQ(good.substr(8, d01.size()), d01);
    std::string no_files = good;
    put_le16(&no_files[0], 0);
    std::string section_past = good;
    put_le32(&section_past[6 + 1027 * 3 + 4], static_cast<uint32_t>(good.size() + 64));
    std::string bytes_over = good;
    for (size_t i = 0; i < 16; ++i) bytes_over[i] = static_cast<char>(0xA5 ^ (i * 37));
    struct Case {
        const char *what;
        const char *bytes;  // nullptr: no log; "/": a directory at its name
        std::string log;
        int status;
    } cases[] = {
        {"no files", "", no_files, S_BADLOG},
        {"cut inside its records", "", good.substr(0, 100), S_BADLOG},
        {"cut to nothing", "", std::string(), S_BADLOG},
        {"a section past its end", "", section_past, S_BADLOG},
        {"random bytes over its head", "", bytes_over, S_BADLOG},
        {"a database file that is gone", "", other_file, S_BADLOG},
        {"gone", nullptr, std::string(), S_BADLOG},
        {"a directory", "/", std::string(), S_NOFILE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(log.c_str());
        ::rmdir(log.c_str());
        if (c.bytes != nullptr && c.bytes[0] == '/')
            ASSERT_EQ(::mkdir(log.c_str(), 0700), 0);
        else if (c.bytes != nullptr)
            korvid_test::write_file(log, c.log);
        korvid_test::write_file(taf, named);
        for (int again = 0; again < 2; ++again) {
            testing::internal::CaptureStderr();
            testing::internal::CaptureStdout();
            EXPECT_EQ(d_open("vw", "o", &task_), c.status);
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(task_.state->open_state, 0);
            char name[1024] = "";
            EXPECT_EQ(d_openfailure(name, sizeof name, &task_), c.status == S_NOFILE ? EISDIR : 0);
            if (c.status == S_NOFILE) {
                EXPECT_EQ(std::string(name), log);
            }
        }
        EXPECT_EQ(korvid_test::read_file(taf), named);  // still names the log
        EXPECT_EQ(korvid_test::read_file(d01), files);
    }
    // The whole log: its copy is completed and the name leaves the file.
    ASSERT_EQ(::rmdir(log.c_str()), 0);
    korvid_test::write_file(log, good);
    korvid_test::write_file(taf, named);
    ASSERT_EQ(open(), S_OKAY);
    EXPECT_EQ(txntest::dump(&task_, s_), committed);
    ASSERT_EQ(taf_read(&img), S_OKAY);
    for (auto &n : img.names) EXPECT_STREQ(n, "");
}

TEST_F(TxnTest, CloseAbandonsARunningTransaction) {
    ASSERT_EQ(open(), S_OKAY);
    std::string before = txntest::dump(&task_, s_);
    ASSERT_EQ(d_trbegin("t", &task_), S_OKAY);
    txntest::ObjRec o = txntest::make_obj(4, 4);
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(close(), S_OKAY);
    ASSERT_EQ(open(), S_OKAY);
    EXPECT_EQ(txntest::dump(&task_, s_), before);
    EXPECT_EQ(txntest::check(&task_), "");
}

}  // namespace
