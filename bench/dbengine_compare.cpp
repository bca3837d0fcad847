// The engine against SQLite and LMDB, on the view database's record shapes:
// a 72-byte object record with unique (vob, node) and (vob, oid) keys, and a
// 200-byte name record with a duplicate (vob, parent, hash) key, member of a
// set. Workloads: 100k inserts at 1 and at 1000 per transaction; 1M random
// finds with 10% misses, hot and with a 512-page cache; a 1000-member set
// walk; deletes of a random half; commit latency p50/p99.
//
// Each (workload, configuration) pair runs in its own process so that peak_rss
// is its own, with repetitions for the spread; bench/dbengine_compare.py does
// that and prints the ratios of the fair pairs:
//   python3 bench/dbengine_compare.py build/rel/bench/bench_dbengine_compare
// or one pair by hand:
//   bench/bench_dbengine_compare --benchmark_filter='^find_hot/orla_default/'
// (configurations: orla_default, orla_sync, orla_nolog, sqlite_off_wal,
// sqlite_off_delete, sqlite_full_wal, lmdb_nosync, lmdb_sync). SQLite runs
// with exclusive locking and prepared statements, as the engine opens its
// database for one user. LMDB has no cache bound: its find_512_pages row reads
// from a map that holds the whole file.
// KORVID_BENCH_SINGLE_COMMITS sets the number of one-record transactions of
// insert_1_per_txn (default 100000; the syncing configurations pay one or
// more fsync per commit, so a smaller count keeps their run short).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <lmdb.h>
#include <memory>
#include <random>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "dbengine/d_api.h"
#include "dbengine/eng_dict.h"

