// Hijack, Unhijack, Uncheckout and InvalidateCheckouts on a served view of
// the fixture model. The user's files are plain files under the view root;
// the driver's XSTAT answer is what the view database holds for the path.
#include "clientops_fixture.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_InvalidateCheckouts.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_parser.h"
#include "tbs/tbs_uuid.h"

namespace clientops_test {
namespace {

const char kContentsRpc[] = "Tarn_QVel::get_directory_contents_rpc";
const char kSyncRpc[] = "Tarn_QVel::syncfetch_rpc";

std::string path_request(const std::string &op, const std::string &path, const std::string &version = "1",
                         const std::string &extra = "")
{
    return korvid_sim::client_request_xml(op, "41", text_element("path", path) + extra, version);
}

std::string oid_text(const tbs_oid_t &oid)
{
    char text[TBS_UUID_STR_SIZE];
    tbs_oid_to_str(&oid, text);
    return text;
}

std::string invalidate_xml(const std::vector<std::string> &items)
{
    std::string inner = "<invalid-checkouts>";
    for (const std::string &item : items)
        inner += text_element("element", item);
    inner += "</invalid-checkouts>";
    return korvid_sim::client_request_xml("InvalidateCheckouts", "43", inner);
}

class HijackUndo : public ClientOpsViewTest {
protected:
    // Resolves a view path (the view database then holds it).
    TNAgent_Metadata *resolve(const std::string &p, bool follow = true)
    {
        md_.reset(new TNAgent_Metadata(p, p, follow));
        EXPECT_EQ(md_->run(), 0) << p << ": " << md_->get_error_text();
        return md_.get();
    }
    view_vstat_t attrs(const std::string &p)
    {
        view_vstat_t vs;
        std::memset(&vs, 0, sizeof vs);
        resolve(p)->get_vstat(&vs);
        return vs;
    }

    // The driver answers XSTAT of the object as the agent told it.
    void driver_knows(const std::string &p)
    {
        TNAgent_Metadata *md = resolve(p);
        view_vstat_t vs;
        std::memset(&vs, 0, sizeof vs);
        md->get_vstat(&vs);
        korvid_sim::LyraSimXstat x;
        x.attrs.assign(reinterpret_cast<const char *>(&vs), sizeof vs);
        x.uuid.assign(reinterpret_cast<const char *>(&md->get_vob_uuid()), sizeof(tbs_uuid_t));
        lyra().set_xstat(x);
    }

    bool is_hijacked(const std::string &p)
    {
        std::vector<std::string> hijacks;
        EXPECT_EQ(ns_view_get_hijacks(&hijacks), 0);
        for (const std::string &h : hijacks)
            if (h == p)
                return true;
        return false;
    }

    void make_dir(const std::string &full)
    {
        std::string dirs = full;
        for (size_t i = view_root().size() + 1; (i = dirs.find('/', i)) != std::string::npos; ++i)
            ::mkdir(dirs.substr(0, i).c_str(), 0755);
        ASSERT_EQ(::mkdir(full.c_str(), 0755), 0) << full;
    }

