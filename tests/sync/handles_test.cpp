// Handles on view-database objects over a real view database: the VOB
// record a root handle makes, creations from server records (with the
// agent's own modification times), lookups and read states against the
// view's generation, oid and id maps, load-rule scopes, and the hooks that
// start and close the database. Every test ends with the VNS invariant
// checker.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "nt/ntregy.h"
#include "support/test_support.h"
#include "tnadb/tnadb_fixture.h"
#include "tnadb/vns_checker.h"

namespace {

tbs_oid_t oid_of(uint32_t n)
{
    tbs_oid_t o;
    std::memset(&o, 0, sizeof o);
    o.time_low = n;
    o.node[0] = 0x5A;
    return o;
}

std::string oid_str(const tbs_oid_t &oid)
{
    char buf[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&oid, buf);
}

bool later(const ks_timeval_t &a, const ks_timeval_t &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

const ks_timeval_t server_mtime = {2000, 7};

// A record as the server sends it: attributes with the server's mtime.
tarn_vstat_t record(uint32_t obj, uint32_t elem, vob_mtype_t mtype, uint32_t ftype, const char *text = "")
{
    tarn_vstat_t r;
    std::memset(&r, 0, sizeof r);
    r.vstat.obj_oid = oid_of(obj);
    r.vstat.elem_oid = oid_of(elem);
    r.vstat.mtype = mtype;
    r.vstat.event_time = {3000, 0};
    r.vstat.fstat.type = ftype;
    r.vstat.fstat.mode = 0755;
    r.vstat.fstat.nlink = 1;
    r.vstat.fstat.usid = CREDUTL_SID_DONTCARE;
    r.vstat.fstat.gsid = CREDUTL_SID_DONTCARE;
    r.vstat.fstat.size = 10;
    r.vstat.fstat.mtime = server_mtime;
    std::snprintf(r.text, sizeof r.text, "%s", text);
    return r;
}

// A VOB of the open database whose entries the tests create through the
// handles, under the default scope.
struct TestVob {
    tbs_uuid_t uuid{};
    tbs_oid_t scope{};
    uint32_t gn = 0;

    // Call with the database open.
    void init()
    {
        std::memset(&uuid, 0, sizeof uuid);
        uuid.time_low = 0xB0B;
        scope = TNAgent_View_db::default_scope_oid();
        EXPECT_EQ(tarn_db_get_def_scope_gn(&gn), 0);
    }
    // The VOB's root directory (oid 1, element 2): its id.
    uint32_t make_root()
    {
        TNAgent_View_db_root_dir root(uuid);
        tarn_vstat_t r = record(1, 2, 3, TBS_FTYPE_DIR);
        tarn_vstat_t e = record(2, 2, 2, TBS_FTYPE_DIR);
        uint32_t root_id = 0, elem_id = 0;
        EXPECT_EQ(root.create(&scope, gn, 0, &r, &e, &root_id, &elem_id), 0);
        EXPECT_NE(root_id, 0u);
        EXPECT_NE(elem_id, 0u);
        return root_id;
    }
    // One entry through add_db_entry; its id (0 on failure).
    uint32_t add(uint32_t dir, const char *name, vob_mtype_t mtype, uint32_t obj, uint32_t elem,
                 const char *text = "", uint32_t entry_gn = 0)
    {
        uint32_t ftype = mtype == 3 ? TBS_FTYPE_DIR : mtype == 7 ? TBS_FTYPE_LNK : TBS_FTYPE_REG;
        tarn_vstat_t o = record(obj, elem, mtype, ftype, text);
        tarn_vstat_t e = record(elem, elem, mtype == 3 ? 2 : 5, ftype);
        uint32_t id = 0, elem_id = 0;
        // Not the null oid, to see that it is written.
        tbs_oid_t other = oid_of(999);
        EXPECT_EQ(TNAgent_View_db::add_db_entry(uuid, mtype, name, dir, &scope, entry_gn ? entry_gn : gn, 3, false,
                                                &o, &e, &id, &elem_id, &other),
                  0)
            << name;
        EXPECT_EQ(oid_str(other), oid_str(TBS_OID_NULL)) << name;
        if (mtype == 7) {
            EXPECT_EQ(elem_id, id) << name;
        }
        return id;
    }
    uint32_t dbid()
    {
        uint32_t id = 0;
        EXPECT_EQ(tarn_db_vob_lookup(&uuid, &id), 0);
        return id;
    }
};

// A new database with its default scope and a VOB.
class HandlesTest : public tnadbtest::ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        create();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(tarn_db_create_def_scope(), 0);
        vob_.init();
        vob_uuid_ = vob_.uuid;
        def_scope_ = vob_.scope;
        def_gn_ = vob_.gn;
    }
    void TearDown() override
    {
        TNAgent_View::set_current_gn(0, false);
        if (db_state[0] != '\0') {
            EXPECT_EQ(vns_check_invariants(), "");
        }
        ViewDbTest::TearDown();
    }

