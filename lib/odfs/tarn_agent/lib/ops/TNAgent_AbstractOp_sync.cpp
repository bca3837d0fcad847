// The shared functions of the operations that reach the name space, the
// view database and the view synchronisation.
#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ns/ns_sync.h"
#include "odfs/tarn_agent/TNAgent_BG_Cleartext_listener.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Tmp_File.h"
#include "odfs/tarn_agent/TNAgent_Tmp_Record.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/xml/qv_xml_elem.h"
#include "tbs/tbs_status.h"

namespace {

const char kClass[] = "TNAgent_AbstractOp";

// Catalogue rows used here.
enum {
    ROW_PARSE_ERROR = 7,
    ROW_LOOKUP_FAILED = 33,
    ROW_FLUSH_FAILED = 34,
    ROW_NO_PARENT_DBID = 40,
    ROW_NOT_A_VERSION = 41,
    ROW_NO_READDIR_DBID = 89,
    ROW_ELEM_INFO = 98,
    ROW_ELEM_CO_SAVE = 99,
    ROW_NS_READDIR_FAILED = 102,
    ROW_NO_IOCTL = 107,
    ROW_VIEW_FLUSH_FAILED = 108
};
// Rows of the tbs catalogue.
const int kTbsRowReplace = 116;
// Filled with the path and the error text, by place_tmp_copy for a take_back_err.
const int kTbsRowUnlink = 22;

// Filled with the operation's name, a path and an error text, by open_obj_dir and refused_obj_dir.
const int kTbsRowOpFailed = 47;
// Names of copies on their way into the view, where they need one (a file
// kept before a replace, or a file system that makes no unnamed files):
// hidden, a prefix and five digits, each recorded in the view storage.
const char kTmpCopyPrefix[] = ".tna_copy";

// The kinds of object whose attributes an operation may read by name:
// versions, directory versions and symbolic links.
bool is_version_kind(vob_mtype_t mtype)
{
    // Kind 7 is left out here, though is_versioned_mtype accepts it, so get_obj_metadata_db
    // refuses an object of kind 7 with ROW_NOT_A_VERSION.
    return mtype == 3 || mtype == 6 || mtype == 8;
}

using TNAgent_Util::oid_text;
using TNAgent_Util::uuid_text;

} // namespace

// Returns 0 on every path. A path that does not resolve counts as "not a root" and adds no
// message, so a later step has to report it. For a root, parent_attrs_ and parent_vob_uuid_ are
// filled with the root directory itself, not with its parent; set_root_checkout relies on that.
int TNAgent_AbstractOp::check_is_vobroot(bool *is_root)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "check_is_vobroot");
    *is_root = false;
    TNAgent_Metadata md(path_, path_, true);
    if (md.run() != 0)
        return 0;
    *is_root = md.is_at_root();
    if (*is_root) {
        md.get_vstat(&parent_attrs_);
        parent_vob_uuid_ = md.get_obj_handle().vob;
    }
    return 0;
}

// Resolves parent_full_path_, which must be set already, and stores the result in parent_attrs_
// and parent_vob_uuid_. get_obj_metadata_db, flush_obj_name and flush_parent_elem work from these
// two, so they come after this call. On failure both keep their former values.
int TNAgent_AbstractOp::get_parent_metadata()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_parent_metadata");
    int status = get_view();
    if (status != 0)
        return status;
    // The resolver takes paths from the view root down, while parent_full_path_ has the root in
    // front, so the root is stripped first.
    TNAgent_Metadata md(view_->strip_view_root(parent_full_path_), path_, true);
    status = run_resolver(md);
    if (status != 0)
        return status;
    md.get_vstat(&parent_attrs_);
    parent_vob_uuid_ = md.get_vob_uuid();
    // oid_text builds a string, so the level is tested before the arguments are made.
    if (ts.is_tracing(4))
        ts.trace(4, "Parent %s veroid %s", parent_full_path_.c_str(),
                 oid_text(parent_attrs_.obj_oid).c_str());
    return 0;
}

// Asks the driver about obj_full_path_ and needs no parent metadata, unlike get_obj_metadata_db.
// The answer goes into locals first, so obj_attrs_ and obj_vob_uuid_ change only when the call
// succeeded.
int TNAgent_AbstractOp::get_obj_metadata_lyra()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_obj_metadata_lyra");
    int status = get_ioctl();
    if (status != 0)
        return status;
    view_vstat_t attrs;
    std::memset(&attrs, 0, sizeof attrs);
    unsigned char uuid[sizeof(tbs_uuid_t)] = {0};
    static_assert(sizeof attrs == tna_xstat_attr_size,
                  "the driver's attribute buffer is a view_vstat");
    status = ioctl_->get_obj_metadata(obj_full_path_, reinterpret_cast<unsigned char *>(&attrs),
                                      nullptr, nullptr, nullptr, uuid);
    if (status != 0) {
        append_message(ROW_LOOKUP_FAILED, obj_full_path_.c_str(),
                       TNAgent_Metadata::status_text(status).c_str());
        return TNAgent_Util::map_db_status(status);
    }
    obj_attrs_ = attrs;
    // The driver fills a plain byte buffer, so the uuid is copied over bytewise into the member.
    std::memcpy(&obj_vob_uuid_, uuid, sizeof obj_vob_uuid_);
    if (ts.is_tracing(4))
        ts.trace(4, "Object %s veroid %s eloid %s", obj_full_path_.c_str(),
                 oid_text(obj_attrs_.obj_oid).c_str(), oid_text(obj_attrs_.elem_oid).c_str());
    return 0;
}

