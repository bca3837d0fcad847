// View-protocol codecs: golden forms written by hand from the layouts, both
// stream paths, the body rules by status and the refusals of the decoders.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ks/xdrstg.h"
#include "xdr/xdr_fixtures.h"

using namespace xdr_golden;
using namespace xdr_fixtures;

namespace {

// Encodes through a storage stream that starts empty, so that the stream
// never offers an inline window: the word-by-word path.
template <typename Fn> Bytes encode_itemwise(Fn codec, bool *ok = nullptr)
{
    XDR x;
    // Size 0 means that there is no room to hand out in advance; the stream has to grow as words
    // are put.
    EXPECT_EQ(xdrstg_create(&x, 0, XDR_ENCODE), 0);
    bool r = codec(&x);
    // Without ok a failure goes unreported and the bytes written so far are returned, so such
    // callers rely on comparing the result.
    if (ok)
        *ok = r;
    // The bytes are copied before the destroy call gives the storage back. The position tells how
    // much was written, which need not be the size of the storage.
    Bytes out(x.x_base, x.x_base + XDR_GETPOS(&x));
    xdrstg_destroy(&x);
    return out;
}

// Decodes through a storage stream over a copy of the bytes at an odd
// address, where no inline window is offered either.
template <typename Fn> bool decode_unaligned(const Bytes &bytes, Fn codec)
{
    // One extra byte in front moves the data to an odd address. The memory stream offers inline
    // access only at aligned addresses, so the codec has to fetch word by word.
    std::vector<char> buf(bytes.size() + 1);
    std::memcpy(buf.data() + 1, bytes.data(), bytes.size());
    XDR x;
    xdrmem_create(&x, buf.data() + 1, u_int(bytes.size()), XDR_DECODE);
    bool r = codec(&x);
    xdr_destroy(&x);
    return r;
}

// Every strict prefix of a valid form must fail to decode.
template <typename T, typename Codec> void expect_prefixes_fail(const Bytes &full, Codec codec)
{
    // Codec must accept a zeroed record, both to decode into and to free. Cuts are made at every
    // byte, the empty input included.
    for (size_t n = 0; n < full.size(); n++) {
        Bytes cut(full.begin(), full.begin() + long(n));
        T rec;
        // The zeroed pointers let the free direction below tell what the decode allocated from
        // what it did not reach.
        std::memset(&rec, 0, sizeof rec);
        EXPECT_FALSE(decode(cut, [&](XDR *x) { return codec(x, &rec); })) << "prefix of " << n << " bytes";
        XDR f;
        f.x_op = XDR_FREE;
        // A decode can fail after it has allocated some strings, so the record is released even
        // though it is incomplete. For records without pointers this does nothing that matters
        // here.
        codec(&f, &rec);
    }
}

// The value is 64 bits wide in memory but a single word on the wire, so tests pass it in and can
// go beyond the range. The four bytes of xid differ, which makes a wrong byte order show up.
view_hdr_req_t sample_req_hdr(int64_t value)
{
    view_hdr_req_t h;
    std::memset(&h, 0, sizeof h);
    h.value = value;
    h.xid = 0x01020304;
    h.view = uuid_a();
    h.bhandle = {7, 8};
    return h;
}
// Takes the word as it must appear on the wire, so the expected form does not repeat the encoder's
// conversion. The header is 4 + 4 + 16 + 4 + 4 = 32 bytes.
Bytes sample_req_hdr_bytes(uint32_t value_word)
{
    return cat({be32(value_word), be32(0x01020304), uuid_a_bytes(), be32(7), be32(8)});
}

// Releases the strings of a decoded lookup request. The record has to come from a decode or be
// zeroed: in the tests' own requests the strings are local arrays, which must not be freed.
void free_rec(bool_t (*codec)(XDR *, view_lookup_req_t *), view_lookup_req_t *rec)
{
    XDR f;
    f.x_op = XDR_FREE;
    EXPECT_TRUE(codec(&f, rec));
}

TEST(ViewXdr, FileHandleGoldenOnBothPaths)
{
    view_fhandle_t h = sample_fhandle();
    // The lambda holds a reference to the handle, so both encodes below work on the same record.
    auto enc = [&](XDR *x) { return xdr_view_fhandle_t(x, &h); };
    EXPECT_EQ(encode(enc), sample_fhandle_bytes()) << "inline path";
    EXPECT_EQ(encode_itemwise(enc), sample_fhandle_bytes()) << "word path";
    for (bool aligned : {true, false}) {
        view_fhandle_t back;
        // The fill is not zero, so the whole-record comparison passes only if the decode writes
        // every byte of the handle.
        std::memset(&back, 0xEE, sizeof back);
        auto dec = [&](XDR *x) { return xdr_view_fhandle_t(x, &back); };
        // decode() and the unaligned variant must give the same result, since a stream may or may
        // not offer an inline window.
        ASSERT_TRUE(aligned ? decode(sample_fhandle_bytes(), dec) : decode_unaligned(sample_fhandle_bytes(), dec));
        EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0) << "aligned " << aligned;
    }
    expect_prefixes_fail<view_fhandle_t>(sample_fhandle_bytes(), xdr_view_fhandle_t);
}

