/* Wildcard patterns: compilation, matching and expansion of command-line
 * texts into the existing pathnames they match. */
#include "ks/wild.h"

#include <errno.h>
#include <memory>
#include <new>
#include <pwd.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include "ks/fileutl.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "nt/nt_env.h"

namespace
{

inline bool is_sep(char c)
{
    return FILEUTL_IS_SEP(c);
}

/* Length in bytes of the character at s (1 for invalid sequences, 0 at the
 * end), so that a trailing byte of a double-byte character is never taken
 * for a separator. */
size_t ch_len(const char *s)
{
    if ((unsigned char)*s < 0x80)
        return *s != '\0' ? 1 : 0;
    return (size_t)strutl_mblen(s, strnlen(s, MB_CUR_MAX));
}

/* "..." as a whole component starting at s. */
inline bool levels_at(const char *s)
{
    return s[0] == '.' && s[1] == '.' && s[2] == '.' && (s[3] == '\0' || is_sep(s[3]));
}

} // namespace

/* ------------------------------------------------------------------ */
/* compiling                                                           */

extern "C" int wild_compile_pattern(const char *pattern, size_t capacity, char *compiled, int *wild)
{
    if (wild != nullptr)
        *wild = 0;
    if (pattern == nullptr || compiled == nullptr) {
        errno = EINVAL;
        return WILD_ERR_PATTERN;
    }
    if (strnlen(pattern, WILD_MAX_PATTERN + 1) > WILD_MAX_PATTERN)
        return WILD_ERR_TOO_LONG;
    const size_t limit = capacity > 4 ? capacity - 4 : 0;
    size_t o = 0;
    int is_wild = 0;
    /* keeps room for the NUL */
    auto emit = [&](const char *bytes, size_t n) -> bool {
        if (o + n + 1 > limit)
            return false;
        memcpy(compiled + o, bytes, n);
        o += n;
        return true;
    };
    auto emit_literal = [&](const char *s, size_t n) -> bool {
        if (n == 1 && (unsigned char)s[0] == WILD_TOKEN) {
            static const char lit[2] = {WILD_TOKEN, WILD_TOK_LITERAL};
            return emit(lit, 2);
        }
        return emit(s, n);
    };
    static const char star[2] = {WILD_TOKEN, WILD_TOK_STAR};
    static const char one[2] = {WILD_TOKEN, WILD_TOK_ONE};
    static const char set_open[2] = {WILD_TOKEN, WILD_TOK_SET};
    static const char set_close[1] = {WILD_TOKEN};
    static const char levels[2] = {WILD_TOKEN, WILD_TOK_LEVELS};

    bool comp_start = true;
    size_t i = 0;
    while (pattern[i]) {
        const char *s = pattern + i;
        size_t n = ch_len(s);
        if (comp_start && levels_at(s)) {
            if (!emit(levels, 2))
                return WILD_ERR_TOO_LONG;
            is_wild = 1;
            i += 3;
            comp_start = false;
            continue;
        }
        comp_start = false;
        if (s[0] == '^') {
            if (s[1] == '\0') {
                if (!emit("^", 1))
                    return WILD_ERR_TOO_LONG;
                i++;
                continue;
            }
            size_t m = ch_len(s + 1);
            if (!emit_literal(s + 1, m))
                return WILD_ERR_TOO_LONG;
            i += 1 + m;
            continue;
        }
        if (s[0] == '*' || s[0] == '?') {
            if (!emit(s[0] == '*' ? star : one, 2))
                return WILD_ERR_TOO_LONG;
            is_wild = 1;
            i++;
            continue;
        }
        if (s[0] == ']')
            return WILD_ERR_PATTERN;
        if (s[0] == '[') {
            if (!emit(set_open, 2))
                return WILD_ERR_TOO_LONG;
            i++;
            for (;;) {
                const char *c = pattern + i;
                if (c[0] == '\0' || c[0] == '[')
                    return WILD_ERR_PATTERN;
                if (c[0] == ']') {
                    i++;
                    break;
                }
                size_t m;
                if (c[0] == '^' && c[1] != '\0') {
                    c++;
                    i++;
                }
                m = ch_len(c);
                /* a set closes at its first token byte: 0x01 cannot be a member */
                if ((unsigned char)c[0] == WILD_TOKEN)
                    return WILD_ERR_PATTERN;
                if (!emit(c, m))
                    return WILD_ERR_TOO_LONG;
                i += m;
            }
            if (!emit(set_close, 1))
                return WILD_ERR_TOO_LONG;
            is_wild = 1;
            continue;
        }
        if (!emit_literal(s, n))
            return WILD_ERR_TOO_LONG;
        comp_start = n == 1 && is_sep(s[0]);
        i += n;
    }
    if (o + 1 > limit)
        return WILD_ERR_TOO_LONG;
    compiled[o] = '\0';
    if (wild != nullptr)
        *wild = is_wild;
    return (int)(o + 1);
}

