// Fuzz target: the codecs of ks types (identities, credentials, addresses,
// 64-bit forms, strings).
#include <cstdlib>

#include "ks/ks_xdr.h"
#include "tbs_fuzz_stream.h"

namespace {

// Passes no_release, so it suits only codecs whose values own no heap memory. Cases 3, 4, 5, 11
// and 12 call round_trip directly because their values need releasing.
template <typename T> void plain(const uint8_t *d, size_t n, bool stg, bool_t (*codec)(XDR *, T *))
{
    tbs_fuzz::round_trip<T>(d, n, stg, codec, tbs_fuzz::no_release);
}

struct StrPtr {
    char *s;
};

// Binds the third argument, since round_trip calls a codec with just the stream and the value. The
// same 100 applies to decoding and encoding.
bool_t str_ptr_codec(XDR *x, StrPtr *p) { return xdr_string_pointer(x, &p->s, 100); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte selects the codec, so an empty input has nothing to run. A single byte is
    // enough and gives the codec an empty body.
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    bool stg = sel & 0x80;
    data++;
    size--;
    // Bits 4 to 6 are ignored. Values 13 to 15 reach the default, so 0x8D runs xdr_ks_char_t,
    // decoding first from a storage stream.
    switch (sel & 15) {
    case 0: plain(data, size, stg, xdr_credutl_sid_t); break;
    case 1: plain(data, size, stg, xdr_credutl_credentials_t); break;
    case 2: plain(data, size, stg, xdr_credutl_sid_credentials_t); break;
    case 3:
        // The release function must cope with a zeroed or partly filled value, because round_trip
        // calls it even when decoding fails. After a success it runs once for each of the two
        // decoded values.
        tbs_fuzz::round_trip<credutl_whole_credentials_t>(data, size, stg, xdr_credutl_whole_credentials_t,
                                                          credutl_free_whole_credentials);
        break;
    case 4:
        tbs_fuzz::round_trip<credutl_string_credentials_t>(data, size, stg, xdr_credutl_string_credentials_t,
                                                           credutl_free_string_credentials);
        break;
    case 5:
        tbs_fuzz::round_trip<credutl_whole_string_credentials_t>(
            data, size, stg, xdr_credutl_whole_string_credentials_t, credutl_free_whole_string_credentials);
        break;
    case 6: plain(data, size, stg, xdr_ks_sockaddr_storage_t); break;
    case 7: plain(data, size, stg, xdr_sockaddr_in6); break;
    case 8: plain(data, size, stg, xdr_ks_int64_t); break;
    case 9: plain(data, size, stg, xdr_ks_uint64_t); break;
    case 10: plain(data, size, stg, xdr_timeval); break;
    case 11:
        tbs_fuzz::round_trip<StrPtr>(data, size, stg, str_ptr_codec, [](StrPtr *p) { std::free(p->s); p->s = nullptr; });
        break;
    case 12:
        tbs_fuzz::round_trip<strutl_flag_item_t>(data, size, stg, xdr_strutl_flag_item_t, [](strutl_flag_item_t *f) {
            // The cast drops the const of the name field, as free takes a plain pointer. Only the
            // name is released; the item itself is a local of round_trip.
            std::free(const_cast<char *>(f->name));
            f->name = nullptr;
        });
        break;
    default: plain(data, size, stg, xdr_ks_char_t); break;
    }
    return 0;
}