namespace {

// Stored nodes are 0 to kRecords - 1. bm_find draws past this range to get misses, and bm_delete
// permutes exactly this range.
const int kRecords = 100000;
const int kHotPages = 30000;   // the whole data set fits
// Pages are counted in kPageSize units for each store: 512 pages means 512 KiB of cache, whatever
// page size the store itself uses.
const int kColdPages = 512;
const int kPageSize = 1024;

#pragma pack(push, 1)
// Orla and Lmdb store this struct as raw bytes, so the order and sizes of the members must match
// the b.field calls in the Orla constructor. Packing rules out hidden gaps.
struct Obj {
    int32_t vob, node, oid[4], mtype;
    char pad[44];
};
struct Ent {
    int32_t vob, parent, hash, node;
    char name[184];
};
#pragma pack(pop)
static_assert(sizeof(Obj) == 72 && sizeof(Ent) == 200, "record shapes");

Obj make_obj(int node) {
    Obj o;
    // Zeroing first gives the bytes after the text in pad a fixed value, so every store receives
    // the same record for a given node.
    std::memset(&o, 0, sizeof o);
    o.vob = 1;
    o.node = node;
    // The unsigned product wraps modulo 2^32 and scatters consecutive nodes over the key space, so
    // inserts into the oid index are not in ascending order. Node 1 gives 2654435761, stored as
    // -1640531535. The plain node in oid[1] keeps each oid unique.
    o.oid[0] = node * 2654435761u;
    o.oid[1] = node;
    o.mtype = node % 9;
    std::snprintf(o.pad, sizeof o.pad, "object %d", node);
    return o;
}

Ent make_ent(int parent, int node) {
    Ent e;
    std::memset(&e, 0, sizeof e);
    e.vob = 1;
    e.parent = parent;
    // Only 97 hash values exist, so 1000 consecutive nodes under one parent share each value 10 or
    // 11 times. Nodes 20000 and 20097 both get 73, which is what exercises the duplicate key.
    e.hash = (node * 31) % 97;
    e.node = node;
    std::snprintf(e.name, sizeof e.name, "entry-%d-%d", parent, node);
    return e;
}

std::string temp_dir() {
    char tmpl[] = "/tmp/korvid-dbbench-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d != nullptr ? std::string(d) : std::string("/tmp");
}

// On Linux ru_maxrss is in kilobytes and is the highest value since the process started. It does
// not fall when a store is closed.
long peak_rss_kb() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Aborting skips destructors, so the store's temporary directory stays on disk after a failure.
void die(const char *what, long rc) {
    std::fprintf(stderr, "%s failed: %ld\n", what, rc);
    std::abort();
}

// ------------------------------------------------------------------ engines

class Store {
public:
    // Stores are held through a unique_ptr to this base, so the virtual destructor is what closes
    // the database and removes its directory.
    virtual ~Store() = default;
    // Inserts and deletes belong between begin and commit, since the Orla and Lmdb versions work
    // on the transaction opened here. The workloads call find_obj and walk after the commit.
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void insert_obj(const Obj &o) = 0;
    // True only when the whole record was read back and carries the requested node, so each store
    // pays for fetching the record and not just for the index lookup.
    virtual bool find_obj(int node) = 0;
    virtual void delete_obj(int node) = 0;
    virtual void insert_ent(int owner, const Ent &e) = 0;  // member of owner's set
    virtual long walk(int owner) = 0;                        // members read
};

class Orla : public Store {
public:
    Orla(const std::string &dir, int pages, const std::string &mode) : dir_(dir) {
        dict_builder b(kPageSize);
        int dat = b.data_file("bench.d01");
        int ent = b.data_file("bench.d02");
        int key = b.key_file("bench.k01", 30);
        int sys = b.system_record(dat);
        obj_ = b.record(dat);
        int vob = b.field(obj_, 'i', 4), node = b.field(obj_, 'i', 4);
        // One field of 16 bytes made of 4 integers, matching Obj::oid. It has to be a single field
        // so that the second compound key can name it as one part.
        int oid = b.field(obj_, 'i', 16, 'n', -1, 0, 4);
        b.field(obj_, 'i', 4);
        b.field(obj_, 'c', 44, 'n', -1, 0, 44);
        // Both unique keys lead with vob. Lookups pass the parts as a packed int32 array in this
        // order, as in {1, node}.
        key_node_ = b.compound(obj_, 'u', key, {{vob, 'a'}, {node, 'a'}});
        b.compound(obj_, 'u', key, {{vob, 'a'}, {oid, 'a'}});
        // The owner record is just two int32 values, which lets insert_ent use the same k array as
        // search key and as record contents.
        own_ = b.record(dat);
        int ovob = b.field(own_, 'i', 4), onode = b.field(own_, 'i', 4);
        key_own_ = b.compound(own_, 'u', key, {{ovob, 'a'}, {onode, 'a'}});
        ent_ = b.record(ent);
        int evob = b.field(ent_, 'i', 4), par = b.field(ent_, 'i', 4), hash = b.field(ent_, 'i', 4);
        b.field(ent_, 'i', 4);
        b.field(ent_, 'c', 184, 'n', -1, 0, 184);
        // This key is declared 'd' where the others are 'u', because entries with the same parent
        // often share a hash.
        b.compound(ent_, 'd', key, {{evob, 'a'}, {par, 'a'}, {hash, 'a'}});
        set_ = b.set('l', own_);
        b.member(set_, ent_);
        (void)sys;
        dict_image img;
        // The dictionary is built and written into the directory before d_open asks for the
        // database of the same base name.
        if (b.build(&img) != S_OKAY || dict_write_file(img, (dir + "/bench.dbd").c_str()) != S_OKAY) die("dictionary", 0);
        long rc;
        if ((rc = d_opentask(&task_)) != 0 || (rc = d_dbwdir((dir + "/").c_str(), &task_)) != 0) die("task", rc);
        // The two counts add up to pages: 30000 becomes 29996 + 4, and 512 becomes 508 + 4.
        if ((rc = d_setpages(pages - 4, 4, &task_)) != 0) die("d_setpages", rc);
        if ((rc = d_open("bench", "o", &task_)) != 0 || (rc = d_init(&task_, CURR_DB)) != 0) die("d_open", rc);
        // Mode "default" matches neither test and keeps the engine's own settings. Mode "nolog"
        // turns transaction logging off and file syncing on, so it differs from "sync" only in the
        // logging.
        if (mode == "sync") d_on_opt(OPT_SYNCFILES, &task_);
        if (mode == "nolog") {
            d_off_opt(OPT_TRLOGGING, &task_);
            d_on_opt(OPT_SYNCFILES, &task_);
        }
    }
    ~Orla() override {
        // The database is closed before the task, and both before the directory holding their
        // files is deleted.
        d_close(&task_);
        d_closetask(&task_);
        std::filesystem::remove_all(dir_);
    }
    void begin() override { check(d_trbegin("bench", &task_), "d_trbegin"); }
    void commit() override { check(d_trend(&task_), "d_trend"); }
    void insert_obj(const Obj &o) override { check(d_fillnew(obj_, &o, &task_, CURR_DB), "d_fillnew"); }
    bool find_obj(int node) override {
        int32_t k[2] = {1, node};
        int rc = d_keyfind(key_node_, k, &task_, CURR_DB);
        // A miss is an expected result of the find workload; any other status besides S_OKAY ends
        // the run.
        if (rc == S_NOTFOUND) return false;
        check(rc, "d_keyfind");
        Obj o;
        check(d_recread(&o, &task_, CURR_DB), "d_recread");
        return o.node == node;
    }
    void delete_obj(int node) override {
        int32_t k[2] = {1, node};
        // The lookup makes the record current and d_delete removes the current record. A node that
        // is not stored aborts here, so a caller may delete each node only once.
        check(d_keyfind(key_node_, k, &task_, CURR_DB), "d_keyfind");
        check(d_delete(&task_, CURR_DB), "d_delete");
    }
    void insert_ent(int owner, const Ent &e) override {
        int32_t k[2] = {1, owner};
        int rc = d_keyfind(key_own_, k, &task_, CURR_DB);
        // The owner record is created on first use. Of 1000 entries for owner 2, the first call
        // stores {1, 2} and the other 999 find it.
        if (rc == S_NOTFOUND) {
            check(d_fillnew(own_, k, &task_, CURR_DB), "d_fillnew owner");
        } else {
            check(rc, "d_keyfind owner");
        }
        // The owner must be set while its record is still current, because the next d_fillnew
        // makes the new entry current. d_connect then links that entry to the owner chosen here.
        check(d_setor(set_, &task_, CURR_DB), "d_setor");
        check(d_fillnew(ent_, &e, &task_, CURR_DB), "d_fillnew entry");
        check(d_connect(set_, &task_, CURR_DB), "d_connect");
    }
    long walk(int owner) override {
        int32_t k[2] = {1, owner};
        check(d_keyfind(key_own_, k, &task_, CURR_DB), "d_keyfind owner");
        check(d_setor(set_, &task_, CURR_DB), "d_setor");
        long n = 0;
        Ent e;
        // Any status other than S_OKAY ends the loop, the end of the set as well as an error.
        // bm_walk compares the total with the expected count, so a short walk does not pass
        // unnoticed.
        for (int rc = d_findfm(set_, &task_, CURR_DB); rc == S_OKAY; rc = d_findnm(set_, &task_, CURR_DB)) {
            check(d_recread(&e, &task_, CURR_DB), "d_recread");
            // Stored nodes are not negative, so this adds one per member while making the count
            // depend on the record that was read.
            n += e.node >= 0;
        }
        return n;
    }

private:
    static void check(int rc, const char *what) {
        if (rc != S_OKAY) die(what, rc);
    }
    std::string dir_;
    DB_TASK_S task_{nullptr};
    int obj_ = 0, own_ = 0, ent_ = 0, key_node_ = 0, key_own_ = 0, set_ = 0;
};

class Sqlite : public Store {
public:
    Sqlite(const std::string &dir, int pages, const std::string &mode) : dir_(dir) {
        if (sqlite3_open((dir + "/bench.sqlite").c_str(), &db_) != SQLITE_OK) die("sqlite3_open", 0);
        // The mode is matched by substring: "off_wal" gives WAL and OFF, "full_wal" gives WAL and
        // FULL, "off_delete" gives DELETE and OFF.
        std::string journal = mode.find("wal") != std::string::npos ? "WAL" : "DELETE";
        std::string sync = mode.find("full") != std::string::npos ? "FULL" : "OFF";
        // The page size takes effect only while the database is still empty, so it comes before
        // the journal mode and the tables.
        exec("PRAGMA page_size=4096");
        // One user, like the engine's mode "o": no file locks per statement.
        exec("PRAGMA locking_mode=EXCLUSIVE");
        exec("PRAGMA journal_mode=" + journal);
        exec("PRAGMA synchronous=" + sync);
        // A negative cache_size is a size in KiB rather than a page count. 30000 pages of 1024
        // bytes become -30000, and 512 become -512, or 128 SQLite pages of 4096 bytes.
        exec("PRAGMA cache_size=-" + std::to_string(pages * kPageSize / 1024));
        exec("CREATE TABLE obj(vob INTEGER, node INTEGER, oid BLOB, mtype INTEGER, pad BLOB)");
        exec("CREATE UNIQUE INDEX obj_node ON obj(vob, node)");
        exec("CREATE UNIQUE INDEX obj_oid ON obj(vob, oid)");
        // The owner column and its index stand in for the engine's set: membership is a column
        // value, and a walk is an index lookup on it.
        exec("CREATE TABLE ent(vob INTEGER, parent INTEGER, hash INTEGER, node INTEGER, name BLOB, owner INTEGER)");
        exec("CREATE INDEX ent_key ON ent(vob, parent, hash)");
        exec("CREATE INDEX ent_owner ON ent(owner)");
        // Statements can only be prepared once the tables they name exist, so this follows the
        // schema.
        ins_obj_ = prep("INSERT INTO obj VALUES(?,?,?,?,?)");
        find_obj_ = prep("SELECT vob, node, oid, mtype, pad FROM obj WHERE vob=? AND node=?");
        del_obj_ = prep("DELETE FROM obj WHERE vob=? AND node=?");
        ins_ent_ = prep("INSERT INTO ent VALUES(?,?,?,?,?,?)");
        // Rowids grow with each insert here, so this returns members in insertion order. The index
        // on owner already holds equal owners in rowid order, which spares a sort.
        walk_ = prep("SELECT vob, parent, hash, node, name FROM ent WHERE owner=? ORDER BY rowid");
        begin_ = prep("BEGIN");
        commit_ = prep("COMMIT");
    }
    ~Sqlite() override {
        // sqlite3_close refuses to close a connection that still has unfinalized statements, so
        // they go first.
        for (sqlite3_stmt *s : {ins_obj_, find_obj_, del_obj_, ins_ent_, walk_, begin_, commit_}) sqlite3_finalize(s);
        sqlite3_close(db_);
        std::filesystem::remove_all(dir_);
    }
    void begin() override { step_done(begin_); }
    void commit() override { step_done(commit_); }
    void insert_obj(const Obj &o) override {
        sqlite3_bind_int(ins_obj_, 1, o.vob);
        sqlite3_bind_int(ins_obj_, 2, o.node);
        // SQLITE_STATIC makes SQLite keep the pointer instead of copying. That holds because
        // step_done runs the statement before the caller's object can go away, and each insert
        // binds all parameters anew.
        sqlite3_bind_blob(ins_obj_, 3, o.oid, sizeof o.oid, SQLITE_STATIC);
        sqlite3_bind_int(ins_obj_, 4, o.mtype);
        sqlite3_bind_blob(ins_obj_, 5, o.pad, sizeof o.pad, SQLITE_STATIC);
        step_done(ins_obj_);
    }
    bool find_obj(int node) override {
        sqlite3_bind_int(find_obj_, 1, 1);
        sqlite3_bind_int(find_obj_, 2, node);
        bool found = false;
        if (sqlite3_step(find_obj_) == SQLITE_ROW) {
            Obj o;
            o.vob = sqlite3_column_int(find_obj_, 0);
            o.node = sqlite3_column_int(find_obj_, 1);
            // Column pointers last only until the next step or reset, so the blobs are copied out
            // before the reset below.
            std::memcpy(o.oid, sqlite3_column_blob(find_obj_, 2), sizeof o.oid);
            o.mtype = sqlite3_column_int(find_obj_, 3);
            std::memcpy(o.pad, sqlite3_column_blob(find_obj_, 4), sizeof o.pad);
            found = o.node == node;
        }
        // The reset is needed on a hit and on a miss: it ends the statement's read and lets the
        // next call bind new values.
        sqlite3_reset(find_obj_);
        return found;
    }
    void delete_obj(int node) override {
        sqlite3_bind_int(del_obj_, 1, 1);
        sqlite3_bind_int(del_obj_, 2, node);
        // A DELETE that matches no row also finishes with SQLITE_DONE, so success here does not
        // show that the node existed.
        step_done(del_obj_);
    }
    void insert_ent(int owner, const Ent &e) override {
        sqlite3_bind_int(ins_ent_, 1, e.vob);
        sqlite3_bind_int(ins_ent_, 2, e.parent);
        sqlite3_bind_int(ins_ent_, 3, e.hash);
        sqlite3_bind_int(ins_ent_, 4, e.node);
        sqlite3_bind_blob(ins_ent_, 5, e.name, sizeof e.name, SQLITE_STATIC);
        sqlite3_bind_int(ins_ent_, 6, owner);
        step_done(ins_ent_);
    }
    long walk(int owner) override {
        sqlite3_bind_int(walk_, 1, owner);
        long n = 0;
        Ent e;
        while (sqlite3_step(walk_) == SQLITE_ROW) {
            e.node = sqlite3_column_int(walk_, 3);
            std::memcpy(e.name, sqlite3_column_blob(walk_, 4), sizeof e.name);
            n += e.node >= 0;
        }
        sqlite3_reset(walk_);
        return n;
    }

private:
    void exec(const std::string &sql) {
        char *err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die(sql.c_str(), 0);
    }
    sqlite3_stmt *prep(const char *sql) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die(sql, 0);
        return s;
    }
    // For statements that return no rows: one step must finish them. The reset makes the prepared
    // statement ready for its next use.
    void step_done(sqlite3_stmt *s) {
        int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE) die(sqlite3_sql(s), rc);
        sqlite3_reset(s);
    }
    std::string dir_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *ins_obj_, *find_obj_, *del_obj_, *ins_ent_, *walk_, *begin_, *commit_;
};

