// File contents, hijacks and white-outs, and the view sweeps: which file the
// driver opens for an object's contents (a view-private container or a
// cached cleartext), the hijack and white-out state of names, and the lists
// of hijacked, checked-out and view-private files the client operations and
// the update listeners use.
#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "ks/imsg.h"
#include "ks/strutl.h"
#include "ns/ns_rpc.h"
#include "ns/ns_sync.h"
#include "ns_entry.h"
#include "ns_locate.h"
#include "ns_lookup.h"
#include "ns_msgs.h"
#include "ns_obj.h"
#include "ns_vob.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "tbs/tbs_status.h"

namespace {

enum {
    ST_SUBSYS = 1001,
    ST_NOT_FOUND = 1002,
    ST_INTERNAL = 1008,
    ST_NO_CONTENTS = 1015,
    ST_EXISTS = 1067,
    ST_INVALID = 1072,
    ST_READONLY = 1080,
    ST_PATH_TOO_LONG = 1084,
    ST_STALE = 1087,
};

// Name states (see ns_lookup.h): what the view database reports and stores.
const uint32_t kStateNoPriv = 0x20u;
const uint32_t kStateWhiteOut = 0x400u;  // reported: the entry has no object
const uint32_t kStateReset = 0x800u;     // written: a white-out record
const uint32_t kStateValid = 0x1000u;
const uint32_t kStateHijacked = 0x200000u;
const uint32_t kStateCompared = kStateHijacked | kStateValid | kStateReset | kStateWhiteOut | kStateNoPriv;
const uint32_t kHijackedWhiteOut = kStateReset | kStateHijacked;

// Rows of the agent library's catalogue.
const int kAgentNoView = 14;
const int kAgentFetchFailed = 15;

// Rows of the name-space catalogue that the sweeps append to their text.
const int kRowStaleVob = 58;
const int kRowStaleElem = 59;
const int kRowNoLoadedVersion = 60;
const int kRowNoCacheObject = 61;
const int kRowNoFullPath = 62;

// The driver's invalidation kind of a directory.
const int kInvalKindDir = 66;

const size_t kNewNameSize = 256;
const char kKeepSuffix[] = ".keep";
const uint32_t kGpathSize = 1024;

bool has_cleartext(vob_mtype_t mtype) { return mtype == 3 || mtype == 6 || mtype == 8; }

bool bad_name(const char *name) { return name == nullptr || name[0] == '\0'; }

const char *uuid_text(const tbs_uuid_t *uuid, char (&buf)[TBS_UUID_STR_SIZE]) { return tbs_uuid_to_str(uuid, buf); }

// The VOB as messages name it: its tag when known, else its uuid.
std::string vob_text(view_vob *vob, const tbs_uuid_t *uuid)
{
    if (vob != nullptr && vob->name != nullptr && vob->name[0] != '\0') return vob->name;
    char buf[TBS_UUID_STR_SIZE];
    return uuid_text(uuid, buf);
}

// The view database's handle on the VOB's record.
int vob_db_handle(view_vob *vob, uint32_t *handle)
{
    uint32_t dbid = vob->dbid;
    if (dbid == 0) {
        int rc = tarn_db_vob_lookup(&vob->replica_uuid, &dbid);
        if (rc != 0) return rc;
    }
    *handle = dbid | VIEW_DB_INODE_OFFSET;
    return 0;
}

// The write check of the hijack and white-out changes, traced as the
// directory changes trace theirs.
int hijack_write_check(obj_entry *dir)
{
    view_vstat_t vstat;
    int rc = acl_check(dir, 0, &vstat, ACL_CHECK_DIR_ADD, 1);
    if (IMSG_TRACING("view", 5))
        imsg_print(IMSG_KIND_TRACE, "dir_write_check(acl_check) on dbid %d object %s returning %d\n", -1,
                   static_cast<int>(dir->dbid), obj_2str(dir), rc);
    return rc;
}

// The element oid the driver knows a directory by.
tbs_oid_t dir_elem_oid(obj_entry *dir)
{
    return dir->otype == CACHE_COVER_OBJ ? dir->oid : obj_2elem(dir)->oid;
}

// A directory of a VOB by database id, with one reference for the caller.
obj_entry *locate_dir(const tbs_uuid_t *vob_uuid, uint32_t dir_dbid, int *status)
{
    if (vob_uuid == nullptr) {
        *status = ST_INVALID;
        return nullptr;
    }
    view_vob *vob = vob_find(vob_uuid, status);
    if (vob == nullptr) return nullptr;
    obj_entry *dir = locate_dbid(vob, dir_dbid, 0, status);
    if (dir != nullptr && dir->mtype == 1) {
        // The VOB's object of absent names holds no names of its own.
        obj_free(dir);
        *status = ST_STALE;
        return nullptr;
    }
    return dir;
}

// A driver's handle (validated in place). The VOB's object of absent names
// (database id 1) is no object a handle can stand for.
obj_entry *validate_handle(view_fhandle_t *fh, int *history, int *status)
{
    obj_entry *obj = locate_validate_fhandle(fh, history, status);
    if (obj != nullptr && obj->mtype == 1) {
        obj_free(obj);
        *status = ST_STALE;
        return nullptr;
    }
    return obj;
}

// A directory handle for a change: history-mode handles are read-only.
obj_entry *validate_dir_for_change(const view_fhandle_t *dir, int *status)
{
    view_fhandle_t fh = *dir;
    int history = 0;
    obj_entry *obj = validate_handle(&fh, &history, status);
    if (obj != nullptr && history) {
        obj_free(obj);
        *status = ST_READONLY;
        return nullptr;
    }
    return obj;
}

// The version a type-22 view-private object stands for: its database id,
// element id and meta-type. A version that has left the VOB takes the
// object with it (the caller's reference goes too: *obj becomes null).
int version_of_view_obj(obj_entry **obj, uint32_t *ver_dbid, uint32_t *elem_dbid, vob_mtype_t *mtype)
{
    obj_entry *o = *obj;
    const tbs_uuid_t *vob = &o->vob->replica_uuid;
    uint32_t dbid = 0;
    if (ns_sync_obj_oid_to_dbid(vob, &o->oid, &dbid) != 0) return ST_SUBSYS;
    uint32_t md_elem = 0;
    tarn_vstat_t md;
    memset(&md, 0, sizeof md);
    int rc = ns_sync_metadata(vob, &dbid, &md_elem, &md);
    if (rc == 20002) {
        ns_warning(NS_M_STALE_FLUSH, obj_2str(o));
        tarn_db_delete(o); // consumes the reference, whatever its status
        *obj = nullptr;
        return ST_STALE;
    }
    if (rc != 0) return ST_SUBSYS;
    uint32_t elem = 0;
    if (ns_sync_elem_oid_to_dbid(vob, &md.vstat.elem_oid, &elem) != 0) return ST_SUBSYS;
    *ver_dbid = dbid;
    *elem_dbid = elem;
    *mtype = md.vstat.mtype;
    return 0;
}

// The path a directory found by a sweep or a list has in its VOB (below
// the VOB's tag, backslash-separated, empty for the root), and its
// database id. A failure appends its message to *error.
int found_dir_path(const tnagent_hijack_co_info &rec, std::string *path, uint32_t *dir_dbid, std::string *error)
{
    const imsg_msg_table *msgs = _ns_ns_msg_table_adr();
    char ubuf[TBS_UUID_STR_SIZE], obuf[TBS_UUID_STR_SIZE];
    int status = 0;
    view_vob *vob = vob_find(&rec.vob_uuid, &status);
    if (vob == nullptr) {
        *error += TNAgent_Util::format(msgs, kRowStaleVob, uuid_text(&rec.vob_uuid, ubuf), tbs_strerror(status));
        return status != 0 ? status : ST_INTERNAL;
    }
    const std::string vtext = vob_text(vob, &rec.vob_uuid);
    const char *otext = tbs_oid_to_str(&rec.oid, obuf);
    uint32_t dbid = 0;
    vob_mtype_t mtype = 0;
    if (ns_sync_obj_oid_to_dbid_mtype(&rec.vob_uuid, &rec.oid, &dbid, &mtype) != 0) {
        *error += TNAgent_Util::format(msgs, kRowStaleElem, otext, vtext.c_str());
        return ST_INTERNAL;
    }
    uint32_t id = dbid;
    if (!has_cleartext(mtype)) {
        uint32_t handle = 0;
        status = vob_db_handle(vob, &handle);
        if (status == 0) status = tarn_db_elem_get_ver(handle, dbid, &id);
        if (status == 0 && id == 0) status = ST_NOT_FOUND;
        if (status != 0) {
            *error += TNAgent_Util::format(msgs, kRowNoLoadedVersion, otext, vtext.c_str(), tbs_strerror(status));
            return status;
        }
    }
    obj_entry *dir = locate_dbid(vob, id, 0, &status);
    if (dir == nullptr) {
        if (status == 0) status = ST_INTERNAL;
        *error += TNAgent_Util::format(msgs, kRowNoCacheObject, otext, vtext.c_str(), tbs_strerror(status));
        return status;
    }
    char buf[kGpathSize];
    status = lookup_gpath(dir, 0, sizeof buf, buf);
    obj_free(dir);
    if (status != 0) {
        *error += TNAgent_Util::format(msgs, kRowNoFullPath, otext, vtext.c_str(), tbs_strerror(status));
        return status;
    }
    *path = buf;
    *dir_dbid = id;
    return 0;
}

// The mounted VOBs' tags by replica uuid, copied from the configuration.
typedef std::map<tbs_uuid_t, std::string, TNAgent_Config::uuid_less> mounted_tags;

mounted_tags copy_mounted_tags()
{
    mounted_tags tags;
    const TNAgent_Config::tag_table all = TNAgent_Config::getInstance()->get_all_mount_info();
    for (const auto &entry : all)
        if (entry.second.mounted) tags[entry.second.get_replica_uuid()] = entry.second.get_vob_tag();
    return tags;
}

// "<tag><dir>\<name>" with forward slashes.
std::string file_path(const std::string &tag, const std::string &dir, const std::string &name)
{
    std::string path = tag + dir + "\\" + name;
    TNAgent_Util::to_forward_slashes(path);
    return path;
}

enum list_kind { LIST_HIJACKS, LIST_CHECKOUTS, LIST_PRIVATES };

int list_paths(const TraceScope &trace, list_kind kind, const tbs_uuid_t *vob, std::vector<std::string> *out)
{
    if (out == nullptr || (kind == LIST_PRIVATES && vob == nullptr)) return ST_INVALID;
    const mounted_tags tags = copy_mounted_tags();
    std::vector<tnagent_hijack_co_info> found;
    int rc = kind == LIST_HIJACKS     ? tarn_db_find_hijacks(found)
             : kind == LIST_CHECKOUTS ? tarn_db_find_checkouts(found)
                                      : tarn_db_find_privates(vob, found, 0);
    if (rc != 0) return rc;
    int result = 0;
    for (const tnagent_hijack_co_info &rec : found) {
        auto tag = tags.find(rec.vob_uuid);
        if (tag == tags.end()) continue; // not mounted: not listed
        if (kind == LIST_CHECKOUTS && tbs_oid_eq(&rec.oid, &TBS_OID_NULL)) {
            out->push_back(tag->second); // the VOB's root
            continue;
        }
        std::string dir, error;
        uint32_t dir_dbid = 0;
        int st = found_dir_path(rec, &dir, &dir_dbid, &error);
        if (st != 0) {
            trace.trace(1, "%s", error.c_str());
            result = st;
            continue;
        }
        out->push_back(file_path(tag->second, dir, rec.pathname));
    }
    return result;
}

} // namespace

