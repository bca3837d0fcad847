// The reformat's two halves on views of 10k and 100k objects (half of them
// view-private files with their names, half element/version pairs in
// directories of 1000), side by side with the sqlite3 shell on the same rows:
//   BM_dump     the built tarn_dumper_1 run on the closed view database
//   BM_reload   tna_db_load_db: a fresh database loaded from those parts
//   BM_sqlite_dump  `sqlite3 view.db .dump > dump.sql`
//   BM_sqlite_read  `sqlite3 new.db ".read dump.sql"` into an empty file
// The sqlite tables have the shape of the dump lines (one table per line
// kind, one column per token, unique indexes where the view database has
// unique keys) and hold the very rows of the view's dump. The per_object
// counter is the time per object. The baseline is skipped when the sqlite3
// shell is not on PATH. Run from anywhere (the programs and the dictionary
// are found beside the benchmark, in the build's bin/):
//   bench/bench_dumper --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_view_db.h"
#include "dumper/dump_parse.h"
#include "ks/pfm.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_db_dump.h"
#include "odfs/tnadb/tnagent_db_load.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_create.h"
#include "odfs/tnadb/tnagent_vns_obj.h"
#include "odfs/tnadb/tnagent_vns_scope.h"

extern char **environ;

namespace
{

using bench_view_db::bin_dir;

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs argv (argv[0] a path) with stdout to out (or /dev/null) and stdin from
// in (or /dev/null); its exit status, -1 when it did not exit.
int run(const std::vector<std::string> &args, const char *out = nullptr, const char *in = nullptr)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in != nullptr ? in : "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out != nullptr ? out : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool have_sqlite3()
{
    return run({"sqlite3", "-version"}) == 0;
}

void rm_rf(const std::string &path)
{
    if (run({"rm", "-rf", path}) != 0)
        std::abort();
}

tbs_oid_t oid_of(uint32_t kind, uint32_t n)
{
    tbs_oid_t o{};
    o.time_low = n;
    o.time_mid = static_cast<uint16_t>(kind);
    o.node[0] = 0x5A;
    return o;
}

tbs_fstat_db_t attrs(uint32_t type, uint32_t mode, int64_t size)
{
    tbs_fstat_db_t f{};
    f.type = type;
    f.mode = mode;
    f.usid = CREDUTL_SID_DONTCARE;
    f.gsid = CREDUTL_SID_DONTCARE;
    f.size = size;
    f.mtime = {1700000000, 0};
    return f;
}

void check(int rc)
{
    if (rc != 0) {
        std::fprintf(stderr, "bench_dumper: setup step failed: %d\n", rc);
        std::abort();
    }
}

// One view of n objects in its own directory, closed between uses. Only
// one view database can be open in the process, so a view is entered
// (the process moves into its directory) before each use.
struct view {
    std::string dir;
    std::string parts; // the dump the program wrote, kept for the reloads
    int objects = 0;

    explicit view(int n) : objects(n)
    {
        char tmpl[] = "/tmp/bench_dumper.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            std::abort();
        dir = tmpl;
        enter();
        bench_view_db::create_here("bench_dumper");
        populate();
        leave();
    }

    void enter() const
    {
        if (chdir(dir.c_str()) != 0)
            std::abort();
    }
    static void leave()
    {
        tna_db_close_db();
        tna_db_state_file_close();
    }

    void populate()
    {
        tbs_uuid_t u{};
        u.time_low = 0xB0B;
        uint32_t vob = 0, def_gn = 0, root = 0, pdir = 0;
        ks_timeval_t t = {1700000000, 0};
        check(tna_db_trans_start(1));
        check(tna_db_vob_create(&u, "bench:/vobs/one", &vob));
        check(tna_db_create_def_scope());
        check(tna_db_get_def_scope_gn(&def_gn));
        tbs_oid_t re = oid_of(1, 0), rv = oid_of(2, 0);
        tbs_fstat_db_t d = attrs(TBS_FTYPE_DIR, 0755, 0);
        uint32_t unused = 0;
        check(tna_db_create_vns_elem(vob, &re, &t, &d, 2, 0, &unused));
        check(tna_db_create_root_dir(vob, &rv, &re, &t, &d, nullptr, def_gn, 0, &root));
        tbs_oid_t po = oid_of(3, 0);
        check(tna_db_inode_create(vob, &po, &d, 2, &pdir, nullptr));
        check(tna_db_dir_create(pdir));
        check(tna_db_trans_end(1));

        const int half = objects / 2, per_dir = 1000;
        uint32_t sub = 0;
        for (int i = 0; i < half; i += per_dir) {
            check(tna_db_trans_start(1));
            // View-private files in one VOB directory, each with a container.
            for (int j = i; j < i + per_dir && j < half; ++j) {
                tbs_oid_t o = oid_of(4, static_cast<uint32_t>(j));
                tbs_fstat_db_t f = attrs(TBS_FTYPE_REG, 0644, 1000 + j);
                uint32_t ino = 0;
                char text[32], name[48];
                std::snprintf(text, sizeof text, "c%03d/%08d", j / per_dir, j);
                std::snprintf(name, sizeof name, "private_file_%08d.c", j);
                check(tna_db_inode_create(vob, &o, &f, 19, &ino, nullptr));
                check(tna_db_inode_write_text(ino, text));
                tbs_fstat_db_t da, oa;
                check(tna_db_link(pdir, name, ino, 0, &da, &oa, 1, nullptr, nullptr));
            }
            // A directory version of per_dir file versions.
            tbs_oid_t de = oid_of(5, static_cast<uint32_t>(i)),
                      dv = oid_of(6, static_cast<uint32_t>(i));
            char dname[32];
            std::snprintf(dname, sizeof dname, "dir%06d", i / per_dir);
            check(tna_db_create_vns_elem(vob, &de, &t, &d, 2, 0, &unused));
            check(tna_db_create_vns_ver(vob, root, &dv, &de, 3, &t, dname, &d, nullptr, def_gn, 0,
                                        &sub, nullptr, nullptr));
            for (int j = i; j < i + per_dir && j < half; ++j) {
                tbs_oid_t e = oid_of(7, static_cast<uint32_t>(j)),
                          v = oid_of(8, static_cast<uint32_t>(j));
                tbs_fstat_db_t f = attrs(TBS_FTYPE_REG, 0444, 2000 + j);
                char name[48];
                std::snprintf(name, sizeof name, "element_version_%08d.h", j);
                uint32_t node = 0;
                check(tna_db_create_vns_elem(vob, &e, &t, &f, 5, 0, &unused));
                check(tna_db_create_vns_ver(vob, sub, &v, &e, 6, &t, name, &f, nullptr, def_gn, 0,
                                            &node, nullptr, nullptr));
            }
            check(tna_db_trans_end(1));
        }
    }

