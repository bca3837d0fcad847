// Locating objects: driver handles, database ids and oids to referenced
// cache entries, activated from the view database or from the metadata;
// cover pairs; the driver's invalidation requests.
#include "ns_locate.h"

#include <cstring>
#include <string>

#include "ns/ns_rpc.h"
#include "ns/ns_sync.h"
#include "ns_fstat.h"
#include "ns_lookup.h"
#include "ns_msgs.h"
#include "ns_mutex.h"
#include "ns_obj.h"
#include "ns_vob.h"
#include "odfs/tnadb/tarn_db.h"

namespace {

const int kStale = 1087;
const int kSubsystem = 1001;
const int kInternal = 1008;
const int kAbsent = 1002;
const int kInvalid = 1072;
const int kSyncAbsent = 20002;
const int kSyncUnknown = 20021; // an oid the view database does not hold
const int kRowNoHandleObject = 53;
const uint32_t kBadElem = 0xFFFFFFFFu;



// The mtypes a handle can be made for; any other never validates.
bool is_handle_mtype(vob_mtype_t m)
{
    switch (m) {
    case 1: case 2: case 3: case 5: case 6: case 7: case 8: case 9: case 11:
    case 19: case 21: case 22: case 23: case 26:
        return true;
    default:
        return false;
    }
}

bool is_view_dbid(uint32_t dbid) { return dbid >= VIEW_DB_INODE_OFFSET; }

// The view database's record of the VOB; *dbid 0 (status 0) when it has
// none.
int vob_record(view_vob *vob, uint32_t *dbid)
{
    *dbid = vob->dbid;
    if (*dbid != 0) return 0;
    int rc = tarn_db_vob_lookup(&vob->replica_uuid, dbid);
    if (rc == kAbsent) {
        *dbid = 0;
        rc = 0;
    }
    return rc;
}

// A cover that cannot be paired with its VOB object (internal error).
void cover_error(obj_entry *obj, view_vob *vob, uint32_t cover_dbid, const char *why)
{
    // Both texts live in one per-thread buffer.
    const std::string text = obj_2str(obj);
    ns_error(NS_M_COVER_FETCH, text.c_str(), tarn_dbid2str(vob, cover_dbid), why);
}

void trace_stale(view_vob *vob, uint32_t dbid) { ns_trace(1, NS_M_ESTALE, tarn_dbid2str(vob, dbid)); }

obj_entry *locate_dbid_int(view_vob *vob, uint32_t dbid, bool elem_only, int *status);

void set_checkedout(obj_entry *obj, const tarn_vstat_t *md)
{
    if (md->checked_out)
        obj->flags |= OBJ_FLAG_CHECKEDOUT;
    else
        obj->flags &= static_cast<uint16_t>(~OBJ_FLAG_CHECKEDOUT);
}

// An entry found in the cache, read again when a flush left it to its
// holder; on a failure the caller's reference goes and null is answered.
obj_entry *found(obj_entry *obj, int *status)
{
    *status = locate_refresh(obj);
    if (*status == 0) return obj;
    obj_free(obj);
    return nullptr;
}

// A VOB object made from its metadata. A version or bound object first
// locates its element, whose reference it keeps as its element link.
obj_entry *activate_vob_obj(view_vob *vob, uint32_t dbid, const tarn_vstat_t *md, uint32_t elem_dbid,
                            bool elem_only, int *status)
{
    const vob_mtype_t mtype = md->vstat.mtype;
    if (dbid == 0 || is_view_dbid(dbid)) {
        ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(mtype), tarn_dbid2str(vob, dbid));
        *status = kSubsystem;
        return nullptr;
    }
    // An element's metadata that names no element (or a loop of versions)
    // must not recurse.
    if (elem_only && mtype != 2 && mtype != 5) {
        ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(mtype), tarn_dbid2str(vob, dbid));
        *status = kSubsystem;
        return nullptr;
    }
    obj_entry *obj = nullptr;
    switch (mtype) {
    case 2:
    case 5:
        obj = obj_alloc_rmap(vob, dbid, &md->vstat.obj_oid, mtype, &TBS_OID_NULL, vob->generation);
        if (obj != nullptr) set_checkedout(obj, md);
        break;
    case 3:
    case 6:
    case 8:
    case 11: {
        if (elem_dbid == 0 || elem_dbid == dbid) {
            ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(mtype), tarn_dbid2str(vob, dbid));
            *status = kSubsystem;
            return nullptr;
        }
        obj_entry *elem = locate_dbid_int(vob, elem_dbid, true, status);
        if (elem == nullptr) return nullptr;
        obj = obj_alloc_rmap(vob, dbid, &md->vstat.obj_oid, mtype, &TBS_OID_NULL, vob->generation);
        if (obj == nullptr) {
            obj_free(elem);
            break;
        }
        obj->child = elem;
        obj->sibling = elem->child;
        elem->child = obj;
        break;
    }
    case 7:
    case 9:
        obj = obj_alloc(vob, dbid, &md->vstat.obj_oid, mtype, vob->generation);
        break;
    default:
        ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(mtype), tarn_dbid2str(vob, dbid));
        *status = kStale;
        return nullptr;
    }
    if (obj == nullptr) {
        *status = kInternal;
        return nullptr;
    }
    obj->flags |= OBJ_FLAG_ACTIVATED;
    if (ns_mtype_is_cover(mtype)) {
        int rc = locate_cover_get(obj);
        if (rc != 0) {
            obj_flush(obj);
            *status = rc;
            return nullptr;
        }
    }
    if (md->vstat.fstat.type != 0) fstat_cache_update_obj(obj, &md->vstat.fstat);
    *status = 0;
    return obj;
}

