/* Product set-up of the ks library: process start-up, the product's
 * directories on this host, switches read from the environment and the
 * connected flag of the registry.
 *
 * Directory builders write at most KS_PRODUCT_PATH_MAX bytes (with the NUL)
 * into the caller's buffer and return it; a result that does not fit leaves
 * an empty text and returns null with errno ENAMETOOLONG. */
#ifndef KS_KS_PRODUCT_H
#define KS_KS_PRODUCT_H

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

#define KS_PRODUCT_PATH_MAX 1024

/* 1 on the call that did the process start-up, 0 on later calls. */
KORVID_EXPORT int ks_system_init(void);

KORVID_EXPORT char *ks_product_dir(char *buffer, const char *leaf);
KORVID_EXPORT char *ks_product_tool_dir(char *buffer, const char *name);
KORVID_EXPORT char *ks_product_tool_dir_quoted(char *buffer, const char *name);
/* Ends the process (status 2) when the host data directory is missing. */
KORVID_EXPORT char *ks_hostdata_dir(char *buffer, const char *sub, const char *leaf);
KORVID_EXPORT char *ks_host_config_dir(char *buffer, const char *leaf);
/* Null when the monitoring product is not installed. */
KORVID_EXPORT char *ks_tolv_product_dir(char *buffer, const char *leaf);

/* Switches "KORVID_<word>", each read once: true when the value is not
 * empty and does not begin with a digit or converts to a non-zero number. */
KORVID_EXPORT int ks_force_gui(void);
KORVID_EXPORT int ks_web_gui(void);
KORVID_EXPORT int ks_cte_dynamic(void);
KORVID_EXPORT int ks_web_pellprompt(void);
KORVID_EXPORT int ks_no_bold(void);
/* Set the variable for child processes (and for a switch not read yet);
 * 0 on success, 1 when the environment could not be changed. */
KORVID_EXPORT int ks_set_force_gui(int flag);
KORVID_EXPORT int ks_set_web_gui(int flag);
KORVID_EXPORT int ks_set_cte_dynamic(int flag);
KORVID_EXPORT int ks_set_web_pellprompt(int flag);

KORVID_EXPORT int ks_connected(void);
KORVID_EXPORT int ks_set_connected(int flag);
KORVID_EXPORT void ks_disable_long_path(void);

/* Hooks of a memory-checking tool; they do nothing. */
KORVID_EXPORT int NivelIsRunning(void);
KORVID_EXPORT void NivelMarkAsInitialized(void);
KORVID_EXPORT void NivelMarkAsUninitialized(void);

KORVID_EXTERN_C_END

#endif
