// Compares by field type, the country table and database addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbengine/eng_core.h"
#include "dbengine/eng_key.h"
#include "dbengine/eng_util.h"

namespace {

field_entry fld(char type, int len, uint16_t flags = 0, int d0 = 0, int d1 = 0, int ptr = 0) {
    field_entry f{};
    f.key = 'n';
    f.type = type;
    f.len = static_cast<int16_t>(len);
    f.dim[0] = static_cast<int16_t>(d0);
    f.dim[1] = static_cast<int16_t>(d1);
    f.ptr = static_cast<int16_t>(ptr);
    f.flags = flags;
    return f;
}

class CompareTest : public ::testing::Test {
protected:
    void SetUp() override { task_make_running(&t_); }
    void TearDown() override { task_make_running(nullptr); }
    int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }
    int cmp(const field_entry &f, const void *l, const void *r) {
        t_.fields.assign(1, f);
        return sign(field_compare(0, l, r));
    }
    engine_task t_;
};

struct Bytes {
    std::vector<unsigned char> l, r;
};

TEST_F(CompareTest, ScalarTypes) {
    struct Case {
        const char *name;
        field_entry f;
        std::vector<unsigned char> l, r;
        int want;
    };
    const Case cases[] = {
        {"char signed", fld('c', 1), {0x80}, {0x01}, -1},
        {"char unsigned", fld('c', 1, FLD_UNSIGNED), {0x80}, {0x01}, 1},
        {"short signed", fld('s', 2), {0xFF, 0xFF}, {0x01, 0x00}, -1},
        {"short unsigned", fld('s', 2, FLD_UNSIGNED), {0xFF, 0xFF}, {0x01, 0x00}, 1},
        {"int signed", fld('i', 4), {0, 0, 0, 0x80}, {1, 0, 0, 0}, -1},
        {"long unsigned", fld('l', 4, FLD_UNSIGNED), {0, 0, 0, 0x80}, {1, 0, 0, 0}, 1},
        {"short array second element", fld('s', 4, 0, 2), {1, 0, 2, 0}, {1, 0, 3, 0}, -1},
        // Addresses order by file number first: file 1 slot 2 < file 2 slot 1.
        {"dba file first", fld('d', 4), {2, 0, 0, 1}, {1, 0, 0, 2}, -1},
        {"dba slot next", fld('d', 4), {3, 0, 0, 1}, {2, 0, 0, 1}, 1},
        {"dba equal", fld('d', 4), {3, 0, 0, 1}, {3, 0, 0, 1}, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(cmp(c.f, c.l.data(), c.r.data()), c.want) << c.name;

    float a = -1.5f, b = 0.25f;
    EXPECT_EQ(cmp(fld('f', 4), &a, &b), -1);
    double x = 3.0, y = 2.0;
    EXPECT_EQ(cmp(fld('F', 8), &x, &y), 1);
}

TEST_F(CompareTest, StringsAgainstTwoDimensionBytes) {
    // A one-dimension string stops at the NUL like strncmp over the length.
    const char l[10] = {'a', 'b', 0, 'z'};
    const char r[10] = {'a', 'b', 0, 'y'};
    EXPECT_EQ(cmp(fld('c', 10, 0, 10), l, r), 0);
    const char s1[10] = "abcdefghi", s2[10] = "abcdefghz";
    EXPECT_EQ(cmp(fld('c', 10, 0, 10), s1, s2), -1);
    // Two dimensions: every byte counts, unsigned, past any NUL.
    EXPECT_EQ(cmp(fld('c', 10, 0, 2, 5), l, r), 1);
    const unsigned char hi[4] = {0x80, 0, 0, 0}, lo[4] = {0x7F, 0, 0, 0};
    EXPECT_EQ(cmp(fld('c', 4, 0, 2, 2), hi, lo), 1);
}

TEST_F(CompareTest, GroupComparesItsMembersInOrder) {
    // group of 2 elements, each {short a; char c[2]}, 8 bytes.
    t_.fields = {fld('g', 8, 0, 2, 0, 10), fld('s', 2, FLD_STRUCT, 0, 0, 10), fld('c', 2, FLD_STRUCT | FLD_UNSIGNED, 0, 0, 12),
                 fld('i', 4, 0, 0, 0, 18)};
    unsigned char l[8] = {1, 0, 5, 0, 1, 0, 0x90, 0};
    unsigned char r[8] = {1, 0, 5, 0, 1, 0, 0x10, 0};
    // Member c (no dimension) compares as one unsigned character: 0x90 > 0x10.
    EXPECT_EQ(sign(field_compare(0, l, r)), 1);
    r[0] = 2;  // the first element decides first
    EXPECT_EQ(sign(field_compare(0, l, r)), -1);
}

TEST_F(CompareTest, CompoundKeyWithDescendingComponent) {
    // key (int a ascending, short b descending): 6 bytes.
    t_.fields = {fld('i', 4, FLD_COMKEY, 0, 0, 10), fld('s', 2, FLD_COMKEY, 0, 0, 14), fld('k', 6, 0, 0, 0, 0),
                 fld('c', 4, FLD_COMKEY, 4, 0, 16), fld('k', 8, 0, 0, 0, 2)};
    t_.keys = {key_entry{2, 0, 0, 'a'}, key_entry{2, 1, 4, 'd'}, key_entry{4, 0, 0, 'a'}, key_entry{4, 3, 4, 'd'}};
    char rec1[20] = {}, rec2[20] = {};
    put_le32(rec1 + 10, 7);
    put_le16(rec1 + 14, 1);
    put_le32(rec2 + 10, 7);
    put_le16(rec2 + 14, 2);
    char k1[6], k2[6];
    ASSERT_EQ(key_build(2, rec1, k1, true), S_OKAY);
    ASSERT_EQ(key_build(2, rec2, k2, true), S_OKAY);
    // b descending: the record with b = 2 sorts first.
    EXPECT_EQ(sign(field_compare(2, k1, k2)), 1);
    // The transform is its own inverse.
    key_transform(2, k1);
    EXPECT_EQ(get_le16(k1 + 4), 1);
    // A descending string component is complemented with a NUL in its last byte.
    std::memcpy(rec1 + 16, "abc", 4);
    char k3[8];
    ASSERT_EQ(key_build(4, rec1, k3, true), S_OKAY);
    EXPECT_EQ(static_cast<unsigned char>(k3[4]), static_cast<unsigned char>(~'a'));
    EXPECT_EQ(k3[7], 0);
}

TEST_F(CompareTest, CountryTableSecondaryWeightAndExpansion) {
    t_.ctbl.assign(256, country_entry{0, 0, 0, 0});
    // 'e' and 0xE9 sort alike, 0xE9 with a higher secondary weight.
    t_.ctbl[0xE9] = country_entry{0, 'e', 0, 1};
    // 0xE6 sorts as "ae".
    t_.ctbl[0xE6] = country_entry{0, 'a', 'e', 0};
    t_.ctb_active = true;
    field_entry f = fld('c', 8, 0, 8);
    const unsigned char e1[8] = {'x', 'e', 'z', 0}, e2[8] = {'x', 0xE9, 'a', 0};
    // Same sort characters: the secondary weight decides before the later letters.
    EXPECT_EQ(cmp(f, e1, e2), -1);
    EXPECT_EQ(cmp(f, e2, e1), 1);
    const unsigned char ae[8] = {'a', 'e', 0}, lig[8] = {0xE6, 0};
    EXPECT_EQ(cmp(f, ae, lig), 0);
    const unsigned char af[8] = {'a', 'f', 0};
    EXPECT_EQ(cmp(f, af, lig), 1);
    EXPECT_EQ(cmp(f, lig, af), -1);
    // Inactive table: plain strncmp.
    t_.ctb_active = false;
    EXPECT_EQ(cmp(f, e1, e2), -1);
    EXPECT_EQ(cmp(f, ae, lig), -1);
}

}  // namespace
