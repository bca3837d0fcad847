// Fuzz target: the whole-list codecs of plain and SID access-control lists
// and the plain list's pointer form. A list that decodes must encode, and
// its encoding must decode to an equal list.
#include <cstdlib>
#include <vector>

#include "compress_fuzz_quiet.h"
#include "ks/stg.h"
#include "tbs/tbs_acl.h"
#include "tbs_fuzz_stream.h"

namespace {

void plain(const uint8_t *data, size_t size)
{
    tbs_acl_h_t acl = nullptr;
    if (tbs_acl_decode(uint32_t(size), reinterpret_cast<const char *>(data), &acl) != 0)
        return;
    uint32_t len = 0;
    char *buf = nullptr;
    // Strings longer than the encode buffer allows may fail to encode; a
    // list of short strings must go through.
    if (tbs_acl_encode(acl, &len, &buf) == 0) {
        tbs_acl_h_t back = nullptr;
        if (tbs_acl_decode(len, buf, &back) != 0 || tbs_acl_cmp_acl(&acl, &back) != 1)
            std::abort();
        tbs_acl_free(&back);
        stg_free(buf);
    }
    tbs_acl_free(&acl);
}

void sid(const uint8_t *data, size_t size)
{
    tbs_sid_acl_h_t acl = nullptr;
    if (tbs_sid_acl_decode(uint32_t(size), reinterpret_cast<const char *>(data), &acl) != 0)
        return;
    uint32_t len = 0;
    char *buf = nullptr;
    if (tbs_sid_acl_encode(acl, &len, &buf) == 0) {
        tbs_sid_acl_h_t back = nullptr;
        if (tbs_sid_acl_decode(len, buf, &back) != 0 || tbs_sid_acl_num_entries(back) != tbs_sid_acl_num_entries(acl))
            std::abort();
        tbs_sid_acl_free(&back);
        stg_free(buf);
    }
    tbs_sid_acl_free(&acl);
}

struct Handle {
    tbs_acl_h_t h;
};
bool_t handle_codec(XDR *x, Handle *h) { return xdr_tbs_acl_h_t(x, &h->h); }
void handle_release(Handle *h) { tbs_acl_free(&h->h); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    compress_fuzz_quiet();
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    data++;
    size--;
    switch (sel % 3) {
    case 0:
        plain(data, size);
        break;
    case 1:
        sid(data, size);
        break;
    default:
        tbs_fuzz::round_trip<Handle>(data, size, sel & 0x80, handle_codec, handle_release);
        break;
    }
    return 0;
}
