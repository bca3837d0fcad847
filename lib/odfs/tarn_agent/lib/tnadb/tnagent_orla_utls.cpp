// The view database's life: state file, open by state, transactions under the
// view-database mutex, the state sync timer, close, and engine failures.
#include "odfs/tnadb/tnagent_orla_utls.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/d_api.h"
#include "dbengine/eng_aux.h"
#include "dbengine/eng_dict.h"
#include "dbengine/eng_dio.h"
#include "dbengine/eng_io.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "ks/rt.h"
#include "ks/stg.h"
#include "odfs/tnadb/tarn_storage.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_product.h"
#include "tbs/tbs_status.h"
#include "tnadb_private.h"

static void (*const tnadb_tls_cleanups[])(struct tnadb_tls *) = {NULL};
TLS_IMPL_DEFINE(tnadb, struct tnadb_tls, tnadb_tls_cleanups)

char db_state[4];
DB_TASK_S view_db_task;
int db_cr_file_fd = -1;
db_trans_state tna_orla_db_trans_state = DB_TRANS_NULL;
const char *view_home = ".";

namespace {

const char kStateFile[] = "tarn_db.state";
const char kNewDb[] = ".new_db";
const char kCrsFile[] = ".s/tarn_db.crs_file";
const char kDbName[] = "tarn_db";

enum { ST_FAIL = 1008, ST_RECOVER = 1022, ST_REFORMAT = 1023, ST_STALE = 1087 };
enum { KIND_INFO = 0, KIND_WARN = 4, KIND_ERR = 6 };

// tbs catalogue rows.
enum {
    TBS_OPEN = 18, TBS_CLOSE = 19, TBS_READ = 20, TBS_WRITE = 21, TBS_REMOVE = 23, TBS_COPY = 24,
    TBS_ACCESS = 25, TBS_MKDIR = 26, TBS_BUFFER = 45, TBS_OPERATION = 46, TBS_CHMOD = 50, TBS_CREATE = 93
};

// Everything the view-database mutex guards.
struct db_life {
    FILE *state_fp = nullptr;
    rt_event *timer = nullptr;
    bool written = false;
    bool open = false;
    int last_open = 0;
    int dir_lock_fd = -1; // advisory lock on "db" while open
    tna_db_engine_open_fn engine_open = d_open;
    // The held file found with a second name, or without any (relative to
    // the storage), for as long as it is so: writes are refused meanwhile,
    // said once. shared_err: EMLINK (a second name) or ENOENT (none).
    std::string shared;
    int shared_err = 0;
    // When the held files were last found unshared (steady clock, ms).
    long long files_looked_at = 0;
    // The last of the database's own names (relative to the storage) that
    // an open refused while the database was made ready, and its errno:
    // what a failed start names. Kept until the next start.
    std::string refused;
    int refused_err = 0;
    // The start found a page that fails its check: writes are refused as
    // damage until the database is made again.
    bool damaged = false;
    // The damaged file the last start found (relative to the storage) and
    // what is wrong with it: what the start names. Kept until the next start.
    std::string damage_file;
    std::string damage_why;
    // The open is of a database that was made: each of its data and key
    // files must be there, as long as what it holds.
    bool check_made = false;
    // Opened for reading only (tna_db_open_for_reading): the engine writes
    // none of its files and write transactions are refused.
    bool read_only = false;
    // Opened for reading only because the start's recovery could not be
    // written: the refused write's status, which writes answer.
    int unwritten = 0;
    // Held as evidence (tna_db_hold_as_evidence: kEvidence), writes of all
    // refused; held by a thread (tna_db_hold_for_this_thread: kThread,
    // holder), writes of every other thread refused. Read without the mutex
    // by the lookups' offline test: one load when not held.
    std::atomic<int> held{0};
    std::atomic<std::thread::id> holder{std::thread::id()};
    // The hold by a thread now (0: none); the last one given.
    std::atomic<unsigned> hold_token{0};
    std::atomic<unsigned> last_token{0};
    // Moves at every write transaction's start and end and at every open,
    // close and initialisation: what a read transaction reads is what it
    // read before while it has not moved (tna_db_read_epoch). Never 0.
    std::atomic<unsigned> epoch{1};
};
db_life g;
qvthread_mutex_t g_mutex = QVTHREAD_MUTEX_INITIALIZER;

void move_epoch()
{
    if (g.epoch.fetch_add(1) + 1 == 0) g.epoch.fetch_add(1);
}

void lock() { qvthread_mutex_lock(&g_mutex); }
void unlock() { qvthread_mutex_unlock(&g_mutex); }

const char *errtext(int err) { return tbs_strerror(tbs_errno2status(err)); }

// The engine's own lines go to the message log (standard error until the
// agent opens its log), never to standard output.
void engine_err_hook(int code, const char *text)
{
    imsg_print(KIND_ERR, tnadb_orla_msgs(), 26, "engine", kDbName, code, text);
}
void note_damage(const char *file, const char *why)
{
    lock();
    if (g.damage_file.empty()) {
        g.damage_file = file;
        g.damage_why = why;
    }
    unlock();
}
void engine_msg_hook(const char *line)
{
    // The run loop's catalogue has the plain "%s" row; the prefix names us.
    imsg_print_shared(KIND_WARN, "tnagent_orla_db", _rt_ks_msg_table_adr(), 0, line);
}

void schedule_sync()
{
    if (g.timer == nullptr) g.timer = rt_sched(tna_db_state_sync_timer, nullptr, 10);
}

// Takes the advisory lock that keeps a second process off the database.
int lock_db_dir()
{
    // Never a link: the database must be the storage's own directory.
    int fd = open("db", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        tna_db_note_refused_open("db", errno);
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_ACCESS, "db", errtext(errno));
        return ST_FAIL;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        imsg_print(KIND_ERR, tnadb_orla_msgs(), 26, "D_OPEN", kDbName, S_DBLACCESS,
                   err == EWOULDBLOCK ? "database in use by another process" : errtext(err));
        return ST_FAIL;
    }
    g.dir_lock_fd = fd;
    return 0;
}

void unlock_db_dir()
{
    if (g.dir_lock_fd >= 0) {
        close(g.dir_lock_fd);
        g.dir_lock_fd = -1;
    }
}

int sync_path(const char *path)
{
    int fd = eio_open_own(path, O_RDONLY, 0);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

// The storage's own files are opened only by their own name: a link put in
// their place is refused (ELOOP), so that nothing is written through it.
int open_side_fd(const char *path, int create, mode_t mode)
{
    return eio_open_own(path, O_RDWR | create, mode);
}

// Whether [offset, offset + length) lies inside the crs file.
bool within_crs_file(uint32_t offset, uint32_t length)
{
    struct stat st;
    if (db_cr_file_fd < 0 || fstat(db_cr_file_fd, &st) != 0) return false;
    return static_cast<uint64_t>(offset) + length <= static_cast<uint64_t>(st.st_size);
}

// How the name of a held file stands: 0 while it is the file's one name,
// EMLINK when the file has a second (a copy made of hard links shares it),
// ENOENT when it has none left (renamed over or removed while held).
int held_name(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_nlink == 1) return 0;
    return st.st_nlink == 0 ? ENOENT : EMLINK;
}

// A held file with a second name: nothing may be written into it, or the
// copy that shares it changes. A held file without a name: what is written
// into it is lost. The first time (and for each other file) it is said in
// the log; the refusal's status.
int refuse_shared(const char *name, int err)
{
    if (g.shared != name || g.shared_err != err) {
        g.shared = name;
        g.shared_err = err;
        const std::string path = std::string(view_home != nullptr ? view_home : ".") + "/" + name;
        const int row = err == ENOENT ? int(TNA_DB_ROW_NAME_LOST) : int(TNA_DB_ROW_SHARED_WITH_COPY);
        imsg_print(KIND_ERR, tnadb_utls_msgs(), row, path.c_str());
    }
    return err == ENOENT ? TBS_ST_ENOENT : TBS_ST_EMLINK;
}

