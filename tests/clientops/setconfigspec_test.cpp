// SetConfigSpec checked on what the simulated server recorded and on the
// view's cached element rules and load-rule scopes; the restore path
// (restore_config_spec) on scope records with their ids.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "load_rules_pairwise.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_SetConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/xml/qv_xml_parser.h"
#include "tbs/tbs_uuid.h"

namespace {

using clientops_test::ClientOpsTest;
using clientops_test::Reply;
using korvid_sim::ClientConfigSpecFields;
using korvid_sim::SimSetConfigSpec;

const char kRules[] = "element * CHECKEDOUT\nelement * /main/LATEST\n";

std::string row(int r, const char *a = "", const char *b = "")
{
    return TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), r, a, b);
}

std::unique_ptr<TNAgent_SetConfigSpec> op_for(const ClientConfigSpecFields &f)
{
    std::string xml = korvid_sim::client_setconfigspec_xml("7", f);
    return std::unique_ptr<TNAgent_SetConfigSpec>(
        new TNAgent_SetConfigSpec(xml, QvXmlParser().parse_string(xml).release()));
}

std::vector<std::string> names_of(const std::vector<tarn_scope_t> &scopes)
{
    std::vector<std::string> names;
    for (const tarn_scope_t &s : scopes)
        names.push_back(s.name);
    return names;
}

tarn_scope_t scope(const std::string &name, uint32_t id)
{
    tarn_scope_t s{};
    s.scope_oid.time_low = id;
    s.scope_oid.node[5] = 0x5c;
    std::snprintf(s.name, sizeof s.name, "%s", name.c_str());
    s.gn = 1;
    return s;
}

// ---- checks and parsing, without a view ------------------------------------

class SetConfigSpecRulesTest : public ClientOpsTest {};

TEST_F(SetConfigSpecRulesTest, LoadRulesAreCheckedAndNormalised)
{
    struct Case {
        const char *rules;
        int status;
        std::vector<std::string> formatted; // so far, also on a stop
        std::string message;
    };
    const Case cases[] = {
        // Blank lines and lines of blanks skipped; backslashes, doubled
        // slashes and "." components normalised; "..x" is a name.
        {"load /vobs/a\n\n   \t\nload \\vobs\\b\\\nload //vobs/./c\nload /vobs/..x\n", 0,
         {"load /vobs/a", "load /vobs/b", "load /vobs/c", "load /vobs/..x"}, ""},
        // A sibling sharing a prefix is not nested.
        {"load /vobs/ab\nload /vobs/a", 0, {"load /vobs/ab", "load /vobs/a"}, ""},
        {"load /vobs/a\nload /vobs/b # why", 20054, {"load /vobs/a"}, row(121)},
        {"#load /vobs/a", 20054, {}, row(121)},
        {"load /vobs/x/..", 20055, {}, row(118, "/vobs/x/..")},
        {"load ../x", 20055, {}, row(118, "../x")},
        {"load ..", 20055, {}, row(118, "..")},
        {"load /vobs/a/../b", 20055, {}, row(118, "/vobs/a/../b")},
        {"load \\vobs\\x\\..", 20055, {}, row(118, "/vobs/x/..")},
        // Nested and equal: the earlier formatted rule and the line as given.
        {"load /vobs/a\nload /vobs/a/b", 20055, {"load /vobs/a"}, row(106, "load /vobs/a", "load /vobs/a/b")},
        {"load /vobs/a/b\n load /vobs/a ", 20055, {"load /vobs/a/b"}, row(106, "load /vobs/a/b", "load /vobs/a")},
        {"load \\vobs\\a\nload //vobs/a/", 20055, {"load /vobs/a"}, row(106, "load /vobs/a", "load //vobs/a/")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rules);
        ClientConfigSpecFields f;
        f.element_rules = kRules;
        f.load_rules = c.rules;
        std::unique_ptr<TNAgent_SetConfigSpec> op = op_for(f);
        op->parse_request();
        ASSERT_EQ(0, op->get_status());
        std::vector<std::string> out;
        op->format_load_rules(out);
        EXPECT_EQ(c.status, op->get_status());
        EXPECT_EQ(c.formatted, out);
        EXPECT_EQ(c.message, op->get_status_message());
    }
}

