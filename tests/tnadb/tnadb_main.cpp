// Entry of the view database tests: the process framework is started first
// (exit hooks, assertions); death tests re-execute the binary.
#include <gtest/gtest.h>

#include "ks/pfm.h"

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pfm_init();
    return RUN_ALL_TESTS();
}

#if defined(__SANITIZE_THREAD__)
#define TNADB_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TNADB_TSAN 1
#endif
#endif
#ifdef TNADB_TSAN
extern "C" const char *__tsan_default_options() { return "die_after_fork=0"; }
#endif
