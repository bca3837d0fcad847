// Creating, then unlinking, 10k view-private files in one directory through
// the object API (tarn_db_create, tarn_db_unlink), one transaction each,
// against SQLite in WAL mode with synchronous=NORMAL making the same row
// changes one transaction per operation:
//   create: an inode row (attributes, container text), a directory-entry row,
//           the directory row's size and times;
//   unlink: the entry looked up and deleted, the inode read and deleted,
//           the directory row's size and times.
// Each phase reports its rate and the p50/p99 latency of one operation (us).
// The product home is the build directory (its bin/ holds the dictionary):
//   <build>/bench/bench_tnadb_obj
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ks/pfm.h"
#include "nt/ntregy.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "support/test_support.h"
#include "tnadb/tnadb_fake_ns.h"

namespace {

// Both benchmarks run the same cycle: the names are built once, then each iteration creates this
// many files one by one and unlinks them in the same order, which leaves the directory empty for
// the next iteration. Every call is timed by its own pair of clock reads, so work between calls
// stays out of the figures. The summed call times become the iteration's manual time, and report
// turns totals and samples into counters.
constexpr int kFiles = 10000;
using clock_type = std::chrono::steady_clock;

// Padding to six digits gives every index used here a name of twelve characters: 12 becomes
// file000012.c. The rows and the directory size changes are therefore equally large for all files.
std::string name_of(int i)
{
    char b[32];
    std::snprintf(b, sizeof b, "file%06d.c", i);
    return b;
}

// Latencies in microseconds; sorts lat.
void report(benchmark::State &state, const char *phase, std::vector<double> &lat, double seconds)
{
    // The percentiles index into the sorted samples, so lat must hold at least one. With 10000
    // samples p50 is element 5000 and p99 is element 9900.
    std::sort(lat.begin(), lat.end());
    std::string p = phase;
    // The seconds must cover as many calls as lat holds, that is one iteration: 10000 calls in 0.5
    // s give 20000 per second.
    state.counters[p + "_ops_s"] = benchmark::Counter(static_cast<double>(lat.size()) / seconds);
    state.counters[p + "_p50_us"] = lat[lat.size() / 2];
    state.counters[p + "_p99_us"] = lat[lat.size() * 99 / 100];
}

// A view database in a fresh view storage with one VOB directory (as the
// name space hands it in, with cached attributes) that holds the files.
struct view_db {
    std::string home;
    view_vob *vob = nullptr;
    obj_entry *dir = nullptr;
    view_db()
    {
        pfm_init();
        home = korvid_test::make_temp_dir("bench_tnadb_obj");
        // The working directory moves into the new storage first, so the relative .s is made
        // there. tarn_db_init takes no path, which is why the directory and the product home are
        // both set before it is called.
        if (chdir(home.c_str()) != 0 || mkdir(".s", 0777) != 0) std::abort();
        if (ntregy_set_param(NTREGY_ProductHome, korvid_test::build_dir().c_str(), nullptr) != 0) std::abort();
        int created = 0;
        if (tarn_db_init(&created) != 0) std::abort();
        tbs_uuid_t u{};
        u.time_low = 0x5eed;
        vob = tnadbtest::make_vob(u, "bench");
        tbs_oid_t o{};
        o.time_low = 2;
        dir = tnadbtest::make_obj(vob, 2, o, 2);
        tbs_fstat_db_t f{};
        // The cast through decltype compiles whether the field is an enumeration or a plain
        // integer.
        f.type = static_cast<decltype(f.type)>(2);
        f.nlink = 2;
        tna_db_timestamp(&f.mtime);
        tnadbtest::set_attrs(dir, f);
    }
    ~view_db()
    {
        // The database is closed before its files are removed from under it.
        tarn_db_close();
        korvid_test::remove_tree(home);
    }
};

view_db &vdb()
{
    // Built on the first call and kept until the process exits, so setup is never part of a timed
    // call, and the working directory changes only if this benchmark is run.
    static view_db the;
    return the;
}

void BM_tnadb_create_unlink(benchmark::State &state)
{
    view_db &v = vdb();
    view_build_rec build{};
    view_set_attr_t attr{};
    // Only type and permission bits are flagged as supplied; the fields not set here stay zero.
    attr.mask = VIEW_SATTR_TYPE | VIEW_SATTR_PERM;
    attr.type = 1;
    attr.mode = 0644;
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) names.push_back(name_of(i));
    std::vector<double> create_lat, unlink_lat;
    double create_s = 0, unlink_s = 0;
    // Not reset between iterations, so a run never hands out an oid twice: the first iteration
    // uses 0x10001 to 0x12710, the second starts at 0x12711. The offset also keeps files clear of
    // the directory's own value 2.
    uint32_t serial = 0;
    for (auto _ : state) {
        create_lat.clear();
        unlink_lat.clear();
        for (int i = 0; i < kFiles; ++i) {
            tbs_oid_t oid{};
            oid.time_low = 0x10000 + ++serial;
            int st = 0;
            auto t0 = clock_type::now();
            obj_entry *o = tarn_db_create(&build, v.dir, names[i].c_str(), &oid, &attr, 0, 0, nullptr, &st);
            auto t1 = clock_type::now();
            // The result is checked after the second clock read, so the test is not timed. An
            // error ends the whole benchmark before any counter is reported.
            if (o == nullptr || st != 0) {
                state.SkipWithError("create failed");
                return;
            }
            // The returned object is released outside the timed span.
            obj_free(o);
            create_lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        // Runs between the timed phases, so its cost counts for neither.
        tnadbtest::clear_calls();
        for (int i = 0; i < kFiles; ++i) {
            auto t0 = clock_type::now();
            int st = tarn_db_unlink(&build, v.dir, names[i].c_str(), 0);
            auto t1 = clock_type::now();
            if (st != 0) {
                state.SkipWithError("unlink failed");
                return;
            }
            unlink_lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        tnadbtest::clear_calls();
        // The samples are in microseconds and the iteration time in seconds. Creates summing to
        // 500000 and unlinks summing to 300000 give an iteration of 0.8 s, whatever the loops
        // spent besides.
        double c = 0, u = 0;
        for (double x : create_lat) c += x;
        for (double x : unlink_lat) u += x;
        create_s += c / 1e6;
        unlink_s += u / 1e6;
        state.SetIterationTime((c + u) / 1e6);
    }
    // Rates over every iteration, percentiles of the last one.
    double runs = static_cast<double>(state.iterations());
    // The totals are divided by the number of iterations because create_lat holds the calls of one
    // iteration only: 1.5 s over three runs is 0.5 s for 10000 calls.
    report(state, "create", create_lat, create_s / runs);
    report(state, "unlink", unlink_lat, unlink_s / runs);
}
// Manual time makes the value given to SetIterationTime the reported one. The fixed count keeps
// the library from choosing its own number of iterations; each already runs 20000 operations.
BENCHMARK(BM_tnadb_create_unlink)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The SQLite counterpart. Statements are prepared once and reused, so parsing SQL for the row
// changes is not measured; only BEGIN and COMMIT go through exec each time. Failures abort, so the
// benchmark loop needs no error path.
struct sqlite_db {
    sqlite3 *h = nullptr;
    sqlite3_stmt *ins_inode = nullptr, *ins_ent = nullptr, *dir_add = nullptr, *find = nullptr, *del_ent = nullptr,
                 *read_inode = nullptr, *del_inode = nullptr;
    sqlite3_int64 dir = 0;
    // Grows with each entry and is not turned back by unlink, so no two entries ever share an
    // offset.
    int64_t next_offset = 2;
    std::string home;
    sqlite_db()
    {
        home = korvid_test::make_temp_dir("bench_tnadb_obj_sqlite");
        std::string path = home + "/v.db";
        if (sqlite3_open(path.c_str(), &h) != SQLITE_OK) std::abort();
        // In WAL mode with synchronous=NORMAL a commit appends to the log without syncing it;
        // syncs happen at checkpoints. The indexes are updated by every insert and delete, so
        // their upkeep is part of the measured time.
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
             "CREATE TABLE inode(id INTEGER PRIMARY KEY, vob INTEGER, oid BLOB, type INTEGER, mode INTEGER,"
             " nlink INTEGER, usid BLOB, gsid BLOB, size INTEGER, xtime INTEGER, atime INTEGER, mtime INTEGER,"
             " ctime INTEGER, mtype INTEGER, generation INTEGER, text TEXT);"
             "CREATE UNIQUE INDEX inode_oid ON inode(vob, oid);"
             "CREATE TABLE dir_ent(dir INTEGER, hash INTEGER, name TEXT, offset INTEGER, obj INTEGER, state INTEGER);"
             "CREATE INDEX dir_hash ON dir_ent(dir, hash);"
             "CREATE INDEX dir_offset ON dir_ent(dir, offset);"
             "INSERT INTO inode(vob, oid, type, nlink, size) VALUES(1, x'02', 2, 2, 89);");
        // Valid only here: the directory's row is the last insert of the script, and any later
        // insert would replace this value.
        dir = sqlite3_last_insert_rowid(h);
        // The eight parameters are the oid, the two sids, four times and the text. Mode 420 is
        // 0644 in decimal.
        prepare("INSERT INTO inode(vob, oid, type, mode, nlink, usid, gsid, size, xtime, atime, mtime, ctime,"
                " mtype, generation, text) VALUES(1, ?, 1, 420, 1, ?, ?, 0, ?, ?, ?, ?, 19, 1, ?)",
                &ins_inode);
        prepare("INSERT INTO dir_ent VALUES(?, ?, ?, ?, ?, 4096)", &ins_ent);
        prepare("UPDATE inode SET size = size + ?, mtime = ?, ctime = ? WHERE id = ?", &dir_add);
        // The hash narrows the search through the dir_hash index and the name comparison settles
        // collisions. The rowid lets the delete go straight to the row.
        prepare("SELECT obj, rowid FROM dir_ent WHERE dir = ? AND hash = ? AND name = ?", &find);
        prepare("DELETE FROM dir_ent WHERE rowid = ?", &del_ent);
        prepare("SELECT oid, type, nlink, mtype, text FROM inode WHERE id = ?", &read_inode);
        prepare("DELETE FROM inode WHERE id = ?", &del_inode);
    }
    void exec(const char *sql)
    {
        if (sqlite3_exec(h, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    void prepare(const char *sql, sqlite3_stmt **s)
    {
        if (sqlite3_prepare_v2(h, sql, -1, s, nullptr) != SQLITE_OK) std::abort();
    }
    static void done(sqlite3_stmt *s, int want)
    {
        // Steps without resetting, since a caller may still have columns to read. Each caller must
        // reset the statement itself before binding it again.
        if (sqlite3_step(s) != want) std::abort();
    }
    void create(const std::string &name, uint32_t serial)
    {
        // Static storage, so SQLITE_STATIC may bind it without a copy.
        static const char sid[34] = {};
        int64_t now = static_cast<int64_t>(serial);
        char text[64];
        // Serial 58 with file000057.c gives 01/file000057.c.0000003a, 24 characters.
        std::snprintf(text, sizeof text, "%02u/%s.%08x", serial % 57, name.c_str(), serial);
        // The explicit transaction joins the three row changes into one commit; without it each
        // statement would commit by itself.
        exec("BEGIN");
        // The unique index on vob and oid rejects a repeated serial. The directory's oid is a
        // single byte, so it can't equal these four.
        sqlite3_bind_blob(ins_inode, 1, &serial, sizeof serial, SQLITE_TRANSIENT);
        sqlite3_bind_blob(ins_inode, 2, sid, sizeof sid, SQLITE_STATIC);
        sqlite3_bind_blob(ins_inode, 3, sid, sizeof sid, SQLITE_STATIC);
        for (int c = 4; c <= 7; ++c) sqlite3_bind_int64(ins_inode, c, now);
        sqlite3_bind_text(ins_inode, 8, text, -1, SQLITE_TRANSIENT);
        done(ins_inode, SQLITE_DONE);
        sqlite3_reset(ins_inode);
        // Must be read before the entry is inserted, which sets a new last rowid.
        sqlite3_int64 obj = sqlite3_last_insert_rowid(h);
        sqlite3_bind_int64(ins_ent, 1, dir);
        sqlite3_bind_int64(ins_ent, 2, tna_db_hash_name(name.c_str()));
        sqlite3_bind_text(ins_ent, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins_ent, 4, next_offset++);
        sqlite3_bind_int64(ins_ent, 5, obj);
        done(ins_ent, SQLITE_DONE);
        sqlite3_reset(ins_ent);
        // Each entry counts as its name plus 43, here 12 + 43 = 55. unlink takes off the same
        // amount, so a full cycle brings the directory back to 89.
        dir_update(static_cast<int64_t>(name.size()) + 43, now);
        exec("COMMIT");
    }
    void unlink(const std::string &name, uint32_t serial)
    {
        exec("BEGIN");
        sqlite3_bind_int64(find, 1, dir);
        // Has to be the hash function create used, or the lookup finds no row and done aborts.
        sqlite3_bind_int64(find, 2, tna_db_hash_name(name.c_str()));
        sqlite3_bind_text(find, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        done(find, SQLITE_ROW);
        // Both columns are fetched before the reset, after which the row is gone.
        sqlite3_int64 obj = sqlite3_column_int64(find, 0), row = sqlite3_column_int64(find, 1);
        sqlite3_reset(find);
        sqlite3_bind_int64(del_ent, 1, row);
        done(del_ent, SQLITE_DONE);
        sqlite3_reset(del_ent);
        sqlite3_bind_int64(read_inode, 1, obj);
        // A missing inode aborts here; the delete below would report SQLITE_DONE even if no row
        // matched.
        done(read_inode, SQLITE_ROW);
        sqlite3_reset(read_inode);
        sqlite3_bind_int64(del_inode, 1, obj);
        done(del_inode, SQLITE_DONE);
        sqlite3_reset(del_inode);
        dir_update(-(static_cast<int64_t>(name.size()) + 43), static_cast<int64_t>(serial));
        exec("COMMIT");
    }
    void dir_update(int64_t delta, int64_t now)
    {
        // Runs inside the caller's transaction. The change is relative, so one statement serves
        // both growth and shrinkage.
        sqlite3_bind_int64(dir_add, 1, delta);
        sqlite3_bind_int64(dir_add, 2, now);
        sqlite3_bind_int64(dir_add, 3, now);
        sqlite3_bind_int64(dir_add, 4, dir);
        done(dir_add, SQLITE_DONE);
        sqlite3_reset(dir_add);
    }
    ~sqlite_db()
    {
        // Statements go first, because sqlite3_close refuses to close a connection that still has
        // unfinalized ones. Finalizing a null pointer does nothing.
        for (sqlite3_stmt *st : {ins_inode, ins_ent, dir_add, find, del_ent, read_inode, del_inode})
            sqlite3_finalize(st);
        sqlite3_close(h);
        korvid_test::remove_tree(home);
    }
};

void BM_sqlite_create_unlink(benchmark::State &state)
{
    static sqlite_db s;
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) names.push_back(name_of(i));
    std::vector<double> create_lat, unlink_lat;
    double create_s = 0, unlink_s = 0;
    uint32_t serial = 0;
    for (auto _ : state) {
        create_lat.clear();
        unlink_lat.clear();
        for (int i = 0; i < kFiles; ++i) {
            auto t0 = clock_type::now();
            // Creates and unlinks draw on one counter: the first iteration creates with 1 to 10000
            // and unlinks with 10001 to 20000, so the next creates start at 20001 and no oid comes
            // back.
            s.create(names[i], ++serial);
            create_lat.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
        }
        for (int i = 0; i < kFiles; ++i) {
            auto t0 = clock_type::now();
            s.unlink(names[i], ++serial);
            unlink_lat.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
        }
        double c = 0, u = 0;
        for (double x : create_lat) c += x;
        for (double x : unlink_lat) u += x;
        create_s += c / 1e6;
        unlink_s += u / 1e6;
        state.SetIterationTime((c + u) / 1e6);
    }
    double runs = static_cast<double>(state.iterations());
    report(state, "create", create_lat, create_s / runs);
    report(state, "unlink", unlink_lat, unlink_s / runs);
}
BENCHMARK(BM_sqlite_create_unlink)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