// Looks leaf_ up in the view database under the directory that get_parent_metadata stored. A name
// that is not found is no error: the result is 0, out is zeroed if given, and obj_attrs_ keeps its
// earlier contents. A caller that must tell a missing name from a present one therefore needs out.
// A name of the wrong kind, or one whose record cannot be read, does fail.
int TNAgent_AbstractOp::get_obj_metadata_db(tarn_vstat_t *out)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_obj_metadata_db");
    uint32_t parent_dbid = 0;
    if (!TNAgent_View_db::obj_oid_to_dbid(&parent_attrs_.obj_oid, parent_vob_uuid_, &parent_dbid)) {
        append_message(ROW_NO_PARENT_DBID, parent_full_path_.c_str());
        return TNA_E_FAILED;
    }
    // A directory's entry is taken to live in the directory's own VOB, so the uuid is set before
    // the lookup and stays set even when the name turns out to be missing.
    obj_vob_uuid_ = parent_vob_uuid_;
    TNAgent_View_db_version dir(parent_vob_uuid_, parent_dbid);
    // Counts lookups from 1. With a limit of 3, the first and second may be repeated, and a
    // failure after the third is reported.
    for (int lookups = 1;; lookups++) {
        uint32_t dbid = 0;
        vob_mtype_t mtype = 0;
        int status = dir.lookup(leaf_.c_str(), &dbid, &mtype);
        if (status == 1033) {
            // The lookup keeps a stale entry's object from the name space, which
            // asks the server instead; here the view's own entry is wanted (a
            // hijacked file's, say, which its white-out hides from the name
            // space), whatever its generation.
            tbs_oid_t scope;
            uint32_t gn = 0;
            const int held = tarn_db_vns_ver_lookup_name(dir.vob_dbid(), parent_dbid, leaf_.c_str(), &dbid, &mtype,
                                                         &scope, &gn);
            // A direct lookup that gives 0 or 1033 leaves status at 1033, which the test below
            // accepts as found, with dbid and mtype now taken from the view's own entry. Any other
            // result replaces status, and the name is then treated as missing.
            if (held != 0 && held != 1033)
                status = held;
        }
        if (status == 0 || status == 1033) {
            if (!is_version_kind(mtype)) {
                append_message(ROW_NOT_A_VERSION, obj_full_path_.c_str(), static_cast<int>(mtype));
                return TNA_E_FAILED;
            }
            std::unique_ptr<TNAgent_View_db_object> obj(
                TNAgent_View_db::get_object(parent_vob_uuid_, dbid, &mtype));
            tarn_vstat_t record;
            std::memset(&record, 0, sizeof record);
            // No object for the dbid counts as a failed read, so it gets the same retry and the
            // same message as a record that cannot be read.
            status = obj ? obj->get_tnstat(&record) : TNA_E_FAILED;
            if (status != 0) {
                // Between the lookup and the read the name may have passed to another object,
                // which would explain the unreadable record. Only then is a new lookup worth
                // making; if the name still stands for the same object, the failure is real.
                if (lookups < NS_SYNC_LOOKUPS_OF_A_CHANGING_NAME &&
                    dir.names_another(leaf_.c_str(), dbid, mtype))
                    continue;
                // The name is there but its record is not: not a missing name.
                append_message(ROW_LOOKUP_FAILED, obj_full_path_.c_str(),
                               TNAgent_Metadata::status_text(status).c_str());
                return TNAgent_Util::map_db_status(status);
            }
            obj_attrs_ = record.vstat;
            if (out)
                *out = record;
        } else if (out) {
            // The zeroed record is the only sign of a missing name, since the function still
            // returns 0.
            std::memset(out, 0, sizeof *out);
        }
        break;
    }
    if (ts.is_tracing(4))
        ts.trace(4, "Object %s eloid %s", obj_full_path_.c_str(),
                 oid_text(obj_attrs_.elem_oid).c_str());
    return 0;
}

int TNAgent_AbstractOp::flush_obj_leaf()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "flush_obj_leaf");
    return flush_obj_name(true, true, true);
}

