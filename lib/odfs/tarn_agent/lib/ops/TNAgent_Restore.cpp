// "Restore": runs entirely in the request thread. The whole view is only
// touched once the server has answered with its configuration, so a
// restore that cannot reach the server leaves the view as it was.
#include "odfs/tarn_agent/TNAgent_Restore.h"

#include <cstring>

#include "ns/ns_rpc.h"
#include "odfs/remote_client/get_configspec.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Log_Update.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_SetConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_db_reformat.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_create.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_status.h"

namespace {

const char kClass[] = "TNAgent_Restore";

// Rows of the agent library's catalogue.
const int kRowParseError = 7;
const int kRowUpdateFailed = 64;
const int kRowViewDb = 66;
const int kRowShuttingDown = 73;
const int kRowInProgress = 74;
const int kRowUnhijack = 85;
const int kRowHijack = 91;
const int kRowReaddir = 101;

// Invalidation reason of the flushes before a path is read again.
const int kFlushRestore = 13;

} // namespace

TNAgent_Restore::TNAgent_Restore(const std::string &request, QvXmlDoc *doc) : TNAgent_Update(request, doc) {}

TNAgent_Restore::~TNAgent_Restore() = default;

// --------------------------------------------------------------------------
// Request and reply

void TNAgent_Restore::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_request");
    QvXmlElem *root = parse_validate_request(true);
    if (!root)
        return;
    QvXmlElem *flags = root->take_child("restore-flags");
    if (!flags) {
        // Keep and server: the only mode offered.
        ts.trace(4, "No restore flags");
    } else {
        if (!parse_hijack_treatment(flags, true, &hijack_treatment_))
            return;
        if (flags->has_attribute("ptime"))
            preserve_ = flags->get_attribute("ptime") == "true" ? 1 : 0;
        std::string master = flags->get_attribute("master");
        if (master == "server") {
            master_ = 1;
        } else if (master == "client") {
            master_ = 0;
        } else {
            status_ = TNA_E_BAD_REQUEST;
            ts.trace(1, "Master not specified");
            set_message(kRowParseError, request_text_.c_str());
            return;
        }
    }
    QvXmlElem *list = root->take_child("repair-paths");
    if (list) {
        for (QvXmlElem *item : list->get_children()) {
            std::string path = item->get_text();
            if (path.empty())
                continue;
            TNAgent_Util::to_forward_slashes(path);
            repair_paths_.push_back(path);
        }
        ts.trace(4, "Number of paths = %d", static_cast<int>(repair_paths_.size()));
    }
}

void TNAgent_Restore::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    parse_request();
    if (status_ != 0) {
        ts.trace(1, "parse_request error");
        return;
    }
    if (!require_online())
        return;
    status_ = get_view();
    if (status_ != 0)
        return;
    init_log();
    if (status_ != 0)
        return;
    log_->write_restore_header(repair_paths_, view_->get_view_root(), preserve_ != 0, hijack_treatment_,
                               master_ == 1);
    if (master_ != 1) {
        status_ = TNA_E_SYNC; // the client as master is not offered
    } else if (repair_paths_.empty()) {
        restore_from_server();
    } else {
        bool failed = false;
        for (const std::string &path : repair_paths_) {
            int rc = restore_single_path(path);
            ts.trace(4, "Status after restore of %s = %d(%s)", path_.c_str(), rc, status_message_.c_str());
            if (rc != 0)
                failed = true;
        }
        status_ = failed ? TNA_E_FAILED : 0;
    }
    ts.trace(4, "Status after restore = %d(%s)", status_, status_message_.c_str());
    log_->write_restore_trailer(status_, status_message_);
}

std::string &TNAgent_Restore::get_response(std::string &out)
{
    return TNAgent_Update::get_response(out);
}

// --------------------------------------------------------------------------
// Whole view

