// Date readers: the legacy grammar, ISO 8601 and the numeric forms.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "date_private.h"
#include "ks/date.h"
#include "ks/strutl.h"

namespace {

/* ------------------------------------------------------------ helpers */

// A whole decimal token (no trailing characters, no blanks).
bool whole_number(const char *s, size_t n, long *out)
{
    // At most 18 characters plus the terminator fit buf, and 18 decimal digits stay inside a
    // signed 64-bit value.
    if (n == 0 || n > 18)
        return false;
    char buf[24];
    memcpy(buf, s, n);
    buf[n] = '\0';
    // A sign is not filtered out here, so callers check the lower bound or the first digit
    // themselves.
    if (isspace((unsigned char)buf[0]))
        return false;
    return strutl_strtol(buf, 10, out) == 0;
}

// The second argument is the keyword. An empty keyword matches nothing, so a blank vocabulary
// entry cannot claim an empty token.
bool eq(const char *a, const char *b)
{
    return b[0] != '\0' && strcmp(a, b) == 0;
}

// Local time of fields; -1 when the conversion fails.
date_time_t local_fields(struct tm *tm, int isdst)
{
    // Zero reads the fields as standard time, and -1 lets the C library decide whether daylight
    // saving applies. mktime also normalises fields outside their range, which the callers rely on
    // for day arithmetic such as day 0 or day 35.
    tm->tm_isdst = isdst;
    tzset();
    errno = 0;
    time_t t = mktime(tm);
    if (t == (time_t)-1 && errno != 0)
        return -1;
    return (date_time_t)t;
}

/* ------------------------------------------------------ legacy grammar */

struct legacy_time {
    // The zero defaults matter: a date given without a time keeps them and so means midnight.
    long hour = 0, minute = 0, second = 0;
    bool zone = false;
    long offset = 0; // seconds east of UTC
};

// Takes the text after the zone word. Nothing there means offset zero, and a missing sign counts
// as east. "-05:30" gives sign -1, h 5 and m 30, so -(18000 + 1800) = -19800 seconds.
bool parse_zone_offset(const char *s, long *offset)
{
    *offset = 0;
    if (*s == '\0')
        return true;
    int sign = 1;
    if (*s == '+' || *s == '-') {
        sign = *s == '-' ? -1 : 1;
        s++;
    }
    const char *colon = strchr(s, ':');
    size_t hn = colon ? (size_t)(colon - s) : strlen(s);
    long h, m = 0;
    // Testing the first character for a digit keeps a second sign, as in "+-5", from reaching
    // whole_number.
    if (hn < 1 || hn > 2 || !isdigit((unsigned char)s[0]) || !whole_number(s, hn, &h) || h > 23)
        return false;
    if (colon) {
        const char *ms = colon + 1;
        if (strlen(ms) != 2 || !isdigit((unsigned char)ms[0]) || !whole_number(ms, 2, &m) ||
            m > 59)
            return false;
    }
    *offset = sign * (h * 3600 + m * 60);
    return true;
}

// Cuts the text at the separators and the zone word, then has whole_number check each piece. With
// ":" and "UTC", "9:05:30UTC+2" gives hour 9, minute 5, second 30 and offset 7200. Fields may
// already be set in t when it returns false, so t is usable only on success.
bool parse_legacy_time(const char *s, const date_keywords *kw, legacy_time *t)
{
    const char *tsep = kw->time_sep;
    size_t tl = strlen(tsep);
    const char *c1 = strstr(s, tsep);
    // strstr finds an empty separator at the very start, so the length has to be tested as well.
    // An hour without a separator is refused.
    if (!c1 || tl == 0)
        return false;
    if (!whole_number(s, (size_t)(c1 - s), &t->hour) || t->hour < 0 || t->hour > 23)
        return false;
    const char *mstart = c1 + tl;
    const char *c2 = strstr(mstart, tsep);
    const char *zw = kw->zone_word[0] ? strstr(mstart, kw->zone_word) : nullptr;
    const char *zone_at = nullptr;
    // A separator behind the zone word belongs to the offset, as in "10:15UTC+02:00". Seconds are
    // therefore read only when the second separator comes before the zone word.
    if (zw && (!c2 || zw < c2)) {
        if (!whole_number(mstart, (size_t)(zw - mstart), &t->minute))
            return false;
        zone_at = zw;
    } else if (c2) {
        if (!whole_number(mstart, (size_t)(c2 - mstart), &t->minute))
            return false;
        const char *sstart = c2 + tl;
        const char *zw2 = kw->zone_word[0] ? strstr(sstart, kw->zone_word) : nullptr;
        size_t sn = zw2 ? (size_t)(zw2 - sstart) : strlen(sstart);
        if (!whole_number(sstart, sn, &t->second) || t->second < 0 || t->second > 59)
            return false;
        zone_at = zw2;
    } else {
        if (!whole_number(mstart, strlen(mstart), &t->minute))
            return false;
    }
    // One check serves all three branches above, each of which has filled in the minute.
    if (t->minute < 0 || t->minute > 59)
        return false;
    if (zone_at) {
        t->zone = true;
        if (!parse_zone_offset(zone_at + strlen(kw->zone_word), &t->offset))
            return false;
    }
    return true;
}

// Returns the month from 0, or -1 for no match. Locale names are tried for all twelve months
// before any catalogue name, so a word that is in both vocabularies takes its locale meaning.
int find_month(const char *word, const date_keywords *kw)
{
    for (int m = 0; m < 12; m++)
        if (eq(word, kw->months[m].locale_long) || eq(word, kw->months[m].locale_short))
            return m;
    for (int m = 0; m < 12; m++)
        if (eq(word, kw->months[m].cat_long) || eq(word, kw->months[m].cat_short))
            return m;
    return -1;
}

// Returns 0 on success and 1 on failure, and writes *out only on success. The order of tests
// matters: the whole-word keywords come first, then the split into date and time, then the date
// itself, whose missing parts are filled from the current local time.
int legacy_parse(const char *text, int direction, date_time_t *out)
{
    if (!text || !*text)
        return 1;
    const date_keywords *kw = date_get_keywords();
    char buf[1024];
    // The splitting below writes terminators into the string, so it works on this case-converted
    // copy and leaves the caller's text alone.
    if (!strutl_cvt_case_string(text, 1, sizeof buf, buf))
        return 1;
    char *word = buf;
    while (*word && isspace((unsigned char)*word))
        word++;
    char *end = word;
    while (*end && !isspace((unsigned char)*end))
        end++;
    // Blanks around the word are dropped, but anything else after a blank fails the parse.
    for (char *p = end; *p; p++)
        if (!isspace((unsigned char)*p))
            return 1;
    *end = '\0';
    if (*word == '\0')
        return 1;
    if (eq(word, kw->none_word)) {
        *out = 0;
        return 0;
    }
    if (eq(word, kw->now_word)) {
        *out = date_now();
        return 0;
    }

    // The clock is read once, and both base and the zone correction further down use this value,
    // so they describe the same instant.
    date_time_t now = date_now();
    struct tm base;
    date_get_localtime(&now, &base);

    // Split into date and time.
    char *date_part = word, *time_part = nullptr;
    const char *dts = kw->date_time_sep;
    char *split = dts[0] ? strstr(word, dts) : nullptr;
    // A dot may also separate the parts of the date. In "1.MAY.10:30" the first dot stands between
    // day and month, so the split moves to the second one and leaves "1.MAY" and "10:30".
    if (split && strcmp(dts, ".") == 0) {
        char *second = strchr(split + 1, '.');
        if (second)
            split = second;
    }
    if (split) {
        *split = '\0';
        time_part = split + strlen(dts);
    } else if (kw->time_sep[0] && strstr(word, kw->time_sep)) {
        date_part = nullptr;
        time_part = word;
    }

    legacy_time lt;
    if (time_part && !parse_legacy_time(time_part, kw, &lt))
        return 1;

    struct tm tm = base;
    bool relative = false;
    if (date_part) {
        // A separator with no date before it, as in ".10:30", is an error and does not mean today.
        if (*date_part == '\0')
            return 1;
        const char *ds = kw->date_sep;
        // A date separator selects the day-month[-year] form; without one the word must be a
        // relative day or a weekday.
        char *d1 = ds[0] ? strstr(date_part, ds) : nullptr;
        if (d1) {
            *d1 = '\0';
            char *month_word = d1 + strlen(ds);
            char *year_word = nullptr;
            char *d2 = strstr(month_word, ds);
            if (d2) {
                *d2 = '\0';
                year_word = d2 + strlen(ds);
            }
            int month = find_month(month_word, kw);
            if (month < 0)
                return 1;
            long day;
            // The month has to be found first, because its table value is the upper limit for the
            // day.
            if (!whole_number(date_part, strlen(date_part), &day) || day < 1 ||
                day > kw->months[month].value)
                return 1;
            int year;
            if (year_word) {
                long y;
                // A year beyond the broken-down time's range must not wrap
                // into an ordinary one.
                if (!whole_number(year_word, strlen(year_word), &y) || y < 0 ||
                    (y >= 100 && y <= 1968) || y > (long)INT_MAX - 1900)
                    return 1;
                // Two-digit years turn at 69: 68 becomes 2068 and 69 becomes 1969. Larger values
                // are full years, and the test above has already refused 100 to 1968.
                year = (int)(y <= 68 ? 2000 + y : y <= 99 ? 1900 + y : y);
            } else {
                year = base.tm_year + 1900;
                int bm = base.tm_mon, bd = base.tm_mday;
                // Without a year the direction picks one. If today is 10 March, "24-DEC" means
                // last December for the past and this December for the future. Today's own date
                // stays in the current year either way, and other directions keep the current
                // year.
                if (direction == DATE_DIRECTION_PAST) {
                    if (bm < month || (bm == month && bd < day))
                        year--;
                } else if (direction == DATE_DIRECTION_FUTURE) {
                    if (bm > month || (bm == month && bd > day))
                        year++;
                }
            }
            // This has to wait until the year is known. Without it mktime would quietly turn 29
            // February 2023 into 1 March.
            if (month == 1 && day == 29 && year % 4 != 0)
                return 1;
            tm.tm_year = year - 1900;
            tm.tm_mon = month;
            tm.tm_mday = (int)day;
        } else {
            int found = 0;
            for (int r = 0; r < 2 && !found; r++) {
                if (eq(date_part, kw->relative[r].cat_long) ||
                    eq(date_part, kw->relative[r].cat_short)) {
                    // The sum may fall outside the month; mktime in local_fields carries it into
                    // the neighbouring month or year.
                    tm.tm_mday += kw->relative[r].value;
                    found = 1;
                }
            }
            if (!found) {
                // The weekday index is compared with tm_wday, so entry 0 of the table has to be
                // Sunday. Locale names again win over catalogue names.
                int w = -1;
                for (int d = 0; d < 7 && w < 0; d++)
                    if (eq(date_part, kw->weekdays[d].locale_long) ||
                        eq(date_part, kw->weekdays[d].locale_short))
                        w = d;
                for (int d = 0; d < 7 && w < 0; d++)
                    if (eq(date_part, kw->weekdays[d].cat_long) ||
                        eq(date_part, kw->weekdays[d].cat_short))
                        w = d;
                if (w < 0)
                    return 1;
                // On a Wednesday (3), "FRIDAY" (5) gives 2, which is kept for the future and
                // becomes -5 otherwise. Today's own weekday gives 0 and means today. Every
                // direction other than the future is handled as the past.
                int diff = w - base.tm_wday;
                if (diff != 0) {
                    if (direction == DATE_DIRECTION_FUTURE) {
                        if (diff < 1)
                            diff += 7;
                    } else if (diff > 0) {
                        diff -= 7;
                    }
                }
                tm.tm_mday += diff;
            }
            relative = true;
        }
    }
    (void)relative;
    tm.tm_hour = (int)lt.hour;
    tm.tm_min = (int)lt.minute;
    tm.tm_sec = (int)lt.second;

    date_time_t r;
    if (lt.zone) {
        // Wall-clock time of a zone at the given offset from UTC.
        date_time_t conv = local_fields(&tm, 0);
        // The current UTC fields, read as local standard time, show how far that reading is off.
        // One hour east of UTC, gconv - now is -3600, and subtracting it cancels the same shift in
        // conv. "12:00UTC+2" thus ends up as 10:00 UTC.
        struct tm gnow;
        date_get_gmtime(&now, &gnow);
        date_time_t gconv = local_fields(&gnow, 0);
        if (conv == -1 || gconv == -1)
            return 1;
        r = conv - lt.offset - (gconv - now);
    } else {
        r = local_fields(&tm, -1);
    }
    // This catches a failed conversion as well as times before the epoch.
    if (r < 0)
        return 1;
    *out = r;
    return 0;
}

/* -------------------------------------------------------------- ISO 8601 */

struct iso_fields {
    // -1 means the field was not given. The range checks and the completion in iso_parse depend on
    // that mark, so it must stay distinct from every valid value. yoc is the year within its
    // century.
    int century = -1, yoc = -1, doy = -1, month = -1, mday = -1, week = -1, wday = -1;
    int hour = -1, minute = -1, second = -1, usec = -1;
    char zone = 0; // 0, 'Z', '+', '-'
    int zone_h = -1, zone_m = -1;
};

// digits and hyphens only look ahead, while take moves the position. The parsers build a second
// cursor past a separator to check what follows before they commit to reading it.
struct cursor {
    const char *p;
    size_t digits() const
    {
        size_t n = 0;
        while (isdigit((unsigned char)p[n]))
            n++;
        return n;
    }
    int take(size_t n) // n digits as a number (caller checked they are digits)
    {
        int v = 0;
        for (size_t i = 0; i < n; i++)
            v = v * 10 + (p[i] - '0');
        p += n;
        return v;
    }
    size_t hyphens() const
    {
        size_t n = 0;
        while (p[n] == '-')
            n++;
        return n;
    }
};

// Optional week and weekday after "W": ww[-D], wwD, or -D.
bool iso_week(cursor &c, iso_fields &f)
{
    if (*c.p != 'W')
        return false;
    c.p++;
    // The weekday-only form "W-3" sets wday and leaves week at -1. iso_parse refuses any text that
    // sets week, so this is the form that can still succeed.
    if (c.p[0] == '-' && isdigit((unsigned char)c.p[1]) && !isdigit((unsigned char)c.p[2])) {
        c.p++;
        f.wday = c.take(1);
        return true;
    }
    if (c.digits() < 2)
        return false;
    f.week = c.take(2);
    if (c.p[0] == '-' && isdigit((unsigned char)c.p[1])) {
        c.p++;
        f.wday = c.take(1);
    } else if (c.digits() == 1) {
        f.wday = c.take(1);
    }
    return true;
}

// After a year: -MM[-DD], -DDD, -Www[-D] or Www[D].
bool iso_after_year(cursor &c, iso_fields &f, bool allow_month_day)
{
    // The year is already consumed here, and finding nothing recognisable after it counts as
    // success; the caller deals with what remains. Three digits after the hyphen are a day of the
    // year, two are a month.
    if (*c.p == 'W')
        return iso_week(c, f);
    if (*c.p != '-')
        return true;
    if (c.p[1] == 'W') {
        c.p++;
        return iso_week(c, f);
    }
    c.p++;
    size_t n = c.digits();
    if (n == 3) {
        f.doy = c.take(3);
        return true;
    }
    if (n == 2 && allow_month_day) {
        f.month = c.take(2);
        if (c.p[0] == '-' && c.digits() == 0) {
            // Look past the hyphen first. Unless two digits follow, it stays unread, and iso_parse
            // then fails on the leftover text.
            cursor d{c.p + 1};
            if (d.digits() == 2) {
                c.p++;
                f.mday = c.take(2);
            }
        }
        return true;
    }
    return false;
}

bool iso_date(cursor &c, iso_fields &f)
{
    size_t h = c.hyphens();
    cursor d{c.p + h};
    size_t n = d.digits();
    c.p = d.p;
    // The key joins both counts: "--0315" has two hyphens and four digits, so 24. Ten plain digits
    // also give 10, the key of "-W", but iso_week refuses them because no 'W' is there.
    switch (h * 10 + n) {
    case 2: // YY: a century, or the year of century when more follows
        // "19" alone is a century and sets only that field, whereas "24-03" is year 24 of a
        // century chosen later, followed by month 3.
        if (*(c.p + 2) == '\0' || *(c.p + 2) == 'T' || *(c.p + 2) == 't') {
            f.century = c.take(2);
            return true;
        }
        f.yoc = c.take(2);
        return iso_after_year(c, f, true);
    case 12:
        f.yoc = c.take(2);
        return iso_after_year(c, f, true);
    case 22:
        f.month = c.take(2);
        if (c.p[0] == '-') {
            cursor e{c.p + 1};
            if (e.digits() != 2)
                return false;
            c.p++;
            f.mday = c.take(2);
        }
        return true;
    case 32: f.mday = c.take(2); return true;
    case 13: f.doy = c.take(3); return true;
    // A four-digit year is stored in two halves, so 2024 becomes century 20 and yoc 24, the same
    // fields the short forms fill.
    case 4: {
        int y = c.take(4);
        f.century = y / 100;
        f.yoc = y % 100;
        return iso_after_year(c, f, true);
    }
    case 14:
        f.yoc = c.take(2);
        f.month = c.take(2);
        return true;
    case 24:
        f.month = c.take(2);
        f.mday = c.take(2);
        return true;
    // With no hyphens the digit count alone decides: five are YYDDD, six YYMMDD, seven YYYYDDD and
    // eight YYYYMMDD.
    case 5:
        f.yoc = c.take(2);
        f.doy = c.take(3);
        return true;
    case 6:
        f.yoc = c.take(2);
        f.month = c.take(2);
        f.mday = c.take(2);
        return true;
    case 7: {
        int y = c.take(4);
        f.century = y / 100;
        f.yoc = y % 100;
        f.doy = c.take(3);
        return true;
    }
    case 8: {
        int y = c.take(4);
        f.century = y / 100;
        f.yoc = y % 100;
        f.month = c.take(2);
        f.mday = c.take(2);
        return true;
    }
    case 10: // -W
        return iso_week(c, f);
    default: return false;
    }
}

// A missing fraction is fine, but one that is present needs exactly six digits. The value is
// range-checked later and does not change the resulting time.
bool iso_micro(cursor &c, iso_fields &f)
{
    if (*c.p != '.')
        return true;
    c.p++;
    if (c.digits() != 6)
        return false;
    f.usec = c.take(6);
    return true;
}

// Leading hyphens stand for omitted higher units: none starts at the hour, one at the minute, two
// at the second. "-3015" is minute 30, second 15, and iso_parse takes the hour from its reference
// time. A fraction is read only after seconds that follow a colon.
bool iso_time(cursor &c, iso_fields &f)
{
    size_t h = c.hyphens();
    c.p += h;
    size_t n = c.digits();
    if (h == 0) {
        if (n == 6) {
            f.hour = c.take(2);
            f.minute = c.take(2);
            f.second = c.take(2);
        } else if (n == 4) {
            f.hour = c.take(2);
            f.minute = c.take(2);
        } else if (n == 2) {
            f.hour = c.take(2);
            if (*c.p == ':') {
                cursor m{c.p + 1};
                if (m.digits() != 2)
                    return false;
                c.p++;
                f.minute = c.take(2);
                if (*c.p == ':') {
                    cursor s{c.p + 1};
                    if (s.digits() != 2)
                        return false;
                    c.p++;
                    f.second = c.take(2);
                    if (!iso_micro(c, f))
                        return false;
                }
            }
        } else {
            return false;
        }
    } else if (h == 1) {
        if (n == 4) {
            f.minute = c.take(2);
            f.second = c.take(2);
        } else if (n == 2) {
            f.minute = c.take(2);
            if (*c.p == ':') {
                cursor s{c.p + 1};
                if (s.digits() != 2)
                    return false;
                c.p++;
                f.second = c.take(2);
                if (!iso_micro(c, f))
                    return false;
            }
        } else {
            return false;
        }
    } else if (h == 2) {
        if (n != 2)
            return false;
        f.second = c.take(2);
    } else {
        return false;
    }
    // Zone
    if (*c.p == 'Z' || *c.p == 'z') {
        f.zone = 'Z';
        c.p++;
    } else if (*c.p == '+' || *c.p == '-') {
        // The sign is kept as the zone mark. "+0530" and "+05:30" both give 5 and 30, while "+05"
        // leaves zone_m at -1, which later counts as zero minutes.
        f.zone = *c.p++;
        if (c.digits() == 4) {
            f.zone_h = c.take(2);
            f.zone_m = c.take(2);
        } else if (c.digits() == 2) {
            f.zone_h = c.take(2);
            if (*c.p == ':') {
                cursor m{c.p + 1};
                if (m.digits() != 2)
                    return false;
                c.p++;
                f.zone_m = c.take(2);
            }
        } else {
            return false;
        }
    }
    return true;
}

// A field that was not given passes, so the range checks can run over all fields before any are
// completed.
bool in(int v, int lo, int hi)
{
    return v == -1 || (v >= lo && v <= hi);
}

int iso_weekday_of(const struct tm &tm) // 1 Monday .. 7 Sunday
{
    return tm.tm_wday == 0 ? 7 : tm.tm_wday;
}

// Reads the fields, checks them, completes the missing ones from a reference time and converts.
// Higher units come from the reference and the direction, lower ones fall back to their start
// values, so the completion steps must keep their order. Returns 0 on success and 1 on failure,
// with *out written only on success.
int iso_parse(const char *text, int direction, date_time_t *out)
{
    if (!text || !*text)
        return 1;
    iso_fields f;
    cursor c{text};
    bool has_date = true;
    if (*c.p == 'T' || *c.p == 't') {
        has_date = false;
    } else {
        // Digits followed by ':' or 'Z' mark a time without a date, as in "10:30" or "10Z". Plain
        // "1030" is read as a date; "T1030" makes it a time.
        size_t n = c.digits();
        char after = c.p[n];
        if (n > 0 && (after == ':' || after == 'Z' || after == 'z'))
            has_date = false;
    }
    if (has_date && !iso_date(c, f))
        return 1;
    if (*c.p == 'T' || *c.p == 't') {
        c.p++;
        if (!iso_time(c, f))
            return 1;
    } else if (!has_date) {
        if (!iso_time(c, f))
            return 1;
    }
    if (*c.p != '\0')
        return 1;

    // Range checks.
    if (f.century != -1 && f.century != 19 && f.century != 20)
        return 1;
    // Hour 24 and second 60 are let through on purpose of the range: the conversion normalises
    // them, so 24:00 becomes midnight of the next day.
    if (!in(f.month, 1, 12) || !in(f.mday, 1, 31) || !in(f.week, 1, 53) || !in(f.wday, 1, 7) ||
        !in(f.doy, 1, 366) || !in(f.hour, 0, 24) || !in(f.minute, 0, 59) ||
        !in(f.second, 0, 60) || !in(f.usec, 0, 999999) || !in(f.zone_h, 0, 23) ||
        !in(f.zone_m, 0, 59))
        return 1;
    // A day of the year already fixes the date, so it cannot be combined with a month, day, week
    // or weekday.
    if (f.doy != -1 && (f.month != -1 || f.mday != -1 || f.week != -1 || f.wday != -1))
        return 1;
    if (f.week != -1)
        return 1; // week numbers are not accepted

    long zone_offset = 0;
    if (f.zone == '+' || f.zone == '-') {
        zone_offset = (long)f.zone_h * 3600 + (long)(f.zone_m == -1 ? 0 : f.zone_m) * 60;
        if (f.zone == '-')
            zone_offset = -zone_offset;
    }

    // Reference time.
    date_time_t now = date_now();
    struct tm ref;
    if (f.zone) {
        // Shifting now by the offset and reading it as UTC gives the wall clock of the requested
        // zone. Missing fields are then completed with that zone's date, which can differ from the
        // local one.
        date_time_t shifted = now + zone_offset;
        date_get_gmtime(&shifted, &ref);
    } else {
        date_get_localtime(&now, &ref);
    }

    // Completion of missing higher fields, lowest given field upwards.
    if (f.second != -1 && f.minute == -1)
        f.minute = ref.tm_min;
    if (f.minute != -1 && f.hour == -1)
        f.hour = ref.tm_hour;
    bool any_date = f.century != -1 || f.yoc != -1 || f.doy != -1 || f.month != -1 ||
                    f.mday != -1 || f.wday != -1;
    // A time alone means the reference day; tm_yday counts from 0 and doy from 1.
    if (f.hour != -1 && !any_date)
        f.doy = ref.tm_yday + 1;

    int year = -1;
    int wday_shift = 0; // days from the reference date for a bare weekday
    bool bare_weekday = false;
    // With only a day given, the direction may move to a neighbouring month. If the reference is
    // 10 March, day 25 is in February for the past and in March for the future.
    if (f.mday != -1 && f.month == -1) {
        f.month = ref.tm_mon + 1;
        if (direction == DATE_DIRECTION_PAST && ref.tm_mday < f.mday)
            f.month--;
        else if (direction == DATE_DIRECTION_FUTURE && f.mday < ref.tm_mday)
            f.month++;
        // Only the month wraps here. The year follows from the comparison below: from 10 January,
        // day 25 in the past becomes month 12, which lies after the reference, so the year drops
        // by one.
        if (f.month == 0) {
            f.month = 12;
        } else if (f.month == 13) {
            f.month = 1;
        }
    }
    if (f.wday != -1 && f.week == -1) {
        // Weekday of the reference's week, moved in the direction.
        int cur = iso_weekday_of(ref);
        // From a Wednesday (3), Friday (5) gives 2, or -5 for the past. Without a direction the
        // day stays in the same Monday-to-Sunday week, unlike in legacy_parse.
        wday_shift = f.wday - cur;
        if (direction == DATE_DIRECTION_PAST && cur < f.wday)
            wday_shift -= 7;
        else if (direction == DATE_DIRECTION_FUTURE && f.wday < cur)
            wday_shift += 7;
        bare_weekday = true;
    }
    // The turning point here is 50: 50 becomes 2050 and 51 becomes 1951. legacy_parse and
    // numeric_form each use a different one.
    if (f.yoc != -1 && f.century == -1)
        f.century = f.yoc <= 50 ? 20 : 19;
    if (f.century != -1 && f.yoc == -1)
        f.yoc = 0;
    if (f.century != -1) {
        year = f.century * 100 + f.yoc;
    } else if (!bare_weekday) {
        year = ref.tm_year + 1900;
        int rm = ref.tm_mon + 1, rd = ref.tm_mday, ry = ref.tm_yday + 1;
        int after = 0; // >0 when the given date lies after the reference
        if (f.doy != -1)
            after = f.doy > ry ? 1 : f.doy < ry ? -1 : 0;
        else if (f.month != -1) {
            // A month without a day is compared as its first day. If the reference is 15 March,
            // "--03" lies before it, so the future direction moves to next March.
            int d = f.mday == -1 ? 1 : f.mday;
            after = (f.month > rm || (f.month == rm && d > rd)) ? 1
                    : (f.month < rm || (f.month == rm && d < rd)) ? -1
                                                                  : 0;
        }
        if (direction == DATE_DIRECTION_PAST && after > 0)
            year--;
        else if (direction == DATE_DIRECTION_FUTURE && after < 0)
            year++;
    }

    // Missing lower fields take their start values.
    if (f.month != -1 && f.mday == -1)
        f.mday = 1;
    if (year != -1 && f.month == -1 && f.doy == -1)
        f.doy = 1;
    if (f.hour == -1)
        f.hour = 0;
    if (f.minute == -1)
        f.minute = 0;
    if (f.second == -1)
        f.second = 0;

    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (bare_weekday) {
        tm.tm_year = ref.tm_year;
        tm.tm_mon = ref.tm_mon;
        tm.tm_mday = ref.tm_mday + wday_shift;
    } else {
        tm.tm_year = year - 1900;
        if (f.doy != -1) {
            // The day of the year is passed as a day of January and normalised: 60 becomes 29
            // February in a leap year and 1 March otherwise.
            tm.tm_mon = 0;
            tm.tm_mday = f.doy;
        } else {
            tm.tm_mon = f.month - 1;
            tm.tm_mday = f.mday;
        }
    }
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;

    date_time_t r;
    if (f.zone) {
        // Wall-clock time of the zone: its fields as UTC, less the offset.
        r = (date_time_t)timegm(&tm) - zone_offset;
    } else {
        r = local_fields(&tm, -1);
    }
    if (r < 0)
        return 1;
    *out = r;
    return 0;
}

/* ---------------------------------------------------------- numeric forms */

// Reads fixed-position digits into fields: 'Y' (4), 'y' (2), 'M', 'D', 'h',
// 'm', 's' (2 each); other characters must match literally.
bool numeric_form(const char *form, const char *text, struct tm *tm)
{
    int year = -1, mon = 1, day = 1, hour = 0, min = 0, sec = 0;
    const char *t = text;
    for (const char *f = form; *f;) {
        char k = *f;
        if (strchr("YyMDhms", k)) {
            size_t n = k == 'Y' ? 4 : 2;
            int v = 0;
            for (size_t i = 0; i < n; i++) {
                // The terminator is not a digit, so text that is too short stops here before
                // anything past its end is read.
                if (!isdigit((unsigned char)t[i]))
                    return false;
                v = v * 10 + (t[i] - '0');
            }
            t += n;
            // The form repeats its letter once per digit, so the same step skips the whole run in
            // both strings.
            f += n;
            switch (k) {
            case 'Y':
            // 69 becomes 2069 and 70 becomes 1970. The four-digit form shares this rule, so "0024"
            // also gives 2024.
            case 'y': year = v < 70 ? 2000 + v : v < 100 ? 1900 + v : v; break;
            case 'M': mon = v; break;
            case 'D': day = v; break;
            case 'h': hour = v; break;
            case 'm': min = v; break;
            case 's': sec = v; break;
            }
        } else {
            if (*t != k)
                return false;
            t++;
            f++;
        }
    }
    // The form is used up, so any text left over means the input is too long.
    if (*t != '\0')
        return false;
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60)
        return false;
    memset(tm, 0, sizeof *tm);
    tm->tm_year = year - 1900;
    tm->tm_mon = mon - 1;
    tm->tm_mday = day;
    tm->tm_hour = hour;
    tm->tm_min = min;
    tm->tm_sec = sec;
    return true;
}

} // namespace

