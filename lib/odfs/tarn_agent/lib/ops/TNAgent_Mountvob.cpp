/*
 * Mounts a VOB into the view or unmounts it, and keeps the configuration's mount record in step
 * with the driver. A request is parsed into a tag and a direction, and process_vob compares that
 * direction with the recorded state. A mount first asks the server for the VOB's details, while an
 * unmount relies on the replica in the record. In both directions the driver acts first and the
 * record is written only after it succeeds.
 */
#include "odfs/tarn_agent/TNAgent_Mountvob.h"

#include "odfs/remote_client/get_vobinfo.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_elem.h"
#include "tbs/tbs_status.h"

namespace {

const char *kClass = "TNAgent_Mountvob";
// Statuses of this operation's own, reported through status_ beside the shared TNA_E_ codes.
const int kAlreadyInState = 20032;
const int kMountFailed = 20035;
const int kNoReplica = 20036;
const int kMountTableFailed = 20037;

// Catalogue rows.
const int kRowParseError = 7;
const int kRowAlreadyMounted = 12;
const int kRowNotMounted = 13;
const int kRowMountFailed = 18;
const int kRowUnmountFailed = 75;

} // namespace

TNAgent_Mountvob::TNAgent_Mountvob(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

// Makes a mount operation without a request. process_vob can run on it directly, since it needs
// only the tag and the direction.
TNAgent_Mountvob::TNAgent_Mountvob(const std::string &vob_tag)
    : TNAgent_AbstractOp(), vob_tag_(vob_tag), mount_requested_(true)
{
    supported_version_ = "1";
}

void TNAgent_Mountvob::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_request");
    QvXmlElem *root = parse_validate_request(true);
    if (!root)
        return;
    // A missing tag element leaves the name empty and is caught by the same test as an empty one.
    QvXmlElem *tag = root->take_child("vob-tag");
    if (tag) {
        vob_tag_ = tag->get_text();
        TNAgent_Util::to_forward_slashes(vob_tag_);
        // Only the tag's own attribute says the direction, and only the
        // exact text "true" mounts.
        mount_requested_ = tag->get_attribute("mount-state") == "true";
    }
    if (vob_tag_.empty()) {
        status_ = TNA_E_BAD_REQUEST;
        ts.trace(1, "No vob_tag");
        set_message(kRowParseError, request_text_.c_str());
    }
}

void TNAgent_Mountvob::process_request()
{
    parse_request();
    if (status_ == 0)
        process_vob();
}

int TNAgent_Mountvob::process_vob()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_vob");
    ts.trace(4, "Getting mount state for %s", vob_tag_.c_str());
    bool mounted = TNAgent_Config::getInstance()->get_mount_state(vob_tag_) != 0;
    // The answer comes from the recorded state, without asking the driver. A record of 1 with a
    // mount request gives 20032 and the "already mounted" row; 0 with an unmount request gives the
    // same status and the other row.
    if (mounted == mount_requested_) {
        status_ = kAlreadyInState;
        set_message(mount_requested_ ? kRowAlreadyMounted : kRowNotMounted, vob_tag_.c_str());
        return status_;
    }
    return mount_requested_ ? mount_vob() : unmount_vob();
}

int TNAgent_Mountvob::mount_vob()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "mount_vob");
    Get_VOBInfo cmd(vob_tag_);
    cmd.run();
    TNAgent_Log_Base *log = nullptr;
    // The view is wanted here only for its log. Without one the null log is passed on, and the
    // result of get_view is not stored in status_, so it does not end the mount at this point.
    if (get_view() == 0)
        log = TNAgent_Log::get_instance(view_->get_storage_location());
    int server_status = 0;
    status_ = cmd.check_rpc_status(log, status_message_, server_status);
    if (status_ != 0) {
        ts.trace(1, "Get_VOBInfo failed for %s: %d", vob_tag_.c_str(), status_);
        // Adds the tag's row to the text check_rpc_status was given to fill. The detailed status
        // goes to the trace only, and the caller sees 20035.
        append_message(kRowMountFailed, vob_tag_.c_str());
        status_ = kMountFailed;
        return status_;
    }
    VOB_mount_info record(vob_tag_, cmd.get_family_oid(), cmd.get_replica_oid(), 1, cmd.is_public() ? 1 : 0,
                          cmd.is_project() ? 1 : 0, cmd.get_storage());
    status_ = do_mount(record);
    return status_;
}

int TNAgent_Mountvob::unmount_vob()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "unmount_vob");
    VOB_mount_info record = TNAgent_Config::getInstance()->get_mount_info(vob_tag_);
    // The driver call needs the replica, so a record with a null one ends the unmount before the
    // driver is reached.
    if (tbs_oid_eq(&record.replica, &TBS_OID_NULL)) {
        status_ = kNoReplica;
        ts.trace(2, "replica uuid not found");
        return status_;
    }
    status_ = get_ioctl();
    if (status_ != 0) {
        // Nothing to unmount through: the record stays as it is.
        ts.trace(2, "no ioctl available");
        return status_;
    }
    int raw = 0;
    status_ = ioctl_->umount_vob(vob_tag_, record.replica, &raw);
    ts.trace(2, "Status from umount_vob = %d (%d)", status_, raw);
    // The driver already has the wanted state. Counting this as success lets the code below
    // correct a record that still says mounted.
    if (status_ == TNA_E_NOT_MOUNTED) {
        ts.trace(2, "VOB not mounted, setting status to OK");
        status_ = 0;
    }
    if (status_ != 0) {
        append_message(kRowUnmountFailed, vob_tag_.c_str(), tbs_strerror(raw));
        return status_;
    }
    // Changes only the flag in the fetched copy, so the record keeps its replica and other details
    // when it is saved.
    record.mounted = 0;
    if (TNAgent_Config::getInstance()->set_mount_state(record) != 0)
        status_ = kMountTableFailed;
    return status_;
}

std::string &TNAgent_Mountvob::get_response(std::string &out)
{
    return common_response(out);
}

// Also serves as the configuration's mount hook, so it works from the record and the view handler
// alone and uses no field of an operation. Failures are reported through the return value; no
// message is set here.
int TNAgent_Mountvob::do_mount(const VOB_mount_info &record)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "do_mount");
    if (!TNAgent_View_Handler::has_view()) {
        ts.trace(1, "No view to mount %s into", record.tag.c_str());
        return TNA_E_MISSING;
    }
    TNAgent_LYRA_Ioctl ioctl(TNAgent_View_Handler::get_view());
    int status = ioctl.mount_vob(record.tag, record.storage, record.replica, record.family);
    ts.trace(2, "Status from mount_vob = %d", status);
    // An existing mount counts as success, so the record below is still written and agrees with
    // the driver.
    if (status == TNA_E_ALREADY_MOUNTED) {
        ts.trace(2, "VOB already mounted,,setting status to OK");
        status = 0;
    }
    if (status != 0)
        return status;
    // Recorded as mounted whatever flag the caller's copy carried: the driver
    // now has it.
    VOB_mount_info mounted = record;
    mounted.mounted = 1;
    // At this point the driver has the VOB, so this status means that the mount was made but could
    // not be recorded.
    if (TNAgent_Config::getInstance()->set_mount_state(mounted) != 0)
        return kMountTableFailed;
    return 0;
}

void TNAgent_Mountvob::install_mount_hook()
{
    // Lets the configuration mount a recorded VOB through the same path as a request, without
    // naming this class.
    TNAgent_Config::getInstance()->set_mount_hook(&TNAgent_Mountvob::do_mount);
}
