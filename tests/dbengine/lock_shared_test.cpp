// The shared modes end to end against the lock-manager simulator: the open
// with its recovery kinds, the lock calls and their tables, the request loop,
// cache validity and the messages of a commit.
#include <gtest/gtest.h>

#include <cstring>

#include <fcntl.h>

#include "dbengine/eng_aux.h"
#include "dbengine/eng_lock.h"
#include "dbengine/eng_taf.h"
#include "dbengine/eng_tjf.h"
#include "dbengine/eng_util.h"
#include "lock_shared_test.h"

namespace {

using locktest::SharedTest;

enum : uint32_t { OPEN = 1, CLOSE = 2, LOCK = 3, FREE = 4, CBEGIN = 5, CEND = 6, TIMEOUT = 7, DONE = 8, LOGIN = 9, FAILED = 11, CHECKPOINT = 13 };

// Reads the count at offset 16 and then 4-byte pairs: entry 0 has its number at 18 and its letter
// at 20, entry 1 at 22 and 24. Nothing checks the kind or the length, so pass only a LOCK message.
std::vector<std::pair<int16_t, char>> lock_entries(const lmsim::Message &m) {
    std::vector<std::pair<int16_t, char>> e;
    int n = get_le16(m.bytes.data() + 16);
    for (int i = 0; i < n; ++i)
        e.emplace_back(get_le16(m.bytes.data() + 18 + 4 * i), static_cast<char>(get_le16(m.bytes.data() + 20 + 4 * i)));
    return e;
}

// Same count at offset 16, but the numbers follow each other every 2 bytes without letters, as in
// FREE and CLOSE messages.
std::vector<int16_t> file_numbers(const lmsim::Message &m) {
    std::vector<int16_t> e;
    int n = get_le16(m.bytes.data() + 16);
    for (int i = 0; i < n; ++i) e.push_back(get_le16(m.bytes.data() + 18 + 2 * i));
    return e;
}

// Files of "vw" as the simulator numbers them (in the order of the open).
const int16_t D01 = 1, D02 = 2, K01 = 3;

TEST_F(SharedTest, MessagesOfOneSharedCommit) {
    ASSERT_EQ(open_shared(), S_OKAY);
    EXPECT_EQ(d_locktimeout(30, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trbegin("t1", &task_), S_OKAY);
    // Intent on the objects (d01, k01), then write on the entries: k01 is
    // asked for again with the stronger letter, d01 waits for the commit.
    ASSERT_EQ(d_reclock(s_.obj, "i", &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_reclock(s_.ent, "w", &task_, CURR_DB), S_OKAY);
    txntest::ObjRec o = txntest::make_obj(3, 1);
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    txntest::EntRec e = txntest::make_ent(3, 0, 1, 1);
    ASSERT_EQ(d_fillnew(s_.ent, &e, &task_, CURR_DB), S_OKAY);
    // The objects' locks survive the transaction as read locks.
    ASSERT_EQ(d_reclock(s_.obj, "k", &task_, CURR_DB), S_OKAY);
    // The commit accounts for five of the messages checked below: a LOCK raising d01 from 'i' to
    // 'w', CBEGIN, CEND, a LOCK lowering the kept files to 'r', and a FREE for d02. The upgrade
    // has to come before CBEGIN, since d01 is written under it.
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    char letter = 0;
    EXPECT_EQ(d_reclockstat(s_.obj, &letter, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(letter, 'r');
    EXPECT_EQ(d_reclockstat(s_.ent, &letter, &task_, CURR_DB), S_OKAY);
    // The letter belongs to the record type, not to its files: the entries read as free although
    // k01 stays locked for the objects.
    EXPECT_EQ(letter, 'f');
    ASSERT_EQ(d_recfree(s_.obj, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(close(), S_OKAY);

    std::vector<uint32_t> want = {LOGIN, OPEN, TIMEOUT, LOCK, LOCK, LOCK, CBEGIN, CEND, LOCK, FREE, FREE, CLOSE};
    // Passing the expected size makes kinds_from wait for the last messages, which may still be on
    // their way when close() returns.
    ASSERT_EQ(kinds_from(0, want.size()), want);
    std::vector<lmsim::Message> m = sim_->messages();
    uint32_t user = m[2].user;
    EXPECT_NE(user, 0u);
    for (size_t i = 2; i < m.size(); ++i) EXPECT_EQ(m[i].user, user) << i;  // every message names the user
    EXPECT_EQ(get_le16(m[2].bytes.data() + 16), 30);
    EXPECT_EQ(lock_entries(m[3]), (std::vector<std::pair<int16_t, char>>{{D01, 'i'}, {K01, 'i'}}));
    EXPECT_EQ(lock_entries(m[4]), (std::vector<std::pair<int16_t, char>>{{D02, 'w'}, {K01, 'w'}}));
    EXPECT_EQ(lock_entries(m[5]), (std::vector<std::pair<int16_t, char>>{{D01, 'w'}}));  // the upgrade
    ASSERT_EQ(m[6].bytes.size(), 1044u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m[6].bytes.data()) + 16), dbdir() + "alice.log");
    EXPECT_EQ(lock_entries(m[8]), (std::vector<std::pair<int16_t, char>>{{D01, 'r'}, {K01, 'r'}}));  // kept: downgraded
    // k01 served both record types. The objects keep it, so the commit may release d02 alone.
    EXPECT_EQ(file_numbers(m[9]), (std::vector<int16_t>{D02}));
    EXPECT_EQ(file_numbers(m[10]), (std::vector<int16_t>{D01, K01}));  // d_recfree
    EXPECT_EQ(file_numbers(m[11]), (std::vector<int16_t>{D01, D02, K01}));
    // The commit reached the files.
    ASSERT_EQ(open(), S_OKAY);
    EXPECT_EQ(txntest::check(&task_), "");
    EXPECT_EQ(d_keyfind(s_.obj_key_node, &o.vob, &task_, CURR_DB), S_OKAY);
}

TEST_F(SharedTest, LockCallErrorsLeaveTheTablesAsTheyWere) {
    ASSERT_EQ(open_shared(), S_OKAY);
    const int obj_item = s_.obj;
    char letter = 0;
    // Outside a transaction.
    EXPECT_EQ(d_reclock(s_.obj, "w", &task_, CURR_DB), S_NOTRANS);
    EXPECT_EQ(d_reclock(s_.obj, "k", &task_, CURR_DB), S_NOTRANS);
    EXPECT_EQ(d_reclock(s_.obj, "q", &task_, CURR_DB), S_BADTYPE);
    EXPECT_EQ(d_recfree(s_.obj, &task_, CURR_DB), S_NOTLOCKED);
    EXPECT_EQ(d_keylock(s_.obj_mtype, "r", &task_, CURR_DB), S_NOTKEY);
    // The first request is valid and the second names no known type. d_lock has to fail as a
    // whole, undoing the letter it had already set for the first.
    LOCK_REQUEST bad[] = {{obj_item, 'r'}, {9999, 'r'}};
    EXPECT_EQ(d_lock(2, bad, &task_, CURR_DB), S_INVNUM);
    EXPECT_EQ(d_reclockstat(s_.obj, &letter, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(letter, 'f');  // the first entry got its letter back
    // A key field locks its key file alone.
    size_t start = sim_->kinds().size();
    ASSERT_EQ(d_keylock(s_.ent_node, "r", &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_keylockstat(s_.ent_node, &letter, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(letter, 'r');
    ASSERT_EQ(d_keyfree(s_.ent_node, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(kinds_from(start, 2), (std::vector<uint32_t>{LOCK, FREE}));
    std::vector<lmsim::Message> km = sim_->messages();
    EXPECT_EQ(lock_entries(km[start]), (std::vector<std::pair<int16_t, char>>{{K01, 'r'}}));
    EXPECT_EQ(file_numbers(km[start + 1]), (std::vector<int16_t>{K01}));
    // Adding SETMARK makes the number a set number, so the unknown one is reported as S_INVSET and
    // not as S_INVNUM like 9999 above.
    LOCK_REQUEST badset[] = {{SETMARK + 99, 'r'}};
    EXPECT_EQ(d_lock(1, badset, &task_, CURR_DB), S_INVSET);
    // 'r' on a read-locked item; one entry per file of the record type.
    size_t before = sim_->kinds().size();
    ASSERT_EQ(d_reclock(s_.obj, "r", &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_reclock(s_.obj, "r", &task_, CURR_DB), S_NOTFREE);
    // One LOCK for two calls: the refused second 'r' is decided from the local table and never
    // reaches the lock manager.
    ASSERT_EQ(kinds_from(before), (std::vector<uint32_t>{LOCK}));
    EXPECT_EQ(lock_entries(sim_->messages().back()), (std::vector<std::pair<int16_t, char>>{{D01, 'r'}, {K01, 'r'}}));
    // A set and a record type sharing d01 in one call: one entry for d01.
    ASSERT_EQ(d_trbegin("t", &task_), S_OKAY);
    // Inside a transaction locks cannot be given back by hand, not even this one, which was taken
    // before d_trbegin.
    EXPECT_EQ(d_recfree(s_.obj, &task_, CURR_DB), S_TRFREE);
    EXPECT_EQ(d_freeall(&task_), S_TRFREE);
    EXPECT_EQ(d_reclock(s_.ent, "k", &task_, CURR_DB), S_NOTLOCKED);
    LOCK_REQUEST both[] = {{s_.set_all, 'r'}, {s_.dir, 'w'}};
    before = sim_->kinds().size();
    ASSERT_EQ(d_lock(2, both, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(kinds_from(before), (std::vector<uint32_t>{LOCK}));
    // The set asks 'r' and the record type 'w' for the same files, and the stronger letter wins.
    // Both files are already held with 'r' for the objects, which does not cover 'w', so they
    // still have to be requested.
    EXPECT_EQ(lock_entries(sim_->messages().back()), (std::vector<std::pair<int16_t, char>>{{D01, 'w'}, {K01, 'w'}}));
    // 'k' on an exclusive lock changes nothing; the exclusive lock outlives
    // the abort, nothing else does.
    ASSERT_EQ(d_reclock(s_.ent, "x", &task_, CURR_DB), S_OKAY);
    before = sim_->kinds().size();
    ASSERT_EQ(d_reclock(s_.ent, "k", &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_reclock(s_.dir, "k", &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trabort(&task_), S_OKAY);
    // Keeping asks nothing; the abort frees the read and write locks.
    EXPECT_EQ(kinds_from(before, 1), std::vector<uint32_t>{FREE});
    // The directory type was marked with 'k', yet it ends as 'f': the mark counts at a commit, as
    // in the first test, and not at an abort. The objects' read lock, older than the transaction,
    // goes as well.
    for (auto c : {std::make_pair(s_.obj, 'f'), std::make_pair(s_.dir, 'f'), std::make_pair(s_.ent, 'x')}) {
        EXPECT_EQ(d_reclockstat(c.first, &letter, &task_, CURR_DB), S_OKAY);
        EXPECT_EQ(letter, c.second) << c.first;
    }
    EXPECT_EQ(d_setlockstat(s_.set_all, &letter, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(letter, 'f');
    // The exclusive lock ends with its release: d02 is freed, k01 (still
    // read-locked through... nothing) too.
    before = sim_->kinds().size();
    ASSERT_EQ(d_recfree(s_.ent, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(kinds_from(before, 1), (std::vector<uint32_t>{FREE}));
    EXPECT_EQ(file_numbers(sim_->messages().back()), (std::vector<int16_t>{D02, K01}));
}

TEST_F(SharedTest, RequestLoopRepeatsBusyRecoveryAndCheckpoint) {
    ASSERT_EQ(open_shared(), S_OKAY);
    struct Case {
        int16_t status;
        const char *user;
        bool wrong_kind;
        int rc;
        std::vector<uint32_t> kinds;
    } cases[] = {
        {-4, "", false, S_OKAY, {LOCK, LOCK}},
        {-5, "bob", false, S_OKAY, {LOCK, DONE, LOCK}},
        {-7, "", false, S_OKAY, {LOCK, DONE, LOCK}},  // checkpoint outside a journal transaction
        {-2, "", false, S_UNAVAIL, {LOCK}},
        {-3, "", false, S_UNAVAIL, {LOCK}},
        {-9, "", false, S_SYSERR, {LOCK}},
        {0, "", true, S_NETSYNC, {LOCK}},
    };
    // A scripted answer serves one request. After -4 the loop simply sends LOCK again and gets the
    // normal grant; after -5 and -7 it first does the work asked for and reports DONE. The other
    // answers end the call after a single LOCK.
    for (const Case &c : cases) {
        lmsim::LockAnswer answer;
        answer.status = c.status;
        answer.user = c.user;
        answer.wrong_kind = c.wrong_kind;
        sim_->answer_lock(answer);
        size_t before = sim_->kinds().size();
        EXPECT_EQ(d_reclock(s_.obj, "r", &task_, CURR_DB), c.rc) << c.status;
        EXPECT_EQ(kinds_from(before, c.kinds.size()), c.kinds) << c.status;
        char letter = 0;
        EXPECT_EQ(d_reclockstat(s_.obj, &letter, &task_, CURR_DB), S_OKAY);
        EXPECT_EQ(letter, c.rc == S_OKAY ? 'r' : 'f') << c.status;
        // The lock must go before the next case, because 'r' on a read-locked item fails with
        // S_NOTFREE without sending anything. Waiting for the FREE to arrive also keeps it out of
        // the next case's list.
        if (c.rc == S_OKAY) {
            before = sim_->kinds().size();
            ASSERT_EQ(d_recfree(s_.obj, &task_, CURR_DB), S_OKAY);
            ASSERT_EQ(kinds_from(before, 1), std::vector<uint32_t>{FREE});
        }
    }
}

TEST_F(SharedTest, CheckpointAskedForInsideOwnJournalTransactionFails) {
    ASSERT_EQ(open_shared(), S_OKAY);
    ASSERT_EQ(d_on_opt(OPT_JOURNAL, &task_), S_OKAY);
    ASSERT_EQ(d_trbegin("j", &task_), S_OKAY);
    ASSERT_EQ(d_reclock(s_.obj, "w", &task_, CURR_DB), S_OKAY);
    uint32_t number = tjf_current();
    ASSERT_NE(number, 0u);  // the grant started the journal transaction
    txntest::ObjRec o = txntest::make_obj(5, 5);
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    // A checkpoint now would truncate this transaction's entries.
    sim_->answer_lock({-7, "", false});
    size_t before = sim_->kinds().size();
    EXPECT_EQ(d_reclock(s_.ent, "w", &task_, CURR_DB), S_TJFERR);
    // FAILED takes the place of the DONE seen in the request loop, and no second LOCK follows.
    EXPECT_EQ(kinds_from(before, 2), (std::vector<uint32_t>{LOCK, FAILED}));
    char letter = 0;
    EXPECT_EQ(d_reclockstat(s_.ent, &letter, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(letter, 'f');
    // The refused lock must leave the running journal transaction alone, since d_trend below still
    // has to commit it under this number.
    EXPECT_EQ(tjf_current(), number);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    EXPECT_EQ(tjf_committed(number), S_OKAY);  // the journal kept it whole
}

TEST_F(SharedTest, OpenWithRecoveryKindsAndRefusals) {
    // The hook is a plain function pointer, so its lambda cannot capture; the list has to be
    // static for the lambda to reach it.
    static std::vector<std::string> lines;
    lines.clear();
    engine_set_message_hook([](const char *l) { lines.emplace_back(l); });
    auto saw = [](const char *text) {
        for (const std::string &l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    struct Case {
        int16_t status;
        int16_t recovery;
        const char *user;
        bool wrong_kind;
        int rc;
        std::vector<uint32_t> kinds;
    } cases[] = {
        {0, 0, "", false, S_OKAY, {LOGIN, OPEN, DONE, CLOSE}},   // roll-forward
        {0, 1, "", false, S_OKAY, {LOGIN, OPEN, DONE, CLOSE}},   // recovery check
        {0, 2, "", false, S_OKAY, {LOGIN, OPEN, CLOSE}},
        {-5, 2, "bob", false, S_OKAY, {LOGIN, OPEN, DONE, OPEN, CLOSE}},
        {-2, 2, "", false, S_UNAVAIL, {LOGIN, OPEN}},
        {0, 2, "", true, S_NETSYNC, {LOGIN, OPEN}},
    };
    for (const Case &c : cases) {
        lmsim::OpenAnswer answer;
        answer.status = c.status;
        answer.recovery = c.recovery;
        answer.user = c.user;
        answer.wrong_kind = c.wrong_kind;
        sim_->answer_open(answer);
        // The -5 open is repeated after the recovery and needs an answer of its own. Its recovery
        // value 2 asks for no further work, so just one DONE is expected.
        if (c.status == -5) sim_->answer_open({0, 2, "", false});
        size_t before = sim_->kinds().size();
        lines.clear();
        EXPECT_EQ(open_shared(), c.rc) << c.status << "/" << c.recovery;
        EXPECT_EQ(saw("Rollforward recovery using"), c.recovery == 0 && c.rc == S_OKAY);
        if (c.rc == S_OKAY) {
            EXPECT_EQ(close(), S_OKAY);
        } else {
            EXPECT_EQ(task_.state->open_state, 0);
            EXPECT_EQ(task_.state->lm.sock, -1);  // the connection made for the open is gone
        }
        // Compared after close(), so that the CLOSE of a successful open is part of the list; a
        // refused open sends none.
        EXPECT_EQ(kinds_from(before, c.kinds.size()), c.kinds) << c.status << "/" << c.recovery;
    }
    // A failed roll-forward fails the open and tells the lock manager.
    korvid_test::write_file(dbdir() + "orla.tjf", std::string(4096, 'z'));
    // Recovery 0 asks for a roll-forward, and the journal has just been overwritten with bytes
    // that cannot be rolled forward.
    sim_->answer_open({0, 0, "", false});
    size_t before = sim_->kinds().size();
    EXPECT_EQ(open_shared(), S_TJFERR);
    EXPECT_EQ(kinds_from(before, 3), (std::vector<uint32_t>{LOGIN, OPEN, FAILED}));
    EXPECT_TRUE(saw("Rollforward recovery using"));
    // The hook is global to the engine; left in place it would go on collecting lines from later
    // tests.
    engine_set_message_hook(nullptr);
}

TEST_F(SharedTest, SameDatabaseTwiceInOneOpen) {
    // The duplicate refuses the whole open, so the first "vw" must not stay open either.
    EXPECT_EQ(d_open("vw;vw", "s", &task_), S_DBNOTCLOSED);
    EXPECT_EQ(task_.state->open_state, 0);
}

TEST_F(SharedTest, ExclusiveModeWithTheLockManagerSkipsLockCalls) {
    ASSERT_EQ(open_shared("x"), S_OKAY);
    ASSERT_EQ(d_trbegin("x", &task_), S_OKAY);
    EXPECT_EQ(d_reclock(s_.obj, "w", &task_, CURR_DB), S_OKAY);
    // In shared mode this call inside a transaction gives S_TRFREE; here the lock calls succeed
    // without touching a table or sending a message.
    EXPECT_EQ(d_recfree(s_.obj, &task_, CURR_DB), S_OKAY);
    txntest::ObjRec o = txntest::make_obj(8, 8);
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    ASSERT_EQ(close(), S_OKAY);
    // The commit is still announced with CBEGIN and CEND, although no LOCK or FREE goes out.
    EXPECT_EQ(kinds_from(0, 5), (std::vector<uint32_t>{LOGIN, OPEN, CBEGIN, CEND, CLOSE}));
}

TEST_F(SharedTest, PagesOfAFileAnotherUserChangedAreReadAgain) {
    ASSERT_EQ(open(), S_OKAY);
    ASSERT_EQ(d_trbegin("seed", &task_), S_OKAY);
    txntest::ObjRec o = txntest::make_obj(4, 4);
    o.mtype = 1;
    ASSERT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    ASSERT_EQ(close(), S_OKAY);
    int32_t key[2] = {4, 4};
    // The lock is released after every read, so the second call needs a new grant. That is where
    // the task can learn that its cached pages are out of date.
    auto read_mtype = [&](DB_TASK_S *t) {
        int32_t v = -1;
        EXPECT_EQ(d_reclock(s_.obj, "r", t, CURR_DB), S_OKAY);
        EXPECT_EQ(d_keyfind(s_.obj_key_node, key, t, CURR_DB), S_OKAY);
        EXPECT_EQ(d_crread(s_.obj_mtype, &v, t, CURR_DB), S_OKAY);
        EXPECT_EQ(d_recfree(s_.obj, t, CURR_DB), S_OKAY);
        return v;
    };
    ASSERT_EQ(open_shared(), S_OKAY);
    EXPECT_EQ(read_mtype(&task_), 1);  // now cached in alice's task
    // Without a lock, reading is refused.
    EXPECT_EQ(d_keyfind(s_.obj_key_node, key, &task_, CURR_DB), S_NOTLOCKED);
    DB_TASK_S bob{nullptr};
    ASSERT_EQ(d_opentask(&bob), S_OKAY);
    ASSERT_EQ(d_dbwdir(dbdir().c_str(), &bob), S_OKAY);
    // Must be set before bob's d_open; alice's task is already open under her own name.
    setenv("DBUSERID", "bob", 1);
    ASSERT_EQ(d_open("vw", "s", &bob), S_OKAY);
    ASSERT_EQ(d_trbegin("b", &bob), S_OKAY);
    ASSERT_EQ(d_reclock(s_.obj, "w", &bob, CURR_DB), S_OKAY);
    ASSERT_EQ(d_keyfind(s_.obj_key_node, key, &bob, CURR_DB), S_OKAY);
    int32_t two = 2;
    ASSERT_EQ(d_crwrite(s_.obj_mtype, &two, &bob, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trend(&bob), S_OKAY);
    ASSERT_EQ(d_close(&bob), S_OKAY);
    ASSERT_EQ(d_closetask(&bob), S_OKAY);
    // The value 1 here would mean that the page cached by the first read was used again.
    EXPECT_EQ(read_mtype(&task_), 2);
}

TEST_F(SharedTest, ActivityFileChangesWaitForOtherProcessesLock) {
    ASSERT_EQ(open_shared(), S_OKAY);
    // Limits the retries, so that the blocked taf_add below gives up with S_DBLACCESS instead of
    // waiting on.
    ASSERT_EQ(d_setretries(1, 3, &task_), S_OKAY);
    // Another process holds the entries while it changes them.
    int fd = ::open((dbdir() + "orla.taf").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Zeroing matters: l_start 0 puts the range at the start of the file, and open file
    // description locks require l_pid to be 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 5140;
    // This kind of lock belongs to the open file description and not to the process, so a
    // descriptor opened in the test can stand for another process. A classic F_SETLK lock would
    // not conflict with the engine's own locks here.
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    EXPECT_EQ(taf_add("x.log"), S_DBLACCESS);
    fl.l_type = F_UNLCK;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    ::close(fd);
    EXPECT_EQ(taf_add("x.log"), S_OKAY);
    taf_image img;
    ASSERT_EQ(taf_read(&img), S_OKAY);
    EXPECT_STREQ(img.names[0], "x.log");
    EXPECT_EQ(taf_remove("x.log"), S_OKAY);
}

TEST_F(SharedTest, CheckpointRequests) {
    ASSERT_EQ(open_shared(), S_OKAY);
    size_t before = sim_->kinds().size();
    EXPECT_EQ(d_checkpoint(&task_), S_OKAY);
    EXPECT_EQ(kinds_from(before, 1), std::vector<uint32_t>{CHECKPOINT});
    // A journal that cannot start its transaction after a grant asks for a
    // checkpoint; the call fails and the descriptor is free again.
    korvid_test::write_file(dbdir() + "orla.tjf", std::string(4096, 'z'));
    korvid_test::write_file(dbdir() + "orla.tcf", std::string());
    // With journaling on, the grant of a 'w' lock starts a journal transaction, and that start
    // fails on the files just overwritten.
    ASSERT_EQ(d_on_opt(OPT_JOURNAL, &task_), S_OKAY);
    ASSERT_EQ(d_trbegin("c", &task_), S_OKAY);
    before = sim_->kinds().size();
    EXPECT_EQ(d_reclock(s_.obj, "w", &task_, CURR_DB), S_TJFERR);
    // The LOCK was answered with a grant before the journal failed, so the lock manager holds the
    // files for this user although the letter below reads 'f'.
    EXPECT_EQ(kinds_from(before, 2), (std::vector<uint32_t>{LOCK, CHECKPOINT}));
    char letter = 0;
    EXPECT_EQ(d_reclockstat(s_.obj, &letter, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(letter, 'f');
    // The abort still releases what the lock manager granted.
    before = sim_->kinds().size();
    ASSERT_EQ(d_trabort(&task_), S_OKAY);
    EXPECT_EQ(kinds_from(before, 1), std::vector<uint32_t>{FREE});
    // The release goes by the files granted, not by the letters: the objects read as free, yet d01
    // and k01 are both given back.
    EXPECT_EQ(file_numbers(sim_->messages().back()), (std::vector<int16_t>{D01, K01}));
}

}  // namespace
