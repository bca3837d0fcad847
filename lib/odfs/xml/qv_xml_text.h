// The XML library's edge: its one-time initialisation and the conversion of
// text between UTF-8 (our side) and the library's UTF-16 characters.
#ifndef ODFS_XML_QV_XML_TEXT_H
#define ODFS_XML_QV_XML_TEXT_H

#include <stddef.h>

#include <string>

#include <xercesc/util/XercesDefs.hpp>

using qv_xml_u16string = std::basic_string<XMLCh>;

// Initialises the XML library once per process, whichever thread comes
// first; it is never terminated (parsers and documents may live until exit).
void qv_xml_initialize();

// Strict UTF-8 to UTF-16: false for malformed UTF-8 (overlong forms,
// surrogates, values past U+10FFFF, cut sequences) and for characters that
// XML 1.0 cannot carry (NUL and the other controls but tab, line feed and
// carriage return; U+FFFE, U+FFFF). `out` is replaced.
bool qv_xml_utf8_to_xmlch(const char *text, size_t length, qv_xml_u16string &out);
// UTF-16 to UTF-8, appended to `out`; false for an unpaired surrogate.
bool qv_xml_xmlch_to_utf8(const XMLCh *text, size_t length, std::string &out);
// The same over a zero-terminated text.
bool qv_xml_xmlch_to_utf8(const XMLCh *text, std::string &out);

#endif
