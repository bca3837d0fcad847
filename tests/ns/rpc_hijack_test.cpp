// File contents, hijacks and white-outs, and the view sweeps and lists, over
// the fake VOB and a real view database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ks/base_capture.h"
#include "ns/ns_rpc.h"
#include "ns_fixture.h"
#include "ns_locate.h"
#include "ns_lookup.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_vns_db.h"

namespace nstest {
namespace {

// The served view for the length of a scope: identity and cache directory
// only (no database, lock or driver).
class ServedView {
public:
    ServedView(const std::string &storage, const std::string &cache_dir) : storage_(storage)
    {
        TNAgent_View_Handler::set_view(TNAgent_View::create_new(storage, cache_dir, "", "vw", "unix", "tarn", 0));
    }
    ~ServedView() { delete TNAgent_View_Handler::get_instance(storage_); }
    ServedView(const ServedView &) = delete;
    ServedView &operator=(const ServedView &) = delete;

private:
    std::string storage_;
};

// A VOB in the configuration's mount table for the length of a scope.
class Mounted {
public:
    Mounted(const tbs_uuid_t &uuid, const std::string &tag)
    {
        tbs_oid_t replica;
        tbs_uuid_to_oid(&uuid, &replica);
        info_ = VOB_mount_info(tag, TBS_OID_NULL, replica, 1, 0, 0, "");
        // No view storage: the file is not written, the tables change.
        TNAgent_Config::getInstance()->set_mount_state(info_);
    }
    ~Mounted()
    {
        info_.mounted = 0;
        TNAgent_Config::getInstance()->set_mount_state(info_);
    }

private:
    VOB_mount_info info_;
};

// An update log that records what it is given.
class RecordingLog : public ns_update_log {
public:
    struct Hijacked {
        int mode;
        std::string path, new_name;
    };
    void write_log(int type, const char *text) override
    {
        types.push_back(type);
        lines.push_back(text);
    }
    void log_hijacked(int mode, const char *path, const char *new_name) override
    {
        hijacked.push_back({mode, path, new_name != nullptr ? new_name : ""});
    }
    std::string all_lines() const
    {
        std::string s;
        for (const std::string &l : lines)
            s += l;
        return s;
    }
    std::vector<int> types;
    std::vector<std::string> lines;
    std::vector<Hijacked> hijacked;
};

class HijackTest : public NsTest {
protected:
    obj_entry *locate(uint32_t dbid)
    {
        int st = -1;
        obj_entry *obj = locate_dbid(vob(), dbid, 0, &st);
        EXPECT_EQ(st, 0) << "dbid 0x" << std::hex << dbid;
        return obj;
    }
    view_fhandle_t handle_of(uint32_t dbid, int history = 0)
    {
        view_fhandle_t fh{};
        obj_entry *obj = locate(dbid);
        if (obj != nullptr) {
            makehandle(obj, history, &fh);
            obj_free(obj);
        }
        return fh;
    }
    view_fhandle_t root_handle() { return handle_of(fake_.root_ver()); }

    // The view database's entry of name in the root: its state, or
    // -(status).
    long entry(const char *name, uint32_t *dbid = nullptr)
    {
        obj_entry *root = locate(fake_.root_ver());
        uint32_t d = 0, state = 0;
        int rc = root != nullptr ? tarn_db_lookup(root, name, &d, &state) : -1;
        obj_free(root);
        if (dbid != nullptr) *dbid = d;
        return rc == 0 ? static_cast<long>(state) : -static_cast<long>(rc);
    }
    static bool hijacked_white_out(long state)
    {
        return state >= 0 && (state & 0x200400) == 0x200400;
    }

    static view_vstat_t hijack_attrs(uint32_t n)
    {
        view_vstat_t vs{};
        vs.obj_oid = test_oid(0x9000 + n);
        vs.elem_oid = test_oid(0x9100 + n);
        return vs;
    }

    // A view-private object named name in the root (derived: meta-type 22
    // standing for the VOB object oid; text: the container path stored).
    uint32_t make_private(const char *name, bool derived = false, const tbs_oid_t *oid = nullptr,
                          const char *text = nullptr)
    {
        obj_entry *root = locate(fake_.root_ver());
        if (root == nullptr) return 0;
        view_set_attr_t attr{};
        attr.mask = VIEW_SATTR_TYPE;
        attr.type = 1;
        tbs_oid_t own = oid != nullptr ? *oid : test_oid(0x7000 + next_private_++);
        int st = -1;
        obj_entry *obj = tarn_db_create(nullptr, root, name, &own, &attr, 0, derived ? 1 : 0, text, &st);
        EXPECT_NE(obj, nullptr) << name << ": " << st;
        uint32_t dbid = obj != nullptr ? obj->dbid : 0;
        obj_free(obj);
        obj_free(root);
        return dbid;
    }

