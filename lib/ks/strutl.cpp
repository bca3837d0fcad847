// String utilities: NUL-terminated byte strings in the process's locale.
#include "ks/strutl.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <sys/stat.h>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/ks_tls.h"
#include "ks/list.h"
#include "ks/pfm.h"
#include "ks/strutl_enc.h"
#include "nt/nt_env.h"

namespace {

// This module's per-thread results.
struct strutl_tls {
    // Points into the text given to strutl_tokenize, so that text must outlive the scan; null once
    // the scan is finished.
    char *tok_pos;        // scanning position of strutl_tokenize
    char u32buf[33];      // digits of strutl_u32tostr
    char flags_text[1024]; // text of strutl_flags_to_str
};
static_assert(sizeof(strutl_tls) <= sizeof(((ks_tls *)nullptr)->strutl.scratch),
              "strutl per-thread record fits its group");

// The record lives in the scratch bytes of the thread's block, so results returned from it are
// overwritten by the same thread's next call.
strutl_tls *tls()
{
    return reinterpret_cast<strutl_tls *>(ks_tls_get()->strutl.scratch);
}

// Length of the character at p (1 for an invalid byte or in a single-byte
// locale; 0 only at the terminating NUL).
inline size_t ch_len(const char *p)
{
    return (size_t)strutl_mblen(p, MB_CUR_MAX);
}

// Whether the character of length n at p equals a member of set; gives the
// member's byte offset in the set.
bool in_set(const char *p, size_t n, const char *set, size_t *off)
{
    // The lengths must agree as well as the bytes, so a single-byte member cannot match the first
    // byte of a longer character. Every step is at least 1, because *q is not NUL here.
    for (const char *q = set; *q;) {
        size_t m = ch_len(q);
        if (m == n && memcmp(p, q, n) == 0) {
            if (off)
                *off = (size_t)(q - set);
            return true;
        }
        q += m;
    }
    return false;
}

} // namespace

extern "C" {

/* ---------------------------------------------------------------- copying */

char *strutl_ncpy(char *dst, const char *src, size_t n)
{
    // Copies exactly n bytes without looking for a NUL, so src must have n readable bytes and dst
    // room for n + 1.
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

// Returns 1 when the text was cut. The terminator needs a byte too, so len equal to cap is already
// a cut: 4 bytes into a buffer of 4 leave the first 3. With cap 0 nothing is written.
int strutl_ncpy_buf(char *dst, const char *src, size_t len, size_t cap)
{
    if (cap == 0)
        return 1;
    if (len < cap) {
        memcpy(dst, src, len);
        dst[len] = '\0';
        return 0;
    }
    memcpy(dst, src, cap - 1);
    dst[cap - 1] = '\0';
    return 1;
}

int strutl_cpy_buf(char *dst, const char *src, size_t cap)
{
    if (cap == 0)
        return 1;
    size_t i = 0;
    for (; i + 1 < cap && src[i]; i++)
        dst[i] = src[i];
    dst[i] = '\0';
    // The loop ends either at the end of src or at the last free byte; text left at src[i] means
    // it was cut.
    return src[i] != '\0' ? 1 : 0;
}

// Copies up to the first single-byte delimiter and gives the place where it stopped through
// end_out. From "ab,cd" with "," as delimiter it copies "ab" and end_out points at the comma. It
// returns 1 if the buffer filled up first.
int strutl_ccpy_buf(char *dst, const char *src, size_t cap, const char *delims,
                    const char **end_out)
{
    const char *p = src;
    int cut = 0;
    if (cap == 0) {
        cut = 1;
    } else {
        size_t used = 0;
        while (*p) {
            size_t n = ch_len(p);
            if (n == 1 && delims && strchr(delims, *p))
                break;
            size_t k = 0;
            for (; k < n && used + 1 < cap; k++)
                dst[used++] = p[k];
            // The buffer filled up inside this character, so end_out must point at the first byte
            // that was not copied.
            if (k < n) {
                p += k;
                cut = 1;
                break;
            }
            p += n;
        }
        dst[used] = '\0';
    }
    if (end_out)
        *end_out = p;
    return cut;
}

// Writes no terminator; after the last piece the caller adds it at the cursor.
void strutl_cpy_and_advance(char **cursor, const char *src, size_t n)
{
    memcpy(*cursor, src, n);
    *cursor += n;
}

// Builds a string from the back of a buffer towards its front and returns the new start. With
// offset 10, "abc" goes to bytes 7 to 9 and 7 is returned. A negative result means the piece did
// not fit and nothing was written.
long strutl_prepend(char *buf, long offset, const char *s)
{
    long n = (long)strlen(s);
    long r = offset - n;
    if (r >= 0)
        memcpy(buf + r, s, (size_t)n);
    return r;
}

// Moves the text from pos on, with its terminator, by delta bytes: a positive delta opens a gap, a
// negative one closes over earlier text. The caller ensures that the target lies within the
// buffer.
void strutl_slide_tail(char *s, size_t pos, long delta)
{
    size_t tail = strlen(s + pos) + 1;
    memmove(s + (long)pos + delta, s + pos, tail);
}

// Changes s in place and returns 1 with s untouched if the range or the room is wrong. repl must
// not lie inside s, because the tail is moved before repl is read.
int strutl_replace_substr(char *s, size_t pos, size_t cap, size_t old_len, const char *repl)
{
    size_t len = strlen(s);
    size_t rlen = strlen(repl);
    // The replaced stretch must lie within the string.
    if (pos > len || old_len > len - pos)
        return 1;
    // Only a longer replacement can run out of room. Replacing 2 of 6 characters by 3 needs 6 - 2
    // + 3 + 1 = 8 bytes.
    if (rlen > old_len && len - old_len + rlen + 1 > cap) {
        imsg_print(6, _strutl_ks_msg_table_adr(), 1);
        return 1;
    }
    memmove(s + pos + rlen, s + pos + old_len, len - pos - old_len + 1);
    memcpy(s + pos, repl, rlen);
    return 0;
}

// Replaces the first occurrence only. The result 0 means either that the pattern is missing or
// that the outcome would not fit; s is unchanged in both cases and nothing is printed.
int strutl_find_replace_substr(char *s, size_t cap, const char *pattern, const char *repl)
{
    size_t pos;
    if (!strutl_find_str(s, 0, pattern, &pos))
        return 0;
    size_t len = strlen(s), plen = strlen(pattern), rlen = strlen(repl);
    if (rlen > plen && len - plen + rlen + 1 > cap)
        return 0;
    memmove(s + pos + rlen, s + pos + plen, len - pos - plen + 1);
    memcpy(s + pos, repl, rlen);
    return 1;
}

// Joins count strings into dst and returns 1 if something was cut; the result is terminated unless
// cap is 0. Null pieces are skipped. dst itself may be passed as the first piece to append to it,
// but not later, when its text has already been overwritten.
int strutl_concat(char *dst, size_t cap, int count, ...)
{
    if (cap == 0)
        return 1;
    char *out = dst;
    // The last byte of dst, held back for the terminator.
    char *limit = dst + cap - 1;
    int cut = 0;
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; i++) {
        const char *piece = va_arg(ap, const char *);
        if (!piece)
            continue;
        if (i == 0 && piece == dst) {
            // Appending: pass over the destination's own text.
            while (*out && out < limit)
                out++;
            if (*out) {
                cut = 1;
                break;
            }
            continue;
        }
        while (*piece && out < limit)
            *out++ = *piece++;
        if (*piece) {
            cut = 1;
            break;
        }
    }
    va_end(ap);
    *out = '\0';
    return cut;
}

} // extern "C"

