// Message formatting and version line of the remote client.
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "ks/imsg_fmt.h"
#include "odfs/remote_client/rclient_msgs.h"

// The catalogue's texts are short; a long argument (a server's message) is
// cut at this size rather than overflowing.
static const size_t message_buffer_size = 16384;

std::string rclient_format_message(int row, ...)
{
    std::vector<char> buf(message_buffer_size);
    va_list ap;
    va_start(ap, row);
    int n = imsg_vsnprintf(buf.data(), buf.size(), _rclient_client_msg_table_adr(), row, ap);
    va_end(ap);
    if (n < 0) {
        char err[64];
        std::snprintf(err, sizeof err, "Internal error: could not load message %d", row);
        return err;
    }
    return std::string(buf.data());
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
    return std::snprintf(buffer, size, version_format, 33, library_word, version_text,
                         build_date);
}
