// Path resolution (TNAgent_Metadata::run) through the real name-space entry
// points, over the name-space tests' fake VOB and a real view database: the
// walk, a relative link, "..", the stops, a refused link and a link loop.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ns_fixture.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"

namespace {

// Builds one small tree in the base fixture's fake VOB, mounts it as \vobR through TNAgent_Config,
// and resolves a table of paths against it. SetUp keeps in id_ the ids that the Table test expects
// back as handles and inode numbers, looked up by the short names in its rows. The mount must be
// registered before a resolver runs, because the start of each path is matched against the mounted
// tags. Two further resolutions check a link's stored text and the root flag.
class RunNsTest : public nstest::NsTest {
protected:
    void SetUp() override
    {
        NsTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function; this check keeps the
        // rest from running on a half-built fixture.
        ASSERT_FALSE(HasFatalFailure());
        tbs_oid_t replica;
        tbs_uuid_to_oid(&fake_.uuid(), &replica);
        VOB_mount_info info("\\vobR", TBS_OID_NULL, replica, 1, 0, 0, "");
        TNAgent_Config *cfg = TNAgent_Config::getInstance();
        cfg->set_view_storage(dir_);
        ASSERT_EQ(cfg->set_mount_state(info), 0);

        const uint32_t root = id_["root"] = fake_.root_ver();
        const uint32_t a = id_["a"] = fake_.make_dir(root, "a");
        id_["f"] = fake_.make_file(a, "f");
        fake_.add_name(root, "lnk", fake_.add_link("a"));
        // The text is resolved from the directory holding the link, so /a/up becomes /a/../a/f and
        // ends at /a/f.
        fake_.add_name(a, "up", fake_.add_link("../a/f"));
        fake_.add_name(root, "abs", fake_.add_link("\\abs"));
        fake_.add_name(root, "loop", fake_.add_link("loop"));
        fake_.add_name(root, "tof", id_["tof"] = fake_.add_link("a/f"));
    }

    std::map<std::string, uint32_t> id_;
};

TEST_F(RunNsTest, Table)
{
    const struct {
        const char *path;
        bool follow;
        int result;
        const char *canonical;
        const char *object;
        const char *text;
    } rows[] = {
        {"\\vobR\\a\\f", true, 0, "/a/f", "f", nullptr},
        {"/vobR/lnk/f", true, 0, "/a/f", "f", nullptr},
        {"/vobR/a/up", true, 0, "/a/f", "f", nullptr},
        {"/vobR/tof", false, 0, "/tof", "tof", nullptr},
        {"/vobR/a/..", true, 0, "", "root", nullptr},
        {"/vobR/a/../a/f", true, 0, "/a/f", "f", nullptr},
        {"/vobR/a/missing", true, 20002, nullptr, "a", "could not look up \"missing/\""},
        {"/vobR/a/f/x", true, 20056, nullptr, "f", "could not look up \"x/\""},
        {"/vobR/abs/x", true, 20001, nullptr, nullptr, "Absolute symlinks unsupported: /abs -> \\abs"},
        {"/vobR/loop", true, 1083, nullptr, nullptr, "Cannot look up object"},
        {"/vobR/..", true, 20047, nullptr, nullptr, "No known mounted VOB found"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path);
        TNAgent_Metadata m(r.path, r.path, r.follow);
        EXPECT_EQ(m.run(), r.result) << m.get_error_text();
        // Failing rows are checked too: a walk that stops leaves the handle at the last object
        // reached, a for a/missing and f for a/f/x.
        if (r.object != nullptr) {
            EXPECT_EQ(m.get_obj_handle().dbid, id_.at(r.object));
        }
        if (r.result == 0) {
            EXPECT_EQ(m.get_canonical_path(), r.canonical);
            EXPECT_EQ(m.get_vob_tag(), "\\vobR");
            view_vstat_t vs;
            ASSERT_EQ(m.get_vstat(&vs), 0);
            EXPECT_EQ(vs.fstat.ino, id_.at(r.object));
        } else {
            EXPECT_NE(m.get_error_text().find(r.text), std::string::npos) << m.get_error_text();
        }
    }
    // With follow false the final link is itself the object, so its record carries the link text.
    TNAgent_Metadata unfollowed("/vobR/tof", "tof", false);
    ASSERT_EQ(unfollowed.run(), 0);
    tarn_vstat_t rec;
    ASSERT_EQ(unfollowed.get_tarn_vstat(&rec), 0);
    EXPECT_STREQ(rec.text, "a/f");
    TNAgent_Metadata root("/vobR/a/..", "root", true);
    ASSERT_EQ(root.run(), 0);
    EXPECT_TRUE(root.is_at_root());
}

} // namespace