    uint32_t make_root() { return vob_.make_root(); }
    uint32_t add(uint32_t dir, const char *name, vob_mtype_t mtype, uint32_t obj, uint32_t elem,
                 const char *text = "", uint32_t gn = 0)
    {
        return vob_.add(dir, name, mtype, obj, elem, text, gn);
    }
    uint32_t vob_dbid() { return vob_.dbid(); }

    TestVob vob_;
    tbs_uuid_t vob_uuid_{};
    tbs_oid_t def_scope_{};
    uint32_t def_gn_ = 0;
};

TEST_F(HandlesTest, RootHandleCreatesAnUnknownVobOtherHandlesDoNot)
{
    TNAgent_View_db_version ver(vob_uuid_);
    EXPECT_EQ(ver.load_data(), 1002);
    EXPECT_EQ(ver.vob_dbid(), 0u);
    uint32_t id = 5;
    vob_mtype_t type = 0;
    EXPECT_EQ(ver.lookup("x", &id, &type), 1001);

    TNAgent_View_db_root_dir root(vob_uuid_);
    ASSERT_EQ(root.load_data(), 0);
    EXPECT_NE(root.vob_dbid(), 0u);
    EXPECT_FALSE(root.has_root_dir());
    TNAgent_View_db_vob vob(vob_uuid_);
    uint32_t found = 0;
    ASSERT_EQ(vob.lookup_vob(&found), 0);
    EXPECT_EQ(found, root.vob_dbid());
    EXPECT_TRUE(vob.found());

    // Nothing loaded, nothing answered.
    EXPECT_EQ(root.get_dbid(&id), 20001);
    EXPECT_EQ(id, 5u);
    tarn_vstat_t st;
    EXPECT_EQ(root.get_tnstat(&st), 20001);
    EXPECT_EQ(root.invalidate_obj(), 20001);
}