    // Records the fake's directory (element elem, version ver) in the view
    // database's VOB name space under the fake's own database ids, as view
    // synchronisation loads it: the root when parent is 0, else named in
    // parent. The fake's ids grow with creation, so directories are loaded
    // in the order the fake made them. With checked_out the element is
    // recorded as checked out.
    void load_dir(uint32_t parent, uint32_t elem, uint32_t ver, const char *name, bool checked_out = false)
    {
        if (!scope_made_) {
            ASSERT_EQ(tarn_db_create_def_scope(), 0);
            scope_made_ = true;
        }
        uint32_t gn = 0;
        ASSERT_EQ(tarn_db_get_def_scope_gn(&gn), 0);
        uint32_t handle = 0;
        ASSERT_EQ(tarn_db_vob_lookup(&fake_.uuid(), &handle), 0);
        handle |= TNA_DB_DBID_BIT;
        const tbs_oid_t elem_oid = fake_.obj(elem).oid, ver_oid = fake_.obj(ver).oid;
        const tbs_fstat_db_t f = test_attrs(2, 0755);
        const ks_timeval_t t{3000, 0};
        skip_ids_to(handle, elem);
        uint32_t id = 0;
        ASSERT_EQ(tarn_db_create_vns_elem(handle, &elem_oid, &t, &f, 2, checked_out ? 1 : 0, &id), 0);
        ASSERT_EQ(id, elem);
        last_id_ = id;
        skip_ids_to(handle, ver);
        if (parent == 0)
            ASSERT_EQ(tarn_db_create_root_dir(handle, &ver_oid, &elem_oid, &t, &f, nullptr, gn, 0, &id), 0);
        else
            ASSERT_EQ(tarn_db_create_version(handle, parent, &ver_oid, &elem_oid, 3, &t, name, &f, nullptr, gn, 0,
                                             &id, nullptr, nullptr),
                      0);
        ASSERT_EQ(id, ver);
        last_id_ = id;
    }
    // A checked-out file element with its version named in the directory
    // version dir (view database ids of their own).
    void load_checked_out_file(uint32_t dir, const char *name)
    {
        uint32_t gn = 0, handle = 0, id = 0;
        ASSERT_EQ(tarn_db_get_def_scope_gn(&gn), 0);
        ASSERT_EQ(tarn_db_vob_lookup(&fake_.uuid(), &handle), 0);
        handle |= TNA_DB_DBID_BIT;
        const tbs_oid_t e = test_oid(0x8800 + next_private_), v = test_oid(0x8900 + next_private_);
        ++next_private_;
        const tbs_fstat_db_t f = test_attrs(1);
        const ks_timeval_t t{3000, 0};
        ASSERT_EQ(tarn_db_create_vns_elem(handle, &e, &t, &f, 5, 1, &id), 0);
        ASSERT_EQ(tarn_db_create_version(handle, dir, &v, &e, 6, &t, name, &f, nullptr, gn, 0, &id, nullptr,
                                         nullptr),
                  0);
        last_id_ = id;
    }
    void load_root(bool checked_out = false) { load_dir(0, fake_.root_elem(), fake_.root_ver(), "", checked_out); }

    // Hijacks name in the directory version dir.
    void hijack(uint32_t dir, const char *name, uint32_t n = 1)
    {
        view_fhandle_t fh = handle_of(dir);
        view_vstat_t vs = hijack_attrs(n);
        ASSERT_EQ(ns_hijack_by_fh(&fh, name, &vs), 0) << name;
    }

    std::string storage() const { return path("stg"); }
    std::string cache_dir() const { return path("cache"); }

private:
    // Takes node ids until the next one the view database gives is want.
    // (The first call learns where the ids stand by taking one.)
    void skip_ids_to(uint32_t handle, uint32_t want)
    {
        ASSERT_EQ(tna_db_trans_start(1), 0);
        int rc = 0;
        if (last_id_ == 0) rc = tna_db_vns_alloc_nodeid(handle & ~TNA_DB_DBID_BIT, &last_id_);
        while (rc == 0 && last_id_ + 1 < want)
            rc = tna_db_vns_alloc_nodeid(handle & ~TNA_DB_DBID_BIT, &last_id_);
        ASSERT_EQ(tna_db_trans_end(1), 0);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(last_id_ + 1, want) << "the view database's ids already passed the fake's";
    }

