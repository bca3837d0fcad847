// Pathname tests, splits, comparison and conversions. Every table runs once
// with '\' and once with '/' as the separator of its inputs: in the texts
// below '|' stands for that input separator, while a literal '/' in an
// expected result is a separator the library writes itself.
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ks/fileutl.h"
#include "ks/fileutl_name.h"
#include "ks/list.h"

namespace
{

// Each TEST_P body runs once per separator. A text that does not go through s() reaches the
// library unchanged in both runs, as "x." and "abc" do below.
class PnameTest : public ::testing::TestWithParam<char>
{
  protected:
    // Returns by value, so the c_str() of a result is valid only to the end of the full expression
    // that calls it. A test that compares pointers into the text must first keep the string in a
    // variable. A '/' already in the text is left alone: with '\' as the parameter, "/..|b"
    // becomes "/..\b".
    std::string s(const char *t) const
    {
        std::string r = t;
        for (char &c : r)
            if (c == '|')
                c = GetParam();
        return r;
    }
};

INSTANTIATE_TEST_SUITE_P(Separators, PnameTest, ::testing::Values('\\', '/'),
                         [](const ::testing::TestParamInfo<char> &i) {
                             // gtest accepts only letters, digits and underscores in such a
                             // suffix, so the separator characters themselves cannot serve as
                             // names.
                             return std::string(i.param == '/' ? "slash" : "backslash");
                         });

struct TestCase {
    const char *p;
    int want;
};

TEST_P(PnameTest, TestsOfAbsoluteUncAndRoot)
{
    // A drive counts as absolute only with a separator behind it: "c:|" gives 1, while "c:" and
    // "c:x" give 0.
    const TestCase abs[] = {{"|x", 1}, {"c:|x", 1}, {"c:|", 1}, {"", 0},
                            {"c:", 0}, {"c:x", 0},  {"x|y", 0}, {"||h|s", 1}};
    for (const auto &c : abs)
        EXPECT_EQ(fileutl_is_abspn(s(c.p).c_str()), c.want) << c.p;
    EXPECT_EQ(fileutl_is_abspn(nullptr), 0);

    // Both a host and a share must be present. "||host|" has no share and "|||x" has no host, yet
    // a doubled separator between the two, as in "||h||s", is accepted.
    const TestCase unc[] = {{"||ab", 0},    {"||h|s", 1}, {"||h||s", 1},         {"||host", 0},
                            {"||host|", 0}, {"|||x", 0},  {"||host|share|x", 1}, {"c:|x|y", 0}};
    for (const auto &c : unc)
        EXPECT_EQ(fileutl_is_unc_pn(s(c.p).c_str()), c.want) << c.p;

    // The root test is wider than the UNC test above: "||host" is a root although it is no UNC
    // pathname. After a share one trailing separator is allowed but not two, whereas "c:||" still
    // counts as a root.
    const TestCase root[] = {{"||host|share|", 1},
                             {"||host|share||", 0},
                             {"||host|share", 1},
                             {"||host", 1},
                             {"||host|share|x", 0},
                             {"c:", 0},
                             {"|", 1},
                             {"c:|", 1},
                             {"c:||", 1},
                             {"c:|x", 0},
                             {"x", 0},
                             {"", 0}};
    for (const auto &c : root)
        EXPECT_EQ(fileutl_is_root_pn(s(c.p).c_str()), c.want) << c.p;

    // A length of -1 makes the function measure the string itself. At least one character has to
    // stand before the separator, which is why "|." fails. With length 3 only "x|." of "x|.y" is
    // looked at.
    EXPECT_EQ(fileutl_ends_with_slash_dot(s("x|.").c_str(), -1), 1);
    EXPECT_EQ(fileutl_ends_with_slash_dot(s("|.").c_str(), -1), 0);  // too short
    EXPECT_EQ(fileutl_ends_with_slash_dot(s("x|.y").c_str(), 3), 1); // length given
    EXPECT_EQ(fileutl_ends_with_slash_dot("x.", -1), 0);
}

TEST_P(PnameTest, DrivesAndSeparatorSearch)
{
    EXPECT_STREQ(fileutl_get_drive(s("c:|x").c_str()), "c:");
    EXPECT_STREQ(fileutl_get_drive(s("|x").c_str()), "");
    // The result works like strcmp: 0 means the same drive, and the case of the letter does not
    // matter.
    EXPECT_EQ(fileutl_is_drive_equal(s("C:|x").c_str(), s("c:|y").c_str()), 0);
    EXPECT_NE(fileutl_is_drive_equal(s("c:|x").c_str(), s("d:|x").c_str()), 0);
    // "c:" is enough to have a drive, but the drive style also asks for the separator after it.
    EXPECT_EQ(fileutl_has_drive("c:"), 1);
    EXPECT_EQ(fileutl_is_drive_style("c:"), 0);
    EXPECT_EQ(fileutl_is_drive_style(s("c:|").c_str()), 1);

    // Kept in a variable because the searches return pointers into the text, and these are
    // compared by address. In "ab|c|" the leftmost separator is at offset 2 and the trailing one
    // at offset 4.
    std::string p = s("ab|c|");
    EXPECT_EQ(fileutl_find_pname_sep_left(p.c_str()), p.c_str() + 2);
    EXPECT_EQ(fileutl_match_trailing_sep(p.c_str()), p.c_str() + 4);
    EXPECT_EQ(fileutl_find_pname_sep_left("abc"), nullptr);
    EXPECT_EQ(fileutl_match_trailing_sep("abc"), nullptr);
    EXPECT_EQ(fileutl_match_trailing_sep(""), nullptr);
}

TEST_P(PnameTest, StripLeafSuffixAndHost)
{
    struct Split {
        const char *p, *a, *b;
    };
    // The separators between directory and leaf are dropped unless they form the root: "a||b|"
    // splits into "a" and "b", while "|||x" keeps a single "|" as its directory. A bare "c:|" has
    // no directory, and the drive becomes the leaf.
    const Split leaf[] = {
        {"c:|", "", "c:"},    {"|||", "|", ""},    {"|x", "|", "x"},    {"|||x", "|", "x"},
        {"c:|x", "c:|", "x"}, {"a|b", "a", "b"},   {"a||b|", "a", "b"}, {"c:|x|y", "c:|x", "y"},
        {"abc", "", "abc"},   {"abc|", "", "abc"}, {"", "", ""}};
    for (const auto &c : leaf) {
        char dir[FILEUTL_MAX_PNAME], lf[FILEUTL_MAX_LEAF];
        ASSERT_EQ(fileutl_strip_leaf(s(c.p).c_str(), sizeof dir, dir, sizeof lf, lf), 0) << c.p;
        EXPECT_EQ(std::string(dir), s(c.a)) << c.p;
        EXPECT_EQ(std::string(lf), s(c.b)) << c.p;
    }
    // Only the last component is searched, and the split is at its last dot. So "a.b|c" has no
    // suffix, "a.tar.gz" loses just ".gz", and a leaf that starts with its only dot is suffix as a
    // whole. Trailing separators are dropped first, as in "d|a.b||".
    const Split suffix[] = {
        {"a.b|", "a", ".b"},    {"a.tar.gz", "a.tar", ".gz"}, {"x|.profile", "x|", ".profile"},
        {"a.b|c", "a.b|c", ""}, {"abc", "abc", ""},           {"d|a.b||", "d|a", ".b"}};
    for (const auto &c : suffix) {
        char base[FILEUTL_MAX_PNAME], suf[FILEUTL_MAX_PNAME];
        ASSERT_EQ(fileutl_strip_suffix(s(c.p).c_str(), sizeof base, base, sizeof suf, suf), 0);
        EXPECT_EQ(std::string(base), s(c.a)) << c.p;
        EXPECT_EQ(std::string(suf), s(c.b)) << c.p;
    }
    // A drive letter is split off like any host, "c:|x" giving "c". A separator ahead of the
    // colon, or nothing ahead of it, leaves the whole text as the path, colon included.
    const Split host[] = {{"host:|p", "host", "|p"},
                          {"c:|x", "c", "|x"},
                          {"|a:b", "", "|a:b"},
                          {":x", "", ":x"},
                          {"plain", "", "plain"}};
    for (const auto &c : host) {
        char h[64], path[FILEUTL_MAX_PNAME];
        ASSERT_EQ(fileutl_strip_hostname(s(c.p).c_str(), sizeof h, h, sizeof path, path), 0);
        EXPECT_EQ(std::string(h), s(c.a)) << c.p;
        EXPECT_EQ(std::string(path), s(c.b)) << c.p;
    }
}

TEST(Pname, SplitsFailWhenAPieceDoesNotFit)
{
    // With the terminator, dir holds three characters and leaf two. "abcd" overflows the first and
    // "xyz" the second, while "ab/xy" fits and fills leaf exactly.
    char dir[4], leaf[3];
    errno = 0;
    EXPECT_EQ(fileutl_strip_leaf("abcd/xy", sizeof dir, dir, sizeof leaf, leaf), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Cleared again, or the ENAMETOOLONG left by the first call would satisfy the next check.
    errno = 0;
    EXPECT_EQ(fileutl_strip_leaf("ab/xyz", sizeof dir, dir, sizeof leaf, leaf), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(fileutl_strip_leaf("ab/xy", sizeof dir, dir, sizeof leaf, leaf), 0);
}

TEST(Pname, StripPnameSepRemovesOnlyBackslashRunsBelowTheRoot)
{
    // In these literals each backslash is written twice, so the first input is "a" followed by two
    // backslashes. A drive root keeps its whole run, and a trailing '/' is not touched.
    struct {
        const char *in, *out;
    } cases[] = {{"a\\\\", "a"}, {"\\", "\\"}, {"c:\\", "c:\\"},  {"c:\\\\", "c:\\\\"},
                 {"a/", "a/"},   {"a", "a"},   {"x\\y\\", "x\\y"}};
    for (const auto &c : cases) {
        char buf[32];
        // A literal must not be written to, so the input is copied to a writable buffer first.
        strcpy(buf, c.in);
        EXPECT_STREQ(fileutl_strip_pname_sep(buf), c.out) << c.in;
    }
}

TEST(Pname, EqualAndParent)
{
    EXPECT_EQ(fileutl_pname_equal("a/b", "a\\b"), 1);
    EXPECT_EQ(fileutl_pname_equal("c:/x", "c:\\x"), 1);
    EXPECT_EQ(fileutl_pname_equal("a\\\\b", "a\\b"), 0); // runs are not collapsed
    EXPECT_EQ(fileutl_pname_equal("A/b", "a/b"), 0);
    EXPECT_EQ(fileutl_pname_equal_or_parent("a", "a/"), 1);
    EXPECT_EQ(fileutl_pname_equal_or_parent("c:\\x", "c:/x/y"), 1);
    // A common prefix is not enough: the match has to end at a component boundary, which "xy" does
    // not give for "x".
    EXPECT_EQ(fileutl_pname_equal_or_parent("c:\\x", "c:\\xy"), 0);
    // A parent that ends in a separator itself does not match the names below it, so callers have
    // to strip it first.
    EXPECT_EQ(fileutl_pname_equal_or_parent("c:\\x\\", "c:\\x\\y"), 0);
    EXPECT_EQ(fileutl_pname_equal_or_parent("c:\\x\\y", "c:\\x"), 0);
    const char *list[] = {"/p/q", "/a", "/a/b"};
    // The result is the index of the first entry that covers the name, not of the closest one:
    // both "/a" (1) and "/a/b" (2) cover this name, and 1 is returned. The count limits the
    // search, so below, with a count of 1, "/a" is not reached.
    EXPECT_EQ(fileutl_pname_scoped_by_list(list, 3, "\\a\\b\\c"), 1);
    EXPECT_EQ(fileutl_pname_scoped_by_list(list, 3, "/ab"), -1);
    EXPECT_EQ(fileutl_pname_scoped_by_list(list, 1, "/a"), -1);
}

TEST_P(PnameTest, RemoveEmbeddedDots)
{
    // A ".." removes the component kept before it. With none left it stays, even directly below
    // the root: in "|a|..|..|b" the first ".." takes away "a" and the second survives as "/..|b".
    struct {
        const char *in, *out;
    } cases[] = {
        {"|a|..|..|b", "/..|b"},
        {"x|...|y", "x|...|y"},
        {"a|.|b", "a|b"},
        {"a|.", "a"},
        {"a|b|..|c", "a|c"},
        {"|..|x", "/..|x"},
        {"..|a", "..|a"},
        {"..|..", "../.."}, // a kept ".." gets a written separator
        {"a|..x|.y", "a|..x|.y"},
        {"|.", "/"},
        {"|a|..", "/"},
        // a relative pathname stays relative when its first component goes
        {"b|..|c", "c"},
        {"a|..", "."},
        {"b|..|..|c", "..|c"},
    };
    for (const auto &c : cases) {
        char out[FILEUTL_MAX_PNAME];
        ASSERT_NE(fileutl_remove_embedded_dots(s(c.in).c_str(), out, sizeof out), nullptr) << c.in;
        EXPECT_EQ(std::string(out), s(c.out)) << c.in;
    }
    // Room for three characters and the terminator, so "abc" just fits and "abcd" does not.
    char small[4];
    EXPECT_EQ(fileutl_remove_embedded_dots("abcd", small, sizeof small), nullptr);
    EXPECT_NE(fileutl_remove_embedded_dots("abc", small, sizeof small), nullptr);
}

TEST_P(PnameTest, MakeAbsolute)
{
    // Unlike the function above, this one drops a ".." that would climb over the root of the base:
    // "..|..|y" against "c:|a" ends as "c:/y". A path that is already absolute is returned as it
    // stands, without the base. A relative base can be shortened only while it has a separator, so
    // ".." against "a|b" gives "a" but against "a" fails.
    struct {
        const char *path, *base, *out; // out null: fails
    } cases[] = {
        // the root of an absolute base is rewritten with '/'
        {"..|..|y", "c:|a", "c:/y"},
        {"x|.||y", "c:|a", "c:/a/x/y"},
        {"..", "c:|a|b", "c:/a"},
        {"|abs", "c:|a", "|abs"},
        {"x", "|", "/x"},
        {"..|x", "|a", "/x"},
        {"..", "a|b", "a"},
        {"..", "a", nullptr}, // no separator to cut at
        {"x", "", "x"},
    };
    for (const auto &c : cases) {
        char out[FILEUTL_MAX_PNAME];
        char *r = fileutl_make_abs_pn(out, sizeof out, s(c.path).c_str(), s(c.base).c_str());
        if (c.out == nullptr) {
            EXPECT_EQ(r, nullptr) << c.path << " against " << c.base;
        } else {
            ASSERT_NE(r, nullptr) << c.path << " against " << c.base;
            EXPECT_EQ(std::string(out), s(c.out)) << c.path << " against " << c.base;
        }
    }
    // "|base", a separator and "long" need ten characters and a terminator, well over six bytes.
    char small[6];
    errno = 0;
    EXPECT_EQ(fileutl_make_abs_pn(small, sizeof small, "long", s("|base").c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_P(PnameTest, MakeRelative)
{
    // The base is a directory, and levels is the largest number of ".." steps allowed. From
    // "|a|b|c" to "|a|q" takes two, which is within 2; to "|p|q" it takes three, so the path comes
    // back unchanged. With dot set, equal pathnames give "." instead of the path itself, and
    // forward turns the separators of the result into '/'.
    struct {
        const char *path, *base;
        int dot, forward, levels;
        const char *out;
    } cases[] = {
        {"c:|a|b|c", "c:|a|x", 0, 0, 1, "../b|c"},
        {"c:|a|b|c", "c:|a|x", 0, 0, 0, "c:|a|b|c"},
        {"c:|a|b|c", "c:|a|x", 0, 1, 1, "../b/c"},
        {"|a|b", "|a", 0, 0, 0, "b"},
        {"|a|b", "|a|", 0, 0, 0, "b"},
        {"|a||b", "|a|.|", 0, 0, 0, "b"},
        {"|a", "|a", 1, 0, 0, "."},
        {"|a", "|a", 0, 0, 0, "|a"},
        {"|ab", "|a", 0, 0, 0, "|ab"},
        {"|x|y", "|", 0, 0, 0, "x|y"},
        {"c:|x", "c:|", 0, 0, 0, "c:|x"},
        {"|b|c", "|a", 0, 0, 1, "../b|c"},
        {"|p|q", "|a|b|c", 0, 0, 2, "|p|q"},
        {"|a|q", "|a|b|c", 0, 0, 2, "../../q"},
    };
    for (const auto &c : cases) {
        char out[FILEUTL_MAX_PNAME];
        // Compares addresses: the function returns the caller's buffer even when the path could
        // not be made relative, so the return value does not tell the two outcomes apart.
        EXPECT_EQ(fileutl_make_rel_pn(out, sizeof out, s(c.path).c_str(), s(c.base).c_str(), c.dot,
                                      c.forward, c.levels),
                  out);
        EXPECT_EQ(std::string(out), s(c.out)) << c.path << " against " << c.base;
    }
}

TEST(Pname, RootSplitFailsForRelativePathnames)
{
    char root[64], rest[64];
    EXPECT_EQ(fileutl_root_split("x/y", root, sizeof root, rest, sizeof rest), -1);
    ASSERT_EQ(fileutl_root_split("/x/y", root, sizeof root, rest, sizeof rest), 0);
    // Only the joined text is checked, so the test does not fix on which side of the cut the
    // separator falls.
    EXPECT_EQ(std::string(root) + rest, "/x/y");
}

TEST(Pname, AbsoluteFormAppliesTheCurrentDirectory)
{
    char cwd[FILEUTL_MAX_PNAME], out[FILEUTL_MAX_PNAME];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(fileutl_abspn("sub", out, sizeof out), 0);
    // Compared with the library's own equality, which takes '/' and '\' as the same, so the test
    // does not depend on the separator the library writes.
    EXPECT_TRUE(fileutl_pname_equal(out, (std::string(cwd) + "/sub").c_str())) << out;
    EXPECT_EQ(fileutl_absobjpn("sub", out, 0), -1);
    char small[2];
    EXPECT_EQ(fileutl_abspn("sub", small, sizeof small), -1);
}

TEST(Pname, PatternLists)
{
    list_t *list = list_create(STG_AREA_HEAP, 0);
    ASSERT_NE(list, nullptr);
    // The expected cells are compared with these arrays by address, so the list has to hand back
    // the very pointers it was given, and the arrays must outlive it.
    char p1[] = "src\\%.c", p2[] = "lib/util.h", p3[] = "x/%";
    list_append(list, p1);
    list_append(list, p2);
    list_append(list, p3);
    // A pattern is held against as many trailing components of the name as it has itself, and '%'
    // stands for a run of text. For "w\src\main.c" the tail "src\main.c" fits "src\%.c". The exact
    // flag is set only when the pattern that matched has no '%'.
    struct {
        const char *name;
        int match, exact;
        const char *cell;
    } cases[] = {
        {"w\\src\\main.c", 1, 0, p1},
        {"w/src/sub/main.c", 0, 0, nullptr}, // tail sub/main.c does not begin with src/
        {"top/lib\\util.h", 1, 1, p2},
        {"lib/util.hh", 0, 0, nullptr},
        {"a/x/anything", 1, 0, p3},
        {"main.c", 0, 0, nullptr}, // fewer components than any pattern
    };
    for (const auto &c : cases) {
        // Starts at a value that is neither 0 nor 1, so a name without a match shows that the flag
        // is written then too.
        int exact = -1;
        list_elem_t *cell = nullptr;
        EXPECT_EQ(fileutl_patt_list_matched_cell(list, c.name, &cell, &exact), c.match) << c.name;
        EXPECT_EQ(exact, c.exact) << c.name;
        EXPECT_EQ(cell ? (const char *)cell->data : nullptr, c.cell) << c.name;
        EXPECT_EQ(fileutl_patt_list_match(list, c.name, &exact), c.match) << c.name;
    }
    int exact = -1;
    // A null list counts as an empty one and still sets the flag.
    EXPECT_EQ(fileutl_patt_list_match(nullptr, "a", &exact), 0);
    EXPECT_EQ(exact, 0);
    list_destroy(list);
}

TEST(PnameDeath, PatternListWithoutNameStops)
{
    int exact;
    // The null list alone is harmless, as the test above shows, so it is the null name that stops
    // the process. EXPECT_DEATH runs the call in a child process and looks for the text in its
    // error output.
    EXPECT_DEATH(fileutl_patt_list_match(nullptr, nullptr, &exact), "name != NULL");
}

} // namespace
