// tarn_agent as a process with a hijacked file in a deep tree whose
// directory the server renames past the path limit and back: four nested
// directories of 200-byte names and a fifth of 100 below /alpha/src hold
// deep.cc (hijacked, then written by the user) and other.c. The server's
// rename takes the view's files along. The updates that bring the rename,
// the second asked whole, refuse the names that do not fit and fail; the
// one that brings the rename back serves the file again, still hijacked,
// with the user's bytes, and succeeds only when the view is the server's.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "sim/view_walker.h"
#include "support/test_support.h"

namespace
{

using agent_proc::Agent;
using clientops_test::Children;
using clientops_test::children_of;
using korvid_sim::ClientReply;
using korvid_sim::ClientSim;
using korvid_sim::SimViewModel;

const int kLevels = 5;
const size_t kName = 200;
// The deepest directory's first name: short enough for the driver to reach
// the file under the view root, where the user writes it.
const size_t kFirst = 100;
const char kUserBytes[] = "the user's own deep.cc\n";

struct Case {
    const char *name;
    size_t away; // the deepest directory's name past the limit
    size_t back; // its name within the limit again
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class E2eHijackLimit : public clientops_test::AgentWithModel,
                       public ::testing::WithParamInterface<Case>
{
  protected:
    // The VOB path of the deepest directory, its name len bytes.
    static std::string deepest(size_t len)
    {
        std::vector<size_t> lens(kLevels, kName);
        lens.back() = len;
        return clientops_test::dir_chain_path("/alpha/src", lens);
    }

    std::string view_path(const std::string &below) const
    {
        return view_root() + below;
    }

    std::string update(ClientSim &c, const std::string &tx)
    {
        return run_update(c, tx, &log_);
    }

    Children listing(ClientSim &c, const std::string &below)
    {
        return children_of(ask(c, korvid_sim::client_getchildren_xml("40", view_path(below))));
    }

    korvid_sim::ViewWalkOptions walk() const
    {
        korvid_sim::ViewWalkOptions o;
        o.view_root = view_root();
        return o;
    }

    // The view once the directory is back within the limit. The agent hides
    // the version's name behind the hijack (a lookup answers "no such name")
    // and the driver shows the view's own file there: the user sees the
    // agent's names and the view's files, the server's names all. The file
    // is listed hijacked at its path, GetMetadata says so, and its bytes are
    // the user's.
    void expect_hijacked_in(ClientSim &c, const std::string &dir)
    {
        std::set<std::string> seen;
        for (const auto &child : listing(c, dir))
            seen.insert(child.first);
        std::error_code ec;
        for (const auto &f : std::filesystem::directory_iterator(view_path(dir), ec))
            seen.insert(f.path().filename().string());
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ((std::set<std::string>{"deep.cc", "other.c"}), seen);

        korvid_sim::ViewWalkStat st;
        korvid_sim::ViewWalkStatus s =
            korvid_sim::view_walk_stat(sim_, view_path(dir), walk(), &st);
        EXPECT_TRUE(s.ok() && st.is_dir()) << s.err << " " << s.status << " " << s.what;
        s = korvid_sim::view_walk_stat(sim_, view_path(dir + "/deep.cc"), walk(), &st);
        EXPECT_EQ(korvid_sim::kViewWalkNoName, s.status) << s.err << " " << s.what;

        ClientReply list =
            ask(c, korvid_sim::client_getaggregatedstate_xml("18", "HIJACKS", "true"));
        EXPECT_EQ(0, list.status()) << list.message;
        std::vector<std::string> paths;
        for (const auto &child : list.tree.children)
            if (child.name == "path")
                paths.push_back(child.text);
        EXPECT_EQ(std::vector<std::string>{dir + "/deep.cc"}, paths);

        const std::string file = view_path(dir + "/deep.cc");
        ClientReply md = ask(c, korvid_sim::client_getmetadata_xml("17", file));
        EXPECT_EQ(0, md.status()) << md.message;
        EXPECT_EQ("true", md.child("is-hijacked"));
        EXPECT_EQ(kUserBytes, korvid_test::read_file(file));
    }

    std::string log_;
};

TEST_P(E2eHijackLimit, AHijackedFileComesBackWithItsDirectory)
{
    const Case &k = GetParam();
    const std::string first = deepest(kFirst);
    remote_.edit_model([&](SimViewModel &m) {
        std::vector<size_t> lens(kLevels, kName);
        lens.back() = kFirst;
        clientops_test::add_dir_chain(m, "/alpha/src", lens, {"deep.cc", "other.c"});
    });
    const std::string away = deepest(k.away);
    const std::string back = deepest(k.back);
    ASSERT_LT(view_path(first + "/deep.cc").size(), 1024u);
    ASSERT_LE((back + "/deep.cc").size(), 1023u);
    ASSERT_GT((away + "/deep.cc").size(), 1023u);
    make_view();
    ASSERT_FALSE(HasFatalFailure());
    std::error_code ec;
    std::filesystem::create_directories(view_root(), ec);
    ASSERT_FALSE(ec) << view_root();
    sim_.set_xstat_resolve(true);
    Agent a(dir_, {path("stg")}, startview_input(), "agent");
    ClientReply started = agent_proc::first_reply(a, kSetUpWaitMs / 1000);
    ASSERT_EQ(started.status(), 0) << started.message << a.err();
    ClientSim c(agent_proc::kUuid);
    ASSERT_EQ(c.connect(kSetUpWaitMs), 0);
    korvid_sim::ClientConfigSpecFields f;
    f.element_rules = clientops_test::kElemRules;
    f.load_rules = "load /alpha/src\n";
    ClientReply set = ask(c, korvid_sim::client_setconfigspec_xml("11", f));
    ASSERT_EQ(set.status(), 0) << set.message << a.err();
    ASSERT_EQ("Succeeded", update(c, "12")) << log_;

    ClientReply hijacked = ask(c, korvid_sim::client_hijack_xml("13", first + "/deep.cc"));
    ASSERT_EQ(hijacked.status(), 0) << hijacked.message << a.err();
    korvid_test::write_file(view_path(first + "/deep.cc"), kUserBytes);

    ASSERT_NE(0u, remote_.move_name(first, away));
    ASSERT_EQ(kUserBytes, korvid_test::read_file(view_path(away + "/deep.cc")));
    EXPECT_EQ("Failed", update(c, "14")) << log_;
    EXPECT_NE(std::string::npos, log_.find("Refused \"/alpha/src/")) << log_;
    EXPECT_EQ(kUserBytes, korvid_test::read_file(view_path(away + "/deep.cc")));
    // Asked again whole while the names still do not fit: refused again.
    EXPECT_EQ("Failed", update(c, "15")) << log_;
    EXPECT_NE(std::string::npos, log_.find("Refused \"/alpha/src/")) << log_;
    EXPECT_EQ(kUserBytes, korvid_test::read_file(view_path(away + "/deep.cc")));

    ASSERT_NE(0u, remote_.move_name(away, back));
    EXPECT_EQ("Succeeded", update(c, "16")) << log_;
    {
        SCOPED_TRACE("back within the limit");
        expect_hijacked_in(c, back);
    }
    // A later update finds nothing to change and keeps it hijacked.
    EXPECT_EQ("Succeeded", update(c, "17")) << log_;
    {
        SCOPED_TRACE("after a later update");
        expect_hijacked_in(c, back);
    }
}

INSTANTIATE_TEST_SUITE_P(Renames, E2eHijackLimit,
                         ::testing::Values(Case{"OnlyItsFilesPassTheLimit", kName + 5, kFirst},
                                           Case{"ItsOwnPathPassesTheLimit", 255, kName - 20}),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
