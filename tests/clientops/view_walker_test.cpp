// The driver simulator's file walker on a served view of the fixture model:
// what list, stat and read of a view path return, where read finds the
// bytes, and how a walk reports a name or a VOB that is not there.
#include "clientops_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/view_walker.h"

namespace clientops_test {
namespace {

using korvid_sim::ViewWalkStat;
using korvid_sim::ViewWalkStatus;

class ViewWalker : public ClientOpsViewTest {
protected:
    korvid_sim::ViewWalkOptions options() const
    {
        korvid_sim::ViewWalkOptions o;
        o.view_root = view_root();
        o.cleartext_dir = cache_dir();
        return o;
    }
    std::vector<std::string> list(const std::string &p)
    {
        std::vector<std::string> names;
        ViewWalkStatus s = korvid_sim::view_walk_list(lyra(), p, options(), &names);
        EXPECT_TRUE(s.ok()) << p << ": " << s.what;
        std::sort(names.begin(), names.end());
        return names;
    }
    korvid_sim::SimEntry entry(const std::string &dir_oid, const std::string &name)
    {
        korvid_sim::SimViewModel m = server().model();
        const korvid_sim::SimEntry *e = m.find(dir_oid, name);
        EXPECT_NE(e, nullptr) << name;
        return e ? *e : korvid_sim::SimEntry{};
    }
};

TEST_F(ViewWalker, ListsVobRootsAndDirectories)
{
    using Names = std::vector<std::string>;
    // Both forms of a view path: under the view root and the VOB's own.
    EXPECT_EQ(list(in_view("/alpha")), (Names{"README", "link", "src"}));
    EXPECT_EQ(list("/alpha/src"), (Names{"main.c", "util.h"}));
    EXPECT_EQ(list(in_view("/beta/docs/")), (Names{"guide.txt"}));
    EXPECT_EQ(list("/beta"), (Names{"docs", "notes.txt"}));
}

// Readdir answers a large directory in several batches; the walk follows
// the cookies to the end and loses or repeats no name.
TEST_F(ViewWalker, ListsADirectoryLongerThanOneBatch)
{
    const std::string src_oid = entry(alpha().root, "src").obj.oid;
    std::vector<std::string> want = {"main.c", "util.h"};
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        char name[32], oid[64];
        for (unsigned i = 0; i < 600; ++i) {
            std::snprintf(name, sizeof name, "generated_file_%03u.c", i);
            std::snprintf(oid, sizeof oid, "%08x.%08x.%04x.0b:0c:0d:0e:0f:%02x", 0xc11e0004u, 9u, i, i & 0xff);
            std::string elem = oid;
            elem[7] = '3';
            m.dirs[src_oid].push_back(korvid_sim::SimViewModel::file(name, oid, elem, 10));
            want.push_back(name);
        }
    });
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list("/alpha/src"), want);
}

TEST_F(ViewWalker, StatsFilesAndDirectories)
{
    ViewWalkStat st;
    ViewWalkStatus s = korvid_sim::view_walk_stat(lyra(), in_view("/alpha/src/main.c"), options(), &st);
    ASSERT_TRUE(s.ok()) << s.what;
    EXPECT_FALSE(st.is_dir());
    EXPECT_EQ(st.vstat.fstat.type, 1u);
    EXPECT_EQ(st.vstat.fstat.size, 345);

    s = korvid_sim::view_walk_stat(lyra(), "/alpha/src", options(), &st);
    ASSERT_TRUE(s.ok()) << s.what;
    EXPECT_TRUE(st.is_dir());

    s = korvid_sim::view_walk_stat(lyra(), "/beta", options(), &st);
    ASSERT_TRUE(s.ok()) << s.what;
    EXPECT_TRUE(st.is_dir());
}

