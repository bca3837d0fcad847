/* Load-rule scopes, the view record and the clean-up of the VNS tables.
 * Every call runs inside the caller's transaction (writers in a write
 * transaction) and returns 0 or a tbs status. Scopes are named by their
 * oid; a null oid names no scope (1002) except where stated. */
#ifndef ODFS_TNADB_TNAGENT_VNS_SCOPE_H
#define ODFS_TNADB_TNAGENT_VNS_SCOPE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "odfs/xdr/tarn_xdr.h" /* tarn_scope_t */
#include "tbs/tbs_uuid.h"

/* Scope operation states (LR_SCOPE op_state). */
enum { TNA_DB_SCOPE_IDLE = 0, TNA_DB_SCOPE_REMOVED = 1, TNA_DB_SCOPE_BUSY = 2 };

/* One name of a scope: the entry's VOB handle (bit 31 set) and node id. */
struct tna_db_scope_ver {
    uint32_t vob;
    uint32_t nodeid;
};

/* Element descriptor of a scope (VOB uuid, element oid, attributes); the
   list type of the wrappers' callers, declared with the wrappers. */
struct tarn_db_scope_elem;

/* Scope records. */
int tna_db_create_lr_scope(const tbs_oid_t *oid, uint32_t gn, const char *name);
int tna_db_create_def_scope(void);
int tna_db_get_def_scope_gn(uint32_t *gn);
int tna_db_set_def_scope_gn(uint32_t gn);
/* What a lookup's or a listing's answer was asked at: the default scope's
   number, and the count of path moves (tna_db_path_moves) read before the
   answer's directory path was measured against the path limit. */
struct tna_db_asked {
    uint32_t gn;
    uint32_t moves;
};
/* The count of an update's writes that may put names below a directory past
   the path limit (the directory's longer name or new place). The update
   raises it before such a write and again once the caches are flushed after
   it: an answer measured before the write and stored after the second raise
   would escape the update's walk of the names it put past the limit. Held
   in memory only: an answer never outlives the process. */
uint32_t tna_db_path_moves(void);
void tna_db_raise_path_moves(void);
/* Whether a lookup's or a listing's answer may be stored: the server answers
   at its present, and the default scope takes an update's number when the
   update begins (the server has reached it by then). An answer asked while
   the default scope stood at asked->gn and stored after it moved may name
   what that update removed, or miss what it brought, and no later update
   tells; one whose path was measured before a path move may hold names the
   move put past the limit. 0 while neither moved, else
   TNA_DB_ST_ASKED_BEFORE (the answer is asked again). A null asked (no
   answer): 0. */
enum { TNA_DB_ST_ASKED_BEFORE = 1049 };
int tna_db_answer_current(const tna_db_asked *asked);
int tna_db_get_lr_scope_gn(const tbs_oid_t *oid, uint32_t *gn);
int tna_db_get_lr_scope_gn_name(const char *name, uint32_t *gn);

/* Begin and end of an update or load. */
int tna_db_set_lr_scope_op_begin(const tbs_oid_t *oid, uint32_t gn, int state);
int tna_db_begin_lr_scope_update(const tbs_oid_t *oid, uint32_t gn);
int tna_db_end_lr_scope_update(const tbs_oid_t *oid, uint32_t gn);
/* A name an update's end removed: its VOB, the directory version that held
   it, the object it named and the name. The caller drops them from the
   name-space caches and the driver once the transaction is over. A part
   whose record does not resolve is left null (an oid) or empty (the name,
   also when the directory does not resolve) and traced; it never fails
   the end. damaged: the entry names a version or a link whose own records
   are damaged (missing or unreadable): the end removed its name and what
   else it could reach, and went on; the caller tells the user. Such an
   entry of which nothing resolves is reported with every part null. below:
   for one found below a removed directory, its path from there ("sub/a.c");
   the other parts are the directory's, but for obj_oid, null, and it adds
   nothing for the caches to drop. */
struct tna_db_removed_name {
    tbs_uuid_t vob;
    tbs_oid_t dir_oid;
    tbs_oid_t obj_oid;
    std::string name;
    bool damaged = false;
    std::string below;
};
/* The same for an update from the committed GN since: entries whose GN lies
   between since and gn (written by an update that never committed, not
   confirmed by this one) are removed with those marked for removal. Every
   name removed is appended to removed when it is not null; only then does
   a damaged entry (see tna_db_removed_name) not fail the end.
   gn_committed: the view committed gn before this update began (an update
   that asks rules whole again at the server's same number): the default
   scope's names at gn were confirmed by that commit, not sent by this
   update, and a rule sent whole removes them from its directories as it
   does older ones. */
