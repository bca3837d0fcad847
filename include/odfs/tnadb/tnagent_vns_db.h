/* The VNS tables' record layer: handles, node ids, the records, their keys
 * and sets, the lookup primitives and the readers of long names.
 *
 * Every call runs inside the caller's view-database transaction and returns
 * 0 or a tbs status: 1002 not found, 1008 failure or wrong kind of handle or
 * object, 1067 duplicate key, 1084 buffer or name too long, 1087 the address
 * given for a VOB holds no VOB record. "vob" is a VOB address (the handle
 * less bit 31); record addresses ("dba") are engine addresses, without bit 31.
 * A lookup that finds its record leaves it current. */
#ifndef ODFS_TNADB_TNAGENT_VNS_DB_H
#define ODFS_TNADB_TNAGENT_VNS_DB_H

#include <cstdint>

#include "ks/ks_timeval.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_uuid.h"
#include "tbs/tbs_xdr.h" /* vob_mtype_t */

/* Object kinds the tables keep. */
enum {
    TNA_VNS_MT_DIR_ELEM = 2,
    TNA_VNS_MT_DIR_VER = 3,
    TNA_VNS_MT_ELEM = 5,
    TNA_VNS_MT_VER = 6,
    TNA_VNS_MT_SLINK = 7,
    TNA_VNS_MT_VER2 = 8
};
/* Longest name of an entry, of a load-rule scope (a pathname, as a scope
 * descriptor carries it) and of a link text (all exclusive). */
#define TNA_VNS_NAME_MAX 256u
#define TNA_VNS_SCOPE_NAME_MAX 1024u
#define TNA_VNS_TEXT_MAX 1024u

/* The default scope: its fixed oid and its stored name. */
#define TNA_VNS_DEF_SCOPE_NAME "Automatic"
const tbs_oid_t *tna_db_def_scope_oid(void);
bool tna_db_is_def_scope(const tbs_oid_t *oid);

/* Handles: 1002 for 0, 1008 without bit 31; else *vob is the address. */
int tna_db_vns_vob(uint32_t vob_handle, uint32_t *vob);
/* True for the kinds the tables keep (2, 3, 5, 6, 7, 8). */
bool tna_db_vns_mtype_ok(vob_mtype_t mtype);
bool tna_db_vns_is_elem(vob_mtype_t mtype);     /* 2, 5 */
bool tna_db_vns_is_version(vob_mtype_t mtype);  /* 3, 6, 8 */

/* Engine status to status: 0, 1002 for not found, 1067 for a duplicate,
   1087 for a deleted or invalid address; anything else goes to tna_orla_err
   with the labels (1008). */
int tna_db_vns_map(int engine_status, const char *op, const char *label);

/* Makes dba current, checks that it holds a record of rectype (1002 when it
   holds another) and reads it. */
int tna_db_vns_read(uint32_t dba, int rectype, void *rec, const char *label);
/* Rewrites the record at dba (same type; keys follow the fields). */
int tna_db_vns_write(uint32_t dba, const void *rec, const char *label);

/* Node ids: the VOB record's counter, incremented by one; 1087 when vob holds
   no VOB record. Reset puts the counter back to 0. */
int tna_db_vns_alloc_nodeid(uint32_t vob, uint32_t *nodeid);
int tna_db_vns_reset_nodeids(uint32_t vob);
/* The VOB record's root node id (0: none); written by the record layer of
   VNS objects. 1087 when vob holds no VOB record. */
int tna_db_vns_root_nodeid_get(uint32_t vob, uint32_t *nodeid);
int tna_db_vns_root_nodeid_set(uint32_t vob, uint32_t nodeid);

/* ---- Lookups. Found flag variants: 0 with *found 0 when absent. ---- */
/* 12015; mtype may be null. */
int tna_db_obj_lookup(uint32_t vob, uint32_t nodeid, int *found, uint32_t *dba, vob_mtype_t *mtype);
/* 12016; 1002 when absent. nodeid, mtype and dba may be null. */
int tna_db_vns_obj_lookup(uint32_t vob, const tbs_oid_t *oid, uint32_t *nodeid, vob_mtype_t *mtype,
                          uint32_t *dba);
