// Feeds arbitrary bytes to the program-header reader.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "nt/nt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string file;
    if (file.empty()) {
        char tmpl[] = "/tmp/nt-fuzz-gui-XXXXXX";
        const char *dir = mkdtemp(tmpl);
        if (!dir)
            abort();
        file = std::string(dir) + "/program.exe";
    }
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    close(fd);
    int gui = -1;
    int rc = nt_is_gui_app(file.c_str(), &gui);
    if (rc == 0 && gui != 0 && gui != 1)
        abort();
    return 0;
}
