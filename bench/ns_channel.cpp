// Driver requests through the view's request device: the driver simulator
// queues a request on the benchmark's thread and waits for its reply, which
// driver threads of the agent build (NULL, and a Getattr answered by the
// recording fake of the entry points). Against a bare AF_UNIX socket pair
// that carries the same request and reply bytes with the same 32-bit length
// framing, answered by a thread that copies the header back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TNAgent_LYRA_Thread_Win.h"
#include "sim/lyra_sim.h"
#include "sim/view_wire.h"

namespace {

namespace vw = korvid_sim::view_wire;

// Matches the largest caller count registered at the end, so with five callers each can have a
// driver thread of its own.
const int kAgentThreads = 5;
// Names the request device. Registration, open path, wait and calls all have to use this same
// string to meet at one device.
const char kView[] = "0badc0de.11223344.5566.77:88:99:aa:bb:cc";

// One request kind, shared by both arms. The device arm sends rpc and body and ignores reply; the
// bare arm's server sends reply back as stored.
struct Rpc {
    uint32_t rpc;
    std::string body;
    std::string reply; // the reply body the agent sends
};

// The reply body is empty, so the bare answer is 28 bytes on the wire: the 4-byte length and the
// 24 header bytes.
Rpc null_rpc()
{
    vw::ReqHeader h;
    h.xid = 1;
    return {0, vw::null_req(h), ""};
}

Rpc getattr_rpc()
{
    vw::ReqHeader h;
    h.xid = 2;
    vw::Fhandle f;
    f.dbid = 0x80000001u;
    return {108, vw::getattr_req(h, f),
            vw::getattr_reply(2, 0, vw::Vstat(), 0, vw::Fhandle(), vw::Time(), false)};
}

// The simulator, its request device and the agent's driver threads, made
// once for the whole run.
class Channel {
public:
    // Each early return leaves ok_ false, which run_device turns into a skipped benchmark. The
    // object root is exported before the simulator starts, and ok_ is set only from the wait for
    // all five threads, so no timed call pays for their startup.
    Channel()
    {
        char tmpl[] = "/tmp/korvid-bench-ns-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        root_ = tmpl;
        setenv("KORVID_OBJECT_ROOT", root_.c_str(), 1);
        if (sim_.start() != 0 || sim_.add_request_device(kView) != 0)
            return;
        platform_dev_t *dev = nullptr;
        if (platform_dev_open((std::string("\\\\.\\lyra_lpc\\") + kView).c_str(), &dev) != 0)
            return;
        tna_lyra_device shared(dev, platform_dev_close);
        for (int i = 0; i < kAgentThreads; i++) {
            threads_.emplace_back(new TNAgent_LYRA_Thread_Win(shared, nullptr));
            TNAgent_LYRA_Thread_Win *t = threads_.back().get();
            runners_.emplace_back([t] { t->execute(); });
        }
        // Captures the device handle by value, so the device outlives this constructor and can
        // still be cancelled by the destructor.
        platform_dev_cancel_ = [shared]() { platform_dev_cancel(shared.get()); };
        ok_ = sim_.wait_waiting(kAgentThreads, 10000, kView);
    }
    // Also runs after a partial construction: the cancel function may be empty, the thread list
    // empty or the root unset. Cancelling comes before the joins because execute() runs until its
    // device is cancelled; the simulator stops only once no driver thread is running.
    ~Channel()
    {
        if (platform_dev_cancel_)
            platform_dev_cancel_();
        platform_dev_cancel_ = nullptr;
        for (auto &r : runners_)
            r.join();
        sim_.stop();
        if (!root_.empty()) {
            std::string cmd = "rm -rf '" + root_ + "'";
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "%s left behind\n", root_.c_str());
        }
    }
    bool ok() const { return ok_; }
    // True only when the exchange finished within 10 seconds and the reply carries problem code 0.
    // The reply body is not checked.
    bool call(const Rpc &r)
    {
        korvid_sim::LyraSimRequest req;
        req.rpc = r.rpc;
        req.body = r.body;
        korvid_sim::LyraSimReply reply;
        return sim_.call(req, 10000, &reply, kView) == 0 && reply.problem == 0;
    }

private:
    std::string root_;
    korvid_sim::LyraSim sim_;
    std::vector<std::unique_ptr<TNAgent_LYRA_Thread_Win>> threads_;
    std::vector<std::thread> runners_;
    std::function<void()> platform_dev_cancel_;
    bool ok_ = false;
};

Channel &channel()
{
    // A function-local static: when five benchmark threads arrive together, one constructs it and
    // the others wait. It is destroyed at process exit, so the setup cost is paid once.
    static Channel c;
    return c;
}

