/* Character encodings of the ks library: the multibyte character walk,
 * 16-bit wide strings (UTF-16), UTF-16 <-> UTF-8, Shift-JIS to EUC-JP and a
 * reversible scrambling of byte strings into printable symbols. */
#ifndef KS_STRUTL_ENC_H
#define KS_STRUTL_ENC_H

#include <stddef.h>
#include <stdint.h>

#include "korvid_export.h"
#include "ks/stg.h"

KORVID_EXTERN_C_BEGIN

/* A unit of a wide string (UTF-16). */
typedef uint16_t strutl_wchar_t;

/* Results of the UTF conversions */
#define STRUTL_UTF_OK 0
#define STRUTL_UTF_SOURCE_EXHAUSTED 1
#define STRUTL_UTF_TARGET_EXHAUSTED 3

KORVID_EXPORT const char *strutl_mb_char_from_str(const char *text, const char **tail);
KORVID_EXPORT size_t strutl_mb_strlen(const char *text);
KORVID_EXPORT strutl_wchar_t strutl_wide_char_from_str(const char *text, const char **tail);
KORVID_EXPORT size_t strutl_wide_strlen(const strutl_wchar_t *ws);
KORVID_EXPORT strutl_wchar_t *strutl_cvt_str_to_wide_str(const char *text, stg_area_t area);
KORVID_EXPORT char *strutl_cvt_wide_str_to_str(const strutl_wchar_t *ws, stg_area_t area);

/* capacity in bytes, not counting the NUL (the buffer holds capacity + 1). */
KORVID_EXPORT int strutl_utf16to8(char *out, const strutl_wchar_t *in, size_t in_units,
                                  size_t capacity);
/* capacity in units, not counting the terminating 0 unit. */
KORVID_EXPORT int strutl_utf8to16(strutl_wchar_t *out, const char *in, size_t in_bytes,
                                  size_t capacity, size_t *consumed);

/* Strict UTF-8: decodes the sequence at in[*pos] (in holds len bytes):
 * 1 with its code point in *cp and *pos moved past it; 0, *pos unchanged,
 * for malformed input (a stray continuation byte, a cut sequence, an
 * overlong form, a surrogate, a value past U+10FFFF). */
KORVID_EXPORT int strutl_utf8_decode_strict(const char *in, size_t len, size_t *pos, uint32_t *cp);

KORVID_EXPORT uint16_t strutl_cvt_sjis_to_euc(unsigned char lead, unsigned char trail,
                                              unsigned char *euc_lead, unsigned char *euc_trail);

KORVID_EXPORT int strutl_extract_head(const char *text, char *out, size_t capacity);
KORVID_EXPORT int strutl_extract_tail(const char *symbols, char *out, size_t capacity);

KORVID_EXTERN_C_END

#endif
