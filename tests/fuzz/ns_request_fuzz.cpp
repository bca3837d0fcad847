// Any driver request through the driver operations' factory into the real
// name-space entry points, over a view database made once in a private
// directory and a fake VOB with a few names. Input: one byte choosing the RPC
// (below 21 an index into the driver's table, otherwise the number itself),
// then the request body. In the body, the 4-byte token "%h" digit "%" stands
// for the encoded handle of slot digit (VOB and view-private objects, made
// at start) and "%uu%" for the VOB's uuid, so that mutations reach past
// handle validation. Checks: a known problem code, a reply inside its
// buffer that answers the request's xid, and after every input the caches
// flush empty (the flush stops the process on anything left behind).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ns/TNAgent_LYRA_AbstractOp.h"
#include "ns/ns_rpc.h"
#include "ns/ns_fake_vob.h"
#include "ns_mutex.h"
#include "ns_obj.h"
#include "nt/ntregy.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"

namespace {

const int kRpcs[] = {0, 10, 12, 14, 15, 19, 29, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118};
const int kSlots = 10;
const size_t kRoom = 8192 - 24; // a driver's reply room behind a tagged header

struct State {
    std::string dir;
    nstest::FakeVob *fake = nullptr;
    std::string slots[kSlots]; // encoded handles
    std::string vob_uuid;      // encoded uuid
};
State g;

// The database is closed before the scratch directory goes.
void cleanup()
{
    tna_db_close_db();
    tna_db_state_file_close();
    if (chdir("/") != 0)
        std::abort();
}

std::string encode_handle(view_fhandle_t h)
{
    char buf[64];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    if (!xdr_view_fhandle_t(&x, &h))
        std::abort();
    std::string out(buf, xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

std::string encode_uuid(tbs_uuid_t u)
{
    char buf[32];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    if (!xdr_tbs_uuid_t(&x, &u))
        std::abort();
    std::string out(buf, xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

// The fixture's objects through the entry points themselves; a slot whose
// object could not be made keeps a handle of zeros.
void make_slots()
{
    view_fhandle_t h[kSlots] = {};
    view_fhandle_t last{};
    view_vstat_t vs{}, dvs{};
    view_name_state_t ns = 0;
    bool_t fresh = 0, cur = 0;
    ks_timeval_t lvut{};
    uint32_t used = 0, len = 0;
    const tbs_oid_t vob_oid{};
    const tbs_uuid_t &uuid = g.fake->uuid();
    view_set_attr_t sa{};
    sa.mask = 0x2;
    sa.mode = 0755;
    ks_timeval_t t{1700000000, 0};
    char path[1024];

    ns_root(&vob_oid, &uuid, "", 0, &h[0], &vs, &ns, &fresh, &lvut, nullptr, nullptr);
    ns_lookup(&h[0], "file.c", 0, "", &h[1], &last, &vs, &used, &fresh, &ns, &lvut);
    ns_lookup(&h[0], "dir", 0, "", &h[2], &last, &vs, &used, &fresh, &ns, &lvut);
    ns_lookup(&h[2], "inner.txt", 0, "", &h[3], &last, &vs, &used, &fresh, &ns, &lvut);
    ns_lookup(&h[0], "lnk", 0, "", &h[4], &last, &vs, &used, &fresh, &ns, &lvut);
    ns_mkdir(&h[0], "vdir", &sa, &t, &h[5], &vs, &dvs, &cur);
    sa.mask = 0x3;
    sa.type = 1;
    ns_create(&h[5], "vfile", &sa, sizeof path, &t, &h[6], &vs, path, &len, &dvs, &cur);
    sa.mask = 0x2;
    ns_symlink(&h[5], "vlink", &sa, "vfile", &t, &h[7], &vs, &dvs, &cur);
    ns_root(&vob_oid, &uuid, "", 1, &h[8], &vs, &ns, &fresh, &lvut, nullptr, nullptr); // history mode
    for (int i = 0; i < kSlots; i++)
        g.slots[i] = encode_handle(h[i]);
    g.vob_uuid = encode_uuid(uuid);
}

void flush_caches()
{
    ns_lock_guard hold;
    cache_flush();
    if (ns_caches_init() != 0)
        std::abort();
}

void setup()
{
    pfm_init();
    imsg_append_proc_t procs[IMSG_NKINDS];
    for (auto &p : procs)
        p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_NKINDS, nullptr);
    g.dir = fuzz_scratch::dir("ns_request");
    if (chdir(g.dir.c_str()) != 0)
        std::abort();
    std::atexit(cleanup);
    const std::string registry = g.dir + "/registry";
    setenv("KORVID_REGISTRY_DIR", registry.c_str(), 1);
    const std::string objects = "korvid-fuzz-ns-request-" + std::to_string(getpid());
    setenv("KORVID_OBJECT_ROOT", objects.c_str(), 1);
    setenv("HOME", g.dir.c_str(), 1);
    // The product home is the build directory, whose bin/ holds the dictionary.
    if (ntregy_set_param(NTREGY_ProductHome, NS_REQUEST_FUZZ_BUILD_DIR, nullptr) != 0)
        std::abort();
    if (mkdir(".s", 0777) != 0)
        std::abort();
    int created = 0;
    if (tarn_db_init(&created) != 0 || created != 1)
        std::abort();

    g.fake = new nstest::FakeVob();
    uint32_t vob_dbid = 0;
    if (tna_db_trans_start(1) != 0 || tna_db_vob_create(&g.fake->uuid(), ":", &vob_dbid) != 0 ||
        tna_db_trans_end(1) != 0)
        std::abort();
    const uint32_t root_ver = g.fake->make_dir(0, "");
    g.fake->make_file(root_ver, "file.c");
    const uint32_t dir_ver = g.fake->make_dir(root_ver, "dir");
    g.fake->make_file(dir_ver, "inner.txt");
    g.fake->add_name(root_ver, "lnk", g.fake->add_link("file.c"));
    g.fake->install();
    // The served view names the cleartext cache's place.
    TNAgent_View_Handler::set_view(
        TNAgent_View::create_new(g.dir + "/stg", g.dir + "/cache", "", "vw", "unix", "tarn", 0));
    {
        ns_lock_guard hold;
        if (ns_caches_init() != 0)
            std::abort();
    }
    make_slots();
    flush_caches();
}

// The body with its tokens replaced.
std::string expand(const uint8_t *data, size_t size)
{
    std::string out;
    out.reserve(size + 64);
    for (size_t i = 0; i < size;) {
        if (i + 4 <= size && data[i] == '%' && data[i + 3] == '%') {
            if (data[i + 1] == 'h' && data[i + 2] >= '0' && data[i + 2] <= '9') {
                out += g.slots[data[i + 2] - '0'];
                i += 4;
                continue;
            }
            if (data[i + 1] == 'u' && data[i + 2] == 'u') {
                out += g.vob_uuid;
                i += 4;
                continue;
            }
        }
        out.push_back(char(data[i++]));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    if (size == 0 || size > 4096)
        return 0;
    const int rpc = data[0] < sizeof kRpcs / sizeof kRpcs[0] ? kRpcs[data[0]] : data[0];
    // The request alone in its buffer, so that a read past it is caught.
    const std::string body = expand(data + 1, size - 1);
    std::vector<char> in(body.begin(), body.end());
    std::vector<char> out(kRoom);
    XDR dec, enc;
    xdrmem_create(&dec, in.empty() ? nullptr : in.data(), u_int(in.size()), XDR_DECODE);
    xdrmem_create(&enc, out.data(), u_int(out.size()), XDR_ENCODE);
    TNAgent_LYRA_AbstractOp *op = create_lyra_request_handler(rpc, &dec, &enc);
    if (op == nullptr)
        std::abort();
    op->process_request();
    const int problem = op->get_problem();
    delete op;
    const size_t len = XDR_GETPOS(&enc);
    xdr_destroy(&dec);
    xdr_destroy(&enc);
    if (len > kRoom)
        std::abort();
    if (problem != LYRA_PROBLEM_NONE && problem != LYRA_PROBLEM_UNKNOWN_RPC && problem != LYRA_PROBLEM_DECODE &&
        problem != LYRA_PROBLEM_ENCODE)
        std::abort();
    if ((problem == LYRA_PROBLEM_UNKNOWN_RPC || rpc == 0) && len != 0)
        std::abort();
    // A handled request is answered to its own xid.
    if (problem == LYRA_PROBLEM_NONE && rpc != 0) {
        view_hdr_req_t rh{};
        view_hdr_reply_t ph{};
        XDR a, b;
        xdrmem_create(&a, in.data(), u_int(in.size()), XDR_DECODE);
        xdrmem_create(&b, out.data(), u_int(len), XDR_DECODE);
        const bool ok = xdr_view_hdr_req_t(&a, &rh) && xdr_view_hdr_reply_t(&b, &ph) && ph.xid == rh.xid;
        xdr_destroy(&a);
        xdr_destroy(&b);
        if (!ok)
            std::abort();
    }
    flush_caches();
    g.fake->clear_calls(); // its records would grow with every input
    return 0;
}
