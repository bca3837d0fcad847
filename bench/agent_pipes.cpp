// Client round trips over the agent's pipes against a bare echo server,
// and the echo operation alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Conn_Handler_Win.h"
#include "TNAgent_Test_Op.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Win.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "platform/msgchan.h"
#include "sim/client_sim.h"

namespace {

const char *kUuid = "be9c4000.11223344.5566.77:88:99:aa:bb:cc";
const char *kRequest = "<Echo n=\"1\" text=\"a request of a typical size for a small operation\"/>";
// The agent's default pool.
const int kWorkers = 7;

std::once_flag g_setup;

// Each run gets its own object names, and its pipe sockets a private
// directory of its own that goes with the process.
void unique_object_root()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::string root = "korvid-bench-pipes-" + std::to_string(getpid());
        setenv("KORVID_OBJECT_ROOT", root.c_str(), 1);
        static char run[] = "/tmp/korvid-bench-run-XXXXXX";
        if (!mkdtemp(run))
            std::abort();
        setenv("XDG_RUNTIME_DIR", run, 1);
        std::atexit([] {
            // It holds the socket directory, and that only socket files.
            std::string sockets = std::string(run) + "/korvid";
            if (DIR *d = opendir(sockets.c_str())) {
                while (struct dirent *e = readdir(d))
                    if (e->d_name[0] != '.' || std::strcmp(e->d_name, ".lock") == 0)
                        unlink((sockets + "/" + e->d_name).c_str());
                closedir(d);
            }
            if (rmdir(sockets.c_str()) != 0 || rmdir(run) != 0)
                std::fprintf(stderr, "cannot remove %s\n", run);
        });
    });
}

// The agent's side: a thread manager and a connection handler serving the
// stand-in operations. Never torn down: the process ends with them.
void start_agent()
{
    std::call_once(g_setup, [] {
        unique_object_root();
        tna_set_op_factory(TNAgent_Test_Op::factory());
        auto *view = TNAgent_View::create_new("/nonexistent/bench", "/nonexistent/cache", kUuid, "bench", "unix",
                                              "tarn", 0);
        auto *manager = new TNAgent_Thread_Manager_Win();
        if (manager->initialize(kWorkers) != 0)
            std::abort();
        auto *handler = new TNAgent_Conn_Handler_Win(view, manager);
        if (handler->start() != 0)
            std::abort();
    });
}

