// Client queries over the pipes and warm directory listings.
//
// BM_IsVobMountedPipe: the IsVobMounted round trip of 1 and 8 clients over
// the agent's client pipes (listener, per-client request thread, worker
// pool of 7), the tag mounted in the mount table. The baseline is
// bench_agent_pipes' BM_BareEcho (a bare AF_UNIX echo server with the same
// framing); run both and divide (goal: under 1.5x):
//   <build>/bench/bench_clientops_queries --benchmark_filter=IsVobMounted
//   <build>/bench/bench_agent_pipes --benchmark_filter='BM_BareEcho/'
//
// BM_GetChildrenWarm: GetChildren of a directory of 1k and 10k entries of a
// served view (the client-operation harness: driver simulator, simulated
// server), read once before timing so that every batch comes from the view
// database. Counter ns_per_entry (goal: linear, the 10k figure within the
// 1k one's range). The operation runs as a pool worker runs it: made from
// the text, process_request, get_response. BM_ReaddirExtWarm: the same
// directories' reads alone. Both at the view's default name-space cache
// size and at 16 MiB, where the 10k listing fits the listing budget.
// GetChildren also reports per run the listing misses and drops and the
// name and object caches' hit shares.
//
// The product home is the build directory (its bin/ holds the dictionary).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clientops_fixture.h"
#include "clientops_pipes.h"
#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_NS_Cache.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "ns/ns_rpc.h"
#include "ns_obj.h"
#include "sim/client_sim.h"
#include "support/test_support.h"

namespace {

const char *kPipeUuid = "be9c4000.11223344.5566.77:88:99:aa:bb:dd";
const int kWorkers = 7;
const int kSizes[] = {1000, 10000};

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
        server().edit_model([&](korvid_sim::SimViewModel &m) {
            for (int size : kSizes) {
                char oid[64], elem[64];
                std::snprintf(oid, sizeof oid, "b19%05d.00000001.0003.0b:0c:0d:0e:0f:03", size / 1000);
                std::snprintf(elem, sizeof elem, "b19%05d.00000002.0003.0b:0c:0d:0e:0f:03", size / 1000);
                m.add_object(root, korvid_sim::SimViewModel::dir(dir_name(size), oid, elem));
                for (int i = 0; i < size; ++i) {
                    char name[40];
                    std::snprintf(name, sizeof name, "entry_with_a_longer_name_%05d", i);
                    m.add_object(oid, korvid_sim::SimViewModel::file(name, "", ""));
                }
            }
        });
        if (make_view().status() != 0 || mount_vobs() != 0) {
            std::fprintf(stderr, "no served view: %s\n", last_response().c_str());
            return false;
        }
        return true;
    }
    void stop() { TearDown(); }
    static std::string dir_name(int size) { return "big" + std::to_string(size); }
    std::string dir_path(int size) const { return clientops_test::fixture_vobs()[0].tag + "/" + dir_name(size); }
    std::string children_request(int size) const
    {
        return korvid_sim::client_getchildren_xml("1", view_root() + dir_path(size));
    }
    using ClientOpsTest::storage;
};

Harness *harness() { return clientops_bench::started_harness<Harness>(); }

// The agent's client pipes, served by the operation table the harness
// installed.
bool start_pipes()
{
    static bool ok = harness() != nullptr && clientops_bench::start_agent_pipes(kPipeUuid, kWorkers);
    return ok;
}

