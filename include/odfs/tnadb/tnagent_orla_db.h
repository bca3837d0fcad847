/* The record layer of the view database: VOB, inode, directory, entry and
 * byte records over the engine. Every call runs inside the caller's
 * transaction and returns 0 or a tbs status. */
#ifndef ODFS_TNADB_TNAGENT_ORLA_DB_H
#define ODFS_TNADB_TNAGENT_ORLA_DB_H

#include <cstdint>
#include <string>
#include <vector>

#include "ks/ks_timeval.h"
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_uuid.h"

#include "tbs/tbs_xdr.h" /* vob_mtype_t */

/* Entry state bits. */
#define TNA_DB_ENT_VALID 0x1000u
#define TNA_DB_ENT_WHITEOUT 0x400u
#define TNA_DB_ENT_RESET 0x800u
#define TNA_DB_ENT_NOPRIV 0x20u
#define TNA_DB_ENT_HIJACKED 0x200000u
#define TNA_DB_COOKIE_BASE 0x40000000u

/* One entry of a directory listing, packed back to back; each takes
   (name length + 22) rounded down to a multiple of 4 bytes. */
#pragma pack(push, 1)
struct view_db_readdir_entry {
    uint32_t dbid;
    uint32_t mtype;
    uint32_t cookie;
    uint32_t state;
    uint16_t name_len;
    char name[1];
};
#pragma pack(pop)
#define TNA_DB_READDIR_ENTRY_SIZE(len) ((static_cast<uint32_t>(len) + 22u) & ~3u)

/* One entry of an inventory, packed back to back; each takes (name length +
   64) rounded down to a multiple of 4 bytes. */
#pragma pack(push, 1)
struct view_inv_entry {
    uint32_t dba;
    uint8_t vob_uuid[16];
    uint8_t dir_oid[16];
    uint32_t state;
    uint8_t obj_oid[16];
    uint16_t name_len;
    char name[1];
};
#pragma pack(pop)
#define TNA_DB_INV_ENTRY_SIZE(len) ((static_cast<uint32_t>(len) + 64u) & ~3u)
/* Inventory filter categories. */
#define TNA_DB_INV_NOPRIV 1u
#define TNA_DB_INV_DERIVED 2u
#define TNA_DB_INV_OTHER 4u
#define TNA_DB_INV_HIJACKED 8u

/* Byte streams. */
int tna_db_bytes_create(uint32_t owner, const char *src, uint32_t len, uint32_t *dba);
int tna_db_bytes_cmp(uint32_t dba, const char *src, uint32_t len, int *result);
int tna_db_bytes_delete(uint32_t dba);

/* VOB records. */
int tna_db_vob_lookup(const tbs_uuid_t *uuid, uint32_t *dbid);
int tna_db_vob_create(const tbs_uuid_t *uuid, const char *text, uint32_t *dbid);
int tna_db_vob_update(uint32_t dbid, const char *text);
int tna_db_vob_read(const tbs_uuid_t *uuid, uint32_t size, char *text, uint32_t *dbid);
int tna_db_vob_delete(const tbs_uuid_t *uuid);
int tna_db_vob_set_setwork_flag(uint32_t dbid, int on);
int tna_db_vob_set_hlink_flag(uint32_t dbid, int on);
int tna_db_vob_add_ref(uint32_t *generation, uint32_t vob_dba);
int tna_db_vob_rm_ref(uint32_t vob_dba);
int tna_db_vob_get_uuid(uint32_t vob_dba, tbs_uuid_t *uuid);

/* Inodes. */
int tna_db_inode_create(uint32_t vob_dbid, const tbs_oid_t *oid, const tbs_fstat_db_t *fstat, vob_mtype_t mtype,
                        uint32_t *dbid, uint32_t *generation);
/* 1087 for a record that reads but is no sound one (tna_db_fstat_sound):
   the outputs then hold what the record says, for a caller that carries
   what can be carried of it. */
int tna_db_inode_read(uint32_t dbid, uint32_t *generation, tbs_oid_t *oid, tbs_fstat_db_t *fstat,
                      vob_mtype_t *mtype, uint32_t *vob_dbid);
/* Whether stored attributes can be a file's: a type that is one of the
   kinds, a mode with no bits besides the permissions, the type's and the
   flag of a mode set by hand (or the "any" mode of a cover). */
