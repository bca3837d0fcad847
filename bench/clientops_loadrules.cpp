// format_load_rules of SetConfigSpec: n load rules, none equal to or nested
// in another (so every rule is checked against all before it), formatted as
// a request for n rules asks. The rules lie in 10 VOBs under 100 directories
// each, so that many share a long prefix without being nested. Counter
// per_rule: the time per rule (goal: the same at every n, 100k within 1.5x
// of 1k).
//   <build>/bench/bench_clientops_loadrules
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "odfs/tarn_agent/TNAgent_SetConfigSpec.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_parser.h"

namespace {

std::string request_of(int n)
{
    std::string rules;
    char line[96];
    for (int i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, "load /vobs/v%d/directory_%03d/leaf_%06d\n", i % 10, (i / 10) % 100, i);
        rules += line;
    }
    return "<SetConfigSpec version=\"1.0\" tx-id=\"1\"><element-rules>element * /main/LATEST</element-rules>"
           "<load-rules>" +
           rules + "</load-rules></SetConfigSpec>";
}

void BM_FormatLoadRules(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const std::string request = request_of(n);
    std::vector<std::string> out;
    for (auto _ : state) {
        state.PauseTiming();
        TNAgent_SetConfigSpec op(request, QvXmlParser().parse_string(request).release());
        op.parse_request();
        out.clear();
        out.reserve(static_cast<size_t>(n));
        state.ResumeTiming();
        op.format_load_rules(out);
        if (op.get_status() != 0 || out.size() != static_cast<size_t>(n)) {
            state.SkipWithError("rules refused");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["per_rule"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_FormatLoadRules)->Arg(1000)->Arg(8000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
