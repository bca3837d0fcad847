// "Update": a whole-view update runs on its own thread (a copy of the
// operation) while the request thread answers as soon as the new generation
// number is published; a surgical update runs in the request thread.
#include "odfs/tarn_agent/TNAgent_Update.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "odfs/remote_client/rclient_codes.h"
#include "odfs/remote_client/view_update.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Log_Update.h"
#include "odfs/tarn_agent/TNAgent_Restore_Record.h"
#include "odfs/tarn_agent/TNAgent_SetConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_Update_Listeners.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_create.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"

namespace {

const char kClass[] = "TNAgent_Update";

// Rows of the agent library's catalogue.
const int kRowParseError = 7;
const int kRowUpdateFailed = 64;
const int kRowViewDb = 66;
const int kRowScopes = 67;
const int kRowShuttingDown = 73;
const int kRowInProgress = 74;

// The running update's background cleartext prefetches. One mutex guards
// the count, the waiting flag and every operation's background status.
struct Prefetch_State {
    std::mutex mutex;
    std::condition_variable cond;
    int outstanding = 0;
    bool waiting = false;
};

Prefetch_State &prefetch_state()
{
    static Prefetch_State *s = new Prefetch_State; // outlives every thread at exit
    return *s;
}

// "true" exactly sets a flag; any other text clears it; absent leaves it.
void read_flag(QvXmlElem *flags, const char *name, int &flag)
{
    if (flags->has_attribute(name))
        flag = flags->get_attribute(name) == "true" ? 1 : 0;
}

} // namespace

TNAgent_Update::TNAgent_Update(const std::string &request, QvXmlDoc *doc) : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
    std::memset(&surgical_scope_, 0, sizeof surgical_scope_);
}

TNAgent_Update::TNAgent_Update(const std::string &path, const tarn_scope_t &scope)
    : ondemand_(1), surgical_(1), surgical_scope_(scope)
{
    supported_version_ = "1";
    paths_.push_back(path);
}

TNAgent_Update::TNAgent_Update(const std::vector<std::string> &paths) : ondemand_(1), surgical_(1), paths_(paths)
{
    supported_version_ = "1";
    std::memset(&surgical_scope_, 0, sizeof surgical_scope_);
}

TNAgent_Update::TNAgent_Update(const TNAgent_Update &other)
    : TNAgent_AbstractOp(), hijack_treatment_(other.hijack_treatment_), preserve_(other.preserve_),
      force_(other.force_), resume_(other.resume_), ondemand_(other.ondemand_), surgical_(other.surgical_),
      paths_(other.paths_), surgical_scope_(other.surgical_scope_)
{
    supported_version_ = other.supported_version_;
    op_name_ = other.op_name_;
    tx_id_ = other.tx_id_;
    status_ = other.status_;
    status_message_ = other.status_message_;
    view_ = other.view_;
    if (other.log_)
        log_ = new TNAgent_Log_Update(*other.log_);
    std::lock_guard<std::mutex> g(prefetch_state().mutex);
    bg_cltxt_status_ = other.bg_cltxt_status_;
}

TNAgent_Update::~TNAgent_Update()
{
    delete log_;
}

// --------------------------------------------------------------------------
// Request and reply

void TNAgent_Update::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_request");
    QvXmlElem *root = parse_validate_request(true);
    if (!root)
        return;
    QvXmlElem *flags = root->take_child("update-flags");
    if (!flags) {
        ts.trace(4, "No update flags");
        return;
    }
    ondemand_ = 1;
    if (!parse_hijack_treatment(flags, true, &hijack_treatment_))
        return;
    read_flag(flags, "ptime", preserve_);
    read_flag(flags, "force", force_);
    read_flag(flags, "resume", resume_);
    if (flags->has_attribute("surgical")) {
        std::string text = flags->get_attribute("surgical");
        ts.trace(4, "Surgical update string = %s", text.c_str());
        surgical_ = text == "true" ? 1 : 0;
    }
    if (!surgical_)
        return;
    QvXmlElem *list = root->take_child("update-paths");
    if (list) {
        for (QvXmlElem *item : list->get_children()) {
            std::string path = item->get_text();
            if (path.empty())
                continue;
            TNAgent_Util::to_forward_slashes(path);
            ts.trace(4, "Path = %s", path.c_str());
            paths_.push_back(path);
        }
        ts.trace(4, "Number paths = %d", static_cast<int>(paths_.size()));
    }
    // A surgical update of nothing would send the server an empty path list.
    if (paths_.empty()) {
        status_ = TNA_E_BAD_REQUEST;
        ts.trace(1, "No update paths");
        set_message(kRowParseError, request_text_.c_str());
    }
}

