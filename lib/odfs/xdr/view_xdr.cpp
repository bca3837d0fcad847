// XDR codecs of the view protocol.
#include "odfs/xdr/view_xdr.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "ks/stg.h"

namespace {

// Fixed groups of words go through the stream's inline window when it
// offers one, else word by word; both give the same bytes.
bool_t fixed_words(XDR *xdrs, uint32_t *const *words, u_int n)
{
    // Plain words own no memory, so there is nothing to release.
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // A window that is granted also moves the stream past its bytes, so the loop below must use
    // all n words. Five words, for example, ask for 20 bytes.
    int32_t *buf = XDR_INLINE(xdrs, int(n * 4));
    if (buf != nullptr) {
        // The IXDR macros convert between host and network byte order and step buf forward by one
        // word.
        for (u_int i = 0; i < n; i++) {
            if (xdrs->x_op == XDR_ENCODE)
                IXDR_PUT_U_INT32(buf, *words[i]);
            else
                *words[i] = IXDR_GET_U_INT32(buf);
        }
        return TRUE;
    }
    for (u_int i = 0; i < n; i++)
        if (!xdr_u_int(xdrs, words[i]))
            return FALSE;
    return TRUE;
}

// On decode xdr_string allocates the name when *name is null, and the free direction releases it.
// A name longer than VIEW_NAME_MAX fails the filter.
bool_t name_string(XDR *xdrs, char **name) { return xdr_string(xdrs, name, VIEW_NAME_MAX); }

// A SID that the mask does not select is sent as don't-care; decoding
// always takes what arrives.
bool_t masked_sid(XDR *xdrs, credutl_sid_t *sid, bool selected)
{
    if (xdrs->x_op == XDR_ENCODE && !selected) {
        credutl_sid_t dontcare = CREDUTL_SID_DONTCARE;
        return xdr_credutl_sid_t(xdrs, &dontcare);
    }
    return xdr_credutl_sid_t(xdrs, sid);
}

// The body of a reply travels only with status 0. The free direction always
// walks it, so that what a partial decode allocated is released.
bool with_body(const XDR *xdrs, const view_hdr_reply_t &hdr) { return xdrs->x_op == XDR_FREE || hdr.status == 0; }

// Fields of a packed record may lie at any address, so these helpers copy bytes instead of
// dereferencing a cast pointer. Values stay in host byte order here; the XDR filters do the
// conversion.
uint16_t load16(const char *p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t load32(const char *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store16(char *p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void store32(char *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// Field offsets of the packed driver-format records.
const size_t kDirFileid = offsetof(view_dirent_t, fileid);
const size_t kDirCookie = offsetof(view_dirent_t, cookie);
const size_t kDirReclen = offsetof(view_dirent_t, reclen);
const size_t kDirNamlen = offsetof(view_dirent_t, namlen);
// The name follows the fixed fields, so its offset also serves as the size of the fixed head in
// encode_entries and decode_entries.
const size_t kDirName = offsetof(view_dirent_t, name);
const size_t kExtFileid = offsetof(view_dirent_ext_t, fileid);
const size_t kExtCookie = offsetof(view_dirent_ext_t, cookie);
const size_t kExtFlags = offsetof(view_dirent_ext_t, flags);
const size_t kExtRule = offsetof(view_dirent_ext_t, rule);
const size_t kExtElemOid = offsetof(view_dirent_ext_t, elem_oid);
const size_t kExtElemMtype = offsetof(view_dirent_ext_t, elem_mtype);
const size_t kExtVerOid = offsetof(view_dirent_ext_t, ver_oid);
const size_t kExtVerMtype = offsetof(view_dirent_ext_t, ver_mtype);
const size_t kExtNamlen = offsetof(view_dirent_ext_t, namlen);
const size_t kExtName = offsetof(view_dirent_ext_t, name);

// The fields after the name of an extended entry, in wire order.
bool_t ext_tail(XDR *xdrs, char *rec)
{
    // The filters need aligned variables, so the fields go through locals. When encoding, the
    // loaded values are sent; when decoding, they are overwritten, and the loads see the zeros
    // that decode_entries put there.
    uint32_t flags = load32(rec + kExtFlags), rule = load32(rec + kExtRule);
    enum_t elem_mtype = enum_t(load32(rec + kExtElemMtype)), ver_mtype = enum_t(load32(rec + kExtVerMtype));
    tbs_oid_t elem_oid, ver_oid;
    std::memcpy(&elem_oid, rec + kExtElemOid, sizeof elem_oid);
    std::memcpy(&ver_oid, rec + kExtVerOid, sizeof ver_oid);
    if (!xdr_u_int(xdrs, &flags) || !xdr_u_int(xdrs, &rule) || !xdr_tbs_oid_t(xdrs, &elem_oid) ||
        !xdr_enum(xdrs, &elem_mtype) || !xdr_tbs_oid_t(xdrs, &ver_oid) || !xdr_enum(xdrs, &ver_mtype))
        return FALSE;
    // Only decoding stores back; encoding leaves the driver's record unchanged.
    if (xdrs->x_op == XDR_DECODE) {
        store32(rec + kExtFlags, flags);
        store32(rec + kExtRule, rule);
        std::memcpy(rec + kExtElemOid, &elem_oid, sizeof elem_oid);
        store32(rec + kExtElemMtype, uint32_t(elem_mtype));
        std::memcpy(rec + kExtVerOid, &ver_oid, sizeof ver_oid);
        store32(rec + kExtVerMtype, uint32_t(ver_mtype));
    }
    return TRUE;
}

// Sends the packed records in buf[0 .. nbytes). Each record is checked
// against the bytes left before it is read. The window check counts the
// entry four bytes short, as the driver expects; the reply may therefore
// pass the window by VIEW_READDIR_SLACK bytes.
bool_t encode_entries(XDR *xdrs, view_readdir_reply_t *v, bool ext)
{
    // An empty listing may have no buffer: with nbytes 0 the loop is skipped and just the end mark
    // and eof are sent.
    if (v->nbytes != 0 && v->buf == nullptr)
        return FALSE;
    // The window starts at the current position, after the reply header, so the header does not
    // count against it.
    const u_int limit = XDR_GETPOS(xdrs) + VIEW_READDIR_WINDOW;
    const size_t head = ext ? kExtName : kDirName;
    // Each value is the fixed bytes counted for an entry plus 3 for rounding the name up. A plain
    // entry with a 5-byte name counts (5 + 15) & ~3 = 20 bytes, though it puts 4 + 8 + 4 + 4 + 4 =
    // 24 on the wire.
    const u_int extra = ext ? 63 : 15;
    uint32_t off = 0;
    while (off < v->nbytes) {
        const uint32_t left = v->nbytes - off;
        char *rec = v->buf + off;
        // The whole fixed head must lie inside the buffer before the name length and the other
        // fields are loaded from it.
        if (left < head)
            return FALSE;
        const uint32_t namlen = load16(rec + (ext ? kExtNamlen : kDirNamlen));
        uint32_t reclen;
        if (ext) {
            // An extended record stores no length of its own, so its size follows from the name
            // length, by the same macro that decode_entries uses.
            reclen = VIEW_DIRENT_EXT_RECLEN(namlen);
        } else {
            reclen = load16(rec + kDirReclen);
            // A zero record length would leave off where it is and the loop would never end.
            if (reclen == 0)
                return FALSE;
        }
        // A length of 0 would end the list on the wire; names are at most
        // VIEW_NAME_MAX bytes.
        if (namlen == 0 || namlen > VIEW_NAME_MAX)
            return FALSE;
        // A full window is not an error. The entries sent so far stand, the list is closed as
        // usual below, and eof is forced to false so that the receiver knows the listing is
        // incomplete. This changes the caller's reply as well.
        if (XDR_GETPOS(xdrs) + ((namlen + extra) & ~3u) > limit) {
            v->eof = FALSE;
            break;
        }
        // A plain record states its own length, which must at least cover its name. The second
        // test keeps the name, and the step to the next record, within nbytes.
        if ((!ext && reclen < VIEW_DIRENT_RECLEN(namlen)) || reclen > left)
            return FALSE;
        u_int len = namlen;
        u_int fileid = load32(rec + (ext ? kExtFileid : kDirFileid));
        ks_off32_t cookie = ks_off32_t(load32(rec + (ext ? kExtCookie : kDirCookie)));
        // The wire has a word here that the packed record has no field for. It is sent as 0, and
        // decode_entries reads and discards it.
        int zero = 0;
        if (!xdr_u_int(xdrs, &len) || !xdr_opaque(xdrs, rec + head, len) || !xdr_u_int(xdrs, &fileid) ||
            !xdr_ks_off32_t(xdrs, &cookie) || !xdr_int(xdrs, &zero))
            return FALSE;
        // The extended fields follow the words common to both forms; decode_entries relies on the
        // same order.
        if (ext && !ext_tail(xdrs, rec))
            return FALSE;
        // The step uses the record's own length, so a plain record may be longer than its name
        // requires.
        off += reclen;
    }
    // A name length of 0 closes the list, and the eof flag comes right after it.
    u_int end = 0;
    return xdr_u_int(xdrs, &end) && xdr_bool(xdrs, &v->eof);
}

// Builds packed records in the reply's buffer (bufsize bytes, allocated when
// absent). The name length is bounded before any arithmetic on it; a record
// that does not fit ends the decode with eof false and the rest unread.
bool_t decode_entries(XDR *xdrs, view_readdir_reply_t *v, bool ext)
{
    // A buffer supplied by the caller must hold bufsize bytes and come from stg_malloc, since the
    // free direction of readdir_reply releases it with stg_free. With bufsize 0 one byte is
    // requested, so that a null result can only mean failure.
    if (v->buf == nullptr) {
        v->buf = static_cast<char *>(stg_malloc(v->bufsize != 0 ? v->bufsize : 1));
        if (v->buf == nullptr)
            return FALSE;
    }
    const size_t head = ext ? kExtName : kDirName;
    uint32_t used = 0;
    // From here on nbytes counts complete records only, so a decode that fails midway does not
    // expose a half-built one.
    v->nbytes = 0;
    for (;;) {
        u_int namlen;
        if (!xdr_u_int(xdrs, &namlen))
            return FALSE;
        // This is the end mark of encode_entries, and only on this path does eof come from the
        // wire.
        if (namlen == 0)
            return xdr_bool(xdrs, &v->eof);
        if (namlen > VIEW_NAME_MAX)
            return FALSE;
        const uint32_t reclen = ext ? VIEW_DIRENT_EXT_RECLEN(namlen) : VIEW_DIRENT_RECLEN(namlen);
        // used never passes bufsize, so the subtraction cannot wrap. With bufsize 100 and 80 bytes
        // used, a record of 24 bytes exceeds the 20 left: the decode succeeds with nbytes 80 and
        // eof false. Testing used + reclen instead would bring in a sum that could overflow.
        if (reclen > v->bufsize - used) {
            v->eof = FALSE;
            return TRUE;
        }
        char *rec = v->buf + used;
        // Clearing the record terminates and pads the name, since xdr_opaque stores only the
        // name's bytes, and gives ext_tail defined values to load.
        std::memset(rec, 0, reclen);
        u_int fileid;
        ks_off32_t cookie;
        int dropped;
        // The name goes straight to its final place in the record, while the other fields wait in
        // locals because the packed record may not be aligned for them.
        if (!xdr_opaque(xdrs, rec + head, namlen) || !xdr_u_int(xdrs, &fileid) || !xdr_ks_off32_t(xdrs, &cookie) ||
            !xdr_int(xdrs, &dropped))
            return FALSE;
        if (ext && !ext_tail(xdrs, rec))
            return FALSE;
        store32(rec + (ext ? kExtFileid : kDirFileid), fileid);
        store32(rec + (ext ? kExtCookie : kDirCookie), uint32_t(cookie));
        store16(rec + (ext ? kExtNamlen : kDirNamlen), uint16_t(namlen));
        // Only the plain form has a length field; encode_entries reads it back to find the next
        // record.
        if (!ext)
            store16(rec + kDirReclen, uint16_t(reclen));
        used += reclen;
        // Both fields move forward only after a whole record is in place, so after an early stop
        // the cookie belongs to the last record kept.
        v->nbytes = used;
        v->cookie = uint32_t(cookie);
    }
}

bool_t readdir_reply(XDR *xdrs, view_readdir_reply_t *v, bool ext)
{
    // The buffer is released whatever the status says, as a decode may have failed after
    // allocating it. Clearing the pointer keeps a second free from releasing it again.
    if (xdrs->x_op == XDR_FREE) {
        if (v->buf != nullptr) {
            stg_free(v->buf);
            v->buf = nullptr;
        }
        return TRUE;
    }
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    // A failed request is still a well-formed reply: the codec succeeds after the header and
    // leaves the buffer and eof alone.
    if (v->hdr.status != 0)
        return TRUE;
    return xdrs->x_op == XDR_ENCODE ? encode_entries(xdrs, v, ext) : decode_entries(xdrs, v, ext);
}

// Version line of the codec library.
const char kVersionWord[] = "libtarnxdr";
const char kVersionText[] = "9.0.1.5";
const char kVersionDate[] = "Mon Oct 15 22:59:37 2018";
// The word is left-justified to this width: the 10 characters of the name are followed by 23
// spaces, and then by the separating space of the format.
const int kVersionWidth = 33;

} // namespace

extern "C" {

// Base records.

bool_t xdr_view_fhandle_t(XDR *xdrs, view_fhandle_t *v)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The array fixes the wire order of the words, which need not match their order in the struct.
    // After the UUID they travel as one 20-byte group.
    uint32_t *const words[] = {&v->dbid, &v->elem_dbid, &v->gen, &v->flags, &v->reserved};
    return xdr_tbs_uuid_t(xdrs, &v->vob) && fixed_words(xdrs, words, 5);
}

// The older status record. It matches the first five fields of xdr_view_vstat_t and lacks the two
// that follow, so the two forms differ in length and cannot stand in for each other.
bool_t xdr_view_vstat_v8_t(XDR *xdrs, view_vstat_v8_t *v)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return xdr_tbs_fstat_db_t(xdrs, &v->fstat) && xdr_enum(xdrs, &v->mtype) && xdr_tbs_oid_t(xdrs, &v->elem_oid) &&
           xdr_tbs_oid_t(xdrs, &v->obj_oid) && xdr_timeval(xdrs, &v->event_time);
}

bool_t xdr_view_vstat_t(XDR *xdrs, view_vstat_t *v)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The first five fields repeat the order of xdr_view_vstat_v8_t, and the additions come at the
    // end.
    return xdr_tbs_fstat_db_t(xdrs, &v->fstat) && xdr_enum(xdrs, &v->mtype) && xdr_tbs_oid_t(xdrs, &v->elem_oid) &&
           xdr_tbs_oid_t(xdrs, &v->obj_oid) && xdr_timeval(xdrs, &v->event_time) &&
           xdr_tbs_oid_t(xdrs, &v->rmap_oid) && xdr_timeval(xdrs, &v->time2);
}

bool_t xdr_view_set_attr_t(XDR *xdrs, view_set_attr_t *v)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The mask must come first, because masked_sid depends on it. The other fields are sent
    // whether or not the mask selects them.
    if (!xdr_u_int(xdrs, &v->mask) || !xdr_u_int(xdrs, &v->type) || !xdr_u_int(xdrs, &v->mode) ||
        !masked_sid(xdrs, &v->usid, (v->mask & VIEW_SATTR_USID) != 0) ||
        !masked_sid(xdrs, &v->gsid, (v->mask & VIEW_SATTR_GSID) != 0))
        return FALSE;
    // The 64-bit size travels as two words with the low one first, the reverse of XDR's own hyper
    // type. A size of 4294967298 (2^32 + 2) goes out as 2 and then 1.
    u_int lo = u_int(uint64_t(v->size) & 0xffffffffu);
    u_int hi = u_int(uint64_t(v->size) >> 32);
    if (!xdr_u_int(xdrs, &lo) || !xdr_u_int(xdrs, &hi))
        return FALSE;
    // The halves are joined as unsigned values, so a high word with its top bit set is shifted
    // without signed overflow and a negative size survives the round trip.
    if (xdrs->x_op == XDR_DECODE)
        v->size = int64_t((uint64_t(hi) << 32) | lo);
    return xdr_timeval(xdrs, &v->time1) && xdr_timeval(xdrs, &v->time2);
}

bool_t xdr_view_hdr_req_t(XDR *xdrs, view_hdr_req_t *v)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // The value has one unit on the wire: a value that does not fit would
    // arrive as another value.
    if (xdrs->x_op == XDR_ENCODE && (v->value > INT32_MAX || v->value < INT32_MIN))
        return FALSE;
    // The value and the transaction id fill these 8 bytes. Decoding reads the value as signed 32
    // bits and widens it, so a word of all one bits becomes -1. The filters used when no window is
    // offered must produce the same layout.
    int32_t *buf = XDR_INLINE(xdrs, 8);
    if (buf != nullptr) {
        if (xdrs->x_op == XDR_ENCODE) {
            IXDR_PUT_INT32(buf, int32_t(v->value));
            IXDR_PUT_U_INT32(buf, v->xid);
        } else {
            v->value = IXDR_GET_INT32(buf);
            v->xid = IXDR_GET_U_INT32(buf);
        }
    } else if (!korvid_xdr_int64(xdrs, &v->value) || !xdr_xid_t(xdrs, &v->xid)) {
        return FALSE;
    }
    return xdr_tbs_uuid_t(xdrs, &v->view) && xdr_view_bhandle_t(xdrs, &v->bhandle);
}

