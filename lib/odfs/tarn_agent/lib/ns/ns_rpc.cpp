// The read-only entry points: lookups of names and residual paths, VOB
// roots, attributes, revalidation, link texts, global paths, lookup by oid
// and the white-out query.
#include "ns/ns_rpc.h"

#include <cstring>

#include "ks/fileutl_name.h"
#include "ks/imsg.h"
#include "ks/strutl.h"
#include "ns/ns_sync.h"
#include "ns_entry.h"
#include "ns_fstat.h"
#include "ns_locate.h"
#include "ns_lookup.h"
#include "ns_msgs.h"
#include "ns_obj.h"
#include "ns_vob.h"
#include "odfs/tnadb/tarn_db.h"

namespace {

// A residual component is copied into a buffer of this size: a longer one
// stops the walk.
const size_t kComponentRoom = 256;

// A name whose version changed at each read ("modified by another
// process"), and the view database's entry not confirmed by the last update.
const int kChanging = 1034;
const int kNotConfirmed = 1033;

// The bits of the name-state word ns_lookup hands to the driver.
const uint32_t kDriverStateMask = 0x1f03ffu;

// Room for any link text the view database holds (shorter than 1024 bytes,
// and it asks for two bytes more than the text).
const size_t kLinkTextRoom = TBS_PNAME_MAX + 3;

bool is_sep(char c) { return c == '/' || c == '\\'; }

void copy_lvut(obj_entry *obj, ks_timeval_t *out, const ns_entry &e)
{
    view_vob *vob = obj_2vob(obj);
    if (vob == nullptr || out == nullptr) return;
    *out = vob->lvut;
    e.trace().trace(4, "LVUT %ld.%06ld", static_cast<long>(out->tv_sec), static_cast<long>(out->tv_usec));
}

// The element whose checked-out version is asked for; null when the object
// has none in the cache (a cover stands for its VOB partner).
obj_entry *element_of(obj_entry *obj)
{
    if (obj->otype == CACHE_COVER_OBJ) {
        obj = obj->cover_obj;
        if (obj == nullptr || obj->otype == CACHE_COVER_OBJ) return nullptr;
    }
    obj_entry *elem = obj_2elem(obj);
    if (elem == nullptr || obj_isa_view_obj(elem)) return nullptr;
    return elem;
}

// The checked-out version oid of a directory's element: 1008 when it cannot
// be read.
int dir_co_ver_oid(obj_entry *obj, tbs_oid_t *out)
{
    obj_entry *elem = element_of(obj);
    view_vob *vob = obj_2vob(obj);
    if (elem == nullptr || vob == nullptr) return 1008;
    return ns_sync_elem_co_ver_oid(&vob->replica_uuid, obj_2dbid(elem), out) == 0 ? 0 : 1008;
}

// The checked-out version of the file named leaf in the directory version
// dir: its oid, and its element oid into vstat.
int file_co_ver_oid(obj_entry *dir, const char *leaf, view_vstat_t *vstat, tbs_oid_t *out)
{
    view_vob *vob = obj_2vob(dir);
    if (vob == nullptr) return 1008;
    uint32_t dbid = 0;
    vob_mtype_t mtype = 0;
    int rc = ns_sync_version_lookup(&vob->replica_uuid, obj_2dbid(dir), leaf, &dbid, &mtype);
    tarn_vstat_t ver;
    // A listing or an update may replace the name's version between the
    // lookup and the read: the name is then looked up again, as often as the
    // agent's own readers do.
    for (int lookups = 1; rc == 0; lookups++) {
        std::memset(&ver, 0, sizeof ver);
        if (ns_sync_version_vstat(&vob->replica_uuid, dbid, &ver) == 0) {
            vstat->elem_oid = ver.vstat.elem_oid;
            *out = ver.vstat.obj_oid;
            return 0;
        }
        uint32_t now = 0;
        vob_mtype_t now_mtype = 0;
        rc = ns_sync_version_lookup(&vob->replica_uuid, obj_2dbid(dir), leaf, &now, &now_mtype);
        if (rc == 0 && now == dbid && now_mtype == mtype) return 1008;
        if (rc == 0 && lookups == NS_SYNC_LOOKUPS_OF_A_CHANGING_NAME) return kChanging;
        dbid = now;
        mtype = now_mtype;
    }
    // An entry an update has not confirmed was replaced under this lookup:
    // said so, not passed on as the database's "not valid" (whose text
    // reads as a success).
    return rc == kNotConfirmed ? kChanging : rc;
}

// Whether an attribute read says the object vanished: 1002 from the
// metadata, 1087 from the view database (its record is gone).
bool vanished(int status) { return status == 1002 || status == 1087; }

// A handle's object that vanished: it leaves the cache (the caller's
// reference with it) and the driver is told the handle is stale.
int stale_flush(obj_entry *obj)
{
    ns_warning(NS_M_STALE_FLUSH, obj_2str(obj));
    obj_flush(obj);
    return 1087;
}

// Whether obj is shown as a directory; *status 1070 when it is not, or the
// attributes' failure.
bool is_directory(obj_entry *obj, int history, int *status)
{
    view_vstat_t vs;
    *status = fstat_vstat(obj, history, &vs);
    if (*status == 0 && vs.fstat.type != TBS_FTYPE_DIR) *status = 1070;
    return *status == 0;
}

} // namespace

