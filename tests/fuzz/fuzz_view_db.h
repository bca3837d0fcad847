// A fuzz target's view database, created once per process in a scratch
// directory: messages suppressed, the registry and the product home (the
// build directory, whose bin/ holds the dictionary) set, and the database
// closed at exit before the directory goes.
#ifndef KORVID_FUZZ_VIEW_DB_H
#define KORVID_FUZZ_VIEW_DB_H

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "nt/ntregy.h"
#include "odfs/tnadb/tnagent_orla_utls.h"

namespace fuzz_view_db {

inline void close_db()
{
    tna_db_close_db();
    tna_db_state_file_close();
    (void)!chdir("/");
}

// Creates the database in a new scratch directory named after tag, which
// becomes the working directory; aborts when anything fails.
inline void create(const char *tag, const char *build_dir)
{
    pfm_init();
    imsg_append_proc_t procs[IMSG_NKINDS];
    for (auto &p : procs) p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_NKINDS, nullptr);
    const std::string dir = fuzz_scratch::dir(tag);
    if (chdir(dir.c_str()) != 0) std::abort();
    std::atexit(close_db);
    setenv("KORVID_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
    if (ntregy_set_param(NTREGY_ProductHome, build_dir, nullptr) != 0) std::abort();
    if (mkdir(".s", 0777) != 0) std::abort();
    int created = 0;
    if (tarn_db_init(&created) != 0 || created != 1) std::abort();
}

} // namespace fuzz_view_db

#endif