    uint32_t last_id_ = 0; // the last node id the view database gave
    uint32_t next_private_ = 1;
    bool scope_made_ = false;
};

// ------------------------------------------------------------ file contents

struct Contents {
    int status;
    uint32_t len;
    bool_t in_cache, second;
    std::string path;
    bool guard_intact;
};

// ns_get_cltxt into a buffer of room + 1 bytes followed by guard bytes.
Contents get_cltxt(const view_fhandle_t &fh, uint32_t room)
{
    std::vector<char> buf(room + 1 + 8, '#');
    Contents c{};
    c.len = 0xDEAD;
    c.in_cache = c.second = 7;
    c.status = ns_get_cltxt(&fh, room, &c.len, buf.data(), &c.in_cache, &c.second);
    c.guard_intact = std::string(buf.end() - 8, buf.end()) == "########";
    if (c.status == 0) c.path.assign(buf.data());
    return c;
}

// A view-private file answers with its container, not in the cache; a
// room the container path does not fit gives 1084 untouched.
TEST_F(HijackTest, ContainerOfAViewPrivateFile)
{
    const uint32_t dbid = make_private("p");
    ASSERT_NE(dbid, 0u);
    obj_entry *obj = locate(dbid);
    ASSERT_NE(obj, nullptr);
    char want[1024];
    ASSERT_EQ(tarn_db_cltxt_name(obj, sizeof want, want), 0);
    ASSERT_NE(want[0], '\0');
    view_fhandle_t fh;
    makehandle(obj, 0, &fh);
    obj_free(obj);
    const uint32_t len = static_cast<uint32_t>(std::strlen(want));

    Contents c = get_cltxt(fh, len);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.path, want);
    EXPECT_EQ(c.len, len);
    EXPECT_EQ(c.in_cache, 0);
    EXPECT_TRUE(c.guard_intact);

    c = get_cltxt(fh, len - 1);
    EXPECT_EQ(c.status, 1084);
    EXPECT_TRUE(c.guard_intact);
    EXPECT_TRUE(fake_.fetches().empty());
}

// A VOB version's contents come from the cleartext fetch, for the served
// view's cache directory; the path must fit the room (room + 1 bytes with
// its terminator), else 1084 and nothing is written past the buffer.
TEST_F(HijackTest, VobVersionThroughTheCleartextFetch)
{
    const uint32_t ver = fake_.make_file(fake_.root_ver(), "f.c");
    const view_fhandle_t fh = handle_of(ver);
    ServedView view(storage(), cache_dir());

    Contents c = get_cltxt(fh, 200);
    EXPECT_EQ(c.status, 0);
    char want[32];
    std::snprintf(want, sizeof want, "c/%x-lf", ver);
    EXPECT_EQ(c.path, want);
    EXPECT_EQ(c.len, std::strlen(want));
    EXPECT_EQ(c.in_cache, 1);
    EXPECT_EQ(c.second, 1);
    ASSERT_EQ(fake_.fetches().size(), 1u);
    EXPECT_EQ(fake_.fetches()[0].ver_dbid, ver);
    EXPECT_EQ(fake_.fetches()[0].cache_dir, cache_dir());

    const std::string long_path(300, 'x');
    fake_.set_cleartext(ver, long_path);
    c = get_cltxt(fh, 300);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.path, long_path);
    EXPECT_TRUE(c.guard_intact);
    for (uint32_t room : {299u, 0u}) {
        c = get_cltxt(fh, room);
        EXPECT_EQ(c.status, 1084) << room;
        EXPECT_TRUE(c.guard_intact) << room;
    }
}