int tna_db_end_lr_scope_update_since(const tbs_oid_t *oid, uint32_t gn, uint32_t since,
                                     std::vector<tna_db_removed_name> *removed = nullptr,
                                     const std::string *refusals = nullptr, bool gn_committed = false);
/* The refusal record of a load-rule scope: what the updates refused of the
   rule and must name, and ask for again, until the server's names fit. A
   text the caller lays out ("" when there is none); an end given one
   stores it in its own transaction, so that no failure after the end loses
   it. The scope record's flag below says it has one; it is a byte stream
   the scope record owns, deleted with it. A view database made before
   refusals were stored has none: its scopes have no refusals. A record
   that cannot be read (the flag without its stream, a length its stream
   cannot hold) is ST_NOT_FOUND. */
enum { TNA_DB_SCOPE_HAS_REFUSALS = 1 };
int tna_db_set_lr_scope_refusals(const tbs_oid_t *oid, const std::string &text);
int tna_db_get_lr_scope_refusals(const tbs_oid_t *oid, std::string *text);
/* The end of a load (settle: at gn, the scope idle; restore: the parked
   listing states back). A settling end of a load sent whole (asked from 0)
   takes out, as a rule's end sent whole does, each name the directories it
   sent hold in the default scope that the load did not write, appending it
   to removed when that is not null. */
int tna_db_end_lr_scope_load(const tbs_oid_t *oid, uint32_t gn, int settle, int restore,
                             std::vector<tna_db_removed_name> *removed = nullptr, bool sent_whole = false);
/* An update that never ends: the scope record gets back the number the
   update asked it from (prior_gn; 0 for a scope never loaded whole, so the
   server sends it whole again) and its idle state, done_gn as it is (see
   tna_db_lr_scope_rec); every directory the update replaced in the scope gets
   back the listing state of the one it replaced, and the names moved over
   are valid again; entries and their GNs stay as written. */
int tna_db_keep_lr_scope_update(const tbs_oid_t *oid, uint32_t prior_gn);
/* A name of a directory version: the VOB's handle, the directory version's
   node and the name. */
struct tna_db_dir_name {
    uint32_t vob;
    uint32_t dir;
    std::string name;
};
/* The same, and what the update leaves that the view must not serve goes:
   each name of take_out with what lies below it, and every other name of the
   directory each name of sole names (the name the update gave it; what it
   holds stays under that one); a name already gone is passed over. With
   refusals, the scope's refusal record is replaced by it. Each name removed
   of sole's directories is appended to removed. */
int tna_db_keep_lr_scope_update(const tbs_oid_t *oid, uint32_t prior_gn, const std::vector<tna_db_dir_name> &take_out,
                                const std::vector<tna_db_dir_name> &sole, const std::string *refusals,
                                std::vector<tna_db_removed_name> *removed);
/* The names part of the above alone, for a scope whose number stays (its end
   committed, or the default scope): take_out and sole as there, and with
   refusals the scope's refusal record is replaced by it. */
int tna_db_keep_placed_names(const tbs_oid_t *oid, const std::vector<tna_db_dir_name> &take_out,
                             const std::vector<tna_db_dir_name> &sole, const std::string *refusals,
                             std::vector<tna_db_removed_name> *removed);
int tna_db_is_lr_scope_empty(const tbs_oid_t *oid, int *empty);
int tna_db_begin_def_scope(uint32_t gn);
int tna_db_end_def_scope(uint32_t gn, std::vector<tna_db_removed_name> *removed = nullptr);
/* As tna_db_end_def_scope, but what an earlier update wrote after since and
   this one did not send again is removed (see
   tna_db_end_lr_scope_update_since). Only safe in the transaction that
   stores gn as the view's number: ended alone, a kill before that number is
   stored leaves the entries at a number the next end takes for unconfirmed. */
int tna_db_end_def_scope_since(uint32_t gn, uint32_t since, std::vector<tna_db_removed_name> *removed);
/* The per-VOB default-scope brackets: the VOB handle is not used. */
int tna_db_begin_def_scope_vob_update(uint32_t vob, uint32_t gn);
int tna_db_end_def_scope_vob_update(uint32_t vob, uint32_t gn);
int tna_db_begin_def_scope_vob_load(uint32_t vob, uint32_t gn);
int tna_db_end_def_scope_vob_load(uint32_t vob, uint32_t gn);
int tna_db_is_def_scope_vob_empty(uint32_t vob, int *empty);

/* Removed scopes and lists. */
int tna_db_mark_lr_scope_removed(const tbs_oid_t *oid);
/* Undoes a mark: a scope marked removed takes the state (IDLE or BUSY) it
   had before; any other scope is left as it is. */
