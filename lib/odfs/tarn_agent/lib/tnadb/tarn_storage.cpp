// Container storage: the root and its buckets, container names, removal, and
// rename and replace of containers.
#include "odfs/tnadb/tarn_storage.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/server_id_nt.h"
#include "ns/tnagent_ns.h"
#include "nt/nt_unix.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_status.h"
#include "tnadb_private.h"

namespace {

enum { KIND_WARN = 4, KIND_ERR = 6 };
enum {
    TBS_UNLINK = 22, TBS_REMOVE = 23, TBS_ACCESS = 25, TBS_MKDIR = 26, TBS_OPERATION_ON = 47, TBS_RENAME = 49,
    TBS_CHMOD = 50, TBS_CREATE = 93
};
enum { M_UNEXPECTED_FTYPE = 2 };
enum { ST_FAIL = 1008, ST_ACCESS = 1063, ST_EXISTS = 1067, ST_TOO_LONG = 1084, ST_NOT_EMPTY = 1085 };

const char kSep = '/';
const size_t kPathMax = 1024;
// Names a container holds already that are passed over before a create
// gives up.
const int kNameTries = 1024;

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

// Prints a tbs row naming path and the errno text; the errno's status.
int fail_errno(int row, const char *path, int err)
{
    imsg_print(KIND_ERR, tnadb_tbs_msgs(), row, path, errtext(err));
    return tbs_errno2status(err);
}

int unexpected_type(long type, const char *path)
{
    imsg_print(KIND_ERR, tnadb_utls_msgs(), M_UNEXPECTED_FTYPE, type, path);
    return ST_FAIL;
}

// A container never gets set-user-id or sticky bits, nor set-group-id when
// the group may execute it.
unsigned int container_mode(uint32_t mode)
{
    uint32_t strip = (mode & 010u) != 0 ? 0xE00u : 0xA00u;
    return tbs_fmode_t_to_mode_t(mode & ~strip);
}

// The agent's own user as owner, the caller's group as group.
credutl_sid_credentials_t container_ids(const credutl_sid_credentials_t *creds)
{
    credutl_sid_credentials_t ids;
    std::memset(&ids, 0, sizeof ids);
    ids.user = tnagent_my_creds()->user;
    ids.group = creds != nullptr ? creds->group : CREDUTL_SID_DONTCARE;
    return ids;
}

int check_paths(const char *a, const char *b)
{
    int rc = tarn_storage_check_path(a);
    if (rc == 0 && b != nullptr) rc = tarn_storage_check_path(b);
    return rc;
}

// Runs one attribute step of a rename; a failure prints the step's name.
bool attr_step(const char *step, const char *path, bool ok, int *rc)
{
    if (ok) return true;
    int err = errno != 0 ? errno : EIO;
    imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPERATION_ON, step, path, errtext(err));
    *rc = tbs_errno2status(err);
    return false;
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
    tna_db_forget_refused_open();
    if (access(TARN_STORAGE_ROOT, W_OK) != 0 && mkdir(TARN_STORAGE_ROOT, 0777) != 0 && errno != EEXIST) {
        tna_db_note_refused_open(TARN_STORAGE_ROOT, errno);
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_MKDIR, TARN_STORAGE_ROOT, errtext(errno));
        return -1;
    }
    // The buckets are made in the storage's own root only: a link put at its
    // name is refused, and nothing is made where it leads.
    int root = open(TARN_STORAGE_ROOT, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) {
        tna_db_note_refused_open(TARN_STORAGE_ROOT, errno);
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_ACCESS, TARN_STORAGE_ROOT, errtext(errno));
        return -1;
    }
    for (int i = 0; i < TARN_STORAGE_BUCKETS; ++i) {
        char bucket[64];
        std::snprintf(bucket, sizeof bucket, "%05d", i);
        if (mkdirat(root, bucket, 0777) != 0 && errno != EEXIST) {
            const int err = errno;
            close(root);
            std::snprintf(bucket, sizeof bucket, "%s%c%05d", TARN_STORAGE_ROOT, kSep, i);
            tna_db_note_refused_open(bucket, err);
            imsg_print(KIND_WARN, tnadb_tbs_msgs(), TBS_MKDIR, bucket, errtext(err));
            return -1;
        }
    }
    close(root);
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
    // The counter starts at the clock: a process started soon after another
    // (a Restore completing a killed one, whose new database gives the same
    // dbids again) meets names the earlier one's containers hold. Such a
    // name is passed over, not refused.
    for (int tries = 0; tries < kNameTries; ++tries) {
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
        if (lstat(path.c_str(), &st) == 0) continue;
        if (errno == ENOENT) return 0;
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_ACCESS, path.c_str(), errtext(errno));
        return -1;
    }
    errno = EEXIST;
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
    int rc = check_paths(from, to);
    if (rc != 0) return rc;
    tbs_fstat_db_t st;
    int err = 0;
    if (tbs_get_fstat_db(from, 0, &st, &err) != 0) return fail_errno(TBS_ACCESS, from, err);
    if (tbs_get_fstat_db(to, 0, &st, &err) == 0) return ST_EXISTS;
    if (err != ENOENT) return fail_errno(TBS_ACCESS, to, err);
    // The renamed container counts as changed for whoever copies it next:
    // its times are touched, with a read-only attribute lifted meanwhile and
    // put back afterwards (only when it was there).
    bool was_readonly = nt_get_file_readonly(from) != 0;
    errno = 0;
    if (!attr_step("nt_unset_file_readonly", from, nt_unset_file_readonly(from) != 0, &rc)) return rc;
    errno = 0;
    bool ok = attr_step("utime", from, unix_nt_utime(from, nullptr) == 0, &rc);
    if (ok) {
        errno = 0;
        ok = attr_step("nt_set_file_archive", from, nt_set_file_archive(from) != 0, &rc);
    }
    if (was_readonly) {
        errno = 0;
        bool back = nt_set_file_readonly(from) != 0;
        if (ok) ok = attr_step("nt_set_file_readonly", from, back, &rc);
    }
    if (!ok) return rc;
    // The target's absence was tested above; the rename itself refuses one
    // that appeared since, where the file system can.
    int moved = fileutl_renameat_noreplace(AT_FDCWD, from, AT_FDCWD, to);
    if (moved != 0) {
        err = errno;
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_RENAME, from, to, errtext(err));
        return tbs_errno2status(err);
    }
    return 0;
}

