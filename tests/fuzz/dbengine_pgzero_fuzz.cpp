// Fuzz target: the page-zero header check. Input: kind byte ('k' or data),
// page size (2 bytes), slots (2 bytes), then the header bytes. An accepted
// header never names a page beyond what a file may hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dbengine/eng_dict.h"
#include "dbengine/eng_error.h"
#include "dbengine/eng_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    char type = data[0] == 'k' ? 'k' : 'd';
    int page_size = get_le16u(data + 1);
    int slots = get_le16(data + 3);
    page_zero z;
    if (dict_zero_check(data + 5, size - 5, type, page_size, slots, &z) != S_OKAY) return 0;
    int64_t pages = type == 'k' ? z.next : (static_cast<int64_t>(z.next) - 1) / slots + 1;
    if (z.next <= 0 || pages * page_size > 2147483647LL) std::abort();
    if (type == 'k' && z.free_head != -1 && (z.free_head < 2 || z.free_head >= z.next)) std::abort();
    if (type != 'k' && (z.free_head < 0 || z.free_head >= z.next)) std::abort();
    return 0;
}
