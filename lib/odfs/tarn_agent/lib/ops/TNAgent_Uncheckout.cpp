// "Uncheckout" and "Unhijack".
#include "odfs/tarn_agent/TNAgent_Uncheckout.h"

#include <cstring>

#include "ns/ns_rpc.h"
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
const int kRowUnhijackVobRoot = 84;
const int kRowUnhijackFailed = 85;

// The kind of invalidation a cancelled checkout causes.
const int kInvalUncheckout = 27;

const unsigned kTypeFile = 1;
const unsigned kTypeDirectory = 2;

} // namespace

// ------------------------------------------------------------ Uncheckout

TNAgent_Uncheckout::TNAgent_Uncheckout(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "2";
}

// When parse_path_request returns null the namespace items are not read; process_request then
// learns the outcome from parsed_and_online rather than from a return value here.
void TNAgent_Uncheckout::parse_request()
{
    QvXmlElem *root = parse_path_request();
    if (root)
        parse_namespace_items(root, false, false, false, false, false);
}

void TNAgent_Uncheckout::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Uncheckout", "process_request");
    parse_request();
    bool is_root = false;
    if (!parsed_and_online(&is_root))
        return;
    // A VOB root is finished entirely in this branch: none of the object lookup, load rule or
    // background fetch steps below run for it.
    if (is_root) {
        // check_is_vobroot left the root's own block in the parent fields.
        status_ = set_root_checkout(TBS_OID_NULL, kInvalUncheckout);
        return;
    }

    status_ = resolve_object_db();
    TNAgent_View_Path::at_step("uncheckout", -1);
    if (status_ == 0)
        status_ = flush_metadata(kInvalUncheckout);
    if (status_ == 0) {
        status_ = get_view();
        if (status_ != 0)
            ts.trace(1, "get_view error");
    }
    // One test covers all three steps above, since each runs only while status_ is still 0.
    if (status_ != 0)
        return;
    // Returns nothing and reports through status_, hence the separate check after it.
    clean_removed_load_rules();
    if (status_ != 0)
        return;

    // Resolved only after flush_metadata has succeeded, so that the lookup describes the object as
    // it stands without the checkout.
    TNAgent_Metadata md(path_, path_, false);
    status_ = run_resolver(md);
    if (status_ != 0)
        return;
    tarn_vstat_t vstat;
    // Zeroed first because the type is tested below whatever get_tarn_vstat did: a type left at 0
    // matches neither kTypeFile (1) nor kTypeDirectory (2), and the request ends with status_ 0
    // and no further work.
    std::memset(&vstat, 0, sizeof vstat);
    md.get_tarn_vstat(&vstat);
    const tbs_uuid_t &replica = md.get_vob_uuid();
    // A directory has its checked-out version set to the null oid first, and the namespace update
    // follows only if that succeeded.
    if (vstat.vstat.fstat.type == kTypeDirectory) {
        status_ = set_dir_co_ver_oid(replica, vstat.vstat.obj_oid, TBS_OID_NULL);
        if (status_ != 0)
            return;
        namespace_change_dir_update(md, view_path_of(md), true);
        return;
    }
    if (vstat.vstat.fstat.type == kTypeFile) {
        // The version now selected, fetched ahead of the first open; no one
        // waits for it and its failure is the open's to report.
        int st = queue_background_fetch(replica, vstat.vstat.obj_oid);
        // The result stays in st and is only traced, so a fetch that could not be queued leaves
        // status_ at 0 and the uncheckout still succeeds.
        if (st != 0)
            ts.trace(1, "background fetch of %s not queued: %d", path_.c_str(), st);
    }
}

std::string &TNAgent_Uncheckout::get_response(std::string &out)
{
    return common_response(out);
}

// -------------------------------------------------------------- Unhijack

TNAgent_Unhijack::TNAgent_Unhijack(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

void TNAgent_Unhijack::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Unhijack", "parse_request");
    // The returned root serves only to decide on the trace; process_request goes by status_.
    if (parse_path_request())
        ts.trace(3, "Unhijack request for \"%s\"", path_.c_str());
}

void TNAgent_Unhijack::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Unhijack", "process_request");
    parse_request();
    if (status_ != 0)
        return;
    drop_leading_view_root();
    bool is_root = false;
    status_ = check_is_vobroot(&is_root);
    if (status_ != 0)
        return;
    // The unhijack below needs a parent directory's handle and a leaf name, so a VOB root is
    // refused before the path is divided.
    if (is_root) {
        status_ = TNA_E_FAILED;
        append_message(kRowUnhijackVobRoot, path_.c_str());
        return;
    }
    status_ = divide_path();
    if (status_ == 0)
        status_ = get_parent_metadata();
    if (status_ != 0)
        return;

    // The parent, not the object itself, is resolved here, because ns_unhijack_by_fh finds the
    // hijacked entry by name within that directory's handle.
    TNAgent_Metadata parent(view_->strip_view_root(parent_full_path_), path_, true);
    status_ = run_resolver(parent);
    if (status_ != 0)
        return;
    TNAgent_View_Path::at_step("unhijack", -1);
    int rc = ns_unhijack_by_fh(&parent.get_obj_handle(), leaf_.c_str());
    if (rc != 0) {
        // The caller gets the mapped status, while the message keeps the text of the unmapped rc.
        status_ = TNAgent_Util::map_db_status(rc);
        append_message(kRowUnhijackFailed, path_.c_str(), tbs_strerror(rc));
        return;
    }
    // Must come after the unhijack and before the lookup below, which could otherwise be answered
    // from what was held for the hijacked name.
    status_ = flush_obj_name(false, true, false);
    if (status_ != 0)
        return;
    // The name shows the loaded version again.
    TNAgent_Metadata md(path_, path_, false);
    // This lookup's result becomes the status of the whole request, even though the unhijack has
    // already taken place.
    status_ = run_resolver(md);
}

std::string &TNAgent_Unhijack::get_response(std::string &out)
{
    return common_response(out);
}
