// Path resolution of a client operation (TNAgent_Metadata::run) over
// scripted name-space entry points: the mounted VOB by tag, the walk,
// symbolic links (relative, absolute, too many), ".." below and at a VOB
// root, and the failures of each step with their messages.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "run_fake_ns.h"
#include "support/test_support.h"

namespace {

// Drives TNAgent_Metadata through a table of paths and several focused tests, against two VOBs
// whose trees live in the scripted FakeNs. RunTest::SetUp registers both mounts with
// TNAgent_Config and gives the fake one root per mount, under that mount's replica uuid, which
// ties a tag to its tree. The ids the fake hands out are kept by name in id_ and compared with the
// handles and inode numbers a resolution returns. This helper puts its argument in time_low, so
// different numbers give different oids.
tbs_oid_t replica_oid(uint32_t n)
{
    tbs_oid_t o = TBS_OID_NULL;
    o.time_low = n;
    o.node[0] = 0x5a;
    return o;
}

// Two mounted VOBs:
//   /vobA: dir/{file, sub/deep, up -> ../dir/sub}, rel -> dir/sub,
//          tofile -> dir/file, abs -> /etc, bsabs -> \x, loop -> loop,
//          c0 -> c1 -> ... -> c20 -> dir (21 links from c0, 20 from c1),
//          out -> ../vobB/b, broken -> nowhere, badlink (unreadable)
//   /vobB: b/bf
class RunTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        TNAgent_Config *cfg = TNAgent_Config::getInstance();
        cfg->set_view_storage(dir_);
        VOB_mount_info a("/vobA", replica_oid(0xA0), replica_oid(0xA1), 1, 0, 0, "");
        // The tag is stored with a backslash while most paths spell it /vobB; rows reaching this
        // VOB expect the stored spelling back.
        VOB_mount_info b("\\vobB", replica_oid(0xB0), replica_oid(0xB1), 1, 0, 0, "");
        ASSERT_EQ(cfg->set_mount_state(a), 0);
        ASSERT_EQ(cfg->set_mount_state(b), 0);
        // Taking the uuids from the mount objects keeps the fake's roots under the same replica
        // the mounts name.
        uuid_a_ = a.get_replica_uuid();
        uuid_b_ = b.get_replica_uuid();

        id_["rootA"] = ns_.add_vob(uuid_a_);
        uint32_t root = id_["rootA"];
        id_["dir"] = ns_.add_dir(root, "dir");
        id_["file"] = ns_.add_file(id_["dir"], "file");
        id_["sub"] = ns_.add_dir(id_["dir"], "sub");
        id_["deep"] = ns_.add_file(id_["sub"], "deep");
        id_["up"] = ns_.add_link(id_["dir"], "up", "../dir/sub");
        id_["rel"] = ns_.add_link(root, "rel", "dir/sub");
        id_["tofile"] = ns_.add_link(root, "tofile", "dir/file");
        id_["abs"] = ns_.add_link(root, "abs", "/etc");
        id_["bsabs"] = ns_.add_link(root, "bsabs", "\\x");
        id_["loop"] = ns_.add_link(root, "loop", "loop");
        // For example, i = 0 makes c0 -> c1, i = 19 makes c19 -> c20, and i = 20 ends the chain at
        // dir.
        for (int i = 0; i <= 20; ++i) {
            std::string name = "c" + std::to_string(i);
            std::string target = i == 20 ? "dir" : "c" + std::to_string(i + 1);
            id_[name] = ns_.add_link(root, name, target);
        }
        // The link sits in the VOB root, so its ".." leaves the VOB: /vobA/out/bf becomes
        // /vobA/../vobB/b/bf and the tag is looked up again as /vobB.
        id_["out"] = ns_.add_link(root, "out", "../vobB/b");
        id_["broken"] = ns_.add_link(root, "broken", "nowhere");
        // The target exists, so a path through badlink fails only because of the readlink status
        // scripted next.
        id_["badlink"] = ns_.add_link(root, "badlink", "dir");
        ns_.fail_readlink(id_["badlink"], 1002);

