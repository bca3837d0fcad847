// Parser of client requests: SAX2 events build a QvXmlDoc element tree.
// Hardened: no validation, namespaces or schema; any document type
// declaration is refused ("DTDs not supported") and external entities
// resolve to nothing. A parser is used by one thread at a time; each thread
// builds its own.
#ifndef ODFS_XML_QV_XML_PARSER_H
#define ODFS_XML_QV_XML_PARSER_H

#include <memory>
#include <string>

#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XercesDefs.hpp>

#include "odfs/xml/qv_xml_doc.h"

XERCES_CPP_NAMESPACE_BEGIN
class InputSource;
class SAX2XMLReader;
XERCES_CPP_NAMESPACE_END

class QvSaxHandler;

class QvXmlParser {
public:
    // Character data that cannot be carried as UTF-8; raised at the
    // reader's position. A SAXParseException, so general handlers catch it.
    class QvXmlEncodingException : public XERCES_CPP_NAMESPACE::SAXParseException {
    public:
        QvXmlEncodingException(const XMLCh *message, const XERCES_CPP_NAMESPACE::Locator &locator)
            : SAXParseException(message, locator)
        {
        }
        // Raised where no locator is known: position 0, empty ids.
        explicit QvXmlEncodingException(const XMLCh *message)
            : SAXParseException(message, u"", u"", 0, 0)
        {
        }
    };

    // A request past one of the limits below, raised before the element
    // tree grows further; its message says which limit. A
    // SAXParseException, so general handlers catch it.
    class QvXmlLimitException : public XERCES_CPP_NAMESPACE::SAXParseException {
    public:
        QvXmlLimitException(const XMLCh *message, const std::string &text)
            : SAXParseException(message, u"", u"", 0, 0), text_(text)
        {
        }
        // The message as UTF-8, a line of its own.
        const std::string &text() const { return text_; }

    private:
        std::string text_;
    };

    // What one request may make the parser hold, far beyond any sane
    // request: elements and attributes of the tree (each costs about 100
    // bytes however short its text), the nesting depth, and the bytes of
    // the text read on without one event (the reader keeps a whole start
    // tag, attribute value, comment or name in memory, several times over).
    static constexpr size_t kMaxNodes = 1u << 20;
    static constexpr size_t kMaxDepth = 256;
    static constexpr size_t kMaxBytesWithoutEvent = 1u << 20;

    QvXmlParser();
    QvXmlParser(const QvXmlParser &) = delete;
    QvXmlParser &operator=(const QvXmlParser &) = delete;
    ~QvXmlParser();

    // Each returns the parsed document, which the caller then owns. A
    // malformed document or a DTD throws SAXParseException (or a subclass)
    // out of the call, a document past a limit QvXmlLimitException (the
    // bytes without an event are counted for parse_string only).
    std::unique_ptr<QvXmlDoc> parse_string(const std::string &text);
    std::unique_ptr<QvXmlDoc> parse_file(const std::string &path);
    std::unique_ptr<QvXmlDoc> parse_stdin();
    std::unique_ptr<QvXmlDoc> parse(const XERCES_CPP_NAMESPACE::InputSource &source);

    // Where and why a parse failed: "input line: %d col: %d\n" and the
    // exception's message as UTF-8.
    static std::string describe(const XERCES_CPP_NAMESPACE::SAXParseException &e);

private:
    XERCES_CPP_NAMESPACE::SAX2XMLReader *reader_ = nullptr;
    QvSaxHandler *handler_ = nullptr;
};

#endif
