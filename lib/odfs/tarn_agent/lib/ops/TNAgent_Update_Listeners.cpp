// The cleartext-prefetching listener of whole-view updates, the completion
// listener of one prefetch and the listener of path-only updates.
#include "odfs/tarn_agent/TNAgent_Update_Listeners.h"

#include <cstring>

#include "ks/fileutl_name.h"
#include "odfs/remote_client/rclient_names.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Log_Update.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tarn_db_vns.h"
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

TNAgent_Cltxt_Plus_DB_Listener::~TNAgent_Cltxt_Plus_DB_Listener() = default;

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
    bool go_on = TNAgent_View_db_listener::update_object(replica_uuid, parent_oid, object_path, prev_version,
                                                         curr_version, obj_vstat, elem_vstat);
    if (m_status == 0)
        m_status = prefetch;
    return go_on;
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
                                          std::to_string(status).c_str());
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
