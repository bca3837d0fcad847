// Shared pieces of the lyra tests: a sandbox with a running driver
// simulator, and capture of the library's printed messages.
#ifndef KORVID_TESTS_LYRA_UTIL_H
#define KORVID_TESTS_LYRA_UTIL_H

#include "ks/imsg.h"
#include "sim/lyra_sim.h"
#include "support/test_support.h"

#include <mutex>
#include <string>

namespace lyra_test {

// Collects every message the library prints while it lives.
class Capture {
public:
    Capture()
    {
        imsg_get_redirect_procs(IMSG_NKINDS, saved_, &saved_arg_);
        imsg_append_proc_t procs[IMSG_NKINDS];
        for (auto &p : procs)
            p = &Capture::append;
        imsg_set_redirect_procs(procs, IMSG_NKINDS, this);
    }
    ~Capture() { imsg_set_redirect_procs(saved_, IMSG_NKINDS, saved_arg_); }
    std::string text()
    {
        std::lock_guard<std::mutex> g(mu_);
        return text_;
    }
    int count(const std::string &needle)
    {
        std::string t = text();
        int n = 0;
        for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1))
            ++n;
        return n;
    }

private:
    static void append(void *arg, const char *text)
    {
        auto *self = static_cast<Capture *>(arg);
        std::lock_guard<std::mutex> g(self->mu_);
        self->text_ += text;
    }
    imsg_append_proc_t saved_[IMSG_NKINDS];
    void *saved_arg_ = nullptr;
    std::mutex mu_;
    std::string text_;
};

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