TEST(ViewXdr, AttributesGoldenCurrentAndOlderForm)
{
    view_vstat_t v = sample_vstat();
    // Only encoding is compared for the older form; the decode checks below use the current one.
    EXPECT_EQ(encode([&](XDR *x) { return xdr_view_vstat_t(x, &v); }), sample_vstat_bytes());
    view_vstat_v8_t old;
    std::memcpy(&old, &v, sizeof old); // the older record is the current one's prefix
    EXPECT_EQ(encode([&](XDR *x) { return xdr_view_vstat_v8_t(x, &old); }), sample_vstat_v8_bytes());

    view_vstat_t back;
    // With a nonzero fill, a field that the decode skipped cannot pass by being zero.
    std::memset(&back, 0xEE, sizeof back);
    ASSERT_TRUE(decode(sample_vstat_bytes(), [&](XDR *x) { return xdr_view_vstat_t(x, &back); }));
    // The size spans two words. If they were swapped, the result would be 0x200000001.
    EXPECT_EQ(back.fstat.size, 0x100000002ll);
    EXPECT_EQ(back.mtype, 6);
    EXPECT_EQ(back.time2.tv_usec, 12);
    // SIDs are compared by value, since bytes beyond a SID's length could still hold the 0xEE
    // fill.
    EXPECT_TRUE(credutl_sid_eq(&back.fstat.usid, &v.fstat.usid));
    EXPECT_EQ(std::memcmp(&back.rmap_oid, &v.rmap_oid, sizeof v.rmap_oid), 0);
    expect_prefixes_fail<view_vstat_t>(sample_vstat_bytes(), xdr_view_vstat_t);
}

TEST(ViewXdr, SetAttrSendsDontCareForUnselectedSids)
{
    // The attribute mask with the owner and group forms that the encoder must send for it.
    struct Case {
        uint32_t mask;
        Bytes owner, group;
    };
    // Neither SID, each one alone, then both. The size bit is set in the last row only, yet the
    // size is expected on the wire in all four.
    const Case cases[] = {
        {0, dontcare_sid_bytes(), dontcare_sid_bytes()},
        {VIEW_SATTR_USID, unix_sid_bytes(5), dontcare_sid_bytes()},
        {VIEW_SATTR_GSID, dontcare_sid_bytes(), unix_sid_bytes(9)},
        {VIEW_SATTR_USID | VIEW_SATTR_GSID | VIEW_SATTR_SIZE, unix_sid_bytes(5), unix_sid_bytes(9)},
    };
    for (const Case &c : cases) {
        view_set_attr_t s;
        std::memset(&s, 0, sizeof s);
        s.mask = c.mask;
        s.type = 1;
        s.mode = 0755;
        // Real SIDs are stored whatever the mask says, so a don't-care form in the output must
        // come from the encoder's look at the mask.
        s.usid = unix_sid(5);
        s.gsid = unix_sid(9);
        s.size = 0x100000002ll; // 4 GiB + 2: the low word 2, then the high word 1
        // Negative times are legal values and travel as words of all ones; they must come back as
        // -1.
        s.time1 = {-1, -1};
        s.time2 = {0x10, 0x20};
        const Bytes golden = cat({be32(c.mask), be32(1), be32(0755), c.owner, c.group, be32(2), be32(1),
                                  be32(0xFFFFFFFF), be32(0xFFFFFFFF), be32(0x10), be32(0x20)});
        EXPECT_EQ(encode([&](XDR *x) { return xdr_view_set_attr_t(x, &s); }), golden) << "mask " << c.mask;

        view_set_attr_t back;
        std::memset(&back, 0, sizeof back);
        ASSERT_TRUE(decode(golden, [&](XDR *x) { return xdr_view_set_attr_t(x, &back); }));
        EXPECT_EQ(back.size, 0x100000002ll);
        EXPECT_EQ(back.time1.tv_sec, -1);
        // Decoding keeps what arrived, don't-care included.
        credutl_sid_t want_owner = (c.mask & VIEW_SATTR_USID) ? s.usid : CREDUTL_SID_DONTCARE;
        // An owner that was not selected arrives as don't-care, so the 5 stored in the sent record
        // does not survive the round trip.
        EXPECT_TRUE(credutl_sid_eq(&back.usid, &want_owner)) << "mask " << c.mask;
    }
}

