// The driver simulator's XSTAT by path: answered from the test's path table,
// or resolved through the view's request device as the driver answers from
// what the agent told it.
#include "mounted_view.h"

#include <cstring>
#include <string>

#include "tbs/tbs_uuid.h"

namespace {

using namespace clientops_test;

// An operation that only resolves its path's parts and asks the driver.
class Probe : public PathProbe
{
  public:
    explicit Probe(const std::string &path) : PathProbe(korvid_sim::client_hijack_xml("1", path))
    {
    }
    int xstat()
    {
        int st = divide_path();
        return st != 0 ? st : get_obj_metadata_lyra();
    }
};

// The 16 bytes of an oid or uuid against its text.
template <typename Id>
bool same_oid(const Id &id, const std::string &text)
{
    tbs_oid_t want;
    static_assert(sizeof id == sizeof want, "an oid or a uuid");
    return tbs_str_to_oid(text.c_str(), &want) == 0 && std::memcmp(&id, &want, sizeof want) == 0;
}

class DriverXstat : public MountedViewTest
{
};

TEST_F(DriverXstat, PathTableAndResolvingThroughTheAgent)
{
    korvid_sim::SimViewModel model = fixture_model();
    const std::string src = model.dir_of_path(alpha + "/src");
    ASSERT_FALSE(src.empty());
    ASSERT_NE(model.find(src, "main.c"), nullptr);
    const korvid_sim::SimEntry main_c = model.resolved(src, *model.find(src, "main.c"));

    lyra().set_xstat_resolve(true);
    {
        SCOPED_TRACE("a file");
        Probe op(alpha + "/src/main.c");
        ASSERT_EQ(op.xstat(), 0) << op.get_status_message();
        EXPECT_EQ(op.get_obj_attrs().fstat.type, 1u);
        EXPECT_EQ(op.get_obj_attrs().mtype, 6);
        EXPECT_TRUE(same_oid(op.get_obj_attrs().obj_oid, main_c.obj.oid));
        EXPECT_TRUE(same_oid(op.get_obj_attrs().elem_oid, main_c.elem.oid));
        EXPECT_TRUE(same_oid(op.get_obj_vob_uuid(), fixture_vobs()[0].replica));
    }
    {
        SCOPED_TRACE("a directory");
        Probe op(alpha + "/src");
        ASSERT_EQ(op.xstat(), 0) << op.get_status_message();
        EXPECT_EQ(op.get_obj_attrs().fstat.type, 2u);
        EXPECT_TRUE(same_oid(op.get_obj_attrs().obj_oid, src));
    }
    {
        SCOPED_TRACE("a name the agent does not know: its lookup status");
        Probe op(alpha + "/src/absent.c");
        EXPECT_EQ(op.xstat(), 20002);
        EXPECT_NE(op.get_status_message().find("Unable to lookup path"), std::string::npos);
    }

    // The table answers before resolving; the longest matching tail wins.
    korvid_sim::LyraSimXstat link;
    link.attrs = std::string("\x05\0\0\0", 4);
    link.uuid = std::string(16, '\x5A');
    korvid_sim::LyraSimXstat dir;
    dir.attrs = std::string("\x02\0\0\0", 4);
    lyra().set_xstat_path("/main.c", dir);
    lyra().set_xstat_path(alpha + "/src/main.c", link);
    {
        Probe op(alpha + "/src/main.c");
        ASSERT_EQ(op.xstat(), 0) << op.get_status_message();
        EXPECT_EQ(op.get_obj_attrs().fstat.type, 5u);
        EXPECT_EQ(std::memcmp(&op.get_obj_vob_uuid(), link.uuid.data(), 16), 0);
    }
    {
        // "/main.c" is a tail of the path only at a component boundary.
        Probe op(alpha + "/src/notmain.c");
        EXPECT_EQ(op.xstat(), 20002);
    }

    // Without the table and without resolving: the one set answer.
    lyra().clear_xstat_paths();
    lyra().set_xstat_resolve(false);
    korvid_sim::LyraSimXstat any;
    any.status = 1052;
    lyra().set_xstat(any);
    Probe op(alpha + "/src/main.c");
    EXPECT_EQ(op.xstat(), 20002);
}

} // namespace
