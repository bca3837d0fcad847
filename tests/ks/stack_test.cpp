// Pointer stacks in a storage area and on the heap.
#include <gtest/gtest.h>

#include <stdint.h>

#include "ks/stack.h"
#include "ks/stg.h"

namespace {

void *item(uintptr_t n) { return reinterpret_cast<void *>(n); }

// Pushes n items, pops them back in reverse order, then finds it empty.
void round_trip(ks_stack_t *st, uintptr_t n)
{
    for (uintptr_t i = 1; i <= n; ++i)
        ASSERT_EQ(stack_push(st, item(i)), 0);
    for (uintptr_t i = n; i >= 1; --i) {
        void *got = nullptr;
        ASSERT_EQ(stack_pop(st, &got), 0);
        ASSERT_EQ(got, item(i));
    }
    void *untouched = item(77);
    EXPECT_EQ(stack_pop(st, &untouched), 1);
    EXPECT_EQ(untouched, item(77));
}

} // namespace

TEST(Stack, LifoAcrossSegmentsInAnArea)
{
    stg_area_t area = stg_create_area(256);
    ASSERT_NE(area, STG_AREA_NULL);
    ks_stack_t *st = stack_create(area, 8);
    ASSERT_NE(st, nullptr);
    void *got = nullptr;
    EXPECT_EQ(stack_pop(st, &got), 1); // empty from the start
    // Far past the first segment, twice: the second round reuses segments.
    round_trip(st, 1000);
    round_trip(st, 1000);
    // Pushes and pops that see-saw at a segment's edge keep their order.
    for (uintptr_t i = 1; i <= 8; ++i)
        ASSERT_EQ(stack_push(st, item(i)), 0);
    for (int k = 0; k < 5; ++k) {
        ASSERT_EQ(stack_push(st, item(100 + k)), 0);
        ASSERT_EQ(stack_push(st, item(200 + k)), 0);
        ASSERT_EQ(stack_pop(st, &got), 0);
        EXPECT_EQ(got, item(200 + k));
        ASSERT_EQ(stack_pop(st, &got), 0);
        EXPECT_EQ(got, item(100 + k));
    }
    for (uintptr_t i = 8; i >= 1; --i) {
        ASSERT_EQ(stack_pop(st, &got), 0);
        EXPECT_EQ(got, item(i));
    }
    EXPECT_EQ(stack_pop(st, &got), 1);
    stack_destroy(st);
    stg_delete_area(&area);
}

TEST(Stack, HeapStackFreesItsBlocks)
{
    // Run under the sanitizers, a leaked segment shows here.
    ks_stack_t *st = stack_create(STG_AREA_HEAP, 1);
    ASSERT_NE(st, nullptr);
    round_trip(st, 300);
    for (uintptr_t i = 1; i <= 40; ++i)
        ASSERT_EQ(stack_push(st, item(i)), 0);
    stack_destroy(st);
    stack_destroy(nullptr);
    EXPECT_EQ(stack_create(STG_AREA_NULL, 8), nullptr);
}
