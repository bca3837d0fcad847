// Helpers of the agent tests: the lines of a text file, a quiet reset of
// the process-wide trace state between tests, and a bounded wait.
#ifndef TESTS_AGENT_AGENT_TEST_UTIL_H
#define TESTS_AGENT_AGENT_TEST_UTIL_H

#include <chrono>
#include <sstream>
#include <thread>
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

// Polls a condition until it holds or the time is up; whether it held.
template <typename F> bool eventually(F condition, int timeout_ms = 5000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace agent_test

#endif
