/* The library's own LZ77 coder with a bit-level token format, used for the
 * stored form of configuration records.
 *
 * Compressed buffer: method byte 1, the uncompressed length as a big-endian
 * 32-bit word, then tokens packed most significant bit first (final byte
 * padded with zero bits):
 *   0vvvvvvv                   literal 0x00-0x7F
 *   1 1vvvvvvv                 literal 0x80-0xFF
 *   10 dddddddddddd nnnnn      copy n + 3 bytes from d + 1 bytes back */
#ifndef KS_COMPRESS_H
#define KS_COMPRESS_H

#include <stddef.h>

#include "korvid_export.h"

KORVID_EXTERN_C_BEGIN

/* A new heap buffer (release with stg_free) holding the compressed form of
 * length bytes at data; stores its length. Null when the output cannot be
 * allocated or the input is longer than a 32-bit length. */
KORVID_EXPORT void *compress_compress(size_t length, const void *data, size_t *compressed_length);

/* A new heap buffer (release with stg_free; non-null also for an empty
 * result) holding the uncompressed bytes; stores their count. Null, after
 * printing a message, when the buffer is not a well-formed compressed form:
 * a bad header, a declared length the tokens cannot produce, a copy that
 * reaches before the start of the output or past the declared length, or a
 * token stream that ends early. */
KORVID_EXPORT void *compress_uncompress(size_t compressed_length, const void *compressed, size_t *length);

KORVID_EXTERN_C_END

#endif
