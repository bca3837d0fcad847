// StartView against a hostile user and disk: the view storage shares files
// with a copy (one made of hard links as "cp -al" makes it, one of a single
// file, one inside the storage itself, one made while the view is served),
// or one of the view's own files (or the temporary name it writes through)
// is a link, a pipe or a directory. Every refusal names the file and why in
// the reply and in tna.log; nothing the agent writes reaches the copy; and
// with the copy gone the view starts, at every start.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"

namespace {

namespace fs = std::filesystem;
using clientops_test::ClientOpsTest;
using clientops_test::Reply;

class StorageCopyAttack : public ClientOpsTest {
protected:
    // The view made by MkView, then let go as an ending agent does.
    void make_storage()
    {
        Reply r = run_op(mkview_xml());
        ASSERT_EQ(r.status(), 0) << last_response();
        let_go();
        TNAgent_Log::set_should_log(true);
    }
    // The view (started or refused) let go as an ending agent does, ready
    // for the next StartView.
    void let_go()
    {
        delete TNAgent_View_Handler::get_instance(storage());
        TNAgent_Config::getInstance()->set_view_storage("");
        ASSERT_NE(TNAgent_View_Handler::get_instance(storage()), nullptr);
    }
    std::string log_path() { return TNAgent_Log::get_instance(storage())->log_path(); }
    std::string log_text() { return korvid_test::read_file(log_path()); }
    std::string stg(const std::string &leaf) const { return storage() + "/" + leaf; }

    // StartView (offline); when refused, the reply and what the log gained
    // must name a file beneath named_prefix in quotes, with a reason.
    Reply start_and_check_refusal(const std::string &named_prefix)
    {
        const std::string before = log_text();
        Reply r = run_op(startview_xml(false));
        if (r.status() != 0) {
            const std::string quoted = "\"" + named_prefix;
            EXPECT_NE(r.message.find(quoted), std::string::npos)
                << "status " << r.status() << ", message: [" << r.message << "]";
            const std::string after = log_text();
            const std::string gained = after.size() >= before.size() ? after.substr(before.size()) : after;
            EXPECT_NE(gained.find(quoted), std::string::npos) << "log gained: [" << gained << "]";
        }
        return r;
    }
};

// A file of the view's own (or the temporary name it rewrites a file
// through) put wrong before StartView: when the start refuses, the reply
// and tna.log name the file and the reason; a file outside is never
// changed; put right, the view starts.
TEST_F(StorageCopyAttack, EachRefusalAtTheStartIsNamedAndNothingOutsideChanges)
{
    make_storage();
    ASSERT_FALSE(HasFatalFailure());
    const std::string outside = path("outside");
    fs::create_directories(outside);
    korvid_test::write_file(outside + "/theirs", "the user's own bytes\n");
    struct Case {
        const char *what;
        std::string named;                  // the quoted name's start a refusal gives
        std::function<void()> plant, undo;  // made before the start, taken back after
    };
    const std::string theirs = outside + "/theirs";
    const std::string second = outside + "/second";
    auto second_name = [&](const std::string &leaf) {
        return Case{"", stg(leaf),
                    [=] { ASSERT_EQ(::link(stg(leaf).c_str(), second.c_str()), 0); },
                    [=] { ::unlink(second.c_str()); }};
    };
    auto directory_at = [&](const std::string &leaf) {
        return Case{"", stg(leaf), [=] { ASSERT_EQ(::mkdir(stg(leaf).c_str(), 0700), 0); },
                    [=] { ::rmdir(stg(leaf).c_str()); }};
    };
    auto aside = [&](const std::string &leaf, std::function<void(const std::string &)> put) {
        return Case{"", stg(leaf),
                    [=] {
                        ASSERT_EQ(::rename(stg(leaf).c_str(), (stg(leaf) + ".aside").c_str()), 0);
                        put(stg(leaf));
                    },
                    [=] {
                        fs::remove_all(stg(leaf));
                        ::rename((stg(leaf) + ".aside").c_str(), stg(leaf).c_str());
                    }};
    };
    std::vector<std::pair<const char *, Case>> cases = {
        // The metadata file is rewritten at each start through ".tarn.tmp".
        {".tarn.tmp a directory", directory_at(".tarn.tmp")},
        {".tarn a directory", aside(".tarn", [](const std::string &at) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); })},
        {".pid a directory", aside(".pid", [](const std::string &at) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); })},
        // Only read by the database: a second name is no harm, but is never
        // written.
        {"db/tarn_db.dbd a second name", second_name("db/tarn_db.dbd")},
        {"db/tarn_db_schema_version a second name", second_name("db/tarn_db_schema_version")},
        {"db/orla.log a second name", second_name("db/orla.log")},
        {"db/orla.taf a second name", second_name("db/orla.taf")},
        {".config_spec_zpm a second name", second_name(".config_spec_zpm")},
        {".config_spec a second name", second_name(".config_spec")},
        {"tarn_db.state a directory",
         aside("tarn_db.state", [](const std::string &at) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); })},
        {".s/tarn_db.crs_file a pipe",
         aside(".s/tarn_db.crs_file", [](const std::string &at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); })},
        {".s/tarn_db.crs_file a link to the user's file",
         aside(".s/tarn_db.crs_file", [&](const std::string &at) { ASSERT_EQ(::symlink(theirs.c_str(), at.c_str()), 0); })},
        {"db/tarn_db.d00 a link to the user's file",
         aside("db/tarn_db.d00", [&](const std::string &at) { ASSERT_EQ(::symlink(theirs.c_str(), at.c_str()), 0); })},
        {"a bucket of .s a link to the user's directory",
         aside(".s/00000", [&](const std::string &at) { ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0); })},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.first);
        const auto outside_before = clientops_test::tree_state(outside);
        c.second.plant();
        ASSERT_FALSE(HasFatalFailure());
        start_and_check_refusal(c.second.named);
        let_go();
        c.second.undo();
        EXPECT_EQ(clientops_test::tree_state(outside), outside_before);
        ::unlink(second.c_str());
        Reply r = run_op(startview_xml(false));
        EXPECT_EQ(r.status(), 0) << "put right: " << last_response();
        let_go();
    }
}

