// Feeds arbitrary bytes to the decoder, and round-trips them through the
// encoder: a decode either fails or yields exactly its declared length.
#include "ks/compress.h"
#include "compress_fuzz_quiet.h"
#include "ks/stg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    compress_fuzz_quiet();
    size_t n = 0;
    void *out = compress_uncompress(size, data, &n);
    if (out) {
        uint32_t declared = (uint32_t)data[1] << 24 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 8 | data[4];
        if (n != declared)
            std::abort();
        stg_free(out);
    }
    size_t zn = 0;
    void *z = compress_compress(size, data, &zn);
    if (!z)
        std::abort();
    void *back = compress_uncompress(zn, z, &n);
    if (!back || n != size || (size && std::memcmp(back, data, size) != 0))
        std::abort();
    stg_free(back);
    stg_free(z);
    return 0;
}
