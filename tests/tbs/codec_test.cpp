// Shared codecs: golden forms written by hand from the layouts, both stream
// paths, and the refusals of the decoders.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ks/stg.h"
#include "ks/xdrstg.h"
#include "tbs/tbs_xdr.h"
#include "tbs/xdr_golden.h"

using namespace xdr_golden;

namespace {

// Encodes through a storage stream that starts empty, so that no 16- or
// 68-byte inline block is ever offered: the item-by-item path.
template <typename Fn> Bytes encode_itemwise(Fn codec)
{
    // The bytes are copied into out before xdrstg_destroy, because x_base points into storage that
    // belongs to the stream.
    XDR x;
    EXPECT_EQ(xdrstg_create(&x, 0, XDR_ENCODE), 0);
    EXPECT_TRUE(codec(&x));
    Bytes out(x.x_base, x.x_base + XDR_GETPOS(&x));
    xdrstg_destroy(&x);
    return out;
}

// The second word carries the third field above the second: fields 2 and 3 go out as 0x00030002,
// bytes 00 03 00 02. That is the value a little-endian host gets by reading the two 16-bit fields
// as one 32-bit word. The inline and word paths must agree on it, or the bytes would depend on how
// much buffer the stream has to offer.
TEST(TbsXdr, UuidWordsWithHalfSwap)
{
    tbs_uuid_t u = {1, 2, 3, 4, 5, {6, 7, 8, 9, 0x0a, 0x0b}};
    const Bytes golden = {0, 0, 0, 1, 0, 3, 0, 2, 4, 5, 6, 7, 8, 9, 0x0A, 0x0B};
    EXPECT_EQ(encode([&](XDR *x) { return xdr_tbs_uuid_t(x, &u); }), golden) << "inline path";
    EXPECT_EQ(encode_itemwise([&](XDR *x) { return xdr_tbs_uuid_t(x, &u); }), golden) << "word path";
    // The bytes are decoded as tbs_oid_t and compared with a tbs_uuid_t, so the two types have to
    // keep the same 16-byte memory layout.
    tbs_oid_t back;
    ASSERT_TRUE(decode(golden, [&](XDR *x) { return xdr_tbs_oid_t(x, &back); }));
    EXPECT_EQ(std::memcmp(&back, &u, 16), 0);
    // Twelve bytes hold three of the four words, so the decoder runs out of input on the last one.
    Bytes cut(golden.begin(), golden.begin() + 12);
    EXPECT_FALSE(decode(cut, [&](XDR *x) { return xdr_tbs_oid_t(x, &back); }));
}

// A 64-bit size travels as two units with the low word first: 0x100000002 becomes 2, then 1. Each
// SID has a variable length on the wire, here 8 bytes for usid and 16 for gsid, so the offset of
// every later field depends on the SIDs that precede it.
TEST(TbsXdr, StoredAttributesSizeLowWordFirst)
{
    tbs_fstat_db_t db;
    std::memset(&db, 0, sizeof db);
    db.type = 1;
    db.mode = 0644;
    db.nlink = 2;
    db.spare = 0;
    db.usid = CREDUTL_SID_NOBODY;
    credutl_unix_gid_to_sid(7, &db.gsid);
    db.size = 0x100000002ll;
    db.ino = 0x10;
    db.xtime = {5, 6};
    db.atime = {1, 2};
    db.mtime = {3, 4};
    db.ctime = {5, 6};
    const Bytes golden = cat({
        be32(1), be32(0644), be32(2), be32(0),                   // type, mode, nlink, spare
        be32(2), be32(0),                                        // usid: NOBODY
        be32(7), be32(2), {0, 0, 0, 7, 2, 0, 0, 0},               // gsid: UNIX gid 7
        be32(2), be32(1),                                        // size: low word, then high
        be32(0x10),                                              // ino
        be32(5), be32(6), be32(1), be32(2), be32(3), be32(4), be32(5), be32(6),
    });
    EXPECT_EQ(encode([&](XDR *x) { return xdr_tbs_fstat_db_t(x, &db); }), golden);
    tbs_fstat_db_t back;
    // The 0x77 fill makes a field that the decoder skipped visible. The SIDs are compared over
    // their whole size, so bytes that a short SID does not use count as well.
    std::memset(&back, 0x77, sizeof back);
    ASSERT_TRUE(decode(golden, [&](XDR *x) { return xdr_tbs_fstat_db_t(x, &back); }));
    EXPECT_EQ(back.type, 1u);
    EXPECT_EQ(back.mode, 0644u);
    EXPECT_EQ(back.nlink, 2u);
    EXPECT_EQ(back.spare, 0u);
    EXPECT_EQ(std::memcmp(&back.usid, &db.usid, sizeof db.usid), 0);
    EXPECT_EQ(std::memcmp(&back.gsid, &db.gsid, sizeof db.gsid), 0);
    EXPECT_EQ(back.size, 0x100000002ll);
    EXPECT_EQ(back.ino, 0x10u);
    // One compare starting at xtime covers all four times, which works only while they lie next to
    // each other in the struct.
    EXPECT_EQ(std::memcmp(&back.xtime, &db.xtime, 4 * sizeof db.xtime), 0);

    // The size starts at byte 40: four words make 16, usid adds 8 and gsid 16. For -2 the low word
    // is 0xFFFFFFFE and the high word 0xFFFFFFFF, so the sign is carried by the second unit.
    db.size = -2;
    Bytes neg = encode([&](XDR *x) { return xdr_tbs_fstat_db_t(x, &db); });
    EXPECT_EQ(Bytes(neg.begin() + 40, neg.begin() + 48), cat({be32(0xFFFFFFFE), be32(0xFFFFFFFF)}));
    // Each cut falls on a unit boundary, from empty input up to one missing word, so the decoder
    // has to notice a shortage at every field and not just inside one.
    for (size_t cut = 0; cut < golden.size(); cut += 4)
        EXPECT_FALSE(decode(Bytes(golden.begin(), golden.begin() + cut),
                            [&](XDR *x) { return xdr_tbs_fstat_db_t(x, &back); }))
            << cut;
}

TEST(TbsXdr, UnixStyleAttributesBothPaths)
{
    tbs_fstat_t st;
    // The struct is filled as 17 consecutive words, 68 bytes, with the values 1 to 17. A field
    // sent out of memory order, or sent twice, would then show up as a wrong number in the output.
    uint32_t *w = reinterpret_cast<uint32_t *>(&st);
    for (int i = 0; i < 17; i++)
        w[i] = uint32_t(i + 1);
    Bytes golden;
    for (int i = 0; i < 17; i++)
        golden = cat({golden, be32(uint32_t(i + 1))});
    EXPECT_EQ(encode([&](XDR *x) { return xdr_tbs_fstat_t(x, &st); }), golden);
    EXPECT_EQ(encode_itemwise([&](XDR *x) { return xdr_tbs_fstat_t(x, &st); }), golden);
    tbs_fstat_t back;
    ASSERT_TRUE(decode(golden, [&](XDR *x) { return xdr_tbs_fstat_t(x, &back); }));
    EXPECT_EQ(std::memcmp(&back, &st, sizeof st), 0);
}

// A 64-bit value gets a single signed 32-bit unit, so only INT32_MIN to INT32_MAX can be sent. The
// refused cases lie exactly one step outside: 2147483648 and -2147483649. Decoding has to extend
// the sign, or -1 would come back as 4294967295.
TEST(TbsXdr, Int64InOneUnit)
{
    struct Case {
        int64_t v;
        bool ok;
        Bytes wire;
    } cases[] = {
        {-1, true, {0xFF, 0xFF, 0xFF, 0xFF}},
        {INT32_MAX, true, {0x7F, 0xFF, 0xFF, 0xFF}},
        {INT32_MIN, true, {0x80, 0, 0, 0}},
        {1ll << 31, false, {}},
        {-(1ll << 31) - 1, false, {}},
    };
    for (const Case &c : cases) {
        int64_t v = c.v;
        bool ok = false;
        Bytes wire = encode([&](XDR *x) { return korvid_xdr_int64(x, &v); }, &ok);
        EXPECT_EQ(ok, c.ok) << c.v;
        if (c.ok) {
            EXPECT_EQ(wire, c.wire);
            int64_t back = 0;
            ASSERT_TRUE(decode(wire, [&](XDR *x) { return korvid_xdr_int64(x, &back); }));
            EXPECT_EQ(back, c.v) << "sign-extended";
        }
    }
    // The low 32 bits of this time are all zero, so an encoder that merely truncated would send 0
    // and report success. ok starts as true, which means the check passes only if the failure is
    // really reported.
    time_t t = time_t(1) << 32;
    bool ok = true;
    encode([&](XDR *x) { return xdr_time_t(x, &t); }, &ok);
    EXPECT_FALSE(ok);
}

TEST(TbsXdr, BoundedNames)
{
    tbs_name_t name;
    std::string n255(255, 'n');
    // 256 bytes are copied so that the terminator after the 255 characters comes along.
    std::memcpy(name, n255.c_str(), 256);
    Bytes wire = encode([&](XDR *x) { return xdr_tbs_name_t(x, name); });
    // Four bytes of length, 255 characters and one byte of padding; the terminator itself is not
    // counted in the length.
    ASSERT_EQ(wire.size(), 4u + 256u);
    tbs_name_t back;
    ASSERT_TRUE(decode(wire, [&](XDR *x) { return xdr_tbs_name_t(x, back); }));
    EXPECT_EQ(std::string(back), n255);
    // 256 characters would fill the array and leave no room for the terminator, so the length has
    // to be refused before anything is copied.
    Bytes longer = cat({be32(256), Bytes(256, 'n')});
    EXPECT_FALSE(decode(longer, [&](XDR *x) { return xdr_tbs_name_t(x, back); })) << "no overflow of 256 bytes";
    tbs_hostname_t host;
    EXPECT_FALSE(decode(cat({be32(64), Bytes(64, 'h')}), [&](XDR *x) { return xdr_tbs_hostname_t(x, host); }));
    tbs_pname_t pname;
    // A length of 1023 needs one byte of padding, and here that byte is a 'p' too. strlen gives
    // 1023 only if the decoder writes its own terminator and does not rely on the padding being
    // zero.
    EXPECT_TRUE(decode(cat({be32(1023), Bytes(1024, 'p')}), [&](XDR *x) { return xdr_tbs_pname_t(x, pname); }));
    EXPECT_EQ(std::strlen(pname), 1023u);

    xid_t xid = 0xDEADBEEF;
    EXPECT_EQ(encode([&](XDR *x) { return xdr_xid_t(x, &xid); }), be32(0xDEADBEEF));
}

// A name is sent as its distance from the start of the names block, not as text: "a" is at 0 and
// "bc" at 2. The receiver must already hold a names block, and the decoder turns each offset into
// a pointer into that block.
TEST(TbsXdr, DirentArrayOffsetsIntoTheNamesBlock)
{
    char names[] = "a\0bc\0";
    tbs_dirent_t entries[2] = {{1, 2, names}, {3, 4, names + 2}};
    tbs_dirent_t *arr = entries;
    u_int count = 2;
    const Bytes golden = cat({be32(2), be32(1), be32(2), be32(0), be32(3), be32(4), be32(2)});
    EXPECT_EQ(encode([&](XDR *x) { return xdr_tbs_dirent_array(x, &arr, names, sizeof names, &count, 10); }),
              golden);

    // The block differs from the sender's on purpose, since the decoder looks only at offsets.
    // Offset 2 lands on the terminator of "xy", which is an acceptable empty name.
    char block[] = "xy\0zzz\0";
    tbs_dirent_t *out = nullptr;
    u_int n = 0;
    ASSERT_TRUE(decode(golden, [&](XDR *x) { return xdr_tbs_dirent_array(x, &out, block, sizeof block, &n, 10); }));
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(out[0].name, block);
    EXPECT_EQ(out[1].name, block + 2);
    // Freeing reads no stream, so x_op is the only member set. The array is released and out
    // becomes null, while the names stay untouched, as they live in the caller's block.
    XDR fx;
    fx.x_op = XDR_FREE;
    EXPECT_TRUE(xdr_tbs_dirent_array(&fx, &out, block, sizeof block, &n, 10));
    EXPECT_EQ(out, nullptr);

    // An offset equal to the block size, 8, is the first one out of range. In the last case the
    // maximum permits any count, so the refusal has to come from comparing 100000 entries with the
    // four bytes that remain.
    struct Case {
        Bytes wire;
        u_int max;
        const char *why;
    } bad[] = {
        {cat({be32(1), be32(1), be32(2), be32(sizeof block)}), 10, "offset past the block"},
        {cat({be32(1), be32(1), be32(2), be32(0xFFFFFFF0)}), 10, "offset far past the block"},
        {cat({be32(3), be32(1), be32(2), be32(0)}), 2, "count above the maximum"},
        {cat({be32(100000), be32(1)}), 0xFFFFFFFF, "count beyond the input"},
    };
    for (const Case &c : bad) {
        out = nullptr;
        EXPECT_FALSE(decode(c.wire, [&](XDR *x) { return xdr_tbs_dirent_array(x, &out, block, sizeof block, &n, c.max); }))
            << c.why;
        // Releases whatever a refused decode left in out; free also accepts null.
        free(out);
    }
    // A name that runs to the end of the block without a terminator.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    out = nullptr;
    // Offset 1 is inside the four bytes, so the range check alone would let it through; the
    // refusal comes from finding no terminator after b, c and d.
    EXPECT_FALSE(decode(cat({be32(1), be32(1), be32(2), be32(1)}),
                        [&](XDR *x) { return xdr_tbs_dirent_array(x, &out, unterminated, 4, &n, 10); }));
    free(out);
}

// The kind decides which string is sent. For a domain entry the name "x" is replaced by the null
// marker 0xFFFFFFFF, so it is lost on the way and decodes as null.
TEST(TbsXdr, AclIdentitySendsOnlyItsQualifier)
{
    tbs_sid_acl_id_t id = {TBS_ACL_ID_KIND_DOMAIN, const_cast<char *>("CORP"), const_cast<char *>("x"),
                           CREDUTL_SID_NOBODY};
    const Bytes golden = cat({be32(3), be32(4), {'C', 'O', 'R', 'P'}, be32(0xFFFFFFFF), be32(2), be32(0)});
    EXPECT_EQ(encode([&](XDR *x) { return xdr_tbs_sid_acl_id_t(x, &id); }), golden);
    tbs_sid_acl_id_t back;
    std::memset(&back, 0, sizeof back);
    ASSERT_TRUE(decode(golden, [&](XDR *x) { return xdr_tbs_sid_acl_id_t(x, &back); }));
    EXPECT_STREQ(back.domain, "CORP");
    EXPECT_EQ(back.name, nullptr);
    tbs_sid_acl_free_id(&back); // ks heap strings
}

// An ACL of n entries: users with UNIX SIDs and roles with names.
tbs_sid_acl_h_t make_acl(uint32_t n)
{
    // Permissions equal the index, so an entry that lands in the wrong place is detected. User
    // entries leave domain and name unset, and the fragment test expects both to be sent as null,
    // so grown entries have to start out zeroed.
    tbs_sid_acl_h_t acl = nullptr;
    EXPECT_EQ(tbs_sid_acl_create(&acl), 0);
    // Growing may move the array, so the returned pointer has to replace the old one.
    acl->info->entries = tbs_acl_entries_grow(acl->info->entries, n);
    for (uint32_t i = 0; i < n; i++) {
        tbs_acl_cooked_ent_t &e = acl->info->entries[i];
        if (i % 2 == 0) {
            e.id.kind = TBS_ACL_ID_KIND_USER;
            credutl_unix_uid_to_sid(int32_t(1000 + i), &e.id.sid);
        } else {
            e.id.kind = TBS_ACL_ID_KIND_ROLE;
            e.id.name = stg_strdup(("role" + std::to_string(i)).c_str());
            e.id.sid = CREDUTL_SID_NOBODY;
        }
        e.permissions = i;
    }
    acl->info->count = n;
    return acl;
}

// The encoder advances the cursor itself: 50, 100, then 0 to say that the list is finished. Every
// fragment repeats the total of 120, next to its own count of 50, 50 or 20.
TEST(TbsXdr, AclFragmentsOf50)
{
    tbs_sid_acl_h_t acl = make_acl(120);
    u_int cursor = 0;
    std::vector<Bytes> fragments;
    std::vector<u_int> cursors;
    for (int i = 0; i < 3; i++) {
        fragments.push_back(encode([&](XDR *x) { return xdr_tbs_sid_acl_fragment_t(x, &cursor, &acl); }, nullptr, 1 << 16));
        cursors.push_back(cursor);
    }
    EXPECT_EQ(cursors, (std::vector<u_int>{50, 100, 0}));
    const u_int counts[3] = {50, 50, 20};
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Bytes(fragments[i].begin(), fragments[i].begin() + 12), cat({be32(0), be32(counts[i]), be32(120)}))
            << "not-null flag, n, total";
    // The first entry of the third fragment is entry 100, a user.
    EXPECT_EQ(Bytes(fragments[2].begin() + 12, fragments[2].begin() + 24), cat({be32(1), be32(0xFFFFFFFF), be32(0xFFFFFFFF)}));

