// Feeds arbitrary text to every date reader in every direction and numeric
// kind, with a fixed zone and clock.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ks/date.h"

namespace {
date_time_t fixed_clock()
{
    return 1715770800; // 2024-05-15 11:00:00 UTC
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        setenv("TZ", "UTC-1", 1);
        date_set_clock(fixed_clock);
        return true;
    }();
    (void)ready;
    std::string text(reinterpret_cast<const char *>(data), size); // NUL-terminated copy
    date_time_t t;
    for (int direction = 0; direction < 3; direction++)
        date_str_to_time2(text.c_str(), direction, &t);
    for (int kind = 0; kind <= 9; kind++)
        if (date_numeric_str_to_time(kind, text.c_str(), &t) == 1 && t >= 0)
            date_fmt_token_numeric(kind, t);
    return 0;
}
