/* An XDR stream over a ks heap buffer that grows while encoding, and a
 * bounded decoding stream over a caller's buffer. The buffer is
 * xdrs->x_base; the encoded length is XDR_GETPOS(xdrs). */
#ifndef KS_XDRSTG_H
#define KS_XDRSTG_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

/* Direction 0 (encode) or 1 (decode) allocates a buffer of size bytes with
 * stg_malloc; 2 (free) has no buffer. Returns 0, or 1 when the buffer cannot
 * be allocated. */
KORVID_EXPORT int xdrstg_create(XDR *xdrs, u_int size, int direction);
/* A decoding stream over the caller's buffer; reads never pass its end. */
KORVID_EXPORT int xdrstg_create_decode_buf(XDR *xdrs, char *buf, u_int length);
/* Releases the buffer (also one given to xdrstg_create_decode_buf, which must
 * then come from stg_malloc) for encode and decode streams. */
KORVID_EXPORT void xdrstg_destroy(XDR *xdrs);

KORVID_EXTERN_C_END

#endif
