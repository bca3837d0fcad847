// Path resolution of TNAgent_Metadata (the object face): the mounted VOB
// whose tag begins the path, then the walk of the rest through the
// name-space entry points, following symbolic links and "..".
#include <cstring>

#include "ks/fileutl_name.h"
#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "tbs/tbs_status.h"

namespace {

// Rows of the agent library's catalogue.
const int kMsgNoMountedVob = 28;  // path, caller's path
const int kMsgRootFailed = 29;    // VOB tag, path, status text
const int kMsgLookupFailed = 30;  // path, VOB tag, status text
const int kMsgIncomplete = 31;    // path, unresolved rest
const int kMsgReadlinkFailed = 32; // path, status text
const int kMsgSplitFailed = 39;   // path
// Row of the tbs catalogue: "Operation "%s" failed ("%s"): %s."
const int kTbsMsgOpFailed = 47;

// A resolution that stopped at an object that is neither a directory nor a
// symbolic link.
const int kNotDirOrLink = 20056;
// Symbolic links one resolution may substitute.
const int kMaxLinks = 20;
// Room of a link text and of the pieces of a split canonical name.
const uint32_t kPathRoom = 1024;

const uint32_t kTypeDir = 2;
const uint32_t kTypeLink = 5;

// The same object: the generation is left out, so a handle refreshed by a
// later lookup still matches.
bool same_object(const view_fhandle_t &a, const view_fhandle_t &b)
{
    return tbs_uuid_cmp(&a.vob, &b.vob) == 0 && a.dbid == b.dbid && a.elem_dbid == b.elem_dbid &&
           a.flags == b.flags;
}

} // namespace

TNAgent_Metadata::TNAgent_Metadata(const std::string &path, const std::string &caller_path, bool follow_final_link)
    : path_(path), caller_path_(caller_path), follow_final_link_(follow_final_link)
{
    std::memset(&vstat_, 0, sizeof vstat_);
    co_ver_oid_ = TBS_OID_NULL;
    std::memset(&vob_uuid_, 0, sizeof vob_uuid_);
    std::memset(&dir_handle_, 0, sizeof dir_handle_);
    std::memset(&obj_handle_, 0, sizeof obj_handle_);
}

TNAgent_Metadata::~TNAgent_Metadata() = default;

int TNAgent_Metadata::get_vstat(view_vstat_t *out) const
{
    if (out == nullptr)
        return TNA_E_FAILED;
    *out = vstat_.vstat;
    return 0;
}

int TNAgent_Metadata::get_tarn_vstat(tarn_vstat_t *out) const
{
    if (out == nullptr)
        return TNA_E_FAILED;
    *out = vstat_;
    return 0;
}

