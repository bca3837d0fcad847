// Character encodings: UTF-8/UTF-16 both ways, wide strings, Shift-JIS to
// EUC-JP, the scrambling pair and the multibyte walk in a double-byte locale.
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/strutl_enc.h"
#include "support/test_support.h"

namespace {

std::string hex(const char *s)
{
    std::string r;
    char b[4];
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        snprintf(b, sizeof b, "%02X", *p);
        r += b;
    }
    return r;
}

TEST(KsUtf16To8, Table)
{
    struct Case {
        std::vector<strutl_wchar_t> in;
        size_t cap;
        int ret;
        const char *hex;
    } cases[] = {
        {{0x41}, 8, STRUTL_UTF_OK, "41"},
        {{0xE9}, 8, STRUTL_UTF_OK, "C3A9"},
        {{0x20AC}, 8, STRUTL_UTF_OK, "E282AC"},
        {{0xD83D, 0xDE00}, 8, STRUTL_UTF_OK, "F09F9880"},
        {{0xD800}, 8, STRUTL_UTF_OK, "EDA080"},        // unpaired surrogate taken as itself
        {{0x41, 0xD83D, 0xDE00}, 4, STRUTL_UTF_TARGET_EXHAUSTED, "41"},
        {{0x41, 0x42}, 2, STRUTL_UTF_OK, "4142"},      // capacity does not count the NUL
    };
    for (const Case &c : cases) {
        char out[16];
        memset(out, 'X', sizeof out);
        EXPECT_EQ(strutl_utf16to8(out, c.in.data(), c.in.size(), c.cap), c.ret) << c.hex;
        EXPECT_EQ(hex(out), c.hex);
    }
}

TEST(KsUtf8To16, Table)
{
    struct Case {
        const char *in;
        size_t len, cap;
        int ret;
        std::vector<strutl_wchar_t> want;
        size_t consumed;
    } cases[] = {
        {"\xC3\xA9", 2, 8, STRUTL_UTF_OK, {0xE9}, 2},
        {"\xC3", 1, 8, STRUTL_UTF_SOURCE_EXHAUSTED, {}, 0},
        {"a\xE2\x82", 3, 8, STRUTL_UTF_SOURCE_EXHAUSTED, {0x61}, 1},
        {"\xF8\x88\x80\x80\x80", 5, 8, STRUTL_UTF_OK, {0xFFFD}, 5},
        {"\xF0\x9F\x98\x80", 4, 8, STRUTL_UTF_OK, {0xD83D, 0xDE00}, 4},
        {"\xF0\x9F\x98\x80", 4, 1, STRUTL_UTF_TARGET_EXHAUSTED, {}, 0},
        {"ab\xF0\x9F\x98\x80", 6, 3, STRUTL_UTF_TARGET_EXHAUSTED, {0x61, 0x62}, 2},
    };
    for (const Case &c : cases) {
        strutl_wchar_t out[16];
        size_t consumed = 99;
        EXPECT_EQ(strutl_utf8to16(out, c.in, c.len, c.cap, &consumed), c.ret) << hex(c.in);
        EXPECT_EQ(consumed, c.consumed) << hex(c.in);
        std::vector<strutl_wchar_t> got(out, out + strutl_wide_strlen(out));
        EXPECT_EQ(got, c.want) << hex(c.in);
    }
}

TEST(TextEncodings, SjisToEuc)
{
    unsigned char lead = 0, trail = 0;
    EXPECT_EQ(strutl_cvt_sjis_to_euc(0x88, 0x9F, &lead, &trail), 0xB0A1);
    EXPECT_EQ(lead, 0xB0);
    EXPECT_EQ(trail, 0xA1);
    EXPECT_EQ(strutl_cvt_sjis_to_euc(0x82, 0xA0, nullptr, nullptr), 0xA4A2); // hiragana a
    EXPECT_EQ(strutl_cvt_sjis_to_euc(0x81, 0x40, nullptr, nullptr), 0xA1A1); // ideographic space
    EXPECT_EQ(strutl_cvt_sjis_to_euc(0xE0, 0x40, nullptr, nullptr), 0xDFA1);
}

TEST(TextEncodings, ScrambleRoundTrip)
{
    const char *texts[] = {"a", "ab", "abc", "abcd", "p@ssw0rd!", "\x7f\x80\xff high bytes"};
    for (const char *t : texts) {
        char sym[64], back[64];
        ASSERT_EQ(strutl_extract_head(t, sym, sizeof sym), 0) << t;
        for (const char *p = sym; *p; p++)
            EXPECT_TRUE(*p > 0x20 && *p < 0x7f) << "printable symbols";
        ASSERT_EQ(strutl_extract_tail(sym, back, sizeof back), 0) << t;
        EXPECT_STREQ(back, t);
    }
    char sym[64], back[64];
    ASSERT_EQ(strutl_extract_head("", sym, sizeof sym), 0);
    EXPECT_STREQ(sym, "");
    EXPECT_EQ(strutl_extract_head("abcdef", sym, 4), 1); // no room
    // Too small outputs: nothing beyond the capacity is written.
    for (const char *t : {"a", "ab", "abcd"}) {
        for (size_t cap : {0u, 1u, 2u}) {
            char guarded[4] = {'#', '#', '#', '#'};
            EXPECT_EQ(strutl_extract_head(t, guarded + 1, cap), 1) << t << " " << cap;
            EXPECT_EQ(guarded[0], '#') << t << " " << cap;
            for (size_t i = 1 + cap; i < sizeof guarded; i++)
                EXPECT_EQ(guarded[i], '#') << t << " " << cap;
            if (cap > 0) {
                EXPECT_EQ(guarded[1 + cap - 1], '\0') << "terminated within the capacity";
            }
        }
    }
    EXPECT_EQ(strutl_extract_tail("", back, sizeof back), 1);
    EXPECT_EQ(strutl_extract_tail("ab\x80", back, sizeof back), 1);
    EXPECT_EQ(strutl_extract_tail("a b", back, sizeof back), 1); // blank is not a symbol
    ASSERT_EQ(strutl_extract_head("abcdef", sym, sizeof sym), 0);
    EXPECT_EQ(strutl_extract_tail(sym, back, 3), 1);
}