int state_file_name() { return g.state_fp != nullptr ? held_name(fileno(g.state_fp)) : 0; }

// A copy made of hard links while the view is served shares the files the
// database holds open: before a write transaction writes anything, the held
// files (the state file first) are looked at with an fstat each; reads go
// on. A look costs more than a small transaction, so a write transaction
// looks only when the last look is a tenth of a second old (or a file was
// found shared, until it is not): a copy made meanwhile may still take the
// writes of that tenth of a second, never more. now: look whatever the
// time. 0, or TBS_ST_EMLINK (TBS_ST_ENOENT for a file without a name) with
// the file named; once none is shared, writes go on again.
int refuse_shared_files(bool now)
{
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    if (!now && g.shared.empty() && ms - g.files_looked_at < 100)
        return 0;
    char name[1024] = "";
    int err;
    if ((err = state_file_name()) != 0)
        return refuse_shared(kStateFile, err);
    if ((err = held_name(db_cr_file_fd)) != 0)
        return refuse_shared(kCrsFile, err);
    if ((err = d_sharedfile(name, sizeof name, &view_db_task)) != 0)
        return refuse_shared(name, err);
    g.files_looked_at = ms;
    if (!g.shared.empty()) {
        imsg_print(KIND_INFO, "\"%s/%s\" has no second name any more: the view database is written again.\n", -1,
                   view_home != nullptr ? view_home : ".", g.shared.c_str());
        g.shared.clear();
    }
    return 0;
}

void release_trans(bool enable_exit)
{
    if (tna_orla_db_trans_state == DB_TRANS_WRITE) move_epoch();
    tnadb_tls_get()->tls_db_trans_state = DB_TRANS_NULL;
    tna_orla_db_trans_state = DB_TRANS_NULL;
    unlock();
    if (enable_exit) pfm_enable();
}

} // namespace

FILE *tna_db_fopen_own(const char *path, int flags, mode_t mode, const char *fmode)
{
    int fd = eio_open_own(path, flags, mode);
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, fmode);
    if (fp == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return fp;
}

const imsg_msg_table *tnadb_utls_msgs(void) { return _tnagent_db_utls_tnadb_msg_table_adr(); }
const imsg_msg_table *tnadb_orla_msgs(void) { return _tnagent_orla_db_tnadb_msg_table_adr(); }
// The tbs rows the view database prints ("Unable to open file" and the rest)
// are those of the library's command catalogue.
const imsg_msg_table *tnadb_tbs_msgs(void) { return _tbs_cmsg_tbs_msg_table_adr(); }

int tna_orla_err(const char *operation, const char *object, int engine_status_code)
{
    int err = errno;
    if (err == ENOENT) {
        if (std::strcmp(object, kDbName) == 0)
            imsg_print(KIND_ERR, tnadb_orla_msgs(), 85, operation);
        else
            imsg_print(KIND_ERR, tnadb_orla_msgs(), 86, object, operation);
    } else {
        imsg_print(KIND_ERR, tnadb_orla_msgs(), 26, operation, object, engine_status_code, errtext(err));
    }
    return ST_FAIL;
}

uint32_t tna_db_hash_name(const char *name)
{
    uint32_t h = 0;
    for (const char *p = name; *p != '\0'; ++p)
        h = ((h << 5) | (h >> 27)) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return h;
}

int tna_db_sync_side_files(void)
{
    int rc = 0;
    if (db_cr_file_fd >= 0 && fsync(db_cr_file_fd) != 0) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_WRITE, kCrsFile, errtext(errno));
        rc = ST_FAIL;
    }
    if (sync_path("db/orla.taf") != 0) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_WRITE, "db/orla.taf", errtext(errno));
        rc = ST_FAIL;
    }
    // The engine's transaction log is named after the user: every "*.log" of "db".
    DIR *d = opendir("db");
    if (d != nullptr) {
        while (struct dirent *e = readdir(d)) {
            size_t n = std::strlen(e->d_name);
            if (n < 5 || std::strcmp(e->d_name + n - 4, ".log") != 0) continue;
            char path[1024];
            if (std::snprintf(path, sizeof path, "db/%s", e->d_name) >= static_cast<int>(sizeof path)) continue;
            if (sync_path(path) != 0) {
                imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_WRITE, path, errtext(errno));
                rc = ST_FAIL;
            }
        }
        closedir(d);
    }
    return rc;
}

// ---------------------------------------------------------------- state file

int tna_db_state_change(int letter)
{
    lock();
    if (letter == 0) {
        db_state[0] = 0;
        unlock();
        return 0;
    }
    // Nor is the state file written while a copy shares it: it keeps what
    // it says, and a start after the copy went recovers from that. Nor once
    // it lost its name: the letter would be lost.
    if (int err = state_file_name()) {
        int rc = refuse_shared(kStateFile, err);
        unlock();
        return rc;
    }
    FILE *fp = g.state_fp;
    bool ok = fp != nullptr && std::fseek(fp, 0, SEEK_SET) == 0 && std::fprintf(fp, "%c\n", letter) == 2 &&
              std::fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    if (!ok) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_WRITE, kStateFile, errtext(fp == nullptr ? EBADF : errno));
        unlock();
        return ST_FAIL;
    }
    db_state[0] = static_cast<char>(letter);
    db_state[1] = 0;
    if (letter == 'm') schedule_sync();
    unlock();
    return 0;
}

int tna_db_state_file_open(void)
{
    lock();
    int rc = 0;
    if (g.state_fp == nullptr) {
        g.state_fp = tna_db_fopen_own(kStateFile, O_RDWR, 0666, "r+");
        if (g.state_fp == nullptr) {
            if (errno != ENOENT) {
                tna_db_note_refused_open(kStateFile, errno);
                imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPEN, kStateFile, errtext(errno));
                unlock();
                return ST_FAIL;
            }
            g.state_fp = tna_db_fopen_own(kStateFile, O_RDWR | O_CREAT | O_EXCL, 0666, "r+");
            if (g.state_fp == nullptr) {
                tna_db_note_refused_open(kStateFile, errno);
                imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPEN, kStateFile, errtext(errno));
                unlock();
                return ST_FAIL;
            }
            rc = tna_db_state_change('n') == 0 ? 0 : ST_FAIL;
            unlock();
            return rc;
        }
    }
    char line[3] = {0, 0, 0};
    std::clearerr(g.state_fp);
    if (std::fseek(g.state_fp, 0, SEEK_SET) != 0 || std::fgets(line, sizeof line, g.state_fp) == nullptr ||
        line[0] == '\n') {
        if (std::ferror(g.state_fp)) imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_READ, kStateFile, errtext(errno));
        rc = tna_db_state_change(0);
    } else {
        db_state[0] = line[0];
        db_state[1] = 0;
    }
    if (rc == 0 && db_state[0] == 'm') schedule_sync();
    unlock();
    return rc;
}

int tna_db_state_file_close(void)
{
    lock();
    int rc = 0;
    if (g.state_fp != nullptr) {
        if (std::fclose(g.state_fp) != 0) {
            imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_CLOSE, kStateFile, errtext(errno));
            rc = ST_FAIL;
        }
        g.state_fp = nullptr;
    }
    if (g.timer != nullptr) {
        rt_unsched(g.timer);
        g.timer = nullptr;
    }
    unlock();
    return rc;
}

