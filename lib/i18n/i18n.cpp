// Character-set conversion between the special sets, all UTF-8 here.
#include "i18n/i18n.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Charset handles are addresses of entries in a constant two-entry table; conversion checks both
// handles, then copies the text unchanged into a heap block that i18n_iconv_free releases.
struct i18n_charset {
    int which;
};

namespace {

const i18n_charset special_sets[] = {{I18N_SPECIAL_NATIVE}, {I18N_SPECIAL_WIRE}};

// Compares addresses, not contents, so null or a caller's own copy of an entry is refused.
bool is_special(const i18n_charset_t *set)
{
    for (const i18n_charset &s : special_sets)
        if (set == &s)
            return true;
    return false;
}

} // namespace

extern "C" const i18n_charset_t *i18n_charset_open_special(int which)
{
    for (const i18n_charset &s : special_sets)
        if (s.which == which)
            return &s;
    errno = EINVAL;
    return nullptr;
}

extern "C" char *i18n_iconv_easy(const i18n_charset_t *from, const char *text, size_t length,
                                 const i18n_charset_t *to)
{
    if (!is_special(from) || !is_special(to) || (!text && length)) {
        errno = EINVAL;
        return nullptr;
    }
    // The result carries no length, so an embedded zero byte would silently cut it short for the
    // caller.
    if (length && std::memchr(text, '\0', length)) {
        errno = EILSEQ;
        return nullptr;
    }
    // One extra byte holds the terminator: length 3 allocates 4, and null text with length 0 gives
    // an empty string.
    char *out = static_cast<char *>(std::malloc(length + 1));
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    if (length)
        std::memcpy(out, text, length);
    out[length] = '\0';
    return out;
}

extern "C" void i18n_iconv_free(char *converted)
{
    std::free(converted);
}

extern "C" void libkorvidi18n_print_verid(void)
{
    std::printf("%-*s %s (%s)\n", 33, "libkorvidi18n", "9.0.1.5", "Mon Oct 15 22:58:04 2018");
    std::fflush(stdout);
}
