/* Record-marking XDR stream. Output fragments are built in place in the send
 * buffer behind a reserved header word; blocking input streams fragments
 * through the receive buffer, non-blocking input gathers a whole record
 * (bounded by its maximum size) before any of it is decoded. */
#include "ks/ks_rpc_rec.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Top bit of the header word; the low 31 bits hold the fragment length. A final fragment of 8
// bytes therefore has the header 0x80000008.
const uint32_t LAST_FRAG = 0x80000000u;

// State of one stream, owned through x_private. It is allocated zeroed, and the gathering fields
// rely on that for their starting values.
struct rec_strm {
    void *handle;
    ks_xdrrec_read_fn readit;
    ks_xdrrec_write_fn writeit;
    /* output */
    char *out_base;
    u_int sendsize;
    char *out_finger;
    char *out_boundry;
    // Reserved header word of the fragment being built. It lies past out_base when finished short
    // records are waiting in front of it.
    char *frag_header;
    // Part of the current record has already been written, so its end has to be flushed too.
    bool frag_sent;
    /* input */
    char *in_base;
    u_int recvsize;
    char *in_finger;
    char *in_boundry;
    u_int fbtbc; /* bytes left in the current input fragment */
    // The current fragment ends its record; with fbtbc at 0 the record is used up.
    bool last_frag;
    /* non-blocking gathering */
    bool nonblock;
    u_int maxrec;
    char *nb_buf;
    u_int nb_cap;
    u_int nb_len;
    unsigned char nb_hdr[4];
    // Header bytes received so far, so that a header split over several reads can be resumed.
    u_int nb_hdrlen;
    u_int nb_fragleft;
    bool nb_inhdr;
    bool nb_last;
    bool nb_ready;
};

rec_strm *strm(XDR *xdrs)
{
    return static_cast<rec_strm *>(xdrs->x_private);
}

// Sizes under 100 become the default, and the result is rounded up to whole XDR words: 101 gives
// 104.
u_int fix_size(u_int size)
{
    if (size < 100)
        size = KS_XDRREC_DEFAULT_SIZE;
    return (size + 3) & ~3u;
}

bool aligned4(const char *p)
{
    return (reinterpret_cast<uintptr_t>(p) & 3) == 0;
}

// Overwrites the buffer from its start, so it may be called only once in_finger has reached
// in_boundry. A read of 0 bytes counts as failure here, unlike in ks_xdrrec_getrec.
bool fill_input_buf(rec_strm *r)
{
    if (r->nonblock)
        return false; /* a gathered record is all there is */
    int n = r->readit(r->handle, r->in_base, static_cast<int>(r->recvsize));
    if (n <= 0)
        return false;
    r->in_finger = r->in_base;
    r->in_boundry = r->in_base + n;
    return true;
}

// Copies raw stream bytes, headers included, refilling as needed. It knows nothing of fragments:
// callers keep fbtbc in step themselves.
bool get_input_bytes(rec_strm *r, char *addr, u_int len)
{
    while (len > 0) {
        u_int cur = static_cast<u_int>(r->in_boundry - r->in_finger);
        if (cur == 0) {
            if (!fill_input_buf(r))
                return false;
            continue;
        }
        if (cur > len)
            cur = len;
        memcpy(addr, r->in_finger, cur);
        r->in_finger += cur;
        addr += cur;
        len -= cur;
    }
    return true;
}

bool skip_input_bytes(rec_strm *r, u_int cnt)
{
    while (cnt > 0) {
        u_int cur = static_cast<u_int>(r->in_boundry - r->in_finger);
        if (cur == 0) {
            if (!fill_input_buf(r))
                return false;
            continue;
        }
        if (cur > cnt)
            cur = cnt;
        r->in_finger += cur;
        cnt -= cur;
    }
    return true;
}

// Loads fbtbc and last_frag from the next header word. The old fragment must be used up first, or
// its data would be taken for a header. An empty last fragment, 0x80000000, is accepted.
bool set_input_fragment(rec_strm *r)
{
    if (r->nonblock)
        return false;
    uint32_t header;
    if (!get_input_bytes(r, reinterpret_cast<char *>(&header), 4))
        return false;
    header = ntohl(header);
    /* A header of all zero bits is a non-last empty fragment: refused, so a
     * peer cannot keep the reader looping without data. */
    if (header == 0)
        return false;
    r->fbtbc = header & ~LAST_FRAG;
    r->last_frag = (header & LAST_FRAG) != 0;
    return true;
}

