// Dates: formatters in both styles and the readers, with TZ set and a fixed
// "now".
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ks/date.h"
#include "support/test_support.h"

namespace {

// The value lives at file scope because fixed_clock takes no argument and has nowhere else to read
// it from. set_now changes it, and TearDown takes the clock out again, so a value left by one test
// is not read by the next.
date_time_t fixed_now;
date_time_t fixed_clock()
{
    return fixed_now;
}

// Takes the calendar's own numbers, year 2024 and month 1 for January, and shifts them to struct
// tm's base: 124 and 0. timegm ignores TZ, so this also works during static initialisation, where
// T is built before a test has set a zone.
date_time_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return (date_time_t)timegm(&tm);
}

// Local time of the zone the test set.
date_time_t local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    // mktime reads the fields in the zone that is current at the call, so a test must call this
    // only after set_zone; the same arguments give another instant in another zone.
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value leaves it to mktime to find out whether daylight saving holds; the zero
    // from memset would claim that it does not.
    tm.tm_isdst = -1;
    return (date_time_t)mktime(&tm);
}

// A zone one hour east of UTC, without daylight saving.
class KsDateTest : public ::testing::Test {
protected:
    // The sign in a POSIX TZ string is what must be added to local time to reach UTC, so "UTC-1"
    // lies east: 22:59:59 UTC reads as 23:59:59 here.
    void SetUp() override { set_zone("UTC-1"); }
    // Clock, default style and TZ belong to the whole process, so each is put back here; otherwise
    // the outcome of a test would depend on which ran before it.
    void TearDown() override
    {
        date_set_clock(nullptr);
        date_fmt_set_default_style(DATE_STYLE_ISO);
        unsetenv("TZ");
        tzset();
    }
    void set_zone(const char *tz)
    {
        // The variable comes first, since tzset takes the zone from the environment as it stands
        // at that moment.
        setenv("TZ", tz, 1);
        tzset();
    }
    void set_now(date_time_t t)
    {
        fixed_now = t;
        date_set_clock(fixed_clock);
    }
    // Building a std::string from a null pointer is undefined, so null becomes a visible text. It
    // differs from "", which lets a test tell a null result from an empty one. The copy also keeps
    // the text when the original is freed.
    static std::string s(const char *p) { return p ? p : "<null>"; }
};

const date_time_t T = utc(2024, 1, 31, 22, 59, 59); // 23:59:59 one hour east

