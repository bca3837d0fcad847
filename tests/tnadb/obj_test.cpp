// Name-space changes of the object API: create, link, rename to a unique
// name, adopt, delete, recovery into lost+found and VOB removal, over a fresh
// view database and the recording name-space fake.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ks/base_capture.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_storage.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "tnadb_fake_ns.h"
#include "tnadb_fixture.h"

namespace tnadbtest {
namespace {

tbs_uuid_t uuid_of(uint8_t n)
{
    tbs_uuid_t u;
    std::memset(&u, 0, sizeof u);
    u.time_low = 0x0A0B0C00u + n;
    u.node[5] = n;
    return u;
}
tbs_oid_t oid_of(uint32_t n)
{
    tbs_oid_t o;
    std::memset(&o, 0, sizeof o);
    o.time_low = n;
    o.node[0] = 0x42;
    return o;
}

struct Inode {
    int rc = 0;
    tbs_fstat_db_t f{};
    vob_mtype_t mtype = 0;
    std::string text;
};

struct Entry {
    int rc = 0;
    uint32_t dbid = 0;
    uint32_t state = 0;
};

class ObjTest : public ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create();
        ASSERT_EQ(tarn_storage_init(), 0);
        vob_ = make_vob(uuid_of(1), "vobtag");
        root_ = make_obj(vob_, 0x10, oid_of(100), 2); // a VOB directory without view record
        tbs_fstat_db_t f{};
        f.type = TBS_FTYPE_DIR;
        f.mtime = {1000, 0};
        set_vob_attrs(root_, f);
    }
    void TearDown() override
    {
        reset_fake();
        ViewDbTest::TearDown();
    }

    static Inode inode(uint32_t dbid)
    {
        Inode i;
        EXPECT_EQ(tna_db_trans_start(0), 0);
        i.rc = tna_db_inode_read(dbid, nullptr, nullptr, &i.f, &i.mtype, nullptr);
        char text[1024] = "";
        if (i.rc == 0) {
            EXPECT_EQ(tna_db_inode_read_text(dbid, text, sizeof text), 0);
        }
        i.text = text;
        tna_db_trans_end(0);
        return i;
    }
    static Entry entry(uint32_t dir, const char *name)
    {
        Entry e;
        EXPECT_EQ(tna_db_trans_start(0), 0);
        e.rc = tna_db_dir_entry_lookup(dir, name, &e.dbid, &e.state);
        tna_db_trans_end(0);
        return e;
    }
    static view_set_attr_t attr(uint32_t type)
    {
        view_set_attr_t a{};
        a.type = type;
        return a;
    }
    // Creates name in dir; the object (with the fake's one reference).
    obj_entry *make(obj_entry *dir, const char *name, uint32_t type, uint32_t n, const char *text = nullptr)
    {
        view_set_attr_t a = attr(type);
        tbs_oid_t o = oid_of(n);
        int st = -1;
        obj_entry *obj = tarn_db_create(nullptr, dir, name, &o, &a, 0, 0, text, &st);
        EXPECT_EQ(st, 0) << name;
        EXPECT_NE(obj, nullptr) << name;
        return obj;
    }
    uint32_t cover() const { return root_->cover_obj != nullptr ? root_->cover_obj->dbid : 0; }

    view_vob *vob_ = nullptr;
    obj_entry *root_ = nullptr;
};

