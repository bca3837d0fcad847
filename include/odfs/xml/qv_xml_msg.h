// Message catalogue and version line of the XML wrapper.
#ifndef ODFS_XML_QV_XML_MSG_H
#define ODFS_XML_QV_XML_MSG_H

#include <stddef.h>

#include <string>

#include "korvid_export.h"
#include "ks/imsg.h"

// Rows of the catalogue.
enum {
    QV_XML_ROW_UNSUPPORTED_CHARS = 0, // "%s": text the system cannot carry
    QV_XML_ROW_REQUEST_REFUSED = 1,   // "%s": the parse limit the request passed
};

extern "C" KORVID_EXPORT const imsg_msg_table *_qv_xml_xml_msg_table_adr(void);

// A catalogue row formatted with its arguments; a row that cannot be loaded
// or a text too long gives an "Internal error: ..." line instead.
std::string qv_xml_format_message(const imsg_msg_table *catalogue, int index, ...);

// The version line "%-*s %s (%s)\n" (width 33) on standard output, or into a
// buffer (returns the length of the line, as snprintf).
void qv_xml_print_version(void);
int qv_xml_sprint_version(char *buffer, size_t size);

#endif
