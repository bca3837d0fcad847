// What the remote client writes to the agent's trace: the session's fields
// with its secrets masked.
#include <gtest/gtest.h>

#include <unistd.h>

#include "odfs/remote_client/http_client_util.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "remote_client/rclient_test_util.h"

namespace {

// Dumps a session and logs in with tracing on, then searches the written file for texts that must
// and must not be there. The trace has to be closed before it is read, and it is switched off
// afterwards so that later tests do not write to it.
class Trace : public rclient_test::RemoteTest {};

TEST_F(Trace, SecretsAreMasked)
{
    trace_configure("RCLIENT", 4);
    trace_file_init("tester", getpid());
    session()->init(sim.url(), "alice", "", "secret", "grp", "", "puser", "ppass", "", 0, "", "");
    session()->print_session();
    ASSERT_EQ(login("alice", "secret"), 0);
    trace_close();
    std::string text = korvid_test::read_file(trace_file_path());
    trace_configure(nullptr, 0);
    EXPECT_NE(text.find("Password <not empty>"), std::string::npos) << text;
    EXPECT_NE(text.find("p pass <not empty>"), std::string::npos);
    EXPECT_NE(text.find("Adding header [x-morvex-login-credentials:<not empty>]"),
              std::string::npos);
    EXPECT_NE(text.find("User alice"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("ppass"), std::string::npos);
    // Base64 hides nothing, so the encoded pair must be absent just as the plain password is.
    EXPECT_EQ(text.find(base64_encode("alice:secret")), std::string::npos);
}

} // namespace
