/* File utilities of the ks library: stat and existence, free space,
 * directory listings, byte-range locks, rename, directory paths, a line
 * reader, the file and buffer checksum, temporary files and unique names,
 * tree walks with removal and copy, and pathname pattern lists.
 *
 * Results follow the family convention: 0 for success, 1 (or -1 with
 * errno) for failure, unless an operation says otherwise. */
#ifndef KS_FILEUTL_H
#define KS_FILEUTL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "korvid_export.h"
#include "ks/fileutl_name.h"
#include "ks/stg.h"

KORVID_EXTERN_C_BEGIN

struct list_header;
struct list_elem;

/* ---- status and existence ---- */
/* follow 0: lstat (a symbolic link is reported as itself); else stat.
 * 0, or non-zero with errno and the record's link count 0. */
KORVID_EXPORT int fileutl_stat(const char *pathname, int follow, struct stat *record);
KORVID_EXPORT int fileutl_exists(const char *pathname, int follow);

/* File-system record: 48 bytes in this order. */
typedef struct fileutl_statfs_rec {
    uint32_t block_size;  /* always 8192 */
    uint32_t frag_size;   /* always 8192 */
    uint64_t blocks;      /* total bytes / 8192 */
    uint64_t free_blocks; /* bytes available to the caller / 8192 */
    uint64_t avail_blocks;
    uint64_t files;      /* all ones */
    uint64_t free_files; /* all ones */
} fileutl_statfs_rec_t;
#define FILEUTL_STATFS_BLOCK 8192u
/* Copies the first min(capacity, 48) bytes of the record; 0 or -1. */
KORVID_EXPORT int fileutl_statfs(const char *pathname, void *out, size_t capacity);

/* The target of a symbolic link, NUL-terminated; its length, or -1. */
KORVID_EXPORT int fileutl_readlink(const char *pathname, char *buffer, size_t capacity);
/* The pathname with every symbolic link resolved; 0, or -1 with errno. */
KORVID_EXPORT int fileutl_resolve_symlink(const char *pathname, char *out, size_t capacity);
/* 1 (and row 42 printed for a non-empty pathname) when a 32-bit size
 * overflowed or is negative; else 0. */
KORVID_EXPORT int fileutl_chk_large_file_overflow(int32_t size, int overflowed,
                                                  const char *pathname);

/* ---- directories ---- */
typedef struct fileutl_dirent {
    uint16_t d_reclen; /* name length + 6 */
    uint16_t d_namlen;
    char d_name[FILEUTL_MAX_LEAF];
} fileutl_dirent_t;

typedef struct fileutl_dir fileutl_dir_t;

KORVID_EXPORT fileutl_dir_t *fileutl_opendir(const char *pathname);
/* The next entry in the handle's own record; null at the end or when a name
 * does not fit in 256 bytes. */
KORVID_EXPORT fileutl_dirent_t *fileutl_readdir(fileutl_dir_t *dir, int fold_case);
/* 0 with *out = entry, 0 with *out = null at the end, -8 when a name does
 * not fit, another non-zero errno value on failure. */
KORVID_EXPORT int fileutl_readdir_r(fileutl_dir_t *dir, int fold_case, fileutl_dirent_t *entry,
                                    fileutl_dirent_t **out);
/* 0, or 1 (handle kept) when the listing cannot be closed. */
KORVID_EXPORT int fileutl_closedir(fileutl_dir_t *dir);

/* Growable vector of names whose strings live in the area. */
typedef struct fileutl_dir_vector {
    int count;
    int capacity;
    char **names;
    stg_area_t area;
} fileutl_dir_vector_t;
/* Number of names, or -1; *out is set even when the directory cannot be
 * opened (then empty). */
KORVID_EXPORT int fileutl_read_whole_dir(const char *pathname, stg_area_t area,
                                         fileutl_dir_vector_t **out);

/* ---- locks, rename, directory paths, lines ---- */
/* Byte-range lock of the open file description behind fd; a length of 0
 * means to the end of the addressable range. Never waits. 0; 1 for a bad
 * descriptor; otherwise the errno value (EAGAIN when the range is held). */
KORVID_EXPORT int fileutl_lockfd(int fd, uint32_t offset_low, uint32_t offset_high,
                                 uint32_t length_low, uint32_t length_high);
KORVID_EXPORT int fileutl_unlockfd(int fd, uint32_t offset_low, uint32_t offset_high,
                                   uint32_t length_low, uint32_t length_high);
