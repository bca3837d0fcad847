// Per-thread results and once-only set-up of the text modules under
// concurrent use: each thread's results stay its own.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ks/date.h"
#include "ks/imsg_fmt.h"
#include "ks/strutl.h"
#include "support/test_support.h"

namespace {

// Each of the four threads works on its own day, token text and number range, so a result
// belonging to another thread compares unequal. Mismatches are counted in an atomic and asserted
// after the joins.
TEST(TextThreads, PerThreadResultsDoNotMix)
{
    // The zone is set before any thread starts, because changing the environment races with
    // threads that read it. UTC keeps local dates equal to the gmtime_r ones.
    setenv("TZ", "UTC0", 1);
    tzset();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &failures] {
            const date_time_t when = 86400LL * (10000 + t); // a different day per thread
            char want_date[16];
            time_t w = (time_t)when;
            struct tm tm;
            gmtime_r(&w, &tm);
            strftime(want_date, sizeof want_date, "%Y-%m-%d", &tm);
            std::string tok_text = "t" + std::to_string(t) + ",x,y";
            for (int i = 0; i < 500; i++) {
                const char *d = date_fmt_token_date(when, DATE_STYLE_ISO);
                std::vector<char> text(tok_text.begin(), tok_text.end());
                text.push_back('\0');
                const char *first = strutl_tokenize(text.data(), ",");
                const char *digits = strutl_u32tostr((uint32_t)(t * 1000 + i), 10, -1);
                date_time_t parsed = 0;
                char buf[64];
                int r = imsg_snprintf(buf, sizeof buf, "%s/%d", -1, "v", t);
                // The earlier results are compared only after the later calls, so they must
                // survive those too. "v/0" to "v/3" are three characters, hence r is 3.
                if (!d || strcmp(d, want_date) != 0 || strcmp(first, ("t" + std::to_string(t)).c_str()) != 0 ||
                    strcmp(digits, std::to_string(t * 1000 + i).c_str()) != 0 ||
                    date_str_to_time("15-mar-24", &parsed) != 0 || r != 3)
                    failures++;
                // Null continues in this thread's text: after "t0" comes "x".
                if (strcmp(strutl_tokenize(nullptr, ","), "x") != 0)
                    failures++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    unsetenv("TZ");
    tzset();
}

} // namespace
