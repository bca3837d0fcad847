// XDR stream over a ks heap buffer: grows while encoding, never reads past
// the end of its buffer while decoding.
//
// Stream record: x_base is the buffer, x_private the current position and
// x_handy the number of bytes left after it.
#include "ks/xdrstg.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ks/imsg.h"
#include "ks/stg.h"

namespace {

// Operations that consume or fill bytes move this position forward and cut x_handy by the same
// amount, so position plus x_handy stays the end of the buffer; only grow moves that end while the
// stream is in use.
char *pos(XDR *xdrs) { return static_cast<char *>(xdrs->x_private); }

// Grows the buffer so that at least need bytes are left after the position:
// by the larger of min(current size, 4096) and the shortfall.
bool grow(XDR *xdrs, u_int need)
{
    // Also the path for need 0, which therefore never reallocates.
    if (xdrs->x_handy >= need)
        return true;
    // Saved as an offset because reallocation may move the block; pointers obtained from
    // inline_bytes do not survive this.
    size_t offset = size_t(pos(xdrs) - xdrs->x_base);
    size_t size = offset + xdrs->x_handy;
    // For a 100-byte buffer with 2 bytes left and need 4, step is 100 and the new size 200,
    // leaving 102. An empty buffer has step 0, so the shortfall sets its size.
    size_t step = size < 4096 ? size : 4096;
    size_t shortfall = size_t(need) - xdrs->x_handy;
    if (shortfall > step)
        step = shortfall;
    // Positions and x_handy are 32-bit, so the buffer must not outgrow them. Setting errno gives
    // the message below its text.
    if (size + step > UINT32_MAX) {
        errno = EFBIG;
        imsg_print(6, _ks_ks_msg_table_adr(), 2, "stg_realloc", imsg_strerror(errno));
        return false;
    }
    char *nbuf = static_cast<char *>(stg_realloc(xdrs->x_base, size + step));
    if (nbuf == nullptr) {
        imsg_print(6, _ks_ks_msg_table_adr(), 2, "stg_realloc", imsg_strerror(errno));
        return false;
    }
    // The fields change only after success, so a failed grow leaves the stream describing its old
    // buffer.
    xdrs->x_base = nbuf;
    xdrs->x_private = nbuf + offset;
    xdrs->x_handy = u_int(size + step - offset);
    return true;
}

bool_t get_long(XDR *xdrs, long *lp)
{
    // A short read fails without moving the position.
    if (xdrs->x_handy < 4)
        return FALSE;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(pos(xdrs));
    // XDR integers are big-endian. The cast through int32_t below extends the sign where long is
    // wider: FF FF FF FF yields -1.
    uint32_t v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    *lp = long(int32_t(v));
    xdrs->x_private = pos(xdrs) + 4;
    xdrs->x_handy -= 4;
    return TRUE;
}

bool_t put_long(XDR *xdrs, const long *lp)
{
    if (!grow(xdrs, 4))
        return FALSE;
    // Only the low 32 bits are sent, so -1 goes out as FF FF FF FF and 0x01020304 as 01 02 03 04.
    uint32_t v = uint32_t(*lp);
    unsigned char *p = reinterpret_cast<unsigned char *>(pos(xdrs));
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
    xdrs->x_private = pos(xdrs) + 4;
    xdrs->x_handy -= 4;
    return TRUE;
}

bool_t get_bytes(XDR *xdrs, char *addr, u_int len)
{
    if (xdrs->x_handy < len)
        return FALSE;
    // memcpy must not be given a null pointer even for zero bytes, and an empty stream may have
    // one.
    if (len != 0)
        std::memcpy(addr, pos(xdrs), len);
    xdrs->x_private = pos(xdrs) + len;
    xdrs->x_handy -= len;
    return TRUE;
}

bool_t put_bytes(XDR *xdrs, const char *addr, u_int len)
{
    if (!grow(xdrs, len))
        return FALSE;
    if (len != 0)
        std::memcpy(pos(xdrs), addr, len);
    xdrs->x_private = pos(xdrs) + len;
    xdrs->x_handy -= len;
    return TRUE;
}

// While encoding this is the number of bytes written so far, provided the position was not moved
// back.
u_int get_postn(XDR *xdrs) { return u_int(pos(xdrs) - xdrs->x_base); }

bool_t set_postn(XDR *xdrs, u_int p)
{
    // The end stays fixed while the position moves: in a 100-byte buffer at 40, going to 10 raises
    // x_handy from 60 to 90. Going to 100 exactly is allowed and leaves 0.
    char *end = pos(xdrs) + xdrs->x_handy;
    if (xdrs->x_base == nullptr || size_t(p) > size_t(end - xdrs->x_base))
        return FALSE;
    xdrs->x_private = xdrs->x_base + p;
    xdrs->x_handy = u_int(end - (xdrs->x_base + p));
    return TRUE;
}

// Hands out the buffer itself, in wire byte order. It does not grow an encode buffer; null tells
// the caller to use the ordinary operations instead.
int32_t *inline_bytes(XDR *xdrs, u_int len)
{
    if (xdrs->x_handy < len || xdrs->x_base == nullptr)
        return nullptr;
    int32_t *p = reinterpret_cast<int32_t *>(pos(xdrs));
    xdrs->x_private = pos(xdrs) + len;
    xdrs->x_handy -= len;
    return p;
}

void destroy(XDR *xdrs) { xdrstg_destroy(xdrs); }

bool_t control(XDR *, int, void *) { return FALSE; }

using xdr_ops_t = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;

// The initialiser is positional and must follow the member order of the library's table. The
// address of this object also identifies the stream type.
const xdr_ops_t xdrstg_ops = {get_long, put_long, get_bytes, put_bytes, get_postn,
                                   set_postn, inline_bytes, destroy, control};

} // namespace

