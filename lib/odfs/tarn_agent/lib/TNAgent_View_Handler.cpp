#include "odfs/tarn_agent/TNAgent_View_Handler.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "ks/rt.h"
#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Conn_Handler_Win.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Request_Handler.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Request_Handler_Base.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Subsys_Lock.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/tarn_agent_frame.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"
#include "odfs/xml/qv_xml_parser.h"

namespace {
const char *kClass = "TNAgent_View_Handler";

TNAgent_View_Handler *g_handler = nullptr; // main thread only
// Read by every thread once installed; written on the main thread.
std::atomic<TNAgent_View *> g_view{nullptr};
std::recursive_mutex g_request_mutex;
std::atomic<void (*)()> g_transport_release{nullptr};

bool on_main_thread()
{
    qvthread_t main = qvthread_attached_tid();
    return !qvthread_is_null(main) && pthread_equal(main, pthread_self());
}

// The reply to a first request whose view cannot be served after all: the
// request's root element and transaction id with the failure.
std::string failure_reply(const std::string &request, const std::string &root, int status,
                          const std::string &message)
{
    std::string tx_id;
    try {
        QvXmlParser parser;
        std::unique_ptr<QvXmlDoc> parsed = parser.parse_string(request);
        if (parsed && !parsed->has_no_root())
            tx_id = parsed->get_root()->get_attribute("tx-id");
    } catch (...) {
        // It was parsed once already; without it the reply has no tx-id.
    }
    QvXmlDoc doc;
    std::string out;
    if (doc.create_document(root) != 0 || (!tx_id.empty() && doc.set_attribute("tx-id", tx_id) != 0) ||
        doc.set_attribute_int("status-code", status) != 0 || doc.set_attribute("status-message", message) != 0 ||
        doc.serialize(out) != 0)
        return std::string();
    return out;
}
} // namespace

TNAgent_View_Handler::TNAgent_View_Handler(const std::string &storage) : storage_(storage) {}

TNAgent_View_Handler *TNAgent_View_Handler::get_instance(const std::string &storage)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_instance");
    if (g_handler == nullptr) {
        g_handler = new (std::nothrow) TNAgent_View_Handler(storage);
        return g_handler;
    }
    if (g_handler->storage_ != storage) {
        ts.trace(4, "Someone requested instance at wrong location %s, should be %s!", storage.c_str(),
                 g_handler->storage_.c_str());
        return nullptr;
    }
    return g_handler;
}

TNAgent_View_Handler::~TNAgent_View_Handler()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "~TNAgent_View_Handler");
    ts.trace(4, "~TNAgent_View_Handler");
    conn_.reset();
    TNAgent_View *view = g_view.exchange(nullptr, std::memory_order_acq_rel);
    if (view != nullptr) {
        delete view;
        TNAgent_View::clear_update_stop();
    }
    if (g_handler == this)
        g_handler = nullptr;
}

void TNAgent_View_Handler::set_view(TNAgent_View *view)
{
    if (!on_main_thread())
        pfm_assert_fail("QVTHREAD_IS_MAIN_THREAD()", __FILE__, __LINE__);
    if (g_view.load(std::memory_order_acquire) != nullptr)
        pfm_assert_fail("g_view == NULL", __FILE__, __LINE__);
    g_view.store(view, std::memory_order_release);
}

TNAgent_View *TNAgent_View_Handler::get_view()
{
    TNAgent_View *view = g_view.load(std::memory_order_acquire);
    if (view == nullptr)
        pfm_assert_fail("g_view != NULL", __FILE__, __LINE__);
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_view");
    if (ts.is_tracing(4))
        ts.trace(4, "Returning view %p, view tag=%s", static_cast<void *>(view), view->get_server_tag().c_str());
    return view;
}

bool TNAgent_View_Handler::has_view()
{
    return g_view.load(std::memory_order_acquire) != nullptr;
}

void TNAgent_View_Handler::lock_request(TNAgent_Subsys_Lock &holder)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "lock_request");
    ts.trace(4, "lock_request %p", static_cast<void *>(&g_request_mutex));
    holder.acquire(&g_request_mutex);
}

void TNAgent_View_Handler::set_transport_release(void (*release)())
{
    g_transport_release.store(release);
}

void TNAgent_View_Handler::release_transport()
{
    void (*release)() = g_transport_release.load();
    if (release)
        release();
}

int TNAgent_View_Handler::prepare_view()
{
    return prepare_view(std::cin, std::cout);
}

