// Container storage: the root and its buckets, container names, removal, and
// rename and replace of containers.
#include "odfs/tnadb/tarn_storage.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "ks/imsg.h"
#include "ks/pfm.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_status.h"
#include "tnadb_private.h"

namespace {

enum { KIND_WARN = 4, KIND_ERR = 6 };
enum { TBS_REMOVE = 23, TBS_ACCESS = 25, TBS_MKDIR = 26, TBS_OPERATION_ON = 47, TBS_RENAME = 49, TBS_UNLINK = 22 };
enum { ST_ACCESS = 1063, ST_EXISTS = 1067 };

const char kSep = '/';
const size_t kPathMax = 1024;

// Changed at initialisation and under the caller's view-database transaction.
long g_name_limit = NAME_MAX;
uint64_t g_counter;
tarn_storage_unlink_fn g_unlink = unlink;

const char *errtext(int err) { return tbs_strerror(tbs_errno2status(err)); }

bool root_path(const char *name, std::string *out)
{
    *out = std::string(TARN_STORAGE_ROOT) + kSep + name;
    return out->size() < kPathMax;
}

} // namespace

long tarn_storage_name_limit(void) { return g_name_limit; }

tarn_storage_unlink_fn tarn_storage_set_unlink(tarn_storage_unlink_fn fn)
{
    tarn_storage_unlink_fn old = g_unlink;
    g_unlink = fn != nullptr ? fn : unlink;
    return old;
}

int tarn_storage_init(void)
{
    if (access(TARN_STORAGE_ROOT, W_OK) != 0 && mkdir(TARN_STORAGE_ROOT, 0777) != 0 && errno != EEXIST) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_MKDIR, TARN_STORAGE_ROOT, errtext(errno));
        return -1;
    }
    for (int i = 0; i < TARN_STORAGE_BUCKETS; ++i) {
        char bucket[64];
        std::snprintf(bucket, sizeof bucket, "%s%c%05d", TARN_STORAGE_ROOT, kSep, i);
        if (mkdir(bucket, 0777) != 0 && errno != EEXIST) {
            imsg_print(KIND_WARN, tnadb_tbs_msgs(), TBS_MKDIR, bucket, errtext(errno));
            return -1;
        }
    }
    // Without an answer from the volume keep the usual limit: a fall-back of
    // 14 would make every container name too long.
    long limit = pathconf(".", _PC_NAME_MAX);
    g_name_limit = limit > 0 ? limit : NAME_MAX;
    return 0;
}

int tarn_storage_create(const tbs_oid_t *bucket_oid, const tbs_oid_t *, const char *suffix, uint32_t dbid,
                        char *name, uint32_t size)
{
    if (g_counter == 0) g_counter = static_cast<uint64_t>(time(nullptr));
    if (size <= 20) {
        errno = ENAMETOOLONG;
        return -1;
    }
    size_t room = std::min<size_t>(size, static_cast<size_t>(g_name_limit));
    long bucket = static_cast<long>(tbs_oid_to_hash32(bucket_oid) % TARN_STORAGE_BUCKETS);
    std::snprintf(name, room, "%05ld%c%08x%06x", bucket, kSep, dbid, static_cast<uint32_t>(g_counter));
    ++g_counter;
    size_t len = std::strlen(name);
    if (suffix != nullptr && len + 1 < room) {
        std::strncat(name, suffix, room - len - 1);
        len = std::strlen(name);
    }
    if (len > 0 && name[len - 1] == '.') name[len - 1] = '!';
    std::string path;
    if (!root_path(name, &path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno == ENOENT) return 0;
    imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_ACCESS, path.c_str(), errtext(errno));
    return -1;
}

int tarn_storage_remove(const char *name)
{
    std::string path;
    if (!root_path(name, &path)) return tbs_errno2status(ENAMETOOLONG);
    if (g_unlink(path.c_str()) == 0) return 0;
    int err;
    switch (errno) {
    case ENOENT:
    case ENOTDIR:
        return 0;
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
        err = EACCES;
        break;
    default:
        err = EINVAL;
        break;
    }
    // A container still in use is common; it is reported only when traced.
    if (err != EACCES || imsg_should_trace("tnagent_db_utls", 1))
        imsg_print(KIND_WARN, tnadb_tbs_msgs(), TBS_UNLINK, path.c_str(), errtext(err));
    return tbs_errno2status(err);
}

int tarn_storage_remove_dir(const char *name)
{
    std::string path;
    if (!root_path(name, &path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (rmdir(path.c_str()) == 0 || errno == ENOENT || errno == EEXIST) return 0;
    if (errno == ENOTEMPTY) return 1;
    imsg_print(KIND_WARN, tnadb_tbs_msgs(), TBS_REMOVE, path.c_str(), errtext(errno));
    return -1;
}

int tarn_storage_check_path(const char *path)
{
    if (path[0] == '/' || path[0] == '\\') return ST_ACCESS;
    for (const char *p = path; *p != '\0';) {
        size_t n = std::strcspn(p, "/\\");
        if (n == 2 && p[0] == '.' && p[1] == '.') return ST_ACCESS;
        p += n;
        if (*p != '\0') ++p;
    }
    return 0;
}

int tarn_storage_rename_container(tarn_server_handle *, const char *from, const char *to)
{
    int rc = tarn_storage_check_path(from);
    if (rc == 0) rc = tarn_storage_check_path(to);
    if (rc != 0) return rc;
    struct stat st;
    if (lstat(from, &st) != 0) {
        int err = errno;
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_ACCESS, from, errtext(err));
        return tbs_errno2status(err);
    }
    if (lstat(to, &st) == 0) return ST_EXISTS;
    if (errno != ENOENT) {
        int err = errno;
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_ACCESS, to, errtext(err));
        return tbs_errno2status(err);
    }
    // The renamed container counts as changed for whoever copies it next.
    if (utime(from, nullptr) != 0) {
        int err = errno;
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPERATION_ON, "utime", from, errtext(err));
        return tbs_errno2status(err);
    }
    if (rename(from, to) != 0) {
        int err = errno;
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_RENAME, from, to, errtext(err));
        return tbs_errno2status(err);
    }
    return 0;
}

int tarn_storage_replace_container(tarn_server_handle *, const char *from, const char *to)
{
    int rc = tarn_storage_check_path(from);
    if (rc == 0) rc = tarn_storage_check_path(to);
    if (rc != 0) return rc;
    struct stat src, dst;
    if (lstat(from, &src) != 0) {
        int err = errno;
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_ACCESS, from, errtext(err));
        return tbs_errno2status(err);
    }
    if (lstat(to, &dst) == 0) {
        if ((src.st_mode & S_IFMT) != (dst.st_mode & S_IFMT)) {
            imsg_print(KIND_ERR, tnadb_utls_msgs(), 2, static_cast<long>(dst.st_mode & S_IFMT), to);
            return 1008;
        }
    } else if (errno != ENOENT) {
        int err = errno;
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_ACCESS, to, errtext(err));
        return tbs_errno2status(err);
    }
    // One rename replaces the target: there is no moment without either.
    pfm_inhibit();
    int ok = rename(from, to);
    int err = errno;
    pfm_enable();
    if (ok != 0) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_RENAME, from, to, errtext(err));
        return tbs_errno2status(err);
    }
    return 0;
}