// kind is handed on unchanged to view_inval_obj. A null element oid means there is nothing to
// flush and gives 0; it is tested before get_ioctl, so that case succeeds even where no driver
// control can be had.
int TNAgent_AbstractOp::flush_parent_elem(int kind)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "flush_parent_elem");
    if (is_oid_null(parent_attrs_.elem_oid))
        return 0;
    int status = get_ioctl();
    if (status != 0)
        return status;
    status = TNAgent_Metadata::view_inval_obj(ioctl_, parent_vob_uuid_, parent_attrs_.elem_oid,
                                              kind, true, true, true);
    if (status != 0) {
        append_message(ROW_FLUSH_FAILED, parent_full_path_.c_str(),
                       TNAgent_Metadata::status_text(status).c_str());
        return TNAgent_Util::map_db_status(status);
    }
    return 0;
}

// Flushes the object's element and then its name in the parent directory. Without an element oid
// only the name can be flushed. If the element flush fails, the function returns at once and the
// name stays unflushed.
int TNAgent_AbstractOp::flush_metadata(int kind)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "flush_metadata");
    if (is_oid_null(obj_attrs_.elem_oid))
        return flush_obj_leaf();
    int status = get_ioctl();
    if (status != 0)
        return status;
    status = TNAgent_Metadata::view_inval_obj(ioctl_, obj_vob_uuid_, obj_attrs_.elem_oid, kind,
                                              true, true, true);
    if (status != 0) {
        append_message(ROW_FLUSH_FAILED, obj_full_path_.c_str(),
                       TNAgent_Metadata::status_text(status).c_str());
        return TNAgent_Util::map_db_status(status);
    }
    return flush_obj_leaf();
}

// *done is cleared first, so a caller that overlooks a failure sees a directory not yet read
// rather than one read in full. path serves only for the message.
int TNAgent_AbstractOp::get_readdir_done(const tbs_uuid_t &vob, const tbs_oid_t &ver_oid,
                                         const std::string &path, bool *done)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_readdir_done");
    *done = false;
    uint32_t dbid = 0;
    // A null version oid maps to id 0, which names no directory.
    if (!TNAgent_View_db::obj_oid_to_dbid(&ver_oid, vob, &dbid) || dbid == 0) {
        if (ts.is_tracing(1))
            ts.trace(1, "Unknown ver oid for readdir-done check, vob %s ver %s",
                     uuid_text(vob).c_str(), oid_text(ver_oid).c_str());
        append_message(ROW_NO_READDIR_DBID, path.c_str());
        return TNA_E_FAILED;
    }
    TNAgent_View_db_version dir(vob, dbid);
    *done = dir.is_readdir_done();
    return 0;
}

// Works from obj_vob_uuid_ and obj_attrs_, so one of the get_obj_metadata functions has to have
// filled them.
int TNAgent_AbstractOp::get_obj_readdir_done(bool *done)
{
    return get_readdir_done(obj_vob_uuid_, obj_attrs_.obj_oid, obj_full_path_, done);
}

// Works from parent_vob_uuid_ and parent_attrs_, as stored by get_parent_metadata or, for a VOB
// root, by check_is_vobroot.
int TNAgent_AbstractOp::get_parent_readdir_done(bool *done)
{
    return get_readdir_done(parent_vob_uuid_, parent_attrs_.obj_oid, parent_full_path_, done);
}

