// Easy XDR helpers over the standard XDR primitives.
#include "ks/xdr_ez.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ks/xdrstg.h"

// Codec helpers for strings, arrays and optional records, where one routine serves encoding,
// decoding and freeing according to x_op. Allocating decoders check a length from the wire against
// the caller's limit and, through xdr_ez_room, against the bytes left, and only then allocate.
// Elements and records go through xdr_ez_call, which hands a user argument to the codec. Memory
// comes from calloc, so a half-decoded object holds zeros where nothing arrived, and a later pass
// with XDR_FREE, as xdr_ez_free starts it, returns it with free.
extern "C" int xdrstg_is_stream(XDR *xdrs);

namespace {

// xdrmem_create picks one of two tables by the alignment of the buffer address, so both have to be
// known to recognise a memory stream.
struct MemOps {
    const void *aligned = nullptr;
    const void *unaligned = nullptr;
};

// The operation tables of the standard memory streams, found once by
// creating two throw-away streams.
const MemOps &mem_ops()
{
    // A function-local static is initialised once even when several threads arrive together, so
    // later calls only read it.
    static const MemOps ops = [] {
        MemOps m;
        // The 8-byte alignment makes buf an aligned address and buf + 1 a misaligned one, which
        // selects the two tables in turn.
        alignas(8) static char buf[16];
        XDR x;
        xdrmem_create(&x, buf, 8, XDR_DECODE);
        m.aligned = x.x_ops;
        xdrmem_create(&x, buf + 1, 8, XDR_DECODE);
        m.unaligned = x.x_ops;
        return m;
    }();
    return ops;
}

void out_of_memory(const char *text) { std::fputs(text, stderr); }

} // namespace

// Tells whether a decode can still deliver that many bytes. Only for the memory streams and the
// xdrstg stream is x_handy known to be the count of bytes left; other streams and other directions
// get 1, so a yes is not a promise that the read will succeed.
int xdr_ez_room(XDR *xdrs, u_int bytes)
{
    if (xdrs->x_op != XDR_DECODE)
        return 1;
    const MemOps &m = mem_ops();
    if (xdrs->x_ops == m.aligned || xdrs->x_ops == m.unaligned || xdrstg_is_stream(xdrs))
        return xdrs->x_handy >= bytes;
    return 1;
}

#if defined(__clang__)
// Clang's function sanitizer reports calls through a pointer whose type differs from the callee's,
// which is what the cast below does on purpose.
__attribute__((no_sanitize("function")))
#endif
bool_t xdr_ez_call(xdrproc_t proc, XDR *xdrs, void *obj, void *user_arg)
{
    // Codecs are declared with their own record types; they all take the
    // stream, the object and the user argument.
    auto fn = reinterpret_cast<bool_t (*)(XDR *, void *, void *)>(proc);
    return fn(xdrs, obj, user_arg);
}

// Wire form is a signed length and then the bytes padded to a multiple of four: "abc" goes out as
// 3 and four bytes, a null pointer as a lone -1, and an empty string as 0. A maxlen of -1 means no
// limit. When decoding, a non-null *strp is used as the target, so it must have room for the text
// and its NUL.
bool_t xdr_ez_string8(XDR *xdrs, char **strp, int maxlen)
{
    int len;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        if (*strp == nullptr) {
            len = -1;
            return xdr_int(xdrs, &len);
        } else {
            size_t n = std::strlen(*strp);
            // The length travels as a signed int, so longer text cannot be expressed even without
            // a limit.
            if (n > INT32_MAX || (maxlen != -1 && n > size_t(maxlen)))
                return FALSE;
            len = int(n);
            return xdr_int(xdrs, &len) && xdr_opaque(xdrs, *strp, u_int(len));
        }
    case XDR_DECODE:
        if (!xdr_int(xdrs, &len))
            return FALSE;
        if (len == -1) {
            *strp = nullptr;
            return TRUE;
        }
        // Only -1 stands for a null string; no other negative length exists.
        if (len < 0 || (maxlen != -1 && len > maxlen))
            return FALSE;
        if (*strp == nullptr) {
            // The claimed length is checked before allocating: a length of 1,000,000 with 50 bytes
            // left fails here without touching the heap.
            if (!xdr_ez_room(xdrs, u_int(len)))
                return FALSE;
            *strp = static_cast<char *>(std::calloc(size_t(len) + 1, 1));
            if (*strp == nullptr) {
                out_of_memory("xdr_ez_string8: out of memory\n");
                return FALSE;
            }
        }
        // On failure a string allocated above stays in *strp, zero-filled, for the caller's
        // freeing pass to release.
        if (!xdr_opaque(xdrs, *strp, u_int(len)))
            return FALSE;
        (*strp)[len] = '\0';
        return TRUE;
    case XDR_FREE:
        if (*strp == nullptr)
            return TRUE;
        if (maxlen != -1 && std::strlen(*strp) > size_t(maxlen))
            return FALSE;
        std::free(*strp);
        *strp = nullptr;
        return TRUE;
    }
    return FALSE;
}

