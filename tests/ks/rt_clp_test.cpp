// Command-line parsing: the splitter and join, flag recognition, the
// command stack and the history file.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ks/base_capture.h"
#include "ks/clp.h"
#include "ks/stg.h"
#include "nt/ntregy.h"
#include "support/test_support.h"

namespace {

using ks_base_test::Capture;

// Ties a storage area to a scope. What the parser allocates in it is gone when the scope ends, so
// results needed for longer must be copied out. The object must not be copied itself, as both
// copies would delete the same area.
struct Area {
    stg_area_t a = stg_create_area(1000);
    ~Area() { stg_delete_area(&a); }
};

// Runs the splitter in an area of its own and copies the arguments into strings before that area
// is deleted. On failure the list is empty and rc tells why; on success the argument vector must
// also end with a null pointer at v[count].
std::vector<std::string> split(const std::string &text, int *rc)
{
    Area area;
    int count = -1;
    char **v = nullptr;
    *rc = clp_parse_string(text.c_str(), area.a, &count, &v);
    std::vector<std::string> out;
    for (int i = 0; *rc == 0 && i < count; i++)
        out.push_back(v[i]);
    if (*rc == 0) {
        EXPECT_EQ(v[count], nullptr);
    }
    return out;
}

TEST(ClpSplit, Table)
{
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        V want;
    };
    const Case cases[] = {
        {"", V{}},
        {"  \t ", V{}},
        {"  a  bc\td ", V{"a", "bc", "d"}},
        {"\"a b\" c", V{"a b", "c"}},
        {"'x \"y' z", V{"x \"y", "z"}},
        {"x\"y\"z", V{"xy", "z"}},           // a closing quote ends the argument
        {"\"a\"\"b\"\"c\"", V{"a", "b", "c"}}, // three arguments in one run
        {"\"\" a", V{"", "a"}},
        {"^\"a ^'b ^\\c ^d", V{"\"a", "'b", "\\c", "^d"}},
        {"\"^\"x^\\ ^y\"", V{"\\\"x\\\\ ^y"}},
        {"caf\xc3\xa9 \"\xc3\xa9t\xc3\xa9\"", V{"caf\xc3\xa9", "\xc3\xa9t\xc3\xa9"}},
    };
    for (const Case &c : cases) {
        int rc = -1;
        EXPECT_EQ(split(c.text, &rc), c.want) << c.text;
        EXPECT_EQ(rc, 0) << c.text;
    }
}