        id_["rootB"] = ns_.add_vob(uuid_b_);
        id_["b"] = ns_.add_dir(id_["rootB"], "b");
        id_["bf"] = ns_.add_file(id_["b"], "bf");
    }

    // Being a member, the fake is new for each test, so call counts and scripted failures do not
    // carry over from one test to another.
    runfake::FakeNs ns_;
    std::map<std::string, uint32_t> id_;
    tbs_uuid_t uuid_a_{}, uuid_b_{};
};

// A null tag or object skips its check. A row with result 0 must give canonical and object, and a
// failing row must give text, because the test then uses them unconditionally.
struct Row {
    const char *path;
    bool follow;
    int result;
    const char *tag;       // VOB of the object reached
    const char *canonical; // on success
    const char *object;    // node reached (success, 20002, 20056)
    const char *text;      // in the error text (failures)
};

// In /vobA/dir/../../vobB/b the first ".." drops dir, the second leaves the VOB, and the remaining
// /vobB/b is matched against the mounts afresh. In /vobA/.. only "/" remains, which names no
// mount, hence 20047.
const Row kRows[] = {
    // Plain walks and the VOB root.
    {"/vobA", true, 0, "/vobA", "", "rootA", nullptr},
    {"/vobA/dir/file", true, 0, "/vobA", "/dir/file", "file", nullptr},
    {"\\vobA\\dir\\.\\sub\\deep", true, 0, "/vobA", "/dir/sub/deep", "deep", nullptr},
    {"\\vobB\\b", true, 0, "\\vobB", "/b", "b", nullptr},
    // Relative links, in the middle and at the end.
    {"/vobA/rel/deep", true, 0, "/vobA", "/dir/sub/deep", "deep", nullptr},
    {"/vobA/rel", true, 0, "/vobA", "/dir/sub", "sub", nullptr},
    {"/vobA/tofile", true, 0, "/vobA", "/dir/file", "file", nullptr},
    {"/vobA/tofile", false, 0, "/vobA", "/tofile", "tofile", nullptr},
    {"/vobA/dir/up/deep", true, 0, "/vobA", "/dir/sub/deep", "deep", nullptr},
    {"/vobA/c1", true, 0, "/vobA", "/dir", "dir", nullptr},
    {"/vobA/c1/file", true, 0, "/vobA", "/dir/file", "file", nullptr},
    // ".." below a VOB root drops a component; at the root it leaves the
    // VOB for another one.
    {"/vobA/dir/sub/..", true, 0, "/vobA", "/dir", "dir", nullptr},
    {"/vobA/dir/../dir/sub/../file", true, 0, "/vobA", "/dir/file", "file", nullptr},
    {"/vobA/dir/..", true, 0, "/vobA", "", "rootA", nullptr},
    {"/vobA/../vobB/b/bf", true, 0, "\\vobB", "/b/bf", "bf", nullptr},
    {"/vobA/dir/../../vobB/b", true, 0, "\\vobB", "/b", "b", nullptr},
    {"/vobA/out/bf", true, 0, "\\vobB", "/b/bf", "bf", nullptr},
    {"/vobA/../vobB/b/../../vobA/dir", true, 0, "/vobA", "/dir", "dir", nullptr},
    {"/vobA/..", true, 20047, nullptr, nullptr, nullptr, "No known mounted VOB found in \"/\""},
    {"/vobA/../nosuch/x", true, 20047, nullptr, nullptr, nullptr, "No known mounted VOB found"},
    {"/novob/x", true, 20047, nullptr, nullptr, nullptr,
     "No known mounted VOB found in \"/novob/x\" (original pathname \"caller:/novob/x\")"},
    // Stopped at a directory (the name is missing) or below a file.
    {"/vobA/dir/missing", true, 20002, "/vobA", nullptr, "dir",
     "Lookup of \"dir/missing/\" incomplete; could not look up \"missing/\""},
    {"/vobA/broken", true, 20002, "/vobA", nullptr, "rootA", "could not look up \"nowhere/\""},
    {"/vobA/dir/file/x", true, 20056, "/vobA", nullptr, "file", "could not look up \"x/\""},
    // Links refused.
    {"/vobA/abs/x", true, 20001, "/vobA", nullptr, nullptr, "Absolute symlinks unsupported: /abs -> /etc"},
    {"/vobA/bsabs", true, 20001, "/vobA", nullptr, nullptr, "Absolute symlinks unsupported: /bsabs -> \\x"},
    {"/vobA/loop", true, 1083, "/vobA", nullptr, nullptr, "Cannot look up object"},
    {"/vobA/c0", true, 1083, "/vobA", nullptr, nullptr, "Cannot look up object"},
    {"/vobA/badlink/x", true, 20002, "/vobA", nullptr, nullptr,
     "Operation \"ns_readlink\" failed (\"/badlink\")"},
    {"/vobA/badlink", false, 20001, "/vobA", nullptr, nullptr, "Readlink of \"caller:/vobA/badlink\" failed"},
};