int TNAgent_View_Handler::open_view(TNAgent_View *view, std::string &message)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "open_view");
    conn_.reset(new (std::nothrow) TNAgent_Conn_Handler_Win(view));
    if (!conn_) {
        message = "Unable to create the connection handler.\n";
        return TNA_E_NO_OBJECT;
    }
    // Bound now, so that a listener name another process holds fails the
    // request instead of promising a view no client can reach.
    int status = conn_->open_listener(message);
    if (status != 0)
        return status;
    status = view->read_metadata_file(0);
    if (status != 0) {
        message = view->get_message_text();
        if (message.empty())
            message = TNAgent_Util::format("Unable to read %s.\n", view->get_metadata_path().c_str());
    }
    return status;
}

int TNAgent_View_Handler::prepare_view(std::istream &in, std::ostream &out)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "prepare_view");
    std::string request;
    int status = TNAgent_Request_Handler_Base::read_request(in, request);
    // The only refusal of the stream read: a request past the limit.
    const bool oversized = status == TNA_E_BAD_REQUEST;
    std::unique_ptr<TNAgent_AbstractOp> op;
    if (status == 0)
        op.reset(create_xml_request_handler(request, storage_, &status));
    std::string reply;
    std::string name;
    if (oversized) {
        reply = TNAgent_Request_Handler_Base::oversized_reply();
    } else if (op) {
        op->get_request_name(name);
        // A failing StartView must reach the log.
        if (name == "StartView")
            TNAgent_Log::set_should_log(true);
        op->process_request();
        op->get_response(reply);
        status = op->get_status();
    } else {
        if (status == 0)
            status = TNA_E_MISSING;
        reply = tna_error_response(status, request);
    }
    if (status == 0) {
        TNAgent_View *view = g_view.load(std::memory_order_acquire);
        if (view == nullptr) {
            // Only StartView and MkView install a view; anything else
            // cannot begin an agent.
            ts.trace(1, "The first request installed no view");
            status = TNA_E_UNREADABLE;
        } else {
            std::string message;
            status = open_view(view, message);
            if (status != 0) {
                ts.trace(1, "The view cannot be served (%d): %s", status, message.c_str());
                reply = failure_reply(request, name, status, message);
                conn_.reset();
                // Nothing of it may outlive this agent: the registration,
                // what a creation made, the lock and the database. The
                // exit hook then finds nothing left to unregister.
                view->cleanup();
                view->cleanup_storage();
            }
        }
    }
    if (ts.is_tracing(4)) // a quoted request may hold a password
        ts.trace(4, "Response string is %s", TNAgent_AbstractOp::mask_passwords(reply).c_str());
    int sent = TNAgent_Request_Handler_Base::send_response(out, reply);
    if (sent != 0)
        ts.trace(1, "Unable to send the first reply: %d", sent);
    return status;
}

int TNAgent_View_Handler::run()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "run");
    TNAgent_View *view = get_view();
    TNAgent_LYRA_Request_Handler *lyra = TNAgent_LYRA_Request_Handler::get_instance();
    std::unique_ptr<TNAgent_Conn_Handler_Win> conn(std::move(conn_));
    if (!conn)
        conn.reset(new (std::nothrow) TNAgent_Conn_Handler_Win(view));
    TNAgent_Thread_Manager_Base *manager = TNAgent_Thread_Manager_Base::get_instance();
    int status = (lyra && conn && manager) ? manager->initialize() : TNA_E_NO_OBJECT;
    if (status == 0) {
        ts.trace(4, "Starting LYRA listening");
        status = lyra->start_listening();
    }
    bool started = false;
    if (status == 0) {
        status = conn->start();
        if (status != 0) {
            ts.trace(1, "Unable to start connection handler thread: error %d", status);
            status = TNA_E_THREAD_START;
        } else {
            started = true;
        }
    }
    // A shutdown asked for while the view was starting ends the view itself
    // (unregistering it from the driver, stopping the loop), so the steps
    // after it fail: the run ends as that request wanted.
    const bool interrupted = status != 0 && tna_shutdown_flag() != 0;
    if (status == 0) {
        rt_run();
    } else {
        // The driver must not keep a view that no agent serves.
        if (!interrupted)
            view->cleanup();
        if (manager) {
            manager->set_should_exit();
            manager->terminate();
        }
    }
    // Closing the driver device ends the driver threads.
    if (lyra)
        lyra->stop_listening();
    if (conn && started)
        conn->join();
    if (interrupted) {
        ts.trace(2, "Start-up status %d after a shutdown request", status);
        status = 0;
    }
    return status;
}
