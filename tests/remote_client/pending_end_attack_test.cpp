// The session's pending ends under clients that announce and settle ends in
// any order and from many threads: the oldest end's clock is its own, ends
// read after it never restart it, and every hold an overdue end made is
// lowered once the ends it was made for are settled.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "odfs/remote_client/rclient_session.h"

namespace {

using Clock = std::chrono::steady_clock;

class PendingEndAttack : public ::testing::Test {
  protected:
    static RClient_Session *session() { return RClient_Session::get_session(); }
    void TearDown() override
    {
        for (long long token : left_)
            session()->settle_end(token);
        EXPECT_FALSE(session()->transfers_held());
    }
    long long announce()
    {
        const long long token = session()->announce_end();
        left_.push_back(token);
        return token;
    }
    // A transfer silent for `stalled_ms`, begun long ago: whether it ends.
    static bool silent_ends(long long stalled_ms) { return session()->check_pending_end(1, stalled_ms); }
    static void sleep_ms(long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    std::vector<long long> left_;
};

// Three ends overdue for a silent transfer, then settled in every order:
// what the overdue ends made (nothing new begins) lasts until the last of
// them is settled, and no longer.
TEST_F(PendingEndAttack, SettledInEveryOrderTheQuietLastsUntilTheLast)
{
    std::vector<int> order = {0, 1, 2};
    do {
        SCOPED_TRACE("order " + std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
        std::vector<long long> tokens;
        for (int i = 0; i < 3; ++i)
            tokens.push_back(announce());
        sleep_ms(RClient_Session::end_stall_ms + 100);
        EXPECT_TRUE(silent_ends(RClient_Session::end_stall_ms + 100));
        for (size_t i = 0; i < order.size(); ++i) {
            const bool last = i + 1 == order.size();
            session()->settle_end(tokens[order[i]]);
            const bool begun_now_ends = session()->check_pending_end(RClient_Session::steady_ms(), 0);
            EXPECT_EQ(begun_now_ends, !last) << "after settling " << i + 1;
        }
        EXPECT_FALSE(silent_ends(RClient_Session::end_stall_ms + 100));
        left_.clear();
    } while (std::next_permutation(order.begin(), order.end()));
}

// Tokens are never 0 nor given twice, also to announcers on many threads;
// settling one twice, or one never given, settles no other end.
TEST_F(PendingEndAttack, TokensFromManyThreadsAreDistinctAndSettleOnlyTheirEnd)
{
    const long long valid = announce();
    std::vector<std::vector<long long>> seen(8);
    std::vector<std::thread> threads;
    for (auto &mine : seen) {
        threads.emplace_back([&mine] {
            for (int i = 0; i < 500; ++i) {
                const long long token = session()->announce_end();
                mine.push_back(token);
                session()->restart_end_wait(token);
                session()->settle_end(token);
                session()->settle_end(token); // again
            }
        });
    }
    for (auto &t : threads)
        t.join();
    std::set<long long> all{valid};
    for (const auto &mine : seen)
        all.insert(mine.begin(), mine.end());
    EXPECT_EQ(all.size(), 1u + 8u * 500u);
    EXPECT_EQ(all.count(0), 0u);
    for (long long bogus : {0LL, -1LL, *all.rbegin() + 1, *all.rbegin() + 1000})
        session()->settle_end(bogus);
    sleep_ms(RClient_Session::end_stall_ms + 100);
    EXPECT_TRUE(silent_ends(RClient_Session::end_stall_ms + 100)) << "the valid end was forgotten";
}

// A valid end waits while ends read after it are announced, taken at once
// and refused from many threads, and while one of them is restarted over
// and over: the valid end is overdue after end_wait_ms of its own, and the
// transfers are held until it is settled.
TEST_F(PendingEndAttack, EndsAnnouncedAfterTheOldestNeverPostponeItsLongWait)
{
    const long long valid = announce();
    const long long younger = announce();
    std::atomic<bool> stop{false};
    std::vector<std::thread> refusing;
    for (int i = 0; i < 6; ++i) {
        refusing.emplace_back([&stop] {
            while (!stop.load()) {
                const long long token = session()->announce_end();
                session()->restart_end_wait(token);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                session()->settle_end(token);
            }
        });
    }
    const auto t0 = Clock::now();
    // A transfer that moves bytes looks about once a second.
    bool held = false;
    while (!held && Clock::now() - t0 < std::chrono::milliseconds(RClient_Session::end_wait_ms + 3000)) {
        session()->restart_end_wait(younger);
        session()->check_pending_end(1, 0);
        held = session()->transfers_held();
        sleep_ms(100);
    }
    stop = true;
    for (auto &t : refusing)
        t.join();
    EXPECT_TRUE(held) << "the valid end was not overdue after its own long wait";
    session()->settle_end(younger);
    EXPECT_TRUE(session()->transfers_held()) << "lowered with the valid end still pending";
    session()->settle_end(valid);
    EXPECT_FALSE(session()->transfers_held());
    left_.clear();
}

} // namespace
