// Request side of the remote client: argument lines, Base64, the keystore
// suffix of a URL, the handle pool and the keystore of a login.
#include <gtest/gtest.h>

#include <cstring>

#include <curl/curl.h>

#include "odfs/remote_client/http_client_base.h"
#include "odfs/remote_client/http_client_util.h"
#include "odfs/remote_client/login.h"
#include "odfs/remote_client/rclient_msgs.h"
#include "odfs/remote_client/rclient_request_args.h"
#include "odfs/remote_client/rclient_session.h"
#include "support/test_support.h"

namespace {

// Compares small helpers with tables of exact text and drives the session object directly, with no
// server behind it. The session tests share the one object that get_session returns, so the pool
// test starts with a flush and the credentials test calls init before each read. The keystore test
// runs in a sandbox, because the path it gets depends on which files exist under home.
TEST(RequestArgs, LinesInOrderWithTheirEscapes)
{
    RClient_Request_Args args;
    args.add_arg("u", std::string("v"));
    args.add_arg("n", 3);
    args.add_arg("f", true);
    args.add_arg("g", false);
    args.add_arg("l", -5000000000L);
    args.add_arg("two", std::string("a\nb"));
    args.add_arg("end", std::string("x\n"));
    // Of these characters only the line feed is escaped: '=', '&', a blank and '%' pass through
    // unchanged, so a value that already holds the text %0A keeps it.
    args.add_arg("kept", std::string("p=q&r %0A"));
    // The first '=' of a line ends the name, so a name that is empty or holds '=' could not be
    // read back. Such a call adds no line: this one and the next two leave nothing in the expected
    // text.
    args.add_arg("a=b", std::string("dropped"));
    args.add_arg("", std::string("dropped"));
    args.add_arg("=", 1);
    // An argument without a value is its bare name, with no '='.
    args.add_arg("flag");
    EXPECT_EQ(args.get_args(), "u=v\nn=3\nf=1\ng=0\nl=-5000000000\ntwo=a%0Ab\nend=x%0A\n"
                               "kept=p=q&r %0A\nflag\n");
    EXPECT_TRUE(RClient_Request_Args::check_arg_name("x"));
    EXPECT_FALSE(RClient_Request_Args::check_arg_name("x="));
    EXPECT_FALSE(RClient_Request_Args::check_arg_name(""));
}

TEST(Base64, EncodeTable)
{
    // One to six bytes go through each padding length twice. The last row needs its explicit
    // length, because the literal would otherwise end at the NUL byte.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto &c : cases)
        EXPECT_EQ(base64_encode(c.first), c.second) << c.second;
}

TEST(Base64, DecodeTable)
{
    // Two characters carry 12 bits, enough for one byte, and three carry 18, enough for two, so
    // "Zm8" decodes without padding. A lone character carries 6 bits, less than a byte, and is
    // refused.
    struct Case {
        const char *text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"Zm9vYmFy", true, "foobar"},
        {"Zm9vYg==", true, "foob"},
        {"Zm9vYmE=", true, "fooba"},
        {"Zm8", true, "fo"},             // no trailing '='
        {"Zm9v\r\nYmFy", true, "foobar"}, // characters outside the alphabet skipped
        {"Zg==junk", true, "f"},         // the first '=' ends the text
        {"", true, ""},
        {"Z===", false, ""},             // one character before '='
        {"Zm9v=", false, ""},            // '=' after a full group
        {"Z", false, ""},                // one character at the end
        {"//4A", true, std::string("\xff\xfe\x00", 3)},
    };
    for (const Case &c : cases) {
        // Compared only when decoding succeeds; the failing rows promise nothing about what is
        // left in the output.
        std::string out = "unchanged";
        EXPECT_EQ(base64_decode(c.text, &out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
    // A blank stands for '+' (a form decoder turned it into one).
    std::string blank;
    // These two bytes encode to "++8=". Only the first '+' is turned into a blank, so the decoder
    // meets both spellings in one text.
    std::string encoded = base64_encode("\xfb\xef");
    ASSERT_NE(encoded.find('+'), std::string::npos);
    encoded[encoded.find('+')] = ' ';
    ASSERT_TRUE(base64_decode(encoded, &blank));
    EXPECT_EQ(blank, "\xfb\xef");
}

TEST(Session, TrimUrlHostname)
{
    const char *cases[][2] = {
        {"https://h:9443/wan", "h(9443)"},
        {"https://h/wan", "h(443)"},
        {"https://h", "h(443)"},
        {"https://[fe80::1]:8443/wan", "[fe80++1](8443)"},
        {"https://[fe80::1]/wan", "[fe80++1](443)"},
        {"https://[fe80::1/wan", "[fe80++1(443)"},
        {"http://h:9443/wan", ""},
        {"HTTPS://h/wan", ""},
        {"https:h", "https:h"},
    };
    for (auto &c : cases)
        EXPECT_EQ(RClient_Session::trim_url_hostname(c[0]), c[1]) << c[0];
}

TEST(Session, PoolTakeTwoReturnOneFlushReturnTheSecond)
{
    RClient_Session *s = RClient_Session::get_session();
    s->flush_curl_handles();
    ASSERT_EQ(s->handles_out(), 0);
    CURL *a = s->get_curl_handle();
    CURL *b = s->get_curl_handle();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(s->handles_out(), 2);
    s->release_curl_handle(a);
    EXPECT_EQ(s->pooled_handles(), 1u);
    // The returned handle is reused first.
    EXPECT_EQ(s->get_curl_handle(), a);
    // The flush comes while b is still out, so it stays pending until b is returned.
    s->release_curl_handle(a);
    s->flush_curl_handles();
    EXPECT_EQ(s->pooled_handles(), 0u);
    EXPECT_TRUE(s->flush_pending());
    s->release_curl_handle(b); // destroyed, not pooled
    EXPECT_EQ(s->handles_out(), 0);
    EXPECT_FALSE(s->flush_pending());
    EXPECT_EQ(s->pooled_handles(), 0u);
    // With the flush completed, pooling works again: c is kept on its return, where b was
    // destroyed.
    CURL *c = s->get_curl_handle();
    EXPECT_NE(c, nullptr);
    s->release_curl_handle(c);
    EXPECT_EQ(s->pooled_handles(), 1u);
}

TEST(Session, CredentialsWithAndWithoutDomain)
{
    RClient_Session *s = RClient_Session::get_session();
    std::string plain;
    // The password holds a ':' of its own and is not escaped, so only the first ':' of the decoded
    // text separates user and password.
    s->init("http://h/wan", "bob", "", "pw:x", "", "", "", "", "", 0, "", "");
    ASSERT_TRUE(base64_decode(s->get_credentials(), &plain));
    EXPECT_EQ(plain, "bob:pw:x");
    s->init("http://h/wan", "bob", "CORP", "pw", "", "", "", "", "", 0, "", "");
    ASSERT_TRUE(base64_decode(s->get_credentials(), &plain));
    EXPECT_EQ(plain, "CORP\\bob:pw");
}

TEST(Transport, HeaderLinesStoredWithoutTheirLineEnd)
{
    std::vector<std::string> headers;
    // The blank line adds no entry, yet its full length must be returned: libcurl takes any other
    // count as an error and ends the transfer.
    const char *lines[] = {"HTTP/1.1 200 OK\r\n", "Set-Cookie: Session=S1\r\n", "\r\n", "X\r\n"};
    for (const char *line : lines) {
        size_t n = std::strlen(line);
        EXPECT_EQ(Http_Client_Base::write_header_callback(const_cast<char *>(line), 1, n, &headers),
                  n);
    }
    EXPECT_EQ(headers, (std::vector<std::string>{"HTTP/1.1 200 OK", "Set-Cookie: Session=S1", "X"}));
}

TEST(Catalogue, RowsAndVersionLine)
{
    EXPECT_EQ(rclient_format_message(RCLIENT_MSG_SETOPT, 43, "text", 10002),
              "Error \"43\" (text) setting option 10002.\n");
    EXPECT_EQ(rclient_format_message(RCLIENT_MSG_TLS, 35, "handshake"),
              "Error in SSL configuration = 35 (handshake).\n");
    EXPECT_EQ(rclient_format_message(RCLIENT_MSG_FORM), "Error adding form fields to POST request.\n");
    EXPECT_EQ(rclient_format_message(RCLIENT_MSG_NO_STORAGE, "/vobs/a"),
              "VOB storage not found for \"/vobs/a\".\n");
    char line[128];
    // The returned count is used as the length of the text, so the comparison also proves that it
    // leaves out the terminating NUL.
    int n = rclient_sprint_version(line, sizeof line);
    EXPECT_EQ(std::string(line, static_cast<size_t>(n)),
              "librclient                        9.0.1.5 (Mon Oct 15 23:01:58 2018)\n");
}

class LoginKeystore : public korvid_test::SandboxTest {};

TEST_F(LoginKeystore, PerServerFileWhenPresentElsePlain)
{
    std::string home = path("home");
    // An http URL looks for the bare "_" name, absent here.
    EXPECT_EQ(Login::keystore_path("http://h:8080/wan"), home + "/.keystore_qv_tarn");
    // An http URL has an empty suffix, so its own file is the plain name plus "_". The https URL
    // below looks for the suffix h(9443), finds no such file and falls back to the plain name, not
    // to this one.
    korvid_test::write_file(home + "/.keystore_qv_tarn_", "x");
    EXPECT_EQ(Login::keystore_path("http://h:8080/wan"), home + "/.keystore_qv_tarn_");
    EXPECT_EQ(Login::keystore_path("https://h:9443/wan"), home + "/.keystore_qv_tarn");
    korvid_test::write_file(home + "/.keystore_qv_tarn_h(9443)", "x");
    EXPECT_EQ(Login::keystore_path("https://h:9443/wan"), home + "/.keystore_qv_tarn_h(9443)");
    // The default password of a login's keystore stays as stored keystores expect.
    EXPECT_STREQ(Login::default_keystore_password, "lumbrake");
}

} // namespace
