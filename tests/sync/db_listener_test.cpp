// The view-database listener driven slot by slot on a served view: a first
// load of a load-rule scope and a later update (changes, additions,
// unloads) against the stored entries and the VNS invariants; hijacked
// files under each treatment with their log lines; a directory held by two
// load rules; refusals; the stop request; the generation number stored only
// once the whole reply succeeded.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "ns/ns_rpc.h"
#include "odfs/remote_client/rclient_codes.h"
#include "odfs/remote_client/view_update.h"
#include "odfs/remote_client/rclient_parse_exception.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Log_Update.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_db_listener.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "sync_served_view.h"
#include "tnadb/vns_checker.h"
#include "vns_lines.h"

namespace {

using clientops_test::ClientOpsTest;
using clientops_test::fixture_vobs;

// Oids of the fixture's model (kind 3 versions, 4 elements), and of objects
// the tests add (numbers from 0x40 on).
tbs_oid_t model_oid(unsigned kind, unsigned vob, unsigned n)
{
    char text[64];
    std::snprintf(text, sizeof text, "%08x.%08x.%04x.0b:0c:0d:0e:0f:%02x", 0xc11e0000u + kind, vob, n & 0xffff,
                  n & 0xff);
    tbs_oid_t oid;
    EXPECT_EQ(0, tbs_str_to_oid(text, &oid)) << text;
    return oid;
}

tbs_oid_t oid_of(const std::string &text)
{
    tbs_oid_t oid = TBS_OID_NULL;
    EXPECT_EQ(0, tbs_str_to_oid(text.c_str(), &oid)) << text;
    return oid;
}

tbs_uuid_t uuid_of(const std::string &text)
{
    tbs_uuid_t uuid = TBS_UUID_NULL;
    EXPECT_EQ(0, tbs_str_to_uuid(text.c_str(), &uuid)) << text;
    return uuid;
}

std::string oid_str(const tbs_oid_t &oid)
{
    return TNAgent_Util::oid_text(oid);
}

std::string row(int r, ...)
{
    va_list ap;
    va_start(ap, r);
    std::string text = TNAgent_Util::vformat(_tna_lib_lib_msg_table_adr(), r, ap);
    va_end(ap);
    return text;
}

// One object of the stream: its two records.
struct Obj {
    tbs_oid_t parent;
    std::string path;
    tarn_vstat_t object;
    tarn_vstat_t element;
};

tarn_vstat_t vstat(vob_mtype_t mtype, uint32_t type, const tbs_oid_t &obj, const tbs_oid_t &elem, int64_t size = 0)
{
    tarn_vstat_t v;
    std::memset(&v, 0, sizeof v);
    v.vstat.mtype = mtype;
    v.vstat.obj_oid = obj;
    v.vstat.elem_oid = elem;
    v.vstat.fstat.type = type;
    v.vstat.fstat.mode = type == 2 ? 0755 : 0644;
    v.vstat.fstat.nlink = 1;
    v.vstat.fstat.size = size;
    v.vstat.fstat.mtime.tv_sec = 1700000000;
    return v;
}

Obj dir(const tbs_oid_t &parent, const std::string &path, const tbs_oid_t &ver, const tbs_oid_t &elem)
{
    return {parent, path, vstat(3, 2, ver, elem), vstat(2, 2, elem, elem)};
}

Obj file(const tbs_oid_t &parent, const std::string &path, const tbs_oid_t &ver, const tbs_oid_t &elem,
         int64_t size = 10)
{
    return {parent, path, vstat(6, 1, ver, elem, size), vstat(5, 1, elem, elem, size)};
}

Obj symlink(const tbs_oid_t &parent, const std::string &path, const tbs_oid_t &oid, const char *target)
{
    Obj o{parent, path, vstat(7, 5, oid, oid), vstat(7, 5, oid, oid)};
    std::snprintf(o.object.text, sizeof o.object.text, "%s", target);
    std::snprintf(o.element.text, sizeof o.element.text, "%s", target);
    return o;
}

std::vector<std::string> read_lines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The lines a log gained since it had skip of them.
std::vector<std::string> new_lines(const std::string &path, size_t skip)
{
    std::vector<std::string> lines = read_lines(path);
    lines.erase(lines.begin(), lines.begin() + std::min(skip, lines.size()));
    return lines;
}

// The log's action line as the log writes it.
std::string action(const char *label, const std::string &values)
{
    char text[1200];
    std::snprintf(text, sizeof text, "%-*s %s", TNA_UPDATE_LOG_KEY_WIDTH, label, values.c_str());
    return text;
}

class DbListenerTest : public ClientOpsTest {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        clientops_test::Reply r = make_view();
        ASSERT_EQ(0, r.status()) << last_response();
        ASSERT_EQ(0, mount_vobs());
        // Only the load rules a test adds.
        TNAgent_ConfigSpec cache(storage());
        std::vector<tarn_scope_t> scopes;
        ASSERT_EQ(0, cache.get_cached_load_scopes(scopes));
        ASSERT_EQ(0, cache.delete_load_scopes(scopes, false));

