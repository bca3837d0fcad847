// Unix-style file, directory, time and process calls over POSIX.
#include "nt_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

// Wraps POSIX file, directory, time and terminal calls for callers whose paths need conversion
// first. A caller's path goes through full_path, and a failed conversion ends the call before the
// file system is touched; the converted name then goes to the matching system call. A directory
// listing owns its stream and one entry, from unix_nt_opendir through unix_nt_readdir to
// unix_nt_closedir. The clock, the option parser and the password reader keep process-wide state:
// the last time given out, the place in the current word and one growing buffer. The clock updates
// its state atomically, the other two do not.
struct unix_nt_dir {
    DIR *dir;
    unix_nt_dirent entry;
};

namespace
{

// Converts a path or fails with errno set.
struct full_path {
    // The converted name is stored in the object itself, so nothing has to be freed. It may be
    // used only after ok has been tested.
    char name[NT_WIDE_PATH_CHARS];
    bool ok;
    explicit full_path(const char *path)
    {
        ok = nt_full_path_mb(path, name, sizeof(name)) == 0;
    }
};

// Cuts a name that does not fit and still ends it with a NUL. d_namlen leaves out the NUL and
// d_reclen follows from it: "abc" gives 3 and 8.
void fill_entry(unix_nt_dirent *entry, const char *name)
{
    size_t n = strnlen(name, sizeof(entry->d_name) - 1);
    memcpy(entry->d_name, name, n);
    entry->d_name[n] = '\0';
    entry->d_namlen = static_cast<unsigned short>(n);
    entry->d_reclen = static_cast<unsigned short>(n + 5);
}

// The last time of day handed out, in microseconds since 1970.
int64_t g_last_usec = 0;

} // namespace

