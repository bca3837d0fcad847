// Feeds arbitrary bytes to the registry store as a stored value file and
// reads it back through every reader, with buffers of several sizes.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <ftw.h>
#include <unistd.h>

#include <string>
#include <vector>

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
    if (!g_scratch.empty())
        nftw(g_scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string g_key_dir;

void setup()
{
    if (!g_key_dir.empty())
        return;
    char tmpl[] = "/tmp/nt-fuzz-regvalue-XXXXXX";
    const char *root = mkdtemp(tmpl);
    if (!root)
        abort();
    g_scratch = root;
    atexit(remove_scratch);
    setenv("KORVID_REGISTRY_DIR", root, 1);
    // Make the key directories through the library itself.
    ntregy_set_param(NTREGY_ProductHome, "x", nullptr);
    g_key_dir = std::string(root) + "/HKLM/Software/Korvid/Quorvel/CurrentVersion";
}

void store(const char *name, const uint8_t *data, size_t size)
{
    std::string file = g_key_dir + "/" + name;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    store("ProductHome", data, size);
    store("DisableMiniDump", data, size);
    store("ProductInfoKeys", data, size);
    const DWORD sizes[] = {0, 1, 4, 7, 64, 4096};
    for (DWORD n : sizes) {
        // Exactly n bytes, so any write past the size is caught.
        std::vector<char> buf(n ? n : 1);
        ntregy_get_param(NTREGY_ProductHome, n, buf.data(), nullptr);
        ntregy_get_param(NTREGY_DisableMiniDump, n, buf.data(), nullptr);
        ntregy_get_param(NTREGY_ProductInfoKeys, n, buf.data(), nullptr);
        ntregy_get_value(HKEY_LOCAL_MACHINE, "Software\\Korvid\\Quorvel\\CurrentVersion",
                         "ProductInfoKeys", buf.data(), n, nullptr);
    }
    HKEY key = nullptr;
    if (ntregy_get_handle(HKEY_LOCAL_MACHINE, "Software\\Korvid\\Quorvel\\CurrentVersion", KEY_READ,
                          &key) == 0) {
        char name[64];
        std::vector<char> value(16);
        for (DWORD i = 0; i < 4; ++i) {
            DWORD name_len = sizeof(name), value_len = static_cast<DWORD>(value.size()), type = 0;
            ntregy_enum_value(key, i, name, &name_len, &type, value.data(), &value_len);
        }
        ntregy_close_key(key);
    }
    // The list updates read the same decoder.
    store("PersistentVOBs", data, size);
    ntregy_add_persistent_vob("fuzz");
    return 0;
}
