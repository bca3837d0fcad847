// XDR of the ks library's types: golden forms written from the layouts, and
// the decoders' refusals.
#include <arpa/inet.h>
#include <cstring>

#include <gtest/gtest.h>

#include "ks/ks_xdr.h"
#include "ks/xdr_ez.h"
#include "tbs/xdr_golden.h"

using namespace xdr_golden;

namespace {

// The high word goes first: 2^32 is sent as 1 then 0, and -2 as 0xFFFFFFFF then 0xFFFFFFFE.
TEST(KsXdr, SixtyFourBitFormsHighWordFirst)
{
    ks_int64_t minus_two = -2;
    EXPECT_EQ(encode([&](XDR *x) { return xdr_ks_int64_t(x, &minus_two); }),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
    ks_uint64_t two_32 = 1ull << 32;
    EXPECT_EQ(encode([&](XDR *x) { return xdr_ks_uint64_t(x, &two_32); }), (Bytes{0, 0, 0, 1, 0, 0, 0, 0}));

    ks_int64_t back = 0;
    ASSERT_TRUE(decode({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
                       [&](XDR *x) { return xdr_ks_int64_t(x, &back); }));
    EXPECT_EQ(back, -2);
    ks_uint64_t uback = 0;
    // The two halves differ and the top bit is set, so swapped words or a sign extension would
    // show up.
    ASSERT_TRUE(decode({0x80, 0, 0, 1, 0, 0, 0, 2}, [&](XDR *x) { return xdr_ks_uint64_t(x, &uback); }));
    EXPECT_EQ(uback, 0x8000000100000002ull);
}

// Seconds and microseconds take one 32-bit word each, and a negative second must come back
// negative.
TEST(KsXdr, TimevalIsTwoSignedWords)
{
    ks_timeval_t tv = {-1, 999999};
    Bytes wire = encode([&](XDR *x) { return xdr_timeval(x, &tv); });
    EXPECT_EQ(wire, cat({be32(0xFFFFFFFF), be32(999999)}));
    ks_timeval_t back = {0, 0};
    ASSERT_TRUE(decode(wire, [&](XDR *x) { return xdr_timeval(x, &back); }));
    EXPECT_EQ(back.tv_sec, -1);
    EXPECT_EQ(back.tv_usec, 999999);
}

// The wire form is a length word, a kind word, then length - 2 data bytes padded to a multiple of
// four. The length thus counts two bytes besides the data, and 2 means an identity with no data.
TEST(KsXdr, SidGoldenForms)
{
    EXPECT_EQ(encode([&](XDR *x) { return xdr_credutl_sid_t(x, const_cast<credutl_sid_t *>(&CREDUTL_SID_NOBODY)); }),
              (Bytes{0, 0, 0, 2, 0, 0, 0, 0}));

    credutl_sid_t uid;
    credutl_unix_uid_to_sid(1003, &uid);
    Bytes wire = encode([&](XDR *x) { return xdr_credutl_sid_t(x, &uid); });
    // Length 7 means five data bytes: 1003 as 00 00 03 EB, then 01, then three bytes of padding.
    // The kind is 2.
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0x03, 0xEB, 0x01, 0, 0, 0}));
    credutl_sid_t back;
    // Filled with a non-zero pattern so that the whole-record comparison fails if the decoder
    // leaves bytes past the length untouched.
    std::memset(&back, 0x5A, sizeof back);
    ASSERT_TRUE(decode(wire, [&](XDR *x) { return xdr_credutl_sid_t(x, &back); }));
    EXPECT_EQ(std::memcmp(&back, &uid, sizeof uid), 0) << "decode zeroes the bytes past the length";

    // Length 0: no identity, a zeroed record.
    ASSERT_TRUE(decode(be32(0), [&](XDR *x) { return xdr_credutl_sid_t(x, &back); }));
    EXPECT_EQ(back.length, 0);
    EXPECT_EQ(back.type, 0);
}

// Lengths are checked in both directions. A length of 1 is too short for the two bytes it always
// counts, 35 is too long, and 10 promises eight data bytes where the input holds four.
TEST(KsXdr, SidRefusesBadLengthsAndKinds)
{
    credutl_sid_t bad;
    std::memset(&bad, 0, sizeof bad);
    bad.length = 35;
    bool ok = true;
    encode([&](XDR *x) { return xdr_credutl_sid_t(x, &bad); }, &ok);
    EXPECT_FALSE(ok);
    struct Case {
        Bytes wire;
        const char *why;
    } cases[] = {
        {cat({be32(35), be32(3)}), "length 35"},
        {cat({be32(1), be32(3)}), "length 1"},
        {cat({be32(0xFFFFFFFF), be32(3)}), "negative length"},
        {cat({be32(3), be32(256), be32(0)}), "kind beyond a byte"},
        {cat({be32(10), be32(3), be32(0)}), "data truncated"},
    };
    for (const Case &c : cases) {
        credutl_sid_t s;
        EXPECT_FALSE(decode(c.wire, [&](XDR *x) { return xdr_credutl_sid_t(x, &s); })) << c.why;
    }
}

