/* Creating and removing VNS objects: versions, directory versions, VOB root
 * directories and symbolic links with their names, the check that decides
 * whether a reported name is the same object, a new hard link, a new version
 * of the same element or an evil twin, scope moves of entries, and removal of
 * one object or of a directory's subtree.
 *
 * Everything runs inside the caller's write transaction. A VOB handle is the
 * VOB record's address with bit 31 set (0 gives 1002, no bit 31 gives 1008);
 * a VOB address is the same without bit 31. Entry and record addresses are
 * engine addresses. Statuses: 0, 1002, 1008, 1033, 1067, 1084, 1087. */
#ifndef ODFS_TNADB_TNAGENT_VNS_CREATE_H
#define ODFS_TNADB_TNAGENT_VNS_CREATE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ks/ks_timeval.h"
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_uuid.h"
#include "tbs/tbs_xdr.h" /* vob_mtype_t */

/* What the creation check found for a reported object. */
struct tna_db_creation_result {
    int evil_twin;        /* another element or kind holds the name */
    int same_element;
    int same_object;
    int exists_elsewhere; /* known under another name: a new hard link */
    int replace;          /* the name holds another version of the element */
    uint32_t addr;        /* entry (or, for exists_elsewhere, object) address */
    uint32_t nodeid;      /* node id of the object found */
};

/* The creation check. name may be null; parent is a node id (0: a root). */
int tna_db_obj_creation_check(const tbs_oid_t *elem_oid, uint32_t vob_dba, const tbs_oid_t *oid, uint32_t parent,
                              vob_mtype_t mtype, const char *name, tna_db_creation_result *out);

/* Creators. Any out pointer may be null. A directory version a lookup or a
   listing (load kind 3) names where the database does not hold it, while it
   holds it under another name, is not entered: 1067 (only an update moves a
   directory the view holds). */
int tna_db_create_root_dir(uint32_t vob, const tbs_oid_t *ver_oid, const tbs_oid_t *elem_oid, const ks_timeval_t *time,
                           const tbs_fstat_db_t *fstat, const tbs_oid_t *scope_oid, uint32_t scope_gn, int load_kind,
                           uint32_t *nodeid);
int tna_db_create_vns_ver(uint32_t vob, uint32_t parent, const tbs_oid_t *ver_oid, const tbs_oid_t *elem_oid,
                          vob_mtype_t mtype, const ks_timeval_t *time, const char *name, const tbs_fstat_db_t *fstat,
                          const tbs_oid_t *scope_oid, uint32_t scope_gn, int load_kind, uint32_t *nodeid,
                          tbs_oid_t *other_scope, tbs_oid_t *parent_oid);
int tna_db_create_vns_slink(uint32_t vob, uint32_t parent, const tbs_oid_t *link_oid, const ks_timeval_t *time,
                            const char *name, const char *text, const tbs_fstat_db_t *fstat,
                            const tbs_oid_t *scope_oid, uint32_t scope_gn, uint32_t *nodeid, tbs_oid_t *parent_oid);

/* A new entry naming nodeid in parent; a null scope oid is the default
   scope at its current gn. *entry gets the new entry's address. */
int tna_db_create_dir_ver_ent_rec(const tbs_oid_t *scope_oid, uint32_t *entry, uint32_t vob_dba, uint32_t nodeid,
                                  uint32_t parent, vob_mtype_t mtype, uint32_t scope_gn, const char *name,
                                  tbs_oid_t *other_scope);

/* Moves every entry of directory old_dir under new_dir (not valid); with
   keep, new_dir parks old_dir's readdir state in its saved word. */
int tna_db_dir_ver_update_dbid(uint32_t vob_dba, uint32_t old_dir, uint32_t new_dir, int keep);

/* Scope moves. tna_db_dir_ver_ent_update_scope: when a directory's entry
   moves to another scope, *other_scope (when given) gets the scope of another
   of its names that differs, or else the default scope when the entry itself
   left it. */
int tna_db_dir_ver_ent_reconn_scope(uint32_t entry, const tbs_oid_t *scope_oid);
int tna_db_dir_ver_ent_update_scope(uint32_t entry, uint32_t gn, tbs_oid_t *other_scope, int *changed,
                                    const tbs_oid_t *scope_oid, int *to_default);
int tna_db_dir_ver_reconn_sub_ver_scope(uint32_t vob_dba, uint32_t dir, const tbs_oid_t *scope_oid);

/* Number of names of a directory version (or version) and, when
   other_scope is given, the scope of a name other than entry whose scope
   differs from entry's; *all_default is 1 when every name other than entry
   is in the default scope. */
int tna_db_ver_has_hardlink(uint32_t vob_dba, uint32_t nodeid, uint32_t entry, int *names, tbs_oid_t *other_scope,
                            int *all_default);

/* A status that says a record was missing or unreadable where one was
   expected: the database is damaged there. A failure of the engine itself
   (a full disk, an I/O error) is 1008 and is never taken for this. */
bool tna_db_is_damage(int rc);

/* Removal. */
int tna_db_remove_one_dir_ver_ent(uint32_t entry);
struct tna_db_dir_ver_ent_rec;
/* A directory has one name: every name of the directory version nodeid but
   its entry keep goes, what it holds staying under that one. before (not
   null) is called with each name's address and record before it goes. */
int tna_db_dir_ver_keep_name(uint32_t vob, uint32_t nodeid, uint32_t keep,
                             const std::function<void(uint32_t, const tna_db_dir_ver_ent_rec &)> &before = nullptr);
int tna_db_remove_one_ver(uint32_t vob_dba, uint32_t nodeid, uint32_t parent, uint32_t entry);
int tna_db_remove_one_slink(uint32_t vob_dba, uint32_t nodeid, uint32_t parent, uint32_t entry);
/* With damaged, a version or a link below a removed directory whose own
   records are damaged loses its name and the removal goes on; its path
   below the directory ("sub/name") is appended there. Damage to a
   directory's own records still fails the removal. */
int tna_db_remove_version(uint32_t vob_dba, uint32_t nodeid, vob_mtype_t mtype, uint32_t parent, uint32_t entry,
                          int *changed, std::vector<std::string> *damaged = nullptr);
/* What of the records in the way of an object the server sends (oid, under
   name in directory version parent) is damaged goes, so that the server's
   can take its place: the entry of that name whose object's own records do
   not resolve loses its name, with its subtree and its records no other
   name holds; a parent whose own object record does not resolve loses its
   names the same way and *parent_gone is set: nothing can be added below
   it until the server sends the directory again. Each name dropped is
   appended to dropped (marked damaged; one below a dropped directory
   carries its path from there). An object record oid finds that lacks the
   records of its kind is appended with its oid alone (no name). Once
   anything is appended, every object record of the VOB that lacks the
   records of its kind is deleted: no name reaches it, and it would stand
   in the way of the server's object of its oid. Nothing damaged: 0 with
   nothing done. */
struct tna_db_removed_name;
int tna_db_drop_damaged_in_way(uint32_t vob_handle, uint32_t parent, const char *name, const tbs_oid_t *oid,
                               std::vector<tna_db_removed_name> *dropped, int *parent_gone);
int tna_db_remove_not_validated_sub_vers(int *changed, uint32_t vob_dba, uint32_t dir);
int tna_db_delete_vns_ver(uint32_t vob, uint32_t nodeid);
int tna_db_handle_evil_twins(uint32_t parent, uint32_t entry);

#endif
