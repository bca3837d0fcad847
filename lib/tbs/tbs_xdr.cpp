// XDR codecs of the shared tbs records.
#include "tbs/tbs_xdr.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ks/stg.h"

namespace {

// Fewest wire bytes of one ACL entry: kind, two absent strings, an empty
// identity and the permission set.
const u_int kMinEntryWireSize = 20;
// Fewest wire bytes of one directory entry of an array.
const u_int kDirentWireSize = 12;

// Codes a string held in a buffer of max + 1 bytes as a length word and its bytes, which XDR pads
// to a multiple of four: "abc" takes 8 bytes on the wire. The buffer belongs to the record, so
// XDR_FREE has nothing to release.
bool_t fixed_string(XDR *xdrs, char *buf, u_int max)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    u_int len;
    if (xdrs->x_op == XDR_ENCODE) {
        // Looking one byte past max tells a full string from one that is too long or unterminated,
        // without reading any further.
        size_t n = strnlen(buf, size_t(max) + 1);
        if (n > max)
            return FALSE;
        len = u_int(n);
        return xdr_u_int(xdrs, &len) && xdr_opaque(xdrs, buf, len);
    }
    // The length is checked before any byte is stored, which keeps the bytes and the terminator
    // within max + 1.
    if (!xdr_u_int(xdrs, &len) || len > max)
        return FALSE;
    if (!xdr_opaque(xdrs, buf, len))
        return FALSE;
    buf[len] = '\0';
    return TRUE;
}

// The wire order differs from the structure: time_hi_and_version comes first. With mid 0x1234 and
// hi 0x4567 the word is 0x45671234.
uint32_t uuid_word1(const tbs_uuid_t *u) { return (uint32_t(u->time_hi_and_version) << 16) | u->time_mid; }

uint32_t uuid_word2(const tbs_uuid_t *u)
{
    return (uint32_t(u->clock_seq_hi_and_reserved) << 24) | (uint32_t(u->clock_seq_low) << 16) |
           (uint32_t(u->node[0]) << 8) | u->node[1];
}

uint32_t uuid_word3(const tbs_uuid_t *u)
{
    return (uint32_t(u->node[2]) << 24) | (uint32_t(u->node[3]) << 16) | (uint32_t(u->node[4]) << 8) |
           u->node[5];
}

// The exact inverse of the three packing functions; narrowing casts keep the low bits. A w[2] of
// 0x80010203 gives clock bytes 0x80 and 0x01 and node bytes 0x02 and 0x03.
void uuid_from_words(tbs_uuid_t *u, const uint32_t w[4])
{
    u->time_low = w[0];
    u->time_hi_and_version = uint16_t(w[1] >> 16);
    u->time_mid = uint16_t(w[1] & 0xffff);
    u->clock_seq_hi_and_reserved = uint8_t(w[2] >> 24);
    u->clock_seq_low = uint8_t(w[2] >> 16);
    u->node[0] = uint8_t(w[2] >> 8);
    u->node[1] = uint8_t(w[2]);
    u->node[2] = uint8_t(w[3] >> 24);
    u->node[3] = uint8_t(w[3] >> 16);
    u->node[4] = uint8_t(w[3] >> 8);
    u->node[5] = uint8_t(w[3]);
}

// Stores a word in network byte order and moves the caller's pointer on by four bytes, so
// successive calls fill consecutive units. get_word reads back in the same way.
void put_word(int32_t *&p, uint32_t v)
{
    uint32_t be = htonl(v);
    std::memcpy(p++, &be, 4);
}

uint32_t get_word(const int32_t *&p)
{
    uint32_t be;
    std::memcpy(&be, p++, 4);
    return ntohl(be);
}

