// Easy XDR helpers: null-aware strings, arrays, pointers and freeing.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "ks/xdr_ez.h"
#include "tbs/xdr_golden.h"

using namespace xdr_golden;

namespace {

// Gives xdr_u_int the three-parameter shape that xdr_ez_array calls for each element; the user
// argument is ignored.
bool_t u_int_codec(XDR *x, u_int *v, void *) { return xdr_u_int(x, v); }

struct Pair {
    u_int a;
    char *s;
};

// Element codec for the array and pointer tests. The number travels first, then the null-aware
// string of at most 16 characters; the same function serves encode, decode and free.
bool_t pair_codec(XDR *x, Pair *p, void *user)
{
    // A non-null user argument points to an int that counts calls, which shows that the array
    // helper passes it on for each element.
    if (user != nullptr)
        ++*static_cast<int *>(user);
    return xdr_u_int(x, &p->a) && xdr_ez_string8(x, &p->s, 16);
}

// Null is the length word 0xFFFFFFFF with no bytes after it, while the empty string is length 0.
// "abcde" is length 5, then five characters and three zero bytes to reach a multiple of four.
TEST(XdrEzString, GoldenForms)
{
    struct Case {
        const char *text;
        Bytes wire;
    } cases[] = {
        {nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"", {0, 0, 0, 0}},
        {"abcde", {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
    };
    for (const Case &c : cases) {
        char *s = const_cast<char *>(c.text);
        EXPECT_EQ(encode([&](XDR *x) { return xdr_ez_wrapstring8(x, &s); }), c.wire);
        char *back = nullptr;
        ASSERT_TRUE(decode(c.wire, [&](XDR *x) { return xdr_ez_wrapstring8(x, &back); }));
        if (c.text == nullptr) {
            EXPECT_EQ(back, nullptr) << "null stays null, apart from the empty string";
        } else {
            ASSERT_NE(back, nullptr);
            EXPECT_STREQ(back, c.text);
        }
        // Freeing resets the pointer to null, and must also accept the null that the first case
        // decoded.
        xdr_ez_free(&back, reinterpret_cast<xdrproc_t>(xdr_ez_wrapstring8), nullptr);
        EXPECT_EQ(back, nullptr);
    }
}

// A length is refused on encode as well as on decode: "abcd" has four characters against a maximum
// of 3.
TEST(XdrEzString, RefusedLengths)
{
    char *s = const_cast<char *>("abcd");
    bool ok = true;
    encode([&](XDR *x) { return xdr_ez_string8(x, &s, 3); }, &ok);
    EXPECT_FALSE(ok) << "longer than the maximum on encode";

    // Only the all-ones word stands for null, so 0xFFFFFFFE is refused. 0x7FFFFFF0 is positive
    // even as a signed number, so it has to be measured against the input, where one byte is left.
    struct Case {
        Bytes wire;
        int max;
        const char *why;
    } cases[] = {
        {{0, 0, 0, 4, 'a', 'b', 'c', 'd'}, 3, "longer than the maximum"},
        {{0xFF, 0xFF, 0xFF, 0xFE}, -1, "-2 is no length"},
        {{0x80, 0, 0, 0}, -1, "large negative length"},
        {{0x7F, 0xFF, 0xFF, 0xF0, 'a'}, -1, "length past the input: no huge allocation"},
        {{0, 0, 0, 5, 'a', 'b'}, -1, "truncated bytes"},
    };
    for (const Case &c : cases) {
        char *back = nullptr;
        EXPECT_FALSE(decode(c.wire, [&](XDR *x) { return xdr_ez_string8(x, &back, c.max); })) << c.why;
        // Whether a refused decode leaves null or a block behind, free accepts both.
        std::free(back);
    }
}

TEST(XdrEzArray, CountZeroLeavesPointerNullAndElementsGetUserArgument)
{
    u_int *arr = nullptr;
    // Starts at 99 so that the zero checked below must have been written by the decoder.
    u_int count = 99;
    ASSERT_TRUE(decode({0, 0, 0, 0}, [&](XDR *x) {
        return xdr_ez_array(x, reinterpret_cast<void **>(&arr), &count, 10, sizeof(u_int),
                            reinterpret_cast<xdrproc_t>(u_int_codec), nullptr);
    }));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(arr, nullptr);

    // The second element has a null string, so the wire is count 2, then 1 with length 1 and
    // padded "x", then 2 with the null marker: six words in all.
    Pair in[2] = {{1, const_cast<char *>("x")}, {2, nullptr}};
    Pair *pin = in;
    u_int n = 2;
    int calls = 0;
    Bytes wire = encode([&](XDR *x) {
        return xdr_ez_array(x, reinterpret_cast<void **>(&pin), &n, 2, sizeof(Pair),
                            reinterpret_cast<xdrproc_t>(pair_codec), &calls);
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(wire, cat({be32(2), be32(1), be32(1), {'x', 0, 0, 0}, be32(2), be32(0xFFFFFFFF)}));

    // Decoding starts from a null pointer, so the helper allocates the array. The user argument is
    // null this time, and pair_codec skips its counting.
    Pair *out = nullptr;
    u_int m = 0;
    ASSERT_TRUE(decode(wire, [&](XDR *x) {
        return xdr_ez_array(x, reinterpret_cast<void **>(&out), &m, 2, sizeof(Pair),
                            reinterpret_cast<xdrproc_t>(pair_codec), nullptr);
    }));
    ASSERT_EQ(m, 2u);
    EXPECT_STREQ(out[0].s, "x");
    EXPECT_EQ(out[1].s, nullptr);
    // Free mode releases the strings and the array.
    XDR fx;
    // Only the operation is set, because freeing moves no bytes and needs no stream behind it.
    fx.x_op = XDR_FREE;
    EXPECT_TRUE(xdr_ez_array(&fx, reinterpret_cast<void **>(&out), &m, 2, sizeof(Pair),
                             reinterpret_cast<xdrproc_t>(pair_codec), nullptr));
    EXPECT_EQ(out, nullptr);
}

// The element size is 4096 bytes although the codec fills just the first word of each. With it,
// 0x40000000 elements need 2^42 bytes, which does not fit in 32 bits.
TEST(XdrEzArray, RefusesCountsBeyondMaximumOrInput)
{
    struct Case {
        Bytes wire;
        u_int max;
        const char *why;
    } cases[] = {
        {cat({be32(3), be32(1), be32(2), be32(3)}), 2, "above the maximum"},
        {be32(0x40000000), 0xFFFFFFFF, "count x size overflows / more than the input holds"},
        {cat({be32(1000), be32(1)}), 0xFFFFFFFF, "more elements than bytes left"},
        {cat({be32(2), be32(1)}), 5, "truncated second element"},
    };
    for (const Case &c : cases) {
        u_int *arr = nullptr;
        u_int count = 0;
        EXPECT_FALSE(decode(c.wire, [&](XDR *x) {
            return xdr_ez_array(x, reinterpret_cast<void **>(&arr), &count, c.max, sizeof(u_int) * 1024,
                                reinterpret_cast<xdrproc_t>(u_int_codec), nullptr);
        })) << c.why;
        // The elements own nothing themselves, so a plain free is enough for whatever a refused
        // decode left.
        std::free(arr);
    }
}

// A present record is the flag 1 followed by its fields, here 7, length 2 and padded "hi". A null
// pointer is the single word 0.
TEST(XdrEzPointer, PresenceFlagAndFree)
{
    Pair p = {7, const_cast<char *>("hi")};
    Pair *pp = &p;
    Bytes wire = encode([&](XDR *x) {
        return xdr_ez_pointer(x, reinterpret_cast<void **>(&pp), sizeof(Pair),
                              reinterpret_cast<xdrproc_t>(pair_codec), nullptr);
    });
    EXPECT_EQ(wire, cat({be32(1), be32(7), be32(2), {'h', 'i', 0, 0}}));
    Pair *none = nullptr;
    EXPECT_EQ(encode([&](XDR *x) {
                  return xdr_ez_pointer(x, reinterpret_cast<void **>(&none), sizeof(Pair),
                                        reinterpret_cast<xdrproc_t>(pair_codec), nullptr);
              }),
              be32(0));

    Pair *back = nullptr;
    ASSERT_TRUE(decode(wire, [&](XDR *x) {
        return xdr_ez_pointer(x, reinterpret_cast<void **>(&back), sizeof(Pair),
                              reinterpret_cast<xdrproc_t>(pair_codec), nullptr);
    }));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->a, 7u);
    EXPECT_STREQ(back->s, "hi");

    // pvector frees through cells of its own: the caller's array keeps its
    // pointers (the records are released).
    void *vec[1] = {back};
    XDR fx;
    fx.x_op = XDR_FREE;
    EXPECT_TRUE(xdr_ez_pvector(&fx, vec, 1, sizeof(Pair), reinterpret_cast<xdrproc_t>(pair_codec), nullptr));
    // The record is already released here, so the old address in vec[0] and back may be compared
    // but not followed.
    EXPECT_EQ(vec[0], static_cast<void *>(back));
}

TEST(XdrEzParray, DecodesPointersAndFreesThem)
{
    // Reads as count 2, then flag 1 with a = 5 and a null string, then flag 0 for a null second
    // pointer.
    Bytes wire = cat({be32(2), be32(1), be32(5), be32(0xFFFFFFFF), be32(0)});
    Pair **arr = nullptr;
    u_int n = 0;
    ASSERT_TRUE(decode(wire, [&](XDR *x) {
        return xdr_ez_parray(x, reinterpret_cast<void ***>(&arr), &n, 4, sizeof(Pair),
                             reinterpret_cast<xdrproc_t>(pair_codec), nullptr);
    }));
    ASSERT_EQ(n, 2u);
    ASSERT_NE(arr[0], nullptr);
    EXPECT_EQ(arr[0]->a, 5u);
    EXPECT_EQ(arr[0]->s, nullptr);
    EXPECT_EQ(arr[1], nullptr);
    XDR fx;
    fx.x_op = XDR_FREE;
    // Uses the count from the decode to walk the pointers, skips the null one, and releases the
    // array itself last, leaving arr null.
    EXPECT_TRUE(xdr_ez_parray(&fx, reinterpret_cast<void ***>(&arr), &n, 4, sizeof(Pair),
                              reinterpret_cast<xdrproc_t>(pair_codec), nullptr));
    EXPECT_EQ(arr, nullptr);
}

} // namespace
