// Fixture and dump of the engine's upper-half tests.
#include "txn_fixture.h"

#include <set>
#include <sstream>

namespace txntest {

// Field order and widths must match the packed ObjRec, EntRec and DirRec, because tests pass those
// structs to the engine as raw record bytes.
Schema write_schema(const std::string &dir, int page_size, int max_keys) {
    Schema s;
    dict_builder b(page_size);
    int dat = b.data_file("vw.d01");
    int ent = b.data_file("vw.d02");
    int key = b.key_file("vw.k01", max_keys);
    s.sys = b.system_record(dat);
    s.obj = b.record(dat);
    s.obj_vob = b.field(s.obj, 'i', 4);
    s.obj_node = b.field(s.obj, 'i', 4);
    s.obj_oid0 = b.field(s.obj, 'i', 16, 'n', -1, 0, 4);
    s.obj_mtype = b.field(s.obj, 'i', 4);
    // No number is kept because no key or set uses this field, but it fills the record to ObjRec's
    // size: 4 + 4 + 16 + 4 + 44 = 72.
    b.field(s.obj, 'c', 44, 'n', -1, 0, 44);
    s.obj_key_node = b.compound(s.obj, 'u', key, {{s.obj_vob, 'a'}, {s.obj_node, 'a'}});
    s.obj_key_oid = b.compound(s.obj, 'u', key, {{s.obj_vob, 'a'}, {s.obj_oid0, 'a'}});
    s.ent = b.record(ent);
    s.ent_vob = b.field(s.ent, 'i', 4);
    s.ent_parent = b.field(s.ent, 'i', 4);
    s.ent_hash = b.field(s.ent, 'i', 4);
    s.ent_node = b.field(s.ent, 'i', 4, 'd', key);
    s.ent_rank = b.field(s.ent, 'i', 4);
    s.ent_name = b.field(s.ent, 'c', 180, 'n', -1, 0, 180);
    s.ent_key = b.compound(s.ent, 'd', key, {{s.ent_vob, 'a'}, {s.ent_parent, 'a'}, {s.ent_hash, 'a'}});
    s.dir = b.record(dat);
    s.dir_vob = b.field(s.dir, 'i', 4);
    s.dir_node = b.field(s.dir, 'i', 4);
    b.field(s.dir, 'i', 4);
    s.dir_key = b.compound(s.dir, 'u', key, {{s.dir_vob, 'a'}, {s.dir_node, 'a'}});
    s.set_dir = b.set('l', s.dir);
    b.member(s.set_dir, s.ent);
    s.set_rank = b.set('a', s.sys);
    b.member(s.set_rank, s.ent, {s.ent_rank});
    s.set_all = b.set('f', s.sys);
    b.member(s.set_all, s.dir);
    dict_image img;
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value;
    // after a failure the caller still gets the numbers.
    EXPECT_EQ(b.build(&img), S_OKAY);
    EXPECT_EQ(dict_write_file(img, (dir + "/vw.dbd").c_str()), S_OKAY);
    return s;
}

ObjRec make_obj(int vob, int node) {
    ObjRec o;
    // Zeroing first fixes the bytes after the name's terminator, which dump() hashes along with
    // the rest.
    std::memset(&o, 0, sizeof o);
    o.vob = vob;
    o.node = node;
    // Differs for each node, so objects of one vob don't collide on the unique obj_key_oid; node 3
    // gives 22.
    o.oid[0] = node * 7 + 1;
    o.oid[1] = vob;
    o.mtype = node % 8;
    std::snprintf(o.pad, sizeof o.pad, "obj-%d-%d", vob, node);
    return o;
}

EntRec make_ent(int vob, int parent, int node, int rank) {
    EntRec e;
    std::memset(&e, 0, sizeof e);
    e.vob = vob;
    e.parent = parent;
    e.hash = node % 5;  // duplicates on purpose
    e.node = node;
    e.rank = rank;
    std::snprintf(e.name, sizeof e.name, "name-%d-%d", parent, node);
    return e;
}

// Rows are sorted by content, so two databases holding the same records in different slots give
// the same text. Order inside a set does count.
std::string dump(DB_TASK_S *task, const Schema &s) {
    std::ostringstream out;
    std::vector<char> buf(256);
    for (int rec : {s.obj, s.ent, s.dir}) {
        std::multiset<std::string> rows;
        for (int rc = d_recfrst(rec, task, CURR_DB); rc == S_OKAY; rc = d_recnext(task, CURR_DB)) {
            // The buffer is shared by all three types, so bytes of an earlier record must not
            // linger.
            std::fill(buf.begin(), buf.end(), 0);
            if (d_recread(buf.data(), task, CURR_DB) != S_OKAY) return "recread failed";
            std::string row(buf.begin(), buf.begin() + (rec == s.ent ? 200 : rec == s.obj ? 72 : 12));
            // Sets the record owns, by member contents.
            if (rec == s.dir) {
                DB_ADDR self;
                // The member walk below moves the current record, so the position is saved here
                // and restored before d_recnext continues the outer scan.
                d_crget(&self, task, CURR_DB);
                d_setor(s.set_dir, task, CURR_DB);
                for (int r2 = d_findfm(s.set_dir, task, CURR_DB); r2 == S_OKAY; r2 = d_findnm(s.set_dir, task, CURR_DB)) {
                    EntRec e;
                    d_recread(&e, task, CURR_DB);
                    // Appended in set order: members 3 then 1 add "|3|1" to the row.
                    row += "|" + std::to_string(e.node);
                }
                d_crset(&self, task, CURR_DB);
            }
            rows.insert(row);
        }
        out << "type " << rec << ":" << rows.size() << "\n";
        for (const std::string &r : rows) out << r.size() << ":" << std::hash<std::string>()(r) << "\n";
    }
    // The sorted set under the system record, in order.
    DB_ADDR sys = ENGINE_ADDR(0, 1);
    // The system record is in slot 1 of file 0, so it is made the owner by address, without a scan
    // to find it.
    d_csoset(s.set_rank, &sys, task, CURR_DB);
    for (int rc = d_findfm(s.set_rank, task, CURR_DB); rc == S_OKAY; rc = d_findnm(s.set_rank, task, CURR_DB)) {
        EntRec e;
        d_recread(&e, task, CURR_DB);
        out << e.rank << "/" << e.node << " ";
    }
    out << "\n";
    return out.str();
}

void TxnTest::SetUp() {
    SandboxTest::SetUp();
    // Settings inherited from the shell could otherwise change how the engine runs.
    for (const char *v : {"DBUSERID", "DBLOG", "DBTAF", "DBDPATH", "DBFPATH", "DBWDIR", "CTBPATH", "DEZAVER"}) unsetenv(v);
    eio_fault_reset();
    s_ = write_schema(dir_);
    ASSERT_EQ(d_opentask(&task_), S_OKAY);
    ASSERT_EQ(d_dbwdir(dbdir().c_str(), &task_), S_OKAY);
}

void TxnTest::TearDown() {
    // Faults are cleared before closing, so that one a test injected can't hit the close. A null
    // state means there is no task to close.
    eio_fault_reset();
    if (task_.state != nullptr) {
        if (task_.state->open_state != 0) d_close(&task_);
        d_closetask(&task_);
    }
    SandboxTest::TearDown();
}

int TxnTest::open(int pages, const char *mode) {
    int rc = d_setpages(pages, 4, &task_);
    if (rc != S_OKAY) return rc;
    rc = d_open("vw", mode, &task_);
    if (rc != S_OKAY) return rc;
    // Only the first successful open checks for data. An empty or absent vw.d01 gets d_init;
    // existing contents are kept. A test that deletes the files must set created_ back to false.
    if (!created_) {
        created_ = true;
        std::string probe = korvid_test::read_file(dbdir() + "vw.d01");
        if (probe.empty()) rc = d_init(&task_, CURR_DB);
    }
    return rc;
}

int TxnTest::close() { return d_close(&task_); }

}  // namespace txntest
