// "Move" and "Rmname": the view in line with a name the client tool moved
// or removed on the server.
#include "odfs/tarn_agent/TNAgent_Move.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "ks/imsg.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_elem.h"
#include "tbs/tbs_status.h"

namespace {

// Rows of the agent library's catalogue.
const int kRowParseError = 7;
// Used by Move alone, when the names of the source directory of a move between two directories
// cannot be read; the row is filled with src_dir_ as the client sent it, with its slashes turned
// forward.
const int kRowSourceReaddir = 103;
// Row of the tbs catalogue.
const int kTbsRowRename = 49;

// Kinds of invalidation of the directories concerned.
const int kInvalMove = 66;
// Rmname hands its kind to flush_changed_parent, while Move hands kInvalMove to flush_parent_elem,
// once for a move within one directory and twice for a move between two.
const int kInvalRmname = 17;

} // namespace

// ------------------------------------------------------------------ Move

TNAgent_Move::TNAgent_Move(const std::string &request, QvXmlDoc *doc) : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

// Reads the four texts a Move needs and refuses the request at the first fault in the chain below,
// so a request with several faults is answered with one. The order matters to the message: a text
// is tested for being empty before its form is tested, so a missing source path is reported as
// missing and not as "not absolute".
void TNAgent_Move::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Move", "parse_request");
    QvXmlElem *root = parse_validate_request(true);
    if (!root)
        return;
    // A child element that is absent gives the same empty string as one without text, so the chain
    // below needs one test for both.
    auto text_of = [root](const char *name) {
        QvXmlElem *e = root->take_child(name);
        return e ? e->get_text() : std::string();
    };
    src_dir_ = text_of("src-path");
    dst_dir_ = text_of("dst-path");
    old_name_ = text_of("old-name");
    new_name_ = text_of("new-name");
    const char *fault = nullptr;
    if (src_dir_.empty())
        fault = "No source path";
    else if (!TNAgent_Util::starts_with_slash(src_dir_))
        fault = "Source path not absolute";
    else if (dst_dir_.empty())
        fault = "No destination path";
    else if (!TNAgent_Util::starts_with_slash(dst_dir_))
        fault = "Destination path not absolute";
    else if (old_name_.empty())
        fault = "No old name";
    else if (TNAgent_Util::has_slash(old_name_))
        fault = "Old name contains path separator";
    else if (new_name_.empty())
        fault = "No new name";
    else if (TNAgent_Util::has_slash(new_name_))
        fault = "New name contains path separator";
    if (fault) {
        refuse_request(ts, fault);
        return;
    }
    // The name-space items are optional; when they are sent they must name
    // a change.
    bool has_ns = false;
    for (const QvXmlElem *child : root->get_children())
        has_ns = has_ns || child->get_name() == "namespace-modified";
    // Fills removed_leaves_ and new_leaves_. A request without a "namespace-modified" child stops
    // after this with both lists allowed to be empty; one that has such a child needs at least one
    // entry in either list.
    parse_namespace_items(root, false, true, true, false, false);
    if (status_ != 0 || !has_ns)
        return;
    if (removed_leaves_.empty() && new_leaves_.empty())
        refuse_request(ts, "Improper new/removed leaves");
}