// Reads the elements in the scopes of the removed rules, deletes the rules, then flushes those
// elements. The scopes are read first, while they can still be found by name. Whenever the exact
// elements are not known or one cannot be flushed, the whole view is flushed instead. Results are
// left in status_ and status_message_.
void TNAgent_AbstractOp::clean_removed_load_rules()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "clean_removed_load_rules");
    if (removed_load_rules_.empty())
        return;
    std::vector<tarn_db_scope_elem> elements;
    bool whole_view = false;
    bool have_ioctl = get_ioctl() == 0;
    if (!have_ioctl) {
        append_message(ROW_NO_IOCTL);
        // Stays the final status if the delete below succeeds; a failed delete overwrites it. The
        // rules are deleted even without the driver control, and only the flushing is left out.
        status_ = TNA_E_MISSING;
        // The driver control only fails without a view, and then there is
        // no storage to remove the rules from either.
        if (!view_)
            return;
    } else {
        for (const std::string &name : removed_load_rules_) {
            tarn_scope_t scope;
            std::memset(&scope, 0, sizeof scope);
            int st = tarn_db_get_scope_by_name(name.c_str(), &scope);
            if (st != 0) {
                ts.trace(1, "can't find scope %s by name: %s\n", name.c_str(), tbs_strerror(st));
                whole_view = true;
                // One scope that cannot be read already forces the flush of the whole view, which
                // covers the other names too. With three names and the second unknown, the third
                // is never looked up and no element is flushed singly.
                break;
            }
            st = tarn_db_scope_get_elements(&scope.scope_oid, elements);
            if (st != 0) {
                ts.trace(1, "can't get scope elements for scope %s: %s", name.c_str(),
                         tbs_strerror(st));
                whole_view = true;
                break;
            }
        }
    }

    TNAgent_ConfigSpec cspec(view_);
    int st = cspec.delete_load_rules(removed_load_rules_, false, false);
    // A failed delete is recorded but does not return, so the flushes below still run.
    if (st != 0) {
        status_ = st;
        status_message_ += cspec.get_error_message();
        ts.trace(1, "remove load rules failed");
    }
    // Both flushes go through ioctl_, so there is nothing more to do without it; status_ reports
    // that already.
    if (!have_ioctl)
        return;

    if (!whole_view) {
        for (const tarn_db_scope_elem &e : elements) {
            int inval = TNAgent_Metadata::view_inval_obj(ioctl_, e.vob_uuid, e.elem_oid, 13, true,
                                                         true, false);
            if (inval != 0) {
                if (ts.is_tracing(1))
                    ts.trace(1, "Unable to flush vobuuid %s elem %s: %s",
                             uuid_text(e.vob_uuid).c_str(), oid_text(e.elem_oid).c_str(),
                             tbs_strerror(inval));
                // The loop goes on after a failure: the remaining elements are still tried, and
                // the flush of the whole view then makes up for the one that failed. That is why
                // this error is only traced and status_ is left alone.
                whole_view = true;
            }
        }
    }
    // The last resort, so a failure here is the one flush error that reaches the client.
    if (whole_view) {
        int inval = TNAgent_Metadata::view_inval_view(ioctl_, true, true, false);
        if (inval != 0) {
            ts.trace(1, "Unable to flush view cache: %s", tbs_strerror(inval));
            append_message(ROW_VIEW_FLUSH_FAILED, tbs_strerror(inval));
            status_ = TNA_E_FAILED;
        }
    }
}

// Has the directory read again and, if surgical is set, updates it from its load scope. The result
// is left in status_, which the first call overwrites, so an earlier error must be handled before
// calling this.
void TNAgent_AbstractOp::namespace_change_dir_update(const tbs_uuid_t &vob, uint32_t dir_dbid,
                                                     const std::string &path, bool surgical)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "namespace_change_dir_update");
    uint32_t dbid = dir_dbid;
    std::vector<view_db_sub_ver_entry> entries;
    // The entries are not used afterwards; the call is made for the reading itself. dbid goes in
    // by address and may come back changed, so the code below uses it and not dir_dbid.
    status_ = TNAgent_Metadata::readdir_obj(vob, &dbid, &entries);
    if (status_ != 0) {
        append_message(ROW_NS_READDIR_FAILED, path.c_str());
        return;
    }
    if (!surgical)
        return;
    tarn_scope_t scope;
    std::memset(&scope, 0, sizeof scope);
    TNAgent_View_db_version dir(vob, dbid);
    int st = dir.get_scope(&scope.scope_oid, &scope.gn);
    if (st != 0) {
        status_ = st;
        status_message_ += "Can't get scope after update\n";
        return;
    }
    // A directory outside every load scope has nothing to bring in.
    if (is_oid_null(scope.scope_oid))
        return;
    // The update needs the path as well as the scope oid and generation read just above, so it can
    // start only once both are known.
    ts.trace(2, "need to do surgical update of path: %s", path.c_str());
    TNAgent_Update update(path, scope);
    update.do_surgical_update();
    status_ = update.get_status();
    if (status_ != 0)
        status_message_ += update.get_status_message();
}

// Records co_ver_oid as the checked-out version on the directory's row in the view database; a
// null co_ver_oid clears the checkout. Nothing is flushed here, so a caller has to do that itself,
// as set_root_checkout does.
int TNAgent_AbstractOp::set_dir_co_ver_oid(const tbs_uuid_t &vob, const tbs_oid_t &dir_ver_oid,
                                           const tbs_oid_t &co_ver_oid)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "set_dir_co_ver_oid");
    uint32_t dbid = 0;
    if (!TNAgent_View_db::obj_oid_to_dbid(&dir_ver_oid, vob, &dbid) || dbid == 0) {
        if (ts.is_tracing(1))
            ts.trace(1, "Unknown directory version, vob %s ver %s", uuid_text(vob).c_str(),
                     oid_text(dir_ver_oid).c_str());
        append_message(ROW_ELEM_INFO);
        return TNA_E_FAILED;
    }
    TNAgent_View_db_version dir(vob, dbid);
    // An id of 0 means that the view database has no entry for the VOB, so there is no row to
    // write to.
    if (dir.vob_dbid() == 0) {
        append_message(ROW_ELEM_INFO);
        return TNA_E_FAILED;
    }
    // The flag follows from the oid: 0 with a null oid, 1 with a real one, so the two cannot
    // disagree.
    int st = tarn_db_elem_set_checkedout(dir.vob_dbid(), dbid, &co_ver_oid,
                                         is_oid_null(co_ver_oid) ? 0 : 1);
    if (st != 0) {
        ts.trace(1, "can't save directory %u checkout info: %s", static_cast<unsigned>(dbid),
                 tbs_strerror(st));
        append_message(ROW_ELEM_CO_SAVE);
        status_message_ += ": " + TNAgent_Metadata::status_text(st) + "\n";
        return TNA_E_FAILED;
    }
    return 0;
}

