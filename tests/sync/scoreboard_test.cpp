// The scoreboard over a fake request type: equal requests share one run,
// followers take its outcome, status and text, background duplicates are
// dropped, a cancelled run wakes its followers with 20026, a follower may
// run an unstarted run itself (once), and no entry lock is held while a
// request runs.
#include "odfs/tarn_agent/TNAgent_Scoreboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Bound of every wait on another thread.
constexpr auto kBound = 20s;

// What the fake requests of one test share: counts and a gate that holds
// their runs until the test opens it.
struct Script {
    std::atomic<int> runs{0};
    std::atomic<int> deleted{0};
    int status = 0;
    std::string text;

    std::mutex gate_mutex;
    std::condition_variable gate_cond;
    bool gate_open = true;
    bool running = false;

    void close_gate()
    {
        std::lock_guard<std::mutex> l(gate_mutex);
        gate_open = false;
    }
    void open_gate()
    {
        {
            std::lock_guard<std::mutex> l(gate_mutex);
            gate_open = true;
        }
        gate_cond.notify_all();
    }
    // Waits until a run has started (and is held at the gate).
    bool wait_running()
    {
        std::unique_lock<std::mutex> l(gate_mutex);
        return gate_cond.wait_for(l, kBound, [this] { return running; });
    }
    void pass_gate()
    {
        std::unique_lock<std::mutex> l(gate_mutex);
        running = true;
        gate_cond.notify_all();
        gate_cond.wait(l, [this] { return gate_open; });
    }
};

class FakeReq final : public TNAgent_Scoreboard_Request {
public:
    // Requests with the same id are equivalent; the key may collide freely.
    FakeReq(Script *script, int id, uint32_t key, bool background)
        : TNAgent_Scoreboard_Request(background ? 1 : 0), script_(script), id_(id), key_(key)
    {
    }
    ~FakeReq() { script_->deleted += 1; }

    int execute(int *status, std::string *text) override
    {
        script_->runs += 1;
        script_->pass_gate();
        status_ = script_->status;
        if (status_ == 0) {
            *status = 0;
            return TNA_SB_SUCCESS;
        }
        text_ = script_->text;
        *status = status_;
        *text += text_;
        return TNA_SB_FAILURE;
    }
    uint32_t get_key1() const override { return key_; }
    int get_key2() const override { return status_; }
    std::string describe() const override { return text_; }
    bool equivalent(const TNAgent_Scoreboard_Request *other) const override
    {
        return static_cast<const FakeReq *>(other)->id_ == id_;
    }

private:
    Script *script_;
    int id_;
    uint32_t key_;
    int status_ = 0;
    std::string text_;
};

using Board = TNAgent_Scoreboard<FakeReq>;

struct Result {
    int outcome = -1;
    int status = -1;
    std::string text;
};

// One foreground caller's whole call: create, execute, release.
Result foreground_call(Script *script, int id, uint32_t key, const std::string &prefix = "")
{
    Result r;
    Board *entry = Board::create(new FakeReq(script, id, key, false), false);
    if (entry == nullptr)
        return r;
    r.text = prefix;
    r.outcome = entry->execute(&r.status, &r.text);
    entry->release();
    return r;
}

class ScoreboardTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(Board::board_size(), 0u) << "entries left on the board"; }
};

struct ShareCase {
    const char *label;
    int status;
    const char *text;
    int outcome;
};

