// The cleartext-prefetching listener of whole-view updates, the completion
// listener of one prefetch and the listener of path-only updates.
#include "odfs/tarn_agent/TNAgent_Update_Listeners.h"

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "ks/fileutl_name.h"
#include "ns/ns_rpc.h"
#include "odfs/remote_client/rclient_names.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Load_Rule_Refusals.h"
#include "odfs/tarn_agent/TNAgent_Log_Update.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_create.h"
#include "odfs/tnadb/tnagent_vns_scope.h"
#include "tbs/tbs_status.h"

namespace {

const char *const kPlusClass = "TNAgent_Cltxt_Plus_DB_Listener";
const char *const kCltxtClass = "TNAgent_Update_Cltxt_listener";
const char *const kSurgicalClass = "TNAgent_Surgical_Listener";

// Rows of the agent library's catalogue.
const int kMsgSplitPath = 39;
const int kMsgAddEntry = 50;
const int kMsgQueueCltxt = 69;

const size_t kPathPart = 1024;

const int kMsgMarkRemoved = 58;
const int kMsgHijack = 91;
// Row of the tbs catalogue: "Operation "%s" failed: %s."
const int kTbsRowOperationFailed = 46;

// Tells a step that failed on the view's database: damage by the advice to
// restore the view (once in the message), as every step tells it; any other
// failure by the operation and its status.
void tell_failed(std::string *message, const char *operation, int status)
{
    if (!tna_db_is_damage(status))
        *message += TNAgent_Util::format(_tbs_cmsg_tbs_msg_table_adr(), kTbsRowOperationFailed, operation,
                                         tbs_strerror(status));
    else if (message->find(kRestoreAdvice) == std::string::npos)
        *message += kRestoreAdvice;
}

const int kNotFound = 1002;
// An entry not valid or its version stale: found all the same.
const int kStale = 1033;
const vob_mtype_t kMtypeDirVersion = 3;
const vob_mtype_t kMtypeSymlink = 7;

bool is_file_version(const tarn_vstat_t &obj)
{
    return obj.vstat.mtype == 6 || obj.vstat.mtype == 8;
}

// Directory and leaf of a server path. A leaf that is empty, "." or ".."
// names no entry of its directory: storing it would make an entry that
// resolves to the directory itself or its parent.
bool split_path(const std::string &path, std::string *leaf)
{
    char dir[kPathPart];
    char name[kPathPart];
    if (fileutl_strip_leaf(path.c_str(), sizeof dir, dir, sizeof name, name) != 0)
        return false;
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    *leaf = name;
    return true;
}

std::string split_failure_text(const std::string &path)
{
    return TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgSplitPath, path.c_str());
}

} // namespace

int queue_cleartext_fetch(const tbs_uuid_t &vob, const tarn_vstat_t &obj, TNAgent_View *view, TNAgent_Update *op,
                          const std::string &path, std::string &message)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "queue_cleartext_fetch");
    int status = TNA_E_FAILED;
    std::string why;
    if (view != nullptr && TNAgent_Update::cltxt_outstanding() >= TNAgent_Update::kMaxCltxtPrefetches) {
        // Only the update's thread raises the count, so it cannot pass the
        // bound between this look and the queueing below.
        ts.trace(4, "%d prefetches outstanding: %s is fetched on demand", TNAgent_Update::kMaxCltxtPrefetches,
                 path.c_str());
        return 0;
    }
    if (view != nullptr) {
        // The count rises here, on the update's thread, before the fetch can
        // be queued: the update's end cannot miss a fetch still waiting.
        TNAgent_Cleartext fetch(vob, obj.vstat.obj_oid, view->get_cltxt_cache_dir(),
                                new TNAgent_Update_Cltxt_listener(op));
        // The fetch may start before the version is stored: it takes the
        // size it must match from the stream.
        fetch.set_version_size(obj.vstat.fstat.size);
        bool in_cache = false;
        status = fetch.getcleartext(&in_cache);
        ts.trace(4, "getcleartext %s: status %d, in cache %d %s", path.c_str(), status, in_cache ? 1 : 0,
                 fetch.get_error_message().c_str());
        if (status != 0)
            why = fetch.get_error_message();
    }
    if (status != 0)
        message += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgQueueCltxt, path.c_str(),
                                        TNAgent_Util::oid_text(obj.vstat.obj_oid).c_str(),
                                        TNAgent_Util::uuid_text(vob).c_str(), status) +
                   why;
    return status;
}

// ---- TNAgent_Cltxt_Plus_DB_Listener ----------------------------------------

TNAgent_Cltxt_Plus_DB_Listener::TNAgent_Cltxt_Plus_DB_Listener(TNAgent_Log_Update *log, int hijack_treatment,
                                                               TNAgent_View *view, TNAgent_Update *op)
    : TNAgent_View_db_listener(log, hijack_treatment), update_view_(view), op_(op)
{
}

TNAgent_Cltxt_Plus_DB_Listener::~TNAgent_Cltxt_Plus_DB_Listener() { measure_paths(false); }

void TNAgent_Cltxt_Plus_DB_Listener::measure_paths(bool on)
{
    if (on == measuring_)
        return;
    measuring_ = on;
    if (on)
        TNAgent_Metadata::raise_paths_to_measure();
    else
        TNAgent_Metadata::lower_paths_to_measure();
}

bool TNAgent_Cltxt_Plus_DB_Listener::begin_operation(uint32_t operation_gn)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "begin_operation");
    // The request thread answers the client once the number is out.
    TNAgent_View::set_current_gn(operation_gn, true);
    check_stop();
    return TNAgent_View_db_listener::begin_operation(operation_gn);
}

