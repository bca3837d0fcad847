// Character-set conversion of the text sent to the server.
// STAND-IN for the outside conversion library (i18n_charset_open_special,
// i18n_iconv_easy, i18n_iconv_free), which nothing in this tree provides yet:
// the process's code page and the wire form are both UTF-8 here, so the
// conversion hands the bytes back unchanged.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_I18N_H
#define ODFS_REMOTE_CLIENT_RCLIENT_I18N_H

#include <string>

inline std::string rclient_to_wire_charset(const std::string &text)
{
    return text;
}

#endif