// Many random rule lists over a few names, separators of both kinds, empty
// and "." components, blanks and rules without "load", so that equal and
// nested scopes are frequent: formatted, stopped and reported exactly as
// comparing each rule with every earlier one does, also when the list
// passed in holds rules already.
TEST_F(SetConfigSpecRulesTest, LoadRulesCheckedAsEveryEarlierRuleWouldBe)
{
    const char *const names[] = {"a", "b", "ab", "a b", ".", "..x", "", "load"};
    const char *const seps[] = {"/", "\\", "//"};
    const char *const heads[] = {"load ", "load ", "load\t", " xload /", "loa"};
    std::mt19937 rng(52);
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    auto random_path = [&] {
        std::string path = pick(4) == 0 ? "" : seps[pick(3)];
        const size_t depth = pick(4);
        for (size_t d = 0; d < depth; ++d)
            path += std::string(d ? seps[pick(3)] : "") + names[pick(8)];
        if (pick(6) == 0)
            path += seps[pick(3)];
        return path;
    };
    int refused = 0, nested = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const size_t lines = 1 + pick(10);
        for (size_t l = 0; l < lines; ++l)
            text += std::string(heads[pick(5)]) + random_path() + (pick(8) == 0 ? " \n\n" : "\n");
        // Every other list holds rules already, unchecked: a chain of
        // nested ones in any order.
        std::vector<std::string> out;
        std::string chain = random_path();
        for (size_t b = round % 2 ? 1 + pick(3) : 0; b > 0; --b) {
            out.push_back("load " + chain);
            chain += std::string("/") + names[pick(3)];
        }
        std::shuffle(out.begin(), out.end(), rng);
        SCOPED_TRACE(testing::PrintToString(out) + "\n" + text);
        ClientConfigSpecFields f;
        f.element_rules = kRules;
        f.load_rules = text;
        std::unique_ptr<TNAgent_SetConfigSpec> op = op_for(f);
        op->parse_request();
        ASSERT_EQ(0, op->get_status());
        clientops_test::LoadRulesResult want = clientops_test::pairwise_load_rules(op->get_load_rules(), out);
        op->format_load_rules(out);
        ASSERT_EQ(want.status, op->get_status());
        ASSERT_EQ(want.message, op->get_status_message());
        ASSERT_EQ(want.formatted, out);
        refused += want.status != 0;
        nested += want.message.find("nested") != std::string::npos;
    }
    // The cases cover both outcomes well.
    EXPECT_GT(nested, 1000);
    EXPECT_GT(3000 - refused, 300);
}

TEST_F(SetConfigSpecRulesTest, RequestParsing)
{
    // Neither element rules text: 20021 with the request quoted.
    ClientConfigSpecFields none;
    none.load_rules = "load /vobs/a";
    std::unique_ptr<TNAgent_SetConfigSpec> op = op_for(none);
    op->parse_request();
    EXPECT_EQ(20021, op->get_status());
    EXPECT_NE(std::string::npos, op->get_status_message().find("Parse error"));

    // Only the zpm rules pass; nothing of them is sent.
    ClientConfigSpecFields zpm;
    zpm.zpm_element_rules = "element * /main/zpm\n";
    op = op_for(zpm);
    op->parse_request();
    EXPECT_EQ(0, op->get_status());
    std::vector<std::string> elems;
    op->format_element_rules(elems);
    EXPECT_TRUE(elems.empty());

    // Element rules sent line by line, unchanged; only "true" forces.
    struct Force {
        const char *attr;
        bool force;
    };
    for (const Force &c : {Force{"true", true}, Force{"TRUE", false}, Force{"1", false}, Force{"", false}}) {
        ClientConfigSpecFields f;
        f.element_rules = " element * X \n\nelement * Y";
        f.load_rules = "load /vobs/a";
        f.force_update = c.attr;
        op = op_for(f);
        op->parse_request();
        EXPECT_EQ(0, op->get_status());
        EXPECT_EQ(c.force, op->get_force_update()) << c.attr;
    }
    elems.clear();
    op->format_element_rules(elems);
    EXPECT_EQ((std::vector<std::string>{" element * X ", "element * Y"}), elems);

    // An unsupported version.
    ClientConfigSpecFields v2;
    v2.element_rules = kRules;
    v2.version = "2.0";
    op = op_for(v2);
    op->parse_request();
    EXPECT_EQ(20024, op->get_status());
}