// The VOB object of dbid from the metadata (the VOB object is not cached).
obj_entry *activate_from_metadata(view_vob *vob, uint32_t dbid, bool elem_only, int *status)
{
    tarn_vstat_t md;
    std::memset(&md, 0, sizeof md);
    uint32_t asked = dbid, elem = 0;
    if (ns_sync_metadata(&vob->replica_uuid, &asked, &elem, &md) != 0) {
        *status = kSubsystem;
        return nullptr;
    }
    elem = 0;
    if (ns_sync_elem_oid_to_dbid(&vob->replica_uuid, &md.vstat.elem_oid, &elem) != 0) {
        *status = kSubsystem;
        return nullptr;
    }
    return activate_vob_obj(vob, dbid, &md, elem, elem_only, status);
}

// The VOB object that the cover cover_dbid (oid) shadows. by_oid: the
// caller started from an oid, and a VOB object missing from the view
// database is only unavailable, not stale.
obj_entry *vob_obj_of_cover(view_vob *vob, uint32_t cover_dbid, const tbs_oid_t *oid, bool by_oid, bool elem_only,
                            int *status)
{
    obj_entry *other = obj_get_by_oid(vob, oid, 0);
    if (other != nullptr) {
        // Its cover would be linked to it: the cache and the view database
        // disagree about this object.
        cover_error(other, vob, cover_dbid, "cover not linked");
        obj_free(other);
        *status = kInternal;
        return nullptr;
    }
    uint32_t dbid = 0;
    int rc = ns_sync_obj_oid_to_dbid(&vob->replica_uuid, oid, &dbid);
    if (rc == 0 && dbid == 0) rc = kSyncAbsent;
    if (rc != 0) {
        if (by_oid || rc != kSyncAbsent) {
            *status = kSubsystem;
            return nullptr;
        }
        // The VOB object is gone: its cover goes too.
        obj_entry *cover = obj_get(vob, cover_dbid);
        if (cover != nullptr) {
            ns_warning(NS_M_STALE_FLUSH, obj_2str(cover));
            (void)tarn_db_delete(cover); // prints its own failure; the answer is stale either way
        }
        trace_stale(vob, cover_dbid);
        *status = kStale;
        return nullptr;
    }
    if (is_view_dbid(dbid)) {
        *status = kSubsystem;
        return nullptr;
    }
    obj_entry *obj = obj_get(vob, dbid);
    if (obj != nullptr) {
        if (obj->otype == CACHE_COVER_OBJ) {
            obj_free(obj);
            *status = kInternal;
            return nullptr;
        }
        return found(obj, status);
    }
    return activate_from_metadata(vob, dbid, elem_only, status);
}

