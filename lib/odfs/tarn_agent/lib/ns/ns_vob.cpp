// The VOB cache: one view_vob per VOB the view has touched, newest first,
// filled from the view database's record of the VOB and the mounted-VOB
// table; and the name-space service's VOB error messages.
#include "ns_vob.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "ks/pfm.h"
#include "ns_fstat.h"
#include "ns_lookup.h"
#include "ns_msgs.h"
#include "ns_mutex.h"
#include "ns_obj.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tnadb/tarn_db.h"
#include "tbs/tbs_status.h"

namespace {

// Room for the host and the path of a VOB's record.
const uint32_t kRecordTextSize = 1024;

view_vob *vob_list;

const char *text(const char *s) { return s != nullptr ? s : ""; }

// Replaces one of the record's strings; false (reported) without memory.
bool set_text(char **field, const char *value)
{
    char *copy = strdup(value);
    if (copy == nullptr) {
        ns_error(NS_M_NO_MEMORY);
        return false;
    }
    free(*field);
    *field = copy;
    return true;
}

// Reads the VOB's record: host and path from the view database (absent
// there: success with database id 0), its name from the mounted VOBs.
int read_record(view_vob *vob)
{
    char host[kRecordTextSize] = "";
    char path[kRecordTextSize] = "";
    uint32_t dbid = 0;
    int rc = tarn_db_vob_read(&vob->replica_uuid, sizeof host, host, sizeof path, path, &dbid);
    if (rc != 0 && rc != 1002) return 1016;
    std::string name = TNAgent_Config::getInstance()->get_mount_info(vob->replica_uuid).tag;
    if (!set_text(&vob->name, name.c_str())) return 1008;
    if (rc == 1002) {
        vob->dbid = 0;
        return 0;
    }
    if (!set_text(&vob->host, host) || !set_text(&vob->path, path)) return 1008;
    vob->dbid = dbid;
    return 0;
}

void unlink_vob(view_vob *vob)
{
    for (view_vob **p = &vob_list; *p != nullptr; p = &(*p)->next) {
        if (*p == vob) {
            *p = vob->next;
            vob->next = nullptr;
            return;
        }
    }
}

// Blocks on a VOB's allocation list are chained through their first word.
void free_alloc_list(view_vob *vob)
{
    void *block = vob->alloc_list;
    while (block != nullptr) {
        void *next = *static_cast<void **>(block);
        free(block);
        block = next;
    }
    vob->alloc_list = nullptr;
}

// Frees the record once no cached entry points at it. A flush frees only
// the entries nobody else holds: while a caller holds one, the record stays
// cached, unread (the next vob_find reads it again), and goes at a later
// destroy. False when it stayed.
bool destroy(view_vob *vob)
{
    if (vob->cached_objects != 0) cache_flush_vob(vob);
    if (vob->cached_objects != 0 || vob->root_elem != nullptr || vob->not_found != nullptr) {
        vob->dbid = 0;
        vob->flushed = 1;
        return false;
    }
    unlink_vob(vob);
    free(vob->host);
    free(vob->path);
    free(vob->name);
    free_alloc_list(vob);
    free(vob);
    return true;
}

// A cached record whose record is not read yet reads it; one that fails is
// destroyed so that no half-made record stays cached.
view_vob *use_cached(view_vob *vob, int *status)
{
    if (vob->dbid == 0) {
        int rc = read_record(vob);
        if (rc != 0) {
            destroy(vob);
            *status = rc;
            return nullptr;
        }
    }
    vob->in_use = 1;
    *status = 0;
    return vob;
}

int print_error(view_vob *vob, const char *op, const char *object, int status)
{
    if (status == 1019 || status == 1020 || status == 1078) return status;
    const char *name = vob != nullptr ? text(vob->name) : "";
    const char *host = vob != nullptr ? text(vob->host) : "";
    const char *path = vob != nullptr ? text(vob->path) : "";
    const char *why = tbs_strerror(status);
    op = text(op);
    if (strcmp(op, "vob_ver_construct_cltxt") == 0) {
        if (object != nullptr) ns_error(NS_M_CLTXT_OBJ, object, name, why);
        else ns_error(NS_M_CLTXT, name, why);
    } else if (strcmp(op, "vob_ver_construct_cltxt_pname") == 0) {
        ns_error(NS_M_CLTXT_PNAME, text(object), name, why);
    } else if (object != nullptr) {
        ns_error(NS_M_VOB_ERROR_OBJ, name, op, object, why, path, host);
    } else {
        ns_error(NS_M_VOB_ERROR, name, op, why, path, host);
    }
    return status == 1001 ? 1009 : status;
}

} // namespace

view_vob *vob_find_cached(const tbs_uuid_t *uuid)
{
    NS_ASSERT_LOCKED();
    for (view_vob *vob = vob_list; vob != nullptr; vob = vob->next)
        if (tbs_uuid_eq(&vob->replica_uuid, uuid)) return vob;
    return nullptr;
}

