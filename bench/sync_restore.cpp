// A whole-view Restore of n objects against the first load of the same view
// through Update, side by side on the same simulated server.
//
// For each size, in this order:
// first_load/n: the view emptied first (untimed: the view database's
//   name-space records and elements, the name-space caches and the
//   driver's), then the client operation "Update" of a VOB the
//   view has never seen (its root, n/100 directories of 99 files; every
//   file's cleartext already cached, so no GET is made, checked), from its
//   request until its update thread has ended and the background work it
//   queued is done.
// restore/n: the client operation "Restore" of the whole view (master
//   "server") just after, the server streaming the same objects again:
//   from its request until it has returned (update slot, configuration
//   fetched, view emptied, generation numbers reset, the update run in the
//   request thread, its prefetches waited for) and the background work it
//   queued is done.
// Both streams are prepared before the timing and handed over, not copied.
// Counters: objects per second and microseconds per object; start_us is
// the time from the request to the update's own syncfetch exchange (for
// Restore: the slot, the configuration exchange, emptying the view and
// applying the configuration), cleanup_us the view-database clean-up in
// it; the view database's transactions and page-pool misses and the
// driver invalidations per object and the time spent in the latter (round trips to the driver
// simulator), counted by wrapping them at the link. The pairs run in rounds
// (7 of 1k, 3 of 10k, 1 of 100k: the short runs are the noisy ones); the
// summary at the end gives the medians and the ratios (goals: the cost per
// object at 100k within 1.3x of 1k; Restore at most 2x the first load),
// also without the driver round trips.
//
// The product home is the build directory (its bin/ holds the dictionary):
//   <build>/bench/bench_sync_restore
// The 100k pair takes about two minutes with its set-up; without it:
//   <build>/bench/bench_sync_restore --benchmark_filter='/1000/|/10000/'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/eng_dio.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Ops.h"
#include "odfs/tarn_agent/TNAgent_Restore.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_parser.h"
#include "sync_view_load.h"
#include "sync_wraps.h"

// The view database's clean-up, timed by a wrapper the link puts in place
// as the transactions and the driver invalidations are (sync_wraps.h).
namespace {
std::atomic<long> g_cleanup_ns{0};
} // namespace

#define KORVID_CLEANUP "_Z24tarn_db_cleanup_vns_recsi"

extern "C" int real_cleanup(int all) __asm__("__real_" KORVID_CLEANUP);
extern "C" int wrap_cleanup(int all) __asm__("__wrap_" KORVID_CLEANUP);
extern "C" int wrap_cleanup(int all)
{
    const sync_bench::clock_type::time_point t0 = sync_bench::clock_type::now();
    int rc = real_cleanup(all);
    g_cleanup_ns.fetch_add(sync_bench::ns_since(t0), std::memory_order_relaxed);
    return rc;
}

namespace {

using sync_bench::clock_type;
using sync_bench::g_inval_ns;
using sync_bench::g_invals;
using sync_bench::g_reads;
using sync_bench::g_writes;

using sync_bench::Load;

const int kSizes[] = {1000, 10000, 100000};
// Rounds of each size's pair: the short runs are the noisy ones.
int rounds_of(int n) { return n <= 1000 ? 7 : n <= 10000 ? 3 : 1; }

// What the summary compares, by benchmark and size.
struct Result {
    double seconds = 0;   // request to the background work done
    double objects = 0;
    double start_s = 0;   // request to the update's syncfetch
    double cleanup_s = 0; // view-database clean-up
    double reads = 0, writes = 0; // view-database transactions per object
    double invals = 0;            // driver invalidations per object
    double driver_s = 0;          // seconds in them
    double page_misses = 0;       // view-database page-pool misses per object
};
// One result per round, in order.
std::map<std::string, std::map<int, std::vector<Result>>> g_results;

// The load each size's first load made, for its restore to stream again.
std::map<int, Load> g_loads;

// The counters around one timed operation.
struct Meter {
    long reads0 = g_reads.load(), writes0 = g_writes.load();
    long invals0 = g_invals.load(), inval_ns0 = g_inval_ns.load(), cleanup_ns0 = g_cleanup_ns.load();
    std::atomic<int64_t> stream_ns{0};
    clock_type::time_point t0;
    dio_stats pages0{};

