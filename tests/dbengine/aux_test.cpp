// File statistics, limits, record creation from registered keys, renames of
// database files before an open, and the byte reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/d_api.h"
#include "dbengine/eng_aux.h"
#include "dbengine/eng_core.h"
#include "dbengine/eng_dict.h"
#include "dbengine/eng_dio.h"
#include "dbengine/eng_util.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> g_lines;
void capture(const char *line) { g_lines.emplace_back(line); }

// Schema "ax": a data file of 10 slots per 512-byte page holding the system
// record and "item" (id: unique key, code: duplicate key, note), a record type
// with a compound key, and one key file.
struct AuxTest : korvid_test::SandboxTest {
    int item = 0, item_id = 0, item_code = 0, item_note = 0, pair = 0;
    DB_TASK_S task{nullptr};

    void SetUp() override {
        SandboxTest::SetUp();
        for (const char *v : {"DBUSERID", "DBLOG", "DBTAF", "DBDPATH", "DBFPATH", "DBWDIR", "CTBPATH", "DEZAVER"}) unsetenv(v);
        dict_builder b(512);
        int dat = b.data_file("ax.d01", 10);
        int key = b.key_file("ax.k01", 6);
        b.system_record(dat);
        item = b.record(dat);
        item_id = b.field(item, 'i', 4, 'u', key);
        item_code = b.field(item, 'c', 8, 'd', key, 0, 8);
        item_note = b.field(item, 'c', 20, 'n', -1, 0, 20);
        pair = b.record(dat);
        int a = b.field(pair, 'i', 4);
        int c = b.field(pair, 'i', 4);
        b.compound(pair, 'u', key, {{a, 'a'}, {c, 'a'}});
        dict_image img;
        ASSERT_EQ(b.build(&img), S_OKAY);
        ASSERT_EQ(dict_write_file(img, path("ax.dbd").c_str()), S_OKAY);
        ASSERT_EQ(d_opentask(&task), S_OKAY);
        ASSERT_EQ(d_dbwdir((dir_ + "/").c_str(), &task), S_OKAY);
    }
    void TearDown() override {
        engine_set_message_hook(nullptr);
        if (task.state != nullptr) {
            if (task.state->open_state != 0) d_close(&task);
            d_closetask(&task);
        }
        SandboxTest::TearDown();
    }
    void open_new() {
        ASSERT_EQ(d_open("ax", "o", &task), S_OKAY);
        ASSERT_EQ(d_init(&task, CURR_DB), S_OKAY);
    }
    int make(int id, const char *code) {
        int rc = d_setkey(item_id, &id, &task, CURR_DB);
        if (rc == S_OKAY) rc = d_setkey(item_code, code, &task, CURR_DB);
        if (rc == S_OKAY) rc = d_makenew(item, &task, CURR_DB);
        return rc;
    }
    int32_t next_slot() { return task.state->pgzero[0].next; }
};

TEST_F(AuxTest, SetfilesTakesOneTo255Only) {
    struct Case {
        int count, expect;
    } cases[] = {{0, 8}, {256, 8}, {-3, 8}, {255, 255}, {1, 1}};
    for (const Case &c : cases) {
        task.state->max_open = 8;
        EXPECT_EQ(d_setfiles(c.count, &task), S_OKAY);
        EXPECT_EQ(task.state->max_open, c.expect) << c.count;
    }
    // While open, the files are closed first and opened again on demand.
    open_new();
    ASSERT_EQ(make(1, "a"), S_OKAY);
    EXPECT_EQ(d_setfiles(3, &task), S_OKAY);
    EXPECT_EQ(task.state->open_count, 0);
    EXPECT_EQ(d_keyfind(item_id, "\1\0\0\0", &task, CURR_DB), S_OKAY);
}