// Sends an identifier as four words. The inline path and the word-by-word path produce the same
// wire bytes, and a decode changes *u after all four words have arrived.
bool_t uuid_codec(XDR *xdrs, tbs_uuid_t *u)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    uint32_t w[4];
    if (xdrs->x_op == XDR_ENCODE) {
        w[0] = u->time_low;
        w[1] = uuid_word1(u);
        w[2] = uuid_word2(u);
        w[3] = uuid_word3(u);
    }
    // The stream gives null when it cannot offer 16 contiguous bytes. When it does offer them it
    // has already moved past them, so the whole block must be used.
    int32_t *buf = XDR_INLINE(xdrs, 16);
    if (buf != nullptr) {
        if (xdrs->x_op == XDR_ENCODE) {
            for (uint32_t v : w)
                put_word(buf, v);
        } else {
            const int32_t *p = buf;
            for (uint32_t &v : w)
                v = get_word(p);
        }
    } else {
        for (uint32_t &v : w)
            if (!xdr_u_int(xdrs, &v))
                return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE)
        uuid_from_words(u, w);
    return TRUE;
}

// Releases entries [from, to) of an entry array.
void free_entries(tbs_acl_cooked_ent_t *entries, uint32_t from, uint32_t to)
{
    // A null array is skipped whatever the range says.
    for (uint32_t i = from; entries != nullptr && i < to; i++)
        tbs_sid_acl_free_id(&entries[i].id);
}

bool_t encode_entries(XDR *xdrs, tbs_acl_cooked_ent_t *entries, uint32_t from, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (!xdr_tbs_acl_cooked_ent_t(xdrs, &entries[from + i]))
            return FALSE;
    return TRUE;
}

