// What the client-operation benchmarks over the agent's pipes share: their
// harness, started once per process, and the client pipes the operation
// table the harness installed serves.
#ifndef KORVID_BENCH_CLIENTOPS_PIPES_H
#define KORVID_BENCH_CLIENTOPS_PIPES_H

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <benchmark/benchmark.h>

#include "odfs/tarn_agent/TNAgent_Conn_Handler_Win.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Win.h"
#include "odfs/tarn_agent/TNAgent_View.h"

namespace clientops_bench {

template <class Harness>
Harness *&harness_slot()
{
    static Harness *h = nullptr;
    return h;
}

// The harness, started by whichever thread asks first; null when it did
// not start.
template <class Harness>
Harness *started_harness()
{
    static std::once_flag once;
    std::call_once(once, [] {
        auto *h = new Harness();
        if (h->start())
            harness_slot<Harness>() = h;
    });
    return harness_slot<Harness>();
}

// Stops the harness when it was started.
template <class Harness>
void stop_harness()
{
    if (Harness *h = harness_slot<Harness>())
        h->stop();
}

// The benchmarks' main over a harness: the sandbox goes with the harness;
// the pipe threads go with the process, which ends without running static
// destructors under them.
template <class Harness>
int run_benchmarks(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_harness<Harness>();
    std::fflush(nullptr);
    std::_Exit(0);
}

// The agent's client pipes on a view object of their own (the pipe names
// come from its uuid), with a pool of workers. Never torn down: the process
// ends with them.
inline bool start_agent_pipes(const char *uuid, int workers)
{
    auto *view = TNAgent_View::create_new("/nonexistent/bench", "/nonexistent/cache", uuid, "bench", "unix", "tarn", 0);
    auto *manager = new TNAgent_Thread_Manager_Win();
    if (manager->initialize(workers) != 0)
        return false;
    auto *handler = new TNAgent_Conn_Handler_Win(view, manager);
    return handler->start() == 0;
}

} // namespace clientops_bench

#endif
