/* One-call operations on the VNS tables: each runs one operation of the VNS
 * layer in a view-database transaction of its own (never inside another) and
 * commits it, or abandons it when the operation fails. A transaction that
 * cannot start returns its status (1008, 1022, 1023) before anything is read.
 *
 * A VNS object is named by a VOB handle (the VOB record's address with bit
 * 31 set; 0 gives 1002, no bit 31 gives 1008) and a node id. Also the list
 * types that the VNS layer fills for its callers. */
#ifndef ODFS_TNADB_TARN_DB_VNS_H
#define ODFS_TNADB_TARN_DB_VNS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ks/ks_timeval.h"
#include "odfs/tnadb/tnagent_vns_obj.h"   /* tna_db_sub_ver */
#include "odfs/tnadb/tnagent_vns_scope.h" /* tna_db_scope_ver */
#include "odfs/xdr/tarn_xdr.h"            /* tarn_scope_t */
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_uuid.h"
#include "tbs/tbs_xdr.h" /* vob_mtype_t */

/* ------------------------------------------------------------ list types */
/* tarn_db_ver_get_sub_vers_dbid lists tna_db_sub_ver (named node id, mtype,
   entry address); tarn_db_scope_get_versions lists tna_db_scope_ver (VOB
   handle, node id). */

/* One name of a directory version as tarn_db_ver_get_sub_vers lists it:
   dbid is the node id to show (a version's element, else the named node),
   cookie the position counting from 3, mtype and state 0. Owns its name. */
struct view_db_sub_ver_entry {
    uint32_t dbid;
    uint32_t mtype;
    uint32_t cookie;
    uint32_t state;
    std::string name;
};

/* One element of a scope (tarn_db_scope_get_elements): the VOB's uuid, the
   element's oid and its attributes as the object record gives them. */
struct tarn_db_scope_elem {
    tbs_uuid_t vob_uuid;
    tbs_oid_t elem_oid;
    tbs_fstat_db_t fstat;
};

/* ------------------------------------------------- creation and structure */

/* The four creators and tarn_db_get_root_dir set *nodeid to 0 first, fill it
   once the operation succeeds and return the commit's status. */
int tarn_db_create_root_dir(uint32_t vob, const tbs_oid_t *ver_oid, const tbs_oid_t *elem_oid,
                            const ks_timeval_t *time, const tbs_fstat_db_t *fstat, const tbs_oid_t *scope_oid,
                            uint32_t gn, int load_kind, uint32_t *nodeid);
int tarn_db_get_root_dir(uint32_t vob, uint32_t *nodeid, uint32_t *gn);
/* 1 when the VOB has a root directory version that is not stale; 0 also when
   the transaction cannot start. */
int tarn_db_vob_has_root_dir(uint32_t vob);
/* other_scope: a scope of another name of the same directory version that
   differs from this one, or the default scope when this name moved out of it
   (may be null); parent_oid may be null. asked: a lookup's or a listing's
   answer is stored only while what it was asked at still holds (else
   TNA_DB_ST_ASKED_BEFORE, nothing written: tna_db_answer_current); null for
   anything else. */
int tarn_db_create_version(uint32_t vob, uint32_t parent, const tbs_oid_t *ver_oid, const tbs_oid_t *elem_oid,
                           vob_mtype_t mtype, const ks_timeval_t *time, const char *name,
                           const tbs_fstat_db_t *fstat, const tbs_oid_t *scope_oid, uint32_t gn, int load_kind,
                           uint32_t *nodeid, tbs_oid_t *other_scope, tbs_oid_t *parent_oid,
                           const tna_db_asked *asked = nullptr);
int tarn_db_create_slink(uint32_t vob, uint32_t parent, const tbs_oid_t *link_oid, const ks_timeval_t *time,
                         const char *name, const char *text, const tbs_fstat_db_t *fstat, const tbs_oid_t *scope_oid,
                         uint32_t gn, uint32_t *nodeid, tbs_oid_t *parent_oid, const tna_db_asked *asked = nullptr);
int tarn_db_create_vns_elem(uint32_t vob, const tbs_oid_t *oid, const ks_timeval_t *time,
                            const tbs_fstat_db_t *fstat, vob_mtype_t mtype, int checkedout, uint32_t *nodeid);
/* The parent directory version of a version, directory version or link
   (kinds 3, 6, 7, 8; others 1008). */