TEST(ViewXdr, RequestHeaderValueIsOneSignedUnit)
{
    // The word is compared only where encodes is true; the rows that must be refused leave it 0.
    struct Case {
        int64_t value;
        bool encodes;
        uint32_t word;
    };
    // The limits of a signed 32-bit word and the first values beyond them. They must be refused,
    // not cut: INT32_MAX + 1 would arrive as INT32_MIN, and 1 << 40 has a low word of 0 and would
    // arrive as 0.
    const Case cases[] = {
        {-1, true, 0xFFFFFFFF},
        {INT32_MAX, true, 0x7FFFFFFF},
        {INT32_MIN, true, 0x80000000},
        {int64_t(INT32_MAX) + 1, false, 0},
        {int64_t(INT32_MIN) - 1, false, 0},
        {int64_t(1) << 40, false, 0},
    };
    for (const Case &c : cases) {
        view_hdr_req_t h = sample_req_hdr(c.value);
        auto enc = [&](XDR *x) { return xdr_view_hdr_req_t(x, &h); };
        // Each path has its own flag, because the range check has to hold on the inline path and
        // on the word path.
        bool ok_inline = false, ok_words = false;
        Bytes inl = encode(enc, &ok_inline);
        Bytes words = encode_itemwise(enc, &ok_words);
        EXPECT_EQ(ok_inline, c.encodes) << c.value;
        EXPECT_EQ(ok_words, c.encodes) << c.value;
        // A refused value has no wire form, so there is nothing to compare or decode.
        if (!c.encodes)
            continue;
        EXPECT_EQ(inl, sample_req_hdr_bytes(c.word));
        EXPECT_EQ(words, sample_req_hdr_bytes(c.word));
        // The sign must be extended from 32 to 64 bits on both decode paths: 0xFFFFFFFF has to
        // become -1 and not 4294967295.
        for (bool aligned : {true, false}) {
            view_hdr_req_t back;
            std::memset(&back, 0, sizeof back);
            auto dec = [&](XDR *x) { return xdr_view_hdr_req_t(x, &back); };
            ASSERT_TRUE(aligned ? decode(inl, dec) : decode_unaligned(inl, dec));
            EXPECT_EQ(back.value, c.value) << "sign-extended, aligned " << aligned;
            EXPECT_EQ(back.xid, 0x01020304u);
            // This is the last word of the header, so a slip in an earlier field's width would
            // show here.
            EXPECT_EQ(back.bhandle.build_gen, 8u);
        }
    }
    expect_prefixes_fail<view_hdr_req_t>(sample_req_hdr_bytes(5), xdr_view_hdr_req_t);
}

TEST(ViewXdr, ReplyHeaderGolden)
{
    // The status is signed: -2 goes out as 0xFFFFFFFE and must come back negative.
    view_hdr_reply_t h = {0xCAFE, -2};
    const Bytes golden = cat({be32(0xCAFE), be32(0xFFFFFFFE)});
    EXPECT_EQ(encode([&](XDR *x) { return xdr_view_hdr_reply_t(x, &h); }), golden);
    EXPECT_EQ(encode_itemwise([&](XDR *x) { return xdr_view_hdr_reply_t(x, &h); }), golden);
    view_hdr_reply_t back = {0, 0};
    // The odd address exercises the word path of the decoder; the inline and word paths of the
    // encoder were compared above.
    ASSERT_TRUE(decode_unaligned(golden, [&](XDR *x) { return xdr_view_hdr_reply_t(x, &back); }));
    EXPECT_EQ(back.xid, 0xCAFEu);
    EXPECT_EQ(back.status, -2);
    expect_prefixes_fail<view_hdr_reply_t>(golden, xdr_view_hdr_reply_t);
}

