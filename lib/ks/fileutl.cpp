/* File utilities: stat, free space, directory listings, byte-range locks,
 * rename, directory paths, the line reader, the checksum, temporary files
 * and unique names, tree walks with removal and copy, pattern lists. */
#include "ks/fileutl.h"

#include <errno.h>
#include <memory>
#include <new>
#include <string>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <dirent.h>
#include <unistd.h>
#include <wchar.h>

#include "ks/date.h"
#include "ks/imsg.h"
#include "ks/list.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "nt/nt_env.h"
#include "nt/nt_unix.h"

#define FILEUTL_SOURCE "lib/ks/fileutl"
// The expression is evaluated in every build, since no NDEBUG switch guards it. A false one passes
// its own text, the source name and the line to pfm_assert_fail.
#define FILEUTL_ASSERT(expr) ((expr) ? (void)0 : pfm_assert_fail(#expr, FILEUTL_SOURCE, __LINE__))

/* Rows of the general "ks" catalogue printed here. */
#define KS_ROW_PATH_ERROR 5
#define KS_ROW_BAD_UNIQUE_CONTROL 26
#define KS_ROW_LARGE_FILE 42

namespace
{

/* The fileutl mutex: the temporary directory choice, both name counters and
 * the create loops. */
qvthread_mutex_t fileutl_mutex = QVTHREAD_MUTEX_INITIALIZER;

/* Temporary directory, chosen once. */
bool tmpdir_chosen;
// Holds the chosen directory after fileutl_strip_pname_sep has run on it, and tmpdir_len is
// measured after that step. The name, its length and tmpdir_chosen change together under the
// fileutl mutex, in choose_tmpdir.
char tmpdir_name[FILEUTL_MAX_PNAME];
size_t tmpdir_len;

/* Name counters of temporary files and directories, seeded once. */
bool tmp_counters_seeded;
// Both counters run from 0 to 99999 and wrap, because the names carry exactly five digits. Each is
// advanced before a name is formed, so the stored value is the last number tried.
int tmpfile_counter;
int tmpdir_counter;

const char kSep = FILEUTL_PNAME_SEP;

inline bool is_sep(char c)
{
    return FILEUTL_IS_SEP(c);
}

/* Length in bytes of the character at s (1 for invalid sequences, 0 at the
 * end), so that a trailing byte of a double-byte character is never taken
 * for a separator. */
size_t ch_len(const char *s)
{
    if ((unsigned char)*s < 0x80)
        return *s != '\0' ? 1 : 0;
    // The length handed to strutl_mblen stops at the NUL, so a lead byte standing last in the
    // string cannot pull bytes behind the terminator into the character.
    return (size_t)strutl_mblen(s, strnlen(s, MB_CUR_MAX));
}

void print_path_error(const char *pathname, int err)
{
    imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), KS_ROW_PATH_ERROR, pathname,
               imsg_strerror(err));
}

// Copies the string whole or not at all: "abc" needs a capacity of 4, and with 3 the result is 1
// with ENAMETOOLONG and out untouched. A null out fails the same way. Callers with a -1 convention
// translate the 1 themselves.
int copy_out(char *out, size_t cap, const char *s)
{
    size_t n = strlen(s);
    if (out == nullptr || n + 1 > cap) {
        errno = ENAMETOOLONG;
        return 1;
    }
    memcpy(out, s, n + 1);
    return 0;
}

/* A pathname from a caller in the form the kernel reads: every '\\' becomes
 * '/'. Names read from a listing are used as they are and never pass here
 * (on this platform a name may hold a backslash). false: ENAMETOOLONG. */
bool to_native(const char *in, char *out, size_t cap)
{
    size_t i = 0;
    while (in[i]) {
        size_t n = ch_len(in + i);
        // The extra 1 keeps room for the NUL while characters are still being copied, so a
        // multi-byte character is either stored whole or refused.
        if (i + n + 1 > cap) {
            errno = ENAMETOOLONG;
            return false;
        }
        // The test on n matters as much as the one on the byte: in some double-byte character sets
        // a trailing byte has the value of a backslash, and changing it would damage the
        // character. "a\b" becomes "a/b" with its length unchanged, so one index serves both
        // strings.
        if (n == 1 && in[i] == '\\')
            out[i] = '/';
        else
            memcpy(out + i, in + i, n);
        i += n;
    }
    if (i + 1 > cap) {
        errno = ENAMETOOLONG;
        return false;
    }
    out[i] = '\0';
    return true;
}

} // namespace

/* ------------------------------------------------------------------ */
/* status and existence                                                */

extern "C" int fileutl_stat(const char *pathname, int follow, struct stat *record)
{
    int rc;
    if (pathname == nullptr || record == nullptr) {
        errno = EINVAL;
        rc = -1;
    } else if (follow) {
        rc = unix_nt_stati64(pathname, record);
    } else {
        char native[FILEUTL_MAX_PNAME + 1];
        // The no-follow case converts the name itself and calls lstat, so a symbolic link is
        // described rather than its target. The follow case hands the unconverted name to the nt
        // layer.
        rc = to_native(pathname, native, sizeof native) ? lstat(native, record) : -1;
    }
    // On failure the link count is set to 0, the mark is_dir_rec tests before it believes the mode
    // bits. errno is saved across that store and forced to a non-zero value, so callers can print
    // it.
    if (rc != 0) {
        int err = errno;
        if (record != nullptr)
            record->st_nlink = 0;
        errno = err != 0 ? err : EINVAL;
        return 1;
    }
    return 0;
}

// errno is put back whatever the outcome. The create loop in fileutl_tmpfile_ext_opt relies on
// this: it asks here while holding an EACCES that it still has to report.
extern "C" int fileutl_exists(const char *pathname, int follow)
{
    struct stat st;
    int err = errno;
    int rc = fileutl_stat(pathname, follow, &st);
    errno = err;
    return rc == 0 ? 1 : 0;
}

static_assert(sizeof(fileutl_statfs_rec_t) == 48, "file-system record is 48 bytes");

// Reports sizes in the fixed unit FILEUTL_STATFS_BLOCK instead of the file system's own, so
// callers can multiply by one constant. Returns 0, or -1 with errno set.
extern "C" int fileutl_statfs(const char *pathname, void *out, size_t capacity)
{
    char full[FILEUTL_MAX_PNAME];
    if (pathname == nullptr || out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (nt_get_full_path(pathname, full, sizeof full) < 0)
        return -1;
    struct statvfs vfs;
    if (statvfs(full, &vfs) != 0)
        return -1;
    // POSIX counts f_blocks and f_bavail in units of f_frsize. The f_bsize fallback covers file
    // systems that leave the fragment size at 0.
    uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    fileutl_statfs_rec_t rec;
    rec.block_size = FILEUTL_STATFS_BLOCK;
    rec.frag_size = FILEUTL_STATFS_BLOCK;
    // Multiplying before dividing keeps the remainder of small units: 3 blocks of 512 bytes are
    // 1536 bytes, which is one whole 1024-byte block, whereas dividing 512 by 1024 first would
    // give 0.
    rec.blocks = (uint64_t)vfs.f_blocks * unit / FILEUTL_STATFS_BLOCK;
    // f_bavail is the space open to unprivileged users. Blocks reserved for root are not counted
    // as free, and avail_blocks repeats the same number.
    rec.free_blocks = (uint64_t)vfs.f_bavail * unit / FILEUTL_STATFS_BLOCK;
    rec.avail_blocks = rec.free_blocks;
    // File counts are not taken from the system. The largest 64-bit value is stored, so a test for
    // "enough files left" passes.
    rec.files = UINT64_MAX;
    rec.free_files = UINT64_MAX;
    // A caller with a smaller buffer gets the leading part of the record: a capacity of 16
    // receives its first 16 bytes. The return value is still 0, so the caller has to know how much
    // it asked for.
    memcpy(out, &rec, capacity < sizeof rec ? capacity : sizeof rec);
    return 0;
}

// Returns the length of the link text without its NUL, or -1 with errno set. The text is not
// resolved or converted; a relative link comes back relative.
extern "C" int fileutl_readlink(const char *pathname, char *buffer, size_t capacity)
{
    if (pathname == nullptr || buffer == nullptr || capacity == 0) {
        errno = EINVAL;
        return -1;
    }
    char native[FILEUTL_MAX_PNAME + 1];
    if (!to_native(pathname, native, sizeof native))
        return -1;
    ssize_t n = readlink(native, buffer, capacity);
    if (n < 0)
        return -1;
    // readlink neither terminates its result nor reports a cut one. A result that fills the buffer
    // may be cut and leaves no byte for the NUL, so the five-character text "abcde" needs a
    // capacity of 6.
    if ((size_t)n >= capacity) {
        errno = ENAMETOOLONG;
        return -1;
    }
    buffer[n] = '\0';
    return (int)n;
}

// Resolves every component of the path through realpath, which makes the result absolute and
// requires the named object to exist. realpath allocates its answer, so the length check happens
// in copy_out and not in a fixed buffer.
extern "C" int fileutl_resolve_symlink(const char *pathname, char *out, size_t capacity)
{
    if (pathname == nullptr || out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char native[FILEUTL_MAX_PNAME + 1];
    if (!to_native(pathname, native, sizeof native))
        return -1;
    char *real = realpath(native, nullptr);
    if (real == nullptr)
        return -1;
    int rc = copy_out(out, capacity, real) == 0 ? 0 : -1;
    // free may change errno, and the caller needs the ENAMETOOLONG that copy_out may have set.
    int err = errno;
    free(real);
    errno = err;
    return rc;
}

// Returns 1 when a size did not fit in 32 signed bits. A size of 3000000000 stored in an int32_t
// wraps to -1294967296, so a negative value counts as overflow even without the flag. The message
// is printed for a non-empty pathname; the result does not depend on it.
extern "C" int fileutl_chk_large_file_overflow(int32_t size, int overflowed, const char *pathname)
{
    if (!overflowed && size >= 0)
        return 0;
    if (pathname != nullptr && pathname[0] != '\0')
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), KS_ROW_LARGE_FILE, pathname);
    return 1;
}

/* ------------------------------------------------------------------ */
/* directories                                                         */

struct fileutl_dir {
    // Both open functions set this to 1, and fill_entry then copies names unchanged, whatever
    // fold_case says. Exactly one of listing and raw is set, and a non-null raw decides which
    // library reads and closes the handle.
    int case_preserved;
    UNIX_NT_DIR *listing; /* a caller's directory, through the nt library */
    DIR *raw;             /* a directory of a tree walk, by its exact name */
    fileutl_dirent_t entry;
};

