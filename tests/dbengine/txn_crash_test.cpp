// A process that dies at any moment of a commit loses no committed
// transaction and leaves no half of one: forked children run transactions
// and stop at chosen writes; the parent reopens (automatic recovery runs)
// and compares the contents with the states before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "dbengine/eng_taf.h"
#include "txn_fixture.h"

namespace fs = std::filesystem;

namespace {

using txntest::EntRec;
using txntest::ObjRec;
using txntest::Schema;

const int kPages = 12;  // small cache: transactions overflow into the log

// Transaction i: new objects and names, deletes and updates of older ones,
// moves in the sorted set. Deterministic.
int transaction(DB_TASK_S *task, const Schema &s, int i) {
    int rc;
    if (i == 1) {
        txntest::DirRec d{1, 1, 0};
        if ((rc = d_fillnew(s.dir, &d, task, CURR_DB)) != S_OKAY) return rc;
        DB_ADDR sys0 = ENGINE_ADDR(0, 1);
        if ((rc = d_csoset(s.set_all, &sys0, task, CURR_DB)) != S_OKAY) return rc;
        if ((rc = d_connect(s.set_all, task, CURR_DB)) != S_OKAY) return rc;
    }
    DB_ADDR sys = ENGINE_ADDR(0, 1);
    int32_t dk[2] = {1, 1};
    for (int j = 0; j < 25; ++j) {
        int node = i * 100 + j;
        ObjRec o = txntest::make_obj(1, node);
        if ((rc = d_fillnew(s.obj, &o, task, CURR_DB)) != S_OKAY) return rc;
        EntRec e = txntest::make_ent(1, 1, node, (node * 37) % 11);
        if ((rc = d_fillnew(s.ent, &e, task, CURR_DB)) != S_OKAY) return rc;
        DB_ADDR ent;
        d_crget(&ent, task, CURR_DB);
        if ((rc = d_keyfind(s.dir_key, dk, task, CURR_DB)) != S_OKAY) return rc;
        if ((rc = d_setor(s.set_dir, task, CURR_DB)) != S_OKAY) return rc;
        if ((rc = d_crset(&ent, task, CURR_DB)) != S_OKAY) return rc;
        if ((rc = d_connect(s.set_dir, task, CURR_DB)) != S_OKAY) return rc;
        if ((rc = d_csoset(s.set_rank, &sys, task, CURR_DB)) != S_OKAY) return rc;
        if ((rc = d_crset(&ent, task, CURR_DB)) != S_OKAY) return rc;
        if ((rc = d_connect(s.set_rank, task, CURR_DB)) != S_OKAY) return rc;
    }
    if (i > 1) {
        // Delete some objects of the previous transaction, re-rank some names.
        for (int j = 0; j < 25; j += 3) {
            int32_t key[2] = {1, (i - 1) * 100 + j};
            if ((rc = d_keyfind(s.obj_key_node, key, task, CURR_DB)) != S_OKAY) return rc;
            if ((rc = d_delete(task, CURR_DB)) != S_OKAY) return rc;
            int32_t node = (i - 1) * 100 + (j + 1) % 25;
            if ((rc = d_keyfind(s.ent_node, &node, task, CURR_DB)) != S_OKAY) return rc;
            int32_t rank = (node * 13 + i) % 17;
            if ((rc = d_crwrite(s.ent_rank, &rank, task, CURR_DB)) != S_OKAY) return rc;
        }
    }
    return S_OKAY;
}

// Whether a descriptor is the activity file's (its writes mark the commit's steps).
bool is_taf(int fd) {
    char link[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n < 0) return false;
    link[n] = '\0';
    std::string p(link);
    return p.size() >= 8 && p.compare(p.size() - 8, 8, "orla.taf") == 0;
}
bool is_log(int fd) {
    char link[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n < 0) return false;
    std::string p(link, static_cast<size_t>(n));
    return p.size() >= 4 && p.compare(p.size() - 4, 4, ".log") == 0;
}
const size_t kTafWrite = static_cast<size_t>(-1);  // a write to the activity file, in writes_

// Copies a directory's files.
void copy_dir(const std::string &from, const std::string &to) {
    fs::create_directories(to);
    for (const auto &e : fs::directory_iterator(from))
        if (e.is_regular_file()) fs::copy_file(e.path(), fs::path(to) / e.path().filename(), fs::copy_options::overwrite_existing);
}

class CrashTest : public txntest::TxnTest {
protected:
    // Opens the database of another directory in this task.
    int open_in(const std::string &dir, int pages = kPages) {
        d_setpages(pages, 4, &task_);
        if (d_dbwdir((dir + "/").c_str(), &task_) != S_OKAY) return -1;
        int rc = d_open("vw", "o", &task_);
        if (rc == S_OKAY && options_ != 0) d_on_opt(options_, &task_);
        return rc;
    }
    std::string state_of(const std::string &dir, std::string *problem) {
        int rc = open_in(dir);
        if (rc != S_OKAY) return "open failed " + std::to_string(rc);
        std::string d = txntest::dump(&task_, s_);
        *problem = txntest::check(&task_);
        d_close(&task_);
        return d;
    }
    // Builds base/ with transactions 1..k-1 committed.
    void make_base(int k) {
        base_ = path("base");
        fs::create_directories(base_);
        txntest::write_schema(base_);
        ASSERT_EQ(open_in(base_), S_OKAY);
        ASSERT_EQ(d_init(&task_, CURR_DB), S_OKAY);
        for (int i = 1; i < k; ++i) {
            ASSERT_EQ(d_trbegin("base", &task_), S_OKAY);
            ASSERT_EQ(transaction(&task_, s_, i), S_OKAY);
            ASSERT_EQ(d_trend(&task_), S_OKAY);
        }
        ASSERT_EQ(d_close(&task_), S_OKAY);
    }
    // In a child: opens dir, runs transaction k with a fault plan armed for its
    // commit, and exits 0 when the commit returned.
    pid_t run_child(const std::string &dir, int k, eio_fault kind, long nth, int err) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid != 0) return pid;
        quiet();
        if (open_in(dir) != S_OKAY) _exit(3);
        d_on_opt(OPT_HOOKS, &task_);
        if (d_trbegin("victim", &task_) != S_OKAY || transaction(&task_, s_, k) != S_OKAY) _exit(4);
        eio_fault_reset();
        if (kind != EIO_FAULT_NONE) eio_fault_set(EIO_OP_WRITE, nth, kind, err, false);
        if (kind == EIO_FAULT_SHORT) eio_set_write_observer(exit_after_torn);
        int rc = d_trend(&task_);
        _exit(rc == S_OKAY ? 0 : 5);
    }
    // A child's engine lines would only clutter the test output.
    static void quiet() {
        int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) dup2(fd, 2);
    }
    static int wait_status(pid_t pid) {
        int st = 0;
        waitpid(pid, &st, 0);
        if (WIFEXITED(st)) return WEXITSTATUS(st);
        if (WIFSIGNALED(st)) return 1000 + WTERMSIG(st);
        return -1;
    }
    // Commits transaction k on a copy of base/ without faults: the state
    // after it, the number of writes of its commit and the 1-based index of the
    // activity-file write that registers the log.
    void reference(int k, std::string *after, long *total, long *taf_add) {
        std::string ref = path("ref");
        copy_dir(base_, ref);
        ASSERT_EQ(open_in(ref), S_OKAY);
        ASSERT_EQ(d_trbegin("victim", &task_), S_OKAY);
        ASSERT_EQ(transaction(&task_, s_, k), S_OKAY);
        writes_.clear();
        eio_set_write_observer(note_write);
        ASSERT_EQ(d_trend(&task_), S_OKAY);
        eio_set_write_observer(nullptr);
        ASSERT_EQ(d_close(&task_), S_OKAY);
        std::string problem;
        *after = state_of(ref, &problem);
        ASSERT_EQ(problem, "");
        *total = static_cast<long>(writes_.size());
        *taf_add = 0;
        for (long i = 0; i < *total && *taf_add == 0; ++i)
            if (writes_[static_cast<size_t>(i)] == kTafWrite) *taf_add = i + 1;
        ASSERT_GT(*taf_add, 1);
        ASSERT_EQ(writes_.back(), kTafWrite);  // the removal is the last write
        ASSERT_LT(*taf_add, *total - 1);
    }
    static void note_write(int fd, int64_t, size_t len) { writes_.push_back(is_taf(fd) ? kTafWrite : len); }
    struct Step {
        int fd;
        size_t len;  // kTafWrite for the activity file's
        long syncs_before;
        bool log;    // a write of the transaction log
    };
    static std::vector<Step> steps_;
    // Syncs of the log and the activity file, each as the number of writes before it.
    static std::vector<size_t> taf_syncs_, log_syncs_;
    static void note_sync(int fd) {
        if (is_taf(fd)) taf_syncs_.push_back(steps_.size());
        if (is_log(fd)) log_syncs_.push_back(steps_.size());
    }
    static void note_step(int fd, int64_t, size_t len) {
        steps_.push_back({fd, is_taf(fd) ? kTafWrite : len, eio_op_count(EIO_OP_SYNC), is_log(fd)});
    }
    // Ends the process at the first write after the activity file registers
    // the log (the start of the copy).
    static void exit_after_registration(int fd, int64_t, size_t) {
        static bool registered = false;
        if (registered) _exit(79);
        if (is_taf(fd)) registered = true;
    }
    static std::vector<size_t> writes_;
    std::string base_;
    int options_ = 0;  // options set after every open
    void kill_at_every_write(bool torn = false);
    void random_kills();
    // Ends the process at the write after the torn one.
    static void exit_after_torn(int, int64_t, size_t) {
        if (eio_op_count(EIO_OP_WRITE) >= torn_at_) _exit(77);  // the count is of earlier writes
    }
    static long torn_at_;

    // A power loss simulated from snapshots taken at each sync.
    using DirImage = std::map<std::string, std::string>;
    struct PowerPoint {
        DirImage durable;  // every file as last synced
        DirImage written;  // every file as written so far
        int acked;         // commits acknowledged by then
    };
    static std::string power_dir_;
    static DirImage power_durable_;
    static std::vector<PowerPoint> power_points_;
    static int power_acked_;
    static DirImage read_dir(const std::string &dir) {
        DirImage img;
        for (const auto &e : fs::directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            img[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return img;
    }
    static void write_dir(const std::string &dir, const DirImage &img) {
        fs::create_directories(dir);
        for (const auto &f : img) {
            std::ofstream out(fs::path(dir) / f.first, std::ios::binary);
            out.write(f.second.data(), static_cast<std::streamsize>(f.second.size()));
        }
    }
    // Before each sync (fd -1: the end), the disks as they may be now; then
    // the synced file is durable as written.
    static void note_power_sync(int fd) {
        DirImage now = read_dir(power_dir_);
        power_points_.push_back({power_durable_, now, power_acked_});
        if (fd < 0) return;
        char link[4096];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n < 0) return;
        std::string name = fs::path(std::string(link, static_cast<size_t>(n))).filename().string();
        if (now.count(name)) power_durable_[name] = now[name];
    }
};

