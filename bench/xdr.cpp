// Encode plus decode of a lookup reply and of a full directory reply with
// the view-protocol codecs, against rpcgen-generated filters over the same
// libtirpc memory streams. The lookup reply has the same bytes both ways;
// rpcgen's directory list carries one presence word more per entry and
// decodes into a linked list with one allocation per entry and per name.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "odfs/xdr/view_xdr.h"
#include "xdr/xdr_fixtures.h"
#include "xdr_rpcgen.h"

namespace {

using xdr_fixtures::unix_sid;

// Each benchmark fills one reply in memory and passes it to round_trip, which encodes it into a
// buffer and decodes it back in every iteration. The two directory benchmarks use the same names,
// file ids and cookies, so the codecs carry the same content.
const int kEntries = 300; // about a full reply: 28 wire bytes each
// Leaves room for both forms: 300 entries of 28 bytes are 8400, and the extra word per entry on
// the rpcgen side makes it 9600.
const size_t kBufSize = 16384;

// The values must match those in rpcgen_lookup, or the two benchmarks no longer encode the same
// reply. Fields not set stay zero.
view_lookup_reply_t korvid_lookup()
{
    view_lookup_reply_t r;
    std::memset(&r, 0, sizeof r);
    r.hdr = {17, 0};
    r.name_state = 0x1000;
    r.file.dbid = 0x80000011;
    r.file.elem_dbid = 0x80000012;
    r.vstat.fstat.type = 1;
    r.vstat.fstat.mode = 0644;
    r.vstat.fstat.usid = unix_sid(5);
    r.vstat.fstat.gsid = unix_sid(6);
    r.vstat.fstat.size = 4096;
    r.vstat.mtype = 6;
    r.lvut = {1700000000, 1};
    return r;
}

rg_lookup_reply rpcgen_lookup()
{
    rg_lookup_reply r;
    std::memset(&r, 0, sizeof r);
    r.xid = 17;
    // The status selects the union's arm, so 0 has to go with the ok member filled below.
    r.res.status = 0;
    rg_lookup_ok &ok = r.res.rg_lookup_res_u.ok;
    ok.name_state = 0x1000;
    ok.file.dbid = 0x80000011;
    ok.file.elem_dbid = 0x80000012;
    ok.vstat.fstat.type = 1;
    ok.vstat.fstat.mode = 0644;
    ok.vstat.fstat.usid = {6, 2, {1, 0, 0, 5}};
    ok.vstat.fstat.gsid = {6, 2, {1, 0, 0, 6}};
    ok.vstat.fstat.size_lo = 4096;
    ok.vstat.mtype = 6;
    ok.lvut = {1700000000, 1};
    return r;
}

template <typename T, typename Enc, typename Dec, typename Free>
void round_trip(benchmark::State &state, T &rec, Enc enc, Dec dec, Free release)
{
    std::vector<char> buf(kBufSize);
    u_int bytes = 0;
    for (auto _ : state) {
        XDR x;
        xdrmem_create(&x, buf.data(), u_int(buf.size()), XDR_ENCODE);
        if (!enc(&x, &rec))
            state.SkipWithError("encode failed");
        // Taken before the stream is destroyed. It limits the decoder to the bytes really written.
        bytes = XDR_GETPOS(&x);
        xdr_destroy(&x);
        T back;
        // XDR filters allocate memory where they find a null pointer and write through any other,
        // so the target must be zeroed before each decode.
        std::memset(&back, 0, sizeof back);
        xdrmem_create(&x, buf.data(), bytes, XDR_DECODE);
        if (!dec(&x, &back))
            state.SkipWithError("decode failed");
        xdr_destroy(&x);
        benchmark::DoNotOptimize(back);
        // Inside the loop, so freeing what the decoder allocated is part of the measured time.
        release(&back);
    }
    state.counters["wire_bytes"] = bytes;
    // Doubled because each iteration passes over the bytes twice, once encoding and once decoding.
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes * 2);
}

void BM_LookupReply_Korvid(benchmark::State &state)
{
    view_lookup_reply_t r = korvid_lookup();
    round_trip(state, r, xdr_view_lookup_reply_t, xdr_view_lookup_reply_t, [](view_lookup_reply_t *) {});
}
BENCHMARK(BM_LookupReply_Korvid);