TEST(ClpSplit, Failures)
{
    Capture cap;
    int rc = -1;
    split("a \"b c", &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(cap.text().find("Bad command line: unterminated quoted string"), std::string::npos);
    cap.clear();
    // An argument of exactly CLP_MAX_ARG characters is accepted and one more is refused, in plain
    // and in quoted text alike. The quotes themselves do not count.
    std::string fits(CLP_MAX_ARG, 'x');
    auto got = split("a " + fits, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(got.at(1).size(), (size_t)CLP_MAX_ARG);
    split("a " + fits + "y", &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(cap.text().find("Token buffer overflow, max size is 8192."), std::string::npos);
    split("\"" + fits + "y\"", &rc);
    EXPECT_EQ(rc, 1);
}

TEST(ClpJoin, QuotesWhatNeedsItAndRoundTrips)
{
    Area area;
    // With the fourth parameter set to 1, blanks, tabs, a star and an empty argument bring quotes
    // around the argument. One that is quoted already is left alone, so 'q r' comes back from the
    // parser without its quotes: the round trip keeps the number of arguments but not that text.
    const char *args[] = {"prog", "a b", "", "x*", "plain", "'q r'", "t\tu"};
    char *text = nullptr;
    ASSERT_EQ(clp_argv_to_string(7, (char *const *)args, area.a, 1, &text), 0);
    EXPECT_STREQ(text, "prog \"a b\" \"\" \"x*\" plain 'q r' \"t\tu\"");
    int count = 0;
    char **v = nullptr;
    ASSERT_EQ(clp_parse_string(text, area.a, &count, &v), 0);
    ASSERT_EQ(count, 7);
    EXPECT_STREQ(v[1], "a b");
    EXPECT_STREQ(v[2], "");
    EXPECT_STREQ(v[5], "q r");
    // With 0 the arguments are joined by blanks alone; the two given here would be parsed as
    // three.
    ASSERT_EQ(clp_argv_to_string(2, (char *const *)args, area.a, 0, &text), 0);
    EXPECT_STREQ(text, "prog a b");
    Capture cap;
    // An argument that starts with a quote but does not close it cannot be written so that it
    // parses again, so the join fails.
    const char *bad[] = {"\"open"};
    EXPECT_EQ(clp_argv_to_string(1, (char *const *)bad, area.a, 1, &text), 1);
    EXPECT_NE(cap.text().find("unterminated quoted string"), std::string::npos);
}

// The values run from 1 to 6 in this order, and the expected texts in the tables below use these
// numbers: 3 is -one, 5 is -old.
enum { kRecurse = 1, kAll, kOne, kTwo, kOld, kMany };

// Letters in brackets are optional, so -rec, -recu and -recurse are the same flag. An alias
// follows the flag whose value it shares. The flags between the two exclusion marks cannot be used
// together, and a null name ends the table.
const clp_flag_desc_t kFlags[] = {
    {"-rec[urse]", kRecurse, 0},
    {"-r", kRecurse, CLP_ALIAS_FLAG},
    {"-a[ll]", kAll, 0},
    CLP_START_MUTUAL_EXCLUSION,
    {"-one", kOne, 0},
    {"-two", kTwo, 0},
    CLP_END_MUTUAL_EXCLUSION,
    {"-old", kOld, CLP_OBSOLETE_FLAG},
    {"-many", kMany, CLP_REPEATABLE_FLAG},
    {nullptr, 0, 0},
};

// Parses a command line; returns each flag result as "value" or "!rc".
std::string flags_of(const std::string &line, std::string *messages = nullptr, int quiet = 0)
{
    Capture cap;
    clp_hdl_t *h = clp_create_hdl_using_string(line.c_str(), kFlags, STG_AREA_NULL);
    if (h == nullptr)
        return "no handle";
    std::string out;
    // A result of 0 brings a flag value, 1 a refused flag and 2 the end of the flags. After a
    // refusal one argument is taken and dropped before the loop goes on. In the tables a refused
    // flag is the last word of its line, so no later argument is lost.
    for (;;) {
        int value = 0;
        int rc = clp_get_next_flag_value(h, quiet, &value);
        if (rc == 2)
            break;
        if (rc == 1) {
            out += "!1 ";
            char *skip;
            clp_get_next_arg(h, &skip);
            continue;
        }
        out += std::to_string(value) + " ";
    }
    char *arg = nullptr;
    while (clp_get_next_arg(h, &arg) == 0)
        out += std::string("[") + arg + "] ";
    clp_destroy_hdl(&h);
    EXPECT_EQ(h, nullptr);
    if (messages)
        *messages = cap.text();
    return out;
}

TEST(ClpFlags, Table)
{
    struct Case {
        const char *line;
        const char *want;
        const char *message; // expected in the output, or ""
    };
    // -re is shorter than the required -rec and -recursex longer than the full name, so both are
    // unknown. -r after -rec counts as a duplicate because the alias has the same value. Flags end
    // at -- , which is itself dropped, or at the first word that is not a flag: in "cmd x -a" the
    // -a is an ordinary argument.
    const Case cases[] = {
        {"cmd -rec -a file", "1 2 [file] ", ""},
        {"cmd -recurse -all", "1 2 ", ""},
        {"cmd -recu", "1 ", ""},
        {"cmd -re", "!1 ", "Unrecognized option \"-re\""},
        {"cmd -recursex", "!1 ", "Unrecognized option \"-recursex\""},
        {"cmd -r", "1 ", ""},
        {"cmd -rec -r", "1 !1 ", "Illegal duplicate use of flag \"-r\""},
        {"cmd -one -two", "3 !1 ", "Illegal use of mutually exclusive flags \"-two\" and \"-one\""},
        {"cmd -many -many", "6 6 ", ""},
        {"cmd -- -a x", "[-a] [x] ", ""},
        {"cmd x -a", "[x] [-a] ", ""},
        {"cmd -x", "!1 ", "Unrecognized option \"-x\""},
    };
    for (const Case &c : cases) {
        std::string messages;
        EXPECT_EQ(flags_of(c.line, &messages), c.want) << c.line;
        // A row without a message demands that nothing at all was printed.
        if (*c.message) {
            EXPECT_NE(messages.find(c.message), std::string::npos) << c.line << ": " << messages;
        } else {
            EXPECT_EQ(messages, "") << c.line;
        }
    }
    // The quiet mode refuses the flag just the same but prints nothing.
    std::string messages;
    EXPECT_EQ(flags_of("cmd -x", &messages, 1), "!1 ");
    EXPECT_EQ(messages, "");
}

TEST(ClpFlags, ObsoleteModes)
{
    struct Case {
        const char *mode; // null: unset
        const char *want;
        bool message;
    };
    // With the variable unset or "warn" the flag works and a message appears; "fail" in upper or
    // mixed case refuses it with a message; another word lets it through silently.
    const Case cases[] = {{nullptr, "5 ", true}, {"warn", "5 ", true}, {"Fail", "!1 ", true},
                          {"other", "5 ", false}};
    for (const Case &c : cases) {
        if (c.mode)
            setenv("QUORVEL_OBSO_SYN", c.mode, 1);
        else
            unsetenv("QUORVEL_OBSO_SYN");
        std::string messages;
        EXPECT_EQ(flags_of("cmd -old", &messages), c.want) << (c.mode ? c.mode : "unset");
        EXPECT_EQ(messages.find("Obsolete command or flag: \"-old\"") != std::string::npos, c.message)
            << messages;
    }
    setenv("QUORVEL_OBSO_SYN", "FAIL", 1);
    {
        Capture cap;
        EXPECT_EQ(clp_check_obsolete(), 1);
        EXPECT_NE(cap.text().find("Obsolete syntax was used."), std::string::npos);
    }
    // The environment belongs to the whole process, so the variable is removed before later cases
    // run.
    unsetenv("QUORVEL_OBSO_SYN");
}

TEST(ClpFlags, BadDescriptorTables)
{
    // Two flags with one value and no alias mark are reported with a null handle. The tables after
    // this one, with wrong marks, end the process instead, so they are checked in a child by
    // EXPECT_DEATH.
    const clp_flag_desc_t same[] = {{"-a", 1, 0}, {"-b", 1, 0}, {nullptr, 0, 0}};
    {
        Capture cap;
        EXPECT_EQ(clp_create_hdl_using_string("cmd", same, STG_AREA_NULL), nullptr);
        EXPECT_NE(cap.text().find("\"-a\" and \"-b\" have the same value"), std::string::npos);
    }
    const clp_flag_desc_t nested[] = {CLP_START_MUTUAL_EXCLUSION, CLP_START_MUTUAL_EXCLUSION,
                                      {nullptr, 0, 0}};
    EXPECT_DEATH(clp_create_hdl_using_string("cmd", nested, STG_AREA_NULL), "nested");
    const clp_flag_desc_t stray[] = {CLP_END_MUTUAL_EXCLUSION, {nullptr, 0, 0}};
    EXPECT_DEATH(clp_create_hdl_using_string("cmd", stray, STG_AREA_NULL), "without matching");
    // An alias as the first entry has no flag before it to stand for.
    const clp_flag_desc_t orphan[] = {{"-a", 1, CLP_ALIAS_FLAG}, {nullptr, 0, 0}};
    EXPECT_DEATH(clp_create_hdl_using_string("cmd", orphan, STG_AREA_NULL), "alias flag \"-a\"");
    EXPECT_DEATH(
        {
            int v;
            clp_get_next_flag_value(nullptr, 0, &v);
        },
        "NULL HANDLE");
}

TEST(ClpHandle, SubargsUngetSaveRestoreAndLastFlag)
{
    Area area;
    clp_hdl_t *h = clp_create_hdl_using_string("cmd -rec a,b,,c d", kFlags, area.a);
    ASSERT_NE(h, nullptr);
    char name[64];
    // No flag has been read yet, so there is no name to give and the result is 2.
    EXPECT_EQ(clp_get_last_flag_name(h, 1, sizeof name, name), 2);
    int v;
    ASSERT_EQ(clp_get_next_flag_value(h, 0, &v), 0);
    // With 0 the name comes as the table spells it, with 1 as it was typed. A size of 5 just holds
    // the four characters of -rec and the terminator.
    EXPECT_EQ(clp_get_last_flag_name(h, 0, sizeof name, name), 0);
    EXPECT_STREQ(name, "-rec[urse]");
    EXPECT_EQ(clp_get_last_flag_name(h, 1, 5, name), 0);
    EXPECT_STREQ(name, "-rec");
    // The position is saved after -rec, with "a,b,,c" as the next argument.
    clp_hdl_t *saved = clp_save_hdl(h);
    ASSERT_NE(saved, nullptr);
    std::string pieces;
    char *piece;
    // Two commas in a row give an empty piece. The loop stops at the end of this argument, not of
    // the line: the next call goes on with d, and after that the result is 2 however often it is
    // asked.
    while (clp_get_next_subarg(h, &piece) == 0)
        pieces += std::string("<") + piece + ">";
    EXPECT_EQ(pieces, "<a><b><><c>");
    EXPECT_EQ(clp_get_next_subarg(h, &piece), 0);
    EXPECT_STREQ(piece, "d");
    EXPECT_EQ(clp_get_next_subarg(h, &piece), 2);
    EXPECT_EQ(clp_get_next_subarg(h, &piece), 2);
    EXPECT_EQ(piece, nullptr);
    clp_restore_hdl(h, saved);
    char *arg;
    ASSERT_EQ(clp_get_next_arg(h, &arg), 0);
    EXPECT_STREQ(arg, "a"); // pieces were cut in place
    // Two arguments have been read, -rec and the cut one, so two steps back succeed. The third is
    // refused, as the command name cannot be given back.
    EXPECT_EQ(clp_unget_arg(h), 0);
    EXPECT_EQ(clp_unget_arg(h), 0);
    EXPECT_EQ(clp_unget_arg(h), 2);
    char *cmd;
    EXPECT_EQ(clp_get_command_name(h, &cmd), 0);
    EXPECT_STREQ(cmd, "cmd");
    EXPECT_EQ(clp_get_argc(h), 4);
    // New flags over the same handle: the given area holds their states.
    const clp_flag_desc_t other[] = {{"-d", 9, 0}, {nullptr, 0, 0}};
    // Switching the flags also forgets the last flag read, so asking for its name gives 2 again.
    EXPECT_EQ(clp_switch_flags(h, other, area.a), 0);
    EXPECT_EQ(clp_get_last_flag_name(h, 1, sizeof name, name), 2);
    {
        Capture cap;
        EXPECT_EQ(clp_switch_flags(h, other, STG_AREA_NULL), 1); // the handle owns no area
        EXPECT_NE(cap.text().find("NULL STORAGE AREA"), std::string::npos);
    }
}

TEST(ClpStack, PushPopAndVersions)
{
    // A new thread starts with an empty command stack, whatever other cases have pushed on theirs.
    std::thread([] {
        // The version says what the caller has seen: the stack's text is returned when it has
        // changed since then, and null when it has not. -1 matches no version, so the first call
        // returns the empty text.
        int version = -1;
        const char *s = clp_get_cmd_stack(&version);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, "");
        EXPECT_EQ(clp_get_cmd_stack(&version), nullptr);
        clp_push_cmd("outer");
        clp_push_cmd("inner");
        s = clp_get_cmd_stack(&version);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, "outer:inner:");
        EXPECT_EQ(clp_get_cmd_stack(&version), nullptr);
        // Twelve pushes and twelve pops cancel out, leaving outer and inner; the single pop after
        // them removes inner.
        for (int i = 0; i < 12; i++)
            clp_push_cmd("x");
        for (int i = 0; i < 12; i++)
            clp_pop_cmd();
        clp_pop_cmd();
        s = clp_get_cmd_stack(&version);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, "outer:");
        EXPECT_STREQ(clp_get_command(), "No command");
    }).join();
}

