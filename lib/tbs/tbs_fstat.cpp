// Stored file attributes.
#include "tbs/tbs_fstat.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/strutl.h"
#include "tbs_msgs.h"

namespace {

// Converts file attributes between three record forms, fills one of them from a stat call, and
// renders each as text. The database form is the hub: the plain and full forms are each converted
// to and from it, never directly into one another. Converters build a zeroed local record and copy
// it out at the end, so a failing call leaves the caller's record untouched and unset fields read
// as zero. Separate helpers pick permission bits for a set of credentials and adjust modes by the
// process umask, which is read afresh on each call.
const size_t kDumpSize = 4096;

// The later of two times, seconds first, then microseconds.
ks_timeval_t later_time(const ks_timeval_t &mtime, const ks_timeval_t &ctime)
{
    // Only a strictly later mtime wins. With mtime 100.5 and ctime 100.3 (seconds.microseconds)
    // the seconds tie and 3 < 5 selects mtime; two equal times fall through to ctime, which gives
    // the same value.
    if (ctime.tv_sec < mtime.tv_sec || (ctime.tv_sec == mtime.tv_sec && ctime.tv_usec < mtime.tv_usec))
        return mtime;
    return ctime;
}

// The process's file-creation mask, read without changing it. The system
// utilities' saved mask takes its place once that module exists.
bool process_umask(unsigned int *mask)
{
    // umask() can report the mask only by replacing it, which other threads could observe, so the
    // value is taken from procfs instead. The "e" flag keeps the descriptor from leaking into a
    // program started by exec.
    FILE *f = std::fopen("/proc/self/status", "re");
    if (f == nullptr)
        return false;
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        unsigned int m;
        // The blank in the format matches the tab after the colon, and %o reads the digits as
        // octal, so "0022" becomes 18 decimal. Lines with another label convert nothing and the
        // loop goes on; *mask is written only on a match.
        if (std::sscanf(line, "Umask: %o", &m) == 1) {
            *mask = m;
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

unsigned int saved_umask()
{
    unsigned int mask = 0;
    // There is no error return for callers to handle: an unreadable mask is treated as a broken
    // assertion.
    if (!process_umask(&mask))
        pfm_assert_fail("sysutl_get_umask(&mask) == KS_ST_OK", "lib/tbs/tbs_fstat", 591);
    return mask;
}

// The C library's ctime text of a record time in local time.
void time_text(const ks_timeval_t &tv, char *buf, bool keep_newline)
{
    // buf must have at least 32 bytes, the bound given to strftime. A four-digit year needs 26: 24
    // characters, the newline and the terminator. A time that cannot be converted becomes "?",
    // still followed by the newline that the dump formats rely on.
    time_t t = tv.tv_sec;
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr || std::strftime(buf, 32, "%a %b %e %H:%M:%S %Y\n", &tm) == 0)
        std::strcpy(buf, "?\n");
    if (!keep_newline) {
        size_t n = std::strlen(buf);
        if (n > 0 && buf[n - 1] == '\n')
            buf[n - 1] = '\0';
    }
}

} // namespace

tbs_status_t tbs_fstat_cvt_from_db(const tbs_fstat_db_t *db, int map_ids, tbs_fstat_t *out)
{
    // The plain form has a 32-bit size, so anything negative or above 2147483647 is flagged. The
    // flag is passed separately because the int32_t cast may already have dropped the high bits:
    // 4294967297 would arrive as 1.
    int overflowed = db->size > INT32_MAX || db->size < 0;
    if (fileutl_chk_large_file_overflow(int32_t(db->size), overflowed, nullptr))
        return TBS_ST_EFBIG;
    tbs_fstat_t st;
    // The database form has no blocks, fsid or rdev, so these stay zero in the result. Its xtime
    // has no place in the plain form and is dropped.
    std::memset(&st, 0, sizeof st);
    st.type = db->type;
    st.mode = db->mode;
    st.nlink = db->nlink;
    // Without map_ids no SID lookup takes place and the stored owner and group are replaced by the
    // nobody id.
    if (map_ids) {
        st.uid = uint32_t(credutl_sid_to_uid(&db->usid));
        st.gid = uint32_t(credutl_sid_to_gid(&db->gsid));
    } else {
        st.uid = uint32_t(CREDUTL_UID_NOBODY);
        st.gid = uint32_t(CREDUTL_UID_NOBODY);
    }
    st.size = uint32_t(db->size);
    st.blksize = 1024;
    st.ino = db->ino;
    st.atime = db->atime;
    st.mtime = db->mtime;
    st.ctime = db->ctime;
    *out = st;
    return TBS_ST_OK;
}

tbs_status_t tbs_fstat_cvt_to_db(const tbs_fstat_t *st, int map_ids, tbs_fstat_db_t *out)
{
    tbs_fstat_db_t db;
    // spare stays zero, since the plain form has nothing to fill it from. blksize, blocks, fsid
    // and rdev are not carried over.
    std::memset(&db, 0, sizeof db);
    db.type = st->type;
    db.mode = st->mode;
    db.nlink = st->nlink;
    if (map_ids) {
        credutl_uid_to_sid(&db.usid, credutl_uid_t(st->uid));
        credutl_gid_to_sid(&db.gsid, credutl_gid_t(st->gid));
    } else {
        db.usid = CREDUTL_SID_NOBODY;
        db.gsid = CREDUTL_SID_NOBODY;
    }
    db.size = int64_t(st->size);
    db.ino = st->ino;
    // xtime is derived, not copied: it is the later of the two change times, so a record that went
    // through the plain form may come back with a different xtime.
    db.xtime = later_time(st->mtime, st->ctime);
    db.atime = st->atime;
    db.mtime = st->mtime;
    db.ctime = st->ctime;
    *out = db;
    return TBS_ST_OK;
}

tbs_status_t tbs_fstat_cvt_to_full(const tbs_fstat_db_t *db, tbs_fstat_full_t *out)
{
    tbs_fstat_full_t f;
    std::memset(&f, 0, sizeof f);
    f.type = db->type;
    f.mode = db->mode;
    // The database form holds no role map id, so zero is stored. Converting full to database and
    // back therefore loses this one field, while the others survive.
    f.rolemap_dbid = 0;
    f.nlink = db->nlink;
    f.spare = db->spare;
    f.usid = db->usid;
    f.gsid = db->gsid;
    f.size = db->size;
    f.ino = db->ino;
    f.xtime = db->xtime;
    f.atime = db->atime;
    f.mtime = db->mtime;
    f.ctime = db->ctime;
    *out = f;
    return TBS_ST_OK;
}

tbs_status_t tbs_fstat_cvt_from_full(const tbs_fstat_full_t *full, tbs_fstat_db_t *out)
{
    tbs_fstat_db_t db;
    std::memset(&db, 0, sizeof db);
    db.type = full->type;
    db.mode = full->mode;
    db.nlink = full->nlink;
    db.spare = full->spare;
    db.usid = full->usid;
    db.gsid = full->gsid;
    db.size = full->size;
    db.ino = full->ino;
    db.xtime = full->xtime;
    db.atime = full->atime;
    db.mtime = full->mtime;
    db.ctime = full->ctime;
    *out = db;
    return TBS_ST_OK;
}

int tbs_get_fstat_db(const char *pathname, int flag, tbs_fstat_db_t *out, int *err)
{
    struct stat sb;
    // On failure the result is 1 with errno in *err and *out unwritten; on success *err is left as
    // it was, so callers must test the result first.
    if (fileutl_stat(pathname, flag, &sb) != 0) {
        *err = errno;
        return 1;
    }
    tbs_fstat_db_t db;
    std::memset(&db, 0, sizeof db);
    // Only regular files, directories and FIFOs get a type of their own. Devices, sockets and
    // symbolic links all end up as TBS_FTYPE_NULL.
    if (S_ISREG(sb.st_mode))
        db.type = TBS_FTYPE_REG;
    else if (S_ISDIR(sb.st_mode))
        db.type = TBS_FTYPE_DIR;
    else if (S_ISFIFO(sb.st_mode))
        db.type = TBS_FTYPE_FIFO;
    else
        db.type = TBS_FTYPE_NULL;
    db.mode = tbs_mode_t_to_fmode_t(sb.st_mode);
    db.nlink = uint32_t(sb.st_nlink);
    // The owner and group ids from stat are not translated; each record made here belongs to
    // nobody until a caller sets the SIDs.
    db.usid = CREDUTL_SID_NOBODY;
    db.gsid = CREDUTL_SID_NOBODY;
    db.size = int64_t(sb.st_size);
    // Only whole seconds are taken over, so the microseconds stay zero from the memset. mtime and
    // ctime must be set before xtime, which is computed from them.
    db.atime.tv_sec = int32_t(sb.st_atime);
    db.mtime.tv_sec = int32_t(sb.st_mtime);
    db.ctime.tv_sec = int32_t(sb.st_ctime);
    db.xtime = later_time(db.mtime, db.ctime);
    *out = db;
    return 0;
}

char *tbs_ftype_to_str(tbs_ftype_t type, char *buf)
{
    // Indexed directly by the numeric type, so the order must follow the tbs_ftype_t values. The
    // row numbers themselves are not in sequence.
    static const int rows[] = {TBS_ROW3_FTYPE_NULL, TBS_ROW3_FTYPE_FILE,  TBS_ROW3_FTYPE_DIR,
                               TBS_ROW3_FTYPE_BLOCK, TBS_ROW3_FTYPE_CHAR, TBS_ROW3_FTYPE_SYMLINK,
                               TBS_ROW3_FTYPE_PIPE};
    const imsg_msg_table *table = _tbs_tbs_msg_table_adr();
    // The table has seven entries, so types 0 to 6 are looked up and 7 or more take the numbered
    // fallback. buf carries no size: the caller must provide room for the longest text.
    if (type < sizeof rows / sizeof rows[0]) {
        std::strcpy(buf, imsg_catalog_text(table, rows[type]));
    } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The format string comes from the catalogue, where the compiler cannot check it; its row
        // must take exactly one unsigned argument.
        std::sprintf(buf, imsg_catalog_text(table, TBS_ROW3_FTYPE_OTHER), unsigned(type));
#pragma GCC diagnostic pop
    }
    return buf;
}

