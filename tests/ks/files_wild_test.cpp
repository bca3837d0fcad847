// Wildcard compilation, matching and globbing.
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ks/fileutl.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/wild.h"
#include "support/test_support.h"

namespace
{

// The backtracking matcher the library used before, kept as the reference
// the current one must agree with wherever it answers in reasonable time.
namespace ref
{

// Length in bytes of the character at s, and 0 at the terminator. strnlen bounds the look ahead,
// so a character cut off by the end of the string is not read past it. In a UTF-8 locale
// "\xc3\xa9" is one character of 2 bytes.
size_t ch_len(const char *s)
{
    if ((unsigned char)*s < 0x80)
        return *s != '\0' ? 1 : 0;
    return (size_t)strutl_mblen(s, strnlen(s, MB_CUR_MAX));
}

bool is_sep(char c)
{
    return FILEUTL_IS_SEP(c);
}

// Bounds are inclusive. Single-byte locales compare byte values, others ask strcoll, so there the
// order is that of the collation in force and not of the code points. A reversed range such as c-a
// holds nothing.
bool in_range(const char *lo, size_t llen, const char *c, size_t clen, const char *hi, size_t hlen)
{
    if (MB_CUR_MAX <= 1) {
        unsigned char x = (unsigned char)*c;
        return llen == 1 && clen == 1 && hlen == 1 && (unsigned char)*lo <= x &&
               x <= (unsigned char)*hi;
    }
    char a[8] = "", b[8] = "", m[8] = "";
    // The buffers start zeroed, and at most 7 of their 8 bytes are filled, so each copy stays
    // terminated for strcoll.
    if (llen >= sizeof a || clen >= sizeof m || hlen >= sizeof b)
        return false;
    memcpy(a, lo, llen);
    memcpy(m, c, clen);
    memcpy(b, hi, hlen);
    return strcoll(a, m) <= 0 && strcoll(m, b) <= 0;
}

// Starts just behind the set token and reports through end where the pattern goes on. The scan
// continues after a hit because the closing token still has to be found. An unclosed set ends at
// the terminator, which end then points to. For "a-c" and a closing token, the range test covers
// all three bytes at once and end lands behind the token.
bool set_matches(const unsigned char *q, const char *c, size_t clen, const unsigned char **end)
{
    bool hit = false;
    while (*q != '\0' && *q != WILD_TOKEN) {
        const char *m = (const char *)q;
        size_t mlen = ch_len(m);
        const char *dash = m + mlen;
        // A dash makes a range only between two members. In "-a" it is read as a member itself,
        // and in "ab-" the closing token follows it, so it is again a plain member.
        if (dash[0] == '-' && dash[1] != '\0' && (unsigned char)dash[1] != WILD_TOKEN) {
            const char *hi = dash + 1;
            size_t hlen = ch_len(hi);
            if (!hit && in_range(m, mlen, c, clen, hi, hlen))
                hit = true;
            q = (const unsigned char *)(hi + hlen);
            continue;
        }
        // Single members must be the same bytes; collation plays no part here.
        if (!hit && mlen == clen && memcmp(m, c, clen) == 0)
            hit = true;
        q += mlen;
    }
    *end = *q == WILD_TOKEN ? q + 1 : q;
    return hit;
}

bool rest_matches_empty(const unsigned char *p, bool path, bool ended_after_sep)
{
    while (*p) {
        if (*p == WILD_TOKEN && p[1] == WILD_TOK_STAR) {
            if (path && ended_after_sep)
                return false;
            p += 2;
        } else if (*p == WILD_TOKEN && p[1] == WILD_TOK_LEVELS) {
            p += 2;
        } else if (path && is_sep((char)*p)) {
            // A run of separators may be left over at the very end, as in "a/" against "a", or
            // before "...", as in "a/..." against "a". Before any other component it fails, so
            // "a/b" does not take "a".
            while (is_sep((char)*p))
                p++;
            if (*p != '\0' && !(*p == WILD_TOKEN && p[1] == WILD_TOK_LEVELS))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// State of a single match. pat and name are borrowed and must outlive it; failed remembers pairs
// of pattern and name positions from which no match is possible, so that each is explored once.
struct Matcher {
    const unsigned char *pat;
    const char *name;
    size_t nlen;
    bool path;
    // A grid with a row for each pattern offset and a column for each name offset, both including
    // the terminator.
    std::vector<unsigned char> failed;

    // Rows are nlen + 1 wide. For the name "abc" that is 4, so pattern offset 2 and name offset 1
    // use cell 2 * 4 + 1 = 9.
    bool known_failure(const unsigned char *p, const char *n) const
    {
        return failed[(size_t)(p - pat) * (nlen + 1) + (size_t)(n - name)] != 0;
    }
    void note_failure(const unsigned char *p, const char *n)
    {
        failed[(size_t)(p - pat) * (nlen + 1) + (size_t)(n - name)] = 1;
    }
};

// Declared ahead because retry and match_from call each other.
bool match_from(Matcher &m, const unsigned char *p, const char *n);

// Only failures need storing: a success is handed straight up through every caller and ends the
// match.
bool retry(Matcher &m, const unsigned char *p, const char *n)
{
    if (m.known_failure(p, n))
        return false;
    if (match_from(m, p, n))
        return true;
    m.note_failure(p, n);
    return false;
}

// Walks pattern and name together while there is one way to go on. A star or "..." leaves several,
// and each is tried through retry, which recurses into this function for the rest of the pattern.
bool match_from(Matcher &m, const unsigned char *p, const char *n)
{
    const char *name = m.name;
    const bool path = m.path;
    for (;;) {
        if (*p == '\0') {
            // In path mode trailing separators of the name do not count, so "a" takes "a/".
            if (path)
                while (is_sep(*n))
                    n++;
            return *n == '\0';
        }
        // n > name guards the look back at n[-1] when the name is empty. The cases below can rely
        // on at least one character being left.
        if (*n == '\0')
            return rest_matches_empty(p, path, n > name && is_sep(n[-1]));
        if (*p == WILD_TOKEN) {
            switch (p[1]) {
            // A token byte in the source is compiled to two bytes, so this pair asks for that one
            // byte in the name.
            case WILD_TOK_LITERAL:
                if ((unsigned char)*n != WILD_TOKEN)
                    return false;
                p += 2;
                n++;
                continue;
            case WILD_TOK_STAR: {
                p += 2;
                // Neighbouring stars match the same as one, and merging them saves a level of
                // retries.
                while (p[0] == WILD_TOKEN && p[1] == WILD_TOK_STAR)
                    p += 2;
                // Tries the shortest stretch first and grows it by whole characters. The retry
                // comes before the end test, so a star may also swallow the entire rest.
                for (const char *k = n;; k += ch_len(k)) {
                    if (retry(m, p, k))
                        return true;
                    // In path mode the star may stop in front of a separator but not cross it,
                    // which is why "*.c" refuses "dir\\a.c".
                    if (*k == '\0' || (path && is_sep(*k)))
                        return false;
                }
            }
            case WILD_TOK_ONE:
                // One whole character, however many bytes it has, and a separator counts as well.
                n += ch_len(n);
                p += 2;
                continue;
            case WILD_TOK_SET: {
                size_t clen = ch_len(n);
                const unsigned char *end = nullptr;
                if (!set_matches(p + 2, n, clen, &end))
                    return false;
                p = end;
                n += clen;
                continue;
            }
            case WILD_TOK_LEVELS: {
                p += 2;
                while (is_sep((char)*p))
                    p++;
                if (*p == '\0')
                    return true;
                // The rest is tried at n and then at the start of each later component. For
                // "a/.../b" against "a/x/y/b" the tries begin at "x/y/b", "y/b" and "b", and the
                // last one matches.
                for (const char *k = n;;) {
                    if (retry(m, p, k))
                        return true;
                    // Stepping by characters, and asking for a length of 1, keeps a byte inside a
                    // multibyte character from being taken for a separator.
                    while (*k && !(ch_len(k) == 1 && is_sep(*k)))
                        k += ch_len(k);
                    if (*k == '\0')
                        return false;
                    while (is_sep(*k))
                        k++;
                }
            }
            // An unknown token matches nothing. The random compiled forms further down reach this
            // branch.
            default:
                return false;
            }
        }
        // A run in the pattern matches a run in the name of any length and mix, so "a/b" takes
        // "a\\\\b". Outside path mode separators fall through and are compared as ordinary
        // characters.
        if (path && is_sep((char)*p)) {
            if (!is_sep(*n))
                return false;
            while (is_sep((char)*p))
                p++;
            while (is_sep(*n))
                n++;
            continue;
        }
        size_t len = ch_len((const char *)p);
        if (ch_len(n) != len || memcmp(p, n, len) != 0)
            return false;
        p += len;
        n += len;
    }
}

// Has the same parameters as the library's function, so both can be asked the same question. The
// table takes (pattern + 1) * (name + 1) bytes: 5 compiled bytes and a name of 3 need 6 * 4 = 24.
int wild_match(const char *compiled, const char *name, int path_mode)
{
    Matcher m;
    m.pat = (const unsigned char *)compiled;
    m.name = name;
    m.nlen = strlen(name);
    m.path = path_mode != 0;
    m.failed.assign((strlen(compiled) + 1) * (m.nlen + 1), 0);
    return match_from(m, m.pat, name) ? 1 : 0;
}

} // namespace ref

int match(const char *pattern, const char *name, int path_mode)
{
    char compiled[256];
    int wild = 0;
    int n = wild_compile_pattern(pattern, sizeof compiled, compiled, &wild);
    // Compile errors are moved out of the range of answers: -1 becomes -101, which no expected 0
    // or 1 can equal.
    if (n < 0)
        return -100 + n;
    return wild_match(compiled, name, path_mode);
}

TEST(Wild, CompiledForm)
{
    char out[64];
    // Neither 0 nor 1, so a flag that was not written would be noticed.
    int wild = -1;
    // The result counts the terminator: one byte for the letter and two for each wildcard make 5,
    // plus 1.
    ASSERT_EQ(wild_compile_pattern("a*?", sizeof out, out, &wild), 6);
    EXPECT_EQ(std::string(out, 5), std::string("a\x01\x02\x01\x03", 5));
    EXPECT_EQ(wild, 1);
    ASSERT_EQ(wild_compile_pattern("[a-c]", sizeof out, out, &wild), 7);
    // The literal is split because a hex escape takes all hex digits that follow, and the letter a
    // would be read as part of it.
    EXPECT_EQ(std::string(out, 6), std::string("\x01\x04"
                                               "a-c\x01",
                                               6));
    // Three dots forming a whole component become one token, while the separator behind them stays
    // in the compiled form.
    ASSERT_EQ(wild_compile_pattern(".../x", sizeof out, out, &wild), 5);
    EXPECT_EQ(std::string(out, 4), std::string("\x01\x05/x", 4));
    ASSERT_EQ(wild_compile_pattern("a...b", sizeof out, out, &wild), 6); // not a component
    EXPECT_EQ(wild, 0);
    // The escaped star loses its caret, the token byte is doubled, and a caret with nothing behind
    // it stands for itself: 4 bytes and the terminator.
    ASSERT_EQ(wild_compile_pattern("^*\x01^", sizeof out, out, &wild), 5);
    EXPECT_EQ(std::string(out, 4), std::string("*\x01\x01^", 4));
    EXPECT_EQ(wild, 0);
    ASSERT_EQ(wild_compile_pattern("*", sizeof out, out, &wild), 3);
    EXPECT_EQ(wild_is_any_pat(out), 1);
    ASSERT_EQ(wild_compile_pattern("**", sizeof out, out, &wild), 5);
    EXPECT_EQ(wild_is_any_pat(out), 0);

    // In turn: a set left open, a close without an open, a nested set, an open at the very end,
    // and a token byte inside a set, where it would read as the closing one.
    const char *bad[] = {"[a", "a]", "[a[b]]", "x[", "[\x01]"};
    for (const char *p : bad)
        EXPECT_EQ(wild_compile_pattern(p, sizeof out, out, &wild), -1) << p;
    // capacity less 4 bytes of reserve
    EXPECT_EQ(wild_compile_pattern("abcd", 9, out, &wild), 5);
    EXPECT_EQ(wild_compile_pattern("abcde", 9, out, &wild), -3);
}

// The comparison against the reference matcher uses these rows too, in both path modes, so a new
// row serves two tests.
const struct {
    const char *pattern, *name;
    int path, want;
} kCases[] = {
    {"*.c", "a.c", 1, 1},
    {"*.c", "dir\\a.c", 1, 0}, // a star never crosses a separator
    {"*.c", "dir\\a.c", 0, 1},
    {"*.c", "a.h", 0, 0},
    {"[a-c]x", "bx", 0, 1},
    {"[a-c]x", "dx", 0, 0},
    {"[-a]", "-", 0, 1},
    {"[-a]", "a", 0, 1},
    {"[-a]", "b", 0, 0},
    {"[ab-]", "-", 0, 1},
    {"^*", "*", 0, 1},
    {"^*", "a", 0, 0},
    {"^[x^]", "[x]", 0, 1},
    {"a?c", "abc", 0, 1},
    {"a?c", "a/c", 1, 1}, // '?' takes a separator too
    {"a?c", "ac", 0, 0},
    {".../*.h", "a.h", 1, 1},
    {"...\\*.h", "x\\a.h", 1, 1},
    {"...\\*.h", "x/y\\a.h", 1, 1},
    {"...\\*.h", "x/y\\a.c", 1, 0},
    {"...", "", 1, 1},
    {"...", "any/thing", 1, 1},
    {"a/...", "a", 1, 1},
    {"a/.../b", "a/b", 1, 1},
    {"a/.../b", "a/x/y/b", 1, 1},
    {"a/.../b", "a/x/y/c", 1, 0},
    {"a/b", "a\\b", 1, 1},   // mixed separators
    {"a/b", "a\\\\b", 1, 1}, // a run counts as one
    {"a/b", "a\\b", 0, 0},
    {"a", "a/", 1, 1},   // trailing separators of the name are ignored
    {"a/*", "a/", 1, 0}, // ... but not by a final /*
    {"a/*", "a/x", 1, 1},
    {"a/", "a", 1, 1},
    {"*", "", 0, 1},
    {"abc", "ABC", 0, 0}, // no case folding
    {"*x*y", "axxby", 0, 1},
    {"*x*y", "axxbz", 0, 0},
};
TEST(Wild, MatchTable)
{
    for (const auto &c : kCases)
        EXPECT_EQ(match(c.pattern, c.name, c.path), c.want)
            << c.pattern << " vs " << c.name << " path " << c.path;
}

TEST(Wild, ManyStarsStayFast)
{
    // Plain backtracking would try about 10^12 splits here.
    std::string pattern, name(80, 'a');
    for (int i = 0; i < 14; i++)
        pattern += "*a";
    pattern += "*b";
    EXPECT_EQ(match(pattern.c_str(), name.c_str(), 0), 0);
    EXPECT_EQ(match(pattern.c_str(), name.c_str(), 1), 0);
    // One b at the end turns the same pattern into a match, so the quick answer is not simply a
    // refusal.
    EXPECT_EQ(match(pattern.c_str(), (name + "b").c_str(), 0), 1);
    std::string levels;
    for (int i = 0; i < 10; i++)
        levels += ".../";
    levels += "z";
    std::string deep;
    // Forty directories and a last name give 41 components, and each of the ten "..." may resume
    // at any of them.
    for (int i = 0; i < 40; i++)
        deep += "d/";
    EXPECT_EQ(match(levels.c_str(), (deep + "y").c_str(), 1), 0);
    EXPECT_EQ(match(levels.c_str(), (deep + "z").c_str(), 1), 1);
}

// Random patterns and names over the pieces that interact: stars, '?', sets
// (ranges too), "..." in and out of component position, both separators and
// their runs, escapes, the token byte and multibyte characters.
std::string random_text(std::mt19937 &rng, const std::vector<const char *> &pieces, int most)
{
    std::string s;
    // Between 0 and most pieces, so empty texts occur too. With most at 8 the remainder runs from
    // 0 to 8.
    int n = (int)(rng() % (unsigned)(most + 1));
    for (int i = 0; i < n; i++)
        s += pieces[rng() % pieces.size()];
    return s;
}

// Matching follows the LC_CTYPE the caller has set; the argument only labels the messages.
void expect_same_answers(const char *locale)
{
    // A piece listed twice is drawn twice as often, which makes stars more frequent.
    const std::vector<const char *> pattern_pieces = {"*",
                                                      "*",
                                                      "?",
                                                      "[a-c]",
                                                      "[-b]",
                                                      "[\xc3\xa9-\xc3\xbc]",
                                                      "[a\xe6\x97\xa5]",
                                                      "...",
                                                      ".../",
                                                      "/",
                                                      "\\",
                                                      "//",
                                                      "a",
                                                      "b",
                                                      "c",
                                                      ".",
                                                      "^*",
                                                      "^[",
                                                      "\xc3\xa9",
                                                      "\xe6\x97\xa5",
                                                      "\x01",
                                                      "^"};
    // The last piece is the first byte of a two-byte UTF-8 character on its own, so names with
    // broken sequences are compared as well.
    const std::vector<const char *> name_pieces = {"a",    "b",  "c",  "a",        ".",
                                                   "/",    "\\", "//", "\xc3\xa9", "\xe6\x97\xa5",
                                                   "\x01", "-",  "*",  "\xc3"};
    // compiled forms no compiler makes: unknown and unclosed tokens, stray bytes
    const std::vector<const char *> raw_pieces = {
        "\x01", "\x01\x02", "\x01\x05", "\x01\x04", "\x02", "\x06", "a", "/", "-", "\xc3"};
    // A fixed seed and plain remainders give the same pairs on every run, so a difference can be
    // reproduced.
    std::mt19937 rng(12);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto &c : kCases) {
        char compiled[256];
        if (wild_compile_pattern(c.pattern, sizeof compiled, compiled, nullptr) > 0)
            pairs.emplace_back(compiled, c.name);
    }
    for (int i = 0; i < 4000; i++) {
        std::string compiled;
        // Every fourth round, 1000 of 4000, skips the compiler and strings raw pieces together.
        if (i % 4 == 3) {
            compiled = random_text(rng, raw_pieces, 8);
        } else {
            std::string source = random_text(rng, pattern_pieces, 8);
            // Doubling covers wildcards and token bytes, which grow from one byte to two; the
            // extra 16 leave room for the terminator and the compiler's 4 bytes of reserve.
            std::vector<char> out(2 * source.size() + 16);
            // Random sources often have brackets that do not pair up, and such rounds are dropped.
            if (wild_compile_pattern(source.c_str(), out.size(), out.data(), nullptr) < 0)
                continue;
            compiled = out.data();
        }
        for (int k = 0; k < 8; k++)
            pairs.emplace_back(compiled, random_text(rng, name_pieces, 10));
    }
    int differ = 0;
    for (const auto &pn : pairs)
        for (int path = 0; path <= 1; path++) {
            int want = ref::wild_match(pn.first.c_str(), pn.second.c_str(), path);
            // The unqualified name is the library's function, as the reference lives in ref.
            int got = wild_match(pn.first.c_str(), pn.second.c_str(), path);
            // The counter rises for every difference, but just the first ten are printed, which
            // keeps the log readable when much goes wrong.
            if (got != want && ++differ <= 10)
                ADD_FAILURE() << locale << ": compiled \"" << pn.first << "\" name \"" << pn.second
                              << "\" path " << path << ": " << got << ", before " << want;
        }
    EXPECT_EQ(differ, 0) << locale << ", of " << pairs.size() << " pairs";
}

TEST(Wild, SameAnswersAsBacktracking)
{
    const char *saved = setlocale(LC_CTYPE, nullptr);
    // Copied at once, because later setlocale calls may overwrite the string it points to.
    std::string restore = saved ? saved : "C";
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    expect_same_answers("C");
    // Systems spell this locale in different ways, so two names are tried.
    if (setlocale(LC_CTYPE, "C.UTF-8") != nullptr || setlocale(LC_CTYPE, "C.utf8") != nullptr)
        expect_same_answers("C.UTF-8");
    else
        ADD_FAILURE() << "no UTF-8 locale for the multibyte half";
    // The locale belongs to the whole process, and the tests that follow should find it as it was.
    setlocale(LC_CTYPE, restore.c_str());
}

std::string repeat(const std::string &s, int n)
{
    std::string r;
    r.reserve(s.size() * (size_t)n);
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

TEST(Wild, HostilePatternsStayBounded)
{
    // "..." x 50,000 (compiled by hand: its source is beyond the limit)
    const std::string levels = repeat("\x01\x05/", 50000);
    EXPECT_EQ(wild_match((levels + "x").c_str(), "abc/def/ghi", 1), 0);
    // Each "..." may stand for no level, so thousands of them still let the last name meet the
    // last component.
    EXPECT_EQ(wild_match((levels + "ghi").c_str(), "abc/def/ghi", 1), 1);
    EXPECT_EQ(wild_match((levels + "x").c_str(), "abc/def/ghi", 0), 0);

    // 50,000 * 4 + 1 = 200,001 source bytes, which is over the limit; the 16,000 repeats below
    // make 64,001 and are accepted. The buffer is sized for the longer one and reused.
    const std::string far = repeat(".../", 50000) + "x";
    std::vector<char> out(2 * far.size() + 16);
    EXPECT_EQ(wild_compile_pattern(far.c_str(), out.size(), out.data(), nullptr),
              WILD_ERR_TOO_LONG);
    const std::string near = repeat(".../", 16000) + "x";
    ASSERT_GT(wild_compile_pattern(near.c_str(), out.size(), out.data(), nullptr), 0);
    EXPECT_EQ(wild_match(out.data(), "abc/def/x", 1), 1);
    EXPECT_EQ(wild_match(out.data(), "abc/def/ghi", 1), 0);
    // The limit counts source bytes without the terminator: exactly WILD_MAX_PATTERN letters
    // compile and return one more for the terminator, and one further letter is refused.
    const std::string at_limit(WILD_MAX_PATTERN, 'a');
    EXPECT_EQ(wild_compile_pattern(at_limit.c_str(), out.size(), out.data(), nullptr),
              WILD_MAX_PATTERN + 1);
    EXPECT_EQ(wild_compile_pattern((at_limit + "a").c_str(), out.size(), out.data(), nullptr),
              WILD_ERR_TOO_LONG);

    // "*a" x n then "x": exponential for backtracking once its failure table
    // no longer fits; 34,000 stars are beyond the source limit, and with
    // twice as many letters as stars every star keeps thousands of places
    const struct {
        int stars;
        size_t letters;
    } stars[] = {{3000, 3010}, {5000, 5010}, {34000, 1000}, {2000, 4000}};
    for (const auto &c : stars) {
        const std::string pattern = repeat("\x01\x02"
                                           "a",
                                           c.stars);
        const std::string name(c.letters, 'a');
        // The name has no x, so the answer is 0 however the letters are shared out among the
        // stars.
        EXPECT_EQ(wild_match((pattern + "x").c_str(), name.c_str(), 0), 0) << c.stars;
        EXPECT_EQ(wild_match((pattern + "x").c_str(), name.c_str(), 1), 0) << c.stars;
        // Each repeat needs a letter of its own. 5000 stars with 5010 letters can match, while
        // 34000 stars with 1000 letters cannot.
        EXPECT_EQ(wild_match((pattern + "x").c_str(), (name + "x").c_str(), 0),
                  c.letters >= (size_t)c.stars ? 1 : 0)
            << c.stars;
    }
}

TEST(Wild, ContainsWildcardSymbols)
{
    EXPECT_EQ(wild_contains_wildcard_symbols("a*"), 1);
    // A leading "~" counts although it is no wildcard to the compiler, since globbing expands it
    // to a home directory.
    EXPECT_EQ(wild_contains_wildcard_symbols("~x"), 1);
    EXPECT_EQ(wild_contains_wildcard_symbols("x/.../y"), 1);
    EXPECT_EQ(wild_contains_wildcard_symbols("[a]"), 1);
    EXPECT_EQ(wild_contains_wildcard_symbols("plain.c"), 0);
    EXPECT_EQ(wild_contains_wildcard_symbols(nullptr), 0);
}

// The tree has names for the special cases of globbing: a space, a quote, leading dots, and
// headers at three depths.
class GlobTest : public korvid_test::SandboxTest
{
  protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        for (const char *d : {"src", "src/sub", "src/sub/deep", "src/.hid", "home"})
            mkdir(path(d).c_str(), 0755);
        for (const char *f : {"src/a.c", "src/b.c", "src/x.h", "src/my file.c", "src/q\"t.c",
                              "src/.dot", "src/sub/s.h", "src/sub/deep/d.h", "home/h.c"})
            korvid_test::write_file(path(f), "");
        // "~" is looked up through HOME, so it is pointed into the sandbox again before each test.
        setenv("HOME", path("home").c_str(), 1);
    }
    // "<null>" keeps a call that returned no text apart from one that returned an empty one. The
    // text is copied before stg_free releases it, and with split off the whole input is taken as
    // one word.
    std::string glob(const char *text, int *rc, bool split = true)
    {
        char *out = nullptr;
        *rc = split ? wild_glob(text, dir_.c_str(), &out)
                    : wild_glob_single(text, dir_.c_str(), &out);
        std::string r = out ? out : "<null>";
        stg_free(out);
        return r;
    }
    std::string p(const std::string &rel) const
    {
        return dir_ + "/" + rel;
    }
};

TEST_F(GlobTest, ExpandsQuotesAndPassesPlainWords)
{
    int rc;
    // Matches are listed in name order. A name with a space is put in quotes, and a quote within a
    // name gets a backslash in front, so the result can be split into words again.
    EXPECT_EQ(glob("src/*.c", &rc), p("src/a.c") + " " + p("src/b.c") + " \"" + p("src/my file.c") +
                                        "\" " + p("src/q\\\"t.c"));
    EXPECT_EQ(rc, 0);
    // Words without wildcards pass through without the base directory and without having to exist.
    // The quoted star is not expanded and keeps its quotes.
    EXPECT_EQ(glob("nothing/here plain 'quoted *' src/x.?", &rc),
              "nothing/here plain 'quoted *' " + p("src/x.h"));
    EXPECT_EQ(rc, 0);
    // A wildcard word with no match fails the call instead of being passed on as it is.
    EXPECT_EQ(glob("src/*.none", &rc), "<null>");
    EXPECT_EQ(rc, WILD_ERR_NO_MATCH);
    EXPECT_EQ(glob("", &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(glob("src/[a", &rc), "<null>");
    EXPECT_EQ(rc, WILD_ERR_PATTERN);
    EXPECT_EQ(glob("  src/a.* x", &rc, false), "<null>"); // one word: "src/a.* x" matches nothing
    EXPECT_EQ(rc, WILD_ERR_NO_MATCH);
    EXPECT_EQ(glob("  src/a.*", &rc, false), p("src/a.c"));
}

TEST_F(GlobTest, DotsLevelsAndHome)
{
    int rc;
    // "." and ".." never come out of "*"; ".*" gives the single-dot names
    std::string all = glob("src/*", &rc);
    EXPECT_EQ(rc, 0);
    // The first "/." must be the start of "/.dot"; an entry for "." or ".." listed ahead of it
    // would be found first.
    EXPECT_EQ(all.find("/."), all.find("/.dot")) << all;
    EXPECT_EQ(glob("src/.*", &rc), p("src/.dot") + " " + p("src/.hid"));

    // src itself counts as zero levels, and the files of a directory come before those further
    // down.
    EXPECT_EQ(glob("src/.../*.h", &rc),
              p("src/x.h") + " " + p("src/sub/s.h") + " " + p("src/sub/deep/d.h"));
    // At the end of a pattern "..." lists directories, beginning with the one it starts from; the
    // headers in them are left out.
    EXPECT_EQ(glob("src/sub/...", &rc), p("src/sub") + " " + p("src/sub/deep"));
    // "..." never descends through a symbolic link (a loop here)
    ASSERT_EQ(symlink("..", path("src/sub/up").c_str()), 0);
    // The new link leads from src/sub back to src, so following it would list the same headers
    // again under longer paths.
    EXPECT_EQ(glob("src/.../*.h", &rc),
              p("src/x.h") + " " + p("src/sub/s.h") + " " + p("src/sub/deep/d.h"));
    EXPECT_EQ(glob("*/s*/*.h", &rc), p("src/sub/s.h"));

    EXPECT_EQ(glob("~/*.c", &rc), path("home") + "/h.c");
    // The home directory is put in even when the word has no wildcard, and the file need not
    // exist.
    EXPECT_EQ(glob("~/plain", &rc), path("home") + "/plain");
    EXPECT_EQ(glob("~no-such-user-here/x", &rc), "<null>");
    EXPECT_EQ(rc, WILD_ERR_NO_HOME);

    // an absolute pattern starts at the root, or at the root base
    char *out = nullptr;
    ASSERT_EQ(wild_glob_ext("/src/*.h", nullptr, dir_.c_str(), 1, &out), 0);
    EXPECT_EQ(std::string(out), p("src/x.h"));
    stg_free(out);
    ASSERT_EQ(wild_glob_ext((p("src") + "/*.h").c_str(), nullptr, nullptr, 1, &out), 0);
    EXPECT_EQ(std::string(out), p("src/x.h"));
    stg_free(out);
    // a base directory that cannot be opened
    EXPECT_EQ(wild_glob("*.c", p("nodir").c_str(), &out), WILD_ERR_NO_DIR);
    // Before this call out still held the pointer freed above, so null shows that the failing call
    // sets it.
    EXPECT_EQ(out, nullptr);
}

TEST_F(GlobTest, RepeatedAndLongComponents)
{
    int rc;
    const std::string headers = p("src/x.h") + " " + p("src/sub/s.h") + " " + p("src/sub/deep/d.h");
    // "..." after "..." lists each path once, however many there are
    EXPECT_EQ(glob("src/.../.../*.h", &rc), headers);
    EXPECT_EQ(glob("src/.../...", &rc),
              p("src") + " " + p("src/.hid") + " " + p("src/sub") + " " + p("src/sub/deep"));
    const std::string levels = repeat(".../", 16000);
    // 16,000 repeats make 64,000 source bytes and are accepted; twice as many, below, exceed the
    // limit.
    EXPECT_EQ(glob(("src/" + levels + "*.h").c_str(), &rc), headers);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(glob(("src/" + levels + levels + "*.h").c_str(), &rc), "<null>");
    EXPECT_EQ(rc, WILD_ERR_TOO_LONG);

    // from ".", where "." components leave the path "." and so nest without end
    char cwd[FILEUTL_MAX_PNAME];
    // The working directory is shared by the whole process. It is saved here and restored before
    // the results are checked, so a failed check cannot leave later tests in the sandbox.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    char *out = nullptr;
    int dots = wild_glob((repeat("./", 20000) + "src/*.h").c_str(), ".", &out);
    std::string listed = out != nullptr ? out : "<null>";
    stg_free(out);
    // "..." between "." components cannot be merged: the walk stops nesting
    int nested = wild_glob((".../" + repeat("./.../", 3000) + "none").c_str(), ".", &out);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(dots, 0);
    // With "." as the base the result carries no prefix, and the 20,000 "." components leave no
    // trace in it.
    EXPECT_EQ(listed, "src/x.h");
    // This source is 4 + 3000 * 6 + 4 = 18,008 bytes, far less than the 64,000 accepted above, so
    // the code comes from the depth of nesting and not from the pattern's length.
    EXPECT_EQ(nested, WILD_ERR_TOO_LONG);
    EXPECT_EQ(out, nullptr);
}

} // namespace
