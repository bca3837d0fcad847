// Peak memory of one large client request on the agent's request path: the
// text handed to the work item, parsed, dispatched, run and answered with
// the real operation table, as a pool worker does it. Each run is a child
// process, so that its peak resident size (getrusage) is that request's
// alone; the figure reported is the peak above the child's size before the
// request text existed, over the request's size (the text itself counts 1).
//
// Shapes: one attribute value, one element's text, many small elements,
// many empty elements, elements nested deep, many attributes on one
// element, a document cut short (answered as unparsable), and whitespace
// after the XML declaration and after the root.
//
// BM_ClientsPeakMemory: many clients at once against tarn_agent as a
// process (beside the driver and remote-server simulators), each sending a
// small request followed by 60 MiB of whitespace; the figure is the agent's
// peak resident size above its size before the requests (VmHWM, its peak
// reset first where the system allows, else counted from start-up), with
// the requests answered and refused. KORVID_BUILD_DIR picks the build whose
// bin/tarn_agent runs (another tree's, to compare). Run:
//   <build>/bench/bench_request_memory --benchmark_filter=Clients
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_process.h"

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_OPAPI_Request.h"
#include "odfs/tarn_agent/TNAgent_Ops.h"
#include "odfs/tarn_agent/TNAgent_Request_Handler_Base.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"

namespace {

// A request thread that reads nothing and keeps only the size of the reply.
class SinkHandler : public TNAgent_Request_Handler_Base {
public:
    SinkHandler() : TNAgent_Request_Handler_Base(nullptr, nullptr) {}
    int read_request(std::string &) override { return TNA_E_CHANNEL_ENDED; }
    int send_response(const std::string &body) override
    {
        reply_size = body.size();
        const char key[] = "status-code=\"";
        size_t at = body.find(key);
        status = at == std::string::npos ? -1 : std::atoi(body.c_str() + at + sizeof key - 1);
        return 0;
    }
    void close_channels() override {}
    size_t reply_size = 0;
    int status = -1;
};

enum Shape { ATTRIBUTE, TEXT, ELEMENTS, CUT_SHORT, EMPTY_ELEMENTS, NESTED, MANY_ATTRIBUTES, SPACE_FIRST, SPACE_LAST };

std::string request_of(Shape shape, size_t size)
{
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::string head = decl + "\n<GetConfigSpec version=\"1\" tx-id=\"1\"";
    std::string text;
    text.reserve(size + 64);
    if (shape == SPACE_FIRST) {
        // Legal: any whitespace between the declaration and the root.
        const std::string root = "<GetConfigSpec version=\"1\" tx-id=\"1\"/>";
        text = decl;
        text.append(size - decl.size() - root.size(), '\n');
        text += root;
        return text;
    }
    text = head;
    switch (shape) {
    case SPACE_FIRST:
        break;
    case SPACE_LAST:
        text += "/>";
        text.append(size - text.size(), ' ');
        break;
    case ATTRIBUTE:
    case CUT_SHORT:
        text += " a=\"";
        text.append(size - text.size() - 3, 'a');
        if (shape == ATTRIBUTE)
            text += "\"/>";
        break;
    case TEXT:
        text += "><t>";
        text.append(size - text.size() - 22, 't');
        text += "</t></GetConfigSpec>";
        break;
    case ELEMENTS:
        text += ">";
        while (text.size() + 16 + 16 < size)
            text += "<p>01234567</p>";
        text += "</GetConfigSpec>";
        break;
    case MANY_ATTRIBUTES:
        // One start tag of short attributes, just within what is read
        // without an event.
        for (size_t i = 0; text.size() + 16 + (64 << 10) < size; i++)
            text += " a" + std::to_string(i) + "=\"\"";
        text += "/>";
        break;
    case EMPTY_ELEMENTS:
        text += ">";
        while (text.size() + 4 + 16 < size)
            text += "<a/>";
        text += "</GetConfigSpec>";
        break;
    case NESTED: {
        text += ">";
        const size_t depth = (size - text.size() - 16) / 7;
        for (size_t i = 0; i < depth; ++i)
            text += "<a>";
        for (size_t i = 0; i < depth; ++i)
            text += "</a>";
        text += "</GetConfigSpec>";
        break;
    }
    }
    return text;
}

long max_rss_kb()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// In the child: the request run once; the peak above the size before the
// text, in KiB, written to fd.
[[noreturn]] void run_child(Shape shape, size_t size, int fd)
{
    tna_set_op_factory(TNAgent_Ops::factory());
    TNAgent_Server::set_online(0);
    SinkHandler sink;
    long before = max_rss_kb();
    long out[3] = {0, 0, 0};
    {
        std::string text = request_of(shape, size);
        TNAgent_OPAPI_Request request(&sink, std::move(text));
        request.handle_request();
    }
    out[0] = max_rss_kb() - before;
    out[1] = static_cast<long>(sink.reply_size);
    out[2] = sink.status;
    ssize_t w = write(fd, out, sizeof out);
    _exit(w == static_cast<ssize_t>(sizeof out) ? 0 : 1);
}

void BM_RequestPeakMemory(benchmark::State &state)
{
    const Shape shape = static_cast<Shape>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1)) << 20;
    long peak_kb = 0, reply = 0, status = 0;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            run_child(shape, size, fds[1]);
        }
        close(fds[1]);
        long got[3] = {0, 0, 0};
        ssize_t n = pid > 0 ? read(fds[0], got, sizeof got) : -1;
        close(fds[0]);
        int ws = 0;
        if (pid > 0)
            waitpid(pid, &ws, 0);
        if (n != static_cast<ssize_t>(sizeof got) || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
            state.SkipWithError("the measured child failed");
            return;
        }
        peak_kb = got[0];
        reply = got[1];
        status = got[2];
    }
    state.counters["peak_MiB"] = static_cast<double>(peak_kb) / 1024.0;
    state.counters["peak_per_byte"] = static_cast<double>(peak_kb) * 1024.0 / static_cast<double>(size);
    state.counters["reply_bytes"] = static_cast<double>(reply);
    // 20021: refused as past a parse limit (or as malformed).
    state.counters["status"] = static_cast<double>(status);
}
BENCHMARK(BM_RequestPeakMemory)
    ->ArgNames({"shape", "MiB"})
    ->Args({ATTRIBUTE, 60})
    ->Args({TEXT, 60})
    ->Args({ELEMENTS, 60})
    ->Args({CUT_SHORT, 60})
    ->Args({EMPTY_ELEMENTS, 60})
    ->Args({NESTED, 60})
    // The most elements a request may carry, in the smallest requests that
    // hold them.
    ->Args({ELEMENTS, 14})
    ->Args({EMPTY_ELEMENTS, 3})
    ->Args({MANY_ATTRIBUTES, 1})
    ->Args({SPACE_FIRST, 60})
    ->Args({SPACE_LAST, 60})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The agent as a process beside the simulators, made with MkView; used
