// tarn_agent as a process whose view root, cleartext cache directory and log
// are replaced by links to outside places: the log's entries never reach the
// outside file, a fetch into a linked cache directory is refused, and after
// the root was replaced Checkout, Hijack and Checkin change nothing outside;
// cached rules that are a link are not read; a storage sharing its files
// with a copy made of hard links does not start until the copy is gone.
#include "agent_model_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "clientops_fixture.h"

namespace {

namespace fs = std::filesystem;

const char kTxId[] = "57";
const char kOutsideBytes[] = "OUTSIDE bytes, never the agent's\n";

class StorageLinks : public clientops_test::AgentWithClient {
protected:
    std::string tag() const { return alpha().tag; }
    std::string outside() const { return path("outside"); }
};

TEST_F(StorageLinks, NothingOutsideChangesThroughTheRootTheCacheOrTheLog)
{
    add_server_files();
    start();
    ASSERT_FALSE(HasFatalFailure());
    // The log replaced by a link to an outside file: the agent's end (and
    // any failure below) writes entries.
    fs::create_directories(outside() + "/tree" + tag() + "/src");
    korvid_test::write_file(outside() + "/tna.log", kOutsideBytes);
    fs::create_directories(path("stg/log"));
    fs::remove(path("stg/log/tna.log"));
    ASSERT_EQ(::symlink((outside() + "/tna.log").c_str(), path("stg/log/tna.log").c_str()), 0);
    fs::create_directories(in_view(tag() + "/src"));

    // The VOB's cache directory replaced by a link to an outside directory:
    // the fetch of a Checkout is refused.
    char vob[TBS_UUID_DSTR_SIZE];
    tbs_uuid_t replica;
    ASSERT_EQ(tbs_str_to_uuid(alpha().replica.c_str(), &replica), 0);
    tbs_uuid_to_dstr(&replica, vob);
    fs::create_directories(outside() + "/vob");
    fs::create_directories(path("cache/.c"));
    fs::remove_all(path("cache/.c/") + vob);
    ASSERT_EQ(::symlink((outside() + "/vob").c_str(), (path("cache/.c/") + vob).c_str()), 0);
    const auto before = clientops_test::tree_state(outside());
    std::string p = tag() + "/src/added00.c";
    std::string co = remote_.checkout(p);
    ASSERT_FALSE(co.empty());
    korvid_sim::ClientReply r = request(korvid_sim::client_checkout_xml(kTxId, p, alpha().replica, co));
    EXPECT_NE(r.status(), 0) << r.message;
    EXPECT_EQ(clientops_test::tree_state(outside()), before);
    ASSERT_EQ(::unlink((path("cache/.c/") + vob).c_str()), 0);

    // The view root moved aside and a link to an outside tree put in its
    // place: Checkout, Hijack and Checkin refused, naming the root.
    p = tag() + "/src/added01.c";
    co = remote_.checkout(p);
    ASSERT_FALSE(co.empty());
    ASSERT_EQ(request(korvid_sim::client_checkout_xml(kTxId, p, alpha().replica, co)).status(), 0);
    korvid_test::write_file(in_view(p), "checked in\n");
    const std::string ci = remote_.checkin(p, "checked in\n");
    ASSERT_FALSE(ci.empty());
    korvid_test::write_file(outside() + "/tree" + p, kOutsideBytes);
    const std::string root = in_view("");
    fs::rename(root, path("moved"));
    ASSERT_EQ(::symlink((outside() + "/tree").c_str(), root.c_str()), 0);
    const auto outside_before = clientops_test::tree_state(outside());
    co = remote_.checkout(tag() + "/src/added02.c");
    ASSERT_FALSE(co.empty());
    const std::string requests[] = {
        korvid_sim::client_checkout_xml(kTxId, tag() + "/src/added02.c", alpha().replica, co),
        korvid_sim::client_hijack_xml(kTxId, tag() + "/src/added03.c"),
        korvid_sim::client_checkin_xml(kTxId, p, alpha().replica, ci),
    };
    for (const std::string &xml : requests) {
        r = request(xml);
        EXPECT_EQ(r.status(), 20001) << r.message;
        EXPECT_NE(r.message.find("(\"" + root + "\")"), std::string::npos) << r.message;
    }
    EXPECT_EQ(clientops_test::tree_state(outside()), outside_before);
    EXPECT_EQ(clientops_test::files_holding(path("cache"), kOutsideBytes), "");

    client_.reset();
    ASSERT_EQ(agent_->signal(SIGTERM), 0);
    EXPECT_EQ(agent_->wait(), 0) << agent_->err();
    agent_.reset();
    EXPECT_EQ(korvid_test::read_file(outside() + "/tna.log"), kOutsideBytes);
}

// The view's rules files are read only as its own files: offline, a link
// or a second name put at ".config_spec" gives no rules of the file it
// names; the read is refused, and the reply says which file and why.
TEST_F(StorageLinks, TheCachedRulesAreNeverReadThroughALink)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(request(korvid_sim::client_getconfigspec_xml(kTxId)).status(), 0); // writes the files
    ASSERT_EQ(request(korvid_sim::client_disconnect_xml(kTxId)).status(), 0);
    fs::create_directories(outside());
    const std::string theirs = outside() + "/rules";
    korvid_test::write_file(theirs, "element * /OUTSIDE/LATEST\n");
    const std::string rules = path("stg/.config_spec");
    const std::pair<int (*)(const char *, const char *), const char *> plants[] = {
        {::symlink, "symbolic link"}, {::link, "copy"}};
    for (const auto &plant : plants) {
        ASSERT_EQ(::unlink(rules.c_str()), 0);
        ASSERT_EQ(plant.first(theirs.c_str(), rules.c_str()), 0);
        korvid_sim::ClientReply r = request(korvid_sim::client_getconfigspec_xml(kTxId));
        EXPECT_EQ(r.status(), 20001) << r.message;
        EXPECT_NE(r.message.find("\"" + rules + "\""), std::string::npos) << r.message;
        EXPECT_NE(r.message.find(plant.second), std::string::npos) << r.message;
        EXPECT_EQ(r.child("element-rules").find("OUTSIDE"), std::string::npos)
            << r.child("element-rules");
    }
    EXPECT_EQ(korvid_test::read_file(theirs), "element * /OUTSIDE/LATEST\n");
}

