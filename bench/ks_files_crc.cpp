// fileutl_crc_buffer throughput, with zlib's crc32 over the same bytes as a
// speed reference (a different checksum: only the MB/s compare).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <vector>
#include <zlib.h>

#include "ks/fileutl.h"

namespace
{

// Times two checksums over the same generated bytes, at 4096 bytes and at 1 MB. The generator
// starts from a fixed seed, so equal sizes give equal data in both benchmarks and in each run, and
// the buffer is filled before the timed loop.
std::vector<unsigned char> payload(size_t n)
{
    std::vector<unsigned char> v(n);
    uint32_t x = 12345;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        // The low bits of this generator repeat quickly (the lowest just alternates), so the byte
        // is taken from bits 16 to 23.
        b = (unsigned char)(x >> 16);
    }
    return v;
}

void BM_fileutl_crc_buffer(benchmark::State &state)
{
    auto data = payload((size_t)state.range(0));
    uint32_t crc = 0;
    for (auto _ : state) {
        fileutl_crc_buffer(data.data(), data.size(), &crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_zlib_crc32(benchmark::State &state)
{
    auto data = payload((size_t)state.range(0));
    for (auto _ : state) {
        uLong crc = crc32(0L, data.data(), (uInt)data.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

BENCHMARK(BM_fileutl_crc_buffer)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_zlib_crc32)->Arg(4096)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