int tna_db_state_purify(void)
{
    lock();
    int rc = 0;
    if (db_state[0] == 'm') {
        int s = d_syncfiles(&view_db_task);
        if (s != 0)
            rc = tna_orla_err("D_SYNCFILES", kDbName, s);
        else if ((rc = tna_db_sync_side_files()) == 0)
            rc = tna_db_state_change('i');
    }
    unlock();
    return rc;
}

void tna_db_state_sync_timer(void *)
{
    lock();
    g.timer = nullptr;
    if (!g.written) {
        int rc = tna_db_state_purify();
        if (rc == 0) {
            unlock();
            return;
        }
        // A copy sharing the state file was named once already; the sync
        // runs again after it went.
        if (rc != TBS_ST_EMLINK)
            imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPERATION, "tna_db_state_purify", tbs_strerror(rc));
    }
    g.written = false;
    schedule_sync();
    unlock();
}

int tna_db_state_sync_scheduled(void)
{
    lock();
    int on = g.timer != nullptr;
    unlock();
    return on;
}

// ------------------------------------------------------------ database files

int tna_db_cache_pages(int requested)
{
    const char *v = std::getenv("QVEL_VIEW_CACHE_SIZE_EV");
    if (v == nullptr || *v == '\0') return requested;
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(v, &end, 10);
    if (*end != '\0' || errno != 0) return requested;
    if (n < 64) return 64;
    if (n > 32766) return 32766;
    return static_cast<int>(n);
}

namespace {

// The version a schema file holds: one decimal number, as the product's file
// has it ("1\n"), with nothing but blanks and line ends around it. Anything
// else is no version, whatever number it begins with.
bool parse_schema_version(const char *text, size_t size, int *version)
{
    size_t i = 0;
    auto blank = [&](size_t at) {
        return text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r';
    };
    while (i < size && blank(i)) ++i;
    long long n = 0;
    const size_t digits = i;
    for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + (text[i] - '0');
        if (n > INT_MAX) return false;
    }
    if (i == digits) return false;
    while (i < size && blank(i)) ++i;
    if (i != size) return false;
    *version = static_cast<int>(n);
    return true;
}

} // namespace

int tna_db_read_schema(int *version)
{
    char path[1024];
    if (std::snprintf(path, sizeof path, "db/%s", "tarn_db_schema_version") >= static_cast<int>(sizeof path)) {
        tbs_log_int_error("tnagent_orla_utls", tnadb_tbs_msgs(), TBS_BUFFER, __FILE__, __LINE__, nullptr);
        return ST_FAIL;
    }
    // The version a link names is no version of this database.
    FILE *fp = tna_db_fopen_own(path, O_RDONLY | O_NONBLOCK, 0, "r");
    if (fp == nullptr) {
        int err = errno;
        tna_db_note_refused_open(path, err);
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPEN, path, errtext(err));
        return tbs_errno2status(err);
    }
    // Every open of the database, and the dump a reformat runs, takes the
    // version from here: a file that reads but holds no version is damaged,
    // also when it begins with digits (a number followed by other bytes
    // would name another schema and send the database to its dump program).
    // One that does not read is out of reach, which a new database would
    // not mend.
    char text[64];
    const size_t got = std::fread(text, 1, sizeof text, fp);
    int rc = 0;
    if (std::ferror(fp)) {
        const int err = errno;
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_READ, path, errtext(err));
        rc = tbs_errno2status(err);
    } else if (got == sizeof text || !parse_schema_version(text, got, version)) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_READ, path,
                   "it holds no schema version: the file is damaged");
        note_damage(path, "it holds no schema version");
        rc = ST_STALE;
    }
    if (std::fclose(fp) != 0 && rc == 0) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_CLOSE, path, errtext(errno));
        rc = 1001;
    }
    return rc;
}

namespace {

// The dictionary of a database of this schema version is the one the
// schema table builds, byte for byte: any other is a damaged file (a name,
// a size or an offset the engine's own checks cannot tell from a true one,
// such as a data file's name, which leaves the real file unread). A file
// that cannot be read is left to the engine's open, which says why.
int check_dictionary(void)
{
    const char path[] = "db/tarn_db.dbd";
    int fd = eio_open_own(path, O_RDONLY, 0);
    if (fd < 0) return 0;
    std::vector<unsigned char> stored;
    unsigned char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            if (n < 0) return 0;
            break;
        }
        stored.insert(stored.end(), buf, buf + n);
    }
    dict_image img;
    std::vector<unsigned char> built;
    if (tna_db_schema_build(&img) != 0 || dict_write_image(img, &built) != 0) return 0;
    if (stored == built) return 0;
    imsg_print(KIND_ERR, tnadb_orla_msgs(), 26, "dictionary check", path, S_INCOMPAT,
               "not the dictionary of its schema version");
    note_damage(path, "it is not the dictionary of its schema version");
    return ST_STALE;
}

// A database that was made has each of its data and key files, each at
// least as long as the pages its header says are in use: a file that is
// gone or cut short is damage (a write would make it again, empty or
// short, and lose what it held without a word). A file that cannot be
// looked at is left to the engine's open, which says why. Whether damage
// was found (and noted).
bool made_files_damaged(void)
{
    dict_image img;
    if (tna_db_schema_build(&img) != 0) return false;
    for (const file_entry &f : img.files) {
        if ((f.type != 'd' && f.type != 'k') || f.page_size <= 0) continue;
        std::string name = f.name;
        name = "db/" + name.substr(name.rfind('/') + 1);
        const int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) continue;
            imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPEN, name.c_str(), "it is missing: the database is damaged");
            note_damage(name.c_str(), "it is missing");
            return true;
        }
        struct stat st;
        unsigned char head[PGZEROSZ];
        const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        const ssize_t n = regular ? pread(fd, head, sizeof head, 0) : -1;
        close(fd);
        if (!regular || n < 0) continue;
        page_zero z;
        long long in_use = 0; // pages, page zero included
        if (n == static_cast<ssize_t>(sizeof head) &&
            dict_zero_check(head, sizeof head, f.type, f.page_size, f.slots, &z) == S_OKAY)
            in_use = 1 + static_cast<long long>(dio_pages_in_use(f.type, f.slots, z.next));
        if (in_use > 0 && st.st_size >= in_use * f.page_size) continue;
        const char *why = in_use > 0 ? "it is shorter than the pages it holds" : "its header does not read";
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_READ, name.c_str(),
                   (std::string(why) + ": the database is damaged").c_str());
        note_damage(name.c_str(), why);
        return true;
    }
    return false;
}

// A database that was made has its schema version file and its dictionary:
// one that is gone is damage (nothing makes it again but a new database),
// not a file out of reach. Whether one is gone (and noted).
bool made_schema_missing(void)
{
    // "db" refused (a link, no directory) is the open's to name.
    struct stat dir;
    if (lstat("db", &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
    for (const char *path : {"db/tarn_db_schema_version", "db/tarn_db.dbd"}) {
        struct stat st;
        if (lstat(path, &st) == 0 || errno != ENOENT) continue;
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPEN, path, "it is missing: the database is damaged");
        note_damage(path, "it is missing");
        return true;
    }
    return false;
}

} // namespace