    // The checkout the view database records for the element at view
    // path p (a file's element, or a directory's by way of its version).
    tbs_oid_t recorded_checkout(const std::string &p)
    {
        uint32_t vob_dbid = 0, dbid = 0;
        element_ids(p, &vob_dbid, &dbid);
        tbs_oid_t co = TBS_OID_NULL;
        int flag = 0;
        EXPECT_EQ(tarn_db_elem_get_checkedout(vob_dbid, dbid, &co, &flag), 0) << p;
        return co;
    }
    // Records a checkout of it, as a Checkout does.
    void record_checkout(const std::string &p, const tbs_oid_t &ver)
    {
        uint32_t vob_dbid = 0, dbid = 0;
        element_ids(p, &vob_dbid, &dbid);
        ASSERT_EQ(tarn_db_elem_set_checkedout(vob_dbid, dbid, &ver, 1), 0) << p;
    }
    // The view database's ids of the element at view path p (a directory's
    // by way of its version).
    void element_ids(const std::string &p, uint32_t *vob_dbid, uint32_t *dbid)
    {
        TNAgent_Metadata *md = resolve(p);
        view_vstat_t vs;
        std::memset(&vs, 0, sizeof vs);
        md->get_vstat(&vs);
        const tbs_uuid_t vob = md->get_vob_uuid();
        if (vs.fstat.type == 2) {
            EXPECT_TRUE(TNAgent_View_db::obj_oid_to_dbid(&vs.obj_oid, vob, dbid));
            TNAgent_View_db_version dir(vob, *dbid);
            *vob_dbid = dir.vob_dbid();
            return;
        }
        TNAgent_View_db_element elem(vob);
        tarn_vstat_t info;
        EXPECT_EQ(elem.get_info_oid(&vs.elem_oid, dbid, &info), 0);
        *vob_dbid = elem.vob_dbid();
    }

    std::unique_ptr<TNAgent_Metadata> md_;
};

// ------------------------------------------------------------------ Hijack

// Objects that cannot be hijacked are refused before anything changes.
TEST_F(HijackUndo, HijackRefusals)
{
    const std::string src = alpha().tag + "/src";
    // A checked-out file, a view-private file, a directory and a link.
    server().edit_model([&](korvid_sim::SimViewModel &m) {
        m.change_object(m.dir_of_path(src), "util.h", [](korvid_sim::SimEntry &e) { e.obj.checked_out = true; });
    });
    view_fhandle_t dir = resolve(src)->get_obj_handle();
    view_set_attr_t sattr{};
    sattr.mask = VIEW_SATTR_PERM;
    sattr.type = 1;
    sattr.mode = 0644;
    view_fhandle_t file{};
    view_vstat_t vs, dir_vs;
    bool_t current = 0;
    uint32_t len = 0;
    const ks_timeval_t now{0, 0};
    ASSERT_EQ(ns_create(&dir, "private.txt", &sattr, 0, &now, &file, &vs, nullptr, &len, &dir_vs, &current), 0);

    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {src + "/util.h", "Cannot hijack \"" + src + "/util.h\": object is checked out.\n"},
        {src + "/private.txt", "Cannot hijack \"" + src + "/private.txt\": object is not version controlled.\n"},
        {src, "Cannot hijack \"" + src + "\": object is not a plain file.\n"},
        {alpha().tag + "/link", "Cannot hijack \"" + alpha().tag + "/link\": object is not a plain file.\n"},
    };
    lyra().clear_commands();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Reply reply = run_op(path_request("Hijack", c.path));
        EXPECT_EQ(reply.status(), 20001) << last_response();
        EXPECT_EQ(reply.message, c.message);
        EXPECT_FALSE(exists(in_view(c.path)));
    }
    std::vector<std::string> hijacks;
    ASSERT_EQ(ns_view_get_hijacks(&hijacks), 0);
    EXPECT_TRUE(hijacks.empty());
    // No XSTAT was asked and no name was dropped from the driver.
    for (const korvid_sim::LyraSimCommand &cmd : lyra().commands()) {
        EXPECT_NE(cmd.word(0), 2u);
        const uint32_t rec = cmd.word(36);
        if (cmd.word(0) == 5 && rec + 40 <= cmd.bytes.size()) {
            EXPECT_NE(cmd.word(rec + 20), 1u);
        }
    }
    EXPECT_EQ(server().get_count("/cltxt/"), 0);
}