void TNAgent_Update::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "process_request");
    parse_request();
    if (status_ != 0)
        return;
    if (!require_online())
        return;
    // A surgical update would otherwise take the slot after EndView's wait
    // and run while the view is being taken down.
    if (TNAgent_View::should_stop_update()) {
        status_ = TNA_E_STOPPING;
        append_message(kRowShuttingDown);
        return;
    }
    // A stopped Restore holds objects of the user's aside: an update would
    // answer for a view that lacks them. The Restore completes the job.
    if (!refuse_while_restore_pending())
        return;
    if (surgical_) {
        do_surgical_update();
        return;
    }
    unsigned gn = 0;
    if (queue_view_update(&gn)) {
        TNAgent_View::wait_for_running_update();
        // The driver forgets the view's cached data; the update goes on.
        if (get_ioctl() == 0) {
            int rc = ioctl_->invalidate_view();
            if (rc != 0)
                ts.trace(1, "invalidate_view failed %d", rc);
        }
    } else if (status_ == 0) {
        status_ = TNA_E_IN_PROGRESS;
        append_message(kRowInProgress);
    }
}

bool TNAgent_Update::refuse_while_restore_pending()
{
    if (get_view() != 0)
        return true; // the update says why it cannot run
    // An update under rules the server was refused would bring them in.
    const int put = TNAgent_SetConfigSpec::complete_put_back(&status_message_);
    if (put != 0) {
        status_ = put;
        return false;
    }
    const std::string pending = restore_record_pending(view_->get_storage_location());
    if (pending.empty())
        return true;
    status_ = TNA_E_FAILED;
    status_message_ += pending;
    return false;
}

std::string &TNAgent_Update::get_response(std::string &out)
{
    return common_response(out, [this](QvXmlDoc &doc) {
        doc.add_text_element("log-file", log_ ? log_->get_log_path() : std::string());
    });
}

// --------------------------------------------------------------------------
// Whole-view update

void TNAgent_Update::init_log()
{
    status_ = get_view();
    if (status_ != 0)
        return;
    log_ = new (std::nothrow) TNAgent_Log_Update(view_->get_storage_location());
    if (!log_) {
        status_ = TNA_E_UPDATE_LOG;
        return;
    }
    if (log_->claimed())
        return;
    // An update whose log cannot be written is not run: its reply names no
    // log file, and says which file refused and why.
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "init_log");
    const std::string why = log_->refusal();
    ts.trace(1, "No update log: %s", why.c_str());
    status_ = TNA_E_UPDATE_LOG;
    status_message_ += why;
    TNAgent_Log::get_instance(view_->get_storage_location())->write_log(TNA_LOG_ERROR, "%s", why.c_str());
    delete log_;
    log_ = nullptr;
}

bool TNAgent_Update::queue_view_update(unsigned *gn)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "queue_view_update");
    init_log();
    if (status_ != 0)
        return false;
    TNAgent_Update *copy = new TNAgent_Update(*this);
    TNAgent_Async_Update *thread = new TNAgent_Async_Update(copy);
    if (!TNAgent_View::update_start(copy, gn, false)) {
        ts.trace(2, "An update is already running");
        delete thread;
        // This request writes no log: its reply must not name one, and the
        // empty file its writer claimed goes again.
        log_->discard();
        delete log_;
        log_ = nullptr;
        return false;
    }
    TNAgent_Thread_Manager_Base::get_instance()->start_op(thread);
    return true;
}

