// Version identification of the tbs library.
#include "tbs/tbs_version.h"

#include <cstdio>

extern "C" void libkorvidtbs_print_verid(void)
{
    std::printf("%-*s %s (%s)\n", 33, "libkorvidtbs", "9.0.1.5", "Mon Oct 15 22:59:37 2018");
    std::fflush(stdout);
}