// Crosses fragment borders but stops at the end of the record. With 4 bytes left in a non-last
// fragment, a request for 10 copies 4, reads the next header and then copies 6. On failure, bytes
// already copied stay consumed.
bool_t rec_getbytes(XDR *xdrs, char *addr, u_int len)
{
    rec_strm *r = strm(xdrs);
    while (len > 0) {
        u_int cur = r->fbtbc;
        if (cur == 0) {
            if (r->last_frag)
                return FALSE;
            if (!set_input_fragment(r))
                return FALSE;
            continue;
        }
        if (cur > len)
            cur = len;
        if (!get_input_bytes(r, addr, cur))
            return FALSE;
        addr += cur;
        r->fbtbc -= cur;
        len -= cur;
    }
    return TRUE;
}

bool_t rec_getlong(XDR *xdrs, long *lp)
{
    rec_strm *r = strm(xdrs);
    uint32_t v;
    // The short way needs the whole word both inside the fragment and in the buffer; a word split
    // by either border goes through rec_getbytes. The copy avoids any demand on the alignment of
    // in_finger.
    if (r->fbtbc >= 4 && r->in_boundry - r->in_finger >= 4) {
        memcpy(&v, r->in_finger, 4);
        r->in_finger += 4;
        r->fbtbc -= 4;
    } else if (!rec_getbytes(xdrs, reinterpret_cast<char *>(&v), 4)) {
        return FALSE;
    }
    *lp = static_cast<long>(static_cast<int32_t>(ntohl(v)));
    return TRUE;
}

// Fills in the open header and writes the buffer from its start, so finished records queued before
// it go out in the same write. With the header at offset 0 and out_finger at 12, the length is 8
// and 12 bytes are written. A short write is a failure and leaves the pointers as they were.
bool flush_out(rec_strm *r, bool eor)
{
    uint32_t len = static_cast<uint32_t>(r->out_finger - r->frag_header - 4);
    uint32_t hdr = htonl(len | (eor ? LAST_FRAG : 0));
    memcpy(r->frag_header, &hdr, 4);
    int total = static_cast<int>(r->out_finger - r->out_base);
    if (r->writeit(r->handle, r->out_base, total) != total)
        return false;
    r->frag_header = r->out_base;
    r->out_finger = r->out_base + 4;
    return true;
}

bool_t rec_putlong(XDR *xdrs, const long *lp)
{
    rec_strm *r = strm(xdrs);
    // No room for a whole word: what is there goes out as a non-last fragment and the record
    // continues in a new one.
    if (r->out_finger + 4 > r->out_boundry) {
        r->frag_sent = true;
        if (!flush_out(r, false))
            return FALSE;
    }
    uint32_t v = htonl(static_cast<uint32_t>(*lp));
    memcpy(r->out_finger, &v, 4);
    r->out_finger += 4;
    return TRUE;
}

bool_t rec_putbytes(XDR *xdrs, const char *addr, u_int len)
{
    rec_strm *r = strm(xdrs);
    while (len > 0) {
        // This may be 0 after rec_putlong has filled the buffer exactly; the flush below then
        // makes room, so the loop still advances.
        u_int cur = static_cast<u_int>(r->out_boundry - r->out_finger);
        if (cur > len)
            cur = len;
        memcpy(r->out_finger, addr, cur);
        r->out_finger += cur;
        addr += cur;
        len -= cur;
        if (r->out_finger == r->out_boundry) {
            r->frag_sent = true;
            if (!flush_out(r, false))
                return FALSE;
        }
    }
    return TRUE;
}

/* The stream has no position. */
u_int rec_getpostn(XDR *)
{
    return static_cast<u_int>(-1);
}

bool_t rec_setpostn(XDR *, u_int)
{
    return FALSE;
}