// Opens a caller's directory through the nt layer, which receives the pathname as given. The
// handle must be released with fileutl_closedir. If its allocation fails, the listing is closed
// first and the errno of the allocation is kept.
extern "C" fileutl_dir_t *fileutl_opendir(const char *pathname)
{
    UNIX_NT_DIR *listing = unix_nt_opendir(pathname);
    if (listing == nullptr)
        return nullptr;
    /* The file systems of this platform keep the case of names. */
    fileutl_dir_t *dir = (fileutl_dir_t *)calloc(1, sizeof *dir);
    if (dir == nullptr) {
        int err = errno;
        unix_nt_closedir(listing);
        errno = err;
        return nullptr;
    }
    dir->case_preserved = 1;
    dir->listing = listing;
    return dir;
}

namespace
{

// The counterpart of fileutl_opendir for tree walks: the name goes to opendir byte for byte, so a
// directory whose name holds a backslash is opened as itself.
fileutl_dir_t *open_dir_raw(const char *pathname)
{
    DIR *raw = opendir(pathname); /* close-on-exec */
    if (raw == nullptr)
        return nullptr;
    fileutl_dir_t *dir = (fileutl_dir_t *)calloc(1, sizeof *dir);
    if (dir == nullptr) {
        int err = errno;
        closedir(raw);
        errno = err;
        return nullptr;
    }
    dir->case_preserved = 1;
    dir->raw = raw;
    return dir;
}

/* The next name of a listing: 0 with *name (null at the end), or an errno
 * value. */
int next_name(fileutl_dir_t *dir, const char **name)
{
    *name = nullptr;
    // readdir returns null both at the end and on an error. Clearing errno first is what tells
    // them apart: 0 with a null name is the end, any other value is the failure.
    errno = 0;
    if (dir->raw != nullptr) {
        struct dirent *e = readdir(dir->raw);
        if (e == nullptr)
            return errno;
        *name = e->d_name;
        return 0;
    }
    struct unix_nt_dirent *e = unix_nt_readdir(dir->listing);
    if (e == nullptr)
        return errno;
    *name = e->d_name;
    return 0;
}

/* Fills entry from a listing's name; false when the name does not fit. */
bool fill_entry(const fileutl_dir_t *dir, int fold_case, const char *name, fileutl_dirent_t *entry)
{
    // The scan is bounded by the size of the destination, so an overlong name is detected without
    // measuring it to its end, and len + 1 bytes fit when the test passes.
    size_t len = strnlen(name, sizeof entry->d_name);
    if (len >= sizeof entry->d_name)
        return false;
    if (dir->case_preserved || !fold_case) {
        memcpy(entry->d_name, name, len + 1);
    } else {
        if (strutl_cvt_case_string(name, 0, sizeof entry->d_name, entry->d_name) != 0)
            return false;
        // The length is measured again because the converted string need not be as long as the
        // original.
        len = strlen(entry->d_name);
    }
    entry->d_namlen = (uint16_t)len;
    entry->d_reclen = (uint16_t)(len + 6);
    return true;
}

} // namespace