int tna_db_open_db(int quiet_schema, int cache_pages)
{
    int pages = tna_db_cache_pages(cache_pages);
    lock();
    int rc = 0;
    if (!g.open) {
        int version = 0;
        if (g.check_made && made_schema_missing()) rc = ST_STALE;
        if (rc == 0) rc = tna_db_read_schema(&version);
        if (rc == 0 && version != TNA_DB_SCHEMA_VERSION) {
            if (!quiet_schema) imsg_print(KIND_ERR, tnadb_orla_msgs(), 9, version, TNA_DB_SCHEMA_VERSION);
            rc = ST_REFORMAT;
        }
        if (rc == 0) rc = check_dictionary();
        if (rc == 0) rc = lock_db_dir();
        bool task = false;
        if (rc == 0) {
            int s = d_opentask(&view_db_task);
            if (s != 0)
                rc = tna_orla_err("D_OPENTASK", kDbName, s);
            else
                task = true;
        }
        if (rc == 0 && g.read_only) d_on_opt(OPT_READONLY, &view_db_task);
        if (rc == 0) {
            d_seterrhook(engine_err_hook, &view_db_task);
            engine_set_message_hook(engine_msg_hook);
            int s = d_dbwdir("db", &view_db_task);
            if (s != 0) rc = tna_orla_err("D_DBWDIR", kDbName, s);
        }
        while (rc == 0) {
            int s = d_setpages(pages - 4, 4, &view_db_task);
            if (s != 0) {
                rc = tna_orla_err("D_SETPAGES", kDbName, s);
                break;
            }
            s = g.engine_open(kDbName, "o", &view_db_task);
            // Every page in use is read once at the start: damage anywhere
            // is found here, not by the one read that happens to meet it.
            // The database stays open for what can still be read of it (a
            // Restore carries the view's own state over) and takes no writes.
            // A file header that does not hold together (a slot count past
            // the file, a broken free chain) is damage too; a read that
            // fails is not.
            g.damaged = s == 0 && g.check_made && made_files_damaged();
            if (s == 0 && !g.damaged && (s = d_checkpages(&view_db_task, CURR_DB)) != 0) {
                if (s != S_BADPAGE && s != S_SYSERR) {
                    rc = tna_orla_err("D_CHECKPAGES", kDbName, s);
                    d_close(&view_db_task);
                    break;
                }
                g.damaged = true;
                s = 0;
            }
            // The open and the check read pages: the file of one that failed
            // its check is what the start names.
            char bad[1024] = "";
            if (d_badpage(bad, sizeof bad, &view_db_task) != 0) note_damage(bad, "a page of it fails its check");
            if (s == 0) break;
            // Out of memory: try a smaller cache while it stays useful.
            if (s == S_NOMEMORY && pages / 2 >= 64) {
                pages /= 2;
                continue;
            }
            // The engine kept the file it could not open, if that was it.
            char name[1024] = "";
            const int err = d_openfailure(name, sizeof name, &view_db_task);
            if (err != 0) tna_db_note_refused_open(name, err);
            rc = tna_orla_err("D_OPEN", kDbName, s);
            // A dictionary that does not read as one, once the schema's
            // version matched, an activity file whose bytes do not read as
            // one, or a log it names whose commit cannot be completed (the
            // log damaged or gone, or a file it names gone), is damage, not
            // a file out of reach (which the engine named above): a new
            // database mends it.
            if (s == S_BADTAF) {
                imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_READ, "db/orla.taf",
                           "it does not read as the database's activity file: the file is damaged");
                note_damage("db/orla.taf", "it does not read as the database's activity file");
            }
            if (s == S_BADLOG) {
                imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_READ, "db/orla.log",
                           "the commit db/orla.taf names cannot be completed from this transaction log: the "
                           "database is damaged");
                note_damage("db/orla.log", "the commit db/orla.taf names cannot be completed from it");
            }
            if (s == S_INCOMPAT) note_damage("db/tarn_db.dbd", "it does not read as the database's dictionary");
            if (s == S_INCOMPAT || s == S_BADTAF || s == S_BADLOG) rc = ST_STALE;
        }
        if (rc == 0) {
            if (std::getenv("QUORVEL_ZFS_OPTIMIZATION") != nullptr) {
                d_off_opt(OPT_TRLOGGING, &view_db_task);
                d_on_opt(OPT_SYNCFILES, &view_db_task);
            }
            g.open = true;
            move_epoch();
        } else {
            if (task) d_closetask(&view_db_task);
            unlock_db_dir();
        }
    }
    if (rc == 0 && db_cr_file_fd == -1) {
        db_cr_file_fd = open_side_fd(kCrsFile, O_CREAT, 0700);
        if (db_cr_file_fd < 0) {
            tna_db_note_refused_open(kCrsFile, errno);
            imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPEN, kCrsFile, errtext(errno));
            rc = ST_FAIL;
        }
    }
    g.last_open = rc;
    unlock();
    return rc;
}

namespace {

// Closes the database and the side files; *closed tells whether a
// database was open (a second close, such as the exit hook's after the
// view's own, finds nothing to close).
int close_db(bool *closed)
{
    lock();
    if (closed != nullptr) *closed = g.open;
    int rc = 0;
    auto keep = [&rc](int s) {
        if (s != 0 && rc == 0) rc = s;
    };
    if (g.open) {
        if (db_state[0] == 'm' && !g.read_only) {
            int s = d_syncfiles(&view_db_task);
            if (s != 0) {
                keep(tna_orla_err("D_SYNCFILES", kDbName, s));
            } else {
                int side = tna_db_sync_side_files();
                keep(side);
                // A state file without a name takes no letter (it is said),
                // and a close is none the worse for it.
                if (side == 0) {
                    int s = tna_db_state_change('i');
                    if (s != TBS_ST_ENOENT) keep(s);
                }
            }
        }
        keep(tna_db_state_file_close());
        int s = d_close(&view_db_task);
        if (s != 0) keep(tna_orla_err("D_CLOSE", kDbName, s));
        s = d_closetask(&view_db_task);
        if (s != 0) keep(tna_orla_err("D_CLOSETASK", kDbName, s));
        g.open = false;
        move_epoch();
        unlock_db_dir();
    }
    if (db_cr_file_fd != -1) {
        if (close(db_cr_file_fd) != 0) {
            imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_CLOSE, "tarn_db.crs_file", errtext(errno));
            keep(ST_FAIL);
        }
        db_cr_file_fd = -1;
    }
    g.last_open = 0;
    g.damaged = false;
    g.read_only = false;
    g.unwritten = 0;
    g.shared.clear();
    g.shared_err = 0;
    unlock();
    return rc;
}

} // namespace

int tna_db_open_made_db(int quiet_schema, int cache_pages)
{
    lock();
    g.check_made = true;
    unlock();
    const int rc = tna_db_open_db(quiet_schema, cache_pages);
    lock();
    g.check_made = false;
    unlock();
    return rc;
}

int tna_db_close_db(void) { return close_db(nullptr); }

int tna_db_open_for_reading(void)
{
    lock();
    if (g.open) {
        unlock();
        return 0;
    }
    g.read_only = true;
    unlock();
    const int rc = tna_db_open_db(1, 512);
    lock();
    if (rc != 0) g.read_only = false;
    unlock();
    return rc;
}

bool tna_db_is_open(void)
{
    lock();
    const bool open = g.open;
    unlock();
    return open;
}

bool tna_db_is_read_only(void)
{
    lock();
    const bool read_only = g.open && g.read_only;
    unlock();
    return read_only;
}

bool tna_db_found_damaged(void)
{
    lock();
    const bool damaged = g.open && g.damaged;
    unlock();
    return damaged;
}

int tna_db_start_damage(char *path, size_t size, char *why, size_t why_size)
{
    lock();
    const bool damaged = g.open ? g.damaged : g.last_open == ST_STALE;
    const std::string file = g.damage_file.empty() ? std::string("db") : g.damage_file;
    const std::string what = g.damage_why.empty() ? std::string("it does not read as it was written") : g.damage_why;
    unlock();
    if (!damaged) return 0;
    if (size > 0) std::snprintf(path, size, "%s", file.c_str());
    if (why_size > 0) std::snprintf(why, why_size, "%s", what.c_str());
    return 1;
}

int tna_db_start_unwritten(void)
{
    lock();
    const int status = g.open && !g.damaged ? g.unwritten : 0;
    unlock();
    return status;
}