// Create and link over each kind of entry: stored state, link counts, the
// directory's size and link count, texts, and the callbacks in order.
TEST_F(ObjTest, CreateAndLinkTable)
{
    struct Case {
        const char *kind;
        uint32_t type; // 0: a white-out, linked only
        const char *text;
        uint32_t nlink; // after create
        bool container;
    };
    const Case cases[] = {
        {"file", TBS_FTYPE_REG, nullptr, 1, true},
        {"dir", TBS_FTYPE_DIR, nullptr, 2, false},
        {"symlink", TBS_FTYPE_LNK, "target/of/link", 1, false},
        {"whiteout", 0, nullptr, 0, false},
    };
    uint32_t n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        std::string name = std::string("n_") + c.kind, name2 = std::string("m_") + c.kind;
        const int64_t grow = static_cast<int64_t>(name.size()) + 43;
        obj_entry *obj = nullptr;
        if (c.type != 0) {
            uint32_t before_size = 0, before_nlink = 0;
            if (cover() != 0) {
                Inode d = inode(cover());
                before_size = static_cast<uint32_t>(d.f.size);
                before_nlink = d.f.nlink;
            }
            clear_calls();
            obj = make(root_, name.c_str(), c.type, n++, c.text);
            ASSERT_NE(obj, nullptr);
            ASSERT_NE(cover(), 0u);
            std::vector<std::string> want = {"locate_cover_set", "fstat_get", "fstat_cache_update_obj",
                                             "locate_activate_view_obj", "lookup_view_add"};
            if (n > 2) want.erase(want.begin()); // the cover exists from the first row on
            EXPECT_EQ(call_names(), want);
            FakeCall add = calls_of("lookup_view_add").at(0);
            EXPECT_EQ(add.obj, root_);
            EXPECT_EQ(add.obj2, obj);
            EXPECT_EQ(add.name, name);
            EXPECT_EQ(add.dbid, obj->dbid);
            EXPECT_EQ(add.state, TNA_DB_ENT_VALID);
            EXPECT_EQ(add.cookie & TNA_DB_COOKIE_BASE, TNA_DB_COOKIE_BASE);
            EXPECT_EQ(calls_of("fstat_cache_update_obj").at(0).obj, root_->cover_obj);

            Inode i = inode(obj->dbid);
            EXPECT_EQ(i.f.type, c.type);
            EXPECT_EQ(i.f.nlink, c.nlink);
            EXPECT_EQ(i.mtype, 19);
            EXPECT_EQ(i.f.mode, 0777u);
            if (c.container)
                EXPECT_FALSE(i.text.empty());
            else
                EXPECT_EQ(i.text, c.text != nullptr ? c.text : "");
            Inode d = inode(cover());
            if (before_size != 0) {
                EXPECT_EQ(d.f.size, before_size + grow);
                EXPECT_EQ(d.f.nlink, before_nlink + (c.type == TBS_FTYPE_DIR ? 1u : 0u));
            }
            // The VOB time is behind the new one: the directory gets a fresh time.
            EXPECT_GT(d.f.mtime.tv_sec, 1000);
            Entry e = entry(cover(), name.c_str());
            EXPECT_EQ(e.dbid, obj->dbid);
            EXPECT_EQ(e.state & (TNA_DB_ENT_VALID | TNA_DB_ENT_WHITEOUT), TNA_DB_ENT_VALID);
        }

        // A second name for the object (or a white-out).
        Inode before = inode(cover());
        clear_calls();
        ASSERT_EQ(tarn_db_link(nullptr, root_, name2.c_str(), obj, TNA_DB_ENT_HIJACKED | 0x4), 0);
        std::vector<std::string> want = {"fstat_get", "fstat_cache_update_obj", "fstat_cache_update_obj",
                                         "lookup_view_add"};
        if (obj == nullptr) want.erase(want.begin() + 2);
        EXPECT_EQ(call_names(), want);
        FakeCall add = calls_of("lookup_view_add").at(0);
        const uint32_t state = TNA_DB_ENT_HIJACKED | TNA_DB_ENT_VALID | (obj == nullptr ? TNA_DB_ENT_WHITEOUT : 0);
        EXPECT_EQ(add.state, state);
        EXPECT_EQ(add.dbid, obj != nullptr ? obj->dbid : 0u);
        Entry e = entry(cover(), name2.c_str());
        ASSERT_EQ(e.rc, 0);
        EXPECT_EQ(e.dbid, obj != nullptr ? obj->dbid : 0u);
        EXPECT_EQ(e.state & (TNA_DB_ENT_VALID | TNA_DB_ENT_WHITEOUT | TNA_DB_ENT_HIJACKED), state);
        Inode d = inode(cover());
        EXPECT_EQ(d.f.size, before.f.size + static_cast<int64_t>(name2.size()) + 43);
        if (obj != nullptr) {
            EXPECT_EQ(inode(obj->dbid).f.nlink, c.nlink + 1);
        }
    }
}

