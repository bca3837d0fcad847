// Configuration records: codecs, compressed form, copies and releases.
#include "tbs/tbs_cr.h"

#include "ks/compress.h"
#include "ks/imsg.h"
#include "ks/ks_xdr.h"
#include "ks/pfm.h"
#include "ks/xdr_ez.h"
#include "ks/xdrstg.h"
#include "tbs/tbs_xdr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Converts configuration records between their in-memory form, an XDR stream and a compressed
// block, and copies and releases them. One codec, xdr_tbs_cr_t, serves encoding, decoding and
// releasing, with the stream's x_op choosing the direction. Packing runs record, stream,
// compressed block; unpacking runs the same path backwards and releases what it built if a step
// fails. The way a record was built decides how it must be released: decoded records go back
// through the codec, while heap copies are freed piece by piece with stg_free.
constexpr u_int kEncodeBufSize = 8192;
constexpr int kRowFormatMismatch = 48; // "Expected configuration record format %d, found %d."

bool_t str(XDR *x, char **s)
{
    return xdr_ez_string8(x, s, -1);
}

// The unused third parameter gives str the shape of an element codec with a user argument, which
// slist hands to xdr_ez_array.
bool_t str_elem(XDR *x, char **s, void *)
{
    return str(x, s);
}

// Wire of the 16/32-bit flags and 32/64-bit size fields by format.
bool_t flags_field(XDR *x, uint32_t *flags, int fmt)
{
    if (fmt == TBS_CR_FMT_6)
        return xdr_u_int(x, flags);
    u_short v = static_cast<u_short>(*flags);
    // Checked only while encoding, so wide flags do not stop a release halfway. For example,
    // 0x12345 would be cut to 0x2345 in format 5, so it is refused before anything is written.
    if (x->x_op == XDR_ENCODE && (*flags & 0xffff0000u))
        return FALSE;
    if (!xdr_u_short(x, &v))
        return FALSE;
    // Written back only when decoding; the upper 16 bits of the result are then zero.
    if (x->x_op == XDR_DECODE)
        *flags = v;
    return TRUE;
}

bool_t fs_predef(XDR *x, tbs_cr_fs_predef_t *f, int fmt)
{
    if (!str(x, &f->pname) || !str(x, &f->ident) || !flags_field(x, &f->result_obj_flags, fmt) ||
        !xdr_u_char(x, &f->byte1) || !xdr_u_char(x, &f->byte2))
        return FALSE;
    // Format 6: two units; format 5: one unit, sign-extended on decoding.
    ks_off64_t size = f->size;
    if (!(fmt == TBS_CR_FMT_6 ? xdr_ks_off64_t(x, &size) : korvid_xdr_int64(x, &size)))
        return FALSE;
    f->size = size;
    return xdr_u_int(x, &f->word) && korvid_xdr_int64(x, &f->time1) && korvid_xdr_int64(x, &f->time2);
}

// The width of result_obj_flags is the only thing that differs between the formats here; the order
// of the calls is the wire order.
bool_t mfs_obj_desc(XDR *x, tbs_cr_mfs_obj_desc_t *d, int fmt)
{
    return xdr_tbs_oid_t(x, &d->oid) && korvid_xdr_int64(x, &d->time) && xdr_tbs_oid_t(x, &d->ver_oid) &&
           xdr_u_short(x, &d->half1) && flags_field(x, &d->result_obj_flags, fmt) && xdr_u_char(x, &d->byte1) &&
           xdr_u_char(x, &d->byte2) && xdr_u_short(x, &d->half2) && xdr_tbs_oid_t(x, &d->elem_oid) &&
           str(x, &d->pname);
}

// Element codecs of the lists; the user argument is the record's format.
bool_t fs_predef_elem(XDR *x, tbs_cr_fs_predef_t *f, void *arg)
{
    return fs_predef(x, f, *static_cast<int32_t *>(arg));
}

bool_t mfs_obj_elem(XDR *x, tbs_cr_mfs_obj_desc_t *d, void *arg)
{
    return mfs_obj_desc(x, d, *static_cast<int32_t *>(arg));
}