extern "C" int wild_is_any_pat(const char *compiled)
{
    return (compiled != nullptr && (unsigned char)compiled[0] == WILD_TOKEN &&
            compiled[1] == WILD_TOK_STAR && compiled[2] == '\0')
               ? 1
               : 0;
}

/* ------------------------------------------------------------------ */
/* matching                                                            */

namespace
{

bool in_range(const char *lo, size_t llen, const char *c, size_t clen, const char *hi, size_t hlen)
{
    if (MB_CUR_MAX <= 1) {
        unsigned char x = (unsigned char)*c;
        return llen == 1 && clen == 1 && hlen == 1 && (unsigned char)*lo <= x &&
               x <= (unsigned char)*hi;
    }
    char a[8] = "", b[8] = "", m[8] = "";
    if (llen >= sizeof a || clen >= sizeof m || hlen >= sizeof b)
        return false;
    memcpy(a, lo, llen);
    memcpy(m, c, clen);
    memcpy(b, hi, hlen);
    return strcoll(a, m) <= 0 && strcoll(m, b) <= 0;
}

/* Matches one character of the name against the set whose members start at
 * q; *end receives the pattern position after the closing byte. A null
 * character only finds the end. */
bool set_matches(const unsigned char *q, const char *c, size_t clen, const unsigned char **end)
{
    bool hit = false;
    while (*q != '\0' && *q != WILD_TOKEN) {
        const char *m = (const char *)q;
        size_t mlen = ch_len(m);
        const char *dash = m + mlen;
        if (dash[0] == '-' && dash[1] != '\0' && (unsigned char)dash[1] != WILD_TOKEN) {
            const char *hi = dash + 1;
            size_t hlen = ch_len(hi);
            if (!hit && c != nullptr && in_range(m, mlen, c, clen, hi, hlen))
                hit = true;
            q = (const unsigned char *)(hi + hlen);
            continue;
        }
        if (!hit && c != nullptr && mlen == clen && memcmp(m, c, clen) == 0)
            hit = true;
        q += mlen;
    }
    *end = *q == WILD_TOKEN ? q + 1 : q;
    return hit;
}

/* Matching walks the pattern once, token by token, carrying the set of name
 * positions (character indices) the pattern so far can have consumed. Every
 * token but '*' and "..." moves a position by a fixed rule, so the set is a
 * sorted list and a step costs at most one pass over the name: time is
 * bounded by tokens x characters, memory by pattern plus name length, and no
 * pattern recurses. */
enum TokKind : unsigned char {
    TK_LIT,    /* one character, compared byte for byte */
    TK_ONE,    /* '?' */
    TK_SET,    /* members start at pos */
    TK_SEP,    /* path mode: a separator run, matching a run in the name */
    TK_STAR,   /* a run of stars */
    TK_LEVELS, /* "..." and the separators after it */
    TK_BAD,    /* an unknown token byte: nothing matches from here */
    TK_END
};

struct Tok {
    size_t pos; /* literal bytes or set members */
    unsigned char kind;
    unsigned char len;  /* TK_LIT: bytes of the character */
    unsigned char seps; /* TK_LEVELS: separators followed it */
};

/* Pattern tokens, always closed by TK_END; *takes_one receives how many of
 * them take exactly one character of the name. */
void tokenize(const unsigned char *pat, bool path, Tok *toks, size_t *takes_one)
{
    size_t t = 0, p = 0, one = 0;
    for (;;) {
        Tok &k = toks[t];
        k.pos = p;
        k.len = 0;
        k.seps = 0;
        if (pat[p] == '\0') {
            k.kind = TK_END;
            *takes_one = one;
            return;
        }
        t++;
        if (pat[p] == WILD_TOKEN) {
            switch (pat[p + 1]) {
            case WILD_TOK_LITERAL:
                k.kind = TK_LIT;
                k.pos = p + 1;
                k.len = 1;
                p += 2;
                one++;
                continue;
            case WILD_TOK_STAR:
                k.kind = TK_STAR;
                while (pat[p] == WILD_TOKEN && pat[p + 1] == WILD_TOK_STAR)
                    p += 2;
                continue;
            case WILD_TOK_ONE:
                k.kind = TK_ONE;
                p += 2;
                one++;
                continue;
            case WILD_TOK_SET: {
                k.kind = TK_SET;
                one++;
                k.pos = p + 2;
                const unsigned char *end = nullptr;
                set_matches(pat + p + 2, nullptr, 0, &end);
                p = (size_t)(end - pat);
                continue;
            }
            case WILD_TOK_LEVELS:
                k.kind = TK_LEVELS;
                p += 2;
                k.seps = is_sep((char)pat[p]) ? 1 : 0;
                while (is_sep((char)pat[p]))
                    p++;
                continue;
            default:
                k.kind = TK_BAD;
                toks[t].pos = p;
                toks[t].kind = TK_END;
                *takes_one = one;
                return;
            }
        }
        if (path && is_sep((char)pat[p])) {
            k.kind = TK_SEP;
            while (is_sep((char)pat[p]))
                p++;
            continue;
        }
        k.kind = TK_LIT;
        size_t n = ch_len((const char *)pat + p);
        k.len = (unsigned char)n;
        p += n;
        one++;
    }
}

inline bool takes_one(unsigned char kind)
{
    return kind == TK_LIT || kind == TK_ONE || kind == TK_SET;
}

/* Whether an ended name satisfies the rest of the pattern from a token on:
 * only stars and "..." may remain, in path mode also separators before a
 * "..." or at the end; a star fails when the name ended after a separator.
 * The answer holds for every token from the one asked up to the token that
 * decided it, so asking at ever later tokens walks the pattern once. */
class RestEmpty
{
  public:
    RestEmpty(const Tok *toks, bool path, bool ended_after_sep)
        : toks_(toks), path_(path), ended_after_sep_(ended_after_sep)
    {
    }
    bool at(size_t t)
    {
        if (known_ && t >= from_ && t <= decided_)
            return answer_;
        known_ = true;
        from_ = t;
        for (;; t++) {
            const Tok &k = toks_[t];
            if (k.kind == TK_END) {
                answer_ = true;
                break;
            }
            const unsigned char next = toks_[t + 1].kind;
            const bool sep_may_end = next == TK_END || next == TK_LEVELS;
            bool ok;
            switch (k.kind) {
            case TK_STAR:
                ok = !(path_ && ended_after_sep_);
                break;
            case TK_LEVELS:
                ok = !k.seps || (path_ && sep_may_end);
                break;
            case TK_SEP:
                ok = sep_may_end;
                break;
            default:
                ok = false;
                break;
            }
            if (!ok) {
                answer_ = false;
                break;
            }
        }
        decided_ = t;
        return answer_;
    }

