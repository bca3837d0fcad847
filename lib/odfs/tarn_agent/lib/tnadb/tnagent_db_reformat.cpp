// The reformat sequence: the dump program of the stored schema version
// writes the database out, "db" is set aside, the loader reads the dump into
// a fresh database. The state stays `d` from the end of the dump until a load
// has committed, so a crash anywhere in between resumes at the next start.
#include "odfs/tnadb/tnagent_db_reformat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/qvthread.h"
#include "ks/spawn.h"
#include "odfs/tnadb/tnagent_db_dump.h"
#include "odfs/tnadb/tnagent_db_dump_fmt.h"
#include "odfs/tnadb/tnagent_db_load.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_product.h"
#include "tbs/tbs_status.h"
#include "tnadb_private.h"

namespace {

enum { ST_FAIL = 1008, ST_NOTHING_TO_DO = 1013, ST_NO_DUMP = 1052 };
enum { KIND_INFO = 0, KIND_WARN = 4, KIND_ERR = 6 };
// tbs catalogue rows.
enum { TBS_OPEN = 18, TBS_REMOVE = 23, TBS_MKDIR = 26, TBS_BUFFER = 45, TBS_OPERATION = 46, TBS_RENAME = 49 };
// tnagent_db_utls rows.
enum { UTLS_BAD_STATE = 29, UTLS_DUMPING = 39, UTLS_DUMPED = 40, UTLS_LOADED = 42, UTLS_MOVED = 44 };
enum { UTLS_REBUILD_CLOSE = 61 };
// tnagent_orla_db rows.
enum { ORLA_SIGNAL = 47, ORLA_STATUS = 48 };

const char kDb[] = "db";
const char kDumpedSuffix[] = ".dumped";
const char kDamagedSuffix[] = ".damaged";
const char kKeptDir[] = TNA_DB_DUMP_FILE ".kept";
const int kRenameRetries = 2;

struct reformat_seams {
    tarn_db_reformat_fn reformat = nullptr;
    tna_db_reformat_rename_fn rename = fileutl_rename_unique;
    tna_db_reformat_step_fn step = nullptr;
    unsigned rename_wait_ms = 60000;
};
reformat_seams g_seams;
qvthread_mutex_t g_seams_mutex = QVTHREAD_MUTEX_INITIALIZER;

reformat_seams seams()
{
    qvthread_mutex_lock(&g_seams_mutex);
    reformat_seams s = g_seams;
    qvthread_mutex_unlock(&g_seams_mutex);
    return s;
}

template <typename T> T swap_seam(T reformat_seams::*member, T value)
{
    qvthread_mutex_lock(&g_seams_mutex);
    T old = g_seams.*member;
    g_seams.*member = value;
    qvthread_mutex_unlock(&g_seams_mutex);
    return old;
}

const char *errtext(int err) { return tbs_strerror(tbs_errno2status(err)); }

void step(int point)
{
    tna_db_reformat_step_fn fn = seams().step;
    if (fn != nullptr) fn(point);
}

// A dump part: the base name, or the base name, "." and a number.
bool is_dump_part(const char *name)
{
    const size_t n = sizeof TNA_DB_DUMP_FILE - 1;
    if (std::strncmp(name, TNA_DB_DUMP_FILE, n) != 0) return false;
    if (name[n] == '\0') return true;
    if (name[n] != '.' || name[n + 1] == '\0') return false;
    for (const char *p = name + n + 1; *p != '\0'; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

void sync_dir(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd); // the moves are done; a lost sync can only bring back old names
    close(fd);
}

// Moves every dump part already in the view storage directory into a new
// directory of its own before a dump starts: an earlier dump may be the only
// full copy of the database (a load stopped by a bad record), and a partial
// one must not be read as part of the new dump.
int keep_old_parts()
{
    std::vector<std::string> parts;
    DIR *d = opendir(".");
    if (d == nullptr) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPEN, view_home, errtext(errno));
        return ST_FAIL;
    }
    errno = 0;
    while (dirent *e = readdir(d))
        if (is_dump_part(e->d_name)) parts.push_back(e->d_name);
    int err = errno;
    closedir(d);
    if (err != 0) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPEN, view_home, errtext(err));
        return ST_FAIL;
    }
    if (parts.empty()) return 0;
    std::sort(parts.begin(), parts.end());

    char kept[sizeof kKeptDir + 16];
    for (unsigned k = 0;; ++k) {
        if (k == 0)
            std::snprintf(kept, sizeof kept, "%s", kKeptDir);
        else
            std::snprintf(kept, sizeof kept, "%s.%u", kKeptDir, k);
        if (mkdir(kept, 0700) == 0) break;
        if (errno != EEXIST || k == UINT_MAX) {
            imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_MKDIR, kept, errtext(errno));
            return ST_FAIL;
        }
    }
    for (const std::string &part : parts) {
        std::string to = std::string(kept) + "/" + part;
        if (rename(part.c_str(), to.c_str()) != 0) {
            imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_RENAME, part.c_str(), to.c_str(), errtext(errno));
            return ST_FAIL;
        }
        imsg_print(KIND_WARN, tnadb_utls_msgs(), UTLS_MOVED, part.c_str(), to.c_str());
    }
    sync_dir(kept);
    sync_dir(".");
    return 0;
}

