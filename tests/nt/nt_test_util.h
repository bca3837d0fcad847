// Helpers of the nt library's tests.
#ifndef KORVID_NT_TEST_UTIL_H
#define KORVID_NT_TEST_UTIL_H

#include <functional>
#include <string>

namespace nt_test
{

// Runs body in a forked child (for answers a process computes only once);
// returns the child's exit status, or 128 + signal when a signal ended it.
int run_in_child(const std::function<int()> &body);

} // namespace nt_test

#endif
