// The dump program's stand-ins for the name-space caches that the view
// database calls back into. The dump program has no name space: these keep
// the book of the caller's own obj_entry records, do nothing, or fail.
#include <mutex>

#include "ks/credutl.h"
#include "ks/pfm.h"
#include "ns/tnagent_ns.h"

namespace {

const int kNotSupported = 1001;
// Accounted size of one cached object.
const uint32_t kObjSize = 100;
const uint16_t kReferencedBit = 0x2;

// Size of the entries nobody references any more (nothing is ever freed).
uint32_t g_zero_ref_size = 0;

std::mutex g_creds_mutex;
bool g_creds_set = false;
credutl_sid_credentials_t g_creds;

} // namespace

const credutl_sid_credentials_t *tnagent_my_creds(void)
{
    std::lock_guard<std::mutex> hold(g_creds_mutex);
    // Filled once, as the agent does; a failed read is tried again next time.
    if (!g_creds_set) g_creds_set = credutl_get_sid_credentials(&g_creds) == 0;
    return &g_creds;
}

void fstat_set_my_creds(tbs_fstat_db_t *fstat)
{
    credutl_sid_credentials_t c;
    if (credutl_get_sid_credentials(&c) != 0) return;
    fstat->usid = c.user;
    fstat->gsid = c.group;
}

void fstat_cache_update_obj(obj_entry *, const tbs_fstat_db_t *) {}

int fstat_get(obj_entry *) { return kNotSupported; }

const tbs_fstat_db_t *fstat_cached(obj_entry *) { return nullptr; }

obj_entry *locate_activate_view_obj(view_vob *, uint32_t, const tbs_oid_t *, vob_mtype_t, uint32_t,
                                    const tbs_fstat_db_t *, int *)
{
    return nullptr;
}

void locate_cache_update(view_vob *, uint32_t, const tbs_fstat_db_t *) {}

int locate_cover_set(obj_entry *, uint32_t, uint32_t) { return kNotSupported; }

void lookup_invalidate(obj_entry *, const char *) {}

void lookup_view_add(int, int, const char *, obj_entry *, const char *, obj_entry *, uint32_t, uint32_t, uint32_t) {}

void lookup_view_rm(obj_entry *, const char *, unsigned) {}

obj_entry *obj_2elem(obj_entry *obj)
{
    switch (obj->otype) {
    case CACHE_ELEM_OBJ:
        return obj;
    case CACHE_VER_OBJ:
        return obj->child != nullptr ? obj->child : obj;
    case CACHE_ELEM_BOUND_OBJ:
        return obj->child;
    default:
        pfm_assert_fail("obj_2elem: no element for this kind of object", __FILE__, __LINE__);
        return nullptr;
    }
}

obj_entry *obj_2view_obj(obj_entry *obj)
{
    if (obj->dbid >= VIEW_DB_INODE_OFFSET) return obj;
    obj_entry *elem = obj_2elem(obj);
    return elem != nullptr ? elem->cover_obj : nullptr;
}

void obj_flush(obj_entry *) {}

void obj_free(obj_entry *obj)
{
    if (obj == nullptr) return;
    obj->flags = static_cast<uint16_t>(obj->flags | kReferencedBit);
    if (obj->ref_cnt == 0) pfm_assert_fail("obj->ref_cnt > 0", __FILE__, __LINE__);
    if (--obj->ref_cnt == 0) g_zero_ref_size += kObjSize;
}