// Finds the file system for a path that need not exist yet by dropping components from its end:
// with only /a present, /a/b/c is tried, then /a/b, then /a. An error other than a missing
// component ends the search with errno from statfs.
int nt_statfs_nearest(const char *full, struct statfs *fs)
{
    try {
        std::string p = full;
        while (statfs(p.c_str(), fs) != 0) {
            if (errno != ENOENT && errno != ENOTDIR)
                return -1;
            size_t slash = p.find_last_of('/');
            // A name without a slash, or the root itself, has no parent left to try.
            if (slash == std::string::npos || p == "/")
                return -1;
            // For /a the slash is at 0 and the substring would be empty, so the root is put in by
            // hand.
            p = slash == 0 ? "/" : p.substr(0, slash);
        }
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

extern "C" {

KORVID_EXPORT int unix_nt_open(const char *path, int flags, int permission)
{
    full_path p(path);
    if (!p.ok)
        return -1;
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor.
    return open(p.name, flags | O_CLOEXEC, permission);
}

KORVID_EXPORT FILE *unix_nt_fopen(const char *path, const char *mode)
{
    // Nine characters, the added e and the NUL make 11, which fits the 16 bytes of m below.
    if (!mode || !*mode || strlen(mode) > 9) {
        errno = EINVAL;
        return nullptr;
    }
    full_path p(path);
    if (!p.ok)
        return nullptr;
    const bool plus = strchr(mode, '+') != nullptr;
    if (mode[0] == 'w') {
        // Created owner-only; truncated after the open so that a failure to
        // cut the file never leaves a half-made stream behind.
        int fd = open(p.name, O_CREAT | (plus ? O_RDWR : O_WRONLY) | O_CLOEXEC, 0600);
        if (fd < 0)
            return nullptr;
        if (ftruncate(fd, 0) != 0) {
            // close may change errno, so the cause of the failure is carried across it.
            int e = errno;
            close(fd);
            errno = e;
            return nullptr;
        }
        FILE *stream = fdopen(fd, plus ? "w+" : "w");
        if (!stream) {
            int e = errno;
            close(fd);
            errno = e;
        }
        return stream;
    }
    char m[16];
    // The e flag of glibc sets close-on-exec, as O_CLOEXEC does in the branch above.
    snprintf(m, sizeof(m), "%se", mode);
    return fopen(p.name, m);
}

KORVID_EXPORT int unix_nt_close(int fd)
{
    return close(fd);
}

KORVID_EXPORT int unix_nt_fclose(FILE *stream)
{
    if (!stream) {
        errno = EINVAL;
        return EOF;
    }
    return fclose(stream);
}

KORVID_EXPORT int unix_nt_access(const char *path, int mode)
{
    full_path p(path);
    return p.ok ? access(p.name, mode) : -1;
}

// The mask keeps the permission, set-id and sticky bits, so a whole st_mode with its file type
// bits can be passed.
KORVID_EXPORT int unix_nt_chmod(const char *path, int mode)
{
    full_path p(path);
    return p.ok ? chmod(p.name, static_cast<mode_t>(mode) & 07777) : -1;
}

KORVID_EXPORT int unix_nt_mkdir(const char *path, int mode)
{
    full_path p(path);
    return p.ok ? mkdir(p.name, static_cast<mode_t>(mode) & 07777) : -1;
}

KORVID_EXPORT int unix_nt_rmdir(const char *path)
{
    full_path p(path);
    return p.ok ? rmdir(p.name) : -1;
}

// Without O_CREAT a missing file is an error and does not get created.
KORVID_EXPORT int unix_nt_truncate_to_zero(const char *path)
{
    int fd = unix_nt_open(path, O_RDWR | O_TRUNC, 0);
    if (fd < 0)
        return -1;
    return close(fd) == 0 ? 0 : -1;
}

KORVID_EXPORT int unix_nt_unlink(const char *path)
{
    full_path p(path);
    if (!p.ok)
        return -1;
    if (unlink(p.name) == 0)
        return 0;
    // Callers know three outcomes: missing, refused, anything else.
    switch (errno) {
    // A plain file in the middle of the path also counts as missing.
    case ENOENT:
    case ENOTDIR:
        errno = ENOENT;
        break;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EROFS:
    case EISDIR:
        errno = EACCES;
        break;
    default:
        errno = EINVAL;
        break;
    }
    return -1;
}

// Both names are converted before anything is renamed, so a bad new name leaves the old file in
// place. As usual for rename, an existing target file is replaced.
KORVID_EXPORT int unix_nt_rename(const char *old_path, const char *new_path)
{
    full_path from(old_path);
    if (!from.ok)
        return -1;
    full_path to(new_path);
    if (!to.ok)
        return -1;
    return rename(from.name, to.name);
}

KORVID_EXPORT int unix_nt_fstati64(int fd, struct stat *record)
{
    if (!record) {
        errno = EINVAL;
        return -1;
    }
    return fstat(fd, record);
}

KORVID_EXPORT int unix_nt_stati64(const char *path, struct stat *record)
{
    if (!record) {
        errno = EINVAL;
        return -1;
    }
    full_path p(path);
    if (!p.ok)
        return -1;
    return stat(p.name, record);
}

KORVID_EXPORT int unix_nt_utime(const char *path, const struct utimbuf *times)
{
    full_path p(path);
    if (!p.ok)
        return -1;
    // Null sets both stamps to the current time.
    if (!times)
        return utimensat(AT_FDCWD, p.name, nullptr, 0);
    // Whole 64-bit seconds, never cut to 32 bits.
    struct timespec ts[2];
    ts[0].tv_sec = times->actime;
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = times->modtime;
    ts[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, p.name, ts, 0);
}

KORVID_EXPORT int unix_nt_utimes(const char *path, const struct timeval times[2])
{
    full_path p(path);
    if (!p.ok)
        return -1;
    if (!times)
        return utimensat(AT_FDCWD, p.name, nullptr, 0);
    struct timespec ts[2];
    for (int i = 0; i < 2; ++i) {
        // The range check keeps the product below within one second: 999999 * 1000 = 999999000 ns.
        // It also keeps out the special nanosecond values by which utimensat understands "now" and
        // "omit".
        if (times[i].tv_usec < 0 || times[i].tv_usec > 999999) {
            errno = EINVAL;
            return -1;
        }
        ts[i].tv_sec = times[i].tv_sec;
        ts[i].tv_nsec = times[i].tv_usec * 1000;
    }
    return utimensat(AT_FDCWD, p.name, ts, 0);
}

KORVID_EXPORT int unix_nt_fgetpos(FILE *stream, fpos_t *pos)
{
    return fgetpos(stream, pos);
}

KORVID_EXPORT int unix_nt_fsetpos(FILE *stream, const fpos_t *pos)
{
    return fsetpos(stream, pos);
}

KORVID_EXPORT int64_t unix_nt_mktime64(struct tm *tm)
{
    return static_cast<int64_t>(mktime(tm));
}

KORVID_EXPORT UNIX_NT_DIR *unix_nt_opendir(const char *path)
{
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    // The limit applies to the name as passed, before its conversion.
    if (strlen(path) >= 1020) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    full_path p(path);
    if (!p.ok)
        return nullptr;
    // Zeroed, so dir is null until fdopendir succeeds. The failure paths below give back what was
    // acquired so far and restore errno, which close or free may change.
    auto *listing = static_cast<UNIX_NT_DIR *>(calloc(1, sizeof(UNIX_NT_DIR)));
    if (!listing) {
        errno = ENOMEM;
        return nullptr;
    }
    int fd = open(p.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        free(listing);
        errno = e;
        return nullptr;
    }
    // On success the stream takes over fd, and closedir will close it; on failure fd is still ours
    // to close.
    listing->dir = fdopendir(fd);
    if (!listing->dir) {
        int e = errno;
        close(fd);
        free(listing);
        errno = e;
        return nullptr;
    }
    return listing;
}

// The returned entry lives in the listing: the next call overwrites it and unix_nt_closedir frees
// it.
KORVID_EXPORT struct unix_nt_dirent *unix_nt_readdir(UNIX_NT_DIR *listing)
{
    if (!listing || !listing->dir) {
        errno = EBADF;
        return nullptr;
    }
    int saved = errno;
    // readdir returns null both at the end and on an error, and errno alone tells them apart, so
    // it is cleared first. At the end the caller gets the old errno back; after an error the new
    // one stays.
    errno = 0;
    struct dirent *e = readdir(listing->dir);
    if (!e) {
        if (errno == 0)
            errno = saved;
        return nullptr;
    }
    errno = saved;
    fill_entry(&listing->entry, e->d_name);
    return &listing->entry;
}

// Reads like unix_nt_readdir, but into the caller's entry and with the error as the return value,
// errno being left as it was. The end of the directory is 0 with *result null.
KORVID_EXPORT int unix_nt_readdir_r(UNIX_NT_DIR *listing, struct unix_nt_dirent *entry,
                                    struct unix_nt_dirent **result)
{
    if (result)
        *result = nullptr;
    if (!listing || !listing->dir || !entry || !result)
        return EINVAL;
    int saved = errno;
    errno = 0;
    struct dirent *e = readdir(listing->dir);
    if (!e) {
        int err = errno;
        errno = saved;
        return err;
    }
    errno = saved;
    fill_entry(entry, e->d_name);
    *result = entry;
    return 0;
}

// The listing is freed whatever closedir reports, so it must not be used again after a failure
// either.
KORVID_EXPORT int unix_nt_closedir(UNIX_NT_DIR *listing)
{
    if (!listing) {
        errno = EBADF;
        return -1;
    }
    int rc = listing->dir ? closedir(listing->dir) : 0;
    free(listing);
    return rc == 0 ? 0 : -1;
}

// *kind becomes 3 before anything can fail, so the caller has the general answer even when -1
// comes back. A path that does not exist is judged by its nearest existing parent.
KORVID_EXPORT int nt_get_fs_type(const char *path, int *kind)
{
    if (kind)
        *kind = 3;
    full_path p(path);
    struct statfs fs;
    if (!kind || !p.ok || nt_statfs_nearest(p.name, &fs) != 0)
        return -1;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x5346544eUL: // NTFS
    case 0x7366746eUL:
        *kind = 1;
        break;
    case 0x4d44UL: // FAT
        *kind = 0;
        break;
    case 0xf995e849UL: // HPFS
        *kind = 2;
        break;
    case 0x9660UL: // CD
    case 0x15013346UL:
        *kind = 4;
        break;
    default:
        *kind = 3;
        break;
    }
    return 0;
}

// Numbers its kinds differently from nt_get_fs_type: 3 means a network file system here and an
// unlisted one there. On failure *kind is left untouched, and an unlisted file system counts as 1.
KORVID_EXPORT int nt_get_drive_type(const char *path, int *kind)
{
    full_path p(path);
    struct statfs fs;
    if (!kind || !p.ok || nt_statfs_nearest(p.name, &fs) != 0)
        return -1;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:     // NFS
    case 0x517BUL:     // SMB
    case 0xFF534D42UL: // CIFS
    case 0xFE534D42UL: // SMB2
        *kind = 3;
        break;
    case 0x9660UL:
    case 0x15013346UL:
        *kind = 4;
        break;
    case 0x01021994UL: // tmpfs
    case 0x858458f6UL: // ramfs
        *kind = 5;
        break;
    default:
        *kind = 1;
        break;
    }
    return 0;
}

KORVID_EXPORT int nt_set_file_readonly(const char *path)
{
    full_path p(path);
    struct stat st;
    if (!p.ok || stat(p.name, &st) != 0)
        return 0;
    // 07555 clears the write bits of owner, group and others and keeps the rest: 0644 becomes
    // 0444.
    return chmod(p.name, st.st_mode & 07555) == 0 ? 1 : 0;
}

KORVID_EXPORT int nt_unset_file_readonly(const char *path)
{
    full_path p(path);
    struct stat st;
    if (!p.ok || stat(p.name, &st) != 0)
        return 0;
    if (st.st_mode & S_IWUSR)
        return 1;
    // Gives write permission back to the owner alone: 0444 becomes 0644. What group and others
    // lost in nt_set_file_readonly does not return.
    return chmod(p.name, (st.st_mode & 07777) | S_IWUSR) == 0 ? 1 : 0;
}

// A file that cannot be examined counts as read-only.
KORVID_EXPORT int nt_get_file_readonly(const char *path)
{
    full_path p(path);
    struct stat st;
    if (!p.ok || stat(p.name, &st) != 0)
        return 1;
    return (st.st_mode & S_IWUSR) ? 0 : 1;
}

// Sets no attribute: 1 just means that the path could be converted and examined.
// nt_set_file_hidden gives the same answer.
KORVID_EXPORT int nt_set_file_archive(const char *path)
{
    full_path p(path);
    struct stat st;
    return (p.ok && stat(p.name, &st) == 0) ? 1 : 0;
}

KORVID_EXPORT int nt_set_file_hidden(const char *path)
{
    return nt_set_file_archive(path);
}

KORVID_EXPORT int64_t unix_nt_time(int64_t *seconds)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t now = static_cast<int64_t>(ts.tv_sec);
    if (seconds)
        *seconds = now;
    return now;
}

