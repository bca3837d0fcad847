// Shared fetches on the real thread manager: sixteen threads asking for one
// uncached version make one GET and one file and all get one status; a
// background fetch is not queued twice and a foreground caller promotes the
// queued one; a foreground caller following a background fetch cancelled at
// shutdown gets 20026, and the fetch's listener hears of it once; a holder
// of the name-space mutex runs a queued fetch it follows itself.
// One test per process (the served view and the thread manager are
// singletons).
#include <atomic>
#include <thread>

#include "cleartext_fixture.h"
#include "odfs/tarn_agent/TNAgent_Request.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "ns_mutex.h"

namespace cleartext_test
{
namespace
{

// Waits (bounded) until the condition holds.
bool eventually(const std::function<bool()> &cond)
{
    for (int i = 0; i < 2000; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// A work item that keeps its worker busy until the latch opens. The latch
// lives on a test's stack: it opens and waits for every worker still inside
// before it goes, so that no worker wakes on a lock that is no longer there.
struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int inside = 0;
    void release()
    {
        std::lock_guard<std::mutex> hold(mutex);
        open = true;
        cv.notify_all();
    }
    ~Latch()
    {
        std::unique_lock<std::mutex> hold(mutex);
        open = true;
        cv.notify_all();
        cv.wait(hold, [this] { return inside == 0; });
    }
};

class Blocker : public TNAgent_Request
{
  public:
    Blocker(Latch *latch, int priority) : TNAgent_Request(priority), latch_(latch) {}
    int handle_request() override
    {
        std::unique_lock<std::mutex> hold(latch_->mutex);
        ++latch_->inside;
        latch_->cv.wait_for(hold, std::chrono::seconds(30), [this] { return latch_->open; });
        --latch_->inside;
        latch_->cv.notify_all();
        return 0;
    }
    void cancel_request() override {}
    bool is_equivalent(const TNAgent_Request *) const override
    {
        return false;
    }
    const char *name() const override
    {
        return "blocker";
    }

  private:
    Latch *latch_;
};

TNAgent_Thread_Manager_Base *manager()
{
    return TNAgent_Thread_Manager_Base::get_instance();
}

TEST_F(CleartextTest, SixteenThreadsOneVersionOneGet)
{
    const size_t size = 1 << 20;
    set_size(size);
    const tbs_oid_t oid = oid_of("e0000001.00000000.0000.00:00:00:00:00:01");
    const int n = 16;
    // The GET waits until every thread has asked, so most of them follow
    // the run; any that arrives later finds the file.
    set_gate(false);
    std::atomic<int> asked{0};
    std::vector<int> statuses(n, -1);
    std::vector<std::string> rels(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            TNAgent_Cleartext c(vob_, oid, cache_dir(), nullptr);
            bool in = false;
            asked++;
            statuses[i] = c.getcleartext(&in);
            rels[i] = c.get_relative_path();
        });
    EXPECT_TRUE(eventually([&] { return asked.load() == n; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    set_gate(true);
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(statuses[i], 0);
        EXPECT_EQ(rels[i], rels[0]);
    }
    EXPECT_EQ(gets(), 1);
    EXPECT_EQ(cache_files(), std::vector<std::string>{rels[0].substr(3)});
    EXPECT_EQ(read_file(cache_dir() + "/" + rels[0]), version_bytes(dstr(oid), size));
    EXPECT_EQ(TNAgent_Cleartext_Scoreboard::board_size(), 0u);
}

// While both background slots of the pool are busy: a background fetch is
// queued once (the second returns at once and its listener is dropped
// untold); a foreground caller moves the queued fetch to the foreground
// queue, where a free worker runs it; both share its one GET.
TEST_F(CleartextTest, ForegroundCallerPromotesTheQueuedBackgroundFetch)
{
    Latch latch;
    manager()->process_request(new Blocker(&latch, TNA_PRIORITY_BACKGROUND));
    manager()->process_request(new Blocker(&latch, TNA_PRIORITY_BACKGROUND));
    ASSERT_TRUE(eventually([] { return manager()->counts().background_running == 2; }));

    const tbs_oid_t oid = oid_of("e0000002.00000000.0000.00:00:00:00:00:01");
    ListenerRecord first, second;
    {
        TNAgent_Cleartext bg(vob_, oid, cache_dir(), new RecordingListener(&first));
        bool in = true;
        EXPECT_EQ(bg.getcleartext(&in), 0);
        EXPECT_FALSE(in);
    }
    EXPECT_EQ(manager()->counts().background_queued, 1u);
    EXPECT_FALSE(first.destroyed); // the queued copy holds it
    {
        TNAgent_Cleartext again(vob_, oid, cache_dir(), new RecordingListener(&second));
        bool in = true;
        EXPECT_EQ(again.getcleartext(&in), 0);
    }
    EXPECT_TRUE(second.destroyed);
    EXPECT_EQ(second.successes + second.failures, 0);
    EXPECT_EQ(manager()->counts().background_queued, 1u);

    TNAgent_Cleartext fg(vob_, oid, cache_dir(), nullptr);
    bool in = true;
    EXPECT_EQ(fg.getcleartext(&in), 0) << fg.get_error_message();
    // Run by the free worker while both blockers still hold their slots
    // (the promoted fetch itself may still count as running).
    EXPECT_GE(manager()->counts().background_running, 2);
    EXPECT_EQ(read_file(fg.get_cache_path()), version_bytes(dstr(oid), size_));
    EXPECT_EQ(manager()->counts().background_queued, 0u);
    EXPECT_TRUE(wait_destroyed(&first));
    EXPECT_EQ(first.successes, 1);
    EXPECT_EQ(first.failures, 0);
    EXPECT_EQ(gets(), 1);
    latch.release();
    manager()->wait_for_background();
}

// Every worker busy: a foreground caller follows a queued background fetch
// (promoting it to the foreground queue, where it still waits). The
// shutdown drain cancels it: the caller gets 20026, not 0, the listener is
// told of the failure once, and nothing was fetched.
TEST_F(CleartextTest, FollowerOfACancelledBackgroundFetchGetsShuttingDown)
{
    Latch latch;
    manager()->process_request(new Blocker(&latch, TNA_PRIORITY_BACKGROUND));
    manager()->process_request(new Blocker(&latch, TNA_PRIORITY_BACKGROUND));
    manager()->process_request(new Blocker(&latch, TNA_PRIORITY_FOREGROUND));
    ASSERT_TRUE(eventually([] {
        TNAgent_Thread_Manager_Base::Counts c = manager()->counts();
        return c.background_running == 2 && c.foreground_running == 1;
    }));

    const tbs_oid_t oid = oid_of("e0000003.00000000.0000.00:00:00:00:00:01");
    ListenerRecord record;
    {
        TNAgent_Cleartext bg(vob_, oid, cache_dir(), new RecordingListener(&record));
        bool in = true;
        EXPECT_EQ(bg.getcleartext(&in), 0);
    }
    int status = -1;
    std::string text;
    std::thread follower([&] {
        TNAgent_Cleartext c(vob_, oid, cache_dir(), nullptr);
        bool in = true;
        status = c.getcleartext(&in);
        text = c.get_error_message();
    });
    // Promoted: the follower is linked and waits for it.
    ASSERT_TRUE(eventually([] {
        TNAgent_Thread_Manager_Base::Counts c = manager()->counts();
        return c.foreground_queued == 1 && c.background_queued == 0;
    }));
    std::thread drain([] { manager()->drain_incomplete(); });
    follower.join();
    latch.release();
    drain.join();

    EXPECT_EQ(status, TNA_E_SHUTTING_DOWN);
    EXPECT_NE(text, "");
    EXPECT_TRUE(wait_destroyed(&record));
    EXPECT_EQ(record.successes, 0);
    EXPECT_EQ(record.failures, 1);
    EXPECT_EQ(record.last_status, TNA_E_SHUTTING_DOWN);
    EXPECT_EQ(gets(), 0);
    EXPECT_EQ(cache_files(), std::vector<std::string>());
    EXPECT_EQ(TNAgent_Cleartext_Scoreboard::board_size(), 0u);
}

// A background fetch that knows no size (its version not stored yet) is
// running when a foreground caller that knows the version's size follows
// it: the file the run stores, longer than that size allows, is never the
// follower's answer. (Arriving after the run, the caller finds the file in
// the cache: the same rule holds.)
TEST_F(CleartextTest, FollowerThatKnowsTheSizeIsNeverAnsweredWithAFileThatDoesNotFit)
{
    set_size(200000);
    const tbs_oid_t oid = oid_of("e0000004.00000000.0000.00:00:00:00:00:01");
    set_gate(false);
    ListenerRecord record;
    {
        TNAgent_Cleartext bg(vob_, oid, cache_dir(), new RecordingListener(&record));
        bool in = true;
        EXPECT_EQ(bg.getcleartext(&in), 0);
    }
    ASSERT_TRUE(eventually([this] {
        std::lock_guard<std::mutex> hold(mutex_);
        return served_paths_.size() == 1;
    }));
    int status = -1;
    std::string rel, text;
    std::thread follower([&] {
        TNAgent_Cleartext c(vob_, oid, cache_dir(), nullptr);
        c.set_version_size(139);
        bool in = true;
        status = c.getcleartext(&in);
        rel = c.get_relative_path();
        text = c.get_error_message();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    set_gate(true);
    follower.join();
    EXPECT_TRUE(wait_destroyed(&record));
    manager()->wait_for_background();

    EXPECT_NE(status, 0) << rel;
    EXPECT_NE(text.find("139"), std::string::npos) << text;
    EXPECT_EQ(cache_files(), std::vector<std::string>());
    EXPECT_EQ(TNAgent_Cleartext_Scoreboard::board_size(), 0u);
}

// A work item that waits for the name-space mutex, as a flush of cached
// attributes does.
class NameSpaceWaiter : public TNAgent_Request
{
  public:
    explicit NameSpaceWaiter(int priority) : TNAgent_Request(priority) {}
    int handle_request() override
    {
        ns_lock_guard hold;
        return 0;
    }
    void cancel_request() override {}
    bool is_equivalent(const TNAgent_Request *) const override
    {
        return false;
    }
    const char *name() const override
    {
        return "name-space waiter";
    }
};

// A driver's read holds the name-space mutex while every worker waits for
// it, and follows a queued background fetch of its version: no worker is
// left to run the fetch, promoted or not, so the reader runs it itself.
// The queued item then finds the fetch done and tells its listener once;
// one GET in all.
TEST_F(CleartextTest, NameSpaceHolderRunsTheQueuedFetchItFollowsItself)
{
    const tbs_oid_t oid = oid_of("e0000005.00000000.0000.00:00:00:00:00:01");
    std::mutex step_mutex;
    std::condition_variable step_cv;
    int step = 0; // 1: the reader holds the mutex; 2: the fetch is queued
    int status = -1;
    std::string text;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        ns_lock_guard hold;
        std::unique_lock<std::mutex> lock(step_mutex);
        step = 1;
        step_cv.notify_all();
        step_cv.wait_for(lock, std::chrono::seconds(10), [&] { return step == 2; });
        lock.unlock();
        TNAgent_Cleartext c(vob_, oid, cache_dir(), nullptr);
        bool in = true;
        status = c.getcleartext(&in, true);
        text = c.get_error_message();
        done = true;
    });
    {
        std::unique_lock<std::mutex> lock(step_mutex);
        ASSERT_TRUE(step_cv.wait_for(lock, std::chrono::seconds(10), [&] { return step == 1; }));
    }
    manager()->process_request(new NameSpaceWaiter(TNA_PRIORITY_BACKGROUND));
    manager()->process_request(new NameSpaceWaiter(TNA_PRIORITY_BACKGROUND));
    manager()->process_request(new NameSpaceWaiter(TNA_PRIORITY_FOREGROUND));
    EXPECT_TRUE(eventually([] {
        TNAgent_Thread_Manager_Base::Counts c = manager()->counts();
        return c.background_running == 2 && c.foreground_running == 1;
    }));
    ListenerRecord record;
    {
        TNAgent_Cleartext bg(vob_, oid, cache_dir(), new RecordingListener(&record));
        bool in = true;
        EXPECT_EQ(bg.getcleartext(&in), 0);
    }
    EXPECT_EQ(manager()->counts().background_queued, 1u);
    {
        std::lock_guard<std::mutex> lock(step_mutex);
        step = 2;
        step_cv.notify_all();
    }
    const bool returned = eventually([&] { return done.load(); });
    // A reader still waiting is let go (the fetch cancelled, 20026) so
    // that the test ends.
    std::thread drain;
    if (!returned)
        drain = std::thread([] { manager()->drain_incomplete(); });
    reader.join();
    if (drain.joinable())
        drain.join();
    EXPECT_TRUE(returned) << "the holder of the name-space mutex waited for a fetch no worker can run";
    EXPECT_EQ(status, 0) << text;
    EXPECT_TRUE(wait_destroyed(&record));
    manager()->wait_for_background();
    EXPECT_EQ(record.successes, 1);
    EXPECT_EQ(record.failures, 0);
    EXPECT_EQ(gets(), 1);
    EXPECT_EQ(TNAgent_Cleartext_Scoreboard::board_size(), 0u);
}

} // namespace
} // namespace cleartext_test
