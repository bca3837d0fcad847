/* Pathname utilities: text-only tests, splits, comparison and conversions,
 * and the name mapping that asks the file system (searches, program lookup,
 * stored names, UNC forms, lyra pathnames). */
#include "ks/fileutl_name.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include "ks/fileutl.h"
#include "ks/ks_tls.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/wild.h"
#include "nt/nt_env.h"
#include "nt/nt_unix.h"
#include "nt/ntregy.h"

namespace
{

// Separators that the code adds itself use this byte; separators already in an input are copied as
// they stand, unless fileutl_make_rel_pn is asked for '/'.
const char kSep = FILEUTL_PNAME_SEP;

// Must be false for NUL: loops such as while (is_sep(p[i])) i++ have no other end test and would
// run off the string.
inline bool is_sep(char c)
{
    return FILEUTL_IS_SEP(c);
}

/* Length in bytes of the character at s (1 for invalid sequences, 0 at the
 * end), so that a trailing byte of a double-byte character is never taken
 * for a separator. */
size_t ch_len(const char *s)
{
    // Single bytes below 0x80 skip the locale call. The 0 for NUL means a loop that steps by
    // ch_len must test for the end itself, or it would stand still.
    if ((unsigned char)*s < 0x80)
        return *s != '\0' ? 1 : 0;
    // strnlen keeps strutl_mblen within the bytes before the NUL, so a multibyte character cut off
    // at the end of the string is not read past it.
    return (size_t)strutl_mblen(s, strnlen(s, MB_CUR_MAX));
}

/* Copies n bytes and a NUL; 1 with ENAMETOOLONG when they do not fit. */
int put(char *dst, size_t cap, const char *src, size_t n)
{
    // A null dst is reported the same way as a buffer that is too small, so callers see one kind
    // of failure.
    if (dst == nullptr || strutl_ncpy_buf(dst, src, n, cap) != 0) {
        errno = ENAMETOOLONG;
        return 1;
    }
    return 0;
}

/* End of p without its trailing separators (multibyte aware). */
size_t end_without_trailing_seps(const char *p)
{
    // end moves only past characters that are not separators, so whatever run is left at the end
    // stays outside it. "a/b//" gives 3, and a string of separators alone gives 0.
    size_t i = 0, end = 0;
    while (p[i]) {
        size_t n = ch_len(p + i);
        if (!(n == 1 && is_sep(p[i])))
            end = i + n;
        i += n;
    }
    return end;
}

/* Last separator run [*rs, *re) inside p[0, end); false when none. */
bool last_sep_run(const char *p, size_t end, size_t *rs, size_t *re)
{
    // A separator that starts where the previous one ended (*re == i) extends the run; otherwise a
    // new run begins. "a//b" gives [1, 3) and "a//b/c" gives [4, 5). When there is no separator,
    // *rs and *re are left untouched, so callers set them first.
    bool found = false;
    size_t i = 0;
    while (i < end && p[i]) {
        size_t n = ch_len(p + i);
        if (n == 1 && is_sep(p[i])) {
            if (!found || *re != i)
                *rs = i;
            *re = i + 1;
            found = true;
        }
        i += n;
    }
    return found;
}

} // namespace

/* ------------------------------------------------------------------ */
/* tests                                                               */

extern "C" int fileutl_is_abspn(const char *p)
{
    if (p == nullptr || p[0] == '\0')
        return 0;
    if (is_sep(p[0]))
        return 1;
    // p[2] is read only after p[1] proved to be ':', which keeps short strings in bounds. "c:/x"
    // is absolute, while "c:" and "c:x" are not.
    return (p[1] == ':' && is_sep(p[2])) ? 1 : 0;
}

extern "C" int fileutl_has_drive(const char *p)
{
    // The test is for ':' as the second byte; the first byte may be anything but NUL, not just a
    // letter.
    return (p != nullptr && p[0] != '\0' && p[1] == ':') ? 1 : 0;
}

extern "C" int fileutl_is_drive_style(const char *p)
{
    return (fileutl_has_drive(p) && p[2] != '\0') ? 1 : 0;
}

extern "C" int fileutl_is_unc_pn(const char *p)
{
    // Five characters is the shortest form that can pass, "//h/s". A third separator directly
    // after the first two leaves no host and is refused.
    if (p == nullptr || strlen(p) < 5 || !is_sep(p[0]) || !is_sep(p[1]) || is_sep(p[2]))
        return 0;
    size_t i = 2;
    while (p[i] && !(ch_len(p + i) == 1 && is_sep(p[i])))
        i += ch_len(p + i);
    if (p[i] == '\0')
        return 0;
    // The run between host and share may be longer than one separator, but something must follow
    // it: "//host/" gives 0 and "//host//s" gives 1.
    while (is_sep(p[i]))
        i++;
    return p[i] != '\0' ? 1 : 0;
}

extern "C" int fileutl_is_root_pn(const char *p)
{
    if (p == nullptr || p[0] == '\0')
        return 0;
    if (is_sep(p[0]) && p[1] == '\0')
        return 1;
    if (p[1] == ':' && p[0] != '\0') {
        size_t i = 2;
        if (!is_sep(p[i]))
            return 0;
        while (is_sep(p[i]))
            i++;
        return p[i] == '\0' ? 1 : 0;
    }
    if (!(is_sep(p[0]) && is_sep(p[1])))
        return 0;
    /* //host, //host/share or //host/share/ */
    size_t i = 2;
    while (p[i] && !(ch_len(p + i) == 1 && is_sep(p[i])))
        i += ch_len(p + i);
    if (p[i] == '\0')
        return 1;
    if (i == 2)
        return 0; /* a third separator: no host */
    // Exactly one separator is accepted between host and share here, so "//h//s" is not a root
    // although fileutl_is_unc_pn accepts it.
    i++;
    if (p[i] == '\0' || is_sep(p[i]))
        return 0;
    while (p[i] && !(ch_len(p + i) == 1 && is_sep(p[i])))
        i += ch_len(p + i);
    if (p[i] == '\0')
        return 1;
    // One trailing separator after the share is tolerated: "//h/s/" gives 1, while "//h/s//" and
    // "//h/s/x" give 0.
    return p[i + 1] == '\0' ? 1 : 0;
}

extern "C" const char *fileutl_get_drive(const char *p)
{
    // The result lies in the scratch buffer reached through ks_tls_get, so a later use of that
    // buffer overwrites it. Callers copy what they want to keep and must not free it. Without a
    // drive the result is "", not null.
    char *buf = (char *)ks_tls_get()->pname.scratch;
    buf[0] = '\0';
    if (fileutl_has_drive(p)) {
        buf[0] = p[0];
        buf[1] = ':';
        buf[2] = '\0';
    }
    return buf;
}

extern "C" int fileutl_is_drive_equal(const char *a, const char *b)
{
    // Zero-filled arrays supply the NUL after the two copied bytes and make a pathname without a
    // drive compare as "". The value returned is strutl_stricoll's own, not turned into 0 or 1
    // here.
    char da[3] = "", db[3] = "";
    if (fileutl_has_drive(a)) {
        da[0] = a[0];
        da[1] = ':';
    }
    if (fileutl_has_drive(b)) {
        db[0] = b[0];
        db[1] = ':';
    }
    return strutl_stricoll(da, db);
}

