// Fuzz target: ACL identities, entries, whole lists and fragment sequences
// (server replies reach the fragment decoder).
#include <cstdlib>
#include <cstring>

#include "tbs/tbs_xdr.h"
#include "tbs_fuzz_stream.h"

namespace {

struct Handle {
    tbs_sid_acl_h_t h;
};
bool_t handle_codec(XDR *x, Handle *h) { return xdr_tbs_sid_acl_h_t(x, &h->h); }
void handle_release(Handle *h) { tbs_sid_acl_free(&h->h); }

// A sequence of fragments decoded one after another, the cursor advanced by
// the caller as a client does.
void fragments(const uint8_t *data, size_t size, bool stg)
{
    tbs_sid_acl_h_t acl = nullptr;
    tbs_fuzz::decode(data, size, stg, [&](XDR *x) {
        u_int cursor = 0;
        for (int i = 0; i < 64; i++) {
            if (cursor == 0 && acl != nullptr)
                tbs_sid_acl_free(&acl); // a new list starts
            u_int before = XDR_GETPOS(x);
            if (!xdr_tbs_sid_acl_fragment_t(x, &cursor, &acl))
                return false;
            if (acl == nullptr)
                return true;
            cursor = acl->info->count;
            if (XDR_GETPOS(x) == before || cursor == 0)
                return true;
        }
        return true;
    });
    if (acl != nullptr) {
        // A decoded list encodes back in fragments.
        u_int cursor = 0;
        std::vector<uint8_t> bytes;
        int rounds = 0;
        do {
            if (!tbs_fuzz::encode(bytes, [&](XDR *x) { return xdr_tbs_sid_acl_fragment_t(x, &cursor, &acl); }))
                std::abort();
        } while (cursor != 0 && ++rounds < 100000);
    }
    tbs_sid_acl_free(&acl);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    bool stg = sel & 0x80;
    data++;
    size--;
    switch (sel & 3) {
    case 0:
        tbs_fuzz::round_trip<tbs_sid_acl_id_t>(data, size, stg, xdr_tbs_sid_acl_id_t, tbs_sid_acl_free_id);
        break;
    case 1:
        tbs_fuzz::round_trip<tbs_acl_cooked_info_t>(data, size, stg, xdr_tbs_acl_cooked_info_t,
                                                    [](tbs_acl_cooked_info_t *i) {
                                                        xdr_ez_free(i, reinterpret_cast<xdrproc_t>(xdr_tbs_acl_cooked_info_t), nullptr);
                                                    });
        break;
    case 2:
        tbs_fuzz::round_trip<Handle>(data, size, stg, handle_codec, handle_release);
        break;
    default:
        fragments(data, size, stg);
        break;
    }
    return 0;
}
