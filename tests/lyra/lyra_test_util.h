// Shared pieces of the lyra tests: a sandbox with a running driver
// simulator, and capture of the library's printed messages.
#ifndef KORVID_TESTS_LYRA_UTIL_H
#define KORVID_TESTS_LYRA_UTIL_H

#include "ks/base_capture.h"
#include "ks/imsg.h"
#include "sim/lyra_sim.h"
#include "support/test_support.h"

#include <string>

namespace lyra_test {

// Collects every message the library prints while it lives.
using Capture = ks_base_test::Capture;

using korvid_test::count_of;

class SimTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        unsetenv("KORVID_NO_LYRA");
        ASSERT_EQ(sim_.start(), 0);
    }
    void TearDown() override
    {
        sim_.stop();
        SandboxTest::TearDown();
    }
    korvid_sim::LyraSim sim_;
};

// Little-endian words of an expected byte string.
inline void le32(std::string &s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
}

} // namespace lyra_test

#endif
