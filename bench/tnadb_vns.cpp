// The update path of the VNS tables: a load-rule scope is begun, N versions
// are entered under one directory version with tarn_db_create_version, one
// transaction each, and the scope's update is ended (tarn_db_end_lr_scope_update
// walks every entry it loaded), for N = 1k, 10k and 100k, each in a fresh
// view database. Against SQLite in WAL mode with synchronous=NORMAL doing the
// same work per object in one transaction: the name looked up in the
// directory, the version looked up by oid, the VOB's node counter bumped, an
// object row, a version row and an entry row inserted; then the scope's
// entries settled and the scope row written.
// Counters: objects per second and microseconds per object (the goals: at
// least SQLite's rate; the cost per object at 100k within 1.5x of 1k).
//   <build>/bench/bench_tnadb_vns
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ks/pfm.h"
#include "nt/ntregy.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "support/test_support.h"
#include "tnadb/tnadb_fake_ns.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Both benchmarks time one complete load of N names as a single span, from the start of the
// scope's update to its end, rather than call by call. The names are made beforehand, and each
// iteration builds its own database, so no run sees rows left by a smaller N. The six digits keep
// names at twelve characters up to the largest N: 99999 gives file099999.c.
std::string name_of(int i)
{
    char b[32];
    std::snprintf(b, sizeof b, "file%06d.c", i);
    return b;
}

// Only time_low varies, so different numbers give different oids. The setup uses 1 to 4 and 9, and
// the loaded objects start at 0x100000, well clear of them.
tbs_oid_t oid_of(uint32_t n)
{
    tbs_oid_t o{};
    o.time_low = n;
    o.node[0] = 0x77;
    return o;
}

// Called once per iteration, since it also sets that iteration's manual time. The counters are
// assigned, not added up, so they describe the latest iteration: 10000 objects in 0.5 s are 20000
// per second and 50 us each.
void report(benchmark::State &state, double objects, double seconds)
{
    state.counters["objects_s"] = benchmark::Counter(objects / seconds);
    state.counters["us_per_object"] = seconds * 1e6 / objects;
    state.SetIterationTime(seconds);
}

// A fresh view database with one VOB, its root directory version, one
// directory version "src" under it and a load-rule scope.
struct vns_db {
    std::string dir;
    // Both are filled in by the constructor and name the place under which the benchmark enters
    // its versions.
    uint32_t vob = 0, src = 0;
    tbs_oid_t scope = oid_of(9);
    vns_db()
    {
        // A vns_db is built for every N, but this part is done once per process. The result is
        // kept, so a failure aborts each later construction too.
        static bool once = [] {
            pfm_init();
            return ntregy_set_param(NTREGY_ProductHome, korvid_test::build_dir().c_str(), nullptr) == 0;
        }();
        if (!once) std::abort();
        dir = korvid_test::make_temp_dir("bench_tnadb_vns");
        int created = 0;
        // The order matters: the relative .s must land in the new directory, and tarn_db_init,
        // which gets no path, runs only after both steps have succeeded.
        if (chdir(dir.c_str()) != 0 || mkdir(".s", 0777) != 0 || tarn_db_init(&created) != 0) std::abort();
        tbs_uuid_t u{};
        u.time_low = 0x5eed;
        // Creating the VOB is bracketed by an explicit transaction; the calls further down are
        // made without one. From here on ok carries the result, and the first failure skips the
        // remaining calls and ends in the abort.
        bool ok = tna_db_trans_start(1) == 0 && tna_db_vob_create(&u, ":", &vob) == 0 && tna_db_trans_end(1) == 0;
        tbs_fstat_db_t f{};
        f.type = TBS_FTYPE_DIR;
        f.mode = 0755;
        ks_timeval_t t{1000, 0};
        tbs_oid_t rv = oid_of(1), re = oid_of(2), sv = oid_of(3), se = oid_of(4);
        uint32_t root = 0;
        // Each call feeds the next: the scope exists before a version names it, and the root
        // directory's id must be known before src can be entered under it.
        ok = ok && tarn_db_create_def_scope() == 0 && tarn_db_create_lr_scope(&scope, 1, "/vob/src") == 0 &&
             tarn_db_create_root_dir(vob, &rv, &re, &t, &f, nullptr, 1, 0, &root) == 0 &&
             tarn_db_create_version(vob, root, &sv, &se, 3, &t, "src", &f, &scope, 1, 0, &src, nullptr,
                                    nullptr) == 0;
        if (!ok) std::abort();
    }
    ~vns_db()
    {
        // The tarn_db calls take no handle, so this database is closed before the next instance
        // opens its own, and before its files are removed.
        tarn_db_close();
        std::filesystem::remove_all(dir);
    }
};

