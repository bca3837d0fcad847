// Security identifier records and credentials.
#include "ks/credutl.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "credutl_private.h"
#include "ks/imsg.h"
#include "ks/strutl.h"
#include "nt/nt_acct.h"
#include "nt/nt_domain.h"
#include "nt/nt_sid.h"
#include "ks/pfm.h"
#include "ks/stg.h"

// Converts identity records between a compact 34-byte SID, the platform's binary SID, numeric ids,
// names and printable text, and builds, copies, compares and searches sets of user, primary group
// and further groups. A compact record starts with its length and type, and the length counts
// those two bytes as well as the data. Numbers inside the data are big-endian, while platform SIDs
// hold sub-authorities in host order, so conversions between the two swap them. Fixed-size sets
// hold up to CREDUTL_MAX_GROUPS groups inline; whole and full sets own a heap array from
// stg_malloc. Functions with a status return 0 for success and 1 for failure, while comparisons
// and membership tests return 1 for a match.
const credutl_sid_t CREDUTL_SID_NOBODY = {2, CREDUTL_SID_TYPE_NOBODY, {0}};
// Length 2 means the two header bytes with no data after them. The unused data bytes are zero,
// which matters where whole records are compared with memcmp.
const credutl_sid_t CREDUTL_SID_DONTCARE = {2, CREDUTL_SID_TYPE_DONTCARE, {0}};

// Two header bytes leave 32 for data. The 33-byte limit in credutl_nt_sid_to_sid and the bound in
// used_length both rest on this size.
static_assert(sizeof(credutl_sid_t) == 34, "SID record is 34 bytes");

#define CREDUTL_SOURCE "lib/ks/credutl"
// Unlike the standard assert, this has no switch that removes it, so each check runs in every
// build.
#define CREDUTL_ASSERT(expr, text) ((expr) ? (void)0 : pfm_assert_fail(text, CREDUTL_SOURCE, __LINE__))

namespace {

// Platform binary SID: revision, count, 6 authority bytes, count host-order words.
const int kNtSidHeader = 8;
// With the 8-byte header this makes a full platform SID 8 + 4 * 15 = 68 bytes, more than a compact
// record can carry.
const int kNtMaxSubAuthorities = 15;

// Accepts revision 1 with at most 15 sub-authorities. It reads two bytes, so the caller must know
// that the memory behind the pointer is at least that long.
int nt_sid_valid(const uint8_t *p)
{
    return p != nullptr && p[0] == 1 && p[1] <= kNtMaxSubAuthorities;
}

// Trusts the count byte, so the SID should have passed nt_sid_valid first. A count of 2 gives 8 +
// 4 * 2 = 16 bytes.
int nt_sid_length(const uint8_t *p) { return kNtSidHeader + 4 * p[1]; }

// Goes through memcpy because the words sit at arbitrary byte addresses, where a direct uint32_t
// read could be misaligned.
uint32_t load_host32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void store_host32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

// Builds the value by shifts, so the result does not depend on the byte order of the machine: 00
// 00 03 E8 gives 1000.
uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Bytes of a record that are meaningful, bounded by the record's size.
size_t used_length(const credutl_sid_t *sid)
{
    // The length byte can say up to 255, and records can come from outside the process. The clamp
    // to 34 keeps comparing, hashing and printing inside the record.
    return sid->length > sizeof(credutl_sid_t) ? sizeof(credutl_sid_t) : sid->length;
}

// The S-1- text form of a platform SID.
void nt_sid_text(const uint8_t *p, char *buf, size_t size)
{
    // The authority is six bytes, most significant first, whatever the host order: 00 00 00 00 00
    // 05 becomes 5.
    uint64_t auth = 0;
    for (int i = 0; i < 6; i++)
        auth = (auth << 8) | p[2 + i];
    // Counts the characters the text needs so far. Once it reaches size the loop below must stop,
    // because size - n would wrap around to a huge unsigned value.
    int n;
    // An authority of 2^32 or more is printed as twelve hex digits. nt_sid_parse reads decimal
    // authorities up to 255, so such a text does not parse back.
    if (auth >> 32)
        n = std::snprintf(buf, size, "S-%u-0x%012llX", p[0], static_cast<unsigned long long>(auth));
    else
        n = std::snprintf(buf, size, "S-%u-%llu", p[0], static_cast<unsigned long long>(auth));
    for (int i = 0; i < p[1] && n > 0 && size_t(n) < size; i++)
        n += std::snprintf(buf + n, size - size_t(n), "-%u", load_host32(p + kNtSidHeader + 4 * i));
}

// Parses an unsigned decimal of at most max into *out; advances *text.
bool parse_decimal(const char **text, uint64_t max, uint64_t *out)
{
    // Works on a local pointer, so on failure both *text and *out keep their old values.
    const char *s = *text;
    // At least one digit is required, so an empty number is an error and not 0.
    if (*s < '0' || *s > '9')
        return false;
    uint64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + uint64_t(*s - '0');
        // Checking after each digit also prevents wraparound: the callers pass a max of at most 32
        // bits, so v * 10 + 9 still fits in 64 bits.
        if (v > max)
            return false;
        s++;
    }
    *text = s;
    *out = v;
    return true;
}

// "S-1-<authority below 256>-<sub>..." into a platform binary SID; the
// buffer holds the header and 15 sub-authorities.
bool nt_sid_parse(const char *text, uint8_t *out)
{
    // The revision is fixed by this prefix, and the match is case-sensitive.
    if (std::strncmp(text, "S-1-", 4) != 0)
        return false;
    const char *s = text + 4;
    uint64_t auth;
    // The limit of 255 lets the authority fit in the last of its six bytes, out[7]; the other five
    // stay zero from the memset.
    if (!parse_decimal(&s, 255, &auth))
        return false;
    std::memset(out, 0, kNtSidHeader + 4 * kNtMaxSubAuthorities);
    out[0] = 1;
    out[7] = uint8_t(auth);
    int count = 0;
    // Each round takes one dash and one number. S-1-5-32-544 gives authority 5 and sub-authorities
    // 32 and 544; S-1-5 alone is accepted with none, while a trailing dash fails because no digit
    // follows it.
    while (*s == '-') {
        s++;
        uint64_t sub;
        if (count == kNtMaxSubAuthorities || !parse_decimal(&s, UINT32_MAX, &sub))
            return false;
        store_host32(out + kNtSidHeader + 4 * count, uint32_t(sub));
        count++;
    }
    if (*s != '\0')
        return false;
    // The count is stored last, once the whole text has been accepted. On failure the buffer may
    // hold a partial SID, so callers must go by the return value.
    out[1] = uint8_t(count);
    return true;
}

// Signed decimal id after a "UID-" or "GID-" prefix: the whole rest must be
// a number in the 32-bit range.
bool parse_id(const char *s, int32_t *out)
{
    bool negative = false;
    if (*s == '-') {
        negative = true;
        s++;
    }
    uint64_t v;
    // The limit is 2147483648, the magnitude of the smallest int32_t; the next check refuses that
    // value when it has no minus sign. So -2147483648 is accepted and 2147483648 is not.
    if (!parse_decimal(&s, uint64_t(INT32_MAX) + 1, &v) || *s != '\0')
        return false;
    if (!negative && v > uint64_t(INT32_MAX))
        return false;
    *out = negative ? int32_t(-int64_t(v)) : int32_t(v);
    return true;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Serves as the stop signal for the hex loop in credutl_str_to_sid.
    return -1;
}

