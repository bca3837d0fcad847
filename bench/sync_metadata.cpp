// Metadata lookups and cold directory reads of view synchronisation.
//
// Lookups: TNAgent_Metadata::lookup_obj in a completely read directory of
// 10k versions, a hit (the record and the element filled) and a miss (20002
// from the view database alone), each against the bare name lookup
// tarn_db_vns_ver_lookup_name of the same names, timed in the same loop.
// Counters: ns per call of each and their ratio (goals: hit 1.3x, miss 2x),
// and ns of the same view-database calls lookup_obj makes, made directly.
//
// Cold reads: TNAgent_Metadata::readdir_obj of a directory version the view
// database knows nothing of, with 1k, 10k and 100k entries listed by the
// simulated server on loopback: the exchange, every entry stored, the
// directory marked read and listed back. Against SQLite in WAL mode with
// synchronous=NORMAL storing the same entries with the same transactions
// per entry (the VOB and the element looked up, the element entered, the
// version's object, version and entry rows entered), marking the directory
// read and listing it back.
// Counters: entries per second and microseconds per entry (goals: the cost
// per entry at 100k within 1.3x of 1k; at least half SQLite's rate). The
// same storing without the exchange (add_db_entry per entry) is measured
// too, to tell the database's share.
//
// The product home is the build directory (its bin/ holds the dictionary):
//   <build>/bench/bench_sync_metadata
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ks/imsg.h"
#include "ks/pfm.h"
#include "nt/ntregy.h"
#include "odfs/remote_client/login.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "sim/remote_sim.h"
#include "support/test_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kLookupNames = 10000;

std::string name_of(int i)
{
    char b[32];
    std::snprintf(b, sizeof b, "file%06d.c", i);
    return b;
}

tbs_oid_t oid_of(uint32_t n)
{
    tbs_oid_t o;
    std::memset(&o, 0, sizeof o);
    o.time_low = n;
    o.node[0] = 0x77;
    return o;
}

// The 16 bytes of an oid as they travel.
std::string wire_of(const tbs_oid_t &oid)
{
    char text[64];
    return korvid_sim::sim_oid_wire(tbs_oid_to_str(&oid, text));
}

std::string wire_of(uint32_t n) { return wire_of(oid_of(n)); }

tbs_fstat_db_t attrs(uint32_t type)
{
    tbs_fstat_db_t f{};
    f.type = static_cast<decltype(f.type)>(type);
    f.mode = type == TBS_FTYPE_DIR ? 0755 : 0644;
    f.nlink = type == TBS_FTYPE_DIR ? 2 : 1;
    f.size = 100;
    f.mtime = {2000, 0};
    return f;
}

const char kViewUuid[] = "11111111.22223333.4444.55:66:77:88:99:aa";

// What the process sets up once: the product home, quiet messages and the
// served view (its uuid names the view in every exchange).
struct process {
    std::string home;
    process()
    {
        pfm_init();
        imsg_append_proc_t procs[IMSG_NKINDS];
        for (auto &p : procs) p = imsg_append_proc_suppress;
        imsg_set_redirect_procs(procs, IMSG_NKINDS, nullptr);
        home = korvid_test::make_temp_dir("bench_sync_metadata");
        setenv("KORVID_REGISTRY_DIR", (home + "/registry").c_str(), 1);
        if (ntregy_set_param(NTREGY_ProductHome, korvid_test::build_dir().c_str(), nullptr) != 0) std::abort();
        TNAgent_View_Handler::set_view(
            TNAgent_View::create_new(home + "/view", home + "/cache", kViewUuid, "tag", "", "", 0));
    }
    ~process() { korvid_test::remove_tree(home); }
};

void process_once()
{
    static process the;
}

