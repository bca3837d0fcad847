// Request parsing: the element tree, text as UTF-8, malformed input, and the
// hardening against document type declarations and external entities.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/XMLException.hpp>

#include "qv_sax_handler.h"
#include "qv_xml_hardening.h"
#include "support/test_support.h"
#include "xml_test_util.h"

using xml_test::parse;
using xml_test::parse_error;

namespace {

TEST(XmlParse, TreeHoldsNamesTextAndAttributesInOrder)
{
    auto doc = parse("<a x=\"1\" z=\"\" y=\"2\">\n  <b>t</b>\n  <b>u</b>\n</a>");
    ASSERT_TRUE(doc);
    QvXmlElem *a = doc->get_root();
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(doc->has_no_root());
    EXPECT_TRUE(a->is_root());
    EXPECT_EQ(a->get_name(), "a");
    // Whitespace between the children is the parent's text.
    EXPECT_EQ(a->get_text(), "\n  \n  \n");
    ASSERT_EQ(a->get_attributes().size(), 3u);
    EXPECT_EQ(a->get_attributes()[0]->name, "x");
    EXPECT_EQ(a->get_attributes()[1]->name, "z");
    EXPECT_EQ(a->get_attributes()[2]->name, "y");
    EXPECT_EQ(a->get_attribute("y"), "2");
    EXPECT_EQ(a->get_attribute("z"), "");
    EXPECT_TRUE(a->has_attribute("z"));
    EXPECT_EQ(a->get_attribute("absent"), "");
    EXPECT_FALSE(a->has_attribute("absent"));
    ASSERT_EQ(a->get_children().size(), 2u);
    EXPECT_EQ(a->get_children()[0]->get_parent(), a);
    EXPECT_EQ(a->get_children()[1]->get_text(), "u");
}

TEST(XmlParse, TakeChildConsumesInDocumentOrder)
{
    auto doc = parse("<a x=\"1\"><b>t</b><c/><b>u</b></a>");
    QvXmlElem *a = doc->get_root();
    QvXmlElem *first = a->take_child("b");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->get_text(), "t");
    QvXmlElem *second = a->take_child("b");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->get_text(), "u");
    EXPECT_EQ(a->take_child("b"), nullptr);
    EXPECT_EQ(a->take_child("B"), nullptr); // exact, case-sensitive
    ASSERT_EQ(a->get_children().size(), 1u);
    EXPECT_EQ(a->get_children()[0]->get_name(), "c");
    EXPECT_EQ(qv_xml_get_child_text(a, "c"), "");
    EXPECT_TRUE(a->get_children().empty());
    EXPECT_FALSE(qv_xml_has_child(a, "c"));
    // The taken children still belong to the tree: deleting a taken child
    // unlinks it, and the document deletes the rest (ASan checks both).
    delete first;
    doc.reset();
}

TEST(XmlParse, QualifiedNamesAreKeptAsWritten)
{
    auto doc = parse("<p:a xmlns:p=\"urn:x\" p:k=\"v\"><p:b/></p:a>");
    QvXmlElem *a = doc->get_root();
    EXPECT_EQ(a->get_name(), "p:a");
    ASSERT_EQ(a->get_attributes().size(), 2u);
    EXPECT_EQ(a->get_attributes()[0]->name, "xmlns:p");
    EXPECT_EQ(a->get_attribute("p:k"), "v");
    EXPECT_NE(a->take_child("p:b"), nullptr);
}

TEST(XmlParse, TextArrivesAsUtf8WhateverTheLocale)
{
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    const std::string text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xE4\xB8\xAD";
    auto doc = parse("<a k=\"" + text + "\">" + text + "<b>&#xE9;&#x1F600;&lt;&amp;</b></a>");
    QvXmlElem *a = doc->get_root();
    EXPECT_EQ(a->get_text(), text);
    EXPECT_EQ(a->get_attribute("k"), text);
    EXPECT_EQ(qv_xml_get_child_text(a, "b"), "\xC3\xA9\xF0\x9F\x98\x80<&");
    // A declared encoding is honoured and converted to UTF-8.
    auto latin = parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>");
    EXPECT_EQ(latin->get_root()->get_text(), "caf\xC3\xA9");
}

TEST(XmlParse, CdataCommentsAndProcessingInstructions)
{
    auto doc = parse("<?xml version=\"1.0\"?><?app x?><a>1<!-- c --><![CDATA[<&>]]><?pi y?>2</a>");
    EXPECT_EQ(doc->get_root()->get_text(), "1<&>2");
}