extern "C" int fileutl_ends_with_slash_dot(const char *p, long length)
{
    if (p == nullptr)
        return 0;
    // A negative length means the whole string. The length test then excludes "." and "/.", so a
    // bare root followed by a dot gives 0.
    size_t len = length < 0 ? strlen(p) : (size_t)length;
    if (len <= 2 || p[len - 1] != '.')
        return 0;
    /* the character before the dot, found multibyte-safely */
    size_t i = 0, prev = 0;
    bool have = false;
    // The walk from the start leaves prev on the character before the dot. For "ab/." it stops at
    // i = 3 with prev = 2, the separator. If i jumps beyond len - 1, the '.' byte was part of a
    // multibyte character and the answer is 0.
    while (i < len - 1 && p[i]) {
        prev = i;
        have = true;
        i += ch_len(p + i);
    }
    return (have && i == len - 1 && ch_len(p + prev) == 1 && is_sep(p[prev])) ? 1 : 0;
}

/* ------------------------------------------------------------------ */
/* separators                                                          */

extern "C" char *fileutl_find_pname_sep_left(const char *p)
{
    if (p == nullptr)
        return nullptr;
    for (size_t i = 0; p[i];) {
        size_t n = ch_len(p + i);
        // The cast drops const so that callers holding a writable string can cut it at the result;
        // the function itself writes nothing.
        if (n == 1 && is_sep(p[i]))
            return (char *)p + i;
        i += n;
    }
    return nullptr;
}

extern "C" char *fileutl_match_trailing_sep(const char *p)
{
    if (p == nullptr || p[0] == '\0')
        return nullptr;
    // last ends on the start of the final character, so the result is the last separator of a
    // trailing run, not its first: for "a//" it points at index 2.
    size_t i = 0, last = 0;
    while (p[i]) {
        last = i;
        i += ch_len(p + i);
    }
    return (ch_len(p + last) == 1 && is_sep(p[last])) ? (char *)p + last : nullptr;
}

