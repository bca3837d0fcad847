// Whole-view updates around the path limit, driven the way a hostile
// server and user would: five nested directories of 200-byte names under
// /alpha/src hold deep.cc, other.c and gone.c at 1022-1023 bytes. Names a
// rename puts past the limit leave the view; what must hold afterwards is
// that no update answers "Succeeded" while a name the server holds at a
// path that fits is missing from the view, or while the view serves a name
// the server no longer holds; and that a user's hijacked file is never
// lost nor left hijacked over a name that is gone.
#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "dbengine/d_api.h"
#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_db.h"
#include "sim/client_sim.h"
#include "sim/remote_sim.h"
#include "support/test_support.h"
#include "sync_view_ops.h"
#include "tnadb/vns_checker.h"
#include "vns_lines.h"
#include "update_session.h"

namespace {

using clientops_test::Reply;
using korvid_sim::SimEntry;
using korvid_sim::SimViewModel;
using sync_test::wait_for;

const int kLevels = 5;
const size_t kLen = 200;
const char *const kFiles[] = {"deep.cc", "gone.c", "other.c"};

std::string level_name(int level, size_t len)
{
    return std::string(len, static_cast<char>('a' + level));
}

std::string level_oid(int kind, int level)
{
    char text[64];
    std::snprintf(text, sizeof text, "7c0000%02x.00000000.0000.00:00:00:00:00:%02x", kind, level);
    return text;
}

bool has(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

class PathLimitAttackTest : public sync_test::ViewOpsTest {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        tag_ = clientops_test::fixture_vobs()[0].tag;
        server().edit_model([this](SimViewModel &m) {
            std::string parent = m.dir_of_path(tag_ + "/src");
            for (int level = 1; level <= kLevels; ++level) {
                SimEntry d = SimViewModel::dir(level_name(level, kLen), level_oid(1, level), level_oid(2, level));
                d.version = "/main/1";
                m.add_object(parent, d);
                m.dirs[d.obj.oid];
                parent = d.obj.oid;
            }
            m.add_object(parent, SimViewModel::file("deep.cc", "", "", 77));
            m.add_object(parent, SimViewModel::file("other.c", "", "", 33));
            m.add_object(parent, SimViewModel::file("gone.c", "", "", 33));
            // A second load rule's directory, short, beside /src.
            SimEntry dst = SimViewModel::dir("dst", level_oid(1, 0x40), level_oid(2, 0x40));
            dst.version = "/main/1";
            m.add_object(m.vobs[0].root.oid, dst);
            m.dirs[dst.obj.oid];
            m.add_object(dst.obj.oid, SimViewModel::file("kept.c", "", "", 21));
        });
        ASSERT_NO_FATAL_FAILURE(serve_with_src_rule());
        ASSERT_EQ(0, tbs_str_to_uuid(clientops_test::fixture_vobs()[0].replica.c_str(), &vob_));
        ASSERT_EQ("Succeeded", update()) << log_;
        ASSERT_EQ(1023u, (dir_path(kLevels) + "/deep.cc").size());
        ASSERT_EQ(all_files(), files_held(dir_path(kLevels)));
    }

    void TearDown() override
    {
        EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); })) << "an update is still running";
        ClientOpsTest::TearDown();
    }

    static std::vector<std::string> all_files() { return {"deep.cc", "gone.c", "other.c"}; }

    // Adds the load rule for /alpha/dst.
    void add_dst_rule()
    {
        TNAgent_ConfigSpec cache(storage());
        ASSERT_EQ(0, cache.add_load_rules({tag_ + "/dst"}));
    }

    // Runs an Update (flags: the update-flags attributes) and waits for its
    // end; the trailer's status, the session's log in log_.
    std::string update(const std::string &flags = "hijack-treatment=\"keep\"")
    {
        Reply r = run_op(korvid_sim::client_request_xml("Update", "5", "<update-flags " + flags + "/>"));
        EXPECT_EQ(0, r.status()) << r.message;
        EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
        log_ = sync_test::last_session(korvid_test::read_file(r.child("log-file")));
        return sync_test::session_status(log_);
    }

    // An update after a rename, move or removal above refused names names
    // them as asked at the next update (only the rule sent whole tells which
    // of them fit now) and answers "Failed": that next update is run too.
    // The status of the last.
    std::string update_and_ask_again(const std::string &flags = "hijack-treatment=\"keep\"")
    {
        const std::string status = update(flags);
        if (status != "Failed" || log_.find("are asked at the next update") == std::string::npos)
            return status;
        return update(flags);
    }

    bool holds(const std::string &view_path)
    {
        for (const std::string &line : sync_test::vns_lines(vob_))
            if (line.substr(0, line.find('|')) == view_path.substr(tag_.size()))
                return true;
        return false;
    }

    // The path of level's directory, the directories at the levels in
    // renamed given names of those lengths.
    std::string dir_path(int level, const std::vector<std::pair<int, size_t>> &renamed = {}) const
    {
        std::string path = tag_ + "/src";
        for (int l = 1; l <= level; ++l) {
            size_t len = kLen;
            for (const auto &r : renamed)
                if (r.first == l)
                    len = r.second;
            path += "/" + level_name(l, len);
        }
        return path;
    }

    void move(const std::string &from, const std::string &to)
    {
        server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_move_name(m, from, to)); });
    }

    // The files of the deepest directory the database holds at the path.
    std::vector<std::string> files_held(const std::string &dir)
    {
        std::vector<std::string> out;
        for (const char *name : kFiles)
            if (holds(dir + "/" + name))
                out.push_back(name);
        return out;
    }

    // The names the driver lists in the directory at the view path (reached
    // by its lookups from the VOB's root), and "<probe> (looked up)" when
    // its lookup finds probe there.
    std::vector<std::string> driver_names(const std::string &view_path, const std::string &probe)
    {
        namespace vw = korvid_sim::view_wire;
        std::vector<std::string> names;
        vw::GetattrReply root;
        if (driver_root(0, &root) != 0) {
            names.push_back("<no root>");
            return names;
        }
        vw::Fhandle fh = root.fh;
        korvid_sim::LyraSimReply r;
        std::istringstream parts(view_path.size() > tag_.size() ? view_path.substr(tag_.size() + 1) : "");
        for (std::string leaf; std::getline(parts, leaf, '/');) {
            vw::LookupReply l;
            if (driver_call(107, vw::lookup_req(clientops_test::driver_header(++xid_), fh, leaf, 0, std::string("")),
                            &r) != 0 ||
                !vw::decode_lookup_reply(r.body, &l) || l.status != 0) {
                names.push_back("<lookup of " + std::to_string(leaf.size()) + " bytes failed>");
                return names;
            }
            fh = l.fh;
        }
        vw::ReaddirReply rd;
        if (driver_call(10, vw::readdir_req(clientops_test::driver_header(++xid_), fh, 0, 8000), &r) != 0 ||
            !vw::decode_readdir_reply(r.body, &rd) || rd.status != 0) {
            names.push_back("<readdir failed>");
            return names;
        }
        for (const vw::DirEntry &e : rd.entries)
            if (e.name != "." && e.name != "..")
                names.push_back(e.name);
        vw::LookupReply l;
        if (driver_call(107, vw::lookup_req(clientops_test::driver_header(++xid_), fh, probe, 0, std::string("")),
                        &r) == 0 &&
            vw::decode_lookup_reply(r.body, &l) && l.status == 0)
            names.push_back(probe + " (looked up)");
        return names;
    }

    // Every directory of the /src rule listed afresh from the server (as
    // after a SetConfigSpec dropped the driver's caches): the
    // listings take the rule's names to the default scope, which leaves
    // the rule without names of its own.
    void list_src_afresh()
    {
        std::vector<std::string> dirs{tag_};
        for (int level = 0; level < kLevels; ++level)
            dirs.push_back(dir_path(level));
        for (const std::string &path : dirs) {
            TNAgent_Metadata m(path, path, false);
            ASSERT_EQ(0, m.run()) << m.get_error_text();
            view_vstat_t vstat;
            ASSERT_EQ(0, m.get_vstat(&vstat));
            uint32_t dbid = 0;
            ASSERT_TRUE(TNAgent_View_db::obj_oid_to_dbid(&vstat.obj_oid, vob_, &dbid));
            ASSERT_EQ(0, tarn_db_ver_set_readdir_done(TNAgent_View_db::vob_handle(vob_), dbid, 0, nullptr, nullptr));
        }
        TNAgent_LYRA_Ioctl ioctl(TNAgent_View_Handler::get_view());
        ASSERT_EQ(0, TNAgent_Metadata::view_inval_view(&ioctl, true, true, false));
        for (const std::string &path : dirs)
            driver_names(path, "");
        tarn_scope_t scope;
        std::memset(&scope, 0, sizeof scope);
        ASSERT_EQ(0, tarn_db_get_scope_by_name((tag_ + "/src").c_str(), &scope));
        int empty = 0;
        ASSERT_EQ(0, tarn_db_is_lr_scope_empty(&scope.scope_oid, &empty));
        ASSERT_EQ(1, empty) << "the listings left the rule its names";
    }

    std::vector<std::string> children(const std::string &view_path)
    {
        std::vector<std::string> out;
        Reply r = run_op(korvid_sim::client_request_xml("GetChildren", "8", "<path>" + view_path + "</path>"));
        for (const auto &c : r.tree.children)
            if (c.name == "child")
                out.push_back(c.text);
        return out;
    }

    // Hijacks the file name of the directory at the view path as the
    // user's tools do.
    void hijack(const std::string &dir_path, const std::string &name)
    {
        TNAgent_Metadata dir(dir_path, dir_path, false);
        ASSERT_EQ(0, dir.run()) << dir.get_error_text();
        const std::string path = dir_path + "/" + name;
        TNAgent_Metadata file(path, path, false);
        ASSERT_EQ(0, file.run()) << file.get_error_text();
        view_vstat_t vstat;
        ASSERT_EQ(0, file.get_vstat(&vstat));
        view_fhandle_t fh = dir.get_obj_handle();
        ASSERT_EQ(0, ns_hijack_by_fh(&fh, name.c_str(), &vstat));
    }

    // Whether name in the directory at the view path is marked hijacked.
    bool hijacked(const std::string &dir, const std::string &name)
    {
        uint32_t elem = 0, ver = 0;
        std::string err;
        TNAgent_Metadata m(dir, dir, false);
        if (m.run() != 0)
            return false;
        view_vstat_t vstat;
        if (m.get_vstat(&vstat) != 0 ||
            TNAgent_Metadata::lookup_parent_dir(vob_, vstat.elem_oid, dir + "/" + name, &elem, &ver, err) != 0)
            return false;
        return ns_lookup_hijack(&vob_, ver, name.c_str()) == 0;
    }

    // What the view says of name in the directory at the view path.
    std::string seen(const std::string &dir, const std::string &name)
    {
        Reply meta = run_op(korvid_sim::client_getmetadata_xml("9", dir + "/" + name));
        const std::vector<std::string> listed = driver_names(dir, name);
        std::ostringstream out;
        out << "GetMetadata " << meta.status() << " is-hijacked " << meta.child("is-hijacked") << "; held "
            << holds(dir + "/" + name) << "; driver lists " << has(listed, name) << " finds "
            << has(listed, name + " (looked up)") << "; GetChildren lists " << has(children(dir), name)
            << "; hijacked " << hijacked(dir, name);
        return out.str();
    }

    // Every file of the deepest directory at the view path is served by the
    // database, the driver's listing and lookup and GetChildren.
    void expect_served(const std::string &dir, const std::vector<std::string> &files)
    {
        EXPECT_EQ(files, files_held(dir)) << log_;
        const std::vector<std::string> listed = driver_names(dir, files.empty() ? "deep.cc" : files.front());
        const std::vector<std::string> got = children(dir);
        for (const char *name : kFiles) {
            const bool want = has(files, name);
            EXPECT_EQ(want, has(listed, name)) << name << " in the driver's listing";
            EXPECT_EQ(want, has(got, name)) << name << " in GetChildren";
        }
        if (!files.empty()) {
            EXPECT_TRUE(has(listed, files.front() + " (looked up)")) << files.front();
        }
    }

    uint32_t xid_ = 9000;
    tbs_uuid_t vob_{};
    std::string tag_;
    std::string log_;
};

