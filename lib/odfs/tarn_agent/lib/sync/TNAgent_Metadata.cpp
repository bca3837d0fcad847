// Static metadata operations of the agent: name lookups, root binding,
// directory reads, database attributes and invalidations (see
// TNAgent_Metadata.h). The path resolution lives in TNAgent_Metadata_run.cpp.
#include "odfs/tarn_agent/TNAgent_Metadata.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "ns/ns_rpc.h"
#include "ns/ns_sync.h"
#include "ns/tnagent_ns.h"
#include "odfs/remote_client/get_directory_contents.h"
#include "odfs/remote_client/get_metadata.h"
#include "odfs/remote_client/lookup.h"
#include "odfs/remote_client/rclient_names.h"
#include "odfs/tarn_agent/TNAgent_BG_Readdir.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Metadata_BG_Flush.h"
#include "odfs/tarn_agent/TNAgent_Scoreboard.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_status.h"

namespace {

// Updates in the instant between writing a directory's new name or place
// and taking out the names it put past the limit.
std::atomic<int> paths_to_measure{0};

// Whether a name in the directory version dir_dbid would pass the path
// limit, while an update may have put it there and not yet taken it out.
// False when nothing is pending or the path cannot be measured.
bool past_limit_in_update(const tbs_uuid_t &vob, uint32_t vob_dbid, uint32_t dir_dbid, size_t name_size)
{
    if (paths_to_measure.load(std::memory_order_acquire) == 0)
        return false;
    size_t length = 0;
    return TNAgent_Metadata::dir_view_path_length(vob, vob_dbid, dir_dbid, &length) &&
           length + 1 + name_size > RCLIENT_PATH_MAX;
}

// A listing of the directory version dir_dbid without the names past the
// limit an update is taking out (measured once for the directory).
void drop_past_limit_in_update(const tbs_uuid_t &vob, uint32_t vob_dbid, uint32_t dir_dbid,
                               std::vector<view_db_sub_ver_entry> *out)
{
    if (paths_to_measure.load(std::memory_order_acquire) == 0)
        return;
    size_t length = 0;
    if (!TNAgent_Metadata::dir_view_path_length(vob, vob_dbid, dir_dbid, &length))
        return;
    out->erase(std::remove_if(out->begin(), out->end(),
                              [&](const view_db_sub_ver_entry &e) { return length + 1 + e.name.size() > RCLIENT_PATH_MAX; }),
               out->end());
}

const char kClass[] = "TNAgent_Metadata";

// Invalidation kind of a directory whose listing changed.
const int kDirInvalKind = 13;
// Scope operation of a lookup or a directory read.
const int kOpLookup = 3;
// A directory a lookup or a listing finds where the view does not hold it,
// while it holds it under another name (tna_db_create_vns_ver).
const int kMovedDir = 1067;

// Catalogue rows used here.
enum { kMsgFlushFailed = 34, kMsgUnknownOid = 49, kMsgNoParentVersion = 71, kMsgNotInDb = 72 };

using TNAgent_Util::oid_text;
using TNAgent_Util::uuid_text;

bool oid_is_null(const tbs_oid_t &oid) { return tbs_oid_eq(&oid, &TBS_OID_NULL) != 0; }

// The scope a lookup's or a listing's answer is written in. One in the
// default scope is written as a lookup's (a null oid): at the default
// scope's own number, not the one the server sent, and never taken for an
// update's confirmation of a name the view already holds.
const tbs_oid_t *answer_scope(const tbs_oid_t &scope)
{
    return tbs_oid_eq(&scope, &TNAgent_View_db::default_scope_oid()) ? &TBS_OID_NULL : &scope;
}

// Asks the server through ask(asked), the default scope's number and the
// path moves read before each ask, until its answer is stored. The server
// answers at its present: an answer asked before an update began and stored
// after it may name what the update removed, and no later update would take
// it out, so the store refuses it (TNA_DB_ST_ASKED_BEFORE) and it is asked
// again. So is one whose directory path, measured against the limit in the
// ask, was moved since: the update's walk of the names it put past the limit
// may have passed before the store. Each new ask means another update began
// or moved a path meanwhile: past NS_SYNC_LOOKUPS_OF_A_CHANGING_NAME asks
// the ask fails.

template <typename Ask> int ask_until_current(TraceScope &ts, Ask ask)
{
    for (int asks = 1;; asks++) {
        tna_db_asked asked{0, tna_db_path_moves()};
        int status = tarn_db_get_def_scope_gn(&asked.gn);
        if (status != 0)
            return TNAgent_Util::map_db_status(status);
        status = ask(static_cast<const tna_db_asked &>(asked));
        if (status != TNA_DB_ST_ASKED_BEFORE)
            return status;
        if (asks == NS_SYNC_LOOKUPS_OF_A_CHANGING_NAME) {
            ts.trace(1, "%d answers in a row were asked before an update began: given up", asks);
            return TNA_E_FAILED;
        }
        ts.trace(3, "answer asked at gn %u, before an update began or a path moved: asked again", asked.gn);
    }
}

// The served view's uuid; null while no view is served (the remote
// commands then refuse to run).
tbs_uuid_t served_view_uuid()
{
    if (TNAgent_View_Handler::has_view())
        return TNAgent_View_Handler::get_view()->view_uuid();
    tbs_uuid_t none;
    std::memset(&none, 0, sizeof none);
    return none;
}

// The agent log of the served view, or null.
TNAgent_Log *agent_log()
{
    if (!TNAgent_View_Handler::has_view())
        return nullptr;
    return TNAgent_Log::get_instance(TNAgent_View_Handler::get_view()->get_storage_location());
}

// Offline, or the database held as evidence (the Restore's read of the old
// one) or by another thread (the rest of a Restore): the answer is what the
// database holds, the server is not asked and nothing is stored.
bool offline() { return TNAgent_Server::get_online() == 0 || tna_db_held_from_here(); }

// Owner and group become the agent's own; the record's last oid is not
// meaningful in this view.
void vstat_set_my_creds(tarn_vstat_t *rec)
{
    fstat_set_my_creds(&rec->vstat.fstat);
    rec->vstat.rmap_oid = TBS_OID_NULL;
}

// The VOB's replica uuid in the oid-sized value the name-space caches take.
tbs_oid_t uuid_as_oid(const tbs_uuid_t &uuid)
{
    static_assert(sizeof(tbs_oid_t) == sizeof(tbs_uuid_t), "uuid and oid differ in size");
    tbs_oid_t oid;
    std::memcpy(&oid, &uuid, sizeof oid);
    return oid;
}

void first_failure(int *first, int status)
{
    if (*first == 0)
        *first = status;
}

} // namespace

