// Identifier hot paths: hash, compare and both text forms, with libuuid's
// parse and unparse of its own text form as a reference.
#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include <uuid/uuid.h>
#include <vector>

#include "tbs/tbs_uuid.h"

namespace {

// Times hashing, comparing, formatting and parsing of identifiers, with libuuid's compare, unparse
// and parse as the yardstick. Each benchmark prepares 1024 identifiers or texts before its timed
// loop, so generating them is not measured. The loops then walk the set with a counter masked by
// 1023, which wraps correctly because the set's size is a power of two. A change of that size has
// to change the masks too.
std::vector<tbs_oid_t> make_oids(size_t n)
{
    std::vector<tbs_oid_t> v(n);
    for (auto &o : v) {
        tbs_uuid_t u;
        tbs_uuid_gen(&u);
        tbs_uuid_to_oid(&u, &o);
    }
    return v;
}

void BM_OidHash(benchmark::State &state)
{
    auto oids = make_oids(1024);
    size_t i = 0;
    for (auto _ : state) {
        // The mask takes index 1024 back to 0. DoNotOptimize keeps the otherwise unused result
        // from being optimized away.
        benchmark::DoNotOptimize(tbs_oid_to_hash32(&oids[i++ & 1023]));
    }
}
BENCHMARK(BM_OidHash);

void BM_OidCompare(benchmark::State &state)
{
    auto oids = make_oids(1024);
    size_t i = 0;
    for (auto _ : state) {
        // Compares neighbours; at i = 1023 the second operand wraps to element 0.
        benchmark::DoNotOptimize(tbs_oid_cmp(&oids[i & 1023], &oids[(i + 1) & 1023]));
        i++;
    }
}
BENCHMARK(BM_OidCompare);

void BM_UuidCompareLibuuid(benchmark::State &state)
{
    std::vector<uuid_t> ids(1024);
    for (auto &u : ids)
        uuid_generate_random(u);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(uuid_compare(ids[i & 1023], ids[(i + 1) & 1023]));
        i++;
    }
}
BENCHMARK(BM_UuidCompareLibuuid);

void BM_OidToStr(benchmark::State &state)
{
    auto oids = make_oids(1024);
    char buf[TBS_UUID_STR_SIZE];
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(tbs_oid_to_str(&oids[i++ & 1023], buf));
}
BENCHMARK(BM_OidToStr);

void BM_OidToDstr(benchmark::State &state)
{
    auto oids = make_oids(1024);
    char buf[TBS_UUID_DSTR_SIZE];
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(tbs_oid_to_dstr(&oids[i++ & 1023], buf));
}
BENCHMARK(BM_OidToDstr);

void BM_UuidUnparseLibuuid(benchmark::State &state)
{
    std::vector<uuid_t> ids(1024);
    for (auto &u : ids)
        uuid_generate_random(u);
    // 32 hex digits, 4 hyphens and the terminating null make 37.
    char buf[37];
    size_t i = 0;
    for (auto _ : state) {
        // uuid_unparse_lower returns nothing, so the buffer itself is handed to DoNotOptimize.
        uuid_unparse_lower(ids[i++ & 1023], buf);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_UuidUnparseLibuuid);

void BM_StrToOid(benchmark::State &state)
{
    auto oids = make_oids(1024);
    std::vector<std::string> texts;
    for (auto &o : oids) {
        char buf[TBS_UUID_STR_SIZE];
        // The string copies the text, so buf can be reused for the next identifier.
        texts.emplace_back(tbs_oid_to_str(&o, buf));
    }
    tbs_oid_t out;
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(tbs_str_to_oid(texts[i++ & 1023].c_str(), &out));
}
BENCHMARK(BM_StrToOid);

void BM_UuidParseLibuuid(benchmark::State &state)
{
    std::vector<std::string> texts;
    // The texts are libuuid's own form, written by the matching unparse, so the parse below gets
    // well-formed input.
    for (int k = 0; k < 1024; k++) {
        uuid_t u;
        char buf[37];
        uuid_generate_random(u);
        uuid_unparse_lower(u, buf);
        texts.emplace_back(buf);
    }
    // Each parse overwrites the same result.
    uuid_t out;
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(uuid_parse(texts[i++ & 1023].c_str(), out));
}
BENCHMARK(BM_UuidParseLibuuid);

} // namespace

BENCHMARK_MAIN();