        const clientops_test::FixtureVob &a = fixture_vobs()[0];
        alpha_ = uuid_of(a.replica);
        family_ = oid_of(a.family);
        root_ = oid_of(a.root);
        root_elem_ = oid_of(a.root_elem);
        src_ = model_oid(3, 1, 2);
        src_elem_ = model_oid(4, 1, 2);
    }

    // The stored load-rule scope of that name, added when missing.
    tarn_scope_t rule(const std::string &name)
    {
        tarn_scope_t scope;
        std::memset(&scope, 0, sizeof scope);
        if (tarn_db_get_scope_by_name(name.c_str(), &scope) != 0) {
            TNAgent_ConfigSpec cache(storage());
            EXPECT_EQ(0, cache.add_load_rules({name}));
            EXPECT_EQ(0, tarn_db_get_scope_by_name(name.c_str(), &scope));
        }
        // As the server sends it: the parent element of the rule's top
        // directory.
        scope.root_oid = root_elem_;
        return scope;
    }

    tarn_scope_t default_scope()
    {
        tarn_scope_t scope;
        std::memset(&scope, 0, sizeof scope);
        scope.scope_oid = TNAgent_View_db::default_scope_oid();
        scope.root_oid = family_;
        return scope;
    }

    void update(TNAgent_View_db_listener &l, const Obj &o, const std::string &prev = "",
                const std::string &curr = "/main/1")
    {
        EXPECT_TRUE(l.update_object(alpha_, o.parent, o.path, prev, curr, o.object, o.element)) << o.path;
    }

    // The default scope's bracket with alpha's root directory in it.
    void default_scope_with_root(TNAgent_View_db_listener &l)
    {
        ASSERT_TRUE(l.begin_scope(default_scope()));
        ASSERT_TRUE(l.begin_vob(alpha_, family_));
        update(l, dir(family_, "/alpha", root_, root_elem_));
        ASSERT_TRUE(l.end_vob());
        ASSERT_TRUE(l.end_scope());
    }

    // The stored names below /src ("/src..." lines of alpha).
    std::vector<std::string> src_lines()
    {
        std::vector<std::string> out;
        for (const std::string &line : sync_test::vns_lines(alpha_))
            if (line.compare(0, 4, "/src") == 0)
                out.push_back(line.substr(0, line.find("|type=")));
        return out;
    }

    std::string line_of(const std::string &path, int mtype, const tbs_oid_t &obj, const tbs_oid_t &elem)
    {
        return path + "|mtype=" + std::to_string(mtype) + "|oid=" + oid_str(obj) + "|elem=" + oid_str(elem);
    }

    uint32_t view_gn()
    {
        uint32_t gn = 0;
        EXPECT_EQ(0, TNAgent_View_db::get_view_gn(&gn));
        return gn;
    }

    // The view handle of a stored directory (for the hijack calls).
    view_fhandle_t dir_handle(const std::string &path)
    {
        TNAgent_Metadata m(path, path, false);
        EXPECT_EQ(0, m.run()) << path << ": " << m.get_error_text();
        return m.get_obj_handle();
    }

    uint32_t src_ver_dbid()
    {
        uint32_t elem = 0, ver = 0;
        std::string err;
        EXPECT_EQ(0, TNAgent_Metadata::lookup_parent_dir(alpha_, src_elem_, "/alpha/src", &elem, &ver, err)) << err;
        return ver;
    }

    // A first load of "/alpha/src" at gn 5 with main.c, util.h and a link.
    void first_load(TNAgent_Log_Update *log)
    {
        const tarn_scope_t src_rule = rule("/alpha/src");
        TNAgent_View_db_listener l(log, 0);
        ASSERT_TRUE(l.prepare_operation());
        ASSERT_TRUE(l.begin_operation(5));
        default_scope_with_root(l);
        ASSERT_TRUE(l.begin_scope(src_rule));
        update(l, dir(root_elem_, "/alpha/src", src_, src_elem_));
        update(l, file(src_elem_, "/alpha/src/main.c", model_oid(3, 1, 5), model_oid(4, 1, 5)));
        update(l, file(src_elem_, "/alpha/src/util.h", model_oid(3, 1, 6), model_oid(4, 1, 6)));
        update(l, symlink(src_elem_, "/alpha/src/lnk", model_oid(3, 1, 0x40), "main.c"), "", "/main/2");
        ASSERT_TRUE(l.end_scope());
        ASSERT_TRUE(l.end_operation());
        EXPECT_EQ(5u, l.get_new_gn());
        ASSERT_TRUE(l.commit_operation());
        EXPECT_EQ(0, l.get_status()) << l.get_message();
        EXPECT_EQ("", l.get_message());
    }

    tbs_uuid_t alpha_;
    tbs_oid_t family_, root_, root_elem_, src_, src_elem_;
};