bool tna_db_fstat_sound(const tbs_fstat_db_t *fstat);
int tna_db_inode_read_text(uint32_t dbid, char *text, uint32_t size);
int tna_db_inode_write_text(uint32_t dbid, const char *text);
int tna_db_inode_lookup(uint32_t vob_dbid, const tbs_oid_t *oid, uint32_t *dbid);
int tna_db_inode_rewrite(uint32_t dbid, const tbs_fstat_db_t *fstat);
int tna_db_inode_delete(uint32_t dbid, uint32_t session);
int tna_db_inode_set_oid(uint32_t dbid, const tbs_oid_t *oid, vob_mtype_t mtype, uint32_t session);
int tna_db_mark_inode_stranded(uint32_t dbid, ks_timeval_t deadline);
int tna_db_inventory_vobs(uint32_t after, uint32_t select, uint32_t count, tbs_uuid_t *uuids, uint32_t *found,
                          uint32_t *last, int *end);

int tna_db_inventory(uint32_t after, const tbs_uuid_t *vob, const tbs_oid_t *dir_oid, uint32_t filter, uint32_t size,
                     view_inv_entry *buf, uint32_t *last, uint32_t *used, int *end);

int tna_db_inode_inventory(uint32_t vob_dbid, const tbs_oid_t *after, uint32_t *dbids, int count, int *found,
                           int same_vob);
/* Each in its own write transaction. */
int tna_db_change_vob_oid(const tbs_oid_t *old_oid, const tbs_uuid_t *new_uuid);
int tna_db_reparent_replica_uuid(const tbs_uuid_t *old_uuid, const tbs_uuid_t *new_uuid);

/* Hijacks. */
int tna_db_hijack(uint32_t dir_dbid, const char *name, const tbs_oid_t *version, const tbs_oid_t *second);
int tna_db_hijack_get(uint32_t dir_dbid, const char *name, tbs_oid_t *version, tbs_oid_t *second);
int tna_db_has_hijacks(bool *any);

/* Directories and entries. */
int tna_db_dir_create(uint32_t inode_dbid);
int tna_db_dir_lookup(uint32_t inode_dbid);
int tna_db_dir_delete(void);
int tna_db_dir_entry_lookup(uint32_t dir_dbid, const char *name, uint32_t *obj_dbid, uint32_t *state);
int tna_db_dir_entry_create(uint32_t vob_dbid, uint32_t dir_dbid, const char *name, uint32_t obj_dbid,
                            uint32_t state, uint32_t *cookie);
int tna_db_dir_entry_delete(uint32_t dir_dbid, const char *name, int keep, uint32_t *obj_dbid);
int tna_db_dir_entry_state_set(uint32_t dir_dbid, const char *name, uint32_t state);
int tna_db_dir_empty(uint32_t dir_dbid);
/* The full name of an entry record that was just read (it is the current
   record: its byte stream names it as owner); 1084 unless length + 1 < size. */
struct tna_db_dir_ent_rec;
int tna_db_dir_string_read(uint32_t size, char *name, const tna_db_dir_ent_rec *entry);
int tna_db_readdir(uint32_t dir_dbid, uint32_t cookie, view_db_readdir_entry *buf, uint32_t size, uint32_t *used,
                   int *eof);
int tna_db_find_parent(uint32_t dbid, uint32_t *parent_dbid, char *name);
int tna_db_link(uint32_t dir_dbid, const char *name, uint32_t obj_dbid, uint32_t state, tbs_fstat_db_t *dir_fstat,
                tbs_fstat_db_t *obj_fstat, int keep_times, const ks_timeval_t *vob_time, uint32_t *cookie);
int tna_db_inode_get_dir_name(uint32_t dbid, std::string &path, tbs_oid_t *anchor);
void tna_db_fix_dir_modtime(const ks_timeval_t *vob_time, ks_timeval_t *mtime);

/* A fresh time stamp, strictly later than every earlier one of the process:
   the agent installs its unique_timestamp before it starts the view
   database (the library never links the agent); without it the platform's
   strictly increasing clock answers. Installing null puts that back. */
typedef void (*tna_db_timestamp_fn)(ks_timeval_t *out);
tna_db_timestamp_fn tna_db_set_timestamp(tna_db_timestamp_fn fn);
void tna_db_timestamp(ks_timeval_t *out);


/* Configuration records (in the caller's write transaction unless read). */
#include "tbs/tbs_cr.h"
int tna_db_cr_create(const tbs_oid_t *do_oids, const tbs_uuid_t *vobs, int count, const tbs_oid_t *ref_cr_oids,
                     int ref_cr_count, _tbs_cr_compressed_t *cr, int sync, int tolerant);