namespace {

// Measures all pieces first and then allocates once. The pieces and lengths are saved in arrays
// because the argument list can be walked only once here, which is also why more than 32 pieces
// are refused. Null pieces count as empty.
char *concat_into(stg_area_t area, int count, va_list ap)
{
    if (count > 32 || count < 0)
        return nullptr;
    const char *pieces[32];
    size_t lens[32];
    size_t total = 0;
    for (int i = 0; i < count; i++) {
        pieces[i] = va_arg(ap, const char *);
        lens[i] = pieces[i] ? strlen(pieces[i]) : 0;
        total += lens[i];
    }
    char *r = (char *)(area == STG_AREA_NULL ? stg_malloc(total + 1) : stg_alloc(area, total + 1));
    if (!r)
        return nullptr;
    char *o = r;
    for (int i = 0; i < count; i++) {
        memcpy(o, pieces[i] ? pieces[i] : "", lens[i]);
        o += lens[i];
    }
    *o = '\0';
    return r;
}

} // namespace

extern "C" {

char *strutl_concat_heap(int count, ...)
{
    va_list ap;
    va_start(ap, count);
    char *r = concat_into(STG_AREA_NULL, count, ap);
    va_end(ap);
    return r;
}

char *strutl_concat_area(stg_area_t area, int count, ...)
{
    // concat_into takes this value to mean the heap, and the caller would then get a block that no
    // area releases.
    if (area == STG_AREA_NULL)
        return nullptr;
    va_list ap;
    va_start(ap, count);
    char *r = concat_into(area, count, ap);
    va_end(ap);
    return r;
}

// Replaces each separator by repl and steps by whole characters, so that the second byte of a
// multibyte character is not mistaken for a separator. buf is written only once a change is
// needed; with changed at 0 the text is still only in s. buf may be s itself.
int strutl_xlate_pname_sep(const char *s, const char *seps, char repl, char *buf, size_t cap,
                           int *changed)
{
    if (changed)
        *changed = 0;
    char *work = nullptr; // where the changes are made once one is needed
    for (size_t i = 0; s[i];) {
        const char *base = work ? work : s;
        size_t n = ch_len(base + i);
        if (n == 1 && strchr(seps, base[i]) && base[i] != repl) {
            if (!work) {
                // The first change copies the whole string, and later changes go straight into the
                // copy. When buf is s no copy is needed and cap is not consulted.
                if (buf != s) {
                    size_t len = strlen(s);
                    if (len + 1 > cap)
                        return 1;
                    memcpy(buf, s, len + 1);
                }
                work = buf;
            }
            work[i] = repl;
            if (changed)
                *changed = 1;
        }
        i += n;
    }
    return 0;
}

// Swaps each character found in set for its replacement string and returns the length written. dst
// has no size argument, so the caller must provide for the longest outcome.
size_t strutl_xlate_chars_to_strings(char *dst, const char *s, const char *set,
                                     const char *const *repls)
{
    size_t o = 0;
    while (*s) {
        size_t n = ch_len(s);
        size_t off;
        if (in_set(s, n, set, &off)) {
            // The index is the byte offset in set, not the character count; a set with multibyte
            // members needs repls laid out by byte offsets.
            const char *r = repls[off];
            size_t rl = r ? strlen(r) : 0;
            memcpy(dst + o, r, rl);
            o += rl;
        } else {
            memcpy(dst + o, s, n);
            o += n;
        }
        s += n;
    }
    dst[o] = '\0';
    return o;
}

/* -------------------------------------------------------------- searching */

int strutl_find_char(const char *s, size_t start, char c, size_t *pos)
{
    // start must not lie beyond the terminator. If c is missing, *pos still receives the offset of
    // the end of the string.
    const char *p = s + start;
    while (*p) {
        size_t n = ch_len(p);
        if (n == 1 && *p == c) {
            *pos = (size_t)(p - s);
            return 1;
        }
        p += n;
    }
    *pos = (size_t)(p - s);
    return 0;
}

// Finds the first character that belongs to set. Unlike strutl_find_char it leaves the outputs
// untouched when nothing is found.
int strutl_find_char_from(const char *s, size_t start, const char *set, size_t *pos,
                          size_t *set_off)
{
    for (const char *p = s + start; *p;) {
        size_t n = ch_len(p);
        size_t off;
        if (in_set(p, n, set, &off)) {
            if (pos)
                *pos = (size_t)(p - s);
            if (set_off)
                *set_off = off;
            return 1;
        }
        p += n;
    }
    return 0;
}

// limit bounds where a match may begin, not where it ends, and 0 means no bound. In "abcabc" from
// 1, looking for "abc", limit 3 finds nothing and limit 4 finds 3.
int strutl_find_str_range(const char *s, size_t start, size_t limit, const char *pattern,
                          size_t *pos)
{
    size_t plen = strlen(pattern);
    for (const char *p = s + start; *p;) {
        size_t at = (size_t)(p - s);
        if (limit != 0 && at >= limit)
            break;
        if (strncmp(p, pattern, plen) == 0) {
            *pos = at;
            return 1;
        }
        p += ch_len(p);
    }
    // An empty pattern matches at the end of the string too, where the loop above does not run at
    // all.
    if (plen == 0 && s[start] == '\0' && (limit == 0 || start < limit)) {
        *pos = start;
        return 1;
    }
    return 0;
}

int strutl_find_str(const char *s, size_t start, const char *pattern, size_t *pos)
{
    return strutl_find_str_range(s, start, 0, pattern, pos);
}

int strutl_right_char(const char *s, size_t len, char c, size_t *pos)
{
    int found = 0;
    // Runs forward and remembers the latest hit, since multibyte text cannot be stepped through
    // backwards reliably.
    for (size_t i = 0; i < len && s[i];) {
        size_t n = ch_len(s + i);
        if (n == 1 && s[i] == c) {
            *pos = i;
            found = 1;
        }
        i += n;
    }
    return found;
}

// start lies behind the opening delimiter, and nested pairs are skipped by counting. In "a(b)c)"
// from 0 the depth goes to 1 and back to 0, and the result is 5.
int strutl_find_end_delim(const char *s, size_t start, char open, char close, size_t *pos)
{
    int depth = 0;
    for (const char *p = s + start; *p;) {
        size_t n = ch_len(p);
        if (n == 1) {
            // Tested before open, so when both delimiters are the same character the first one
            // found ends the search.
            if (*p == close) {
                if (depth == 0) {
                    *pos = (size_t)(p - s);
                    return 1;
                }
                depth--;
            } else if (*p == open) {
                depth++;
            }
        }
        p += n;
    }
    return 0;
}

// Gives the start of the last character that begins at or before limit; a negative limit means the
// whole string. An empty stretch, or a limit before start, yields 0.
int strutl_find_last_char(const char *s, size_t start, long limit, size_t *pos)
{
    if (s[start] == '\0' || (limit >= 0 && (size_t)limit < start))
        return 0;
    size_t last = start;
    for (size_t i = start; s[i];) {
        if (limit >= 0 && i > (size_t)limit)
            break;
        last = i;
        i += ch_len(s + i);
    }
    *pos = last;
    return 1;
}

int strutl_match_last_char(const char *s, char c)
{
    size_t pos;
    if (!s || !strutl_find_last_char(s, 0, -1, &pos))
        return 0;
    // The length check keeps a multibyte character from matching by its first byte alone.
    return s[pos] == c && ch_len(s + pos) == 1;
}

char *strutl_strrpbrk(const char *s, const char *set)
{
    const char *hit = nullptr;
    for (const char *p = s; *p;) {
        size_t n = ch_len(p);
        if (in_set(p, n, set, nullptr))
            hit = p;
        p += n;
    }
    return (char *)hit;
}

// Returns 0 only if both strings are wholly equal, and gives the length of their common start in
// whole characters. For "abcd" and "abxy" the length is 2 and the result 1.
int strutl_match_prefix(const char *a, const char *b, size_t *len)
{
    size_t i = 0;
    while (a[i] && b[i]) {
        size_t na = ch_len(a + i), nb = ch_len(b + i);
        if (na != nb || memcmp(a + i, b + i, na) != 0)
            break;
        i += na;
    }
    if (len)
        *len = i;
    return (a[i] == '\0' && b[i] == '\0') ? 0 : 1;
}

int strutl_str_in_list(list_t *list, const char *s)
{
    void *data;
    for (list_elem_t *e = list_next(list, nullptr, &data); e; e = list_next(list, e, &data))
        if (data && strcmp((const char *)data, s) == 0)
            return 1;
    return 0;
}

/* ------------------------------------------------- white space and hashing */

char *strutl_strip_whitespace(char *buf, int move, int trim_tail)
{
    // Only blanks and tabs count here, not line ends. Without move the result may point into the
    // middle of buf, so the caller must keep buf itself for releasing the memory.
    char *p = buf;
    while (*p == ' ' || *p == '\t')
        p++;
    if (trim_tail) {
        char *e = p + strlen(p);
        while (e > p && (e[-1] == ' ' || e[-1] == '\t'))
            e--;
        *e = '\0';
    }
    if (move && p != buf) {
        memmove(buf, p, strlen(p) + 1);
        return buf;
    }
    return p;
}

// Returns 0 for equal, 1 otherwise, and gives no ordering. Leading and trailing white space is
// ignored and inner runs of any length are equal: "a  b " matches " a b", but "ab" does not match
// "a b".
int strutl_cmp_ignore_whitespace(const char *a, const char *b)
{
    auto sp = [](const char *p) { return isspace((unsigned char)*p) != 0; };
    while (*a && sp(a))
        a++;
    while (*b && sp(b))
        b++;
    for (;;) {
        bool wa = *a && sp(a), wb = *b && sp(b);
        if (wa || wb) {
            while (*a && sp(a))
                a++;
            while (*b && sp(b))
                b++;
            // A run of white space counts as one blank unless it trails.
            bool ea = *a == '\0', eb = *b == '\0';
            // Must come before the comparison of wa and wb; otherwise "a " and "a" would differ,
            // as only one of them has white space here.
            if (ea && eb)
                return 0;
            if (wa != wb || ea || eb)
                return 1;
            continue;
        }
        if (*a != *b)
            return 1;
        if (*a == '\0')
            return 0;
        a++;
        b++;
    }
}

// Compares lower-cased copies in the locale's collating order. If memory runs out or a copy does
// not fit, it falls back to strcoll on the originals, which may tell cases apart.
int strutl_stricoll(const char *a, const char *b)
{
    size_t la = strlen(a) + 1, lb = strlen(b) + 1;
    // Lower-casing may change byte lengths a little in multibyte locales.
    size_t ca = la * 2 + 8, cb = lb * 2 + 8;
    char *xa = (char *)malloc(ca);
    char *xb = (char *)malloc(cb);
    int r;
    if (xa && xb && strutl_cvt_case_string(a, 0, ca, xa) && strutl_cvt_case_string(b, 0, cb, xb))
        r = strcoll(xa, xb);
    else
        r = strcoll(a, b);
    free(xa);
    free(xb);
    return r;
}

// Rotates the hash left by 5 bits and adds each byte, wrapping at 32 bits. From seed 0, "ab" gives
// 97 and then 97 * 32 + 98 = 3202. Passing a result as the next seed continues the hash over
// another string.
uint32_t strutl_str_to_hash32(uint32_t seed, const char *s)
{
    uint32_t h = seed;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
        h = ((h << 5) | (h >> 27)) + *p;
    return h;
}

/* ------------------------------------------------------------- tokenising */

char *strutl_tokenize(char *s, const char *seps)
{
    // A reference, so the assignments below store the position for this thread's next call. Text
    // passed in s starts a new scan and gives up an unfinished one.
    char *&position = tls()->tok_pos;
    if (s)
        position = s;
    char *p = position;
    if (!p)
        return nullptr;
    // Skips a whole run of separators, so "a,,b" yields two tokens and no empty one.
    while (*p && ch_len(p) == 1 && strchr(seps, *p))
        p++;
    if (*p == '\0') {
        position = nullptr;
        return nullptr;
    }
    char *tok = p;
    while (*p) {
        size_t n = ch_len(p);
        if (n == 1 && strchr(seps, *p)) {
            *p = '\0';
            // The separator has been overwritten with NUL, so the text is changed for good and the
            // next scan starts behind it.
            position = p + 1;
            return tok;
        }
        p += n;
    }
    // The token reached the end of the text; a null position makes the next continuing call return
    // null.
    position = nullptr;
    return tok;
}

/* ---------------------------------------------------------- classes, case */

int strutl_mblen(const char *text, size_t max)
{
    if (!text || *text == '\0')
        return 0;
    if (MB_CUR_MAX == 1)
        return 1;
    // A fresh state for each call, so a broken character earlier in the text cannot influence this
    // one.
    mbstate_t st;
    memset(&st, 0, sizeof st);
    size_t n = mbrlen(text, max, &st);
    // Invalid and incomplete sequences count as one byte, which lets the scanning loops always
    // move on.
    if (n == 0 || n == (size_t)-1 || n == (size_t)-2)
        return 1;
    return (int)n;
}

int strutl_get_sys_char_type(void)
{
    return MB_CUR_MAX == 1 ? 1 : 0;
}

// All classes named in the mask must hold, not just one: alphabetic plus upper rejects "a". An
// empty mask accepts every character. len_out gets the number of bytes tested.
int strutl_test_char(const char *text, size_t max_len, unsigned classes, int *len_out)
{
    wchar_t wc;
    mbstate_t st;
    memset(&st, 0, sizeof st);
    size_t n = mbrtowc(&wc, text, max_len, &st);
    bool ok = true;
    // Bytes that form no wide character, and the NUL, are judged as a single byte by the narrow
    // functions.
    if (n == (size_t)-1 || n == (size_t)-2 || n == 0) {
        int c = (unsigned char)text[0];
        n = 1;
        if ((classes & STRUTL_CHAR_ALPHA) && !isalpha(c)) ok = false;
        if ((classes & STRUTL_CHAR_UPPER) && !isupper(c)) ok = false;
        if ((classes & STRUTL_CHAR_LOWER) && !islower(c)) ok = false;
        if ((classes & STRUTL_CHAR_DIGIT) && !isdigit(c)) ok = false;
        if ((classes & STRUTL_CHAR_XDIGIT) && !isxdigit(c)) ok = false;
        if ((classes & STRUTL_CHAR_ALNUM) && !isalnum(c)) ok = false;
        if ((classes & STRUTL_CHAR_SPACE) && !isspace(c)) ok = false;
        if ((classes & STRUTL_CHAR_PUNCT) && !ispunct(c)) ok = false;
        if ((classes & STRUTL_CHAR_PRINT) && !isprint(c)) ok = false;
        if ((classes & STRUTL_CHAR_GRAPH) && !isgraph(c)) ok = false;
    } else {
        wint_t w = (wint_t)wc;
        if ((classes & STRUTL_CHAR_ALPHA) && !iswalpha(w)) ok = false;
        if ((classes & STRUTL_CHAR_UPPER) && !iswupper(w)) ok = false;
        if ((classes & STRUTL_CHAR_LOWER) && !iswlower(w)) ok = false;
        if ((classes & STRUTL_CHAR_DIGIT) && !iswdigit(w)) ok = false;
        if ((classes & STRUTL_CHAR_XDIGIT) && !iswxdigit(w)) ok = false;
        if ((classes & STRUTL_CHAR_ALNUM) && !iswalnum(w)) ok = false;
        if ((classes & STRUTL_CHAR_SPACE) && !iswspace(w)) ok = false;
        if ((classes & STRUTL_CHAR_PUNCT) && !iswpunct(w)) ok = false;
        if ((classes & STRUTL_CHAR_PRINT) && !iswprint(w)) ok = false;
        if ((classes & STRUTL_CHAR_GRAPH) && !iswgraph(w)) ok = false;
    }
    if (len_out)
        *len_out = (int)n;
    return ok ? 1 : 0;
}

// Returns the number of bytes written, which may differ from len, so callers must not assume equal
// lengths. A character that cannot be converted is copied as it is.
int strutl_cvt_case_char(const char *text, int len, int upper, char *out)
{
    if (len <= 1) {
        int c = (unsigned char)text[0];
        out[0] = (char)(upper ? toupper(c) : tolower(c));
        return 1;
    }
    wchar_t wc;
    mbstate_t st;
    memset(&st, 0, sizeof st);
    size_t n = mbrtowc(&wc, text, (size_t)len, &st);
    if (n == (size_t)len) {
        wint_t w = upper ? towupper((wint_t)wc) : towlower((wint_t)wc);
        char tmp[MB_LEN_MAX];
        // Cleared again so that the wide character is written from the initial state.
        memset(&st, 0, sizeof st);
        size_t m = wcrtomb(tmp, (wchar_t)w, &st);
        if (m != (size_t)-1 && m > 0) {
            memcpy(out, tmp, m);
            return (int)m;
        }
    }
    memcpy(out, text, (size_t)len);
    return len;
}

int strutl_cvt_case_string(const char *s, int upper, size_t cap, char *out)
{
    size_t o = 0;
    if (cap == 0)
        return 0;
    while (*s) {
        int n = (int)ch_len(s);
        char tmp[MB_LEN_MAX + 8];
        int m = strutl_cvt_case_char(s, n, upper, tmp);
        // Room for the terminator is counted in. If the next character does not fit, out ends
        // after the last whole one and 0 is returned.
        if (o + (size_t)m + 1 > cap) {
            out[o] = '\0';
            return 0;
        }
        memcpy(out + o, tmp, (size_t)m);
        o += (size_t)m;
        s += n;
    }
    out[o] = '\0';
    return 1;
}

// Refuses empty names, control characters, white space, unprintable characters and ASCII
// punctuation, except for members of extra_allowed. The underscore is punctuation too, so "a_b"
// passes only if "_" is listed there. forbidden_first applies to the first character alone.
int strutl_is_ok_name(const char *name, const char *forbidden_first, const char *extra_allowed)
{
    if (!name || *name == '\0')
        return 0;
    size_t n0 = ch_len(name);
    if (forbidden_first && in_set(name, n0, forbidden_first, nullptr))
        return 0;
    bool single = MB_CUR_MAX == 1;
    for (const char *p = name; *p;) {
        size_t n = ch_len(p);
        bool extra = extra_allowed && in_set(p, n, extra_allowed, nullptr);
        if (single) {
            int c = (unsigned char)*p;
            bool refused = iscntrl(c) || (c < 0x80 && ispunct(c)) || isspace(c) || !isprint(c);
            if (refused && !extra)
                return 0;
        } else {
            wchar_t wc;
            mbstate_t st;
            memset(&st, 0, sizeof st);
            size_t r = mbrtowc(&wc, p, n, &st);
            // A byte sequence that is not valid in the locale fails at once, even if extra_allowed
            // contains it.
            if (r == (size_t)-1 || r == (size_t)-2)
                return 0;
            wint_t w = (wint_t)wc;
            bool ascii_punct = n == 1 && (unsigned char)*p < 0x80 && ispunct((unsigned char)*p);
            bool ok = false;
            // The four codes are accepted whether or not the locale calls them printable.
            if (!iswcntrl(w) && !iswspace(w) && !ascii_punct)
                ok = iswprint(w) || w == 0x30FC || w == 0xFF70 || w == 0xFF9E || w == 0xFF9F;
            if (!ok && !extra)
                return 0;
        }
        p += n;
    }
    return 1;
}

/* ---------------------------------------------------------------- numbers */

int strutl_strtol_extended(const char *text, int base, long *out, char **end)
{
    char *e = nullptr;
    // strtol reports an overflow only through errno and does not clear it on success, so an old
    // value would look like a failure.
    errno = 0;
    long v = strtol(text, &e, base);
    if (end)
        *end = e;
    // Zero with an unmoved end pointer means that there were no digits. On failure *out is 0,
    // while end has already been set.
    if (errno != 0 || (v == 0 && e == text)) {
        *out = 0;
        return 1;
    }
    *out = v;
    return 0;
}

int strutl_strtoul_extended(const char *text, int base, unsigned long *out, char **end)
{
    char *e = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &e, base);
    if (end)
        *end = e;
    if (errno != 0 || (v == 0 && e == text)) {
        *out = 0;
        return 1;
    }
    *out = v;
    return 0;
}

