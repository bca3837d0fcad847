// The trace gate with tracing off, against an inline atomic level check.
#include <benchmark/benchmark.h>

#include <atomic>

#include "ks/imsg.h"

namespace {

std::atomic<int> inline_level{0};

void BM_InlineAtomicLevel(benchmark::State &state)
{
    for (auto _ : state) {
        bool on = inline_level.load(std::memory_order_relaxed) >= 2;
        benchmark::DoNotOptimize(on);
    }
}
BENCHMARK(BM_InlineAtomicLevel);

// The call-site idiom: the verbosity word first, then the gate.
void BM_TraceGateOff(benchmark::State &state)
{
    imsg_set_trace_verbosity(0);
    for (auto _ : state) {
        bool on = IMSG_TRACING("ks/bench", 2);
        benchmark::DoNotOptimize(on);
    }
}
BENCHMARK(BM_TraceGateOff);

// imsg_should_trace called directly with tracing off.
void BM_ShouldTraceOff(benchmark::State &state)
{
    imsg_set_trace_verbosity(0);
    for (auto _ : state) {
        int on = imsg_should_trace("ks/bench", 2);
        benchmark::DoNotOptimize(on);
    }
}
BENCHMARK(BM_ShouldTraceOff);

} // namespace

BENCHMARK_MAIN();
