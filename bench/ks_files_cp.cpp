// fileutl_cp of one file (1 MB and 100 MB, with and without the flush to
// disk) against a plain copy_file_range loop doing the same work.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "ks/fileutl.h"

namespace
{

// Both benchmarks copy the same kind of source file, built here in a fresh temporary directory and
// removed by the destructor when the benchmark function returns. The constructor fills and flushes
// the source before timing starts; the timed loops then copy src to dst repeatedly, so iterations
// after the first find dst already there. The first argument gives the size in MB, the second says
// whether the copy must reach the disk.
struct Files {
    std::string dir, src, dst;
    explicit Files(int64_t size)
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ks_files_cp-XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs a writable, NUL-terminated
        // copy of the template.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            abort();
        dir = buf.data();
        src = dir + "/src";
        dst = dir + "/dst";
        int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); i++)
            block[i] = (char)(i * 7);
        for (int64_t done = 0; done < size; done += (int64_t)block.size())
            if (write(fd, block.data(), block.size()) < 0)
                abort();
        // Flushing the source here keeps its write-back from being charged to the timed copies.
        fsync(fd);
        close(fd);
    }
    ~Files()
    {
        unlink(src.c_str());
        unlink(dst.c_str());
        // rmdir removes only an empty directory, so both files have to go first.
        rmdir(dir.c_str());
    }
};

int64_t mb(const benchmark::State &state)
{
    // The shift turns megabytes into bytes: 100 becomes 104857600.
    return state.range(0) << 20;
}

void BM_fileutl_cp(benchmark::State &state)
{
    Files f(mb(state));
    int flags = FILEUTL_CP_POLICY_MERGE | FILEUTL_WALK_QUIET;
    if (state.range(1) == 0)
        flags |= FILEUTL_CP_NO_SYNC;
    for (auto _ : state)
        if (fileutl_cp(f.src.c_str(), f.dst.c_str(), flags) != 0)
            state.SkipWithError("fileutl_cp failed");
    state.SetBytesProcessed((int64_t)state.iterations() * mb(state));
}

void BM_copy_file_range(benchmark::State &state)
{
    Files f(mb(state));
    for (auto _ : state) {
        int in = open(f.src.c_str(), O_RDONLY | O_CLOEXEC);
        int out = open(f.dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (;;) {
            // The null offsets make the call use and advance both file positions, so each pass
            // resumes where the last one stopped; 0 marks the end of the source.
            ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n <= 0)
                break;
        }
        if (state.range(1) != 0)
            fsync(out);
        close(in);
        close(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * mb(state));
}

// {size in MB, sync}
BENCHMARK(BM_fileutl_cp)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_copy_file_range)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