// An NT record that rebuilds into a valid platform SID of exactly its
// length, with an authority below 256 (so that its S-1- text parses back).
bool nt_record_well_formed(const credutl_sid_t *sid)
{
    if (sid->length < 2 + kNtSidHeader || sid->data[0] != 1 || sid->data[1] > 8 ||
        sid->length != 2 + kNtSidHeader + 4 * sid->data[1])
        return false;
    // Bytes 2 to 6 are the upper five authority bytes. With them zero, the authority is data[7]
    // alone and stays below 256.
    for (int i = 2; i < 7; i++)
        if (sid->data[i] != 0)
            return false;
    return true;
}

const char *msg_text(int row) { return imsg_catalog_text(_credutl_ks_msg_table_adr(), row); }

// Formats a catalogue row at buf + used; returns the characters it needed.
int format_row(char *buf, size_t size, size_t used, int row, ...)
{
    va_list ap;
    va_start(ap, row);
    // When the text is already full, vsnprintf gets a null buffer and size 0, which the C standard
    // allows for measuring. The returned length still counts, so a caller's running total can pass
    // size and reveal the overflow.
    char *dest = used < size ? buf + used : nullptr;
    size_t room = used < size ? size - used : 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(dest, room, msg_text(row), ap);
#pragma GCC diagnostic pop
    va_end(ap);
    // A formatting error counts as no characters, so the caller's unsigned total cannot go
    // backwards.
    return n < 0 ? 0 : n;
}

// Ends an overflowing text with "+" in its last two bytes.
void plus_ending(char *buf, size_t size)
{
    // Needs two bytes, one for the mark and one for the terminator. A one-byte buffer can hold
    // just the empty string.
    if (size >= 2) {
        buf[size - 2] = '+';
        buf[size - 1] = '\0';
    } else if (size == 1) {
        buf[0] = '\0';
    }
}

// Writes user and group, then a heading, then each group's text, and marks a cut list with a plus
// sign. Rows 8, 5 and 9 of the message catalogue supply the wording. A size of 0 leaves buf
// untouched.
char *sid_credentials_text(const credutl_sid_t *user, const credutl_sid_t *group, int ngroups,
                           const credutl_sid_t *groups, size_t size, char *buf)
{
    if (size == 0)
        return buf;
    char utext[CREDUTL_SID_STR_SIZE], gtext[CREDUTL_SID_STR_SIZE];
    credutl_sid_to_str(user, utext);
    credutl_sid_to_str(group, gtext);
    buf[0] = '\0';
    size_t used = size_t(format_row(buf, size, 0, 8, utext, gtext));
    // A text that exactly fills the buffer, with used equal to size - 1, is treated as overflowing
    // too, so its last character is replaced by the mark.
    if (used >= size - 1) {
        plus_ending(buf, size);
        return buf;
    }
    if (ngroups <= 0)
        return buf;
    int n = format_row(buf, size, used, 5);
    if (used + size_t(n) >= size - 1) {
        plus_ending(buf, size);
        return buf;
    }
    used += size_t(n);
    for (int i = 0; i < ngroups; i++) {
        char text[CREDUTL_SID_STR_SIZE];
        credutl_sid_to_str(&groups[i], text);
        size_t need = std::strlen(text) + 1; // the SID text and its blank
        // The extra 1 is the terminator. With size 1024, used 1000 and a 30-character SID, 1000 +
        // 31 + 1 passes 1024, so the SID is left out entirely and not cut in the middle.
        if (used + need + 1 > size) {
            // Three bytes hold the plus, a blank and the terminator. With less room the mark
            // overwrites the last character written, and the existing terminator stays in place.
            if (used + 3 <= size) {
                std::memcpy(buf + used, "+ ", 3);
            } else if (used > 0) {
                buf[used - 1] = '+';
            }
            return buf;
        }
        used += size_t(format_row(buf, size, used, 9, text));
    }
    return buf;
}

} // namespace

void credutl_nt_sid_to_sid(const void *nt_sid, credutl_sid_t *sid)
{
    const uint8_t *p = static_cast<const uint8_t *>(nt_sid);
    // The pointer must lead to a valid SID; callers that get one from the platform test it first.
    CREDUTL_ASSERT(nt_sid_valid(p), "CREDUTL_IS_VALID_SID(sidp)");
    int sidlen = nt_sid_length(p);
    // Six sub-authorities need 8 + 24 = 32 bytes and just fit. Seven need 36, and such a SID
    // becomes NOBODY, with a trace message as the one sign of it when tracing is on.
    if (sidlen >= 33) {
        if (imsg_get_desired_verbosity() > 1 && imsg_should_trace("credutl", 2)) {
            char text[CREDUTL_SID_STR_SIZE];
            nt_sid_text(p, text, sizeof text);
            imsg_print(IMSG_KIND_TRACE, "Sid %s won't fit\n", -1, text);
        }
        *sid = CREDUTL_SID_NOBODY;
        return;
    }
    // Zeroing the whole record keeps the bytes after the data equal for equal SIDs, which
    // credutl_compare_whole_credentials relies on when it compares group arrays byte by byte.
    std::memset(sid, 0, sizeof *sid);
    sid->type = CREDUTL_SID_TYPE_NT;
    int i = 0;
    sid->data[i++] = p[0];
    sid->data[i++] = p[1];
    for (int k = 0; k < 6; k++)
        sid->data[i++] = p[2 + k];
    // The words change from host order to big-endian here, so the record has the same bytes on any
    // machine. For S-1-5-32-544 the words become 00 00 00 20 and 00 00 02 20, and the final length
    // is 2 + 16 = 18.
    for (int k = 0; k < p[1]; k++, i += 4)
        store_be32(sid->data + i, load_host32(p + kNtSidHeader + 4 * k));
    CREDUTL_ASSERT(i == sidlen, "i == sidlen");
    sid->length = uint8_t(2 + sidlen);
}

void credutl_sid_to_nt_sid(const credutl_sid_t *sid, size_t size, void *nt_sid)
{
    uint8_t *out = static_cast<uint8_t *>(nt_sid);
    // Clears the full buffer first, so size must be its true size. The NOBODY branch below also
    // depends on these zeros for its authority and sub-authority.
    std::memset(out, 0, size);
    // Both special types give the same SID, so converting back cannot tell them apart. The SID
    // takes 8 + 4 = 12 bytes.
    if (sid->type == CREDUTL_SID_TYPE_NOBODY || sid->type == CREDUTL_SID_TYPE_DONTCARE) {
        // The null SID S-1-0-0.
        CREDUTL_ASSERT(size >= 12, "sidlen <= sid_size");
        out[0] = 1;
        out[1] = 1;
        return;
    }
    // A UNIX record has no platform form here and fails this assertion; callers must sort out the
    // type beforehand.
    CREDUTL_ASSERT(sid->type == CREDUTL_SID_TYPE_NT, "cred_sidp->type == CREDUTL_SID_TYPE_NT");
    uint8_t revision = sid->data[0];
    uint8_t count = sid->data[1];
    CREDUTL_ASSERT(count <= 8, "CREDUTL_IS_VALID_SID(sidp)");
    int sidlen = kNtSidHeader + 4 * count;
    CREDUTL_ASSERT(size_t(sidlen) <= size, "sidlen <= sid_size");
    // The count byte lies inside the data and could claim more words than the length covers, so
    // the two are checked against each other before the words are read.
    CREDUTL_ASSERT(sidlen + 2 <= int(used_length(sid)), "sidlen == i");
    out[0] = revision;
    out[1] = count;
    std::memcpy(out + 2, sid->data + 2, 6);
    // Header and words have the same offsets in both forms, so one index serves source and target;
    // just the byte order of the words differs.
    int i = kNtSidHeader;
    for (int k = 0; k < count; k++, i += 4)
        store_host32(out + i, load_be32(sid->data + i));
    CREDUTL_ASSERT(out[0] == revision, "isidp->Revision == revision");
    CREDUTL_ASSERT(nt_sid_valid(out), "CREDUTL_IS_VALID_SID(sidp)");
    CREDUTL_ASSERT(sidlen == i, "sidlen == i");
}

