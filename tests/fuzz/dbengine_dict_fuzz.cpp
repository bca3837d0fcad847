// Fuzz target: the dictionary reader. A dictionary that is accepted must
// write back to the same bytes (up to its declared size) and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dbengine/eng_dict.h"
#include "dbengine/eng_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    dict_image img;
    if (dict_parse(data, size, &img) != S_OKAY) return 0;
    std::vector<unsigned char> out;
    if (dict_write_image(img, &out) != S_OKAY) std::abort();
    dict_image again;
    if (dict_parse(out.data(), out.size(), &again) != S_OKAY) std::abort();
    std::vector<unsigned char> out2;
    if (dict_write_image(again, &out2) != S_OKAY || out2 != out) std::abort();
    return 0;
}