// Hands out a pointer straight into the buffer and counts the bytes as used at once. It neither
// flushes nor refills: when the span does not fit or is not word-aligned the result is NULL, and
// the caller must code the items one by one.
int32_t *rec_inline(XDR *xdrs, u_int len)
{
    rec_strm *r = strm(xdrs);
    if (xdrs->x_op == XDR_ENCODE) {
        if (len <= static_cast<u_int>(r->out_boundry - r->out_finger) && aligned4(r->out_finger)) {
            char *p = r->out_finger;
            r->out_finger += len;
            return reinterpret_cast<int32_t *>(p);
        }
    } else if (xdrs->x_op == XDR_DECODE) {
        if (len <= r->fbtbc && len <= static_cast<u_int>(r->in_boundry - r->in_finger) &&
            aligned4(r->in_finger)) {
            char *p = r->in_finger;
            r->in_finger += len;
            r->fbtbc -= len;
            return reinterpret_cast<int32_t *>(p);
        }
    }
    return NULL;
}

// Releases the buffers without flushing, so pending output has to be sent through
// ks_xdrrec_endofrecord first.
void rec_destroy(XDR *xdrs)
{
    rec_strm *r = strm(xdrs);
    if (r == NULL)
        return;
    free(r->out_base);
    free(r->in_base);
    free(r->nb_buf);
    free(r);
    xdrs->x_private = NULL;
}

bool_t rec_control(XDR *, int, void *)
{
    return FALSE;
}

const struct __rpc_xdr::xdr_ops rec_ops = {
    rec_getlong, rec_putlong, rec_getbytes, rec_putbytes, rec_getpostn,
    rec_setpostn, rec_inline, rec_destroy, rec_control,
};

} // namespace

// There is no return value: after a failed allocation x_ops and x_private stay NULL, which is how
// a caller can tell.
void ks_xdrrec_create(XDR *xdrs, u_int sendsize, u_int recvsize, void *handle,
                      ks_xdrrec_read_fn readit, ks_xdrrec_write_fn writeit)
{
    memset(xdrs, 0, sizeof *xdrs);
    rec_strm *r = static_cast<rec_strm *>(calloc(1, sizeof(rec_strm)));
    if (r == NULL)
        return;
    r->sendsize = fix_size(sendsize);
    r->recvsize = fix_size(recvsize);
    r->out_base = static_cast<char *>(malloc(r->sendsize));
    r->in_base = static_cast<char *>(malloc(r->recvsize));
    if (r->out_base == NULL || r->in_base == NULL) {
        free(r->out_base);
        free(r->in_base);
        free(r);
        return;
    }
    r->handle = handle;
    r->readit = readit;
    r->writeit = writeit;
    // The first four bytes are kept for the fragment header.
    r->out_finger = r->out_base + 4;
    r->out_boundry = r->out_base + r->sendsize;
    r->frag_header = r->out_base;
    r->in_finger = r->in_base;
    r->in_boundry = r->in_base;
    r->fbtbc = 0;
    // The stream starts as if at the end of a record, so a blocking reader must call
    // ks_xdrrec_skiprecord before its first decode.
    r->last_frag = true;
    xdrs->x_ops = &rec_ops;
    xdrs->x_private = r;
}

// Drops the rest of the current record. Clearing last_frag at the end lets the next decode read a
// new header; no header of the next record is read here.
bool_t ks_xdrrec_skiprecord(XDR *xdrs)
{
    rec_strm *r = strm(xdrs);
    if (r->nonblock) {
        r->in_finger = r->in_boundry;
        r->fbtbc = 0;
        return TRUE;
    }
    while (r->fbtbc > 0 || !r->last_frag) {
        if (!skip_input_bytes(r, r->fbtbc))
            return FALSE;
        r->fbtbc = 0;
        if (!r->last_frag && !set_input_fragment(r))
            return FALSE;
    }
    r->last_frag = false;
    return TRUE;
}

// When blocking, skips the rest of the record and then tells whether the buffer is empty; TRUE
// does not mean that the peer has closed. A failed read also gives TRUE. last_frag stays set, so
// ks_xdrrec_skiprecord is still needed before the next record.
bool_t ks_xdrrec_eof(XDR *xdrs)
{
    rec_strm *r = strm(xdrs);
    if (r->nonblock)
        return r->fbtbc == 0;
    while (r->fbtbc > 0 || !r->last_frag) {
        if (!skip_input_bytes(r, r->fbtbc))
            return TRUE;
        r->fbtbc = 0;
        if (!r->last_frag && !set_input_fragment(r))
            return TRUE;
    }
    return r->in_finger == r->in_boundry;
}