TEST(KsXdr, CredentialCounts)
{
    // 32 group ids travel whatever the count; a count outside 0..32 is refused.
    credutl_credentials_t cred;
    std::memset(&cred, 0, sizeof cred);
    cred.uid = 5;
    cred.gid = 6;
    cred.ngroups = 1;
    cred.groups[0] = 7;
    Bytes wire = encode([&](XDR *x) { return xdr_credutl_credentials_t(x, &cred); });
    // Three words for the ids and the count, plus 32 group words, make 140 bytes even with one
    // group in use.
    ASSERT_EQ(wire.size(), 4u * (3 + 32));
    credutl_credentials_t back;
    ASSERT_TRUE(decode(wire, [&](XDR *x) { return xdr_credutl_credentials_t(x, &back); }));
    EXPECT_EQ(back.groups[0], 7);
    for (uint32_t count : {33u, 0xFFFFFFFFu}) {
        Bytes evil = wire;
        Bytes c = be32(count);
        // Byte 8 is the third word, the group count. The rest of the message stays valid, so the
        // count alone must cause the refusal; 0xFFFFFFFF is -1 when read as signed.
        std::copy(c.begin(), c.end(), evil.begin() + 8);
        EXPECT_FALSE(decode(evil, [&](XDR *x) { return xdr_credutl_credentials_t(x, &back); })) << count;
    }

    credutl_sid_credentials_t sc;
    std::memset(&sc, 0, sizeof sc);
    sc.user = CREDUTL_SID_NOBODY;
    sc.group = CREDUTL_SID_DONTCARE;
    sc.ngroups = 33;
    bool ok = true;
    encode([&](XDR *x) { return xdr_credutl_sid_credentials_t(x, &sc); }, &ok);
    EXPECT_FALSE(ok) << "33 groups do not fit the record";
    // Reads as user (length 2, kind 0), group (length 2, kind 1), then the count 33.
    Bytes over = cat({be32(2), be32(0), be32(2), be32(1), be32(33)});
    EXPECT_FALSE(decode(over, [&](XDR *x) { return xdr_credutl_sid_credentials_t(x, &sc); }));
}

// Unlike the fixed record above, the group list here is a separate array that decoding allocates,
// so the result has to be released with credutl_free_whole_credentials.
TEST(KsXdr, WholeCredentialsRoundTripAndBoundedDecode)
{
    credutl_sid_t groups[3];
    for (int i = 0; i < 3; i++)
        credutl_unix_gid_to_sid(100 + i, &groups[i]);
    credutl_whole_credentials_t w = {CREDUTL_SID_NOBODY, CREDUTL_SID_DONTCARE, 3, groups};
    Bytes wire = encode([&](XDR *x) { return xdr_credutl_whole_credentials_t(x, &w); });
    credutl_whole_credentials_t back;
    // Zeroed first so that the decoder does not find a stray group pointer in the record.
    std::memset(&back, 0, sizeof back);
    ASSERT_TRUE(decode(wire, [&](XDR *x) { return xdr_credutl_whole_credentials_t(x, &back); }));
    EXPECT_EQ(credutl_compare_whole_credentials(&w, &back), 1);
    credutl_free_whole_credentials(&back);

    // A count far beyond the input fails before allocating.
    Bytes huge = cat({be32(2), be32(0), be32(2), be32(1), be32(0x7FFFFFFF)});
    EXPECT_FALSE(decode(huge, [&](XDR *x) { return xdr_credutl_whole_credentials_t(x, &back); }));
    // A refused decode must leave the record in a state that can still be freed.
    credutl_free_whole_credentials(&back);
}