extern "C" {

// The legacy grammar goes first, so text that both readers accept takes its legacy meaning. The
// result is built in a local variable, which leaves *out unchanged on failure. Returns 0 on
// success.
int date_str_to_time2(const char *text, int direction, date_time_t *out)
{
    if (!out)
        return 1;
    date_time_t t;
    if (legacy_parse(text, direction, &t) == 0 || iso_parse(text, direction, &t) == 0) {
        *out = t;
        return 0;
    }
    return 1;
}

// Incomplete dates are resolved backwards: a weekday name or a date without a year falls on or
// before today.
int date_str_to_time(const char *text, date_time_t *out)
{
    return date_str_to_time2(text, DATE_DIRECTION_PAST, out);
}

// Returns 1 on success and 0 on failure, the reverse of the two functions above. kind selects one
// fixed layout, and no missing parts are completed from the clock.
int date_numeric_str_to_time(int kind, const char *text, date_time_t *out)
{
    if (!text || !out)
        return 0;
    if (kind == 6 || kind == 7) {
        char *end = nullptr;
        // strtoll and strtoull report overflow only through errno, so it must be cleared first.
        // Kinds 6 and 7 take the number, decimal or hexadecimal, directly as the time value
        // without any zone conversion.
        errno = 0;
        long long v = kind == 6 ? strtoll(text, &end, 10) : (long long)strtoull(text, &end, 16);
        if (errno != 0 || end == text || *end != '\0')
            return 0;
        *out = (date_time_t)v;
        return 1;
    }
    const date_keywords *kw = date_get_keywords();
    // Only the first character of each configured separator is used, with '.' and ':' standing in
    // for empty ones.
    char dts = kw->date_time_sep[0] ? kw->date_time_sep[0] : '.';
    char ts = kw->time_sep[0] ? kw->time_sep[0] : ':';
    char form[32];
    switch (kind) {
    case 0: snprintf(form, sizeof form, "yyMMDD%chhmmss", dts); break;
    case 1: snprintf(form, sizeof form, "YYYYMMDD%chhmmss", dts); break;
    case 2: snprintf(form, sizeof form, "yyMMDD%chhmm", dts); break;
    case 3: snprintf(form, sizeof form, "YYYYMMDD%chhmm", dts); break;
    case 4: snprintf(form, sizeof form, "yyMMDD"); break;
    case 5: snprintf(form, sizeof form, "YYYYMMDD"); break;
    // With the fallback separators this layout matches "240315.10:30", 15 March 2024 at 10:30
    // local time.
    case 8: snprintf(form, sizeof form, "yyMMDD%chh%cmm", dts, ts); break;
    default: return 0;
    }
    struct tm tm;
    if (!numeric_form(form, text, &tm))
        return 0;
    date_time_t r = local_fields(&tm, -1);
    // Only -1 is refused, so other times before the epoch are accepted here, unlike in the two
    // text readers.
    if (r == -1)
        return 0;
    *out = r;
    return 1;
}

} // extern "C"
