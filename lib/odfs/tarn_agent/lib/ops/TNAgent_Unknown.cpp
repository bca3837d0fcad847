/*
 * Answers requests that no ordinary operation handles, with a reply whose root is XMLError. One
 * class serves a request that could not be read or whose root element is not recognised; the other
 * reports a status and message its creator supplies. In both, process_request settles the
 * transaction id and get_response then picks the message and builds the reply. When there is no
 * document to read, the id comes from a plain text scan of the request made in the constructor.
 */
#include "odfs/tarn_agent/TNAgent_Unknown.h"

#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"

namespace {

const char kReplyRoot[] = "XMLError";

// Catalogue rows used here.
enum { ROW_PARSE_ERROR = 7, ROW_UNRECOGNIZED = 22 };

} // namespace

// Works on raw text, so it still finds an id in a request that did not parse. For <A tx-id="42">
// key is 3, open 9 and close 12, so out gets the 2 characters from position 10. If a quote or the
// key is missing, out keeps its value.
void TNAgent_Unknown::guess_tx_id(const std::string &request, std::string &out)
{
    size_t key = request.find("tx-id");
    if (key == std::string::npos)
        return;
    size_t open = request.find('"', key);
    if (open == std::string::npos)
        return;
    size_t close = request.find('"', open + 1);
    if (close == std::string::npos)
        return;
    out = request.substr(open + 1, close - open - 1);
}

// ---- TNAgent_Unknown ----------------------------------------------------

TNAgent_Unknown::TNAgent_Unknown(const std::string &request, QvXmlDoc *doc,
                                 const std::string &parse_error)
    : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
    op_name_ = kReplyRoot;
    if (!doc)
        guess_tx_id(request, guessed_tx_id_);
    // A request quoted whole shows its own fault; the start of a long one
    // need not, so its reply says where the reader stopped and why.
    if (request.size() > quoted_request_bytes && !parse_error.empty()) {
        parse_error_ = parse_error;
        if (parse_error_.back() != '\n')
            parse_error_ += '\n';
    }
}

void TNAgent_Unknown::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Unknown", "parse_request");
    if (!request_doc_) {
        status_ = TNA_E_BAD_REQUEST;
        tx_id_ = guessed_tx_id_;
        ts.trace(1, "Did not get request_doc, best guess tx-id='%s'", tx_id_.c_str());
        return;
    }
    QvXmlElem *root = request_doc_->get_root();
    // The id was guessed only for a null document, so here tx_id_ gets no value.
    if (!root) {
        status_ = TNA_E_BAD_REQUEST;
        ts.trace(1, "Could not get root element");
        return;
    }
    tx_id_ = root->get_attribute("tx-id");
    // This status lasts only until get_response, which overwrites it with TNA_E_CLIENT_OP.
    if (tx_id_.empty()) {
        status_ = TNA_E_BAD_REQUEST;
        ts.trace(1, "Transaction id not specified");
    }
}

void TNAgent_Unknown::process_request()
{
    parse_request();
}

std::string &TNAgent_Unknown::get_response(std::string &out)
{
    // A document without a root is answered like no document at all.
    QvXmlElem *root = request_doc_ ? request_doc_->get_root() : nullptr;
    if (root) {
        set_message(ROW_UNRECOGNIZED, root->get_name().c_str());
    } else {
        set_message(ROW_PARSE_ERROR, request_text_.c_str());
        // Empty unless the request exceeded quoted_request_bytes, so a short one adds nothing.
        status_message_ += parse_error_;
    }
    // The request is unrecognised whatever went wrong in reading it; the
    // caller reads the same status as the reply carries.
    status_ = TNA_E_CLIENT_OP;
    return build_response(out, kReplyRoot, true, status_);
}

// ---- TNAgent_XMLError ---------------------------------------------------

TNAgent_XMLError::TNAgent_XMLError(const std::string &request, int status, QvXmlDoc *doc,
                                   const std::string &message)
    : TNAgent_AbstractOp(request, doc), message_(message)
{
    supported_version_ = "1";
    op_name_ = kReplyRoot;
    status_ = status;
    // Guessed even when doc is given, because parse_request here never looks at the document.
    TNAgent_Unknown::guess_tx_id(request, guessed_tx_id_);
}

void TNAgent_XMLError::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_XMLError", "parse_request");
    tx_id_ = guessed_tx_id_;
    ts.trace(1, "Did not get request_doc, best guess tx-id='%s'", tx_id_.c_str());
}

void TNAgent_XMLError::process_request()
{
    parse_request();
}

std::string &TNAgent_XMLError::get_response(std::string &out)
{
    if (message_.empty())
        set_message(ROW_PARSE_ERROR, request_text_.c_str());
    else
        status_message_ = message_;
    // Unlike TNAgent_Unknown, the reply carries the status passed to the constructor.
    return build_response(out, kReplyRoot, true, status_);
}
