/* VNS objects: object records and node ids, elements and their checkout
 * state, the valid / stale / readdir-done flags, lookups by oid and by name,
 * directory listings and attribute reads.
 *
 * Every call runs inside the caller's transaction. Unless stated, `vob` is a
 * VOB handle (the VOB record's address with bit 31 set: 0 gives 1002, a
 * handle without bit 31 gives 1008, both before any record is read) and a
 * node id names the object. Statuses: 0, 1002 not found, 1008 failure or
 * wrong kind, 1033 not valid or stale, 1067 duplicate, 1084 buffer too small,
 * 1087 the address holds no VOB record. */
#ifndef ODFS_TNADB_TNAGENT_VNS_OBJ_H
#define ODFS_TNADB_TNAGENT_VNS_OBJ_H

#include <cstdint>
#include <string>
#include <vector>

#include "ks/ks_timeval.h"
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_uuid.h"
#include "tbs/tbs_xdr.h" /* vob_mtype_t */

struct tna_db_dir_ver_ent_rec;
struct tnagent_hijack_co_info;

/* One entry of a directory version: the named node id, its mtype and the
   entry record's address. */
struct tna_db_sub_ver {
    uint32_t nodeid;
    uint32_t mtype;
    uint32_t entry_dba;
};

/* One name of a directory listing: the node id to show (a version's
   element), its mtype, the position (from 3), and the name. */
struct tna_db_sub_ver_name {
    uint32_t nodeid;
    uint32_t mtype;
    uint32_t position;
    std::string name;
};

/* Object records. vob_dba is the VOB address without bit 31. */
int tna_db_create_vns_obj(const tbs_oid_t *oid, const tbs_fstat_db_t *fstat, uint32_t vob_dba, vob_mtype_t mtype,
                          uint32_t *nodeid);
int tna_db_obj_update_nodeid(uint32_t vob, uint32_t nodeid, uint32_t elem_nodeid);
int tna_db_obj_get_mtype(uint32_t vob, uint32_t nodeid, vob_mtype_t *mtype);
/* oid and fstat may be null. The fstat's link count is computed; its word
   after the size (ino) holds the element's node id. */
int tna_db_get_obj_info(vob_mtype_t *mtype, uint32_t vob_dba, uint32_t nodeid, tbs_oid_t *oid,
                        tbs_fstat_db_t *fstat);
/* The VOB record's uuid, by handle (tna_db_vob_get_uuid takes the address). */
int tna_db_vns_vob_get_uuid(uint32_t vob, tbs_uuid_t *uuid);

/* Root directories. */
int tna_db_add_vob_root_dir(uint32_t vob, uint32_t nodeid);
int tna_db_get_vob_root_dir(uint32_t vob, uint32_t *nodeid, uint32_t *gn);
/* 1 when the VOB has a root that is not stale, else 0 (errors too). */
int tna_db_vob_has_root_dir(uint32_t vob);

/* Lookups by oid. */
int tna_db_vns_ver_lookup(uint32_t vob, const tbs_oid_t *oid, uint32_t *nodeid);
int tna_db_vns_elem_lookup(uint32_t vob, const tbs_oid_t *oid, uint32_t *nodeid);
int tna_db_vns_slink_lookup(uint32_t vob, const tbs_oid_t *oid, uint32_t *nodeid);
/* By name in a directory version (0: the VOB root entry); 1033 with every
   output filled when the entry is not valid or names a stale version. The
   outputs after nodeid may be null. */
int tna_db_vns_ver_lookup_name(uint32_t vob, uint32_t parent, const char *name, uint32_t *nodeid,
                               vob_mtype_t *mtype, tbs_oid_t *scope_oid, uint32_t *scope_gn);
/* The parent of the first name of a version or link; entry and entry_dba
   (either may be null) get that name's record and address. */
int tna_db_ver_get_parent(uint32_t vob, uint32_t nodeid, uint32_t *parent, tna_db_dir_ver_ent_rec *entry,
                          uint32_t *entry_dba);
int tna_db_get_ver_scope(uint32_t vob, uint32_t nodeid, tbs_oid_t *scope_oid, uint32_t *gn);
int tna_db_get_ver_scope_oid(uint32_t vob, const tbs_oid_t *oid, tbs_oid_t *scope_oid, uint32_t *gn);

/* Elements and checkouts. */
int tna_db_create_vns_elem(uint32_t vob, const tbs_oid_t *oid, const ks_timeval_t *time,
                           const tbs_fstat_db_t *fstat, vob_mtype_t mtype, int checkedout, uint32_t *nodeid);
int tna_db_elem_get_ver(uint32_t vob, uint32_t elem, uint32_t *ver);
int tna_db_ver_get_elem(uint32_t vob, uint32_t ver, uint32_t *elem);
/* ver_oid null leaves the stored version oid as it is. */
int tna_db_elem_set_checkedout(uint32_t vob, uint32_t nodeid, const tbs_oid_t *ver_oid, int flag);
int tna_db_elem_get_checkedout(uint32_t vob, uint32_t nodeid, tbs_oid_t *ver_oid, int *flag);
int tna_db_has_checkouts(bool *any);
/* Appends (VOB uuid, parent directory element's oid, leaf name) per checked
   out element; (VOB uuid, null oid, "RootDir") for a VOB root. */