obj_entry *locate_dbid_int(view_vob *vob, uint32_t dbid, bool elem_only, int *status)
{
    if (dbid == 0) {
        ns_error(kRowNoHandleObject, 0, 0, vob->name != nullptr ? vob->name : "");
        *status = kStale;
        return nullptr;
    }
    tbs_oid_t cover_oid;
    obj_entry *obj = obj_get(vob, dbid);
    if (obj != nullptr) {
        if (obj->otype != CACHE_COVER_OBJ) {
            if (elem_only && obj->otype != CACHE_ELEM_OBJ) {
                obj_free(obj);
                *status = kSubsystem;
                return nullptr;
            }
            return found(obj, status);
        }
        obj_entry *partner = obj->cover_obj;
        if (partner != nullptr) {
            obj_inc_ref(partner);
            obj_free(obj);
            return found(partner, status);
        }
        cover_oid = obj->oid;
        obj_free(obj);
    } else if (!is_view_dbid(dbid)) {
        return activate_from_metadata(vob, dbid, elem_only, status);
    } else {
        uint32_t generation = 0, obj_vob = 0, own_vob = 0;
        tbs_fstat_db_t fstat;
        std::memset(&fstat, 0, sizeof fstat);
        vob_mtype_t mtype = 0;
        int rc = tarn_db_dbid2oid(dbid, &generation, &cover_oid, &fstat, &mtype, &obj_vob);
        if (rc == 0) rc = vob_record(vob, &own_vob);
        // A view object of another VOB is not this handle's.
        if (rc == 0 && own_vob != obj_vob) rc = kStale;
        if (rc != 0) {
            *status = rc;
            return nullptr;
        }
        obj = locate_activate_view_obj(vob, dbid, &cover_oid, mtype, generation, &fstat, status);
        if (obj != nullptr || *status != 0) return obj;
    }
    return vob_obj_of_cover(vob, dbid, &cover_oid, false, elem_only, status);
}

// A handle's generation against its entry's; an unknown one is adopted. The
// VOB's object of absent names is no object a handle may name.
int check_generation(obj_entry *obj, view_fhandle_t *handle)
{
    const bool not_found = obj->vob != nullptr && obj == obj->vob->not_found;
    if (!is_handle_mtype(obj->mtype) || handle->elem_dbid == kBadElem || not_found) {
        trace_stale(obj->vob, handle->dbid);
        return kStale;
    }
    if (handle->gen == obj->generation) return 0;
    if (handle->gen == 0 || handle->gen == 0xFFFFFFFFu) {
        handle->gen = obj->generation;
        return 0;
    }
    trace_stale(obj->vob, handle->dbid);
    return kStale;
}

const char *vob_text(const tbs_uuid_t *uuid, view_vob *vob, char *buf)
{
    if (vob != nullptr && vob->name != nullptr && vob->name[0] != '\0') return vob->name;
    return tbs_uuid_to_str(uuid, buf);
}

} // namespace

void makehandle(obj_entry *obj, int history, view_fhandle_t *handle)
{
    NS_ASSERT_LOCKED();
    std::memset(handle, 0, sizeof *handle);
    if (obj->vob != nullptr) handle->vob = obj->vob->replica_uuid;
    handle->dbid = obj->dbid;
    handle->gen = obj->generation;
    switch (obj->mtype) {
    case 1: case 7: case 9: case 19: case 21: case 22: case 23: case 26:
        handle->elem_dbid = obj->dbid;
        break;
    case 2:
    case 5:
        handle->elem_dbid = obj->dbid;
        history = 1;
        break;
    case 3:
    case 6:
    case 8:
    case 11:
        // A cover has no element of its own in the cache.
        handle->elem_dbid = obj->otype == CACHE_COVER_OBJ ? obj->dbid : obj_2elem(obj)->dbid;
        if (obj->mtype == 11) history = 1;
        break;
    default:
        ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(obj->mtype), obj_2str(obj));
        handle->elem_dbid = kBadElem;
        handle->gen = ~obj->generation;
        break;
    }
    handle->flags = (history ? VIEW_FHANDLE_HISTORY : 0u) | (obj_isa_view_obj(obj) ? VIEW_FHANDLE_VIEW_OBJ : 0u);
    handle->reserved = 0;
}

