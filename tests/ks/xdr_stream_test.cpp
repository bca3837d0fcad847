// XDR stream over storage: growth while encoding, bounded decoding, positions.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ks/stg.h"
#include "ks/xdrstg.h"

namespace {

// Bytes already used plus bytes still free give the whole buffer size.
u_int buffer_size(XDR *x) { return XDR_GETPOS(x) + x->x_handy; }

// Writes 3073 words, or 12292 bytes: one word more than 12288, which forces the last step to
// 16384. A size is recorded only when it changes.
TEST(XdrStg, EncodeGrowsFourThenDoublesThenStepsOf4096)
{
    XDR x;
    ASSERT_EQ(xdrstg_create(&x, 0, XDR_ENCODE), 0);
    std::vector<u_int> sizes;
    for (int i = 0; i < 3 * 1024 + 1; i++) {
        u_int v = u_int(i);
        ASSERT_TRUE(xdr_u_int(&x, &v));
        if (sizes.empty() || sizes.back() != buffer_size(&x))
            sizes.push_back(buffer_size(&x));
    }
    const std::vector<u_int> expected = {4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 12288, 16384};
    EXPECT_EQ(sizes, expected);
    // The words survive the moves of the buffer.
    EXPECT_EQ(XDR_GETPOS(&x), u_int((3 * 1024 + 1) * 4));
    const unsigned char *p = reinterpret_cast<const unsigned char *>(x.x_base);
    // Word 1000 is 0x3E8, stored high byte first as 00 00 03 E8, so its last two bytes are
    // checked.
    EXPECT_EQ(p[4 * 1000 + 2], 0x03);
    EXPECT_EQ(p[4 * 1000 + 3], 0xE8);
    xdrstg_destroy(&x);
}

// Doubling 8 bytes would not hold 10000, so the buffer grows by the missing 9992. The length is a
// multiple of four and adds no padding.
TEST(XdrStg, LargeWriteGrowsByTheShortfall)
{
    XDR x;
    ASSERT_EQ(xdrstg_create(&x, 8, XDR_ENCODE), 0);
    std::vector<char> big(10000, 'z');
    ASSERT_TRUE(xdr_opaque(&x, big.data(), u_int(big.size())));
    EXPECT_EQ(buffer_size(&x), 10000u) << "the shortfall, not a doubling";
    EXPECT_EQ(XDR_GETPOS(&x), 10000u);
    xdrstg_destroy(&x);
}

TEST(XdrStg, DecodeNeverReadsPastTheEnd)
{
    // Comes from stg_malloc because the stream takes the buffer over and releases it on destroy.
    char *buf = static_cast<char *>(stg_malloc(6));
    std::memcpy(buf, "\x00\x00\x00\x07\xAA\xBB", 6);
    XDR x;
    ASSERT_EQ(xdrstg_create_decode_buf(&x, buf, 6), 0);
    u_int v = 0;
    ASSERT_TRUE(xdr_u_int(&x, &v));
    EXPECT_EQ(v, 7u);
    EXPECT_FALSE(xdr_u_int(&x, &v)) << "two bytes left: a word read must fail";
    char two[4];
    EXPECT_FALSE(xdr_opaque(&x, two, 3)) << "3 bytes pad to 4, only 2 are left";
    EXPECT_EQ(XDR_INLINE(&x, 4), nullptr);
    xdrstg_destroy(&x); // releases the caller's buffer too
}

// Position 16 is the end and is allowed with nothing left; going back to 4 leaves 16 - 4 = 12
// bytes.
TEST(XdrStg, SetPositionUpToTheEndOnly)
{
    XDR x;
    ASSERT_EQ(xdrstg_create(&x, 16, XDR_DECODE), 0);
    EXPECT_TRUE(XDR_SETPOS(&x, 16));
    EXPECT_EQ(x.x_handy, 0u);
    EXPECT_FALSE(XDR_SETPOS(&x, 17));
    EXPECT_TRUE(XDR_SETPOS(&x, 4));
    EXPECT_EQ(x.x_handy, 12u);
    xdrstg_destroy(&x);
}

// The requested 100 bytes are not allocated when the direction is free, and destroy must cope with
// the null base.
TEST(XdrStg, FreeDirectionHasNoBuffer)
{
    XDR x;
    ASSERT_EQ(xdrstg_create(&x, 100, XDR_FREE), 0);
    EXPECT_EQ(x.x_base, nullptr);
    xdrstg_destroy(&x);
}

} // namespace