class Lmdb : public Store {
public:
    Lmdb(const std::string &dir, int, const std::string &mode) : dir_(dir) {
        check(mdb_env_create(&env_), "env");
        // The limit on named databases must be set before the environment is opened. Six are
        // opened below.
        mdb_env_set_maxdbs(env_, 8);
        // The map size, 2 GiB, is the upper limit for the data file; a write that needs more fails
        // and ends the run through check.
        mdb_env_set_mapsize(env_, size_t(2) << 30);
        // MDB_NOSUBDIR makes the path name the data file itself. Without MDB_NOSYNC, LMDB flushes
        // to disk at each commit.
        unsigned flags = MDB_NOSUBDIR | (mode == "nosync" ? MDB_NOSYNC : 0);
        check(mdb_env_open(env_, (dir + "/bench.mdb").c_str(), flags, 0600), "mdb_env_open");
        // Database handles opened in this transaction become usable by later ones only after it
        // commits.
        MDB_txn *t;
        check(mdb_txn_begin(env_, nullptr, 0, &t), "txn");
        check(mdb_dbi_open(t, "obj", MDB_CREATE | MDB_INTEGERKEY, &obj_), "obj");
        check(mdb_dbi_open(t, "obj_node", MDB_CREATE, &by_node_), "obj_node");
        check(mdb_dbi_open(t, "obj_oid", MDB_CREATE, &by_oid_), "obj_oid");
        check(mdb_dbi_open(t, "ent", MDB_CREATE | MDB_INTEGERKEY, &ent_), "ent");
        check(mdb_dbi_open(t, "ent_key", MDB_CREATE | MDB_DUPSORT, &ent_key_), "ent_key");
        // Each owner key holds a sorted list of 8-byte record ids. MDB_INTEGERDUP compares them as
        // numbers, so a walk visits members in the order they were inserted.
        check(mdb_dbi_open(t, "ent_owner", MDB_CREATE | MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP, &ent_owner_),
              "ent_owner");
        check(mdb_txn_commit(t), "commit");
    }
    ~Lmdb() override {
        mdb_env_close(env_);
        std::filesystem::remove_all(dir_);
    }
    void begin() override { check(mdb_txn_begin(env_, nullptr, 0, &txn_), "mdb_txn_begin"); }
    void commit() override {
        check(mdb_txn_commit(txn_), "mdb_txn_commit");
        // A null txn_ tells find_obj that no write transaction is open and that it must start its
        // own.
        txn_ = nullptr;
    }
    void insert_obj(const Obj &o) override {
        // Objects and entries draw ids from one counter that starts at 1 and only goes up, so new
        // records land at the end of their tables.
        uint64_t id = ++next_id_;
        // MDB_NOOVERWRITE turns an existing key into an error, which gives the two index tables
        // below the same uniqueness as the other stores' unique keys.
        put(obj_, &id, sizeof id, &o, sizeof o, MDB_NOOVERWRITE);
        int32_t k1[2] = {big(o.vob), big(o.node)};
        put(by_node_, k1, sizeof k1, &id, sizeof id, MDB_NOOVERWRITE);
        // The oid words keep their native byte order: this index needs only equal bytes for equal
        // oids, and delete_obj builds its key the same way.
        int32_t k2[5] = {big(o.vob), o.oid[0], o.oid[1], o.oid[2], o.oid[3]};
        put(by_oid_, k2, sizeof k2, &id, sizeof id, MDB_NOOVERWRITE);
    }
    bool find_obj(int node) override {
        // Inside a write transaction the lookup borrows it and sees its uncommitted records;
        // otherwise it opens a read-only one per call.
        MDB_txn *t = txn_;
        if (t == nullptr) check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t), "read txn");
        int32_t k1[2] = {big(1), big(node)};
        MDB_val k{sizeof k1, k1}, v;
        bool found = false;
        if (mdb_get(t, by_node_, &k, &v) == 0) {
            MDB_val r;
            // The value found in the index is the 8-byte id, and it is passed on directly as the
            // key of the object table.
            if (mdb_get(t, obj_, &v, &r) == 0) {
                Obj o;
                std::memcpy(&o, r.mv_data, sizeof o);
                found = o.node == node;
            }
        }
        // Only a transaction started by this call is ended. Aborting a read-only transaction
        // discards nothing.
        if (t != txn_) mdb_txn_abort(t);
        return found;
    }
    void delete_obj(int node) override {
        int32_t k1[2] = {big(1), big(node)};
        MDB_val k{sizeof k1, k1}, v;
        check(mdb_get(txn_, by_node_, &k, &v), "get");
        uint64_t id;
        // LMDB returns pointers into the map that are valid only until the next write in the
        // transaction, so the id and then the object are copied before the first mdb_del.
        std::memcpy(&id, v.mv_data, sizeof id);
        MDB_val idk{sizeof id, &id}, r;
        check(mdb_get(txn_, obj_, &idk, &r), "get obj");
        Obj o;
        std::memcpy(&o, r.mv_data, sizeof o);
        // The oid is not known from the node alone, so the second index key is rebuilt from the
        // stored record. It must match the key of insert_obj byte for byte, or the delete aborts.
        int32_t k2[5] = {big(o.vob), o.oid[0], o.oid[1], o.oid[2], o.oid[3]};
        MDB_val ok{sizeof k2, k2};
        check(mdb_del(txn_, by_oid_, &ok, nullptr), "del oid");
        check(mdb_del(txn_, by_node_, &k, nullptr), "del node");
        check(mdb_del(txn_, obj_, &idk, nullptr), "del obj");
    }
    void insert_ent(int owner, const Ent &e) override {
        uint64_t id = ++next_id_;
        put(ent_, &id, sizeof id, &e, sizeof e, MDB_NOOVERWRITE);
        int32_t k[3] = {big(e.vob), big(e.parent), big(e.hash)};
        // No MDB_NOOVERWRITE here, since several entries may share this key; their ids become its
        // duplicates.
        put(ent_key_, k, sizeof k, &id, sizeof id, 0);
        uint64_t o = static_cast<uint64_t>(owner);
        put(ent_owner_, &o, sizeof o, &id, sizeof id, 0);
    }
    long walk(int owner) override {
        MDB_txn *t;
        // LMDB allows a thread one transaction at a time by default, so a walk must come after
        // commit, not between begin and commit.
        check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t), "read txn");
        MDB_cursor *c;
        check(mdb_cursor_open(t, ent_owner_, &c), "cursor");
        uint64_t o = static_cast<uint64_t>(owner);
        MDB_val k{sizeof o, &o}, v;
        long n = 0;
        // MDB_SET lands on the owner's first id and MDB_NEXT_DUP steps through the rest without
        // moving to another owner. An unknown owner gives a count of 0.
        for (int rc = mdb_cursor_get(c, &k, &v, MDB_SET); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT_DUP)) {
            MDB_val r;
            if (mdb_get(t, ent_, &v, &r) == 0) {
                Ent e;
                std::memcpy(&e, r.mv_data, sizeof e);
                n += e.node >= 0;
            }
        }
        // A cursor of a read-only transaction is not freed along with the transaction, so it is
        // closed explicitly.
        mdb_cursor_close(c);
        mdb_txn_abort(t);
        return n;
    }