void TNAgent_Restore::restore_from_server()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "restore_from_server");
    status_ = get_ioctl();
    if (status_ != 0)
        return;
    // Released by the holder's destructor on every road out.
    TNAgent_Update_Holder holder;
    if (holder.start(nullptr, false) != 0) {
        status_ = TNA_E_IN_PROGRESS;
        append_message(kRowInProgress);
        return;
    }
    // EndView may have begun taking the view down.
    if (TNAgent_View::should_stop_update()) {
        status_ = TNA_E_STOPPING;
        append_message(kRowShuttingDown);
        return;
    }

    // The configuration first: nothing is dropped before the server has
    // answered.
    Get_ConfigSpec cmd(view_->view_uuid(), true);
    ts.trace(4, "Calling Get_ConfigSpec");
    cmd.run();
    int server_status = 0;
    int rc = cmd.check_rpc_status(TNAgent_Log::get_instance(view_->get_storage_location()), status_message_,
                                  server_status);
    if (rc != 0) {
        ts.trace(1, "Error from wan request %d (%d)", rc, server_status);
        status_ = rc == TNA_E_REMOTE_STATUS && server_status != 0 ? server_status : rc;
        ts.trace(1, "Restore Config spec from server failed = %d", status_);
        return;
    }
    std::string elem_rules = cmd.get_elem_rules();
    std::vector<tarn_scope_t> scopes = cmd.get_frozen_scopes();
    ts.trace(4, "element rules = [%s]", elem_rules.c_str());

    // The database is replaced whole, so that nothing damaged stays, when
    // all of the view's own state it holds can be carried over: the hijack
    // marks. The bytes of view-private files and checkouts live in
    // containers the database names; until they are carried over too, such
    // a view is cleared in place as before.
    // A database that does not open, or that is damaged where the view's
    // own state is looked for, cannot be cleared in place either.
    std::vector<std::string> hijacked;
    const bool unreadable = !tna_db_is_open();
    bool damaged = false;
    // A database whose start found a page failing its check takes no
    // writes: it is read for the marks, never cleared in place.
    const bool found_damaged = tna_db_found_damaged();
    if (unreadable || only_marks_to_keep(&hijacked, &damaged) || damaged || found_damaged) {
        damaged = damaged || found_damaged;
        rc = rebuild_database(unreadable ? "could not be opened" : damaged ? "is damaged" : nullptr);
        if (rc != 0) {
            status_ = rc;
            return;
        }
    } else {
        hijacked.clear();
        rc = TNAgent_Metadata::view_inval_view(ioctl_, true, true, true);
        if (rc != 0) {
            ts.trace(1, "cache flush failed = %d", rc);
            status_ = TNAgent_Util::map_db_status(rc);
            append_message(kRowUpdateFailed, status_, "view invalidation failed");
            return;
        }
    }
    rc = tarn_db_create_lr_scope(&TNAgent_View_db::default_scope_oid(), 0, "Automatic");
    if (rc != 0) {
        ts.trace(1, "error setting automatic scope GN to 0 = %d", rc);
        status_ = TNAgent_Util::map_db_status(rc);
        append_message(kRowViewDb);
        return;
    }
    rc = tarn_db_set_vns_view_gn(1);
    if (rc != 0) {
        ts.trace(1, "error setting view GN to 1 = %d", rc);
        status_ = TNAgent_Util::map_db_status(rc);
        append_message(kRowViewDb);
        return;
    }
    TNAgent_SetConfigSpec spec(elem_rules, scopes);
    rc = spec.restore_config_spec();
    if (rc != 0) {
        ts.trace(1, "Restore Config spec from server failed = %d", rc);
        status_ = rc;
        status_message_ += spec.get_status_message();
        return;
    }
    do_view_update(true);
    ts.trace(4, "Status from do_view_update = %d", status_);
    // The update's prefetch listeners write into this operation: it must
    // outlive every one of them.
    wait_for_cltxt_fetches();
    for (const std::string &path : hijacked) {
        rc = remark_hijack(path);
        if (rc != 0 && status_ == 0)
            status_ = rc;
    }
}

