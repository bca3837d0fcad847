// Helpers of the codec tests: encode into bytes, decode from bytes.
#ifndef KORVID_TESTS_XDR_GOLDEN_H
#define KORVID_TESTS_XDR_GOLDEN_H

#include <cstdint>
#include <vector>

#include <rpc/types.h>
#include <rpc/xdr.h>

namespace xdr_golden {

using Bytes = std::vector<uint8_t>;

// Encodes obj with codec into a memory stream; ok reports the codec's result.
template <typename Fn> Bytes encode(Fn codec, bool *ok = nullptr, size_t room = 4096)
{
    std::vector<char> buf(room);
    XDR x;
    xdrmem_create(&x, buf.data(), u_int(room), XDR_ENCODE);
    bool r = codec(&x);
    if (ok)
        *ok = r;
    Bytes out(buf.begin(), buf.begin() + XDR_GETPOS(&x));
    xdr_destroy(&x);
    return out;
}

// Decodes bytes with codec; returns the codec's result; *used gets the
// bytes consumed.
template <typename Fn> bool decode(const Bytes &bytes, Fn codec, u_int *used = nullptr)
{
    std::vector<char> buf(bytes.begin(), bytes.end());
    buf.push_back(0); // a valid address even for empty input
    XDR x;
    xdrmem_create(&x, buf.data(), u_int(bytes.size()), XDR_DECODE);
    bool r = codec(&x);
    if (used)
        *used = XDR_GETPOS(&x);
    xdr_destroy(&x);
    return r;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

} // namespace xdr_golden

#endif