TEST_F(RunTest, ResolutionTable)
{
    for (const Row &row : kRows) {
        SCOPED_TRACE(std::string(row.path) + (row.follow ? " (follow)" : " (no follow)"));
        // The second argument is the pathname that messages quote as the original; the "caller:"
        // prefix lets a row tell it from the path being resolved.
        TNAgent_Metadata m(row.path, std::string("caller:") + row.path, row.follow);
        EXPECT_EQ(m.run(), row.result) << m.get_error_text();
        EXPECT_EQ(m.get_result(), row.result);
        if (row.tag != nullptr) {
            EXPECT_EQ(m.get_vob_tag(), row.tag);
        }
        // This also runs for 20002 and 20056, where the handle stays at the last object reached:
        // dir for /vobA/dir/missing.
        if (row.object != nullptr) {
            EXPECT_EQ(m.get_obj_handle().dbid, id_.at(row.object));
        }
        if (row.result == 0) {
            EXPECT_EQ(m.get_canonical_path(), row.canonical);
            EXPECT_EQ(m.get_error_text(), "");
            view_vstat_t vs;
            ASSERT_EQ(m.get_vstat(&vs), 0);
            EXPECT_EQ(vs.fstat.ino, id_.at(row.object)) << "attributes of another object";
        } else {
            ASSERT_NE(row.text, nullptr);
            EXPECT_NE(m.get_error_text().find(row.text), std::string::npos) << m.get_error_text();
        }
    }
}

// The fake's count adds up over both resolutions. The first reads c1 to c20, 20 links; the second
// reads c0 to c19, 20 more, and stops at c20. A total of 41 would mean the limit was applied only
// after reading the extra link.
TEST_F(RunTest, LinkLimitIsTwentySubstitutions)
{
    TNAgent_Metadata ok("/vobA/c1", "c1", true);
    EXPECT_EQ(ok.run(), 0);
    EXPECT_EQ(ns_.calls("ns_readlink"), 20);
    TNAgent_Metadata over("/vobA/c0", "c0", true);
    EXPECT_EQ(over.run(), 1083);
    // The 21st link is refused before it is read.
    EXPECT_EQ(ns_.calls("ns_readlink"), 40);
}

TEST_F(RunTest, FinalLinkNotFollowedKeepsItsText)
{
    TNAgent_Metadata m("/vobA/dir/up", "up", false);
    ASSERT_EQ(m.run(), 0);
    tarn_vstat_t rec;
    ASSERT_EQ(m.get_tarn_vstat(&rec), 0);
    EXPECT_STREQ(rec.text, "../dir/sub");
    EXPECT_EQ(rec.vstat.fstat.type, 5u);
    EXPECT_FALSE(m.is_at_root());
    EXPECT_EQ(m.get_dir_handle().dbid, id_["dir"]);
    // A null output pointer is refused with 20001 even though the resolution succeeded.
    EXPECT_EQ(m.get_vstat(nullptr), 20001);
    EXPECT_EQ(m.get_tarn_vstat(nullptr), 20001);
}

