// XDR codecs of the exchange records.
#include "odfs/xdr/tarn_xdr.h"

#include <cstring>

#include "ks/stg.h"

namespace {

// Filters are declared with their own record types and called through the
// generic filter type, as the XDR library does.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
bool_t call_filter(xdrproc_t codec, XDR *xdrs, void *rec)
{
    // The callee takes a typed record pointer while this call passes void *. Clang's function
    // sanitizer compares the two types at an indirect call and would report the mismatch, so the
    // check is switched off for this one function.
    return reinterpret_cast<bool_t (*)(XDR *, void *)>(codec)(xdrs, rec);
}

// One overload for each record type lets the compiler refuse a filter of another signature. A bare
// cast at the call sites would accept anything.
xdrproc_t filter(bool_t (*fn)(XDR *, tarn_vstat_t *)) { return reinterpret_cast<xdrproc_t>(fn); }
xdrproc_t filter(bool_t (*fn)(XDR *, tarn_dirent_t *)) { return reinterpret_cast<xdrproc_t>(fn); }
xdrproc_t filter(bool_t (*fn)(XDR *, tarn_scope_t *)) { return reinterpret_cast<xdrproc_t>(fn); }
xdrproc_t filter(bool_t (*fn)(XDR *, tarn_synceleminfo_t *)) { return reinterpret_cast<xdrproc_t>(fn); }

} // namespace

extern "C" {

// The text comes last in the record, which lets do_xdr_tarn_vstat_text_length stop just before it.
bool_t do_xdr_tarn_vstat_t(XDR *xdrs, tarn_vstat_t *v)
{
    return xdr_view_vstat_t(xdrs, &v->vstat) && xdr_bool(xdrs, &v->checked_out) && xdr_tbs_pname_t(xdrs, v->text);
}

// Reads a vstat record up to its text's length word.
bool_t do_xdr_tarn_vstat_text_length(XDR *xdrs, tarn_vstat_t *v)
{
    u_int len = 0;
    // These reads must keep the order of do_xdr_tarn_vstat_t; a field added before the text there
    // has to be added here, or another word is taken for the length.
    if (!xdr_view_vstat_t(xdrs, &v->vstat) || !xdr_bool(xdrs, &v->checked_out) || !xdr_u_int(xdrs, &len))
        return FALSE;
    // The record's text room carries the length out.
    std::memcpy(v->text, &len, sizeof len);
    return TRUE;
}

bool_t do_xdr_tarn_dirent_t(XDR *xdrs, tarn_dirent_t *v)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // Consumers read the name as a C string: a name that fills the whole
    // field would leave it unterminated.
    u_int namlen = v->namlen;
    // The length is tested between reading it and using it, so a decoded length cannot drive
    // xdr_opaque past the name field. XDR pads the bytes to a multiple of four: a 5-byte name
    // takes 4 + 8 = 12 bytes on the wire.
    if (!xdr_u_int(xdrs, &namlen) || namlen > TARN_DIRENT_NAME_SIZE - 1 || !xdr_opaque(xdrs, v->name, namlen))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        v->namlen = uint16_t(namlen);
    // The record holds the cookie as uint32_t but the filter wants a ks_off32_t, so it passes
    // through a local of that type.
    ks_off32_t cookie = ks_off32_t(v->cookie);
    if (!xdr_u_int(xdrs, &v->fileid) || !xdr_ks_off32_t(xdrs, &cookie))
        return FALSE;
    v->cookie = uint32_t(cookie);
    return xdr_view_name_state_t(xdrs, &v->name_state) && xdr_u_int(xdrs, &v->rule) &&
           xdr_tbs_oid_t(xdrs, &v->elem_oid) && xdr_enum(xdrs, &v->elem_mtype) && xdr_tbs_oid_t(xdrs, &v->ver_oid) &&
           xdr_enum(xdrs, &v->ver_mtype) && xdr_bool(xdrs, &v->flag);
}

bool_t do_xdr_tarn_scope_t(XDR *xdrs, tarn_scope_t *v)
{
    return xdr_tbs_oid_t(xdrs, &v->scope_oid) && xdr_tbs_oid_t(xdrs, &v->root_oid) && xdr_tbs_pname_t(xdrs, v->name) &&
           xdr_u_int(xdrs, &v->gn);
}

bool_t do_xdr_tarn_synceleminfo_t(XDR *xdrs, tarn_synceleminfo_t *v)
{
    return xdr_tbs_pname_t(xdrs, v->object_path) && xdr_tbs_oid_t(xdrs, &v->parent_oid) &&
           xdr_tbs_uuid_t(xdrs, &v->replica_uuid) && xdr_tbs_oid_t(xdrs, &v->object_oid) &&
           xdr_tbs_pname_t(xdrs, v->prev_version_str) && xdr_tbs_pname_t(xdrs, v->curr_version_str);
}