bool TNAgent_Cltxt_Plus_DB_Listener::update_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid,
                                                   const std::string &object_path, const std::string &prev_version,
                                                   const std::string &curr_version, const tarn_vstat_t &obj_vstat,
                                                   const tarn_vstat_t &elem_vstat)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "update_object");
    check_stop();
    // Before its prefetch: a refused object fetches nothing.
    if (is_file_version(obj_vstat) && refuse_misplaced(replica_uuid, parent_oid, object_path))
        return true;
    int prefetch = 0;
    if (is_file_version(obj_vstat))
        prefetch = queue_cleartext_fetch(replica_uuid, obj_vstat, update_view_, op_, object_path, m_message);
    // A directory the view holds already keeps its names below: when the
    // stream moves it or makes its name longer, they may pass the limit.
    uint32_t vob_dbid = 0;
    uint32_t dir_node = 0;
    uint32_t old_parent = 0;
    std::string old_leaf;
    bool held = false;
    if (obj_vstat.vstat.mtype == kMtypeDirVersion && tarn_db_vob_lookup(&replica_uuid, &vob_dbid) == 0 &&
        tarn_db_vns_ver_lookup(vob_dbid, &obj_vstat.vstat.obj_oid, &dir_node) == 0)
        held = TNAgent_Metadata::stored_leaf(vob_dbid, dir_node, &old_leaf) == 0 &&
               tarn_db_get_parent_dir(vob_dbid, dir_node, &old_parent) == 0;
    // A name written after the number the scope is asked from comes from an
    // update that did not commit: it may be this stream's rename, applied
    // then and sent again now. A scope asked whole is sent every name again
    // and needs no walk.
    bool renamed_since = false;
    if (held) {
        auto asked = asked_.find(current_scope_.scope_oid);
        uint32_t node = 0;
        vob_mtype_t mtype = 0;
        tbs_oid_t scope;
        uint32_t name_gn = 0;
        const int found =
            tarn_db_vns_ver_lookup_name(vob_dbid, old_parent, old_leaf.c_str(), &node, &mtype, &scope, &name_gn);
        renamed_since = asked != asked_.end() && asked->second.from_gn != 0 && (found == 0 || found == kStale) &&
                        node == dir_node && name_gn > asked->second.from_gn;
    }
    // A directory the stream moves or renames takes the names refused below
    // it along: they may fit now.
    std::string old_path;
    if (held && refusals_.stored_left() != 0 && TNAgent_Metadata::stored_path_below_root(vob_dbid, dir_node, &old_path)) {
        old_path = TNAgent_Metadata::vob_tag_path(replica_uuid) + old_path;
        if (old_path != object_path.substr(0, object_path.find_last_not_of('/') + 1))
            settle_stored_refusals(old_path, &replica_uuid, &obj_vstat.vstat.obj_oid);
    }
    // Its new name or place may put the names below it past the limit from
    // the base's write until the stream's end takes them out: readers
    // measure paths from before the write.
    if (held)
        measure_paths(true);
    // The caches answer for names below it under their directories, at no
    // path: between the write of a longer name or another place and their
    // flush they would serve names the write put past the limit. No lookup
    // runs between the two. A lookup or a listing that measured its
    // directory's path before the write, and stores after the flush
    // (perhaps after the walk at the stream's end), is refused its store by
    // the path moves raised on both sides.
    // Given back, with the path moves raised again, however the write
    // ends: a stop throws out of it.
    struct Held_Name_Space {
        const bool on;
        explicit Held_Name_Space(bool hold) : on(hold)
        {
            if (on) {
                ns_hold();
                tna_db_raise_path_moves();
            }
        }
        ~Held_Name_Space()
        {
            if (on) {
                tna_db_raise_path_moves();
                ns_release();
            }
        }
        Held_Name_Space(const Held_Name_Space &) = delete;
        Held_Name_Space &operator=(const Held_Name_Space &) = delete;
    };
    const bool hold = held && may_pass_limit(vob_dbid, old_parent, old_leaf, parent_oid, object_path, renamed_since);
    Held_Name_Space name_space(hold);
    bool go_on = TNAgent_View_db_listener::update_object(replica_uuid, parent_oid, object_path, prev_version,
                                                         curr_version, obj_vstat, elem_vstat);
    if (hold)
        TNAgent_View_Path::at_step("dir_written", -1);
    if (held) {
        check_moved_directory(replica_uuid, vob_dbid, dir_node, parent_oid, old_parent, old_leaf, object_path,
                              obj_vstat.vstat.elem_oid, renamed_since);
        if (moved_dirs_.empty())
            measure_paths(false);
    }
    if (m_status == 0)
        m_status = prefetch;
    return go_on;
}

bool TNAgent_Cltxt_Plus_DB_Listener::may_pass_limit(uint32_t vob_dbid, uint32_t old_parent,
                                                    const std::string &old_leaf, const tbs_oid_t &parent_oid,
                                                    const std::string &object_path, bool renamed_since)
{
    // As check_moved_directory decides after the write: another parent, a
    // longer name, or a rename of an update that did not commit.
    const std::string path = object_path.substr(0, object_path.find_last_not_of('/') + 1);
    const size_t slash = path.rfind('/');
    if (renamed_since || path.size() - (slash == std::string::npos ? 0 : slash + 1) > old_leaf.size())
        return true;
    std::string leaf;
    tbs_oid_t parent_elem = TBS_OID_NULL;
    return TNAgent_Metadata::stored_leaf(vob_dbid, old_parent, &leaf, nullptr, &parent_elem) != 0 ||
           tbs_oid_cmp(&parent_elem, &parent_oid) != 0;
}

