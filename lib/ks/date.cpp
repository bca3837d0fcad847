// Dates and times: the clock, broken-down times, formatters and keywords.
#include "ks/date.h"

#include <atomic>
#include <climits>
#include <clocale>
#include <langinfo.h>
#include <locale.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include "date_private.h"
#include "ks/imsg.h"
#include "ks/ks_tls.h"
#include "ks/qvthread.h"
#include "ks/strutl.h"
#include "nt/nt_env.h"
#include "nt/nt_unix.h"

namespace {

// Turns times in seconds into text and keeps the clock, the default style and the date keywords
// that go with it. A formatter breaks the time down, picks the legacy or the ISO form through
// resolve_style and writes into its own buffer in the thread's record. Such a result lasts until
// the same thread calls the same formatter again; date_fmt_token_general returns heap memory
// instead. The clock can be replaced, the default style comes from the environment on first use,
// and the keywords are built once.
struct date_tls {
    char usage[1024];
    char long_dt[128];
    char short_dt[128];
    char short_date[32];
    char short_time[128];
    char ls[128];
    char token_dt[128];
    char token_date[128];
    char token_pname[128];
    char token_utc[128];
    char token_sdt[128];
    char numeric[128];
};
static_assert(sizeof(date_tls) <= sizeof(((ks_tls *)nullptr)->date.scratch),
              "date per-thread record fits its group");

// Views the scratch area of the thread block as a date_tls. The struct holds only char arrays, so
// it asks for no special alignment, and the assertion above keeps it within the area.
date_tls *tls()
{
    return reinterpret_cast<date_tls *>(ks_tls_get()->date.scratch);
}

// Null stands for the platform clock.
std::atomic<date_time_t (*)(void)> clock_routine{nullptr};

// style_mutex guards default_style. style_read tells whether the environment has been consulted,
// and is atomic so that it can be tested without the lock.
qvthread_mutex_t style_mutex = QVTHREAD_MUTEX_INITIALIZER;
std::atomic<int> style_read{0};
int default_style = DATE_STYLE_ISO;

qvthread_once_t keywords_once = QVTHREAD_ONCE_INIT;
date_keywords keywords;

void cat_copy(char *dst, size_t cap, int row)
{
    const char *t = imsg_catalog_text(_date_ks_msg_table_adr(), row);
    strutl_cpy_buf(dst, t ? t : "", cap);
}

// A name of the user's locale, upper-cased and stripped of blanks and tabs
// at both ends; empty when the locale has none.
void locale_copy(char *dst, size_t cap, locale_t loc, nl_item item)
{
    dst[0] = '\0';
    if (loc == (locale_t)0)
        return;
    const char *name = nl_langinfo_l(item, loc);
    if (!name || !*name)
        return;
    char upper[128];
    if (!strutl_cvt_case_string(name, 1, sizeof upper, upper))
        return;
    char *t = strutl_strip_whitespace(upper, 1, 1);
    if (strutl_cpy_buf(dst, t, cap) != 0)
        dst[0] = '\0'; // a cut name would never match
}

// Fills the table once, under date_get_keywords. A month's value is its greatest day number, with
// 29 for February so that leap days pass; a weekday's value counts from Sunday as 0. If newlocale
// fails, the locale names stay empty and the catalogue names are still filled in.
void build_keywords()
{
    static const int32_t month_days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The user's locale (from the environment) supplies its own names.
    locale_t loc = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "", (locale_t)0);
    for (int m = 0; m < 12; m++) {
        date_keyword &k = keywords.months[m];
        k.value = month_days[m];
        locale_copy(k.locale_long, sizeof k.locale_long, loc, (nl_item)(MON_1 + m));
        locale_copy(k.locale_short, sizeof k.locale_short, loc, (nl_item)(ABMON_1 + m));
        // Long and short names alternate from row 3 on: January has rows 3 and 4, December 3 + 22
        // = 25 and 26.
        cat_copy(k.cat_long, sizeof k.cat_long, 3 + 2 * m);
        cat_copy(k.cat_short, sizeof k.cat_short, 4 + 2 * m);
    }
    for (int d = 0; d < 7; d++) {
        date_keyword &k = keywords.weekdays[d];
        k.value = d;
        // The catalogue week starts on Monday while d starts on Sunday. Monday gets row 27,
        // Saturday 27 + 2 * 5 = 37, and Sunday follows at 39, each with its short name one row
        // later.
        int row = d == 0 ? 39 : 27 + 2 * (d - 1);
        locale_copy(k.locale_long, sizeof k.locale_long, loc, (nl_item)(DAY_1 + d));
        locale_copy(k.locale_short, sizeof k.locale_short, loc, (nl_item)(ABDAY_1 + d));
        cat_copy(k.cat_long, sizeof k.cat_long, row);
        cat_copy(k.cat_short, sizeof k.cat_short, row + 1);
    }
    keywords.relative[0].value = 0;
    cat_copy(keywords.relative[0].cat_long, sizeof keywords.relative[0].cat_long, 0);
    cat_copy(keywords.relative[0].cat_short, sizeof keywords.relative[0].cat_short, 2);
    keywords.relative[1].value = -1;
    cat_copy(keywords.relative[1].cat_long, sizeof keywords.relative[1].cat_long, 1);
    cat_copy(keywords.relative[1].cat_short, sizeof keywords.relative[1].cat_short, 45);
    cat_copy(keywords.date_sep, sizeof keywords.date_sep, 41);
    cat_copy(keywords.time_sep, sizeof keywords.time_sep, 42);
    cat_copy(keywords.date_time_sep, sizeof keywords.date_time_sep, 43);
    cat_copy(keywords.zone_word, sizeof keywords.zone_word, 48);
    cat_copy(keywords.now_word, sizeof keywords.now_word, 46);
    cat_copy(keywords.none_word, sizeof keywords.none_word, 47);
    if (loc != (locale_t)0)
        freelocale(loc);
}