KORVID_EXPORT int unix_nt_gettimeofday(struct timeval *tv, struct timezone *zone)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Rounds to the nearest microsecond. Seconds and fraction form one number, so 999999999 ns,
    // rounding to 1000000, carries into the next second by itself.
    const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000 + (ts.tv_nsec + 500) / 1000;
    // Hand out a value above every earlier one, also across threads.
    int64_t last = __atomic_load_n(&g_last_usec, __ATOMIC_RELAXED);
    int64_t value;
    do {
        // If the clock shows 500 and 500 was already handed out, this gives 501. A failed exchange
        // reloads last, so the choice is made again against the newer value. After the clock is
        // set back, the values creep on by one until it catches up.
        value = now > last ? now : last + 1;
    } while (!__atomic_compare_exchange_n(&g_last_usec, &last, value, true, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));
    if (tv) {
        tv->tv_sec = static_cast<time_t>(value / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(value % 1000000);
    }
    if (zone) {
        time_t secs = static_cast<time_t>(value / 1000000);
        struct tm local;
        if (localtime_r(&secs, &local)) {
            // tm_gmtoff counts east of UTC with summer time included, tz_minuteswest counts west
            // without it. For two hours east in summer, -7200 + 3600 = -3600 gives -60 minutes.
            long west = -local.tm_gmtoff;
            if (local.tm_isdst > 0)
                west += 3600;
            zone->tz_minuteswest = static_cast<int>(west / 60);
            zone->tz_dsttime = local.tm_isdst > 0 ? 1 : 0;
        } else {
            zone->tz_minuteswest = 0;
            zone->tz_dsttime = 0;
        }
    }
    return 0;
}

