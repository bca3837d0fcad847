/* Text modes of a view: how line ends of text files are shown to the
 * client. Names and values map one to one; names match case-blind. */
#ifndef TBS_TBS_TEXT_MODE_H
#define TBS_TBS_TEXT_MODE_H

#include "korvid_export.h"
#include "tbs/tbs_xdr.h"

KORVID_EXTERN_C_BEGIN

#define TBS_TEXT_MODE_TRANSPARENT 0 /* "transparent": bytes as stored */
#define TBS_TEXT_MODE_CRLF 1        /* "crlf": lines end with CR LF */
#define TBS_TEXT_MODE_LF 2          /* "lf": lines end with LF alone */

/* 1 with *mode set when the text names a text mode, else 0 (*mode left
 * alone). */
KORVID_EXPORT int tbs_str_to_text_mode(const char *text, tbs_text_mode_t *mode);
/* The name of a text mode; null for a value that is none. */
KORVID_EXPORT const char *tbs_text_mode_to_str(tbs_text_mode_t mode);

KORVID_EXTERN_C_END

#endif
