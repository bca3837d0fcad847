// The harness itself: the client tools' reply reader, the simulated server's
// config spec and VOB information as the remote client
// decodes them, and a view made by MkView against the simulated server,
// registered at the driver simulator and served by its driver threads.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "clientops_fixture.h"
#include "ns/ns_wire_native.h"
#include "odfs/remote_client/get_configspec.h"
#include "odfs/remote_client/get_vobinfo.h"
#include "odfs/remote_client/login.h"
#include "odfs/remote_client/logout.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/xdr/tarn_xdr.h"
#include "tbs/tbs_uuid.h"

namespace clientops_test {
namespace {

namespace vw = korvid_sim::view_wire;

// lstat does not follow a symbolic link, so a dangling link still counts as existing. Any lstat
// failure, not only a missing name, reads as false.
bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Compares member by member rather than the structs as a whole, so padding bytes could never make
// two equal ids differ. Only the node array goes through memcmp.
bool same_uuid(const vw::Uuid &a, const vw::Uuid &b)
{
    return a.time_low == b.time_low && a.time_mid == b.time_mid && a.time_hi_and_version == b.time_hi_and_version &&
           a.clock_seq_hi_and_reserved == b.clock_seq_hi_and_reserved && a.clock_seq_low == b.clock_seq_low &&
           std::memcmp(a.node, b.node, sizeof a.node) == 0;
}

// The text is formatted into a local buffer and leaves as a std::string, so the caller holds its
// own copy after the buffer is gone.
std::string oid_str(const tbs_oid_t &o)
{
    char text[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&o, text);
}

TEST(ReplyReaderTest, ReadsRepliesAndRefusesBrokenOnes)
{
    // One row per document. A document that does not parse is expected to leave an empty root, an
    // empty message and status -1. The same -1 stands for a status that is present but not a
    // number, so only the parsed flag tells the two apart. In the EndView row the character
    // references &#x41; and &#66; decode to A and B, and the newline that ends the message is
    // kept.
    struct Case {
        const char *xml;
        bool parsed;
        const char *root;
        int status;
        const char *message;
        const char *child_name;
        const char *child_text;
    } cases[] = {
        {"<Connect tx-id=\"7\" status-code=\"0\"/>", true, "Connect", 0, "", nullptr, nullptr},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EndView tx-id='1' status-code=\"20033\">"
         "<status-message>Not &lt;online&gt; &amp; &#x41;&#66;.\n</status-message></EndView>\n",
         true, "EndView", 20033, "Not <online> & AB.\n", nullptr, nullptr},
        {"<GetConfigSpec tx-id=\"2\" status-code=\"0\"><element-rules>element * /main/LATEST\r\n"
         "</element-rules><zpm-element-rules/><load-rules><![CDATA[load /a <b>\n]]></load-rules></GetConfigSpec>",
         true, "GetConfigSpec", 0, "", "load-rules", "load /a <b>\n"},
        {"<MkView status-code=\"-5\"><!-- c --><status-message>x</status-message></MkView>", true, "MkView", -5,
         "x", nullptr, nullptr},
        // Broken documents: a client tool cannot read them.
        {"", false, "", -1, "", nullptr, nullptr},
        {"<A status-code=\"0\">", false, "", -1, "", nullptr, nullptr},
        {"<A status-code=\"0\"></B>", false, "", -1, "", nullptr, nullptr},
        {"<A status-code=\"0\"/><B/>", false, "", -1, "", nullptr, nullptr},
        {"<A status-code=\"0\" status-code=\"1\"/>", false, "", -1, "", nullptr, nullptr},
        {"<A a=\"&bogus;\"/>", false, "", -1, "", nullptr, nullptr},
        {"<A status-code=0/>", false, "", -1, "", nullptr, nullptr},
        {"text<A/>", false, "", -1, "", nullptr, nullptr},
        // Present but not a number.
        {"<A status-code=\"12x\"/>", true, "A", -1, "", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xml);
        Reply r = parse_reply(c.xml);
        EXPECT_EQ(r.parsed, c.parsed);
        EXPECT_EQ(r.root, c.root);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.message, c.message);
        // Rows with a null child name skip this check. The GetConfigSpec row names load-rules,
        // whose CDATA text must come back with its literal <b> and newline untouched.
        if (c.child_name) {
            EXPECT_TRUE(r.has_child(c.child_name));
            EXPECT_EQ(r.child(c.child_name), c.child_text);
        }
    }
    // The status message sits between two ordinary children, which shows that taking it out keeps
    // the others in document order.
    Reply r = parse_reply("<X status-code=\"0\"><a>1</a><status-message>m</status-message><b>2</b></X>");
    ASSERT_TRUE(r.parsed);
    EXPECT_TRUE(r.has_message());
    // Fatal on a wrong size, because the next lines index both entries.
    ASSERT_EQ(r.children.size(), 2u); // the message is not among the others
    EXPECT_EQ(r.children[0], std::make_pair(std::string("a"), std::string("1")));
    EXPECT_EQ(r.children[1], std::make_pair(std::string("b"), std::string("2")));
    // The message text is an empty string when the element is missing, so has_message is what
    // tells whether one was sent.
    EXPECT_FALSE(parse_reply("<X status-code=\"0\"/>").has_message());
}

