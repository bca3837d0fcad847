// "Restore": runs entirely in the request thread. The whole view is only
// touched once the server has answered with its configuration, so a
// restore that cannot reach the server leaves the view as it was.
#include "odfs/tarn_agent/TNAgent_Restore.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "ks/fileutl.h"
#include "ns/ns_rpc.h"
#include "odfs/remote_client/get_configspec.h"
#include "odfs/remote_client/lookup.h"
#include "odfs/remote_client/rclient_names.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Log_Update.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Restore_Record.h"
#include "odfs/tarn_agent/TNAgent_SetConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_db_listener.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tarn_storage.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_db_reformat.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_create.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_status.h"

namespace {

const char kClass[] = "TNAgent_Restore";

// The newest of the databases a Restore set aside in storage ("db.damaged",
// then "db.damaged.1" and on): its path, or empty when there is none.
std::string newest_set_aside(const std::string &storage)
{
    std::string newest;
    long best = -1;
    DIR *dir = opendir(storage.c_str());
    if (dir == nullptr)
        return newest;
    const std::string stem = "db.damaged";
    while (const struct dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.compare(0, stem.size(), stem) != 0)
            continue;
        long n = 0;
        if (name.size() > stem.size()) {
            if (name[stem.size()] != '.' || name.size() == stem.size() + 1 ||
                name.find_first_not_of("0123456789", stem.size() + 1) != std::string::npos)
                continue;
            n = std::strtol(name.c_str() + stem.size() + 1, nullptr, 10);
        }
        if (n > best) {
            best = n;
            newest = storage + "/" + name;
        }
    }
    closedir(dir);
    return newest;
}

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

// The meta-type of a view-private object.
const vob_mtype_t kPrivateMtype = 19;

// Stands in a path for a directory whose records the damage took.
const char kLostDirectory[] = "<a directory whose record is lost>";