  private:
    const Tok *toks_;
    bool path_, ended_after_sep_;
    bool known_ = false, answer_ = false;
    size_t from_ = 0, decided_ = 0;
};

/* Heap for long patterns or names, a fixed stack area otherwise. */
class Scratch
{
  public:
    explicit Scratch(size_t bytes)
        : heap_(bytes > sizeof local_ ? malloc(bytes) : nullptr),
          area_(bytes > sizeof local_ ? heap_ : local_)
    {
    }
    ~Scratch()
    {
        free(heap_);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    void *area() const
    {
        return area_;
    }

  private:
    alignas(size_t) unsigned char local_[4096];
    void *heap_;
    void *area_;
};

struct Name {
    const char *text;
    const size_t *off; /* byte offset of each character, off[m] the end;
                        * null when every character is one byte */
    size_t m;

    size_t at(size_t j) const
    {
        return off != nullptr ? off[j] : j;
    }
    size_t len(size_t j) const
    {
        return off != nullptr ? off[j + 1] - off[j] : 1;
    }
    bool sep(size_t j) const
    {
        return j < m && is_sep(text[at(j)]);
    }
};

/* One step of the position set across token k; false when a position
 * reaches a token that accepts the rest of the name outright. */
bool step(const unsigned char *pat, const Tok &k, const Tok &next, const Name &nm, bool path,
          size_t top, const size_t *cur, size_t ncur, size_t *out, size_t *nout)
{
    size_t o = 0;
    auto push = [&](size_t j) {
        if (o == 0 || out[o - 1] != j)
            out[o++] = j;
    };
    switch (k.kind) {
    case TK_LIT:
        for (size_t i = 0; i < ncur; i++) {
            size_t j = cur[i];
            size_t len = nm.len(j);
            if (len == k.len && (len == 1 ? pat[k.pos] == (unsigned char)nm.text[nm.at(j)]
                                          : memcmp(pat + k.pos, nm.text + nm.at(j), len) == 0))
                push(j + 1);
        }
        break;
    case TK_ONE:
        for (size_t i = 0; i < ncur; i++)
            push(cur[i] + 1);
        break;
    case TK_SET:
        for (size_t i = 0; i < ncur; i++) {
            size_t j = cur[i];
            const unsigned char *end = nullptr;
            if (set_matches(pat + k.pos, nm.text + nm.at(j), nm.len(j), &end))
                push(j + 1);
        }
        break;
    case TK_SEP: {
        size_t run_end = 0; /* end of the last run walked */
        for (size_t i = 0; i < ncur; i++) {
            size_t j = cur[i];
            if (!nm.sep(j))
                continue;
            if (j >= run_end) {
                run_end = j;
                while (nm.sep(run_end))
                    run_end++;
            }
            push(run_end);
        }
        break;
    }
    case TK_STAR: {
        /* each position reaches every position up to the next separator
         * (path mode), the end or the last position the rest leaves room
         * for; later positions below it add nothing */
        bool any = false;
        size_t last = 0;
        for (size_t i = 0; i < ncur; i++) {
            size_t j = cur[i];
            if (any && j <= last)
                continue;
            for (;; j++) {
                push(j);
                if (j >= top || (path && nm.sep(j)))
                    break;
            }
            any = true;
            last = j;
        }
        break;
    }
    case TK_LEVELS: {
        if (next.kind == TK_END)
            return false; /* a final "..." takes the rest of the name */
        /* each position and every later end of a separator run, up to the
         * last position the rest of the pattern leaves room for */
        size_t i = 0;
        bool after_sep = false;
        for (size_t j = cur[0]; j <= top; j++) {
            const bool sep = nm.sep(j);
            if (i < ncur && cur[i] == j) {
                i++;
                out[o++] = j;
            } else if (after_sep && !sep) {
                out[o++] = j;
            }
            after_sep = sep;
        }
        break;
    }
    default:
        break;
    }
    *nout = o;
    return true;
}

bool match_name(const unsigned char *pat, const char *name, bool path)
{
    const size_t plen = strlen((const char *)pat);
    const size_t nlen = strlen(name);
    /* tokens (at most one per pattern byte, plus the end), then character
     * offsets and two position sets, each at most one per name byte */
    const size_t ntok = plen + 1;
    if (ntok > (SIZE_MAX / 2) / sizeof(Tok) || nlen + 1 > (SIZE_MAX / 2) / (3 * sizeof(size_t)))
        return false;
    Scratch scratch(ntok * sizeof(Tok) + 3 * (nlen + 1) * sizeof(size_t));
    if (scratch.area() == nullptr)
        return false; /* memory exhausted: nothing can be said to match */
    size_t *off = (size_t *)scratch.area();
    size_t *cur = off + (nlen + 1);
    size_t *nxt = cur + (nlen + 1);
    Tok *toks = (Tok *)(nxt + (nlen + 1));

    /* offsets are only needed when some character is longer than a byte */
    unsigned char high = 0;
    if (MB_CUR_MAX > 1)
        for (size_t b = 0; b < nlen; b++)
            high |= (unsigned char)name[b];
    size_t m = 0;
    if (high & 0x80) {
        for (size_t b = 0; b < nlen; b += ch_len(name + b))
            off[m++] = b;
        off[m] = nlen;
    } else {
        off = nullptr;
        m = nlen;
    }
    const Name nm = {name, off, m};

    /* need: characters the rest of the pattern takes one each; a position
     * with fewer left can never match */
    size_t need = 0;
    tokenize(pat, path, toks, &need);
    RestEmpty rest_empty(toks, path, nlen > 0 && is_sep(name[nlen - 1]));

    /* separators at the end of the name are ignored in path mode */
    size_t tail = m;
    if (path)
        while (tail > 0 && nm.sep(tail - 1))
            tail--;

    size_t ncur = 1;
    cur[0] = 0;
    for (size_t t = 0;; t++) {
        const Tok &k = toks[t];
        if (k.kind == TK_END)
            return cur[ncur - 1] >= (path ? tail : m);
        while (ncur > 0 && cur[ncur - 1] + need > m)
            ncur--;
        if (ncur == 0)
            return false;
        if (takes_one(k.kind))
            need--;
        if (cur[ncur - 1] == m) {
            if (rest_empty.at(t))
                return true;
            if (--ncur == 0)
                return false;
        }
        size_t nout = 0;
        if (!step(pat, k, toks[t + 1], nm, path, m - need, cur, ncur, nxt, &nout))
            return true;
        if (nout == 0)
            return false;
        size_t *swap = cur;
        cur = nxt;
        nxt = swap;
        ncur = nout;
    }
}

} // namespace

extern "C" int wild_match(const char *compiled, const char *name, int path_mode)
{
    if (compiled == nullptr || name == nullptr)
        return 0;
    return match_name((const unsigned char *)compiled, name, path_mode != 0) ? 1 : 0;
}

extern "C" int wild_contains_wildcard_symbols(const char *text)
{
    if (text == nullptr)
        return 0;
    if (strpbrk(text, "[?*~") != nullptr)
        return 1;
    return strstr(text, "...") != nullptr ? 1 : 0;
}

/* ------------------------------------------------------------------ */
/* globbing                                                            */

namespace
{

const size_t kMaxComponent = 1023;
const int kMaxNames = 4095;

/* A growing output text on the heap. */
struct Out {
    char *text = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;

