// SetConfigSpec's load-rule check done the plain way: each rule compared
// with every earlier one in turn, from the rules the list held before on.
// What format_load_rules gives must be the same for any text: the rules
// formatted, the status and the message.
#ifndef CLIENTOPS_LOAD_RULES_PAIRWISE_H
#define CLIENTOPS_LOAD_RULES_PAIRWISE_H

#include <string>
#include <vector>

#include "ks/fileutl_name.h"
#include "odfs/tarn_agent/TNAgent_SetConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"

namespace clientops_test {

struct LoadRulesResult {
    int status = 0;
    std::string message;
    std::vector<std::string> formatted;
};

inline LoadRulesResult pairwise_load_rules(const std::string &text, const std::vector<std::string> &before = {})
{
    LoadRulesResult r;
    r.formatted = before;
    auto fail = [&r](int status, int row, const char *a, const char *b = "") {
        r.status = status;
        r.message = TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), row, a, b);
        return r;
    };
    if (TNAgent_Util::trim(text).empty())
        return r;
    std::vector<std::string> lines;
    TNAgent_Util::tokenize(text, lines, "\n");
    for (const std::string &raw : lines) {
        const std::string line = TNAgent_Util::trim(raw);
        if (line.empty())
            continue;
        if (line.find('#') != std::string::npos)
            return fail(20054, 121, "");
        std::string scope;
        TNAgent_SetConfigSpec::get_one_scope(scope, line);
        TNAgent_SetConfigSpec::sanitize_load_rules(scope);
        const size_t n = scope.size();
        if (scope.find("/../") != std::string::npos || scope.compare(0, 3, "../") == 0 ||
            (n >= 3 && scope.compare(n - 3, 3, "/..") == 0) || scope == "..")
            return fail(20055, 118, scope.c_str());
        for (const std::string &rule : r.formatted) {
            std::string other;
            TNAgent_SetConfigSpec::get_one_scope(other, rule);
            if (fileutl_pname_equal_or_parent(scope.c_str(), other.c_str()) ||
                fileutl_pname_equal_or_parent(other.c_str(), scope.c_str()))
                return fail(20055, 106, rule.c_str(), line.c_str());
        }
        r.formatted.push_back("load " + scope);
    }
    return r;
}

} // namespace clientops_test

#endif