// Data is four big-endian id bytes and one kind byte, so the length is 2 + 4 + 1 = 7. Id 1000 is
// stored as 00 00 03 E8, and a negative id keeps its two's complement bits: -2 is FF FF FF FE.
static void unix_id_to_sid(int32_t id, uint8_t kind, credutl_sid_t *sid)
{
    std::memset(sid, 0, sizeof *sid);
    sid->length = 7;
    sid->type = CREDUTL_SID_TYPE_UNIX;
    store_be32(sid->data, uint32_t(id));
    sid->data[4] = kind;
}

void credutl_unix_uid_to_sid(credutl_uid_t uid, credutl_sid_t *sid)
{
    unix_id_to_sid(uid, CREDUTL_SID_UNIX_UID, sid);
}

void credutl_unix_gid_to_sid(credutl_gid_t gid, credutl_sid_t *sid)
{
    unix_id_to_sid(gid, CREDUTL_SID_UNIX_GID, sid);
}

// The type must be UNIX, but a wrong length or kind is answered with NOBODY. Asking a GID record
// for its UID therefore gives -2, the same result as a record that really holds -2.
static int32_t sid_to_unix_id(const credutl_sid_t *sid, uint8_t kind)
{
    CREDUTL_ASSERT(sid->type == CREDUTL_SID_TYPE_UNIX, "sid_p->type == CREDUTL_SID_TYPE_UNIX");
    if (sid->length != 7 || sid->data[4] != kind)
        return CREDUTL_UID_NOBODY;
    return int32_t(load_be32(sid->data));
}

credutl_uid_t credutl_sid_to_unix_uid(const credutl_sid_t *sid)
{
    return sid_to_unix_id(sid, CREDUTL_SID_UNIX_UID);
}

credutl_gid_t credutl_sid_to_unix_gid(const credutl_sid_t *sid)
{
    return sid_to_unix_id(sid, CREDUTL_SID_UNIX_GID);
}

// Numeric ids and SIDs: ordinary ids map through the platform library's
// domain table; an id or SID it cannot map becomes NOBODY or -2.
void credutl_uid_to_sid(credutl_sid_t *sid, credutl_uid_t uid)
{
    if (uid == CREDUTL_UID_DONTCARE) {
        *sid = CREDUTL_SID_DONTCARE;
        return;
    }
    *sid = CREDUTL_SID_NOBODY;
    // The output already holds NOBODY at this point, so this return and each failed lookup below
    // leave a valid record behind.
    if (uid == CREDUTL_UID_NOBODY)
        return;
    void *nt = nullptr;
    if (nt_uid_to_sid(uid, &nt) == 0 && nt != nullptr) {
        // The check comes first because credutl_nt_sid_to_sid asserts on an invalid SID. The SID
        // is freed whether or not it was valid, since the lookup hands over ownership.
        if (nt_sid_is_valid(nt))
            credutl_nt_sid_to_sid(nt, sid);
        nt_free_sid(nt);
    }
}

// User and group ids go through the same platform lookup, so a given number yields the same SID in
// either role. Ordinary ids become NT records here; credutl_unix_gid_to_sid makes the UNIX kind.
void credutl_gid_to_sid(credutl_sid_t *sid, credutl_gid_t gid) { credutl_uid_to_sid(sid, gid); }

// The id of an NT record through the platform library; -2 when none.
static int32_t nt_record_id(const credutl_sid_t *sid)
{
    // The conversion below asserts on malformed data, so a record that fails this test is answered
    // with NOBODY instead.
    if (!nt_record_well_formed(sid))
        return CREDUTL_UID_NOBODY;
    uint8_t nt[CREDUTL_NT_SID_BUF_SIZE];
    credutl_sid_to_nt_sid(sid, sizeof nt, nt);
    int id = nt_sid_to_uid(nt);
    // The library reports a SID without an id as -1, which is turned into this module's own value
    // for nobody.
    return id == -1 ? CREDUTL_UID_NOBODY : id;
}

// A UNIX record holds its id directly, and an NT record needs a platform lookup. Unknown types
// count as NOBODY, so callers see -2 for a foreign record and need no separate error path.
credutl_uid_t credutl_sid_to_uid(const credutl_sid_t *sid)
{
    switch (sid->type) {
    case CREDUTL_SID_TYPE_DONTCARE:
        return CREDUTL_UID_DONTCARE;
    case CREDUTL_SID_TYPE_UNIX:
        return credutl_sid_to_unix_uid(sid);
    case CREDUTL_SID_TYPE_NT:
        return nt_record_id(sid);
    default:
        return CREDUTL_UID_NOBODY;
    }
}

// Differs from credutl_sid_to_uid in the UNIX case, where the record must be of the GID kind to
// give its id.
credutl_gid_t credutl_sid_to_gid(const credutl_sid_t *sid)
{
    switch (sid->type) {
    case CREDUTL_SID_TYPE_DONTCARE:
        return CREDUTL_UID_DONTCARE;
    case CREDUTL_SID_TYPE_UNIX:
        return credutl_sid_to_unix_gid(sid);
    case CREDUTL_SID_TYPE_NT:
        return nt_record_id(sid);
    default:
        return CREDUTL_UID_NOBODY;
    }
}

int credutl_sid_eq(const credutl_sid_t *a, const credutl_sid_t *b)
{
    if (a == b)
        return 1;
    if (a->length != b->length)
        return 0;
    // The compared range starts at the length byte, so it covers type and data together. Bytes
    // past the length are ignored, and leftovers there do not make two records differ.
    return std::memcmp(a, b, used_length(a)) == 0;
}

// Must agree with credutl_sid_keycmp_fn: keys that compare equal have to give the same hash. That
// is why the two special types hash by type alone, as the comparison ignores their data.
uint32_t credutl_sid_hash_fn(const void *key)
{
    const credutl_sid_t *sid = static_cast<const credutl_sid_t *>(key);
    switch (sid->type) {
    case CREDUTL_SID_TYPE_NOBODY:
    case CREDUTL_SID_TYPE_DONTCARE:
        return sid->type;
    case CREDUTL_SID_TYPE_UNIX:
    case CREDUTL_SID_TYPE_NT: {
        uint32_t h = sid->type;
        size_t n = used_length(sid);
        for (size_t i = 2; i < n; i++) {
            // Bytes are taken as signed, so FF enters as FFFFFFFF. Changing this would change the
            // hash of records with bytes above 7F.
            int32_t b = static_cast<int8_t>(sid->data[i - 2]);
            // With h at 1 and a data byte of 5, the step gives 1 + (5 ^ 128) = 134. The arithmetic
            // is unsigned, so overflow wraps in a defined way.
            h = h + (uint32_t(b) ^ (h << 7));
        }
        return h;
    }
    default:
        return 0;
    }
}

// Returns 1 for equal keys, the reverse of memcmp. A record of an unknown type matches nothing,
// not even itself, unlike in credutl_sid_eq.
int credutl_sid_keycmp_fn(const void *ka, const void *kb)
{
    const credutl_sid_t *a = static_cast<const credutl_sid_t *>(ka);
    const credutl_sid_t *b = static_cast<const credutl_sid_t *>(kb);
    if (a->type != b->type)
        return 0;
    switch (a->type) {
    case CREDUTL_SID_TYPE_NOBODY:
    case CREDUTL_SID_TYPE_DONTCARE:
        return 1;
    case CREDUTL_SID_TYPE_UNIX:
    case CREDUTL_SID_TYPE_NT:
        return a->length == b->length && std::memcmp(a, b, used_length(a)) == 0;
    default:
        return 0;
    }
}