// Decodes n entries into zeroed slots from index at; on failure the
// entries of this call are released (and zeroed again).
bool_t decode_entries(XDR *xdrs, tbs_acl_cooked_ent_t *entries, uint32_t at, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        if (!xdr_tbs_acl_cooked_ent_t(xdrs, &entries[at + i])) {
            // The range includes the entry that failed, because it may already own a domain or
            // name string.
            free_entries(entries, at, at + i + 1);
            // Clearing all n slots lets a later XDR_FREE over the same range find no pointers that
            // were already released.
            std::memset(&entries[at], 0, sizeof(tbs_acl_cooked_ent_t) * n);
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace

bool_t xdr_xid_t(XDR *xdrs, xid_t *v) { return xdr_u_int(xdrs, v); }

bool_t xdr_pid_t(XDR *xdrs, pid_t *v)
{
    static_assert(sizeof(pid_t) == sizeof(int), "pid_t is one unit");
    return xdr_int(xdrs, reinterpret_cast<int *>(v));
}

bool_t xdr_in_addr(XDR *xdrs, struct in_addr *v)
{
    u_int w = v->s_addr;
    if (!xdr_u_int(xdrs, &w))
        return FALSE;
    v->s_addr = w;
    return TRUE;
}

bool_t xdr_tbs_notify_delivery_mask_t(XDR *xdrs, tbs_notify_delivery_mask_t *v) { return xdr_u_int(xdrs, v); }
bool_t xdr_tbs_byte_t(XDR *xdrs, tbs_byte_t *v) { return xdr_u_char(xdrs, v); }
bool_t xdr_tbs_boolean_t(XDR *xdrs, tbs_boolean_t *v) { return xdr_int(xdrs, v); }
bool_t xdr_tbs_status_t(XDR *xdrs, tbs_status_t *v) { return xdr_int(xdrs, v); }

bool_t xdr_size_t(XDR *xdrs, size_t *v)
{
    // The wire carries 32 bits, so 4294967296 is refused; cut down it would arrive as 0.
    if (xdrs->x_op == XDR_ENCODE && *v > UINT32_MAX)
        return FALSE;
    u_int w = u_int(*v);
    if (!xdr_u_int(xdrs, &w))
        return FALSE;
    *v = w;
    return TRUE;
}

bool_t xdr_tbs_dbid_t(XDR *xdrs, tbs_dbid_t *v) { return xdr_u_int(xdrs, v); }
bool_t xdr_tbs_ftype_t(XDR *xdrs, tbs_ftype_t *v) { return xdr_u_int(xdrs, v); }
bool_t xdr_tbs_fmode_t(XDR *xdrs, tbs_fmode_t *v) { return xdr_u_int(xdrs, v); }

// The enum is accessed in place as an enum_t, so these types must keep the width of an int.
bool_t xdr_vob_mtype_t(XDR *xdrs, vob_mtype_t *v) { return xdr_enum(xdrs, reinterpret_cast<enum_t *>(v)); }
bool_t xdr_tbs_text_mode_t(XDR *xdrs, tbs_text_mode_t *v) { return xdr_enum(xdrs, reinterpret_cast<enum_t *>(v)); }
bool_t xdr_tbs_acl_id_kind_t(XDR *xdrs, tbs_acl_id_kind_t *v)
{
    return xdr_enum(xdrs, reinterpret_cast<enum_t *>(v));
}
bool_t xdr_tbs_acl_permission_set_t(XDR *xdrs, tbs_acl_permission_set_t *v) { return xdr_u_int(xdrs, v); }

bool_t korvid_xdr_int64(XDR *xdrs, int64_t *v)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The wire form is a 32-bit signed integer in spite of the 64-bit argument: 2147483648 fails
    // to encode, and a decoded negative value is sign-extended.
    if (xdrs->x_op == XDR_ENCODE && (*v > INT32_MAX || *v < INT32_MIN))
        return FALSE;
    int w = int(*v);
    if (!xdr_int(xdrs, &w))
        return FALSE;
    *v = w;
    return TRUE;
}

bool_t xdr_time_t(XDR *xdrs, time_t *v)
{
    // Goes through a 64-bit copy and so inherits its 32-bit range: times past January 2038 fail to
    // encode. The caller's value changes on decode alone.
    int64_t t = *v;
    if (!korvid_xdr_int64(xdrs, &t))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        *v = time_t(t);
    return TRUE;
}

bool_t xdr_tbs_hostname_t(XDR *xdrs, char *v) { return fixed_string(xdrs, v, TBS_HOSTNAME_MAX); }
bool_t xdr_tbs_name_t(XDR *xdrs, char *v) { return fixed_string(xdrs, v, TBS_NAME_MAX); }
bool_t xdr_tbs_pname_t(XDR *xdrs, char *v) { return fixed_string(xdrs, v, TBS_PNAME_MAX); }

bool_t xdr_tbs_string_p_t(XDR *xdrs, tbs_string_p_t *v)
{
    u_int len;
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        // A null string is sent as length 0, the same as an empty one, so the difference is lost:
        // decoding into a null pointer gives an allocated empty string.
        size_t n = *v == nullptr ? 0 : std::strlen(*v);
        if (n > UINT32_MAX - 1)
            return FALSE;
        len = u_int(n);
        return xdr_u_int(xdrs, &len) && xdr_opaque(xdrs, *v, len);
    }
    case XDR_DECODE:
        // The length is put to xdr_ez_room before calloc, so a length refused there claims no
        // memory. The largest value is kept out, matching the limit of the encoder.
        if (!xdr_u_int(xdrs, &len) || len == UINT32_MAX || !xdr_ez_room(xdrs, len))
            return FALSE;
        if (*v == nullptr) {
            *v = static_cast<char *>(std::calloc(size_t(len) + 1, 1));
            if (*v == nullptr)
                return FALSE;
        }
        if (!xdr_opaque(xdrs, *v, len))
            return FALSE;
        (*v)[len] = '\0';
        return TRUE;
    case XDR_FREE:
        // Matches the calloc of the decoder; clearing the pointer makes a second XDR_FREE
        // harmless.
        std::free(*v);
        *v = nullptr;
        return TRUE;
    }
    return FALSE;
}

// The request has no body, so nothing is read or written and both arguments go unused.
bool_t xdr_server_exit_req(XDR *, void *) { return TRUE; }
bool_t xdr_server_exit_reply(XDR *xdrs, int32_t *v) { return xdr_int(xdrs, v); }