int tna_db_mkdb_dir(void)
{
    struct stat st;
    if (stat("db", &st) == 0) return 0;
    if (errno != ENOENT) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_ACCESS, "db", errtext(errno));
        return ST_FAIL;
    }
    if (mkdir("db", 0777) != 0) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_MKDIR, "db", errtext(errno));
        return ST_FAIL;
    }
    return 0;
}

namespace {

// Copies the product's file src to leaf in the database directory dbfd,
// replaced whole beneath that directory: whatever held the name (a link, a
// pipe, a file with a second name) is replaced, never written through. Its
// times go with it. 0, or an errno value.
int copy_into_db(int dbfd, const char *src, const char *leaf)
{
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st;
    int err = fstat(in, &st) != 0 ? errno : 0;
    std::string bytes;
    char buf[65536];
    while (err == 0) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n > 0)
            bytes.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            err = errno;
    }
    close(in);
    const std::string tmp = std::string(leaf) + ".tmp";
    if (err == 0)
        err = fileutl_write_replace_at(dbfd, leaf, tmp.c_str(), nullptr, 0, bytes.data(), bytes.size(),
                                       static_cast<int>(st.st_mode & 0777));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (err == 0 && utimensat(dbfd, leaf, times, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
    return err;
}

}  // namespace

int tna_db_init_schema(void)
{
    int rc = tna_db_mkdb_dir();
    if (rc != 0) return rc;
    // The dictionary goes into the storage's own "db", never into a
    // directory a link at that name (made before or during the copy) leads to.
    int dbfd = open("db", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dbfd < 0) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_ACCESS, "db", errtext(errno));
        return ST_FAIL;
    }
    for (const char *leaf : {"tarn_db_schema_version", "tarn_db.dbd"}) {
        char src[TBS_PRODUCT_PATH_MAX], dst[1024];
        if (tbs_product_server_dir(src, leaf) == nullptr ||
            std::snprintf(dst, sizeof dst, "db/%s", leaf) >= static_cast<int>(sizeof dst)) {
            tbs_log_int_error("tnagent_orla_utls", tnadb_tbs_msgs(), TBS_BUFFER, __FILE__, __LINE__, nullptr);
            close(dbfd);
            return ST_FAIL;
        }
        int err = copy_into_db(dbfd, src, leaf);
        if (err != 0) {
            imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_COPY, src, dst, errtext(err));
            close(dbfd);
            return ST_FAIL;
        }
    }
    close(dbfd);
    // The mode goes on the file the copy made; a link found at its name is
    // refused, so that no other file's mode changes.
    int fd = eio_open_own("db/tarn_db.dbd", O_RDONLY, 0);
    if (fd < 0) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_ACCESS, "db/tarn_db.dbd", errtext(errno));
        return ST_FAIL;
    }
    if (fchmod(fd, 0640) != 0) {
        int err = errno;
        close(fd);
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_CHMOD, "db/tarn_db.dbd", errtext(err));
        return ST_FAIL;
    }
    close(fd);
    return 0;
}

namespace {

// Whether the file at path is gone or no regular file (a directory, a link
// at its name).
bool not_a_file(const char *path)
{
    struct stat st;
    return lstat(path, &st) != 0 ? errno == ENOENT : !S_ISREG(st.st_mode);
}

} // namespace

int tna_db_open_for_reading_own_schema(bool *remade)
{
    *remade = false;
    const int rc = tna_db_open_for_reading();
    if (rc == 0) return 0;
    // Both files are what this version makes for its schema version, byte
    // for byte: they are made again only for a database of this version, or
    // one whose version file is what is lost.
    const char version_path[] = "db/tarn_db_schema_version", dict_path[] = "db/tarn_db.dbd";
    int version = 0;
    const bool version_bad = not_a_file(version_path) || tna_db_read_schema(&version) != 0;
    if (!version_bad && version != TNA_DB_SCHEMA_VERSION) return rc;
    const bool dict_bad = not_a_file(dict_path) || check_dictionary() != 0;
    if (!version_bad && !dict_bad) return rc;
    // The damaged ones stay beside the database, which goes aside whole.
    for (const char *path : {version_bad ? version_path : nullptr, dict_bad ? dict_path : nullptr}) {
        struct stat st;
        char kept[1024] = "";
        if (path != nullptr && lstat(path, &st) == 0 && fileutl_rename_unique(path, ".damaged", sizeof kept, kept) != 0)
            return rc;
    }
    if (tna_db_init_schema() != 0) return rc;
    imsg_print(KIND_WARN, tnadb_tbs_msgs(), TBS_OPEN, version_bad ? version_path : dict_path,
               "it was damaged: the database is read with the one of its schema version");
    *remade = true;
    return tna_db_open_for_reading();
}

int tna_db_init_db(void)
{
    move_epoch();
    int s = d_initialize(&view_db_task, CURR_DB);
    if (s != 0) return tna_orla_err("D_INIT", kDbName, s);
    // The crs file starts as one free extent covering all of it.
    tna_db_cr_free_rec all = {0xFFFFFFFFu, 0};
    s = d_trbegin("tid", &view_db_task);
    if (s == 0) s = d_fillnew(DB_CR_FREE, &all, &view_db_task, CURR_DB);
    if (s == 0) {
        s = d_trend(&view_db_task);
    } else {
        d_trabort(&view_db_task);
    }
    if (s != 0) return tna_orla_err("D_FILLNEW", "DB_CR_FREE", s);
    if ((s = d_close(&view_db_task)) != 0) return tna_orla_err("D_CLOSE", kDbName, s);
    if ((s = d_dbwdir("db", &view_db_task)) != 0) return tna_orla_err("D_DBWDIR", kDbName, s);
    s = d_open(kDbName, "o", &view_db_task);
    move_epoch();
    if (s != 0) return tna_orla_err("D_OPEN", kDbName, s);
    if (db_cr_file_fd >= 0 && ftruncate(db_cr_file_fd, 0) != 0) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_CREATE, "tarn_db.crs_file", errtext(errno));
        return ST_FAIL;
    }
    return 0;
}

int tna_db_get_mtime(long long *seconds)
{
    tbs_fstat_db_t st;
    int err = 0;
    if (tbs_get_fstat_db(kStateFile, 1, &st, &err) != 0) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_ACCESS, kStateFile, errtext(err));
        return tbs_errno2status(err);
    }
    *seconds = st.mtime.tv_sec;
    return 0;
}

// -------------------------------------------------------------- start, stop

tna_db_engine_open_fn tna_db_set_engine_open(tna_db_engine_open_fn fn)
{
    lock();
    tna_db_engine_open_fn old = g.engine_open;
    g.engine_open = fn != nullptr ? fn : d_open;
    unlock();
    return old;
}

namespace {

// The database a recovery could not dump: damage. Its open checks its files
// and names the first damaged one; where they hold together, what the dump
// met is damage all the same (a record that does not read), and the
// database is named. A file refused stays a refusal. Never written: the
// Restore rebuilds it.
int open_undumped()
{
    const int rc = tna_db_open_made_db(0, 512);
    lock();
    if (rc == 0 && !g.damaged) {
        g.damaged = true;
        unlock();
        note_damage("db", "the recovery after the agent stopped while writing it could not dump it");
        return 0;
    }
    unlock();
    return rc;
}

// The database a recovery could not write (its dump or its state refused a
// write, status): sound, and left as it was. It is opened for reading only,
// so that the view is served and a Restore can read the user's objects;
// writes answer status until a start with writes working completes the
// recovery. Damage its open finds is damage all the same.
int open_unwritten(int status)
{
    lock();
    g.read_only = true;
    unlock();
    const int rc = tna_db_open_made_db(0, 512);
    lock();
    if (rc != 0)
        g.read_only = false;
    else if (!g.damaged)
        g.unwritten = status;
    const bool sound = g.unwritten != 0;
    unlock();
    if (sound) imsg_print(KIND_ERR, tnadb_utls_msgs(), TNA_DB_ROW_RECOVERY_UNWRITTEN, view_home, tbs_strerror(status));
    return rc;
}

} // namespace