// Every kind of entry made from server records comes back through the
// handle of its class, by id and by oid, with the stored attributes.
TEST_F(HandlesTest, EntriesByMtypeComeBackAsTheirClass)
{
    uint32_t root = make_root();
    uint32_t dir = add(root, "src", 3, 10, 11);
    uint32_t file = add(dir, "a.c", 6, 20, 21);
    uint32_t link = add(dir, "lnk", 7, 30, 30, "a.c");
    ASSERT_NE(dir, 0u);
    ASSERT_NE(file, 0u);
    ASSERT_NE(link, 0u);
    uint32_t elem = 0;
    tbs_oid_t elem_oid = oid_of(21);
    ASSERT_TRUE(TNAgent_View_db::elem_oid_to_dbid(&elem_oid, vob_uuid_, &elem));
    ASSERT_NE(elem, 0u);

    struct Case {
        uint32_t dbid;
        uint32_t oid;
        vob_mtype_t mtype;
        const char *cls;
    } cases[] = {
        {dir, 10, 3, "version"}, {file, 20, 6, "version"}, {link, 30, 7, "symlink"}, {elem, 21, 5, "element"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cls + std::to_string(c.dbid));
        for (int by_oid = 0; by_oid < 2; by_oid++) {
            vob_mtype_t type = -1;
            tbs_oid_t oid = oid_of(c.oid);
            std::unique_ptr<TNAgent_View_db_object> h(by_oid ? TNAgent_View_db::get_object_oid(vob_uuid_, &oid, &type)
                                                             : TNAgent_View_db::get_object(vob_uuid_, c.dbid, &type));
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(type, c.mtype);
            std::string cls = dynamic_cast<TNAgent_View_db_symlink *>(h.get())   ? "symlink"
                              : dynamic_cast<TNAgent_View_db_element *>(h.get()) ? "element"
                              : dynamic_cast<TNAgent_View_db_version *>(h.get()) ? "version"
                                                                                  : "other";
            EXPECT_EQ(cls, c.cls);
            uint32_t id = 0;
            EXPECT_EQ(h->get_dbid(&id), 0);
            EXPECT_EQ(id, c.dbid);
            tarn_vstat_t st;
            ASSERT_EQ(h->get_tnstat(&st), 0);
            EXPECT_EQ(oid_str(st.vstat.obj_oid), oid_str(oid_of(c.oid)));
            EXPECT_EQ(st.vstat.mtype, c.mtype);
            if (c.mtype == 7) {
                EXPECT_STREQ(st.text, "a.c");
            }
        }
        tbs_oid_t back;
        EXPECT_EQ(TNAgent_View_db::obj_dbid_to_oid(c.dbid, vob_uuid_, &back), true);
        EXPECT_EQ(oid_str(back), oid_str(oid_of(c.oid)));
    }

    // A version is no element; the null oid maps to nothing; an unknown oid fails.
    uint32_t id = 7;
    tbs_oid_t ver_oid = oid_of(20);
    EXPECT_FALSE(TNAgent_View_db::elem_oid_to_dbid(&ver_oid, vob_uuid_, &id));
    vob_mtype_t type = 9;
    EXPECT_TRUE(TNAgent_View_db::obj_oid_to_dbid_mtype(&TBS_OID_NULL, vob_uuid_, &id, &type));
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(type, 0);
    tbs_oid_t unknown = oid_of(555);
    EXPECT_FALSE(TNAgent_View_db::obj_oid_to_dbid(&unknown, vob_uuid_, &id));
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(TNAgent_View_db::get_object_oid(vob_uuid_, &unknown, &type), nullptr);

    // Kinds add_db_entry does not make.
    for (vob_mtype_t bad : {2, 5, 4, 0, 99}) {
        tarn_vstat_t o = record(40, 41, bad, TBS_FTYPE_REG);
        tarn_vstat_t e = record(41, 41, 5, TBS_FTYPE_REG);
        uint32_t new_id = 0, new_elem = 0;
        EXPECT_EQ(TNAgent_View_db::add_db_entry(vob_uuid_, bad, "bad", dir, &def_scope_, def_gn_, 3, false, &o, &e,
                                                &new_id, &new_elem, nullptr),
                  20001)
            << bad;
    }
    TNAgent_View_db_version d(vob_uuid_, vob_dbid(), dir);
    std::vector<view_db_sub_ver_entry> names;
    ASSERT_EQ(d.readdir(names), 0);
    EXPECT_EQ(names.size(), 2u);
}

// An entry older than the view's generation is never answered from the
// database: the caller must ask the server.
TEST_F(HandlesTest, LookupAnswersOnlyCurrentEntries)
{
    uint32_t root = make_root();
    uint32_t file = add(root, "a.c", 6, 20, 21);
    TNAgent_View_db_version dir(vob_uuid_, vob_dbid(), root);
    uint32_t id = 0;
    vob_mtype_t type = 0;
    ASSERT_EQ(dir.lookup("a.c", &id, &type), 0);
    EXPECT_EQ(id, file);
    EXPECT_EQ(type, 6);
    EXPECT_EQ(dir.lookup("none", &id, &type), 1002);

    TNAgent_View::set_current_gn(def_gn_ + 1, false);
    id = 0;
    EXPECT_EQ(dir.lookup("a.c", &id, &type), 1033);
    EXPECT_EQ(id, 0u);
    // An entry written under the new generation is current again.
    uint32_t fresh = add(root, "b.c", 6, 22, 23, "", def_gn_ + 1);
    ASSERT_EQ(dir.lookup("b.c", &id, &type), 0);
    EXPECT_EQ(id, fresh);
}