    bool add(const char *s, size_t n)
    {
        if (len + n + 1 > cap) {
            size_t want = cap == 0 ? 256 : cap * 2;
            while (want < len + n + 1)
                want *= 2;
            char *grown = (char *)stg_realloc(text, want);
            if (grown == nullptr) {
                failed = true;
                return false;
            }
            text = grown;
            cap = want;
        }
        memcpy(text + len, s, n);
        len += n;
        text[len] = '\0';
        return true;
    }
    bool add(const char *s)
    {
        return add(s, strlen(s));
    }
    bool blank()
    {
        return len == 0 || add(" ", 1);
    }
};

/* A listed pathname with the command-line quoting: double quotes around a
 * path with white space, a backslash before every double quote. */
bool add_quoted(Out &out, const char *path)
{
    if (!out.blank())
        return false;
    bool ws = strpbrk(path, " \t\n\r\v\f") != nullptr;
    if (ws && !out.add("\"", 1))
        return false;
    for (const char *s = path; *s; s++) {
        if (*s == '"' && !out.add("\\", 1))
            return false;
        if (!out.add(s, 1))
            return false;
    }
    return !ws || out.add("\"", 1);
}

/* cur + separator + comp (none after a root, "." replaced). */
bool append_component(char *buf, size_t cap, const char *cur, const char *comp, size_t clen)
{
    size_t len;
    if (strcmp(cur, ".") == 0) {
        len = 0;
    } else {
        len = strlen(cur);
        if (len >= cap)
            return false;
        memmove(buf, cur, len);
        if (len > 0 && !is_sep(buf[len - 1]))
            buf[len++] = FILEUTL_PNAME_SEP;
    }
    if (len + clen + 1 > cap)
        return false;
    memcpy(buf + len, comp, clen);
    buf[len + clen] = '\0';
    return true;
}

int cmp_names(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

struct NameList {
    char **names = nullptr;
    int count = 0;
    ~NameList()
    {
        for (int k = 0; k < count; k++)
            stg_free(names[k]);
        stg_free(names);
    }
};

/* The entries of dir that match the compiled component, sorted. */
int list_matches(const char *dir, const char *compiled, bool dot_pattern, NameList &list)
{
    fileutl_dir_t *d = fileutl_opendir(dir);
    if (d == nullptr)
        return WILD_ERR_NO_DIR;
    int cap = 0, rc = 0;
    fileutl_dirent_t entry;
    fileutl_dirent_t *e = nullptr;
    while (fileutl_readdir_r(d, 1, &entry, &e) == 0 && e != nullptr) {
        const char *name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        if (!dot_pattern && name[0] == '.' && name[1] == '.')
            continue;
        if (!wild_match(compiled, name, 1))
            continue;
        if (list.count >= kMaxNames) {
            rc = WILD_ERR_TOO_LONG;
            break;
        }
        if (list.count >= cap) {
            int want = cap == 0 ? 32 : cap * 2;
            char **grown = (char **)stg_realloc(list.names, (size_t)want * sizeof(char *));
            if (grown == nullptr) {
                rc = WILD_ERR_TOO_LONG;
                break;
            }
            list.names = grown;
            cap = want;
        }
        char *copy = stg_strdup(name);
        if (copy == nullptr) {
            rc = WILD_ERR_TOO_LONG;
            break;
        }
        list.names[list.count++] = copy;
    }
    fileutl_closedir(d);
    if (rc == 0 && list.count > 1)
        qsort(list.names, (size_t)list.count, sizeof(char *), cmp_names);
    return rc;
}

struct Glob {
    Out &out;
    int added;
    int depth; /* nested walk calls */
};

/* A walk builds paths of at most FILEUTL_MAX_PNAME bytes and takes two calls
 * per level, so only a pattern that goes nowhere nests deeper than this. */
const int kMaxWalkDepth = FILEUTL_MAX_PNAME * 2;

/* Counts one nested walk call for as long as it lives. */
class Nested
{
  public:
    explicit Nested(Glob &g) : g_(g)
    {
        g_.depth++;
    }
    ~Nested()
    {
        g_.depth--;
    }
    Nested(const Nested &) = delete;
    Nested &operator=(const Nested &) = delete;
    bool too_deep() const
    {
        return g_.depth > kMaxWalkDepth;
    }

  private:
    Glob &g_;
};

/* Next component of rest: *comp and *clen, and the text after it; false
 * when no component is left. */
bool next_component(const char *rest, const char **comp, size_t *clen, const char **after)
{
    while (is_sep(*rest))
        rest++;
    if (*rest == '\0')
        return false;
    const char *s = rest;
    while (*s && !(ch_len(s) == 1 && is_sep(*s)))
        s += ch_len(s);
    *comp = rest;
    *clen = (size_t)(s - rest);
    *after = s;
    return true;
}

bool is_last(const char *after)
{
    while (is_sep(*after))
        after++;
    return *after == '\0';
}

bool is_directory(const char *path, bool follow)
{
    struct stat st;
    return fileutl_stat(path, follow ? 1 : 0, &st) == 0 && S_ISDIR(st.st_mode);
}

int list_path(Glob &g, const char *path)
{
    if (!add_quoted(g.out, path))
        return WILD_ERR_TOO_LONG;
    g.added++;
    return 0;
}

int walk(Glob &g, const char *cur, const char *rest, bool start);

/* "..." component: zero levels here, then every subdirectory (never through
 * a symbolic link), to any depth. */
int walk_levels(Glob &g, const char *cur, const char *rest_after, bool last, bool start)
{
    Nested nested(g);
    if (nested.too_deep())
        return WILD_ERR_TOO_LONG;
    int rc;
    if (last) {
        rc = list_path(g, cur);
    } else {
        rc = walk(g, cur, rest_after, start);
    }
    if (rc != 0)
        return rc;
    static const char any[3] = {WILD_TOKEN, WILD_TOK_STAR, '\0'};
    NameList subs;
    rc = list_matches(cur, any, true, subs);
    if (rc == WILD_ERR_NO_DIR)
        return start ? rc : 0;
    if (rc != 0)
        return rc;
    /* buffers of a level live on the heap: the walk may go 500 levels deep */
    std::unique_ptr<char[]> buf(new (std::nothrow) char[FILEUTL_MAX_PNAME]);
    if (!buf)
        return WILD_ERR_TOO_LONG;
    char *path = buf.get();
    for (int k = 0; k < subs.count; k++) {
        if (subs.names[k][0] == '.' && subs.names[k][1] == '.')
            continue;
        if (!append_component(path, FILEUTL_MAX_PNAME, cur, subs.names[k], strlen(subs.names[k])))
            return WILD_ERR_TOO_LONG;
        if (!is_directory(path, false))
            continue;
        rc = walk_levels(g, path, rest_after, last, false);
        if (rc != 0)
            return rc;
    }
    return 0;
}

bool is_levels(const char *comp, size_t clen)
{
    return clen == 3 && memcmp(comp, "...", 3) == 0;
}

int walk(Glob &g, const char *cur, const char *rest, bool start)
{
    Nested nested(g);
    if (nested.too_deep())
        return WILD_ERR_TOO_LONG;
    struct Frame {
        char text[kMaxComponent + 1];
        char compiled[2 * kMaxComponent + 8];
        char path[FILEUTL_MAX_PNAME];
        char plain[kMaxComponent + 1];
        char cur[FILEUTL_MAX_PNAME];
    };
    std::unique_ptr<Frame> frame;
    /* plain components only extend the path: taken in this loop, not by
     * nesting, since "." components never lengthen a path of "." */
    for (;;) {
        const char *comp = nullptr, *after = nullptr;
        size_t clen = 0;
        if (!next_component(rest, &comp, &clen, &after))
            return list_path(g, cur);
        if (clen > kMaxComponent)
            return WILD_ERR_TOO_LONG;
        if (is_levels(comp, clen)) {
            /* "..." after "..." adds no directories, only the same ones again */
            const char *c2 = nullptr, *a2 = nullptr;
            size_t l2 = 0;
            while (next_component(after, &c2, &l2, &a2) && is_levels(c2, l2))
                after = a2;
            return walk_levels(g, cur, after, is_last(after), start);
        }
        const bool last = is_last(after);
        if (!frame) {
            frame.reset(new (std::nothrow) Frame);
            if (!frame)
                return WILD_ERR_TOO_LONG;
        }
        char *text = frame->text, *compiled = frame->compiled, *path = frame->path;
        memcpy(text, comp, clen);
        text[clen] = '\0';
        int wild = 0;
        int n = wild_compile_pattern(text, sizeof frame->compiled, compiled, &wild);
        if (n == WILD_ERR_PATTERN)
            return WILD_ERR_PATTERN;
        if (n < 0)
            return WILD_ERR_TOO_LONG;
        if (!wild) {
            /* the component without its escapes */
            char *plain = frame->plain;
            size_t o = 0;
            for (const char *s = text; *s;) {
                if (*s == '^' && s[1] != '\0')
                    s++;
                size_t m = ch_len(s);
                memcpy(plain + o, s, m);
                o += m;
                s += m;
            }
            plain[o] = '\0';
            if (!append_component(path, FILEUTL_MAX_PNAME, cur, plain, o))
                return WILD_ERR_TOO_LONG;
            if (last)
                return fileutl_exists(path, 0) ? list_path(g, path) : 0;
            memcpy(frame->cur, path, strlen(path) + 1);
            cur = frame->cur;
            rest = after;
            start = false;
            continue;
        }
        NameList matches;
        int rc = list_matches(cur, compiled, text[0] == '.', matches);
        if (rc == WILD_ERR_NO_DIR)
            return start ? rc : 0;
        if (rc != 0)
            return rc;
        for (int k = 0; k < matches.count; k++) {
            if (!append_component(path, FILEUTL_MAX_PNAME, cur, matches.names[k],
                                  strlen(matches.names[k])))
                return WILD_ERR_TOO_LONG;
            if (last) {
                rc = list_path(g, path);
            } else if (is_directory(path, true)) {
                rc = walk(g, path, after, false);
            }
            if (rc != 0)
                return rc;
        }
        return 0;
    }
}

/* Home directory of user (empty: the caller's own). */
bool home_of(const char *user, char *out, size_t cap)
{
    char value[FILEUTL_MAX_PNAME];
    if (user[0] == '\0' && nt_getenv("HOME", value, sizeof value, nullptr) != nullptr &&
        value[0] != '\0') {
        if (strlen(value) + 1 > cap)
            return false;
        strcpy(out, value);
        return true;
    }
    struct passwd pw, *res = nullptr;
    char buf[4096];
    int rc = user[0] == '\0' ? getpwuid_r(getuid(), &pw, buf, sizeof buf, &res)
                             : getpwnam_r(user, &pw, buf, sizeof buf, &res);
    if (rc != 0 || res == nullptr || res->pw_dir == nullptr || strlen(res->pw_dir) + 1 > cap)
        return false;
    strcpy(out, res->pw_dir);
    return true;
}

int glob_word(Out &out, const char *word, const char *base_dir, const char *root_base)
{
    char expanded[FILEUTL_MAX_PNAME];
    if (word[0] == '~') {
        const char *s = word + 1;
        while (*s && !(ch_len(s) == 1 && is_sep(*s)))
            s += ch_len(s);
        size_t ulen = (size_t)(s - word - 1);
        char user[FILEUTL_MAX_PNAME];
        if (ulen >= sizeof user)
            return WILD_ERR_TOO_LONG;
        memcpy(user, word + 1, ulen);
        user[ulen] = '\0';
        char home[FILEUTL_MAX_PNAME];
        if (!home_of(user, home, sizeof home))
            return WILD_ERR_NO_HOME;
        if (strlen(home) + strlen(s) + 1 > sizeof expanded)
            return WILD_ERR_TOO_LONG;
        strcpy(expanded, home);
        strcat(expanded, s);
        word = expanded;
    }
    if (word[0] == '\'' || word[0] == '"')
        return (out.blank() && out.add(word)) ? 0 : WILD_ERR_TOO_LONG;
    /* wild test over the whole word (a bad pattern fails here) */
    size_t wlen = strlen(word);
    char *compiled = (char *)stg_malloc(2 * wlen + 8);
    if (compiled == nullptr)
        return WILD_ERR_TOO_LONG;
    int wild = 0;
    int n = wild_compile_pattern(word, 2 * wlen + 8, compiled, &wild);
    stg_free(compiled);
    if (n == WILD_ERR_PATTERN)
        return WILD_ERR_PATTERN;
    if (n < 0)
        return WILD_ERR_TOO_LONG;
    if (!wild)
        return (out.blank() && out.add(word)) ? 0 : WILD_ERR_TOO_LONG;

    char start[FILEUTL_MAX_PNAME];
    const char *rest = word;
    if (fileutl_is_abspn(word)) {
        char root[FILEUTL_MAX_PNAME], tail[FILEUTL_MAX_PNAME];
        if (fileutl_root_split(word, root, sizeof root, tail, sizeof tail) != 0)
            return WILD_ERR_TOO_LONG;
        const char *from = root_base != nullptr ? root_base : root;
        if (strlen(from) + 1 > sizeof start)
            return WILD_ERR_TOO_LONG;
        strcpy(start, from);
        rest = word + (strlen(word) - strlen(tail));
    } else {
        const char *from = (base_dir != nullptr && base_dir[0] != '\0') ? base_dir : ".";
        if (strlen(from) + 1 > sizeof start)
            return WILD_ERR_TOO_LONG;
        strcpy(start, from);
    }
    Glob g = {out, 0, 0};
    int rc = walk(g, start, rest, true);
    if (rc != 0)
        return rc;
    return g.added == 0 ? WILD_ERR_NO_MATCH : 0;
}

/* Next word of text (blanks, tabs and newlines separate outside quotes);
 * returns its length and sets *start, or 0 at the end. */
size_t next_word(const char *text, size_t *pos, const char **start)
{
    size_t i = *pos;
    while (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')
        i++;
    if (text[i] == '\0') {
        *pos = i;
        return 0;
    }
    size_t s = i;
    char quote = 0;
    bool escaped = false;
    while (text[i]) {
        char c = text[i];
        if (quote == 0 && (c == ' ' || c == '\t' || c == '\n'))
            break;
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if ((c == '\'' || c == '"') && !escaped) {
            quote = c;
        }
        escaped = c == '^' && !escaped;
        i += ch_len(text + i) ? ch_len(text + i) : 1;
    }
    *pos = i;
    *start = text + s;
    return i - s;
}

} // namespace

extern "C" int wild_glob_ext(const char *text, const char *base_dir, const char *root_base,
                             int split, char **out)
{
    if (out == nullptr)
        return WILD_ERR_PATTERN;
    *out = nullptr;
    if (text == nullptr)
        return WILD_ERR_PATTERN;
    Out result;
    int rc = 0;
    if (split) {
        size_t pos = 0;
        const char *start = nullptr;
        size_t len;
        while (rc == 0 && (len = next_word(text, &pos, &start)) > 0) {
            char *word = (char *)stg_malloc(len + 1);
            if (word == nullptr) {
                rc = WILD_ERR_TOO_LONG;
                break;
            }
            memcpy(word, start, len);
            word[len] = '\0';
            rc = glob_word(result, word, base_dir, root_base);
            stg_free(word);
        }
    } else {
        while (*text == ' ' || *text == '\t' || *text == '\n')
            text++;
        if (*text != '\0')
            rc = glob_word(result, text, base_dir, root_base);
    }
    if (rc == 0 && (result.failed || (result.text == nullptr && !result.add("", 0))))
        rc = WILD_ERR_TOO_LONG;
    if (rc != 0) {
        stg_free(result.text);
        return rc;
    }
    *out = result.text;
    return 0;
}

extern "C" int wild_glob(const char *text, const char *base_dir, char **out)
{
    return wild_glob_ext(text, base_dir, nullptr, 1, out);
}

extern "C" int wild_glob_single(const char *text, const char *base_dir, char **out)
{
    return wild_glob_ext(text, base_dir, nullptr, 0, out);
}
