// A whole-view Update of n objects from the simulated server.
//
// The view is made and served in-process as the client-operation tests do it
// (driver simulator, simulated remote server, MkView, worker pool, driver
// threads). Each run loads a VOB the view has never seen, in the default
// scope: its root directory, then n/100 directories of 99 files each (n + 1
// objects with the root). Every file version's cleartext is put in the
// view's cleartext cache first (adopted, as a checked-in file is), so the
// prefetches find it and no GET is made (checked). The stream is prepared
// before the timing and handed over, not copied, by the server's handler.
//
// Update: the client operation "Update" from its request until its update
// thread has ended and the background work it queued is done (the stream
// applied to the view database by the real listeners, the driver and
// name-space invalidations, the prefetch checks, the update log, the
// directory metadata flushes), as the agent runs it; end_us_per_object is
// the time to the update's end alone.
// Update of a rule: the second Update of an unchanged load rule of 10k
// objects, with and without a file whose path is past the limit (refused by
// the first, the rule's load): the refused name must not have the rule asked
// whole again (objects_sent counts what the server sent).
// Counting: the same stream read by View_Update into a listener that only
// counts its calls: the exchange and decoding without the applying.
// SQLite: the same objects stored in element, version and entry tables of
// an SQLite database in WAL mode with synchronous=NORMAL, in as many read
// and write transactions per object as the view database took in the
// Update run of the same size (counted by wrapping the view database's
// transaction start), each an indexed look-up or the object's rows.
// Counters: objects per second and microseconds per object; for Update also
// the view database's transactions and the driver invalidations per object
// and the time spent in those (round trips to the driver simulator). The
// summary at the end gives the ratios (goals: the cost per object at 100k
// within 1.3x of 1k; Update at least half SQLite's rate), also without the
// driver round trips.
//
// The product home is the build directory (its bin/ holds the dictionary):
//   <build>/bench/bench_sync_update
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "odfs/remote_client/rclient_update_listener.h"
#include "odfs/remote_client/view_update.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "dbengine/eng_aux.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "sync_view_load.h"
#include "sync_wraps.h"

namespace {

using sync_bench::clock_type;
using sync_bench::g_inval_ns;
using sync_bench::g_invals;
using sync_bench::g_reads;
using sync_bench::g_writes;

using sync_bench::cache_cleartexts;
using sync_bench::enter_vob;
using sync_bench::gets_made;
using sync_bench::harness;
using sync_bench::Harness;
using sync_bench::kPerDir;
using sync_bench::Load;
using sync_bench::make_load;
using sync_bench::next_oid_number;
using sync_bench::oid_number;
using sync_bench::serve;
using sync_bench::settle_pool;
using sync_bench::text_of;

// What the summary compares, by benchmark and size.
struct Result {
    double seconds = 0;
    double objects = 0;
    double reads = 0, writes = 0; // view-database transactions per object
    double invals = 0;            // driver invalidations per object
    double driver_s = 0;          // seconds in them (round trips to the simulator)
};
std::map<std::string, std::map<int, Result>> g_results;

void report(benchmark::State &state, const char *what, int n, double objects, double seconds)
{
    state.counters["objects_s"] = benchmark::Counter(objects / seconds);
    state.counters["us_per_object"] = seconds * 1e6 / objects;
    state.SetIterationTime(seconds);
    Result &r = g_results[what][n];
    r.seconds = seconds;
    r.objects = objects;
}

// The next whole-view load of n objects, its VOB entered and its
// cleartexts cached; false (the run skipped) when that cannot be set up.
bool prepare_load(benchmark::State &state, int n, uint32_t *old_gn, Load *l)
{
    if (tarn_db_get_vns_view_gn(old_gn) != 0) {
        state.SkipWithError("no view generation number");
        return false;
    }
    *l = make_load(n, *old_gn + 1);
    if (!enter_vob(l->vob) || !cache_cleartexts(*l)) {
        state.SkipWithError("the VOB or its cleartexts could not be set up");
        return false;
    }
    return true;
}

void BM_update(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    Harness *h = harness();
    for (auto _ : state) {
        uint32_t old_gn = 0;
        Load l;
        if (!prepare_load(state, n, &old_gn, &l))
            return;
        const int gets = gets_made();
        const double objects = static_cast<double>(l.objects);
        serve(l);
        const long reads0 = g_reads.load(), writes0 = g_writes.load();
        const long invals0 = g_invals.load(), inval_ns0 = g_inval_ns.load();
        auto t0 = clock_type::now();
        clientops_test::Reply r = h->run_op(korvid_sim::client_request_xml("Update", "7", "<update-flags/>"));
        TNAgent_View::wait_for_finished_update();
        const double ended = std::chrono::duration<double>(clock_type::now() - t0).count();
        // The background work the update queued (directory metadata
        // flushes) is part of its cost: a short run would leave it past
        // the end of the timing.
        if (!settle_pool()) {
            state.SkipWithError("the pool did not settle");
            return;
        }
        double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        state.counters["end_us_per_object"] = ended * 1e6 / static_cast<double>(l.objects);
        const long reads = g_reads.load() - reads0, writes = g_writes.load() - writes0;
        const double invals = static_cast<double>(g_invals.load() - invals0);
        const double inval_s = static_cast<double>(g_inval_ns.load() - inval_ns0) * 1e-9;
        uint32_t gn = 0, dbid = 0;
        if (r.status() != 0 || tarn_db_get_vns_view_gn(&gn) != 0 || gn != old_gn + 1 ||
            !TNAgent_View_db::obj_oid_to_dbid(&l.last_version, l.vob, &dbid) || gets_made() != gets) {
            std::fprintf(stderr, "Update: status %d (%s), gn %u (want %u), last object %s, GETs %d\n", r.status(),
                         r.message.c_str(), gn, old_gn + 1, dbid != 0 ? "stored" : "missing", gets_made() - gets);
            state.SkipWithError("the update did not complete");
            return;
        }
        report(state, "update", n, objects, s);
        g_results["update"][n].reads = static_cast<double>(reads) / objects;
        g_results["update"][n].writes = static_cast<double>(writes) / objects;
        state.counters["db_reads_per_object"] = static_cast<double>(reads) / objects;
        state.counters["db_writes_per_object"] = static_cast<double>(writes) / objects;
        state.counters["driver_invals_per_object"] = invals / objects;
        state.counters["driver_us_per_object"] = inval_s * 1e6 / objects;
        g_results["update"][n].driver_s = inval_s;
        g_results["update"][n].invals = invals / objects;
    }
}
BENCHMARK(BM_update)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);