// Followers that arrive during the run and one that arrives after it
// (before the first caller releases) all get the one run's outcome, status
// and text, appended to what their text already held.
TEST_F(ScoreboardTest, FollowersShareTheFirstRunsOutcomeStatusAndText)
{
    const ShareCase cases[] = {
        {"success", 0, "", TNA_SB_SUCCESS},
        {"failure", 20049, "server said no\n", TNA_SB_FAILURE},
    };
    for (const ShareCase &c : cases) {
        SCOPED_TRACE(c.label);
        Script script;
        script.status = c.status;
        script.text = c.text;
        script.close_gate();

        Board *first = Board::create(new FakeReq(&script, 7, 100, false), false);
        ASSERT_NE(first, nullptr);
        Result first_result;
        auto runner = std::async(std::launch::async, [&] {
            first_result.outcome = first->execute(&first_result.status, &first_result.text);
        });
        ASSERT_TRUE(script.wait_running());

        std::vector<std::future<Result>> followers;
        for (int i = 0; i < 3; i++)
            followers.push_back(std::async(std::launch::async, foreground_call, &script, 7, 100, "before: "));
        // All three wait on the running entry before it finishes.
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (first->waits() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(first->waits(), 3);
        EXPECT_EQ(Board::board_size(), 1u) << "followers are not put on the board";
        script.open_gate();
        ASSERT_EQ(runner.wait_for(kBound), std::future_status::ready);
        for (auto &f : followers) {
            ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
            Result r = f.get();
            EXPECT_EQ(r.outcome, c.outcome);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.text, std::string("before: ") + c.text);
        }
        // A late follower while the first entry is still held.
        Result late = foreground_call(&script, 7, 100);
        EXPECT_EQ(late.outcome, c.outcome);
        EXPECT_EQ(late.status, c.status);
        EXPECT_EQ(late.text, c.text);

        EXPECT_EQ(first_result.outcome, c.outcome);
        EXPECT_EQ(first_result.status, c.status);
        EXPECT_EQ(first_result.text, c.text);
        // Executing the finished first entry again reports, not reruns.
        Result again;
        again.outcome = first->execute(&again.status, &again.text);
        EXPECT_EQ(again.outcome, c.outcome);
        EXPECT_EQ(again.status, c.status);
        EXPECT_EQ(again.text, c.text);
        EXPECT_EQ(script.runs.load(), 1);
        first->release();
        EXPECT_EQ(script.deleted.load(), 5) << "every request is deleted with its entry";
    }
}

