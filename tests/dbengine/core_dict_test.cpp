// Dictionary files: byte layout, reader checks, merged tables; paths; tasks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbtest_core.h"
#include "dbengine/eng_path.h"

namespace {

using dbtest::EngineTest;

// The small schema most tests use: a system record owning set 20000 of
// record 10001 {int id (unique key); char name[12] (duplicate key)}.
void small_schema(dict_builder &b) {
    int dat = b.data_file("small.dat", 10);
    int key = b.key_file("small.key", 5);
    int sys = b.system_record(dat);
    int rec = b.record(dat, true);
    b.field(rec, 'i', 4, 'u', key);
    b.field(rec, 'c', 12, 'd', key, 0, 12);
    int set = b.set('l', sys);
    b.member(set, rec);
}

std::vector<unsigned char> small_image() {
    dict_builder b(512);
    small_schema(b);
    dict_image img;
    EXPECT_EQ(b.build(&img), S_OKAY);
    std::vector<unsigned char> bytes;
    EXPECT_EQ(dict_write_image(img, &bytes), S_OKAY);
    return bytes;
}

TEST(DictLayout, WriterProducesTheExactLayout) {
    std::vector<unsigned char> d = small_image();
    // 2 files, 2 records, 2 fields, 1 set, 1 member, no sort or key entries.
    ASSERT_EQ(d.size(), 22u + 2 * 1038 + 2 * 12 + 2 * 20 + 12 + 8);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 6), std::string("V3.00\x1A", 6));
    const unsigned char counts[] = {0x00, 0x02, 2, 0, 2, 0, 2, 0, 1, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(d.begin() + 6, d.begin() + 22), std::vector<unsigned char>(counts, counts + 16));
    const unsigned char *f0 = d.data() + 22;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f0)), "small.dat");
    EXPECT_EQ(f0[1026], 0xFF);
    EXPECT_EQ(f0[1027], 0xFF);  // descriptor -1
    EXPECT_EQ(f0[1028], 'c');
    EXPECT_EQ(f0[1029], 'd');
    EXPECT_EQ(get_le16(f0 + 1030), 10);  // slots per page
    // Record 1: header 6 + timestamps 8 + member pointer 12, then 4 + 12 bytes of fields.
    EXPECT_EQ(get_le16(f0 + 1032), 6 + 8 + 12 + 16);
    EXPECT_EQ(get_le16(f0 + 1034), 512);
    const unsigned char *f1 = f0 + 1038;
    EXPECT_EQ(f1[1029], 'k');
    EXPECT_EQ(get_le16(f1 + 1030), 5);
    EXPECT_EQ(get_le16(f1 + 1032), 12 + 10);  // longest key + child, key number, address
    const unsigned char *r = f1 + 1038;
    // System record: file 0, slot length 6 + set pointer 12, field count -1.
    const int16_t sysrec[6] = {0, 18, 18, 0, -1, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(get_le16(r + 2 * i), sysrec[i]) << i;
    const int16_t rec1[6] = {0, 42, 26, 0, 2, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(get_le16(r + 12 + 2 * i), rec1[i]) << i;
    const unsigned char *fd = r + 24;
    EXPECT_EQ(fd[0], 'u');
    EXPECT_EQ(fd[1], 'i');
    EXPECT_EQ(get_le16(fd + 2), 4);
    EXPECT_EQ(get_le16(fd + 10), 1);   // key file
    EXPECT_EQ(get_le16(fd + 12), 0);   // key number
    EXPECT_EQ(get_le16(fd + 14), 26);  // offset in the slot
    EXPECT_EQ(get_le16(fd + 16), 1);   // record type
    EXPECT_EQ(fd[20], 'd');
    EXPECT_EQ(get_le16(fd + 20 + 4), 12);  // first dimension
    EXPECT_EQ(get_le16(fd + 20 + 12), 1);  // second key number
    const unsigned char *st = fd + 40;
    const int16_t set[6] = {'l', 0, 6, 0, 1, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(get_le16(st + 2 * i), set[i]) << i;
    const int16_t mem[4] = {1, 14, 0, 0};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(get_le16(st + 12 + 2 * i), mem[i]) << i;
}

TEST(DictLayout, RoundTripThroughTheReader) {
    dict_builder b(1024);
    int dat = b.data_file("rt.dat");
    int key = b.key_file("rt.key", 6);
    b.system_record(dat);
    int rec = b.record(dat);
    int a = b.field(rec, 'i', 4, 'n', -1, FLD_UNSIGNED);
    int c = b.field(rec, 's', 2);
    b.compound(rec, 'd', key, {{a, 'a'}, {c, 'd'}});
    int set = b.set('a', rec, true);
    int rec2 = b.record(dat);
    int s = b.field(rec2, 'F', 8);
    b.member(set, rec2, {s});
    dict_image img, back;
    ASSERT_EQ(b.build(&img), S_OKAY);
    std::vector<unsigned char> bytes, again;
    ASSERT_EQ(dict_write_image(img, &bytes), S_OKAY);
    ASSERT_EQ(dict_parse(bytes.data(), bytes.size(), &back), S_OKAY);
    ASSERT_EQ(dict_write_image(back, &again), S_OKAY);
    EXPECT_EQ(bytes, again);
    ASSERT_EQ(back.keys.size(), 2u);
    EXPECT_EQ(back.keys[1].order, 'd');
    EXPECT_EQ(back.keys[1].ptr, 4);
    EXPECT_EQ(back.fields[2].type, 'k');
    EXPECT_EQ(back.fields[0].flags, FLD_UNSIGNED | FLD_COMKEY);
    EXPECT_EQ(back.sorts.size(), 1u);
    EXPECT_EQ(back.fields[3].flags & FLD_SORT, FLD_SORT);
    // Sort fields and compound-key components carry their flags, which tell
    // record updates to re-sort and to rebuild the key; members sort by fields
    // of their own record type only.
    dict_image d = back;
    d.fields[3].flags = 0;
    EXPECT_EQ(dict_validate(d), S_INCOMPAT);
    d = back;
    d.fields[1].flags = 0;
    EXPECT_EQ(dict_validate(d), S_INCOMPAT);
    back.sorts[0].field = 0;
    EXPECT_EQ(dict_validate(back), S_INCOMPAT);
}

// Offsets into the small image used to damage it.
constexpr size_t kF0 = 22, kF1 = 22 + 1038, kRec = 22 + 2 * 1038, kFld = kRec + 24, kSet = kFld + 40;

struct Damage {
    const char *what;
    size_t offset;
    std::vector<unsigned char> bytes;
    int status;
};

TEST_F(EngineTest, BadDictionariesAreRefused) {
    const std::vector<unsigned char> good = small_image();
    std::vector<unsigned char> no_nul(1026, 'x');
    const Damage cases[] = {
        {"version byte", 5, {0x1B}, S_INCOMPAT},
        {"version text", 1, {'4'}, S_INCOMPAT},
        {"file name without NUL", kF0, no_nul, S_INCOMPAT},
        {"record file index", kRec + 12, {5, 0}, S_INCOMPAT},
        {"first field beyond the table", kRec + 12 + 6, {2, 0}, S_INCOMPAT},
        {"field record index", kFld + 16, {9, 0}, S_INCOMPAT},
        {"key file index", kFld + 10, {7, 0}, S_INCOMPAT},
        {"key file that is a data file", kFld + 10, {0, 0}, S_INCOMPAT},
        {"key longer than 256", kFld + 20 + 2, {0x2C, 0x01}, S_INCOMPAT},
        {"key slot shorter than key + 10", kF1 + 1032, {21, 0}, S_INCOMPAT},
        {"data slots over the page", kF0 + 1030, {13, 0}, S_INCOMPAT},
        {"key nodes over the page", kF1 + 1030, {23, 0}, S_INCOMPAT},
        {"field past the slot", kFld + 14, {40, 0}, S_INCOMPAT},
        {"set owner pointer past the slot", kSet + 4, {10, 0}, S_INCOMPAT},
        {"set members beyond the table", kSet + 8, {2, 0}, S_INCOMPAT},
        {"negative count", 8, {0xFF, 0xFF}, S_INCOMPAT},
        {"bad type letter", kFld + 1, {'x'}, S_INCOMPAT},
        {"duplicate key number", kFld + 20 + 12, {0, 0}, S_INCOMPAT},
    };
    for (const Damage &d : cases) {
        std::vector<unsigned char> img = good;
        ASSERT_LE(d.offset + d.bytes.size(), img.size()) << d.what;
        std::copy(d.bytes.begin(), d.bytes.end(), img.begin() + static_cast<long>(d.offset));
        korvid_test::write_file(path("bad.dbd"), std::string(img.begin(), img.end()));
        testing::internal::CaptureStderr();
        int rc = dbtest::core_open(&task_, {"bad"});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, d.status) << d.what;
        EXPECT_NE(err.find("incompatible dictionary file"), std::string::npos) << d.what;
        EXPECT_EQ(eng_task->open_state, 0) << d.what;
    }
    // A table cut short is a read failure.
    korvid_test::write_file(path("short.dbd"), std::string(good.begin(), good.end() - 3));
    testing::internal::CaptureStderr();
    EXPECT_EQ(dbtest::core_open(&task_, {"short"}), S_BADREAD);
    testing::internal::GetCapturedStderr();
    // A missing dictionary is an invalid database.
    testing::internal::CaptureStderr();
    EXPECT_EQ(dbtest::core_open(&task_, {"none"}), S_INVDB);
    testing::internal::GetCapturedStderr();
}

// Optional-key bits follow the slot header; set and member pointers and
// fields come after them, and a dictionary whose bits would fall on any of
// these (or that makes a non-key optional) is refused.
TEST(DictLayout, OptionalKeyBitsHaveTheirOwnBytes) {
    dict_builder b(512);
    int dat = b.data_file("opt.dat");
    int key = b.key_file("opt.key", 5);
    int sys = b.system_record(dat);
    int rec = b.record(dat, true);
    b.field(rec, 'i', 4, 'd', key, 10 * FLD_OPTKEY_DIV);  // optional key 9: byte 14 + 1
    int own = b.set('f', rec);
    b.member(b.set('l', sys), rec);
    b.member(own, rec);
    dict_image img;
    ASSERT_EQ(b.build(&img), S_OKAY);
    // Header 14, two bytes of bits, owner pointer of set 1, two member pointers, the field.
    EXPECT_EQ(img.sets[0].own_ptr, 16);
    EXPECT_EQ(img.members[0].mem_ptr, 28);
    EXPECT_EQ(img.members[1].mem_ptr, 40);
    EXPECT_EQ(img.records[1].data, 52);
    EXPECT_EQ(img.fields[0].ptr, 52);
    EXPECT_EQ(img.records[1].slot_len, 56);

    const struct {
        const char *what;
        uint16_t flags;
        char key;
    } bad[] = {
        {"bits on the owner pointer", 17 * FLD_OPTKEY_DIV, 'd'},
        {"bits past the slot", 63 * FLD_OPTKEY_DIV, 'u'},
        {"optional non-key", 1 * FLD_OPTKEY_DIV, 'n'},
    };
    for (const auto &c : bad) {
        dict_image d = img;
        d.fields[0].flags = c.flags;
        d.fields[0].key = c.key;
        EXPECT_EQ(dict_validate(d), S_INCOMPAT) << c.what;
    }
    dict_image ok = img;
    ok.fields[0].flags = 16 * FLD_OPTKEY_DIV;  // optional key 15: still byte 15
    EXPECT_EQ(dict_validate(ok), S_OKAY);
}

TEST_F(EngineTest, LongDatabaseNameRefusedBeforeAnyOpen) {
    task_enter(TASK_NODB, &task_);
    db_entry db{};
    std::string p(1015, 'p');
    p += "/";
    std::snprintf(db.path, sizeof db.path, "%s", p.c_str());
    std::snprintf(db.name, sizeof db.name, "%s", "abcdef");
    eng_task->dbs.push_back(db);
    eng_task->db_count = 1;
    eng_task->open_state = 2;
    eio_fault_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(dictionary_load(0), S_NAMELEN);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(eio_op_count(EIO_OP_OPEN), 0);
    task_reset_tables(eng_task);
}

TEST_F(EngineTest, MergedDictionariesFixEveryReference) {
    dict_builder a(512);
    small_schema(a);
    dbtest::write_dictionary(a, dir_, "first");
    // Second database: 13 record types; type 12 has six fields, the fifth a key.
    dict_builder b(1024);
    int dat = b.data_file("second.dat");
    int key = b.key_file("second.key", 4);
    int sys = b.system_record(dat);
    int rec12 = 0;
    for (int r = 1; r <= 12; ++r) {
        int rec = b.record(dat);
        for (int f = 0; f < (r == 12 ? 6 : 1); ++f) b.field(rec, 'i', 4, (r == 12 && f == 5) ? 'd' : 'n', key);
        if (r == 12) rec12 = rec;
    }
    ASSERT_EQ(rec12, 10012);
    int set = b.set('f', sys);
    b.member(set, rec12);
    dbtest::write_dictionary(b, dir_, "second");

    ASSERT_EQ(dbtest::core_open(&task_, {"first", "second"}), S_OKAY);
    engine_task *t = eng_task;
    ASSERT_EQ(t->db_count, 2);
    EXPECT_EQ(t->curr_db, 0);
    const db_entry &d0 = t->dbs[0];
    const db_entry &d1 = t->dbs[1];
    EXPECT_EQ(d1.file_off, 2);
    EXPECT_EQ(d1.rec_off, 2);
    EXPECT_EQ(d1.fld_off, 2);
    EXPECT_EQ(d1.set_off, 1);
    EXPECT_EQ(d1.mem_off, 1);
    EXPECT_EQ(d1.keyno_off, 2);
    EXPECT_EQ(t->page_size, 1024);
    EXPECT_EQ(t->key_fields, 3);
    // Current record and owners are the system records.
    EXPECT_EQ(t->curr_rec, d0.sysdba);
    EXPECT_EQ(d0.sysdba, ENGINE_ADDR(0, 1));
    EXPECT_EQ(t->curr_own[0], d0.sysdba);
    EXPECT_EQ(t->curr_own[1], d1.sysdba);

    // Field 12005 in the second database is field 5 of its record type 12.
    ASSERT_EQ(task_enter(1, &task_), S_OKAY);
    int idx = -1;
    ASSERT_EQ(check_field(12005, &idx), S_OKAY);
    const field_entry &f = t->fields[static_cast<size_t>(idx)];
    EXPECT_EQ(f.rec, d1.rec_off + 12);
    EXPECT_EQ(f.key, 'd');
    EXPECT_EQ(f.keyfile, d1.file_off + 1);
    EXPECT_EQ(f.keyno, d1.keyno_off + 0);
    EXPECT_EQ(t->records[static_cast<size_t>(f.rec)].file, d1.file_off);
    int rec = -1, st = -1;
    EXPECT_EQ(check_record(10012, &rec), S_OKAY);
    EXPECT_EQ(rec, d1.rec_off + 12);
    EXPECT_EQ(check_set(20000, &st), S_OKAY);
    EXPECT_EQ(t->sets[static_cast<size_t>(st)].own_rt, d1.rec_off);
    EXPECT_EQ(t->sets[static_cast<size_t>(st)].first_mem, d1.mem_off);
    EXPECT_EQ(t->members[static_cast<size_t>(d1.mem_off)].rec, d1.rec_off + 12);
    // File names are placed under the working directory.
    EXPECT_EQ(std::string(t->files[static_cast<size_t>(d1.file_off)].name), dir_ + "/second.dat");

    testing::internal::CaptureStderr();
    EXPECT_EQ(check_field(12006, nullptr), S_INVFLD);
    EXPECT_EQ(check_field(13000, nullptr), S_INVFLD);
    EXPECT_EQ(check_record(10013, nullptr), S_INVREC);
    EXPECT_EQ(check_set(20001, nullptr), S_INVSET);
    EXPECT_EQ(task_enter(2, &task_), S_INVDB);
    testing::internal::GetCapturedStderr();
    // Back in the first database: the second's current record was saved.
    t->curr_rec = ENGINE_ADDR(0, 5);
    ASSERT_EQ(task_enter(0, &task_), S_OKAY);
    EXPECT_EQ(t->curr_rec, d0.sysdba);
    EXPECT_EQ(t->dbs[1].curr_rec, ENGINE_ADDR(0, 5));
}

TEST(EnginePaths, ListElementsAndAbsoluteNames) {
    std::string e;
    EXPECT_TRUE(path_list_element("a;b\\c", 1, &e));
    EXPECT_EQ(e, "b\\c/");
    EXPECT_TRUE(path_list_element("a/;b", 0, &e));
    EXPECT_EQ(e, "a/");
    EXPECT_TRUE(path_list_element("c:;x", 0, &e));
    EXPECT_EQ(e, "c:");
    EXPECT_FALSE(path_list_element("a;b", 2, &e));
    EXPECT_FALSE(path_list_element("a;;b", 1, &e));
    EXPECT_TRUE(path_is_absolute("/x"));
    EXPECT_TRUE(path_is_absolute("\\x"));
    EXPECT_TRUE(path_is_absolute("c:\\x"));
    EXPECT_FALSE(path_is_absolute("c:x"));
    EXPECT_FALSE(path_is_absolute("x/y"));
    std::string d;
    EXPECT_TRUE(path_directory("a/b\\c", &d));
    EXPECT_EQ(d, "a/b\\");
    EXPECT_TRUE(path_directory("c:name", &d));
    EXPECT_EQ(d, "c:");
    EXPECT_FALSE(path_directory("name", &d));
}

TEST_F(EngineTest, DictionaryAndDataFilePaths) {
    task_enter(TASK_NODB, &task_);
    eng_task->dbwdir = "db/";
    std::string out;
    std::string el = "dict";
    EXPECT_EQ(path_dictionary(&out, "tarn_db", &el), S_OKAY);
    EXPECT_EQ(out, "db/dict/tarn_db.dbd");
    EXPECT_EQ(path_dictionary(&out, "c:tarn_db", nullptr), S_OKAY);
    EXPECT_EQ(out, "db/tarn_db.dbd");
    EXPECT_EQ(path_dictionary(&out, "/abs/tarn_db", &el), S_OKAY);
    EXPECT_EQ(out, "/abs/tarn_db.dbd");
    EXPECT_EQ(path_data_file(&out, "f.dat", "sub/tarn_db", nullptr), S_OKAY);
    EXPECT_EQ(out, "db/sub/f.dat");
    EXPECT_EQ(path_data_file(&out, "f.dat", "tarn_db", &el), S_OKAY);
    EXPECT_EQ(out, "db/dict/f.dat");
    EXPECT_EQ(path_strip_workdir("db/x", &out), S_OKAY);
    EXPECT_EQ(out, "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(path_dictionary(&out, std::string(1021, 'n'), nullptr), S_NAMELEN);
    std::string long_el(1021, 'e');
    EXPECT_EQ(path_dictionary(&out, "n", &long_el), S_NAMELEN);
    EXPECT_EQ(path_data_file(&out, std::string(1030, 'n'), "", nullptr), S_NAMELEN);
    eng_task->dbwdir = std::string(1000, 'w') + "/";
    EXPECT_EQ(path_with_workdir(std::string(30, 'n'), &out), S_NAMELEN);
    EXPECT_EQ(path_strip_workdir("elsewhere", &out), S_SYSERR);
    testing::internal::GetCapturedStderr();
    eng_task->dbwdir.clear();
}

TEST_F(EngineTest, TaskLifecycleAndPathSetters) {
    testing::internal::CaptureStderr();
    DB_TASK_S none{nullptr};
    EXPECT_EQ(d_closetask(&none), S_INVPTR);
    EXPECT_EQ(task_enter(CURR_DB, &none), S_INVPTR);
    // Calls that need a database are refused while none is open.
    EXPECT_EQ(task_enter(CURR_DB, &task_), S_DBOPEN);
    EXPECT_EQ(d_dbdpath(std::string(1021, 'd').c_str(), &task_), S_NAMELEN);
    EXPECT_EQ(d_dbwdir(std::string(1024, 'w').c_str(), &task_), S_NAMELEN);
    EXPECT_EQ(d_ctbpath(std::string(1025, 'c').c_str(), &task_), S_NAMELEN);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(d_ctbpath("c:", &task_), S_OKAY);
    EXPECT_EQ(eng_task->ctbpath, "c:");
    EXPECT_EQ(d_ctbpath("tables", &task_), S_OKAY);
    EXPECT_EQ(eng_task->ctbpath, "tables/");
    EXPECT_EQ(d_dbdpath("a;b", &task_), S_OKAY);
    EXPECT_EQ(d_dbdpath("", &task_), S_OKAY);

    dict_builder b(512);
    small_schema(b);
    dbtest::write_dictionary(b, dir_, "small");
    ASSERT_EQ(dbtest::core_open(&task_, {"small"}), S_OKAY);
    testing::internal::CaptureStderr();
    EXPECT_EQ(d_dbwdir("x", &task_), S_DBOPEN);
    EXPECT_EQ(d_dbdpath("x", &task_), S_DBOPEN);
    EXPECT_EQ(d_ctbpath("x", &task_), S_DBOPEN);
    // An open task cannot be released and stays usable.
    EXPECT_EQ(d_closetask(&task_), S_DBNOTCLOSED);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(task_enter(CURR_DB, &task_), S_OKAY);

    // A second task is independent and switching keeps each block's state.
    DB_TASK_S other{nullptr};
    ASSERT_EQ(d_opentask(&other), S_OKAY);
    ASSERT_EQ(task_enter(TASK_NODB, &other), S_OKAY);
    EXPECT_EQ(eng_task->open_state, 0);
    ASSERT_EQ(task_enter(CURR_DB, &task_), S_OKAY);
    EXPECT_EQ(eng_task->open_state, 2);
    EXPECT_EQ(d_closetask(&other), S_OKAY);
    EXPECT_EQ(other.state, nullptr);
}

}  // namespace