std::string CrashTest::power_dir_;
CrashTest::DirImage CrashTest::power_durable_;
std::vector<CrashTest::PowerPoint> CrashTest::power_points_;
int CrashTest::power_acked_ = 0;

long CrashTest::torn_at_ = 0;

std::vector<size_t> CrashTest::writes_;
std::vector<CrashTest::Step> CrashTest::steps_;
std::vector<size_t> CrashTest::taf_syncs_;
std::vector<size_t> CrashTest::log_syncs_;

// Transaction 3 of a run, stopped before each write of its commit in turn;
// with `torn`, stopped after only half of that write reached its file.
void CrashTest::kill_at_every_write(bool torn) {
    const int k = 3;
    make_base(k);
    std::string problem;
    std::string before = state_of(base_, &problem);
    ASSERT_EQ(problem, "");
    std::string after;
    long total = 0, taf_add = 0;
    reference(k, &after, &total, &taf_add);
    if (HasFatalFailure()) return;
    ASSERT_NE(before, after);
    std::printf("commit of %ld writes, the log registered at write %ld\n", total, taf_add);

    // Exit before write n, for every write of the commit and once after the last.
    for (long n = 1; n <= total + 1; ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(total));
        std::string dir = path("run" + std::to_string(n));
        copy_dir(base_, dir);
        torn_at_ = n;
        pid_t pid = run_child(dir, k, n > total ? EIO_FAULT_NONE : torn ? EIO_FAULT_SHORT : EIO_FAULT_EXIT, n, 77);
        int st = wait_status(pid);
        if (!torn || n > total)
            ASSERT_EQ(st, n <= total ? 77 : 0);
        else  // the failed write ends the commit, or the process (abort, or the next write)
            ASSERT_TRUE(st == 5 || st == 77 || st == 1000 + SIGABRT) << st;
        testing::internal::CaptureStderr();
        std::string got = state_of(dir, &problem);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(problem, "");
        // Up to the registration nothing reached the files; from it on the
        // transaction is complete after the recovery. A torn registration
        // holds the whole entry (the name lies in the first half of the write).
        long last_before = torn ? taf_add - 1 : taf_add;
        EXPECT_EQ(got, n <= last_before ? before : after);
        // (A torn removal already emptied the entry: nothing to recover.)
        long last_recovered = torn ? total - 1 : total;
        EXPECT_EQ(err.find("Auto-recovery of") != std::string::npos, n > last_before && n <= last_recovered);
        korvid_test::remove_tree(dir);
    }
}