// Equality, not the key, decides: unequal requests under one key both run;
// equal ones under one key share.
TEST_F(ScoreboardTest, CollidingKeysBothRun)
{
    Script script;
    Board *a = Board::create(new FakeReq(&script, 1, 42, false), false);
    Board *b = Board::create(new FakeReq(&script, 2, 42, false), false);
    Board *c = Board::create(new FakeReq(&script, 2, 42, false), false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(a->is_linked());
    EXPECT_FALSE(b->is_linked());
    EXPECT_TRUE(c->linked_to(b));
    EXPECT_FALSE(c->linked_to(a));
    EXPECT_EQ(Board::board_size(), 2u);
    int status = -1;
    std::string text;
    EXPECT_EQ(a->execute(&status, &text), TNA_SB_SUCCESS);
    EXPECT_EQ(b->execute(&status, &text), TNA_SB_SUCCESS);
    EXPECT_EQ(c->execute(&status, &text), TNA_SB_SUCCESS);
    EXPECT_EQ(script.runs.load(), 2);
    a->release();
    b->release();
    c->release();
}

// A background request equal to one on the board is dropped and deleted at
// once; after the last holder lets go, an equal request runs again.
TEST_F(ScoreboardTest, BackgroundDuplicateDroppedAndNewRunAfterLastRelease)
{
    Script script;
    Board *first = Board::create(new FakeReq(&script, 3, 9, false), false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Board::create(new FakeReq(&script, 3, 9, true), true), nullptr);
    EXPECT_EQ(script.deleted.load(), 1);
    // An unequal background request under the same key is not a duplicate.
    Board *other = Board::create(new FakeReq(&script, 4, 9, true), true);
    ASSERT_NE(other, nullptr);
    other->release();

    int status = -1;
    std::string text;
    EXPECT_EQ(first->execute(&status, &text), TNA_SB_SUCCESS);
    Board *follower = Board::create(new FakeReq(&script, 3, 9, false), false);
    ASSERT_NE(follower, nullptr);
    EXPECT_TRUE(follower->is_linked());
    first->release();
    // The follower's reference keeps the finished entry on the board.
    EXPECT_EQ(Board::board_size(), 1u);
    follower->release();
    EXPECT_EQ(Board::board_size(), 0u);

    Board *again = Board::create(new FakeReq(&script, 3, 9, true), true);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(again->is_linked());
    EXPECT_EQ(again->execute(&status, &text), TNA_SB_SUCCESS);
    EXPECT_EQ(script.runs.load(), 2);
    again->release();
    EXPECT_EQ(script.deleted.load(), 5);
}

// A foreground caller that follows a queued background request waits for
// it: when it is cancelled (the queue drained at shutdown) the caller gets
// outcome 2 and 20026, not an empty success; when it runs, its result.
TEST_F(ScoreboardTest, FollowerOfQueuedBackgroundRequestWaits)
{
    for (bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "ran");
        Script script;
        script.status = 20049;
        script.text = "listing refused\n";
        Board *queued = Board::create(new FakeReq(&script, 5, 77, true), true);
        ASSERT_NE(queued, nullptr);
        auto follower = std::async(std::launch::async, foreground_call, &script, 5, 77, "");
        EXPECT_EQ(follower.wait_for(50ms), std::future_status::timeout) << "returned before the queued run";
        int status = -1;
        std::string text;
        if (cancelled) {
            queued->cancel();
        } else {
            EXPECT_EQ(queued->execute(&status, &text), TNA_SB_FAILURE);
        }
        ASSERT_EQ(follower.wait_for(kBound), std::future_status::ready);
        Result r = follower.get();
        if (cancelled) {
            EXPECT_EQ(r.outcome, TNA_SB_CANCELLED);
            EXPECT_EQ(r.status, TNA_E_SHUTTING_DOWN);
            EXPECT_NE(r.text.find("shutting down"), std::string::npos) << r.text;
            EXPECT_EQ(script.runs.load(), 0);
            // A cancelled entry is not run by a late execute either.
            EXPECT_EQ(queued->execute(&status, &text), TNA_SB_CANCELLED);
            EXPECT_EQ(status, TNA_E_SHUTTING_DOWN);
            EXPECT_EQ(script.runs.load(), 0);
        } else {
            EXPECT_EQ(r.outcome, TNA_SB_FAILURE);
            EXPECT_EQ(r.status, 20049);
            EXPECT_EQ(r.text, "listing refused\n");
            EXPECT_EQ(script.runs.load(), 1);
        }
        queued->release();
        EXPECT_EQ(script.deleted.load(), 2);
    }
}

// A follower that may not wait for a worker (it holds a lock the workers
// may need) runs a queued request itself. While that run is held, the
// queued item is either cancelled (the queue drained at shutdown) or taken
// by a worker: neither runs the request again nor changes the run's
// outcome, which the worker and a waiting follower get once the run ends.
TEST_F(ScoreboardTest, FollowerRunsAnUnstartedRunItselfOnce)
{
    for (bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "taken by a worker");
        Script script;
        script.status = 20049;
        script.text = "listing refused\n";
        script.close_gate();
        Board *queued = Board::create(new FakeReq(&script, 5, 77, true), true);
        ASSERT_NE(queued, nullptr);
        auto follower = std::async(std::launch::async, [&script] {
            Result r;
            Board *entry = Board::create(new FakeReq(&script, 5, 77, false), false);
            r.outcome = entry->execute(&r.status, &r.text, true);
            entry->release();
            return r;
        });
        ASSERT_TRUE(script.wait_running()) << "the follower did not run the queued request";
        // One that waits as followers do.
        auto waiting = std::async(std::launch::async, foreground_call, &script, 5, 77, "");
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "returned before the run ended";
        std::future<Result> worker;
        if (cancelled) {
            queued->cancel();
        } else {
            worker = std::async(std::launch::async, [queued] {
                Result r;
                r.outcome = queued->execute(&r.status, &r.text);
                return r;
            });
            EXPECT_EQ(worker.wait_for(50ms), std::future_status::timeout) << "the worker did not wait for the run";
        }
        script.open_gate();
        ASSERT_EQ(follower.wait_for(kBound), std::future_status::ready);
        Result r = follower.get();
        EXPECT_EQ(r.outcome, TNA_SB_FAILURE);
        EXPECT_EQ(r.status, 20049);
        EXPECT_EQ(r.text, "listing refused\n");
        ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
        Result f = waiting.get();
        EXPECT_EQ(f.outcome, TNA_SB_FAILURE);
        EXPECT_EQ(f.status, 20049);
        if (!cancelled) {
            ASSERT_EQ(worker.wait_for(kBound), std::future_status::ready);
            Result w = worker.get();
            EXPECT_EQ(w.outcome, TNA_SB_FAILURE);
            EXPECT_EQ(w.status, 20049);
        }
        EXPECT_EQ(script.runs.load(), 1);
        queued->release();
        EXPECT_EQ(script.deleted.load(), 3);
    }
}

