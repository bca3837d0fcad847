// The version line of the name-space service's library.
#include <cstdio>

#include "ks/imsg.h"
#include "ns_msgs.h"

namespace {

// Prints the library's version line or writes it to a buffer, with the 16-character name padded to
// 33 columns.
const char kVeridFormat[] = "%-*s %s (%s)\n";
const int kVeridWidth = 33;
const char kLibraryName[] = "libtarn_agent_ns";
const char kVersion[] = "9.0.1.5";
const char kBuildDate[] = "Fri Sep 28 23:09:42 2018";

} // namespace

void libtarn_agent_ns_print_verid(void)
{
    imsg_print(IMSG_KIND_OUT_RAW, kVeridFormat, -1, kVeridWidth, kLibraryName, kVersion, kBuildDate);
}

void libtarn_agent_ns_sprint_verid(char *buf, size_t size)
{
    // snprintf needs room for the terminating null; a line longer than the buffer is cut short.
    if (buf == nullptr || size == 0) return;
    std::snprintf(buf, size, kVeridFormat, kVeridWidth, kLibraryName, kVersion, kBuildDate);
}
