// lyra_agent: prints the lyra driver's view-tag directory and extended-naming
// symbol of its automatic or dynamic instance.
#include "ks/imsg.h"
#include "ks/ks_version.h"
#include "ks/pfm.h"
#include "lyra/lyra_ioctl.h"
#include "lyra/lyra_query.h"
#include "tbs/tbs_version.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

const char *const kName = "lyra_agent";
const char *const kVersion = "9.0.1.5";
const char *const kBuildDate = "Mon Oct 15 23:00:49 2018";
constexpr int kUsageStatus = 1001;

enum class Query { ViewtagDir, Vxsuffix };

// One row drives three things: the argument to match, the query to run with its device, and the
// label printed before the value.
struct Option {
    const char *text;
    Query query;
    int device;
};

// A row added here is picked up by both the usage line and the argument loop; row order is the
// order in the usage line.
const Option kOptions[] = {
    {"-automatic_lyra_root", Query::ViewtagDir, LYRA_AUVWROOT},
    {"-extended_naming_symbol", Query::Vxsuffix, LYRA_AUVWROOT},
    {"-dynamic_lyra_root", Query::ViewtagDir, LYRA_DYVWROOT},
    {"-dynamic_extended_naming_symbol", Query::Vxsuffix, LYRA_DYVWROOT},
};
const char *const kHelp = "-help";

std::string usage_line()
{
    std::string s = std::string("Usage: ") + kName;
    for (const Option &o : kOptions)
        s += std::string(" [") + o.text + "]";
    s += std::string(" [") + kHelp + "]";
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    imsg_set_app_name(kName);
    // Only the first argument can ask for the version, in any letter case; the options below must
    // match exactly.
    if (argc > 1 && (strcasecmp(argv[1], "-Ver") == 0 || strcasecmp(argv[1], "-Version") == 0 ||
                     strcasecmp(argv[1], "-VerAll") == 0)) {
        // The width 33 pads the ten-character name with 23 spaces.
        std::printf("%-*s %s (%s)\n", 33, kName, kVersion, kBuildDate);
        std::fflush(stdout);
        if (strcasecmp(argv[1], "-VerAll") == 0) {
            libkorvidks_print_verid();
            libkorvidtbs_print_verid();
            libkorvidlyra_print_verid();
        }
        std::fflush(stdout);
        pfm_exit(0);
    }
    const std::string usage = usage_line();
    bool help = argc < 2;
    // The whole command line is searched before any query runs, so "-dynamic_lyra_root -help"
    // prints only the usage line.
    for (int i = 1; i < argc && !help; ++i)
        help = std::strcmp(argv[i], kHelp) == 0;
    if (help) {
        std::printf("%s\n", usage.c_str());
        std::fflush(stdout);
        pfm_exit(kUsageStatus);
    }
    // Exit status: stays 0 unless a query fails. A later success does not clear it, and a later
    // failure replaces it.
    int pending = 0;
    for (int i = 1; i < argc; ++i) {
        for (const Option &o : kOptions) {
            if (std::strcmp(argv[i], o.text) != 0)
                continue;
            std::string value;
            int st = o.query == Query::ViewtagDir ? lyra_get_viewtag_dir(o.device, &value)
                                                  : lyra_get_vxsuffix(o.device, &value);
            // A failed query prints nothing for its option, and the remaining arguments are still
            // handled.
            if (st == 0)
                std::printf("%s=%s\n", o.text, value.c_str());
            else
                pending = st;
        }
    }
    std::fflush(stdout);
    pfm_exit(pending);
}
