// "Hijack": a loaded file of the view made a hijacked private copy.
#include "odfs/tarn_agent/TNAgent_Hijack.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "ks/imsg.h"
#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Tmp_File.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "tbs/tbs_status.h"

namespace {

const char kClass[] = "TNAgent_Hijack";

// Rows of the agent library's catalogue.
const int kRowFetchFailed = 15;
const int kRowDisconnected = 16;
const int kRowPreserveTime = 78;
const int kRowNotVersioned = 79;
const int kRowCheckedOut = 81;
const int kRowNotPlainFile = 82;
const int kRowHijackFailed = 83;
const int kRowNoCleartext = 114;

// Rows of the tbs catalogue.
const int kTbsRowReplace = 116;

const unsigned kTypeFile = 1;

// The name-space's "no such name".
const int kNsNotFound = 1052;

} // namespace

TNAgent_Hijack::TNAgent_Hijack(const std::string &request, QvXmlDoc *doc) : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

void TNAgent_Hijack::parse_request()
{
    parse_path_request();
}

void TNAgent_Hijack::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    parse_request();
    if (status_ != 0)
        return;
    drop_leading_view_root();

    TNAgent_Metadata md(path_, path_, false);
    status_ = md.run();
    if (status_ != 0) {
        // A hijacked name is a white-out the resolver does not see: the file
        // there is the user's own copy.
        const bool last_name_missing =
            (status_ == TNA_E_NOT_FOUND || md.get_ns_status() == kNsNotFound) && !md.has_slash();
        if (last_name_missing && is_hijacked_white_out()) {
            status_ = 0;
            touch_times();
            return;
        }
        status_message_ += md.get_error_text();
        return;
    }
    tarn_vstat_t vstat;
    std::memset(&vstat, 0, sizeof vstat);
    md.get_tarn_vstat(&vstat);
    const bool hijacked = md.is_hijacked();
    int refusal = 0;
    if (vstat.checked_out != 0)
        refusal = kRowCheckedOut;
    else if (!hijacked && !is_versioned_mtype(vstat.vstat.mtype))
        refusal = kRowNotVersioned;
    else if (vstat.vstat.fstat.type != kTypeFile)
        refusal = kRowNotPlainFile;
    if (refusal != 0) {
        status_ = TNA_E_FAILED;
        append_message(refusal, path_.c_str());
        return;
    }
    status_ = divide_path();
    if (status_ != 0)
        return;

    if (hijacked) {
        touch_times();
        return;
    }
    hijack_file(md.get_dir_handle());
}

bool TNAgent_Hijack::is_hijacked_white_out()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "is_hijacked_white_out");
    // Failures here only mean "no": the resolver's own failure is answered.
    const std::string kept = status_message_;
    bool hijacked = false;
    if (divide_path() == 0 && get_view() == 0) {
        TNAgent_Metadata parent(view_->strip_view_root(parent_full_path_), path_, true);
        bool_t hij = 0;
        hijacked = parent.run() == 0 && ns_lookup_white_out(&parent.get_obj_handle(), leaf_.c_str(), &hij) == 0 &&
                   hij != 0;
    }
    status_message_ = kept;
    ts.trace(4, "%s %s a hijacked white-out", path_.c_str(), hijacked ? "is" : "is not");
    return hijacked;
}

void TNAgent_Hijack::touch_times()
{
    // The times of the view's own copy only: it is reached without
    // following a link, and a link in its place is no plain file.
    TNAgent_View_Path::Fd dir;
    std::string leaf;
    int err = open_obj_dir(false, &dir, &leaf);
    struct stat st;
    if (err == 0 && fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        status_ = TNA_E_FAILED;
        append_message(kRowNotPlainFile, path_.c_str());
        return;
    }
    if (err == 0 && utimensat(dir.get(), leaf.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0)
        err = errno;
    if (err != 0) {
        status_ = TNA_E_FAILED;
        append_message(kRowPreserveTime, obj_full_path_.c_str(), imsg_strerror(err));
    }
}

void TNAgent_Hijack::hijack_file(const view_fhandle_t &dir)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "hijack_file");
    status_ = get_parent_metadata();
    if (status_ == 0)
        status_ = get_obj_metadata_lyra();
    if (status_ == 0)
        status_ = get_view();
    if (status_ != 0)
        return;

    TNAgent_Cleartext cltxt(obj_vob_uuid_, obj_attrs_.obj_oid, view_->get_cltxt_cache_dir(), nullptr);
    int st = cltxt.getcleartext(nullptr);
    const std::string cache_path = cltxt.get_cache_path();
    if (st != 0) {
        append_message(kRowNoCleartext, path_.c_str());
        if (!cache_path.empty()) {
            if (!TNAgent_Server::get_online())
                append_message(kRowDisconnected);
            append_message(kRowFetchFailed, cache_path.c_str());
        }
        status_message_ += "\n";
        status_message_ += cltxt.get_error_message();
        status_ = st;
        return;
    }

    // The private copy is whole and in place before the name is marked: a
    // mark with no file behind it would hide the file from the view (a
    // hijacked white-out). A kill before the mark leaves the copy of the
    // very version the view shows there; one after it, the hijacked file.
    TNAgent_Tmp_File tmp;
    struct stat source;
    if (copy_cached_to_tmp(cache_path, &tmp, &source) != 0) {
        status_ = TNA_E_FAILED;
        return;
    }
    TNAgent_Util::kill_point("hijack.copied");
    int err = tmp.set_mode((source.st_mode & 07777) | S_IWUSR);
    if (err != 0) {
        status_ = TNA_E_FAILED;
        append_tbs_message(kTbsRowReplace, obj_full_path_.c_str(), cache_path.c_str(), imsg_strerror(err));
        return;
    }
    // Not hijacked, the copy would hide the version as a stray file: when
    // the name cannot be marked the one placed here goes again.
    status_ = place_tmp_copy(&tmp, nullptr, cache_path, [&] {
        TNAgent_Util::kill_point("hijack.placed");
        int rc = ns_hijack_by_fh(&dir, leaf_.c_str(), &obj_attrs_);
        if (rc == 0)
            return 0;
        append_message(kRowHijackFailed, path_.c_str(), tbs_strerror(rc));
        return TNAgent_Util::map_db_status(rc);
    });
    if (status_ != 0)
        return;
    TNAgent_Util::kill_point("hijack.marked");
    // The name is now hijacked: the driver must forget the loaded version
    // it showed there. The hijacked file stays when the driver cannot be
    // told: it is the user's, and the driver's next lookup shows it.
    status_ = flush_obj_name(false, true, false);
}

std::string &TNAgent_Hijack::get_response(std::string &out)
{
    return common_response(out);
}
