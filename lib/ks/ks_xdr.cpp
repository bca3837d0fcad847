// XDR codecs of the ks library's own types.
#include "ks/ks_xdr.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ks/xdr_ez.h"

namespace {

// A string of the credential records, allocated on the ks heap so that the
// credutl free functions release decoded records. null_as_minus1: a null
// pointer travels as length -1 (else as the empty string).
bool_t heap_string(XDR *xdrs, char **strp, u_int maxlen, bool null_as_minus1)
{
    int len;
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        if (*strp == nullptr) {
            len = null_as_minus1 ? -1 : 0;
            return xdr_int(xdrs, &len);
        }
        size_t n = std::strlen(*strp);
        if (n > maxlen)
            return FALSE;
        len = int(n);
        return xdr_int(xdrs, &len) && xdr_opaque(xdrs, *strp, u_int(len));
    }
    case XDR_DECODE:
        if (!xdr_int(xdrs, &len))
            return FALSE;
        if (len == -1 && null_as_minus1) {
            *strp = nullptr;
            return TRUE;
        }
        // The length is checked against the limit and the remaining input before anything is
        // allocated, so a short message that claims a huge string costs no memory. Where
        // null_as_minus1 is false, -1 is refused here as negative.
        if (len < 0 || u_int(len) > maxlen || !xdr_ez_room(xdrs, u_int(len)))
            return FALSE;
        *strp = static_cast<char *>(stg_malloc(size_t(len) + 1));
        if (*strp == nullptr)
            return FALSE;
        // After a failed read the block stays attached as an empty string, so a later XDR_FREE can
        // release it.
        if (!xdr_opaque(xdrs, *strp, u_int(len))) {
            (*strp)[0] = '\0';
            return FALSE;
        }
        (*strp)[len] = '\0';
        return TRUE;
    case XDR_FREE:
        stg_free(*strp);
        *strp = nullptr;
        return TRUE;
    }
    return FALSE;
}

// A group count of a fixed-size credential record: 0..32.
bool_t fixed_count(XDR *xdrs, int *count)
{
    if (!xdr_int(xdrs, count))
        return FALSE;
    // Callers use the count as the bound for a fixed array, so a value outside the range must stop
    // them.
    return *count >= 0 && *count <= CREDUTL_MAX_GROUPS;
}

// Count then elements of an unbounded list held in a ks heap block.
template <typename T, typename Codec>
bool_t heap_list(XDR *xdrs, int *countp, T **arrp, Codec codec, u_int min_wire_size)
{
    // Elements are released before the array that holds them. A failing element only makes the
    // result FALSE; the loop goes on so that the rest are still freed.
    if (xdrs->x_op == XDR_FREE) {
        bool_t ok = TRUE;
        for (int i = 0; *arrp != nullptr && i < *countp; i++)
            ok = codec(xdrs, &(*arrp)[i]) && ok;
        stg_free(*arrp);
        *arrp = nullptr;
        *countp = 0;
        return ok;
    }
    // A negative count is sent as 0.
    u_int count = *countp < 0 ? 0 : u_int(*countp);
    if (xdrs->x_op == XDR_ENCODE && count != 0 && *arrp == nullptr)
        return FALSE;
    if (!xdr_u_int(xdrs, &count))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        *countp = 0;
        *arrp = nullptr;
        // The division keeps the product below from wrapping. With 4 bytes per element, a count of
        // 1073741824 would give 2^32, which wraps to 0 and would pass the room check; the limit is
        // 1073741823.
        if (count > INT_MAX || count > UINT_MAX / min_wire_size ||
            !xdr_ez_room(xdrs, count * min_wire_size))
            return FALSE;
        if (count == 0)
            return TRUE;
        *arrp = static_cast<T *>(stg_malloc(sizeof(T) * count));
        if (*arrp == nullptr)
            return FALSE;
        // The array is zeroed and its count stored before any element is decoded, so after a
        // failure XDR_FREE can walk the whole list, including the elements not reached.
        std::memset(*arrp, 0, sizeof(T) * count);
        *countp = int(count);
    }
    for (u_int i = 0; i < count; i++)
        if (!codec(xdrs, &(*arrp)[i]))
            return FALSE;
    return TRUE;
}

