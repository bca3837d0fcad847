// Feeds arbitrary text to SetConfigSpec as its load rules and formats them.
// Whatever the text, formatting ends in 0, 20054 (a comment) or 20055 (a bad
// or overlapping rule), and every rule it produced, including those before a
// refused line, is "load " and a path with no ".." component and no "#":
// those rules go to the server and into the view's scope cache. The rules,
// the status and the message are those of comparing each rule with every
// earlier one.
//
// Nothing here needs a served view: only the request is parsed.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "clientops/load_rules_pairwise.h"
#include "odfs/tarn_agent/TNAgent_SetConfigSpec.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_parser.h"

namespace {

std::string escape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

void check_rule(const std::string &rule)
{
    if (rule.compare(0, 5, "load ") != 0)
        abort();
    if (rule.find('#') != std::string::npos)
        abort();
    const std::string path = rule.substr(5);
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..")
            abort();
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string request = "<SetConfigSpec version=\"1.0\" tx-id=\"1\"><element-rules>element * /main/LATEST"
                                "</element-rules><load-rules>" +
                                escape(text) + "</load-rules></SetConfigSpec>";
    std::unique_ptr<QvXmlDoc> doc;
    try {
        doc = QvXmlParser().parse_string(request);
    } catch (...) {
        return 0; // bytes a request cannot carry
    }
    if (!doc)
        return 0;
    TNAgent_SetConfigSpec op(request, doc.release());
    op.parse_request();
    if (op.get_status() != 0)
        abort(); // the element rules are present and the request is well formed
    std::vector<std::string> rules;
    op.format_load_rules(rules);
    const int st = op.get_status();
    if (st != 0 && st != 20054 && st != 20055)
        abort();
    for (const std::string &rule : rules)
        check_rule(rule);
    const clientops_test::LoadRulesResult want = clientops_test::pairwise_load_rules(op.get_load_rules());
    if (want.status != st || want.message != op.get_status_message() || want.formatted != rules)
        abort();
    return 0;
}
