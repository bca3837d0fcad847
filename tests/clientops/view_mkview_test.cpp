// MkView: the new view's storage, identity, rules cache and login; the
// request's fields in order; and that no failure leaves a storage behind or
// touches one that was there before.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "ks/fileutl.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"

namespace {

using clientops_test::ClientOpsTest;
using clientops_test::Reply;

// Key under which the simulated server counts login calls. The tests use the count to tell a
// request refused before any login (0) from one that got as far as the server (1).
const char kLoginRpc[] = "Tarn_QVel::login_rpc";

bool exists(const std::string &p)
{
    return fileutl_exists(p.c_str(), 0) != 0;
}

class MkviewTest : public ClientOpsTest {
protected:
    // A complete, valid request that each test then spoils or extends. Only these four fields are
    // filled here; the others keep the struct's own defaults, which MkView must accept, since
    // tests clear view_type and text_mode to provoke a refusal.
    korvid_sim::ClientMkviewFields fields() const
    {
        korvid_sim::ClientMkviewFields f;
        f.view_uuid = clientops_test::kViewUuid;
        f.cache_dir = cache_dir();
        f.server_tag = clientops_test::kServerTag;
        f.server = server_xml();
        return f;
    }
    // Asks the simulated driver rather than the agent, so a tag left behind after a failed
    // creation shows even when the storage is gone.
    bool registered() { return lyra().view_tags().count(clientops_test::kServerTag) != 0; }
};

TEST_F(MkviewTest, MakesServesAndCachesTheView)
{
    Reply r = make_view();
    ASSERT_EQ(r.status(), 0) << last_response();
    EXPECT_EQ(r.root, "MkView");
    EXPECT_FALSE(r.attrs.count("tx-id"));
    EXPECT_FALSE(r.has_message());

    // Fatal on purpose: the lines below dereference the view pointer.
    ASSERT_TRUE(TNAgent_View_Handler::has_view());
    TNAgent_View *view = TNAgent_View_Handler::get_view();
    EXPECT_EQ(view->get_view_uuid(), clientops_test::kViewUuid);
    EXPECT_EQ(view->get_server_tag(), clientops_test::kServerTag);
    EXPECT_EQ(view->get_preserve_vob_mtime(), 0); // no preserve element
    EXPECT_FALSE(view->is_zpm_view());
    EXPECT_TRUE(exists(storage() + "/.tarn"));
    EXPECT_TRUE(registered());

    EXPECT_EQ(TNAgent_Server::get_online(), 1);
    EXPECT_EQ(server().rpc_count(kLoginRpc), 1);
    // Built from the storage path alone, not taken from the served view, so the rules have to be
    // found by way of the storage.
    TNAgent_ConfigSpec cache(storage());
    std::string elem, zpm;
    EXPECT_EQ(cache.get_cached_elem_rules(elem), 0);
    // The comparison is exact: rules are joined by CR LF, with no line break after the last one.
    EXPECT_EQ(elem, "element * CHECKEDOUT\r\nelement * /main/LATEST");
    EXPECT_EQ(cache.get_cached_zpm_elem_rules(zpm), 0);
    EXPECT_EQ(zpm, "element /alpha/zpm/... /main/LATEST");
}

TEST_F(MkviewTest, PreserveFlagAndZpmTypeAreKept)
{
    korvid_sim::ClientMkviewFields f = fields();
    // The request carries the flag as text and the view gives it back as a number: "true" becomes
    // 1, while a request without the element gives 0.
    f.preserve = "true";
    f.view_type = "zpm";
    Reply r = run_op(korvid_sim::client_mkview_xml(f));
    ASSERT_EQ(r.status(), 0) << last_response();
    TNAgent_View *view = TNAgent_View_Handler::get_view();
    EXPECT_EQ(view->get_preserve_vob_mtime(), 1);
    EXPECT_TRUE(view->is_zpm_view());
}

// Each request is refused before anything is made: the status, the row the
// message starts with (the first failing field only), no storage, no login.
TEST_F(MkviewTest, RefusedRequestsMakeNothing)
{
    const std::string stg = storage();
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas in the table cannot capture anything; the
        // spoiled server element, which is built only after the table, reaches them as an argument
        // instead.
        void (*edit)(korvid_sim::ClientMkviewFields &f, const std::string &bad_server);
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no uuid", [](korvid_sim::ClientMkviewFields &f, const std::string &) { f.view_uuid.clear(); }, 20021,
         "View uuid not found for \"" + stg + "\".\n"},
        {"no uuid and no type (first failure only)",
         [](korvid_sim::ClientMkviewFields &f, const std::string &) {
             // With both fields cleared the uuid message is expected, which fixes the order of the
             // checks: were the type judged first, this row would answer "View type not found".
             f.view_uuid.clear();
             f.view_type.clear();
         },
         20021, "View uuid not found for \"" + stg + "\".\n"},
        {"no type", [](korvid_sim::ClientMkviewFields &f, const std::string &) { f.view_type.clear(); }, 20021,
         "View type not found for \"" + stg + "\".\n"},
        {"no cache dir", [](korvid_sim::ClientMkviewFields &f, const std::string &) { f.cache_dir.clear(); },
         20021, "Cleartext cache directory not found for \"" + stg + "\".\n"},
        {"no server tag", [](korvid_sim::ClientMkviewFields &f, const std::string &) { f.server_tag.clear(); },
         20021, "Server view tag not found for \"" + stg + "\".\n"},
        {"no text mode", [](korvid_sim::ClientMkviewFields &f, const std::string &) { f.text_mode.clear(); },
         20021, "Interop textmode not found for \"" + stg + "\".\n"},
        {"no server node", [](korvid_sim::ClientMkviewFields &f, const std::string &) { f.server.clear(); },
         20022, "Server information is incomplete or invalid for \"" + stg + "\".\n"},
        {"no password", [](korvid_sim::ClientMkviewFields &f, const std::string &bad) { f.server = bad; }, 20022,
         "Server information is incomplete or invalid for \"" + stg + "\".\n"},
        {"uuid that does not parse", [](korvid_sim::ClientMkviewFields &f, const std::string &) { f.view_uuid = "nope"; },
         20009, "View uuid \"nope\" not valid for \"" + stg + "\".\n"},
        {"version 2", [](korvid_sim::ClientMkviewFields &f, const std::string &) { f.version = "2"; }, 20024, ""},
    };
    // Offline with incomplete settings would pass the check; MkView must
    // judge them as the login will.
    TNAgent_Server::set_online(0);
    // Everything is present but the password, which is empty, so this counts as incomplete
    // settings (20022) and not as a refused login (20034).
    const std::string bad_server = ClientOpsTest::server_xml(true, clientops_test::kUser, "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from the valid request for each row, so that one row's edit cannot cause
        // the next row's failure.
        korvid_sim::ClientMkviewFields f = fields();
        c.edit(f, bad_server);
        Reply r = run_op(korvid_sim::client_mkview_xml(f));
        EXPECT_EQ(r.status(), c.status) << last_response();
        // An empty expected message means the wording is left open; the reply must still carry
        // some message.
        if (!c.message.empty())
            EXPECT_EQ(r.message, c.message);
        else
            EXPECT_TRUE(r.has_message());
        // Nothing is cleaned up between rows, so a leftover would also upset the rows after it: a
        // storage left by the first would turn the second's 20021 into 20018, the status for an
        // existing storage.
        EXPECT_FALSE(exists(stg));
        EXPECT_FALSE(exists(cache_dir()));
        EXPECT_FALSE(TNAgent_View_Handler::has_view());
        // Set to 0 once before the loop and not reset, so a row that switched the agent online is
        // caught here.
        EXPECT_EQ(TNAgent_Server::get_online(), 0);
    }
    // Checked after the loop because the count adds up over all ten rows; a single login attempt
    // in one of them fails the test.
    EXPECT_EQ(server().rpc_count(kLoginRpc), 0);
}