int tna_db_cr_get(const tbs_oid_t *do_oids, int count, _tbs_cr_compressed_t **cr);
int tna_db_cr_add_vob_ref(const tbs_oid_t *do_oids, int count, const tbs_uuid_t *vob);
int tna_db_cr_rm_vob_ref(const tbs_oid_t *do_oids, int count, const tbs_uuid_t *vob);
int tna_db_cr_add_ref(tbs_oid_t *first_do, const tbs_oid_t *do_oid);
int tna_db_cr_rm_ref(const tbs_oid_t *do_oid, uint32_t session);
/* Session 0 releases every held reference (what start-up asks for). */
int tna_db_cr_rm_build_session(uint32_t session);
/* True when the session (0: any) holds a release. */
bool tna_db_cr_session_holds(uint32_t session);
int tna_db_cr_discon(void);
int tna_db_fsck_crs(void);

/* Finds (inside the caller's read transaction); each appends to out. */
struct tnagent_hijack_co_info;
/* Every entry with a hijack version: its leaf name and the oid of the
   directory that holds it. */
int tna_db_find_hijacks(std::vector<tnagent_hijack_co_info> &out);
/* The view-private files of a VOB (null: every VOB), by directory entries or
   by inodes; paths below the nearest VOB directory, joined by "/". Entries
   flagged 0x20 or hijacked are not listed. */
int tna_db_find_privates(const tbs_uuid_t *vob, std::vector<tnagent_hijack_co_info> &out, int by_entries);
int tna_db_find_privates_dir_ent(const tbs_uuid_t *vob, std::vector<tnagent_hijack_co_info> &out);
int tna_db_find_privates_inode(const tbs_uuid_t *vob, std::vector<tnagent_hijack_co_info> &out);
/* The view-private objects (files, directories, symbolic links and special
   files) and the hijack marks without a file, record by record: an entry,
   object or directory that cannot be read is passed over and counted in
   *unread, so that what can be read of a damaged database is still found.
   A file with more than one name gives one entry per name, all with its
   object. */
struct tnagent_own_file;
int tna_db_find_own_files(std::vector<tnagent_own_file> &out, uint32_t *unread);
/* Each entry tna_db_find_own_files counts unread, named by what the name
   records that survive give (tarn_db_name_unread_own). */
struct tnagent_unread_own;
int tna_db_name_unread_own(std::vector<tnagent_unread_own> &out);
/* Derived objects of a VOB with meta-type mtype, at most count, from the DO
   record after `after` (0: the first); *last is the last record visited,
   *end 1 at the end of the records (and on failure, with none found). */
int tna_db_get_dos(uint32_t after, vob_mtype_t mtype, const tbs_uuid_t *vob, uint32_t count, tbs_oid_t *oids,
                   uint32_t *dbids, uint32_t *nlinks, uint32_t *found, uint32_t *last, int *end);
/* found[i] = 1 when a DO record of oids[i] exists, else 0. */
int tna_db_dos_found(const tbs_oid_t *oids, uint32_t count, int *found);
/* Moves old_path into ".s/lost+found" now, never replacing a file there;
   new_path gets the new path, or is left empty when the move failed (an
   absent source is not reported). */
void tarn_db_move_to_lost_found(const char *old_path, char *new_path, uint32_t size);
/* Makes in ".s/lost+found", under the leaf of old_path (or a fresh name when
   that is taken), a symbolic link to link_text, or an empty directory when
   link_text is null: what was at old_path, kept. 0 with new_path set, or a
   status with new_path empty. */
int tarn_db_keep_in_lost_found(const char *old_path, const char *link_text, char *new_path, uint32_t size);

/* Stranded inodes: their containers are removed by a scrubber on the run
   loop, at most 1000 a pass, one pass a minute while work is left. Schedule
   it inside a transaction (nothing when already scheduled). */
void tarn_db_sched_scrubber(void);
/* One pass of the scrubber, in its own write transaction (the timer routine). */
void tarn_db_scrub_stranded(void *unused);
/* True while a pass is scheduled. */
int tarn_db_scrubber_scheduled(void);

/* Front end: each in its own transaction. */
int tarn_db_cr_save(const tbs_oid_t *do_oids, const tbs_uuid_t *vobs, int count, const tbs_oid_t *ref_cr_oids,
                    int ref_cr_count, _tbs_cr_compressed_t *cr);
int tarn_db_cr_get(const tbs_oid_t *do_oids, int count, _tbs_cr_compressed_t **cr);
void tarn_db_cr_free(_tbs_cr_compressed_t *cr);
int tarn_db_cr_add_vob_ref(const tbs_oid_t *do_oids, int count, const tbs_uuid_t *vob);
int tarn_db_cr_rm_vob_ref(const tbs_oid_t *do_oids, int count, const tbs_uuid_t *vob);

#endif