// ---- the next rename ---------------------------------------------------------

struct RenameRoute {
    const char *name;
    // Each step: the renames the server makes before one update ({level,
    // new length}: the level's directory renamed from its present length),
    // all in one update when a step has several.
    std::vector<std::vector<std::pair<int, size_t>>> steps;
};

void PrintTo(const RenameRoute &c, std::ostream *os)
{
    *os << c.name;
}

const RenameRoute kRoutes[] = {
    // The top directory renamed so that every directory below passes too.
    {"AnAncestorPastAndBack", {{{1, 255}}, {{1, 180}}}},
    {"PastThenPastOtherwiseThenBack", {{{kLevels, 205}}, {{kLevels, 255}}, {{kLevels, 180}}}},
    {"PastForTheDirectoryThenForTheFilesThenBack", {{{kLevels, 255}}, {{kLevels, 205}}, {{kLevels, 180}}}},
    {"PastAndBackInOneUpdate", {{{kLevels, 255}, {kLevels, 180}}}},
    {"PastThenBackWhileAnotherLevelGoesPast", {{{kLevels, 205}}, {{kLevels, 180}, {3, 230}}, {{3, 200}}}},
};

class PathLimitRoutes : public PathLimitAttackTest, public ::testing::WithParamInterface<RenameRoute> {};

