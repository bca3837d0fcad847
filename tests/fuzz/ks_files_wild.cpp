// Fuzz target of the wildcard compiler and matcher: the input is a pattern
// and a name separated by the first NUL byte; both path modes are tried.
// Patterns run up to the compiler's limit; names are cut to 256 bytes so
// that a run spends its time on many inputs rather than on one long product.
#include "ks/wild.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > WILD_MAX_PATTERN + 256 + 1)
        return 0;
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t cut = in.find('\0');
    std::string pattern = in.substr(0, cut);
    std::string name = cut == std::string::npos ? std::string() : in.substr(cut + 1);
    name = name.substr(0, name.find('\0')).substr(0, 256);
    std::vector<char> compiled(2 * pattern.size() + 16);
    int wild = 0;
    if (wild_compile_pattern(pattern.c_str(), compiled.size(), compiled.data(), &wild) < 0)
        return 0;
    wild_is_any_pat(compiled.data());
    wild_match(compiled.data(), name.c_str(), 0);
    wild_match(compiled.data(), name.c_str(), 1);
    wild_contains_wildcard_symbols(pattern.c_str());
    return 0;
}
