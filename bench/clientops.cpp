// A client operation's own cost: the request parsed and dispatched by its
// root element, run and answered, here Disconnect on an agent that is
// already offline (no server, no view). The baseline does the least any
// implementation must: parse the same text with a new parser (each request
// gets its own, as workers do) and serialise the same reply document.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Ops.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_parser.h"

namespace {

const char kRequest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Disconnect version=\"1\" tx-id=\"1234\"/>";
const char kStorage[] = "/nonexistent/bench/clientops";

void BM_DisconnectOffline(benchmark::State &state)
{
    TNAgent_Server::set_online(0);
    std::string reply;
    for (auto _ : state) {
        int status = 0;
        std::unique_ptr<TNAgent_AbstractOp> op(TNAgent_Ops::create(kRequest, kStorage, &status));
        if (!op) {
            state.SkipWithError("no operation");
            break;
        }
        op->process_request();
        op->get_response(reply);
        if (op->get_status() != 0) {
            state.SkipWithError("Disconnect failed");
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
}
BENCHMARK(BM_DisconnectOffline);

void BM_BareParseAndReply(benchmark::State &state)
{
    std::string reply;
    for (auto _ : state) {
        QvXmlParser parser;
        std::unique_ptr<QvXmlDoc> doc = parser.parse_string(kRequest);
        benchmark::DoNotOptimize(doc.get());
        QvXmlDoc out;
        reply.clear();
        if (out.create_document("Disconnect") != 0 || out.set_attribute("tx-id", "1234") != 0 ||
            out.set_attribute_int("status-code", 0) != 0 || out.serialize(reply) != 0) {
            state.SkipWithError("reply not built");
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
}
BENCHMARK(BM_BareParseAndReply);

} // namespace

BENCHMARK_MAIN();