int tbs_access_fstat_cred(const tbs_fstat_db_t *db, const credutl_sid_credentials_t *cred)
{
    int shift;
    // The first matching class decides alone, as in POSIX. With mode 0640 the owner gets 6, a
    // group member 4 and others 0; with mode 0077 the owner gets 0 even when also in the group.
    if (credutl_sid_eq(&cred->user, &db->usid))
        shift = 6;
    else if (credutl_has_group_sid(&db->gsid, cred))
        shift = 3;
    else
        shift = 0;
    return int((db->mode >> shift) & 7u);
}

int tbs_access_fstat(const tbs_fstat_db_t *db, int *access, int *err)
{
    // The calling process's SID credentials come from the account services
    // of the platform library; without them the caller's class is unknown,
    // which is the failure this operation reports.
    (void)db;
    *access = 0;
    *err = EINVAL;
    return 1;
}

unsigned int tbs_fmode_t_to_mode_t(tbs_fmode_t fmode)
{
    // All bits set is a marker value that must pass through unchanged; masking it would turn it
    // into an ordinary mode.
    if (fmode == tbs_fmode_t(-1))
        return unsigned(-1);
    return fmode & TBS_FMODE_MASK;
}

tbs_fmode_t tbs_mode_t_to_fmode_t(unsigned int mode)
{
    if (mode == unsigned(-1))
        return tbs_fmode_t(-1);
    return mode & TBS_FMODE_MASK;
}

