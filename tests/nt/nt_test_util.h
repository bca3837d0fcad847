// Helpers of the nt library's tests.
#ifndef KORVID_NT_TEST_UTIL_H
#define KORVID_NT_TEST_UTIL_H

#include <functional>
#include <string>

#include "nt/nt_sid.h"

namespace nt_test
{

// Runs body in a forked child (for answers a process computes only once);
// returns the child's exit status, or 128 + signal when a signal ended it.
int run_in_child(const std::function<int()> &body);

// A SID's text form, or "<invalid>".
inline std::string text_of(const void *sid)
{
    char buf[NT_SID_TEXT_BYTES];
    return nt_sid_to_str(sid, buf, sizeof buf) ? std::string(buf) : std::string("<invalid>");
}

} // namespace nt_test

#endif
