// Fuzz target: RPC call and reply messages, read from memory and through the
// record-marking stream (blocking and gathering). The first input byte picks
// the decoder.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ks/ks_rpc_msg.h"
#include "ks/ks_rpc_rec.h"

namespace {

// The input served as a byte stream: pos runs from 0 to size, and chunk caps a single read so that
// headers and bodies arrive in pieces.
struct Source {
    const uint8_t *data;
    size_t size;
    size_t pos;
    size_t chunk;
};

// Returns the least of the bytes left, len and chunk, then -1 once the input is used up. With 10
// bytes and a chunk of 3, large reads give 3, 3, 3, 1 and then -1.
int source_read(void *h, char *buf, int len)
{
    Source *s = static_cast<Source *>(h);
    size_t left = s->size - s->pos;
    if (left == 0)
        return -1;
    size_t n = left < static_cast<size_t>(len) ? left : static_cast<size_t>(len);
    if (n > s->chunk)
        n = s->chunk;
    memcpy(buf, s->data + s->pos, n);
    s->pos += n;
    return static_cast<int>(n);
}

// Reports all bytes as written and drops them; the streams here only decode, but creating one
// takes a write procedure.
int sink_write(void *, char *, int len)
{
    return len;
}

// Both bodies get KS_MAX_AUTH_BYTES of stack space, which must be attached before decoding starts.
void decode_call(XDR *x)
{
    ks_rpc_msg m{};
    char cred[KS_MAX_AUTH_BYTES], verf[KS_MAX_AUTH_BYTES];
    m.rm_call.cb_cred.oa_base = cred;
    m.rm_call.cb_verf.oa_base = verf;
    xdr_ks_callmsg(x, &m);
}

bool_t xdr_any_int(XDR *x, void *p)
{
    return xdr_int(x, static_cast<int *>(p));
}

// The results are read as one int through xdr_any_int. The error is derived only from a reply that
// decoded, since a failed one may be partly filled.
void decode_reply(XDR *x)
{
    ks_rpc_msg m{};
    char verf[KS_MAX_AUTH_BYTES];
    int result;
    m.acpted_rply.ar_verf.oa_base = verf;
    m.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&result);
    m.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(xdr_any_int);
    if (xdr_ks_replymsg(x, &m)) {
        ks_rpc_err e;
        _ks_seterr_reply(&m, &e);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    ++data;
    --size;
    bool reply = sel & 1;
    // Bit 0 picks reply or call, bits 1 and 2 the transport, and the top four bits the chunk size
    // less one. For 0x35 that is a reply, the blocking stream and chunks of 4 bytes.
    switch ((sel >> 1) & 3) {
    case 0: {
        XDR x;
        xdrmem_create(&x, const_cast<char *>(reinterpret_cast<const char *>(data)), static_cast<u_int>(size),
                      XDR_DECODE);
        reply ? decode_reply(&x) : decode_call(&x);
        break;
    }
    case 1:
    case 2: {
        Source s{data, size, 0, static_cast<size_t>(1 + (sel >> 4))};
        XDR x;
        ks_xdrrec_create(&x, 0, 0, &s, source_read, sink_write);
        // Creating the record stream takes no direction, so it is set here before the first record
        // is read.
        x.x_op = XDR_DECODE;
        // Each pass skips to the start of a record before decoding, so a message that fails midway
        // does not shift the next one. At most four records are read.
        for (int i = 0; i < 4 && ks_xdrrec_skiprecord(&x); ++i) {
            reply ? decode_reply(&x) : decode_call(&x);
            if (ks_xdrrec_eof(&x))
                break;
        }
        XDR_DESTROY(&x);
        break;
    }
    case 3: {
        Source s{data, size, 0, static_cast<size_t>(1 + (sel >> 4))};
        XDR x;
        ks_xdrrec_create(&x, 0, 0, &s, source_read, sink_write);
        ks_xdrrec_set_nonblock(&x, 4096);
        x.x_op = XDR_DECODE;
        int died = 0;
        // A false return ends the loop whether or not died was set, so a gather that stops short
        // is not retried.
        for (int i = 0; i < 4 && ks_xdrrec_getrec(&x, &died); ++i)
            reply ? decode_reply(&x) : decode_call(&x);
        XDR_DESTROY(&x);
        break;
    }
    }
    return 0;
}