// Whatever route the renames take, every update on the way that leaves a
// file out answers "Failed", and the one that makes them all fit answers
// "Succeeded" with every file served everywhere.
TEST_P(PathLimitRoutes, EveryFileIsServedOnceTheyFitAgain)
{
    std::vector<std::pair<int, size_t>> now;
    for (const auto &step : GetParam().steps) {
        for (const auto &r : step) {
            std::vector<std::pair<int, size_t>> after = now;
            bool found = false;
            for (auto &a : after)
                if (a.first == r.first) {
                    a.second = r.second;
                    found = true;
                }
            if (!found)
                after.push_back(r);
            move(dir_path(r.first, now), dir_path(r.first, after));
            now = after;
        }
        const std::string dir = dir_path(kLevels, now);
        const bool fits = dir.size() + 1 + std::string("other.c").size() <= 1023;
        const std::string status = update_and_ask_again();
        SCOPED_TRACE(std::to_string(dir.size()) + "-byte directory");
        EXPECT_EQ(fits ? "Succeeded" : "Failed", status) << log_;
        EXPECT_EQ(std::string::npos, log_.find("load rules")) << "no advice on load rules\n" << log_;
        if (fits) {
            expect_served(dir, all_files());
        } else {
            EXPECT_EQ(std::vector<std::string>{}, files_held(dir));
        }
    }
    EXPECT_EQ("Succeeded", update()) << log_;
    expect_served(dir_path(kLevels, now), all_files());
    EXPECT_EQ(std::string(), vns_check_invariants());
}

