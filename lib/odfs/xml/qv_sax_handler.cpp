// SAX2 events of a request parse. Checks of the event order are traces
// only: none of them stops a parse, and none may end the process on
// outside input.
#include "qv_sax_handler.h"

#include <cstdio>

#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/util/XMLString.hpp>

#include "ks/imsg.h"
#include "odfs/xml/qv_xml_elem.h"
#include "odfs/xml/qv_xml_msg.h"
#include "odfs/xml/qv_xml_parser.h"
#include "qv_xml_text.h"

// Builds a QvXmlDoc tree from the parser's events, with names and text turned into UTF-8.
// startElement adds an element and makes it current, characters appends to the current one, and
// endElement climbs back to its parent. A high surrogate at the end of one piece of text is
// carried in pending_high_ to the next, so events that follow have to deal with it. Text that
// cannot be encoded and documents over the limits end the parse with an exception, while an event
// out of place is only traced.
XERCES_CPP_NAMESPACE_USE

static const char subsys[] = "qv_xml";

// The level is tested here, but the caller has already built its detail by then. Callers with a
// costly detail therefore test IMSG_TRACING themselves first.
static void trace(const char *what, const std::string &detail = std::string())
{
    if (IMSG_TRACING(subsys, 5))
        imsg_print_shared(IMSG_KIND_TRACE, subsys, "%s%s\n", -1, what, detail.c_str());
}

void QvSaxHandler::setDocumentLocator(const Locator *const locator)
{
    // Borrowed from the parser and never freed here; raise_encoding_error reads the position from
    // it.
    locator_ = locator;
}

// Resets the counters and the waiting surrogate, so nothing from an earlier parse counts against
// this one. A tree that take_document() did not collect is destroyed here.
void QvSaxHandler::startDocument()
{
    state_ = STATE_INSIDE;
    pending_high_ = 0;
    nodes_ = 0;
    depth_ = 0;
    document_.reset(new QvXmlDoc());
}

void QvSaxHandler::endDocument()
{
    // A high surrogate still waiting has no text left that could complete it. With no further text
    // to show, the message holds a single '?' for it.
    if (pending_high_)
        raise_encoding_error(nullptr, 0);
    state_ = STATE_AFTER;
}

// A lossy UTF-8 form for messages: unpaired surrogates become '?'.
static std::string lossy_utf8(XMLCh pending, const XMLCh *text, size_t length)
{
    std::string out;
    if (pending)
        out += '?';
    for (size_t i = 0; i < length; i++) {
        XMLCh c = text[i];
        bool high = c >= 0xD800 && c <= 0xDBFF;
        // The bound is tested before text[i + 1] is read. For example, D83D DE00 is converted as
        // one pair and the loop skips its low half, while D83D 0041 gives "?A".
        bool low_next = i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
        if (high && low_next) {
            qv_xml_xmlch_to_utf8(text + i, 2, out);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out += '?';
        } else {
            qv_xml_xmlch_to_utf8(text + i, 1, out);
        }
    }
    return out;
}

void QvSaxHandler::raise_encoding_error(const XMLCh *text, size_t length)
{
    // The message must be built before pending_high_ is cleared, since the waiting surrogate is
    // shown as its leading '?'.
    std::string message = qv_xml_format_message(_qv_xml_xml_msg_table_adr(),
                                                QV_XML_ROW_UNSUPPORTED_CHARS,
                                                lossy_utf8(pending_high_, text, length).c_str());
    pending_high_ = 0;
    qv_xml_u16string m;
    if (!qv_xml_utf8_to_xmlch(message.data(), message.size(), m))
        m = u"unsupported characters";
    // With a locator the exception also carries the position in the input.
    if (locator_)
        throw QvXmlParser::QvXmlEncodingException(m.c_str(), *locator_);
    throw QvXmlParser::QvXmlEncodingException(m.c_str());
}

void qv_xml_raise_limit(const std::string &what)
{
    std::string message =
        qv_xml_format_message(_qv_xml_xml_msg_table_adr(), QV_XML_ROW_REQUEST_REFUSED, what.c_str());
    qv_xml_u16string m;
    if (!qv_xml_utf8_to_xmlch(message.data(), message.size(), m))
        m = u"The request is refused";
    // Carries the message twice: as UTF-16 for the exception and as the UTF-8 it was made from.
    throw QvXmlParser::QvXmlLimitException(m.c_str(), message);
}

// For names and attribute values, which arrive whole. A surrogate still waiting here belongs to
// earlier text that a tag has cut off, so it is an error and is never joined to this text.
std::string QvSaxHandler::to_utf8(const XMLCh *text, size_t length)
{
    std::string out;
    if (pending_high_)
        raise_encoding_error(text, length);
    if (!qv_xml_xmlch_to_utf8(text, length, out))
        raise_encoding_error(text, length);
    return out;
}