// The container files in the storage's buckets, as the view database names
// them ("bucket/name"). Paths are relative to the view storage, the current
// directory of the view database.
std::vector<std::string> stored_containers()
{
    std::vector<std::string> out;
    for (int bucket = 0; bucket < TARN_STORAGE_BUCKETS; bucket++) {
        char name[16];
        std::snprintf(name, sizeof name, "%05d", bucket);
        DIR *dir = opendir((std::string(TARN_STORAGE_ROOT) + "/" + name).c_str());
        if (dir == nullptr)
            continue;
        while (const struct dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                out.push_back(std::string(name) + "/" + e->d_name);
        closedir(dir);
    }
    return out;
}

// The view's checkouts of directories through the key of checkouts.
// False when it cannot be read whole.
bool keyed_checkouts(std::vector<kept_checkout> *out)
{
    std::vector<std::string> paths;
    if (ns_view_get_checkouts(&paths) != 0)
        return false;
    for (const std::string &path : paths) {
        TNAgent_Metadata md(path, path, false);
        view_vstat_t attrs;
        std::memset(&attrs, 0, sizeof attrs);
        uint32_t dbid = 0;
        const int found = md.run();
        // A lookup that failed on a write the disk refused (a directory read
        // it stores) leaves the checkouts to the walk of the records.
        if (found != 0 && tna_db_is_refused_write(md.get_ns_status()))
            return false;
        if (found != 0 || md.get_vstat(&attrs) != 0 || attrs.fstat.type != TBS_FTYPE_DIR ||
            !TNAgent_View_db::obj_oid_to_dbid(&attrs.obj_oid, md.get_vob_uuid(), &dbid))
            continue;
        TNAgent_View_db_version dir(md.get_vob_uuid(), dbid);
        tbs_oid_t version = TBS_OID_NULL;
        int flag = 0;
        const int rc = tarn_db_elem_get_checkedout(dir.vob_dbid(), dbid, &version, &flag);
        if (rc != 0)
            return false;
        if (flag != 0)
            out->push_back({path, version});
    }
    return true;
}

// The tag ("/alpha") of the mounted VOB of the replica, or empty when none
// of the view's mounted VOBs is that one.
std::string mounted_tag(const tbs_uuid_t &replica_uuid)
{
    std::string tag;
    const TNAgent_Config::tag_table mounts = TNAgent_Config::getInstance()->get_all_mount_info();
    for (const auto &entry : mounts) {
        const tbs_uuid_t replica = entry.second.get_replica_uuid();
        if (entry.second.mounted && tbs_uuid_eq(&replica, &replica_uuid))
            tag = entry.second.get_vob_tag();
    }
    TNAgent_Util::to_forward_slashes(tag);
    return tag;
}

// The view paths of the objects of the view's own whose records the old
// database could not give, as far as its surviving name records tell:
// where a directory above one is lost too, the path starts at that
// directory, which is said to be lost.
std::vector<std::string> unread_own_paths()
{
    std::vector<tnagent_unread_own> found;
    std::vector<std::string> out;
    if (tarn_db_name_unread_own(found) != 0)
        return out;
    for (const tnagent_unread_own &u : found) {
        std::string path;
        if (u.anchored && ns_view_found_path(u.where, &path) == 0 && !path.empty()) {
            out.push_back(path);
            continue;
        }
        std::string tag = mounted_tag(u.where.vob_uuid);
        if (tag.empty())
            tag = tbs_uuid_eq(&u.where.vob_uuid, &TBS_UUID_NULL) ? "<a VOB whose record is lost>"
                                                                  : "<a VOB not mounted>";
        out.push_back(tag + "/" + kLostDirectory + "/" + u.where.pathname);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The view's checkouts of directories: through their key, or where that
// cannot be read (the key file damaged) by a walk of the records. *unread:
// how many checked-out directories the walk could not place.
std::vector<kept_checkout> directory_checkouts(uint32_t *unread)
{
    *unread = 0;
    std::vector<kept_checkout> out;
    if (!tna_db_found_damaged() && keyed_checkouts(&out))
        return out;
    out.clear();
    std::vector<tnagent_walked_checkout> walked;
    if (tarn_db_walk_dir_checkouts(walked, unread) != 0)
        ++*unread;
    for (const tnagent_walked_checkout &co : walked) {
        const std::string tag = mounted_tag(co.vob_uuid);
        if (tag.empty())
            continue; // not mounted: not the view's to carry
        out.push_back({co.path.empty() ? tag : tag + "/" + co.path, co.version});
    }
    return out;
}

// Whether the hijacked name at path ("/tag/dir/name") is a mark with no
// file behind it.
bool mark_alone(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash);
    TNAgent_Metadata parent(dir, dir, true);
    bool_t marked = 0;
    return parent.run() == 0 &&
           ns_lookup_white_out(&parent.get_obj_handle(), path.substr(slash + 1).c_str(), &marked) == 0;
}

// Whether the hijacked name at path ("/tag/dir/name") holds a view-private
// file behind its mark, or the database cannot tell: such a mark is set
// again only with its file, since alone it would hide the server's file
// while the user's bytes are kept aside.
bool marks_a_private_file(const std::string &path)
{
    if (mark_alone(path))
        return false; // the user removed the file
    TNAgent_Metadata md(path, path, false);
    view_vstat_t attrs;
    std::memset(&attrs, 0, sizeof attrs);
    return md.run() != 0 || md.get_vstat(&attrs) != 0 || attrs.mtype == kPrivateMtype;
}

// The server's version under a name the view refuses for the path limit
// (no lookup of the view asks for it), asked of the server without taking
// it into the view. TNA_E_NOT_FOUND when the server does not hold it.
int version_past_limit(const TNAgent_Metadata &parent, TNAgent_View *view, const std::string &leaf,
                       view_vstat_t *out)
{
    view_vstat_t dir;
    std::memset(&dir, 0, sizeof dir);
    int rc = parent.get_vstat(&dir);
    if (rc != 0)
        return rc;
    Lookup cmd(view->view_uuid(), parent.get_vob_uuid(), dir.obj_oid, dir.elem_oid, leaf);
    cmd.run();
    std::string message;
    int server_status = 0;
    rc = cmd.check_rpc_status(TNAgent_Log::get_instance(view->get_storage_location()), message, server_status);
    if (rc == TNA_E_REMOTE_STATUS && (server_status == 1002 || server_status == 1052))
        return TNA_E_NOT_FOUND;
    tarn_vstat_t version;
    if (rc == 0)
        rc = cmd.get_obj_vstat(version);
    if (rc == 0)
        *out = version.vstat;
    return rc;
}

// Whether a put-back failed because the name (or a directory above it) is
// taken by another kind of object: what no later Restore would change.
bool taken_elsewhere(int rc)
{
    return rc == TNA_E_CREATE || rc == TNA_E_NOT_FOUND || rc == 1002 || rc == 1052 || rc == 1067 || rc == 1070 ||
           rc == 1071;
}

// A time the old database recorded, when it is one.
bool sane_time(const ks_timeval_t &t)
{
    return t.tv_sec >= 0 && t.tv_usec >= 0 && t.tv_usec < 1000000;
}

// The attributes a view-private object is made again with: what the old
// database recorded where it is sane (it may be damaged), else what a new
// object gets. A file's size is that of the bytes it holds (container: the
// path of its old container, empty for none).
view_set_attr_t carried_attrs(const tnagent_own_file &file, const std::string &container)
{
    view_set_attr_t sattr;
    std::memset(&sattr, 0, sizeof sattr);
    const uint32_t type = file.fstat.type;
    sattr.type = type;
    sattr.mask = VIEW_SATTR_PERM;
    // Besides the permission bits a mode holds only the flag of a mode set
    // by hand.
    const bool sane_mode = (file.fstat.mode & ~(0xFFFu | 0x80000000u)) == 0;
    sattr.mode = sane_mode ? file.fstat.mode & 0xFFFu : type == TBS_FTYPE_DIR ? 0755u : 0644u;
    if (sane_time(file.fstat.atime)) {
        sattr.mask |= VIEW_SATTR_TIME1;
        sattr.time1 = file.fstat.atime;
    }
    if (sane_time(file.fstat.mtime)) {
        sattr.mask |= VIEW_SATTR_TIME2;
        sattr.time2 = file.fstat.mtime;
    }
    struct stat st;
    if (type == TBS_FTYPE_REG) {
        sattr.mask |= VIEW_SATTR_SIZE;
        sattr.size = !container.empty() && stat(container.c_str(), &st) == 0 ? st.st_size : 0;
    }
    return sattr;
}

// What can be carried of objects whose records read but are no sound ones
// (old_paths: where each was): one of no kind goes back as a file when its
// text names a file's bytes, else it is not carried; a mode that is none
// gives way to a new object's. Each is named in what this returns.
std::string mend_wrong_records(std::vector<tnagent_own_file> *own, std::vector<std::string> *old_paths)
{
    std::string said;
    for (size_t i = own->size(); i-- > 0;) {
        tnagent_own_file &f = (*own)[i];
        if (!f.damaged)
            continue;
        f.damaged = false;
        const std::string path = (*old_paths)[i].empty() ? f.where.pathname : (*old_paths)[i];
        const unsigned type = f.fstat.type, mode = f.fstat.mode;
        const std::string read = TNAgent_Util::format("The database record of the view-private object %s is damaged "
                                                      "(type %u, mode %#o)",
                                                      path.c_str(), type, mode);
        struct stat st;
        if (type > TBS_FTYPE_FIFO) {
            const std::string bytes = std::string(TARN_STORAGE_ROOT) + "/" + f.container;
            if (f.container.empty() || lstat(bytes.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                said += read + (f.container.empty() ? std::string() : ", text \"" + f.container + "\"") +
                        ": it could not be put back.\n";
                own->erase(own->begin() + static_cast<std::ptrdiff_t>(i));
                old_paths->erase(old_paths->begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            f.fstat.type = TBS_FTYPE_REG;
        }
        if (!tna_db_fstat_sound(&f.fstat))
            f.fstat.mode = f.fstat.type == TBS_FTYPE_DIR ? 0755u : f.fstat.type == TBS_FTYPE_LNK ? 0777u : 0644u;
        said += read + TNAgent_Util::format(": it was put back as a %s with mode %04o.\n",
                                            f.fstat.type == TBS_FTYPE_REG   ? "file with its bytes"
                                            : f.fstat.type == TBS_FTYPE_DIR ? "directory"
                                            : f.fstat.type == TBS_FTYPE_LNK ? "symbolic link to its text"
                                                                            : "special file",
                                            f.fstat.mode & 07777u);
    }
    return said;
}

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
    // Rules a refused SetConfigSpec left on the server go back first: the
    // Restore loads the view from what the server holds.
    const auto db = repair_paths_.empty() ? TNAgent_SetConfigSpec::Put_Back_Db::rebuilt
                                          : TNAgent_SetConfigSpec::Put_Back_Db::write;
    status_ = TNAgent_SetConfigSpec::complete_put_back(&status_message_, nullptr, db);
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
    std::string elem_rules;
    std::vector<tarn_scope_t> scopes;
    if (!fetch_configuration(&elem_rules, &scopes))
        return;
    // From here until the user's objects are back in the new database, no
    // other thread writes it: what the user makes meanwhile is refused as
    // read-only, never stored in a database about to be set aside.
    const tna_db_thread_hold_scope hold;
    // What is the view's own is on disk before anything is cleared or set
    // aside: whatever stops the Restore from here on, the next one puts it
    // back.
    restore_carry carry;
    const char *unread = read_own(&carry);
    if (!carry_durably(carry))
        return;
    TNAgent_View_Path::at_step("restore_carried", -1);
    std::vector<std::string> containers;
    if (!clear_or_replace(&carry, unread, &containers)) {
        keep_carry();
        return;
    }
    // A view the update did not load whole has no place yet for all that
    // goes back: the record keeps it for the next Restore. One whose only
    // failure is names it refused (past the path limit, named in the reply)
    // is loaded everywhere else: the view's own goes back, and the Restore
    // still answers that failure.
    if (!reload_sound(elem_rules, scopes, &carry, &containers) || (status_ != 0 && !refused_only_)) {
        keep_carry();
        return;
    }
    const int refused = status_;
    status_ = 0;
    put_back_checkouts(carry.checkouts);
    if (carry.rebuild)
        put_back_own(carry, containers);
    if (status_ != 0) {
        keep_carry();
        return;
    }
    finish_carry();
    if (status_ == 0)
        status_ = refused;
}

bool TNAgent_Restore::fetch_configuration(std::string *elem_rules, std::vector<tarn_scope_t> *scopes)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "fetch_configuration");
    Get_ConfigSpec cmd(view_->view_uuid(), true);
    ts.trace(4, "Calling Get_ConfigSpec");
    cmd.run();
    int server_status = 0;
    const int rc = cmd.check_rpc_status(TNAgent_Log::get_instance(view_->get_storage_location()), status_message_,
                                        server_status);
    if (rc != 0) {
        ts.trace(1, "Error from wan request %d (%d)", rc, server_status);
        status_ = rc == TNA_E_REMOTE_STATUS && server_status != 0 ? server_status : rc;
        ts.trace(1, "Restore Config spec from server failed = %d", status_);
        return false;
    }
    *elem_rules = cmd.get_elem_rules();
    *scopes = cmd.get_frozen_scopes();
    ts.trace(4, "element rules = [%s]", elem_rules->c_str());
    return true;
}

const char *TNAgent_Restore::read_own(restore_carry *carry)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "read_own");
    // The old database is evidence: the lookups below answer from what it
    // holds, and nothing (theirs, nor a directory read begun before) stores
    // into it or drops a record of it meanwhile.
    const tna_db_evidence_scope evidence;
    // A database whose start failed on a write is read without writing, and
    // so is one whose dictionary or schema version file is damaged: with
    // the ones its schema version makes, so that the user's objects are
    // read before it is set aside.
    bool remade = false;
    const bool read_only =
        tna_db_start_unwritten() != 0 || (!tna_db_is_open() && tna_db_open_for_reading_own_schema(&remade) == 0);
    if (read_only)
        ts.trace(2, "database opened for reading only");
    const bool unopened = !tna_db_is_open();
    // A healthy database that holds view-private files or checkouts is
    // cleared in place. It is replaced whole, so that nothing damaged stays,
    // when all of the view's own state it holds can be carried over (the
    // hijack marks and hijacked files), and whenever it does not open, takes
    // no writes or is found damaged: then what could be read of the view's
    // own is carried over, and nothing else of the user's is removed.
    bool damaged = remade;
    carry->rebuild =
        unopened || only_marks_to_keep(&carry->hijacked, &carry->own, &damaged, &carry->lost) || damaged;
    // A database whose start found a page failing its check takes no
    // writes: it is read for what is the view's own, never cleared in place.
    const bool found_damaged = !unopened && tna_db_found_damaged();
    if (found_damaged)
        damaged = carry->rebuild = true;
    if (read_only)
        carry->rebuild = true;
    uint32_t unread_checkouts = 0;
    if (!unopened)
        carry->checkouts = directory_checkouts(&unread_checkouts);
    // The user learns of a checkout that does not come back.
    if (unread_checkouts != 0) {
        carry->lost.push_back(TNAgent_Util::format("%u checked-out director%s could not be read from the view's "
                                                   "database: %s not checked out in the view after the Restore.",
                                                   static_cast<unsigned>(unread_checkouts),
                                                   unread_checkouts == 1 ? "y" : "ies",
                                                   unread_checkouts == 1 ? "it is" : "they are"));
        status_message_ += carry->lost.back() + "\n";
    }
    // What was read is on disk before the lookups below: a Restore stopped
    // among them (a kill) has lost nothing of it to the next one. Its record
    // is written whole below. An unfinished Restore's record there is left
    // as it is: it is taken in below, and the record written after holds
    // both.
    const std::string storage = view_->get_storage_location();
    const bool unfinished = !restore_record_pending(storage).empty();
    if (!unfinished) {
        restore_carry early = *carry;
        early.old_paths.assign(early.own.size(), std::string());
        (void)mend_wrong_records(&early.own, &early.old_paths);
        const int err = restore_record_write(storage, early);
        // The record written whole below reports a failure.
        if (err != 0)
            ts.trace(1, "record of what was read not written = %d", err);
    }
    // Where each of the user's files was, read while the old database is
    // still there: the place it goes back to when the server no longer
    // names its directory. Empty where that cannot be read.
    carry->old_paths.assign(carry->own.size(), std::string());
    for (size_t i = 0; i < carry->own.size(); i++)
        if (ns_view_found_path(carry->own[i].where, &carry->old_paths[i]) != 0)
            carry->old_paths[i].clear();
    const std::string mended = mend_wrong_records(&carry->own, &carry->old_paths);
    status_message_ += mended;
    for (size_t at = 0; at < mended.size();) {
        const size_t end = std::min(mended.find('\n', at), mended.size());
        carry->lost.push_back(mended.substr(at, end - at));
        at = end + 1;
    }
    for (const std::string &path : carry->hijacked)
        if (marks_a_private_file(path))
            carry->held.insert(path);
    // An unfinished Restore's record: what it carried and did not put back
    // yet is carried on, into a new database, with this one's.
    restore_carry left;
    bool found = false;
    const int rc = unfinished ? restore_record_read(storage, &left, &found) : 0;
    if (rc != 0 && found) {
        // Not trusted: kept for the user, and named.
        char kept[1024] = "";
        const std::string path = restore_record_path(storage);
        const bool moved = fileutl_rename_unique(path.c_str(), ".damaged", sizeof kept, kept) == 0;
        ts.trace(1, "record %s unreadable = %d", path.c_str(), rc);
        status_message_ += TNAgent_Util::format("The record an unfinished Restore left, %s, could not be read (%s): "
                                                "it was not used%s%s.\n",
                                                path.c_str(), std::strerror(rc), moved ? " and was kept as " : "",
                                                moved ? kept : "");
    } else if (rc != 0) {
        ts.trace(1, "record unreadable = %d", rc);
    } else if (found) {
        ts.trace(2, "record of an unfinished Restore: %zu objects, %zu marks, %zu checkouts", left.own.size(),
                 left.hijacked.size(), left.checkouts.size());
        if (left.rebuild) {
            // The stopped Restore's reply may never have reached the user:
            // where the database it set aside is kept is said again.
            const std::string kept = newest_set_aside(storage);
            if (!kept.empty())
                status_message_ += TNAgent_Util::format("A stopped Restore replaced the view's database: what it "
                                                        "could not read of the view's own stays in the old one, "
                                                        "it was kept as %s.\n",
                                                        kept.c_str());
        }
        // What the stopped Restore said of what it could not carry: its
        // reply may never have reached the user. This one's own words are
        // not said twice.
        const std::set<std::string> said(carry->lost.begin(), carry->lost.end());
        std::vector<std::string> again;
        for (const std::string &line : left.lost)
            if (said.count(line) == 0)
                again.push_back(line);
        if (!again.empty())
            status_message_ += "A stopped Restore of the view said of the view's own:\n";
        for (const std::string &line : again) {
            status_message_ += line + "\n";
            TNAgent_Log::get_instance(storage)->write_log(TNA_LOG_ERROR, "%s", line.c_str());
        }
        std::vector<std::string> taken;
        carry->merge(left, &taken);
        for (const std::string &path : taken)
            status_message_ += TNAgent_Util::format("The record an unfinished Restore left names bytes of the "
                                                    "view-private file %s that another file of the view now "
                                                    "holds: they stay with that file, and %s comes back without "
                                                    "them.\n",
                                                    path.c_str(), path.c_str());
    }
    if (unopened)
        return "could not be opened";
    if (damaged)
        return "is damaged";
    if (read_only)
        return "could not be written";
    return nullptr;
}

