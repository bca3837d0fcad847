/* Dates and times of the ks library: the clock, broken-down times, the
 * formatters in legacy and ISO 8601 style, the keyword table and the date
 * readers. A time is a signed 64-bit count of seconds since 1970-01-01
 * 00:00:00 UTC. Formatters without a caller buffer return text from the
 * calling thread's block, valid until that thread's next call of the same
 * formatter. */
#ifndef KS_DATE_H
#define KS_DATE_H

#include <stdint.h>
#include <time.h>

#include "korvid_export.h"
#include "ks/ks_timeval.h"

KORVID_EXTERN_C_BEGIN

typedef int64_t date_time_t;

/* Date styles */
#define DATE_STYLE_DEFAULT 0
#define DATE_STYLE_LEGACY 1
#define DATE_STYLE_ISO 2

/* Directions of the readers */
#define DATE_DIRECTION_PAST 0
#define DATE_DIRECTION_FUTURE 1

struct imsg_msg_table;
KORVID_EXPORT const struct imsg_msg_table *_date_ks_msg_table_adr(void);

/* Clock and broken-down times */
KORVID_EXPORT void date_get_timeval(ks_timeval_t *out);
KORVID_EXPORT struct tm *date_get_localtime(const date_time_t *time, struct tm *out);
KORVID_EXPORT struct tm *date_get_gmtime(const date_time_t *time, struct tm *out);
KORVID_EXPORT date_time_t date_one_year_ago(date_time_t time);
KORVID_EXPORT int date_fmt_get_default_date_style(void);
KORVID_EXPORT int date_fmt_set_default_style(int style);
KORVID_EXPORT const char *date_usage_date_time(void);

/* The current time as the date module sees it. A clock routine may be
 * installed (null: the system clock); tests use it to fix "now". */
KORVID_EXPORT date_time_t date_now(void);
KORVID_EXPORT void date_set_clock(date_time_t (*clock)(void));

/* strftime formatters (local time) */
KORVID_EXPORT const char *date_fmt_long_date_time(date_time_t time);
KORVID_EXPORT const char *date_fmt_short_date_time(date_time_t time);
KORVID_EXPORT const char *date_fmt_short_date(date_time_t time);
KORVID_EXPORT const char *date_fmt_short_time(date_time_t time);
KORVID_EXPORT const char *date_fmt_ls_date_time(date_time_t time);

/* Styled formatters; a negative time gives null. */
KORVID_EXPORT const char *date_fmt_token_date_time(date_time_t time, int style);
KORVID_EXPORT const char *date_fmt_token_date(date_time_t time, int style);
KORVID_EXPORT const char *date_fmt_token_date_time_pname(date_time_t time, int style);
KORVID_EXPORT const char *date_fmt_token_utc(date_time_t time, int style);
KORVID_EXPORT const char *date_fmt_token_short_date_time(date_time_t time, int style);
/* A new C-heap string (release with free), or null. */
KORVID_EXPORT char *date_fmt_token_general(date_time_t time, int variant, int style,
                                           long microseconds, int utc, int for_pname);
KORVID_EXPORT const char *date_fmt_token_numeric(int kind, date_time_t time);

/* Readers */
KORVID_EXPORT int date_str_to_time(const char *text, date_time_t *out);
KORVID_EXPORT int date_str_to_time2(const char *text, int direction, date_time_t *out);
KORVID_EXPORT int date_numeric_str_to_time(int kind, const char *text, date_time_t *out);

KORVID_EXTERN_C_END

#endif
