// The lock manager's wire format: requests built from their layouts and
// replies decoded with every field bounded by the message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dbengine/eng_error.h"
#include "dbengine/eng_lmc.h"
#include "dbengine/eng_lmmsg.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The masks keep the low 16 bits with the low byte first, so a negative value goes out in two's
// complement: -8 becomes F8 FF.
void le16(Bytes *b, int v) {
    b->push_back(static_cast<unsigned char>(v & 0xFF));
    b->push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}
void le32(Bytes *b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}
// `size` is the length of the whole message, but the length word leaves out its own four bytes: a
// 28-byte request starts with 24.
Bytes header(uint32_t size, uint32_t kind, uint32_t user) {
    Bytes b;
    le32(&b, size - 4);
    le32(&b, 0);
    le32(&b, kind);
    le32(&b, user);
    return b;
}

TEST(LockMsg, RequestsByteForByte) {
    // Lock request of two entries: 16-byte header, count, (number, letter)
    // pairs, two bytes of padding.
    Bytes want = header(28, 3, 77);
    le16(&want, 2);
    le16(&want, 4);
    le16(&want, 'r');
    le16(&want, 9);
    le16(&want, 'w');
    // Header 16, count 2 and two pairs of 4 bytes make 26; this word brings the message to the 28
    // given to header().
    le16(&want, 0);
    EXPECT_EQ(lm_encode_lock(77, {{4, 'r'}, {9, 'w'}}), want);

    // 16 for the header, 2 for the count, 2 for the letter and four 32-bit words give 36, so no
    // padding is needed.
    want = header(36, 1, 5);
    le16(&want, 2);
    le16(&want, 's');
    for (uint32_t v : {0x11u, 0x22u, 0x33u, 0x44u}) le32(&want, v);
    EXPECT_EQ(lm_encode_open(5, 's', {{0x11, 0x22}, {0x33, 0x44}}), want);

    want = header(22, 4, 5);
    le16(&want, 2);
    le16(&want, 3);
    // File numbers are signed 16-bit values, so -1 must arrive as FF FF. The 22 bytes are 16 + 2 +
    // 2 * 2, without padding.
    le16(&want, -1);
    EXPECT_EQ(lm_encode_files(LMSG_FREE, 5, {3, -1}), want);

    want = header(20, 7, 5);
    le16(&want, 30);
    le16(&want, 0);
    EXPECT_EQ(lm_encode_timeout(5, 30), want);
    EXPECT_EQ(lm_encode_plain(LMSG_COMMIT_END, 5), header(16, 6, 5));

    Bytes cb = lm_encode_commit_begin(5, "db/orla.log");
    ASSERT_EQ(cb.size(), 1044u);
    // The explicit length 12 makes the terminating zero part of the comparison; a string built
    // from the bare literal would stop before it.
    EXPECT_EQ(std::string(cb.begin() + 16, cb.begin() + 28), std::string("db/orla.log\0", 12));
    EXPECT_EQ(cb[4 + 0], 0);  // reserved word
}

TEST(LockMsg, LoginCarriesTheUserIdAndRefusesALongOne) {
    const unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes m;
    ASSERT_EQ(lm_encode_login(4242, "alice", id, 0x01020304, &m), S_OKAY);
    Bytes want = header(108, 9, 4242);
    // The name sits in a zero-filled field of 80 bytes, which makes the total 16 + 80 + 8 + 4 =
    // 108.
    Bytes user(80, 0);
    std::string a = "alice";
    std::copy(a.begin(), a.end(), user.begin());
    want.insert(want.end(), user.begin(), user.end());
    want.insert(want.end(), id, id + 8);
    le32(&want, 0x01020304);
    EXPECT_EQ(m, want);
    EXPECT_EQ(lm_encode_login(1, std::string(79, 'u').c_str(), id, 0, &m), S_OKAY);
    // The field needs room for a terminating zero: 79 characters fill it, and the 80th is refused
    // rather than cut off.
    EXPECT_EQ(lm_encode_login(1, std::string(80, 'u').c_str(), id, 0, &m), S_BADUSERID);
}