// What the runner must do after its run and may need a lock that a
// follower holds while it waits (the name-space mutex in the agent).
class LockingReq final : public TNAgent_Scoreboard_Request {
public:
    LockingReq(std::recursive_mutex *outer, bool background)
        : TNAgent_Scoreboard_Request(background ? 1 : 0), outer_(outer)
    {
    }
    int execute(int *status, std::string *text) override
    {
        status_ = 20001;
        text_ = "listener failed\n";
        *status = status_;
        *text += text_;
        return TNA_SB_FAILURE;
    }
    void after_publish() override
    {
        std::lock_guard<std::recursive_mutex> l(*outer_);
        invalidated = true;
    }
    uint32_t get_key1() const override { return 1; }
    int get_key2() const override { return status_; }
    std::string describe() const override { return text_; }
    bool equivalent(const TNAgent_Scoreboard_Request *) const override { return true; }

    bool invalidated = false;

private:
    std::recursive_mutex *outer_;
    int status_ = 0;
    std::string text_;
};

// Runs f on a detached thread: a deadlock the test exists to catch then
// fails the test instead of hanging it in a future's destructor.
template <class F>
auto detached(F f) -> std::future<decltype(f())>
{
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    std::thread(std::move(task)).detach();
    return result;
}

// A thread that holds the outer lock follows a background run whose
// follow-up work needs that lock: both end, and the follower has the
// failure.
TEST(ScoreboardLockOrder, FollowerHoldingTheOuterLockDoesNotBlockTheRunner)
{
    using LBoard = TNAgent_Scoreboard<LockingReq>;
    // Shared with threads that may outlive a failed test.
    auto outer = std::make_shared<std::recursive_mutex>();
    LockingReq *req = new LockingReq(outer.get(), true);
    LBoard *queued = LBoard::create(req, true);
    ASSERT_NE(queued, nullptr);

    auto holding = std::make_shared<std::promise<void>>();
    auto follower = detached([outer, holding] {
        std::lock_guard<std::recursive_mutex> l(*outer);
        holding->set_value();
        LBoard *entry = LBoard::create(new LockingReq(outer.get(), false), false);
        Result r;
        r.outcome = entry->execute(&r.status, &r.text);
        entry->release();
        return r;
    });
    holding->get_future().wait();
    auto worker = detached([queued] {
        int status = 0;
        std::string text;
        return queued->execute(&status, &text);
    });
    ASSERT_EQ(follower.wait_for(kBound), std::future_status::ready) << "follower hangs";
    ASSERT_EQ(worker.wait_for(kBound), std::future_status::ready) << "runner hangs";
    Result r = follower.get();
    EXPECT_EQ(r.outcome, TNA_SB_FAILURE);
    EXPECT_EQ(r.status, 20001);
    EXPECT_EQ(r.text, "listener failed\n");
    EXPECT_EQ(worker.get(), TNA_SB_FAILURE);
    EXPECT_TRUE(req->invalidated);
    queued->release();
    EXPECT_EQ(LBoard::board_size(), 0u);
}