// The id comes before the status here, while the request header has its value before the id. The
// status must be in place before a reply filter calls with_body, so the header is always handled
// first.
bool_t xdr_view_hdr_reply_t(XDR *xdrs, view_hdr_reply_t *v)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    int32_t *buf = XDR_INLINE(xdrs, 8);
    if (buf != nullptr) {
        if (xdrs->x_op == XDR_ENCODE) {
            IXDR_PUT_U_INT32(buf, v->xid);
            IXDR_PUT_INT32(buf, v->status);
        } else {
            v->xid = IXDR_GET_U_INT32(buf);
            v->status = IXDR_GET_INT32(buf);
        }
        return TRUE;
    }
    return xdr_xid_t(xdrs, &v->xid) && xdr_int(xdrs, &v->status);
}

// No test for the free direction is needed, because fixed_words makes it itself.
bool_t xdr_view_bhandle_t(XDR *xdrs, view_bhandle_t *v)
{
    uint32_t *const words[] = {&v->build_session, &v->build_gen};
    return fixed_words(xdrs, words, 2);
}

bool_t xdr_view_handle_t(XDR *xdrs, view_handle_t *v) { return xdr_tbs_uuid_t(xdrs, v); }
bool_t xdr_view_build_session_t(XDR *xdrs, view_build_session_t *v) { return xdr_u_int(xdrs, v); }
bool_t xdr_view_name_state_t(XDR *xdrs, view_name_state_t *v) { return xdr_u_int(xdrs, v); }

