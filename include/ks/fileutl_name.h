/* Pathname utilities of the ks library: tests, splits, comparison,
 * normalisation and absolute/relative forms of pathnames, plus the
 * name mapping that consults the disk (searches along directory lists,
 * program lookup, stored names, UNC forms and lyra pathnames).
 *
 * Both '\' and '/' separate when a pathname is read; every separator these
 * routines insert is FILEUTL_PNAME_SEP ('/'). Drive letters and UNC forms
 * are recognised as text only. Results that do not fit in the caller's
 * buffer fail with errno ENAMETOOLONG; nothing is cut silently. */
#ifndef KS_FILEUTL_NAME_H
#define KS_FILEUTL_NAME_H

#include <stddef.h>

#include "korvid_export.h"
#include "ks/stg.h"

/* The separator written into pathnames. */
#define FILEUTL_PNAME_SEP '/'
#define FILEUTL_PNAME_SEP_STR "/"
/* Library pathname buffers, NUL included. */
#define FILEUTL_MAX_PNAME 1024
#define FILEUTL_MAX_LEAF 256

#define FILEUTL_IS_SEP(c) ((c) == '/' || (c) == '\\')

KORVID_EXTERN_C_BEGIN

/* ---- tests (no effect, no errno) ---- */
KORVID_EXPORT int fileutl_is_abspn(const char *p);
KORVID_EXPORT int fileutl_has_drive(const char *p);
KORVID_EXPORT int fileutl_is_drive_style(const char *p);
KORVID_EXPORT int fileutl_is_unc_pn(const char *p);
KORVID_EXPORT int fileutl_is_root_pn(const char *p);
/* The drive component ("c:") in a per-thread buffer; "" when none. */
KORVID_EXPORT const char *fileutl_get_drive(const char *p);
/* 0 when both pathnames name the same drive (case-insensitive). */
KORVID_EXPORT int fileutl_is_drive_equal(const char *a, const char *b);
/* length -1 means strlen(p). */
KORVID_EXPORT int fileutl_ends_with_slash_dot(const char *p, long length);

/* ---- locating separators ---- */
KORVID_EXPORT char *fileutl_find_pname_sep_left(const char *p);
KORVID_EXPORT char *fileutl_match_trailing_sep(const char *p);
/* Root ("c:/", "//host/share/" or "/") and remainder of an absolute
 * pathname; 0, or -1 when p has no root or a piece does not fit. */
KORVID_EXPORT int fileutl_root_split(const char *p, char *root, size_t root_cap, char *rest,
                                     size_t rest_cap);

/* ---- splitting: 0, or 1 with errno ENAMETOOLONG when a piece does not fit ---- */
KORVID_EXPORT int fileutl_strip_leaf(const char *p, size_t dir_cap, char *dir, size_t leaf_cap,
                                     char *leaf);
KORVID_EXPORT int fileutl_strip_suffix(const char *p, size_t base_cap, char *base,
                                       size_t suffix_cap, char *suffix);
KORVID_EXPORT int fileutl_strip_hostname(const char *p, size_t host_cap, char *host,
                                         size_t path_cap, char *path);
/* In place: removes a trailing run of '\' unless p is a root; returns p. */
KORVID_EXPORT char *fileutl_strip_pname_sep(char *p);

/* ---- comparison ---- */
KORVID_EXPORT int fileutl_pname_equal(const char *a, const char *b);
KORVID_EXPORT int fileutl_pname_equal_or_parent(const char *a, const char *b);
/* Index of the first of count pathnames that equals or is a parent of p; -1. */
KORVID_EXPORT int fileutl_pname_scoped_by_list(const char *const *list, int count, const char *p);

/* ---- normalising and converting ---- */
/* Removes "." and ".." components; out, or null when it does not fit. */
KORVID_EXPORT char *fileutl_remove_embedded_dots(const char *p, char *out, size_t cap);
/* path made absolute against base; out, or null. */
KORVID_EXPORT char *fileutl_make_abs_pn(char *out, size_t cap, const char *path, const char *base);
/* path relative to base within levels ".." steps, else path; returns out. */
KORVID_EXPORT char *fileutl_make_rel_pn(char *out, size_t cap, const char *path, const char *base,
                                        int dot, int forward, int levels);