// Runs the dump program on the view storage directory and waits for it.
// Only an exit with 0 is a dump; one that says a write was refused gives
// that write's status (tna_db_dump_exit_code), any other failure 1008.
int run_dumper(const char *program)
{
    char home[PATH_MAX];
    if (getcwd(home, sizeof home) == nullptr) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPERATION, "getcwd", errtext(errno));
        return ST_FAIL;
    }
    char name[] = "tarn_dumper";
    char *const argv[] = {name, home, nullptr};
    int status = 0;
    int rc = sysutl_invoke_general_redirect(SYSUTL_INVOKE_ARGV, program, argv, &status);
    if (rc == 0 && status == 0) return 0;
    if (rc > 128 && status != 0)
        imsg_print(KIND_ERR, tnadb_orla_msgs(), ORLA_SIGNAL, program, rc - 128);
    else
        imsg_print(KIND_ERR, tnadb_orla_msgs(), ORLA_STATUS, program, rc == -1 ? status : rc);
    return rc > 0 && status == 0 ? tna_db_dump_exit_status(rc) : ST_FAIL;
}

// Renames "db" to a unique "db.dumped[.N]" (written into aside; empty when
// there is no "db"). A rename that fails for another reason, such as another
// process holding the directory, is tried twice more after a wait.
int set_db_aside(char *aside, size_t size, const char *suffix = kDumpedSuffix)
{
    reformat_seams s = seams();
    const std::string target = std::string(kDb) + suffix;
    for (int attempt = 0;; ++attempt) {
        aside[0] = '\0';
        if (s.rename(kDb, suffix, size, aside) == 0) return 0;
        int err = errno;
        if (err == ENOENT) {
            aside[0] = '\0';
            return 0;
        }
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_RENAME, kDb, target.c_str(), errtext(err));
        if (attempt == kRenameRetries) return ST_FAIL;
        std::this_thread::sleep_for(std::chrono::milliseconds(s.rename_wait_ms));
    }
}

void remove_aside(const std::string &dir)
{
    if (dir.empty()) return;
    if (fileutl_rm(dir.c_str(), FILEUTL_WALK_RECURSIVE) != 0)
        imsg_print(KIND_WARN, tnadb_tbs_msgs(), TBS_REMOVE, dir.c_str(), errtext(errno));
}

// The load with the state at `d`: whatever "db" holds (the database that was
// dumped, or one a crashed load left half done) is set aside first, since
// the loader creates its database in "db".
int load_dump(const char *dumped)
{
    struct stat st;
    if (stat(TNA_DB_DUMP_FILE, &st) != 0) {
        int err = errno;
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPEN, TNA_DB_DUMP_FILE, errtext(err));
        return err == ENOENT ? ST_NO_DUMP : ST_FAIL;
    }
    int rc = tna_db_close_db();
    if (rc != 0) return rc;
    char aside[1024];
    if ((rc = set_db_aside(aside, sizeof aside)) != 0) return rc;
    if (aside[0] != '\0') imsg_print(KIND_WARN, tnadb_utls_msgs(), UTLS_MOVED, kDb, aside);
    step(TNA_DB_REFORMAT_RENAMED);

    tna_db_load_counts counts{};
    rc = tna_db_load_db_counts(&counts);
    if (rc == 0) {
        step(TNA_DB_REFORMAT_LOADED);
        imsg_print(KIND_INFO, tnadb_utls_msgs(), UTLS_LOADED, view_home);
        // Records the loader skipped are still in the parts, which stay; the
        // databases they came from stay with them.
        if (stat(TNA_DB_DUMP_FILE, &st) != 0 && errno == ENOENT) {
            remove_aside(dumped != nullptr ? dumped : "");
            remove_aside(aside);
        }
        return 0;
    }
    // Nothing stays open after a failed load: the view must not run on part
    // of its database. The state is still `d` here, so closing syncs nothing.
    int closed = tna_db_close_db();
    if (counts.error == 0) return rc; // still `d`: the next start loads again
    // A record stopped the load; what came before it is committed and the
    // next start recovers from it. The parts stay and are moved aside then.
    int s = closed != 0 ? closed : tna_db_state_file_open();
    if (s == 0) s = tna_db_state_change('m');
    return s != 0 ? s : rc;
}

} // namespace

