// Request parser: a hardened SAX2 reader feeding QvSaxHandler.
#include "odfs/xml/qv_xml_parser.h"

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/StdInInputSource.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "odfs/xml/qv_xml_msg.h"
#include "qv_sax_handler.h"
#include "qv_xml_hardening.h"
#include "qv_xml_text.h"

XERCES_CPP_NAMESPACE_USE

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
    MemBufInputSource source(reinterpret_cast<const XMLByte *>(text.data()), text.size(),
                             "fakeId");
    return parse(source);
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