// ---- steps the path-based client operations share ------------------------

QvXmlElem *TNAgent_AbstractOp::parse_path_request()
{
    QvXmlElem *root = parse_validate_request(true);
    if (!root)
        return nullptr;
    parse_m_path(root, true);
    return status_ == 0 ? root : nullptr;
}

void TNAgent_AbstractOp::drop_leading_view_root()
{
    // Every later step joins the path to the view root or resolves it from
    // there. Without a served view there is no root to drop; the steps
    // that need one report that.
    if (path_.empty())
        return;
    if (!view_ && TNAgent_View_Handler::has_view())
        view_ = TNAgent_View_Handler::get_view();
    if (!view_)
        return;
    std::string view_root = view_->get_view_root();
    TNAgent_Util::to_forward_slashes(view_root);
    // Trailing slashes go, so that the test below finds the separator in the path itself. A root
    // of "/" is kept whole.
    while (view_root.size() > 1 && view_root.back() == '/')
        view_root.pop_back();
    // The prefix must end at a slash. With the root "/view/main", "/view/main/src/a.c" becomes
    // "/src/a.c", while "/view/mainline/x" stays as it is. A path equal to the root is not longer
    // than it and stays too.
    if (!view_root.empty() && path_.size() > view_root.size() &&
        path_.compare(0, view_root.size(), view_root) == 0 && path_[view_root.size()] == '/')
        path_.erase(0, view_root.size());
}

// fault goes to the trace only; the client gets the parse error row with the text of its request.
// The texts that take_replica_uuid and take_oid_child return are made to be passed in here.
void TNAgent_AbstractOp::refuse_request(const TraceScope &ts, const char *fault)
{
    ts.trace(1, "%s", fault);
    status_ = TNA_E_BAD_REQUEST;
    set_message(ROW_PARSE_ERROR, request_text_.c_str());
}

// An empty string means success; any other result is the fault text. Neither status_ nor the
// message is touched, so the caller must act on the result.
std::string TNAgent_AbstractOp::take_replica_uuid(QvXmlElem *root)
{
    QvXmlElem *replica = root->take_child("replica-uuid");
    if (!replica)
        return "No replica uuid";
    if (tbs_str_to_uuid(replica->get_text().c_str(), &replica_uuid_) != 0)
        return "Malformed replica uuid";
    return std::string();
}

// Follows the same convention as take_replica_uuid, with what naming the value in the fault text:
// "version oid" gives "No version oid" or "Malformed version oid".
std::string TNAgent_AbstractOp::take_oid_child(QvXmlElem *root, const char *tag, const std::string &what,
                                               tbs_oid_t *out)
{
    QvXmlElem *child = root->take_child(tag);
    if (!child)
        return "No " + what;
    if (tbs_str_to_oid(child->get_text().c_str(), out) != 0)
        return "Malformed " + what;
    return std::string();
}

// view_ must be set before the call, as it is used without a test. parent_full_path_ changes only
// when the join succeeds.
int TNAgent_AbstractOp::set_parent_full_path(const std::string &dir)
{
    std::string full;
    int status = TNAgent_View_Path::join(view_->get_view_root(), dir, full);
    if (status != 0) {
        append_message(ROW_PARSE_ERROR, request_text_.c_str());
        return status;
    }
    parent_full_path_ = full;
    return 0;
}

// Sets the parent path, the full path and the leaf together, so that they describe the same
// object. If the join fails, none of the three changes.
int TNAgent_AbstractOp::set_entry(const std::string &dir, const std::string &name)
{
    int status = set_parent_full_path(dir);
    if (status != 0)
        return status;
    // Keeps a parent of "/" from giving a double slash: "a.c" becomes "/a.c" there, and
    // "/view/src/a.c" below "/view/src".
    obj_full_path_ = parent_full_path_ == "/" ? "/" + name : parent_full_path_ + "/" + name;
    leaf_ = name;
    return 0;
}

