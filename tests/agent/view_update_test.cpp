// The view's update slot: one update at a time, the waits on it, and the
// stop request of an end view.
#include "odfs/tarn_agent/TNAgent_View.h"

#include <atomic>
#include <chrono>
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

// An update whose number went out and which then committed nothing (the
// view served at its old number again) has begun all the same: the request
// that queued it, looking only now on a loaded machine, answers at once
// rather than waiting for the update's end, which may wait on fetches from
// a stalled server.
TEST(ViewUpdateSlot, AnUpdateThatBeganAndCommittedNothingHoldsNoRequest)
{
    int a = 0;
    unsigned gn = 0;
    TNAgent_View::set_current_gn(5, false);
    ASSERT_EQ(TNAgent_View::update_start(&a, &gn, false), 1);
    TNAgent_View::set_current_gn(6, true);
    EXPECT_TRUE(TNAgent_View::keep_served_gn(5));
    EXPECT_EQ(TNAgent_View::get_current_gn(), 5u);
    std::atomic<bool> answered{false};
    std::thread request([&] {
        TNAgent_View::wait_for_running_update();
        answered = true;
    });
    for (int i = 0; i < 500 && !answered.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(answered.load()) << "the request waits for the update's end";
    TNAgent_View::update_end(&a);
    request.join();
}

} // namespace