private:
    // LMDB compares ordinary keys byte by byte. On a little-endian machine 256 is stored as 00 01
    // 00 00 and would sort before 1, 01 00 00 00; swapping the bytes restores numeric order for
    // values that are not negative.
    static int32_t big(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }
    static void check(int rc, const char *what) {
        if (rc != 0) die(what, rc);
    }
    void put(MDB_dbi dbi, const void *k, size_t kl, const void *v, size_t vl, unsigned flags) {
        MDB_val key{kl, const_cast<void *>(k)}, val{vl, const_cast<void *>(v)};
        check(mdb_put(txn_, dbi, &key, &val, flags), "mdb_put");
    }
    std::string dir_;
    MDB_env *env_ = nullptr;
    MDB_txn *txn_ = nullptr;
    MDB_dbi obj_ = 0, by_node_ = 0, by_oid_ = 0, ent_ = 0, ent_key_ = 0, ent_owner_ = 0;
    uint64_t next_id_ = 0;
};

std::unique_ptr<Store> make_store(const std::string &config, int pages) {
    std::string dir = temp_dir();
    // Only the first underscore splits the name: "sqlite_off_wal" becomes kind "sqlite" and mode
    // "off_wal". A kind other than "orla" or "sqlite" gets LMDB.
    size_t cut = config.find('_');
    std::string kind = config.substr(0, cut), mode = config.substr(cut + 1);
    if (kind == "orla") return std::make_unique<Orla>(dir, pages, mode);
    if (kind == "sqlite") return std::make_unique<Sqlite>(dir, pages, mode);
    return std::make_unique<Lmdb>(dir, pages, mode);
}