bool TNAgent_Restore::only_marks_to_keep(std::vector<std::string> *hijacked, bool *damaged)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "only_marks_to_keep");
    std::vector<tnagent_hijack_co_info> privates, checkouts;
    int rc = tarn_db_find_privates(&TBS_UUID_NULL, privates, 0);
    if (rc == 0)
        rc = tarn_db_find_checkouts(checkouts);
    if (rc == 0 && (!privates.empty() || !checkouts.empty())) {
        ts.trace(2, "view-private files or checkouts: %zu, %zu", privates.size(), checkouts.size());
        return false;
    }
    if (rc == 0)
        rc = ns_view_get_hijacks(hijacked);
    if (rc != 0) {
        ts.trace(2, "view's own records unreadable = %d", rc);
        *damaged = tna_db_is_damage(rc);
        return false;
    }
    // A hijacked name whose file the view holds is no white-out.
    for (const std::string &path : *hijacked) {
        const std::string dir = path.substr(0, path.rfind('/'));
        TNAgent_Metadata parent(dir, dir, true);
        bool_t marked = 0;
        if (parent.run() != 0 ||
            ns_lookup_white_out(&parent.get_obj_handle(), path.substr(path.rfind('/') + 1).c_str(), &marked) != 0) {
            ts.trace(2, "%s holds a file", path.c_str());
            return false;
        }
    }
    return true;
}

int TNAgent_Restore::rebuild_database(const char *unread)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "rebuild_database");
    char kept[1024] = "";
    int rc = tna_db_rebuild_db(unread != nullptr ? kept : nullptr, sizeof kept);
    // Nothing of the view's own could be read from a database that does not
    // open or is damaged: it stays, so that nothing of the user's is lost
    // with it.
    if (rc == 0 && kept[0] != '\0')
        status_message_ += TNAgent_Util::format("The view's database %s: it was kept as %s/%s and a new one made.\n",
                                                unread, view_->get_storage_location().c_str(), kept);
    if (rc == 0)
        rc = tarn_db_create_def_scope();
    if (rc == 0)
        rc = tarn_db_create_vns_view(&view_->view_uuid(), 1);
    if (rc != 0) {
        ts.trace(1, "rebuild of the view database failed = %d", rc);
        const int status = TNAgent_Util::map_db_status(rc);
        append_message(kRowUpdateFailed, status, "view database rebuild failed");
        return status;
    }
    // Every cached object and handle names a record of the old database.
    rc = TNAgent_Metadata::view_inval_view(ioctl_, true, true, false);
    if (rc != 0) {
        ts.trace(1, "cache flush failed = %d", rc);
        append_message(kRowUpdateFailed, rc, "view invalidation failed");
        return rc;
    }
    // The update loads only the VOBs the database knows: each mounted VOB
    // enters it again through its root, as its first use does.
    for (const auto &entry : TNAgent_Config::getInstance()->get_all_mount_info()) {
        std::string tag = entry.second.get_vob_tag();
        TNAgent_Util::to_forward_slashes(tag);
        TNAgent_Metadata root(tag, tag, true);
        rc = root.run();
        if (rc != 0) {
            ts.trace(1, "root of %s unreadable = %d", tag.c_str(), rc);
            status_message_ += root.get_error_text();
            return rc;
        }
    }
    return 0;
}