// ------------------------------------------------------------ file contents

int ns_get_vob_cltxt(const view_fhandle_t *file, uint32_t ver_dbid, std::string *path)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "ns_rpc", "ns_get_vob_cltxt");
    if (file == nullptr || path == nullptr) return ST_INVALID;
    if (!TNAgent_View_Handler::has_view()) {
        imsg_print(IMSG_KIND_ERROR, _tna_lib_lib_msg_table_adr(), kAgentNoView);
        return ST_INTERNAL;
    }
    const std::string cache_dir = TNAgent_View_Handler::get_view()->get_cltxt_cache_dir();
    int rc = ns_sync_getcleartext(&file->vob, ver_dbid, cache_dir.c_str(), path);
    if (rc != 0) {
        char key[TNAgent_Util::key_buffer_size];
        TNAgent_Util::format_dbid_replica(static_cast<long>(ver_dbid), &file->vob, key);
        imsg_print(IMSG_KIND_ERROR, _tna_lib_lib_msg_table_adr(), kAgentFetchFailed, key);
        // The driver is told, as for any failure, that the view cannot give
        // the contents; a damaged record of the version is said in the log
        // with what mends it.
        if (rc == ST_STALE) imsg_print(IMSG_KIND_ERROR, "%s", -1, kRestoreAdvice);
        return ST_NO_CONTENTS;
    }
    return 0;
}