TEST_F(AuxTest, FilestatOfDataAndKeyFile) {
    open_new();
    for (int i = 1; i <= 20; ++i) ASSERT_EQ(make(i, "c"), S_OKAY);  // slots 2..21: pages 1 to 3
    ASSERT_EQ(d_syncfiles(&task), S_OKAY);
    file_stat st;
    ASSERT_EQ(d_filestat("some/where/ax.d01", &st, &task, CURR_DB), S_OKAY);
    EXPECT_STREQ(st.name, "ax.d01");
    EXPECT_EQ(st.kind, FILESTAT_DATA);
    EXPECT_EQ(st.capacity, 30);  // 2048 bytes: 3 pages of 10 slots
    EXPECT_EQ(st.used, 21);      // 20 items and the system record
    EXPECT_EQ(st.limit, 16777215);  // (2^31 - 1) / 512 - 1 pages of 10 slots, capped
    // Two deleted records are in the chain, not in use.
    for (int id : {3, 5}) {
        ASSERT_EQ(d_keyfind(item_id, &id, &task, CURR_DB), S_OKAY);
        ASSERT_EQ(d_delete(&task, CURR_DB), S_OKAY);
    }
    ASSERT_EQ(d_filestat("ax.d01", &st, &task, CURR_DB), S_OKAY);
    EXPECT_EQ(st.used, 19);
    ASSERT_EQ(d_syncfiles(&task), S_OKAY);
    ASSERT_EQ(d_filestat("ax.k01", &st, &task, CURR_DB), S_OKAY);
    EXPECT_EQ(st.kind, FILESTAT_KEY);
    EXPECT_EQ(st.capacity, static_cast<int>(korvid_test::read_file(path("ax.k01")).size() / 512 - 1));
    EXPECT_EQ(st.used, task.state->pgzero[1].next - 2);
    EXPECT_EQ(st.limit, 2147483647 / 512 - 1);
    // No such file: -4 without a line, and the name emptied.
    std::strcpy(st.name, "x");
    EXPECT_EQ(d_filestat("ax.d09", &st, &task, CURR_DB), S_INVDB);
    EXPECT_STREQ(st.name, "");
}

TEST_F(AuxTest, FilestatEndsALoopingFreeChain) {
    open_new();
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(make(i, "c"), S_OKAY);
    int id = 2;
    ASSERT_EQ(d_keyfind(item_id, &id, &task, CURR_DB), S_OKAY);
    ASSERT_EQ(d_delete(&task, CURR_DB), S_OKAY);
    ASSERT_EQ(d_close(&task), S_OKAY);
    // The deleted slot (3) names itself as the next free one; the key file's
    // free chain starts at node 2 (a live node), which names itself too.
    std::string d = korvid_test::read_file(path("ax.d01"));
    ASSERT_EQ(get_le32(d.data()), 3);
    std::string k = korvid_test::read_file(path("ax.k01"));
    ASSERT_GE(k.size(), 3 * 512u);
    ASSERT_GT(get_le32(k.data() + 4), 2);  // the root split: node 2 exists
    ASSERT_EQ(d_open("ax", "o", &task), S_OKAY);
    size_t slot3 = 512 + 4 + 2 * static_cast<size_t>(task.state->files[0].slot_size);
    ASSERT_EQ(d_close(&task), S_OKAY);
    // Written with check values that hold, as by a fault of the engine
    // itself: the walks of the chains still catch them.
    put_le32(&d[slot3 + 2], 3);
    dio_page_seal(&d[512], 512, 1);
    korvid_test::write_file(path("ax.d01"), d);
    put_le32(&k[0], 2);
    put_le32(&k[2 * 512 + 6], 2);
    dio_page_seal(&k[2 * 512], 512, 2);
    korvid_test::write_file(path("ax.k01"), k);
    ASSERT_EQ(d_open("ax", "o", &task), S_OKAY);
    g_lines.clear();
    engine_set_message_hook(capture);
    file_stat st;
    EXPECT_EQ(d_filestat("ax.d01", &st, &task, CURR_DB), S_SYSERR);
    EXPECT_EQ(d_filestat("ax.k01", &st, &task, CURR_DB), S_KEYERR);
    EXPECT_STREQ(st.name, "");
    // A live node in the chain is warned about; the walk goes on to the bound.
    ASSERT_FALSE(g_lines.empty());
    EXPECT_NE(g_lines[0].find("Bad deleted node (2)"), std::string::npos) << g_lines[0];
}

TEST_F(AuxTest, SetkeyAndMakenew) {
    open_new();
    int one = 1, two = 2;
    // A second registration replaces the first.
    ASSERT_EQ(d_setkey(item_id, &one, &task, CURR_DB), S_OKAY);
    ASSERT_EQ(d_setkey(item_id, &two, &task, CURR_DB), S_OKAY);
    ASSERT_EQ(d_setkey(item_code, "kx", &task, CURR_DB), S_OKAY);
    ASSERT_EQ(d_makenew(item, &task, CURR_DB), S_OKAY);
    int got = 0;
    char code[8];
    ASSERT_EQ(d_crread(item_id, &got, &task, CURR_DB), S_OKAY);
    EXPECT_EQ(got, 2);
    ASSERT_EQ(d_crread(item_code, code, &task, CURR_DB), S_OKAY);
    EXPECT_STREQ(code, "kx");
    EXPECT_EQ(d_keyfind(item_code, "kx", &task, CURR_DB), S_OKAY);
    EXPECT_EQ(d_keyfind(item_id, &one, &task, CURR_DB), S_NOTFOUND);

    // The registered values stay: the same call again finds the unique value
    // taken and takes no slot.
    int32_t next = next_slot();
    EXPECT_EQ(d_makenew(item, &task, CURR_DB), S_DUPLICATE);
    EXPECT_EQ(next_slot(), next);

    // Errors of use.
    EXPECT_EQ(d_setkey(item_note, "n", &task, CURR_DB), S_NOTKEY);
    EXPECT_EQ(d_setkey(99999, "n", &task, CURR_DB), S_INVFLD);
    EXPECT_EQ(d_makenew(pair, &task, CURR_DB), S_COMKEY);
}

