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

// The whole text handed to the reader as it asks, noting where each read
// begins.
class WholeText : public XERCES_CPP_NAMESPACE::InputSource
{
  public:
    explicit WholeText(const std::string &text) : InputSource(u"whole"), text_(text) {}
    XERCES_CPP_NAMESPACE::BinInputStream *makeStream() const override { return new Stream(*this); }
    const std::vector<size_t> &starts() const { return starts_; }

  private:
    class Stream : public XERCES_CPP_NAMESPACE::BinInputStream
    {
      public:
        explicit Stream(const WholeText &owner) : owner_(owner) {}
        XMLFilePos curPos() const override { return read_; }
        XMLSize_t readBytes(XMLByte *const to, const XMLSize_t max) override
        {
            owner_.starts_.push_back(read_);
            const size_t n = std::min<size_t>(max, owner_.text_.size() - read_);
            std::memcpy(to, owner_.text_.data() + read_, n);
            read_ += n;
            return n;
        }
        const XMLCh *getContentType() const override { return nullptr; }

      private:
        const WholeText &owner_;
        size_t read_ = 0;
    };
    const std::string &text_;
    mutable std::vector<size_t> starts_;
};

// What a parse answers: the written tree, or the error with its place.
struct Answer {
    bool parsed = false;
    bool limit = false;
    std::string what;
};

std::string error_of(const XERCES_CPP_NAMESPACE::SAXParseException &e)
{
    return "line " + std::to_string(e.getLineNumber()) + " col " + std::to_string(e.getColumnNumber()) + ": " +
           xml_test::narrow(e.getMessage());
}

Answer answer_of(const std::string &text, bool whole)
{
    Answer a;
    QvXmlParser parser;
    try {
        std::unique_ptr<QvXmlDoc> doc;
        if (whole) {
            WholeText source(text);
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
        a.what = error_of(e);
    }
    return a;
}

// The parser answers a text as the whole-text reader does; a refusal for
// a limit is no answer for a text whose every token is short.
void expect_as_whole(const std::string &text)
{
    const Answer want = answer_of(text, true);
    const Answer got = answer_of(text, false);
    EXPECT_EQ(got.parsed, want.parsed) << "got: " << got.what.substr(0, 300) << "\nwant: " << want.what.substr(0, 300);
    EXPECT_FALSE(got.limit) << got.what;
    if (!want.parsed) {
        EXPECT_EQ(got.what, want.what);
    } else if (got.parsed) {
        EXPECT_TRUE(got.what == want.what) << "the trees differ";
    }
}

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The first place where the parser looks at where the reader stands: the
// first read that begins more than kMaxBytesWithoutEvent bytes past the
// declaration, in a text of line breaks.
size_t check_place()
{
    const std::string text = kDecl + std::string(QvXmlParser::kMaxBytesWithoutEvent + (256 << 10), '\n') + "<r/>";
    QvXmlParser parser;
    WholeText source(text);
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

// Each markup begins from 10 bytes before the place to 4 after it, and
// ends from 2 bytes before it to 4 after it: after the declaration and
// line breaks (around the root), or inside a root opened at once.
TEST(XmlReaderBoundary, EveryMarkupAroundTheCheckPlaceIsReadAsWritten)
{
    const size_t check = check_place();
    ASSERT_NE(check, 0u);
    const auto offsets = [&](const std::string &m) {
        std::vector<size_t> at;
        for (size_t b = 0; b <= 14; ++b)
            at.push_back(check + 4 - b);
        for (size_t e = 0; e <= 6; ++e)
            at.push_back(check + 4 - e - m.size());
        std::sort(at.begin(), at.end());
        at.erase(std::unique(at.begin(), at.end()), at.end());
        return at;
    };
    for (const std::string &m : kAroundRoot) {
        const bool root = m[1] != '!' && m[1] != '?';
        for (size_t at : offsets(m)) {
            SCOPED_TRACE("around the root: " + m + " at " + std::to_string(at) + ", check at " + std::to_string(check));
            const std::string head = kDecl + std::string(at - kDecl.size(), '\n') + m;
            expect_as_whole(head + (root ? "\n" : "\n<Hijack  a=\"1\" />\n"));
            // Ending the text.
            if (root)
                expect_as_whole(head);
        }
    }
    const std::string open = "<Hijack a=\"1\">";
    for (const std::string &m : kInRoot) {
        for (size_t at : offsets(m)) {
            SCOPED_TRACE("inside the root: " + m + " at " + std::to_string(at) + ", check at " + std::to_string(check));
            const std::string head = kDecl + open + std::string(at - kDecl.size() - open.size(), '\n') + m;
            expect_as_whole(head + "</Hijack>");
        }
    }
}

// A long run of mixed whitespace between every pair of markup kinds (and
// at the start and the end), around the root and inside it.
TEST(XmlReaderBoundary, ALongWhitespaceRunBetweenAnyTwoMarkupsIsReadAsWritten)
{
    const std::string ws = std::string(QvXmlParser::kMaxBytesWithoutEvent + (200 << 10), ' ') + "\r\n\t" +
                           std::string(64 << 10, '\n');
    const std::string root = "<Hijack  a=\" > \"  >t</Hijack>";
    for (const std::string &a : kAroundRoot) {
        for (const std::string &b : kAroundRoot) {
            SCOPED_TRACE("around the root: [" + a + "] whitespace [" + b + "]");
            expect_as_whole(kDecl + a + ws + b + ws);
        }
        SCOPED_TRACE("around the root: [" + a + "] and a root");
        expect_as_whole(kDecl + a + ws + root + ws);
    }
    for (const std::string &a : kInRoot) {
        for (const std::string &b : kInRoot) {
            SCOPED_TRACE("inside the root: [" + a + "] whitespace [" + b + "]");
            expect_as_whole(kDecl + "<Hijack>" + a + ws + b + ws + "</Hijack>" + ws);
        }
    }
}

} // namespace