TEST_F(HandlesTest, ReadDoneHoldsUntilStaleAndRemovalsAreReported)
{
    uint32_t root = make_root();
    add(root, "a.c", 6, 20, 21);
    add(root, "b.c", 6, 22, 23);
    TNAgent_View_db_version dir(vob_uuid_, vob_dbid(), root);
    EXPECT_FALSE(dir.is_readdir_done());

    // No entry removed: the directory's flush is queued (no thread manager
    // here, so it is dropped) and the state recorded.
    ASSERT_EQ(dir.set_readdir_done(true), 0);
    EXPECT_TRUE(dir.is_readdir_done());

    // A name not seen by the next read goes when the read completes; the
    // caller that asked to be told drops the view's caches itself.
    ASSERT_EQ(dir.invalidate_name("a.c"), 0);
    bool removed = false;
    ASSERT_EQ(dir.set_readdir_done(true, &removed), 0);
    EXPECT_TRUE(removed);
    uint32_t id = 0;
    vob_mtype_t type = 0;
    EXPECT_EQ(dir.lookup("a.c", &id, &type), 1002);
    ASSERT_EQ(dir.lookup("b.c", &id, &type), 0);

    // Without a served view nobody can drop the view's caches: a failure,
    // not a silent success.
    ASSERT_EQ(dir.invalidate_name("b.c"), 0);
    EXPECT_EQ(dir.set_readdir_done(true), 1001);
    EXPECT_EQ(dir.lookup("b.c", &id, &type), 1002);

    TNAgent_View::set_current_gn(def_gn_ + 1, false);
    EXPECT_FALSE(dir.is_readdir_done());
}

// The root directory stands behind id 1, also when its generation is stale.
TEST_F(HandlesTest, DbidOneIsTheRootEvenWhenStale)
{
    uint32_t root_id = make_root();
    for (uint32_t gn : {0u, def_gn_ + 5}) {
        SCOPED_TRACE(gn);
        TNAgent_View::set_current_gn(gn, false);
        tbs_oid_t oid = TBS_OID_NULL;
        ASSERT_TRUE(TNAgent_View_db::obj_dbid_to_oid(1, vob_uuid_, &oid));
        EXPECT_EQ(oid_str(oid), oid_str(oid_of(1)));
        TNAgent_View_db_root_dir root(vob_uuid_);
        uint32_t id = 0;
        EXPECT_EQ(root.get_root_dir(&id), gn == 0 ? 0 : 1033);
        EXPECT_EQ(id, root_id);
    }
    // A VOB without a root has nothing behind id 1.
    tbs_uuid_t other = vob_uuid_;
    other.time_low = 0xC0C;
    tbs_oid_t oid;
    EXPECT_FALSE(TNAgent_View_db::obj_dbid_to_oid(1, other, &oid));

    TNAgent_View::set_current_gn(0, false);
    TNAgent_View_db_root_dir root(vob_uuid_);
    uint32_t elem = 0;
    tarn_vstat_t r, e;
    ASSERT_EQ(root.get_info_dbid(root_id, &elem, &r, &e), 0);
    EXPECT_EQ(r.vstat.mtype, 3);
    EXPECT_EQ(oid_str(r.vstat.obj_oid), oid_str(oid_of(1)));
    EXPECT_EQ(oid_str(r.vstat.elem_oid), oid_str(oid_of(2)));
    EXPECT_EQ(oid_str(e.vstat.obj_oid), oid_str(oid_of(2)));
    EXPECT_NE(elem, 0u);
}

