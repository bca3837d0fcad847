// A benchmark's view database made without the product's registry: the
// dictionary comes from the build's bin/ directory, next to the benchmark's
// own directory.
#ifndef KORVID_BENCH_VIEW_DB_H
#define KORVID_BENCH_VIEW_DB_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"

namespace bench_view_db {

// The build's bin/ directory, with a trailing slash.
inline std::string bin_dir()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        std::abort();
    self[n] = 0;
    std::string p = self;
    p = p.substr(0, p.rfind('/'));
    return p.substr(0, p.rfind('/')) + "/bin/";
}

inline void copy(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    if (!in || !out)
        std::abort();
}

// Makes an empty view database in the working directory and leaves it open
// (the process's one open view database); aborts, naming the benchmark, when
// a step fails.
inline void create_here(const char *bench)
{
    auto check = [bench](int rc) {
        if (rc != 0) {
            std::fprintf(stderr, "%s: setup step failed: %d\n", bench, rc);
            std::abort();
        }
    };
    if (mkdir(".s", 0777) != 0)
        std::abort();
    check(tna_db_state_file_open());
    check(tna_db_mkdb_dir());
    copy(bin_dir() + "tarn_db.dbd", "db/tarn_db.dbd");
    copy(bin_dir() + "tarn_db_schema_version", "db/tarn_db_schema_version");
    check(tna_db_open_db(0, 4096));
    check(tna_db_init_db());
    check(tna_db_state_change('m'));
}

} // namespace bench_view_db

#endif