void TNAgent_Cltxt_Plus_DB_Listener::check_moved_directory(const tbs_uuid_t &vob, uint32_t vob_dbid,
                                                          uint32_t dir_node, const tbs_oid_t &parent_oid,
                                                          uint32_t old_parent, const std::string &old_leaf,
                                                          const std::string &object_path, const tbs_oid_t &elem_oid,
                                                          bool renamed_since)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "check_moved_directory");
    const std::string path = object_path.substr(0, object_path.find_last_not_of('/') + 1);
    std::string leaf;
    if (!split_path(path, &leaf))
        return;
    // Only a directory that now stands at this name (the base applied it)
    // in the same or another directory.
    std::string err;
    uint32_t parent_elem = 0;
    uint32_t parent_ver = 0;
    uint32_t node = 0;
    vob_mtype_t mtype = 0;
    tbs_oid_t scope;
    uint32_t gn = 0;
    if (TNAgent_Metadata::lookup_parent_dir(vob, parent_oid, path, &parent_elem, &parent_ver, err) != 0)
        return;
    const int found = tarn_db_vns_ver_lookup_name(vob_dbid, parent_ver, leaf.c_str(), &node, &mtype, &scope, &gn);
    if ((found != 0 && found != kStale) || node != dir_node)
        return;
    if (old_place(elem_oid, old_parent, old_leaf))
        mark_old_place(vob, vob_dbid, dir_node, old_parent, old_leaf);
    // Names below that fitted before still fit when the directory kept its
    // place and its name did not grow: no walk for the common update.
    const bool walk = parent_ver != old_parent || leaf.size() > old_leaf.size() || renamed_since;
    if (walk || leaf != old_leaf)
        placed_dirs_.push_back(
            {vob, vob_dbid, dir_node, elem_oid, parent_ver, leaf, path, current_scope_.scope_oid, walk});
    if (!walk)
        return;
    ts.trace(2, "directory %s moved or renamed longer (was \"%s\"): its paths below are checked at the end",
             path.c_str(), old_leaf.c_str());
    // The caches may hold names at any depth below from before, at paths
    // that fitted: all are asked again, and measured. Rare enough for the
    // whole view's.
    const int flushed = TNAgent_Metadata::view_inval_view(ioctl_.get(), true, true, false);
    if (flushed != 0) {
        ts.trace(1, "Unable to flush the view's caches: %s", tbs_strerror(flushed));
        tell_failed(&m_message, "flush the view's caches", flushed);
    }
    // The stream names the VOB's root as it likes (its tag, or another
    // path to it): the path above the names the database holds is kept.
    // Not before the stream's end: the names below may still be renamed
    // or moved by it, and what it does not send again may be gone.
    std::string below_root;
    if (!TNAgent_Metadata::stored_path_below_root(vob_dbid, dir_node, &below_root) || below_root.size() > path.size() ||
        path.compare(path.size() - below_root.size(), below_root.size(), below_root) != 0) {
        ts.trace(1, "directory %s is not where the view holds it (\"%s\"): checked at the stream's path",
                 path.c_str(), below_root.c_str());
        moved_dirs_.push_back(
            {vob, vob_dbid, dir_node, elem_oid, std::string(), current_scope_.scope_oid, path, renamed_since, true});
        return;
    }
    moved_dirs_.push_back({vob, vob_dbid, dir_node, elem_oid, path.substr(0, path.size() - below_root.size()),
                           current_scope_.scope_oid, path, renamed_since, false});
}

void TNAgent_Cltxt_Plus_DB_Listener::mark_old_place(const tbs_uuid_t &vob, uint32_t vob_dbid, uint32_t dir_node,
                                                    uint32_t old_parent, const std::string &old_leaf)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "mark_old_place");
    uint32_t node = 0;
    vob_mtype_t mtype = 0;
    tbs_oid_t scope;
    uint32_t gn = 0;
    int status = tarn_db_vns_ver_lookup_name(vob_dbid, old_parent, old_leaf.c_str(), &node, &mtype, &scope, &gn);
    if ((status != 0 && status != kStale) || node != dir_node)
        return;
    std::string old_path;
    if (!TNAgent_Metadata::stored_path_below_root(vob_dbid, old_parent, &old_path))
        old_path = "...";
    old_path = TNAgent_Metadata::vob_tag_path(vob) + old_path + "/" + old_leaf;
    const std::string shown = rclient_printable_name(old_path.data(), old_path.size());
    std::string leaf;
    tbs_oid_t dir_oid = TBS_OID_NULL;
    tbs_oid_t old_parent_oid = TBS_OID_NULL;
    status = TNAgent_Metadata::stored_leaf(vob_dbid, dir_node, &leaf, &dir_oid);
    if (status == 0)
        status = TNAgent_Metadata::stored_leaf(vob_dbid, old_parent, &leaf, nullptr, &old_parent_oid);
    if (status == 0) {
        ts.trace(2, "\"%s\": an old place of a directory the stream placed elsewhere", shown.c_str());
        TNAgent_Metadata::flush_entry(ioctl_.get(), vob, TBS_OID_NULL, old_parent_oid, old_leaf, shown, m_message);
        status = tarn_db_mark_dir_ent_remove(&vob, &old_parent_oid, &dir_oid, old_leaf.c_str());
    }
    if (status != 0 && status != kNotFound) {
        m_message += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgMarkRemoved,
                                          TNAgent_Util::uuid_text(vob).c_str(),
                                          TNAgent_Util::oid_text(old_parent_oid).c_str(), shown.c_str(),
                                          tbs_strerror(status));
        m_status = TNAgent_Util::map_db_status(status);
    }
}

bool TNAgent_Cltxt_Plus_DB_Listener::end_operation()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "end_operation");
    check_stop();
    // The paths are the update's last word: a directory renamed longer and
    // one below it renamed shorter in the same stream leave the names there
    // where the second put them.
    std::vector<Moved_dir> moved;
    moved.swap(moved_dirs_);
    if (!moved.empty())
        TNAgent_View_Path::at_step("refuse_past_limit", -1);
    for (const Moved_dir &dir : moved) {
        std::string path;
        if (dir.renamed_since || dir.at_stream_path) {
            path = dir.stream_path;
        } else if (!TNAgent_Metadata::stored_path_below_root(dir.vob_dbid, dir.node, &path)) {
            ts.trace(1, "Can't find the path of moved directory %u", dir.node);
            m_message += TNAgent_Util::format(_tbs_cmsg_tbs_msg_table_adr(), kTbsRowOperationFailed,
                                              "find the path of a moved directory", tbs_strerror(kNotFound));
            m_status = TNA_E_MISSING;
            break;
        } else {
            path = dir.root_path + path;
        }
        if (path.size() > RCLIENT_PATH_MAX)
            continue; // the stream refused it, or an ancestor's walk took it out
        // The scope has ended its stream: what the walk refuses is its.
        refusing_scope_ = dir.scope;
        refuse_names_past_limit(dir.vob, dir.vob_dbid, dir.node, dir.elem_oid, path, dir.scope, dir.renamed_since);
        refusing_scope_ = TBS_OID_NULL;
        if (m_status != 0)
            break;
    }
    // The names walked out are only marked, and listings show marked names
    // until the scopes' ends remove them in commit_operation: paths stay
    // measured until then (the destructor, or keep_operation).
    const bool go_on = TNAgent_View_db_listener::end_operation();
    if (!moved.empty())
        TNAgent_View_Path::at_step("walked_past_limit", -1);
    return go_on;
}