// A scope never loaded is loaded (root directory, names, link); a later
// stream changes one version, adds a name and unloads another. Each time
// the stored names, the scope's state, the view's number and the log follow,
// and the VNS tables stay sound.
TEST_F(DbListenerTest, FirstLoadThenUpdate)
{
    TNAgent_Log_Update log(storage());
    first_load(&log);
    if (HasFatalFailure())
        return;
    const tbs_oid_t main_c = model_oid(3, 1, 5), main_e = model_oid(4, 1, 5);
    EXPECT_EQ(sorted({
                  line_of("/src", 3, src_, src_elem_),
                  line_of("/src/lnk", 7, model_oid(3, 1, 0x40), model_oid(3, 1, 0x40)),
                  line_of("/src/main.c", 6, main_c, main_e),
                  line_of("/src/util.h", 6, model_oid(3, 1, 6), model_oid(4, 1, 6)),
              }),
              src_lines());
    // The rule's top directory went under alpha's root, which stays.
    const std::vector<std::string> all = sync_test::vns_lines(alpha_);
    const std::string root_line = "/|root|oid=" + oid_str(root_) + "|elem=" + oid_str(root_elem_);
    EXPECT_NE(all.end(), std::find(all.begin(), all.end(), root_line)) << ::testing::PrintToString(all);
    EXPECT_EQ(5u, view_gn());
    EXPECT_EQ("", vns_check_invariants());
    tarn_scope_t stored;
    ASSERT_EQ(0, tarn_db_get_scope_by_name("/alpha/src", &stored));
    EXPECT_EQ(5u, stored.gn);
    std::vector<tarn_scope_t> removed;
    ASSERT_EQ(0, TNAgent_View_db::get_scopes(3, removed));
    EXPECT_TRUE(removed.empty());

    // The update: main.c changes, new.c appears, util.h goes.
    const tbs_oid_t main_v2 = model_oid(3, 1, 0x41);
    const tbs_oid_t new_c = model_oid(3, 1, 0x42), new_e = model_oid(4, 1, 0x42);
    {
        TNAgent_View_db_listener l(&log, 0);
        ASSERT_TRUE(l.prepare_operation());
        ASSERT_TRUE(l.begin_operation(7));
        EXPECT_EQ(5u, l.get_old_gn());
        ASSERT_TRUE(l.begin_scope(rule("/alpha/src")));
        EXPECT_TRUE(l.unload_object(alpha_, src_elem_, "/alpha/src/util.h", model_oid(3, 1, 6)));
        update(l, file(src_elem_, "/alpha/src/main.c", main_v2, main_e, 99), "/main/1", "/main/2");
        update(l, file(src_elem_, "/alpha/src/new.c", new_c, new_e), "", "/main/br 1/1");
        ASSERT_TRUE(l.end_scope());
        ASSERT_TRUE(l.end_operation());
        // Not yet recorded: the reply's final status is still to come.
        EXPECT_EQ(5u, view_gn());
        ASSERT_TRUE(l.commit_operation());
        EXPECT_EQ(0, l.get_status()) << l.get_message();
        EXPECT_TRUE(l.gn_stored());
    }
    EXPECT_EQ(sorted({
                  line_of("/src", 3, src_, src_elem_),
                  line_of("/src/lnk", 7, model_oid(3, 1, 0x40), model_oid(3, 1, 0x40)),
                  line_of("/src/main.c", 6, main_v2, main_e),
                  line_of("/src/new.c", 6, new_c, new_e),
              }),
              src_lines());
    EXPECT_EQ(7u, view_gn());
    ASSERT_EQ(0, tarn_db_get_scope_by_name("/alpha/src", &stored));
    EXPECT_EQ(7u, stored.gn);
    EXPECT_EQ("", vns_check_invariants());

    const std::vector<std::string> lines = read_lines(log.get_log_path());
    const std::vector<std::string> want = {
        action("New:", "/alpha /main/1 "),
        action("New:", "/alpha/src /main/1 "),
        action("New:", "/alpha/src/main.c /main/1 "),
        action("New:", "/alpha/src/util.h /main/1 "),
        action("New:", "/alpha/src/lnk /main/2 SYMLINK"),
        action("UnloadDeleted:", "/alpha/src/util.h"),
        action("Updated:", "/alpha/src/main.c /main/1 /main/2 "),
        action("New:", "/alpha/src/new.c \"/main/br 1/1\" "),
    };
    EXPECT_EQ(want, lines);
}