int tarn_db_get_parent_dir(uint32_t vob, uint32_t nodeid, uint32_t *parent);
/* *parent_elem is 0 first, and stays 0 when there is no parent. */
int tarn_db_get_parent_elem(uint32_t vob, uint32_t nodeid, uint32_t *parent_elem);
int tarn_db_ver_get_sub_vers_dbid(uint32_t vob, uint32_t dir, std::vector<tna_db_sub_ver> &list);
int tarn_db_ver_get_sub_vers(uint32_t vob, uint32_t dir, std::vector<view_db_sub_ver_entry> &list);
/* Each name of a directory version with the node it names and its mtype
   (3 directory version, 6 and 8 versions, 7 link), in one transaction;
   the names an unload marked removed are left out unless with_removed. */
int tarn_db_ver_get_sub_names(uint32_t vob, uint32_t dir, std::vector<tna_db_sub_ver_name> &list,
                              bool with_removed = false);

/* ------------------------------------------------------------------ flags */

int tarn_db_ver_set_readdir_done(uint32_t vob, uint32_t dir, int done, int *removed, tbs_oid_t *oid);
/* A directory read's end (tna_db_ver_set_readdir_listed): entries neither
   valid nor listed go; *complete tells whether the directory was marked
   complete. asked as tarn_db_create_version's. */
int tarn_db_ver_set_readdir_listed(uint32_t vob, uint32_t dir, const std::vector<uint32_t> &listed, int *removed,
                                   int *complete, tbs_oid_t *oid, const tna_db_asked *asked = nullptr);
int tarn_db_ver_set_load_done(uint32_t vob, uint32_t dir, int mark);
/* Takes a write transaction (refused while the database is read-only). */
int tarn_db_ver_get_readdir_done(uint32_t vob, uint32_t dir, int *done, tbs_oid_t *scope_oid, uint32_t *gn);
int tarn_db_elem_set_checkedout(uint32_t vob, uint32_t nodeid, const tbs_oid_t *ver_oid, int flag);
int tarn_db_elem_get_checkedout(uint32_t vob, uint32_t nodeid, tbs_oid_t *ver_oid, int *flag);
int tarn_db_ver_set_validated(uint32_t vob, uint32_t dir, const char *name, int valid);
int tarn_db_ver_get_validated(uint32_t vob, uint32_t dir, const char *name, int *valid);
int tarn_db_obj_set_validated(uint32_t vob, uint32_t nodeid, int valid);
int tarn_db_obj_get_validated(uint32_t vob, uint32_t nodeid, int *valid);
int tarn_db_ver_set_stale(uint32_t vob, uint32_t nodeid, int stale);
/* Takes a write transaction (refused while the database is read-only). */
int tarn_db_ver_get_stale(uint32_t vob, uint32_t nodeid, int *stale);
int tarn_db_obj_update_nodeid(uint32_t vob, uint32_t nodeid, uint32_t elem_nodeid);

/* ------------------------------------------------------------------ reads */

/* The attribute reads zero-fill fstat first (not tarn_db_get_vns_elem_info)
   and give it the caller's owner and group on success. */
int tarn_db_root_dir_get_info(uint32_t vob, tbs_oid_t *oid, int *checkedout, ks_timeval_t *time,
                              tbs_fstat_db_t *fstat, tbs_oid_t *elem_oid, uint32_t *gn);
int tarn_db_ver_get_info(uint32_t vob, uint32_t nodeid, uint32_t name_size, tbs_oid_t *oid, vob_mtype_t *mtype,
                         int *checkedout, ks_timeval_t *time, char *name, tbs_fstat_db_t *fstat, tbs_oid_t *elem_oid);
int tarn_db_ver_get_vstat(uint32_t vob, uint32_t nodeid, tbs_oid_t *oid, vob_mtype_t *mtype, ks_timeval_t *time,
                          tbs_fstat_db_t *fstat, int *checkedout, tbs_oid_t *elem_oid);
int tarn_db_ver_get_size_oid(uint32_t vob, const tbs_oid_t *oid, int64_t *size);
/* The same read for the VOB named by its replica uuid, found in the same
   transaction (an unknown VOB gives what tarn_db_vob_lookup gives). */
int tarn_db_ver_get_size_uuid(const tbs_uuid_t *vob_uuid, const tbs_oid_t *oid, int64_t *size);
/* size bounds both name and text. */
int tarn_db_slink_get_info(uint32_t vob, uint32_t nodeid, uint32_t size, tbs_oid_t *oid, ks_timeval_t *time,
                           char *name, char *text, tbs_fstat_db_t *fstat);
