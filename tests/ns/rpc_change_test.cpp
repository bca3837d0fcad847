// The name-space changes over the fake VOB and a real view database: making,
// linking, removing and renaming view-private names, attributes, meta-types
// and oids, and the failures that leave the view database as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ks/base_capture.h"
#include "ks/date.h"
#include "ns/ns_rpc.h"
#include "ns_fixture.h"
#include "ns_fstat.h"
#include "ns_locate.h"
#include "ns_lookup.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_storage.h"
#include "odfs/tnadb/tnagent_orla_db.h"

namespace {

// The view database's unlink, wrapped at link time (rpc_change.cmake): the
// next count unlinks of name answer status without changing anything.
struct UnlinkFault {
    std::string name;
    int status = 0;
    int count = 0;
};
UnlinkFault g_unlink_fault;

} // namespace

extern "C" int __real__Z14tarn_db_unlinkP14view_build_recP9obj_entryPKcj(view_build_rec *build, obj_entry *dir,
                                                                        const char *name, uint32_t state);
extern "C" int __wrap__Z14tarn_db_unlinkP14view_build_recP9obj_entryPKcj(view_build_rec *build, obj_entry *dir,
                                                                        const char *name, uint32_t state)
{
    if (g_unlink_fault.count > 0 && g_unlink_fault.name == name) {
        --g_unlink_fault.count;
        return g_unlink_fault.status;
    }
    return __real__Z14tarn_db_unlinkP14view_build_recP9obj_entryPKcj(build, dir, name, state);
}

namespace nstest {
namespace {

const ks_timeval_t kAnyTime = {0, 0};

struct Inode {
    int rc = 0;
    tbs_fstat_db_t f{};
    vob_mtype_t mtype = 0;
    tbs_oid_t oid{};
};

class RpcChangeTest : public NsTest {
protected:
    void SetUp() override
    {
        NsTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(tarn_storage_init(), 0);
        root_ = handle_of(fake_.root_ver());
        g_unlink_fault = UnlinkFault();
    }
    void TearDown() override
    {
        g_unlink_fault = UnlinkFault();
        NsTest::TearDown();
    }