// A round trip: the builder must escape <, & and quotes in the field values, and the reader must
// decode them to the same text. If only one side changed its escaping, the comparison would fail.
TEST(RequestBuilderTest, BuildsWhatTheReaderReadsBack)
{
    korvid_sim::ClientServerFields f;
    f.url = "http://127.0.0.1:1/wan";
    f.username = "a<b";
    f.password = "p&\"w";
    Reply r = parse_reply(korvid_sim::client_connect_xml("9", korvid_sim::client_server_xml(f)));
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.root, "Connect");
    EXPECT_EQ(r.attr("version"), "1");
    EXPECT_EQ(r.attr("tx-id"), "9");
    const korvid_sim::ClientXmlNode *server = r.tree.child("server");
    // Fatal when missing, since the pointer is dereferenced below.
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->attrs.at("online"), "true");
    EXPECT_EQ(server->child("username")->text, "a<b");
    EXPECT_EQ(server->child("password")->text, "p&\"w");
    EXPECT_EQ(server->child("domain"), nullptr); // empty fields are left out

    Reply mk = parse_reply(korvid_sim::client_mkview_xml({}));
    ASSERT_TRUE(mk.parsed);
    EXPECT_EQ(mk.root, "MkView");
    EXPECT_FALSE(mk.attrs.count("tx-id")); // MkView and StartView carry none
    EXPECT_EQ(mk.child("view-type"), "tarn");
    EXPECT_FALSE(mk.has_child("view-uuid"));
    EXPECT_FALSE(parse_reply(korvid_sim::client_startview_xml("")).attrs.count("tx-id"));
}

// The simulated server's config spec and VOB information,
// read by the remote client's own commands.
class ServerModelTest : public ClientOpsTest {
protected:
    // The server's status of a command run.
    static int rpc_status(RClient_Abstract_Cmd &cmd)
    {
        // A run that fails outright gives -1. A caller expecting a particular server status, such
        // as 1002, therefore also proves that the call itself went through.
        if (cmd.run() != 0)
            return -1;
        std::string message;
        int status = 0;
        cmd.check_rpc_status(nullptr, message, status);
        return status;
    }

    // The session is set up before the Login command runs, and both get the same user, groups and
    // server URL. A failed ASSERT here only leaves this helper, so callers must check
    // HasFatalFailure before going on.
    void login()
    {
        RClient_Session *s = RClient_Session::get_session();
        s->set_time_outs(10, 10);
        s->init(server().url(), kUser, "", kPassword, "grp", "g1,g2", "", "", "", 0, "", "");
        Login login(kUser, kPassword, "", "grp", "g1,g2", server().url(), "", "", "", 0);
        ASSERT_EQ(login.run(), 0);
    }
};

TEST_F(ServerModelTest, AnswersConfigSpecAndVobInfoFromItsModel)
{
    login();
    ASSERT_FALSE(HasFatalFailure());
    tbs_uuid_t view;
    ASSERT_EQ(tbs_str_to_uuid(kViewUuid, &view), 0);
    {
        Get_ConfigSpec cs(view);
        ASSERT_EQ(cs.run(), 0) << cs.get_status().get_message();
        EXPECT_EQ(cs.get_elem_rules(), kElemRules);
        EXPECT_EQ(cs.get_zpm_elem_rules(), kZpmRules);
        EXPECT_EQ(cs.get_load_rules(), "load /alpha/src\nload /beta\n");
        EXPECT_TRUE(cs.get_frozen_scopes().empty());
    }
    {
        // Frozen scopes only when asked for.
        server().edit_model([](korvid_sim::SimViewModel &m) {
            m.frozen_scopes.push_back({fixture_vobs()[0].root, "/alpha/src", 4});
        });
        // Asked after the scope was added to the model, so an empty list shows that the missing
        // flag, not an empty model, keeps the scopes out.
        Get_ConfigSpec plain(view);
        ASSERT_EQ(plain.run(), 0);
        EXPECT_TRUE(plain.get_frozen_scopes().empty());
        // The second argument asks for the frozen scopes. The entry put into the model comes back
        // field by field: root oid, path, and 4 as gn.
        Get_ConfigSpec frozen(view, true);
        ASSERT_EQ(frozen.run(), 0) << frozen.get_status().get_message();
        std::vector<tarn_scope_t> scopes = frozen.get_frozen_scopes();
        ASSERT_EQ(scopes.size(), 1u);
        EXPECT_EQ(oid_str(scopes[0].scope_oid), fixture_vobs()[0].root);
        EXPECT_STREQ(scopes[0].name, "/alpha/src");
        EXPECT_EQ(scopes[0].gn, 4u);
    }
    {
        // Another view is not the model's.
        tbs_uuid_t other;
        ASSERT_EQ(tbs_str_to_uuid("11111111.22222222.3333.44:55:66:77:88:99", &other), 0);
        Get_ConfigSpec cs(other);
        // Any nonzero result will do here, including the -1 of a failed run.
        EXPECT_NE(rpc_status(cs), 0);
    }
    for (const FixtureVob &v : fixture_vobs()) {
        SCOPED_TRACE(v.tag);
        Get_VOBInfo info(v.tag);
        ASSERT_EQ(info.run(), 0) << info.get_status().get_message();
        EXPECT_EQ(oid_str(info.get_family_oid()), v.family);
        EXPECT_EQ(oid_str(info.get_replica_oid()), v.replica);
        EXPECT_EQ(info.get_storage(), v.storage);
        EXPECT_FALSE(info.is_public());
    }
    // The run must succeed and the refusal arrive as a status in the reply; a failed run would
    // give -1 instead of 1002.
    Get_VOBInfo unknown("/nosuch");
    EXPECT_EQ(rpc_status(unknown), 1002);
    // The refused lookup counts too: one call for each fixture VOB plus one for /nosuch, so two
    // VOBs make 3.
    EXPECT_EQ(server().rpc_count("Tarn_QVel::getvobinfo_rpc"), 3);

    // Checked before the logout as well, so the count of 1 afterwards can only come from the
    // Logout command.
    EXPECT_EQ(server().logout_count(), 0);
    Logout logout;
    EXPECT_EQ(logout.run(), 0);
    EXPECT_EQ(server().logout_count(), 1);
}

