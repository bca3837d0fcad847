// Version banners of the agent program and the agent library: one line
// "%-*s %s (%s)\n" with width 33, the name, the version text and the build
// date ("Mon Oct 15 23:02:10 2018").
#ifndef ODFS_TARN_AGENT_TNAGENT_VERSION_H
#define ODFS_TARN_AGENT_TNAGENT_VERSION_H

#include <cstddef>

// Width of the name column of every banner.
const int tna_banner_width = 33;
// Room a banner needs in a caller's buffer.
const size_t tna_banner_size = 256;
// Date the agent library was built; the build generates its definition.
extern const char tna_build_date[];

// The program's banner ("tarn_agent"): printed as a plain message, or
// written into a buffer of tna_banner_size bytes (returns its length).
void tarn_agent_print_verid();
int tarn_agent_sprint_verid(char *buffer);
// The same pair for the agent library ("libkorvidtnagent").
void libkorvidtnagent_print_verid();
int libkorvidtnagent_sprint_verid(char *buffer);

#endif
