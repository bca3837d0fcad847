// GetMetadata and GetChildren on a served view of the fixture model: what a
// path is, what a directory holds, and how both answer paths that are not
// there or not directories.
#include "clientops_fixture.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ns/ns_rpc.h"
#include "ns/ns_sync.h"
#include "odfs/tarn_agent/TNAgent_GetChildren.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/xml/qv_xml_parser.h"
#include "tbs/tbs_status.h"

namespace clientops_test {
namespace {

// The transaction id is fixed at "7", which the view root test reads back as "tx-id". An empty
// follow leaves the attribute out altogether, so the default of the operation itself is what gets
// tested.
std::string getmetadata_xml(const std::string &path, const std::string &follow = std::string())
{
    std::string inner = "<path>" + korvid_sim::client_xml_escape(path) + "</path>";
    std::string xml = korvid_sim::client_request_xml("GetMetadata", "7", inner);
    // "<GetMetadata" is 12 characters long, so the attribute goes in right after the element's
    // name. The text begins with a space, which keeps the name and the attribute apart.
    if (!follow.empty())
        xml.replace(xml.find("<GetMetadata") + 12, 0, " follow=\"" + follow + "\"");
    return xml;
}

// Uses the id "8" where getmetadata_xml uses "7", so that a reply's "tx-id" tells which of the two
// requests it answers.
std::string getchildren_xml(const std::string &path)
{
    return korvid_sim::client_request_xml("GetChildren", "8",
                                          "<path>" + korvid_sim::client_xml_escape(path) + "</path>");
}

// (name, type attribute) of every "child" element, in order.
std::vector<std::pair<std::string, std::string>> children_of(const Reply &reply)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const korvid_sim::ClientXmlNode &node : reply.tree.children) {
        if (node.name != "child")
            continue;
        auto type = node.attrs.find("type");
        // A child without a type attribute is kept with an empty type instead of being dropped, so
        // it shows up as a difference from the expected pairs.
        out.emplace_back(node.text, type == node.attrs.end() ? std::string() : type->second);
    }
    return out;
}

// Names of the reply's own elements (all but "status-message"), in order.
std::vector<std::string> element_names(const Reply &reply)
{
    std::vector<std::string> out;
    for (const auto &child : reply.children)
        out.push_back(child.first);
    return out;
}

// A resolved object's reply elements, in order (no link target).
const std::vector<std::string> kObjectElements = {
    "is-version-controlled", "is-checked-out", "is-hijacked", "is-eclipsed", "last-modified-time",
    "access-time", "creation-time", "element-oid", "object-oid", "is-directory", "is-symlink", "size",
    "vob-tag", "is-vob-root", "canonical-path"};

// Gives each test a fresh view but leaves the VOBs unmounted. Tests mount for themselves because
// some need the state before it: one lists the view root with nothing mounted, others edit the
// server's model first so that the view loads the edited objects.
class MetadataChildren : public ClientOpsTest {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone, so the failure
        // has to be asked for here before a view is made on a broken fixture.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(make_view(true).status(), 0) << last_response();
    }
    // Plain joining: rest must bring its own leading separator, as the VOB tags do.
    std::string in_view(const std::string &rest) const { return view_root() + rest; }
    const std::string alpha = fixture_vobs()[0].tag;
    const std::string beta = fixture_vobs()[1].tag;
};

using Children = std::vector<std::pair<std::string, std::string>>;

TEST_F(MetadataChildren, ChildrenOfTheViewRootAreTheMountedVobs)
{
    // With nothing mounted the view root is still a directory that can be listed: success and no
    // children, not an error.
    Reply none = run_op(getchildren_xml(view_root()));
    EXPECT_EQ(none.status(), 0) << last_response();
    EXPECT_TRUE(children_of(none).empty()) << last_response();

    ASSERT_EQ(mount_vobs(), 0);
    Reply both = run_op(getchildren_xml(view_root()));
    EXPECT_EQ(both.status(), 0) << last_response();
    EXPECT_EQ(both.attr("tx-id"), "8");
    // Tags without their leading separator.
    EXPECT_EQ(children_of(both), (Children{{alpha.substr(1), "directory"}, {beta.substr(1), "directory"}}))
        << last_response();
}

