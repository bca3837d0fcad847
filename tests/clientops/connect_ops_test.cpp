// Connect, Disconnect and GetConfigSpec against a served view and the
// simulated server: logins and logouts only when the state changes, a
// refused login leaving the agent offline, and the config
// spec from the server (refreshing the cache files) or from the
// cache files offline.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "sim/client_sim.h"

namespace {

using clientops_test::ClientOpsTest;
using clientops_test::Reply;

const char kLogin[] = "Tarn_QVel::login_rpc";

class ConnectOpsTest : public ClientOpsTest {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        Reply r = make_view(true);
        ASSERT_EQ(0, r.status()) << last_response();
        ASSERT_EQ(1, TNAgent_Server::get_online());
    }

    Reply connect(const std::string &password = clientops_test::kPassword)
    {
        return run_op(korvid_sim::client_connect_xml("7", server_xml(true, clientops_test::kUser, password)));
    }
    Reply disconnect() { return run_op(korvid_sim::client_disconnect_xml("8")); }
    Reply get_config_spec() { return run_op(korvid_sim::client_getconfigspec_xml("9")); }

    std::string file(const char *name) const { return storage() + "/" + name; }

    // The cached form of a rules text: trimmed lines, blank ones dropped,
    // joined by CR LF.
    static std::string cached_form(const std::string &text)
    {
        std::string out;
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            size_t a = line.find_first_not_of(" \t\r\n");
            if (a != std::string::npos) {
                size_t b = line.find_last_not_of(" \t\r\n");
                if (!out.empty())
                    out += "\r\n";
                out += line.substr(a, b - a + 1);
            }
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return out;
    }
};

TEST_F(ConnectOpsTest, LoginsAndLogoutsOnlyWhenTheStateChanges)
{
    const int logins = server().rpc_count(kLogin);
    const int logouts = server().logout_count();

    // Already online: nothing is sent.
    Reply r = connect();
    EXPECT_EQ("Connect", r.root);
    EXPECT_EQ("7", r.attr("tx-id"));
    EXPECT_EQ(0, r.status());
    EXPECT_EQ(logins, server().rpc_count(kLogin));

    r = disconnect();
    EXPECT_EQ("Disconnect", r.root);
    EXPECT_EQ(0, r.status());
    EXPECT_FALSE(r.has_message());
    EXPECT_EQ(0, TNAgent_Server::get_online());
    EXPECT_EQ(logouts + 1, server().logout_count());

    // Already offline: no second logout.
    EXPECT_EQ(0, disconnect().status());
    EXPECT_EQ(logouts + 1, server().logout_count());

    // Coming back online logs in once and drops what the driver cached.
    const int view_invals = lyra().invalidations(TNA_INVAL_VIEW);
    EXPECT_EQ(0, connect().status());
    EXPECT_EQ(0, connect().status());
    EXPECT_EQ(logins + 1, server().rpc_count(kLogin));
    EXPECT_EQ(1, TNAgent_Server::get_online());
    EXPECT_EQ(view_invals + 1, lyra().invalidations(TNA_INVAL_VIEW));
}

TEST_F(ConnectOpsTest, RefusedLoginLeavesTheAgentOffline)
{
    ASSERT_EQ(0, disconnect().status());
    const int logins = server().rpc_count(kLogin);

    Reply r = connect("wrong password");
    EXPECT_EQ(20034, r.status());
    EXPECT_TRUE(r.has_message());
    EXPECT_EQ(logins + 1, server().rpc_count(kLogin));
    EXPECT_EQ(0, TNAgent_Server::get_online());

    // The request's faults, before anything is sent.
    struct Case {
        const char *what;
        std::string xml;
        int status;
    };
    const Case cases[] = {
        {"no server element", korvid_sim::client_request_xml("Connect", "7"), 20022},
        {"no tx-id", korvid_sim::client_request_xml("Connect", "", server_xml()), 20021},
        {"version too new", korvid_sim::client_request_xml("Connect", "7", server_xml(), "2"), 20024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status, run_op(c.xml).status()) << last_response();
        EXPECT_EQ(logins + 1, server().rpc_count(kLogin));
        EXPECT_EQ(0, TNAgent_Server::get_online());
    }

    // The right credentials still work afterwards.
    EXPECT_EQ(0, connect().status());
    EXPECT_EQ(1, TNAgent_Server::get_online());
}

