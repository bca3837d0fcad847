/* String utilities of the ks library: bounded copies and concatenation,
 * multibyte-aware searches, tokenising, case and classes, numbers with
 * size suffixes, flag words, the printf directive scanner, C literals,
 * environment expansion and whole-file reading and writing.
 *
 * Unless a function says otherwise it returns 0 for success and 1 for
 * failure; positions are byte offsets from the start of the string. */
#ifndef KS_STRUTL_H
#define KS_STRUTL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "korvid_export.h"
#include "ks/stg.h"

KORVID_EXTERN_C_BEGIN

struct imsg_msg_table;
struct list_header;

KORVID_EXPORT const struct imsg_msg_table *_strutl_ks_msg_table_adr(void);

/* ---- copying and editing ---- */
KORVID_EXPORT char *strutl_ncpy(char *dst, const char *src, size_t n);
KORVID_EXPORT int strutl_ncpy_buf(char *dst, const char *src, size_t len, size_t cap);
KORVID_EXPORT int strutl_cpy_buf(char *dst, const char *src, size_t cap);
KORVID_EXPORT int strutl_ccpy_buf(char *dst, const char *src, size_t cap, const char *delims,
                                  const char **end_out);
KORVID_EXPORT void strutl_cpy_and_advance(char **cursor, const char *src, size_t n);
KORVID_EXPORT long strutl_prepend(char *buf, long offset, const char *s);
KORVID_EXPORT void strutl_slide_tail(char *s, size_t pos, long delta);
KORVID_EXPORT int strutl_replace_substr(char *s, size_t pos, size_t cap, size_t old_len,
                                        const char *repl);
/* 1 when replaced; 0 when not found or when it did not fit. */
KORVID_EXPORT int strutl_find_replace_substr(char *s, size_t cap, const char *pattern,
                                             const char *repl);
KORVID_EXPORT int strutl_concat(char *dst, size_t cap, int count, ...);
KORVID_EXPORT char *strutl_concat_heap(int count, ...);
KORVID_EXPORT char *strutl_concat_area(stg_area_t area, int count, ...);
KORVID_EXPORT int strutl_xlate_pname_sep(const char *s, const char *seps, char repl, char *buf,
                                         size_t cap, int *changed);
KORVID_EXPORT size_t strutl_xlate_chars_to_strings(char *dst, const char *s, const char *set,
                                                   const char *const *repls);

/* ---- searching (1 on a hit, else 0) ---- */
KORVID_EXPORT int strutl_find_char(const char *s, size_t start, char c, size_t *pos);
KORVID_EXPORT int strutl_find_char_from(const char *s, size_t start, const char *set,
                                        size_t *pos, size_t *set_off);
KORVID_EXPORT int strutl_find_str(const char *s, size_t start, const char *pattern, size_t *pos);
KORVID_EXPORT int strutl_find_str_range(const char *s, size_t start, size_t limit,
                                        const char *pattern, size_t *pos);
KORVID_EXPORT int strutl_right_char(const char *s, size_t len, char c, size_t *pos);
KORVID_EXPORT int strutl_find_end_delim(const char *s, size_t start, char open, char close,
                                        size_t *pos);
KORVID_EXPORT int strutl_find_last_char(const char *s, size_t start, long limit, size_t *pos);
KORVID_EXPORT int strutl_match_last_char(const char *s, char c);
KORVID_EXPORT char *strutl_strrpbrk(const char *s, const char *set);
/* 0 only when the strings are equal; *len = bytes of a before the first
 * difference. */
KORVID_EXPORT int strutl_match_prefix(const char *a, const char *b, size_t *len);
KORVID_EXPORT int strutl_str_in_list(struct list_header *list, const char *s);

/* ---- white space, comparison, hashing ---- */
KORVID_EXPORT char *strutl_strip_whitespace(char *buf, int move, int trim_tail);
KORVID_EXPORT int strutl_cmp_ignore_whitespace(const char *a, const char *b);
KORVID_EXPORT int strutl_stricoll(const char *a, const char *b);
KORVID_EXPORT uint32_t strutl_str_to_hash32(uint32_t seed, const char *s);

/* ---- tokenising (per-thread position, like strtok) ---- */
KORVID_EXPORT char *strutl_tokenize(char *s, const char *seps);

/* ---- character classes and case ---- */
#define STRUTL_CHAR_ALPHA 0x1
#define STRUTL_CHAR_UPPER 0x2
#define STRUTL_CHAR_LOWER 0x4
#define STRUTL_CHAR_DIGIT 0x8
#define STRUTL_CHAR_XDIGIT 0x10
#define STRUTL_CHAR_ALNUM 0x20
#define STRUTL_CHAR_SPACE 0x40
#define STRUTL_CHAR_PUNCT 0x80
#define STRUTL_CHAR_PRINT 0x100
#define STRUTL_CHAR_GRAPH 0x200
/* 1 when the character has all the requested classes. */
KORVID_EXPORT int strutl_test_char(const char *text, size_t max_len, unsigned classes,
                                   int *len_out);