bool TNAgent_Restore::carry_durably(const restore_carry &carry)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "carry_durably");
    const std::string storage = view_->get_storage_location();
    const int err = restore_record_write(storage, carry);
    if (err == 0)
        return true;
    ts.trace(1, "record not written = %d", err);
    status_ = TNA_E_WRITE;
    status_message_ += TNAgent_Util::format("The Restore could not record what it carries of the view's own in %s: "
                                            "%s. Nothing was changed.\n",
                                            restore_record_path(storage).c_str(), std::strerror(err));
    return false;
}

bool TNAgent_Restore::clear_or_replace(restore_carry *carry, const char *unread, std::vector<std::string> *containers)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "clear_or_replace");
    int rc = 0;
    if (!carry->rebuild) {
        // The elements go too, so that none of their values stays: the
        // reload enters each again as the server gives it.
        {
            // No directory read begun before may store into what follows.
            std::unique_lock<std::shared_mutex> ids(TNAgent_Metadata::node_ids());
            rc = tarn_db_cleanup_vns_recs(1);
        }
        if (rc == 0) {
            rc = TNAgent_Metadata::view_inval_view(ioctl_, true, true, false);
            if (rc != 0) {
                ts.trace(1, "cache flush failed = %d", rc);
                status_ = TNAgent_Util::map_db_status(rc);
                append_message(kRowUpdateFailed, status_, "view invalidation failed");
                return false;
            }
            return true;
        }
        // Whatever stops the clearing rolls it back whole, and a database
        // that cannot be cleared is replaced as a damaged one is: a record
        // the engine cannot read does not always say it is damaged. The
        // record says so first: what the database keeps of the view's own is
        // put back into the new one.
        ts.trace(2, "database not cleared = %d", rc);
        carry->rebuild = true;
        unread = "is damaged";
        if (!carry_durably(*carry))
            return false;
    }
    *containers = stored_containers();
    rc = rebuild_database(unread);
    if (rc != 0) {
        status_ = rc;
        return false;
    }
    return true;
}

