// The view's update slot: one update at a time, the waits on it, and the
// stop request of an end view.
#include "odfs/tarn_agent/TNAgent_View.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(ViewUpdateSlot, OneUpdateAtATimeAndItsWaits)
{
    int a = 0, b = 0;
    unsigned gn = 0;
    TNAgent_View::set_current_gn(5, false);
    ASSERT_EQ(TNAgent_View::update_start(&a, &gn, false), 1);
    EXPECT_EQ(gn, 5u);
    EXPECT_TRUE(TNAgent_View::update_in_progress());
    EXPECT_EQ(TNAgent_View::get_update(), &a);
    EXPECT_EQ(TNAgent_View::update_start(&b, &gn, false), 0);
    TNAgent_View::update_end(&b); // not the owner: nothing changes
    EXPECT_EQ(TNAgent_View::get_update(), &a);

    std::atomic<bool> started{false};
    std::thread waiter([&] {
        unsigned g = 0;
        TNAgent_View::update_start(&b, &g, true);
        started = true;
    });
    std::thread watcher([] { TNAgent_View::wait_for_running_update(); });
    TNAgent_View::set_current_gn(6, true);
    watcher.join();
    EXPECT_FALSE(started.load());
    TNAgent_View::update_end(&a);
    waiter.join();
    EXPECT_TRUE(started.load());
    EXPECT_EQ(TNAgent_View::get_update(), &b);
    TNAgent_View::update_end(&b);
    TNAgent_View::wait_for_finished_update();
    EXPECT_FALSE(TNAgent_View::update_in_progress());

    EXPECT_EQ(TNAgent_View::should_stop_update(), 0);
    TNAgent_View::abort_update();
    EXPECT_EQ(TNAgent_View::should_stop_update(), 1);
}

// An update that began its operation and then committed nothing (the view
// served at its old number again) before the request that queued it looked:
// the request does not wait for the update's end, which may wait long for
// its prefetches.
TEST(ViewUpdateSlot, AnUpdateThatBeganAndKeptTheOldNumberReleasesItsRequest)
{
    int a = 0;
    TNAgent_View::set_current_gn(1, false);
    ASSERT_EQ(TNAgent_View::update_start(&a, nullptr, false), 1);
    TNAgent_View::set_current_gn(13, true);
    EXPECT_TRUE(TNAgent_View::keep_served_gn(1));
    EXPECT_EQ(TNAgent_View::get_current_gn(), 1u);
    auto waited = std::async(std::launch::async, [] { TNAgent_View::wait_for_running_update(); });
    const bool released = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    TNAgent_View::update_end(&a);
    waited.wait();
    EXPECT_TRUE(released) << "the request waited for the update's end";
}

} // namespace
