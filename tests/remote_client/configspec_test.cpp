// Config-spec commands against the simulated server:
// argument lists, rule parts prepended, frozen scopes, VOB tags and the
// view's generation numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "odfs/remote_client/get_configspec.h"
#include "odfs/remote_client/set_configspec.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "remote_client/rclient2_test_util.h"

using korvid_sim::RemotePart;
using korvid_sim::RemoteReply;
using korvid_sim::RemoteRequest;
using korvid_sim::sim_xdr_scope;
using rclient_test::for_every_split;

namespace {

using rclient_test::view_text;

// Uses EXPECT_EQ because gtest's ASSERT_ macros return without a value and so won't compile in a
// function that returns one. A failed parse is recorded, but the test carries on with whatever u
// holds.
tbs_uuid_t view()
{
    tbs_uuid_t u;
    EXPECT_EQ(tbs_str_to_uuid(view_text, &u), 0);
    return u;
}

// Fixture whose tests start logged in. Each test installs a canned reply with serve(), runs a
// command, then checks both the arguments sent and what the command took from the reply.
class ConfigSpec : public rclient_test::RemoteTest {
protected:
    void SetUp() override
    {
        RemoteTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so no command test runs without
        // a login.
        ASSERT_EQ(login(), 0);
    }
    void serve(const char *rpc, const RemoteReply &reply)
    {
        // The lambda holds its own copy of the reply, so the handler doesn't depend on the
        // caller's local variable and gives the same answer to each request.
        sim.set_handler(rpc, [reply](const RemoteRequest &) { return reply; });
    }
    // Looks only at the newest request, so call it right after the run() being checked. The list
    // must not be empty, since back() on an empty container is undefined.
    std::string last_args() { return sim.requests().back().form_field("rpcargs"); }
};

TEST_F(ConfigSpec, SetSendsTheRulesAndReadsTagsAndViewInfo)
{
    RemoteReply reply;
    for (const char *tag : {"/vobs/a", "/vobs/b", "/vobs/c"})
        reply.parts.push_back({{{"Content-ID", "LoadRuleVobTag"}, {"VobTag", tag}}, ""});
    // 4000000000 is above the signed 32-bit maximum of 2147483647 but still fits in 32 unsigned
    // bits, so a signed parse would be caught here.
    reply.parts.push_back(
        {{{"Content-ID", "ViewInfo"}, {"CurrentOperationGN", "12"}, {"ViewGN", "4000000000"}}, ""});
    serve("Tarn_QVel::setconfigspec_rpc", reply);
    for_every_split(sim, reply, [&] {
        // A new command is built on each pass, so tags gathered in one pass can't add to the three
        // expected in the next.
        Set_ConfigSpec cmd(view(), {}, {"load /vobs/a", "load /vobs/b/x"}, true);
        // ASSERT_EQ leaves only the lambda, not the whole test.
        ASSERT_EQ(cmd.run(), 0);
        // Each count comes before its own rules, and a count of zero is still sent with no rule
        // lines after it. The force flag goes last, as 1 or 0.
        EXPECT_EQ(last_args(), std::string("ViewUuid=") + view_text +
                                   "\nNumElemRules=0\nNumLoadRules=2\nLoadRule=load /vobs/a\n"
                                   "LoadRule=load /vobs/b/x\nForceUpdate=1\n");
        EXPECT_EQ(cmd.get_load_rule_vob_tags(),
                  (std::vector<std::string>{"/vobs/a", "/vobs/b", "/vobs/c"}));
        EXPECT_TRUE(cmd.view_info_received());
        EXPECT_EQ(cmd.get_current_operation_gn(), 12u);
        EXPECT_EQ(cmd.get_view_gn(), 4000000000u);
    });
    // The mirror case: element rules only, force off. The handler installed above still answers,
    // and only the arguments are checked.
    Set_ConfigSpec rules(view(), {"element * /main/LATEST", "element -file * CHECKEDOUT"}, {}, false);
    ASSERT_EQ(rules.run(), 0);
    EXPECT_EQ(last_args(), std::string("ViewUuid=") + view_text +
                               "\nNumElemRules=2\nElemRule=element * /main/LATEST\n"
                               "ElemRule=element -file * CHECKEDOUT\nNumLoadRules=0\nForceUpdate=0\n");
}

TEST_F(ConfigSpec, SetViewInfoForms)
{
    struct Case {
        const char *name;
        korvid_sim::HeaderList view_info; // none: no ViewInfo part
        // Expected result of run(). A non-zero value also selects the transport error expected
        // from check_rpc_status.
        int rc;
        bool received;
    } cases[] = {
        {"no ViewInfo part", {}, 0, false},
        {"empty ViewGN", {{"CurrentOperationGN", "3"}, {"ViewGN", ""}}, RCLIENT_MALFORMED, false},
        {"missing CurrentOperationGN", {{"ViewGN", "3"}}, RCLIENT_MALFORMED, false},
        {"non-numeric ViewGN", {{"CurrentOperationGN", "3"}, {"ViewGN", "7z"}}, RCLIENT_MALFORMED, false},
        {"ViewGN over 32 bits", {{"CurrentOperationGN", "3"}, {"ViewGN", "4294967296"}},
         RCLIENT_MALFORMED, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RemoteReply reply;
        // An empty header list means the part is left out altogether, which is a success with no
        // view info, unlike a part that is present but lacks a field.
        if (!c.view_info.empty()) {
            RemotePart part{{{"Content-ID", "ViewInfo"}}, ""};
            part.headers.insert(part.headers.end(), c.view_info.begin(), c.view_info.end());
            reply.parts.push_back(part);
        }
        serve("Tarn_QVel::setconfigspec_rpc", reply);
        Set_ConfigSpec cmd(view(), {}, {"load /vobs/a"}, false);
        EXPECT_EQ(cmd.run(), c.rc);
        // The two numbers stand or fall together: with CurrentOperationGN "3" and ViewGN
        // "4294967296", one past the 32-bit maximum, the good first value doesn't make the info
        // count as received.
        EXPECT_EQ(cmd.view_info_received(), c.received);
        std::string message;
        int status = -1;
        EXPECT_EQ(cmd.check_rpc_status(nullptr, message, status), c.rc ? TNA_E_REMOTE_TRANSPORT : 0);
    }
}

TEST_F(ConfigSpec, GetPrependsRulePartsAndKeepsScopesInOrder)
{
    RemoteReply reply;
    // B arrives before A, yet the expected text is A then B, because each later element-rule part
    // goes in front of those already held. Scopes do the opposite and keep arrival order.
    reply.parts.push_back({{{"Content-ID", "CspecElementRules"}}, "element * B\n"});
    reply.parts.push_back({{{"Content-ID", "CspecFrzLoadScopes"}}, sim_xdr_scope("", "/vobs/one", 1)});
    reply.parts.push_back({{{"Content-ID", "CspecElementRules"}}, "element * A\n"});
    reply.parts.push_back({{{"Content-ID", "CspecZpmElementRules"}}, "zpm rule\n"});
    reply.parts.push_back({{{"Content-ID", "CspecLoadRules"}}, "load /vobs/one\n"});
    // A part with an unknown Content-ID must neither fail the command nor leak into the rule
    // texts.
    reply.parts.push_back({{{"Content-ID", "Other"}}, "skipped"});
    reply.parts.push_back({{{"Content-ID", "CspecFrzLoadScopes"}}, sim_xdr_scope("", "/vobs/two", 2)});
    serve("Tarn_QVel::getconfigspec_rpc", reply);
    for_every_split(sim, reply, [&] {
        Get_ConfigSpec cmd(view(), true);
        ASSERT_EQ(cmd.run(), 0);
        EXPECT_EQ(last_args(), std::string("ViewUuid=") + view_text + "\nFreezeLoadScopes=1\n");
        EXPECT_EQ(cmd.get_elem_rules(), "element * A\nelement * B\n");
        EXPECT_EQ(cmd.get_zpm_elem_rules(), "zpm rule\n");
        EXPECT_EQ(cmd.get_load_rules(), "load /vobs/one\n");
        std::vector<tarn_scope_t> scopes = cmd.get_frozen_scopes();
        ASSERT_EQ(scopes.size(), 2u);
        EXPECT_STREQ(scopes[0].name, "/vobs/one");
        EXPECT_EQ(scopes[1].gn, 2u);
    });
    // Without frozen scopes the list is empty; the one-argument form asks for none.
    serve("Tarn_QVel::getconfigspec_rpc", RemoteReply());
    Get_ConfigSpec plain(view());
    ASSERT_EQ(plain.run(), 0);
    EXPECT_EQ(last_args(), std::string("ViewUuid=") + view_text + "\nFreezeLoadScopes=0\n");
    EXPECT_TRUE(plain.get_frozen_scopes().empty());
}

TEST_F(ConfigSpec, UndecodableFrozenScopeFailsAndIsNotKept)
{
    RemoteReply reply;
    reply.parts.push_back({{{"Content-ID", "CspecFrzLoadScopes"}}, sim_xdr_scope("", "/vobs/one", 1)});
    // Cutting the encoded scope to 30 bytes leaves it incomplete, so decoding fails on the second
    // scope after the first has succeeded.
    reply.parts.push_back({{{"Content-ID", "CspecFrzLoadScopes"}}, sim_xdr_scope("", "/vobs/two", 2).substr(0, 30)});
    serve("Tarn_QVel::getconfigspec_rpc", reply);
    for_every_split(sim, reply, [&] {
        Get_ConfigSpec cmd(view(), true);
        EXPECT_EQ(cmd.run(), 1001);
        std::string message;
        int status = 0;
        EXPECT_EQ(cmd.check_rpc_status(nullptr, message, status), TNA_E_REMOTE_TRANSPORT);
        // The scope decoded before the failure stays available, so callers must check the result
        // of run() and not take a non-empty list as success.
        EXPECT_EQ(cmd.get_frozen_scopes().size(), 1u);
    });
}

TEST_F(ConfigSpec, NullViewUuidSendsNothing)
{
    // SetUp has already logged in, so the count is compared with this starting value and not with
    // zero.
    size_t before = sim.requests().size();
    Get_ConfigSpec get(TBS_UUID_NULL, true);
    EXPECT_EQ(get.run(), RCLIENT_NO_VIEW_UUID);
    Set_ConfigSpec set(TBS_UUID_NULL, {}, {}, false);
    EXPECT_EQ(set.run(), RCLIENT_NO_VIEW_UUID);
    EXPECT_EQ(sim.requests().size(), before);
}

} // namespace