int ns_lookup(const view_fhandle_t *dir, const char *name, view_hm_warp_opt warp, const char *resid_pname,
              view_fhandle_t *out_file, view_fhandle_t *out_last_dir, view_vstat_t *out_vstat,
              uint32_t *out_resid_used, bool_t *out_fresh, view_name_state_t *out_name_state, ks_timeval_t *out_lvut)
{
    ns_entry e("ns_lookup");
    view_name_state_t state = 0;
    int rc = ns_lookup_flags(dir, name, warp, resid_pname, out_file, out_last_dir, out_vstat, out_resid_used,
                             out_fresh, &state, out_lvut, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (out_name_state != nullptr) *out_name_state = state & kDriverStateMask;
    return rc;
}

int ns_lookup_flags(const view_fhandle_t *dir_fh, const char *name, view_hm_warp_opt warp, const char *resid_pname,
                    view_fhandle_t *out_file, view_fhandle_t *out_last_dir, view_vstat_t *out_vstat,
                    uint32_t *out_resid_used, bool_t *out_fresh, view_name_state_t *out_name_state,
                    ks_timeval_t *out_lvut, bool_t *out_co_bit, bool_t *out_private, bool_t *out_hijacked,
                    tbs_oid_t *out_co_ver_oid, bool_t *out_dotdot)
{
    ns_entry e("ns_lookup_flags");
    const char *resid = resid_pname != nullptr ? resid_pname : "";
    e.trace().trace(4, "path '%s' residual '%s'", name != nullptr ? name : "", resid);
    if (warp != 0) return 1072;
    if (dir_fh == nullptr || name == nullptr) return 1072;

    // Scratch for outputs a caller left out.
    view_fhandle_t scratch_file, scratch_last;
    view_vstat_t scratch_vstat;
    uint32_t scratch_used = 0;
    bool_t scratch_fresh = 0;
    view_name_state_t scratch_state = 0;
    if (out_file == nullptr) out_file = &scratch_file;
    if (out_last_dir == nullptr) out_last_dir = &scratch_last;
    if (out_vstat == nullptr) out_vstat = &scratch_vstat;
    if (out_resid_used == nullptr) out_resid_used = &scratch_used;
    if (out_fresh == nullptr) out_fresh = &scratch_fresh;
    if (out_name_state == nullptr) out_name_state = &scratch_state;

    if (out_dotdot != nullptr) *out_dotdot = 0;
    *out_name_state = 0;
    *out_last_dir = *dir_fh;

    view_fhandle_t handle = *dir_fh;
    int history = 0, status = 0;
    obj_entry *dir = locate_validate_fhandle(&handle, &history, &status);
    if (dir == nullptr) return status;

    // 1. The name.
    obj_entry *cur = nullptr;
    int depth = 1;
    int fresh = 0;
    uint32_t state = 0;
    if (std::strcmp(name, ".") == 0) {
        status = acl_check_ext(dir, 0, out_vstat, &state, ACL_CHECK_SEARCH, 1);
        if (status == 0) {
            obj_inc_ref(dir);
            cur = dir;
            fresh = 1;
        }
        depth = 0;
    } else if (std::strcmp(name, "..") == 0) {
        cur = lookup_dot_dot(dir, history, &fresh, &status);
        depth = -1;
    } else if (!is_directory(dir, history, &status)) {
        // A name is looked up in a directory only.
    } else if (history != 0) {
        cur = lookup_hm_name(dir, name, &status);
        fresh = 1;
    } else {
        cur = lookup_name(dir, name, &state, &fresh, &status);
    }
    *out_name_state = state;
    if (cur == nullptr) {
        obj_free(dir);
        return status != 0 ? status : 1008;
    }
    *out_fresh = fresh != 0 ? 1 : 0;

    view_vstat_t attrs;
    status = fstat_vstat(cur, history, &attrs);
    if (status != 0) {
        obj_free(cur);
        obj_free(dir);
        return status;
    }
    *out_resid_used = 0;
    *out_vstat = attrs;

    // 2. The residual path. The leaf is the name that selected cur (empty
    // when cur was reached through "." or "..": no name entry of its own).
    const char *leaf = depth > 0 ? name : "";
    char leaf_buf[kComponentRoom];
    obj_entry *last = dir;
    obj_inc_ref(last);
    uint32_t used = 0;
    const char *p = resid;
    while (*p != '\0' && depth >= 0) {
        if (is_sep(*p)) {
            ++p;
            ++used;
            continue;
        }
        if (out_vstat->fstat.type != 2) break;
        const char *sep = fileutl_find_pname_sep_left(p);
        const size_t len = sep != nullptr ? static_cast<size_t>(sep - p) : std::strlen(p);
        char comp[kComponentRoom];
        if (len >= sizeof comp) break;
        std::memcpy(comp, p, len);
        comp[len] = '\0';
        const size_t step = len + (sep != nullptr ? 1 : 0); // the component and its separator
        e.trace().trace(4, "lookup leaf '%s' residual '%s'", comp, p);

        if (std::strcmp(comp, ".") == 0) {
            p += step;
            used += static_cast<uint32_t>(step);
            continue;
        }
        obj_entry *next = nullptr;
        int next_fresh = 1;
        uint32_t next_state = 0;
        bool dotdot = std::strcmp(comp, "..") == 0;
        if (dotdot) {
            if (out_dotdot != nullptr) {
                *out_dotdot = 1;
                p += len;
                used += static_cast<uint32_t>(len);
                for (; is_sep(*p); ++p) ++used;
                break;
            }
            next = lookup_dot_dot(cur, history, &next_fresh, &status);
        } else if (history != 0) {
            next = lookup_hm_name(cur, comp, &status);
        } else {
            next = lookup_name(cur, comp, &next_state, &next_fresh, &status);
        }
        if (next == nullptr) break;
        status = fstat_vstat(next, history, &attrs);
        if (status != 0) {
            obj_free(next);
            break;
        }
        if (next_fresh == 0) *out_fresh = 0;
        if (dotdot) {
            --depth;
            state = 0;
            leaf = "";
        } else {
            ++depth;
            state = next_state;
            std::memcpy(leaf_buf, comp, len + 1);
            leaf = leaf_buf;
            // cur, a directory, is now the last directory passed.
            obj_free(last);
            last = cur;
            makehandle(last, history, out_last_dir);
            cur = nullptr;
        }
        obj_free(cur);
        cur = next;
        p += step;
        used += static_cast<uint32_t>(step);
        *out_vstat = attrs;
        *out_name_state = state;
    }
    *out_resid_used = used;

    makehandle(cur, history, out_file);
    copy_lvut(cur, out_lvut, e);
    status = 0;

    // 3. The optional outputs.
    const bool co = (state & VIEW_NAME_STATE_CO) != 0;
    if (out_co_bit != nullptr) {
        *out_co_bit = co ? 1 : 0;
        if (co && out_co_ver_oid != nullptr) {
            if (out_vstat->fstat.type == 1)
                status = file_co_ver_oid(last, leaf, out_vstat, out_co_ver_oid);
            else if (out_vstat->fstat.type == 2)
                status = dir_co_ver_oid(cur, out_co_ver_oid);
        }
    }
    if (status == 0 && out_private != nullptr) {
        const uint32_t both = VIEW_NAME_STATE_VIEW_ENTRY | VIEW_NAME_STATE_IN_VOB;
        *out_private = (state & both) == both && (state & (VIEW_NAME_STATE_HIJACKED | VIEW_NAME_STATE_CO)) == 0;
    }
    if (status == 0 && out_hijacked != nullptr) {
        *out_hijacked = (state & VIEW_NAME_STATE_HIJACKED) != 0 ? 1 : 0;
        if (*out_hijacked) status = tarn_db_hijack_get(last, leaf, out_vstat);
    }

    obj_free(cur);
    obj_free(last);
    obj_free(dir);
    return status;
}

int ns_root(const tbs_oid_t * /*vob_oid*/, const tbs_uuid_t *replica_uuid, const char *pname, view_hm_warp_opt warp,
            view_fhandle_t *out_file, view_vstat_t *out_vstat, view_name_state_t *out_name_state, bool_t *out_fresh,
            ks_timeval_t *out_lvut, bool_t *out_co_bit, tbs_oid_t *out_co_ver_oid)
{
    ns_entry e("ns_root");
    if (replica_uuid == nullptr) return 1072;
    if (e.trace().is_tracing(4)) {
        char text[TBS_UUID_STR_SIZE];
        tbs_uuid_to_str(replica_uuid, text);
        e.trace().trace(4, "replica_uuid %s", text);
    }
    int status = 0;
    view_vob *vob = vob_create(replica_uuid, &status);
    if (vob == nullptr) return status != 0 ? status : 1008;
    int fresh = 0;
    obj_entry *root = lookup_root_ext(vob, warp, &status, &fresh);
    if (root == nullptr) return status != 0 ? status : 1008;
    if (out_fresh != nullptr) *out_fresh = fresh != 0 ? 1 : 0;
    // The root's name entry is not kept in line with checkouts; the root
    // element, bound from the metadata, knows whether it is checked out.
    obj_entry *elem = vob->root_elem;
    if (elem != nullptr && (status = locate_refresh(elem)) != 0) {
        obj_free(root);
        return status;
    }
    const bool co = elem != nullptr && obj_is_checkedout(elem);
    if (out_name_state != nullptr) *out_name_state = co ? VIEW_NAME_STATE_CO : 0;
    if (out_co_bit != nullptr) *out_co_bit = co ? 1 : 0;
    if (co && out_co_bit != nullptr && out_co_ver_oid != nullptr &&
        ns_sync_elem_co_ver_oid(&vob->replica_uuid, elem->dbid, out_co_ver_oid) != 0) {
        obj_free(root);
        return 1008;
    }

    const int history = warp != 0 ? 1 : 0;
    view_fhandle_t handle;
    makehandle(root, history, &handle);
    if (pname != nullptr && pname[0] != '\0') {
        obj_free(root);
        return 1072;
    }
    if (out_file != nullptr) *out_file = handle;
    view_vstat_t scratch;
    status = fstat_vstat(root, history, out_vstat != nullptr ? out_vstat : &scratch);
    copy_lvut(root, out_lvut, e);
    obj_free(root);
    return status;
}

int ns_getattr(const view_fhandle_t *file, view_fhandle_t *out_file, view_vstat_t *out_vstat, ks_timeval_t *out_lvut)
{
    ns_entry e("ns_getattr");
    if (file == nullptr || out_vstat == nullptr) return 1072;
    view_fhandle_t handle = *file;
    int history = 0, status = 0;
    obj_entry *obj = locate_validate_fhandle(&handle, &history, &status);
    if (obj == nullptr) return status;
    if (out_file != nullptr) makehandle(obj, history, out_file);
    status = fstat_vstat(obj, history, out_vstat);
    if (vanished(status)) return stale_flush(obj);
    if (status == 0) copy_lvut(obj, out_lvut, e);
    obj_free(obj);
    return status;
}

int ns_revalidate(const view_fhandle_t *file, view_fhandle_t *out_file, view_vstat_t *out_vstat)
{
    ns_entry e("ns_revalidate");
    if (file == nullptr || out_vstat == nullptr) return 1072;
    view_fhandle_t handle = *file;
    const int history = (file->flags & VIEW_FHANDLE_HISTORY) != 0 ? 1 : 0;
    int status = 0;
    obj_entry *obj = locate_revalidate_fhandle(&handle, &status);
    if (obj == nullptr) return status;
    if (out_file != nullptr) makehandle(obj, history, out_file);
    status = fstat_vstat(obj, history, out_vstat);
    if (vanished(status)) return stale_flush(obj);
    obj_free(obj);
    return status;
}

int ns_readlink(const view_fhandle_t *file, uint32_t room, uint32_t *out_len, char *text)
{
    ns_entry e("ns_readlink");
    // No room for even the terminator.
    if (file == nullptr || text == nullptr || room == 0) return 1072;
    view_fhandle_t handle = *file;
    int history = 0, status = 0;
    obj_entry *obj = locate_validate_fhandle(&handle, &history, &status);
    if (obj == nullptr) return status;
    view_vstat_t attrs;
    status = acl_check(obj, history, &attrs, ACL_CHECK_READ, 0);
    if (status == 0 && !obj_isa_view_obj(obj)) {
        view_vob *vob = obj_2vob(obj);
        uint32_t dbid = obj_2dbid(obj), elem = 0;
        tarn_vstat_t rec;
        std::memset(&rec, 0, sizeof rec);
        if (ns_sync_metadata(&vob->replica_uuid, &dbid, &elem, &rec) != 0) {
            status = vob_print_error_dbid(vob, "slink get metadata", obj_2dbid(obj), 1008);
        } else if (rec.vstat.mtype != 7) {
            status = vob_print_error_dbid(vob, "dbid not an slink", obj_2dbid(obj), 1008);
        } else {
            strutl_ncpy_buf(text, rec.text, strnlen(rec.text, sizeof rec.text), room);
        }
    } else if (status == 0) {
        // The view database refuses a room too small for the whole text:
        // read it whole, then cut it as a VOB link's text is cut.
        char whole[kLinkTextRoom];
        status = tarn_db_readlink(obj, sizeof whole, whole);
        if (status == 0) strutl_ncpy_buf(text, whole, strnlen(whole, sizeof whole), room);
    }
    if (status == 0 && out_len != nullptr) *out_len = static_cast<uint32_t>(strnlen(text, room));
    obj_free(obj);
    return status;
}

int ns_gpath(const view_fhandle_t *file, int flag, uint32_t room, char *path, uint32_t ext_room, char *ext_path)
{
    ns_entry e("ns_gpath");
    if (file == nullptr) return 1072;
    view_fhandle_t handle = *file;
    int history = 0, status = 0;
    obj_entry *obj = locate_validate_fhandle(&handle, &history, &status);
    if (obj == nullptr) return status;
    status = lookup_gpath(obj, flag, room, path);
    // No version-extended form is built here: the second path is empty.
    if (ext_path != nullptr && ext_room > 0) ext_path[0] = '\0';
    if (IMSG_TRACING("view", 5))
        imsg_print(IMSG_KIND_TRACE, "gpath returning %d on path %s ext_path %s ver_dbid %d elem_dbid %d returning %d\n",
                   -1, status, status == 0 && path != nullptr ? path : "",
                   ext_path != nullptr && ext_room > 0 ? ext_path : "", static_cast<int>(handle.dbid),
                   static_cast<int>(handle.elem_dbid), status);
    obj_free(obj);
    return status;
}

int ns_find_oid(const tbs_uuid_t *vob_uuid, const tbs_oid_t *oid, view_fhandle_t *out_file, view_vstat_t *out_vstat)
{
    ns_entry e("ns_find_oid");
    if (vob_uuid == nullptr || oid == nullptr || out_vstat == nullptr) return 1072;
    int status = 0;
    view_vob *vob = vob_find(vob_uuid, &status);
    if (vob == nullptr) return status != 0 ? status : 1002;
    obj_entry *obj = locate_oid(vob, oid, 1, &status);
    if (obj == nullptr) return status != 0 ? status : 1002;
    if (out_file != nullptr) makehandle(obj, 0, out_file);
    status = fstat_vstat(obj, 0, out_vstat);
    obj_free(obj);
    return status;
}

int ns_lookup_white_out(const view_fhandle_t *dir, const char *name, bool_t *out_hijacked)
{
    ns_entry e("ns_lookup_white_out");
    view_fhandle_t file, last;
    view_vstat_t vstat;
    uint32_t used = 0;
    bool_t fresh = 0;
    view_name_state_t state = 0;
    ks_timeval_t lvut;
    int status = ns_lookup_flags(dir, name, 0, "", &file, &last, &vstat, &used, &fresh, &state, &lvut, nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
    if (status != 0 && status != 1052) return status;
    if ((state & VIEW_NAME_STATE_WO_RECORD) == 0) return 1067;
    if (out_hijacked != nullptr) *out_hijacked = (state & VIEW_NAME_STATE_HIJACKED) != 0 ? 1 : 0;
    return 0;
}