// A valid entry that names an object is replaced: the old object goes first.
TEST_F(ObjTest, CreateOverAnObjectReplacesIt)
{
    obj_entry *old = make(root_, "f", TBS_FTYPE_REG, 1);
    ASSERT_NE(old, nullptr);
    view_set_attr_t a = attr(TBS_FTYPE_REG);
    tbs_oid_t o = oid_of(2);
    int st = -1;
    obj_entry *obj = tarn_db_create(nullptr, root_, "f", &o, &a, TNA_DB_ENT_VALID, 1, nullptr, &st);
    ASSERT_EQ(st, 0);
    ASSERT_NE(obj, nullptr);
    // The old object is gone (its dbid may well be the new one's now).
    uint32_t found = 0;
    tbs_oid_t old_oid = oid_of(1);
    EXPECT_EQ(tarn_db_oid2dbid(vob_->dbid, &old_oid, &found, nullptr, nullptr, nullptr), 1002);
    EXPECT_EQ(tarn_db_oid2dbid(vob_->dbid, &o, &found, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(found, obj->dbid);
    Inode i = inode(obj->dbid);
    EXPECT_EQ(i.mtype, 22); // created with the derived flag
    EXPECT_EQ(i.f.nlink, 1u);
    EXPECT_EQ(entry(cover(), "f").dbid, obj->dbid);
}

// Failures: a text that cannot be stored changes nothing; a database that
// waits for recovery answers quietly.
TEST_F(ObjTest, CreateFailures)
{
    std::string long_text(1024, 'x');
    view_set_attr_t a = attr(TBS_FTYPE_LNK);
    tbs_oid_t o = oid_of(1);
    int st = 0;
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(tarn_db_create(nullptr, root_, "l", &o, &a, 0, 0, long_text.c_str(), &st), nullptr);
        EXPECT_EQ(st, 1084);
        EXPECT_NE(capture.text().find("View_db_create of l in "), std::string::npos) << capture.text();
    }
    EXPECT_EQ(calls().size(), 0u);

    ASSERT_EQ(tna_db_state_change('r'), 0);
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(tarn_db_create(nullptr, root_, "l", &o, &a, 0, 0, "t", &st), nullptr);
        EXPECT_EQ(st, 1022);
        EXPECT_EQ(tarn_db_link(nullptr, root_, "w", nullptr, 0), 1022);
        EXPECT_EQ(capture.text(), "");
    }
    ASSERT_EQ(tna_db_state_change('m'), 0);

    // An activation that fails after the commit reports its status.
    {
        ks_base_test::Capture capture;
        fail_next_activate(1062);
        EXPECT_EQ(tarn_db_create(nullptr, root_, "l", &o, &a, 0, 0, "t", &st), nullptr);
        EXPECT_EQ(st, 1062);
        EXPECT_NE(capture.text().find("View_db_create of l in vobtag:"), std::string::npos) << capture.text();
    }

    // A name that is taken: the white-out is named in the message.
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(tarn_db_link(nullptr, root_, "l", nullptr, 0), 1067);
        EXPECT_NE(capture.text().find("View_db_link of l in vobtag:0x10 to white-out: "), std::string::npos)
            << capture.text();
    }
}

// A VOB object gets its view record before the link's transaction.
TEST_F(ObjTest, LinkOfAVobObjectMakesItsCover)
{
    ASSERT_NE(make(root_, "f", TBS_FTYPE_REG, 1), nullptr);
    obj_entry *version = make_obj(vob_, 0x30, oid_of(300), 5);
    clear_calls();
    ASSERT_EQ(tarn_db_link(nullptr, root_, "v", version, 0), 0);
    ASSERT_NE(version->cover_obj, nullptr);
    EXPECT_EQ(call_names(), (std::vector<std::string>{"fstat_get", "locate_cover_set", "fstat_cache_update_obj",
                                                      "fstat_cache_update_obj", "lookup_view_add"}));
    EXPECT_EQ(entry(cover(), "v").dbid, version->cover_obj->dbid);
    Inode i = inode(version->cover_obj->dbid);
    EXPECT_EQ(i.f.type, TBS_FTYPE_REG);
    EXPECT_EQ(i.f.nlink, 1u);
}

