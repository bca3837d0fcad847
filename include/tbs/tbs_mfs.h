/* Version-extended pathnames and view roots: whether the lyra file system is
 * present and where its view roots are, the version-extension suffix, and
 * building and taking apart version-extended and derived-object pathnames.
 * What is learned from the driver is learned once per process. Pathnames are
 * built into caller buffers of TBS_MFS_PNAME_SIZE bytes; a result that does
 * not fit leaves the buffer empty and gives TBS_ST_ENAMETOOLONG (1084). */
#ifndef TBS_TBS_MFS_H
#define TBS_TBS_MFS_H

#include <stdint.h>

#include "korvid_export.h"
#include "tbs/tbs_status.h"

KORVID_EXTERN_C_BEGIN

#define TBS_MFS_PNAME_SIZE 1024

/* Workspace flags. */
#define TBS_LYRA_WS_ABSENT 0x1     /* neither control device opens */
#define TBS_LYRA_WS_DISABLED 0x2   /* KORVID_NO_WS is "TRUE" */
#define TBS_LYRA_WS_NO_DYNAMIC 0x4 /* the dynamic control device does not open */

/* View-root indexes, as the control devices. */
#define TBS_DYVWROOT 0
#define TBS_AUVWROOT 1

KORVID_EXPORT unsigned tbs_lyra_ws_flags(void);
KORVID_EXPORT unsigned tbs_lyra_ws_dyn_flags(void);

/* The view root of the index, joined with "/" and leaf when leaf is
 * non-empty. 1001 for an empty root without a leaf; the status of a failed
 * open, or 1002 for a failed query, when the root is not known yet. */
KORVID_EXPORT tbs_status_t tbs_view_root_type(int vrtype, char *buf, const char *leaf);
KORVID_EXPORT tbs_status_t tbs_view_root(char *buf, const char *leaf);

/* The version-extension suffix (from the driver, else the driver parameter
 * "HistoryModeSuffix", else "@@"). */
KORVID_EXPORT const char *tbs_vx_suffix(int silent);

/* pathname + suffix + version. */
KORVID_EXPORT tbs_status_t tbs_version_ext_pname(char *buf, const char *pname, const char *version);
KORVID_EXPORT tbs_status_t tbs_version_ext_pname_sil(char *buf, const char *pname, const char *version,
                                                     int silent);
/* directory "/" "^" suffix "/" leaf version (each separator only with its
 * non-empty neighbour). */
KORVID_EXPORT tbs_status_t tbs_version_prefix_pname(char *buf, const char *pname, const char *version);
KORVID_EXPORT tbs_status_t tbs_version_prefix_pname_sil(char *buf, const char *pname, const char *version,
                                                        int silent);

/* 1 when the pathname or one of its ancestors ends with the suffix; the
 * suffix's position is stored in *index. */
KORVID_EXPORT int tbs_pname_contains_version_suffix_at_index(const char *pname, int *index);
KORVID_EXPORT int tbs_pname_contains_version_suffix(const char *pname);
/* Cuts a trailing suffix off in place. */
KORVID_EXPORT void tbs_strip_ver_ext_chars(char *text);

/* A derived-object identity: only the creation time and number are used here. */
typedef struct tbs_do_id {
    int64_t create_time;
    uint32_t number;
} tbs_do_id_t;

/* "<short date-time token>.<number>" into buf. */
KORVID_EXPORT tbs_status_t tbs_format_do_idstr(char *buf, tbs_do_id_t id);
/* Reads back the number after the last suffix of the pathname. */
KORVID_EXPORT tbs_status_t tbs_decode_do_pname(const char *pname, int *index, unsigned long *number);

KORVID_EXTERN_C_END

#endif
