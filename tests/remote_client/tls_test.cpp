// TLS roles of the transport against the simulated server over HTTPS, with a
// self-signed certificate for "localhost" made at test time; the server is
// reached as 127.0.0.1, so the host name never matches.
#include <gtest/gtest.h>

#include <cstdlib>

#include "odfs/remote_client/rclient_codes.h"
#include "remote_client/rclient_test_util.h"

using korvid_sim::RemoteSim;
using rclient_test::PingCmd;

namespace {

class Tls : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (!KORVID_SIM_TLS || std::system("openssl version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no TLS library or openssl command";
        ASSERT_TRUE(make_cert("server"));
        ASSERT_TRUE(make_cert("other"));
        ASSERT_EQ(sim.start(0, path("server.pem"), path("server.key")), 0);
        sim.set_handler(rclient_test::ping_rpc, rclient_test::ping_reply);
        RClient_Session *s = RClient_Session::get_session();
        s->flush_curl_handles();
        s->clear_cookies();
        s->set_time_outs(10, 10);
        unsetenv("QVEL_NOVERIFY_PEER");
        unsetenv("QVEL_NOVERIFY_HOST");
    }
    void TearDown() override
    {
        sim.stop();
        unsetenv("QVEL_NOVERIFY_PEER");
        unsetenv("QVEL_NOVERIFY_HOST");
        SandboxTest::TearDown();
    }
    // name.pem (certificate), name.key, name.pub (its public key).
    bool make_cert(const std::string &name)
    {
        std::string base = path(name);
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost"
                          " -addext subjectAltName=DNS:localhost -keyout '" + base +
                          ".key' -out '" + base + ".pem' >/dev/null 2>&1 && openssl x509 -in '" +
                          base + ".pem' -pubkey -noout > '" + base + ".pub'";
        return std::system(cmd.c_str()) == 0;
    }
    int ping_with_keystore(const std::string &keystore)
    {
        RClient_Session::get_session()->init(sim.url(), "alice", "", "secret", "", "", "", "", "",
                                             0, keystore, keystore.empty() ? "" : "lumbrake");
        PingCmd cmd;
        int rc = cmd.run();
        message = cmd.get_status().get_message();
        return rc;
    }
    RemoteSim sim;
    std::string message;
};

TEST_F(Tls, SystemStoreRefusesTheSelfSignedServer)
{
    EXPECT_EQ(ping_with_keystore(""), RCLIENT_REQUEST_FAILED);
    EXPECT_TRUE(sim.requests().empty());
    // Presence alone switches the checks off, also with an empty value.
    setenv("QVEL_NOVERIFY_PEER", "", 1);
    setenv("QVEL_NOVERIFY_HOST", "", 1);
    EXPECT_EQ(ping_with_keystore(""), 0) << message;
    // A login's keystore that does not exist leaves the system store in place
    // instead of failing the request.
    ASSERT_EQ(Login::keystore_path(sim.url()), path("home/.keystore_qv_tarn"));
    Login login("alice", "secret", "", "", "", sim.url(), "", "", "", 0);
    EXPECT_EQ(login.run(), 0) << login.get_status().get_message();
}

TEST_F(Tls, SessionKeystoreTrustsItsCertificateAndChecksTheHost)
{
    std::string keystore = path("home/.keystore_qv_tarn");
    korvid_test::write_file(keystore, korvid_test::read_file(path("server.pem")));
    // Trusted, but issued for localhost.
    EXPECT_EQ(ping_with_keystore(keystore), RCLIENT_REQUEST_FAILED);
    korvid_test::write_file(keystore + "_hnfail", "");
    EXPECT_EQ(ping_with_keystore(keystore), 0) << message;
    // The marker does not make an untrusted server trusted (a new connection:
    // a pooled one would be reused with the verification it had).
    korvid_test::write_file(keystore, korvid_test::read_file(path("other.pem")));
    RClient_Session::get_session()->flush_curl_handles();
    EXPECT_EQ(ping_with_keystore(keystore), RCLIENT_REQUEST_FAILED);
}

TEST_F(Tls, PerServerKeystoreIsPinned)
{
    // The name a login to this URL looks for.
    std::string keystore = path("home/.keystore_qv_tarn_127.0.0.1(" +
                                std::to_string(sim.port()) + ")");
    ASSERT_EQ(Login::keystore_path(sim.url()), path("home/.keystore_qv_tarn"));
    korvid_test::write_file(keystore, korvid_test::read_file(path("server.pem")) +
                                          korvid_test::read_file(path("server.pub")));
    ASSERT_EQ(Login::keystore_path(sim.url()), keystore);
    Login login("alice", "secret", "", "", "", sim.url(), "", "", "", 0);
    EXPECT_EQ(login.run(), 0) << login.get_status().get_message();
    EXPECT_EQ(RClient_Session::get_session()->get_keystore_file(), keystore);
    // Another server's key in the same place: the pin refuses this one.
    korvid_test::write_file(keystore, korvid_test::read_file(path("other.pem")) +
                                          korvid_test::read_file(path("other.pub")));
    RClient_Session::get_session()->flush_curl_handles();
    EXPECT_EQ(ping_with_keystore(keystore), RCLIENT_REQUEST_FAILED);
    EXPECT_NE(message.find("Error executing request"), std::string::npos) << message;
}

} // namespace