// Hijacked files under an updated or unloaded name, by treatment: what
// happens to the hijacked file and the log line that tells the user. An
// overwrite or rename update also sweeps the hijacked files it did not meet.
TEST_F(DbListenerTest, HijackedFilesByTreatment)
{
    first_load(nullptr);
    if (HasFatalFailure())
        return;
    const uint32_t src_ver = src_ver_dbid();
    const view_fhandle_t src_fh = dir_handle("/alpha/src");
    if (HasFailure())
        return;
    view_vstat_t hijack_attrs;
    std::memset(&hijack_attrs, 0, sizeof hijack_attrs);
    hijack_attrs.fstat.type = 1;
    hijack_attrs.obj_oid = model_oid(3, 1, 0x90);
    hijack_attrs.elem_oid = model_oid(4, 1, 0x90);
    auto hijack = [&](const char *name) {
        view_fhandle_t fh = src_fh;
        ASSERT_EQ(0, ns_hijack_by_fh(&fh, name, &hijack_attrs)) << name;
        ASSERT_EQ(0, ns_lookup_hijack(&alpha_, src_ver, name)) << name;
    };

    const struct Case {
        int treatment;
        bool unload;
        const char *label;
        bool hijack_stays;
        bool renamed;
    } cases[] = {
        {0, false, "HijackedPreserved:", true, false},
        {0, true, "UnloadPreserved:", false, false},
        {1, false, "HijackedDeleted:", false, false},
        {1, true, "UnloadDeleted:", false, false},
        {2, false, "HijackedRenamed:", false, true},
        {2, true, "UnloadRenamed:", false, true},
    };
    // One log for the whole test (logs made within a second share a file).
    TNAgent_Log_Update log(storage());
    uint32_t gn = 10;
    unsigned n = 0x50;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.label) + (c.unload ? " unload" : " update"));
        // A loaded name of its own, hijacked.
        const std::string name = "h" + std::to_string(n);
        const std::string path = "/alpha/src/" + name;
        const tbs_oid_t e = model_oid(4, 1, n);
        {
            TNAgent_View_db_listener l(nullptr, 0);
            ASSERT_TRUE(l.begin_operation(gn++));
            ASSERT_TRUE(l.begin_scope(rule("/alpha/src")));
            update(l, file(src_elem_, path, model_oid(3, 1, n), e));
            ASSERT_TRUE(l.end_scope());
            ASSERT_TRUE(l.end_operation());
            ASSERT_TRUE(l.commit_operation());
        }
        hijack(name.c_str());
        if (HasFatalFailure())
            return;

        const size_t skip = read_lines(log.get_log_path()).size();
        TNAgent_View_db_listener l(&log, c.treatment);
        ASSERT_TRUE(l.begin_operation(gn++));
        ASSERT_TRUE(l.begin_scope(rule("/alpha/src")));
        if (c.unload)
            EXPECT_TRUE(l.unload_object(alpha_, src_elem_, path, model_oid(3, 1, n)));
        else
            update(l, file(src_elem_, path, model_oid(3, 1, n + 1), e), "/main/1", "/main/2");
        ASSERT_TRUE(l.end_scope());
        ASSERT_TRUE(l.end_operation());
        ASSERT_TRUE(l.commit_operation());
        EXPECT_EQ(0, l.get_status()) << l.get_message();
        EXPECT_EQ(c.hijack_stays ? 0 : 1002, ns_lookup_hijack(&alpha_, src_ver, name.c_str()));

        const std::vector<std::string> lines = new_lines(log.get_log_path(), skip);
        ASSERT_EQ(1u, lines.size()) << ::testing::PrintToString(lines);
        std::string values = path;
        if (!c.unload)
            values += " /main/1 /main/2";
        const std::string want = action(c.label, values);
        EXPECT_EQ(0u, lines[0].find(want)) << lines[0];
        const std::string rest = lines[0].substr(want.size());
        if (c.renamed) {
            EXPECT_TRUE(rest.size() > 1 && rest[0] == ' ') << "new name expected: " << lines[0];
        } else {
            EXPECT_EQ(c.unload ? "" : " ", rest) << lines[0];
        }
        // Out of the way of the next case's sweep.
        if (c.hijack_stays) {
            EXPECT_EQ(0, ns_remove_hijack(&alpha_, src_ver, name.c_str()));
        }
        n += 2;
    }
    EXPECT_EQ("", vns_check_invariants());

    // A hijacked file the stream never named: kept by keep, swept by
    // overwrite with the short line.
    hijack("util.h");
    if (HasFatalFailure())
        return;
    for (int treatment : {0, 1}) {
        const size_t skip = read_lines(log.get_log_path()).size();
        TNAgent_View_db_listener l(&log, treatment);
        ASSERT_TRUE(l.begin_operation(gn++));
        ASSERT_TRUE(l.end_operation());
        ASSERT_TRUE(l.commit_operation()) << l.get_message();
        EXPECT_EQ(treatment == 0 ? 0 : 1002, ns_lookup_hijack(&alpha_, src_ver, "util.h"));
        const std::vector<std::string> lines = new_lines(log.get_log_path(), skip);
        if (treatment == 0) {
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        } else {
            ASSERT_EQ(1u, lines.size()) << ::testing::PrintToString(lines);
            EXPECT_EQ(0u, lines[0].find(action("HijackedDeleted:", ""))) << lines[0];
            EXPECT_NE(std::string::npos, lines[0].find("src/util.h")) << lines[0];
        }
    }
}