bool TNAgent_Restore::reload_sound(const std::string &elem_rules, const std::vector<tarn_scope_t> &scopes,
                                   restore_carry *carry, std::vector<std::string> *containers)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "reload_sound");
    const std::string message = status_message_;
    if (!reload(elem_rules, scopes))
        return false;
    if (carry->rebuild || (damaged_pass_ == 0 && status_message_.find(kRestoreAdvice) == std::string::npos))
        return true;
    // The update met damage the reads before it did not reach: the database
    // is replaced after all, and loaded again; the record says first that
    // the view's own is put back.
    ts.trace(2, "damage found by the update = %d", status_);
    status_ = 0;
    status_message_ = message;
    carry->rebuild = true;
    return carry_durably(*carry) && clear_or_replace(carry, "is damaged", containers) && reload(elem_rules, scopes);
}

void TNAgent_Restore::keep_carry()
{
    status_message_ += TNAgent_Util::format("What the Restore carries of the view's own is kept in %s: the next "
                                            "Restore puts it back.\n",
                                            restore_record_path(view_->get_storage_location()).c_str());
}

void TNAgent_Restore::finish_carry()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "finish_carry");
    // A mark the old database could not give (its record unreadable) is
    // carried by no record: the user's file under the view root tells it.
    remark_user_files();
    if (status_ != 0) {
        keep_carry();
        return;
    }
    // Everything carried is back, or kept aside and named: the record has
    // done its work.
    const int err = restore_record_remove(view_->get_storage_location());
    if (err != 0) {
        ts.trace(1, "record not removed = %d", err);
        status_message_ += TNAgent_Util::format("The record %s of what the Restore carried could not be removed: %s.\n",
                                                restore_record_path(view_->get_storage_location()).c_str(),
                                                std::strerror(err));
    }
}