class ClpHistory : public korvid_test::SandboxTest {};

TEST_F(ClpHistory, LinesGoToTheHistoryFileWhenCollecting)
{
    std::string home = path("prod");
    // Parents come before their children, since mkdir creates one level at a time; the empty entry
    // is the home directory itself.
    for (const char *d : {"", "/var", "/var/config", "/var/log"})
        mkdir((home + d).c_str(), 0700);
    ASSERT_EQ(ntregy_set_param(NTREGY_ProductHome, home.c_str(), nullptr), 0);
    std::string history = home + "/var/log/quorvel_history";
    // The body runs in a process of its own and returns a text: empty for success, otherwise what
    // went wrong.
    KS_IN_FRESH_PROCESS([&] {
        const char *args[] = {"a b", "c"};
        clp_log_cl_args("tool", 2, (char *const *)args, nullptr);
        // The command text puts each argument in single quotes but not the command, and it is set
        // even while nothing is written to the history.
        if (std::string(clp_get_command()) != "tool 'a b' 'c'")
            return std::string("command text ") + clp_get_command();
        if (!korvid_test::read_file(history).empty())
            return std::string("written without the marker");
        // The file is empty: its presence alone turns collecting on.
        korvid_test::write_file(home + "/var/config/collect_history", "");
        clp_log_cl_args("tool", 2, (char *const *)args, "1.5 s");
        clp_collectdatai("count", 7);
        clp_collectdatas("note", "text");
        std::string got = korvid_test::read_file(history);
        // Gathers the name of each missing part, so that one failure shows everything that is
        // wrong, together with the file's content.
        std::string why;
        if (got.find(") (pid=" + std::to_string(getpid()) + ") tool 'a b' 'c' in ") ==
            std::string::npos)
            why += "history line; ";
        if (got.find("took 1.5 s \n") == std::string::npos)
            why += "took; ";
        if (got.find("(uid=") == std::string::npos)
            why += "uid; ";
        if (got.find(" count 'count                    7': ") == std::string::npos)
            why += "data line i; ";
        if (got.find(" note 'text': ") == std::string::npos)
            why += "data line s; ";
        return why.empty() ? why : why + "in: " + got;
    });
}

} // namespace
