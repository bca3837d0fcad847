// The engine's environment: paths, user id, log and activity-file names, and
// the country table.
#include "dbengine/eng_env.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "dbengine/eng_core.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_io.h"
#include "dbengine/eng_path.h"

// Turns process environment variables and an optional text file into fields of the current
// engine_task. env_read fills the paths first, then the user id, then the log and activity-file
// names, because the default log name is built from the user id. ctb_load needs ctbpath already
// filled: it reads the country file and hands the bytes to ctb_parse, which calls ctb_ignorecase
// last when case is to be ignored. Failures come back as engine_error statuses, while eng_note
// prints free text to the message hook or stderr.
void eng_note(const char *format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    ENGINE_MSG_HOOK hook = engine_get_message_hook();
    if (hook != nullptr) {
        size_t n = std::strlen(buf);
        // The hook receives the text without its final newline; stderr output keeps the newline as
        // the caller wrote it.
        if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
        hook(buf);
        return;
    }
    // The stdio calls may change errno, so a caller can print a note between a failed call and its
    // look at errno.
    int saved = errno;
    std::fputs(buf, stderr);
    std::fflush(stderr);
    errno = saved;
}

// Accepts ASCII letters, digits and underscore only, so an id that becomes part of a file name can
// hold no separator or dot. An empty id passes here; env_read handles that case before calling.
int env_check_userid(const char *id) {
    for (const char *p = id; *p != '\0'; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return engine_error(S_BADUSERID, 580, "%s", id);
    }
    return S_OKAY;
}

