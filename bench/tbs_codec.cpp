// Encode plus decode of a record the size of the driver's attribute reply
// (stored attributes, object type, two uuids, a time, a third uuid and a
// second time) with the shared codecs, against the same bytes written and
// read with plain libtirpc primitives.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ks/xdrstg.h"
#include "tbs/tbs_xdr.h"

namespace {

// Times one encode and one decode of the same record through two sets of routines: codec, built on
// the shared codecs, and plain, built from basic XDR calls. Both have to give the same wire bytes,
// or the two timings would not compare like with like. sample() fills the record, and round() runs
// either routine over a memory buffer. A third benchmark sends codec through the storage stream.
// The same_bytes initializer runs before main and aborts the program if the two encodings differ.
struct VstatLike {
    tbs_fstat_db_t fstat;
    uint32_t otype;
    tbs_uuid_t u1, u2;
    ks_timeval_t t1;
    tbs_uuid_t u3;
    ks_timeval_t t2;
};

// The memset gives the fields not set below, such as spare and atime, a defined zero, since the
// codecs write them out too. The three uuids are generated anew on each call.
VstatLike sample()
{
    VstatLike v;
    std::memset(&v, 0, sizeof v);
    v.fstat.type = 1;
    v.fstat.mode = 0644;
    v.fstat.nlink = 1;
    credutl_str_to_sid("NT:S-1-5-21-1000-2000-3000-1001", &v.fstat.usid);
    credutl_str_to_sid("NT:S-1-5-21-1000-2000-3000-1002", &v.fstat.gsid);
    v.fstat.size = 123456789;
    v.fstat.ino = 77;
    v.fstat.mtime = {1700000000, 5};
    v.otype = 3;
    tbs_uuid_gen(&v.u1);
    tbs_uuid_gen(&v.u2);
    tbs_uuid_gen(&v.u3);
    v.t1 = {1700000001, 6};
    v.t2 = {1700000002, 7};
    return v;
}

// The XDR handle holds the direction, so this one chain both encodes and decodes. Its order is the
// wire order and has to match plain(); the first failing step ends it.
bool_t codec(XDR *x, VstatLike *v)
{
    return xdr_tbs_fstat_db_t(x, &v->fstat) && xdr_u_int(x, &v->otype) && xdr_tbs_uuid_t(x, &v->u1) &&
           xdr_tbs_uuid_t(x, &v->u2) && xdr_timeval(x, &v->t1) && xdr_tbs_uuid_t(x, &v->u3) &&
           xdr_timeval(x, &v->t2);
}

// The same wire bytes with plain primitives, no inline blocks.
bool_t plain_sid(XDR *x, credutl_sid_t *s)
{
    // The struct keeps both values in bytes while xdr_int moves whole ints, hence the wider
    // copies, which are stored back after the transfer.
    int len = s->length, kind = s->type;
    // The length counts two more bytes than the data, so 2 to 34 stands for 0 to 32 data bytes.
    // The check has to come before the subtraction below: a length of 1 would turn into a huge
    // unsigned count.
    if (!xdr_int(x, &len) || len < 2 || len > 34 || !xdr_int(x, &kind))
        return FALSE;
    s->length = uint8_t(len);
    s->type = uint8_t(kind);
    return xdr_opaque(x, reinterpret_cast<char *>(s->data), u_int(len - 2));
}

bool_t plain_uuid(XDR *x, tbs_uuid_t *u)
{
    // Two 16-bit fields share one wire word, the high one first: 0x4abc and 0x1234 travel as
    // 0x4abc1234. Decoding overwrites w1, and the shifts below split it again.
    u_int w1 = (u_int(u->time_hi_and_version) << 16) | u->time_mid;
    if (!xdr_u_int(x, &u->time_low) || !xdr_u_int(x, &w1) ||
        !xdr_opaque(x, reinterpret_cast<char *>(&u->clock_seq_hi_and_reserved), 8))
        return FALSE;
    u->time_hi_and_version = uint16_t(w1 >> 16);
    u->time_mid = uint16_t(w1);
    return TRUE;
}

bool_t plain_tv(XDR *x, ks_timeval_t *t) { return xdr_int(x, &t->tv_sec) && xdr_int(x, &t->tv_usec); }

bool_t plain(XDR *x, VstatLike *v)
{
    tbs_fstat_db_t &f = v->fstat;
    // The size travels as two words, low word first. XDR's own 64-bit type puts the high word
    // first, so xdr_hyper would not match. The sample's 123456789 gives lo = 123456789 and hi = 0.
    u_int lo = u_int(uint64_t(f.size)), hi = u_int(uint64_t(f.size) >> 32);
    bool_t ok = xdr_u_int(x, &f.type) && xdr_u_int(x, &f.mode) && xdr_u_int(x, &f.nlink) &&
                xdr_u_int(x, &f.spare) && plain_sid(x, &f.usid) && plain_sid(x, &f.gsid) && xdr_u_int(x, &lo) &&
                xdr_u_int(x, &hi) && xdr_u_int(x, &f.ino) && plain_tv(x, &f.xtime) && plain_tv(x, &f.atime) &&
                plain_tv(x, &f.mtime) && plain_tv(x, &f.ctime) && xdr_u_int(x, &v->otype) &&
                plain_uuid(x, &v->u1) && plain_uuid(x, &v->u2) && plain_tv(x, &v->t1) && plain_uuid(x, &v->u3) &&
                plain_tv(x, &v->t2);
    // Decoding needs this to join the two words; after an encode it puts back the value already
    // there.
    f.size = int64_t((uint64_t(hi) << 32) | lo);
    return ok;
}

template <bool_t (*Fn)(XDR *, VstatLike *)> void round(benchmark::State &state)
{
    VstatLike in = sample(), out;
    std::vector<char> buf(512);
    for (auto _ : state) {
        XDR x;
        xdrmem_create(&x, buf.data(), u_int(buf.size()), XDR_ENCODE);
        if (!Fn(&x, &in))
            state.SkipWithError("encode");
        // The decoder gets just the encoded length, so reading more than was written fails instead
        // of running into the rest of the buffer.
        u_int len = XDR_GETPOS(&x);
        xdrmem_create(&x, buf.data(), len, XDR_DECODE);
        if (!Fn(&x, &out))
            state.SkipWithError("decode");
        benchmark::DoNotOptimize(out);
    }
}

void BM_VstatCodecs(benchmark::State &state) { round<codec>(state); }
void BM_VstatPlainTirpc(benchmark::State &state) { round<plain>(state); }
BENCHMARK(BM_VstatCodecs);
BENCHMARK(BM_VstatPlainTirpc);

// The codecs over the growing storage stream, as the configuration record
// and the agent's replies use it.
void BM_VstatCodecsStorageStream(benchmark::State &state)
{
    VstatLike in = sample(), out;
    for (auto _ : state) {
        XDR x;
        xdrstg_create(&x, 256, XDR_ENCODE);
        codec(&x, &in);
        u_int len = XDR_GETPOS(&x);
        XDR d;
        // Decodes in place from the encoder's buffer. Destroying d releases that buffer, so x must
        // not be destroyed as well.
        xdrstg_create_decode_buf(&d, x.x_base, len);
        codec(&d, &out);
        xdrstg_destroy(&d); // releases the buffer
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_VstatCodecsStorageStream);

// Both forms give the same bytes (checked once at start).
const bool same_bytes = [] {
    // One sample feeds both encoders, because a second call would bring different uuids.
    VstatLike v = sample();
    std::vector<char> a(512), b(512);
    XDR x, y;
    xdrmem_create(&x, a.data(), 512, XDR_ENCODE);
    xdrmem_create(&y, b.data(), 512, XDR_ENCODE);
    codec(&x, &v);
    plain(&y, &v);
    // Lengths are compared first, so memcmp covers the whole of both encodings.
    if (XDR_GETPOS(&x) != XDR_GETPOS(&y) || std::memcmp(a.data(), b.data(), XDR_GETPOS(&x)) != 0)
        std::abort();
    return true;
}();

} // namespace

BENCHMARK_MAIN();
