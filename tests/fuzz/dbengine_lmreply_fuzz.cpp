// Fuzz target: the decoders of the lock manager's replies.
#include <cstddef>
#include <cstdint>

#include "dbengine/eng_error.h"
#include "dbengine/eng_lmmsg.h"

// The first byte modulo 3 picks the decoder and the second is the entry count an open reply is
// decoded against: 04 02 reads the remaining bytes as an open reply with two numbers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const unsigned char *p = data + 2;
    size_t n = size - 2;
    switch (data[0] % 3) {
    case 0: {
        lm_login_reply r;
        lm_decode_login(p, n, &r);
        break;
    }
    case 1: {
        lm_open_reply r;
        // Only a reply with status 0 must carry exactly data[1] numbers.
        if (lm_decode_open(p, n, data[1], &r) == S_OKAY) {
            // Nothing is taken from beyond the message.
            if (r.user.size() > 1026 || (r.status == 0 && r.numbers.size() != data[1])) __builtin_trap();
        }
        break;
    }
    default: {
        lm_lock_reply r;
        // Three entries need 20 + 24 = 44 message bytes; an empty list is exempt.
        if (lm_decode_lock(p, n, &r) == S_OKAY && (20 + 8 * r.entries.size() > n && !r.entries.empty())) __builtin_trap();
        break;
    }
    }
    return 0;
}
