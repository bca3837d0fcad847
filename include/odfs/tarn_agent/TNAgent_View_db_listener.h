// Applies a whole-view update stream to the view database: load-rule scopes
// and default-scope VOBs are begun and ended with their load or update
// variants, objects are added or marked removed, the name-space caches and
// the driver are kept in step, hijacked files are handled by the user's
// treatment and logged, and at the end the dropped load rules are removed
// and the new generation number recorded. Used through its cleartext
// subclass; one listener serves one update.
#ifndef ODFS_TARN_AGENT_TNAGENT_VIEW_DB_LISTENER_H
#define ODFS_TARN_AGENT_TNAGENT_VIEW_DB_LISTENER_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "odfs/remote_client/rclient_update_listener.h"
#include "odfs/tarn_agent/TNAgent_Load_Rule_Refusals.h"
#include "odfs/tarn_agent/TNAgent_Update_Damage.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_vns_scope.h"
#include "odfs/xdr/tarn_xdr.h"
#include "tbs/tbs_uuid.h"

class TNAgent_Log_Update;
class TNAgent_LYRA_Ioctl;
class TNAgent_View;

// The line a message ends with, once, when an update met damage in the
// view's database (tna_db_is_damage).
extern const char kRestoreAdvice[];

class TNAgent_View_db_listener : public RClient_Update_Listener {
public:
    // log: the update log (not owned; may be null: nothing is logged).
    // hijack_treatment: 0 keep, 1 overwrite, 2 rename.
    TNAgent_View_db_listener(TNAgent_Log_Update *log, int hijack_treatment);
    ~TNAgent_View_db_listener() override;
    TNAgent_View_db_listener(const TNAgent_View_db_listener &) = delete;
    TNAgent_View_db_listener &operator=(const TNAgent_View_db_listener &) = delete;

    // Before the request: collects the load rules the configuration dropped.
    // False (with the status set) when the update must not start.
    bool prepare_operation();
    // For a restore: the default scope's end confirms every entry it holds
    // and removes none that the stream did not send.
    void confirm_whole_default_scope() { whole_default_ = true; }
    // For a forced update: the server sends every scope whole and no
    // unloads, so each scope's end, the default scope's included, removes
    // what the stream did not send again, as for a scope asked from 0. The
    // request still carries the numbers ask_unfinished_scopes_again decides.
    void ask_every_scope_whole() { every_scope_whole_ = true; }
    // Before the request: decides, once for each scope in scopes, the
    // number the request asks it from and sets the scope's number to it:
    // its record's number when the scope is idle; for one that an earlier
    // update began and neither ended nor put back (its agent died, or a
    // full disk refused that write too) the number of its last update that
    // ended; for the default scope never more than the view's number. A
    // scope asked for from 0 (its first load never ended) is sent whole,
    // without unloads, so at its end what this update did not send again
    // is removed. 0 or the database's status.
    int ask_unfinished_scopes_again(std::vector<tarn_scope_t> &scopes);

