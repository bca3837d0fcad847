// Entity resolver and DTD handler of the request parser.
#include "qv_xml_hardening.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>

// Supplies two callbacks for the XML reader: one answers an entity look-up with a zero-length
// source, so parsing goes on, while the other stops the parse by throwing.
XERCES_CPP_NAMESPACE_USE

InputSource *QvXmlNoExternalEntities::resolveEntity(const XMLCh *const, const XMLCh *const)
{
    static const XMLByte empty[1] = {0};
    // A new object each time, because the parser deletes the source it is given; the static array
    // outlives it.
    return new MemBufInputSource(empty, 0, "fakeId");
}

QvXmlNoExternalEntities &QvXmlNoExternalEntities::instance()
{
    static QvXmlNoExternalEntities resolver;
    return resolver;
}

[[noreturn]] static void refuse_dtd()
{
    throw SAXParseException(u"DTDs not supported", u"empty-public-id", u"empty-system-id", 0, 0);
}

void QvXmlNoDTDs::notationDecl(const XMLCh *const, const XMLCh *const, const XMLCh *const)
{
    refuse_dtd();
}

void QvXmlNoDTDs::unparsedEntityDecl(const XMLCh *const, const XMLCh *const, const XMLCh *const,
                                     const XMLCh *const)
{
    refuse_dtd();
}

void QvXmlNoDTDs::resetDocType()
{
    refuse_dtd();
}

QvXmlNoDTDs &QvXmlNoDTDs::instance()
{
    static QvXmlNoDTDs handler;
    return handler;
}
