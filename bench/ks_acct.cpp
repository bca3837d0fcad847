// A cached account lookup (credutl_getpwuid, answered from the shared
// "Uid->Passwd info" table) against getpwuid_r of the C library for the
// same user, and one persistent hash table lookup and enter.
//
// Run: bench_ks_acct (it makes its own registry and host-data directory
// under $TMPDIR and removes them at the end).
#include <benchmark/benchmark.h>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ks/credutl_acct.h"
#include "ks/phash.h"
#include "nt/ntregy.h"

namespace {

std::string g_dir;

void BM_CredutlGetpwuidCached(benchmark::State &state)
{
    // The process user's numeric id in this system's id space.
    int id = credutl_sid_to_uid(credutl_getusid());
    if (credutl_getpwuid(id) == nullptr) {
        state.SkipWithError("no account record for this user");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(credutl_getpwuid(id));
}
BENCHMARK(BM_CredutlGetpwuidCached);

void BM_GetpwuidR(benchmark::State &state)
{
    uid_t uid = getuid();
    struct passwd pw, *found;
    char buf[4096];
    for (auto _ : state) {
        getpwuid_r(uid, &pw, buf, sizeof buf, &found);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_GetpwuidR);

phash_table_t *bench_table()
{
    static phash_table_t *t = nullptr;
    if (t == nullptr) {
        tbs_uuid_t id;
        std::memset(&id, 0, sizeof id);
        id.time_low = 0xbe9c0001u;
        phash_create(&id, 200, 4, 1036, phash_int_hash_fn, phash_int_keycmp_fn, "bench", 0, &t);
        for (int32_t k = 0; k < 150; k++) {
            char v[1036] = {};
            phash_enter(t, &k, v, sizeof v);
        }
    }
    return t;
}

void BM_PhashLookup(benchmark::State &state)
{
    phash_table_t *t = bench_table();
    char v[1036];
    int32_t k = 0;
    for (auto _ : state) {
        uint32_t len = sizeof v;
        benchmark::DoNotOptimize(phash_lookup(t, &k, v, &len));
        k = (k + 1) % 150;
    }
}
BENCHMARK(BM_PhashLookup);

void BM_PhashEnter(benchmark::State &state)
{
    phash_table_t *t = bench_table();
    char v[1036] = {};
    int32_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(phash_enter(t, &k, v, sizeof v));
        k = (k + 1) % 150;
    }
}
BENCHMARK(BM_PhashEnter);

} // namespace

int main(int argc, char **argv)
{
    const char *tmp = getenv("TMPDIR");
    char templ[1024];
    snprintf(templ, sizeof templ, "%s/korvid-bench-acct-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(templ) == nullptr)
        return 1;
    g_dir = templ;
    setenv("KORVID_REGISTRY_DIR", (g_dir + "/registry").c_str(), 1);
    ntregy_set_param(NTREGY_HostData, g_dir.c_str(), nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string rm = "rm -rf '" + g_dir + "'";
    return system(rm.c_str()) == 0 ? 0 : 1;
}