// The result points into the handle, so the next call on the same handle overwrites it and closing
// the handle ends its life. Null means the end or an error alike; fileutl_readdir_r gives the two
// different results.
extern "C" fileutl_dirent_t *fileutl_readdir(fileutl_dir_t *dir, int fold_case)
{
    if (dir == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const char *name = nullptr;
    if (next_name(dir, &name) != 0 || name == nullptr)
        return nullptr;
    if (!fill_entry(dir, fold_case, name, &dir->entry)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return &dir->entry;
}

// The caller owns the entry, so it survives later reads. Returns 0 with *out set for an entry, 0
// with a null *out at the end, an error value on failure, and -8 when the name does not fit the
// entry.
extern "C" int fileutl_readdir_r(fileutl_dir_t *dir, int fold_case, fileutl_dirent_t *entry,
                                 fileutl_dirent_t **out)
{
    if (out != nullptr)
        *out = nullptr;
    if (dir == nullptr || entry == nullptr || out == nullptr)
        return EINVAL;
    const char *name = nullptr;
    struct unix_nt_dirent raw; /* the name below may point into it */
    if (dir->raw != nullptr) {
        int rc = next_name(dir, &name);
        if (rc != 0)
            return rc;
    } else {
        struct unix_nt_dirent *res = nullptr;
        int rc = unix_nt_readdir_r(dir->listing, &raw, &res);
        if (rc != 0)
            return rc;
        if (res != nullptr)
            name = res->d_name;
    }
    if (name == nullptr)
        return 0;
    if (!fill_entry(dir, fold_case, name, entry))
        return -8;
    *out = entry;
    return 0;
}

// Closes through the library that opened the directory, then frees the handle together with the
// entry that fileutl_readdir returned from it. A null handle gives 1.
extern "C" int fileutl_closedir(fileutl_dir_t *dir)
{
    if (dir == nullptr)
        return 1;
    if ((dir->raw != nullptr ? closedir(dir->raw) : unix_nt_closedir(dir->listing)) != 0)
        return 1;
    free(dir);
    return 0;
}

namespace
{

// Sends the null and heap areas to stg_malloc and any other area to stg_alloc. area_release must
// make the same distinction, or a block would go back to the wrong allocator.
void *area_alloc(stg_area_t area, size_t size)
{
    if (area == STG_AREA_NULL || area == STG_AREA_HEAP)
        return stg_malloc(size);
    return stg_alloc(area, size);
}

// Blocks of a real area are not released one by one here. When dir_vector_add replaces its array
// in such an area, the old array stays with the area.
void area_release(stg_area_t area, void *block)
{
    if (area == STG_AREA_NULL || area == STG_AREA_HEAP)
        stg_free(block);
}

char *area_strdup(stg_area_t area, const char *s)
{
    size_t n = strlen(s) + 1;
    char *copy = (char *)area_alloc(area, n);
    if (copy != nullptr)
        memcpy(copy, s, n);
    return copy;
}

// Appends a copy of the name, so the caller may reuse its entry at once. The count rises after the
// copy exists; on failure the vector still describes just the names it holds.
bool dir_vector_add(fileutl_dir_vector_t *v, const char *name)
{
    if (v->count >= v->capacity) {
        // Doubles the array, 512 to 1024 for example. Doubling 0 gives 0, so the next test raises
        // the request to count + 1 and an empty vector can grow too.
        int want = v->capacity * 2;
        if (want < v->count + 1)
            want = v->count + 1;
        char **grown = (char **)area_alloc(v->area, (size_t)want * sizeof(char *));
        if (grown == nullptr)
            return false;
        if (v->count > 0)
            memcpy(grown, v->names, (size_t)v->count * sizeof(char *));
        area_release(v->area, v->names);
        v->names = grown;
        v->capacity = want;
    }
    char *copy = area_strdup(v->area, name);
    if (copy == nullptr)
        return false;
    v->names[v->count++] = copy;
    return true;
}

} // namespace

// Returns the number of names, or -1. *out is set as soon as the vector exists, so after a later
// failure it still points to a vector with the names read so far. The vector, its array and each
// name come from the given area.
extern "C" int fileutl_read_whole_dir(const char *pathname, stg_area_t area,
                                      fileutl_dir_vector_t **out)
{
    if (out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    fileutl_dir_vector_t *v = (fileutl_dir_vector_t *)area_alloc(area, sizeof *v);
    *out = v;
    if (v == nullptr)
        return -1;
    v->count = 0;
    v->capacity = 512;
    v->area = area;
    v->names = (char **)area_alloc(area, (size_t)v->capacity * sizeof(char *));
    if (v->names == nullptr) {
        v->capacity = 0;
        return -1;
    }
    fileutl_dir_t *dir = fileutl_opendir(pathname);
    if (dir == nullptr)
        return -1;
    fileutl_dirent_t entry;
    fileutl_dirent_t *res = nullptr;
    while (fileutl_readdir_r(dir, 0, &entry, &res) == 0 && res != nullptr) {
        if (!dir_vector_add(v, res->d_name)) {
            fileutl_closedir(dir);
            return -1;
        }
    }
    if (fileutl_closedir(dir) != 0)
        return -1;
    return v->count;
}

/* ------------------------------------------------------------------ */
/* locks, rename, directory paths, lines                               */

namespace
{

// Sets or clears a lock without waiting. Returns 0, an errno value, or 1 when fd is not an open
// descriptor; F_GETFD is a cheap call that tests this before the range is looked at.
int lock_range(int fd, short type, uint32_t off_lo, uint32_t off_hi, uint32_t len_lo,
               uint32_t len_hi)
{
    if (fd < 0 || fcntl(fd, F_GETFD) == -1)
        return 1;
    // The halves are widened before the shift. An offset_high of 1 with an offset_low of 0 is byte
    // 4294967296. The kernel's offset is signed, so values above INT64_MAX are refused rather than
    // turned negative.
    uint64_t off = ((uint64_t)off_hi << 32) | off_lo;
    uint64_t len = ((uint64_t)len_hi << 32) | len_lo;
    if (off > (uint64_t)INT64_MAX) {
        errno = EINVAL;
        return EINVAL;
    }
    struct flock fl;
    // Open-file-description locks require l_pid to be 0, so the record has to be cleared before
    // its fields are set.
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = (off_t)off;
    /* 0 (or a range past the largest offset) reaches the end of the
     * addressable range, which is what l_len 0 means. */
    fl.l_len = (len == 0 || len > (uint64_t)INT64_MAX - off) ? 0 : (off_t)len;
    // Such a lock belongs to the open file description and not to the process. Closing another
    // descriptor of the same file does not drop it, and two separate opens in one process conflict
    // with each other.
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        // POSIX lets a conflicting lock fail with EACCES or EAGAIN. Callers get the single value
        // EAGAIN for "held by someone else".
        int err = errno == EACCES ? EAGAIN : errno;
        errno = err;
        return err;
    }
    return 0;
}

} // namespace

// Takes an exclusive lock, for which the kernel requires a descriptor open for writing. The range
// may lie beyond the end of the file.
extern "C" int fileutl_lockfd(int fd, uint32_t offset_low, uint32_t offset_high,
                              uint32_t length_low, uint32_t length_high)
{
    return lock_range(fd, F_WRLCK, offset_low, offset_high, length_low, length_high);
}

extern "C" int fileutl_unlockfd(int fd, uint32_t offset_low, uint32_t offset_high,
                                uint32_t length_low, uint32_t length_high)
{
    return lock_range(fd, F_UNLCK, offset_low, offset_high, length_low, length_high);
}

// Turns the result into the 0 or 1 of this interface; errno is left as the nt layer set it. Use
// fileutl_renameat_noreplace where an existing target must not be replaced.
extern "C" int fileutl_rename(const char *old_path, const char *new_path)
{
    return unix_nt_rename(old_path, new_path) == 0 ? 0 : 1;
}

namespace
{

// Repeats write until the data is out, since one call may take less than it was given. A length of
// 0 succeeds without touching data, which is why a null head or body is allowed with length 0.
bool write_whole(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno. EIO is supplied so that the caller does not report
            // a stale value.
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Creates a new file under tmp_path or a numbered variant: "x.tmp", then "x.tmp.1", "x.tmp.2".
// Returns a write-only descriptor that the caller closes, and stores the name really used in out;
// that name, not tmp_path, must be renamed or removed later.
extern "C" int fileutl_open_tmp_at(int dirfd, const char *tmp_path, int mode, char *out, size_t capacity)
{
    if (tmp_path == nullptr || out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    /* A leftover of an earlier write (a file or a link) is removed; what
     * cannot be removed (a directory) is left as it is and the next name
     * taken. */
    char candidate[FILEUTL_MAX_PNAME];
    for (int k = 0; k < FILEUTL_TMP_TRIES; k++) {
        int n = k == 0 ? snprintf(candidate, sizeof candidate, "%s", tmp_path)
                       : snprintf(candidate, sizeof candidate, "%s.%d", tmp_path, k);
        if (n < 0 || (size_t)n >= sizeof candidate) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // The result is ignored on purpose: usually there is nothing to remove. If something
        // remains, O_EXCL makes the open fail with EEXIST and the loop moves to the next number.
        unlinkat(dirfd, candidate, 0);
        int fd = openat(dirfd, candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            if (copy_out(out, capacity, candidate) != 0) {
                int err = errno;
                close(fd);
                unlinkat(dirfd, candidate, 0);
                errno = err;
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Writes head and body to a temporary file, syncs it and renames it over path, so a reader sees
// the old content or the new one, never a part. tmp_path must be on the same file system as path,
// or the rename fails. Returns 0 or an errno value, not -1.
extern "C" int fileutl_write_replace_at(int dirfd, const char *path, const char *tmp_path, const void *head,
                                        size_t head_len, const void *body, size_t body_len, int mode)
{
    if (path == nullptr || tmp_path == nullptr || (head == nullptr && head_len != 0) ||
        (body == nullptr && body_len != 0))
        return EINVAL;
    char tmp_name[FILEUTL_MAX_PNAME];
    int fd = fileutl_open_tmp_at(dirfd, tmp_path, mode, tmp_name, sizeof tmp_name);
    if (fd < 0)
        return errno;
    tmp_path = tmp_name;
    // The data must reach the disk before the rename. In the other order a crash could leave the
    // final name pointing at a file with missing content.
    bool ok = write_whole(fd, head, head_len) && write_whole(fd, body, body_len) && fsync(fd) == 0;
    int err = errno;
    // Some file systems report a write error as late as close, so its result counts. An error
    // already recorded is kept, because the first one names the cause.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && renameat(dirfd, tmp_path, dirfd, path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlinkat(dirfd, tmp_path, 0);
        return err != 0 ? err : EIO;
    }
    /* the rename itself reaches the disk with its directory */
    std::string dir(path);
    size_t slash = dir.find_last_of('/');
    // The parent as a path relative to dirfd: "a/b/c" gives "a/b", "c" gives "." and "/c" gives
    // "/". Without the case for position 0 the root would become an empty string, which openat
    // rejects.
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dfd = openat(dirfd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

extern "C" int fileutl_write_replace(const char *path, const char *tmp_path, const void *head, size_t head_len,
                                     const void *body, size_t body_len, int mode)
{
    return fileutl_write_replace_at(AT_FDCWD, path, tmp_path, head, head_len, body, body_len, mode);
}

namespace
{

// Creates the missing parents first and then, if asked, pathname itself. For "a/b/c" with nothing
// present it recurses to "a/b" and "a", then makes "a", "a/b" and "a/b/c" on the way back. With
// create_leaf 0 the last one is left out. Returns 0 or 1 with errno set.
int mkpath_impl(const char *pathname, int mode, int create_leaf, bool ancestor)
{
    /* one level per missing ancestor: its buffers go on the heap */
    struct Names {
        char dir[FILEUTL_MAX_PNAME];
        char leaf[FILEUTL_MAX_LEAF];
    };
    std::unique_ptr<Names> names(new (std::nothrow) Names);
    if (!names) {
        errno = ENOMEM;
        return 1;
    }
    char *dir = names->dir;
    if (fileutl_strip_leaf(pathname, sizeof names->dir, dir, sizeof names->leaf, names->leaf) != 0)
        return 1;
    if (dir[0] == '\0')
        strcpy(dir, ".");
    if (unix_nt_access(dir, F_OK) != 0) {
        // The recursion has to end somewhere. A root that does not exist cannot be created, and
        // stripping it further would bring back no shorter parent.
        if (fileutl_is_root_pn(dir)) {
            errno = ENOENT;
            return 1;
        }
        if (mkpath_impl(dir, mode, 1, true) != 0)
            return 1;
    }
    if (create_leaf && unix_nt_mkdir(pathname, mode) != 0) {
        /* An ancestor that another worker created meanwhile is success. */
        struct stat st;
        // The parent was missing at the access test and may have appeared since. stat confirms
        // that it is a directory, because a file of that name would make the next level fail.
        if (ancestor && errno == EEXIST && stat(pathname, &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        return 1;
    }
    return 0;
}

} // namespace

// The outermost call passes ancestor as false, so with create_leaf set an existing pathname is a
// failure with EEXIST. Existing parents are accepted silently.
extern "C" int fileutl_mkpath(const char *pathname, int mode, int create_leaf)
{
    if (pathname == nullptr || pathname[0] == '\0') {
        errno = EINVAL;
        return 1;
    }
    return mkpath_impl(pathname, mode, create_leaf, false);
}

// Reads one line as fgets does, newline included when it fits. The end of the stream returns 0
// with *eof 1 and an empty buffer, so the caller must look at eof and not just at the result. A
// last line without a newline is returned first with *eof 0.
extern "C" int fileutl_fgets_or_timeout(FILE *stream, int timeout, size_t capacity, char *buffer,
                                        int *eof, int *timed_out)
{
    (void)timeout;
    if (eof != nullptr)
        *eof = 0;
    if (timed_out != nullptr)
        *timed_out = 0;
    if (stream == nullptr || buffer == nullptr || capacity == 0 || capacity > INT_MAX) {
        errno = EINVAL;
        return 1;
    }
    buffer[0] = '\0';
    for (;;) {
        errno = 0;
        if (fgets(buffer, (int)capacity, stream) != nullptr)
            return 0;
        if (feof(stream)) {
            if (eof != nullptr)
                *eof = 1;
            return 0;
        }
        // After an interrupted read the stream keeps its error flag, which clearerr removes before
        // the line is tried again.
        if (errno == EINTR) {
            clearerr(stream);
            continue;
        }
        return 1;
    }
}

/* ------------------------------------------------------------------ */
/* checksum                                                            */

namespace
{

/* The reflected CRC-32 table of polynomial 0xEDB88320, with entry 0 replaced
 * by 0x7FFFFFFF. It is applied most-significant byte first, and a zero index
 * draws the next value of a running counter instead. Stored checksums depend
 * on every detail of this.
 *
 * Apart from entry 0 the table is linear, so four bytes whose four indices
 * are all non-zero can be taken in one step through derived tables (t[1] to
 * t[3]: the table carried one, two and three bytes further). A block with a
 * zero index goes byte by byte. */
struct CrcTables {
    // t[0] is the plain table with entry 0 equal to 0, which keeps it linear. The replaced entry
    // is supplied by entry() alone; storing it here would spoil the derived tables and the
    // four-byte step.
    uint32_t t[4][256];
    constexpr CrcTables() : t()
    {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[0][i] = c;
        }
        for (int k = 1; k < 4; k++)
            for (uint32_t i = 0; i < 256; i++)
                t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    }
    /* the table of the checksum itself */
    constexpr uint32_t entry(uint32_t index) const
    {
        return index == 0 ? 0x7FFFFFFFu : t[0][index];
    }
};
constexpr CrcTables kCrc;
static_assert(kCrc.entry(0) == 0x7FFFFFFFu && kCrc.entry(1) == 0x77073096u &&
                  kCrc.entry(128) == 0xEDB88320u && kCrc.entry(255) == 0x2D02EF8Du,
              "checksum table");

// The reference form of the checksum, one byte per step; crc_run must give the same result. A
// first byte of 1 has index 1 and gives 0x77073096. A first byte of 0 has index 0, draws counter
// value 0 and gives 0x7FFFFFFF.
inline void crc_bytes(const unsigned char *p, size_t n, uint32_t *crc_io, uint32_t *cnt_io)
{
    uint32_t crc = *crc_io, cnt = *cnt_io;
    for (size_t i = 0; i < n; i++) {
        uint32_t index = (crc >> 24) ^ p[i];
        // The counter is used before it advances, and it wraps from 255 to 0. The replaced table
        // entry is reached when the drawn value itself is 0, that is on the first draw and every
        // 256th after it.
        if (index == 0) {
            index = cnt;
            cnt = (cnt + 1) & 0xFFu;
        }
        crc = (crc << 8) ^ kCrc.entry(index);
    }
    *crc_io = crc;
    *cnt_io = cnt;
}

// Advances the checksum and the counter together over one block. Since both are carried over, the
// result does not depend on how the data is split into blocks.
void crc_run(const unsigned char *p, size_t n, uint32_t *counter, uint32_t *checksum)
{
    const uint32_t(&t)[4][256] = kCrc.t;
    uint32_t crc = *checksum;
    uint32_t cnt = *counter & 0xFFu;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // The bytes are joined most significant first, whatever the byte order of the machine, so
        // the checksum is the same on each platform.
        const uint32_t x = crc ^ ((uint32_t)p[i] << 24 | (uint32_t)p[i + 1] << 16 |
                                  (uint32_t)p[i + 2] << 8 | (uint32_t)p[i + 3]);
        /* the four indices the byte-wise steps would use */
        const uint32_t i0 = x >> 24;
        const uint32_t e0 = t[0][i0];
        // The second step would see the next checksum byte, the next data byte and the top byte of
        // the first table value. x already holds the first two combined. i2 and i3 follow the same
        // way from two and three earlier table values.
        const uint32_t i1 = ((x >> 16) & 0xFFu) ^ (e0 >> 24);
        const uint32_t e1 = t[0][i1];
        const uint32_t i2 = ((x >> 8) & 0xFFu) ^ ((e0 >> 16) & 0xFFu) ^ (e1 >> 24);
        const uint32_t e2 = t[0][i2];
        const uint32_t i3 = (x & 0xFFu) ^ ((e0 >> 8) & 0xFFu) ^ ((e1 >> 16) & 0xFFu) ^ (e2 >> 24);
        // A zero index draws from the counter, which the combined tables cannot express. All four
        // bytes are then redone from the unchanged crc, so the counter advances just as in the
        // byte-wise form.
        if (__builtin_expect(i0 == 0 || i1 == 0 || i2 == 0 || i3 == 0, 0)) {
            crc_bytes(p + i, 4, &crc, &cnt);
            continue;
        }
        // The first byte is carried over three further bytes and so uses t[3]; the last uses t[0].
        // The old checksum is shifted out completely by four bytes and survives just through x.
        crc = t[3][x >> 24] ^ t[2][(x >> 16) & 0xFFu] ^ t[1][(x >> 8) & 0xFFu] ^ t[0][x & 0xFFu];
    }
    // Takes the last 0 to 3 bytes, which do not fill a step of four.
    crc_bytes(p + i, n - i, &crc, &cnt);
    *checksum = crc;
    *counter = cnt;
}

} // namespace

// The checksum of a whole buffer, starting from counter 0 and checksum 0. Null data and a length
// of 0 both give 0.
extern "C" void fileutl_crc_buffer(const void *data, size_t length, uint32_t *checksum)
{
    uint32_t counter = 0, crc = 0;
    if (data != nullptr)
        crc_run((const unsigned char *)data, length, &counter, &crc);
    if (checksum != nullptr)
        *checksum = crc;
}

// For data that arrives in pieces. Set both values to 0 before the first piece and hand both back
// unchanged for each next one; the result then equals fileutl_crc_buffer over the joined data. A
// null argument leaves everything as it was.
extern "C" void fileutl_crc_buffer_step(const void *data, size_t length, uint32_t *counter,
                                        uint32_t *checksum)
{
    if (data == nullptr || counter == nullptr || checksum == nullptr)
        return;
    crc_run((const unsigned char *)data, length, counter, checksum);
}

// Reads from the current position to the end and leaves the descriptor open at the end. On failure
// it returns -4 with the cause in *error, and neither checksum nor size is written.
extern "C" int fileutl_crc_fd(int fd, uint32_t *checksum, uint64_t *size, int *error)
{
    unsigned char block[8192];
    uint32_t counter = 0, crc = 0;
    uint64_t total = 0; /* counted in 64 bits: files of 4 GB and more */
    for (;;) {
        ssize_t n = -1;
        int attempt;
        // An interrupted read is tried up to five times in a row. The count starts again for each
        // block, so a long file may be interrupted more often in total.
        for (attempt = 0; attempt < 5; attempt++) {
            errno = 0;
            n = read(fd, block, sizeof block);
            if (n >= 0 || errno != EINTR)
                break;
        }
        if (n < 0) {
            if (error != nullptr)
                *error = errno;
            return -4;
        }
        if (n == 0)
            break;
        crc_run(block, (size_t)n, &counter, &crc);
        total += (uint64_t)n;
    }
    if (checksum != nullptr)
        *checksum = crc;
    if (size != nullptr)
        *size = total;
    return 0;
}

// Opens the file in binary mode, so the bytes are summed as stored. A failed open and a failed
// read give the same -4 and are told apart by *error.
extern "C" int fileutl_crc(const char *pathname, uint32_t *checksum, int *error)
{
    int fd = -1;
    for (int attempt = 0; attempt < 5; attempt++) {
        fd = unix_nt_open(pathname, O_RDONLY | O_BINARY, 0);
        if (fd >= 0 || errno != EINTR)
            break;
    }
    if (fd < 0) {
        if (error != nullptr)
            *error = errno;
        return -4;
    }
    int rc = fileutl_crc_fd(fd, checksum, nullptr, error);
    unix_nt_close(fd);
    return rc;
}

/* ------------------------------------------------------------------ */
/* temporary files and unique names                                    */

namespace
{

bool writable_dir(const char *dir)
{
    return unix_nt_access(dir, W_OK) == 0;
}

/* First use: TMP, then TMPDIR, then /tmp, else "." (fileutl mutex held). */
void choose_tmpdir()
{
    if (tmpdir_chosen)
        return;
    char value[FILEUTL_MAX_PNAME];
    const char *chosen = nullptr;
    static const char *const vars[] = {"TMP", "TMPDIR"};
    for (const char *var : vars) {
        if (nt_getenv(var, value, sizeof value, nullptr) == nullptr || value[0] == '\0')
            continue;
        // The limit matches fileutl_get_tmpdir as called with a capacity of FILEUTL_MAX_PNAME - 1:
        // a directory accepted here also passes the length test there. A variable that is too long
        // or not writable is passed over for the next one.
        if (strlen(value) + 15 < FILEUTL_MAX_PNAME - 1 && writable_dir(value)) {
            chosen = value;
            break;
        }
    }
    if (chosen == nullptr)
        chosen = writable_dir("/tmp") ? "/tmp" : ".";
    // chosen may point into the local buffer value, so the text has to be copied to the static
    // name before the function returns.
    strcpy(tmpdir_name, chosen);
    fileutl_strip_pname_sep(tmpdir_name);
    tmpdir_len = strlen(tmpdir_name);
    tmpdir_chosen = true;
}

void seed_counters()
{
    if (tmp_counters_seeded)
        return;
    // The process id gives workers started together different starting numbers, which saves
    // collisions. Uniqueness does not rest on it but on the exclusive create. srand changes the
    // sequence of rand for the whole process.
    srand((unsigned)getpid());
    tmpfile_counter = rand() % 100000;
    tmpdir_counter = rand() % 100000;
    tmp_counters_seeded = true;
}

/* Length of s cut to at most room bytes on a character boundary. */
size_t cut_on_char(const char *s, size_t room)
{
    size_t i = 0;
    while (s[i]) {
        // A character is taken whole or left out: with a room of 3, two single bytes followed by a
        // two-byte character give 2.
        size_t n = ch_len(s + i);
        if (i + n > room)
            break;
        i += n;
    }
    return i;
}

} // namespace

// Uses the caller's directory when it is writable and leaves 15 bytes of capacity for a name
// behind it. Otherwise it quietly falls back to the process-wide choice. Returns 0, or 2 with
// errno set; a caller that needs its own directory must compare the result.
extern "C" int fileutl_get_tmpdir(const char *directory, char *out, size_t capacity,
                                  size_t *out_length)
{
    if (out == nullptr) {
        errno = EINVAL;
        return 2;
    }
    if (directory != nullptr && directory[0] != '\0' && strlen(directory) + 15 < capacity &&
        writable_dir(directory)) {
        strcpy(out, directory);
        fileutl_strip_pname_sep(out);
    } else {
        // The lock covers the choice and the copy, so no thread sees a name that is still being
        // written. The function must not be called with the fileutl mutex already held.
        qvthread_mutex_lock(&fileutl_mutex);
        choose_tmpdir();
        bool fits = tmpdir_len + 15 < capacity;
        if (fits)
            memcpy(out, tmpdir_name, tmpdir_len + 1);
        qvthread_mutex_unlock(&fileutl_mutex);
        if (!fits) {
            errno = ENAMETOOLONG;
            return 2;
        }
    }
    if (out_length != nullptr)
        *out_length = strlen(out);
    return 0;
}

namespace
{

/* dir + separator (unless dir ends in one) + prefix + five digits [+ . ext]. */
void form_tmp_name(char *name, size_t cap, const char *dir, const char *prefix, size_t plen,
                   int number, const char *ext)
{
    size_t dlen = strlen(dir);
    bool sep = dlen > 0 && !is_sep(dir[dlen - 1]);
    // The number is padded to five digits, and the length computations of the callers count on
    // that. "/tmp", "tmp", 42 and "txt" give "/tmp/tmp00042.txt".
    snprintf(name, cap, "%s%s%.*s%5.5d%s%s", dir, sep ? FILEUTL_PNAME_SEP_STR : "", (int)plen,
             prefix, number, ext ? "." : "", ext ? ext : "");
}

// Must make the same decision as form_tmp_name. If the two differed, the room for the prefix would
// be off by one byte.
size_t sep_len(const char *dir, size_t dlen)
{
    return (dlen > 0 && !is_sep(dir[dlen - 1])) ? 1 : 0;
}

} // namespace

// Creates a file with a name nobody else has and returns it open for reading and writing. The name
// goes to out_pathname, and the caller then has to remove the file. A mode of -1 means 0666; the
// umask applies in either case.
extern "C" FILE *fileutl_tmpfile_ext_opt(const char *directory, const char *prefix,
                                         const char *extension, char *out_pathname, size_t capacity,
                                         int binary, int mode)
{
    char dir[FILEUTL_MAX_PNAME];
    size_t dlen = 0;
    if (directory != nullptr && directory[0] == '\0')
        directory = nullptr;
    if (fileutl_get_tmpdir(directory, dir, FILEUTL_MAX_PNAME - 1, &dlen) != 0)
        return nullptr;
    if (extension != nullptr && extension[0] == '\0')
        extension = nullptr;
    if (prefix == nullptr)
        prefix = "tmp";
    size_t limit =
        (out_pathname == nullptr || capacity > FILEUTL_MAX_PNAME) ? FILEUTL_MAX_PNAME : capacity;
    /* the whole name, its NUL included, stays within the limit */
    long room = (long)limit - 1 - (long)dlen - (long)sep_len(dir, dlen) - 5 -
                (extension ? (long)strlen(extension) + 1 : 0);
    // room is what the prefix may use. A capacity of 20 with "/tmp" and "txt" leaves 20 - 1 - 4 -
    // 1 - 5 - 4 = 5, so "session" is cut to "sessi" and "/tmp/sessi00042.txt" fills the 20 bytes
    // with its NUL. A prefix cut to nothing is allowed; a negative room is an error.
    if (room < 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    size_t plen = cut_on_char(prefix, (size_t)room);
    char name[FILEUTL_MAX_PNAME + 16];
    int flags = O_RDWR | O_CREAT | O_EXCL | (binary ? O_BINARY : 0);
    int perm = mode == -1 ? 0666 : mode;
    int fd = -1;

    qvthread_mutex_lock(&fileutl_mutex);
    seed_counters();
    // The loop advances before each try, so this number comes up last. When it is reached and also
    // taken, all 100000 names have been tried and the loop gives up with EEXIST.
    int start = tmpfile_counter;
    for (;;) {
        tmpfile_counter = (tmpfile_counter + 1) % 100000;
        form_tmp_name(name, sizeof name, dir, prefix, plen, tmpfile_counter, extension);
        do {
            fd = unix_nt_open(name, flags, perm);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            break;
        // EACCES can mean that the name is taken or that the directory refuses new files. Just the
        // first is worth another number; without the existence test the second would run through
        // all the names.
        if (errno == EEXIST || (errno == EACCES && fileutl_exists(name, 0))) {
            if (tmpfile_counter == start) {
                errno = EEXIST;
                break;
            }
            continue;
        }
        break;
    }
    // Unlocking may change errno, so the result of the loop is saved first.
    int err = errno;
    qvthread_mutex_unlock(&fileutl_mutex);
    if (fd < 0) {
        errno = err;
        return nullptr;
    }
    /* Without an out pathname nobody can name the file: it goes away as soon
     * as its descriptor is closed. */
    if (out_pathname == nullptr)
        unix_nt_unlink(name);
    FILE *fp = fdopen(fd, binary ? "w+b" : "w+");
    if (fp == nullptr) {
        err = errno;
        unix_nt_close(fd);
        if (out_pathname != nullptr)
            unix_nt_unlink(name);
        errno = err;
        return nullptr;
    }
    if (out_pathname != nullptr)
        strcpy(out_pathname, name); /* fits: limited by capacity above */
    return fp;
}

extern "C" FILE *fileutl_tmpfile_ext(const char *directory, const char *prefix,
                                     const char *extension, char *out_pathname, size_t capacity)
{
    return fileutl_tmpfile_ext_opt(directory, prefix, extension, out_pathname, capacity, 0, -1);
}

extern "C" FILE *fileutl_tmpfile_ext_binary(const char *directory, const char *prefix,
                                            const char *extension, char *out_pathname,
                                            size_t capacity)
{
    return fileutl_tmpfile_ext_opt(directory, prefix, extension, out_pathname, capacity, 1, -1);
}

// The directory counterpart of the temporary file: mkdir fails on an existing name, so success
// means that this call made the directory. Returns 0, or 1 with errno set. A mode of -1 means
// 0777, reduced by the umask.
extern "C" int fileutl_tmpdir(const char *directory, const char *prefix, char *out_pathname,
                              size_t capacity, int mode)
{
    char dir[FILEUTL_MAX_PNAME];
    size_t dlen = 0;
    if (directory != nullptr && directory[0] == '\0')
        directory = nullptr;
    if (fileutl_get_tmpdir(directory, dir, FILEUTL_MAX_PNAME - 1, &dlen) != 0)
        return 1;
    if (prefix == nullptr)
        prefix = "tmp";
    size_t limit =
        (out_pathname == nullptr || capacity > FILEUTL_MAX_PNAME) ? FILEUTL_MAX_PNAME : capacity;
    long room = (long)limit - 1 - (long)dlen - (long)sep_len(dir, dlen) - 5;
    if (room < 0) {
        errno = ENAMETOOLONG;
        return 1;
    }
    // Directory names use at most three bytes of the prefix, fewer where the capacity is short:
    // "session" gives a name such as "ses00042".
    size_t plen = cut_on_char(prefix, room < 3 ? (size_t)room : 3);
    char name[FILEUTL_MAX_PNAME + 16];
    int perm = mode == -1 ? 0777 : mode;
    int rc = -1;

    qvthread_mutex_lock(&fileutl_mutex);
    seed_counters();
    int start = tmpdir_counter;
    for (;;) {
        tmpdir_counter = (tmpdir_counter + 1) % 100000;
        form_tmp_name(name, sizeof name, dir, prefix, plen, tmpdir_counter, nullptr);
        do {
            rc = unix_nt_mkdir(name, perm);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0 || errno != EEXIST)
            break;
        if (tmpdir_counter == start)
            break;
    }
    int err = errno;
    qvthread_mutex_unlock(&fileutl_mutex);
    if (rc != 0) {
        errno = err;
        return 1;
    }
    if (out_pathname != nullptr)
        strcpy(out_pathname, name);
    return 0;
}

// Forms a name but creates nothing, so the name is not reserved for the caller. The numeric
// control returns base and suffix alone when that name is free, then tries ".1" to ".998". The
// time control appends a time token.
extern "C" int fileutl_make_unique_pn(const char *base, const char *suffix, int control,
                                      size_t capacity, char *out)
{
    char name[FILEUTL_MAX_PNAME];
    if (base == nullptr) {
        errno = EINVAL;
        return 1;
    }
    if (suffix == nullptr)
        suffix = "";
    if (control != FILEUTL_UNIQUE_TIME && control != FILEUTL_UNIQUE_NUMERIC) {
        imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), KS_ROW_BAD_UNIQUE_CONTROL, control);
        return 1;
    }
    if ((size_t)snprintf(name, sizeof name, "%s%s", base, suffix) >= sizeof name) {
        errno = ENAMETOOLONG;
        return 1;
    }
    if (control == FILEUTL_UNIQUE_TIME) {
        char stamped[FILEUTL_MAX_PNAME];
        const char *token = date_fmt_token_date_time_pname((date_time_t)unix_nt_time(nullptr), 0);
        if (token == nullptr)
            return 1;
        if ((size_t)snprintf(stamped, sizeof stamped, "%s.%s", name, token) >= sizeof stamped) {
            errno = ENAMETOOLONG;
            return 1;
        }
        // The stamped name is returned without a look at the disk, so two calls that receive the
        // same token return the same name.
        return copy_out(out, capacity, stamped);
    }
    if (unix_nt_access(name, F_OK) != 0)
        return copy_out(out, capacity, name);
    char candidate[FILEUTL_MAX_PNAME + 8];
    for (int k = 1; k <= 998; k++) {
        if ((size_t)snprintf(candidate, sizeof candidate, "%s.%d", name, k) >= FILEUTL_MAX_PNAME) {
            errno = ENAMETOOLONG;
            return 1;
        }
        if (unix_nt_access(candidate, F_OK) != 0)
            return copy_out(out, capacity, candidate);
    }
    // Reached when the plain name and the 998 numbered ones all exist.
    errno = EEXIST;
    return 1;
}

// Renames without ever replacing an existing target where the kernel offers the flag; an existing
// new_path gives -1 with EEXIST. Each path is relative to its own directory descriptor, and
// AT_FDCWD stands for the working directory.
extern "C" int fileutl_renameat_noreplace(int old_dirfd, const char *old_path, int new_dirfd,
                                          const char *new_path)
{
    if (old_path == nullptr || new_path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (renameat2(old_dirfd, old_path, new_dirfd, new_path, RENAME_NOREPLACE) == 0)
        return 0;
    /* Only a kernel or file system without the flag falls back; any other
     * failure (EEXIST among them) is the answer. */
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return -1;
    struct stat st;
    if (fstatat(old_dirfd, old_path, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        /* A hard link is made exclusively: it fails on an existing name. */
        if (linkat(old_dirfd, old_path, new_dirfd, new_path, 0) != 0)
            return -1;
        // Between the link and this call the file has both names. If the old one cannot be
        // removed, the new link is taken back, so a failed call leaves the file under its old
        // name.
        if (unlinkat(old_dirfd, old_path, 0) != 0) {
            int err = errno;
            unlinkat(new_dirfd, new_path, 0);
            errno = err;
            return -1;
        }
        return 0;
    }
    /* A directory cannot be linked: the name is looked at first. */
    if (fstatat(new_dirfd, new_path, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(old_dirfd, old_path, new_dirfd, new_path);
}

extern "C" int fileutl_rename_unique(const char *old_path, const char *suffix, size_t capacity,
                                     char *out)
{
    return fileutl_rename_unique_ext(old_path, suffix, 0, capacity, out);
}

// The old path is also the base. With "log" and no suffix the first candidate is "log" itself,
// which exists, so the file becomes "log.1". With the suffix ".bak" it becomes "log.bak", or
// "log.bak.1" if that is taken.
extern "C" int fileutl_rename_unique_ext(const char *old_path, const char *suffix, int separator,
                                         size_t capacity, char *out)
{
    return fileutl_renameat_unique(AT_FDCWD, old_path, old_path, suffix, separator, capacity, out);
}

// Tries names until a rename succeeds. The rename itself is the test for a free name, so two
// workers cannot both take the same one. base may differ from old_path, which moves the file to
// another name family. A separator of 0 means '.'.
extern "C" int fileutl_renameat_unique(int dirfd, const char *old_path, const char *base, const char *suffix,
                                       int separator, size_t capacity, char *out)
{
    if (old_path == nullptr || base == nullptr) {
        errno = EINVAL;
        return 1;
    }
    if (suffix == nullptr)
        suffix = "";
    char sepch = separator == 0 ? '.' : (char)separator;
    char candidate[FILEUTL_MAX_PNAME];
    for (unsigned long k = 0;; k++) {
        int n = k == 0 ? snprintf(candidate, sizeof candidate, "%s%s", base, suffix)
                       : snprintf(candidate, sizeof candidate, "%s%s%c%lu", base, suffix, sepch, k);
        if (n < 0 || (size_t)n >= sizeof candidate) {
            errno = ENAMETOOLONG;
            return 1;
        }
        if (fileutl_renameat_noreplace(dirfd, old_path, dirfd, candidate) == 0)
            break;
        // A taken name is the one reason to go on. Anything else, such as a missing source, would
        // fail for each further number, and the loop has no upper bound except the length of the
        // name.
        if (errno != EEXIST && errno != ENOTEMPTY)
            return 1;
    }
    if (copy_out(out, capacity, candidate) != 0)
        return 1;
    // Tries that met a taken name leave EEXIST behind; it is cleared so that success does not look
    // like a failure.
    errno = 0;
    return 0;
}

/* ------------------------------------------------------------------ */
/* tree walk                                                           */

namespace
{

/* Walks of a process run one at a time; a callback may walk again. */
qvthread_mutex_t walk_lock = QVTHREAD_MUTEX_INITIALIZER;

/* Pathname buffers of one directory level, recycled through a free list
 * (used only under the walk lock). */
struct LevelBufs {
    // Links unused blocks. The three buffers live on the heap because each directory level of the
    // recursion needs its own set, and a deep tree would otherwise use up the stack.
    LevelBufs *next;
    char dir[FILEUTL_MAX_PNAME + 1];
    char full[FILEUTL_MAX_PNAME + 1];
    char rel[FILEUTL_MAX_PNAME + 1];
};
LevelBufs *level_free_list;
// Counts nested walks. When the outermost one ends, it frees the buffers collected on the free
// list.
int walk_depth;

LevelBufs *take_bufs()
{
    LevelBufs *b = level_free_list;
    if (b != nullptr) {
        level_free_list = b->next;
        return b;
    }
    return (LevelBufs *)stg_malloc(sizeof(LevelBufs));
}

void give_bufs(LevelBufs *b)
{
    b->next = level_free_list;
    level_free_list = b;
}

inline bool stops(int r, int flags)
{
    // An error from -4 to -1 ends the walk when the flag is set. -8 lies outside the range, so a
    // result that reports lost attributes lets the walk go on.
    return (flags & FILEUTL_WALK_STOP_ON_ERROR) && r >= -4 && r <= -1;
}

inline bool is_dir_rec(const struct stat *st)
{
    // The link count is tested first because a failed stat sets it to 0 and leaves the mode
    // undefined.
    return st->st_nlink != 0 && S_ISDIR(st->st_mode);
}

/* Joins a + separator (unless a ends in one) + b; false when too long. */
bool join(char *out, size_t cap, const char *a, const char *b)
{
    size_t al = strlen(a), bl = strlen(b);
    bool sep = al > 0 && !is_sep(a[al - 1]);
    if (al + (sep ? 1 : 0) + bl + 1 > cap)
        return false;
    // memmove allows out and a to be the same buffer, as copy_target uses it. b must not overlap
    // out. "/a" and "b" give "/a/b", which needs 5 bytes.
    memmove(out, a, al);
    if (sep)
        out[al++] = kSep;
    memcpy(out + al, b, bl + 1);
    return true;
}

struct Walk {
    const char *root;
    fileutl_walk_node_t *first;
    const fileutl_walk_ops_t *ops;
    int flags;
};

// Visits the entries of one directory and recurses into its subdirectories. A callback result
// carries control in its low bits: 1 skips the rest for this entry, 2 ends this level. The other
// bits are errors and are collected with OR, so -4 and -8 together give -4.
int walk_level(const Walk &w, const char *dir_path, const char *rel_dir, int depth)
{
    const bool quiet = (w.flags & FILEUTL_WALK_QUIET) != 0;
    fileutl_dir_t *dir = w.ops->opendir(dir_path);
    if (dir == nullptr) {
        if (!quiet)
            print_path_error(dir_path, errno);
        return -4;
    }
    LevelBufs *b = take_bufs();
    if (b == nullptr) {
        w.ops->closedir(dir);
        return -4;
    }
    int result = 0;
    fileutl_dirent_t entry;
    fileutl_dirent_t *e = nullptr;
    for (;;) {
        if (w.ops->readdir_r(dir, 1, &entry, &e) != 0 || e == nullptr)
            break;
        const char *name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        if (!join(b->full, sizeof b->full, dir_path, name)) {
            /* never visit a cut pathname */
            if (!quiet)
                print_path_error(dir_path, ENAMETOOLONG);
            result |= -4;
            continue;
        }
        struct stat st;
        if (w.ops->stat(b->full, (w.flags & FILEUTL_WALK_FOLLOW_BELOW) != 0, &st) != 0) {
            if (!quiet)
                print_path_error(b->full, errno);
            result |= -4;
            continue;
        }
        const bool isdir = is_dir_rec(&st);
        bool skip = false;
        for (fileutl_walk_node_t *n = w.first; n != nullptr; n = n->next) {
            // The test applies to directories alone. Other entries go to each callback here, even
            // one registered just for the visit after the contents; that is how removal with a
            // single POST node deletes files too.
            if (isdir && !(n->visit_flags & FILEUTL_VISIT_PRE))
                continue;
            int r = n->callback(n->user_data, b->full, w.root, rel_dir, name, &st, 1, depth + 1);
            // Clearing the low bits keeps control out of the returned value. A result of -2 has
            // bit 2 set and is recorded as -4: it ends the level and reports an error in one
            // value.
            result |= r & ~3;
            if ((r & 2) || stops(r, w.flags)) {
                w.ops->closedir(dir);
                give_bufs(b);
                return result;
            }
            if (r & 1) {
                skip = true;
                break;
            }
        }
        if (!isdir || skip)
            continue;
        bool rel_ok = rel_dir == nullptr ? (strlen(name) < sizeof b->rel && strcpy(b->rel, name))
                                         : join(b->rel, sizeof b->rel, rel_dir, name);
        if (!rel_ok) {
            if (!quiet)
                print_path_error(b->full, ENAMETOOLONG);
            result |= -4;
            continue;
        }
        /* the child level reuses nothing of this level's buffers */
        strcpy(b->dir, b->full);
        // The child's path points into this level's buffers, so they must stay unchanged until the
        // call returns. They are given back after the last use.
        int lr = walk_level(w, b->dir, b->rel, depth + 1);
        result |= lr & ~3;
        if (stops(lr, w.flags)) {
            w.ops->closedir(dir);
            give_bufs(b);
            return result;
        }
        for (fileutl_walk_node_t *n = w.first; n != nullptr; n = n->next) {
            // The second visit comes after the contents, so an emptied directory can be removed or
            // get its final mode. st is still the record read before the contents were visited.
            if (!(n->visit_flags & FILEUTL_VISIT_POST))
                continue;
            int r = n->callback(n->user_data, b->dir, w.root, rel_dir, name, &st, 2, depth + 1);
            result |= r & ~3;
            if ((r & 2) || stops(r, w.flags)) {
                w.ops->closedir(dir);
                give_bufs(b);
                return result;
            }
            if (r & 1)
                break;
        }
    }
    w.ops->closedir(dir);
    give_bufs(b);
    return result;
}

} // namespace

extern "C" int fileutl_rm_visit(void *user_data, const char *pathname, const char *root,
                                const char *rel_dir, const char *leaf, const struct stat *st,
                                int visit, int depth);

namespace
{

/* The walk's own file system: names are used exactly as listed. */
int raw_stat(const char *pathname, int follow, struct stat *record)
{
    if ((follow ? stat(pathname, record) : lstat(pathname, record)) == 0)
        return 0;
    // Matches fileutl_stat, whose failed record is_dir_rec also recognizes by its link count.
    record->st_nlink = 0;
    return 1;
}

const fileutl_walk_ops_t default_ops = {raw_stat, open_dir_raw, fileutl_readdir_r,
                                        fileutl_closedir};

/* A walk from a root already in the kernel's form. */
int walk_run(const char *root, fileutl_walk_node_t *first, const fileutl_walk_ops_t *ops, int flags)
{
    const bool quiet = (flags & FILEUTL_WALK_QUIET) != 0;
    // The lock protects the free list and the depth counter for the whole walk, so the callbacks
    // run while it is held.
    qvthread_mutex_lock(&walk_lock);
    walk_depth++;
    int result = 0;
    struct stat st;
    Walk w = {root, first, ops, flags};
    if (ops->stat(root, (flags & (FILEUTL_WALK_FOLLOW_ROOT | FILEUTL_WALK_FOLLOW_BELOW)) != 0,
                  &st) != 0) {
        if (!quiet)
            print_path_error(root, errno);
        result = -4;
    } else {
        const bool isdir = is_dir_rec(&st);
        bool ended = false;
        for (fileutl_walk_node_t *n = first; n != nullptr; n = n->next) {
            if (isdir && !(n->visit_flags & FILEUTL_VISIT_PRE))
                continue;
            int r = n->callback(n->user_data, root, root, nullptr, nullptr, &st, 1, 0);
            result |= r & ~3;
            // At the root a skip and a stop have the same effect: there are no siblings to go on
            // with, so the contents and the second visit are both left out.
            if ((r & 3) != 0 || stops(r, flags)) {
                ended = true;
                break;
            }
        }
        // Without the recursive flag a directory gets its own visits and nothing below it is
        // touched. Removing a directory that is not empty then fails in rmdir.
        if (!ended && isdir && (flags & FILEUTL_WALK_RECURSIVE)) {
            int lr = walk_level(w, root, nullptr, 0);
            result |= lr & ~3;
            if (stops(lr, flags))
                ended = true;
        }
        if (!ended && isdir) {
            for (fileutl_walk_node_t *n = first; n != nullptr; n = n->next) {
                if (!(n->visit_flags & FILEUTL_VISIT_POST))
                    continue;
                int r = n->callback(n->user_data, root, root, nullptr, nullptr, &st, 2, 0);
                result |= r & ~3;
                if ((r & 3) != 0 || stops(r, flags))
                    break;
            }
        }
    }
    // A nested walk leaves the buffers for the walk around it. The list holds just blocks that are
    // not in use, so the release cannot touch a level still running.
    if (--walk_depth == 0) {
        while (level_free_list != nullptr) {
            LevelBufs *next = level_free_list->next;
            stg_free(level_free_list);
            level_free_list = next;
        }
    }
    qvthread_mutex_unlock(&walk_lock);
    return result;
}

/* Removal of a tree named in the kernel's form (a target of a copy). */
int rm_native(const char *pathname, int flags)
{
    int f = flags;
    // The POST flag puts each directory after its contents, as rmdir requires. The flags are
    // passed a second time through user_data because callbacks do not receive those of the walk.
    fileutl_walk_node_t node = {nullptr, FILEUTL_VISIT_POST, fileutl_rm_visit, &f};
    return walk_run(pathname, &node, &default_ops, flags);
}

} // namespace

extern "C" int fileutl_walk_tree_any(const char *root, fileutl_walk_node_t *first,
                                     const fileutl_walk_ops_t *ops, int flags)
{
    if (root == nullptr || ops == nullptr) {
        errno = EINVAL;
        return -4;
    }
    // Just the caller's root is converted. Names found below it are appended as listed, so a
    // backslash in one of them stays part of the name.
    char native[FILEUTL_MAX_PNAME + 1];
    if (!to_native(root, native, sizeof native)) {
        if (!(flags & FILEUTL_WALK_QUIET))
            print_path_error(root, errno);
        return -4;
    }
    return walk_run(native, first, ops, flags);
}

extern "C" int fileutl_walk_tree(const char *root, fileutl_walk_node_t *first, int flags)
{
    return fileutl_walk_tree_any(root, first, &default_ops, flags);
}

/* ------------------------------------------------------------------ */
/* removal                                                             */

extern "C" int fileutl_rm_visit(void *user_data, const char *pathname, const char *root,
                                const char *rel_dir, const char *leaf, const struct stat *st,
                                int visit, int depth)
{
    (void)root, (void)rel_dir, (void)leaf, (void)visit, (void)depth;
    int flags = user_data != nullptr ? *(const int *)user_data : 0;
    if (flags & FILEUTL_WALK_VERBOSE)
        printf("unlink( %s )\n", pathname);
    /* The walk's own names go straight to the kernel: a name holding a
     * backslash must never be read as two components and hit another file. */
    int rc = is_dir_rec(st) ? rmdir(pathname) : unlink(pathname);
    if (rc != 0) {
        if (!(flags & FILEUTL_WALK_QUIET))
            print_path_error(pathname, errno);
        return -4;
    }
    return 0;
}

// Removes a file or, with the recursive flag, a whole tree. Returns 0 or a negative value. Without
// the stop flag it goes on after a failure and removes what it can.
extern "C" int fileutl_rm(const char *pathname, int flags)
{
    int f = flags;
    fileutl_walk_node_t node = {nullptr, FILEUTL_VISIT_POST, fileutl_rm_visit, &f};
    return fileutl_walk_tree(pathname, &node, flags);
}

/* ------------------------------------------------------------------ */
/* copy                                                                */

extern "C" int fileutl_copy_fd(int in, int out, int *read_failed)
{
    static const size_t kBlock = 65536;
    // Tells the caller which side failed, so that the message names the right file. It is set for
    // a failed read; a failed write or allocation leaves it 0.
    if (read_failed != nullptr)
        *read_failed = 0;
    char *buf = (char *)stg_malloc(kBlock);
    if (buf == nullptr)
        return ENOMEM;
    int err = 0;
    while (err == 0) {
        ssize_t n = read(in, buf, kBlock);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            if (read_failed != nullptr)
                *read_failed = 1;
            break;
        }
        if (n == 0)
            break;
        // One write may take part of the block. The rest is written before the next read, and an
        // error leaves both loops, the outer one through err.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                err = w == 0 ? ENOSPC : errno;
                break;
            }
            done += w;
        }
    }
    stg_free(buf);
    return err;
}

namespace
{

int cp_file_native(const char *source, const char *target, int flags, int mode);
int cp_sd_native(const char *source, const char *target);

struct CopyCtx {
    const char *target_root;
    int flags;
};

/* target root [/ rel_dir] [/ leaf]; false (ENAMETOOLONG) when too long. */
bool copy_target(char *out, size_t cap, const char *troot, const char *rel_dir, const char *leaf)
{
    if (strlen(troot) + 1 > cap) {
        errno = ENAMETOOLONG;
        return false;
    }
    strcpy(out, troot);
    // out is the source and the destination of the join, so the parts are appended in place.
    // "/dst", "a/b" and "c" give "/dst/a/b/c"; for the root both parts are null and the target
    // root stands alone.
    if ((rel_dir != nullptr && !join(out, cap, out, rel_dir)) ||
        (leaf != nullptr && !join(out, cap, out, leaf))) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Creates a new link with the same text. A relative link is not adjusted and so resolves from its
// new place.
int copy_symlink(const char *source, const char *target, bool quiet)
{
    char link_target[FILEUTL_MAX_PNAME * 4];
    ssize_t n = readlink(source, link_target, sizeof link_target - 1);
    if (n >= 0)
        link_target[n] = '\0';
    // readlink does not report a cut text. One that reaches the full 4 * FILEUTL_MAX_PNAME - 1
    // bytes may be incomplete and is refused instead of being copied as a different link.
    if (n < 0 || (size_t)n >= sizeof link_target - 1) {
        if (n >= 0)
            errno = ENAMETOOLONG;
        if (!quiet)
            print_path_error(source, errno);
        return -4;
    }
    if (symlink(link_target, target) != 0) {
        if (!quiet)
            print_path_error(target, errno);
        return -4;
    }
    return 0;
}

// Copies one entry before the contents of its directory are visited. -2 ends the level because the
// target cannot be prepared, -4 reports an entry that was not copied, and -8 an entry that was
// copied without all its attributes.
int cp_visit(void *user_data, const char *pathname, const char *root, const char *rel_dir,
             const char *leaf, const struct stat *st, int visit, int depth)
{
    (void)root, (void)visit;
    const CopyCtx *ctx = (const CopyCtx *)user_data;
    const int flags = ctx->flags;
    const bool quiet = (flags & FILEUTL_WALK_QUIET) != 0;
    const int policy = flags & FILEUTL_CP_POLICY_MASK;
    char target[FILEUTL_MAX_PNAME + 1];
    if (!copy_target(target, sizeof target, ctx->target_root, rel_dir, leaf)) {
        if (!quiet)
            print_path_error(pathname, ENAMETOOLONG);
        return -2;
    }
    if (policy == FILEUTL_CP_POLICY_MASK) {
        errno = EINVAL;
        if (!quiet)
            print_path_error(target, EINVAL);
        return -2;
    }
    const bool src_dir = is_dir_rec(st);
    struct stat tst;
    // lstat sees a link at the target as a link, even one that points nowhere, so the policies act
    // on the link and not on what it points to.
    bool exists = lstat(target, &tst) == 0;
    // Removal must not go through links into other trees, so the follow flags are dropped. The
    // recursive flag is added because a file may have to take the place of a full directory.
    const int rm_flags =
        (flags & ~(FILEUTL_WALK_FOLLOW_ROOT | FILEUTL_WALK_FOLLOW_BELOW)) | FILEUTL_WALK_RECURSIVE;
    // Checked at the root alone. Deeper targets lie in directories that this copy has just made,
    // and files there are still opened exclusively.
    if (exists && depth == 0 && policy == FILEUTL_CP_POLICY_EXCL) {
        errno = EEXIST;
        if (!quiet)
            print_path_error(target, EEXIST);
        return -2;
    }
    if (exists && depth == 0 && policy == FILEUTL_CP_POLICY_REPLACE) {
        if (rm_native(target, flags & ~(FILEUTL_WALK_FOLLOW_ROOT | FILEUTL_WALK_FOLLOW_BELOW)) != 0)
            return -2;
        exists = false;
    }
    if (exists && policy == FILEUTL_CP_POLICY_MERGE) {
        const bool tdir = S_ISDIR(tst.st_mode);
        if (src_dir && tdir)
            return 0; /* its contents are still visited */
        // What differs in kind is removed first. A link on either side is too: writing to an
        // existing link would change the file it points to. Two regular files pass this test, and
        // the old one is truncated when it is opened.
        if (src_dir != tdir || S_ISLNK(st->st_mode) || S_ISLNK(tst.st_mode)) {
            if (rm_native(target, rm_flags) != 0)
                return -2;
            exists = false;
        }
    }

    int rc;
    const int mode = (int)(st->st_mode & 07777);
    if (src_dir) {
        if (flags & FILEUTL_WALK_VERBOSE)
            printf("mkdir( %s, %o ) from %s\n", target, mode, pathname);
        /* the owner may fill it; the exact mode follows after its contents */
        if (mkdir(target, (mode_t)(mode | S_IRWXU)) != 0) {
            if (!quiet)
                print_path_error(target, errno);
            return -4;
        }
    } else if (S_ISLNK(st->st_mode)) {
        return copy_symlink(pathname, target, quiet);
    } else if (S_ISREG(st->st_mode)) {
        if (flags & FILEUTL_WALK_VERBOSE)
            printf("cp_file( %s, %s, %o )\n", pathname, target, mode);
        if (cp_file_native(pathname, target, flags, mode) != 0)
            return -4;
    } else {
        /* devices, pipes and sockets are not copied (a pipe would block) */
        errno = ENOTSUP;
        if (!quiet)
            print_path_error(pathname, ENOTSUP);
        return -4;
    }

    rc = 0;
    if ((flags & FILEUTL_CP_SD) && cp_sd_native(pathname, target) != 0) {
        if (!quiet)
            print_path_error(target, errno);
        rc = -8;
    }
    // Set after the data, since writing changes the modification time. Directories are left out
    // because filling them would change their times again. Nanoseconds are cut to microseconds:
    // 1999 becomes 1.
    if ((flags & FILEUTL_CP_TIMES) && !src_dir) {
        struct timeval tv[2];
        tv[0].tv_sec = st->st_atim.tv_sec;
        tv[0].tv_usec = st->st_atim.tv_nsec / 1000;
        tv[1].tv_sec = st->st_mtim.tv_sec;
        tv[1].tv_usec = st->st_mtim.tv_nsec / 1000;
        if (utimes(target, tv) != 0) {
            if (!quiet)
                print_path_error(target, errno);
            rc = -8;
        }
    }
    // An explicit chmod is needed because the mode given at creation is reduced by the umask and
    // is ignored for a file that already exists. Directories wait for cp_post_visit.
    if ((flags & FILEUTL_CP_MODE) && !src_dir && chmod(target, (mode_t)mode) != 0) {
        if (!quiet)
            print_path_error(target, errno);
        rc = -8;
    }
    return rc;
}

// Gives a directory its final mode once it has been filled. The walk also calls it for files on
// their first visit, and the directory test lets those pass with 0.
int cp_post_visit(void *user_data, const char *pathname, const char *root, const char *rel_dir,
                  const char *leaf, const struct stat *st, int visit, int depth)
{
    (void)pathname, (void)root, (void)visit, (void)depth;
    const CopyCtx *ctx = (const CopyCtx *)user_data;
    char target[FILEUTL_MAX_PNAME + 1];
    if (!copy_target(target, sizeof target, ctx->target_root, rel_dir, leaf))
        return -2;
    /* a directory made with owner access for its contents gets its mode */
    const int mode = (int)(st->st_mode & 07777);
    struct stat tst;
    // Without the mode flag just the added owner bits are undone. A source of 0555 was made as
    // 0755, equal to 0555 | 0700, and goes back to 0555. A source of 0777 under a umask of 022 was
    // made as 0755, which differs from 0777, so the effect of the umask stays.
    if (is_dir_rec(st) && lstat(target, &tst) == 0 && S_ISDIR(tst.st_mode) &&
        (int)(tst.st_mode & 07777) != mode &&
        ((ctx->flags & FILEUTL_CP_MODE) || (int)(tst.st_mode & 07777) == (mode | S_IRWXU))) {
        if (chmod(target, (mode_t)mode) != 0) {
            if (!(ctx->flags & FILEUTL_WALK_QUIET))
                print_path_error(target, errno);
            return -8;
        }
    }
    return 0;
}

} // namespace

namespace
{

// Copies the data of one regular file between names in the kernel's form. Returns 0, or -4 with
// errno set to the first failure. failed keeps track of the side it belongs to, so that the
// message names the right path.
int cp_file_native(const char *source, const char *target, int flags, int mode)
{
    const bool quiet = (flags & FILEUTL_WALK_QUIET) != 0;
    const int policy = flags & FILEUTL_CP_POLICY_MASK;
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        int err = errno;
        if (!quiet)
            print_path_error(source, err);
        errno = err;
        return -4;
    }
    int oflags = O_WRONLY | O_CREAT | O_CLOEXEC;
    oflags |= policy == FILEUTL_CP_POLICY_EXCL ? O_EXCL : O_TRUNC;
    // The owner's write bit lets a copy of a read-only file be changed later: 0444 becomes 0644.
    // The value counts just when the open creates the file, and the umask applies to it.
    int perm = (mode & 07777) | ((flags & FILEUTL_CP_OWNER_WRITE) ? S_IWUSR : 0);
    int out = open(target, oflags, (mode_t)perm);
    const char *failed = target;
    int err = 0;
    if (out < 0) {
        err = errno;
    } else {
        int read_failed = 0;
        err = fileutl_copy_fd(in, out, &read_failed);
        if (read_failed)
            failed = source;
    }
    if (close(in) != 0 && err == 0) {
        err = errno;
        failed = source;
    }
    if (out >= 0) {
        // Writes may fail after they were accepted. fsync brings such errors out before the copy
        // is called complete, and the result of close is checked for the same reason.
        // FILEUTL_CP_NO_SYNC gives up the first check for speed.
        if (err == 0 && !(flags & FILEUTL_CP_NO_SYNC) && fsync(out) != 0)
            err = errno;
        if (close(out) != 0 && err == 0)
            err = errno;
    }
    if (err != 0) {
        if (!quiet)
            print_path_error(failed, err);
        errno = err;
        return -4;
    }
    return 0;
}

int cp_sd_native(const char *source, const char *target)
{
    struct stat st;
    if (stat(source, &st) != 0) {
        errno = EINVAL;
        return -1;
    }
    // The group is set before the mode because chown may clear the set-user-ID and set-group-ID
    // bits. An owner of -1 leaves the owner as it is. Any failure is reported as EACCES.
    if (chown(target, (uid_t)-1, st.st_gid) != 0 || chmod(target, st.st_mode & 07777) != 0) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

} // namespace

// Converts both names and copies one file with the given mode, without a walk. The flags still
// choose the policy, the sync and the messages; the attribute flags for times and mode have no
// effect here.
extern "C" int fileutl_cp_file(const char *source, const char *target, int flags, int mode)
{
    char src[FILEUTL_MAX_PNAME + 1], dst[FILEUTL_MAX_PNAME + 1];
    if (source == nullptr || target == nullptr) {
        errno = EINVAL;
        return -4;
    }
    if (!to_native(source, src, sizeof src) || !to_native(target, dst, sizeof dst)) {
        int err = errno;
        if (!(flags & FILEUTL_WALK_QUIET))
            print_path_error(source, err);
        errno = err;
        return -4;
    }
    return cp_file_native(src, dst, flags, mode);
}

// Copies group and mode from source to target, following links. Returns 0, or -1 with EINVAL for a
// bad name or source and EACCES when the target cannot be changed.
extern "C" int fileutl_cp_sd(const char *source, const char *target)
{
    char src[FILEUTL_MAX_PNAME + 1], dst[FILEUTL_MAX_PNAME + 1];
    if (source == nullptr || target == nullptr || !to_native(source, src, sizeof src) ||
        !to_native(target, dst, sizeof dst)) {
        errno = EINVAL;
        return -1;
    }
    return cp_sd_native(src, dst);
}

// Copies a file, a link or, with the recursive flag, a tree. Returns 0 or a negative value built
// from the results of the visits: -8 means that attributes alone were lost, -4 that something was
// not copied.
extern "C" int fileutl_cp(const char *source, const char *target, int flags)
{
    if (source == nullptr || target == nullptr) {
        errno = EINVAL;
        return -4;
    }
    // Tested before the containment check, which also covers equal names, so that equal strings
    // give EEXIST and not EINVAL.
    if (strcmp(source, target) == 0) {
        errno = EEXIST;
        if (!(flags & FILEUTL_WALK_QUIET))
            print_path_error(target, EEXIST);
        return -4;
    }
    /* A target inside the source would be copied into itself again and
     * again, until its names grow too long. */
    if (fileutl_pname_equal_or_parent(source, target)) {
        errno = EINVAL;
        if (!(flags & FILEUTL_WALK_QUIET))
            print_path_error(target, EINVAL);
        return -4;
    }
    char src[FILEUTL_MAX_PNAME + 1], dst[FILEUTL_MAX_PNAME + 1];
    if (!to_native(source, src, sizeof src) || !to_native(target, dst, sizeof dst)) {
        int err = errno;
        if (!(flags & FILEUTL_WALK_QUIET))
            print_path_error(source, err);
        errno = err;
        return -4;
    }
    CopyCtx ctx = {dst, flags};
    fileutl_walk_node_t post = {nullptr, FILEUTL_VISIT_POST, cp_post_visit, &ctx};
    // The copy node comes first and links to the post node, so a file is copied before
    // cp_post_visit sees it. Both share ctx, which points to dst; the locals stay valid because
    // the walk ends before this function returns.
    fileutl_walk_node_t copy = {&post, FILEUTL_VISIT_PRE, cp_visit, &ctx};
    return walk_run(src, &copy, &default_ops, flags);
}

/* ------------------------------------------------------------------ */
/* pattern lists                                                       */

namespace
{

// Steps by characters so that a trailing byte equal to a separator is not counted. skip_seps must
// count the same way, since cell_matches subtracts one result from another.
int count_seps(const char *s)
{
    int c = 0;
    for (size_t i = 0; s[i];) {
        size_t n = ch_len(s + i);
        if (n == 1 && is_sep(s[i]))
            c++;
        i += n;
    }
    return c;
}

/* The tail of s after its first k separators. */
const char *skip_seps(const char *s, int k)
{
    size_t i = 0;
    while (k > 0 && s[i]) {
        size_t n = ch_len(s + i);
        if (n == 1 && is_sep(s[i]))
            k--;
        i += n;
    }
    return s + i;
}

// Compares the pattern with as many trailing components of the name as the pattern has. "src/%.c"
// holds one separator and "a/src/x.c" two, so one is skipped and "src/x.c" is compared: "src/"
// fits the start and ".c" the end.
bool cell_matches(const char *pattern, const char *name, int name_seps, int *exact)
{
    int n = count_seps(pattern);
    // A name with fewer separators than the pattern cannot match, and the difference passed to
    // skip_seps would be negative.
    if (n > name_seps)
        return false;
    const char *tail = skip_seps(name, name_seps - n);
    const char *pct = strchr(pattern, '%');
    if (pct != nullptr) {
        size_t plen = (size_t)(pct - pattern);
        const char *suffix = pct + 1;
        size_t slen = strlen(suffix), tlen = strlen(tail);
        // The '%' stands for text within the last component, so a pattern with a separator after
        // it matches nothing.
        if (strpbrk(suffix, "/\\") != nullptr)
            return false;
        return strncmp(tail, pattern, plen) == 0 && tlen >= slen &&
               strcmp(tail + tlen - slen, suffix) == 0;
    }
    // Without a '%' the tail has to equal the pattern as a pathname. This is the one case that
    // sets *exact; a match through '%' leaves it 0.
    if (fileutl_pname_equal(tail, pattern)) {
        *exact = 1;
        return true;
    }
    return false;
}

} // namespace

// Returns 1 for the first matching element in list order and stores it in the cursor, so the order
// of the list decides between patterns that overlap. With no match or a null list the result is 0,
// with a null cursor and *exact 0.
extern "C" int fileutl_patt_list_matched_cell(struct list_header *list, const char *name,
                                              struct list_elem **match_cursor_p, int *exact)
{
    FILEUTL_ASSERT(name != NULL);
    FILEUTL_ASSERT(match_cursor_p != NULL);
    FILEUTL_ASSERT(exact != NULL);
    struct list_elem **cursor = match_cursor_p;
    *exact = 0;
    *cursor = nullptr;
    if (list == nullptr)
        return 0;
    // Counted once for the whole list, because each pattern needs it to find its own tail of the
    // name.
    int name_seps = count_seps(name);
    void *data = nullptr;
    for (list_elem_t *e = list_next(list, nullptr, &data); e != nullptr;
         e = list_next(list, e, &data)) {
        if (data != nullptr && cell_matches((const char *)data, name, name_seps, exact)) {
            *cursor = e;
            return 1;
        }
    }
    return 0;
}

// The same search for callers that do not need the element: the cursor is local and dropped, while
// *exact still tells a literal match from one through '%'.
extern "C" int fileutl_patt_list_match(struct list_header *list, const char *name, int *exact)
{
    struct list_elem *cursor = nullptr;
    FILEUTL_ASSERT(name != NULL);
    FILEUTL_ASSERT(exact != NULL);
    return fileutl_patt_list_matched_cell(list, name, &cursor, exact);
}