void TNAgent_Restore::put_back_own(const restore_carry &carry, const std::vector<std::string> &containers)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "put_back_own");
    // The files first, each at the path the new database gives its
    // directory: a mark on a name whose file was put back is set with it.
    std::vector<std::pair<std::string, const tnagent_own_file *>> files;
    std::vector<std::pair<std::string, std::string>> named;
    std::vector<std::string> hijacked = carry.hijacked;
    // Objects whose directory neither database names: kept aside and named
    // below, never dropped in silence.
    std::vector<std::pair<std::string, const tnagent_own_file *>> no_path;
    for (size_t i = 0; i < carry.own.size(); i++) {
        const tnagent_own_file &file = carry.own[i];
        std::string path;
        int found = ns_view_found_path(file.where, &path);
        if (found != 0 && !carry.old_paths[i].empty()) {
            // Its directory is gone from the server: the file goes back where
            // it was, in directories of the view's own.
            ts.trace(2, "%s put back where it was = %d", carry.old_paths[i].c_str(), found);
            path = carry.old_paths[i];
            found = 0;
        }
        if (found != 0 && found != 1002 && found != 1008) {
            // Not a directory the server no longer names: the lookup itself
            // failed (a directory read whose write the disk refused). The
            // record keeps everything for the next Restore.
            ts.trace(1, "path of %s unreadable = %d", file.where.pathname.c_str(), found);
            status_message_ += TNAgent_Util::format("The place of the view-private object %s could not be read: %s.\n",
                                                    file.where.pathname.c_str(), TNAgent_Metadata::status_text(found).c_str());
            status_ = TNA_E_WRITE;
            return;
        }
        if (file.is_file && !file.container.empty())
            named.emplace_back(file.container, found == 0 ? path : file.where.pathname);
        if (found != 0) {
            ts.trace(2, "no path for %s = %d", file.where.pathname.c_str(), found);
            if (file.is_file)
                no_path.emplace_back(file.where.pathname, &file);
        } else if (file.is_file)
            files.emplace_back(path, &file);
        else
            hijacked.push_back(path);
    }
    // A directory comes before what it holds.
    std::sort(files.begin(), files.end());
    // A file that could not be put back leaves its name to the server: its
    // bytes are kept aside below, and what has no bytes is named.
    std::set<std::string> done;
    std::map<uint32_t, view_fhandle_t> made;
    std::vector<std::pair<std::string, const tnagent_own_file *>> dirs;
    std::vector<std::pair<std::string, const tnagent_own_file *>> failed;
    // Of a file with more than one name, the name whose container holds
    // its bytes goes back first, and the others join it: a Restore stopped
    // after one name went back left the bytes with that one.
    std::map<uint32_t, size_t> holder;
    for (size_t i = 0; i < files.size(); i++) {
        const tnagent_own_file &f = *files[i].second;
        struct stat st;
        if (f.object != 0 && f.fstat.type == TBS_FTYPE_REG && !f.container.empty() &&
            lstat((std::string(TARN_STORAGE_ROOT) + "/" + f.container).c_str(), &st) == 0)
            holder.emplace(f.object, i);
    }
    std::vector<size_t> order;
    std::vector<bool> placed(files.size(), false);
    for (size_t i = 0; i < files.size(); i++) {
        const auto first = holder.find(files[i].second->object);
        if (files[i].second->fstat.type == TBS_FTYPE_REG && first != holder.end() && !placed[first->second]) {
            placed[first->second] = true;
            order.push_back(first->second);
        }
        if (!placed[i]) {
            placed[i] = true;
            order.push_back(i);
        }
    }
    bool again = false;
    for (size_t i : order) {
        const auto &file = files[i];
        done.insert(file.first);
        const int rc = put_back(file.first, *file.second, &made);
        if (rc != 0 && !taken_elsewhere(rc)) {
            if (!again)
                status_message_ += TNAgent_Util::format("The view-private object %s could not be put back: %s.\n",
                                                        file.first.c_str(), TNAgent_Metadata::status_text(rc).c_str());
            again = true;
        } else if (rc != 0) {
            failed.push_back(file);
        } else if (file.second->fstat.type == TBS_FTYPE_DIR && made.count(file.second->object) != 0) {
            dirs.push_back(file);
        }
    }
    if (again) {
        // A write that failed is no reason to give an object up: the record
        // keeps everything for the next Restore, which puts it back.
        ts.trace(1, "put-back stopped by a failure");
        status_ = TNA_E_WRITE;
        return;
    }
    for (const auto &file : failed)
        name_not_put_back(file.first, *file.second, made);
    for (const auto &file : no_path)
        name_not_put_back(file.first, *file.second, made);
    // A directory's own mode last: one the user cannot write into would
    // have stopped what it holds from coming back.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
        set_dir_mode(it->first, made[it->second->object], *it->second);
    for (const std::string &path : hijacked) {
        if (!done.insert(path).second)
            continue;
        if (carry.held.count(path) != 0) {
            // Its file could not be read: its bytes are kept aside below.
            ts.trace(2, "%s left to the server", path.c_str());
            continue;
        }
        const int rc = remark_hijack(path);
        if (rc != 0 && status_ == 0)
            status_ = rc;
    }
    keep_left_containers(containers, named);
}

void TNAgent_Restore::name_not_put_back(const std::string &path, const tnagent_own_file &file,
                                        const std::map<uint32_t, view_fhandle_t> &made)
{
    if (file.fstat.type == TBS_FTYPE_DIR || file.fstat.type == TBS_FTYPE_LNK)
        keep_aside(path, file);
    else if (made.count(file.object) != 0)
        status_message_ += TNAgent_Util::format("The name %s of a view-private file could not be put back: the "
                                                "file keeps its other names.\n",
                                                path.c_str());
    else if (file.fstat.type != TBS_FTYPE_REG)
        status_message_ += TNAgent_Util::format("The view-private special file %s could not be put back.\n",
                                                path.c_str());
    else if (file.container.empty())
        status_message_ += TNAgent_Util::format("The view-private file %s, which held no bytes yet, could not be "
                                                "put back.\n",
                                                path.c_str());
}

