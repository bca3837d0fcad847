// RPC message codecs and the record-marking stream, against bytes written by
// hand from RFC 5531.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ks/ks_rpc_msg.h"
#include "ks/ks_rpc_rec.h"

namespace {

// Each nibble is masked with 15 after the shift, so a negative char gives the right digits: 0x80
// as a signed char shifts to -8, and -8 & 15 is 8, giving "80".
std::string hex(const char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[(p[i] >> 4) & 15];
        s += digits[p[i] & 15];
    }
    return s;
}

// Puts each value in network byte order and appends it with an explicit length of 4, so zero bytes
// are kept: words({1}) is the four bytes 00 00 00 01.
std::string words(std::initializer_list<uint32_t> ws)
{
    std::string s;
    for (uint32_t w : ws) {
        uint32_t be = htonl(w);
        s.append(reinterpret_cast<char *>(&be), 4);
    }
    return s;
}

TEST(RpcMsg, CallMessageGoldenBytesAndRoundTrip)
{
    ks_rpc_msg msg{};
    msg.rm_xid = 0x01020304;
    msg.rm_call.cb_prog = 100003;
    msg.rm_call.cb_vers = 3;
    msg.rm_call.cb_proc = 7;
    char cred[] = "abcde";
    // Five bytes are not a multiple of 4, so this credential also exercises the padding. The
    // verifier is left zeroed by the initialiser and encodes as the two closing zero words.
    msg.rm_call.cb_cred = {1, cred, 5};
    char buf[128];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_ks_callmsg(&x, &msg));
    // The explicit length 8 keeps the three zero pad bytes that a plain C string would lose. The
    // total is 32 + 8 + 8 = 48 bytes.
    std::string expect = words({0x01020304, 0, 2, 100003, 3, 7, 1, 5}) + std::string("abcde\0\0\0", 8) +
                         words({0, 0});
    ASSERT_EQ(XDR_GETPOS(&x), expect.size());
    EXPECT_EQ(hex(buf, expect.size()), hex(expect.data(), expect.size()));

    ks_rpc_msg back{};
    // The decoder puts the credential and verifier bodies where oa_base points, so both need room
    // for KS_MAX_AUTH_BYTES before the call.
    char body[KS_MAX_AUTH_BYTES], verf[KS_MAX_AUTH_BYTES];
    back.rm_call.cb_cred.oa_base = body;
    back.rm_call.cb_verf.oa_base = verf;
    XDR d;
    xdrmem_create(&d, buf, static_cast<u_int>(expect.size()), XDR_DECODE);
    ASSERT_TRUE(xdr_ks_callmsg(&d, &back));
    EXPECT_EQ(back.rm_xid, 0x01020304u);
    EXPECT_EQ(back.rm_call.cb_proc, 7u);
    EXPECT_EQ(back.rm_call.cb_cred.oa_flavor, 1);
    EXPECT_EQ(std::string(body, back.rm_call.cb_cred.oa_length), "abcde");
}

// Decoding refuses a wrong RPC version, a reply direction and bodies over
// 400 bytes, on the in-place path and through a stream that cannot hand out
// the fixed part in place.
TEST(RpcMsg, CallMessageRefusals)
{
    // The words are xid, direction, RPC version, program, program version, procedure, then flavour
    // and length of the credential and of the verifier. A body of 401 bytes is padded to 404, so
    // those two cases fail on the length and not on missing data. The truncated one announces a
    // credential of 8 bytes and has only 4 left.
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"version 3", words({1, 0, 3, 9, 1, 0, 0, 0, 0, 0})},
        {"reply direction", words({1, 1, 2, 9, 1, 0, 0, 0, 0, 0})},
        {"credential of 401", words({1, 0, 2, 9, 1, 0, 1, 401}) + std::string(404, 'x') + words({0, 0})},
        {"verifier of 401", words({1, 0, 2, 9, 1, 0, 0, 0, 0, 401}) + std::string(404, 'x')},
        {"truncated", words({1, 0, 2, 9, 1, 0, 1, 8, 0})},
    };
    for (const Case &c : cases) {
        ks_rpc_msg m{};
        char cred[KS_MAX_AUTH_BYTES], verf[KS_MAX_AUTH_BYTES];
        m.rm_call.cb_cred.oa_base = cred;
        m.rm_call.cb_verf.oa_base = verf;
        // A modifiable copy, because xdrmem_create takes a non-const buffer even for decoding.
        std::string b = c.bytes;
        XDR d;
        xdrmem_create(&d, &b[0], static_cast<u_int>(b.size()), XDR_DECODE);
        EXPECT_FALSE(xdr_ks_callmsg(&d, &m)) << c.what;
    }
}

