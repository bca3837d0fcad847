// Version banners of the agent program and library; the version text and
// build date are set by the build.
#include "odfs/tarn_agent/TNAgent_Version.h"

#include <cstdio>

#include "ks/imsg.h"

#ifndef TNAGENT_VERSION_TEXT
#define TNAGENT_VERSION_TEXT "1.0.0"
#endif
#ifndef TNAGENT_BUILD_DATE
#define TNAGENT_BUILD_DATE "Thu Jan 01 00:00:00 1970"
#endif

namespace {

const char banner_format[] = "%-*s %s (%s)\n";

int sprint(char *buffer, const char *name)
{
    return std::snprintf(buffer, tna_banner_size, banner_format, tna_banner_width, name,
                         TNAGENT_VERSION_TEXT, TNAGENT_BUILD_DATE);
}

void print(const char *name)
{
    imsg_print(IMSG_KIND_OUT_RAW, banner_format, -1, tna_banner_width, name, TNAGENT_VERSION_TEXT,
               TNAGENT_BUILD_DATE);
}

} // namespace

void tarn_agent_print_verid()
{
    print("tarn_agent");
}

int tarn_agent_sprint_verid(char *buffer)
{
    return sprint(buffer, "tarn_agent");
}

void libkorvidtnagent_print_verid()
{
    print("libkorvidtnagent");
}

int libkorvidtnagent_sprint_verid(char *buffer)
{
    return sprint(buffer, "libkorvidtnagent");
}

void tna_print_library_verid(const char *name)
{
    print(name);
}