int tarn_db_get_vns_elem_info(uint32_t vob, uint32_t nodeid, tbs_oid_t *oid, vob_mtype_t *mtype, int *checkedout,
                              ks_timeval_t *time, tbs_fstat_db_t *fstat);
int tarn_db_obj_get_mtype(uint32_t vob, uint32_t nodeid, vob_mtype_t *mtype);
int tarn_db_vob_get_uuid(uint32_t vob, tbs_uuid_t *uuid);

/* ---------------------------------------------------------------- lookups */

int tarn_db_obj_lookup(uint32_t vob, const tbs_oid_t *oid, uint32_t *nodeid, vob_mtype_t *mtype);
/* 1033: stale (node id filled). */
int tarn_db_vns_ver_lookup(uint32_t vob, const tbs_oid_t *oid, uint32_t *nodeid);
/* 1033: the entry is not valid or its version stale (outputs filled). */
int tarn_db_vns_ver_lookup_name(uint32_t vob, uint32_t dir, const char *name, uint32_t *nodeid, vob_mtype_t *mtype,
                                tbs_oid_t *scope_oid, uint32_t *gn);
int tarn_db_slink_lookup(uint32_t vob, const tbs_oid_t *oid, uint32_t *nodeid);
/* *nodeid is 0 when the element is not recorded. */
int tarn_db_vns_elem_lookup(uint32_t vob, const tbs_oid_t *oid, uint32_t *nodeid);
int tarn_db_ver_get_elem(uint32_t vob, uint32_t nodeid, uint32_t *elem);
int tarn_db_elem_get_ver(uint32_t vob, uint32_t elem, uint32_t *ver);

/* ----------------------------------------------------------------- scopes */

int tarn_db_create_def_scope(void);
int tarn_db_get_def_scope_gn(uint32_t *gn);
int tarn_db_create_lr_scope(const tbs_oid_t *oid, uint32_t gn, const char *name);
int tarn_db_get_lr_scope_gn(const tbs_oid_t *oid, uint32_t *gn);
int tarn_db_get_lr_scope_gn_name(const char *name, uint32_t *gn);
int tarn_db_get_ver_scope(uint32_t vob, uint32_t nodeid, tbs_oid_t *scope_oid, uint32_t *gn);
int tarn_db_get_ver_scope_oid(uint32_t vob, const tbs_oid_t *oid, tbs_oid_t *scope_oid, uint32_t *gn);
int tarn_db_get_lr_scopes(int with_first, std::vector<tarn_scope_t> &list);
int tarn_db_get_scope_by_name(const char *name, tarn_scope_t *scope);
int tarn_db_get_removed_lr_scopes(std::vector<tarn_scope_t> &list);
int tarn_db_begin_lr_scope_update(const tbs_oid_t *oid, uint32_t gn);
int tarn_db_end_lr_scope_update(const tbs_oid_t *oid, uint32_t gn);
/* refusals not null: the scope's refusal record is replaced by it in the
   end's transaction (see tna_db_set_lr_scope_refusals). gn_committed: see
   tna_db_end_lr_scope_update_since. */
int tarn_db_end_lr_scope_update_since(const tbs_oid_t *oid, uint32_t gn, uint32_t since,
                                      std::vector<tna_db_removed_name> *removed = nullptr,
                                      const std::string *refusals = nullptr, bool gn_committed = false);
int tarn_db_get_lr_scope_refusals(const tbs_oid_t *oid, std::string *text);
int tarn_db_keep_lr_scope_update(const tbs_oid_t *oid, uint32_t prior_gn);
/* tna_db_keep_lr_scope_update with what an update that does not commit
   takes out, in one transaction. */
int tarn_db_keep_lr_scope_update(const tbs_oid_t *oid, uint32_t prior_gn, const std::vector<tna_db_dir_name> &take_out,
                                 const std::vector<tna_db_dir_name> &sole, const std::string *refusals,
                                 std::vector<tna_db_removed_name> *removed);
/* tna_db_keep_placed_names in a transaction of its own. */
int tarn_db_keep_placed_names(const tbs_oid_t *oid, const std::vector<tna_db_dir_name> &take_out,
                              const std::vector<tna_db_dir_name> &sole, const std::string *refusals,
                              std::vector<tna_db_removed_name> *removed);
