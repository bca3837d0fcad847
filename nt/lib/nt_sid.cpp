// Security identifiers: binary and text forms, well-known SIDs.
#include "nt_internal.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// SIDs arrive as plain bytes at any alignment: read and write through
// memcpy only.
uint32_t sub_at(const uint8_t *p, unsigned i)
{
    // The sub-authorities start at byte 8, behind the revision, the count and six authority bytes,
    // so i = 1 reads bytes 12 to 15. No bound is checked here: callers compare i with the count
    // byte p[1] first.
    uint32_t v;
    memcpy(&v, p + 8 + 4 * i, 4);
    return v;
}

// Parses one number of a SID text in C notation, the whole of [p, end).
bool parse_number(const char *p, const char *end, uint64_t limit, uint64_t *out)
{
    if (p == end || *p < '0' || *p > '9')
        return false; // strtoul would take blanks and signs
    char buf[32];
    size_t n = static_cast<size_t>(end - p);
    if (n >= sizeof buf)
        return false;
    memcpy(buf, p, n);
    buf[n] = '\0';
    errno = 0;
    char *stop = nullptr;
    // Base 0 accepts the C prefixes: 32, 0x20 and 040 give the same number. Overflow shows in
    // errno, which is why it is cleared first, and a stray character shows at stop.
    unsigned long long v = strtoull(buf, &stop, 0);
    if (errno != 0 || *stop != '\0' || v > limit)
        return false;
    *out = v;
    return true;
}

// p must already be a valid SID. The count is tested before sub_at, because a SID without
// sub-authorities ends at byte 8.
bool prefix_is(const uint8_t *p, uint8_t authority, uint32_t first)
{
    return nt_sid_authority(p) == authority && p[1] >= 1 && sub_at(p, 0) == first;
}

} // namespace

// Gives the SID its exact size on the heap, not that of the whole struct: two sub-authorities take
// 8 + 4 * 2 = 16 bytes. The caller owns the block and releases it with nt_free_sid; null means no
// memory.
void *nt_sid_alloc_copy(const nt_sid_t &sid)
{
    size_t n = 8 + 4 * static_cast<size_t>(sid.sub_authority_count);
    void *p = malloc(n);
    if (p)
        memcpy(p, &sid, n);
    return p;
}

