/*
 * Answers four small XML requests, Echo, Sleep, Fail and Shutdown, told apart by the root
 * element's name. The factory's create parses the text and builds the operation, process_request
 * carries it out and leaves a status, and get_response turns that status into the reply, so it
 * belongs after process_request. Shutdown calls a process-wide hook that must be set beforehand.
 */
#include "odfs/tarn_agent/TNAgent_Test_Op.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"
#include "odfs/xml/qv_xml_parser.h"

namespace {

std::atomic<int (*)()> g_shutdown_hook{nullptr};
const int kMaxSleepMs = 60000;

int attr_int(QvXmlElem *root, const char *name)
{
    // An empty attribute gives 0, and so does text that does not start with a number.
    std::string v = root->get_attribute(name);
    return v.empty() ? 0 : std::atoi(v.c_str());
}

TNAgent_AbstractOp *create(const std::string &request, const std::string &, int *status)
{
    std::unique_ptr<QvXmlDoc> doc;
    // A parser exception ends as TNA_E_BAD_REQUEST, like a document without a root.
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
    else if (name != "Echo" && name != "Shutdown") {
        *status = TNA_E_BAD_REQUEST;
        return nullptr;
    }
    *status = 0;
    return new TNAgent_Test_Op(name, request, arg);
}

std::string error_response(int status, const std::string &)
{
    return TNAgent_Test_Op::reply("Error", status, "request refused");
}

const TNAgent_Op_Factory kFactory = {create, error_response};

} // namespace

TNAgent_Test_Op::TNAgent_Test_Op(const std::string &root, const std::string &request, int argument)
    : root_(root), request_(request), argument_(argument)
{
}

const TNAgent_Op_Factory *TNAgent_Test_Op::factory()
{
    return &kFactory;
}

void TNAgent_Test_Op::set_shutdown_hook(int (*hook)())
{
    g_shutdown_hook.store(hook);
}

std::string TNAgent_Test_Op::reply(const std::string &root, int status, const std::string &message)
{
    QvXmlDoc doc;
    std::string out;
    // The chain stops at the first step that fails, and the caller then gets an empty string.
    if (doc.create_document(root) != 0 || doc.set_attribute_int("status-code", status) != 0 ||
        doc.set_attribute("status-message", message) != 0 || doc.serialize(out) != 0)
        return std::string();
    return out;
}

int TNAgent_Test_Op::process_request()
{
    if (root_ == "Sleep") {
        // Clamped to 0 through kMaxSleepMs: -5 sleeps 0 ms and 90000 sleeps 60000 ms.
        int ms = argument_ < 0 ? 0 : (argument_ > kMaxSleepMs ? kMaxSleepMs : argument_);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (root_ == "Fail") {
        status_ = argument_;
    } else if (root_ == "Shutdown") {
        // Loaded once, so the null test and the call use the same pointer even if the hook is
        // replaced meanwhile.
        int (*hook)() = g_shutdown_hook.load();
        status_ = hook ? hook() : TNA_E_MISSING;
    }
    return status_;
}

void TNAgent_Test_Op::get_response(std::string &out)
{
    if (root_ == "Echo")
        out = request_;
    else
        out = reply(root_, status_, status_ ? "failed" : "done");
}
