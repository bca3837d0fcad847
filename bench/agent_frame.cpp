// Trace scopes and the thread manager's pool.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "odfs/tarn_agent/TNAgent_Request.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Win.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {

// Times trace calls with tracing off and on, and the throughput of a seven-worker request pool,
// with an inline atomic test and a plain std::thread pool as baselines. The trace benchmarks share
// the process-wide trace configuration, so each sets its level before its loop. Both pool
// benchmarks submit batches of 2000 trivial items and wait on an atomic counter until the batch
// has run, so their items-per-second figures compare directly.
std::atomic<int> inline_level{0};

// The floor: one relaxed load and compare.
void BM_InlineAtomicLevel(benchmark::State &state)
{
    for (auto _ : state) {
        bool on = inline_level.load(std::memory_order_relaxed) >= 3;
        // Makes the compiler treat the result as used; otherwise it could drop the comparison.
        benchmark::DoNotOptimize(on);
    }
}
BENCHMARK(BM_InlineAtomicLevel);

// A traced method with tracing off: the scope's entry and exit tests and one
// level-4 line.
void BM_TraceScopeOff(benchmark::State &state)
{
    trace_configure(nullptr, 0);
    for (auto _ : state) {
        TraceScope ts(TNA_SUBSYS_AGENT, "Bench", "method");
        ts.trace(4, "value %d", 1);
        benchmark::DoNotOptimize(&ts);
    }
}
BENCHMARK(BM_TraceScopeOff);

// Trace lines written to a file, one write each.
void BM_TraceLinesOn(benchmark::State &state)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/korvid-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir, 1);
    trace_configure("TNAGENT", 4);
    trace_file_init("bench", 1);
    // Built once outside the loop, so the scope's entry and exit are not part of the timing.
    TraceScope ts(TNA_SUBSYS_AGENT, "Bench", "method");
    for (auto _ : state)
        ts.trace(4, "a line of trace with a number %d", 42);
    state.SetItemsProcessed(state.iterations());
    trace_configure(nullptr, 0);
    trace_close();
    // rmdir removes only empty directories, so the file goes first, then its directory, then the
    // temporary root.
    unlink(trace_file_path().c_str());
    rmdir((std::string(dir) + "/tnagent_trace").c_str());
    rmdir(dir);
    setenv("HOME", old_home.c_str(), 1);
}
BENCHMARK(BM_TraceLinesOn);

const int batch = 2000;
const int workers = 7;

class CountRequest : public TNAgent_Request {
public:
    explicit CountRequest(std::atomic<int> &done) : TNAgent_Request(1), done_(done) {}
    int handle_request() override
    {
        // The release pairs with the acquire load in wait_for.
        done_.fetch_add(1, std::memory_order_release);
        return 0;
    }
    // Leaves the counter alone, so done_ counts only requests that ran.
    void cancel_request() override {}
    bool is_equivalent(const TNAgent_Request *) const override { return false; }
    const char *name() const override { return "count"; }

private:
    std::atomic<int> &done_;
};

// Spins without a timeout until n items have been counted, so every submitted item must run.
void wait_for(std::atomic<int> &done, int n)
{
    while (done.load(std::memory_order_acquire) < n)
        std::this_thread::yield();
}

// Queueing and running batches of trivial foreground requests on 7 workers.
void BM_ThreadManagerPool(benchmark::State &state)
{
    TNAgent_Thread_Manager_Win m;
    if (m.initialize(workers) != 0) {
        state.SkipWithError("initialize failed");
        return;
    }
    std::atomic<int> done{0};
    int expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; i++)
            m.process_request(new CountRequest(done));
        // The counter is not reset between iterations, so the target is cumulative: 2000, then
        // 4000, then 6000.
        expected += batch;
        wait_for(done, expected);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    m.set_should_exit();
    m.drain_incomplete();
    m.terminate();
}
BENCHMARK(BM_ThreadManagerPool)->UseRealTime();

// The baseline: std::threads taking std::function items from one deque under
// one mutex and one condition variable.
class MinimalPool {
public:
    explicit MinimalPool(int n)
    {
        for (int i = 0; i < n; i++)
            threads_.emplace_back([this] { loop(); });
    }
    // Items still queued are run before the threads exit, since loop returns only on an empty
    // queue. Setting stop_ under the mutex keeps a worker from missing the wake-up between testing
    // the condition and sleeping.
    ~MinimalPool()
    {
        {
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }
    void submit(std::function<void()> f)
    {
        {
            std::lock_guard<std::mutex> l(m_);
            q_.push_back(std::move(f));
        }
        cv_.notify_one();
    }

private:
    void loop()
    {
        for (;;) {
            std::function<void()> f;
            {
                std::unique_lock<std::mutex> l(m_);
                cv_.wait(l, [this] { return stop_ || !q_.empty(); });
                // An empty queue after the wait means stop_ is set.
                if (q_.empty())
                    return;
                f = std::move(q_.front());
                q_.pop_front();
            }
            // Runs with the mutex released, so workers can execute items in parallel.
            f();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

void BM_MinimalStdPool(benchmark::State &state)
{
    MinimalPool pool(workers);
    std::atomic<int> done{0};
    int expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; i++)
            pool.submit([&done] { done.fetch_add(1, std::memory_order_release); });
        expected += batch;
        wait_for(done, expected);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
// The items run on the pool's threads, so the rate is based on wall time, not the main thread's
// CPU time.
BENCHMARK(BM_MinimalStdPool)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
