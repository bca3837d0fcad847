// The VNS record layer: handles, node ids, duplicate keys, long names and
// texts around their inline room, names that hash alike, the checked-out key,
// and the invariant checker catching broken tables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/d_api.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "tnadb_fixture.h"
#include "vns_checker.h"
#include "vns_fixture.h"

namespace tnadbtest {
namespace {

// Drives the record layer against a real view database and judges it by status codes, key lookups
// and the invariant checker. The first fixture commits a VOB, a scope and a root directory
// version, and its helpers add further records while a write transaction is open. Tests then
// commit what should last and abort what would leave the tables unsound. Object ids differ in
// their first word and share one fixed node byte, so equal numbers give equal ids and none is all
// zero. The last test uses the other fixture and goes through wrappers that take the VOB handle
// and need no transaction from the caller.
tbs_oid_t oid_of(uint32_t n)
{
    tbs_oid_t o;
    std::memset(&o, 0, sizeof o);
    o.time_low = n;
    o.node[1] = 0x17;
    return o;
}

// The record layer is called with the VOB's record address, while the handle checks take the same
// number with bit 31 set. Passing one for the other is refused with 1008, so the fixture keeps
// both.
class VnsDbTest : public ViewDbTest {
protected:
    // The order matters: the VOB comes first because objects take their node ids from its counter,
    // and the root comes last. The root is the first object made, so it gets oid 1, which the
    // handle test relies on when it looks up oid_of(1).
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create();
        tbs_uuid_t u;
        std::memset(&u, 0, sizeof u);
        u.time_low = 0xB0B;
        begin();
        ASSERT_EQ(tna_db_vob_create(&u, ":", &handle_), 0);
        vob_ = handle_ & ~TNA_DB_DBID_BIT;
        // 900 lies far above the counter that numbers the helpers' objects from 1, and apart from
        // the fixed numbers 500 to 811 that tests choose themselves, so no two records claim one
        // oid by accident.
        scope_ = oid_of(900);
        ASSERT_EQ(make_scope(scope_, "rules"), 0);
        // A root directory version to hold the names.
        ASSERT_EQ(make_dir(nullptr, 0, &root_), 0);
        commit();
    }
    void TearDown() override
    {
        // A failed ASSERT leaves a test with its transaction still open. It is aborted here,
        // before the checker and the base class run, and the argument repeats whether it was
        // started for writing (1) or reading (0).
        if (tna_orla_db_trans_state != DB_TRANS_NULL) tna_db_trans_abort(tna_orla_db_trans_state == DB_TRANS_WRITE);
        if (check_) {
            EXPECT_EQ(vns_check_invariants(), "");
        }
        ViewDbTest::TearDown();
    }
    void begin() { ASSERT_EQ(tna_db_trans_start(1), 0); }
    void commit() { ASSERT_EQ(tna_db_trans_end(1), 0); }

    // A scope record as the scope layer writes it: inline name, rest in a stream.
    int make_scope(const tbs_oid_t &oid, const std::string &name, uint32_t *dba = nullptr)
    {
        // Zeroing the record first leaves name_bytes at 0, which is how a name that fits inline is
        // told from one with a stream. The hash and the length cover the whole name, not just the
        // inline part.
        tna_db_lr_scope_rec s{};
        std::memcpy(s.oid, &oid, 16);
        s.name_hash = tna_db_hash_name(name.c_str());
        s.name_len = static_cast<uint32_t>(name.size());
        std::memcpy(s.name, name.data(), std::min<size_t>(name.size(), TNA_DB_LR_SCOPE_NAME_INLINE));
        int rc = d_fillnew(LR_SCOPE, &s, &view_db_task, CURR_DB);
        if (rc != 0) return rc;
        // d_fillnew makes the new record current, so its address has to be fetched before any
        // other call moves the current record. The stream below needs that address as its owner.
        DB_ADDR at = 0;
        d_crget(&at, &view_db_task, CURR_DB);
        if (dba != nullptr) *dba = at;
        if (name.size() <= TNA_DB_LR_SCOPE_NAME_INLINE) return 0;
        // The stream holds what follows the inline room: a 55-byte name puts 54 bytes in the
        // record and 1 byte here. The stream's id is known only now, so the record, already
        // stored, is written a second time to carry it.
        rc = tna_db_bytes_create(at, name.c_str() + TNA_DB_LR_SCOPE_NAME_INLINE,
                                 static_cast<uint32_t>(name.size() - TNA_DB_LR_SCOPE_NAME_INLINE), &s.name_bytes);
        return rc != 0 ? rc : tna_db_vns_write(at, &s, "LR_SCOPE");
    }
    // A directory version (object, version and directory records) named
    // name in parent (no name for a root).
    int make_dir(const char *name, uint32_t parent, uint32_t *nodeid)
    {
        // The steps depend on each other: the object yields the node id, the version and directory
        // records are filed under it, and the entry names it in the parent. The first failing
        // status skips the rest and is returned, and the caller's abort then drops what was
        // already made.
        tbs_oid_t o = oid_of(next_oid_++);
        int rc = tna_db_vns_obj_create(vob_, &o, TNA_VNS_MT_DIR_VER, nullptr, nodeid, nullptr);
        if (rc == 0) rc = tna_db_vns_ver_create(vob_, *nodeid, TNA_VNS_MT_DIR_VER, nullptr, nullptr, nullptr);
        if (rc == 0) rc = tna_db_dir_ver_create(vob_, *nodeid, parent, nullptr);
        if (rc == 0 && name != nullptr)
            rc = tna_db_dir_ver_ent_create(vob_, parent, name, *nodeid, TNA_VNS_MT_DIR_VER, &scope_, 1, 1, nullptr);
        return rc;
    }
    // A file version named name in the root.
    int make_file(const std::string &name, uint32_t *nodeid, uint32_t *ent = nullptr)
    {
        // As for directories but without a directory record. A refused name shows up only in the
        // last step, after the object and version exist, so a caller expecting failure must abort
        // and not commit.
        tbs_oid_t o = oid_of(next_oid_++);
        int rc = tna_db_vns_obj_create(vob_, &o, TNA_VNS_MT_VER, nullptr, nodeid, nullptr);
        if (rc == 0) rc = tna_db_vns_ver_create(vob_, *nodeid, TNA_VNS_MT_VER, nullptr, nullptr, nullptr);
        if (rc == 0)
            rc = tna_db_dir_ver_ent_create(vob_, root_, name.c_str(), *nodeid, TNA_VNS_MT_VER, &scope_, 1, 1, ent);
        return rc;
    }