    // Runs the dump program on the closed database; false when it failed.
    bool dump() const
    {
        return run({bin_dir() + "tarn_dumper_1", dir}) == 0;
    }
    // The dump's parts joined (the program has just written them).
    static std::string read_parts()
    {
        std::string all;
        for (int n = 0;; ++n) {
            std::string name = TNA_DB_DUMP_FILE;
            if (n > 0)
                name += "." + std::to_string(n);
            if (access(name.c_str(), F_OK) != 0)
                break;
            all += slurp(name);
        }
        return all;
    }
    static void remove_parts()
    {
        for (int n = 0;; ++n) {
            std::string name = TNA_DB_DUMP_FILE;
            if (n > 0)
                name += "." + std::to_string(n);
            if (unlink(name.c_str()) != 0)
                break;
        }
    }
};

// Directories of the views made in this run, removed at the end.
std::vector<std::string> g_made;

view &view_of(int n)
{
    static std::map<int, view *> views;
    auto it = views.find(n);
    if (it == views.end()) {
        it = views.emplace(n, new view(n)).first;
        g_made.push_back(it->second->dir);
    }
    it->second->enter();
    return *it->second;
}

void per_object(benchmark::State &state, int objects)
{
    state.counters["per_object"] = benchmark::Counter(
        objects, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_dump(benchmark::State &state)
{
    view &v = view_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!v.dump()) {
            state.SkipWithError("tarn_dumper_1 failed");
            break;
        }
        state.PauseTiming();
        if (v.parts.empty())
            v.parts = view::read_parts();
        view::remove_parts();
        state.ResumeTiming();
    }
    per_object(state, v.objects);
}

void BM_reload(benchmark::State &state)
{
    view &v = view_of(static_cast<int>(state.range(0)));
    if (v.parts.empty()) {
        if (!v.dump()) {
            state.SkipWithError("tarn_dumper_1 failed");
            return;
        }
        v.parts = view::read_parts();
        view::remove_parts();
    }
    for (auto _ : state) {
        state.PauseTiming();
        view::leave();
        rm_rf("db");
        {
            std::ofstream out(TNA_DB_DUMP_FILE, std::ios::binary);
            out << v.parts;
        }
        if (tna_db_state_file_open() != 0)
            std::abort();
        state.ResumeTiming();
        int rc = tna_db_load_db();
        state.PauseTiming();
        view::leave();
        state.ResumeTiming();
        if (rc != 0) {
            state.SkipWithError("tna_db_load_db failed");
            break;
        }
    }
    per_object(state, v.objects);
}

// ---- the sqlite3 shell on the same rows

std::string sql_text(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    return out + "'";
}

// A table per line kind: "Vns-Version" -> vns_version, one column per token;
// hex tokens become integers, the rest text.
std::string table_of(const std::string &keyword)
{
    std::string t;
    for (char c : keyword)
        t += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

bool is_hex_kind(tna_db_dump_kind k)
{
    return k == TNA_DUMP_HEX32 || k == TNA_DUMP_HEX64;
}

// The schema and the inserts of the rows of a dump, as one script.
std::string sql_of(const std::string &dump)
{
    std::vector<dumpertest::record> recs = dumpertest::parse(dump);
    std::map<std::string, size_t> columns;
    std::ostringstream rows;
    for (const dumpertest::record &r : recs) {
        if (r.keyword == "Ver" || r.keyword == "Eof")
            continue;
        const tna_db_dump_keyword *row = tna_db_dump_find_keyword(r.keyword.c_str());
        if (row == nullptr)
            std::abort();
        std::string values;
        size_t n = 0;
        for (size_t i = 0; i < row->nfields; ++i) {
            const tna_db_dump_field &f = row->fields[i];
            for (size_t k = 0; k < r.fields[i].size(); ++k, ++n) {
                const std::string &tok = r.fields[i][k];
                bool hex =
                    is_hex_kind(f.kind) || ((f.kind == TNA_DUMP_ATTR_NS) ||
                                            (f.kind == TNA_DUMP_ATTR_INODE && k != 2 && k != 3));
                values += n == 0 ? "" : ",";
                values +=
                    hex ? std::to_string(std::strtoull(tok.c_str(), nullptr, 16)) : sql_text(tok);
            }
        }
        std::string t = table_of(r.keyword);
        auto c = columns.find(t);
        if (c == columns.end())
            columns[t] = n;
        rows << "INSERT INTO " << t << " VALUES(" << values << ");\n";
    }
    std::ostringstream s;
    s << "BEGIN;\n";
    for (const auto &c : columns) {
        s << "CREATE TABLE " << c.first << "(";
        for (size_t i = 0; i < c.second; ++i)
            s << (i ? "," : "") << "c" << i;
        s << ");\n";
    }
    // The keys the view database keeps unique.
    s << "CREATE UNIQUE INDEX vob_uuid ON vob(c0);\n"
         "CREATE UNIQUE INDEX inode_oid ON inode(c1);\n"
         "CREATE UNIQUE INDEX name_dir ON name(c1, c2);\n"
         "CREATE UNIQUE INDEX element_oid ON vns_element(c1);\n"
         "CREATE INDEX version_oid ON vns_version(c3);\n"
         "CREATE UNIQUE INDEX version_name ON vns_version(c1, c25);\n"
         "CREATE UNIQUE INDEX scope_oid ON lr_scope(c0);\n";
    s << rows.str() << "COMMIT;\n";
    return s.str();
}

struct sqlite_view {
    std::string dir;
    int objects = 0;
};

sqlite_view *sqlite_of(int n)
{
    static std::map<int, sqlite_view *> views;
    auto it = views.find(n);
    if (it != views.end())
        return it->second;
    view &v = view_of(n);
    if (v.parts.empty()) {
        if (!v.dump())
            return nullptr;
        v.parts = view::read_parts();
        view::remove_parts();
    }
    auto *s = new sqlite_view;
    s->dir = v.dir + "/sqlite";
    s->objects = n;
    if (mkdir(s->dir.c_str(), 0700) != 0)
        std::abort();
    std::ofstream(s->dir + "/fill.sql") << sql_of(v.parts);
    if (run({"sqlite3", s->dir + "/view.db"}, nullptr, (s->dir + "/fill.sql").c_str()) != 0)
        return nullptr;
    views[n] = s;
    return s;
}

void BM_sqlite_dump(benchmark::State &state)
{
    if (!have_sqlite3()) {
        state.SkipWithError("no sqlite3 shell");
        return;
    }
    sqlite_view *s = sqlite_of(static_cast<int>(state.range(0)));
    if (s == nullptr) {
        state.SkipWithError("sqlite3 could not load the rows");
        return;
    }
    const std::string out = s->dir + "/dump.sql";
    for (auto _ : state)
        if (run({"sqlite3", s->dir + "/view.db", ".dump"}, out.c_str()) != 0) {
            state.SkipWithError("sqlite3 .dump failed");
            break;
        }
    per_object(state, s->objects);
}

void BM_sqlite_read(benchmark::State &state)
{
    if (!have_sqlite3()) {
        state.SkipWithError("no sqlite3 shell");
        return;
    }
    sqlite_view *s = sqlite_of(static_cast<int>(state.range(0)));
    const std::string dump = s == nullptr ? "" : s->dir + "/dump.sql";
    if (s == nullptr || run({"sqlite3", s->dir + "/view.db", ".dump"}, dump.c_str()) != 0) {
        state.SkipWithError("sqlite3 .dump failed");
        return;
    }
    const std::string target = s->dir + "/new.db";
    for (auto _ : state) {
        state.PauseTiming();
        unlink(target.c_str());
        state.ResumeTiming();
        if (run({"sqlite3", target, ".read " + dump}) != 0) {
            state.SkipWithError("sqlite3 .read failed");
            break;
        }
    }
    per_object(state, s->objects);
}

void sizes(benchmark::internal::Benchmark *b)
{
    b->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
}

BENCHMARK(BM_dump)->Apply(sizes);
BENCHMARK(BM_sqlite_dump)->Apply(sizes);
BENCHMARK(BM_reload)->Apply(sizes);
BENCHMARK(BM_sqlite_read)->Apply(sizes);

} // namespace

int main(int argc, char **argv)
{
    pfm_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    view::leave();
    if (chdir("/") != 0)
        return 1;
    for (const std::string &d : g_made)
        rm_rf(d);
    return 0;
}