int tarn_db_get_lr_scope_done(const tbs_oid_t *oid, int *busy, uint32_t *done_gn);
int tarn_db_get_dirs_of_two_names(std::vector<tna_db_placed_dir> &list, uint32_t placed_after = 0);
int tarn_db_get_busy_lr_scopes(std::vector<tna_db_busy_scope> &list);
/* The same state (2) as an update. */
int tarn_db_begin_lr_scope_load(const tbs_oid_t *oid, uint32_t gn);
int tarn_db_end_lr_scope_load(const tbs_oid_t *oid, uint32_t gn, int settle, int restore,
                              const std::string *refusals = nullptr,
                              std::vector<tna_db_removed_name> *removed = nullptr, bool sent_whole = false);
int tarn_db_is_lr_scope_empty(const tbs_oid_t *oid, int *empty);
int tarn_db_begin_def_scope(uint32_t gn);
int tarn_db_end_def_scope(uint32_t gn, std::vector<tna_db_removed_name> *removed = nullptr);
/* The default scope's VOB brackets ignore the handle and change nothing. */
int tarn_db_begin_def_scope_vob_update(uint32_t vob, uint32_t gn);
int tarn_db_end_def_scope_vob_update(uint32_t vob, uint32_t gn);
int tarn_db_begin_def_scope_vob_load(uint32_t vob, uint32_t gn);
int tarn_db_end_def_scope_vob_load(uint32_t vob, uint32_t gn);
int tarn_db_is_def_scope_vob_empty(uint32_t vob, int *empty);
int tarn_db_scope_get_versions(const tbs_oid_t *oid, std::vector<tna_db_scope_ver> &list);
int tarn_db_scope_get_elements(const tbs_oid_t *oid, std::vector<tarn_db_scope_elem> &list);
int tarn_db_mark_lr_scope_removed(const tbs_oid_t *oid);
int tarn_db_unmark_lr_scope_removed(const tbs_oid_t *oid, int state);
/* See tna_db_drop_damaged_in_way, in a write transaction of its own. */
int tarn_db_drop_damaged_in_way(uint32_t vob, uint32_t parent, const char *name, const tbs_oid_t *oid,
                                std::vector<tna_db_removed_name> *dropped, int *parent_gone);
/* damaged: see tna_db_delete_lr_scope. */
int tarn_db_delete_lr_scope(const tbs_oid_t *oid, std::vector<tna_db_removed_name> *damaged = nullptr);
/* Hands the scope's entries to target (null: the default scope). */
int tarn_db_remove_lr_scope(const tbs_oid_t *oid, int del, const tbs_oid_t *target);
int tarn_db_mark_dir_ent_remove(const tbs_uuid_t *vob_uuid, const tbs_oid_t *dir_elem_oid, const tbs_oid_t *oid,
                                const char *name);
/* tna_db_mark_unsent_names in a write transaction of its own. */
int tarn_db_mark_unsent_names(const tbs_oid_t *oid, const std::vector<std::pair<uint32_t, uint32_t>> &dirs);

/* ------------------------------------------------- view record, clean-ups */

int tarn_db_create_vns_view(const tbs_uuid_t *uuid, uint32_t gn);
int tarn_db_set_vns_view_gn(uint32_t gn);
/* Ends the default scope at gn from since (tna_db_end_def_scope_since) and
   stores gn as the view's number, in one transaction: either both or
   neither. */
int tarn_db_end_def_scope_set_view_gn(uint32_t gn, uint32_t since, std::vector<tna_db_removed_name> *removed);
int tarn_db_get_vns_view_gn(uint32_t *gn);
/* all 0 keeps the elements. A failure rolls the whole clean-up back. */
int tarn_db_cleanup_vns_recs(int all);
int tarn_db_cleanup_unused_elem(void);
/* Removes the VOB's root directory version with everything below it and
   forgets the VOB's root; a VOB without a root is already clean (0). The
   integer is not used. */
int tarn_db_clean_vns_versions(const tbs_uuid_t *vob_uuid, int unused);

/* ---------------------------------------------- record-layer pass-throughs */

/* Without a transaction of their own. */
int tarn_db_change_vob_oid(const tbs_oid_t *oid, const tbs_uuid_t *uuid);
int tarn_db_get_mtime(long long *seconds);
/* Derived objects of a VOB: at most 32 per call whatever count asks. */
int tarn_db_get_dos(uint32_t offset, vob_mtype_t mtype, const tbs_uuid_t *replica, uint32_t count, tbs_oid_t *oids,
                    uint32_t *dbids, uint32_t *nlinks, uint32_t *found, uint32_t *last, int *more);
int tarn_db_dos_found(const tbs_oid_t *oids, uint32_t count, int *found);

#endif
