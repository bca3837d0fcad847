// A journaled commit killed at every one of its writes: roll-forward at the
// next open leaves the transaction whole or absent, never half of it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbengine/eng_io.h"
#include "dbengine/eng_tjf.h"
#include "txn_fixture.h"

namespace {

using txntest::TxnTest;

struct TjfCrashTest : TxnTest {
    const std::vector<std::string> files = {"vw.d01", "vw.d02", "vw.k01", "orla.taf"};
    std::vector<std::string> snapshot;
    long commit_writes = 0;

    void save() {
        snapshot.clear();
        for (const std::string &f : files) snapshot.push_back(korvid_test::read_file(dbdir() + f));
    }
    void restore() {
        for (size_t i = 0; i < files.size(); ++i) korvid_test::write_file(dbdir() + files[i], snapshot[i]);
        for (const char *f : {"orla.tjf", "orla.tcf", "orla.log"}) ::unlink((dbdir() + f).c_str());
    }
    // The journaled transaction; with n > 0 the n-th write of its commit ends
    // the process.
    void transaction(long n) {
        ASSERT_EQ(open(), S_OKAY);
        ASSERT_EQ(d_on_opt(OPT_JOURNAL, &task_), S_OKAY);
        ASSERT_EQ(d_trbegin("crash", &task_), S_OKAY);
        ASSERT_EQ(tjf_start(), S_OKAY);
        for (int i = 0; i < 20; ++i) {
            txntest::ObjRec o = txntest::make_obj(7, i);
            ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
            txntest::EntRec e = txntest::make_ent(7, 0, i, i);
            ASSERT_EQ(d_fillnew(s_.ent, &e, &task_, CURR_DB), S_OKAY);
        }
        long w0 = eio_op_count(EIO_OP_WRITE);
        if (n > 0) eio_fault_set(EIO_OP_WRITE, w0 + n, EIO_FAULT_EXIT, 77, false);
        ASSERT_EQ(d_trend(&task_), S_OKAY);
        commit_writes = eio_op_count(EIO_OP_WRITE) - w0;
        ASSERT_EQ(d_off_opt(OPT_JOURNAL, &task_), S_OKAY);
    }
    // Rolls the journal forward as an open told to do so, then reads the state.
    std::string recovered() {
        EXPECT_EQ(d_open("vw", "c", &task_), S_OKAY);
        EXPECT_EQ(tjf_open_rollforward(), S_OKAY);
        EXPECT_EQ(close(), S_OKAY);
        EXPECT_EQ(d_open("vw", "c", &task_), S_OKAY);
        EXPECT_EQ(txntest::check(&task_), "");
        std::string d = txntest::dump(&task_, s_);
        EXPECT_EQ(close(), S_OKAY);
        return d;
    }
};

TEST_F(TjfCrashTest, KillAtEveryWriteOfAJournaledCommit) {
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(d_trbegin("seed", &task_), S_OKAY);
    txntest::ObjRec o = txntest::make_obj(1, 1);
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    std::string before = txntest::dump(&task_, s_);
    ASSERT_EQ(close(), S_OKAY);
    save();
    // The commit's writes, counted once.
    eio_fault_reset();
    transaction(0);
    std::string after = txntest::dump(&task_, s_);
    ASSERT_NE(after, before);
    ASSERT_EQ(close(), S_OKAY);
    long total = commit_writes;
    ASSERT_GT(total, 0);
    int whole = 0, absent = 0;
    for (long n = 1; n <= total + 1; ++n) {
        restore();
        std::fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            engine_set_message_hook([](const char *) {});
            eio_fault_reset();
            transaction(n);
            _exit(::testing::Test::HasFailure() ? 3 : 0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        ASSERT_TRUE(WEXITSTATUS(st) == 77 || WEXITSTATUS(st) == 0) << "write " << n << " status " << WEXITSTATUS(st);
        std::string state = recovered();
        if (WEXITSTATUS(st) == 0) {
            EXPECT_EQ(state, after) << "write " << n;
        }
        EXPECT_TRUE(state == before || state == after) << "write " << n;
        whole += state == after;
        absent += state == before;
    }
    // Both outcomes occur: early kills lose the transaction, late ones keep it.
    EXPECT_GT(whole, 0);
    EXPECT_GT(absent, 0);
}

}  // namespace