/* Replaces an existing target; 0, or 1 with errno. */
KORVID_EXPORT int fileutl_rename(const char *old_path, const char *new_path);
/* renameat(2) that never replaces an existing new_path (EEXIST): the
 * kernel's RENAME_NOREPLACE, or where the kernel or the file system lacks it
 * (EINVAL, ENOSYS, ENOTSUP) an exclusive hard link and the old name's
 * removal (a directory: renamed when the name is free). Neither name's
 * last component is followed when it is a symbolic link. 0, or -1 with
 * errno. */
KORVID_EXPORT int fileutl_renameat_noreplace(int old_dirfd, const char *old_path, int new_dirfd,
                                             const char *new_path);
/* Replaces path's contents whole: the bytes go to tmp_path (made anew with
 * mode), which is synced, renamed over path, and the directory synced.
 * Readers and a crash see the old contents or the new, never part of them;
 * on failure path is untouched and tmp_path removed. A directory left at
 * tmp_path does not stop it: fileutl_open_tmp_at takes the next name.
 * 0, or an errno. */
KORVID_EXPORT int fileutl_write_replace(const char *path, const char *tmp_path, const void *head,
                                        size_t head_len, const void *body, size_t body_len, int mode);
/* fileutl_write_replace with path and tmp_path taken relative to the
 * directory dirfd (AT_FDCWD: the working directory), which may be an O_PATH
 * descriptor. */
KORVID_EXPORT int fileutl_write_replace_at(int dirfd, const char *path, const char *tmp_path, const void *head,
                                           size_t head_len, const void *body, size_t body_len, int mode);
/* Opens a new file for writing (mode, made with O_EXCL) at tmp_path in the
 * directory dirfd, or, where something that cannot be removed holds that
 * name (a directory), at tmp_path.1, tmp_path.2, ... up to
 * FILEUTL_TMP_TRIES names; a file or link left at a name is removed first.
 * The name taken goes to out. A descriptor, or -1 with errno (EEXIST: every
 * name held). */
#define FILEUTL_TMP_TRIES 16
KORVID_EXPORT int fileutl_open_tmp_at(int dirfd, const char *tmp_path, int mode, char *out, size_t capacity);
/* Creates the missing ancestors of pathname (and pathname itself when
 * create_leaf is set); 0, or 1 with errno. */
KORVID_EXPORT int fileutl_mkpath(const char *pathname, int mode, int create_leaf);
/* One line with fgets, repeating interrupted reads; 0 (and *eof at the end)
 * or 1. There is no time-out: *timed_out is always 0. */
KORVID_EXPORT int fileutl_fgets_or_timeout(FILE *stream, int timeout, size_t capacity, char *buffer,
                                           int *eof, int *timed_out);

/* ---- checksum ---- */
KORVID_EXPORT void fileutl_crc_buffer(const void *data, size_t length, uint32_t *checksum);
KORVID_EXPORT void fileutl_crc_buffer_step(const void *data, size_t length, uint32_t *counter,
                                           uint32_t *checksum);
/* From the current position to the end; 0, or -4 with *error set. */
KORVID_EXPORT int fileutl_crc_fd(int fd, uint32_t *checksum, uint64_t *size, int *error);
KORVID_EXPORT int fileutl_crc(const char *pathname, uint32_t *checksum, int *error);

/* ---- temporary files and unique names ---- */
/* 0, or 2 with errno ENAMETOOLONG. */
KORVID_EXPORT int fileutl_get_tmpdir(const char *directory, char *out, size_t capacity,
                                     size_t *out_length);
/* An open stream on a new file, or null. Without an out pathname the file
 * has no name left once it is open (it vanishes when closed). mode -1 means
 * 0666. */
KORVID_EXPORT FILE *fileutl_tmpfile_ext_opt(const char *directory, const char *prefix,
                                            const char *extension, char *out_pathname,
                                            size_t capacity, int binary, int mode);
KORVID_EXPORT FILE *fileutl_tmpfile_ext(const char *directory, const char *prefix,
                                        const char *extension, char *out_pathname, size_t capacity);
KORVID_EXPORT FILE *fileutl_tmpfile_ext_binary(const char *directory, const char *prefix,
                                               const char *extension, char *out_pathname,
                                               size_t capacity);
/* 0, or 1. mode -1 means 0777. */
KORVID_EXPORT int fileutl_tmpdir(const char *directory, const char *prefix, char *out_pathname,
                                 size_t capacity, int mode);
#define FILEUTL_UNIQUE_TIME 0
#define FILEUTL_UNIQUE_NUMERIC 1
KORVID_EXPORT int fileutl_make_unique_pn(const char *base, const char *suffix, int control,
                                         size_t capacity, char *out);
/* Moves old to old+suffix, or old+suffix+sep+N for the first free N; never
 * replaces an existing file. 0 or 1. */
