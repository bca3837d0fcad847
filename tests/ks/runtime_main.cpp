// Entry of the ks runtime tests. The process framework is started first, so
// the main thread is the attached one that runs the loop (the full start-up,
// ks_system_init, makes the account caches and is tested in a sandbox).
// Death tests re-execute the binary ("threadsafe" style) and start here.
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
#define KS_RUNTIME_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KS_RUNTIME_TSAN 1
#endif
#endif
#ifdef KS_RUNTIME_TSAN
extern "C" const char *__tsan_default_options() { return "die_after_fork=0"; }
#endif
