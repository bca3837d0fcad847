// The name-space caches' hot paths, each beside a reference:
//   name hit:  lookup_name + obj_free of a cached name in a directory of 1k,
//              10k and 100k names, against std::unordered_map keyed by
//              (directory dbid, name);
//   obj_get:   obj_get + obj_free by dbid among 10k and 100k cached objects,
//              against std::unordered_map<uint32_t, ...>;
//   readdir:   ns_readdir through directories of 10k and 100k names in
//              8744-byte replies (each resuming at the cookie returned),
//              cold (every cache flushed before each pass, so that it loads
//              the listing) and warm, against
//              readdir(3) of a tmpfs (/dev/shm) directory of the same names.
// Each run works in a scratch view database of its own (removed at the end)
// over the tests' fake VOB, which answers the view-synchronisation calls;
// the name-space mutex is held around the cache calls and every run ends
// with cache_flush, whose emptiness checks stop the process on a leak. The
// product home is the build directory (its bin/ holds the dictionary):
//   <build>/bench/bench_ns_cache
// Lookups walk the names (or dbids) in listing order, in a fixed
// pseudo-random order, or over a hot set of 1000 of them, the same for the
// cache and its reference; beyond the processor's caches the first two
// measure memory as much as the table, the hot set the table's own cost.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ks/pfm.h"
#include "nt/ntregy.h"
#include "ns/ns_rpc.h"
#include "ns_fake_vob.h"
#include "ns_locate.h"
#include "ns_lookup.h"
#include "ns_mutex.h"
#include "ns_obj.h"
#include "ns_vob.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "support/test_support.h"

namespace {

// Large enough that no run evicts anything: 256 MiB gives an object budget
// of about 780k entries and a name budget of about 19 MB.
const uint32_t kBudget = 256u << 20;

// Setup cannot go on: say what failed and stop.
void need(bool ok, const char *what)
{
    if (ok) return;
    std::fprintf(stderr, "bench_ns_cache: %s failed\n", what);
    std::abort();
}

std::string name_of(int i)
{
    char b[32];
    std::snprintf(b, sizeof b, "file%06d.c", i);
    return b;
}

// The order of the lookups among n names: 0 listing order (as a stat of
// every name after a directory read), 1 a fixed pseudo-random permutation of
// all of them, 2 the same over the first 1000 only (a hot set that stays in
// the processor's caches among n cached names: what is left is the table's
// own cost, its chains included).
std::vector<uint32_t> lookup_order(uint32_t n, int64_t kind)
{
    if (kind == 2) n = std::min<uint32_t>(n, 1000);
    std::vector<uint32_t> p(n);
    for (uint32_t i = 0; i < n; ++i) p[i] = i;
    if (kind != 0) {
        std::mt19937 rng(12345);
        std::shuffle(p.begin(), p.end(), rng);
    }
    return p;
}

// The tests' fake VOB with a root and, made once per process as first
// asked for, a directory of n file names under it ("d<n>"), each name a
// file element with one version.
struct bench_vob {
    nstest::FakeVob fake{0xB16B0B};
    std::map<int, uint32_t> dirs; // names -> directory version

    bench_vob() { fake.make_dir(0, ""); }
    uint32_t root_ver() const { return fake.root_ver(); }
    void dir_with(int n)
    {
        if (dirs.count(n) != 0) return;
        uint32_t d = fake.make_dir(fake.root_ver(), ("d" + std::to_string(n)).c_str());
        for (int i = 0; i < n; ++i) fake.make_file(d, name_of(i).c_str());
        dirs[n] = d;
    }
};

bench_vob &the_vob()
{
    static bench_vob v;
    return v;
}

// A scratch view database with the VOB registered, the fake VOB installed,
// the caches initialised under kBudget and the name-space mutex held; the
// end flushes every cache (the leak checks) and removes it all.
struct scratch_view {
    std::string home, old_cwd;
    view_vob *vob = nullptr;