bool_t xdr_view_dir_arg_t(XDR *xdrs, view_dir_arg_t *v)
{
    return xdr_view_fhandle_t(xdrs, &v->dir) && name_string(xdrs, &v->name);
}

// This pair of fields also forms the body of xdr_view_dir_mod_reply_t, which lists them itself; a
// change to one layout does not reach the other.
bool_t xdr_view_dir_mod_t(XDR *xdrs, view_dir_mod_t *v)
{
    return xdr_view_vstat_t(xdrs, &v->dir_vstat) && xdr_bool(xdrs, &v->dir_current);
}

bool_t xdr_view_dir_mod_v8_t(XDR *xdrs, view_dir_mod_v8_t *v)
{
    return xdr_view_vstat_v8_t(xdrs, &v->dir_vstat) && xdr_bool(xdrs, &v->dir_current);
}

// Requests.

bool_t xdr_view_null_req_t(XDR *xdrs, view_null_req_t *v) { return xdr_view_hdr_req_t(xdrs, &v->hdr); }

// Like the other requests, this is a chain that stops at the first field that fails. A decode may
// by then have allocated the name, so the caller should run the same filter with XDR_FREE after a
// failure as well as after success.
bool_t xdr_view_dir_req_t(XDR *xdrs, view_dir_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_view_fhandle_t(xdrs, &v->dir) && name_string(xdrs, &v->name) &&
           xdr_timeval(xdrs, &v->req_time);
}

