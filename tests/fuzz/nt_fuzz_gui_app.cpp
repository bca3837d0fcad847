// Feeds arbitrary bytes to the program-header reader.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <ftw.h>
#include <unistd.h>

#include <string>

#include "nt/nt.h"

namespace
{

// The scratch directory goes when the process ends.
std::string g_scratch;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_scratch()
{
    // Depth-first order empties each directory before its own removal, and symbolic links are
    // removed, not followed.
    if (!g_scratch.empty())
        nftw(g_scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string file;
    if (file.empty()) {
        // mkdtemp fills in the name in place, so this must be a writable array; the strings below
        // copy it before it goes out of scope.
        char tmpl[] = "/tmp/nt-fuzz-gui-XXXXXX";
        const char *dir = mkdtemp(tmpl);
        if (!dir)
            abort();
        g_scratch = dir;
        atexit(remove_scratch);
        file = std::string(dir) + "/program.exe";
    }
    // Truncation keeps a longer earlier input from leaving its tail behind.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    close(fd);
    // Starting at -1 makes a success that never sets the result abort below.
    int gui = -1;
    int rc = nt_is_gui_app(file.c_str(), &gui);
    if (rc == 0 && gui != 0 && gui != 1)
        abort();
    return 0;
}