int TNAgent_Restore::remark_hijack(const std::string &path)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "remark_hijack");
    path_ = !path.empty() && path[0] == '/' ? path : "/" + path;
    const size_t slash = path_.rfind('/');
    const std::string parent_path = path_.substr(0, slash);
    leaf_ = path_.substr(slash + 1);
    TNAgent_Metadata md(path_, path_, false);
    int rc = md.run();
    if (rc == TNA_E_NOT_FOUND) {
        // The server no longer names it: the user's file stays as it is, a
        // view-private file.
        ts.trace(2, "%s is no element any more", path_.c_str());
        return 0;
    }
    view_vstat_t attrs;
    std::memset(&attrs, 0, sizeof attrs);
    if (rc == 0)
        md.get_vstat(&attrs);
    TNAgent_Metadata parent(parent_path, parent_path, true);
    if (rc == 0)
        rc = parent.run();
    if (rc != 0) {
        status_message_ += md.get_error_text();
        append_message(kRowHijack, leaf_.c_str(), parent_path.c_str(), tbs_strerror(rc));
        return rc;
    }
    rc = ns_hijack_by_fh(&parent.get_obj_handle(), leaf_.c_str(), &attrs);
    // The driver must forget the loaded version the update showed there.
    if (rc == 0) {
        view_vstat_t dir;
        std::memset(&dir, 0, sizeof dir);
        parent.get_vstat(&dir);
        rc = TNAgent_Metadata::view_inval_name(ioctl_, parent.get_vob_uuid(), dir.obj_oid, leaf_, false, true, false);
    }
    if (rc != 0) {
        append_message(kRowHijack, leaf_.c_str(), parent_path.c_str(), tbs_strerror(rc));
        return TNAgent_Util::map_db_status(rc);
    }
    return 0;
}

// --------------------------------------------------------------------------
// Repair paths

int TNAgent_Restore::restore_single_path(const std::string &path)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "restore_single_path");
    path_ = !path.empty() && path[0] == '/' ? path : "/" + path;
    leaf_.clear();
    parent_dir_.clear();
    parent_full_path_.clear();
    obj_full_path_.clear();
    std::memset(&parent_attrs_, 0, sizeof parent_attrs_);
    std::memset(&parent_vob_uuid_, 0, sizeof parent_vob_uuid_);

    bool is_root = false;
    int rc = check_is_vobroot(&is_root);
    if (rc == 0 && !is_root) {
        rc = divide_path();
        if (rc == 0)
            rc = get_parent_metadata();
        if (rc == 0)
            rc = flush_obj_leaf();
    } else if (rc == 0) {
        rc = flush_parent_elem(kFlushRestore);
    }
    if (rc != 0)
        return rc;

    TNAgent_Metadata md(path_, path_, false);
    rc = md.run();
    if (rc != 0 && rc != TNA_E_NOT_FOUND) {
        status_message_ += md.get_error_text();
        return rc;
    }
    std::string parent_path = view_->strip_view_root(parent_full_path_);
    if (rc == TNA_E_NOT_FOUND) {
        // Gone on the server: its parent is read again, and the user's
        // hijacked file under the name is handled.
        if (is_root) {
            status_message_ += md.get_error_text();
            return rc;
        }
        TNAgent_Metadata parent(parent_path, parent_path, true);
        rc = parent.run();
        if (rc != 0) {
            status_message_ += parent.get_error_text();
            return rc;
        }
        rc = refill_resolved(parent, parent_path);
        if (rc != 0)
            return rc;
        if (hijack_treatment_ == TNAgent_Util::CONFLICT_KEEP)
            return 0;
        const view_fhandle_t &dir = parent.get_obj_handle();
        if (ns_lookup_hijack(&dir.vob, dir.dbid, leaf_.c_str()) != 0)
            return 0;
        rc = treat_hijack(parent, false);
        if (rc != 0) {
            append_message(kRowUnhijack, path_.c_str(), tbs_strerror(rc));
            return TNAgent_Util::map_db_status(rc);
        }
        return 0;
    }

    view_vstat_t attrs;
    std::memset(&attrs, 0, sizeof attrs);
    md.get_vstat(&attrs);
    if (attrs.fstat.type == TBS_FTYPE_DIR)
        return refill_resolved(md, path_);
    if (!md.is_hijacked() || hijack_treatment_ == TNAgent_Util::CONFLICT_KEEP)
        return 0;
    if (is_root)
        return 0; // a VOB root is a directory; nothing to unhijack
    TNAgent_Metadata parent(parent_path, parent_path, true);
    rc = parent.run();
    if (rc == 0)
        rc = treat_hijack(parent, attrs.fstat.type == TBS_FTYPE_LNK);
    if (rc != 0) {
        append_message(kRowHijack, leaf_.c_str(), parent_path.c_str(), tbs_strerror(rc));
        return TNAgent_Util::map_db_status(rc);
    }
    return 0;
}