// The two record kinds treat null differently. The fixed one sends a null group as length 0 and
// gets back an empty string, while the whole one sends 0xFFFFFFFF and gets back null.
TEST(KsXdr, StringCredentialsSendNullAsEmpty)
{
    credutl_string_credentials_t sc;
    std::memset(&sc, 0, sizeof sc);
    sc.user = const_cast<char *>("alice");
    sc.ngroups = 1;
    sc.groups[0] = const_cast<char *>("g");
    Bytes wire = encode([&](XDR *x) { return xdr_credutl_string_credentials_t(x, &sc); });
    // Just the one group in use is sent after the count, unlike the numeric credentials with their
    // 32 fixed entries.
    EXPECT_EQ(wire, cat({be32(5), {'a', 'l', 'i', 'c', 'e', 0, 0, 0}, be32(0), be32(1), be32(1), {'g', 0, 0, 0}}));
    credutl_string_credentials_t back;
    ASSERT_TRUE(decode(wire, [&](XDR *x) { return xdr_credutl_string_credentials_t(x, &back); }));
    EXPECT_STREQ(back.user, "alice");
    EXPECT_STREQ(back.group, "");
    EXPECT_STREQ(back.groups[0], "g");
    credutl_free_string_credentials(&back);

    // With a count of zero the null group array is never read, and nothing follows the count on
    // the wire.
    credutl_whole_string_credentials_t ws = {nullptr, const_cast<char *>("staff"), 0, nullptr};
    Bytes wwire = encode([&](XDR *x) { return xdr_credutl_whole_string_credentials_t(x, &ws); });
    EXPECT_EQ(wwire, cat({be32(0xFFFFFFFF), be32(5), {'s', 't', 'a', 'f', 'f', 0, 0, 0}, be32(0)}));
    credutl_whole_string_credentials_t wback;
    std::memset(&wback, 0, sizeof wback);
    ASSERT_TRUE(decode(wwire, [&](XDR *x) { return xdr_credutl_whole_string_credentials_t(x, &wback); }));
    EXPECT_EQ(wback.user, nullptr);
    EXPECT_STREQ(wback.group, "staff");
    credutl_free_whole_string_credentials(&wback);
}

// The IPv6 form has no family word: it is 16 address bytes widened to a word each, then the port,
// 68 bytes in all. The storage form starts with a family tag and sends the IPv4 address as one
// word.
TEST(KsXdr, SocketAddresses)
{
    struct sockaddr_in6 in6;
    std::memset(&in6, 0, sizeof in6);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(8080);
    in6.sin6_flowinfo = 77;
    for (int i = 0; i < 16; i++)
        in6.sin6_addr.s6_addr[i] = uint8_t(i);
    Bytes wire = encode([&](XDR *x) { return xdr_sockaddr_in6(x, &in6); });
    Bytes expected;
    for (int i = 0; i < 16; i++)
        expected = cat({expected, be32(uint32_t(i))});
    // The port is sent as the number 8080, not as the network-order bytes held in the structure.
    expected = cat({expected, be32(8080)});
    EXPECT_EQ(wire, expected) << "16 one-unit bytes, then the port";
    struct sockaddr_in6 back;
    // The fill shows that the decoder itself sets the family and clears the flow field, since
    // neither is in the input.
    std::memset(&back, 0xEE, sizeof back);
    ASSERT_TRUE(decode(wire, [&](XDR *x) { return xdr_sockaddr_in6(x, &back); }));
    EXPECT_EQ(back.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(back.sin6_port), 8080);
    EXPECT_EQ(back.sin6_flowinfo, 0u) << "not carried";
    EXPECT_EQ(std::memcmp(&back.sin6_addr, &in6.sin6_addr, 16), 0);

    struct sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    struct sockaddr_in *in4 = reinterpret_cast<struct sockaddr_in *>(&ss);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(0x7F000001);
    in4->sin_port = htons(53);
    Bytes w4 = encode([&](XDR *x) { return xdr_ks_sockaddr_storage_t(x, &ss); });
    EXPECT_EQ(w4, cat({be32(KS_ADDRFAMILY_INET), be32(0x7F000001), be32(53)}));
    EXPECT_FALSE(decode(cat({be32(3), be32(0)}), [&](XDR *x) { return xdr_ks_sockaddr_storage_t(x, &ss); }));
}