// The gate between parsing and the real work; false means the operation must stop. The view root
// is dropped before check_is_vobroot because that function resolves path_ from the view root. A
// null is_root skips the root check, and parent_attrs_ is then not filled.
bool TNAgent_AbstractOp::parsed_and_online(bool *is_root)
{
    if (status_ != 0 || !require_online())
        return false;
    drop_leading_view_root();
    if (!is_root)
        return true;
    *is_root = false;
    status_ = check_is_vobroot(is_root);
    return status_ == 0;
}

// Only for a path that check_is_vobroot found to be a root, since the parent members then describe
// the root itself. The record is written before the flush, so that whoever reads after the flush
// finds the new state. If the flush fails, the record stays written.
int TNAgent_AbstractOp::set_root_checkout(const tbs_oid_t &co_ver_oid, int kind)
{
    int status = set_dir_co_ver_oid(parent_vob_uuid_, parent_attrs_.obj_oid, co_ver_oid);
    if (status == 0)
        status = flush_parent_elem(kind);
    return status;
}

// The order matters: get_obj_metadata_db looks the leaf up under the parent that
// get_parent_metadata stores. No record is asked for, so a missing name ends in 0 here and shows
// only in obj_attrs_ being left unchanged.
int TNAgent_AbstractOp::resolve_object_db()
{
    int status = divide_path();
    if (status == 0)
        status = get_parent_metadata();
    if (status == 0)
        status = get_obj_metadata_db(nullptr);
    return status;
}

// Adds the resolver's own error text to the message and returns its status as it is, without
// map_db_status.
int TNAgent_AbstractOp::run_resolver(TNAgent_Metadata &md)
{
    int status = md.run();
    if (status != 0)
        status_message_ += md.get_error_text();
    return status;
}

// The name is identified by the parent's version oid and leaf_, not by the object, so it can be
// flushed even when the object has no element oid. The three flags choose what is flushed;
// flush_obj_leaf sets them all.
int TNAgent_AbstractOp::flush_obj_name(bool caches, bool driver, bool database)
{
    int status = get_ioctl();
    if (status != 0)
        return status;
    status = TNAgent_Metadata::view_inval_name(ioctl_, parent_vob_uuid_, parent_attrs_.obj_oid, leaf_, caches,
                                               driver, database);
    if (status != 0) {
        append_message(ROW_FLUSH_FAILED, obj_full_path_.c_str(),
                       TNAgent_Metadata::status_text(status).c_str());
        return TNAgent_Util::map_db_status(status);
    }
    return 0;
}

// Whatever error flush_parent_elem returns, status_ becomes 1; the detail is left to the message.
bool TNAgent_AbstractOp::flush_changed_parent(const TraceScope &ts, int kind)
{
    if (ts.is_tracing(2))
        ts.trace(2, "Flushing element %s", oid_text(parent_attrs_.elem_oid).c_str());
    if (flush_parent_elem(kind) == 0)
        return true;
    status_ = 1;
    return false;
}

void TNAgent_AbstractOp::namespace_change_dir_update(const TNAgent_Metadata &dir, const std::string &path,
                                                     bool surgical)
{
    namespace_change_dir_update(dir.get_vob_uuid(), dir.get_obj_handle().dbid, path, surgical);
}

// Resolves path_ again instead of using stored attributes, so it needs no earlier metadata call.
// status_ is overwritten in either case.
void TNAgent_AbstractOp::path_dir_update(bool follow, bool surgical)
{
    TNAgent_Metadata md(path_, path_, follow);
    status_ = run_resolver(md);
    if (status_ == 0)
        namespace_change_dir_update(md, view_path_of(md), surgical);
}

// With the tag "/vobs/src", a canonical path of "/lib" or "lib" gives "/vobs/src/lib", and "" or
// "/" gives the tag alone.
std::string TNAgent_AbstractOp::view_path_of(const TNAgent_Metadata &dir)
{
    const std::string &vob_tag = dir.get_vob_tag();
    const std::string &canonical = dir.get_canonical_path();
    if (canonical.empty() || canonical == "/")
        return vob_tag;
    if (canonical[0] == '/')
        return vob_tag + canonical;
    return vob_tag + "/" + canonical;
}

// Needs view_ set. It hands over a listener where remove_as_version passes null, and returns the
// result without adding a message.
int TNAgent_AbstractOp::queue_background_fetch(const tbs_uuid_t &vob, const tbs_oid_t &ver_oid)
{
    TNAgent_Cleartext cltxt(vob, ver_oid, view_->get_cltxt_cache_dir(), new TNAgent_BG_Cleartext_listener);
    return cltxt.getcleartext(nullptr);
}