// Works in a fixed order: flush what is cached for the old and new names and their directories,
// clean the load rules, bring the directory contents up to date, then rename the file on disk. A
// failure recorded in status_ on the way returns before the rename, so the user's file keeps its
// old place.
void TNAgent_Move::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Move", "process_request");
    parse_request();
    if (!parsed_and_online())
        return;
    status_ = get_view();
    if (status_ != 0)
        return;

    TNAgent_Util::to_forward_slashes(src_dir_);
    TNAgent_Util::to_forward_slashes(dst_dir_);
    std::string src_norm;
    std::string dst_norm;
    if (TNAgent_View_Path::normalise(src_dir_, src_norm) != 0 ||
        TNAgent_View_Path::normalise(dst_dir_, dst_norm) != 0) {
        ts.trace(1, "Move path leaves the view root");
        status_ = TNA_E_BAD_REQUEST;
        append_message(kRowParseError, request_text_.c_str());
        return;
    }
    // The normalised forms serve this comparison alone, so that two spellings of one directory are
    // not handled as a move between directories. The later steps go on with src_dir_ and dst_dir_.
    const bool same_dir = src_norm == dst_norm;

    status_ = set_entry(src_dir_, old_name_);
    if (status_ == 0)
        status_ = get_parent_metadata();
    if (status_ != 0)
        return;
    // Works on the entry set up just above, the old name in the source directory, so it has to
    // come before set_entry is called for the destination.
    flush_obj_leaf();
    if (!same_dir) {
        // The destination is resolved before the source directory's
        // element is flushed: a lookup through the flushed element would
        // start a background read of that directory, and the flushes below
        // would race it.
        const view_vstat_t src_attrs = parent_attrs_;
        // The parent_* fields hold one directory at a time, and resolving the destination
        // overwrites them. The source's values are saved here, put back for its own flush, and
        // then replaced by the destination's, so that the flush shared by both branches further
        // down meets the destination.
        const tbs_uuid_t src_vob = parent_vob_uuid_;
        const std::string src_full = parent_full_path_;
        status_ = set_entry(dst_dir_, new_name_);
        if (status_ != 0)
            return;
        const std::string dst_full = parent_full_path_;
        status_ = get_parent_metadata();
        if (status_ != 0)
            return;
        const view_vstat_t dst_attrs = parent_attrs_;
        const tbs_uuid_t dst_vob = parent_vob_uuid_;
        parent_attrs_ = src_attrs;
        parent_vob_uuid_ = src_vob;
        parent_full_path_ = src_full;
        flush_parent_elem(kInvalMove);
        parent_attrs_ = dst_attrs;
        parent_vob_uuid_ = dst_vob;
        parent_full_path_ = dst_full;
    }
    // Within one directory set_entry ran for the old name only, so the leaf is switched here. The
    // parent_* fields already describe the directory that receives the new name: the destination,
    // or the single directory of the move.
    leaf_ = new_name_;
    flush_obj_leaf();
    flush_parent_elem(kInvalMove);
    clean_removed_load_rules();
    if (status_ != 0)
        return;
    // Added after the request's own lists were checked, so the check in parse_request still sees
    // just what the client sent. From here on the list is not empty, even for a request without
    // name-space items.
    new_leaves_.push_back(new_name_);

    TNAgent_Metadata src(src_dir_, src_dir_, true);
    status_ = run_resolver(src);
    if (status_ != 0)
        return;
    std::string new_elem_path;
    if (same_dir) {
        // Built from the path the resolver gives for the directory and not from the client's text.
        // With a resolved path of "/alpha/src" and a new name of "b.c" it becomes
        // "/alpha/src/b.c".
        new_elem_path = view_path_of(src) + "/" + new_name_;
        namespace_change_dir_update(src, new_elem_path, true);
    } else {
        uint32_t dbid = src.get_obj_handle().dbid;
        std::vector<view_db_sub_ver_entry> entries;
        // The entries are not looked at afterwards; the call is made for the reading of the source
        // directory itself, because the update below is given the destination alone.
        status_ = TNAgent_Metadata::readdir_obj(src.get_vob_uuid(), &dbid, &entries);
        if (status_ != 0) {
            append_message(kRowSourceReaddir, src_dir_.c_str());
            return;
        }
        TNAgent_Metadata dst(dst_dir_, dst_dir_, true);
        status_ = run_resolver(dst);
        if (status_ != 0)
            return;
        new_elem_path = view_path_of(dst) + "/" + new_name_;
        namespace_change_dir_update(dst, new_elem_path, true);
    }
    if (status_ != 0)
        return;
    status_ = rename_private_file(new_elem_path);
}