int strutl_strtod_extended(const char *text, double *out, char **end)
{
    char *e = nullptr;
    errno = 0;
    double v = strtod(text, &e);
    if (end)
        *end = e;
    // Values too large for a double fail through errno.
    if (errno != 0 || (v == 0 && e == text)) {
        *out = 0;
        return 1;
    }
    *out = v;
    return 0;
}

// The whole text must be a number. For "12x" the result is 1, although *out already holds 12.
int strutl_strtol(const char *text, int base, long *out)
{
    char *e;
    if (strutl_strtol_extended(text, base, out, &e))
        return 1;
    return *e != '\0' ? 1 : 0;
}

int strutl_strtoul(const char *text, int base, unsigned long *out)
{
    char *e;
    if (strutl_strtoul_extended(text, base, out, &e))
        return 1;
    return *e != '\0' ? 1 : 0;
}

int strutl_strtod(const char *text, double *out)
{
    char *e;
    if (strutl_strtod_extended(text, out, &e))
        return 1;
    return *e != '\0' ? 1 : 0;
}

} // extern "C"

namespace {

// A number with an optional one-letter size suffix; multipliers for none,
// K, M and G. Products outside the 32-bit range fail with ERANGE.
int size_suffix(const char *text, long *out, double none, double k, double m, double g)
{
    *out = 0;
    // *out is 0 on each failing path, so a caller has to look at the return value to tell this
    // from a real zero.
    if (!text)
        return 1;
    char *e = nullptr;
    errno = 0;
    double v = strtod(text, &e);
    if (errno != 0 || e == text)
        return 1;
    double mult;
    switch (*e) {
    case '\0': mult = none; break;
    case 'K': case 'k': mult = k; break;
    case 'M': case 'm': mult = m; break;
    case 'G': case 'g': mult = g; break;
    default: return 1;
    }
    // Only one letter may follow the number, so "10K" is accepted and "10KB" is not.
    if (*e != '\0' && e[1] != '\0')
        return 1;
    double prod = std::trunc(v * mult);
    // Written as a negation so that NaN, for which every comparison is false, is refused as well.
    if (!(prod >= (double)INT32_MIN && prod <= (double)INT32_MAX)) {
        errno = ERANGE;
        return 1;
    }
    long r = (long)prod;
    // A nonzero amount must not vanish by truncation: "1" in units of 1024 is about 0.001 and
    // becomes 1.
    if (r == 0 && v * mult != 0)
        r = 1;
    *out = r;
    return 0;
}

} // namespace