// What cannot be served: no served view (1008, entry 14), a failed fetch
// (1015, entry 15 with the version's key), an object with no cleartext
// (1015 without a fetch).
TEST_F(HijackTest, ContentsThatCannotBeServed)
{
    const uint32_t ver = fake_.make_file(fake_.root_ver(), "f.c");
    const uint32_t link = fake_.add_link("f.c");
    fake_.add_name(fake_.root_ver(), "l", link);
    const view_fhandle_t file = handle_of(ver), lnk = handle_of(link);
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(get_cltxt(file, 100).status, 1008);
        EXPECT_NE(capture.text().find("View information not found."), std::string::npos) << capture.text();
    }
    EXPECT_TRUE(fake_.fetches().empty());

    ServedView view(storage(), cache_dir());
    fake_.fail("getcleartext", 20001);
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(get_cltxt(file, 100).status, 1015);
        char key[64];
        std::snprintf(key, sizeof key, "%u@replicauuid:", ver);
        EXPECT_NE(capture.text().find(std::string("Error fetching cleartext for \"") + key), std::string::npos)
            << capture.text();
    }
    fake_.clear_calls();
    EXPECT_EQ(get_cltxt(lnk, 100).status, 1015);
    EXPECT_TRUE(fake_.fetches().empty());

    // The VOB's object of absent names is no file, and a handle of its
    // borrowed dbid 1 never reaches it: this VOB has no object 1, so its
    // metadata is unavailable, with no internal error.
    obj_entry *top = locate(fake_.root_ver());
    ASSERT_NE(top, nullptr);
    int miss = 0;
    EXPECT_EQ(lookup_name(top, "absent", nullptr, nullptr, &miss), nullptr);
    obj_free(top);
    view_fhandle_t absent{};
    absent.vob = fake_.uuid();
    absent.dbid = absent.elem_dbid = 1;
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(get_cltxt(absent, 100).status, 1001);
        view_vstat_t vs{};
        EXPECT_EQ(ns_hijack_by_fh(&absent, "h", &vs), 1001);
        EXPECT_EQ(ns_remove_hijack(&fake_.uuid(), 1, "h"), 1001);
        EXPECT_EQ(capture.text().find("Unexpected mtype"), std::string::npos) << capture.text();
    }

    // A view-private directory has no container.
    obj_entry *root = locate(fake_.root_ver());
    ASSERT_NE(root, nullptr);
    view_set_attr_t attr{};
    attr.mask = VIEW_SATTR_TYPE;
    attr.type = 2;
    tbs_oid_t oid = test_oid(0x7777);
    int st = -1;
    obj_entry *dir = tarn_db_create(nullptr, root, "pd", &oid, &attr, 0, 0, nullptr, &st);
    ASSERT_NE(dir, nullptr) << st;
    view_fhandle_t fh;
    makehandle(dir, 0, &fh);
    obj_free(dir);
    obj_free(root);
    EXPECT_EQ(get_cltxt(fh, 100).status, 1015);
}

