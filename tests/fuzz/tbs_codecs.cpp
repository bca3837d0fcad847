// Fuzz target: the shared tbs codecs (identifiers, attributes, names,
// scalars, directory entries).
#include <cstdlib>
#include <cstring>

#include "tbs/tbs_xdr.h"
#include "tbs_fuzz_stream.h"

namespace {

// Round trip for values that own no heap memory. T is deduced from the codec's signature, so a
// case names only the codec. no_release frees nothing, so a codec that allocates during decoding
// needs round_trip with its own release, as cases 8 and 9 do.
template <typename T> void plain(const uint8_t *d, size_t n, bool stg, bool_t (*codec)(XDR *, T *))
{
    tbs_fuzz::round_trip<T>(d, n, stg, codec, tbs_fuzz::no_release);
}

// Gives round_trip one object to zero and point to, while the codec receives the member itself
// rather than its address. Host and Pname do the same.
struct Name {
    tbs_name_t v;
};
bool_t name_codec(XDR *x, Name *n) { return xdr_tbs_name_t(x, n->v); }
struct Host {
    tbs_hostname_t v;
};
bool_t host_codec(XDR *x, Host *n) { return xdr_tbs_hostname_t(x, n->v); }
struct Pname {
    tbs_pname_t v;
};
bool_t pname_codec(XDR *x, Pname *n) { return xdr_tbs_pname_t(x, n->v); }
struct StrP {
    tbs_string_p_t s;
};
bool_t strp_codec(XDR *x, StrP *p) { return xdr_tbs_string_p_t(x, &p->s); }

// The names block of the directory-entry arrays.
char g_names[40] = "alpha\0beta\0gamma\0\0delta";

struct Dirents {
    tbs_dirent_t *entries;
    u_int count;
};
bool_t dirents_codec(XDR *x, Dirents *d)
{
    // The names block, its size and the 500 are fixed here because round_trip passes a codec only
    // the stream and one pointer. Decode and encode must use the same values. The block's strings
    // start at offsets 0, 6, 11, 17 (empty) and 18.
    return xdr_tbs_dirent_array(x, &d->entries, g_names, sizeof g_names, &d->count, 500);
}

struct Dirent {
    tbs_dirent_t e;
    char name[256];
};
bool_t dirent_codec(XDR *x, Dirent *d)
{
    // round_trip zeroes the struct before decoding, so the pointer has to be set on each call.
    // Each Dirent points to its own buffer, which keeps the first and second decoded values apart.
    d->e.name = d->name;
    return xdr_tbs_dirent_t(x, &d->e);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    // The top bit picks the first decode's stream, and round_trip takes the other kind for the
    // second. 0x89 runs case 9 from a storage stream, then from memory.
    bool stg = sel & 0x80;
    data++;
    size--;
    switch (sel & 15) {
    case 0: plain(data, size, stg, xdr_tbs_uuid_t); break;
    case 1: plain(data, size, stg, xdr_tbs_fstat_db_t); break;
    case 2: plain(data, size, stg, xdr_tbs_fstat_t); break;
    case 3: plain(data, size, stg, korvid_xdr_int64); break;
    case 4: plain(data, size, stg, xdr_time_t); break;
    case 5: plain(data, size, stg, name_codec); break;
    case 6: plain(data, size, stg, host_codec); break;
    case 7: plain(data, size, stg, pname_codec); break;
    case 8:
        // The release also runs after a failed decode. The value was zeroed first, so an untouched
        // pointer is null and free accepts it.
        tbs_fuzz::round_trip<StrP>(data, size, stg, strp_codec, [](StrP *p) { std::free(p->s); p->s = nullptr; });
        break;
    case 9:
        tbs_fuzz::round_trip<Dirents>(data, size, stg, dirents_codec, [](Dirents *d) {
            std::free(d->entries);
            d->entries = nullptr;
        });
        break;
    case 10: plain(data, size, stg, dirent_codec); break;
    case 11: plain(data, size, stg, xdr_size_t); break;
    default: plain(data, size, stg, xdr_tbs_oid_t); break;
    }
    return 0;
}