int TNAgent_Restore::treat_hijack(const TNAgent_Metadata &parent, bool symlink)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "treat_hijack");
    const view_fhandle_t &dir = parent.get_obj_handle();
    char new_name[256] = {0};
    int rc = 0;
    const char *label = nullptr;
    // Rename keeps the user's file under a new name; only overwrite
    // removes it.
    if (hijack_treatment_ == TNAgent_Util::CONFLICT_RENAME) {
        rc = ns_rename_hijack(&dir.vob, dir.dbid, leaf_.c_str(), new_name);
        label = "HijackedRenamed:";
    } else {
        rc = ns_remove_hijack(&dir.vob, dir.dbid, leaf_.c_str());
        label = "HijackedDeleted:";
    }
    ts.trace(4, "%s %s = %d", label, path_.c_str(), rc);
    if (rc == 0 && log_)
        log_->log_action(label, path_, {std::string(), std::string()}, symlink, new_name);
    return rc;
}

int TNAgent_Restore::refill_readdir(const std::string &dir_path)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "refill_readdir");
    TNAgent_Metadata md(dir_path, dir_path, true);
    int rc = md.run();
    if (rc != 0) {
        status_message_ += md.get_error_text();
        append_message(kRowReaddir, dir_path.c_str());
        return rc;
    }
    return refill_resolved(md, dir_path);
}

int TNAgent_Restore::refill_resolved(const TNAgent_Metadata &dir, const std::string &dir_path)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "refill_resolved");
    const view_fhandle_t &handle = dir.get_obj_handle();
    uint32_t dbid = handle.dbid;
    // A directory the view database holds whole would be answered from it:
    // its names are made unconfirmed and the directory not read, so the
    // listing comes from the server and drops what the server no longer
    // names.
    uint32_t vob_dbid = 0;
    int rc = tarn_db_vob_lookup(&handle.vob, &vob_dbid);
    std::vector<view_db_sub_ver_entry> entries;
    if (rc == 0)
        rc = tarn_db_ver_get_sub_vers(vob_dbid, dbid, entries);
    for (size_t i = 0; rc == 0 && i < entries.size(); i++)
        rc = tarn_db_ver_set_validated(vob_dbid, dbid, entries[i].name.c_str(), 0);
    if (rc == 0) {
        TNAgent_View_db_version version(handle.vob, vob_dbid, dbid);
        rc = version.set_readdir_done(false);
    }
    entries.clear();
    if (rc == 0)
        rc = TNAgent_Metadata::readdir_obj(handle.vob, &dbid, &entries);
    // A read already running when the names were made unconfirmed (one the
    // lookups above started) is joined, and leaves the directory incomplete
    // with those names kept: one more read confirms them.
    if (rc == 0) {
        TNAgent_View_db_version version(handle.vob, vob_dbid, dbid);
        if (!version.is_readdir_done()) {
            entries.clear();
            rc = TNAgent_Metadata::readdir_obj(handle.vob, &dbid, &entries);
        }
    }
    if (rc != 0) {
        ts.trace(1, "readdir of %s failed = %d", dir_path.c_str(), rc);
        append_message(kRowReaddir, dir_path.c_str());
        return TNAgent_Util::map_db_status(rc);
    }
    return 0;
}