bool_t pair_elem(XDR *x, tbs_cr_pair_t *p, void *)
{
    return str(x, &p->name) && str(x, &p->value) && xdr_u_int(x, &p->word);
}

bool_t obj_pair_elem(XDR *x, tbs_cr_obj_pair_t *p, void *)
{
    return str(x, &p->name) && xdr_tbs_oid_t(x, &p->oid1) && xdr_tbs_oid_t(x, &p->oid2);
}

bool_t tagged_elem(XDR *x, tbs_cr_tagged_t *t, void *)
{
    return str(x, &t->text) && xdr_u_int(x, &t->tag);
}

// A count, then each element itself (no presence flags); in memory the
// elements are held through an array of pointers.
template <typename T>
bool_t plist(XDR *x, T ***arr, u_int *count, bool_t (*proc)(XDR *, T *, void *), void *arg)
{
    // A decoded count is stored in the record before it is checked, so a refused list leaves a
    // nonzero count beside a null array. The release below has to cope with that state.
    if (!xdr_u_int(x, count))
        return FALSE;
    // An array is allocated only if the pointer is null on entry, so a record to be decoded must
    // be zeroed first.
    u_int n = *count;
    if (x->x_op == XDR_DECODE && !*arr && n > 0) {
        // Every element takes at least one unit: refuse counts the stream cannot hold.
        if (n > UINT32_MAX / 4 || !xdr_ez_room(x, n * 4))
            return FALSE;
        *arr = static_cast<T **>(std::calloc(n, sizeof(T *)));
        if (!*arr)
            return FALSE;
    }
    // Encoding a null array with a nonzero count fails, because the elements the count promises do
    // not exist. Releasing the same state succeeds, since a decode may have stopped before the
    // allocation.
    if (!*arr)
        return n == 0 || x->x_op == XDR_FREE;
    bool_t ok = TRUE;
    // Stops at the first failing element. The array came from calloc, so the slots after a failed
    // decode are still null.
    for (u_int i = 0; i < n && ok; ++i)
        ok = xdr_ez_reference(x, reinterpret_cast<void **>(&(*arr)[i]), sizeof(T), reinterpret_cast<xdrproc_t>(proc),
                              arg);
    // The pass above ends at the first failure, so this one visits all n slots again; slots
    // already released must be null by now. The array is then freed with std::free to match
    // calloc. The count keeps its old value, which is why the callers clear the whole record
    // afterwards.
    if (x->x_op == XDR_FREE) {
        for (u_int i = 0; i < n; ++i) // elements a failed decode never reached
            xdr_ez_reference(x, reinterpret_cast<void **>(&(*arr)[i]), sizeof(T), reinterpret_cast<xdrproc_t>(proc),
                             arg);
        std::free(*arr);
        *arr = nullptr;
    }
    return ok;
}

// Unlike plist, this sets no limit of its own on the count: ~0u is the largest value a u_int can
// hold.
bool_t slist(XDR *x, char ***arr, u_int *count)
{
    return xdr_ez_array(x, reinterpret_cast<void **>(arr), count, ~0u, sizeof(char *),
                        reinterpret_cast<xdrproc_t>(str_elem), nullptr);
}

// ---- copies into a storage area ----