// Each creation stores the agent's own time stamp as mtime, later than the
// one before; the server's mtime is not kept.
TEST_F(HandlesTest, CreationsStoreStrictlyIncreasingMtimes)
{
    ks_timeval_t before;
    TNAgent_Util::unique_timestamp(&before);
    uint32_t root = make_root();
    uint32_t dir = add(root, "src", 3, 10, 11);
    uint32_t file = add(dir, "a.c", 6, 20, 21);
    uint32_t link = add(dir, "lnk", 7, 30, 30, "a.c");
    uint32_t file2 = add(dir, "b.c", 6, 22, 23);
    uint32_t vob = vob_dbid();
    std::vector<std::unique_ptr<TNAgent_View_db_object>> made;
    made.emplace_back(new TNAgent_View_db_root_dir(vob_uuid_, vob, root));
    made.emplace_back(new TNAgent_View_db_version(vob_uuid_, vob, dir));
    made.emplace_back(new TNAgent_View_db_version(vob_uuid_, vob, file));
    made.emplace_back(new TNAgent_View_db_symlink(vob_uuid_, vob, link));
    made.emplace_back(new TNAgent_View_db_version(vob_uuid_, vob, file2));
    ks_timeval_t prev = before;
    for (auto &h : made) {
        tarn_vstat_t st;
        ASSERT_EQ(h->get_tnstat(&st), 0) << h->dbid();
        EXPECT_TRUE(later(st.vstat.fstat.mtime, prev))
            << h->dbid() << ": " << st.vstat.fstat.mtime.tv_sec << "." << st.vstat.fstat.mtime.tv_usec;
        prev = st.vstat.fstat.mtime;
    }
}

// A view made with preserve-vob-modified-time keeps the server's mtimes.
// The served view is process-wide: the case runs in a child of its own,
// which opens its own database through the real start hook.
class PreservedViewTest : public korvid_test::SandboxTest {
};

