// Fuzz target of the mounts-table reader: the input is written as a mounts
// table and a few pathnames are looked up in it.
#include "ks/fileutl_name.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string path;
    if (path.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvid-fuzz-mounts-" +
               std::to_string(getpid());
    }
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    char out[64];
    for (const char *pn : {"/", "/a/b", "/proc/self", "relative"})
        fileutl_mount_fstype(path.c_str(), pn, out, sizeof out);
    char tiny[1];
    fileutl_mount_fstype(path.c_str(), "/", tiny, sizeof tiny);
    unlink(path.c_str());
    return 0;
}
