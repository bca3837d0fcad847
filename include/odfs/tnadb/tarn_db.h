/* The view database's object API: lookups and changes of the view's objects,
 * directory entries, hijacks and VOB records, each in one view-database
 * transaction of its own (never called inside another), keeping the
 * name-space caches in step through the callbacks of ns/tnagent_ns.h.
 * Every call returns 0 or a tbs status and prints its own failure (row of
 * the tnagent_db_utls catalogue) unless the status is one of its quiet ones. */
#ifndef ODFS_TNADB_TARN_DB_H
#define ODFS_TNADB_TARN_DB_H

#include <cstdint>
#include <string>
#include <vector>

#include "ns/tnagent_ns.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/xdr/view_xdr.h"

/* One file found by the finds. */
struct tnagent_hijack_co_info {
    tbs_uuid_t vob_uuid;   /* the VOB's replica uuid */
    tbs_oid_t oid;         /* the VOB directory that holds (or is nearest above) the file */
    std::string pathname;  /* leaf name, or the path below that directory joined by "/" */
};

/* An object of the view's own, found to be carried into a new database: a
   view-private file of any kind (fstat.type), or a hijack mark without a
   file. */
struct tnagent_own_file {
    tnagent_hijack_co_info where;
    bool is_file;          /* false: a hijack mark alone */
    std::string container; /* below the container root; empty when never written or none */
    std::string link;      /* a symbolic link's target */
    uint32_t object = 0;   /* the object's record: the names of one file share it */
    tbs_fstat_db_t fstat;
    bool damaged = false;  /* its record reads but is no sound one: fstat as it reads */
};

/* Lookups. */
int tarn_db_lookup(obj_entry *dir, const char *name, uint32_t *dbid, uint32_t *state);
int tarn_db_dbid2oid(uint32_t dbid, uint32_t *generation, tbs_oid_t *oid, tbs_fstat_db_t *fstat, vob_mtype_t *mtype,
                     uint32_t *vob_dbid);
int tarn_db_oid2dbid(uint32_t vob_dbid, const tbs_oid_t *oid, uint32_t *dbid, uint32_t *generation,
                     tbs_fstat_db_t *fstat, vob_mtype_t *mtype);
int tarn_db_find_parent(obj_entry *obj, uint32_t *parent_dbid, char *name);
int tarn_db_cltxt_name(obj_entry *obj, uint32_t size, char *path);
int tarn_db_readlink(obj_entry *obj, uint32_t size, char *text);
int tarn_db_dir_empty(obj_entry *dir);
int tarn_db_readdir(obj_entry *dir, uint32_t cookie, view_db_readdir_entry *buf, uint32_t size, uint32_t *used,
                    int *eof);
int tarn_db_inventory(uint32_t after, const tbs_uuid_t *vob, const tbs_oid_t *dir_oid, uint32_t filter, uint32_t size,
                      view_inv_entry *buf, uint32_t *last, uint32_t *used, int *end);
int tarn_db_inventory_vobs(uint32_t after, uint32_t select, uint32_t count, tbs_uuid_t *uuids, uint32_t *found,
                           uint32_t *last, int *end);

/* Hijacks and entry states. */
int tarn_db_hijack_set(obj_entry *dir, const char *name, const view_vstat_t *vstat);
int tarn_db_unhijack(obj_entry *dir, const char *name);
int tarn_db_hijack_get(obj_entry *dir, const char *name, view_vstat_t *vstat);
int tarn_db_remove_hijack(obj_entry *obj, const char *name);
int tarn_db_state_set(obj_entry *dir, const char *name, uint32_t state);

/* Finds. */
int tarn_db_find_hijacks(std::vector<tnagent_hijack_co_info> &out);
int tarn_db_find_privates(const tbs_uuid_t *vob, std::vector<tnagent_hijack_co_info> &out, int which);
int tarn_db_has_hijacks(bool *any);
/* The view's own files (tna_db_find_own_files). */
int tarn_db_find_own_files(std::vector<tnagent_own_file> &out, uint32_t *unread);
/* An object of the view's own whose records could not be read, named as
   far as the surviving name records go: where.pathname is below the VOB
   directory where.oid when anchored, else below a directory whose records
   are lost (where.oid null); where.vob_uuid is null when the VOB is not
   known. */
struct tnagent_unread_own {
    tnagent_hijack_co_info where;
    bool anchored = false;
};
/* Each entry tarn_db_find_own_files counts as unread and whose name can
   still be read. Only for a damaged database: it walks every name record. */
int tarn_db_name_unread_own(std::vector<tnagent_unread_own> &out);
/* Checked-out elements: (VOB uuid, parent directory element oid, leaf name),
   or (VOB uuid, null oid, "RootDir") for a VOB root. */
