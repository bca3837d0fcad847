// Feeds arbitrary bytes to the client operations as a request text:
// dispatch, request validation, the item lists and path, and the reply.
// Whatever the text, a request either produces an operation or status 20021
// with the factory's error reply, and every reply is one document whose
// root carries "status-code".
//
// No view is served and the storage does not exist, so only what needs
// neither runs: the fallbacks whole, and the built operations only when
// their validation refuses the request (they then stop at parsing). The
// own vocabulary of the operations that change the view (flags, paths,
// item lists, oids) is read whatever the validation says, as their parse
// touches neither; Load runs whole, as it only checks its request.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Checkin.h"
#include "odfs/tarn_agent/TNAgent_Checkout.h"
#include "odfs/tarn_agent/TNAgent_Hijack.h"
#include "odfs/tarn_agent/TNAgent_InvalidateCheckouts.h"
#include "odfs/tarn_agent/TNAgent_Load.h"
#include "odfs/tarn_agent/TNAgent_MergeDirectory.h"
#include "odfs/tarn_agent/TNAgent_Mkelem.h"
#include "odfs/tarn_agent/TNAgent_Move.h"
#include "odfs/tarn_agent/TNAgent_Ops.h"
#include "odfs/tarn_agent/TNAgent_Restore.h"
#include "odfs/tarn_agent/TNAgent_Uncheckout.h"
#include "odfs/tarn_agent/TNAgent_Unknown.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"
#include "odfs/xml/qv_xml_parser.h"

namespace {

const char kStorage[] = "/nonexistent/fuzz/clientops/stg";

// Runs the parse alone when op is a T; false when it is not.
template <class T>
bool parse_only(TNAgent_AbstractOp *op)
{
    T *t = dynamic_cast<T *>(op);
    if (t == nullptr)
        return false;
    t->parse_request();
    return true;
}

// The operations that change the view: only their parse can run here.
bool parse_changing_op(TNAgent_AbstractOp *op)
{
    return parse_only<TNAgent_Checkin>(op) || parse_only<TNAgent_Checkout>(op) || parse_only<TNAgent_Hijack>(op) ||
           parse_only<TNAgent_Unhijack>(op) || parse_only<TNAgent_Uncheckout>(op) ||
           parse_only<TNAgent_InvalidateCheckouts>(op) || parse_only<TNAgent_Mkelem>(op) ||
           parse_only<TNAgent_Move>(op) || parse_only<TNAgent_Rmname>(op) || parse_only<TNAgent_MergeDirectory>(op);
}

// The shared list and path readers over the same request.
class Lists : public TNAgent_AbstractOp
{
  public:
    Lists(const std::string &request, QvXmlDoc *doc) : TNAgent_AbstractOp(request, doc)
    {
        supported_version_ = "1";
    }
    void process_request() override
    {
        QvXmlElem *root = parse_validate_request(false);
        if (!root)
            return;
        parse_namespace_items(root, false, true, false, false, false);
        parse_removed_load_rules(root, false);
        parse_removed_leaves(root, false);
        parse_new_leaves(root, false);
    }
    // Under a root of its own: the request's root may be any name the
    // parser took (with a prefix, say), which the operations never answer
    // under.
    std::string &get_response(std::string &out) override
    {
        return build_response(out, "Lists", true, status_);
    }
};

// The reply must be one document with "status-code" on its root.
void check_reply(const std::string &reply)
{
    if (reply.empty())
        abort();
    std::unique_ptr<QvXmlDoc> doc;
    try {
        doc = QvXmlParser().parse_string(reply);
    } catch (...) {
        abort();
    }
    if (!doc || doc->has_no_root() || !doc->get_root()->has_attribute("status-code"))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    int status = -1;
    std::unique_ptr<TNAgent_AbstractOp> op(TNAgent_Ops::create(text, kStorage, &status));
    if (!op) {
        if (status != 20021)
            abort();
        check_reply(TNAgent_Ops::factory()->error_response(status, text));
        return 0;
    }
    if (status != 0)
        abort();

    const bool fallback = dynamic_cast<TNAgent_Unknown *>(op.get()) != nullptr ||
                          dynamic_cast<TNAgent_XMLError *>(op.get()) != nullptr;
    bool run = fallback;
    if (!fallback) {
        std::string name;
        op->get_request_name(name);
        const TNAgent_Op_Row *row = TNAgent_Ops::find(name);
        if (!row || !row->make)
            abort(); // only a built row makes another class
        run = op->parse_validate_request(row->tx_id_required) == nullptr;
    }
    // A parse status a request can get; anything else is a fault.
    auto parse_status_ok = [](int st) { return st == 0 || st == 20021 || st == 20024; };
    // Restore is an Update whose parse hides Update's: it must be asked
    // first, and only its parse runs (the rest works on a view and the
    // server).
    TNAgent_Restore *restore = dynamic_cast<TNAgent_Restore *>(op.get());
    TNAgent_Update *update = restore ? nullptr : dynamic_cast<TNAgent_Update *>(op.get());
    TNAgent_Load *load = dynamic_cast<TNAgent_Load *>(op.get());
    if (restore) {
        restore->parse_request();
        const int st = restore->get_status();
        if (!parse_status_ok(st))
            abort();
        if (st == 0) {
            if (restore->get_master() != 0 && restore->get_master() != 1)
                abort();
            if (restore->get_hijack_treatment() < 0 || restore->get_hijack_treatment() > 2)
                abort();
        } else {
            // Refused, the whole operation stops at its parse with the
            // same status: it goes on to no view, log or server.
            int again_status = -1;
            std::unique_ptr<TNAgent_AbstractOp> again(TNAgent_Ops::create(text, kStorage, &again_status));
            if (!again)
                abort();
            again->process_request();
            if (again->get_status() != st)
                abort();
        }
    } else if (load) {
        load->process_request();
        const int st = load->get_status();
        if (!parse_status_ok(st))
            abort();
        if (st == 0 && (load->get_hijack_treatment() < 0 || load->get_hijack_treatment() > 2 ||
                        load->get_preserve() < 0 || load->get_preserve() > 1))
            abort();
    } else if (update) {
        update->parse_request();
        const int st = update->get_status();
        if (!parse_status_ok(st))
            abort();
        if (st == 0) {
            if (update->get_hijack_treatment() < 0 || update->get_hijack_treatment() > 2)
                abort();
            if (update->is_surgical() && update->get_update_paths().empty())
                abort();
        }
    } else if (parse_changing_op(op.get())) {
        if (!parse_status_ok(op->get_status()))
            abort();
    } else if (run) {
        op->process_request();
    }
    std::string reply;
    op->get_response(reply);
    check_reply(reply);
    if (fallback && op->get_status() != 20020 && op->get_status() != 20057)
        abort();

    // The list readers on the same text, parsed again.
    std::unique_ptr<QvXmlDoc> doc;
    try {
        doc = QvXmlParser().parse_string(text);
    } catch (...) {
        return 0;
    }
    Lists lists(text, doc.release());
    lists.process_request();
    reply.clear();
    lists.get_response(reply);
    check_reply(reply);
    return 0;
}