int TNAgent_Metadata::run()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Metadata", "run");
    result_ = 0;
    ns_status_ = 0;
    if (parse_vobroot() != 0)
        return result_;

    view_fhandle_t root_copy = dir_handle_;
    view_fhandle_t cur_dir = dir_handle_;

    while (!path_.empty()) {
        bool_t co = 0, priv = 0, hij = 0, dotdot = 0, fresh = 0;
        view_name_state_t state = 0;
        ks_timeval_t lvut;
        std::memset(&lvut, 0, sizeof lvut);
        uint32_t used = 0;
        ns_status_ = ns_lookup_flags(&cur_dir, ".", 0, path_.c_str(), &obj_handle_, &dir_handle_, &vstat_.vstat,
                                     &used, &fresh, &state, &lvut, &co, &priv, &hij, &co_ver_oid_, &dotdot);
        if (ns_status_ != 0)
            return lookup_failure(ns_status_);
        // Held to the path's length, so a count beyond it cannot throw.
        consumed_ = used <= path_.size() ? used : static_cast<uint32_t>(path_.size());
        vstat_.checked_out = co;
        private_ = priv != 0;
        hijacked_ = hij != 0;
        canonical_ += path_.substr(0, consumed_);
        ts.trace(4, "interim canonical pathname: %s", canonical_.c_str());

        if (dotdot) {
            // A ".." that consumed nothing would be met again at once.
            if (consumed_ == 0)
                return lookup_failure(1008);
            if (handle_dotdot(&cur_dir, &root_copy) != 0)
                return result_;
            continue;
        }

        const uint32_t type = vstat_.vstat.fstat.type;
        if (consumed_ < path_.size()) {
            const std::string rest = path_.substr(consumed_);
            if (type == kTypeDir) {
                result_ = TNA_E_NOT_FOUND;
                // The tag lookup ends the path with a slash; only a slash
                // before the last name means more than one name is missing.
                std::string names = rest;
                while (!names.empty() && (names.back() == '/' || names.back() == '\\'))
                    names.pop_back();
                has_slash_ = TNAgent_Util::has_slash(names);
            } else if (type == kTypeLink) {
                if (substitute_symlink() != 0)
                    return result_;
                cur_dir = dir_handle_;
                continue;
            } else {
                has_slash_ = true;
                result_ = kNotDirOrLink;
            }
            error_text_ +=
                TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgIncomplete, path_.c_str(), rest.c_str());
            ts.trace(4, "lookup '%s' incomplete, fragment \"%s\", name state %x remains", path_.c_str(),
                     rest.c_str(), static_cast<unsigned>(state));
            return result_;
        }

        if (type == kTypeLink) {
            if (follow_final_link_) {
                if (substitute_symlink() != 0)
                    return result_;
                cur_dir = dir_handle_;
                continue;
            }
            uint32_t len = 0;
            char text[kPathRoom];
            text[0] = '\0';
            ns_status_ = ns_readlink(&obj_handle_, kPathRoom, &len, text);
            if (ns_status_ != 0) {
                error_text_ +=
                    TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgReadlinkFailed,
                                         caller_path_.c_str(), status_text(ns_status_).c_str());
                ts.trace(4, "readlink failed: %s", tbs_strerror(ns_status_));
                result_ = TNA_E_FAILED;
            } else {
                // The record's text field is at least as long as the room asked for.
                static_assert(sizeof vstat_.text >= kPathRoom, "link text room");
                std::memcpy(vstat_.text, text, std::strlen(text) + 1);
            }
        } else {
            at_root_ = same_object(obj_handle_, root_copy);
        }
        path_.clear();
    }

    if (ns_status_ == 0) {
        canonical_ = TNAgent_Util::sanitize_path(canonical_);
        ts.trace(4, "final canonical pathname: vob %s path %s", vob_tag_.c_str(), canonical_.c_str());
    } else {
        ts.trace(4, "get_info failed: %s", error_text_.c_str());
        result_ = TNA_E_FAILED;
    }
    return result_;
}

int TNAgent_Metadata::parse_vobroot()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Metadata", "parse_vobroot");
    VOB_mount_info info;
    std::string full = path_;
    int st = TNAgent_Config::getInstance()->get_vob_info_and_path(path_, info);
    if (st != 0) {
        error_text_ += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgNoMountedVob, full.c_str(),
                                            caller_path_.c_str());
        result_ = st;
        return result_;
    }
    ts.trace(4, "canonical path reset");
    canonical_ = "/";
    TNAgent_Util::strip_leading_slashes(path_);
    vob_tag_ = info.get_vob_tag();
    vob_uuid_ = info.get_replica_uuid();

    bool_t co = 0, fresh = 0;
    view_name_state_t state = 0;
    ks_timeval_t lvut;
    std::memset(&lvut, 0, sizeof lvut);
    co_ver_oid_ = TBS_OID_NULL;
    ns_status_ = ns_root(&info.family, &vob_uuid_, "", 0, &dir_handle_, &vstat_.vstat, &state, &fresh, &lvut, &co,
                         &co_ver_oid_);
    if (ns_status_ != 0) {
        error_text_ +=
            TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgRootFailed, vob_tag_.c_str(),
                                 full.c_str(), status_text(ns_status_).c_str());
        ts.trace(4, "replica root failed: %s", tbs_strerror(ns_status_));
        result_ = TNAgent_Util::map_db_status(ns_status_);
        return result_;
    }
    vstat_.checked_out = co;
    private_ = false;
    hijacked_ = false;
    if (path_.empty()) {
        at_root_ = true;
        obj_handle_ = dir_handle_;
    }
    return 0;
}