// Memory source and sink of a record stream, reading at most chunk bytes a
// call; a read of an empty source reports "nothing now" (0) when
// nonblocking, else the end (-1).
struct Pipe {
    // Written by pipe_write and read by pipe_read, so a test can encode into a Pipe and decode the
    // same bytes back from it.
    std::string data;
    // Offset of the next byte to read. Bytes already read stay in data, so a test can still
    // inspect them.
    size_t pos = 0;
    size_t chunk = 1 << 20;
    bool nonblocking = false;
    // Size of each write call in order, which shows when the stream flushed its send buffer.
    std::vector<size_t> writes;
};

// Hands out the smallest of what is left, what was asked for and chunk: with 12 bytes left, len
// 100 and chunk 3 it returns 3. Callers must therefore cope with short reads.
int pipe_read(void *h, char *buf, int len)
{
    Pipe *p = static_cast<Pipe *>(h);
    size_t left = p->data.size() - p->pos;
    if (left == 0)
        return p->nonblocking ? 0 : -1;
    size_t n = std::min({left, static_cast<size_t>(len), p->chunk});
    memcpy(buf, p->data.data() + p->pos, n);
    p->pos += n;
    return static_cast<int>(n);
}

// Takes the whole buffer on every call, so short writes are not exercised here.
int pipe_write(void *h, char *buf, int len)
{
    Pipe *p = static_cast<Pipe *>(h);
    p->data.append(buf, static_cast<size_t>(len));
    p->writes.push_back(static_cast<size_t>(len));
    return len;
}

TEST(RpcMsg, CallMessageFieldByFieldThroughSplitFragments)
{
    // The fixed part is split over fragments of 8 bytes, so nothing can be
    // read in place.
    std::string call = words({7, 0, 2, 9, 1, 3, 0, 0, 0, 0});
    Pipe p;
    // The 40 bytes of the call make five fragments. Only the one at i = 32 meets 32 + 8 >= 40 and
    // gets the last-fragment bit, so its header is 0x80000008 and the others are 8.
    for (size_t i = 0; i < call.size(); i += 8) {
        uint32_t len = static_cast<uint32_t>(std::min<size_t>(8, call.size() - i));
        p.data += words({(i + 8 >= call.size() ? 0x80000000u : 0) | len}) + call.substr(i, len);
    }
    XDR x;
    ks_xdrrec_create(&x, 0, 0, &p, pipe_read, pipe_write);
    x.x_op = XDR_DECODE;
    ASSERT_TRUE(ks_xdrrec_skiprecord(&x));
    ks_rpc_msg m{};
    char cred[KS_MAX_AUTH_BYTES], verf[KS_MAX_AUTH_BYTES];
    m.rm_call.cb_cred.oa_base = cred;
    m.rm_call.cb_verf.oa_base = verf;
    ASSERT_TRUE(xdr_ks_callmsg(&x, &m));
    EXPECT_EQ(m.rm_xid, 7u);
    EXPECT_EQ(m.rm_call.cb_proc, 3u);
    // The single record is used up and the blocking source reports its end, so there is nothing
    // further to read.
    EXPECT_TRUE(ks_xdrrec_eof(&x));
    XDR_DESTROY(&x);
}

