// Message formatting and version line of the XML wrapper.
#include "odfs/xml/qv_xml_msg.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "ks/imsg_fmt.h"

// The longest message text, terminating NUL included.
static const size_t message_buffer_size = 153600;

std::string qv_xml_format_message(const imsg_msg_table *catalogue, int index, ...)
{
    // On the heap: pool workers' stacks are not sized for 150 KB frames. The
    // bounded form keeps an over-long message from writing past the buffer.
    std::vector<char> buf(message_buffer_size);
    va_list ap;
    va_start(ap, index);
    int n = imsg_vsnprintf(buf.data(), buf.size(), catalogue, index, ap);
    va_end(ap);
    char err[96];
    if (n < 0) {
        std::snprintf(err, sizeof err, "Internal error: could not load message %d", index);
        return err;
    }
    if (static_cast<size_t>(n) > message_buffer_size - 1) {
        std::snprintf(err, sizeof err, "Internal error: message %d is too long", index);
        return err;
    }
    return std::string(buf.data(), static_cast<size_t>(n));
}

static const char version_format[] = "%-*s %s (%s)\n";
static const char library_word[] = "libkorvidqvxml";
static const char version_text[] = "9.0.1.5";
static const char build_date[] = "Mon Oct 15 23:01:58 2018";

void qv_xml_print_version(void)
{
    std::printf(version_format, 33, library_word, version_text, build_date);
    std::fflush(stdout);
}

int qv_xml_sprint_version(char *buffer, size_t size)
{
    return std::snprintf(buffer, size, version_format, 33, library_word, version_text,
                         build_date);
}
