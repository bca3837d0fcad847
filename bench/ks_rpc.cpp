// Null-call round trips over TCP on loopback: this library's server and
// client against a libtirpc server and client.
#include <benchmark/benchmark.h>
#include <rpc/rpc.h>

#include <atomic>
#include <thread>

#include "ks/rpc_support.h"

namespace {

using rpctest::PROG;
using rpctest::VERS;

// Two servers run inside the benchmark process, each on its own thread and its own loopback port,
// and a client of the matching library sends them empty calls one at a time. Each server is
// created on first use and stays up until the process ends; its port member tells the client where
// to connect. Connecting happens before the timed loop, so only round trips are measured.
struct OwnServer {
    uint16_t port = 0;
    rpctest::ServerLoop loop;
    OwnServer()
    {
        ks_svc_register(nullptr, PROG, VERS, rpctest::dispatch, nullptr);
        rpctest::make_server("tcp", &port);
        loop.start();
    }
};

// The library may call a benchmark function several times to settle the iteration count; the
// function-local static keeps registration and thread start to a single time.
OwnServer &own_server()
{
    static OwnServer s;
    return s;
}

void tirpc_null(struct svc_req *, SVCXPRT *xp)
{
    svc_sendreply(xp, (xdrproc_t)rpctest::xdr_nothing, nullptr);
}

struct TirpcServer {
    uint16_t port = 0;
    std::thread thread;
    TirpcServer()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin = rpctest::loopback(0);
        bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
        socklen_t len = sizeof sin;
        // Given port 0, bind lets the kernel choose a free port, so it must be read back here, in
        // network byte order.
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
        port = ntohs(sin.sin_port);
        listen(fd, 16);
        SVCXPRT *xp = svc_vc_create(fd, 0, 0);
        svc_reg(xp, PROG, VERS, tirpc_null, nullptr);
        thread = std::thread([] {
            for (;;) {
                // svc_pollfd and svc_max_pollfd are read afresh on each pass because libtirpc
                // changes them as connections come and go.
                int r = poll(svc_pollfd, svc_max_pollfd, 100);
                if (r > 0)
                    svc_getreq_poll(svc_pollfd, r);
            }
        });
        // The loop has no exit, so the thread cannot be joined, and destroying a joinable
        // std::thread would terminate the process.
        thread.detach();
    }
};

TirpcServer &tirpc_server()
{
    static TirpcServer s;
    return s;
}

void BM_NullCallOwn(benchmark::State &state)
{
    ks_client *cl = rpctest::make_client("tcp", own_server().port);
    if (cl == nullptr) {
        state.SkipWithError("no client");
        return;
    }
    for (auto _ : state) {
        if (KS_CLNT_CALL(cl, rpctest::PROC_NULL, rpctest::xdr_nothing, nullptr, rpctest::xdr_nothing, nullptr,
                         rpctest::seconds(10)) != KS_RPC_SUCCESS) {
            state.SkipWithError("call failed");
            // Leaving by break rather than return still reaches the destroy call below.
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    KS_CLNT_DESTROY(cl);
}
BENCHMARK(BM_NullCallOwn)->UseRealTime();

void BM_NullCallTirpc(benchmark::State &state)
{
    sockaddr_in sin = rpctest::loopback(tirpc_server().port);
    // RPC_ANYSOCK makes clnttcp_create open and connect a socket of its own; as the port is
    // already set, it asks no port mapper.
    int sock = RPC_ANYSOCK;
    CLIENT *cl = clnttcp_create(&sin, PROG, VERS, &sock, 0, 0);
    if (cl == nullptr) {
        state.SkipWithError("no client");
        return;
    }
    const timeval ten{10, 0};
    for (auto _ : state) {
        if (clnt_call(cl, 0, (xdrproc_t)rpctest::xdr_nothing, nullptr, (xdrproc_t)rpctest::xdr_nothing, nullptr,
                      ten) != RPC_SUCCESS) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    clnt_destroy(cl);
}
BENCHMARK(BM_NullCallTirpc)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