// Restores the C locale after a test that changed it.
class TextLocaleTest : public korvid_test::SandboxTest {
protected:
    void TearDown() override
    {
        setlocale(LC_ALL, "C");
        korvid_test::SandboxTest::TearDown();
    }
};

TEST_F(TextLocaleTest, WideStringsSizedByUtf16Length)
{
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr) << "C.UTF-8 is built into the C library";
    stg_area_t area = stg_create_area(256);
    // "a", U+00E9, U+1F600 (two UTF-16 units), "b": 4 characters, 5 units.
    const char *text = "a\xC3\xA9\xF0\x9F\x98\x80" "b";
    strutl_wchar_t *ws = strutl_cvt_str_to_wide_str(text, area);
    ASSERT_NE(ws, nullptr);
    ASSERT_EQ(strutl_wide_strlen(ws), 5u);
    EXPECT_EQ(ws[0], 0x61);
    EXPECT_EQ(ws[1], 0xE9);
    EXPECT_EQ(ws[2], 0xD83D);
    EXPECT_EQ(ws[3], 0xDE00);
    EXPECT_EQ(ws[4], 0x62);
    char *back = strutl_cvt_wide_str_to_str(ws, area);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, text);
    EXPECT_EQ(strutl_mb_strlen(text), 4u);
    const char *tail = nullptr;
    EXPECT_STREQ(strutl_mb_char_from_str(text + 1, &tail), "\xC3\xA9");
    EXPECT_EQ(tail, text + 3);
    EXPECT_EQ(strutl_wide_char_from_str(text + 1, &tail), 0xE9);
    EXPECT_EQ(strutl_cvt_str_to_wide_str(nullptr, area), nullptr);
    stg_delete_area(&area);
}

// A double-byte locale is made with localedef into the test's directory.
// When localedef or the ja_JP source is missing (a minimal system without
// the locales package) the test is skipped.
TEST_F(TextLocaleTest, ShiftJisWalksCharactersWhole)
{
    std::string dir = path("locales");
    std::string cmd = "mkdir -p '" + dir + "' && localedef -c -i ja_JP -f SHIFT_JIS '" + dir +
                      "/ja_JP.SJIS' >/dev/null 2>&1; test -d '" + dir + "/ja_JP.SJIS'";
    if (system(cmd.c_str()) != 0)
        GTEST_SKIP() << "no double-byte locale can be made here (localedef or ja_JP missing)";
    setenv("LOCPATH", dir.c_str(), 1);
    const char *loc = setlocale(LC_ALL, "ja_JP.SJIS");
    unsetenv("LOCPATH");
    if (!loc || MB_CUR_MAX < 2)
        GTEST_SKIP() << "the double-byte locale could not be selected";

    // 0x95 0x5C is one character whose second byte is a backslash; 0x83 0x5B
    // (katakana prolonged sound mark, U+30FC) ends in '['.
    const char text[] = "a\x95\x5C" "b\\c";
    EXPECT_EQ(strutl_mb_strlen(text), 5u);
    size_t pos = 0;
    ASSERT_EQ(strutl_find_char(text, 0, '\\', &pos), 1);
    EXPECT_EQ(pos, 4u); // the backslash inside the character does not count
    EXPECT_STREQ(strutl_strrpbrk(text, "\\"), "\\c");

    char tok[] = "x\x95\x5Cy\\z";
    EXPECT_STREQ(strutl_tokenize(tok, "\\"), "x\x95\x5Cy");
    EXPECT_STREQ(strutl_tokenize(nullptr, "\\"), "z");

    char out[8];
    EXPECT_EQ(strutl_ccpy_buf(out, "\x95\x5C\\rest", sizeof out, "\\", nullptr), 0);
    EXPECT_STREQ(out, "\x95\x5C");
    EXPECT_EQ(strutl_is_ok_name("\x83\x5B" "ab", nullptr, nullptr), 1);

    char lit[] = "\x95\x5C";
    char *r = nullptr;
    ASSERT_EQ(strutl_cstr_to_str(lit, 0, &r), 0); // the 0x5C is not an escape
    EXPECT_STREQ(r, lit);
    stg_free(r);
}

} // namespace