// size is the room to allocate, and *len returns the bytes really used. On success the caller owns
// *buf, which came from stg_malloc; on failure neither output is set.
tbs_status_t tarn_xdr_encode(u_int size, xdrproc_t codec, const void *rec, u_int *len, char **buf)
{
    if (size == 0 || codec == nullptr || rec == nullptr || len == nullptr || buf == nullptr)
        return TBS_ST_EINVAL;
    char *out = static_cast<char *>(stg_malloc(size));
    if (out == nullptr)
        return TBS_ST_ENOMEM;
    XDR x;
    // A memory stream does not grow: a record that needs more than size bytes makes the filter
    // fail.
    xdrmem_create(&x, out, size, XDR_ENCODE);
    // Encoding reads the record only.
    if (!call_filter(codec, &x, const_cast<void *>(rec))) {
        // A filter does not say why it failed, so a refused value, such as an overlong directory
        // entry name, also comes back as TBS_ST_ENOMEM.
        xdr_destroy(&x);
        stg_free(out);
        return TBS_ST_ENOMEM;
    }
    *len = XDR_GETPOS(&x);
    xdr_destroy(&x);
    *buf = out;
    return 0;
}

// Success means the filter was satisfied, not that all len bytes were used. After a failure rec
// may hold the fields decoded before the stop.
tbs_status_t tarn_xdr_decode(xdrproc_t codec, void *rec, u_int len, const char *data)
{
    if (codec == nullptr || rec == nullptr || data == nullptr)
        return TBS_ST_EINVAL;
    XDR x;
    // A decode stream only reads its buffer.
    xdrmem_create(&x, const_cast<char *>(data), len, XDR_DECODE);
    bool_t ok = call_filter(codec, &x, rec);
    xdr_destroy(&x);
    return ok ? 0 : TBS_ST_ERROR;
}

// The typed wrappers pair each record type with its filter and its buffer size. A field added to a
// filter may need a larger size constant.
tbs_status_t tarn_vstat_encode(const tarn_vstat_t *rec, u_int *len, char **buf)
{
    return tarn_xdr_encode(TARN_VSTAT_ENCODE_SIZE, filter(do_xdr_tarn_vstat_t), rec, len, buf);
}

tbs_status_t tarn_dirent_encode(const tarn_dirent_t *rec, u_int *len, char **buf)
{
    return tarn_xdr_encode(TARN_DIRENT_ENCODE_SIZE, filter(do_xdr_tarn_dirent_t), rec, len, buf);
}

tbs_status_t tarn_scope_encode(const tarn_scope_t *rec, u_int *len, char **buf)
{
    return tarn_xdr_encode(TARN_SCOPE_ENCODE_SIZE, filter(do_xdr_tarn_scope_t), rec, len, buf);
}

tbs_status_t tarn_synceleminfo_encode(const tarn_synceleminfo_t *rec, u_int *len, char **buf)
{
    return tarn_xdr_encode(TARN_SYNCELEMINFO_ENCODE_SIZE, filter(do_xdr_tarn_synceleminfo_t), rec, len, buf);
}

tbs_status_t tarn_vstat_decode(u_int len, const char *data, tarn_vstat_t *rec)
{
    return tarn_xdr_decode(filter(do_xdr_tarn_vstat_t), rec, len, data);
}

// Decodes into a scratch record, so the caller learns the length without providing room for the
// text. The data need only reach through the length word, and *text_len is set only on success.
tbs_status_t tarn_vstat_text_length(u_int len, const char *data, u_int *text_len)
{
    tarn_vstat_t rec;
    std::memset(&rec, 0, sizeof rec);
    tbs_status_t rc = tarn_xdr_decode(filter(do_xdr_tarn_vstat_text_length), &rec, len, data);
    if (rc == 0)
        std::memcpy(text_len, rec.text, sizeof *text_len);
    return rc;
}

tbs_status_t tarn_dirent_decode(u_int len, const char *data, tarn_dirent_t *rec)
{
    return tarn_xdr_decode(filter(do_xdr_tarn_dirent_t), rec, len, data);
}

tbs_status_t tarn_scope_decode(u_int len, const char *data, tarn_scope_t *rec)
{
    return tarn_xdr_decode(filter(do_xdr_tarn_scope_t), rec, len, data);
}

tbs_status_t tarn_synceleminfo_decode(u_int len, const char *data, tarn_synceleminfo_t *rec)
{
    return tarn_xdr_decode(filter(do_xdr_tarn_synceleminfo_t), rec, len, data);
}

} // extern "C"