// Two limits apply here: the name may have up to VIEW_NAME_MAX bytes and the path up to
// VIEW_PNAME_MAX.
bool_t xdr_view_replica_root_req_t(XDR *xdrs, view_replica_root_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_tbs_oid_t(xdrs, &v->vob_oid) &&
           xdr_tbs_uuid_t(xdrs, &v->replica_uuid) && name_string(xdrs, &v->name) &&
           xdr_string(xdrs, &v->path, VIEW_PNAME_MAX) && xdr_enum(xdrs, &v->warp_opt) &&
           xdr_ks_canon_pname_p_t(xdrs, &v->pname);
}

bool_t xdr_view_lookup_req_t(XDR *xdrs, view_lookup_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_view_fhandle_t(xdrs, &v->dir) && name_string(xdrs, &v->name) &&
           xdr_enum(xdrs, &v->warp_opt) && xdr_ks_canon_pname_p_t(xdrs, &v->resid_pname);
}

bool_t xdr_view_getattr_req_t(XDR *xdrs, view_getattr_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_view_fhandle_t(xdrs, &v->file);
}

bool_t xdr_view_setattr_req_t(XDR *xdrs, view_setattr_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_view_fhandle_t(xdrs, &v->file) &&
           xdr_view_set_attr_t(xdrs, &v->sattr);
}