    view_fhandle_t handle_of(uint32_t dbid)
    {
        int st = -1;
        obj_entry *obj = locate_dbid(vob(), dbid, 0, &st);
        view_fhandle_t h{};
        EXPECT_EQ(st, 0) << std::hex << dbid;
        if (obj == nullptr) return h;
        makehandle(obj, 0, &h);
        obj_free(obj);
        return h;
    }
    // A handle of a view object made straight in the database.
    static view_fhandle_t raw_handle(const tbs_uuid_t &vob_uuid, uint32_t dbid)
    {
        view_fhandle_t h{};
        h.vob = vob_uuid;
        h.dbid = h.elem_dbid = dbid;
        h.flags = VIEW_FHANDLE_VIEW_OBJ;
        return h;
    }
    static view_set_attr_t perm(uint32_t mode, uint32_t type = 0)
    {
        view_set_attr_t a{};
        a.mask = VIEW_SATTR_PERM;
        a.mode = mode;
        a.type = type;
        return a;
    }
    view_fhandle_t mkdir(const view_fhandle_t &dir, const char *name, uint32_t mode = 0755)
    {
        view_set_attr_t a = perm(mode);
        view_fhandle_t h{};
        view_vstat_t vs, dvs;
        bool_t cur = 0;
        EXPECT_EQ(ns_mkdir(&dir, name, &a, &kAnyTime, &h, &vs, &dvs, &cur), 0) << name;
        return h;
    }
    view_fhandle_t create(const view_fhandle_t &dir, const char *name)
    {
        view_set_attr_t a = perm(0644, TBS_FTYPE_REG);
        view_fhandle_t h{};
        view_vstat_t vs, dvs;
        bool_t cur = 0;
        uint32_t len = 7;
        EXPECT_EQ(ns_create(&dir, name, &a, 0, &kAnyTime, &h, &vs, nullptr, &len, &dvs, &cur), 0) << name;
        return h;
    }
    // What name resolves to in the caches: its dbid, or 0 with *status.
    uint32_t resolve(const view_fhandle_t &dir, const char *name, int *status = nullptr)
    {
        view_fhandle_t h = dir;
        int history = 0, st = 0, fresh = 0;
        obj_entry *d = locate_validate_fhandle(&h, &history, &st);
        EXPECT_NE(d, nullptr);
        if (d == nullptr) return 0;
        uint32_t state = 0;
        obj_entry *obj = lookup_name(d, name, &state, &fresh, &st);
        if (status != nullptr) *status = st;
        uint32_t dbid = obj != nullptr ? obj->dbid : 0;
        obj_free(obj);
        obj_free(d);
        return dbid;
    }
    // Whether the view database has an entry for name in dir (0 or 1002).
    int db_entry(const view_fhandle_t &dir, const char *name)
    {
        view_fhandle_t h = dir;
        int history = 0, st = 0;
        obj_entry *d = locate_validate_fhandle(&h, &history, &st);
        EXPECT_NE(d, nullptr);
        if (d == nullptr) return st;
        uint32_t dbid = 0, state = 0;
        int rc = tarn_db_lookup(d, name, &dbid, &state);
        obj_free(d);
        return rc;
    }
    view_vstat_t vstat(const view_fhandle_t &h)
    {
        view_fhandle_t c = h;
        int history = 0, st = 0;
        view_vstat_t vs{};
        obj_entry *obj = locate_validate_fhandle(&c, &history, &st);
        EXPECT_NE(obj, nullptr);
        if (obj == nullptr) return vs;
        EXPECT_EQ(fstat_vstat(obj, history, &vs), 0);
        obj_free(obj);
        return vs;
    }
    static Inode inode(uint32_t dbid)
    {
        Inode i;
        EXPECT_EQ(tna_db_trans_start(0), 0);
        i.rc = tna_db_inode_read(dbid, nullptr, &i.oid, &i.f, &i.mtype, nullptr);
        tna_db_trans_end(0);
        return i;
    }
    // The stored records of the given objects, for "nothing changed".
    static std::string sig(const std::vector<uint32_t> &dbids)
    {
        std::string s;
        for (uint32_t dbid : dbids) {
            Inode i = inode(dbid);
            char line[160];
            std::snprintf(line, sizeof line, "%x:%d t%u m%o n%u s%lld mt%d.%d ct%d.%d y%d o%08x\n", dbid, i.rc,
                          i.f.type, i.f.mode, i.f.nlink, static_cast<long long>(i.f.size), i.f.mtime.tv_sec,
                          i.f.mtime.tv_usec, i.f.ctime.tv_sec, i.f.ctime.tv_usec, static_cast<int>(i.mtype),
                          i.oid.time_low);
            s += line;
        }
        return s;
    }
    // The view record of the root directory.
    uint32_t root_cover()
    {
        int st = 0;
        obj_entry *root = locate_dbid(vob(), fake_.root_ver(), 0, &st);
        EXPECT_NE(root, nullptr);
        if (root == nullptr) return 0;
        obj_entry *cover = obj_2view_obj(root);
        uint32_t dbid = cover != nullptr ? cover->dbid : 0;
        obj_free(root);
        return dbid;
    }
    uint32_t vob_dbid(const tbs_uuid_t &u)
    {
        uint32_t dbid = 0;
        EXPECT_EQ(tarn_db_vob_lookup(&u, &dbid), 0);
        return dbid;
    }
    // A view object made straight in the database (mode 0777), unnamed.
    static uint32_t raw_inode(uint32_t vob, uint32_t type, vob_mtype_t mtype, uint32_t n)
    {
        tbs_fstat_db_t f = test_attrs(type, 0777);
        f.nlink = type == TBS_FTYPE_DIR ? 1 : 0;
        tbs_oid_t o = test_oid(0x900000 + n);
        uint32_t dbid = 0;
        EXPECT_EQ(tna_db_trans_start(1), 0);
        EXPECT_EQ(tna_db_inode_create(vob, &o, &f, mtype, &dbid, nullptr), 0);
        if (type == TBS_FTYPE_DIR) {
            EXPECT_EQ(tna_db_dir_create(dbid), 0);
        }
        EXPECT_EQ(tna_db_trans_end(1), 0);
        return dbid;
    }
    static void raw_link(uint32_t dir, const char *name, uint32_t obj)
    {
        tbs_fstat_db_t df, of;
        uint32_t cookie = 0;
        EXPECT_EQ(tna_db_trans_start(1), 0);
        EXPECT_EQ(tna_db_link(dir, name, obj, TNA_DB_ENT_VALID, &df, &of, 0, nullptr, &cookie), 0);
        EXPECT_EQ(tna_db_trans_end(1), 0);
    }

