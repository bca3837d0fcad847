// Checks of the names and paths the server sends.
#include "odfs/remote_client/rclient_names.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ks/strutl_enc.h"

namespace {

// Enough of a refused name to recognise it in a log.
const size_t kPrintableMax = 200;

bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// Why bytes are not text every reader of a name takes (the client
// operations' XML replies among them): malformed UTF-8 or one of the two
// noncharacters U+FFFE and U+FFFF; nullptr when they are.
const char *utf8_problem(const char *s, size_t len)
{
    for (size_t i = 0; i < len;) {
        uint32_t c = 0;
        if (!strutl_utf8_decode_strict(s, len, &i, &c))
            return "is not UTF-8";
        if (c == 0xFFFE || c == 0xFFFF)
            return "holds a noncharacter (U+FFFE or U+FFFF)";
    }
    return nullptr;
}

} // namespace

const char *rclient_name_problem(const char *name, size_t len)
{
    if (name == nullptr || len == 0)
        return "is empty";
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
        return "is \".\" or \"..\"";
    if (len > RCLIENT_NAME_MAX)
        return "is longer than 255 bytes";
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '/')
            return "holds a '/'";
        if (c == '\\')
            return "holds a '\\'";
        if (c == '\0')
            return "holds a NUL byte";
        // A line break in a name would start a new line in every text that
        // lists names one a line.
        if (is_control(c))
            return "holds a control character";
    }
    return utf8_problem(name, len);
}

const char *rclient_path_problem(const char *path, size_t wire_len)
{
    if (path == nullptr)
        return "is empty";
    const size_t len = strnlen(path, wire_len);
    if (len != wire_len)
        return "holds a NUL byte";
    if (len > RCLIENT_PATH_MAX)
        return RCLIENT_PATH_TOO_LONG;
    size_t start = (len > 0 && path[0] == '/') ? 1 : 0;
    for (;;) {
        const char *slash = static_cast<const char *>(std::memchr(path + start, '/', len - start));
        const size_t end = slash != nullptr ? static_cast<size_t>(slash - path) : len;
        if (const char *why = rclient_name_problem(path + start, end - start))
            return why;
        if (slash == nullptr)
            return nullptr;
        start = end + 1;
    }
}

size_t rclient_xdr_leading_length(const char *data, size_t len)
{
    if (data == nullptr || len < 4)
        return 0;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(data);
    return (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | size_t(b[3]);
}

std::string rclient_printable_name(const char *name, size_t len)
{
    std::string out;
    if (name == nullptr)
        return out;
    const size_t shown = len > kPrintableMax ? kPrintableMax : len;
    for (size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (is_control(c) || c == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (shown < len)
        out += "...";
    return out;
}