TEST_F(ObjTest, RenameUniqueTakesTheFirstFreeName)
{
    obj_entry *a = make(root_, "a", TBS_FTYPE_REG, 1);
    ASSERT_NE(make(root_, "a.keep", TBS_FTYPE_REG, 2), nullptr);
    ASSERT_NE(make(root_, "a.keep.1", TBS_FTYPE_REG, 3), nullptr);
    ASSERT_NE(a, nullptr);
    const int64_t size = inode(cover()).f.size;
    forget_attrs(root_); // its time is read again, before the transaction
    clear_calls();
    char new_name[256] = "";
    ASSERT_EQ(tarn_db_rename_unique(root_, "a", ".keep", new_name), 0);
    EXPECT_STREQ(new_name, "a.keep.2");
    EXPECT_EQ(entry(cover(), "a").rc, 1002);
    EXPECT_EQ(entry(cover(), "a.keep.2").dbid, a->dbid);
    EXPECT_EQ(inode(a->dbid).f.nlink, 1u);
    EXPECT_EQ(inode(cover()).f.size, size + 7); // "a.keep.2" in place of "a"
    bool invalidated = false;
    for (const FakeCall &c : calls_of("lookup_invalidate"))
        invalidated |= c.name == "a";
    EXPECT_TRUE(invalidated);
    EXPECT_EQ(calls_of("fstat_cache_update_obj").back().fstat.size, size + 7);
    EXPECT_EQ(call_names().at(0), "fstat_get");

    // A directory without view record gets its cover first.
    obj_entry *bare = make_obj(vob_, 0x40, oid_of(400), 2);
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(tarn_db_rename_unique(bare, "x", ".keep", new_name), 1002);
    }
    EXPECT_NE(bare->cover_obj, nullptr);

    std::string long_name(251, 'n'); // with ".keep": 256 bytes, no room for the terminator
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(tarn_db_rename_unique(root_, long_name.c_str(), ".keep", new_name), 1084);
        EXPECT_NE(capture.text().find("View_db_rename_unique of"), std::string::npos) << capture.text();
    }
}

// A directory keeps its link count through a rename, so its last unlink
// still removes it.
TEST_F(ObjTest, RenamedDirectoryStaysRemovable)
{
    obj_entry *d = make(root_, "d", TBS_FTYPE_DIR, 1);
    ASSERT_NE(d, nullptr);
    const uint32_t root_nlink = inode(cover()).f.nlink;
    char new_name[256] = "";
    ASSERT_EQ(tarn_db_rename_unique(root_, "d", ".keep", new_name), 0);
    EXPECT_STREQ(new_name, "d.keep");
    EXPECT_EQ(inode(d->dbid).f.nlink, 2u);
    EXPECT_EQ(inode(cover()).f.nlink, root_nlink);
    uint32_t dbid = d->dbid;
    ASSERT_EQ(tarn_db_unlink(nullptr, root_, "d.keep", TNA_DB_ENT_VALID), 0);
    EXPECT_EQ(inode(dbid).rc, 1087);
}

// Adopt moves more than one listing batch of a private directory into the
// element's new view record; every moved object keeps its link count.
TEST_F(ObjTest, AdoptMovesEveryBatch)
{
    obj_entry *priv = make(root_, "p", TBS_FTYPE_DIR, 1);
    ASSERT_NE(priv, nullptr);
    obj_entry *sub = make(priv, "sub", TBS_FTYPE_DIR, 2);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(tarn_db_link(nullptr, priv, "gone", nullptr, 0), 0);
    // Long names: about 34 entries fill one 4096-byte batch.
    const int files = 80;
    std::vector<std::string> names;
    std::vector<uint32_t> dbids;
    ASSERT_EQ(tna_db_trans_start(1), 0);
    uint32_t vob_dbid = vob_->dbid;
    for (int i = 0; i < files; ++i) {
        char name[128];
        std::snprintf(name, sizeof name, "%03d_%s", i, std::string(96, 'f').c_str());
        tbs_fstat_db_t f{};
        f.type = TBS_FTYPE_REG;
        f.usid = f.gsid = CREDUTL_SID_DONTCARE;
        tbs_oid_t o = oid_of(1000 + i);
        uint32_t dbid = 0, cookie = 0;
        ASSERT_EQ(tna_db_inode_create(vob_dbid, &o, &f, 19, &dbid, nullptr), 0);
        tbs_fstat_db_t df, of;
        ASSERT_EQ(tna_db_link(priv->dbid, name, dbid, TNA_DB_ENT_VALID, &df, &of, 0, nullptr, &cookie), 0);
        names.push_back(name);
        dbids.push_back(dbid);
    }
    ASSERT_EQ(tna_db_trans_end(1), 0);

    obj_entry *elem = make_obj(vob_, 0x20, oid_of(500), 2);
    forget_attrs(root_); // its time is read again (outside any transaction)
    uint32_t state = 0;
    uint32_t priv_dbid = priv->dbid, sub_dbid = sub->dbid;
    ASSERT_EQ(tarn_db_adopt(nullptr, root_, elem, "p", &state), 0);
    EXPECT_EQ(state & TNA_DB_ENT_VALID, TNA_DB_ENT_VALID);
    ASSERT_NE(elem->cover_obj, nullptr);
    const uint32_t adopted = elem->cover_obj->dbid;
    EXPECT_EQ(entry(cover(), "p").rc, 1002);
    EXPECT_EQ(inode(priv_dbid).rc, 1087);
    for (int i = 0; i < files; ++i) {
        Entry e = entry(adopted, names[i].c_str());
        ASSERT_EQ(e.dbid, dbids[i]) << names[i];
        EXPECT_EQ(inode(dbids[i]).f.nlink, 1u) << names[i];
    }
    EXPECT_EQ(entry(adopted, "sub").dbid, sub_dbid);
    EXPECT_EQ(inode(sub_dbid).f.nlink, 2u);
    Entry w = entry(adopted, "gone");
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(w.dbid, 0u);
    EXPECT_EQ(inode(adopted).f.nlink, 1u); // the moved subdirectory's ".."
    bool invalidated = false;
    for (const FakeCall &c : calls_of("lookup_invalidate"))
        invalidated |= c.obj == root_ && c.name == "p";
    EXPECT_TRUE(invalidated);

    // A moved file's one name is its last.
    ASSERT_EQ(tarn_db_unlink(nullptr, elem, names[0].c_str(), TNA_DB_ENT_VALID), 0);
    EXPECT_EQ(inode(dbids[0]).rc, 1087);
}

