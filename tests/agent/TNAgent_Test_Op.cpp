/*
 * Turns request text into operations for an agent under test and runs them. Creation parses the
 * request, picks the operation by its root element and refuses what it can't serve, so a refused
 * request never becomes an object. Processing then acts on the stored name and leaves a status and
 * message, from which the response is built, so it has to come first. The shutdown hook and the
 * count of held end views are process-wide atomics that outlive the operation that set them.
 */
#include "TNAgent_Test_Op.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"
#include "odfs/xml/qv_xml_parser.h"

namespace {

std::atomic<int (*)()> g_shutdown_hook{nullptr};
// End views started by a signal that are still to fail.
std::atomic<int> g_held_endviews{0};
const int kMaxSleepMs = 60000;

const char *const kViewAttributes[] = {"view-uuid",       "server-tag",
                                       "text-mode",       "view-type",
                                       "cltxt-cache-dir", "preserve-vob-modified-time",
                                       "server-url"};

// Empty text gives 0, and so does text that doesn't start with a number, so callers can't tell
// either from a real "0".
int attr_int(QvXmlElem *root, const char *name)
{
    std::string v = root->get_attribute(name);
    return v.empty() ? 0 : std::atoi(v.c_str());
}

// The second argument is ignored: every refusal carries the same fixed message, and only the
// status differs.
std::string error_response(int status, const std::string &)
{
    return TNAgent_Test_Op::reply("Error", status, "request refused");
}

} // namespace

TNAgent_AbstractOp *tna_test_op_create(const std::string &request, const std::string &storage, int *status)
{
    std::unique_ptr<QvXmlDoc> doc;
    // An exception from the parser ends as a null document, so malformed text gets the same
    // refusal as a document without a root.
    try {
        QvXmlParser parser;
        doc = parser.parse_string(request);
    } catch (...) {
        doc.reset();
    }
    if (!doc || doc->has_no_root()) {
        *status = TNA_E_BAD_REQUEST;
        return nullptr;
    }
    QvXmlElem *root = doc->get_root();
    std::string name = root->get_name();
    int arg = 0;
    if (name == "Sleep")
        arg = attr_int(root, "ms");
    else if (name == "Fail")
        arg = attr_int(root, "status");
    else if (name == "HoldEndView")
        arg = attr_int(root, "count");
    else if (name == "StartView" || name == "MkView") {
        // The served view is installed once, by the first request.
        if (TNAgent_View_Handler::has_view()) {
            *status = TNA_E_BAD_REQUEST;
            return nullptr;
        }
    } else if (name != "Echo" && name != "Shutdown") {
        *status = TNA_E_BAD_REQUEST;
        return nullptr;
    }
    // The attributes are copied into the operation because root belongs to doc, which is destroyed
    // on return.
    auto *op = new TNAgent_Test_Op(name, request, arg);
    op->storage_ = storage;
    if (name == "MkView" || name == "StartView")
        for (const char *key : kViewAttributes)
            op->attributes_[key] = root->get_attribute(key);
    *status = 0;
    return op;
}

namespace {
const TNAgent_Op_Factory kFactory = {tna_test_op_create, error_response, TNAgent_Test_Op::perform_endview, nullptr,
                                     nullptr};
}

TNAgent_Test_Op::TNAgent_Test_Op(const std::string &root, const std::string &request, int argument)
    : argument_(argument)
{
    op_name_ = root;
    request_text_ = request;
}

const TNAgent_Op_Factory *TNAgent_Test_Op::factory()
{
    return &kFactory;
}

void TNAgent_Test_Op::set_shutdown_hook(int (*hook)())
{
    g_shutdown_hook.store(hook);
}