// Stores nodes 0 to n - 1 in ascending order. The last transaction may be shorter: n = 2500 with
// batch 1000 commits 1000, 1000 and 500.
void fill(Store &s, int n, int batch) {
    for (int i = 0; i < n; i += batch) {
        s.begin();
        for (int j = i; j < i + batch && j < n; ++j) s.insert_obj(make_obj(j));
        s.commit();
    }
}

// The benchmarks use manual timing, so each iteration has to report its time through this call. It
// runs before the store is destroyed, which keeps closing and file removal out of the result.
void finish(benchmark::State &state, double seconds, long items) {
    state.SetIterationTime(seconds);
    state.counters["items_per_s"] = benchmark::Counter(static_cast<double>(items) / seconds);
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_kb()) / 1024.0;
}

using clock_type = std::chrono::steady_clock;
double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

void bm_insert(benchmark::State &state, std::string config, int batch) {
    int n = kRecords;
    const char *single = std::getenv("KORVID_BENCH_SINGLE_COMMITS");
    // The override applies only to single-record transactions. Text that is not a number parses as
    // 0 and is ignored, as are zero and negative counts.
    if (batch == 1 && single != nullptr && std::atoi(single) > 0) n = std::atoi(single);
    for (auto _ : state) {
        auto s = make_store(config, kHotPages);
        // The clock starts after the store is open, so creating the schema is not counted.
        auto t0 = clock_type::now();
        fill(*s, n, batch);
        finish(state, since(t0), n);
    }
}