TEST(XmlParse, MalformedInputThrows)
{
    const std::vector<std::string> cases = {
        "",
        "text",
        "<a>",
        "<a></b>",
        "<a/><b/>",
        "<a x=\"1\" x=\"2\"/>",
        "<a>&undefined;</a>",
        "<a>&#0;</a>",
        "<a>\xFF</a>",
        "<a>\xC0\x80</a>",
        "<a>\xED\xA0\x80</a>",
        std::string("<a>\0</a>", 8),
    };
    for (const std::string &c : cases)
        EXPECT_NE(parse_error(c), "") << "input: " << c;
}

TEST(XmlParse, FailedParseLeavesParserUsable)
{
    QvXmlParser parser;
    EXPECT_THROW(parser.parse_string("<a><b></a>"), XERCES_CPP_NAMESPACE::SAXParseException);
    auto doc = parser.parse_string("<c>1</c>");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->get_root()->get_name(), "c");
    auto again = parser.parse_string("<d/>");
    EXPECT_EQ(again->get_root()->get_name(), "d");
    EXPECT_EQ(doc->get_root()->get_name(), "c");
}

TEST(XmlParse, AnyDocumentTypeDeclarationIsRefused)
{
    std::string dir = korvid_test::make_temp_dir("xml_dtd");
    korvid_test::write_file(dir + "/ext.dtd", "<!ENTITY e \"external\">");
    const std::vector<std::string> cases = {
        "<!DOCTYPE a><a/>",
        // An entity bomb: refused before a single entity is declared.
        "<!DOCTYPE a [<!ENTITY l0 \"ha\">"
        "<!ENTITY l1 \"&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;\">"
        "<!ENTITY l2 \"&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;\">"
        "<!ENTITY l3 \"&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;\">"
        "<!ENTITY l4 \"&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;\">"
        "<!ENTITY l5 \"&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;\">"
        "<!ENTITY l6 \"&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;\">"
        "<!ENTITY l7 \"&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;\">"
        "<!ENTITY l8 \"&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;\">"
        "<!ENTITY l9 \"&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;\">]><a>&l9;</a>",
        "<!DOCTYPE a SYSTEM \"file://" + dir + "/ext.dtd\"><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
        "<!DOCTYPE a [<!NOTATION n SYSTEM \"x\">]><a/>",
        "<!DOCTYPE a [<!ENTITY u SYSTEM \"x\" NDATA n>]><a/>",
        "<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE a PUBLIC \"-//x//y\" \"http://127.0.0.1:9/x.dtd\"><a/>",
    };
    for (const std::string &c : cases) {
        QvXmlParser parser;
        try {
            parser.parse_string(c);
            ADD_FAILURE() << "parsed: " << c;
        } catch (const XERCES_CPP_NAMESPACE::SAXParseException &e) {
            EXPECT_EQ(xml_test::narrow(e.getMessage()), "DTDs not supported") << c;
            EXPECT_EQ(xml_test::narrow(e.getPublicId()), "empty-public-id");
            EXPECT_EQ(xml_test::narrow(e.getSystemId()), "empty-system-id");
            EXPECT_EQ(e.getLineNumber(), 0u);
            EXPECT_EQ(e.getColumnNumber(), 0u);
        }
    }
    korvid_test::remove_tree(dir);
}

TEST(XmlParse, ExternalEntitiesResolveToNothing)
{
    QvXmlParser parser; // initialises the library
    std::unique_ptr<XERCES_CPP_NAMESPACE::InputSource> source(
        QvXmlNoExternalEntities::instance().resolveEntity(u"-//x//y", u"file:///etc/passwd"));
    ASSERT_TRUE(source);
    EXPECT_EQ(xml_test::narrow(source->getSystemId()), "fakeId");
    std::unique_ptr<XERCES_CPP_NAMESPACE::BinInputStream> stream(source->makeStream());
    ASSERT_TRUE(stream);
    XMLByte buf[16];
    EXPECT_EQ(stream->readBytes(buf, sizeof buf), 0u);
}

TEST(XmlParse, NestingToTheLimitNeitherOverflowsNorLeaks)
{
    const size_t depth = QvXmlParser::kMaxDepth;
    std::string text;
    for (size_t i = 0; i < depth; i++)
        text += "<e>";
    text += "x";
    for (size_t i = 0; i < depth; i++)
        text += "</e>";
    auto doc = parse(text);
    EXPECT_EQ(xml_test::written(doc->get_root()), text);
}

