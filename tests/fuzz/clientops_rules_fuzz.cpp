// Feeds arbitrary bytes to the element-rules cache reader as a
// ".config_spec" file. Whatever it answers, a text it returns holds only
// non-empty lines without edge blanks, joined by CR LF.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string dir = fuzz_scratch::dir("rules");
    fuzz_scratch::write_whole(dir + "/.config_spec", data, size);
    TNAgent_ConfigSpec cache(dir);
    std::string text;
    int status = cache.get_rules(".config_spec", text);
    if (status != 0) {
        // Failures leave the caller's text alone.
        if (!text.empty() || (status != 20001 && status != 20002))
            abort();
        return 0;
    }
    if (text.empty())
        abort();
    size_t start = 0;
    for (;;) {
        size_t end = text.find("\r\n", start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.empty() || is_blank(line.front()) || is_blank(line.back()) ||
            line.find('\n') != std::string::npos)
            abort();
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return 0;
}