namespace {

// Adds to names (the unmarked names of the directory version dir_dbid)
// those of all that are marked removed, are not directories and whose
// object stands nowhere else.
void add_marked_here(uint32_t vob_dbid, uint32_t dir_dbid, const std::vector<tna_db_sub_ver_name> &all,
                     std::vector<tna_db_sub_ver_name> *names)
{
    std::set<std::string> unmarked;
    for (const tna_db_sub_ver_name &name : *names)
        unmarked.insert(name.name);
    for (const tna_db_sub_ver_name &name : all) {
        if (unmarked.count(name.name) != 0 || name.mtype == kMtypeDirVersion)
            continue;
        // A name that moved keeps its marked entry here beside the one it
        // stands at now: only a name whose node stands nowhere else is this
        // directory's still.
        uint32_t parent = 0;
        std::string leaf;
        if (tarn_db_get_parent_dir(vob_dbid, name.nodeid, &parent) != 0 || parent != dir_dbid)
            continue;
        if (name.mtype != kMtypeSymlink &&
            (TNAgent_Metadata::stored_leaf(vob_dbid, name.nodeid, &leaf) != 0 || leaf != name.name))
            continue;
        names->push_back(name);
    }
}

} // namespace

void TNAgent_Cltxt_Plus_DB_Listener::refuse_names_past_limit(const tbs_uuid_t &vob, uint32_t vob_dbid,
                                                            uint32_t dir_dbid, const tbs_oid_t &dir_oid,
                                                            const std::string &dir_path, const tbs_oid_t &scope,
                                                            bool with_marked)
{
    walk_past_limit(
        vob_dbid, dir_dbid, dir_oid, dir_path, with_marked ? Marked::files : Marked::none,
        [&](uint32_t dir, const tbs_oid_t &oid, const tna_db_sub_ver_name &name, const std::string &path) {
            leave_view(vob, vob_dbid, dir, oid, name.name, rclient_printable_name(path.data(), path.size()),
                       RCLIENT_PATH_TOO_LONG);
        },
        &scope);
}

bool TNAgent_Cltxt_Plus_DB_Listener::dropped_at_end(uint32_t vob_dbid, uint32_t dir, const std::string &leaf,
                                                    const tbs_oid_t &scope)
{
    // As the scope's end decides (its number, the one it was asked from):
    // only a scope this update began has an end to come.
    auto asked = asked_.find(scope);
    if (asked == asked_.end() || !asked->second.begun)
        return false;
    uint32_t node = 0;
    vob_mtype_t mtype = 0;
    tbs_oid_t name_scope;
    uint32_t gn = 0;
    const int found = tarn_db_vns_ver_lookup_name(vob_dbid, dir, leaf.c_str(), &node, &mtype, &name_scope, &gn);
    if ((found != 0 && found != kStale) || gn >= new_gn_)
        return false;
    if (tbs_oid_cmp(&name_scope, &scope) == 0)
        return gn > asked->second.from_gn;
    // A rule sent whole takes out the names a lookup or a listing brought
    // into its directories that it did not send again.
    return asked->second.from_gn == 0 &&
           tbs_oid_cmp(&name_scope, &TNAgent_View_db::default_scope_oid()) == 0 &&
           whole_dirs_.count({vob_dbid | TNA_DB_DBID_BIT, dir}) != 0;
}

bool TNAgent_Cltxt_Plus_DB_Listener::walk_past_limit(
    uint32_t vob_dbid, uint32_t dir_dbid, const tbs_oid_t &dir_oid, const std::string &dir_path, Marked marked,
    const std::function<void(uint32_t dir, const tbs_oid_t &dir_oid, const tna_db_sub_ver_name &name,
                             const std::string &path)> &past,
    const tbs_oid_t *ending)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "walk_past_limit");
    struct Dir {
        uint32_t dbid;
        tbs_oid_t elem_oid;
        std::string path;
    };
    // Depth first with a stack of its own: a tree's depth is bounded only
    // by the path limit's room for one-byte names.
    std::vector<Dir> todo{{dir_dbid, dir_oid, dir_path}};
    while (!todo.empty()) {
        // The walk of an update that did not commit runs after its stream:
        // a stop has nothing left to cut short there.
        if (marked != Marked::all)
            check_stop();
        const Dir dir = std::move(todo.back());
        todo.pop_back();
        std::vector<tna_db_sub_ver_name> names;
        std::vector<tna_db_sub_ver_name> all;
        int status = tarn_db_ver_get_sub_names(vob_dbid, dir.dbid, names, marked == Marked::all);
        if (status == 0 && marked == Marked::files)
            status = tarn_db_ver_get_sub_names(vob_dbid, dir.dbid, all, true);
        if (status == 0 && marked == Marked::files)
            add_marked_here(vob_dbid, dir.dbid, all, &names);
        if (status != 0) {
            ts.trace(1, "Can't list %s: %d", dir.path.c_str(), status);
            tell_failed(&m_message, "list a moved directory", status);
            m_status = TNAgent_Util::map_db_status(status);
            return false;
        }
        for (const tna_db_sub_ver_name &name : names) {
            std::string path = dir.path + "/" + name.name;
            tbs_oid_t elem;
            if (name.mtype == kMtypeDirVersion) {
                std::string leaf;
                status = TNAgent_Metadata::stored_leaf(vob_dbid, name.nodeid, &leaf, nullptr, &elem);
                if (status != 0) {
                    ts.trace(1, "Can't read directory %s: %d", path.c_str(), status);
                    tell_failed(&m_message, "read a moved directory", status);
                    m_status = TNAgent_Util::map_db_status(status);
                    return false;
                }
                // A directory this stream placed in another directory or
                // under another name (a move out of the one walked, by this
                // rule or another; a rename) is not below this name: its
                // names are walked where it stands, and the old place goes
                // with the end of the rule that loaded it.
                if (old_place(elem, dir.dbid, name.name)) {
                    ts.trace(2, "%s: an old place of a directory the stream placed elsewhere, left to the rules' "
                                "ends", path.c_str());
                    continue;
                }
                // One the stream did not send stands at the name its record
                // gives; another is an old name its rule's end removes.
                if (marked != Marked::all && stream_dir_places_.count(elem) == 0 && leaf != name.name) {
                    ts.trace(2, "%s: an old name, left to the rule's end", path.c_str());
                    continue;
                }
            }
            const bool too_long = path.size() > RCLIENT_PATH_MAX;
            // A directory's old place, a name the server no longer holds:
            // neither it nor what lies below it is the server's.
            if ((too_long || name.mtype == kMtypeDirVersion) && ending != nullptr &&
                dropped_at_end(vob_dbid, dir.dbid, name.name, *ending)) {
                ts.trace(2, "%s: not sent again, left to the scope's end", path.c_str());
                continue;
            }
            if (too_long) {
                past(dir.dbid, dir.elem_oid, name, path);
                continue;
            }
            if (name.mtype == kMtypeDirVersion)
                todo.push_back({name.nodeid, elem, std::move(path)});
        }
    }
    return true;
}