extern "C" {

int strutl_kstr_to_long(const char *text, long *out)
{
    // The result counts units of 1024, and a bare number is taken as single units: "2048" gives 2,
    // "3K" gives 3 and "3M" gives 3072.
    return size_suffix(text, out, 1.0 / 1024, 1, 1024, 1048576);
}

int strutl_kstr_or_str_to_long(const char *text, long *out)
{
    // The result counts single units: "4K" gives 4096. "2G" is 2147483648, one above the 32-bit
    // limit, and fails with ERANGE.
    return size_suffix(text, out, 1, 1024, 1048576, 1073741824.0);
}

// Text that is missing, malformed or too large for a long gives dflt, which is returned without
// being held to min and max; a number that can be read is clamped to them.
long strutl_process_long_param(const char *text, long dflt, long min, long max)
{
    long v;
    if (!text || strutl_strtol(text, 10, &v))
        return dflt;
    if (v < min)
        return min;
    if (v > max)
        return max;
    return v;
}

// Returns the thread's own buffer, or null for a base outside 2 to 36. Width -1 gives just the
// digits needed; otherwise the text has exactly width characters. 255 in base 16 is "000000ff"
// with width 8, and "f" with width 1, since the high digits are dropped.
char *strutl_u32tostr(uint32_t value, int base, int width)
{
    char *digits_buf = tls()->u32buf;
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (base < 2 || base > 36)
        return nullptr;
    if (width < -1)
        width = -1;
    if (width > 32)
        width = 32;
    char tmp[33];
    int n = 0;
    uint32_t v = value;
    // Digits come out lowest first. The loop runs at least once, so 0 gives "0"; base 2 needs at
    // most 32 rounds, which tmp can hold.
    do {
        tmp[n++] = digits[v % (uint32_t)base];
        v /= (uint32_t)base;
    } while (v != 0 && n < 32);
    int count = width == -1 ? n : width;
    for (int i = 0; i < count; i++) {
        int src = count - 1 - i; // index from the least significant digit
        digits_buf[i] = src < n ? tmp[src] : '0';
    }
    digits_buf[count] = '\0';
    return digits_buf;
}

/* ------------------------------------------------------------- flag words */

char *strutl_flags_to_str(uint32_t word, const char *sep, const strutl_flag_item_t *items,
                          int count)
{
    // The text stays in the thread's record and is cut if it exceeds the 1024 bytes. Passing text
    // as the first piece of strutl_concat makes each call append.
    char *text = tls()->flags_text;
    const size_t text_size = sizeof tls()->flags_text;
    if (!sep || !*sep)
        sep = " ";
    text[0] = '\0';
    bool first = true;
    for (int i = 0; i < count; i++) {
        // One common bit is enough for a match here, whereas strutl_flags_to_str_list wants the
        // full mask.
        if (word & items[i].mask) {
            if (first)
                strutl_concat(text, text_size, 2, text, items[i].name);
            else
                strutl_concat(text, text_size, 3, text, sep, items[i].name);
            first = false;
        }
        // Bits are spent once an item has been looked at, so earlier items win over later ones
        // with overlapping masks, and what is left at the end is unknown. With 1 named "A", word 5
        // gives "A UNKNOWN(0x4)".
        word &= ~items[i].mask;
    }
    if (word) {
        char unk[40];
        snprintf(unk, sizeof unk, " UNKNOWN(0x%x)", word);
        strutl_concat(text, text_size, 2, text, unk);
    }
    return text;
}

} // extern "C"

