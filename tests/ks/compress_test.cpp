#include "ks/base_capture.h"
#include "ks/compress.h"
#include "ks/imsg.h"
#include "ks/stg.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string hex(const std::string &s)
{
    static const char *d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty())
            out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string compress(const std::string &in)
{
    size_t n = 0;
    void *p = compress_compress(in.size(), in.data(), &n);
    EXPECT_NE(p, nullptr);
    std::string out(static_cast<char *>(p), n);
    stg_free(p);
    return out;
}

// Uncompresses; *ok tells whether a buffer came back.
std::string uncompress(const std::string &in, bool *ok)
{
    size_t n = 12345;
    void *p = compress_uncompress(in.size(), in.data(), &n);
    *ok = p != nullptr;
    if (!p)
        return "";
    std::string out(static_cast<char *>(p), n);
    stg_free(p);
    return out;
}

using ks_base_test::Capture;

TEST(Compress, GoldenVectors)
{
    struct Case {
        std::string in;
        const char *out;
    } cases[] = {
        {"", "01 00 00 00 00"},
        {"abc", "01 00 00 00 03 61 62 63"},
        {"\x80", "01 00 00 00 01 C0 00"},
        {std::string(10, 'a'), "01 00 00 00 0A 61 80 00 C0"},
        // "abcabc": three literals, then a copy of 3 from distance 3:
        // 10 000000000010 00000, padded.
        {"abcabc", "01 00 00 00 06 61 62 63 80 08 00"},
        // Two 9-bit literals, then a copy of 3 from distance 2:
        // 1 11111111, 1 11111110, 10 000000000001 00000, padded.
        {"\xff\xfe\xff\xfe\xff", "01 00 00 00 05 FF FF A0 01 00"},
        // At most 11 candidates a position: after "abcdefgh" and eleven
        // "abc<sep>" (a copy of 3 from distance 8, then from distance 4, each
        // followed by its separator literal), the final "abcdefgh" looks at the
        // eleven newest "abc" only and misses the full match at the start: a
        // copy of 3 from distance 4, then "defgh" as a copy of 5 from 52.
        {"abcdefghabc1abc2abc3abc4abc5abc6abc7abc8abc9abcAabcBabcdefgh",
         "01 00 00 00 3C 61 62 63 64 65 66 67 68 80 1C 06 30 01 80 CA 00 30 19 C0 06 03 48 00 C0 6B 00 18 0D "
         "A0 03 01 BC 00 60 38 80 0C 07 30 01 81 06 00 30 21 40 06 08 0C C4"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hex(compress(c.in)), c.out) << hex(c.in);
        bool ok;
        EXPECT_EQ(uncompress(compress(c.in), &ok), c.in);
        EXPECT_TRUE(ok);
    }
}

TEST(Compress, RoundTripsAcrossLengths)
{
    std::mt19937 rng(7);
    for (size_t len : {0u, 1u, 2u, 3u, 34u, 35u, 4096u, 4097u, 100000u}) {
        std::string random(len, '\0'), repetitive(len, '\0'), text(len, '\0');
        for (size_t i = 0; i < len; ++i) {
            random[i] = static_cast<char>(rng());
            repetitive[i] = "abcabdabc"[i % 9];
            text[i] = "struct tbs_cr { string; uuid; }\n"[(i * 7 + i / 50) % 32];
        }
        // A random block repeated 4096 bytes later: copies at the farthest distance.
        std::string far = random.substr(0, 4096) + random.substr(0, 4096);
        for (const std::string *in : {&random, &repetitive, &text, &far}) {
            std::string z = compress(*in);
            ASSERT_LE(z.size(), static_cast<size_t>(1.25 * in->size() + 32));
            bool ok;
            std::string back = uncompress(z, &ok);
            ASSERT_TRUE(ok) << len;
            ASSERT_TRUE(back == *in) << len;
        }
        if (len >= 4096) {
            EXPECT_LT(compress(repetitive).size(), len / 10);
            EXPECT_LT(compress(far).size(), far.size() * 3 / 4);
        }
    }
}

TEST(Compress, BadHeadersAreRefused)
{
    for (std::string in : {std::string("\x02\x00\x00\x00\x00", 5), std::string("\x01\x00\x00", 3), std::string()}) {
        Capture cap;
        bool ok;
        uncompress(in, &ok);
        EXPECT_FALSE(ok);
        EXPECT_NE(cap.text().find("Bad format number for \"compressed data\""), std::string::npos) << cap.text();
    }
}

TEST(Compress, CorruptStreamsFailWithoutOverrun)
{
    struct Case {
        const char *why;
        std::string in;
    } cases[] = {
        // Declares 4 GiB - 1 bytes for two bytes of tokens: refused before allocating.
        {"length beyond the tokens", std::string("\x01\xff\xff\xff\xff\x61\x62", 7)},
        {"stream ends early", std::string("\x01\x00\x00\x00\x04\x61\x62\x63", 8)},
        // A copy as first token reaches before the start of the output.
        {"copy before the start", std::string("\x01\x00\x00\x00\x03\x80\x00\x00", 8)},
        // "a", then a copy of 9 bytes where only 3 remain.
        {"copy past the end", std::string("\x01\x00\x00\x00\x04\x61\x80\x00\xC0", 9)},
        // "a", then a copy from distance 2 with only one byte produced.
        {"copy distance too far", std::string("\x01\x00\x00\x00\x04\x61\x80\x08\x00", 9)},
    };
    for (const Case &c : cases) {
        Capture cap;
        bool ok;
        uncompress(c.in, &ok);
        EXPECT_FALSE(ok) << c.why;
        EXPECT_FALSE(cap.text().empty()) << c.why;
    }
    // Every truncation and single-bit flip of a real stream either fails or
    // gives exactly the declared length (the sanitizer build checks bounds).
    std::string src;
    for (int i = 0; i < 300; ++i)
        src += "rule " + std::to_string(i % 17) + " /main/LATEST\n";
    std::string z = compress(src);
    Capture quiet;
    for (size_t cut = 0; cut < z.size(); ++cut) {
        bool ok;
        uncompress(z.substr(0, cut), &ok);
        EXPECT_FALSE(ok) << cut;
    }
    for (size_t bit = 5 * 8; bit < z.size() * 8; bit += 3) {
        std::string bad = z;
        bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (0x80 >> (bit % 8)));
        bool ok;
        std::string out = uncompress(bad, &ok);
        if (ok) {
            EXPECT_EQ(out.size(), src.size());
        }
    }
}

} // namespace