// A meta-type 22 object without a container is served through the version
// it stands for; a version that vanished takes the object with it.
TEST_F(HijackTest, DerivedObjectThroughItsVersion)
{
    ServedView view(storage(), cache_dir());
    const struct {
        const char *name;
        bool version;     // it stands for a version, else for an element
        const char *fail; // a fake entry that fails once
        int fail_status;
        int status;
        bool object_kept;
    } cases[] = {
        {"ok", true, nullptr, 0, 0, true},
        {"elem", false, nullptr, 0, 1015, true},
        {"vanished", true, "metadata", 20002, 1087, false},
        {"no_metadata", true, "metadata", 20001, 1001, true},
        {"no_dbid", true, "obj_oid_to_dbid", 20001, 1001, true},
        {"no_elem", true, "elem_oid_to_dbid", 20001, 1001, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t elem = fake_.add_elem(5);
        const uint32_t ver = fake_.add_version(elem, 6);
        const tbs_oid_t oid = fake_.obj(c.version ? ver : elem).oid;
        const uint32_t dbid = make_private(c.name, true, &oid, "");
        ASSERT_NE(dbid, 0u);
        const view_fhandle_t fh = handle_of(dbid);
        fake_.clear_calls();
        if (c.fail != nullptr) fake_.fail(c.fail, c.fail_status);
        ks_base_test::Capture capture;
        Contents got = get_cltxt(fh, 100);
        EXPECT_EQ(got.status, c.status);
        if (c.status == 0) {
            ASSERT_EQ(fake_.fetches().size(), 1u);
            EXPECT_EQ(fake_.fetches()[0].ver_dbid, ver);
            EXPECT_EQ(got.in_cache, 1);
        }
        if (!c.object_kept) {
            EXPECT_NE(capture.text().find("Vob stale "), std::string::npos) << capture.text();
        }
        tbs_oid_t read_oid;
        EXPECT_EQ(tarn_db_dbid2oid(dbid, nullptr, &read_oid, nullptr, nullptr, nullptr) == 0, c.object_kept);
    }
}

// ------------------------------------------------------ hijacks, white-outs

// Hijacking writes a hijacked white-out; hijacking it again rewrites only
// its attributes; the unhijack removes the record again.
TEST_F(HijackTest, HijackAndUnhijackAWhiteOut)
{
    const view_fhandle_t root = root_handle();
    obj_entry *dir = locate(fake_.root_ver());
    ASSERT_NE(dir, nullptr);
    for (uint32_t n : {1u, 2u}) {
        view_vstat_t vs = hijack_attrs(n);
        ASSERT_EQ(ns_hijack_by_fh(&root, "h", &vs), 0);
        EXPECT_TRUE(hijacked_white_out(entry("h"))) << std::hex << entry("h");
        view_vstat_t got{};
        ASSERT_EQ(tarn_db_hijack_get(dir, "h", &got), 0);
        EXPECT_TRUE(tbs_oid_eq(&got.obj_oid, &vs.obj_oid)) << n;
        EXPECT_TRUE(tbs_oid_eq(&got.elem_oid, &vs.elem_oid)) << n;
    }
    obj_free(dir);
    bool any = false;
    EXPECT_EQ(ns_view_has_hijacks(&any), 0);
    EXPECT_TRUE(any);
    EXPECT_EQ(ns_lookup_hijack(&fake_.uuid(), fake_.root_ver(), "h"), 0);
    EXPECT_EQ(ns_lookup_hijack(&fake_.uuid(), fake_.root_ver(), "other"), 1002);

    EXPECT_EQ(ns_unhijack_by_fh(&root, "h"), 0);
    EXPECT_EQ(entry("h"), -1002);
    EXPECT_EQ(ns_lookup_hijack(&fake_.uuid(), fake_.root_ver(), "h"), 1002);
    EXPECT_EQ(ns_view_has_hijacks(&any), 0);
    EXPECT_FALSE(any);
}

// A hijacked file with an object of its own is no white-out: unhijacking
// it (by handle or by database id) keeps the file and drops the mark.
TEST_F(HijackTest, UnhijackOfARealFileKeepsIt)
{
    const view_fhandle_t root = root_handle();
    for (int by_dbid : {0, 1}) {
        const std::string name = "real" + std::to_string(by_dbid);
        SCOPED_TRACE(name);
        const uint32_t dbid = make_private(name.c_str());
        ASSERT_NE(dbid, 0u);
        view_vstat_t vs = hijack_attrs(3);
        ASSERT_EQ(ns_hijack_by_fh(&root, name.c_str(), &vs), 0);
        ASSERT_NE(entry(name.c_str()) & 0x200000, 0);
        EXPECT_EQ(ns_unwhite_out_by_fh(&root, name.c_str(), 1), 1067);

        EXPECT_EQ(by_dbid ? ns_unhijack_by_dbid(&fake_.uuid(), fake_.root_ver(), name.c_str())
                          : ns_unhijack_by_fh(&root, name.c_str()),
                  0);
        uint32_t now = 0;
        const long state = entry(name.c_str(), &now);
        ASSERT_GE(state, 0);
        EXPECT_EQ(state & 0x200C00, 0) << std::hex << state;
        EXPECT_EQ(now, dbid);
    }
}

// The white-out steps' answers, and what the changes refuse.
TEST_F(HijackTest, WhiteOutAnswersAndRefusals)
{
    const view_fhandle_t root = root_handle();
    obj_entry *dir = locate(fake_.root_ver());
    ASSERT_NE(dir, nullptr);
    // A white-out that is not hijacked.
    ASSERT_EQ(tarn_db_link(nullptr, dir, "wo", nullptr, 0x800), 0);
    EXPECT_EQ(ns_unwhite_out_by_fh(&root, "wo", 1), 1002);
    EXPECT_EQ(ns_unwhite_out_by_fh(&root, "absent", 0), 1002);
    EXPECT_EQ(ns_unwhite_out_by_fh(&root, "wo", 0), 0);
    EXPECT_EQ(entry("wo"), -1002);
    obj_free(dir);

    view_fhandle_t history = root;
    history.flags |= VIEW_FHANDLE_HISTORY;
    view_vstat_t vs = hijack_attrs(1);
    EXPECT_EQ(ns_hijack_by_fh(&history, "h", &vs), 1080);
    EXPECT_EQ(ns_unwhite_out_by_fh(&history, "h", 0), 1080);
    EXPECT_EQ(ns_unmark_hijack(&history, "h"), 1080);
    EXPECT_EQ(ns_unhijack_by_fh(&history, "h"), 1080);
    for (const char *bad : {"", ".", ".."})
        EXPECT_EQ(ns_hijack_by_fh(&root, bad, &vs), 1072) << '"' << bad << '"';
    EXPECT_EQ(ns_hijack_by_fh(&root, nullptr, &vs), 1072);
    EXPECT_EQ(entry("h"), -1002);

    // A file is no directory to hijack in.
    const uint32_t file = fake_.make_file(fake_.root_ver(), "f");
    const view_fhandle_t fh = handle_of(file);
    EXPECT_EQ(ns_hijack_by_fh(&fh, "h", &vs), 1070);
    // Unknown directories.
    EXPECT_NE(ns_remove_hijack(&fake_.uuid(), 0, "h"), 0);
    EXPECT_EQ(ns_remove_hijack(nullptr, fake_.root_ver(), "h"), 1072);
}

// ns_remove_hijack removes a hijacked file with its record.
TEST_F(HijackTest, RemoveHijack)
{
    ASSERT_NE(make_private("real"), 0u);
    hijack(fake_.root_ver(), "real");
    EXPECT_EQ(ns_remove_hijack(&fake_.uuid(), fake_.root_ver(), "real"), 0);
    EXPECT_EQ(entry("real"), -1002);
    EXPECT_EQ(ns_remove_hijack(&fake_.uuid(), fake_.root_ver(), "real"), 1002);
}

// Renaming a hijacked white-out removes it; renaming a real hijacked file
// gives it a ".keep" name that a lookup finds at once (even after a cached
// miss), and the driver alone is told of the directory and both names.
TEST_F(HijackTest, RenameHijack)
{
    ServedView view(storage(), cache_dir());
    hijack(fake_.root_ver(), "wo");
    char new_name[256];
    std::memset(new_name, 'x', sizeof new_name);
    EXPECT_EQ(ns_rename_hijack(&fake_.uuid(), fake_.root_ver(), "wo", new_name), 0);
    EXPECT_STREQ(new_name, "(whiteout removed)");
    EXPECT_EQ(entry("wo"), -1002);
    EXPECT_TRUE(fake_.invals().empty());

    const uint32_t dbid = make_private("real");
    ASSERT_NE(dbid, 0u);
    hijack(fake_.root_ver(), "real");
    obj_entry *root = locate(fake_.root_ver());
    ASSERT_NE(root, nullptr);
    int st = 0;
    EXPECT_EQ(lookup_name(root, "real.keep", nullptr, nullptr, &st), nullptr);
    EXPECT_EQ(st, 1052) << "a cached miss";
    fake_.clear_calls();

    EXPECT_EQ(ns_rename_hijack(&fake_.uuid(), fake_.root_ver(), "real", new_name), 0);
    EXPECT_STREQ(new_name, "real.keep");
    EXPECT_EQ(entry("real"), -1002);
    uint32_t now = 0;
    const long state = entry("real.keep", &now);
    EXPECT_EQ(now, dbid);
    EXPECT_EQ(state & 0x200000, 0);
    obj_entry *found = lookup_name(root, "real.keep", nullptr, nullptr, &st);
    EXPECT_NE(found, nullptr) << st;
    if (found != nullptr) {
        EXPECT_EQ(found->dbid, dbid);
    }
    obj_free(found);

    const tbs_oid_t dir_oid = fake_.obj(fake_.root_elem()).oid;
    const auto &inv = fake_.invals();
    ASSERT_EQ(inv.size(), 3u);
    EXPECT_FALSE(inv[0].is_name);
    EXPECT_EQ(inv[0].kind, 66);
    EXPECT_TRUE(inv[1].is_name);
    EXPECT_EQ(inv[1].name, "real");
    EXPECT_TRUE(inv[2].is_name);
    EXPECT_EQ(inv[2].name, "real.keep");
    for (const auto &i : inv) {
        EXPECT_TRUE(tbs_oid_eq(&i.oid, &dir_oid));
        EXPECT_EQ(std::memcmp(&i.vob, &fake_.uuid(), sizeof i.vob), 0);
        EXPECT_TRUE(i.driver);
        EXPECT_FALSE(i.caches);
        EXPECT_FALSE(i.database);
        EXPECT_TRUE(i.has_ioctl);
    }

    // A failed invalidation is the answer.
    ASSERT_NE(make_private("real2"), 0u);
    hijack(fake_.root_ver(), "real2");
    fake_.fail("view_inval_name", 20001);
    EXPECT_EQ(ns_rename_hijack(&fake_.uuid(), fake_.root_ver(), "real2", new_name), 1001);
    obj_free(root);
}

// What would make the rename fail is refused before anything changes: no
// served view to tell the driver, a name with no room for the suffix.
TEST_F(HijackTest, RenameHijackRefusalsChangeNothing)
{
    const struct {
        bool view;
        std::string name;
        int status;
    } cases[] = {
        {false, "real", 1001},
        {true, std::string(251, 'n'), 1084},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        std::unique_ptr<ServedView> view(c.view ? new ServedView(storage(), cache_dir()) : nullptr);
        const uint32_t dbid = make_private(c.name.c_str());
        ASSERT_NE(dbid, 0u);
        hijack(fake_.root_ver(), c.name.c_str());
        char new_name[256];
        EXPECT_EQ(ns_rename_hijack(&fake_.uuid(), fake_.root_ver(), c.name.c_str(), new_name), c.status);
        uint32_t now = 0;
        EXPECT_NE(entry(c.name.c_str(), &now) & 0x200000, 0);
        EXPECT_EQ(now, dbid);
        EXPECT_TRUE(fake_.invals().empty());
    }
    EXPECT_EQ(entry("real.keep"), -1002);
}

// ------------------------------------------------------------------ sweeps

// A mode other than remove or rename is refused with a log line and
// touches nothing.
TEST_F(HijackTest, SweepWithAnInvalidMode)
{
    hijack(fake_.root_ver(), "h");
    for (int mode : {0, 3}) {
        RecordingLog log;
        EXPECT_EQ(ns_view_sweep_hijacks(mode, &log), 1072);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.types[0], 2);
        EXPECT_EQ(log.lines[0], "internal error, invalid parameter to ns_view_sweep_hijacks");
        EXPECT_TRUE(log.hijacked.empty());
    }
    EXPECT_TRUE(hijacked_white_out(entry("h")));
    EXPECT_EQ(ns_view_sweep_hijacks(1, nullptr), 1072);
}