// The fields count milliseconds: 2 s and 500000 us give 2500. The return value comes from
// nt_tick_count, not from the CPU times.
KORVID_EXPORT clock_t unix_nt_times(struct tms *record)
{
    struct rusage usage;
    if (!record) {
        errno = EINVAL;
        return static_cast<clock_t>(-1);
    }
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return static_cast<clock_t>(-1);
    record->tms_utime =
        static_cast<clock_t>(usage.ru_utime.tv_sec * 1000 + usage.ru_utime.tv_usec / 1000);
    record->tms_stime =
        static_cast<clock_t>(usage.ru_stime.tv_sec * 1000 + usage.ru_stime.tv_usec / 1000);
    record->tms_cutime = record->tms_utime;
    record->tms_cstime = record->tms_stime;
    return static_cast<clock_t>(nt_tick_count());
}

// An unlisted name gives 0, not -1, and leaves errno alone.
KORVID_EXPORT long unix_nt_sysconf(int name)
{
    switch (name) {
    case 2:
        return 1000;
    case 4:
        return 0x7fffffffL;
    default:
        return 0;
    }
}

// The path is not looked at, so a missing file gets the same answers.
KORVID_EXPORT long unix_nt_pathconf(const char *path, int name)
{
    (void)path;
    return name == 3 ? 255 : 0;
}

