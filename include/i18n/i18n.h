/* Character-set conversion: the few calls the remote client makes to turn
 * text into the form it sends to the server. The process's code page and
 * the wire form are both UTF-8 on this platform, so a conversion copies the
 * bytes. */
#ifndef I18N_I18N_H
#define I18N_I18N_H

#include <stddef.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

typedef struct i18n_charset i18n_charset_t;

/* The special character sets. */
#define I18N_SPECIAL_NATIVE 0 /* the process's code page */
#define I18N_SPECIAL_WIRE 1   /* the form text travels in (UTF-8) */

/* One of the special sets; the sets live as long as the process and are
 * never closed. NULL, with errno EINVAL, for any other number. */
KORVID_EXPORT const i18n_charset_t *i18n_charset_open_special(int which);

/* Converts `length` bytes of `text` from set `from` to set `to`. Returns the
 * converted text, closed by a NUL, to be released with i18n_iconv_free; or
 * NULL with errno set: EINVAL for a missing set, or a NULL text with a
 * non-zero length; EILSEQ for a NUL byte within the text (the result could
 * not carry it); ENOMEM. */
KORVID_EXPORT char *i18n_iconv_easy(const i18n_charset_t *from, const char *text, size_t length,
                                    const i18n_charset_t *to);

/* Releases a result of i18n_iconv_easy; NULL is ignored. */
KORVID_EXPORT void i18n_iconv_free(char *converted);

/* Prints the library's version line ("%-*s %s (%s)\n", width 33) on standard output. */
KORVID_EXPORT void libkorvidi18n_print_verid(void);

KORVID_EXTERN_C_END

#endif