// Each hijacked file is removed or renamed and logged by its path under
// the VOB's tag, or under "<unmounted VOB uuid>" when the VOB is not
// mounted.
TEST_F(HijackTest, SweepLogsEachHandledFile)
{
    load_root();
    ServedView view(storage(), cache_dir());
    char uuid[TBS_UUID_STR_SIZE];
    tbs_uuid_to_str(&fake_.uuid(), uuid);
    const struct {
        int mode;
        bool mounted;
        const char *prefix;
        const char *wo_new, *real_new;
    } cases[] = {
        {1, true, "vobA/", "", ""},
        {2, true, "vobA/", "(whiteout removed)", "real.keep"},
        {1, false, nullptr, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode * 10 + c.mounted);
        const std::string prefix = c.prefix != nullptr ? c.prefix : std::string("<unmounted VOB ") + uuid + ">/";
        ASSERT_NE(make_private("real"), 0u);
        hijack(fake_.root_ver(), "real");
        hijack(fake_.root_ver(), "wo");
        RecordingLog log;
        {
            std::unique_ptr<Mounted> mounted(c.mounted ? new Mounted(fake_.uuid(), "vobA") : nullptr);
            EXPECT_EQ(ns_view_sweep_hijacks(c.mode, &log), 0);
        }
        EXPECT_TRUE(log.lines.empty()) << log.all_lines();
        ASSERT_EQ(log.hijacked.size(), 2u);
        for (const auto &h : log.hijacked) {
            EXPECT_EQ(h.mode, c.mode);
            const bool wo = h.path == prefix + "wo";
            EXPECT_TRUE(wo || h.path == prefix + "real") << h.path;
            EXPECT_EQ(h.new_name, wo ? c.wo_new : c.real_new);
        }
        EXPECT_EQ(entry("wo"), -1002);
        EXPECT_EQ(entry("real"), -1002);
        bool any = true;
        EXPECT_EQ(ns_view_has_hijacks(&any), 0);
        EXPECT_FALSE(any);
        if (c.mode == 2) {
            // The renamed file is a plain view-private file now; clear it.
            obj_entry *root = locate(fake_.root_ver());
            ASSERT_NE(root, nullptr);
            EXPECT_EQ(tarn_db_unlink(nullptr, root, "real.keep", 0), 0);
            obj_free(root);
        }
    }
}

