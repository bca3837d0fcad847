// Peak memory of one large client request on the agent's request path: the
// text handed to the work item, parsed, dispatched, run and answered with
// the real operation table, as a pool worker does it. Each run is a child
// process, so that its peak resident size (getrusage) is that request's
// alone; the figure reported is the peak above the child's size before the
// request text existed, over the request's size (the text itself counts 1).
//
// Shapes: one attribute value, one element's text, many small elements,
// many empty elements, elements nested deep, many attributes on one
// element, and a document cut short (answered as unparsable).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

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

enum Shape { ATTRIBUTE, TEXT, ELEMENTS, CUT_SHORT, EMPTY_ELEMENTS, NESTED, MANY_ATTRIBUTES };

std::string request_of(Shape shape, size_t size)
{
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GetConfigSpec version=\"1\" tx-id=\"1\"";
    std::string text;
    text.reserve(size + 64);
    text = head;
    switch (shape) {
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
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