    view_fhandle_t root_{};
};

// Every refusal answers its status and leaves the view database as it was.
TEST_F(RpcChangeTest, FailureTable)
{
    view_fhandle_t d = mkdir(root_, "d");
    view_fhandle_t sub = mkdir(d, "sub");
    view_fhandle_t e = mkdir(root_, "e");
    create(e, "x");
    view_fhandle_t f = create(root_, "f");
    fake_.make_file(fake_.root_ver(), "vobfile");
    view_fhandle_t vobdir = handle_of(fake_.make_dir(fake_.root_ver(), "vobdir"));
    view_fhandle_t vobfile = handle_of(resolve(root_, "vobfile"));

    // A derived object (meta-type 22) and a view object of meta-type 4.
    view_fhandle_t m22{};
    {
        int st = 0;
        obj_entry *r = locate_dbid(vob(), fake_.root_ver(), 0, &st);
        ASSERT_NE(r, nullptr);
        view_set_attr_t a = perm(0644, TBS_FTYPE_REG);
        a.mask |= VIEW_SATTR_TYPE;
        tbs_oid_t o = test_oid(0x800001);
        obj_entry *obj = tarn_db_create(nullptr, r, "m22", &o, &a, 0, 1, nullptr, &st);
        ASSERT_NE(obj, nullptr);
        makehandle(obj, 0, &m22);
        obj_free(obj);
        obj_free(r);
    }
    const uint32_t own = vob_dbid(fake_.uuid());
    view_fhandle_t m4 = raw_handle(fake_.uuid(), raw_inode(own, TBS_FTYPE_REG, 4, 1));

    // Two directories that name each other, and one that names itself: no
    // way up to the root from any of them.
    const uint32_t l1 = raw_inode(own, TBS_FTYPE_DIR, 19, 2), l2 = raw_inode(own, TBS_FTYPE_DIR, 19, 3);
    raw_link(l2, "x", l1);
    raw_link(l1, "y", l2);
    const uint32_t s = raw_inode(own, TBS_FTYPE_DIR, 19, 4);
    raw_link(s, "self", s);

    // Another VOB known to the view database, with a directory and a file.
    tbs_uuid_t other = fake_.uuid();
    other.time_low ^= 0x5A5A;
    uint32_t other_dbid = 0;
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tna_db_vob_create(&other, ":", &other_dbid), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    const uint32_t v2dir = raw_inode(other_dbid, TBS_FTYPE_DIR, 19, 5);
    const uint32_t v2file = raw_inode(other_dbid, TBS_FTYPE_REG, 19, 6);
    raw_link(v2dir, "g", v2file);

    view_fhandle_t history = root_;
    history.flags |= VIEW_FHANDLE_HISTORY;
    view_fhandle_t elem = handle_of(fake_.obj(fake_.root_ver()).elem_dbid);
    elem.flags &= ~VIEW_FHANDLE_HISTORY;
    // Database id 1 while the VOB's object of absent names (which borrows
    // it) is cached: a handle never reaches that object; this VOB has no
    // object 1, so its metadata is unavailable.
    EXPECT_EQ(resolve(root_, "absent"), 0u);
    view_fhandle_t absent = root_;
    absent.dbid = absent.elem_dbid = 1;
    absent.gen = 0;
    const view_fhandle_t h_l1 = raw_handle(fake_.uuid(), l1), h_s = raw_handle(fake_.uuid(), s);
    const view_fhandle_t h_v2dir = raw_handle(other, v2dir), h_v2file = raw_handle(other, v2file);

    view_fhandle_t out{};
    view_vstat_t vs, dvs;
    bool_t cur = 0;
    view_set_attr_t dir_attr = perm(0755), file_attr = perm(0644, TBS_FTYPE_REG);
    auto mk = [&](const view_fhandle_t &dir, const char *name) {
        return ns_mkdir(&dir, name, &dir_attr, &kAnyTime, &out, &vs, &dvs, &cur);
    };
    auto mv = [&](const view_fhandle_t &from, const char *a, const view_fhandle_t &to, const char *b) {
        return ns_rename(&from, a, &to, b, &kAnyTime, &dvs, &cur);
    };
    auto ln = [&](const view_fhandle_t &obj, const char *name) {
        return ns_link(&obj, &root_, name, &kAnyTime, &dvs, &cur);
    };
    struct Case {
        const char *what;
        std::function<int()> call;
        int status;
    };
    const std::vector<Case> cases = {
        {"mkdir through a history handle", [&] { return mk(history, "n"); }, 1080},
        {"rename from a history handle", [&] { return mv(history, "f", root_, "n"); }, 1080},
        {"mkdir in an element", [&] { return mk(elem, "n"); }, 1080},
        {"mkdir in dbid 1", [&] { return mk(absent, "n"); }, 1001},
        {"link of dbid 1", [&] { return ln(absent, "n"); }, 1001},
        {"remove in an element", [&] { return ns_remove(&elem, "f", &kAnyTime, &dvs, &cur); }, 1080},
        {"remove of a VOB name", [&] { return ns_remove(&root_, "vobfile", &kAnyTime, &dvs, &cur); }, 1080},
        {"rename of a VOB object", [&] { return mv(root_, "vobfile", root_, "n"); }, 1080},
        {"rename over a VOB name", [&] { return mv(root_, "f", root_, "vobfile"); }, 1080},
        {"setattr of a VOB object", [&] { return ns_setattr(&vobfile, &file_attr, &vs); }, 1080},
        {"change_mtype of a VOB object", [&] { return ns_change_mtype(&vobfile, 23, &vs); }, 1080},
        {"mkdir over a name", [&] { return mk(root_, "f"); }, 1067},
        {"create over a name",
         [&] { return ns_create(&root_, "d", &file_attr, 0, &kAnyTime, &out, &vs, nullptr, nullptr, &dvs, &cur); },
         1067},
        {"symlink over a name",
         [&] { return ns_symlink(&root_, "vobfile", &file_attr, "t", &kAnyTime, &out, &vs, &dvs, &cur); }, 1067},
        {"link over a name", [&] { return ln(f, "d"); }, 1067},
        {"create of type 2",
         [&] {
             view_set_attr_t a = perm(0644, TBS_FTYPE_DIR);
             return ns_create(&root_, "n", &a, 0, &kAnyTime, &out, &vs, nullptr, nullptr, &dvs, &cur);
         },
         1063},
        {"remove of a directory", [&] { return ns_remove(&root_, "d", &kAnyTime, &dvs, &cur); }, 1071},
        {"rename over a directory", [&] { return mv(root_, "f", root_, "e"); }, 1071},
        {"rmdir of a file", [&] { return ns_rmdir(&root_, "f", &kAnyTime, &dvs, &cur); }, 1070},
        {"remove through a file handle", [&] { return ns_remove(&f, "x", &kAnyTime, &dvs, &cur); }, 1070},
        {"rmdir of a non-empty directory", [&] { return ns_rmdir(&root_, "e", &kAnyTime, &dvs, &cur); }, 1085},
        {"rename across VOBs", [&] { return mv(root_, "f", h_v2dir, "f"); }, 1068},
        {"link across VOBs", [&] { return ln(h_v2file, "n"); }, 1068},
        {"link of a VOB directory", [&] { return ln(vobdir, "n"); }, 1068},
        {"link of a history-mode handle",
         [&] {
             view_fhandle_t h = f;
             h.flags |= VIEW_FHANDLE_HISTORY;
             return ln(h, "n");
         },
         1068},
        {"link of a directory", [&] { return ln(d, "n"); }, 1051},
        {"rename of a into a", [&] { return mv(root_, "d", d, "n"); }, 1072},
        {"rename of a into a/b", [&] { return mv(root_, "d", sub, "n"); }, 1072},
        {"rename of the source directory itself", [&] { return mv(h_s, "self", root_, "n"); }, 1072},
        {"rename of \".\"", [&] { return mv(d, ".", root_, "n"); }, 1072},
        {"name with a separator", [&] { return mk(root_, "a/b"); }, 1072},
        {"rename into a parent loop", [&] { return mv(root_, "d", h_l1, "n"); }, 1052},
        // No object is its own parent: the parent walk refuses.
        {"rename below a directory that names itself", [&] { return mv(root_, "d", h_s, "n"); }, 1013},
        {"rename of an absent name", [&] { return mv(root_, "absent", root_, "n"); }, 1052},
        {"change_mtype to 20", [&] { return ns_change_mtype(&f, 20, &vs); }, 1072},
        {"change_mtype of meta-type 22", [&] { return ns_change_mtype(&m22, 23, &vs); }, 1072},
        {"change_oid option 3", [&] { return ns_change_oid(&f, 3, &vs); }, 1072},
    };

    const std::vector<uint32_t> watched = {root_cover(), d.dbid, sub.dbid, e.dbid, f.dbid, m22.dbid,
                                           l1,           l2,     s,        v2dir,  v2file};
    const std::string before = sig(watched);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ks_base_test::Capture capture;
        EXPECT_EQ(c.call(), c.status);
        EXPECT_EQ(sig(watched), before);
        // Driver input is answered, never reported as an internal error.
        EXPECT_EQ(capture.text().find("Unexpected mtype"), std::string::npos) << capture.text();
    }

