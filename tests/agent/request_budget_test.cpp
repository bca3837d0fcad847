// The request-text budget shared by all clients: reservations within the
// bound, waiters served in the order they came and each for a bounded time,
// the end of shutdown, and work items that give their room back only once
// deleted.
#include "odfs/tarn_agent/TNAgent_Held_Request.h"
#include "odfs/tarn_agent/TNAgent_Request_Budget.h"
#include "odfs/tarn_agent/TNAgent_Status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

TEST(RequestBudget, ReservesWithinTheBoundAndRefusesPastItAfterTheWait)
{
    TNAgent_Request_Budget budget(100);
    EXPECT_EQ(budget.reserve(60, 0), 0);
    EXPECT_EQ(budget.reserve(40, 0), 0);
    EXPECT_EQ(budget.held(), 100u);
    // Full: a waiter gets no room within its wait.
    auto t0 = Clock::now();
    EXPECT_EQ(budget.reserve(1, 200), TNA_E_WAIT_TIMEOUT);
    EXPECT_GE(ms_since(t0), 190);
    // More than the whole bound is refused at once, whatever the wait.
    budget.release(100);
    t0 = Clock::now();
    EXPECT_EQ(budget.reserve(101, 5000), TNA_E_WAIT_TIMEOUT);
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_EQ(budget.held(), 0u);
    // A release beyond what is held leaves nothing held, not a wrapped count.
    budget.release(5);
    EXPECT_EQ(budget.held(), 0u);
}

TEST(RequestBudget, WaitersGetRoomAsItIsReleasedFirstComeFirstServed)
{
    TNAgent_Request_Budget budget(100);
    ASSERT_EQ(budget.reserve(100, 0), 0);
    std::atomic<int> served{0};
    auto waiter = [&](size_t bytes) {
        if (budget.reserve(bytes, 10000) == 0)
            ++served;
    };
    // A large waiter first, then a small one: the small one does not pass
    // it, though the first release would hold it.
    std::thread big(waiter, 80);
    while (budget.waiters() != 1u)
        std::this_thread::yield();
    std::thread small(waiter, 10);
    while (budget.waiters() != 2u)
        std::this_thread::yield();
    budget.release(30);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(served.load(), 0);
    EXPECT_EQ(budget.held(), 70u);
    EXPECT_EQ(budget.waiters(), 2u);
    // Room for both: each is served.
    budget.release(70);
    big.join();
    small.join();
    EXPECT_EQ(served.load(), 2);
    EXPECT_EQ(budget.held(), 90u);
    EXPECT_EQ(budget.waiters(), 0u);
}

TEST(RequestBudget, ShutdownEndsEveryWaitAndLaterReservations)
{
    TNAgent_Request_Budget budget(10);
    ASSERT_EQ(budget.reserve(10, 0), 0);
    std::atomic<int> ended{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (budget.reserve(5, 60000) == TNA_E_WAIT_SHUTDOWN)
                ++ended;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = Clock::now();
    budget.close();
    for (auto &t : waiters)
        t.join();
    EXPECT_LT(ms_since(t0), 5000);
    EXPECT_EQ(ended.load(), 4);
    budget.release(10);
    EXPECT_EQ(budget.reserve(1, 0), TNA_E_WAIT_SHUTDOWN);
}

// A work item that counts its runs and its deletion.
class Item : public TNAgent_Request {
public:
    Item(int *deleted, const TNAgent_Request_Budget *budget, size_t *held_at_delete)
        : TNAgent_Request(TNA_PRIORITY_FOREGROUND), deleted_(deleted), budget_(budget), held_(held_at_delete)
    {
    }
    ~Item() override
    {
        ++*deleted_;
        *held_ = const_cast<TNAgent_Request_Budget *>(budget_)->held();
    }
    int handle_request() override { return ++runs; }
    void cancel_request() override { ++cancels; }
    bool is_equivalent(const TNAgent_Request *) const override { return false; }
    const char *name() const override { return "item"; }
    int runs = 0, cancels = 0;

private:
    int *deleted_;
    const TNAgent_Request_Budget *budget_;
    size_t *held_;
};

TEST(RequestBudget, AHeldWorkItemRunsItsItemAndGivesTheRoomBackWhenDeleted)
{
    TNAgent_Request_Budget budget(100);
    ASSERT_EQ(budget.reserve(70, 0), 0);
    int deleted = 0;
    size_t held_at_delete = 0;
    Item *item = new Item(&deleted, &budget, &held_at_delete);
    TNAgent_Request *held = new TNAgent_Held_Request(item, &budget, 70);
    EXPECT_TRUE(held->is_foreground());
    EXPECT_STREQ(held->name(), "item");
    EXPECT_EQ(held->handle_request(), 1);
    held->cancel_request();
    EXPECT_EQ(item->cancels, 1);
    EXPECT_EQ(budget.held(), 70u);
    delete held;
    EXPECT_EQ(deleted, 1);
    // The item (and its text) went first, then the room.
    EXPECT_EQ(held_at_delete, 70u);
    EXPECT_EQ(budget.held(), 0u);
}

} // namespace