INSTANTIATE_TEST_SUITE_P(Table, PathLimitRoutes, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<RenameRoute> &info) { return info.param.name; });

// A file renamed alone past the limit, then back to a name that fits.
TEST_F(PathLimitAttackTest, AFileRenamedAlonePastTheLimitAndBack)
{
    const std::string dir = dir_path(kLevels);
    const std::string long_name = "deep-" + std::string(20, 'z') + ".cc";
    move(dir + "/deep.cc", dir + "/" + long_name);
    EXPECT_EQ("Failed", update()) << log_;
    EXPECT_FALSE(holds(dir + "/deep.cc")) << "the old name is gone";
    EXPECT_FALSE(holds(dir + "/" + long_name));
    EXPECT_EQ("Failed", update()) << "still past the limit\n" << log_;
    move(dir + "/" + long_name, dir + "/d.cc");
    EXPECT_EQ("Succeeded", update_and_ask_again()) << log_;
    EXPECT_TRUE(holds(dir + "/d.cc")) << log_;
    EXPECT_FALSE(holds(dir + "/deep.cc"));
    const std::vector<std::string> listed = driver_names(dir, "d.cc");
    EXPECT_TRUE(has(listed, "d.cc") && has(listed, "d.cc (looked up)") && !has(listed, "deep.cc"));
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// The /src rule's refusal record damaged after an update refused a name of
// it: the next update asks the rule whole, refuses the name again and names
// it (never a database failure), and stores a record the update after it
// reads.
TEST_F(PathLimitAttackTest, ADamagedRefusalRecordHasTheRuleAskedWhole)
{
    const struct {
        const char *what;
        std::function<void(uint32_t head)> damage;
    } cases[] = {
        {"stream gone, flag kept", [](uint32_t head) { EXPECT_EQ(0, tna_db_bytes_delete(head)); }},
        {"length past the stream",
         [](uint32_t head) {
             DB_ADDR a = head;
             tna_db_bytes_rec b;
             ASSERT_EQ(S_OKAY, d_crset(&a, &view_db_task, CURR_DB));
             ASSERT_EQ(S_OKAY, d_recread(&b, &view_db_task, CURR_DB));
             std::memcpy(b.data, "999999999\n", 10);
             ASSERT_EQ(S_OKAY, d_recwrite(&b, &view_db_task, CURR_DB));
         }},
    };
    const std::string dir = dir_path(kLevels);
    const std::string long_name = "deep-" + std::string(20, 'z') + ".cc";
    move(dir + "/deep.cc", dir + "/" + long_name);
    ASSERT_EQ("Failed", update()) << log_;
    const std::string refused = "longer than 1023 bytes";
    ASSERT_NE(std::string::npos, log_.find(refused)) << log_;
    std::vector<tarn_scope_t> scopes;
    ASSERT_EQ(0, TNAgent_View_db::get_scopes(0, scopes));
    tbs_oid_t src{};
    for (const tarn_scope_t &s : scopes)
        if (tbs_oid_cmp(&s.scope_oid, &TNAgent_View_db::default_scope_oid()) != 0)
            src = s.scope_oid;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, tna_db_trans_start(1));
        uint32_t dba = 0, head = 0;
        tna_db_lr_scope_rec rec;
        EXPECT_EQ(0, tna_db_lookup_lr_scope_oid(&src, &dba));
        EXPECT_EQ(0, tna_db_vns_read(dba, LR_SCOPE, &rec, "test"));
        for (int s = d_recfrst(DB_BYTES, &view_db_task, CURR_DB); s == S_OKAY && head == 0;
             s = d_recnext(&view_db_task, CURR_DB)) {
            DB_ADDR a = 0;
            tna_db_bytes_rec b;
            EXPECT_EQ(S_OKAY, d_crget(&a, &view_db_task, CURR_DB));
            EXPECT_EQ(S_OKAY, d_recread(&b, &view_db_task, CURR_DB));
            if (b.owner_dba == dba && a != rec.name_bytes)
                head = a;
        }
        EXPECT_NE(0u, head) << "the rule holds a refusal record";
        if (head != 0)
            c.damage(head);
        ASSERT_EQ(0, tna_db_trans_end(1));
        std::string text;
        ASSERT_NE(0, tarn_db_get_lr_scope_refusals(&src, &text)) << "the record is damaged";

        EXPECT_EQ("Failed", update()) << log_;
        EXPECT_NE(std::string::npos, log_.find(refused)) << log_;
        EXPECT_EQ(std::string::npos, log_.find(tbs_strerror(1008))) << log_;
        EXPECT_EQ(std::string::npos, log_.find(kRestoreAdvice)) << log_;
        EXPECT_EQ(0, tarn_db_get_lr_scope_refusals(&src, &text)) << "a new record";
        EXPECT_NE(std::string::npos, text.find(refused)) << text;
        EXPECT_EQ("Failed", update()) << "the next update names it too\n" << log_;
        EXPECT_NE(std::string::npos, log_.find(refused)) << log_;
        EXPECT_FALSE(holds(dir + "/" + long_name));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// ---- the next change of a directory whose files are refused -------------------

struct NextChange {
    const char *name;
    size_t len; // the deepest directory's next name (0: the server removes it)
};

void PrintTo(const NextChange &c, std::ostream *os)
{
    *os << c.name;
}

const NextChange kNextChanges[] = {
    {"RenamedBack", kLen},
    {"RenamedToAThirdName", 190},
    {"Removed", 0},
};

class PathLimitNextChange : public PathLimitAttackTest, public ::testing::WithParamInterface<NextChange> {};

// The server renames the deepest directory so that its own path fits (1020
// bytes) and its files' do not (1028), then at once renames it back, to a
// third name, or removes it. The name it had meanwhile leaves the view with
// what is below it: no later update, a forced one included, serves a path
// past the limit, and none answers "Succeeded" while a file the server
// holds at a path that fits is missing.
TEST_P(PathLimitNextChange, TheNameOfTheRefusedFilesDirectoryLeavesTheView)
{
    const std::string parent = dir_path(kLevels - 1);
    const std::string away = dir_path(kLevels, {{kLevels, 205}});
    const std::string away_leaf = away.substr(away.rfind('/') + 1);
    ASSERT_EQ(1020u, away.size());
    move(dir_path(kLevels), away);
    EXPECT_EQ("Failed", update()) << log_;
    EXPECT_TRUE(holds(away)) << "its own path fits";
    EXPECT_EQ(std::vector<std::string>{}, files_held(away));
    // The user looks on: the directory's listing by the driver and by
    // GetChildren.
    (void)driver_names(away, "deep.cc");
    EXPECT_EQ(std::vector<std::string>{}, children(away));
    const NextChange &c = GetParam();
    const std::string next = c.len != 0 ? dir_path(kLevels, {{kLevels, c.len}}) : std::string();
    if (c.len != 0)
        move(away, next);
    else
        server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_remove_name(m, away)); });
    EXPECT_EQ("Succeeded", update_and_ask_again()) << log_;
    for (const char *flags : {"hijack-treatment=\"keep\"", "hijack-treatment=\"keep\" force=\"true\""}) {
        SCOPED_TRACE(flags);
        EXPECT_FALSE(holds(away)) << "the name it had while its files were refused";
        EXPECT_EQ(std::vector<std::string>{}, files_held(away));
        const std::vector<std::string> listed = driver_names(parent, away_leaf);
        EXPECT_FALSE(has(listed, away_leaf)) << "listed by the driver";
        EXPECT_FALSE(has(listed, away_leaf + " (looked up)")) << "found by the driver";
        EXPECT_FALSE(has(children(parent), away_leaf)) << "listed by GetChildren";
        if (c.len != 0) {
            expect_served(next, all_files());
        } else {
            EXPECT_FALSE(holds(dir_path(kLevels)));
        }
        EXPECT_EQ(std::string(), vns_check_invariants());
        EXPECT_EQ("Succeeded", update(flags)) << log_;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PathLimitNextChange, ::testing::ValuesIn(kNextChanges),
                         [](const ::testing::TestParamInfo<NextChange> &info) { return info.param.name; });

