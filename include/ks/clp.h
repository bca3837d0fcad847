/* Command-line parsing of the ks library: the product's quoting rules for
 * splitting and joining command lines, parsing handles that recognise flags
 * from a descriptor table, a per-thread stack of the commands being run,
 * and the command history.
 *
 * Results: 0 success, 1 error (printed), 2 nothing more (end of the
 * arguments, no flag next), unless said otherwise. */
#ifndef KS_CLP_H
#define KS_CLP_H

#include <stdint.h>
#include <sys/time.h>

#include "korvid_export.h"
#include "ks/stg.h"

KORVID_EXTERN_C_BEGIN

/* A flag descriptor. A caller's table ends with an entry with a null name.
 * A name may hold '[': the part before it is the shortest abbreviation
 * accepted ("-rec[urse]" accepts -rec, -recu ... -recurse). */
typedef struct clp_flag_desc {
    const char *name;
    int32_t value;
    uint32_t flags;
} clp_flag_desc_t;

#define CLP_REPEATABLE_FLAG 0x1 /* may be given more than once */
#define CLP_ALIAS_FLAG 0x2      /* stands for the non-alias flag of its value */
#define CLP_OBSOLETE_FLAG 0x4

#define CLP_START_MUTUAL_EXCLUSION_VALUE (-2)
#define CLP_END_MUTUAL_EXCLUSION_VALUE (-3)
/* Markers around a group of mutually exclusive flags (table entries). */
#define CLP_START_MUTUAL_EXCLUSION {"Start Mutual Exclusion", CLP_START_MUTUAL_EXCLUSION_VALUE, 0}
#define CLP_END_MUTUAL_EXCLUSION {"End Mutual Exclusion", CLP_END_MUTUAL_EXCLUSION_VALUE, 0}

/* Obsolete-syntax modes (QUORVEL_OBSO_SYN). */
#define CLP_OBSO_ACCEPT 0
#define CLP_OBSO_WARN 1
#define CLP_OBSO_FAIL 2

#define CLP_MAX_ARG 8191         /* bytes of one split argument */
#define CLP_MAX_CMD_STACK 10     /* command names stored per thread */
#define CLP_MAX_STACK_STRING 250 /* their text with colons stays below this */
#define CLP_MAX_COMMAND 256      /* bytes of the history command text */

typedef struct clp_hdl clp_hdl_t;

/* Handles. The handle lives in the given area, or in an area of its own
 * (deleted with it) when none is given; null on failure. Parsing starts at
 * the argument after the command name. */
KORVID_EXPORT clp_hdl_t *clp_create_hdl_using_argv(int argc, char **argv,
                                                   const clp_flag_desc_t *descs, stg_area_t area);
KORVID_EXPORT clp_hdl_t *clp_create_hdl_using_string(const char *text,
                                                     const clp_flag_desc_t *descs, stg_area_t area);
KORVID_EXPORT void clp_destroy_hdl(clp_hdl_t **handle);
KORVID_EXPORT clp_hdl_t *clp_save_hdl(clp_hdl_t *handle);
KORVID_EXPORT void clp_restore_hdl(clp_hdl_t *handle, const clp_hdl_t *copy);
KORVID_EXPORT int clp_switch_flags(clp_hdl_t *handle, const clp_flag_desc_t *descs,
                                   stg_area_t area);

KORVID_EXPORT int clp_get_next_flag_value(clp_hdl_t *handle, int quiet, int *value);
KORVID_EXPORT int clp_get_next_arg(clp_hdl_t *handle, char **arg);
KORVID_EXPORT int clp_unget_arg(clp_hdl_t *handle);
KORVID_EXPORT int clp_get_next_subarg(clp_hdl_t *handle, char **piece);
KORVID_EXPORT int clp_get_last_flag_name(clp_hdl_t *handle, int strip, size_t capacity, char *out);
KORVID_EXPORT int clp_get_command_name(clp_hdl_t *handle, char **name);
KORVID_EXPORT int clp_get_argc(clp_hdl_t *handle);

/* Splitting and joining. The vector and its texts live in the area.
 * clp_argv_to_string encloses in double quotes, when quote is non-zero,
 * each argument that is empty or holds a blank, tab, carriage return,
 * newline or one of ?*~[]; an argument that begins with a quote character
 * is taken as quoted already and must end with the same one. */
KORVID_EXPORT int clp_parse_string(const char *text, stg_area_t area, int *count, char ***vector);
KORVID_EXPORT int clp_argv_to_string(int count, char *const *vector, stg_area_t area, int quote,
                                     char **text);
KORVID_EXPORT int clp_check_obsolete(void);

/* Command stack and history. */
KORVID_EXPORT void clp_push_cmd(const char *name);
KORVID_EXPORT void clp_pop_cmd(void);
KORVID_EXPORT const char *clp_get_cmd_stack(int *version);
KORVID_EXPORT const char *clp_get_command(void);
KORVID_EXPORT void clp_log_cl_args(const char *command, int count, char *const *vector,
                                   const char *took);
KORVID_EXPORT void clp_log_command(const char *command, clp_hdl_t *handle, const char *took);
KORVID_EXPORT void clp_get_starttime(struct timeval *start);
KORVID_EXPORT void clp_exit_log_args(int count, char *const *vector, const struct timeval *start);
KORVID_EXPORT void clp_exit_log_command(clp_hdl_t *handle, const struct timeval *start);
KORVID_EXPORT void clp_collectdatai(const char *name, int value);
KORVID_EXPORT void clp_collectdatas(const char *name, const char *text);

struct imsg_msg_table;
KORVID_EXPORT const struct imsg_msg_table *_clp_ks_msg_table_adr(void);

KORVID_EXTERN_C_END

#endif