// ---- through the operation table on a served view --------------------------

class SetConfigSpecTest : public ClientOpsTest {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        Reply r = make_view();
        ASSERT_EQ(0, r.status()) << last_response();
        // Start from the fixture's load rules as the cache holds them.
        TNAgent_ConfigSpec cache(storage());
        std::vector<tarn_scope_t> scopes;
        ASSERT_EQ(0, cache.get_cached_load_scopes(scopes));
        ASSERT_EQ(0, cache.delete_load_scopes(scopes, false));
        ASSERT_EQ(0, cache.add_load_rules({alpha() + "/src", beta()}));
        server().clear_requests();
    }

    std::string alpha() const { return clientops_test::fixture_vobs()[0].tag; }
    std::string beta() const { return clientops_test::fixture_vobs()[1].tag; }

    Reply set(const std::string &load_rules, bool present = true, const std::string &elem = kRules)
    {
        ClientConfigSpecFields f;
        f.element_rules = elem;
        f.load_rules = load_rules;
        f.load_rules_present = present;
        return run_op(korvid_sim::client_setconfigspec_xml("9", f));
    }

    // Scope paths (sorted: the database lists them in its own order).
    std::vector<std::string> cached() { return listed(1); }
    std::vector<std::string> removed() { return listed(3); }
    std::vector<std::string> listed(int list)
    {
        std::vector<tarn_scope_t> scopes;
        EXPECT_EQ(0, TNAgent_View_db::get_scopes(list, scopes));
        std::vector<std::string> names = names_of(scopes);
        std::sort(names.begin(), names.end());
        return names;
    }
    // The cached element rules with the file's line ends made line feeds.
    std::string saved_elem_rules()
    {
        std::string text;
        TNAgent_ConfigSpec(storage()).get_cached_elem_rules(text);
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        if (!text.empty() && text.back() != '\n')
            text += '\n';
        return text;
    }
};

TEST_F(SetConfigSpecTest, NewRulesAreSentMountedAndCached)
{
    // Already mounted is no failure.
    ASSERT_EQ(0, mount_vobs({0}));
    const int invals = lyra().invalidations(TNA_INVAL_VIEW);
    Reply r = set("load " + alpha() + "/src\r\nload " + beta() + "\\docs\n", true,
                  "element * CHECKEDOUT\nelement * /main/2\n");
    ASSERT_EQ(0, r.status()) << last_response();
    EXPECT_EQ("SetConfigSpec", r.root);
    EXPECT_EQ("9", r.attr("tx-id"));

    std::vector<SimSetConfigSpec> sent = server().setconfigspec_sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ((std::vector<std::string>{"element * CHECKEDOUT", "element * /main/2"}), sent[0].elem_rules);
    EXPECT_EQ((std::vector<std::string>{"load " + alpha() + "/src", "load " + beta() + "/docs"}),
              sent[0].load_rules);
    EXPECT_FALSE(sent[0].force_update);

    // The dropped rule is marked removed for the next update, the new one
    // added; both VOBs the server named are mounted.
    EXPECT_EQ((std::vector<std::string>{alpha() + "/src", beta() + "/docs"}), cached());
    EXPECT_EQ(std::vector<std::string>{beta()}, removed());
    EXPECT_EQ(1, TNAgent_Config::getInstance()->get_mount_state(alpha()));
    EXPECT_EQ(1, TNAgent_Config::getInstance()->get_mount_state(beta()));
    EXPECT_EQ("element * CHECKEDOUT\nelement * /main/2\n", saved_elem_rules());
    EXPECT_EQ(invals + 1, lyra().invalidations(TNA_INVAL_VIEW));
    EXPECT_FALSE(TNAgent_View::update_in_progress());
}

