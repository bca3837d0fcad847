/* Message formatting of the ks library: a catalogue row (or a plain format,
 * row -1) and its arguments into a caller's buffer, with the tagging form
 * and the capture log; insert-style formats (%1!s!); buffers that grow
 * until a message fits; message lists; display width, tab expansion and
 * removal of style sequences.
 *
 * Bounded forms return the length the whole text needs: a result not below
 * the size (or negative) means it did not fit; -1 for a bad table or row. */
#ifndef KS_IMSG_FMT_H
#define KS_IMSG_FMT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

/* Tag types */
#define IMSG_TAG_NEVER 1
#define IMSG_TAG_SWITCH 2
#define IMSG_TAG_ALWAYS 3

KORVID_EXPORT int imsg_vsnprintf(char *buf, size_t size, const void *table, int row, va_list ap);
KORVID_EXPORT int imsg_vsprintf(char *buf, const void *table, int row, va_list ap);
KORVID_EXPORT int imsg_sprintf(char *buf, const void *table, int row, ...);
KORVID_EXPORT int imsg_vsnprintf_taggable(int type, char *buf, size_t size, const void *table,
                                          int row, va_list ap);
KORVID_EXPORT int imsg_snprintf_taggable(int type, char *buf, size_t size, const void *table,
                                         int row, ...);
KORVID_EXPORT int imsg_snprintf(char *buf, size_t size, const void *table, int row, ...);
KORVID_EXPORT int imsg_snprintf_type(char *buf, size_t size, int kind, const void *table, int row,
                                     ...);
/* The result is a C-heap buffer (release with free). */
KORVID_EXPORT int imsg_dynamic_len_vsnprintf(int max_size, char **result, int start_size,
                                             const void *table, int row, va_list ap);
KORVID_EXPORT int imsg_dynamic_len_snprintf(char **result, int start_size, int max_size,
                                            const void *table, int row, ...);

KORVID_EXPORT int imsg_ate_tagging_is_enabled(void);
KORVID_EXPORT void imsg_ate_enable_tagging(void);
KORVID_EXPORT void imsg_ate_disable_tagging(void);

/* Message lists */
typedef struct imsg_list {
    int one_msg_buf_size;
    char *one_msg_buf;
    int quantum;
    int list_buf_size;
    int list_len;
    char *list_buf;
    int tag_type;
} imsg_list;

KORVID_EXPORT void imsg_list_create(imsg_list *list);
KORVID_EXPORT void imsg_list_create_taggable(int type, imsg_list *list);
KORVID_EXPORT const char *imsg_list_add_msg(imsg_list *list, const void *table, int row, ...);
KORVID_EXPORT const char *imsg_list_add_str(imsg_list *list, const char *text);
KORVID_EXPORT const char *imsg_list_get_buf(imsg_list *list, const char **text);
KORVID_EXPORT void imsg_list_print(imsg_list *list, int kind);
KORVID_EXPORT void imsg_list_fprint(imsg_list *list, FILE *stream);
KORVID_EXPORT void imsg_list_reset(imsg_list *list);
KORVID_EXPORT void imsg_list_destroy(imsg_list *list);

/* Text width */
KORVID_EXPORT int imsg_charcount(const char *text);
KORVID_EXPORT int imsg_strwidth(const char *text);
KORVID_EXPORT int imsg_disp_width(const char *text, int width);
KORVID_EXPORT int imsg_truncate(char *text, int n);
KORVID_EXPORT int imsg_make_width(const char *text, int field_width, int take, int from_end,
                                  int right_align, int buffer_size, char *buffer, int *width);
/* Result: columns in the high 32 bits; low bits 1 when the text was used up
 * to its end, a newline or a carriage return. */
KORVID_EXPORT uint64_t imsg_detabify(const char *text, int max_columns, int limit, char *output,
                                     int *columns, int *end);
KORVID_EXPORT uint64_t imsg_detabify_general(int tab_size, int start_column, const char *text,
                                             int max_columns, int limit, char *output,
                                             int *columns, int *end);
KORVID_EXPORT char *imsg_strip_style_chars(char *destination, const char *source);

KORVID_EXTERN_C_END

#endif