int ns_get_cltxt(const view_fhandle_t *file, uint32_t room, uint32_t *out_len, char *path, bool_t *out_in_cache,
                 bool_t *out_second)
{
    ns_entry e("ns_get_cltxt");
    if (file == nullptr || out_len == nullptr || path == nullptr || out_in_cache == nullptr) return ST_INVALID;
    // The path buffer holds room + 1 bytes: at most room characters.
    const uint32_t size = room == UINT32_MAX ? room : room + 1;
    view_fhandle_t fh = *file;
    uint32_t ver_dbid = fh.dbid, elem_dbid = fh.elem_dbid;
    std::string rel;
    int history = 0, status = 0;
    obj_entry *obj = validate_handle(&fh, &history, &status);
    if (obj != nullptr) {
        view_vstat_t vstat;
        status = acl_check(obj, history, &vstat, ACL_CHECK_READ, 0);
        vob_mtype_t mtype = obj->mtype;
        bool fetch = status == 0;
        if (status == 0 && obj->dbid >= VIEW_DB_INODE_OFFSET) {
            path[0] = '\0';
            status = tarn_db_cltxt_name(obj, size, path);
            fetch = false;
            if (status == 0 && path[0] != '\0') {
                *out_in_cache = 0;
                *out_len = static_cast<uint32_t>(strlen(path));
            } else if (status == 0 && mtype != 22) {
                status = ST_NO_CONTENTS;
            } else if (status == 0) {
                status = version_of_view_obj(&obj, &ver_dbid, &elem_dbid, &mtype);
                fetch = status == 0;
            }
        }
        if (fetch && !has_cleartext(mtype)) {
            status = ST_NO_CONTENTS;
        } else if (fetch) {
            fh.dbid = ver_dbid;
            fh.elem_dbid = elem_dbid;
            status = ns_get_vob_cltxt(&fh, ver_dbid, &rel);
            if (status == 0 && rel.size() > room) status = ST_PATH_TOO_LONG;
            if (status == 0) {
                memcpy(path, rel.c_str(), rel.size() + 1);
                e.trace().trace(4, "Cleartext rel path '%s'", path);
                *out_in_cache = 1;
                if (out_second != nullptr) *out_second = 1;
                *out_len = static_cast<uint32_t>(rel.size());
            }
        }
        obj_free(obj);
    }
    if (IMSG_TRACING("view", 5))
        imsg_print(IMSG_KIND_TRACE, "view_cltxt on ver_dbid %d elem_dbid %d rtn_text %s returning %d\n", -1,
                   static_cast<int>(ver_dbid), static_cast<int>(elem_dbid), status == 0 ? path : "", status);
    return status;
}