// The body is filled in whatever the status is. A short form for a failed lookup then proves that
// the encoder left the body out, not that there was nothing to send.
view_lookup_reply_t sample_lookup_reply(int32_t status)
{
    view_lookup_reply_t r;
    std::memset(&r, 0, sizeof r);
    r.hdr = {0x55, status};
    r.name_state = 0x1000;
    r.file = sample_fhandle();
    r.vstat = sample_vstat();
    r.resid_used = 4;
    r.fresh = TRUE;
    r.lvut = {100, 200};
    return r;
}

TEST(ViewXdr, LookupReplyGoldenWithSuccessAndFailure)
{
    view_lookup_reply_t ok = sample_lookup_reply(0);
    // The name-state word comes straight after the header, before the parts that depend on
    // success.
    const Bytes golden_ok = cat({be32(0x55), be32(0), be32(0x1000), sample_fhandle_bytes(), sample_vstat_bytes(),
                                 be32(4), be32(1), be32(100), be32(200)});
    EXPECT_EQ(encode([&](XDR *x) { return xdr_view_lookup_reply_t(x, &ok); }), golden_ok);

    // A failed lookup still carries the name-state word.
    view_lookup_reply_t failed = sample_lookup_reply(1002);
    const Bytes golden_failed = cat({be32(0x55), be32(1002), be32(0x1000)});
    EXPECT_EQ(encode([&](XDR *x) { return xdr_view_lookup_reply_t(x, &failed); }), golden_failed);

    view_lookup_reply_t back;
    std::memset(&back, 0, sizeof back);
    ASSERT_TRUE(decode(golden_ok, [&](XDR *x) { return xdr_view_lookup_reply_t(x, &back); }));
    EXPECT_EQ(std::memcmp(&back.file, &ok.file, sizeof ok.file), 0);
    EXPECT_EQ(back.lvut.tv_usec, 200);
    u_int used = 0;
    // Clearing the record keeps values from the successful reply out of the check on the failed
    // one. This reply holds no pointers that the test has to release first.
    std::memset(&back, 0, sizeof back);
    ASSERT_TRUE(decode(golden_failed, [&](XDR *x) { return xdr_view_lookup_reply_t(x, &back); }, &used));
    // 12 bytes are two header words and the name state. The decoder must stop there and not expect
    // a body.
    EXPECT_EQ(used, 12u);
    EXPECT_EQ(back.name_state, 0x1000u);
    expect_prefixes_fail<view_lookup_reply_t>(golden_ok, xdr_view_lookup_reply_t);
}