int tarn_db_find_checkouts(std::vector<tnagent_hijack_co_info> &out);
int tarn_db_has_checkouts(bool *any);
/* A checked-out directory as the records themselves give it: the path below
   its VOB's root ("" for the root) and the version checked out. */
struct tnagent_walked_checkout {
    tbs_uuid_t vob_uuid;
    std::string path;
    tbs_oid_t version;
};
/* The checked-out directories, found by a walk of the element records and
   their names rather than through the keys, which damage may take. A
   checked-out directory whose path the records do not give is counted in
   *unread. */
int tarn_db_walk_dir_checkouts(std::vector<tnagent_walked_checkout> &out, uint32_t *unread);

/* Attributes, oids and meta-types. */
int tarn_db_setattr(obj_entry *obj, const view_set_attr_t *attr);
/* Applies the change to fstat; *changed tells whether anything changed. */
void tarn_db_apply_set_attr(tbs_fstat_db_t *fstat, const view_set_attr_t *attr, int *changed);
int tarn_db_choid(view_build_rec *build, obj_entry *obj, const tbs_oid_t *oid);
int tarn_db_set_mtype(obj_entry *obj, vob_mtype_t mtype);
int tarn_db_dos_to_unshareable(const uint32_t *dbids, uint32_t count);

/* VOB records. */
int tarn_db_vob_create(view_vob *vob);
int tarn_db_vob_update(view_vob *vob);
int tarn_db_vob_read(const tbs_uuid_t *uuid, uint32_t host_size, char *host, uint32_t path_size, char *path,
                     uint32_t *dbid);
int tarn_db_vob_lookup(const tbs_uuid_t *uuid, uint32_t *dbid);
int tarn_db_vob_set_setwork(view_vob *vob, int on);
int tarn_db_vob_set_hlink(view_vob *vob, int on);
int tarn_db_vob_delete(const tbs_uuid_t *uuid);

/* Objects and names. */
obj_entry *tarn_db_cover_obj(int *status, obj_entry *obj);
obj_entry *tarn_db_create(view_build_rec *build, obj_entry *dir, const char *name, const tbs_oid_t *oid,
                          const view_set_attr_t *attr, uint32_t state, int derived, const char *text, int *status);
int tarn_db_link(view_build_rec *build, obj_entry *dir, const char *name, obj_entry *obj, uint32_t state);
int tarn_db_unlink(view_build_rec *build, obj_entry *dir, const char *name, uint32_t state);
int tarn_db_rename_unique(obj_entry *dir, const char *name, const char *suffix, char *new_name);
int tarn_db_adopt(view_build_rec *build, obj_entry *dir, obj_entry *elem_dir, const char *name, uint32_t *state);
int tarn_db_delete(obj_entry *obj);
int tarn_db_recover_object(const tbs_uuid_t *vob, const tbs_oid_t *dir_oid, const char *name, uint32_t flag,
                           char *new_name);

/* Removes one directory entry and, with its last link, the object. */
int tarn_db_unlink_entry(view_build_rec *build, const char *name, obj_entry *dir, unsigned flags,
                         int own_transaction);
/* The same inside the caller's write transaction (own_transaction 0) or in
   its own: dir_time is the directory's cached modification time that the
   caller fetched before its transaction (null: none), used when dir is no
   view object. tarn_db_unlink_entry fetches it itself only with
   own_transaction set, and otherwise takes what the cache holds. */
int tarn_db_unlink_entry_at(view_build_rec *build, const char *name, obj_entry *dir, unsigned flags,
                            int own_transaction, const ks_timeval_t *dir_time);
/* Inside a write transaction: disposes of the inode's container and the
   inode. Files change only once the transaction has committed: a container
   file's inode is kept stranded (the scrubber's to finish) until then, and
   is deleted after its file is gone; container directories are removed, and
   with lost_found_name (at least 1024 bytes, valid until the commit
   returns) files moved into ".s/lost+found", after the commit as well. The
   name the file will get is written at once; a move that fails empties it.
   An abort or a failed commit leaves object and file as they were (and
   empties the name). */
int tarn_db_remove_container_of(char *lost_found_name, view_build_rec *build, uint32_t dbid, uint32_t ftype,
                                int lost_found_flags);

/* Message texts: each keeps its result until the next call on this thread. */
const char *tarn_oid2str(view_vob *vob, const tbs_oid_t *oid);
const char *tarn_dbid2str(view_vob *vob, uint32_t dbid);
const char *obj_2str(obj_entry *obj);

/* The library's banner "%-*s %s (%s)\n" (width 33). */
void libtarn_agent_db_print_verid(void);
void libtarn_agent_db_sprint_verid(char *buf, size_t size);

#endif