// A start of the view database (closed, then opened as a start opens it)
// after a whole-view Update of n objects: the open reads every page in use
// once, checking each; page_check_ms is that check alone (the engine's
// d_checkpages on the open database), so its share of the start shows.
void BM_start_db(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    Harness *h = harness();
    uint32_t old_gn = 0;
    Load l;
    if (!prepare_load(state, n, &old_gn, &l))
        return;
    serve(l);
    clientops_test::Reply r = h->run_op(korvid_sim::client_request_xml("Update", "7", "<update-flags/>"));
    TNAgent_View::wait_for_finished_update();
    if (r.status() != 0 || !settle_pool()) {
        state.SkipWithError("the update did not complete");
        return;
    }
    double check_s = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        int created = 0;
        if (tna_db_close_db() != 0 || tarn_db_open_by_state(&created) != 0) {
            state.SkipWithError("the database did not start again");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
        auto t1 = clock_type::now();
        if (d_checkpages(&view_db_task, CURR_DB) != 0) {
            state.SkipWithError("a page failed its check");
            return;
        }
        check_s += std::chrono::duration<double>(clock_type::now() - t1).count();
    }
    state.counters["page_check_ms"] = check_s * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_start_db)->Arg(10000)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The second Update of an unchanged load rule of n objects (directories of
// 100 entries) below VOB 0's root, answered by the simulated server's model;
// with refused 1 the rule also holds a file whose path is past the limit,
// refused by the first Update (the rule's load, not timed). The second one
// is timed: it asks the rule from its number, as one without a refused name
// is, and answers "Failed" naming the name.
void BM_update_rule(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const bool refused = state.range(1) != 0;
    Harness *h = harness();
    static bool vobs_served = false;
    if (!vobs_served) {
        korvid_sim::view_wire::GetattrReply root;
        if (h->mount_vobs() != 0 || h->add_db_vobs() != 0 || h->driver_root(0, &root) != 0) {
            state.SkipWithError("the VOBs could not be served");
            return;
        }
        vobs_served = true;
    }
    const std::string tag = clientops_test::fixture_vobs()[0].tag;
    const std::string leaf = "rule" + std::to_string(n) + (refused ? "r" : "");
    for (auto _ : state) {
        korvid_sim::SimViewModel m = h->server().model();
        auto dir = [&m](const std::string &parent, const std::string &name) {
            const uint32_t number = ++next_oid_number();
            const std::string oid = text_of(oid_number(number)), elem = text_of(oid_number(number + 0x40000000u));
            korvid_sim::SimEntry d = korvid_sim::SimViewModel::dir(name, oid, elem);
            d.version = "/main/1";
            m.add_object(parent, d);
            m.dirs[oid];
            return oid;
        };
        const std::string top = dir(m.dir_of_path(tag), leaf);
        int objects = 1;
        for (int d = 0; objects < n; ++d) {
            const std::string sub = dir(top, "d" + std::to_string(d));
            ++objects;
            for (int f = 1; f < kPerDir && objects < n; ++f, ++objects)
                m.add_object(sub, korvid_sim::SimViewModel::file("f" + std::to_string(f) + ".c", "", "", 64));
        }
        if (refused) {
            // Four directories of 240-byte names: a file there is past the limit.
            std::string parent = top;
            for (int level = 0; level < 4; ++level)
                parent = dir(parent, std::string(240, static_cast<char>('p' + level)));
            m.add_object(parent, korvid_sim::SimViewModel::file("refused.c", "", "", 64));
        }
        h->server().set_model(m);
        TNAgent_ConfigSpec cache(h->storage());
        if (cache.add_load_rules({tag + "/" + leaf}) != 0) {
            state.SkipWithError("the load rule could not be added");
            return;
        }
        auto update = [&]() {
            clientops_test::Reply r = h->run_op(korvid_sim::client_request_xml("Update", "7", "<update-flags/>"));
            TNAgent_View::wait_for_finished_update();
            return r.status() == 0 && settle_pool();
        };
        if (!update()) {
            state.SkipWithError("the rule's load did not complete");
            return;
        }
        const long sent = h->server().update_objects_sent();
        const long reads0 = g_reads.load(), writes0 = g_writes.load();
        auto t0 = clock_type::now();
        const bool done = update();
        const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        if (!done) {
            state.SkipWithError("the second update did not complete");
            return;
        }
        state.counters["objects_sent"] = static_cast<double>(h->server().update_objects_sent() - sent);
        state.counters["db_reads"] = static_cast<double>(g_reads.load() - reads0);
        state.counters["db_writes"] = static_cast<double>(g_writes.load() - writes0);
        state.SetIterationTime(s);
        g_results[refused ? "rule refused" : "rule"][n].seconds = s;
    }
}
BENCHMARK(BM_update_rule)
    ->ArgsProduct({{10000}, {0, 1}})
    ->ArgNames({"objects", "refused"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Counts the calls and goes on.
class Counting_Listener : public RClient_Update_Listener {
public:
    long calls = 0, objects = 0;
    bool begin_operation(uint32_t) override { return ++calls > 0; }
    bool begin_scope(const tarn_scope_t &) override { return ++calls > 0; }
    bool begin_vob(const tbs_uuid_t &, const tbs_oid_t &) override { return ++calls > 0; }
    bool update_object(const tbs_uuid_t &, const tbs_oid_t &, const std::string &, const std::string &,
                       const std::string &, const tarn_vstat_t &, const tarn_vstat_t &) override
    {
        ++objects;
        return ++calls > 0;
    }
    bool unload_object(const tbs_uuid_t &, const tbs_oid_t &, const std::string &, const tbs_oid_t &) override
    {
        return ++calls > 0;
    }
    bool end_scope() override { return ++calls > 0; }
    bool end_vob() override { return ++calls > 0; }
    bool end_operation() override { return ++calls > 0; }
};

void BM_counting_listener(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    harness();
    for (auto _ : state) {
        uint32_t gn = 0;
        if (tarn_db_get_vns_view_gn(&gn) != 0) {
            state.SkipWithError("no view generation number");
            return;
        }
        Load l = make_load(n, gn + 1);
        const double objects = static_cast<double>(l.objects);
        serve(l);
        Counting_Listener counter;
        std::vector<tarn_scope_t> scopes(1);
        std::memset(&scopes[0], 0, sizeof scopes[0]);
        scopes[0].scope_oid = TNAgent_View_db::default_scope_oid();
        scopes[0].gn = gn;
        View_Update update(TNAgent_View_Handler::get_view()->view_uuid(), gn, false, false, false, scopes, &counter);
        auto t0 = clock_type::now();
        int st = update.run();
        double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        if (st != 0 || counter.objects != static_cast<long>(l.objects)) {
            std::fprintf(stderr, "counting: status %d, %ld objects of %zu\n", st, counter.objects, l.objects);
            state.SkipWithError("the stream was not read whole");
            return;
        }
        report(state, "counting", n, objects, s);
    }
}
BENCHMARK(BM_counting_listener)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same objects in SQLite: an element, a version and a directory entry
// row each, with the view database's read and write transactions per object
// (spread evenly when not whole): a read transaction is one indexed look-up
// (the object's oid, its parent's entry), a write transaction stores the
// element, then the version and its entry, and any further one touches the
// parent directory's row, as entering a name changes its directory.
struct sqlite_db {
    std::string dir;
    sqlite3 *h = nullptr;
    sqlite3_stmt *find_oid = nullptr, *find_name = nullptr, *ins_elem = nullptr, *ins_ver = nullptr,
                 *ins_ent = nullptr, *touch_dir = nullptr;
    sqlite_db()
    {
        dir = korvid_test::make_temp_dir("bench_sync_update_sqlite");
        if (sqlite3_open((dir + "/v.db").c_str(), &h) != SQLITE_OK)
            std::abort();
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
             "CREATE TABLE element(id INTEGER PRIMARY KEY, vob INTEGER, oid BLOB, mtype INTEGER, ftype INTEGER,"
             " mode INTEGER, scope BLOB, gn INTEGER, mtime INTEGER);"
             "CREATE UNIQUE INDEX element_oid ON element(vob, oid);"
             "CREATE TABLE version(id INTEGER PRIMARY KEY, vob INTEGER, oid BLOB, elem INTEGER, mtype INTEGER,"
             " ftype INTEGER, mode INTEGER, size INTEGER, scope BLOB, gn INTEGER, mtime INTEGER, version TEXT);"
             "CREATE UNIQUE INDEX version_oid ON version(vob, oid);"
             "CREATE TABLE entry(parent INTEGER, name TEXT, obj INTEGER, mtype INTEGER, scope BLOB, gn INTEGER,"
             " state INTEGER);"
             "CREATE UNIQUE INDEX entry_name ON entry(parent, name);"
             "CREATE INDEX entry_obj ON entry(obj);");
        prepare("SELECT id FROM version WHERE vob = 1 AND oid = ?", &find_oid);
        prepare("SELECT obj FROM entry WHERE parent = ? AND name = ?", &find_name);
        prepare("INSERT INTO element(vob, oid, mtype, ftype, mode, scope, gn, mtime)"
                " VALUES(1, ?, 5, 1, 292, x'09', 2, 2000)",
                &ins_elem);
        prepare("INSERT INTO version(vob, oid, elem, mtype, ftype, mode, size, scope, gn, mtime, version)"
                " VALUES(1, ?, ?, 6, 1, 420, 100, x'09', 2, 2000, '/main/1')",
                &ins_ver);
        prepare("INSERT INTO entry VALUES(?, ?, ?, 6, x'09', 2, 0)", &ins_ent);
        prepare("UPDATE version SET mtime = mtime + 1 WHERE id = ?", &touch_dir);
        exec("INSERT INTO version(id, vob, oid, elem, mtype) VALUES(1, 1, x'00', 0, 3)");
    }
    ~sqlite_db()
    {
        for (sqlite3_stmt *s : {find_oid, find_name, ins_elem, ins_ver, ins_ent, touch_dir})
            sqlite3_finalize(s);
        sqlite3_close(h);
        korvid_test::remove_tree(dir);
    }
    void exec(const char *sql)
    {
        if (sqlite3_exec(h, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
    }
    void prepare(const char *sql, sqlite3_stmt **s)
    {
        if (sqlite3_prepare_v2(h, sql, -1, s, nullptr) != SQLITE_OK)
            std::abort();
    }
    static void done(sqlite3_stmt *s)
    {
        int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            std::abort();
        sqlite3_reset(s);
    }
    // Object i of the load: parent directory row, name, oid.
    void read_txn(int k, sqlite3_int64 parent, const std::string &name, uint32_t oid)
    {
        exec("BEGIN");
        if (k % 2 == 0) {
            sqlite3_bind_blob(find_oid, 1, &oid, sizeof oid, SQLITE_TRANSIENT);
            done(find_oid);
        } else {
            sqlite3_bind_int64(find_name, 1, parent);
            sqlite3_bind_text(find_name, 2, name.c_str(), -1, SQLITE_STATIC);
            done(find_name);
        }
        exec("COMMIT");
    }
    void write_txn(int k, int writes, sqlite3_int64 parent, const std::string &name, uint32_t oid)
    {
        exec("BEGIN");
        const bool last = k == writes - 1;
        if (k == 0) {
            uint32_t elem_oid = oid | 0x80000000u;
            sqlite3_bind_blob(ins_elem, 1, &elem_oid, sizeof elem_oid, SQLITE_TRANSIENT);
            done(ins_elem);
        }
        if (k == 1 || (last && k == 0)) {
            sqlite3_bind_blob(ins_ver, 1, &oid, sizeof oid, SQLITE_TRANSIENT);
            sqlite3_bind_int64(ins_ver, 2, sqlite3_last_insert_rowid(h));
            done(ins_ver);
            sqlite3_bind_int64(ins_ent, 1, parent);
            sqlite3_bind_text(ins_ent, 2, name.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(ins_ent, 3, sqlite3_last_insert_rowid(h));
            done(ins_ent);
        }
        if (k >= 2) {
            sqlite3_bind_int64(touch_dir, 1, parent);
            done(touch_dir);
        }
        exec("COMMIT");
    }
};

void BM_sqlite(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    auto found = g_results["update"].find(n);
    if (found == g_results["update"].end()) {
        state.SkipWithError("needs the Update run of the same size (transactions per object)");
        return;
    }
    const double reads = found->second.reads, writes = found->second.writes;
    const int objects = static_cast<int>(found->second.objects);
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(objects));
    char b[32];
    for (int i = 0; i < objects; ++i) {
        std::snprintf(b, sizeof b, "f%03d.c", i % kPerDir);
        names.push_back(b);
    }
    for (auto _ : state) {
        state.PauseTiming();
        sqlite_db s;
        state.ResumeTiming();
        double read_due = 0, write_due = 0;
        auto t0 = clock_type::now();
        for (int i = 0; i < objects; ++i) {
            const sqlite3_int64 parent = 1 + i / kPerDir;
            const uint32_t oid = 0x1000u + static_cast<uint32_t>(i);
            read_due += reads;
            write_due += writes;
            const int r = static_cast<int>(read_due), w = std::max(1, static_cast<int>(write_due));
            read_due -= r;
            write_due -= static_cast<int>(write_due);
            for (int k = 0; k < r; ++k)
                s.read_txn(k, parent, names[static_cast<size_t>(i)], oid);
            for (int k = 0; k < w; ++k)
                s.write_txn(k, w, parent, names[static_cast<size_t>(i)], oid);
        }
        double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
        report(state, "sqlite", n, objects, secs);
    }
}
BENCHMARK(BM_sqlite)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);

double per_object(const Result &r) { return r.seconds / r.objects; }

void summary()
{
    auto &u = g_results["update"];
    auto &c = g_results["counting"];
    auto &q = g_results["sqlite"];
    std::printf("\nsummary (objects/s; ratios)\n");
    for (int n : {1000, 10000, 100000}) {
        if (!u.count(n))
            continue;
        std::printf("%6d objects: Update %.0f/s (%.2f read + %.2f write transactions, %.2f driver invalidations"
                    " taking %.0f us, per object)",
                    n, 1 / per_object(u[n]), u[n].reads, u[n].writes, u[n].invals, u[n].driver_s * 1e6 / u[n].objects);
        if (c.count(n))
            std::printf(", counting %.0f/s", 1 / per_object(c[n]));
        if (q.count(n))
            std::printf(", SQLite %.0f/s, Update/SQLite %.2fx", 1 / per_object(q[n]),
                        per_object(q[n]) / per_object(u[n]));
        // Each driver command opens the control device; the simulator
        // answers the open with a connection and the command over a socket,
        // where a driver answers both in the kernel: the rate without those
        // round trips tells the agent's own share.
        const double own = (u[n].seconds - u[n].driver_s) / u[n].objects;
        std::printf("\n        without the driver round trips: Update %.0f/s", 1 / own);
        if (q.count(n))
            std::printf(", Update/SQLite %.2fx", per_object(q[n]) / own);
        std::printf("\n");
    }
    auto &rule = g_results["rule"];
    auto &refused = g_results["rule refused"];
    for (const auto &r : refused)
        if (rule.count(r.first))
            std::printf("second update of an unchanged rule of %d objects: with a refused name / without: %.2fx\n",
                        r.first, r.second.seconds / rule[r.first].seconds);
    for (auto *m : {&u, &c, &q})
        if (m->count(1000) && m->count(100000))
            std::printf("cost per object at 100k / at 1k (%s): %.2fx\n",
                        m == &u ? "Update" : m == &c ? "counting" : "SQLite",
                        per_object((*m)[100000]) / per_object((*m)[1000]));
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    summary();
    benchmark::Shutdown();
    // The pool and the driver threads end before the process does.
    sync_bench::harness_down();
    return 0;
}