TEST_F(ObjTest, AdoptRefusals)
{
    obj_entry *priv = make(root_, "p", TBS_FTYPE_DIR, 1);
    ASSERT_NE(make(root_, "f", TBS_FTYPE_REG, 2), nullptr);
    ASSERT_NE(priv, nullptr);
    obj_entry *covered = make_obj(vob_, 0x21, oid_of(501), 2);
    int st = 0;
    ASSERT_NE(tarn_db_cover_obj(&st, covered), nullptr);
    struct Case {
        const char *what;
        obj_entry *dir;
        obj_entry *elem;
        const char *name;
        int rc;
    };
    const Case cases[] = {
        {"element with a view record", root_, covered, "p", 1001},
        {"element of another meta-type", root_, make_obj(vob_, 0x22, oid_of(502), 5), "p", 1001},
        {"view directory", priv, make_obj(vob_, 0x23, oid_of(503), 2), "p", 1001},
        {"no such name", root_, make_obj(vob_, 0x24, oid_of(504), 2), "none", 1002},
        {"not a directory", root_, make_obj(vob_, 0x25, oid_of(505), 2), "f", 1008},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ks_base_test::Capture capture;
        EXPECT_EQ(tarn_db_adopt(nullptr, c.dir, c.elem, c.name, nullptr), c.rc);
        EXPECT_NE(capture.text().find("View_db_adopt of"), std::string::npos) << capture.text();
    }
    EXPECT_EQ(entry(cover(), "p").dbid, priv->dbid);
    EXPECT_EQ(inode(priv->dbid).rc, 0);
}

TEST_F(ObjTest, DeleteRefusesDirectories)
{
    obj_entry *d = make(root_, "d", TBS_FTYPE_DIR, 1);
    obj_entry *f = make(root_, "f", TBS_FTYPE_REG, 2);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(f, nullptr);
    uint32_t d_dbid = d->dbid, f_dbid = f->dbid;
    clear_calls();
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(tarn_db_delete(d), 1001);
        EXPECT_NE(capture.text().find("View_db_delete of"), std::string::npos) << capture.text();
    }
    EXPECT_EQ(call_names(), std::vector<std::string>{"obj_free"});
    EXPECT_EQ(inode(d_dbid).rc, 0);

    clear_calls();
    EXPECT_EQ(tarn_db_delete(f), 0);
    EXPECT_EQ(call_names(), std::vector<std::string>{"obj_flush"});
    EXPECT_EQ(inode(f_dbid).rc, 1087);
}

