// The wrapper's catalogue, message formatting and version line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "odfs/xml/qv_xml_msg.h"

namespace {

// Checks the message table, the text that formatting makes from its rows, and the version line.
// Formatting picks a row by index and inserts the argument; when that cannot be done, the result
// is an internal error text naming the row.
TEST(XmlMsg, CatalogueRecord)
{
    const imsg_msg_table *t = _qv_xml_xml_msg_table_adr();
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->catalog, "xml_odfs");
    EXPECT_STREQ(t->subsystem, "qv_xml");
    EXPECT_EQ(IMSG_TABLE_ROWS(t), 2);
}

TEST(XmlMsg, FormatMessage)
{
    const imsg_msg_table *t = _qv_xml_xml_msg_table_adr();
    EXPECT_EQ(qv_xml_format_message(t, QV_XML_ROW_UNSUPPORTED_CHARS, "na\xC3\xAFve"),
              "Error: One or more characters in the following string is not supported by the "
              "server's operating system: \"na\xC3\xAFve\".\n");
    EXPECT_EQ(qv_xml_format_message(t, QV_XML_ROW_REQUEST_REFUSED, "it is too large"),
              "The request is refused: it is too large.\n");
    // The table has two rows, so index 7 lies past its end and the argument is not used.
    EXPECT_EQ(qv_xml_format_message(t, 7, "x"), "Internal error: could not load message 7");
    // An oversized argument gives the error text, not a truncated message.
    std::string huge(153600, 'x');
    EXPECT_EQ(qv_xml_format_message(t, 0, huge.c_str()), "Internal error: message 0 is too long");
}

TEST(XmlMsg, VersionLine)
{
    char buf[128];
    int n = qv_xml_sprint_version(buf, sizeof buf);
    // The count leaves out the terminating null, as with sprintf.
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
    EXPECT_EQ(std::string(buf), "libkorvidqvxml                    9.0.1.5 (Mon Oct 15 23:01:58 2018)\n");
    testing::internal::CaptureStdout();
    qv_xml_print_version();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), buf);
}

} // namespace
