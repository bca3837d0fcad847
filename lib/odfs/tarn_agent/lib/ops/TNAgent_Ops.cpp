/*
 * Turns the text of a client request into the operation object that will carry it out, and hands
 * the rest of the agent a table of functions for doing so. The parser reads the text, the root
 * element's name selects a row of a static table, and the row's maker builds the operation. A text
 * that does not parse or has an unknown name still yields an object, one that answers with the
 * error. Requests that end the session are first recognised by a light scan of the root's name,
 * without the parser, and parsed in full only if that scan matches. The remaining helpers pass
 * calls on to the client session.
 */
#include "odfs/tarn_agent/TNAgent_Ops.h"

#include <memory>

#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TNAgent_Cache.h"
#include "odfs/tarn_agent/TNAgent_Checkin.h"
#include "odfs/tarn_agent/TNAgent_Checkout.h"
#include "odfs/tarn_agent/TNAgent_Connect.h"
#include "odfs/tarn_agent/TNAgent_Endview.h"
#include "odfs/tarn_agent/TNAgent_GetAggregatedState.h"
#include "odfs/tarn_agent/TNAgent_GetChildren.h"
#include "odfs/tarn_agent/TNAgent_GetConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Getmetadata.h"
#include "odfs/tarn_agent/TNAgent_Hijack.h"
#include "odfs/tarn_agent/TNAgent_InvalidateCheckouts.h"
#include "odfs/tarn_agent/TNAgent_Load.h"
#include "odfs/tarn_agent/TNAgent_MergeDirectory.h"
#include "odfs/tarn_agent/TNAgent_Mkelem.h"
#include "odfs/tarn_agent/TNAgent_Mkview.h"
#include "odfs/tarn_agent/TNAgent_Mountvob.h"
#include "odfs/tarn_agent/TNAgent_Move.h"
#include "odfs/tarn_agent/TNAgent_Queries.h"
#include "odfs/tarn_agent/TNAgent_Restore.h"
#include "odfs/tarn_agent/TNAgent_SetConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Startview.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Uncheckout.h"
#include "odfs/tarn_agent/TNAgent_Unknown.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"
#include "odfs/xml/qv_xml_parser.h"