void BM_vns_update(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(name_of(i));
    for (auto _ : state) {
        // Creating the database is setup. The reported time comes from t0 onwards, so neither this
        // nor the destructor at the end of the iteration is in it.
        state.PauseTiming();
        vns_db db;
        state.ResumeTiming();
        tbs_fstat_db_t f{};
        f.type = TBS_FTYPE_REG;
        f.mode = 0644;
        f.nlink = 1;
        ks_timeval_t t{2000, 0};
        auto t0 = clock_type::now();
        // The scope was created with 1 and is updated with 2; the same 2 goes to every create and
        // to the closing call.
        if (tarn_db_begin_lr_scope_update(&db.scope, 2) != 0) {
            state.SkipWithError("begin failed");
            return;
        }
        for (int i = 0; i < n; ++i) {
            // Versions take the even offsets and elements the odd ones, so they never collide: the
            // first pair is 0x100000 and 0x100001, the second 0x100002 and 0x100003.
            tbs_oid_t ver = oid_of(0x100000 + 2 * i), elem = oid_of(0x100001 + 2 * i);
            uint32_t id = 0;
            if (tarn_db_create_version(db.vob, db.src, &ver, &elem, 6, &t, names[i].c_str(), &f, &db.scope, 2, 0,
                                       &id, nullptr, nullptr) != 0) {
                state.SkipWithError("create failed");
                return;
            }
        }
        // Kept inside the timed span, so work that grows with the number of entries shows in the
        // cost per object.
        if (tarn_db_end_lr_scope_update(&db.scope, 2) != 0) {
            state.SkipWithError("end failed");
            return;
        }
        report(state, n, std::chrono::duration<double>(clock_type::now() - t0).count());
    }
}
// One iteration per N, since each already enters the full N versions into a new database.
BENCHMARK(BM_vns_update)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The SQLite counterpart, built afresh for each iteration. Its SQL has the fixed parts written in:
// VOB 1, parent directory 2 and scope x'09'. Only the name, its hash, the oid and the node number
// are bound, and any failure aborts.
struct sqlite_db {
    std::string dir;
    sqlite3 *h = nullptr;
    sqlite3_stmt *find_name = nullptr, *find_oid = nullptr, *bump = nullptr, *counter = nullptr, *ins_obj = nullptr,
                 *ins_ver = nullptr, *ins_ent = nullptr;
    sqlite_db()
    {
        dir = korvid_test::make_temp_dir("bench_tnadb_vns_sqlite");
        if (sqlite3_open((dir + "/v.db").c_str(), &h) != SQLITE_OK) std::abort();
        // The counter starts at 2, so the first object loaded becomes node 3. Each inserted
        // object, version and entry also updates the indexes of its table, and that upkeep is part
        // of the cost per object.
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
             "CREATE TABLE vob(id INTEGER PRIMARY KEY, uuid BLOB, counter INTEGER, root INTEGER);"
             "CREATE TABLE obj(vob INTEGER, oid BLOB, mtype INTEGER, nodeid INTEGER, ftype INTEGER, mode INTEGER,"
             " elem INTEGER, atime INTEGER, mtime INTEGER, ctime INTEGER, xtime INTEGER);"
             "CREATE UNIQUE INDEX obj_node ON obj(vob, nodeid);"
             "CREATE UNIQUE INDEX obj_oid ON obj(vob, oid);"
             "CREATE TABLE ver(vob INTEGER, nodeid INTEGER, t0 INTEGER, size INTEGER, t1 INTEGER, w4 INTEGER,"
             " mtype INTEGER, stale INTEGER);"
             "CREATE UNIQUE INDEX ver_node ON ver(vob, nodeid);"
             "CREATE TABLE ent(vob INTEGER, nodeid INTEGER, parent INTEGER, scope BLOB, hash INTEGER,"
             " mtype INTEGER, valid INTEGER, gn INTEGER, remove_mark INTEGER, name TEXT);"
             "CREATE INDEX ent_node ON ent(vob, nodeid);"
             "CREATE INDEX ent_name ON ent(vob, parent, hash);"
             "CREATE INDEX ent_scope ON ent(scope);"
             "CREATE TABLE scope(oid BLOB PRIMARY KEY, gn INTEGER, done_gn INTEGER, state INTEGER);"
             "INSERT INTO vob VALUES(1, x'01', 2, 1);"
             "INSERT INTO scope VALUES(x'09', 1, 0, 0);");
        // The index on parent and hash narrows the search; comparing the name settles hash
        // collisions.
        prepare("SELECT nodeid, mtype, valid FROM ent WHERE vob = 1 AND parent = 2 AND hash = ? AND name = ?",
                &find_name);
        prepare("SELECT nodeid, mtype FROM obj WHERE vob = 1 AND oid = ?", &find_oid);
        prepare("UPDATE vob SET counter = counter + 1 WHERE id = 1", &bump);
        prepare("SELECT counter FROM vob WHERE id = 1", &counter);
        prepare("INSERT INTO obj VALUES(1, ?, 6, ?, 1, 420, 0, 2000, 2000, 2000, 2000)", &ins_obj);
        prepare("INSERT INTO ver VALUES(1, ?, 2000, 0, 0, 0, 6, 0)", &ins_ver);
        prepare("INSERT INTO ent VALUES(1, ?, 2, x'09', ?, 6, 1, 2, 0, ?)", &ins_ent);
    }
    ~sqlite_db()
    {
        // Every statement must be finalized before the connection can close.
        for (sqlite3_stmt *s : {find_name, find_oid, bump, counter, ins_obj, ins_ver, ins_ent}) sqlite3_finalize(s);
        sqlite3_close(h);
        std::filesystem::remove_all(dir);
    }
    void exec(const char *sql)
    {
        if (sqlite3_exec(h, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    void prepare(const char *sql, sqlite3_stmt **s)
    {
        if (sqlite3_prepare_v2(h, sql, -1, s, nullptr) != SQLITE_OK) std::abort();
    }
    static void step(sqlite3_stmt *s, int want)
    {
        // Steps once and resets at once, so it suits only statements whose columns nobody reads.
        if (sqlite3_step(s) != want) std::abort();
        sqlite3_reset(s);
    }
    void create(const std::string &name, uint32_t serial)
    {
        exec("BEGIN");
        sqlite3_bind_int64(find_name, 1, tna_db_hash_name(name.c_str()));
        // SQLITE_STATIC makes no copy. The string outlives the step below, and the next call binds
        // a new one before stepping again.
        sqlite3_bind_text(find_name, 2, name.c_str(), -1, SQLITE_STATIC);
        // SQLITE_DONE means that no row was found. A name already in the directory would give
        // SQLITE_ROW and abort, and the oid lookup below works the same way.
        step(find_name, SQLITE_DONE);
        sqlite3_bind_blob(find_oid, 1, &serial, sizeof serial, SQLITE_TRANSIENT);
        step(find_oid, SQLITE_DONE);
        // The counter is raised before it is read, in the same transaction, so every object gets a
        // node number of its own.
        step(bump, SQLITE_DONE);
        // Stepped by hand because the column must be read before the reset.
        if (sqlite3_step(counter) != SQLITE_ROW) std::abort();
        sqlite3_int64 node = sqlite3_column_int64(counter, 0);
        sqlite3_reset(counter);
        sqlite3_bind_blob(ins_obj, 1, &serial, sizeof serial, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins_obj, 2, node);
        step(ins_obj, SQLITE_DONE);
        // The same node number links the object, version and entry rows.
        sqlite3_bind_int64(ins_ver, 1, node);
        step(ins_ver, SQLITE_DONE);
        sqlite3_bind_int64(ins_ent, 1, node);
        sqlite3_bind_int64(ins_ent, 2, tna_db_hash_name(name.c_str()));
        sqlite3_bind_text(ins_ent, 3, name.c_str(), -1, SQLITE_STATIC);
        step(ins_ent, SQLITE_DONE);
        exec("COMMIT");
    }
};

void BM_sqlite_update(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(name_of(i));
    for (auto _ : state) {
        state.PauseTiming();
        sqlite_db s;
        state.ResumeTiming();
        auto t0 = clock_type::now();
        // Opening the scope's update is a transaction of its own, as is settling it after the
        // loop.
        s.exec("BEGIN; UPDATE scope SET gn = 2, done_gn = 1, state = 2 WHERE oid = x'09'; COMMIT");
        // The serial advances by two, like the version oids of the other benchmark.
        for (int i = 0; i < n; ++i) s.create(names[i], 0x100000 + 2 * static_cast<uint32_t>(i));
        // The entries were inserted with gn 2 and remove_mark 0, so the update and the delete
        // match none of them. The cost lies in finding and checking the scope's entries.
        s.exec("BEGIN; UPDATE ent SET gn = 2 WHERE scope = x'09' AND remove_mark = 0 AND gn <> 2;"
               "DELETE FROM ent WHERE scope = x'09' AND remove_mark = 1;"
               "UPDATE scope SET done_gn = 2, state = 0 WHERE oid = x'09'; COMMIT");
        report(state, n, std::chrono::duration<double>(clock_type::now() - t0).count());
    }
}
BENCHMARK(BM_sqlite_update)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
