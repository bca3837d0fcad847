// Text conversion at the XML library's edge. The conversion is explicit
// UTF-8 rather than the locale's code page, so a request reads the same
// whatever locale the agent runs in. It is strict on purpose (the ks
// converters pass malformed sequences through): a reply must never carry
// bytes a client cannot parse back.
#include "qv_xml_text.h"

#include <mutex>

#include <xercesc/util/PlatformUtils.hpp>

#include "ks/strutl_enc.h"

void qv_xml_initialize()
{
    // The library's own initialisation is not safe to run from several
    // threads at once, and workers build parsers concurrently.
    static std::once_flag once;
    std::call_once(once, [] { XERCES_CPP_NAMESPACE::XMLPlatformUtils::Initialize(); });
}

static bool xml_char(uint32_t c)
{
    if (c < 0x20)
        return c == 0x9 || c == 0xA || c == 0xD;
    return c <= 0xD7FF || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool qv_xml_utf8_to_xmlch(const char *text, size_t length, qv_xml_u16string &out)
{
    out.clear();
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        uint32_t c = 0;
        if (!strutl_utf8_decode_strict(text, length, &i, &c) || !xml_char(c))
            return false;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<XMLCh>(0xD800 + (c >> 10)));
            out.push_back(static_cast<XMLCh>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<XMLCh>(c));
        }
    }
    return true;
}

bool qv_xml_xmlch_to_utf8(const XMLCh *text, size_t length, std::string &out)
{
    out.reserve(out.size() + length);
    for (size_t i = 0; i < length; i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= length || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            i++;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

bool qv_xml_xmlch_to_utf8(const XMLCh *text, std::string &out)
{
    size_t n = 0;
    if (text)
        while (text[n])
            n++;
    return qv_xml_xmlch_to_utf8(text, n, out);
}