// A directory selected by two load rules: the second rule's load names the
// conflict in the message (once the scopes have ended, both still hold it)
// and the update goes on with status 0.
TEST_F(DbListenerTest, DirectoryInTwoScopes)
{
    first_load(nullptr);
    if (HasFatalFailure())
        return;
    const tarn_scope_t other = rule("/alpha/src2");
    TNAgent_View_db_listener l(nullptr, 0);
    ASSERT_TRUE(l.begin_operation(8));
    ASSERT_TRUE(l.begin_scope(other));
    // The same directory version under a second name in the root.
    update(l, dir(root_elem_, "/alpha/src2", src_, src_elem_));
    ASSERT_TRUE(l.end_scope());
    ASSERT_TRUE(l.end_operation());
    EXPECT_EQ(0, l.get_status());
    EXPECT_TRUE(l.commit_operation());
    EXPECT_EQ(row(61, "/alpha/src2", "/alpha/src", "/alpha/src2"), l.get_message());
    EXPECT_EQ(8u, view_gn());
    EXPECT_EQ("", vns_check_invariants());
}

// The server moves a directory from one load rule's tree into another's:
// one stream unloads it from the first rule and sends it in the second,
// in either order (the parameter: the unload first). The configuration
// selects it once: no advice, and the view holds it at its new name alone.
class DbListenerMoveTest : public DbListenerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DbListenerMoveTest, ADirectoryTheServerMovesBetweenRulesIsNoConflict)
{
    first_load(nullptr);
    if (HasFatalFailure())
        return;
    const tbs_oid_t sub = model_oid(3, 1, 0x70), sub_elem = model_oid(4, 1, 0x70);
    const tbs_oid_t dst = model_oid(3, 1, 0x71), dst_elem = model_oid(4, 1, 0x71);
    const tbs_oid_t in = model_oid(3, 1, 0x72), in_elem = model_oid(4, 1, 0x72);
    {
        // /alpha/src/sub holds in.c; the second rule's /alpha/dst is empty.
        TNAgent_View_db_listener l(nullptr, 0);
        ASSERT_TRUE(l.prepare_operation());
        ASSERT_TRUE(l.begin_operation(7));
        ASSERT_TRUE(l.begin_scope(rule("/alpha/src")));
        update(l, dir(src_elem_, "/alpha/src/sub", sub, sub_elem));
        update(l, file(sub_elem, "/alpha/src/sub/in.c", in, in_elem));
        ASSERT_TRUE(l.end_scope());
        ASSERT_TRUE(l.begin_scope(rule("/alpha/dst")));
        update(l, dir(root_elem_, "/alpha/dst", dst, dst_elem));
        ASSERT_TRUE(l.end_scope());
        ASSERT_TRUE(l.end_operation());
        ASSERT_TRUE(l.commit_operation());
        ASSERT_EQ("", l.get_message());
    }
    TNAgent_View_db_listener l(nullptr, 0);
    ASSERT_TRUE(l.prepare_operation());
    ASSERT_TRUE(l.begin_operation(8));
    const auto unload = [&] {
        ASSERT_TRUE(l.begin_scope(rule("/alpha/src")));
        EXPECT_TRUE(l.unload_object(alpha_, src_elem_, "/alpha/src/sub", sub));
        ASSERT_TRUE(l.end_scope());
    };
    if (GetParam())
        unload();
    ASSERT_TRUE(l.begin_scope(rule("/alpha/dst")));
    update(l, dir(dst_elem, "/alpha/dst/sub", sub, sub_elem));
    ASSERT_TRUE(l.end_scope());
    if (!GetParam())
        unload();
    ASSERT_TRUE(l.end_operation());
    EXPECT_TRUE(l.commit_operation());
    EXPECT_EQ(0, l.get_status());
    EXPECT_EQ("", l.get_message());
    EXPECT_EQ(8u, view_gn());
    std::vector<std::string> lines;
    for (const std::string &line : sync_test::vns_lines(alpha_))
        lines.push_back(line.substr(0, line.find("|type=")));
    const auto held = [&](const std::string &line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(held(line_of("/dst/sub/in.c", 6, in, in_elem))) << ::testing::PrintToString(lines);
    EXPECT_FALSE(held(line_of("/src/sub", 3, sub, sub_elem))) << ::testing::PrintToString(lines);
    EXPECT_EQ("", vns_check_invariants());
}

INSTANTIATE_TEST_SUITE_P(Order, DbListenerMoveTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "UnloadFirst" : "UnloadLast";
                         });