extern "C" {

// Looks at the first two bytes alone, so at least those must be readable. A computed entry of
// nt_well_known_sids, with revision 0, is not valid.
KORVID_EXPORT int nt_sid_is_valid(const void *sid)
{
    const auto *p = static_cast<const uint8_t *>(sid);
    return p && p[0] == NT_SID_REVISION && p[1] <= NT_SID_MAX_SUB_AUTHORITIES;
}

// Null or an invalid header gives 0, which nt_sid_equal, nt_sid_dup and nt_sid_to_key use as their
// validity test.
KORVID_EXPORT size_t nt_sid_length(const void *sid)
{
    if (!nt_sid_is_valid(sid))
        return 0;
    return 8 + 4 * static_cast<size_t>(static_cast<const uint8_t *>(sid)[1]);
}

// For data whose size is known: the fixed 8 bytes must be there before the count is read, and the
// length it implies must fit. Extra bytes behind the SID are accepted.
KORVID_EXPORT int nt_sid_check(const void *sid, size_t bytes)
{
    const auto *p = static_cast<const uint8_t *>(sid);
    if (!p || bytes < 8)
        return 0;
    return nt_sid_is_valid(p) && nt_sid_length(p) <= bytes;
}

KORVID_EXPORT int nt_sid_equal(const void *a, const void *b)
{
    size_t n = nt_sid_length(a);
    // Two invalid SIDs both have length 0; the test on n keeps them from comparing equal.
    return n != 0 && n == nt_sid_length(b) && memcmp(a, b, n) == 0;
}

KORVID_EXPORT void *nt_sid_make(uint64_t authority, unsigned count, const uint32_t *subs)
{
    if (count > NT_SID_MAX_SUB_AUTHORITIES || authority >> 48 || (count && !subs))
        return nullptr;
    nt_sid_t sid = {};
    sid.revision = NT_SID_REVISION;
    sid.sub_authority_count = static_cast<uint8_t>(count);
    // The authority is stored big-endian in six bytes, so 5 becomes 0 0 0 0 0 5. A value above 48
    // bits would not fit and was refused above.
    for (int i = 0; i < 6; i++)
        sid.authority[i] = static_cast<uint8_t>(authority >> (8 * (5 - i)));
    for (unsigned i = 0; i < count; i++)
        sid.sub_authority[i] = subs[i];
    return nt_sid_alloc_copy(sid);
}

KORVID_EXPORT void *nt_sid_dup(const void *sid)
{
    size_t n = nt_sid_length(sid);
    if (!n)
        return nullptr;
    void *p = malloc(n);
    if (p)
        memcpy(p, sid, n);
    return p;
}

KORVID_EXPORT void nt_free_sid(void *sid)
{
    free(sid);
}

KORVID_EXPORT uint64_t nt_sid_authority(const void *sid)
{
    const auto *p = static_cast<const uint8_t *>(sid);
    uint64_t a = 0;
    for (int i = 2; i < 8; i++)
        a = (a << 8) | p[i];
    return a;
}

KORVID_EXPORT int nt_sid_to_key(const void *sid, unsigned char key[NT_SID_MAX_BYTES])
{
    size_t n = nt_sid_length(sid);
    if (!n)
        return 0;
    // The zero fill gives equal SIDs equal keys of one fixed size, so keys can be compared whole.
    memset(key, 0, NT_SID_MAX_BYTES);
    memcpy(key, sid, n);
    return 1;
}

KORVID_EXPORT char *nt_sid_to_str(const void *sid, char *buffer, size_t size)
{
    if (!buffer)
        return nullptr;
    if (size > 0)
        buffer[0] = '\0';
    if (!nt_sid_is_valid(sid) || size == 0)
        return nullptr;
    const auto *p = static_cast<const uint8_t *>(sid);
    char text[NT_SID_TEXT_BYTES + 16];
    uint64_t authority = nt_sid_authority(p);
    // An authority that needs more than 32 bits is printed as twelve hex digits, a smaller one in
    // decimal.
    int n = authority >> 32
                ? snprintf(text, sizeof text, "S-%u-0x%012" PRIX64, p[0], authority)
                : snprintf(text, sizeof text, "S-%u-%" PRIu64, p[0], authority);
    for (unsigned i = 0; i < p[1]; i++)
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "-%" PRIu32, sub_at(p, i));
    // n leaves out the NUL, so n == size is already too small. The text is built aside, and on
    // failure the caller's buffer holds an empty string instead of a cut one.
    if (static_cast<size_t>(n) >= size)
        return nullptr;
    memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return buffer;
}

// Returns buffer on failure too; the failure shows as an empty string, if size allows one, and in
// the trace.
KORVID_EXPORT char *ntx_sid_to_str(const void *sid, char *buffer, size_t size)
{
    if (!nt_sid_to_str(sid, buffer, size))
        nt_trace("NTX_TRACE: Call to %s() at %s\\%d failed with status=0x%x\n",
                 "ConvertSidToStringSidA", __FILE__, __LINE__,
                 nt_sid_is_valid(sid) ? ERROR_INSUFFICIENT_BUFFER : 1337u);
    return buffer;
}