TEST(LockMsg, RepliesAreBoundedByTheirMessage) {
    lm_login_reply lr;
    Bytes login;
    le32(&login, 8);
    le32(&login, 9);
    le16(&login, -8);
    le16(&login, 3);
    ASSERT_EQ(lm_decode_login(login.data(), login.size(), &lr), S_OKAY);
    EXPECT_EQ(lr.status, -8);
    // A wrong kind in a login reply gives S_NETERR, while the lock reply below gives S_NETSYNC for
    // the same mismatch.
    login[4] = 3;  // another kind
    EXPECT_EQ(lm_decode_login(login.data(), login.size(), &lr), S_NETERR);

    // Lock reply with two entries; then a count beyond the message.
    Bytes lock;
    le32(&lock, 0);
    le32(&lock, 3);
    le16(&lock, 0);
    le16(&lock, 0);
    le32(&lock, 0xAB);
    le16(&lock, 2);
    le16(&lock, 0);
    for (int i = 0; i < 2; ++i) {
        le16(&lock, 10 + i);
        le16(&lock, 0);
        le32(&lock, 100u + static_cast<uint32_t>(i));
    }
    // The length is known only now: 20 fixed bytes plus two entries of 8 make 36, so the word is
    // 32 and fits in its low byte.
    lock[0] = static_cast<unsigned char>(lock.size() - 4);
    lm_lock_reply k;
    ASSERT_EQ(lm_decode_lock(lock.data(), lock.size(), &k), S_OKAY);
    ASSERT_EQ(k.entries.size(), 2u);
    EXPECT_EQ(k.entries[1].first, 11);
    EXPECT_EQ(k.entries[1].second, 101);
    EXPECT_EQ(k.value, 0xABu);
    // Three entries would need 20 + 3 * 8 = 44 bytes and the message has 36, so the count must be
    // refused before any entry is read past the end.
    lock[16] = 3;
    EXPECT_EQ(lm_decode_lock(lock.data(), lock.size(), &k), S_NETERR);
    lock[16] = 2;
    lock[4] = 1;
    EXPECT_EQ(lm_decode_lock(lock.data(), lock.size(), &k), S_NETSYNC);
    lock[4] = 3;
    lock[0] = 5;  // length word disagrees
    EXPECT_EQ(lm_decode_lock(lock.data(), lock.size(), &k), S_NETERR);

    // -5 with a user name that runs to the end of the message unterminated.
    Bytes busy;
    le32(&busy, 0);
    le32(&busy, 3);
    le16(&busy, -5);
    // The user name of a lock reply starts at offset 20, so everything between the status and the
    // name is zero-filled.
    busy.resize(20, 0);
    for (char c : std::string("bobby")) busy.push_back(static_cast<unsigned char>(c));
    busy[0] = static_cast<unsigned char>(busy.size() - 4);
    ASSERT_EQ(lm_decode_lock(busy.data(), busy.size(), &k), S_OKAY);
    EXPECT_EQ(k.user, "bobby");

    // Open reply: the name at offset 10 stops at its field; the file numbers
    // must all be in the message.
    Bytes open(1040, 0);
    open[4] = 1;
    open[8] = 0xFB;
    open[9] = 0xFF;  // -5
    std::fill(open.begin() + 10, open.end(), 'n');
    // 1040 - 4 is 1036, or 0x040C, which needs two bytes: 0C, then 04.
    open[0] = static_cast<unsigned char>((open.size() - 4) & 0xFF);
    open[1] = static_cast<unsigned char>((open.size() - 4) >> 8);
    lm_open_reply o;
    ASSERT_EQ(lm_decode_open(open.data(), open.size(), 2, &o), S_OKAY);
    // The fill also covers the four bytes after the name field, so the result is right only if the
    // copy ends at offset 1036: 1036 - 10 = 1026.
    EXPECT_EQ(o.user.size(), 1026u);
    open[8] = 0;
    open[9] = 0;
    // With status 0 the two requested file numbers are expected from offset 1040, exactly where
    // this message ends.
    EXPECT_EQ(lm_decode_open(open.data(), open.size(), 2, &o), S_NETERR);
    le16(&open, 7);
    le16(&open, 8);
    open[0] = static_cast<unsigned char>((open.size() - 4) & 0xFF);
    open[1] = static_cast<unsigned char>((open.size() - 4) >> 8);
    // The recovery word still holds 'n' bytes from the fill, so both of its bytes have to be set.
    open[1036] = 1;
    open[1037] = 0;
    ASSERT_EQ(lm_decode_open(open.data(), open.size(), 2, &o), S_OKAY);
    EXPECT_EQ(o.recovery, 1);
    EXPECT_EQ(o.numbers, (std::vector<int16_t>{7, 8}));
}

}  // namespace