// Prints the type in decimal and the data in hex, a form credutl_str_to_sid reads back. A record
// of type 7 with bytes 0A 1B gives SID:7.0a1b. The buffer must hold CREDUTL_SID_STR_SIZE bytes.
char *credutl_sid_to_str_raw(const credutl_sid_t *sid, char *buf)
{
    int n = std::snprintf(buf, CREDUTL_SID_STR_SIZE, "SID:%d.", int(sid->type));
    size_t len = used_length(sid);
    // Two hex digits and a terminator need three bytes, so the last start that fits in 184 is 181.
    for (size_t i = 2; i < len && n < 182; i++)
        n += std::snprintf(buf + n, CREDUTL_SID_STR_SIZE - size_t(n), "%02x", sid->data[i - 2]);
    return buf;
}

// Picks the text form by type and falls back to the raw form for what it cannot interpret. The
// buffer must have CREDUTL_SID_STR_SIZE bytes, as no size is passed.
char *credutl_sid_to_str(const credutl_sid_t *sid, char *buf)
{
    switch (sid->type) {
    case CREDUTL_SID_TYPE_NOBODY:
        std::strcpy(buf, "NOBODY");
        return buf;
    case CREDUTL_SID_TYPE_DONTCARE:
        std::strcpy(buf, "DONTCARE");
        return buf;
    case CREDUTL_SID_TYPE_UNIX: {
        // Records arrive from the wire and from stored attributes: one that
        // is not a well-formed UNIX id prints in the raw form rather than
        // ending the process.
        uint8_t kind = sid->data[4];
        if (sid->length != 7 || (kind != CREDUTL_SID_UNIX_UID && kind != CREDUTL_SID_UNIX_GID))
            return credutl_sid_to_str_raw(sid, buf);
        std::snprintf(buf, CREDUTL_SID_STR_SIZE, "UNIX:%s-%d",
                      kind == CREDUTL_SID_UNIX_UID ? "UID" : "GID", int32_t(load_be32(sid->data)));
        return buf;
    }
    case CREDUTL_SID_TYPE_NT: {
        if (!nt_record_well_formed(sid))
            return credutl_sid_to_str_raw(sid, buf);
        uint8_t nt[CREDUTL_NT_SID_BUF_SIZE];
        credutl_sid_to_nt_sid(sid, sizeof nt, nt);
        // Copies the three letters without a terminator; nt_sid_text writes directly after them
        // and ends the string.
        std::memcpy(buf, "NT:", 3);
        nt_sid_text(nt, buf + 3, 184 - 3);
        return buf;
    }
    default:
        return credutl_sid_to_str_raw(sid, buf);
    }
}

// Recognises the forms that credutl_sid_to_str writes, by their case-sensitive prefixes. On a
// return of 1 the output record is left as it was.
int credutl_str_to_sid(const char *text, credutl_sid_t *sid)
{
    if (text == nullptr)
        return 1;
    if (std::strcmp(text, "NOBODY") == 0) {
        *sid = CREDUTL_SID_NOBODY;
        return 0;
    }
    if (std::strcmp(text, "DONTCARE") == 0) {
        *sid = CREDUTL_SID_DONTCARE;
        return 0;
    }
    if (std::strncmp(text, "UNIX:", 5) == 0) {
        const char *rest = text + 5;
        uint8_t kind;
        if (std::strncmp(rest, "UID-", 4) == 0)
            kind = CREDUTL_SID_UNIX_UID;
        else if (std::strncmp(rest, "GID-", 4) == 0)
            kind = CREDUTL_SID_UNIX_GID;
        else
            return 1;
        // A number is required: a text without one must not become id 0.
        int32_t id;
        if (!parse_id(rest + 4, &id))
            return 1;
        unix_id_to_sid(id, kind, sid);
        return 0;
    }
    if (std::strncmp(text, "NT:", 3) == 0) {
        uint8_t nt[kNtSidHeader + 4 * kNtMaxSubAuthorities];
        if (!nt_sid_parse(text + 3, nt))
            return 1;
        // A text with seven to fifteen sub-authorities parses, but does not fit in a record, so
        // the result is NOBODY with a return of 0.
        credutl_nt_sid_to_sid(nt, sid);
        return 0;
    }
    if (std::strncmp(text, "SID:", 4) == 0) {
        const char *s = text + 4;
        uint64_t kind;
        // The type must fit in the record's single type byte, hence the limit of 255.
        if (!parse_decimal(&s, 255, &kind))
            return 1;
        const char *point = std::strchr(s, '.');
        if (point == nullptr)
            return 1;
        // Built in a local record, so that too much data can still be refused without touching the
        // caller's record.
        credutl_sid_t out;
        std::memset(&out, 0, sizeof out);
        out.type = uint8_t(kind);
        size_t n = 0;
        // Takes hex digits in pairs and stops at the first pair that is not hex. A single digit
        // left at the end is ignored: 0a1 gives the one byte 0A. Testing p[0] before p[1] keeps
        // the loop from reading past the terminator.
        for (const char *p = point + 1; p[0] != '\0' && p[1] != '\0'; p += 2) {
            int hi = hex_value(p[0]), lo = hex_value(p[1]);
            if (hi < 0 || lo < 0)
                break;
            if (n == CREDUTL_SID_DATA_SIZE)
                return 1; // more data bytes than the record holds
            out.data[n++] = uint8_t(hi << 4 | lo);
        }
        // At most 2 + 32 = 34, so the cast to one byte loses nothing.
        out.length = uint8_t(2 + n);
        *sid = out;
        return 0;
    }
    return 1;
}

// Copies the list without the primary group and the two special types, then drops repeats that
// stand next to each other. The result is built in a local record, so the inputs may lie inside
// out.
int credutl_init_sid_credentials(const credutl_sid_t *user, const credutl_sid_t *group, int n,
                                 const credutl_sid_t *groups, credutl_sid_credentials_t *out)
{
    credutl_sid_credentials_t cred;
    std::memset(&cred, 0, sizeof cred);
    cred.user = *user;
    cred.group = *group;
    int kept = 0;
    // The limit counts kept entries, so skipped groups do not use up room. Groups beyond the limit
    // are dropped without an error.
    for (int i = 0; i < n && kept < CREDUTL_MAX_GROUPS; i++) {
        const credutl_sid_t *g = &groups[i];
        if (credutl_sid_eq(g, group) || g->type == CREDUTL_SID_TYPE_NOBODY ||
            g->type == CREDUTL_SID_TYPE_DONTCARE)
            continue;
        cred.groups[kept++] = *g;
    }
    int count = 0;
    for (int i = 0; i < kept; i++) {
        // Each entry is compared with the last one kept, so just adjacent duplicates go: A A B A
        // becomes A B A.
        if (count > 0 && credutl_sid_eq(&cred.groups[i], &cred.groups[count - 1]))
            continue;
        cred.groups[count++] = cred.groups[i];
    }
    // Squeezing out duplicates leaves old copies behind the new end; they are cleared so that
    // unused slots are zero.
    for (int i = count; i < CREDUTL_MAX_GROUPS; i++)
        std::memset(&cred.groups[i], 0, sizeof cred.groups[i]);
    cred.ngroups = count;
    *out = cred;
    return 0;
}