namespace {

// Takes over s only on success. If it fails, the array is unchanged and the caller still has to
// free s.
bool str_array_push(strutl_str_array_t *arr, char *s)
{
    if (arr->count == arr->capacity) {
        // The capacity goes 1, 2, 4, 8 and so on; the first call passes null items, which
        // stg_realloc treats as a new allocation.
        int ncap = arr->capacity ? arr->capacity * 2 : 1;
        char **n = (char **)stg_realloc(arr->items, sizeof(char *) * (size_t)ncap);
        if (!n)
            return false;
        arr->items = n;
        arr->capacity = ncap;
    }
    arr->items[arr->count++] = s;
    return true;
}

} // namespace

extern "C" {

// Frees the strings, the item table and the record itself, all of which must come from the stg
// heap.
void strutl_str_array_free(strutl_str_array_t *arr)
{
    if (!arr)
        return;
    for (int i = 0; i < arr->count; i++)
        stg_free(arr->items[i]);
    stg_free(arr->items);
    stg_free(arr);
}

// Builds a heap array with one string per flag, which the caller releases with
// strutl_str_array_free. If memory runs out, everything built so far is freed, *out stays null and
// 1 is returned.
int strutl_flags_to_str_list(uint32_t word, const strutl_flag_item_t *items, int count,
                             strutl_str_array_t **out, int *out_count)
{
    *out = nullptr;
    if (out_count)
        *out_count = 0;
    strutl_str_array_t *arr = (strutl_str_array_t *)stg_malloc(sizeof *arr);
    if (!arr)
        return 1;
    memset(arr, 0, sizeof *arr);
    arr->elem_size = (int)sizeof(char *);
    arr->area = STG_AREA_HEAP;
    for (int i = 0; i < count; i++) {
        // A zero mask is skipped, because its comparison would hold for every word.
        if (items[i].mask && (word & items[i].mask) == items[i].mask) {
            char *s = stg_strdup(items[i].name);
            if (!s || !str_array_push(arr, s)) {
                stg_free(s);
                strutl_str_array_free(arr);
                return 1;
            }
        }
        word &= ~items[i].mask;
    }
    if (word) {
        char unk[40];
        snprintf(unk, sizeof unk, " UNKNOWN(0x%x)", word);
        char *s = stg_strdup(unk);
        if (!s || !str_array_push(arr, s)) {
            stg_free(s);
            strutl_str_array_free(arr);
            return 1;
        }
    }
    *out = arr;
    if (out_count)
        *out_count = arr->count;
    return 0;
}

// Returns the combined masks of all names in text. An unknown name makes the whole result 0, and
// bad_token is what tells this from a genuine 0. An empty token ends the parse.
uint32_t strutl_flags_from_str(const char *text, int case_sensitive, const char *sep,
                               const strutl_flag_item_t *items, int count, const char **bad_token)
{
    if (bad_token)
        *bad_token = nullptr;
    if (!sep || !*sep)
        sep = " ";
    // Splitting writes NULs, so it is done on a copy, which holds at most 1023 bytes of the text.
    char copy[1024];
    strutl_cpy_buf(copy, text ? text : "", sizeof copy);
    size_t seplen = strlen(sep);
    uint32_t word = 0;
    char *tok = copy;
    while (*tok) {
        char *hit = strstr(tok, sep);
        char *next = nullptr;
        if (hit) {
            *hit = '\0';
            next = hit + seplen; // the whole separator is passed over
        }
        if (*tok == '\0')
            break;
        int i = 0;
        for (; i < count; i++) {
            bool eq = case_sensitive ? strcmp(tok, items[i].name) == 0
                                     : strutl_stricoll(tok, items[i].name) == 0;
            if (eq)
                break;
        }
        if (i == count) {
            if (bad_token)
                *bad_token = text + (tok - copy);
            return 0;
        }
        word |= items[i].mask;
        if (!next)
            break;
        tok = next;
    }
    return word;
}

/* ------------------------------------------------------------- formatting */

int strutl_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    // vsnprintf reports the full length needed and always terminates the
    // buffer when size > 0.
    int n = vsnprintf(buf, size, fmt, ap);
    // A failed call leaves the buffer's contents open, so a terminator is forced into its last
    // byte. A result of size or more means that the text was cut.
    if (n < 0 && size > 0)
        buf[size - 1] = '\0';
    return n;
}