    bool begin_operation(uint32_t operation_gn) override;
    bool begin_scope(const tarn_scope_t &scope) override;
    bool begin_vob(const tbs_uuid_t &replica_uuid, const tbs_oid_t &family_oid) override;
    bool update_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid, const std::string &object_path,
                       const std::string &prev_version, const std::string &curr_version,
                       const tarn_vstat_t &obj_vstat, const tarn_vstat_t &elem_vstat) override;
    bool unload_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid, const std::string &object_path,
                       const tbs_oid_t &object_oid) override;
    bool end_scope() override;
    bool end_vob() override;
    bool end_operation() override;
    // A refused object also gets an "Error:" line in the update log.
    bool refuse_object(const std::string &path, const std::string &why) override;

    // Refuses (true) an object whose path is not an entry of its parent
    // directory: the server's name for it held a '/'.
    bool refuse_misplaced(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid, const std::string &path);
    // The name the paths of the directory element parent_oid's entries
    // carry for it (*name, valid until the next call): its stored name; for
    // a VOB root (*root) its whole path as this stream gave it, else the
    // VOB's tag, "" when neither is known. False (and "") when the
    // database holds no such directory.
    bool parent_path_name(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid, const std::string **name,
                          bool *root);

    // The stream's end ("SyncFetchEnd") only notes that the stream ended:
    // the reply's final status is still to come. The owner calls
    // commit_operation once the whole reply succeeded; it ends the scopes
    // (removing what the server unloaded and what an earlier update that
    // never committed wrote and this one did not confirm), removes the
    // dropped load rules, stores the new generation number and then sweeps
    // the hijacked files (overwrite or rename). False (status set) when
    // end_operation was not reached, any object or step failed (the status
    // is not 0), or a step fails. Without it the old number stays, so what
    // failed or was not delivered is asked for again. Each scope ends in a
    // transaction of its own; an end that committed stands when a later
    // step fails (the scope is asked from its new number next time).
    bool commit_operation();
    // For an update that will not be committed: each scope it began and
    // whose end did not commit keeps serving what it held (a directory the
    // stream replaced gets the listing state of the one before, its names
    // valid again); a scope whose end committed before a later step of the
    // commit failed stays at this update's number, which it holds whole. A
    // failure is added to the message; the status is the update's own.
    virtual void keep_operation();
    // True once commit_operation stored the new generation number.
    bool gn_stored() const { return gn_stored_; }
    // Removed entries whose records were damaged: their names went, the
    // update committed, and the message and the log name each.
    int get_damaged() const { return damage_.count(); }
    // Directories this stream brought without their entries (moved from a
    // rule with refused names): the message and the log name each, and the
    // next update asks their rule whole.
    int get_incomplete() const { return incomplete_; }
    bool operation_ended() const { return ended_ok_; }
    uint32_t get_new_gn() const { return new_gn_; }
    uint32_t get_old_gn() const { return old_gn_; }
    std::string get_message_copy() const { return m_message; }

