// The operations' shared path, metadata and flush functions on a served view
// of the fixture model: what they resolve, what they answer for names the
// view database lacks or holds as another kind, and what the driver sees of
// their invalidations.
#include "mounted_view.h"

#include <cstring>
#include <memory>

#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "tbs/tbs_uuid.h"

namespace clientops_test {
namespace {

// A bare operation on one path, with the framework's helpers opened up.
class Probe : public PathProbe
{
  public:
    explicit Probe(const std::string &path)
        : PathProbe(korvid_sim::client_request_xml("Checkin", "1",
                                                   "<path>" + korvid_sim::client_xml_escape(path) + "</path>"))
    {
    }
    void set_removed_load_rules(const std::vector<std::string> &rules)
    {
        removed_load_rules_ = rules;
    }

    // divide_path, the parent by name, then the object from the view
    // database; the first failure.
    int resolve(tarn_vstat_t *record)
    {
        int st = divide_path();
        if (st == 0)
            st = get_parent_metadata();
        if (st == 0)
            st = get_obj_metadata_db(record);
        return st;
    }
};

bool all_zero(const void *p, size_t n)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

class FrameworkHelpers : public MountedViewTest
{
  protected:
    void SetUp() override
    {
        MountedViewTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(add_db_vobs(), 0);
    }
};

TEST_F(FrameworkHelpers, PathsAndMetadataByName)
{
    // Paths: split under the view root, normalised, never above it.
    struct PathCase {
        std::string path;
        int status;
        std::string parent_full, leaf, obj_full;
    };
    const std::string vr = view_root();
    const std::vector<PathCase> paths = {
        {"\\" + alpha.substr(1) + "\\src\\main.c", 0, vr + alpha + "/src", "main.c",
         vr + alpha + "/src/main.c"},
        {alpha + "/src/../README", 0, vr + alpha, "README", vr + alpha + "/README"},
        {alpha + "/src/..", 0, vr, alpha.substr(1), vr + alpha},
        {alpha + "/../../outside", 20021, "", "", ""},
        {"/../" + alpha.substr(1), 20021, "", "", ""},
    };
    for (const PathCase &c : paths) {
        SCOPED_TRACE(c.path);
        Probe op(c.path);
        ASSERT_EQ(op.get_status(), 0);
        EXPECT_EQ(op.divide_path(), c.status);
        EXPECT_EQ(op.get_parent_full_path(), c.parent_full);
        EXPECT_EQ(op.get_leaf(), c.leaf);
        EXPECT_EQ(op.get_obj_full_path(), c.obj_full);
        if (c.status != 0) {
            EXPECT_NE(op.get_status_message().find("Parse error in"), std::string::npos);
        }
    }

    // A VOB root is one; a file is not.
    {
        Probe root(alpha);
        bool is_root = false;
        EXPECT_EQ(root.check_is_vobroot(&is_root), 0);
        EXPECT_TRUE(is_root);
        tbs_oid_t replica;
        ASSERT_EQ(tbs_str_to_oid(fixture_vobs()[0].replica.c_str(), &replica), 0);
        EXPECT_EQ(std::memcmp(&root.get_parent_vob_uuid(), &replica, sizeof replica), 0);
        Probe file(alpha + "/README");
        EXPECT_EQ(file.check_is_vobroot(&is_root), 0); // also enters the name in the view database
        EXPECT_FALSE(is_root);
        Probe link(alpha + "/link");
        EXPECT_EQ(link.check_is_vobroot(&is_root), 0);
    }

    // By name from the view database: a file's record, a name it lacks as a
    // zeroed record, a symbolic link as another kind (row 41).
    struct NameCase {
        std::string leaf;
        int status;
        bool zeroed;
        std::string message;
    };
    const std::vector<NameCase> names = {
        {"README", 0, false, ""},
        {"no_such_name", 0, true, ""},
        {"link", 20001, false, "not a version: mtype 7"},
    };
    for (const NameCase &c : names) {
        SCOPED_TRACE(c.leaf);
        Probe op(alpha + "/" + c.leaf);
        tarn_vstat_t record;
        std::memset(&record, 0xAB, sizeof record);
        EXPECT_EQ(op.resolve(&record), c.status) << op.get_status_message();
        EXPECT_NE(op.get_parent_attrs().fstat.type, 0u);
        if (c.status != 0) {
            EXPECT_NE(op.get_status_message().find(c.message), std::string::npos)
                << op.get_status_message();
            continue;
        }
        EXPECT_EQ(all_zero(&record, sizeof record), c.zeroed);
        if (!c.zeroed) {
            EXPECT_EQ(record.vstat.fstat.type, 1u);
            EXPECT_EQ(std::memcmp(&op.get_obj_attrs(), &record.vstat, sizeof record.vstat), 0);
        }
        EXPECT_EQ(
            std::memcmp(&op.get_obj_vob_uuid(), &op.get_parent_vob_uuid(), sizeof(tbs_uuid_t)), 0);
        bool done = true;
        EXPECT_EQ(op.get_parent_readdir_done(&done), 0);
    }

    // A directory version the view database does not know (the attributes
    // were never resolved): row 89, not a silent answer.
    Probe unresolved(alpha + "/README");
    bool done = true;
    EXPECT_EQ(unresolved.get_parent_readdir_done(&done), 20001);
    EXPECT_FALSE(done);
    EXPECT_NE(unresolved.get_status_message().find("Internal error retrieving dbid for path"),
              std::string::npos);

    // The driver's own attributes, and its failure converted.
    korvid_sim::LyraSimXstat x;
    x.attrs = std::string("\x01\0\0\0", 4);
    x.uuid = std::string(16, '\x5A');
    lyra().set_xstat(x);
    Probe lyra_op(alpha + "/README");
    ASSERT_EQ(lyra_op.divide_path(), 0);
    EXPECT_EQ(lyra_op.get_obj_metadata_lyra(), 0);
    EXPECT_EQ(lyra_op.get_obj_attrs().fstat.type, 1u);
    EXPECT_EQ(std::memcmp(&lyra_op.get_obj_vob_uuid(), x.uuid.data(), 16), 0);
    lyra().inject_status(2, 1052);
    EXPECT_EQ(lyra_op.get_obj_metadata_lyra(), 20002);
    EXPECT_NE(
        lyra_op.get_status_message().find("Unable to lookup path \"" + lyra_op.get_obj_full_path()),
        std::string::npos);

    // Offline: the operations that need the server refuse.
    TNAgent_Server::set_online(0);
    Probe offline(alpha + "/README");
    EXPECT_FALSE(offline.require_online());
    EXPECT_EQ(offline.get_status(), 20033);
    EXPECT_EQ(offline.get_status_message(), "Client is disconnected from the server.\n");
    TNAgent_Server::set_online(1);
    Probe online(alpha + "/README");
    EXPECT_TRUE(online.require_online());
    EXPECT_EQ(online.get_status(), 0);
}

// Each invalidation kind reaches the driver as the kind of invalidation it
// chooses (objects 2, the removal kinds 5), and the object's name is
// dropped with it.
TEST_F(FrameworkHelpers, InvalidationsPerKind)
{
    struct Case {
        int kind;
        uint32_t driver_kind;
    };
    const Case cases[] = {{10, 2}, {11, 2}, {13, 2}, {17, 5}, {27, 5}, {66, 5}};
    // All resolved before any flush: the flushes act on what was resolved.
    std::vector<std::unique_ptr<Probe>> ops;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        ops.emplace_back(new Probe(alpha + "/src/main.c"));
        bool is_root = true;
        ASSERT_EQ(ops.back()->check_is_vobroot(&is_root), 0);
        ASSERT_EQ(ops.back()->resolve(nullptr), 0) << ops.back()->get_status_message();
        ASSERT_NE(ops.back()->get_obj_attrs().fstat.type, 0u);
    }
    // The objects first: their directory stays known to the view database
    // for the name flushes.
    for (size_t i = 0; i < ops.size(); i++) {
        const Case &c = cases[i];
        Probe &op = *ops[i];
        SCOPED_TRACE(c.kind);
        const tbs_oid_t &elem = op.get_obj_attrs().elem_oid;
        const tbs_oid_t &dir = op.get_parent_attrs().obj_oid;
        ASSERT_FALSE(tbs_oid_eq(&elem, &TBS_OID_NULL));
        const int objs = driver_invalidations(lyra(), c.driver_kind, elem);
        const int names = driver_invalidations(lyra(), 1, dir);
        EXPECT_EQ(op.flush_metadata(c.kind), 0) << op.get_status_message();
        EXPECT_EQ(driver_invalidations(lyra(), c.driver_kind, elem), objs + 1);
        EXPECT_EQ(driver_invalidations(lyra(), 1, dir), names + 1);
    }
    for (size_t i = 0; i < ops.size(); i++) {
        const Case &c = cases[i];
        Probe &op = *ops[i];
        SCOPED_TRACE(c.kind);
        const tbs_oid_t &dir_elem = op.get_parent_attrs().elem_oid;
        ASSERT_FALSE(tbs_oid_eq(&dir_elem, &TBS_OID_NULL));
        const int dirs = driver_invalidations(lyra(), c.driver_kind, dir_elem);
        EXPECT_EQ(op.flush_parent_elem(c.kind), 0) << op.get_status_message();
        EXPECT_EQ(driver_invalidations(lyra(), c.driver_kind, dir_elem), dirs + 1);
    }

