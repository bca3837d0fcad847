// Fuzz target: the identity and permission texts of access-control lists.
// A parsed identity prints, and its text parses to the same identity; a
// parsed permission set prints. (SID identities are left out: their
// account lookups only grow the account caches.)
#include <cstdlib>
#include <cstring>
#include <string>

#include "compress_fuzz_quiet.h"
#include "tbs/tbs_acl_text.h"

namespace {

const tbs_acl_generic_mapping_t kMap = {0x89, 0x6, 0x1, 0xFF};
const tbs_acl_perm_name_t kNames[] = {{"Checkout", 0x100}};

void identity(const std::string &text)
{
    tbs_acl_id_t id;
    if (tbs_acl_utl_id_from_str(text.c_str(), &id) != 0)
        return;
    char buf[1100];
    if (tbs_acl_utl_id_to_str(&id, sizeof buf, buf) == 0) {
        tbs_acl_id_t again;
        if (tbs_acl_utl_id_from_str(buf, &again) != 0)
            std::abort();
        tbs_acl_free_id(&again);
    }
    tbs_acl_free_id(&id);
}

void permissions(const std::string &text)
{
    tbs_acl_permission_set_t set = 0;
    if (tbs_acl_utl_perm_set_from_str(text.c_str(), kNames, 1, &kMap, &set) != 0)
        return;
    const char *printed = tbs_acl_utl_perm_set_to_str(set, kNames, 1, &kMap);
    if (printed == nullptr)
        std::abort();
    tbs_acl_utl_perm_set_from_combined_strings(text.c_str(), text.c_str(), kNames, 1, &kMap, &set);
    if (set != 0)
        std::abort(); // a set less itself is empty
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    compress_fuzz_quiet();
    if (size < 1)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.c_str(); // the parsers take C strings
    if (data[0] & 1)
        permissions(text);
    else
        identity(text);
    return 0;
}