int credutl_init_credentials(credutl_uid_t uid, credutl_gid_t gid, int n, const credutl_gid_t *gids,
                             credutl_credentials_t *out)
{
    // Unlike credutl_init_sid_credentials, which cuts a long list, this function requires that the
    // input already fits.
    CREDUTL_ASSERT(n <= CREDUTL_MAX_GROUPS, "ngroup <= maxgroups");
    credutl_credentials_t cred;
    std::memset(&cred, 0, sizeof cred);
    cred.uid = uid;
    cred.gid = gid;
    for (int i = 0; i < n; i++)
        if (gids[i] != gid)
            cred.groups[cred.ngroups++] = gids[i];
    *out = cred;
    return 0;
}

// Keeps each group in its position: an id without a SID becomes a NOBODY entry and still counts.
// The opposite conversion drops such entries, so a round trip can shorten the list.
int credutl_credentials_to_sid_credentials(const credutl_credentials_t *cred,
                                           credutl_sid_credentials_t *out)
{
    credutl_sid_credentials_t r;
    std::memset(&r, 0, sizeof r);
    credutl_uid_to_sid(&r.user, cred->uid);
    credutl_gid_to_sid(&r.group, cred->gid);
    // The count is forced into the range of the inline array before it is used as a loop bound, in
    // case the record was filled elsewhere with a bad value.
    int n = cred->ngroups < 0 ? 0 : (cred->ngroups > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : cred->ngroups);
    for (int i = 0; i < n; i++)
        credutl_gid_to_sid(&r.groups[i], cred->groups[i]);
    r.ngroups = n;
    *out = r;
    return 0;
}

// The caller owns the resulting group array and releases it with credutl_free_whole_credentials.
// The old contents of out are cleared without being freed, so it must not own an array on entry.
int credutl_full_credentials_to_whole_credentials(const credutl_full_credentials_t *cred,
                                                  credutl_whole_credentials_t *out)
{
    std::memset(out, 0, sizeof *out);
    credutl_uid_to_sid(&out->user, cred->uid);
    credutl_gid_to_sid(&out->group, cred->gid);
    if (cred->ngroups <= 0)
        return 0;
    out->groups = static_cast<credutl_sid_t *>(stg_malloc(sizeof(credutl_sid_t) * size_t(cred->ngroups)));
    if (out->groups == nullptr)
        return 1;
    for (int i = 0; i < cred->ngroups; i++)
        credutl_gid_to_sid(&out->groups[i], cred->groups[i]);
    // Set last, so that after a failed allocation the record shows no groups, though user and
    // group are already filled in.
    out->ngroups = cred->ngroups;
    return 0;
}

int credutl_sid_credentials_to_credentials(const credutl_sid_credentials_t *cred,
                                           credutl_credentials_t *out)
{
    credutl_credentials_t r;
    std::memset(&r, 0, sizeof r);
    r.uid = credutl_sid_to_uid(&cred->user);
    r.gid = credutl_sid_to_gid(&cred->group);
    int n = cred->ngroups > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : cred->ngroups;
    for (int i = 0; i < n; i++) {
        credutl_gid_t g = credutl_sid_to_gid(&cred->groups[i]);
        // Groups that do not map are dropped and the rest move up. The user and primary group have
        // no such filter and may come out as NOBODY.
        if (g != CREDUTL_UID_NOBODY)
            r.groups[r.ngroups++] = g;
    }
    *out = r;
    return 0;
}

int credutl_whole_credentials_to_qvrc(const credutl_whole_credentials_t *cred,
                                      credutl_full_credentials_t *out)
{
    std::memset(out, 0, sizeof *out);
    out->uid = credutl_sid_to_uid(&cred->user);
    out->gid = credutl_sid_to_gid(&cred->group);
    if (cred->ngroups <= 0)
        return 0;
    // Sized for the source count, although fewer entries may be stored. If no group maps, the
    // array exists with a count of 0, so the caller must free it by pointer and not by count.
    out->groups = static_cast<credutl_gid_t *>(stg_malloc(sizeof(credutl_gid_t) * size_t(cred->ngroups)));
    if (out->groups == nullptr)
        return 1;
    for (int i = 0; i < cred->ngroups; i++) {
        credutl_gid_t g = credutl_sid_to_gid(&cred->groups[i]);
        if (g != CREDUTL_UID_NOBODY)
            out->groups[out->ngroups++] = g;
    }
    return 0;
}

// Copies the group records unchanged into a new array that the caller owns. An empty list gives a
// null pointer and a count of 0.
int credutl_sid_credentials_to_whole(const credutl_sid_credentials_t *cred,
                                     credutl_whole_credentials_t *out)
{
    std::memset(out, 0, sizeof *out);
    out->user = cred->user;
    out->group = cred->group;
    int n = cred->ngroups > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : cred->ngroups;
    if (n <= 0)
        return 0;
    out->groups = static_cast<credutl_sid_t *>(stg_malloc(sizeof(credutl_sid_t) * size_t(n)));
    if (out->groups == nullptr)
        return 1;
    std::memcpy(out->groups, cred->groups, sizeof(credutl_sid_t) * size_t(n));
    out->ngroups = n;
    return 0;
}

int credutl_whole_credentials_to_sid(const credutl_whole_credentials_t *cred, int allow_truncate,
                                     credutl_sid_credentials_t *out)
{
    // Refuses before writing, so out is untouched when the list is too long. With truncation
    // allowed, the first CREDUTL_MAX_GROUPS groups are kept in order.
    if (cred->ngroups > CREDUTL_MAX_GROUPS && !allow_truncate)
        return 1;
    credutl_sid_credentials_t r;
    std::memset(&r, 0, sizeof r);
    r.user = cred->user;
    r.group = cred->group;
    int n = cred->ngroups > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : cred->ngroups;
    for (int i = 0; i < n; i++)
        r.groups[i] = cred->groups[i];
    r.ngroups = n < 0 ? 0 : n;
    *out = r;
    return 0;
}

// Makes a deep copy in a local record and stores it at the end, so dst is unchanged on failure. An
// array that dst already owned is not freed here; the caller must release it first.
int credutl_copy_whole_credentials(const credutl_whole_credentials_t *src,
                                   credutl_whole_credentials_t *dst)
{
    credutl_whole_credentials_t r;
    std::memset(&r, 0, sizeof r);
    r.user = src->user;
    r.group = src->group;
    if (src->ngroups > 0) {
        r.groups = static_cast<credutl_sid_t *>(stg_malloc(sizeof(credutl_sid_t) * size_t(src->ngroups)));
        if (r.groups == nullptr)
            return 1;
        std::memcpy(r.groups, src->groups, sizeof(credutl_sid_t) * size_t(src->ngroups));
        r.ngroups = src->ngroups;
    }
    *dst = r;
    return 0;
}

int credutl_compare_whole_credentials(const credutl_whole_credentials_t *a,
                                      const credutl_whole_credentials_t *b)
{
    if (a->ngroups != b->ngroups)
        return 0;
    if (!credutl_sid_keycmp_fn(&a->user, &b->user) || !credutl_sid_keycmp_fn(&a->group, &b->group))
        return 0;
    if (a->ngroups <= 0)
        return 1;
    // Compares whole 34-byte records in order. The same groups in another order count as
    // different, and so do differing bytes past a record's length, so records need zeroed tails.
    return std::memcmp(a->groups, b->groups, sizeof(credutl_sid_t) * size_t(a->ngroups)) == 0;
}

// Leaves user and group in place and resets pointer and count together, so the record reads as one
// without groups.
void credutl_free_whole_credentials(credutl_whole_credentials_t *cred)
{
    stg_free(cred->groups);
    cred->groups = nullptr;
    cred->ngroups = 0;
}

void credutl_free_string_credentials(credutl_string_credentials_t *cred)
{
    stg_free(cred->user);
    stg_free(cred->group);
    cred->user = cred->group = nullptr;
    // Walks all slots whatever ngroups says. Builders can thus give up halfway without setting the
    // count, but the record must have been zeroed before it was filled, or stale pointers would be
    // freed.
    for (int i = 0; i < CREDUTL_MAX_GROUPS; i++) {
        stg_free(cred->groups[i]);
        cred->groups[i] = nullptr;
    }
    cred->ngroups = 0;
}

