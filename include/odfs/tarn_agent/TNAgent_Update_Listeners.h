// The companions of the view-database listener for Update:
// - TNAgent_Cltxt_Plus_DB_Listener, the listener of every whole-view update:
//   the view-database listener plus the publication of the new generation
//   number and a background cleartext prefetch of each file version the
//   update touches;
// - TNAgent_Update_Cltxt_listener, the completion listener of one such
//   prefetch: it counts outstanding prefetches for the update's end and
//   records failures;
// - TNAgent_Surgical_Listener, which applies the small stream of a
//   path-only (surgical) update into one load scope.
#ifndef ODFS_TARN_AGENT_TNAGENT_UPDATE_LISTENERS_H
#define ODFS_TARN_AGENT_TNAGENT_UPDATE_LISTENERS_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "odfs/remote_client/rclient_update_listener.h"
#include "odfs/tarn_agent/TNAgent_BG_Cleartext_listener.h"
#include "odfs/tarn_agent/TNAgent_View_db_listener.h"
#include "odfs/xdr/tarn_xdr.h"
#include "tbs/tbs_uuid.h"

class TNAgent_LYRA_Ioctl;
class TNAgent_Log_Update;
class TNAgent_Update;
class TNAgent_View;

// Queues a background cleartext fetch of a file version for the update op
// (counted while outstanding). 0 when cached or queued; otherwise the fetch's
// status, and message gets a line naming the path, version and VOB.
int queue_cleartext_fetch(const tbs_uuid_t &vob, const tarn_vstat_t &obj, TNAgent_View *view,
                          TNAgent_Update *op, const std::string &path, std::string &message);

class TNAgent_Cltxt_Plus_DB_Listener : public TNAgent_View_db_listener {
public:
    // Neither view nor op is owned.
    TNAgent_Cltxt_Plus_DB_Listener(TNAgent_Log_Update *log, int hijack_treatment, TNAgent_View *view,
                                   TNAgent_Update *op);
    ~TNAgent_Cltxt_Plus_DB_Listener() override;

    // Publishes the new generation number first (the request thread waits
    // for it), then the stop check, then the base.
    bool begin_operation(uint32_t operation_gn) override;
    // File versions (mtypes 6 and 8) are queued for prefetch before the base
    // applies the object; a zero status from the base takes the prefetch's.
    // A directory the view held already that the stream moves or gives a
    // longer name keeps its names, which the stream does not send again:
    // each of them whose path would now pass the path limit leaves the
    // view, refused as an object the stream sends past the limit is. From
    // before the base writes such a directory until those names are out,
    // lookups and listings the view database answers measure their paths
    // (TNAgent_Metadata::raise_paths_to_measure), and once it is written
    // the view's caches are flushed, so that none of them is served.
    bool update_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid, const std::string &object_path,
                       const std::string &prev_version, const std::string &curr_version,
                       const tarn_vstat_t &obj_vstat, const tarn_vstat_t &elem_vstat) override;
    // The entry the view holds at the refused object's place leaves the
    // view: its newer version was refused, so it is no longer current.
    bool refuse_placed_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid, const std::string &tail,
                              const std::string &path, const std::string &why) override;
    // The view's entry at the unloaded object's place, if it holds one for
    // that object, is unloaded; nothing is refused.
    bool unload_placed_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid, const std::string &tail,
                              const tbs_oid_t &object_oid, const std::string &path) override;
    // The names below the directories the stream moved or renamed longer
    // are checked once the stream has ended, at the paths the whole update
    // gave them (a later rename in the same stream may bring them back
    // under the limit); then the base.
    bool end_operation() override;
    // An update that does not commit leaves the names it wrote, served at
    // once: a directory it moved or renamed is served at its new name with
    // all it holds (a mark takes nothing out before its scope's end), and
    // at its old one, through which a listing or a lookup the database does
    // not answer measures the paths it asks the server for. Before the
    // rules it began and did not end are put back, settle_placed_dirs
    // settles every directory at two places (whichever rules' ends ran)
    // and those this stream placed.
    void keep_operation() override;
    // At the view's start, before its first update: an agent killed in the
    // middle of an update's writes ran no keep_operation; the rules that
    // update began and did not end stay busy, and a directory it moved or
    // renamed may stand at both names (its old one in a rule whose end did
    // not run, or in the default scope, which ends only with the view's
    // number) with names past the limit below the new one. This settles
    // what keep_operation settles, wherever the kill came, and puts each
    // busy rule back to its last end. A rule with a directory in a VOB not
    // mounted yet (its paths cannot be measured) stays as it is, as does
    // one whose write fails: the next update settles it. 0, or the
    // failure's status with the message saying it.
    int keep_killed_update();

