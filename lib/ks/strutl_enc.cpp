// Character encodings: multibyte walk, UTF-16 wide strings, UTF-8/UTF-16,
// Shift-JIS to EUC-JP and the scrambling pair.
#include "ks/strutl_enc.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "ks/imsg.h"
#include "ks/ks_tls.h"
#include "ks/pfm.h"
#include "ks/strutl.h"
#include "nt/nt_unix.h"

// The check does not depend on NDEBUG, so it stays active in every build. A failure passes the
// expression's text and line to pfm_assert_fail under a fixed module path.
#define ENC_REQUIRE(expr) ((expr) ? (void)0 : pfm_assert_fail(#expr, "lib/ks/strutl", __LINE__))

namespace {

// This record is laid over the per-thread scratch bytes by a cast. Six bytes limit a stored
// character to five plus its terminator, which is why strutl_mb_char_from_str clamps its length to
// 5.
struct enc_tls {
    char mb_char[6]; // one multibyte character and its NUL
};
static_assert(sizeof(enc_tls) <= sizeof(((ks_tls *)nullptr)->encoding.scratch),
              "encoding per-thread record fits its group");

size_t char_len(const char *p)
{
    return (size_t)strutl_mblen(p, MB_CUR_MAX);
}

// Trailing bytes announced by each UTF-8 lead byte.
const unsigned char trailing_bytes[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};

// Subtracted from the accumulated value, by trailing-byte count.
const uint32_t offsets_from_utf8[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                       0x03C82080UL, 0xFA082080UL, 0x82082080UL};

// Marks of the first byte, by total length.
const unsigned char first_byte_mark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

// Scrambling key (64 six-bit values) and symbol alphabet (64 printable,
// distinct characters).
const unsigned char scramble_key[64] = {
    0x2b, 0x11, 0x3e, 0x07, 0x22, 0x35, 0x0c, 0x19, 0x3a, 0x01, 0x27, 0x14, 0x31, 0x0a, 0x1f, 0x2c,
    0x05, 0x38, 0x13, 0x26, 0x0f, 0x3d, 0x1a, 0x29, 0x02, 0x33, 0x1c, 0x0e, 0x24, 0x37, 0x16, 0x09,
    0x30, 0x1d, 0x06, 0x3b, 0x28, 0x12, 0x21, 0x0b, 0x3f, 0x18, 0x2e, 0x03, 0x34, 0x1b, 0x0d, 0x25,
    0x39, 0x10, 0x2a, 0x04, 0x1e, 0x32, 0x08, 0x23, 0x3c, 0x15, 0x2d, 0x00, 0x17, 0x36, 0x20, 0x2f};
const char scramble_alphabet[65] =
    "Kq7xT2mWb9LrZ4eHs0NcY6uPf3JgA8vRk1DwE5nQh_iSo-GtXjBzMyCpFaUdIlOV";

// Maps a symbol back to its index in scramble_alphabet. Filling with 64 first lets callers reject
// foreign bytes by testing for a value above 63, since real indices end at 63.
struct inverse_table {
    unsigned char v[256];
    inverse_table()
    {
        for (int i = 0; i < 256; i++)
            v[i] = 64; // not a symbol
        for (int i = 0; i < 64; i++)
            v[(unsigned char)scramble_alphabet[i]] = (unsigned char)i;
    }
};

int inverse_alphabet(unsigned char c)
{
    // Built on the first call and only read afterwards. C++ guarantees that the initialisation of
    // a function-local static runs once, even when threads race to it.
    static const inverse_table table;
    return table.v[c];
}

// UTF-16 units needed for a code point.
size_t utf16_units(uint32_t cp)
{
    // Values above 0x10FFFF count as one unit because the writer replaces them with 0xFFFD. This
    // must agree with the output loop in strutl_cvt_str_to_wide_str, which writes into a buffer
    // sized from these counts.
    return (cp >= 0x10000 && cp <= 0x10FFFF) ? 2 : 1;
}

} // namespace

