// Identifiers: text forms, parsing, ordering, hash, time and generation.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tbs/tbs_uuid.h"

namespace {

// Every byte pair or field has its own value, so swapped fields or bytes show up in the text and
// the hash.
tbs_uuid_t sample()
{
    tbs_uuid_t u = {1, 2, 3, 4, 5, {6, 7, 8, 9, 0x0a, 0x0b}};
    return u;
}

// Each identifier goes through both text forms and back, then through the oid variants, which must
// agree with the uuid ones.
TEST(TbsUuid, TextFormsAndRoundTrip)
{
    tbs_uuid_t u = sample();
    char s[TBS_UUID_STR_SIZE], d[TBS_UUID_DSTR_SIZE];
    EXPECT_STREQ(tbs_uuid_to_str(&u, s), "00000001.00020003.0405.06:07:08:09:0a:0b");
    EXPECT_STREQ(tbs_uuid_to_dstr(&u, d), "0000000100020003040506070809" "0a0b");
    EXPECT_STREQ(tbs_uuid_to_str(nullptr, s), "(NULL)");
    EXPECT_STREQ(tbs_oid_to_dstr(nullptr, d), "(NULL)");

    // High bits and zero bytes are mixed to catch sign extension and missing leading zeros.
    tbs_uuid_t odd = {0xdeadbeef, 0xffff, 0x1abc, 0xbf, 0x00, {0xff, 0, 0x10, 0x80, 0x7f, 1}};
    for (const tbs_uuid_t &id : {u, odd, TBS_UUID_NULL}) {
        tbs_uuid_t back;
        ASSERT_EQ(tbs_str_to_uuid(tbs_uuid_to_str(&id, s), &back), TBS_ST_OK) << s;
        EXPECT_TRUE(tbs_uuid_eq(&back, &id)) << s;
        ASSERT_EQ(tbs_dstr_to_uuid(tbs_uuid_to_dstr(&id, d), &back), TBS_ST_OK) << d;
        EXPECT_TRUE(tbs_uuid_eq(&back, &id)) << d;
        tbs_oid_t oid;
        tbs_uuid_to_oid(&id, &oid);
        // The text in s is complete before parsing starts, so oid can be both source and target.
        ASSERT_EQ(tbs_str_to_oid(tbs_oid_to_str(&oid, s), &oid), TBS_ST_OK);
        // An oid has the same 16 bytes as the uuid it came from.
        EXPECT_EQ(std::memcmp(&oid, &id, 16), 0);
    }
    // Shorter fields are accepted (maximum widths).
    tbs_uuid_t shortf;
    ASSERT_EQ(tbs_str_to_uuid("1.00020003.0405.6:7:8:9:a:b", &shortf), TBS_ST_OK);
    EXPECT_TRUE(tbs_uuid_eq(&shortf, &u));
    // "(NULL)", which is printed for a null pointer, cannot be read back. The longer dotted entry
    // lacks its last node byte.
    for (const char *bad : {"(NULL)", "", "xyz", "00000001.00020003.0405.06:07:08:09:0a", "0123456789"}) {
        tbs_uuid_t out;
        EXPECT_EQ(tbs_str_to_uuid(bad, &out), 1001) << bad;
    }
}

// Fixed values pin the hash, and the uuid and oid functions must agree on the same identifier.
TEST(TbsUuid, HashVector)
{
    tbs_uuid_t u = sample();
    EXPECT_EQ(tbs_uuid_to_hash32(&u), 0xCDD03680u);
    EXPECT_EQ(tbs_uuid_to_hash32(&TBS_UUID_NULL), 0u);
    tbs_oid_t o;
    tbs_uuid_to_oid(&u, &o);
    EXPECT_EQ(tbs_oid_to_hash32(&o), 0xCDD03680u);
}

TEST(TbsUuid, Ordering)
{
    // The fields are compared from the most significant part of the time down. In the first row
    // the version nibble is masked off, so 0x1002 counts as 2 and is greater than 0x4001, which
    // counts as 1.
    struct Case {
        tbs_uuid_t a, b;
        int want;
        const char *why;
    } cases[] = {
        {{0, 0, 0x1002, 0, 0, {0}}, {0, 0, 0x4001, 0, 0, {0}}, 1, "masked time_hi first: 0x002 > 0x001"},
        {{9, 1, 0, 0, 0, {0}}, {0, 2, 0, 0, 0, {0}}, -1, "time_mid before time_low"},
        {{1, 1, 1, 0, 0, {0}}, {2, 1, 1, 0, 0, {0}}, -1, "time_low"},
        {{1, 1, 1, 0, 0, {0, 0, 0, 0, 0, 1}}, {1, 1, 1, 0, 0, {0, 0, 0, 0, 0, 2}}, -1, "node bytes"},
        {{1, 1, 1, 7, 7, {7}}, {1, 1, 1, 7, 7, {7}}, 0, "equal"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tbs_uuid_cmp(&c.a, &c.b), c.want) << c.why;
        // Swapping the arguments must flip the sign exactly, as sorting code relies on that.
        EXPECT_EQ(tbs_uuid_cmp(&c.b, &c.a), -c.want) << c.why;
    }
}

// With the nibble masked, both times are 5 and all other fields match, so only the raw bytes are
// left to decide.
TEST(TbsUuid, VersionNibbleDecidesByStorageOrder)
{
    // Little-endian storage: time_hi_and_version occupies bytes 6 (low) and
    // 7 (high, holding the version nibble).
    tbs_uuid_t v1 = {5, 5, 0x1005, 0, 0, {0}};
    tbs_uuid_t v4 = {5, 5, 0x4005, 0, 0, {0}};
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&v1);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&v4);
    // memcmp promises only a sign, so it is reduced to -1 or 1. Zero cannot occur, since byte 7 is
    // 0x10 in one and 0x40 in the other.
    int bytewise = std::memcmp(a, b, 16) < 0 ? -1 : 1;
    EXPECT_EQ(tbs_uuid_cmp(&v1, &v4), bytewise);
}