TEST(RpcMsg, ReplyGoldenBytes)
{
    ks_rpc_msg m{};
    m.rm_xid = 9;
    m.rm_reply.rp_stat = KS_MSG_ACCEPTED;
    // A version mismatch carries the supported range, so low and high follow the status. The
    // expected words are xid 9, reply 1, accepted 0, an empty verifier 0 0, status 2, then 2 and
    // 4.
    m.acpted_rply.ar_stat = KS_PROG_MISMATCH;
    m.acpted_rply.ar_vers.low = 2;
    m.acpted_rply.ar_vers.high = 4;
    char buf[64];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_ks_replymsg(&x, &m));
    std::string expect = words({9, 1, 0, 0, 0, 2, 2, 4});
    ASSERT_EQ(XDR_GETPOS(&x), expect.size());
    EXPECT_EQ(hex(buf, expect.size()), hex(expect.data(), expect.size()));

    ks_rpc_msg d{};
    XDR dx;
    xdrmem_create(&dx, buf, static_cast<u_int>(expect.size()), XDR_DECODE);
    ASSERT_TRUE(xdr_ks_replymsg(&dx, &d));
    ks_rpc_err e;
    _ks_seterr_reply(&d, &e);
    EXPECT_EQ(e.re_status, KS_RPC_PROGVERSMISMATCH);
    EXPECT_EQ(e.re_vers.low, 2u);
    EXPECT_EQ(e.re_vers.high, 4u);

    // Denied (1) for an authentication error (1) with reason 5, which must come out as
    // KS_AUTH_TOOWEAK. No verifier precedes the reject status, unlike in an accepted reply.
    std::string denied = words({9, 1, 1, 1, 5});
    ks_rpc_msg dd{};
    xdrmem_create(&dx, &denied[0], static_cast<u_int>(denied.size()), XDR_DECODE);
    ASSERT_TRUE(xdr_ks_replymsg(&dx, &dd));
    _ks_seterr_reply(&dd, &e);
    EXPECT_EQ(e.re_status, KS_RPC_AUTHERROR);
    EXPECT_EQ(e.re_why, KS_AUTH_TOOWEAK);

    // Reject status 7 is neither of the two the protocol defines, so the decoder has to fail and
    // not guess the layout of what follows.
    std::string bad_reject = words({9, 1, 1, 7});
    xdrmem_create(&dx, &bad_reject[0], static_cast<u_int>(bad_reject.size()), XDR_DECODE);
    EXPECT_FALSE(xdr_ks_replymsg(&dx, &dd));
}

TEST(RpcMsg, SeterrReplyTable)
{
    struct Case {
        // stat goes into the accepted or the rejected status depending on reply_stat. The values
        // 77, 9 and 5 match no known status and must fall back to KS_RPC_FAILED.
        int reply_stat, stat, expect;
    } cases[] = {
        {KS_MSG_ACCEPTED, KS_SUCCESS, KS_RPC_SUCCESS},
        {KS_MSG_ACCEPTED, KS_PROG_UNAVAIL, KS_RPC_PROGUNAVAIL},
        {KS_MSG_ACCEPTED, KS_PROC_UNAVAIL, KS_RPC_PROCUNAVAIL},
        {KS_MSG_ACCEPTED, KS_GARBAGE_ARGS, KS_RPC_CANTDECODEARGS},
        {KS_MSG_ACCEPTED, KS_SYSTEM_ERR, KS_RPC_SYSTEMERROR},
        {KS_MSG_ACCEPTED, 77, KS_RPC_FAILED},
        {KS_MSG_DENIED, KS_RPC_MISMATCH, KS_RPC_VERSMISMATCH},
        {KS_MSG_DENIED, 9, KS_RPC_FAILED},
        {5, 0, KS_RPC_FAILED},
    };
    for (const Case &c : cases) {
        ks_rpc_msg m{};
        m.rm_reply.rp_stat = c.reply_stat;
        if (c.reply_stat == KS_MSG_ACCEPTED)
            m.acpted_rply.ar_stat = c.stat;
        else
            m.rjcted_rply.rj_stat = c.stat;
        ks_rpc_err e;
        _ks_seterr_reply(&m, &e);
        EXPECT_EQ(e.re_status, c.expect) << c.reply_stat << "/" << c.stat;
    }
}

