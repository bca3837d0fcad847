// Pathname resolution and name mapping: searches along directory lists,
// program lookup, stored names, UNC forms and lyra pathnames.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ks/fileutl.h"
#include "ks/stg.h"
#include "nt/ntregy.h"
#include "support/test_support.h"

namespace
{

using korvid_test::write_file;

// Checks how fileutl turns names into pathnames, using a small directory tree that the fixture
// builds anew for each of its tests; the plain tests need no such tree or make their own. The list
// searches share one result convention: 0 for found, 2 for no match, and 1 for an error with errno
// set. Other calls report failure as 1 or -1, so expected codes can't be carried over from one
// function to another. Some tests also change process state, namely PATH and the registry, which
// the calls under test then read.
class MapTest : public korvid_test::SandboxTest
{
  protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        for (const char *d : {"a", "b", "bin1", "bin2", "data"})
            mkdir(path(d).c_str(), 0755);
        // tool exists only in b, so a search along "a;b" must go past its first entry, while
        // only.bat and readme are found in a. y.h is created before x.h, so the x, y order
        // expected by PatternSearch isn't simply the order of creation.
        write_file(path("b/tool"), "");
        write_file(path("b/tool.bat"), "");
        write_file(path("a/only.bat"), "");
        write_file(path("b/y.h"), "");
        write_file(path("b/x.h"), "");
        write_file(path("a/readme"), "");
    }
    // Joins sandbox paths with ";", the separator of fileutl directory lists; PATH in
    // ProgramLookupOnThePath uses ":" instead.
    std::string list(std::initializer_list<const char *> rels) const
    {
        std::string s;
        for (const char *r : rels)
            s += (s.empty() ? "" : ";") + path(r);
        return s;
    }
};

TEST_F(MapTest, SearchesAlongADirectoryList)
{
    char out[FILEUTL_MAX_PNAME];
    int index = -1;
    std::string l = list({"a", "b"});
    ASSERT_EQ(fileutl_resolve_pathname(l.c_str(), "tool", 0, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), path("b/tool"));
    ASSERT_EQ(fileutl_resolve_pathname_index(l.c_str(), "tool", 0, 0, sizeof out, out, &index), 0);
    EXPECT_EQ(index, 1);
    // The search starts at entry 2, but the list has only entries 0 and 1, so nothing is left to
    // look at.
    EXPECT_EQ(fileutl_resolve_pathname_index(l.c_str(), "tool", 2, 0, sizeof out, out, &index), 2);
    EXPECT_EQ(fileutl_resolve_pathname(l.c_str(), "none", 0, sizeof out, out), 2);
    EXPECT_EQ(fileutl_resolve_pathname(nullptr, "tool", 0, sizeof out, out), 2);
    // an entry written with a trailing separator, and an empty entry skipped
    std::string l2 = ";" + path("b") + "/";
    // The skipped empty entry still counts, so b has index 1. Its trailing separator must not be
    // doubled in the result.
    ASSERT_EQ(fileutl_resolve_pathname_index(l2.c_str(), "tool", 0, 0, sizeof out, out, &index), 0);
    EXPECT_EQ(std::string(out), path("b/tool"));
    EXPECT_EQ(index, 1);
    char small[8];
    errno = 0;
    // The file exists but its path doesn't fit in 8 bytes. This is an error, 1, and must not look
    // like "not found", 2.
    EXPECT_EQ(fileutl_resolve_pathname(l.c_str(), "tool", 0, sizeof small, small), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // extensions replace each other; the name itself is tried first
    ASSERT_EQ(
        fileutl_resolve_pathname_by_ext(path("a/only").c_str(), 0, ".exe;.bat", sizeof out, out),
        0);
    EXPECT_EQ(std::string(out), path("a/only.bat"));
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(path("a/only").c_str(), 0, ".exe", sizeof out, out),
              2);
    EXPECT_EQ(fileutl_resolve_pathname_by_ext(path("a/only").c_str(), 0, nullptr, sizeof out, out),
              2);
    ASSERT_EQ(fileutl_resolve_pathname_index_with_ext(l.c_str(), "only", 0, 0, ".exe;.bat",
                                                      sizeof out, out, &index),
              0);
    EXPECT_EQ(index, 0);
}