struct Copier {
    stg_area_t area;
    // Cleared by the first failed allocation and never set again, so a whole copy can run through
    // and be checked once at the end.
    bool ok = true;
    char *dup(const char *s)
    {
        if (!s)
            return nullptr;
        char *d = stg_area_strdup(area, s);
        if (!d)
            ok = false;
        return d;
    }
    // Zeroed memory matters after a failure: pointers not yet filled in are null, so the release
    // can walk a half-built copy. A count of zero gives null without counting as a failure.
    template <typename T>
    T *alloc(size_t n)
    {
        if (n == 0)
            return nullptr;
        T *p = static_cast<T *>(stg_alloc(area, n * sizeof(T)));
        if (!p)
            ok = false;
        else
            std::memset(p, 0, n * sizeof(T));
        return p;
    }
    char **strings(char *const *src, u_int n)
    {
        char **d = alloc<char *>(n);
        for (u_int i = 0; d && i < n; ++i)
            d[i] = dup(src[i]);
        return d;
    }
    // Copies each element's fixed part, then its strings with fix.
    template <typename T, typename F>
    T **records(T *const *src, u_int n, F fix)
    {
        T **d = alloc<T *>(n);
        for (u_int i = 0; d && i < n; ++i) {
            // A null slot in the source stays null in the copy, at the same index.
            if (!src[i])
                continue;
            d[i] = alloc<T>(1);
            if (!d[i])
                break;
            *d[i] = *src[i];
            // After the plain assignment the new element still points at the source's strings. The
            // fix function must replace every one of those pointers, or releasing the copy would
            // free strings that belong to the source.
            fix(d[i]);
        }
        return d;
    }
};

// Takes half-built lists too: a null array skips the loop and null slots are passed over. The
// strings are freed before the element that holds their pointers.
template <typename T, typename F>
void free_records(T **arr, u_int n, F strings)
{
    for (u_int i = 0; arr && i < n; ++i) {
        if (arr[i]) {
            strings(arr[i]);
            stg_free(arr[i]);
        }
    }
    stg_free(arr);
}

} // namespace

// Picks the smallest format that can hold the record, or -1 if none can. Format 5 is enough while
// every size lies between 0 and 2147483647; a single size of 3000000000 moves the whole record to
// format 6.
extern "C" int tbs_cr_get_fmt_vers(const tbs_cr_t *cr)
{
    int fmt = TBS_CR_FMT_5;
    for (u_int i = 0; i < cr->non_lyra_count; ++i) {
        const tbs_cr_fs_predef_t *f = cr->non_lyra[i];
        if (!f)
            continue;
        // Flags wider than 16 bits can arrive in a stored format-6 record:
        // such a record cannot be written again, and that is a failure of
        // the encoding, not the end of the process.
        if (f->result_obj_flags & 0xffff0000u)
            return -1;
        // The loop goes on after choosing format 6, because a later element may still have flags
        // that make the result -1.
        if (f->size > INT32_MAX || f->size < 0)
            fmt = TBS_CR_FMT_6;
    }
    for (u_int i = 0; i < cr->lyra_objs_count; ++i) {
        const tbs_cr_mfs_obj_desc_t *d = cr->lyra_objs[i];
        if (d && (d->result_obj_flags & 0xffff0000u))
            return -1;
    }
    return fmt;
}

extern "C" int tbs_cr_is_supported_fmt(const int *format)
{
    return *format == TBS_CR_FMT_4 || *format == TBS_CR_FMT_5 || *format == TBS_CR_FMT_6;
}

// Despite the v6 in the name, this is the format 5 layout: 16-bit flags and a one-unit size.
extern "C" bool_t xdr_tbs_cr_fs_predef_v6_t(XDR *xdrs, tbs_cr_fs_predef_t *f)
{
    return fs_predef(xdrs, f, TBS_CR_FMT_5);
}

extern "C" bool_t xdr_tbs_cr_fs_predef_t(XDR *xdrs, tbs_cr_fs_predef_t *f)
{
    return fs_predef(xdrs, f, TBS_CR_FMT_6);
}

extern "C" bool_t xdr_tbs_cr_mfs_obj_desc_v6_t(XDR *xdrs, tbs_cr_mfs_obj_desc_t *d)
{
    return mfs_obj_desc(xdrs, d, TBS_CR_FMT_5);
}

extern "C" bool_t xdr_tbs_cr_mfs_obj_desc_t(XDR *xdrs, tbs_cr_mfs_obj_desc_t *d)
{
    return mfs_obj_desc(xdrs, d, TBS_CR_FMT_6);
}