// Requests for the stress test: each run gets a fresh status that names
// the request it ran for, so a caller can tell whose run it received.
struct StressShared {
    std::atomic<int> next_run{1};
    std::atomic<int> created{0};
    std::atomic<int> deleted{0};
};

class StressReq final : public TNAgent_Scoreboard_Request {
public:
    StressReq(StressShared *shared, int id, bool background)
        : TNAgent_Scoreboard_Request(background ? 1 : 0), shared_(shared), id_(id)
    {
        shared_->created += 1;
    }
    ~StressReq() { shared_->deleted += 1; }
    int execute(int *status, std::string *text) override
    {
        int run = shared_->next_run.fetch_add(1);
        status_ = run * 100 + id_;
        text_ = "run " + std::to_string(status_) + "\n";
        *status = status_;
        if (run % 3 == 0) {
            *text += text_;
            return TNA_SB_FAILURE;
        }
        return TNA_SB_SUCCESS;
    }
    // Ten requests over four keys: most keys collide.
    uint32_t get_key1() const override { return static_cast<uint32_t>(id_ % 4); }
    int get_key2() const override { return status_; }
    std::string describe() const override { return text_; }
    bool equivalent(const TNAgent_Scoreboard_Request *other) const override
    {
        return static_cast<const StressReq *>(other)->id_ == id_;
    }

private:
    StressShared *shared_;
    int id_;
    int status_ = 0;
    std::string text_;
};

// Lets a group of threads pass only together.
class Barrier {
public:
    explicit Barrier(int count) : count_(count) {}
    void arrive_and_wait()
    {
        std::unique_lock<std::mutex> l(mutex_);
        const int generation = generation_;
        if (++arrived_ == count_) {
            arrived_ = 0;
            generation_ += 1;
            cond_.notify_all();
            return;
        }
        cond_.wait(l, [&] { return generation_ != generation; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    const int count_;
    int arrived_ = 0;
    int generation_ = 0;
};

// 16 threads create, follow, run, cancel and release entries of ten
// requests at random; every tenth round all of them ask for one request at
// once, so callers surely follow each other. Every caller gets a run of its
// own request (or the shutdown status of a cancelled one), failures carry
// that run's text, and in the end every request is deleted and the board
// is empty.
TEST(ScoreboardStress, SixteenThreads)
{
    using SBoard = TNAgent_Scoreboard<StressReq>;
    constexpr int kThreads = 16;
    StressShared shared;
    Barrier together(kThreads);
    std::atomic<int> bad{0};
    std::atomic<int> followed{0};
    auto worker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 1500; i++) {
            const bool joint = i % 10 == 0;
            const int id = joint ? (i / 10) % 10 : static_cast<int>(rng() % 10);
            const bool background = rng() % 3 == 0;
            // Joint rounds start once every earlier entry is released and
            // run once every caller holds its entry.
            if (joint)
                together.arrive_and_wait();
            SBoard *entry = SBoard::create(new StressReq(&shared, id, background), background);
            if (joint)
                together.arrive_and_wait();
            if (entry == nullptr)
                continue;
            if (entry->is_linked())
                followed += 1;
            int status = -1;
            std::string text;
            int outcome;
            if (background && rng() % 4 == 0) {
                entry->cancel();
                outcome = TNA_SB_CANCELLED;
                status = TNA_E_SHUTTING_DOWN;
            } else {
                outcome = entry->execute(&status, &text);
            }
            if (outcome == TNA_SB_CANCELLED) {
                if (status != TNA_E_SHUTTING_DOWN)
                    bad += 1;
            } else if (status % 100 != id) {
                bad += 1;
            } else if (outcome == TNA_SB_FAILURE ? text != "run " + std::to_string(status) + "\n"
                                                 : !text.empty()) {
                bad += 1;
            }
            entry->release();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(worker, 1000u + static_cast<unsigned>(t));
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(followed.load(), 0);
    EXPECT_EQ(shared.created.load(), shared.deleted.load());
    EXPECT_EQ(SBoard::board_size(), 0u);
}

} // namespace