// A fresh view database with one VOB and its root directory; each
// benchmark run makes its own, so that every size starts alike.
struct view_db {
    std::string home;
    tbs_uuid_t vob_uuid{};
    uint32_t vob = 0, root = 0, gn = 0;
    uint32_t next_oid = 16;
    view_db()
    {
        process_once();
        home = korvid_test::make_temp_dir("bench_sync_metadata_db");
        if (chdir(home.c_str()) != 0 || mkdir(".s", 0777) != 0) std::abort();
        int created = 0;
        if (tarn_db_init(&created) != 0 || tarn_db_create_def_scope() != 0 || tarn_db_get_def_scope_gn(&gn) != 0)
            std::abort();
        vob_uuid.time_low = 0x5eed;
        if (tna_db_trans_start(1) != 0 || tna_db_vob_create(&vob_uuid, ":", &vob) != 0) std::abort();
        tna_db_trans_end(1);
        tbs_oid_t rv = oid_of(1), re = oid_of(2);
        ks_timeval_t t{1000, 0};
        tbs_fstat_db_t f = attrs(TBS_FTYPE_DIR);
        if (tarn_db_create_root_dir(vob, &rv, &re, &t, &f, nullptr, gn, 0, &root) != 0) std::abort();
    }
    ~view_db()
    {
        tarn_db_close();
        (void)!chdir("/");
        korvid_test::remove_tree(home);
    }
    view_db(const view_db &) = delete;
    view_db &operator=(const view_db &) = delete;
    // A new directory version under the root; its id and its element's.
    void make_dir(uint32_t *dir, uint32_t *elem, tbs_oid_t *dir_oid)
    {
        static unsigned serial = 0;
        char name[32];
        std::snprintf(name, sizeof name, "dir%u", serial++);
        *dir_oid = oid_of(next_oid++);
        tbs_oid_t e = oid_of(next_oid++);
        ks_timeval_t t{1000, 0};
        tbs_fstat_db_t f = attrs(TBS_FTYPE_DIR);
        if (tarn_db_create_vns_elem(vob, &e, &t, &f, 2, 0, elem) != 0 ||
            tarn_db_create_version(vob, root, dir_oid, &e, 3, &t, name, &f, nullptr, gn, 0, dir, nullptr,
                                   nullptr) != 0)
            std::abort();
    }
};

// A completely read directory of kLookupNames versions.
struct lookup_dir {
    uint32_t dir = 0, elem = 0;
    std::vector<std::string> names, absent;
    explicit lookup_dir(view_db &v)
    {
        tbs_oid_t dir_oid;
        v.make_dir(&dir, &elem, &dir_oid);
        ks_timeval_t t{2000, 0};
        tbs_fstat_db_t f = attrs(TBS_FTYPE_REG);
        for (int i = 0; i < kLookupNames; ++i) {
            names.push_back(name_of(i));
            absent.push_back("absent" + name_of(i));
            tbs_oid_t ver = oid_of(v.next_oid++), el = oid_of(v.next_oid++);
            uint32_t id = 0, eid = 0;
            if (tarn_db_create_vns_elem(v.vob, &el, &t, &f, 5, 0, &eid) != 0 ||
                tarn_db_create_version(v.vob, dir, &ver, &el, 6, &t, names.back().c_str(), &f, nullptr, v.gn, 0,
                                       &id, nullptr, nullptr) != 0)
                std::abort();
        }
        int removed = 0;
        tbs_oid_t o;
        if (tarn_db_ver_set_readdir_done(v.vob, dir, 1, &removed, &o) != 0) std::abort();
    }
};

// The view-database calls a lookup_obj answered locally makes, one
// transaction each: the VOB and the name, then for a hit the version's
// record and its element's, for a miss the directory's read state.
int db_steps(const view_db &v, uint32_t dir, const std::string &name, bool hit)
{
    uint32_t vob = 0, node = 0, gn = 0, elem = 0;
    vob_mtype_t mtype = 0;
    tbs_oid_t scope, oid, elem_oid;
    ks_timeval_t t;
    tbs_fstat_db_t f;
    int co = 0, done = 0;
    if (tarn_db_vob_lookup(&v.vob_uuid, &vob) != 0) return -1;
    int st = tarn_db_vns_ver_lookup_name(vob, dir, name.c_str(), &node, &mtype, &scope, &gn);
    if (!hit) return st == 1002 && tarn_db_ver_get_readdir_done(vob, dir, &done, &scope, &gn) == 0 && done ? 0 : -1;
    if (st != 0 || tarn_db_ver_get_vstat(vob, node, &oid, &mtype, &t, &f, &co, &elem_oid) != 0 ||
        tarn_db_vns_elem_lookup(vob, &elem_oid, &elem) != 0 ||
        tarn_db_get_vns_elem_info(vob, elem, &oid, &mtype, &co, &t, &f) != 0)
        return -1;
    return 0;
}

