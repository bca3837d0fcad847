// Character-set conversion of the text sent to the server, through the
// character-set library: from the process's code page to the wire form.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_I18N_H
#define ODFS_REMOTE_CLIENT_RCLIENT_I18N_H

#include <string>

#include "i18n/i18n.h"

// False (errno set by the library) when the text cannot be converted.
inline bool rclient_to_wire_charset(const std::string &text, std::string *wire_text)
{
    const i18n_charset_t *wire = i18n_charset_open_special(I18N_SPECIAL_WIRE);
    const i18n_charset_t *native = i18n_charset_open_special(I18N_SPECIAL_NATIVE);
    char *converted = i18n_iconv_easy(native, text.data(), text.size(), wire);
    if (!converted)
        return false;
    wire_text->assign(converted);
    i18n_iconv_free(converted);
    return true;
}

#endif
