/*
 * Checks that configuration records survive encoding, compression and copying unchanged, and that
 * unusable input gives an error status. A Fixture holds one sample record and expected() spells
 * out the same record's bytes by hand, so a change to one needs the matching change to the other.
 * The tests either compare encoded bytes with that text or decode it and compare fields through
 * expect_equal. A single file size decides whether the whole record is written as version 5 or 6.
 * The compressed form wraps those bytes and carries a format number of its own.
 */
#include "ks/base_capture.h"
#include "ks/compress.h"
#include "ks/imsg.h"
#include "ks/stg.h"
#include "tbs/tbs_cr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- a record with one element in most lists ----

struct Fixture {
    // The record points at members of its own Fixture, so copying or moving a Fixture would leave
    // the copy pointing into the original. The strings are literals, so the release functions for
    // records must not be called on cr.
    tbs_cr_pair_t pair{const_cast<char *>("n"), nullptr, 9};
    tbs_cr_fs_predef_t file{const_cast<char *>("/f"), const_cast<char *>("id"), 0x1234, 1, 2, 1000, 4, 10, -1};
    tbs_cr_mfs_obj_desc_t obj{};
    tbs_cr_tagged_t tag{const_cast<char *>("t"), 0xAB};
    tbs_cr_pair_t *pairs[1] = {&pair};
    tbs_cr_fs_predef_t *files[1] = {&file};
    tbs_cr_mfs_obj_desc_t *objs[1] = {&obj};
    tbs_cr_tagged_t *tags[1] = {&tag};
    char *strings1[1] = {const_cast<char *>("p")};
    // Zeroing leaves uuid2, hdr_string6, the second string list and the object pairs empty, and
    // expected() writes them as zeros, a null string and zero counts.
    tbs_cr_t cr{};
    Fixture()
    {
        obj.time = 5;
        obj.half1 = 6;
        // The top bit of a 16-bit value: it must go out as 0x00008000, without sign extension.
        obj.result_obj_flags = 0x8000;
        obj.byte1 = 7;
        obj.byte2 = 8;
        obj.half2 = 9;
        obj.pname = const_cast<char *>("/v");
        cr.hdr_value = 7;
        cr.hdr_word1 = 0x11;
        cr.hdr_word2 = 0x22;
        // The five strings cover a null, an empty one, a length that needs no padding ("bcde") and
        // lengths that need three bytes of it.
        const char *hs[5] = {"a", nullptr, "", "bcde", "x"};
        for (int i = 0; i < 5; ++i)
            cr.hdr_strings[i] = const_cast<char *>(hs[i]);
        cr.uuid1 = {0x01020304, 0x0506, 0x0708, 0x09, 0x0a, {0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};
        cr.time = {100, 200};
        cr.hdr_string7 = const_cast<char *>("s7");
        cr.hdr_word3 = 3;
        cr.strings1_count = 1;
        cr.strings1 = strings1;
        cr.pairs_count = 1;
        cr.pairs = pairs;
        cr.non_lyra_count = 1;
        cr.non_lyra = files;
        cr.lyra_objs_count = 1;
        cr.lyra_objs = objs;
        cr.tagged_count = 1;
        cr.tagged = tags;
    }
};

// ---- expected bytes written from the layout ----

struct Wire {
    std::string b;
    Wire &w(uint32_t v)
    {
        // Bytes are taken from the highest down, so the result is big-endian on any host.
        for (int i = 3; i >= 0; --i)
            b += static_cast<char>((v >> (8 * i)) & 0xff);
        return *this;
    }
    Wire &s(const char *t)
    {
        // A null string is a length of 0xFFFFFFFF with no bytes after it, which keeps it apart
        // from an empty string, whose length is 0.
        if (!t)
            return w(0xFFFFFFFFu);
        size_t n = std::strlen(t);
        w(static_cast<uint32_t>(n));
        b.append(t, n);
        // Pads to a multiple of four: 1 character gets 3 zero bytes. The outer remainder turns 4
        // into 0, so "bcde" and "" get none.
        b.append((4 - n % 4) % 4, '\0');
        return *this;
    }
    Wire &zero_oid() { return w(0).w(0).w(0).w(0); }
};

// The two versions differ in just two places, the leading version word and the file size. Version
// 6 sends the size high unit first, the reverse of the stored file attributes, so 3 GiB becomes 0
// and 0xC0000000.
std::string expected(bool wide)
{
    Wire x;
    x.w(wide ? 6 : 5).w(7).w(0x11).w(0x22);
    x.s("a").s(nullptr).s("").s("bcde").s("x");
    x.w(0x01020304).w(0x07080506).w(0x090a0b0c).w(0x0d0e0f10); // uuid1: time_hi before time_mid
    x.zero_oid();                                               // uuid2
    x.s(nullptr).w(100).w(200).s("s7").w(3);
    x.w(1).s("p");                                              // string list 1
    x.w(1).s("n").s(nullptr).w(9);                              // pair list
    x.w(1).s("/f").s("id").w(0x1234).w(1).w(2);                 // non-lyra file
    if (wide)
        x.w(0).w(0xC0000000u);                                  // size: two units, high first
    else
        x.w(1000);                                              // size: one unit
    x.w(4).w(10).w(0xFFFFFFFFu);
    x.w(0);                                                     // string list 2
    x.w(0);                                                     // object pairs
    x.w(1).zero_oid().w(5).zero_oid().w(6).w(0x8000).w(7).w(8).w(9).zero_oid().s("/v");
    x.w(1).s("t").w(0xAB);                                      // tagged strings
    return x.b;
}

std::string encode(tbs_cr_t *cr, bool *ok)
{
    // A record that needs more than 4096 bytes would fail to encode here. Success is reported
    // through ok, and after a failure the string holds only what was written up to that point.
    std::vector<char> buf(4096);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    *ok = xdr_tbs_cr_t(&x, cr);
    return std::string(buf.data(), XDR_GETPOS(&x));
}

bool streq(const char *a, const char *b)
{
    // If either pointer is null they are equal only when both are, so null never matches "".
    return (!a || !b) ? a == b : std::strcmp(a, b) == 0;
}

bool oideq(const tbs_oid_t &a, const tbs_oid_t &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Field-by-field equality, null strings apart from empty ones.
void expect_equal(const tbs_cr_t &a, const tbs_cr_t &b)
{
    // format_version is not compared: a decoded record holds the version it was read with, while a
    // Fixture that was never encoded still holds 0.
    EXPECT_EQ(a.hdr_value, b.hdr_value);
    EXPECT_EQ(a.hdr_word1, b.hdr_word1);
    EXPECT_EQ(a.hdr_word2, b.hdr_word2);
    EXPECT_EQ(a.hdr_word3, b.hdr_word3);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(streq(a.hdr_strings[i], b.hdr_strings[i])) << i;
    EXPECT_EQ(std::memcmp(&a.uuid1, &b.uuid1, sizeof a.uuid1), 0);
    EXPECT_EQ(std::memcmp(&a.uuid2, &b.uuid2, sizeof a.uuid2), 0);
    EXPECT_TRUE(streq(a.hdr_string6, b.hdr_string6));
    EXPECT_TRUE(streq(a.hdr_string7, b.hdr_string7));
    EXPECT_EQ(a.time.tv_sec, b.time.tv_sec);
    EXPECT_EQ(a.time.tv_usec, b.time.tv_usec);
    // The counts are asserted before the loops, so that a shorter list in b is not read past its
    // end. A failed assertion leaves only this function, and the calling test goes on.
    ASSERT_EQ(a.strings1_count, b.strings1_count);
    for (u_int i = 0; i < a.strings1_count; ++i)
        EXPECT_TRUE(streq(a.strings1[i], b.strings1[i]));
    ASSERT_EQ(a.strings2_count, b.strings2_count);
    for (u_int i = 0; i < a.strings2_count; ++i)
        EXPECT_TRUE(streq(a.strings2[i], b.strings2[i]));
    ASSERT_EQ(a.pairs_count, b.pairs_count);
    for (u_int i = 0; i < a.pairs_count; ++i) {
        EXPECT_TRUE(streq(a.pairs[i]->name, b.pairs[i]->name));
        EXPECT_TRUE(streq(a.pairs[i]->value, b.pairs[i]->value));
        EXPECT_EQ(a.pairs[i]->word, b.pairs[i]->word);
    }
    ASSERT_EQ(a.non_lyra_count, b.non_lyra_count);
    for (u_int i = 0; i < a.non_lyra_count; ++i) {
        const tbs_cr_fs_predef_t &f = *a.non_lyra[i], &g = *b.non_lyra[i];
        EXPECT_TRUE(streq(f.pname, g.pname) && streq(f.ident, g.ident));
        EXPECT_EQ(f.result_obj_flags, g.result_obj_flags);
        EXPECT_EQ(f.byte1, g.byte1);
        EXPECT_EQ(f.byte2, g.byte2);
        EXPECT_EQ(f.size, g.size);
        EXPECT_EQ(f.word, g.word);
        EXPECT_EQ(f.time1, g.time1);
        EXPECT_EQ(f.time2, g.time2);
    }
    ASSERT_EQ(a.obj_pairs_count, b.obj_pairs_count);
    for (u_int i = 0; i < a.obj_pairs_count; ++i) {
        EXPECT_TRUE(streq(a.obj_pairs[i]->name, b.obj_pairs[i]->name));
        EXPECT_TRUE(oideq(a.obj_pairs[i]->oid1, b.obj_pairs[i]->oid1));
        EXPECT_TRUE(oideq(a.obj_pairs[i]->oid2, b.obj_pairs[i]->oid2));
    }
    ASSERT_EQ(a.lyra_objs_count, b.lyra_objs_count);
    for (u_int i = 0; i < a.lyra_objs_count; ++i) {
        const tbs_cr_mfs_obj_desc_t &d = *a.lyra_objs[i], &e = *b.lyra_objs[i];
        EXPECT_TRUE(oideq(d.oid, e.oid) && oideq(d.ver_oid, e.ver_oid) && oideq(d.elem_oid, e.elem_oid));
        EXPECT_EQ(d.time, e.time);
        EXPECT_EQ(d.half1, e.half1);
        EXPECT_EQ(d.half2, e.half2);
        EXPECT_EQ(d.result_obj_flags, e.result_obj_flags);
        EXPECT_EQ(d.byte1, e.byte1);
        EXPECT_EQ(d.byte2, e.byte2);
        EXPECT_TRUE(streq(d.pname, e.pname));
    }
    ASSERT_EQ(a.tagged_count, b.tagged_count);
    for (u_int i = 0; i < a.tagged_count; ++i) {
        EXPECT_TRUE(streq(a.tagged[i]->text, b.tagged[i]->text));
        EXPECT_EQ(a.tagged[i]->tag, b.tagged[i]->tag);
    }
}

using Quiet = ks_base_test::Capture;

TEST(ConfigRecord, GoldenBytesInBothFormats)
{
    Fixture f;
    bool ok;
    EXPECT_EQ(tbs_cr_get_fmt_vers(&f.cr), 5);
    EXPECT_EQ(encode(&f.cr, &ok), expected(false));
    EXPECT_TRUE(ok);
    // Encoding also stores the version it chose in the record.
    EXPECT_EQ(f.cr.format_version, 5);
    // One file of 3 GiB makes the whole record format 6.
    f.file.size = 0xC0000000LL;
    EXPECT_EQ(tbs_cr_get_fmt_vers(&f.cr), 6);
    EXPECT_EQ(encode(&f.cr, &ok), expected(true));
    EXPECT_TRUE(ok);
    // Version 5 takes sizes from 0 to 0x7FFFFFFF. A negative size does not fit there either, so -1
    // selects version 6.
    f.file.size = -1;
    EXPECT_EQ(tbs_cr_get_fmt_vers(&f.cr), 6);
    f.file.size = 0x7FFFFFFF;
    EXPECT_EQ(tbs_cr_get_fmt_vers(&f.cr), 5);
}

TEST(ConfigRecord, DecodeAcceptsFormatsFiveAndSixOnly)
{
    for (bool wide : {false, true}) {
        std::string wire = expected(wide);
        Fixture f;
        if (wide)
            f.file.size = 0xC0000000LL;
        tbs_cr_t back{};
        XDR x;
        xdrmem_create(&x, &wire[0], static_cast<u_int>(wire.size()), XDR_DECODE);
        ASSERT_TRUE(xdr_tbs_cr_t(&x, &back));
        EXPECT_EQ(back.format_version, wide ? 6 : 5);
        expect_equal(back, f.cr);
        tbs_cr_free_cr_xdr(&back);
    }
    std::string four = expected(false);
    // Byte 3 is the low byte of the big-endian version word, so this turns 5 into 4 and leaves the
    // rest intact.
    four[3] = 4;
    tbs_cr_t back{};
    XDR x;
    xdrmem_create(&x, &four[0], static_cast<u_int>(four.size()), XDR_DECODE);
    EXPECT_FALSE(xdr_tbs_cr_t(&x, &back));
    // A failed decode may leave part of a record behind, so it is released like a complete one.
    // This relies on back having been zeroed beforehand.
    tbs_cr_free_cr_xdr(&back);
    // The support check accepts 4 although xdr_tbs_cr_t has just refused it, so a positive answer
    // here does not mean that the record can be decoded.
    for (int fmt : {4, 5, 6})
        EXPECT_EQ(tbs_cr_is_supported_fmt(&fmt), 1) << fmt;
    for (int fmt : {0, 3, 7, 1})
        EXPECT_EQ(tbs_cr_is_supported_fmt(&fmt), 0) << fmt;
    // Every truncation of a good encoding fails cleanly.
    std::string wire = expected(true);
    // Steps of three bytes place the cuts both on unit boundaries and inside units.
    for (size_t cut = 0; cut < wire.size(); cut += 3) {
        tbs_cr_t part{};
        XDR y;
        xdrmem_create(&y, &wire[0], static_cast<u_int>(cut), XDR_DECODE);
        EXPECT_FALSE(xdr_tbs_cr_t(&y, &part)) << cut;
        tbs_cr_free_cr_xdr(&part);
    }
}

TEST(ConfigRecord, CompressedFormRoundTripsExactly)
{
    for (bool wide : {false, true}) {
        Fixture f;
        if (wide)
            f.file.size = 0xC0000000LL;
        _tbs_cr_compressed_t *z = nullptr;
        ASSERT_EQ(tbs_cr_to_compressed(&f.cr, &z), 0);
        ASSERT_NE(z, nullptr);
        // This number belongs to the compressed wrapper and stays 1 whether the record inside is
        // version 5 or 6.
        EXPECT_EQ(z->format_version, 1u);
        // The stored bytes are the coder's output over the encoding.
        size_t n = 0;
        void *raw = compress_uncompress(z->length, z->data, &n);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(std::string(static_cast<char *>(raw), n), expected(wide));
        stg_free(raw);

        // Unlike in the direct decode above, back is not zeroed here, so tbs_cr_compressed_to_cr
        // has to set every field itself.
        tbs_cr_t back;
        ASSERT_EQ(tbs_cr_compressed_to_cr(z, &back), 0);
        expect_equal(back, f.cr);
        EXPECT_EQ(back.hdr_strings[1], nullptr);
        ASSERT_NE(back.hdr_strings[2], nullptr);
        EXPECT_STREQ(back.hdr_strings[2], "");
        tbs_cr_free_cr_xdr(&back);

        _tbs_cr_compressed_t *copy = nullptr;
        ASSERT_EQ(tbs_cr_vx_to_cr_compressed(z, &copy), 0);
        ASSERT_EQ(copy->length, z->length);
        // The copy must have its own data block, because both objects are released separately
        // below.
        EXPECT_NE(copy->data, z->data);
        EXPECT_EQ(std::memcmp(copy->data, z->data, z->length), 0);
        tbs_cr_free_compressed_stg(copy);
        tbs_cr_free_compressed_stg(z);
    }
}

TEST(ConfigRecord, StoredDataOfAnotherFormatIsRefused)
{
    Fixture f;
    _tbs_cr_compressed_t *z = nullptr;
    ASSERT_EQ(tbs_cr_to_compressed(&f.cr, &z), 0);
    z->format_version = 2;
    // The capture has to exist before the failing call, as the message is read back from it.
    Quiet q;
    tbs_cr_t back;
    EXPECT_EQ(tbs_cr_compressed_to_cr(z, &back), 1001);
    EXPECT_NE(q.text().find("Expected configuration record format 1, found 2."), std::string::npos) << q.text();
    // The bogus non-null value shows that the function itself clears the result when it fails; it
    // must never be dereferenced or freed.
    _tbs_cr_compressed_t *copy = reinterpret_cast<_tbs_cr_compressed_t *>(1);
    EXPECT_EQ(tbs_cr_vx_to_cr_compressed(z, &copy), 1001);
    EXPECT_EQ(copy, nullptr);
    z->format_version = 1;
    // Corrupt or cut compressed bytes give 1001 as well.
    z->data[0] = 2;
    EXPECT_EQ(tbs_cr_compressed_to_cr(z, &back), 1001);
    // Each kind of damage is undone before the next one, so every refusal has a single cause.
    z->data[0] = 1;
    uint32_t len = z->length;
    z->length = len / 2;
    EXPECT_EQ(tbs_cr_compressed_to_cr(z, &back), 1001);
    z->length = len;
    tbs_cr_free_compressed_stg(z);
    // A well-compressed but truncated encoding fails to decode.
    std::string wire = expected(false).substr(0, 40);
    // The first 40 bytes end exactly after "bcde": 16 for the leading words, then 8, 4, 4 and 8
    // for the strings. Decompression succeeds, so the 1001 comes from the record decoder missing
    // the fifth string.
    size_t n;
    void *c = compress_compress(wire.size(), wire.data(), &n);
    // cut is a local variable around the heap block c, so only c is released, with stg_free.
    _tbs_cr_compressed_t cut{1, static_cast<uint32_t>(n), static_cast<unsigned char *>(c)};
    EXPECT_EQ(tbs_cr_compressed_to_cr(&cut, &back), 1001);
    stg_free(c);
}

// These 64-bit fields get one signed unit in both versions; unlike the file size, they have no
// wide form to fall back on. Each Fixture spoils one field, so the failures do not hide each
// other.
TEST(ConfigRecord, ValuesOutsideThirtyTwoBitsFailToEncode)
{
    Quiet q;
    _tbs_cr_compressed_t *z = nullptr;
    Fixture a;
    a.cr.hdr_value = 1LL << 31;
    EXPECT_EQ(tbs_cr_to_compressed(&a.cr, &z), 1001);
    EXPECT_EQ(z, nullptr);
    Fixture b;
    b.file.time1 = -(1LL << 31) - 1;
    EXPECT_EQ(tbs_cr_to_compressed(&b.cr, &z), 1001);
    Fixture c;
    c.obj.time = 1LL << 40;
    EXPECT_EQ(tbs_cr_to_compressed(&c.cr, &z), 1001);
}

TEST(ConfigRecord, CopiesAreDeepAndReleasable)
{
    Fixture f;
    stg_area_t area = stg_create_area(1024);
    tbs_cr_t a;
    ASSERT_EQ(tbs_cr_copy_cr(&f.cr, area, &a), 0);
    expect_equal(a, f.cr);
    EXPECT_NE(a.hdr_strings[0], f.cr.hdr_strings[0]);
    EXPECT_NE(a.non_lyra[0], f.cr.non_lyra[0]);
    EXPECT_NE(a.lyra_objs[0]->pname, f.obj.pname);
    EXPECT_EQ(a.hdr_strings[1], nullptr);
    // Deleting the area releases the whole copy at once, so a must not be used or freed after
    // this.
    stg_delete_area(&area);

    tbs_cr_t h;
    ASSERT_EQ(tbs_cr_copy_cr(&f.cr, STG_AREA_HEAP, &h), 0);
    expect_equal(h, f.cr);
    // A heap copy is released piece by piece, and the record is left with null lists and zero
    // counts.
    tbs_cr_free_cr_stg(&h);
    EXPECT_EQ(h.pairs, nullptr);
    EXPECT_EQ(h.pairs_count, 0u);
}

// Flags wider than 16 bits (possible in a stored format-6 record) make the
// record impossible to encode: the encoding fails with a status and the
// process goes on.
TEST(ConfigRecord, WideFlagsFailTheEncoding)
{
    // 0x10000 is the first value that needs 17 bits. One Fixture has it in the file and the other
    // in the object, since both flag fields have to be checked; -1 means that neither version
    // fits.
    Fixture f;
    f.file.result_obj_flags = 0x10000;
    Fixture g;
    g.obj.result_obj_flags = 0x10000;
    for (Fixture *x : {&f, &g}) {
        EXPECT_EQ(tbs_cr_get_fmt_vers(&x->cr), -1);
        _tbs_cr_compressed_t *z = nullptr;
        EXPECT_NE(tbs_cr_to_compressed(&x->cr, &z), 0);
        EXPECT_EQ(z, nullptr);
    }
}

} // namespace