/* The same by VOB handle (1002 for 0, 1008 without bit 31). */
int tna_db_lookup_obj_oid(uint32_t vob_handle, const tbs_oid_t *oid, uint32_t *nodeid, vob_mtype_t *mtype);
/* 17007, 16007, 15009, 13006, 14013 (the first entry naming nodeid). */
int tna_db_elem_lookup(uint32_t vob, uint32_t nodeid, int *found, uint32_t *dba);
int tna_db_slink_lookup(uint32_t vob, uint32_t nodeid, int *found, uint32_t *dba);
int tna_db_ver_lookup(uint32_t vob, uint32_t nodeid, int *found, uint32_t *dba);
int tna_db_dir_ver_lookup(uint32_t vob, uint32_t nodeid, int *found, uint32_t *dba);
int tna_db_dir_ver_ent_lookup(uint32_t vob, uint32_t nodeid, int *found, uint32_t *dba);
/* 14014 then its duplicates: the entry of parent with exactly that name. */
int tna_db_dir_ver_ent_lookup_name(uint32_t vob, uint32_t parent_nodeid, const char *name, int *found,
                                   uint32_t *dba);
/* 18000; 1002 for a null oid or no scope. */
int tna_db_lookup_lr_scope_oid(const tbs_oid_t *oid, uint32_t *dba);
/* 18001 then its duplicates while the hash matches: the scope with exactly
   that name. */
int tna_db_lookup_lr_scope_name(const char *name, int *found, uint32_t *dba);

/* ---- Readers: 1084 unless size >= length + 1; the text is terminated. ---- */
int tna_db_get_dir_ver_ent_pname(const tna_db_dir_ver_ent_rec *rec, uint32_t dba, uint32_t size, char *buf);
int tna_db_get_lr_scope_name(const tna_db_lr_scope_rec *rec, uint32_t dba, uint32_t size, char *buf);
int tna_db_get_slink_text(const tna_db_vns_slink_rec *rec, uint32_t dba, uint32_t size, char *buf);
/* The name of the first entry naming (vob, nodeid); 1002 when none. */
int tna_db_dir_ver_ent_get_name(uint32_t vob, uint32_t nodeid, uint32_t size, char *buf);

/* ---- Record creation (write transaction). Each leaves the new record
   current and gives its address; dba may be null. ---- */
/* A VNS_DB_OBJ with a fresh node id; 1067 when (vob, oid) exists, 1008 for
   a kind the tables do not keep. elem_nodeid is set to the node id for 2, 5
   and 7, else 0. */
int tna_db_vns_obj_create(uint32_t vob, const tbs_oid_t *oid, vob_mtype_t mtype, const tbs_fstat_db_t *fstat,
                          uint32_t *nodeid, uint32_t *dba);
/* VNS_DB_VER (stale 0); size and fourth word from fstat. */
int tna_db_vns_ver_create(uint32_t vob, uint32_t nodeid, vob_mtype_t mtype, const tbs_fstat_db_t *fstat,
                          const ks_timeval_t *ver_time, uint32_t *dba);
/* DIR_VER (mtype 3, rddir_done 0, saved 0). */
int tna_db_dir_ver_create(uint32_t vob, uint32_t nodeid, uint32_t parent_nodeid, uint32_t *dba);
/* VNS_SLINK; 1084 for a text of 1024 bytes or more. */
int tna_db_vns_slink_create(uint32_t vob, uint32_t nodeid, const char *text, const ks_timeval_t *link_time,
                            uint32_t *dba);
/* VNS_DB_ELEM; key 17006 stored only when checkedout is 1. */
int tna_db_vns_elem_create(uint32_t vob, uint32_t nodeid, const tbs_oid_t *co_ver_oid,
                           const ks_timeval_t *elem_time, int checkedout, uint32_t *dba);
/* Sets the element's checked-out flag and version, storing key 17006 only
   while the flag is 1. */
int tna_db_vns_elem_set_checkedout(uint32_t elem_dba, int checkedout, const tbs_oid_t *co_ver_oid);
/* DIR_VER_ENT naming (vob, nodeid) in parent_nodeid (0: a VOB root entry):
   connected to 20007 or 20008 (by mtype), to 20006 under the parent's
   DIR_VER when parent_nodeid is not 0, and to 20010 under the scope with
   scope_oid. 1084 for a name of 256 bytes or more, 1008 for an element's
   kind, 1002 when an owner is missing. */
int tna_db_dir_ver_ent_create(uint32_t vob, uint32_t parent_nodeid, const char *name, uint32_t nodeid,
                              vob_mtype_t mtype, const tbs_oid_t *scope_oid, uint32_t scope_gn, int valid,
                              uint32_t *dba);
/* Connects a version record (elem_nodeid set in its VNS_DB_OBJ) to its
   element's set 20009. */
int tna_db_vns_ver_join_elem(uint32_t vob, uint32_t ver_nodeid, uint32_t elem_nodeid);

/* ---- Removal (write transaction). ---- */
/* Disconnects the record at dba from every set it belongs to, deletes the
   byte stream it owns (entries, links, scopes) and deletes it. A record
   that still owns members, or one outside the VNS tables, gives 1008. */
int tna_db_vns_rec_delete(uint32_t dba);

#endif
