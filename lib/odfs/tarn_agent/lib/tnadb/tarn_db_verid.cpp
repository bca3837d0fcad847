// The view database library's banner. It lives in an object of its own
// (library tnadb_verid) so that a program can print it without linking the
// rest of the view database.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ks/imsg.h"
#include "odfs/tnadb/tarn_db.h"

#ifndef TNADB_VERSION_TEXT
#define TNADB_VERSION_TEXT "1.0.0"
#endif

namespace {

const char kBannerFormat[] = "%-*s %s (%s)\n";
const int kBannerWidth = 33;
const char kLibraryName[] = "libtarn_agent_db";

// The compile date in the banner's "Mon Oct 15 23:02:10 2018" form.
const char *build_date()
{
    static char date[32];
    static const bool made = [] {
        std::tm tm{};
        if (strptime(__DATE__ " " __TIME__, "%b %d %Y %H:%M:%S", &tm) == nullptr) {
            std::snprintf(date, sizeof date, "%s %s", __DATE__, __TIME__);
            return true;
        }
        tm.tm_isdst = -1;
        std::mktime(&tm); // fills in the weekday
        std::strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y", &tm);
        return true;
    }();
    (void)made;
    return date;
}

} // namespace

void libtarn_agent_db_print_verid(void)
{
    imsg_print(IMSG_KIND_OUT_RAW, kBannerFormat, -1, kBannerWidth, kLibraryName, TNADB_VERSION_TEXT, build_date());
}

void libtarn_agent_db_sprint_verid(char *buf, size_t size)
{
    if (buf == nullptr || size == 0) return;
    std::snprintf(buf, size, kBannerFormat, kBannerWidth, kLibraryName, TNADB_VERSION_TEXT, build_date());
}
