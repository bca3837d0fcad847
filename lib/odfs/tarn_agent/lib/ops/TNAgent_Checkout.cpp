// "Checkout": the view in line with a checkout the client tool made on the
// server.
#include "odfs/tarn_agent/TNAgent_Checkout.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "ks/imsg.h"
#include "nt/nt_unix.h"
#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Tmp_File.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_elem.h"
#include "tbs/tbs_fstat.h"
#include "tbs/tbs_status.h"

namespace
{

const char kClass[] = "TNAgent_Checkout";

// Rows of the agent library's catalogue.
const int kRowFetchFailed = 15;
const int kRowPreserveTime = 78;
const int kRowUnhijack = 85;
// Row of the tbs catalogue.
const int kTbsRowChmod = 50;

// The kind of invalidation a checkout causes.
const int kInvalCheckout = 10;

// File type of a directory in an attribute block.
const unsigned kTypeDirectory = 2;

// Name-space results of a hijack look-up: the name is hijacked, or it is not.
const int kUnhijacked = 0;
const int kNotHijacked = 1002;

} // namespace

TNAgent_Checkout::TNAgent_Checkout(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc), co_ver_oid_(TBS_OID_NULL)
{
    supported_version_ = "1";
}

void TNAgent_Checkout::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_request");
    QvXmlElem *root = parse_path_request();
    if (!root)
        return;
    std::string fault = take_replica_uuid(root);
    if (fault.empty())
        fault = take_oid_child(root, "co-ver-oid", "checkout version oid", &co_ver_oid_);
    if (fault.empty() && is_oid_null(co_ver_oid_))
        fault = "Checkout null co-ver-oid";
    QvXmlElem *flags = fault.empty() ? root->take_child("co-flags") : nullptr;
    if (fault.empty() && !flags)
        fault = "No checkout flags";
    if (!fault.empty()) {
        refuse_request(ts, fault.c_str());
        return;
    }
    preserve_time_ = TNAgent_Util::is_true_string(flags->get_attribute("ptime"));
    preserve_hijack_ = TNAgent_Util::is_true_string(flags->get_attribute("preserve-hijack"));
    whiteout_ = TNAgent_Util::is_true_string(flags->get_attribute("whiteout"));
}

void TNAgent_Checkout::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    parse_request();
    bool is_root = false;
    if (!parsed_and_online(&is_root))
        return;
    if (is_root) {
        // check_is_vobroot left the root's own block in the parent fields.
        status_ = set_root_checkout(co_ver_oid_, kInvalCheckout);
        return;
    }
    checkout_object();
}

std::string &TNAgent_Checkout::get_response(std::string &out)
{
    return common_response(out);
}

void TNAgent_Checkout::checkout_object()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "checkout_object");
    status_ = resolve_object_db();
    if (status_ != 0)
        return;

    if (obj_attrs_.fstat.type == kTypeDirectory) {
        status_ = flush_metadata(kInvalCheckout);
        if (status_ != 0)
            return;
        TNAgent_Metadata md(path_, path_, true);
        status_ = run_resolver(md);
        if (status_ != 0)
            return;
        view_vstat_t attrs;
        std::memset(&attrs, 0, sizeof attrs);
        md.get_vstat(&attrs);
        status_ = set_dir_co_ver_oid(md.get_vob_uuid(), attrs.obj_oid, co_ver_oid_);
        return;
    }

    TNAgent_Metadata dir(view_->strip_view_root(parent_full_path_), path_, true);
    status_ = run_resolver(dir);
    if (status_ != 0)
        return;
    const view_fhandle_t &dir_fh = dir.get_obj_handle();
    int rc = ns_lookup_hijack(&dir_fh.vob, dir_fh.dbid, leaf_.c_str());
    if (rc != kUnhijacked && rc != kNotHijacked) {
        status_ = TNAgent_Util::map_db_status(rc);
        append_message(kRowUnhijack, path_.c_str(), tbs_strerror(rc));
        return;
    }
    const bool was_hijacked = rc == kUnhijacked;
    if (whiteout_ || (was_hijacked && preserve_hijack_)) {
        // The file the user has stays as the checked-out copy (or the name
        // stays whited out): only what the view shows of the name goes.
        ts.trace(3, "%s kept: whiteout %d, hijacked %d", path_.c_str(), whiteout_ ? 1 : 0,
                 was_hijacked ? 1 : 0);
        status_ = flush_metadata(kInvalCheckout);
        if (status_ == 0 && was_hijacked)
            status_ = unhijack(dir_fh);
        if (status_ == 0)
            status_ = flush_obj_name(preserve_hijack_, true, false);
        return;
    }
    copy_viewpvt_file(dir_fh, was_hijacked);
}