// Files refused for good (nobody shortens their path): a rename put them
// past the limit, and the update after it asked the rule whole (which
// refuses them again). The updates after those ask the unchanged rule from
// its number, not whole, and each answers "Failed" naming every one of
// them.
TEST_F(PathLimitAttackTest, AnUnchangedRuleWithRefusedNamesIsNotAskedWholeAgain)
{
    const std::string away = dir_path(kLevels, {{kLevels, 205}});
    move(dir_path(kLevels), away);
    EXPECT_EQ("Failed", update()) << log_;
    EXPECT_EQ("Failed", update()) << log_;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const long before = server().update_objects_sent();
        EXPECT_EQ("Failed", update()) << log_;
        EXPECT_EQ(0, server().update_objects_sent() - before) << "the unchanged rule was asked whole";
        // Named: a long path by its start.
        size_t named = 0;
        std::istringstream lines(log_);
        for (std::string line; std::getline(lines, line);)
            named += line.rfind("Error:", 0) == 0 && line.find("Refused \"" + away.substr(0, 150)) != std::string::npos;
        EXPECT_EQ(3u, named) << log_;
        EXPECT_EQ(std::vector<std::string>{}, files_held(away));
    }
}

// ---- another load rule -------------------------------------------------------

struct AwayCase {
    const char *name;
    size_t len; // the deepest directory's name while away
    // The user lists the rule's directories before the server moves it:
    // the listings take the rule's names to the default scope.
    bool listed = false;
};