int strutl_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = strutl_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int strutl_find_printf_directive(const char *fmt, size_t start, size_t cap, char *directive,
                                 size_t *next, int *kind, int *width_star, int *prec_star)
{
    // Finds and parses the next directive. In "a %5ld b" from 0 it begins at 2, directive becomes
    // "%5ld", *next is 6 and the kind is long. The result 0 leaves *next at the end of the string
    // if no percent sign was found, or at the percent sign if the directive is malformed.
    const char *pct = strchr(fmt + start, '%');
    if (kind)
        *kind = strutl_printf_kind_none;
    if (width_star)
        *width_star = 0;
    if (prec_star)
        *prec_star = 0;
    if (!pct) {
        if (next)
            *next = start + strlen(fmt + start);
        return 0;
    }
    const char *p = pct + 1;
    auto fail = [&]() {
        if (next)
            *next = (size_t)(pct - fmt);
        if (kind)
            *kind = strutl_printf_kind_none;
        return 0;
    };
    if (*p == '%') {
        p++;
        if (kind)
            *kind = strutl_printf_kind_percent;
    } else {
        // At most one flag character is passed over. A zero after it still goes through, as it is
        // read with the digits of the width.
        if (*p && strchr(" #'+-0", *p))
            p++;
        if (*p == '*') {
            if (width_star)
                *width_star = 1;
            p++;
        } else {
            while (isdigit((unsigned char)*p))
                p++;
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                if (prec_star)
                    *prec_star = 1;
                p++;
            } else if (isdigit((unsigned char)*p)) {
                while (isdigit((unsigned char)*p))
                    p++;
            } else {
                // A point must be followed by digits or a star.
                return fail();
            }
        }
        int length = 0; // 0 none, 1 h, 2 l, 3 64-bit
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            length = 3;
            p += 3;
        } else if (p[0] == 'l' && p[1] == 'l') {
            length = 3; // the host's spelling of a 64-bit length
            p += 2;
        } else if (*p == 'h') {
            length = 1;
            p++;
        } else if (*p == 'l') {
            length = 2;
            p++;
        }
        int k;
        // The h length gets no kind of its own, since short arguments are passed as int anyway.
        switch (*p) {
        case 'p': k = strutl_printf_kind_pointer; break;
        case 's': k = strutl_printf_kind_string; break;
        case 'e': case 'E': case 'f': case 'g': case 'G': k = strutl_printf_kind_double; break;
        case 'd': case 'i':
            k = length == 2 ? strutl_printf_kind_long
                            : length == 3 ? strutl_printf_kind_int64 : strutl_printf_kind_int;
            break;
        case 'c': case 'o': case 'u': case 'x': case 'X':
            k = length == 2 ? strutl_printf_kind_ulong
                            : length == 3 ? strutl_printf_kind_uint64 : strutl_printf_kind_uint;
            break;
        default: return fail();
        }
        p++;
        if (kind)
            *kind = k;
    }
    if (directive && cap > 0)
        strutl_ncpy_buf(directive, pct, (size_t)(p - pct), cap);
    if (next)
        *next = (size_t)(p - fmt);
    return 1;
}

/* ------------------------------------------------------------- C literals */

int strutl_cstr_to_str(const char *text, int quoted, char **result)
{
    *result = nullptr;
    // Decodes the escapes of a C string literal into a heap string that the caller frees. Every
    // error frees the partial output and leaves *result null.
    if (!text)
        return 1;
    size_t len = strlen(text);
    const char *p = text, *end = text + len;
    if (quoted) {
        if (len < 2 || text[0] != '"' || text[len - 1] != '"')
            return 1;
        p++;
        end--;
    }
    // No escape yields more bytes than it takes up, so the input length plus a terminator is
    // enough.
    char *out = (char *)stg_malloc((size_t)(end - p) + 1);
    if (!out)
        return 1;
    size_t o = 0;
    while (p < end) {
        size_t n = ch_len(p);
        if (n > (size_t)(end - p))
            n = (size_t)(end - p);
        // Longer characters are copied whole, so that a later byte equal to a backslash or quote
        // is not read as one.
        if (n > 1) {
            memcpy(out + o, p, n);
            o += n;
            p += n;
            continue;
        }
        char c = *p;
        if (c == '"') {
            // Two quotes in a row are the seam between adjacent literals and produce nothing:
            // ab""cd becomes abcd. A lone quote is an error.
            if (p + 1 < end && p[1] == '"') {
                p += 2;
                continue;
            }
            stg_free(out);
            return 1;
        }
        if (c != '\\') {
            out[o++] = c;
            p++;
            continue;
        }
        p++;
        // A backslash as the last character has nothing to escape. In a quoted text this also
        // catches a closing quote that is itself escaped.
        if (p >= end) {
            stg_free(out);
            return 1;
        }
        c = *p++;
        switch (c) {
        case '"': case '\'': case '?': case '\\': out[o++] = c; break;
        case 'a': out[o++] = '\a'; break;
        case 'b': out[o++] = '\b'; break;
        case 'f': out[o++] = '\f'; break;
        case 'n': out[o++] = '\n'; break;
        case 'r': out[o++] = '\r'; break;
        case 't': out[o++] = '\t'; break;
        case 'v': out[o++] = '\v'; break;
        case 'x': {
            int v = 0, d = 0;
            // At most two hex digits are read, so the value fits in a byte: \x41 gives 65 and a
            // third digit is ordinary text.
            while (d < 2 && p < end && isxdigit((unsigned char)*p)) {
                int x = (unsigned char)*p;
                v = v * 16 + (isdigit(x) ? x - '0' : (tolower(x) - 'a' + 10));
                p++;
                d++;
            }
            if (d == 0) {
                stg_free(out);
                return 1;
            }
            out[o++] = (char)v;
            break;
        }
        default:
            if (isdigit((unsigned char)c)) {
                int v = c - '0', d = 1;
                bool bad = c > '7';
                // Takes up to three digits, with 8 and 9 included only so that they can be
                // refused. \101 gives 65, while \400 would be 256 and fails.
                while (d < 3 && p < end && isdigit((unsigned char)*p)) {
                    if (*p > '7')
                        bad = true;
                    v = v * 8 + (*p - '0');
                    p++;
                    d++;
                }
                if (bad || v > 255) {
                    stg_free(out);
                    return 1;
                }
                out[o++] = (char)v;
            } else {
                stg_free(out);
                return 1;
            }
        }
    }
    out[o] = '\0';
    *result = out;
    return 0;
}

} // extern "C"