std::recursive_mutex &TNAgent_Metadata::stripe(const tbs_oid_t &dir_oid)
{
    // Made together on first use and never destroyed: threads may still
    // hold one while the process exits.
    static std::recursive_mutex *const stripes = new std::recursive_mutex[tna_metadata_stripes];
    return stripes[tbs_oid_to_hash32(&dir_oid) % tna_metadata_stripes];
}

std::shared_mutex &TNAgent_Metadata::node_ids()
{
    // Never destroyed, as the stripes.
    static std::shared_mutex *const lock = new std::shared_mutex;
    return *lock;
}

// ------------------------------------------------------------ lookups

int TNAgent_Metadata::lookup_obj(const tbs_uuid_t &vob, uint32_t *dir_dbid, uint32_t *dir_elem_dbid,
                                 const std::string &name, uint32_t *elem_dbid, uint32_t *obj_dbid, tarn_vstat_t *out)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "lookup_obj");
    ts.trace(4, "Looking up '%s' in directory dbid:%d", name.c_str(), static_cast<int>(*dir_dbid));
    if (*dir_dbid == 1 && name.empty())
        return bindroot(vob, elem_dbid, obj_dbid, out);

    TNAgent_View_db_vob vob_rec(vob);
    uint32_t vob_dbid = 0;
    if (vob_rec.lookup_vob(&vob_dbid) == 0) {
        if (past_limit_in_update(vob, vob_dbid, *dir_dbid, name.size())) {
            ts.trace(2, "'%s' in directory dbid:%d is past the path limit the update is taking out", name.c_str(),
                     static_cast<int>(*dir_dbid));
            return TNA_E_NOT_FOUND;
        }
        TNAgent_View_db_version dir(vob, vob_dbid, *dir_dbid);
        uint32_t dbid = 0;
        vob_mtype_t mtype = 0;
        // Taken before the name is looked for: a read of the directory that
        // ends in between stores the name and then marks the directory
        // complete, so asked the other way round a name it has just stored
        // would be answered absent. A miss while a read runs asks the server.
        const bool complete = dir.is_readdir_done();
        int status = dir.lookup(name.c_str(), &dbid, &mtype);
        for (int lookups = 1; status == 0; lookups++) {
            int result = 0;
            switch (mtype) {
            case 3:
            case 6:
            case 8: {
                TNAgent_View_db_version ver(vob, vob_dbid, dbid);
                result = ver.get_tnstat(out);
                if (result == 0) {
                    TNAgent_View_db_element elem(vob, vob_dbid, 0);
                    tarn_vstat_t scratch;
                    if (elem.get_info_oid(&out->vstat.elem_oid, elem_dbid, &scratch) != 0) {
                        ts.trace(2, "Unknown element oid %s?", oid_text(out->vstat.elem_oid).c_str());
                        result = TNA_E_FAILED;
                    }
                }
                break;
            }
            case 7: {
                TNAgent_View_db_symlink link(vob, vob_dbid, dbid);
                result = link.get_tnstat(out);
                *elem_dbid = dbid;
                break;
            }
            default:
                ts.trace(2, "%s: Unknown object mtype %d?", name.c_str(), static_cast<int>(mtype));
                result = TNA_E_FAILED;
                break;
            }
            if (result != 0 && lookups < NS_SYNC_LOOKUPS_OF_A_CHANGING_NAME &&
                dir.names_another(name.c_str(), dbid, mtype)) {
                status = dir.lookup(name.c_str(), &dbid, &mtype);
                continue;
            }
            *obj_dbid = dbid;
            vstat_set_my_creds(out);
            return result;
        }
        if (status == 1002 && complete)
            return TNA_E_NOT_FOUND;
        ts.trace(4, "lookup '%s' failed: %s", name.c_str(), status_text(status).c_str());
    }

    if (offline()) {
        ts.trace(4, "giving up, offline");
        return TNA_E_METADATA;
    }
    // Whatever empties the database waits for this ask and its store, as
    // for a directory's read: the answer is never stored under a dbid that
    // names another directory by then. One that waited finds the dbid naming
    // nothing, or another directory, whose name it then asks for.
    std::shared_lock<std::shared_mutex> ids(node_ids());
    tbs_oid_t dir_oid;
    if (!TNAgent_View_db::obj_dbid_to_oid(*dir_dbid, vob, &dir_oid))
        return TNA_E_BAD_REQUEST;
    tbs_oid_t dir_elem_oid = TBS_OID_NULL;
    if (*dir_elem_dbid != 0 && !TNAgent_View_db::elem_dbid_to_oid(*dir_elem_dbid, vob, &dir_elem_oid))
        return TNA_E_BAD_REQUEST;

    enum class Answer { none, absent, stored } answer = Answer::none;
    const int status = ask_until_current(ts, [&](const tna_db_asked &asked) -> int {
        answer = Answer::none;
        // The update's stream names each object by the VOB's tag and the
        // names above it; a name it would refuse for the path limit (its
        // directory was refused, or renamed past the limit) must not come in
        // by a lookup. Measured in each ask: the store holds it to the path
        // moves read before.
        size_t dir_length = 0;
        if (vob_rec.lookup_vob(&vob_dbid) == 0 && dir_view_path_length(vob, vob_dbid, *dir_dbid, &dir_length) &&
            dir_length + 1 + name.size() > RCLIENT_PATH_MAX) {
            ts.trace(2, "'%s' in directory dbid:%d would pass the path limit: not asked for", name.c_str(),
                     static_cast<int>(*dir_dbid));
            return TNA_E_NOT_FOUND;
        }
        Lookup cmd(served_view_uuid(), vob, dir_oid, dir_elem_oid, name);
        cmd.run();
        std::string message;
        int server_status = 0;
        int st = cmd.check_rpc_status(agent_log(), message, server_status);
        if (st == TNA_E_REMOTE_STATUS && (server_status == 1002 || server_status == 1052)) {
            answer = Answer::absent;
            return TNA_E_NOT_FOUND;
        }
        if (st != 0)
            return st;

        tbs_oid_t scope;
        uint32_t gn = 0;
        tarn_vstat_t obj;
        tarn_vstat_t elem;
        if (cmd.get_scope(scope, gn) != 0 || cmd.get_obj_vstat(obj) != 0) {
            ts.trace(1, "Lookup get_tarn_vstat or similar failure: %s (%d)", message.c_str(), server_status);
            return TNA_E_FAILED;
        }
        cmd.get_elem_vstat(elem);
        vstat_set_my_creds(&obj);
        vstat_set_my_creds(&elem);
        answer = Answer::stored;
        st = TNAgent_View_db::add_db_entry(vob, obj.vstat.mtype, name.c_str(), *dir_dbid, answer_scope(scope), gn,
                                           kOpLookup, true, &obj, &elem, obj_dbid, elem_dbid, nullptr, &asked);
        if (st == 0)
            *out = obj;
        return st;
    });
    if (answer == Answer::none)
        return status;
    ids.unlock();
    readdir_in_background(vob, *dir_dbid);
    // A directory the view holds under another name: the server moved it,
    // and it is served here once an update brings it.
    return status == kMovedDir ? TNA_E_NOT_FOUND : status;
}

