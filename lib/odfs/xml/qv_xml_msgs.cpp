// Catalogue of the XML wrapper (catalogue "xml_odfs", library qv_xml).
#include "odfs/xml/qv_xml_msg.h"

namespace {
const char *const fmts[] = {
    "Error: One or more characters in the following string is not supported by the server's "
    "operating system: \"%s\".\n",
    "The request is refused: %s.\n",
};
// Each id belongs to the format at the same position in fmts, so add to both arrays together; the
// assertion below compares only their lengths, not their order.
const uint16_t ids[] = {1, 2};
static_assert(sizeof fmts / sizeof fmts[0] == sizeof ids / sizeof ids[0], "one id a row");
const imsg_msg_table table = {"xml_odfs", "qv_xml", IMSG_COUNT_SET(2, 1), fmts, ids};
} // namespace

extern "C" const imsg_msg_table *_qv_xml_xml_msg_table_adr(void)
{
    return &table;
}
