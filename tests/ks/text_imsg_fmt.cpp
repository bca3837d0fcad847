// Message formatting: insert style, the tagging form, capture, growing
// buffers, message lists and the text-width helpers.
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ks/imsg.h"
#include "ks/imsg_fmt.h"
#include "ks/base_capture.h"
#include "support/test_support.h"

namespace {

// Formats through the va_list entry point into a fixed buffer, so results longer than 511
// characters would be cut. The -1 says that the format is the text itself and not a row number in
// a message table. A negative result becomes "<error>" without the buffer being read.
std::string fmt(const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    int r = imsg_vsnprintf(buf, sizeof buf, format, -1, ap);
    va_end(ap);
    return r < 0 ? "<error>" : std::string(buf);
}

TEST(ImsgFormat, InsertStyleReadsArgumentsByType)
{
    // Each insert's type decides how its argument is fetched, so the value for I64d must really be
    // a long long. 5000000000 does not fit in 32 bits and would show a narrow read.
    EXPECT_EQ(fmt("%1!s! %2!I64d! %3!d!", "x", (long long)5000000000LL, 7), "x 5000000000 7");
    // Arguments are passed in the order of their numbers, not of their appearance in the text.
    EXPECT_EQ(fmt("%2!d! before %1!s!", "b", 3), "3 before b");
    // An insert may be used twice, and one without a type, as %2 here, is read as a string.
    EXPECT_EQ(fmt("%1!s!:%1!s! 100%% %2", "r", "bare"), "r:r 100% bare");
    EXPECT_EQ(fmt("%1!5.2f!|%2!x!|%3!c!", 3.14159, 255u, 'z'), " 3.14|ff|z");
    // In this style %n writes a line break.
    EXPECT_EQ(fmt("%1!s!%nnext", "line"), "line\nnext");

    char small[6];
    // imsg_sprintf is given no size, so the text has to fit: "abc" and its NUL take 4 of the 6
    // bytes.
    EXPECT_EQ(imsg_sprintf(small, "%1!s!", -1, "abc"), 3);
    int r = imsg_snprintf(small, sizeof small, "%1!s! %2!s!", -1, "hello", "world");
    EXPECT_EQ(r, 11); // the whole length; the buffer holds a terminated prefix
    EXPECT_STREQ(small, "hello");
}

TEST(ImsgFormat, PlainFormatsAndBadRows)
{
    EXPECT_EQ(fmt("%s=%I64d, %I64x", "v", (long long)-5000000000LL, (long long)255), "v=-5000000000, ff");
    // The precision of 3 pads the 64-bit value with zeros.
    EXPECT_EQ(fmt("%.3I64d", (long long)7), "007");

    std::string hundred(100, 'm');
    char buf[10];
    int r = imsg_snprintf(buf, sizeof buf, "%s", -1, hundred.c_str());
    // Only a result of at least the buffer size is required, which is enough to tell a caller that
    // the text was cut to 9 characters and a NUL.
    EXPECT_GE(r, 10);
    EXPECT_EQ(std::string(buf), hundred.substr(0, 9));

    // Catalogue row 3 of the message-output table.
    char out[128];
    // The table address stands where other calls pass a text, and the number selects the row.
    // IMSG_TAG_NEVER keeps the result plain whatever the tagging switch is set to.
    ASSERT_GT(imsg_snprintf_taggable(IMSG_TAG_NEVER, out, sizeof out, _imsg_ks_msg_table_adr(), 3,
                                     "f", "why"),
              0);
    EXPECT_STREQ(out, "Unable to open file \"f\":  why\n");
    ks_base_test::Capture cap;
    // A null message with number -1 and one with a row number print different reports, but both
    // return -1. Row numbers outside the table, 104 and -2 below, fail in the same way.
    EXPECT_EQ(imsg_snprintf(out, sizeof out, nullptr, -1), -1);
    EXPECT_NE(cap.text().find("IMSG Internal error (vsprintf/NOMSG) - NULL Message.\n"),
              std::string::npos);
    EXPECT_EQ(imsg_snprintf(out, sizeof out, nullptr, 2), -1);
    EXPECT_NE(cap.text().find("IMSG Internal error (vsprintf) - tbl 0, num 2.\n"),
              std::string::npos);
    EXPECT_EQ(imsg_snprintf(out, sizeof out, _imsg_ks_msg_table_adr(), 104), -1);
    EXPECT_EQ(imsg_snprintf(out, sizeof out, _imsg_ks_msg_table_adr(), -2), -1);
}

class ImsgTagging : public ::testing::Test {
protected:
    // The tagging switch outlives a test. Turning it off here, which happens even when an ASSERT
    // ends the test early, keeps later tests on plain output.
    void TearDown() override { imsg_ate_disable_tagging(); }
};

TEST_F(ImsgTagging, TaggingBlock)
{
    imsg_ate_enable_tagging();
    EXPECT_TRUE(imsg_ate_tagging_is_enabled());
    char buf[512];
    int r = imsg_snprintf(buf, sizeof buf, _imsg_ks_msg_table_adr(), 3, "x", "y");
    // The ID line gives subsystem, row number and message type. The raw line holds the row
    // unfilled, with its line break written as backslash and n, and the values line holds the
    // arguments joined by "!!".
    EXPECT_EQ(std::string(buf), "\nTAG_ID:ks/imsg!!3!!6:END_ID\n"
                                "TAG_RAW:Unable to open file \"%s\":  %s\\n:END_RAW\n"
                                "TAG_VALUES:x!!y:END_VALUES\n");
    EXPECT_EQ(r, (int)strlen(buf));

    // The values line has one entry per directive that prints an argument. A null string gets a
    // marker, %% adds nothing, and a tab is spelled out as two characters.
    struct Case {
        const char *format;
        std::string want_values;
    } cases[] = {
        {"%s|%d", "<<<NULL STRING>>>!!4"},
        {"%*d %% %5.1f", "   12!!  2.5"},
        {"tab\t%s", "a\\tb"},
    };
    // A text that does not come from a table has no subsystem, and both numbers are -1.
    r = imsg_snprintf(buf, sizeof buf, cases[0].format, -1, (const char *)nullptr, 4);
    EXPECT_NE(std::string(buf).find("TAG_ID:no subsys!!-1!!-1:END_ID"), std::string::npos);
    EXPECT_NE(std::string(buf).find("TAG_VALUES:" + cases[0].want_values + ":END_VALUES"),
              std::string::npos)
        << buf;
    // The star takes 5 as its width and so adds no value of its own: 12 appears as "   12". Then
    // %5.1f turns 2.5 into "  2.5".
    imsg_snprintf(buf, sizeof buf, cases[1].format, -1, 5, 12, 2.5);
    EXPECT_NE(std::string(buf).find("TAG_VALUES:" + cases[1].want_values + ":END_VALUES"),
              std::string::npos)
        << buf;
    imsg_snprintf(buf, sizeof buf, cases[2].format, -1, "a\tb");
    EXPECT_NE(std::string(buf).find("TAG_RAW:tab\\t%s:END_RAW"), std::string::npos) << buf;
    EXPECT_NE(std::string(buf).find("TAG_VALUES:" + cases[2].want_values + ":END_VALUES"),
              std::string::npos)
        << buf;

    // Type 1 is never tagged; a cut block stays terminated.
    imsg_snprintf_taggable(IMSG_TAG_NEVER, buf, sizeof buf, "%s", -1, "plain");
    EXPECT_STREQ(buf, "plain");
    char small[16];
    r = imsg_snprintf(small, sizeof small, "%s", -1, "x");
    // The result tells that the full block needed more than the 16 bytes; what is stored is 15
    // characters and a NUL.
    EXPECT_GE(r, 16);
    EXPECT_EQ(strlen(small), 15u);

    imsg_ate_disable_tagging();
    imsg_snprintf(buf, sizeof buf, "%s", -1, "plain");
    EXPECT_STREQ(buf, "plain");
    // Type 3 tags whatever the switch says.
    imsg_snprintf_taggable(IMSG_TAG_ALWAYS, buf, sizeof buf, "%s", -1, "v");
    EXPECT_NE(std::string(buf).find("TAG_VALUES:v:END_VALUES"), std::string::npos);
}

TEST(ImsgTaggingDeathTest, EnvironmentSwitchesTaggingOn)
{
    // The variable is set inside the child process, so neither the environment nor the tagging
    // state of the other tests changes. The mixed case of "tRuE" must still count as true. The 29
    // compared characters are the whole ID line with the line breaks on both sides, and the exit
    // code carries the verdict back to the parent.
    EXPECT_EXIT(
        {
            setenv("QUORVEL_ENABLE_ATE_MESSAGES", "tRuE", 1);
            char buf[256];
            imsg_snprintf(buf, sizeof buf, _imsg_ks_msg_table_adr(), 3, "x", "y");
            _exit(strncmp(buf, "\nTAG_ID:ks/imsg!!3!!6:END_ID\n", 29) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ImsgTaggingDeathTest, PrintedMessagesCarryTheBlockAfterThePrefix)
{
    // Type 6 prints "Error: " first, and the block has to follow it directly. The capture lives in
    // the child because the printing happens there.
    EXPECT_EXIT(
        {
            setenv("QUORVEL_ENABLE_ATE_MESSAGES", "true", 1);
            ks_base_test::Capture cap;
            imsg_print(6, _imsg_ks_msg_table_adr(), 3, "x", "y");
            std::string out = cap.text();
            _exit(out.find("Error: \nTAG_ID:ks/imsg!!3!!6:END_ID\n") != std::string::npos &&
                          out.find("TAG_VALUES:x!!y:END_VALUES\n") != std::string::npos
                      ? 0
                      : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

class ImsgCapture : public korvid_test::SandboxTest {};

TEST_F(ImsgCapture, CatalogueRowsAreCaptured)
{
    std::string base = path("capture");
    // The log's name ends in the process id of the writer, so it must be read in the child, where
    // getpid() gives the same number. A captured line holds the row's format with its %s still
    // unfilled, and a text passed with -1 leaves no line.
    EXPECT_EXIT(
        {
            setenv("QUORVEL_IMSG_CAPTURE_LOG", base.c_str(), 1);
            char buf[256];
            imsg_snprintf(buf, sizeof buf, _imsg_ks_msg_table_adr(), 3, "x", "y");
            imsg_snprintf(buf, sizeof buf, "%s", -1, "plain rows are not captured");
            std::string log =
                korvid_test::read_file(base + "." + std::to_string((int)getpid()));
            bool ok = log.find("ks_lib : ks/imsg : 6 : Unable to open file \"%s\":  %s\n") !=
                          std::string::npos &&
                      log.find("plain") == std::string::npos;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ImsgFormat, DynamicLength)
{
    std::string msg(200, 'd');
    char *res = nullptr;
    // The buffer starts at 16 bytes and may grow to 1024. The result is the length without the
    // NUL, and the caller releases the buffer with free.
    EXPECT_EQ(imsg_dynamic_len_snprintf(&res, 16, 1024, "%s", -1, msg.c_str()), 200);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(std::string(res), msg);
    free(res);

    // The maximum includes the NUL: 1000 characters fit in 1024, but 1024 characters do not. A
    // start of 0 or one above the maximum is refused, even for a short text, while 16 and 16 will
    // do for 10 characters.
    struct Case {
        int start, max;
        int len;
        int ret;
    } cases[] = {
        {16, 1024, 1000, 1000}, {16, 1024, 1024, -1}, // needs 1025 bytes
        {0, 1024, 10, -1},      {64, 32, 10, -1},      {16, 16, 10, 10},
    };
    for (const Case &c : cases) {
        std::string m(c.len, 'q');
        // Starts as a non-null value so that the null check after a failure proves the pointer was
        // cleared.
        res = reinterpret_cast<char *>(1);
        EXPECT_EQ(imsg_dynamic_len_snprintf(&res, c.start, c.max, "%s", -1, m.c_str()), c.ret)
            << c.start << "/" << c.max << "/" << c.len;
        if (c.ret >= 0) {
            ASSERT_NE(res, nullptr);
            EXPECT_EQ(strlen(res), (size_t)c.len);
            free(res);
        } else {
            EXPECT_EQ(res, nullptr);
        }
    }
    // A format that always fails ends at the maximum instead of looping.
    res = nullptr;
    EXPECT_EQ(imsg_dynamic_len_snprintf(&res, 16, 16, nullptr, 5), -1);
    EXPECT_EQ(res, nullptr);
}

TEST(ImsgFormat, TypedPrefix)
{
    char buf[128];
    int r = imsg_snprintf_type(buf, sizeof buf, 6, "bad %d\n", -1, 3);
    // Only the message is counted, not the prefix: "bad 3\n" has 6 characters. The 15 characters
    // compared next are these 6 and the 9 of ": Error: "; what stands ahead of them is left
    // unchecked.
    EXPECT_EQ(r, 6);
    std::string s(buf);
    EXPECT_EQ(s.substr(s.size() - 15), ": Error: bad 3\n") << s;
    imsg_snprintf_type(buf, sizeof buf, 8, "t\n", -1);
    EXPECT_EQ(std::string(buf).rfind(">>> ", 0), 0u) << buf;
    EXPECT_EQ(imsg_snprintf_type(buf, 4, 6, "x", -1), -1); // the prefix does not fit
}

TEST(ImsgList, AppendGrowAndReset)
{
    imsg_list l;
    imsg_list_create(&l);
    EXPECT_EQ(l.list_buf_size, 512);
    EXPECT_EQ(l.one_msg_buf_size, 16384);
    const char *empty = "";
    // The argument itself is returned, for an empty and for a null string as well.
    EXPECT_EQ(imsg_list_add_str(&l, empty), empty);
    EXPECT_EQ(imsg_list_add_str(&l, nullptr), nullptr);
    imsg_list_add_msg(&l, "%s-%d;", -1, "m", 1);
    imsg_list_add_str(&l, "tail;");
    const char *text = nullptr;
    EXPECT_STREQ(imsg_list_get_buf(&l, &text), "m-1;tail;");
    // The text handed out is the list's own buffer, so it is not read again after the list grows
    // below.
    EXPECT_EQ(text, l.list_buf);

    std::string big(600, 'b');
    imsg_list_add_str(&l, big.c_str());
    // The 9 characters so far, 600 more and a NUL make 610 bytes, which takes two steps of 512.
    EXPECT_EQ(l.list_buf_size, 1024); // whole quanta
    EXPECT_EQ(l.list_len, 9 + 600);
    std::string huge(20000, 'h');
    imsg_list_add_msg(&l, "%s", -1, huge.c_str()); // longer than the one-message buffer
    EXPECT_EQ(l.list_len, 9 + 600 + 20000);
    // The first 609 characters are the earlier entries; all 20000 of the long message must follow
    // them, although one message buffer holds only 16384.
    EXPECT_EQ(std::string(l.list_buf).substr(609), huge);
    imsg_list_reset(&l);
    EXPECT_EQ(l.list_buf_size, 512);
    EXPECT_STREQ(l.list_buf, "");
    imsg_list_destroy(&l);

    imsg_list t;
    imsg_list_create_taggable(7, &t);
    EXPECT_EQ(t.tag_type, IMSG_TAG_SWITCH);
    imsg_list_destroy(&t);
}

TEST(ImsgText, Detabify)
{
    // Tab stops count from the start column: from column 3, 'a' ends at 4 and the tab adds 4
    // blanks to reach 8. A tab that would pass the column maximum is dropped whole. The limit
    // counts bytes with the NUL, so 4 leaves room for 3 characters. A newline ends the text and is
    // kept without counting as a column, while a carriage return ends it and is dropped.
    struct Case {
        int tab, start, max, limit;
        const char *text;
        const char *out;
        int columns;
        int done;
    } cases[] = {
        {8, 0, -1, 64, "a\tb", "a       b", 9, 1},
        {8, 3, -1, 64, "a\tb", "a    b", 6, 1},
        {4, 0, -1, 64, "\tx\ty", "    x   y", 9, 1},
        {8, 0, 5, 64, "abcdefgh", "abcde", 5, 0},
        {8, 0, -1, 4, "abcdefgh", "abc", 3, 0},
        {8, 0, 4, 64, "a\tb", "a", 1, 0},
        {8, 0, -1, 64, "ab\ncd", "ab\n", 2, 1},
        {8, 0, -1, 64, "ab\rcd", "ab", 2, 1},
    };
    for (const Case &c : cases) {
        char out[64];
        int cols = -1, end = -1;
        // The result packs two values: the columns in the upper 32 bits and, in the lower, 1 if
        // the text was finished or 0 if it was cut.
        uint64_t r = imsg_detabify_general(c.tab, c.start, c.text, c.max, c.limit, out, &cols, &end);
        EXPECT_STREQ(out, c.out) << c.text;
        EXPECT_EQ(cols, c.columns) << c.text;
        EXPECT_EQ(end, (int)strlen(c.out)) << c.text;
        EXPECT_EQ((int)(r >> 32), c.columns) << c.text;
        EXPECT_EQ((int)(r & 0xffffffffu), c.done) << c.text;
    }
    char out[32];
    imsg_detabify("a\tb", -1, sizeof out, out, nullptr, nullptr); // default tab size 8
    EXPECT_STREQ(out, "a       b");
    imsg_detabify_general(-4, 0, "a\tb", -1, sizeof out, out, nullptr, nullptr);
    EXPECT_STREQ(out, "a       b") << "a negative tab size takes the default";
}

TEST(ImsgText, WidthTruncateAndStyles)
{
    // The last two bytes of t form one character only under a UTF-8 locale, so the test stops here
    // if that cannot be set. The locale belongs to the whole process and is put back to "C"
    // further down.
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    char t[] = "abcd\xC3\xA9";
    EXPECT_EQ(imsg_charcount(t), 5);
    EXPECT_EQ(imsg_strwidth(t), 6);
    // Cutting to 5 would split the two-byte character, so it goes completely and 4 bytes remain.
    // The result is 1 only when something was cut.
    EXPECT_EQ(imsg_truncate(t, 5), 1);
    EXPECT_STREQ(t, "abcd");
    EXPECT_EQ(imsg_truncate(t, 5), 0);
    EXPECT_EQ(imsg_truncate(nullptr, 1), 0);
    setlocale(LC_ALL, "C");
    EXPECT_EQ(imsg_disp_width("abc", 0), 0);
    EXPECT_EQ(imsg_disp_width("", 4), 0);

    // A field pads to a least width, and take limits the characters used, with -1 for all. In the
    // last row the final two of "abcdef" are taken first and then set to the right in 4 columns,
    // giving "  ef".
    struct Case {
        const char *text;
        int field, take, from_end, right;
        const char *want;
        int width;
    } cases[] = {
        {"abc", 6, -1, 0, 0, "abc   ", 6}, {"abc", 6, -1, 0, 1, "   abc", 6},
        {"abcdef", 0, 3, 0, 0, "abc", 3},   {"abcdef", 0, 3, 1, 0, "def", 3},
        {"abcdef", 4, 2, 1, 1, "  ef", 4},
    };
    for (const Case &c : cases) {
        char buf[16];
        int w = -1;
        ASSERT_EQ(imsg_make_width(c.text, c.field, c.take, c.from_end, c.right, sizeof buf, buf, &w), 1);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(w, c.width);
    }
    char tiny[4];
    int w;
    // Six columns and a NUL cannot fit in 4 bytes, so the call reports 0.
    EXPECT_EQ(imsg_make_width("abc", 6, -1, 0, 0, sizeof tiny, tiny, &w), 0);

    // The literal is split after \x01 because a hex escape would swallow the digits and the B that
    // follow it. A style mark is two \x01 bytes, a digit and a letter; a lone \x01, or a pair with
    // nothing after it, is ordinary text and stays.
    char styled[] = "\x01\x01" "1B" "bold" "\x01\x01" "0B" " x\x01y\x01\x01";
    char plain[32];
    EXPECT_STREQ(imsg_strip_style_chars(plain, styled), "bold x\x01y\x01\x01");
    EXPECT_STREQ(imsg_strip_style_chars(styled, styled), "bold x\x01y\x01\x01"); // in place
}

} // namespace