// A loaded file becomes a writable private copy of its version, marked
// hijacked, and the driver drops the name; a second hijack only touches
// the file's times.
TEST_F(HijackUndo, HijackCopiesTheVersionAndASecondOnlyTouchesTimes)
{
    const std::string p = alpha().tag + "/README";
    const view_vstat_t dir_vs = attrs(alpha().tag);
    driver_knows(p);
    const view_vstat_t vs = attrs(p);
    lyra().clear_commands();

    Reply reply = run_op(path_request("Hijack", p));
    ASSERT_EQ(reply.status(), 0) << last_response();
    EXPECT_FALSE(reply.has_message());
    const std::string full = in_view(p);
    EXPECT_EQ(read(full), korvid_sim::sim_cltxt_bytes(oid_text(vs.obj_oid), vs.fstat.size));
    struct stat st;
    ASSERT_EQ(::lstat(full.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    EXPECT_TRUE(is_hijacked(p));
    EXPECT_EQ(driver_invalidations(lyra(), 1, dir_vs.obj_oid), 1);
    EXPECT_EQ(driver_invalidations(lyra(), 2, vs.elem_oid), 0);
    EXPECT_EQ(server().get_count("/cltxt/"), 1);

    // The user edits it; a second hijack keeps the edit and makes it new.
    {
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out << "edited";
    }
    struct timeval old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimes(full.c_str(), old), 0);
    lyra().clear_commands();
    Reply again = run_op(path_request("Hijack", p));
    ASSERT_EQ(again.status(), 0) << last_response();
    ASSERT_EQ(::lstat(full.c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1000);
    EXPECT_GT(st.st_atime, 1000);
    EXPECT_EQ(read(full), "edited");
    EXPECT_TRUE(is_hijacked(p));
    // The background read of the directory that resolving the path started
    // may still tell the driver that the listing changed; nothing else
    // reaches the driver.
    EXPECT_EQ(static_cast<int>(lyra().commands().size()), driver_invalidations(lyra(), 2, dir_vs.obj_oid));
    EXPECT_EQ(server().get_count("/cltxt/"), 1);
}

// Offline, a version not in the cache cannot be copied: the name is not
// marked and the reply says why.
TEST_F(HijackUndo, HijackWithoutCleartextChangesNothing)
{
    const std::string p = alpha().tag + "/README";
    driver_knows(p);
    TNAgent_Server::set_online(0);
    Reply reply = run_op(path_request("Hijack", p));
    TNAgent_Server::set_online(1);
    EXPECT_EQ(reply.status(), 20033) << last_response();
    const std::string head = "No cached cleartext available for \"" + p + "\".\nClient is disconnected from the server.\n" +
                             "Error fetching cleartext for \"";
    EXPECT_EQ(reply.message.compare(0, head.size(), head), 0) << reply.message;
    EXPECT_FALSE(is_hijacked(p));
    EXPECT_FALSE(exists(in_view(p)));
}

// A copy that fails leaves the name unmarked (the copy is placed before the
// mark): the loaded version stays visible in the view, and the failure is
// reported.
TEST_F(HijackUndo, FailedCopyLeavesTheFileUnhijackedAndVisible)
{
    const std::string p = alpha().tag + "/README";
    const view_vstat_t dir_vs = attrs(alpha().tag);
    driver_knows(p);
    const view_vstat_t vs = attrs(p);
    make_dir(in_view(p));
    ASSERT_FALSE(HasFatalFailure());
    lyra().clear_commands();

    Reply reply = run_op(path_request("Hijack", p));
    EXPECT_EQ(reply.status(), 20001) << last_response();
    EXPECT_NE(reply.message.find("Unable to replace \"" + in_view(p) + "\" with \""), std::string::npos)
        << reply.message;
    EXPECT_FALSE(is_hijacked(p));
    // The copy fails before the name is marked: the name never changed,
    // so the driver has nothing to forget.
    EXPECT_EQ(driver_invalidations(lyra(), 1, dir_vs.obj_oid), 0);
    // The name resolves to the loaded version again.
    const view_vstat_t after = attrs(p);
    EXPECT_EQ(tbs_oid_eq(&after.obj_oid, &vs.obj_oid), 1);
    EXPECT_FALSE(md_->is_hijacked());
    Reply md = run_op(korvid_sim::client_request_xml("GetMetadata", "9", text_element("path", in_view(p))));
    ASSERT_EQ(md.status(), 0) << last_response();
    EXPECT_EQ(md.child("is-hijacked"), "false");
    EXPECT_EQ(md.child("is-eclipsed"), "false");
}

// ------------------------------------------------------ Unhijack, Uncheckout

// Uncheckout takes request versions up to "2", Unhijack only "1".
TEST_F(HijackUndo, RequestVersions)
{
    struct Case {
        const char *op;
        const char *version;
        bool accepted;
    };
    const Case cases[] = {
        {"Uncheckout", "1", true}, {"Uncheckout", "2", true}, {"Uncheckout", "3", false},
        {"Unhijack", "1", true},   {"Unhijack", "2", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.version);
        Reply reply = run_op(path_request(c.op, alpha().tag + "/no_such", c.version));
        ASSERT_TRUE(reply.parsed) << last_response();
        EXPECT_EQ(reply.root, c.op);
        if (c.accepted) {
            EXPECT_EQ(reply.attr("tx-id"), "41");
            EXPECT_NE(reply.status(), 20024) << last_response();
        } else
            EXPECT_EQ(reply.status(), 20024) << last_response();
    }
}

// Unhijack turns a hijacked file back into the loaded version; a VOB root
// is refused before anything changes.
TEST_F(HijackUndo, UnhijackRestoresTheLoadedVersion)
{
    const std::string p = alpha().tag + "/README";
    const view_vstat_t dir_vs = attrs(alpha().tag);
    driver_knows(p);
    const view_vstat_t vs = attrs(p);
    ASSERT_EQ(run_op(path_request("Hijack", p)).status(), 0) << last_response();
    ASSERT_TRUE(is_hijacked(p));

    // What the Hijack left running in the background may still tell the
    // driver: the refusal below is judged once the driver has heard nothing
    // for a while (bounded).
    TNAgent_Thread_Manager_Base::get_instance()->wait_for_background();
    size_t heard = lyra().commands().size();
    for (int quiet = 0, i = 0; quiet < 20 && i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const size_t now = lyra().commands().size();
        quiet = now == heard ? quiet + 1 : 0;
        heard = now;
    }
    lyra().clear_commands();
    Reply root = run_op(path_request("Unhijack", alpha().tag));
    EXPECT_EQ(root.status(), 20001) << last_response();
    EXPECT_EQ(root.message, "Cannot unhijack VOB root element \"" + alpha().tag + "\".");
    EXPECT_TRUE(is_hijacked(p));
    EXPECT_TRUE(lyra().commands().empty());

    Reply reply = run_op(path_request("Unhijack", p));
    ASSERT_EQ(reply.status(), 0) << last_response();
    EXPECT_FALSE(is_hijacked(p));
    EXPECT_EQ(driver_invalidations(lyra(), 1, dir_vs.obj_oid), 1);
    const view_vstat_t after = attrs(p);
    EXPECT_EQ(tbs_oid_eq(&after.obj_oid, &vs.obj_oid), 1);
    EXPECT_FALSE(md_->is_hijacked());
}

// Uncheckout offline or with a namespace-modified path of another object
// changes nothing.
TEST_F(HijackUndo, UncheckoutRefusals)
{
    const std::string src = alpha().tag + "/src";
    const view_vstat_t vs = attrs(src);
    record_checkout(src, vs.obj_oid);
    ASSERT_FALSE(HasFatalFailure());

    Reply mismatch = run_op(path_request(
        "Uncheckout", src, "2", "<namespace-modified>" + text_element("path", alpha().tag + "/other") + "</namespace-modified>"));
    EXPECT_EQ(mismatch.status(), 20021) << last_response();
    EXPECT_NE(mismatch.message.find("Parse error in"), std::string::npos) << mismatch.message;

    TNAgent_Server::set_online(0);
    server().clear_requests();
    Reply offline = run_op(path_request("Uncheckout", src));
    EXPECT_EQ(offline.status(), 20033) << last_response();
    EXPECT_EQ(offline.message, "Client is disconnected from the server.\n");
    // Only a read of the VOB root the earlier lookups queued may still
    // arrive; nothing about the directory itself.
    const std::string dir_oid = lowercase(oid_text(vs.obj_oid));
    for (const korvid_sim::RemoteRequest &r : server().requests()) {
        EXPECT_EQ(r.form_field("rpc"), kContentsRpc) << r.path;
        EXPECT_EQ(lowercase(r.form_field("rpcargs")).find(dir_oid), std::string::npos) << r.form_field("rpcargs");
    }
    TNAgent_Server::set_online(1);

    tbs_oid_t co = recorded_checkout(src);
    EXPECT_EQ(tbs_oid_eq(&co, &vs.obj_oid), 1);
}

// Uncheckout of a directory and of a VOB root clears the recorded checkout
// and drops the element from the driver; the directory is read again.
TEST_F(HijackUndo, UncheckoutClearsDirectoryAndVobRootRecords)
{
    const std::string paths[] = {alpha().tag + "/src", alpha().tag};
    for (const std::string &p : paths) {
        SCOPED_TRACE(p);
        const view_vstat_t vs = attrs(p);
        record_checkout(p, vs.obj_oid);
        ASSERT_FALSE(HasFatalFailure());
        const int flushes = driver_invalidations(lyra(), 5, vs.elem_oid);
        server().clear_requests();

        Reply reply = run_op(path_request("Uncheckout", p, "2"));
        ASSERT_EQ(reply.status(), 0) << last_response();
        tbs_oid_t co = recorded_checkout(p);
        EXPECT_EQ(tbs_oid_eq(&co, &TBS_OID_NULL), 1);
        EXPECT_GT(driver_invalidations(lyra(), 5, vs.elem_oid), flushes);
        if (p == alpha().tag) {
            // A root's record is all there is to change.
            EXPECT_EQ(server().rpc_count(kSyncRpc), 0);
        } else {
            // Read again, and brought up to date in its load scope.
            EXPECT_GE(server().rpc_count(kContentsRpc), 1);
            EXPECT_EQ(server().rpc_count(kSyncRpc), 1);
        }
    }
    EXPECT_EQ(server().get_count("/cltxt/"), 0);
}

// Uncheckout of a file fetches the version the view now selects in the
// background.
TEST_F(HijackUndo, UncheckoutOfAFileFetchesTheSelectedVersion)
{
    const std::string p = alpha().tag + "/src/main.c";
    const view_vstat_t vs = attrs(p);
    const int flushes = driver_invalidations(lyra(), 5, vs.elem_oid);
    Reply reply = run_op(path_request("Uncheckout", p, "2"));
    ASSERT_EQ(reply.status(), 0) << last_response();
    EXPECT_GT(driver_invalidations(lyra(), 5, vs.elem_oid), flushes);
    EXPECT_TRUE(eventually([&] { return server().get_count("/cltxt/") >= 1; }));
    EXPECT_FALSE(exists(in_view(p)));
}

// ---------------------------------------------------- InvalidateCheckouts

// One malformed item refuses the whole request, well-formed items included;
// a good list clears each recorded checkout, skipping elements the view
// does not hold.
TEST_F(HijackUndo, InvalidateCheckouts)
{
    const view_vstat_t src = attrs(alpha().tag + "/src");
    const view_vstat_t readme = attrs(alpha().tag + "/README");
    record_checkout(alpha().tag + "/src", src.obj_oid);
    record_checkout(alpha().tag + "/README", readme.obj_oid);
    ASSERT_FALSE(HasFatalFailure());
    const std::string good = oid_text(src.elem_oid) + "@" + alpha().replica;
    const std::string absent = "c11e0009.00000001.7777.0b:0c:0d:0e:0f:77@" + alpha().replica;

    const std::vector<std::vector<std::string>> malformed = {
        {good, oid_text(readme.elem_oid) + alpha().replica},
        {good, "zz@" + alpha().replica},
        {good, oid_text(readme.elem_oid) + "@zz"},
        {good, oid_text(readme.elem_oid) + "@"},
        {},
    };
    for (const std::vector<std::string> &items : malformed) {
        SCOPED_TRACE(items.empty() ? std::string("empty") : items.back());
        Reply reply = run_op(invalidate_xml(items));
        EXPECT_EQ(reply.status(), 20021) << last_response();
        EXPECT_NE(reply.message.find("Parse error in"), std::string::npos) << reply.message;
    }
    tbs_oid_t co = recorded_checkout(alpha().tag + "/src");
    EXPECT_EQ(tbs_oid_eq(&co, &src.obj_oid), 1);

    const int flushes = driver_invalidations(lyra(), 5, readme.elem_oid);
    Reply reply = run_op(invalidate_xml({absent, good, oid_text(readme.elem_oid) + "@" + alpha().replica}));
    ASSERT_EQ(reply.status(), 0) << last_response();
    EXPECT_FALSE(reply.has_message());
    co = recorded_checkout(alpha().tag + "/src");
    EXPECT_EQ(tbs_oid_eq(&co, &TBS_OID_NULL), 1);
    co = recorded_checkout(alpha().tag + "/README");
    EXPECT_EQ(tbs_oid_eq(&co, &TBS_OID_NULL), 1);
    EXPECT_GT(driver_invalidations(lyra(), 5, readme.elem_oid), flushes);
}

// The clearing fails for some elements: the others are still cleared,
// every failure is reported, and the last failure's status is answered.
class FailingInvalidate : public TNAgent_InvalidateCheckouts {
public:
    FailingInvalidate(const std::string &request, QvXmlDoc *doc, std::vector<int> results)
        : TNAgent_InvalidateCheckouts(request, doc), results_(std::move(results))
    {
    }
    std::vector<std::string> asked;

protected:
    int clear_checkout(const tbs_uuid_t &, const tbs_oid_t &elem, bool *absent) override
    {
        asked.push_back(oid_text(elem));
        *absent = false;
        const int r = results_[next_++ % results_.size()];
        return r;
    }

private:
    std::vector<int> results_;
    size_t next_ = 0;
};

TEST_F(HijackUndo, InvalidateCheckoutsReportsEveryFailure)
{
    const std::string e1 = "c11e0009.00000001.0001.0b:0c:0d:0e:0f:01";
    const std::string e2 = "c11e0009.00000001.0002.0b:0c:0d:0e:0f:02";
    const std::string e3 = "c11e0009.00000001.0003.0b:0c:0d:0e:0f:03";
    const std::string r = alpha().replica;
    const std::string xml = invalidate_xml({e1 + "@" + r, e2 + "@" + r, e3 + "@" + r});
    QvXmlParser parser;
    std::unique_ptr<QvXmlDoc> doc = parser.parse_string(xml);
    ASSERT_TRUE(doc);
    FailingInvalidate op(xml, doc.release(), {20004, 0, 20001});
    op.process_request();
    EXPECT_EQ(op.get_status(), 20001);
    EXPECT_EQ(op.asked, (std::vector<std::string>{e1, e2, e3}));
    EXPECT_EQ(op.get_status_message(),
              "Unable to remove checkout state for element \"" + e1 + "\" in replica \"" + r + "\"" +
                  "Unable to remove checkout state for element \"" + e3 + "\" in replica \"" + r + "\"");
}

} // namespace
} // namespace clientops_test