bool_t xdr_tbs_uuid_t(XDR *xdrs, tbs_uuid_t *v) { return uuid_codec(xdrs, v); }

bool_t xdr_tbs_oid_t(XDR *xdrs, tbs_oid_t *v)
{
    static_assert(sizeof(tbs_oid_t) == sizeof(tbs_uuid_t), "same layout");
    return uuid_codec(xdrs, reinterpret_cast<tbs_uuid_t *>(v));
}

bool_t xdr_tbs_fstat_t(XDR *xdrs, tbs_fstat_t *v)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The order of this list is the order on the wire, for both paths below; moving an element
    // changes the protocol.
    uint32_t *words[11] = {&v->type, &v->mode,    &v->nlink,  &v->uid,   &v->gid, &v->size,
                           &v->blksize, &v->rdev, &v->blocks, &v->fsid, &v->ino};
    ks_timeval_t *times[3] = {&v->atime, &v->mtime, &v->ctime};
    // 11 words and 3 times of two words each make 17 units of 4 bytes, 68 in all. A new field must
    // be added to this number too.
    int32_t *buf = XDR_INLINE(xdrs, 68);
    if (buf != nullptr) {
        if (xdrs->x_op == XDR_ENCODE) {
            for (uint32_t *w : words)
                put_word(buf, *w);
            for (ks_timeval_t *t : times) {
                put_word(buf, uint32_t(t->tv_sec));
                put_word(buf, uint32_t(t->tv_usec));
            }
        } else {
            const int32_t *p = buf;
            for (uint32_t *w : words)
                *w = get_word(p);
            for (ks_timeval_t *t : times) {
                // The cast through int32_t restores the sign: 0xffffffff becomes -1.
                t->tv_sec = int32_t(get_word(p));
                t->tv_usec = int32_t(get_word(p));
            }
        }
        return TRUE;
    }
    for (uint32_t *w : words)
        if (!xdr_u_int(xdrs, w))
            return FALSE;
    for (ks_timeval_t *t : times)
        if (!xdr_timeval(xdrs, t))
            return FALSE;
    return TRUE;
}

bool_t xdr_tbs_fstat_db_t(XDR *xdrs, tbs_fstat_db_t *v)
{
    if (!xdr_u_int(xdrs, &v->type) || !xdr_u_int(xdrs, &v->mode) || !xdr_u_int(xdrs, &v->nlink) ||
        !xdr_u_int(xdrs, &v->spare))
        return FALSE;
    if (!xdr_credutl_sid_t(xdrs, &v->usid) || !xdr_credutl_sid_t(xdrs, &v->gsid))
        return FALSE;
    // The size travels as two units, low half first: 0x100000002 is sent as 2, then 1. The high
    // half is signed, so -1 goes as 0xffffffff and -1 and is put together again on decode.
    uint64_t size = uint64_t(v->size);
    u_int lo = u_int(size & 0xffffffffu);
    int hi = int(int32_t(size >> 32));
    if (!xdr_u_int(xdrs, &lo) || !xdr_int(xdrs, &hi))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        v->size = int64_t((uint64_t(uint32_t(hi)) << 32) | lo);
    return xdr_u_int(xdrs, &v->ino) && xdr_timeval(xdrs, &v->xtime) && xdr_timeval(xdrs, &v->atime) &&
           xdr_timeval(xdrs, &v->mtime) && xdr_timeval(xdrs, &v->ctime);
}

bool_t xdr_tbs_dirent_t(XDR *xdrs, tbs_dirent_t *v)
{
    if (!xdr_u_int(xdrs, &v->ino) || !xdr_u_int(xdrs, &v->cookie))
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The caller supplies the name buffer, TBS_NAME_MAX + 1 bytes, for decoding as well as
    // encoding; it is not allocated here, and XDR_FREE leaves it alone.
    if (v->name == nullptr)
        return FALSE;
    return fixed_string(xdrs, v->name, TBS_NAME_MAX);
}