extern "C" {

// Copies the first character of the text into a per-thread buffer and points tail just past it in
// the input. The next call on the same thread overwrites the result, so callers must copy what
// they want to keep. Null or empty text yields an empty string and leaves tail unchanged.
const char *strutl_mb_char_from_str(const char *text, const char **tail)
{
    ENC_REQUIRE(tail != NULL);
    char *buf = reinterpret_cast<enc_tls *>(ks_tls_get()->encoding.scratch)->mb_char;
    buf[0] = '\0';
    if (!text || *text == '\0')
        return buf;
    size_t n = char_len(text);
    if (n > 5)
        n = 5;
    memcpy(buf, text, n);
    buf[n] = '\0';
    *tail = text + n;
    return buf;
}

size_t strutl_mb_strlen(const char *text)
{
    ENC_REQUIRE(text != NULL);
    // With single-byte encodings bytes and characters coincide, so the character walk is skipped.
    if (MB_CUR_MAX == 1)
        return strlen(text);
    size_t count = 0;
    for (const char *p = text; *p; p += char_len(p))
        count++;
    return count;
}

// Returns the first character as a single 16-bit unit. Zero means null or empty text, an invalid
// or incomplete sequence, or a character above 0xFFFF that would need a surrogate pair; in these
// cases the caller's tail is not moved.
strutl_wchar_t strutl_wide_char_from_str(const char *text, const char **tail)
{
    if (!text || *text == '\0')
        return 0;
    wchar_t wc;
    mbstate_t st;
    // A zeroed state starts each call in the initial shift state, so nothing carries over from an
    // earlier call.
    memset(&st, 0, sizeof st);
    size_t n = mbrtowc(&wc, text, MB_CUR_MAX, &st);
    if (n == (size_t)-1 || n == (size_t)-2 || (uint32_t)wc > 0xFFFF) {
        // A local tail satisfies the helper's non-null requirement without disturbing the caller's
        // pointer. The helper also overwrites this thread's character buffer.
        const char *t = text;
        const char *c = strutl_mb_char_from_str(text, &t);
        imsg_print(6, _strutl_ks_msg_table_adr(), 4, c);
        return 0;
    }
    if (tail)
        *tail = text + (n == 0 ? 1 : n);
    return (strutl_wchar_t)wc;
}

size_t strutl_wide_strlen(const strutl_wchar_t *ws)
{
    ENC_REQUIRE(ws != NULL);
    size_t n = 0;
    while (ws[n])
        n++;
    return n;
}

// Converts in two steps, first to the host's wide characters and then to UTF-16 in the given area.
// Null is returned only for null text or a failed allocation; text that cannot be converted gives
// a message and an allocated empty string.
strutl_wchar_t *strutl_cvt_str_to_wide_str(const char *text, stg_area_t area)
{
    ENC_REQUIRE(area != STG_AREA_NULL);
    if (!text) {
        imsg_print(6, _strutl_ks_msg_table_adr(), 3);
        return nullptr;
    }
    size_t n = strutl_mb_strlen(text);
    // The host's wide characters are code points; the result is UTF-16, so
    // characters above U+FFFF take two units and the size follows them.
    wchar_t *wide = (wchar_t *)stg_malloc((n + 1) * sizeof(wchar_t));
    if (!wide) {
        imsg_print(6, _strutl_ks_msg_table_adr(), 2);
        return nullptr;
    }
    size_t got = mbstowcs(wide, text, n + 1);
    size_t units = 0;
    // A conversion error returns (size_t)-1, which also differs from n, so this one comparison
    // covers both an invalid sequence and a count that disagrees with the character walk.
    bool ok = got == n;
    if (ok)
        for (size_t i = 0; i < n; i++)
            units += utf16_units((uint32_t)wide[i]);
    // The extra 2 bytes hold the terminating unit. After a failed conversion they are the whole
    // allocation.
    strutl_wchar_t *out =
        (strutl_wchar_t *)stg_alloc(area, (ok ? units : 0) * sizeof(strutl_wchar_t) + 2);
    if (!out) {
        stg_free(wide);
        imsg_print(6, _strutl_ks_msg_table_adr(), 2);
        return nullptr;
    }
    if (!ok) {
        stg_free(wide);
        imsg_print(6, _strutl_ks_msg_table_adr(), 5, text);
        out[0] = 0;
        return out;
    }
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t cp = (uint32_t)wide[i];
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            // Splits the 20 bits left after the subtraction into two halves. For example, 0x1F600
            // becomes 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            cp -= 0x10000;
            out[o++] = (strutl_wchar_t)(0xD800 + (cp >> 10));
            out[o++] = (strutl_wchar_t)(0xDC00 + (cp & 0x3FF));
        } else {
            out[o++] = (strutl_wchar_t)(cp > 0xFFFF ? 0xFFFD : cp);
        }
    }
    out[o] = 0;
    stg_free(wide);
    return out;
}