bool_t xdr_view_readlink_req_t(XDR *xdrs, view_readlink_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_view_fhandle_t(xdrs, &v->file) && xdr_u_int(xdrs, &v->room);
}

bool_t xdr_view_create_req_t(XDR *xdrs, view_create_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_view_fhandle_t(xdrs, &v->dir) && name_string(xdrs, &v->name) &&
           xdr_view_set_attr_t(xdrs, &v->sattr) && xdr_u_int(xdrs, &v->room) && xdr_timeval(xdrs, &v->req_time);
}

// The existing file's handle comes before the directory and the new name. Both handles have the
// same type, so swapping them would compile and still decode, but with the wrong meaning.
bool_t xdr_view_link_req_t(XDR *xdrs, view_link_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_view_fhandle_t(xdrs, &v->file) &&
           xdr_view_fhandle_t(xdrs, &v->dir) && name_string(xdrs, &v->name) && xdr_timeval(xdrs, &v->req_time);
}

// Each directory is followed by its own name, source pair first. Both names may be allocated on
// decode, and the free direction walks the chain to release both.
bool_t xdr_view_rename_req_t(XDR *xdrs, view_rename_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_view_fhandle_t(xdrs, &v->from_dir) &&
           name_string(xdrs, &v->from_name) && xdr_view_fhandle_t(xdrs, &v->to_dir) &&
           name_string(xdrs, &v->to_name) && xdr_timeval(xdrs, &v->req_time);
}