int tarn_db_open_by_state(int *created)
{
    *created = 0;
    tna_db_forget_refused_open();
    lock();
    g.damage_file.clear();
    g.damage_why.clear();
    unlock();
    int rc = tna_db_state_file_open();
    if (rc != 0) return rc;
    bool recovered = false;
    switch (db_state[0]) {
    case 0:
        if (access(kNewDb, F_OK) != 0) return 0;
        if (unlink(kNewDb) != 0) {
            imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_REMOVE, kNewDb, errtext(errno));
            return ST_FAIL;
        }
        if ((rc = tna_db_state_change('n')) != 0) return rc;
        [[fallthrough]]; // a new database
    case 'n':
        if ((rc = tna_db_init_schema()) != 0 || (rc = tna_db_open_db(0, 512)) != 0 || (rc = tna_db_init_db()) != 0)
            return rc;
        *created = 1;
        if ((rc = tna_db_state_change('m')) != 0) return rc;
        imsg_print(KIND_INFO, tnadb_utls_msgs(), 33);
        return 0;
    case 'i':
        break;
    case 'm':
        if ((rc = tna_db_state_change('r')) != 0) return rc;
        [[fallthrough]]; // the previous run did not sync
    case 'r':
    case 'd': { // a reformat stopped after its dump: its load runs again
        imsg_print(KIND_WARN, tnadb_utls_msgs(), 30, view_home);
        const int reformat = tarn_db_reformat(0);
        if (reformat != 0) {
            imsg_print(KIND_ERR, tnadb_utls_msgs(), 31, view_home);
            // A dump that failed left the files as they were: they are
            // opened to be read, as far as they read. One that met damage
            // waits for the Restore; one the disk refused a write is sound
            // and waits for a start that can write.
            if (db_state[0] == 'r')
                return tna_db_is_refused_write(reformat) ? open_unwritten(reformat) : open_undumped();
            return 0;
        }
        imsg_print(KIND_WARN, tnadb_utls_msgs(), 32, view_home);
        recovered = true;
        break;
    }
    default:
        imsg_print(KIND_ERR, tnadb_utls_msgs(), 29, db_state[0]);
        return ST_FAIL;
    }
    // The database was made: a file of it gone or cut short is damage.
    rc = tna_db_open_made_db(0, 512);
    if (rc == ST_REFORMAT && !recovered) {
        imsg_print(KIND_WARN, tnadb_utls_msgs(), 36, view_home);
        if (tarn_db_reformat(1) != 0) {
            imsg_print(KIND_ERR, tnadb_utls_msgs(), 37, view_home);
            // The reformat closed what it had opened, and with it the open's
            // own word: every use says again why the database is not there.
            lock();
            g.last_open = ST_REFORMAT;
            unlock();
            return ST_REFORMAT;
        }
        rc = tna_db_open_db(0, 512);
    }
    if (rc != 0) return rc;
    (void)tarn_db_rm_build_session(0);
    imsg_print(KIND_INFO, tnadb_utls_msgs(), 33);
    return 0;
}

void tna_db_forget_refused_open(void)
{
    lock();
    g.refused.clear();
    g.refused_err = 0;
    unlock();
}

void tna_db_note_refused_open(const char *path, int err)
{
    std::string name = path;
    // An open reached its file one directory at a time, never through a
    // link: a link or a file put at a directory's name on the way is what
    // was refused, and is named as such.
    if (err == ELOOP || err == ENOTDIR) {
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            struct stat st;
            const std::string dir = name.substr(0, slash);
            if (dir.empty() || lstat(dir.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
            name = dir;
            err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            break;
        }
    }
    if (err == EACCES) {
        // A directory on the way that may not be searched is what refused.
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            const std::string dir = name.substr(0, slash);
            const int fd = dir.empty() ? 0 : open((dir + "/.").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd > 0) close(fd);
            if (fd < 0 && errno == EACCES) {
                name = dir;
                break;
            }
        }
    }
    if (err == ENOTDIR) {
        // O_DIRECTORY answers a link with ENOTDIR: said as what it is.
        struct stat st;
        if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    }
    lock();
    g.refused = name;
    g.refused_err = err;
    unlock();
}

int tna_db_refused_open(char *path, size_t size)
{
    lock();
    std::string name = g.refused;
    int err = g.refused_err;
    if (err == 0 && g.open) {
        // A file the engine opens when first used, after the database opened.
        char engine_name[1024] = "";
        err = d_openfailure(engine_name, sizeof engine_name, &view_db_task);
        name = engine_name;
    }
    unlock();
    if (err != 0 && size > 0) std::snprintf(path, size, "%s", name.c_str());
    return err;
}

int tarn_db_init(int *created)
{
    int rc = tarn_db_open_by_state(created);
    if (rc == 0) {
        rc = tna_db_trans_start(0);
        if (rc == 0) {
            tna_db_trans_read_check();
            tarn_db_sched_scrubber();
            tna_db_trans_end(0);
        }
    }
    // Registered without the view-database mutex: the exit hooks run under the
    // framework's lock and then take ours, so holding ours here would invert.
    static std::atomic<bool> hooked{false};
    if (!hooked.exchange(true)) pfm_on_exit(tarn_db_close_at_exit, nullptr);
    return rc;
}

int tarn_db_reset(void)
{
    int rc = tna_db_close_db();
    if (rc != 0) return rc;
    int created = 0;
    return tarn_db_open_by_state(&created);
}

int tarn_db_close(void)
{
    bool closed = false;
    int rc = close_db(&closed);
    // The state file is opened before the engine: a start that failed after
    // it leaves it open, and the next start would take it instead of the
    // file then at its name.
    if (!closed) {
        int s = tna_db_state_file_close();
        if (rc == 0) rc = s;
    }
    if (rc == 0 && closed) imsg_print(KIND_INFO, tnadb_utls_msgs(), 34);
    return rc;
}

void tarn_db_close_at_exit(int, void *) { (void)tarn_db_close(); }

// ------------------------------------------------------------ transactions

int tna_db_trans_start(int write) { return tna_db_trans_start_int(write, 1); }

int tna_db_write_refusal(char *path, size_t size)
{
    lock();
    int err = g.open && refuse_shared_files(true) != 0 ? g.shared_err : 0;
    if (err != 0) std::snprintf(path, size, "%s/%s", view_home != nullptr ? view_home : ".", g.shared.c_str());
    unlock();
    return err;
}

int tna_db_trans_held(void) { return tnadb_tls_get()->tls_db_trans_state != DB_TRANS_NULL ? 1 : 0; }

unsigned tna_db_read_epoch(void)
{
    return tnadb_tls_get()->tls_db_trans_state == DB_TRANS_READ ? g.epoch.load() : 0;
}

namespace {
const int kEvidence = 1;
const int kThread = 2;
} // namespace

int tna_db_hold_as_evidence(int on)
{
    const int was = on != 0 ? g.held.fetch_or(kEvidence) : g.held.fetch_and(~kEvidence);
    return (was & kEvidence) != 0 ? 1 : 0;
}

bool tna_db_held_as_evidence(void) { return (g.held.load() & kEvidence) != 0; }

// The hold the calling thread acts for (tna_db_act_for_hold).
thread_local unsigned t_acting_for = 0;

