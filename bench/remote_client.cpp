// Remote calls against the simulated server on loopback: 1000 RPCs over the
// session's pooled keep-alive handles, against the same calls with the pool
// flushed before each one (a new handle and a new connection every time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "odfs/remote_client/login.h"
#include "odfs/remote_client/rclient_abstract_cmd.h"
#include "odfs/remote_client/rclient_session.h"
#include "sim/remote_sim.h"

namespace {

// Shared by PingCmd and the handler registered in server(), so that the request name and the
// handled name cannot drift apart.
const char ping_rpc[] = "Tarn_QVel::ping_rpc";

class PingCmd : public RClient_Abstract_Cmd {
public:
    PingCmd() : RClient_Abstract_Cmd(ping_rpc, true) {}
    int marshal_request(RClient_Request_Args *) override
    {
        marshal_arg("n", 3u);
        return 0;
    }
    int unmarshal_response() override
    {
        // Accepts each part and ignores its text, so little client work is added to the cost of
        // the call.
        return read_parts([](const std::string &) { return 0; });
    }
};

// The static initializer starts the simulator and logs in once, on first use, and aborts if either
// fails. The object is never deleted, so it stays valid for both benchmarks.
korvid_sim::RemoteSim *server()
{
    static korvid_sim::RemoteSim *sim = [] {
        auto *s = new korvid_sim::RemoteSim();
        if (s->start() != 0)
            std::abort();
        s->set_handler(ping_rpc, [](const korvid_sim::RemoteRequest &) {
            korvid_sim::RemoteReply reply;
            reply.parts.push_back({{{"Content-ID", "item"}}, std::string(200, 'x')});
            return reply;
        });
        Login login("alice", "secret", "", "", "", s->url(), "", "", "", 0);
        if (login.run() != 0)
            std::abort();
        return s;
    }();
    return sim;
}

void run_calls(benchmark::State &state, bool flush)
{
    korvid_sim::RemoteSim *sim = server();
    // Fetched after server(), whose login has to come before any use of the session.
    RClient_Session *session = RClient_Session::get_session();
    for (auto _ : state) {
        for (int i = 0; i < 1000; i++) {
            // The flush falls inside the timed loop, so its own cost counts along with that of
            // reconnecting.
            if (flush)
                session->flush_curl_handles();
            PingCmd cmd;
            if (cmd.run() != 0)
                state.SkipWithError("call failed");
        }
        sim->clear_requests();
    }
    // One iteration is 1000 RPCs, so 5 iterations count as 5000 items and the reported rate is per
    // call.
    state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_RpcPooledHandles(benchmark::State &state)
{
    run_calls(state, false);
}

void BM_RpcFlushBeforeEachCall(benchmark::State &state)
{
    run_calls(state, true);
}

// The time shown covers a batch of 1000 calls, so 50 ms means 50 microseconds per call.
BENCHMARK(BM_RpcPooledHandles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RpcFlushBeforeEachCall)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