KORVID_EXPORT int strutl_cvt_case_char(const char *text, int len, int upper, char *out);
/* Note the result: 1 when the whole string was converted, 0 when it was cut
 * (the output then holds the characters that fit, terminated). */
KORVID_EXPORT int strutl_cvt_case_string(const char *s, int upper, size_t cap, char *out);
/* 1 when the name is acceptable. */
KORVID_EXPORT int strutl_is_ok_name(const char *name, const char *forbidden_first,
                                    const char *extra_allowed);
KORVID_EXPORT int strutl_get_sys_char_type(void);
KORVID_EXPORT int strutl_mblen(const char *text, size_t max);

/* ---- numbers ---- */
KORVID_EXPORT int strutl_strtol(const char *text, int base, long *out);
KORVID_EXPORT int strutl_strtoul(const char *text, int base, unsigned long *out);
KORVID_EXPORT int strutl_strtod(const char *text, double *out);
KORVID_EXPORT int strutl_strtol_extended(const char *text, int base, long *out, char **end);
KORVID_EXPORT int strutl_strtoul_extended(const char *text, int base, unsigned long *out,
                                          char **end);
KORVID_EXPORT int strutl_strtod_extended(const char *text, double *out, char **end);
KORVID_EXPORT int strutl_kstr_to_long(const char *text, long *out);
KORVID_EXPORT int strutl_kstr_or_str_to_long(const char *text, long *out);
KORVID_EXPORT long strutl_process_long_param(const char *text, long dflt, long min, long max);
KORVID_EXPORT char *strutl_u32tostr(uint32_t value, int base, int width);

/* ---- flag words ---- */
typedef struct strutl_flag_item {
    const char *name;
    uint32_t mask;
} strutl_flag_item_t;

/* Growable array of string pointers made by strutl_flags_to_str_list. */
typedef struct strutl_str_array {
    int capacity;
    int elem_size;
    stg_area_t area;
    int count;
    char **items;
} strutl_str_array_t;

KORVID_EXPORT char *strutl_flags_to_str(uint32_t word, const char *sep,
                                        const strutl_flag_item_t *items, int count);
KORVID_EXPORT int strutl_flags_to_str_list(uint32_t word, const strutl_flag_item_t *items,
                                           int count, strutl_str_array_t **out, int *out_count);
KORVID_EXPORT void strutl_str_array_free(strutl_str_array_t *arr);
/* The flag word; on an unknown token 0 with *bad_token at it in text. */
KORVID_EXPORT uint32_t strutl_flags_from_str(const char *text, int case_sensitive, const char *sep,
                                             const strutl_flag_item_t *items, int count,
                                             const char **bad_token);

/* ---- formatting ---- */
/* The result is the full length the text needs: compare it with size to
 * detect truncation. The buffer is always terminated (size > 0). */
KORVID_EXPORT int strutl_snprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
KORVID_EXPORT int strutl_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

/* Directive kinds of the printf scanner. */
enum strutl_printf_kind {
    strutl_printf_kind_null = 0,
    strutl_printf_kind_none = 1,
    strutl_printf_kind_percent = 2,
    strutl_printf_kind_pointer = 3,
    strutl_printf_kind_string = 4,
    strutl_printf_kind_double = 5,
    strutl_printf_kind_int = 6,
    strutl_printf_kind_uint = 7,
    strutl_printf_kind_long = 8,
    strutl_printf_kind_ulong = 9,
    strutl_printf_kind_int64 = 10,
    strutl_printf_kind_uint64 = 11,
    strutl_printf_kind_end_marker = 12
};
KORVID_EXPORT int strutl_find_printf_directive(const char *fmt, size_t start, size_t cap,
                                               char *directive, size_t *next, int *kind,
                                               int *width_star, int *prec_star);

/* ---- C literals ---- */
KORVID_EXPORT int strutl_cstr_to_str(const char *text, int quoted, char **result);

/* ---- environment expansion (results on the C heap via stg_malloc) ---- */
KORVID_EXPORT char *strutl_expand_evs_status(const char *text, int *found);
KORVID_EXPORT char *strutl_expand_evs(const char *text);
KORVID_EXPORT char *strutl_expand_evs_iterate(const char *text, int limit);

/* ---- whole files ---- */
KORVID_EXPORT char *strutl_read(stg_area_t area, const char *path, int raw, int quiet,
                                int missing_ok);
KORVID_EXPORT char *strutl_read_fp(stg_area_t area, size_t expected, FILE *fp, int quiet,
                                   int *overflow);
KORVID_EXPORT int strutl_write(const char *text, const char *path, int raw, int quiet);

/* ---- lists of strings ---- */
KORVID_EXPORT void strutl_list_print(struct list_header *list);
KORVID_EXPORT void strutl_list_trace_print(struct list_header *list);

KORVID_EXTERN_C_END

#endif