// A standard XDR string (C heap, as the standard filter) whose decode never
// allocates more than the stream still holds.
bool_t c_string(XDR *xdrs, char **strp, u_int maxlen)
{
    if (xdrs->x_op != XDR_DECODE)
        return xdr_string(xdrs, strp, maxlen);
    u_int len;
    if (!xdr_u_int(xdrs, &len) || len > maxlen || len == UINT_MAX || !xdr_ez_room(xdrs, len))
        return FALSE;
    // A non-null *strp is taken as the caller's buffer, as xdr_string does, and must hold maxlen +
    // 1 bytes.
    if (*strp == nullptr) {
        *strp = static_cast<char *>(calloc(size_t(len) + 1, 1));
        if (*strp == nullptr)
            return FALSE;
    }
    if (!xdr_opaque(xdrs, *strp, len))
        return FALSE;
    (*strp)[len] = '\0';
    return TRUE;
}

bool_t put_u16(XDR *xdrs, uint16_t *v)
{
    // XDR has no 16-bit unit, so the value takes 4 bytes on the wire.
    u_short s = *v;
    if (!xdr_u_short(xdrs, &s))
        return FALSE;
    *v = s;
    return TRUE;
}

} // namespace

bool_t xdr_timeval(XDR *xdrs, ks_timeval_t *tv)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The int locals fix the wire form at two 32-bit words, whatever the width of the fields.
    int s = tv->tv_sec, us = tv->tv_usec;
    if (!xdr_int(xdrs, &s) || !xdr_int(xdrs, &us))
        return FALSE;
    tv->tv_sec = s;
    tv->tv_usec = us;
    return TRUE;
}

// A character travels as a whole int, of which only the low 8 bits are kept: 0x141 arrives as
// 0x41.
bool_t xdr_ks_char_t(XDR *xdrs, ks_char_t *c)
{
    int v = *c;
    if (!xdr_int(xdrs, &v))
        return FALSE;
    *c = static_cast<ks_char_t>(v & 0xff);
    return TRUE;
}

bool_t xdr_ks_byte_t(XDR *xdrs, ks_byte_t *b) { return xdr_u_char(xdrs, b); }

bool_t xdr_ks_boolean_t(XDR *xdrs, ks_boolean_t *b) { return xdr_int(xdrs, b); }

bool_t xdr_ks_off32_t(XDR *xdrs, ks_off32_t *v) { return xdr_int(xdrs, v); }

bool_t xdr_ks_uint32_t(XDR *xdrs, ks_uint32_t *v) { return xdr_u_int(xdrs, v); }

bool_t xdr_credutl_uid_t(XDR *xdrs, credutl_uid_t *v)
{
    return xdr_u_int(xdrs, reinterpret_cast<u_int *>(v));
}

bool_t xdr_credutl_gid_t(XDR *xdrs, credutl_gid_t *v)
{
    return xdr_u_int(xdrs, reinterpret_cast<u_int *>(v));
}

// Sent as two words, the signed high one first: -2 becomes -1 and 0xfffffffe. Swapping them would
// break the exchange with peers.
bool_t xdr_ks_int64_t(XDR *xdrs, ks_int64_t *v)
{
    uint64_t u = uint64_t(*v);
    int hi = int(int32_t(u >> 32));
    u_int lo = u_int(u & 0xffffffffu);
    if (!xdr_int(xdrs, &hi) || !xdr_u_int(xdrs, &lo))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        *v = int64_t((uint64_t(uint32_t(hi)) << 32) | lo);
    return TRUE;
}

// High word first, so 0x100000002 is sent as 1 and then 2.
bool_t xdr_ks_uint64_t(XDR *xdrs, ks_uint64_t *v)
{
    u_int hi = u_int(*v >> 32), lo = u_int(*v & 0xffffffffu);
    if (!xdr_u_int(xdrs, &hi) || !xdr_u_int(xdrs, &lo))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        *v = (uint64_t(hi) << 32) | lo;
    return TRUE;
}

bool_t xdr_ks_off64_t(XDR *xdrs, ks_off64_t *v) { return xdr_ks_int64_t(xdrs, v); }

// The area itself does not travel. A zero word holds its place, and decoding gives STG_AREA_NULL
// whatever that word contains.
bool_t xdr_stg_area_rpc_ptr_t(XDR *xdrs, stg_area_t *area)
{
    u_int zero = 0;
    if (!xdr_u_int(xdrs, &zero))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        *area = STG_AREA_NULL;
    return TRUE;
}

