/* nt platform library: Unix-style file, time and process calls.
 *
 * Paths are multibyte strings; both '\' and '/' separate, '/' is written.
 * Every path becomes an absolute name of at most 1023 characters (259 when
 * long paths are switched off by "DisableUnicodeLongPath" or
 * nt_disable_long_path); longer names fail with ENAMETOOLONG. Failures are
 * -1 (or null) with errno set. Every descriptor is opened close-on-exec.
 * fseeko64, ftello64, ftruncate64 and sleep are the C library's own. */
#ifndef KORVID_NT_UNIX_H
#define KORVID_NT_UNIX_H

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/times.h>
#include <sys/utsname.h>
#include <time.h>
#include <utime.h>
#include <wchar.h>

#include "korvid_export.h"
#include "nt/nt_types.h"

/* Open flags that have no effect here. */
#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_TEXT
#define O_TEXT 0
#endif

/* Wide path buffers hold this many characters. */
#define NT_WIDE_PATH_CHARS 1024
/* Longest full path name in characters (long paths on / off). */
#define NT_MAX_LONG_PATH 1023
#define NT_MAX_SHORT_PATH 259

struct timezone;

KORVID_EXTERN_C_BEGIN

/* Switches long paths off for the rest of the process. */
KORVID_EXPORT void nt_disable_long_path(void);
/* Forgets the long-path setting, so the next path call reads the switch
 * again (for tests that change it within one process). */
KORVID_EXPORT void nt_forget_long_path_mode(void);

/* Path conversion. nt_get_full_wide_path and nt_get_wide_path: the full
 * (absolute, normalised) name as wide characters; bytes is the buffer size
 * in bytes. nt_strip_long_path_prefix removes a "\\?\" or "\\?\UNC" head.
 * nt_get_thin_path and nt_get_full_path: multibyte forms. 0 or -1. */
KORVID_EXPORT int nt_get_full_wide_path(const char *path, wchar_t *buffer, size_t bytes);
KORVID_EXPORT int nt_get_wide_path(const char *path, wchar_t *buffer, size_t bytes);
KORVID_EXPORT int nt_strip_long_path_prefix(const wchar_t *name, wchar_t *buffer, size_t bytes);
KORVID_EXPORT int nt_get_thin_path(const wchar_t *name, char *buffer, size_t bytes);
KORVID_EXPORT int nt_get_full_path(const char *path, char *buffer, size_t bytes);

/* Files. */
KORVID_EXPORT int unix_nt_open(const char *path, int flags, int permission);
KORVID_EXPORT FILE *unix_nt_fopen(const char *path, const char *mode);
KORVID_EXPORT int unix_nt_close(int fd);
KORVID_EXPORT int unix_nt_fclose(FILE *stream);
KORVID_EXPORT int unix_nt_access(const char *path, int mode);
KORVID_EXPORT int unix_nt_chmod(const char *path, int mode);
KORVID_EXPORT int unix_nt_mkdir(const char *path, int mode);
KORVID_EXPORT int unix_nt_rmdir(const char *path);
KORVID_EXPORT int unix_nt_truncate_to_zero(const char *path);
KORVID_EXPORT int unix_nt_unlink(const char *path);
/* Replaces an existing target. */
KORVID_EXPORT int unix_nt_rename(const char *old_path, const char *new_path);
KORVID_EXPORT int unix_nt_fstati64(int fd, struct stat *record);
KORVID_EXPORT int unix_nt_stati64(const char *path, struct stat *record);
/* Access and modification times in whole 64-bit seconds; null means now. */
KORVID_EXPORT int unix_nt_utime(const char *path, const struct utimbuf *times);
/* Access and modification times as two timevals; null means now. */
KORVID_EXPORT int unix_nt_utimes(const char *path, const struct timeval times[2]);
KORVID_EXPORT int unix_nt_fgetpos(FILE *stream, fpos_t *pos);
KORVID_EXPORT int unix_nt_fsetpos(FILE *stream, const fpos_t *pos);
KORVID_EXPORT int64_t unix_nt_mktime64(struct tm *tm);

