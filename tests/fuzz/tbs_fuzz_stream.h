// Shared by the tbs fuzz targets: decode the input with a codec over a
// bounded stream (memory or storage stream, chosen by the input), then
// re-encode what decoded and decode that again.
#ifndef KORVID_TBS_FUZZ_STREAM_H
#define KORVID_TBS_FUZZ_STREAM_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ks/stg.h"
#include "ks/xdrstg.h"

namespace tbs_fuzz {

// Runs fn over a decode stream of the bytes; storage stream when use_stg.
template <typename Fn> bool decode(const uint8_t *data, size_t size, bool use_stg, Fn fn)
{
    XDR x;
    bool ok;
    if (use_stg) {
        char *buf = static_cast<char *>(stg_malloc(size ? size : 1));
        if (buf == nullptr)
            return false;
        if (size)
            std::memcpy(buf, data, size);
        xdrstg_create_decode_buf(&x, buf, u_int(size));
        ok = fn(&x);
        xdrstg_destroy(&x);
    } else {
        std::vector<char> buf(data, data + size);
        buf.push_back(0);
        xdrmem_create(&x, buf.data(), u_int(size), XDR_DECODE);
        ok = fn(&x);
        xdr_destroy(&x);
    }
    return ok;
}

// Encodes with fn into a growing storage stream; the bytes in out.
template <typename Fn> bool encode(std::vector<uint8_t> &out, Fn fn)
{
    XDR x;
    if (xdrstg_create(&x, 0, XDR_ENCODE) != 0)
        return false;
    bool ok = fn(&x);
    out.assign(x.x_base, x.x_base + XDR_GETPOS(&x));
    xdrstg_destroy(&x);
    return ok;
}

// Decode, and when that works, encode and decode again: a value that
// decoded must encode, and its encoding must decode.
template <typename T, typename Codec, typename Free>
void round_trip(const uint8_t *data, size_t size, bool use_stg, Codec codec, Free release)
{
    T value;
    std::memset(&value, 0, sizeof value);
    bool ok = decode(data, size, use_stg, [&](XDR *x) { return codec(x, &value); });
    if (ok) {
        std::vector<uint8_t> bytes;
        if (!encode(bytes, [&](XDR *x) { return codec(x, &value); }))
            std::abort();
        T again;
        std::memset(&again, 0, sizeof again);
        if (!decode(bytes.data(), bytes.size(), !use_stg, [&](XDR *x) { return codec(x, &again); }))
            std::abort();
        release(&again);
    }
    release(&value);
}

inline void no_release(void *) {}

} // namespace tbs_fuzz

#endif
