// Fuzz target: the easy XDR helpers (strings, arrays, pointer arrays) over
// memory and storage streams.
#include <cstdlib>

#include "ks/xdr_ez.h"
#include "tbs_fuzz_stream.h"

namespace {

struct Item {
    u_int n;
    char *s;
};

// The first failure stops the codec, so a bad number leaves the string untouched. The unused third
// parameter is there for the nullptr that the array helpers are given after the codec.
bool_t item_codec(XDR *x, Item *it, void *) { return xdr_u_int(x, &it->n) && xdr_ez_string8(x, &it->s, 64); }

struct ItemArray {
    Item *items;
    u_int count;
};

bool_t array_codec(XDR *x, ItemArray *a)
{
    return xdr_ez_array(x, reinterpret_cast<void **>(&a->items), &a->count, 1000, sizeof(Item),
                        reinterpret_cast<xdrproc_t>(item_codec), nullptr);
}

struct PArray {
    Item **items;
    u_int count;
};

bool_t parray_codec(XDR *x, PArray *a)
{
    return xdr_ez_parray(x, reinterpret_cast<void ***>(&a->items), &a->count, 1000, sizeof(Item),
                         reinterpret_cast<xdrproc_t>(item_codec), nullptr);
}

struct Str {
    char *s;
};

bool_t string_codec(XDR *x, Str *s) { return xdr_ez_wrapstring8(x, &s->s); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    // The top bit picks the stream and the low two bits the shape: 0x81 runs ItemArray over a
    // storage stream.
    bool use_stg = sel & 0x80;
    data++;
    size--;
    switch (sel & 3) {
    case 0:
        tbs_fuzz::round_trip<Str>(data, size, use_stg, string_codec,
                                  [](Str *s) { xdr_ez_free(&s->s, reinterpret_cast<xdrproc_t>(xdr_ez_wrapstring8), nullptr); });
        break;
    case 1:
        tbs_fuzz::round_trip<ItemArray>(data, size, use_stg, array_codec, [](ItemArray *a) {
            xdr_ez_free(a, reinterpret_cast<xdrproc_t>(array_codec), nullptr);
        });
        break;
    case 2:
        tbs_fuzz::round_trip<PArray>(data, size, use_stg, parray_codec, [](PArray *a) {
            xdr_ez_free(a, reinterpret_cast<xdrproc_t>(parray_codec), nullptr);
        });
        break;
    // The top bit has no effect here, since the storage stream is always asked for.
    default: {
        // Raw reads of the storage stream: never past the end.
        tbs_fuzz::decode(data, size, true, [&](XDR *x) {
            u_int v;
            char bytes[64];
            // A seek can go backwards and read the same words again, so the count of 1000 is what
            // ends such a loop.
            for (int i = 0; i < 1000 && xdr_u_int(x, &v); i++) {
                // v % 64 is at most 63, which fits in bytes; a v of 0 asks for a read of no bytes.
                if (v % 3 == 0 && !xdr_opaque(x, bytes, v % 64))
                    break;
                // Adding 8 lets the target lie up to 7 bytes past the end and keeps the divisor
                // above zero for empty input. With size 4 the targets are 0 to 11.
                if (v % 5 == 0)
                    XDR_SETPOS(x, v % (size + 8));
            }
            return true;
        });
    }
    }
    return 0;
}