void TNAgent_Restore::put_back_checkouts(const std::vector<kept_checkout> &checkouts)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "put_back_checkouts");
    for (const kept_checkout &co : checkouts) {
        TNAgent_Metadata md(co.path, co.path, false);
        view_vstat_t attrs;
        std::memset(&attrs, 0, sizeof attrs);
        const int found = md.run();
        if (found != 0 && tna_db_is_refused_write(md.get_ns_status())) {
            // Not a name gone: a directory read whose write the disk refused.
            // The record keeps the checkout for the next Restore.
            ts.trace(1, "%s unreadable = %d", co.path.c_str(), md.get_ns_status());
            status_message_ += md.get_error_text();
            if (status_ == 0)
                status_ = TNA_E_WRITE;
            continue;
        }
        // A directory the server no longer names has no checkout to keep.
        if (found != 0 || md.get_vstat(&attrs) != 0 || attrs.fstat.type != TBS_FTYPE_DIR) {
            ts.trace(2, "%s is no directory now", co.path.c_str());
            continue;
        }
        const int rc = set_dir_co_ver_oid(md.get_vob_uuid(), attrs.obj_oid, co.version);
        if (rc != 0 && status_ == 0)
            status_ = rc;
    }
}

bool TNAgent_Restore::reload(const std::string &elem_rules, const std::vector<tarn_scope_t> &scopes)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "reload");
    int rc = tarn_db_create_lr_scope(&TNAgent_View_db::default_scope_oid(), 0, "Automatic");
    if (rc != 0) {
        ts.trace(1, "error setting automatic scope GN to 0 = %d", rc);
        status_ = TNAgent_Util::map_db_status(rc);
        append_message(kRowViewDb);
        return false;
    }
    rc = tarn_db_set_vns_view_gn(1);
    if (rc != 0) {
        ts.trace(1, "error setting view GN to 1 = %d", rc);
        status_ = TNAgent_Util::map_db_status(rc);
        append_message(kRowViewDb);
        return false;
    }
    TNAgent_SetConfigSpec spec(elem_rules, scopes);
    rc = spec.restore_config_spec();
    if (rc != 0) {
        ts.trace(1, "Restore Config spec from server failed = %d", rc);
        status_ = rc;
        status_message_ += spec.get_status_message();
        return false;
    }
    do_view_update(true);
    ts.trace(4, "Status from do_view_update = %d", status_);
    // The update's prefetch listeners write into this operation: it must
    // outlive every one of them.
    wait_for_cltxt_fetches();
    return true;
}

bool TNAgent_Restore::only_marks_to_keep(std::vector<std::string> *hijacked, std::vector<tnagent_own_file> *own,
                                         bool *damaged, std::vector<std::string> *lost)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "only_marks_to_keep");
    // Every part is read, whatever the others gave: damage in any of them
    // calls for a new database, and what could be read is carried into it.
    std::vector<tnagent_hijack_co_info> privates, checkouts;
    uint32_t unread = 0;
    const int reads[] = {tarn_db_find_privates(&TBS_UUID_NULL, privates, 0), tarn_db_find_checkouts(checkouts),
                         ns_view_get_hijacks(hijacked), tarn_db_find_own_files(*own, &unread)};
    int rc = 0;
    for (int read : reads) {
        if (tna_db_is_damage(read))
            *damaged = true;
        if (rc == 0)
            rc = read;
    }
    if (unread != 0) {
        ts.trace(2, "records of the view's own unreadable: %u", static_cast<unsigned>(unread));
        *damaged = true;
        // The user learns how many are missing, then each by name where
        // the name records survived, and where the old database is kept.
        lost->push_back(TNAgent_Util::format("%u records of the view's own could not be read from its damaged "
                                             "database: a view-private object or hijack mark they held is not "
                                             "put back (a file's bytes are kept in lost+found).",
                                             static_cast<unsigned>(unread)));
        status_message_ += lost->back() + "\n";
        for (const std::string &path : unread_own_paths()) {
            const std::string said = TNAgent_Util::format("The record of the view's own object %s could not be "
                                                          "read: it is not put back.",
                                                          path.c_str());
            status_message_ += said + "\n";
            lost->push_back(said);
            TNAgent_Log::get_instance(view_->get_storage_location())->write_log(TNA_LOG_ERROR, "%s", said.c_str());
        }
    }
    if (rc != 0) {
        ts.trace(2, "view's own records unreadable = %d", rc);
        return false;
    }
    if (!privates.empty() || !checkouts.empty()) {
        ts.trace(2, "view-private files or checkouts: %zu, %zu", privates.size(), checkouts.size());
        return false;
    }
    // A hijacked name is carried over as a mark, or with its file when that
    // is a view-private file; anything else behind one is not.
    const size_t carried = static_cast<size_t>(
        std::count_if(own->begin(), own->end(), [](const tnagent_own_file &f) { return f.is_file; }));
    size_t holding = 0;
    for (const std::string &path : *hijacked)
        if (!mark_alone(path))
            holding++;
    if (holding > carried) {
        ts.trace(2, "%zu hijacked names hold a file, %zu of them view-private", holding, carried);
        return false;
    }
    return true;
}

int TNAgent_Restore::rebuild_database(const char *unread)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "rebuild_database");
    char kept[1024] = "";
    int rc = 0;
    {
        // No directory read begun against the old database may store into
        // the new one.
        std::unique_lock<std::shared_mutex> ids(TNAgent_Metadata::node_ids());
        rc = tna_db_rebuild_db(unread != nullptr ? kept : nullptr, sizeof kept);
    }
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
    view_vstat_t attrs;
    std::memset(&attrs, 0, sizeof attrs);
    if (rc == 0)
        md.get_vstat(&attrs);
    TNAgent_Metadata parent(parent_path, parent_path, true);
    // A name past the path limit is refused by the reload, not gone: its
    // mark goes on the name all the same, as an update keeps it, so that the
    // file is the user's when the name comes back within the limit.
    const bool past_limit = rc == TNA_E_NOT_FOUND && path_.size() > RCLIENT_PATH_MAX;
    if (past_limit) {
        rc = parent.run();
        if (rc == TNA_E_NOT_FOUND) {
            // Its directory is past the limit too (or gone): the view holds
            // no place for the mark. The record is not kept for it, since a
            // path that never comes back would hold every update off: the
            // update that brings the name back marks the user's file there.
            status_message_ += TNAgent_Util::format("The hijack mark of %s could not be set again: the view holds "
                                                    "no directory of that name within the path limit of %zu "
                                                    "bytes. The user's file there is not marked hijacked until "
                                                    "an update brings its name back within the limit.\n",
                                                    path_.c_str(), RCLIENT_PATH_MAX);
            return 0;
        }
        if (rc == 0)
            rc = version_past_limit(parent, view_, leaf_, &attrs);
    }
    if (rc == TNA_E_NOT_FOUND) {
        // The server no longer names it: the user's file stays as it is, a
        // view-private file.
        ts.trace(2, "%s is no element any more", path_.c_str());
        return 0;
    }
    if (rc == 0 && !past_limit)
        rc = parent.run();
    if (rc != 0) {
        status_message_ += md.get_error_text();
        append_message(kRowHijack, leaf_.c_str(), parent_path.c_str(), TNAgent_Metadata::status_text(rc).c_str());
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
        append_message(kRowHijack, leaf_.c_str(), parent_path.c_str(), TNAgent_Metadata::status_text(rc).c_str());
        return TNAgent_Util::map_db_status(rc);
    }
    return 0;
}