// lookup_obj, the bare name lookup and the calls lookup_obj makes, for
// every name in turn, each timed on its own.
void lookup_pair(benchmark::State &state, bool hit)
{
    view_db v;
    lookup_dir d(v);
    const std::vector<std::string> &names = hit ? d.names : d.absent;
    const int want_obj = hit ? 0 : TNA_E_NOT_FOUND;
    const int want_bare = hit ? 0 : 1002;
    double obj_s = 0, bare_s = 0, steps_s = 0;
    long calls = 0;
    for (auto _ : state) {
        double before = obj_s + bare_s + steps_s;
        for (const std::string &name : names) {
            uint32_t dir = d.dir, dir_elem = d.elem, elem = 0, obj = 0, node = 0, gn = 0;
            vob_mtype_t mtype = 0;
            tbs_oid_t scope;
            tarn_vstat_t out;
            auto t0 = clock_type::now();
            int a = TNAgent_Metadata::lookup_obj(v.vob_uuid, &dir, &dir_elem, name, &elem, &obj, &out);
            auto t1 = clock_type::now();
            int b = tarn_db_vns_ver_lookup_name(v.vob, d.dir, name.c_str(), &node, &mtype, &scope, &gn);
            auto t2 = clock_type::now();
            int c = db_steps(v, d.dir, name, hit);
            auto t3 = clock_type::now();
            if (a != want_obj || b != want_bare || c != 0) {
                state.SkipWithError("unexpected lookup status");
                return;
            }
            obj_s += std::chrono::duration<double>(t1 - t0).count();
            bare_s += std::chrono::duration<double>(t2 - t1).count();
            steps_s += std::chrono::duration<double>(t3 - t2).count();
            ++calls;
        }
        state.SetIterationTime(obj_s + bare_s + steps_s - before);
    }
    state.counters["lookup_obj_ns"] = obj_s * 1e9 / static_cast<double>(calls);
    state.counters["bare_ns"] = bare_s * 1e9 / static_cast<double>(calls);
    state.counters["db_steps_ns"] = steps_s * 1e9 / static_cast<double>(calls);
    state.counters["ratio"] = obj_s / bare_s;
}

void BM_lookup_obj_hit(benchmark::State &state) { lookup_pair(state, true); }
BENCHMARK(BM_lookup_obj_hit)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_lookup_obj_readdone_miss(benchmark::State &state) { lookup_pair(state, false); }
BENCHMARK(BM_lookup_obj_readdone_miss)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ cold readdir

const char kContentsRpc[] = "Tarn_QVel::get_directory_contents_rpc";

// The simulated server, logged in; the agent online and serving a view.
korvid_sim::RemoteSim *server()
{
    static korvid_sim::RemoteSim *sim = [] {
        process_once();
        auto *s = new korvid_sim::RemoteSim();
        if (s->start() != 0) std::abort();
        // The agent posts to the server URL completed with "/tarn".
        Login login("alice", "secret", "", "", "", s->url() + "/tarn", "", "", "", 0);
        if (login.run() != 0) std::abort();
        TNAgent_Server::set_online(1);
        return s;
    }();
    return sim;
}

// A listing of n versions, their oids from first on, as the server sends it.
korvid_sim::RemoteReply listing(const view_db &v, int n, uint32_t first)
{
    const std::string scope = korvid_sim::sim_xdr_scope(wire_of(TNAgent_View_db::default_scope_oid()), "", v.gn);
    korvid_sim::RemoteReply reply;
    reply.parts.reserve(4 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        uint32_t ver = first + 2 * static_cast<uint32_t>(i), elem = ver + 1;
        std::string name = name_of(i);
        korvid_sim::SimXdr d;
        d.str(name).u32(ver).u32(0).u32(0).u32(0).uuid(wire_of(elem)).u32(5).uuid(wire_of(ver)).u32(6).u32(0);
        korvid_sim::SimXdr o;
        o.fstat(1, 0644, 1, 100).u32(6).uuid(wire_of(elem)).uuid(wire_of(ver)).timeval(5, 0).uuid("").timeval(6, 0);
        o.u32(0).str("");
        korvid_sim::SimXdr e;
        e.fstat(1, 0444, 1, 0).u32(5).uuid(wire_of(elem)).uuid(wire_of(elem)).timeval(5, 0).uuid("").timeval(6, 0);
        e.u32(0).str("");
        reply.parts.push_back({{{"Content-ID", "XdrDirectoryEntry"}}, d.out});
        reply.parts.push_back({{{"Content-ID", "Xdr_ObjScope"}}, scope});
        reply.parts.push_back({{{"Content-ID", "Xdr_ObjMetadata"}}, o.out});
        reply.parts.push_back({{{"Content-ID", "Xdr_ElemMetadata"}}, e.out});
    }
    return reply;
}