TEST_F(AuxTest, MakenewWithoutAStoredKeyValueLeavesNothing) {
    open_new();
    int id = 7;
    ASSERT_EQ(d_setkey(item_id, &id, &task, CURR_DB), S_OKAY);
    file_stat before, after;
    ASSERT_EQ(d_filestat("ax.d01", &before, &task, CURR_DB), S_OKAY);
    EXPECT_EQ(d_makenew(item, &task, CURR_DB), S_KEYREQD);  // no code registered
    EXPECT_EQ(d_keyfind(item_id, &id, &task, CURR_DB), S_NOTFOUND);
    ASSERT_EQ(d_filestat("ax.d01", &after, &task, CURR_DB), S_OKAY);
    EXPECT_EQ(after.used, before.used);
    // Without the unique value the check already fails.
    ASSERT_EQ(d_close(&task), S_OKAY);  // frees the registered values
    ASSERT_EQ(d_open("ax", "o", &task), S_OKAY);
    EXPECT_EQ(d_makenew(item, &task, CURR_DB), S_KEYREQD);
}

TEST_F(AuxTest, RenfileAppliesAtTheNextOpen) {
    open_new();
    int before = engine_status;
    EXPECT_EQ(d_renfile("ax", 0, "moved.d01", &task), S_DBOPEN);
    EXPECT_EQ(engine_status, before);
    ASSERT_EQ(d_close(&task), S_OKAY);
    // The later registration for the same file wins.
    ASSERT_EQ(d_renfile("ax", 0, "first.d01", &task), S_OKAY);
    ASSERT_EQ(d_renfile("ax", 0, "moved.d01", &task), S_OKAY);
    ASSERT_EQ(d_renfile("other", 0, "never.d01", &task), S_OKAY);
    ASSERT_EQ(d_open("ax", "o", &task), S_OKAY);
    EXPECT_EQ(std::string(task.state->files[0].name), dir_ + "/moved.d01");
    ASSERT_EQ(d_initfile(0, &task, CURR_DB), S_OKAY);
    EXPECT_FALSE(korvid_test::read_file(path("moved.d01")).empty());
    ASSERT_EQ(d_close(&task), S_OKAY);
    // A number beyond the database's files fails the open.
    ASSERT_EQ(d_renfile("ax", 2, "bad.k01", &task), S_OKAY);
    EXPECT_EQ(d_open("ax", "o", &task), S_RENAME);
    EXPECT_EQ(task.state->open_state, 0);
    ASSERT_EQ(d_renclean(&task), S_OKAY);
    ASSERT_EQ(d_open("ax", "o", &task), S_OKAY);
    EXPECT_EQ(std::string(task.state->files[0].name), dir_ + "/ax.d01");
}

TEST_F(AuxTest, LongUserIdIsRefusedNotCut) {
    // Two ids that agree in their first 79 characters would be one user.
    setenv("DBUSERID", std::string(80, 'u').c_str(), 1);
    EXPECT_EQ(d_open("ax", "o", &task), S_BADUSERID);
    setenv("DBUSERID", std::string(79, 'u').c_str(), 1);
    EXPECT_EQ(d_open("ax", "o", &task), S_OKAY);
    unsetenv("DBUSERID");
}

TEST(AuxByteReader, ReadsThroughTheBufferAndAgainAfterTheEnd) {
    std::string dir = korvid_test::make_temp_dir("byterd");
    std::string p = dir + "/b";
    std::string data;
    for (int i = 0; i < 45; ++i) data.push_back(static_cast<char>('A' + i % 26));
    korvid_test::write_file(p, data);
    int fd = ::open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    byte_reader_buf b;
    std::string got;
    for (int c; (c = byte_reader(&b, fd)) != -1;) got.push_back(static_cast<char>(c));
    EXPECT_EQ(got, data);
    EXPECT_EQ(byte_reader(&b, fd), -1);
    // Bytes that arrive later are read by the next call.
    int wfd = ::open(p.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(wfd, "\xff", 1), 1);
    ::close(wfd);
    EXPECT_EQ(byte_reader(&b, fd), 0xff);
    ::close(fd);
    korvid_test::remove_tree(dir);
}

}  // namespace