protected:
    // Refuses the object at shown (its printable path) for why, taking the
    // entry leaf of the directory version dir_dbid (element dir_oid) out of
    // the view when it holds one, as an unload does: the caches and the
    // driver forget it, the scope's end removes it and a hijacked file
    // there is treated as the user asked for an update of its name (one
    // kept stays hijacked for the name's return). Each entry is refused
    // once per update.
    // why null: the server unloaded the entry; nothing is refused, and a
    // hijacked file there is treated as for an unload.
    void leave_view(const tbs_uuid_t &vob, uint32_t vob_dbid, uint32_t dir_dbid, const tbs_oid_t &dir_oid,
                    const std::string &leaf, const std::string &shown, const char *why);
    // Whether the place a refused or unloaded object's path names (tail,
    // below the directory element parent_oid) is an entry of a directory the
    // view holds: its version dbid and the leaf out. any_dir_name: the
    // directory may go by another name in the path than the view's (an
    // unload, checked against the object it names, may come before the
    // directory's rename in the stream).
    bool placed_entry(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid, const std::string &tail,
                      const std::string &path, uint32_t *vob_dbid, uint32_t *parent_ver, std::string *leaf,
                      bool any_dir_name = false);
    // Before the base applies a directory the view held at old_leaf in
    // old_parent: whether the stream's parent_oid and object_path may put
    // names below it past the limit (another parent or a longer name).
    bool may_pass_limit(uint32_t vob_dbid, uint32_t old_parent, const std::string &old_leaf,
                        const tbs_oid_t &parent_oid, const std::string &object_path, bool renamed_since);
    // After the base applied a directory the view held (node dir_node, at
    // old_leaf in old_parent before): notes it for the walk of its names at
    // the stream's end when it now stands in another directory or under a
    // longer name, or when its stored name was written by an update that
    // did not commit (renamed_since: the rename is sent again, the name
    // already stands).
    void check_moved_directory(const tbs_uuid_t &vob, uint32_t vob_dbid, uint32_t dir_node,
                               const tbs_oid_t &parent_oid, uint32_t old_parent, const std::string &old_leaf,
                               const std::string &object_path, const tbs_oid_t &elem_oid, bool renamed_since);
    // A directory has one place on the server: once the stream has placed
    // the directory dir_node in another directory or under another name,
    // its name old_leaf in old_parent (when that still names it) is an old
    // one (old_place). It is marked removed, so that no walk or lookup
    // takes the directory for still standing there, and it goes at the end
    // of the scope it was loaded in: that scope's stream may never name it
    // (a rule that lost the directory above it unloads that one alone; a
    // rule sent whole leaves another rule's names).
    void mark_old_place(const tbs_uuid_t &vob, uint32_t vob_dbid, uint32_t dir_node, uint32_t old_parent,
                        const std::string &old_leaf);
    // Walks the names below the directory version dir_dbid (element
    // dir_oid) at dir_path: each whose path passes the limit leaves the
    // view, with what lies below it. with_marked: the files and links an
    // earlier walk marked removed too (an update that did not commit
    // marked them, and the next one must name them again). Runs once the
    // streams have ended, for the scope that sent the directory: what its
    // end removes is not walked.
    void refuse_names_past_limit(const tbs_uuid_t &vob, uint32_t vob_dbid, uint32_t dir_dbid,
                                 const tbs_oid_t &dir_oid, const std::string &dir_path, const tbs_oid_t &scope,
                                 bool with_marked);
    // Which marked names a walk below a directory takes for its own.
    enum class Marked { none, files, all };
    // Walks the names below the directory version dir_dbid (element
    // dir_oid) at dir_path, the marked ones as marked says, and calls past
    // for each whose path passes the limit (what lies below it goes with
    // it). ending: the scope whose stream has ended, whose end drops the
    // names it did not confirm; those are no names of the server's and are
    // passed over. False, the status set, when the database fails.
    bool walk_past_limit(uint32_t vob_dbid, uint32_t dir_dbid, const tbs_oid_t &dir_oid, const std::string &dir_path,
                         Marked marked,
                         const std::function<void(uint32_t dir, const tbs_oid_t &dir_oid,
                                                  const tna_db_sub_ver_name &name, const std::string &path)> &past,
                         const tbs_oid_t *ending = nullptr);
    // Whether the end of the scope (its stream over) removes the name leaf
    // of the directory version dir: written by an update that did not
    // commit and not sent again, or, the scope sent whole, not sent again.
    bool dropped_at_end(uint32_t vob_dbid, uint32_t dir, const std::string &leaf, const tbs_oid_t &scope);

    // Raises (on) or lowers the readers' measuring of paths
    // (TNAgent_Metadata::raise_paths_to_measure) for this update, once.
    void measure_paths(bool on);

    TNAgent_View *update_view_;
    TNAgent_Update *op_;
    bool measuring_ = false;
    struct Moved_dir {
        tbs_uuid_t vob;
        uint32_t vob_dbid;
        uint32_t node;
        tbs_oid_t elem_oid;
        // The VOB root's path as the stream names it.
        std::string root_path;
        // The scope the stream gave it in.
        tbs_oid_t scope;
        // Its path as the stream gave it.
        std::string stream_path;
        // Its name was written by an update that did not commit: the
        // database holds the old one too, and may give either for its path,
        // so it is walked at the stream's.
        bool renamed_since;
        // The database does not place it where the stream does (a rule
        // sent whole holds its old name as well until the end; the stream
        // names the VOB's root otherwise): walked at the stream's path.
        bool at_stream_path;
    };
    // Directories moved or renamed longer in this update, walked at its end.
    std::vector<Moved_dir> moved_dirs_;
    // A directory the view held that this stream gave another name or
    // place: its node, the name it now stands at (parent, leaf) and its path
    // as the stream gave it. walk: moved or renamed longer (or its name was
    // written by an update that did not commit), so that names below may
    // pass the limit.
    struct Placed_dir {
        tbs_uuid_t vob;
        uint32_t vob_dbid;
        uint32_t node;
        tbs_oid_t elem_oid;
        uint32_t parent;
        std::string leaf;
        std::string path;
        tbs_oid_t scope;
        bool walk;
    };
    // An update that does not commit keeps each of them at that name only,
    // and takes out what passes the limit below those walked.
    std::vector<Placed_dir> placed_dirs_;
    // For an update that stopped (keep_operation, keep_killed_update): every
    // directory the database holds at two places keeps its newest name (the
    // server's), with placed_dirs_ what passes the limit below it leaves the
    // database, and the rule that holds it is asked whole when anything
    // left; the same whichever of the rules' ends, the view's number and
    // the rules' put back ran before the stop. The rule of one that cannot
    // be measured (its VOB not mounted) joins unsettled_ and is not put
    // back. A start after a kill (placed_after_: the view's number) also
    // walks each directory whose only name is newer than the view's number:
    // the killed update placed it and a rule's end took the old name, so
    // the directory is at one place, and the walk the update would have made
    // below it went with the agent; so it is in a rule put back too, whose
    // put back keeps that place. Each rule it puts back that holds a
    // directory the killed update placed is asked whole.
    void settle_placed_dirs();
    // Directories at two places, by (VOB, node), each as the database lists it.
    using Two_places = std::map<std::pair<uint32_t, uint32_t>, const tna_db_placed_dir *>;
    // The directories settle_placed_dirs walks: those the database lists
    // (each measured) and those this stream placed; one_name gets the
    // directories the database lists at a single name. False, the status
    // set, when the database cannot list them.
    bool placed_dirs_to_walk(std::vector<Placed_dir> *dirs, std::set<std::pair<uint32_t, uint32_t>> *one_name);
    // The directory's path at the names it keeps; false, its rule joining
    // unsettled_, when it cannot be measured.
    bool measure_placed_dir(const tna_db_placed_dir &dir, const Two_places &two, Placed_dir *d);
    // Notes for its scope what leaves the view below the directory (and its
    // old name unless it stands at one name only); false when the database
    // fails.
    bool take_out_past_limit(const Placed_dir &dir, bool one_name);
    // Writes what was noted of each scope that is not put back.
    void keep_settled_scopes();
    std::set<tbs_oid_t, Oid_less> unsettled_;
    uint32_t placed_after_ = 0;
    // The entries of left_view_ that an unload took out, naming nothing.
    std::set<std::pair<uint32_t, std::string>> left_unnamed_;
};