/* Directory listings. Every entry is delivered, "." and ".." included. */
struct unix_nt_dirent {
    unsigned short d_reclen; /* name length + 5 */
    unsigned short d_namlen;
    char d_name[260];
};
typedef struct unix_nt_dir UNIX_NT_DIR;
/* Null with errno (ENAMETOOLONG for paths of 1020 bytes or more). */
KORVID_EXPORT UNIX_NT_DIR *unix_nt_opendir(const char *path);
/* The next entry (owned by the listing), null at the end or on error (errno
 * set on error, unchanged at the end). */
KORVID_EXPORT struct unix_nt_dirent *unix_nt_readdir(UNIX_NT_DIR *listing);
/* The next entry into *entry: 0 with *result = entry, 0 with *result = null
 * at the end, an errno value on failure. */
KORVID_EXPORT int unix_nt_readdir_r(UNIX_NT_DIR *listing, struct unix_nt_dirent *entry,
                                    struct unix_nt_dirent **result);
KORVID_EXPORT int unix_nt_closedir(UNIX_NT_DIR *listing);

/* Volumes and drives. Kind of file system: 1 "NTFS", 0 FAT, 2 HPFS, 4 CD,
 * 3 anything else; -1 on failure. */
KORVID_EXPORT int nt_get_fs_type(const char *path, int *kind);
/* Splits a path into its root (drive root, //host/share/ or /) and the
 * rest; 0, or -1 for a path without a root or pieces that do not fit. */
KORVID_EXPORT int nt_split_root(const char *path, char *root, size_t root_bytes, char *rest,
                                size_t rest_bytes);
/* 2 removable, 1 fixed, 3 remote, 4 CD, 5 RAM disk; -1 on failure. */
KORVID_EXPORT int nt_get_drive_type(const char *path, int *kind);

/* Attributes. Read-only means no owner write permission. The setters return
 * 0 when the attributes cannot be read or set, else non-zero;
 * nt_get_file_readonly returns 1 when they cannot be read. Archive and
 * hidden have no effect here beyond that answer. */
KORVID_EXPORT int nt_set_file_readonly(const char *path);
KORVID_EXPORT int nt_set_file_archive(const char *path);
KORVID_EXPORT int nt_set_file_hidden(const char *path);
KORVID_EXPORT int nt_unset_file_readonly(const char *path);
KORVID_EXPORT int nt_get_file_readonly(const char *path);

/* Time and process. */
KORVID_EXPORT int64_t unix_nt_time(int64_t *seconds);
/* Strictly increasing across all threads of the process; always 0. */
KORVID_EXPORT int unix_nt_gettimeofday(struct timeval *tv, struct timezone *zone);
/* Times in milliseconds; returns milliseconds since boot, -1 on failure. */
KORVID_EXPORT clock_t unix_nt_times(struct tms *record);
KORVID_EXPORT long unix_nt_sysconf(int name);
KORVID_EXPORT long unix_nt_pathconf(const char *path, int name);
KORVID_EXPORT int unix_nt_uname(struct utsname *record);

/* Option parsing, the classic single-character scheme, with its own
 * process-wide state (initially 1, null, 0, 1). */
KORVID_EXPORT extern int unix_nt_optind;
KORVID_EXPORT extern char *unix_nt_optarg;
KORVID_EXPORT extern int unix_nt_optopt;
KORVID_EXPORT extern int unix_nt_opterr;
KORVID_EXPORT int unix_nt_getopt(int argc, char *const argv[], const char *options);

/* Prompts on standard output and reads a line from /dev/tty without echo;
 * the text is cut to 8 characters. The buffer is the library's; null on
 * failure. */
KORVID_EXPORT char *unix_nt_getpass(const char *prompt);

/* errno value of a Windows error code (0 for 0); errno is left unchanged. */
KORVID_EXPORT int nt_win32error2errno(DWORD code);

KORVID_EXTERN_C_END

#endif
