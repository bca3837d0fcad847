// Message formatting and version line of the remote client.
#include <cstdarg>
#include <cstdio>

#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/remote_client/rclient_msgs.h"

// Builds the client's message texts from its message table and its version line, which is either
// printed or written to a caller's buffer from one shared format.
std::string rclient_format_message(int row, ...)
{
    va_list ap;
    va_start(ap, row);
    std::string text = TNAgent_Util::vformat(_rclient_client_msg_table_adr(), row, ap);
    va_end(ap);
    return text;
}

static const char version_format[] = "%-*s %s (%s)\n";
static const char library_word[] = "librclient";
static const char version_text[] = "9.0.1.5";
static const char build_date[] = "Mon Oct 15 23:01:58 2018";

void rclient_print_version(void)
{
    std::printf(version_format, 33, library_word, version_text, build_date);
    std::fflush(stdout);
}

int rclient_sprint_version(char *buffer, size_t size)
{
    // The line is 69 characters, so it needs 70 bytes; a result of size or more means it was cut.
    return std::snprintf(buffer, size, version_format, 33, library_word, version_text,
                         build_date);
}