int TNAgent_Metadata::bindroot(const tbs_uuid_t &vob, uint32_t *elem_dbid, uint32_t *root_dbid, tarn_vstat_t *out)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "bindroot");
    TNAgent_View_db_root_dir root(vob);
    if (root.has_root_dir()) {
        uint32_t id = 0;
        int status = root.get_root_dir(&id);
        if (status != 0) {
            ts.trace(4, "Error on getting root dir: %s", status_text(status).c_str());
        } else {
            uint32_t elem_id = 0;
            tarn_vstat_t scratch;
            status = root.get_info_dbid(id, &elem_id, out, &scratch);
            if (status != 0) {
                ts.trace(4, "Error on getting root dir info: %s", status_text(status).c_str());
            } else {
                vstat_set_my_creds(out);
                *root_dbid = id;
                *elem_dbid = elem_id;
                return 0;
            }
        }
    }
    if (offline()) {
        ts.trace(4, "giving up, offline");
        return TNA_E_METADATA;
    }

    Get_Metadata cmd(served_view_uuid(), vob, TBS_OID_NULL, TBS_OID_NULL);
    cmd.run();
    std::string message;
    int server_status = 0;
    int status = cmd.check_rpc_status(agent_log(), message, server_status);
    if (status != 0)
        return status;
    tarn_vstat_t obj;
    tarn_vstat_t elem;
    tbs_oid_t scope;
    uint32_t gn = 0;
    if (cmd.get_obj_vstat(obj) != 0 || cmd.get_elem_vstat(elem) != 0 || cmd.get_scope(scope, gn) != 0) {
        ts.trace(1, "Get_Metadata get_tarn_vstat failure: %s (%d)", message.c_str(), server_status);
        return TNA_E_FAILED;
    }
    vstat_set_my_creds(&obj);
    vstat_set_my_creds(&elem);
    // The VOB itself may be new to the view database.
    status = root.load_data();
    if (status == 0)
        status = root.create(&scope, gn, 0, &obj, &elem, root_dbid, elem_dbid);
    if (status != 0) {
        ts.trace(4, "Error creating root dir.");
        return status;
    }
    *out = obj;
    return 0;
}

int TNAgent_Metadata::metadata(const tbs_uuid_t &vob, uint32_t *dbid, uint32_t *elem_dbid, tarn_vstat_t *out)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "metadata");
    vob_mtype_t mtype = 0;
    std::unique_ptr<TNAgent_View_db_object> obj(TNAgent_View_db::get_object(vob, *dbid, &mtype));
    if (obj) {
        int status = obj->get_tnstat(out);
        vstat_set_my_creds(out);
        return status;
    }
    if (offline()) {
        ts.trace(4, "giving up, offline");
        return TNA_E_METADATA;
    }
    tbs_oid_t oid;
    if (!TNAgent_View_db::obj_dbid_to_oid(*dbid, vob, &oid))
        return TNA_E_BAD_REQUEST;
    if (*elem_dbid != 0 && !TNAgent_View_db::elem_dbid_to_oid(*elem_dbid, vob, &oid))
        return TNA_E_BAD_REQUEST;
    if (TNAgent_Log *log = agent_log())
        log->write_log(TNA_LOG_ERROR, _tna_lib_lib_msg_table_adr(), kMsgNotInDb, uuid_text(vob).c_str(),
                       static_cast<int>(*dbid), static_cast<int>(*elem_dbid));
    return TNA_E_MISSING;
}

int TNAgent_Metadata::lookup_parent_dir(const tbs_uuid_t &vob, const tbs_oid_t &parent_oid,
                                        const std::string &path_text, uint32_t *elem_dbid, uint32_t *ver_dbid,
                                        std::string &err)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "lookup_parent_dir");
    vob_mtype_t mtype = 0;
    if (!TNAgent_View_db::obj_oid_to_dbid_mtype(&parent_oid, vob, elem_dbid, &mtype)) {
        err += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgUnknownOid, oid_text(parent_oid).c_str(),
                                    uuid_text(vob).c_str());
        return TNA_E_MISSING;
    }
    if (mtype != 2)
        ts.trace(4, "invalid parent mtype %d (oid %s)", static_cast<int>(mtype), oid_text(parent_oid).c_str());
    uint32_t vob_dbid = 0;
    int status = tarn_db_vob_lookup(&vob, &vob_dbid);
    if (status == 0)
        status = tarn_db_elem_get_ver(vob_dbid, *elem_dbid, ver_dbid);
    if (status != 0) {
        err += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgNoParentVersion, path_text.c_str(),
                                    oid_text(parent_oid).c_str(), status_text(status).c_str());
        return TNA_E_MISSING;
    }
    return 0;
}

