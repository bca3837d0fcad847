// tarn_agent as a process whose server renames a directory of a deep tree
// past the path limit and back: five nested directories of 200-byte names
// below /alpha/src hold deep.cc, other.c and gone.c at 1022-1023 bytes. The
// update that brings the rename refuses the directory and the view lists
// nothing of it; the update that brings the rename back serves every name
// that fits again and answers "Succeeded", all over the client pipes.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "support/test_support.h"

namespace {

using agent_proc::Agent;
using clientops_test::Children;
using clientops_test::children_of;
using korvid_sim::ClientReply;
using korvid_sim::ClientSim;
using korvid_sim::SimEntry;
using korvid_sim::SimViewModel;

const int kLevels = 5;
const size_t kName = 200;

class E2ePathLimit : public clientops_test::AgentWithModel {
protected:
    // The VOB path of level's directory, the deepest one's name len bytes.
    static std::string dir_at(int level, size_t len = kName)
    {
        std::string path = "/alpha/src";
        for (int l = 1; l <= level; ++l)
            path += "/" + std::string(l == kLevels ? len : kName, static_cast<char>('a' + l));
        return path;
    }

    std::string view_path(const std::string &below) const
    {
        return path("view") + "/" + clientops_test::kServerTag + below;
    }

    std::string update(ClientSim &c, const std::string &tx) { return run_update(c, tx, &log_); }

    Children listing(ClientSim &c, const std::string &below)
    {
        return children_of(ask(c, korvid_sim::client_getchildren_xml("40", view_path(below))));
    }

    std::string log_;
};

TEST_F(E2ePathLimit, ADirectoryRenamedPastTheLimitAndBack)
{
    remote_.edit_model([](SimViewModel &m) {
        clientops_test::add_dir_chain(m, "/alpha/src", std::vector<size_t>(kLevels, kName),
                                      {"deep.cc", "other.c", "gone.c"});
    });
    ASSERT_EQ(1023u, (dir_at(kLevels) + "/deep.cc").size());
    make_view();
    ASSERT_FALSE(HasFatalFailure());
    Agent a(dir_, {path("stg")}, startview_input(), "agent");
    ClientReply started = first_reply(a);
    ASSERT_EQ(started.status(), 0) << started.message << a.err();
    ClientSim c(agent_proc::kUuid);
    ASSERT_EQ(c.connect(), 0);
    korvid_sim::ClientConfigSpecFields f;
    f.element_rules = clientops_test::kElemRules;
    f.load_rules = "load /alpha/src\n";
    ClientReply set = ask(c, korvid_sim::client_setconfigspec_xml("11", f));
    ASSERT_EQ(set.status(), 0) << set.message << a.err();
    ASSERT_EQ("Succeeded", update(c, "12")) << log_;
    const Children files{{"deep.cc", "file"}, {"gone.c", "file"}, {"other.c", "file"}};
    ASSERT_EQ(files, listing(c, dir_at(kLevels)));

    // Its own path 1070 bytes: refused, and nothing of it is listed.
    const std::string away = dir_at(kLevels, 255);
    ASSERT_EQ(1070u, away.size());
    remote_.edit_model([&](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_move_name(m, dir_at(kLevels), away)); });
    EXPECT_EQ("Failed", update(c, "13")) << log_;
    EXPECT_EQ(Children{}, listing(c, dir_at(kLevels - 1)));
    EXPECT_EQ(Children{}, listing(c, away));
    remote_.edit_model([&](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_remove_name(m, away + "/gone.c")); });
    EXPECT_NE("Succeeded", update(c, "14")) << log_;

    // Back, shorter than at first: an ordinary rename.
    const std::string back = dir_at(kLevels, kName - 20);
    remote_.edit_model([&](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_move_name(m, away, back)); });
    EXPECT_EQ("Succeeded", update(c, "15")) << log_;
    EXPECT_EQ(std::string::npos, log_.find("load rules")) << log_;
    EXPECT_EQ((Children{{"deep.cc", "file"}, {"other.c", "file"}}), listing(c, back));
    EXPECT_EQ("Succeeded", update(c, "16")) << log_;
    EXPECT_EQ((Children{{"deep.cc", "file"}, {"other.c", "file"}}), listing(c, back));
    ClientReply meta = ask(c, korvid_sim::client_getmetadata_xml("17", view_path(back + "/deep.cc")));
    EXPECT_EQ(0, meta.status()) << meta.message;
}

} // namespace