obj_entry *locate_validate_fhandle(view_fhandle_t *handle, int *history, int *status)
{
    NS_ASSERT_LOCKED();
    view_vob *vob = vob_find(&handle->vob, status);
    if (vob == nullptr) return nullptr;
    obj_entry *obj = locate_dbid_int(vob, handle->dbid, false, status);
    if (obj == nullptr) return nullptr;
    *status = check_generation(obj, handle);
    if (*status != 0) {
        obj_free(obj);
        return nullptr;
    }
    if (history != nullptr) *history = (handle->flags & VIEW_FHANDLE_HISTORY) != 0;
    return obj;
}

obj_entry *locate_revalidate_fhandle(view_fhandle_t *handle, int *status)
{
    NS_ASSERT_LOCKED();
    view_vob *vob = vob_find(&handle->vob, status);
    if (vob == nullptr) return nullptr;
    const bool history = (handle->flags & VIEW_FHANDLE_HISTORY) != 0;
    obj_entry *obj = locate_dbid_int(vob, handle->dbid, false, status);
    if (obj == nullptr && *status == kStale && !history && handle->elem_dbid != 0 &&
        handle->elem_dbid != handle->dbid && handle->elem_dbid != kBadElem)
        obj = locate_dbid_int(vob, handle->elem_dbid, false, status);
    if (obj == nullptr) return nullptr;
    *status = check_generation(obj, handle);
    if (*status != 0) {
        obj_free(obj);
        return nullptr;
    }
    if (history) return obj;
    obj_entry *now = lookup_revalidate(obj, status);
    obj_free(obj);
    return now;
}

obj_entry *locate_fhandle(view_vob *vob, const view_fhandle_t *handle, int *status)
{
    NS_ASSERT_LOCKED();
    return locate_dbid_int(vob, handle->dbid, false, status);
}

int locate_refresh(obj_entry *obj)
{
    NS_ASSERT_LOCKED();
    if ((obj->flags & OBJ_FLAG_FLUSHED) == 0) return 0;
    // Only a VOB element carries state read from the metadata; the rest of
    // what was dropped is read again on demand.
    if (obj->otype == CACHE_ELEM_OBJ && !is_view_dbid(obj->dbid)) {
        tarn_vstat_t md;
        std::memset(&md, 0, sizeof md);
        uint32_t asked = obj->dbid, elem = 0;
        // A failure leaves the entry flushed: the next look-up tries again.
        if (ns_sync_metadata(&obj->vob->replica_uuid, &asked, &elem, &md) != 0) return kSubsystem;
        set_checkedout(obj, &md);
    }
    obj->flags &= static_cast<uint16_t>(~OBJ_FLAG_FLUSHED);
    return 0;
}

obj_entry *locate_dbid(view_vob *vob, uint32_t dbid, int /*unused*/, int *status)
{
    NS_ASSERT_LOCKED();
    return locate_dbid_int(vob, dbid, false, status);
}

obj_entry *locate_oid(view_vob *vob, const tbs_oid_t *oid, int /*unused*/, int *status)
{
    NS_ASSERT_LOCKED();
    obj_entry *obj = obj_get_by_oid(vob, oid, 0);
    if (obj != nullptr) return found(obj, status);
    uint32_t vob_dbid = 0, dbid = 0, generation = 0;
    tbs_fstat_db_t fstat;
    std::memset(&fstat, 0, sizeof fstat);
    vob_mtype_t mtype = 0;
    int rc = vob_record(vob, &vob_dbid);
    if (rc == 0 && vob_dbid == 0) rc = kAbsent;
    if (rc == 0) rc = tarn_db_oid2dbid(vob_dbid, oid, &dbid, &generation, &fstat, &mtype);
    if (rc != 0) {
        *status = rc;
        return nullptr;
    }
    obj = locate_activate_view_obj(vob, dbid, oid, mtype, generation, &fstat, status);
    if (obj != nullptr || *status != 0) return obj;
    return vob_obj_of_cover(vob, dbid, oid, true, false, status);
}