TEST_F(ConnectOpsTest, GetConfigSpecOnlineRewritesBothCacheFiles)
{
    server().edit_model([](korvid_sim::SimViewModel &m) {
        m.elem_rules = "element * CHECKEDOUT\n\n  element * /main/LATEST  \n";
        m.zpm_elem_rules = "zpm rule";
    });
    TNAgent_ConfigSpec cache(storage());
    ASSERT_EQ(0, cache.add_load_rules({"/vobs/a/x"}));

    Reply r = get_config_spec();
    ASSERT_EQ(0, r.status()) << last_response();
    EXPECT_EQ("GetConfigSpec", r.root);
    EXPECT_EQ("element * CHECKEDOUT\n\n  element * /main/LATEST  \n", r.child("element-rules"));
    EXPECT_EQ("zpm rule", r.child("zpm-element-rules"));
    EXPECT_NE(std::string::npos, r.child("load-rules").find("load /vobs/a/x\n"));
    EXPECT_EQ("element * CHECKEDOUT\n\n  element * /main/LATEST  \n\n",
              korvid_test::read_file(file(".config_spec")));
    EXPECT_EQ("zpm rule\n", korvid_test::read_file(file(".config_spec_zpm")));
}

TEST_F(ConnectOpsTest, ConnectDisconnectThenGetConfigSpecOfflineFromTheFiles)
{
    const std::string rules = "element * CHECKEDOUT\n element * /main/LATEST \n";
    server().edit_model([&](korvid_sim::SimViewModel &m) { m.elem_rules = rules; });
    ASSERT_EQ(0, disconnect().status());
    ASSERT_EQ(0, connect().status());
    ASSERT_EQ(0, get_config_spec().status()); // refreshes the files
    ASSERT_EQ(0, disconnect().status());
    const int requests = static_cast<int>(server().requests().size());

    Reply r = get_config_spec();
    EXPECT_EQ(0, r.status()) << last_response();
    EXPECT_EQ(cached_form(rules), r.child("element-rules"));
    EXPECT_TRUE(r.has_child("zpm-element-rules"));
    EXPECT_EQ(requests, static_cast<int>(server().requests().size()));
}

TEST_F(ConnectOpsTest, GetConfigSpecOfflineWithoutCacheFiles)
{
    TNAgent_ConfigSpec cache(storage());
    std::vector<tarn_scope_t> scopes;
    ASSERT_EQ(0, cache.get_cached_load_scopes(scopes));
    ASSERT_EQ(0, cache.delete_load_scopes(scopes, false));
    ASSERT_EQ(0, disconnect().status());
    unlink(file(".config_spec").c_str());
    unlink(file(".config_spec_zpm").c_str());

    // No load rules: the element is there and empty.
    Reply r = get_config_spec();
    EXPECT_EQ(0, r.status()) << last_response();
    EXPECT_FALSE(r.has_message());
    for (const char *name : {"element-rules", "zpm-element-rules", "load-rules"}) {
        EXPECT_TRUE(r.has_child(name)) << name;
        EXPECT_EQ("", r.child(name)) << name;
    }

    // The load rules come from the database, files or not.
    ASSERT_EQ(0, cache.add_load_rules({"/vobs/a/x", "/vobs/b/y"}));
    r = get_config_spec();
    EXPECT_EQ(0, r.status());
    EXPECT_EQ("", r.child("element-rules"));
    EXPECT_EQ("load /vobs/a/x\nload /vobs/b/y\n", r.child("load-rules"));
}