// With a failing status a reply is the header alone, except the words that
// travel with every status (lookup, getprop) or with 1063 (getattr).
TEST(ViewXdr, ReplyBodiesFollowTheStatus)
{
    // The encoder takes the status as an argument, so one record can serve several rows. The
    // length is that of the whole reply, header included.
    struct Case {
        const char *name;
        std::function<bool(XDR *, int32_t)> encode;
        int32_t status;
        size_t length;
    };
    // Wraps a codec and a record in one callable. The record is captured by value and the inner
    // lambda is mutable, so each row sets the status in its own copy and rows do not affect each
    // other.
    auto with = [](auto codec, auto rec) {
        return [codec, rec](XDR *x, int32_t status) mutable {
            rec.hdr.status = status;
            return bool(codec(x, &rec));
        };
    };
    // Zeroed records are enough for the rows with a failing status, since their bodies are not
    // sent. The ones encoded with status 0 are filled in below.
    view_dir_reply_t dir{};
    view_dir_mod_reply_t dir_mod{};
    view_root_reply_t root{};
    view_getattr_reply_t getattr{};
    view_readlink_reply_t readlink{};
    view_create_reply_t create{};
    view_symlink_reply_t symlink{};
    view_readdir_reply_t readdir{};
    view_cltxt_reply_t cltxt{};
    view_gpath_reply_t gpath{};
    view_getprop_reply_t getprop{};
    view_eacl_rolemap_reply_t eacl{};
    view_getattr_v8_reply_t getattr_v8{};
    view_lookup_v8_reply_t lookup_v8{};
    view_lookup_reply_t lookup = sample_lookup_reply(0);
    // Lengths are taken from the golden forms, so a change to those layouts carries over to the
    // table.
    const size_t vstat = sample_vstat_bytes().size(), vstat_v8 = sample_vstat_v8_bytes().size();
    // The records must be complete before the table is built, because with() copies them at that
    // point. A later change would not reach the rows.
    dir.vstat = sample_vstat();
    getattr.vstat = sample_vstat();
    getattr.file = sample_fhandle();
    // The older attributes are a prefix of the current record, so copying the smaller size is
    // enough.
    std::memcpy(&getattr_v8.vstat, &getattr.vstat, sizeof getattr_v8.vstat);
    getattr_v8.file = sample_fhandle();
    // getattr shows three shapes: the full body with 0, one extra word with 1063 and the bare
    // 8-byte header with 1002. The older getattr lacks that word, so 1063 gives 8 there. In the
    // full lengths 36 is the size of a file handle.
    const Case cases[] = {
        {"dir", with(xdr_view_dir_reply_t, dir), 0, 8 + vstat},
        {"dir", with(xdr_view_dir_reply_t, dir), 2, 8},
        {"dir_mod", with(xdr_view_dir_mod_reply_t, dir_mod), 17, 8},
        {"root", with(xdr_view_root_reply_t, root), 1087, 8},
        {"lookup", with(xdr_view_lookup_reply_t, lookup), 1002, 12},
        {"lookup_v8", with(xdr_view_lookup_v8_reply_t, lookup_v8), 1002, 12},
        {"getattr", with(xdr_view_getattr_reply_t, getattr), 0, 8 + vstat + 4 + 36 + 8 + 4},
        {"getattr", with(xdr_view_getattr_reply_t, getattr), 1063, 12},
        {"getattr", with(xdr_view_getattr_reply_t, getattr), 1002, 8},
        {"getattr_v8", with(xdr_view_getattr_v8_reply_t, getattr_v8), 0, 8 + vstat_v8 + 36 + 8 + 4},
        {"getattr_v8", with(xdr_view_getattr_v8_reply_t, getattr_v8), 1063, 8},
        {"readlink", with(xdr_view_readlink_reply_t, readlink), 1052, 8},
        {"create", with(xdr_view_create_reply_t, create), 1067, 8},
        {"symlink", with(xdr_view_symlink_reply_t, symlink), 1067, 8},
        {"readdir", with(xdr_view_readdir_reply_t, readdir), 1070, 8},
        {"readdir_ext", with(xdr_view_readdir_ext_reply_t, readdir), 1070, 8},
        {"cltxt", with(xdr_view_cltxt_reply_t, cltxt), 1063, 8},
        {"gpath", with(xdr_view_gpath_reply_t, gpath), 1001, 8},
        {"getprop", with(xdr_view_getprop_reply_t, getprop), 1001, 12},
        {"eacl_rolemap", with(xdr_view_eacl_rolemap_reply_t, eacl), 1001, 8},
    };
    for (const Case &c : cases) {
        bool ok = false;
        Bytes out = encode([&](XDR *x) { return c.encode(x, c.status); }, &ok);
        // A failing status inside the reply is not a failed encode; the codec must still report
        // success.
        EXPECT_TRUE(ok) << c.name << " " << c.status;
        EXPECT_EQ(out.size(), c.length) << c.name << " " << c.status;
    }
}