int TNAgent_Metadata::handle_dotdot(view_fhandle_t *cur_dir, view_fhandle_t *root_copy)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Metadata", "handle_dotdot");
    const std::string rest = path_.substr(consumed_);
    if (same_object(obj_handle_, *root_copy)) {
        // ".." of a VOB root: the rest names a path among the mounted VOBs.
        path_ = "/" + rest;
        at_root_ = false;
        if (parse_vobroot() != 0)
            return result_;
        *root_copy = dir_handle_;
        *cur_dir = dir_handle_;
        return 0;
    }

    bool_t fresh = 0;
    view_name_state_t state = 0;
    uint32_t used = 0;
    ks_timeval_t lvut;
    std::memset(&lvut, 0, sizeof lvut);
    ns_status_ = ns_lookup_flags(&obj_handle_, "..", 0, "", cur_dir, &dir_handle_, &vstat_.vstat, &used, &fresh,
                                 &state, &lvut, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (ns_status_ != 0)
        return lookup_failure(ns_status_);
    // The ".." and the name before it leave the canonical name.
    if (trim_canonical_tail() != 0 || trim_canonical_tail() != 0)
        return result_;
    path_ = rest;
    consumed_ = 0;
    obj_handle_ = *cur_dir;
    if (!path_.empty())
        return 0;
    if (same_object(*cur_dir, *root_copy)) {
        dir_handle_ = *cur_dir;
        at_root_ = true;
        return 0;
    }
    // The resolution ends at the parent: the directory that holds it.
    // Only the handle is wanted: the record stays the parent's.
    view_fhandle_t grandparent;
    view_vstat_t scratch;
    ns_status_ = ns_lookup_flags(cur_dir, "..", 0, "", &grandparent, nullptr, &scratch, &used, &fresh, &state,
                                 &lvut, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (ns_status_ != 0)
        return lookup_failure(ns_status_);
    dir_handle_ = grandparent;
    return 0;
}

int TNAgent_Metadata::substitute_symlink()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Metadata", "substitute_symlink");
    const std::string rest = path_.substr(consumed_);
    if (++link_count_ > kMaxLinks) {
        // Reported as the name-space's "too many links", not mapped to a
        // general failure: the caller can tell a loop from other failures.
        lookup_failure(TBS_ST_ELOOP);
        result_ = TBS_ST_ELOOP;
        return result_;
    }
    const std::string link_path = TNAgent_Util::sanitize_path(canonical_);
    uint32_t len = 0;
    char target[kPathRoom];
    target[0] = '\0';
    ns_status_ = ns_readlink(&obj_handle_, kPathRoom, &len, target);
    if (ns_status_ != 0) {
        error_text_ +=
            TNAgent_Util::format(_tbs_cmsg_tbs_msg_table_adr(), kTbsMsgOpFailed, "ns_readlink",
                                 link_path.c_str(), status_text(ns_status_).c_str());
        ts.trace(4, "readlink %s failed: %s", link_path.c_str(), tbs_strerror(ns_status_));
        result_ = TNAgent_Util::map_db_status(ns_status_);
        return result_;
    }
    if (target[0] == '/' || target[0] == '\\') {
        error_text_ += TNAgent_Util::format("Absolute symlinks unsupported: %s -> %s\n", link_path.c_str(), target);
        ts.trace(4, "symlink target absolute: %s -> %s", link_path.c_str(), target);
        result_ = TNAgent_Util::map_db_status(TBS_ST_EINVAL);
        return result_;
    }
    if (trim_canonical_tail() != 0)
        return result_;
    path_ = std::string(target) + "/" + rest;
    consumed_ = 0;
    ts.trace(4, "restarting lookup with remaining path %s", path_.c_str());
    return 0;
}

int TNAgent_Metadata::trim_canonical_tail()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Metadata", "trim_canonical_tail");
    ts.trace(4, "before trim, canonical pathname: %s", canonical_.c_str());
    char parent[kPathRoom];
    char leaf[kPathRoom];
    if (fileutl_strip_leaf(canonical_.c_str(), sizeof parent, parent, sizeof leaf, leaf) != 0) {
        error_text_ += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgSplitFailed, canonical_.c_str());
        result_ = TNA_E_FAILED;
        return result_;
    }
    canonical_ = std::string(parent) + "/";
    ts.trace(4, "after trim, canonical pathname: %s", canonical_.c_str());
    return 0;
}

int TNAgent_Metadata::lookup_failure(int status)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Metadata", "lookup_failure");
    error_text_ +=
        TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), kMsgLookupFailed, path_.c_str(),
                             vob_tag_.c_str(), status_text(status).c_str());
    ts.trace(4, "lookup failed: %s", tbs_strerror(status));
    result_ = TNAgent_Util::map_db_status(status);
    return result_;
}
