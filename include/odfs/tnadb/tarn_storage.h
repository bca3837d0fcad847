/* Container storage: the container root ".s" and its 57 bucket directories,
 * unique container names, and removal. Paths are relative to the view
 * storage directory (the current directory); "/" separates components,
 * in stored names too. */
#ifndef ODFS_TNADB_TARN_STORAGE_H
#define ODFS_TNADB_TARN_STORAGE_H

#include <cstdint>

#include "ks/credutl.h"
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_uuid.h"

#define TARN_STORAGE_ROOT ".s"
#define TARN_STORAGE_BUCKETS 57

/* An opaque handle of the caller; the container operations do not use it. */
typedef struct tarn_server_handle tarn_server_handle;

/* 0, or -1 with a printed message. */
int tarn_storage_init(void);
/* Makes a unique container name (the file is not created), passing over
   names a container holds already; 0, or -1 with errno (ENAMETOOLONG,
   EEXIST when many names in a row are held, or the failure of the
   existence test). */
int tarn_storage_create(const tbs_oid_t *bucket_oid, const tbs_oid_t *oid, const char *suffix, uint32_t dbid,
                        char *name, uint32_t size);
/* Removes the container file name; an absent file is success. 0 or a status. */
int tarn_storage_remove(const char *name);
/* 0 (also when absent), 1 when not empty, -1 on failure. */
int tarn_storage_remove_dir(const char *name);
/* 0, or 1063 for an absolute path or a ".." component. */
int tarn_storage_check_path(const char *path);

/* Container operations for server-style callers: 0 or a status; paths are
   checked first (1063 for an absolute path or a ".." component). The owner
   is the agent's own user (tnagent_my_creds), the group that of creds; the
   mode loses its set-user-id and sticky bits, and its set-group-id bit too
   when the group may execute. */
/* A file (type 1) or directory (type 2); an existing path gives 1067, or with
   unique the first free "path.N" is taken. *created gets a heap copy
   (free()) of the path used. */
int tarn_storage_create_container(tarn_server_handle *handle, const char *path, int unique,
                                  const credutl_sid_credentials_t *creds, uint32_t type, uint32_t mode, char **created);
/* A file as a file object, a directory as a tree (1085 when that fails). */
int tarn_storage_remove_container(tarn_server_handle *handle, const char *path);
/* The target must not exist (1067); the source's times are touched first. */
int tarn_storage_rename_container(tarn_server_handle *handle, const char *from, const char *to);
/* One rename: the target (of the source's type, when present) is replaced. */
int tarn_storage_replace_container(tarn_server_handle *handle, const char *from, const char *to);
int tarn_storage_protect_container(tarn_server_handle *handle, const char *path, const credutl_sid_credentials_t *creds,
                                   uint32_t mode);
/* Attributes with owner, group and mode from the protections; an identity
   the volume does not keep is the agent's own. 1063 when the protections
   cannot be read. */
int tarn_storage_fstat_container(tarn_server_handle *handle, const char *path, tbs_fstat_db_t *fstat);

/* The name limit taken at initialisation. */
long tarn_storage_name_limit(void);

/* Test seam: the call that deletes a container file (unlink by default). */
typedef int (*tarn_storage_unlink_fn)(const char *path);
tarn_storage_unlink_fn tarn_storage_set_unlink(tarn_storage_unlink_fn fn);

#endif
