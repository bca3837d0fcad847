// Name-space changes: the entry points that make, link, remove and rename
// view-private names, and change view-private objects' attributes,
// meta-types and oids; the write check every directory change makes first.
//
// Each entry point runs its checks against the caches and then makes its
// change in the view database with asynchronous raises inhibited. Nothing
// is changed before the last check has passed, except by a rename, which
// links the new name before it unlinks the old one.
#include <string.h>

#include "ks/date.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ns/ns_rpc.h"
#include "ns_entry.h"
#include "ns_fstat.h"
#include "ns_locate.h"
#include "ns_lookup.h"
#include "ns_msgs.h"
#include "ns_obj.h"
#include "ns_vob.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_product.h"
#include "tbs/tbs_uuid.h"

namespace {

const int kNotFound = 1002;
const int kInternal = 1008;
const int kNoName = 1052;
const int kAccess = 1063;
const int kExists = 1067;
const int kCrossVob = 1068;
const int kNotDir = 1070;
const int kIsDir = 1071;
const int kInvalid = 1072;
const int kReadOnly = 1080;
const int kStale = 1087;
const int kNotPermitted = 1051;
const int kSubsystem = 1001;

// How far a rename climbs from its target directory towards the root.
const int kMaxAncestry = 512;

// Turns a driver handle into a referenced object (null with the status).
// The handle is copied: validation writes the generation back.
obj_entry *validate(const view_fhandle_t *handle, int *history, int *status)
{
    if (handle == nullptr) {
        *status = kInvalid;
        return nullptr;
    }
    view_fhandle_t h = *handle;
    obj_entry *obj = locate_validate_fhandle(&h, history, status);
    if (obj == nullptr && *status == 0) *status = kStale;
    // Database id 1 of a VOB is its object of absent names, which no handle
    // the driver was given names.
    if (obj != nullptr && obj_2mtype(obj) == 1) {
        obj_free(obj);
        *status = kStale;
        return nullptr;
    }
    return obj;
}

// Validates a handle for a change: history-mode handles are read-only, and
// so are elements and bound objects, which only history mode shows (their
// handles carry the flag; one without it is taken as it should be).
obj_entry *validate_for_change(const view_fhandle_t *handle, int *status)
{
    // So is the whole view while the database takes no writes from this
    // thread (a Restore holds it): refused before any name is looked up,
    // which could only be answered from what the database holds.
    if (tna_db_held_from_here()) {
        *status = kReadOnly;
        return nullptr;
    }
    int history = 0;
    obj_entry *obj = validate(handle, &history, status);
    if (obj == nullptr) return nullptr;
    const vob_mtype_t m = obj_2mtype(obj);
    if (history || m == 2 || m == 5 || m == 11) {
        obj_free(obj);
        *status = kReadOnly;
        return nullptr;
    }
    return obj;
}

// A name a change may enter: one component, no separator. Names the caches
// refuse ("", ".", "..") are left to them.
int check_leaf(const char *name)
{
    if (name == nullptr) return kInvalid;
    return strpbrk(name, "/\\") != nullptr ? kInvalid : 0;
}

// The attributes of a directory that the change names: a handle of anything
// else is not a directory, and never reaches the name lookup.
int dir_attrs(obj_entry *dir, view_vstat_t *vstat)
{
    int st = fstat_vstat(dir, 0, vstat);
    if (st == 0 && vstat->fstat.type != TBS_FTYPE_DIR) st = kNotDir;
    return st;
}

// The object a name resolves to, or null with the status (1052 when
// absent); *state gets the name-state word.
obj_entry *find_name(obj_entry *dir, const char *name, uint32_t *state, int *status)
{
    *state = 0;
    int fresh = 0;
    obj_entry *obj = lookup_name(dir, name, state, &fresh, status);
    if (obj == nullptr && *status == 0) *status = kInternal;
    return obj;
}

// Generates a new oid.
int new_oid(tbs_oid_t *oid)
{
    tbs_uuid_t u;
    int st = tbs_uuid_gen(&u);
    if (st != 0) return st;
    static_assert(sizeof u == sizeof *oid, "an oid is a uuid");
    memcpy(oid, &u, sizeof *oid);
    return 0;
}

bool same_time(const ks_timeval_t &a, const ks_timeval_t &b)
{
    return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

// Whether an object is its VOB's root directory as lookup_root_ext gave it.
bool is_root(obj_entry *obj, obj_entry *root)
{
    if (obj == root) return true;
    if (obj->otype == CACHE_COVER_OBJ || root->otype == CACHE_COVER_OBJ) return false;
    if (obj_isa_view_obj(obj) || obj_isa_view_obj(root)) return false;
    return obj_2elem(obj) == obj_2elem(root);
}

// Meta-types a hard link may name.
bool linkable_mtype(vob_mtype_t m)
{
    return (m >= 6 && m <= 9) || m == 19 || (m >= 21 && m <= 23) || m == 26;
}

// Meta-types ns_change_mtype turns into each other.
bool changeable_mtype(vob_mtype_t m) { return m == 19 || m == 21 || m == 23 || m == 26; }

enum create_kind { MAKE_DIR, MAKE_FILE, MAKE_SYMLINK };

// The trace line of a create's exit, for the "view" subsystem at level 5:
// what returned, the status, the name and the directory handle's ids.
void create_trace(const char *what, int status, const char *name, const view_fhandle_t *dir)
{
    if (!IMSG_TRACING("view", 5)) return;
    const int ver = dir != nullptr ? static_cast<int>(dir->dbid) : 0;
    const int elem = dir != nullptr ? static_cast<int>(dir->elem_dbid) : 0;
    imsg_print(IMSG_KIND_TRACE, "%s %d on name %s ver_dbid %d elem_dbid %d\n", -1, what, status,
               name != nullptr ? name : "", ver, elem);
}

// What mkdir, create and symlink share. The outputs of a create that the
// others lack are null for them.
int make_name(create_kind kind, const char *entry, const view_fhandle_t *dir_handle, const char *name,
              const view_set_attr_t *sattr, const char *text, const ks_timeval_t *req_time, uint32_t room,
              view_fhandle_t *out_file, view_vstat_t *out_vstat, char *path, uint32_t *out_len,
              view_vstat_t *out_dir_vstat, bool_t *out_dir_current)
{
    ns_entry e(entry);
    const bool traced = kind == MAKE_FILE;
    view_fhandle_t file_local;
    view_vstat_t vstat_local, dir_local;
    if (out_file == nullptr) out_file = &file_local;
    if (out_vstat == nullptr) out_vstat = &vstat_local;
    if (out_dir_vstat == nullptr) out_dir_vstat = &dir_local;
    if (out_dir_current != nullptr) *out_dir_current = 0;
    if (out_len != nullptr) *out_len = 0;
    int st = 0;
    obj_entry *dir = sattr != nullptr ? validate_for_change(dir_handle, &st) : nullptr;
    if (sattr == nullptr) st = kInvalid;
    if (dir == nullptr) {
        if (traced) create_trace("create (locate_validate_fhandle) returning", st, name, dir_handle);
        return st;
    }

    st = dir_write_check(dir, out_dir_vstat, nullptr, req_time, out_dir_current);
    if (st != 0) {
        if (traced) create_trace("create (dir_write_check) returning", st, name, dir_handle);
        obj_free(dir);
        return st;
    }

    uint32_t state = 0;
    st = check_leaf(name);
    obj_entry *found = st == 0 ? find_name(dir, name, &state, &st) : nullptr;
    if (found != nullptr) {
        if (traced && IMSG_TRACING("view", 5))
            imsg_print(IMSG_KIND_TRACE, "create (lookup_name EEXIST)returning %d on name %s %s ver_dbid %d elem_dbid %d\n",
                       -1, kExists, name, obj_2str(found), static_cast<int>(dir_handle->dbid),
                       static_cast<int>(dir_handle->elem_dbid));
        obj_free(found);
        obj_free(dir);
        return kExists;
    }
    if (st != kNoName) {
        if (traced) create_trace(st == kInternal ? "create (lookup_name)returning" : "create (lookup_name !ENOENT)returning", st, name, dir_handle);
        obj_free(dir);
        return st;
    }

    view_set_attr_t attr = *sattr;
    st = acl_check_attr(nullptr, &attr);
    if (st != 0) {
        if (traced) create_trace("create (acl_check_attr)returning", st, name, dir_handle);
        obj_free(dir);
        return st;
    }
    switch (kind) {
    case MAKE_DIR:
        attr.mask |= VIEW_SATTR_TYPE;
        attr.type = TBS_FTYPE_DIR;
        break;
    case MAKE_FILE:
        if (attr.type != TBS_FTYPE_REG && attr.type != TBS_FTYPE_BLK && attr.type != TBS_FTYPE_CHR &&
            attr.type != TBS_FTYPE_FIFO) {
            create_trace("create returning", kAccess, name, dir_handle);
            obj_free(dir);
            return kAccess;
        }
        attr.mask |= VIEW_SATTR_TYPE;
        break;
    case MAKE_SYMLINK:
        attr.mask |= VIEW_SATTR_TYPE | VIEW_SATTR_SIZE;
        attr.type = TBS_FTYPE_LNK;
        attr.size = static_cast<int64_t>(static_cast<uint32_t>(strlen(text)));
        // The driver's way of asking for the current time.
        if (attr.time2.tv_sec == -1 && attr.time2.tv_usec == -1) date_get_timeval(&attr.time2);
        break;
    }

    tbs_oid_t oid;
    st = new_oid(&oid);
    obj_entry *obj = nullptr;
    if (st == 0) {
        pfm_inhibit();
        obj = tarn_db_create(nullptr, dir, name, &oid, &attr, state, 0, kind == MAKE_SYMLINK ? text : nullptr, &st);
        pfm_enable();
        if (obj == nullptr && st == 0) st = kInternal;
    }
    if (obj == nullptr) {
        if (traced) create_trace("create (view_db_create)returnied", st, name, dir_handle);
        obj_free(dir);
        return st;
    }

    makehandle(obj, 0, out_file);
    st = fstat_vstat(dir, 0, out_dir_vstat);
    if (st == 0) st = fstat_vstat(obj, 0, out_vstat);
    if (st != 0) {
        if (traced) create_trace("create (fstat_vstat)returning", st, name, dir_handle);
    } else if (kind == MAKE_FILE && room != 0) {
        st = tarn_db_cltxt_name(obj, room, path);
        if (st != 0)
            create_trace("create (view_db_cltxt)returning", st, name, dir_handle);
        else if (out_len != nullptr)
            *out_len = static_cast<uint32_t>(strlen(path));
    }
    if (traced && st == 0) create_trace("create returning", st, name, dir_handle);
    obj_free(obj);
    obj_free(dir);
    return st;
}

// Removes name from dir: a file (remove) or an empty directory (rmdir).
int remove_name(const char *entry, bool want_dir, const view_fhandle_t *dir_handle, const char *name,
                const ks_timeval_t *req_time, view_vstat_t *out_dir_vstat, bool_t *out_dir_current)
{
    ns_entry e(entry);
    view_vstat_t dir_local;
    if (out_dir_vstat == nullptr) out_dir_vstat = &dir_local;
    if (out_dir_current != nullptr) *out_dir_current = 0;
    int st = 0;
    obj_entry *dir = validate_for_change(dir_handle, &st);
    if (dir == nullptr) return st;
    view_vstat_t dvs;
    st = dir_attrs(dir, &dvs);
    if (st == 0) st = check_leaf(name);
    uint32_t state = 0;
    obj_entry *obj = st == 0 ? find_name(dir, name, &state, &st) : nullptr;
    if (obj == nullptr) {
        obj_free(dir);
        return st;
    }

    view_vstat_t ovs;
    if ((state & VIEW_NAME_STATE_VIEW) == 0) st = kReadOnly;
    if (st == 0) st = fstat_vstat(obj, 0, &ovs);
    if (st == 0 && !want_dir && ovs.fstat.type == TBS_FTYPE_DIR) st = kIsDir;
    if (st == 0 && want_dir) {
        if (ovs.fstat.type != TBS_FTYPE_DIR)
            st = kNotDir;
        else if (!obj_isa_view_obj(obj))
            st = kReadOnly;
        else
            st = tarn_db_dir_empty(obj);
    }
    if (st == 0 && !want_dir) fstat_flush(obj);
    if (st == 0) st = dir_write_check(dir, out_dir_vstat, &ovs, req_time, out_dir_current);
    // The view database flushes an object it removes: no reference may be
    // held on it then.
    obj_free(obj);
    if (st == 0) {
        pfm_inhibit();
        st = tarn_db_unlink(nullptr, dir, name, state);
        pfm_enable();
        if (st == 0) st = fstat_vstat(dir, 0, out_dir_vstat);
    }
    obj_free(dir);
    return st;
}

// A directory given a new name by a link has one link more in the view
// database, and unlinking a directory's name leaves its own count alone: a
// directory that moved (or whose move was undone) must lose that link again,
// or it would keep a count no unlink brings down and its last removal would
// leave it behind.
int drop_moved_dir_link(obj_entry *obj)
{
    const uint32_t dbid = obj_2dbid(obj);
    int rc = tna_db_trans_start(1);
    if (rc != 0) return rc;
    tbs_fstat_db_t f;
    rc = tna_db_inode_read(dbid, nullptr, nullptr, &f, nullptr, nullptr);
    if (rc == 0 && f.nlink > 0) {
        f.nlink--;
        rc = tna_db_inode_rewrite(dbid, &f);
    }
    if (rc == 0)
        rc = tna_db_trans_end(1);
    else
        tna_db_trans_abort(1);
    if (rc == 0) fstat_cache_update_obj(obj, &f);
    return rc;
}

// Whether moving the directory src below dir keeps the tree a tree: climbs
// from dir through ".." to the VOB's root; 1072 when it meets src, 1052
// when it finds no root.
int check_ancestry(obj_entry *src, obj_entry *dir)
{
    int st = 0;
    obj_entry *root = lookup_root_ext(obj_2vob(dir), 0, &st, nullptr);
    if (root == nullptr) return st != 0 ? st : kInternal;
    obj_inc_ref(dir);
    obj_entry *cur = dir;
    st = kNoName; // no root within the steps
    for (int step = 0; step < kMaxAncestry; ++step) {
        if (cur == src) {
            st = kInvalid;
            break;
        }
        if (is_root(cur, root)) {
            st = 0;
            break;
        }
        int rc = 0;
        obj_entry *parent = lookup_dot_dot(cur, 0, nullptr, &rc);
        if (parent == nullptr) {
            st = rc != 0 ? rc : kInternal;
            break;
        }
        if (parent == cur) { // its own parent, and not the root
            obj_free(parent);
            st = kNoName;
            break;
        }
        obj_free(cur);
        cur = parent;
    }
    obj_free(cur);
    obj_free(root);
    return st;
}

// A view object the caller may write, with its attributes: 1080 for a VOB
// object; refused write access flushes the object and gives 1001.
obj_entry *validate_view_obj_for_write(const view_fhandle_t *file, view_vstat_t *vs, int *st)
{
    obj_entry *obj = validate_for_change(file, st);
    if (obj == nullptr) return nullptr;
    if (!obj_isa_view_obj(obj)) {
        obj_free(obj);
        *st = kReadOnly;
        return nullptr;
    }
    *st = acl_check(obj, 0, vs, ACL_CHECK_WRITE, 0);
    if (*st != 0) {
        obj_flush(obj); // takes the reference with it
        *st = kSubsystem;
        return nullptr;
    }
    return obj;
}

} // namespace

int dir_write_check(obj_entry *dir, view_vstat_t *dir_vstat, const view_vstat_t *obj_vstat,
                    const ks_timeval_t *req_time, bool_t *current)
{
    view_vstat_t local;
    if (dir_vstat == nullptr) dir_vstat = &local;
    int st = acl_check(dir, 0, dir_vstat, obj_vstat != nullptr ? ACL_CHECK_DIR_RM : ACL_CHECK_DIR_ADD, 1);
    if (IMSG_TRACING("view", 5))
        imsg_print(IMSG_KIND_TRACE, "dir_write_check(acl_check) on dbid %d object %s returning %d\n", -1,
                   static_cast<int>(obj_2dbid(dir)), obj_2str(dir), st);
    // Refused or not, the flag needs attributes that were read.
    if (req_time != nullptr && current != nullptr)
        *current = st == 0 && same_time(*req_time, dir_vstat->fstat.mtime) ? 1 : 0;
    return st;
}

int ns_mkdir(const view_fhandle_t *dir, const char *name, const view_set_attr_t *sattr, const ks_timeval_t *req_time,
             view_fhandle_t *out_file, view_vstat_t *out_vstat, view_vstat_t *out_dir_vstat,
             bool_t *out_dir_current)
{
    return make_name(MAKE_DIR, "ns_mkdir", dir, name, sattr, nullptr, req_time, 0, out_file, out_vstat, nullptr,
                     nullptr, out_dir_vstat, out_dir_current);
}

int ns_create(const view_fhandle_t *dir, const char *name, const view_set_attr_t *sattr, uint32_t room,
              const ks_timeval_t *req_time, view_fhandle_t *out_file, view_vstat_t *out_vstat, char *path,
              uint32_t *out_len, view_vstat_t *out_dir_vstat, bool_t *out_dir_current)
{
    return make_name(MAKE_FILE, "ns_create", dir, name, sattr, nullptr, req_time, path != nullptr ? room : 0,
                     out_file, out_vstat, path, out_len, out_dir_vstat, out_dir_current);
}

int ns_symlink(const view_fhandle_t *dir, const char *name, const view_set_attr_t *sattr, const char *text,
               const ks_timeval_t *req_time, view_fhandle_t *out_file, view_vstat_t *out_vstat,
               view_vstat_t *out_dir_vstat, bool_t *out_dir_current)
{
    if (text == nullptr) {
        ns_entry e("ns_symlink");
        return kInvalid;
    }
    return make_name(MAKE_SYMLINK, "ns_symlink", dir, name, sattr, text, req_time, 0, out_file, out_vstat, nullptr,
                     nullptr, out_dir_vstat, out_dir_current);
}

int ns_link(const view_fhandle_t *file, const view_fhandle_t *dir_handle, const char *name,
            const ks_timeval_t *req_time, view_vstat_t *out_dir_vstat, bool_t *out_dir_current)
{
    ns_entry e("ns_link");
    view_vstat_t dir_local;
    if (out_dir_vstat == nullptr) out_dir_vstat = &dir_local;
    if (out_dir_current != nullptr) *out_dir_current = 0;
    int st = 0;
    obj_entry *dir = validate_for_change(dir_handle, &st);
    if (dir == nullptr) return st;
    st = dir_write_check(dir, out_dir_vstat, nullptr, req_time, out_dir_current);
    if (st == 0) st = check_leaf(name);
    uint32_t state = 0;
    if (st == 0) {
        obj_entry *found = find_name(dir, name, &state, &st);
        if (found != nullptr) {
            obj_free(found);
            st = kExists;
        } else if (st == kNoName) {
            st = 0;
        }
    }
    if (st != 0) {
        obj_free(dir);
        return st;
    }

    int history = 0;
    obj_entry *obj = validate(file, &history, &st);
    if (obj == nullptr) {
        obj_free(dir);
        return st;
    }
    view_vstat_t ovs;
    st = fstat_vstat(obj, 0, &ovs);
    if (st == 0 && (history || obj_2vob(obj) != obj_2vob(dir) || !linkable_mtype(obj_2mtype(obj)))) st = kCrossVob;
    if (st == 0 && ovs.fstat.type == TBS_FTYPE_DIR) st = kNotPermitted;
    if (st == 0) {
        pfm_inhibit();
        st = tarn_db_link(nullptr, dir, name, obj, state);
        pfm_enable();
    }
    if (st == 0) {
        fstat_flush(dir);
        st = fstat_vstat(dir, 0, out_dir_vstat);
    }
    obj_free(obj);
    obj_free(dir);
    return st;
}

int ns_remove(const view_fhandle_t *dir, const char *name, const ks_timeval_t *req_time,
              view_vstat_t *out_dir_vstat, bool_t *out_dir_current)
{
    return remove_name("ns_remove", false, dir, name, req_time, out_dir_vstat, out_dir_current);
}

int ns_rmdir(const view_fhandle_t *dir, const char *name, const ks_timeval_t *req_time,
             view_vstat_t *out_dir_vstat, bool_t *out_dir_current)
{
    return remove_name("ns_rmdir", true, dir, name, req_time, out_dir_vstat, out_dir_current);
}

int ns_rename(const view_fhandle_t *from_dir, const char *from_name, const view_fhandle_t *to_dir,
              const char *to_name, const ks_timeval_t *req_time, view_vstat_t *out_to_dir_vstat,
              bool_t *out_dir_current)
{
    ns_entry e("ns_rename");
    view_vstat_t dir_local;
    if (out_to_dir_vstat == nullptr) out_to_dir_vstat = &dir_local;
    if (out_dir_current != nullptr) *out_dir_current = 0;
    int st = 0;
    obj_entry *sdir = validate_for_change(from_dir, &st);
    if (sdir == nullptr) return st;
    obj_entry *src = nullptr, *tdir = nullptr, *target = nullptr;
    uint32_t s_state = 0, t_state = 0;
    view_vstat_t sdvs, svs, tvs;

    st = dir_attrs(sdir, &sdvs);
    if (st == 0) st = check_leaf(from_name);
    if (st == 0) src = find_name(sdir, from_name, &s_state, &st);
    if (st == 0 && !obj_isa_view_obj(src)) st = kReadOnly;
    if (st == 0) st = fstat_vstat(src, 0, &svs);
    if (st == 0) st = dir_write_check(sdir, &sdvs, &svs, nullptr, nullptr);

    if (st == 0) tdir = validate_for_change(to_dir, &st);
    if (st == 0) st = dir_attrs(tdir, &tvs);
    if (st == 0) st = check_leaf(to_name);
    if (st == 0) {
        target = find_name(tdir, to_name, &t_state, &st);
        if (target != nullptr) {
            if ((t_state & VIEW_NAME_STATE_VIEW) == 0)
                st = kReadOnly;
            else
                st = fstat_vstat(target, 0, &tvs);
            if (st == 0 && tvs.fstat.type == TBS_FTYPE_DIR) st = kIsDir;
        } else if (st == kNoName) {
            st = 0;
        }
    }
    if (st == 0)
        st = dir_write_check(tdir, out_to_dir_vstat, target != nullptr ? &tvs : nullptr, req_time, out_dir_current);

    bool same = false;
    if (st == 0 && target != nullptr)
        same = target == src || (obj_2vob(target) == obj_2vob(src) && obj_2dbid(target) == obj_2dbid(src));
    if (st == 0 && !same && obj_2vob(sdir) != obj_2vob(tdir)) st = kCrossVob;
    if (st == 0 && !same && svs.fstat.type == TBS_FTYPE_DIR) st = src == sdir ? kInvalid : check_ancestry(src, tdir);

    if (target != nullptr) {
        // Replaced, it loses a name and may go: the view database flushes an
        // object it removes, and no reference may be held on it then.
        if (st == 0 && !same) fstat_flush(target);
        obj_free(target);
        target = nullptr;
    }
    if (st == 0 && !same) {
        pfm_inhibit();
        st = tarn_db_link(nullptr, tdir, to_name, src, t_state);
        if (st == 0) {
            st = tarn_db_unlink(nullptr, sdir, from_name, s_state);
            // Both names must not stay: the new one goes again, the failure
            // is the answer. A replaced target is gone for good.
            bool one_name = st == 0 || tarn_db_unlink(nullptr, tdir, to_name, VIEW_NAME_STATE_VIEW_ENTRY) == 0;
            if (one_name && svs.fstat.type == TBS_FTYPE_DIR) {
                int rc = drop_moved_dir_link(src);
                if (st == 0) st = rc;
            }
        }
        pfm_enable();
        if (st == 0) st = fstat_vstat(tdir, 0, out_to_dir_vstat);
    }
    obj_free(tdir);
    obj_free(src);
    obj_free(sdir);
    return st;
}

int ns_setattr(const view_fhandle_t *file, const view_set_attr_t *sattr, view_vstat_t *out_vstat)
{
    ns_entry e("ns_setattr");
    view_vstat_t local;
    if (out_vstat == nullptr) out_vstat = &local;
    int st = 0;
    obj_entry *obj = validate_for_change(file, &st);
    if (obj == nullptr) return st;
    view_vstat_t vs;
    if (sattr == nullptr) st = kInvalid;
    if (st == 0 && !obj_isa_view_obj(obj)) st = kReadOnly;
    if (st == 0) st = fstat_vstat(obj, 0, &vs);
    view_set_attr_t attr{};
    if (st == 0) {
        attr = *sattr;
        st = acl_check_attr(&vs.fstat, &attr);
    }
    if (st == 0) {
        pfm_inhibit();
        st = tarn_db_setattr(obj, &attr);
        pfm_enable();
    }
    if (st == 0) st = fstat_vstat(obj, 0, out_vstat);
    obj_free(obj);
    return st;
}

int ns_change_mtype(const view_fhandle_t *file, vob_mtype_t mtype, view_vstat_t *out_vstat)
{
    ns_entry e("ns_change_mtype");
    if (!changeable_mtype(mtype)) return kInvalid;
    int st = 0;
    view_vstat_t vs;
    obj_entry *obj = validate_view_obj_for_write(file, &vs, &st);
    if (obj == nullptr) return st;
    const vob_mtype_t current = vs.mtype;
    if (changeable_mtype(current)) {
        pfm_inhibit();
        st = tarn_db_set_mtype(obj, mtype);
        pfm_enable();
        if (st == 0 && out_vstat != nullptr) st = fstat_vstat(obj, 0, out_vstat);
    } else if (current == 22) {
        st = kInvalid;
    } else if (current == 4 || current < 1 || current > 44) {
        tbs_log_int_error("view", _ns_ns_msg_table_adr(), NS_M_UNEXPECTED_MTYPE, __FILE__, __LINE__, nullptr,
                          static_cast<long>(current), obj_2str(obj));
        st = kInternal;
    } else {
        st = kReadOnly;
    }
    obj_free(obj);
    return st;
}

int ns_change_oid(const view_fhandle_t *file, view_change_oid_option option, view_vstat_t *out_vstat)
{
    ns_entry e("ns_change_oid");
    int st = 0;
    view_vstat_t vs;
    obj_entry *obj = validate_view_obj_for_write(file, &vs, &st);
    if (obj == nullptr) return st;

    const bool top = (vs.fstat.mode & VIEW_SATTR_MODE) != 0;
    view_set_attr_t attr{};
    bool change = false;
    switch (option) {
    case 0: break;
    case 1:
        change = !top;
        attr.mode = VIEW_SATTR_MODE;
        break;
    case 2:
        change = top;
        attr.mode = 0;
        break;
    default:
        obj_free(obj);
        return kInvalid;
    }
    attr.mask = VIEW_SATTR_MODE;

    tbs_oid_t oid;
    st = new_oid(&oid);
    if (st != 0) {
        obj_free(obj);
        return st;
    }
    view_vob *vob = obj_2vob(obj);
    view_fhandle_t handle = *file;
    pfm_inhibit();
    if (change) st = tarn_db_setattr(obj, &attr);
    if (st == 0)
        st = tarn_db_choid(nullptr, obj, &oid); // releases obj, and flushes it once changed
    else
        obj_free(obj);
    pfm_enable();
    if (st != 0 || out_vstat == nullptr) return st;

    obj_entry *again = locate_fhandle(vob, &handle, &st);
    if (again == nullptr) return st != 0 ? st : kStale;
    st = fstat_vstat(again, 0, out_vstat);
    obj_free(again);
    return st;
}

int ns_adopt_cover_dir(const tbs_uuid_t *vob_uuid, uint32_t dir_dbid, const char *name, const tbs_oid_t *oid)
{
    ns_entry e("ns_adopt_cover_dir");
    if (vob_uuid == nullptr || name == nullptr || oid == nullptr) return kInvalid;
    int st = 0;
    view_vob *vob = vob_find(vob_uuid, &st);
    if (vob == nullptr) return st != 0 ? st : kNotFound;
    obj_entry *dir = locate_dbid(vob, dir_dbid, 1, &st);
    if (dir == nullptr) return st != 0 ? st : kStale;

    uint32_t state = 0;
    obj_entry *found = find_name(dir, name, &state, &st);
    obj_free(found);
    // A private directory over a VOB directory: both a view entry and a VOB
    // name. A lookup that could not tell says why.
    const uint32_t both = VIEW_NAME_STATE_VIEW_ENTRY | VIEW_NAME_STATE_IN_VOB;
    if ((state & both) == both)
        st = 0;
    else if (st == 0 || st == kNoName)
        st = kInternal;
    obj_entry *elem = st == 0 ? obj_get_by_oid(vob, oid, 0) : nullptr;
    if (st == 0 && elem == nullptr) st = kNotFound;
    if (st == 0) {
        pfm_inhibit();
        st = tarn_db_adopt(nullptr, dir, elem, name, &state);
        pfm_enable();
    }
    obj_free(elem);
    obj_free(dir);
    return st;
}
