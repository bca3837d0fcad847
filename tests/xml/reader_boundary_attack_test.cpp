// The request reader against texts built so that every kind of markup
// begins or ends around the place where the parser first looks at where the
// reader stands, and around long runs of whitespace: the reader handed the
// text through the parser answers as a plain reader handed all of it does
// (the same tree, or the same error at the same place).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/BinInputStream.hpp>

#include "odfs/xml/qv_xml_parser.h"
#include "xml_test_util.h"

namespace {

// What a parse answers: the written tree, or the error with its place.
struct Answer {
    bool parsed = false;
    bool limit = false;
    XMLFileLoc line = 0, col = 0;
    std::string what;
    std::string described() const
    {
        return parsed || limit ? what : "line " + std::to_string(line) + " col " + std::to_string(col) + ": " + what;
    }
};

Answer answer_of(const std::string &text, bool whole)
{
    Answer a;
    QvXmlParser parser;
    try {
        std::unique_ptr<QvXmlDoc> doc;
        if (whole) {
            xml_test::ReadRecorder source(text);
            doc = parser.parse(source);
        } else {
            doc = parser.parse_string(text);
        }
        a.parsed = doc && doc->get_root();
        a.what = a.parsed ? xml_test::written(doc->get_root()) : "no root";
    } catch (const QvXmlParser::QvXmlLimitException &e) {
        a.limit = true;
        a.what = "limit: " + xml_test::narrow(e.getMessage());
    } catch (const XERCES_CPP_NAMESPACE::SAXParseException &e) {
        a.line = e.getLineNumber();
        a.col = e.getColumnNumber();
        a.what = xml_test::narrow(e.getMessage());
    }
    return a;
}

// The parser answers a text as want says; a refusal for a limit is no
// answer for a text whose every token is short.
void expect_answer(const std::string &text, const Answer &want)
{
    const Answer got = answer_of(text, false);
    EXPECT_EQ(got.parsed, want.parsed) << "got: " << got.described().substr(0, 300)
                                       << "\nwant: " << want.described().substr(0, 300);
    EXPECT_FALSE(got.limit) << got.what;
    if (!want.parsed) {
        EXPECT_EQ(got.described(), want.described());
    } else if (got.parsed) {
        EXPECT_TRUE(got.what == want.what) << "the trees differ";
    }
}

// The parser answers a text as the whole-text reader does.
void expect_as_whole(const std::string &text)
{
    expect_answer(text, answer_of(text, true));
}

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The first place where the parser looks at where the reader stands: the
// first read that begins more than kMaxBytesWithoutEvent bytes past the
// declaration, in a text of line breaks.
size_t check_place()
{
    const std::string text = kDecl + std::string(QvXmlParser::kMaxBytesWithoutEvent + (256 << 10), '\n') + "<r/>";
    QvXmlParser parser;
    xml_test::ReadRecorder source(text);
    parser.parse(source);
    for (size_t start : source.starts())
        if (start > QvXmlParser::kMaxBytesWithoutEvent)
            return start;
    return 0;
}

// Markup that may stand around the root, and markup that stands inside it;
// with multi-byte characters and quoted '<', '>' and whitespace. Some are
// malformed: they must be refused alike.
const std::vector<std::string> kAroundRoot = {
    "<!-- a > b \xE2\x82\xAC -- >-->",
    "<!---->",
    "<?pi a > b \xF0\x9D\x84\x9E ?>",
    "<?pi?>",
    "<!DOCTYPE Hijack>",
    "<!DOCTYPE Hijack [ <!ENTITY e \"]>\"> ]>",
    "<Hijack    a=\" > x \"  b=' < y '  >t</Hijack >",
    "<Hijack\ta=\"&gt; \xC3\xA9\"\n/>",
    "<EndView  version=\"1\"   tx-id='7' ></EndView>",
    "<Load\r\n/>",
};
const std::vector<std::string> kInRoot = {
    "<![CDATA[ > < \xE2\x82\xAC ]]>",
    "<![CDATA[]]>",
    "</Hijack  >",
    "<e   a = \"x > y\"   b = '  ' />",
    "<e a=\"<\"/>",
    "<!-- c -->",
    "<?pi x?>",
    "t\xC3\xA9x",
    "</Hijack><extra/>",
};

// Each markup begins 10 bytes before the place, or with its opening (at
// most 9 bytes) cut by it at any byte, at the place or just after it, and
// ends from 1 byte before the place to 2 after it: after the declaration
// and line breaks (around the root), or inside a root opened at once. A
// root that ends at the place also ends the text. Around the root, line
// breaks only move the lines of what follows, so a plain reader's answer
// for one short text, its lines moved, stands for every place.
TEST(XmlReaderBoundary, EveryMarkupAroundTheCheckPlaceIsReadAsWritten)
{
    const size_t check = check_place();
    ASSERT_NE(check, 0u);
    const auto places = [&](const std::string &m, std::vector<long> begins) {
        std::vector<size_t> at;
        for (long b : begins)
            at.push_back(check + b);
        for (long e : {-1, 0, 1, 2})
            at.push_back(check + e - m.size());
        std::sort(at.begin(), at.end());
        at.erase(std::unique(at.begin(), at.end()), at.end());
        return at;
    };
    // Openings around the root are at most 4 bytes ("<!--").
    const std::vector<long> around_begins = {-10, -4, -3, -2, -1, 0, 1};
    const std::vector<long> inside_begins = {-10, -9, -8, -5, -4, -3, -2, -1, 0, 1};
    const size_t short_breaks = 2;
    for (const std::string &m : kAroundRoot) {
        const bool root = m[1] != '!' && m[1] != '?';
        const std::string tail = root ? "\n" : "\n<Hijack  a=\"1\" />\n";
        const auto moved = [&](Answer a, size_t breaks) {
            if (a.line != 0) // the wrapper's own refusals carry no place
                a.line += breaks - short_breaks;
            return a;
        };
        const std::string short_head = kDecl + std::string(short_breaks, '\n') + m;
        const Answer want = answer_of(short_head + tail, true);
        const Answer want_ending = answer_of(short_head, true);
        for (size_t at : places(m, around_begins)) {
            SCOPED_TRACE("around the root: " + m + " at " + std::to_string(at) + ", check at " + std::to_string(check));
            const size_t breaks = at - kDecl.size();
            const std::string head = kDecl + std::string(breaks, '\n') + m;
            expect_answer(head + tail, moved(want, breaks));
            if (root && at + m.size() + 1 >= check && at + m.size() <= check + 2)
                expect_answer(head, moved(want_ending, breaks));
        }
    }
    const std::string open = "<Hijack a=\"1\">";
    for (const std::string &m : kInRoot) {
        for (size_t at : places(m, inside_begins)) {
            SCOPED_TRACE("inside the root: " + m + " at " + std::to_string(at) + ", check at " + std::to_string(check));
            const std::string head = kDecl + open + std::string(at - kDecl.size() - open.size(), '\n') + m;
            expect_as_whole(head + "</Hijack>");
        }
    }
}

// A long run of mixed whitespace between markup kinds (and at the start
// and the end), around the root and inside it: each markup before a run
// meets four others after it, and itself.
TEST(XmlReaderBoundary, ALongWhitespaceRunBetweenAnyTwoMarkupsIsReadAsWritten)
{
    const std::string ws = std::string(QvXmlParser::kMaxBytesWithoutEvent + (200 << 10), ' ') + "\r\n\t" +
                           std::string(4 << 10, '\n');
    const std::string root = "<Hijack  a=\" > \"  >t</Hijack>";
    const auto partners = [](const std::vector<std::string> &kinds, size_t i) {
        std::vector<std::string> after;
        for (size_t shift : {0, 1, 4, 7, 9})
            after.push_back(kinds[(i + shift) % kinds.size()]);
        return after;
    };
    for (size_t i = 0; i < kAroundRoot.size(); ++i) {
        const std::string &a = kAroundRoot[i];
        for (const std::string &b : partners(kAroundRoot, i)) {
            SCOPED_TRACE("around the root: [" + a + "] whitespace [" + b + "]");
            expect_as_whole(kDecl + a + ws + b + ws);
        }
        SCOPED_TRACE("around the root: [" + a + "] and a root");
        expect_as_whole(kDecl + a + ws + root + ws);
    }
    for (size_t i = 0; i < kInRoot.size(); ++i) {
        const std::string &a = kInRoot[i];
        for (const std::string &b : partners(kInRoot, i)) {
            SCOPED_TRACE("inside the root: [" + a + "] whitespace [" + b + "]");
            expect_as_whole(kDecl + "<Hijack>" + a + ws + b + ws + "</Hijack>" + ws);
        }
    }
}

} // namespace