// length covers the two bytes ahead of data as well, hence len - 2: a length of 7 sends the words
// 7 and type, then 5 data bytes padded to 8. Length 0 is an empty SID and takes a single word;
// length 1 is refused.
bool_t xdr_credutl_sid_t(XDR *xdrs, credutl_sid_t *sid)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        int len = sid->length;
        if (len != 0 && (len < 2 || len > int(sizeof *sid)))
            return FALSE;
        if (!xdr_int(xdrs, &len))
            return FALSE;
        if (len == 0)
            return TRUE;
        int kind = sid->type;
        return xdr_int(xdrs, &kind) && xdr_opaque(xdrs, reinterpret_cast<char *>(sid->data), u_int(len - 2));
    }
    case XDR_DECODE: {
        std::memset(sid, 0, sizeof *sid);
        int len, kind;
        if (!xdr_int(xdrs, &len))
            return FALSE;
        if (len == 0)
            return TRUE;
        if (len < 2 || len > int(sizeof *sid))
            return FALSE;
        // The type is stored in one byte, so a larger value is refused instead of being cut down
        // to a different type.
        if (!xdr_int(xdrs, &kind) || kind < 0 || kind > 255)
            return FALSE;
        sid->length = uint8_t(len);
        sid->type = uint8_t(kind);
        return xdr_opaque(xdrs, reinterpret_cast<char *>(sid->data), u_int(len - 2));
    }
    case XDR_FREE:
        // A SID owns no heap memory, so freeing only checks that its length is plausible.
        return sid->length == 0 || (sid->length >= 2 && sid->length <= sizeof *sid);
    }
    return FALSE;
}

// The wire size is constant: uid, gid, count and 32 slots make 35 words, or 140 bytes.
bool_t xdr_credutl_credentials_t(XDR *xdrs, credutl_credentials_t *cred)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (!xdr_credutl_uid_t(xdrs, &cred->uid) || !xdr_credutl_gid_t(xdrs, &cred->gid))
        return FALSE;
    if (!xdr_int(xdrs, &cred->ngroups))
        return FALSE;
    // All 32 slots travel whatever the count; a count the record cannot
    // hold is refused.
    if (cred->ngroups < 0 || cred->ngroups > CREDUTL_MAX_GROUPS)
        return FALSE;
    for (int i = 0; i < CREDUTL_MAX_GROUPS; i++)
        if (!xdr_credutl_gid_t(xdrs, &cred->groups[i]))
            return FALSE;
    return TRUE;
}

bool_t xdr_credutl_sid_credentials_t(XDR *xdrs, credutl_sid_credentials_t *cred)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (xdrs->x_op == XDR_DECODE)
        std::memset(cred, 0, sizeof *cred);
    if (!xdr_credutl_sid_t(xdrs, &cred->user) || !xdr_credutl_sid_t(xdrs, &cred->group) ||
        !fixed_count(xdrs, &cred->ngroups))
        return FALSE;
    // Only the groups in use travel, unlike in credutl_credentials_t; after a decode the other
    // slots remain empty SIDs.
    for (int i = 0; i < cred->ngroups; i++)
        if (!xdr_credutl_sid_t(xdrs, &cred->groups[i]))
            return FALSE;
    return TRUE;
}

// The two SIDs inside the record need no freeing, so XDR_FREE goes straight to the list. The 4 is
// the smallest wire size of a SID, an empty one. If user or group fails to decode, the list fields
// are left untouched, so callers that free after a failure must pass in a zeroed record.
bool_t xdr_credutl_whole_credentials_t(XDR *xdrs, credutl_whole_credentials_t *cred)
{
    if (xdrs->x_op != XDR_FREE &&
        (!xdr_credutl_sid_t(xdrs, &cred->user) || !xdr_credutl_sid_t(xdrs, &cred->group)))
        return FALSE;
    return heap_list(xdrs, &cred->ngroups, &cred->groups, xdr_credutl_sid_t, 4);
}

bool_t xdr_credutl_string_credentials_t(XDR *xdrs, credutl_string_credentials_t *cred)
{
    if (xdrs->x_op == XDR_FREE) {
        credutl_free_string_credentials(cred);
        return TRUE;
    }
    // Pointers that a failed decode does not reach are then null instead of leftover values.
    if (xdrs->x_op == XDR_DECODE)
        std::memset(cred, 0, sizeof *cred);
    if (!heap_string(xdrs, &cred->user, 1023, false) || !heap_string(xdrs, &cred->group, 1023, false) ||
        !fixed_count(xdrs, &cred->ngroups))
        return FALSE;
    for (int i = 0; i < cred->ngroups; i++)
        if (!heap_string(xdrs, &cred->groups[i], 1023, false))
            return FALSE;
    return TRUE;
}

