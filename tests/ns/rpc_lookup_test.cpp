// The read-only entry points over the fake VOB and a real view database:
// name lookups and residual walks, roots, attributes of stale objects, link
// texts, checked-out, private and hijacked outputs, white-outs, paths,
// lookup by oid, and driver input that must not hurt the process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ks/base_capture.h"
#include "ns/ns_rpc.h"
#include "ns_fixture.h"
#include "ns_fstat.h"
#include "ns_locate.h"
#include "ns_lookup.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tnagent_orla_db.h"

namespace nstest {
namespace {

struct Looked {
    int status = -1;
    view_fhandle_t file{}, last{};
    view_vstat_t vstat{};
    uint32_t used = 0xDEAD;
    bool_t fresh = 7;
    view_name_state_t state = 0;
    ks_timeval_t lvut{};
    bool_t co = 7, priv = 7, hijacked = 7, dotdot = 7;
    tbs_oid_t co_oid{};
};

class RpcLookupTest : public NsTest {
protected:
    void SetUp() override
    {
        NsTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        bool_t fresh = 0;
        view_vstat_t vs{};
        view_name_state_t state = 0;
        ks_timeval_t lvut{};
        ASSERT_EQ(ns_root(nullptr, &fake_.uuid(), "", 0, &root_, &vs, &state, &fresh, &lvut, nullptr, nullptr), 0);
        ASSERT_EQ(root_.dbid, fake_.root_ver());
    }

    // A handle of a VOB object as the driver holds it.
    view_fhandle_t handle(uint32_t dbid)
    {
        int st = -1;
        view_fhandle_t h{};
        obj_entry *obj = locate_dbid(vob(), dbid, 0, &st);
        EXPECT_NE(obj, nullptr) << st;
        if (obj != nullptr) makehandle(obj, 0, &h);
        obj_free(obj);
        return h;
    }

    // ns_lookup_flags with every output; the ".." output only when asked.
    static Looked look(const view_fhandle_t &dir, const char *name, const char *resid = "", bool tell_dotdot = false)
    {
        Looked l;
        l.status = ns_lookup_flags(&dir, name, 0, resid, &l.file, &l.last, &l.vstat, &l.used, &l.fresh, &l.state,
                                   &l.lvut, &l.co, &l.priv, &l.hijacked, &l.co_oid,
                                   tell_dotdot ? &l.dotdot : nullptr);
        return l;
    }

    view_fhandle_t root_{};
};

// The residual walk: what it reaches, how many characters it used and the
// last directory it passed; whatever stops it, the status is 0.
TEST_F(RpcLookupTest, ResidualWalkTable)
{
    const uint32_t root = fake_.root_ver();
    const uint32_t a = fake_.make_dir(root, "a");
    const uint32_t x = fake_.make_file(root, "x");
    const uint32_t b = fake_.make_file(a, "b");
    const uint32_t d = fake_.make_dir(a, "d");
    const uint32_t dx = fake_.make_file(d, "x");
    const std::string long_comp(300, 'y');

    const struct {
        const char *name;
        std::string resid;
        bool tell_dotdot;
        uint32_t want;
        uint32_t used;
        uint32_t last;
        bool_t dotdot;
    } cases[] = {
        // A file ends the walk: "b" and its separator are used.
        {"a", "b/c", false, b, 2, a, 0},
        {"a", "b", false, b, 1, a, 0},
        {"a", "b/", false, b, 2, a, 0},
        // Told about "..": the first separator, ".." and the one after it.
        {"a", "/../x", true, a, 4, root, 1},
        {"a", "/..//x", true, a, 5, root, 1},
        // Not told: ".." is walked.
        {"a", "/../x", false, x, 5, root, 0},
        {"a", "./d/./x", false, dx, 7, d, 0},
        {"a", "d\\x", false, dx, 3, d, 0},
        {"a", "\\d/x", false, dx, 4, d, 0},
        {"a", "//", false, a, 2, root, 0},
        {"a", "d/" + long_comp + "/x", false, d, 2, a, 0},
        {"a", "nosuch/x", false, a, 0, root, 0},
        // A ".." that takes the depth below 0 is carried out, then the walk
        // ends: the root's parent is the root, and "a" is not taken.
        {"a", "../../a", false, root, 6, root, 0},
        {".", "../a", false, root, 3, root, 0},
        {"..", "a", false, root, 0, root, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " + " + c.resid.substr(0, 20));
        Looked l = look(root_, c.name, c.resid.c_str(), c.tell_dotdot);
        ASSERT_EQ(l.status, 0);
        EXPECT_EQ(l.file.dbid, c.want);
        EXPECT_EQ(l.vstat.fstat.ino, c.want) << "the attributes are those of the object reached";
        EXPECT_EQ(l.used, c.used);
        EXPECT_EQ(l.last.dbid, c.last);
        if (c.tell_dotdot) {
EXPECT_EQ(l.dotdot, c.dotdot); }
    }

    // A 255-byte component fits the component buffer and is looked up; a
    // 256-byte one is not.
    const int before = fake_.calls("lookup_obj");
    Looked l = look(root_, "a", ("d/" + std::string(255, 'z')).c_str());
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(fake_.calls("lookup_obj"), before + 1);
    l = look(root_, "a", ("d/" + std::string(256, 'z')).c_str());
    EXPECT_EQ(l.file.dbid, d);
    EXPECT_EQ(fake_.calls("lookup_obj"), before + 1);
}

// "." is the directory itself, fresh, once the directory may be searched.
TEST_F(RpcLookupTest, DotNeedsSearchPermission)
{
    const uint32_t shut = fake_.make_dir(fake_.root_ver(), "shut");
    fake_.obj(shut).fstat.mode = 0600;
    const uint32_t f = fake_.make_file(fake_.root_ver(), "f");

    Looked l = look(root_, ".");
    ASSERT_EQ(l.status, 0);
    EXPECT_EQ(l.file.dbid, fake_.root_ver());
    EXPECT_EQ(l.fresh, 1);
    EXPECT_EQ(l.used, 0u);

    EXPECT_EQ(look(handle(shut), ".").status, 1063);
    EXPECT_EQ(look(handle(f), ".").status, 1070);
}

// Any warp option but 0 is refused before anything is asked.
TEST_F(RpcLookupTest, WarpIsRefusedUntouched)
{
    const uint32_t a = fake_.make_dir(fake_.root_ver(), "a");
    (void)a;
    const ns_obj_stats objs = obj_cache_stats;
    const ns_name_stats names = lookup_cache_stats;
    const ns_cache_stats attrs = fstat_cache_stats;
    fake_.clear_calls();
    for (view_hm_warp_opt warp : {1, 2}) {
        view_fhandle_t file{}, last{};
        view_vstat_t vs{};
        uint32_t used = 0;
        bool_t fresh = 0;
        view_name_state_t state = 0;
        ks_timeval_t lvut{};
        EXPECT_EQ(ns_lookup(&root_, "a", warp, "", &file, &last, &vs, &used, &fresh, &state, &lvut), 1072);
    }
    EXPECT_EQ(std::memcmp(&objs, &obj_cache_stats, sizeof objs), 0);
    EXPECT_EQ(std::memcmp(&names, &lookup_cache_stats, sizeof names), 0);
    EXPECT_EQ(std::memcmp(&attrs, &fstat_cache_stats, sizeof attrs), 0);
    for (const char *call : {"metadata", "lookup_obj", "readdir_obj", "bindroot"}) EXPECT_EQ(fake_.calls(call), 0);
}

// ns_lookup hands the driver the name-state word masked.
TEST_F(RpcLookupTest, DriverSeesMaskedNameState)
{
    const uint32_t f = fake_.make_file(fake_.root_ver(), "co");
    fake_.obj(f).checked_out = true;
    fake_.obj(fake_.obj(f).elem_dbid).checked_out = true;
    Looked full = look(root_, "co");
    ASSERT_EQ(full.status, 0);
    view_fhandle_t file{}, last{};
    view_vstat_t vs{};
    uint32_t used = 0;
    bool_t fresh = 0;
    view_name_state_t state = 0xFFFFFFFFu;
    ks_timeval_t lvut{};
    ASSERT_EQ(ns_lookup(&root_, "co", 0, "", &file, &last, &vs, &used, &fresh, &state, &lvut), 0);
    EXPECT_EQ(state, full.state & 0x1f03ffu);
    EXPECT_NE(state & 0x20u, 0u);
    EXPECT_EQ(file.dbid, f);
}

TEST_F(RpcLookupTest, Root)
{
    view_fhandle_t fh{};
    view_vstat_t vs{};
    view_name_state_t state = 7;
    bool_t fresh = 7, co = 7;
    ks_timeval_t lvut{};
    EXPECT_EQ(ns_root(nullptr, &fake_.uuid(), "sub", 0, &fh, &vs, &state, &fresh, &lvut, nullptr, nullptr), 1072);
    EXPECT_EQ(ns_root(nullptr, &fake_.uuid(), "", 3, &fh, &vs, &state, &fresh, &lvut, nullptr, nullptr), 1072);

    ASSERT_EQ(ns_root(nullptr, &fake_.uuid(), "", 0, &fh, &vs, &state, &fresh, &lvut, &co, nullptr), 0);
    EXPECT_EQ(fh.dbid, fake_.root_ver());
    EXPECT_EQ(fh.flags & VIEW_FHANDLE_HISTORY, 0u);
    EXPECT_EQ(vs.fstat.ino, fake_.root_ver());
    EXPECT_EQ(vs.fstat.type, 2u);
    EXPECT_EQ(co, 0);
    EXPECT_EQ(lvut.tv_sec, vob()->lvut.tv_sec);
    EXPECT_EQ(lvut.tv_usec, vob()->lvut.tv_usec);

    // Warp 1: the VOB's own root object, in history mode.
    ASSERT_EQ(ns_root(nullptr, &fake_.uuid(), nullptr, 1, &fh, &vs, &state, &fresh, &lvut, nullptr, nullptr), 0);
    EXPECT_EQ(fh.dbid, fake_.root_elem());
    EXPECT_EQ(fh.flags & VIEW_FHANDLE_HISTORY, VIEW_FHANDLE_HISTORY);
}

// The root element a flush leaves to a holder answers the checkout the VOB
// has now, not the one it was bound with.
TEST_F(RpcLookupTest, RootCheckoutIsReadAgainAfterAFlush)
{
    view_fhandle_t fh{};
    view_vstat_t vs{};
    view_name_state_t state = 7;
    bool_t fresh = 7, co = 7;
    ks_timeval_t lvut{};
    obj_entry *elem = vob()->root_elem;
    ASSERT_NE(elem, nullptr);
    for (const bool now : {true, false}) {
        SCOPED_TRACE(now);
        obj_inc_ref(elem); // the holder's
        obj_inc_ref(elem); // the flusher's
        obj_flush(elem);
        ASSERT_EQ(vob()->root_elem, elem);
        fake_.obj(fake_.root_elem()).checked_out = now;
        ASSERT_EQ(ns_root(nullptr, &fake_.uuid(), "", 0, &fh, &vs, &state, &fresh, &lvut, &co, nullptr), 0);
        EXPECT_EQ(co != 0, now);
        EXPECT_EQ((state & VIEW_NAME_STATE_CO) != 0, now);
        obj_free(elem);
    }
}

// An object whose record vanished while its attributes are read: a
// warning, the object leaves the cache and the driver is told the handle is
// stale. Both ns_getattr and ns_revalidate, for a file and for a directory
// whose names and listing are cached.
TEST_F(RpcLookupTest, StaleAttributesFlushTheObject)
{
    int n = 0;
    for (int revalidate = 0; revalidate < 2; ++revalidate) {
        for (uint32_t type : {1u, 2u}) {
            const std::string name = "gone" + std::to_string(n++);
            SCOPED_TRACE(name + (revalidate ? " ns_revalidate" : " ns_getattr"));
            obj_entry *root = obj_get(vob(), fake_.root_ver());
            ASSERT_NE(root, nullptr);
            view_set_attr_t attr{};
            attr.mask = VIEW_SATTR_TYPE;
            attr.type = type;
            const tbs_oid_t oid = test_oid(0x7001 + n);
            int st = -1;
            obj_entry *obj = tarn_db_create(nullptr, root, name.c_str(), &oid, &attr, 0, 0, nullptr, &st);
            ASSERT_NE(obj, nullptr) << st;
            obj_free(root);
            const uint32_t dbid = obj->dbid;
            view_fhandle_t fh{};
            makehandle(obj, 0, &fh);
            if (type == 2) { // a name and a listing cached
                EXPECT_EQ(look(fh, "absent").status, 1052);
            }

            view_fhandle_t out{};
            view_vstat_t vs{};
            ks_timeval_t lvut{};
            // A healthy object first.
            st = revalidate ? ns_revalidate(&fh, &out, &vs) : ns_getattr(&fh, &out, &vs, &lvut);
            ASSERT_EQ(st, 0);
            EXPECT_EQ(out.dbid, dbid);
            EXPECT_TRUE(tbs_oid_eq(&vs.obj_oid, &oid));

            // The record goes behind the cache's back.
            fstat_flush(obj);
            obj_free(obj);
            ASSERT_EQ(tna_db_trans_start(1), 0);
            ASSERT_EQ(tna_db_inode_delete(dbid, 0), 0);
            ASSERT_EQ(tna_db_trans_end(1), 0);
            {
                ks_base_test::Capture capture;
                st = revalidate ? ns_revalidate(&fh, &out, &vs) : ns_getattr(&fh, &out, &vs, &lvut);
                EXPECT_EQ(st, 1087);
                EXPECT_NE(capture.text().find("Vob stale "), std::string::npos) << capture.text();
            }
            obj = obj_get(vob(), dbid);
            EXPECT_EQ(obj, nullptr) << "flushed";
            if (obj != nullptr) obj_free(obj);
        }
    }
}

// Link texts are cut to room - 1 characters; a room of 0 has no place for
// the terminator. VOB links through the metadata, view-private links
// through the view database.
TEST_F(RpcLookupTest, ReadlinkRooms)
{
    const uint32_t link = fake_.add_link("target");
    fake_.add_name(fake_.root_ver(), "vl", link);
    Looked l = look(root_, "vl");
    ASSERT_EQ(l.status, 0);
    const view_fhandle_t vob_link = l.file;

    obj_entry *root = obj_get(vob(), fake_.root_ver());
    ASSERT_NE(root, nullptr);
    view_set_attr_t attr{};
    attr.mask = VIEW_SATTR_TYPE;
    attr.type = 5;
    const tbs_oid_t oid = test_oid(0x7101);
    int st = -1;
    obj_entry *priv = tarn_db_create(nullptr, root, "pl", &oid, &attr, 0, 0, "target", &st);
    ASSERT_NE(priv, nullptr) << st;
    obj_free(priv);
    obj_free(root);
    l = look(root_, "pl");
    ASSERT_EQ(l.status, 0);
    const view_fhandle_t view_link = l.file;
    ASSERT_GE(view_link.dbid, VIEW_DB_INODE_OFFSET);

    const struct {
        uint32_t room;
        int status;
        const char *text;
    } cases[] = {{0, 1072, "untouched"}, {1, 0, ""}, {3, 0, "ta"}, {7, 0, "target"}, {64, 0, "target"}};
    for (const view_fhandle_t &h : {vob_link, view_link}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(h.dbid) + " room " + std::to_string(c.room));
            char text[80];
            std::strcpy(text, "untouched");
            uint32_t len = 0xDEAD;
            EXPECT_EQ(ns_readlink(&h, c.room, &len, text), c.status);
            EXPECT_STREQ(text, c.text);
            if (c.status == 0) {
EXPECT_EQ(len, std::strlen(c.text)); }
        }
    }

    // A VOB object that is no link, and a link whose metadata fails.
    const uint32_t f = fake_.make_file(fake_.root_ver(), "f");
    char text[16];
    uint32_t len = 0;
    {
        ks_base_test::Capture capture;
        // The link's attributes are cached: only the text's fetch fails.
        fake_.fail("metadata", 20001);
        EXPECT_EQ(ns_readlink(&vob_link, sizeof text, &len, text), 1008);
        EXPECT_NE(capture.text().find("slink get metadata"), std::string::npos) << capture.text();
        const view_fhandle_t fh = handle(f);
        EXPECT_EQ(ns_readlink(&fh, sizeof text, &len, text), 1008);
        EXPECT_NE(capture.text().find("dbid not an slink"), std::string::npos) << capture.text();
    }
}

// The checked-out outputs: for a file the version named by the leaf in the
// last directory (its oid, and its element oid in the attributes); for a
// directory its element's checked-out version; each failure as it maps.
TEST_F(RpcLookupTest, CheckedOutVersionOutputs)
{
    const uint32_t dir = fake_.make_dir(fake_.root_ver(), "cd");
    const uint32_t file = fake_.make_file(dir, "cf");
    const uint32_t plain = fake_.make_file(dir, "plain");
    for (uint32_t v : {dir, file}) {
        fake_.obj(v).checked_out = true;
        fake_.obj(fake_.obj(v).elem_dbid).checked_out = true;
    }
    const tbs_oid_t dir_co = test_oid(0x9001);
    fake_.set_co_ver_oid(fake_.obj(dir).elem_dbid, dir_co);
    const tbs_oid_t file_oid = fake_.obj(file).oid;
    const tbs_oid_t file_elem_oid = fake_.obj(fake_.obj(file).elem_dbid).oid;

    const struct {
        const char *what;
        const char *name, *resid;
        const char *fail;
        int fail_status;
        int status;
        bool_t co;
        const tbs_oid_t *oid;
    } cases[] = {
        {"file through the residual walk", "cd", "cf", nullptr, 0, 0, 1, &file_oid},
        {"directory", "cd", "", nullptr, 0, 0, 1, &dir_co},
        {"not checked out", "cd", "plain", nullptr, 0, 0, 0, nullptr},
        // Replaced under the lookup: said to be changing, not the database's
        // "not valid" (whose text reads as a success).
        {"stale name entry", "cd", "cf", "version_lookup", 1033, 1034, 1, nullptr},
        {"version record", "cd", "cf", "version_vstat", 20001, 1008, 1, nullptr},
        {"element record", "cd", "", "elem_co_ver_oid", 20001, 1008, 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fail != nullptr) fake_.fail(c.fail, c.fail_status);
        Looked l = look(root_, c.name, c.resid);
        EXPECT_EQ(l.status, c.status);
        EXPECT_EQ(l.co, c.co);
        if (c.oid != nullptr) {
            EXPECT_TRUE(tbs_oid_eq(&l.co_oid, c.oid));
            if (c.oid == &file_oid) {
                EXPECT_TRUE(tbs_oid_eq(&l.vstat.elem_oid, &file_elem_oid));
            }
        } else if (c.status == 0) {
            EXPECT_TRUE(tbs_oid_eq(&l.co_oid, &TBS_OID_NULL)) << "no oid for a name not checked out";
        }
    }
    (void)plain;
}

// The VOB root: its element's checkout (known from the metadata when the
// root is bound) and the checked-out version.
TEST_F(RpcLookupTest, RootCheckedOut)
{
    fake_.obj(fake_.root_elem()).checked_out = true;
    const tbs_oid_t co_oid = test_oid(0x9002);
    fake_.set_co_ver_oid(fake_.root_elem(), co_oid);
    cache_flush(); // bind the root again
    ASSERT_EQ(ns_caches_init(), 0);
    for (int fail = 0; fail < 2; ++fail) {
        SCOPED_TRACE(fail);
        if (fail) fake_.fail("elem_co_ver_oid", 20001);
        view_fhandle_t h{};
        view_vstat_t vs{};
        view_name_state_t state = 0;
        bool_t fresh = 0, co = 0;
        ks_timeval_t lvut{};
        tbs_oid_t oid{};
        EXPECT_EQ(ns_root(nullptr, &fake_.uuid(), "", 0, &h, &vs, &state, &fresh, &lvut, &co, &oid),
                  fail ? 1008 : 0);
        EXPECT_EQ(co, 1);
        EXPECT_EQ(state & 0x20u, 0x20u);
        if (!fail) {
            EXPECT_TRUE(tbs_oid_eq(&oid, &co_oid));
        }
    }
}

// The private output (a view name over a VOB name) and the hijacked output
// with the hijack record in the attributes.
TEST_F(RpcLookupTest, PrivateAndHijackedOutputs)
{
    fake_.make_file(fake_.root_ver(), "p");
    fake_.make_file(fake_.root_ver(), "h");
    fake_.make_file(fake_.root_ver(), "plain");
    obj_entry *root = obj_get(vob(), fake_.root_ver());
    ASSERT_NE(root, nullptr);
    view_set_attr_t attr{};
    attr.mask = VIEW_SATTR_TYPE;
    attr.type = 1;
    int st = -1;
    // A view-private file over each VOB name; "h" is then marked hijacked
    // with its record.
    for (const char *name : {"p", "h"}) {
        const tbs_oid_t oid = test_oid(name[0] == 'p' ? 0x7201 : 0x7202);
        obj_entry *priv = tarn_db_create(nullptr, root, name, &oid, &attr, 0, 0, nullptr, &st);
        ASSERT_NE(priv, nullptr) << st;
        obj_free(priv);
    }
    uint32_t dbid = 0, state = 0;
    ASSERT_EQ(tarn_db_lookup(root, "h", &dbid, &state), 0);
    ASSERT_EQ(tarn_db_state_set(root, "h", (state & VIEW_NAME_STATE_DB_MASK) | VIEW_NAME_STATE_HIJACKED), 0);
    view_vstat_t record{};
    record.obj_oid = test_oid(0x7301);
    record.elem_oid = test_oid(0x7302);
    ASSERT_EQ(tarn_db_hijack_set(root, "h", &record), 0);
    obj_free(root);

    Looked l = look(root_, "p");
    ASSERT_EQ(l.status, 0);
    EXPECT_EQ(l.priv, 1) << std::hex << l.state;
    EXPECT_EQ(l.hijacked, 0);

    l = look(root_, "h");
    ASSERT_EQ(l.status, 0);
    EXPECT_EQ(l.hijacked, 1) << std::hex << l.state;
    EXPECT_EQ(l.priv, 0);
    EXPECT_TRUE(tbs_oid_eq(&l.vstat.obj_oid, &record.obj_oid));
    EXPECT_TRUE(tbs_oid_eq(&l.vstat.elem_oid, &record.elem_oid));

    l = look(root_, "plain");
    ASSERT_EQ(l.status, 0);
    EXPECT_EQ(l.priv, 0);
    EXPECT_EQ(l.hijacked, 0);
    EXPECT_EQ(l.co, 0);
}

// 0 for a name with a white-out record (telling whether it is hijacked),
// present in the VOB or not; 1067 for any other name, present or not.
TEST_F(RpcLookupTest, LookupWhiteOut)
{
    for (const char *name : {"wo", "hw", "plain"}) fake_.make_file(fake_.root_ver(), name);
    obj_entry *root = obj_get(vob(), fake_.root_ver());
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(tarn_db_link(nullptr, root, "wo", nullptr, VIEW_NAME_STATE_WHITEOUT), 0);
    ASSERT_EQ(tarn_db_link(nullptr, root, "hw", nullptr, VIEW_NAME_STATE_WHITEOUT | VIEW_NAME_STATE_HIJACKED), 0);
    ASSERT_EQ(tarn_db_link(nullptr, root, "vob-less", nullptr, VIEW_NAME_STATE_WHITEOUT), 0);
    obj_free(root);

    const struct {
        const char *name;
        int status;
        bool_t hijacked;
    } cases[] = {{"wo", 0, 0}, {"hw", 0, 1}, {"vob-less", 0, 0}, {"plain", 1067, 7}, {"absent", 1067, 7}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool_t hijacked = 7;
        EXPECT_EQ(ns_lookup_white_out(&root_, c.name, &hijacked), c.status);
        EXPECT_EQ(hijacked, c.hijacked);
    }
    view_fhandle_t bad = root_;
    bad.gen ^= 0x55;
    bool_t hijacked = 7;
    EXPECT_EQ(ns_lookup_white_out(&bad, "wo", &hijacked), 1087);
    EXPECT_EQ(hijacked, 7);
}

TEST_F(RpcLookupTest, GpathAndFindOid)
{
    const uint32_t a = fake_.make_dir(fake_.root_ver(), "a");
    const uint32_t b = fake_.make_file(a, "b");
    Looked l = look(root_, "a", "b");
    ASSERT_EQ(l.file.dbid, b);

    char path[64], ext[64];
    std::strcpy(ext, "untouched");
    ASSERT_EQ(ns_gpath(&l.file, 0, sizeof path, path, sizeof ext, ext), 0);
    EXPECT_STREQ(path, "\\a\\b");
    EXPECT_STREQ(ext, "");
    EXPECT_EQ(ns_gpath(&l.file, 0, 4, path, sizeof ext, ext), 1084);
    EXPECT_EQ(ns_gpath(&l.file, 0, 0, path, 0, ext), 1072);

    view_fhandle_t fh{};
    view_vstat_t vs{};
    const tbs_oid_t oid = fake_.obj(b).oid;
    ASSERT_EQ(ns_find_oid(&fake_.uuid(), &oid, &fh, &vs), 0);
    EXPECT_EQ(fh.dbid, b);
    EXPECT_EQ(vs.fstat.ino, b);
    const tbs_oid_t unknown = test_oid(0xABCD);
    EXPECT_NE(ns_find_oid(&fake_.uuid(), &unknown, &fh, &vs), 0);
    tbs_uuid_t other = fake_.uuid();
    other.time_low ^= 1;
    EXPECT_NE(ns_find_oid(&other, &oid, &fh, &vs), 0);
}

// Whatever the driver sends, every entry point answers a status: no stop,
// no read past a buffer (the sanitizer build holds the latter), every
// reference released (the fixture's flush holds that).
TEST_F(RpcLookupTest, DriverInputIsAnsweredSafely)
{
    const uint32_t a = fake_.make_dir(fake_.root_ver(), "a");
    const uint32_t f = fake_.make_file(a, "f");
    const view_fhandle_t file = handle(f);

    view_fhandle_t bad_dbid = root_, bad_gen = root_, other_vob = root_, zero{};
    bad_dbid.dbid = 0x7654321;
    bad_gen.gen ^= 0x55;
    other_vob.vob.time_low ^= 1;
    for (const view_fhandle_t &h : {bad_dbid, bad_gen, other_vob, zero}) {
        view_fhandle_t out{};
        view_vstat_t vs{};
        ks_timeval_t lvut{};
        char buf[32];
        uint32_t len = 0;
        EXPECT_NE(look(h, "a").status, 0);
        EXPECT_NE(ns_getattr(&h, &out, &vs, &lvut), 0);
        EXPECT_NE(ns_revalidate(&h, &out, &vs), 0);
        EXPECT_NE(ns_readlink(&h, sizeof buf, &len, buf), 0);
        EXPECT_NE(ns_gpath(&h, 0, sizeof buf, buf, sizeof buf, buf), 0);
    }

    const std::string long_name(300, 'n');
    EXPECT_EQ(look(root_, long_name.c_str()).status, 1052);
    EXPECT_EQ(look(root_, "").status, 1072);
    EXPECT_EQ(ns_lookup_flags(&root_, nullptr, 0, "", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr),
              1072);
    // A file as the directory of a lookup.
    EXPECT_NE(look(file, "x").status, 0);

    // Long residual paths: separators only, and many components past the
    // end of the tree.
    const std::string seps(100000, '/');
    Looked l = look(root_, "a", seps.c_str());
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.used, seps.size());
    std::string many;
    for (int i = 0; i < 5000; ++i) many += "../a/";
    l = look(root_, "a", many.c_str());
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.file.dbid, a);
    EXPECT_EQ(l.used, many.size());
    // Null residual path: nothing to walk.
    l = look(root_, "a", nullptr);
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.used, 0u);
}

// A file or a symbolic link given as a directory: "not a directory", and
// no internal error printed for what the driver sent.
TEST_F(RpcLookupTest, NonDirectoryAsDirectory)
{
    const uint32_t root = fake_.root_ver();
    const uint32_t file = fake_.make_file(root, "f");
    const uint32_t link = fake_.add_link("f");
    fake_.add_name(root, "l", link);
    for (uint32_t dbid : {file, link}) {
        SCOPED_TRACE(dbid);
        const view_fhandle_t h = handle(dbid);
        ks_base_test::Capture capture;
        EXPECT_EQ(look(h, "x").status, 1070);
        char buf[8744];
        uint32_t next = 0, used = 0;
        bool_t eof = 0;
        EXPECT_EQ(ns_readdir(&h, 0, sizeof buf, &next, &used, &eof, buf), 1070);
        EXPECT_EQ(ns_readdir_ext(&h, 0, "", 3, sizeof buf, &next, &used, &eof, buf), 1070);
        EXPECT_EQ(capture.text().find("Unexpected"), std::string::npos) << capture.text();
    }
}

} // namespace
} // namespace nstest