    // A name the view database lacks has no element: only its name goes.
    Probe missing(alpha + "/not_there");
    ASSERT_EQ(missing.resolve(nullptr), 0) << missing.get_status_message();
    ASSERT_TRUE(tbs_oid_eq(&missing.get_obj_attrs().elem_oid, &TBS_OID_NULL));
    const tbs_oid_t &dir = missing.get_parent_attrs().obj_oid;
    const int names = driver_invalidations(lyra(), 1, dir);
    const int nulls =
        driver_invalidations(lyra(), 2, TBS_OID_NULL) + driver_invalidations(lyra(), 5, TBS_OID_NULL);
    EXPECT_EQ(missing.flush_metadata(27), 0);
    EXPECT_EQ(driver_invalidations(lyra(), 1, dir), names + 1);
    EXPECT_EQ(driver_invalidations(lyra(), 2, TBS_OID_NULL) + driver_invalidations(lyra(), 5, TBS_OID_NULL),
              nulls);

    // A failure is answered, converted, with the path: the parent was never
    // resolved, so the view database knows no such directory.
    Probe unresolved(alpha + "/src/main.c");
    ASSERT_EQ(unresolved.divide_path(), 0);
    EXPECT_EQ(unresolved.flush_obj_leaf(), 20001);
    EXPECT_NE(unresolved.get_status_message().find("Unable to flush cached entry for \"" +
                                                   unresolved.get_obj_full_path()),
              std::string::npos)
        << unresolved.get_status_message();
}

// Removed load rules leave the config spec; a rule whose
// scope the view database lacks flushes the whole view instead of its
// elements.
TEST_F(FrameworkHelpers, RemovedLoadRules)
{
    TNAgent_ConfigSpec cspec(storage());
    const std::string existing = alpha + "/src";
    ASSERT_EQ(cspec.add_load_rules({existing, alpha + "/README"}), 0) << cspec.get_error_message();
    std::vector<tarn_scope_t> before;
    ASSERT_EQ(cspec.get_cached_load_scopes(before), 0);
    ASSERT_EQ(before.size(), 2u);

    const int views = lyra().invalidations(3);
    Probe kept(alpha + "/src");
    kept.set_removed_load_rules({existing});
    kept.clean_removed_load_rules();
    EXPECT_EQ(kept.get_status(), 0) << kept.get_status_message();
    EXPECT_EQ(lyra().invalidations(3), views); // its elements, not the whole view
    std::vector<tarn_scope_t> after;
    ASSERT_EQ(cspec.get_cached_load_scopes(after), 0);
    EXPECT_EQ(after.size(), before.size() - 1);

    Probe missing(alpha + "/src");
    missing.set_removed_load_rules({alpha + "/never_loaded"});
    missing.clean_removed_load_rules();
    EXPECT_EQ(missing.get_status(), 0) << missing.get_status_message();
    EXPECT_EQ(lyra().invalidations(3), views + 1);

    // The whole view's flush failing is a failure (background work settled
    // first, so that the injected status meets this flush).
    TNAgent_Thread_Manager_Base::get_instance()->wait_for_background();
    lyra().inject_status(5, 1001);
    Probe failing(alpha + "/src");
    failing.set_removed_load_rules({alpha + "/never_loaded"});
    failing.clean_removed_load_rules();
    EXPECT_EQ(failing.get_status(), 20001);
    EXPECT_NE(failing.get_status_message().find("Unable to flush entire view cache"),
              std::string::npos);
}

} // namespace
} // namespace clientops_test