TEST_F(CrashTest, KillAtEveryWriteOfACommit) { kill_at_every_write(); }

// The same with files committed to disk: the syncs move, the promise stays.
TEST_F(CrashTest, KillAtEveryWriteOfASyncedCommit) {
    options_ = OPT_SYNCFILES;
    kill_at_every_write();
}

// A write torn in half, then the end of the process: a torn page of the log
// before the registration, a torn registration, torn pages of the copy and a
// torn removal.
TEST_F(CrashTest, KillAfterATornWriteOfACommit) { kill_at_every_write(true); }

// A write failure inside the copy window ends the process; the next open
// completes the copy. A crash during that recovery is recovered again.
TEST_F(CrashTest, CopyWindowFailureAndCrashDuringRecovery) {
    const int k = 2;
    make_base(k);
    std::string problem, after;
    long total = 0, taf_add = 0;
    reference(k, &after, &total, &taf_add);
    if (HasFatalFailure()) return;

    std::string dir = path("fail");
    copy_dir(base_, dir);
    pid_t pid = run_child(dir, k, EIO_FAULT_FAIL, taf_add + 2, EIO);
    testing::internal::CaptureStderr();
    EXPECT_EQ(wait_status(pid), 1000 + SIGABRT);
    testing::internal::GetCapturedStderr();
    // How many writes the recovery makes.
    std::string probe = path("probe");
    copy_dir(dir, probe);
    eio_fault_reset();
    testing::internal::CaptureStderr();
    ASSERT_EQ(open_in(probe), S_OKAY);
    long recovery_writes = eio_op_count(EIO_OP_WRITE);
    d_close(&task_);
    testing::internal::GetCapturedStderr();
    ASSERT_GT(recovery_writes, 2);
    for (long m = 1; m <= recovery_writes; ++m) {
        SCOPED_TRACE("recovery write " + std::to_string(m));
        std::string again = path("again" + std::to_string(m));
        copy_dir(dir, again);
        fflush(nullptr);
        pid_t c = fork();
        if (c == 0) {
            quiet();
            eio_fault_reset();
            eio_fault_set(EIO_OP_WRITE, m, EIO_FAULT_EXIT, 78, false);
            open_in(again);
            _exit(0);
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(wait_status(c), 78);
        EXPECT_EQ(state_of(again, &problem), after);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(problem, "");
        korvid_test::remove_tree(again);
    }
}

// A commit that failed before the copy window (a write of the log or of the
// activity file refused) can be tried again: the retry commits the whole
// transaction, and a crash right after the retry registers the log is
// recovered from a log that still holds every page.
TEST_F(CrashTest, RetriedCommitIsWholeAfterACrash) {
    const int k = 3;
    make_base(k);
    std::string problem, after;
    long total = 0, taf_add = 0;
    reference(k, &after, &total, &taf_add);
    if (HasFatalFailure()) return;
    for (long n = 1; n <= taf_add; ++n) {
        SCOPED_TRACE("failed write " + std::to_string(n));
        std::string dir = path("retry" + std::to_string(n));
        copy_dir(base_, dir);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            quiet();
            if (open_in(dir) != S_OKAY) _exit(3);
            if (d_trbegin("victim", &task_) != S_OKAY || transaction(&task_, s_, k) != S_OKAY) _exit(4);
            eio_fault_reset();
            eio_fault_set(EIO_OP_WRITE, n, EIO_FAULT_FAIL, ENOSPC, false);
            if (d_trend(&task_) == S_OKAY) _exit(5);
            eio_fault_reset();
            eio_set_write_observer(exit_after_registration);
            d_trend(&task_);
            _exit(6);
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(wait_status(pid), 79);
        EXPECT_EQ(state_of(dir, &problem), after);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Auto-recovery of"), std::string::npos);
        EXPECT_EQ(problem, "");
        korvid_test::remove_tree(dir);
    }
}

// With files committed to disk, the log and its registration are on disk
// before the copy (synced side by side: a registered log is copied only when
// its check value holds), and every copied file before the registration is
// removed; the removal itself is not synced, not even before the next
// commit writes the log again.
TEST_F(CrashTest, SyncedCommitOrdersItsSyncs) {
    const int k = 3;
    make_base(k);
    options_ = OPT_SYNCFILES;
    ASSERT_EQ(open_in(base_), S_OKAY);
    ASSERT_EQ(d_trbegin("victim", &task_), S_OKAY);
    ASSERT_EQ(transaction(&task_, s_, k), S_OKAY);
    eio_fault_reset();
    steps_.clear();
    taf_syncs_.clear();
    log_syncs_.clear();
    eio_set_write_observer(note_step);
    eio_set_sync_observer(note_sync);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    const size_t first_commit = steps_.size();
    const long syncs = eio_op_count(EIO_OP_SYNC);
    ASSERT_EQ(d_trbegin("next", &task_), S_OKAY);
    ASSERT_EQ(transaction(&task_, s_, k + 1), S_OKAY);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    eio_set_write_observer(nullptr);
    eio_set_sync_observer(nullptr);
    ASSERT_EQ(d_close(&task_), S_OKAY);
    size_t add = 0, removal = first_commit - 1;
    while (add < steps_.size() && steps_[add].len != kTafWrite) ++add;
    ASSERT_GT(add, 0u);
    ASSERT_LT(add + 1, removal);
    ASSERT_EQ(steps_[removal].len, kTafWrite);
    EXPECT_TRUE(steps_[add - 1].log) << "log not written before its registration";
    auto synced_between = [](const std::vector<size_t> &syncs, size_t from, size_t to) {
        for (size_t at : syncs)
            if (at > from && at <= to) return true;
        return false;
    };
    EXPECT_TRUE(synced_between(log_syncs_, add, add + 1)) << "log not synced before the copy";
    EXPECT_TRUE(synced_between(taf_syncs_, add, add + 1)) << "registration not synced before the copy";
    std::set<int> copied;
    for (size_t i = add + 1; i < removal; ++i) copied.insert(steps_[i].fd);
    EXPECT_GE(steps_[removal].syncs_before - steps_[removal - 1].syncs_before, static_cast<long>(copied.size()))
        << "copied files not synced before the registration is removed";
    EXPECT_EQ(syncs, steps_[removal].syncs_before) << "removal synced at once";
    size_t next_log = first_commit;
    while (next_log < steps_.size() && !steps_[next_log].log) ++next_log;
    ASSERT_LT(next_log, steps_.size());
    EXPECT_FALSE(synced_between(taf_syncs_, removal, next_log)) << "removal synced before the log is written again";
}

// A power loss keeps of each file what its last sync put on disk, and any
// of its later writes. Two synced commits run with a snapshot of every file
// at each sync; each moment before a sync becomes the disks of a power loss
// (every file either as last synced or as written, the log also torn
// half-way), which the next open must find whole: the state before the
// first commit, after it, or after the second, never older than what was
// acknowledged.
TEST_F(CrashTest, PowerLossAtAnySyncKeepsEveryAcknowledgedCommit) {
    const int k = 3;
    make_base(k);
    options_ = OPT_SYNCFILES;
    std::string problem;
    const std::string before = state_of(base_, &problem);
    ASSERT_EQ(problem, "");
    power_dir_ = path("power");
    copy_dir(base_, power_dir_);
    power_durable_ = read_dir(power_dir_);
    power_points_.clear();
    power_acked_ = 0;
    ASSERT_EQ(open_in(power_dir_), S_OKAY);
    std::string after[2];
    eio_set_sync_observer(note_power_sync);
    for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(d_trbegin("power", &task_), S_OKAY);
        ASSERT_EQ(transaction(&task_, s_, k + c), S_OKAY);
        ASSERT_EQ(d_trend(&task_), S_OKAY);
        power_acked_ = c + 1;
        after[c] = txntest::dump(&task_, s_);
    }
    eio_set_sync_observer(nullptr);
    note_power_sync(-1);  // the end: what was never synced may be lost
    ASSERT_EQ(d_close(&task_), S_OKAY);
    ASSERT_GT(power_points_.size(), 6u);

    const std::string states[3] = {before, after[0], after[1]};
    int tried = 0;
    for (size_t p = 0; p < power_points_.size(); ++p) {
        const PowerPoint &pt = power_points_[p];
        std::vector<std::string> dirty;
        for (const auto &f : pt.written)
            if (pt.durable.count(f.first) == 0 || pt.durable.at(f.first) != f.second) dirty.push_back(f.first);
        ASSERT_LE(dirty.size(), 8u);
        for (unsigned mask = 0; mask < (1u << dirty.size()); ++mask) {
            for (int torn = 0; torn < 2; ++torn) {
                std::map<std::string, std::string> disk = pt.durable;
                bool log_written = false;
                for (size_t d = 0; d < dirty.size(); ++d) {
                    if (!(mask & (1u << d))) continue;
                    const std::string &name = dirty[d];
                    std::string now = pt.written.at(name);
                    if (torn && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
                        // The first half of what changed reached the disk.
                        std::string old = disk.count(name) ? disk[name] : std::string();
                        size_t lo = 0, hi = now.size();
                        while (lo < std::min(old.size(), now.size()) && old[lo] == now[lo]) ++lo;
                        old.resize(std::max(old.size(), now.size()), '\0');
                        std::copy(now.begin() + static_cast<long>(lo), now.begin() + static_cast<long>(lo + (hi - lo) / 2),
                                  old.begin() + static_cast<long>(lo));
                        now = old;
                        log_written = true;
                    }
                    disk[name] = now;
                }
                if (torn && !log_written) continue;
                SCOPED_TRACE("sync " + std::to_string(p) + " mask " + std::to_string(mask) + (torn ? " torn log" : ""));
                // In the same place: the log names its files by their paths.
                const std::string &dir = power_dir_;
                korvid_test::remove_tree(dir);
                write_dir(dir, disk);
                testing::internal::CaptureStderr();
                std::string got = state_of(dir, &problem);
                testing::internal::GetCapturedStderr();
                EXPECT_EQ(problem, "");
                int which = -1;
                for (int w = 0; w < 3; ++w)
                    if (got == states[w]) which = w;
                EXPECT_GE(which, pt.acked) << "acknowledged commits " << pt.acked;
                ++tried;
            }
        }
    }
    std::printf("%zu sync points, %d disks after a power loss\n", power_points_.size(), tried);
}

