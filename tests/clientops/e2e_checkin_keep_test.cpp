// tarn_agent as a process while an editor saves the view's file (a new
// file renamed over the name) at a random instant during each Checkin of
// it, a save of the very length of the edit the client tool checked in or
// of another: the saved bytes are never lost, and never cached as the new
// version. They are at the path afterwards, whether the save landed before
// the agent looked at the file, while the agent fetched the version or
// removed the file, or after.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"

namespace
{

using korvid_sim::ClientReply;
using Clock = std::chrono::steady_clock;

const char kTxId[] = "57";

class CheckinKeep : public clientops_test::AgentWithClient
{
  protected:
    // One round on the view file p (at full): checked out, the edit written
    // and checked in at the server, then the Checkin request, during which
    // save (when not empty) is saved over the file wait_us after the
    // request starts. The reply, and how long the request took.
    ClientReply checkin_round(const std::string &p, const std::string &full, const std::string &edit,
                              const std::string &save, int wait_us, Clock::duration *took)
    {
        const std::string co = remote_.checkout(p);
        EXPECT_FALSE(co.empty());
        EXPECT_EQ(request(korvid_sim::client_checkout_xml(kTxId, p, alpha().replica, co)).status(), 0);
        korvid_test::write_file(full, edit);
        const std::string v = remote_.checkin(p, edit);
        EXPECT_FALSE(v.empty());
        const std::string xml = korvid_sim::client_checkin_xml(kTxId, p, alpha().replica, v);

        const Clock::time_point start = Clock::now();
        std::thread editor;
        if (!save.empty())
            editor = std::thread([&] {
                std::this_thread::sleep_until(start + std::chrono::microseconds(wait_us));
                korvid_test::write_file(full + ".swp", save);
                EXPECT_EQ(::rename((full + ".swp").c_str(), full.c_str()), 0);
            });
        const ClientReply reply = request(xml);
        *took = Clock::now() - start;
        if (editor.joinable())
            editor.join();
        return reply;
    }
};

TEST_F(CheckinKeep, ASaveDuringACheckinIsNeverLost)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string p = alpha().tag + "/src/main.c";
    const std::string full = in_view(p);
    auto edit_of = [](int round) { return "the edit checked in, round " + std::to_string(round) + "\n"; };

    // How long a Checkin takes here, with nobody writing: the saves below
    // land at instants drawn within it. The median of a few.
    std::vector<Clock::duration> took(5);
    for (size_t i = 0; i < took.size(); ++i) {
        const ClientReply reply = checkin_round(p, full, edit_of(-1), "", 0, &took[i]);
        ASSERT_EQ(reply.status(), 0) << reply.message;
        ASSERT_NE(::access(full.c_str(), F_OK), 0) << "the checked-in file stays in the view";
        ASSERT_FALSE(HasFatalFailure());
    }
    std::sort(took.begin(), took.end());
    const int span_us = std::max<int>(
        1, static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took[took.size() / 2]).count()));
    RecordProperty("checkin_us", span_us);

    std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
    std::uniform_int_distribution<int> delay_us(0, span_us);
    int kept = 0;
    int rounds = 0;
    const auto until = Clock::now() + std::chrono::seconds(3);
    for (; rounds < 60 && Clock::now() < until; ++rounds) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        const std::string edit = edit_of(rounds);
        // Every other save is of the edit's very length: only its bytes
        // tell it from the version.
        std::string saved = "a save during the check-in, round " + std::to_string(rounds) + "\n";
        if (rounds % 2 == 0) {
            saved = edit;
            std::transform(saved.begin(), saved.end(), saved.begin(), [](char c) { return c == 'e' ? 'E' : c; });
            ASSERT_EQ(saved.size(), edit.size());
        } else {
            ASSERT_NE(saved.size(), edit.size());
        }
        ASSERT_NE(saved, edit);
        const int wait_us = delay_us(random);
        Clock::duration this_took;
        const ClientReply reply = checkin_round(p, full, edit, saved, wait_us, &this_took);
        ASSERT_FALSE(HasFatalFailure());

        struct stat st;
        EXPECT_TRUE(::lstat(full.c_str(), &st) == 0 && korvid_test::read_file(full) == saved)
            << "the save " << wait_us << " us after the request is not at the path; " << reply.status() << " "
            << reply.message;
        EXPECT_EQ(clientops_test::files_holding(path("cache"), saved), "")
            << "the save " << wait_us << " us after the request is cached as the version";
        if (reply.status() != 0) {
            // Landed before the removal's last look: not the version's
            // bytes, or not the file the check-in looked at.
            EXPECT_EQ(reply.status(), 20001) << reply.message;
            EXPECT_NE(reply.message.find("changed during the check-in"), std::string::npos) << reply.message;
            kept++;
        }
        // The next round begins with no file of the user's at the path.
        ::unlink(full.c_str());
    }
    EXPECT_GT(rounds, 5);
    // Saves met Checkins in this run: without that the run proves nothing.
    EXPECT_GT(kept, 0) << "of " << rounds << " saves within " << span_us << " us of the request";
    RecordProperty("rounds", rounds);
    RecordProperty("kept", kept);
}

} // namespace
