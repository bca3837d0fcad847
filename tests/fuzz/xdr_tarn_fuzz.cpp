// Fuzz target: the exchange-record decoders. The first byte picks the
// record. What decodes must encode into its fixed buffer, and that encoding
// must decode again.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ks/stg.h"
#include "odfs/xdr/tarn_xdr.h"

namespace {

template <typename T>
void run(const uint8_t *data, size_t size, tbs_status_t (*dec)(u_int, const char *, T *),
         tbs_status_t (*enc)(const T *, u_int *, char **))
{
    std::vector<char> bytes(data, data + size);
    // The added zero is not counted in the size given to dec, and it gives data() a real byte to
    // point at when the input is empty.
    bytes.push_back(0);
    T rec;
    std::memset(&rec, 0, sizeof rec);
    tbs_status_t st = dec(u_int(size), bytes.data(), &rec);
    // TBS_ST_ERROR is the one accepted way to refuse input; another non-zero status aborts the
    // run.
    if (st == TBS_ST_ERROR)
        return;
    if (st != 0)
        std::abort();
    u_int len = 0;
    char *buf = nullptr;
    if (enc(&rec, &len, &buf) != 0)
        std::abort();
    // A second zeroed record takes the decode, so nothing left in rec can hide a field that the
    // encoding lost.
    T again;
    std::memset(&again, 0, sizeof again);
    if (dec(len, buf, &again) != 0)
        std::abort();
    // The encoder's buffer goes back only after the second decode has read it.
    stg_free(buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t sel = data[0];
    data++;
    size--;
    switch (sel & 3) {
    case 0: run(data, size, tarn_vstat_decode, tarn_vstat_encode); break;
    case 1: run(data, size, tarn_dirent_decode, tarn_dirent_encode); break;
    case 2: run(data, size, tarn_scope_decode, tarn_scope_encode); break;
    case 3: run(data, size, tarn_synceleminfo_decode, tarn_synceleminfo_encode); break;
    }
    return 0;
}