// The link text sits between the name and the attributes, unlike in create and mkdir, where the
// attributes follow the name directly.
bool_t xdr_view_symlink_req_t(XDR *xdrs, view_symlink_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_view_fhandle_t(xdrs, &v->dir) && name_string(xdrs, &v->name) &&
           xdr_ks_canon_pname_p_t(xdrs, &v->text) && xdr_view_set_attr_t(xdrs, &v->sattr) &&
           xdr_timeval(xdrs, &v->req_time);
}

bool_t xdr_view_mkdir_req_t(XDR *xdrs, view_mkdir_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_view_fhandle_t(xdrs, &v->dir) && name_string(xdrs, &v->name) &&
           xdr_view_set_attr_t(xdrs, &v->sattr) && xdr_timeval(xdrs, &v->req_time);
}

bool_t xdr_view_readdir_req_t(XDR *xdrs, view_readdir_req_t *v)
{
    // The wire has a word between the cookie and the size that the struct does not keep. It goes
    // out as 0, and whatever arrives is ignored, but it must be read or max_size would take its
    // place.
    int dropped = 0;
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_view_fhandle_t(xdrs, &v->dir) && xdr_u_int(xdrs, &v->cookie) &&
           xdr_int(xdrs, &dropped) && xdr_u_int(xdrs, &v->max_size);
}

// The pattern and want stand between the dropped word and max_size, so this is not the plain
// request with fields appended, and the two cannot be decoded by each other's filter.
bool_t xdr_view_readdir_ext_req_t(XDR *xdrs, view_readdir_ext_req_t *v)
{
    int dropped = 0;
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_view_fhandle_t(xdrs, &v->dir) && xdr_u_int(xdrs, &v->cookie) &&
           xdr_int(xdrs, &dropped) && name_string(xdrs, &v->pattern) && xdr_u_int(xdrs, &v->want) &&
           xdr_u_int(xdrs, &v->max_size);
}

// All fields travel whatever the type says, so the sender must fill in even those that a given
// type does not use. In particular, xdr_string cannot encode a null name.
bool_t xdr_view_invalidate_req_t(XDR *xdrs, view_invalidate_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_enum(xdrs, &v->type) && xdr_tbs_oid_t(xdrs, &v->vob) &&
           xdr_tbs_oid_t(xdrs, &v->obj) && name_string(xdrs, &v->name);
}

bool_t xdr_view_change_mtype_req_t(XDR *xdrs, view_change_mtype_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_view_fhandle_t(xdrs, &v->file) && xdr_enum(xdrs, &v->mtype);
}

bool_t xdr_view_change_oid_req_t(XDR *xdrs, view_change_oid_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_view_fhandle_t(xdrs, &v->file) && xdr_enum(xdrs, &v->option);
}

bool_t xdr_view_gpath_req_t(XDR *xdrs, view_gpath_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_view_fhandle_t(xdrs, &v->file) && xdr_int(xdrs, &v->flag) &&
           xdr_u_int(xdrs, &v->room1) && xdr_u_int(xdrs, &v->room2);
}

bool_t xdr_view_getprop_req_t(XDR *xdrs, view_getprop_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_enum(xdrs, &v->prop);
}

bool_t xdr_view_eacl_rolemap_req_t(XDR *xdrs, view_eacl_rolemap_req_t *v)
{
    return xdr_view_hdr_req_t(xdrs, &v->hdr) && xdr_tbs_uuid_t(xdrs, &v->vob) &&
           xdr_tbs_oid_t(xdrs, &v->rolemap_oid) && xdr_timeval(xdrs, &v->time) && xdr_u_int(xdrs, &v->flags);
}

// Replies.

bool_t xdr_view_null_reply_t(XDR *xdrs, view_null_reply_t *v) { return xdr_view_hdr_reply_t(xdrs, &v->hdr); }

// The common shape of a reply: the header, then the body if with_body allows it. With a nonzero
// status the filter returns TRUE and leaves the body fields as they were, so a caller must look at
// the status before using them.
bool_t xdr_view_dir_reply_t(XDR *xdrs, view_dir_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    return !with_body(xdrs, v->hdr) || xdr_view_vstat_t(xdrs, &v->vstat);
}

bool_t xdr_view_dir_mod_reply_t(XDR *xdrs, view_dir_mod_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    return !with_body(xdrs, v->hdr) || (xdr_view_vstat_t(xdrs, &v->dir_vstat) && xdr_bool(xdrs, &v->dir_current));
}