// The order of the calls is the wire order, and the chain stops at the first failure. A failed
// decode therefore leaves a partly filled record that the caller must release. The record must be
// zeroed before decoding.
extern "C" bool_t xdr_tbs_cr_t(XDR *x, tbs_cr_t *cr)
{
    // Encoding overwrites the record's format_version, so the record cannot be const. If the
    // result is -1, that value goes into the stream and the check below then fails the call, so
    // the stream's content must be dropped.
    if (x->x_op == XDR_ENCODE)
        cr->format_version = tbs_cr_get_fmt_vers(cr);
    if (!xdr_int(x, &cr->format_version))
        return FALSE;
    // The element codecs get the address of this local rather than of the field, so the substitute
    // chosen for a release reaches them as well.
    int32_t fmt = cr->format_version;
    if (fmt != TBS_CR_FMT_5 && fmt != TBS_CR_FMT_6) {
        if (x->x_op != XDR_FREE)
            return FALSE;
        fmt = TBS_CR_FMT_6; // releasing: only the strings matter
    }
    if (!korvid_xdr_int64(x, &cr->hdr_value) || !xdr_u_int(x, &cr->hdr_word1) || !xdr_u_int(x, &cr->hdr_word2))
        return FALSE;
    for (char *&s : cr->hdr_strings)
        if (!str(x, &s))
            return FALSE;
    if (!xdr_tbs_uuid_t(x, &cr->uuid1) || !xdr_tbs_uuid_t(x, &cr->uuid2) || !str(x, &cr->hdr_string6) ||
        !xdr_timeval(x, &cr->time) || !str(x, &cr->hdr_string7) || !xdr_u_int(x, &cr->hdr_word3))
        return FALSE;
    return slist(x, &cr->strings1, &cr->strings1_count) && plist(x, &cr->pairs, &cr->pairs_count, pair_elem, nullptr) &&
           plist(x, &cr->non_lyra, &cr->non_lyra_count, fs_predef_elem, &fmt) &&
           slist(x, &cr->strings2, &cr->strings2_count) &&
           plist(x, &cr->obj_pairs, &cr->obj_pairs_count, obj_pair_elem, nullptr) &&
           plist(x, &cr->lyra_objs, &cr->lyra_objs_count, mfs_obj_elem, &fmt) &&
           plist(x, &cr->tagged, &cr->tagged_count, tagged_elem, nullptr);
}

// On success the caller owns the block and its data and releases both with
// tbs_cr_free_compressed_stg. On failure the output stays null.
extern "C" tbs_status_t tbs_cr_to_compressed(tbs_cr_t *cr, _tbs_cr_compressed_t **compressed)
{
    *compressed = nullptr;
    XDR x;
    // The stream's creation status is passed on as it is.
    int created = xdrstg_create(&x, kEncodeBufSize, XDR_ENCODE);
    if (created != 0)
        return created;
    if (!xdr_tbs_cr_t(&x, cr)) {
        xdrstg_destroy(&x);
        return TBS_ST_ERROR;
    }
    size_t zlen = 0;
    // Compression must come before the stream is destroyed, because it reads the encoded bytes
    // straight from the stream's buffer. The stream position is the number of bytes written.
    void *z = compress_compress(XDR_GETPOS(&x), x.x_base, &zlen);
    xdrstg_destroy(&x);
    // The block stores its length in 32 bits, so a longer result is refused rather than cut.
    if (!z || zlen > 0xFFFFFFFFu) {
        stg_free(z);
        return TBS_ST_ERROR;
    }
    auto *rec = static_cast<_tbs_cr_compressed_t *>(stg_malloc(sizeof(_tbs_cr_compressed_t)));
    if (!rec) {
        stg_free(z);
        return TBS_ST_ERROR;
    }
    rec->format_version = TBS_CR_COMPRESSED_CURR_FORMAT;
    rec->length = static_cast<uint32_t>(zlen);
    rec->data = static_cast<unsigned char *>(z);
    *compressed = rec;
    return TBS_ST_OK;
}