void PrintTo(const AwayCase &c, std::ostream *os)
{
    *os << c.name;
}

const AwayCase kAway[] = {
    {"FilesPastTheLimit", 205},
    {"DirectoryPastTheLimit", 255},
    {"FilesPastTheLimitListedFirst", 205, true},
    {"DirectoryPastTheLimitListedFirst", 255, true},
};

class PathLimitAway : public PathLimitAttackTest, public ::testing::WithParamInterface<AwayCase> {};

// The server moves the deepest directory, while its names are refused,
// into the tree of another load rule where they fit. The rule it left is
// asked whole; the rule it enters knows only that the directory moved in.
// The same update asks that rule whole at once and serves every file there.
TEST_P(PathLimitAway, ARefusedDirectoryMovedIntoAnotherLoadRuleBringsItsFiles)
{
    ASSERT_NO_FATAL_FAILURE(add_dst_rule());
    ASSERT_EQ("Succeeded", update()) << log_;
    ASSERT_TRUE(holds(tag_ + "/dst/kept.c"));
    const std::string away = dir_path(kLevels, {{kLevels, GetParam().len}});
    move(dir_path(kLevels), away);
    EXPECT_EQ("Failed", update()) << log_;
    EXPECT_TRUE(holds(tag_ + "/dst/kept.c")) << "the other rule's names are not disturbed";
    if (GetParam().listed) {
        ASSERT_NO_FATAL_FAILURE(list_src_afresh());
    }
    const std::string moved = tag_ + "/dst/" + away.substr(away.rfind('/') + 1);
    move(away, moved);
    // The directory arrives alone in the other rule: the update notes it
    // as not yet complete and asks the rule whole at once.
    const std::string again = update();
    EXPECT_NE(std::string::npos, log_.find(moved + "\" came into")) << log_;
    EXPECT_EQ(std::string::npos, log_.find("load rules")) << "no advice on load rules\n" << log_;
    EXPECT_EQ(all_files(), files_held(moved)) << again << "\n" << log_;
    EXPECT_EQ("Succeeded", again) << log_;
    expect_served(moved, all_files());
    EXPECT_TRUE(holds(tag_ + "/dst/kept.c"));
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A directory the server makes below the deepest one is past the limit
// from the start: the view never holds it. The server then moves the
// deepest directory into the other rule, where it fits, and adds a file in
// it: the stream from that rule's number sends the file without its
// directory. The same update asks the rule whole and serves both.
TEST_F(PathLimitAttackTest, AFileBelowADirectoryNeverHeldMovedIntoAnotherRule)
{
    ASSERT_NO_FATAL_FAILURE(add_dst_rule());
    ASSERT_EQ("Succeeded", update()) << log_;
    const std::string deepest = dir_path(kLevels);
    const std::string sub(12, 's');
    server().edit_model([&](SimViewModel &m) {
        SimEntry d = SimViewModel::dir(sub, level_oid(1, 0x50), level_oid(2, 0x50));
        d.version = "/main/1";
        m.add_object(m.dir_of_path(deepest), d);
        m.dirs[d.obj.oid];
        m.add_object(d.obj.oid, SimViewModel::file("first.c", "", "", 11));
    });
    EXPECT_EQ("Failed", update()) << log_;
    ASSERT_FALSE(holds(deepest + "/" + sub));
    const std::string moved = tag_ + "/dst/" + level_name(kLevels, kLen);
    move(deepest, moved);
    server().edit_model([&](SimViewModel &m) {
        m.add_object(m.dir_of_path(moved + "/" + sub), SimViewModel::file("second.c", "", "", 12));
    });
    EXPECT_EQ("Succeeded", update()) << log_;
    EXPECT_TRUE(holds(moved + "/" + sub + "/first.c")) << log_;
    EXPECT_TRUE(holds(moved + "/" + sub + "/second.c")) << log_;
    EXPECT_EQ(all_files(), files_held(moved));
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// ---- a hijacked file among refused names ---------------------------------------

// The user hijacked deep.cc; the server renames the directory past the
// limit, removes deep.cc while it is there, then renames it back. deep.cc
// is gone from the server: the view must not serve it as a hijacked
// version of an element it no longer holds, and the user's file must not
// be lost (kept, as an unload keeps it, as a file of the user's own).
TEST_P(PathLimitAway, AHijackedFileTheServerRemovedWhileAwayIsNotLeftHijacked)
{
    const std::string home = dir_path(kLevels);
    ASSERT_NO_FATAL_FAILURE(hijack(home, "deep.cc"));
    ASSERT_TRUE(hijacked(home, "deep.cc"));
    const std::string away = dir_path(kLevels, {{kLevels, GetParam().len}});
    move(home, away);
    EXPECT_EQ("Failed", update()) << log_;
    server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_remove_name(m, away + "/deep.cc")); });
    EXPECT_NE("Succeeded", update()) << "other.c and gone.c are still past the limit\n" << log_;
    const std::string back = dir_path(kLevels, {{kLevels, 180}});
    move(away, back);
    EXPECT_EQ("Succeeded", update_and_ask_again()) << log_;
    EXPECT_EQ("Succeeded", update()) << log_;
    expect_served(back, {"gone.c", "other.c"});
    const std::string what = seen(back, "deep.cc");
    EXPECT_FALSE(holds(back + "/deep.cc")) << what;
    EXPECT_FALSE(hijacked(back, "deep.cc")) << "a hijack of a name the server removed\n" << what << "\n" << log_;
    EXPECT_EQ(std::string::npos, what.find("is-hijacked true")) << what;
    EXPECT_EQ(std::string(), vns_check_invariants());
    // The server makes a new deep.cc there: nothing of the old one hides it.
    server().edit_model([&](SimViewModel &m) {
        m.add_object(m.dir_of_path(back), SimViewModel::file("deep.cc", "", "", 55));
    });
    EXPECT_EQ("Succeeded", update()) << log_;
    EXPECT_EQ(std::string::npos, log_.find("HijackedPreserved")) << log_;
    EXPECT_TRUE(holds(back + "/deep.cc"));
    EXPECT_FALSE(hijacked(back, "deep.cc")) << seen(back, "deep.cc");
}