// The reverse conversion, into the locale's multibyte encoding. Null input or a failed allocation
// returns null, while a character the locale cannot express gives a message and an empty string.
char *strutl_cvt_wide_str_to_str(const strutl_wchar_t *ws, stg_area_t area)
{
    ENC_REQUIRE(area != STG_AREA_NULL);
    if (!ws) {
        imsg_print(6, _strutl_ks_msg_table_adr(), 3);
        return nullptr;
    }
    size_t units = strutl_wide_strlen(ws);
    wchar_t *wide = (wchar_t *)stg_malloc((units + 1) * sizeof(wchar_t));
    if (!wide) {
        imsg_print(6, _strutl_ks_msg_table_adr(), 2);
        return nullptr;
    }
    size_t n = 0;
    for (size_t i = 0; i < units; i++) {
        uint32_t u = ws[i];
        // The bound on i + 1 keeps the look-ahead inside the string. A surrogate without its
        // partner is passed on unchanged, leaving wcstombs to accept or refuse it.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && ws[i + 1] >= 0xDC00 &&
            ws[i + 1] <= 0xDFFF) {
            u = ((u - 0xD800) << 10) + (ws[i + 1] - 0xDC00) + 0x10000;
            i++;
        }
        wide[n++] = (wchar_t)u;
    }
    wide[n] = 0;
    // With a null destination wcstombs only measures, so the area allocation can be exact.
    size_t len = wcstombs(nullptr, wide, 0);
    bool bad = len == (size_t)-1;
    char *out = (char *)stg_alloc(area, bad ? 1 : len + 1);
    if (!out) {
        stg_free(wide);
        imsg_print(6, _strutl_ks_msg_table_adr(), 2);
        return nullptr;
    }
    if (bad || (len != 0 && wcstombs(out, wide, len + 1) != len)) {
        imsg_print(6, _strutl_ks_msg_table_adr(), 6);
        out[0] = '\0';
    }
    stg_free(wide);
    return out;
}

// Capacity excludes the terminator, so out must have room for capacity + 1 bytes. When a character
// does not fit, the output ends before it and never holds a partial sequence.
int strutl_utf16to8(char *out, const strutl_wchar_t *in, size_t in_units, size_t capacity)
{
    size_t o = 0;
    for (size_t i = 0; i < in_units; i++) {
        uint32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in_units && in[i + 1] >= 0xDC00 &&
            in[i + 1] <= 0xDFFF) {
            cp = ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00) + 0x10000;
            i++;
        }
        size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp <= 0xFFFF ? 3 : 4;
        if (o + n > capacity) {
            out[o] = '\0';
            return STRUTL_UTF_TARGET_EXHAUSTED;
        }
        unsigned char bytes[4];
        // Continuation bytes are filled from the last to the first, six bits at a time; what
        // remains in cp goes into the lead byte. For 0xE9, n is 2, the last byte is 0xA9 and the
        // lead is 0xC0 | 3 = 0xC3.
        for (size_t k = n - 1; k > 0; k--) {
            bytes[k] = (unsigned char)(0x80 | (cp & 0x3F));
            cp >>= 6;
        }
        bytes[0] = (unsigned char)(cp | first_byte_mark[n]);
        memcpy(out + o, bytes, n);
        o += n;
    }
    out[o] = '\0';
    return STRUTL_UTF_OK;
}