// Splits the text at its dashes: number 0 is the revision, 1 the authority, the rest
// sub-authorities. S-1-5-32-544 gives 1, 5, 32, 544 and thus count - 2 = 2 sub-authorities. On
// success the caller owns *sid; on failure it is null.
KORVID_EXPORT int nt_str_to_sid(const char *text, void **sid)
{
    if (!sid)
        return -1;
    *sid = nullptr;
    if (!text || text[0] != 'S' || text[1] != '-')
        return -1;
    const char *p = text + 2;
    uint64_t numbers[2 + 8];
    unsigned count = 0;
    for (;;) {
        const char *dash = strchr(p, '-');
        const char *end = dash ? dash : p + strlen(p);
        if (count == 10)
            return -1; // more than 8 sub-authorities
        uint64_t limit = count == 0 ? 0xffu : count == 1 ? 0xffu : 0xffffffffu;
        if (!parse_number(p, end, limit, &numbers[count]))
            return -1;
        count++;
        if (!dash)
            break;
        p = dash + 1;
    }
    if (count < 2 || numbers[0] != NT_SID_REVISION)
        return -1;
    uint32_t subs[8];
    for (unsigned i = 2; i < count; i++)
        subs[i - 2] = static_cast<uint32_t>(numbers[i]);
    *sid = nt_sid_make(numbers[1], count - 2, subs);
    return *sid ? 0 : -1;
}

KORVID_EXPORT void *nt_sid_append_rid(const void *sid, uint32_t rid)
{
    const auto *p = static_cast<const uint8_t *>(sid);
    if (!nt_sid_is_valid(p) || p[1] >= NT_SID_MAX_SUB_AUTHORITIES)
        return nullptr;
    nt_sid_t out = {};
    memcpy(&out, p, nt_sid_length(p));
    // A full SID was refused above, so there is a free slot. The increment makes nt_sid_alloc_copy
    // take the four new bytes along.
    out.sub_authority[out.sub_authority_count++] = rid;
    return nt_sid_alloc_copy(out);
}

KORVID_EXPORT int nt_sid_domain_part(const void *sid, void **domain)
{
    if (!domain)
        return -1;
    *domain = nullptr;
    const auto *p = static_cast<const uint8_t *>(sid);
    // Two sub-authorities are required so that one remains after the last is dropped: S-1-5-32-544
    // yields S-1-5-32.
    if (!nt_sid_is_valid(p) || p[1] < 2 || !(prefix_is(p, 5, 21) || prefix_is(p, 5, 32)))
        return -1;
    nt_sid_t out = {};
    memcpy(&out, p, nt_sid_length(p));
    out.sub_authority_count--;
    *domain = nt_sid_alloc_copy(out);
    return *domain ? 0 : -1;
}

// A result of 0 is ambiguous: it stands for an invalid SID, for no sub-authority and for a last
// one of zero, as in S-1-1-0.
KORVID_EXPORT uint32_t nt_sid_rid(const void *sid)
{
    const auto *p = static_cast<const uint8_t *>(sid);
    if (!nt_sid_is_valid(p) || p[1] == 0)
        return 0;
    return sub_at(p, p[1] - 1u);
}

KORVID_EXPORT int nt_sid_is_logon_sid(const void *sid)
{
    const auto *p = static_cast<const uint8_t *>(sid);
    return nt_sid_is_valid(p) && p[1] == 3 && prefix_is(p, 5, 5);
}

KORVID_EXPORT int nt_sid_is_integrity_label(const void *sid)
{
    const auto *p = static_cast<const uint8_t *>(sid);
    return nt_sid_is_valid(p) && nt_sid_authority(p) == 16;
}

KORVID_EXPORT const void *nt_get_well_known_sid(int index)
{
    if (index < 0 || index >= NT_WKSID_COUNT)
        return nullptr;
    const nt_sid_t &entry = nt_well_known_sids[index];
    // Constant entries are returned in place and must not be freed. A count of 0xff marks an entry
    // that the switch below looks up at run time.
    if (entry.sub_authority_count != 0xff)
        return &entry;
    switch (index) {
    case NT_WKSID_PRODUCT_GROUP:
        return nt_get_qvgroup_sid();
    case NT_WKSID_ACCOUNT_ADMINISTRATOR:
        return nt_account_administrator_sid();
    case NT_WKSID_ACCOUNT_DOMAIN:
        return nt_get_account_domain_sid();
    default:
        // Domain Admins and the primary domain need a domain; no session
        // carries a logon SID here.
        return nullptr;
    }
}

} // extern "C"