// Tells apart the two ways a listing is refused: 20001 for a path that exists but is no directory,
// 20002 for one that is not there. In both the reply must hold no child at all.
TEST_F(MetadataChildren, ChildrenOfDirectoriesAndOtherPaths)
{
    ASSERT_EQ(mount_vobs(), 0);
    struct Case {
        std::string path;
        int status;
        Children children;
    };
    const std::vector<Case> cases = {
        {alpha, 0, {{"src", "directory"}, {"README", "file"}, {"link", "symlink"}}},
        {alpha + "/src", 0, {{"main.c", "file"}, {"util.h", "file"}}},
        {beta + "/docs", 0, {{"guide.txt", "file"}}},
        // Backslashes name the same directory.
        {"\\" + alpha.substr(1) + "\\src", 0, {{"main.c", "file"}, {"util.h", "file"}}},
        // Not a directory, also through a link that is not followed.
        {alpha + "/README", 20001, {}},
        {alpha + "/link", 20001, {}},
        {alpha + "/no_such_dir", 20002, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Reply reply = run_op(getchildren_xml(in_view(c.path)));
        EXPECT_EQ(reply.status(), c.status) << last_response();
        // Compared as sets, so the order in which a directory's names come is left open here. The
        // view root test compares vectors and does fix the order.
        std::set<std::pair<std::string, std::string>> got, want(c.children.begin(), c.children.end());
        for (const auto &child : children_of(reply))
            got.insert(child);
        EXPECT_EQ(got, want) << last_response();
        if (c.status == 20001) {
            EXPECT_EQ(reply.message, tbs_strerror(1070));
        }
    }
}

// The view root is no VOB object: it answers with a short list of its own, and since the names are
// compared whole, an element such as "is-directory" or "element-oid" slipping in would fail. No
// VOB needs to be mounted for it.
TEST_F(MetadataChildren, MetadataOfTheViewRoot)
{
    Reply reply = run_op(getmetadata_xml(view_root()));
    ASSERT_EQ(reply.status(), 0) << last_response();
    EXPECT_EQ(reply.attr("tx-id"), "7");
    EXPECT_EQ(element_names(reply), (std::vector<std::string>{"type", "is-zpm", "view-uuid", "shared-cltxt-path",
                                                              "preserve-vob-modified-time"}))
        << last_response();
    EXPECT_EQ(reply.child("type"), "view");
    EXPECT_EQ(reply.child("is-zpm"), "false");
    EXPECT_EQ(reply.child("view-uuid"), kViewUuid);
    EXPECT_EQ(reply.child("shared-cltxt-path"), cache_dir());
}

TEST_F(MetadataChildren, MetadataOfLoadedObjects)
{
    ASSERT_EQ(mount_vobs(), 0);

    Reply file = run_op(getmetadata_xml(in_view(alpha + "/README")));
    // ASSERT rather than EXPECT: the checks that follow read elements which a failed reply does
    // not carry, and would only bury the real error. The same holds for the other status checks
    // ahead of element reads.
    ASSERT_EQ(file.status(), 0) << last_response();
    EXPECT_EQ(element_names(file), kObjectElements) << last_response();
    EXPECT_EQ(file.child("is-version-controlled"), "true");
    EXPECT_EQ(file.child("is-checked-out"), "false");
    EXPECT_EQ(file.child("is-hijacked"), "false");
    EXPECT_EQ(file.child("is-eclipsed"), "false");
    // The model's times are whole seconds: atime 2, ctime 4 (the view keeps
    // the load time as modification time).
    EXPECT_EQ(file.child("access-time"), "2000");
    EXPECT_EQ(file.child("creation-time"), "4000");
    EXPECT_EQ(file.child("is-directory"), "false");
    EXPECT_EQ(file.child("vob-tag"), alpha);
    EXPECT_EQ(file.child("is-vob-root"), "false");
    EXPECT_EQ(file.child("canonical-path"), alpha + "/README");

    // The path of the tag itself is the VOB's root directory, so its canonical path is the bare
    // tag with no trailing separator.
    Reply root = run_op(getmetadata_xml(in_view(alpha)));
    ASSERT_EQ(root.status(), 0) << last_response();
    EXPECT_EQ(root.child("is-vob-root"), "true");
    EXPECT_EQ(root.child("is-directory"), "true");
    EXPECT_EQ(root.child("canonical-path"), alpha) << last_response();
    Reply nested = run_op(getmetadata_xml(in_view(alpha + "/src/main.c")));
    ASSERT_EQ(nested.status(), 0) << last_response();
    EXPECT_EQ(nested.child("canonical-path"), alpha + "/src/main.c");
    EXPECT_EQ(nested.child("size"), "345");

    // A link answers for itself, or with "follow" for its target.
    Reply link = run_op(getmetadata_xml(in_view(alpha + "/link")));
    ASSERT_EQ(link.status(), 0) << last_response();
    EXPECT_EQ(link.child("is-symlink"), "true");
    EXPECT_EQ(link.child("symlink-target"), "README");
    Reply followed = run_op(getmetadata_xml(in_view(alpha + "/link"), "true"));
    ASSERT_EQ(followed.status(), 0) << last_response();
    EXPECT_EQ(followed.child("is-symlink"), "false");
    EXPECT_FALSE(followed.has_child("symlink-target"));
    // The same oids as the README reply taken by its own path show that the target itself
    // answered, not the link with its link fields left out.
    EXPECT_EQ(followed.child("element-oid"), file.child("element-oid"));
    EXPECT_EQ(followed.child("object-oid"), file.child("object-oid"));
}

// Three depths of absence: the last name missing, a directory on the way missing, and a first
// component that is no mounted tag. The exact status is left open; what matters is that it is not
// 0 and that no object element is sent along with the failure.
TEST_F(MetadataChildren, MetadataOfMissingPathsIsOnlyTheCommonReply)
{
    ASSERT_EQ(mount_vobs(), 0);
    for (const std::string &path : {alpha + "/no_such_file", alpha + "/no_such_dir/file", std::string("/gamma/x")}) {
        SCOPED_TRACE(path);
        Reply reply = run_op(getmetadata_xml(in_view(path)));
        EXPECT_NE(reply.status(), 0) << last_response();
        EXPECT_TRUE(element_names(reply).empty()) << last_response();
    }
}

// Names the view database holds and the server does not: a view-private
// file, a hijacked file and a white-out over a loaded version.
TEST_F(MetadataChildren, MetadataOfNamesOnlyTheViewHolds)
{
    ASSERT_EQ(mount_vobs(), 0);
    TNAgent_Metadata md(alpha, alpha, false);
    ASSERT_EQ(md.run(), 0) << md.get_error_text();
    // The handle of the VOB's root directory. The ns_ calls below take a directory handle and a
    // name, and change the view directly, without the server's model learning of it.
    const view_fhandle_t dir = md.get_obj_handle();

    view_set_attr_t attrs{};
    attrs.mask = VIEW_SATTR_PERM | VIEW_SATTR_TIME1 | VIEW_SATTR_TIME2;
    attrs.type = 1;
    attrs.mode = 0644;
    // The microseconds are chosen to catch a lost zero: 3000 us is 3 ms, so the reply must read
    // 12003, while seconds and milliseconds joined without padding would read 123.
    attrs.time1 = {12, 3000};
    attrs.time2 = {12, 3000};
    view_fhandle_t file{};
    view_vstat_t vs, dir_vs;
    bool_t current = 0;
    uint32_t len = 0;
    const ks_timeval_t now{0, 0};
    ASSERT_EQ(ns_create(&dir, "private.txt", &attrs, 0, &now, &file, &vs, nullptr, &len, &dir_vs, &current), 0);
    Reply priv = run_op(getmetadata_xml(in_view(alpha + "/private.txt")));
    ASSERT_EQ(priv.status(), 0) << last_response();
    EXPECT_EQ(priv.child("is-version-controlled"), "false");
    EXPECT_EQ(priv.child("is-eclipsed"), "false");
    // 12 s and 3000 us: milliseconds in three digits.
    EXPECT_EQ(priv.child("last-modified-time"), "12003");
    EXPECT_EQ(priv.child("access-time"), "12003");
    EXPECT_EQ(priv.child("canonical-path"), alpha + "/private.txt");

    // The resolver does not see these names; the view database does.
    Reply loaded = run_op(getmetadata_xml(in_view(alpha + "/README")));
    // Taken while the file is still plainly loaded: its element oid is what the hijacked entry
    // must go on answering below. After the hijack it would be too late to get an independent
    // value.
    ASSERT_EQ(loaded.status(), 0) << last_response();
    view_vstat_t hijack{};
    hijack.fstat.type = 1;
    ASSERT_EQ(ns_hijack_by_fh(&dir, "README", &hijack), 0);
    Reply hijacked = run_op(getmetadata_xml(in_view(alpha + "/README")));
    ASSERT_EQ(hijacked.status(), 0) << last_response();
    EXPECT_EQ(hijacked.child("is-version-controlled"), "true");
    EXPECT_EQ(hijacked.child("is-hijacked"), "true");
    EXPECT_EQ(hijacked.child("is-eclipsed"), "false");
    EXPECT_EQ(hijacked.child("element-oid"), loaded.child("element-oid"));
    EXPECT_EQ(hijacked.child("vob-tag"), alpha);
    EXPECT_EQ(hijacked.child("is-vob-root"), "false");
    EXPECT_EQ(hijacked.child("canonical-path"), alpha + "/README");

    // Depends on the hijack just above. Taking the mark away does not bring the loaded version
    // back: the name goes from hijacked to eclipsed, and stays version-controlled through both.
    ASSERT_EQ(ns_unmark_hijack(&dir, "README"), 0);
    Reply eclipsed = run_op(getmetadata_xml(in_view(alpha + "/README")));
    ASSERT_EQ(eclipsed.status(), 0) << last_response();
    EXPECT_EQ(eclipsed.child("is-version-controlled"), "true");
    EXPECT_EQ(eclipsed.child("is-hijacked"), "false");
    EXPECT_EQ(eclipsed.child("is-eclipsed"), "true");

    // The view-private file is listed with the loaded names.
    Reply listing = run_op(getchildren_xml(in_view(alpha)));
    ASSERT_EQ(listing.status(), 0) << last_response();
    // The directory holds other names too, so the two of interest are looked for in a set instead
    // of comparing the whole listing.
    std::set<std::pair<std::string, std::string>> got;
    for (const auto &child : children_of(listing))
        got.insert(child);
    EXPECT_EQ(got.count({"private.txt", "file"}), 1u) << last_response();
    EXPECT_EQ(got.count({"src", "directory"}), 1u) << last_response();
}

// A hijacked file whose entry is older than the view's generation (its
// directory read again by a lookup after an update): the view's entry still
// answers for it, hijacked, and is not taken for some other kind of object.
TEST_F(MetadataChildren, MetadataOfAHijackedFileWithAStaleEntry)
{
    ASSERT_EQ(mount_vobs(), 0);
    TNAgent_Metadata md(alpha, alpha, false);
    ASSERT_EQ(md.run(), 0) << md.get_error_text();
    const view_fhandle_t dir = md.get_obj_handle();
    Reply loaded = run_op(getmetadata_xml(in_view(alpha + "/README")));
    ASSERT_EQ(loaded.status(), 0) << last_response();
    view_vstat_t hijack{};
    hijack.fstat.type = 1;
    ASSERT_EQ(ns_hijack_by_fh(&dir, "README", &hijack), 0);

    const unsigned gn = TNAgent_View::get_current_gn();
    // The hijack was recorded under generation gn, so raising the current one by one makes that
    // entry stale. The old value goes back right after the request and before the first ASSERT,
    // which would otherwise leave the test with the generation still raised.
    TNAgent_View::set_current_gn(gn + 1, false);
    Reply stale = run_op(getmetadata_xml(in_view(alpha + "/README")));
    TNAgent_View::set_current_gn(gn, false);
    ASSERT_EQ(stale.status(), 0) << last_response();
    EXPECT_EQ(stale.child("is-hijacked"), "true");
    EXPECT_EQ(stale.child("element-oid"), loaded.child("element-oid"));
    EXPECT_EQ(stale.child("canonical-path"), alpha + "/README");
}

// The view synchronisation's table with its name lookup wrapped: after a
// lookup of g_changed_name answered, g_change runs (while changes are left),
// before the name space locates what the answer named.
const ns_sync_ops *g_real_sync = nullptr;
// These variables are how the test reaches lookup_then_change: the table takes a plain function,
// which cannot carry captured state of its own.
std::string g_changed_name;
// Counts down one for each change made. At 0 the wrapper only passes lookups through, which is
// also how the test switches it off.
int g_changes_left = 0;
// Set by the test to a lambda that refers to the test's local variables, so it must not be run
// once that test has returned.
std::function<void(const tbs_uuid_t &vob, uint32_t dir_dbid, uint32_t dir_elem_dbid)> g_change;

int lookup_then_change(const tbs_uuid_t *vob, uint32_t *dir_dbid, uint32_t *dir_elem_dbid, const char *name,
                       uint32_t *elem_dbid, uint32_t *obj_dbid, tarn_vstat_t *out)
{
    // The real lookup goes first, so the answer handed back is the old version's. The directory
    // ids are passed by pointer and are read for g_change after this call, with whatever values it
    // left in them.
    const int status = g_real_sync->lookup_obj(vob, dir_dbid, dir_elem_dbid, name, elem_dbid, obj_dbid, out);
    if (status == 0 && name == g_changed_name && g_changes_left > 0) {
        // Counted down before the change runs, so that a lookup made from within g_change already
        // sees the lower number.
        g_changes_left--;
        g_change(*vob, *dir_dbid, *dir_elem_dbid);
    }
    return status;
}

// A name the server re-versions while GetMetadata looks it up: the view
// takes the new version (and drops the old) between the lookup's answer and
// the name space's read of the object it named. The name is looked up again
// and answers the new version; one that changes at every lookup is refused
// as changing, never as absent, existing or a success.
TEST_F(MetadataChildren, MetadataOfANameReversionedWhileLookedUp)
{
    ASSERT_EQ(mount_vobs(), 0);
    g_real_sync = ns_sync_installed();
    ASSERT_NE(g_real_sync, nullptr);
    // Static, so the address given to ns_sync_install stays good for as long as the table may be
    // installed. It starts as a copy of the real table, which leaves the other operations as they
    // are.
    static ns_sync_ops wrapped;
    wrapped = *g_real_sync;
    wrapped.lookup_obj = lookup_then_change;
    ns_sync_install(&wrapped);

    const std::string src = alpha + "/src";
    unsigned n = 0;
    std::string newest;
    // One re-versioning, in the order server, cached name, view database. Each call counts n up
    // and builds an oid not used before: the first holds 0001 in its third group, the second 0002.
    // So newest always names the last version made.
    g_change = [&](const tbs_uuid_t &vob, uint32_t dir_dbid, uint32_t dir_elem_dbid) {
        char oid[64];
        std::snprintf(oid, sizeof oid, "7e570000.00000001.%04x.0b:0c:0d:0e:0f:07", ++n);
        newest = oid;
        server().edit_model([&](korvid_sim::SimViewModel &m) {
            m.change_object(m.dir_of_path(src), g_changed_name, [&](korvid_sim::SimEntry &e) { e.obj.oid = newest; });
        });
        // As a listing or an update would: the name's entry is asked again
        // and the new version replaces the old in the view database.
        tbs_oid_t dir_oid;
        // An ASSERT in this lambda leaves the lambda, not the test: the test is marked failed but
        // runs on, and so still reaches the lines that put the real table back.
        ASSERT_TRUE(TNAgent_View_db::obj_dbid_to_oid(dir_dbid, vob, &dir_oid));
        ASSERT_EQ(TNAgent_Metadata::invalidate_name(vob, dir_oid, g_changed_name), 0);
        // Copies of the ids, since lookup_obj takes pointers it may write through. It is called by
        // name, not through the wrapped table.
        uint32_t dir = dir_dbid, dir_elem = dir_elem_dbid, elem = 0, obj = 0;
        tarn_vstat_t scratch;
        ASSERT_EQ(TNAgent_Metadata::lookup_obj(vob, &dir, &dir_elem, g_changed_name, &elem, &obj, &scratch), 0);
    };
    struct Case {
        const char *name;
        int changes;
        int status;
    };
    // With one change, main.c is answered old, changed, looked up again with the count at 0, and
    // answered new. For util.h the 1000 changes stand for a name that never settles: the operation
    // must give up first, since retrying until the count ran out would end in status 0 and fail
    // the case.
    const Case cases[] = {
        {"main.c", 1, 0},
        {"util.h", 1000, 20001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_changed_name = c.name;
        // Name and count are set right before the request, so that lookups made between the cases
        // change nothing.
        g_changes_left = c.changes;
        Reply reply = run_op(getmetadata_xml(in_view(src + "/" + c.name)));
        EXPECT_EQ(reply.status(), c.status) << last_response();
        if (c.status == 0) {
            EXPECT_EQ(reply.child("object-oid"), newest) << last_response();
            EXPECT_EQ(reply.child("canonical-path"), src + "/" + c.name);
        } else {
            EXPECT_NE(reply.message.find(tbs_strerror(1034)), std::string::npos) << last_response();
            EXPECT_EQ(reply.message.find(tbs_strerror(1067)), std::string::npos) << last_response();
            EXPECT_EQ(reply.message.find(tbs_strerror(1033)), std::string::npos) << last_response();
        }
    }
    // The wrapper must not outlive this test: g_change refers to its locals, and later tests share
    // the installed table. The loop above uses EXPECT so that a failing case cannot skip these two
    // lines; an ASSERT added there would.
    g_changes_left = 0;
    ns_sync_install(g_real_sync);
}

// Checked-out objects as the server sends them: the version and its element
// both flagged. A checked-out directory (or VOB root) answers its checkout
// through the element the view database keeps; a name below it is not
// checked out itself.
TEST_F(MetadataChildren, MetadataOfCheckedOutObjects)
{
    const FixtureVob &vob = fixture_vobs()[0];
    // Edited before the VOBs are mounted, so the view meets the objects as checked out from its
    // first read of them.
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        for (const char *name : {"src", "README"}) {
            korvid_sim::SimEntry *e = m.find(vob.root, name);
            ASSERT_NE(e, nullptr) << name;
            e->obj.checked_out = true;
            e->elem.checked_out = true;
        }
        // The root is an entry in no directory, so its version and element are flagged on the VOB
        // itself.
        m.vobs[0].root.checked_out = true;
        m.vobs[0].root_elem.checked_out = true;
    });
    ASSERT_EQ(mount_vobs(), 0);
    // A copy taken after the edit, from which the expected oids are drawn. Directories are keyed
    // by their object oid; in the VOB root, entry 0 is src and entry 1 is README.
    const korvid_sim::SimViewModel model = server().model();
    const std::string src = model.dirs.at(vob.root)[0].obj.oid;
    struct Case {
        std::string path;
        const char *checked_out, *is_directory, *is_vob_root;
        std::string object_oid, element_oid;
    };
    const std::vector<Case> cases = {
        {alpha + "/src", "true", "true", "false", src, model.dirs.at(vob.root)[0].elem.oid},
        {alpha + "/README", "true", "false", "false", model.dirs.at(vob.root)[1].obj.oid,
         model.dirs.at(vob.root)[1].elem.oid},
        {alpha, "true", "true", "true", vob.root, vob.root_elem},
        {alpha + "/src/main.c", "false", "false", "false", model.dirs.at(src)[0].obj.oid,
         model.dirs.at(src)[0].elem.oid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Reply reply = run_op(getmetadata_xml(in_view(c.path)));
        ASSERT_EQ(reply.status(), 0) << last_response();
        EXPECT_EQ(element_names(reply), kObjectElements) << last_response();
        EXPECT_EQ(reply.child("is-checked-out"), c.checked_out);
        EXPECT_EQ(reply.child("is-version-controlled"), "true");
        EXPECT_EQ(reply.child("is-hijacked"), "false");
        EXPECT_EQ(reply.child("is-eclipsed"), "false");
        EXPECT_EQ(reply.child("is-directory"), c.is_directory);
        EXPECT_EQ(reply.child("is-vob-root"), c.is_vob_root);
        EXPECT_EQ(reply.child("object-oid"), c.object_oid);
        EXPECT_EQ(reply.child("element-oid"), c.element_oid);
        EXPECT_EQ(reply.child("canonical-path"), c.path);
    }

    // A checked-out version recorded for the directory's element is the
    // object the reply names, for the resolver and for the client.
    TNAgent_Metadata md(alpha + "/src", alpha + "/src", false);
    ASSERT_EQ(md.run(), 0) << md.get_error_text();
    // tbs_oid_eq gives non-zero for equal oids, so this expects the null oid: src already answers
    // as checked out by its flags, while no checked-out version is recorded for it yet.
    EXPECT_NE(tbs_oid_eq(&md.get_co_ver_oid(), &TBS_OID_NULL), 0);
    tarn_vstat_t attrs{};
    ASSERT_EQ(md.get_tarn_vstat(&attrs), 0);
    // The database works with its own numeric ids, so the VOB's uuid and the directory's oid are
    // turned into these before the checkout can be recorded.
    uint32_t vob_dbid = 0, dir_dbid = 0;
    ASSERT_EQ(TNAgent_View_db_vob(md.get_vob_uuid()).lookup_vob(&vob_dbid), 0);
    ASSERT_TRUE(TNAgent_View_db::obj_oid_to_dbid(&attrs.vstat.obj_oid, md.get_vob_uuid(), &dir_dbid));
    const std::string co_text = "c0000001.00000001.0003.0b:0c:0d:0e:0f:07";
    tbs_oid_t co_ver;
    ASSERT_EQ(tbs_str_to_oid(co_text.c_str(), &co_ver), 0);
    // The database records a directory's checkout through one of its versions.
    ASSERT_EQ(tarn_db_elem_set_checkedout(vob_dbid, dir_dbid, &co_ver, 1), 0);

    // A new object is needed: md was resolved before the checkout was recorded and shows the state
    // of that time.
    TNAgent_Metadata again(alpha + "/src", alpha + "/src", false);
    ASSERT_EQ(again.run(), 0) << again.get_error_text();
    EXPECT_NE(tbs_oid_eq(&again.get_co_ver_oid(), &co_ver), 0);
    Reply recorded = run_op(getmetadata_xml(in_view(alpha + "/src")));
    ASSERT_EQ(recorded.status(), 0) << last_response();
    EXPECT_EQ(recorded.child("is-checked-out"), "true");
    // Recording the version changes which object the reply names, but not the element: the element
    // oid is still the one of the first case, src.
    EXPECT_EQ(recorded.child("object-oid"), co_text) << last_response();
    EXPECT_EQ(recorded.child("element-oid"), cases[0].element_oid);
}

// A directory larger than one read: every name once, in several batches.
TEST_F(MetadataChildren, ChildrenOfALargeDirectory)
{
    const std::string root = fixture_vobs()[0].root;
    const std::string big = "b1900001.00000001.0003.0b:0c:0d:0e:0f:03";
    // Each name is 29 characters, so the names alone come to 58000 bytes, far more than the 8200
    // that the walk test below counts as too much for one read.
    const int count = 2000;
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        m.add_object(root, korvid_sim::SimViewModel::dir("big", big, "b1900002.00000001.0003.0b:0c:0d:0e:0f:03"));
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "entry_with_a_longer_name_%04d", i);
            m.add_object(big, korvid_sim::SimViewModel::file(name, "", ""));
        }
    });
    ASSERT_EQ(mount_vobs(), 0);
    Reply reply = run_op(getchildren_xml(in_view(alpha + "/big")));
    ASSERT_EQ(reply.status(), 0) << reply.message;
    std::set<std::string> names;
    // Counted next to the set because each catches what the other misses: a name given twice
    // raises listed but not names, and a lost one lowers names. Both at 2000 means each name came
    // once.
    size_t listed = 0;
    for (const auto &child : children_of(reply)) {
        ++listed;
        names.insert(child.first);
        EXPECT_EQ(child.second, "file") << child.first;
    }
    EXPECT_EQ(listed, static_cast<size_t>(count));
    EXPECT_EQ(names.size(), static_cast<size_t>(count));
    EXPECT_EQ(names.count("entry_with_a_longer_name_0000"), 1u);
    EXPECT_EQ(names.count("entry_with_a_longer_name_1999"), 1u);
}


