// SID <-> id mapping (pure arithmetic over the machine's domain table) and
// the account record of a SID, each next to getpwuid_r, the call that the
// account services would otherwise make.
#include <benchmark/benchmark.h>

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "nt/nt.h"

namespace
{

void BM_getpwuid_r(benchmark::State &state)
{
    std::vector<char> buf(16384);
    uid_t uid = geteuid();
    for (auto _ : state) {
        struct passwd pw;
        struct passwd *found = nullptr;
        getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_getpwuid_r);

void BM_nt_sid_to_uid(benchmark::State &state)
{
    void *me = nullptr;
    nt_get_my_user_sid(&me);
    for (auto _ : state)
        benchmark::DoNotOptimize(nt_sid_to_uid(me));
}
BENCHMARK(BM_nt_sid_to_uid);

void BM_nt_uid_to_sid(benchmark::State &state)
{
    void *me = nullptr;
    nt_get_my_user_sid(&me);
    int id = nt_sid_to_uid(me);
    for (auto _ : state) {
        void *sid = nullptr;
        nt_uid_to_sid(id, &sid);
        benchmark::DoNotOptimize(sid);
        nt_free_sid(sid);
    }
}
BENCHMARK(BM_nt_uid_to_sid);

void BM_nt_getpwsid(benchmark::State &state)
{
    void *me = nullptr;
    nt_get_my_user_sid(&me);
    for (auto _ : state)
        benchmark::DoNotOptimize(nt_getpwsid(me));
}
BENCHMARK(BM_nt_getpwsid);

} // namespace

BENCHMARK_MAIN();
