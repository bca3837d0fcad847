/* The shared status space: tbs statuses, their texts and the mappings
 * between statuses and C-library error numbers. */
#ifndef TBS_TBS_STATUS_H
#define TBS_TBS_STATUS_H

#include <stdint.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

typedef int32_t tbs_status_t;

#define TBS_ST_OK 0
#define TBS_ST_ERROR 1001          /* error detected by the subsystem */
#define TBS_ST_NOT_FOUND 1002      /* object not found */
#define TBS_ST_NOT_OBJ 1003
#define TBS_ST_TIMEOUT 1004
#define TBS_ST_NONEXISTENT 1005
#define TBS_ST_VERSION_MISMATCH 1007
#define TBS_ST_CANCELED 1046
#define TBS_ST_DB_UPDATE_FS_FAILED 1050
/* Statuses that stand for C-library error numbers. */
#define TBS_ST_EPERM 1051
#define TBS_ST_ENOENT 1052
#define TBS_ST_EIO 1055
#define TBS_ST_ENXIO 1056
#define TBS_ST_ENOMEM 1062
#define TBS_ST_EACCES 1063
#define TBS_ST_EEXIST 1067
#define TBS_ST_EXDEV 1068
#define TBS_ST_ENODEV 1069
#define TBS_ST_ENOTDIR 1070
#define TBS_ST_EISDIR 1071
#define TBS_ST_EINVAL 1072
#define TBS_ST_EFBIG 1077
#define TBS_ST_ENOSPC 1078
#define TBS_ST_EROFS 1080
#define TBS_ST_EMLINK 1081
#define TBS_ST_ELOOP 1083
#define TBS_ST_ENAMETOOLONG 1084
#define TBS_ST_ENOTEMPTY 1085
#define TBS_ST_ESTALE 1087
#define TBS_ST_EBUSY 1088
#define TBS_ST_EPFNOSUPPORT 1089

/* The text of a status, valid until the calling thread's next call. */
KORVID_EXPORT const char *tbs_strerror(tbs_status_t status);
/* Error number (by symbolic name) to status; unlisted numbers give 1001. */
KORVID_EXPORT tbs_status_t tbs_errno2status(int err);
/* Status to error number; other values below 1000 pass, others give EIO. */
KORVID_EXPORT int tbs_status2errno(tbs_status_t status);

/* The library's catalogues: set 1 (status texts and shared messages) and
 * set 3 (product directories, identifiers, view roots); rows are 0-based. */
struct imsg_msg_table;
KORVID_EXPORT const struct imsg_msg_table *_tbs_cmsg_tbs_msg_table_adr(void);
KORVID_EXPORT const struct imsg_msg_table *_tbs_tbs_msg_table_adr(void);

KORVID_EXTERN_C_END

#endif