// Any value other than the two known styles selects the process default. The formatters test only
// for DATE_STYLE_LEGACY, so whatever else comes back yields the ISO form.
int resolve_style(int style)
{
    return style == DATE_STYLE_LEGACY || style == DATE_STYLE_ISO ? style
                                                                 : date_fmt_get_default_date_style();
}

// Applies a strftime format; an empty or failed result leaves "".
void apply_strftime(char *out, size_t cap, const char *fmt, const struct tm *tm)
{
    // After a result of 0 the C library leaves the buffer contents unspecified, so the text is
    // emptied by hand.
    if (strftime(out, cap, fmt, tm) == 0)
        out[0] = '\0';
}

// Legacy form: template (its "%%" become strftime directives, its "%s"
// the separators), strftime, then every blank removed.
void legacy_form(char *out, size_t cap, const struct tm *tm, const char *tmpl, const char *a = "",
                 const char *b = "", const char *c = "")
{
    char fmt[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The first pass turns "%%d-%%b-%%y.%%H%s%%M%s%%S%s" with ":", ":" and "" into
    // "%d-%b-%y.%H:%M:%S"; strftime then gives, say, "05-Mar-24.14:07:09". Templates with fewer
    // "%s" ignore the surplus arguments. The inserted texts pass through strftime as well, so a
    // percent sign in them would act as a directive.
    snprintf(fmt, sizeof fmt, tmpl, a, b, c);
#pragma GCC diagnostic pop
    apply_strftime(out, cap, fmt, tm);
    // Compacts in place; w never gets ahead of r, so no unread character is overwritten.
    char *w = out;
    for (const char *r = out; *r; r++)
        if (*r != ' ')
            *w++ = *r;
    *w = '\0';
}

// Zone suffix of the ISO forms.
void iso_zone(char *out, size_t cap, const struct tm *tm, int utc, const char *offset_sep)
{
    // An offset of zero gives "Z", also for local time.
    long off = utc ? 0 : tm->tm_gmtoff;
    if (off == 0) {
        strutl_cpy_buf(out, "Z", cap);
        return;
    }
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first, because division and remainder would otherwise give negative
    // parts. An offset of -12600 becomes 12600, then 3 hours and 1800 / 60 = 30 minutes: "-03:30",
    // or "-0330" with an empty separator.
    long a = off < 0 ? -off : off;
    int hours = (int)((a / 3600) % 100), minutes = (int)((a % 3600) / 60);
    snprintf(out, cap, "%c%02d%s%02d", sign, hours, offset_sep, minutes);
}

// The year in 64 bits: the C library's largest year number plus 1900
// does not fit an int.
long long full_year(const struct tm *tm)
{
    return (long long)tm->tm_year + 1900;
}

// The separator applies to the time only: ":" gives "2024-03-05T14:07:09" and "" gives
// "2024-03-05T140709", each followed by the zone. The hyphens of the date stay in both.
void iso_date_time(char *out, size_t cap, const struct tm *tm, const char *sep, const char *zone)
{
    snprintf(out, cap, "%04lld-%02d-%02dT%02d%s%02d%s%02d%s", full_year(tm), tm->tm_mon + 1,
             tm->tm_mday, tm->tm_hour, sep, tm->tm_min, sep, tm->tm_sec, zone);
}

void iso_date(char *out, size_t cap, const struct tm *tm)
{
    snprintf(out, cap, "%04lld-%02d-%02d", full_year(tm), tm->tm_mon + 1, tm->tm_mday);
}

// The broken-down time; false when the C library cannot represent its
// year, so that no formatter prints a made-up date.
bool broken_down(date_time_t time, bool utc, struct tm *out)
{
    time_t t = (time_t)time;
    if (utc)
        return gmtime_r(&t, out) != nullptr;
    // POSIX does not require localtime_r to read the TZ setting, so this call makes sure the
    // current zone is used.
    tzset();
    return localtime_r(&t, out) != nullptr;
}

// A time after one year ago and not in the future gets the short forms.
bool is_recent(date_time_t t)
{
    // The clock is read once, so both limits refer to the same moment.
    date_time_t now = date_now();
    return t > date_one_year_ago(now) && t <= now;
}

// The three "%s" stand after the hour, the minute and the second; the last takes the zone word or
// an empty text.
const char *const legacy_date_time = "%%d-%%b-%%y.%%H%s%%M%s%%S%s";

} // namespace