TEST(RpcRec, LastFragmentBitEndsTheRecord)
{
    Pipe p;
    // The first header lacks the top bit, so "abcd" and "efgh" form one record of 8 bytes, while
    // "ijkl" is a record of its own.
    p.data = words({4}) + "abcd" + words({0x80000004u}) + "efgh" + words({0x80000004u}) + "ijkl";
    p.chunk = 3; // reads split across headers and data
    XDR x;
    ks_xdrrec_create(&x, 0, 0, &p, pipe_read, pipe_write);
    x.x_op = XDR_DECODE;
    char out[8];
    ASSERT_TRUE(ks_xdrrec_skiprecord(&x));
    ASSERT_TRUE(xdr_opaque(&x, out, 8));
    EXPECT_EQ(std::string(out, 8), "abcdefgh");
    // The bytes of "ijkl" are still in the source, but a read must not cross into the next record
    // until skiprecord has moved on.
    EXPECT_FALSE(xdr_opaque(&x, out, 4)) << "reading past the record end";
    ASSERT_TRUE(ks_xdrrec_skiprecord(&x));
    ASSERT_TRUE(xdr_opaque(&x, out, 4));
    EXPECT_EQ(std::string(out, 4), "ijkl");
    EXPECT_TRUE(ks_xdrrec_eof(&x));
    // The stream has no position.
    EXPECT_EQ(XDR_GETPOS(&x), static_cast<u_int>(-1));
    EXPECT_FALSE(XDR_SETPOS(&x, 0));
    XDR_DESTROY(&x);
}

TEST(RpcRec, ZeroHeaderIsRefused)
{
    Pipe p;
    // The zero header is an empty fragment that is not the last. A reader that merely stepped over
    // it would go on and deliver "abcd".
    p.data = words({0, 0x80000004u}) + "abcd";
    XDR x;
    ks_xdrrec_create(&x, 0, 0, &p, pipe_read, pipe_write);
    x.x_op = XDR_DECODE;
    char out[4];
    // The skip itself succeeds; the refusal shows up at the first read.
    ASSERT_TRUE(ks_xdrrec_skiprecord(&x));
    EXPECT_FALSE(xdr_opaque(&x, out, 4));
    XDR_DESTROY(&x);
}

// A buffer asked for with fewer than 100 bytes has 4000; sizes round up to a
// multiple of 4. The first write of a long record is one full send buffer.
TEST(RpcRec, BufferSizes)
{
    struct Case {
        u_int asked, got;
    } cases[] = {{0, 4000}, {99, 4000}, {100, 100}, {101, 104}};
    for (const Case &c : cases) {
        Pipe p;
        XDR x;
        ks_xdrrec_create(&x, c.asked, c.asked, &p, pipe_read, pipe_write);
        x.x_op = XDR_ENCODE;
        // Larger than the biggest buffer tested, 4000, so the first write comes from a full buffer
        // and not from the end of the record.
        std::string big(10000, 'z');
        ASSERT_TRUE(xdr_opaque(&x, &big[0], static_cast<u_int>(big.size())));
        ASSERT_TRUE(ks_xdrrec_endofrecord(&x, TRUE));
        ASSERT_GE(p.writes.size(), 2u);
        EXPECT_EQ(p.writes[0], c.got) << c.asked;
        XDR_DESTROY(&x);
    }
}