// A null user or group is sent as -1 and comes back null, while a null name in the list comes back
// as an empty string. The list minimum of 4 is the length word of an empty name. Decoding does not
// clear the record first, so it should arrive zeroed.
bool_t xdr_credutl_whole_string_credentials_t(XDR *xdrs, credutl_whole_string_credentials_t *cred)
{
    if (xdrs->x_op == XDR_FREE) {
        credutl_free_whole_string_credentials(cred);
        return TRUE;
    }
    if (!heap_string(xdrs, &cred->user, 1023, true) || !heap_string(xdrs, &cred->group, 1023, true))
        return FALSE;
    auto name = [](XDR *x, char **s) { return heap_string(x, s, UINT_MAX, false); };
    return heap_list(xdrs, &cred->ngroups, &cred->groups, name, 4);
}

bool_t xdr_sockaddr_in(XDR *xdrs, struct sockaddr_in *sin)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    u_int addr = ntohl(sin->sin_addr.s_addr);
    uint16_t port = ntohs(sin->sin_port);
    if (!xdr_u_int(xdrs, &addr) || !put_u16(xdrs, &port))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        std::memset(sin, 0, sizeof *sin);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(addr);
        sin->sin_port = htons(port);
    }
    return TRUE;
}

bool_t xdr_sockaddr_in6(XDR *xdrs, struct sockaddr_in6 *sin6)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    u_char addr[16];
    std::memcpy(addr, &sin6->sin6_addr, 16);
    uint16_t port = ntohs(sin6->sin6_port);
    // Each address byte takes an XDR unit of its own, 64 bytes for the address; using xdr_opaque
    // instead would change the wire format. Flow information and scope id do not travel and are
    // zero after a decode.
    for (int i = 0; i < 16; i++)
        if (!xdr_u_char(xdrs, &addr[i]))
            return FALSE;
    if (!put_u16(xdrs, &port))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        std::memset(sin6, 0, sizeof *sin6);
        sin6->sin6_family = AF_INET6;
        std::memcpy(&sin6->sin6_addr, addr, 16);
        sin6->sin6_port = htons(port);
    }
    return TRUE;
}

bool_t xdr_ks_sockaddr_storage_t(XDR *xdrs, ks_sockaddr_storage_t *ss)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    enum_t family = 0;
    // The family is sent as a KS_ADDRFAMILY constant, because the number behind AF_INET6 differs
    // between platforms. Other families cannot be encoded.
    if (xdrs->x_op == XDR_ENCODE) {
        if (ss->ss_family == AF_INET)
            family = KS_ADDRFAMILY_INET;
        else if (ss->ss_family == AF_INET6)
            family = KS_ADDRFAMILY_INET6;
        else
            return FALSE;
    }
    if (!xdr_enum(xdrs, &family))
        return FALSE;
    if (family == KS_ADDRFAMILY_INET)
        return xdr_sockaddr_in(xdrs, reinterpret_cast<struct sockaddr_in *>(ss));
    if (family == KS_ADDRFAMILY_INET6)
        return xdr_sockaddr_in6(xdrs, reinterpret_cast<struct sockaddr_in6 *>(ss));
    return FALSE;
}

bool_t xdr_ks_canon_pname_p_t(XDR *xdrs, char **pname) { return xdr_ez_string8(xdrs, pname, 1023); }

bool_t xdr_string_pointer(XDR *xdrs, char **strp, u_int maxlen)
{
    // When encoding or freeing, the pointer decides whether a string is present; when decoding,
    // the word read replaces this value. An absent string is just that one word.
    bool_t present = *strp != nullptr;
    if (!xdr_bool(xdrs, &present))
        return FALSE;
    if (!present) {
        *strp = nullptr;
        return TRUE;
    }
    return c_string(xdrs, strp, maxlen);
}