// As in strutl_utf16to8, capacity leaves out the terminating unit. On either exhausted status,
// consumed is the offset of the first sequence not converted, so a caller can resume there with
// more input or a fresh buffer.
int strutl_utf8to16(strutl_wchar_t *out, const char *in, size_t in_bytes, size_t capacity,
                    size_t *consumed)
{
    const unsigned char *s = (const unsigned char *)in;
    size_t i = 0, o = 0;
    if (consumed)
        *consumed = 0;
    while (i < in_bytes) {
        unsigned extra = trailing_bytes[s[i]];
        if (i + extra >= in_bytes) {
            out[o] = 0;
            if (consumed)
                *consumed = i;
            return STRUTL_UTF_SOURCE_EXHAUSTED;
        }
        uint32_t v = 0;
        // Bytes are added with their marker bits still in place, and one subtraction then removes
        // all the markers. For C3 A9: (0xC3 << 6) + 0xA9 = 0x3169, minus 0x3080 is 0xE9.
        for (unsigned k = 0; k <= extra; k++) {
            v += s[i + k];
            if (k < extra)
                v <<= 6;
        }
        v -= offsets_from_utf8[extra];
        size_t need = (v >= 0x10000 && v <= 0x10FFFF) ? 2 : 1;
        if (o + need > capacity) {
            out[o] = 0;
            if (consumed)
                *consumed = i;
            return STRUTL_UTF_TARGET_EXHAUSTED;
        }
        if (v <= 0xFFFF) {
            out[o++] = (strutl_wchar_t)v;
        } else if (v <= 0x10FFFF) {
            v -= 0x10000;
            out[o++] = (strutl_wchar_t)(0xD800 + (v >> 10));
            out[o++] = (strutl_wchar_t)(0xDC00 + (v & 0x3FF));
        } else {
            out[o++] = 0xFFFD;
        }
        i += extra + 1;
    }
    out[o] = 0;
    if (consumed)
        *consumed = in_bytes;
    return STRUTL_UTF_OK;
}