// With hijacked files renamed by the update, the user's deep.cc is set
// aside when its name leaves the view, and deep.cc comes back as the
// server's, no longer hijacked, once it fits.
TEST_P(PathLimitAway, AHijackedFileRenamedAsideGivesWayToTheReturningName)
{
    const std::string home = dir_path(kLevels);
    ASSERT_NO_FATAL_FAILURE(hijack(home, "deep.cc"));
    const std::string away = dir_path(kLevels, {{kLevels, GetParam().len}});
    move(home, away);
    EXPECT_EQ("Failed", update("hijack-treatment=\"rename\"")) << log_;
    EXPECT_EQ("Failed", update("hijack-treatment=\"rename\"")) << log_;
    const std::string back = dir_path(kLevels, {{kLevels, 180}});
    move(away, back);
    EXPECT_EQ("Succeeded", update_and_ask_again("hijack-treatment=\"rename\"")) << log_;
    EXPECT_EQ("Succeeded", update("hijack-treatment=\"rename\"")) << log_;
    expect_served(back, all_files());
    EXPECT_FALSE(hijacked(back, "deep.cc")) << seen(back, "deep.cc");
    EXPECT_EQ(std::string(), vns_check_invariants());
}

INSTANTIATE_TEST_SUITE_P(Table, PathLimitAway, ::testing::ValuesIn(kAway),
                         [](const ::testing::TestParamInfo<AwayCase> &info) { return info.param.name; });

