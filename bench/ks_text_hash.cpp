// hash_str tables with 100k keys (insert, hit, miss) against
// std::unordered_map<std::string_view, int>.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ks/hash.h"

namespace {

// The same kKeys path-like strings feed both containers, and each stores the key's index as its
// value. Insert benchmarks build and destroy a whole container per iteration; hit and miss
// benchmarks fill one up front and time only a full pass of lookups. Items are counted per key, so
// the rates compare directly.
constexpr int kKeys = 100000;

// Built on the first call and kept until exit. The map built by filled_map holds views into these
// strings, so the vector must not change while such a map lives.
const std::vector<std::string> &keys()
{
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        v.reserve(kKeys);
        // Index 100 gives "/vobs/src/dir3/element_100", since 100 % 97 is 3.
        for (int i = 0; i < kKeys; i++)
            v.push_back("/vobs/src/dir" + std::to_string(i % 97) + "/element_" + std::to_string(i));
        return v;
    }();
    return k;
}

// These keys have the same directories and lengths as the present ones ("missing" is as long as
// "element"), so a miss handles strings of the same shape as a hit.
const std::vector<std::string> &absent()
{
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        v.reserve(kKeys);
        for (int i = 0; i < kKeys; i++)
            v.push_back("/vobs/src/dir" + std::to_string(i % 97) + "/missing_" + std::to_string(i));
        return v;
    }();
    return k;
}

hash_table_t *filled_table()
{
    hash_table_t *t = hash_str_create(kKeys, sizeof(int), 0);
    int i = 0;
    for (const std::string &k : keys()) {
        void *d;
        // The call hands back in d the address of the entry's value, sized at creation for one
        // int, and the index is stored through it.
        hash_str_enter(t, k.c_str(), nullptr, &d);
        *(int *)d = i++;
    }
    return t;
}

// Keys are string_views, so inserting copies no characters; reserve avoids rehashing while the map
// fills.
std::unordered_map<std::string_view, int> filled_map()
{
    std::unordered_map<std::string_view, int> m;
    m.reserve(kKeys);
    int i = 0;
    for (const std::string &k : keys())
        m.emplace(k, i++);
    return m;
}

void BM_HashStrInsert(benchmark::State &state)
{
    for (auto _ : state) {
        hash_table_t *t = filled_table();
        benchmark::DoNotOptimize(t);
        // Deletion is inside the timed loop, matching the map below, whose destructor also runs at
        // the end of each iteration.
        hash_delete_ht(&t);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_UnorderedMapInsert(benchmark::State &state)
{
    for (auto _ : state) {
        auto m = filled_map();
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_HashStrHit(benchmark::State &state)
{
    hash_table_t *t = filled_table();
    for (auto _ : state) {
        // With every key found the sum is 0 + 1 + ... + 99999 = 4999950000, which is too big for a
        // 32-bit int.
        long sum = 0;
        for (const std::string &k : keys()) {
            void *d;
            // d is read only after a successful lookup.
            if (hash_str_lookup(t, k.c_str(), nullptr, &d))
                sum += *(int *)d;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
    hash_delete_ht(&t);
}

void BM_UnorderedMapHit(benchmark::State &state)
{
    auto m = filled_map();
    for (auto _ : state) {
        long sum = 0;
        for (const std::string &k : keys()) {
            auto it = m.find(k);
            if (it != m.end())
                sum += it->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_HashStrMiss(benchmark::State &state)
{
    hash_table_t *t = filled_table();
    for (auto _ : state) {
        // The count stays 0 as long as no absent key is found; handing it to DoNotOptimize keeps
        // the lookups from being dropped.
        long n = 0;
        for (const std::string &k : absent())
            n += hash_str_lookup(t, k.c_str(), nullptr, nullptr);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
    hash_delete_ht(&t);
}

void BM_UnorderedMapMiss(benchmark::State &state)
{
    auto m = filled_map();
    for (auto _ : state) {
        long n = 0;
        for (const std::string &k : absent())
            n += m.count(k);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

} // namespace

BENCHMARK(BM_HashStrInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashStrHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashStrMiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapMiss)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