// A directory the default scope holds (a lookup outside every load rule
// brought it, as /alpha/lib here) that the server then moves below a load
// rule: the rule's update stores it at its new name while the default
// scope still holds the old one. The default scope is no load rule: there
// is nothing to change in the configuration and no advice to give.
TEST_F(DbListenerTest, ADirectoryOfTheDefaultScopeMovedIntoARuleIsNoConflict)
{
    const tbs_oid_t lib = model_oid(3, 1, 0x50);
    const tbs_oid_t lib_elem = model_oid(4, 1, 0x50);
    {
        TNAgent_View_db_listener l(nullptr, 0);
        ASSERT_TRUE(l.prepare_operation());
        ASSERT_TRUE(l.begin_operation(5));
        ASSERT_TRUE(l.begin_scope(default_scope()));
        ASSERT_TRUE(l.begin_vob(alpha_, family_));
        update(l, dir(family_, "/alpha", root_, root_elem_));
        update(l, dir(root_elem_, "/alpha/lib", lib, lib_elem));
        ASSERT_TRUE(l.end_vob());
        ASSERT_TRUE(l.end_scope());
        ASSERT_TRUE(l.end_operation());
        ASSERT_TRUE(l.commit_operation());
        ASSERT_EQ(0, l.get_status()) << l.get_message();
    }
    TNAgent_View_db_listener l(nullptr, 0);
    ASSERT_TRUE(l.prepare_operation());
    ASSERT_TRUE(l.begin_operation(6));
    ASSERT_TRUE(l.begin_scope(rule("/alpha/src")));
    update(l, dir(root_elem_, "/alpha/src", src_, src_elem_));
    update(l, dir(src_elem_, "/alpha/src/lib", lib, lib_elem));
    ASSERT_TRUE(l.end_scope());
    ASSERT_TRUE(l.end_operation());
    EXPECT_TRUE(l.commit_operation());
    EXPECT_EQ(0, l.get_status());
    EXPECT_EQ("", l.get_message());
    EXPECT_EQ(6u, view_gn());
}

// Records the listener refuses: a leaf that names no entry, an unknown
// scope, a parent the database lacks. Nothing is stored for them, the
// status tells, and the generation number is not advanced by a failed
// stream.
TEST_F(DbListenerTest, RefusedRecords)
{
    first_load(nullptr);
    if (HasFatalFailure())
        return;
    const std::vector<std::string> before = src_lines();
    const struct {
        std::string path;
        int row;
    } bad_leaves[] = {{"/alpha/src/.", 39}, {"/alpha/src/..", 39}, {"", 39}, {"/alpha/src/x/", -1}};
    for (const auto &c : bad_leaves) {
        SCOPED_TRACE(c.path);
        TNAgent_View_db_listener l(nullptr, 0);
        ASSERT_TRUE(l.begin_operation(9));
        ASSERT_TRUE(l.begin_scope(rule("/alpha/src")));
        update(l, file(src_elem_, c.path, model_oid(3, 1, 0x60), model_oid(4, 1, 0x60)));
        if (c.row >= 0) {
            EXPECT_TRUE(l.unload_object(alpha_, src_elem_, c.path, model_oid(3, 1, 5)));
        }
        ASSERT_TRUE(l.end_scope());
        ASSERT_TRUE(l.end_operation());
        if (c.row < 0) {
            // A trailing slash still names "x".
            EXPECT_EQ(0, l.get_status()) << l.get_message();
            continue;
        }
        EXPECT_EQ(TNA_E_FAILED, l.get_status());
        EXPECT_EQ(row(39, c.path.c_str()) + row(39, c.path.c_str()), l.get_message());
        EXPECT_FALSE(l.commit_operation());
        EXPECT_EQ(5u, view_gn());
    }
    std::vector<std::string> want = before;
    want.push_back(line_of("/src/x", 6, model_oid(3, 1, 0x60), model_oid(4, 1, 0x60)));
    std::sort(want.begin(), want.end());
    std::vector<std::string> got = src_lines();
    EXPECT_EQ(want, got);

    // An unknown scope stops delivery at once.
    {
        TNAgent_View_db_listener l(nullptr, 0);
        ASSERT_TRUE(l.begin_operation(9));
        tarn_scope_t ghost = rule("/alpha/src");
        ghost.scope_oid.time_low ^= 0x5a5a5a5a;
        EXPECT_FALSE(l.begin_scope(ghost));
        EXPECT_EQ(TNA_E_NOT_FOUND, l.get_status());
        EXPECT_EQ(row(51, oid_str(ghost.scope_oid).c_str()), l.get_message());
    }
    // A parent the database does not hold: the object is skipped, the
    // stream goes on, and the stream cannot be committed.
    {
        TNAgent_View_db_listener l(nullptr, 0);
        ASSERT_TRUE(l.begin_operation(9));
        ASSERT_TRUE(l.begin_scope(rule("/alpha/src")));
        update(l, file(model_oid(4, 1, 0x70), "/alpha/src/nowhere/f", model_oid(3, 1, 0x71), model_oid(4, 1, 0x71)));
        EXPECT_EQ(TNA_E_MISSING, l.get_status());
        update(l, file(src_elem_, "/alpha/src/after", model_oid(3, 1, 0x72), model_oid(4, 1, 0x72)));
        EXPECT_EQ(TNA_E_MISSING, l.get_status()) << "an earlier failure is kept";
        ASSERT_TRUE(l.end_scope());
        ASSERT_TRUE(l.end_operation());
        EXPECT_FALSE(l.commit_operation());
        EXPECT_EQ(5u, view_gn());
    }
    EXPECT_EQ("", vns_check_invariants());
}

