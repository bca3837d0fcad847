// Utilities of the agent: string and path tables, identifier keys, message
// formatting at its limit, time stamps and directory tests.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/xdr/tarn_xdr.h"
#include "support/test_support.h"

namespace U = TNAgent_Util;

namespace {

// Pairs an input with the text expected back. The path, URL and line-end tables below share it, so
// neither member is tied to paths.
struct PathCase {
    const char *in;
    const char *out;
};

TEST(AgentUtil, SanitizePath)
{
    // Empty and "." segments go, as does a trailing slash, while ".." and names that merely begin
    // with a dot stay. In "./a" just the dot is dropped, which leaves "/a". Backslashes do not
    // separate segments here.
    const PathCase cases[] = {
        {"//a//./b/.", "/a/b"}, {"a/./b", "a/b"},      {"./a", "/a"},
        {"a/", "a"},            {"a/b/../c", "a/b/../c"}, {".hidden/x", ".hidden/x"},
        {"a\\.\\b", "a\\.\\b"}, {".", ""},              {"", ""},
        {"/", ""},              {"a/.b/.", "a/.b"},    {"./", ""},
    };
    for (const PathCase &c : cases)
        EXPECT_EQ(U::sanitize_path(c.in), c.out) << c.in;
}

TEST(AgentUtil, ParentAndServerFromUrl)
{
    // The cut is at the last slash, after backslashes become forward ones. "/a" and a bare name
    // both give an empty parent, and the trailing slash of "a/" counts as the cut, giving "a".
    const PathCase parents[] = {
        {"/a/b/c", "/a/b"}, {"C:\\dir\\file", "C:/dir"}, {"/a", ""}, {"name", ""}, {"a/", "a"},
    };
    for (const PathCase &c : parents)
        EXPECT_EQ(U::parent_path(c.in), c.out) << c.in;

    const PathCase urls[] = {
        {"http://host:8080", "host:8080"},
        {"https://host/dir/file", "host/dir"},
        {"https://host/", "host"},
        {"host/tarn", "host"},
        {"plain", "plain"},
    };
    for (const PathCase &c : urls)
        EXPECT_EQ(U::server_from_url(c.in), c.out) << c.in;
}

// Empty pieces at the start and in the middle are kept, but one after a final delimiter is not:
// "a,,b," gives "a", "" and "b". The delimiter is matched as a whole string, as "::" shows.
TEST(AgentUtil, Tokenize)
{
    struct Case {
        const char *text;
        const char *delim;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b,", ",", {"a", "", "b"}},
        {",a", ",", {"", "a"}},
        {"a::b::c", "::", {"a", "b", "c"}},
        {"", ",", {}},
        {"abc", ",", {"abc"}},
    };
    for (const Case &c : cases) {
        // The old element proves that the output is replaced, not appended to, even when the text
        // is empty.
        std::vector<std::string> out = {"stale"};
        U::tokenize(c.text, out, c.delim);
        EXPECT_EQ(out, c.pieces) << c.text;
    }
}

TEST(AgentUtil, StringEdits)
{
    // When one text is a prefix of the other, the shorter compares greater, the reverse of strcmp.
    // A differing letter still gives the usual sign.
    EXPECT_EQ(U::compare_nocase("abc", "ABCD"), 1);
    EXPECT_EQ(U::compare_nocase("ABCD", "abc"), -1);
    EXPECT_EQ(U::compare_nocase("ABC", "abc"), 0);
    EXPECT_LT(U::compare_nocase("abc", "ABD"), 0);

    EXPECT_EQ(U::trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(U::trim(" \t\r\n"), "");
    std::string s = "  x  ";
    U::trim_in_place(s);
    EXPECT_EQ(s, "x");

    // Only a full "\r\n" at the end is removed; a lone or reversed pair stays.
    const PathCase crlf[] = {{"a\r\n", "a"}, {"a\n", "a\n"}, {"\r", "\r"}, {"\r\n", ""}, {"a\n\r", "a\n\r"}};
    for (const PathCase &c : crlf) {
        std::string t = c.in;
        U::strip_crlf(t);
        EXPECT_EQ(t, c.out);
    }
    // One slash is taken per call, and a backslash is left, whereas the leading strip below
    // removes a whole run of both kinds.
    std::string t = "a//";
    U::strip_trailing_slash(t);
    EXPECT_EQ(t, "a/");
    t = "a\\";
    U::strip_trailing_slash(t);
    EXPECT_EQ(t, "a\\");
    t = "\\/\\a/b";
    U::strip_leading_slashes(t);
    EXPECT_EQ(t, "a/b");
    EXPECT_TRUE(U::starts_with_slash("\\a"));
    EXPECT_FALSE(U::starts_with_slash("a/"));
    EXPECT_TRUE(U::has_slash("a\\b"));
    EXPECT_FALSE(U::has_slash("ab"));
    EXPECT_TRUE(U::paths_equal("a\\b", "a/b"));
    EXPECT_FALSE(U::paths_equal("a/B", "a/b"));
    EXPECT_TRUE(U::is_all_digits("0123"));
    EXPECT_FALSE(U::is_all_digits(""));
    EXPECT_FALSE(U::is_all_digits("12a"));
    // Replaced text is not searched again, or "a" to "aa" would never end. An empty search string
    // changes nothing.
    EXPECT_EQ(U::replace_all("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(U::replace_all("x.y.z", ".", "::"), "x::y::z");
    EXPECT_EQ(U::replace_all("abc", "", "z"), "abc");
    EXPECT_EQ(U::quote_if_blank("a b"), "\"a b\"");
    EXPECT_EQ(U::quote_if_blank("a\tb"), "\"a\tb\"");
    EXPECT_EQ(U::quote_if_blank("ab"), "ab");
    EXPECT_TRUE(U::is_true_string("true"));
    EXPECT_FALSE(U::is_true_string("TRUE"));

    // The 9 shows that success writes the mode; the rejected word then leaves the earlier 2 in
    // place.
    int mode = 9;
    EXPECT_TRUE(U::parse_conflict_mode("rename", &mode));
    EXPECT_EQ(mode, 2);
    EXPECT_FALSE(U::parse_conflict_mode("Keep", &mode));
    EXPECT_EQ(mode, 2);

    EXPECT_EQ(U::map_db_status(0), 0);
    EXPECT_EQ(U::map_db_status(1002), 20002);
    EXPECT_EQ(U::map_db_status(1052), 20002);
    EXPECT_EQ(U::map_db_status(1008), 20001);
}

TEST(AgentUtil, ParseDottedIp)
{
    uint32_t ip = 0;
    ASSERT_TRUE(U::parse_dotted_ip("10.1.2.255", &ip));
    // Reading the bytes from memory checks network order, first part first, whatever the byte
    // order of the host.
    unsigned char b[4];
    memcpy(b, &ip, 4);
    EXPECT_EQ(b[0], 10);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(b[2], 2);
    EXPECT_EQ(b[3], 255);
    // Malformed text fails and leaves the result alone.
    const char *bad[] = {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "a.b.c.d", "1..2.3",
                         "1.2.3.4 ", "-1.2.3.4", "1.2.3.0004", "99999999999.1.1.1"};
    for (const char *text : bad) {
        uint32_t out = 0xdeadbeef;
        EXPECT_FALSE(U::parse_dotted_ip(text, &out)) << text;
        EXPECT_EQ(out, 0xdeadbeefu) << text;
    }
}

TEST(AgentUtil, IdentifierKeys)
{
    tbs_uuid_t uuid;
    memset(&uuid, 0, sizeof uuid);
    uuid.time_low = 0x01020304;
    uuid.node[5] = 0xab;
    char buf[U::key_buffer_size];
    // 2147483661 is 2^31 + 13, so an id narrowed to a signed 32-bit int would print as a negative
    // number.
    U::format_dbid_replica(&uuid, 2147483661L, buf);
    EXPECT_STREQ(buf, "2147483661@replicauuid:010203040000000000000000000000ab");
    // The overload with its arguments swapped must build the same form of key.
    U::format_dbid_replica(7L, &uuid, buf);
    EXPECT_STREQ(buf, "7@replicauuid:010203040000000000000000000000ab");

    tbs_oid_t oid;
    memset(&oid, 0, sizeof oid);
    oid.time_low = 0xffffffff;
    // The replica is passed first but printed last, and both ids use the dotted form, unlike the
    // plain hex digits of the keys above.
    U::format_oid_replica(&uuid, &oid, buf);
    EXPECT_STREQ(buf, "oid:ffffffff.00000000.0000.00:00:00:00:00:00"
                      "@replicauuid:01020304.00000000.0000.00:00:00:00:00:ab");

    tarn_scope_t scope;
    memset(&scope, 0, sizeof scope);
    strcpy(scope.name, "/vob/dir");
    // Above 2147483647, so printing it as signed would show a negative number.
    scope.gn = 4000000000u;
    EXPECT_EQ(U::scope_to_string(scope),
              "scope oid =00000000.00000000.0000.00:00:00:00:00:00; scope pn = \"/vob/dir\"; "
              "scope_gn = 4000000000");
    // A name without a terminator is read to the end of its buffer only.
    memset(scope.name, 'n', sizeof scope.name);
    // 89 is all but the name: 11 for "scope oid =", 40 for the oid, 14 up to the opening quote, 3
    // after the name, 11 for "scope_gn = " and 10 digits.
    EXPECT_EQ(U::scope_to_string(scope).size(), 89u + sizeof scope.name);
}

TEST(AgentUtil, FormatAtItsLimit)
{
    // The number given to format is the index into this array, not the value in ids: 1 picks the
    // "row" text, whose id is 2.
    static const char *const fmts[] = {"%s", "row %d of %s\n"};
    static const uint16_t ids[] = {1, 2};
    static const imsg_msg_table table = {"t", "t", IMSG_COUNT_SET(2, 1), fmts, ids};

    EXPECT_EQ(U::format(&table, 1, 3, "x"), "row 3 of x\n");
    // The longest text that fits, as one byte of the buffer goes to the terminator. One character
    // more and the table form returns an error text instead of a cut message.
    std::string fits(U::format_buffer_size - 1, 'a');
    EXPECT_EQ(U::format(&table, 0, fits.c_str()), fits);
    std::string over(U::format_buffer_size, 'a');
    EXPECT_EQ(U::format(&table, 0, over.c_str()), "Internal error: message 0 is too long");
    EXPECT_EQ(U::format(&table, 5), "Internal error: could not load message 5");
    EXPECT_EQ(U::format(_tna_lib_lib_msg_table_adr(), TNA_LIB_SHUTTING_DOWN),
              "tarn_agent is shutting down; no new requests can be processed.\n");
    EXPECT_EQ(U::format("%s-%d", "a", 1), "a-1");
    // Without a table, an overlong text is cut to the buffer rather than replaced by an error.
    EXPECT_EQ(U::format("%s", over.c_str()).size(), U::format_buffer_size - 1);
}

TEST(AgentUtil, TimestampsStrictlyIncrease)
{
    ks_timeval_t prev, next;
    U::unique_timestamp(&prev);
    // Calls this close together can fall within one microsecond, so a plain clock reading could
    // repeat.
    for (int i = 0; i < 10000; i++) {
        U::unique_timestamp(&next);
        ASSERT_TRUE(next.tv_sec > prev.tv_sec ||
                    (next.tv_sec == prev.tv_sec && next.tv_usec > prev.tv_usec));
        ASSERT_GE(next.tv_usec, 0);
        // A step past 999999 has to carry into tv_sec.
        ASSERT_LE(next.tv_usec, 999999);
        prev = next;
    }
}

class AgentUtilFiles : public korvid_test::SandboxTest {};

TEST_F(AgentUtilFiles, FindInAncestorsAndDirIsEmpty)
{
    std::string deep = path("a/b/c");
    ASSERT_EQ(system(("mkdir -p " + deep).c_str()), 0);
    korvid_test::write_file(path("a/.marker"), "");
    // The marker lies two levels above the starting directory; the next check shows that the start
    // itself is searched too.
    EXPECT_TRUE(U::find_in_ancestors(".marker", deep));
    EXPECT_TRUE(U::find_in_ancestors(".marker", path("a")));
    EXPECT_FALSE(U::find_in_ancestors(".nothing_named_so", deep));

    bool empty = false;
    EXPECT_EQ(U::dir_is_empty(deep, &empty), 0);
    EXPECT_TRUE(empty);
    EXPECT_EQ(U::dir_is_empty(path("a"), &empty), 0);
    EXPECT_FALSE(empty);
    // A missing directory is reported by status, not as an empty one.
    EXPECT_EQ(U::dir_is_empty(path("missing"), &empty), 20050);

    std::string home = getenv("HOME");
    EXPECT_EQ(U::get_user_home(), home);
    EXPECT_FALSE(U::get_user_name().empty());
}

} // namespace