extern "C" tbs_status_t tbs_cr_compressed_to_cr(const _tbs_cr_compressed_t *compressed, tbs_cr_t *cr)
{
    // Done before any check, so every failure hands back an empty record. Earlier contents are
    // overwritten, not released.
    std::memset(cr, 0, sizeof *cr);
    // Stored data of another format is refused, not asserted.
    if (compressed->format_version != TBS_CR_COMPRESSED_CURR_FORMAT) {
        imsg_print(IMSG_KIND_ERROR, _tbs_cmsg_tbs_msg_table_adr(), kRowFormatMismatch,
                   TBS_CR_COMPRESSED_CURR_FORMAT, static_cast<int>(compressed->format_version));
        return TBS_ST_ERROR;
    }
    size_t len = 0;
    void *raw = compress_uncompress(compressed->length, compressed->data, &len);
    if (!raw)
        return TBS_ST_ERROR;
    if (len > 0xFFFFFFFFu) {
        stg_free(raw);
        return TBS_ST_ERROR;
    }
    XDR x;
    // The stream owns the uncompressed bytes and releases them.
    if (xdrstg_create_decode_buf(&x, static_cast<char *>(raw), static_cast<u_int>(len)) != 0) {
        // The stream was not created, so the bytes still belong to this function.
        stg_free(raw);
        return TBS_ST_ERROR;
    }
    bool_t ok = xdr_tbs_cr_t(&x, cr);
    xdrstg_destroy(&x);
    if (!ok) {
        // Frees what was decoded before the failure by running the same codec in release mode. If
        // the stream held version 7, for instance, the record now carries 7 and the codec walks it
        // as format 6. The memset then removes leftover counts.
        xdr_ez_free(cr, reinterpret_cast<xdrproc_t>(xdr_tbs_cr_t), nullptr);
        std::memset(cr, 0, sizeof *cr);
        return TBS_ST_ERROR;
    }
    return TBS_ST_OK;
}

// Duplicates the block without unpacking it. A different format is refused here without a message,
// unlike in tbs_cr_compressed_to_cr.
extern "C" tbs_status_t tbs_cr_vx_to_cr_compressed(const _tbs_cr_compressed_t *compressed,
                                                   _tbs_cr_compressed_t **copy)
{
    *copy = nullptr;
    if (compressed->format_version != TBS_CR_COMPRESSED_CURR_FORMAT)
        return TBS_ST_ERROR;
    auto *rec = static_cast<_tbs_cr_compressed_t *>(stg_malloc(sizeof(_tbs_cr_compressed_t)));
    if (!rec)
        return TBS_ST_ERROR;
    rec->format_version = compressed->format_version;
    rec->length = compressed->length;
    // An empty block still gets one byte, so a null pointer here can only mean that the allocation
    // failed.
    rec->data = static_cast<unsigned char *>(stg_malloc(compressed->length ? compressed->length : 1));
    if (!rec->data) {
        stg_free(rec);
        return TBS_ST_ERROR;
    }
    if (compressed->length)
        std::memcpy(rec->data, compressed->data, compressed->length);
    *copy = rec;
    return TBS_ST_OK;
}

extern "C" void tbs_cr_free_compressed_stg(_tbs_cr_compressed_t *compressed)
{
    if (!compressed)
        return;
    stg_free(compressed->data);
    stg_free(compressed);
}