void TNAgent_Update::log_start_update()
{
    if (log_)
        log_->write_update_header(*this);
}

void TNAgent_Update::log_end_update()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "log_end_update");
    // A surgical update has no log. Its client has waited for the
    // prefetches, but a failed one is fetched again when the file is
    // opened, so it does not fail the update.
    if (!log_)
        return;
    int bg = get_bg_cltxt_status();
    if (status_ == 0 && bg != 0) {
        ts.trace(4, "Promoting background status %d", bg);
        status_ = bg;
    }
    log_->write_update_trailer(status_, status_message_);
}

// The View_Update run and its statuses, shared by both update forms.
void TNAgent_Update::run_view_update(View_Update &cmd, RClient_Update_Listener &listener)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "run_view_update");
    ts.trace(4, "Calling View_Update.run");
    cmd.run();
    int server_status = 0;
    int rc = cmd.check_rpc_status(TNAgent_Log::get_instance(view_->get_storage_location()), status_message_,
                                  server_status);
    ts.trace(4, "Status from view update rpc = %d (%d)", rc, server_status);
    if (rc == TNA_E_REMOTE_STATUS)
        status_ = server_status;
    else if (rc == TNA_E_REMOTE_TRANSPORT && TNAgent_View::should_stop_update())
        status_ = RCLIENT_LISTENER_STOP; // a listener stopped the stream
    else
        status_ = rc;
    // What the listener collected is kept even when the call failed.
    if (status_ == 0)
        status_ = listener.get_status();
    status_message_ += listener.get_message();
}

namespace {

// The words that end a message of a pass whose rule is asked whole at once
// by a second pass: that pass names what still differs.
const char kAskedNext[] = "they are asked at the next update.";

// The message without its lines that promise a later ask.
std::string without_asked_next(const std::string &message)
{
    std::string kept;
    size_t from = 0;
    while (from < message.size()) {
        size_t end = message.find('\n', from);
        end = end == std::string::npos ? message.size() : end + 1;
        const std::string line = message.substr(from, end - from);
        if (line.find(kAskedNext) == std::string::npos)
            kept += line;
        from = end;
    }
    return kept;
}

// The view database's status for a database that did not open in the form
// this agent reads, which its start could not rebuild.
const int kDbReformatNeeded = 1023;

// Ends message with the advice to restore when status says the view's
// database is damaged (and not out of reach, which a Restore would not mend),
// or that it is of a form its start could not rebuild (a Restore makes a new
// one), or when its start found it damaged: then whatever fails to read it
// fails on that damage.
void advise_restore_on_damage(int status, std::string *message)
{
    if ((tna_db_is_damage(status) || status == kDbReformatNeeded || tna_db_found_damaged()) &&
        message->find(kRestoreAdvice) == std::string::npos)
        *message += kRestoreAdvice;
}

} // namespace

void TNAgent_Update::do_view_update(bool restore)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "do_view_update");
    status_ = get_view();
    if (status_ != 0)
        return;
    if (!restore)
        log_start_update();
    // A pass that committed while a change could make refused names fit
    // (a directory above them renamed, moved or removed), or that brought
    // a directory without its entries, left their load rules to be asked
    // whole: they are asked at once, by a second pass, so that a rename
    // back is served by the update that brings it. Once only: what the
    // second pass still cannot serve it names, and the next update asks.
    bool again = false;
    update_pass(restore, &again);
    if (again) {
        ts.trace(2, "load rules asked whole again at once");
        const int first_damaged = damaged_pass_;
        status_message_ = without_asked_next(status_message_);
        status_ = 0;
        update_pass(restore, &again);
        if (status_ == 0 && first_damaged > 0)
            status_ = TNA_E_FAILED;
    }
    ts.trace(4, "Status = %d, msg = [%s]", status_, status_message_.c_str());
    if (!restore)
        end_view_update();
}