// Codes entries whose names lie in one separate block, sending each name as an offset into it.
// With the block "a\0bc\0", the name "bc" is sent as 2. The block itself is not coded here and
// must be filled before a decode, since the offsets are checked against its contents. XDR_FREE
// releases the array and not the names.
bool_t xdr_tbs_dirent_array(XDR *xdrs, tbs_dirent_t **array, char *names_base, u_int names_len,
                            u_int *count, u_int max_count)
{
    if (xdrs->x_op == XDR_FREE) {
        std::free(*array);
        *array = nullptr;
        return TRUE;
    }
    if (!xdr_u_int(xdrs, count) || *count > max_count)
        return FALSE;
    u_int n = *count;
    if (xdrs->x_op == XDR_DECODE && *array == nullptr && n != 0) {
        // The division guards the product: above 357913941 entries, n * 12 would wrap and a huge
        // count could look small. If a later step fails, the array stays in *array for the caller
        // to release with XDR_FREE.
        if (n > UINT32_MAX / kDirentWireSize || !xdr_ez_room(xdrs, n * kDirentWireSize))
            return FALSE;
        *array = static_cast<tbs_dirent_t *>(std::calloc(n, sizeof(tbs_dirent_t)));
        if (*array == nullptr)
            return FALSE;
    }
    if (n != 0 && *array == nullptr)
        return FALSE;
    for (u_int i = 0; i < n; i++) {
        tbs_dirent_t *e = &(*array)[i];
        u_int offset = 0;
        if (xdrs->x_op == XDR_ENCODE) {
            // A name outside the block has no valid offset, so encoding stops.
            if (e->name == nullptr || names_base == nullptr || e->name < names_base ||
                size_t(e->name - names_base) >= names_len)
                return FALSE;
            offset = u_int(e->name - names_base);
        }
        if (!xdr_u_int(xdrs, &e->ino) || !xdr_u_int(xdrs, &e->cookie) || !xdr_u_int(xdrs, &offset))
            return FALSE;
        if (xdrs->x_op == XDR_DECODE) {
            // The name must start inside the block and end there.
            if (names_base == nullptr || offset >= names_len ||
                std::memchr(names_base + offset, '\0', names_len - offset) == nullptr)
                return FALSE;
            e->name = names_base + offset;
        }
    }
    return TRUE;
}

bool_t xdr_tbs_sid_acl_id_t(XDR *xdrs, tbs_sid_acl_id_t *v)
{
    if (xdrs->x_op == XDR_FREE) {
        tbs_sid_acl_free_id(v);
        return TRUE;
    }
    if (!xdr_tbs_acl_id_kind_t(xdrs, &v->kind))
        return FALSE;
    if (xdrs->x_op == XDR_ENCODE) {
        // A domain is sent for the domain kind alone and a name for the role kind alone. Other
        // kinds send both as absent, so the sequence of fields on the wire is the same for all
        // kinds.
        char *domain = v->kind == TBS_ACL_ID_KIND_DOMAIN ? v->domain : nullptr;
        char *name = v->kind == TBS_ACL_ID_KIND_ROLE ? v->name : nullptr;
        return xdr_ez_string8(xdrs, &domain, -1) && xdr_ez_string8(xdrs, &name, -1) &&
               xdr_credutl_sid_t(xdrs, &v->sid);
    }
    // Decoded strings move to the ks heap, so that identities are freed
    // with stg_free whoever decoded them.
    char *strings[2] = {nullptr, nullptr};
    // Both pointers are cleared before the first string is read, so after a failure they hold what
    // this call allocated or null. Old values are overwritten without being freed, so the identity
    // passed in must not own strings.
    char **fields[2] = {&v->domain, &v->name};
    v->domain = v->name = nullptr;
    for (int i = 0; i < 2; i++) {
        bool_t ok = xdr_ez_string8(xdrs, &strings[i], -1);
        if (ok && strings[i] != nullptr) {
            *fields[i] = stg_strdup(strings[i]);
            if (*fields[i] == nullptr)
                ok = FALSE;
        }
        // The temporary string goes back to the C heap whether or not the copy worked. A domain
        // copied before a failure stays in v, and decode_entries releases it.
        std::free(strings[i]);
        if (!ok)
            return FALSE;
    }
    return xdr_credutl_sid_t(xdrs, &v->sid);
}