int tarn_storage_replace_container(tarn_server_handle *, const char *from, const char *to)
{
    int rc = check_paths(from, to);
    if (rc != 0) return rc;
    tbs_fstat_db_t src, dst;
    int err = 0;
    if (tbs_get_fstat_db(from, 0, &src, &err) != 0) return fail_errno(TBS_ACCESS, from, err);
    if (tbs_get_fstat_db(to, 0, &dst, &err) == 0) {
        if (src.type != dst.type) return unexpected_type(static_cast<long>(dst.type), to);
    } else if (err != ENOENT) {
        return fail_errno(TBS_ACCESS, to, err);
    }
    // One rename replaces the target: there is no moment without either.
    pfm_inhibit();
    int ok = rename(from, to);
    err = errno;
    pfm_enable();
    if (ok != 0) {
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_RENAME, from, to, errtext(err));
        return tbs_errno2status(err);
    }
    return 0;
}

int tarn_storage_create_container(tarn_server_handle *, const char *path, int unique,
                                  const credutl_sid_credentials_t *creds, uint32_t type, uint32_t mode, char **created)
{
    int rc = check_paths(path, nullptr);
    if (rc != 0) return rc;
    if (type != TBS_FTYPE_REG && type != TBS_FTYPE_DIR) return unexpected_type(static_cast<long>(type), path);
    const int is_dir = type == TBS_FTYPE_DIR;
    const credutl_sid_credentials_t ids = container_ids(creds);
    const int fs_mode = static_cast<int>(container_mode(mode));
    std::string name = path;
    for (long n = 1;; ++n) {
        if (name.size() >= kPathMax) return ST_TOO_LONG;
        int err = server_create_fsobj(name.c_str(), &ids, fs_mode, is_dir);
        if (err == 0) break;
        if (err != EEXIST) return fail_errno(is_dir ? TBS_MKDIR : TBS_CREATE, name.c_str(), err);
        if (!unique) return ST_EXISTS;
        name = std::string(path) + "." + std::to_string(n);
    }
    if (created != nullptr) {
        *created = strdup(name.c_str());
        if (*created == nullptr) return tbs_errno2status(ENOMEM);
    }
    return 0;
}

int tarn_storage_remove_container(tarn_server_handle *, const char *path)
{
    int rc = check_paths(path, nullptr);
    if (rc != 0) return rc;
    tbs_fstat_db_t st;
    int err = 0;
    if (tbs_get_fstat_db(path, 0, &st, &err) != 0) return fail_errno(TBS_ACCESS, path, err);
    switch (st.type) {
    case TBS_FTYPE_REG:
    case TBS_FTYPE_LNK:
        err = server_remove_fsobj(path);
        return err == 0 ? 0 : fail_errno(TBS_REMOVE, path, err);
    case TBS_FTYPE_DIR:
        errno = 0;
        if (server_remove_tree(path, 3) == 0) return 0;
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_REMOVE, path, errtext(errno != 0 ? errno : EIO));
        return ST_NOT_EMPTY;
    default:
        return unexpected_type(static_cast<long>(st.type), path);
    }
}

int tarn_storage_protect_container(tarn_server_handle *, const char *path, const credutl_sid_credentials_t *creds,
                                   uint32_t mode)
{
    int rc = check_paths(path, nullptr);
    if (rc != 0) return rc;
    const credutl_sid_credentials_t ids = container_ids(creds);
    int err = server_protect_fsobj(path, &ids, -1, static_cast<int>(container_mode(mode)));
    return err == 0 ? 0 : fail_errno(TBS_CHMOD, path, err);
}

int tarn_storage_fstat_container(tarn_server_handle *, const char *path, tbs_fstat_db_t *fstat)
{
    int rc = check_paths(path, nullptr);
    if (rc != 0) return rc;
    int err = 0;
    if (tbs_get_fstat_db(path, 1, fstat, &err) != 0) return fail_errno(TBS_ACCESS, path, err);
    credutl_sid_credentials_t ids;
    int mode = 0;
    err = server_get_fsobj_protections(path, 1, &ids, &mode);
    if (err == -1) return ST_ACCESS;
    if (err != 0) return fail_errno(TBS_ACCESS, path, err);
    // An identity the volume does not keep is the agent's own.
    const credutl_sid_credentials_t *mine = tnagent_my_creds();
    fstat->usid = ids.user.type == CREDUTL_SID_TYPE_DONTCARE ? mine->user : ids.user;
    fstat->gsid = ids.group.type == CREDUTL_SID_TYPE_DONTCARE ? mine->group : ids.group;
    fstat->mode = tbs_mode_t_to_fmode_t(static_cast<unsigned int>(mode));
    return 0;
}