int TNAgent_Checkout::unhijack(const view_fhandle_t &dir_fh)
{
    int rc = ns_unhijack_by_fh(&dir_fh, leaf_.c_str());
    if (rc == 0)
        return 0;
    append_message(kRowUnhijack, path_.c_str(), tbs_strerror(rc));
    return TNAgent_Util::map_db_status(rc);
}

void TNAgent_Checkout::copy_viewpvt_file(const view_fhandle_t &dir_fh, bool hijacked)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "copy_viewpvt_file");
    status_ = get_view();
    if (status_ != 0)
        return;
    TNAgent_Cleartext cltxt(obj_vob_uuid_, co_ver_oid_, view_->get_cltxt_cache_dir(), nullptr);
    int st = cltxt.getcleartext(nullptr);
    if (st != 0) {
        char version[TNAgent_Util::key_buffer_size];
        TNAgent_Util::format_oid_replica(&obj_vob_uuid_, &co_ver_oid_, version);
        TNAgent_Log::get_instance(view_->get_storage_location())
            ->write_log(TNA_LOG_ERROR, _tna_lib_lib_msg_table_adr(), kRowFetchFailed, version);
        append_message(kRowFetchFailed, version);
        status_message_ += cltxt.get_error_message();
        status_ = st;
        return;
    }
    // The copy is made whole, writable and with its times beside the file
    // before anything of the view changes, and placed before the view
    // records anything: a failure up to the rename leaves the view as it
    // was (a hijacked file keeps its mark and bytes), so the client tool
    // can simply try again; a kill after it leaves the checked-out bytes at
    // the path, the hijacked file's mark at most still set on them, and a
    // hijacked file's bytes beside it as "<leaf>.keep".
    const std::string cache_path = cltxt.get_cache_path();
    TNAgent_Tmp_File tmp;
    struct stat source;
    if (copy_cached_to_tmp(cache_path, &tmp, &source) != 0) {
        status_ = TNA_E_FAILED;
        return;
    }
    TNAgent_Util::kill_point("checkout.copied");
    // Both steps run whatever the other did; any failure drops the copy.
    bool made = true;
    mode_t mode = tbs_fmode_t_to_mode_t(tbs_fmode_make_writable(obj_attrs_.fstat.mode));
    int err = tmp.set_mode(mode);
    if (err != 0) {
        made = false;
        append_tbs_message(kTbsRowChmod, obj_full_path_.c_str(), imsg_strerror(err));
    }
    if (preserve_time_ || view_->get_preserve_vob_mtime()) {
        struct timespec times[2];
        times[0].tv_sec = obj_attrs_.fstat.atime.tv_sec;
        times[0].tv_nsec = static_cast<long>(obj_attrs_.fstat.atime.tv_usec) * 1000;
        times[1].tv_sec = obj_attrs_.fstat.mtime.tv_sec;
        times[1].tv_nsec = static_cast<long>(obj_attrs_.fstat.mtime.tv_usec) * 1000;
        err = tmp.set_times(times);
        if (err != 0) {
            made = false;
            append_message(kRowPreserveTime, obj_full_path_.c_str(), imsg_strerror(err));
        }
    }
    if (!made) {
        status_ = TNA_E_FAILED;
        return;
    }
    // Not preserved, a hijacked file gives way to the checked-out version,
    // as the client tool asked; it stays reachable beside it until the
    // view has recorded the checkout, and comes back if it cannot (or, when
    // its path holds another file by then, stays beside it).
    TNAgent_Tmp_File kept;
    if (hijacked && keep_replaced(tmp.dir_fd(), &kept, cache_path) != 0) {
        status_ = TNA_E_FAILED;
        return;
    }
    status_ = place_tmp_copy(&tmp, &kept, cache_path, [&] {
        TNAgent_Util::kill_point("checkout.placed");
        int st = flush_metadata(kInvalCheckout);
        if (st == 0 && hijacked)
            st = unhijack(dir_fh);
        return st;
    });
}