    // A view object of a meta-type no view object has: reported as an
    // internal error, and the process goes on.
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(ns_change_mtype(&m4, 23, &vs), 1008);
        EXPECT_NE(capture.text().find("Unexpected mtype(4)"), std::string::npos) << capture.text();
        EXPECT_EQ(inode(m4.dbid).mtype, 4);
    }
    EXPECT_EQ(resolve(root_, "f"), f.dbid);
    EXPECT_EQ(resolve(d, "sub"), sub.dbid);
}

// Write access refused to ns_change_mtype or ns_change_oid: 1001, and the
// object is dropped from the cache (the next use reads it again).
TEST_F(RpcChangeTest, RefusedWriteFlushesTheObject)
{
    view_fhandle_t ro = mkdir(root_, "ro", 0555);
    const std::string before = sig({ro.dbid});
    view_vstat_t vs;
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        ASSERT_EQ(vstat(ro).fstat.type, TBS_FTYPE_DIR); // cached again
        obj_entry *cached = obj_get(vob(), ro.dbid);
        ASSERT_NE(cached, nullptr);
        obj_free(cached);
        EXPECT_EQ(which == 0 ? ns_change_mtype(&ro, 23, &vs) : ns_change_oid(&ro, 1, &vs), 1001);
        EXPECT_EQ(obj_get(vob(), ro.dbid), nullptr);
    }
    EXPECT_EQ(sig({ro.dbid}), before);
}