// One extended directory record as the directory read writes it.
std::string ext_record(const std::string &name, uint32_t elem_mtype, uint32_t flags = 0)
{
    // Sized by the record length for this name, so records can be joined end to end into a batch.
    // Fields not set below stay zero. They are copied in with memcpy because a string's bytes need
    // not be aligned for them.
    std::string rec(VIEW_DIRENT_EXT_RECLEN(name.size()), '\0');
    const uint16_t namlen = static_cast<uint16_t>(name.size());
    std::memcpy(&rec[offsetof(view_dirent_ext_t, flags)], &flags, sizeof flags);
    std::memcpy(&rec[offsetof(view_dirent_ext_t, elem_mtype)], &elem_mtype, sizeof elem_mtype);
    std::memcpy(&rec[offsetof(view_dirent_ext_t, namlen)], &namlen, sizeof namlen);
    std::memcpy(&rec[VIEW_DIRENT_EXT_NAME_OFFSET], name.data(), name.size());
    return rec;
}

// What one scripted read gives back. status comes last with a default of 0, so that cases spell it
// out only for a read that fails.
struct Batch {
    std::string bytes;
    uint32_t next_cookie;
    bool eof;
    int status = 0;
};

// GetChildren's directory walk over scripted reads and lookups (no view
// needed): which batches it reads, which names it looks up.
class ScriptedChildren : public TNAgent_GetChildren {
public:
    // request() is static because it is called before the object exists, to feed the base
    // constructor. The parsed tree is released from its smart pointer and passed on as a raw
    // pointer. The two scripts are stored after the base is built.
    ScriptedChildren(std::vector<Batch> batches, std::map<std::string, int> lookups)
        : TNAgent_GetChildren(request(), QvXmlParser().parse_string(request()).release()),
          batches_(std::move(batches)), lookups_(std::move(lookups))
    {
    }
    // An empty handle will do, since both overrides below ignore it.
    void walk() { read_directory(view_fhandle_t{}); }
    // Also serves as the position in the script: its length tells which batch is next.
    std::vector<uint32_t> cookies_read;
    std::vector<std::string> looked_up;

protected:
    int read_batch(const view_fhandle_t &, uint32_t cookie, char *buf, uint32_t size, uint32_t *next,
                   uint32_t *nbytes, bool_t *eof) override
    {
        // Noted before the check that follows, so that a read beyond the script is seen in the
        // cookies as well as failing with 1001.
        cookies_read.push_back(cookie);
        if (cookies_read.size() > batches_.size())
            return 1001;
        // The cookie of this read is already in the list, hence the minus one: the first read
        // finds one cookie and takes batch 0.
        const Batch &b = batches_[cookies_read.size() - 1];
        // The copy stops at the buffer's size, but the byte count reported next is the batch's
        // full length. That lets a case claim more bytes than fit without writing past the buffer.
        std::memcpy(buf, b.bytes.data(), std::min<size_t>(b.bytes.size(), size));
        *nbytes = static_cast<uint32_t>(b.bytes.size());
        *next = b.next_cookie;
        *eof = b.eof;
        return b.status;
    }
    // Type 1 for a known name; a negative entry is a failing status.
    int lookup_type(const view_fhandle_t &, const std::string &name, int *type) override
    {
        // Noted whether or not the lookup succeeds, so the cases can also show which names were
        // settled from the record alone.
        looked_up.push_back(name);
        auto it = lookups_.find(name);
        // A name not in the map fails with 1002, and a negative entry with its value turned
        // positive: -1002 gives 1002 too. type is left unwritten on either path.
        if (it == lookups_.end() || it->second < 0)
            return it == lookups_.end() ? 1002 : -it->second;
        *type = it->second;
        return 0;
    }

private:
    static std::string request()
    {
        return korvid_sim::client_request_xml("GetChildren", "1", "<path>/x</path>");
    }
    std::vector<Batch> batches_;
    std::map<std::string, int> lookups_;
};

