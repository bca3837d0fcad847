/* Stored file attributes: the stored form kept by the view database, the
 * UNIX-style exchange form and the full form with a role-map id; file types
 * and modes, conversions, attributes of a file, access and text dumps. */
#ifndef TBS_TBS_FSTAT_H
#define TBS_TBS_FSTAT_H

#include <stddef.h>
#include <stdint.h>

#include "korvid_export.h"
#include "ks/credutl.h"
#include "ks/ks_timeval.h"
#include "tbs/tbs_status.h"

KORVID_EXTERN_C_BEGIN

typedef uint32_t tbs_ftype_t;
#define TBS_FTYPE_NULL 0
#define TBS_FTYPE_REG 1
#define TBS_FTYPE_DIR 2
#define TBS_FTYPE_BLK 3
#define TBS_FTYPE_CHR 4
#define TBS_FTYPE_LNK 5
#define TBS_FTYPE_FIFO 6

typedef uint32_t tbs_fmode_t;
#define TBS_FMODE_SETUID 04000u
#define TBS_FMODE_SETGID 02000u
#define TBS_FMODE_PERM 0777u
/* The bits a file mode carries: permissions, set-user-id and set-group-id. */
#define TBS_FMODE_MASK (TBS_FMODE_PERM | TBS_FMODE_SETUID | TBS_FMODE_SETGID)

typedef uint32_t tbs_dbid_t;

/* The stored form. */
typedef struct tbs_fstat_db_s {
    tbs_ftype_t type;
    tbs_fmode_t mode;
    uint32_t nlink;
    uint32_t spare;
    credutl_sid_t usid;
    credutl_sid_t gsid;
    int64_t size;
    uint32_t ino;
    ks_timeval_t xtime;
    ks_timeval_t atime;
    ks_timeval_t mtime;
    ks_timeval_t ctime;
} tbs_fstat_db_t;

/* The UNIX-style form (17 words). */
typedef struct tbs_fstat_s {
    tbs_ftype_t type;
    tbs_fmode_t mode;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint32_t size;
    uint32_t blksize;
    uint32_t rdev;
    uint32_t blocks;
    uint32_t fsid;
    uint32_t ino;
    ks_timeval_t atime;
    ks_timeval_t mtime;
    ks_timeval_t ctime;
} tbs_fstat_t;

/* The full form. */
typedef struct tbs_fstat_full_s {
    tbs_ftype_t type;
    tbs_fmode_t mode;
    tbs_dbid_t rolemap_dbid;
    uint32_t nlink;
    uint32_t spare;
    credutl_sid_t usid;
    credutl_sid_t gsid;
    int64_t size;
    uint32_t ino;
    ks_timeval_t xtime;
    ks_timeval_t atime;
    ks_timeval_t mtime;
    ks_timeval_t ctime;
} tbs_fstat_full_t;

/* Access bits of tbs_access_fstat. */
#define TBS_ACCESS_READ 4
#define TBS_ACCESS_WRITE 2
#define TBS_ACCESS_EXEC 1

/* 1077 for a size of 2^31 or more or a negative size (out untouched). */
KORVID_EXPORT tbs_status_t tbs_fstat_cvt_from_db(const tbs_fstat_db_t *db, int map_ids, tbs_fstat_t *out);
KORVID_EXPORT tbs_status_t tbs_fstat_cvt_to_db(const tbs_fstat_t *st, int map_ids, tbs_fstat_db_t *out);
KORVID_EXPORT tbs_status_t tbs_fstat_cvt_to_full(const tbs_fstat_db_t *db, tbs_fstat_full_t *out);
KORVID_EXPORT tbs_status_t tbs_fstat_cvt_from_full(const tbs_fstat_full_t *full, tbs_fstat_db_t *out);
/* 0, or 1 with the error number stored. */
KORVID_EXPORT int tbs_get_fstat_db(const char *pathname, int flag, tbs_fstat_db_t *out, int *err);
KORVID_EXPORT char *tbs_ftype_to_str(tbs_ftype_t type, char *buf);
/* The caller's access to an object (4 read, 2 write, 1 execute) from the
 * one class (owner, group or others) it falls in; 0, or 1 with EINVAL. */
KORVID_EXPORT int tbs_access_fstat(const tbs_fstat_db_t *db, int *access, int *err);
/* The same decision for given credentials: the access bits. */
KORVID_EXPORT int tbs_access_fstat_cred(const tbs_fstat_db_t *db, const credutl_sid_credentials_t *cred);

KORVID_EXPORT unsigned int tbs_fmode_t_to_mode_t(tbs_fmode_t fmode);
KORVID_EXPORT tbs_fmode_t tbs_mode_t_to_fmode_t(unsigned int mode);
KORVID_EXPORT tbs_fmode_t tbs_umask_fmode(tbs_fmode_t fmode);
KORVID_EXPORT tbs_fmode_t tbs_fmode_make_writable(tbs_fmode_t fmode);

/* Text dumps; 1 when the text was cut to the buffer, else 0. */
KORVID_EXPORT int tbs_format_fstat(const tbs_fstat_t *st, size_t size, char *buf);
KORVID_EXPORT int tbs_format_fstat_db_new(const tbs_fstat_db_t *db, size_t size, int verbose, char *buf);
KORVID_EXPORT int tbs_format_fstat_db(const tbs_fstat_db_t *db, size_t size, char *buf);
KORVID_EXPORT int tbs_format_fstat_full(const tbs_fstat_full_t *full, size_t size, char *buf);

KORVID_EXTERN_C_END

#endif