void bm_find(benchmark::State &state, std::string config, int pages) {
    for (auto _ : state) {
        auto s = make_store(config, pages);
        fill(*s, kRecords, 1000);
        // A fixed seed gives each configuration the same sequence of lookups.
        std::mt19937 rng(7);
        const long finds = 1000000;
        long hits = 0;
        auto t0 = clock_type::now();
        for (long i = 0; i < finds; ++i) {
            // 10% of the lookups ask for nodes that were never stored.
            int node = static_cast<int>(rng() % (kRecords + kRecords / 9));
            hits += s->find_obj(node);
        }
        finish(state, since(t0), finds);
        state.counters["hit_ratio"] = static_cast<double>(hits) / finds;
        if (pages < kHotPages && config.rfind("lmdb", 0) == 0) state.SetLabel("no cache bound: whole map resident");
    }
}

void bm_walk(benchmark::State &state, std::string config) {
    for (auto _ : state) {
        auto s = make_store(config, kHotPages);
        s->begin();
        // Three owners get 1000 entries each, with nodes 10000, 20000 and 30000 upwards. Only
        // owner 2 is walked, so the index and the files also hold entries that the walk must leave
        // out.
        for (int owner = 1; owner <= 3; ++owner)
            for (int i = 0; i < 1000; ++i) s->insert_ent(owner, make_ent(owner, owner * 10000 + i));
        s->commit();
        const int walks = 2000;
        long n = 0;
        auto t0 = clock_type::now();
        for (int w = 0; w < walks; ++w) n += s->walk(2);
        // The store loops stop on any unexpected status, so this total of 2,000,000 is what proves
        // that each walk read its whole set.
        if (n != 1000L * walks) die("walk count", n);
        finish(state, since(t0), n);
    }
}

