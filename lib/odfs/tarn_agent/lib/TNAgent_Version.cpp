// Version banners of the agent program and library; the version text is set
// by the build, the build date is a source the build generates.
#include "odfs/tarn_agent/TNAgent_Version.h"

#include <cstdio>

#include "ks/imsg.h"

#ifndef TNAGENT_VERSION_TEXT
#define TNAGENT_VERSION_TEXT "1.0.0"
#endif

namespace {

const char banner_format[] = "%-*s %s (%s)\n";

int sprint(char *buffer, const char *name)
{
    return std::snprintf(buffer, tna_banner_size, banner_format, tna_banner_width, name,
                         TNAGENT_VERSION_TEXT, tna_build_date);
}

void print(const char *name)
{
    imsg_print(IMSG_KIND_OUT_RAW, banner_format, -1, tna_banner_width, name, TNAGENT_VERSION_TEXT,
               tna_build_date);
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
