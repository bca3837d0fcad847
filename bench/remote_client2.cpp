// Remote commands against the simulated server on loopback: a 256 MiB
// cleartext GET written to a file, against `curl -s -o` of the same URL with
// the same session cookie; and an update stream of n loaded objects, sent in
// 16 KiB blocks, to a listener that only counts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "odfs/remote_client/get_cleartext.h"
#include "odfs/remote_client/login.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/remote_client/view_update.h"
#include "sim/remote_sim.h"

namespace {

// 256u << 20 is 268,435,456 bytes, which still fits in 32 unsigned bits. The same constant sizes
// the served body and the byte counts, so both rates stay comparable.
const size_t cleartext_size = 256u << 20;
const char cleartext_path[] = "/cltxt/0123456789abcdef0123456789abcdef/fedcba9876543210fedcba9876543210/t";

// The first call starts the simulator and logs in; later calls return the same instance, so
// handlers and faults set by one benchmark remain for the next. Login needs the URL of a started
// server, hence the order. The instance is never deleted.
korvid_sim::RemoteSim *server()
{
    static korvid_sim::RemoteSim *sim = [] {
        auto *s = new korvid_sim::RemoteSim();
        if (s->start() != 0)
            std::abort();
        Login login("alice", "secret", "", "", "", s->url(), "", "", "", 0);
        if (login.run() != 0)
            std::abort();
        return s;
    }();
    return sim;
}

// The process id keeps two bench processes from writing the same file.
std::string out_file()
{
    return "/tmp/korvid_bench_cltxt_" + std::to_string(getpid());
}

void serve_cleartext(korvid_sim::RemoteSim *sim)
{
    // Built once, on the first call, so filling 256 MiB stays out of the timed loops.
    static const korvid_sim::RemoteReply reply = [] {
        korvid_sim::RemoteReply r;
        r.parts.push_back({{{"Content-ID", "SyncElemData"}}, std::string(cleartext_size, 'c')});
        return r;
    }();
    // The lambda returns the static reply by value, so each request copies the body, a cost that
    // both cleartext benchmarks carry alike.
    sim->set_get_handler("/cltxt/", [](const korvid_sim::RemoteRequest &) { return reply; });
}

void BM_Cleartext256MiB(benchmark::State &state)
{
    korvid_sim::RemoteSim *sim = server();
    serve_cleartext(sim);
    std::string out = out_file();
    for (auto _ : state) {
        Get_ClearText cmd(cleartext_path, out);
        if (cmd.run() != 0 || cmd.get_write_error()) {
            state.SkipWithError("cleartext fetch failed");
            break;
        }
    }
    // Reached after a failed fetch too, since the loop is left by break rather than return.
    std::remove(out.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cleartext_size));
}
BENCHMARK(BM_Cleartext256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Curl256MiB(benchmark::State &state)
{
    korvid_sim::RemoteSim *sim = server();
    serve_cleartext(sim);
    // The session ids are read only after server() has logged in, as the cookie below is made from
    // them.
    RClient_Session *session = RClient_Session::get_session();
    std::string out = out_file();
    // The single quotes keep the shell from ending the command at the semicolon inside the cookie.
    std::string command = "curl -s -o " + out + " -b 'JSESSIONID=" + session->get_jsessionid() +
                          "; Session=" + session->get_session_id() + "' '" + sim->url() +
                          cleartext_path + "'";
    for (auto _ : state) {
        // Each iteration also pays for starting a shell and curl.
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    std::remove(out.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cleartext_size));
}
// Wall time is needed here because curl's work happens in a child process, which this process's
// own CPU time leaves out.
BENCHMARK(BM_Curl256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arguments are dropped and every callback answers true, so the listener adds almost nothing to
// the measured time.
struct Counting_Listener : RClient_Update_Listener {
    long objects = 0;
    bool begin_operation(uint32_t) override { return true; }
    bool begin_scope(const tarn_scope_t &) override { return true; }
    bool begin_vob(const tbs_uuid_t &, const tbs_oid_t &) override { return true; }
    bool update_object(const tbs_uuid_t &, const tbs_oid_t &, const std::string &, const std::string &,
                       const std::string &, const tarn_vstat_t &, const tarn_vstat_t &) override
    {
        objects++;
        return true;
    }
    bool unload_object(const tbs_uuid_t &, const tbs_oid_t &, const std::string &,
                       const tbs_oid_t &) override
    {
        return true;
    }
    bool end_scope() override { return true; }
    bool end_vob() override { return true; }
    bool end_operation() override { return true; }
};

void BM_UpdateStream(benchmark::State &state)
{
    korvid_sim::RemoteSim *sim = server();
    long n = state.range(0);
    korvid_sim::RemoteReply reply;
    // The parts nest: operation, scope, VOB, then the objects, with the end markers in reverse
    // order.
    reply.parts.push_back({{{"Content-ID", "SyncFetchBegin"}, {"OperationGn", "9"}}, ""});
    reply.parts.push_back({{{"Content-ID", "ScopeFetchBegin"}}, korvid_sim::sim_xdr_scope("", "/vobs/src", 1)});
    reply.parts.push_back({{{"Content-ID", "VobFetchBegin"},
                            {"ReplicaUuid", "aaaaaaaa.bbbbcccc.dddd.ee:ff:00:11:22:33"},
                            {"FamilyOid", "01020304.05060708.090a.0b:0c:0d:0e:0f:10"}},
                           ""});
    std::string obj = korvid_sim::sim_xdr_vstat(1, 0644, 1, 1000, 6, false, "");
    std::string elem = korvid_sim::sim_xdr_vstat(1, 0444, 1, 0, 5, false, "");
    // Each object takes three parts, so with the six markers n = 1000 gives 3,006 parts. Only the
    // file name differs between objects.
    for (long i = 0; i < n; i++) {
        reply.parts.push_back({{{"Content-ID", "SyncElemInfo"}},
                               korvid_sim::sim_xdr_synceleminfo("src/dir/file" + std::to_string(i) + ".c",
                                                                "", "/main/1", "/main/2")});
        reply.parts.push_back({{{"Content-ID", "Xdr_ObjMetadata"}}, obj});
        reply.parts.push_back({{{"Content-ID", "Xdr_ElemMetadata"}}, elem});
    }
    reply.parts.push_back({{{"Content-ID", "VobFetchEnd"}}, ""});
    reply.parts.push_back({{{"Content-ID", "ScopeFetchEnd"}}, ""});
    reply.parts.push_back({{{"Content-ID", "SyncFetchEnd"}}, ""});
    // The reply is captured by reference and must outlive the requests; returning a copy leaves it
    // whole for the next iteration.
    sim->set_handler("Tarn_QVel::syncfetch_rpc", [&reply](const korvid_sim::RemoteRequest &) { return reply; });
    korvid_sim::RemoteFaults blocks;
    blocks.block_size = 16384;
    sim->set_faults(blocks);
    tbs_uuid_t view;
    tbs_str_to_uuid("11111111.22223333.4444.55:66:77:88:99:aa", &view);
    for (auto _ : state) {
        // A fresh listener per iteration starts the count at zero; a shared one would hold 2n
        // after the second pass and fail the check.
        Counting_Listener listener;
        View_Update cmd(view, 1, false, false, false, {}, &listener);
        // The count is compared as well, so a run that returns 0 but delivers too few objects is
        // not reported as a result.
        if (cmd.run() != 0 || listener.objects != n) {
            state.SkipWithError("update stream failed");
            break;
        }
    }
    // The server is shared, so without this reset the 16 KiB blocks would carry over into later
    // benchmarks.
    sim->set_faults(korvid_sim::RemoteFaults());
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UpdateStream)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
BENCHMARK_MAIN();