void TNAgent_Cltxt_Plus_DB_Listener::keep_operation()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "keep_operation");
    settle_placed_dirs();
    TNAgent_View_db_listener::keep_operation();
    measure_paths(false);
}

void TNAgent_Cltxt_Plus_DB_Listener::settle_placed_dirs()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "settle_placed_dirs");
    // A database that did not open took nothing of this update, and the
    // update already failed on it: there is nothing to settle, and the
    // next start that opens it settles what an earlier one left.
    if (!tna_db_is_open()) {
        ts.trace(2, "view database not open: nothing to settle");
        placed_dirs_.clear();
        return;
    }
    std::vector<Placed_dir> dirs;
    std::set<std::pair<uint32_t, uint32_t>> one_name;
    const bool listed = placed_dirs_to_walk(&dirs, &one_name);
    placed_dirs_.clear();
    if (!listed)
        return;
    for (const Placed_dir &dir : dirs) {
        if (unsettled_.count(dir.scope) != 0)
            continue;
        if (!take_out_past_limit(dir, one_name.count({dir.vob_dbid, dir.node}) != 0))
            break;
    }
    keep_settled_scopes();
    // A rule left as it is is not put back either.
    for (const tbs_oid_t &scope : unsettled_) {
        auto asked = asked_.find(scope);
        if (asked != asked_.end())
            asked->second.begun = false;
    }
}

bool TNAgent_Cltxt_Plus_DB_Listener::placed_dirs_to_walk(std::vector<Placed_dir> *dirs,
                                                        std::set<std::pair<uint32_t, uint32_t>> *one_name)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "placed_dirs_to_walk");
    // Whatever ended before the stop, the database tells every directory
    // that still stands at two places: each rule's end, the default
    // scope's and the put back of each rule may each have run or not. The
    // directories this stream placed are added: one whose old name is gone
    // already may still hold names past the limit below its new one.
    std::vector<tna_db_placed_dir> found;
    const int status = tarn_db_get_dirs_of_two_names(found, placed_after_);
    if (status != 0) {
        tell_failed(&m_message, "list the directories an update placed", status);
        if (m_status == 0)
            m_status = TNAgent_Util::map_db_status(status);
        return false;
    }
    Two_places two;
    for (const tna_db_placed_dir &dir : found) {
        if (dir.one_name)
            one_name->emplace(dir.name.vob, dir.nodeid);
        else
            two[{dir.name.vob, dir.nodeid}] = &dir;
    }
    for (const tna_db_placed_dir &dir : found) {
        auto asked = asked_.find(dir.scope);
        const bool put_back = asked != asked_.end() && asked->second.begun && !asked->second.ended;
        const bool rule = tbs_oid_cmp(&dir.scope, &TNAgent_View_db::default_scope_oid()) != 0;
        // A killed update took along what it knew of the directories it
        // placed in a rule: one may have come alone (moved in, its entries
        // unchanged, some never in the view), and the rule put back is not
        // sent them again from its old number. It is asked whole.
        if (placed_after_ != 0 && put_back && rule) {
            ts.trace(2, "scope %s holds a directory a killed update placed: asked whole",
                     TNAgent_Util::oid_text(dir.scope).c_str());
            whole_at_end_.insert(dir.scope);
        }
        // The default scope places no directory. One at a single name in a
        // rule that is put back is walked all the same: the put back takes
        // no name, so the directory stays at the place the killed update
        // gave it (its old name gone with another rule's end), and what
        // passes the limit below it leaves in the transaction that puts
        // the rule back.
        if (dir.one_name && !rule)
            continue;
        Placed_dir d;
        if (measure_placed_dir(dir, two, &d))
            dirs->push_back(std::move(d));
    }
    for (const Placed_dir &dir : placed_dirs_)
        if (two.count({dir.vob_dbid, dir.node}) == 0 && dir.walk)
            dirs->push_back(dir);
    return true;
}

bool TNAgent_Cltxt_Plus_DB_Listener::measure_placed_dir(const tna_db_placed_dir &dir, const Two_places &two,
                                                        Placed_dir *d)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "measure_placed_dir");
    *d = Placed_dir{TBS_UUID_NULL, dir.name.vob, dir.nodeid, TBS_OID_NULL, dir.name.dir, dir.name.name,
                    std::string(), dir.scope, true};
    // Measured at the names it keeps, those of the directories above it
    // that stand at two places too.
    std::string leaf, above, tag;
    std::string below = "/" + dir.name.name;
    uint32_t node = dir.name.dir;
    for (size_t up = 0; up < two.size(); ++up) {
        auto it = two.find({dir.name.vob, node});
        if (it == two.end())
            break;
        below = "/" + it->second->name.name + below;
        node = it->second->name.dir;
    }
    const bool known = tarn_db_vob_get_uuid(dir.name.vob, &d->vob) == 0 &&
                       TNAgent_Metadata::stored_leaf(dir.name.vob, dir.nodeid, &leaf, nullptr, &d->elem_oid) == 0 &&
                       TNAgent_Metadata::stored_path_below_root(dir.name.vob, node, &above) &&
                       !(tag = TNAgent_Metadata::vob_tag_path(d->vob)).empty();
    if (!known) {
        // Its VOB is not mounted: the rule that placed it stays as it is,
        // for the next start or update to settle.
        ts.trace(1, "directory \"%s\" of scope %s cannot be measured: left to the next update", below.c_str(),
                 TNAgent_Util::oid_text(dir.scope).c_str());
        unsettled_.insert(dir.scope);
        return false;
    }
    d->path = tag + above + below;
    return true;
}

