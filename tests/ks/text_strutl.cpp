// String utilities: bounded copies, numbers, flags, expansion, tokenising,
// literals, the printf scanner and whole files.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/list.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/base_capture.h"
#include "support/test_support.h"

namespace {

TEST(StrutlCopy, CpyBufTable)
{
    // The capacity includes the NUL, and the result is 1 when text was lost: "abc" fits in 4,
    // "abcd" is cut to "abc".
    struct Case {
        const char *src;
        size_t cap;
        const char *want;
        int ret;
    } cases[] = {
        {"abc", 1, "", 1}, {"", 1, "", 0},      {"abc", 4, "abc", 0},
        {"abcd", 4, "abc", 1}, {"abc", 3, "ab", 1},
    };
    for (const Case &c : cases) {
        char buf[16];
        // Filling with X makes sure that a leftover zero byte cannot hide a missing terminator.
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(strutl_cpy_buf(buf, c.src, c.cap), c.ret) << c.src << " cap " << c.cap;
        EXPECT_STREQ(buf, c.want) << c.src << " cap " << c.cap;
    }
    char untouched[2] = {'Q', 0};
    // With no capacity there is no room even for a NUL, so nothing is written and the copy counts
    // as cut.
    EXPECT_EQ(strutl_cpy_buf(untouched, "abc", 0), 1);
    EXPECT_EQ(untouched[0], 'Q');
}

TEST(StrutlCopy, NcpyBufAndCcpyBuf)
{
    char buf[8];
    // The 3 limits what is taken from the source, the last argument what the buffer holds.
    // Stopping at the requested count is no loss and returns 0; asking for 10 with room for 7
    // returns 1.
    EXPECT_EQ(strutl_ncpy_buf(buf, "abcdef", 3, sizeof buf), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(strutl_ncpy_buf(buf, "abcdefghij", 10, sizeof buf), 1);
    EXPECT_STREQ(buf, "abcdefg");
    const char *end = nullptr;
    // Copying stops at the first character found in the set, and end points to it in the source.
    // In the second call the buffer is full before any stop character turns up.
    EXPECT_EQ(strutl_ccpy_buf(buf, "key=value", sizeof buf, "=:", &end), 0);
    EXPECT_STREQ(buf, "key");
    EXPECT_STREQ(end, "=value");
    EXPECT_EQ(strutl_ccpy_buf(buf, "abcdefghij", 4, "=", &end), 1);
    EXPECT_STREQ(buf, "abc");
}

TEST(StrutlCopy, SnprintfReturnsNeededLength)
{
    char buf[8];
    // The result is the length the whole text needs, 12, although only 7 characters and a NUL were
    // stored.
    EXPECT_EQ(strutl_snprintf(buf, sizeof buf, "%s", "123456789012"), 12);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(strutl_snprintf(buf, sizeof buf, "%d", 42), 2);
    EXPECT_STREQ(buf, "42");
}

TEST(StrutlCopy, ConcatAppendsAndCuts)
{
    char buf[8] = "ab";
    // The number is the count of pieces. Passing the buffer as the first piece is how text is
    // appended to it.
    EXPECT_EQ(strutl_concat(buf, sizeof buf, 3, buf, "cd", "ef"), 0);
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(strutl_concat(buf, sizeof buf, 2, buf, "ghij"), 1);
    EXPECT_STREQ(buf, "abcdefg");
    // No pieces means an empty result, not an unchanged buffer.
    EXPECT_EQ(strutl_concat(buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "");

    char *h = strutl_concat_heap(3, "a", "", "bc");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h, "abc");
    stg_free(h);
    // Only one piece is passed for a count of 33, so the refusal has to come from the count,
    // before any pieces are read.
    EXPECT_EQ(strutl_concat_heap(33, "x"), nullptr); // more than 32 pieces
}

TEST(StrutlCopy, ReplaceAndPrepend)
{
    char buf[12] = "hello world";
    // Replaces 5 characters at offset 6. The buffer holds exactly the 11 characters and a NUL to
    // begin with, so only shorter or equal text fits.
    EXPECT_EQ(strutl_replace_substr(buf, 6, sizeof buf, 5, "you"), 0);
    EXPECT_STREQ(buf, "hello you");
    // Growing beyond the capacity changes nothing and says why.
    ks_base_test::Capture cap;
    // The result would need 6 + 9 characters and a NUL, 16 bytes in a buffer of 12.
    EXPECT_EQ(strutl_replace_substr(buf, 6, sizeof buf, 3, "everybody"), 1);
    EXPECT_NE(cap.text().find("Error: Supplied buffer too small.\n"), std::string::npos);
    EXPECT_STREQ(buf, "hello you");
    // A stretch reaching past the end of the string is refused, unchanged.
    EXPECT_EQ(strutl_replace_substr(buf, 6, sizeof buf, 4, "x"), 1);
    // The string has 9 characters, so offset 10 lies outside it, while offset 9 is still a valid
    // place to insert.
    EXPECT_EQ(strutl_replace_substr(buf, 10, sizeof buf, 0, "x"), 1);
    EXPECT_STREQ(buf, "hello you");
    EXPECT_EQ(strutl_replace_substr(buf, 9, sizeof buf, 0, "!"), 0); // at the very end
    EXPECT_STREQ(buf, "hello you!");
    buf[9] = '\0';
    // Here 1 goes with a replacement made, whereas strutl_replace_substr returns 0 for success and
    // 1 for a refusal.
    EXPECT_EQ(strutl_find_replace_substr(buf, sizeof buf, "you", "me"), 1);
    EXPECT_STREQ(buf, "hello me");

    char slide[16] = "abcdef";
    // Moves the text from offset 2 three places on, NUL included, and opens a gap that the memcpy
    // must fill. The call with 5 and -3 pulls "cdef" back over that gap.
    strutl_slide_tail(slide, 2, 3);
    memcpy(slide + 2, "XYZ", 3);
    EXPECT_STREQ(slide, "abXYZcdef");
    strutl_slide_tail(slide, 5, -3);
    EXPECT_STREQ(slide, "abcdef");

    // The replacements match the characters of "<>&" by position. The result takes 1 + 4 + 1 + 4 +
    // 5 + 1 = 16 characters, and as the call is given no size, the buffer has to be large enough.
    const char *repls[] = {"&lt;", "&gt;", "&amp;"};
    char esc[32];
    EXPECT_EQ(strutl_xlate_chars_to_strings(esc, "a<b>&c", "<>&", repls), 16u);
    EXPECT_STREQ(esc, "a&lt;b&gt;&amp;c");

    // The text is built from the back: the NUL is at 7, "ef" goes in at 5 and "abcd" at 1. Each
    // call returns the new start, and a piece longer than the space left gives a negative offset.
    char back[8];
    back[7] = '\0';
    long off = strutl_prepend(back, 7, "ef");
    off = strutl_prepend(back, off, "abcd");
    EXPECT_EQ(off, 1);
    EXPECT_STREQ(back + off, "abcdef");
    EXPECT_LT(strutl_prepend(back, 1, "xyz"), 0);
}

TEST(StrutlNumbers, SizeSuffixTable)
{
    // The first converter reports kibibytes, so 1.5G is 1.5 * 1048576 = 1572864; the second
    // reports bytes, so 4k is 4096. The limit is that of a signed 32-bit number: 3G is 3221225472
    // bytes, above 2147483647, and is refused. A failure stores 0.
    struct Case {
        const char *text;
        bool kibibytes; // strutl_kstr_to_long, else strutl_kstr_or_str_to_long
        int ret;
        long value;
    } cases[] = {
        {"512", true, 0, 1},           // half a kibibyte reports as 1
        {"2M", true, 0, 2048},         {"1.5G", true, 0, 1572864},
        {"10KB", true, 1, 0},          {"0", true, 0, 0},
        {"4k", false, 0, 4096},        {"7", false, 0, 7},
        {"1g", false, 0, 1073741824},  {"x", false, 1, 0},
        {"3G", false, 1, 0},           // beyond 32 bits
        {"5000G", true, 1, 0},         // beyond 32 bits
    };
    for (const Case &c : cases) {
        // Starts at a value no row expects, so that a result left unwritten is noticed.
        long v = -99;
        errno = 0;
        int r = c.kibibytes ? strutl_kstr_to_long(c.text, &v) : strutl_kstr_or_str_to_long(c.text, &v);
        EXPECT_EQ(r, c.ret) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    long v;
    errno = 0;
    EXPECT_EQ(strutl_kstr_or_str_to_long("3G", &v), 1);
    EXPECT_EQ(errno, ERANGE);
}

TEST(StrutlNumbers, ConversionsAndDigits)
{
    long l;
    EXPECT_EQ(strutl_strtol("42", 10, &l), 0);
    EXPECT_EQ(l, 42);
    EXPECT_EQ(strutl_strtol("42x", 10, &l), 1);
    EXPECT_EQ(l, 42); // the value read stays
    EXPECT_EQ(strutl_strtol("zz", 10, &l), 1);
    EXPECT_EQ(l, 0);
    // The arguments after the text are the default, the minimum and the maximum. A number out of
    // range is brought to the limit, 500 to 100, but a text that is no number, or a null, gives
    // the default.
    EXPECT_EQ(strutl_process_long_param("500", 10, 0, 100), 100);
    EXPECT_EQ(strutl_process_long_param("bad", 10, 0, 100), 10);
    EXPECT_EQ(strutl_process_long_param(nullptr, 10, 0, 100), 10);

    // A width pads with zeros or keeps only the last digits: 1234 in 2 places is "34". With -1 the
    // number takes as many digits as it needs.
    struct Case {
        uint32_t v;
        int base, width;
        const char *want;
    } cases[] = {{255, 16, 4, "00ff"}, {0, 10, -1, "0"}, {1234, 10, 2, "34"},
                 {5, 2, -1, "101"}, {0xffffffffu, 36, -1, "1z141z3"}};
    for (const Case &c : cases) {
        const char *s = strutl_u32tostr(c.v, c.base, c.width);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, c.want);
    }
    // Ten digits and 26 letters allow bases up to 36.
    EXPECT_EQ(strutl_u32tostr(1, 37, -1), nullptr);
}

const strutl_flag_item_t abc_items[] = {{"A", 1}, {"B", 2}, {"C", 4}};

TEST(StrutlFlags, ToAndFromText)
{
    // 0x15 is 0x10 + 4 + 1: C and A have names, and the bit left over is shown in hex. A null
    // separator puts a blank between the names.
    EXPECT_STREQ(strutl_flags_to_str(0x15, nullptr, abc_items, 3), "A C UNKNOWN(0x10)");
    EXPECT_STREQ(strutl_flags_to_str(0x3, "|", abc_items, 3), "A|B");
    EXPECT_STREQ(strutl_flags_to_str(0, nullptr, abc_items, 3), "");

    const char *bad = nullptr;
    // The second argument asks for matching case; with 0, as further down, "a,c" is accepted. A
    // and C give 1 | 4 = 5.
    EXPECT_EQ(strutl_flags_from_str("A C", 1, nullptr, abc_items, 3, &bad), 5u);
    EXPECT_EQ(bad, nullptr);
    const char *text = "A X";
    // One unknown name voids the whole result, so the bit for A is not returned either, and bad
    // points to the X inside the caller's text.
    EXPECT_EQ(strutl_flags_from_str(text, 1, nullptr, abc_items, 3, &bad), 0u);
    EXPECT_EQ(bad, text + 2);
    EXPECT_EQ(strutl_flags_from_str("a,c", 0, ",", abc_items, 3, &bad), 5u);
    EXPECT_EQ(strutl_flags_from_str("A, C", 1, ", ", abc_items, 3, &bad), 5u);

    strutl_str_array_t *arr = nullptr;
    int n = 0;
    const strutl_flag_item_t multi[] = {{"AB", 3}, {"C", 4}};
    ASSERT_EQ(strutl_flags_to_str_list(0x9, multi, 2, &arr, &n), 0);
    // AB needs both of its bits and takes them out of the word either way;
    // 8 is left over.
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(arr->items[0], " UNKNOWN(0x8)");
    strutl_str_array_free(arr);
}

// Gives the tests a known HOME and puts the real environment back afterwards, even when a test
// stops early.
class StrutlExpand : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied before setenv runs, since the pointer from getenv may not survive
        // the change. had_ keeps a HOME that was unset apart from one that was empty.
        const char *h = getenv("HOME");
        saved_ = h ? h : "";
        had_ = h != nullptr;
        setenv("HOME", "/h", 1);
        unsetenv("KSTEXT_UNSET");
    }
    void TearDown() override
    {
        if (had_)
            setenv("HOME", saved_.c_str(), 1);
        else
            unsetenv("HOME");
        unsetenv("KSTEXT_SELF");
        unsetenv("KSTEXT_A");
    }
    std::string saved_;
    bool had_ = false;
};

