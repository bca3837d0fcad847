// Fuzz target: a client request parsed into the element tree. A parse either
// builds a tree or throws a parse exception; a tree can be written as text,
// consumed with take_child, and its root's name, text and attribute values
// answered in a reply that serialises and parses back to the same values.
#include <cstdlib>
#include <sstream>
#include <string>

#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"
#include "odfs/xml/qv_xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::unique_ptr<QvXmlDoc> doc;
    try {
        QvXmlParser parser;
        doc = parser.parse_string(text);
    } catch (const XERCES_CPP_NAMESPACE::SAXParseException &) {
        return 0;
    } catch (const XERCES_CPP_NAMESPACE::XMLException &) {
        return 0;
    }
    if (!doc || !doc->get_root())
        std::abort(); // a parse that returns has a root
    QvXmlElem *root = doc->get_root();
    std::ostringstream written;
    qv_xml_write_element(written, root);

    // Element names and text came out of a well-formed document, so the
    // builder takes them and the reply carries them unchanged.
    QvXmlDoc reply;
    if (reply.create_document("Reply") != 0 || reply.start_element(root->get_name()) != 0 ||
        reply.set_attribute("name", root->get_name()) != 0 || reply.add_text(root->get_text()) != 0)
        std::abort();
    for (QvXmlAttr *a : root->get_attributes())
        if (reply.add_text_element("attr", a->value) != 0)
            std::abort();
    std::string out;
    if (reply.serialize(out) != 0)
        std::abort();
    std::unique_ptr<QvXmlDoc> back;
    try {
        QvXmlParser parser;
        back = parser.parse_string(out);
    } catch (const XERCES_CPP_NAMESPACE::SAXParseException &) {
        std::abort();
    }
    QvXmlElem *r = back->get_root()->take_child(root->get_name());
    if (!r || r->get_attribute("name") != root->get_name())
        std::abort();
    std::string texts = r->get_text();
    for (QvXmlAttr *a : root->get_attributes())
        if (qv_xml_get_child_text(r, "attr") != a->value)
            std::abort();
    if (texts != root->get_text())
        std::abort();

    while (!root->get_children().empty())
        root->take_child(root->get_children().front()->get_name());
    return 0;
}