namespace {

bool ends_in_sep(const std::string &s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

}  // namespace

// A path whose _set flag is on wins over its environment variable. The first failure returns at
// once, and fields filled before it keep their new values.
int env_read(void) {
    engine_task *t = eng_task;
    if (!t->dbdpath_set) {
        const char *v = std::getenv("DBDPATH");
        if (v != nullptr) {
            if (std::strlen(v) > 2045) return engine_error(S_NAMELEN, 581, "DBDPATH");
            t->dbdpath = v;
        }
    }
    if (!t->dbfpath_set) {
        const char *v = std::getenv("DBFPATH");
        if (v != nullptr) {
            if (std::strlen(v) > 2048) return engine_error(S_NAMELEN, 582, "DBFPATH");
            t->dbfpath = v;
        }
    }
    if (!t->dbwdir_set) {
        const char *v = std::getenv("DBWDIR");
        if (v != nullptr && v[0] != '\0') {
            if (std::strlen(v) >= 1024) return engine_error(S_NAMELEN, 583, "DBWDIR");
            t->dbwdir = v;
            // Later code appends names directly, so the separator is added here: "work" becomes
            // "work/".
            if (!ends_in_sep(t->dbwdir)) t->dbwdir += '/';
        }
    }
    if (!t->ctbpath_set) {
        const char *v = std::getenv("CTBPATH");
        if (v != nullptr && v[0] != '\0') {
            if (std::strlen(v) >= 1024) return engine_error(S_NAMELEN, 584, "CTBPATH");
            t->ctbpath = v;
            // A path ending in ':' is left alone too, so the file name follows the colon directly.
            if (!ends_in_sep(t->ctbpath) && t->ctbpath.back() != ':') t->ctbpath += '/';
        }
    }
    // User id: names the log (and the lock-manager user in the shared modes).
    const char *uid = std::getenv("DBUSERID");
    if (uid != nullptr && uid[0] != '\0') {
        // user_id needs room for the terminator, so the longest id accepted is ENGINE_USERIDLEN -
        // 1 characters.
        if (std::strlen(uid) >= ENGINE_USERIDLEN) return engine_error(S_BADUSERID, 585, "DBUSERID longer than %d characters", ENGINE_USERIDLEN - 1);
        int rc = env_check_userid(uid);
        if (rc != S_OKAY) return rc;
        std::snprintf(t->user_id, sizeof t->user_id, "%s", uid);
    } else if (t->lock_mgr) {
        // With a lock manager there is no default id; the caller must have set DBUSERID.
        return engine_error(S_USERID, 586, nullptr);
    } else {
        std::snprintf(t->user_id, sizeof t->user_id, "%s", "orla");
    }
    // Transaction log.
    std::string log;
    const char *dblog = std::getenv("DBLOG");
    if (dblog != nullptr && dblog[0] != '\0') {
        log = dblog;
        // A DBLOG ending in a separator is a directory: "logs/" with user "ann" gives
        // "logs/ann.log". Otherwise it is taken as the full file name.
        if (ends_in_sep(log)) log += std::string(t->user_id) + ".log";
    } else {
        log = std::string(t->user_id) + ".log";
    }
    std::string full;
    int rc = path_with_workdir(log, &full);
    if (rc != S_OKAY) return rc;
    t->txn.log_path = full;
    // Activity file. A directory without its trailing separator would glue the
    // file name onto the directory's name: refuse it.
    std::string taf;
    const char *dbtaf = std::getenv("DBTAF");
    if (dbtaf != nullptr && dbtaf[0] != '\0') {
        taf = dbtaf;
        if (!ends_in_sep(taf))
            return engine_error(S_NAMELEN, 587, "DBTAF \"%s\" must end in a path separator", dbtaf);
    }
    taf += "orla.taf";
    rc = path_with_workdir(taf, &full);
    if (rc != S_OKAY) return rc;
    t->txn.taf_path = full;
    return S_OKAY;
}

// Makes lowercase letters sort as their capitals, e.g. 'c' (99) gives 99 - 97 + 65 = 67, 'C'.
// Turning it off resets those sort_as values to 0, and does nothing when no table exists.
void ctb_ignorecase(bool on) {
    engine_task *t = eng_task;
    if (t->ctbl.size() != 256) {
        if (!on) return;
        t->ctbl.assign(256, country_entry{0, 0, 0, 0});
    }
    for (int c = 'a'; c <= 'z'; ++c)
        t->ctbl[static_cast<size_t>(c)].sort_as = on ? static_cast<unsigned char>(c - 'a' + 'A') : 0;
    t->ctb_active = true;
}

// Builds the table aside and installs it at the end. A bad row stops the parsing, but rows read
// before it are still installed and the error status is returned.
int ctb_parse(const char *text, size_t len) {
    engine_task *t = eng_task;
    std::vector<country_entry> table(256, country_entry{0, 0, 0, 0});
    bool any = false, ignorecase = false;
    size_t i = 0;
    int status = S_OKAY;
    while (i < len) {
        char line[20];
        size_t n = 0;
        while (i < len && text[i] != '\n') {
            // Keeps at most 19 characters of a line and drops the rest, along with carriage
            // returns.
            if (text[i] != '\r' && n < 19) line[n++] = text[i];
            ++i;
        }
        if (i < len) ++i;  // the line feed
        line[n] = '\0';
        if (n == 0) break;  // the first empty line ends the table
        if (std::strcmp(line, "ignorecase") == 0) {
            ignorecase = true;
            continue;
        }
        char c = 0, rep = 0;
        short value = 0;
        char str[3] = {0, 0, 0};
        int used = 0;
        // "a,b,5,xy" gives entry 'a' replace 'b', weight 5, sort_as 'x' and sub_sort 'y'. Lines
        // with fewer than four fields are skipped.
        if (std::sscanf(line, "%c,%c,%hd,%2s%n", &c, &rep, &value, str, &used) < 4) continue;
        // %2s stops after two characters, so in "a,b,5,xyz" used is 8 and line[8] is 'z': the sort
        // string is too long.
        if (line[used] != '\0' && line[used] != ' ' && line[used] != '\t') {
            status = engine_error(S_CTBSORT, 588, "%s", line);
            break;
        }
        // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
        country_entry &e = table[static_cast<unsigned char>(c)];
        e.replace = static_cast<unsigned char>(rep);
        e.sort_as = static_cast<unsigned char>(str[0]);
        e.sub_sort = static_cast<unsigned char>(str[1]);
        e.weight = static_cast<unsigned char>(value & 0xFF);
        any = true;
    }
    if (any || ignorecase) {
        t->ctbl = table;
        t->ctb_active = true;
    }
    if (ignorecase) {
        t->options |= OPT_IGNORECASE;
        t->txn.ctb_ignorecase = true;
    }
    // Must follow the installation of the table, since it overwrites sort_as for 'a' to 'z',
    // including values set by rows.
    if (t->options & OPT_IGNORECASE) ctb_ignorecase(true);
    return status;
}

int ctb_load(void) {
    engine_task *t = eng_task;
    // Drops the earlier table first, so a reload that finds no file does not leave old entries
    // active.
    t->ctbl.clear();
    t->ctb_active = false;
    std::string name = t->ctbpath + "orla.ctb", full;
    int rc = path_with_workdir(name, &full);
    if (rc != S_OKAY) return rc;
    int fd = eio_open(full.c_str(), O_RDONLY, 0600);
    if (fd < 0) {
        if (t->options & OPT_IGNORECASE) ctb_ignorecase(true);
        return S_OKAY;  // no country table
    }
    std::string text;
    char buf[4096];
    int64_t off = 0;
    for (;;) {
        ssize_t n = eio_read_at(fd, off, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        off += n;
        if (text.size() > (1u << 20)) break;  // far beyond any real table
    }
    eio_close(fd);
    return ctb_parse(text.data(), text.size());
}