TEST_F(MkviewTest, ExistingStorageIsRefusedAndUntouched)
{
    // A bare directory with no view in it is enough for the refusal; the file written next shows
    // whether its contents survive.
    ASSERT_EQ(mkdir(storage().c_str(), 0700), 0);
    korvid_test::write_file(storage() + "/keep", "data");
    // Not even a request that does not parse gets further.
    Reply r = run_op("<MkView version=\"1\"/>");
    EXPECT_EQ(r.status(), 20018);
    EXPECT_EQ(r.message, "View at \"" + storage() + "\" exists.\n");
    EXPECT_EQ(korvid_test::read_file(storage() + "/keep"), "data");
    EXPECT_FALSE(TNAgent_View_Handler::has_view());
    EXPECT_EQ(server().rpc_count(kLoginRpc), 0);
}

TEST_F(MkviewTest, RefusedLoginLeavesNoStorageAndNoRegistration)
{
    korvid_sim::ClientMkviewFields f = fields();
    // The settings are complete, only the password is wrong, so the request passes the field
    // checks and it is the server that refuses it.
    f.server = ClientOpsTest::server_xml(true, clientops_test::kUser, "wrong");
    Reply r = run_op(korvid_sim::client_mkview_xml(f));
    EXPECT_EQ(r.status(), 20034) << last_response();
    EXPECT_TRUE(r.has_message());
    // Exactly one call: the refusal came from the server, and the login was not tried again.
    EXPECT_EQ(server().rpc_count(kLoginRpc), 1);
    EXPECT_FALSE(exists(storage()));
    EXPECT_FALSE(exists(cache_dir()));
    EXPECT_FALSE(registered());
}

TEST_F(MkviewTest, FailedRulesFetchLeavesNoStorage)
{
    // Makes only the fetch of the rules fail, so the creation breaks at a later point than in the
    // tests that spoil the request.
    server().set_handler("Tarn_QVel::getconfigspec_rpc", [](const korvid_sim::RemoteRequest &) {
        korvid_sim::RemoteReply reply;
        reply.status = 5;
        reply.message = "no rules today";
        return reply;
    });
    Reply r = run_op(mkview_xml());
    // Any nonzero status will do; how the server's 5 is passed on is not fixed here.
    EXPECT_NE(r.status(), 0) << last_response();
    EXPECT_TRUE(r.has_message());
    EXPECT_FALSE(exists(storage()));
    EXPECT_FALSE(registered());
}

// A cache directory that is somebody else's (not empty) fails the creation;
// what was there stays, and the half-made storage goes.
TEST_F(MkviewTest, FailedCreationKeepsForeignCacheDirectory)
{
    ASSERT_EQ(mkdir(cache_dir().c_str(), 0700), 0);
    // This file makes the directory foreign, and it must be there before the request runs.
    korvid_test::write_file(cache_dir() + "/theirs", "x");
    Reply r = run_op(mkview_xml());
    EXPECT_EQ(r.status(), 20051) << last_response();
    EXPECT_TRUE(r.has_message());
    // The clean-up has to tell the two directories apart: the storage made by this request goes,
    // the cache directory that was there before it stays with its file.
    EXPECT_FALSE(exists(storage()));
    EXPECT_EQ(korvid_test::read_file(cache_dir() + "/theirs"), "x");
    EXPECT_FALSE(registered());
    EXPECT_FALSE(TNAgent_View_Handler::has_view());
}

} // namespace