TEST_F(SetConfigSpecTest, UnchangedRulesOnlySaveAndInvalidate)
{
    const int invals = lyra().invalidations(TNA_INVAL_VIEW);
    Reply r = set("load " + beta() + "\nload " + alpha() + "/src", true, "element * /main/3\n");
    ASSERT_EQ(0, r.status()) << last_response();
    EXPECT_EQ(1u, server().setconfigspec_sent().size());
    EXPECT_EQ((std::vector<std::string>{alpha() + "/src", beta()}), cached());
    EXPECT_TRUE(removed().empty());
    EXPECT_EQ(0, server().rpc_count("Tarn_QVel::getvobinfo_rpc"));
    EXPECT_TRUE(lyra().mounts().empty());
    EXPECT_EQ("element * /main/3\n", saved_elem_rules());
    EXPECT_EQ(invals + 1, lyra().invalidations(TNA_INVAL_VIEW));
}

TEST_F(SetConfigSpecTest, WithoutLoadRulesEveryScopeIsMarkedRemoved)
{
    Reply r = set("", false);
    ASSERT_EQ(0, r.status()) << last_response();
    std::vector<SimSetConfigSpec> sent = server().setconfigspec_sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_TRUE(sent[0].load_rules.empty());
    EXPECT_TRUE(cached().empty());
    EXPECT_EQ((std::vector<std::string>{alpha() + "/src", beta()}), removed());
}

TEST_F(SetConfigSpecTest, OnlyZpmRulesSendAnEmptyElementList)
{
    ClientConfigSpecFields f;
    f.zpm_element_rules = "element * /main/zpm\n";
    f.load_rules = "load " + beta();
    Reply r = run_op(korvid_sim::client_setconfigspec_xml("9", f));
    ASSERT_EQ(0, r.status()) << last_response();
    std::vector<SimSetConfigSpec> sent = server().setconfigspec_sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_TRUE(sent[0].elem_rules.empty());
    EXPECT_EQ(std::vector<std::string>{"load " + beta()}, sent[0].load_rules);
    EXPECT_EQ("", saved_elem_rules());
}

TEST_F(SetConfigSpecTest, ForceUpdateTakesTheServersGeneration)
{
    server().edit_model([](korvid_sim::SimViewModel &m) { m.server_gn = 42; });
    const unsigned before = TNAgent_View::get_current_gn();
    ASSERT_NE(42u, before);
    ASSERT_EQ(0, set("load " + beta()).status()) << last_response();
    EXPECT_EQ(before, TNAgent_View::get_current_gn());

    ClientConfigSpecFields f;
    f.element_rules = kRules;
    f.load_rules = "load " + beta();
    f.force_update = "true";
    ASSERT_EQ(0, run_op(korvid_sim::client_setconfigspec_xml("9", f)).status()) << last_response();
    EXPECT_TRUE(server().setconfigspec_sent().back().force_update);
    EXPECT_EQ(42u, TNAgent_View::get_current_gn());
    EXPECT_FALSE(TNAgent_View::update_in_progress());
}