// Encoding stores a pointer in a table slot and sends the slot number; decoding turns the number
// back into the pointer. The calls share the table, its count and the mutex, and the table starts
// out null and empty.
TEST(KsXdr, CursorHandles)
{
    qvthread_mutex_t mutex;
    ASSERT_EQ(qvthread_mutex_init(&mutex), 0);
    void **table = nullptr;
    u_int table_count = 0;
    int objects[5];
    u_int handles[5];
    for (int i = 0; i < 5; i++) {
        void *p = &objects[i];
        // A zero handle with a non-null pointer asks for a new slot.
        u_int h = 0;
        Bytes wire = encode([&](XDR *x) { return xdr_ks_generic_cursor_t(x, &p, &h, &table, &table_count, &mutex); });
        ASSERT_EQ(wire.size(), 4u);
        // The word is big-endian and the handles are small, so its last byte holds the whole
        // value.
        handles[i] = uint32_t(wire[3]);
        EXPECT_EQ(h, 0u) << "the caller's handle is reset after sending";
    }
    EXPECT_EQ(handles[0], 1u) << "handle 0 is never a slot";
    EXPECT_EQ(handles[4], 5u);
    void *got = nullptr;
    // Slots are numbered from 1, so handle 3 belongs to objects[2].
    ASSERT_TRUE(decode(be32(3), [&](XDR *x) { return xdr_ks_generic_cursor_t(x, &got, nullptr, &table, &table_count, &mutex); }));
    EXPECT_EQ(got, &objects[2]);
    // Handle 0 decodes successfully to null, whereas a handle with no live slot, such as 9, is
    // refused.
    ASSERT_TRUE(decode(be32(0), [&](XDR *x) { return xdr_ks_generic_cursor_t(x, &got, nullptr, &table, &table_count, &mutex); }));
    EXPECT_EQ(got, nullptr);
    EXPECT_FALSE(decode(be32(9), [&](XDR *x) { return xdr_ks_generic_cursor_t(x, &got, nullptr, &table, &table_count, &mutex); }));

    // Releasing slot 2 (a null pointer under its handle) frees it for reuse.
    void *none = nullptr;
    u_int h2 = 2;
    encode([&](XDR *x) { return xdr_ks_generic_cursor_t(x, &none, &h2, &table, &table_count, &mutex); });
    EXPECT_FALSE(decode(be32(2), [&](XDR *x) { return xdr_ks_generic_cursor_t(x, &got, nullptr, &table, &table_count, &mutex); }));
    void *again = &objects[0];
    u_int h = 0;
    Bytes w = encode([&](XDR *x) { return xdr_ks_generic_cursor_t(x, &again, &h, &table, &table_count, &mutex); });
    // The freed slot 2 is handed out again before a new slot 6 would be.
    EXPECT_EQ(w, be32(2));
    // Releases the table only; the objects are local variables that the slots merely point to.
    ks_generic_cursor_table_free(&table, &table_count);
    qvthread_mutex_destroy(&mutex);
}

// Seven characters are padded with one zero byte to eight.
TEST(KsXdr, CanonicalPathnames)
{
    char *p = const_cast<char *>("/vobs/a");
    Bytes wire = encode([&](XDR *x) { return xdr_ks_canon_pname_p_t(x, &p); });
    EXPECT_EQ(wire, cat({be32(7), {'/', 'v', 'o', 'b', 's', '/', 'a', 0}}));
    char *back = nullptr;
    ASSERT_TRUE(decode(wire, [&](XDR *x) { return xdr_ks_canon_pname_p_t(x, &back); }));
    EXPECT_STREQ(back, "/vobs/a");
    xdr_ez_free(&back, reinterpret_cast<xdrproc_t>(xdr_ks_canon_pname_p_t), nullptr);
    EXPECT_EQ(back, nullptr);
    // All 1024 bytes are present and need no padding, so the refusal comes from the length and not
    // from a short input.
    EXPECT_FALSE(decode(cat({be32(1024), Bytes(1024, 'a')}), [&](XDR *x) { return xdr_ks_canon_pname_p_t(x, &back); }));
    free(back);
}

// A presence word comes before the string: 0 alone for null, or 1 followed by the length and the
// padded bytes.
TEST(KsXdr, StringPointerPresence)
{
    char *s = nullptr;
    EXPECT_EQ(encode([&](XDR *x) { return xdr_string_pointer(x, &s, 10); }), be32(0));
    char *back = nullptr;
    ASSERT_TRUE(decode(cat({be32(1), be32(2), {'o', 'k', 0, 0}}), [&](XDR *x) { return xdr_string_pointer(x, &back, 10); }));
    EXPECT_STREQ(back, "ok");
    free(back);
    // Reset so that the next decode does not write into the freed block and the last free does not
    // release it twice.
    back = nullptr;
    // The maximum would admit 0x7FFFFFF0, so the refusal has to come from the input, which ends
    // right after the length.
    EXPECT_FALSE(decode(cat({be32(1), be32(0x7FFFFFF0)}), [&](XDR *x) { return xdr_string_pointer(x, &back, 0xFFFFFFFE); }));
    free(back);
}

} // namespace