TEST(TbsUuid, TimeOfVersionOneOnly)
{
    // Ten seconds at ten million ticks each, plus the offset that the conversion has to take off
    // again to arrive at 10.
    const uint64_t stamp = 10ull * 10000000ull + 0x01B21DD213814000ull;
    // The stamp is split into its low 32 bits, the next 16 and the top 12. The 0x1000 marks
    // version 1 and 0x80 sets the variant bits to 10.
    tbs_uuid_t u = {uint32_t(stamp), uint16_t(stamp >> 32), uint16_t(((stamp >> 48) & 0x0fff) | 0x1000), 0x80, 0, {0}};
    // 99 in both words shows that the call writes the second one too.
    uint32_t t[2] = {99, 99};
    ASSERT_EQ(tbs_uuid_to_time(&u, t), TBS_ST_OK);
    EXPECT_EQ(t[0], 10u);
    EXPECT_EQ(t[1], 0u);
    tbs_uuid_t v4 = u;
    v4.time_hi_and_version = uint16_t((v4.time_hi_and_version & 0x0fff) | 0x4000);
    EXPECT_EQ(tbs_uuid_to_time(&v4, t), 1002);
    tbs_uuid_t wrong_variant = u;
    // 0xC0 sets the top two bits to 11 where 10 is required, so the time is refused although the
    // version is right.
    wrong_variant.clock_seq_hi_and_reserved = 0xC0;
    EXPECT_EQ(tbs_uuid_to_time(&wrong_variant, t), 1002);
}

TEST(TbsUuid, FscanfReadsOneToken)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("00000001.00020003.0405.06:07:08:09:0a:0b  next\n", f);
    std::rewind(f);
    char buf[64];
    // The refused call empties buf but takes nothing from the stream, which is why the next call
    // still gets the first token.
    EXPECT_EQ(tbs_fscanf_uuid(f, 50, 0, buf), 0) << "a 50-byte buffer reads nothing";
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(tbs_fscanf_uuid(f, sizeof buf, 1, buf), 1);
    EXPECT_STREQ(buf, "00000001.00020003.0405.06:07:08:09:0a:0b");
    // The reader skips blanks and returns any word, here "next", so whether it is an identifier
    // has to be checked by parsing it.
    EXPECT_EQ(tbs_fscanf_oid(f, sizeof buf, 0, buf), 1);
    EXPECT_STREQ(buf, "next");
    std::fclose(f);
}

// The version and variant bits are fixed, so uniqueness rests on the remaining bits; the set would
// shrink below 100 if any text repeated.
TEST(TbsUuid, GeneratedIdentifiersAreRandomVersionFour)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++) {
        tbs_uuid_t u;
        ASSERT_EQ(tbs_uuid_gen(&u), TBS_ST_OK);
        EXPECT_EQ(u.time_hi_and_version >> 12, 4);
        EXPECT_EQ(u.clock_seq_hi_and_reserved & 0xC0, 0x80);
        char s[TBS_UUID_STR_SIZE];
        seen.insert(tbs_uuid_to_str(&u, s));
    }
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace
