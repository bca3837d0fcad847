// The object API's lookups, hijacks, attribute and meta-type changes, VOB
// records and message texts, over a fresh database and the recording fake.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ks/base_capture.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "tnadb_fake_ns.h"
#include "tnadb_fixture.h"

namespace tnadbtest {
namespace {

// Drives the tarn_db_* calls over a freshly created database and checks the returned status
// together with what the call left behind: records read back, calls recorded by the fake, and
// printed or logged text. A test first writes inodes and entries through the fixture's record
// helpers, then wraps their dbids in objects from make_obj and passes those to the call. Helpers
// that open a transaction also close it, so they must run one after another and not inside an open
// one. A Capture scope keeps the output of one step apart from the next.
tbs_oid_t oid_of(uint32_t n)
{
    tbs_oid_t o;
    // The tests compare oids with memcmp over the whole struct, so the bytes that are not set
    // below must be equal in any two of them.
    std::memset(&o, 0, sizeof o);
    o.time_low = n;
    o.node[0] = 0x42;
    return o;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Holds one VOB, vob_, that the record helpers and the calls under test share. The helpers keep
// its dbid in locals and leave vob_->dbid at 0, so a test can still see whether a tarn_db_* call
// filled it in.
class ApiTest : public ViewDbTest {
protected:
    void SetUp() override
    {
        // The base class goes first because dir_ is used right below.
        ViewDbTest::SetUp();
        // Internal errors name the product's host-data directory.
        ASSERT_EQ(ntregy_set_param(NTREGY_HostData, dir_.c_str(), nullptr), 0);
        ASSERT_EQ(mkdir((dir_ + "/var").c_str(), 0777), 0);
        create();
        reset_fake();
        tbs_uuid_t u;
        std::memset(&u, 0, sizeof u);
        u.time_low = 0xABCD;
        // Made after reset_fake(), so the VOB belongs to the fake state this test starts with.
        vob_ = make_vob(u, "vob1");
    }
    void TearDown() override
    {
        reset_fake();
        ViewDbTest::TearDown();
    }
    static tbs_fstat_db_t attrs(uint32_t type, uint32_t nlink)
    {
        // Value-initialised, so size, atime and ctime start at zero; a non-zero ctime later shows
        // that the call under test stamped it.
        tbs_fstat_db_t f{};
        f.type = type;
        f.mode = 0644;
        f.nlink = nlink;
        f.usid = CREDUTL_SID_DONTCARE;
        f.gsid = CREDUTL_SID_DONTCARE;
        f.mtime = {1000, 0};
        return f;
    }
    // Record-layer helpers, each in a write transaction of its own.
    uint32_t vob_dbid()
    {
        uint32_t dbid = 0;
        EXPECT_EQ(tna_db_trans_start(1), 0);
        // Looking up first makes repeated calls return the same record. The text ":" stands for an
        // empty host and an empty path; without the colon tarn_db_vob_read would refuse the
        // record.
        if (tna_db_vob_lookup(&vob_->replica_uuid, &dbid) != 0) {
            EXPECT_EQ(tna_db_vob_create(&vob_->replica_uuid, ":", &dbid), 0);
        }
        EXPECT_EQ(tna_db_trans_end(1), 0);
        return dbid;
    }
    // Creates the record of object n and returns its dbid. The oid is oid_of(n), so n must not
    // repeat within a test that looks objects up by oid. text becomes the clear-text container
    // name of a file or the target of a link.
    uint32_t inode(uint32_t n, uint32_t type, vob_mtype_t mtype, const char *text = "")
    {
        // vob_dbid() runs a complete transaction, so it has to finish before the one below starts.
        uint32_t vob = vob_dbid(), dbid = 0;
        tbs_oid_t o = oid_of(n);
        tbs_fstat_db_t f = attrs(type, type == TBS_FTYPE_DIR ? 2 : 1);
        EXPECT_EQ(tna_db_trans_start(1), 0);
        EXPECT_EQ(tna_db_inode_create(vob, &o, &f, mtype, &dbid, nullptr), 0);
        // A directory needs this second record before entries can be put in it; the inode record
        // alone does not make it one.
        if (type == TBS_FTYPE_DIR) {
            EXPECT_EQ(tna_db_dir_create(dbid), 0);
        }
        if (*text != '\0') {
            EXPECT_EQ(tna_db_inode_write_text(dbid, text), 0);
        }
        EXPECT_EQ(tna_db_trans_end(1), 0);
        return dbid;
    }
    // Adds a name to a directory. The VOB record must exist already, which holds once inode() has
    // made dir or obj.
    void entry(uint32_t dir, const char *name, uint32_t obj, uint32_t state)
    {
        EXPECT_EQ(tna_db_trans_start(1), 0);
        // vob_dbid_in() and not vob_dbid(), because a transaction is open here and the latter
        // would start another.
        EXPECT_EQ(tna_db_dir_entry_create(vob_dbid_in(), dir, name, obj, state, nullptr), 0);
        EXPECT_EQ(tna_db_trans_end(1), 0);
    }
    // Looks the VOB up inside the caller's transaction and creates nothing; a missing record fails
    // the expectation.
    uint32_t vob_dbid_in()
    {
        uint32_t dbid = 0;
        EXPECT_EQ(tna_db_vob_lookup(&vob_->replica_uuid, &dbid), 0);
        return dbid;
    }
    // Entry state, or 0 when there is no such entry.
    uint32_t state_of(uint32_t dir, const char *name)
    {
        uint32_t state = 0;
        EXPECT_EQ(tna_db_trans_start(0), 0);
        // Cleared on failure so that the answer does not depend on what a failed lookup left in
        // the variable.
        if (tna_db_dir_entry_lookup(dir, name, nullptr, &state) != 0) state = 0;
        EXPECT_EQ(tna_db_trans_end(0), 0);
        return state;
    }
    // Reads the stored type, which tests compare with obj->mtype to see that record and object
    // agree. Call it with no transaction open.
    vob_mtype_t mtype_of(uint32_t dbid)
    {
        vob_mtype_t m = 0;
        EXPECT_EQ(tarn_db_dbid2oid(dbid, nullptr, nullptr, nullptr, &m, nullptr), 0);
        return m;
    }
    // A VOB directory whose view record exists but is not cached yet, with
    // one file entry "f" in the given state.
    obj_entry *vob_dir_with_entry(uint32_t state, uint32_t *dir_dbid, uint32_t *file_dbid)
    {
        *dir_dbid = inode(1, TBS_FTYPE_DIR, 2);
        *file_dbid = inode(2, TBS_FTYPE_REG, 19);
        entry(*dir_dbid, "f", *file_dbid, state);
        // The object's own dbid is 0x17, not *dir_dbid. What ties it to the directory record is
        // the shared oid_of(1), so a cover search has to find the record by oid.
        return make_obj(vob_, 0x17, oid_of(1), 2);
    }
    // What went to the event log (internal errors).
    std::string events() const { return korvid_test::read_file(dir_ + "/event.log"); }
    // An inode that existed and was deleted.
    uint32_t deleted_inode(uint32_t n)
    {
        // The dbid is returned although its record is gone. Reading it gives 1087, while an oid
        // that was never stored gives 1002.
        uint32_t dbid = inode(n, TBS_FTYPE_REG, 19);
        EXPECT_EQ(tna_db_trans_start(1), 0);
        EXPECT_EQ(tna_db_inode_delete(dbid, 0), 0);
        EXPECT_EQ(tna_db_trans_end(1), 0);
        return dbid;
    }
    view_vob *vob_ = nullptr;
};

TEST_F(ApiTest, LookupWithoutViewObjectAnswersBeforeAnyTransaction)
{
    // An object of type 2 with dbid 0x10 is not itself a view object, so with no cover there is
    // nothing to search.
    obj_entry *dir = make_obj(vob_, 0x10, oid_of(9), 2); // no cover
    uint32_t dbid = 7, state = 7;
    ks_base_test::Capture capture;
    // Inside a transaction of this thread: starting another would end the
    // process.
    ASSERT_EQ(tna_db_trans_start(0), 0);
    EXPECT_EQ(tarn_db_lookup(dir, "x", &dbid, &state), 1002);
    EXPECT_EQ(tna_db_trans_end(0), 0);
    EXPECT_EQ(capture.text(), "");

    uint32_t d = inode(3, TBS_FTYPE_DIR, 19), f = inode(4, TBS_FTYPE_REG, 19);
    entry(d, "file", f, TNA_DB_ENT_VALID | TNA_DB_ENT_NOPRIV);
    // Type 19 with the record's own dbid makes this a view object, so the lookup works on the
    // directory without a cover.
    obj_entry *view_dir = make_obj(vob_, d, oid_of(3), 19);
    EXPECT_EQ(tarn_db_lookup(view_dir, "file", &dbid, &state), 0);
    EXPECT_EQ(dbid, f);
    // The state comes back whole, with NOPRIV still beside VALID.
    EXPECT_EQ(state, TNA_DB_ENT_VALID | TNA_DB_ENT_NOPRIV);
    EXPECT_EQ(tarn_db_lookup(view_dir, "none", &dbid, &state), 1002);
    std::vector<char> buf(256);
    uint32_t used = 0;
    int eof = 0;
    ASSERT_EQ(tarn_db_readdir(view_dir, 0, reinterpret_cast<view_db_readdir_entry *>(buf.data()),
                              static_cast<uint32_t>(buf.size()), &used, &eof),
              0);
    // Exactly one entry, sized for the four characters of "file", fills the buffer; together with
    // eof this shows that nothing else is listed.
    EXPECT_EQ(used, TNA_DB_READDIR_ENTRY_SIZE(4));
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(std::string(reinterpret_cast<view_db_readdir_entry *>(buf.data())->name), "file");
    EXPECT_EQ(capture.text(), "");
}

// Checks which meta-types get a cover record and of what file type, that refused ones fail with
// 1008, and that a second request reuses the cover already attached to the object.
TEST_F(ApiTest, CoverObjectByMetaType)
{
    struct Case {
        vob_mtype_t mtype;
        uint32_t type; // 0: refused
    } cases[] = {{2, TBS_FTYPE_DIR}, {4, TBS_FTYPE_DIR}, {7, TBS_FTYPE_LNK}, {5, TBS_FTYPE_REG},
                 {9, TBS_FTYPE_REG}, {1, 0},             {10, 0}};
    // Counting up gives each case an object and an oid of its own, so no case finds the cover of
    // an earlier one. The first gets dbid 0x20 + 100 = 0x84 and oid_of(100).
    uint32_t n = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mtype);
        obj_entry *obj = make_obj(vob_, 0x20 + n, oid_of(n), c.mtype);
        ++n;
        ks_base_test::Capture capture;
        // Starts at -1 so that a 0 seen later must have been written by the call.
        int status = -1;
        obj_entry *cover = tarn_db_cover_obj(&status, obj);
        if (c.type == 0) {
            EXPECT_EQ(cover, nullptr);
            EXPECT_EQ(status, 1008);
            // The event log grows over the cases, and the closing parenthesis keeps type 1 from
            // matching type 10. The log carries the internal error, while the captured text names
            // the call that failed.
            EXPECT_TRUE(contains(events(), "Unexpected mtype(" + std::to_string(c.mtype) + ") for object vob1:0x"))
                << events();
            EXPECT_TRUE(contains(capture.text(), "View_db_cover_obj of vob1:0x")) << capture.text();
            continue;
        }
        ASSERT_NE(cover, nullptr);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(obj->cover_obj, cover);
        // Making a cover needs a VOB record, so the first accepted case also creates that and
        // stores its dbid in vob_.
        EXPECT_NE(vob_->dbid, 0u);
        tbs_fstat_db_t f{};
        tbs_oid_t oid{};
        vob_mtype_t m = 0;
        ASSERT_EQ(tarn_db_dbid2oid(cover->dbid, nullptr, &oid, &f, &m, nullptr), 0);
        EXPECT_EQ(f.type, c.type);
        // A new cover has every mode bit set and no links: it carries no attributes of the VOB
        // object, just its oid and meta-type.
        EXPECT_EQ(f.mode, 0xFFFFFFFFu);
        EXPECT_EQ(f.nlink, 0u);
        EXPECT_EQ(m, c.mtype);
        EXPECT_EQ(std::memcmp(&oid, &obj->oid, sizeof oid), 0);
        if (c.type == TBS_FTYPE_DIR) {
            // Status 0 means an empty directory. For files and links the same call fails, since
            // they have no directory record.
            EXPECT_EQ(tarn_db_dir_empty(cover), 0); // it has its directory record
        } else {
            EXPECT_NE(tarn_db_dir_empty(cover), 0);
        }
        // Cached now: the same cover, no new record.
        clear_calls();
        // The second call must answer from obj->cover_obj; a search would show up as
        // locate_cover_set, which is why the recorded calls were cleared first.
        EXPECT_EQ(tarn_db_cover_obj(&status, obj), cover);
        EXPECT_TRUE(calls_of("locate_cover_set").empty());
    }
    // A view object is its own cover.
    obj_entry *view = make_obj(vob_, 0x80000123u, oid_of(1), 19);
    int status = -1;
    EXPECT_EQ(tarn_db_cover_obj(&status, view), view);
    EXPECT_EQ(status, 0);
}

// The cover is made in a transaction of its own before the hijack's: a
// nested start would end the process.
TEST_F(ApiTest, HijackSetGetUnhijackThroughAnUncachedCover)
{
    uint32_t dir = 0, file = 0;
    // The entry already has the HIJACKED bit, but no hijack data is stored until
    // tarn_db_hijack_set runs.
    obj_entry *vdir = vob_dir_with_entry(TNA_DB_ENT_VALID | TNA_DB_ENT_HIJACKED, &dir, &file);
    view_vstat_t vs{};
    vs.obj_oid = oid_of(50);
    vs.elem_oid = oid_of(51);
    ks_base_test::Capture capture;
    ASSERT_EQ(tarn_db_hijack_set(vdir, "f", &vs), 0);
    ASSERT_NE(vdir->cover_obj, nullptr);
    EXPECT_EQ(vdir->cover_obj->dbid, dir); // the record that was there, not a second one
    bool any = false;
    EXPECT_EQ(tarn_db_has_hijacks(&any), 0);
    EXPECT_TRUE(any);
    std::vector<tnagent_hijack_co_info> found;
    ASSERT_EQ(tarn_db_find_hijacks(found), 0);
    // One hijack is reported by its name within the directory plus the oid of that directory, not
    // the oid of the file.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pathname, "f");
    EXPECT_EQ(std::memcmp(&found[0].oid, &vdir->oid, sizeof found[0].oid), 0);

    // Zeroed, so the equal oids below must come from the stored hijack.
    view_vstat_t got{};
    ASSERT_EQ(tarn_db_hijack_get(vdir, "f", &got), 0);
    EXPECT_EQ(std::memcmp(&got.obj_oid, &vs.obj_oid, sizeof got.obj_oid), 0);
    EXPECT_EQ(std::memcmp(&got.elem_oid, &vs.elem_oid, sizeof got.elem_oid), 0);

    clear_calls();
    ASSERT_EQ(tarn_db_unhijack(vdir, "f"), 0);
    // HIJACKED is cleared and VALID stays: the name itself survives, unlike with
    // tarn_db_remove_hijack.
    EXPECT_EQ(state_of(dir, "f"), TNA_DB_ENT_VALID);
    // The whole call list is compared, so any further call into the fake would fail here too.
    EXPECT_EQ(call_names(), std::vector<std::string>{"lookup_invalidate"});
    EXPECT_EQ(tarn_db_has_hijacks(&any), 0);
    EXPECT_FALSE(any);
    // The entry exists but has no hijack, hence 1072; an absent name would give 1002.
    EXPECT_EQ(tarn_db_hijack_get(vdir, "f", &got), 1072);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(ApiTest, UnhijackAndRemoveHijackOfANameNotHijackedChangeNothing)
{
    uint32_t dir = 0, file = 0;
    // VALID and RESET without HIJACKED: a name that exists but has nothing to undo.
    obj_entry *vdir = vob_dir_with_entry(TNA_DB_ENT_VALID | TNA_DB_ENT_RESET, &dir, &file);
    clear_calls();
    {
        // Both calls return 1002, but tarn_db_unhijack also prints a line naming the entry and the
        // directory. Separate scopes keep that line out of the quiet check.
        ks_base_test::Capture capture;
        EXPECT_EQ(tarn_db_unhijack(vdir, "f"), 1002);
        EXPECT_TRUE(contains(capture.text(), "View_db_unhijack of f in vob1:0x17")) << capture.text();
    }
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(tarn_db_remove_hijack(vdir, "f"), 1002);
        EXPECT_EQ(tarn_db_remove_hijack(vdir, "absent"), 1002);
        EXPECT_EQ(capture.text(), ""); // quiet for remove_hijack
    }
    EXPECT_EQ(state_of(dir, "f"), TNA_DB_ENT_VALID | TNA_DB_ENT_RESET);
    tbs_fstat_db_t f{};
    EXPECT_EQ(tarn_db_dbid2oid(file, nullptr, nullptr, &f, nullptr, nullptr), 0);
    // Still the single link that inode() gave the file, so the refused removal did not unlink it.
    EXPECT_EQ(f.nlink, 1u);
    EXPECT_TRUE(calls_of("lookup_invalidate").empty());
    EXPECT_TRUE(calls_of("lookup_view_rm").empty());
}

// The directory's time is fetched before the transaction: a miss in the
// fake reads the database, which inside a transaction would end the process.
TEST_F(ApiTest, RemoveHijackUnlinksTheHijackedName)
{
    uint32_t dir = 0, file = 0;
    obj_entry *vdir = vob_dir_with_entry(TNA_DB_ENT_VALID | TNA_DB_ENT_HIJACKED, &dir, &file);
    int status = 0;
    // The cover is made and cached beforehand, so the removal has no need to create one.
    ASSERT_NE(tarn_db_cover_obj(&status, vdir), nullptr);
    // Forces the miss described above; with the attributes still cached, a fetch at the wrong
    // moment would go unnoticed.
    forget_attrs(vdir);
    ks_base_test::Capture capture;
    ASSERT_EQ(tarn_db_remove_hijack(vdir, "f"), 0) << capture.text();
    EXPECT_EQ(state_of(dir, "f"), 0u);
    // The file had one link, so removing its only name deletes the inode record as well.
    EXPECT_EQ(tarn_db_dbid2oid(file, nullptr, nullptr, nullptr, nullptr, nullptr), 1087);
    auto inv = calls_of("lookup_invalidate");
    ASSERT_FALSE(inv.empty());
    // Just the last invalidation is checked, as the removal may cause more than one.
    EXPECT_EQ(inv.back().name, "f");
    EXPECT_EQ(capture.text(), "");
}

TEST_F(ApiTest, StateSetKeepsTheSettableBitsAndInvalidates)
{
    uint32_t d = inode(3, TBS_FTYPE_DIR, 19), f = inode(4, TBS_FTYPE_REG, 19);
    entry(d, "n", f, TNA_DB_ENT_VALID);
    obj_entry *dir = make_obj(vob_, d, oid_of(3), 19);
    clear_calls();
    // With all 32 bits requested, just the four named below may be stored; the rest are dropped
    // without an error.
    ASSERT_EQ(tarn_db_state_set(dir, "n", 0xFFFFFFFFu), 0);
    EXPECT_EQ(state_of(d, "n"), TNA_DB_ENT_VALID | TNA_DB_ENT_RESET | TNA_DB_ENT_NOPRIV | TNA_DB_ENT_HIJACKED);
    auto inv = calls_of("lookup_invalidate");
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(inv[0].name, "n");
}

// Tries 36 pairs. The 25 among 19, 21, 22, 23 and 26 succeed, including a type set to itself; the
// 11 that start from 6 or lead to 2 are refused with 1008.
TEST_F(ApiTest, SetMtypeTransitions)
{
    const vob_mtype_t from[] = {19, 21, 22, 23, 26, 6};
    const vob_mtype_t to[] = {19, 21, 22, 23, 26, 2};
    uint32_t n = 10;
    for (vob_mtype_t a : from) {
        for (vob_mtype_t b : to) {
            SCOPED_TRACE(std::to_string(a) + "->" + std::to_string(b));
            uint32_t dbid = inode(n++, TBS_FTYPE_REG, a);
            obj_entry *obj = make_obj(vob_, dbid, oid_of(n), a);
            const bool allowed = a != 6 && b != 2;
            ks_base_test::Capture capture;
            EXPECT_EQ(tarn_db_set_mtype(obj, b), allowed ? 0 : 1008);
            // A refusal must leave the object and its record both at the old type; success must
            // move both.
            EXPECT_EQ(obj->mtype, allowed ? b : a);
            EXPECT_EQ(mtype_of(dbid), allowed ? b : a);
            if (allowed) {
                EXPECT_EQ(capture.text(), "");
            } else {
                // For 6 to 2 the message names 6, so the current type is judged before the
                // requested one.
                std::string want = "Unexpected mtype(" + std::to_string(a == 6 ? a : b) + ") for object vob1:0x";
                EXPECT_TRUE(contains(events(), want)) << events();
            }
        }
    }
}

// Applies one mask bit at a time from a request in which the other fields are filled as well, so a
// field copied without its bit would show.
TEST_F(ApiTest, ApplySetAttrByMask)
{
    struct Case {
        uint32_t mask;
        bool fresh_ctime;
    } cases[] = {{0, false},          {VIEW_SATTR_MODE, false}, {VIEW_SATTR_PERM, true}, {VIEW_SATTR_USID, true},
                 {VIEW_SATTR_GSID, true}, {VIEW_SATTR_SIZE, true}, {VIEW_SATTR_TIME1, false},
                 {VIEW_SATTR_TIME2, true}, {0x400, true},          {VIEW_SATTR_TYPE, false}};
    view_set_attr_t a{};
    a.type = TBS_FTYPE_DIR;
    a.mode = 0x80000000u | 04755;
    a.usid.length = 8;
    a.usid.type = 3;
    a.usid.data[0] = 9;
    a.gsid.length = 9;
    a.gsid.type = 4;
    // Larger than 32 bits can hold: cut to 32 bits it would become 1.
    a.size = 0x100000001LL;
    a.time1 = {11, 1};
    a.time2 = {22, 2};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        a.mask = c.mask;
        tbs_fstat_db_t before = attrs(TBS_FTYPE_REG, 1);
        // Adds bits above the permissions, to see which part of the mode each mask replaces.
        before.mode = 0x7000u | 0644;
        tbs_fstat_db_t f = before;
        int changed = -1;
        tarn_db_apply_set_attr(&f, &a, &changed);
        EXPECT_EQ(f.type, before.type);
        // 0x7000 | 0644 is 0x71A4. MODE adds the new high bit and ignores 04755, giving
        // 0x800071A4. PERM replaces the low twelve bits and keeps 0x7000, giving 0x79ED.
        EXPECT_EQ(f.mode, c.mask == VIEW_SATTR_MODE   ? (0x80000000u | 0x7000u | 0644)
                          : c.mask == VIEW_SATTR_PERM ? (0x7000u | 04755)
                                                      : before.mode);
        EXPECT_EQ(f.usid.data[0], c.mask == VIEW_SATTR_USID ? 9 : before.usid.data[0]);
        EXPECT_EQ(f.gsid.length, c.mask == VIEW_SATTR_GSID ? 9 : before.gsid.length);
        EXPECT_EQ(f.size, c.mask == VIEW_SATTR_SIZE ? a.size : before.size);
        EXPECT_EQ(f.atime.tv_sec, c.mask == VIEW_SATTR_TIME1 ? 11 : before.atime.tv_sec);
        EXPECT_EQ(f.mtime.tv_sec, c.mask == VIEW_SATTR_TIME2 ? 22 : before.mtime.tv_sec);
        // ctime was zero before, so non-zero means stamped. Mask 0x400 sets no field compared
        // here, yet it stamps ctime and counts as a change.
        EXPECT_EQ(f.ctime.tv_sec != 0, c.fresh_ctime);
        EXPECT_EQ(changed, c.fresh_ctime || c.mask == VIEW_SATTR_MODE || c.mask == VIEW_SATTR_TIME1 ? 1 : 0);
    }
    // The same values again change nothing.
    tbs_fstat_db_t f = attrs(TBS_FTYPE_REG, 1);
    // atime already equals the requested time1, so the mask bit alone must not report a change.
    f.atime = a.time1;
    a.mask = VIEW_SATTR_TIME1;
    int changed = -1;
    tarn_db_apply_set_attr(&f, &a, &changed);
    EXPECT_EQ(changed, 0);
}

TEST_F(ApiTest, SetattrRewritesAndUpdatesTheCache)
{
    uint32_t dbid = inode(5, TBS_FTYPE_REG, 19);
    obj_entry *obj = make_obj(vob_, dbid, oid_of(5), 19);
    view_set_attr_t a{};
    a.mask = VIEW_SATTR_SIZE;
    a.size = 4242;
    clear_calls();
    ASSERT_EQ(tarn_db_setattr(obj, &a), 0);
    tbs_fstat_db_t f{};
    ASSERT_EQ(tarn_db_dbid2oid(dbid, nullptr, nullptr, &f, nullptr, nullptr), 0);
    EXPECT_EQ(f.size, 4242);
    EXPECT_NE(f.ctime.tv_sec, 0);
    auto upd = calls_of("fstat_cache_update_obj");
    ASSERT_EQ(upd.size(), 1u);
    // The cache is handed the attributes after the change, in one update.
    EXPECT_EQ(upd[0].fstat.size, 4242);

    // No record has this dbid, so the call fails and prints a line naming the object.
    obj_entry *stale = make_obj(vob_, dbid + 0x1000, oid_of(6), 19);
    ks_base_test::Capture capture;
    EXPECT_NE(tarn_db_setattr(stale, &a), 0);
    EXPECT_TRUE(contains(capture.text(), "View_db_setattr of vob1:0x")) << capture.text();
    // Still the one update from before: a failed call must not touch the cache.
    EXPECT_EQ(calls_of("fstat_cache_update_obj").size(), 1u);
}

// Gives a record a new oid and checks the resulting type and container name. A non-zero first
// build value selects 21 or 23, depending on the second; with a zero first value, or no build at
// all, the type stays 19.
TEST_F(ApiTest, ChoidNamesACowContainerOnlyWhenThereIsNone)
{
    struct Case {
        view_build_rec build;
        bool with_build;
        const char *text;
        vob_mtype_t mtype;
    } cases[] = {{{0, 0}, false, "", 19},
                 {{5, 1}, true, "", 21},
                 {{5, 0}, true, "", 23},
                 {{0, 1}, true, "", 19},
                 {{0, 0}, false, "00007/kept", 19}};
    uint32_t n = 20;
    for (Case &c : cases) {
        SCOPED_TRACE(n);
        uint32_t dbid = inode(n, TBS_FTYPE_REG, 19, c.text);
        obj_entry *obj = make_obj(vob_, dbid, oid_of(n), 19);
        // Far from the oids in use: n = 20 gives oid_of(1020).
        tbs_oid_t fresh = oid_of(1000 + n);
        ++n;
        clear_calls();
        ASSERT_EQ(tarn_db_choid(c.with_build ? &c.build : nullptr, obj, &fresh), 0);
        EXPECT_EQ(call_names(), std::vector<std::string>{"obj_flush"});
        // Success consumes the object through obj_flush, so obj must not be used after this; the
        // name is read through a new object below.
        EXPECT_FALSE(is_live(obj));
        tbs_oid_t oid{};
        vob_mtype_t m = 0;
        ASSERT_EQ(tarn_db_dbid2oid(dbid, nullptr, &oid, nullptr, &m, nullptr), 0);
        EXPECT_EQ(std::memcmp(&oid, &fresh, sizeof oid), 0);
        EXPECT_EQ(m, c.mtype);
        obj_entry *again = make_obj(vob_, dbid, fresh, m);
        char path[1100];
        ASSERT_EQ(tarn_db_cltxt_name(again, sizeof path, path), 0);
        if (*c.text != '\0') {
            EXPECT_STREQ(path, ".s/00007/kept");
        } else {
            // rfind with position 0 can match at the start only, so this is a prefix test.
            EXPECT_EQ(std::string(path).rfind(".s/", 0), 0u) << path;
            EXPECT_TRUE(contains(path, "cow")) << path;
        }
    }
    // A failure drops the caller's reference with obj_free.
    obj_entry *gone = make_obj(vob_, 0x80000000u | 0x7FFF00u, oid_of(99), 19);
    // Failure gives up the object too, through obj_free, so gone is not used again either.
    tbs_oid_t fresh = oid_of(98);
    clear_calls();
    ks_base_test::Capture capture;
    EXPECT_NE(tarn_db_choid(nullptr, gone, &fresh), 0);
    EXPECT_TRUE(contains(capture.text(), "View_db_set_oid of vob1:0x807FFF00")) << capture.text();
    EXPECT_EQ(call_names(), std::vector<std::string>{"obj_free"});
}

