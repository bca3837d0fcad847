// Fuzz target of the shared-memory area and persistent hash table readers:
// the input is the start of a backing file, opened read-only as the debug
// file; every sub-area is then read as a table (scan and lookups).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/phash.h"
#include "ks/shmem.h"

namespace {

const size_t kAreaBytes = SHMEM_DEFAULT_SIZE + SHMEM_HEADER_SIZE;

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Reads each sub-area as a table with the sizes its own header claims;
// header holds the file's first bytes (the directory's identifiers).
void read_tables(shmem_area_t *area, const uint8_t *header)
{
    int index = 0;
    void *addr;
    uint32_t size;
    while (shmem_walk_subarea_info(area, &index, &addr, &size)) {
        if (size < PHASH_HEADER_SIZE)
            continue;
        const uint8_t *h = static_cast<const uint8_t *>(addr);
        tbs_uuid_t id;
        std::memcpy(&id, header + 24 + 24 * (index - 1), sizeof id);
        uint32_t key_bytes = le32(h + 16), data_bytes = le32(h + 20);
        bool ints = key_bytes == 4;
        phash_table_t *t = nullptr;
        if (!phash_create(&id, le32(h + 4), key_bytes, data_bytes, ints ? phash_int_hash_fn : phash_str_hash_fn,
                          ints ? phash_int_keycmp_fn : phash_str_keycmp_fn, "fuzz", 0, &t))
            continue;
        uint8_t key[512], data[512];
        phash_cursor_t *c = nullptr;
        for (int n = 0; n < 64 && phash_next(t, &c, key, sizeof key, data, sizeof data); n++) {
        }
        phash_term_scan(&c);
        for (int32_t k : {0, 1, 7, 42}) {
            uint32_t len = sizeof data;
            if (ints)
                phash_lookup(t, &k, data, &len);
            else
                phash_lookup(t, k == 0 ? "" : "root", data, &len);
        }
        phash_close(t);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string path;
    static int quiet = -1;
    if (path.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvid-fuzz-shmem-" + std::to_string(getpid());
        quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (size > kAreaBytes)
        size = kAreaBytes;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    // Odd first bytes pad the file to the area's size; the others leave it
    // short, so the size checks run.
    bool pad = size > 0 && (data[0] & 1);
    bool ok = (size == 0 || write(fd, data, size) == ssize_t(size)) &&
              (!pad || ftruncate(fd, off_t(kAreaBytes)) == 0);
    close(fd);
    if (!ok)
        return 0;
    uint8_t header[SHMEM_HEADER_SIZE] = {};
    std::memcpy(header, data, size < sizeof header ? size : sizeof header);
    setenv("KORVID_DEBUG_SHMEM_FILE", path.c_str(), 1);
    // The area's notices go to standard error; keep the fuzzer's log clean.
    std::fflush(stderr);
    int saved = dup(2);
    if (quiet >= 0)
        dup2(quiet, 2);
    shmem_area_t *area = nullptr;
    if (shmem_create_area(0, 1, &area))
        read_tables(area, header);
    shmem_free_area(area);
    std::fflush(stderr);
    if (saved >= 0) {
        dup2(saved, 2);
        close(saved);
    }
    unlink(path.c_str());
    return 0;
}
