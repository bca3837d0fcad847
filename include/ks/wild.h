/* Wildcards of the ks library: shell-style patterns compiled into a compact
 * form ('*', '?', sets "[a-z]", '^' as the escape character and "..." for
 * any number of directory levels), matching of names and pathnames, and
 * expansion of command-line texts into the existing pathnames they match. */
#ifndef KS_WILD_H
#define KS_WILD_H

#include <stddef.h>

#include "korvid_export.h"

/* Bytes of the compiled form: WILD_TOKEN introduces a token. */
#define WILD_TOKEN 0x01
#define WILD_TOK_LITERAL 0x01
#define WILD_TOK_STAR 0x02
#define WILD_TOK_ONE 0x03
#define WILD_TOK_SET 0x04
#define WILD_TOK_LEVELS 0x05

/* Results of compiling and globbing. */
#define WILD_ERR_PATTERN (-1)
#define WILD_ERR_TOO_LONG (-3)
#define WILD_ERR_NO_HOME (-4)
#define WILD_ERR_NO_DIR (-5)
#define WILD_ERR_NO_MATCH (-6)

/* Longest pattern source (and glob word) in bytes; longer ones fail with
 * WILD_ERR_TOO_LONG. */
#define WILD_MAX_PATTERN 65536

KORVID_EXTERN_C_BEGIN

/* Compiled length including its NUL; -1 syntax error; -3 overflow (the last
 * 4 bytes of the capacity are kept in reserve) or a pattern longer than
 * WILD_MAX_PATTERN. *wild (optional) is 1 when
 * the pattern has '*', '?', a set or "...". */
KORVID_EXPORT int wild_compile_pattern(const char *pattern, size_t capacity, char *compiled,
                                       int *wild);
KORVID_EXPORT int wild_is_any_pat(const char *compiled);
/* 1 when the whole name matches. In path mode '/' and '\' match each other,
 * separator runs count as one and '*' never crosses a separator. Time is
 * bounded by pattern tokens x name characters, stack by a constant. */
KORVID_EXPORT int wild_match(const char *compiled, const char *name, int path_mode);
KORVID_EXPORT int wild_contains_wildcard_symbols(const char *text);

/* Expansion into a new heap string (stg_free) of pathnames separated by
 * single blanks; 0, or a negative result with *out null. */
KORVID_EXPORT int wild_glob(const char *text, const char *base_dir, char **out);
KORVID_EXPORT int wild_glob_single(const char *text, const char *base_dir, char **out);
KORVID_EXPORT int wild_glob_ext(const char *text, const char *base_dir, const char *root_base,
                                int split, char **out);

KORVID_EXTERN_C_END

#endif