void TNAgent_Update::update_pass(bool restore, bool *again)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "update_pass");
    *again = false;
    damaged_pass_ = 0;
    refused_only_ = false;
    // A sound database whose start could not write its recovery takes no
    // writes until the view starts again with writes working: the update
    // says so, and asks the server nothing.
    if (tna_db_start_unwritten() != 0) {
        status_ = TNA_E_FAILED;
        status_message_ += tna_view_db_write_refusal();
        return;
    }
    ts.trace(4, "Getting cached scopes");
    std::vector<tarn_scope_t> scopes;
    int db_status = 0;
    int rc = TNAgent_View_db::get_scopes(0, scopes, &db_status);
    if (rc != 0) {
        status_ = rc;
        append_message(kRowScopes);
        advise_restore_on_damage(db_status, &status_message_);
    }
    ts.trace(4, "Number of scopes %d", static_cast<int>(scopes.size()));
    uint32_t view_gn = 0;
    if (status_ == 0) {
        rc = TNAgent_View_db::get_view_gn(&view_gn);
        ts.trace(4, "view_gn (status = %d) = %u", rc, view_gn);
        if (rc != 0) {
            status_ = TNAgent_Util::map_db_status(rc);
            append_message(kRowViewDb);
            advise_restore_on_damage(rc, &status_message_);
        }
    }
    reset_cltxt_waiting();
    // The generation the view is served at until this update has committed
    // a new one: the stream publishes its number at once, which makes every
    // entry not yet rewritten stale.
    const unsigned served_gn = TNAgent_View::get_current_gn();
    TNAgent_Cltxt_Plus_DB_Listener listener(log_, hijack_treatment_, view_, this);
    if (restore)
        listener.confirm_whole_default_scope();
    if (force_ != 0)
        listener.ask_every_scope_whole();
    if (status_ == 0 && !listener.prepare_operation()) {
        status_ = listener.get_status();
        status_message_ += listener.get_message();
    }
    if (status_ == 0 && (rc = listener.ask_unfinished_scopes_again(scopes)) != 0) {
        status_ = TNAgent_Util::map_db_status(rc);
        append_message(kRowViewDb);
        advise_restore_on_damage(rc, &status_message_);
    }
    if (status_ == 0) {
        ts.trace(4, "Calling update with view gen# = %u, force = %d, upd_auto = %d, resume = %d, # scopes = %d",
                 view_gn, force_, ondemand_, resume_, static_cast<int>(scopes.size()));
        View_Update cmd(view_->view_uuid(), view_gn, force_ != 0, ondemand_ != 0, resume_ != 0, scopes,
                        &listener);
        run_view_update(cmd, listener);
        // The new generation number is stored only once the whole reply,
        // its final status included, has succeeded: a failed or cut stream
        // leaves the old one, so what was not delivered is asked for again.
        if (status_ == 0) {
            size_t before = listener.get_message().size();
            if (!listener.commit_operation()) {
                status_ = listener.get_status() != 0 ? listener.get_status() : TNA_E_FAILED;
                std::string why = listener.get_message().substr(before);
                // A stream that never reached its end says nothing itself.
                if (why.empty())
                    append_message(kRowUpdateFailed, status_, "update stream incomplete");
                status_message_ += why;
            } else {
                // What the commit says although it committed (damaged
                // entries it removed, names the driver could not drop).
                status_message_ += listener.get_message().substr(before);
            }
        }
        // Names refused on the way, directories brought without their
        // entries, and damaged entries the commit removed, are the update's
        // failure even though the rest committed; the message already names
        // them.
        refused_only_ = status_ == 0 && listener.gn_stored() && listener.get_refused() > 0 &&
                        listener.get_damaged() == 0 && listener.get_incomplete() == 0;
        if (status_ == 0 && (listener.get_refused() > 0 || listener.get_damaged() > 0 ||
                             listener.get_incomplete() > 0))
            status_ = TNA_E_FAILED;
        *again = listener.gn_stored() && listener.get_incomplete() > 0;
        damaged_pass_ = listener.get_damaged();
    }
    if (!listener.gn_stored()) {
        size_t before = listener.get_message().size();
        listener.keep_operation();
        // The reply advises a Restore once, whichever step met the damage.
        std::string kept = listener.get_message().substr(before);
        const size_t advice = kept.find(kRestoreAdvice);
        if (advice != std::string::npos && status_message_.find(kRestoreAdvice) != std::string::npos)
            kept.erase(advice, std::strlen(kRestoreAdvice));
        status_message_ += kept;
    }
    // Nothing was committed: what the view held stays current (and what the
    // update wrote, at its newer number, with it), so the view goes on
    // answering from its database rather than sending every name it holds
    // to a server that may be gone.
    if (!listener.gn_stored() && TNAgent_View::keep_served_gn(served_gn))
        ts.trace(2, "update not committed; view served at generation %u again", served_gn);
}