    explicit scratch_view(const char *tag)
    {
        pfm_init();
        char cwd[PATH_MAX];
        need(getcwd(cwd, sizeof cwd) != nullptr, "getcwd");
        old_cwd = cwd;
        home = korvid_test::make_temp_dir(tag);
        need(chdir(home.c_str()) == 0 && mkdir(".s", 0777) == 0, "the view storage directory");
        need(ntregy_set_param(NTREGY_ProductHome, korvid_test::build_dir().c_str(), nullptr) == 0, "product home");
        int created = 0;
        need(tarn_db_init(&created) == 0, "tarn_db_init");
        uint32_t vob_dbid = 0;
        need(tna_db_trans_start(1) == 0 && tna_db_vob_create(&the_vob().fake.uuid(), ":", &vob_dbid) == 0 &&
                 tna_db_trans_end(1) == 0,
             "the VOB's record");
        the_vob().fake.install();
        ns_mutex_lock();
        int st = 0;
        need(ns_caches_init() == 0 && ns_caches_set_size(kBudget, false) == 0, "the caches' budget");
        vob = vob_find(&the_vob().fake.uuid(), &st);
        need(vob != nullptr, "vob_find");
    }
    ~scratch_view()
    {
        cache_flush();
        vob_cache_destroy_all();
        ns_mutex_unlock();
        the_vob().fake.uninstall();
        tarn_db_close();
        need(chdir(old_cwd.c_str()) == 0, "chdir");
        korvid_test::remove_tree(home);
    }
    // The directory of n names, looked up by name in the root as the
    // driver reaches it (its ".." is found through that name), with a
    // reference for the caller.
    obj_entry *dir(int n)
    {
        int st = 0, fresh = 0;
        uint32_t state = 0;
        obj_entry *root = locate_dbid(vob, the_vob().root_ver(), 0, &st);
        need(root != nullptr && st == 0, "locating the root");
        obj_entry *d = lookup_name(root, ("d" + std::to_string(n)).c_str(), &state, &fresh, &st);
        obj_free(root);
        need(d != nullptr && st == 0, "looking the directory up");
        return d;
    }
};

// One ns_readdir pass over the directory from cookie 0 in replies of
// VIEW_READDIR_WINDOW bytes; the entries listed, or -1 on a failure.
long readdir_pass(view_fhandle_t *h, std::vector<char> &buf)
{
    uint32_t cookie = 0;
    long entries = 0;
    for (;;) {
        uint32_t next = 0, used = 0;
        bool_t eof = 0;
        if (ns_readdir(h, cookie, VIEW_READDIR_WINDOW, &next, &used, &eof, buf.data()) != 0) return -1;
        // Records: fileid u32, cookie u32, record length u16, name length u16, name.
        for (uint32_t at = 0; at + 12 <= used;) {
            uint16_t reclen = 0;
            std::memcpy(&reclen, buf.data() + at + 8, sizeof reclen);
            if (reclen == 0) return -1;
            at += reclen;
            ++entries;
        }
        if (eof) return entries;
        if (used == 0) return -1;
        cookie = next;
    }
}

// Makes sure every name of the directory is cached: a full listing read
// (so the lookups find both sides loaded) and one lookup of each name.
void cache_names(obj_entry *dir, const std::vector<std::string> &names)
{
    view_fhandle_t h{};
    makehandle(dir, 0, &h);
    std::vector<char> buf(VIEW_READDIR_WINDOW);
    need(readdir_pass(&h, buf) == static_cast<long>(names.size()) + 2, "the first directory read");
    for (const std::string &n : names) {
        uint32_t state = 0;
        int fresh = 0, st = 0;
        obj_entry *o = lookup_name(dir, n.c_str(), &state, &fresh, &st);
        need(o != nullptr && st == 0, "a first lookup");
        obj_free(o);
    }
}

void BM_ns_name_hit(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    the_vob().dir_with(n);
    scratch_view v("bench_ns_name");
    obj_entry *dir = v.dir(n);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(name_of(i));
    cache_names(dir, names);
    std::vector<uint32_t> order = lookup_order(static_cast<uint32_t>(n), state.range(1));
    uint32_t hits0 = lookup_cache_stats.hits, ejects0 = lookup_cache_stats.ejects;
    size_t i = 0;
    for (auto _ : state) {
        uint32_t st_out = 0;
        int fresh = 0, st = 0;
        obj_entry *o = lookup_name(dir, names[order[i]].c_str(), &st_out, &fresh, &st);
        benchmark::DoNotOptimize(o);
        obj_free(o);
        if (++i == order.size()) i = 0;
    }
    // Every timed lookup must have been a hit, and nothing evicted.
    if (lookup_cache_stats.hits - hits0 != state.iterations() || lookup_cache_stats.ejects != ejects0)
        state.SkipWithError("lookups missed the name cache");
    state.counters["names"] = static_cast<double>(lookup_cache_stats.count);
    obj_free(dir);
}
// range(0): names in the directory; range(1): the order (lookup_order).
BENCHMARK(BM_ns_name_hit)->ArgsProduct({{1000, 10000, 100000}, {0, 1, 2}})->Iterations(2000000);

// The reference: a map keyed by (directory dbid, name) to a counted object.
struct dir_name {
    uint32_t dir;
    std::string name;
    bool operator==(const dir_name &o) const { return dir == o.dir && name == o.name; }
};
struct dir_name_hash {
    size_t operator()(const dir_name &k) const { return std::hash<std::string>()(k.name) * 31u + k.dir; }
};
// A counted object the size of an obj_entry, allocated one by one as the
// cache allocates its entries, so that both sides touch as much memory.
struct counted {
    uint32_t dbid = 0, ref = 0;
    char rest[sizeof(obj_entry) - 2 * sizeof(uint32_t)] = {};
};

void BM_map_name_hit(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const uint32_t dir = 0x1234;
    std::vector<std::unique_ptr<counted>> objs;
    std::unordered_map<dir_name, counted *, dir_name_hash> map;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        names.push_back(name_of(i));
        objs.push_back(std::make_unique<counted>());
        objs.back()->dbid = static_cast<uint32_t>(i);
        map[dir_name{dir, names.back()}] = objs.back().get();
    }
    std::vector<uint32_t> order = lookup_order(static_cast<uint32_t>(n), state.range(1));
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(dir_name{dir, names[order[i]]});
        counted *o = it->second;
        ++o->ref;
        benchmark::DoNotOptimize(o);
        --o->ref;
        if (++i == order.size()) i = 0;
    }
}
BENCHMARK(BM_map_name_hit)->ArgsProduct({{1000, 10000, 100000}, {0, 1, 2}})->Iterations(2000000);