// Moves the regular file found on disk under the old name, if there is one, to its new path below
// the view root. Having nothing to move counts as success: no such file, something other than a
// regular file, or two equal paths give 0.
int TNAgent_Move::rename_private_file(const std::string &new_elem_path)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Move", "rename_private_file");
    // Both paths come from outside (the client's text, the server's
    // canonical path): neither may reach outside the view root.
    const std::string root = view_->get_view_root();
    std::string old_local;
    std::string new_local;
    int status = TNAgent_View_Path::join(root, src_dir_ + "/" + old_name_, old_local);
    if (status == 0)
        status = TNAgent_View_Path::join(root, new_elem_path, new_local);
    if (status != 0) {
        append_message(kRowParseError, request_text_.c_str());
        return status;
    }
    // Both are reached from the view root without following a link: a
    // directory among them that is a link (to one outside the view) is
    // refused, so that no file is moved out of the view or into it.
    struct stat st;
    // Stays 0 while nothing has failed. errno is copied into it right after the failing call,
    // before a later call can change it.
    int err = 0;
    const TNAgent_View_Path::Fd rootfd(view_->open_view_root());
    if (!rootfd.valid() || TNAgent_View_Path::stat_entry(rootfd.get(), root, old_local, &st) != 0) {
        err = errno;
        if (err == ENOENT)
            return 0;
    } else if (st.st_nlink == 0 || !S_ISREG(st.st_mode) || old_local == new_local) {
        return 0;
    } else {
        ts.trace(2, "Renaming %s to %s", old_local.c_str(), new_local.c_str());
        // Never over an existing file: the user's file at the destination
        // is kept, and so is the one being moved.
        TNAgent_View_Path::at_step("move", rootfd.get());
        // The parents come first because the rename needs the destination's directory to exist on
        // disk. If they cannot be made the rename is not tried, and errno is still that of the
        // first failure.
        if (TNAgent_View_Path::make_parents(rootfd.get(), root, new_local) != 0 ||
            TNAgent_View_Path::rename_entry(rootfd.get(), root, old_local, new_local) != 0)
            err = errno;
    }
    if (err == 0)
        return 0;
    append_tbs_message(kTbsRowRename, old_local.c_str(), new_local.c_str(), imsg_strerror(err));
    return TNA_E_FAILED;
}

std::string &TNAgent_Move::get_response(std::string &out)
{
    return common_response(out);
}

// ---------------------------------------------------------------- Rmname

TNAgent_Rmname::TNAgent_Rmname(const std::string &request, QvXmlDoc *doc) : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

// A Rmname removes exactly one name and adds none: two removed leaves, or one removed and one new,
// are refused. process_request relies on this when it takes the front of removed_leaves_ without
// testing for an empty list.
void TNAgent_Rmname::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Rmname", "parse_request");
    QvXmlElem *root = parse_validate_request(true);
    if (!root)
        return;
    parse_namespace_items(root, true, true, false, true, false);
    if (status_ != 0)
        return;
    const char *fault = nullptr;
    if (removed_leaves_.size() != 1)
        fault = "Invalid list of removed leaves (not 1)";
    else if (!new_leaves_.empty())
        fault = "Invalid list of new leaves (not 0)";
    if (fault)
        refuse_request(ts, fault);
}

void TNAgent_Rmname::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Rmname", "process_request");
    parse_request();
    if (!parsed_and_online())
        return;
    status_ = get_view();
    if (status_ != 0)
        return;

    status_ = set_entry(path_, removed_leaves_.front());
    if (status_ != 0)
        return;
    parent_dir_ = path_;

    // The lookups and the flush share status_, so the first failure skips those that follow it;
    // at_step runs in either case.
    status_ = get_parent_metadata();
    if (status_ == 0)
        status_ = get_obj_metadata_db(nullptr);
    TNAgent_View_Path::at_step("rmname", -1);
    if (status_ == 0)
        status_ = flush_obj_leaf();
    if (status_ != 0)
        return;
    // A false return ends the operation before the load rules and the directory are touched.
    if (!flush_changed_parent(ts, kInvalRmname))
        return;
    clean_removed_load_rules();
    if (status_ != 0)
        return;
    path_dir_update(true, false);
}

std::string &TNAgent_Rmname::get_response(std::string &out)
{
    return common_response(out);
}
