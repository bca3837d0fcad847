// The whole system end to end: the demo's steps against tarn_agent with its
// simulators, then what the view, the driver simulator and the simulated
// server show of the run, a restart of the view, and a run that stops at a
// step answered with an error.
#include "system_demo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lyra/lyra_ioctl.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "support/test_support.h"

namespace {

using korvid_sim::ClientReply;
using korvid_system::SystemDemo;

std::vector<std::string> texts_of(const korvid_sim::ClientXmlNode &n, const char *name)
{
    std::vector<std::string> out;
    for (const auto &c : n.children) {
        if (c.name == name)
            out.push_back(c.text);
        std::vector<std::string> below = texts_of(c, name);
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class SystemDemoTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        korvid_system::DemoOptions o;
        o.work_dir = path("demo");
        o.bin_dir = korvid_test::build_dir() + "/bin";
        o.wait_ms = 30000;
        o.out = nullptr;
        demo_.reset(new SystemDemo(o));
    }
    void TearDown() override
    {
        demo_.reset();
        SandboxTest::TearDown();
    }

    ClientReply ask(const std::string &xml)
    {
        ClientReply r;
        std::string raw;
        EXPECT_EQ(demo_->ask(xml, &r, &raw), 0) << xml;
        EXPECT_EQ(r.status(), 0) << raw;
        return r;
    }
    ClientReply metadata(const std::string &vob_path)
    {
        return ask(korvid_sim::client_getmetadata_xml("90", demo_->view_path(vob_path)));
    }
    // A directory's names as the fixture model holds them.
    std::vector<std::string> model_names(const std::string &vob_path)
    {
        std::vector<std::string> out;
        const korvid_sim::SimViewModel &m = demo_->model();
        auto dir = m.dirs.find(m.dir_of_path(vob_path));
        if (dir != m.dirs.end())
            for (const auto &e : dir->second)
                out.push_back(e.name);
        return sorted(out);
    }
    // Files of the fixture below the VOB paths given.
    int fixture_files_below(const std::vector<std::string> &tags)
    {
        int n = 0;
        for (const auto &f : demo_->files())
            for (const std::string &t : tags)
                n += f.path.compare(0, t.size() + 1, t + "/") == 0;
        return n;
    }
    int commands(uint32_t cmd)
    {
        int n = 0;
        for (const auto &c : demo_->lyra().commands())
            n += c.word(0) == cmd;
        return n;
    }

    std::unique_ptr<SystemDemo> demo_;
};

// The demo's first eleven steps, then the view as the client and the
// driver see it, the simulators' records, and a restart (EndView, then
// StartView with a new agent) that still shows the hijack and the
// checked-in version.
TEST_F(SystemDemoTest, DemoRunsAndTheViewSurvivesARestart)
{
    std::vector<korvid_sim::ScenarioStep> steps = demo_->steps();
    ASSERT_EQ(steps.size(), 12u);
    steps.pop_back(); // the closing EndView comes after the checks below
    std::string transcript;
    ASSERT_EQ(demo_->run(steps, &transcript), 0) << transcript << demo_->agent_err();
    EXPECT_NE(transcript.find("[ 5] SetConfigSpec            0  nested pair refused 20055"), std::string::npos)
        << transcript;
    EXPECT_NE(transcript.find("[ 6] Update                   0  "), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("log " + demo_->storage() + "/log/update."), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("scenario passed: 11 steps"), std::string::npos) << transcript;

    const korvid_demo::DemoFile &co = demo_->checkout_file();
    const korvid_demo::DemoFile &hj = demo_->hijack_file();
    const std::string co_dir = co.path.substr(0, co.path.rfind('/'));
    {
        SCOPED_TRACE("the view as GetChildren, GetMetadata and GetAggregatedState show it");
        ClientReply r = ask(korvid_sim::client_getchildren_xml("80", demo_->view_path(co_dir)));
        EXPECT_EQ(sorted(texts_of(r.tree, "child")), model_names(co_dir));
        r = ask(korvid_sim::client_getchildren_xml("81", demo_->view_path("/vobs/docs/guide")));
        EXPECT_EQ(sorted(texts_of(r.tree, "child")), model_names("/vobs/docs/guide"));

        r = metadata(co.path);
        EXPECT_EQ(r.child("is-version-controlled"), "true");
        EXPECT_EQ(r.child("is-checked-out"), "false");
        EXPECT_EQ(lower(r.child("object-oid")), lower(demo_->checked_in_oid()));
        r = metadata(hj.path);
        EXPECT_EQ(r.child("is-hijacked"), "true");
        EXPECT_EQ(lower(r.child("object-oid")), lower(hj.oid));
        EXPECT_EQ(korvid_test::read_file(demo_->view_path(hj.path)),
                  korvid_demo::demo_file_text(hj.path, hj.version, hj.n));

        r = ask(korvid_sim::client_getaggregatedstate_xml("82", "HIJACKS", "true"));
        std::vector<std::string> hijacks = texts_of(r.tree, "path");
        ASSERT_EQ(hijacks.size(), 1u);
        EXPECT_NE(hijacks[0].find(hj.path), std::string::npos) << hijacks[0];
        r = ask(korvid_sim::client_getaggregatedstate_xml("83", "CHECKOUTS", "false"));
        EXPECT_EQ(r.child("has-state"), "false");
    }
    {
        SCOPED_TRACE("the driver's walk of a directory outside the steps' files");
        std::vector<std::string> names;
        korvid_sim::ViewWalkStatus ws =
            korvid_sim::view_walk_list(demo_->lyra(), "/vobs/docs/guide", demo_->walk_options(), &names);
        ASSERT_TRUE(ws.ok()) << ws.what;
        EXPECT_EQ(sorted(names), model_names("/vobs/docs/guide"));
        // The VOB the rules leave out is not mounted.
        std::string bytes;
        EXPECT_FALSE(korvid_sim::view_walk_read(demo_->lyra(), "/vobs/tools/bin/setup_008.sh",
                                                demo_->walk_options(), &bytes)
                         .ok());
    }
    korvid_sim::RemoteSim &server = demo_->remote();
    korvid_sim::LyraSim &driver = demo_->lyra();
    {
        SCOPED_TRACE("the server's records");
        EXPECT_GE(server.rpc_count("Tarn_QVel::login_rpc"), 2); // one per agent
        EXPECT_GE(server.rpc_count("Tarn_QVel::getconfigspec_rpc"), 1);
        // The nested pair never left the agent.
        const auto sent = server.setconfigspec_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].load_rules.size(), 2u);
        EXPECT_EQ(lower(sent[0].view_uuid), lower(SystemDemo::kViewUuid));
        EXPECT_EQ(server.rpc_count("Tarn_QVel::syncfetch_rpc"), 1);
        EXPECT_GE(server.update_objects_sent(), fixture_files_below({"/vobs/demo", "/vobs/docs"}));
        // Each loaded file's cleartext once; none of the tools VOB's; the
        // checked-in version's bytes came from the user's copy.
        EXPECT_GE(server.get_count("/cltxt/"), fixture_files_below({"/vobs/demo", "/vobs/docs"}));
        for (const auto &f : demo_->files())
            if (f.path.compare(0, 12, "/vobs/tools/") == 0) {
                EXPECT_EQ(server.get_count("/cltxt/" + f.oid), 0) << f.path;
            }
        EXPECT_EQ(server.get_count("/cltxt/" + demo_->checked_in_oid()), 0);
        EXPECT_EQ(server.logout_count(), 1); // the first agent's EndView
    }
    {
        SCOPED_TRACE("the driver's records");
        EXPECT_EQ(commands(LYRA_CMD_MKVIEWTAG), 2);
        EXPECT_EQ(commands(LYRA_CMD_RMVIEWTAG), 1);
        EXPECT_EQ(driver.view_tags(), (std::set<std::string>{SystemDemo::kServerTag}));
        EXPECT_EQ(driver.mounts(), (std::set<std::string>{"demo|/vobs/demo", "demo|/vobs/docs"}));
        EXPECT_GE(driver.invalidations(TNA_INVAL_VIEW), 1); // the update
        EXPECT_GE(driver.invalidations(TNA_INVAL_NAME) + driver.invalidations(TNA_INVAL_OBJ), 1); // checkin
        EXPECT_TRUE(driver.protocol_errors(SystemDemo::kViewUuid).empty());
    }

    transcript.clear();
    ASSERT_EQ(demo_->run({demo_->endview_step(), demo_->startview_step(), demo_->kept_step(), demo_->endview_step()},
                         &transcript),
              0)
        << transcript << demo_->agent_err();
    EXPECT_EQ(demo_->agent_exit_status(), 0);
    EXPECT_FALSE(demo_->agent_running());
    EXPECT_EQ(commands(LYRA_CMD_MKVIEWTAG), 3);
    EXPECT_EQ(commands(LYRA_CMD_RMVIEWTAG), 3);
    EXPECT_TRUE(driver.view_tags().empty());
    EXPECT_TRUE(driver.mounts().empty());
    EXPECT_EQ(server.logout_count(), 3);
    // The restarted view needed no second update.
    EXPECT_EQ(server.rpc_count("Tarn_QVel::syncfetch_rpc"), 1);
}