extern "C" int fileutl_root_split(const char *p, char *root, size_t root_cap, char *rest,
                                  size_t rest_cap)
{
    if (p == nullptr || root == nullptr || rest == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (nt_split_root(p, root, root_cap, rest, rest_cap) != 0) {
        // A reason that is already in errno is kept; EINVAL is filled in only when errno is still
        // 0, so that a failure does not leave it empty.
        if (errno == 0)
            errno = EINVAL;
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------------------ */
/* splitting                                                           */

extern "C" int fileutl_strip_leaf(const char *p, size_t dir_cap, char *dir, size_t leaf_cap,
                                  char *leaf)
{
    // p must not be null. Trailing separators are ignored, so "a//b/" has end 4 and the run [1,
    // 3), which gives dir "a" and leaf "b".
    size_t len = strlen(p);
    // The bitwise | makes both copies run even if the first fails, so each output that can hold
    // its text gets it. The result is still 0 or 1.
    if (len == 0)
        return put(dir, dir_cap, "", 0) | put(leaf, leaf_cap, "", 0);
    size_t end = end_without_trailing_seps(p);
    // Any number of separators alone collapses to the first one: "///" gives dir "/" and an empty
    // leaf.
    if (end == 0) /* separators only */
        return put(dir, dir_cap, p, 1) | put(leaf, leaf_cap, "", 0);
    size_t rs = 0, re = 0;
    if (!last_sep_run(p, end, &rs, &re))
        return put(dir, dir_cap, "", 0) | put(leaf, leaf_cap, p, end);
    // Normally the directory stops before the separator run. The two cases below keep one
    // separator, because without it the directory would change meaning: "/x" must give "/" and not
    // "", and "c:/x" must give "c:/" and not "c:".
    size_t dlen = rs;
    if (rs == 0)
        dlen = 1; /* directly under the root separator */
    else if (rs == 2 && fileutl_has_drive(p))
        dlen = 3; /* directly under a drive root */
    if (put(dir, dir_cap, p, dlen) != 0 || put(leaf, leaf_cap, p + re, end - re) != 0)
        return 1;
    return 0;
}

extern "C" int fileutl_strip_suffix(const char *p, size_t base_cap, char *base, size_t suffix_cap,
                                    char *suffix)
{
    // The search for a dot starts after the last separator run, so a dot in a directory name
    // cannot split the pathname. The last dot wins and stays with the suffix: "d.x/a.tar.gz/"
    // gives "d.x/a.tar" and ".gz", and ".rc" gives "" and ".rc".
    size_t end = end_without_trailing_seps(p);
    size_t rs = 0, re = 0;
    size_t start = last_sep_run(p, end, &rs, &re) ? re : 0;
    // SIZE_MAX marks "no dot yet", since 0 is a valid position for a dot.
    size_t dot = SIZE_MAX;
    for (size_t i = start; i < end;) {
        if (p[i] == '.')
            dot = i;
        i += ch_len(p + i);
    }
    if (dot == SIZE_MAX)
        return put(base, base_cap, p, end) | put(suffix, suffix_cap, "", 0);
    if (put(base, base_cap, p, dot) != 0 || put(suffix, suffix_cap, p + dot, end - dot) != 0)
        return 1;
    return 0;
}

extern "C" int fileutl_strip_hostname(const char *p, size_t host_cap, char *host, size_t path_cap,
                                      char *path)
{
    // A host is the text before a colon that comes ahead of any separator: "h:/x" gives "h" and
    // "/x". "a/b:c" and ":x" have no host and come back whole as the path. By the same rule "c:/x"
    // gives host "c", so callers must handle drives beforehand.
    for (size_t i = 0; p[i];) {
        size_t n = ch_len(p + i);
        if (n == 1 && is_sep(p[i]))
            break;
        if (p[i] == ':') {
            if (i == 0)
                break;
            if (put(host, host_cap, p, i) != 0 || put(path, path_cap, p + i + 1, strlen(p + i + 1)))
                return 1;
            return 0;
        }
        i += n;
    }
    if (put(host, host_cap, "", 0) != 0 || put(path, path_cap, p, strlen(p)) != 0)
        return 1;
    return 0;
}

extern "C" char *fileutl_strip_pname_sep(char *p)
{
    if (p == nullptr)
        return p;
    // run is the start of the current run of backslashes and is reset by any other character, so
    // after the loop it is set only for a run that ends the string. The test is for the backslash
    // itself, not is_sep, so a trailing '/' stays.
    size_t i = 0, run = SIZE_MAX;
    while (p[i]) {
        size_t n = ch_len(p + i);
        if (n == 1 && p[i] == '\\') {
            if (run == SIZE_MAX)
                run = i;
        } else {
            run = SIZE_MAX;
        }
        i += n;
    }
    if (run == SIZE_MAX)
        return p; /* ends in a file-name part */
    // With a drive the root separator sits at index 2, otherwise at 0. "c:\" has run 2 and is
    // kept, while "c:\d\\" has run 4 and is cut to "c:\d". The string is edited in place.
    size_t dir_start = fileutl_has_drive(p) ? 2 : 0;
    if (run <= dir_start)
        return p; /* a root such as "\" or "c:\" */
    p[run] = '\0';
    return p;
}

/* ------------------------------------------------------------------ */
/* comparison                                                          */

namespace
{

/* Length of the common prefix of a in b, separators equal to separators;
 * *complete is set when all of a matched. */
size_t match_pname_prefix(const char *a, const char *b, bool *complete)
{
    // One index serves both strings because matched characters have the same byte length. Each
    // separator pairs with a single separator, so runs are not collapsed: "a//b" and "a/b" part at
    // index 2. Other characters compare case-sensitively.
    size_t i = 0;
    while (a[i]) {
        size_t n = ch_len(a + i);
        if (n == 1 && is_sep(a[i])) {
            if (!is_sep(b[i]))
                break;
        } else if (strncmp(a + i, b + i, n) != 0) {
            break;
        }
        i += n;
    }
    *complete = a[i] == '\0';
    return i;
}

} // namespace

extern "C" int fileutl_pname_equal(const char *a, const char *b)
{
    bool complete;
    size_t i = match_pname_prefix(a, b, &complete);
    // Both strings must be used up, so "a" and "a/" are not equal in either order.
    return (complete && b[i] == '\0') ? 1 : 0;
}

extern "C" int fileutl_pname_equal_or_parent(const char *a, const char *b)
{
    bool complete;
    size_t i = match_pname_prefix(a, b, &complete);
    // The remainder of b must begin at a component boundary: "/a" holds "/a/b" but not "/ab". Pass
    // a without a trailing separator, since "/a/" against "/a/b" stops in front of 'b' and gives
    // 0.
    return (complete && (b[i] == '\0' || is_sep(b[i]))) ? 1 : 0;
}

extern "C" int fileutl_pname_scoped_by_list(const char *const *list, int count, const char *p)
{
    // The first matching entry decides, not the longest. Null entries are skipped but keep their
    // index, so the result indexes the caller's own list; a null list gives -1.
    for (int k = 0; list != nullptr && k < count; k++)
        if (list[k] != nullptr && fileutl_pname_equal_or_parent(list[k], p))
            return k;
    return -1;
}

/* ------------------------------------------------------------------ */
/* normalising                                                         */

extern "C" char *fileutl_remove_embedded_dots(const char *p, char *out, size_t cap)
{
    if (p == nullptr || out == nullptr || cap == 0) {
        errno = EINVAL;
        return nullptr;
    }
    /* A relative pathname whose leading component was removed must not turn
     * absolute: separators that would start its result are dropped. */
    const bool relative = !is_sep(p[0]);
    size_t o = 0, i = 0;
    auto emit = [&](const char *s, size_t n) -> bool {
        // Using >= keeps one byte free for the NUL, which is written directly at out[o] here and
        // after the loop without another check.
        if (o + n >= cap) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(out + o, s, n);
        o += n;
        return true;
    };
    while (p[i]) {
        size_t n = ch_len(p + i);
        if (n == 1 && is_sep(p[i])) {
            const char *c = p + i + 1;
            // The separator and the dot are dropped together, and the separator after them is then
            // examined as usual: "a/./b" becomes "a/b". A dot that opens a relative pathname has
            // no separator before it and is kept, so "./b" stays "./b".
            if (c[0] == '.' && (c[1] == '\0' || is_sep(c[1]))) {
                i += 2;
                continue;
            }
            if (c[0] == '.' && c[1] == '.' && (c[2] == '\0' || is_sep(c[2]))) {
                // out must be a proper string here, because the helpers below scan what has been
                // written so far to find the component that ".." removes.
                out[o] = '\0';
                size_t e = end_without_trailing_seps(out);
                size_t rs = 0, re = 0;
                bool has_run = last_sep_run(out, e, &rs, &re);
                size_t cs = has_run ? re : 0;
                bool none = e == 0 || cs == e;
                bool dotdot = e - cs == 2 && out[cs] == '.' && out[cs + 1] == '.';
                bool drive = !has_run && e == 2 && out[1] == ':';
                // These are the cases in which nothing can be removed and the ".." has to stay: no
                // component is left, the last one is itself a kept "..", or only a drive such as
                // "c:" remains. "a/../.." ends as ".." and "/.." stays "/..".
                if (none || dotdot || drive) {
                    if (!(relative && o == 0) && !emit(&kSep, 1))
                        return nullptr;
                    if (!emit("..", 2))
                        return nullptr;
                } else {
                    // Cutting at the start of the run removes the separator together with the
                    // component. For "a/b/../c" out is "a/b", o becomes 1, and "/c" follows to
                    // give "a/c".
                    o = has_run ? rs : 0;
                }
                i += 3;
                continue;
            }
            // Reached once ".." has removed everything: "a/../b" drops this separator and yields
            // "b" instead of "/b".
            if (relative && o == 0) {
                i++;
                continue;
            }
        }
        if (!emit(p + i, n))
            return nullptr;
        i += n;
    }
    // An empty result would lose the meaning of the input, so "a/.." and "" become ".", while
    // "/a/.." becomes a single separator.
    if (o == 0) {
        if (!emit(relative ? "." : &kSep, 1))
            return nullptr;
    }
    out[o] = '\0';
    return out;
}

extern "C" char *fileutl_make_abs_pn(char *out, size_t cap, const char *path, const char *base)
{
    if (out == nullptr || path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // An absolute path is copied unchanged, dots included, and base is ignored.
    if (fileutl_is_abspn(path))
        return put(out, cap, path, strlen(path)) == 0 ? out : nullptr;
    if (base == nullptr)
        base = "";
    // o is the length written so far and floor the length of the root, below which ".." may not
    // cut. For a base that is not absolute floor stays 0, and the result is then no more absolute
    // than the base.
    size_t o = 0, floor = 0;
    if (fileutl_is_abspn(base)) {
        char root[FILEUTL_MAX_PNAME], rest[FILEUTL_MAX_PNAME];
        if (fileutl_root_split(base, root, sizeof root, rest, sizeof rest) != 0)
            return nullptr;
        size_t rl = strlen(root), sl = strlen(rest);
        // The extra byte is for the NUL written at the end. The memcpy calls below do not
        // terminate out, so each exit with a result depends on that final write.
        if (rl + sl + 1 > cap) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        memcpy(out, root, rl);
        memcpy(out + rl, rest, sl);
        o = rl + sl;
        floor = rl;
    } else {
        o = strlen(base);
        if (put(out, cap, base, o) != 0)
            return nullptr;
    }
    for (size_t i = 0; path[i];) {
        /* one component */
        size_t s = i;
        while (path[i] && !(ch_len(path + i) == 1 && is_sep(path[i])))
            i += ch_len(path + i);
        size_t clen = i - s;
        while (is_sep(path[i]))
            i++;
        // Empty and "." components add nothing. Skipping them here, before a separator is
        // considered, keeps runs and dots of path out of the result.
        if (clen == 0 || (clen == 1 && path[s] == '.'))
            continue;
        if (clen == 2 && path[s] == '.' && path[s + 1] == '.') {
            // The NUL bounds ch_len, which may look beyond o for a multibyte character. A ".."
            // fails with EINVAL when out has no separator left, as with base "a". With floor 1,
            // out "/x" has its run at 0, so o becomes 1 and the root "/" survives.
            out[o] = '\0';
            size_t rs = 0, re = 0;
            if (o < floor || !last_sep_run(out, o, &rs, &re)) {
                errno = EINVAL;
                return nullptr;
            }
            /* cut at the last separator run; inside the root, after it */
            o = rs < floor ? floor : rs;
            continue;
        }
        // A root that ends in a separator, or an empty base, must not get another one in front of
        // the component.
        bool need_sep = o > 0 && !is_sep(out[o - 1]);
        if (o + (need_sep ? 1 : 0) + clen + 1 > cap) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        if (need_sep)
            out[o++] = kSep;
        memcpy(out + o, path + s, clen);
        o += clen;
    }
    out[o] = '\0';
    return out;
}

namespace
{

/* Component-wise prefix test of base in path; separator runs match each
 * other. On success *rem points after the separators that follow it. */
bool rel_prefix(const char *base, const char *path, const char **rem)
{
    // Two indexes are needed because runs of different length match here, unlike in
    // match_pname_prefix: "a//b" is a prefix of "a/b/c" and leaves "c".
    size_t i = 0, j = 0;
    // An empty base stands for the root, so it takes an empty path or one that starts with a
    // separator and refuses relative ones.
    if (base[0] == '\0') {
        if (path[0] != '\0' && !is_sep(path[0]))
            return false;
    }
    while (base[i]) {
        size_t n = ch_len(base + i);
        if (n == 1 && is_sep(base[i])) {
            if (!is_sep(path[j]))
                return false;
            while (is_sep(base[i]))
                i++;
            while (is_sep(path[j]))
                j++;
            continue;
        }
        if (ch_len(path + j) != n || strncmp(base + i, path + j, n) != 0)
            return false;
        i += n;
        j += n;
    }
    // The prefix has to end at a component boundary, so base "/a" does not match "/ab".
    if (path[j] != '\0' && !is_sep(path[j]))
        return false;
    while (is_sep(path[j]))
        j++;
    *rem = path + j;
    return true;
}

/* Copies s into a working buffer, every separator as '/' when forward is
 * set, and drops trailing separators; false when it does not fit. */
bool rel_copy(char *buf, size_t cap, const char *s, bool forward)
{
    size_t len = strlen(s);
    if (len + 1 > cap)
        return false;
    for (size_t i = 0; i < len;) {
        size_t n = ch_len(s + i);
        if (n == 1 && forward && is_sep(s[i]))
            buf[i] = '/';
        else
            memcpy(buf + i, s + i, n);
        i += n;
    }
    // The end is measured on s but applied to buf, which works because the copy keeps every byte
    // offset. A lone root separator becomes an empty string, the form rel_prefix takes as the
    // root.
    buf[end_without_trailing_seps(s)] = '\0';
    return true;
}

} // namespace

extern "C" char *fileutl_make_rel_pn(char *out, size_t cap, const char *path, const char *base,
                                     int dot, int forward, int levels)
{
    char P[FILEUTL_MAX_PNAME], B0[FILEUTL_MAX_PNAME], B[FILEUTL_MAX_PNAME];
    char R[FILEUTL_MAX_PNAME];
    const char sep = kSep;
    const char *fallback = path;
    // A result that does not fit leaves out as an empty string, and out is returned even so.
    // Callers see the failure in the text, not in the pointer.
    auto write = [&](const char *s) -> char * {
        if (put(out, cap, s, strlen(s)) != 0 && out != nullptr && cap > 0)
            out[0] = '\0';
        return out;
    };
    if (path == nullptr || base == nullptr)
        return write(path ? path : "");
    /* the fallback is the path with '/' separators when forward is set */
    char F[FILEUTL_MAX_PNAME];
    if (forward && strlen(path) < sizeof F) {
        for (size_t i = 0; path[i];) {
            size_t n = ch_len(path + i);
            if (n == 1 && is_sep(path[i]))
                F[i] = '/';
            else
                memcpy(F + i, path + i, n);
            i += n;
        }
        F[strlen(path)] = '\0';
        fallback = F;
    }
    if (!rel_copy(P, sizeof P, path, forward) || !rel_copy(B0, sizeof B0, base, forward))
        return write(fallback);
    // The root test needs the original base, since rel_copy has already cut "/" down to "". With
    // base "/" the path "/a/b" gives "a/b".
    bool root = fileutl_is_root_pn(base) != 0;
    if (B0[0] != '\0' && !root) {
        if (fileutl_remove_embedded_dots(B0, B, sizeof B) == nullptr)
            return write(fallback);
        // Removing dots can also lead to a root, as in "/a/..", which is then treated like a base
        // that was a root from the start.
        if (fileutl_is_root_pn(B))
            B[0] = '\0';
    } else {
        B[0] = '\0';
    }
    const char *rem = nullptr;
    if (rel_prefix(B, P, &rem)) {
        // Path and base are the same place. If the caller does not want ".", the path itself is
        // returned.
        if (*rem == '\0')
            return write(dot ? "." : fallback);
        return write(rem);
    }
    size_t r = 0;
    R[0] = '\0';
    // Each step cuts one component off the base and adds one ".." to R, until the rest of the base
    // holds the path. Base "/a/b/c" and path "/a/x" go through "/a/b" and "/a", which gives
    // "../../x". When levels or separators run out, the fallback is used.
    for (int step = 0; step < levels; step++) {
        size_t blen = strlen(B);
        size_t rs = 0, re = 0;
        if (!last_sep_run(B, blen, &rs, &re))
            break;
        B[rs] = '\0';
        size_t need = (r == 0 ? 2 : 3);
        if (r + need + 1 > sizeof R)
            return write(fallback);
        if (r > 0)
            R[r++] = sep;
        R[r++] = '.';
        R[r++] = '.';
        R[r] = '\0';
        if (rel_prefix(B, P, &rem)) {
            size_t rl = strlen(rem);
            // Nothing remains when the path is itself a parent of the base: base "/a/b" and path
            // "/a" give just "..".
            if (rl > 0) {
                if (r + 1 + rl + 1 > sizeof R)
                    return write(fallback);
                R[r++] = sep;
                memcpy(R + r, rem, rl + 1);
            }
            // Checked before write, because write would leave an empty string; here the fallback
            // still gets its chance to fit.
            if (strlen(R) + 1 > cap)
                return write(fallback);
            return write(R);
        }
    }
    return write(fallback);
}

extern "C" int fileutl_abspn(const char *path, char *out, size_t cap)
{
    if (path == nullptr || out == nullptr || cap == 0) {
        errno = EINVAL;
        return -1;
    }
    return nt_get_full_path(path, out, cap) < 0 ? -1 : 0;
}

extern "C" int fileutl_absobjpn(const char *path, char *out, size_t cap)
{
    if (cap == 0)
        return -1;
    return fileutl_abspn(path, out, cap);
}

/* ------------------------------------------------------------------ */
/* searches along directory lists                                      */

namespace
{

/* The k-th ';'-separated entry of list: start and length; false when the
 * list has fewer entries. */
bool list_entry(const char *list, int k, const char **start, size_t *len)
{
    // Empty entries count, so "a;;b" has entry 1 empty and "b" at index 2, and an empty list has
    // one empty entry. The start points into the list and is not terminated at len, so callers
    // must use the length.
    const char *s = list;
    for (int i = 0; i < k; i++) {
        s = strchr(s, ';');
        if (s == nullptr)
            return false;
        s++;
    }
    const char *e = strchr(s, ';');
    *start = s;
    *len = e != nullptr ? (size_t)(e - s) : strlen(s);
    return true;
}

/* entry + separator (unless it ends in one) + name; false when the joined
 * pathname would not fit (such an entry is never searched under a cut name). */
bool join_entry(char *out, size_t cap, const char *entry, size_t elen, const char *name)
{
    size_t nlen = strlen(name);
    bool sep = elen > 0 && !is_sep(entry[elen - 1]);
    if (elen + (sep ? 1 : 0) + nlen + 1 > cap)
        return false;
    memcpy(out, entry, elen);
    size_t o = elen;
    if (sep)
        out[o++] = kSep;
    memcpy(out + o, name, nlen + 1);
    return true;
}

inline bool access_ok(const char *path, int mode)
{
    return unix_nt_access(path, mode) == 0;
}

} // namespace

extern "C" int fileutl_resolve_pathname_by_ext(const char *pathname, int mode, const char *ext_list,
                                               size_t cap, char *out)
{
    if (pathname == nullptr) {
        errno = EINVAL;
        return 2;
    }
    // The name as given goes first, so an exact match wins over one with an extension. Results are
    // 0 for found and copied, 1 for found but too long for out, and 2 for not found.
    if (access_ok(pathname, mode))
        return put(out, cap, pathname, strlen(pathname));
    if (ext_list == nullptr)
        return 2;
    char buf[FILEUTL_MAX_PNAME];
    size_t plen = strlen(pathname);
    for (int k = 0;; k++) {
        const char *ext;
        size_t elen;
        if (!list_entry(ext_list, k, &ext, &elen))
            break;
        // An empty extension would repeat the first test, and a candidate too long for buf is
        // passed over. Extensions are appended as written, so the list has to hold the dots: "a"
        // with ".c;.h" tries "a.c" and "a.h".
        if (elen == 0 || plen + elen + 1 > sizeof buf)
            continue;
        memcpy(buf, pathname, plen);
        memcpy(buf + plen, ext, elen);
        buf[plen + elen] = '\0';
        if (access_ok(buf, mode))
            return put(out, cap, buf, plen + elen);
    }
    return 2;
}

extern "C" int fileutl_resolve_pathname_index_with_ext(const char *dir_list, const char *name,
                                                       int start_index, int mode,
                                                       const char *ext_list, size_t cap, char *out,
                                                       int *out_index)
{
    if (dir_list == nullptr || name == nullptr)
        return 2;
    char path[FILEUTL_MAX_PNAME];
    for (int k = start_index < 0 ? 0 : start_index;; k++) {
        const char *entry;
        size_t elen;
        if (!list_entry(dir_list, k, &entry, &elen))
            return 2;
        /* an empty entry would turn the name into an absolute pathname */
        if (elen == 0 || !join_entry(path, sizeof path, entry, elen, name))
            continue;
        int rc = fileutl_resolve_pathname_by_ext(path, mode, ext_list, cap, out);
        // Only 2 moves on to the next directory. A hit that does not fit in out ends the search
        // with 1 and leaves *out_index alone. A caller can resume after a hit by passing
        // *out_index + 1.
        if (rc == 2)
            continue;
        if (rc == 0 && out_index != nullptr)
            *out_index = k;
        return rc;
    }
}

extern "C" int fileutl_resolve_pathname(const char *dir_list, const char *name, int mode,
                                        size_t cap, char *out)
{
    return fileutl_resolve_pathname_index_with_ext(dir_list, name, 0, mode, nullptr, cap, out,
                                                   nullptr);
}

extern "C" int fileutl_resolve_pathname_index(const char *dir_list, const char *name,
                                              int start_index, int mode, size_t cap, char *out,
                                              int *out_index)
{
    return fileutl_resolve_pathname_index_with_ext(dir_list, name, start_index, mode, nullptr, cap,
                                                   out, out_index);
}

namespace
{

bool heap_area(stg_area_t area)
{
    // Allocation and freeing both ask this, so they agree on which areas hold blocks that are
    // freed one by one.
    return area == STG_AREA_NULL || area == STG_AREA_HEAP;
}

void *area_alloc(stg_area_t area, size_t size)
{
    return heap_area(area) ? stg_malloc(size) : stg_alloc(area, size);
}

// Owns its strings until the scope ends, so the early returns and continues in the pattern search
// leak nothing. An object must not be copied, since both destructors would free the same blocks.
struct PathVec {
    char **items = nullptr;
    int count = 0;
    int cap = 0;
    ~PathVec()
    {
        for (int k = 0; k < count; k++)
            stg_free(items[k]);
        stg_free(items);
    }
    bool add(const char *path)
    {
        if (count + 1 >= cap) { /* room for the terminator */
            int want = cap == 0 ? 8 : cap * 2;
            // The result goes into a separate pointer so that items survives a failed call and the
            // destructor can still free it.
            char **grown = (char **)stg_realloc(items, (size_t)want * sizeof(char *));
            if (grown == nullptr)
                return false;
            items = grown;
            cap = want;
        }
        char *copy = stg_strdup(path);
        if (copy == nullptr)
            return false;
        items[count++] = copy;
        return true;
    }
};

int coll_cmp(const void *a, const void *b)
{
    // qsort passes pointers to the array elements, hence the extra level; the order follows the
    // current locale.
    return strcoll(*(char *const *)a, *(char *const *)b);
}

bool name_matches(const char *compiled, bool wild, const char *pattern, const char *name)
{
    // A pattern without wildcards is compared literally with the name, and the compiled form is
    // then not used.
    return wild ? wild_match(compiled, name, 1) != 0 : strcmp(pattern, name) == 0;
}

} // namespace

extern "C" int fileutl_resolve_pattern_index(const char *dir_list, const char *pattern,
                                             int start_index, int mode, stg_area_t area, int sort,
                                             char ***out_vector, int *out_index)
{
    // Cleared before the other checks so that the caller finds null after any failure. Results are
    // 0 for a vector delivered, 1 for an error and 2 when no remaining entry has a match.
    if (out_vector != nullptr)
        *out_vector = nullptr;
    if (dir_list == nullptr || pattern == nullptr || out_vector == nullptr)
        return 2;
    char compiled[512];
    int wild = 0;
    if (wild_compile_pattern(pattern, sizeof compiled, compiled, &wild) < 0) {
        errno = EINVAL;
        return 1;
    }
    char entry_path[FILEUTL_MAX_PNAME], path[FILEUTL_MAX_PNAME];
    for (int k = start_index < 0 ? 0 : start_index;; k++) {
        const char *entry;
        size_t elen;
        if (!list_entry(dir_list, k, &entry, &elen))
            return 2;
        if (elen == 0 || elen + 1 > sizeof entry_path)
            continue;
        memcpy(entry_path, entry, elen);
        entry_path[elen] = '\0';
        PathVec found;
        struct stat st;
        // An entry may name a regular file instead of a directory. It is then the single
        // candidate: its leaf is matched and the entry itself becomes the result.
        if (stat(entry_path, &st) == 0 && S_ISREG(st.st_mode)) {
            char dir[FILEUTL_MAX_PNAME], leaf[FILEUTL_MAX_LEAF];
            if (fileutl_strip_leaf(entry_path, sizeof dir, dir, sizeof leaf, leaf) == 0 &&
                name_matches(compiled, wild, pattern, leaf) &&
                (mode == FILEUTL_ACCESS_NO_TEST || access_ok(entry_path, mode)) &&
                !found.add(entry_path))
                return 1;
        } else {
            fileutl_dir_t *dir = fileutl_opendir(entry_path);
            if (dir == nullptr)
                continue;
            fileutl_dirent_t ent, *res = nullptr;
            bool oom = false;
            while (fileutl_readdir_r(dir, 1, &ent, &res) == 0 && res != nullptr) {
                if (strcmp(res->d_name, ".") == 0 || strcmp(res->d_name, "..") == 0)
                    continue;
                if (!name_matches(compiled, wild, pattern, res->d_name))
                    continue;
                if (!join_entry(path, sizeof path, entry_path, elen, res->d_name))
                    continue;
                if (mode != FILEUTL_ACCESS_NO_TEST && !access_ok(path, mode))
                    continue;
                if (!found.add(path)) {
                    // The loop is left through a flag rather than a return so that the directory
                    // gets closed first.
                    oom = true;
                    break;
                }
            }
            fileutl_closedir(dir);
            if (oom)
                return 1;
        }
        // The first entry with at least one match ends the search; matches from several
        // directories are not merged.
        if (found.count == 0)
            continue;
        if (sort && found.count > 1)
            qsort(found.items, (size_t)found.count, sizeof(char *), coll_cmp);
        // The results are copied into the caller's area, one block for the vector and one for each
        // name, because found frees its own strings on return. The extra slot holds the null that
        // ends the vector.
        char **vec = (char **)area_alloc(area, (size_t)(found.count + 1) * sizeof(char *));
        if (vec == nullptr)
            return 1;
        for (int i = 0; i < found.count; i++) {
            size_t n = strlen(found.items[i]) + 1;
            vec[i] = (char *)area_alloc(area, n);
            if (vec[i] == nullptr) {
                // This null ends the partly filled vector, which is how
                // fileutl_resolve_pattern_free knows where to stop.
                vec[i] = nullptr;
                fileutl_resolve_pattern_free(area, vec);
                return 1;
            }
            memcpy(vec[i], found.items[i], n);
        }
        vec[found.count] = nullptr;
        *out_vector = vec;
        if (out_index != nullptr)
            *out_index = k;
        return 0;
    }
}

extern "C" void fileutl_resolve_pattern_free(stg_area_t area, char **vector)
{
    // In other areas nothing is freed here and the blocks stay with the area. The area must be the
    // one given to the search, or the wrong kind of block would reach stg_free.
    if (vector == nullptr || !heap_area(area))
        return;
    for (char **p = vector; *p != nullptr; p++)
        stg_free(*p);
    stg_free(vector);
}

extern "C" int fileutl_expand_prog_pn(const char *program, int *not_found, char *out, size_t cap)
{
    char dir[FILEUTL_MAX_PNAME], leaf[FILEUTL_MAX_LEAF];
    char found[FILEUTL_MAX_PNAME];
    bool hit = false;
    if (program != nullptr &&
        fileutl_strip_leaf(program, sizeof dir, dir, sizeof leaf, leaf) == 0 && leaf[0] != '\0') {
        if (dir[0] != '\0') {
            /* a program named with its directory is taken as it is */
            if (strchr(leaf, '.') != nullptr || fileutl_exists(program, 1)) {
                hit = strlen(program) < sizeof found;
                if (hit)
                    strcpy(found, program);
            }
        } else {
            /* the search path: executable regular files, no extensions */
            size_t len = 0;
            // The first call asks for the size alone. If it leaves len at 0, nothing is allocated
            // and the search is skipped.
            nt_getenv("PATH", nullptr, 0, &len);
            char *path = len > 0 ? (char *)stg_malloc(len) : nullptr;
            if (path != nullptr && nt_getenv("PATH", path, len, nullptr) != nullptr) {
                for (const char *s = path; !hit;) {
                    const char *e = strchr(s, ':');
                    size_t elen = e != nullptr ? (size_t)(e - s) : strlen(s);
                    // This list is split at ':', not at ';' as in list_entry, and an empty entry
                    // means the current directory. The entry is not terminated, so el carries its
                    // length.
                    const char *entry = elen == 0 ? "." : s;
                    size_t el = elen == 0 ? 1 : elen;
                    struct stat st;
                    // Directories can pass the X_OK test too, so stat has to confirm a regular
                    // file. An entry whose joined name is too long is passed over.
                    if (join_entry(found, sizeof found, entry, el, leaf) &&
                        access(found, X_OK) == 0 && stat(found, &st) == 0 && S_ISREG(st.st_mode))
                        hit = true;
                    if (e == nullptr)
                        break;
                    s = e + 1;
                }
            }
            stg_free(path);
        }
    }
    // A hit that does not fit in out counts as not found. In that case, as for a real miss, the
    // program is offered back as it was given, with 1 as the result.
    if (hit && put(out, cap, found, strlen(found)) == 0) {
        if (not_found != nullptr)
            *not_found = 0;
        return 0;
    }
    if (program != nullptr && out != nullptr)
        put(out, cap, program, strlen(program));
    if (not_found != nullptr)
        *not_found = 1;
    return 1;
}

/* ------------------------------------------------------------------ */
/* stored form                                                         */

extern "C" int fileutl_get_true_leaf(const char *pathname, size_t cap, char *out)
{
    struct stat st;
    if (pathname == nullptr || out == nullptr) {
        errno = EINVAL;
        return 1;
    }
    // lstat looks at the link itself, so a symbolic link whose target is gone still counts as a
    // stored name.
    if (lstat(pathname, &st) != 0)
        return 1;
    /* names are stored as they are given: the leaf is the stored name */
    char dir[FILEUTL_MAX_PNAME];
    char leaf[FILEUTL_MAX_PNAME];
    if (fileutl_strip_leaf(pathname, sizeof dir, dir, sizeof leaf, leaf) != 0)
        return 1;
    return put(out, cap, leaf, strlen(leaf));
}

extern "C" int fileutl_get_true_pname(const char *pathname, size_t cap, char *out)
{
    if (pathname == nullptr || out == nullptr) {
        errno = EINVAL;
        return 1;
    }
    char built[FILEUTL_MAX_PNAME];
    size_t o = 0, i = 0;
    auto add = [&](const char *s, size_t n) -> bool {
        // Both limits are tested as the name grows, so a result too long for the caller fails
        // before further components are looked up.
        if (o + n + 1 > sizeof built || o + n + 1 > cap) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(built + o, s, n);
        o += n;
        built[o] = '\0';
        return true;
    };
    built[0] = '\0';
    int fixed = 0; /* components copied unchanged: UNC host and share */
    if (fileutl_has_drive(pathname)) {
        const char *colon = strrchr(pathname, ':');
        size_t n = (size_t)(colon - pathname) + 1;
        if (!add(pathname, n))
            return 1;
        i = n;
    } else if (fileutl_is_unc_pn(pathname)) {
        // Host and share are not looked up as directory entries, so the first two components are
        // copied without a check.
        fixed = 2;
    }
    while (pathname[i]) {
        if (is_sep(pathname[i])) {
            if (!add(pathname + i, 1))
                return 1;
            i++;
            continue;
        }
        size_t s = i;
        while (pathname[i] && !(ch_len(pathname + i) == 1 && is_sep(pathname[i])))
            i += ch_len(pathname + i);
        size_t clen = i - s;
        // "." and ".." are copied, not resolved, and separator runs are kept as well; the rest of
        // the components must exist.
        bool dots = (clen == 1 && pathname[s] == '.') ||
                    (clen == 2 && pathname[s] == '.' && pathname[s + 1] == '.');
        if (fixed > 0 || dots) {
            if (fixed > 0)
                fixed--;
            if (!add(pathname + s, clen))
                return 1;
            continue;
        }
        // The component is added first because fileutl_get_true_leaf needs the whole pathname up
        // to it. Then o goes back and the stored leaf takes its place: for "/a" built is "/a", o
        // returns to 1, and "a" is written again.
        size_t keep = o;
        if (!add(pathname + s, clen))
            return 1;
        char leaf[FILEUTL_MAX_LEAF];
        if (fileutl_get_true_leaf(built, sizeof leaf, leaf) != 0)
            return 1;
        o = keep;
        if (!add(leaf, strlen(leaf)))
            return 1;
    }
    return put(out, cap, built, o);
}

extern "C" int fileutl_get_true_pn(char *pathname)
{
    char buf[FILEUTL_MAX_PNAME];
    // The result is built in buf, so a failure leaves the caller's pathname unchanged.
    int rc = fileutl_get_true_pname(pathname, sizeof buf, buf);
    if (rc == 0)
        strcpy(pathname, buf);
    return rc;
}

/* ------------------------------------------------------------------ */
/* UNC forms                                                           */

namespace
{

// Each value under this key describes one share: the value's name is the share name, and its data
// holds strings, one of which starts with "Path=".
const char kShareKey[] = "System\\CurrentControlSet\\Services\\LanmanServer\\Shares";

/* The computer's name: the host name up to its first dot. */
bool computer_name(char *out, size_t cap)
{
    char host[256];
    if (gethostname(host, sizeof host) != 0)
        return false;
    // gethostname need not terminate a name that it had to cut, so the last byte is set by hand.
    host[sizeof host - 1] = '\0';
    char *dot = strchr(host, '.');
    if (dot != nullptr)
        *dot = '\0';
    return put(out, cap, host, strlen(host)) == 0;
}

} // namespace

extern "C" int fileutl_share_unc_pn(const char *pathname, size_t cap, char *out,
                                    const char **out_rest, int *out_not_shared)
{
    // *out_not_shared separates "no share holds it" from real errors, as both return -1. It is
    // cleared first and set only after a complete search without a match.
    if (out_not_shared != nullptr)
        *out_not_shared = 0;
    if (pathname == nullptr || out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char abs[FILEUTL_MAX_PNAME];
    if (fileutl_is_abspn(pathname)) {
        if (put(abs, sizeof abs, pathname, strlen(pathname)) != 0)
            return -1;
    } else if (fileutl_abspn(pathname, abs, sizeof abs) != 0) {
        return -1;
    }
    // A pathname already in UNC form is returned as it is, without looking at the shares.
    if (fileutl_is_unc_pn(abs))
        return put(out, cap, abs, strlen(abs)) == 0 ? 0 : -1;

    HKEY key = nullptr;
    if (ntregy_get_handle(HKEY_LOCAL_MACHINE, kShareKey, KEY_READ, &key) != 0) {
        errno = EINVAL;
        return -1;
    }
    int rc = -1;
    bool matched = false;
    for (DWORD idx = 0;; idx++) {
        char name[256];
        char data[4096];
        // Two bytes are held back from the size so that the terminators written below fit behind
        // the data even when it fills the buffer.
        DWORD nlen = sizeof name, dlen = sizeof data - 2, type = 0;
        LONG r = ntregy_enum_value(key, idx, name, &nlen, &type, data, &dlen);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r != 0) {
            errno = EINVAL;
            matched = true; /* an error ends the search */
            break;
        }
        data[dlen < sizeof data - 2 ? dlen : sizeof data - 2] = '\0';
        data[sizeof data - 1] = '\0';
        const char *share_dir = nullptr;
        // The data is a row of NUL-terminated strings, so strlen(s) + 1 leads to the next, and an
        // empty string or the end of the data stops the walk.
        for (const char *s = data; s < data + dlen && *s; s += strlen(s) + 1)
            if (strncmp(s, "Path=", 5) == 0) {
                share_dir = s + 5;
                break;
            }
        if (share_dir == nullptr) {
            errno = EINVAL;
            matched = true;
            break;
        }
        size_t sl = strlen(share_dir);
        // Trailing separators are dropped so that the boundary test below works, but one character
        // is kept, so "/" does not become empty.
        while (sl > 1 && is_sep(share_dir[sl - 1]))
            sl--;
        /* names are case-sensitive on this platform */
        bool prefix = true;
        // A shorter abs ends the loop by itself, since its NUL matches neither a separator nor
        // another character.
        for (size_t k = 0; k < sl; k++) {
            if (is_sep(share_dir[k]) ? !is_sep(abs[k]) : share_dir[k] != abs[k]) {
                prefix = false;
                break;
            }
        }
        // The share directory must end at a component boundary: "/d/a" does not hold "/d/ab". The
        // first share that fits is used, in the order of the values, not the deepest.
        if (!prefix || !(abs[sl] == '\0' || is_sep(abs[sl])))
            continue;
        char host[256];
        if (!computer_name(host, sizeof host)) {
            matched = true;
            break;
        }
        char result[FILEUTL_MAX_PNAME * 2];
        // abs + sl still starts with its separator or is empty, so none is added: share "s" for
        // "/d" on host "h" turns "/d/x" into "//h/s/x".
        int n = snprintf(result, sizeof result, "//%s/%s%s", host, name, abs + sl);
        matched = true;
        if (n < 0 || (size_t)n >= sizeof result || put(out, cap, result, (size_t)n) != 0) {
            errno = ENAMETOOLONG;
            break;
        }
        rc = 0;
        break;
    }
    ntregy_close_key(key);
    if (!matched) {
        if (out_not_shared != nullptr)
            *out_not_shared = 1;
        // The absolute pathname is handed back although the result stays -1. *out_rest is set only
        // if it fitted, so the caller must check it as well.
        if (put(out, cap, abs, strlen(abs)) == 0 && out_rest != nullptr)
            *out_rest = out;
    }
    return rc;
}

extern "C" int fileutl_non_admin_unc_pn(const char *pathname, char *out, size_t cap)
{
    return fileutl_share_unc_pn(pathname, cap, out, nullptr, nullptr);
}

extern "C" int fileutl_unc_pn(const char *pathname, char *out, size_t cap)
{
    int not_shared = 0;
    const char *rest = nullptr;
    if (fileutl_share_unc_pn(pathname, cap, out, &rest, &not_shared) == 0)
        return 0;
    if (!not_shared || rest == nullptr)
        return -1;
    /* no share holds it: the machine's own root, //HOST then the pathname
     * after its drive prefix */
    char abs[FILEUTL_MAX_PNAME];
    // rest points into out, which is overwritten below, so the text is saved first. It fits
    // because it was built in a buffer of this same size.
    strcpy(abs, rest);
    char host[256];
    if (!computer_name(host, sizeof host))
        return -1;
    const char *tail = fileutl_has_drive(abs) ? abs + 2 : abs;
    char result[FILEUTL_MAX_PNAME * 2];
    // A drive becomes a share named after its letter with '$': "c:/x" gives "//h/c$/x". Without a
    // drive, "/x" gives "//h/x".
    int n = fileutl_has_drive(abs)
                ? snprintf(result, sizeof result, "//%s/%c$%s", host, abs[0], tail)
                : snprintf(result, sizeof result, "//%s%s", host, tail);
    if (n < 0 || (size_t)n >= sizeof result || put(out, cap, result, (size_t)n) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------------------ */
/* lyra pathnames                                                      */

namespace
{

// The two names are filled in once through qvthread_once and afterwards read without a lock, so
// code that uses them must make that call first, as fileutl_lyra_share_kind does.
qvthread_once_t netnames_once = QVTHREAD_ONCE_INIT;
char view_netname[50];
char tarn_netname[50];

void read_netnames()
{
    // A parameter that cannot be read or is empty falls back to the default name, so neither name
    // stays empty for host_is.
    if (ntregy_get_lyra_param(NTREGY_LYRA_view_netname, view_netname, sizeof view_netname,
                              nullptr) != 0 ||
        view_netname[0] == '\0')
        strcpy(view_netname, "view");
    if (ntregy_get_lyra_param(NTREGY_LYRA_tarn_netname, tarn_netname, sizeof tarn_netname,
                              nullptr) != 0 ||
        tarn_netname[0] == '\0')
        strcpy(tarn_netname, "tarn");
    view_netname[sizeof view_netname - 1] = '\0';
    tarn_netname[sizeof tarn_netname - 1] = '\0';
}

/* host begins with the net name (case-insensitive) followed by the end or a
 * separator; 0 no, 1 yes, -1 it begins with it but continues. */
int host_is(const char *host, const char *netname)
{
    size_t n = strlen(netname);
    if (n == 0)
        return 0;
    if (nt_strncasecmp(host, netname, n) != 0)
        return 0;
    // With the net name "view", "view/x" gives 1, "viewer/x" gives -1 and "box/x" gives 0.
    return (host[n] == '\0' || is_sep(host[n])) ? 1 : -1;
}

void check_absolute(const char *pname)
{
    if (!fileutl_is_abspn(pname))
        pfm_assert_fail("FILEUTL_IS_ABSPN(pname)", "lib/ks/fileutl_name", __LINE__);
}

} // namespace

extern "C" int fileutl_lyra_share_kind(const char *pathname)
{
    if (!fileutl_is_unc_pn(pathname))
        return 0;
    // The names are loaded at the first UNC pathname; others return before this and cost no
    // lookup.
    qvthread_once(&netnames_once, read_netnames);
    const char *host = pathname + 2;
    int v = host_is(host, view_netname);
    // A host that starts with the view name but continues is settled here as 0 and is not tried
    // against the other name. Results are 1 for a view share, 2 for a tarn share and 0 for
    // neither.
    if (v != 0)
        return v == 1 ? 1 : 0;
    return host_is(host, tarn_netname) == 1 ? 2 : 0;
}

extern "C" int fileutl_mount_fstype(const char *mounts_file, const char *pathname, char *out,
                                    size_t cap)
{
    if (pathname == nullptr || out == nullptr || !is_sep(pathname[0])) {
        errno = EINVAL;
        return -1;
    }
    // The 'e' in the mode closes the file on exec, so child programs do not inherit it. A caller
    // may name another file in the same format.
    FILE *fp = fopen(mounts_file != nullptr ? mounts_file : "/proc/self/mounts", "re");
    if (fp == nullptr)
        return -1;
    char line[4096];
    size_t best = 0;
    bool found = false;
    while (fgets(line, sizeof line, fp) != nullptr) {
        char dev[1024], dir[2048], type[256];
        if (sscanf(line, "%1023s %2047s %255s", dev, dir, type) != 3)
            continue;
        /* the mount point with octal escapes ("\040" for a blank) decoded */
        char mp[2048];
        size_t m = 0;
        bool bad = false;
        for (size_t k = 0; dir[k] && m + 1 < sizeof mp; k++) {
            if (dir[k] == '\\' && dir[k + 1] >= '0' && dir[k + 1] <= '7' && dir[k + 2] >= '0' &&
                dir[k + 2] <= '7' && dir[k + 3] >= '0' && dir[k + 3] <= '7') {
                // Three octal digits make one byte: "\040" is 4 << 3 = 32, a blank. k then skips
                // the digits, and the loop's own step passes the backslash.
                mp[m++] = (char)(((dir[k + 1] - '0') << 6) | ((dir[k + 2] - '0') << 3) |
                                 (dir[k + 3] - '0'));
                k += 3;
                /* no pathname holds a NUL: such a line is not a mount */
                if (mp[m - 1] == '\0') {
                    bad = true;
                    break;
                }
            } else {
                mp[m++] = dir[k];
            }
        }
        if (bad)
            continue;
        mp[m] = '\0';
        // The root mount gets length 0, so it holds every pathname yet loses to any longer mount
        // point. The boundary test below would fail for it, as no separator follows the "/" in
        // "/a".
        size_t ml = strcmp(mp, "/") == 0 ? 0 : m;
        bool holds = (ml == 0 || (strncmp(pathname, mp, ml) == 0 &&
                                  (pathname[ml] == '\0' || is_sep(pathname[ml]))));
        /* the last of equally long mount points is the one on top */
        if (holds && (!found || ml >= best)) {
            // Each better candidate overwrites out, so the last one written is the answer. With
            // mounts on "/", "/m" and "/m/x", the pathname "/m/y" ends with the type of "/m".
            if (put(out, cap, type, strlen(type)) != 0) {
                fclose(fp);
                return -1;
            }
            best = ml;
            found = true;
        }
    }
    fclose(fp);
    if (!found) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

extern "C" int fileutl_is_lyra_pn(const char *pathname)
{
    // Tested first, so on other platform kinds the answer is 0 for any argument, and a relative
    // pathname does not reach the assertion.
    if (nt_platform_kind() != 2)
        return 0;
    check_absolute(pathname);
    if (fileutl_lyra_share_kind(pathname) != 0)
        return 1;
    char type[256];
    // UNC names also start with a separator but have been settled by the share test, so they are
    // kept away from the mount table.
    if (is_sep(pathname[0]) && !fileutl_is_unc_pn(pathname) &&
        fileutl_mount_fstype(nullptr, pathname, type, sizeof type) == 0 &&
        strcmp(type, "lyra") == 0)
        return 1;
    return 0;
}

extern "C" int fileutl_lyra_vwtype_pn(const char *pathname)
{
    check_absolute(pathname);
    // For UNC names the share kind is the whole answer: 1 for a view, 2 for tarn, 0 for neither.
    if (fileutl_is_unc_pn(pathname))
        return fileutl_lyra_share_kind(pathname);
    char obj[FILEUTL_MAX_PNAME];
    if (fileutl_absobjpn(pathname, obj, sizeof obj) != 0)
        return 0;
    static const char view_prefix[] = "\\Device\\lyra\\";
    static const char tarn_prefix[] = "\\Device\\au_lyra\\";
    auto starts = [&](const char *prefix) {
        size_t n = strlen(prefix);
        for (size_t k = 0; k < n; k++) {
            // Either separator matches a separator and the rest is compared without case, one
            // character at a time. Both prefixes end in a separator, so a longer device name
            // cannot match.
            if (is_sep(prefix[k]) ? !is_sep(obj[k]) : nt_strncasecmp(obj + k, prefix + k, 1) != 0)
                return false;
        }
        return true;
    };
    if (starts(view_prefix))
        return 1;
    if (starts(tarn_prefix))
        return 2;
    /* views mounted by the lyra file system */
    char type[256];
    // The mount table is searched with the caller's pathname, not with obj. A lyra mount counts as
    // a view, so this path yields 1 and not 2.
    if (is_sep(pathname[0]) && fileutl_mount_fstype(nullptr, pathname, type, sizeof type) == 0 &&
        strcmp(type, "lyra") == 0)
        return 1;
    return 0;
}