bool TNAgent_Cltxt_Plus_DB_Listener::take_out_past_limit(const Placed_dir &dir, bool one_name)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "take_out_past_limit");
    // A directory at one name keeps it: only what passes the limit below
    // it leaves, and its rule is written only then.
    Kept_out *kept = nullptr;
    auto out_of = [&]() -> Kept_out & {
        if (kept == nullptr)
            kept = &kept_out_[dir.scope];
        return *kept;
    };
    if (!one_name) {
        ts.trace(2, "directory \"%s\" keeps the name \"%s\" only", dir.path.c_str(), dir.leaf.c_str());
        out_of().sole.push_back({dir.vob_dbid, dir.parent, dir.leaf});
    }
    auto take_out = [&](uint32_t parent, const tbs_oid_t &parent_oid, const tna_db_sub_ver_name &name,
                        const std::string &path) {
        ts.trace(2, "\"%s\" leaves the view of an update that did not commit", path.c_str());
        tbs_oid_t oid = TBS_OID_NULL;
        std::string leaf;
        if (name.mtype == kMtypeSymlink || TNAgent_Metadata::stored_leaf(dir.vob_dbid, name.nodeid, &leaf, &oid) != 0)
            oid = TBS_OID_NULL;
        TNAgent_Metadata::flush_entry(ioctl_.get(), dir.vob, oid, parent_oid, name.name,
                                      rclient_printable_name(path.data(), path.size()), m_message);
        out_of().take_out.push_back({dir.vob_dbid, parent, name.name});
    };
    if (dir.path.size() > RCLIENT_PATH_MAX) {
        // The server's place is past the limit itself: no name of it is
        // served.
        tbs_oid_t parent_oid = TBS_OID_NULL;
        std::string leaf;
        TNAgent_Metadata::stored_leaf(dir.vob_dbid, dir.parent, &leaf, nullptr, &parent_oid);
        tna_db_sub_ver_name name{};
        name.name = dir.leaf;
        name.nodeid = dir.node;
        name.mtype = kMtypeDirVersion;
        take_out(dir.parent, parent_oid, name, dir.path);
        return true;
    }
    return walk_past_limit(dir.vob_dbid, dir.node, dir.elem_oid, dir.path, Marked::all, take_out);
}

void TNAgent_Cltxt_Plus_DB_Listener::keep_settled_scopes()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "keep_settled_scopes");
    // A scope that is put back takes its part in the transaction that puts
    // it back; the others (their ends committed, the default scope, a rule
    // this update did not begin) take theirs now, a rule that lost names
    // asked whole.
    for (auto it = kept_out_.begin(); it != kept_out_.end();) {
        auto asked = asked_.find(it->first);
        if (asked != asked_.end() && asked->second.begun && !asked->second.ended) {
            ++it;
            continue;
        }
        const bool rule = tbs_oid_cmp(&it->first, &TNAgent_View_db::default_scope_oid()) != 0;
        std::vector<tna_db_removed_name> removed;
        const int status = tarn_db_keep_placed_names(&it->first, it->second.take_out, it->second.sole,
                                                     rule && !it->second.take_out.empty()
                                                         ? &TNAgent_Load_Rule_Refusals::whole_record()
                                                         : nullptr,
                                                     &removed);
        forget_removed(removed);
        if (status != 0) {
            ts.trace(1, "Can't settle scope %s: %s", TNAgent_Util::oid_text(it->first).c_str(),
                     tbs_strerror(status));
            tell_failed(&m_message, "keep the server's names of moved directories", status);
            if (m_status == 0)
                m_status = TNAgent_Util::map_db_status(status);
        }
        it = kept_out_.erase(it);
    }
}

int TNAgent_Cltxt_Plus_DB_Listener::keep_killed_update()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "keep_killed_update");
    std::vector<tna_db_busy_scope> busy;
    const int status = tarn_db_get_busy_lr_scopes(busy);
    if (status != 0) {
        tell_failed(&m_message, "list the load rules an update left unfinished", status);
        m_status = TNAgent_Util::map_db_status(status);
        return m_status;
    }
    // The directories a killed update placed past the view's number whose
    // rule's end committed stand at one name: they are found by that number.
    uint32_t view_gn = 0;
    const int read = TNAgent_View_db::get_view_gn(&view_gn);
    if (read != 0) {
        tell_failed(&m_message, "read the view's number", read);
        m_status = TNAgent_Util::map_db_status(read);
        return m_status;
    }
    placed_after_ = view_gn;
    view_ = TNAgent_View_Handler::get_view();
    if (view_ != nullptr)
        ioctl_.reset(new TNAgent_LYRA_Ioctl(view_));
    // The killed update's rules go back to their last ends; what it placed
    // is settled as for an update that did not commit, wherever the kill
    // came (a rule's end, the view's number, the put back of a failed one).
    for (const tna_db_busy_scope &scope : busy) {
        ts.trace(2, "scope %s left busy: put back to %u", TNAgent_Util::oid_text(scope.oid).c_str(),
                 scope.done_gn);
        Asked_scope &asked = asked_[scope.oid];
        asked.from_gn = scope.done_gn;
        asked.request_gn = scope.done_gn;
        asked.begun = true;
    }
    keep_operation();
    return m_status;
}