obj_entry *locate_activate_view_obj(view_vob *vob, uint32_t dbid, const tbs_oid_t *oid, vob_mtype_t mtype,
                                    uint32_t generation, const tbs_fstat_db_t *fstat, int *status)
{
    NS_ASSERT_LOCKED();
    const bool cover = ns_mtype_is_cover(mtype);
    if (!cover && !ns_mtype_is_view_private(mtype)) {
        ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(mtype), tarn_oid2str(vob, oid));
        *status = kInternal;
        return nullptr;
    }
    if (!is_view_dbid(dbid)) {
        ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(mtype), tarn_dbid2str(vob, dbid));
        *status = kInternal;
        return nullptr;
    }
    // Already cached (a cover left unlinked, or an object activated
    // before): the view database's attributes are the newer.
    obj_entry *obj = obj_get(vob, dbid);
    if (obj == nullptr) obj = obj_alloc(vob, dbid, oid, mtype, generation);
    if (obj == nullptr) {
        *status = kInternal;
        return nullptr;
    }
    if (fstat != nullptr && fstat->type != 0) fstat_cache_update_obj(obj, fstat);
    *status = 0;
    if (cover) {
        obj_free(obj);
        return nullptr;
    }
    return obj;
}

int locate_cover_set(obj_entry *obj, uint32_t dbid, uint32_t generation)
{
    NS_ASSERT_LOCKED();
    if (!ns_mtype_is_cover(obj->mtype) || obj_isa_view_obj(obj) || !is_view_dbid(dbid)) {
        ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(obj->mtype), obj_2str(obj));
        return kInternal;
    }
    if (obj->cover_obj != nullptr) {
        if (obj->cover_obj->dbid == dbid) return 0;
        cover_error(obj, obj->vob, dbid, "another cover is linked");
        return kInternal;
    }
    // A cover cached without its partner is linked rather than made twice.
    obj_entry *cover = obj_get(obj->vob, dbid);
    if (cover != nullptr && (cover->otype != CACHE_COVER_OBJ || cover->cover_obj != nullptr ||
                             !tbs_oid_eq(&cover->oid, &obj->oid))) {
        cover_error(obj, obj->vob, dbid, "cover in use");
        obj_free(cover);
        return kInternal;
    }
    if (cover == nullptr) cover = obj_alloc(obj->vob, dbid, &obj->oid, obj->mtype, generation);
    if (cover == nullptr) return kInternal;
    cover->generation = generation;
    // The VOB object holds the cover's reference.
    cover->cover_obj = obj;
    obj->cover_obj = cover;
    return 0;
}

int locate_cover_get(obj_entry *obj)
{
    NS_ASSERT_LOCKED();
    if (obj->cover_obj != nullptr) return 0;
    obj_entry *cover = obj_get_by_oid(obj->vob, &obj->oid, 1);
    if (cover != nullptr) {
        if (cover->cover_obj != nullptr) {
            cover_error(obj, obj->vob, cover->dbid, "cover in use");
            obj_free(cover);
            return kInternal;
        }
        cover->cover_obj = obj;
        obj->cover_obj = cover;
        return 0;
    }
    uint32_t vob_dbid = 0, dbid = 0, generation = 0;
    tbs_fstat_db_t fstat;
    std::memset(&fstat, 0, sizeof fstat);
    vob_mtype_t mtype = 0;
    int rc = vob_record(obj->vob, &vob_dbid);
    if (rc != 0) return rc;
    if (vob_dbid == 0) return 0; // nothing of the VOB in the view database
    rc = tarn_db_oid2dbid(vob_dbid, &obj->oid, &dbid, &generation, &fstat, &mtype);
    if (rc == kAbsent) return 0;
    if (rc != 0) return rc;
    if (mtype == obj->mtype) {
        rc = locate_cover_set(obj, dbid, generation);
        if (rc == 0 && fstat.type != 0) fstat_cache_update_obj(obj->cover_obj, &fstat);
        return rc;
    }
    if (!ns_mtype_is_view_private(mtype))
        ns_error(NS_M_UNEXPECTED_MTYPE, static_cast<long>(mtype), tarn_dbid2str(obj->vob, dbid));
    return 0;
}