KORVID_EXPORT int unix_nt_uname(struct utsname *record)
{
    if (!record) {
        errno = EINVAL;
        return -1;
    }
    return uname(record);
}

} // extern "C"

// Option parsing state, process-wide as the callers expect.
extern "C" {
// Index of the word to parse next; it moves on once the letters of the current word are used up.
KORVID_EXPORT int unix_nt_optind = 1;
KORVID_EXPORT char *unix_nt_optarg = nullptr;
// The letter examined last. It is also set when '?' is returned, so the caller can name the bad
// option.
KORVID_EXPORT int unix_nt_optopt = 0;
// Zero silences the messages on stderr; the return values stay the same.
KORVID_EXPORT int unix_nt_opterr = 1;
}

namespace
{

// Points into the caller's argv, so those strings must stay in place between calls.
const char *g_place = ""; // rest of the word being parsed

const char *program_name(const char *argv0)
{
    if (!argv0)
        return "";
    const char *slash = strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

} // namespace

// Hands out one option letter per call. With options "ab:", the words -ab x give 'a', then 'b'
// with unix_nt_optarg at "x"; -bx takes the argument from its own word. -1 marks the end: no words
// left, a word without a dash, a lone "-", or "--", which is skipped.
extern "C" KORVID_EXPORT int unix_nt_getopt(int argc, char *const argv[], const char *options)
{
    if (!argv || !options)
        return -1;
    if (!*g_place) {
        // The start of a word.
        if (unix_nt_optind < 1)
            unix_nt_optind = 1;
        if (unix_nt_optind >= argc || !argv[unix_nt_optind] || argv[unix_nt_optind][0] != '-') {
            g_place = "";
            return -1;
        }
        const char *word = argv[unix_nt_optind];
        if (word[1] == '\0') // a lone "-"
            return -1;
        if (word[1] == '-' && word[2] == '\0') {
            ++unix_nt_optind;
            g_place = "";
            return -1;
        }
        g_place = word + 1;
    }
    const char c = *g_place++;
    unix_nt_optopt = static_cast<unsigned char>(c);
    // A colon is syntax within options, so it cannot be an option letter itself.
    const char *spec = c == ':' ? nullptr : strchr(options, c);
    if (!spec) {
        if (unix_nt_opterr)
            fprintf(stderr, "%s: illegal option -- %c\n", program_name(argv[0]), c);
        if (!*g_place)
            ++unix_nt_optind;
        return '?';
    }
    if (spec[1] != ':') {
        unix_nt_optarg = nullptr;
        if (!*g_place)
            ++unix_nt_optind;
        return static_cast<unsigned char>(c);
    }
    // The rest of the word is the argument if there is one. Otherwise the next word is taken, and
    // the two increments of unix_nt_optind step over both words.
    if (*g_place) {
        unix_nt_optarg = const_cast<char *>(g_place);
    } else if (unix_nt_optind + 1 < argc) {
        unix_nt_optarg = argv[++unix_nt_optind];
    } else {
        g_place = "";
        ++unix_nt_optind;
        if (unix_nt_opterr)
            fprintf(stderr, "%s: option requires an argument -- %c\n", program_name(argv[0]), c);
        return '?';
    }
    g_place = "";
    ++unix_nt_optind;
    return static_cast<unsigned char>(c);
}

namespace
{
char *g_pass = nullptr; // the password buffer, kept for the process
size_t g_pass_size = 0;
} // namespace

// Reads one line from the terminal, whatever stdin is connected to, while the prompt goes to
// stdout. The result is a shared buffer that belongs to the library and is overwritten by the next
// call. Null means no terminal or no memory; a read error or the end of input gives what was typed
// so far.
extern "C" KORVID_EXPORT char *unix_nt_getpass(const char *prompt)
{
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (prompt && *prompt) {
        printf("%s", prompt);
        fflush(stdout);
    }
    struct termios saved;
    const bool have_tty = tcgetattr(fd, &saved) == 0;
    if (have_tty) {
        struct termios quiet = saved;
        // Without ICANON the terminal driver no longer edits the line, so the erase characters
        // arrive in the loop below, which handles them. VMIN 1 and VTIME 0 make read wait for a
        // single byte.
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON));
        quiet.c_cc[VMIN] = 1;
        quiet.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    if (!g_pass) {
        g_pass = static_cast<char *>(malloc(1024));
        g_pass_size = g_pass ? 1024 : 0;
    }
    char *result = g_pass;
    size_t len = 0;
    while (result) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n' || c == '\r')
            break;
        if (c == '\b' || c == 0x7f) {
            if (len > 0)
                --len;
            continue;
        }
        // Keeps one byte free for the NUL: at len 1023 of 1024 the buffer doubles before the
        // character is stored. If realloc fails, the old block stays valid and remains in g_pass.
        if (len + 1 >= g_pass_size) {
            char *bigger = static_cast<char *>(realloc(g_pass, g_pass_size * 2));
            if (!bigger) {
                result = nullptr;
                break;
            }
            g_pass = bigger;
            g_pass_size *= 2;
            result = g_pass;
        }
        result[len++] = c;
    }
    if (result)
        result[len] = '\0';
    // The exits of the loop lead here, so the terminal gets its settings back after a failure too.
    if (have_tty)
        tcsetattr(fd, TCSAFLUSH, &saved);
    close(fd);
    printf("\n");
    fflush(stdout);
    return result;
}