using HarnessTest = ClientOpsTest;

TEST_F(HarnessTest, MakeViewRegistersAndServesTheView)
{
    Reply r = make_view();
    ASSERT_TRUE(r.parsed) << last_response();
    EXPECT_EQ(r.root, "MkView");
    ASSERT_EQ(r.status(), 0) << r.message;
    EXPECT_FALSE(r.attrs.count("tx-id"));
    ASSERT_TRUE(view_made());
    EXPECT_TRUE(exists(storage()));
    EXPECT_EQ(lyra().view_tags().count(kServerTag), 1u);
    EXPECT_EQ(lyra().request_devices().count(kViewUuid), 1u);
    // What the operations take as the view root is the fixture's.
    EXPECT_EQ(TNAgent_View_Handler::get_view()->get_view_root(), view_root());
    // Exact counts: making the view must log in once and fetch the config spec once, so a repeated
    // call fails the test.
    EXPECT_EQ(server().rpc_count("Tarn_QVel::login_rpc"), 1);
    EXPECT_EQ(server().rpc_count("Tarn_QVel::getconfigspec_rpc"), 1);

    // An unknown root on the served view.
    Reply unknown = run_op(korvid_sim::client_request_xml("NoSuchOperation", "7"));
    ASSERT_TRUE(unknown.parsed) << last_response();
    EXPECT_EQ(unknown.root, "XMLError");
    // The reply's root is XMLError, not the name of the operation that was asked for.
    EXPECT_EQ(unknown.status(), 20020);
}

TEST_F(HarnessTest, DriverThreadsAnswerRootFromTheServersModel)
{
    ASSERT_EQ(make_view().status(), 0) << last_response();
    // The VOBs are mounted only after the view is made, since the mount is recorded under the
    // view's tag: the key below is the view tag and the VOB tag joined by a bar.
    ASSERT_EQ(mount_vobs(), 0);
    EXPECT_EQ(lyra().mounts().count(std::string(kServerTag) + "|" + fixture_vobs()[1].tag), 1u);

    vw::GetattrReply root;
    ASSERT_EQ(driver_root(1, &root), 0);
    EXPECT_EQ(root.status, 0);
    EXPECT_EQ(root.vstat.fstat.type, 2u); // the VOB root directory
    EXPECT_EQ(root.vstat.mtype, 3);
    tbs_oid_t ver;
    // The model keeps the root's oid as text, while the driver's answer carries it in wire form.
    // It is parsed and then converted so that both sides can be compared.
    ASSERT_EQ(tbs_str_to_oid(fixture_vobs()[1].root.c_str(), &ver), 0);
    EXPECT_TRUE(same_uuid(root.vstat.obj, nswire::wire_oid(ver)));
    // The first answer may take more than one metadata call, so the count is kept as a baseline
    // instead of being fixed at 1.
    const int metadata = server().rpc_count("Tarn_QVel::getmetadata_rpc");
    EXPECT_GE(metadata, 1);
    // Asked again, the view answers from what it holds.
    vw::GetattrReply again;
    ASSERT_EQ(driver_root(1, &again), 0);
    EXPECT_EQ(again.status, 0);
    // An unchanged count proves that the second answer cost no further metadata call to the
    // server.
    EXPECT_EQ(server().rpc_count("Tarn_QVel::getmetadata_rpc"), metadata);
}

} // namespace
} // namespace clientops_test