// A stream cut after its end but before the final status leaves the old
// number (commit is never called); a commit without the end refuses.
TEST_F(DbListenerTest, GenerationNumberOnlyAfterTheWholeReply)
{
    first_load(nullptr);
    if (HasFatalFailure())
        return;
    {
        TNAgent_View_db_listener l(nullptr, 0);
        ASSERT_TRUE(l.begin_operation(12));
        ASSERT_TRUE(l.begin_scope(rule("/alpha/src")));
        update(l, file(src_elem_, "/alpha/src/late.c", model_oid(3, 1, 0x80), model_oid(4, 1, 0x80)));
        ASSERT_TRUE(l.end_scope());
        ASSERT_TRUE(l.end_operation());
        // The reply's Status failed: the owner does not commit.
    }
    EXPECT_EQ(5u, view_gn());
    {
        TNAgent_View_db_listener l(nullptr, 0);
        ASSERT_TRUE(l.begin_operation(13));
        ASSERT_TRUE(l.begin_scope(rule("/alpha/src")));
        ASSERT_TRUE(l.end_scope());
        // Cut before "SyncFetchEnd".
        EXPECT_FALSE(l.commit_operation());
        EXPECT_NE(0, l.get_status());
        EXPECT_FALSE(l.gn_stored());
    }
    EXPECT_EQ(5u, view_gn());
    EXPECT_EQ("", vns_check_invariants());
}

// A removed load rule whose directory is gone is dropped anyway (no
// invalidation), so the update after it does not fail; a removed rule that
// still resolves is dropped with its root invalidated in the driver.
TEST_F(DbListenerTest, DroppedLoadRules)
{
    first_load(nullptr);
    if (HasFatalFailure())
        return;
    TNAgent_ConfigSpec cache(storage());
    rule("/alpha/no-such-dir");
    ASSERT_EQ(0, cache.delete_load_rules({"/alpha/no-such-dir", "/alpha/src"}, true, false));
    std::vector<tarn_scope_t> removed;
    ASSERT_EQ(0, TNAgent_View_db::get_scopes(3, removed));
    ASSERT_EQ(2u, removed.size());
    // The resolutions' own reads (and the driver flushes they queue) done
    // first, so that the count below sees only the scopes' removal.
    for (const char *path : {"/alpha/no-such-dir", "/alpha/src"}) {
        TNAgent_Metadata m(path, path, false);
        m.run();
    }
    sync_test::settle_pool();
    const int before = lyra().invalidations(TNA_INVAL_OBJ);

    TNAgent_View_db_listener l(nullptr, 0);
    ASSERT_TRUE(l.prepare_operation()) << l.get_status() << " " << l.get_message();
    ASSERT_TRUE(l.begin_operation(14));
    ASSERT_TRUE(l.end_operation());
    EXPECT_TRUE(l.commit_operation());
    EXPECT_EQ(0, l.get_status()) << l.get_message();
    removed.clear();
    ASSERT_EQ(0, TNAgent_View_db::get_scopes(3, removed));
    EXPECT_TRUE(removed.empty());
    std::vector<tarn_scope_t> left;
    ASSERT_EQ(0, TNAgent_View_db::get_scopes(1, left));
    EXPECT_TRUE(left.empty());
    sync_test::settle_pool();
    // Only the rule that still resolved had its root dropped from the driver.
    EXPECT_EQ(before + 1, lyra().invalidations(TNA_INVAL_OBJ));
    EXPECT_EQ(14u, view_gn());
    EXPECT_EQ("", vns_check_invariants());
}

// Lines without their generation numbers (the model and the database count
// them differently), only those that begin with below.
std::vector<std::string> without_gn(const std::vector<std::string> &lines, const std::string &below = "")
{
    std::vector<std::string> out;
    for (std::string line : lines) {
        if (line.compare(0, below.size(), below) != 0)
            continue;
        const size_t gn = line.find("|gn=");
        if (gn != std::string::npos)
            line.erase(gn, line.find('|', gn + 1) - gn);
        out.push_back(line);
    }
    return out;
}

