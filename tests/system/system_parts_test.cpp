// tarn_agent as a process with every part of its own at work: an unknown
// request answered by the operations' own reply, the driver's request
// device served by the name space, the view database's state file in the
// storage, the name-space caches sized by SetCache as GetCache reports, and
// "-VerAll" printing each library's own banner in order. Beside them, the
// character-set library the remote client converts its credentials with.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "odfs/tarn_agent/TNAgent_NS_Cache.h"
#include "sim/view_walker.h"

namespace {

using agent_proc::Agent;
using korvid_sim::ClientReply;
using korvid_sim::ClientSim;

class SystemParts : public clientops_test::AgentWithModel {
protected:
    void TearDown() override
    {
        client_.reset();
        agent_.reset();
        AgentWithModel::TearDown();
    }
    // A started view with the fixture VOBs mounted and a client connected.
    void start()
    {
        start_mounted_view(&agent_);
        ASSERT_FALSE(HasFatalFailure());
        client_ = std::make_unique<ClientSim>(agent_proc::kUuid);
        ASSERT_TRUE(agent_proc::connect_client(*agent_, *client_, agent_proc::kUuid, kWaitMs));
    }
    std::string state_file() const { return path("stg") + "/tarn_db.state"; }

    std::unique_ptr<Agent> agent_;
    std::unique_ptr<ClientSim> client_;
};

TEST_F(SystemParts, AStartedViewIsServedByTheRealParts)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    // The view database keeps its state in the storage: one state letter.
    EXPECT_TRUE(std::regex_match(korvid_test::read_file(state_file()), std::regex("[a-z]\n")))
        << '"' << korvid_test::read_file(state_file()) << '"';

    {
        SCOPED_TRACE("an unknown request root");
        ClientReply r = ask(*client_, "<NoSuchRequest version=\"1\" tx-id=\"77\"/>");
        EXPECT_EQ(r.tree.name, "XMLError");
        EXPECT_EQ(r.status(), 20020);
        EXPECT_EQ(r.attr("tx-id"), "77");
        EXPECT_NE(r.message.find("Unrecognized IPC: \"NoSuchRequest\""), std::string::npos) << r.message;
    }
    {
        SCOPED_TRACE("the driver's request device");
        korvid_sim::ViewWalkOptions opt;
        opt.view_root = view_root();
        opt.cleartext_dir = path("cache");
        std::vector<std::string> names;
        korvid_sim::ViewWalkStatus s = korvid_sim::view_walk_list(sim_, "/alpha", opt, &names);
        ASSERT_TRUE(s.ok()) << s.err << " " << s.status << " " << s.what;
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"README", "link", "src"}));
        std::string bytes, from;
        s = korvid_sim::view_walk_read(sim_, "/alpha/src/main.c", opt, &bytes, &from);
        ASSERT_TRUE(s.ok()) << s.what;
        EXPECT_EQ(from, "cache");
        korvid_sim::SimViewModel m = remote_.model();
        const korvid_sim::SimEntry *main_c = m.find(m.dir_of_path("/alpha/src"), "main.c");
        ASSERT_NE(main_c, nullptr);
        EXPECT_EQ(bytes, korvid_sim::sim_cltxt_bytes(main_c->obj.oid, main_c->obj.size));
    }
    {
        SCOPED_TRACE("the name-space caches");
        const std::string size = std::to_string(tna_ns_cache_min_size * 3);
        ClientReply set = ask(*client_, korvid_sim::client_setcache_xml("78", size));
        ASSERT_EQ(set.status(), 0) << set.message;
        ClientReply got = ask(*client_, korvid_sim::client_getcache_xml("79"));
        ASSERT_EQ(got.status(), 0) << got.message;
        const korvid_sim::ClientXmlNode *cache = got.tree.child("cache");
        ASSERT_NE(cache, nullptr);
        ASSERT_FALSE(cache->children.empty());
        EXPECT_EQ(cache->children.back().attrs.at("name"), "VIEW_STATS_TYPE_TOTAL_SIZE");
        EXPECT_EQ(cache->children.back().attrs.at("value"), size);
    }
    ClientReply ended = ask(*client_, korvid_sim::client_endview_xml("80"));
    EXPECT_EQ(ended.status(), 0) << ended.message;
    EXPECT_EQ(agent_->wait(), 0) << agent_->err();
    EXPECT_TRUE(std::regex_match(korvid_test::read_file(state_file()), std::regex("[a-z]\n")));
}