TEST(ViewXdr, LookupRequestGoldenAndStringBounds)
{
    // The request has char pointers that are not const, so the strings are local arrays and not
    // literals.
    char name[] = "src";
    char resid[] = "a/b";
    view_lookup_req_t req;
    std::memset(&req, 0, sizeof req);
    req.hdr = sample_req_hdr(-1);
    req.dir = sample_fhandle();
    req.name = name;
    req.warp_opt = 2;
    req.resid_pname = resid;
    // The form is 32 + 36 + 8 + 4 + 8 = 88 bytes. Both 3-byte strings carry one byte of padding.
    const Bytes golden = cat({sample_req_hdr_bytes(0xFFFFFFFF), sample_fhandle_bytes(), be32(3), {'s', 'r', 'c', 0},
                              be32(2), be32(3), {'a', '/', 'b', 0}});
    EXPECT_EQ(encode([&](XDR *x) { return xdr_view_lookup_req_t(x, &req); }), golden);

    view_lookup_req_t back;
    std::memset(&back, 0, sizeof back);
    ASSERT_TRUE(decode(golden, [&](XDR *x) { return xdr_view_lookup_req_t(x, &back); }));
    EXPECT_EQ(back.hdr.value, -1);
    EXPECT_STREQ(back.name, "src");
    EXPECT_STREQ(back.resid_pname, "a/b");
    free_rec(xdr_view_lookup_req_t, &back); // the sanitizer build checks that nothing leaks
    // The free direction also clears the pointers, so releasing the record again or decoding into
    // it stays valid.
    EXPECT_EQ(back.name, nullptr);
    EXPECT_EQ(back.resid_pname, nullptr);
    // Cuts that fall after the name leave it allocated, which makes the helper's release of
    // incomplete records matter here.
    expect_prefixes_fail<view_lookup_req_t>(golden, xdr_view_lookup_req_t);

    // Names are at most 255 bytes, pathnames at most 1023, both ways.
    std::string long_name(256, 'n'), long_path(1024, 'p');
    // Round 0 tests the name and round 1 the pathname, each one byte over its limit while the
    // other string stays valid.
    for (int which = 0; which < 2; which++) {
        // A shallow copy that shares its strings with req. It is encoded and not released, so the
        // sharing does no harm.
        view_lookup_req_t r = req;
        if (which == 0)
            r.name = &long_name[0];
        else
            r.resid_pname = &long_path[0];
        bool ok = true;
        // 8192 bytes is well above the roughly 1100 that the longer request would need, so a full
        // buffer cannot be the cause of failure.
        encode([&](XDR *x) { return xdr_view_lookup_req_t(x, &r); }, &ok, 8192);
        EXPECT_FALSE(ok) << which;
        // The overlong form is put together by hand, because the encoder refuses to produce it.
        Bytes wire = cat({sample_req_hdr_bytes(1), sample_fhandle_bytes()});
        Bytes tail = which == 0 ? cat({be32(256), Bytes(256, 'n')})
                                : cat({be32(3), {'s', 'r', 'c', 0}, be32(2), be32(1024), Bytes(1024, 'p')});
        wire = cat({wire, tail});
        std::memset(&back, 0, sizeof back);
        EXPECT_FALSE(decode(wire, [&](XDR *x) { return xdr_view_lookup_req_t(x, &back); })) << which;
        // In round 1 the name was decoded before the pathname was refused, so there is a string to
        // release even though the decode failed.
        free_rec(xdr_view_lookup_req_t, &back);
    }
    // The longest pathname passes.
    std::string max_path(1023, 'p');
    view_lookup_req_t r = req;
    r.resid_pname = &max_path[0];
    bool ok = false;
    // The padded pathname takes 1024 bytes here, the same as the refused one would; the limit
    // counts the length and not the space.
    Bytes wire = encode([&](XDR *x) { return xdr_view_lookup_req_t(x, &r); }, &ok, 8192);
    ASSERT_TRUE(ok);
    std::memset(&back, 0, sizeof back);
    ASSERT_TRUE(decode(wire, [&](XDR *x) { return xdr_view_lookup_req_t(x, &back); }));
    EXPECT_EQ(std::strlen(back.resid_pname), 1023u);
    free_rec(xdr_view_lookup_req_t, &back);
}