// The real stream: the simulated server's replies to the view update,
// first the load of new rules (a directory, a whole VOB with its root),
// then changes, additions and unloads, each applied and committed as the
// update operation does it.
TEST_F(DbListenerTest, ServerStreamsThroughTheViewUpdate)
{
    rule("/alpha/src");
    rule("/beta");
    // The VOB's root bound, as its first access after the mount does.
    {
        TNAgent_Metadata root("/alpha", "/alpha", false);
        ASSERT_EQ(0, root.run()) << root.get_error_text();
    }
    sync_test::settle_pool();
    const std::string alpha_text = fixture_vobs()[0].replica;
    server().edit_model([](korvid_sim::SimViewModel &m) {
        m.add_load_rule("/alpha/src");
        m.add_load_rule("/beta");
    });
    tbs_uuid_t view_uuid = uuid_of(clientops_test::kViewUuid);

    auto run_update = [&](TNAgent_Log_Update *log) {
        std::vector<tarn_scope_t> scopes;
        ASSERT_EQ(0, TNAgent_View_db::get_scopes(0, scopes));
        TNAgent_View_db_listener l(log, 0);
        ASSERT_TRUE(l.prepare_operation());
        View_Update cmd(view_uuid, view_gn(), false, false, false, scopes, &l);
        ASSERT_EQ(0, cmd.run()) << l.get_message();
        std::string message;
        int status = 0;
        ASSERT_EQ(0, cmd.check_rpc_status(nullptr, message, status)) << message;
        ASSERT_TRUE(l.commit_operation()) << l.get_status() << " " << l.get_message();
        EXPECT_EQ(server().model().server_gn, view_gn());
    };

    TNAgent_Log_Update log(storage());
    run_update(&log);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(without_gn(sync_test::vns_model_lines(server().model(), alpha_text), "/src"),
              without_gn(sync_test::vns_lines(alpha_), "/src"));
    const std::string beta_text = fixture_vobs()[1].replica;
    const std::vector<std::string> beta = without_gn(sync_test::vns_model_lines(server().model(), beta_text));
    EXPECT_EQ(beta, without_gn(sync_test::vns_lines(uuid_of(beta_text))));
    EXPECT_EQ(4u, beta.size()) << ::testing::PrintToString(beta);
    EXPECT_EQ("", vns_check_invariants());

    server().edit_model([&](korvid_sim::SimViewModel &m) {
        const std::string src = m.dir_of_path("/alpha/src");
        ASSERT_NE(0u, m.remove_object(src, "util.h"));
        ASSERT_NE(0u, m.change_object(src, "main.c"));
        ASSERT_NE(0u, m.add_object(src, korvid_sim::SimViewModel::file("added.c", "", "", 12)));
    });
    const size_t skip = read_lines(log.get_log_path()).size();
    run_update(&log);
    if (HasFatalFailure())
        return;
    const std::vector<std::string> want = without_gn(sync_test::vns_model_lines(server().model(), alpha_text), "/src");
    EXPECT_EQ(want, without_gn(sync_test::vns_lines(alpha_), "/src"));
    EXPECT_EQ(3u, want.size()) << ::testing::PrintToString(want);
    EXPECT_EQ("", vns_check_invariants());
    std::vector<std::string> labels;
    for (const std::string &line : new_lines(log.get_log_path(), skip)) {
        std::istringstream words(line);
        std::string label, path;
        words >> label >> path;
        labels.push_back(label + path);
    }
    EXPECT_EQ(sorted({"UnloadDeleted:/alpha/src/util.h", "Updated:/alpha/src/main.c", "New:/alpha/src/added.c"}),
              sorted(labels));
}

// After an end view asked updates to stop, every slot ends the stream with
// 30013 and nothing is stored.
TEST_F(DbListenerTest, StopRequestEndsTheStream)
{
    TNAgent_View_db_listener early(nullptr, 0);
    ASSERT_TRUE(early.begin_operation(20));
    TNAgent_View::abort_update();

    TNAgent_View_db_listener l(nullptr, 0);
    EXPECT_FALSE(l.prepare_operation());
    EXPECT_EQ(RCLIENT_LISTENER_STOP, l.get_status());
    const Obj o = file(src_elem_, "/alpha/src/x", model_oid(3, 1, 0x60), model_oid(4, 1, 0x60));
    const std::vector<std::pair<const char *, std::function<void()>>> slots = {
        {"begin_operation", [&] { early.begin_operation(21); }},
        {"begin_scope", [&] { early.begin_scope(default_scope()); }},
        {"begin_vob", [&] { early.begin_vob(alpha_, family_); }},
        {"update_object", [&] { early.update_object(alpha_, o.parent, o.path, "", "/main/1", o.object, o.element); }},
        {"unload_object", [&] { early.unload_object(alpha_, o.parent, o.path, o.object.vstat.obj_oid); }},
        {"end_vob", [&] { early.end_vob(); }},
        {"end_scope", [&] { early.end_scope(); }},
        {"end_operation", [&] { early.end_operation(); }},
    };
    for (const auto &s : slots) {
        SCOPED_TRACE(s.first);
        int code = 0;
        try {
            s.second();
        } catch (const RClient_Listener_Exception &e) {
            code = e.get_code();
        }
        EXPECT_EQ(RCLIENT_LISTENER_STOP, code);
    }
    EXPECT_FALSE(early.commit_operation());
    uint32_t gn = 0;
    ASSERT_EQ(0, TNAgent_View_db::get_view_gn(&gn));
    EXPECT_NE(20u, gn);
}

} // namespace