void TNAgent_Cltxt_Plus_DB_Listener::leave_view(const tbs_uuid_t &vob, uint32_t vob_dbid, uint32_t dir_dbid,
                                                const tbs_oid_t &dir_oid, const std::string &leaf,
                                                const std::string &shown, const char *why)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "leave_view");
    // The stream may refuse an object that a moved directory's walk took
    // out already: it is named once. An unload names nothing: a stream from
    // an old number (the view held there by updates that did not commit)
    // may unload a name at its old place and send it again past the limit,
    // and that refusal is named all the same.
    const std::pair<uint32_t, std::string> entry(dir_dbid, leaf);
    if (!left_view_.insert(entry).second) {
        if (why != nullptr && left_unnamed_.erase(entry) != 0)
            refuse_object(shown, why);
        return;
    }
    if (why == nullptr)
        left_unnamed_.insert(entry);
    if (why != nullptr)
        refuse_object(shown, why);
    uint32_t node = 0;
    vob_mtype_t mtype = 0;
    tbs_oid_t scope;
    uint32_t gn = 0;
    int status = tarn_db_vns_ver_lookup_name(vob_dbid, dir_dbid, leaf.c_str(), &node, &mtype, &scope, &gn);
    if (status == kNotFound)
        return;
    tbs_oid_t oid = TBS_OID_NULL;
    if (status == 0 || status == kStale) {
        std::string name;
        if (mtype != kMtypeSymlink && TNAgent_Metadata::stored_leaf(vob_dbid, node, &name, &oid) != 0)
            oid = TBS_OID_NULL;
        ts.trace(2, "\"%s\" leaves the view", shown.c_str());
        TNAgent_Metadata::flush_entry(ioctl_.get(), vob, oid, dir_oid, leaf, shown, m_message);
        status = tarn_db_mark_dir_ent_remove(&vob, &dir_oid, &oid, leaf.c_str());
    }
    if (status != 0 && status != kNotFound) {
        m_message += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgMarkRemoved,
                                          TNAgent_Util::uuid_text(vob).c_str(), TNAgent_Util::oid_text(dir_oid).c_str(),
                                          shown.c_str(), tbs_strerror(status));
        m_status = TNAgent_Util::map_db_status(status);
        return;
    }
    // A hijacked file there is the user's. Unloaded by the server, it is
    // treated as for an unload. Refused, the name is still the server's and
    // comes back once it fits: it is treated as for an update of the name,
    // so that a file the user keeps hijacked stays hijacked (its version is
    // never served over the user's bytes when it comes back).
    const bool unload = why == nullptr;
    char new_name[256];
    const int hijack = treat_hijack(vob, dir_dbid, leaf, unload, new_name);
    if (hijack == 0 && log_ != nullptr) {
        if (hijack_treatment_ == TNAgent_Util::CONFLICT_OVERWRITE)
            log_->log_unload(unload ? "UnloadDeleted:" : "HijackedDeleted:", shown);
        else if (hijack_treatment_ == TNAgent_Util::CONFLICT_RENAME)
            log_->log_unload(unload ? "UnloadRenamed:" : "HijackedRenamed:", shown, new_name);
        else
            log_->log_unload(unload ? "UnloadPreserved:" : "HijackedPreserved:", shown);
    } else if (hijack != 0 && hijack != kNotFound) {
        m_message += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgHijack, shown.c_str(),
                                          TNAgent_Util::oid_text(dir_oid).c_str(), tbs_strerror(hijack));
        m_status = TNA_E_MISSING;
    }
}

bool TNAgent_Cltxt_Plus_DB_Listener::placed_entry(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid,
                                                  const std::string &tail, const std::string &path,
                                                  uint32_t *vob_dbid, uint32_t *parent_ver, std::string *leaf,
                                                  bool any_dir_name)
{
    const size_t slash = tail.rfind('/');
    *leaf = slash == std::string::npos ? tail : tail.substr(slash + 1);
    const std::string dir_name = slash == std::string::npos ? std::string() : tail.substr(0, slash);
    // Only a usable name in the directory the path names is the view's
    // entry: another place is refused without touching the view.
    // For a VOB root that is the last component of its path; a root whose
    // path is not known takes the place as the server gave it.
    const std::string *name = nullptr;
    bool root = false;
    const bool held = parent_path_name(replica_uuid, parent_oid, &name, &root);
    const std::string expected = root ? name->substr(name->rfind('/') + 1) : *name;
    uint32_t parent_elem = 0;
    std::string err;
    return rclient_name_problem(leaf->data(), leaf->size()) == nullptr && held &&
           (any_dir_name || expected.empty() || dir_name == expected) && tarn_db_vob_lookup(&replica_uuid, vob_dbid) == 0 &&
           TNAgent_Metadata::lookup_parent_dir(replica_uuid, parent_oid, path, &parent_elem, parent_ver, err) == 0;
}

bool TNAgent_Cltxt_Plus_DB_Listener::refuse_placed_object(const tbs_uuid_t &replica_uuid,
                                                          const tbs_oid_t &parent_oid, const std::string &tail,
                                                          const std::string &path, const std::string &why)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "refuse_placed_object");
    check_stop();
    uint32_t vob_dbid = 0;
    uint32_t parent_ver = 0;
    std::string leaf;
    if (!placed_entry(replica_uuid, parent_oid, tail, path, &vob_dbid, &parent_ver, &leaf))
        return refuse_object(path, why);
    leave_view(replica_uuid, vob_dbid, parent_ver, parent_oid, leaf, path, why.c_str());
    return true;
}

bool TNAgent_Cltxt_Plus_DB_Listener::unload_placed_object(const tbs_uuid_t &replica_uuid,
                                                          const tbs_oid_t &parent_oid, const std::string &tail,
                                                          const tbs_oid_t &object_oid, const std::string &path)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kPlusClass, "unload_placed_object");
    check_stop();
    if (refusals_.stored_left() != 0)
        settle_stored_refusals(path, &replica_uuid, &object_oid);
    // The view holds no name past the limit from an update; one that came
    // in otherwise goes as the server asks. Another object at that name is
    // not the one unloaded.
    uint32_t vob_dbid = 0;
    uint32_t parent_ver = 0;
    std::string leaf;
    if (placed_entry(replica_uuid, parent_oid, tail, path, &vob_dbid, &parent_ver, &leaf, true) &&
        names_entry_of(replica_uuid, parent_oid, path, leaf, object_oid))
        leave_view(replica_uuid, vob_dbid, parent_ver, parent_oid, leaf, path, nullptr);
    return true;
}

// ---- TNAgent_Update_Cltxt_listener -------------------------------------------

TNAgent_Update_Cltxt_listener::TNAgent_Update_Cltxt_listener(TNAgent_Update *op) : op_(op)
{
    TNAgent_Update::cltxt_fetch_started();
}

TNAgent_Update_Cltxt_listener::~TNAgent_Update_Cltxt_listener()
{
    TNAgent_Update::cltxt_fetch_finished();
}

