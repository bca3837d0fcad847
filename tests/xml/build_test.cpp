// The reply builder: the serialised bytes, the cursor rules, and the
// statuses of steps the DOM refuses or text it cannot carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml_test_util.h"

namespace {

const char decl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";

TEST(XmlBuild, SerialisesUtf8WithDeclaration)
{
    QvXmlDoc doc;
    ASSERT_EQ(doc.create_document("reply"), 0);
    EXPECT_EQ(doc.set_attribute_int("status-code", -20057), 0);
    EXPECT_EQ(doc.set_attribute("v", "a\"<&>"), 0);
    EXPECT_EQ(doc.add_text_element("msg", "a<b>&c \xC3\xA9\xF0\x9F\x98\x80"), 0);
    // add_text_element leaves the cursor where it was: this lands on reply.
    EXPECT_EQ(doc.set_attribute("after", "1"), 0);
    EXPECT_EQ(doc.start_element("list"), 0);
    EXPECT_EQ(doc.add_text_element("i", "1"), 0);
    EXPECT_EQ(doc.add_text_element("i", ""), 0); // an empty text node: open and close tags
    doc.end_element();
    doc.end_element(); // at the root already: stays there
    EXPECT_EQ(doc.add_text("tail"), 0);
    std::string out;
    ASSERT_EQ(doc.serialize(out), 0);
    EXPECT_EQ(out, std::string(decl) +
                       "<reply after=\"1\" status-code=\"-20057\" v=\"a&quot;&lt;&amp;>\">"
                       "<msg>a&lt;b&gt;&amp;c \xC3\xA9\xF0\x9F\x98\x80</msg>"
                       "<list><i>1</i><i></i></list>tail</reply>");
}

TEST(XmlBuild, ReplyParsesBackToTheSameText)
{
    const std::string text = "line1\r\n\tline2\r \xE2\x82\xAC\xF0\x9F\x98\x80 <&> \"'";
    QvXmlDoc doc;
    ASSERT_EQ(doc.create_document("r"), 0);
    ASSERT_EQ(doc.set_attribute("a", text), 0);
    ASSERT_EQ(doc.add_text_element("t", text), 0);
    std::string out;
    ASSERT_EQ(doc.serialize(out), 0);
    auto back = xml_test::parse(out);
    EXPECT_EQ(back->get_root()->get_attribute("a"), text);
    EXPECT_EQ(qv_xml_get_child_text(back->get_root(), "t"), text);
}

TEST(XmlBuild, TextThatCannotBeEncodedFailsWithoutHarm)
{
    const std::vector<std::string> bad = {
        "\xFF",
        "a\x80",
        "\xC0\x80",             // overlong NUL
        "\xE0\x80\xAF",         // overlong "/"
        "\xED\xA0\x80",         // a surrogate
        "\xF4\x90\x80\x80",     // past U+10FFFF
        "\xF8\x88\x80\x80\x80", // five bytes
        "\xE2\x82",             // cut short
        "\xF0\x9F\x98",
        "a\x01" "b",            // controls XML cannot carry
        "\x1F",
        std::string("a\0b", 3),
        "\xEF\xBF\xBE",         // U+FFFE
    };
    for (const std::string &t : bad) {
        QvXmlDoc doc;
        ASSERT_EQ(doc.create_document("r"), 0);
        EXPECT_EQ(doc.add_text(t), QV_XML_ST_BAD_TEXT);
        EXPECT_EQ(doc.set_attribute("a", t), QV_XML_ST_BAD_TEXT);
        EXPECT_EQ(doc.add_text_element("e", t), QV_XML_ST_BAD_TEXT);
        EXPECT_EQ(doc.start_element("x" + t), QV_XML_ST_BAD_TEXT);
        EXPECT_EQ(QvXmlDoc().create_document(t), QV_XML_ST_BAD_TEXT);
        // The document is still whole: the failed text element is empty
        // and the cursor is back on the root.
        EXPECT_EQ(doc.add_text("ok"), 0);
        std::string out;
        ASSERT_EQ(doc.serialize(out), 0);
        EXPECT_EQ(out, std::string(decl) + "<r><e/>ok</r>");
    }
    const std::vector<std::string> good = {
        "\t\n\r", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
        "\xEF\xBF\xBD", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",
    };
    for (const std::string &t : good) {
        QvXmlDoc doc;
        ASSERT_EQ(doc.create_document("r"), 0);
        EXPECT_EQ(doc.add_text(t), 0);
        std::string out;
        EXPECT_EQ(doc.serialize(out), 0);
    }
}

TEST(XmlBuild, DomRefusalsAreStatuses)
{
    QvXmlDoc doc;
    EXPECT_EQ(doc.create_document("1bad"), QV_XML_ST_DOM_ERROR);
    EXPECT_EQ(doc.create_document("has space"), QV_XML_ST_DOM_ERROR);
    // Nothing built yet: every step fails, none crashes.
    std::string out = "stale";
    EXPECT_EQ(doc.start_element("a"), QV_XML_ST_DOM_ERROR);
    EXPECT_EQ(doc.set_attribute("a", "b"), QV_XML_ST_DOM_ERROR);
    EXPECT_EQ(doc.add_text("a"), QV_XML_ST_DOM_ERROR);
    doc.end_element();
    EXPECT_EQ(doc.serialize(out), QV_XML_ST_DOM_ERROR);
    EXPECT_EQ(out, "");

    ASSERT_EQ(doc.create_document("r"), 0);
    EXPECT_EQ(doc.start_element("a b"), QV_XML_ST_DOM_ERROR);
    EXPECT_EQ(doc.add_text_element("<x>", "t"), QV_XML_ST_DOM_ERROR);
    EXPECT_EQ(doc.set_attribute("", "v"), QV_XML_ST_DOM_ERROR);
    EXPECT_EQ(doc.set_attribute("a=", "v"), QV_XML_ST_DOM_ERROR);
    EXPECT_EQ(doc.add_text("still r"), 0);
    ASSERT_EQ(doc.serialize(out), 0);
    EXPECT_EQ(out, std::string(decl) + "<r>still r</r>");

    // A second document replaces the first.
    ASSERT_EQ(doc.create_document("s"), 0);
    ASSERT_EQ(doc.serialize(out), 0);
    EXPECT_EQ(out, std::string(decl) + "<s/>");
}

TEST(XmlBuild, LargeReplyIsWhole)
{
    QvXmlDoc doc;
    ASSERT_EQ(doc.create_document("r"), 0);
    std::string expected = std::string(decl) + "<r>";
    for (int i = 0; i < 5000; i++) {
        std::string v = std::to_string(i);
        ASSERT_EQ(doc.add_text_element("i", v), 0);
        expected += "<i>" + v + "</i>";
    }
    expected += "</r>";
    std::string out;
    ASSERT_EQ(doc.serialize(out), 0);
    EXPECT_EQ(out, expected);
}

} // namespace