/* ------------------------------------------------- environment expansion */

namespace {

// Growing result of an expansion pass, in a temporary storage area.
struct exp_buf {
    // Holds the outgrown blocks and the name and value copies of one pass, so that deleting the
    // area releases everything at once.
    stg_area_t area;
    char *data;
    size_t len;
    size_t cap;
};

bool exp_append(exp_buf *b, const char *s, size_t n)
{
    // One byte beyond the text is kept for the terminator, so data is a valid string after each
    // append. The capacity starts at 256 and doubles: needing 301 bytes leads to 512.
    if (b->len + n + 1 > b->cap) {
        size_t ncap = b->cap ? b->cap : 256;
        while (b->len + n + 1 > ncap)
            ncap *= 2;
        char *nd = (char *)stg_alloc(b->area, ncap);
        if (!nd)
            return false;
        if (b->len)
            memcpy(nd, b->data, b->len);
        b->data = nd; // the outgrown block stays in the area until it goes
        b->cap = ncap;
    }
    memcpy(b->data + b->len, s, n);
    b->len += n;
    b->data[b->len] = '\0';
    return true;
}

// Appends the value of the variable name[0..n) (unset: nothing).
bool exp_var(exp_buf *b, const char *name, size_t n)
{
    char *nm = (char *)stg_alloc(b->area, n + 1);
    if (!nm)
        return false;
    memcpy(nm, name, n);
    nm[n] = '\0';
    // One lookup and copy under the environment lock.
    nt_env_lock();
    const char *v = getenv(nm);
    char *copy = nullptr;
    size_t vl = 0;
    if (v) {
        vl = strlen(v);
        copy = (char *)stg_alloc(b->area, vl + 1);
        // Copied while the lock is held, because the pointer from getenv may go stale when another
        // thread changes the environment. There must be no return before the unlock.
        if (copy)
            memcpy(copy, v, vl + 1);
    }
    nt_env_unlock();
    // Keeps running out of memory apart from an unset variable, which simply adds nothing.
    if (v && !copy)
        return false;
    return copy ? exp_append(b, copy, vl) : true;
}

bool is_name_char(char c)
{
    return isalnum((unsigned char)c) || c == '_';
}

} // namespace