    // root_ is a node id handed out by the VOB's counter, not a record address; the other two are
    // forms of the VOB record's address.
    uint32_t handle_ = 0, vob_ = 0, root_ = 0;
    uint32_t next_oid_ = 1;
    tbs_oid_t scope_{};
    // Cleared by a test that commits tables the checker is meant to reject, since TearDown would
    // otherwise fail on them.
    bool check_ = true;
};

// The table tries a null handle, the VOB's own address without bit 31, an arbitrary number without
// it, and the true handle. The refusals run with no transaction open, which shows they are decided
// from the number alone.
TEST_F(VnsDbTest, HandlesAreCheckedBeforeAnyRecordIsRead)
{
    const struct {
        uint32_t handle;
        int rc;
    } cases[] = {{0, 1002}, {vob_, 1008}, {0x1234, 1008}, {handle_, 0}};
    tbs_oid_t root_oid = oid_of(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.handle);
        // 77 is a marker: a refused call must leave the output as it was, while the good handle
        // must replace it with the record address.
        uint32_t vob = 77;
        EXPECT_EQ(tna_db_vns_vob(c.handle, &vob), c.rc);
        EXPECT_EQ(vob, c.rc == 0 ? vob_ : 77u);
        // No transaction is open: a refused handle must not reach the engine.
        if (c.rc != 0) {
            uint32_t node = 5;
            EXPECT_EQ(tna_db_lookup_obj_oid(c.handle, &root_oid, &node, nullptr), c.rc);
            EXPECT_EQ(node, 5u);
        }
    }
    ASSERT_EQ(tna_db_trans_start(0), 0);
    uint32_t node = 0;
    vob_mtype_t mt = 0;
    EXPECT_EQ(tna_db_lookup_obj_oid(handle_, &root_oid, &node, &mt), 0);
    EXPECT_EQ(node, root_);
    EXPECT_EQ(mt, TNA_VNS_MT_DIR_VER);
    tbs_oid_t absent = oid_of(12345);
    // With a sound handle 1002 means that no object has this oid. A null handle gives the same
    // number, so callers cannot tell the two cases apart by status.
    EXPECT_EQ(tna_db_lookup_obj_oid(handle_, &absent, &node, &mt), 1002);
    ASSERT_EQ(tna_db_trans_end(0), 0);
}