unsigned tna_db_reformat_set_rename_wait(unsigned ms) { return swap_seam(&reformat_seams::rename_wait_ms, ms); }

tna_db_reformat_rename_fn tna_db_reformat_set_rename(tna_db_reformat_rename_fn fn)
{
    return swap_seam(&reformat_seams::rename, fn != nullptr ? fn : fileutl_rename_unique);
}

tna_db_reformat_step_fn tna_db_reformat_set_step_hook(tna_db_reformat_step_fn fn)
{
    return swap_seam(&reformat_seams::step, fn);
}

tarn_db_reformat_fn tarn_db_set_reformat(tarn_db_reformat_fn fn) { return swap_seam(&reformat_seams::reformat, fn); }

int tna_db_dump_db(char *dumped, size_t size)
{
    if (size > 0) dumped[0] = '\0';
    int version = 0;
    if (tna_db_read_schema(&version) != 0) return ST_FAIL;
    char leaf[32], program[TBS_PRODUCT_PATH_MAX];
    std::snprintf(leaf, sizeof leaf, "tarn_dumper_%d", version);
    if (tbs_product_server_dir(program, leaf) == nullptr) {
        tbs_log_int_error("tnagent_db_reformat", tnadb_tbs_msgs(), TBS_BUFFER, __FILE__, __LINE__, nullptr);
        return ST_FAIL;
    }
    imsg_print(KIND_WARN, tnadb_utls_msgs(), UTLS_DUMPING, view_home);
    // The dump program opens the database itself, under its lock.
    int rc = tna_db_close_db();
    if (rc == 0) rc = tna_db_state_file_open();
    if (rc == 0) rc = keep_old_parts();
    if (rc == 0) rc = run_dumper(program);
    if (rc != 0) return rc;
    struct stat st;
    if (stat(TNA_DB_DUMP_FILE, &st) != 0) {
        // An exit with 0 that left no dump is no dump.
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPEN, TNA_DB_DUMP_FILE, errtext(errno));
        return ST_FAIL;
    }
    step(TNA_DB_REFORMAT_DUMPED);
    // From here on the dump is what the next start loads.
    if ((rc = tna_db_state_change('d')) != 0) return rc;
    step(TNA_DB_REFORMAT_STATE_D);
    char aside[1024];
    if ((rc = set_db_aside(aside, sizeof aside)) != 0) return rc;
    if (size > 0) std::snprintf(dumped, size, "%s", aside);
    imsg_print(KIND_WARN, tnadb_utls_msgs(), UTLS_DUMPED, view_home, aside);
    return 0;
}

int tna_db_rebuild_db(char *kept, size_t size)
{
    // The old files are not read again: a close that fails on them (a
    // damaged page it writes back, a log it cannot end) still lets the fresh
    // database take their place, and says why.
    int closed = tna_db_close_db();
    if (closed != 0) imsg_print(KIND_WARN, tnadb_utls_msgs(), UTLS_REBUILD_CLOSE, view_home, tbs_strerror(closed));
    int rc = tna_db_state_file_open();
    char aside[1024];
    if (rc == 0) rc = set_db_aside(aside, sizeof aside, kDamagedSuffix);
    if (rc != 0) return rc;
    // A new database, as a new view's start makes it.
    if ((rc = tna_db_state_change('n')) != 0) return rc;
    int created = 0;
    if ((rc = tarn_db_open_by_state(&created)) != 0) return rc;
    if (aside[0] != '\0') imsg_print(KIND_WARN, tnadb_utls_msgs(), UTLS_MOVED, kDb, aside);
    if (kept != nullptr && size > 0)
        std::snprintf(kept, size, "%s", aside);
    else
        remove_aside(aside);
    return 0;
}

int tarn_db_reformat(int force)
{
    tarn_db_reformat_fn seam = seams().reformat;
    if (seam != nullptr) return seam(force);
    int rc = 0;
    switch (db_state[0]) {
    case 'm':
        if ((rc = tna_db_state_purify()) != 0) return rc;
        [[fallthrough]];
    case 'i':
    case 'n':
        if (!force) return ST_NOTHING_TO_DO;
        [[fallthrough]];
    case 0:
    case 'r': {
        char dumped[1024];
        if ((rc = tna_db_dump_db(dumped, sizeof dumped)) != 0) return rc;
        return load_dump(dumped);
    }
    case 'd':
        return load_dump(nullptr);
    default:
        tbs_log_int_error("tnagent_db_utls", tnadb_utls_msgs(), UTLS_BAD_STATE, __FILE__, __LINE__, nullptr,
                          db_state[0]);
        return ST_FAIL;
    }
}