void bm_delete(benchmark::State &state, std::string config) {
    for (auto _ : state) {
        auto s = make_store(config, kHotPages);
        fill(*s, kRecords, 1000);
        std::vector<int> order(kRecords);
        for (int i = 0; i < kRecords; ++i) order[static_cast<size_t>(i)] = i;
        // The first half of a seeded permutation gives 50000 distinct nodes in random order, the
        // same for each configuration, deleted in 50 transactions.
        std::shuffle(order.begin(), order.end(), std::mt19937(11));
        const int n = kRecords / 2;
        auto t0 = clock_type::now();
        for (int i = 0; i < n; i += 1000) {
            s->begin();
            for (int j = i; j < i + 1000 && j < n; ++j) s->delete_obj(order[static_cast<size_t>(j)]);
            s->commit();
        }
        finish(state, since(t0), n);
    }
}

void bm_commit_latency(benchmark::State &state, std::string config) {
    for (auto _ : state) {
        auto s = make_store(config, kHotPages);
        // The preload uses nodes 0 to 9999 and the timed loop 10000 to 14999, so the unique keys
        // never collide.
        fill(*s, 10000, 1000);
        std::vector<double> lat;
        const int n = 5000;
        auto t0 = clock_type::now();
        for (int i = 0; i < n; ++i) {
            auto c0 = clock_type::now();
            s->begin();
            s->insert_obj(make_obj(10000 + i));
            s->commit();
            // The sample, in microseconds, covers begin, insert and commit together, not the
            // commit alone.
            lat.push_back(since(c0) * 1e6);
        }
        finish(state, since(t0), n);
        std::sort(lat.begin(), lat.end());
        state.counters["p50_us"] = lat[lat.size() / 2];
        // With 5000 sorted samples the indexes are 2500 for p50 and 4950 for p99, leaving 49
        // slower samples above the latter.
        state.counters["p99_us"] = lat[lat.size() * 99 / 100];
    }
}