TEST_F(MapTest, PatternSearch)
{
    std::string l = list({"a", "b"});
    char **vec = nullptr;
    int index = -1;
    // Directory a holds no .h file, so the matches come from entry 1. The result is a vector ended
    // by a null pointer, and it must be freed with the same area that was passed in here.
    ASSERT_EQ(fileutl_resolve_pattern_index(l.c_str(), "*.h", 0, 0, STG_AREA_HEAP, 1, &vec, &index),
              0);
    ASSERT_NE(vec, nullptr);
    EXPECT_EQ(index, 1);
    ASSERT_NE(vec[0], nullptr);
    ASSERT_NE(vec[1], nullptr);
    EXPECT_EQ(std::string(vec[0]), path("b/x.h"));
    EXPECT_EQ(std::string(vec[1]), path("b/y.h"));
    EXPECT_EQ(vec[2], nullptr);
    fileutl_resolve_pattern_free(STG_AREA_HEAP, vec);

    // a plain name, and an entry that is itself a file
    ASSERT_EQ(fileutl_resolve_pattern_index(l.c_str(), "readme", 0, FILEUTL_ACCESS_NO_TEST,
                                            STG_AREA_HEAP, 0, &vec, &index),
              0);
    EXPECT_EQ(std::string(vec[0]), path("a/readme"));
    fileutl_resolve_pattern_free(STG_AREA_HEAP, vec);
    std::string files = path("b/tool") + ";" + path("b/x.h");
    // The pattern is matched against the last component of an entry that is a file: "tool" fails
    // "?.h" and "x.h" fits, giving index 1.
    ASSERT_EQ(
        fileutl_resolve_pattern_index(files.c_str(), "?.h", 0, 0, STG_AREA_HEAP, 0, &vec, &index),
        0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(std::string(vec[0]), path("b/x.h"));
    EXPECT_EQ(vec[1], nullptr);
    fileutl_resolve_pattern_free(STG_AREA_HEAP, vec);

    // vec still holds the pointer freed above, so the null check that follows proves that a search
    // without matches resets it.
    EXPECT_EQ(
        fileutl_resolve_pattern_index(l.c_str(), "*.none", 0, 0, STG_AREA_HEAP, 0, &vec, &index),
        2);
    EXPECT_EQ(vec, nullptr);
    errno = 0;
    // The bracket is never closed. A malformed pattern is an error with EINVAL, unlike a valid
    // pattern that matches nothing.
    EXPECT_EQ(fileutl_resolve_pattern_index(l.c_str(), "[x", 0, 0, STG_AREA_HEAP, 0, &vec, &index),
              1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(MapTest, ProgramLookupOnThePath)
{
    write_file(path("bin1/prog"), "");
    chmod(path("bin1/prog").c_str(), 0644); // not executable: passed over
    write_file(path("bin2/prog"), "#!/bin/sh\n");
    chmod(path("bin2/prog").c_str(), 0755);
    mkdir(path("bin1/dirprog").c_str(), 0755); // a directory is no program
    // Copied into a string because the setenv below may invalidate the pointer from getenv. The
    // checks up to the restoring setenv are EXPECTs, so a failing one doesn't leave PATH changed
    // for later tests.
    std::string saved = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (path("bin1") + ":" + path("bin2")).c_str(), 1);
    char out[FILEUTL_MAX_PNAME];
    int not_found = -1;
    EXPECT_EQ(fileutl_expand_prog_pn("prog", &not_found, out, sizeof out), 0);
    EXPECT_EQ(not_found, 0);
    EXPECT_EQ(std::string(out), path("bin2/prog"));
    // On failure the name comes back in out as it was given, together with not_found set to 1.
    EXPECT_EQ(fileutl_expand_prog_pn("dirprog", &not_found, out, sizeof out), 1);
    EXPECT_EQ(not_found, 1);
    EXPECT_STREQ(out, "dirprog");
    // A name with a directory is taken as it stands: this is the non-executable file that the PATH
    // search passed over, yet here it is accepted. It does have to exist, as the next lookup
    // shows.
    EXPECT_EQ(fileutl_expand_prog_pn(path("bin1/prog").c_str(), &not_found, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), path("bin1/prog"));
    EXPECT_EQ(fileutl_expand_prog_pn(path("bin1/none").c_str(), &not_found, out, sizeof out), 1);
    setenv("PATH", saved.c_str(), 1);
}

TEST_F(MapTest, StoredNames)
{
    char out[FILEUTL_MAX_PNAME];
    ASSERT_EQ(fileutl_get_true_leaf(path("b/tool").c_str(), sizeof out, out), 0);
    EXPECT_STREQ(out, "tool");
    EXPECT_EQ(fileutl_get_true_leaf(path("b/none").c_str(), sizeof out, out), 1);
    // The path is expected back unchanged, with its ".." and doubled slash; finding the stored
    // names must not normalize the path.
    std::string p = path("b/../b//tool");
    ASSERT_EQ(fileutl_get_true_pname(p.c_str(), sizeof out, out), 0);
    EXPECT_EQ(std::string(out), p);
    EXPECT_EQ(fileutl_get_true_pname(path("b/none/x").c_str(), sizeof out, out), 1);
    char small[8];
    errno = 0;
    EXPECT_EQ(fileutl_get_true_pname(p.c_str(), sizeof small, small), 1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    char inplace[FILEUTL_MAX_PNAME];
    strcpy(inplace, p.c_str());
    // This form overwrites its argument and takes no size, hence a buffer of FILEUTL_MAX_PNAME
    // bytes.
    EXPECT_EQ(fileutl_get_true_pn(inplace), 0);
    EXPECT_EQ(std::string(inplace), p);
}

TEST_F(MapTest, UncFormsThroughTheShares)
{
    char host[256];
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    // The UNC forms below use the host name only up to its first dot.
    if (char *dot = strchr(host, '.'))
        *dot = '\0';
    char out[FILEUTL_MAX_PNAME];

    // no share key at all: the share lookup fails, the plain form remains
    EXPECT_EQ(fileutl_non_admin_unc_pn(path("data/x").c_str(), out, sizeof out), -1);

    // A REG_MULTI_SZ value is a run of NUL-terminated strings closed by one more NUL. The NULs are
    // appended one at a time because a string literal would end at the first, and value.size()
    // counts them all.
    std::string value = "MaxUses=1";
    value += '\0';
    value += "Path=" + path("data") + "/";
    value += '\0';
    value += '\0';
    ASSERT_EQ(ntregy_create_value(HKEY_LOCAL_MACHINE,
                                  "System\\CurrentControlSet\\Services\\LanmanServer\\Shares",
                                  "data", value.data(), (DWORD)value.size(), REG_MULTI_SZ, nullptr),
              0);
    ASSERT_EQ(fileutl_unc_pn(path("data/x").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), std::string("//") + host + "/data/x");
    // The share path was stored with a trailing slash, yet the directory itself, named without
    // one, must match too.
    ASSERT_EQ(fileutl_unc_pn(path("data").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), std::string("//") + host + "/data");
    // not inside the share: a prefix that ends within a name does not count
    ASSERT_EQ(fileutl_unc_pn(path("database").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), std::string("//") + host + path("database"));
    // With no share covering the path, this call fails, whereas fileutl_unc_pn falls back to the
    // host followed by the whole path.
    EXPECT_EQ(fileutl_non_admin_unc_pn(path("database").c_str(), out, sizeof out), -1);
    // a UNC pathname is its own form
    ASSERT_EQ(fileutl_unc_pn("//h/s/x", out, sizeof out), 0);
    EXPECT_STREQ(out, "//h/s/x");
}

TEST(Map, LyraShareKinds)
{
    // The first component decides: tarn gives 2, view gives 1, anything else 0. Case and the kind
    // of slash don't matter, but the component must match whole, so viewer and tarnish give 0, and
    // two leading separators are needed, so /view/x gives 0 too.
    struct {
        const char *p;
        int kind;
    } cases[] = {
        {"\\\\tarn\\v1\\f", 2}, {"//TARN/v1", 2},      {"\\\\view\\tag\\x", 1}, {"//View/t", 1},
        {"\\\\viewer\\x", 0},   {"\\\\tarnish\\x", 0}, {"/view/x", 0},          {"c:/x", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fileutl_lyra_share_kind(c.p), c.kind) << c.p;
        EXPECT_EQ(fileutl_lyra_vwtype_pn(c.p), c.kind) << c.p;
    }
    EXPECT_EQ(fileutl_is_lyra_pn("\\\\tarn\\v1\\f"), 1);
    EXPECT_EQ(fileutl_is_lyra_pn("\\\\viewer\\x"), 0);
}

TEST(MapDeath, LyraTestsNeedAbsolutePathnames)
{
    // A relative pathname ends the process instead of returning 0, so callers have to check first.
    // The second argument is matched against what the dying process writes to stderr.
    EXPECT_DEATH(fileutl_is_lyra_pn("relative"), "FILEUTL_IS_ABSPN");
}

TEST(Map, MountTableGivesTheFileSystemType)
{
    std::string dir = korvid_test::make_temp_dir("mounts");
    std::string table = dir + "/mounts";
    // The deepest mount point containing the path wins, and of two lines for the same point the
    // later one, so "/" is overlay and not ext4. \040 is the octal escape for a space: "/view/sub
    // dir/x" is on tmpfs, while "/view/sub" is a different name and stays on lyra. The line
    // without fields is passed over.
    korvid_test::write_file(table, "/dev/sda1 / ext4 rw 0 0\n"
                                   "lyrafs /view lyra rw 0 0\n"
                                   "tmp /view/sub\\040dir tmpfs rw 0 0\n"
                                   "over / overlay rw 0 0\n"
                                   "bad /a/b\\000 evil rw 0 0\n"
                                   "malformed\n");
    struct {
        const char *p, *type;
    } cases[] = {
        {"/view", "lyra"},      {"/view/a/b", "lyra"},
        {"/viewer", "overlay"}, {"/view/sub dir/x", "tmpfs"},
        {"/view/sub", "lyra"},  {"/", "overlay"},
        // A mount point decoding to a NUL is no mount: never read past "/a/b".
        {"/a/b", "overlay"},
    };
    char type[64];
    for (const auto &c : cases) {
        ASSERT_EQ(fileutl_mount_fstype(table.c_str(), c.p, type, sizeof type), 0) << c.p;
        EXPECT_STREQ(type, c.type) << c.p;
    }
    EXPECT_EQ(fileutl_mount_fstype(table.c_str(), "relative", type, sizeof type), -1);
    EXPECT_EQ(fileutl_mount_fstype((dir + "/none").c_str(), "/x", type, sizeof type), -1);
    // "lyra" needs 5 bytes with its NUL. A type that doesn't fit makes the call fail rather than
    // return a shortened name.
    char tiny[3];
    EXPECT_EQ(fileutl_mount_fstype(table.c_str(), "/view", tiny, sizeof tiny), -1);
    korvid_test::remove_tree(dir);
}

} // namespace
