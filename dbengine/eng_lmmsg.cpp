// Encoders of the lock manager's requests and decoders of its replies.
#include "dbengine/eng_lmmsg.h"

#include <cstring>

#include "dbengine/eng_error.h"
#include "dbengine/eng_lmc.h"
#include "dbengine/eng_util.h"

namespace {

// Turns lock manager requests into byte vectors and reply bytes into structs, without touching the
// connection. The encoders start from with_header, which writes the length word (the size less its
// own 4 bytes), the kind at offset 8 and the user at 12, and leaves the rest zero; size must be at
// least 16. Replies carry their kind at offset 4 and their status at 8. The decoders check a
// length before they read the fields behind it, and a well-formed refusal is S_OKAY with its
// status in the result.
std::vector<unsigned char> with_header(int kind, int user, size_t size) {
    std::vector<unsigned char> m(size, 0);
    put_le32(m.data(), static_cast<uint32_t>(size - 4));
    put_le32(m.data() + 8, static_cast<uint32_t>(kind));
    put_le32(m.data() + 12, static_cast<uint32_t>(user));
    return m;
}

// Checks the length word and the kind of a reply of at least `least` bytes.
int reply_frame(const unsigned char *p, size_t n, size_t least, uint32_t kind) {
    // The size test comes first: the words at 0 and 4 and the status at 8 need 10 bytes. The
    // length word must agree with what arrived, so a 12-byte reply must say 8.
    if (n < 10 || n < least || get_le32u(p) != n - 4) return S_NETERR;
    if (get_le32u(p + 4) != kind) return S_NETSYNC;
    return S_OKAY;
}

// A zero-terminated name within [from, to) of the message; cut at the field's
// end when the terminator is missing.
std::string bounded_name(const unsigned char *p, size_t from, size_t to) {
    // A message that ends before the field gives an empty name; without this test to - from could
    // wrap round to a huge length.
    if (from >= to) return std::string();
    const unsigned char *s = p + from;
    size_t len = strnlen(reinterpret_cast<const char *>(s), to - from);
    return std::string(reinterpret_cast<const char *>(s), len);
}

}  // namespace

std::vector<unsigned char> lm_encode_plain(int kind, int user) { return with_header(kind, user, LM_HEADER); }

// The process id takes the place of the user number, which the task learns from the reply to this
// message. On S_BADUSERID out is left as it was.
int lm_encode_login(int pid, const char *user_id, const unsigned char taf_id[8], uint32_t taf_time,
                    std::vector<unsigned char> *out) {
    size_t len = std::strlen(user_id);
    // A longer id cut to fit would make two users one.
    if (len >= LM_USERID_FIELD) return S_BADUSERID;
    *out = with_header(LMSG_LOGIN, pid, LM_LOGIN_SIZE);
    // The terminator is not copied: the message is zeroed and len is below the field's size, so a
    // zero follows the id.
    std::memcpy(out->data() + 16, user_id, len);
    std::memcpy(out->data() + 96, taf_id, 8);
    put_le32(out->data() + 104, taf_time);
    return S_OKAY;
}

// The count is at 16, the mode at 18, then come 8 bytes for each id: 3 files make 44 bytes, with a
// length word of 40 and the last pair at 36 and 40.
std::vector<unsigned char> lm_encode_open(int user, char mode, const std::vector<std::pair<uint32_t, uint32_t>> &ids) {
    std::vector<unsigned char> m = with_header(LMSG_OPEN, user, 20 + 8 * ids.size());
    put_le16(m.data() + 16, static_cast<int>(ids.size()));
    put_le16(m.data() + 18, static_cast<unsigned char>(mode));
    for (size_t i = 0; i < ids.size(); ++i) {
        put_le32(m.data() + 20 + 8 * i, ids[i].first);
        put_le32(m.data() + 24 + 8 * i, ids[i].second);
    }
    return m;
}

// Serves the close and the free request, which differ in kind alone. The numbers follow the count
// directly: 3 of them make 18 + 6 = 24 bytes.
std::vector<unsigned char> lm_encode_files(int kind, int user, const std::vector<int16_t> &numbers) {
    std::vector<unsigned char> m = with_header(kind, user, 18 + 2 * numbers.size());
    put_le16(m.data() + 16, static_cast<int>(numbers.size()));
    for (size_t i = 0; i < numbers.size(); ++i) put_le16(m.data() + 18 + 2 * i, numbers[i]);
    return m;
}