bool_t ks_xdrrec_endofrecord(XDR *xdrs, bool_t sendnow)
{
    rec_strm *r = strm(xdrs);
    // A record already partly sent is completed at once, and so is one that leaves no room for
    // another header and some data.
    if (sendnow || r->frag_sent || r->out_finger + 4 >= r->out_boundry) {
        r->frag_sent = false;
        return flush_out(r, true);
    }
    // Otherwise the record is closed in place and waits. After 8 data bytes the finger is at 12:
    // the next header is reserved there and data resumes at 16.
    uint32_t len = static_cast<uint32_t>(r->out_finger - r->frag_header - 4);
    uint32_t hdr = htonl(len | LAST_FRAG);
    memcpy(r->frag_header, &hdr, 4);
    r->frag_header = r->out_finger;
    r->out_finger += 4;
    return TRUE;
}

// Drops any buffered input. From here on, records become readable only through ks_xdrrec_getrec.
void ks_xdrrec_set_nonblock(XDR *xdrs, u_int maxrec)
{
    rec_strm *r = strm(xdrs);
    r->nonblock = true;
    r->maxrec = maxrec;
    r->nb_inhdr = true;
    r->fbtbc = 0;
    r->last_frag = true;
    r->in_finger = r->in_boundry = r->in_base;
}

// FALSE with *died at 0 means that no more data is there yet: progress is kept in the stream and a
// later call resumes it. FALSE with *died at 1 is a failure.
bool_t ks_xdrrec_getrec(XDR *xdrs, int *died)
{
    rec_strm *r = strm(xdrs);
    *died = 0;
    if (!r->nonblock) {
        *died = 1;
        return FALSE;
    }
    if (r->nb_ready) {
        /* The previous record was handed out: start gathering the next. */
        r->nb_ready = false;
        r->nb_len = 0;
        r->nb_hdrlen = 0;
        r->nb_inhdr = true;
        r->fbtbc = 0;
        r->in_finger = r->in_boundry = r->in_base;
    }
    for (;;) {
        if (r->nb_inhdr) {
            int n = r->readit(r->handle, reinterpret_cast<char *>(r->nb_hdr) + r->nb_hdrlen,
                              static_cast<int>(4 - r->nb_hdrlen));
            if (n < 0) {
                *died = 1;
                return FALSE;
            }
            if (n == 0)
                return FALSE;
            r->nb_hdrlen += static_cast<u_int>(n);
            if (r->nb_hdrlen < 4)
                continue;
            uint32_t header;
            memcpy(&header, r->nb_hdr, 4);
            header = ntohl(header);
            r->nb_hdrlen = 0;
            // The sum of all fragments is bounded: with maxrec 1000 and 600 bytes gathered, a
            // fragment of 500 is refused because only 400 remain.
            u_int fraglen = header & ~LAST_FRAG;
            /* Bounded before anything is allocated. */
            if (header == 0 || fraglen > r->maxrec - r->nb_len) {
                *died = 1;
                return FALSE;
            }
            if (r->nb_len + fraglen > r->nb_cap) {
                u_int cap = r->nb_len + fraglen;
                char *nb = static_cast<char *>(realloc(r->nb_buf, cap));
                if (nb == NULL) {
                    *died = 1;
                    return FALSE;
                }
                r->nb_buf = nb;
                r->nb_cap = cap;
            }
            r->nb_fragleft = fraglen;
            r->nb_last = (header & LAST_FRAG) != 0;
            r->nb_inhdr = false;
        }
        if (r->nb_fragleft > 0) {
            int n = r->readit(r->handle, r->nb_buf + r->nb_len, static_cast<int>(r->nb_fragleft));
            if (n < 0) {
                *died = 1;
                return FALSE;
            }
            if (n == 0)
                return FALSE;
            r->nb_len += static_cast<u_int>(n);
            r->nb_fragleft -= static_cast<u_int>(n);
            continue;
        }
        if (!r->nb_last) {
            r->nb_inhdr = true;
            continue;
        }
        r->nb_ready = true;
        // A record without data may come before nb_buf was ever allocated; in_base then gives a
        // valid empty range.
        r->in_finger = r->nb_buf != NULL ? r->nb_buf : r->in_base;
        r->in_boundry = r->in_finger + r->nb_len;
        // The record is presented as one last fragment, whatever its number on the wire, so
        // decoding stops at its end without reading.
        r->fbtbc = r->nb_len;
        r->last_frag = true;
        return TRUE;
    }
}