void register_all() {
    const char *configs[] = {"orla_default", "orla_sync", "orla_nolog", "sqlite_off_wal", "sqlite_off_delete",
                             "sqlite_full_wal", "lmdb_nosync", "lmdb_sync"};
    for (const char *c : configs) {
        std::string cfg = c;
        auto reg = [&](const std::string &name, auto fn) {
            // One iteration per run, because each one builds and fills a new store; the spread
            // comes from repetitions instead.
            benchmark::RegisterBenchmark((name + "/" + cfg).c_str(), fn)->Iterations(1)->UseManualTime()->Unit(
                benchmark::kMillisecond);
        };
        // cfg is captured by value because the benchmarks run after register_all has returned and
        // its locals are gone.
        reg("insert_1_per_txn", [cfg](benchmark::State &s) { bm_insert(s, cfg, 1); });
        reg("insert_1000_per_txn", [cfg](benchmark::State &s) { bm_insert(s, cfg, 1000); });
        reg("find_hot", [cfg](benchmark::State &s) { bm_find(s, cfg, kHotPages); });
        reg("find_512_pages", [cfg](benchmark::State &s) { bm_find(s, cfg, kColdPages); });
        reg("set_walk_1000", [cfg](benchmark::State &s) { bm_walk(s, cfg); });
        reg("delete_half", [cfg](benchmark::State &s) { bm_delete(s, cfg); });
        reg("commit_latency", [cfg](benchmark::State &s) { bm_commit_latency(s, cfg); });
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Registration has to come before RunSpecifiedBenchmarks, which picks from the registered
    // names using the filter that Initialize reads from the command line.
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