// Renaming a name onto another name of the same object changes nothing.
TEST_F(RpcChangeTest, RenameOntoTheSameObjectChangesNothing)
{
    view_fhandle_t f = create(root_, "f");
    view_vstat_t dvs;
    bool_t cur = 0;
    ASSERT_EQ(ns_link(&f, &root_, "g", &kAnyTime, &dvs, &cur), 0);
    const std::vector<uint32_t> watched = {root_cover(), f.dbid};
    const std::string before = sig(watched);
    EXPECT_EQ(inode(f.dbid).f.nlink, 2u);
    EXPECT_EQ(ns_rename(&root_, "f", &root_, "g", &kAnyTime, &dvs, &cur), 0);
    EXPECT_EQ(ns_rename(&root_, "g", &root_, "g", &kAnyTime, &dvs, &cur), 0);
    EXPECT_EQ(sig(watched), before);
    EXPECT_EQ(resolve(root_, "f"), f.dbid);
    EXPECT_EQ(resolve(root_, "g"), f.dbid);
}

// A symbolic link's size is its text's length; a second time of -1/-1 asks
// for the current time, any other is kept.
TEST_F(RpcChangeTest, SymlinkSizeAndTime)
{
    struct Case {
        const char *name;
        ks_timeval_t given;
        bool now;
    };
    const Case cases[] = {
        {"now", {-1, -1}, true},
        {"given", {1000, 5}, false},
        {"half", {-1, 5}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        view_set_attr_t a = perm(0777);
        a.mask |= VIEW_SATTR_TIME2;
        a.time2 = c.given;
        a.size = 99;
        const std::string text = std::string("to/") + c.name;
        ks_timeval_t t0, t1;
        date_get_timeval(&t0);
        view_fhandle_t h{};
        view_vstat_t vs, dvs;
        bool_t cur = 0;
        ASSERT_EQ(ns_symlink(&root_, c.name, &a, text.c_str(), &kAnyTime, &h, &vs, &dvs, &cur), 0);
        date_get_timeval(&t1);
        EXPECT_EQ(vs.fstat.type, TBS_FTYPE_LNK);
        EXPECT_EQ(vs.fstat.size, static_cast<int64_t>(text.size()));
        const ks_timeval_t m = vs.fstat.mtime;
        if (c.now) {
            EXPECT_TRUE(m.tv_sec > t0.tv_sec || (m.tv_sec == t0.tv_sec && m.tv_usec >= t0.tv_usec));
            EXPECT_TRUE(m.tv_sec < t1.tv_sec || (m.tv_sec == t1.tv_sec && m.tv_usec <= t1.tv_usec));
        } else {
            EXPECT_EQ(m.tv_sec, c.given.tv_sec);
            EXPECT_EQ(m.tv_usec, c.given.tv_usec);
        }
        EXPECT_EQ(inode(h.dbid).f.size, static_cast<int64_t>(text.size()));
        int st = 0;
        obj_entry *obj = locate_dbid(vob(), h.dbid, 0, &st);
        ASSERT_NE(obj, nullptr);
        char buf[64] = "";
        EXPECT_EQ(tarn_db_readlink(obj, sizeof buf, buf), 0);
        EXPECT_EQ(buf, text);
        obj_free(obj);
    }
}

// The directory-current flag: the request time equals the directory's
// modification time to the microsecond, read just before the change.
TEST_F(RpcChangeTest, DirectoryCurrentFlagIsExact)
{
    view_fhandle_t d = mkdir(root_, "d");
    view_fhandle_t f = create(d, "f");
    struct Case {
        int dsec, dusec;
        bool_t current;
    };
    const Case cases[] = {{0, 0, 1}, {0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}};
    int n = 0;
    for (const Case &c : cases) {
        for (const char *op : {"mkdir", "create", "link", "remove"}) {
            SCOPED_TRACE(std::string(op) + " " + std::to_string(c.dsec) + "." + std::to_string(c.dusec));
            ks_timeval_t t = vstat(d).fstat.mtime;
            t.tv_sec += c.dsec;
            t.tv_usec += c.dusec;
            std::string name = std::string(op) + std::to_string(n++);
            view_fhandle_t out{};
            view_vstat_t vs, dvs;
            bool_t cur = 7;
            view_set_attr_t a = perm(0755, TBS_FTYPE_REG);
            int rc = -1;
            if (std::strcmp(op, "mkdir") == 0) {
                rc = ns_mkdir(&d, name.c_str(), &a, &t, &out, &vs, &dvs, &cur);
            } else if (std::strcmp(op, "create") == 0) {
                rc = ns_create(&d, name.c_str(), &a, 0, &t, &out, &vs, nullptr, nullptr, &dvs, &cur);
            } else if (std::strcmp(op, "link") == 0) {
                rc = ns_link(&f, &d, name.c_str(), &t, &dvs, &cur);
            } else {
                ASSERT_EQ(ns_link(&f, &d, name.c_str(), &kAnyTime, &dvs, &cur), 0);
                t = vstat(d).fstat.mtime;
                t.tv_sec += c.dsec;
                t.tv_usec += c.dusec;
                cur = 7;
                rc = ns_remove(&d, name.c_str(), &t, &dvs, &cur);
            }
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(cur, c.current);
            // The directory's attributes after the change.
            const view_vstat_t now = vstat(d);
            EXPECT_EQ(dvs.fstat.mtime.tv_sec, now.fstat.mtime.tv_sec);
            EXPECT_EQ(dvs.fstat.mtime.tv_usec, now.fstat.mtime.tv_usec);
            EXPECT_EQ(dvs.fstat.size, now.fstat.size);
        }
    }
}

// ns_change_oid: a new oid each time; the mode's top bit set, reset or kept
// as asked, and when it is already as asked only the oid changes.
TEST_F(RpcChangeTest, ChangeOidOptions)
{
    struct Case {
        bool top_before;
        view_change_oid_option option;
        bool top_after;
    };
    const Case cases[] = {{false, 0, false}, {false, 1, true},  {true, 1, true},
                          {true, 2, false},  {false, 2, false}, {true, 0, true}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.top_before) + " option " + std::to_string(c.option));
        std::string name = "f" + std::to_string(n++);
        view_fhandle_t f = create(root_, name.c_str());
        if (c.top_before) {
            view_set_attr_t a{};
            a.mask = VIEW_SATTR_MODE;
            a.mode = 0x80000000u;
            view_vstat_t vs;
            ASSERT_EQ(ns_setattr(&f, &a, &vs), 0);
            ASSERT_NE(vs.fstat.mode & 0x80000000u, 0u);
        }
        const view_vstat_t before = vstat(f);
        const Inode stored = inode(f.dbid);
        view_vstat_t after;
        ASSERT_EQ(ns_change_oid(&f, c.option, &after), 0);
        EXPECT_NE(std::memcmp(&after.obj_oid, &before.obj_oid, sizeof before.obj_oid), 0);
        EXPECT_EQ((after.fstat.mode & 0x80000000u) != 0, c.top_after);
        EXPECT_EQ(after.fstat.mode & 0xFFFu, before.fstat.mode & 0xFFFu);
        const Inode now = inode(f.dbid);
        EXPECT_EQ(std::memcmp(&now.oid, &after.obj_oid, sizeof now.oid), 0);
        if (c.top_after == c.top_before) {
            // Only the oid, and the change time that records it: no other
            // attribute moved.
            tbs_fstat_db_t f = now.f;
            f.ctime = stored.f.ctime;
            EXPECT_EQ(std::memcmp(&f, &stored.f, sizeof f), 0);
        }
        // Without an output the change is made all the same.
        ASSERT_EQ(ns_change_oid(&f, 0, nullptr), 0);
        const Inode later = inode(f.dbid);
        EXPECT_NE(std::memcmp(&later.oid, &now.oid, sizeof now.oid), 0);
        EXPECT_EQ(resolve(root_, name.c_str()), f.dbid);
    }
}