// Objects cached straight through the object cache: symbolic links (a
// version kind without an element), each released at once.
void BM_ns_obj_get(benchmark::State &state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    scratch_view v("bench_ns_obj");
    const uint32_t first = 0x10000000;
    for (uint32_t k = 0; k < n; ++k) {
        tbs_oid_t oid{};
        oid.time_low = first + k;
        oid.node[0] = 0x6D;
        obj_entry *o = obj_alloc(v.vob, first + k, &oid, 7, 1);
        need(o != nullptr, "obj_alloc");
        obj_free(o);
    }
    std::vector<uint32_t> order = lookup_order(n, state.range(1));
    uint32_t hits0 = obj_cache_stats.hits, ejects0 = obj_cache_stats.ejects;
    size_t i = 0;
    for (auto _ : state) {
        obj_entry *o = obj_get(v.vob, first + order[i]);
        benchmark::DoNotOptimize(o);
        obj_free(o);
        if (++i == order.size()) i = 0;
    }
    if (obj_cache_stats.hits - hits0 != state.iterations() || obj_cache_stats.ejects != ejects0)
        state.SkipWithError("obj_get missed the object cache");
    state.counters["objects"] = static_cast<double>(obj_cache_stats.count);
}
BENCHMARK(BM_ns_obj_get)->ArgsProduct({{10000, 100000}, {0, 1, 2}})->Iterations(5000000);

void BM_map_obj_get(benchmark::State &state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    const uint32_t first = 0x10000000;
    std::vector<std::unique_ptr<counted>> objs;
    std::unordered_map<uint32_t, counted *> map;
    for (uint32_t k = 0; k < n; ++k) {
        objs.push_back(std::make_unique<counted>());
        objs.back()->dbid = first + k;
        map[first + k] = objs.back().get();
    }
    std::vector<uint32_t> order = lookup_order(n, state.range(1));
    size_t i = 0;
    for (auto _ : state) {
        counted *o = map.find(first + order[i])->second;
        ++o->ref;
        benchmark::DoNotOptimize(o);
        --o->ref;
        if (++i == order.size()) i = 0;
    }
}
BENCHMARK(BM_map_obj_get)->ArgsProduct({{10000, 100000}, {0, 1, 2}})->Iterations(5000000);

// Per-entry time of whole passes: entries counted over every iteration.
void per_entry(benchmark::State &state, double entries)
{
    using C = benchmark::Counter;
    state.counters["per_entry"] = C(entries, C::kIsRate | C::kInvert);
}

// range(0): names; range(1): 1 cold (every cache flushed before each pass
// and the directory looked up again, outside the timing, so that the pass
// loads the listing), 0 warm (the listing cached).
void BM_ns_readdir(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const bool cold = state.range(1) != 0;
    the_vob().dir_with(n);
    scratch_view v("bench_ns_readdir");
    view_fhandle_t h{};
    obj_entry *dir = v.dir(n);
    makehandle(dir, 0, &h);
    obj_free(dir);
    std::vector<char> buf(VIEW_READDIR_WINDOW);
    need(readdir_pass(&h, buf) == n + 2, "the first directory read"); // warms it
    double entries = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            cache_flush();
            obj_free(v.dir(n));
            state.ResumeTiming();
        }
        long got = readdir_pass(&h, buf);
        if (got != n + 2) {
            state.SkipWithError("ns_readdir failed or listed the wrong count");
            break;
        }
        entries += static_cast<double>(got);
    }
    per_entry(state, entries);
}
BENCHMARK(BM_ns_readdir)
    ->Args({10000, 1})->Args({100000, 1})->Args({10000, 0})->Args({100000, 0})
    ->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The reference: readdir(3) over a tmpfs directory of the same names.
void BM_tmpfs_readdir(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    char tmpl[] = "/dev/shm/bench_ns_cache.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("no tmpfs at /dev/shm");
        return;
    }
    std::string dir = tmpl;
    for (int i = 0; i < n; ++i) {
        int fd = open((dir + "/" + name_of(i)).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
        need(fd >= 0, "creating a tmpfs file");
        close(fd);
    }
    double entries = 0;
    for (auto _ : state) {
        DIR *d = opendir(dir.c_str());
        need(d != nullptr, "opendir");
        long got = 0;
        while (readdir(d) != nullptr) ++got;
        closedir(d);
        if (got != n + 2) {
            state.SkipWithError("readdir listed the wrong count");
            break;
        }
        entries += static_cast<double>(got);
    }
    per_entry(state, entries);
    korvid_test::remove_tree(dir);
}
BENCHMARK(BM_tmpfs_readdir)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
