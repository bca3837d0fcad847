// The driver's settings, asked on a control device: the view-tag directory
// and the extended-naming (version-extension) suffix. Used by lyra_agent and
// by the agent's driver-control helpers.
#ifndef KORVID_LYRA_QUERY_H
#define KORVID_LYRA_QUERY_H

#include <string>

// Size of the result buffers handed to the driver.
constexpr unsigned kLyraViewtagDirBufSize = 256;
constexpr unsigned kLyraVxsuffixBufSize = 1024;

// Both open the control device of the index (0 dynamic, 1 automatic)
// quietly and return 1001 when it cannot be opened; otherwise the driver's
// status (or the status of a failed exchange, which is repeated while it is
// interrupted). On 0, *text holds the value.
int lyra_get_viewtag_dir(int vrtype, std::string *text);
int lyra_get_vxsuffix(int vrtype, std::string *text);

#endif
