// tarn_agent as a process whose view storage is copied with hard links
// while it serves the view, or whose metadata file's temporary name is
// taken at the start: the copy's files keep their bytes through the
// requests that write the storage and the agent's end, and a refused start
// names the file and why in the reply and in tna.log.
#include "agent_model_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "clientops_fixture.h"

namespace {

namespace fs = std::filesystem;

const char kTxId[] = "61";
// How a refusal for a file the copy shares begins its reason.
const char kSecondName[] = "\" has a second name (a hard link): the view storage must not share its files with a copy";

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

class E2eStorageCopyAttack : public clientops_test::AgentWithClient {
protected:
};

// A backup made with "cp -al" while the view is served: SetConfigSpec (the
// rules files, the mounted list, the database), MountVob, GetConfigSpec and
// the agent's end write the storage, never the copy.
TEST_F(E2eStorageCopyAttack, ACopyMadeWhileTheViewIsServedKeepsItsBytes)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string copy = path("stg.bak");
    clientops_test::copy_with_hard_links(path("stg"), copy);
    ASSERT_FALSE(HasFatalFailure());
    // Writes are refused once the agent has seen the copy (within a tenth of a second).
    std::this_thread::sleep_for(std::chrono::milliseconds(clientops_test::kCopySeenMs));
    const auto before = clientops_test::tree_state(copy);

    korvid_sim::ClientConfigSpecFields f;
    f.element_rules = clientops_test::kElemRules;
    f.load_rules = "load /alpha/src\n";
    // Each request either does its work or is refused saying why: the
    // storage shares its files with a copy.
    const std::string requests[] = {
        korvid_sim::client_setconfigspec_xml(kTxId, f),
        korvid_sim::client_mountvob_xml(kTxId, "/beta", "false"),
        korvid_sim::client_getconfigspec_xml(kTxId),
    };
    int refused = 0;
    for (const std::string &xml : requests) {
        korvid_sim::ClientReply r = request(xml);
        SCOPED_TRACE(r.root);
        if (r.status() != 0) {
            ++refused;
            EXPECT_NE(r.message.find(kSecondName), std::string::npos)
                << "status " << r.status() << ": " << r.message << "\nstderr: " << agent_->err();
        }
        ASSERT_TRUE(update_over(*client_, kSetUpWaitMs));
    }
    // SetConfigSpec writes the database.
    EXPECT_GT(refused, 0);
    client_.reset();
    ASSERT_EQ(agent_->signal(SIGTERM), 0);
    EXPECT_EQ(agent_->wait(), 0) << agent_->err();
    agent_.reset();

    const auto after = clientops_test::tree_state(copy);
    for (const auto &[name, state] : after) {
        auto was = before.find(name);
        EXPECT_TRUE(was != before.end() && was->second == state) << "the copy's " << name << " changed";
    }
}

// While the copy shares the database's files, every request that would
// write the database is refused naming the file, the log says it once
// however many are refused, and reads go on. Once the copy is removed, the
// same request does its work without a restart.
TEST_F(E2eStorageCopyAttack, RequestsRefusedWhileACopySharesTheStorageWorkOnceItIsRemoved)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string stg = path("stg");
    const std::string copy = path("stg.bak");
    clientops_test::copy_with_hard_links(stg, copy);
    ASSERT_FALSE(HasFatalFailure());
    // Writes are refused once the agent has seen the copy (within a tenth of a second).
    std::this_thread::sleep_for(std::chrono::milliseconds(clientops_test::kCopySeenMs));

    korvid_sim::ClientConfigSpecFields f;
    f.element_rules = clientops_test::kElemRules;
    f.load_rules = "load /alpha/src\n";
    const std::string set = korvid_sim::client_setconfigspec_xml(kTxId, f);
    for (int k = 0; k < 3; ++k) {
        korvid_sim::ClientReply r = request(set);
        EXPECT_NE(r.status(), 0);
        EXPECT_NE(r.message.find("\"" + stg + "/"), std::string::npos) << r.message;
        EXPECT_NE(r.message.find(kSecondName), std::string::npos) << r.message;
        ASSERT_TRUE(update_over(*client_, kSetUpWaitMs));
    }
    korvid_sim::ClientReply r = request(korvid_sim::client_getconfigspec_xml(kTxId));
    EXPECT_EQ(r.status(), 0) << r.message;
    const std::string log = korvid_test::read_file(stg + "/log/tna.log");
    EXPECT_EQ(count_of(log, kSecondName), 1u) << "log: [" << log << "]";

    fs::remove_all(copy);
    r = request(set);
    EXPECT_EQ(r.status(), 0) << r.message;
    ASSERT_TRUE(update_over(*client_, kSetUpWaitMs));
    r = request(korvid_sim::client_getconfigspec_xml(kTxId));
    EXPECT_EQ(r.status(), 0) << r.message;
    EXPECT_NE(r.child("load-rules").find("load /alpha/src\n"), std::string::npos) << r.child("load-rules");
}

// The metadata file is rewritten at each start through a temporary name: a
// directory a user left at that name does not stop the start and stays as
// it was. With every temporary name taken, the start is refused, and the
// reply and tna.log say which file and why. Freed, the view starts.
TEST_F(E2eStorageCopyAttack, AStartIsNotStoppedByTheMetadataFilesTemporaryName)
{
    make_view();
    ASSERT_FALSE(HasFatalFailure());
    const std::string stg = path("stg");
    const std::string tmp = stg + "/.tarn.tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    korvid_test::write_file(tmp + "/theirs", "a user's leftover\n");
    {
        agent_proc::Agent started(dir_, {stg}, startview_input(), "started");
        korvid_sim::ClientReply r = agent_proc::first_reply(started);
        EXPECT_EQ(r.status(), 0) << r.message << started.err();
        ASSERT_EQ(started.signal(SIGTERM), 0);
        EXPECT_EQ(started.wait(), 0) << started.err();
    }
    EXPECT_EQ(korvid_test::read_file(tmp + "/theirs"), "a user's leftover\n");

    for (int k = 1; k < 16; ++k)
        ASSERT_EQ(::mkdir((tmp + "." + std::to_string(k)).c_str(), 0700), 0);
    agent_proc::Agent refused(dir_, {stg}, startview_input(), "refused");
    korvid_sim::ClientReply r = agent_proc::first_reply(refused);
    EXPECT_NE(r.status(), 0) << refused.err();
    EXPECT_NE(r.message.find("\"" + stg + "/.tarn\""), std::string::npos) << "message: [" << r.message << "]";
    EXPECT_NE(refused.wait(), 0);
    const std::string log = korvid_test::read_file(stg + "/log/tna.log");
    EXPECT_NE(log.find("\"" + stg + "/.tarn\""), std::string::npos) << "log: [" << log << "]";

    for (int k = 1; k < 16; ++k)
        ASSERT_EQ(::rmdir((tmp + "." + std::to_string(k)).c_str()), 0);
    agent_ = std::make_unique<agent_proc::Agent>(dir_, std::vector<std::string>{stg}, startview_input(), "agent");
    r = agent_proc::first_reply(*agent_);
    EXPECT_EQ(r.status(), 0) << r.message << agent_->err();
    ASSERT_EQ(agent_->signal(SIGTERM), 0);
    EXPECT_EQ(agent_->wait(), 0) << agent_->err();
}

} // namespace