void TNAgent_Update::end_view_update()
{
    wait_for_cltxt_fetches();
    log_end_update();
    TNAgent_View::update_end(this);
}

// --------------------------------------------------------------------------
// Surgical update

void TNAgent_Update::do_surgical_update()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "do_surgical_update");
    status_ = get_view();
    if (status_ != 0)
        return;
    unsigned gn = 0;
    TNAgent_View::update_start(this, &gn, true);
    reset_cltxt_waiting();
    // EndView may have come while this update waited for the slot.
    if (TNAgent_View::should_stop_update()) {
        status_ = TNA_E_STOPPING;
        append_message(kRowShuttingDown);
        TNAgent_View::update_end(this);
        return;
    }
    uint32_t view_gn = 0;
    int rc = TNAgent_View_db::get_view_gn(&view_gn);
    if (rc != 0) {
        status_ = TNAgent_Util::map_db_status(rc);
        append_message(kRowViewDb);
        advise_restore_on_damage(rc, &status_message_);
    } else {
        TNAgent_Surgical_Listener listener(view_, this, surgical_scope_);
        View_Update cmd(view_->view_uuid(), view_gn, paths_, &listener);
        run_view_update(cmd, listener);
    }
    end_view_update();
}

// --------------------------------------------------------------------------
// Background cleartext prefetches

void TNAgent_Update::cltxt_fetch_started()
{
    Prefetch_State &s = prefetch_state();
    std::lock_guard<std::mutex> g(s.mutex);
    ++s.outstanding;
}

void TNAgent_Update::cltxt_fetch_finished()
{
    Prefetch_State &s = prefetch_state();
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.outstanding > 0)
        --s.outstanding;
    if (s.outstanding == 0 && s.waiting)
        s.cond.notify_all();
}

int TNAgent_Update::cltxt_outstanding()
{
    Prefetch_State &s = prefetch_state();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.outstanding;
}

void TNAgent_Update::reset_cltxt_waiting()
{
    Prefetch_State &s = prefetch_state();
    std::lock_guard<std::mutex> g(s.mutex);
    s.waiting = false;
}

void TNAgent_Update::wait_for_cltxt_fetches()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "wait_for_cltxt_fetches");
    Prefetch_State &s = prefetch_state();
    std::unique_lock<std::mutex> g(s.mutex);
    s.waiting = true;
    while (s.outstanding > 0) {
        ts.trace(4, "Waiting for blocking requests to complete (current = %d)", s.outstanding);
        s.cond.wait(g);
    }
}

void TNAgent_Update::set_bg_cltxt_status(int status)
{
    std::lock_guard<std::mutex> g(prefetch_state().mutex);
    bg_cltxt_status_ = status;
}

int TNAgent_Update::get_bg_cltxt_status() const
{
    std::lock_guard<std::mutex> g(prefetch_state().mutex);
    return bg_cltxt_status_;
}

// --------------------------------------------------------------------------
// The update thread

TNAgent_Async_Update::TNAgent_Async_Update(TNAgent_Update *copy) : update_(copy) {}

TNAgent_Async_Update::~TNAgent_Async_Update()
{
    TNAgent_View::update_end(update_);
    delete update_;
}

int TNAgent_Async_Update::execute()
{
    update_->do_view_update(false);
    return 0;
}