extern "C" int xdrstg_is_stream(XDR *xdrs) { return xdrs->x_ops == &xdrstg_ops; }

// Returns 0, or 1 when the buffer cannot be allocated. A stream made for XDR_FREE gets no buffer.
int xdrstg_create(XDR *xdrs, u_int size, int direction)
{
    std::memset(xdrs, 0, sizeof *xdrs);
    xdrs->x_op = static_cast<enum xdr_op>(direction);
    xdrs->x_ops = &xdrstg_ops;
    if (direction == XDR_ENCODE || direction == XDR_DECODE) {
        // Size 0 still allocates one byte, but x_handy stays 0, so the first write grows the
        // buffer.
        char *buf = static_cast<char *>(stg_malloc(size == 0 ? 1 : size));
        if (buf == nullptr) {
            imsg_print(6, _ks_ks_msg_table_adr(), 2, "stg_malloc", imsg_strerror(errno));
            return 1;
        }
        xdrs->x_base = buf;
        xdrs->x_private = buf;
        xdrs->x_handy = size;
    }
    return 0;
}

// The stream takes over buf: xdrstg_destroy passes it to stg_free, so it must come from that heap.
int xdrstg_create_decode_buf(XDR *xdrs, char *buf, u_int length)
{
    std::memset(xdrs, 0, sizeof *xdrs);
    xdrs->x_op = XDR_DECODE;
    xdrs->x_ops = &xdrstg_ops;
    xdrs->x_base = buf;
    xdrs->x_private = buf;
    // A null buffer counts as empty whatever length says, so reads of data fail instead of
    // touching it.
    xdrs->x_handy = buf == nullptr ? 0 : length;
    return 0;
}

// The encoded bytes go with the buffer, so a caller who needs them must copy them first. Clearing
// the fields makes later reads find nothing.
void xdrstg_destroy(XDR *xdrs)
{
    if (xdrs->x_op != XDR_ENCODE && xdrs->x_op != XDR_DECODE)
        return;
    stg_free(xdrs->x_base);
    xdrs->x_base = nullptr;
    xdrs->x_private = nullptr;
    xdrs->x_handy = 0;
}
