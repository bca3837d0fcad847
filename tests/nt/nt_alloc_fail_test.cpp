// Allocation failures inside the registry layer are reported, never taken
// for success. The process's operator new fails on demand here.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <new>

#include "nt/nt.h"
#include "support/test_support.h"

namespace
{
thread_local bool t_fail_new = false;
}

void *operator new(std::size_t size)
{
    if (t_fail_new)
        throw std::bad_alloc();
    if (void *p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// The pair is malloc/free by design; GCC cannot see that new is ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *p) noexcept
{
    free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void operator delete(void *p, std::size_t) noexcept
{
    operator delete(p);
}

namespace
{

class NtAllocFailTest : public korvid_test::SandboxTest
{
};

TEST_F(NtAllocFailTest, RegistryCallsReportMemoryShortage)
{
    const char v[] = "1";
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE, "A\\B", "v", v, 2, REG_SZ, nullptr), 0);
    t_fail_new = true;
    const LONG del = ntregy_del_key(HKEY_LOCAL_MACHINE, "A\\B");
    const LONG set = ntregy_set_param(NTREGY_ProductHome, "/p", nullptr);
    t_fail_new = false;
    EXPECT_EQ(del, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(set, ERROR_NOT_ENOUGH_MEMORY);
    // Nothing was deleted; with memory back the key goes.
    char buf[4];
    EXPECT_EQ(ntregy_get_value(HKEY_LOCAL_MACHINE, "A\\B", "v", buf, sizeof(buf), nullptr), 0);
    EXPECT_EQ(ntregy_del_key(HKEY_LOCAL_MACHINE, "A\\B"), 0);
}

} // namespace