void credutl_free_whole_string_credentials(credutl_whole_string_credentials_t *cred)
{
    stg_free(cred->user);
    stg_free(cred->group);
    cred->user = cred->group = nullptr;
    // Here the count decides which names are freed, so ngroups must never cover a slot that has
    // not been set. The names go before the array that holds them.
    if (cred->groups != nullptr)
        for (int i = 0; i < cred->ngroups; i++)
            stg_free(cred->groups[i]);
    stg_free(cred->groups);
    cred->groups = nullptr;
    cred->ngroups = 0;
}

namespace {

// A null name is copied as null and is no error. The flag is cleared on failed storage and never
// set again, so one test after many copies is enough.
char *copy_name(const char *s, bool *ok)
{
    if (s == nullptr)
        return nullptr;
    char *c = stg_strdup(s);
    if (c == nullptr)
        *ok = false;
    return c;
}

// Two null names are equal, and a null differs from an empty string. The comparison is
// case-sensitive, unlike credutl_string_eq.
bool names_equal(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::strcmp(a, b) == 0;
}

void bounded_copy(char *dst, size_t size, const char *src, size_t len)
{
    if (size == 0)
        return;
    // Cuts the text to leave room for the terminator, and does not report it: size 4 with a
    // five-letter source keeps three letters.
    if (len >= size)
        len = size - 1;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

} // namespace

// Tries each name, then tests once at the end. If one copy failed, the others are freed and dst
// keeps its old contents.
int credutl_copy_string_credentials(const credutl_string_credentials_t *src, credutl_string_credentials_t *dst)
{
    credutl_string_credentials_t r;
    std::memset(&r, 0, sizeof r);
    bool ok = true;
    r.user = copy_name(src->user, &ok);
    r.group = copy_name(src->group, &ok);
    int n = src->ngroups < 0 ? 0 : (src->ngroups > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : src->ngroups);
    for (int i = 0; i < n; i++)
        r.groups[i] = copy_name(src->groups[i], &ok);
    r.ngroups = n;
    if (!ok) {
        credutl_free_string_credentials(&r);
        return 1;
    }
    *dst = r;
    return 0;
}

int credutl_copy_whole_string_credentials(const credutl_whole_string_credentials_t *src,
                                          credutl_whole_string_credentials_t *dst)
{
    credutl_whole_string_credentials_t r;
    std::memset(&r, 0, sizeof r);
    bool ok = true;
    r.user = copy_name(src->user, &ok);
    r.group = copy_name(src->group, &ok);
    if (ok && src->ngroups > 0 && src->groups != nullptr) {
        r.groups = static_cast<char **>(stg_malloc(sizeof(char *) * size_t(src->ngroups)));
        if (r.groups == nullptr) {
            ok = false;
        } else {
            r.ngroups = src->ngroups;
            // The loop does not stop after a failure, so each slot up to ngroups is set to a copy
            // or null before the cleanup reads it.
            for (int i = 0; i < src->ngroups; i++)
                r.groups[i] = copy_name(src->groups[i], &ok);
        }
    }
    if (!ok) {
        credutl_free_whole_string_credentials(&r);
        return 1;
    }
    *dst = r;
    return 0;
}

int credutl_compare_whole_string_credentials(const credutl_whole_string_credentials_t *a,
                                             const credutl_whole_string_credentials_t *b)
{
    if (a->ngroups != b->ngroups || !names_equal(a->user, b->user) || !names_equal(a->group, b->group))
        return 0;
    // Names are compared in order. A missing array stands for null names, so it matches an array
    // of the same count with nothing but nulls.
    for (int i = 0; i < a->ngroups; i++)
        if (!names_equal(a->groups ? a->groups[i] : nullptr, b->groups ? b->groups[i] : nullptr))
            return 0;
    return 1;
}

void credutl_crack_fq_name(const char *name, char *domain, size_t domain_size, char *user, size_t user_size)
{
    const char *sep = std::strpbrk(name, "\\/");
    if (sep == nullptr) {
        bounded_copy(domain, domain_size, "<unknown>", 9);
        bounded_copy(user, user_size, name, std::strlen(name));
        return;
    }
    bounded_copy(domain, domain_size, name, size_t(sep - name));
    bounded_copy(user, user_size, sep + 1, std::strlen(sep + 1));
}

// The caller's buffer must hold 1024 bytes. A longer text is cut by the formatter without the plus
// mark that the SID versions add.
char *credutl_credentials_to_str(const credutl_credentials_t *cred, char *buf)
{
    const size_t size = 1024;
    size_t used = size_t(format_row(buf, size, 0, 4, cred->uid, cred->gid));
    if (cred->ngroups > 0 && used < size) {
        used += size_t(format_row(buf, size, used, 5));
        int n = cred->ngroups > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : cred->ngroups;
        // The total may pass the size, since format_row returns the length needed; testing it here
        // ends the loop once the buffer is full.
        for (int i = 0; i < n && used < size; i++)
            used += size_t(format_row(buf, size, used, 6, cred->groups[i]));
    }
    return buf;
}

// Shares the 1024-byte rule of credutl_credentials_to_str; the SID whole version takes the size as
// an argument.
char *credutl_sid_credentials_to_str(const credutl_sid_credentials_t *cred, char *buf)
{
    int n = cred->ngroups > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : cred->ngroups;
    return sid_credentials_text(&cred->user, &cred->group, n, cred->groups, 1024, buf);
}

char *credutl_whole_credentials_to_str(const credutl_whole_credentials_t *cred, size_t size, char *buf)
{
    return sid_credentials_text(&cred->user, &cred->group, cred->groups ? cred->ngroups : 0,
                                cred->groups, size, buf);
}

// The primary group counts as a member although it is normally not in the list, because
// credutl_init_credentials filters it out.
int credutl_has_group(credutl_gid_t gid, const credutl_credentials_t *cred)
{
    if (gid == cred->gid)
        return 1;
    int n = cred->ngroups > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : cred->ngroups;
    for (int i = 0; i < n; i++)
        if (cred->groups[i] == gid)
            return 1;
    return 0;
}

// Compares record bytes, so a UNIX GID record does not match an NT record for the same group.
// Nothing is mapped between the two forms.
int credutl_has_group_sid(const credutl_sid_t *sid, const credutl_sid_credentials_t *cred)
{
    if (credutl_sid_eq(sid, &cred->group))
        return 1;
    int n = cred->ngroups > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : cred->ngroups;
    for (int i = 0; i < n; i++)
        if (credutl_sid_eq(sid, &cred->groups[i]))
            return 1;
    return 0;
}

int credutl_has_group_whole(const credutl_sid_t *sid, const credutl_whole_credentials_t *cred)
{
    if (credutl_sid_eq(sid, &cred->group))
        return 1;
    for (int i = 0; cred->groups != nullptr && i < cred->ngroups; i++)
        if (credutl_sid_eq(sid, &cred->groups[i]))
            return 1;
    return 0;
}

int credutl_has_user_sid(const credutl_sid_t *sid, const credutl_sid_credentials_t *cred)
{
    // The special types match no one. Without this test a NOBODY query would match a set whose
    // user could not be mapped and became NOBODY as well.
    if (sid->type == CREDUTL_SID_TYPE_NOBODY || sid->type == CREDUTL_SID_TYPE_DONTCARE)
        return 0;
    if (credutl_sid_eq(sid, &cred->user))
        return 1;
    // An NT SID does not say whether it names a user or a group, so the groups are searched too. A
    // UNIX record carries its kind and needs no second search.
    if (sid->type == CREDUTL_SID_TYPE_NT)
        return credutl_has_group_sid(sid, cred);
    return 0;
}

// Follows the same rules as credutl_has_user_sid, for a set with a heap array.
int credutl_has_user(const credutl_sid_t *sid, const credutl_whole_credentials_t *cred)
{
    if (sid->type == CREDUTL_SID_TYPE_NOBODY || sid->type == CREDUTL_SID_TYPE_DONTCARE)
        return 0;
    if (credutl_sid_eq(sid, &cred->user))
        return 1;
    if (sid->type == CREDUTL_SID_TYPE_NT)
        return credutl_has_group_whole(sid, cred);
    return 0;
}

// Appends without looking for duplicates or the primary group. A full list returns 1 and is left
// unchanged.
int credutl_add_group_sid_to_group_list(credutl_sid_credentials_t *cred, const credutl_sid_t *sid)
{
    if (cred->ngroups >= CREDUTL_MAX_GROUPS)
        return 1;
    cred->groups[cred->ngroups++] = *sid;
    return 0;
}

int credutl_remove_group_sid_from_group_list(credutl_sid_credentials_t *cred, const credutl_sid_t *sid)
{
    int n = cred->ngroups > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : cred->ngroups;
    for (int i = 0; i < n; i++) {
        if (credutl_sid_eq(sid, &cred->groups[i])) {
            // The last entry fills the gap, so the order is not kept: removing A from A B C gives
            // C B. One match is removed per call, and a SID that is not in the list also returns
            // 0.
            cred->groups[i] = cred->groups[n - 1];
            std::memset(&cred->groups[n - 1], 0, sizeof cred->groups[n - 1]);
            cred->ngroups = n - 1;
            return 0;
        }
    }
    return 0;
}

// ---- credentials of the process ----

namespace {

const int kRowGetgroups = 3; // credutl catalogue: "getgroups failed: %s\n"
const int kKsRowNoStorage = 15; // ks catalogue: "Unable to allocate storage.\n"
const char kNobodyName[] = "nobody";
const char kUnknownDomain[] = "<unknown>";

void getgroups_failed(int e)
{
    imsg_print(IMSG_KIND_ERROR, _credutl_ks_msg_table_adr(), kRowGetgroups, imsg_strerror(e));
}

// Whole credentials from a group query (limited or complete).
int whole_credentials(credutl_whole_credentials_t *out, int (*query)(int, credutl_sid_t *))
{
    std::memset(out, 0, sizeof *out);
    int n = query(0, nullptr);
    if (n < 0) {
        getgroups_failed(errno);
        return 1;
    }
    credutl_sid_t *groups = nullptr;
    int count = 0;
    if (n > 0) {
        groups = static_cast<credutl_sid_t *>(stg_malloc(sizeof(credutl_sid_t) * size_t(n)));
        if (groups == nullptr) {
            imsg_print(IMSG_KIND_ERROR, _ks_ks_msg_table_adr(), kKsRowNoStorage);
            return 1;
        }
        // Only the entries the query filled are counted: a limit or a
        // shrinking list leaves the rest unset.
        count = query(n, groups);
        if (count < 0) {
            // Saved before stg_free runs, because freeing may change errno and the message would
            // then name the wrong error.
            int e = errno;
            stg_free(groups);
            getgroups_failed(e);
            return 1;
        }
    }
    out->user = *credutl_getusid();
    out->group = *credutl_getgsid();
    for (int i = 0; i < count; i++) {
        if (credutl_sid_eq(&groups[i], &out->group)) {
            // Removes the primary group from the list, as it is kept in its own field. The ranges
            // overlap, hence memmove: with i at 1 and count at 4, two entries move down. Only the
            // first match is removed.
            std::memmove(&groups[i], &groups[i + 1], sizeof(credutl_sid_t) * size_t(count - i - 1));
            count--;
            break;
        }
    }
    // Removing the primary group can empty the list, so the array is released here and a result
    // without groups has a null pointer.
    if (count == 0) {
        stg_free(groups);
        groups = nullptr;
    }
    out->groups = groups;
    out->ngroups = count;
    return 0;
}

// A fresh heap copy of a name; "nobody" for none.
char *name_copy(const char *name) { return stg_strdup(name != nullptr ? name : kNobodyName); }

// A uid without an account gives the text nobody, so a null result means that storage ran out.
// string_credentials relies on this when it treats null as failure.
char *user_name_of_uid(credutl_uid_t uid)
{
    credutl_passwd_sid_t *p = uid == CREDUTL_UID_NOBODY ? nullptr : credutl_getpwuid(uid);
    return name_copy(p != nullptr ? p->user.name : nullptr);
}

char *group_name_of_gid(credutl_gid_t gid)
{
    credutl_group_sid_t *g = gid == CREDUTL_UID_NOBODY ? nullptr : credutl_getgrgid(gid);
    return name_copy(g != nullptr ? g->name : nullptr);
}

char *user_name_of_sid(const credutl_sid_t *sid)
{
    credutl_passwd_sid_t *p = sid->type == CREDUTL_SID_TYPE_NOBODY ? nullptr : credutl_getpwsid(sid);
    return name_copy(p != nullptr ? p->user.name : nullptr);
}

char *group_name_of_sid(const credutl_sid_t *sid)
{
    credutl_group_sid_t *g = sid->type == CREDUTL_SID_TYPE_NOBODY ? nullptr : credutl_getgrsid(sid);
    return name_copy(g != nullptr ? g->name : nullptr);
}

// A null or empty name is not looked up, and a name that is not found gives NOBODY, so the caller
// gets a valid record but no error.
void user_sid_of_name(const char *name, credutl_sid_t *out)
{
    credutl_passwd_sid_t *p = name == nullptr || name[0] == '\0' ? nullptr : credutl_getpwnam(name);
    *out = p != nullptr ? p->user.sid : CREDUTL_SID_NOBODY;
}

void group_sid_of_name(const char *name, credutl_sid_t *out)
{
    credutl_group_sid_t *g = name == nullptr || name[0] == '\0' ? nullptr : credutl_getgrnam(name);
    *out = g != nullptr ? g->sid : CREDUTL_SID_NOBODY;
}

// Fills a string record's fixed part; the group names come from names(i).
template <typename Names>
int string_credentials(char *user, char *group, int n, Names names, credutl_string_credentials_t *out)
{
    credutl_string_credentials_t r;
    std::memset(&r, 0, sizeof r);
    r.user = user;
    r.group = group;
    bool ok = user != nullptr && group != nullptr;
    n = n < 0 ? 0 : (n > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : n);
    // Stops at the first failed name. The remaining slots are null from the memset, so the cleanup
    // can walk the whole array.
    for (int i = 0; ok && i < n; i++) {
        r.groups[i] = names(i);
        ok = r.groups[i] != nullptr;
        r.ngroups = i + 1;
    }
    if (!ok) {
        credutl_free_string_credentials(&r);
        return 1;
    }
    r.ngroups = n;
    *out = r;
    return 0;
}

// Works like string_credentials, but with a heap array and no upper limit on n; a caller reading
// from a fixed array must limit n itself.
template <typename Names>
int whole_string_credentials(char *user, char *group, int n, Names names, credutl_whole_string_credentials_t *out)
{
    credutl_whole_string_credentials_t r;
    std::memset(&r, 0, sizeof r);
    r.user = user;
    r.group = group;
    bool ok = user != nullptr && group != nullptr;
    if (ok && n > 0) {
        r.groups = static_cast<char **>(stg_malloc(sizeof(char *) * size_t(n)));
        ok = r.groups != nullptr;
        for (int i = 0; ok && i < n; i++) {
            r.groups[i] = names(i);
            ok = r.groups[i] != nullptr;
            // Raised after the slot is set, since the array from stg_malloc is uninitialised and
            // the cleanup frees as many names as this count says.
            r.ngroups = i + 1;
        }
    }
    if (!ok) {
        credutl_free_whole_string_credentials(&r);
        return 1;
    }
    r.ngroups = n > 0 ? n : 0;
    *out = r;
    return 0;
}

} // namespace

int credutl_get_sid_credentials(credutl_sid_credentials_t *out)
{
    credutl_sid_t groups[CREDUTL_MAX_GROUPS];
    // Asks for no more groups than the fixed record can hold. credutl_init_sid_credentials then
    // removes the primary group, special types and adjacent repeats.
    int n = credutl_getgroups(CREDUTL_MAX_GROUPS, groups);
    if (n < 0) {
        getgroups_failed(errno);
        return 1;
    }
    credutl_sid_t user = *credutl_getusid();
    credutl_sid_t group = *credutl_getgsid();
    return credutl_init_sid_credentials(&user, &group, n, groups, out);
}

int credutl_get_whole_credentials(credutl_whole_credentials_t *out)
{
    return whole_credentials(out, credutl_getgroups);
}

// Differs from credutl_get_whole_credentials just in the query it passes on, which is the
// unlimited one.
int credutl_get_complete_whole_credentials(credutl_whole_credentials_t *out)
{
    return whole_credentials(out, credutl_getgroups_unlimited);
}

int credutl_credentials_to_string_credentials(const credutl_credentials_t *cred, credutl_string_credentials_t *out)
{
    // The lambda keeps the cred pointer and runs only during this call. The raw count may be
    // passed, because string_credentials limits it before the first name is asked for.
    return string_credentials(user_name_of_uid(cred->uid), group_name_of_gid(cred->gid), cred->ngroups,
                              [cred](int i) { return group_name_of_gid(cred->groups[i]); }, out);
}

int credutl_sid_credentials_to_string_credentials(const credutl_sid_credentials_t *cred,
                                                  credutl_string_credentials_t *out)
{
    return string_credentials(user_name_of_sid(&cred->user), group_name_of_sid(&cred->group), cred->ngroups,
                              [cred](int i) { return group_name_of_sid(&cred->groups[i]); }, out);
}

int credutl_whole_credentials_to_whole_string_credentials(const credutl_whole_credentials_t *cred,
                                                          credutl_whole_string_credentials_t *out)
{
    // Passes on the whole count, so the list is not cut to CREDUTL_MAX_GROUPS as it is for the
    // fixed-size string record.
    return whole_string_credentials(user_name_of_sid(&cred->user), group_name_of_sid(&cred->group), cred->ngroups,
                                    [cred](int i) { return group_name_of_sid(&cred->groups[i]); }, out);
}

int credutl_string_credentials_to_whole_string_credentials(const credutl_string_credentials_t *cred,
                                                           credutl_whole_string_credentials_t *out)
{
    // Limited here because whole_string_credentials has no upper bound and the source array has
    // CREDUTL_MAX_GROUPS slots. Null names come out as nobody, whereas the plain copy functions
    // keep them null.
    int n = cred->ngroups > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : cred->ngroups;
    return whole_string_credentials(name_copy(cred->user), name_copy(cred->group), n,
                                    [cred](int i) { return name_copy(cred->groups[i]); }, out);
}

// A name that cannot be resolved takes its place as a NOBODY entry and does not shorten the list
// or cause an error.
int credutl_string_credentials_to_sid_credentials(const credutl_string_credentials_t *cred,
                                                  credutl_sid_credentials_t *out)
{
    credutl_sid_credentials_t r;
    std::memset(&r, 0, sizeof r);
    user_sid_of_name(cred->user, &r.user);
    group_sid_of_name(cred->group, &r.group);
    int n = cred->ngroups < 0 ? 0 : (cred->ngroups > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : cred->ngroups);
    for (int i = 0; i < n; i++)
        group_sid_of_name(cred->groups[i], &r.groups[i]);
    r.ngroups = n;
    *out = r;
    return 0;
}

int credutl_whole_string_credentials_to_whole_credentials(const credutl_whole_string_credentials_t *cred,
                                                          credutl_whole_credentials_t *out)
{
    std::memset(out, 0, sizeof *out);
    user_sid_of_name(cred->user, &out->user);
    group_sid_of_name(cred->group, &out->group);
    if (cred->ngroups <= 0)
        return 0;
    // On failed storage the function returns 1 with user and group already filled in, but with a
    // null array and a count of 0. On success the caller owns the array.
    out->groups = static_cast<credutl_sid_t *>(stg_malloc(sizeof(credutl_sid_t) * size_t(cred->ngroups)));
    if (out->groups == nullptr)
        return 1;
    for (int i = 0; i < cred->ngroups; i++)
        group_sid_of_name(cred->groups[i], &out->groups[i]);
    out->ngroups = cred->ngroups;
    return 0;
}

// Filters the list in place and keeps its order: a group stays if it is not well known and its SID
// resolves to a group or an account. User and primary group are not looked at, and the array keeps
// its allocated size.
int credutl_remove_well_known_groups(credutl_whole_credentials_t *cred)
{
    int kept = 0;
    for (int i = 0; i < cred->ngroups; i++) {
        const credutl_sid_t *sid = &cred->groups[i];
        bool group_found = credutl_getgrsid(sid) != nullptr;
        bool account_found = credutl_getpwsid(sid) != nullptr;
        // The platform answers the well-known question for the SID itself,
        // so every name-based case of the rule comes down to it.
        bool well_known = false;
        // The conversion asserts on other types and on malformed data, so those records skip the
        // question and are judged by the lookups alone.
        if (nt_record_well_formed(sid)) {
            uint8_t nt[CREDUTL_NT_SID_BUF_SIZE];
            credutl_sid_to_nt_sid(sid, sizeof nt, nt);
            well_known = nt_sid_is_well_known_group(nt) != 0;
        }
        bool drop = well_known || (!group_found && !account_found);
        // The write position never passes the read position, so no entry is overwritten before it
        // has been examined.
        if (!drop)
            cred->groups[kept++] = *sid;
    }
    cred->ngroups = kept;
    return 0;
}

int credutl_is_privileged(void) { return nt_is_privileged(); }

const char *credutl_get_domain(void)
{
    // The text lives in the per-thread block, so the caller must not free it, and the next call on
    // the same thread writes over it. The sizeof expressions below do not evaluate their operand,
    // so the block is fetched once.
    char *buf = credutl_thread_block()->domain;
    if (nt_get_my_domain(buf, sizeof credutl_thread_block()->domain) != 0)
        std::snprintf(buf, sizeof credutl_thread_block()->domain, "%s", kUnknownDomain);
    return buf;
}

// A null name stands for the account of the caller, and two nulls are equal by the pointer test.
// If that account name is not available, a null matches nothing else.
int credutl_string_eq(const char *a, const char *b)
{
    if (a == b)
        return 1;
    if (a == nullptr || b == nullptr) {
        const char *mine = nt_get_my_account_name();
        if (mine == nullptr)
            return 0;
        if (a == nullptr)
            a = mine;
        if (b == nullptr)
            b = mine;
    }
    if (strutl_stricoll(a, b) == 0)
        return 1;
    char domain[256], ua[512], ub[512];
    credutl_crack_fq_name(a, domain, sizeof domain, ua, sizeof ua);
    credutl_crack_fq_name(b, domain, sizeof domain, ub, sizeof ub);
    return strutl_stricoll(ua, ub) == 0 ? 1 : 0;
}
