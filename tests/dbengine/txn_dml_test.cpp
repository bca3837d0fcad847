// Record, set, key and currency operations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "dbengine/eng_dio.h"
#include "dbengine/eng_key.h"
#include "dbengine/eng_util.h"
#include "txn_fixture.h"

namespace {

using txntest::EntRec;
using txntest::ObjRec;
using txntest::TxnTest;

class DmlTest : public TxnTest {
protected:
    void SetUp() override {
        TxnTest::SetUp();
        ASSERT_EQ(open(), S_OKAY);
        ASSERT_EQ(d_trbegin("dml", &task_), S_OKAY);
    }
    void TearDown() override {
        if (task_.state != nullptr && task_.state->trans_id[0] != '\0') {
            EXPECT_EQ(txntest::check(&task_), "");
            d_trend(&task_);
        }
        TxnTest::TearDown();
    }
    DB_ADDR new_obj(int vob, int node) {
        ObjRec o = txntest::make_obj(vob, node);
        EXPECT_EQ(d_fillnew(s_.obj, &o, &task_, CURR_DB), S_OKAY);
        DB_ADDR a = 0;
        d_crget(&a, &task_, CURR_DB);
        return a;
    }
    DB_ADDR new_dir(int vob, int node) {
        txntest::DirRec d{vob, node, 0};
        EXPECT_EQ(d_fillnew(s_.dir, &d, &task_, CURR_DB), S_OKAY);
        DB_ADDR a = 0;
        d_crget(&a, &task_, CURR_DB);
        return a;
    }
    DB_ADDR new_ent(int parent, int node, int rank) {
        EntRec e = txntest::make_ent(1, parent, node, rank);
        EXPECT_EQ(d_fillnew(s_.ent, &e, &task_, CURR_DB), S_OKAY);
        DB_ADDR a = 0;
        d_crget(&a, &task_, CURR_DB);
        return a;
    }
    int next_slot(int file) {
        page_zero *z = nullptr;
        EXPECT_EQ(dio_zero_get(file, &z), S_OKAY);
        return z->next;
    }
    // Members of a set under the current owner, by node.
    std::vector<int> members(int set) {
        std::vector<int> out;
        for (int rc = d_findfm(set, &task_, CURR_DB); rc == S_OKAY; rc = d_findnm(set, &task_, CURR_DB)) {
            EntRec e;
            EXPECT_EQ(d_recread(&e, &task_, CURR_DB), S_OKAY);
            int32_t node = e.node;
            out.push_back(node);
        }
        return out;
    }
};

TEST_F(DmlTest, FillnewDuplicateAllocatesNothingAndKeepsCurrency) {
    DB_ADDR a = new_obj(1, 10);
    new_obj(1, 11);
    ASSERT_EQ(d_crset(&a, &task_, CURR_DB), S_OKAY);
    int next = next_slot(0);
    ObjRec dup = txntest::make_obj(1, 11);  // same (vob, node)
    EXPECT_EQ(d_fillnew(s_.obj, &dup, &task_, CURR_DB), S_DUPLICATE);
    dup = txntest::make_obj(1, 99);
    dup.oid[0] = txntest::make_obj(1, 10).oid[0];  // same (vob, oid)
    EXPECT_EQ(d_fillnew(s_.obj, &dup, &task_, CURR_DB), S_DUPLICATE);
    EXPECT_EQ(next_slot(0), next);
    DB_ADDR cur = 0;
    EXPECT_EQ(d_crget(&cur, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(cur, a);
}

// A fill that fails after the slot was taken gives back the slot and the
// keys stored so far. The failure: a stale entry planted under the record's
// second key at the address the fill will take.
TEST_F(DmlTest, FillnewFailureUndoesTheAllocation) {
    new_ent(1, 1, 0);
    int next = next_slot(1);
    DB_ADDR target = ENGINE_ADDR(1, next);
    int fld;
    ASSERT_EQ(task_enter(CURR_DB, &task_), S_OKAY);
    ASSERT_EQ(check_field(s_.ent_key, &fld), S_OKAY);
    EntRec e = txntest::make_ent(1, 7, 42, 0);
    int32_t value[3] = {e.vob, e.parent, e.hash};
    ASSERT_EQ(key_add(fld, value, target), S_OKAY);
    testing::internal::CaptureStderr();
    EXPECT_EQ(d_fillnew(s_.ent, &e, &task_, CURR_DB), S_SYSERR);
    testing::internal::GetCapturedStderr();
    int32_t node = 42;
    EXPECT_EQ(d_keyfind(s_.ent_node, &node, &task_, CURR_DB), S_NOTFOUND);
    DB_ADDR cur = 0;
    d_crget(&cur, &task_, CURR_DB);
    EXPECT_NE(cur, target);
    DB_ADDR t2 = target;
    EXPECT_EQ(d_crset(&t2, &task_, CURR_DB), S_DELETED);
    ASSERT_EQ(task_enter(CURR_DB, &task_), S_OKAY);
    ASSERT_EQ(key_remove(fld, value, target), S_OKAY);
    EXPECT_EQ(txntest::check(&task_), "");
    // The freed slot is taken again by the next fill.
    ASSERT_EQ(d_fillnew(s_.ent, &e, &task_, CURR_DB), S_OKAY);
    d_crget(&cur, &task_, CURR_DB);
    EXPECT_EQ(cur, target);
}

TEST_F(DmlTest, CurrentRecordCalls) {
    DB_ADDR a = new_obj(1, 1);
    int type = 0;
    EXPECT_EQ(d_crtype(&type, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(type, s_.obj);
    int32_t node = 0;
    EXPECT_EQ(d_crread(s_.obj_node, &node, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(node, 1);
    int32_t key[2] = {0, 0};
    EXPECT_EQ(d_crread(s_.obj_key_node, key, &task_, CURR_DB), S_OKAY);  // assembled
    EXPECT_EQ(key[0], 1);
    EXPECT_EQ(key[1], 1);
    EXPECT_EQ(d_crread(s_.ent_node, &node, &task_, CURR_DB), S_INVFLD);
    EXPECT_EQ(d_crwrite(s_.obj_key_node, key, &task_, CURR_DB), S_ISCOMKEY);
    EXPECT_EQ(d_crwrite(s_.obj_node, &node, &task_, CURR_DB), S_COMKEY);
    int32_t mt = 5;
    EXPECT_EQ(d_crwrite(s_.obj_mtype, &mt, &task_, CURR_DB), S_OKAY);
    ObjRec back;
    EXPECT_EQ(d_recread(&back, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(back.mtype, 5);
    // Nothing current: -7, and d_crget says so without a message.
    EXPECT_EQ(d_crset(nullptr, &task_, CURR_DB), S_OKAY);
    testing::internal::CaptureStderr();
    DB_ADDR none = 1;
    EXPECT_EQ(d_crget(&none, &task_, CURR_DB), S_NOCR);
    DB_ADDR own = 1;
    EXPECT_EQ(d_csoget(s_.set_dir, &own, &task_, CURR_DB), S_NOCO);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(d_recread(&back, &task_, CURR_DB), S_NOCR);
    // A deleted slot leaves no current record.
    ASSERT_EQ(d_crset(&a, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_delete(&task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_crset(&a, &task_, CURR_DB), S_DELETED);
    EXPECT_EQ(d_crget(&none, &task_, CURR_DB), S_NOCR);
    DB_ADDR bad = ENGINE_ADDR(0, 100000);
    EXPECT_EQ(d_crset(&bad, &task_, CURR_DB), S_INVADDR);
    // A slot whose record id names a type of another file (larger slots) is
    // a bad record, not read with the other type's layout.
    DB_ADDR b = new_obj(1, 2);
    char *slot = nullptr;
    ASSERT_EQ(dio_fetch(b, &slot, false), S_OKAY);
    int16_t id = get_le16(slot);
    put_le16(slot, static_cast<uint16_t>(s_.ent - 10000));
    testing::internal::CaptureStdout();
    d_crset(&b, &task_, CURR_DB);
    EntRec big;
    EXPECT_EQ(d_recread(&big, &task_, CURR_DB), S_INVREC);
    EXPECT_EQ(d_crtype(&type, &task_, CURR_DB), S_INVREC);
    testing::internal::GetCapturedStdout();
    put_le16(slot, static_cast<uint16_t>(id));
}

TEST_F(DmlTest, RecwriteMovesKeysAndChecksUniqueness) {
    new_obj(1, 1);
    DB_ADDR b = new_obj(1, 2);
    ObjRec o;
    ASSERT_EQ(d_recread(&o, &task_, CURR_DB), S_OKAY);
    o.node = 1;  // taken by the first
    EXPECT_EQ(d_recwrite(&o, &task_, CURR_DB), S_DUPLICATE);
    o.node = 3;
    o.oid[0] = 12345;
    ASSERT_EQ(d_recwrite(&o, &task_, CURR_DB), S_OKAY);
    ObjRec probe = txntest::make_obj(1, 2);
    EXPECT_EQ(d_keyfind(s_.obj_key_node, &probe, &task_, CURR_DB), S_NOTFOUND);
    probe.node = 3;
    ASSERT_EQ(d_keyfind(s_.obj_key_node, &probe, &task_, CURR_DB), S_OKAY);
    DB_ADDR cur;
    d_crget(&cur, &task_, CURR_DB);
    EXPECT_EQ(cur, b);
    int32_t oidkey[5] = {1, 12345, 1, 0, 0};
    EXPECT_EQ(d_keyfind(s_.obj_key_oid, oidkey, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(txntest::check(&task_), "");
}

TEST_F(DmlTest, DeleteOwnerWithMembersIsRefusedDisdelIsNot) {
    DB_ADDR d = new_dir(1, 1);
    ASSERT_EQ(d_setor(s_.set_dir, &task_, CURR_DB), S_OKAY);
    DB_ADDR e1 = new_ent(1, 1, 0);
    ASSERT_EQ(d_connect(s_.set_dir, &task_, CURR_DB), S_OKAY);
    new_ent(1, 2, 0);
    ASSERT_EQ(d_connect(s_.set_dir, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_crset(&e1, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_delete(&task_, CURR_DB), S_ISMEM);
    ASSERT_EQ(d_crset(&d, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_delete(&task_, CURR_DB), S_HASMEM);
    EXPECT_EQ(d_disdel(&task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_crset(&d, &task_, CURR_DB), S_DELETED);
    ASSERT_EQ(d_crset(&e1, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_ismember(s_.set_dir, &task_, CURR_DB), S_EOS);
    EXPECT_EQ(d_delete(&task_, CURR_DB), S_OKAY);
    DB_ADDR sys = ENGINE_ADDR(0, 1);
    ASSERT_EQ(d_crset(&sys, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_delete(&task_, CURR_DB), S_DELSYS);
    EXPECT_EQ(txntest::check(&task_), "");
}

TEST_F(DmlTest, FindAndDisconnectWalk) {
    new_dir(1, 1);
    ASSERT_EQ(d_setor(s_.set_dir, &task_, CURR_DB), S_OKAY);
    long n = -1;
    EXPECT_EQ(d_findfm(s_.set_dir, &task_, CURR_DB), S_EOS);
    std::vector<DB_ADDR> e;
    for (int i = 0; i < 3; ++i) {
        e.push_back(new_ent(1, i, 0));
        ASSERT_EQ(d_connect(s_.set_dir, &task_, CURR_DB), S_OKAY);
    }
    EXPECT_EQ(d_members(s_.set_dir, &n, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(members(s_.set_dir), (std::vector<int>{0, 1, 2}));  // 'l' order
    // At the end: 1, no current member, and the next call restarts.
    EXPECT_EQ(d_findnm(s_.set_dir, &task_, CURR_DB), S_OKAY);
    DB_ADDR cur;
    d_crget(&cur, &task_, CURR_DB);
    EXPECT_EQ(cur, e[0]);
    ASSERT_EQ(d_findlm(s_.set_dir, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_findnm(s_.set_dir, &task_, CURR_DB), S_EOS);
    EXPECT_EQ(d_findnm(s_.set_dir, &task_, CURR_DB), S_OKAY);
    d_crget(&cur, &task_, CURR_DB);
    EXPECT_EQ(cur, e[0]);
    // Disconnect the middle member (0), then the last (1).
    ASSERT_EQ(d_findnm(s_.set_dir, &task_, CURR_DB), S_OKAY);  // e[1]
    EXPECT_EQ(d_discon(s_.set_dir, &task_, CURR_DB), S_OKAY);
    d_crget(&cur, &task_, CURR_DB);
    EXPECT_EQ(cur, e[1]);
    ASSERT_EQ(d_findlm(s_.set_dir, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_discon(s_.set_dir, &task_, CURR_DB), S_EOS);
    d_crget(&cur, &task_, CURR_DB);
    EXPECT_EQ(cur, e[2]);
    EXPECT_EQ(d_discon(s_.set_dir, &task_, CURR_DB), S_NOCM);
    EXPECT_EQ(members(s_.set_dir), (std::vector<int>{0}));
    // Member and owner currency copies.
    ASSERT_EQ(d_crset(&e[0], &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_setmr(s_.set_dir, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_setro(s_.set_dir, &task_, CURR_DB), S_OKAY);
    int type;
    d_crtype(&type, &task_, CURR_DB);
    EXPECT_EQ(type, s_.dir);
    ASSERT_EQ(d_crset(&e[1], &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_setmr(s_.set_dir, &task_, CURR_DB), S_NOTCON);
    EXPECT_EQ(d_setor(s_.set_dir, &task_, CURR_DB), S_INVOWN);
    EXPECT_EQ(d_csmset(s_.set_dir, &e[0], &task_, CURR_DB), S_OKAY);
}

// Every connect order, with an equal sort value going after its equals.
TEST_F(DmlTest, ConnectOrders) {
    dict_builder b(512);
    int dat = b.data_file("ord.d01", 0);
    int sys = b.system_record(dat);
    int m = b.record(dat);
    int val = b.field(m, 'i', 4);
    int tag = b.field(m, 'i', 4);
    const char orders[] = {'f', 'l', 'n', 'a', 'd'};
    int sets[5];
    for (int i = 0; i < 5; ++i) {
        sets[i] = b.set(orders[i], sys);
        b.member(sets[i], m, orders[i] == 'a' || orders[i] == 'd' ? std::vector<int>{val} : std::vector<int>{});
    }
    dict_image img;
    ASSERT_EQ(b.build(&img), S_OKAY);
    ASSERT_EQ(dict_write_file(img, (dbdir() + "ord.dbd").c_str()), S_OKAY);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    ASSERT_EQ(d_open("ord", "o", &task_), S_OKAY);
    ASSERT_EQ(d_init(&task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trbegin("ord", &task_), S_OKAY);
    const int vals[] = {5, 3, 5, 9, 1};
    for (int i = 0; i < 5; ++i) {
        int32_t r[2] = {vals[i], i};
        ASSERT_EQ(d_fillnew(m, r, &task_, CURR_DB), S_OKAY);
        for (int s : sets) ASSERT_EQ(d_connect(s, &task_, CURR_DB), S_OKAY) << s;
        if (i == 2) {
            // 'n' goes after the current member: move it back to the first.
            ASSERT_EQ(d_findfm(sets[2], &task_, CURR_DB), S_OKAY);
        }
    }
    auto walk = [&](int set) {
        std::vector<int> out;
        for (int rc = d_findfm(set, &task_, CURR_DB); rc == S_OKAY; rc = d_findnm(set, &task_, CURR_DB)) {
            int32_t t2;
            d_crread(tag, &t2, &task_, CURR_DB);
            out.push_back(t2);
        }
        return out;
    };
    EXPECT_EQ(walk(sets[0]), (std::vector<int>{4, 3, 2, 1, 0}));
    EXPECT_EQ(walk(sets[1]), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(walk(sets[2]), (std::vector<int>{0, 3, 4, 1, 2}));
    EXPECT_EQ(walk(sets[3]), (std::vector<int>{4, 1, 0, 2, 3}));  // 1 3 5 5 9: equal 5s in arrival order
    EXPECT_EQ(walk(sets[4]), (std::vector<int>{3, 0, 2, 1, 4}));
    // Writing a sort field moves the record to its new place.
    ASSERT_EQ(d_findfm(sets[3], &task_, CURR_DB), S_OKAY);  // tag 4, value 1
    int32_t big = 7;
    ASSERT_EQ(d_crwrite(val, &big, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(walk(sets[3]), (std::vector<int>{1, 0, 2, 4, 3}));
    EXPECT_EQ(walk(sets[4]), (std::vector<int>{3, 4, 0, 2, 1}));
    EXPECT_EQ(txntest::check(&task_), "");
}

// Record timestamps: both taken from the file's counter at creation; a
// write renews the update stamp only, and the currency carries it.
TEST_F(DmlTest, RecordTimestamps) {
    dict_builder b(512);
    int dat = b.data_file("ts.d01", 0);
    b.system_record(dat);
    int r = b.record(dat, true);
    int v = b.field(r, 'i', 4);
    dict_image img;
    ASSERT_EQ(b.build(&img), S_OKAY);
    ASSERT_EQ(dict_write_file(img, (dbdir() + "ts.dbd").c_str()), S_OKAY);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    ASSERT_EQ(d_open("ts", "o", &task_), S_OKAY);
    ASSERT_EQ(d_init(&task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trbegin("ts", &task_), S_OKAY);
    int32_t val = 1;
    ASSERT_EQ(d_fillnew(r, &val, &task_, CURR_DB), S_OKAY);
    DB_ADDR a;
    d_crget(&a, &task_, CURR_DB);
    char *slot = nullptr;
    ASSERT_EQ(dio_fetch(a, &slot, false), S_OKAY);
    uint32_t created = get_le32u(slot + SLOT_CRTS), updated = get_le32u(slot + SLOT_UPTS);
    EXPECT_EQ(created, updated);
    EXPECT_GE(created, 1u);
    EXPECT_EQ(task_.state->cr_time, updated);
    val = 2;
    ASSERT_EQ(d_crwrite(v, &val, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(dio_fetch(a, &slot, false), S_OKAY);
    EXPECT_EQ(get_le32u(slot + SLOT_CRTS), created);
    EXPECT_GT(get_le32u(slot + SLOT_UPTS), updated);
    EXPECT_EQ(task_.state->cr_time, get_le32u(slot + SLOT_UPTS));
}

// An optional key is stored only on request, as the view database's
// "checked out" flag is: finding the flagged records is a key scan.
TEST_F(DmlTest, OptionalKeys) {
    dict_builder b(512);
    int dat = b.data_file("opt.d01", 0);
    int key = b.key_file("opt.k01", 6);
    b.system_record(dat);
    int r = b.record(dat);
    // The dictionary builder does not leave room for the optional-key bits
    // (byte 6 of the slot) yet: a filler byte stands there.
    b.field(r, 'c', 1);
    int node = b.field(r, 'i', 4, 'u', key);
    int flag = b.field(r, 'i', 4, 'd', key, FLD_OPTKEY_DIV * 1);  // optional key 0
    dict_image img;
    ASSERT_EQ(b.build(&img), S_OKAY);
    ASSERT_EQ(dict_write_file(img, (dbdir() + "opt.dbd").c_str()), S_OKAY);
    ASSERT_EQ(d_trend(&task_), S_OKAY);
    ASSERT_EQ(d_open("opt", "o", &task_), S_OKAY);
    ASSERT_EQ(d_init(&task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_trbegin("opt", &task_), S_OKAY);
#pragma pack(push, 1)
    struct Rec {
        char filler;
        int32_t node, flag;
    };
#pragma pack(pop)
    for (int i = 0; i < 10; ++i) {
        Rec rec{0, i, 1};
        ASSERT_EQ(d_fillnew(r, &rec, &task_, CURR_DB), S_OKAY);
        if (i % 3 == 0) {
            EXPECT_EQ(d_keystore(flag, &task_, CURR_DB), S_OKAY);
            EXPECT_EQ(d_keystore(flag, &task_, CURR_DB), S_OKAY);  // already stored
        }
    }
    EXPECT_EQ(d_keystore(node, &task_, CURR_DB), S_NOTOPTKEY);
    EXPECT_EQ(txntest::check(&task_), "");
    auto flagged = [&] {
        std::vector<int> out;
        int32_t one = 1;
        for (int rc = d_keyfind(flag, &one, &task_, CURR_DB); rc == S_OKAY; rc = d_keynext(flag, &task_, CURR_DB)) {
            Rec v;
            d_recread(&v, &task_, CURR_DB);
            int32_t n = v.node;  // packed member: copied, not bound
            out.push_back(n);
        }
        return out;
    };
    EXPECT_EQ(flagged(), (std::vector<int>{0, 3, 6, 9}));
    int32_t three = 3;
    ASSERT_EQ(d_keyfind(node, &three, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_keydel(flag, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_keydel(flag, &task_, CURR_DB), S_NOTFOUND);
    EXPECT_EQ(flagged(), (std::vector<int>{0, 6, 9}));
    // Deleting a record drops its stored optional key too.
    int32_t six = 6;
    ASSERT_EQ(d_keyfind(node, &six, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_delete(&task_, CURR_DB), S_OKAY);
    EXPECT_EQ(flagged(), (std::vector<int>{0, 9}));
    EXPECT_EQ(txntest::check(&task_), "");
}

TEST_F(DmlTest, KeyScansAndReads) {
    for (int i = 0; i < 30; ++i) new_ent(1, i, 0);  // node key 'd' on ent_node
    int32_t node = -1;
    // From no position: next gives the first, previous the last.
    ASSERT_EQ(d_keyfind(s_.ent_node, nullptr, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_keyread(&node, &task_, CURR_DB), S_KEYSEQ);
    ASSERT_EQ(d_keynext(s_.ent_node, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_keyread(&node, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(node, 0);
    ASSERT_EQ(d_keyfind(s_.ent_node, nullptr, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_keyprev(s_.ent_node, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_keyread(&node, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(node, 29);
    ASSERT_EQ(d_keylast(s_.ent_node, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_keynext(s_.ent_node, &task_, CURR_DB), S_NOTFOUND);
    int32_t probe = 17;
    ASSERT_EQ(d_keyfind(s_.ent_node, &probe, &task_, CURR_DB), S_OKAY);
    EntRec e;
    ASSERT_EQ(d_recread(&e, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(e.node, 17);
    probe = 100;
    EXPECT_EQ(d_keyfind(s_.ent_node, &probe, &task_, CURR_DB), S_NOTFOUND);
    EXPECT_EQ(d_keyfind(s_.ent_rank, &probe, &task_, CURR_DB), S_NOTKEY);
    // A compound key read comes back in field order.
    int32_t k[3] = {1, 1, 4};  // vob 1, parent 1, hash 4 % 5
    ASSERT_EQ(d_keyfind(s_.ent_key, k, &task_, CURR_DB), S_OKAY);
    int32_t back[3] = {0, 0, 0};
    ASSERT_EQ(d_keyread(back, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(std::memcmp(back, k, sizeof k), 0);
}

TEST_F(DmlTest, RecordScan) {
    EXPECT_EQ(d_recnext(&task_, CURR_DB), S_NOCRTYPE);
    EXPECT_EQ(d_recfrst(s_.ent, &task_, CURR_DB), S_NOTFOUND);
    for (int i = 0; i < 3; ++i) {
        new_obj(1, i);
        new_dir(1, i);  // same file, other type
    }
    std::vector<int> seen;
    for (int rc = d_recfrst(s_.obj, &task_, CURR_DB); rc == S_OKAY; rc = d_recnext(&task_, CURR_DB)) {
        int32_t node;
        d_crread(s_.obj_node, &node, &task_, CURR_DB);
        seen.push_back(node);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(d_recnext(&task_, CURR_DB), S_OKAY);  // past the end the scan starts again
    EXPECT_EQ(d_recset(s_.ent, &task_, CURR_DB), S_INVREC);  // current record lives in another file
}

TEST_F(DmlTest, CurrencySaveAndRestore) {
    new_dir(1, 1);
    ASSERT_EQ(d_setor(s_.set_dir, &task_, CURR_DB), S_OKAY);
    DB_ADDR e = new_ent(1, 1, 0);
    ASSERT_EQ(d_connect(s_.set_dir, &task_, CURR_DB), S_OKAY);
    DB_ADDR *buf = nullptr;
    int size = 0;
    ASSERT_EQ(d_rdcurr(&buf, &size, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(size, static_cast<int>(4 + 4 + 8 * task_.state->sets.size()));
    new_obj(2, 2);
    ASSERT_EQ(d_csoset(s_.set_dir, nullptr, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_wrcurr(buf, &task_, CURR_DB), S_OKAY);
    DB_ADDR cur;
    d_crget(&cur, &task_, CURR_DB);
    EXPECT_EQ(cur, e);
    EXPECT_EQ(d_findnm(s_.set_dir, &task_, CURR_DB), S_EOS);  // the member was restored too
    // A buffer made for another number of sets is refused, not overrun.
    ASSERT_EQ(d_rdcurr(&buf, &size, &task_, CURR_DB), S_OKAY);
    buf[0] += 5;
    EXPECT_EQ(d_wrcurr(buf, &task_, CURR_DB), S_INVPTR);
    // So is one made for as many sets without record timestamps (it is
    // shorter than a buffer with them).
    ASSERT_EQ(d_rdcurr(&buf, &size, &task_, CURR_DB), S_OKAY);
    ASSERT_FALSE(task_.state->rec_timestamps);
    task_.state->rec_timestamps = true;
    EXPECT_EQ(d_wrcurr(buf, &task_, CURR_DB), S_INVPTR);
    task_.state->rec_timestamps = false;
}

TEST_F(DmlTest, LockBitAndLockState) {
    new_obj(1, 1);
    EXPECT_EQ(d_rlbtst(&task_, CURR_DB), S_UNLOCKED);
    EXPECT_EQ(d_rlbset(&task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_rlbtst(&task_, CURR_DB), S_LOCKED);
    ObjRec o;
    EXPECT_EQ(d_recread(&o, &task_, CURR_DB), S_OKAY);  // the lock bit does not change the type
    EXPECT_EQ(d_rlbclr(&task_, CURR_DB), S_OKAY);
    EXPECT_EQ(d_rlbtst(&task_, CURR_DB), S_UNLOCKED);
    char st = 0;
    EXPECT_EQ(d_reclockstat(s_.obj, &st, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(st, 'f');
    EXPECT_EQ(d_keylockstat(s_.ent_rank, &st, &task_, CURR_DB), S_NOTKEY);
    EXPECT_EQ(d_locktimeout(5, &task_, CURR_DB), S_OKAY);
}


// A walk reads slots in place in the cache: with a cache far smaller than
// the set, each step's page fetches evict the pages read a moment before.
class SmallCacheWalkTest : public TxnTest {};

TEST_F(SmallCacheWalkTest, WalkSeesEveryMemberInOrderWhilePagesAreEvicted) {
    ASSERT_EQ(open(4), S_OKAY);
    ASSERT_EQ(d_trbegin("walk", &task_), S_OKAY);
    txntest::DirRec d{1, 1, 0};
    ASSERT_EQ(d_fillnew(s_.dir, &d, &task_, CURR_DB), S_OKAY);
    ASSERT_EQ(d_setor(s_.set_dir, &task_, CURR_DB), S_OKAY);
    const int n = 400;
    for (int i = 0; i < n; ++i) {
        EntRec e = txntest::make_ent(1, 1, i, 0);
        ASSERT_EQ(d_fillnew(s_.ent, &e, &task_, CURR_DB), S_OKAY);
        ASSERT_EQ(d_connect(s_.set_dir, &task_, CURR_DB), S_OKAY);
    }
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<int> seen;
        for (int rc = d_findfm(s_.set_dir, &task_, CURR_DB); rc == S_OKAY; rc = d_findnm(s_.set_dir, &task_, CURR_DB)) {
            EntRec e;
            ASSERT_EQ(d_recread(&e, &task_, CURR_DB), S_OKAY);
            seen.push_back(e.node);
        }
        ASSERT_EQ(seen.size(), static_cast<size_t>(n)) << "pass " << pass;
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(seen[static_cast<size_t>(i)], i) << "pass " << pass;
        }
        // Backwards from the last member too (the owner's other pointer).
        ASSERT_EQ(d_findlm(s_.set_dir, &task_, CURR_DB), S_OKAY);
        EntRec last;
        ASSERT_EQ(d_recread(&last, &task_, CURR_DB), S_OKAY);
        EXPECT_EQ(last.node, n - 1);
        if (pass == 0) {
            ASSERT_EQ(d_trend(&task_), S_OKAY);  // then walk the committed set
        }
    }
}

}  // namespace