protected:
    int treat_hijack(const tbs_uuid_t &replica_uuid, uint32_t dir_dbid, const std::string &leaf, bool unload,
                     char *new_name);
    // While names refused before may come back (a rule's record named
    // refusals): a file version at leaf of directory dir_dbid whose name
    // holds no mark and a plain file of the user's under the view root is
    // marked hijacked, with the version (parent_oid: the directory's
    // element, for the message). True when it was marked; false
    // otherwise (a failure sets the status and the message).
    bool mark_returned_hijack(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid, uint32_t dir_dbid,
                              const std::string &leaf, const tarn_vstat_t &obj_vstat,
                              const tarn_vstat_t &elem_vstat);
    struct Finished_scope {
        tarn_scope_t scope;
        bool empty;
    };
    struct Dropped_rule {
        tarn_scope_t scope;
        tbs_oid_t object_oid;
        tbs_uuid_t vob_uuid;
    };
    struct Oid_less {
        bool operator()(const tbs_oid_t &a, const tbs_oid_t &b) const;
    };

    // Throws RClient_Listener_Exception (30013) when the view asks the
    // update to stop.
    void check_stop() const;
    // True when leaf is an entry of the parent directory element parent_oid
    // that holds the object object_oid (a version or a symbolic link).
    // held (not null): false when the parent holds no entry leaf at all.
    static bool names_entry_of(const tbs_uuid_t &vob, const tbs_oid_t &parent_oid, const std::string &path,
                               const std::string &leaf, const tbs_oid_t &object_oid, bool *held = nullptr);
    // The load-rule scope is asked whole at the next update: a directory
    // came into it without its entries, or a change above a name it
    // refused may have made the name fit (the server sends a name again
    // only when it changes: a rename that makes it fit sends only the
    // directory renamed).
    void note_refused_scope(const tbs_oid_t &scope_oid);
    // Before the request: reads the refusal record of each load-rule scope
    // of scopes; one whose record asks for it whole is asked from 0. 0 or
    // the database's status.
    int read_refusals(std::vector<tarn_scope_t> &scopes);
    // A directory at path (its path before this stream) was renamed, moved
    // or removed, or the name at path unloaded: the stored refusals at or
    // below it are settled by the whole rule at the next update, which
    // this update names. dir_oid (with its vob): the directory version
    // that stood at path; when names below it are settled, it joins
    // settled_dirs_.
    void settle_stored_refusals(const std::string &path, const tbs_uuid_t *vob = nullptr,
                                const tbs_oid_t *dir_oid = nullptr);
    // The path (as messages show it) was sent, served or refused again: a
    // stored refusal of it is settled (true when there was one).
    bool sent_stored_refusal(const std::string &path, bool served);
    // Stored refusals of the rule were settled without their names (why
    // says how): the rule is asked whole, at once when this update commits.
    void ask_refusals_whole(const tbs_oid_t &scope_oid, const std::string &why);
    // Whether the view left out names the server holds at the last update
    // (a rule's record named refusals) or this update refuses or asks a
    // rule whole for them.
    bool leaves_out_names() const;
    // At the stream's end: the stored refusals this stream did not settle
    // are named again (the update answers Failed).
    void name_stored_refusals();
    // Before the scopes' ends, while a rule is asked whole again: a
    // directory of entered_dirs_ that came from such a rule, or new to the
    // view and without entries, and one of settled_dirs_ that another rule
    // holds now, has its rule asked whole next time, and the message and
    // the log name it.
    void note_dirs_without_entries();
    // Whether a directory of entered_dirs_ came into its rule without its
    // entries, while names were refused or a rule is asked whole: from the
    // default scope, from a rule asked whole or with names refused, or new
    // to the view and empty while its entries did not leave in this update.
    struct Entered_dir;
    bool came_without_entries(const Entered_dir &dir) const;
    // Names the directory, asks its rule whole at the next update and
    // counts it with the incomplete.
    void note_dir_without_entries(const Entered_dir &dir);
    // After the scopes' ends: a directory of entered_dirs_ whose names an
    // end removed (emptied_) lacks them; it is noted, and its rule's record
    // asks it whole. False (status set) when the database refuses.
    bool note_dirs_emptied();
    void process_finished_scope(const tarn_scope_t &scope, bool empty);
    // Stores the view's new number, ending the default scope with it when
    // the update carried it. 0 or the database's status.
    int store_view_gn();
    // Drops the names an end removed from the name-space caches and the
    // driver, and queues a flush of each directory that held one.
    void forget_removed(const std::vector<tna_db_removed_name> &removed);
    int cleanup_deleted_load_rules();
    // Before an object of the stream is added under leaf in directory
    // parent_ver_dbid: what of the records in its way is damaged goes (see
    // tarn_db_drop_damaged_in_way), each named in the message and the log
    // with the advice of a Restore. parent_gone: the directory itself was
    // damaged and is gone; a load rule's is asked whole at the next update.
    TNAgent_Update_Damage::In_way drop_damage_in_way(const tbs_uuid_t &replica_uuid, uint32_t parent_ver_dbid,
                                                     const std::string &leaf, const std::string &object_path,
                                                     const tbs_oid_t &obj_oid);
    // An object of the stream whose add failed (status): what of the
    // records in its way is damaged goes, named in the message and the
    // log, and the add is tried again. True when it then took (the out
    // parameters as add_db_entry sets them); false when update_object
    // must go on to the next object: the failure is reported (status
    // set), or the directory to hold it was damaged and is asked again
    // whole at the next update.
    bool add_over_damage(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid, uint32_t parent_ver_dbid,
                         const std::string &leaf, const std::string &object_path, int operation, int status,
                         tarn_vstat_t *object, tarn_vstat_t *element, uint32_t *dbid, uint32_t *elem_dbid,
                         tbs_oid_t *other_scope);
    // After the scopes' ends: names each directory of two_scopes_ that both
    // load rules still hold (the configuration selects it twice) in the
    // message. False (status set) when the database refuses.
    bool advise_two_scopes();
    int get_lr_metadata();
    bool in_default_scope() const;
    // Whether the name leaf of the directory version dir is an old place of
    // the directory element elem: this stream placed the directory in
    // another directory or under another name. An old place is marked
    // removed once the stream has placed the directory (the end of the rule
    // that loaded it removes it, this rule or another), and a walk of the
    // names below a moved directory passes over it: what lies below it
    // stands at the stream's place.
    bool old_place(const tbs_oid_t &elem, uint32_t dir, const std::string &leaf) const;
    // The scope's path name, or the oid text when the scope is unknown.
    std::string scope_name(const tbs_oid_t &scope_oid) const;
    // Appends a line to the update log when there is one.
    void log_line(const char *label, const std::string &path, const std::vector<std::string> &values,
                  bool symlink);

    TNAgent_Log_Update *log_;
    int hijack_treatment_;
    // The damage this update met and named.
    TNAgent_Update_Damage damage_;
    tarn_scope_t current_scope_;
    uint32_t new_gn_ = 0;
    uint32_t old_gn_ = 0;
    bool scope_empty_ = false;
    tbs_uuid_t vob_uuid_;
    tbs_oid_t vob_family_oid_;
    bool vob_empty_ = false;
    std::vector<Finished_scope> finished_scopes_;
    // One record for each scope of the request: the number it was asked
    // from (a number whose whole content the view holds), whether this
    // update began it and whether its end committed. The end removes what
    // an earlier update wrote after that number and this one did not send
    // again. An update that does not store its number puts each scope it
    // began and did not end back to that number; a scope that ended stays
    // at the new number (the default scope ends only with the view's
    // number, in one transaction).
    struct Asked_scope {
        uint32_t from_gn = 0;
        // The number the request carries: from_gn, unless every scope is
        // asked whole.
        uint32_t request_gn = 0;
        bool begun = false;
        bool ended = false;
        // Asked from 0 while the view held names of it.
        bool whole_again = false;
        // Its refusal record asks it whole: names of it were missing.
        bool record_whole = false;
    };
    // The number to ask a scope from, given the number its record holds.
    static int decide_from_gn(const tbs_oid_t &scope_oid, uint32_t record_gn, uint32_t *from_gn);
    // The record of a scope whose record holds record_gn (decided now when
    // the request did not carry the scope).
    int asked_scope(const tbs_oid_t &scope_oid, uint32_t record_gn, Asked_scope **out);
    std::map<tbs_oid_t, Asked_scope, Oid_less> asked_;
    // What keep_operation takes out of the database with each scope it puts
    // back: names past the limit (the scope is then asked whole, which
    // refuses and names them again), and the other names of directories
    // the update gave a name (sole).
    struct Kept_out {
        std::vector<tna_db_dir_name> take_out;
        std::vector<tna_db_dir_name> sole;
    };
    std::map<tbs_oid_t, Kept_out, Oid_less> kept_out_;
    // The view of the update (set by begin_operation) and its driver handle.
    TNAgent_View *view_ = nullptr;
    std::unique_ptr<TNAgent_LYRA_Ioctl> ioctl_;
    std::map<tbs_oid_t, std::string, Oid_less> scope_names_;
    std::vector<Dropped_rule> dropped_rules_;
    // A directory version (node of the VOB) this stream entered at path
    // in the load rule scope, which another rule (other) held, or none
    // (null).
    struct Entered_dir {
        tbs_uuid_t vob;
        uint32_t node;
        std::string path;
        tbs_oid_t other;
        tbs_oid_t scope;
        // The view did not hold its version before the stream placed it.
        bool unheld;
        tbs_oid_t version;
    };
    // The directories this stream entered in a load rule while another
    // rule held them.
    std::vector<Entered_dir> two_scopes_;
    // The directories this stream entered in a load rule not asked whole,
    // moved from another rule or the default scope, or new to the view;
    // after note_dirs_without_entries, those it found with their entries.
    std::vector<Entered_dir> entered_dirs_;
    // The names the scopes' ends removed (directory version's VOB and oid,
    // name), while entered_dirs_ holds any.
    struct Emptied {
        tbs_uuid_t vob;
        tbs_oid_t dir;
        std::string name;
    };
    std::vector<Emptied> emptied_;
    // The names (directory version, name) the stream unloaded.
    std::set<std::pair<uint32_t, std::string>> unloaded_;
    // The directory elements (VOB, element oid) whose old place held names
    // a rule refused below it, settled by this stream: the names went along
    // with the directory, to the rule that holds it at the end.
    struct Settled_dir {
        tbs_uuid_t vob;
        tbs_oid_t elem_oid;
    };
    std::vector<Settled_dir> settled_dirs_;
    // The rules note_dirs_without_entries asked whole. An update that does
    // not commit keeps the ask: the other rule's end may have committed.
    std::set<tbs_oid_t, Oid_less> whole_at_end_;
    // Entries (directory version, name) that left the view in this update.
    std::set<std::pair<uint32_t, std::string>> left_view_;
    // The directory versions (VOB handle, dbid) this stream sent in a load
    // rule asked whole.
    std::set<std::pair<uint32_t, uint32_t>> whole_dirs_;
    // Those of the scope being streamed; its end marks the names other
    // rules hold in them (tarn_db_mark_unsent_names).
    std::vector<std::pair<uint32_t, uint32_t>> scope_whole_dirs_;
    // After the scopes' ends: a hijacked file in a directory of whole_dirs_
    // whose name the stream neither sent again nor took out is treated as
    // for an unload of its name (the server no longer holds it there).
    // False (status set) when the database refuses.
    bool unload_dropped_hijacks();
    // The names this update and the last refused, by load rule. A rule's
    // end stores what this update refused of it in its refusal record, in
    // the end's own transaction.
    TNAgent_Load_Rule_Refusals refusals_;
    // The scope a name refused outside a scope's begin and end belongs to
    // (the walk of a moved directory at the stream's end).
    tbs_oid_t refusing_scope_{};
    // name_stored_refusals is naming the stored refusals.
    bool naming_stored_ = false;
    // end_operation ran to its end with nothing failed.
    bool ended_ok_ = false;
    bool gn_stored_ = false;
    // The update carried the default scope, which store_view_gn ends.
    bool default_ended_ = false;
    // Set by confirm_whole_default_scope.
    bool whole_default_ = false;
    // Set by ask_every_scope_whole.
    bool every_scope_whole_ = false;
    int incomplete_ = 0;
    // The last parent checked by refuse_misplaced and its stored name (for
    // a VOB root: its whole path).
    bool fit_known_ = false;
    bool fit_stored_ = false;
    bool fit_root_ = false;
    // The paths this stream gave the VOB roots, by element oid.
    std::map<tbs_oid_t, std::string, Oid_less> root_paths_;
    // The place this stream gave each directory it sent, by element oid:
    // the directory version it stands in and its name there (the name the
    // paths of its entries carry, while its record may still give the one
    // before a rename). Any other name the view holds for the directory is
    // an old place (see old_place).
    struct Stream_place {
        uint32_t parent = 0;
        std::string leaf;
    };
    std::map<tbs_oid_t, Stream_place, Oid_less> stream_dir_places_;
    tbs_oid_t fit_parent_{};
    tbs_uuid_t fit_vob_{};
    std::string fit_parent_name_;
};

#endif