int tna_db_hold_for_this_thread(int on)
{
    const bool was = (g.held.load() & kThread) != 0 && g.holder.load() == std::this_thread::get_id();
    if (on != 0) {
        // The holder is known before any thread sees the hold.
        unsigned token = g.last_token.fetch_add(1) + 1;
        if (token == 0)
            token = g.last_token.fetch_add(1) + 1;
        g.holder.store(std::this_thread::get_id());
        g.hold_token.store(token);
        g.held.fetch_or(kThread);
    } else {
        g.held.fetch_and(~kThread);
        g.hold_token.store(0);
        g.holder.store(std::thread::id());
    }
    return was ? 1 : 0;
}

bool tna_db_held(void) { return g.held.load() != 0; }

bool tna_db_held_from_here(void)
{
    const int held = g.held.load();
    if (held == 0)
        return false;
    if ((held & kEvidence) != 0)
        return true;
    return g.holder.load() != std::this_thread::get_id() &&
           (t_acting_for == 0 || t_acting_for != g.hold_token.load());
}

unsigned tna_db_hold_token(void)
{
    if ((g.held.load() & kThread) == 0)
        return 0;
    const unsigned token = g.hold_token.load();
    return g.holder.load() == std::this_thread::get_id() || (t_acting_for != 0 && t_acting_for == token) ? token
                                                                                                          : 0;
}

unsigned tna_db_act_for_hold(unsigned token)
{
    const unsigned was = t_acting_for;
    t_acting_for = token;
    return was;
}

namespace {

// Test seam: KORVID_KILL_POINT=db.write.<n> ends the process with SIGKILL as
// its nth write transaction of the database begins (counted from the
// process start), so that the crash tests can stop a long change at each of
// its commits. The variable is read once; called under the database's lock.
void write_kill_point()
{
    static const long nth = [] {
        static const char prefix[] = "db.write.";
        const char *want = std::getenv("KORVID_KILL_POINT");
        if (want == nullptr || std::strncmp(want, prefix, sizeof prefix - 1) != 0) return 0L;
        char *end = nullptr;
        const long n = std::strtol(want + sizeof prefix - 1, &end, 10);
        return *end == '\0' && n > 0 ? n : 0L;
    }();
    static long begun = 0;
    if (nth > 0 && ++begun == nth) kill(getpid(), SIGKILL);
}

} // namespace

int tna_db_trans_start_int(int write, int check_state)
{
    lock();
    tnadb_tls *tls = tnadb_tls_get();
    if (tna_orla_db_trans_state != DB_TRANS_NULL)
        pfm_assert_fail("tna_orla_db_trans_state == DB_TRANS_NULL", TNADB_ASSERT_SOURCE, 271);
    if (tls->tls_db_trans_state != DB_TRANS_NULL)
        pfm_assert_fail("tls->tls_db_trans_state == DB_TRANS_NULL", TNADB_ASSERT_SOURCE, 272);
    if (!g.open) {
        int rc = ST_FAIL;
        if (g.last_open == ST_REFORMAT || (db_state[0] == 'd' && (g.last_open == 0 || g.last_open == 1002)))
            rc = ST_REFORMAT;
        // A start that found the files damaged says so at every use.
        else if (g.last_open == ST_STALE)
            rc = ST_STALE;
        unlock();
        return rc;
    }
    if (write && tna_db_held_from_here()) {
        unlock();
        return TBS_ST_EROFS;
    }
    if (write && (g.damaged || g.read_only)) {
        const int rc = g.unwritten != 0 ? g.unwritten : ST_STALE;
        unlock();
        return rc;
    }
    pfm_inhibit();
    if (write) {
        int rc = refuse_shared_files(false);
        if (rc != 0) {
            unlock();
            pfm_enable();
            return rc;
        }
    }
    if (check_state) {
        switch (db_state[0]) {
        case 0:
        case 'd':
        case 'r':
            if (write) {
                unlock();
                pfm_enable();
                return ST_RECOVER;
            }
            break;
        case 'i':
            if (write) {
                int rc = tna_db_state_change('m');
                if (rc != 0) {
                    unlock();
                    pfm_enable();
                    return rc;
                }
            }
            break;
        case 'm':
            break;
        default:
            unlock();
            pfm_enable();
            return ST_FAIL;
        }
    }
    if (!write) {
        tna_orla_db_trans_state = DB_TRANS_READ;
        tls->tls_db_trans_state = DB_TRANS_READ;
        return 0;
    }
    write_kill_point();
    g.written = true;
    move_epoch();
    int s = d_trbegin("tid", &view_db_task);
    if (s != 0) {
        tna_orla_err("D_TRBEGIN", "", s);
        unlock();
        pfm_enable();
        return ST_FAIL;
    }
    tna_orla_db_trans_state = DB_TRANS_WRITE;
    tls->tls_db_trans_state = DB_TRANS_WRITE;
    return 0;
}

namespace {

// The status of a write of the engine (or its sync) the system refused,
// which names its errno: EIO, ENOSPC, EROFS as their statuses, one without
// a status of its own (EDQUOT) as itself. It is no damage: the write may
// work again. Any other failure is the database's own (1008).
int refused_write_status(int engine_status, int err)
{
    if (engine_status == S_NOSPACE) err = ENOSPC; // a short write
    if (engine_status != S_BADWRITE && engine_status != S_NOSPACE && engine_status != S_SYSERR) return ST_FAIL;
    return tna_db_write_error_status(err);
}

} // namespace

int tna_db_write_error_status(int err)
{
    if (err <= 0 || err >= 1000) return ST_FAIL;
    const int st = tbs_errno2status(err);
    return st == TBS_ST_ERROR || st == ST_STALE ? err : st;
}

bool tna_db_is_refused_write(int status)
{
    return (status > 0 && status < 1000) || status == TBS_ST_EIO || status == TBS_ST_ENOSPC ||
           status == TBS_ST_EROFS || status == TBS_ST_EFBIG;
}

int tna_db_trans_end(int write)
{
    tnadb_tls *tls = tnadb_tls_get();
    int rc = 0;
    if (write) {
        if (tna_orla_db_trans_state != DB_TRANS_WRITE)
            pfm_assert_fail("tna_orla_db_trans_state == DB_TRANS_WRITE", TNADB_ASSERT_SOURCE, 385);
        if (tls->tls_db_trans_state != DB_TRANS_WRITE)
            pfm_assert_fail("tls->tls_db_trans_state == DB_TRANS_WRITE", TNADB_ASSERT_SOURCE, 386);
        int s = d_trend(&view_db_task);
        if (s != 0) {
            const int err = errno;
            (void)tna_orla_err("D_TREND", "", s);
            rc = refused_write_status(s, err);
            int a = d_trabort(&view_db_task);
            if (a != 0) tna_orla_err("D_TRABORT", "", a);
        }
    } else if (tna_orla_db_trans_state != DB_TRANS_READ) {
        pfm_assert_fail("tna_orla_db_trans_state == DB_TRANS_READ", TNADB_ASSERT_SOURCE, 408);
    }
    release_trans(true);
    // Container files follow a committed change only, outside the mutex.
    if (write && rc == 0)
        tna_db_after_commit();
    else if (write)
        tna_db_after_abort();
    return rc;
}

int tna_db_trans_abort(int write)
{
    tnadb_tls *tls = tnadb_tls_get();
    if (write) {
        int s = d_trabort(&view_db_task);
        if (s != 0) tna_orla_err("D_TRABORT", "", s);
        s = d_syncfiles(&view_db_task);
        if (s != 0) tna_orla_err("D_SYNCFILES", kDbName, s);
    } else {
        if (tna_orla_db_trans_state != DB_TRANS_READ)
            pfm_assert_fail("tna_orla_db_trans_state == DB_TRANS_READ", TNADB_ASSERT_SOURCE, 439);
        if (tls->tls_db_trans_state != DB_TRANS_READ)
            pfm_assert_fail("tls->tls_db_trans_state == DB_TRANS_READ", TNADB_ASSERT_SOURCE, 440);
    }
    release_trans(true);
    if (write) tna_db_after_abort();
    return 0;
}

