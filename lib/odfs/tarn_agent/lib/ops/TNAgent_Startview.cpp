#include "odfs/tarn_agent/TNAgent_Startview.h"

#include "ks/fileutl.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Connect.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Restore_Record.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_SetConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Tmp_Record.h"
#include "odfs/tarn_agent/TNAgent_Update_Listeners.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"

#include <cerrno>
#include <cstring>

namespace {
const char *kClass = "TNAgent_Startview";
const int kRowParseError = 7;
const int kRowConnectFailed = 17;
} // namespace

TNAgent_Startview::TNAgent_Startview(const std::string &request, QvXmlDoc *doc, const std::string &storage)
    : TNAgent_AbstractOp(request, doc), storage_(storage)
{
    supported_version_ = "1";
}

void TNAgent_Startview::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_request");
    QvXmlElem *root = parse_validate_request(false);
    if (root == nullptr)
        return;
    ts.trace(4, "Looking for server information");
    status_ = TNAgent_Server::parse_server_info(root, true, true);
}

void TNAgent_Startview::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    ts.trace(2, "Checking if storage exists - %s", storage_.c_str());
    if (!fileutl_exists(storage_.c_str(), 1)) {
        status_ = TNA_E_CLIENT_OP2;
        return;
    }
    // Only the agent's first request may install the view: a StartView
    // arriving on a client pipe must not replace the one being served.
    if (TNAgent_View_Handler::has_view()) {
        ts.trace(1, "A view is already served");
        status_ = TNA_E_BAD_REQUEST;
        status_message_ = TNAgent_Util::format("The view at \"%s\" is already being served.\n", storage_.c_str());
        return;
    }
    ts.trace(4, "Parsing request");
    parse_request();
    if (status_ != 0) {
        ts.trace(1, "Parse failed with %d", status_);
        set_message(kRowParseError, request_text_.c_str());
        return;
    }
    TNAgent_View *view = TNAgent_View::open_storage(storage_);
    if (view == nullptr) {
        status_ = TNA_E_NO_OBJECT;
        return;
    }
    ts.trace(2, "Starting view");
    TNAgent_View_Handler::set_view(view);
    view_ = view;
    TNAgent_Config::getInstance()->set_view_storage(storage_);
    status_ = view->start();
    ts.trace(2, "Status from start view = %d", status_);
    if (status_ != 0) {
        status_message_ = view->get_message_text();
        ts.trace(2, "Status message from start view = %s", status_message_.c_str());
    }
    TNAgent_Log *log = TNAgent_Log::get_instance(storage_);
    // The user reads why the view did not start in its log too.
    if (status_ != 0 && !status_message_.empty())
        log->write_log(TNA_LOG_ERROR, "Unable to start the view (%d): %s", status_, status_message_.c_str());
    // A database the start found damaged: the view is served from what of
    // it reads, and the user is told which file and that a Restore mends it;
    // or one whose recovery the disk refused, and which write failed.
    const TNAgent_View_db *db = view->get_view_db();
    const bool damaged = status_ == 0 && db != nullptr && db->takes_no_writes();
    if (damaged) {
        log->write_log(TNA_LOG_ERROR, "%s", db->message().c_str());
        status_message_ += db->message();
    }
    // A Restore stopped part way holds objects of the user's aside: the
    // view lacks them until a Restore completes it.
    const std::string pending = status_ == 0 ? restore_record_pending(view->get_storage_location()) : std::string();
    if (!pending.empty()) {
        log->write_log(TNA_LOG_ERROR, "%s", pending.c_str());
        status_message_ += pending;
    }
    // What a killed agent left under temporary names in the view goes.
    if (status_ == 0) {
        const std::string root = view->get_view_root();
        const TNAgent_View_Path::Fd rootfd(view->open_view_root());
        const std::shared_ptr<const TNAgent_View_Path::Fd> cachefd = view->held_cache_root();
        if (rootfd.valid())
            TNAgent_Tmp_Record::clean_all(view->record_pool(), rootfd.get(), root, cachefd ? cachefd->get() : -1,
                                          view->get_cltxt_cache_dir());
        else
            ts.trace(1, "View root %s refused: %s", root.c_str(), strerror(errno));
    }
    if (status_ == 0) {
        // The log is best effort and the view is served without it, but the
        // user is told which file refused and why.
        const std::string why = log->check_writable();
        if (!why.empty()) {
            ts.trace(1, "Log refused: %s", why.c_str());
            status_message_ += why;
            status_message_ += TNAgent_Util::lib_format(TNA_LIB_SERVED_WITHOUT_LOG, log->log_path().c_str());
        }
    }
    if (status_ == 0) {
        std::string why;
        int remount = TNAgent_Config::getInstance()->remount_vobs(&why);
        if (remount != 0) {
            // The view serves without them; the client may mount them again.
            ts.trace(1, "Status from remount_vobs = %d", remount);
            log->write_log(TNA_LOG_ERROR, _tna_lib_lib_msg_table_adr(), TNA_LIB_VOB_REMOUNT_FAILED);
            if (!why.empty())
                log->write_log(TNA_LOG_ERROR, "%s", why.c_str());
        }
    }
    // A damaged database is left to the Restore: nothing is written to it.
    if (status_ == 0 && !damaged) {
        // An agent killed in the middle of an update left the rules that
        // update began as they stood, some names past the limit served.
        // Settled here: the database has started and the VOBs are mounted
        // (their tags measure the paths below them), and no update has run
        // yet. What cannot be settled is said and left to the next update.
        TNAgent_Cltxt_Plus_DB_Listener kept(nullptr, 0, view, nullptr);
        const int settled = kept.keep_killed_update();
        const std::string why = kept.get_message_copy();
        if (settled != 0 || !why.empty()) {
            ts.trace(1, "Status from keep_killed_update = %d", settled);
            log->write_log(TNA_LOG_ERROR, "%s", why.c_str());
            status_message_ += why;
        }
    }
    if (status_ == 0 && TNAgent_Server::get_online()) {
        status_ = TNAgent_Connect::connect_to_server(status_message_);
        ts.trace(2, "Status from connect_to_server = %d", status_);
        if (status_ != 0)
            log->write_log(TNA_LOG_ERROR, _tna_lib_lib_msg_table_adr(), kRowConnectFailed,
                           status_message_.c_str());
    }
    // A SetConfigSpec stopped before it succeeded or put back what it
    // changed: put back now, or said (and logged) with the rules the server
    // holds, and left to the next request.
    if (status_ == 0)
        TNAgent_SetConfigSpec::put_back_at_start(&status_message_);
}

std::string &TNAgent_Startview::generate_response(std::string &out)
{
    return build_response(out, "StartView", false, status_);
}