int TNAgent_Test_Op::perform_endview(int signal_triggered)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Test_Op", "perform_endview");
    if (signal_triggered) {
        int held = g_held_endviews.load();
        // A failed exchange reloads held, so the loop retries with the current count and stops at
        // 0. On success held keeps the old value, which is why held > 0 below means this call took
        // one. With a count of 1 and two signals at once, one call swaps 1 for 0 and returns
        // early; the other reloads 0 and ends the view.
        while (held > 0 && !g_held_endviews.compare_exchange_weak(held, held - 1)) {
        }
        if (held > 0) {
            ts.trace(2, "End view held: the agent keeps running");
            return TNA_E_IN_PROGRESS;
        }
    }
    if (TNAgent_View_Handler::has_view()) {
        // The cleanup status is only traced: a failure here doesn't stop the shutdown.
        int st = TNAgent_View_Handler::get_view()->cleanup();
        ts.trace(2, "Status from cleanup = %d", st);
    }
    TNAgent_Thread_Manager_Base *manager = TNAgent_Thread_Manager_Base::get_instance();
    manager->set_should_exit();
    manager->drain_incomplete();
    return 0;
}

std::string TNAgent_Test_Op::reply(const std::string &root, int status, const std::string &message)
{
    // The first step that fails ends the chain, and the caller gets an empty string.
    QvXmlDoc doc;
    std::string out;
    if (doc.create_document(root) != 0 || doc.set_attribute_int("status-code", status) != 0 ||
        doc.set_attribute("status-message", message) != 0 || doc.serialize(out) != 0)
        return std::string();
    return out;
}

// The server URL the view's metadata records, as the real operations
// take it from the request's server node.
void TNAgent_Test_Op::take_server_url()
{
    const std::string &url = attributes_["server-url"];
    if (url.empty())
        return;
    // The whole settings are read and written back so that the other fields keep their values.
    TNAgent_Server::Settings settings = TNAgent_Server::get_settings();
    settings.server_url = url;
    TNAgent_Server::set_settings(settings);
}

int TNAgent_Test_Op::start_view()
{
    take_server_url();
    std::unique_ptr<TNAgent_View> view(TNAgent_View::open_storage(storage_));
    int status = view->start();
    // Read before release() hands the view over; on failure the unique_ptr deletes it on return.
    message_ = view->get_message_text();
    if (status == 0)
        TNAgent_View_Handler::set_view(view.release());
    return status;
}

int TNAgent_Test_Op::make_view()
{
    take_server_url();
    std::unique_ptr<TNAgent_View> view(TNAgent_View::create_new(
        storage_, attributes_["cltxt-cache-dir"], attributes_["view-uuid"], attributes_["server-tag"],
        attributes_["text-mode"], attributes_["view-type"],
        attributes_["preserve-vob-modified-time"] == "true" ? 1 : 0));
    int status = view->create();
    message_ = view->get_message_text();
    if (status == 0)
        TNAgent_View_Handler::set_view(view.release());
    else if (status != TNA_E_EXISTS && status != 3)
        view->cleanup_storage(); // never a storage or a lock of another agent
    return status;
}

void TNAgent_Test_Op::process_request()
{
    if (op_name_ == "Sleep") {
        // Clamped to 0..kMaxSleepMs: -5 waits 0 ms, 90000 waits 60000.
        int ms = argument_ < 0 ? 0 : (argument_ > kMaxSleepMs ? kMaxSleepMs : argument_);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (op_name_ == "Fail") {
        status_ = argument_;
    } else if (op_name_ == "HoldEndView") {
        // Replaces the count instead of adding: 3 followed by 1 leaves 1.
        g_held_endviews.store(argument_ < 0 ? 0 : argument_);
    } else if (op_name_ == "Shutdown") {
        int (*hook)() = g_shutdown_hook.load();
        // Passing 0 skips the held count, so a requested shutdown isn't held back by HoldEndView.
        status_ = hook ? hook() : perform_endview(0);
    } else if (op_name_ == "StartView") {
        status_ = start_view();
    } else if (op_name_ == "MkView") {
        status_ = make_view();
    }
}

std::string &TNAgent_Test_Op::get_response(std::string &out)
{
    // The fallback text follows the status: Fail with 7 replies "failed", with 0 "done".
    if (op_name_ == "Echo")
        out = request_text_;
    else
        out = reply(op_name_, status_, !message_.empty() ? message_ : (status_ ? "failed" : "done"));
    return out;
}
