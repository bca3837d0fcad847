// Checkout then Checkin of many files over the agent's client pipes, beside
// the same file work done directly.
//
// BM_CheckoutCheckinPipe/N/D: N files of 64 KiB in directories of D files
// (all in one for D = N) of a served view (the client-operation harness:
// driver simulator, simulated server),
// each checked out and then checked in over the client pipes (listener,
// per-client request thread, worker pool), one request at a time. The
// checked-out version's cleartext is in the cache before the round (put
// there untimed, as a fetch would have), so a Checkout copies it into the
// view and makes it writable; a Checkin adopts the copy as the new
// version's cleartext, removes it and resolves the name again at the
// server. The server's own side of each checkout and check-in (the model
// edits) is untimed.
//
// BM_CheckoutCheckinLarge/mib:10: the same round for one file of 10 MiB
// alone in its directory, where copying the bytes is most of the work.
//
// BM_DirectFileWork/N/S: what the agent does to the files, done directly:
// per file a copy from the cache into the view, chmod, a copy into the
// cache under a new name, unlink; with S=1 the cache copy is also flushed
// to the disk with its directory, as the agent's cache does (two fsyncs,
// which on a slow disk are most of a Checkin).
//
// Counter per_file, seconds (checkout_us and checkin_us: the agent's two halves).
// Run both and divide (ratio = agent / direct, per size; goal: linear, the
// 1000-file round within 10.5x of the 100-file one):
//   <build>/bench/bench_clientops_files
//
// The product home is the build directory (its bin/ holds the dictionary).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "clientops_pipes.h"
#include "ks/fileutl.h"
#include "nt/nt_unix.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "sim/client_sim.h"
#include "support/cleartext_seed.h"
#include "support/test_support.h"
#include "tbs/tbs_uuid.h"