// At a VOB root the object and directory handles are the same. After a ".." the directory handle
// must move up as well: /vobA/dir/sub/.. ends at dir, whose holder is rootA, not the dir that held
// sub.
TEST_F(RunTest, HandlesAfterDotDot)
{
    struct Case {
        const char *path;
        const char *object, *dir;
        bool at_root;
    } cases[] = {
        // Ends at the parent: the directory handle is the one holding it.
        {"/vobA/dir/sub/..", "dir", "rootA", false},
        {"/vobA/dir/sub/../sub/deep", "deep", "sub", false},
        // Ends at the VOB root, reached by ".." or by leaving and re-entering.
        {"/vobA/dir/..", "rootA", "rootA", true},
        {"/vobA/../vobA", "rootA", "rootA", true},
        {"/vobA/../vobB/b/..", "rootB", "rootB", true},
        {"/vobA", "rootA", "rootA", true},
        {"/vobA/dir", "dir", "rootA", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        TNAgent_Metadata m(c.path, c.path, true);
        ASSERT_EQ(m.run(), 0) << m.get_error_text();
        EXPECT_EQ(m.get_obj_handle().dbid, id_.at(c.object));
        EXPECT_EQ(m.get_dir_handle().dbid, id_.at(c.dir));
        EXPECT_EQ(m.is_at_root(), c.at_root);
    }
}

TEST_F(RunTest, HasSlashTellsWhetherMoreThanOneNameIsMissing)
{
    TNAgent_Metadata leaf("/vobA/dir/missing", "p", true);
    EXPECT_EQ(leaf.run(), 20002);
    EXPECT_FALSE(leaf.has_slash());
    // The tag lookup appends a slash: the rest is "missing/", a final name.
    TNAgent_Metadata deeper("/vobA/dir/missing/more", "p", true);
    EXPECT_EQ(deeper.run(), 20002);
    EXPECT_TRUE(deeper.has_slash());
    // Below a file the answer is true although only one name, x, is left, so this case differs
    // from a missing name in a directory.
    TNAgent_Metadata file("/vobA/dir/file/x", "p", true);
    EXPECT_EQ(file.run(), 20056);
    EXPECT_TRUE(file.has_slash());
}

// Each case scripts one status and checks three things: the 20001 or 20002 it is turned into, the
// original status kept in get_ns_status, and the message. The same step can give either result, as
// 1087 and 1002 do for the root.
TEST_F(RunTest, EntryPointFailures)
{
    struct Case {
        const char *what;
        int ns_status, result;
        const char *text;
    } cases[] = {
        {"root", 1087, 20001, "Cannot resolve VOB root \"/vobA\" for \"/vobA/dir/file\""},
        {"root", 1002, 20002, "Cannot resolve VOB root"},
        {"lookup", 1063, 20001, "Cannot look up object \"dir/file/\" in VOB \"/vobA\""},
        {"lookup", 1052, 20002, "Cannot look up object"},
        {"dotdot", 1008, 20001, "Cannot look up object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.ns_status));
        runfake::FakeNs *f = &ns_;
        std::string path = "/vobA/dir/file";
        if (std::string(c.what) == "root") {
            // This covers only the next ns_root, so it needs no clearing below; the lookup cases
            // that follow get past the root.
            f->fail_root(uuid_a_, c.ns_status);
        } else if (std::string(c.what) == "lookup") {
            f->fail_lookup("dir", c.ns_status);
        } else {
            f->fail_lookup("..", c.ns_status);
            // The default path has no "..", so the scripted failure would not be met without this
            // one.
            path = "/vobA/dir/sub/../file";
        }
        TNAgent_Metadata m(path, path, true);
        EXPECT_EQ(m.run(), c.result);
        EXPECT_EQ(m.get_ns_status(), c.ns_status);
        EXPECT_NE(m.get_error_text().find(c.text), std::string::npos) << m.get_error_text();
        // Lookup failures last until status 0 is set. Left in place, the one on dir would stop the
        // dotdot case at its first component with 1052 instead of 1008.
        f->fail_lookup("dir", 0);
        f->fail_lookup("..", 0);
    }
}

} // namespace