// Returns 0 or an errno value, not an agent status, and leaves status_ alone; refused_obj_dir
// turns the value into one. On success dir holds the open parent directory and leaf the name to
// use below it, so later steps need not look the path up again.
int TNAgent_AbstractOp::open_obj_dir(bool make, TNAgent_View_Path::Fd *dir, std::string *leaf)
{
    int status = get_view();
    if (status != 0)
        return EINVAL;
    const std::string root = view_->get_view_root();
    const std::shared_ptr<const TNAgent_View_Path::Fd> rootfd = view_->held_view_root();
    if (rootfd)
        *dir = TNAgent_View_Path::Fd(make ? TNAgent_View_Path::open_made_parent(rootfd->get(), root, obj_full_path_, leaf)
                                          : TNAgent_View_Path::open_parent(rootfd->get(), root, obj_full_path_, leaf));
    if (dir->valid())
        return 0;
    const int err = errno;
    // The root's name no longer leads to the directory the view started
    // with: said once, naming the root, whatever the caller adds.
    if (err == ESTALE)
        append_tbs_message(kTbsRowOpFailed, op_name_.c_str(), root.c_str(), imsg_strerror(err));
    return err;
}

// Takes the result of open_obj_dir. False lets the operation go on; true means that status_ is set
// and the error has been reported exactly once.
bool TNAgent_AbstractOp::refused_obj_dir(int err)
{
    if (err == 0)
        return false;
    status_ = TNA_E_FAILED;
    if (err != ESTALE) // open_obj_dir named the root
        append_tbs_message(kTbsRowOpFailed, op_name_.c_str(), obj_full_path_.c_str(), imsg_strerror(err));
    return true;
}

// Deletes the file only if it still matches both seen and the bytes of version ver_oid. Returns 0
// or an errno value. ENOENT comes back with status_ and the message untouched, so the caller
// decides what a file already gone means; every other error has been reported. view_ and
// replica_uuid_ must be set.
int TNAgent_AbstractOp::remove_as_version(int dirfd, const std::string &leaf, const struct stat &seen,
                                          const tbs_oid_t &ver_oid, const view_vstat_t &selected, const char *what,
                                          int row)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_AbstractOp", "remove_as_version");
    // Nothing the server holds to tell the user's bytes by: they stay.
    if (is_oid_null(ver_oid)) {
        status_ = TNA_E_FAILED;
        append_tbs_message(row, obj_full_path_.c_str(), imsg_strerror(ENODATA));
        return ENODATA;
    }
    // The version as the server holds it, fetched (or found cached) as any
    // read of it is: its length checked, the view's text mode applied. The
    // cache never takes the view's file: a save that landed before the
    // look (of any length) or a write through a mapping is not the
    // server's version.
    TNAgent_Cleartext cltxt(replica_uuid_, ver_oid, view_->get_cltxt_cache_dir(), nullptr);
    // The size in selected belongs to the version selected there. For any other version it would
    // be the wrong length to check against, so it is passed on only when the oids match.
    if (tbs_oid_eq(&selected.obj_oid, &ver_oid))
        cltxt.set_version_size(selected.fstat.size);
    int status = cltxt.getcleartext(nullptr);
    TNAgent_View_Path::Fd cached;
    if (status == 0) {
        TNAgent_View_Path::at_step("fetched", dirfd);
        cached = cltxt.open_cached();
        if (!cached.valid()) {
            // errno is saved before anything else, since building the message can change it.
            const int err = errno;
            status_ = TNA_E_FAILED;
            append_tbs_message(row, obj_full_path_.c_str(), imsg_strerror(err));
            return err;
        }
    } else {
        // status_ keeps the fetch's own status for the client, while the caller, which expects an
        // errno value, gets EIO.
        status_ = status;
        status_message_ += cltxt.get_error_message();
        return EIO;
    }
    ts.trace(3, "%s compared with %s", obj_full_path_.c_str(), cltxt.cached_relative_path().c_str());
    // The file goes only while it holds the version's bytes and nobody
    // writes it; a clean-up after a kill compares them again before it
    // deletes.
    std::string left_as;
    // Must be bound and told its cache file before the removal starts, since it is what a later
    // clean-up has to go by.
    TNAgent_Tmp_Record aside;
    aside.bind_view(view_->record_pool(), obj_full_path_);
    aside.compare_with(TNAgent_Tmp_Record::kCacheFile, cltxt.cached_relative_path());
    if (TNAgent_View_Path::remove_seen_at(dirfd, leaf, seen, &left_as, &aside, cached.get()) == 0)
        return 0;
    const int err = errno;
    if (err == ENOENT)
        return err;
    status_ = TNA_E_FAILED;
    // After ESTALE the file was kept, perhaps under another name, so the text is built from
    // left_as to tell the user where it is. Other errors give their plain text.
    const std::string why =
        err == ESTALE ? TNAgent_View_Path::kept_text(what, obj_full_path_, left_as) : std::string(imsg_strerror(err));
    append_tbs_message(row, obj_full_path_.c_str(), why.c_str());
    return err;
}