bool TNAgent_Metadata::path_fits_parent(const std::string &path, const std::string &parent_name, bool whole)
{
    if (parent_name.empty())
        return true;
    // Trailing separators name no component (as when the path is split).
    const size_t last = path.find_last_not_of('/');
    if (last == std::string::npos)
        return true;
    const size_t leaf_at = path.rfind('/', last);
    if (leaf_at == std::string::npos)
        return true;
    if (whole)
        return path.compare(0, leaf_at, parent_name) == 0;
    if (leaf_at == 0)
        return true;
    const size_t dir_at = path.rfind('/', leaf_at - 1);
    const size_t dir_start = dir_at == std::string::npos ? 0 : dir_at + 1;
    return path.compare(dir_start, leaf_at - dir_start, parent_name) == 0;
}

int TNAgent_Metadata::stored_leaf(uint32_t vob_dbid, uint32_t node, std::string *leaf, tbs_oid_t *oid,
                                  tbs_oid_t *elem_oid)
{
    tbs_oid_t obj, elem;
    vob_mtype_t mtype = 0;
    int checked_out = 0;
    ks_timeval_t time;
    tbs_fstat_db_t fstat;
    char name[TBS_PNAME_MAX + 1] = {0};
    const int status = tarn_db_ver_get_info(vob_dbid, node, sizeof name, &obj, &mtype, &checked_out, &time, name,
                                            &fstat, &elem);
    if (status != 0)
        return status;
    *leaf = name;
    if (oid != nullptr)
        *oid = obj;
    if (elem_oid != nullptr)
        *elem_oid = elem;
    return 0;
}

bool TNAgent_Metadata::stored_path_below_root(uint32_t vob_dbid, uint32_t node, std::string *path)
{
    // Each step adds at least "/x": the path limit bounds the depth.
    std::string below;
    for (size_t depth = 0; depth <= RCLIENT_PATH_MAX; ++depth) {
        std::string leaf;
        if (stored_leaf(vob_dbid, node, &leaf) != 0)
            return false;
        if (leaf.empty()) {
            // The VOB's root has no name of its own.
            *path = below;
            return true;
        }
        below = "/" + leaf + below;
        uint32_t parent = 0;
        if (tarn_db_get_parent_dir(vob_dbid, node, &parent) != 0)
            return false;
        node = parent;
    }
    return false;
}

std::string TNAgent_Metadata::vob_tag_path(const tbs_uuid_t &replica_uuid)
{
    std::string tag = TNAgent_Config::getInstance()->get_mount_info(replica_uuid).get_vob_tag();
    for (char &c : tag)
        if (c == '\\')
            c = '/';
    return tag.substr(0, tag.find_last_not_of('/') + 1);
}

bool TNAgent_Metadata::dir_view_path_length(const tbs_uuid_t &vob, uint32_t vob_dbid, uint32_t dir_dbid,
                                            size_t *length)
{
    std::string below;
    if (!stored_path_below_root(vob_dbid, dir_dbid, &below))
        return false;
    *length = vob_tag_path(vob).size() + below.size();
    return true;
}

void TNAgent_Metadata::raise_paths_to_measure() { paths_to_measure.fetch_add(1, std::memory_order_acq_rel); }

void TNAgent_Metadata::lower_paths_to_measure() { paths_to_measure.fetch_sub(1, std::memory_order_acq_rel); }

bool TNAgent_Metadata::stored_dir_name(const tbs_uuid_t &vob, const tbs_oid_t &elem_oid, std::string *name_out)
{
    name_out->clear();
    uint32_t elem_dbid = 0;
    uint32_t vob_dbid = 0;
    uint32_t ver_dbid = 0;
    vob_mtype_t mtype = 0;
    if (!TNAgent_View_db::obj_oid_to_dbid_mtype(&elem_oid, vob, &elem_dbid, &mtype) || mtype != 2 ||
        tarn_db_vob_lookup(&vob, &vob_dbid) != 0 || tarn_db_elem_get_ver(vob_dbid, elem_dbid, &ver_dbid) != 0)
        return false;
    return stored_leaf(vob_dbid, ver_dbid, name_out) == 0;
}

// ------------------------------------------------------ directory reads

int TNAgent_Metadata::readdir_obj(const tbs_uuid_t &vob, uint32_t *dir_dbid, std::vector<view_db_sub_ver_entry> *out,
                                  bool holds_ns)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "readdir_obj");
    // What the database holds, for this reader alone: a waiter on the same
    // directory would take it for the server's listing. The holder of the
    // database reads alone too, so that it never waits for such a reader.
    if (tna_db_held())
        return do_readdir_obj(vob, dir_dbid, out, nullptr);
    TNAgent_Readdir_Scoreboard *entry =
        TNAgent_Readdir_Scoreboard::create(new TNAgent_Readdir_SB_req(vob, *dir_dbid, false), false);
    if (entry == nullptr) {
        ts.trace(3, "obj create failed");
        return TNA_E_MISSING;
    }
    int status = 0;
    std::string text;
    int outcome = entry->execute(&status, &text, holds_ns);
    if (outcome == TNA_SB_SUCCESS) {
        *out = entry->get_req()->entries();
    } else {
        if (status == 0)
            status = TNA_E_FAILED;
        ts.trace(2, "readdir(%s:%d) failed (%d): %s", uuid_text(vob).c_str(), static_cast<int>(*dir_dbid), status,
                 text.c_str());
    }
    entry->release();
    return status;
}

