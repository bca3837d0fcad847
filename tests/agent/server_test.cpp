// Server settings from a request's server node, and their validity.
#include <gtest/gtest.h>

#include <thread>

#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/xml/qv_xml_elem.h"

namespace {

// A request element with a server node holding the given children.
struct Request {
    // Built before the constructor body runs, so its address can serve there as the parent of the
    // server node.
    QvXmlElem root{"StartView", nullptr, nullptr};
    QvXmlElem *server = nullptr;

    // A null online leaves the attribute out altogether, while "" adds it with an empty value; the
    // parser is tested with both.
    Request(const char *online, std::vector<std::pair<std::string, std::string>> children)
    {
        server = new QvXmlElem("server", nullptr, &root);
        if (online)
            server->add_attribute("online", online);
        // The parent passed to the constructor is the only link to each child, as the pointer is
        // dropped once the text is appended.
        for (auto &c : children)
            (new QvXmlElem(c.first, nullptr, server))->append_text(c.second);
    }
};

// The settings are static and outlive a test, so they are put back to their defaults on both sides
// of each one. RefusedNodes relies on this: it expects online 1 and an empty user without setting
// them itself.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { TNAgent_Server::set_settings(TNAgent_Server::Settings()); }
    void TearDown() override { TNAgent_Server::set_settings(TNAgent_Server::Settings()); }
};

TEST_F(ServerTest, ParsesEveryChildAndCompletesTheUrl)
{
    Request r("false", {{"server-url", " http://host:8080/qv \r\n"},
                        {"username", "alice"},
                        {"domain", "CORP"},
                        {"password", "pw"},
                        {"proxy-username", "pu"},
                        {"proxy-password", "pp"},
                        {"f-proxy-host", "proxy"},
                        {"f-proxy-port", "3128"},
                        {"qv-primary-group", "dev"},
                        {"qv-groups", "dev;qa"}});
    // The first flag lets the URL be taken from the node, the second the online attribute.
    ASSERT_EQ(TNAgent_Server::parse_server_info(&r.root, true, true), 0);
    TNAgent_Server::Settings s = TNAgent_Server::get_settings();
    EXPECT_EQ(s.online, 0);
    EXPECT_EQ(s.server_url, "http://host:8080/qv/tarn");
    EXPECT_EQ(s.user, "alice");
    EXPECT_EQ(s.domain, "CORP");
    EXPECT_EQ(s.password, "pw");
    EXPECT_EQ(s.proxy_user, "pu");
    EXPECT_EQ(s.proxy_password, "pp");
    EXPECT_EQ(s.proxy_host, "proxy");
    EXPECT_EQ(s.proxy_port, "3128");
    EXPECT_EQ(s.primary_group, "dev");
    EXPECT_EQ(s.groups, "dev;qa");
    EXPECT_EQ(TNAgent_Server::get_server_url(), s.server_url);

    // Absent children empty their settings; without the URL flag the URL
    // stays; an empty "online" leaves the flag.
    Request again("", {{"server-url", "http://other/"}, {"username", "bob"}});
    ASSERT_EQ(TNAgent_Server::parse_server_info(&again.root, false, true), 0);
    s = TNAgent_Server::get_settings();
    // This 0 is left from the first parse; the default is 1, so a reset of the flag would show
    // here.
    EXPECT_EQ(s.online, 0);
    // The kept URL is not completed a second time, which would end it in "/tarn/tarn".
    EXPECT_EQ(s.server_url, "http://host:8080/qv/tarn");
    EXPECT_EQ(s.user, "bob");
    EXPECT_EQ(s.password, "");
    EXPECT_EQ(s.groups, "");
}

TEST_F(ServerTest, UrlEndingInSlashGetsOnlyTarn)
{
    Request r(nullptr, {{"server-url", "https://h/base/"}});
    ASSERT_EQ(TNAgent_Server::parse_server_info(&r.root, true, false), 0);
    EXPECT_EQ(TNAgent_Server::get_server_url(), "https://h/base/tarn");
}

TEST_F(ServerTest, RefusedNodes)
{
    QvXmlElem bare("Connect", nullptr, nullptr);
    // A request without a server node and a null request give the same status.
    EXPECT_EQ(TNAgent_Server::parse_server_info(&bare, true, true), 20022);
    EXPECT_EQ(TNAgent_Server::parse_server_info(nullptr, true, true), 20022);

    // The comparison is exact; a refused node changes nothing.
    for (const char *online : {"TRUE", "False", "yes", "1"}) {
        // The username shows whether anything is stored before the refusal: if it were, the user
        // would read "mallory" below instead of "".
        Request r(online, {{"username", "mallory"}});
        EXPECT_EQ(TNAgent_Server::parse_server_info(&r.root, true, true), 20022) << online;
        EXPECT_EQ(TNAgent_Server::get_online(), 1);
        EXPECT_EQ(TNAgent_Server::get_server_user(), "");
    }
    // Without the online flag the attribute is not looked at.
    Request ignored("TRUE", {{"username", "u"}});
    // The same "TRUE" that gave 20022 above passes here.
    EXPECT_EQ(TNAgent_Server::parse_server_info(&ignored.root, false, false), 0);
}

// Online settings need a URL, user and password. Proxy host and port must be given together or not
// at all, and so must proxy user and password, though these two may stand without a host. Offline,
// even a half-filled proxy passes, as in the last row.
TEST_F(ServerTest, ValidityTable)
{
    struct Case {
        int online;
        const char *url, *user, *password, *phost, *pport, *puser, *ppass;
        bool valid;
    } cases[] = {
        {1, "u", "a", "p", "", "", "", "", true},
        {1, "", "a", "p", "", "", "", "", false},
        {1, "u", "", "p", "", "", "", "", false},
        {1, "u", "a", "", "", "", "", "", false},
        {1, "u", "a", "p", "proxy", "", "", "", false},
        {1, "u", "a", "p", "", "3128", "", "", false},
        {1, "u", "a", "p", "proxy", "3128", "", "", true},
        {1, "u", "a", "p", "", "", "pu", "", false},
        {1, "u", "a", "p", "", "", "", "pp", false},
        {1, "u", "a", "p", "", "", "pu", "pp", true},
        {0, "", "", "", "", "", "", "", true},
        {0, "", "", "", "proxy", "", "pu", "", true},
    };
    for (const Case &c : cases) {
        // Starting from defaults keeps one row's values out of the next and leaves the fields
        // outside the table, such as domain and groups, unset.
        TNAgent_Server::Settings s;
        s.online = c.online;
        s.server_url = c.url;
        s.user = c.user;
        s.password = c.password;
        s.proxy_host = c.phost;
        s.proxy_port = c.pport;
        s.proxy_user = c.puser;
        s.proxy_password = c.ppass;
        // is_valid takes no argument and judges the shared settings, so the row has to be stored
        // first.
        TNAgent_Server::set_settings(s);
        EXPECT_EQ(TNAgent_Server::is_valid(), c.valid)
            << c.online << c.url << c.user << c.password << c.phost << c.pport;
    }
}

} // namespace
