// tarn_dumper_1: writes the view database of one view storage directory out
// as dump parts, so that the agent can rebuild the database in a new schema.
// Exit status 0 when the whole dump was written, 64 and the errno when a
// write the system refused ended it (tna_db_dump_exit_code), 2 otherwise.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>

#include "ks/imsg.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "odfs/tnadb/tnagent_db_dump.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_status.h"

namespace {

const char kName[] = "tarn_dumper_1";
const char kVersion[] = "9.0.1.5";
const int kBannerWidth = 33;
const int kFailed = 2;
// Catalogue rows.
enum { UTLS_DUMPING = 39, UTLS_USAGE = 51, TBS_OPEN = 18 };

// The compile date in the banner's "Mon Oct 15 23:02:10 2018" form.
std::string build_date()
{
    std::tm tm{};
    if (strptime(__DATE__ " " __TIME__, "%b %d %Y %H:%M:%S", &tm) == nullptr)
        return std::string(__DATE__) + " " + __TIME__;
    tm.tm_isdst = -1;
    std::mktime(&tm); // fills in the weekday
    char date[32];
    std::strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y", &tm);
    return date;
}

bool is_version_request(const char *arg)
{
    return strcasecmp(arg, "-Ver") == 0 || strcasecmp(arg, "-Version") == 0 || strcasecmp(arg, "-VerAll") == 0;
}

[[noreturn]] void usage(const char *program)
{
    imsg_print(IMSG_KIND_ERROR, _tnagent_db_utls_tnadb_msg_table_adr(), UTLS_USAGE, program);
    pfm_exit(kFailed);
    _exit(kFailed); // pfm_exit does not return; this only tells the compiler
}

} // namespace

int main(int argc, char **argv)
{
    // Taken first: every part's header carries it.
    const uint32_t start_time = static_cast<uint32_t>(std::time(nullptr));
    ks_system_init();
    std::setlocale(LC_ALL, "");
    const char *program = argc > 0 ? argv[0] : kName;
    char prefix[PATH_MAX + 32];
    std::snprintf(prefix, sizeof prefix, "%s(%d)", program, static_cast<int>(getpid()));
    imsg_set_app_name(prefix);

    if (argc > 1 && is_version_request(argv[1])) {
        std::printf("%-*s %s (%s)\n", kBannerWidth, kName, kVersion, build_date().c_str());
        std::fflush(stdout);
        pfm_exit(0);
    }
    // No option is known: any argument that looks like one is a usage error,
    // as is anything but exactly one operand.
    int operands = 0;
    const char *dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') usage(program);
        operands++;
        dir = argv[i];
    }
    if (operands != 1) usage(program);

    if (chdir(dir) != 0) {
        int err = errno;
        imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), TBS_OPEN, dir,
                   tbs_strerror(tbs_errno2status(err)));
        pfm_exit(kFailed);
    }
    if (IMSG_TRACING("tnagent_db_utls", 1))
        imsg_print(IMSG_KIND_TRACE, _tnagent_db_utls_tnadb_msg_table_adr(), UTLS_DUMPING, dir);

    // The messages of the view database name the directory it works in.
    static std::string home;
    char cwd[PATH_MAX];
    home = getcwd(cwd, sizeof cwd) != nullptr ? cwd : dir;
    view_home = home.c_str();

    int rc = tna_db_state_file_open();
    if (rc == 0) rc = tna_db_open_made_db(0, 512);
    // A damaged database is not dumped: the load would carry what the damage
    // left into a new database that reads as sound.
    if (rc == 0 && tna_db_found_damaged()) rc = TBS_ST_ESTALE;
    if (rc == 0) rc = tna_db_dump_write(start_time);
    int closed = tna_db_close_db();
    if (rc == 0) rc = closed;
    tna_db_state_file_close();
    std::fflush(stdout);
    // A write the disk refused says its errno in the exit code: the agent
    // keeps such a database as sound.
    pfm_exit(tna_db_dump_exit_code(rc));
}
