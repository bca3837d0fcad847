// Helpers of the agent tests: the lines of a text file and a quiet reset of
// the process-wide trace state between tests.
#ifndef TESTS_AGENT_AGENT_TEST_UTIL_H
#define TESTS_AGENT_AGENT_TEST_UTIL_H

#include <sstream>
#include <string>
#include <vector>

#include "odfs/tarn_agent/TraceScope.h"
#include "support/test_support.h"

namespace agent_test {

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

inline void reset_trace()
{
    trace_close();
    trace_configure(nullptr, 0);
}

} // namespace agent_test

#endif
