// Wildcard compilation, matching and globbing.
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ks/stg.h"
#include "ks/wild.h"
#include "support/test_support.h"

namespace
{

int match(const char *pattern, const char *name, int path_mode)
{
    char compiled[256];
    int wild = 0;
    int n = wild_compile_pattern(pattern, sizeof compiled, compiled, &wild);
    if (n < 0)
        return -100 + n;
    return wild_match(compiled, name, path_mode);
}

TEST(Wild, CompiledForm)
{
    char out[64];
    int wild = -1;
    ASSERT_EQ(wild_compile_pattern("a*?", sizeof out, out, &wild), 6);
    EXPECT_EQ(std::string(out, 5), std::string("a\x01\x02\x01\x03", 5));
    EXPECT_EQ(wild, 1);
    ASSERT_EQ(wild_compile_pattern("[a-c]", sizeof out, out, &wild), 7);
    EXPECT_EQ(std::string(out, 6), std::string("\x01\x04"
                                               "a-c\x01",
                                               6));
    ASSERT_EQ(wild_compile_pattern(".../x", sizeof out, out, &wild), 5);
    EXPECT_EQ(std::string(out, 4), std::string("\x01\x05/x", 4));
    ASSERT_EQ(wild_compile_pattern("a...b", sizeof out, out, &wild), 6); // not a component
    EXPECT_EQ(wild, 0);
    ASSERT_EQ(wild_compile_pattern("^*\x01^", sizeof out, out, &wild), 5);
    EXPECT_EQ(std::string(out, 4), std::string("*\x01\x01^", 4));
    EXPECT_EQ(wild, 0);
    ASSERT_EQ(wild_compile_pattern("*", sizeof out, out, &wild), 3);
    EXPECT_EQ(wild_is_any_pat(out), 1);
    ASSERT_EQ(wild_compile_pattern("**", sizeof out, out, &wild), 5);
    EXPECT_EQ(wild_is_any_pat(out), 0);

    const char *bad[] = {"[a", "a]", "[a[b]]", "x[", "[\x01]"};
    for (const char *p : bad)
        EXPECT_EQ(wild_compile_pattern(p, sizeof out, out, &wild), -1) << p;
    // capacity less 4 bytes of reserve
    EXPECT_EQ(wild_compile_pattern("abcd", 9, out, &wild), 5);
    EXPECT_EQ(wild_compile_pattern("abcde", 9, out, &wild), -3);
}

TEST(Wild, MatchTable)
{
    struct {
        const char *pattern, *name;
        int path, want;
    } cases[] = {
        {"*.c", "a.c", 1, 1},
        {"*.c", "dir\\a.c", 1, 0}, // a star never crosses a separator
        {"*.c", "dir\\a.c", 0, 1},
        {"*.c", "a.h", 0, 0},
        {"[a-c]x", "bx", 0, 1},
        {"[a-c]x", "dx", 0, 0},
        {"[-a]", "-", 0, 1},
        {"[-a]", "a", 0, 1},
        {"[-a]", "b", 0, 0},
        {"[ab-]", "-", 0, 1},
        {"^*", "*", 0, 1},
        {"^*", "a", 0, 0},
        {"^[x^]", "[x]", 0, 1},
        {"a?c", "abc", 0, 1},
        {"a?c", "a/c", 1, 1}, // '?' takes a separator too
        {"a?c", "ac", 0, 0},
        {".../*.h", "a.h", 1, 1},
        {"...\\*.h", "x\\a.h", 1, 1},
        {"...\\*.h", "x/y\\a.h", 1, 1},
        {"...\\*.h", "x/y\\a.c", 1, 0},
        {"...", "", 1, 1},
        {"...", "any/thing", 1, 1},
        {"a/...", "a", 1, 1},
        {"a/.../b", "a/b", 1, 1},
        {"a/.../b", "a/x/y/b", 1, 1},
        {"a/.../b", "a/x/y/c", 1, 0},
        {"a/b", "a\\b", 1, 1},   // mixed separators
        {"a/b", "a\\\\b", 1, 1}, // a run counts as one
        {"a/b", "a\\b", 0, 0},
        {"a", "a/", 1, 1},   // trailing separators of the name are ignored
        {"a/*", "a/", 1, 0}, // ... but not by a final /*
        {"a/*", "a/x", 1, 1},
        {"a/", "a", 1, 1},
        {"*", "", 0, 1},
        {"abc", "ABC", 0, 0}, // no case folding
        {"*x*y", "axxby", 0, 1},
        {"*x*y", "axxbz", 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(match(c.pattern, c.name, c.path), c.want)
            << c.pattern << " vs " << c.name << " path " << c.path;
}

TEST(Wild, ManyStarsStayFast)
{
    // Plain backtracking would try about 10^12 splits here.
    std::string pattern, name(80, 'a');
    for (int i = 0; i < 14; i++)
        pattern += "*a";
    pattern += "*b";
    EXPECT_EQ(match(pattern.c_str(), name.c_str(), 0), 0);
    EXPECT_EQ(match(pattern.c_str(), name.c_str(), 1), 0);
    EXPECT_EQ(match(pattern.c_str(), (name + "b").c_str(), 0), 1);
    std::string levels;
    for (int i = 0; i < 10; i++)
        levels += ".../";
    levels += "z";
    std::string deep;
    for (int i = 0; i < 40; i++)
        deep += "d/";
    EXPECT_EQ(match(levels.c_str(), (deep + "y").c_str(), 1), 0);
    EXPECT_EQ(match(levels.c_str(), (deep + "z").c_str(), 1), 1);
}

TEST(Wild, ContainsWildcardSymbols)
{
    EXPECT_EQ(wild_contains_wildcard_symbols("a*"), 1);
    EXPECT_EQ(wild_contains_wildcard_symbols("~x"), 1);
    EXPECT_EQ(wild_contains_wildcard_symbols("x/.../y"), 1);
    EXPECT_EQ(wild_contains_wildcard_symbols("[a]"), 1);
    EXPECT_EQ(wild_contains_wildcard_symbols("plain.c"), 0);
    EXPECT_EQ(wild_contains_wildcard_symbols(nullptr), 0);
}

class GlobTest : public korvid_test::SandboxTest
{
  protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        for (const char *d : {"src", "src/sub", "src/sub/deep", "src/.hid", "home"})
            mkdir(path(d).c_str(), 0755);
        for (const char *f : {"src/a.c", "src/b.c", "src/x.h", "src/my file.c", "src/q\"t.c",
                              "src/.dot", "src/sub/s.h", "src/sub/deep/d.h", "home/h.c"})
            korvid_test::write_file(path(f), "");
        setenv("HOME", path("home").c_str(), 1);
    }
    std::string glob(const char *text, int *rc, bool split = true)
    {
        char *out = nullptr;
        *rc = split ? wild_glob(text, dir_.c_str(), &out)
                    : wild_glob_single(text, dir_.c_str(), &out);
        std::string r = out ? out : "<null>";
        stg_free(out);
        return r;
    }
    std::string p(const std::string &rel) const
    {
        return dir_ + "/" + rel;
    }
};

TEST_F(GlobTest, ExpandsQuotesAndPassesPlainWords)
{
    int rc;
    EXPECT_EQ(glob("src/*.c", &rc), p("src/a.c") + " " + p("src/b.c") + " \"" + p("src/my file.c") +
                                        "\" " + p("src/q\\\"t.c"));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(glob("nothing/here plain 'quoted *' src/x.?", &rc),
              "nothing/here plain 'quoted *' " + p("src/x.h"));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(glob("src/*.none", &rc), "<null>");
    EXPECT_EQ(rc, WILD_ERR_NO_MATCH);
    EXPECT_EQ(glob("", &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(glob("src/[a", &rc), "<null>");
    EXPECT_EQ(rc, WILD_ERR_PATTERN);
    EXPECT_EQ(glob("  src/a.* x", &rc, false), "<null>"); // one word: "src/a.* x" matches nothing
    EXPECT_EQ(rc, WILD_ERR_NO_MATCH);
    EXPECT_EQ(glob("  src/a.*", &rc, false), p("src/a.c"));
}

TEST_F(GlobTest, DotsLevelsAndHome)
{
    int rc;
    // "." and ".." never come out of "*"; ".*" gives the single-dot names
    std::string all = glob("src/*", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(all.find("/."), all.find("/.dot")) << all;
    EXPECT_EQ(glob("src/.*", &rc), p("src/.dot") + " " + p("src/.hid"));

    EXPECT_EQ(glob("src/.../*.h", &rc),
              p("src/x.h") + " " + p("src/sub/s.h") + " " + p("src/sub/deep/d.h"));
    EXPECT_EQ(glob("src/sub/...", &rc), p("src/sub") + " " + p("src/sub/deep"));
    // "..." never descends through a symbolic link (a loop here)
    ASSERT_EQ(symlink("..", path("src/sub/up").c_str()), 0);
    EXPECT_EQ(glob("src/.../*.h", &rc),
              p("src/x.h") + " " + p("src/sub/s.h") + " " + p("src/sub/deep/d.h"));
    EXPECT_EQ(glob("*/s*/*.h", &rc), p("src/sub/s.h"));

    EXPECT_EQ(glob("~/*.c", &rc), path("home") + "/h.c");
    EXPECT_EQ(glob("~/plain", &rc), path("home") + "/plain");
    EXPECT_EQ(glob("~no-such-user-here/x", &rc), "<null>");
    EXPECT_EQ(rc, WILD_ERR_NO_HOME);

    // an absolute pattern starts at the root, or at the root base
    char *out = nullptr;
    ASSERT_EQ(wild_glob_ext("/src/*.h", nullptr, dir_.c_str(), 1, &out), 0);
    EXPECT_EQ(std::string(out), p("src/x.h"));
    stg_free(out);
    ASSERT_EQ(wild_glob_ext((p("src") + "/*.h").c_str(), nullptr, nullptr, 1, &out), 0);
    EXPECT_EQ(std::string(out), p("src/x.h"));
    stg_free(out);
    // a base directory that cannot be opened
    EXPECT_EQ(wild_glob("*.c", p("nodir").c_str(), &out), WILD_ERR_NO_DIR);
    EXPECT_EQ(out, nullptr);
}

} // namespace