class TNAgent_Update_Cltxt_listener : public TNAgent_BG_Cleartext_listener {
public:
    // Counts one more outstanding prefetch of op's update (not owned).
    explicit TNAgent_Update_Cltxt_listener(TNAgent_Update *op);
    // One fewer; wakes the update's end when it waits for the last.
    ~TNAgent_Update_Cltxt_listener() override;
    TNAgent_Update_Cltxt_listener(const TNAgent_Update_Cltxt_listener &) = delete;
    TNAgent_Update_Cltxt_listener &operator=(const TNAgent_Update_Cltxt_listener &) = delete;

    // Keeps the status as the update's background status (a later failure
    // replaces an earlier one) and writes an "Error:" line when the update
    // has a log.
    void on_failure(int status, const std::string &text) override;

private:
    TNAgent_Update *op_;
};

class TNAgent_Surgical_Listener : public RClient_Update_Listener {
public:
    // view, op: not owned; scope: the load scope the paths are loaded into.
    TNAgent_Surgical_Listener(TNAgent_View *view, TNAgent_Update *op, const tarn_scope_t &scope);
    ~TNAgent_Surgical_Listener() override;
    TNAgent_Surgical_Listener(const TNAgent_Surgical_Listener &) = delete;
    TNAgent_Surgical_Listener &operator=(const TNAgent_Surgical_Listener &) = delete;

    bool begin_operation(uint32_t operation_gn) override;
    bool begin_scope(const tarn_scope_t &scope) override;
    // A path-only stream has no VOB groups and no unloads: these stop it.
    bool begin_vob(const tbs_uuid_t &replica_uuid, const tbs_oid_t &family_oid) override;
    bool update_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid, const std::string &object_path,
                       const std::string &prev_version, const std::string &curr_version,
                       const tarn_vstat_t &obj_vstat, const tarn_vstat_t &elem_vstat) override;
    bool unload_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid, const std::string &object_path,
                       const tbs_oid_t &object_oid) override;
    bool end_scope() override;
    bool end_vob() override;
    // Ends the surgical load scope.
    bool end_operation() override;

private:
    TNAgent_View *view_;
    TNAgent_Update *op_;
    tarn_scope_t scope_;
    std::unique_ptr<TNAgent_LYRA_Ioctl> ioctl_;
};

#endif
