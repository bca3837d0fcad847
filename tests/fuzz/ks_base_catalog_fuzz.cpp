// Message catalogue files: open (loading every set at once and on demand)
// and look messages up; a bad file must fall back without a crash.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <initializer_list>

#include "ks/imsg.h"

namespace {

int memfd = -1;
char path[64];

void put(const uint8_t *data, size_t size)
{
    if (memfd < 0) {
        memfd = memfd_create("ks_catalog", MFD_CLOEXEC);
        snprintf(path, sizeof path, "/proc/self/fd/%d", memfd);
    }
    if (ftruncate(memfd, 0) != 0)
        return;
    size_t done = 0;
    while (done < size) {
        ssize_t w = pwrite(memfd, data + done, size - done, (off_t)done);
        if (w <= 0)
            return;
        done += (size_t)w;
    }
}

void probe(imsg_catalog *h)
{
    if (h == nullptr || h == IMSG_CATALOG_FAILED)
        return;
    for (int set : {-1, 0, 1, 4, 10, 65535})
        for (int num : {-1, 0, 1, 2, 3, 5, 26, 1000}) {
            const char *t = catalog_get(h, set, num, "default");
            volatile size_t n = 0;
            while (t[n] != '\0')
                n = n + 1;
        }
    catalog_close(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    put(data, size);
    if (memfd < 0)
        return 0;
    probe(catalog_open(path, 1));
    probe(catalog_open(path, 0));
    return 0;
}