// A full disk before the copy window fails the commit with its status and
// loses nothing committed; the same transaction commits once there is room.
TEST_F(CrashTest, FullDiskFailsTheCommitCleanly) {
    make_base(2);
    std::string problem;
    std::string before = state_of(base_, &problem);
    // The first write of the commit and the last one before the log's
    // registration.
    std::string after;
    long total = 0, taf_add = 0;
    reference(2, &after, &total, &taf_add);
    if (HasFatalFailure()) return;
    struct Case {
        eio_fault kind;
        int status;
    } cases[] = {{EIO_FAULT_FAIL, S_BADWRITE}, {EIO_FAULT_SHORT, S_NOSPACE}};
    for (const Case &c : cases) {
        for (long nth : {1L, taf_add - 1}) {
            SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(nth));
            ASSERT_EQ(open_in(base_), S_OKAY);
            ASSERT_EQ(d_trbegin("full", &task_), S_OKAY);
            ASSERT_EQ(transaction(&task_, s_, 2), S_OKAY);
            eio_fault_reset();
            eio_fault_set(EIO_OP_WRITE, nth, c.kind, ENOSPC, true);
            testing::internal::CaptureStderr();
            EXPECT_EQ(d_trend(&task_), c.status);
            testing::internal::GetCapturedStderr();
            eio_fault_reset();
            ASSERT_EQ(d_trabort(&task_), S_OKAY);
            EXPECT_EQ(txntest::dump(&task_, s_), before);
            ASSERT_EQ(d_close(&task_), S_OKAY);
            EXPECT_EQ(state_of(base_, &problem), before);
            EXPECT_EQ(problem, "");
        }
    }
    ASSERT_EQ(open_in(base_), S_OKAY);
    ASSERT_EQ(d_trbegin("room", &task_), S_OKAY);
    ASSERT_EQ(transaction(&task_, s_, 2), S_OKAY);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    EXPECT_EQ(txntest::check(&task_), "");
    d_close(&task_);
}

