// Request parser: a hardened SAX2 reader feeding QvSaxHandler.
#include "odfs/xml/qv_xml_parser.h"

#include <algorithm>
#include <cstring>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/StdInInputSource.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "odfs/xml/qv_xml_msg.h"
#include "qv_sax_handler.h"
#include "qv_xml_hardening.h"
#include "qv_xml_text.h"

XERCES_CPP_NAMESPACE_USE

namespace {

// A request text in memory, read as the reader asks for it. The reader holds
// whatever it reads until it can report it (a start tag with its
// attributes, a comment, a name): past kMaxBytesWithoutEvent without an
// event, the text ends for the reader, which then fails the parse, and the
// parser raises the limit.
class GuardedMemStream : public BinInputStream {
public:
    GuardedMemStream(const std::string &text, QvXmlProgress *progress, bool *tripped)
        : text_(text), progress_(progress), tripped_(tripped)
    {
    }
    XMLFilePos curPos() const override { return progress_->read; }
    XMLSize_t readBytes(XMLByte *const to_fill, const XMLSize_t max_to_read) override
    {
        if (progress_->read - progress_->at_event > QvXmlParser::kMaxBytesWithoutEvent) {
            // Whitespace around the document is skipped, never held, and
            // makes no event. Before the first other byte nothing is held
            // yet. When nothing but whitespace was read since the last event
            // and only whitespace remains, the text may as well end here:
            // what it would complete it cannot, and a whole document it
            // leaves whole.
            if (progress_->read <= text_.find_first_not_of(kSpace)) {
                progress_->at_event = progress_->read;
            } else {
                const size_t last = text_.find_last_not_of(kSpace);
                if (last == std::string::npos || last >= progress_->at_event)
                    *tripped_ = true;
                return 0;
            }
        }
        size_t n = std::min<size_t>(max_to_read, text_.size() - progress_->read);
        std::memcpy(to_fill, text_.data() + progress_->read, n);
        progress_->read += n;
        return n;
    }
    const XMLCh *getContentType() const override { return nullptr; }

private:
    static constexpr const char *kSpace = " \t\r\n";
    const std::string &text_;
    QvXmlProgress *progress_;
    bool *tripped_;
};

class GuardedMemSource : public InputSource {
public:
    GuardedMemSource(const std::string &text, QvXmlProgress *progress, bool *tripped)
        : InputSource(u"fakeId"), text_(text), progress_(progress), tripped_(tripped)
    {
    }
    BinInputStream *makeStream() const override { return new GuardedMemStream(text_, progress_, tripped_); }

private:
    const std::string &text_;
    QvXmlProgress *progress_;
    bool *tripped_;
};

} // namespace

QvXmlParser::QvXmlParser()
{
    std::unique_ptr<QvSaxHandler> handler(new QvSaxHandler());
    qv_xml_initialize();
    reader_ = XMLReaderFactory::createXMLReader();
    handler_ = handler.release();
    reader_->setFeature(XMLUni::fgSAX2CoreValidation, false);
    reader_->setFeature(XMLUni::fgSAX2CoreNameSpaces, false);
    reader_->setFeature(XMLUni::fgXercesSchema, false);
    reader_->setFeature(XMLUni::fgXercesSchemaFullChecking, false);
    reader_->setFeature(XMLUni::fgSAX2CoreNameSpacePrefixes, false);
    reader_->setEntityResolver(&QvXmlNoExternalEntities::instance());
    reader_->setDTDHandler(&QvXmlNoDTDs::instance());
    reader_->setContentHandler(handler_);
    reader_->setErrorHandler(handler_);
    reader_->setLexicalHandler(handler_);
    // Long text comes in pieces of this many characters, each an event, so
    // the reader never holds much of it.
    reader_->setInputBufferSize(64 * 1024);
}

QvXmlParser::~QvXmlParser()
{
    delete handler_;
    delete reader_;
}

std::unique_ptr<QvXmlDoc> QvXmlParser::parse(const InputSource &source)
{
    reader_->parse(source);
    if (reader_->getErrorCount() != 0 || handler_->state() != QvSaxHandler::STATE_AFTER) {
        if (IMSG_TRACING("qv_xml", 5))
            imsg_print_shared(IMSG_KIND_TRACE, "qv_xml", "%s\n", -1,
                              reader_->getErrorCount() != 0 ? "XML parser: non-zero error count"
                                                            : "Unexpected XML parser state");
    }
    return handler_->take_document();
}

std::unique_ptr<QvXmlDoc> QvXmlParser::parse_string(const std::string &text)
{
    QvXmlProgress progress;
    bool tripped = false;
    GuardedMemSource source(text, &progress, &tripped);
    handler_->set_progress(&progress);
    struct Unset {
        QvSaxHandler *handler;
        ~Unset() { handler->set_progress(nullptr); }
    } unset{handler_};
    std::unique_ptr<QvXmlDoc> doc;
    try {
        doc = parse(source);
    } catch (const SAXParseException &) {
        if (!tripped)
            throw;
    }
    if (tripped)
        qv_xml_raise_limit("it holds more than " + std::to_string(kMaxBytesWithoutEvent) +
                           " bytes in one tag, name, attribute value or comment");
    return doc;
}

std::unique_ptr<QvXmlDoc> QvXmlParser::parse_file(const std::string &path)
{
    qv_xml_u16string p;
    if (!qv_xml_utf8_to_xmlch(path.data(), path.size(), p)) {
        std::string m = qv_xml_format_message(_qv_xml_xml_msg_table_adr(),
                                              QV_XML_ROW_UNSUPPORTED_CHARS, "");
        qv_xml_u16string mw;
        qv_xml_utf8_to_xmlch(m.data(), m.size(), mw);
        throw QvXmlEncodingException(mw.c_str());
    }
    LocalFileInputSource source(p.c_str());
    return parse(source);
}

std::unique_ptr<QvXmlDoc> QvXmlParser::parse_stdin()
{
    StdInInputSource source;
    return parse(source);
}