// A rule the view cannot look up refuses the whole config spec: the server
// gets its old rules back and the view keeps its own, so the next update
// brings what the server changed as if nothing had been asked.
TEST_F(SetConfigSpecTest, ARefusedSpecChangesNothing)
{
    // Only /beta is mounted: /alpha, which the refused rules name, is not
    // left mounted by them.
    ASSERT_EQ(0, mount_vobs({1}));
    const korvid_sim::SimViewModel before = server().model();
    const std::string elem_before = saved_elem_rules();
    const std::string gone = alpha() + "/no-such-dir";
    Reply r = set("load " + gone + "\nload " + beta(), true, "element * /main/9\n");
    EXPECT_NE(0, r.status());
    EXPECT_NE(std::string::npos, r.message.find("Unable to lookup path \"" + gone + "\"")) << r.message;
    EXPECT_NE(std::string::npos, r.message.find(row(126))) << r.message;

    EXPECT_EQ(before.elem_rules, server().model().elem_rules);
    EXPECT_EQ(before.load_rules, server().model().load_rules);
    EXPECT_EQ((std::vector<std::string>{alpha() + "/src", beta()}), cached());
    EXPECT_TRUE(removed().empty());
    EXPECT_EQ(elem_before, saved_elem_rules());
    EXPECT_EQ(0, TNAgent_Config::getInstance()->get_mount_state(alpha()));
    EXPECT_EQ(1, TNAgent_Config::getInstance()->get_mount_state(beta()));
    EXPECT_FALSE(TNAgent_View::update_in_progress());

    Reply got = run_op(korvid_sim::client_getconfigspec_xml("10"));
    ASSERT_EQ(0, got.status()) << last_response();
    EXPECT_EQ(before.elem_rules, got.child("element-rules"));
    std::vector<std::string> load_lines;
    TNAgent_Util::tokenize(got.child("load-rules"), load_lines, "\n");
    std::sort(load_lines.begin(), load_lines.end());
    EXPECT_EQ((std::vector<std::string>{"load " + alpha() + "/src", "load " + beta()}), load_lines);

    // What the server changed meanwhile reaches the view.
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        m.add_object(m.dir_of_path(beta()),
                     korvid_sim::SimViewModel::file("late.txt", "c1c00001.00000001.0003.0b:0c:0d:0e:0f:03",
                                                    "c1c00002.00000001.0003.0b:0c:0d:0e:0f:03", 12));
    });
    Reply u = run_op(korvid_sim::client_update_xml("11", "hijack-treatment=\"keep\""));
    ASSERT_EQ(0, u.status()) << last_response();
    for (int i = 0; i < 2000 && TNAgent_View::update_in_progress(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(TNAgent_View::update_in_progress());
    const std::string log = korvid_test::read_file(u.child("log-file"));
    EXPECT_NE(std::string::npos, log.find(beta() + "/late.txt")) << log;
    EXPECT_NE(std::string::npos, log.find("Succeeded")) << log;
}

// The put-back of the old rules is refused (500) or stalls: the reply says
// so at once, naming the rules the server holds; the next request puts them back before it runs.
TEST_F(SetConfigSpecTest, APutBackTheServerDoesNotTakeIsSaidAndCompletedByTheNextRequest)
{
    ASSERT_EQ(0, mount_vobs({1}));
    const korvid_sim::SimViewModel before = server().model();
    const std::string elem_before = saved_elem_rules();
    const char kSet[] = "Tarn_QVel::setconfigspec_rpc";
    auto apply = [this](const korvid_sim::RemoteRequest &req) {
        korvid_sim::RemoteReply reply;
        server().edit_model([&](korvid_sim::SimViewModel &m) {
            reply = korvid_sim::sim_model_setconfigspec(m, req.form_field("rpcargs"));
        });
        return reply;
    };
    for (const bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "stall" : "500");
        int calls = 0;
        server().set_handler(kSet, [&](const korvid_sim::RemoteRequest &req) {
            if (++calls == 1)
                return apply(req);
            korvid_sim::RemoteReply reply;
            if (!stall) {
                reply.http_status = 500;
                return reply;
            }
            korvid_sim::RemoteFaults faults;
            faults.stall_ms = 60000;
            faults.only_rpc = kSet;
            server().set_faults(faults);
            return reply;
        });
        const auto began = std::chrono::steady_clock::now();
        Reply r = set("load " + alpha() + "/no-such-dir\nload " + beta(), true, "element * /main/9\n");
        const auto took = std::chrono::steady_clock::now() - began;
        server().set_faults(korvid_sim::RemoteFaults());
        server().release_stalls();
        EXPECT_LT(took, std::chrono::seconds(30));
        EXPECT_NE(0, r.status());
        EXPECT_NE(std::string::npos, r.message.find("still holds the refused")) << r.message;
        EXPECT_NE(std::string::npos, r.message.find("element * /main/9")) << r.message;
        EXPECT_EQ(std::string::npos, r.message.find(row(126))) << r.message;
        EXPECT_NE(std::string::npos, server().model().elem_rules.find("element * /main/9"));
        // The view's side is back already.
        EXPECT_EQ((std::vector<std::string>{alpha() + "/src", beta()}), cached());
        EXPECT_TRUE(removed().empty());
        EXPECT_EQ(elem_before, saved_elem_rules());
        EXPECT_EQ(0, TNAgent_Config::getInstance()->get_mount_state(alpha()));
        EXPECT_FALSE(TNAgent_View::update_in_progress());

        // The next request puts the rules back first.
        server().set_handler(kSet, apply);
        Reply got = run_op(korvid_sim::client_getconfigspec_xml("10"));
        ASSERT_EQ(0, got.status()) << last_response();
        EXPECT_EQ(before.elem_rules, server().model().elem_rules);
        EXPECT_EQ(before.load_rules, server().model().load_rules);
        EXPECT_EQ(before.elem_rules, got.child("element-rules"));
    }
}