int TNAgent_Metadata::do_readdir_obj(const tbs_uuid_t &vob, uint32_t *dir_dbid,
                                     std::vector<view_db_sub_ver_entry> *out, TNAgent_Readdir_SB_req *req)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "do_readdir_obj");
    // Whatever empties the database waits for this read; a read that waited
    // finds its dbid naming nothing, or another directory whose listing it
    // then is.
    std::shared_lock<std::shared_mutex> ids(node_ids());
    uint32_t vob_dbid = 0;
    int status = tarn_db_vob_lookup(&vob, &vob_dbid);
    if (status != 0)
        return TNAgent_Util::map_db_status(status);
    TNAgent_View_db_version dir(vob, vob_dbid, *dir_dbid);
    // A damaged database could not store the server's listing: it lists
    // what it holds, as offline.
    if (dir.is_readdir_done() || offline() || tna_db_found_damaged()) {
        status = dir.readdir(*out);
        if (status == 0)
            drop_past_limit_in_update(vob, vob_dbid, *dir_dbid, out);
        return status;
    }

    tbs_oid_t dir_oid;
    if (!TNAgent_View_db::obj_dbid_to_oid(*dir_dbid, vob, &dir_oid))
        return TNA_E_BAD_REQUEST;

    // Decided under the stripe, carried out once it is released: both
    // invalidations take the name-space mutex.
    bool inval_dir = false;
    bool inval_view = false;
    const int result = ask_until_current(ts, [&](const tna_db_asked &asked) -> int {
        std::lock_guard<std::recursive_mutex> hold(stripe(dir_oid));
        TNAgent_Metadata_GDC_Listener listener(*dir_dbid, vob, &asked);
        ts.trace(4, "Listener = %p", static_cast<void *>(&listener));
        Get_Directory_Contents cmd(served_view_uuid(), vob, dir_oid, TBS_OID_NULL, &listener);
        cmd.run();
        listener.log_refused();
        std::string message;
        int server_status = 0;
        int st = cmd.check_rpc_status(agent_log(), message, server_status);
        if (st != 0) {
            ts.trace(2, "Get_Directory_Contents RPC failed = %d %s", st, message.c_str());
            return st;
        }
        if (listener.error() == TNA_DB_ST_ASKED_BEFORE)
            return listener.error();
        // A write the system refused is told by its errno, as an update
        // tells it; any other failure to store is the read's own.
        if (listener.error() != 0) {
            inval_dir = true;
            ts.trace(1, "Get_Directory_Contents repackaging failure: %d", listener.error());
            return tna_db_is_refused_write(listener.error()) ? listener.error() : TNA_E_FAILED;
        }
        // Only the names this listing did not name may go: one it named
        // but that an invalidation touched meanwhile stays.
        bool removed = false;
        bool complete = false;
        st = dir.set_readdir_listed(listener.listed(), &removed, &complete, &asked);
        if (st == TNA_DB_ST_ASKED_BEFORE)
            return st;
        inval_view = st == 0 && removed;
        if (st == 0) {
            out->reserve(static_cast<size_t>(listener.count()));
            st = dir.readdir(*out);
        }
        if (st != 0) {
            ts.trace(4, "Can't finalize readdir for %d: %s", static_cast<int>(*dir_dbid), status_text(st).c_str());
            ts.trace(1, "Get_Directory_Contents repackaging failure: %d", st);
            return tna_db_is_refused_write(st) ? st : TNA_E_FAILED;
        }
        return 0;
    });

    if (result == 0)
        drop_past_limit_in_update(vob, vob_dbid, *dir_dbid, out);
    ids.unlock();
    if (req != nullptr) {
        if (inval_dir)
            req->defer_inval_obj(dir_oid, kDirInvalKind, true, true, false);
        if (inval_view)
            req->defer_inval_view(true, true, false);
        return result;
    }
    if (inval_dir || inval_view) {
        if (!TNAgent_View_Handler::has_view()) {
            ts.trace(4, "No view object available");
        } else {
            TNAgent_LYRA_Ioctl ioctl(TNAgent_View_Handler::get_view());
            if (inval_dir)
                view_inval_obj(&ioctl, vob, dir_oid, kDirInvalKind, true, true);
            if (inval_view) {
                int rc = view_inval_view(&ioctl, true, true, false);
                if (rc != 0)
                    ts.trace(4, "total cache flush failed = %d", rc);
            }
        }
    }
    return result;
}

void TNAgent_Metadata::readdir_in_background(const tbs_uuid_t &vob, uint32_t dir_dbid)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "readdir_in_background");
    // A directory the view database holds whole (or any directory while
    // offline) would only be listed from the database and the list thrown
    // away: nothing to schedule. Checkin asks this for every file, so in a
    // large directory it would cost a whole listing each time. Nor while the
    // database is held, unless for its holder: a worker could not store the
    // listing (the directory is read again when next used).
    unsigned hold = 0;
    if (tna_db_held()) {
        hold = tna_db_hold_token();
        if (hold == 0 || tna_db_held_from_here()) {
            ts.trace(3, "database held: directory %s:%d not read now", uuid_text(vob).c_str(),
                     static_cast<int>(dir_dbid));
            return;
        }
    }
    {
        uint32_t vob_dbid = 0;
        if (tarn_db_vob_lookup(&vob, &vob_dbid) == 0 &&
            (offline() || TNAgent_View_db_version(vob, vob_dbid, dir_dbid).is_readdir_done())) {
            ts.trace(3, "directory %s:%d already read", uuid_text(vob).c_str(), static_cast<int>(dir_dbid));
            return;
        }
    }
    ts.trace(3, "scheduling readdir() for vob:%s nsdir ver dbid:%d", uuid_text(vob).c_str(),
             static_cast<int>(dir_dbid));
    TNAgent_Readdir_Scoreboard *entry =
        TNAgent_Readdir_Scoreboard::create(new TNAgent_Readdir_SB_req(vob, dir_dbid, true), true);
    if (entry == nullptr) {
        ts.trace(3, "skipping duplicate readdir() for %s:%d", uuid_text(vob).c_str(), static_cast<int>(dir_dbid));
        return;
    }
    TNAgent_Thread_Manager_Base *manager = TNAgent_Thread_Manager_Base::get_instance();
    if (manager == nullptr) {
        // Nothing would ever run it: let waiters go.
        ts.trace(2, "no thread manager for background readdir");
        entry->cancel();
        entry->release();
        return;
    }
    manager->process_request(new TNAgent_BG_Readdir(entry, vob, dir_dbid, hold));
}