void BM_IsVobMountedPipe(benchmark::State &state)
{
    if (!start_pipes()) {
        state.SkipWithError("no agent");
        return;
    }
    const std::string tag = clientops_test::fixture_vobs()[0].tag;
    const std::string request = korvid_sim::client_vob_query_xml("IsVobMounted", "1", tag);
    korvid_sim::ClientSim client(kPipeUuid, "bench" + std::to_string(state.thread_index()));
    if (client.connect(20000) != 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::string reply;
    for (auto _ : state) {
        if (client.request(request, &reply) != 0 || reply.find("<mount-state>true</mount-state>") == std::string::npos) {
            state.SkipWithError(("bad reply: " + reply).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsVobMountedPipe)->Threads(1)->Threads(8)->UseRealTime();

// The name-space cache's size for a run: the second argument in MiB, 0 for
// the view's default (4 MiB, of which the directory listings get 40%).
bool set_cache(benchmark::State &state)
{
    const unsigned mib = static_cast<unsigned>(state.range(1));
    const unsigned size = mib == 0 ? TNAgent_View::default_cache_size : mib << 20;
    if (ns_cache_set_size(size, true) != 0) {
        state.SkipWithError("cannot size the cache");
        return false;
    }
    return true;
}

// Directory sizes at the default cache size, then at 16 MiB: at the
// default the 10k listing does not fit the listing budget. A smaller size
// trims nothing until the caches next make room, so the default-size runs
// are registered first (a listing kept from a larger cache would flatter
// them).
void sizes_at(benchmark::internal::Benchmark *b, int mib)
{
    for (int size : kSizes)
        b->Args({size, mib});
    b->ArgNames({"entries", "cache_mib"});
}
void default_cache(benchmark::internal::Benchmark *b) { sizes_at(b, 0); }
void large_cache(benchmark::internal::Benchmark *b) { sizes_at(b, 16); }

// What the timed loop cost the name-space caches, per iteration: listing
// requests that found no loaded listing and listings dropped (both 0 when
// the listing stays cached across the batches and the runs), and the share
// of name and object requests that hit. A listing that stays while names
// and objects miss tells that the walk's working set exceeds their budgets.
struct cache_counts {
    std::vector<std::pair<uint32_t, uint32_t>> v;
    static cache_counts now()
    {
        cache_counts c;
        ns_cache_get_stats(&c.v);
        return c;
    }
    double delta(const cache_counts &before, uint32_t key) const
    {
        return static_cast<double>(v[key].second) - static_cast<double>(before.v[key].second);
    }
    void report(const cache_counts &before, benchmark::State &state) const
    {
        // Keys: name requests 5, hits 6; readdir requests 14, hits 15,
        // flushes 34, ejects 35; object requests 28, hits 29.
        if (v.size() < 41 || before.v.size() < 41 || state.iterations() == 0)
            return;
        const double its = static_cast<double>(state.iterations());
        auto share = [&](uint32_t hits, uint32_t reqs) {
            double r = delta(before, reqs);
            return r > 0 ? delta(before, hits) / r : 1.0;
        };
        state.counters["listing_misses"] = (delta(before, 14) - delta(before, 15)) / its;
        state.counters["listing_drops"] = (delta(before, 34) + delta(before, 35)) / its;
        state.counters["name_hits"] = share(6, 5);
        state.counters["obj_hits"] = share(29, 28);
    }
};

// One GetChildren as a worker runs it; the reply's size, 0 on failure.
size_t get_children(const std::string &request, const std::string &storage, std::string *reply)
{
    int status = 0;
    std::unique_ptr<TNAgent_AbstractOp> op(create_xml_request_handler(request, storage, &status));
    if (!op)
        return 0;
    op->process_request();
    reply->clear();
    op->get_response(*reply);
    return op->get_status() == 0 ? reply->size() : 0;
}

void BM_GetChildrenWarm(benchmark::State &state)
{
    Harness *h = harness();
    if (!h) {
        state.SkipWithError("no served view");
        return;
    }
    const int size = static_cast<int>(state.range(0));
    if (!set_cache(state))
        return;
    const std::string request = h->children_request(size);
    std::string reply;
    // The first read fills the view database; every child listed once.
    if (get_children(request, h->storage(), &reply) == 0 ||
        korvid_test::count_of(reply, "<child ") + korvid_test::count_of(reply, "<child>") != size) {
        state.SkipWithError(("bad listing: " + reply.substr(0, 300)).c_str());
        return;
    }
    const cache_counts before = cache_counts::now();
    for (auto _ : state) {
        if (get_children(request, h->storage(), &reply) == 0) {
            state.SkipWithError("GetChildren failed");
            break;
        }
    }
    cache_counts::now().report(before, state);
    state.SetItemsProcessed(state.iterations() * size);
    state.counters["ns_per_entry"] = benchmark::Counter(static_cast<double>(size) * 1e-9,
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

// The directory reads alone (ns_readdir_ext in 8192-byte batches, as
// GetChildren asks for them) of the same warm directories: tells the
// reads' share of GetChildren's cost from the lookups' and the reply's.
void BM_ReaddirExtWarm(benchmark::State &state)
{
    Harness *h = harness();
    if (!h) {
        state.SkipWithError("no served view");
        return;
    }
    const int size = static_cast<int>(state.range(0));
    if (!set_cache(state))
        return;
    std::string reply;
    if (get_children(h->children_request(size), h->storage(), &reply) == 0) {
        state.SkipWithError("GetChildren failed");
        return;
    }
    TNAgent_Metadata md(h->dir_path(size), h->dir_path(size), false);
    if (md.run() != 0) {
        state.SkipWithError("no directory handle");
        return;
    }
    const view_fhandle_t dir = md.get_obj_handle();
    std::string buf(8192, '\0');
    int64_t batches = 0;
    for (auto _ : state) {
        uint32_t cookie = 0;
        for (;;) {
            uint32_t next = 0, nbytes = 0;
            bool_t eof = 0;
            if (ns_readdir_ext(&dir, cookie, "", 0x1, static_cast<uint32_t>(buf.size()), &next, &nbytes, &eof,
                               &buf[0]) != 0 ||
                (next == cookie && !eof)) {
                state.SkipWithError("directory read failed");
                return;
            }
            ++batches;
            if (eof)
                break;
            cookie = next;
        }
    }
    state.counters["batches"] = benchmark::Counter(static_cast<double>(batches), benchmark::Counter::kAvgIterations);
    state.counters["ns_per_entry"] = benchmark::Counter(static_cast<double>(size) * 1e-9,
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

BENCHMARK(BM_GetChildrenWarm)->Apply(default_cache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaddirExtWarm)->Apply(default_cache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetChildrenWarm)->Apply(large_cache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaddirExtWarm)->Apply(large_cache)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return clientops_bench::run_benchmarks<Harness>(argc, argv);
}
