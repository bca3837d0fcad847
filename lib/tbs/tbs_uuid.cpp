// Object and replica identifiers.
#include "tbs/tbs_uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/random.h>

#include "tbs_msgs.h"

// Converts 16-byte identifiers to and from text, compares and hashes them, reads the time out of
// time-based ones and generates random ones. The uuid and oid functions are thin wrappers over
// shared templates, so both types behave alike. Writing goes through to_text, which emits either
// the display or the compact form. Reading goes through parse, which tries the strict
// parse_canonical first and falls back to sscanf for looser spellings; both forms are accepted by
// each of the reading functions.
const tbs_uuid_t TBS_UUID_NULL = {0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0}};
const tbs_oid_t TBS_OID_NULL = {0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0}};

// Comparing, copying and generating work on 16 raw bytes, so padding or a wider field in either
// type would break them.
static_assert(sizeof(tbs_uuid_t) == 16, "identifier is 16 bytes");
static_assert(sizeof(tbs_oid_t) == 16, "identifier is 16 bytes");

namespace {

const char kNullText[] = "(NULL)";

constexpr char kHex[] = "0123456789abcdef";

// The two digits of each byte value, in order.
struct hex_pairs {
    char pair[256][2];
    constexpr hex_pairs() : pair()
    {
        for (int b = 0; b < 256; b++) {
            pair[b][0] = kHex[b >> 4];
            pair[b][1] = kHex[b & 0xf];
        }
    }
};
constexpr hex_pairs kPairs;

// Digits (even) fixed at compile time: the loop unrolls, a byte at a time
// (identifiers are made into text on every cache lookup).
template <int Digits> char *put_hex(char *p, uint32_t v)
{
    static_assert(Digits % 2 == 0, "whole bytes");
    // Fills from the right, lowest byte first: 0x12ab with four digits writes "ab" at offset 2,
    // then "12" at offset 0. No terminator is written; the caller adds it after the last field.
    for (int i = Digits - 2; i >= 0; i -= 2) {
        std::memcpy(p + i, kPairs.pair[v & 0xff], 2);
        v >>= 8;
    }
    return p + Digits;
}

// The display form "%08x.%04hx%04hx.%02x%02x.%02x:%02x:%02x:%02x:%02x:%02x"
// or the compact form (the same digits without separators), written
// directly.
template <typename T> char *to_text(const T *id, char *buf, bool display)
{
    if (id == nullptr) {
        std::memcpy(buf, kNullText, sizeof kNullText);
        return buf;
    }
    // The display form takes 32 digits, 8 separators and the terminator, 41 bytes in all; the
    // compact form takes 33. Fields are read while buf is being filled, so buf must not overlap
    // the identifier.
    char *p = put_hex<8>(buf, id->time_low);
    if (display)
        *p++ = '.';
    p = put_hex<4>(p, id->time_mid);
    p = put_hex<4>(p, id->time_hi_and_version);
    if (display)
        *p++ = '.';
    p = put_hex<2>(p, id->clock_seq_hi_and_reserved);
    p = put_hex<2>(p, id->clock_seq_low);
    for (int i = 0; i < 6; i++) {
        if (display)
            *p++ = i == 0 ? '.' : ':';
        p = put_hex<2>(p, id->node[i]);
    }
    *p = '\0';
    return buf;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Parses exactly the 40-character display form or the 32-digit compact
// form (what the library writes); anything else goes to the scanner.
template <typename T> bool parse_canonical(const char *str, T *id)
{
    size_t len = std::strlen(str);
    bool display = len == 40;
    if (!display && len != 32)
        return false;
    uint8_t digits[32];
    int n = 0;
    for (size_t i = 0; i < len; i++) {
        char c = str[i];
        // Offsets follow from the field widths: 8 digits, a dot at 8, 8 digits, a dot at 17, 4
        // digits, a dot at 22, then digit pairs with colons between them from 25 on.
        if (display && (i == 8 || i == 17 || i == 22)) {
            if (c != '.')
                return false;
            continue;
        }
        if (display && (i == 25 || i == 28 || i == 31 || i == 34 || i == 37)) {
            if (c != ':')
                return false;
            continue;
        }
        int d = hex_digit(c);
        if (d < 0 || n == 32)
            return false;
        digits[n++] = uint8_t(d);
    }
    if (n != 32)
        return false;
    auto take = [&](int at, int count) {
        uint32_t v = 0;
        for (int i = 0; i < count; i++)
            v = (v << 4) | digits[at + i];
        return v;
    };
    // The identifier is first written here, after the whole string has passed, so a refused string
    // leaves it untouched for the scanner. Digits 0-7, 8-11, 12-15, 16-19 and 20-31 feed the
    // fields in turn.
    id->time_low = take(0, 8);
    id->time_mid = uint16_t(take(8, 4));
    id->time_hi_and_version = uint16_t(take(12, 4));
    id->clock_seq_hi_and_reserved = uint8_t(take(16, 2));
    id->clock_seq_low = uint8_t(take(18, 2));
    for (int i = 0; i < 6; i++)
        id->node[i] = uint8_t(take(20 + 2 * i, 2));
    return true;
}

template <typename T> tbs_status_t parse(const char *str, T *id)
{
    if (str == nullptr || id == nullptr)
        return TBS_ST_ERROR;
    if (parse_canonical(str, id))
        return TBS_ST_OK;
    unsigned int low = 0;
    unsigned short mid = 0, hi = 0, seq = 0, node[6] = {0, 0, 0, 0, 0, 0};
    // The scanner takes short fields and skips blanks before a number, so "1.2 3.4.5:6:7:8:9:a" is
    // accepted. The text "(NULL)" that to_text writes for a null pointer fails both patterns and
    // gives TBS_ST_ERROR.
    int n = std::sscanf(str, "%08x.%04hx%04hx.%04hx.%02hx:%02hx:%02hx:%02hx:%02hx:%02hx", &low, &mid,
                        &hi, &seq, &node[0], &node[1], &node[2], &node[3], &node[4], &node[5]);
    if (n != 10)
        n = std::sscanf(str, "%08x%04hx%04hx%04hx%02hx%02hx%02hx%02hx%02hx%02hx", &low, &mid, &hi,
                        &seq, &node[0], &node[1], &node[2], &node[3], &node[4], &node[5]);
    if (n != 10)
        return TBS_ST_ERROR;
    id->time_low = low;
    id->time_mid = mid;
    id->time_hi_and_version = hi;
    // The scanner reads both clock bytes as one number: 0x80c1 splits into 0x80 and 0xc1.
    id->clock_seq_hi_and_reserved = static_cast<uint8_t>(seq >> 8);
    id->clock_seq_low = static_cast<uint8_t>(seq & 0xff);
    for (int i = 0; i < 6; i++)
        id->node[i] = static_cast<uint8_t>(node[i] & 0xff);
    return TBS_ST_OK;
}

template <typename T> int compare(const T *a, const T *b)
{
    // Orders by timestamp, most significant part first. The top four bits hold the version, not
    // time, and are masked off.
    unsigned ah = a->time_hi_and_version & 0x0fffu, bh = b->time_hi_and_version & 0x0fffu;
    if (ah != bh)
        return ah < bh ? -1 : 1;
    if (a->time_mid != b->time_mid)
        return a->time_mid < b->time_mid ? -1 : 1;
    if (a->time_low != b->time_low)
        return a->time_low < b->time_low ? -1 : 1;
    // With equal timestamps the raw bytes decide, so the result is 0 just when all 16 bytes match,
    // in agreement with the equality functions.
    int c = std::memcmp(a, b, 16);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <typename T> uint32_t hash32(const T *id)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(id);
    // Packs the first clock byte and the last five node bytes into t with overlapping shifts; b[8]
    // ends up shifted by 22 and b[15] by 16. The arithmetic is unsigned and wraps. Wider fields
    // are read by value, not by byte, so the hash does not depend on the machine's byte order.
    uint32_t t = b[8];
    t = (t << 6) + b[15];
    t = (t << 4) + b[14];
    t = (t << 4) + b[13];
    t = (t << 4) + b[12];
    t = (t << 4) + b[11];
    uint32_t u = (static_cast<uint32_t>(b[10]) + b[9] + id->time_hi_and_version + id->time_mid) *
                 0x1FFFFFFDu;
    return u - 48u * t + (id->time_low >> 22) + (id->time_low >> 2);
}

int fscanf_token(FILE *fp, int buflen, int eol, char *buf)
{
    buf[0] = '\0';
    // "%50s" can store 50 characters and a terminator, so 51 bytes is the least that will do. buf
    // is made an empty string before this test and therefore needs one byte even when the call is
    // refused.
    if (buflen <= 50)
        return 0;
    // The newline in the format skips any run of white space, not just one line end. The result is
    // 1 for a token, or EOF at the end of input.
    return std::fscanf(fp, eol ? "%50s\n" : "%50s", buf);
}

} // namespace

char *tbs_uuid_to_str(const tbs_uuid_t *uuid, char *buf)
{
    return to_text(uuid, buf, true);
}

char *tbs_oid_to_str(const tbs_oid_t *oid, char *buf)
{
    return to_text(oid, buf, true);
}

char *tbs_uuid_to_dstr(const tbs_uuid_t *uuid, char *buf)
{
    return to_text(uuid, buf, false);
}

char *tbs_oid_to_dstr(const tbs_oid_t *oid, char *buf)
{
    // Through a copy: buf may be where the oid itself is.
    char local[TBS_UUID_DSTR_SIZE];
    to_text(oid, local, false);
    // For a null oid just the 7 bytes of "(NULL)" are copied, since the rest of local was not
    // filled.
    std::memcpy(buf, local, oid != nullptr ? sizeof local : sizeof kNullText);
    return buf;
}

tbs_status_t tbs_str_to_uuid(const char *str, tbs_uuid_t *uuid) { return parse(str, uuid); }
tbs_status_t tbs_str_to_oid(const char *str, tbs_oid_t *oid) { return parse(str, oid); }
tbs_status_t tbs_dstr_to_uuid(const char *str, tbs_uuid_t *uuid) { return parse(str, uuid); }
tbs_status_t tbs_dstr_to_oid(const char *str, tbs_oid_t *oid) { return parse(str, oid); }

int tbs_uuid_eq(const tbs_uuid_t *a, const tbs_uuid_t *b) { return std::memcmp(a, b, 16) == 0; }
int tbs_oid_eq(const tbs_oid_t *a, const tbs_oid_t *b) { return std::memcmp(a, b, 16) == 0; }
int tbs_uuid_cmp(const tbs_uuid_t *a, const tbs_uuid_t *b) { return compare(a, b); }
int tbs_oid_cmp(const tbs_oid_t *a, const tbs_oid_t *b) { return compare(a, b); }
uint32_t tbs_uuid_to_hash32(const tbs_uuid_t *uuid) { return hash32(uuid); }
uint32_t tbs_oid_to_hash32(const tbs_oid_t *oid) { return hash32(oid); }

void tbs_uuid_to_oid(const tbs_uuid_t *src, tbs_oid_t *dst) { std::memcpy(dst, src, 16); }
void tbs_oid_to_uuid(const tbs_oid_t *src, tbs_uuid_t *dst) { std::memcpy(dst, src, 16); }

tbs_status_t tbs_uuid_to_time(const tbs_uuid_t *uuid, uint32_t time_out[2])
{
    // Needs the standard variant (top bits 10) and version 1, as other versions carry no time.
    // Identifiers from tbs_uuid_gen are version 4 and give TBS_ST_NOT_FOUND.
    if (uuid->clock_seq_hi_and_reserved < 0x80 || uuid->clock_seq_hi_and_reserved > 0xBF ||
        (uuid->time_hi_and_version >> 12) != 1)
        return TBS_ST_NOT_FOUND;
    int64_t stamp = (static_cast<int64_t>(uuid->time_hi_and_version & 0x0fff) << 48) |
                    (static_cast<int64_t>(uuid->time_mid) << 32) | uuid->time_low;
    // The stamp counts 100 ns units from October 1582; the constant is the distance to 1970. A
    // stamp 25000000 units past it gives 2 seconds, the fraction being dropped.
    int64_t seconds = (stamp - 0x01B21DD213814000LL) / 10000000LL;
    time_out[0] = static_cast<uint32_t>(seconds);
    time_out[1] = 0;
    return TBS_ST_OK;
}

int tbs_fscanf_uuid(FILE *fp, int buflen, int eol, char *buf) { return fscanf_token(fp, buflen, eol, buf); }
int tbs_fscanf_oid(FILE *fp, int buflen, int eol, char *buf) { return fscanf_token(fp, buflen, eol, buf); }

tbs_status_t tbs_uuid_gen(tbs_uuid_t *uuid)
{
    uint8_t bytes[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are there. On an error *uuid has not been touched.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            tbs_msg_print_set3(6, 24, errno);
            return TBS_ST_ERROR;
        }
        got += static_cast<size_t>(n);
    }
    std::memcpy(uuid, bytes, 16);
    // Marks the bytes as a random identifier: version 4 in the top four bits and the standard
    // variant in the clock byte, which leaves 122 random bits.
    uuid->time_hi_and_version = static_cast<uint16_t>((uuid->time_hi_and_version & 0x0fff) | 0x4000);
    uuid->clock_seq_hi_and_reserved = static_cast<uint8_t>((uuid->clock_seq_hi_and_reserved & 0x3f) | 0x80);
    return TBS_ST_OK;
}