void BM_LookupReply_Rpcgen(benchmark::State &state)
{
    rg_lookup_reply r = rpcgen_lookup();
    round_trip(state, r, xdr_rg_lookup_reply, xdr_rg_lookup_reply, [](rg_lookup_reply *) {});
}
BENCHMARK(BM_LookupReply_Rpcgen);

// Packed records as the name-space layer writes them.
std::vector<char> packed_entries(std::vector<std::string> &names)
{
    std::vector<char> buf;
    for (int i = 0; i < kEntries; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "file_%05d.c", i);
        names.emplace_back(name);
        const uint16_t namlen = uint16_t(std::strlen(name)), reclen = uint16_t(VIEW_DIRENT_RECLEN(namlen));
        // Zero filled, so any padding after the name has a defined value.
        std::vector<char> rec(reclen, 0);
        const uint32_t fileid = 0x80000100u + uint32_t(i), cookie = uint32_t(i + 3);
        // The record holds the file id at 0, the cookie at 4, the record length at 8, the name
        // length at 10 and the name from 12.
        std::memcpy(&rec[0], &fileid, 4);
        std::memcpy(&rec[4], &cookie, 4);
        std::memcpy(&rec[8], &reclen, 2);
        std::memcpy(&rec[10], &namlen, 2);
        std::memcpy(&rec[12], name, namlen);
        buf.insert(buf.end(), rec.begin(), rec.end());
    }
    return buf;
}

void BM_ReaddirReply_Korvid(benchmark::State &state)
{
    std::vector<std::string> names;
    std::vector<char> packed = packed_entries(names);
    view_readdir_reply_t r;
    std::memset(&r, 0, sizeof r);
    r.nbytes = uint32_t(packed.size());
    r.eof = TRUE;
    r.buf = packed.data();
    // Decoding allocates the entry buffer of the size the caller asks for.
    auto dec = [](XDR *x, view_readdir_reply_t *v) {
        // Set on every decode, because round_trip has just zeroed the record.
        v->bufsize = 9000;
        return xdr_view_readdir_reply_t(x, v);
    };
    round_trip(state, r, xdr_view_readdir_reply_t, dec, [](view_readdir_reply_t *v) {
        XDR f;
        // Freeing reads no stream, so the operation is the only field set.
        f.x_op = XDR_FREE;
        xdr_view_readdir_reply_t(&f, v);
    });
    // The encoder worked on r itself, so a change it made to eof is visible here.
    if (!r.eof)
        state.SkipWithError("reply was cut: not all entries sent");
}
BENCHMARK(BM_ReaddirReply_Korvid);

void BM_ReaddirReply_Rpcgen(benchmark::State &state)
{
    std::vector<std::string> names;
    // Called only to fill names; the packed bytes are dropped.
    packed_entries(names);
    // Sized up front, so the pointers between nodes stay valid.
    std::vector<rg_entry> nodes(static_cast<size_t>(kEntries));
    for (int i = 0; i < kEntries; i++) {
        nodes[size_t(i)].name = &names[size_t(i)][0];
        nodes[size_t(i)].fileid = 0x80000100u + uint32_t(i);
        nodes[size_t(i)].cookie = i + 3;
        nodes[size_t(i)].zero = 0;
        // Entry 299 gets the null that ends the list.
        nodes[size_t(i)].next = i + 1 < kEntries ? &nodes[size_t(i) + 1] : nullptr;
    }
    rg_readdir_reply r;
    std::memset(&r, 0, sizeof r);
    r.xid = 17;
    r.res.status = 0;
    r.res.rg_readdir_res_u.ok.entries = nodes.data();
    r.res.rg_readdir_res_u.ok.eof = TRUE;
    // The release frees only the decoded copy. The source list lives in the vectors and must not
    // go through xdr_free.
    round_trip(state, r, xdr_rg_readdir_reply, xdr_rg_readdir_reply,
               [](rg_readdir_reply *v) { xdr_free(reinterpret_cast<xdrproc_t>(xdr_rg_readdir_reply), v); });
}
BENCHMARK(BM_ReaddirReply_Rpcgen);

} // namespace

BENCHMARK_MAIN();