bool_t xdr_view_root_reply_t(XDR *xdrs, view_root_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    return !with_body(xdrs, v->hdr) ||
           (xdr_view_vstat_t(xdrs, &v->vstat) && xdr_view_fhandle_t(xdrs, &v->file) && xdr_bool(xdrs, &v->flag));
}

// The name state belongs to the part that always travels, so a failed lookup delivers it too. The
// body follows only with status 0.
bool_t xdr_view_lookup_reply_t(XDR *xdrs, view_lookup_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr) || !xdr_view_name_state_t(xdrs, &v->name_state))
        return FALSE;
    return !with_body(xdrs, v->hdr) ||
           (xdr_view_fhandle_t(xdrs, &v->file) && xdr_view_vstat_t(xdrs, &v->vstat) &&
            xdr_u_int(xdrs, &v->resid_used) && xdr_bool(xdrs, &v->fresh) && xdr_timeval(xdrs, &v->lvut));
}

bool_t xdr_view_getattr_reply_t(XDR *xdrs, view_getattr_reply_t *v)
{
    // Without this return the free direction would branch on whatever status the record holds. The
    // file handle and the vstat release nothing in that direction either.
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    // This reply has three shapes. The access status carries the name state alone, any other
    // nonzero status carries nothing more, and status 0 carries the full body, where the name
    // state comes after the vstat.
    if (v->hdr.status == VIEW_GETATTR_ACCESS_STATUS)
        return xdr_view_name_state_t(xdrs, &v->name_state);
    if (v->hdr.status != 0)
        return TRUE;
    return xdr_view_vstat_t(xdrs, &v->vstat) && xdr_view_name_state_t(xdrs, &v->name_state) &&
           xdr_view_fhandle_t(xdrs, &v->file) && xdr_timeval(xdrs, &v->lvut) && xdr_bool(xdrs, &v->fresh);
}

// The text may be allocated on decode. The free direction reaches it even when the status is
// nonzero, because with_body lets it through.
bool_t xdr_view_readlink_reply_t(XDR *xdrs, view_readlink_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    return !with_body(xdrs, v->hdr) || (xdr_u_int(xdrs, &v->len) && xdr_ks_canon_pname_p_t(xdrs, &v->text));
}

// The handle, the new object's vstat and the directory's state come first, then a length and the
// path. xdr_view_symlink_reply_t begins the same way but ends after the directory's state.
bool_t xdr_view_create_reply_t(XDR *xdrs, view_create_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    return !with_body(xdrs, v->hdr) ||
           (xdr_view_fhandle_t(xdrs, &v->file) && xdr_view_vstat_t(xdrs, &v->vstat) &&
            xdr_view_dir_mod_t(xdrs, &v->dir_mod) && xdr_u_int(xdrs, &v->len) &&
            xdr_ks_canon_pname_p_t(xdrs, &v->path));
}

bool_t xdr_view_symlink_reply_t(XDR *xdrs, view_symlink_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    return !with_body(xdrs, v->hdr) || (xdr_view_fhandle_t(xdrs, &v->file) && xdr_view_vstat_t(xdrs, &v->vstat) &&
                                        xdr_view_dir_mod_t(xdrs, &v->dir_mod));
}

// Both listing forms share one reply struct and one routine. Only the flag chooses the record
// layout, so a buffer filled in one form must not be encoded with the other's filter.
bool_t xdr_view_readdir_reply_t(XDR *xdrs, view_readdir_reply_t *v) { return readdir_reply(xdrs, v, false); }

bool_t xdr_view_readdir_ext_reply_t(XDR *xdrs, view_readdir_ext_reply_t *v) { return readdir_reply(xdrs, v, true); }

bool_t xdr_view_cltxt_reply_t(XDR *xdrs, view_cltxt_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    return !with_body(xdrs, v->hdr) || (xdr_u_int(xdrs, &v->len) && xdr_ks_canon_pname_p_t(xdrs, &v->path) &&
                                        xdr_bool(xdrs, &v->in_cache));
}

// Each length comes directly before its path, and the filter does not compare the two.
bool_t xdr_view_gpath_reply_t(XDR *xdrs, view_gpath_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    return !with_body(xdrs, v->hdr) || (xdr_u_int(xdrs, &v->len1) && xdr_ks_canon_pname_p_t(xdrs, &v->path1) &&
                                        xdr_u_int(xdrs, &v->len2) && xdr_ks_canon_pname_p_t(xdrs, &v->path2));
}

// The value travels with every status, so an encoder must set it even for a failure, and a decoder
// always finds it there.
bool_t xdr_view_getprop_reply_t(XDR *xdrs, view_getprop_reply_t *v)
{
    return xdr_view_hdr_reply_t(xdrs, &v->hdr) && xdr_u_int(xdrs, &v->value);
}

