// wild_match on a realistic load rule against 10k pathnames (path mode), and
// on the adversarial pattern "*a" x n then "x", whose cost must grow no
// faster than pattern length times name length.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "ks/wild.h"

namespace
{

std::vector<char> compile(const std::string &pattern)
{
    std::vector<char> out(2 * pattern.size() + 16);
    if (wild_compile_pattern(pattern.c_str(), out.size(), out.data(), nullptr) < 0)
        abort();
    return out;
}

// A mix of names a rule over source trees sees: sources, headers, objects,
// deeper and shallower trees, some outside the tree.
std::vector<std::string> make_paths()
{
    static const char *const tails[] = {"src/main.c", "src/util/x.c", "src/io.h",  "include/io.h",
                                        "src/a.cpp",  "build/x.o",    "src/lib.c", "doc/readme"};
    std::vector<std::string> paths;
    char buf[256];
    for (int i = 0; i < 10000; i++) {
        const char *root = i % 10 == 9 ? "/home/user" : "/vobs";
        int depth = i % 4;
        std::string mid;
        for (int d = 0; d < depth; d++) {
            snprintf(buf, sizeof buf, "comp%d_%d/", d, (i / 7) % 13);
            mid += buf;
        }
        snprintf(buf, sizeof buf, "%s/proj%d/%s%s", root, i % 17, mid.c_str(), tails[i % 8]);
        paths.push_back(buf);
    }
    return paths;
}

void BM_RuleOverPaths(benchmark::State &state)
{
    std::vector<char> rule = compile("/vobs/.../src/*.c");
    std::vector<std::string> paths = make_paths();
    int hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const std::string &p : paths)
            hits += wild_match(rule.data(), p.c_str(), 1);
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = hits;
    state.SetItemsProcessed(state.iterations() * (int64_t)paths.size());
}
BENCHMARK(BM_RuleOverPaths)->Unit(benchmark::kMicrosecond);

// "*a" x n then "x" against letters a: every star may end anywhere, so a
// matcher that tries the splits one by one takes exponential time. With
// n + 10 letters only a narrow band of positions can still match; with 2n
// letters the band is n wide and the work grows with pattern x name.
void star_family(benchmark::State &state, size_t letters)
{
    const int n = (int)state.range(0);
    std::string pattern;
    for (int i = 0; i < n; i++)
        pattern += "*a";
    pattern += "x";
    std::vector<char> compiled = compile(pattern);
    std::string name(letters, 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(wild_match(compiled.data(), name.c_str(), 0));
    state.SetComplexityN((int64_t)n * (int64_t)letters);
}

void BM_StarFamily(benchmark::State &state)
{
    star_family(state, (size_t)state.range(0) + 10);
}
BENCHMARK(BM_StarFamily)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_StarFamilyWide(benchmark::State &state)
{
    star_family(state, 2 * (size_t)state.range(0));
}
BENCHMARK(BM_StarFamilyWide)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace
BENCHMARK_MAIN();