// Entries start at 18, right after the count, not at 20 as in the open request. Two entries fill
// bytes 18 to 25 of 28, so two zero bytes end the message.
std::vector<unsigned char> lm_encode_lock(int user, const std::vector<std::pair<int16_t, char>> &entries) {
    std::vector<unsigned char> m = with_header(LMSG_LOCK, user, 20 + 4 * entries.size());
    put_le16(m.data() + 16, static_cast<int>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        put_le16(m.data() + 18 + 4 * i, entries[i].first);
        put_le16(m.data() + 20 + 4 * i, static_cast<unsigned char>(entries[i].second));
    }
    return m;
}

std::vector<unsigned char> lm_encode_commit_begin(int user, const char *log_path) {
    std::vector<unsigned char> m = with_header(LMSG_COMMIT_BEGIN, user, LM_COMMIT_BEGIN_SIZE);
    // At most LM_PATH_FIELD bytes are copied; a shorter path is followed by the zeros of
    // with_header.
    size_t len = strnlen(log_path, LM_PATH_FIELD);
    std::memcpy(m.data() + 16, log_path, len);
    return m;
}

std::vector<unsigned char> lm_encode_timeout(int user, int seconds) {
    std::vector<unsigned char> m = with_header(LMSG_TIMEOUT, user, 20);
    put_le16(m.data() + 16, seconds);
    return m;
}

// The login reply has one fixed size, so it is tested for equality and not by reply_frame, and a
// wrong kind gives S_NETERR here instead of S_NETSYNC.
int lm_decode_login(const unsigned char *p, size_t n, lm_login_reply *out) {
    if (n != LM_LOGIN_REPLY_SIZE || get_le32u(p) != 8 || get_le32u(p + 4) != LMSG_LOGIN) return S_NETERR;
    out->status = get_le16(p + 8);
    out->user = get_le16(p + 10);
    return S_OKAY;
}

// files is the number of files asked for; a grant too short for that many numbers is S_NETERR.
// *out is reset before it is filled, so a refusal carries no file numbers.
int lm_decode_open(const unsigned char *p, size_t n, size_t files, lm_open_reply *out) {
    int rc = reply_frame(p, n, 10, LMSG_OPEN);
    if (rc != S_OKAY) return rc;
    *out = lm_open_reply();
    out->status = get_le16(p + 8);
    if (out->status == -5) {
        // The name field ends where the recovery word begins, or at the message's end if that
        // comes sooner.
        out->user = bounded_name(p, LM_OPEN_REPLY_NAME, n < LM_OPEN_REPLY_RECOVERY ? n : static_cast<size_t>(LM_OPEN_REPLY_RECOVERY));
        return S_OKAY;
    }
    if (out->status != 0) return S_OKAY;
    if (n < LM_OPEN_REPLY_FILES + 2 * files) return S_NETERR;
    out->recovery = get_le16(p + LM_OPEN_REPLY_RECOVERY);
    for (size_t i = 0; i < files; ++i) out->numbers.push_back(get_le16(p + LM_OPEN_REPLY_FILES + 2 * i));
    return S_OKAY;
}

int lm_decode_lock(const unsigned char *p, size_t n, lm_lock_reply *out) {
    int rc = reply_frame(p, n, 10, LMSG_LOCK);
    if (rc != S_OKAY) return rc;
    *out = lm_lock_reply();
    out->status = get_le16(p + 8);
    if (out->status == -5) {
        out->user = bounded_name(p, LM_LOCK_REPLY_ENTRIES, n);
        return S_OKAY;
    }
    // A refusal may stop after its status, so the full length is asked for only with status 0.
    if (out->status != 0) return S_OKAY;
    if (n < LM_LOCK_REPLY_ENTRIES) return S_NETERR;
    out->value = get_le32u(p + LM_LOCK_REPLY_VALUE);
    // A negative count is refused below. With 20 bytes after the fixed part, 20 / 8 = 2 entries
    // fit, so a count of 3 fails.
    int16_t m = get_le16(p + LM_LOCK_REPLY_COUNT);
    // The count must fit the message it came in.
    if (m < 0 || static_cast<size_t>(m) > (n - LM_LOCK_REPLY_ENTRIES) / 8) return S_NETERR;
    for (int i = 0; i < m; ++i) {
        // An entry takes 8 bytes: the file number at 0, two bytes that are not read, and the
        // file's change sequence at 4.
        const unsigned char *e = p + LM_LOCK_REPLY_ENTRIES + 8 * static_cast<size_t>(i);
        out->entries.emplace_back(get_le16(e), get_le32(e + 4));
    }
    return S_OKAY;
}