bool_t xdr_ez_wrapstring8(XDR *xdrs, char **strp) { return xdr_ez_string8(xdrs, strp, -1); }

// Allocates count zeroed elements of size bytes for a decode; each element
// takes at least one 4-byte unit on the wire.
static void *alloc_elements(XDR *xdrs, u_int count, u_int size, const char *message)
{
    // Keeps count * size within size_t; the test for zero avoids a division by zero.
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    // The first test keeps count * 4 from wrapping in u_int. With 100 bytes left, 25 elements pass
    // and 26 are refused.
    if (count > UINT32_MAX / 4 || !xdr_ez_room(xdrs, count * 4))
        return nullptr;
    // An element size of 0 is raised to 1 because calloc may return null for an empty request,
    // which would look like a lack of memory.
    void *p = std::calloc(count, size == 0 ? 1 : size);
    if (p == nullptr)
        out_of_memory(message);
    return p;
}

// Variable-length array: the count, then each element through elproc. Decoding fills an existing
// *arrp, which must hold the decoded count, or allocates one if it is null.
bool_t xdr_ez_array(XDR *xdrs, void **arrp, u_int *countp, u_int maxcount, u_int elsize,
                    xdrproc_t elproc, void *user_arg)
{
    // When freeing, xdr_u_int leaves *countp alone, so the count stored with the array decides how
    // many elements are released.
    if (!xdr_u_int(xdrs, countp))
        return FALSE;
    u_int count = *countp;
    if (count > maxcount && xdrs->x_op != XDR_FREE)
        return FALSE;
    char *arr = static_cast<char *>(*arrp);
    if (arr == nullptr) {
        // A null array is valid only with nothing to do; encoding a null array with a nonzero
        // count fails below.
        if (xdrs->x_op == XDR_FREE || count == 0)
            return TRUE;
        if (xdrs->x_op != XDR_DECODE)
            return FALSE;
        arr = static_cast<char *>(alloc_elements(xdrs, count, elsize, "xdr_array: out of memory\n"));
        if (arr == nullptr)
            return FALSE;
        *arrp = arr;
    }
    bool_t ok = TRUE;
    // The first failing element ends the loop. After a failed decode the array stays in *arrp with
    // its remaining elements as they were, zero if it was allocated here.
    for (u_int i = 0; i < count && ok; i++)
        ok = xdr_ez_call(elproc, xdrs, arr + size_t(i) * elsize, user_arg);
    // The block itself goes last, since elproc still needed the elements, and it goes even if an
    // element failed.
    if (xdrs->x_op == XDR_FREE) {
        std::free(*arrp);
        *arrp = nullptr;
    }
    return ok;
}