/* Full pathname (current directory applied); 0 or -1. */
KORVID_EXPORT int fileutl_abspn(const char *path, char *out, size_t cap);
/* The same as fileutl_abspn on this platform (no object name space). */
KORVID_EXPORT int fileutl_absobjpn(const char *path, char *out, size_t cap);

/* ---- searches along directory lists (entries separated by ';') ----
 * Results: 0 found (pathname in out), 2 not found, 1 error (errno). */
KORVID_EXPORT int fileutl_resolve_pathname_by_ext(const char *pathname, int mode,
                                                  const char *ext_list, size_t cap, char *out);
KORVID_EXPORT int fileutl_resolve_pathname_index_with_ext(const char *dir_list, const char *name,
                                                          int start_index, int mode,
                                                          const char *ext_list, size_t cap,
                                                          char *out, int *out_index);
KORVID_EXPORT int fileutl_resolve_pathname(const char *dir_list, const char *name, int mode,
                                           size_t cap, char *out);
KORVID_EXPORT int fileutl_resolve_pathname_index(const char *dir_list, const char *name,
                                                 int start_index, int mode, size_t cap, char *out,
                                                 int *out_index);
/* Access mode that skips the access test of fileutl_resolve_pattern_index. */
#define FILEUTL_ACCESS_NO_TEST (-8)
/* A null-terminated vector of full pathnames, in the area (or the heap for
 * STG_AREA_HEAP / STG_AREA_NULL). */
KORVID_EXPORT int fileutl_resolve_pattern_index(const char *dir_list, const char *pattern,
                                                int start_index, int mode, stg_area_t area,
                                                int sort, char ***out_vector, int *out_index);
KORVID_EXPORT void fileutl_resolve_pattern_free(stg_area_t area, char **vector);
/* Finds a program on PATH (executable regular files, no extensions tried);
 * 0 with the pathname in out, else 1 with the program copied unchanged. */
KORVID_EXPORT int fileutl_expand_prog_pn(const char *program, int *not_found, char *out,
                                         size_t cap);

/* ---- stored form of pathnames: 0, or 1 with errno ---- */
KORVID_EXPORT int fileutl_get_true_leaf(const char *pathname, size_t cap, char *out);
KORVID_EXPORT int fileutl_get_true_pname(const char *pathname, size_t cap, char *out);
KORVID_EXPORT int fileutl_get_true_pn(char *pathname);

/* ---- UNC forms: 0, or -1 with errno ---- */
KORVID_EXPORT int fileutl_share_unc_pn(const char *pathname, size_t cap, char *out,
                                       const char **out_rest, int *out_not_shared);
KORVID_EXPORT int fileutl_non_admin_unc_pn(const char *pathname, char *out, size_t cap);
KORVID_EXPORT int fileutl_unc_pn(const char *pathname, char *out, size_t cap);

/* ---- lyra pathnames ---- */
/* 0 not UNC or not lyra, 1 under the view net name, 2 under the tarn net name. */
KORVID_EXPORT int fileutl_lyra_share_kind(const char *pathname);
KORVID_EXPORT int fileutl_is_lyra_pn(const char *pathname);
/* 0 none, 1 a view, 2 a tarn view. */
KORVID_EXPORT int fileutl_lyra_vwtype_pn(const char *pathname);
/* The file-system type of the mount that holds an absolute pathname,
 * read from a mounts table in the /proc/self/mounts format (null means
 * /proc/self/mounts); 0, or -1 when the table cannot be read or no mount
 * holds the pathname. */
KORVID_EXPORT int fileutl_mount_fstype(const char *mounts_file, const char *pathname, char *out,
                                       size_t cap);

KORVID_EXTERN_C_END

#endif
