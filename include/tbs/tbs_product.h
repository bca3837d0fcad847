/* Product directories, names and logs of the tbs library.
 *
 * Directory builders take a buffer of TBS_PRODUCT_PATH_MAX bytes and an
 * optional leaf, write the directory (and "/" and the leaf) and return the
 * buffer; a result that does not fit leaves an empty text and returns null
 * with errno ENAMETOOLONG. */
#ifndef TBS_TBS_PRODUCT_H
#define TBS_TBS_PRODUCT_H

#include <stdio.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

struct imsg_msg_table;

#define TBS_PRODUCT_PATH_MAX 1024

/* Component bits of tbs_product_comp_test. */
#define TBS_COMP_LOCATION_BROKER 0x01
#define TBS_COMP_LYRA 0x40

KORVID_EXPORT char *tbs_product_dir(char *buffer, const char *leaf);
/* Null when the monitoring product is not installed. */
KORVID_EXPORT char *tbs_tolv_product_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_host_priv_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_script_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_tool_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_server_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_etc_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_utils_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_library_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_config_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_ui_config_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_ui_uid_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_mgrs_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_rgy_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_log_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_cache_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_host_config_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_common_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_logfile_pn(char *buffer);
/* As the unquoted forms; wrapped in double quotes when not a plain name. */
KORVID_EXPORT char *tbs_product_tool_dir_quoted(char *buffer, const char *leaf);
KORVID_EXPORT char *tbs_product_server_dir_quoted(char *buffer, const char *leaf);

KORVID_EXPORT const char *tbs_product_name(void);
KORVID_EXPORT const char *tbs_product_version(void);
KORVID_EXPORT int tbs_product_view_interop(void);
KORVID_EXPORT long tbs_product_set_view_interop(int value);
KORVID_EXPORT unsigned tbs_product_comp_test(unsigned mask);
KORVID_EXPORT int tbs_product_tool_exists(const char *name);
KORVID_EXPORT int tbs_product_server_exists(const char *name);
KORVID_EXPORT int tbs_product_list_hotfixes(void);
KORVID_EXPORT void tbs_product_list_monitor(void);
KORVID_EXPORT const char *tbs_product_copyright_info(void);
KORVID_EXPORT const char *tbs_product_supplemental_info(void);
/* 0 only when QVEL_USE_GUI is "CTE" (any case). */
KORVID_EXPORT int tbs_product_use_native(void);

/* Internal errors and access failures go to the platform event log. With
 * a handle pointer, tbs_log_int_error leaves the log open and stores its
 * stream there; the caller then ends it with imsg_end_log. */
KORVID_EXPORT void tbs_log_int_error(const char *subsystem, const struct imsg_msg_table *catalogue,
                                     int row, const char *source_file, int line, FILE **log, ...);
KORVID_EXPORT void tbs_log_access_failure(const char *subsystem,
                                          const struct imsg_msg_table *catalogue, int row, ...);

KORVID_EXTERN_C_END

#endif