KORVID_EXPORT int fileutl_rename_unique(const char *old_path, const char *suffix, size_t capacity,
                                        char *out);
KORVID_EXPORT int fileutl_rename_unique_ext(const char *old_path, const char *suffix, int separator,
                                            size_t capacity, char *out);
/* Moves old_path to base+suffix, or base+suffix+sep+N for the first free N,
 * both names in dirfd; never replaces an existing file. 0 or 1 (errno). */
KORVID_EXPORT int fileutl_renameat_unique(int dirfd, const char *old_path, const char *base, const char *suffix,
                                          int separator, size_t capacity, char *out);

/* ---- tree walk, removal, copy ---- */
#define FILEUTL_WALK_STOP_ON_ERROR 0x1
#define FILEUTL_WALK_RECURSIVE 0x2
#define FILEUTL_WALK_FOLLOW_ROOT 0x4
#define FILEUTL_WALK_FOLLOW_BELOW 0x8
#define FILEUTL_WALK_QUIET 0x10
#define FILEUTL_WALK_VERBOSE 0x20
#define FILEUTL_CP_MODE 0x100
#define FILEUTL_CP_TIMES 0x200
#define FILEUTL_CP_SD 0x400
#define FILEUTL_CP_POLICY_MASK 0x3000
#define FILEUTL_CP_POLICY_EXCL 0x0000
#define FILEUTL_CP_POLICY_MERGE 0x1000
#define FILEUTL_CP_POLICY_REPLACE 0x2000
#define FILEUTL_CP_OWNER_WRITE 0x8000
#define FILEUTL_CP_TEXT_READ 0x10000
#define FILEUTL_CP_TEXT_WRITE 0x20000
#define FILEUTL_CP_NO_SYNC 0x40000

#define FILEUTL_VISIT_PRE 1
#define FILEUTL_VISIT_POST 2

/* (user data, full pathname, root, directory relative to the root or null,
 * leaf or null, stat record, visit kind 1 or 2, depth) */
typedef int (*fileutl_walk_fn_t)(void *user_data, const char *pathname, const char *root,
                                 const char *rel_dir, const char *leaf, const struct stat *st,
                                 int visit, int depth);

typedef struct fileutl_walk_node {
    struct fileutl_walk_node *next;
    int visit_flags; /* FILEUTL_VISIT_PRE and/or FILEUTL_VISIT_POST */
    fileutl_walk_fn_t callback;
    void *user_data;
} fileutl_walk_node_t;

typedef struct fileutl_walk_ops {
    int (*stat)(const char *pathname, int follow, struct stat *record);
    fileutl_dir_t *(*opendir)(const char *pathname);
    int (*readdir_r)(fileutl_dir_t *dir, int fold_case, fileutl_dirent_t *entry,
                     fileutl_dirent_t **out);
    int (*closedir)(fileutl_dir_t *dir);
} fileutl_walk_ops_t;

/* The OR of the callbacks' results without their two low bits; -4 when the
 * root cannot be stat'ed. Symbolic links are never descended unless a
 * follow flag asks for it. */
KORVID_EXPORT int fileutl_walk_tree(const char *root, fileutl_walk_node_t *first, int flags);
KORVID_EXPORT int fileutl_walk_tree_any(const char *root, fileutl_walk_node_t *first,
                                        const fileutl_walk_ops_t *ops, int flags);
KORVID_EXPORT int fileutl_rm_visit(void *user_data, const char *pathname, const char *root,
                                   const char *rel_dir, const char *leaf, const struct stat *st,
                                   int visit, int depth);
KORVID_EXPORT int fileutl_rm(const char *pathname, int flags);
KORVID_EXPORT int fileutl_cp(const char *source, const char *target, int flags);
/* Copies the bytes from in's position to its end to out's position;
 * 0, or the errno value (*read_failed, when given, says whether reading
 * in failed). */
KORVID_EXPORT int fileutl_copy_fd(int in, int out, int *read_failed);
/* Copies one regular file; 0, or -4 with errno kept. */
KORVID_EXPORT int fileutl_cp_file(const char *source, const char *target, int flags, int mode);
/* Gives the target the source's group and permission bits; 0 or -1. */
KORVID_EXPORT int fileutl_cp_sd(const char *source, const char *target);

/* ---- pathname pattern lists (a list of pattern strings) ---- */
KORVID_EXPORT int fileutl_patt_list_match(struct list_header *list, const char *name, int *exact);
KORVID_EXPORT int fileutl_patt_list_matched_cell(struct list_header *list, const char *name,
                                                 struct list_elem **cursor, int *exact);

KORVID_EXTERN_C_END

#endif