void TNAgent_Restore::remark_user_files()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "remark_user_files");
    namespace fs = std::filesystem;
    const std::string root = view_->get_view_root();
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        // Only the user's own plain file: a link is never followed.
        if (it->symlink_status(ec).type() != fs::file_type::regular) {
            ec.clear();
            continue;
        }
        const std::string path = it->path().string().substr(root.size());
        const std::string dir = path.substr(0, path.rfind('/'));
        TNAgent_Metadata md(path, path, false), parent(dir, dir, true);
        view_vstat_t attrs;
        tarn_vstat_t element;
        std::memset(&attrs, 0, sizeof attrs);
        std::memset(&element, 0, sizeof element);
        const int found = md.run();
        if (found == TNA_E_NOT_FOUND && path.size() > RCLIENT_PATH_MAX) {
            // No lookup reaches a name past the path limit: the mark is set
            // as a carried one is, unless its directory holds it already. One
            // whose directory is past the limit too has no place for it.
            const view_fhandle_t &dir_handle = parent.get_obj_handle();
            if (parent.run() != 0 ||
                ns_lookup_hijack(&dir_handle.vob, dir_handle.dbid, it->path().filename().c_str()) == 0)
                continue;
            ts.trace(2, "%s past the path limit hijacked again from the user's file", path.c_str());
            const int rc = remark_hijack(path);
            if (rc != 0 && status_ == 0)
                status_ = rc;
            continue;
        }
        if (found != 0 || md.get_vstat(&attrs) != 0 || md.get_tarn_vstat(&element) != 0 ||
            attrs.mtype == kPrivateMtype || attrs.fstat.type != TBS_FTYPE_REG || element.checked_out ||
            parent.run() != 0)
            continue;
        const view_fhandle_t &handle = parent.get_obj_handle();
        if (ns_lookup_hijack(&handle.vob, handle.dbid, it->path().filename().c_str()) == 0)
            continue; // marked already
        ts.trace(2, "%s hijacked again from the user's file", path.c_str());
        const int rc = remark_hijack(path);
        if (rc != 0 && status_ == 0)
            status_ = rc;
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        // The marks of the files not reached stay as the database had them.
        ts.trace(1, "view root %s not read: %s", root.c_str(), ec.message().c_str());
        status_message_ += TNAgent_Util::format("The view root %s could not be read for the user's hijacked files: "
                                                "%s.\n",
                                                root.c_str(), ec.message().c_str());
    }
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
            append_message(kRowUnhijack, path_.c_str(), TNAgent_Metadata::status_text(rc).c_str());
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
        append_message(kRowHijack, leaf_.c_str(), parent_path.c_str(), TNAgent_Metadata::status_text(rc).c_str());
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

// --------------------------------------------------------------------------
// Files carried into a new database

int TNAgent_Restore::put_back(const std::string &view_path, const tnagent_own_file &file,
                              std::map<uint32_t, view_fhandle_t> *made)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "put_back");
    const std::string path = !view_path.empty() && view_path[0] == '/' ? view_path : "/" + view_path;
    const size_t slash = path.rfind('/');
    const std::string parent_path = path.substr(0, slash);
    const std::string leaf = path.substr(slash + 1);
    const uint32_t type = file.fstat.type;
    view_fhandle_t dir;
    std::memset(&dir, 0, sizeof dir);
    int rc = private_dir(parent_path, &dir);
    TNAgent_Metadata md(path, path, false);
    const int found = rc == 0 ? md.run() : rc;
    view_vstat_t attrs;
    tarn_vstat_t element;
    std::memset(&attrs, 0, sizeof attrs);
    std::memset(&element, 0, sizeof element);
    // Another name of a file already put back: the name joins it.
    const auto linked = type == TBS_FTYPE_DIR || file.object == 0 ? made->end() : made->find(file.object);
    if (found == 0) {
        md.get_vstat(&attrs);
        md.get_tarn_vstat(&element);
        // A directory the view has there already (the server's, or one made
        // for a file within) holds what went in it. One of the view's own
        // was made for a file put back before it (private_dir): it is this
        // one, and takes its recorded mode with the others (set_dir_mode).
        if (type == TBS_FTYPE_DIR && attrs.fstat.type == TBS_FTYPE_DIR) {
            if (attrs.mtype == kPrivateMtype && file.object != 0)
                made->emplace(file.object, md.get_obj_handle());
            return 0;
        }
        // Only an element's loaded file gives way to the user's bytes; a
        // checked-out one, or a name the view holds anything else under, is
        // not written over.
        if (type != TBS_FTYPE_REG || linked != made->end() || attrs.mtype == kPrivateMtype ||
            element.checked_out || attrs.fstat.type != TBS_FTYPE_REG)
            rc = TNA_E_CREATE;
    } else if (found != TNA_E_NOT_FOUND) {
        rc = found;
    }
    if (rc != 0) {
        ts.trace(1, "%s not put back = %d", path.c_str(), rc);
        return rc;
    }
    const bool hijack = found == 0;
    if (hijack)
        rc = ns_hijack_by_fh(&dir, leaf.c_str(), &attrs);
    // A file never written has no container to move.
    const std::string old_container =
        file.container.empty() ? std::string() : std::string(TARN_STORAGE_ROOT) + "/" + file.container;
    view_set_attr_t sattr = carried_attrs(file, old_container);
    view_fhandle_t handle;
    std::memset(&handle, 0, sizeof handle);
    view_vstat_t made_attrs, dir_attrs;
    bool_t current = 0;
    uint32_t len = 0;
    char container[1024] = "";
    const ks_timeval_t any_time{0, 0};
    if (rc == 0 && linked != made->end()) {
        rc = ns_link(&linked->second, &dir, leaf.c_str(), &any_time, &dir_attrs, &current);
    } else if (rc == 0 && type == TBS_FTYPE_DIR) {
        // Filled before its own mode is set (set_dir_mode).
        sattr.mode |= 0700;
        rc = ns_mkdir(&dir, leaf.c_str(), &sattr, &any_time, &handle, &made_attrs, &dir_attrs, &current);
    } else if (rc == 0 && type == TBS_FTYPE_LNK) {
        rc = ns_symlink(&dir, leaf.c_str(), &sattr, file.link.c_str(), &any_time, &handle, &made_attrs, &dir_attrs,
                        &current);
    } else if (rc == 0) {
        rc = ns_create(&dir, leaf.c_str(), &sattr, sizeof container - 1, &any_time, &handle, &made_attrs, container,
                       &len, &dir_attrs, &current);
        // The mark goes on the file's own entry.
        if (rc == 0 && hijack)
            rc = ns_hijack_by_fh(&dir, leaf.c_str(), &attrs);
        // The bytes move through the storage's own mover; a container no
        // longer in place went with its file already (a Restore stopped
        // after the move).
        struct stat st;
        if (rc == 0 && !file.container.empty() && lstat(old_container.c_str(), &st) == 0 &&
            tarn_storage_replace_container(nullptr, old_container.c_str(), container) != 0)
            rc = TNA_E_WRITE;
    }
    if (rc != 0) {
        ts.trace(1, "%s not put back = %d", path.c_str(), rc);
        return rc;
    }
    if (linked == made->end())
        (*made)[file.object] = handle;
    // The driver must forget what the update showed under the name.
    view_vstat_t dir_version;
    std::memset(&dir_version, 0, sizeof dir_version);
    TNAgent_Metadata parent(parent_path, parent_path, true);
    if (parent.run() == 0 && parent.get_vstat(&dir_version) == 0)
        (void)TNAgent_Metadata::view_inval_name(ioctl_, parent.get_vob_uuid(), dir_version.obj_oid, leaf, false, true,
                                                false);
    return 0;
}