bool_t xdr_tbs_acl_cooked_ent_t(XDR *xdrs, tbs_acl_cooked_ent_t *v)
{
    if (!xdr_tbs_sid_acl_id_t(xdrs, &v->id))
        return FALSE;
    // The permissions own no storage, so freeing the identity is enough.
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return xdr_u_int(xdrs, &v->permissions);
}

bool_t xdr_tbs_acl_cooked_info_t(XDR *xdrs, tbs_acl_cooked_info_t *v)
{
    if (xdrs->x_op == XDR_FREE) {
        // The strings of the entries must go before the array that holds the pointers to them.
        free_entries(v->entries, 0, v->count);
        tbs_acl_entries_free(v->entries);
        v->entries = nullptr;
        v->count = 0;
        return TRUE;
    }
    // Read into a local so that a failed read leaves v->count still matching the array the record
    // holds.
    u_int count = v->count;
    if (!xdr_u_int(xdrs, &count))
        return FALSE;
    if (xdrs->x_op == XDR_ENCODE)
        return count == 0 || (v->entries != nullptr && encode_entries(xdrs, v->entries, 0, count));
    // Each entry needs at least 20 bytes, so a count of 3 asks for 60; a count that the remaining
    // input cannot hold is turned away before anything is allocated.
    if (count > TBS_SID_ACL_MAX_ENTRIES || !xdr_ez_room(xdrs, count * kMinEntryWireSize))
        return FALSE;
    // Any array the record held (an empty one from tbs_sid_acl_create) is
    // replaced by one of the decoded size.
    free_entries(v->entries, 0, v->count);
    tbs_acl_entries_free(v->entries);
    // With the count at 0, a failed allocation leaves an empty record that can still be freed.
    v->count = 0;
    v->entries = tbs_acl_entries_alloc(count);
    if (v->entries == nullptr)
        return FALSE;
    // The count is set before decoding. That is sound because decode_entries zeroes the slots if
    // it fails, so freeing the record finds nothing twice.
    v->count = count;
    return decode_entries(xdrs, v->entries, 0, count);
}

bool_t xdr_tbs_sid_acl_h_t(XDR *xdrs, tbs_sid_acl_h_t *v)
{
    if (xdrs->x_op == XDR_FREE) {
        tbs_sid_acl_free(v);
        return TRUE;
    }
    bool_t is_null = *v == nullptr;
    if (!xdr_bool(xdrs, &is_null))
        return FALSE;
    if (xdrs->x_op == XDR_ENCODE) {
        if (is_null)
            return TRUE;
        // A list without an info record is sent as one with no entries. The leading flag keeps a
        // null handle distinct from an empty list.
        tbs_acl_cooked_info_t empty = {0, nullptr};
        return xdr_tbs_acl_cooked_info_t(xdrs, (*v)->info ? (*v)->info : &empty);
    }
    *v = nullptr;
    if (is_null)
        return TRUE;
    if (tbs_sid_acl_create(v) != TBS_ST_OK)
        return FALSE;
    // If this fails, the new list stays in *v and the caller has to release it with XDR_FREE.
    return xdr_tbs_acl_cooked_info_t(xdrs, (*v)->info);
}

