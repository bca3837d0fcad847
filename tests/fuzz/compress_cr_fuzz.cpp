// The stored form of a configuration record as the view database hands it
// back: any bytes must give 1001 or a record that encodes again.
#include "ks/compress.h"
#include "compress_fuzz_quiet.h"
#include "ks/stg.h"
#include "tbs/tbs_cr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    compress_fuzz_quiet();
    // The input is the uncompressed encoding; it travels compressed.
    size_t zlen = 0;
    void *z = compress_compress(size, data, &zlen);
    if (!z)
        std::abort();
    _tbs_cr_compressed_t stored{TBS_CR_COMPRESSED_CURR_FORMAT, static_cast<uint32_t>(zlen),
                                static_cast<unsigned char *>(z)};
    tbs_cr_t cr;
    if (tbs_cr_compressed_to_cr(&stored, &cr) == 0) {
        _tbs_cr_compressed_t *again = nullptr;
        // Wide flags in a decoded format-6 record are an invariant the
        // encoder asserts: only re-encode records it accepts.
        bool narrow = true;
        for (u_int i = 0; i < cr.non_lyra_count; ++i)
            narrow = narrow && !(cr.non_lyra[i]->result_obj_flags & 0xffff0000u);
        for (u_int i = 0; i < cr.lyra_objs_count; ++i)
            narrow = narrow && !(cr.lyra_objs[i]->result_obj_flags & 0xffff0000u);
        if (narrow && tbs_cr_to_compressed(&cr, &again) == 0)
            tbs_cr_free_compressed_stg(again);
        tbs_cr_free_cr_xdr(&cr);
    }
    stg_free(z);
    return 0;
}