TEST_F(KsDateTest, StyledFormatsBothStyles)
{
    // One hour after T, so the short form counts T as recent and shows the time of day instead of
    // the year.
    set_now(T + 3600);
    struct Case {
        const char *(*fn)(date_time_t, int);
        const char *iso;
        const char *legacy;
    } cases[] = {
        {date_fmt_token_date_time, "2024-01-31T23:59:59+01:00", "31-Jan-24.23:59:59"},
        {date_fmt_token_date_time_pname, "2024-01-31T235959+0100", "31-Jan-24.23.59.59"},
        {date_fmt_token_date, "2024-01-31", "31-Jan-24"},
        {date_fmt_token_utc, "2024-01-31T22:59:59Z", "31-Jan-24.22:59:59UTC"},
        {date_fmt_token_short_date_time, "--01-31T23:59", "31-Jan.23:59"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(s(c.fn(T, DATE_STYLE_ISO)), c.iso);
        EXPECT_EQ(s(c.fn(T, DATE_STYLE_LEGACY)), c.legacy);
        // A negative time has no text in either style. The raw pointer is compared, without s,
        // because null itself is the expected answer.
        EXPECT_EQ(c.fn(-1, DATE_STYLE_ISO), nullptr) << c.iso;
        EXPECT_EQ(c.fn(-1, DATE_STYLE_LEGACY), nullptr) << c.legacy;
    }
    // Style 0 is the process default.
    date_fmt_set_default_style(DATE_STYLE_LEGACY);
    EXPECT_EQ(s(date_fmt_token_date_time(T, DATE_STYLE_DEFAULT)), "31-Jan-24.23:59:59");
    // The setter returns the style it replaces, so this line confirms the earlier switch to legacy
    // and at the same time switches back for the next check.
    EXPECT_EQ(date_fmt_set_default_style(DATE_STYLE_ISO), DATE_STYLE_LEGACY);
    EXPECT_EQ(s(date_fmt_token_date_time(T, DATE_STYLE_DEFAULT)), "2024-01-31T23:59:59+01:00");
}

TEST_F(KsDateTest, ExtremeTimes)
{
    // In the fixture's zone the local form of the last second would fall an hour later, in a year
    // that struct tm cannot hold. At offset zero local time and UTC agree, so the local formatters
    // can be checked at the very limit.
    set_zone("UTC0");
    set_now(T);
    // the C library's last second: year 2147485547, beyond an int once 1900 is added
    const date_time_t last = 67768036191676799;
    EXPECT_EQ(s(date_fmt_token_utc(last, DATE_STYLE_ISO)), "2147485547-12-31T23:59:59Z");
    EXPECT_EQ(s(date_fmt_token_utc(last, DATE_STYLE_LEGACY)), "31-Dec-47.23:59:59UTC");
    EXPECT_EQ(s(date_fmt_token_date_time(last, DATE_STYLE_ISO)), "2147485547-12-31T23:59:59Z");
    EXPECT_EQ(s(date_fmt_token_date(last, DATE_STYLE_ISO)), "2147485547-12-31");
    // The arguments after the style are microseconds, the UTC flag and the flag for the form
    // without colons. Five microseconds are padded to six digits, ".000005". The text is the
    // caller's to free.
    char *general = date_fmt_token_general(last, 3, DATE_STYLE_ISO, 5, 1, 0);
    EXPECT_EQ(s(general), "2147485547-12-31T23:59:59.000005Z");
    free(general);

    // past it no broken-down time exists: null or empty, never a made-up date
    for (date_time_t beyond : {last + 1, (date_time_t)INT64_MAX}) {
        for (int style : {DATE_STYLE_ISO, DATE_STYLE_LEGACY}) {
            EXPECT_EQ(date_fmt_token_utc(beyond, style), nullptr);
            EXPECT_EQ(date_fmt_token_date_time(beyond, style), nullptr);
            EXPECT_EQ(date_fmt_token_date_time_pname(beyond, style), nullptr);
            EXPECT_EQ(date_fmt_token_date(beyond, style), nullptr);
            EXPECT_EQ(date_fmt_token_short_date_time(beyond, style), nullptr);
            EXPECT_EQ(date_fmt_token_general(beyond, 0, style, 0, 0, 0), nullptr);
        }
        // These three answer with an empty string where the formatters above return null; s would
        // turn a null into "<null>" and fail the check.
        EXPECT_EQ(s(date_fmt_long_date_time(beyond)), "");
        EXPECT_EQ(s(date_fmt_ls_date_time(beyond)), "");
        EXPECT_EQ(s(date_fmt_token_numeric(1, beyond)), "");
    }
    // Taking a year from a time this close to the lower limit would overflow, so the result stops
    // at the smallest value.
    EXPECT_EQ(date_one_year_ago(INT64_MIN + 1), INT64_MIN);
}

TEST_F(KsDateTest, ZoneAtOffsetZeroEndsInZ)
{
    set_zone("UTC0");
    set_now(T + 3600);
    EXPECT_EQ(s(date_fmt_token_date_time(T, DATE_STYLE_ISO)), "2024-01-31T22:59:59Z");
    EXPECT_EQ(s(date_fmt_token_date_time_pname(T, DATE_STYLE_ISO)), "2024-01-31T225959Z");
    char *g = date_fmt_token_general(T, 3, DATE_STYLE_ISO, 42, 0, 0);
    EXPECT_EQ(s(g), "2024-01-31T22:59:59.000042Z");
    free(g);
    set_zone("UTC+3:30"); // west of UTC
    // The printed offset has the opposite sign to TZ: "UTC+3:30" gives "-03:30", and 22:59:59 UTC
    // less three and a half hours is 19:29:59.
    EXPECT_EQ(s(date_fmt_token_date_time(T, DATE_STYLE_ISO)), "2024-01-31T19:29:59-03:30");
}

TEST_F(KsDateTest, ShortFormDependsOnAge)
{
    // At 200 days T is less than a year old and keeps its time of day; at 732 days, below, the
    // year takes that place.
    set_now(T + 200 * 86400);
    EXPECT_EQ(s(date_fmt_token_short_date_time(T, DATE_STYLE_ISO)), "--01-31T23:59");
    set_now(T + 2 * 366 * 86400);
    EXPECT_EQ(s(date_fmt_token_short_date_time(T, DATE_STYLE_ISO)), "2024-01-31");
    EXPECT_EQ(s(date_fmt_token_short_date_time(T, DATE_STYLE_LEGACY)), "31-Jan-2024");
    // Even one minute ahead counts as not recent, so the year is shown.
    set_now(T - 60); // T is in the future
    EXPECT_EQ(s(date_fmt_token_short_date_time(T, DATE_STYLE_ISO)), "2024-01-31");
    // The year is padded with a second blank to the width of "23:59", so both forms are twelve
    // characters long and line up in a listing.
    EXPECT_EQ(s(date_fmt_ls_date_time(T)), "Jan 31  2024");
    set_now(T + 60);
    EXPECT_EQ(s(date_fmt_ls_date_time(T)), "Jan 31 23:59");
}

TEST_F(KsDateTest, GeneralFormatter)
{
    set_now(T + 3600);
    struct Case {
        int variant, style, utc, pname;
        const char *want;
    } cases[] = {
        {0, DATE_STYLE_ISO, 0, 0, "2024-01-31T23:59:59+01:00"},
        {0, DATE_STYLE_ISO, 1, 1, "2024-01-31T225959Z"},
        {1, DATE_STYLE_ISO, 0, 0, "2024-01-31"},
        {2, DATE_STYLE_ISO, 0, 0, "--01-31T23:59"},
        {3, DATE_STYLE_ISO, 0, 1, "2024-01-31T235959.000007+0100"},
        {0, DATE_STYLE_LEGACY, 0, 1, "31-Jan-24.23.59.59"},
        {0, DATE_STYLE_LEGACY, 1, 0, "31-Jan-24.22:59:59UTC"},
        {1, DATE_STYLE_LEGACY, 0, 0, "31-Jan-24"},
        {2, DATE_STYLE_LEGACY, 0, 0, "31-Jan.23:59"},
    };
    for (const Case &c : cases) {
        // Seven microseconds are passed for every row but show only in variant 3, as ".000007";
        // the other variants drop them.
        char *g = date_fmt_token_general(T, c.variant, c.style, 7, c.utc, c.pname);
        EXPECT_EQ(s(g), c.want);
        free(g);
    }
    EXPECT_EQ(date_fmt_token_general(-5, 0, DATE_STYLE_ISO, 0, 0, 0), nullptr);
}

TEST_F(KsDateTest, NumericFormsReadBack)
{
    struct Case {
        int kind;
        const char *text;
        // Kinds without seconds lose them, so 23:59:59 comes back as 23:59:00, which is T - 59.
        // Kinds with a date alone come back as local midnight.
        date_time_t back; // what the reader gives for the text
    } cases[] = {
        {0, "240131.235959", T},         {1, "20240131.235959", T},
        {2, "240131.2359", T - 59},      {3, "20240131.2359", T - 59},
        {4, "240131", local(2024, 1, 31)}, {5, "20240131", local(2024, 1, 31)},
        {8, "240131.23:59", T - 59},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(s(date_fmt_token_numeric(c.kind, T)), c.text) << c.kind;
        date_time_t t = 0;
        // This reader returns 1 for success and 0 for failure, the reverse of date_str_to_time.
        EXPECT_EQ(date_numeric_str_to_time(c.kind, c.text, &t), 1) << c.text;
        EXPECT_EQ(t, c.back) << c.text;
    }
    date_time_t y = 0;
    EXPECT_EQ(date_numeric_str_to_time(5, "00240131", &y), 1); // the year rule holds for
    EXPECT_EQ(y, local(2024, 1, 31));                           // four digits too
    // Kinds 6 and 7 are the plain count of seconds in decimal and in hexadecimal, so they do not
    // depend on the zone and read back exactly.
    std::string dec = std::to_string(T);
    char hex[32];
    snprintf(hex, sizeof hex, "%llx", (unsigned long long)T);
    EXPECT_EQ(s(date_fmt_token_numeric(6, T)), dec);
    EXPECT_EQ(s(date_fmt_token_numeric(7, T)), hex);
    date_time_t t = 0;
    EXPECT_EQ(date_numeric_str_to_time(6, dec.c_str(), &t), 1);
    EXPECT_EQ(t, T);
    EXPECT_EQ(date_numeric_str_to_time(7, hex, &t), 1);
    EXPECT_EQ(t, T);

    // Each row breaks one rule: seconds left out, a wrong separator, a digit short, a letter among
    // digits, month 13, a letter after the number, an unknown kind, a trailing blank. The whole
    // text must fit the form.
    const struct {
        int kind;
        const char *text;
    } bad[] = {{0, "240131.2359"}, {0, "240131x235959"}, {5, "2024013"}, {4, "24013a"},
               {4, "241331"},      {6, "12x"},           {9, "240131"}, {5, "20240131 "}};
    for (const auto &b : bad)
        EXPECT_EQ(date_numeric_str_to_time(b.kind, b.text, &t), 0) << b.text;
    EXPECT_EQ(date_numeric_str_to_time(0, nullptr, &t), 0);
}

TEST_F(KsDateTest, OneYearAgoAndClock)
{
    // 29 February 2024 lies within the year before 15 May 2024, so 366 days lead back to 15 May
    // 2023.
    EXPECT_EQ(date_one_year_ago(local(2024, 5, 15, 12)), local(2024, 5, 15, 12) - 366 * 86400);
    EXPECT_EQ(date_one_year_ago(local(2024, 3, 15, 12)), local(2024, 3, 15, 12) - 365 * 86400);
    EXPECT_EQ(date_one_year_ago(local(2025, 2, 15, 12)), local(2025, 2, 15, 12) - 366 * 86400);
    for (int i = 0; i < 1000; i++) {
        ks_timeval_t tv;
        date_get_timeval(&tv);
        ASSERT_GE(tv.tv_usec, 0);
        ASSERT_LT(tv.tv_usec, 1000000);
        ASSERT_GT(tv.tv_sec, 1700000000);
    }
    struct tm tm;
    date_time_t t = T;
    EXPECT_EQ(date_get_localtime(&t, &tm)->tm_hour, 23);
    EXPECT_EQ(date_get_gmtime(&t, &tm)->tm_hour, 22);
    EXPECT_NE(strstr(date_usage_date_time(), "\"yesterday\""), nullptr);
}

// googletest runs suites whose names end in DeathTest before the others, so a forked child does
// not inherit a default style that another test has set. The child reports through its exit
// status: 0 for a match, 1 otherwise.
TEST(KsDateDefaultStyleDeathTest, EnvironmentZeroSelectsLegacy)
{
    // Run in a child, where the default style has not yet been read.
    EXPECT_EXIT(
        {
            setenv("QVEL_ISO_DATE_FMT", "0", 1);
            setenv("TZ", "UTC-1", 1);
            tzset();
            const char *r = date_fmt_token_date_time(T, DATE_STYLE_DEFAULT);
            _exit(r && strcmp(r, "31-Jan-24.23:59:59") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The first child's setting never reached this process; the variable is removed in case the
    // caller's environment has it.
    EXPECT_EXIT(
        {
            unsetenv("QVEL_ISO_DATE_FMT");
            _exit(date_fmt_get_default_date_style() == DATE_STYLE_ISO ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Now: Wednesday 2024-05-15 12:00:00 local time, one hour east of UTC.
class KsDateParseTest : public KsDateTest {
protected:
    void SetUp() override
    {
        // The base sets the zone first, because local() on the next line depends on it.
        KsDateTest::SetUp();
        set_now(local(2024, 5, 15, 12, 0, 0));
    }
};

TEST_F(KsDateParseTest, LegacyGrammar)
{
    const date_time_t now = local(2024, 5, 15, 12);
    struct Case {
        const char *text;
        // Settles a date without a year, or a bare weekday: 0 takes the latest match up to today,
        // 1 looks ahead. On 15 May 2024 "20-may" is 2023 with 0 and 2024 with 1.
        int direction;
        int ret;
        date_time_t want;
    } cases[] = {
        {"none", 0, 0, 0},
        {"NONE", 0, 0, 0},
        {"now", 0, 0, now},
        {"15-mar", 0, 0, local(2024, 3, 15)},
        {"15-mar", 1, 0, local(2025, 3, 15)},
        {"20-May", 0, 0, local(2023, 5, 20)},
        {"20-may", 1, 0, local(2024, 5, 20)},
        {"15-may", 0, 0, local(2024, 5, 15)},
        {"15-march", 0, 0, local(2024, 3, 15)},
        {"31-apr", 0, 1, 0},
        {"29-feb-23", 0, 1, 0},
        {"29-feb-24", 0, 0, local(2024, 2, 29)},
        {"1-jan-69", 0, 1, 0}, // 1969: before 1970
        {"1-jan-68", 0, 0, local(2068, 1, 1)},
        {"1-jan-150", 0, 1, 0},
        {"1-jan-4294969296", 0, 1, 0}, // 2^32 + 2000: no wrap to the year 2000
        {"1-jan-2001", 0, 0, local(2001, 1, 1)},
        {"1-foo-2001", 0, 1, 0},
        {"yesterday.10:00", 0, 0, local(2024, 5, 14, 10)},
        {"today", 0, 0, local(2024, 5, 15)},
        {"mon", 0, 0, local(2024, 5, 13)},
        {"wed", 0, 0, local(2024, 5, 15)},
        {"Monday", 1, 0, local(2024, 5, 20)},
        {"thu", 0, 0, local(2024, 5, 9)},
        {"10:00UTC+2", 0, 0, utc(2024, 5, 15, 8)},
        {"10:00UTC-1:30", 0, 0, utc(2024, 5, 15, 11, 30)},
        {"10:00:30UTC", 0, 0, utc(2024, 5, 15, 10, 0, 30)},
        {"15-mar-24.10:30:15", 0, 0, local(2024, 3, 15, 10, 30, 15)},
        {"  15-mar  ", 0, 0, local(2024, 3, 15)},
        {"15-mar x", 0, 1, 0},
        {"25:00", 0, 1, 0},
        {"10:60", 0, 1, 0},
        {"10:00:61", 0, 1, 0},
        {"10:00UTC+24", 0, 1, 0},
        {"bogus", 0, 1, 0},
        {"", 0, 1, 0},
    };
    for (const Case &c : cases) {
        // No row expects this value, so finding it afterwards proves that a failed call wrote
        // nothing. Zero would not do, as "none" succeeds with 0.
        date_time_t t = -12345;
        EXPECT_EQ(date_str_to_time2(c.text, c.direction, &t), c.ret) << c.text;
        EXPECT_EQ(t, c.ret == 0 ? c.want : -12345) << c.text; // untouched on failure
    }
    date_time_t t;
    // The call without a direction looks back, as direction 0 does.
    EXPECT_EQ(date_str_to_time("15-mar", &t), 0);
    EXPECT_EQ(t, local(2024, 3, 15));
    EXPECT_EQ(date_str_to_time(nullptr, &t), 1);
}

TEST_F(KsDateParseTest, Iso8601)
{
    struct Case {
        const char *text;
        // Direction also fills in what a shortened date leaves out: with 0, "--12-25" is last
        // December and "---20" is 20 April, since 20 May has not come yet. A day of the year
        // counts from 1, so "2024-045" is 31 days of January plus 14, 14 February.
        int direction;
        int ret;
        date_time_t want;
    } cases[] = {
        {"2024-01-31T10:00:00Z", 0, 0, utc(2024, 1, 31, 10)},
        {"20240131T100000Z", 0, 0, utc(2024, 1, 31, 10)},
        {"2024-01-31T10:00+05:30", 0, 0, utc(2024, 1, 31, 4, 30)},
        {"2024-01-31T10:00:00-0100", 0, 0, utc(2024, 1, 31, 11)},
        {"2024-02-10", 0, 0, local(2024, 2, 10)},
        {"2024-045", 0, 0, local(2024, 2, 14)},
        {"2024045", 0, 0, local(2024, 2, 14)},
        {"240210", 0, 0, local(2024, 2, 10)},
        {"2024", 0, 0, local(2024, 1, 1)},
        {"20", 0, 0, local(2000, 1, 1)},
        {"--12-25", 0, 0, local(2023, 12, 25)},
        {"--12-25", 1, 0, local(2024, 12, 25)},
        {"---20", 0, 0, local(2024, 4, 20)},
        {"---10", 0, 0, local(2024, 5, 10)},
        {"-W-1", 0, 0, local(2024, 5, 13)},
        {"-W-1", 1, 0, local(2024, 5, 20)},
        {"T10", 0, 0, local(2024, 5, 15, 10)},
        {"10:00:00.500000", 0, 0, local(2024, 5, 15, 10)},
        {"T1030Z", 0, 0, utc(2024, 5, 15, 10, 30)},
        {"2024-W05-3", 0, 1, 0},
        {"2024W053", 0, 1, 0},
        {"10:00:00.5", 0, 1, 0},
        {"2024-13-01", 0, 1, 0},
        {"2024-01-31T25:00", 0, 1, 0},
        {"1899-01-01", 0, 1, 0},
        {"2024-01-31X", 0, 1, 0},
        {"2024-01-31T10:00+5", 0, 1, 0},
    };
    for (const Case &c : cases) {
        date_time_t t = -12345;
        EXPECT_EQ(date_str_to_time2(c.text, c.direction, &t), c.ret) << c.text;
        EXPECT_EQ(t, c.ret == 0 ? c.want : -12345) << c.text;
    }
}

class KsDateLocaleTest : public korvid_test::SandboxTest {};

// The user's locale adds its own month and weekday names to the catalogue's.
// The German locale is made with localedef; the test is skipped when it
// cannot be made here.
TEST_F(KsDateLocaleTest, LocaleNamesAreAccepted)
{
    std::string dir = path("locales");
    // The exit status of localedef is passed over and the directory decides, since localedef can
    // report warnings through its status and still write the locale.
    std::string cmd = "mkdir -p '" + dir + "' && localedef -i de_DE -f ISO-8859-1 '" + dir +
                      "/de_DE.ISO-8859-1' >/dev/null 2>&1; test -d '" + dir + "/de_DE.ISO-8859-1'";
    if (system(cmd.c_str()) != 0)
        GTEST_SKIP() << "no German locale can be made here (localedef or de_DE missing)";
    // The environment changes stay in the child, so tests that follow in this process keep their
    // own locale and zone.
    EXPECT_EXIT(
        {
            // A fresh process: the keyword table is built on first use.
            setenv("LOCPATH", dir.c_str(), 1);
            setenv("LC_ALL", "de_DE.ISO-8859-1", 1);
            setenv("TZ", "UTC0", 1);
            tzset();
            date_time_t t = 0;
            date_time_t u = 0;
            date_time_t v = 0;
            bool ok = date_str_to_time("1-mai-24", &t) == 0 && t == utc(2024, 5, 1) &&
                      date_str_to_time("1-Dezember-24", &u) == 0 && u == utc(2024, 12, 1) &&
                      date_str_to_time("1-dec-24", &v) == 0 && v == u; // catalogue names too
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
