// Feeds arbitrary bytes to the string decoders: UTF-8 to UTF-16 and back
// with several capacities, C literals, unscrambling, flag texts and
// environment expansion.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/strutl_enc.h"

// Runs one input through each string decoder, with sanitizers or a trap to show trouble. The UTF
// converters take explicit lengths and so see embedded NULs, while the later calls get only a C
// string and stop at the first one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    for (size_t cap : {size_t(0), size_t(1), size_t(3), size + 1}) {
        // The extra zeroed unit lets the length scan below stop even when all cap units are
        // filled; with cap 3 the buffer holds 4.
        std::vector<strutl_wchar_t> wide(cap + 1);
        size_t consumed = 0;
        strutl_utf8to16(wide.data(), text.data(), size, cap, &consumed);
        if (consumed > size)
            __builtin_trap();
        size_t units = strutl_wide_strlen(wide.data());
        // Four bytes per unit is ample, since a UTF-16 unit needs at most three in UTF-8.
        std::vector<char> back(4 * units + 1);
        strutl_utf16to8(back.data(), wide.data(), units, 4 * units);
    }
    // Raw bytes taken as units can hold unpaired surrogates. An odd last byte is dropped: 5 bytes
    // give 2 units.
    std::vector<strutl_wchar_t> units(size / 2 + 1);
    memcpy(units.data(), data, size / 2 * 2);
    std::vector<char> out(size * 2 + 1);
    strutl_utf16to8(out.data(), units.data(), size / 2, size * 2);

    char *lit = nullptr;
    for (int quoted = 0; quoted < 2; quoted++)
        if (strutl_cstr_to_str(text.c_str(), quoted, &lit) == 0)
            stg_free(lit);
    char plain[256];
    strutl_extract_tail(text.c_str(), plain, sizeof plain);
    strutl_extract_tail(text.c_str(), plain, 4);

    static const strutl_flag_item_t items[] = {{"A", 1}, {"B", 2}, {"C", 4}};
    const char *bad = nullptr;
    strutl_flags_from_str(text.c_str(), 0, ",", items, 3, &bad);
    strutl_flags_from_str(text.c_str(), 1, nullptr, items, 3, &bad);

    int found = 0;
    char *exp = strutl_expand_evs_status(text.c_str(), &found);
    stg_free(exp);
    long v;
    strutl_kstr_to_long(text.c_str(), &v);
    strutl_kstr_or_str_to_long(text.c_str(), &v);
    // Tokenizing gets its own writable copy, and passing null continues in it.
    char *copy = strdup(text.c_str());
    for (char *tok = strutl_tokenize(copy, ", "); tok; tok = strutl_tokenize(nullptr, ", "))
        ;
    free(copy);
    return 0;
}