view_vob *vob_find(const tbs_uuid_t *uuid, int *status)
{
    NS_ASSERT_LOCKED();
    view_vob *vob = vob_find_cached(uuid);
    if (vob != nullptr) return use_cached(vob, status);
    // Only a VOB the view database knows gets a record.
    char host[kRecordTextSize], path[kRecordTextSize];
    uint32_t dbid = 0;
    if (tarn_db_vob_read(uuid, sizeof host, host, sizeof path, path, &dbid) != 0) {
        *status = 1016;
        return nullptr;
    }
    return vob_create(uuid, status);
}

view_vob *vob_create(const tbs_uuid_t *uuid, int *status)
{
    NS_ASSERT_LOCKED();
    view_vob *vob = vob_find_cached(uuid);
    if (vob != nullptr) return use_cached(vob, status);
    vob = static_cast<view_vob *>(calloc(1, sizeof(view_vob)));
    if (vob == nullptr) {
        ns_error(NS_M_NO_MEMORY);
        *status = 1008;
        return nullptr;
    }
    vob->replica_uuid = *uuid;
    vob->generation = 0xFFFFFFFFu;
    vob->host = strdup("");
    vob->path = strdup("");
    vob->name = strdup("");
    vob->next = vob_list;
    vob_list = vob;
    if (vob->host == nullptr || vob->path == nullptr || vob->name == nullptr) {
        ns_error(NS_M_NO_MEMORY);
        destroy(vob);
        *status = 1008;
        return nullptr;
    }
    fstat_update_lvut(vob, nullptr, 2);
    int rc = read_record(vob);
    if (rc != 0) {
        destroy(vob);
        *status = rc;
        return nullptr;
    }
    vob->in_use = 1;
    *status = 0;
    return vob;
}

int vob_find_oid(const tbs_oid_t *vob_oid, tbs_uuid_t *uuid)
{
    NS_ASSERT_LOCKED();
    // Records whose oid is not known yet hold the null oid: it names none.
    if (tbs_oid_eq(vob_oid, &TBS_OID_NULL)) return 1016;
    for (view_vob *vob = vob_list; vob != nullptr; vob = vob->next) {
        if (tbs_oid_eq(&vob->vob_oid, vob_oid)) {
            *uuid = vob->replica_uuid;
            return 0;
        }
    }
    return 1016;
}

void vob_flush_vob_uuid(const tbs_uuid_t *uuid)
{
    NS_ASSERT_LOCKED();
    view_vob *vob = vob_find_cached(uuid);
    if (vob != nullptr) cache_flush_vob(vob);
}

void vob_cache_flush(void)
{
    NS_ASSERT_LOCKED();
    for (view_vob *vob = vob_list; vob != nullptr; vob = vob->next) {
        vob->flushed = 1;
        cache_flush_vob(vob);
        vob->dbid = 0; // the next vob_find reads the record again
    }
}

void vob_cache_destroy_all(void)
{
    NS_ASSERT_LOCKED();
    for (view_vob *vob = vob_list, *next; vob != nullptr; vob = next) {
        next = vob->next;
        (void)destroy(vob);
    }
}

int vob_print_error(view_vob *vob, const char *op, const char *object, int status)
{
    NS_ASSERT_LOCKED();
    return print_error(vob, op, object, status);
}

int vob_print_error_dbid(view_vob *vob, const char *op, uint32_t dbid, int status)
{
    NS_ASSERT_LOCKED();
    char object[11];
    snprintf(object, sizeof object, "0x%lX", (unsigned long)dbid);
    return print_error(vob, op, object, status);
}

int vob_print_error_dirname(view_vob *vob, const char *op, uint32_t dbid, const char *leaf, int status)
{
    NS_ASSERT_LOCKED();
    char object[269];
    snprintf(object, sizeof object, "0x%lX->%s", (unsigned long)dbid, text(leaf));
    return print_error(vob, op, object, status);
}

int vob_print_error_oid(view_vob *vob, const char *op, const tbs_oid_t *oid, int status)
{
    NS_ASSERT_LOCKED();
    char object[TBS_UUID_STR_SIZE];
    tbs_oid_to_str(oid, object);
    return print_error(vob, op, object, status);
}

void print_vob_enoents(FILE *out)
{
    NS_ASSERT_LOCKED();
    for (view_vob *vob = vob_list; vob != nullptr; vob = vob->next) print_enoents(out, vob);
}

void vob_for_each(void (*fn)(view_vob *vob, void *arg), void *arg)
{
    NS_ASSERT_LOCKED();
    for (view_vob *vob = vob_list, *next; vob != nullptr; vob = next) {
        next = vob->next;
        fn(vob, arg);
    }
}
