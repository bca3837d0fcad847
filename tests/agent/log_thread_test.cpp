// Log and trace lines written by many threads at once stay whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "agent_test_util.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Util.h"

namespace {

// Eight threads of a thousand lines make the 8000 lines that check_lines demands exactly.
const int n_threads = 8;
const int n_lines = 1000;

class LogThreadTest : public korvid_test::SandboxTest {
protected:
    void TearDown() override
    {
        // The logging switch and the trace state are reached without an object, so what one test
        // sets would carry over into the next in this process.
        TNAgent_Log::set_should_log(false);
        agent_test::reset_trace();
        SandboxTest::TearDown();
    }
};

// Every line ends in "<thread> <line> " and a fixed tail, once each.
void check_lines(const std::string &text, const std::string &tail)
{
    std::vector<std::string> lines = agent_test::lines_of(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(n_threads * n_lines));
    std::vector<int> seen(n_threads * n_lines, 0);
    for (const std::string &l : lines) {
        // The last "::" is the one wanted, since the prefix may hold others while the tail, one
        // letter repeated, holds none.
        size_t sep = l.rfind("::");
        ASSERT_NE(sep, std::string::npos) << l;
        int t = -1, i = -1, used = 0;
        // %n does not count in the result, hence 2. The blank before it skips the space ahead of
        // the tail, so "3 17 zzz" gives used = 5, the offset of the first z.
        ASSERT_EQ(sscanf(l.c_str() + sep + 2, "%d %d %n", &t, &i, &used), 2) << l;
        ASSERT_EQ(l.substr(sep + 2 + used), tail) << l;
        ASSERT_TRUE(t >= 0 && t < n_threads && i >= 0 && i < n_lines) << l;
        seen[t * n_lines + i]++;
    }
    for (int s : seen)
        ASSERT_EQ(s, 1);
}

TEST_F(LogThreadTest, LogLinesFromEightThreadsStayWhole)
{
    std::string view = path("view");
    ASSERT_EQ(mkdir(view.c_str(), 0755), 0);
    TNAgent_Log::set_should_log(true);
    TNAgent_Log log(view);
    const std::string tail(200, 'z');
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while threads run; log and tail are
    // shared by reference and outlive the joins.
    for (int t = 0; t < n_threads; t++)
        threads.emplace_back([&log, &tail, t] {
            for (int i = 0; i < n_lines; i++)
                log.write_log(TNA_LOG_INFO, "%d %d %s\n", t, i, tail.c_str());
        });
    for (std::thread &th : threads)
        th.join();
    check_lines(korvid_test::read_file(view + "/log/tna.log"), tail);
}

TEST_F(LogThreadTest, TraceLinesFromEightThreadsStayWhole)
{
    trace_configure("TNAGENT", 2);
    trace_file_init("", 1);
    const std::string tail(300, 'y');
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; t++)
        threads.emplace_back([&tail, t] {
            // Each thread has its own scope, where the log test shares one object. The exact count
            // in check_lines leaves no room for lines from the scope's own start or end.
            TraceScope ts(TNA_SUBSYS_AGENT, "T", "m");
            for (int i = 0; i < n_lines; i++)
                ts.trace(2, "%d %d %s", t, i, tail.c_str());
        });
    for (std::thread &th : threads)
        th.join();
    // Comes after the joins, when no thread can still be tracing, and before the file is read
    // back.
    trace_close();
    check_lines(korvid_test::read_file(trace_file_path()), tail);
}

TEST(AgentUtilThreads, TimestampsUniqueAcrossEightThreads)
{
    // Sized before the threads start: each pushes only to its own inner vector, so no lock is
    // needed.
    std::vector<std::vector<ks_timeval_t>> stamps(n_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; t++)
        threads.emplace_back([&stamps, t] {
            for (int i = 0; i < 5000; i++) {
                ks_timeval_t tv;
                TNAgent_Util::unique_timestamp(&tv);
                stamps[t].push_back(tv);
            }
        });
    for (std::thread &th : threads)
        th.join();
    std::vector<int64_t> all;
    for (const auto &v : stamps) {
        for (size_t i = 1; i < v.size(); i++)
            ASSERT_TRUE(v[i].tv_sec > v[i - 1].tv_sec ||
                        (v[i].tv_sec == v[i - 1].tv_sec && v[i].tv_usec > v[i - 1].tv_usec));
        // Packs both fields into one number to compare across threads: 3 s and 25 us give 3000025.
        for (const ks_timeval_t &tv : v)
            all.push_back(int64_t(tv.tv_sec) * 1000000 + tv.tv_usec);
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

} // namespace

namespace {

// Workers write the settings while the remote client reads them: every copy
// is one whole set of values, never a mix.
TEST(AgentServerThreads, SettingsCopiesAreConsistent)
{
    std::atomic<bool> mixed{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; w++)
        threads.emplace_back([w] {
            for (int i = 0; i < 5000; i++) {
                TNAgent_Server::Settings s;
                // The writer's number stands at index 4 of both strings, as in "user1" and
                // "pass1", which is what the readers compare.
                s.user = "user" + std::to_string(w) + std::string(40, 'u');
                s.password = "pass" + std::to_string(w) + std::string(40, 'p');
                TNAgent_Server::set_settings(s);
            }
        });
    for (int r = 0; r < 2; r++)
        threads.emplace_back([&mixed] {
            for (int i = 0; i < 5000; i++) {
                TNAgent_Server::Settings s = TNAgent_Server::get_settings();
                // An empty user means that no writer has stored anything yet; "user0" beside
                // "pass1" would be a mix of two sets.
                if (!s.user.empty() && s.user[4] != s.password[4])
                    mixed = true;
                (void)TNAgent_Server::get_server_user();
            }
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_FALSE(mixed);
}

} // namespace