// A loaded file's bytes are the server's cleartext, read from the view's
// cache; a plain file under the view root (private, or the user's copy over
// a loaded name) is read first and the agent is not asked.
TEST_F(ViewWalker, ReadsCleartextAndTheViewsOwnFilesFirst)
{
    const std::string src_oid = entry(alpha().root, "src").obj.oid;
    const korvid_sim::SimEntry main_c = entry(src_oid, "main.c");
    const korvid_sim::SimEntry guide = entry(entry(fixture_vobs()[1].root, "docs").obj.oid, "guide.txt");

    std::string bytes, from;
    ViewWalkStatus s = korvid_sim::view_walk_read(lyra(), in_view("/alpha/src/main.c"), options(), &bytes, &from);
    ASSERT_TRUE(s.ok()) << s.what;
    EXPECT_EQ(from, "cache");
    EXPECT_EQ(bytes, korvid_sim::sim_cltxt_bytes(main_c.obj.oid, main_c.obj.size));
    s = korvid_sim::view_walk_read(lyra(), "/beta/docs/guide.txt", options(), &bytes, &from);
    ASSERT_TRUE(s.ok()) << s.what;
    EXPECT_EQ(from, "cache");
    EXPECT_EQ(bytes, korvid_sim::sim_cltxt_bytes(guide.obj.oid, guide.obj.size));

    write_view_file("/alpha/src/private.txt", "mine only\n");
    write_view_file("/alpha/README", "my copy\n");
    lyra().clear_exchanges(kViewUuid);
    s = korvid_sim::view_walk_read(lyra(), "/alpha/src/private.txt", options(), &bytes, &from);
    ASSERT_TRUE(s.ok()) << s.what;
    EXPECT_EQ(from, "view");
    EXPECT_EQ(bytes, "mine only\n");
    s = korvid_sim::view_walk_read(lyra(), in_view("/alpha/README"), options(), &bytes, &from);
    ASSERT_TRUE(s.ok()) << s.what;
    EXPECT_EQ(from, "view");
    EXPECT_EQ(bytes, "my copy\n");
    EXPECT_TRUE(lyra().exchanges(kViewUuid).empty()) << "the view's own files need no request";
}

// Every way a walk stops short, for each of list, stat and read: the
// agent's status for a missing name, ENOENT for a path in no mounted VOB,
// and the wrong kind of object. Nothing is returned on failure.
TEST_F(ViewWalker, ReportsWhereAWalkStops)
{
    struct Case {
        const char *op;
        std::string path;
        int err;
        int32_t status;
    };
    const std::vector<Case> cases = {
        {"list", "/alpha/src/nope", 0, korvid_sim::kViewWalkNoName},
        {"stat", in_view("/alpha/nope/main.c"), 0, korvid_sim::kViewWalkNoName},
        {"read", "/beta/docs/nope.txt", 0, korvid_sim::kViewWalkNoName},
        {"list", "/gamma/src", ENOENT, 0},
        {"stat", in_view("/gamma"), ENOENT, 0},
        {"read", in_view("/alphabet/README"), ENOENT, 0},
        {"list", "/alpha/src/main.c", ENOTDIR, 0},
        {"read", "/alpha/src", EISDIR, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.path);
        std::vector<std::string> names = {"untouched"};
        ViewWalkStat st;
        st.vstat.fstat.size = -7;
        std::string bytes = "untouched";
        ViewWalkStatus s;
        const std::string op = c.op;
        if (op == "list")
            s = korvid_sim::view_walk_list(lyra(), c.path, options(), &names);
        else if (op == "stat")
            s = korvid_sim::view_walk_stat(lyra(), c.path, options(), &st);
        else
            s = korvid_sim::view_walk_read(lyra(), c.path, options(), &bytes);
        EXPECT_FALSE(s.ok());
        EXPECT_EQ(s.err, c.err) << s.what;
        EXPECT_EQ(s.status, c.status) << s.what;
        EXPECT_FALSE(s.what.empty());
        EXPECT_EQ(names, std::vector<std::string>{"untouched"});
        EXPECT_EQ(st.vstat.fstat.size, -7);
        EXPECT_EQ(bytes, "untouched");
    }
}

} // namespace
} // namespace clientops_test