int tna_db_find_checkouts(std::vector<tnagent_hijack_co_info> &out);
/* tarn_db_walk_dir_checkouts, in a read transaction. */
struct tnagent_walked_checkout;
int tna_db_walk_dir_checkouts(std::vector<tnagent_walked_checkout> &out, uint32_t *unread);
int tna_db_get_vns_elem_info(uint32_t vob, uint32_t elem, tbs_oid_t *oid, vob_mtype_t *mtype, int *checkedout,
                             ks_timeval_t *time, tbs_fstat_db_t *fstat);
int tna_db_get_ver_elem_info(uint32_t vob, uint32_t ver, uint32_t *elem, tbs_oid_t *elem_oid,
                             tbs_fstat_db_t *fstat, int *checkedout);
int tna_db_obj_get_parent_elem(uint32_t vob, uint32_t nodeid, uint32_t *parent_elem);
/* By the element record's address (without bit 31). */
int tna_db_elem_is_unused(uint32_t elem_dba, int *no_versions);
int tna_db_remove_one_unused_elem(uint32_t elem_dba);

/* Flags. */
int tna_db_ver_set_readdir_done_only(uint32_t dir, uint32_t vob_dba, int done);
int tna_db_ver_set_readdir_done(uint32_t vob, uint32_t dir, int done, int *removed, tbs_oid_t *oid);
/* The end of a read that listed the node ids in listed: removes the entries
   that are not valid and were not listed, and marks the directory complete,
   or incomplete when a listed entry is no longer valid (it stays,
   unconfirmed, for the next read). */
int tna_db_ver_set_readdir_listed(uint32_t vob, uint32_t dir, const std::vector<uint32_t> &listed, int *removed,
                                  int *complete, tbs_oid_t *oid);
int tna_db_ver_get_readdir_done(uint32_t vob, uint32_t dir, int *done, tbs_oid_t *scope_oid, uint32_t *gn);
int tna_db_ver_set_load_done(uint32_t vob, uint32_t dir, int mark);
int tna_db_mark_sub_ver_stale(uint32_t vob_dba, uint32_t dir, int stale);
int tna_db_ver_set_validated(uint32_t vob, uint32_t dir, const char *name, int valid);
int tna_db_ver_get_validated(uint32_t vob, uint32_t dir, const char *name, int *valid);
int tna_db_obj_set_validated(uint32_t vob, uint32_t nodeid, int valid);
int tna_db_obj_get_validated(uint32_t vob, uint32_t nodeid, int *valid);
int tna_db_ver_set_stale(uint32_t vob, uint32_t nodeid, int stale);
int tna_db_ver_get_stale(uint32_t vob, uint32_t nodeid, int *stale);

/* Directory contents, in set order (appended to list). */
int tna_db_get_sub_vers(uint32_t vob_dba, uint32_t dir, std::vector<tna_db_sub_ver> &list);
int tna_db_ver_get_sub_vers_dbid(uint32_t vob, uint32_t dir, std::vector<tna_db_sub_ver> &list);
int tna_db_ver_get_sub_vers(uint32_t vob, uint32_t dir, std::vector<tna_db_sub_ver_name> &list);
/* The same names with the node each names (a version, not its element),
   leaving out the names an unload marked removed unless with_removed. */
int tna_db_ver_get_sub_names(uint32_t vob, uint32_t dir, std::vector<tna_db_sub_ver_name> &list,
                             bool with_removed = false);

/* Attribute reads. name_size bounds the name buffer and, for a link, the
   text buffer; each needs the length + 1 bytes (else 1084). Outputs may be
   null. */
int tna_db_get_ver_info(uint32_t vob, uint32_t nodeid, uint32_t name_size, tbs_oid_t *oid, vob_mtype_t *mtype,
                        int *checkedout, ks_timeval_t *time, char *name, tbs_fstat_db_t *fstat,
                        tbs_oid_t *elem_oid);
int tna_db_get_ver_vstat(uint32_t vob, uint32_t nodeid, tbs_oid_t *oid, vob_mtype_t *mtype, ks_timeval_t *time,
                         tbs_fstat_db_t *fstat, int *checkedout, tbs_oid_t *elem_oid);
/* The size stored for the version (or directory version) oid names: its
   version record alone; 1002 when the VOB holds no such object, 1008 when
   it is of another kind. */
int tna_db_get_ver_size_oid(uint32_t vob, const tbs_oid_t *oid, int64_t *size);
int tna_db_get_slink_info(uint32_t vob, uint32_t nodeid, uint32_t size, tbs_oid_t *oid, ks_timeval_t *time,
                          char *name, char *text, tbs_fstat_db_t *fstat);
int tna_db_get_root_dir_info(uint32_t vob, tbs_oid_t *oid, int *checkedout, ks_timeval_t *time,
                             tbs_fstat_db_t *fstat, tbs_oid_t *elem_oid, uint32_t *gn);

#endif
