// Fuzz target: SID texts and identifier texts; what parses prints and parses
// back to the same record.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/credutl.h"
#include "tbs/tbs_uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // up to the first NUL
    credutl_sid_t sid;
    if (credutl_str_to_sid(text.c_str(), &sid) == 0) {
        char raw[CREDUTL_SID_STR_SIZE];
        credutl_sid_t back;
        credutl_sid_to_str_raw(&sid, raw);
        if (credutl_str_to_sid(raw, &back) != 0 || std::memcmp(&back, &sid, sizeof sid) != 0)
            std::abort();
        // Every record prints, and its text parses back to an equal record
        // (NOBODY and DONTCARE print as their word, whatever data follows).
        char shown[CREDUTL_SID_STR_SIZE];
        credutl_sid_to_str(&sid, shown);
        if (credutl_str_to_sid(shown, &back) != 0)
            std::abort();
        bool same = sid.type <= CREDUTL_SID_TYPE_NT ? credutl_sid_keycmp_fn(&back, &sid) != 0
                                                    : std::memcmp(&back, &sid, sizeof sid) == 0;
        if (!same)
            std::abort();
        credutl_sid_hash_fn(&sid);
    }
    tbs_uuid_t u;
    if (tbs_str_to_uuid(text.c_str(), &u) == 0) {
        char s[TBS_UUID_STR_SIZE];
        tbs_uuid_t back;
        if (tbs_str_to_uuid(tbs_uuid_to_str(&u, s), &back) != 0 || !tbs_uuid_eq(&u, &back))
            std::abort();
    }
    return 0;
}
