// Fuzz target: the view-protocol decoders. The first byte picks the codec
// (low six bits) and the stream kind (top bit: storage stream). What
// decodes must encode again, and that encoding must decode; what a decode
// allocated is released through the codec's free direction.
#include <cstdlib>
#include <cstring>

#include "fuzz/tbs_fuzz_stream.h"
#include "odfs/xdr/view_xdr.h"

namespace {

// Runs the record's own codec in the free direction. Only x_op is set and the rest of the handle
// is zero, so there is no stream behind it for a codec to read or write.
template <typename T> void release(bool_t (*codec)(XDR *, T *), T *rec)
{
    XDR f;
    std::memset(&f, 0, sizeof f);
    f.x_op = XDR_FREE;
    if (!codec(&f, rec))
        std::abort();
}

// The directory replies decode into a buffer whose size the caller sets.
const uint32_t kDirBuffer = 16384;
struct Dir {
    view_readdir_reply_t r;
};
bool_t dir_codec(XDR *x, Dir *d)
{
    // The size is filled in only for a decode that has no buffer yet. A record that already holds
    // one keeps its bufsize, and so do the encode and free directions, which must see what the
    // decode left.
    if (x->x_op == XDR_DECODE && d->r.buf == nullptr)
        d->r.bufsize = kDirBuffer;
    return xdr_view_readdir_reply_t(x, &d->r);
}
bool_t dir_ext_codec(XDR *x, Dir *d)
{
    if (x->x_op == XDR_DECODE && d->r.buf == nullptr)
        d->r.bufsize = kDirBuffer;
    return xdr_view_readdir_ext_reply_t(x, &d->r);
}

// T is deduced from the codec, so the record type, the round trip and the release cannot disagree
// about what is being handled.
template <typename T> void run_with(bool_t (*codec)(XDR *, T *), const uint8_t *d, size_t n, bool stg)
{
    tbs_fuzz::round_trip<T>(d, n, stg, codec, [codec](T *rec) { release(codec, rec); });
}

// The lambda captures nothing and so converts to a plain function pointer. That lets codecs for
// different record types share one table.
#define ENTRY(codec) [](const uint8_t *d, size_t n, bool stg) { run_with(codec, d, n, stg); }

// The position in this table is the selector value, so inserting or moving an entry changes which
// codec an existing input reaches. Index 0 is xdr_view_fhandle_t and index 39 is dir_codec, so a
// first byte of 0xA7 runs dir_codec over a storage stream.
void (*const kTargets[])(const uint8_t *, size_t, bool) = {
    ENTRY(xdr_view_fhandle_t),
    ENTRY(xdr_view_vstat_t),
    ENTRY(xdr_view_vstat_v8_t),
    ENTRY(xdr_view_set_attr_t),
    ENTRY(xdr_view_hdr_req_t),
    ENTRY(xdr_view_hdr_reply_t),
    ENTRY(xdr_view_bhandle_t),
    ENTRY(xdr_view_dir_arg_t),
    ENTRY(xdr_view_dir_mod_t),
    ENTRY(xdr_view_dir_mod_v8_t),
    ENTRY(xdr_view_null_req_t),
    ENTRY(xdr_view_dir_req_t),
    ENTRY(xdr_view_replica_root_req_t),
    ENTRY(xdr_view_lookup_req_t),
    ENTRY(xdr_view_getattr_req_t),
    ENTRY(xdr_view_setattr_req_t),
    ENTRY(xdr_view_readlink_req_t),
    ENTRY(xdr_view_create_req_t),
    ENTRY(xdr_view_link_req_t),
    ENTRY(xdr_view_rename_req_t),
    ENTRY(xdr_view_symlink_req_t),
    ENTRY(xdr_view_mkdir_req_t),
    ENTRY(xdr_view_readdir_req_t),
    ENTRY(xdr_view_readdir_ext_req_t),
    ENTRY(xdr_view_invalidate_req_t),
    ENTRY(xdr_view_change_mtype_req_t),
    ENTRY(xdr_view_change_oid_req_t),
    ENTRY(xdr_view_gpath_req_t),
    ENTRY(xdr_view_getprop_req_t),
    ENTRY(xdr_view_eacl_rolemap_req_t),
    ENTRY(xdr_view_null_reply_t),
    ENTRY(xdr_view_dir_reply_t),
    ENTRY(xdr_view_dir_mod_reply_t),
    ENTRY(xdr_view_root_reply_t),
    ENTRY(xdr_view_lookup_reply_t),
    ENTRY(xdr_view_getattr_reply_t),
    ENTRY(xdr_view_readlink_reply_t),
    ENTRY(xdr_view_create_reply_t),
    ENTRY(xdr_view_symlink_reply_t),
    ENTRY(dir_codec),
    ENTRY(dir_ext_codec),
    ENTRY(xdr_view_cltxt_reply_t),
    ENTRY(xdr_view_gpath_reply_t),
    ENTRY(xdr_view_getprop_reply_t),
    ENTRY(xdr_view_eacl_rolemap_reply_t),
    ENTRY(xdr_view_dir_v8_reply_t),
    ENTRY(xdr_view_dir_mod_v8_reply_t),
    ENTRY(xdr_view_root_v8_reply_t),
    ENTRY(xdr_view_lookup_v8_reply_t),
    ENTRY(xdr_view_getattr_v8_reply_t),
    ENTRY(xdr_view_create_v8_reply_t),
    ENTRY(xdr_view_symlink_v8_reply_t),
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t sel = data[0];
    const size_t count = sizeof kTargets / sizeof kTargets[0];
    // Six bits give 0 to 63 but the table has 52 entries; selectors 52 to 63 are ignored rather
    // than wrapped round.
    if ((sel & 0x3F) < count)
        kTargets[sel & 0x3F](data + 1, size - 1, (sel & 0x80) != 0);
    return 0;
}