    void start()
    {
        dio_stats_get(&pages0);
        t0 = clock_type::now();
    }

    // Takes the counts since start into r and the benchmark's counters.
    void finish(benchmark::State &state, Result &r, double objects, double seconds, double returned_s)
    {
        r.seconds = seconds;
        r.objects = objects;
        const int64_t t0_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
        r.start_s = stream_ns.load() > t0_ns ? static_cast<double>(stream_ns.load() - t0_ns) * 1e-9 : 0;
        r.cleanup_s = static_cast<double>(g_cleanup_ns.load() - cleanup_ns0) * 1e-9;
        r.reads = static_cast<double>(g_reads.load() - reads0) / objects;
        r.writes = static_cast<double>(g_writes.load() - writes0) / objects;
        r.invals = static_cast<double>(g_invals.load() - invals0) / objects;
        r.driver_s = static_cast<double>(g_inval_ns.load() - inval_ns0) * 1e-9;
        dio_stats pages{};
        dio_stats_get(&pages);
        r.page_misses = static_cast<double>(pages.misses - pages0.misses) / objects;
        state.SetIterationTime(seconds);
        state.counters["objects_s"] = benchmark::Counter(objects / seconds);
        state.counters["us_per_object"] = seconds * 1e6 / objects;
        state.counters["end_us_per_object"] = returned_s * 1e6 / objects;
        state.counters["start_us"] = r.start_s * 1e6;
        state.counters["cleanup_us"] = r.cleanup_s * 1e6;
        state.counters["db_reads_per_object"] = r.reads;
        state.counters["db_writes_per_object"] = r.writes;
        state.counters["driver_invals_per_object"] = r.invals;
        state.counters["driver_us_per_object"] = r.driver_s * 1e6 / objects;
        state.counters["db_page_misses_per_object"] = r.page_misses;
    }
};

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

// The objects of l all in the view database, and no cleartext fetched.
bool stored(const Load &l, int gets_before)
{
    uint32_t first = 0, last = 0;
    return TNAgent_View_db::obj_oid_to_dbid(&l.file_versions.front(), l.vob, &first) && first != 0 &&
           TNAgent_View_db::obj_oid_to_dbid(&l.last_version, l.vob, &last) && last != 0 &&
           sync_bench::gets_made() == gets_before;
}

// The view emptied whole, its elements too (a restore keeps those), so that
// the load after it is a first load and a restore finds no records of
// earlier rounds: the view database's name-space records, the name-space
// caches and the driver's.
int empty_view()
{
    int rc = tarn_db_cleanup_vns_recs(1);
    if (rc != 0)
        return rc;
    TNAgent_LYRA_Ioctl ioctl(TNAgent_View_Handler::get_view());
    return TNAgent_Metadata::view_inval_view(&ioctl, true, true, false);
}

void BM_first_load(benchmark::State &state, int n)
{
    sync_bench::Harness *h = sync_bench::harness();
    for (auto _ : state) {
        uint32_t old_gn = 0;
        int rc = sync_bench::settle_pool() ? empty_view() : -1;
        if (rc != 0 || tarn_db_get_vns_view_gn(&old_gn) != 0) {
            std::fprintf(stderr, "first load: emptying the view gave %d\n", rc);
            state.SkipWithError("the view could not be emptied");
            return;
        }
        Load l = sync_bench::make_load(n, old_gn + 1);
        if (!sync_bench::enter_vob(l.vob) || !sync_bench::cache_cleartexts(l)) {
            state.SkipWithError("the VOB or its cleartexts could not be set up");
            return;
        }
        const int gets = sync_bench::gets_made();
        const double objects = static_cast<double>(l.objects);
        Meter m;
        sync_bench::serve(l, &m.stream_ns);
        m.start();
        clientops_test::Reply r = h->run_op(korvid_sim::client_request_xml("Update", "7", "<update-flags/>"));
        TNAgent_View::wait_for_finished_update();
        const double returned = since(m.t0);
        // The background work the update queued (directory metadata
        // flushes) is part of its cost.
        if (!sync_bench::settle_pool()) {
            state.SkipWithError("the pool did not settle");
            return;
        }
        const double s = since(m.t0);
        uint32_t gn = 0;
        if (r.status() != 0 || tarn_db_get_vns_view_gn(&gn) != 0 || gn != old_gn + 1 || !stored(l, gets)) {
            std::fprintf(stderr, "first load: status %d (%s), gn %u (want %u), GETs %d\n", r.status(),
                         r.message.c_str(), gn, old_gn + 1, sync_bench::gets_made() - gets);
            state.SkipWithError("the update did not complete");
            return;
        }
        g_results["first_load"][n].emplace_back();
        m.finish(state, g_results["first_load"][n].back(), objects, s, returned);
        g_loads[n] = std::move(l);
    }
}

// Runs the Restore as a pool worker does, through the operation table;
// until the table offers it, the operation is made directly.
clientops_test::Reply run_restore(sync_bench::Harness *h, const std::string &xml)
{
    const TNAgent_Op_Row *row = TNAgent_Ops::find("Restore");
    if (row != nullptr && row->make != nullptr)
        return h->run_op(xml);
    QvXmlParser parser;
    std::unique_ptr<QvXmlDoc> doc = parser.parse_string(xml);
    TNAgent_Restore op(xml, doc.release());
    op.process_request();
    std::string out;
    op.get_response(out);
    return clientops_test::parse_reply(out);
}

void BM_restore(benchmark::State &state, int n)
{
    sync_bench::Harness *h = sync_bench::harness();
    auto first = g_loads.find(n);
    if (first == g_loads.end()) {
        state.SkipWithError("needs first_load of the same size before it");
        return;
    }
    for (auto _ : state) {
        // The server's generation is still the one of the load before.
        uint32_t server_gn = 0;
        if (!sync_bench::settle_pool() || tarn_db_get_vns_view_gn(&server_gn) != 0) {
            state.SkipWithError("no view generation number");
            return;
        }
        Load l = sync_bench::make_load_again(first->second, server_gn);
        const int gets = sync_bench::gets_made();
        const double objects = static_cast<double>(l.objects);
        Meter m;
        sync_bench::serve(l, &m.stream_ns);
        m.start();
        clientops_test::Reply r =
            run_restore(h, korvid_sim::client_request_xml("Restore", "8", "<restore-flags master=\"server\"/>"));
        const double returned = since(m.t0);
        if (!sync_bench::settle_pool()) {
            state.SkipWithError("the pool did not settle");
            return;
        }
        const double s = since(m.t0);
        uint32_t gn = 0;
        if (r.status() != 0 || m.stream_ns.load() == 0 || tarn_db_get_vns_view_gn(&gn) != 0 || gn != server_gn ||
            !stored(l, gets)) {
            std::fprintf(stderr, "restore: status %d (%s), stream %s, gn %u (want %u), GETs %d\n", r.status(),
                         r.message.c_str(), m.stream_ns.load() != 0 ? "asked for" : "never asked for", gn,
                         server_gn, sync_bench::gets_made() - gets);
            state.SkipWithError("the restore did not complete");
            return;
        }
        g_results["restore"][n].emplace_back();
        m.finish(state, g_results["restore"][n].back(), objects, s, returned);
    }
}

double per_object(const Result &r) { return r.seconds / r.objects; }
// Without the round trips to the driver simulator: each driver command
// opens the control device, which the simulator answers with a connection
// and the command over a socket, where a driver answers both in the
// kernel; the rest is the agent's own share.
double own_per_object(const Result &r) { return (r.seconds - r.driver_s) / r.objects; }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The round of median cost per object (the lower middle one of an even
// count), whole, so that its parts add up.
const Result &median_round(const std::vector<Result> &rounds)
{
    std::vector<const Result *> v;
    for (const Result &r : rounds)
        v.push_back(&r);
    std::sort(v.begin(), v.end(), [](const Result *a, const Result *b) { return per_object(*a) < per_object(*b); });
    return *v[(v.size() - 1) / 2];
}

void print_rounds(const char *what, const std::vector<Result> &rounds)
{
    const Result &m = median_round(rounds);
    double lo = per_object(m), hi = lo;
    for (const Result &r : rounds) {
        lo = std::min(lo, per_object(r));
        hi = std::max(hi, per_object(r));
    }
    std::printf("  %-10s %5.0f/s %6.1f us (%zu rounds, %.1f to %.1f us; start %.1f ms", what, 1 / per_object(m),
                per_object(m) * 1e6, rounds.size(), lo * 1e6, hi * 1e6, m.start_s * 1e3);
    if (m.cleanup_s > 0)
        std::printf(" of which clean-up %.1f ms", m.cleanup_s * 1e3);
    std::printf("; per object %.2f read + %.2f write transactions, %.2f page-pool misses, %.2f driver "
                "invalidations taking %.1f us)\n",
                m.reads, m.writes, m.page_misses, m.invals, m.driver_s * 1e6 / m.objects);
}

// Medians over the sizes' rounds. Restore against first load is taken
// round by round (the two ran back to back, under the same load from
// elsewhere), then the median of those ratios.
void summary()
{
    auto &u = g_results["first_load"];
    auto &x = g_results["restore"];
    std::printf("\nsummary (medians of the rounds: objects/s, us per object; ratios)\n");
    for (int n : kSizes) {
        if (u[n].empty())
            continue;
        std::printf("%d objects:\n", n);
        print_rounds("first load", u[n]);
        if (x[n].empty())
            continue;
        print_rounds("restore", x[n]);
        std::vector<double> ratio, own_ratio;
        for (size_t i = 0; i < x[n].size() && i < u[n].size(); ++i) {
            ratio.push_back(per_object(x[n][i]) / per_object(u[n][i]));
            own_ratio.push_back(own_per_object(x[n][i]) / own_per_object(u[n][i]));
        }
        std::printf("  restore / first load: %.2fx; without the driver round trips: %.2fx\n", median(ratio),
                    median(own_ratio));
    }
    const int small = kSizes[0], large = kSizes[2];
    for (const char *what : {"first_load", "restore"}) {
        auto &m = g_results[what];
        if (m[small].empty() || m[large].empty())
            continue;
        std::vector<double> a, b, own_a, own_b;
        for (const Result &r : m[small]) {
            a.push_back(per_object(r));
            own_a.push_back(own_per_object(r));
        }
        for (const Result &r : m[large]) {
            b.push_back(per_object(r));
            own_b.push_back(own_per_object(r));
        }
        std::printf("cost per object at 100k / at 1k (%s): %.2fx; without the driver round trips: %.2fx\n", what,
                    median(b) / median(a), median(own_b) / median(own_a));
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Each restore follows the first load of its size, so the two run in
    // pairs, smallest first, in rounds.
    for (int n : kSizes) {
        for (int round = 0; round < rounds_of(n); ++round) {
            benchmark::RegisterBenchmark(("first_load/" + std::to_string(n)).c_str(), BM_first_load, n)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("restore/" + std::to_string(n)).c_str(), BM_restore, n)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    summary();
    benchmark::Shutdown();
    sync_bench::harness_down();
    return 0;
}
