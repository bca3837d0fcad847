// Several threads calling through the one session at once: the handle pool,
// the cookie values and a re-login that one thread's refusal starts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ks/qvthread.h"
#include "remote_client/rclient_test_util.h"

using rclient_test::PingCmd;

namespace {

class Threads : public rclient_test::RemoteTest {};

TEST_F(Threads, ConcurrentCallsShareThePoolAndSurviveAForgottenSession)
{
    // The thread layer is set up before any thread starts, as the agent's
    // start-up does; its first set-up is not meant to race with other threads.
    qvthread_init();
    ASSERT_EQ(login(), 0);
    const int threads = 4, calls = 15;
    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&] {
            for (int i = 0; i < calls; i++) {
                PingCmd cmd;
                // Two threads refused at once may each log in again; a call
                // may then be refused once more with a cookie that a second
                // re-login has just replaced, and fails with 30002.
                int rc = cmd.run();
                if (rc != 0 && rc != RCLIENT_AUTH_FAILED)
                    failures++;
                if (rc == 0 && cmd.parts != std::vector<std::string>{"a", "b"})
                    failures++;
                if (done.fetch_add(1) == threads * calls / 2)
                    sim.forget_sessions();
            }
        });
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
    RClient_Session *s = session();
    EXPECT_EQ(s->handles_out(), 0);
    EXPECT_LE(s->pooled_handles(), static_cast<size_t>(threads + 1));
    // The session still works for the next call.
    PingCmd cmd;
    EXPECT_EQ(cmd.run(), 0);
}

} // namespace
