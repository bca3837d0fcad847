// SAX2 events of a request parse, building a QvXmlDoc element tree.
#ifndef ODFS_XML_QV_SAX_HANDLER_H
#define ODFS_XML_QV_SAX_HANDLER_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <xercesc/sax2/DefaultHandler.hpp>

#include "odfs/xml/qv_xml_doc.h"

// How far the reader has read the text, where it was at the last event,
// and the runs of whitespace never handed to it (where each begins in the
// text, and its length), in the order of the text.
struct QvXmlProgress {
    size_t read = 0;
    size_t at_event = 0;
    std::vector<std::pair<size_t, size_t>> skipped;
};

// Raises QvXmlParser::QvXmlLimitException with the catalogue's refusal and
// what passed the limit.
[[noreturn]] void qv_xml_raise_limit(const std::string &what);

class QvSaxHandler : public XERCES_CPP_NAMESPACE::DefaultHandler {
public:
    enum { STATE_BEFORE = 0, STATE_INSIDE = 1, STATE_AFTER = 2 };

    void setDocumentLocator(const XERCES_CPP_NAMESPACE::Locator *const locator) override;
    void startDocument() override;
    void endDocument() override;
    void startElement(const XMLCh *const uri, const XMLCh *const localname,
                      const XMLCh *const qname,
                      const XERCES_CPP_NAMESPACE::Attributes &attrs) override;
    void endElement(const XMLCh *const uri, const XMLCh *const localname,
                    const XMLCh *const qname) override;
    void characters(const XMLCh *const chars, const XMLSize_t length) override;
    void ignorableWhitespace(const XMLCh *const chars, const XMLSize_t length) override;
    void processingInstruction(const XMLCh *const target, const XMLCh *const data) override;
    void comment(const XMLCh *const chars, const XMLSize_t length) override;
    void startCDATA() override;
    void endCDATA() override;
    void warning(const XERCES_CPP_NAMESPACE::SAXParseException &e) override;
    void error(const XERCES_CPP_NAMESPACE::SAXParseException &e) override;
    void fatalError(const XERCES_CPP_NAMESPACE::SAXParseException &e) override;

    // "input line: %d col: %d\n" and the exception's message.
    static std::string format_exception(const XERCES_CPP_NAMESPACE::SAXParseException &e);

    int state() const { return state_; }
    // The progress an event marks (null: none is kept).
    void set_progress(QvXmlProgress *progress) { progress_ = progress; }
    QvXmlDoc *document() const { return document_.get(); }
    // The document built so far; the caller owns it and the slot is empty.
    std::unique_ptr<QvXmlDoc> take_document() { return std::move(document_); }

private:
    std::string to_utf8(const XMLCh *text, size_t length);
    [[noreturn]] void raise_encoding_error(const XMLCh *text, size_t length);
    void note_event()
    {
        if (progress_)
            progress_->at_event = progress_->read;
    }

    QvXmlProgress *progress_ = nullptr;
    // Elements and attributes of the document so far, and the open elements.
    size_t nodes_ = 0;
    size_t depth_ = 0;

    std::unique_ptr<QvXmlDoc> document_;
    int state_ = STATE_BEFORE;
    const XERCES_CPP_NAMESPACE::Locator *locator_ = nullptr;
    // The reader may hand character data over in pieces; a high surrogate
    // that ends one piece waits here for its low half.
    XMLCh pending_high_ = 0;
};

#endif