// Random kills of a process that commits in a loop and acknowledges each
// commit over a pipe: every acknowledged commit is there, plus at most one.
// 12 rounds; KORVID_CRASH_ROUNDS asks for more (a long run by hand).
void CrashTest::random_kills() {
    int rounds = 12;
    if (const char *v = std::getenv("KORVID_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(v));
    std::string dir = path("loop");
    fs::create_directories(dir);
    txntest::write_schema(dir);
    ASSERT_EQ(open_in(dir), S_OKAY);
    ASSERT_EQ(d_init(&task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_close(&task_), S_OKAY);
    std::mt19937 rng(12345);
    int have = 0;  // objects 0..have-1 are present
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            quiet();
            ::close(fds[0]);
            if (open_in(dir) != S_OKAY) _exit(3);
            for (int i = have;; ++i) {
                if (d_trbegin("loop", &task_) != S_OKAY) _exit(4);
                ObjRec o = txntest::make_obj(9, i);
                if (d_fillnew(s_.obj, &o, &task_, CURR_DB) != S_OKAY) _exit(5);
                EntRec e = txntest::make_ent(9, 2, i, i % 7);
                if (d_fillnew(s_.ent, &e, &task_, CURR_DB) != S_OKAY) _exit(6);
                if (i > 10 && i % 4 == 0) {
                    int32_t key[2] = {9, i - 10};
                    if (d_keyfind(s_.obj_key_node, key, &task_, CURR_DB) != S_OKAY) _exit(7);
                    o = txntest::make_obj(9, i - 10);
                    o.mtype = 99;
                    if (d_recwrite(&o, &task_, CURR_DB) != S_OKAY) _exit(8);
                }
                if (d_trend(&task_) != S_OKAY) _exit(9);
                if (write(fds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(10);
            }
        }
        ::close(fds[1]);
        // Kill at a random moment once the child is committing (the first
        // acknowledgement, waited for at most 10 s on a slow machine).
        int acked = have - 1;
        auto start = std::chrono::steady_clock::now();
        auto deadline = start + std::chrono::seconds(10);
        bool going = false;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 1) > 0) {
                int v;
                if (read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) acked = v;
                if (!going) {
                    going = true;
                    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 30);
                }
            }
        }
        kill(pid, SIGKILL);
        int v;
        while (read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) acked = v;
        ::close(fds[0]);
        int st = wait_status(pid);
        ASSERT_EQ(st, 1000 + SIGKILL) << "child ended on its own";
        testing::internal::CaptureStderr();
        // Checked through a larger cache: a long run checks a large database.
        ASSERT_EQ(open_in(dir, 2048), S_OKAY);
        testing::internal::GetCapturedStderr();
        // A long run checks the whole database every 25th round and at its
        // end, and in the other rounds the commits that are new.
        bool whole = rounds <= 12 || (round + 1) % 25 == 0 || round + 1 == rounds;
        if (whole) {
            EXPECT_EQ(txntest::check(&task_), "");
        }
        int count = 0;
        for (int rc = d_recfrst(s_.obj, &task_, CURR_DB); rc == S_OKAY; rc = d_recnext(&task_, CURR_DB)) ++count;
        for (int i = whole ? 0 : std::min(have, count); i < count; ++i) {
            int32_t key[2] = {9, i};
            ASSERT_EQ(d_keyfind(s_.obj_key_node, key, &task_, CURR_DB), S_OKAY) << i;
            int32_t node = i;
            ASSERT_EQ(d_keyfind(s_.ent_node, &node, &task_, CURR_DB), S_OKAY) << i;
        }
        EXPECT_GE(count, acked + 1);
        EXPECT_LE(count, acked + 2);
        have = count;
        ASSERT_EQ(d_close(&task_), S_OKAY);
        if (rounds > 12 && (round + 1) % 100 == 0) {
            std::printf("round %d: %d commits present\n", round + 1, have);
            std::fflush(stdout);
        }
    }
    EXPECT_GT(have, rounds);
    std::printf("%d rounds, %d commits present\n", rounds, have);
}

TEST_F(CrashTest, RandomKillsLoseNoAcknowledgedCommit) { random_kills(); }

// The same with files committed to disk (sealed logs synced with their
// registration, removals left unsynced).
TEST_F(CrashTest, RandomKillsOfSyncedCommitsLoseNoAcknowledgedCommit) {
    options_ = OPT_SYNCFILES;
    random_kills();
}

}  // namespace