// Clears the bits named in the process umask: 0666 under umask 022 gives 0644.
tbs_fmode_t tbs_umask_fmode(tbs_fmode_t fmode) { return fmode & ~saved_umask(); }

tbs_fmode_t tbs_fmode_make_writable(tbs_fmode_t fmode)
{
    unsigned int mask = saved_umask();
    // Write follows read for group and others, while the owner gets it unconditionally. Under
    // umask 022, 0444 grows to 0666 and ends as 0644; 0400 becomes 0600.
    fmode |= 0200;
    if (fmode & 040)
        fmode |= 020;
    if (fmode & 04)
        fmode |= 02;
    // The mask applies to the whole mode, not just the added bits, so 0755 under umask 077 ends as
    // 0700.
    return fmode & ~mask;
}

int tbs_format_fstat(const tbs_fstat_t *st, size_t size, char *buf)
{
    char a[32], m[32], c[32];
    // The first two times keep their newline because the format has none after them; the last one
    // drops it so that the dump ends without a line break.
    time_text(st->atime, a, true);
    time_text(st->mtime, m, true);
    time_text(st->ctime, c, false);
    char local[kDumpSize];
    std::snprintf(local, sizeof local,
                  "ino: %lu; type: %lu; mode: 0%lo; uid: %lu; gid: %lu\nnlink: %lu; size: %lu; blsz: "
                  "%lu; blks: %lu fsid: %lu; rdev %lu\natime: %smtime: %sctime: %s",
                  (unsigned long)st->ino, (unsigned long)st->type, (unsigned long)st->mode,
                  (unsigned long)st->uid, (unsigned long)st->gid, (unsigned long)st->nlink,
                  (unsigned long)st->size, (unsigned long)st->blksize, (unsigned long)st->blocks,
                  (unsigned long)st->fsid, (unsigned long)st->rdev, a, m, c);
    return strutl_cpy_buf(buf, local, size);
}