// The readdir requests carry an int that is sent as 0 and dropped when read.
TEST(ViewXdr, ReaddirRequestsSendAZeroInt)
{
    view_readdir_req_t req;
    std::memset(&req, 0, sizeof req);
    req.hdr = sample_req_hdr(1);
    req.dir = sample_fhandle();
    req.cookie = 9;
    req.max_size = 4096;
    // After the header and the directory come the cookie, the int that is sent as 0 and the
    // maximum size, 80 bytes in all.
    const Bytes golden =
        cat({sample_req_hdr_bytes(1), sample_fhandle_bytes(), be32(9), be32(0), be32(4096)});
    EXPECT_EQ(encode([&](XDR *x) { return xdr_view_readdir_req_t(x, &req); }), golden);
    Bytes nonzero = golden;
    // The last four bytes hold the maximum size, so the fifth from the end, index 75 of 80, is the
    // low byte of the int before it.
    nonzero[nonzero.size() - 5] = 0x7F; // the dropped int
    view_readdir_req_t back;
    std::memset(&back, 0, sizeof back);
    ASSERT_TRUE(decode(nonzero, [&](XDR *x) { return xdr_view_readdir_req_t(x, &back); }));
    // The fields on both sides of the dropped int must be unaffected, which shows that it is read
    // and skipped, not taken for one of them.
    EXPECT_EQ(back.cookie, 9u);
    EXPECT_EQ(back.max_size, 4096u);

    char pattern[] = "*.c";
    view_readdir_ext_req_t ext;
    std::memset(&ext, 0, sizeof ext);
    ext.hdr = sample_req_hdr(1);
    ext.dir = sample_fhandle();
    ext.cookie = 2;
    ext.pattern = pattern;
    ext.want = 0x3;
    ext.max_size = 8192;
    // The two words of 3 are different things: the first is the length of "*.c", the second the
    // value of want.
    const Bytes golden_ext = cat({sample_req_hdr_bytes(1), sample_fhandle_bytes(), be32(2), be32(0), be32(3),
                                  {'*', '.', 'c', 0}, be32(3), be32(8192)});
    EXPECT_EQ(encode([&](XDR *x) { return xdr_view_readdir_ext_req_t(x, &ext); }), golden_ext);
}

// Requests with strings, pathnames and attribute changes survive a round
// trip and release what their decode allocated.
TEST(ViewXdr, RequestsRoundTripAndRelease)
{
    char n1[] = "old", n2[] = "new", link[] = "../target", path[] = "/vobs/x";
    view_set_attr_t sattr;
    std::memset(&sattr, 0, sizeof sattr);
    // Both bits are needed for the SIDs to survive. Without the group bit the encoder would send
    // don't-care, and the comparison after the symlink decode would fail.
    sattr.mask = VIEW_SATTR_USID | VIEW_SATTR_GSID;
    sattr.usid = unix_sid(1);
    sattr.gsid = unix_sid(2);

    view_rename_req_t rename;
    std::memset(&rename, 0, sizeof rename);
    rename.hdr = sample_req_hdr(3);
    rename.from_dir = sample_fhandle();
    rename.from_name = n1;
    rename.to_dir = sample_fhandle();
    rename.to_name = n2;
    rename.req_time = {5, 6};
    Bytes wire = encode([&](XDR *x) { return xdr_view_rename_req_t(x, &rename); });
    // Header 32, two handles of 36, two 3-byte names of 4 + 4, and 8 for the time: 128 bytes.
    EXPECT_EQ(wire.size(), size_t(32 + 36 + 8 + 36 + 8 + 8));
    view_rename_req_t rback;
    std::memset(&rback, 0, sizeof rback);
    ASSERT_TRUE(decode(wire, [&](XDR *x) { return xdr_view_rename_req_t(x, &rback); }));
    EXPECT_STREQ(rback.from_name, "old");
    EXPECT_STREQ(rback.to_name, "new");
    // One free-direction stream serves all three requests below, as it holds no state beyond x_op.
    XDR f;
    f.x_op = XDR_FREE;
    // The decoded copy is released; the request that was encoded points at local arrays and must
    // not be.
    EXPECT_TRUE(xdr_view_rename_req_t(&f, &rback));

    view_symlink_req_t sym;
    std::memset(&sym, 0, sizeof sym);
    sym.hdr = sample_req_hdr(4);
    sym.dir = sample_fhandle();
    sym.name = n1;
    sym.text = link;
    // The attributes are copied into the request, so sattr itself is still there to compare with
    // afterwards.
    sym.sattr = sattr;
    sym.req_time = {-1, -1};
    wire = encode([&](XDR *x) { return xdr_view_symlink_req_t(x, &sym); });
    view_symlink_req_t sback;
    std::memset(&sback, 0, sizeof sback);
    ASSERT_TRUE(decode(wire, [&](XDR *x) { return xdr_view_symlink_req_t(x, &sback); }));
    EXPECT_STREQ(sback.text, "../target");
    // The group SID sits inside a nested record, so this also checks that the symlink codec hands
    // the attributes on whole.
    EXPECT_TRUE(credutl_sid_eq(&sback.sattr.gsid, &sattr.gsid));
    EXPECT_EQ(sback.req_time.tv_sec, -1);
    EXPECT_TRUE(xdr_view_symlink_req_t(&f, &sback));

    view_replica_root_req_t root;
    std::memset(&root, 0, sizeof root);
    root.hdr = sample_req_hdr(5);
    root.vob_oid = oid_b();
    root.replica_uuid = uuid_a();
    root.name = n2;
    root.path = path;
    root.warp_opt = 1;
    // path and pname may point at the same array because encoding just reads them. The wire
    // carries the text for each field.
    root.pname = path;
    wire = encode([&](XDR *x) { return xdr_view_replica_root_req_t(x, &root); });
    view_replica_root_req_t oback;
    std::memset(&oback, 0, sizeof oback);
    ASSERT_TRUE(decode(wire, [&](XDR *x) { return xdr_view_replica_root_req_t(x, &oback); }));
    EXPECT_STREQ(oback.path, "/vobs/x");
    EXPECT_STREQ(oback.pname, "/vobs/x");
    // This word lies between strings of different lengths, so it comes back right only if the
    // padding before it was skipped correctly.
    EXPECT_EQ(oback.warp_opt, 1);
    EXPECT_TRUE(xdr_view_replica_root_req_t(&f, &oback));
    // A decode that fails half way is released the same way.
    Bytes cut(wire.begin(), wire.end() - 2);
    // oback was released just above, so clearing it loses no memory and gives the failing decode a
    // fresh start.
    std::memset(&oback, 0, sizeof oback);
    EXPECT_FALSE(decode(cut, [&](XDR *x) { return xdr_view_replica_root_req_t(x, &oback); }));
    // The cut falls after path was decoded, so the failed call leaves a string behind. The caller
    // has to release it, or it leaks.
    EXPECT_NE(oback.path, nullptr);
    EXPECT_TRUE(xdr_view_replica_root_req_t(&f, &oback));
    EXPECT_EQ(oback.path, nullptr);
}