int tna_db_unmark_lr_scope_removed(const tbs_oid_t *oid, int state);
int tna_db_get_lr_scope_removed_flag(const tbs_oid_t *oid, int *removed);
/* busy = 1 when an update or load began the scope and has not ended it or
   put it back (state 2); done_gn = the number of the last update or load of
   it that ended, 0 when none did. Both 0 for the default scope. */
int tna_db_get_lr_scope_done(const tbs_oid_t *oid, int *busy, uint32_t *done_gn);
/* A name of a directory: the name, the directory version's node (nodeid)
   and the scope that holds the name. */
struct tna_db_placed_dir {
    tna_db_dir_name name;
    uint32_t nodeid;
    tbs_oid_t scope;
    bool one_name = false; /* the directory holds no other name */
};
/* A load-rule scope left busy (an update began it and neither ended it nor
   put it back: its agent was killed on the way), with done_gn as above. */
struct tna_db_busy_scope {
    tbs_oid_t oid;
    uint32_t done_gn;
};
int tna_db_get_busy_lr_scopes(std::vector<tna_db_busy_scope> &list);
/* Every directory version that holds more than one name (an update that did
   not commit placed it and its old name still stands), by its newest name,
   the server's place; one whose newest names share their number is left
   out. With placed_after (not 0), also every directory version whose only
   name is newer than that number (an update the view's number never
   reached placed it there, its old name gone with its rule's end). */
int tna_db_get_dirs_of_two_names(std::vector<tna_db_placed_dir> &list, uint32_t placed_after = 0);
int tna_db_get_removed_lr_scopes(std::vector<tarn_scope_t> &list);
/* Every scope not removed, in scan order; the default scope (known by its
   oid) only with with_first. */
int tna_db_get_lr_scopes(int with_first, std::vector<tarn_scope_t> &list);
int tna_db_get_scope_by_name(const char *name, tarn_scope_t *scope);
int tna_db_scope_get_versions(const tbs_oid_t *oid, std::vector<tna_db_scope_ver> &list);
int tna_db_scope_get_elements(const tbs_oid_t *oid, std::vector<tarn_db_scope_elem> &list);

/* Hand-over and deletion. A null target is the default scope. */
int tna_db_remove_lr_scope(const tbs_oid_t *oid, int del, const tbs_oid_t *target);
/* With damaged, a damaged entry (see tna_db_removed_name), also one below
   a directory of the scope, loses its name, the deletion goes on, and its
   report is appended there. */
int tna_db_delete_lr_scope(const tbs_oid_t *oid, std::vector<tna_db_removed_name> *damaged = nullptr);
int tna_db_mark_dir_ent_remove(const tbs_uuid_t *vob_uuid, const tbs_oid_t *dir_elem_oid,
                               const tbs_oid_t *obj_oid, const char *name);
/* The stream of the load-rule scope oid, sent whole, sent every name of
   the directories dirs (VOB handle, directory version) now: a name there
   that another load rule holds (one whose directory the server moved into
   this rule since) was not sent, is no longer the server's, and is marked
   for removal, which that rule's end carries out. The default scope's
   names are left to this rule's end (tna_db_end_lr_scope_update_since). */
int tna_db_mark_unsent_names(const tbs_oid_t *oid, const std::vector<std::pair<uint32_t, uint32_t>> &dirs);
/* Removing a scope's entries: an entry of a version or link goes at once,
   one of a directory version is appended to dirs; the directories are then
   removed last first with their subtrees. reset_parent clears the parent's
   readdir-done. Entries are record addresses. */
int tna_db_lr_scope_remove_ver(uint32_t entry, int reset_parent, std::vector<uint32_t> &dirs);
int tna_db_lr_scope_remove_dir(const std::vector<uint32_t> &dirs, int reset_parent);

/* Parked readdir-done states of a directory version (VOB address without
   bit 31). */
int tna_db_mark_saved_readdir_done(uint32_t vob_dba, uint32_t dir, const tbs_oid_t *scope_oid,
                                   int load_kind);
int tna_db_move_saved_readdir(uint32_t vob_dba, uint32_t dir, int apply);
int tna_db_load_saved_readdir_done(uint32_t vob_dba, uint32_t dir);
/* The saved state of a new directory version record. */
uint16_t tna_db_new_dir_ver_saved(const tbs_oid_t *scope_oid, int load_kind);

/* The view record: at most one. */
int tna_db_vns_view_exist(void);
/* Updates the record when there is one, else creates it. */
int tna_db_create_vns_view(const tbs_uuid_t *uuid, uint32_t gn);
int tna_db_get_vns_view_gn(uint32_t *gn);
int tna_db_set_vns_view_gn(uint32_t gn);

/* Clean-ups. all 0 keeps the elements and the node counters. The first
   failure is returned. */
int tna_db_cleanup_vns_recs(int all);
int tna_db_cleanup_unused_elem(void);

#endif
