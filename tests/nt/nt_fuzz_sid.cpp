// Fuzz target: SID texts and binary SIDs from outside input. A text that
// parses prints back to a text that parses to the same SID; bytes that pass
// the length check print and parse back (when the text form can hold them).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "nt/nt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    void *sid = nullptr;
    if (nt_str_to_sid(text.c_str(), &sid) == 0) {
        char printed[NT_SID_TEXT_BYTES];
        if (!nt_sid_to_str(sid, printed, sizeof printed))
            __builtin_trap();
        void *again = nullptr;
        if (nt_str_to_sid(printed, &again) != 0 || !nt_sid_equal(sid, again))
            __builtin_trap();
        nt_free_sid(again);
        nt_free_sid(sid);
    }
    if (nt_sid_check(data, size)) {
        char printed[NT_SID_TEXT_BYTES];
        if (!nt_sid_to_str(data, printed, sizeof printed))
            __builtin_trap();
        unsigned char key[NT_SID_MAX_BYTES];
        if (!nt_sid_to_key(data, key) || memcmp(key, data, nt_sid_length(data)) != 0)
            __builtin_trap();
        void *parsed = nullptr;
        // The text form takes at most 8 sub-authorities and an authority
        // below 256.
        if (data[1] <= 8 && nt_sid_authority(data) < 256) {
            if (nt_str_to_sid(printed, &parsed) != 0 || !nt_sid_equal(parsed, data))
                __builtin_trap();
            nt_free_sid(parsed);
        }
    }
    return 0;
}