namespace {

const char kClass[] = "TNAgent_Ops";

// The unnamed last parameter is the storage, which these operations do not take; it is there so
// that both makers have the one signature a table row can hold. The new object receives the bare
// document pointer that create has released.
template <class Op>
TNAgent_AbstractOp *make(const std::string &request, QvXmlDoc *doc, const std::string &)
{
    return new Op(request, doc);
}

// StartView and MkView also get the storage the agent was started with.
template <class Op>
TNAgent_AbstractOp *make_in_storage(const std::string &request, QvXmlDoc *doc,
                                    const std::string &storage)
{
    return new Op(request, doc, storage);
}

// Names are matched exactly, case included, so "MkView" and "Mkelem" must stay spelled as the
// clients send them. The search runs from the top and the count comes from the array's size, so a
// row may be added anywhere; of two rows with one name the first would win. The two rows ending in
// false are those whose maker passes the storage on.
const TNAgent_Op_Row kTable[] = {
    {"Checkin", make<TNAgent_Checkin>, "1", true},
    {"Checkout", make<TNAgent_Checkout>, "1", true},
    {"Connect", make<TNAgent_Connect>, "1", true},
    {"Disconnect", make<TNAgent_Disconnect>, "1", true},
    {"EndView", make<TNAgent_Endview>, "1", true},
    {"GetAggregatedState", make<TNAgent_GetAggregatedState>, "1", true},
    {"GetCache", make<TNAgent_GetCache>, "1", true},
    {"GetChildren", make<TNAgent_GetChildren>, "1", true},
    {"GetConfigSpec", make<TNAgent_GetConfigSpec>, "1", true},
    {"GetMetadata", make<TNAgent_Getmetadata>, "1", true},
    {"GetMountedVobList", make<TNAgent_Getmountedvoblist>, "1", true},
    {"Hijack", make<TNAgent_Hijack>, "1", true},
    {"InvalidateCheckouts", make<TNAgent_InvalidateCheckouts>, "1", true},
    {"IsVobMounted", make<TNAgent_Isvobmounted>, "1", true},
    {"IsProjectVob", make<TNAgent_IsProjectVob>, "1", true},
    {"IsUpdateInProgress", make<TNAgent_IsUpdateInProgress>, "1", true},
    {"IsVobPublic", make<TNAgent_IsVobPublic>, "1", true},
    {"Load", make<TNAgent_Load>, "1", true},
    {"MergeDirectory", make<TNAgent_MergeDirectory>, "1", true},
    {"Mkelem", make<TNAgent_Mkelem>, "1", true},
    {"MkView", make_in_storage<TNAgent_Mkview>, "1", false},
    {"MountVob", make<TNAgent_Mountvob>, "1", true},
    {"Move", make<TNAgent_Move>, "1", true},
    {"Restore", make<TNAgent_Restore>, "1", true},
    {"Rmname", make<TNAgent_Rmname>, "1", true},
    {"SetCache", make<TNAgent_SetCache>, "1", true},
    {"SetConfigSpec", make<TNAgent_SetConfigSpec>, "1.0", true},
    {"StartView", make_in_storage<TNAgent_Startview>, "1", false},
    {"Uncheckout", make<TNAgent_Uncheckout>, "2", true},
    {"Unhijack", make<TNAgent_Unhijack>, "1", true},
    {"Update", make<TNAgent_Update>, "1", true},
};

std::string error_reply(int status, const std::string &request)
{
    std::string out;
    return TNAgent_AbstractOp::get_error_response(out, status, request);
}

// Judges by the root's name alone, so a text whose body is malformed can still be reported as an
// ending request.
bool ends_session(const std::string &request)
{
    const std::string name = TNAgent_Ops::root_name(request);
    return name == "EndView" || name == "Disconnect";
}

void hold_transfers(int hold)
{
    RClient_Session *session = RClient_Session::get_session();
    if (hold)
        session->hold_transfers();
    else
        session->release_transfers();
}

// An EndView or Disconnect is a root element with two attributes: a text
// far longer is no ending request a client tool sends, and is not parsed
// on the reader's thread (it still ends the session when a worker runs it).
const size_t kEndingRequestBytes = 64 * 1024;

// Filters from cheap to costly: size, then root name, then a full parse to ask the operation
// itself. A text of exactly 65536 bytes is still parsed, one of 65537 is not. If create returns
// null or an error object, both casts give null and the answer is false, so its status need not be
// read. The empty storage does no harm, since neither operation's maker uses it.
bool will_end_session(const std::string &request)
{
    if (request.size() > kEndingRequestBytes || !ends_session(request))
        return false;
    int status = 0;
    std::unique_ptr<TNAgent_AbstractOp> op(TNAgent_Ops::create(request, std::string(), &status));
    if (auto *endview = dynamic_cast<TNAgent_Endview *>(op.get()))
        return endview->will_end_view();
    if (auto *disconnect = dynamic_cast<TNAgent_Disconnect *>(op.get()))
        return disconnect->will_disconnect();
    return false;
}

// The number returned identifies this announcement: settle_end and restart_end_wait below take it
// back as their token.
long long announce_end()
{
    return RClient_Session::get_session()->announce_end();
}

void settle_end(long long token)
{
    RClient_Session::get_session()->settle_end(token);
}

void restart_end_wait(long long token)
{
    RClient_Session::get_session()->restart_end_wait(token);
}

// Filled by position, so the order must follow the fields of the struct. ends_session and
// will_end_session have the same signature, as do settle_end and restart_end_wait; exchanging
// either pair would still compile.
const TNAgent_Op_Factory kFactory = {TNAgent_Ops::create, error_reply,      TNAgent_Endview::forced_endview,
                                     ends_session,        hold_transfers,   will_end_session,
                                     announce_end,        settle_end,       restart_end_wait};

} // namespace