TEST(GetChildrenWalk, BatchesKindsAndFaults)
{
    const std::string dots = ext_record(".", 2) + ext_record("..", 2);
    // As the first case expects, element types 2, 5 and 7 are listed as directory, file and
    // symlink straight from the record. 19 needs a lookup, and both type 0 and the flag 0x2 keep a
    // name out of the listing without one.
    const std::string kinds = ext_record("d", 2) + ext_record("f", 5) + ext_record("l", 7) +
                              ext_record("hidden", 5, 0x2) + ext_record("noobject", 0) +
                              ext_record("private", 19);
    const std::string next = ext_record("g", 5);
    const std::string whole = ext_record("h", 5);
    struct Case {
        const char *what;
        std::vector<Batch> batches;
        int status;
        std::vector<std::pair<std::string, std::string>> children;
        // Cookies expected to be read from: 0 first, then the next_cookie of the batch before. A
        // second batch left out of this list means the walk must stop without asking for it.
        std::vector<uint32_t> cookies;
        std::vector<std::string> looked_up;
        const char *message_part;
    };
    // The faults share one rule: names read before the fault stay in the reply, and nothing is
    // read after it. With "bad", g from the same batch is still listed but cookie 5 is never read.
    // A next cookie of 0 after a read at 0 would repeat the same batch for ever. The 8200 bytes
    // are refused as a whole, so no child is listed.
    const std::vector<Case> cases = {
        {"kinds from the record; others looked up",
         {{dots + kinds, 9, true}},
         0,
         {{"d", "directory"}, {"f", "file"}, {"l", "symlink"}, {"private", "file"}},
         {0},
         {"private"},
         ""},
        {"two batches",
         {{dots + next, 5, false}, {whole, 9, true}},
         0,
         {{"g", "file"}, {"h", "file"}},
         {0, 5},
         {},
         ""},
        {"a lookup failure keeps the batch and ends the listing",
         {{ext_record("bad", 19) + next, 5, false}, {whole, 9, true}},
         20002,
         {{"g", "file"}},
         {0},
         {"bad"},
         "ns_lookup"},
        {"a read failure",
         {{next, 5, false}, {"", 5, false, 1001}},
         20001,
         {{"g", "file"}},
         {0, 5},
         {},
         "ns_readdir_ext"},
        {"a cookie that does not advance",
         {{next, 0, false}},
         20001,
         {{"g", "file"}},
         {0},
         {},
         "ns_readdir_ext"},
        {"a record past the bytes returned",
         {{next + whole.substr(0, whole.size() - 4), 5, false}},
         20001,
         {{"g", "file"}},
         {0},
         {},
         "ns_readdir_ext"},
        {"bytes shorter than a record's fixed part",
         {{next + std::string(20, '\0'), 5, true}},
         20001,
         {{"g", "file"}},
         {0},
         {},
         "ns_readdir_ext"},
        {"more bytes than the buffer",
         {{std::string(8200, '\0'), 5, true}},
         20001,
         {},
         {0},
         {},
         "ns_readdir_ext"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedChildren op(c.batches, {{"private", 1}, {"bad", -1002}});
        op.walk();
        EXPECT_EQ(op.get_status(), c.status) << op.get_status_message();
        std::vector<std::pair<std::string, std::string>> got;
        std::string reply;
        // children_of returns copies, so the parsed reply, a temporary, may be gone by the time
        // the loop runs. The children are compared as a vector, so here their order counts.
        for (const auto &child : children_of(parse_reply(op.get_response(reply))))
            got.push_back(child);
        EXPECT_EQ(got, c.children) << reply;
        EXPECT_EQ(op.cookies_read, c.cookies);
        EXPECT_EQ(op.looked_up, c.looked_up);
        EXPECT_NE(op.get_status_message().find(c.message_part), std::string::npos) << op.get_status_message();
    }
}

} // namespace
} // namespace clientops_test
