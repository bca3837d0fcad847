// stg_alloc from a storage area against malloc/free and
// std::pmr::monotonic_buffer_resource: batches of 1000 pieces of 32 bytes,
// released together after each batch.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <memory_resource>

#include "ks/stg.h"

namespace {

// Each benchmark allocates kBatch pieces per iteration and then gives them all back, so no batch
// inherits live pieces from the one before. The area and the pmr resource are set up outside the
// timed loop and reused, and items are counted per piece.
constexpr int kBatch = 1000;
constexpr size_t kPiece = 32;

void BM_StgAlloc(benchmark::State &state)
{
    stg_area_t a = stg_create_area(4096);
    stg_set_growth(a, 2.0);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++)
            benchmark::DoNotOptimize(stg_alloc(a, kPiece));
        stg_free_area(a, a);
    }
    stg_delete_area(&a);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_StgAlloc);

void BM_Malloc(benchmark::State &state)
{
    // free needs each pointer back, so this variant has to remember all 1000 of them.
    void *p[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            p[i] = malloc(kPiece);
            benchmark::DoNotOptimize(p[i]);
        }
        for (int i = 0; i < kBatch; i++)
            free(p[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Malloc);

void BM_PmrMonotonic(benchmark::State &state)
{
    // A batch takes 32000 bytes, more than the initial 4096, so it also pays for further upstream
    // blocks.
    std::pmr::monotonic_buffer_resource r(4096);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++)
            benchmark::DoNotOptimize(r.allocate(kPiece, 8));
        r.release();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PmrMonotonic);

} // namespace

BENCHMARK_MAIN();
