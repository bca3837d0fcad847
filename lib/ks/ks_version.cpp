// Version identification of the ks library.
#include "ks/ks_version.h"

#include <cstdio>

extern "C" void libkorvidks_print_verid(void)
{
    std::printf("%-*s %s (%s)\n", 33, "libkorvidks", "9.0.1.5", "Mon Oct 15 22:58:12 2018");
    std::fflush(stdout);
}