// The plain assignment brings over the scalars and counts, and for a moment the source's pointers
// too. Every pointer is then replaced, even after an allocation has failed, so the cleanup never
// frees the source's storage.
extern "C" tbs_status_t tbs_cr_copy_cr(const tbs_cr_t *cr, stg_area_t area, tbs_cr_t *copy)
{
    *copy = *cr;
    Copier c{area};
    for (char *&s : copy->hdr_strings)
        s = c.dup(s);
    copy->hdr_string6 = c.dup(cr->hdr_string6);
    copy->hdr_string7 = c.dup(cr->hdr_string7);
    copy->strings1 = c.strings(cr->strings1, cr->strings1_count);
    copy->strings2 = c.strings(cr->strings2, cr->strings2_count);
    copy->pairs = c.records(cr->pairs, cr->pairs_count, [&](tbs_cr_pair_t *p) {
        p->name = c.dup(p->name);
        p->value = c.dup(p->value);
    });
    copy->non_lyra = c.records(cr->non_lyra, cr->non_lyra_count, [&](tbs_cr_fs_predef_t *f) {
        f->pname = c.dup(f->pname);
        f->ident = c.dup(f->ident);
    });
    copy->obj_pairs = c.records(cr->obj_pairs, cr->obj_pairs_count, [&](tbs_cr_obj_pair_t *p) {
        p->name = c.dup(p->name);
    });
    copy->lyra_objs = c.records(cr->lyra_objs, cr->lyra_objs_count, [&](tbs_cr_mfs_obj_desc_t *d) {
        d->pname = c.dup(d->pname);
    });
    copy->tagged = c.records(cr->tagged, cr->tagged_count, [&](tbs_cr_tagged_t *t) { t->text = c.dup(t->text); });
    if (!c.ok) {
        // Only heap pieces are freed one by one; in another area, what was already copied stays
        // there.
        if (area == STG_AREA_HEAP)
            tbs_cr_free_cr_stg(copy);
        std::memset(copy, 0, sizeof *copy);
        return TBS_ST_ERROR;
    }
    return TBS_ST_OK;
}

// For records whose strings, elements and arrays were each allocated from the stg heap, as
// tbs_cr_copy_cr does with STG_AREA_HEAP. Decoded records belong to tbs_cr_free_cr_xdr, since
// their arrays come from calloc. The record structure itself is not freed.
extern "C" void tbs_cr_free_cr_stg(tbs_cr_t *cr)
{
    for (char *&s : cr->hdr_strings) {
        stg_free(s);
        s = nullptr;
    }
    stg_free(cr->hdr_string6);
    stg_free(cr->hdr_string7);
    cr->hdr_string6 = cr->hdr_string7 = nullptr;
    for (u_int i = 0; cr->strings1 && i < cr->strings1_count; ++i)
        stg_free(cr->strings1[i]);
    stg_free(cr->strings1);
    for (u_int i = 0; cr->strings2 && i < cr->strings2_count; ++i)
        stg_free(cr->strings2[i]);
    stg_free(cr->strings2);
    free_records(cr->pairs, cr->pairs_count, [](tbs_cr_pair_t *p) {
        stg_free(p->name);
        stg_free(p->value);
    });
    free_records(cr->non_lyra, cr->non_lyra_count, [](tbs_cr_fs_predef_t *f) {
        stg_free(f->pname);
        stg_free(f->ident);
    });
    free_records(cr->obj_pairs, cr->obj_pairs_count, [](tbs_cr_obj_pair_t *p) { stg_free(p->name); });
    free_records(cr->lyra_objs, cr->lyra_objs_count, [](tbs_cr_mfs_obj_desc_t *d) { stg_free(d->pname); });
    free_records(cr->tagged, cr->tagged_count, [](tbs_cr_tagged_t *t) { stg_free(t->text); });
    // The counts drive the loops above, so they are reset last. A second call then finds null
    // pointers and zero counts.
    cr->strings1 = cr->strings2 = nullptr;
    cr->pairs = nullptr;
    cr->non_lyra = nullptr;
    cr->obj_pairs = nullptr;
    cr->lyra_objs = nullptr;
    cr->tagged = nullptr;
    cr->strings1_count = cr->strings2_count = cr->pairs_count = cr->non_lyra_count = 0;
    cr->obj_pairs_count = cr->lyra_objs_count = cr->tagged_count = 0;
}

// The counterpart of a successful tbs_cr_compressed_to_cr. The record's format_version and counts
// must be unchanged since decoding, because the codec walks the lists by them.
extern "C" void tbs_cr_free_cr_xdr(tbs_cr_t *cr)
{
    xdr_ez_free(cr, reinterpret_cast<xdrproc_t>(xdr_tbs_cr_t), nullptr);
    std::memset(cr, 0, sizeof *cr);
}
