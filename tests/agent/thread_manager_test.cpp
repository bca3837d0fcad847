// The thread manager: the pool rule, promotion, shutdown and its drain,
// thread bookkeeping, and the wait for input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "odfs/tarn_agent/TNAgent_Request.h"
#include "odfs/tarn_agent/TNAgent_Request_Thread.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Win.h"
#include "support/test_support.h"

namespace {

using std::chrono::milliseconds;

// Waits (bounded) until the condition holds.
template <class F> bool eventually(F f, int ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// A gate requests may wait at until the test opens it.
class Gate {
public:
    void wait()
    {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return open_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct Tracker {
    std::atomic<int> handled{0}, cancelled{0}, deleted{0};
    std::atomic<int> fg_now{0}, fg_max{0}, bg_now{0}, bg_max{0};
    std::mutex order_mutex;
    std::vector<int> order; // ids in the order they ran
};

void raise_max(std::atomic<int> &now, std::atomic<int> &max)
{
    int n = ++now;
    int m = max.load();
    while (n > m && !max.compare_exchange_weak(m, n)) {
    }
}

class TestRequest : public TNAgent_Request {
public:
    TestRequest(Tracker &t, int id, int priority, Gate *gate = nullptr, int result = 0,
                int key = 0)
        : TNAgent_Request(priority), t_(t), id_(id), gate_(gate), result_(result), key_(key)
    {
    }
    ~TestRequest() override { t_.deleted++; }
    int handle_request() override
    {
        bool fg = is_foreground();
        raise_max(fg ? t_.fg_now : t_.bg_now, fg ? t_.fg_max : t_.bg_max);
        {
            std::lock_guard<std::mutex> l(t_.order_mutex);
            t_.order.push_back(id_);
        }
        if (gate_)
            gate_->wait();
        (fg ? t_.fg_now : t_.bg_now)--;
        t_.handled++;
        if (result_ < 0)
            throw std::runtime_error("request failed");
        return result_;
    }
    void cancel_request() override { t_.cancelled++; }
    bool is_equivalent(const TNAgent_Request *other) const override
    {
        return static_cast<const TestRequest *>(other)->key_ == key_;
    }
    const char *name() const override { return "test request"; }

private:
    Tracker &t_;
    int id_;
    Gate *gate_;
    int result_;
    int key_;
};

const int FG = TNA_PRIORITY_FOREGROUND;
const int BG = TNA_PRIORITY_BACKGROUND;

// The end-view order: exit, drain, then the connection handler terminates.
void shut_down(TNAgent_Thread_Manager_Base &m)
{
    m.set_should_exit();
    m.drain_incomplete();
    m.terminate();
    TNAgent_Thread_Manager_Base::Counts c = m.counts();
    EXPECT_EQ(c.live + c.pending + c.pool, 0);
    EXPECT_EQ(m.shutdown_read_end(), -1);
}

class ThreadManagerTest : public korvid_test::SandboxTest {};

TEST_F(ThreadManagerTest, PoolOfSevenRunsAtMostSixForeground)
{
    TNAgent_Thread_Manager_Win m;
    ASSERT_EQ(m.initialize(7), 0);
    ASSERT_TRUE(eventually([&] { return m.counts().pool == 7; }));
    Tracker t;
    Gate gate;
    for (int i = 0; i < 10; i++)
        m.process_request(new TestRequest(t, i, FG, &gate));
    ASSERT_TRUE(eventually([&] { return t.fg_now == 6; }));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(t.fg_max, 6);
    EXPECT_EQ(m.counts().foreground_queued, 4u);
    // The seventh worker is kept for background work.
    m.process_request(new TestRequest(t, 100, BG));
    ASSERT_TRUE(eventually([&] { return t.handled == 1; }));
    gate.open();
    ASSERT_TRUE(eventually([&] { return t.handled == 11; }));
    EXPECT_EQ(t.fg_max, 6);
    m.wait_for_background();
    shut_down(m);
    EXPECT_EQ(t.cancelled, 0);
    EXPECT_EQ(t.deleted, 11);
}

// Leaving the server: the background items not yet begun are cancelled and
// deleted, not run; the drop returns once those running have ended, or with
// a time-out status after its bound, and foreground work is left alone.
TEST_F(ThreadManagerTest, DropBackgroundCancelsTheQueuedAndWaitsForTheRunning)
{
    TNAgent_Thread_Manager_Win m;
    ASSERT_EQ(m.initialize(3), 0);
    ASSERT_TRUE(eventually([&] { return m.counts().pool == 3; }));
    Tracker t;
    Gate bg_gate, fg_gate;
    // Two background workers at most (one kept for requests): two run, five wait.
    for (int i = 0; i < 7; i++)
        m.process_request(new TestRequest(t, i, BG, &bg_gate));
    ASSERT_TRUE(eventually([&] { return t.bg_now == 2; }));
    m.process_request(new TestRequest(t, 10, FG, &fg_gate));
    ASSERT_TRUE(eventually([&] { return t.fg_now == 1; }));
    {
        SCOPED_TRACE("bounded: two still run");
        EXPECT_EQ(m.drop_background(100), TNA_E_WAIT_TIMEOUT);
    }
    std::atomic<bool> dropped{false};
    int status = -1;
    std::thread dropper([&] {
        status = m.drop_background(10000);
        dropped = true;
    });
    ASSERT_TRUE(eventually([&] { return t.cancelled == 5; }));
    EXPECT_EQ(m.counts().background_queued, 0u);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(dropped); // two still run
    bg_gate.open();
    ASSERT_TRUE(eventually([&] { return dropped.load(); }));
    dropper.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(t.handled, 2);
    fg_gate.open();
    ASSERT_TRUE(eventually([&] { return t.handled == 3; }));
    shut_down(m);
    EXPECT_EQ(t.cancelled, 5);
    EXPECT_EQ(t.deleted, 8);
}

TEST_F(ThreadManagerTest, PoolOfOneRunsBackgroundOnlyOnceShutdownStarts)
{
    TNAgent_Thread_Manager_Win m;
    ASSERT_EQ(m.initialize(1), 0);
    Tracker t;
    m.process_request(new TestRequest(t, 1, BG));
    m.process_request(new TestRequest(t, 2, FG));
    ASSERT_TRUE(eventually([&] { return t.handled == 1; }));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(t.handled, 1);
    EXPECT_EQ(t.order, std::vector<int>{2});
    m.set_should_exit();
    ASSERT_TRUE(eventually([&] { return t.handled == 2; }));
    shut_down(m);
    EXPECT_EQ(t.cancelled, 0);
}

TEST_F(ThreadManagerTest, PoolOfZeroRunsNothingAndShutdownCancels)
{
    TNAgent_Thread_Manager_Win m;
    ASSERT_EQ(m.initialize(0), 0);
    EXPECT_EQ(m.initialize(0), 0);
    Tracker t;
    m.process_request(new TestRequest(t, 1, FG));
    m.process_request(new TestRequest(t, 2, BG));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(t.handled, 0);
    shut_down(m);
    EXPECT_EQ(t.cancelled, 2);
    EXPECT_EQ(t.deleted, 2);
    // Work offered after shutdown is cancelled at once.
    m.process_request(new TestRequest(t, 3, FG));
    EXPECT_EQ(t.cancelled, 3);
    EXPECT_EQ(t.deleted, 3);
}

// Work queued just as the only worker goes idle still wakes it: one
// request at a time, each queued the moment the previous one is done.
TEST_F(ThreadManagerTest, IdleWorkerAlwaysWakes)
{
    TNAgent_Thread_Manager_Win m;
    ASSERT_EQ(m.initialize(1), 0);
    Tracker t;
    for (int i = 1; i <= 3000; i++) {
        m.process_request(new TestRequest(t, i, FG));
        auto end = std::chrono::steady_clock::now() + milliseconds(5000);
        while (t.handled != i && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        ASSERT_EQ(t.handled, i) << "request " << i << " never ran";
    }
    shut_down(m);
}

// Several clients, each waiting for its one request before it sends the
// next, as the request threads do: a request either wakes an idle worker or
// is taken by a worker whose own request ends; none is ever left in the
// queue. Pools smaller and larger than the number of clients.
TEST_F(ThreadManagerTest, NoRequestIsStrandedWithManyClients)
{
    struct Case {
        int pool, clients;
    };
    for (Case k : {Case{1, 4}, Case{3, 8}, Case{7, 2}}) {
        SCOPED_TRACE("pool " + std::to_string(k.pool) + ", clients " + std::to_string(k.clients));
        const int per_client = 400;
        TNAgent_Thread_Manager_Win m;
        ASSERT_EQ(m.initialize(k.pool), 0);
        std::vector<Tracker> trackers(k.clients);
        std::atomic<int> stranded{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < k.clients; c++)
            clients.emplace_back([&, c] {
                Tracker &t = trackers[c];
                for (int i = 1; i <= per_client && stranded == 0; i++) {
                    // Now and then a background item joins in, as the
                    // directory reads do (with a pool of one it waits).
                    if (k.pool > 1 && i % 50 == 0)
                        m.process_request(new TestRequest(t, -i, BG));
                    int want = i + (k.pool > 1 ? i / 50 : 0);
                    m.process_request(new TestRequest(t, i, FG));
                    auto end = std::chrono::steady_clock::now() + milliseconds(5000);
                    while (t.handled < want && std::chrono::steady_clock::now() < end)
                        std::this_thread::yield();
                    if (t.handled < want)
                        stranded = c * 100000 + i;
                }
            });
        for (std::thread &th : clients)
            th.join();
        EXPECT_EQ(stranded, 0) << "client " << stranded / 100000 << ", request " << stranded % 100000;
        m.wait_for_background();
        shut_down(m);
        for (Tracker &t : trackers) {
            EXPECT_EQ(t.cancelled, 0);
            EXPECT_LE(t.fg_max, k.pool == 1 ? 1 : k.pool - 1);
        }
    }
}

TEST_F(ThreadManagerTest, PromotionMovesOneEquivalentItem)
{
    TNAgent_Thread_Manager_Win m;
    ASSERT_EQ(m.initialize(1), 0); // background never runs before shutdown
    Tracker t;
    m.process_request(new TestRequest(t, 1, BG, nullptr, 0, 7));
    m.process_request(new TestRequest(t, 2, BG, nullptr, 0, 7));
    m.process_request(new TestRequest(t, 3, BG, nullptr, 0, 8));
    // The worker has found nothing it may run and waits: the promotion
    // itself must wake it.
    ASSERT_TRUE(eventually([&] { return m.counts().pool == 1; }));
    std::this_thread::sleep_for(milliseconds(30));
    TestRequest wanted(t, 99, FG, nullptr, 0, 7);
    m.promote_dependency(&wanted);
    ASSERT_TRUE(eventually([&] { return t.handled == 1; }));
    EXPECT_EQ(t.order, std::vector<int>{1});
    // Nothing equivalent: nothing moves.
    TestRequest other(t, 98, FG, nullptr, 0, 9);
    m.promote_dependency(&other);
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(t.handled, 1);
    EXPECT_EQ(m.counts().background_queued, 2u);
    EXPECT_EQ(m.counts().background_running, 0);
    shut_down(m);
    EXPECT_EQ(t.handled + t.cancelled, 3);
}

TEST_F(ThreadManagerTest, ShuttingDownResultEndsThePoolAndFailuresDoNot)
{
    TNAgent_Thread_Manager_Win m;
    ASSERT_EQ(m.initialize(3), 0);
    Tracker t;
    m.process_request(new TestRequest(t, 1, FG, nullptr, -1)); // throws
    ASSERT_TRUE(eventually([&] { return t.handled == 1; }));
    m.process_request(new TestRequest(t, 2, FG));
    ASSERT_TRUE(eventually([&] { return t.handled == 2; }));
    ASSERT_TRUE(eventually([&] { return m.counts().pool == 3; })); // no worker was lost
    m.process_request(new TestRequest(t, 3, FG, nullptr, 20026));
    ASSERT_TRUE(eventually([&] { return m.should_exit() && m.counts().pool == 0; }));
    m.drain_incomplete();
    m.terminate();
    EXPECT_EQ(m.counts().live, 0);
}

// A client thread queues requests and waits for their answers, as the
// per-client request threads do.
class ClientThread : public TNAgent_Request_Thread {
public:
    ClientThread(TNAgent_Thread_Manager_Base *m, Tracker &t) : TNAgent_Request_Thread(m), t_(t) {}
    int execute() override
    {
        for (int i = 0; i < 5; i++) {
            add_outstanding();
            manager()->process_request(new Answer(t_, this));
        }
        wait_for_no_outstanding();
        return 42;
    }

private:
    struct Answer : public TestRequest {
        Answer(Tracker &t, ClientThread *c) : TestRequest(t, 0, FG), client(c) {}
        int handle_request() override
        {
            int st = TestRequest::handle_request();
            client->remove_outstanding();
            return st;
        }
        void cancel_request() override
        {
            TestRequest::cancel_request();
            client->remove_outstanding();
        }
        ClientThread *client;
    };
    Tracker &t_;
};

// Stands for the connection handler: started with start(), ends the
// manager with terminate as its last act.
class Terminator : public TNAgent_QVThread {
public:
    explicit Terminator(TNAgent_Thread_Manager_Base &m) : m_(m) {}
    int run() override
    {
        m_.set_should_exit();
        m_.drain_incomplete();
        m_.terminate();
        return 0;
    }

private:
    TNAgent_Thread_Manager_Base &m_;
};

TEST_F(ThreadManagerTest, ManagedThreadsAreJoinedAndTerminateReleasesWaiters)
{
    TNAgent_Thread_Manager_Win m;
    ASSERT_EQ(m.initialize(2), 0);
    Tracker t;
    for (int i = 0; i < 3; i++)
        m.start_op(new ClientThread(&m, t));
    ASSERT_TRUE(eventually([&] { return t.handled == 15; }));
    // Finished client threads are joined and deleted by the cleanup thread.
    ASSERT_TRUE(eventually([&] { return m.counts().live == 3; })); // cleanup + 2 workers

    Terminator term(m);
    ASSERT_EQ(term.start(), 0);
    m.wait_for_terminate();
    EXPECT_EQ(term.join(), 0);
    EXPECT_EQ(m.counts().live, 0);
    EXPECT_EQ(m.counts().pending, 0);
    EXPECT_EQ(t.deleted, 15);
}

// An exception leaving a thread's run ends that thread only.
TEST(AgentThread, ExceptionEndsOnlyItsThread)
{
    struct Thrower : public TNAgent_QVThread {
        int run() override { throw std::runtime_error("run failed"); }
    } thrower;
    struct Plain : public TNAgent_QVThread {
        int run() override { return 7; }
    } plain;
    ASSERT_EQ(thrower.start(), 0);
    ASSERT_EQ(plain.start(), 0);
    EXPECT_EQ(thrower.join(), 20001);
    EXPECT_EQ(plain.join(), 7);
}

TEST_F(ThreadManagerTest, WaitForInput)
{
    TNAgent_Thread_Manager_Win m;
    std::vector<int> fds;
    for (int i = 0; i < 64; i++)
        fds.push_back(eventfd(0, EFD_CLOEXEC));
    int ready = -1;
    EXPECT_EQ(m.wait_for_input(fds.data(), 64, &ready, 0), 20031);

    uint64_t one = 1;
    ASSERT_EQ(write(fds[40], &one, sizeof one), 8);
    EXPECT_EQ(m.wait_for_input(fds.data(), 63, &ready, 5), 0);
    EXPECT_EQ(ready, 40);
    EXPECT_EQ(m.wait_for_input(fds.data(), 40, &ready, 1), 20039);

    int closed = eventfd(0, EFD_CLOEXEC);
    close(closed);
    EXPECT_EQ(m.wait_for_input(&closed, 1, &ready, 5), 20040);

    // Shutdown wins over ready input and ends every later wait.
    m.set_should_exit();
    EXPECT_EQ(m.wait_for_input(fds.data(), 63, &ready, 0), 20038);
    EXPECT_EQ(m.wait_for_input(nullptr, 0, &ready, 0), 20038);
    for (int fd : fds)
        close(fd);
}

TEST_F(ThreadManagerTest, SingletonIsTheWindowsManager)
{
    TNAgent_Thread_Manager_Base *m = TNAgent_Thread_Manager_Base::get_instance();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m, TNAgent_Thread_Manager_Base::get_instance());
    EXPECT_NE(dynamic_cast<TNAgent_Thread_Manager_Win *>(m), nullptr);
}

// Producers queue 10000 requests of both kinds, promoting some, while a
// shutdown comes at a random moment: every request is handled or cancelled
// exactly once, and deleted once.
TEST_F(ThreadManagerTest, StressRandomShutdownEachRequestOnce)
{
    const int n_requests = 10000, n_producers = 4;
    std::mt19937 rng(std::random_device{}());
    int shutdown_after = std::uniform_int_distribution<int>(0, n_requests)(rng);

    struct Counted : public TNAgent_Request {
        Counted(std::vector<std::atomic<int>> &h, std::vector<std::atomic<int>> &c,
                std::atomic<int> &d, int id, int priority)
            : TNAgent_Request(priority), handled(h), cancelled(c), deleted(d), id(id)
        {
        }
        ~Counted() override { deleted++; }
        int handle_request() override
        {
            handled[id]++;
            return 0;
        }
        void cancel_request() override { cancelled[id]++; }
        bool is_equivalent(const TNAgent_Request *other) const override
        {
            return static_cast<const Counted *>(other)->id % 7 == id % 7;
        }
        const char *name() const override { return "counted"; }
        std::vector<std::atomic<int>> &handled, &cancelled;
        std::atomic<int> &deleted;
        int id;
    };

    std::vector<std::atomic<int>> handled(n_requests), cancelled(n_requests);
    std::atomic<int> deleted{0}, submitted{0};
    TNAgent_Thread_Manager_Win m;
    ASSERT_EQ(m.initialize(7), 0);

    std::thread stopper([&] {
        while (submitted.load() < shutdown_after)
            std::this_thread::yield();
        Terminator term(m);
        term.run();
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < n_producers; p++)
        producers.emplace_back([&, p] {
            for (int i = p; i < n_requests; i += n_producers) {
                int priority = (i % 3 == 0) ? BG : FG;
                Counted *r = new Counted(handled, cancelled, deleted, i, priority);
                if (i % 11 == 0) {
                    Counted wanted(handled, cancelled, deleted, i, FG);
                    m.promote_dependency(&wanted);
                    deleted--; // the stack request is not one of the 10000
                }
                m.process_request(r);
                submitted++;
            }
        });
    for (std::thread &th : producers)
        th.join();
    stopper.join();

    int total_handled = 0;
    for (int i = 0; i < n_requests; i++) {
        ASSERT_EQ(handled[i] + cancelled[i], 1) << "request " << i;
        total_handled += handled[i];
    }
    EXPECT_EQ(deleted.load(), n_requests);
    EXPECT_EQ(m.counts().live, 0);
    RecordProperty("handled", total_handled);
}

} // namespace