// Callers read the table without a lock, which works because nothing writes to it after the one
// build.
const date_keywords *date_get_keywords()
{
    qvthread_once(&keywords_once, build_keywords);
    return &keywords;
}

extern "C" {

date_time_t date_now(void)
{
    // The pointer is loaded once, so a concurrent date_set_clock cannot turn it null between the
    // test and the call.
    date_time_t (*c)(void) = clock_routine.load();
    return c ? c() : unix_nt_time(nullptr);
}

// Passing null brings the platform clock back. The routine serves date_now and what builds on it,
// such as is_recent; date_get_timeval does not consult it.
void date_set_clock(date_time_t (*clock)(void))
{
    clock_routine.store(clock);
}

void date_get_timeval(ks_timeval_t *out)
{
    struct timeval tv;
    int64_t sec, usec;
    // Up to one surplus second in the microseconds is accepted and carried: 100 s and 1250000 us
    // become 101 s and 250000 us. Other values, or a failed call, fall back to whole seconds.
    if (unix_nt_gettimeofday(&tv, nullptr) == 0 && tv.tv_usec >= 0 && tv.tv_usec < 2000000) {
        sec = tv.tv_sec;
        usec = tv.tv_usec;
        if (usec >= 1000000) {
            sec += 1;
            usec -= 1000000;
        }
    } else {
        sec = unix_nt_time(nullptr);
        usec = 0;
    }
    // The record holds 32-bit seconds.
    out->tv_sec = (int32_t)(sec > INT32_MAX ? INT32_MAX : sec < INT32_MIN ? INT32_MIN : sec);
    out->tv_usec = (int32_t)usec;
}

// A null time means now. If the time cannot be broken down, the struct is zeroed, so the caller
// gets out back in either case.
struct tm *date_get_localtime(const date_time_t *time, struct tm *out)
{
    if (!broken_down(time ? *time : date_now(), false, out))
        memset(out, 0, sizeof *out);
    return out;
}

struct tm *date_get_gmtime(const date_time_t *time, struct tm *out)
{
    if (!broken_down(time ? *time : date_now(), true, out))
        memset(out, 0, sizeof *out);
    return out;
}

date_time_t date_one_year_ago(date_time_t time)
{
    struct tm tm;
    date_get_localtime(&time, &tm);
    int y = tm.tm_year, m = tm.tm_mon;
    // tm_year counts from 1900. For 10 June 2024 it is 124, which divides by 4, and month 5 is
    // past 2, so 366 days lead to 10 June 2023. For 10 June 2025 the remainder is 1 but the month
    // is too late, so 365 days lead to 10 June 2024.
    bool crosses = (y % 4 == 0 && m >= 3) || (y % 4 == 1 && m <= 2);
    date_time_t span = (crosses ? 366 : 365) * (date_time_t)86400;
    // the earliest times have no year before them: the earliest time stands
    return time < INT64_MIN + span ? INT64_MIN : time - span;
}

// The first caller reads the environment. Only the exact value "0" selects the legacy style; an
// unset or different value means ISO.
int date_fmt_get_default_date_style(void)
{
    if (!style_read.load(std::memory_order_acquire)) {
        qvthread_mutex_lock(&style_mutex);
        // Another thread may have finished the read while this one waited for the lock, hence the
        // second test. The release store below pairs with the acquire load above.
        if (!style_read.load(std::memory_order_relaxed)) {
            char buf[64];
            if (nt_getenv("QVEL_ISO_DATE_FMT", buf, sizeof buf, nullptr) && strcmp(buf, "0") == 0)
                default_style = DATE_STYLE_LEGACY;
            else
                default_style = DATE_STYLE_ISO;
            style_read.store(1, std::memory_order_release);
        }
        qvthread_mutex_unlock(&style_mutex);
    }
    // default_style is a plain int that date_fmt_set_default_style may change at any time, so it
    // is read under the lock too.
    qvthread_mutex_lock(&style_mutex);
    int s = default_style;
    qvthread_mutex_unlock(&style_mutex);
    return s;
}

int date_fmt_set_default_style(int style)
{
    // This call makes sure the environment has been read, since a later first read would overwrite
    // the style set here. It stands before the lock because it takes the same mutex.
    int prev = date_fmt_get_default_date_style();
    qvthread_mutex_lock(&style_mutex);
    default_style = style;
    qvthread_mutex_unlock(&style_mutex);
    return prev;
}

const char *date_usage_date_time(void)
{
    char *buf = tls()->usage;
    const char *t = imsg_catalog_text(_date_ks_msg_table_adr(), 44);
    strutl_cpy_buf(buf, t ? t : "", sizeof tls()->usage);
    return buf;
}

/* ------------------------------------------------------ strftime formats */

const char *date_fmt_long_date_time(date_time_t time)
{
    struct tm tm;
    // The strftime formatters answer a time that cannot be broken down with an empty text, while
    // the token formatters with a style argument return a null pointer.
    if (!broken_down(time, false, &tm)) {
        tls()->long_dt[0] = '\0';
        return tls()->long_dt;
    }
    // The long date and time of the platform's locale.
    apply_strftime(tls()->long_dt, sizeof tls()->long_dt, "%A, %B %d, %Y %H:%M:%S", &tm);
    return tls()->long_dt;
}

const char *date_fmt_short_date_time(date_time_t time)
{
    struct tm tm;
    if (!broken_down(time, false, &tm)) {
        tls()->short_dt[0] = '\0';
        return tls()->short_dt;
    }
    // %x and %X follow the locale the process has set, which is the "C" locale until setlocale is
    // called.
    apply_strftime(tls()->short_dt, sizeof tls()->short_dt, "%x %X", &tm);
    return tls()->short_dt;
}

const char *date_fmt_short_date(date_time_t time)
{
    struct tm tm;
    if (!broken_down(time, false, &tm)) {
        tls()->short_date[0] = '\0';
        return tls()->short_date;
    }
    apply_strftime(tls()->short_date, sizeof tls()->short_date, "%x", &tm);
    return tls()->short_date;
}

const char *date_fmt_short_time(date_time_t time)
{
    struct tm tm;
    if (!broken_down(time, false, &tm)) {
        tls()->short_time[0] = '\0';
        return tls()->short_time;
    }
    apply_strftime(tls()->short_time, sizeof tls()->short_time, "%H:%M:%S", &tm);
    return tls()->short_time;
}

const char *date_fmt_ls_date_time(date_time_t time)
{
    struct tm tm;
    if (!broken_down(time, false, &tm)) {
        tls()->ls[0] = '\0';
        return tls()->ls;
    }
    // Recent times show the clock, others the year. The double blank makes both equally wide: "Mar
    // 05 14:07" and "Mar 05  2024" have 12 characters each.
    apply_strftime(tls()->ls, sizeof tls()->ls, is_recent(time) ? "%b %d %H:%M" : "%b %d  %Y",
                   &tm);
    return tls()->ls;
}

/* ------------------------------------------------------ styled formatters */

const char *date_fmt_token_date_time(date_time_t time, int style)
{
    struct tm tm;
    // Negative times are refused before any conversion, so callers must expect a null pointer.
    if (time < 0 || !broken_down(time, false, &tm))
        return nullptr;
    char *out = tls()->token_dt;
    size_t cap = sizeof tls()->token_dt;
    if (resolve_style(style) == DATE_STYLE_LEGACY) {
        legacy_form(out, cap, &tm, legacy_date_time, ":", ":", "");
    } else {
        char zone[16];
        iso_zone(zone, sizeof zone, &tm, 0, ":");
        iso_date_time(out, cap, &tm, ":", zone);
    }
    return out;
}

const char *date_fmt_token_date(date_time_t time, int style)
{
    struct tm tm;
    if (time < 0 || !broken_down(time, false, &tm))
        return nullptr;
    char *out = tls()->token_date;
    size_t cap = sizeof tls()->token_date;
    if (resolve_style(style) == DATE_STYLE_LEGACY)
        legacy_form(out, cap, &tm, "%%d-%%b-%%y");
    else
        iso_date(out, cap, &tm);
    return out;
}

const char *date_fmt_token_date_time_pname(date_time_t time, int style)
{
    struct tm tm;
    if (time < 0 || !broken_down(time, false, &tm))
        return nullptr;
    char *out = tls()->token_pname;
    size_t cap = sizeof tls()->token_pname;
    if (resolve_style(style) == DATE_STYLE_LEGACY) {
        legacy_form(out, cap, &tm, legacy_date_time, ".", ".", "");
    } else {
        char zone[16];
        iso_zone(zone, sizeof zone, &tm, 0, "");
        iso_date_time(out, cap, &tm, "", zone);
    }
    return out;
}

const char *date_fmt_token_utc(date_time_t time, int style)
{
    struct tm tm;
    // The time is broken down as UTC, so the suffix is fixed: "UTC" in the legacy style, "Z" in
    // the ISO style.
    if (time < 0 || !broken_down(time, true, &tm))
        return nullptr;
    char *out = tls()->token_utc;
    size_t cap = sizeof tls()->token_utc;
    if (resolve_style(style) == DATE_STYLE_LEGACY)
        legacy_form(out, cap, &tm, legacy_date_time, ":", ":", "UTC");
    else
        iso_date_time(out, cap, &tm, ":", "Z");
    return out;
}

const char *date_fmt_token_short_date_time(date_time_t time, int style)
{
    struct tm tm;
    if (time < 0 || !broken_down(time, false, &tm))
        return nullptr;
    char *out = tls()->token_sdt;
    size_t cap = sizeof tls()->token_sdt;
    bool recent = is_recent(time);
    // A recent time drops the year and keeps the clock, as in "05-Mar.14:07" or "--03-05T14:07".
    // Any other keeps only the date, and the legacy form then shows four year digits.
    if (resolve_style(style) == DATE_STYLE_LEGACY) {
        if (recent)
            legacy_form(out, cap, &tm, "%%d-%%b.%%H%s%%M%s", ":", "");
        else
            legacy_form(out, cap, &tm, "%%d-%%b-%%Y");
    } else {
        if (recent)
            snprintf(out, cap, "--%02d-%02dT%02d%s%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, ":",
                     tm.tm_min);
        else
            iso_date(out, cap, &tm);
    }
    return out;
}

// Variant 1 gives the date, 2 the short form, 3 microseconds in the ISO style, and other values
// the full date and time. The legacy style has no microseconds and treats 3 as the full form. The
// result comes from malloc and the caller frees it; a null pointer means a negative or
// unrepresentable time, or no memory.
char *date_fmt_token_general(date_time_t time, int variant, int style, long microseconds, int utc,
                             int for_pname)
{
    struct tm tm;
    if (time < 0 || !broken_down(time, utc != 0, &tm))
        return nullptr;
    char out[160];
    if (resolve_style(style) == DATE_STYLE_LEGACY) {
        const char *sep = for_pname ? "." : ":";
        const char *zone = utc ? "UTC" : "";
        if (variant == 1)
            legacy_form(out, sizeof out, &tm, "%%d-%%b-%%y");
        else if (variant == 2)
            legacy_form(out, sizeof out, &tm, is_recent(time) ? "%%d-%%b.%%H%s%%M%s" : "%%d-%%b-%%Y",
                        sep, zone);
        else
            legacy_form(out, sizeof out, &tm, legacy_date_time, sep, sep, zone);
    } else {
        const char *sep = for_pname ? "" : ":";
        char zone[16];
        if (utc)
            strutl_cpy_buf(zone, "Z", sizeof zone);
        else
            iso_zone(zone, sizeof zone, &tm, 0, for_pname ? "" : ":");
        if (variant == 1) {
            iso_date(out, sizeof out, &tm);
        } else if (variant == 2) {
            if (is_recent(time))
                snprintf(out, sizeof out, "--%02d-%02dT%02d%s%02d", tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, sep, tm.tm_min);
            else
                iso_date(out, sizeof out, &tm);
        } else if (variant == 3) {
            // Clamping keeps the fraction at six digits: -5 prints as 000000 and 1500000 as
            // 999999.
            long us = microseconds < 0 ? 0 : microseconds > 999999 ? 999999 : microseconds;
            snprintf(out, sizeof out, "%04lld-%02d-%02dT%02d%s%02d%s%02d.%06ld%s", full_year(&tm),
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, sep, tm.tm_min, sep, tm.tm_sec, us,
                     zone);
        } else {
            iso_date_time(out, sizeof out, &tm, sep, zone);
        }
    }
    size_t n = strlen(out) + 1;
    char *r = (char *)malloc(n);
    if (r)
        memcpy(r, out, n);
    return r;
}

const char *date_fmt_token_numeric(int kind, date_time_t time)
{
    const date_keywords *kw = date_get_keywords();
    char *out = tls()->numeric;
    size_t cap = sizeof tls()->numeric;
    out[0] = '\0';
    // These kinds print the low 32 bits of the time, in decimal or hexadecimal, and need no
    // broken-down time. 4294967296 therefore prints as 0, and -1 in decimal as 4294967295.
    if (kind == 6 || kind == 7) {
        const char *s = strutl_u32tostr((uint32_t)(time & 0xFFFFFFFF), kind == 6 ? 10 : 16, -1);
        strutl_cpy_buf(out, s ? s : "", cap);
        return out;
    }
    const char *tmpl;
    switch (kind) {
    case 0: tmpl = "%%y%%m%%d%s%%H%%M%%S"; break;
    case 1: tmpl = "%%Y%%m%%d%s%%H%%M%%S"; break;
    case 2: tmpl = "%%y%%m%%d%s%%H%%M"; break;
    case 3: tmpl = "%%Y%%m%%d%s%%H%%M"; break;
    case 4: tmpl = "%%y%%m%%d"; break;
    case 5: tmpl = "%%Y%%m%%d"; break;
    case 8: tmpl = "%%y%%m%%d%s%%H%s%%M"; break;
    default: return out; // not a numeric kind: empty text
    }
    struct tm tm;
    if (!broken_down(time, false, &tm))
        return out;
    char fmt[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Templates without "%s" ignore the separators. For kind 8, separators "." and ":" would give
    // "%y%m%d.%H:%M" and then, say, "240305.14:07".
    snprintf(fmt, sizeof fmt, tmpl, kw->date_time_sep, kw->time_sep);
#pragma GCC diagnostic pop
    apply_strftime(out, cap, fmt, &tm);
    return out;
}

} // extern "C"
