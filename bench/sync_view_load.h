// What the view-synchronisation benchmarks share: the view made and served
// in-process as the client-operation tests do it (driver simulator,
// simulated remote server, MkView, worker pool, driver threads), and the
// update stream of a first load of a VOB the view has never seen, in the
// default scope: its root directory, then n/100 directories of 99 files each
// (n + 1 objects with the root). The stream is prepared before any timing
// and handed over, not copied, by the server's handler; the same objects can
// be streamed again (same VOB, same oids) under another operation number.
#ifndef KORVID_BENCH_SYNC_VIEW_LOAD_H
#define KORVID_BENCH_SYNC_VIEW_LOAD_H

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "support/cleartext_seed.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "sim/remote_sim.h"
#include "support/test_support.h"
#include "tbs/tbs_uuid.h"

namespace sync_bench {

constexpr char kSyncRpc[] = "Tarn_QVel::syncfetch_rpc";
constexpr int kPerDir = 100;

// The made and served view, once per process (its parts are singletons).
class Harness : public clientops_test::ClientOpsTest {
public:
    void TestBody() override {}
    bool up()
    {
        SetUp();
        if (::testing::Test::HasFailure())
            return false;
        make_view();
        return last_status() == 0 && view_made() && !::testing::Test::HasFailure();
    }
    void down() { TearDown(); }
    using ClientOpsTest::add_db_vobs;
    using ClientOpsTest::driver_root;
    using ClientOpsTest::mount_vobs;
    using ClientOpsTest::run_op;
    using ClientOpsTest::server;
    using ClientOpsTest::storage;
};

inline Harness *&harness_slot()
{
    static Harness *h = nullptr;
    return h;
}

inline Harness *harness()
{
    Harness *&h = harness_slot();
    if (h == nullptr) {
        h = new Harness();
        if (!h->up()) {
            std::fprintf(stderr, "the view could not be made and served\n");
            std::abort();
        }
    }
    return h;
}

// Ends the pool and the driver threads before the process does.
inline void harness_down()
{
    if (harness_slot() != nullptr)
        harness_slot()->down();
}

inline uint32_t &next_oid_number()
{
    static uint32_t n = 0x100;
    return n;
}

inline uint32_t &next_vob_number()
{
    static uint32_t n = 1;
    return n;
}

inline tbs_oid_t oid_number(uint32_t n)
{
    tbs_oid_t o;
    std::memset(&o, 0, sizeof o);
    o.time_low = n;
    o.time_mid = 0xbe;
    o.node[0] = 0x5a;
    return o;
}

inline std::string text_of(const tbs_oid_t &o)
{
    char b[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&o, b);
}

inline std::string wire_of(const tbs_oid_t &o) { return korvid_sim::sim_oid_wire(text_of(o)); }

// One load of a VOB: the stream, and what the checks need. vob_number and
// first_oid name the objects, so the same load can be streamed again.
struct Load {
    int n = 0;
    uint32_t vob_number = 0;
    uint32_t first_oid = 0;
    size_t objects = 0;
    tbs_uuid_t vob{};
    std::vector<tbs_oid_t> file_versions;
    tbs_oid_t last_version{};
    korvid_sim::RemoteReply reply;
};

inline std::string elem_info(const std::string &path, const tbs_oid_t &parent, const std::string &replica16,
                             const tbs_oid_t &obj)
{
    korvid_sim::SimXdr x;
    x.str(path).uuid(wire_of(parent)).uuid(replica16).uuid(wire_of(obj)).str("").str("/main/1");
    return x.out;
}

inline void add_object(Load &l, const std::string &replica16, const std::string &path, const tbs_oid_t &parent,
                       const tbs_oid_t &ver, const tbs_oid_t &elem, bool dir)
{
    korvid_sim::SimObject o;
    o.type = dir ? 2 : 1;
    o.mode = dir ? 0755 : 0644;
    o.nlink = dir ? 2 : 1;
    o.size = dir ? 0 : 100;
    o.mtype = dir ? 3 : 6;
    o.oid = text_of(ver);
    o.elem_oid = text_of(elem);
    korvid_sim::SimObject e = o;
    e.mtype = dir ? 2 : 5;
    e.oid = o.elem_oid;
    e.mode = dir ? 0755 : 0444;
    l.reply.parts.push_back({{{"Content-ID", "SyncElemInfo"}}, elem_info(path, parent, replica16, ver)});
    l.reply.parts.push_back({{{"Content-ID", "Xdr_ObjMetadata"}}, korvid_sim::sim_xdr_object(o)});
    l.reply.parts.push_back({{{"Content-ID", "Xdr_ElemMetadata"}}, korvid_sim::sim_xdr_object(e)});
    ++l.objects;
}

// The stream of VOB vob_number's objects (oids from first_oid on) in the
// default scope under operation number gn.
inline Load build_load(int n, uint32_t gn, uint32_t vob_number, uint32_t first_oid)
{
    Load l;
    l.n = n;
    l.vob_number = vob_number;
    l.first_oid = first_oid;
    uint32_t oid = first_oid;
    auto new_oid = [&oid] { return oid_number(oid++); };
    l.vob.time_low = 0xb0b00000u + vob_number;
    l.vob.node[0] = 0x42;
    const tbs_oid_t family = new_oid();
    char vob_text[TBS_UUID_STR_SIZE];
    tbs_uuid_to_str(&l.vob, vob_text);
    const std::string replica16 = korvid_sim::sim_oid_wire(vob_text);
    const tbs_oid_t scope = TNAgent_View_db::default_scope_oid();
    l.reply.parts.reserve(3 * static_cast<size_t>(n) + 16);
    l.reply.parts.push_back({{{"Content-ID", "SyncFetchBegin"}, {"OperationGn", std::to_string(gn)}}, ""});
    l.reply.parts.push_back({{{"Content-ID", "ScopeFetchBegin"}}, korvid_sim::sim_xdr_scope(wire_of(scope), "", gn)});
    l.reply.parts.push_back(
        {{{"Content-ID", "VobFetchBegin"}, {"ReplicaUuid", vob_text}, {"FamilyOid", text_of(family)}}, ""});
    const tbs_oid_t root_ver = new_oid(), root_elem = new_oid();
    add_object(l, replica16, "/bvob", family, root_ver, root_elem, true);
    char name[64];
    for (int d = 0; d < n / kPerDir; ++d) {
        const tbs_oid_t dir_ver = new_oid(), dir_elem = new_oid();
        std::snprintf(name, sizeof name, "/bvob/d%04d", d);
        const std::string dir_path = name;
        add_object(l, replica16, dir_path, root_elem, dir_ver, dir_elem, true);
        for (int f = 1; f < kPerDir; ++f) {
            const tbs_oid_t ver = new_oid(), elem = new_oid();
            std::snprintf(name, sizeof name, "/f%03d.c", f);
            add_object(l, replica16, dir_path + name, dir_elem, ver, elem, false);
            l.file_versions.push_back(ver);
            l.last_version = ver;
        }
    }
    l.reply.parts.push_back({{{"Content-ID", "VobFetchEnd"}}, ""});
    l.reply.parts.push_back({{{"Content-ID", "ScopeFetchEnd"}}, ""});
    l.reply.parts.push_back({{{"Content-ID", "SyncFetchEnd"}}, ""});
    if (next_oid_number() < oid)
        next_oid_number() = oid;
    return l;
}

// A VOB never loaded before, with oids never used before.
inline Load make_load(int n, uint32_t gn) { return build_load(n, gn, next_vob_number()++, next_oid_number()); }

// The same VOB and objects as l, under operation number gn.
inline Load make_load_again(const Load &l, uint32_t gn) { return build_load(l.n, gn, l.vob_number, l.first_oid); }

// The server hands the prepared stream over on the next syncfetch; when
// called_ns is given, it gets the steady-clock time of that request (the
// update's own exchange starting), in nanoseconds.
inline void serve(Load &l, std::atomic<int64_t> *called_ns = nullptr)
{
    auto reply = std::make_shared<korvid_sim::RemoteReply>(std::move(l.reply));
    harness()->server().set_handler(kSyncRpc, [reply, called_ns](const korvid_sim::RemoteRequest &) {
        if (called_ns != nullptr)
            called_ns->store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
        return std::move(*reply);
    });
}

// Every file version of the load in the view's cleartext cache, as a
// fetch leaves it. Each one syncs the file and its directory to disk, so a
// few threads share the work: setting up 100k objects one at a time would
// cost minutes.
inline bool cache_cleartexts(const Load &l)
{
    constexpr size_t kThreads = 4;
    const std::string root = TNAgent_View_Handler::get_view()->get_cltxt_cache_dir();
    const std::string bytes(100, 'x');
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto adopt_some = [&](size_t) {
        for (size_t i = next++; i < l.file_versions.size() && !failed; i = next++) {
            TNAgent_Cleartext c(l.vob, l.file_versions[i], root, nullptr);
            if (korvid_test::seed_cached(c, bytes) != 0) {
                std::fprintf(stderr, "seed: %s\n", c.get_error_message().c_str());
                failed = true;
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < kThreads; ++t)
        threads.emplace_back(adopt_some, t);
    adopt_some(0);
    for (std::thread &t : threads)
        t.join();
    return !failed;
}

// The VOB in the view database, as its first mount or root look-up leaves it.
inline bool enter_vob(const tbs_uuid_t &vob)
{
    uint32_t dbid = 0;
    if (tarn_db_vob_lookup(&vob, &dbid) == 0)
        return true;
    if (tna_db_trans_start(1) != 0)
        return false;
    int st = tna_db_vob_create(&vob, ":", &dbid);
    return tna_db_trans_end(1) == 0 && st == 0;
}

inline int gets_made() { return harness()->server().get_count("/cltxt/"); }

// Waits (bounded) until the worker pool has nothing queued or running.
inline bool settle_pool()
{
    TNAgent_Thread_Manager_Base *m = TNAgent_Thread_Manager_Base::get_instance();
    for (int i = 0; i < 600000; ++i) {
        TNAgent_Thread_Manager_Base::Counts c = m->counts();
        if (c.foreground_queued == 0 && c.foreground_running == 0 && c.background_queued == 0 &&
            c.background_running == 0)
            return true;
        usleep(200);
    }
    return false;
}

} // namespace sync_bench

#endif
