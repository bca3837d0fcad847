// Helpers of the tests of the remote commands: every reply is also read
// with its body split in two at every offset.
#ifndef KORVID_TESTS_REMOTE_CLIENT_RCLIENT2_TEST_UTIL_H
#define KORVID_TESTS_REMOTE_CLIENT_RCLIENT2_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "remote_client/rclient_test_util.h"
#include "tbs/tbs_uuid.h"

namespace rclient_test {

// Runs check once unsplit (cut 0), then once for each split of the reply's
// body; the simulator writes the two blocks with a pause between.
template <class Fn>
void for_every_split(korvid_sim::RemoteSim &sim, const korvid_sim::RemoteReply &reply, Fn check)
{
    size_t size = korvid_sim::remote_sim_body_size(reply);
    for (size_t cut = 0; cut < size; cut++) {
        korvid_sim::RemoteFaults faults;
        if (cut > 0)
            faults.split_at = static_cast<long>(cut);
        sim.set_faults(faults);
        SCOPED_TRACE("split at " + std::to_string(cut));
        check();
        if (::testing::Test::HasFailure())
            break;
    }
    sim.set_faults(korvid_sim::RemoteFaults());
}

// The view the simulated server's replies speak of.
inline constexpr char view_text[] = "11111111.22223333.4444.55:66:77:88:99:aa";

inline tbs_uuid_t uuid(const char *text)
{
    tbs_uuid_t u;
    EXPECT_EQ(tbs_str_to_uuid(text, &u), 0);
    return u;
}

inline bool file_exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace rclient_test

#endif