// Each step runs only while err is 0, so the first failure falls through to the single exit at the
// end. On success tmp holds a copy that does not yet have its final name; place_tmp_copy gives it
// that.
int TNAgent_AbstractOp::copy_cached_to_tmp(const std::string &cache_path, TNAgent_Tmp_File *tmp,
                                           struct stat *source)
{
    // From here on every step acts through the directory opened once,
    // below the view root and through no link: the path is never looked
    // up again, so nothing a rename or a link does to it meanwhile sends
    // the copy elsewhere.
    TNAgent_View_Path::Fd dir;
    std::string leaf;
    int err = open_obj_dir(true, &dir, &leaf);
    TNAgent_View_Path::Fd src;
    if (err == 0) {
        // The cache file through the held cache directory, never through a
        // link put among its directories.
        TNAgent_View_Path::at_step("cache_read", dir.get());
        src = TNAgent_View_Path::Fd(
            TNAgent_Cleartext::open_in_cache(*view_->held_cache(), view_->get_cltxt_cache_dir(), cache_path, source));
        if (!src.valid())
            err = errno;
    }
    if (err == 0) {
        const std::shared_ptr<TNAgent_Tmp_Record::Pool> records = view_->record_pool();
        // Runs before the new copy is created, so the cleaning cannot meet this operation's own
        // file.
        TNAgent_Tmp_Record::clean_dir(records, dir.get());
        // Has to come before create, so that a copy which needs a name is recorded from the start.
        tmp->use_records(records, parent_full_path_);
        err = tmp->create(dir.get(), kTmpCopyPrefix);
    }
    if (err == 0)
        err = tmp->copy_from(src.get());
    if (err == 0)
        return 0;
    // Reached also when the directory or the cache file could not be opened, so discard has to
    // cope with a tmp for which create never ran.
    tmp->discard();
    append_tbs_message(kTbsRowReplace, obj_full_path_.c_str(), cache_path.c_str(), imsg_strerror(err));
    return TNA_E_FAILED;
}

// Puts the finished copy at leaf_ and has record run as part of the placing. The errors that come
// back are independent, so more than one message may be added. A failed placing returns
// TNA_E_FAILED; otherwise the status of record is returned, so a file placed with a record status
// of 5 gives 5.
int TNAgent_AbstractOp::place_tmp_copy(TNAgent_Tmp_File *tmp, TNAgent_Tmp_File *kept, const std::string &cache_path,
                                       const std::function<int()> &record)
{
    const TNAgent_Tmp_File::Placing out = tmp->place_recorded(leaf_, kept, record);
    if (out.place_err != 0) {
        tmp->discard();
        append_tbs_message(kTbsRowReplace, obj_full_path_.c_str(), cache_path.c_str(), imsg_strerror(out.place_err));
    }
    if (out.take_back_err != 0)
        append_tbs_message(kTbsRowUnlink, obj_full_path_.c_str(), imsg_strerror(out.take_back_err));
    if (!out.kept_as.empty()) {
        // Where the replaced file's bytes stay, since its path holds
        // another file now.
        const std::string kept_path = parent_full_path_ + "/" + out.kept_as;
        append_tbs_message(kTbsRowReplace, obj_full_path_.c_str(), kept_path.c_str(), imsg_strerror(out.put_back_err));
    }
    return out.place_err != 0 ? TNA_E_FAILED : out.record_status;
}

// Prepares kept from the file now at leaf_, so it has to run before place_tmp_copy replaces that
// file and takes kept as its second argument. cache_path is used only in the message.
int TNAgent_AbstractOp::keep_replaced(int dirfd, TNAgent_Tmp_File *kept, const std::string &cache_path)
{
    kept->use_records(view_->record_pool(), parent_full_path_);
    int err = kept->keep(dirfd, kTmpCopyPrefix, leaf_);
    if (err == 0)
        return 0;
    append_tbs_message(kTbsRowReplace, obj_full_path_.c_str(), cache_path.c_str(), imsg_strerror(err));
    return TNA_E_FAILED;
}

// The arguments are not checked against the row's format, so they must fit it in number and type.
// Strings go in as c_str(), never as std::string.
void TNAgent_AbstractOp::append_tbs_message(int row, ...)
{
    va_list ap;
    va_start(ap, row);
    status_message_ += TNAgent_Util::vformat(_tbs_cmsg_tbs_msg_table_adr(), row, ap);
    va_end(ap);
}

bool TNAgent_AbstractOp::is_oid_null(const tbs_oid_t &oid)
{
    return tbs_oid_eq(&oid, &TBS_OID_NULL) != 0;
}

// Accepts the kinds of is_version_kind and also 7.
bool TNAgent_AbstractOp::is_versioned_mtype(vob_mtype_t mtype)
{
    return mtype == 3 || mtype == 6 || mtype == 7 || mtype == 8;
}
