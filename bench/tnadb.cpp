// Name lookup in directories of 10k and 100k entries (half the names longer
// than the 25 inline bytes) and a full listing of 10k entries in 4 KB
// batches, each call in its own transaction, against SQLite in WAL mode with
// synchronous=NORMAL on the same table and indexes:
//   dir_ent(dir, hash, name, offset, obj), indexes (dir, hash) and (dir, offset).
// Run from the build directory (the dictionary is read from bin/):
//   bench/bench_tnadb
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_view_db.h"
#include "ks/pfm.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"

namespace {

// Fills the same two directories, of 10,000 and 100,000 names, in the view database and in SQLite,
// then times random lookups and a full listing on each. Both stores are built on first use through
// db() and sql(), outside the timed loops, and are shared by the later benchmarks of the process.
// Names come from name_of() on both sides, and the hash column in SQLite is filled by the view
// database's own hash function. A lookup or a listing batch runs in a transaction of its own.
std::string name_of(int i)
{
    char b[64];
    // Odd numbers give long names and even ones short: 7 becomes
    // a_rather_long_source_file_name_00000007.cpp, 43 characters, and 8 becomes f000008, 7
    // characters.
    if (i % 2)
        std::snprintf(b, sizeof b, "a_rather_long_source_file_name_%08d.cpp", i);
    else
        std::snprintf(b, sizeof b, "f%06d", i);
    return b;
}

// One view database with a directory per size, made once per process.
struct view_db {
    // Maps a directory's entry count to the id the database gave it. Ask just for the sizes built
    // below: operator[] would add an id of 0 for another one.
    std::map<int, uint32_t> dirs;
    view_db()
    {
        pfm_init();
        char dir[] = "/tmp/bench_tnadb.XXXXXX";
        // mkdtemp writes the unique suffix into dir, which therefore has to be a writable array.
        // The chdir holds for the whole process, so relative paths used from here on resolve in
        // the new directory.
        if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
        bench_view_db::create_here("bench_tnadb");
        tbs_uuid_t u{};
        uint32_t vob = 0;
        if (tna_db_trans_start(1) != 0 || tna_db_vob_create(&u, "bench", &vob) != 0) std::abort();
        tna_db_trans_end(1);
        uint32_t n = 1;
        for (int size : {10000, 100000}) {
            tbs_oid_t o{};
            // The counter is the one part of the identifier that is set, giving the two
            // directories distinct ones, 1 and 2.
            o.time_low = n++;
            tbs_fstat_db_t f{};
            f.type = static_cast<decltype(f.type)>(2);
            uint32_t d = 0;
            // The inode's creation yields the id d that the directory's creation needs, so the
            // order is fixed; one write transaction holds both.
            if (tna_db_trans_start(1) != 0 || tna_db_inode_create(vob, &o, &f, 2, &d, nullptr) != 0 ||
                tna_db_dir_create(d) != 0)
                std::abort();
            tna_db_trans_end(1);
            // Inserts 1000 names per transaction, 10 transactions for the small directory and 100
            // for the large. The inner loop does not check size, so sizes have to be multiples of
            // 1000.
            for (int i = 0; i < size; i += 1000) {
                if (tna_db_trans_start(1) != 0) std::abort();
                for (int j = i; j < i + 1000; ++j)
                    if (tna_db_dir_entry_create(vob, d, name_of(j).c_str(), 0, 0, nullptr) != 0) std::abort();
                tna_db_trans_end(1);
            }
            dirs[size] = d;
        }
    }
};

view_db &db()
{
    // A function-local static is built once, on the first call, so a run filtered to the SQLite
    // benchmarks never builds this database.
    static view_db the;
    return the;
}

struct sqlite_db {
    sqlite3 *h = nullptr;
    sqlite3_stmt *find = nullptr, *list = nullptr;
    sqlite_db()
    {
        char dir[] = "/tmp/bench_tnadb_sqlite.XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        // The path is absolute, so it does not matter whether view_db has already changed the
        // working directory.
        std::string path = std::string(dir) + "/v.db";
        if (sqlite3_open(path.c_str(), &h) != SQLITE_OK) std::abort();
        sqlite3_exec(h, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                        "CREATE TABLE dir_ent(dir INTEGER, hash INTEGER, name TEXT, offset INTEGER, obj INTEGER);"
                        "CREATE INDEX dir_hash ON dir_ent(dir, hash);"
                        "CREATE INDEX dir_offset ON dir_ent(dir, offset);",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt *ins = nullptr;
        sqlite3_prepare_v2(h, "INSERT INTO dir_ent VALUES(?,?,?,?,0)", -1, &ins, nullptr);
        for (int size : {10000, 100000}) {
            for (int i = 0; i < size; i += 1000) {
                sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
                for (int j = i; j < i + 1000; ++j) {
                    std::string n = name_of(j);
                    sqlite3_bind_int(ins, 1, size);
                    // Lookups bind the hash from this same function; a different one on either
                    // side would find no rows.
                    sqlite3_bind_int64(ins, 2, tna_db_hash_name(n.c_str()));
                    // SQLITE_TRANSIENT makes SQLite take its own copy of the text, as n is gone
                    // after this round.
                    sqlite3_bind_text(ins, 3, n.c_str(), -1, SQLITE_TRANSIENT);
                    // Offsets run from 2 to size + 1, so a listing that starts after offset 0
                    // misses none.
                    sqlite3_bind_int(ins, 4, j + 2);
                    if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
                    // A stepped statement has to be reset before its parameters can be bound
                    // again.
                    sqlite3_reset(ins);
                }
                sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
            }
        }
        sqlite3_finalize(ins);
        // The index narrows the search to one directory and hash; the name comparison settles
        // collisions.
        sqlite3_prepare_v2(h, "SELECT obj FROM dir_ent WHERE dir=? AND hash=? AND name=?", -1, &find, nullptr);
        sqlite3_prepare_v2(h, "SELECT offset, obj, name FROM dir_ent WHERE dir=? AND offset>? ORDER BY offset LIMIT ?",
                           -1, &list, nullptr);
    }
};

sqlite_db &sql()
{
    static sqlite_db the;
    return the;
}

void BM_tnadb_lookup(benchmark::State &state)
{
    int size = static_cast<int>(state.range(0));
    uint32_t dir = db().dirs[size];
    // The fixed seed gives both lookup benchmarks the same sequence of names.
    std::mt19937 rng(7);
    for (auto _ : state) {
        // The remainder stays below size, so the name is one that was inserted and a miss is an
        // error. Building the name is timed on both sides.
        std::string n = name_of(static_cast<int>(rng() % size));
        uint32_t obj = 0, st = 0;
        tna_db_trans_start(0);
        int rc = tna_db_dir_entry_lookup(dir, n.c_str(), &obj, &st);
        tna_db_trans_end(0);
        if (rc != 0) state.SkipWithError("lookup failed");
    }
}
BENCHMARK(BM_tnadb_lookup)->Arg(10000)->Arg(100000);

void BM_sqlite_lookup(benchmark::State &state)
{
    int size = static_cast<int>(state.range(0));
    sqlite_db &s = sql();
    std::mt19937 rng(7);
    for (auto _ : state) {
        std::string n = name_of(static_cast<int>(rng() % size));
        sqlite3_exec(s.h, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_int(s.find, 1, size);
        sqlite3_bind_int64(s.find, 2, tna_db_hash_name(n.c_str()));
        sqlite3_bind_text(s.find, 3, n.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(s.find) != SQLITE_ROW) state.SkipWithError("lookup failed");
        // Ends the open SELECT before the COMMIT and frees the statement for the next round's
        // bindings.
        sqlite3_reset(s.find);
        sqlite3_exec(s.h, "COMMIT", nullptr, nullptr, nullptr);
    }
}
BENCHMARK(BM_sqlite_lookup)->Arg(10000)->Arg(100000);

void BM_tnadb_readdir_full(benchmark::State &state)
{
    uint32_t dir = db().dirs[10000];
    std::vector<char> buf(4096);
    auto *out = reinterpret_cast<view_db_readdir_entry *>(buf.data());
    for (auto _ : state) {
        uint32_t cookie = 0, used = 0, count = 0;
        for (int eof = 0; !eof;) {
            tna_db_trans_start(0);
            int rc = tna_db_readdir(dir, cookie, out, 4096, &used, &eof);
            tna_db_trans_end(0);
            // Without the test for an empty batch, a call that returned nothing and no end mark
            // would loop forever. The count below reports the short listing.
            if (rc != 0 || used == 0) break;
            // Entries vary in length with their names, so each step is computed from name_len. The
            // cookie left by the last entry is where the next call resumes.
            for (uint32_t at = 0; at < used; ++count) {
                auto *e = reinterpret_cast<view_db_readdir_entry *>(buf.data() + at);
                cookie = e->cookie;
                at += TNA_DB_READDIR_ENTRY_SIZE(e->name_len);
            }
        }
        if (count != 10000) state.SkipWithError("short listing");
    }
}
BENCHMARK(BM_tnadb_readdir_full)->Unit(benchmark::kMillisecond);

void BM_sqlite_readdir_full(benchmark::State &state)
{
    sqlite_db &s = sql();
    for (auto _ : state) {
        int after = 0, count = 0;
        for (bool more = true; more;) {
            // A batch of the size the 4 KB buffer holds for these names.
            int batch = 0;
            sqlite3_exec(s.h, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_bind_int(s.list, 1, 10000);
            sqlite3_bind_int(s.list, 2, after);
            sqlite3_bind_int(s.list, 3, 100);
            while (sqlite3_step(s.list) == SQLITE_ROW) {
                // Rows come in offset order, so the last one read is the resume point: the first
                // batch covers offsets 2 to 101, and the next starts after 101.
                after = sqlite3_column_int(s.list, 0);
                ++batch;
            }
            sqlite3_reset(s.list);
            sqlite3_exec(s.h, "COMMIT", nullptr, nullptr, nullptr);
            count += batch;
            // A full batch may have more behind it. With 10,000 entries, 100 full batches are
            // followed by an empty one that ends the loop.
            more = batch == 100;
        }
        if (count != 10000) state.SkipWithError("short listing");
    }
}
BENCHMARK(BM_sqlite_readdir_full)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