// The message of the limit a parse of `text` passed; "" when it parses (or
// fails otherwise).
std::string limit_error(const std::string &text)
{
    try {
        parse(text);
    } catch (const QvXmlParser::QvXmlLimitException &e) {
        EXPECT_EQ(xml_test::narrow(e.getMessage()), e.text());
        return e.text();
    } catch (const XERCES_CPP_NAMESPACE::SAXParseException &) {
    }
    return "";
}

std::string repeated(const std::string &unit, size_t n)
{
    std::string out;
    out.reserve(unit.size() * n);
    for (size_t i = 0; i < n; i++)
        out += unit;
    return out;
}

// n copies of prefix + number + suffix.
std::string numbered(const std::string &prefix, const std::string &suffix, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += prefix + std::to_string(i) + suffix;
    return out;
}

// What one request may make the parser hold is bounded: past the limits on
// elements and attributes, on nesting and on the text read without an event
// the request is refused, each limit at its edge, while text of any length
// and as many comments as fit still parse.
TEST(XmlParse, ARequestPastALimitIsRefusedBeforeTheTreeGrows)
{
    const size_t nodes = QvXmlParser::kMaxNodes, depth = QvXmlParser::kMaxDepth;
    const size_t quiet = QvXmlParser::kMaxBytesWithoutEvent;
    const struct {
        const char *what;
        std::string text;
        const char *refusal; // part of the message; null: it parses
    } cases[] = {
        {"elements to the limit", "<r>" + repeated("<a/>", nodes - 1) + "</r>", nullptr},
        {"one element more", "<r>" + repeated("<a/>", nodes) + "</r>", "elements and attributes"},
        {"attributes count too", "<r>" + repeated("<a x=\"\"/>", nodes / 2) + "</r>", "elements and attributes"},
        {"many attributes within the limit", "<r" + numbered(" a", "=\"\"", 1000) + "/>", nullptr},
        {"one level too deep", repeated("<e>", depth + 1) + repeated("</e>", depth + 1), "nest deeper than 256"},
        {"a long attribute", "<r a=\"" + std::string(quiet + (64 << 10), 'v') + "\"/>", "bytes in one tag"},
        {"a long attribute cut short", "<r a=\"" + std::string(quiet + (64 << 10), 'v'), "bytes in one tag"},
        {"a long name", "<r><" + std::string(quiet + (64 << 10), 'n') + "/></r>", "bytes in one tag"},
        {"a long comment", "<r><!--" + std::string(quiet + (64 << 10), 'c') + "--></r>", "bytes in one tag"},
        {"many attributes in one tag", "<r" + numbered(" a", "=\"12345678\"", quiet / 8) + "/>", "bytes in one tag"},
        {"a long text", "<r>" + std::string(8 * quiet, 't') + "</r>", nullptr},
        // The reader holds a CDATA section whole.
        {"a CDATA section within the limit", "<r><![CDATA[" + std::string(quiet / 2, 't') + "]]></r>", nullptr},
        {"a long CDATA section", "<r><![CDATA[" + std::string(quiet + (64 << 10), 't') + "]]></r>", "bytes in one tag"},
        {"many comments", "<r>" + repeated("<!-- c -->", quiet / 2) + "</r>", nullptr},
        // Whitespace around the document is skipped, not held; inside a tag
        // it is part of the tag.
        {"whitespace before the root", std::string(quiet + (64 << 10), ' ') + "<r/>", nullptr},
        {"whitespace after the root", "<r/>" + std::string(quiet + (64 << 10), ' '), nullptr},
        {"whitespace in end tag", "<r><a></a" + std::string(quiet + (64 << 10), ' ') + "></r>", "bytes in one tag"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string refused = limit_error(c.text);
        if (c.refusal == nullptr) {
            EXPECT_EQ(refused, "");
            EXPECT_EQ(xml_test::parse_error(c.text), "");
        } else {
            EXPECT_EQ(refused.rfind("The request is refused: ", 0), 0u) << refused;
            EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
        }
    }
}

// The reader skips whitespace between markup without holding it, however
// long the run and whatever markup came before it; whitespace inside a tag,
// comment, processing instruction or CDATA section is part of what the
// reader holds, and a '>' inside one does not end it.
TEST(XmlParse, WhitespaceBetweenMarkupIsNeverOneToken)
{
    const std::string ws(QvXmlParser::kMaxBytesWithoutEvent + (64 << 10), ' ');
    const std::string mixed = std::string(QvXmlParser::kMaxBytesWithoutEvent / 2, '\n') + ws + "\t\r\n";
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::string req = "<GetMetadata version=\"1\" tx-id=\"7\"><path>/v/a</path></GetMetadata>";
    const struct {
        const char *what;
        std::string text;
        const char *root;    // the parsed root's name; null: refused
    } cases[] = {
        {"after the declaration", decl + ws + req, "GetMetadata"},
        {"after the declaration, mixed and longer", decl + mixed + req, "GetMetadata"},
        {"around a comment before the root", decl + ws + "<!-- c -->" + ws + req, "GetMetadata"},
        {"after a processing instruction", "<?pi data?>" + ws + req, "GetMetadata"},
        {"around a comment after the root", req + ws + "<!-- c -->" + ws, "GetMetadata"},
        {"between elements", "<r>" + ws + "<a/>" + ws + "</r>", "r"},
        {"a byte-order mark, then whitespace", "\xEF\xBB\xBF" + ws + req, "GetMetadata"},
        {"in a start tag", "<r a=\"1\"" + ws + "b=\"2\"/>", nullptr},
        {"in an attribute value after a '>'", "<r a=\"x>" + ws + "\"/>", nullptr},
        {"in a comment after a '>'", "<r><!-- > " + ws + "--></r>", nullptr},
        {"in a processing instruction after a '>'", "<?pi > " + ws + "?><r/>", nullptr},
        {"in a CDATA section after a '>'", "<r><![CDATA[>" + ws + "]]></r>", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root == nullptr) {
            const std::string refused = limit_error(c.text);
            EXPECT_NE(refused.find("bytes in one tag"), std::string::npos) << refused;
            continue;
        }
        std::unique_ptr<QvXmlDoc> doc;
        try {
            doc = parse(c.text);
        } catch (const XERCES_CPP_NAMESPACE::SAXParseException &e) {
            ADD_FAILURE() << xml_test::narrow(e.getMessage());
            continue;
        }
        ASSERT_TRUE(doc && doc->get_root());
        EXPECT_EQ(doc->get_root()->get_name(), c.root);
    }
}


// The parser looks at where the reader stands when a read begins more than
// kMaxBytesWithoutEvent bytes past the last event: after a declaration and
// a long run of whitespace (no event), at the first such read. A short
// start tag with spaces inside it that begins just before that place is a
// tag, not whitespace around the root: its spaces stay, and the request
// parses as written, whatever the root and however the tag straddles the
// place.
TEST(XmlParse, AStartTagAtTheWhitespaceCheckKeepsItsSpaces)
{
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const size_t quiet = QvXmlParser::kMaxBytesWithoutEvent;
    size_t check = 0;
    {
        const std::string text = decl + std::string(quiet + (256 << 10), '\n') + "<r/>";
        QvXmlParser parser; // initialises the library
        xml_test::ReadRecorder recorder(text);
        parser.parse(recorder);
        for (size_t start : recorder.starts()) {
            if (start > quiet) {
                check = start;
                break;
            }
        }
        ASSERT_NE(check, 0u);
    }
    for (const char *root : {"Hijack", "EndView", "Load", "Move", "Update"}) {
        const std::string tag = std::string("<") + root + "    version=\"1\"  tx-id=\"7\">";
        // The tag's '<' from just before the place to past the few bytes
        // that open any markup.
        for (size_t before = 1; before <= 12; ++before) {
            SCOPED_TRACE(std::string(root) + ", '<' " + std::to_string(before) + " bytes before " +
                         std::to_string(check));
            const std::string text = decl + std::string(check - before - decl.size(), '\n') + tag +
                                     "<path>/v/a</path></" + root + ">\n";
            std::unique_ptr<QvXmlDoc> doc;
            try {
                doc = parse(text);
            } catch (const XERCES_CPP_NAMESPACE::SAXParseException &e) {
                ADD_FAILURE() << xml_test::narrow(e.getMessage());
                continue;
            }
            ASSERT_TRUE(doc && doc->get_root());
            EXPECT_EQ(doc->get_root()->get_name(), root);
            EXPECT_EQ(doc->get_root()->get_attribute("version"), "1");
            EXPECT_EQ(doc->get_root()->get_attribute("tx-id"), "7");
        }
    }
}

// Where the reader stopped in a request that does not parse is told in the
// whole text, as a reader handed all of it tells it, also past the runs of
// whitespace around the root that the parser never hands it.
TEST(XmlParse, AnErrorPastSkippedWhitespaceIsPlacedInTheWholeText)
{
    const size_t n = 2 * QvXmlParser::kMaxBytesWithoutEvent;
    const std::string root = "<r a=\"1\">\xC3\xA9</r>";
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"a second root past line breaks", root + std::string(n, '\n') + "<r/>"},
        {"a second root past spaces on one line", root + std::string(n, ' ') + "  <r/>"},
        {"text past CR LF", root + repeated("\r\n", n / 2) + " \r\n x"},
        {"a second root past two runs", root + std::string(n, '\n') + "<!-- c -->" + std::string(n, ' ') + "\n<r/>"},
        {"a bad comment past mixed whitespace", "<?xml version=\"1.0\"?>\n" + repeated(" \t\r\n", n / 4) + "<r/>  <!-- a -- b -->"},
        // The reader counts a character beyond U+FFFF as two columns; it
        // finds the second root on the line of one, the whole text does not.
        {"a second root past a character beyond U+FFFF and a skipped line break",
         "<r>\xF0\x9D\x84\x9E</r>" + std::string(n, ' ') + "\n <r/>"},
        {"no root, the text ending in a run", "<?pi \xF0\x9D\x84\x9E?>" + std::string(n, ' ') + "\n "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QvXmlParser parser;
        XMLFileLoc want_line = 0, want_col = 0;
        try {
            xml_test::ReadRecorder whole(c.text);
            parser.parse(whole);
            ADD_FAILURE() << "parsed whole";
        } catch (const XERCES_CPP_NAMESPACE::SAXParseException &e) {
            want_line = e.getLineNumber();
            want_col = e.getColumnNumber();
        }
        try {
            parser.parse_string(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const XERCES_CPP_NAMESPACE::SAXParseException &e) {
            EXPECT_EQ(e.getLineNumber(), want_line);
            EXPECT_EQ(e.getColumnNumber(), want_col);
            EXPECT_EQ(QvXmlParser::describe(e).rfind("input line: " + std::to_string(want_line) + " col: ", 0), 0u);
        }
    }
}

TEST(XmlParse, FileAndErrorPosition)
{
    std::string dir = korvid_test::make_temp_dir("xml_file");
    korvid_test::write_file(dir + "/r.xml", "<r>\n<s>1</s>\n</r>\n");
    korvid_test::write_file(dir + "/bad.xml", "<r>\n<s>1</t>\n</r>\n");
    QvXmlParser parser;
    auto doc = parser.parse_file(dir + "/r.xml");
    EXPECT_EQ(qv_xml_get_child_text(doc->get_root(), "s"), "1");
    try {
        parser.parse_file(dir + "/bad.xml");
        ADD_FAILURE() << "parsed";
    } catch (const XERCES_CPP_NAMESPACE::SAXParseException &e) {
        std::string shown = QvSaxHandler::format_exception(e);
        EXPECT_EQ(shown.rfind("input line: 2 col: ", 0), 0u) << shown;
        EXPECT_NE(shown.find('\n'), std::string::npos);
    }
    EXPECT_ANY_THROW(parser.parse_file(dir + "/missing.xml"));
    korvid_test::remove_tree(dir);
}

// The reader may split character data anywhere; a surrogate pair cut in two
// still arrives whole, and a lone surrogate raises the encoding exception.
TEST(XmlParse, CharacterDataCutInsideASurrogatePair)
{
    QvXmlParser parser; // initialises the library
    QvSaxHandler handler;
    handler.startDocument();
    handler.document()->add_child("a");
    const XMLCh high[] = {u'x', 0xD83D}, low[] = {0xDE00, u'y'};
    handler.characters(high, 2);
    handler.characters(low, 2);
    EXPECT_EQ(handler.document()->get_root()->get_text(), "x\xF0\x9F\x98\x80y");
    const XMLCh lone[] = {0xDE00};
    try {
        handler.characters(lone, 1);
        ADD_FAILURE() << "no exception";
    } catch (const QvXmlParser::QvXmlEncodingException &e) {
        EXPECT_EQ(xml_test::narrow(e.getMessage()),
                  "Error: One or more characters in the following string is not supported by "
                  "the server's operating system: \"?\".\n");
    }
    handler.characters(high, 2);
    EXPECT_THROW(handler.endDocument(), QvXmlParser::QvXmlEncodingException);
}

} // namespace