void TNAgent_Metadata::readdir_in_background(const tbs_uuid_t &vob, const tbs_oid_t &dir_ver_oid)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "readdir_in_background");
    uint32_t dbid = 0;
    if (!TNAgent_View_db::obj_oid_to_dbid(&dir_ver_oid, vob, &dbid) || dbid == 0) {
        ts.trace(2, "Unknown ver oid for background readdir, vob %s ver %s", uuid_text(vob).c_str(),
                 oid_text(dir_ver_oid).c_str());
        return;
    }
    ts.trace(4, "vob %s veroid %s => dbid %d", uuid_text(vob).c_str(), oid_text(dir_ver_oid).c_str(),
             static_cast<int>(dbid));
    readdir_in_background(vob, dbid);
}

TNAgent_Metadata_GDC_Listener::TNAgent_Metadata_GDC_Listener(uint32_t dir_dbid, const tbs_uuid_t &vob,
                                                             const tna_db_asked *asked)
    : dir_dbid_(dir_dbid), vob_(vob), asked_(asked)
{
}

TNAgent_Metadata_GDC_Listener::~TNAgent_Metadata_GDC_Listener() = default;

int TNAgent_Metadata_GDC_Listener::process_dirent(const Directory_Entry_Metadata &entry)
{
    TraceScope ts(TNA_SUBSYS_RCLIENT, "TNAgent_Metadata_GDC_Listener", "process_dirent");
    size_t len = entry.entry.namlen;
    if (len >= sizeof entry.entry.name)
        len = sizeof entry.entry.name - 1;
    const std::string name(entry.entry.name, len);
    if (name == "." || name == ".." || error_ == TNA_DB_ST_ASKED_BEFORE)
        return 0;
    if (const char *why = rclient_name_problem(name.data(), name.size())) {
        refuse_entry(rclient_printable_name(name.data(), name.size()), why);
        return 0;
    }
    // Nor by a listing: the directory's path is read once an ask, and its
    // names are stored only while no path moved since the ask began.
    if (!dir_length_known_) {
        uint32_t vob_dbid = 0;
        dir_length_known_ = tarn_db_vob_lookup(&vob_, &vob_dbid) == 0 &&
                            TNAgent_Metadata::dir_view_path_length(vob_, vob_dbid, dir_dbid_, &dir_length_);
        if (!dir_length_known_)
            dir_length_ = 0;
        dir_length_known_ = true;
        TNAgent_View_Path::at_step("listing_measured", -1);
    }
    if (dir_length_ + 1 + name.size() > RCLIENT_PATH_MAX) {
        refuse_entry(rclient_printable_name(name.data(), name.size()), RCLIENT_PATH_TOO_LONG);
        return 0;
    }
    tarn_vstat_t obj = entry.obj_vstat;
    tarn_vstat_t elem = entry.elem_vstat;
    vstat_set_my_creds(&obj);
    vstat_set_my_creds(&elem);
    uint32_t dbid = 0;
    uint32_t elem_dbid = 0;
    int status = TNAgent_View_db::add_db_entry(vob_, obj.vstat.mtype, name.c_str(), dir_dbid_,
                                               answer_scope(entry.scope_oid), entry.scope_gn, kOpLookup, false, &obj,
                                               &elem, &dbid, &elem_dbid, nullptr, asked_);
    // A directory the view holds under another name is left out until an
    // update brings it here.
    if (status == kMovedDir)
        return 0;
    if (status != 0)
        error_ = status;
    else
        listed_.push_back(dbid);
    count_ += 1;
    return status;
}

void TNAgent_Metadata_GDC_Listener::refuse_entry(const std::string &name, const std::string &why)
{
    TraceScope ts(TNA_SUBSYS_RCLIENT, "TNAgent_Metadata_GDC_Listener", "refuse_entry");
    // Such a name cannot be stored or shown; the rest of the directory can.
    ts.trace(2, "refused name \"%s\" in directory dbid:%u: %s", name.c_str(), dir_dbid_, why.c_str());
    if (refused_++ == 0)
        first_refused_ = "\"" + name + "\" " + why;
}

void TNAgent_Metadata_GDC_Listener::log_refused() const
{
    if (refused_ == 0)
        return;
    if (TNAgent_Log *log = agent_log())
        log->write_log(TNA_LOG_WARN,
                       "Refused %d directory entries with unusable names from the server in VOB %s dbid %u, "
                       "the first %s\n",
                       refused_, uuid_text(vob_).c_str(), dir_dbid_, first_refused_.c_str());
}

// -------------------------------------------------------- invalidations

std::string TNAgent_Metadata::status_text(int status)
{
    std::string text;
    if (status > 0 && status < 20000) {
        const char *known = tbs_strerror(status);
        if (known != nullptr)
            text = known;
    }
    if (text.empty())
        text = TNAgent_Util::format("status %d", status);
    // A name the view does not hold is no damage, and lookups meet it often.
    if (status == 0 || status == TBS_ST_NOT_FOUND || status == TBS_ST_ENOENT ||
        status == TNA_E_NOT_FOUND)
        return text;
    char file[1024] = "";
    char why[256] = "";
    const bool found = tna_db_start_damage(file, sizeof file, why, sizeof why) != 0;
    // 1087 is also what the database answers for a page, key or log that
    // fails its check met after the start; while it is open for reading
    // only, it is the refusal of a write, and no damage.
    if (!found && (status != TBS_ST_ESTALE || !tna_db_is_open() || tna_db_is_read_only()))
        return text;
    std::string note = kDbDamagedNote;
    if (found)
        note += TNAgent_Util::format(" (\"%s%s%s\": %s)", view_home != nullptr ? view_home : "",
                                     view_home != nullptr ? "/" : "", file, why);
    // The database's own refusal says no more than the note.
    return status == TBS_ST_ESTALE ? note : text + "; " + note;
}