// Recovery parks the object's container in lost+found and drops the name.
TEST_F(ObjTest, RecoverObjectParksTheContainer)
{
    obj_entry *f = make(root_, "f", TBS_FTYPE_REG, 1);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(tarn_db_link(nullptr, root_, "w", nullptr, 0), 0);
    const std::string container = std::string(".s/") + inode(f->dbid).text;
    korvid_test::write_file(container, "contents");
    const int64_t size = inode(cover()).f.size;
    uint32_t f_dbid = f->dbid;

    char parked[1024] = "";
    tbs_uuid_t u = uuid_of(1);
    tbs_oid_t dir = oid_of(100);
    ASSERT_EQ(tarn_db_recover_object(&u, &dir, "f", 0, parked), 0);
    EXPECT_NE(std::string(parked).find("lost+found"), std::string::npos) << parked;
    EXPECT_EQ(korvid_test::read_file(parked), "contents");
    struct stat sb;
    EXPECT_NE(stat(container.c_str(), &sb), 0);
    EXPECT_EQ(entry(cover(), "f").rc, 1002);
    EXPECT_EQ(inode(f_dbid).rc, 1087);
    EXPECT_EQ(inode(cover()).f.size, size - 44);

    // A white-out has nothing to recover and stays; quietly.
    ks_base_test::Capture capture;
    EXPECT_EQ(tarn_db_recover_object(&u, &dir, "w", 0, parked), 1002);
    EXPECT_EQ(entry(cover(), "w").rc, 0);
    EXPECT_EQ(capture.text(), "");
}

// The VOB goes only once no file of it is left; its empty directory records
// go with it.
TEST_F(ObjTest, VobDeleteWaitsForTheFiles)
{
    obj_entry *f = make(root_, "f", TBS_FTYPE_REG, 1);
    ASSERT_NE(f, nullptr);
    uint32_t cover_dbid = cover();
    tbs_uuid_t u = uuid_of(1);
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(tarn_db_vob_delete(&u), 1085);
        EXPECT_EQ(capture.text(), "");
    }
    EXPECT_EQ(inode(cover_dbid).rc, 0);
    uint32_t dbid = 0;
    EXPECT_EQ(tarn_db_vob_lookup(&u, &dbid), 0);

    ASSERT_EQ(tarn_db_unlink(nullptr, root_, "f", TNA_DB_ENT_VALID), 0);
    EXPECT_EQ(tarn_db_vob_delete(&u), 0);
    EXPECT_EQ(inode(cover_dbid).rc, 1087);
    EXPECT_EQ(tarn_db_vob_lookup(&u, &dbid), 1002);
    tbs_uuid_t other = uuid_of(9);
    EXPECT_EQ(tarn_db_vob_delete(&other), 1002);
}

// A VOB looked up in one database is looked up afresh in the next one
// opened, even with no write between: it lies elsewhere there, or nowhere.
TEST_F(ObjTest, AVobIsLookedUpAfreshInAnotherDatabase)
{
    const tbs_uuid_t u = uuid_of(1), first = uuid_of(7);
    uint32_t here = 0, there = 0;
    ASSERT_EQ(tarn_db_vob_create(vob_), 0);
    ASSERT_EQ(tarn_db_vob_lookup(&u, &here), 0);
    ASSERT_EQ(tna_db_close_db(), 0);
    // Another database, where the VOB comes second.
    ASSERT_EQ(mkdir("other", 0777), 0);
    ASSERT_EQ(chdir("other"), 0);
    ASSERT_EQ(mkdir(".s", 0777), 0);
    int created = 0;
    ASSERT_EQ(tarn_db_init(&created), 0);
    ASSERT_EQ(tarn_db_vob_create(make_vob(first, "first")), 0);
    ASSERT_EQ(tarn_db_vob_create(make_vob(u, "vobtag")), 0);
    ASSERT_EQ(tarn_db_vob_lookup(&u, &there), 0);
    ASSERT_NE(there, here);
    ASSERT_EQ(tna_db_close_db(), 0);
    ASSERT_EQ(chdir(".."), 0);

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Each open is looked in at once: the same VOB, where that database
        // holds it.
        ASSERT_EQ(chdir(i == 0 ? "other" : ".."), 0);
        ASSERT_EQ(tarn_db_init(&created), 0);
        uint32_t got = 0;
        EXPECT_EQ(tarn_db_vob_lookup(&u, &got), 0);
        EXPECT_EQ(got, i == 0 ? there : here);
        ASSERT_EQ(tna_db_close_db(), 0);
    }
}

} // namespace
} // namespace tnadbtest