// Node ids are handed out in sequence, so comparing neighbours shows whether a refused call used
// one up. Had the duplicate taken an id, b would be a + 2 instead of a + 1. The duplicate also
// asks for another kind, which shows that the kind is not part of the unique key.
TEST_F(VnsDbTest, NodeIdsComeFromTheVobCounterAndDuplicatesAreRefused)
{
    begin();
    uint32_t a = 0, b = 0, c = 0;
    tbs_oid_t oa = oid_of(500), ob = oid_of(501);
    ASSERT_EQ(tna_db_vns_obj_create(vob_, &oa, TNA_VNS_MT_ELEM, nullptr, &a, nullptr), 0);
    // A duplicate (VOB, oid) is refused without spending a node id.
    EXPECT_EQ(tna_db_vns_obj_create(vob_, &oa, TNA_VNS_MT_VER, nullptr, &c, nullptr), 1067);
    ASSERT_EQ(tna_db_vns_obj_create(vob_, &ob, TNA_VNS_MT_SLINK, nullptr, &b, nullptr), 0);
    EXPECT_EQ(a, root_ + 1);
    EXPECT_EQ(b, a + 1);
    // A kind the tables do not keep.
    tbs_oid_t oc = oid_of(502);
    EXPECT_EQ(tna_db_vns_obj_create(vob_, &oc, 4, nullptr, &c, nullptr), 1008);
    // The counter lives in the VOB record: an address without one is refused.
    EXPECT_EQ(tna_db_vns_alloc_nodeid(root_ + 0x01000000u, &c), 1087);
    uint32_t dir_ver_dba = 0;
    int found = 0;
    ASSERT_EQ(tna_db_dir_ver_lookup(vob_, root_, &found, &dir_ver_dba), 0);
    ASSERT_EQ(found, 1);
    // This address does hold a record, but a directory version. Getting 1087 here too shows that
    // the record's type is checked, not merely that something is stored there.
    EXPECT_EQ(tna_db_vns_alloc_nodeid(dir_ver_dba, &c), 1087);

    // Lookups on both object keys.
    vob_mtype_t mt = 0;
    uint32_t dba = 0, node = 0;
    ASSERT_EQ(tna_db_obj_lookup(vob_, b, &found, &dba, &mt), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(mt, TNA_VNS_MT_SLINK);
    ASSERT_EQ(tna_db_vns_obj_lookup(vob_, &oa, &node, &mt, nullptr), 0);
    EXPECT_EQ(node, a);
    EXPECT_EQ(mt, TNA_VNS_MT_ELEM);
    // Lookups by node id report a missing record through found and still return 0, unlike the
    // lookup by handle and oid, which answers 1002. Callers must test both the status and found.
    ASSERT_EQ(tna_db_obj_lookup(vob_, 999, &found, &dba, &mt), 0);
    EXPECT_EQ(found, 0);
    // Kind lookups find only their own records.
    ASSERT_EQ(tna_db_elem_lookup(vob_, root_, &found, &dba), 0);
    EXPECT_EQ(found, 0);
    ASSERT_EQ(tna_db_ver_lookup(vob_, root_, &found, &dba), 0);
    EXPECT_EQ(found, 1);

    // After the reset the next id is 1 again, although objects with low ids still exist. The
    // transaction is therefore aborted below; committed, it would make the checker in TearDown
    // report ids beyond the counter.
    ASSERT_EQ(tna_db_vns_reset_nodeids(vob_), 0);
    ASSERT_EQ(tna_db_vns_alloc_nodeid(vob_, &c), 0);
    EXPECT_EQ(c, 1u);
    tna_db_trans_abort(1);
}

// Names, scope names and link texts at their inline room, one byte over,
// and at the limit.
TEST_F(VnsDbTest, LongTextsUseOneStreamAndReadersCheckTheBuffer)
{
    // rc is the status expected from creating the text, and stream tells whether part of it must
    // lie outside the record. A refused text has no record to read back, so its stream value is
    // not looked at.
    struct text_case {
        char kind; // 'e' entry name, 's' scope name, 'l' link text
        size_t len;
        int rc;
        bool stream;
    };
    // Each kind is tried on both sides of its inline room: 144 bytes for entry names, 54 for scope
    // names, 72 for link texts. Entry names and link texts also have a limit, 255 and 1023 bytes,
    // and one byte more gives 1084.
    const text_case cases[] = {
        {'e', 1, 0, false},     {'e', 144, 0, false},   {'e', 145, 0, true}, {'e', 255, 0, true},
        {'e', 256, 1084, false}, {'s', 54, 0, false},   {'s', 55, 0, true},  {'l', 72, 0, false},
        {'l', 73, 0, true},     {'l', 1023, 0, true},   {'l', 1024, 1084, false},
    };
    uint32_t n = 0;
    for (const text_case &c : cases) {
        SCOPED_TRACE(std::string(1, c.kind) + std::to_string(c.len));
        std::string text(c.len, 'a');
        // Stepping by 7 runs through all 26 letters before repeating, so a misplaced or lost byte
        // shows up in the comparison. Adding n changes the first letter from case to case, a for
        // the first and b for the second, so names committed by earlier cases never equal a later
        // one.
        for (size_t i = 0; i < c.len; ++i) text[i] = static_cast<char>('a' + (i * 7 + n) % 26);
        ++n;
        begin();
        uint32_t dba = 0, bytes = 0;
        // The buffer has one byte more than the text and starts out filled with a non-zero value,
        // so the terminator must come from the reader.
        std::vector<char> buf(c.len + 1, '\x7f');
        if (c.kind == 'e') {
            uint32_t node = 0;
            ASSERT_EQ(make_file(text, &node, &dba), c.rc);
            if (c.rc == 0) {
                int found = 0;
                uint32_t again = 0;
                ASSERT_EQ(tna_db_dir_ver_ent_lookup_name(vob_, root_, text.c_str(), &found, &again), 0);
                EXPECT_EQ(found, 1);
                EXPECT_EQ(again, dba);
                tna_db_dir_ver_ent_rec e;
                ASSERT_EQ(tna_db_vns_read(dba, DIR_VER_ENT, &e, "T"), 0);
                bytes = e.name_bytes;
                // The size passed must leave room for the terminator: for a 144-byte name a size
                // of 144 is refused with 1084 and 145 succeeds. The scope and link readers below
                // keep the same rule.
                EXPECT_EQ(tna_db_get_dir_ver_ent_pname(&e, dba, static_cast<uint32_t>(c.len), buf.data()), 1084);
                ASSERT_EQ(tna_db_get_dir_ver_ent_pname(&e, dba, static_cast<uint32_t>(c.len + 1), buf.data()), 0);
                EXPECT_EQ(std::string(buf.data()), text);
                // This goes from the node id to its name, the reverse of the lookup above. It has
                // one answer here because each file made in this test has a single name.
                ASSERT_EQ(tna_db_dir_ver_ent_get_name(vob_, node, static_cast<uint32_t>(c.len + 1), buf.data()), 0);
                EXPECT_EQ(std::string(buf.data()), text);
            }
        } else if (c.kind == 's') {
            tbs_oid_t o = oid_of(700 + n);
            ASSERT_EQ(make_scope(o, text, &dba), 0);
            int found = 0;
            uint32_t again = 0;
            ASSERT_EQ(tna_db_lookup_lr_scope_name(text.c_str(), &found, &again), 0);
            EXPECT_EQ(found, 1);
            EXPECT_EQ(again, dba);
            ASSERT_EQ(tna_db_lookup_lr_scope_oid(&o, &again), 0);
            EXPECT_EQ(again, dba);
            tna_db_lr_scope_rec s;
            ASSERT_EQ(tna_db_vns_read(dba, LR_SCOPE, &s, "T"), 0);
            bytes = s.name_bytes;
            EXPECT_EQ(tna_db_get_lr_scope_name(&s, dba, static_cast<uint32_t>(c.len), buf.data()), 1084);
            ASSERT_EQ(tna_db_get_lr_scope_name(&s, dba, static_cast<uint32_t>(c.len + 1), buf.data()), 0);
            EXPECT_EQ(std::string(buf.data()), text);
        } else {
            tbs_oid_t o = oid_of(800 + n);
            uint32_t node = 0;
            ASSERT_EQ(tna_db_vns_obj_create(vob_, &o, TNA_VNS_MT_SLINK, nullptr, &node, nullptr), 0);
            ASSERT_EQ(tna_db_vns_slink_create(vob_, node, text.c_str(), nullptr, &dba), c.rc);
            if (c.rc == 0) {
                // Each accepted link case commits another entry called l in the root and expects
                // 0, so this layer does not refuse a repeated name in one directory. A caller that
                // wants names to be unique has to look them up first.
                ASSERT_EQ(tna_db_dir_ver_ent_create(vob_, root_, "l", node, TNA_VNS_MT_SLINK, &scope_, 1, 1, nullptr),
                          0);
                tna_db_vns_slink_rec l;
                ASSERT_EQ(tna_db_vns_read(dba, VNS_SLINK, &l, "T"), 0);
                bytes = l.text_bytes;
                EXPECT_EQ(tna_db_get_slink_text(&l, dba, static_cast<uint32_t>(c.len), buf.data()), 1084);
                ASSERT_EQ(tna_db_get_slink_text(&l, dba, static_cast<uint32_t>(c.len + 1), buf.data()), 0);
                EXPECT_EQ(std::string(buf.data()), text);
            }
        }
        if (c.rc == 0) {
            // A stream id of 0 means that the text lies wholly in the record. The comparison works
            // both ways: a stream made for a text that fits is as wrong as a missing one.
            EXPECT_EQ(bytes != 0, c.stream);
        }
        if (c.rc == 0) {
            // The checker runs after every accepted case, so a broken table is reported under the
            // length that caused it. The refused cases abort instead, which removes the object and
            // version records made before the name or text was turned down.
            commit();
            EXPECT_EQ(vns_check_invariants(), "");
        } else {
            tna_db_trans_abort(1);
        }
    }
}

// Names that hash alike, short and differing only beyond the inline part,
// are each found by their own full name only; scopes likewise.
TEST_F(VnsDbTest, NamesThatHashAlikeAreToldApartByTheFullName)
{
    // 150 equal letters fill the inline room of both record kinds, 144 bytes for entries and 54
    // for scopes. The long pair thus agrees in hash, in length (152) and in every inline byte, and
    // only the stream tells the two apart.
    const std::string tail(150, 'q');
    const std::vector<std::pair<std::string, std::string>> pairs = {{"ab", "bB"}, {tail + "ab", tail + "bB"}};
    begin();
    for (const auto &p : pairs) {
        // The rest of the test proves something only while the two names collide, so a change to
        // the hash function fails here and calls for new pairs.
        ASSERT_EQ(tna_db_hash_name(p.first.c_str()), tna_db_hash_name(p.second.c_str()));
        uint32_t n1 = 0, n2 = 0, e1 = 0, e2 = 0, s1 = 0, s2 = 0;
        ASSERT_EQ(make_file(p.first, &n1, &e1), 0);
        ASSERT_EQ(make_file(p.second, &n2, &e2), 0);
        tbs_oid_t o1 = oid_of(next_oid_++), o2 = oid_of(next_oid_++);
        ASSERT_EQ(make_scope(o1, p.first, &s1), 0);
        ASSERT_EQ(make_scope(o2, p.second, &s2), 0);
        // Same hash, a different name: neither.
        std::string third = p.first;
        third.replace(third.size() - 2, 2, "c\x01");
        const struct {
            const std::string *name;
            int found;
            uint32_t ent, scope;
        } lookups[] = {{&p.first, 1, e1, s1}, {&p.second, 1, e2, s2}, {&third, 0, 0, 0}};
        for (const auto &l : lookups) {
            SCOPED_TRACE(l.name->size());
            int found = -1;
            uint32_t dba = 0;
            ASSERT_EQ(tna_db_dir_ver_ent_lookup_name(vob_, root_, l.name->c_str(), &found, &dba), 0);
            EXPECT_EQ(found, l.found);
            if (found) {
                EXPECT_EQ(dba, l.ent);
            }
            ASSERT_EQ(tna_db_lookup_lr_scope_name(l.name->c_str(), &found, &dba), 0);
            EXPECT_EQ(found, l.found);
            if (found) {
                EXPECT_EQ(dba, l.scope);
            }
        }
    }
    // The same name in another directory is a different entry.
    uint32_t sub = 0;
    ASSERT_EQ(make_dir("sub", root_, &sub), 0);
    int found = -1;
    uint32_t dba = 0;
    // The root holds an entry ab with this very hash, so the lookup must also compare the
    // directory and not just the name.
    ASSERT_EQ(tna_db_dir_ver_ent_lookup_name(vob_, sub, "ab", &found, &dba), 0);
    EXPECT_EQ(found, 0);
    commit();
}

TEST_F(VnsDbTest, CheckedOutKeyIsStoredOnlyWhileTheFlagIsSet)
{
    begin();
    std::vector<uint32_t> elems;
    for (int i = 0; i < 3; ++i) {
        tbs_oid_t o = oid_of(600 + static_cast<uint32_t>(i));
        uint32_t node = 0, dba = 0;
        ASSERT_EQ(tna_db_vns_obj_create(vob_, &o, TNA_VNS_MT_ELEM, nullptr, &node, nullptr), 0);
        ASSERT_EQ(tna_db_vns_elem_create(vob_, node, nullptr, nullptr, i == 0 ? 1 : 0, &dba), 0);
        elems.push_back(dba);
    }
    // Walks the key itself rather than the records. It starts at value 1 and goes on until
    // d_keynext reports no more, so an element whose key was left behind after clearing would
    // still appear in the result.
    auto checked_out = [] {
        std::vector<uint32_t> got;
        uint32_t one = 1;
        int s = d_keyfind(VNS_ELEM_CHECKEDOUT, &one, &view_db_task, CURR_DB);
        for (; s == 0; s = d_keynext(VNS_ELEM_CHECKEDOUT, &view_db_task, CURR_DB)) {
            DB_ADDR a = 0;
            d_crget(&a, &view_db_task, CURR_DB);
            got.push_back(a);
        }
        return got;
    };
    EXPECT_EQ(checked_out(), std::vector<uint32_t>{elems[0]});
    tbs_oid_t ver = oid_of(650);
    // Setting the flag stores the key and the oid of the checked-out version together. The element
    // at index 2 was created with the flag clear, so this adds a key that creation had left out.
    ASSERT_EQ(tna_db_vns_elem_set_checkedout(elems[2], 1, &ver), 0);
    ASSERT_EQ(tna_db_vns_elem_set_checkedout(elems[0], 0, nullptr), 0);
    // Clearing twice must succeed, which means the call may not try to delete a key that is no
    // longer there.
    ASSERT_EQ(tna_db_vns_elem_set_checkedout(elems[0], 0, nullptr), 0); // already clear
    EXPECT_EQ(checked_out(), std::vector<uint32_t>{elems[2]});
    tna_db_vns_elem_rec e;
    ASSERT_EQ(tna_db_vns_read(elems[2], VNS_DB_ELEM, &e, "T"), 0);
    EXPECT_EQ(std::memcmp(e.co_ver_oid, &ver, 16), 0);
    EXPECT_EQ(e.checkedout, 1u);
    commit();
}

TEST_F(VnsDbTest, VersionJoinsOneElementAndOwnersWithMembersStay)
{
    begin();
    tbs_oid_t e1 = oid_of(610), e2 = oid_of(611);
    uint32_t n1 = 0, n2 = 0, v = 0, ent = 0;
    ASSERT_EQ(tna_db_vns_obj_create(vob_, &e1, TNA_VNS_MT_ELEM, nullptr, &n1, nullptr), 0);
    ASSERT_EQ(tna_db_vns_elem_create(vob_, n1, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(tna_db_vns_obj_create(vob_, &e2, TNA_VNS_MT_ELEM, nullptr, &n2, nullptr), 0);
    ASSERT_EQ(tna_db_vns_elem_create(vob_, n2, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(make_file("f", &v, &ent), 0);
    ASSERT_EQ(tna_db_vns_ver_join_elem(vob_, v, n1), 0);
    // The second join moves the version: it leaves n1's element and becomes a member of n2's. That
    // is why n2's element is the one refused for deletion further down.
    ASSERT_EQ(tna_db_vns_ver_join_elem(vob_, v, n2), 0);
    commit();
    EXPECT_EQ(vns_check_invariants(), "");

    begin();
    int found = 0;
    uint32_t ver = 0, elem = 0;
    ASSERT_EQ(tna_db_ver_lookup(vob_, v, &found, &ver), 0);
    ASSERT_EQ(tna_db_elem_lookup(vob_, n2, &found, &elem), 0);
    // Elements are never named; a VOB record is not the VNS tables' to delete.
    EXPECT_EQ(tna_db_dir_ver_ent_create(vob_, root_, "e", n1, TNA_VNS_MT_ELEM, &scope_, 1, 1, nullptr), 1008);
    EXPECT_EQ(tna_db_vns_rec_delete(vob_), 1008);
    // Owners with members are refused; members first, then owners.
    EXPECT_EQ(tna_db_vns_rec_delete(ver), 1008);
    EXPECT_EQ(tna_db_vns_rec_delete(elem), 1008);
    // The entry belongs to the version and the version to the element, so deletion goes entry,
    // version, element. The version's object record is separate, has to be found by node id, and
    // is deleted on its own.
    ASSERT_EQ(tna_db_vns_rec_delete(ent), 0);
    ASSERT_EQ(tna_db_vns_rec_delete(ver), 0);
    uint32_t obj = 0;
    ASSERT_EQ(tna_db_obj_lookup(vob_, v, &found, &obj, nullptr), 0);
    ASSERT_EQ(tna_db_vns_rec_delete(obj), 0);
    ASSERT_EQ(tna_db_vns_rec_delete(elem), 0);
    ASSERT_EQ(tna_db_elem_lookup(vob_, n2, &found, &elem), 0);
    EXPECT_EQ(found, 0);
    ASSERT_EQ(tna_db_elem_lookup(vob_, n1, &found, &elem), 0);
    EXPECT_EQ(found, 1);
    commit();
    // The element's object remains without its element record.
    std::string report = vns_check_invariants();
    EXPECT_NE(report.find("lacks its typed records"), std::string::npos) << report;
    // The committed tables still hold n2's object without its element, so the check in TearDown is
    // switched off.
    check_ = false;
}

// Each kind of damage the checker must see, made by hand on sound tables.
TEST_F(VnsDbTest, CheckerReportsBrokenInvariants)
{
    begin();
    uint32_t f = 0, ent = 0, sub = 0;
    // The name is 150 bytes long so that its entry has a stream, which the case about a stream's
    // owner needs.
    ASSERT_EQ(make_file(std::string(150, 'x'), &f, &ent), 0);
    ASSERT_EQ(make_dir("d", root_, &sub), 0);
    commit();
    ASSERT_EQ(vns_check_invariants(), "");

    // Each row pairs a piece of the expected report with a function that causes the damage. The
    // functions capture nothing, because they are stored as plain function pointers, so the entry,
    // the VOB and the directory arrive as arguments.
    const struct {
        const char *what;
        void (*damage)(uint32_t ent, uint32_t vob, uint32_t sub);
    } cases[] = {
        {"scope set owner",
         [](uint32_t e, uint32_t, uint32_t) {
             // The entry is made current, then made the current member of the set, and only then
             // taken out of it. The record and its keys stay, so nothing but the missing link to
             // its scope is wrong.
             DB_ADDR a = e;
             d_crset(&a, &view_db_task, CURR_DB);
             d_setmr(LR_SCOPE_ENT_SET, &view_db_task, CURR_DB);
             d_discon(LR_SCOPE_ENT_SET, &view_db_task, CURR_DB);
         }},
        {"directory set owner",
         [](uint32_t e, uint32_t, uint32_t) {
             DB_ADDR a = e;
             d_crset(&a, &view_db_task, CURR_DB);
             d_setmr(DIR_VER_ENT_SET, &view_db_task, CURR_DB);
             d_discon(DIR_VER_ENT_SET, &view_db_task, CURR_DB);
         }},
        {"not owned by it",
         [](uint32_t e, uint32_t, uint32_t) {
             tna_db_dir_ver_ent_rec r;
             tna_db_vns_read(e, DIR_VER_ENT, &r, "T");
             tna_db_dir_ver_ent_rec s = r;
             uint32_t other = 0;
             // The new stream is created for address e + 1, which is not the entry's. Its 6 bytes
             // are just what a 150-byte name has beyond the 144 inline, so the length fits and the
             // owner is what is wrong.
             tna_db_bytes_create(e + 1, "zzzzzz", 6, &other);
             s.name_bytes = other;
             tna_db_vns_write(e, &s, "T");
         }},
        {"stored hash",
         [](uint32_t e, uint32_t, uint32_t) {
             tna_db_dir_ver_ent_rec r;
             tna_db_vns_read(e, DIR_VER_ENT, &r, "T");
             // The first letter changes while name_hash keeps the value computed from the old
             // name, so the two no longer agree.
             r.name[0] = 'y';
             tna_db_vns_write(e, &r, "T");
         }},
        {"lacks its typed records",
         [](uint32_t, uint32_t vob, uint32_t sub) {
             int found = 0;
             uint32_t d = 0;
             tna_db_dir_ver_lookup(vob, sub, &found, &d);
             // Its one entry leaves with it, as a careless removal would.
             DB_ADDR a = d;
             d_crset(&a, &view_db_task, CURR_DB);
             d_disdel(&view_db_task, CURR_DB);
         }},
        {"beyond the VOB counter",
         [](uint32_t, uint32_t vob, uint32_t) { tna_db_vns_reset_nodeids(vob); }},
        {"without the checked-out key",
         [](uint32_t, uint32_t vob, uint32_t) {
             tbs_oid_t o = oid_of(640);
             uint32_t node = 0, dba = 0;
             tna_db_vns_obj_create(vob, &o, TNA_VNS_MT_ELEM, nullptr, &node, nullptr);
             tna_db_vns_elem_create(vob, node, nullptr, nullptr, 0, &dba);
             tna_db_vns_elem_rec e;
             tna_db_vns_read(dba, VNS_DB_ELEM, &e, "T");
             // The element was created with the flag clear, so it has no key. A plain record write
             // changes the field without storing one, which is why the flag must otherwise go
             // through tna_db_vns_elem_set_checkedout.
             e.checkedout = 1;
             tna_db_vns_write(dba, &e, "T");
         }},
        {"checked-out key stored with the flag",
         [](uint32_t, uint32_t vob, uint32_t) {
             tbs_oid_t o = oid_of(641);
             uint32_t node = 0, dba = 0;
             tna_db_vns_obj_create(vob, &o, TNA_VNS_MT_ELEM, nullptr, &node, nullptr);
             tna_db_vns_elem_create(vob, node, nullptr, nullptr, 1, &dba);
             tna_db_vns_elem_rec e;
             tna_db_vns_read(dba, VNS_DB_ELEM, &e, "T");
             e.checkedout = 0;
             tna_db_vns_write(dba, &e, "T");
         }},
        {"lies below itself",
         [](uint32_t e, uint32_t vob, uint32_t sub) {
             // The directory named in itself, in the file's scope.
             tna_db_dir_ver_ent_rec r;
             tna_db_vns_read(e, DIR_VER_ENT, &r, "T");
             tbs_oid_t scope;
             std::memcpy(&scope, r.scope_oid, sizeof scope);
             tna_db_dir_ver_ent_create(vob, sub, "loop", sub, TNA_VNS_MT_DIR_VER, &scope, 1, 1, nullptr);
         }},
        {"view records",
         [](uint32_t, uint32_t, uint32_t) {
             // Two records are added so that the table holds more than one, whatever it held
             // before.
             tna_db_vns_view_rec v{};
             d_fillnew(VNS_VIEW, &v, &view_db_task, CURR_DB);
             d_fillnew(VNS_VIEW, &v, &view_db_task, CURR_DB);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The damage and the check share one write transaction, so the checker sees the
        // uncommitted state. The abort then undoes it, and the second check proves that the next
        // case starts from sound tables.
        begin();
        c.damage(ent, vob_, sub);
        std::string report = vns_check_invariants();
        EXPECT_NE(report.find(c.what), std::string::npos) << report;
        tna_db_trans_abort(1);
        EXPECT_EQ(vns_check_invariants(), "");
    }
}

// A sample of wrappers: a handle of 0 gives 1002 and one without bit 31
// 1008, and neither changes anything.
TEST_F(VnsTest, WrappersCheckTheHandle)
{
    // The oids for nv and ne are the first the fixture leaves unused, so finding either of them
    // later would prove that a refused call had created something.
    tbs_oid_t v = vns_oid(A_VER), e = vns_oid(A_ELEM);
    tbs_oid_t nv = vns_oid(FIRST_FREE_OID), ne = vns_oid(FIRST_FREE_OID + 1);
    tbs_fstat_db_t f = vns_attrs(TBS_FTYPE_REG);
    ks_timeval_t t{1, 0};
    const struct {
        const char *name;
        std::function<int(uint32_t)> call;
    } rows[] = {
        {"obj_lookup",
         [&](uint32_t h) {
             uint32_t id = 0;
             vob_mtype_t m = 0;
             return tarn_db_obj_lookup(h, &v, &id, &m);
         }},
        {"obj_get_mtype", [&](uint32_t h) { vob_mtype_t m = 0; return tarn_db_obj_get_mtype(h, a_, &m); }},
        {"vns_ver_lookup", [&](uint32_t h) { uint32_t id = 0; return tarn_db_vns_ver_lookup(h, &v, &id); }},
        {"vns_elem_lookup",
         [&](uint32_t h) {
             // Starting at 99 shows whether the wrapper clears the id. If it does not, the row
             // returns -1, which matches none of the expected statuses.
             uint32_t id = 99;
             int rc = tarn_db_vns_elem_lookup(h, &e, &id);
             // The id is cleared first, whatever the status.
             return rc != 0 && id != 0 ? -1 : rc;
         }},
        {"get_vns_elem_info",
         [&](uint32_t h) {
             tbs_oid_t o;
             vob_mtype_t m = 0;
             int co = 0;
             ks_timeval_t tt{};
             tbs_fstat_db_t ff{};
             return tarn_db_get_vns_elem_info(h, a_elem_, &o, &m, &co, &tt, &ff);
         }},
        {"ver_get_stale", [&](uint32_t h) { int st = 0; return tarn_db_ver_get_stale(h, a_, &st); }},
        {"create_version",
         [&](uint32_t h) {
             uint32_t id = 0;
             return tarn_db_create_version(h, src_, &nv, &e, 6, &t, "n.c", &f, nullptr, def_gn_, 0, &id, nullptr,
                                           nullptr);
         }},
        {"create_vns_elem",
         [&](uint32_t h) {
             uint32_t id = 0;
             return tarn_db_create_vns_elem(h, &ne, &t, &f, 5, 0, &id);
         }},
        {"elem_set_checkedout", [&](uint32_t h) { return tarn_db_elem_set_checkedout(h, a_elem_, &v, 1); }},
        {"ver_set_stale", [&](uint32_t h) { return tarn_db_ver_set_stale(h, a_, 1); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.call(0), 1002);
        EXPECT_EQ(r.call(vob_dba_), 1008);
    }
    // Nothing was created or changed by the refused calls.
    uint32_t id = 0;
    vob_mtype_t m = 0;
    EXPECT_EQ(tarn_db_obj_lookup(vob_, &nv, &id, &m), 1002);
    EXPECT_EQ(tarn_db_obj_lookup(vob_, &ne, &id, &m), 1002);
    int flag = -1;
    tbs_oid_t co;
    EXPECT_EQ(tarn_db_elem_get_checkedout(vob_, a_elem_, &co, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(tarn_db_ver_get_stale(vob_, a_, &flag), 0);
    EXPECT_EQ(flag, 0);
    // The same calls succeed with the true handle, so the refusals above were due to the handle
    // and not to some other argument. This comes last because these calls do create and change
    // records.
    for (const auto &r : rows) EXPECT_EQ(r.call(vob_), 0) << r.name;
}

} // namespace
} // namespace tnadbtest
