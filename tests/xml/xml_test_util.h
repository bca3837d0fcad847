// Helpers of the XML wrapper's tests.
#ifndef TESTS_XML_XML_TEST_UTIL_H
#define TESTS_XML_XML_TEST_UTIL_H

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/BinInputStream.hpp>

#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"
#include "odfs/xml/qv_xml_parser.h"

namespace xml_test {

// A text handed to the reader as it asks for it, noting where each of its
// reads begins.
class ReadRecorder : public XERCES_CPP_NAMESPACE::InputSource
{
  public:
    explicit ReadRecorder(const std::string &text) : InputSource(u"recorder"), text_(text) {}
    XERCES_CPP_NAMESPACE::BinInputStream *makeStream() const override { return new Stream(*this); }
    const std::vector<size_t> &starts() const { return starts_; }

  private:
    class Stream : public XERCES_CPP_NAMESPACE::BinInputStream
    {
      public:
        explicit Stream(const ReadRecorder &owner) : owner_(owner) {}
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
        const ReadRecorder &owner_;
        size_t read_ = 0;
    };
    const std::string &text_;
    mutable std::vector<size_t> starts_;
};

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