int tbs_format_fstat_db_new(const tbs_fstat_db_t *db, size_t size, int verbose, char *buf)
{
    char us[CREDUTL_SID_STR_SIZE], gs[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str(&db->usid, us);
    credutl_sid_to_str(&db->gsid, gs);
    char a[32], m[32], c[32];
    time_text(db->atime, a, true);
    time_text(db->mtime, m, true);
    time_text(db->ctime, c, false);
    char local[kDumpSize];
    // Only the value 1 selects the long form; other nonzero values act like 0. The raw seconds and
    // microseconds go on a line below each time, which is why ctime, stripped of its newline, has
    // an explicit one in this format.
    if (verbose == 1)
        std::snprintf(local, sizeof local,
                      "ino: %lu; type: %lu; mode: 0%lo\nusid: %s\ngsid: %s\nnlink: %lu; size: %" PRId64
                      "\natime: %s       (%" PRId64 ".%" PRId64 ")\nmtime: %s       (%" PRId64 ".%" PRId64
                      ")\nctime: %s\n       (%" PRId64 ".%" PRId64 ")",
                      (unsigned long)db->ino, (unsigned long)db->type, (unsigned long)db->mode, us, gs,
                      (unsigned long)db->nlink, db->size, a, int64_t(db->atime.tv_sec),
                      int64_t(db->atime.tv_usec), m, int64_t(db->mtime.tv_sec),
                      int64_t(db->mtime.tv_usec), c, int64_t(db->ctime.tv_sec), int64_t(db->ctime.tv_usec));
    else
        std::snprintf(local, sizeof local,
                      "ino: %lu; type: %lu; mode: 0%lo\nusid: %s\ngsid: %s\nnlink: %lu; size: %" PRId64
                      "\natime: %smtime: %sctime: %s",
                      (unsigned long)db->ino, (unsigned long)db->type, (unsigned long)db->mode, us, gs,
                      (unsigned long)db->nlink, db->size, a, m, c);
    return strutl_cpy_buf(buf, local, size);
}

int tbs_format_fstat_db(const tbs_fstat_db_t *db, size_t size, char *buf)
{
    return tbs_format_fstat_db_new(db, size, 0, buf);
}

int tbs_format_fstat_full(const tbs_fstat_full_t *full, size_t size, char *buf)
{
    char us[CREDUTL_SID_STR_SIZE], gs[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str(&full->usid, us);
    credutl_sid_to_str(&full->gsid, gs);
    char x[32], a[32], m[32], c[32];
    time_text(full->xtime, x, true);
    time_text(full->atime, a, true);
    time_text(full->mtime, m, true);
    time_text(full->ctime, c, false);
    // This dump writes straight into the caller's buffer, and it is the only one that shows xtime
    // and the role map id.
    int n = strutl_snprintf(buf, size,
                            "ino: %lu; type: %lu; mode: 0%lo; rolemap dbid: %#lx\nusid: %s\ngsid: "
                            "%s\nnlink: %lu; size: %" PRId64 "\nxtime: %satime: %smtime: %sctime: %s",
                            (unsigned long)full->ino, (unsigned long)full->type,
                            (unsigned long)full->mode, (unsigned long)full->rolemap_dbid, us, gs,
                            (unsigned long)full->nlink, full->size, x, a, m, c);
    // A length equal to size already counts as failure, since no room is left for the terminator.
    return (n < 0 || size_t(n) >= size) ? 1 : 0;
}