int TNAgent_Metadata::flush_entry(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t &vob, const tbs_oid_t &oid,
                                  const tbs_oid_t &dir_oid, const std::string &name, const std::string &path_text,
                                  std::string &err)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "flush_entry");
    int result = 0;
    auto failed = [&](int status) {
        err += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgFlushFailed, path_text.c_str(),
                                    status_text(status).c_str());
        first_failure(&result, TNAgent_Util::map_db_status(status));
    };
    if (!oid_is_null(oid)) {
        int status = view_inval_obj(ioctl, vob, oid, kDirInvalKind, true, true);
        if (status != 0)
            failed(status);
    }
    if (!name.empty()) {
        int status = view_inval_name(ioctl, vob, dir_oid, name, true, true);
        if (status != 0)
            failed(status);
    }
    return result;
}

int TNAgent_Metadata::view_inval_name(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t &vob, const tbs_oid_t &dir_oid,
                                      const std::string &name, bool caches, bool driver, bool database)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "view_inval_name");
    if (ioctl == nullptr)
        return 1001;
    ts.trace(4, "inval name, VOB UUID %s, OBJ OID %s, name '%s'", uuid_text(vob).c_str(), oid_text(dir_oid).c_str(),
             name.c_str());
    int result = 0;
    if (database)
        first_failure(&result, invalidate_name(vob, dir_oid, name));
    if (caches) {
        const tbs_oid_t vob_oid = uuid_as_oid(vob);
        first_failure(&result, locate_invalidate(4, &vob_oid, &dir_oid, name.c_str(), false));
    }
    if (driver)
        first_failure(&result, ioctl->invalidate_name(vob, dir_oid, name));
    return result;
}

int TNAgent_Metadata::view_inval_obj(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t &vob, const tbs_oid_t &oid,
                                     int kind, bool caches, bool driver, bool database)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "view_inval_obj");
    if (ioctl == nullptr)
        return 1001;
    ts.trace(4, "inval obj, VOB UUID %s, OBJ OID is %s", uuid_text(vob).c_str(), oid_text(oid).c_str());
    int result = 0;
    if (database)
        first_failure(&result, invalidate_obj(vob, oid));
    if (caches) {
        const tbs_oid_t vob_oid = uuid_as_oid(vob);
        first_failure(&result, locate_invalidate(3, &vob_oid, &oid, "", false));
    }
    if (driver)
        first_failure(&result, ioctl->invalidate_obj(vob, oid, kind));
    return result;
}

int TNAgent_Metadata::view_inval_view(TNAgent_LYRA_Ioctl *ioctl, bool caches, bool driver, bool database)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "view_inval_view");
    if (ioctl == nullptr)
        return 1001;
    int result = 0;
    if (database) {
        std::unique_lock<std::shared_mutex> ids(node_ids());
        first_failure(&result, TNAgent_Util::map_db_status(tarn_db_cleanup_vns_recs(0)));
    }
    if (caches)
        first_failure(&result, locate_invalidate(1, nullptr, nullptr, "", false));
    if (driver)
        first_failure(&result, ioctl->invalidate_view());
    return result;
}

void TNAgent_Metadata::view_inval_parent(const tbs_uuid_t &vob, const tbs_oid_t &dir_oid, int kind)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "view_inval_parent");
    ts.trace(4, "inval parent, VOB UUID %s, OBJ OID %s, op %d", uuid_text(vob).c_str(), oid_text(dir_oid).c_str(),
             kind);
    TNAgent_Thread_Manager_Base *manager = TNAgent_Thread_Manager_Base::get_instance();
    if (manager == nullptr) {
        ts.trace(2, "no thread manager: flush of %s dropped", oid_text(dir_oid).c_str());
        return;
    }
    TNAgent_Metadata_BG_Flush *flush = TNAgent_Metadata_BG_Flush::unless_queued(vob, dir_oid, kind);
    if (flush == nullptr) {
        ts.trace(4, "flush of %s already queued", oid_text(dir_oid).c_str());
        return;
    }
    manager->process_request(flush);
}

int TNAgent_Metadata::invalidate_obj(const tbs_uuid_t &vob, const tbs_oid_t &oid)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "invalidate_obj");
    vob_mtype_t mtype = 0;
    std::unique_ptr<TNAgent_View_db_object> obj(TNAgent_View_db::get_object_oid(vob, &oid, &mtype));
    if (!obj)
        return 0; // nothing stored, nothing stale
    int status = obj->invalidate_obj();
    if (status != 0)
        ts.trace(2, "invalidating %s failed: %d", oid_text(oid).c_str(), status);
    return status;
}

int TNAgent_Metadata::invalidate_name(const tbs_uuid_t &vob, const tbs_oid_t &dir_oid, const std::string &name)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "invalidate_name");
    uint32_t dbid = 0;
    if (!TNAgent_View_db::obj_oid_to_dbid(&dir_oid, vob, &dbid))
        return TNA_E_BAD_REQUEST;
    std::lock_guard<std::recursive_mutex> hold(stripe(dir_oid));
    TNAgent_View_db_version dir(vob, dbid);
    int status = dir.invalidate_name(name.c_str());
    // A name the view database never held needs no invalidation.
    if (status == TBS_ST_NOT_FOUND || status == TBS_ST_ENOENT || status == TNA_E_NOT_FOUND)
        return 0;
    return status;
}

// ------------------------------------------- the name-space service's table