void TNAgent_Restore::set_dir_mode(const std::string &path, const view_fhandle_t &dir, const tnagent_own_file &file)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "set_dir_mode");
    const view_set_attr_t sattr = carried_attrs(file, std::string());
    view_vstat_t attrs;
    const int rc = ns_setattr(&dir, &sattr, &attrs);
    // The directory and all it holds are back: only its mode is not. A
    // write the disk refused is no reason to give the mode up: the record
    // stays for the next Restore, which sets it.
    if (rc != 0 && tna_db_is_refused_write(rc) && status_ == 0)
        status_ = TNA_E_WRITE;
    if (rc != 0) {
        ts.trace(1, "mode of %s not set = %d", path.c_str(), rc);
        status_message_ += TNAgent_Util::format("The mode %04o of the view-private directory %s could not be set "
                                                "again: %s.\n",
                                                static_cast<unsigned>(sattr.mode), path.c_str(), TNAgent_Metadata::status_text(rc).c_str());
    }
}

void TNAgent_Restore::keep_aside(const std::string &view_path, const tnagent_own_file &file)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "keep_aside");
    const bool link = file.fstat.type == TBS_FTYPE_LNK;
    char kept[1024] = "";
    const int rc = tarn_db_keep_in_lost_found(view_path.c_str(), link ? file.link.c_str() : nullptr, kept,
                                              sizeof kept);
    ts.trace(2, "%s kept aside = %d", view_path.c_str(), rc);
    // Not kept for a write the disk refused: the record keeps it for the
    // next Restore.
    if (rc != 0 && tna_db_is_refused_write(rc) && status_ == 0)
        status_ = TNA_E_WRITE;
    const std::string where = rc == 0 ? view_->get_storage_location() + "/" + kept : std::string();
    if (link)
        status_message_ += TNAgent_Util::format("The view-private symbolic link %s to %s could not be put back%s%s.\n",
                                                view_path.c_str(), file.link.c_str(),
                                                rc == 0 ? ": it was kept as " : "", where.c_str());
    else
        status_message_ += TNAgent_Util::format("The view-private directory %s could not be put back%s%s.\n",
                                                view_path.c_str(), rc == 0 ? ": it was kept as " : "",
                                                where.c_str());
}

int TNAgent_Restore::private_dir(const std::string &path, view_fhandle_t *handle)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "private_dir");
    TNAgent_Metadata md(path, path, true);
    int rc = md.run();
    if (rc == 0) {
        *handle = md.get_obj_handle();
        return 0;
    }
    const size_t slash = path.rfind('/');
    // A VOB's root is the server's alone.
    if (rc != TNA_E_NOT_FOUND || slash == 0 || slash == std::string::npos || md.is_at_root())
        return rc;
    view_fhandle_t parent;
    rc = private_dir(path.substr(0, slash), &parent);
    if (rc != 0)
        return rc;
    view_set_attr_t sattr;
    std::memset(&sattr, 0, sizeof sattr);
    sattr.mask = VIEW_SATTR_PERM;
    sattr.mode = 0755;
    view_vstat_t made_attrs, dir_attrs;
    bool_t current = 0;
    const ks_timeval_t now{0, 0};
    rc = ns_mkdir(&parent, path.substr(slash + 1).c_str(), &sattr, &now, handle, &made_attrs, &dir_attrs, &current);
    if (rc != 0)
        ts.trace(1, "directory %s not made = %d", path.c_str(), rc);
    return rc;
}

void TNAgent_Restore::keep_left_containers(const std::vector<std::string> &containers,
                                           const std::vector<std::pair<std::string, std::string>> &named)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "keep_left_containers");
    const std::map<std::string, std::string> paths(named.begin(), named.end());
    const std::string storage = view_->get_storage_location();
    for (const std::string &name : containers) {
        const std::string old_path = std::string(TARN_STORAGE_ROOT) + "/" + name;
        struct stat st;
        if (lstat(old_path.c_str(), &st) != 0)
            continue; // its bytes went with its file
        char kept[1024] = "";
        tarn_db_move_to_lost_found(old_path.c_str(), kept, sizeof kept);
        const auto file = paths.find(name);
        const std::string where = kept[0] != '\0' ? storage + "/" + kept : storage + "/" + old_path;
        ts.trace(2, "container %s kept as %s", name.c_str(), where.c_str());
        if (file != paths.end())
            status_message_ += TNAgent_Util::format("The view-private file %s could not be put back: its bytes were "
                                                    "kept as %s.\n",
                                                    file->second.c_str(), where.c_str());
        else
            status_message_ += TNAgent_Util::format("A view-private file the view's database no longer names was "
                                                    "kept as %s.\n",
                                                    where.c_str());
    }
}