TEST_F(PreservedViewTest, KeepsServerMtimes)
{
    EXPECT_EXIT(
        {
            std::string storage = dir_ + "/view";
            bool ok = mkdir(storage.c_str(), 0777) == 0 &&
                      ntregy_set_param(NTREGY_ProductHome, korvid_test::build_dir().c_str(), nullptr) == 0;
            TNAgent_View_Handler::get_instance(storage);
            TNAgent_View_Handler::set_view(
                TNAgent_View::create_new(storage, dir_ + "/cache", "", "tag", "", "", 1));
            tna_view_db_install_hooks();
            TNAgent_View_db db(storage, "");
            ok = ok && db.start_db() == 0;
            TestVob vob;
            vob.init();
            uint32_t root = vob.make_root();
            uint32_t file = vob.add(root, "a.c", 6, 20, 21);
            uint32_t link = vob.add(root, "lnk", 7, 30, 30, "a.c");
            ok = ok && !HasFailure();
            uint32_t id = vob.dbid();
            TNAgent_View_db_root_dir r(vob.uuid, id, root);
            TNAgent_View_db_version f(vob.uuid, id, file);
            TNAgent_View_db_symlink l(vob.uuid, id, link);
            for (TNAgent_View_db_object *h : std::vector<TNAgent_View_db_object *>{&r, &f, &l}) {
                tarn_vstat_t st;
                ok = ok && h->get_tnstat(&st) == 0 && st.vstat.fstat.mtime.tv_sec == server_mtime.tv_sec &&
                     st.vstat.fstat.mtime.tv_usec == server_mtime.tv_usec;
            }
            ok = ok && vns_check_invariants().empty() && db.close_db() == 0;
            fprintf(stderr, ok ? "preserved\n" : "changed\n");
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "preserved");
}

TEST_F(HandlesTest, ElementCheckoutVersionRoundTrips)
{
    uint32_t root = make_root();
    add(root, "a.c", 6, 20, 21);
    tbs_oid_t elem_oid = oid_of(21), ver_oid = oid_of(20), got;
    std::string err;
    ASSERT_EQ(TNAgent_View_db_element::set_elem_co_ver_oid(vob_uuid_, &elem_oid, &ver_oid, err), 0);
    EXPECT_EQ(err, "");
    uint32_t id = 0;
    ASSERT_TRUE(TNAgent_View_db::elem_oid_to_dbid(&elem_oid, vob_uuid_, &id));
    TNAgent_View_db_element elem(vob_uuid_, vob_dbid(), id);
    ASSERT_EQ(elem.get_co_ver_oid(&got), 0);
    EXPECT_EQ(oid_str(got), oid_str(ver_oid));
    tarn_vstat_t st;
    ASSERT_EQ(elem.get_tnstat(&st), 0);
    EXPECT_TRUE(st.checked_out);

    tbs_oid_t unknown = oid_of(777);
    EXPECT_EQ(TNAgent_View_db_element::set_elem_co_ver_oid(vob_uuid_, &unknown, &ver_oid, err), 20001);
    EXPECT_NE(err.find("Internal error retrieving element information"), std::string::npos) << err;
}

TEST_F(HandlesTest, ScopeListsAndTheDefaultScope)
{
    std::vector<tarn_scope_t> list;
    ASSERT_EQ(TNAgent_View_db::get_scopes(2, list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(oid_str(list[0].scope_oid), "7435cff0.95a811e3.0000.00:00:00:00:00:00");
    EXPECT_EQ(oid_str(list[0].root_oid), oid_str(TBS_OID_NULL));
    EXPECT_STREQ(list[0].name, "Automatic");
    EXPECT_EQ(list[0].gn, def_gn_);

    ASSERT_EQ(TNAgent_View_db::add_lr_scope(std::string("/vob/src")), 0);
    std::vector<tarn_scope_t> all, rest;
    ASSERT_EQ(TNAgent_View_db::get_scopes(0, all), 0);
    ASSERT_EQ(TNAgent_View_db::get_scopes(1, rest), 0);
    EXPECT_EQ(all.size(), rest.size() + 1);
    bool named = false;
    for (const tarn_scope_t &s : rest)
        named = named || std::string(s.name) == "/vob/src";
    EXPECT_TRUE(named);
    std::vector<tarn_scope_t> removed;
    EXPECT_EQ(TNAgent_View_db::get_scopes(3, removed), 0);

    for (int bad : {4, -1, 100}) {
        std::vector<tarn_scope_t> none;
        EXPECT_EQ(TNAgent_View_db::get_scopes(bad, none), 20031) << bad;
        EXPECT_TRUE(none.empty());
    }
}

// The real hooks: start installs the agent's time stamp, opens the database
// in the storage directory with its default scope; close closes it; a
// second start reopens what the first made.
class StartDbTest : public tnadbtest::ViewDbTest {
protected:
    void TearDown() override
    {
        tna_set_view_db_hooks(nullptr);
        tna_db_set_timestamp(nullptr);
        ViewDbTest::TearDown();
    }
};

TEST_F(StartDbTest, StartAndCloseTheRealDatabase)
{
    tna_view_db_install_hooks();
    ASSERT_EQ(chdir("/"), 0);
    TNAgent_View_db db(dir_, "");
    ASSERT_EQ(db.start_db(), 0);
    EXPECT_TRUE(db.is_opened());
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), dir_);
    EXPECT_EQ(tna_db_set_timestamp(TNAgent_Util::unique_timestamp), &TNAgent_Util::unique_timestamp);
    std::vector<tarn_scope_t> list;
    ASSERT_EQ(TNAgent_View_db::get_scopes(2, list), 0);
    EXPECT_EQ(list.size(), 1u);

    tbs_uuid_t view_uuid;
    std::memset(&view_uuid, 0, sizeof view_uuid);
    view_uuid.time_low = 0x5EE;
    ASSERT_EQ(db.create_vns_view(view_uuid, 7), 0);
    unsigned gn = 0;
    ASSERT_EQ(db.get_vns_view_gn(&gn), 0);
    EXPECT_EQ(gn, 7u);
    EXPECT_EQ(vns_check_invariants(), "");

    ASSERT_EQ(db.close_db(), 0);
    EXPECT_FALSE(db.is_opened());
    ASSERT_EQ(db.start_db(), 0);
    gn = 0;
    ASSERT_EQ(db.get_vns_view_gn(&gn), 0);
    EXPECT_EQ(gn, 7u);
    EXPECT_EQ(vns_check_invariants(), "");
    ASSERT_EQ(db.close_db(), 0);

    TNAgent_View_db missing(dir_ + "/none", "");
    EXPECT_EQ(missing.start_db(), 20001);
    EXPECT_FALSE(missing.is_opened());
}

} // namespace
