// Catalogue of the date module (catalogue "ks_lib", set 12): the keyword
// vocabulary of the formatters and readers, and the usage text.
#include "ks/date.h"
#include "ks/imsg.h"

namespace {
// Rows pair by position with ids: "TODAY" at index 0 has id 2. The three usage lines have no
// commas between them, so they join into one string at index 44, id 46.
const char *const fmts[] = {
    "TODAY", "YESTERDAY", "TODAY",
    "JANUARY", "JAN", "FEBRUARY", "FEB", "MARCH", "MAR", "APRIL", "APR", "MAY", "MAY",
    "JUNE", "JUN", "JULY", "JUL", "AUGUST", "AUG", "SEPTEMBER", "SEP", "OCTOBER", "OCT",
    "NOVEMBER", "NOV", "DECEMBER", "DEC",
    "MONDAY", "MON", "TUESDAY", "TUE", "WEDNESDAY", "WED", "THURSDAY", "THU", "FRIDAY", "FRI",
    "SATURDAY", "SAT", "SUNDAY", "SUN",
    "-", ":", ".",
    "<date-time> = <date>.<time> | <date> | <time> | \"now\" | \"none\"\n"
    "<date>      = d[d]-<month>[-[yy]yy] | <day-of-week> | \"today\" | \"yesterday\"\n"
    "<time>      = h[h]:m[m][:s[s]][UTC[+|-][h[h][:mm]]] (24-hour time)\n",
    "YESTERDAY", "NOW", "NONE", "UTC",
};
const uint16_t ids[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                        19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35,
                        36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50};
// The count 49 is written by hand here and in IMSG_COUNT_SET below, so a new row means changing
// fmts, ids, both asserts and that macro argument together.
static_assert(sizeof fmts / sizeof fmts[0] == 49, "49 rows");
static_assert(sizeof ids / sizeof ids[0] == 49, "49 ids");
const imsg_msg_table table = {"ks_lib", "ks/date", IMSG_COUNT_SET(49, 12), fmts, ids};
} // namespace

// C linkage keeps the symbol name unmangled. The result points at static data, so the caller must
// not free it.
extern "C" KORVID_EXPORT const imsg_msg_table *_date_ks_msg_table_adr(void)
{
    return &table;
}