// The ACL fragment filter takes the cursor together with the list, so both fields of the reply
// must be valid before encoding.
bool_t xdr_view_eacl_rolemap_reply_t(XDR *xdrs, view_eacl_rolemap_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    return !with_body(xdrs, v->hdr) ||
           (xdr_tbs_sid_acl_fragment_t(xdrs, &v->acl_cursor, &v->acl) && xdr_timeval(xdrs, &v->time1) &&
            xdr_u_int(xdrs, &v->value) && xdr_timeval(xdrs, &v->time2) && xdr_tbs_uuid_t(xdrs, &v->uuid));
}

// Older reply forms.

bool_t xdr_view_dir_v8_reply_t(XDR *xdrs, view_dir_v8_reply_t *v)
{
    // The v8 replies follow the same header and status rule and differ in using the shorter vstat.
    // Nothing in the bytes tells the forms apart, so the caller must choose the right filter.
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    return !with_body(xdrs, v->hdr) || xdr_view_vstat_v8_t(xdrs, &v->vstat);
}

bool_t xdr_view_dir_mod_v8_reply_t(XDR *xdrs, view_dir_mod_v8_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    return !with_body(xdrs, v->hdr) ||
           (xdr_view_vstat_v8_t(xdrs, &v->dir_vstat) && xdr_bool(xdrs, &v->dir_current));
}

bool_t xdr_view_root_v8_reply_t(XDR *xdrs, view_root_v8_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    return !with_body(xdrs, v->hdr) ||
           (xdr_view_vstat_v8_t(xdrs, &v->vstat) && xdr_view_fhandle_t(xdrs, &v->file) && xdr_bool(xdrs, &v->flag));
}

// As in the current form, the name state is sent even when the lookup failed.
bool_t xdr_view_lookup_v8_reply_t(XDR *xdrs, view_lookup_v8_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr) || !xdr_view_name_state_t(xdrs, &v->name_state))
        return FALSE;
    return !with_body(xdrs, v->hdr) ||
           (xdr_view_fhandle_t(xdrs, &v->file) && xdr_view_vstat_v8_t(xdrs, &v->vstat) &&
            xdr_u_int(xdrs, &v->resid_used) && xdr_bool(xdrs, &v->fresh) && xdr_timeval(xdrs, &v->lvut));
}

// This older form has no name state and no special access status: any nonzero status ends it after
// the header. The handle follows the vstat directly.
bool_t xdr_view_getattr_v8_reply_t(XDR *xdrs, view_getattr_v8_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    return !with_body(xdrs, v->hdr) || (xdr_view_vstat_v8_t(xdrs, &v->vstat) && xdr_view_fhandle_t(xdrs, &v->file) &&
                                        xdr_timeval(xdrs, &v->lvut) && xdr_bool(xdrs, &v->fresh));
}

// Both the object's vstat and the one inside dir_mod are in the v8 form. Mixing in a current one
// would shift every field behind it.
bool_t xdr_view_create_v8_reply_t(XDR *xdrs, view_create_v8_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    return !with_body(xdrs, v->hdr) ||
           (xdr_view_fhandle_t(xdrs, &v->file) && xdr_view_vstat_v8_t(xdrs, &v->vstat) &&
            xdr_view_dir_mod_v8_t(xdrs, &v->dir_mod) && xdr_u_int(xdrs, &v->len) &&
            xdr_ks_canon_pname_p_t(xdrs, &v->path));
}

bool_t xdr_view_symlink_v8_reply_t(XDR *xdrs, view_symlink_v8_reply_t *v)
{
    if (!xdr_view_hdr_reply_t(xdrs, &v->hdr))
        return FALSE;
    return !with_body(xdrs, v->hdr) || (xdr_view_fhandle_t(xdrs, &v->file) &&
                                        xdr_view_vstat_v8_t(xdrs, &v->vstat) &&
                                        xdr_view_dir_mod_v8_t(xdrs, &v->dir_mod));
}

// Version line.

int tarn_xdr_format_version(char *buf, size_t size)
{
    // The result is that of snprintf: the full length of the line without its terminator, even
    // when the buffer is too small. The line has 69 characters including the newline, so 70 bytes
    // hold it, and a result of size or more means it was cut.
    return std::snprintf(buf, size, "%-*s %s (%s)\n", kVersionWidth, kVersionWord, kVersionText, kVersionDate);
}

void tarn_xdr_print_version(void)
{
    // The format must stay the same as in tarn_xdr_format_version, so that the printed and the
    // formatted line agree.
    std::printf("%-*s %s (%s)\n", kVersionWidth, kVersionWord, kVersionText, kVersionDate);
    // The flush puts the line out at once, even when stdout is a pipe or a file and therefore
    // fully buffered.
    std::fflush(stdout);
}

} // extern "C"
