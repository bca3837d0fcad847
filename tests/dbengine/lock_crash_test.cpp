// Two engine processes share one database through the lock-manager simulator
// with the redo journal on; one of them is killed at every write of its
// commit. The survivor's next open, told to roll forward, finds every
// committed transaction whole and no half of one.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dbengine/eng_io.h"
#include "lock_shared_test.h"

namespace {

using locktest::SharedTest;

struct LockCrashTest : SharedTest {
    const std::vector<std::string> files = {"vw.d01", "vw.d02", "vw.k01", "orla.taf"};
    std::vector<std::string> snapshot;

    void save() {
        snapshot.clear();
        for (const std::string &f : files) snapshot.push_back(korvid_test::read_file(dbdir() + f));
    }
    void restore() {
        for (size_t i = 0; i < files.size(); ++i) korvid_test::write_file(dbdir() + files[i], snapshot[i]);
        for (const char *f : {"orla.tjf", "orla.tcf", "alice.log", "victim.log"}) ::unlink((dbdir() + f).c_str());
    }
    int lock_all(char letter) {
        LOCK_REQUEST all[] = {{s_.sys, letter}, {s_.obj, letter}, {s_.ent, letter}, {s_.dir, letter}};
        return d_lock(4, all, &task_, CURR_DB);
    }
    // The victim: opens as "victim", waits for the survivor's commit, then
    // commits its own transaction, ended at write n of the commit (n > 0),
    // or not at all (n < 0). With n == 0 it writes the count of its commit's
    // writes to "writes".
    [[noreturn]] void victim(long n, int ready, int go) {
        engine_set_message_hook([](const char *) {});
        eio_fault_reset();
        setenv("DBUSERID", "victim", 1);
        int rc = d_open("vw", "s", &task_);
        char c = rc == S_OKAY ? 'r' : 'e';
        if (write(ready, &c, 1) != 1 || rc != S_OKAY) _exit(3);
        if (read(go, &c, 1) != 1) _exit(4);
        if (n < 0) _exit(0);
        if (d_on_opt(OPT_JOURNAL, &task_) != S_OKAY || d_trbegin("victim", &task_) != S_OKAY || lock_all('w') != S_OKAY) _exit(5);
        for (int i = 0; i < 15; ++i) {
            txntest::ObjRec o = txntest::make_obj(7, i);
            txntest::EntRec e = txntest::make_ent(7, 0, i, i);
            if (d_fillnew(s_.obj, &o, &task_, CURR_DB) != S_OKAY || d_fillnew(s_.ent, &e, &task_, CURR_DB) != S_OKAY) _exit(6);
        }
        long w0 = eio_op_count(EIO_OP_WRITE);
        if (n > 0) eio_fault_set(EIO_OP_WRITE, w0 + n, EIO_FAULT_EXIT, 77, false);
        if (d_trend(&task_) != S_OKAY) _exit(7);
        if (n == 0) korvid_test::write_file(dbdir() + "writes", std::to_string(eio_op_count(EIO_OP_WRITE) - w0));
        _exit(0);
    }
    // One round: the survivor commits while the victim waits, the victim
    // commits (or dies), the survivor reopens and returns the contents. The
    // open is told to roll forward (recovery kind 0) or nothing (kind 2: the
    // victim's unfinished commit is then recovered by name, when the lock
    // manager answers the survivor's first lock request with -5). The
    // victim's exit status goes to *status.
    std::string round(long n, int recovery, int *status) {
        restore();
        int ready[2], go[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(go), 0);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) victim(n, ready[1], go[0]);
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'r');
        EXPECT_EQ(open_shared(), S_OKAY);
        EXPECT_EQ(d_on_opt(OPT_JOURNAL, &task_), S_OKAY);
        EXPECT_EQ(d_trbegin("survivor", &task_), S_OKAY);
        EXPECT_EQ(lock_all('w'), S_OKAY);
        for (int i = 0; i < 3; ++i) {
            txntest::ObjRec o = txntest::make_obj(2, i);
            EXPECT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
        }
        EXPECT_EQ(d_trend(&task_), S_OKAY);
        EXPECT_EQ(write(go[1], "g", 1), 1);
        int st = 0;
        waitpid(pid, &st, 0);
        for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        EXPECT_EQ(close(), S_OKAY);
        sim_->answer_open({0, static_cast<int16_t>(recovery), "", false});
        EXPECT_EQ(open_shared(), S_OKAY);
        EXPECT_EQ(lock_all('r'), S_OKAY);
        EXPECT_EQ(txntest::check(&task_), "") << "write " << n;
        std::string d = txntest::dump(&task_, s_);
        EXPECT_EQ(close(), S_OKAY);
        return d;
    }
};

TEST_F(LockCrashTest, KillAtEveryWriteOfASharedCommit) {
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(d_trbegin("seed", &task_), S_OKAY);
    txntest::ObjRec o = txntest::make_obj(1, 1);
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    ASSERT_EQ(close(), S_OKAY);
    // The files get their identities at their first shared open.
    ASSERT_EQ(open_shared(), S_OKAY);
    ASSERT_EQ(close(), S_OKAY);
    save();
    int st = -1;
    std::string absent = round(-1, 0, &st);
    ASSERT_EQ(st, 0);
    std::string whole = round(0, 0, &st);
    ASSERT_EQ(st, 0);
    ASSERT_NE(whole, absent);
    long total = std::stol(korvid_test::read_file(dbdir() + "writes"));
    ASSERT_GT(total, 0);
    for (int recovery : {0, 2}) {
        int kept = 0, lost = 0;
        for (long n = 1; n <= total + 1; ++n) {
            std::string state = round(n, recovery, &st);
            ASSERT_TRUE(st == 77 || st == 0) << "write " << n << " status " << st;
            if (st == 0) {
                EXPECT_EQ(state, whole) << "write " << n;
            }
            EXPECT_TRUE(state == whole || state == absent) << "write " << n << " recovery " << recovery;
            kept += state == whole;
            lost += state == absent;
        }
        // Both outcomes occur: early kills lose the transaction, late ones keep it.
        EXPECT_GT(kept, 0) << recovery;
        EXPECT_GT(lost, 0) << recovery;
    }
}

}  // namespace
