// The cleartext cache against the simulated server on loopback:
// - BM_SixteenThreads/<MiB>: sixteen threads ask for one uncached version at
//   once; the iteration ends when all sixteen have it. Each iteration names
//   a new version, and the counter "gets" must stay at exactly 1 per
//   iteration (the run is marked failed otherwise).
// - BM_Curl/<MiB>: one `curl -s -o` of the same URL with the same session.
// - BM_CachedHit: a foreground fetch of a version already cached (the text
//   mode, the path, one stat and the version's size from the open view
//   database), against BM_Stat, a bare stat of that file.
// Goals: all sixteen done within 1/0.9 of curl's time; exactly one GET.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ks/imsg.h"
#include "ks/pfm.h"
#include "nt/ntregy.h"
#include "odfs/remote_client/login.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "sim/remote_sim.h"
#include "support/test_support.h"

namespace
{

const char kViewUuid[] = "11111111.22223333.4444.55:66:77:88:99:aa";
const char kVob[] = "aaaaaaaa.bbbbcccc.dddd.ee:ff:00:11:22:33";
const int kThreads = 16;
// The cached hit's version and the length of its cleartext.
const uint32_t kHitVersion = 0xfffff;
const size_t kHitSize = 1024;

tbs_oid_t version(uint32_t n);
tbs_uuid_t vob();

std::atomic<int> g_gets{0};
std::mutex g_reply_mutex;
korvid_sim::RemoteReply g_reply;

// What the process sets up once: quiet messages, a served view whose cache
// root is cache and whose view database (open, as an agent serving the view
// has it) holds the cached hit's version with its size, the simulated
// server serving g_reply to every cleartext GET, logged in, the agent
// online.
struct process {
    std::string home, cache;
    korvid_sim::RemoteSim sim;
    process()
    {
        pfm_init();
        imsg_append_proc_t procs[IMSG_NKINDS];
        for (auto &p : procs)
            p = imsg_append_proc_suppress;
        imsg_set_redirect_procs(procs, IMSG_NKINDS, nullptr);
        home = korvid_test::make_temp_dir("bench_cleartext");
        cache = home + "/cache";
        setenv("KORVID_REGISTRY_DIR", (home + "/registry").c_str(), 1);
        if (ntregy_set_param(NTREGY_ProductHome, korvid_test::build_dir().c_str(), nullptr) != 0 ||
            mkdir(cache.c_str(), 0700) != 0)
            std::abort();
        TNAgent_View_Handler::set_view(
            TNAgent_View::create_new(home + "/view", cache, kViewUuid, "tag", "unix", "tarn", 0));
        open_view_db();
        auto handler = [](const korvid_sim::RemoteRequest &) {
            g_gets++;
            std::lock_guard<std::mutex> hold(g_reply_mutex);
            return g_reply;
        };
        if (sim.start() != 0)
            std::abort();
        sim.set_get_handler("/cltxt/", handler);
        sim.set_get_handler("/tarn/cltxt/", handler);
        // The agent talks to the server URL completed with "/tarn".
        Login login("alice", "secret", "", "", "", sim.url() + "/tarn", "", "", "", 0);
        if (login.run() != 0)
            std::abort();
        TNAgent_Server::set_online(1);
    }
    ~process()
    {
        tarn_db_close();
        (void)!chdir("/");
        korvid_test::remove_tree(home);
    }
    // The view database in the view's storage: the VOB, its root directory
    // and the hit's version under it.
    void open_view_db()
    {
        const std::string storage = home + "/view";
        if (mkdir(storage.c_str(), 0700) != 0 || chdir(storage.c_str()) != 0 || mkdir(".s", 0777) != 0)
            std::abort();
        int created = 0;
        uint32_t gn = 0, vob_id = 0, root = 0, node = 0, elem = 0;
        const tbs_uuid_t vob_uuid = vob();
        if (tarn_db_init(&created) != 0 || tarn_db_create_def_scope() != 0 || tarn_db_get_def_scope_gn(&gn) != 0 ||
            tna_db_trans_start(1) != 0)
            std::abort();
        const int made = tna_db_vob_create(&vob_uuid, ":", &vob_id);
        tna_db_trans_end(1);
        // Past every version the other benchmarks name.
        const tbs_oid_t ver = version(kHitVersion), ver_elem = version(kHitVersion + 1),
                        root_ver = version(kHitVersion + 2), root_elem = version(kHitVersion + 3);
        const ks_timeval_t t{1000, 0};
        tbs_fstat_db_t dir{}, file{};
        dir.type = TBS_FTYPE_DIR;
        dir.mode = 0755;
        dir.nlink = 2;
        file.type = TBS_FTYPE_REG;
        file.mode = 0644;
        file.nlink = 1;
        file.size = static_cast<int64_t>(kHitSize);
        if (made != 0 || tarn_db_create_root_dir(vob_id, &root_ver, &root_elem, &t, &dir, nullptr, gn, 0, &root) != 0 ||
            tarn_db_create_vns_elem(vob_id, &ver_elem, &t, &file, 5, 0, &elem) != 0 ||
            tarn_db_create_version(vob_id, root, &ver, &ver_elem, 6, &t, "hit.c", &file, nullptr, gn, 0, &node,
                                   nullptr, nullptr) != 0)
            std::abort();
    }
};

process &the()
{
    static process p;
    return p;
}

void serve_size(size_t size)
{
    std::lock_guard<std::mutex> hold(g_reply_mutex);
    if (!g_reply.parts.empty() && g_reply.parts[0].body.size() == size)
        return;
    g_reply = korvid_sim::RemoteReply();
    g_reply.parts.push_back({{{"Content-ID", "SyncElemData"}}, std::string(size, 'c')});
}

tbs_oid_t version(uint32_t n)
{
    tbs_oid_t oid;
    char text[64];
    std::snprintf(text, sizeof text, "c1ea%04x.00000000.0000.00:00:00:00:%02x:%02x", n >> 16,
                  (n >> 8) & 0xff, n & 0xff);
    tbs_str_to_oid(text, &oid);
    return oid;
}

tbs_uuid_t vob()
{
    tbs_uuid_t u;
    tbs_str_to_uuid(kVob, &u);
    return u;
}

void remove_cached(const tbs_oid_t &oid)
{
    TNAgent_Cleartext c(vob(), oid, the().cache, nullptr);
    bool in = false;
    if (c.check_cache(&in) == 0 && in)
        std::remove(c.get_cache_path().c_str());
}

uint32_t g_next_version = 1;

void BM_SixteenThreads(benchmark::State &state)
{
    process &p = the();
    const size_t size = static_cast<size_t>(state.range(0)) << 20;
    serve_size(size);
    const tbs_uuid_t v = vob();
    int64_t gets = 0;
    for (auto _ : state) {
        const tbs_oid_t oid = version(g_next_version++);
        const int before = g_gets.load();
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++)
            threads.emplace_back([&] {
                TNAgent_Cleartext c(v, oid, p.cache, nullptr);
                bool in = false;
                if (c.getcleartext(&in) != 0)
                    failed++;
            });
        for (std::thread &t : threads)
            t.join();
        const int made = g_gets.load() - before;
        gets += made;
        state.PauseTiming();
        remove_cached(oid);
        state.ResumeTiming();
        if (failed.load() != 0 || made != 1) {
            state.SkipWithError("a fetch failed, or not exactly one GET");
            break;
        }
    }
    state.counters["gets"] =
        benchmark::Counter(static_cast<double>(gets), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_SixteenThreads)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Curl(benchmark::State &state)
{
    process &p = the();
    const size_t size = static_cast<size_t>(state.range(0)) << 20;
    serve_size(size);
    RClient_Session *session = RClient_Session::get_session();
    const std::string out = p.home + "/curl.out";
    TNAgent_Cleartext c(vob(), version(0), p.cache, nullptr);
    bool in = false;
    std::string url;
    if (c.check_cache(&in) != 0 || c.gen_cleartext_url(&url) != 0)
        std::abort();
    const std::string command =
        "curl -s -o " + out + " -b 'JSESSIONID=" + session->get_jsessionid() +
        "; Session=" + session->get_session_id() + "' '" + p.sim.url() + "/tarn" + url + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    std::remove(out.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_Curl)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// A version fetched once, for the hit and the stat.
std::string cached_path()
{
    static std::string path = [] {
        serve_size(kHitSize);
        TNAgent_Cleartext c(vob(), version(kHitVersion), the().cache, nullptr);
        bool in = false;
        if (c.getcleartext(&in) != 0)
            std::abort();
        return c.get_cache_path();
    }();
    return path;
}

void BM_CachedHit(benchmark::State &state)
{
    cached_path();
    const tbs_uuid_t v = vob();
    const tbs_oid_t oid = version(kHitVersion);
    for (auto _ : state) {
        TNAgent_Cleartext c(v, oid, the().cache, nullptr);
        bool in = false;
        if (c.getcleartext(&in) != 0 || !in) {
            state.SkipWithError("not a hit");
            break;
        }
    }
}
BENCHMARK(BM_CachedHit);

void BM_Stat(benchmark::State &state)
{
    const std::string path = cached_path();
    for (auto _ : state) {
        struct stat st;
        benchmark::DoNotOptimize(stat(path.c_str(), &st));
    }
}
BENCHMARK(BM_Stat);

} // namespace

BENCHMARK_MAIN();