// A rename whose unlink of the old name fails after the new name was
// linked: the new name goes again and the failure is the answer. A
// replaced target was removed first and stays removed.
TEST_F(RpcChangeTest, RenameWhoseUnlinkFailsKeepsOnlyTheSourceName)
{
    view_fhandle_t d = mkdir(root_, "d");
    view_fhandle_t f = create(root_, "f");
    view_fhandle_t dd = mkdir(root_, "dd");
    view_fhandle_t t = create(d, "t");
    const uint32_t cover = root_cover();
    view_vstat_t dvs;
    bool_t cur = 0;
    struct Case {
        const char *from;
        const view_fhandle_t *obj;
        const char *to;
        uint32_t nlink;
    };
    const Case cases[] = {{"f", &f, "moved", 1}, {"f", &f, "t", 1}, {"dd", &dd, "moved", 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        const std::string root_before = sig({cover});
        const bool replaces = resolve(d, c.to) != 0;
        g_unlink_fault = {c.from, 1008, 1};
        EXPECT_EQ(ns_rename(&root_, c.from, &d, c.to, &kAnyTime, &dvs, &cur), 1008);
        EXPECT_EQ(g_unlink_fault.count, 0);
        int st = 0;
        EXPECT_EQ(resolve(root_, c.from), c.obj->dbid);
        EXPECT_EQ(resolve(d, c.to, &st), 0u);
        EXPECT_EQ(st, 1052);
        EXPECT_EQ(db_entry(d, c.to), 1002);
        EXPECT_EQ(db_entry(root_, c.from), 0);
        EXPECT_EQ(sig({cover}), root_before);
        EXPECT_EQ(inode(c.obj->dbid).f.nlink, c.nlink);
        if (replaces) {
            EXPECT_EQ(inode(t.dbid).rc, 1087);
        }
    }
    // Without the fault the same renames move the names.
    ASSERT_EQ(ns_rename(&root_, "f", &d, "moved", &kAnyTime, &dvs, &cur), 0);
    ASSERT_EQ(ns_rename(&root_, "dd", &d, "dd", &kAnyTime, &dvs, &cur), 0);
    EXPECT_EQ(resolve(d, "moved"), f.dbid);
    EXPECT_EQ(resolve(d, "dd"), dd.dbid);
    int st = 0;
    EXPECT_EQ(resolve(root_, "f", &st), 0u);
    EXPECT_EQ(st, 1052);
    EXPECT_EQ(inode(dd.dbid).f.nlink, 2u);
}

// The main paths: make, link, move, replace, remove, set attributes,
// change the meta-type.
TEST_F(RpcChangeTest, ChangesSucceed)
{
    view_fhandle_t out{};
    view_vstat_t vs, dvs;
    bool_t cur = 0;

    // mkdir: a directory, named, with the attributes asked for.
    view_set_attr_t a = perm(0750);
    ASSERT_EQ(ns_mkdir(&root_, "d", &a, &kAnyTime, &out, &vs, &dvs, &cur), 0);
    view_fhandle_t d = out;
    EXPECT_EQ(vs.fstat.type, TBS_FTYPE_DIR);
    EXPECT_EQ(vs.fstat.mode & 0777u, 0750u);
    EXPECT_EQ(resolve(root_, "d"), d.dbid);
    EXPECT_NE(d.flags & VIEW_FHANDLE_VIEW_OBJ, 0u);
    EXPECT_EQ(dvs.fstat.type, TBS_FTYPE_DIR);

    // create: the container path and its length; without room none.
    a = perm(0640, TBS_FTYPE_REG);
    char path[256];
    uint32_t len = 0;
    ASSERT_EQ(ns_create(&d, "f", &a, sizeof path, &kAnyTime, &out, &vs, path, &len, &dvs, &cur), 0);
    view_fhandle_t f = out;
    EXPECT_EQ(vs.fstat.type, TBS_FTYPE_REG);
    EXPECT_GT(len, 0u);
    EXPECT_EQ(len, std::strlen(path));
    EXPECT_EQ(std::string(path).rfind(TARN_STORAGE_ROOT "/", 0), 0u) << path;
    len = 9;
    ASSERT_EQ(ns_create(&d, "g", &a, 0, &kAnyTime, &out, &vs, path, &len, &dvs, &cur), 0);
    view_fhandle_t g = out;
    EXPECT_EQ(len, 0u);

    // link: a second name, the directory's attributes read again.
    const int64_t size = vstat(d).fstat.size;
    ASSERT_EQ(ns_link(&f, &root_, "f2", &kAnyTime, &dvs, &cur), 0);
    EXPECT_EQ(resolve(root_, "f2"), f.dbid);
    EXPECT_EQ(vstat(f).fstat.nlink, 2u);
    EXPECT_EQ(dvs.fstat.size, vstat(root_).fstat.size);
    // A VOB version may be linked too.
    fake_.make_file(fake_.root_ver(), "vobfile");
    view_fhandle_t vobfile = handle_of(resolve(root_, "vobfile"));
    ASSERT_EQ(ns_link(&vobfile, &d, "v", &kAnyTime, &dvs, &cur), 0);
    EXPECT_EQ(db_entry(d, "v"), 0);

    // rename: a move, then a replacement whose old object goes.
    ASSERT_EQ(ns_rename(&root_, "f2", &d, "f3", &kAnyTime, &dvs, &cur), 0);
    EXPECT_EQ(resolve(d, "f3"), f.dbid);
    int st = 0;
    EXPECT_EQ(resolve(root_, "f2", &st), 0u);
    EXPECT_EQ(st, 1052);
    EXPECT_EQ(vstat(f).fstat.nlink, 2u);
    EXPECT_GT(dvs.fstat.size, size);
    ASSERT_EQ(ns_rename(&d, "g", &d, "f3", &kAnyTime, &dvs, &cur), 0);
    EXPECT_EQ(resolve(d, "f3"), g.dbid);
    EXPECT_EQ(vstat(f).fstat.nlink, 1u);

    // remove: the last name takes the object with it.
    ASSERT_EQ(ns_remove(&d, "f3", &kAnyTime, &dvs, &cur), 0);
    EXPECT_EQ(inode(g.dbid).rc, 1087);
    EXPECT_EQ(resolve(d, "f3", &st), 0u);
    EXPECT_EQ(st, 1052);
    EXPECT_EQ(dvs.fstat.size, vstat(d).fstat.size);

    // setattr: the mode of a view object.
    view_set_attr_t m = perm(0600);
    ASSERT_EQ(ns_setattr(&f, &m, &vs), 0);
    EXPECT_EQ(vs.fstat.mode & 0777u, 0600u);
    EXPECT_EQ(inode(f.dbid).f.mode & 0777u, 0600u);

    // change_mtype among the view-private meta-types.
    ASSERT_EQ(ns_change_mtype(&f, 23, &vs), 0);
    EXPECT_EQ(vs.mtype, 23);
    EXPECT_EQ(inode(f.dbid).mtype, 23);
    ASSERT_EQ(ns_change_mtype(&f, 19, nullptr), 0);
    EXPECT_EQ(inode(f.dbid).mtype, 19);

    // A directory moves with its contents, and stays removable.
    view_fhandle_t e = mkdir(root_, "e");
    view_fhandle_t inner = mkdir(e, "inner");
    ASSERT_EQ(ns_rename(&root_, "e", &d, "e2", &kAnyTime, &dvs, &cur), 0);
    EXPECT_EQ(resolve(d, "e2"), e.dbid);
    EXPECT_EQ(resolve(e, "inner"), inner.dbid);
    EXPECT_EQ(inode(e.dbid).f.nlink, 3u); // ".", its name, and inner's ".."
    ASSERT_EQ(ns_rmdir(&e, "inner", &kAnyTime, &dvs, &cur), 0);
    EXPECT_EQ(inode(inner.dbid).rc, 1087);
    ASSERT_EQ(ns_rmdir(&d, "e2", &kAnyTime, &dvs, &cur), 0);
    EXPECT_EQ(inode(e.dbid).rc, 1087);
}

// ns_adopt_cover_dir: a view-private directory over a VOB directory of the
// same name moves under the VOB directory's own view record.
TEST_F(RpcChangeTest, AdoptCoverDir)
{
    const uint32_t ver = fake_.make_dir(fake_.root_ver(), "p");
    const uint32_t elem = fake_.obj(ver).elem_dbid;
    int st = 0;
    obj_entry *root = locate_dbid(vob(), fake_.root_ver(), 0, &st);
    ASSERT_NE(root, nullptr);
    view_set_attr_t a = perm(0755, TBS_FTYPE_DIR);
    a.mask |= VIEW_SATTR_TYPE;
    tbs_oid_t o = test_oid(0x800002);
    obj_entry *priv = tarn_db_create(nullptr, root, "p", &o, &a, 0, 0, nullptr, &st);
    ASSERT_NE(priv, nullptr);
    const uint32_t priv_dbid = priv->dbid;
    obj_free(priv);
    view_fhandle_t ph = raw_handle(fake_.uuid(), priv_dbid);
    view_fhandle_t inside = create(ph, "inside");

    obj_entry *el = locate_dbid(vob(), elem, 0, &st);
    ASSERT_NE(el, nullptr);
    const tbs_oid_t elem_oid = el->oid;
    lookup_invalidate(root, "p");

    // The name must be both a view entry and a VOB name; the element must be
    // cached.
    const tbs_oid_t stranger = test_oid(0x800003);
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(ns_adopt_cover_dir(&fake_.uuid(), fake_.root_ver(), "f", &elem_oid), 1008);
    }
    EXPECT_EQ(ns_adopt_cover_dir(&fake_.uuid(), fake_.root_ver(), "p", &stranger), 1002);
    EXPECT_EQ(inode(priv_dbid).rc, 0);

    ASSERT_EQ(ns_adopt_cover_dir(&fake_.uuid(), fake_.root_ver(), "p", &elem_oid), 0);
    EXPECT_EQ(inode(priv_dbid).rc, 1087);
    ASSERT_NE(el->cover_obj, nullptr);
    EXPECT_EQ(inode(inside.dbid).rc, 0);
    obj_free(el);
    obj_free(root);
    EXPECT_EQ(resolve(handle_of(ver), "inside"), inside.dbid);
}

} // namespace
} // namespace nstest