// Every library's banner in the fixed order, each in the banner format; the
// character-set library's line is the one it prints itself.
TEST_F(SystemParts, VerAllPrintsEveryLibrarysOwnBanner)
{
    Agent a(dir_, {"-VerAll", "x"}, "", "verall");
    ASSERT_EQ(a.wait(), 0) << a.err();
    const std::vector<std::string> lines = clientops_test::lines_of(a.out());
    const std::vector<std::string> names = {"tarn_agent",       "libkorvidks",      "libkorvidtbs",
                                            "libkorvidlyra",    "libkorvidi18n",    "libtarnxdr",
                                            "librclient",       "libtarn_agent_db", "libtarn_agent_ns",
                                            "libkorvidqvxml",   "libkorvidtnagent"};
    ASSERT_EQ(lines.size(), names.size()) << a.out();
    const std::regex banner("([^ ]+) +([^ ]+) \\((Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 0-9]?[0-9] "
                            "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\\)");
    for (size_t i = 0; i < names.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, banner)) << lines[i];
        EXPECT_EQ(m[1].str(), names[i]);
        // The name fills a column of 33.
        EXPECT_EQ(lines[i].find(' ' + m[2].str() + " ("), 33u) << lines[i];
    }
    testing::internal::CaptureStdout();
    libkorvidi18n_print_verid();
    EXPECT_EQ(lines[4] + "\n", testing::internal::GetCapturedStdout());
}

// The conversion the credentials go through: the bytes as they are, and a
// clear failure for what it cannot take.
TEST(CharsetLibrary, ConvertsToTheWireFormAndRefusesBadArguments)
{
    const i18n_charset_t *native = i18n_charset_open_special(I18N_SPECIAL_NATIVE);
    const i18n_charset_t *wire = i18n_charset_open_special(I18N_SPECIAL_WIRE);
    ASSERT_NE(native, nullptr);
    ASSERT_NE(wire, nullptr);
    errno = 0;
    EXPECT_EQ(i18n_charset_open_special(2), nullptr);
    EXPECT_EQ(errno, EINVAL);

    for (const std::string &text : {std::string("CORP\\bob:pw"), std::string("j\xc3\xbcrgen:\xe2\x82\xac"),
                                   std::string("latin\xe9:1"), std::string()}) {
        char *out = i18n_iconv_easy(native, text.data(), text.size(), wire);
        ASSERT_NE(out, nullptr) << text;
        EXPECT_EQ(std::string(out), text);
        i18n_iconv_free(out);
    }

    struct Bad {
        const char *what;
        const i18n_charset_t *from;
        const char *text;
        size_t length;
        const i18n_charset_t *to;
        int err;
    };
    const Bad bad[] = {
        {"no source set", nullptr, "a", 1, wire, EINVAL},
        {"no target set", native, "a", 1, nullptr, EINVAL},
        {"no text", native, nullptr, 3, wire, EINVAL},
        {"a NUL within", native, "a\0b", 3, wire, EILSEQ},
    };
    for (const Bad &b : bad) {
        errno = 0;
        EXPECT_EQ(i18n_iconv_easy(b.from, b.text, b.length, b.to), nullptr) << b.what;
        EXPECT_EQ(errno, b.err) << b.what;
    }
    i18n_iconv_free(nullptr);
}

} // namespace
