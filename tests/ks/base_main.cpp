// Entry of the ks base tests. Death tests re-execute the test binary
// ("threadsafe" style), so each runs in a fresh process in which the message
// layer has not yet read its settings and the framework has no threads.
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}

// Exhaustion tests ask for impossible sizes: under AddressSanitizer the
// allocator must then return null as the C library does.
#if defined(__SANITIZE_ADDRESS__)
#define KS_BASE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KS_BASE_ASAN 1
#endif
#endif
#ifdef KS_BASE_ASAN
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

// Under ThreadSanitizer likewise; and a forked child of a threaded test
// may start the framework's threads.
#if defined(__SANITIZE_THREAD__)
#define KS_BASE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KS_BASE_TSAN 1
#endif
#endif
#ifdef KS_BASE_TSAN
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1 die_after_fork=0"; }
#endif
