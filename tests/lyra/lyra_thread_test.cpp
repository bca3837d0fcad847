#include "lyra/lyra_ioctl.h"
#include "lyra_test_util.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

class LyraThreads : public lyra_test::SimTest {};

// Threads open, command and close the same device at once: every command
// arrives, the open count returns to 0.
TEST_F(LyraThreads, ConcurrentCommandsOnOneHandle)
{
    int st;
    lyra_handle_t *h = lyra_view_root_open_type(LYRA_AUVWROOT, &st);
    ASSERT_NE(h, nullptr);
    sim_.clear_commands();
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                int s2, syserr, drv;
                lyra_handle_t *mine = lyra_view_root_open_type(LYRA_AUVWROOT, &s2);
                if (mine != h)
                    continue;
                uint32_t rec[13] = {5, 0, 0, 0, 0, static_cast<uint32_t>(t), 0};
                if (lyra_cmd(h, &syserr, &drv, 5, 0, nullptr, rec, sizeof rec, sizeof rec) == 0)
                    ++ok;
                lyra_view_root_close_type(LYRA_AUVWROOT, mine);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(ok.load(), 240);
    EXPECT_EQ(sim_.commands().size(), 240u);
    int opens, fails;
    lyra_get_counts(LYRA_AUVWROOT, &opens, &fails);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(lyra_view_root_close_type(LYRA_AUVWROOT, h), 0);
}

// Threads failing to open at once: exactly one of them sees the run's first
// failure and prints the message.
TEST_F(LyraThreads, OneMessageWhenThreadsFailTogether)
{
    for (int round = 0; round < 20; ++round) {
        int st;
        lyra_handle_t *h = lyra_view_root_open_sil_type(LYRA_DYVWROOT, &st, 0);
        ASSERT_NE(h, nullptr); // a success starts a new run of failures
        lyra_view_root_close_type(LYRA_DYVWROOT, h);
        ASSERT_EQ(sim_.set_absent(LYRA_DYVWROOT, true), 0);
        lyra_test::Capture cap;
        std::atomic<int> ready{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; ++t)
            ts.emplace_back([&] {
                ++ready;
                while (ready < 8) {
                }
                int s2;
                EXPECT_EQ(lyra_view_root_open_sil_type(LYRA_DYVWROOT, &s2, 0), nullptr);
            });
        for (auto &t : ts)
            t.join();
        ASSERT_EQ(lyra_test::count_of(cap.text(), "The LYRA file system is not installed"), 1) << round;
        ASSERT_EQ(sim_.set_absent(LYRA_DYVWROOT, false), 0);
    }
}

} // namespace