// Decodes one code point at *pos and advances past it. Unlike strutl_utf8to16 it checks every
// continuation byte. A return of 0 covers both end of input and malformed data, and leaves *pos
// and *cp untouched, so callers compare *pos with len to tell them apart.
int strutl_utf8_decode_strict(const char *in, size_t len, size_t *pos, uint32_t *cp)
{
    const unsigned char *s = (const unsigned char *)in;
    const size_t i = *pos;
    if (i >= len)
        return 0;
    uint32_t c = s[i];
    size_t extra;
    uint32_t min;
    if (c < 0x80) {
        extra = 0, min = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
        extra = 1, min = 0x80, c &= 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2, min = 0x800, c &= 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3, min = 0x10000, c &= 0x07;
    } else {
        return 0; /* a continuation byte, C0/C1 (always overlong) or F5 and above */
    }
    if (len - i <= extra)
        return 0;
    for (size_t k = 1; k <= extra; k++) {
        unsigned char b = s[i + k];
        if ((b & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // The minimum rejects overlong forms the lead byte alone does not reveal: E0 80 80 decodes to
    // 0, below 0x800. Surrogates and values past 0x10FFFF are refused as well.
    if (c < min || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        return 0;
    *cp = c;
    *pos = i + extra + 1;
    return 1;
}

// Arithmetic mapping without validation, so the caller must pass a genuine double-byte pair.
// Either output pointer may be null; the packed result always has the lead byte in the high half.
uint16_t strutl_cvt_sjis_to_euc(unsigned char lead, unsigned char trail, unsigned char *euc_lead,
                                unsigned char *euc_trail)
{
    int t = trail, l = lead;
    // Each Shift-JIS lead byte spans two EUC rows: trails below 0x9F belong to the first, the rest
    // to the second. The offset changes after 0x7E because 0x7F is not used as a trail. For 82 A0,
    // et is 160 - 126 = 0x22 and el is 260 - 352 + 128 = 0x24, giving A4 A2.
    int et = t <= 0x7E ? t - 31 : t < 0x9F ? t - 32 : t - 126;
    int el = 2 * l - 352 + (l < 0xA0 ? 128 : 0) - (t < 0x9F ? 1 : 0);
    unsigned char eL = (unsigned char)(el | 0x80);
    unsigned char eT = (unsigned char)(et | 0x80);
    if (euc_lead)
        *euc_lead = eL;
    if (euc_trail)
        *euc_trail = eT;
    return (uint16_t)((eL << 8) | eT);
}

// Packs the text into six-bit values, XORs each with a key entry and writes them as alphabet
// symbols, followed by one closing symbol. Returns 0 on success and 1 when out is too small. Null
// or empty text succeeds with an empty string, which strutl_extract_tail does not accept.
int strutl_extract_head(const char *text, char *out, size_t capacity)
{
    const unsigned char *p = (const unsigned char *)(text ? text : "");
    size_t len = strlen((const char *)p);
    if (len == 0) {
        if (capacity < 1)
            return 1;
        out[0] = '\0';
        return 0;
    }
    if (capacity == 0)
        return 1; // not even the terminator fits: nothing is written
    int64_t now = unix_nt_time(nullptr);
    // The low six bits of the time choose the starting key position, so the same text can give
    // different output from one call to the next. The next six bits pad an incomplete final group.
    unsigned s = (unsigned)(now & 0x3F);
    unsigned e = s, d = 0;
    size_t o = 0;
    auto emit = [&](unsigned v) -> bool {
        if (o + 1 >= capacity) // room for this symbol and the NUL
            return false;
        unsigned w = scramble_key[e] ^ (v & 0x3F);
        out[o++] = scramble_alphabet[w];
        d ^= w;
        e = (e + 1) & 0x3F;
        return true;
    };
    unsigned fill = (unsigned)((now >> 6) & 0x3F);
    size_t i = 0;
    // Three bytes become four values, lowest bits first: 41 42 43 gives 1, 9, 52 and 16 before the
    // key is applied.
    for (; i + 3 <= len; i += 3) {
        unsigned b0 = p[i], b1 = p[i + 1], b2 = p[i + 2];
        if (!emit(b0 & 0x3F) || !emit((b0 >> 6) | ((b1 & 0x0F) << 2)) ||
            !emit((b1 >> 4) | ((b2 & 0x03) << 4)) || !emit(b2 >> 2)) {
            out[o] = '\0';
            return 1;
        }
    }
    size_t rest = len - i;
    bool ok = true;
    if (rest == 1) {
        unsigned b0 = p[i];
        ok = emit(b0 & 0x3F) && emit((b0 >> 6) | (fill << 2));
    } else if (rest == 2) {
        unsigned b0 = p[i], b1 = p[i + 1];
        ok = emit(b0 & 0x3F) && emit((b0 >> 6) | ((b1 & 0x0F) << 2)) &&
             emit((b1 >> 4) | (fill << 4));
    }
    if (!ok || o + 1 >= capacity) {
        out[o < capacity ? o : capacity - 1] = '\0';
        return 1;
    }
    // Because d is the XOR of all indices written so far, this symbol makes the XOR of the whole
    // output equal s. That is how strutl_extract_tail recovers the key position.
    out[o++] = scramble_alphabet[(s ^ d) & 0x3F];
    out[o] = '\0';
    return 0;
}

// Reverses strutl_extract_head. The first pass validates every symbol and recovers the key
// position before anything is decoded, so a foreign byte returns 1 with out untouched.
int strutl_extract_tail(const char *symbols, char *out, size_t capacity)
{
    const unsigned char *p = (const unsigned char *)(symbols ? symbols : "");
    size_t n = strlen((const char *)p);
    if (n == 0) {
        if (capacity >= 1)
            out[0] = '\0';
        return 1;
    }
    unsigned s = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] & 0x80)
            return 1;
        int v = inverse_alphabet(p[i]);
        if (v > 63)
            return 1;
        s ^= (unsigned)v;
    }
    size_t values = n - 1;
    // Rounding down discards the padding: 2 values hold 12 bits and give 1 byte, 3 hold 18 bits
    // and give 2, and 4 give exactly 3.
    size_t bytes = values * 6 / 8;
    if (bytes + 1 > capacity) {
        if (capacity >= 1)
            out[0] = '\0';
        return 1;
    }
    uint32_t acc = 0;
    unsigned bits = 0;
    size_t o = 0;
    for (size_t i = 0; i < values; i++) {
        unsigned v = (unsigned)inverse_alphabet(p[i]) ^ scramble_key[(s + i) & 0x3F];
        acc |= (uint32_t)v << bits;
        bits += 6;
        // At most 6 bits are pending before a value is added, so one value completes at most one
        // byte and a single test is enough.
        if (bits >= 8) {
            out[o++] = (char)(acc & 0xFF);
            acc >>= 8;
            bits -= 8;
        }
    }
    out[o] = '\0';
    return 0;
}

} // extern "C"
