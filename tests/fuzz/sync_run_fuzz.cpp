// Feeds fuzzer-chosen paths and symbolic-link targets to the path
// resolution of the client operations, over scripted name-space entry
// points: two mounted VOBs with a few directories, a file and four links
// whose texts come from the input. The resolution must end (bounded entry
// point calls), with a known status, and a success must name an object of
// the tree that is not a link it was told to follow.
//
// Input: one flags byte, then newline-separated fields: the path and up to
// four link targets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "ks/imsg.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "run_fake_ns.h"

namespace {

tbs_oid_t replica_oid(uint32_t n)
{
    tbs_oid_t o = TBS_OID_NULL;
    o.time_low = n;
    o.node[0] = 0x5a;
    return o;
}

struct Mounts {
    tbs_uuid_t a{}, b{};
};

const Mounts &mounts()
{
    static Mounts m;
    static bool ready = false;
    if (!ready) {
        imsg_append_proc_t procs[IMSG_NKINDS];
        for (auto &p : procs)
            p = imsg_append_proc_suppress;
        imsg_set_redirect_procs(procs, IMSG_NKINDS, nullptr);
        // The configuration reads $HOME; keep it away from the user's.
        setenv("HOME", fuzz_scratch::dir("sync_run").c_str(), 1);
        TNAgent_Config *cfg = TNAgent_Config::getInstance();
        VOB_mount_info a("/vobA", replica_oid(0xA0), replica_oid(0xA1), 1, 0, 0, "");
        VOB_mount_info b("\\vobs\\B", replica_oid(0xB0), replica_oid(0xB1), 1, 0, 0, "");
        // Without a view storage nothing is written, but the tables change.
        cfg->set_mount_state(a);
        cfg->set_mount_state(b);
        m.a = a.get_replica_uuid();
        m.b = b.get_replica_uuid();
        ready = true;
    }
    return m;
}

std::vector<std::string> fields(const uint8_t *data, size_t size)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' && out.size() < 5)
            out.emplace_back();
        else
            out.back() += static_cast<char>(data[i]);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Mounts &m = mounts();
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    std::vector<std::string> f = fields(data + 1, size - 1);
    while (f.size() < 5)
        f.emplace_back("..");

    runfake::FakeNs ns;
    uint32_t ra = ns.add_vob(m.a);
    uint32_t dir = ns.add_dir(ra, "dir");
    uint32_t sub = ns.add_dir(dir, "sub");
    ns.add_file(sub, "f");
    ns.add_file(ra, "file");
    std::vector<uint32_t> links;
    links.push_back(ns.add_link(ra, "l0", f[1]));
    links.push_back(ns.add_link(dir, "l1", f[2]));
    links.push_back(ns.add_link(sub, "l2", f[3]));
    uint32_t rb = ns.add_vob(m.b);
    links.push_back(ns.add_link(ns.add_dir(rb, "d"), "l3", f[4]));
    if (flags & 0x02)
        ns.fail_root((flags & 0x04) ? m.a : m.b, 1087);
    if (flags & 0x08)
        ns.fail_lookup("sub", (flags & 0x10) ? 1002 : 1063);
    if (flags & 0x20)
        ns.fail_readlink(links[flags >> 6], 1002);
    if (flags & 0x40)
        ns.fail_lookup("..", 1008);

    const bool follow = (flags & 0x01) != 0;
    TNAgent_Metadata md(f[0], f[0], follow);
    const int rc = md.run();
    if (rc != md.get_result())
        abort();
    switch (rc) {
    case 0: case 1083: case 20001: case 20002: case 20047: case 20056:
        break;
    default:
        abort();
    }
    if ((rc == 0) != md.get_error_text().empty())
        abort();
    // Twenty substitutions, then at most one read of a final link.
    if (ns.calls("ns_readlink") > 21)
        abort();
    size_t text = f[0].size() + 4;
    for (size_t i = 1; i < 5; ++i)
        text += f[i].size() + 1;
    if (static_cast<size_t>(ns.calls("ns_lookup_flags")) > 2 * (text + 21 * 1024) + 8)
        abort();
    if (rc == 0) {
        const std::string &c = md.get_canonical_path();
        if (!c.empty() && c[0] != '/')
            abort();
        if (c.find("//") != std::string::npos)
            abort();
        const runfake::Node &n = ns.node(md.get_obj_handle().dbid);
        if (follow && n.type == 5)
            abort();
        view_vstat_t vs;
        if (md.get_vstat(&vs) != 0 || vs.fstat.ino != md.get_obj_handle().dbid)
            abort();
    }
    return 0;
}