    tbs_sid_acl_h_t back = nullptr;
    u_int dcursor = 0;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(decode(fragments[i], [&](XDR *x) { return xdr_tbs_sid_acl_fragment_t(x, &dcursor, &back); })) << i;
        // When decoding, the caller advances the cursor, so that the fragments are appended at 0,
        // 50 and 100.
        dcursor += counts[i];
    }
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->info->count, 120u);
    for (uint32_t i = 0; i < 120; i++) {
        const tbs_acl_cooked_ent_t &a = acl->info->entries[i], &b = back->info->entries[i];
        EXPECT_EQ(a.id.kind, b.id.kind);
        EXPECT_EQ(a.permissions, b.permissions);
        EXPECT_TRUE(credutl_sid_eq(&a.id.sid, &b.id.sid));
        if (a.id.name) {
            EXPECT_STREQ(a.id.name, b.id.name);
        }
    }
    tbs_sid_acl_free(&back);
    EXPECT_EQ(back, nullptr);

    // The whole list in one piece.
    Bytes whole = encode([&](XDR *x) { return xdr_tbs_sid_acl_h_t(x, &acl); }, nullptr, 1 << 16);
    // The unfragmented form has a flag and one count but no separate total, and the limit of 50
    // does not apply to it.
    EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 8), cat({be32(0), be32(120)}));
    ASSERT_TRUE(decode(whole, [&](XDR *x) { return xdr_tbs_sid_acl_h_t(x, &back); }));
    EXPECT_EQ(back->info->count, 120u);
    tbs_sid_acl_free(&back);
    tbs_sid_acl_free(&acl);

    // A null list is the flag 1 and nothing else, four bytes in either form.
    tbs_sid_acl_h_t none = nullptr;
    cursor = 0;
    EXPECT_EQ(encode([&](XDR *x) { return xdr_tbs_sid_acl_fragment_t(x, &cursor, &none); }), be32(1));
    EXPECT_EQ(encode([&](XDR *x) { return xdr_tbs_sid_acl_h_t(x, &none); }), be32(1));
}

