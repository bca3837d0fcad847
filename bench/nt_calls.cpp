// The nt library's hot calls, each next to the plain call it wraps (the
// baseline): time of day, environment, file open by path, parameter read.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <ftw.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "nt/nt.h"

namespace
{

// Holds the scratch path for remove_scratch, because an atexit handler takes no arguments. It is
// constructed before the handler is registered, so it is destroyed only after the handler has run.
std::string g_scratch;

// Callback for nftw. remove() deletes both files and empty directories, and a nonzero result from
// it ends the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_scratch()
{
    // FTW_DEPTH visits a directory after its contents, so it is empty by the time it is removed.
    // FTW_PHYS keeps the walk from following symlinks out of the tree.
    nftw(g_scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The first call builds the tree and registers its removal; later calls just return the same path.
// The check on dir takes no lock, so call this from single-threaded benchmarks.
std::string scratch_dir()
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/nt-bench-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d)
            abort();
        dir = d;
        g_scratch = dir;
        atexit(remove_scratch);
        // Must precede ntregy_set_param, so that the parameter is stored under the scratch tree,
        // where BM_read_small_file_baseline opens it.
        setenv("KORVID_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
        mkdir((dir + "/registry").c_str(), 0700);
        ntregy_set_param(NTREGY_ProductHome, "/opt/korvid", nullptr);
        int fd = open((dir + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
    return dir;
}

void BM_gettimeofday_baseline(benchmark::State &state)
{
    struct timeval tv;
    for (auto _ : state) {
        gettimeofday(&tv, nullptr);
        benchmark::DoNotOptimize(tv);
    }
}
// Runs with 1, 2, 4 and 8 threads, each having its own tv on its stack.
BENCHMARK(BM_gettimeofday_baseline)->ThreadRange(1, 8);

void BM_unix_nt_gettimeofday(benchmark::State &state)
{
    struct timeval tv;
    for (auto _ : state) {
        unix_nt_gettimeofday(&tv, nullptr);
        benchmark::DoNotOptimize(tv);
    }
}
BENCHMARK(BM_unix_nt_gettimeofday)->ThreadRange(1, 8);

void BM_getenv_baseline(benchmark::State &state)
{
    setenv("NT_BENCH_VAR", "/some/value/of/a/path", 1);
    char buf[256];
    for (auto _ : state) {
        const char *v = getenv("NT_BENCH_VAR");
        // strncpy zero-fills up to its limit, so each pass writes 255 bytes: the 21 of the value
        // and 234 zeros.
        strncpy(buf, v, sizeof(buf) - 1);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_getenv_baseline);

void BM_nt_getenv(benchmark::State &state)
{
    setenv("NT_BENCH_VAR", "/some/value/of/a/path", 1);
    char buf[256];
    for (auto _ : state)
        benchmark::DoNotOptimize(nt_getenv("NT_BENCH_VAR", buf, sizeof(buf), nullptr));
}
BENCHMARK(BM_nt_getenv);

void BM_open_close_baseline(benchmark::State &state)
{
    // Built before the loop so that creating the tree and joining the path stay out of the timing.
    const std::string file = scratch_dir() + "/file";
    for (auto _ : state)
        close(open(file.c_str(), O_RDONLY | O_CLOEXEC));
}
BENCHMARK(BM_open_close_baseline);

void BM_unix_nt_open_close(benchmark::State &state)
{
    const std::string file = scratch_dir() + "/file";
    for (auto _ : state)
        unix_nt_close(unix_nt_open(file.c_str(), O_RDONLY, 0));
}
BENCHMARK(BM_unix_nt_open_close);

void BM_read_small_file_baseline(benchmark::State &state)
{
    scratch_dir();
    const std::string file =
        scratch_dir() + "/registry/HKLM/Software/Korvid/Quorvel/CurrentVersion/ProductHome";
    char buf[1024];
    for (auto _ : state) {
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(read(fd, buf, sizeof(buf)));
        close(fd);
    }
}
BENCHMARK(BM_read_small_file_baseline);

void BM_ntregy_get_param(benchmark::State &state)
{
    // Called for its side effects: the registry directory and the stored ProductHome value must
    // exist before the loop reads them.
    scratch_dir();
    char buf[1024];
    for (auto _ : state)
        benchmark::DoNotOptimize(ntregy_get_param(NTREGY_ProductHome, sizeof(buf), buf, nullptr));
}
BENCHMARK(BM_ntregy_get_param);

} // namespace

BENCHMARK_MAIN();
