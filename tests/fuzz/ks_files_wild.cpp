// Fuzz target of the wildcard compiler and matcher: the input is a pattern
// and a name separated by the first NUL byte; both path modes are tried.
#include "ks/wild.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t cut = in.find('\0');
    std::string pattern = in.substr(0, cut);
    std::string name = cut == std::string::npos ? std::string() : in.substr(cut + 1);
    name = name.substr(0, name.find('\0'));
    char compiled[1024];
    int wild = 0;
    if (wild_compile_pattern(pattern.c_str(), sizeof compiled, compiled, &wild) < 0)
        return 0;
    wild_is_any_pat(compiled);
    wild_match(compiled, name.c_str(), 0);
    wild_match(compiled, name.c_str(), 1);
    wild_contains_wildcard_symbols(pattern.c_str());
    return 0;
}
