/* What the name-space service asks of the view synchronisation: object
 * metadata, remote name lookups, root binding, remote directory listings,
 * invalidation of the view database's knowledge, and the database ids of VOB
 * objects. The name-space service never links the view synchronisation: the
 * latter installs its table at start-up (tests install a fake). An entry not
 * installed answers 1001.
 *
 * Statuses are the view synchronisation's own (agent statuses: 0 success,
 * 20002 absent, others failures); the callers in the name-space service map
 * them. Every call is made under the name-space mutex, never inside a
 * view-database transaction. */
#ifndef NS_NS_SYNC_H
#define NS_NS_SYNC_H

#include <stdint.h>

#include <string>
#include <vector>

#include "odfs/xdr/tarn_xdr.h"
#include "tbs/tbs_uuid.h"

class TNAgent_LYRA_Ioctl;

/* One name of a remote directory listing. */
struct ns_sync_dirent {
    uint32_t dbid;   /* the named object's database id */
    uint32_t cookie; /* position in the listing, 3 .. 0x3FFFFFFF: a read resumes after
                        ".." at cookie 2 */
    std::string name;
};

struct ns_sync_ops {
    /* Attributes, mtype, oids and checked-out flag of the VOB object *dbid;
       *elem_dbid receives its element's database id (0 when unknown). */
    int (*metadata)(const tbs_uuid_t *vob, uint32_t *dbid, uint32_t *elem_dbid, tarn_vstat_t *out);
    /* The object that name selects in the directory version *dir_dbid (of
       element *dir_elem_dbid, 0 when unknown): its element's and its own
       database id and its record; 20002 when the name does not exist. */
    int (*lookup_obj)(const tbs_uuid_t *vob, uint32_t *dir_dbid, uint32_t *dir_elem_dbid, const char *name,
                      uint32_t *elem_dbid, uint32_t *obj_dbid, tarn_vstat_t *out);
    /* The VOB's root directory element and the version selected for it. */
    int (*bindroot)(const tbs_uuid_t *vob, uint32_t *elem_dbid, uint32_t *root_dbid, tarn_vstat_t *out);
    /* Every name of the directory version *dir_dbid, in cookie order. */
    int (*readdir_obj)(const tbs_uuid_t *vob, uint32_t *dir_dbid, std::vector<ns_sync_dirent> *out);
    /* Marks the view database's record of the object stale. */
    void (*invalidate_obj)(const tbs_uuid_t *vob, const tbs_oid_t *oid);
    /* Marks one name of a directory not validated. */
    int (*invalidate_name)(const tbs_uuid_t *vob, const tbs_oid_t *dir_oid, const char *name);
    /* Database id of a VOB object by oid: any object, or its element. */
    int (*obj_oid_to_dbid)(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid);
    int (*elem_oid_to_dbid)(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid);

    /* The entry of name in the directory version dir_dbid as the view
       database holds it: the object's database id and mtype; 1002 no such
       name, 1033 an entry older than the view's generation. */
    int (*version_lookup)(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name, uint32_t *dbid,
                          vob_mtype_t *mtype);
    /* The attributes record of the version dbid as the view database holds
       it (element oid, own oid, attributes). */
    int (*version_vstat)(const tbs_uuid_t *vob, uint32_t dbid, tarn_vstat_t *out);
    /* The checked-out version oid of the element elem_dbid. */
    int (*elem_co_ver_oid)(const tbs_uuid_t *vob, uint32_t elem_dbid, tbs_oid_t *out);
    /* Database id and mtype of a VOB object by oid; the null oid gives id 0
       and mtype 0. */
    int (*obj_oid_to_dbid_mtype)(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid, vob_mtype_t *mtype);
    /* Invalidates an object (of the driver's invalidation kind) or a name of
       a directory in the targets selected: the name-space caches, the
       driver (through ioctl, which the caller made for the served view) and
       the view database. */
    int (*view_inval_obj)(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t *vob, const tbs_oid_t *oid, int kind,
                          bool caches, bool driver, bool database);
    int (*view_inval_name)(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t *vob, const tbs_oid_t *dir_oid,
                           const char *name, bool caches, bool driver, bool database);
    /* Makes sure the cleartext of the version ver_dbid is in the cache
       directory (fetching it when needed) and gives its path relative to
       that directory. */
    int (*getcleartext)(const tbs_uuid_t *vob, uint32_t ver_dbid, const char *cache_dir, std::string *rel_path);
};

/* How often a reader of the view database or of the server takes a name
   again when what it read changed before it was done: the name's version
   replaced between two reads, or an answer asked before an update began.
   Past that the name is changing faster than it can be read. */
constexpr int NS_SYNC_LOOKUPS_OF_A_CHANGING_NAME = 8;

/* Installs the table (null: every entry answers 1001 again). The table must
   outlive its installation. */
void ns_sync_install(const ns_sync_ops *ops);
/* The table installed, or null (a test wraps entries of the real one). */
const ns_sync_ops *ns_sync_installed(void);

/* The calls, each answering 1001 while its entry is not installed. */
int ns_sync_metadata(const tbs_uuid_t *vob, uint32_t *dbid, uint32_t *elem_dbid, tarn_vstat_t *out);
int ns_sync_lookup_obj(const tbs_uuid_t *vob, uint32_t *dir_dbid, uint32_t *dir_elem_dbid, const char *name,
                       uint32_t *elem_dbid, uint32_t *obj_dbid, tarn_vstat_t *out);
int ns_sync_bindroot(const tbs_uuid_t *vob, uint32_t *elem_dbid, uint32_t *root_dbid, tarn_vstat_t *out);
int ns_sync_readdir_obj(const tbs_uuid_t *vob, uint32_t *dir_dbid, std::vector<ns_sync_dirent> *out);
int ns_sync_invalidate_obj(const tbs_uuid_t *vob, const tbs_oid_t *oid);
int ns_sync_invalidate_name(const tbs_uuid_t *vob, const tbs_oid_t *dir_oid, const char *name);
int ns_sync_obj_oid_to_dbid(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid);
int ns_sync_elem_oid_to_dbid(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid);
int ns_sync_version_lookup(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name, uint32_t *dbid,
                           vob_mtype_t *mtype);
int ns_sync_version_vstat(const tbs_uuid_t *vob, uint32_t dbid, tarn_vstat_t *out);
int ns_sync_elem_co_ver_oid(const tbs_uuid_t *vob, uint32_t elem_dbid, tbs_oid_t *out);
int ns_sync_obj_oid_to_dbid_mtype(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid, vob_mtype_t *mtype);
int ns_sync_view_inval_obj(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t *vob, const tbs_oid_t *oid, int kind,
                           bool caches, bool driver, bool database);
int ns_sync_view_inval_name(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t *vob, const tbs_oid_t *dir_oid,
                            const char *name, bool caches, bool driver, bool database);
/* Not installed: 1015 (the contents cannot be served). */
int ns_sync_getcleartext(const tbs_uuid_t *vob, uint32_t ver_dbid, const char *cache_dir, std::string *rel_path);

#endif