extern "C" {

// Does one pass over text, replacing $NAME and ${NAME}, and returns a new heap string, or null on
// failure. *found becomes 1 for each reference met, even if the variable is unset. Inserted values
// are not scanned again in this pass.
char *strutl_expand_evs_status(const char *text, int *found)
{
    if (found)
        *found = 0;
    if (!text)
        return nullptr;
    // No poll point of the framework is reached inside a pass, so an
    // asynchronous raise cannot arrive while the temporary area is live.
    exp_buf b = {stg_create_area(1024), nullptr, 0, 0};
    if (b.area == STG_AREA_NULL)
        return nullptr;
    // Gives the buffer its first block, so that an empty text yields an empty string and not the
    // null that means failure.
    bool ok = exp_append(&b, "", 0);
    const char *p = text;
    while (ok && *p) {
        const char *run = p;
        // Literal stretch up to the next '$' or '\\', multibyte aware.
        while (*p) {
            size_t n = ch_len(p);
            if (n == 1 && (*p == '$' || *p == '\\'))
                break;
            p += n;
        }
        if (p > run)
            ok = exp_append(&b, run, (size_t)(p - run));
        if (!ok || !*p)
            break;
        if (*p == '\\') {
            // A lone backslash at the end of the text is kept.
            if (p[1] == '\0') {
                ok = exp_append(&b, p, 1);
                p++;
            } else {
                size_t n = ch_len(p + 1);
                const char *lit = p + 1;
                p += 1 + n;
                // "\$NAME" keeps the dollar sign and the name literally.
                if (n == 1 && *lit == '$') {
                    const char *q = p;
                    if (*q == '{') {
                        const char *close = strchr(q, '}');
                        q = close ? close + 1 : q + strlen(q);
                    } else {
                        while (is_name_char(*q))
                            q++;
                    }
                    // The name is copied together with the dollar sign and the scan goes on behind
                    // it, so nothing inside the braces is expanded or unescaped. "\$HOME/x"
                    // becomes "$HOME/x" and does not count as found.
                    ok = exp_append(&b, lit, (size_t)(q - lit));
                    p = q;
                } else {
                    ok = exp_append(&b, lit, n);
                }
            }
            continue;
        }
        // '$'
        if (p[1] == '{') {
            const char *name = p + 2;
            const char *close = strchr(name, '}');
            // Without a closing brace the name runs to the end of the text.
            size_t n = close ? (size_t)(close - name) : strlen(name);
            if (found)
                *found = 1;
            ok = exp_var(&b, name, n);
            p = close ? close + 1 : name + n;
        } else if (is_name_char(p[1])) {
            const char *name = p + 1;
            const char *q = name;
            while (is_name_char(*q))
                q++;
            if (found)
                *found = 1;
            ok = exp_var(&b, name, (size_t)(q - name));
            p = q;
        } else {
            // A dollar sign that no name or brace follows is ordinary text.
            ok = exp_append(&b, p, 1);
            p++;
        }
    }
    char *result = ok ? stg_strdup(b.data) : nullptr;
    stg_delete_area(&b.area);
    return result;
}

char *strutl_expand_evs(const char *text)
{
    return strutl_expand_evs_status(text, nullptr);
}

char *strutl_expand_evs_iterate(const char *text, int limit)
{
    if (limit == 0)
        limit = 8;
    const char *cur = text;
    char *owned = nullptr;
    // Repeats the expansion until a pass meets no reference. The bound is inclusive, so the
    // default of 8 allows nine passes, the last of which must find nothing. A variable whose value
    // names itself would never settle and ends with EINVAL.
    for (int pass = 0; pass <= limit; pass++) {
        int found = 0;
        char *next = strutl_expand_evs_status(cur, &found);
        // Freed only after the pass, because cur points into it; the caller's own text is never
        // owned here.
        stg_free(owned);
        owned = nullptr;
        if (!next) {
            errno = ENOMEM;
            return nullptr;
        }
        if (!found)
            return next;
        owned = next;
        cur = next;
    }
    stg_free(owned);
    errno = EINVAL;
    return nullptr;
}

/* ------------------------------------------------------------ whole files */

char *strutl_read_fp(stg_area_t area, size_t expected, FILE *fp, int quiet, int *overflow)
{
    if (overflow)
        *overflow = 0;
    // expected 0 means an unknown length, with a buffer that grows by 8192 bytes. Any other value
    // is a fixed capacity that is not exceeded.
    bool grow = expected == 0;
    size_t cap = grow ? 8192 : expected;
    bool heap = area == STG_AREA_HEAP || area == STG_AREA_NULL;
    char *buf = (char *)(heap ? stg_malloc(cap) : stg_alloc(area, cap));
    if (!buf) {
        if (!quiet)
            imsg_print(6, _strutl_ks_msg_table_adr(), 2);
        return nullptr;
    }
    size_t len = 0;
    buf[0] = '\0';
    for (;;) {
        // fgets needs room for at least one byte and the terminator. A fixed buffer counts as
        // overflowed here before the end of the file has been seen, so expected must exceed the
        // contents by 2.
        if (cap - len <= 1) {
            if (!grow) {
                // The partial text is returned along with the flag, and the caller decides whether
                // to keep it.
                if (overflow)
                    *overflow = 1;
                return buf;
            }
            size_t ncap = cap + 8192;
            char *nb;
            if (heap) {
                nb = (char *)stg_realloc(buf, ncap);
                // A failed stg_realloc leaves the old block alive, so it has to be released here.
                if (!nb)
                    stg_free(buf);
            } else {
                nb = (char *)stg_alloc(area, ncap);
                // An area cannot release a single piece, so the smaller buffer stays in it until
                // the area is cleared.
                if (nb)
                    memcpy(nb, buf, len + 1);
            }
            if (!nb) {
                if (!quiet)
                    imsg_print(6, _strutl_ks_msg_table_adr(), 2);
                return nullptr;
            }
            buf = nb;
            cap = ncap;
        }
        if (!fgets(buf + len, (int)(cap - len > INT_MAX ? INT_MAX : cap - len), fp)) {
            if (ferror(fp)) {
                // Saved at once, since printing and freeing may change errno.
                int e = errno;
                if (!quiet)
                    imsg_print(6, _ks_ks_msg_table_adr(), 2, "read", imsg_strerror(e));
                if (heap)
                    stg_free(buf);
                errno = e;
                return nullptr;
            }
            break;
        }
        len += strlen(buf + len);
    }
    return buf;
}

char *strutl_read(stg_area_t area, const char *path, int raw, int quiet, int missing_ok)
{
    struct stat st;
    if (fileutl_stat(path, 1, &st) != 0) {
        int e = errno;
        // Only a file that does not exist is turned into an empty string; other errors, such as a
        // refused access, still fail.
        if (e == ENOENT && missing_ok) {
            bool heap = area == STG_AREA_HEAP || area == STG_AREA_NULL;
            char *s = (char *)(heap ? stg_malloc(1) : stg_alloc(area, 1));
            if (s)
                s[0] = '\0';
            return s;
        }
        if (!quiet)
            imsg_print(6, _ks_ks_msg_table_adr(), 4, path, imsg_strerror(e));
        errno = e;
        return nullptr;
    }
    // The 32-bit file model (the check prints its own message); room is
    // needed for the size + 2 bytes of the read buffer too.
    if (fileutl_chk_large_file_overflow((int32_t)st.st_size,
                                        st.st_size > (off_t)INT32_MAX - 2, path)) {
        errno = EFBIG;
        return nullptr;
    }
    pfm_inhibit();
    // The e in the mode closes the descriptor when the process executes another program.
    FILE *fp = fopen(path, raw ? "rbe" : "re");
    // Taken before pfm_enable so that the call cannot change it; the same order is kept around the
    // fclose below.
    int e = errno;
    pfm_enable();
    if (!fp) {
        if (!quiet)
            imsg_print(6, _ks_ks_msg_table_adr(), 4, path, imsg_strerror(e));
        errno = e;
        return nullptr;
    }
    int over = 0;
    // Two spare bytes let strutl_read_fp reach the end of the file. For 10 bytes the capacity is
    // 12, which leaves 2 after the text, and the next fgets reports the end.
    char *r = strutl_read_fp(area, (size_t)st.st_size + 2, fp, quiet, &over);
    e = errno;
    pfm_inhibit();
    fclose(fp);
    pfm_enable();
    // The file grew after its size was taken. A heap buffer is freed; one from an area stays there
    // until the area is cleared.
    if (r && over) {
        if (area == STG_AREA_HEAP || area == STG_AREA_NULL)
            stg_free(r);
        if (!quiet)
            imsg_print(6, _ks_ks_msg_table_adr(), 33, path);
        errno = EFBIG;
        return nullptr;
    }
    if (!r)
        errno = e;
    return r;
}

int strutl_write(const char *text, const char *path, int raw, int quiet)
{
    // Null text counts as success and leaves the file alone, whereas an empty string creates or
    // empties it.
    if (!text)
        return 0;
    pfm_inhibit();
    FILE *fp = fopen(path, raw ? "wbe" : "we");
    int e = errno;
    pfm_enable();
    if (!fp) {
        if (!quiet)
            imsg_print(6, _ks_ks_msg_table_adr(), 4, path, imsg_strerror(e));
        errno = e;
        return 1;
    }
    int bad = fputs(text, fp) == EOF;
    e = errno;
    pfm_inhibit();
    // fclose comes first in the condition so that the file is closed in any case. Its result
    // matters because buffered text may reach the disk only now; an earlier fputs error keeps its
    // own errno.
    if (fclose(fp) != 0 && !bad) {
        bad = 1;
        e = errno;
    }
    pfm_enable();
    if (bad) {
        if (!quiet)
            imsg_print(6, _ks_ks_msg_table_adr(), 3, "write", path, imsg_strerror(e));
        errno = e;
        return 1;
    }
    return 0;
}

/* ------------------------------------------------------- lists of strings */

void strutl_list_print(list_t *list)
{
    // Each element must point to a string. A null element passed to list_next starts the walk.
    void *data;
    for (list_elem_t *e = list_next(list, nullptr, &data); e; e = list_next(list, e, &data)) {
        imsg_print(1, _ks_ks_msg_table_adr(), 0, (const char *)data);
        imsg_print(1, _ks_ks_msg_table_adr(), 1);
    }
}

void strutl_list_trace_print(list_t *list)
{
    void *data;
    for (list_elem_t *e = list_next(list, nullptr, &data); e; e = list_next(list, e, &data)) {
        imsg_print(9, _ks_ks_msg_table_adr(), 0, (const char *)data);
        imsg_print(9, _ks_ks_msg_table_adr(), 1);
    }
}

} // extern "C"