// A record that must be present: nothing on the wire marks its absence, so encoding a null pointer
// fails, while decoding into one allocates a zeroed record.
bool_t xdr_ez_reference(XDR *xdrs, void **recp, u_int recsize, xdrproc_t recproc, void *user_arg)
{
    if (*recp == nullptr) {
        if (xdrs->x_op == XDR_FREE)
            return TRUE;
        if (xdrs->x_op != XDR_DECODE)
            return FALSE;
        *recp = std::calloc(1, recsize == 0 ? 1 : recsize);
        if (*recp == nullptr) {
            out_of_memory("xdr_reference: out of memory\n");
            return FALSE;
        }
    }
    bool_t ok = xdr_ez_call(recproc, xdrs, *recp, user_arg);
    if (xdrs->x_op == XDR_FREE) {
        std::free(*recp);
        *recp = nullptr;
    }
    return ok;
}

// An optional record: a bool on the wire, then the record if the bool is true. When freeing,
// xdr_bool does nothing, so the flag keeps the value taken from the pointer.
bool_t xdr_ez_pointer(XDR *xdrs, void **recp, u_int recsize, xdrproc_t recproc, void *user_arg)
{
    bool_t more = *recp != nullptr;
    if (!xdr_bool(xdrs, &more))
        return FALSE;
    if (!more) {
        *recp = nullptr;
        return TRUE;
    }
    return xdr_ez_reference(xdrs, recp, recsize, recproc, user_arg);
}

// A counted array of optional records. Freshly allocated cells are null, which makes
// xdr_ez_pointer allocate a record for each one flagged as present.
bool_t xdr_ez_parray(XDR *xdrs, void ***arrp, u_int *countp, u_int maxcount, u_int recsize,
                     xdrproc_t recproc, void *user_arg)
{
    if (!xdr_u_int(xdrs, countp))
        return FALSE;
    u_int count = *countp;
    if (count > maxcount && xdrs->x_op != XDR_FREE)
        return FALSE;
    void **arr = *arrp;
    if (arr == nullptr) {
        if (xdrs->x_op == XDR_FREE || count == 0)
            return TRUE;
        if (xdrs->x_op != XDR_DECODE)
            return FALSE;
        arr = static_cast<void **>(
            alloc_elements(xdrs, count, sizeof(void *), "xdr_ez_parray: out of memory\n"));
        if (arr == nullptr)
            return FALSE;
        *arrp = arr;
    }
    bool_t ok = TRUE;
    // Freeing also runs through here: each present record is released and its cell cleared before
    // the cell array goes.
    for (u_int i = 0; i < count && ok; i++)
        ok = xdr_ez_pointer(xdrs, &arr[i], recsize, recproc, user_arg);
    if (xdrs->x_op == XDR_FREE) {
        std::free(*arrp);
        *arrp = nullptr;
    }
    return ok;
}

// The caller owns the cell array and both sides know its count, so no count is sent.
bool_t xdr_ez_pvector(XDR *xdrs, void **arr, u_int count, u_int recsize, xdrproc_t recproc,
                      void *user_arg)
{
    for (u_int i = 0; i < count; i++) {
        if (xdrs->x_op == XDR_FREE) {
            // Release through a cell of its own so the caller's array keeps
            // its pointers.
            void *cell = arr[i];
            if (!xdr_ez_pointer(xdrs, &cell, recsize, recproc, user_arg))
                return FALSE;
        } else if (!xdr_ez_pointer(xdrs, &arr[i], recsize, recproc, user_arg)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Elements lie in place in the caller's storage; nothing is allocated and no count is sent.
bool_t xdr_ez_vector(XDR *xdrs, void *arr, u_int count, u_int elsize, xdrproc_t elproc, void *user_arg)
{
    char *p = static_cast<char *>(arr);
    for (u_int i = 0; i < count; i++)
        if (!xdr_ez_call(elproc, xdrs, p + size_t(i) * elsize, user_arg))
            return FALSE;
    return TRUE;
}

// Releases what rec points to, not rec itself. The stream has no operation table, so proc must not
// call stream operations when x_op is XDR_FREE.
void xdr_ez_free(void *rec, xdrproc_t proc, void *user_arg)
{
    XDR x;
    std::memset(&x, 0, sizeof x);
    x.x_op = XDR_FREE;
    xdr_ez_call(proc, &x, rec, user_arg);
}