void run_device(benchmark::State &state, const Rpc &rpc)
{
    Channel &c = channel();
    if (!c.ok()) {
        state.SkipWithError("request device not served");
        return;
    }
    for (auto _ : state) {
        if (!c.call(rpc)) {
            state.SkipWithError("call failed");
            break;
        }
    }
    // Counters add up over the benchmark's threads: one thread reports.
    if (state.thread_index() == 0) {
        state.counters["callers"] = state.threads();
        state.counters["agent_threads"] = kAgentThreads;
    }
}

void BM_DeviceNull(benchmark::State &state) { run_device(state, null_rpc()); }
void BM_DeviceGetattr(benchmark::State &state) { run_device(state, getattr_rpc()); }

// Loops because a stream read may return fewer bytes than asked. End of file counts as failure,
// even in the middle of a message.
bool read_full(int fd, void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    while (n > 0) {
        ssize_t r = read(fd, c, n);
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Sends length and bytes in one writev where possible, and resumes after a short write. With a
// 10-byte message, 14 bytes are due; if 6 go out, the length entry drops to 0, the body entry
// advances by 2 and 8 bytes remain for the next call.
bool write_msg(int fd, const std::string &bytes)
{
    uint32_t n = static_cast<uint32_t>(bytes.size());
    struct iovec iov[2] = {{&n, sizeof n}, {const_cast<char *>(bytes.data()), n}};
    size_t left = sizeof n + n;
    while (left > 0) {
        ssize_t w = writev(fd, iov, 2);
        if (w <= 0)
            return false;
        left -= static_cast<size_t>(w);
        size_t done = static_cast<size_t>(w);
        for (auto &v : iov) {
            size_t k = done < v.iov_len ? done : v.iov_len;
            v.iov_base = static_cast<char *>(v.iov_base) + k;
            v.iov_len -= k;
            done -= k;
        }
    }
    return true;
}

// Six native-order words, 24 bytes: total size, header length, RPC, body length, reply room and
// tag. A 40-byte body gives w0 = 64 and w3 = 40.
std::string header(uint32_t w0, uint32_t w2, uint32_t w3)
{
    uint32_t w[6] = {w0, 24, w2, w3, 8192, 1};
    return std::string(reinterpret_cast<const char *>(w), sizeof w);
}

// One socket pair per caller, each answered by a thread of its own.
void run_bare(benchmark::State &state, const Rpc &rpc)
{
    std::string request = header(static_cast<uint32_t>(24 + rpc.body.size()), rpc.rpc,
                                 static_cast<uint32_t>(rpc.body.size())) + rpc.body;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::string reply_body = rpc.reply;
    // Captures locals by reference, so it has to be joined before run_bare returns. The loop ends
    // when the caller's end is shut down, or on a length larger than the buffer.
    std::thread server([&] {
        std::vector<char> buf(65536);
        uint32_t n;
        while (read_full(sv[1], &n, sizeof n) && n <= buf.size() && read_full(sv[1], buf.data(), n)) {
            std::string reply(buf.data(), 24);
            uint32_t w[2] = {0, static_cast<uint32_t>(reply_body.size())};
            // Overwrites the third and fourth header words, at offsets 8 and 12: the RPC becomes
            // problem code 0 and the body length becomes the reply's.
            memcpy(&reply[8], w, sizeof w);
            if (!write_msg(sv[1], reply + reply_body))
                break;
        }
    });
    std::vector<char> back(65536);
    for (auto _ : state) {
        uint32_t n = 0;
        // The length is checked against the buffer before the body is read into it.
        if (!write_msg(sv[0], request) || !read_full(sv[0], &n, sizeof n) || n > back.size() ||
            !read_full(sv[0], back.data(), n)) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(n);
    }
    // Shutting down wakes the server from its blocking read with end of file, on the failure path
    // too. The descriptors are closed only after the join, while nothing else uses them.
    shutdown(sv[0], SHUT_RDWR);
    server.join();
    close(sv[0]);
    close(sv[1]);
    if (state.thread_index() == 0)
        state.counters["callers"] = state.threads();
}

void BM_BareNull(benchmark::State &state) { run_bare(state, null_rpc()); }
void BM_BareGetattr(benchmark::State &state) { run_bare(state, getattr_rpc()); }

} // namespace

// Real time, because much of the work happens on other threads and the caller's own CPU time would
// leave it out.
BENCHMARK(BM_DeviceNull)->UseRealTime()->Threads(1)->Threads(5);
BENCHMARK(BM_BareNull)->UseRealTime()->Threads(1)->Threads(5);
BENCHMARK(BM_DeviceGetattr)->UseRealTime()->Threads(1)->Threads(5);
BENCHMARK(BM_BareGetattr)->UseRealTime()->Threads(1)->Threads(5);
BENCHMARK_MAIN();
