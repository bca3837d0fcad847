// tarn_agent as a process serving a generated view of a few thousand
// objects while an Update of it is cut off: the server gains many files,
// paces its update stream and stops part-way. With the server still down
// the view must go on serving what it held (client metadata, the driver's
// directory reads and lookups); once the server is back, the next Update
// completes the view.
#include "demo_agent_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/view_walker.h"

namespace {

using korvid_sim::ClientReply;
using korvid_sim::SimViewModel;

// Objects of the generated view and files the server gains; smaller under
// the sanitizers, whose agent runs several times slower.
#ifdef KORVID_DEMO_SANITIZED
constexpr unsigned kSize = 1500;
constexpr int kNewFiles = 600;
#else
constexpr unsigned kSize = 3000;
constexpr int kNewFiles = 1500;
#endif
const char kNewDir[] = "/vobs/demo/src";
const char kKeep[] = "hijack-treatment=\"keep\"";

// The parameter: the directory that gains the files also gets a new version.
class UpdateInterrupted : public clientops_test::DemoViewAgent, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        DemoViewAgent::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        use_demo_model(kSize);
    }
    korvid_sim::ViewWalkOptions walk_options() const
    {
        korvid_sim::ViewWalkOptions o;
        o.view_root = view_root();
        o.cleartext_dir = path("cache");
        return o;
    }

    // The view made, its load rules set and loaded whole.
    void load_view()
    {
        make_demo_view();
        ASSERT_FALSE(HasFatalFailure());
        start_agent("agent");
        ASSERT_FALSE(HasFatalFailure());
        set_demo_rules();
        ASSERT_FALSE(HasFatalFailure());
        update_to_end(kKeep);
    }

    // What the view serves with the server down: a directory's metadata,
    // the VOB roots' and the new directory's listings through the driver,
    // and the files it held before the update.
    void check_served(const std::string &when)
    {
        SCOPED_TRACE(when);
        ClientReply md = request(korvid_sim::client_getmetadata_xml("40", in_view(kNewDir)));
        EXPECT_EQ(md.status(), 0) << md.message;
        for (const char *dir : {"/vobs/demo", "/vobs/docs", kNewDir}) {
            std::vector<std::string> names;
            korvid_sim::ViewWalkStatus s = korvid_sim::view_walk_list(sim_, dir, walk_options(), &names);
            EXPECT_TRUE(s.ok()) << dir << ": " << s.err << " " << s.status << " " << s.what;
            EXPECT_FALSE(names.empty()) << dir;
        }
        int looked = 0;
        for (const korvid_demo::DemoFile &f : files_) {
            if (looked >= 40)
                break;
            if (f.path.compare(0, 11, "/vobs/docs/") != 0 && f.path.compare(0, 15, "/vobs/demo/src/") != 0)
                continue;
            ++looked;
            korvid_sim::ViewWalkStat st;
            korvid_sim::ViewWalkStatus s = korvid_sim::view_walk_stat(sim_, f.path, walk_options(), &st);
            EXPECT_TRUE(s.ok()) << f.path << ": " << s.err << " " << s.status << " " << s.what;
            ClientReply fm = request(korvid_sim::client_getmetadata_xml("41", in_view(f.path)));
            EXPECT_EQ(fm.status(), 0) << f.path << ": " << fm.message;
        }
        EXPECT_GT(looked, 0);
    }
};

// The server stops in the middle of a long paced update. What the view
// held is served from the view with the server down, the names the
// interrupted update wrote included; the next Update, the server back,
// ends with every new file in the view.
TEST_P(UpdateInterrupted, AViewCutOffFromItsServerMidUpdateServesWhatItHeld)
{
    load_view();
    ASSERT_FALSE(HasFatalFailure());
    const int port = remote_.port();
    remote_.stop();
    check_served("loaded, server down");
    ASSERT_EQ(remote_.start(port), 0);

    std::vector<std::string> added;
    remote_.edit_model([&](SimViewModel &m) {
        // The directory gains a new version first, so that the stream
        // replaces it before it sends the files.
        if (GetParam()) {
            EXPECT_NE(m.change_object(m.dir_of_path("/vobs/demo"), "src"), 0u);
        }
        const std::string src = m.dir_of_path(kNewDir);
        for (int i = 0; i < kNewFiles; ++i) {
            char oid[64], elem[64], name[32];
            std::snprintf(oid, sizeof oid, "6e000003.00000001.%04x.0b:0c:0d:0e:0f:%02x", i, i & 0xff);
            std::snprintf(elem, sizeof elem, "6e000004.00000001.%04x.0b:0c:0d:0e:0f:%02x", i, i & 0xff);
            std::snprintf(name, sizeof name, "new%04d.c", i);
            m.add_object(src, SimViewModel::file(name, oid, elem, 32 + i % 7));
            added.push_back(name);
        }
    });
    korvid_sim::RemoteFaults paced;
    paced.part_pace_ms = 2;
    paced.only_rpc = "Tarn_QVel::syncfetch_rpc";
    remote_.set_faults(paced);
    const long base = remote_.update_objects_sent();
    ClientReply r = request(korvid_sim::client_update_xml("33", kKeep));
    ASSERT_EQ(r.status(), 0) << r.message << agent_->err();
    // Part-way through the new files, as a server stopped some seconds in.
    ASSERT_TRUE(agent_->await("a quarter of the new files sent", kUpdateWaitMs,
                              [&] { return remote_.update_objects_sent() - base >= kNewFiles / 4; }));
    remote_.stop();
    ASSERT_TRUE(update_over()) << agent_->err();
    const std::string log = log_of(r);
    EXPECT_EQ(clientops_test::log_value(log, "Status:"), "Failed") << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    check_served("interrupted update, server down");
    {
        SCOPED_TRACE("a name the interrupted update wrote");
        ClientReply md = request(korvid_sim::client_getmetadata_xml("42", in_view(std::string(kNewDir) + "/" + added[0])));
        EXPECT_EQ(md.status(), 0) << md.message;
    }

    ASSERT_EQ(remote_.start(port), 0);
    remote_.set_faults(korvid_sim::RemoteFaults());
    update_to_end(kKeep);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> names;
    korvid_sim::ViewWalkStatus s = korvid_sim::view_walk_list(sim_, kNewDir, walk_options(), &names);
    ASSERT_TRUE(s.ok()) << s.err << " " << s.status << " " << s.what;
    for (const std::string &n : added)
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    ClientReply ended = request(korvid_sim::client_endview_xml("90"));
    EXPECT_EQ(ended.status(), 0) << ended.message;
    client_.reset();
    EXPECT_EQ(agent_->wait(60), 0) << agent_->err();
}

INSTANTIATE_TEST_SUITE_P(NewDirectoryVersion, UpdateInterrupted, ::testing::Bool());

} // namespace