bool_t xdr_strutl_flag_item_t(XDR *xdrs, strutl_flag_item_t *item)
{
    char *name = const_cast<char *>(item->name);
    bool_t ok = c_string(xdrs, &name, UINT_MAX);
    // The pointer is written back even on failure, so a buffer that c_string allocated is not
    // lost, and after XDR_FREE the item does not keep a stale name.
    item->name = name;
    if (!ok || xdrs->x_op == XDR_FREE)
        return ok;
    return xdr_u_int(xdrs, &item->mask);
}

namespace {

// Two u_int steps lead back over the 8-byte header. The table must be non-null and come from
// cursor_table_resize.
u_int *cursor_capacity(void **table) { return reinterpret_cast<u_int *>(table) - 2; }

// A table of capacity slots in a counted block: the capacity word (kept in
// an 8-byte header so the slots stay aligned) ahead of the slots.
void **cursor_table_resize(void **table, u_int capacity)
{
    // With 8-byte pointers, 4 slots take 40 bytes.
    size_t bytes = 8 + sizeof(void *) * capacity;
    char *block = static_cast<char *>(stg_realloc(table ? reinterpret_cast<char *>(table) - 8 : nullptr, bytes));
    if (block == nullptr)
        return nullptr;
    void **slots = reinterpret_cast<void **>(block + 8);
    // The old capacity is read from the header before the new one replaces it. Only slots from
    // there on are cleared, so existing handles keep their cursors.
    u_int old = table ? *cursor_capacity(slots) : 0;
    for (u_int i = old; i < capacity; i++)
        slots[i] = nullptr;
    *cursor_capacity(slots) = capacity;
    return slots;
}

} // namespace

// Only a small handle travels; the table maps it to the cursor. Handle 0 stands for a null cursor,
// so slot 0 is not given out and the count starts at 1. The mutex covers lookup and growth
// together, because growing can move the table.
bool_t xdr_ks_generic_cursor_t(XDR *xdrs, void **cursor, u_int *handle, void ***table,
                               u_int *table_count, qvthread_mutex_t *mutex)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    bool_t ok = TRUE;
    qvthread_mutex_lock(mutex);
    if (*table == nullptr) {
        *table = cursor_table_resize(nullptr, 4);
        *table_count = 1;
        if (*table == nullptr)
            ok = FALSE;
    }
    if (ok && xdrs->x_op == XDR_ENCODE) {
        u_int h = *handle;
        // A handle already in range has its slot overwritten. A null cursor empties the slot for
        // reuse and is sent as 0.
        if (h != 0 && h < *table_count) {
            (*table)[h] = *cursor;
            if (*cursor == nullptr)
                h = 0;
        } else if (h == 0 && *cursor != nullptr) {
            // The lowest empty slot is reused before the table is extended.
            for (h = 1; h < *table_count && (*table)[h] != nullptr; h++)
                ;
            if (h == *table_count) {
                u_int cap = *cursor_capacity(*table);
                if (h >= cap) {
                    // With count and capacity both 4 and slots 1 to 3 taken, h is 4, the capacity
                    // doubles to 8 and the count becomes 5.
                    u_int ncap = cap * 2 > h + 1 ? cap * 2 : h + 1;
                    void **grown = cursor_table_resize(*table, ncap);
                    if (grown == nullptr)
                        ok = FALSE;
                    else
                        *table = grown;
                }
                if (ok)
                    (*table_count)++;
            }
            if (ok)
                (*table)[h] = *cursor;
        } else if (h != 0) {
            ok = FALSE; // a handle the table never gave out
        }
        if (ok) {
            ok = xdr_u_int(xdrs, &h);
            *handle = 0;
        }
    } else if (ok) {
        u_int h;
        ok = xdr_u_int(xdrs, &h);
        if (ok) {
            // A handle from the wire must lie below the count and name an occupied slot, which
            // keeps the lookup inside the table.
            if (h == 0)
                *cursor = nullptr;
            else if (h < *table_count && (*table)[h] != nullptr)
                *cursor = (*table)[h];
            else
                ok = FALSE;
        }
    }
    qvthread_mutex_unlock(mutex);
    return ok;
}

// The block starts 8 bytes before the slots, so that address is the one to free. No lock is taken,
// so no codec may be using the table, and the cursors themselves are not released. A later codec
// call builds a new table.
void ks_generic_cursor_table_free(void ***table, u_int *table_count)
{
    if (*table != nullptr)
        stg_free(reinterpret_cast<char *>(*table) - 8);
    *table = nullptr;
    *table_count = 0;
}