// Checkout, Uncheckout, Checkout of one file through the tool's steps: the
// tool keeps the first copy aside and removes the second, so each new
// checkout finds the view path free and the view reads the selected
// version between them.
TEST_F(SystemDemoTest, CheckoutAfterUncheckoutFindsThePathFree)
{
    const std::vector<korvid_sim::ScenarioStep> steps = {
        demo_->simulators_step(), demo_->mkview_step(),        demo_->endview_step(),
        demo_->startview_step(),  demo_->setconfigspec_step(), demo_->update_step(),
        demo_->checkout_step(),   demo_->edit_step(),          demo_->uncheckout_step(true),
        demo_->checkout_step(),   demo_->uncheckout_step(false), demo_->endview_step()};
    std::string transcript;
    ASSERT_EQ(demo_->run(steps, &transcript), 0) << transcript << demo_->agent_err();
    const std::string file = demo_->view_path(demo_->checkout_file().path);
    EXPECT_EQ(korvid_test::read_file(file + ".keep"),
              korvid_demo::demo_file_text(demo_->checkout_file().path, demo_->checkout_file().version,
                                          demo_->checkout_file().n) +
                  SystemDemo::edit_text());
    struct stat st;
    EXPECT_NE(::lstat(file.c_str(), &st), 0) << file;
}

// A step answered with another status than the one expected ends the run
// there: 1, the step named with its status, the reply shown, and no later
// step run.
TEST_F(SystemDemoTest, AFailingStepEndsTheRun)
{
    std::vector<korvid_sim::ScenarioStep> steps = {
        demo_->simulators_step(), demo_->mkview_step(),
        korvid_sim::scenario_op("GetMetadata",
                                korvid_sim::client_getmetadata_xml("7", demo_->view_path("/vobs/demo/none"))),
        demo_->endview_step()};
    std::string transcript;
    EXPECT_EQ(demo_->run(steps, &transcript), 1) << transcript;
    EXPECT_NE(transcript.find("scenario failed at step 3 (GetMetadata): status "), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("reply: <?xml"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("<GetMetadata status-code="), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("[ 4]"), std::string::npos) << transcript;
    // The agent still serves the view the run left.
    EXPECT_TRUE(demo_->agent_running());
}

} // namespace