// A refused request with force-update leaves the view at its number: the
// names it holds are not all made stale by rules that did not take.
TEST_F(SetConfigSpecTest, ARefusedForceUpdateKeepsTheViewsNumber)
{
    server().edit_model([](korvid_sim::SimViewModel &m) { m.server_gn = 42; });
    const unsigned gn = TNAgent_View::get_current_gn();
    ASSERT_NE(42u, gn);
    ClientConfigSpecFields f;
    f.element_rules = kRules;
    f.load_rules = "load " + alpha() + "/no-such-dir";
    f.force_update = "true";
    Reply r = run_op(korvid_sim::client_setconfigspec_xml("9", f));
    EXPECT_NE(0, r.status());
    EXPECT_NE(std::string::npos, r.message.find(row(126))) << r.message;
    EXPECT_EQ(gn, TNAgent_View::get_current_gn());
}

// A directory at the rules file: the reply names the file and the reason,
// with a status of the catalogue, and the server is not changed.
TEST_F(SetConfigSpecTest, ARulesFileThatCannotBeUsedIsNamedWithWhy)
{
    const std::string file = storage() + "/.config_spec";
    std::remove(file.c_str());
    ASSERT_EQ(0, mkdir(file.c_str(), 0755));
    ASSERT_EQ(0, mkdir((file + "/held").c_str(), 0755));
    Reply r = set("load " + beta(), true, "element * /main/9\n");
    EXPECT_EQ(20001, r.status());
    EXPECT_NE(std::string::npos, r.message.find(file)) << r.message;
    EXPECT_TRUE(server().setconfigspec_sent().empty());

    // GetConfigSpec writes the server's rules into it: why that failed.
    Reply got = run_op(korvid_sim::client_getconfigspec_xml("10"));
    EXPECT_EQ(20008, got.status());
    EXPECT_NE(std::string::npos, got.message.find("\"" + file + "\"")) << got.message;
    EXPECT_NE(std::string::npos, got.message.find(std::strerror(EISDIR))) << got.message;
}

// A load rule as long as a scope's name may be (1023 bytes, in components of
// up to 250) is sent, cached whole and looked up.
TEST_F(SetConfigSpecTest, LongestLoadRulePathIsCached)
{
    std::string path = alpha() + "/src";
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        std::string dir = m.dir_of_path(path);
        for (int i = 0; path.size() < 1023; ++i) {
            const size_t room = 1023 - path.size() - 1;
            const std::string name(std::min<size_t>(room, 250), static_cast<char>('k' + i));
            char oid[64], elem[64];
            std::snprintf(oid, sizeof oid, "c1a00%03d.00000001.0003.0b:0c:0d:0e:0f:03", i);
            std::snprintf(elem, sizeof elem, "c1b00%03d.00000001.0003.0b:0c:0d:0e:0f:03", i);
            m.add_object(dir, korvid_sim::SimViewModel::dir(name, oid, elem));
            m.dirs[oid];
            dir = oid;
            path += "/" + name;
        }
    });
    ASSERT_EQ(1023u, path.size());
    Reply r = set("load " + path + "\nload " + beta());
    ASSERT_EQ(0, r.status()) << last_response();
    ASSERT_EQ(1u, server().setconfigspec_sent().size());
    EXPECT_EQ((std::vector<std::string>{"load " + path, "load " + beta()}), server().setconfigspec_sent()[0].load_rules);
    EXPECT_EQ((std::vector<std::string>{path, beta()}), cached());
}