// ---- forced updates and a removed load rule --------------------------------

// A forced update while names are refused refuses them again; once they
// fit, a forced update serves them all.
TEST_F(PathLimitAttackTest, AForcedUpdateAfterRefusals)
{
    const std::string away = dir_path(kLevels, {{kLevels, 205}});
    move(dir_path(kLevels), away);
    EXPECT_EQ("Failed", update()) << log_;
    EXPECT_EQ("Failed", update("hijack-treatment=\"keep\" force=\"true\"")) << log_;
    EXPECT_EQ(std::vector<std::string>{}, files_held(away));
    const std::string back = dir_path(kLevels, {{kLevels, 180}});
    move(away, back);
    EXPECT_EQ("Succeeded", update_and_ask_again("hijack-treatment=\"keep\" force=\"true\"")) << log_;
    expect_served(back, all_files());
    EXPECT_EQ("Succeeded", update()) << log_;
    expect_served(back, all_files());
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// The load rule whose names were refused is removed from the configuration
// while its scope waits to be asked whole: the next update takes its names
// out and refuses nothing, and the other rule's names stay.
TEST_F(PathLimitAttackTest, ALoadRuleRemovedWhileItsNamesAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(add_dst_rule());
    ASSERT_EQ("Succeeded", update()) << log_;
    const std::string away = dir_path(kLevels, {{kLevels, 205}});
    move(dir_path(kLevels), away);
    EXPECT_EQ("Failed", update()) << log_;
    {
        TNAgent_ConfigSpec cache(storage());
        ASSERT_EQ(0, cache.delete_load_rules({tag_ + "/src"}, true, false));
    }
    EXPECT_EQ("Succeeded", update()) << log_;
    EXPECT_EQ(std::string::npos, log_.find("\nError:")) << log_;
    EXPECT_FALSE(holds(dir_path(1))) << "the removed rule's names leave the view";
    EXPECT_TRUE(holds(tag_ + "/dst/kept.c"));
    EXPECT_EQ("Succeeded", update()) << log_;
    EXPECT_EQ(std::string(), vns_check_invariants());
}

} // namespace