void tna_db_trans_write_check(void)
{
    if (tnadb_tls_get()->tls_db_trans_state != DB_TRANS_WRITE)
        pfm_assert_fail("tls->tls_db_trans_state == DB_TRANS_WRITE", TNADB_ASSERT_SOURCE, __LINE__);
}

void tna_db_trans_read_check(void)
{
    if (tnadb_tls_get()->tls_db_trans_state == DB_TRANS_NULL)
        pfm_assert_fail("tls->tls_db_trans_state != DB_TRANS_NULL", TNADB_ASSERT_SOURCE, __LINE__);
}

// ------------------------------------------------------------------ readers

int tna_db_bytes_read(long owner, long dba, char *buf, unsigned len)
{
    if (len == 0) return 0;
    tna_db_trans_read_check();
    DB_ADDR a = static_cast<DB_ADDR>(dba);
    int s = d_crset(&a, &view_db_task, CURR_DB);
    int rc = 0;
    if (s != 0) {
        rc = tna_orla_err("D_CRSET", "DB_BYTES", s);
    } else {
        int type = 0;
        tna_db_bytes_rec head;
        if ((s = d_crtype(&type, &view_db_task, CURR_DB)) != 0) {
            rc = tna_orla_err("D_CRTYPE", "DB_BYTES", s);
        } else if (type != DB_BYTES) {
            tbs_log_int_error("tnagent_orla_db", tnadb_orla_msgs(), 60, __FILE__, __LINE__, nullptr, type,
                              static_cast<unsigned long>(dba));
            rc = ST_FAIL;
        } else if ((s = d_recread(&head, &view_db_task, CURR_DB)) != 0) {
            rc = tna_orla_err("D_RECREAD", "DB_BYTES", s);
        } else {
            if (head.owner_dba != static_cast<uint32_t>(owner)) {
                imsg_print(KIND_ERR, tnadb_orla_msgs(), 67, static_cast<unsigned long>(head.owner_dba),
                           static_cast<unsigned long>(dba));
                rc = ST_FAIL;
            }
            unsigned done = len < unsigned(TNA_DB_BYTES_CHUNK) ? len : unsigned(TNA_DB_BYTES_CHUNK);
            std::memcpy(buf, head.data, done);
            if (rc == 0 && (s = d_setor(DB_BYTES_SET, &view_db_task, CURR_DB)) != 0)
                rc = tna_orla_err("D_SETOR", "DB_BYTES_SET", s);
            if (rc == 0) s = d_findfm(DB_BYTES_SET, &view_db_task, CURR_DB);
            while (rc == 0 && done < len) {
                if (s == S_EOS) {
                    imsg_print(KIND_ERR, tnadb_orla_msgs(), 65, static_cast<unsigned long>(dba));
                    rc = ST_FAIL;
                    break;
                }
                if (s != 0) {
                    rc = tna_orla_err("D_FINDNM", "DB_BYTES_SET", s);
                    break;
                }
                if ((s = d_crtype(&type, &view_db_task, CURR_DB)) != 0) {
                    rc = tna_orla_err("D_CRTYPE", "DB_BYTES_SET", s);
                    break;
                }
                tna_db_bytes_med_rec chunk;
                unsigned room = type == DB_BYTES_MED ? unsigned(TNA_DB_BYTES_MED_CHUNK) : unsigned(TNA_DB_BYTES_CHUNK);
                if (type != DB_BYTES_SMALL && type != DB_BYTES_MED) {
                    tbs_log_int_error("tnagent_orla_db", tnadb_orla_msgs(), 60, __FILE__, __LINE__, nullptr, type,
                                      static_cast<unsigned long>(dba));
                    rc = 1055;
                    break;
                }
                if ((s = d_recread(&chunk, &view_db_task, CURR_DB)) != 0) {
                    rc = tna_orla_err("D_RECREAD", "DB_BYTES_SET", s);
                    break;
                }
                if (chunk.owner_dba != static_cast<uint32_t>(owner)) {
                    imsg_print(KIND_ERR, tnadb_orla_msgs(), 67, static_cast<unsigned long>(chunk.owner_dba),
                               static_cast<unsigned long>(dba));
                    rc = ST_FAIL;
                    break;
                }
                unsigned n = len - done < room ? len - done : room;
                std::memcpy(buf + done, chunk.data, n);
                done += n;
                s = d_findnm(DB_BYTES_SET, &view_db_task, CURR_DB);
            }
            if (rc == 0 && s != S_EOS) {
                if (s == 0) {
                    imsg_print(KIND_ERR, tnadb_orla_msgs(), 66, static_cast<unsigned long>(dba));
                    rc = ST_FAIL;
                } else {
                    rc = tna_orla_err("D_FINDNM", "DB_BYTES_SET", s);
                }
            }
        }
    }
    if (rc != 0) imsg_print(KIND_ERR, tnadb_orla_msgs(), 52, tbs_strerror(rc));
    return rc;
}

void tna_db_cr_free(_tbs_cr_compressed_t *cr)
{
    if (cr == nullptr) return;
    std::free(cr->data);
    std::free(cr);
}

int tna_db_cr_read(_tbs_cr_compressed_t **out)
{
    tna_db_trans_read_check();
    DB_ADDR dba = 0;
    tna_db_cr_rec rec;
    _tbs_cr_compressed_t *cr = nullptr;
    int rc = 0;
    int s = d_crget(&dba, &view_db_task, CURR_DB);
    if (s != 0) {
        rc = tna_orla_err("D_CRGET", "DB_CR", s);
    } else if ((s = d_recread(&rec, &view_db_task, CURR_DB)) != 0) {
        rc = tna_orla_err("D_RECREAD", "DB_CR", s);
    } else if (!within_crs_file(rec.offset, rec.length)) {
        // A record that points past the end of the file is damaged: nothing
        // is allocated for a length read from it.
        imsg_print(KIND_ERR, tnadb_orla_msgs(), 28, kCrsFile, static_cast<unsigned long>(rec.offset),
                   static_cast<long>(rec.length), "short read");
        rc = ST_FAIL;
    } else {
        cr = static_cast<_tbs_cr_compressed_t *>(std::calloc(1, sizeof *cr));
        if (cr != nullptr) cr->data = static_cast<unsigned char *>(std::malloc(rec.length > 0 ? rec.length : 1));
        if (cr == nullptr || cr->data == nullptr) {
            imsg_print(KIND_ERR, tnadb_utls_msgs(), 0);
            rc = ST_FAIL;
        } else {
            cr->format_version = rec.format;
            cr->length = rec.length;
            ssize_t got = rec.length == 0 ? 0 : pread(db_cr_file_fd, cr->data, rec.length, rec.offset);
            if (got != static_cast<ssize_t>(rec.length)) {
                imsg_print(KIND_ERR, tnadb_orla_msgs(), 28, kCrsFile, static_cast<unsigned long>(rec.offset),
                           static_cast<long>(rec.length), got < 0 ? errtext(errno) : "short read");
                rc = ST_FAIL;
            } else {
                uint32_t crc = 0;
                fileutl_crc_buffer(cr->data, rec.length, &crc);
                if (crc != rec.crc) {
                    imsg_print(KIND_ERR, tnadb_orla_msgs(), 75, static_cast<unsigned long>(dba),
                               static_cast<unsigned long>(rec.crc), static_cast<unsigned long>(crc));
                    rc = ST_FAIL;
                }
            }
        }
    }
    if (rc != 0) {
        imsg_print(KIND_ERR, tnadb_orla_msgs(), 76, static_cast<unsigned long>(dba), tbs_strerror(rc));
        tna_db_cr_free(cr);
        return rc;
    }
    *out = cr;
    return 0;
}
