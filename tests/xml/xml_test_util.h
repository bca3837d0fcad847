// Helpers of the XML wrapper's tests.
#ifndef TESTS_XML_XML_TEST_UTIL_H
#define TESTS_XML_XML_TEST_UTIL_H

#include <memory>
#include <sstream>
#include <string>

#include <xercesc/sax/SAXParseException.hpp>

#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"
#include "odfs/xml/qv_xml_parser.h"

namespace xml_test {

inline std::unique_ptr<QvXmlDoc> parse(const std::string &text)
{
    QvXmlParser parser;
    return parser.parse_string(text);
}

// A UTF-8 copy of a library text (ASCII messages and ids only).
inline std::string narrow(const XMLCh *s)
{
    std::string out;
    for (; s && *s; s++)
        out += static_cast<char>(*s < 0x80 ? *s : '?');
    return out;
}

// The message of the SAXParseException a parse of `text` throws; "" when it
// parses.
inline std::string parse_error(const std::string &text)
{
    try {
        parse(text);
    } catch (const XERCES_CPP_NAMESPACE::SAXParseException &e) {
        return narrow(e.getMessage());
    }
    return "";
}

// qv_xml_write_element into a string.
inline std::string written(const QvXmlElem *e)
{
    std::ostringstream out;
    qv_xml_write_element(out, e);
    return out.str();
}

} // namespace xml_test

#endif