TEST_F(StrutlExpand, ReferenceForms)
{
    // A backslash is removed and shields the character after it, but stays when it is the last
    // one. A name runs on through digits and letters, an unset variable expands to nothing and
    // still counts as found, and a missing closing brace is tolerated. A $ without a name after it
    // is plain text.
    struct Case {
        const char *text;
        const char *want;
        int found;
    } cases[] = {
        {"${HOME}/x", "/h/x", 1},      {"$HOME/x", "/h/x", 1},
        {"\\$HOME/x", "$HOME/x", 0},   {"a$9b", "a", 1}, // $9b names the (unset) variable 9b
        {"a$ b", "a$ b", 0},           {"end$", "end$", 0},
        {"${KSTEXT_UNSET}x", "x", 1},  {"${HOME", "/h", 1},
        {"\\a\\", "a\\", 0},           {"", "", 0},
    };
    for (const Case &c : cases) {
        int found = -1;
        char *r = strutl_expand_evs_status(c.text, &found);
        ASSERT_NE(r, nullptr) << c.text;
        EXPECT_STREQ(r, c.want) << c.text;
        EXPECT_EQ(found, c.found) << c.text;
        stg_free(r);
    }
}

TEST_F(StrutlExpand, IterateExpandsValuesAndStopsOnLoops)
{
    // The value contains a reference itself, so one pass gives "$HOME/a" and another is needed for
    // "/h/a".
    setenv("KSTEXT_A", "$HOME/a", 1);
    char *r = strutl_expand_evs_iterate("$KSTEXT_A", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "/h/a");
    stg_free(r);

    // This variable expands to its own reference, so repeated passes could never finish; the call
    // must give up with EINVAL.
    setenv("KSTEXT_SELF", "$KSTEXT_SELF", 1);
    errno = 0;
    EXPECT_EQ(strutl_expand_evs_iterate("$KSTEXT_SELF", 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(StrutlText, TokenizeSkipsEmptyFields)
{
    // The text must be a writable array, not a literal, as the tokenizer may cut it in place.
    // Later calls pass null to go on from the remembered position.
    char text[] = ",,a,,b";
    EXPECT_STREQ(strutl_tokenize(text, ","), "a");
    EXPECT_STREQ(strutl_tokenize(nullptr, ","), "b");
    EXPECT_EQ(strutl_tokenize(nullptr, ","), nullptr);
}

TEST(StrutlText, WhitespaceAndComparison)
{
    // A run of blanks or tabs counts as one blank, and those at the ends are ignored. Having a
    // blank or not still makes a difference, so "ab" and "a b" are unequal.
    EXPECT_EQ(strutl_cmp_ignore_whitespace("  a  b", "a b"), 0);
    EXPECT_EQ(strutl_cmp_ignore_whitespace("a b ", " a\tb"), 0);
    EXPECT_EQ(strutl_cmp_ignore_whitespace("ab", "a b"), 1);
    EXPECT_EQ(strutl_cmp_ignore_whitespace("a", "a b"), 1);

    char buf[] = " \t x y \t";
    EXPECT_STREQ(strutl_strip_whitespace(buf, 1, 1), "x y");
    // buf itself must start with the text, so the characters are moved to the front and not merely
    // pointed at.
    EXPECT_STREQ(buf, "x y");
    char blank[] = "   ";
    EXPECT_STREQ(strutl_strip_whitespace(blank, 0, 1), "");

    size_t len = 0;
    // The result is 0 only for the pair that is equal; len receives the number of leading
    // characters both share.
    EXPECT_EQ(strutl_match_prefix("abcd", "abxy", &len), 1);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(strutl_match_prefix("ab", "ab", &len), 0);

    // Each step rotates the value left by 5 bits and adds the character: "ab" gives 97 * 32 + 98 =
    // 3202. An empty string returns the starting value. In the last case the top bit comes round
    // to 0x10.
    EXPECT_EQ(strutl_str_to_hash32(0, "a"), 97u);
    EXPECT_EQ(strutl_str_to_hash32(0, "ab"), (97u << 5) + 98u);
    EXPECT_EQ(strutl_str_to_hash32(0x80000000u, ""), 0x80000000u);
    EXPECT_EQ(strutl_str_to_hash32(0x80000000u, "\x01"), 0x10u + 1u); // rotated, not shifted
}

TEST(StrutlText, Searches)
{
    size_t pos = 99, off = 99;
    EXPECT_EQ(strutl_find_char("a/b/c", 2, '/', &pos), 1);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(strutl_find_char("abc", 0, '/', &pos), 0);
    EXPECT_EQ(pos, 3u); // the NUL
    // pos is the place in the text, off the place of the matched character within the set: ':' is
    // at 3 and is entry 1 of "/:".
    EXPECT_EQ(strutl_find_char_from("abc:d", 0, "/:", &pos, &off), 1);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(off, 1u);
    EXPECT_EQ(strutl_find_str_range("xxabyyab", 0, 5, "ab", &pos), 1);
    EXPECT_EQ(pos, 2u);
    // The 5 is an end position, not a length. Five characters from 3 would reach the "ab" at 6,
    // but the search has to miss it.
    EXPECT_EQ(strutl_find_str_range("xxabyyab", 3, 5, "ab", &pos), 0);
    // The search starts just past the opening bracket. The one at 2 adds a level that the bracket
    // at 4 closes, so 6 is the match and the one at 8 is not reached.
    EXPECT_EQ(strutl_find_end_delim("(a(b)c)d)", 1, '(', ')', &pos), 1);
    EXPECT_EQ(pos, 6u);
    // The search goes left from offset 5 and leaves that position out: there is a '/' at 5, but
    // the one at 3 is reported.
    EXPECT_EQ(strutl_right_char("a/b/c/d", 5, '/', &pos), 1);
    EXPECT_EQ(pos, 3u);
    EXPECT_STREQ(strutl_strrpbrk("a/b\\c", "/\\"), "\\c");
    EXPECT_EQ(strutl_match_last_char("dir/", '/'), 1);
    EXPECT_EQ(strutl_match_last_char("", '/'), 0);

    char path[] = "a\\b\\c";
    char out[16];
    int changed = 0;
    EXPECT_EQ(strutl_xlate_pname_sep(path, "\\", '/', out, sizeof out, &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_STREQ(out, "a/b/c");
    EXPECT_STREQ(path, "a\\b\\c");
    // The 5 characters and a NUL do not fit in 3 bytes.
    EXPECT_EQ(strutl_xlate_pname_sep(path, "\\", '/', out, 3, &changed), 1); // too small
}

TEST(StrutlText, CLiterals)
{
    // With quoted set the text must be wrapped in quotes; otherwise a doubled quote vanishes and a
    // single one is an error. \x41 and \101 are both 65, 'A'. Octal \400 is 256 and too large for
    // a byte, \8 is no octal digit, and \x needs at least one digit.
    struct Case {
        const char *text;
        int quoted;
        int ret;
        const char *want;
    } cases[] = {
        {"\"a\\tb\"", 1, 0, "a\tb"},   {"\\x41\\101\\?", 0, 0, "AA?"},
        {"a\"\"b", 0, 0, "ab"},        {"a\"b", 0, 1, nullptr},
        {"\\x", 0, 1, nullptr},        {"\\400", 0, 1, nullptr},
        {"\\8", 0, 1, nullptr},        {"abc", 1, 1, nullptr},
        {"\"\"", 1, 0, ""},            {"\\\\\\\"", 0, 0, "\\\""},
    };
    for (const Case &c : cases) {
        char *r = reinterpret_cast<char *>(1);
        EXPECT_EQ(strutl_cstr_to_str(c.text, c.quoted, &r), c.ret) << c.text;
        if (c.want) {
            ASSERT_NE(r, nullptr);
            EXPECT_STREQ(r, c.want) << c.text;
            stg_free(r);
        } else {
            EXPECT_EQ(r, nullptr) << c.text;
        }
    }
}

TEST(StrutlText, PrintfDirectiveScanner)
{
    // On success next is the offset just past the directive: in "x %5.2f y" it starts at 2 and
    // takes 5 characters, so next is 7. On failure it is the offset of the % that could not be
    // read, or the end of the text if there was none.
    struct Case {
        const char *fmt;
        int ret;
        const char *directive;
        int kind;
        size_t next;
    } cases[] = {
        {"x %5.2f y", 1, "%5.2f", strutl_printf_kind_double, 7},
        {"%%", 1, "%%", strutl_printf_kind_percent, 2},
        {"%-*s", 1, "%-*s", strutl_printf_kind_string, 4},
        {"%ld", 1, "%ld", strutl_printf_kind_long, 3},
        {"%lx", 1, "%lx", strutl_printf_kind_ulong, 3},
        {"%I64d", 1, "%I64d", strutl_printf_kind_int64, 5},
        {"%I64x", 1, "%I64x", strutl_printf_kind_uint64, 5},
        {"%hd", 1, "%hd", strutl_printf_kind_int, 3},
        {"%c", 1, "%c", strutl_printf_kind_uint, 2},
        {"%p", 1, "%p", strutl_printf_kind_pointer, 2},
        {"ab %", 0, "", strutl_printf_kind_none, 3},
        {"%.q", 0, "", strutl_printf_kind_none, 0},
        {"%y", 0, "", strutl_printf_kind_none, 0},
        {"none", 0, "", strutl_printf_kind_none, 4},
    };
    for (const Case &c : cases) {
        char dir[16] = "";
        size_t next = 99;
        int kind = -1, ws = -1, ps = -1;
        EXPECT_EQ(strutl_find_printf_directive(c.fmt, 0, sizeof dir, dir, &next, &kind, &ws, &ps),
                  c.ret)
            << c.fmt;
        if (c.ret) {
            EXPECT_STREQ(dir, c.directive) << c.fmt;
        }
        EXPECT_EQ(kind, c.kind) << c.fmt;
        EXPECT_EQ(next, c.next) << c.fmt;
    }
    int kind, ws, ps;
    size_t next;
    // The directive's text is optional: a null buffer of size 0 is accepted. The two flags tell
    // the caller that the width and the precision each use up an int argument ahead of the value.
    ASSERT_EQ(strutl_find_printf_directive("%*.*d", 0, 0, nullptr, &next, &kind, &ws, &ps), 1);
    EXPECT_EQ(ws, 1);
    EXPECT_EQ(ps, 1);
}

TEST(StrutlText, CaseAndNames)
{
    char out[16];
    EXPECT_EQ(strutl_cvt_case_string("MiXed", 1, sizeof out, out), 1);
    EXPECT_STREQ(out, "MIXED");
    // The size of 4 includes the NUL, so three letters are converted and the result is 0 for a cut
    // text.
    EXPECT_EQ(strutl_cvt_case_string("abcdef", 1, 4, out), 0);
    EXPECT_STREQ(out, "ABC");
    EXPECT_EQ(strutl_stricoll("abc", "ABC"), 0);
    // The last argument lists characters allowed besides letters and digits; without it the blank
    // is refused. Naming '-' in both lists still refuses "-v".
    EXPECT_EQ(strutl_is_ok_name("view_1", nullptr, "_"), 1);
    EXPECT_EQ(strutl_is_ok_name("view 1", nullptr, nullptr), 0);
    EXPECT_EQ(strutl_is_ok_name("-v", "-", "-"), 0);
    EXPECT_EQ(strutl_is_ok_name("", nullptr, nullptr), 0);
    int len = 0;
    // The classes are combined as bits. len receives the number of bytes the character takes and
    // may be null.
    EXPECT_EQ(strutl_test_char("7", 1, STRUTL_CHAR_DIGIT | STRUTL_CHAR_XDIGIT, &len), 1);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(strutl_test_char("g", 1, STRUTL_CHAR_XDIGIT, nullptr), 0);
}

class StrutlFiles : public korvid_test::SandboxTest {};

TEST_F(StrutlFiles, ReadWriteRoundTripAndMissing)
{
    std::string p = path("f.txt");
    std::string body;
    // The lines add up to 18890 bytes, more than two steps of 8192, so the reader has to extend
    // its buffer more than once and keep what it already holds.
    for (int i = 0; i < 2000; i++)
        body += "line " + std::to_string(i) + "\n"; // well past one 8192-byte step
    ASSERT_EQ(strutl_write(body.c_str(), p.c_str(), 1, 1), 0);
    char *r = strutl_read(STG_AREA_HEAP, p.c_str(), 1, 1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), body);
    stg_free(r);

    stg_area_t area = stg_create_area(1024);
    // The last argument chooses what a missing file gives: 1 an empty string, 0 a null with errno
    // set. The string belongs to the area and goes away with it, while text read onto the heap
    // needs stg_free.
    char *e = strutl_read(area, path("missing").c_str(), 1, 1, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    errno = 0;
    EXPECT_EQ(strutl_read(area, path("missing").c_str(), 1, 1, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    stg_delete_area(&area);

    EXPECT_EQ(strutl_write("x", path("no/such/dir").c_str(), 1, 1), 1);
    EXPECT_EQ(strutl_write(nullptr, p.c_str(), 1, 1), 0);
    EXPECT_EQ(korvid_test::read_file(p), body); // a null text writes nothing

    FILE *fp = fopen(p.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    int overflow = 0;
    // The limit of 16 includes the NUL, so 15 characters come back, up to the 'l' that starts the
    // third line, and overflow tells that more was waiting. The file is closed before the next
    // ASSERT, which could leave the test early.
    char *part = strutl_read_fp(STG_AREA_HEAP, 16, fp, 1, &overflow);
    fclose(fp);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(overflow, 1);
    EXPECT_EQ(std::string(part), body.substr(0, 15));
    stg_free(part);
}

TEST(StrutlLists, StrInList)
{
    list_t *l = list_create(STG_AREA_HEAP, 0);
    list_append(l, (void *)"one");
    list_append(l, (void *)"two");
    EXPECT_EQ(strutl_str_in_list(l, "two"), 1);
    EXPECT_EQ(strutl_str_in_list(l, "three"), 0);
    // A null list counts as empty.
    EXPECT_EQ(strutl_str_in_list(nullptr, "x"), 0);
    list_destroy(l);
}

} // namespace
