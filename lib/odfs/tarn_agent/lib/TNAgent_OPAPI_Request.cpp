#include "odfs/tarn_agent/TNAgent_OPAPI_Request.h"

#include <utility>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Request_Handler_Base.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_doc.h"

namespace {
const char *kClass = "TNAgent_OPAPI_Request";
}

TNAgent_OPAPI_Request::TNAgent_OPAPI_Request(TNAgent_Request_Handler_Base *parent, std::string text)
    : TNAgent_Request(TNA_PRIORITY_FOREGROUND), parent_(parent), text_(std::move(text))
{
    if (parent_)
        parent_->add_outstanding();
    // Read here, on the client's reader: only a request that will end the
    // session when it runs is announced, and the announcement ends no
    // transfer unless the server stalls while the request waits.
    if (tna_request_will_end_session(text_))
        end_token_ = tna_announce_end();
}

TNAgent_OPAPI_Request::~TNAgent_OPAPI_Request()
{
    delete op_;
    settle_end();
    // Last: the parent may be deleted as soon as its count reaches 0.
    if (parent_)
        parent_->remove_outstanding();
}

int TNAgent_OPAPI_Request::begin_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "begin_request");
    ts.trace(4, "Calling get_parent_request_handler()");
    if (!parent_) {
        ts.trace(1, "Null get_parent_request_handler, giving up");
        return TNA_E_MISSING;
    }
    const TNAgent_View *view = parent_->view();
    std::string storage = view ? view->get_storage_location() : std::string();
    delete op_;
    op_ = nullptr;
    int status = 0;
    op_ = create_xml_request_handler(text_, storage, &status);
    return status;
}

int TNAgent_OPAPI_Request::handle_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "handle_request");
    int status = begin_request();
    if (status == 0 && !op_) {
        ts.trace(1, "No XML request handler available");
        status = TNA_E_MISSING;
    }
    if (status != 0) {
        settle_end();
        // The client waits for a reply to every request it sent.
        if (parent_) {
            std::string reply = tna_error_response(status, text_);
            if (ts.is_tracing(4)) // a quoted request may hold a password
                ts.trace(4, "Response string is %s", TNAgent_AbstractOp::mask_passwords(reply).c_str());
            parent_->send_response(reply);
        }
        return status;
    }
    ts.trace(4, "Calling request's process request");
    // Its wait for a worker is over; what it waits for from here on (a
    // lock) counts afresh.
    op_->set_end_token(end_token_);
    tna_restart_end_wait(end_token_);
    op_->process_request();
    // Carried out (the operation holds the transfers itself) or refused:
    // before the reply, so that the client's next request (a Connect after
    // its Disconnect) finds the transfers released.
    settle_end();
    std::string reply;
    op_->get_response(reply);
    if (ts.is_tracing(4)) // a quoted request may hold a password
        ts.trace(4, "Response string is %s", TNAgent_AbstractOp::mask_passwords(reply).c_str());
    parent_->send_response(reply);
    return op_->get_status();
}

void TNAgent_OPAPI_Request::settle_end()
{
    if (end_token_ != 0) {
        tna_settle_end(end_token_);
        end_token_ = 0;
    }
}

void TNAgent_OPAPI_Request::cancel_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "cancel_request");
    // A request that is no operation is answered too: the client waits
    // for a reply to every request it sent.
    std::string root;
    if (begin_request() == 0 && op_)
        op_->get_request_name(root);
    if (root.empty())
        root = "ShutdownInProgress";
    settle_end();
    QvXmlDoc doc;
    std::string reply;
    if (doc.create_document(root) != 0 ||
        doc.set_attribute_int("status-code", TNA_E_SHUTTING_DOWN) != 0 ||
        doc.set_attribute("status-message",
                          TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), TNA_LIB_SHUTTING_DOWN)) != 0 ||
        doc.serialize(reply) != 0) {
        ts.trace(1, "Cannot build the shutdown reply");
        return;
    }
    ts.trace(4, "Response string is %s", reply.c_str());
    parent_->send_response(reply);
}