namespace {

int sync_metadata(const tbs_uuid_t *vob, uint32_t *dbid, uint32_t *elem_dbid, tarn_vstat_t *out)
{
    return TNAgent_Metadata::metadata(*vob, dbid, elem_dbid, out);
}

int sync_lookup_obj(const tbs_uuid_t *vob, uint32_t *dir_dbid, uint32_t *dir_elem_dbid, const char *name,
                    uint32_t *elem_dbid, uint32_t *obj_dbid, tarn_vstat_t *out)
{
    return TNAgent_Metadata::lookup_obj(*vob, dir_dbid, dir_elem_dbid, name != nullptr ? name : "", elem_dbid,
                                        obj_dbid, out);
}

int sync_bindroot(const tbs_uuid_t *vob, uint32_t *elem_dbid, uint32_t *root_dbid, tarn_vstat_t *out)
{
    return TNAgent_Metadata::bindroot(*vob, elem_dbid, root_dbid, out);
}

int sync_readdir_obj(const tbs_uuid_t *vob, uint32_t *dir_dbid, std::vector<ns_sync_dirent> *out)
{
    std::vector<view_db_sub_ver_entry> entries;
    // The name-space layer calls under its mutex.
    int status = TNAgent_Metadata::readdir_obj(*vob, dir_dbid, &entries, true);
    if (status != 0)
        return status;
    out->clear();
    out->reserve(entries.size());
    for (const view_db_sub_ver_entry &e : entries)
        out->push_back(ns_sync_dirent{e.dbid, e.cookie, e.name});
    return 0;
}

void sync_invalidate_obj(const tbs_uuid_t *vob, const tbs_oid_t *oid)
{
    // The table's entry has no status; invalidate_obj traces a failure.
    (void)TNAgent_Metadata::invalidate_obj(*vob, *oid);
}

int sync_invalidate_name(const tbs_uuid_t *vob, const tbs_oid_t *dir_oid, const char *name)
{
    return TNAgent_Metadata::invalidate_name(*vob, *dir_oid, name != nullptr ? name : "");
}

int sync_obj_oid_to_dbid(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid)
{
    return TNAgent_View_db::obj_oid_to_dbid(oid, *vob, dbid) ? 0 : TNA_E_BAD_REQUEST;
}

int sync_elem_oid_to_dbid(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid)
{
    return TNAgent_View_db::elem_oid_to_dbid(oid, *vob, dbid) ? 0 : TNA_E_BAD_REQUEST;
}

int sync_obj_oid_to_dbid_mtype(const tbs_uuid_t *vob, const tbs_oid_t *oid, uint32_t *dbid, vob_mtype_t *mtype)
{
    return TNAgent_View_db::obj_oid_to_dbid_mtype(oid, *vob, dbid, mtype) ? 0 : TNA_E_BAD_REQUEST;
}

// The VOB's database id: 0, or 20001 when the view database has no such VOB.
int vob_dbid_of(const tbs_uuid_t *vob, uint32_t *vob_dbid)
{
    TNAgent_View_db_vob rec(*vob);
    return rec.lookup_vob(vob_dbid);
}

int sync_version_lookup(const tbs_uuid_t *vob, uint32_t dir_dbid, const char *name, uint32_t *dbid,
                        vob_mtype_t *mtype)
{
    uint32_t vob_dbid = 0;
    int status = vob_dbid_of(vob, &vob_dbid);
    if (status != 0)
        return status;
    TNAgent_View_db_version dir(*vob, vob_dbid, dir_dbid);
    return dir.lookup(name != nullptr ? name : "", dbid, mtype);
}

int sync_version_vstat(const tbs_uuid_t *vob, uint32_t dbid, tarn_vstat_t *out)
{
    uint32_t vob_dbid = 0;
    int status = vob_dbid_of(vob, &vob_dbid);
    if (status != 0)
        return status;
    TNAgent_View_db_version ver(*vob, vob_dbid, dbid);
    return ver.get_tnstat(out);
}

int sync_elem_co_ver_oid(const tbs_uuid_t *vob, uint32_t elem_dbid, tbs_oid_t *out)
{
    uint32_t vob_dbid = 0;
    int status = vob_dbid_of(vob, &vob_dbid);
    if (status != 0)
        return status;
    TNAgent_View_db_element elem(*vob, vob_dbid, elem_dbid);
    tarn_vstat_t info;
    status = elem.get_tnstat(&info);
    if (status != 0)
        return status;
    if (info.vstat.mtype != 2)
        return elem.get_co_ver_oid(out);
    // The database keeps a directory element's checkout with the element but
    // answers for it only through one of its versions (directories and VOB
    // roots).
    uint32_t ver_dbid = 0;
    tarn_vstat_t ver;
    status = elem.get_any_version(&ver_dbid, &ver);
    if (status != 0)
        return status;
    TNAgent_View_db_element through(*vob, vob_dbid, ver_dbid);
    return through.get_co_ver_oid(out);
}

int sync_view_inval_obj(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t *vob, const tbs_oid_t *oid, int kind,
                        bool caches, bool driver, bool database)
{
    return TNAgent_Metadata::view_inval_obj(ioctl, *vob, *oid, kind, caches, driver, database);
}

int sync_view_inval_name(TNAgent_LYRA_Ioctl *ioctl, const tbs_uuid_t *vob, const tbs_oid_t *dir_oid,
                         const char *name, bool caches, bool driver, bool database)
{
    return TNAgent_Metadata::view_inval_name(ioctl, *vob, *dir_oid, name != nullptr ? name : "", caches, driver,
                                             database);
}

const ns_sync_ops kSyncOps = {
    sync_metadata,
    sync_lookup_obj,
    sync_bindroot,
    sync_readdir_obj,
    sync_invalidate_obj,
    sync_invalidate_name,
    sync_obj_oid_to_dbid,
    sync_elem_oid_to_dbid,
    sync_version_lookup,
    sync_version_vstat,
    sync_elem_co_ver_oid,
    sync_obj_oid_to_dbid_mtype,
    sync_view_inval_obj,
    sync_view_inval_name,
    TNAgent_Cleartext::sync_getcleartext,
};

} // namespace

void tna_sync_install(void) { ns_sync_install(&kSyncOps); }