// Reply strings go through the canonical pathname codec: allocated on
// decode, released in the free direction.
TEST(ViewXdr, GpathReplyStringsAllocatedAndReleased)
{
    char p1[] = "/view/a", p2[] = "/vobs/b/c";
    view_gpath_reply_t r;
    std::memset(&r, 0, sizeof r);
    r.hdr = {1, 0};
    // The length is a field of its own, apart from the one that the string carries on the wire. It
    // is set by hand here to match the text.
    r.len1 = 7;
    r.path1 = p1;
    r.len2 = 9;
    r.path2 = p2;
    // Each length shows up twice, once for the field and once for the string. The 7-byte path is
    // padded to 8 and the 9-byte path to 12.
    const Bytes golden = cat({be32(1), be32(0), be32(7), be32(7), {'/', 'v', 'i', 'e', 'w', '/', 'a', 0}, be32(9),
                              be32(9), {'/', 'v', 'o', 'b', 's', '/', 'b', '/', 'c', 0, 0, 0}});
    EXPECT_EQ(encode([&](XDR *x) { return xdr_view_gpath_reply_t(x, &r); }), golden);
    view_gpath_reply_t back;
    // The path pointers start null, which tells the decode to allocate the strings.
    std::memset(&back, 0, sizeof back);
    ASSERT_TRUE(decode(golden, [&](XDR *x) { return xdr_view_gpath_reply_t(x, &back); }));
    EXPECT_STREQ(back.path2, "/vobs/b/c");
    XDR f;
    f.x_op = XDR_FREE;
    EXPECT_TRUE(xdr_view_gpath_reply_t(&f, &back));
    // Both pointers must be cleared, so a record with two strings is released completely and not
    // just up to the first.
    EXPECT_EQ(back.path1, nullptr);
    EXPECT_EQ(back.path2, nullptr);
}

TEST(ViewXdr, VersionLine)
{
    char buf[128];
    int n = tarn_xdr_format_version(buf, sizeof buf);
    // The result counts the characters without the NUL, and equality with strlen also shows that
    // 128 bytes were enough for the line.
    EXPECT_EQ(n, int(std::strlen(buf)));
    std::string line(buf);
    // The name is 10 characters, padded with 23 spaces to a column of 33, and one more space
    // separates it from what follows: 34 in all.
    EXPECT_EQ(line.substr(0, 34), std::string("libtarnxdr") + std::string(23, ' ') + " ");
    EXPECT_EQ(line.back(), '\n');
    // Just the opening of the parenthesis is checked. The text around it is left open, so a new
    // version does not break the test.
    EXPECT_NE(line.find(" ("), std::string::npos);
}

} // namespace