// ------------------------------------------------------ hijacks, white-outs

namespace {

// Marks name in dir hijacked, with the version vstat it hides.
int hijack_in(obj_entry *obj, const char *name, const view_vstat_t *vstat)
{
    int status = hijack_write_check(obj);
    if (status != 0) return status;
    uint32_t dbid = 0, state = 0;
    status = tarn_db_lookup(obj, name, &dbid, &state);
    if (status == 0) {
        // A hijacked white-out reads back as one with no object.
        if ((state & kStateCompared) != (kHijackedWhiteOut | kStateValid | kStateWhiteOut))
            status = tarn_db_state_set(obj, name, kHijackedWhiteOut);
    } else if (status == ST_NOT_FOUND) {
        status = tarn_db_link(nullptr, obj, name, nullptr, kHijackedWhiteOut);
    }
    if (status == 0) status = tarn_db_hijack_set(obj, name, vstat);
    return status;
}

bool bad_hijack_name(const char *name)
{
    return bad_name(name) || strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

} // namespace

int ns_hijack_by_fh(const view_fhandle_t *dir, const char *name, const view_vstat_t *vstat)
{
    ns_entry e("ns_hijack_by_fh");
    if (dir == nullptr || vstat == nullptr || bad_hijack_name(name))
        return ST_INVALID;
    int status = 0;
    obj_entry *obj = validate_dir_for_change(dir, &status);
    if (obj == nullptr) return status;
    status = hijack_in(obj, name, vstat);
    obj_free(obj);
    return status;
}

int ns_hijack_by_dbid(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name, const view_vstat_t *vstat)
{
    ns_entry e("ns_hijack_by_dbid");
    if (vstat == nullptr || bad_hijack_name(name))
        return ST_INVALID;
    int status = 0;
    obj_entry *dir = locate_dir(vob, dir_dbid, &status);
    if (dir == nullptr) return status;
    status = hijack_in(dir, name, vstat);
    obj_free(dir);
    return status;
}

int ns_unwhite_out_obj(obj_entry *dir, const char *name, int hijack_only)
{
    if (dir == nullptr || bad_name(name)) return ST_INVALID;
    int status = hijack_write_check(dir);
    if (status != 0) return status;
    uint32_t dbid = 0, state = 0;
    status = tarn_db_lookup(dir, name, &dbid, &state);
    if (status != 0) return status;
    if ((state & kStateWhiteOut) == 0) return ST_EXISTS;
    if (hijack_only && (state & kStateHijacked) == 0) return ST_NOT_FOUND;
    return tarn_db_unlink(nullptr, dir, name, state & ~kStateReset);
}

int ns_unwhite_out_by_fh(const view_fhandle_t *dir, const char *name, int hijack_only)
{
    ns_entry e("ns_unwhite_out_by_fh");
    if (dir == nullptr || bad_name(name)) return ST_INVALID;
    int status = 0;
    obj_entry *obj = validate_dir_for_change(dir, &status);
    if (obj == nullptr) return status;
    status = ns_unwhite_out_obj(obj, name, hijack_only);
    obj_free(obj);
    return status;
}

int ns_unmark_hijack_obj(obj_entry *dir, const char *name)
{
    if (dir == nullptr || bad_name(name)) return ST_INVALID;
    int status = hijack_write_check(dir);
    if (status != 0) return status;
    return tarn_db_unhijack(dir, name);
}

int ns_unmark_hijack(const view_fhandle_t *dir, const char *name)
{
    ns_entry e("ns_unmark_hijack");
    if (dir == nullptr || bad_name(name)) return ST_INVALID;
    int status = 0;
    obj_entry *obj = validate_dir_for_change(dir, &status);
    if (obj == nullptr) return status;
    status = ns_unmark_hijack_obj(obj, name);
    obj_free(obj);
    return status;
}

int ns_unhijack_by_fh(const view_fhandle_t *dir, const char *name)
{
    ns_entry e("ns_unhijack_by_fh");
    int status = ns_unwhite_out_by_fh(dir, name, 1);
    // A hijacked file that is no white-out keeps its name and loses its mark.
    if (status == ST_EXISTS) status = ns_unmark_hijack(dir, name);
    return status;
}

int ns_unhijack_by_dbid(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name)
{
    ns_entry e("ns_unhijack_by_dbid");
    if (bad_name(name)) return ST_INVALID;
    int status = 0;
    obj_entry *dir = locate_dir(vob, dir_dbid, &status);
    if (dir == nullptr) return status;
    status = ns_unwhite_out_obj(dir, name, 1);
    if (status == ST_EXISTS) status = ns_unmark_hijack_obj(dir, name);
    obj_free(dir);
    return status;
}

int ns_lookup_hijack(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name)
{
    ns_entry e("ns_lookup_hijack");
    if (bad_name(name)) return ST_INVALID;
    int status = 0;
    obj_entry *dir = locate_dir(vob, dir_dbid, &status);
    if (dir == nullptr) return status;
    view_vstat_t scratch;
    status = tarn_db_hijack_get(dir, name, &scratch);
    obj_free(dir);
    return status == ST_INVALID ? ST_NOT_FOUND : status;
}

int ns_remove_hijack(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name)
{
    ns_entry e("ns_remove_hijack");
    if (bad_name(name)) return ST_INVALID;
    int status = 0;
    obj_entry *dir = locate_dir(vob, dir_dbid, &status);
    if (dir == nullptr) return status;
    status = tarn_db_remove_hijack(dir, name);
    obj_free(dir);
    return status;
}

int ns_rename_hijack(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name, char *new_name)
{
    ns_entry e("ns_rename_hijack");
    if (bad_name(name) || new_name == nullptr) return ST_INVALID;
    new_name[0] = '\0';
    int status = 0;
    obj_entry *dir = locate_dir(vob, dir_dbid, &status);
    if (dir == nullptr) return status;
    status = ns_unwhite_out_obj(dir, name, 1);
    if (status == 0) {
        strutl_concat(new_name, kNewNameSize, 1, "(whiteout removed)");
    } else if (status == ST_EXISTS) {
        // A real file: it keeps its contents under a new, unique name. What
        // would fail the rename (no served view to tell the driver, a name
        // too long for the suffix) is refused before anything changes.
        if (!TNAgent_View_Handler::has_view())
            status = ST_SUBSYS;
        else if (strlen(name) + strlen(kKeepSuffix) >= kNewNameSize)
            status = ST_PATH_TOO_LONG;
        else
            status = tarn_db_unhijack(dir, name);
        if (status == 0) status = tarn_db_rename_unique(dir, name, kKeepSuffix, new_name);
        // No cached answer for the new name may hide the file.
        if (status == 0) lookup_invalidate(dir, new_name);
        // The driver's caches know both names: tell it alone (the caches and
        // the database are current).
        if (status == 0) {
            TNAgent_LYRA_Ioctl ioctl(TNAgent_View_Handler::get_view());
            const tbs_uuid_t &uuid = dir->vob->replica_uuid;
            const tbs_oid_t oid = dir_elem_oid(dir);
            int rc[3];
            rc[0] = ns_sync_view_inval_obj(&ioctl, &uuid, &oid, kInvalKindDir, false, true, false);
            rc[1] = ns_sync_view_inval_name(&ioctl, &uuid, &oid, name, false, true, false);
            rc[2] = ns_sync_view_inval_name(&ioctl, &uuid, &oid, new_name, false, true, false);
            for (int r : rc) {
                if (r != 0) {
                    e.trace().trace(4, "driver invalidation failed: %d", r);
                    status = ST_SUBSYS;
                    break;
                }
            }
        }
    }
    obj_free(dir);
    return status;
}

int ns_view_has_hijacks(bool *out)
{
    ns_entry e("ns_view_has_hijacks");
    if (out == nullptr) return ST_INVALID;
    return tarn_db_has_hijacks(out);
}

int ns_view_has_checkouts(bool *out)
{
    ns_entry e("ns_view_has_checkouts");
    if (out == nullptr) return ST_INVALID;
    return tarn_db_has_checkouts(out);
}

// ------------------------------------------------------------------ sweeps

int ns_view_sweep_hijacks(int mode, ns_update_log *log)
{
    ns_entry e("ns_view_sweep_hijacks");
    if (log == nullptr) return ST_INVALID;
    if (mode != 1 && mode != 2) {
        log->write_log(2, "internal error, invalid parameter to ns_view_sweep_hijacks");
        return ST_INVALID;
    }
    const mounted_tags tags = copy_mounted_tags();
    std::vector<tnagent_hijack_co_info> found;
    int rc = tarn_db_find_hijacks(found);
    if (rc != 0) {
        log->write_log(2, TNAgent_Util::format("get hijack list failed: %s\n", tbs_strerror(rc)).c_str());
        return rc;
    }
    int result = 0;
    for (const tnagent_hijack_co_info &rec : found) {
        std::string dir, error;
        uint32_t dir_dbid = 0;
        int st = found_dir_path(rec, &dir, &dir_dbid, &error);
        if (st != 0) {
            log->write_log(2, error.c_str());
            result = st;
            continue;
        }
        char new_name[kNewNameSize] = "";
        st = mode == 1 ? ns_remove_hijack(&rec.vob_uuid, dir_dbid, rec.pathname.c_str())
                       : ns_rename_hijack(&rec.vob_uuid, dir_dbid, rec.pathname.c_str(), new_name);
        if (st != 0) {
            char obuf[TBS_UUID_STR_SIZE];
            log->write_log(2, TNAgent_Util::format(mode == 1 ? "remove_hijack dir %s name %s failed: %s\n"
                                                             : "rename_hijack dir %s name %s failed: %s\n",
                                                   tbs_oid_to_str(&rec.oid, obuf), rec.pathname.c_str(),
                                                   tbs_strerror(st))
                                  .c_str());
            result = st;
            continue;
        }
        auto tag = tags.find(rec.vob_uuid);
        std::string vob_tag;
        if (tag != tags.end()) {
            vob_tag = tag->second;
        } else {
            char ubuf[TBS_UUID_STR_SIZE];
            vob_tag = std::string("<unmounted VOB ") + uuid_text(&rec.vob_uuid, ubuf) + ">";
        }
        log->log_hijacked(mode, file_path(vob_tag, dir, rec.pathname).c_str(), new_name);
    }
    return result;
}

int ns_view_get_hijacks(std::vector<std::string> *out)
{
    ns_entry e("ns_view_get_hijacks");
    return list_paths(e.trace(), LIST_HIJACKS, nullptr, out);
}

int ns_view_get_checkouts(std::vector<std::string> *out)
{
    ns_entry e("ns_view_get_checkouts");
    return list_paths(e.trace(), LIST_CHECKOUTS, nullptr, out);
}

int ns_view_get_privates(const tbs_uuid_t *vob, std::vector<std::string> *out)
{
    ns_entry e("ns_view_get_privates");
    return list_paths(e.trace(), LIST_PRIVATES, vob, out);
}

int ns_view_found_path(const tnagent_hijack_co_info &found, std::string *path)
{
    ns_entry e("ns_view_found_path");
    if (path == nullptr) return ST_INVALID;
    const mounted_tags tags = copy_mounted_tags();
    auto tag = tags.find(found.vob_uuid);
    if (tag == tags.end()) return ST_NOT_FOUND;
    std::string dir, error;
    uint32_t dir_dbid = 0;
    int st = found_dir_path(found, &dir, &dir_dbid, &error);
    if (st != 0) {
        e.trace().trace(1, "%s", error.c_str());
        return st;
    }
    *path = file_path(tag->second, dir, found.pathname);
    return 0;
}
