// Tree walk, removal and copy.
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ks/fileutl.h"
#include "support/test_support.h"

namespace
{

using korvid_test::read_file;
using korvid_test::write_file;

// Each test gets its own object of this fixture and a fresh SetUp, so a test may remove or change
// the tree freely. The names given to exists, is_dir and the other helpers are relative to the
// sandbox and go through path().
class WalkTest : public korvid_test::SandboxTest
{
  protected:
    // Six entries result: src, src/a, src/d, src/d/b, src/d/e and src/d/e/c. The walk test relies
    // on that count, so an entry added here changes its expected sizes. Parents come before their
    // children because mkdir makes one level at a time.
    void SetUp() override
    {
        SandboxTest::SetUp();
        // src/a, src/d/b, src/d/e/c
        mkdir(path("src").c_str(), 0755);
        // 0750 differs from the 0755 of the other directories, so the copy test can tell a mode
        // taken from the source from a default one.
        mkdir(path("src/d").c_str(), 0750);
        mkdir(path("src/d/e").c_str(), 0755);
        write_file(path("src/a"), "A");
        write_file(path("src/d/b"), "BB");
        write_file(path("src/d/e/c"), "CCC");
    }
    // lstat looks at the name itself, so a dangling link still counts as existing. A failure of
    // lstat for another reason than a missing name also reads as absent.
    bool exists(const std::string &rel) const
    {
        struct stat st;
        return lstat(path(rel).c_str(), &st) == 0;
    }
    // A symbolic link to a directory gives false here, as lstat does not follow it.
    bool is_dir(const std::string &rel) const
    {
        struct stat st;
        return lstat(path(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
};

// One call of the callback. The names are copied into strings so that the record does not depend
// on the walk's buffers after the callback returns.
struct Visit {
    std::string rel, leaf;
    int kind, depth;
};

// Passed to the walk as user data, so it must outlive the walk. With result left at 0 the callback
// returns 0 for every entry, and the recorder merely listens.
struct Recorder {
    std::vector<Visit> visits;
    std::string fail_leaf; // the callback returns result for this leaf
    int result = 0;

    // A static member converts to the plain function pointer that a walk node takes. The visit is
    // stored before the result is chosen, so an entry that asks to be skipped still shows in the
    // trace. Null names are stored as "-", which is how the root appears.
    static int cb(void *user, const char *pathname, const char *root, const char *rel_dir,
                  const char *leaf, const struct stat *st, int visit, int depth)
    {
        (void)pathname, (void)root, (void)st;
        Recorder *r = (Recorder *)user;
        r->visits.push_back({rel_dir ? rel_dir : "-", leaf ? leaf : "-", visit, depth});
        return (leaf && r->fail_leaf == leaf) ? r->result : 0;
    }
    // Each visit becomes "rel:leaf:kind:depth" and a space; the visit of src/d/b before any
    // descent gives "d:b:1:2 ". The closing space ends the depth, so a search for "1:2 " cannot
    // hit a depth of 20.
    std::string trace() const
    {
        std::string t;
        for (const auto &v : visits)
            t += v.rel + ":" + v.leaf + ":" + std::to_string(v.kind) + ":" +
                 std::to_string(v.depth) + " ";
        return t;
    }
};

// Listings come in no fixed order: traces are searched, not compared whole.
TEST_F(WalkTest, PreAndPostVisitsWithRelativeDirectoriesAndDepths)
{
    Recorder pre, post;
    // n2 is declared first because n1 points to it. One walk then feeds both recorders, each
    // through its own node.
    fileutl_walk_node_t n2 = {nullptr, FILEUTL_VISIT_POST, Recorder::cb, &post};
    fileutl_walk_node_t n1 = {&n2, FILEUTL_VISIT_PRE, Recorder::cb, &pre};
    ASSERT_EQ(fileutl_walk_tree(path("src").c_str(), &n1, FILEUTL_WALK_RECURSIVE), 0);
    // every entry once in the pre chain, directories also in the post chain
    ASSERT_EQ(pre.visits.size(), 6u) << pre.trace();
    ASSERT_EQ(post.visits.size(), 6u) << post.trace(); // files too: a file is visited by all
    std::string p = pre.trace(), q = post.trace();
    // The root has neither directory nor leaf and depth 0. Entries directly below it still have no
    // relative directory, hence "-:a", and from depth 2 on the directory is given without the name
    // of the root.
    EXPECT_NE(p.find("-:-:1:0 "), std::string::npos) << p;
    EXPECT_NE(p.find("-:a:1:1 "), std::string::npos) << p;
    EXPECT_NE(p.find("-:d:1:1 "), std::string::npos) << p;
    EXPECT_NE(p.find("d:b:1:2 "), std::string::npos) << p;
    EXPECT_NE(p.find("d:e:1:2 "), std::string::npos) << p;
    EXPECT_NE(p.find("d/e:c:1:3 "), std::string::npos) << p;
    EXPECT_NE(q.find("-:d:2:1 "), std::string::npos) << q;
    // The root's record has seven characters and a space. As the last record it must therefore
    // begin eight characters before the end of the trace, which the next check computes.
    EXPECT_NE(q.find("-:-:2:0"), std::string::npos) << q;
    // the root's post visit comes last, after d/e's
    EXPECT_EQ(q.rfind("-:-:2:0"), q.size() - 8) << q;
    // If the visit of d/e were absent, find would give npos, the largest value, and the comparison
    // would fail too.
    EXPECT_LT(q.find("d:e:2:2"), q.find("-:d:2:1")) << q;

    // without the recursive flag only the root is visited
    Recorder only;
    fileutl_walk_node_t n = {nullptr, FILEUTL_VISIT_PRE | FILEUTL_VISIT_POST, Recorder::cb, &only};
    ASSERT_EQ(fileutl_walk_tree(path("src").c_str(), &n, 0), 0);
    // With the root as the sole entry no listing order is involved, so this trace can be compared
    // whole.
    EXPECT_EQ(only.trace(), "-:-:1:0 -:-:2:0 ");
}

TEST_F(WalkTest, SkipAndAbandonResults)
{
    // bit 1 skips the entry's descent; -4 goes on; result bits are OR-ed
    Recorder r;
    r.fail_leaf = "d";
    // The two bits part ways: the low one acts on the walk and is absent from its return value,
    // while 0x100 comes through to the caller.
    r.result = 1 | 0x100;
    fileutl_walk_node_t n = {nullptr, FILEUTL_VISIT_PRE | FILEUTL_VISIT_POST, Recorder::cb, &r};
    EXPECT_EQ(fileutl_walk_tree(path("src").c_str(), &n, FILEUTL_WALK_RECURSIVE), 0x100);
    EXPECT_EQ(r.trace().find("d:b:"), std::string::npos) << r.trace();
    EXPECT_EQ(r.trace().find("d:e:"), std::string::npos) << r.trace();
    // A directory whose descent was skipped gets no visit of kind 2 either.
    EXPECT_EQ(r.trace().find("-:d:2"), std::string::npos) << r.trace();
}

// A file system whose stat fails for one name, to walk past it.
int fake_stat(const char *pathname, int follow, struct stat *st)
{
    // leaf points at the last slash, so the name starts one further on. A pathname without a slash
    // goes to the real stat.
    const char *leaf = strrchr(pathname, '/');
    if (leaf && strcmp(leaf + 1, "a") == 0) {
        st->st_nlink = 0;
        errno = EACCES;
        return 1;
    }
    return fileutl_stat(pathname, follow, st);
}

TEST_F(WalkTest, WalkGoesPastAnUnstattableEntry)
{
    // Listing stays real and still reports "a"; just its stat fails, which is the case under test.
    const fileutl_walk_ops_t ops = {fake_stat, fileutl_opendir, fileutl_readdir_r,
                                    fileutl_closedir};
    Recorder r;
    fileutl_walk_node_t n = {nullptr, FILEUTL_VISIT_PRE, Recorder::cb, &r};
    int rc = fileutl_walk_tree_any(path("src").c_str(), &n, &ops,
                                   FILEUTL_WALK_RECURSIVE | FILEUTL_WALK_QUIET);
    // The failure must survive to the return value although the walk carried on; the exact code is
    // left open.
    EXPECT_LT(rc, 0);
    std::string t = r.trace();
    EXPECT_EQ(t.find(":a:"), std::string::npos) << t;
    EXPECT_NE(t.find("d/e:c:"), std::string::npos) << t; // the other entries are visited

    // an unstattable root fails at once
    Recorder none;
    n.user_data = &none;
    EXPECT_EQ(fileutl_walk_tree(path("nothing").c_str(), &n, FILEUTL_WALK_QUIET), -4);
    EXPECT_TRUE(none.visits.empty());
}

TEST_F(WalkTest, RemoveNeedsTheRecursiveFlagForContents)
{
    EXPECT_EQ(fileutl_rm(path("src").c_str(), FILEUTL_WALK_QUIET), -4);
    // The deepest file shows that the refused call removed nothing on its way.
    EXPECT_TRUE(exists("src/d/e/c"));
    EXPECT_EQ(fileutl_rm(path("src/a").c_str(), 0), 0);
    EXPECT_FALSE(exists("src/a"));
    EXPECT_EQ(fileutl_rm(path("src").c_str(), FILEUTL_WALK_RECURSIVE), 0);
    EXPECT_FALSE(exists("src"));
}

TEST_F(WalkTest, ListedNamesAreTakenAsTheyAre)
{
    // "a\\b" is one name here; read as a/b it would hit the other file
    mkdir(path("t").c_str(), 0755);
    mkdir(path("t/a").c_str(), 0755);
    write_file(path("t/a/b"), "plain");
    // The C++ escape stands for a single backslash, so the directory t holds a name of three
    // characters beside its subdirectory a.
    write_file(path("t/a\\b"), "backslash");
    ASSERT_EQ(fileutl_cp(path("t").c_str(), path("u").c_str(),
                         FILEUTL_WALK_RECURSIVE | FILEUTL_CP_NO_SYNC),
              0);
    EXPECT_EQ(read_file(path("u/a/b")), "plain");
    EXPECT_EQ(read_file(path("u/a\\b")), "backslash");
    // A misread name would leave the backslash entry in place, and t could not be removed while it
    // is not empty.
    EXPECT_EQ(fileutl_rm(path("t").c_str(), FILEUTL_WALK_RECURSIVE), 0);
    EXPECT_FALSE(exists("t"));

    // a caller's pathname is read with both separators
    std::string u = path("u");
    // The leading slash is changed as well, so the calls below succeed only if the whole pathname
    // is converted.
    for (char &c : u)
        if (c == '/')
            c = '\\';
    struct stat st;
    EXPECT_EQ(fileutl_stat(u.c_str(), 0, &st), 0);
    // Both rules meet in this call: the given root is converted, while the listed "a\\b" inside it
    // must not be.
    EXPECT_EQ(fileutl_rm(u.c_str(), FILEUTL_WALK_RECURSIVE), 0);
    EXPECT_FALSE(exists("u"));
}

TEST_F(WalkTest, LinksToOutsideTheTreeAreNeverFollowed)
{
    mkdir(path("outside").c_str(), 0755);
    write_file(path("outside/keep"), "keep");
    ASSERT_EQ(symlink(path("outside").c_str(), path("src/d/link").c_str()), 0);

    Recorder r;
    fileutl_walk_node_t n = {nullptr, FILEUTL_VISIT_PRE, Recorder::cb, &r};
    ASSERT_EQ(fileutl_walk_tree(path("src").c_str(), &n, FILEUTL_WALK_RECURSIVE), 0);
    EXPECT_EQ(r.trace().find("keep"), std::string::npos) << r.trace();

    // copied as a link, not as the tree behind it
    ASSERT_EQ(fileutl_cp(path("src").c_str(), path("copy").c_str(),
                         FILEUTL_WALK_RECURSIVE | FILEUTL_CP_NO_SYNC),
              0);
    struct stat st;
    // stat would report the directory behind the link and hide the difference.
    ASSERT_EQ(lstat(path("copy/d/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    ASSERT_EQ(fileutl_rm(path("src").c_str(), FILEUTL_WALK_RECURSIVE), 0);
    EXPECT_FALSE(exists("src"));
    EXPECT_EQ(read_file(path("outside/keep")), "keep");

    // following below the root is asked for explicitly
    Recorder f;
    n.user_data = &f;
    // src is gone by now, so the copy and its link serve as the tree to follow.
    ASSERT_EQ(fileutl_walk_tree(path("copy").c_str(), &n,
                                FILEUTL_WALK_RECURSIVE | FILEUTL_WALK_FOLLOW_BELOW),
              0);
    // The link's own name stands as a directory in the relative path, not the name of its target.
    EXPECT_NE(f.trace().find("d/link:keep:"), std::string::npos) << f.trace();
}

TEST_F(WalkTest, CopyTreeWithModeAndTimes)
{
    // Access time first, modification time second. They differ, so a swap would show, and whole
    // seconds do not depend on how finely the file system stores times.
    struct timeval tv[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(utimes(path("src/d/b").c_str(), tv), 0);
    chmod(path("src/d/b").c_str(), 0640);
    int flags = FILEUTL_WALK_RECURSIVE | FILEUTL_CP_MODE | FILEUTL_CP_TIMES;
    ASSERT_EQ(fileutl_cp(path("src").c_str(), path("dst").c_str(), flags), 0);
    EXPECT_EQ(read_file(path("dst/a")), "A");
    EXPECT_EQ(read_file(path("dst/d/e/c")), "CCC");
    struct stat st;
    ASSERT_EQ(stat(path("dst/d/b").c_str(), &st), 0);
    // The mask drops the file type bits and keeps permissions with the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1200000000);
    ASSERT_EQ(stat(path("dst/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // a read-only source directory is filled first and gets its mode after
    ASSERT_EQ(chmod(path("src/d/e").c_str(), 0555), 0);
    // Neither mode nor times are asked for here, yet the directory's mode is expected to carry
    // over.
    ASSERT_EQ(fileutl_cp(path("src").c_str(), path("dst2").c_str(), FILEUTL_WALK_RECURSIVE), 0);
    EXPECT_EQ(read_file(path("dst2/d/e/c")), "CCC");
    ASSERT_EQ(stat(path("dst2/d/e").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    chmod(path("src/d/e").c_str(), 0755);

    // Cleared so that the value checked afterwards must come from this call.
    errno = 0;
    EXPECT_EQ(fileutl_cp(path("src").c_str(), path("src").c_str(), FILEUTL_WALK_QUIET), -4);
    EXPECT_EQ(errno, EEXIST);
    // a target below the source is refused, not copied into itself
    errno = 0;
    EXPECT_EQ(fileutl_cp(path("src").c_str(), path("src/d/inner").c_str(),
                         FILEUTL_WALK_RECURSIVE | FILEUTL_WALK_QUIET),
              -4);
    EXPECT_EQ(errno, EINVAL);
    // The refusal has to come before the target is created, or an empty directory would stay in
    // the source.
    EXPECT_FALSE(exists("src/d/inner"));
}

TEST_F(WalkTest, DescriptorCopyGivesGroupAndMode)
{
    // another group needs the privilege to give it away; else the own group
    gid_t group = geteuid() == 0 ? 4321 : getegid();
    // An owner of -1 leaves the owner unchanged.
    ASSERT_EQ(chown(path("src/d/b").c_str(), (uid_t)-1, group), 0);
    // 0604 gives others more than the group, which file creation under a common umask would not
    // produce by itself.
    ASSERT_EQ(chmod(path("src/d/b").c_str(), 0604), 0);
    ASSERT_EQ(fileutl_cp(path("src").c_str(), path("dst").c_str(),
                         FILEUTL_WALK_RECURSIVE | FILEUTL_CP_SD | FILEUTL_CP_NO_SYNC),
              0);
    struct stat st;
    ASSERT_EQ(stat(path("dst/d/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(fileutl_cp_sd(path("src/a").c_str(), path("dst/d/b").c_str()), 0);
    // A missing source gives -1 here, not the -4 of the copy and removal calls.
    EXPECT_EQ(fileutl_cp_sd(path("none").c_str(), path("dst/d/b").c_str()), -1);
}

TEST_F(WalkTest, CopyPolicies)
{
    const int base = FILEUTL_WALK_RECURSIVE | FILEUTL_WALK_QUIET | FILEUTL_CP_NO_SYNC;
    struct Case {
        const char *name;
        int policy;
        // Clearing the two low bits of -2, binary ...1110, leaves ...1100, which is -4.
        int result;
        const char *a_content; // dst/a afterwards
        bool old_kept;         // dst/old survives
    } cases[] = {
        // the visit's -2 loses its low bits in the walk's result
        {"exclusive", FILEUTL_CP_POLICY_EXCL, -4, "old", true},
        {"merge", FILEUTL_CP_POLICY_MERGE, 0, "A", true},
        {"replace", FILEUTL_CP_POLICY_REPLACE, 0, "A", false},
        {"invalid", FILEUTL_CP_POLICY_MASK, -4, "old", true},
    };
    for (const auto &c : cases) {
        // Each case alters or replaces dst, so it is rebuilt to keep the rows independent of their
        // order.
        korvid_test::remove_tree(path("dst"));
        mkdir(path("dst").c_str(), 0755);
        write_file(path("dst/a"), "old");
        write_file(path("dst/old"), "x");
        // An existing dst/d makes a directory meet a directory, so merging has to enter it. As it
        // exists before the copy, the refused cases look for dst/d/b inside it.
        mkdir(path("dst/d").c_str(), 0755);
        EXPECT_EQ(fileutl_cp(path("src").c_str(), path("dst").c_str(), base | c.policy), c.result)
            << c.name;
        EXPECT_EQ(read_file(path("dst/a")), c.a_content) << c.name;
        EXPECT_EQ(exists("dst/old"), c.old_kept) << c.name;
        if (c.result == 0)
            EXPECT_EQ(read_file(path("dst/d/e/c")), "CCC") << c.name;
        else
            EXPECT_FALSE(exists("dst/d/b")) << c.name; // nothing copied
    }

    // merge: a file onto a directory of the same name replaces the directory
    korvid_test::remove_tree(path("dst"));
    mkdir(path("dst").c_str(), 0755);
    mkdir(path("dst/a").c_str(), 0755);
    // The file inside makes dst/a non-empty, so replacing it takes a removal of its contents too.
    write_file(path("dst/a/inner"), "");
    ASSERT_EQ(fileutl_cp(path("src").c_str(), path("dst").c_str(), base | FILEUTL_CP_POLICY_MERGE),
              0);
    EXPECT_FALSE(is_dir("dst/a"));
    EXPECT_EQ(read_file(path("dst/a")), "A");
}

TEST_F(WalkTest, CopyOfASingleFileAndItsErrors)
{
    // A single file needs no recursive flag, and without a policy the copy works because the
    // target does not exist yet.
    ASSERT_EQ(fileutl_cp(path("src/a").c_str(), path("one").c_str(), 0), 0);
    EXPECT_EQ(read_file(path("one")), "A");
    errno = 0;
    EXPECT_EQ(
        fileutl_cp_file(path("missing").c_str(), path("two").c_str(), FILEUTL_WALK_QUIET, 0644),
        -4);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(fileutl_cp_file(path("src/a").c_str(), path("one").c_str(), FILEUTL_WALK_QUIET, 0644),
              -4); // exclusive by default
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(fileutl_cp_file(path("src/d/b").c_str(), path("one").c_str(), FILEUTL_CP_POLICY_MERGE,
                              0644),
              0);
    EXPECT_EQ(read_file(path("one")), "BB"); // truncated and rewritten
    // Opening a FIFO for reading blocks until a writer comes, so it has to be refused by its type
    // before any attempt to read it.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    EXPECT_EQ(fileutl_cp(path("fifo").c_str(), path("fifo2").c_str(), FILEUTL_WALK_QUIET), -4);
}

} // namespace
