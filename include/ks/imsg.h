/* Message layer of the ks library: message catalogue tables and their
 * lookup in external catalogue files, message printing with prefixes per
 * kind, output redirection, the trace gate and error texts.
 *
 * A module defines its catalogue table like this (in its *_msgs.cpp file):
 *
 *     static const char *const fmts[] = {"Unable to open %s: %s\n", ...};
 *     static const uint16_t ids[] = {2, ...};
 *     static const imsg_msg_table table = {"ks_lib", "ks/foo",
 *         IMSG_COUNT_SET(sizeof ids / sizeof ids[0], 21), fmts, ids};
 *     extern "C" KORVID_EXPORT const imsg_msg_table *_foo_ks_msg_table_adr(void)
 *     { return &table; }
 *
 * and prints a row with imsg_print(6, _foo_ks_msg_table_adr(), 0, path, why). */
#ifndef KS_IMSG_H
#define KS_IMSG_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

typedef struct imsg_msg_table {
    const char *catalog;          /* catalogue name, the file's %N */
    const char *subsystem;        /* printed in message prefixes */
    uint32_t count_set;           /* rows << 16 | set number */
    const char *const *formats;   /* default texts, one a row */
    const uint16_t *ids;          /* message numbers, one a row */
} imsg_msg_table;

#define IMSG_COUNT_SET(rows, set) ((uint32_t)(((uint32_t)(rows) << 16) | ((uint32_t)(set)&0xFFFFu)))
#define IMSG_TABLE_ROWS(t) ((int)((t)->count_set >> 16))
#define IMSG_TABLE_SET(t) ((int)((t)->count_set & 0xFFFFu))

/* Message kinds */
#define IMSG_KIND_OUT 0      /* plain output (ok prefix when asked) */
#define IMSG_KIND_OUT_RAW 1  /* plain output, never a prefix */
#define IMSG_KIND_WARNING 4
#define IMSG_KIND_ERROR 6
#define IMSG_KIND_TRACE 8
#define IMSG_KIND_INFO 9
#define IMSG_KIND_SUPPRESS 10
#define IMSG_NKINDS 11

/* Catalogues */
KORVID_EXPORT const char *imsg_catalog_text(const imsg_msg_table *table, int row);

typedef struct imsg_catalog_key {
    long key;
    const imsg_msg_table *table;
    int row;
} imsg_catalog_key;
KORVID_EXPORT const char *imsg_catalog_text_by_key(long key, const imsg_catalog_key *triples,
                                                   int count);

/* External catalogue files. catalog_open returns a handle, a null handle
 * (not found) or IMSG_CATALOG_FAILED. */
typedef struct imsg_catalog imsg_catalog;
#define IMSG_CATALOG_FAILED ((imsg_catalog *)(intptr_t)-1)
KORVID_EXPORT imsg_catalog *catalog_open(const char *name, int mode);
KORVID_EXPORT const char *catalog_get(imsg_catalog *handle, int set, int number,
                                      const char *dflt);
KORVID_EXPORT void catalog_close(imsg_catalog *handle);
/* The three-letter user-interface language code ("ENU" by default), from
 * LC_MESSAGES, else LANG. */
KORVID_EXPORT const char *imsg_ui_language(void);

/* Printing. row -1: table is itself a plain printf format. */
KORVID_EXPORT void imsg_print(int kind, const void *table, int row, ...);
KORVID_EXPORT void imsg_print_shared(int kind, const char *subsystem, const void *table, int row,
                                     ...);
KORVID_EXPORT void imsg_print_sharedv(int kind, const char *subsystem, const void *table, int row,
                                      va_list args);
KORVID_EXPORT int imsg_fputs(const char *text, FILE *stream);
KORVID_EXPORT const char *imsg_strerror(long code);

/* Application name and prefixes */
KORVID_EXPORT void imsg_set_app_name(const char *name);
KORVID_EXPORT const char *imsg_get_app_name(void);
KORVID_EXPORT int imsg_output_subsys(int flag);
KORVID_EXPORT int imsg_suppress_prefix(int flag);
typedef long (*imsg_clock_fn)(void *argument);
KORVID_EXPORT void imsg_set_clock_callback(imsg_clock_fn callback, void *argument);
KORVID_EXPORT long imsg_clock(void);

/* Redirection. An output procedure receives (argument word, text); it runs
 * with the printer's lock released and may print, but must return normally
 * (no pfm_raise out of it: the printer's frames hold C++ lock guards). */
typedef void (*imsg_append_proc_t)(void *argument, const char *text);
KORVID_EXPORT void imsg_append_proc_default(void *argument, const char *text);
KORVID_EXPORT void imsg_append_proc_suppress(void *argument, const char *text);
KORVID_EXPORT void imsg_set_redirect_procs(const imsg_append_proc_t *procs, int count,
                                           void *argument);
KORVID_EXPORT void imsg_get_redirect_procs(int count, imsg_append_proc_t *procs,
                                           void **argument_out);
KORVID_EXPORT void imsg_redirect_output(imsg_append_proc_t out_proc, void *out_argument,
                                        imsg_append_proc_t error_proc, void *error_argument);
KORVID_EXPORT void imsg_get_redirect_info(imsg_append_proc_t *out_proc, void **out_argument,
                                          imsg_append_proc_t *error_proc, void **error_argument);
typedef struct imsg_window {
    imsg_append_proc_t proc;
    void *argument;
} imsg_window;
KORVID_EXPORT void imsg_use_window(const imsg_window *window);
KORVID_EXPORT int imsg_in_gui(void);
/* The kind of the message being dispatched (for output procedures). */
KORVID_EXPORT int imsg_dispatch_kind(void);

/* Output streams of the default procedure (standard output and error unless
 * replaced), and the log stream: while a log stream is set every message
 * goes to it. Used by the log-file layer. */
KORVID_EXPORT void imsg_set_std_streams(FILE *out, FILE *err);
KORVID_EXPORT FILE *imsg_set_log_stream(FILE *log);

/* Tracing. Call sites test the verbosity word first:
 *     if (imsg_get_desired_verbosity() >= 2 && imsg_should_trace("ks/foo", 2))
 *         imsg_print(8, "...", -1, ...);
 * or use IMSG_TRACING("ks/foo", 2). */
KORVID_EXPORT int imsg_should_trace(const char *subsystem, int level);
KORVID_EXPORT int imsg_get_desired_verbosity(void);
KORVID_EXPORT void imsg_set_trace_verbosity(int level);
KORVID_EXPORT void imsg_set_trace_subsys(const char *list);
KORVID_EXPORT int imsg_get_verbosity_ev(void);
#define IMSG_VERBOSITY_UNREAD 32767
#define IMSG_TRACING(subsys, level) \
    (imsg_get_desired_verbosity() >= (level) && imsg_should_trace((subsys), (level)))

/* Settings read once from the environment; exposed for the formatting layer. */
KORVID_EXPORT int imsg_ate_messages_enabled(void);
KORVID_EXPORT const char *imsg_capture_log_name(void);
KORVID_EXPORT int imsg_io_interleave(void);

/* Catalogue tables of the library's general and message-output modules. */
KORVID_EXPORT const imsg_msg_table *_ks_ks_msg_table_adr(void);
KORVID_EXPORT const imsg_msg_table *_imsg_ks_msg_table_adr(void);

KORVID_EXTERN_C_END

#endif