// A file whose directory path cannot be built is logged with the reason
// and skipped; the sweep goes on with the others and answers a failure.
TEST_F(HijackTest, SweepLogsUnresolvableDirectoriesAndGoesOn)
{
    load_root();
    // One hijack in each directory, then each directory is broken its own way.
    const uint32_t stale = fake_.make_dir(fake_.root_ver(), "stale");   // its element leaves the VOB
    const uint32_t unloaded = fake_.make_dir(fake_.root_ver(), "unloaded");
    const uint32_t gone = fake_.make_dir(fake_.root_ver(), "gone");     // its version leaves the VOB
    load_dir(fake_.root_ver(), fake_.obj(gone).elem_dbid, gone, "gone");
    const uint32_t ghost = fake_.make_dir(fake_.root_ver(), "ghost");   // its name leaves the VOB
    load_dir(fake_.root_ver(), fake_.obj(ghost).elem_dbid, ghost, "ghost");
    for (uint32_t dir : {stale, unloaded, gone, ghost})
        hijack(dir, "bad");
    hijack(fake_.root_ver(), "good");
    fake_.remove_obj(fake_.obj(stale).elem_dbid);
    for (uint32_t dir : {gone, ghost}) {
        const tbs_oid_t oid = fake_.obj(dir).oid;
        locate_invalidate_oid(vob(), &oid, 1); // fetched again by the sweep
    }
    fake_.remove_name(fake_.root_ver(), "gone");
    fake_.remove_obj(gone);
    fake_.remove_name(fake_.root_ver(), "ghost");

    Mounted mounted(fake_.uuid(), "vobA");
    RecordingLog log;
    const int status = ns_view_sweep_hijacks(1, &log);
    EXPECT_NE(status, 0);
    ASSERT_EQ(log.hijacked.size(), 1u);
    EXPECT_EQ(log.hijacked[0].path, "vobA/good");
    EXPECT_EQ(entry("good"), -1002);
    const std::string text = log.all_lines();
    for (const char *row : {
             "Stale or invalid element OID found in local database object entry: Unable to lookup/find element "
             "with OID ",
             "Unable to find any loaded version of element oid ",
             "Unable to find cache object for loaded version of element oid ",
             "Unable to construct full path for loaded version of element oid ",
         })
        EXPECT_NE(text.find(row), std::string::npos) << row << "\nin: " << text;
    EXPECT_EQ(log.lines.size(), 4u) << text;
    for (int type : log.types)
        EXPECT_EQ(type, 2);
}