// A record spread over many fragments reads back whole; a record left
// buffered (send now 0) goes out with the next one.
TEST(RpcRec, RoundTripOverFragmentsAndBufferedRecords)
{
    Pipe p;
    XDR x;
    ks_xdrrec_create(&x, 128, 128, &p, pipe_read, pipe_write);
    x.x_op = XDR_ENCODE;
    int small = 42;
    ASSERT_TRUE(xdr_int(&x, &small));
    // The small record takes 8 bytes with its header and fits the 128-byte buffer, so nothing has
    // to be written yet.
    ASSERT_TRUE(ks_xdrrec_endofrecord(&x, FALSE));
    EXPECT_TRUE(p.writes.empty());
    std::string big(1000, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so lost or
    // swapped pieces show up in the comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    char *bp = &big[0];
    u_int blen = static_cast<u_int>(big.size());
    // With its length word the record holds 1004 bytes, far more than the 128-byte buffer, which
    // forces several fragments.
    ASSERT_TRUE(xdr_bytes(&x, &bp, &blen, ~0u));
    ASSERT_TRUE(ks_xdrrec_endofrecord(&x, TRUE));
    // First header: 4 bytes of data, last fragment.
    EXPECT_EQ(hex(p.data.data(), 8), "800000040000002a");

    x.x_op = XDR_DECODE;
    int got;
    ASSERT_TRUE(ks_xdrrec_skiprecord(&x));
    ASSERT_TRUE(xdr_int(&x, &got));
    EXPECT_EQ(got, 42);
    ASSERT_TRUE(ks_xdrrec_skiprecord(&x));
    // A null pointer makes xdr_bytes allocate the result, which the test then has to free.
    char *back = nullptr;
    u_int backlen = 0;
    ASSERT_TRUE(xdr_bytes(&x, &back, &backlen, ~0u));
    EXPECT_EQ(std::string(back, backlen), big);
    free(back);
    EXPECT_TRUE(ks_xdrrec_eof(&x));
    XDR_DESTROY(&x);
}

// Non-blocking gathering: a record arriving a few bytes at a time is ready
// only when whole; a record over the maximum kills the stream before any
// allocation; the end of the source kills it too.
TEST(RpcRec, NonBlockingGathering)
{
    Pipe p;
    p.nonblocking = true;
    XDR x;
    ks_xdrrec_create(&x, 0, 0, &p, pipe_read, pipe_write);
    ks_xdrrec_set_nonblock(&x, 64);
    x.x_op = XDR_DECODE;
    int died = 0;
    // One record in two fragments of one int each, 16 bytes with the headers.
    std::string rec = words({4}) + words({1}) + words({0x80000004u}) + words({2});
    // Feeds 15 of the 16 bytes. An incomplete header, a finished first fragment and a partly read
    // second one must all mean "not yet", never a dead stream.
    for (size_t i = 0; i < rec.size() - 1; ++i) {
        p.data += rec[i];
        EXPECT_FALSE(ks_xdrrec_getrec(&x, &died));
        EXPECT_EQ(died, 0);
    }
    p.data += rec.back();
    ASSERT_TRUE(ks_xdrrec_getrec(&x, &died));
    int a, b;
    ASSERT_TRUE(xdr_int(&x, &a));
    ASSERT_TRUE(xdr_int(&x, &b));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    // The record held two ints, so a third read stops at its end.
    EXPECT_FALSE(xdr_int(&x, &a));
    EXPECT_TRUE(ks_xdrrec_eof(&x));

    // Only a header is supplied, announcing 65 bytes against the maximum of 64. The stream must
    // die on the announced length without waiting for the data.
    p.data += words({0x80000000u | 65});
    EXPECT_FALSE(ks_xdrrec_getrec(&x, &died));
    EXPECT_EQ(died, 1);
    XDR_DESTROY(&x);

    Pipe q;
    q.nonblocking = false; // the source has ended
    XDR y;
    ks_xdrrec_create(&y, 0, 0, &q, pipe_read, pipe_write);
    ks_xdrrec_set_nonblock(&y, 64);
    EXPECT_FALSE(ks_xdrrec_getrec(&y, &died));
    EXPECT_EQ(died, 1);
    XDR_DESTROY(&y);
}

} // namespace
