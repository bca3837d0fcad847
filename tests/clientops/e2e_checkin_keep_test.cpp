// tarn_agent as a process while an editor saves the view's file (a new
// file renamed over the name) at a random instant during each Checkin of
// it: the saved bytes are never lost. They are at the path afterwards, or,
// when the save landed before the agent looked at the file, they are what
// the agent adopted into the cache as the new version.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "clientops_fixture.h"

namespace
{

using korvid_sim::ClientReply;

const char kTxId[] = "57";

class CheckinKeep : public clientops_test::AgentWithClient
{
};

TEST_F(CheckinKeep, ASaveDuringACheckinIsNeverLost)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string p = alpha().tag + "/src/main.c";
    const std::string full = in_view(p);
    std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
    std::uniform_int_distribution<int> delay_us(0, 40000);
    int kept = 0;
    int rounds = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (; rounds < 30 && std::chrono::steady_clock::now() < until; ++rounds) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        const std::string co = remote_.checkout(p);
        ASSERT_FALSE(co.empty());
        ASSERT_EQ(request(korvid_sim::client_checkout_xml(kTxId, p, alpha().replica, co)).status(),
                  0);
        const std::string edit = "the edit checked in, round " + std::to_string(rounds) + "\n";
        korvid_test::write_file(full, edit);
        const std::string v = remote_.checkin(p, edit);
        ASSERT_FALSE(v.empty());

        const std::string saved =
            "a save during the check-in, round " + std::to_string(rounds) + "\n";
        const int wait_us = delay_us(random);
        std::thread editor([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
            korvid_test::write_file(full + ".swp", saved);
            EXPECT_EQ(::rename((full + ".swp").c_str(), full.c_str()), 0);
        });
        const ClientReply reply =
            request(korvid_sim::client_checkin_xml(kTxId, p, alpha().replica, v));
        editor.join();

        struct stat st;
        const bool at_path =
            ::lstat(full.c_str(), &st) == 0 && korvid_test::read_file(full) == saved;
        const bool adopted = !clientops_test::files_holding(path("cache"), saved).empty();
        EXPECT_TRUE(at_path || adopted)
            << "the save " << wait_us << " us after the request is lost; " << reply.status() << " "
            << reply.message;
        if (reply.status() != 0) {
            EXPECT_EQ(reply.status(), 20001) << reply.message;
            EXPECT_NE(reply.message.find("changed during the check-in"), std::string::npos)
                << reply.message;
            EXPECT_TRUE(at_path);
            kept++;
        }
        // The next round begins with no file of the user's at the path.
        ::unlink(full.c_str());
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_GT(rounds, 5);
    // How many saves landed while the check-in ran (it said so), for the
    // record: the timing is the machine's.
    RecordProperty("rounds", rounds);
    RecordProperty("kept", kept);
}

} // namespace
