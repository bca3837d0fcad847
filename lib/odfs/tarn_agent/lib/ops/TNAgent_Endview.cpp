#include "odfs/tarn_agent/TNAgent_Endview.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "ks/imsg.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Connect.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "tbs/tbs_status.h"

namespace {
const char *kClass = "TNAgent_Endview";
const int kBusy = 1088; // the driver's value for a VOB in use
const int kBusyWaitMs = 2000;
const int kImsgWarning = 4;
enum {
    kRowUnmountFailed = 75,
    kRowUnmounted = 76,
    kRowSomeNotUnmounted = 77,
    kRowUnregisterFailed = 86,
    kRowRemountFailed = 87,
    kRowRemounted = 88
};

void default_sleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::atomic<void (*)(int)> g_busy_sleep{default_sleep};
} // namespace

TNAgent_Endview::TNAgent_Endview(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc), forced_(false)
{
    supported_version_ = "1";
}

TNAgent_Endview::TNAgent_Endview() : TNAgent_AbstractOp(), forced_(true)
{
    supported_version_ = "1";
}

void TNAgent_Endview::set_busy_sleep(void (*sleep_ms)(int ms))
{
    g_busy_sleep.store(sleep_ms ? sleep_ms : default_sleep);
}

void TNAgent_Endview::parse_request()
{
    parse_validate_request(true);
}

void TNAgent_Endview::process_request()
{
    parse_request();
    if (status_ == 0)
        perform_endview();
}

bool TNAgent_Endview::will_end_view()
{
    parse_request();
    return status_ == 0 && get_view() == 0;
}

void TNAgent_Endview::perform_endview()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "perform_endview");
    TNAgent_Thread_Manager_Base *manager = TNAgent_Thread_Manager_Base::get_instance();
    if (forced_ && !TNAgent_View_Handler::has_view()) {
        // The first request has not installed a view yet: nothing is
        // mounted or registered, only the services have to stop.
        ts.trace(2, "No view installed; stopping the thread manager");
        if (manager) {
            manager->set_should_exit();
            manager->drain_incomplete();
        }
        status_ = TNA_E_SHUTTING_DOWN;
        return;
    }
    status_ = get_view();
    if (status_ != 0)
        return;
    // A transfer waiting on a silent server (a fetch under the name-space
    // mutex, the update stream, a prefetch a freed worker would start)
    // would hold the end of the view until the stall limit: once the view
    // is to end, each ends within a second, its caller reporting the
    // cancellation, and none begins. The hold stays for the rest of the
    // agent's life. A forced end cannot be refused, so it holds at once;
    // a client's EndView only once its VOBs are unmounted, so that one a
    // busy VOB refuses has ended nobody's transfer (while it waited, a
    // silent server was dealt with by the session's pending end).
    RClient_Session *session = RClient_Session::get_session();
    if (forced_) {
        session->hold_transfers();
        TNAgent_View::abort_update();
        TNAgent_View::wait_for_finished_update();
    }
    unmount_vobs();
    if (!forced_) {
        if (status_ != 0)
            return;
        session->hold_transfers();
    }

    int unregistered = view_->cleanup();
    ts.trace(2, "Status from cleanup = %d", unregistered);
    if (unregistered != 0) {
        append_message(kRowUnregisterFailed, tbs_strerror(unregistered));
        TNAgent_Log::get_instance(view_->get_storage_location())
            ->write_log(TNA_LOG_ERROR, _tna_lib_lib_msg_table_adr(), kRowUnregisterFailed,
                        tbs_strerror(unregistered));
    }
    if (status_ != 0) {
        // Forced with a VOB that would not unmount: the agent must still
        // stop (a signal cannot be refused), with the view unregistered and
        // the VOBs it did unmount mounted again by unmount_vobs.
        ts.trace(1, "Unmount failed (%d); ending the view anyway", status_);
    }

    if (manager == nullptr) {
        session->release_transfers();
        status_ = TNA_E_NO_OBJECT;
        return;
    }
    manager->set_should_exit();
    manager->drain_incomplete();
    if (TNAgent_Server::get_online())
        TNAgent_Disconnect::closing_logout();
    // A forced end runs on the shutdown thread, possibly before the thread
    // manager runs or while the first request still runs: nobody would
    // terminate it. Its caller ends the run loop and the manager instead.
    if (!forced_)
        manager->wait_for_terminate();
    status_ = TNA_E_SHUTTING_DOWN;
}

void TNAgent_Endview::unmount_vobs()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "unmount_vobs");
    status_ = get_ioctl();
    if (status_ != 0)
        return;
    TNAgent_Config::tag_table table = TNAgent_Config::getInstance()->get_all_mount_info();
    for (const auto &entry : table) {
        const VOB_mount_info &record = entry.second;
        if (!record.mounted)
            continue;
        int raw = 0;
        int result = ioctl_->umount_vob(record.tag, record.replica, &raw);
        if (result != 0 && raw == kBusy) {
            ts.trace(2, "EBUSY, sleeping");
            g_busy_sleep.load()(kBusyWaitMs);
            // A wait of the end's own, not one for a worker or a lock: the
            // session's long wait for the end does not count it.
            tna_restart_end_wait(end_token_);
            raw = 0;
            result = ioctl_->umount_vob(record.tag, record.replica, &raw);
            ts.trace(2, "after EBUSY: %d (%d)", result, raw);
        }
        if (result != 0 && result != TNA_E_NOT_MOUNTED) {
            const char *why = tbs_strerror(raw);
            append_message(kRowUnmountFailed, record.tag.c_str(), why);
            ts.trace(1, "Unmount failed for %s: %s", record.tag.c_str(), why);
            status_ = result;
            imsg_print(kImsgWarning, _tna_lib_lib_msg_table_adr(), kRowUnmountFailed, record.tag.c_str(), why);
        } else {
            append_message(kRowUnmounted, record.tag.c_str());
            ts.trace(2, "Unmounted %s", record.tag.c_str());
            unmounted_.push_back(record);
        }
    }
    if (status_ != 0) {
        append_message(kRowSomeNotUnmounted);
        remount_vobs();
    }
}

void TNAgent_Endview::remount_vobs()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "remount_vobs");
    if (ioctl_ == nullptr) {
        int st = get_ioctl();
        if (st != 0) {
            status_ = st;
            return;
        }
    }
    for (const VOB_mount_info &record : unmounted_) {
        int result = ioctl_->mount_vob(record.tag, record.storage, record.replica, record.family);
        if (result == TNA_E_ALREADY_MOUNTED)
            result = 0;
        ts.trace(2, "Remount %s: %d", record.tag.c_str(), result);
        if (result != 0) {
            append_message(kRowRemountFailed, record.tag.c_str(), result);
            status_ = result;
        } else {
            append_message(kRowRemounted, record.tag.c_str());
        }
    }
}

std::string &TNAgent_Endview::get_response(std::string &out)
{
    // The stopping agent has done what was asked: the client sees success.
    return build_response(out, "EndView", true, status_ == TNA_E_SHUTTING_DOWN ? 0 : status_);
}

int TNAgent_Endview::forced_endview(int signal_triggered)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "forced_endview");
    ts.trace(2, "End view (signal %d)", signal_triggered);
    TNAgent_Endview op;
    op.perform_endview();
    int status = op.get_status();
    ts.trace(2, "Status from perform_endview = %d", status);
    return status == TNA_E_SHUTTING_DOWN ? 0 : status;
}