// Offline the rules come only from the view's own files in the storage it
// holds: a link or a second name put at a rules file's name, or a link to
// another storage put at the storage's name once the view is served, makes
// no outside file the view's rules; that read is refused.
TEST_F(ConnectOpsTest, GetConfigSpecOfflineReadsNoRulesThroughALink)
{
    ASSERT_EQ(0, get_config_spec().status()); // the cache files are written
    ASSERT_EQ(0, disconnect().status());
    const std::string outside = path("outside");
    const std::string theirs = outside + "/.config_spec";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
    korvid_test::write_file(theirs, "element * /outside/LATEST\n");
    const std::string kept = path("kept");
    struct Case {
        const char *what;
        std::string moved; // put aside while the case runs
        int (*plant)(const char *target, const char *at);
        std::string target, at;
    };
    const Case cases[] = {
        {"a link at the rules file", file(".config_spec"), symlink, theirs, file(".config_spec")},
        {"a second name at the rules file", file(".config_spec"), link, theirs,
         file(".config_spec")},
        {"a link at the storage", storage(), symlink, outside, storage()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, rename(c.moved.c_str(), kept.c_str()));
        ASSERT_EQ(0, c.plant(c.target.c_str(), c.at.c_str()));
        Reply r = get_config_spec();
        EXPECT_NE(0, r.status()) << last_response();
        EXPECT_EQ(std::string::npos, last_response().find("/outside/")) << last_response();
        ASSERT_EQ(0, unlink(c.at.c_str()));
        ASSERT_EQ(0, rename(kept.c_str(), c.moved.c_str()));
        EXPECT_EQ("element * /outside/LATEST\n", korvid_test::read_file(theirs));
    }
    EXPECT_EQ(0, get_config_spec().status()) << last_response();
}

// The rules fetched online are written only into the storage the view
// holds: a link to another directory put at the storage's name once the view
// is served gets neither the rules nor a temporary file, and a file of that
// name there keeps its text.
TEST_F(ConnectOpsTest, GetConfigSpecWritesNoRulesThroughALinkAtTheStorage)
{
    ASSERT_EQ(0, get_config_spec().status()) << last_response();
    const std::string outside = path("outside");
    const std::string theirs = outside + "/.config_spec";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
    korvid_test::write_file(theirs, "element * /outside/LATEST\n");
    const std::string kept = path("kept");
    ASSERT_EQ(0, rename(storage().c_str(), kept.c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), storage().c_str()));
    Reply r = get_config_spec();
    EXPECT_NE(0, r.status()) << last_response();
    EXPECT_EQ("element * /outside/LATEST\n", korvid_test::read_file(theirs));
    struct stat st;
    EXPECT_NE(0, lstat((theirs + ".tmp").c_str(), &st));
    EXPECT_NE(0, lstat((outside + "/.config_spec_zpm").c_str(), &st));
    ASSERT_EQ(0, unlink(storage().c_str()));
    ASSERT_EQ(0, rename(kept.c_str(), storage().c_str()));
    EXPECT_EQ(0, get_config_spec().status()) << last_response();
}

// A view of type "zpm": offline, both files are read, each on its own.
class ZpmViewTest : public ClientOpsTest {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        korvid_sim::ClientMkviewFields f;
        f.view_uuid = clientops_test::kViewUuid;
        f.view_type = "zpm";
        f.cache_dir = cache_dir();
        f.server_tag = clientops_test::kServerTag;
        f.server = server_xml(true);
        ASSERT_EQ(0, run_op(korvid_sim::client_mkview_xml(f)).status()) << last_response();
    }
};

TEST_F(ZpmViewTest, OfflineAnEmptyZpmFileDoesNotHideTheElementRules)
{
    ASSERT_EQ(0, run_op(korvid_sim::client_disconnect_xml("1")).status());
    korvid_test::write_file(storage() + "/.config_spec", "element * /main/LATEST\n");
    korvid_test::write_file(storage() + "/.config_spec_zpm", "\n");
    Reply r = run_op(korvid_sim::client_getconfigspec_xml("2"));
    EXPECT_EQ(0, r.status()) << last_response();
    EXPECT_EQ("element * /main/LATEST", r.child("element-rules"));
    EXPECT_EQ("", r.child("zpm-element-rules"));

    korvid_test::write_file(storage() + "/.config_spec_zpm", " zpm a \nzpm b\n");
    r = run_op(korvid_sim::client_getconfigspec_xml("3"));
    EXPECT_EQ(0, r.status());
    EXPECT_EQ("zpm a\r\nzpm b", r.child("zpm-element-rules"));
    EXPECT_EQ("element * /main/LATEST", r.child("element-rules"));
}

} // namespace