void TNAgent_Update_Cltxt_listener::on_failure(int status, const std::string &text)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kCltxtClass, "on_failure");
    ts.trace(4, "background cleartext fetch failed: %d %s", status, text.c_str());
    if (op_ == nullptr)
        return;
    op_->set_bg_cltxt_status(status);
    if (op_->get_log() != nullptr)
        op_->get_log()->log_error(text);
}

// ---- TNAgent_Surgical_Listener -----------------------------------------------

TNAgent_Surgical_Listener::TNAgent_Surgical_Listener(TNAgent_View *view, TNAgent_Update *op,
                                                     const tarn_scope_t &scope)
    : view_(view), op_(op), scope_(scope), ioctl_(new TNAgent_LYRA_Ioctl(view))
{
}

TNAgent_Surgical_Listener::~TNAgent_Surgical_Listener() = default;

bool TNAgent_Surgical_Listener::begin_operation(uint32_t)
{
    return true;
}

bool TNAgent_Surgical_Listener::begin_scope(const tarn_scope_t &scope)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kSurgicalClass, "begin_scope");
    ts.trace(2, "Unexpected begin_scope %s", TNAgent_Util::scope_to_string(scope).c_str());
    return true;
}

bool TNAgent_Surgical_Listener::begin_vob(const tbs_uuid_t &, const tbs_oid_t &)
{
    return false;
}

bool TNAgent_Surgical_Listener::update_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid,
                                              const std::string &object_path, const std::string &,
                                              const std::string &, const tarn_vstat_t &obj_vstat,
                                              const tarn_vstat_t &elem_vstat)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kSurgicalClass, "update_object");
    std::string leaf;
    if (!split_path(object_path, &leaf)) {
        m_message += split_failure_text(object_path);
        m_status = TNA_E_FAILED;
        return true;
    }
    // A parent the database does not hold leaves the name empty and fails
    // on its own lookup below.
    std::string parent_name;
    (void)TNAgent_Metadata::stored_dir_name(replica_uuid, parent_oid, &parent_name);
    if (!TNAgent_Metadata::path_fits_parent(object_path, parent_name)) {
        refuse_object(rclient_printable_name(object_path.data(), object_path.size()),
                      RCLIENT_NAME_MISPLACED);
        return true;
    }
    int prefetch = 0;
    if (is_file_version(obj_vstat))
        prefetch = queue_cleartext_fetch(replica_uuid, obj_vstat, view_, op_, object_path, m_message);

    ts.trace(4, "update vob %s parent elem %s name \"%s\" obj_oid %s elem_oid (obj) %s elem_oid %s ver-co %d elem-co %d",
             TNAgent_Util::uuid_text(replica_uuid).c_str(), TNAgent_Util::oid_text(parent_oid).c_str(), leaf.c_str(),
             TNAgent_Util::oid_text(obj_vstat.vstat.obj_oid).c_str(),
             TNAgent_Util::oid_text(obj_vstat.vstat.elem_oid).c_str(),
             TNAgent_Util::oid_text(elem_vstat.vstat.elem_oid).c_str(), static_cast<int>(obj_vstat.checked_out),
             static_cast<int>(elem_vstat.checked_out));

    if (tbs_oid_cmp(&parent_oid, &scope_.root_oid) == 0) {
        ts.trace(2, "bogus VOB root object?");
        m_message += "can't handle VOB root (yet?)";
        m_status = TNA_E_FAILED;
        return false;
    }

    uint32_t parent_elem_dbid = 0;
    uint32_t parent_ver_dbid = 0;
    int status = TNAgent_Metadata::lookup_parent_dir(replica_uuid, parent_oid, object_path, &parent_elem_dbid,
                                                     &parent_ver_dbid, m_message);
    if (status != 0) {
        m_status = status;
        return true;
    }
    // A failed flush only leaves a stale cache entry behind: the message says
    // so, and the entry itself is still stored below.
    (void)TNAgent_Metadata::flush_entry(ioctl_.get(), replica_uuid, obj_vstat.vstat.elem_oid, parent_oid, leaf,
                                        object_path, m_message);
    ts.trace(4, "parent ver dbid %u elem dbid %u", parent_ver_dbid, parent_elem_dbid);

    tarn_vstat_t object = obj_vstat;
    tarn_vstat_t element = elem_vstat;
    uint32_t dbid = 0;
    uint32_t elem_dbid = 0;
    status = TNAgent_View_db::add_db_entry(replica_uuid, obj_vstat.vstat.mtype, leaf.c_str(), parent_ver_dbid,
                                           &scope_.scope_oid, scope_.gn, 1, false, &object, &element, &dbid,
                                           &elem_dbid, nullptr);
    if (status != 0) {
        ts.trace(2, "Can't add db entry %s/%s (%s): error %d", TNAgent_Util::uuid_text(replica_uuid).c_str(),
                 TNAgent_Util::oid_text(parent_oid).c_str(), leaf.c_str(), status);
        m_message += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgAddEntry, object_path.c_str(),
                                          TNAgent_Util::oid_text(parent_oid).c_str(),
                                          TNAgent_View_db::status_text(status).c_str());
        m_status = status;
        return true;
    }
    ts.trace(4, "new object dbid %u elem dbid %u", dbid, elem_dbid);
    // An earlier object's failure stays the listener's status.
    if (m_status == 0)
        m_status = prefetch;
    return true;
}

bool TNAgent_Surgical_Listener::unload_object(const tbs_uuid_t &, const tbs_oid_t &, const std::string &,
                                              const tbs_oid_t &)
{
    return false;
}

bool TNAgent_Surgical_Listener::end_scope()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kSurgicalClass, "end_scope");
    ts.trace(2, "Unexpected end_scope");
    return true;
}

bool TNAgent_Surgical_Listener::end_vob()
{
    return false;
}

bool TNAgent_Surgical_Listener::end_operation()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kSurgicalClass, "end_operation");
    int status = tarn_db_end_lr_scope_load(&scope_.scope_oid, scope_.gn, 0, 1);
    if (status != 0)
        ts.trace(2, "Can't end surgical load scope %s: %s", TNAgent_Util::scope_to_string(scope_).c_str(),
                 tbs_strerror(status));
    return true;
}
