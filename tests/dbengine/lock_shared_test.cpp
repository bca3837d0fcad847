// The shared modes end to end against the lock-manager simulator: the open
// with its recovery kinds, the lock calls and their tables, the request loop,
// cache validity and the messages of a commit.
#include <gtest/gtest.h>

#include <cstring>

#include "dbengine/eng_lock.h"
#include "dbengine/eng_tjf.h"
#include "dbengine/eng_util.h"
#include "lock_shared_test.h"

namespace {

using locktest::SharedTest;

enum : uint32_t { OPEN = 1, CLOSE = 2, LOCK = 3, FREE = 4, CBEGIN = 5, CEND = 6, TIMEOUT = 7, DONE = 8, LOGIN = 9, FAILED = 11, CHECKPOINT = 13 };

std::vector<std::pair<int16_t, char>> lock_entries(const lmsim::Message &m) {
    std::vector<std::pair<int16_t, char>> e;
    int n = get_le16(m.bytes.data() + 16);
    for (int i = 0; i < n; ++i)
        e.emplace_back(get_le16(m.bytes.data() + 18 + 4 * i), static_cast<char>(get_le16(m.bytes.data() + 20 + 4 * i)));
    return e;
}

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
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    char letter = 0;
    EXPECT_EQ(d_reclockstat(s_.obj, &letter, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(letter, 'r');
    EXPECT_EQ(d_reclockstat(s_.ent, &letter, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(letter, 'f');
    ASSERT_EQ(d_recfree(s_.obj, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(close(), S_OKAY);

    std::vector<uint32_t> want = {LOGIN, OPEN, TIMEOUT, LOCK, LOCK, LOCK, CBEGIN, CEND, LOCK, FREE, FREE, CLOSE};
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
    LOCK_REQUEST bad[] = {{obj_item, 'r'}, {9999, 'r'}};
    EXPECT_EQ(d_lock(2, bad, &task_, CURR_DB), S_INVNUM);
    EXPECT_EQ(d_reclockstat(s_.obj, &letter, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(letter, 'f');  // the first entry got its letter back
    LOCK_REQUEST badset[] = {{SETMARK + 99, 'r'}};
    EXPECT_EQ(d_lock(1, badset, &task_, CURR_DB), S_INVSET);
    // 'r' on a read-locked item; one entry per file of the record type.
    size_t before = sim_->kinds().size();
    ASSERT_EQ(d_reclock(s_.obj, "r", &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_reclock(s_.obj, "r", &task_, CURR_DB), S_NOTFREE);
    ASSERT_EQ(kinds_from(before), (std::vector<uint32_t>{LOCK}));
    EXPECT_EQ(lock_entries(sim_->messages().back()), (std::vector<std::pair<int16_t, char>>{{D01, 'r'}, {K01, 'r'}}));
    // A set and a record type sharing d01 in one call: one entry for d01.
    ASSERT_EQ(d_trbegin("t", &task_), S_OKAY);
    EXPECT_EQ(d_recfree(s_.obj, &task_, CURR_DB), S_TRFREE);
    EXPECT_EQ(d_freeall(&task_), S_TRFREE);
    EXPECT_EQ(d_reclock(s_.ent, "k", &task_, CURR_DB), S_NOTLOCKED);
    LOCK_REQUEST both[] = {{s_.set_all, 'r'}, {s_.dir, 'w'}};
    before = sim_->kinds().size();
    ASSERT_EQ(d_lock(2, both, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(kinds_from(before), (std::vector<uint32_t>{LOCK}));
    EXPECT_EQ(lock_entries(sim_->messages().back()), (std::vector<std::pair<int16_t, char>>{{D01, 'w'}, {K01, 'w'}}));
    // 'k' on an exclusive lock changes nothing; the exclusive lock outlives
    // the abort, nothing else does.
    ASSERT_EQ(d_reclock(s_.ent, "x", &task_, CURR_DB), S_OKAY);
    before = sim_->kinds().size();
    ASSERT_EQ(d_reclock(s_.ent, "k", &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_reclock(s_.dir, "k", &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(kinds_from(before), std::vector<uint32_t>{});  // keeping asks nothing
    ASSERT_EQ(d_trabort(&task_), S_OKAY);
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

}  // namespace