// ------------------------------------------------------------------- lists

// Hijacked, checked-out and view-private files listed as "tag/dir/name";
// a checked-out VOB root is listed by its tag; unmounted VOBs are skipped.
TEST_F(HijackTest, ListsOfFiles)
{
    load_root(true);
    const uint32_t sub = fake_.make_dir(fake_.root_ver(), "sub");
    load_dir(fake_.root_ver(), fake_.obj(sub).elem_dbid, sub, "sub");
    load_checked_out_file(fake_.root_ver(), "co.c");
    obj_entry *root = locate(fake_.root_ver());
    ASSERT_NE(root, nullptr);
    int st = 0;
    obj_entry *sub_obj = lookup_name(root, "sub", nullptr, nullptr, &st); // the name gpath walks
    ASSERT_NE(sub_obj, nullptr) << st;
    obj_free(sub_obj);
    obj_free(root);
    hijack(fake_.root_ver(), "h1");
    hijack(sub, "h2");
    ASSERT_NE(make_private("p"), 0u);

    bool any = false;
    EXPECT_EQ(ns_view_has_checkouts(&any), 0);
    EXPECT_TRUE(any);

    std::vector<std::string> hijacks, checkouts, privates;
    {
        Mounted mounted(fake_.uuid(), "vobA");
        EXPECT_EQ(ns_view_get_hijacks(&hijacks), 0);
        EXPECT_EQ(ns_view_get_checkouts(&checkouts), 0);
        EXPECT_EQ(ns_view_get_privates(&fake_.uuid(), &privates), 0);
    }
    std::sort(hijacks.begin(), hijacks.end());
    std::sort(checkouts.begin(), checkouts.end());
    EXPECT_EQ(hijacks, (std::vector<std::string>{"vobA/h1", "vobA/sub/h2"}));
    EXPECT_EQ(checkouts, (std::vector<std::string>{"vobA", "vobA/co.c"}));
    EXPECT_EQ(privates, (std::vector<std::string>{"vobA/p"}));

    std::vector<std::string> none;
    EXPECT_EQ(ns_view_get_hijacks(&none), 0);
    EXPECT_EQ(ns_view_get_checkouts(&none), 0);
    EXPECT_EQ(ns_view_get_privates(&fake_.uuid(), &none), 0);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(ns_view_get_hijacks(nullptr), 1072);
}

// A hijack two directories below the root, listed with nothing looked up
// since the directories were loaded (as after a restart): each directory's
// path comes from the view database's parents.
TEST_F(HijackTest, ListOfADeepHijackWithNothingCached)
{
    load_root();
    const uint32_t sub = fake_.make_dir(fake_.root_ver(), "sub");
    load_dir(fake_.root_ver(), fake_.obj(sub).elem_dbid, sub, "sub");
    const uint32_t deep = fake_.make_dir(sub, "deep");
    load_dir(sub, fake_.obj(deep).elem_dbid, deep, "deep");
    hijack(deep, "h");
    Mounted mounted(fake_.uuid(), "vobA");
    for (int round = 0; round < 2; ++round) { // the second through the names the first cached
        SCOPED_TRACE(round);
        std::vector<std::string> out;
        EXPECT_EQ(ns_view_get_hijacks(&out), 0);
        EXPECT_EQ(out, (std::vector<std::string>{"vobA/sub/deep/h"}));
    }
}

// A record whose directory path cannot be built is left out and its status
// answered; the others are listed.
TEST_F(HijackTest, ListSkipsUnresolvableRecords)
{
    load_root();
    const uint32_t sub = fake_.make_dir(fake_.root_ver(), "sub"); // not loaded
    hijack(fake_.root_ver(), "good");
    hijack(sub, "bad");
    Mounted mounted(fake_.uuid(), "vobA");
    std::vector<std::string> out;
    EXPECT_EQ(ns_view_get_hijacks(&out), 1002);
    EXPECT_EQ(out, (std::vector<std::string>{"vobA/good"}));
}

} // namespace
} // namespace nstest
