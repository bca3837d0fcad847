// The element tree's text form: escaping and qv_xml_write_element.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "xml_test_util.h"

namespace {

// Builds small element trees through the QvXmlDoc cursor, by parsing or by constructing elements
// directly, then checks how they are written, searched and compared. add_child puts the new
// element under the cursor and moves the cursor onto it, and up steps back to the parent, so the
// order of these calls decides the nesting. An element's text is gathered in one run apart from
// its children. On output that text is escaped, while attribute values go out as stored.
TEST(XmlElem, EscapedText)
{
    struct Case {
        const char *text, *escaped;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a<b>&c", "a&lt;b&gt;&amp;c"},
        {"&amp;", "&amp;amp;"}, // an ampersand is escaped even when it starts an entity
        {"&&<<>>", "&amp;&amp;&lt;&lt;&gt;&gt;"},
        {"\"quoted\" 'single'", "\"quoted\" 'single'"},
    };
    for (const Case &c : cases) {
        QvXmlDoc doc;
        QvXmlElem *e = doc.add_child("e");
        e->append_text(c.text);
        EXPECT_EQ(e->get_escaped_text(), c.escaped) << c.text;
        EXPECT_EQ(e->get_text(), c.text);
    }
}

TEST(XmlElem, WriteElement)
{
    struct Case {
        const char *what;
        std::function<void(QvXmlDoc &)> build;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"empty", [](QvXmlDoc &d) { d.add_child("a"); }, "<a/>"},
        {"attributes, an empty value is the name alone",
         [](QvXmlDoc &d) {
             QvXmlElem *a = d.add_child("a");
             a->add_attribute("x", "1");
             a->add_attribute("flag", "");
             a->add_attribute("y", "two words");
         },
         "<a x=\"1\" flag y=\"two words\"/>"},
        {"attribute values are not escaped",
         [](QvXmlDoc &d) { d.add_child("a")->add_attribute("v", "<&>"); }, "<a v=\"<&>\"/>"},
        {"text only", [](QvXmlDoc &d) { d.add_child("a")->append_text("t"); }, "<a>t</a>"},
        {"text escaped", [](QvXmlDoc &d) { d.add_child("a")->append_text("a<b>&c"); },
         "<a>a&lt;b&gt;&amp;c</a>"},
        {"children only",
         [](QvXmlDoc &d) {
             d.add_child("a");
             d.add_child("b");
             // After add_child the cursor is on b; without this step c would be nested inside b
             // instead of following it.
             d.up();
             d.add_child("c")->append_text("1");
         },
         "<a><b/><c>1</c></a>"},
        {"text comes before the children",
         [](QvXmlDoc &d) {
             QvXmlElem *a = d.add_child("a");
             a->add_attribute("k", "v");
             d.add_child("b");
             d.up();
             // This goes through the pointer to a, not the cursor, and comes after b was added,
             // yet the text is still written ahead of b.
             a->append_text("\n ");
             d.add_child("c");
             // There is no up after c, so d becomes its child.
             d.add_child("d")->append_text("x");
         },
         "<a k=\"v\">\n <b/><c><d>x</d></c></a>"},
    };
    for (const Case &c : cases) {
        QvXmlDoc doc;
        c.build(doc);
        EXPECT_EQ(xml_test::written(doc.get_root()), c.expected) << c.what;
    }
}

TEST(XmlElem, WriteParsedTreeSkipsTakenChildren)
{
    // The blank between b and c joins the text of a, so it is written before b. Parsing decodes
    // both entities: the value of y is then written as a bare ampersand, while the text of d is
    // escaped again.
    auto doc = xml_test::parse("<a x=\"1\"><b>t</b> <c/><d y=\"&amp;\">&lt;</d></a>");
    EXPECT_EQ(xml_test::written(doc->get_root()),
              "<a x=\"1\"> <b>t</b><c/><d y=\"&\">&lt;</d></a>");
    doc->get_root()->take_child("c");
    EXPECT_EQ(xml_test::written(doc->get_root()), "<a x=\"1\"> <b>t</b><d y=\"&\">&lt;</d></a>");
}

TEST(XmlElem, AttributesAndEquality)
{
    QvXmlDoc doc;
    QvXmlElem *a = doc.add_child("a");
    a->add_attribute("k", "first");
    a->add_attribute("k", "second");
    EXPECT_EQ(a->get_attribute("k"), "first");
    // This compares pointers: with a repeated name the lookup must return the first stored object,
    // not a copy. Both entries stay in the list.
    EXPECT_EQ(a->find_attribute("k"), a->get_attributes()[0]);
    EXPECT_EQ(*a->get_attributes()[0], QvXmlAttr("k", "first"));
    EXPECT_NE(*a->get_attributes()[0], *a->get_attributes()[1]);

    // Elements are equal with equal names and texts and the same children
    // and attribute objects.
    QvXmlElem *b = doc.create_elem("b", nullptr);
    QvXmlElem *c = doc.create_elem("b", nullptr);
    EXPECT_EQ(*b, *c);
    c->append_text("x");
    EXPECT_NE(*b, *c);
    b->append_text("x");
    EXPECT_EQ(*b, *c);
    // Passing b as the parent is what links the new element into its children, so the result needs
    // no variable. Names and texts still match here; the child alone makes the two differ.
    new QvXmlElem("kid", &doc, b);
    EXPECT_NE(*b, *c);
    delete b;
    delete c;
}

// Texts appended in pieces read back whole, whether they stay short or
// outgrow the element's small form and then its heap block more than once.
TEST(XmlElem, TextAppendedInPieces)
{
    const std::vector<std::vector<size_t>> cases = {
        {15},           // the most held in place
        {16},           // one past it
        {14, 1, 1},     // crossing by single bytes
        {1, 31, 1},     // filling the first heap block exactly, then past it
        {7, 100, 5000}, // several growths
    };
    for (const auto &pieces : cases) {
        QvXmlElem e("e", nullptr, nullptr);
        // Receives the whole text in one append, so the equality check compares elements that hold
        // the same bytes but grew in different steps.
        QvXmlElem same("e", nullptr, nullptr);
        std::string expected;
        for (size_t n : pieces) {
            std::string piece;
            // The letter follows from the position in the whole text, not in the piece. With
            // pieces 14, 1, 1 the last two bytes are 'o' and 'p', so a lost or misplaced piece
            // shows up.
            for (size_t i = 0; i < n; i++)
                piece += static_cast<char>('a' + (expected.size() + i) % 26);
            e.append_text(piece);
            expected += piece;
        }
        same.append_text(expected);
        EXPECT_EQ(e.get_text(), expected) << expected.size();
        EXPECT_EQ(e, same) << expected.size();
        same.append_text("", 0);
        // One more byte must break equality even across storage forms: in the 15 case this text
        // reaches 16 while e still holds its text in place.
        same.append_text("x");
        EXPECT_NE(e, same) << expected.size();
    }
}

} // namespace