// outside a test: its SetUp and TearDown are called by hand.
class Harness : public agent_proc::AgentProcess {
public:
    void TestBody() override {}

    bool up(std::string *error)
    {
        SetUp();
        is_up_ = true;
        if (::testing::Test::HasFailure()) {
            *error = "the simulators did not start";
            return false;
        }
        agent_.reset(new agent_proc::Agent(dir_, {path("stg")}, mkview_input("bench"), "agent"));
        std::string body;
        if (!agent_->reply(&body, 60) || korvid_sim::client_parse_reply(body).status() != 0) {
            *error = "MkView: " + body + agent_->err();
            return false;
        }
        return true;
    }
    void down()
    {
        if (agent_) {
            agent_->signal(SIGTERM);
            agent_->wait(60);
            agent_.reset();
        }
        if (is_up_)
            TearDown();
        is_up_ = false;
    }
    // A field of the agent's /proc status in KiB, -1 without it.
    long status_kb(const std::string &field) const
    {
        std::ifstream in("/proc/" + std::to_string(agent_->pid()) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, field.size(), field) == 0)
                return std::atol(line.c_str() + field.size());
        return -1;
    }
    // Starts the peak resident size again from the present one.
    bool reset_peak() const
    {
        std::ofstream out("/proc/" + std::to_string(agent_->pid()) + "/clear_refs");
        out << "5";
        out.flush();
        return static_cast<bool>(out);
    }

private:
    bool is_up_ = false;
    std::unique_ptr<agent_proc::Agent> agent_;
};

void BM_ClientsPeakMemory(benchmark::State &state)
{
    const int clients = static_cast<int>(state.range(0));
    const size_t pad = static_cast<size_t>(state.range(1)) << 20;
    std::string request = "<NoSuchRequest version=\"1\" tx-id=\"1\"/>";
    request.append(pad, ' ');
    long peak_kb = 0, idle_kb = 0;
    int answered = 0, refused = 0, failed = 0;
    double seconds = 0;
    bool reset = false;
    for (auto _ : state) {
        Harness h;
        std::string error;
        if (!h.up(&error)) {
            h.down();
            state.SkipWithError(error.c_str());
            return;
        }
        std::vector<std::unique_ptr<korvid_sim::ClientSim>> cs;
        for (int i = 0; i < clients; ++i) {
            cs.emplace_back(new korvid_sim::ClientSim(agent_proc::kUuid, "bench" + std::to_string(i)));
            if (cs.back()->connect(20000) != 0) {
                h.down();
                state.SkipWithError("a client could not connect");
                return;
            }
        }
        idle_kb = h.status_kb("VmRSS:");
        reset = h.reset_peak();
        std::atomic<int> ok{0}, no{0}, bad{0};
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> ts;
        for (auto &c : cs)
            ts.emplace_back([&, client = c.get()] {
                std::string reply;
                if (client->request(request, &reply, 300000) != 0)
                    ++bad;
                else if (reply.find("status-code=\"20021\"") != std::string::npos)
                    ++no;
                else if (reply.find("status-code=\"20020\"") != std::string::npos)
                    ++ok;
                else
                    ++bad;
            });
        for (auto &t : ts)
            t.join();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        peak_kb = h.status_kb("VmHWM:");
        answered = ok.load();
        refused = no.load();
        failed = bad.load();
        cs.clear();
        h.down();
    }
    state.counters["peak_above_idle_MiB"] = static_cast<double>(peak_kb - idle_kb) / 1024.0;
    state.counters["idle_MiB"] = static_cast<double>(idle_kb) / 1024.0;
    state.counters["peak_reset"] = reset ? 1 : 0;
    state.counters["answered"] = answered;
    state.counters["refused"] = refused;
    state.counters["failed"] = failed;
    state.counters["seconds"] = seconds;
}
BENCHMARK(BM_ClientsPeakMemory)
    ->ArgNames({"clients", "MiB"})
    ->Args({1, 60})
    ->Args({16, 60})
    ->Args({64, 60})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
