// Fuzz target of the security-descriptor readers: the first byte chooses the
// directory flag, the rest is read as a descriptor from memory and from a
// file (identity.sd's reader), then handed to every parser that takes one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/fuzz_scratch.h"
#include "ks/ntsd.h"
#include "ks/server_id_nt.h"
#include "ks/server_ident.h"
#include "ks/sysutl_acl.h"
#include "nt/nt_sid.h"
#include "nt/ntregy.h"

namespace {

// A product group that exists on any system, named in a private registry.
void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    setenv("KORVID_REGISTRY_DIR", fuzz_scratch::dir("srvfiles").c_str(), 1);
    ntregy_set_param(NTREGY_QuorvelGroupName, "adm", nullptr);
}

void parse_all(const void *sd, size_t size, int is_dir)
{
    static const unsigned char pg[] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0,
                                       2, 0, 0, 0, 3, 0, 0, 0, 0x2b, 2, 0, 0};
    if (ntsd_check(sd, size) != 0)
        return;
    if (ntsd_length(sd) > size || !ntsd_valid(sd))
        abort();
    server_protections_t prot;
    int row;
    server_parse_sd(sd, is_dir, pg, &prot, &row);
    server_parse_sd(sd, is_dir, nt_get_well_known_sid(1), &prot, &row);
    server_groups_t groups;
    server_parse_groups_sd(sd, pg, &groups);
    sysutl_acl_t acl = nullptr;
    if (sysutl_acl_from_sd(sd, &acl) == 0) {
        // Text is left out: its account lookups fill the nt library's caches
        // with every SID the fuzzer invents.
        int equal = 0;
        sysutl_acl_eq(acl, acl, &equal);
        if (!equal)
            abort();
        sysutl_acl_free(&acl);
    }
    void *copy = nullptr;
    size_t len = 0;
    if (ntsd_make_self_relative(sd, &copy, &len) == 0 && ntsd_check(copy, len) != 0)
        abort();
    free(copy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size < 1)
        return 0;
    int is_dir = data[0] & 1;
    size_t n = size - 1;
    // The parsers work on aligned blocks, as the file reader gives them.
    void *buf = malloc(n ? n : 1);
    if (!buf)
        return 0;
    memcpy(buf, data + 1, n);
    parse_all(buf, n, is_dir);
    free(buf);

    static int fd = -1;
    static std::string path;
    if (fd < 0) {
        fd = memfd_create("korvid-fuzz-sd", 0);
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    if (fd >= 0 && ftruncate(fd, 0) == 0 && pwrite(fd, data + 1, n, 0) == static_cast<ssize_t>(n)) {
        void *sd = nullptr;
        if (server_read_sd_file(path.c_str(), &sd) == 0) {
            parse_all(sd, n, is_dir);
            free(sd);
        }
    }
    return 0;
}