TEST(TbsXdr, AclFragmentDecodeRefusals)
{
    const Bytes entry = cat({be32(4), be32(0xFFFFFFFF), be32(0xFFFFFFFF), be32(2), be32(0), be32(7)});
    // n and total are what the header claims, and entries is how many really follow, so the two
    // can be made to disagree.
    auto fragment = [&](u_int n, u_int total, u_int entries) {
        Bytes b = cat({be32(0), be32(n), be32(total)});
        for (u_int i = 0; i < entries; i++)
            b = cat({b, entry});
        return b;
    };
    // Each case breaks one rule. For the third, 8 + 5 = 13 exceeds 10. In the last, the numbers
    // are consistent, 2 + 2 = 4, but there is no list to append to.
    struct Case {
        Bytes wire;
        u_int cursor;
        const char *why;
    } cases[] = {
        {fragment(51, 100, 51), 0, "more than 50 in one fragment"},
        {fragment(3, 2, 3), 0, "n above the total"},
        {fragment(5, 10, 5), 8, "cursor + n above the total"},
        {fragment(1, 0x7FFFFFFF, 1), 0, "total beyond any list accepted"},
        {fragment(3, 3, 2), 0, "entries cut short"},
        {fragment(2, 4, 2), 2, "a continuation without a list"},
    };
    for (const Case &c : cases) {
        tbs_sid_acl_h_t acl = nullptr;
        u_int cursor = c.cursor;
        EXPECT_FALSE(decode(c.wire, [&](XDR *x) { return xdr_tbs_sid_acl_fragment_t(x, &cursor, &acl); })) << c.why;
        EXPECT_EQ(acl, nullptr) << c.why;
    }

    // A continuation that fails keeps what the list held.
    tbs_sid_acl_h_t acl = nullptr;
    // The first fragment leaves a list of 2 out of 4. The second claims two entries and brings
    // one, so the decode fails, and the count must still be 2 with the earlier entries intact.
    u_int cursor = 0;
    ASSERT_TRUE(decode(fragment(2, 4, 2), [&](XDR *x) { return xdr_tbs_sid_acl_fragment_t(x, &cursor, &acl); }));
    cursor = 2;
    EXPECT_FALSE(decode(fragment(2, 4, 1), [&](XDR *x) { return xdr_tbs_sid_acl_fragment_t(x, &cursor, &acl); }));
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->info->count, 2u);
    EXPECT_EQ(acl->info->entries[1].permissions, 7u);
    // The codec for whole lists also releases a list that was built from fragments.
    xdr_ez_free(&acl, reinterpret_cast<xdrproc_t>(xdr_tbs_sid_acl_h_t), nullptr);
    EXPECT_EQ(acl, nullptr);
}

} // namespace