void QvSaxHandler::startElement(const XMLCh *const, const XMLCh *const, const XMLCh *const qname,
                                const Attributes &attrs)
{
    if (state_ != STATE_INSIDE || !document_) {
        trace("Unexpected XML parser state");
        return;
    }
    note_event();
    // Refused before the tree grows: a tree node costs far more than the
    // few bytes of text that make an empty element or attribute.
    XMLSize_t n = attrs.getLength();
    // The element counts as one node beside its n attributes. With 3 nodes left, an element with 2
    // attributes passes and one with 3 is refused. Since nodes_ never passes kMaxNodes, the
    // subtraction cannot wrap.
    if (n + 1 > QvXmlParser::kMaxNodes - nodes_)
        qv_xml_raise_limit("it holds more than " + std::to_string(QvXmlParser::kMaxNodes) +
                           " elements and attributes");
    // depth_ counts the elements already open, so kMaxDepth levels are accepted and the next one
    // is refused.
    if (depth_ >= QvXmlParser::kMaxDepth)
        qv_xml_raise_limit("its elements nest deeper than " + std::to_string(QvXmlParser::kMaxDepth) + " levels");
    nodes_ += n + 1;
    depth_++;
    // Converted before add_child, so a name that cannot be encoded adds no element.
    std::string name = to_utf8(qname, XMLString::stringLen(qname));
    QvXmlElem *e = document_->add_child(name);
    for (XMLSize_t i = 0; i < n; i++) {
        const XMLCh *an = attrs.getQName(i);
        const XMLCh *av = attrs.getValue(i);
        e->add_attribute(to_utf8(an, XMLString::stringLen(an)),
                         to_utf8(av, XMLString::stringLen(av)));
    }
}

void QvSaxHandler::endElement(const XMLCh *const, const XMLCh *const, const XMLCh *const qname)
{
    note_event();
    if (depth_ > 0)
        depth_--;
    // Checked here because the conversion of the name below, which would also notice it, runs only
    // while tracing.
    if (pending_high_)
        raise_encoding_error(nullptr, 0);
    if (!document_ || !document_->get_current()) {
        trace("Unexpected XML parser state");
        return;
    }
    if (IMSG_TRACING(subsys, 5)) {
        std::string name = to_utf8(qname, XMLString::stringLen(qname));
        if (name != document_->get_current()->get_name())
            trace("XML parse error: end tag does not match ", name);
    }
    // Climbs even when the names differ; the mismatch is only traced.
    document_->up();
}

// Text may come in pieces split inside a surrogate pair. If "a" D83D is followed by DE00 "b", the
// first call appends "a" and keeps D83D; the second joins the pair, then appends its character and
// "b".
void QvSaxHandler::characters(const XMLCh *const chars, const XMLSize_t length)
{
    note_event();
    if (length == 0)
        return;
    std::string text;
    size_t n = length;
    const XMLCh *p = chars;
    if (pending_high_) {
        // p[0] exists because empty pieces have already returned, leaving the surrogate waiting
        // for the next one.
        if (p[0] < 0xDC00 || p[0] > 0xDFFF)
            raise_encoding_error(chars, length);
        XMLCh pair[2] = {pending_high_, p[0]};
        pending_high_ = 0;
        qv_xml_xmlch_to_utf8(pair, 2, text);
        p++, n--;
    }
    // n may be 0 by now, when the piece held only the low half. Only the last unit is held back,
    // as only it can have its partner in the next piece.
    if (n > 0 && p[n - 1] >= 0xD800 && p[n - 1] <= 0xDBFF) {
        pending_high_ = p[n - 1];
        n--;
    }
    if (!qv_xml_xmlch_to_utf8(p, n, text))
        raise_encoding_error(chars, length);
    // Looked up after the conversion, so text that cannot be encoded raises even where there is no
    // element to receive it.
    QvXmlElem *current = document_ ? document_->get_current() : nullptr;
    if (state_ != STATE_INSIDE || !current) {
        trace("Unexpected XML parser state");
        return;
    }
    current->append_text(text);
}

void QvSaxHandler::ignorableWhitespace(const XMLCh *const, const XMLSize_t)
{
    note_event();
}

void QvSaxHandler::processingInstruction(const XMLCh *const, const XMLCh *const)
{
    note_event();
    trace("XML parse error: unexpected processing instruction");
}

void QvSaxHandler::comment(const XMLCh *const, const XMLSize_t)
{
    note_event();
}

// The section's text comes through characters() like other text, so the tree does not show where
// it began or ended.
void QvSaxHandler::startCDATA()
{
    note_event();
}

void QvSaxHandler::endCDATA()
{
    note_event();
}

// The test spares formatting the exception when nothing would be traced.
void QvSaxHandler::warning(const SAXParseException &e)
{
    if (IMSG_TRACING(subsys, 5))
        trace("XML parse warning: ", format_exception(e));
}

// Returning lets the parse go on after a recoverable error.
void QvSaxHandler::error(const SAXParseException &e)
{
    if (IMSG_TRACING(subsys, 5))
        trace("XML parse error: ", format_exception(e));
}

// Throwing is what ends the parse; the copy carries the message and position to whoever started
// it.
void QvSaxHandler::fatalError(const SAXParseException &e)
{
    throw SAXParseException(e);
}

std::string QvSaxHandler::format_exception(const SAXParseException &e)
{
    char head[96];
    std::snprintf(head, sizeof head, "input line: %d col: %d\n",
                  static_cast<int>(e.getLineNumber()), static_cast<int>(e.getColumnNumber()));
    std::string out = head;
    const XMLCh *m = e.getMessage();
    // The lossy form is used so that reporting one error cannot raise another. A null message adds
    // nothing after the position.
    out += lossy_utf8(0, m, m ? XMLString::stringLen(m) : 0);
    return out;
}