TEST_F(SetConfigSpecTest, FailuresBeforeTheServerSendNothing)
{
    // An update holding the slot: 20044 at once.
    int owner = 0;
    ASSERT_EQ(1, TNAgent_View::update_start(&owner, nullptr, false));
    Reply r = set("load " + alpha() + "/docs");
    TNAgent_View::update_end(&owner);
    EXPECT_EQ(20044, r.status());
    EXPECT_EQ(row(74), r.message);

    // A bad rule.
    r = set("load " + alpha() + "\nload " + alpha() + "/src");
    EXPECT_EQ(20055, r.status());

    // Cached scopes that cannot be read: sorting against them would leave
    // stale scopes unmarked and add every rule again.
    ASSERT_EQ(0, tna_db_close_db());
    r = set("load " + alpha() + "/docs");
    int reopened = tna_db_open_db(1, 0);
    EXPECT_NE(0, r.status());
    EXPECT_EQ(row(48), r.message);
    ASSERT_EQ(0, reopened);

    EXPECT_TRUE(server().setconfigspec_sent().empty());
    EXPECT_EQ((std::vector<std::string>{alpha() + "/src", beta()}), cached());
    EXPECT_FALSE(TNAgent_View::update_in_progress());
}

TEST_F(SetConfigSpecTest, ServerFailureLeavesTheCachesAndStillInvalidates)
{
    const std::string before = saved_elem_rules();
    server().set_handler("Tarn_QVel::setconfigspec_rpc", [](const korvid_sim::RemoteRequest &) {
        korvid_sim::RemoteReply reply;
        reply.status = 1008;
        reply.message = "rules refused";
        return reply;
    });
    const int invals = lyra().invalidations(TNA_INVAL_VIEW);
    Reply r = set("load " + beta() + "/docs", true, "element * /main/9\n");
    EXPECT_NE(0, r.status());
    EXPECT_NE(std::string::npos, r.message.find("rules refused")) << r.message;
    EXPECT_EQ(before, saved_elem_rules());
    EXPECT_EQ((std::vector<std::string>{alpha() + "/src", beta()}), cached());
    EXPECT_TRUE(removed().empty());
    EXPECT_EQ(invals + 1, lyra().invalidations(TNA_INVAL_VIEW));
    EXPECT_FALSE(TNAgent_View::update_in_progress());
}

// ---- restore ----------------------------------------------------------------

TEST_F(SetConfigSpecTest, RestoreReconcilesScopesByPathAndId)
{
    ASSERT_EQ(0, mount_vobs());
    TNAgent_ConfigSpec cache(storage());
    std::vector<tarn_scope_t> old;
    ASSERT_EQ(0, cache.get_cached_load_scopes(old));
    ASSERT_EQ(0, cache.delete_load_scopes(old, false));
    std::vector<tarn_scope_t> start = {scope(alpha() + "/src", 1), scope(beta(), 2), scope(alpha() + "/link", 3)};
    ASSERT_EQ(0, cache.add_load_scopes(start));
    server().clear_requests();
    const int invals = lyra().invalidations(TNA_INVAL_OBJ);

    // Kept as it is, its id changed, added, and /alpha/link gone.
    std::vector<tarn_scope_t> frozen = {scope(alpha() + "/src", 1), scope(beta(), 9), scope(alpha() + "/README", 4)};
    TNAgent_SetConfigSpec op("element * /main/7\n", frozen);
    EXPECT_EQ(0, op.restore_config_spec()) << op.get_status_message();

    std::vector<tarn_scope_t> now;
    ASSERT_EQ(0, cache.get_cached_load_scopes(now));
    std::vector<std::string> names;
    std::vector<uint32_t> ids;
    for (const tarn_scope_t &s : now) {
        names.push_back(s.name);
        ids.push_back(s.scope_oid.time_low);
    }
    std::vector<std::pair<std::string, uint32_t>> got;
    for (size_t i = 0; i < names.size(); ++i)
        got.emplace_back(names[i], ids[i]);
    std::sort(got.begin(), got.end());
    std::vector<std::pair<std::string, uint32_t>> want = {
        {alpha() + "/README", 4}, {alpha() + "/src", 1}, {beta(), 9}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
    EXPECT_TRUE(removed().empty());
    // The gone path and the old id of the changed one left the driver too.
    EXPECT_LE(invals + 2, lyra().invalidations(TNA_INVAL_OBJ));
    EXPECT_EQ("element * /main/7\n", saved_elem_rules());
    // No server command and no update slot.
    EXPECT_TRUE(server().setconfigspec_sent().empty());
    EXPECT_FALSE(TNAgent_View::update_in_progress());
}

} // namespace
