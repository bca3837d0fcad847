// Each thread has its own status-text buffer.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tbs/tbs_status.h"

namespace {

// First shows that a second thread's call leaves the first thread's text intact, then repeats the
// check under load.
TEST(TbsStatusThreads, EachThreadHasItsOwnBuffer)
{
    const char *main_text = tbs_strerror(2001);
    const char *other_text = nullptr;
    std::string other_copy;
    std::thread t([&] {
        other_text = tbs_strerror(2002);
        // The text is copied inside the thread, since its buffer may end with it. After the join,
        // only the address in other_text is used.
        other_copy = other_text;
    });
    t.join();
    EXPECT_NE(main_text, other_text);
    EXPECT_STREQ(main_text, "Unrecognized status \"2001\" (from a newer server?)");
    EXPECT_EQ(other_copy, "Unrecognized status \"2002\" (from a newer server?)");

    // Many threads at once: every text is its own status.
    std::thread pool[8];
    // Each thread writes only its own element, and it is read after that thread has been joined,
    // so no lock is needed.
    bool ok[8] = {};
    for (int i = 0; i < 8; i++)
        pool[i] = std::thread([i, &ok] {
            bool good = true;
            for (int k = 0; k < 200; k++) {
                // The ranges do not overlap: thread 0 uses 3000 to 3199, thread 7 uses 10000 to
                // 10199. A text from another thread would therefore differ.
                int st = 3000 + i * 1000 + k;
                std::string want = "Unrecognized status \"" + std::to_string(st) + "\" (from a newer server?)";
                good = good && want == tbs_strerror(st);
            }
            ok[i] = good;
        });
    for (int i = 0; i < 8; i++) {
        pool[i].join();
        EXPECT_TRUE(ok[i]) << i;
    }
}

} // namespace