namespace TNAgent_Ops {

const TNAgent_Op_Row *table(size_t *count)
{
    *count = sizeof kTable / sizeof kTable[0];
    return kTable;
}

// Returns null for a name without a row, which create answers with TNAgent_Unknown.
const TNAgent_Op_Row *find(const std::string &name)
{
    for (const TNAgent_Op_Row &row : kTable)
        if (name == row.name)
            return &row;
    return nullptr;
}

// The caller owns the returned object. Null comes back in two cases, no document or a document
// without a root, and both set *status. A text the parser rejects leaves *status at 0, because the
// object returned carries the error to the client.
TNAgent_AbstractOp *create(const std::string &request, const std::string &storage, int *status)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "create_xml_request_handler");
    // The masked copy of the request is built only when this trace level is on, and the raw text
    // is not traced, since it may hold passwords.
    if (ts.is_tracing(4))
        ts.trace(4, "Parsing %s", TNAgent_AbstractOp::mask_passwords(request).c_str());
    *status = 0;
    std::unique_ptr<QvXmlDoc> doc;
    bool parsed = false;
    std::string parse_error;
    try {
        QvXmlParser parser;
        doc = parser.parse_string(request);
        parsed = true;
    } catch (const QvXmlParser::QvXmlLimitException &e) {
        ts.trace(1, "Request refused by the parser: %s", e.text().c_str());
        return new TNAgent_XMLError(request, TNA_E_BAD_REQUEST, nullptr, e.text());
    } catch (const QvXmlParser::QvXmlEncodingException &) {
        if (ts.is_tracing(1))
            ts.trace(1, "Encoding Exception thrown when Parsing %s",
                     TNAgent_AbstractOp::mask_passwords(request).c_str());
        return new TNAgent_XMLError(request, TNA_E_XML_ENCODE, nullptr);
    } catch (const XERCES_CPP_NAMESPACE::SAXParseException &e) {
        // Does not return here: the reason is kept, parsed stays false, and the block after the
        // handlers answers for this case and for the catch-all.
        parse_error = QvXmlParser::describe(e);
    } catch (...) {
        // Answered below as a request that does not parse, without a reason.
    }
    if (!parsed) {
        if (ts.is_tracing(1))
            ts.trace(1, "Exception thrown when Parsing %s",
                     TNAgent_AbstractOp::mask_passwords(request).c_str());
        return new TNAgent_Unknown(request, nullptr, parse_error);
    }
    if (!doc) {
        *status = TNA_E_BAD_REQUEST;
        ts.trace(1, "Did not get request_doc");
        return nullptr;
    }
    if (doc->has_no_root()) {
        *status = TNA_E_BAD_REQUEST;
        ts.trace(1, "Could not get root element");
        return nullptr;
    }
    const TNAgent_Op_Row *row = find(doc->get_root()->get_name());
    // The document is released to the maker in the same call. Until then the unique_ptr frees it
    // on the early returns above.
    if (row && row->make)
        return row->make(request, doc.release(), storage);
    return new TNAgent_Unknown(request, doc.release());
}

namespace {

// A UTF-16 text (the parser reads one by its byte order mark) as single
// bytes, each character above ASCII as '?': enough to find
// the root's name, which the requests that end the session spell in ASCII.
// Empty for a text in an 8-bit encoding.
std::string narrowed_utf16(const std::string &request)
{
    if (request.compare(0, 2, "\xFF\xFE") != 0 && request.compare(0, 2, "\xFE\xFF") != 0)
        return std::string();
    // Little-endian text has the low byte first: after the mark FF FE, the bytes 3C 00 45 00
    // become "<E". After FE FF the same characters are 00 3C 00 45.
    const bool little = request[0] == '\xFF';
    size_t at = 2;
    std::string narrow;
    narrow.reserve((request.size() - at) / 2);
    // Stops when fewer than two bytes are left, so an odd last byte is dropped.
    for (; at + 1 < request.size(); at += 2) {
        const unsigned char low = static_cast<unsigned char>(request[little ? at : at + 1]);
        const unsigned char high = static_cast<unsigned char>(request[little ? at + 1 : at]);
        // The high byte has to be tested: U+013C has the low byte 3C and would otherwise be taken
        // for a "<".
        narrow += high == 0 && low < 0x80 ? static_cast<char>(low) : '?';
    }
    return narrow;
}

} // namespace

// Finds the root element's name by scanning past the prolog. In "<?xml?><!--x--><EndView id="1"/>"
// the position goes from 0 to 7 to 15, and the name is read from 16 up to the space. An empty
// result means that no root tag was reached, and it matches no ending request.
std::string root_name(const std::string &text)
{
    static const char kSpace[] = " \t\r\n";
    const std::string narrow = narrowed_utf16(text);
    const std::string &request = narrow.empty() ? text : narrow;
    size_t at = request.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (;;) {
        at = request.find_first_not_of(kSpace, at);
        if (at == std::string::npos || request[at] != '<')
            return std::string();
        // The prolog: the declaration and processing instructions, comments
        // and a document type.
        const char *close = request.compare(at, 2, "<?") == 0      ? "?>"
                            : request.compare(at, 4, "<!--") == 0 ? "-->"
                            : request.compare(at, 2, "<!") == 0   ? ">"
                                                                   : nullptr;
        if (close == nullptr)
            break;
        // The search begins after the two opening characters, so the "?" of the opening "<?"
        // cannot also serve as part of the closing "?>".
        at = request.find(close, at + 2);
        if (at == std::string::npos)
            return std::string();
        at += std::char_traits<char>::length(close);
    }
    // A name that runs to the end of the text is taken as it stands. A namespace prefix would be
    // part of the name.
    size_t end = request.find_first_of(" \t\r\n/>", at + 1);
    return request.substr(at + 1, (end == std::string::npos ? request.size() : end) - at - 1);
}

const TNAgent_Op_Factory *factory()
{
    return &kFactory;
}

} // namespace TNAgent_Ops
