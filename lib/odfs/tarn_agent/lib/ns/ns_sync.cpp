// The table of view-synchronisation calls and the calls through it.
#include "ns/ns_sync.h"

#include <atomic>

namespace {

// Forwards view-synchronisation calls through a table of function pointers installed at run time,
// so this code does not name the functions that do the work. A call loads the shared table pointer
// once, checks the table and the entry it needs, then hands its arguments on unchanged. With no
// table or a null entry it returns a fixed status and leaves the outputs untouched, so a partly
// filled table is usable. Installation has to come before the first call that must succeed.
const int kNotInstalled = 1001;
// Null until a table is installed. Only the pointer is kept, so the table must stay alive for as
// long as calls may still use it.
std::atomic<const ns_sync_ops *> g_ops{nullptr};

// The acquire load pairs with the release store in ns_sync_install: a thread that sees the new
// pointer also sees the entries filled in before it was installed.
const ns_sync_ops *ops() { return g_ops.load(std::memory_order_acquire); }

} // namespace

// Installing again replaces the table for later calls, and null takes it away. A call that already
// loaded the old pointer carries on with it, so the old table cannot be freed at once.
void ns_sync_install(const ns_sync_ops *table) { g_ops.store(table, std::memory_order_release); }

const ns_sync_ops *ns_sync_installed(void) { return ops(); }

int ns_sync_metadata(const tbs_uuid_t *vob, uint32_t *dbid, uint32_t *elem_dbid, tarn_vstat_t *out)
{
    // One load into a local keeps the null checks and the call on the same table even if another
    // is installed in between.
    const ns_sync_ops *t = ops();
    return t != nullptr && t->metadata != nullptr ? t->metadata(vob, dbid, elem_dbid, out) : kNotInstalled;
}

int ns_sync_lookup_obj(const tbs_uuid_t *vob, uint32_t *dir_dbid, uint32_t *dir_elem_dbid, const char *name,
                       uint32_t *elem_dbid, uint32_t *obj_dbid, tarn_vstat_t *out)
{
    const ns_sync_ops *t = ops();
    return t != nullptr && t->lookup_obj != nullptr
               ? t->lookup_obj(vob, dir_dbid, dir_elem_dbid, name, elem_dbid, obj_dbid, out)
               : kNotInstalled;
}

int ns_sync_bindroot(const tbs_uuid_t *vob, uint32_t *elem_dbid, uint32_t *root_dbid, tarn_vstat_t *out)
{
    const ns_sync_ops *t = ops();
    return t != nullptr && t->bindroot != nullptr ? t->bindroot(vob, elem_dbid, root_dbid, out) : kNotInstalled;
}

int ns_sync_readdir_obj(const tbs_uuid_t *vob, uint32_t *dir_dbid, std::vector<ns_sync_dirent> *out)
{
    const ns_sync_ops *t = ops();
    return t != nullptr && t->readdir_obj != nullptr ? t->readdir_obj(vob, dir_dbid, out) : kNotInstalled;
}

int ns_sync_invalidate_obj(const tbs_uuid_t *vob, const tbs_oid_t *oid)
{
    const ns_sync_ops *t = ops();
    if (t == nullptr || t->invalidate_obj == nullptr) return kNotInstalled;
    // No result of the entry is passed on: the 0 below tells the caller only that the call was
    // made.
    t->invalidate_obj(vob, oid);
    return 0;
}

int ns_sync_invalidate_name(const tbs_uuid_t *vob, const tbs_oid_t *dir_oid, const char *name)
{
    const ns_sync_ops *t = ops();
    return t != nullptr && t->invalidate_name != nullptr ? t->invalidate_name(vob, dir_oid, name) : kNotInstalled;
}

int ns_sync_obj_oid_to_dbid(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid)
{
    const ns_sync_ops *t = ops();
    return t != nullptr && t->obj_oid_to_dbid != nullptr ? t->obj_oid_to_dbid(vob, oid, dbid) : kNotInstalled;
}

int ns_sync_elem_oid_to_dbid(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid)
{
    const ns_sync_ops *t = ops();
    return t != nullptr && t->elem_oid_to_dbid != nullptr ? t->elem_oid_to_dbid(vob, oid, dbid) : kNotInstalled;
}

int ns_sync_version_lookup(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name, uint32_t *dbid,
                           vob_mtype_t *mtype)
{
    const ns_sync_ops *t = ops();
    return t != nullptr && t->version_lookup != nullptr ? t->version_lookup(vob, dir_dbid, name, dbid, mtype)
                                                        : kNotInstalled;
}

int ns_sync_version_vstat(const tbs_uuid_t *vob, uint32_t dbid, tarn_vstat_t *out)
{
    const ns_sync_ops *t = ops();
    return t != nullptr && t->version_vstat != nullptr ? t->version_vstat(vob, dbid, out) : kNotInstalled;
}

int ns_sync_elem_co_ver_oid(const tbs_uuid_t *vob, uint32_t elem_dbid, tbs_oid_t *out)
{
    const ns_sync_ops *t = ops();
    return t != nullptr && t->elem_co_ver_oid != nullptr ? t->elem_co_ver_oid(vob, elem_dbid, out) : kNotInstalled;
}

int ns_sync_obj_oid_to_dbid_mtype(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid, vob_mtype_t *mtype)
{
    const ns_sync_ops *t = ops();
    return t != nullptr && t->obj_oid_to_dbid_mtype != nullptr ? t->obj_oid_to_dbid_mtype(vob, oid, dbid, mtype)
                                                               : kNotInstalled;
}

int ns_sync_view_inval_obj(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t *vob, const tbs_oid_t *oid, int kind,
                           bool caches, bool driver, bool database)
{
    const ns_sync_ops *t = ops();
    return t != nullptr && t->view_inval_obj != nullptr
               ? t->view_inval_obj(ioctl, vob, oid, kind, caches, driver, database)
               : kNotInstalled;
}

int ns_sync_view_inval_name(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t *vob, const tbs_oid_t *dir_oid,
                            const char *name, bool caches, bool driver, bool database)
{
    const ns_sync_ops *t = ops();
    return t != nullptr && t->view_inval_name != nullptr
               ? t->view_inval_name(ioctl, vob, dir_oid, name, caches, driver, database)
               : kNotInstalled;
}

int ns_sync_getcleartext(const tbs_uuid_t *vob, uint32_t ver_dbid, const char *cache_dir, std::string *rel_path)
{
    // Here an absent table or entry gives 1015 instead of 1001, so the caller cannot tell it from
    // an entry that returned 1015 itself.
    const int kNoContents = 1015;
    const ns_sync_ops *t = ops();
    return t != nullptr && t->getcleartext != nullptr ? t->getcleartext(vob, ver_dbid, cache_dir, rel_path)
                                                      : kNoContents;
}
