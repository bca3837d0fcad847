// Fuzz target: the plain list-file parser over the input written to a
// file. (The SID parser shares the line reading and splitting; its account
// lookups are left out.)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compress_fuzz_quiet.h"
#include "fuzz/fuzz_scratch.h"
#include "tbs/tbs_acl_text.h"

namespace {

const tbs_acl_generic_mapping_t kMap = {0x89, 0x6, 0x1, 0xFF};

const std::string &scratch()
{
    static const std::string path = fuzz_scratch::dir("acl") + "/list";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    compress_fuzz_quiet();
    FILE *f = std::fopen(scratch().c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (size != 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
    tbs_acl_h_t acl = nullptr;
    if (tbs_acl_utl_parse(scratch().c_str(), nullptr, 0, &kMap, &acl) == 0) {
        if (acl == nullptr)
            std::abort();
        // Every entry holds stored bits only.
        uint32_t cursor = 0;
        while (const tbs_acl_entry_t *e = tbs_acl_next_entry(acl, &cursor))
            if (e->permissions == 0 || (e->permissions & ~TBS_ACL_PERMISSION_STORED_MASK) != 0)
                std::abort();
    } else if (acl != nullptr) {
        std::abort();
    }
    tbs_acl_free(&acl);
    return 0;
}
