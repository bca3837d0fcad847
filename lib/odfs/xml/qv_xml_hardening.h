// Hardening of the request parser: external entities resolve to nothing and
// any document type declaration is refused. One process-wide instance each.
#ifndef ODFS_XML_QV_XML_HARDENING_H
#define ODFS_XML_QV_XML_HARDENING_H

#include <xercesc/sax/DTDHandler.hpp>
#include <xercesc/sax/EntityResolver.hpp>

class QvXmlNoExternalEntities : public XERCES_CPP_NAMESPACE::EntityResolver {
public:
    // An empty in-memory source for every entity, so no file or network
    // access happens.
    XERCES_CPP_NAMESPACE::InputSource *resolveEntity(const XMLCh *const public_id,
                                                     const XMLCh *const system_id) override;
    static QvXmlNoExternalEntities &instance();
};

class QvXmlNoDTDs : public XERCES_CPP_NAMESPACE::DTDHandler {
public:
    // Each throws SAXParseException "DTDs not supported". The reader calls
    // resetDocType as soon as it meets "<!DOCTYPE", before any declaration
    // of the internal or external subset is read, so no entity of a DTD is
    // ever expanded.
    void notationDecl(const XMLCh *const name, const XMLCh *const public_id,
                      const XMLCh *const system_id) override;
    void unparsedEntityDecl(const XMLCh *const name, const XMLCh *const public_id,
                            const XMLCh *const system_id, const XMLCh *const notation_name) override;
    void resetDocType() override;
    static QvXmlNoDTDs &instance();
};

#endif