namespace {

const char *kPipeUuid = "be9c4000.11223344.5566.77:88:99:aa:bb:de";
const int kWorkers = 7;
// The file sets: N files of a size in directories of D files each.
struct FileSet {
    int files;
    int per_dir;
    uint64_t size;
};
const uint64_t kFileSize = 64 * 1024;
const uint64_t kLargeFileSize = uint64_t{10} << 20;
const FileSet kSets[] = {
    {100, 100, kFileSize}, {1000, 1000, kFileSize}, {1000, 100, kFileSize}, {1, 1, kLargeFileSize}};
// As the agent copies: into the view (owner-writable) and into the cache.
const int kViewCopyFlags = FILEUTL_WALK_QUIET | FILEUTL_CP_OWNER_WRITE | FILEUTL_CP_NO_SYNC;
const int kCacheCopyFlags = FILEUTL_WALK_QUIET | FILEUTL_CP_POLICY_REPLACE | FILEUTL_CP_NO_SYNC;

// An oid of file set s: kind 1 the files' first versions, 2 their
// elements, 3 the directories' versions, 6 their elements; 4 checked-out
// and 5 checked-in versions of round r.
std::string oid_text(unsigned kind, unsigned set, unsigned round, unsigned n)
{
    char text[64];
    std::snprintf(text, sizeof text, "f11e%02x%02x.%08x.%04x.0b:0c:0d:0e:%02x:%02x", kind, set, round, n & 0xffff,
                  (n >> 8) & 0xff, n & 0xff);
    return text;
}

size_t set_index(int files, int per_dir, uint64_t size)
{
    for (size_t s = 0; s < sizeof kSets / sizeof kSets[0]; ++s)
        if (kSets[s].files == files && kSets[s].per_dir == per_dir && kSets[s].size == size)
            return s;
    return SIZE_MAX;
}

std::string file_name(unsigned i)
{
    char name[32];
    std::snprintf(name, sizeof name, "file_%05u.dat", i);
    return name;
}

// The harness outside a test: its SetUp and TearDown run once for the
// process. Every benchmark shares one served view.
class Harness : public clientops_test::ClientOpsTest {
public:
    void TestBody() override {}
    bool start()
    {
        SetUp();
        if (HasFatalFailure())
            return false;
        const std::string root = clientops_test::fixture_vobs()[0].root;
        const unsigned top = 0xffff;
        server().edit_model([&](korvid_sim::SimViewModel &m) {
            for (unsigned s = 0; s < sizeof kSets / sizeof kSets[0]; ++s) {
                const std::string set_dir = oid_text(3, s, 0, top);
                m.add_object(root, korvid_sim::SimViewModel::dir(set_name(s), set_dir, oid_text(6, s, 0, top)));
                for (int d = 0; d * kSets[s].per_dir < kSets[s].files; ++d)
                    m.add_object(set_dir, korvid_sim::SimViewModel::dir(sub_name(d), oid_text(3, s, 0, d),
                                                                         oid_text(6, s, 0, d)));
                for (int i = 0; i < kSets[s].files; ++i)
                    m.add_object(oid_text(3, s, 0, i / kSets[s].per_dir),
                                 korvid_sim::SimViewModel::file(file_name(i), oid_text(1, s, 0, i),
                                                                oid_text(2, s, 0, i), kSets[s].size));
            }
        });
        std::error_code ec;
        std::filesystem::create_directories(view_root(), ec);
        if (ec || make_view().status() != 0 || mount_vobs() != 0) {
            std::fprintf(stderr, "no served view: %s\n", last_response().c_str());
            return false;
        }
        korvid_test::write_file(seed_path(kFileSize), std::string(kFileSize, 'x'));
        korvid_test::write_file(seed_path(kLargeFileSize), std::string(kLargeFileSize, 'x'));
        // Every file resolved once: the view database holds them.
        for (size_t s = 0; s < sizeof kSets / sizeof kSets[0]; ++s)
            for (int i = 0; i < kSets[s].files; ++i) {
                TNAgent_Metadata md(file_path(s, i), file_path(s, i), true);
                if (md.run() != 0) {
                    std::fprintf(stderr, "cannot resolve %s\n", file_path(s, i).c_str());
                    return false;
                }
            }
        return true;
    }
    void stop() { TearDown(); }
    static std::string set_name(size_t s)
    {
        return "files" + std::to_string(kSets[s].files) + "_" + std::to_string(kSets[s].per_dir);
    }
    // The bytes put in the cache as each checked-out version of a size.
    std::string seed_path(uint64_t size) const
    {
        return size == kFileSize ? path("seed") : path("seed" + std::to_string(size));
    }
    static std::string sub_name(int d) { return "d" + std::to_string(d); }
    static std::string dir_path(size_t s, int i)
    {
        return clientops_test::fixture_vobs()[0].tag + "/" + set_name(s) + "/" + sub_name(i / kSets[s].per_dir);
    }
    static std::string file_path(size_t s, int i) { return dir_path(s, i) + "/" + file_name(i); }
    std::string view_file(size_t s, int i) const { return view_root() + file_path(s, i); }
    using ClientOpsTest::cache_dir;
    using ClientOpsTest::path;
    using ClientOpsTest::server;
};

Harness *harness() { return clientops_bench::started_harness<Harness>(); }

// The agent's client pipes, served by the operation table the harness
// installed.
bool start_pipes()
{
    static bool ok = harness() != nullptr && clientops_bench::start_agent_pipes(kPipeUuid, kWorkers);
    return ok;
}

// Puts the seed bytes of a size in the cache as a version's cleartext.
bool seed_cache(Harness *h, const tbs_uuid_t &vob, const std::string &oid, uint64_t size)
{
    tbs_oid_t o;
    if (tbs_str_to_oid(oid.c_str(), &o) != 0)
        return false;
    TNAgent_Cleartext c(vob, o, h->cache_dir(), nullptr);
    return korvid_test::seed_cached(c, korvid_test::read_file(h->seed_path(size))) == 0;
}

bool answered(korvid_sim::ClientSim &client, const std::string &xml, std::string *reply)
{
    return client.request(xml, reply) == 0 && reply->find("status-code=\"0\"") != std::string::npos;
}

void per_file(benchmark::State &state, int size)
{
    state.SetItemsProcessed(state.iterations() * size);
    state.counters["per_file"] = benchmark::Counter(static_cast<double>(size),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

// The rounds of checkouts and check-ins over the pipes of one file set.
void checkout_checkin(benchmark::State &state, size_t set)
{
    if (set == SIZE_MAX) {
        state.SkipWithError("no such file set");
        return;
    }
    if (!start_pipes()) {
        state.SkipWithError("no agent");
        return;
    }
    Harness *h = harness();
    const int size = kSets[set].files;
    const auto &alpha = clientops_test::fixture_vobs()[0];
    tbs_uuid_t vob;
    if (tbs_str_to_uuid(alpha.replica.c_str(), &vob) != 0) {
        state.SkipWithError("bad replica");
        return;
    }
    // A repetition runs this again on the same view: it is a new client
    // (the last one's pipes may still be going away), and its rounds go on
    // from the last one's, for a version of an earlier round is in the
    // cache already.
    static unsigned runs = 0;
    static unsigned rounds[sizeof kSets / sizeof kSets[0]] = {};
    korvid_sim::ClientSim client(kPipeUuid, "bench" + std::to_string(++runs));
    if (client.connect(20000) != 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::string reply;
    const std::string seed = korvid_test::read_file(h->seed_path(kSets[set].size));
    unsigned &round = rounds[set];
    double checkout_s = 0, checkin_s = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        ++round;
        state.PauseTiming();
        // The server checks each file out; the version's cleartext is
        // cached.
        std::vector<std::string> co(size), ci(size);
        for (int i = 0; i < size; ++i) {
            co[i] = oid_text(4, set, round, i);
            ci[i] = oid_text(5, set, round, i);
        }
        h->server().edit_model([&](korvid_sim::SimViewModel &m) {
            for (int i = 0; i < size; ++i) {
                const std::string dir = oid_text(3, set, 0, i / kSets[set].per_dir);
                m.change_object(dir, file_name(i), [&](korvid_sim::SimEntry &e) {
                    e.obj.oid = co[i];
                    e.obj.checked_out = true;
                });
            }
        });
        for (int i = 0; i < size; ++i)
            if (!seed_cache(h, vob, co[i], kSets[set].size)) {
                state.SkipWithError("cannot seed the cache");
                return;
            }
        state.ResumeTiming();

        auto t0 = clock::now();
        for (int i = 0; i < size; ++i) {
            const std::string xml =
                korvid_sim::client_checkout_xml("1", Harness::file_path(set, i), alpha.replica, co[i]);
            if (!answered(client, xml, &reply)) {
                state.SkipWithError(("Checkout failed: " + reply).c_str());
                return;
            }
        }
        checkout_s += std::chrono::duration<double>(clock::now() - t0).count();

        // The server checks each file in: it holds the bytes the client
        // tool sent it (the file as checked out), which the check-in
        // fetches to compare the view's file with.
        state.PauseTiming();
        h->server().edit_model([&](korvid_sim::SimViewModel &m) {
            for (int i = 0; i < size; ++i) {
                const std::string dir = oid_text(3, set, 0, i / kSets[set].per_dir);
                m.change_object(dir, file_name(i), [&](korvid_sim::SimEntry &e) {
                    e.obj.oid = ci[i];
                    e.obj.checked_out = false;
                });
                m.cltxt_data[ci[i]] = seed;
            }
        });
        state.ResumeTiming();

        t0 = clock::now();
        for (int i = 0; i < size; ++i) {
            const std::string xml =
                korvid_sim::client_checkin_xml("2", Harness::file_path(set, i), alpha.replica, ci[i]);
            if (!answered(client, xml, &reply)) {
                state.SkipWithError(("Checkin failed: " + reply).c_str());
                return;
            }
        }
        checkin_s += std::chrono::duration<double>(clock::now() - t0).count();
        state.PauseTiming();
        h->server().edit_model([&](korvid_sim::SimViewModel &m) {
            for (int i = 0; i < size; ++i)
                m.cltxt_data.erase(ci[i]);
        });
        state.ResumeTiming();
    }
    // Each file went into the view and left it again.
    for (int i = 0; i < size; ++i) {
        struct stat st;
        if (::lstat(h->view_file(set, i).c_str(), &st) == 0) {
            state.SkipWithError("a checked-in file is still in the view");
            return;
        }
    }
    per_file(state, size);
    // The two halves, microseconds per file.
    const double files = static_cast<double>(state.iterations()) * size;
    if (files > 0) {
        state.counters["checkout_us"] = checkout_s * 1e6 / files;
        state.counters["checkin_us"] = checkin_s * 1e6 / files;
    }
}

void BM_CheckoutCheckinPipe(benchmark::State &state)
{
    checkout_checkin(state, set_index(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), kFileSize));
}

// Argument: the file's size in MiB.
void BM_CheckoutCheckinLarge(benchmark::State &state)
{
    checkout_checkin(state, set_index(1, 1, static_cast<uint64_t>(state.range(0)) << 20));
}

// Flushes a file and the directory that names it to the disk, as the
// cleartext cache does for each file it takes in.
bool sync_in(const std::string &file)
{
    const std::string dir = std::filesystem::path(file).parent_path().string();
    for (const std::string &p : {file, dir}) {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const int rc = ::fsync(fd);
        ::close(fd);
        if (rc != 0)
            return false;
    }
    return true;
}

// Second argument 1: each copy into the cache is also flushed to the disk
// (file and directory), the durability the agent's cache gives its files.
void BM_DirectFileWork(benchmark::State &state)
{
    Harness *h = harness();
    if (!h) {
        state.SkipWithError("no served view");
        return;
    }
    const int size = static_cast<int>(state.range(0));
    const bool synced = state.range(1) != 0;
    const std::string base = h->path("direct" + std::to_string(size));
    std::vector<std::string> cached(size), view(size), adopted(size);
    std::error_code ec;
    std::filesystem::create_directories(base + "/cache", ec);
    std::filesystem::create_directories(base + "/view", ec);
    for (int i = 0; i < size; ++i) {
        cached[i] = base + "/cache/" + file_name(i);
        view[i] = base + "/view/" + file_name(i);
        adopted[i] = base + "/cache/new_" + file_name(i);
        if (fileutl_cp(h->seed_path(kFileSize).c_str(), cached[i].c_str(), kCacheCopyFlags) != 0) {
            state.SkipWithError("cannot make the cache files");
            return;
        }
    }
    for (auto _ : state) {
        for (int i = 0; i < size; ++i) {
            if (fileutl_cp(cached[i].c_str(), view[i].c_str(), kViewCopyFlags) != 0 ||
                unix_nt_chmod(view[i].c_str(), 0644) != 0 ||
                fileutl_cp(view[i].c_str(), adopted[i].c_str(), kCacheCopyFlags) != 0 ||
                (synced && !sync_in(adopted[i])) || ::unlink(view[i].c_str()) != 0) {
                state.SkipWithError("file work failed");
                return;
            }
        }
        // The agent's cache gets new files each round; so do these.
        state.PauseTiming();
        for (int i = 0; i < size; ++i)
            ::unlink(adopted[i].c_str());
        state.ResumeTiming();
    }
    std::filesystem::remove_all(base, ec);
    per_file(state, size);
}

// A fixed number of rounds: each agent round leaves 2 x N x 64 KiB in the
// cleartext cache.
BENCHMARK(BM_CheckoutCheckinPipe)
    ->Args({100, 100})
    ->Args({1000, 1000})
    ->Args({1000, 100})
    ->ArgNames({"files", "per_dir"})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Each round leaves 2 x 10 MiB in the cleartext cache.
BENCHMARK(BM_CheckoutCheckinLarge)
    ->Arg(10)
    ->ArgName("mib")
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DirectFileWork)
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->ArgNames({"files", "synced"})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return clientops_bench::run_benchmarks<Harness>(argc, argv);
}
