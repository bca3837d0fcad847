// compress_compress and compress_uncompress over the XDR encoding of
// configuration records (many files and objects with path-like strings), cut
// to 1 KB .. 1 MB; zlib's compress2 at level 1 over the same bytes is a speed
// and ratio reference only (a different format). "ratio" is compressed size
// over input size.
#include <benchmark/benchmark.h>

#include "ks/compress.h"
#include "ks/stg.h"
#include "tbs/tbs_cr.h"

#include <rpc/xdr.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The encoding of a record with n non-lyra files and n lyra objects.
std::string cr_stream(size_t want)
{
    std::vector<tbs_cr_fs_predef_t> files;
    std::vector<tbs_cr_mfs_obj_desc_t> objs;
    std::vector<std::string> names;
    // One file and one object per 60 bytes wanted, plus 8: 1024 gives 17 + 8 = 25 of each. The two
    // names of a pair alone have at least 30 + 34 = 64 characters.
    size_t n = want / 60 + 8;
    names.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // The moduli repeat directories and headers while the file number stays unique: i = 40
        // gives module3/file40.c and hdr40.h@@/main/4.
        names.push_back("/vobs/proj/src/module" + std::to_string(i % 37) + "/file" + std::to_string(i) + ".c");
        names.push_back("/vobs/proj/include/hdr" + std::to_string(i % 53) + ".h@@/main/" + std::to_string(i % 9));
    }
    // Both vectors get their final size before addresses are taken; growing them later would leave
    // fp and op dangling.
    files.resize(n);
    objs.resize(n);
    std::vector<tbs_cr_fs_predef_t *> fp(n);
    std::vector<tbs_cr_mfs_obj_desc_t *> op(n);
    for (size_t i = 0; i < n; ++i) {
        // The records borrow their strings from names, which must stay unchanged until the
        // encoding is done.
        files[i] = {const_cast<char *>(names[2 * i].c_str()), nullptr, 0, 1, 0,
                    static_cast<int64_t>(1000 + i * 13), 0, 1700000000 + static_cast<int64_t>(i), 1700000000};
        objs[i] = {};
        // The product is cut to 32 bits, which scatters the ids (i = 2 gives 1013904226), while
        // ver_oid below simply counts up.
        objs[i].oid.time_low = static_cast<uint32_t>(i * 2654435761u);
        objs[i].time = 1700000000 + static_cast<int64_t>(i % 100);
        objs[i].ver_oid.time_low = static_cast<uint32_t>(i);
        objs[i].half1 = 3;
        objs[i].pname = const_cast<char *>(names[2 * i + 1].c_str());
        fp[i] = &files[i];
        op[i] = &objs[i];
    }
    tbs_cr_t cr{};
    cr.non_lyra_count = static_cast<u_int>(n);
    cr.non_lyra = fp.data();
    cr.lyra_objs_count = static_cast<u_int>(n);
    cr.lyra_objs = op.data();
    // The memory stream cannot grow: an encoding that overruns this buffer fails, and the result
    // is then an empty string.
    std::vector<char> buf(want * 4 + 65536);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    if (!xdr_tbs_cr_t(&x, &cr))
        return std::string();
    std::string s(buf.data(), XDR_GETPOS(&x));
    // Cuts a longer encoding, often in mid-record, and leaves a shorter one unpadded, so callers
    // measure by in.size().
    s.resize(want < s.size() ? want : s.size());
    return s;
}

void BM_Compress(benchmark::State &state)
{
    std::string in = cr_stream(static_cast<size_t>(state.range(0)));
    size_t zlen = 0;
    for (auto _ : state) {
        // Each pass gets a new buffer and frees it inside the loop, so the timing includes both.
        void *z = compress_compress(in.size(), in.data(), &zlen);
        benchmark::DoNotOptimize(z);
        stg_free(z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["ratio"] = static_cast<double>(zlen) / static_cast<double>(in.size());
}

void BM_Uncompress(benchmark::State &state)
{
    std::string in = cr_stream(static_cast<size_t>(state.range(0)));
    size_t zlen = 0, n = 0;
    // Compressed once, untimed; every pass reads this same buffer, so it is freed only after the
    // loop.
    void *z = compress_compress(in.size(), in.data(), &zlen);
    for (auto _ : state) {
        void *out = compress_uncompress(zlen, z, &n);
        benchmark::DoNotOptimize(out);
        stg_free(out);
    }
    stg_free(z);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_ZlibLevel1(benchmark::State &state)
{
    std::string in = cr_stream(static_cast<size_t>(state.range(0)));
    std::vector<Bytef> out(compressBound(static_cast<uLong>(in.size())));
    uLongf zlen = 0;
    for (auto _ : state) {
        // compress2 takes the capacity in zlen and overwrites it with the compressed size, so it
        // is reset before each pass.
        zlen = static_cast<uLongf>(out.size());
        compress2(out.data(), &zlen, reinterpret_cast<const Bytef *>(in.data()), static_cast<uLong>(in.size()), 1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["ratio"] = static_cast<double>(zlen) / static_cast<double>(in.size());
}

void BM_ZlibUncompress(benchmark::State &state)
{
    std::string in = cr_stream(static_cast<size_t>(state.range(0)));
    std::vector<Bytef> z(compressBound(static_cast<uLong>(in.size())));
    uLongf zlen = static_cast<uLongf>(z.size());
    compress2(z.data(), &zlen, reinterpret_cast<const Bytef *>(in.data()), static_cast<uLong>(in.size()), 1);
    // Allocated once and reused, unlike the buffer per pass in BM_Uncompress.
    std::vector<Bytef> out(in.size() + 1);
    for (auto _ : state) {
        uLongf n = static_cast<uLongf>(out.size());
        uncompress(out.data(), &n, z.data(), zlen);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

} // namespace

// Sizes 1024, 4096, 16384, 65536, 262144 and 1048576; keep the four ranges equal so that rows can
// be compared.
BENCHMARK(BM_Compress)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_ZlibLevel1)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_Uncompress)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_ZlibUncompress)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);
BENCHMARK_MAIN();