// The storage copied as "cp -al" copies it (directories made anew, every
// file a second name of the storage's, links copied as links), as a backup
// or snapshot tool may: StartView refuses it, and its reply and the view's
// log name a file and the copy; the copy's files are not written. With the
// copy gone the view starts.
TEST_F(StorageLinks, AStorageSharingItsFilesWithACopyStartsOnceTheCopyIsGone)
{
    make_view();
    ASSERT_FALSE(HasFatalFailure());
    const std::string stg = path("stg");
    const std::string copy = path("stg.bak");
    clientops_test::copy_with_hard_links(stg, copy);
    ASSERT_FALSE(HasFatalFailure());
    const std::string copy_log_before = korvid_test::read_file(copy + "/log/tna.log");

    agent_proc::Agent refused(dir_, {stg}, startview_input(), "refused");
    korvid_sim::ClientReply r = agent_proc::first_reply(refused);
    EXPECT_NE(r.status(), 0) << refused.err();
    EXPECT_NE(r.message.find("\"" + stg + "/"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("copy"), std::string::npos) << r.message;
    EXPECT_NE(refused.wait(), 0);
    const std::string log = korvid_test::read_file(stg + "/log/tna.log");
    EXPECT_NE(log.find(r.message.substr(0, r.message.find('\n'))), std::string::npos) << log;
    EXPECT_EQ(korvid_test::read_file(copy + "/log/tna.log"), copy_log_before);

    fs::remove_all(copy);
    agent_ = std::make_unique<agent_proc::Agent>(dir_, std::vector<std::string>{stg}, startview_input(), "agent");
    r = agent_proc::first_reply(*agent_);
    EXPECT_EQ(r.status(), 0) << r.message << agent_->err();
    ASSERT_EQ(agent_->signal(SIGTERM), 0);
    EXPECT_EQ(agent_->wait(), 0) << agent_->err();
}

} // namespace