// The view's log shares its file with a copy and the name the log takes
// its own file through is taken by a directory: a refused start must still
// say why in tna.log, and the copy's log keeps its bytes.
TEST_F(StorageCopyAttack, ARefusalReachesTheLogWhenTheLogsOwnFileNameIsTaken)
{
    make_storage();
    ASSERT_FALSE(HasFatalFailure());
    TNAgent_Log::get_instance(storage())->write_log(TNA_LOG_INFO, "%s", "a line before the copy");
    ASSERT_NE(log_text().find("a line before the copy"), std::string::npos);
    const std::string copy = path("stg.bak");
    clientops_test::copy_with_hard_links(storage(), copy);
    ASSERT_FALSE(HasFatalFailure());
    const auto copy_before = clientops_test::tree_state(copy);
    ASSERT_EQ(::mkdir((log_path() + ".own").c_str(), 0700), 0);

    Reply r = start_and_check_refusal(stg(""));
    EXPECT_NE(r.status(), 0);
    EXPECT_NE(r.message.find("copy"), std::string::npos) << r.message;
    EXPECT_NE(log_text().find("Unable to start the view"), std::string::npos) << "log: [" << log_text() << "]";
    EXPECT_EQ(clientops_test::tree_state(copy), copy_before);
    let_go();
    fs::remove_all(copy);
    r = run_op(startview_xml(false));
    EXPECT_EQ(r.status(), 0) << last_response();
}

// A copy made inside the storage itself, and one of the log alone: the
// start is refused while the storage's files have a second name, the copy
// is never changed, and once it is gone the view starts at every start.
TEST_F(StorageCopyAttack, ACopyInsideTheStorageOrOfTheLogAloneIsNeverWritten)
{
    make_storage();
    ASSERT_FALSE(HasFatalFailure());
    TNAgent_Log::get_instance(storage())->write_log(TNA_LOG_INFO, "%s", "a line before the copy");
    const std::string inside = path("stg.snap");
    clientops_test::copy_with_hard_links(storage(), inside);
    ASSERT_FALSE(HasFatalFailure());
    fs::rename(inside, stg("snapshot"));
    const auto copy_before = clientops_test::tree_state(stg("snapshot"));
    Reply r = start_and_check_refusal(stg(""));
    EXPECT_NE(r.status(), 0);
    EXPECT_EQ(clientops_test::tree_state(stg("snapshot")), copy_before);
    let_go();
    fs::remove_all(stg("snapshot"));

    // Only the log has a second name: the view starts, its entries go to a
    // file of its own, the other name keeps its bytes.
    const std::string other = path("tna.log.bak");
    ASSERT_EQ(::link(log_path().c_str(), other.c_str()), 0);
    const std::string other_before = korvid_test::read_file(other);
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        r = run_op(startview_xml(false));
        EXPECT_EQ(r.status(), 0) << last_response();
        TNAgent_Log::get_instance(storage())->write_log(TNA_LOG_INFO, "%s", "a line after the copy");
        let_go();
    }
    EXPECT_EQ(korvid_test::read_file(other), other_before);
    EXPECT_NE(log_text().find("a line after the copy"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
}

// The storage copied with hard links while the view is served: what the
// agent writes next (the mounted-VOB list, the database, the log) never
// reaches the copy, whose files keep their bytes.
TEST_F(StorageCopyAttack, ACopyMadeWhileServedIsNeverWritten)
{
    ASSERT_EQ(make_view(false).status(), 0) << last_response();
    TNAgent_Log::set_should_log(true);
    TNAgent_Log::get_instance(storage())->write_log(TNA_LOG_INFO, "%s", "a line before the copy");
    const std::string copy = path("stg.bak");
    clientops_test::copy_with_hard_links(storage(), copy);
    ASSERT_FALSE(HasFatalFailure());
    // Writes are refused once the agent has seen the copy (within a tenth of a second).
    std::this_thread::sleep_for(std::chrono::milliseconds(clientops_test::kCopySeenMs));
    const auto copy_before = clientops_test::tree_state(copy);

    EXPECT_EQ(mount_vobs(), 0);
    // The database holds files the copy shares: it refuses to write them.
    EXPECT_NE(add_db_vobs(), 0);
    TNAgent_Log::get_instance(storage())->write_log(TNA_LOG_INFO, "%s", "a line after the copy");

    const auto copy_after = clientops_test::tree_state(copy);
    for (const auto &[name, state] : copy_after) {
        auto was = copy_before.find(name);
        EXPECT_TRUE(was != copy_before.end() && was->second == state) << "the copy's " << name << " changed";
    }
}

} // namespace