void locate_cache_update(view_vob *vob, uint32_t dbid, const tbs_fstat_db_t *fstat)
{
    NS_ASSERT_LOCKED();
    obj_entry *obj = vob != nullptr ? obj_get(vob, dbid) : nullptr;
    if (obj == nullptr) {
        if (vob != nullptr) fstat_update_lvut(vob, nullptr, 2);
        return;
    }
    if (fstat != nullptr) {
        fstat_cache_update_obj(obj, fstat);
        obj_free(obj);
    } else {
        obj_flush(obj);
    }
}

void locate_invalidate_oid(view_vob *vob, const tbs_oid_t *oid, int flush)
{
    NS_ASSERT_LOCKED();
    if (!flush) {
        obj_entry *obj = obj_get_by_oid(vob, oid, 0);
        if (obj != nullptr) {
            fstat_flush(obj);
            obj_free(obj);
        }
        return;
    }
    obj_flush_oid(vob, oid);
}

void locate_event_flush(view_vob *vob, uint32_t dbid)
{
    NS_ASSERT_LOCKED();
    ns_trace(2, NS_M_FLUSH_OBJ, tarn_dbid2str(vob, dbid));
    obj_entry *obj = obj_get(vob, dbid);
    if (obj != nullptr)
        obj_flush(obj);
    else
        fstat_update_lvut(vob, nullptr, 2);
}

void locate_event_flush_oid(view_vob *vob, const tbs_oid_t *oid)
{
    NS_ASSERT_LOCKED();
    ns_trace(2, NS_M_FLUSH_OBJ_OID, tarn_oid2str(vob, oid));
    obj_entry *obj = obj_get_by_oid(vob, oid, 0);
    if (obj == nullptr) {
        fstat_update_lvut(vob, nullptr, 2);
        return;
    }
    obj_free(obj);
    obj_flush_oid(vob, oid);
}

int locate_invalidate(view_invalidate_type type, const tbs_oid_t *vob_oid, const tbs_oid_t *oid, const char *leaf,
                      bool also_metadata)
{
    ns_lock_guard guard;
    if (type == 1) {
        ns_trace(1, NS_M_INVAL_VIEW);
        cache_flush();
        return 0;
    }
    if (type < 2 || type > 4 || vob_oid == nullptr || (type >= 3 && oid == nullptr) ||
        (type == 4 && leaf == nullptr))
        return kInvalid;
    tbs_uuid_t uuid;
    tbs_oid_to_uuid(vob_oid, &uuid);
    view_vob *vob = vob_find_cached(&uuid);
    char ubuf[TBS_UUID_STR_SIZE], obuf[TBS_UUID_STR_SIZE];
    int rc = 0;
    switch (type) {
    case 2:
        ns_trace(1, NS_M_INVAL_VOB, vob_text(&uuid, vob, ubuf));
        vob_flush_vob_uuid(&uuid);
        break;
    case 3:
        if (also_metadata) rc = ns_sync_invalidate_obj(&uuid, oid) == 0 ? 0 : kSubsystem;
        ns_trace(1, NS_M_INVAL_OBJ, vob_text(&uuid, vob, ubuf), tbs_oid_to_str(oid, obuf));
        if (vob != nullptr) {
            locate_invalidate_oid(vob, oid, 1);
            lookup_invalidate_not_found(vob);
        }
        break;
    default: {
        if (also_metadata) {
            int s = ns_sync_invalidate_name(&uuid, oid, leaf);
            // Nothing held about the name or its directory: nothing to drop.
            rc = s == 0 || s == kSyncAbsent || s == kSyncUnknown ? 0 : kSubsystem;
        }
        ns_trace(1, NS_M_INVAL_NAME, vob_text(&uuid, vob, ubuf), tbs_oid_to_str(oid, obuf), leaf);
        if (vob != nullptr) lookup_invalidate_oid(vob, oid, leaf);
        break;
    }
    }
    // The caches are dropped even when the view database could not be
    // told; its failure is still the answer.
    return rc;
}