// Sends a long list in slices, with *cursor as the index of the next entry. With a slice limit of
// L and L + 3 entries, the first call sends L and leaves the cursor at L; the second sends 3 and
// sets it back to 0, which marks the end. The decoder reads the cursor but does not move it: 0
// starts a new list, and another value appends to *v.
bool_t xdr_tbs_sid_acl_fragment_t(XDR *xdrs, u_int *cursor, tbs_sid_acl_h_t *v)
{
    if (xdrs->x_op == XDR_FREE) {
        tbs_sid_acl_free(v);
        return TRUE;
    }
    bool_t is_null = *v == nullptr;
    if (xdrs->x_op == XDR_ENCODE) {
        if (!xdr_bool(xdrs, &is_null))
            return FALSE;
        if (is_null)
            return TRUE;
        tbs_acl_cooked_info_t *info = (*v)->info;
        u_int total = info ? info->count : 0;
        // The list may be shorter than at the previous call. Without this test the unsigned
        // subtraction below would wrap.
        if (*cursor > total)
            return FALSE;
        u_int n = total - *cursor;
        if (n > TBS_SID_ACL_FRAGMENT_ENTRIES)
            n = TBS_SID_ACL_FRAGMENT_ENTRIES;
        if (!xdr_u_int(xdrs, &n) || !xdr_u_int(xdrs, &total))
            return FALSE;
        // The cursor moves after the slice has been encoded, so it is unchanged when this fails.
        if (n != 0 && !encode_entries(xdrs, info->entries, *cursor, n))
            return FALSE;
        *cursor += n;
        // An empty list also ends here, after one slice with n and total both 0.
        if (*cursor == total)
            *cursor = 0;
        return TRUE;
    }

    if (!xdr_bool(xdrs, &is_null))
        return FALSE;
    if (is_null) {
        if (*cursor != 0)
            return FALSE; // a list cannot vanish halfway through
        *v = nullptr;
        return TRUE;
    }
    u_int n, total;
    if (!xdr_u_int(xdrs, &n) || !xdr_u_int(xdrs, &total))
        return FALSE;
    // Replies of a server reach this decoder: the slice must fit the total
    // and the fragment size, and the total a list this library accepts.
    if (n > TBS_SID_ACL_FRAGMENT_ENTRIES || n > total || total > TBS_SID_ACL_MAX_ENTRIES ||
        *cursor > total || n > total - *cursor || !xdr_ez_room(xdrs, n * kMinEntryWireSize))
        return FALSE;
    if (*cursor == 0) {
        tbs_sid_acl_h_t acl = nullptr;
        if (tbs_sid_acl_create(&acl) != TBS_ST_OK)
            return FALSE;
        // Room for the whole list is asked for at once, though just n entries arrive now; later
        // slices grow it as needed.
        tbs_acl_cooked_ent_t *entries = tbs_acl_entries_grow(acl->info->entries, total);
        if (entries == nullptr) {
            tbs_sid_acl_free(&acl);
            return FALSE;
        }
        // The array may have moved, so the new pointer is stored before decoding; the error path
        // then frees the right one. The count is still 0 there, and decode_entries has already
        // released its own entries.
        acl->info->entries = entries;
        if (!decode_entries(xdrs, entries, 0, n)) {
            tbs_sid_acl_free(&acl);
            *v = nullptr;
            return FALSE;
        }
        // The count covers the decoded entries, not the total, because the next slice uses it as
        // the place to append.
        acl->info->count = n;
        *v = acl;
        return TRUE;
    }
    tbs_sid_acl_t *acl = *v;
    if (acl == nullptr || acl->info == nullptr)
        return FALSE;
    uint32_t held = acl->info->count;
    // held is compared first so that total - held cannot wrap. With 5 held and a total of 8, a
    // slice of 4 is refused.
    if (held > total || n > total - held)
        return FALSE;
    tbs_acl_cooked_ent_t *entries = tbs_acl_entries_grow(acl->info->entries, held + n);
    if (entries == nullptr)
        return FALSE;
    acl->info->entries = entries;
    // decode_entries needs zeroed slots: an entry that fails at its first field would otherwise
    // leave stray pointers to be freed.
    std::memset(&entries[held], 0, sizeof(tbs_acl_cooked_ent_t) * n);
    if (!decode_entries(xdrs, entries, held, n))
        return FALSE;
    // Raised last, so after a failed slice the list in *v still counts exactly the entries it held
    // before.
    acl->info->count = held + n;
    return TRUE;
}