void BM_AgentPipeEcho(benchmark::State &state)
{
    start_agent();
    korvid_sim::ClientSim client(kUuid, "bench" + std::to_string(state.thread_index()));
    if (client.connect(20000) != 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::string reply;
    for (auto _ : state) {
        if (client.request(kRequest, &reply) != 0 || reply.size() != std::strlen(kRequest)) {
            state.SkipWithError("bad reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgentPipeEcho)->Threads(1)->Threads(8)->Threads(63)->UseRealTime();

// The operation alone, as a worker runs it (parse, run, reply text): what
// the round trip spends outside the channels and threads.
void BM_EchoOperation(benchmark::State &state)
{
    tna_set_op_factory(TNAgent_Test_Op::factory());
    std::string reply;
    for (auto _ : state) {
        int status = 0;
        TNAgent_AbstractOp *op = create_xml_request_handler(kRequest, "/nonexistent/bench", &status);
        if (op == nullptr) {
            state.SkipWithError("no operation");
            break;
        }
        op->process_request();
        op->get_response(reply);
        delete op;
    }
}
BENCHMARK(BM_EchoOperation);

// The baseline: one channel per client, a thread per client that reads the
// length message and the body and writes the length line, the body and
// "0\n". It runs on a pipe name (a path socket, as the agent's pipes) and
// on a device-style name (an abstract socket), to set the two side by side.
struct BareServer {
    const char *name;
    std::once_flag once;
};
BareServer g_bare_path{"\\\\.\\pipe\\bench\\bare_echo", {}};
BareServer g_bare_abstract{"\\\\.\\bench_bare_echo", {}};
BareServer g_bare_handoff{"\\\\.\\pipe\\bench\\handoff_echo", {}};

void serve_bare(platform_chan_t chan)
{
    for (;;) {
        void *head = nullptr, *body = nullptr;
        size_t hl = 0, bl = 0;
        if (platform_chan_read_alloc(&chan, 4096, &head, &hl) != 0) {
            std::free(head);
            break;
        }
        std::free(head);
        if (platform_chan_read_alloc(&chan, 64u << 20, &body, &bl) != 0) {
            std::free(body);
            break;
        }
        std::string len = std::to_string(bl) + "\n";
        bool ok = platform_chan_write(&chan, len.data(), len.size()) == 0 &&
                  platform_chan_write(&chan, body, bl) == 0 && platform_chan_write(&chan, "0\n", 2) == 0;
        std::free(body);
        if (!ok)
            break;
    }
    platform_chan_close(&chan);
}

// The same echo with one hand-off per request, as the agent makes from a
// client's request thread to a pool worker: the client's thread reads the
// request and queues it, a second thread of that client writes the reply.
// It shows what the hand-off alone costs over the bare echo.
void serve_handoff(platform_chan_t chan)
{
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queued;
    bool done = false;
    std::thread writer([&] {
        for (;;) {
            std::string body;
            {
                std::unique_lock<std::mutex> l(mu);
                cv.wait(l, [&] { return done || !queued.empty(); });
                if (queued.empty())
                    return;
                body = std::move(queued.front());
                queued.pop_front();
            }
            std::string len = std::to_string(body.size()) + "\n";
            if (platform_chan_write(&chan, len.data(), len.size()) != 0 ||
                platform_chan_write(&chan, body.data(), body.size()) != 0 || platform_chan_write(&chan, "0\n", 2) != 0)
                return;
        }
    });
    for (;;) {
        void *head = nullptr, *body = nullptr;
        size_t hl = 0, bl = 0;
        int rc = platform_chan_read_alloc(&chan, 4096, &head, &hl);
        std::free(head);
        if (rc == 0)
            rc = platform_chan_read_alloc(&chan, 64u << 20, &body, &bl);
        if (rc == 0) {
            std::lock_guard<std::mutex> l(mu);
            queued.emplace_back(static_cast<char *>(body), bl);
        }
        std::free(body);
        if (rc != 0)
            break;
        cv.notify_one();
    }
    {
        std::lock_guard<std::mutex> l(mu);
        done = true;
    }
    cv.notify_one();
    writer.join();
    platform_chan_close(&chan);
}

void start_bare(BareServer &server, void (*serve)(platform_chan_t) = serve_bare)
{
    std::call_once(server.once, [&server, serve] {
        unique_object_root();
        auto *listener = new platform_listener_t{-1, -1, -1, 0};
        if (platform_listen(server.name, listener) != 0)
            std::abort();
        std::thread([listener, serve] {
            for (;;) {
                platform_chan_t chan = {-1, -1, -1, 0, 0, 0};
                if (platform_accept(listener, &chan) != 0)
                    continue;
                std::thread(serve, chan).detach();
            }
        }).detach();
    });
}

int read_message(platform_chan_t *chan, std::string *out)
{
    void *buf = nullptr;
    size_t len = 0;
    int rc = platform_chan_read_alloc(chan, 64u << 20, &buf, &len);
    if (rc == 0)
        out->assign(static_cast<char *>(buf), len);
    std::free(buf);
    return rc;
}

void bare_echo(benchmark::State &state, BareServer &server, void (*serve)(platform_chan_t) = serve_bare)
{
    start_bare(server, serve);
    platform_chan_t chan = {-1, -1, -1, 0, 0, 0};
    if (platform_connect(server.name, &chan) != 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::string body = kRequest;
    const std::string len = std::to_string(body.size()) + "\n";
    std::string a, b, c;
    for (auto _ : state) {
        if (platform_chan_write(&chan, len.data(), len.size()) != 0 ||
            platform_chan_write(&chan, body.data(), body.size()) != 0 || read_message(&chan, &a) != 0 ||
            read_message(&chan, &b) != 0 || read_message(&chan, &c) != 0 || b != body) {
            state.SkipWithError("bad reply");
            break;
        }
    }
    platform_chan_close(&chan);
    state.SetItemsProcessed(state.iterations());
}

void BM_BareEcho(benchmark::State &state)
{
    bare_echo(state, g_bare_path);
}
BENCHMARK(BM_BareEcho)->Threads(1)->Threads(8)->Threads(63)->UseRealTime();

void BM_BareEchoAbstract(benchmark::State &state)
{
    bare_echo(state, g_bare_abstract);
}
BENCHMARK(BM_BareEchoAbstract)->Threads(1)->Threads(8)->Threads(63)->UseRealTime();

void BM_BareHandoffEcho(benchmark::State &state)
{
    bare_echo(state, g_bare_handoff, serve_handoff);
}
BENCHMARK(BM_BareHandoffEcho)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
