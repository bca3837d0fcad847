// Directory replies: packed driver records against their wire form, the
// reply window, decoding into a bounded buffer, and malformed records.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ks/stg.h"
#include "xdr/xdr_fixtures.h"

using namespace xdr_golden;
using namespace xdr_fixtures;

namespace {

// The fields a test chooses for a record. What the extended form carries beyond these is constant
// in pack_ext.
struct Entry {
    uint32_t fileid;
    uint32_t cookie;
    std::string name;
};

// Packs records as the name-space layer lays them out: fileid, cookie,
// record length, name length, name, NUL, padding.
std::vector<char> pack(const std::vector<Entry> &entries)
{
    std::vector<char> buf;
    for (const Entry &e : entries) {
        const uint16_t namlen = uint16_t(e.name.size());
        // 12 header bytes, the name and at least one NUL, rounded up to a multiple of four.
        // "hello" gives 21 & ~3 = 20; a 3-byte name fits in 16, while a 4-byte name needs 20
        // because of its NUL.
        const uint16_t reclen = uint16_t((namlen + 16) & ~3);
        // The zero fill supplies both the NUL and the padding, so a byte comparison with a decoded
        // buffer is well defined.
        std::vector<char> rec(reclen, 0);
        // Fields are copied in host byte order, unlike the wire forms built with be32.
        std::memcpy(&rec[0], &e.fileid, 4);
        std::memcpy(&rec[4], &e.cookie, 4);
        std::memcpy(&rec[8], &reclen, 2);
        std::memcpy(&rec[10], &namlen, 2);
        std::memcpy(&rec[12], e.name.data(), namlen);
        buf.insert(buf.end(), rec.begin(), rec.end());
    }
    return buf;
}

// Extended records: fileid, cookie, flags, rule, element oid, element
// mtype, version oid, version mtype, name length at 56, the name at 58.
std::vector<char> pack_ext(const std::vector<Entry> &entries)
{
    std::vector<char> buf;
    for (const Entry &e : entries) {
        const uint16_t namlen = uint16_t(e.name.size());
        // 58 header bytes, the name and at least one NUL, rounded up to four: "ab" gives 64 & ~3 =
        // 64. The size is not stored in the record, so a reader has to compute it from the name
        // length in the same way.
        std::vector<char> rec((namlen + 62) & ~3, 0);
        // Fixed values that ExtendedEntryGolden repeats by hand in its wire form; change both
        // together.
        const uint32_t flags = 0x1000, rule = 4, elem_mtype = 2, ver_mtype = 3;
        tbs_oid_t elem = oid_b();
        tbs_uuid_t ver = uuid_a();
        std::memcpy(&rec[0], &e.fileid, 4);
        std::memcpy(&rec[4], &e.cookie, 4);
        std::memcpy(&rec[8], &flags, 4);
        std::memcpy(&rec[12], &rule, 4);
        std::memcpy(&rec[16], &elem, 16);
        std::memcpy(&rec[32], &elem_mtype, 4);
        std::memcpy(&rec[36], &ver, 16);
        std::memcpy(&rec[52], &ver_mtype, 4);
        std::memcpy(&rec[56], &namlen, 2);
        std::memcpy(&rec[58], e.name.data(), namlen);
        buf.insert(buf.end(), rec.begin(), rec.end());
    }
    return buf;
}

// Walks packed records back into entries.
std::vector<Entry> unpack(const char *buf, uint32_t nbytes, bool ext)
{
    std::vector<Entry> out;
    uint32_t off = 0;
    // The buffer must consist of whole records, because the checks below report but do not stop
    // the walk. It does end: even an empty name advances by 16 bytes, or 60 in the extended form.
    while (off < nbytes) {
        Entry e;
        uint16_t namlen;
        std::memcpy(&e.fileid, buf + off, 4);
        std::memcpy(&e.cookie, buf + off + 4, 4);
        std::memcpy(&namlen, buf + off + (ext ? 56 : 10), 2);
        const char *name = buf + off + (ext ? 58 : 12);
        e.name.assign(name, namlen);
        // This byte is inside the record, since both size formulas leave room for at least one
        // byte after the name.
        EXPECT_EQ(name[namlen], '\0') << "name terminated";
        uint32_t reclen = ext ? uint32_t((namlen + 62) & ~3) : uint32_t((namlen + 16) & ~3);
        // The plain form stores its length, so the computed one can be checked against it. The
        // walk itself uses the computed value in both forms.
        if (!ext) {
            uint16_t stored;
            std::memcpy(&stored, buf + off + 8, 2);
            EXPECT_EQ(stored, reclen);
        }
        out.push_back(e);
        off += reclen;
    }
    // The last record must end exactly at the byte count, with no tail left over.
    EXPECT_EQ(off, nbytes);
    return out;
}

// The reply borrows the vector's storage: the vector must outlive it and must not grow. Use it for
// encoding and do not pass it to release(), which would free memory the vector owns. Status 0 is
// set so that the entries are sent.
view_readdir_reply_t reply_over(std::vector<char> &buf, bool eof = TRUE)
{
    view_readdir_reply_t r;
    std::memset(&r, 0, sizeof r);
    r.hdr = {0x77, 0};
    r.nbytes = uint32_t(buf.size());
    r.eof = eof;
    r.buf = buf.data();
    return r;
}

// The direction comes from x_op, so the same helper also serves decoding and releasing. Both forms
// share one record type here.
bool_t encode_dir(XDR *x, view_readdir_reply_t *r, bool ext)
{
    return ext ? xdr_view_readdir_ext_reply_t(x, r) : xdr_view_readdir_reply_t(x, r);
}

// Frees the buffer that a decode allocated. It is also called after failed decodes, which may have
// allocated before they stopped.
void release(view_readdir_reply_t *r, bool ext)
{
    XDR f;
    f.x_op = XDR_FREE;
    EXPECT_TRUE(encode_dir(&f, r, ext));
    EXPECT_EQ(r->buf, nullptr);
}

TEST(ViewDir, FiveByteNameTakesEightBytes)
{
    std::vector<char> buf = pack({{7, 3, "hello"}});
    ASSERT_EQ(buf.size(), 20u); // (5 + 16) with the low two bits cleared
    view_readdir_reply_t r = reply_over(buf);
    // After the header come the name, fileid 7, cookie 3 and a zero that belongs to the entry. The
    // next zero stands where another name length would be and ends the list; the final word is the
    // end-of-directory flag.
    const Bytes golden = cat({be32(0x77), be32(0), be32(5), {'h', 'e', 'l', 'l', 'o', 0, 0, 0}, be32(7), be32(3),
                              be32(0), be32(0), be32(1)});
    EXPECT_EQ(encode([&](XDR *x) { return xdr_view_readdir_reply_t(x, &r); }), golden);

    view_readdir_reply_t back;
    std::memset(&back, 0, sizeof back);
    // The caller sets the limit for the packed bytes before decoding, while buf starts null and is
    // allocated by the decode.
    back.bufsize = 64;
    ASSERT_TRUE(decode(golden, [&](XDR *x) { return xdr_view_readdir_reply_t(x, &back); }));
    EXPECT_EQ(back.nbytes, 20u);
    // The reply's own cookie is taken from the last entry decoded.
    EXPECT_EQ(back.cookie, 3u);
    EXPECT_TRUE(back.eof);
    EXPECT_EQ(std::memcmp(back.buf, buf.data(), 20), 0) << "the same packed record";
    release(&back, false);

    // Cuts start once the 8-byte header is whole and go up to one byte short of the 40-byte form,
    // so a missing end-of-directory flag is refused as well.
    for (size_t n = 8; n < golden.size(); n++) {
        Bytes cut(golden.begin(), golden.begin() + long(n));
        // A fresh record for each cut keeps an earlier round's buffer or count from leaking into
        // this one.
        std::memset(&back, 0, sizeof back);
        back.bufsize = 64;
        EXPECT_FALSE(decode(cut, [&](XDR *x) { return xdr_view_readdir_reply_t(x, &back); })) << n;
        release(&back, false);
    }
}

TEST(ViewDir, EmptyDirectoryIsHeaderZeroAndFlag)
{
    for (bool ext : {false, true}) {
        std::vector<char> none;
        view_readdir_reply_t r = reply_over(none);
        // data() of an empty vector need not be null, so it is set here: with no bytes to send,
        // the encoder has to do without a buffer.
        r.buf = nullptr;
        const Bytes golden = cat({be32(0x77), be32(0), be32(0), be32(1)});
        EXPECT_EQ(encode([&](XDR *x) { return encode_dir(x, &r, ext); }), golden) << ext;
        view_readdir_reply_t back;
        std::memset(&back, 0, sizeof back);
        back.bufsize = 16;
        ASSERT_TRUE(decode(golden, [&](XDR *x) { return encode_dir(x, &back, ext); }));
        EXPECT_EQ(back.nbytes, 0u);
        EXPECT_TRUE(back.eof);
        release(&back, ext);
    }
}

TEST(ViewDir, ExtendedEntryGolden)
{
    std::vector<char> buf = pack_ext({{9, 4, "ab"}});
    ASSERT_EQ(buf.size(), 64u);
    // End-of-directory is false here, so the wire form ends in two zero words: the end of the list
    // and then the flag.
    view_readdir_ext_reply_t r = reply_over(buf, FALSE);
    const Bytes golden = cat({be32(0x77), be32(0), be32(2), {'a', 'b', 0, 0}, be32(9), be32(4), be32(0),
                              be32(0x1000), be32(4), oid_b_bytes(), be32(2), uuid_a_bytes(), be32(3), be32(0),
                              be32(0)});
    EXPECT_EQ(encode([&](XDR *x) { return xdr_view_readdir_ext_reply_t(x, &r); }), golden);
    view_readdir_ext_reply_t back;
    std::memset(&back, 0, sizeof back);
    // The limit only has to hold one 64-byte record; the rest stays spare.
    back.bufsize = 256;
    ASSERT_TRUE(decode(golden, [&](XDR *x) { return xdr_view_readdir_ext_reply_t(x, &back); }));
    ASSERT_EQ(back.nbytes, 64u);
    EXPECT_FALSE(back.eof);
    EXPECT_EQ(std::memcmp(back.buf, buf.data(), 64), 0);
    release(&back, true);
}

// A large directory goes out in several replies, each within the window
// plus its slack, end-of-directory false until the last; every entry
// arrives once, in order.
TEST(ViewDir, LargeDirectorySpansSeveralReplies)
{
    for (bool ext : {false, true}) {
        // Name lengths run through 1 to 255 in a scattered order: i = 0 gives 1, i = 1 gives 38, i
        // = 7 gives 5. Large and small records are thus mixed around the window's edge.
        std::vector<Entry> all;
        for (uint32_t i = 0; i < 900; i++)
            all.push_back({1000 + i, i + 3, std::string(1 + (i * 37) % 255, char('a' + i % 26))});
        std::vector<Entry> got;
        size_t next = 0;
        int replies = 0;
        // Each round packs what is left, as a reader would continue after the last entry it
        // received.
        while (next < all.size()) {
            std::vector<Entry> rest(all.begin() + long(next), all.end());
            std::vector<char> buf = ext ? pack_ext(rest) : pack(rest);
            // The reply says end-of-directory is true each time. When the window cuts the list
            // short, the encoder has to send false instead.
            view_readdir_reply_t r = reply_over(buf);
            // An encode buffer of exactly header + window + slack suffices.
            bool ok = false;
            Bytes wire = encode([&](XDR *x) { return encode_dir(x, &r, ext); }, &ok,
                                8 + VIEW_READDIR_WINDOW + VIEW_READDIR_SLACK);
            ASSERT_TRUE(ok) << "reply " << replies;
            // The window and slack bound the body; the 8 header bytes are not counted.
            EXPECT_LE(wire.size() - 8, size_t(VIEW_READDIR_WINDOW + VIEW_READDIR_SLACK));
            view_readdir_reply_t back;
            std::memset(&back, 0, sizeof back);
            // 1 MiB is more than all 900 records need in either form, so the end of a reply is
            // decided by the encoder and not by this limit.
            back.bufsize = 1 << 20;
            ASSERT_TRUE(decode(wire, [&](XDR *x) { return encode_dir(x, &back, ext); }));
            std::vector<Entry> part = unpack(back.buf, back.nbytes, ext);
            // An empty part would leave next unchanged and the loop would not end, hence an
            // ASSERT.
            ASSERT_FALSE(part.empty());
            EXPECT_EQ(back.cookie, part.back().cookie);
            got.insert(got.end(), part.begin(), part.end());
            next += part.size();
            // next already includes this part, so the flag must be true exactly when nothing
            // remains.
            EXPECT_EQ(bool(back.eof), next == all.size()) << "reply " << replies;
            release(&back, ext);
            replies++;
        }
        // Three replies guarantee at least one that is neither the first nor the last.
        EXPECT_GE(replies, 3) << ext;
        // The loop below indexes both lists by the same i, so the sizes must match first.
        ASSERT_EQ(got.size(), all.size());
        for (size_t i = 0; i < all.size(); i++) {
            EXPECT_EQ(got[i].name, all[i].name) << i;
            EXPECT_EQ(got[i].fileid, all[i].fileid) << i;
        }
    }
}

// Decoding stops with success and eof false where the next record does not
// fit the buffer; the rest stays unread.
TEST(ViewDir, DecodeStopsWhereTheBufferIsFull)
{
    for (bool ext : {false, true}) {
        std::vector<Entry> entries = {{1, 10, "one"}, {2, 11, "two"}, {3, 12, "three"}};
        std::vector<char> buf = ext ? pack_ext(entries) : pack(entries);
        view_readdir_reply_t r = reply_over(buf);
        Bytes wire = encode([&](XDR *x) { return encode_dir(x, &r, ext); });
        // Three-byte names pack to 19 & ~3 = 16 bytes, or to 65 & ~3 = 64 in the extended form.
        const uint32_t two = ext ? 64 + 64 : 16 + 16; // the first two records
        view_readdir_reply_t back;
        std::memset(&back, 0, sizeof back);
        // Three bytes are left after two records, while the third needs 20, or 64 extended. A
        // decoder that tested only for free space would start a record it cannot finish.
        back.bufsize = two + 3;
        u_int used = 0;
        ASSERT_TRUE(decode(wire, [&](XDR *x) { return encode_dir(x, &back, ext); }, &used));
        EXPECT_EQ(back.nbytes, two);
        // The cookie is that of "two", the last entry kept, so a reader can ask again from there.
        EXPECT_EQ(back.cookie, 11u);
        EXPECT_FALSE(back.eof);
        EXPECT_LT(used, wire.size());
        release(&back, ext);
    }
}

// Names on the wire are 1 to 255 bytes; a larger length fails before it is
// used, however large.
TEST(ViewDir, DecodeRefusesOverlongNames)
{
    for (bool ext : {false, true}) {
        // 256 is just over the limit. The other two would wrap in 32-bit size sums: 0xFFFFFFF0 +
        // 16 is 0, which would seem to fit in the buffer.
        for (uint32_t len : {256u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
            // 300 bytes follow, enough for the name bytes of the 256 case, so that length is not
            // refused for want of name data.
            Bytes wire = cat({be32(1), be32(0), be32(len), Bytes(300, 'x')});
            view_readdir_reply_t back;
            std::memset(&back, 0, sizeof back);
            back.bufsize = 4096;
            EXPECT_FALSE(decode(wire, [&](XDR *x) { return encode_dir(x, &back, ext); })) << len;
            release(&back, ext);
        }
        // The longest name fits a record exactly.
        std::vector<char> buf = (ext ? pack_ext : pack)({{1, 2, std::string(255, 'm')}});
        view_readdir_reply_t r = reply_over(buf);
        Bytes wire = encode([&](XDR *x) { return encode_dir(x, &r, ext); });
        view_readdir_reply_t back;
        std::memset(&back, 0, sizeof back);
        // No spare byte: a 255-byte name packs to 268 bytes, or 316 extended. The decoder must
        // accept a record that fills the buffer and still read on to the end-of-directory flag.
        back.bufsize = uint32_t(buf.size());
        ASSERT_TRUE(decode(wire, [&](XDR *x) { return encode_dir(x, &back, ext); }));
        EXPECT_EQ(back.nbytes, buf.size());
        EXPECT_TRUE(back.eof);
        release(&back, ext);
    }
}

// Records that are malformed in the entry buffer fail the encode.
TEST(ViewDir, EncodeRefusesMalformedRecords)
{
    // One plain record whose stored lengths and given byte count are set separately, so that they
    // can contradict each other.
    struct Case {
        const char *what;
        uint16_t reclen;
        uint16_t namlen;
        uint32_t nbytes;
    };
    // A 5-byte name needs a record of 20 bytes, so 0 and 16 are too short and 16 or 8 given bytes
    // cut it off. The last two rows have matching record lengths, (0 + 16) & ~3 = 16 and (260 +
    // 16) & ~3 = 276, leaving the name length as the sole fault.
    const Case cases[] = {
        {"record length 0", 0, 5, 20},
        {"record length too short", 16, 5, 20},
        {"record past the bytes given", 20, 5, 16},
        {"header cut", 20, 5, 8},
        {"name length 0", 16, 0, 16},
        {"name over 255 bytes", 276, 260, 276},
    };
    for (const Case &c : cases) {
        // 300 bytes exceed the largest length in the table, so reads beyond the given count still
        // stay inside the buffer.
        std::vector<char> buf(300, 'n');
        uint32_t zero = 0;
        std::memcpy(&buf[0], &zero, 4);
        std::memcpy(&buf[4], &zero, 4);
        std::memcpy(&buf[8], &c.reclen, 2);
        std::memcpy(&buf[10], &c.namlen, 2);
        view_readdir_reply_t r = reply_over(buf);
        // Replaces the 300 that reply_over took from the buffer size.
        r.nbytes = c.nbytes;
        // Starts true so that the check below needs the encode to report its failure.
        bool ok = true;
        encode([&](XDR *x) { return xdr_view_readdir_reply_t(x, &r); }, &ok);
        EXPECT_FALSE(ok) << c.what;
    }
    // Extended records carry no length: one that runs past the bytes
    // given, or whose header is cut, fails.
    std::vector<char> ext = pack_ext({{1, 2, "abc"}});
    // The record is 64 bytes. With 60 given, the name at 58 to 60 loses its last byte; with 40,
    // the header, which reaches to 58, is already cut.
    for (uint32_t nbytes : {uint32_t(ext.size() - 4), 40u}) {
        view_readdir_reply_t r = reply_over(ext);
        r.nbytes = nbytes;
        bool ok = true;
        encode([&](XDR *x) { return xdr_view_readdir_ext_reply_t(x, &r); }, &ok);
        EXPECT_FALSE(ok) << nbytes;
    }
}

} // namespace