void report(benchmark::State &state, double entries, double seconds)
{
    state.counters["entries_s"] = benchmark::Counter(entries / seconds);
    state.counters["us_per_entry"] = seconds * 1e6 / entries;
    state.SetIterationTime(seconds);
}

void BM_readdir_obj_cold(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    korvid_sim::RemoteSim *sim = server();
    int exchanges = sim->rpc_count(kContentsRpc);
    for (auto _ : state) {
        view_db v;
        uint32_t dir = 0, elem = 0;
        tbs_oid_t dir_oid;
        v.make_dir(&dir, &elem, &dir_oid);
        uint32_t first = v.next_oid;
        v.next_oid += 2 * static_cast<uint32_t>(n);
        auto reply = std::make_shared<korvid_sim::RemoteReply>(listing(v, n, first));
        // The prepared reply is handed over, not copied, inside the timing.
        sim->set_handler(kContentsRpc,
                         [reply](const korvid_sim::RemoteRequest &) { return std::move(*reply); });
        std::vector<view_db_sub_ver_entry> out;
        auto t0 = clock_type::now();
        int st = TNAgent_Metadata::readdir_obj(v.vob_uuid, &dir, &out);
        double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        if (st != 0 || out.size() != static_cast<size_t>(n) || sim->rpc_count(kContentsRpc) != ++exchanges) {
            state.SkipWithError("readdir_obj failed");
            return;
        }
        report(state, n, s);
    }
}
BENCHMARK(BM_readdir_obj_cold)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The storing alone: the same records entered with add_db_entry as the
// listener enters them, the directory marked read and listed back, without
// the exchange; shows what of the cold read's cost is the database's.
void BM_add_db_entry_cold(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        view_db v;
        uint32_t dir = 0, elem = 0;
        tbs_oid_t dir_oid;
        v.make_dir(&dir, &elem, &dir_oid);
        uint32_t first = v.next_oid;
        v.next_oid += 2 * static_cast<uint32_t>(n);
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) names.push_back(name_of(i));
        auto t0 = clock_type::now();
        for (int i = 0; i < n; ++i) {
            uint32_t ver = first + 2 * static_cast<uint32_t>(i);
            tarn_vstat_t obj{}, el{};
            obj.vstat.fstat = attrs(TBS_FTYPE_REG);
            obj.vstat.mtype = 6;
            obj.vstat.obj_oid = oid_of(ver);
            obj.vstat.elem_oid = oid_of(ver + 1);
            el.vstat.fstat = attrs(TBS_FTYPE_REG);
            el.vstat.mtype = 5;
            el.vstat.obj_oid = oid_of(ver + 1);
            el.vstat.elem_oid = oid_of(ver + 1);
            uint32_t id = 0, eid = 0;
            if (TNAgent_View_db::add_db_entry(v.vob_uuid, 6, names[i].c_str(), dir,
                                              &TNAgent_View_db::default_scope_oid(), v.gn, 3, false, &obj, &el, &id,
                                              &eid, nullptr) != 0) {
                state.SkipWithError("add_db_entry failed");
                return;
            }
        }
        TNAgent_View_db_version d(v.vob_uuid, v.vob, dir);
        bool removed = false;
        std::vector<view_db_sub_ver_entry> out;
        if (d.set_readdir_done(true, &removed) != 0 || d.readdir(out) != 0 || out.size() != static_cast<size_t>(n)) {
            state.SkipWithError("finishing the read failed");
            return;
        }
        report(state, n, std::chrono::duration<double>(clock_type::now() - t0).count());
    }
}
BENCHMARK(BM_add_db_entry_cold)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same rows in SQLite with the view database's transactions per entry:
// the VOB looked up (read), the element looked up (read), the element
// entered (write), the version's object, version and entry rows entered
// after the name and the oid are looked up and the VOB's node counter
// bumped (write); then the directory marked read and its entries listed.
struct sqlite_db {
    std::string dir;
    sqlite3 *h = nullptr;
    sqlite3_stmt *find_name = nullptr, *find_oid = nullptr, *bump = nullptr, *counter = nullptr, *ins_obj = nullptr,
                 *ins_ver = nullptr, *ins_ent = nullptr, *list = nullptr, *find_vob = nullptr;
    sqlite_db()
    {
        dir = korvid_test::make_temp_dir("bench_sync_metadata_sqlite");
        if (sqlite3_open((dir + "/v.db").c_str(), &h) != SQLITE_OK) std::abort();
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
             "CREATE TABLE vob(id INTEGER PRIMARY KEY, uuid BLOB, counter INTEGER, root INTEGER);"
             "CREATE TABLE obj(vob INTEGER, oid BLOB, mtype INTEGER, nodeid INTEGER, ftype INTEGER, mode INTEGER,"
             " elem INTEGER, atime INTEGER, mtime INTEGER, ctime INTEGER, xtime INTEGER);"
             "CREATE UNIQUE INDEX obj_node ON obj(vob, nodeid);"
             "CREATE UNIQUE INDEX obj_oid ON obj(vob, oid);"
             "CREATE TABLE ver(vob INTEGER, nodeid INTEGER, t0 INTEGER, size INTEGER, t1 INTEGER, w4 INTEGER,"
             " mtype INTEGER, stale INTEGER, readdir_done INTEGER);"
             "CREATE UNIQUE INDEX ver_node ON ver(vob, nodeid);"
             "CREATE TABLE ent(vob INTEGER, nodeid INTEGER, parent INTEGER, scope BLOB, hash INTEGER,"
             " mtype INTEGER, valid INTEGER, gn INTEGER, remove_mark INTEGER, cookie INTEGER, name TEXT);"
             "CREATE INDEX ent_node ON ent(vob, nodeid);"
             "CREATE INDEX ent_name ON ent(vob, parent, hash);"
             "CREATE INDEX ent_cookie ON ent(vob, parent, cookie);"
             "CREATE TABLE scope(oid BLOB PRIMARY KEY, gn INTEGER, done_gn INTEGER, state INTEGER);"
             "CREATE UNIQUE INDEX vob_uuid ON vob(uuid);"
             "INSERT INTO vob VALUES(1, x'01000000000000000000000000000000', 3, 1);"
             "INSERT INTO ver VALUES(1, 2, 0, 0, 0, 0, 3, 0, 0);"
             "INSERT INTO scope VALUES(x'09', 1, 0, 0);");
        prepare("SELECT nodeid, mtype, valid FROM ent WHERE vob = 1 AND parent = 2 AND hash = ? AND name = ?",
                &find_name);
        prepare("SELECT nodeid, mtype FROM obj WHERE vob = 1 AND oid = ?", &find_oid);
        prepare("SELECT id FROM vob WHERE uuid = ?", &find_vob);
        prepare("UPDATE vob SET counter = counter + 1 WHERE id = 1", &bump);
        prepare("SELECT counter FROM vob WHERE id = 1", &counter);
        prepare("INSERT INTO obj VALUES(1, ?, ?, ?, 1, 420, ?, 2000, 2000, 2000, 2000)", &ins_obj);
        prepare("INSERT INTO ver VALUES(1, ?, 2000, 0, 0, 0, 6, 0, 0)", &ins_ver);
        prepare("INSERT INTO ent VALUES(1, ?, 2, x'09', ?, 6, 1, 1, 0, ?, ?)", &ins_ent);
        prepare("SELECT e.nodeid, e.mtype, e.cookie, e.name, o.elem FROM ent e JOIN obj o"
                " ON o.vob = e.vob AND o.nodeid = e.nodeid WHERE e.vob = 1 AND e.parent = 2 ORDER BY e.cookie",
                &list);
    }
    ~sqlite_db()
    {
        for (sqlite3_stmt *s : {find_name, find_oid, bump, counter, ins_obj, ins_ver, ins_ent, list, find_vob})
            sqlite3_finalize(s);
        sqlite3_close(h);
        korvid_test::remove_tree(dir);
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
        if (sqlite3_step(s) != want) std::abort();
        sqlite3_reset(s);
    }
    sqlite3_int64 next_node()
    {
        step(bump, SQLITE_DONE);
        if (sqlite3_step(counter) != SQLITE_ROW) std::abort();
        sqlite3_int64 node = sqlite3_column_int64(counter, 0);
        sqlite3_reset(counter);
        return node;
    }
    void insert_obj(uint32_t oid, int mtype, sqlite3_int64 node, sqlite3_int64 elem)
    {
        sqlite3_bind_blob(ins_obj, 1, &oid, sizeof oid, SQLITE_TRANSIENT);
        sqlite3_bind_int(ins_obj, 2, mtype);
        sqlite3_bind_int64(ins_obj, 3, node);
        sqlite3_bind_int64(ins_obj, 4, elem);
        step(ins_obj, SQLITE_DONE);
    }
    // A read-only transaction of one statement that finds nothing or a row.
    void read_txn(sqlite3_stmt *q, const void *key, int len)
    {
        exec("BEGIN");
        sqlite3_bind_blob(q, 1, key, len, SQLITE_TRANSIENT);
        int rc = sqlite3_step(q);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) std::abort();
        sqlite3_reset(q);
        exec("COMMIT");
    }
    void store(const std::string &name, uint32_t ver, uint32_t cookie)
    {
        uint32_t el = ver + 1;
        static const char vob_uuid[16] = {1};
        read_txn(find_vob, vob_uuid, sizeof vob_uuid);
        read_txn(find_oid, &el, sizeof el);
        exec("BEGIN");
        sqlite3_int64 elem = next_node();
        insert_obj(el, 5, elem, 0);
        exec("COMMIT");
        exec("BEGIN");
        sqlite3_bind_int64(find_name, 1, tna_db_hash_name(name.c_str()));
        sqlite3_bind_text(find_name, 2, name.c_str(), -1, SQLITE_STATIC);
        step(find_name, SQLITE_DONE);
        sqlite3_bind_blob(find_oid, 1, &ver, sizeof ver, SQLITE_TRANSIENT);
        step(find_oid, SQLITE_DONE);
        sqlite3_int64 node = next_node();
        insert_obj(ver, 6, node, elem);
        sqlite3_bind_int64(ins_ver, 1, node);
        step(ins_ver, SQLITE_DONE);
        sqlite3_bind_int64(ins_ent, 1, node);
        sqlite3_bind_int64(ins_ent, 2, tna_db_hash_name(name.c_str()));
        sqlite3_bind_int64(ins_ent, 3, cookie);
        sqlite3_bind_text(ins_ent, 4, name.c_str(), -1, SQLITE_STATIC);
        step(ins_ent, SQLITE_DONE);
        exec("COMMIT");
    }
    // Before the exchange: the VOB, the directory's read state (a write
    // transaction, as the view database takes it) and its oid.
    void start()
    {
        static const char vob_uuid[16] = {1};
        read_txn(find_vob, vob_uuid, sizeof vob_uuid);
        exec("BEGIN IMMEDIATE; SELECT readdir_done FROM ver WHERE vob = 1 AND nodeid = 2; COMMIT");
        exec("BEGIN; SELECT oid FROM obj WHERE vob = 1 AND nodeid = 2; COMMIT");
    }
    size_t finish()
    {
        exec("BEGIN; UPDATE ver SET readdir_done = 1 WHERE vob = 1 AND nodeid = 2; COMMIT");
        std::vector<view_db_sub_ver_entry> out;
        exec("BEGIN");
        while (sqlite3_step(list) == SQLITE_ROW) {
            view_db_sub_ver_entry e;
            e.dbid = static_cast<uint32_t>(sqlite3_column_int64(list, 4));
            e.mtype = static_cast<uint32_t>(sqlite3_column_int(list, 1));
            e.cookie = static_cast<uint32_t>(sqlite3_column_int64(list, 2));
            e.state = 0;
            e.name = reinterpret_cast<const char *>(sqlite3_column_text(list, 3));
            out.push_back(std::move(e));
        }
        sqlite3_reset(list);
        exec("COMMIT");
        return out.size();
    }
};

void BM_sqlite_readdir_cold(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(name_of(i));
    for (auto _ : state) {
        state.PauseTiming();
        sqlite_db s;
        state.ResumeTiming();
        auto t0 = clock_type::now();
        s.start();
        for (int i = 0; i < n; ++i) s.store(names[i], 0x100000 + 2 * static_cast<uint32_t>(i), 3 + i);
        size_t listed = s.finish();
        double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
        if (listed != static_cast<size_t>(n)) {
            state.SkipWithError("listing incomplete");
            return;
        }
        report(state, n, secs);
    }
}
BENCHMARK(BM_sqlite_readdir_cold)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