TEST_F(ApiTest, ClearTextNameAndReadlink)
{
    uint32_t plain = inode(30, TBS_FTYPE_REG, 19);
    uint32_t cont = inode(31, TBS_FTYPE_REG, 19, "00003/name");
    uint32_t link = inode(32, TBS_FTYPE_LNK, 19, "../target");
    obj_entry *p = make_obj(vob_, plain, oid_of(30), 19);
    obj_entry *c = make_obj(vob_, cont, oid_of(31), 19);
    obj_entry *l = make_obj(vob_, link, oid_of(32), 19);
    // Filled beforehand, so the empty string below must have been written by the call.
    char buf[64] = "junk";
    ASSERT_EQ(tarn_db_cltxt_name(p, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(tarn_db_cltxt_name(c, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, ".s/00003/name");
    EXPECT_EQ(tarn_db_cltxt_name(c, 13, buf), 1084); // ".s/00003/name" is 13 bytes
    // The size has to include the terminating zero: 13 characters need 14 bytes.
    EXPECT_EQ(tarn_db_cltxt_name(c, 14, buf), 0);
    ASSERT_EQ(tarn_db_readlink(l, sizeof buf, buf), 0);
    // A link target comes back exactly as stored; only container names get the ".s/" prefix.
    EXPECT_STREQ(buf, "../target");
}

TEST_F(ApiTest, VobRecordsHostAndPath)
{
    ASSERT_EQ(tarn_db_vob_create(vob_), 0);
    const uint32_t dbid = vob_->dbid;
    ASSERT_NE(dbid, 0u);
    char host[16], path[16];
    uint32_t got = 0;
    ASSERT_EQ(tarn_db_vob_read(&vob_->replica_uuid, sizeof host, host, sizeof path, path, &got), 0);
    EXPECT_STREQ(host, "");
    EXPECT_STREQ(path, "");
    EXPECT_EQ(got, dbid);

    // vob_ owns these strings and they are released with free, so the replacements must come from
    // strdup.
    std::free(vob_->host);
    std::free(vob_->path);
    vob_->host = strdup("host1");
    vob_->path = strdup("/vobs/a:b");
    ASSERT_EQ(tarn_db_vob_update(vob_), 0);
    ASSERT_EQ(tarn_db_vob_read(&vob_->replica_uuid, sizeof host, host, sizeof path, path, nullptr), 0);
    EXPECT_STREQ(host, "host1"); // split at the first ':'
    EXPECT_STREQ(path, "/vobs/a:b");
    // "host1" needs six bytes with its terminator, so five give 1084. A zero size with a null
    // buffer skips that half of the answer, as the path is skipped here.
    EXPECT_EQ(tarn_db_vob_read(&vob_->replica_uuid, 5, host, 0, nullptr, nullptr), 1084);
    EXPECT_EQ(tarn_db_vob_read(&vob_->replica_uuid, 0, nullptr, sizeof path, path, nullptr), 0);

    // host ":" path of 1023 bytes is kept, 1024 refused.
    std::free(vob_->path);
    // "host1:" takes 6 characters, so a path of 1017 makes 1023 in total and the 1018 below makes
    // 1024.
    vob_->path = strdup(std::string(1023 - 6, 'p').c_str());
    EXPECT_EQ(tarn_db_vob_update(vob_), 0);
    std::free(vob_->path);
    vob_->path = strdup(std::string(1024 - 6, 'p').c_str());
    ks_base_test::Capture capture;
    EXPECT_EQ(tarn_db_vob_update(vob_), 1084);
    EXPECT_TRUE(contains(capture.text(), "View_db_vob_update of host1:ppp")) << capture.text();

    uint32_t looked = 7;
    // The refused update leaves the record in place under the same dbid.
    EXPECT_EQ(tarn_db_vob_lookup(&vob_->replica_uuid, &looked), 0);
    EXPECT_EQ(looked, dbid);
    EXPECT_EQ(tarn_db_vob_set_setwork(vob_, 1), 0);
    EXPECT_EQ(tarn_db_vob_set_hlink(vob_, 0), 0);
}

TEST_F(ApiTest, VobFlagsMakeTheRecordWhenMissing)
{
    ASSERT_EQ(vob_->dbid, 0u);
    // Setting a flag on a VOB without a record creates the record first and stores its dbid in
    // vob_.
    ASSERT_EQ(tarn_db_vob_set_setwork(vob_, 1), 0);
    ASSERT_NE(vob_->dbid, 0u);
    tbs_uuid_t uuids[4];
    uint32_t found = 0, last = 0;
    int end = 0;
    ASSERT_EQ(tarn_db_inventory_vobs(0, 1, 4, uuids, &found, &last, &end), 0);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(std::memcmp(&uuids[0], &vob_->replica_uuid, sizeof uuids[0]), 0);
}

TEST_F(ApiTest, VobTextWithoutColonIsRefused)
{
    uint32_t dbid = 0;
    ASSERT_EQ(tna_db_trans_start(1), 0);
    // The record layer accepts text without a colon; the refusal comes when tarn_db_vob_read
    // splits it.
    ASSERT_EQ(tna_db_vob_create(&vob_->replica_uuid, "nocolon", &dbid), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    char host[16], path[16];
    ks_base_test::Capture capture;
    EXPECT_EQ(tarn_db_vob_read(&vob_->replica_uuid, sizeof host, host, sizeof path, path, nullptr), 1008);
    EXPECT_TRUE(contains(capture.text(), "Bad host:pathname 'nocolon'")) << capture.text();
}

TEST_F(ApiTest, DosToUnshareableIsAllOrNothing)
{
    uint32_t a = inode(40, TBS_FTYPE_REG, 21), b = inode(41, TBS_FTYPE_REG, 21);
    const uint32_t good[] = {a, b};
    ASSERT_EQ(tarn_db_dos_to_unshareable(good, 2), 0);
    EXPECT_EQ(mtype_of(a), 26);
    EXPECT_EQ(mtype_of(b), 26);

    uint32_t c = inode(42, TBS_FTYPE_REG, 21);
    // The valid dbid comes first, so a call that changed records one by one without undoing them
    // would leave c at 26.
    const uint32_t bad[] = {c, 0x80000000u | 0x7FFF00u};
    ks_base_test::Capture capture;
    EXPECT_NE(tarn_db_dos_to_unshareable(bad, 2), 0);
    EXPECT_EQ(mtype_of(c), 21);
    EXPECT_TRUE(contains(capture.text(), "view_db_dos_to_unshareable failed for dbid=0x807fff00")) << capture.text();
}

// Runs calls that end in an expected status and checks that none prints a line, while other
// failures of these interfaces do.
TEST_F(ApiTest, QuietStatusesPrintNothing)
{
    uint32_t d = inode(60, TBS_FTYPE_DIR, 19), f = inode(61, TBS_FTYPE_REG, 19);
    entry(d, "f", f, TNA_DB_ENT_VALID);
    obj_entry *dir = make_obj(vob_, d, oid_of(60), 19);
    const uint32_t gone = deleted_inode(62);
    obj_entry *stale = make_obj(vob_, gone, oid_of(62), 19);
    tbs_uuid_t unknown;
    // Matches no VOB record, as the only one was made from another uuid.
    std::memset(&unknown, 0x5A, sizeof unknown);
    tbs_oid_t none = oid_of(63);
    uint32_t u32 = 0;
    char buf[64];
    view_vstat_t vs{};
    struct Case {
        const char *what;
        int want;
        int got;
    };
    ks_base_test::Capture capture;
    uint32_t vob = vob_dbid();
    // The calls run while this table is filled, in the order written and inside the capture.
    // Results are compared afterwards.
    const Case cases[] = {
        {"lookup", 1002, tarn_db_lookup(dir, "none", &u32, &u32)},
        {"dbid2oid", 1087, tarn_db_dbid2oid(gone, nullptr, nullptr, nullptr, nullptr, nullptr)},
        {"oid2dbid", 1002, tarn_db_oid2dbid(vob, &none, &u32, nullptr, nullptr, nullptr)},
        {"cltxt", 1087, tarn_db_cltxt_name(stale, sizeof buf, buf)},
        {"readlink", 1087, tarn_db_readlink(stale, sizeof buf, buf)},
        {"hijack_get", 1072, tarn_db_hijack_get(dir, "f", &vs)},
        {"hijack_get absent", 1002, tarn_db_hijack_get(dir, "none", &vs)},
        {"remove_hijack", 1002, tarn_db_remove_hijack(dir, "f")},
        {"dir_empty", 1085, tarn_db_dir_empty(dir)},
        {"vob_read", 1002, tarn_db_vob_read(&unknown, sizeof buf, buf, sizeof buf, buf, nullptr)},
        {"vob_lookup", 1002, tarn_db_vob_lookup(&unknown, &u32)},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(capture.text(), "");
}

// While the database waits for recovery, writes are refused with 1022
// without a line.
TEST_F(ApiTest, WritesWaitingForRecoveryAreQuiet)
{
    uint32_t d = inode(70, TBS_FTYPE_DIR, 19), f = inode(71, TBS_FTYPE_REG, 19);
    entry(d, "f", f, TNA_DB_ENT_VALID);
    obj_entry *dir = make_obj(vob_, d, oid_of(70), 19);
    obj_entry *file = make_obj(vob_, f, oid_of(71), 19);
    view_set_attr_t a{};
    a.mask = VIEW_SATTR_SIZE;
    tbs_oid_t fresh = oid_of(72);
    ks_base_test::Capture capture;
    // The saved state is put back before the first check, since reading the records back needs a
    // working database.
    const char saved = db_state[0];
    db_state[0] = 'r';
    const int got[] = {tarn_db_state_set(dir, "f", TNA_DB_ENT_RESET), tarn_db_setattr(file, &a),
                       tarn_db_set_mtype(file, 21), tarn_db_vob_create(vob_), tarn_db_vob_update(vob_),
                       tarn_db_vob_set_setwork(vob_, 1), tarn_db_vob_set_hlink(vob_, 1)};
    // tarn_db_choid consumes its object even when it fails, so it gets one that nothing else here
    // uses.
    obj_entry *other = make_obj(vob_, f, oid_of(71), 19);
    const int choid = tarn_db_choid(nullptr, other, &fresh);
    db_state[0] = saved;
    for (int rc : got) EXPECT_EQ(rc, 1022);
    EXPECT_EQ(choid, 1022);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(state_of(d, "f"), TNA_DB_ENT_VALID);
    EXPECT_EQ(mtype_of(f), 19);
    // The refused creation stored no dbid, and the helpers used above do not set it either.
    EXPECT_EQ(vob_->dbid, 0u);
}

TEST_F(ApiTest, MessageTextsArePerThread)
{
    obj_entry *obj = make_obj(vob_, 0x8000000Au, oid_of(1), 19);
    // Points at this thread's own buffer, which the next obj_2str or tarn_dbid2str on the thread
    // overwrites.
    const char *mine = obj_2str(obj);
    EXPECT_STREQ(mine, "vob1:0x8000000A");
    std::string theirs;
    // Copied into a std::string inside the thread, because its buffer is gone once the thread
    // ends.
    std::thread other([&] { theirs = tarn_dbid2str(vob_, 0xB); });
    other.join();
    EXPECT_EQ(theirs, "vob1:0xB");
    EXPECT_STREQ(mine, "vob1:0x8000000A"); // untouched by the other thread
    // tarn_dbid2str and obj_2str share one string on a thread.
    EXPECT_EQ(tarn_dbid2str(nullptr, 0xC), mine);
    EXPECT_STREQ(mine, ":0xC");
    tbs_oid_t o = oid_of(77);
    char text[TBS_UUID_STR_SIZE];
    // tarn_oid2str writes elsewhere, so the text behind mine survives this call.
    EXPECT_EQ(std::string(tarn_oid2str(vob_, &o)), "vob1:" + std::string(tbs_oid_to_str(&o, text)));
    EXPECT_STREQ(mine, ":0xC");
}

TEST(TnadbBanner, PrintsNameVersionAndDate)
{
    char buf[256];
    libtarn_agent_db_sprint_verid(buf, sizeof buf);
    std::string line = buf;
    // The name has 16 characters, so 33 - 16 + 1 = 18 spaces follow and the version starts at
    // index 34.
    EXPECT_EQ(line.rfind("libtarn_agent_db" + std::string(33 - 16 + 1, ' ') + "1.", 0), 0u) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_NE(line.find(" ("), std::string::npos);
    char small[8];
    libtarn_agent_db_sprint_verid(small, sizeof small);
    // Eight bytes hold seven characters and the terminator, so the line is cut and not overrun.
    EXPECT_STREQ(small, "libtarn");
    ks_base_test::Capture capture;
    libtarn_agent_db_print_verid();
    EXPECT_EQ(capture.text(), line);
}

} // namespace
} // namespace tnadbtest
