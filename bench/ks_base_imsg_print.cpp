// imsg_print of a plain message to /dev/null on 1 and 4 threads, against
// snprintf + fwrite to /dev/null.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <mutex>

#include "ks/imsg.h"

namespace {

FILE *devnull()
{
    static FILE *f = [] {
        FILE *d = fopen("/dev/null", "we");
        imsg_set_std_streams(d, d);
        return d;
    }();
    return f;
}

void BM_ImsgPrint(benchmark::State &state)
{
    devnull();
    for (auto _ : state)
        imsg_print(1, "value %d of %s\n", -1, 42, "something");
}
BENCHMARK(BM_ImsgPrint)->Threads(1)->Threads(4)->UseRealTime();

// An error with its prefix, through the catalogue row of the general table.
void BM_ImsgPrintErrorRow(benchmark::State &state)
{
    devnull();
    for (auto _ : state)
        imsg_print(6, _ks_ks_msg_table_adr(), 4, "/some/path", "No such file or directory");
}
BENCHMARK(BM_ImsgPrintErrorRow)->Threads(1)->Threads(4)->UseRealTime();

void BM_SnprintfFwrite(benchmark::State &state)
{
    FILE *f = devnull();
    char buf[256];
    for (auto _ : state) {
        int n = snprintf(buf, sizeof buf, "value %d of %s\n", 42, "something");
        fwrite(buf, 1, (size_t)n, f);
        fflush(f);
    }
}
BENCHMARK(BM_SnprintfFwrite)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
