// qvthread mutex lock/unlock, uncontended and 4-way, against pthread_mutex
// and std::recursive_mutex.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <mutex>

#include "ks/qvthread.h"

namespace {

// Each benchmark times one lock, increment and unlock per iteration, first on one thread and then
// on four. The mutexes and the counter are globals, so all threads of a run compete for the same
// objects.
qvthread_mutex_t qv_mutex;
qvthread_mutex_t qv_noraise;
pthread_mutex_t px_mutex = PTHREAD_MUTEX_INITIALIZER;
std::recursive_mutex std_mutex;
// A plain long is enough because every increment happens while the mutex under test is held.
long shared_counter;

// Static construction runs these calls before main starts a benchmark, so both mutexes are ready
// at the first lock; px_mutex has a static initialiser instead.
struct Init {
    Init()
    {
        qvthread_mutex_init(&qv_mutex);
        qvthread_mutex_init_noraise(&qv_noraise);
    }
} init;

void BM_QvthreadMutex(benchmark::State &state)
{
    for (auto _ : state) {
        qvthread_mutex_lock(&qv_mutex);
        shared_counter++;
        qvthread_mutex_unlock(&qv_mutex);
    }
}
BENCHMARK(BM_QvthreadMutex)->Threads(1)->Threads(4)->UseRealTime();

void BM_QvthreadMutexNoraise(benchmark::State &state)
{
    for (auto _ : state) {
        qvthread_mutex_lock(&qv_noraise);
        shared_counter++;
        qvthread_mutex_unlock(&qv_noraise);
    }
}
BENCHMARK(BM_QvthreadMutexNoraise)->Threads(1)->Threads(4)->UseRealTime();

void BM_PthreadMutex(benchmark::State &state)
{
    for (auto _ : state) {
        pthread_mutex_lock(&px_mutex);
        shared_counter++;
        pthread_mutex_unlock(&px_mutex);
    }
}
BENCHMARK(BM_PthreadMutex)->Threads(1)->Threads(4)->UseRealTime();

void BM_StdRecursiveMutex(benchmark::State &state)
{
    for (auto _ : state) {
        std_mutex.lock();
        shared_counter++;
        std_mutex.unlock();
    }
}
BENCHMARK(BM_StdRecursiveMutex)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
