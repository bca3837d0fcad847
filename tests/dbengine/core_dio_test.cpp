// Page cache and files: new files, slots, free chains, limits, faults.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "dbengine/eng_open.h"
#include "dbtest_core.h"

namespace {

using dbtest::EngineTest;

class DioTest : public EngineTest {
protected:
    // small.dat (S = 10, P = 512) with the system record and record 10001,
    // small.key (N = 5), plain.dat without a system record.
    void open_small() {
        dict_builder b(512);
        int dat = b.data_file("small.dat", 10);
        int key = b.key_file("small.key", 5);
        plain_ = b.data_file("plain.dat", 10);
        int sys = b.system_record(dat);
        rec_ = b.record(dat);
        b.field(rec_, 'i', 4, 'd', key);
        int other = b.record(plain_);
        b.field(other, 'i', 4);
        int set = b.set('l', sys);
        b.member(set, rec_);
        dbtest::write_dictionary(b, dir_, "small");
        ASSERT_EQ(dbtest::core_open(&task_, {"small"}), S_OKAY);
        ASSERT_EQ(d_init(&task_, CURR_DB), S_OKAY);
    }
    // Allocates a slot in file 0 and gives it record type 1.
    int32_t new_slot(int file = 0) {
        int32_t n = 0;
        EXPECT_EQ(dio_slot_alloc(file, &n), S_OKAY);
        char *s = nullptr;
        DB_ADDR a = ENGINE_ADDR(file, n);
        EXPECT_EQ(dio_fetch(a, &s, false), S_OKAY);
        put_le16(s, 1);
        put_le32(s + 2, a);
        EXPECT_EQ(dio_store(a, nullptr, false), S_OKAY);
        return n;
    }
    int64_t file_size(const std::string &rel) {
        struct stat st;
        return ::stat(path(rel).c_str(), &st) == 0 ? st.st_size : -1;
    }
    int plain_ = 0;
    int rec_ = 0;
};

TEST_F(DioTest, NewFilesHaveExactPageZero) {
    int64_t before = eio_time();
    open_small();
    int64_t after = eio_time();
    const std::string version("db_ORLA Version 3.20\0", 21);
    struct Expect {
        const char *file;
        int32_t free_head, next, counter;
        size_t size;
    };
    const Expect files[] = {{"small.dat", 0, 2, 1, 1024}, {"small.key", -1, 2, 0, 1024}, {"plain.dat", 0, 1, 1, 512}};
    for (const Expect &e : files) {
        std::string b = read_bytes(e.file);
        ASSERT_EQ(b.size(), e.size) << e.file;
        EXPECT_EQ(get_le32(&b[0]), e.free_head) << e.file;
        EXPECT_EQ(get_le32(&b[4]), e.next) << e.file;
        EXPECT_EQ(get_le32(&b[8]), e.counter) << e.file;
        int64_t created = get_le32(&b[12]);
        EXPECT_GE(created, before) << e.file;
        EXPECT_LE(created, after) << e.file;
        EXPECT_EQ(get_le32(&b[16]), 0) << e.file;
        EXPECT_EQ(b.substr(20, 21), version) << e.file;
        // The mark of a file whose pages carry check values; nothing else.
        EXPECT_EQ(b.substr(41, 3), std::string(3, '\0')) << e.file;
        EXPECT_EQ(get_le32u(&b[PGZERO_MARK_AT]), PGZERO_MARK) << e.file;
        EXPECT_EQ(get_le32u(&b[PGZERO_WRITTEN_AT]), PGZERO_WRITTEN) << e.file;
        EXPECT_EQ(b.substr(52, 512 - 52), std::string(512 - 52, '\0')) << e.file;
    }
    std::string dat = read_bytes("small.dat");
    EXPECT_TRUE(dio_page_sound(&dat[512], 512, 1, false));
    EXPECT_NE(get_le32(&dat[512]), 0);            // the page's check value
    EXPECT_EQ(get_le16(&dat[516]), 0);            // system record type
    EXPECT_EQ(get_le32u(&dat[518]), ENGINE_ADDR(0, 1));
    EXPECT_EQ(dat.find_first_not_of('\0', 522), std::string::npos);
    std::string key = read_bytes("small.key");
    EXPECT_EQ(get_le16(&key[516]), 0);            // root count
    EXPECT_EQ(get_le32(&key[518]), -1);           // child pointer
    EXPECT_EQ(key.find_first_not_of('\0', 522), std::string::npos);
    // The system record is current and owns the set.
    EXPECT_EQ(eng_task->curr_rec, ENGINE_ADDR(0, 1));
}

TEST_F(DioTest, TimestampedSystemRecordStartsAtOne) {
    dict_builder b(256);
    int dat = b.data_file("ts.dat", 4);
    b.system_record(dat, true);
    dbtest::write_dictionary(b, dir_, "ts");
    ASSERT_EQ(dbtest::core_open(&task_, {"ts"}), S_OKAY);
    ASSERT_EQ(d_init(&task_, CURR_DB), S_OKAY);
    std::string d = read_bytes("ts.dat");
    ASSERT_EQ(d.size(), 512u);
    EXPECT_EQ(get_le16(&d[256 + 4]), 0);
    EXPECT_EQ(get_le32u(&d[256 + 6]), ENGINE_ADDR(0, 1));
    EXPECT_EQ(get_le32(&d[256 + 10]), 1);
    EXPECT_EQ(get_le32(&d[256 + 14]), 1);
    // d_init needs exclusive access.
    eng_task->open_state = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(d_init(&task_, CURR_DB), S_EXCLUSIVE);
    EXPECT_EQ(d_initfile(0, &task_, CURR_DB), S_EXCLUSIVE);
    testing::internal::GetCapturedStderr();
    eng_task->open_state = 2;
}

TEST_F(DioTest, SlotsLieAtTheirFileOffsets) {
    open_small();
    const file_entry &f = eng_task->files[0];
    EXPECT_EQ(dio_slot_offset(f, 1), 516);
    EXPECT_EQ(dio_slot_offset(f, 11), 1028);
    for (int i = 2; i <= 11; ++i) ASSERT_EQ(new_slot(), i);
    char *s = nullptr;
    ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, 11), &s, false), S_OKAY);
    put_le32(s + 6, 0xA1B2C3D4u);
    ASSERT_EQ(dio_store(ENGINE_ADDR(0, 11), nullptr, false), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    std::string b = read_bytes("small.dat");
    ASSERT_GE(b.size(), 1028u + 10);
    EXPECT_EQ(get_le16(&b[1028]), 1);
    EXPECT_EQ(get_le32u(&b[1030]), ENGINE_ADDR(0, 11));
    EXPECT_EQ(get_le32u(&b[1034]), 0xA1B2C3D4u);
    EXPECT_EQ(get_le32(&b[4]), 12);  // next slot in the header
}

TEST_F(DioTest, FreedSlotsOfOnePageChainBehindTheHead) {
    open_small();
    for (int i = 2; i <= 6; ++i) new_slot();
    ASSERT_EQ(dio_slot_free(0, 3), S_OKAY);
    ASSERT_EQ(dio_slot_free(0, 5), S_OKAY);
    page_zero *z = nullptr;
    ASSERT_EQ(dio_zero_get(0, &z), S_OKAY);
    EXPECT_EQ(z->free_head, 3);
    char *s = nullptr;
    ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, 3), &s, false), S_OKAY);
    EXPECT_EQ(get_le16(s), ~1);
    EXPECT_EQ(get_le32(s + 2), 5);
    ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, 5), &s, false), S_OKAY);
    EXPECT_EQ(get_le32(s + 2), 0);
    // Freeing a free slot is a broken invariant.
    testing::internal::CaptureStderr();
    EXPECT_EQ(dio_slot_free(0, 5), S_SYSERR);
    testing::internal::GetCapturedStderr();
    // Reuse follows the chain, then the next number.
    EXPECT_EQ(new_slot(), 3);
    EXPECT_EQ(new_slot(), 5);
    EXPECT_EQ(new_slot(), 7);
}

// A damaged free chain is refused, never followed into live slots or nodes.
TEST_F(DioTest, BrokenFreeChainsAreRefused) {
    open_small();
    for (int i = 2; i <= 4; ++i) new_slot();
    char *s = nullptr;
    struct Case {
        const char *what;
        int16_t id;
        int32_t successor;
    };
    const Case slots[] = {
        {"head slot in use", 1, 0},
        {"successor at next", ~1, 5},
        {"successor is the head", ~1, 3},
    };
    for (const Case &c : slots) {
        ASSERT_EQ(dio_slot_free(0, 3), S_OKAY);
        ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, 3), &s, false), S_OKAY);
        put_le16(s, c.id);
        put_le32(s + 2, static_cast<uint32_t>(c.successor));
        int32_t n = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(dio_slot_alloc(0, &n), S_SYSERR) << c.what;
        testing::internal::GetCapturedStderr();
        // Mend the slot and take it back off the chain.
        put_le16(s, ~1);
        put_le32(s + 2, 0);
        ASSERT_EQ(new_slot(), 3) << c.what;
    }
    // Key file: a free node whose successor lies at or beyond next.
    key_file_working = 1;
    int32_t a = 0, b = 0;
    ASSERT_EQ(dio_slot_alloc(1, &a), S_OKAY);
    ASSERT_EQ(dio_slot_alloc(1, &b), S_OKAY);
    ASSERT_EQ(dio_slot_free(1, a), S_OKAY);
    char *p = nullptr;
    ASSERT_EQ(dio_node_get(a, &p, false), S_OKAY);
    put_le32(p + 6, static_cast<uint32_t>(b + 1));
    int32_t n = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dio_slot_alloc(1, &n), S_SYSERR);
    testing::internal::GetCapturedStderr();
    put_le32(p + 6, static_cast<uint32_t>(-1));
    ASSERT_EQ(dio_slot_alloc(1, &n), S_OKAY);
    EXPECT_EQ(n, a);
}

TEST_F(DioTest, WithoutReuseFreedSlotsAndNodesStayFree) {
    open_small();
    eng_task->options &= ~OPT_DCHAINUSE;
    new_slot();
    ASSERT_EQ(dio_slot_free(0, 2), S_OKAY);
    EXPECT_EQ(new_slot(), 3);
    key_file_working = 1;
    int32_t n = 0;
    ASSERT_EQ(dio_slot_alloc(1, &n), S_OKAY);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(dio_slot_free(1, 2), S_OKAY);
    ASSERT_EQ(dio_slot_alloc(1, &n), S_OKAY);
    EXPECT_EQ(n, 3);
    eng_task->options |= OPT_DCHAINUSE;
    ASSERT_EQ(dio_slot_alloc(1, &n), S_OKAY);
    EXPECT_EQ(n, 2);
    // Key-file allocation needs the working key file.
    key_file_working = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dio_slot_alloc(1, &n), S_NOWORK);
    testing::internal::GetCapturedStderr();
}

TEST_F(DioTest, StaleSlotsAtOrAboveNextAreNotChained) {
    open_small();
    new_slot();
    new_slot();  // slots 2, 3; next is 4
    // A slot beyond next still holds a deleted id from an abandoned append.
    char *s = nullptr;
    ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, 3), &s, false), S_OKAY);
    char *stale = s + 2 * eng_task->files[0].slot_size;  // slot 5
    put_le16(stale, ~1);
    put_le32(stale + 2, 0x00FFFFFF);
    ASSERT_EQ(dio_slot_free(0, 3), S_OKAY);
    page_zero *z = nullptr;
    ASSERT_EQ(dio_zero_get(0, &z), S_OKAY);
    EXPECT_EQ(z->free_head, 3);
    EXPECT_EQ(get_le32(s + 2), 0);
    EXPECT_EQ(new_slot(), 3);
    EXPECT_EQ(new_slot(), 4);
}

TEST_F(DioTest, AddressesAreCheckedAgainstNext) {
    open_small();
    new_slot();
    char *s = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dio_fetch(ENGINE_ADDR(0, 3), &s, false), S_INVADDR);
    EXPECT_EQ(dio_fetch(ENGINE_ADDR(0, 0), &s, false), S_INVADDR);
    EXPECT_EQ(dio_fetch(ENGINE_ADDR(0, 0x7FFFFF), &s, false), S_INVADDR);
    EXPECT_EQ(check_dba(ENGINE_ADDR(0, 3)), S_INVADDR);
    EXPECT_EQ(check_dba(ENGINE_ADDR(3, 1)), S_INVADDR);
    // Node 1 of the key file exists, but an address names a record slot.
    EXPECT_EQ(check_dba(ENGINE_ADDR(1, 1)), S_INVADDR);
    EXPECT_EQ(dio_fetch(ENGINE_ADDR(3, 1), &s, false), S_SYSERR);
    // Hold counts never go below zero.
    EXPECT_EQ(dio_store(ENGINE_ADDR(0, 2), nullptr, true), S_SYSERR);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(check_dba(ENGINE_ADDR(0, 2)), S_OKAY);
    EXPECT_EQ(dio_fetch(ENGINE_ADDR(0, 2), &s, true), S_OKAY);
    EXPECT_EQ(dio_store(ENGINE_ADDR(0, 2), nullptr, true), S_OKAY);
    // No file grew: nothing was read past the header's next slot.
    EXPECT_EQ(file_size("small.dat"), 1024);
}

TEST_F(DioTest, PagePastTheEndReadsZerosAndExtendsTheFile) {
    open_small();
    char *p = nullptr;
    ASSERT_EQ(dio_page_get(2, 3, &p, false), S_OKAY);
    EXPECT_EQ(std::string(p, 512), std::string(512, '\0'));
    // The growth is made at the latest when the length can be seen.
    ASSERT_EQ(dio_flush(), S_OKAY);
    EXPECT_EQ(file_size("plain.dat"), 4 * 512);
    // Pages beyond the largest file are refused, not written.
    testing::internal::CaptureStderr();
    EXPECT_EQ(dio_page_get(2, 0x7FFFFF, &p, false), S_BADSEEK);
    EXPECT_EQ(dio_page_out_direct(2, 0x400000, p), S_BADSEEK);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(file_size("plain.dat"), 4 * 512);
    // A read-only task (files opened for reading) gets the zeros without the write.
    ASSERT_EQ(dio_close_all(), S_OKAY);
    eng_task->options |= OPT_READONLY;
    ASSERT_EQ(dio_page_get(2, 5, &p, false), S_OKAY);
    EXPECT_EQ(std::string(p, 512), std::string(512, '\0'));
    EXPECT_EQ(file_size("plain.dat"), 4 * 512);
    eng_task->options &= ~OPT_READONLY;
}

TEST_F(DioTest, NinthFileClosesOneNotUsedSinceTheHandPassed) {
    dict_builder b(512);
    for (int i = 0; i < 9; ++i) b.data_file(("f" + std::to_string(i) + ".dat").c_str(), 10);
    int sys = b.system_record(0);
    (void)sys;
    for (int i = 1; i < 9; ++i) b.field(b.record(i), 'i', 4);
    dbtest::write_dictionary(b, dir_, "nine");
    ASSERT_EQ(dbtest::core_open(&task_, {"nine"}), S_OKAY);
    ASSERT_EQ(d_init(&task_, CURR_DB), S_OKAY);
    engine_task *t = eng_task;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(dio_file_open(i), S_OKAY);
    EXPECT_EQ(t->open_count, 8);
    ASSERT_EQ(dio_file_open(8), S_OKAY);
    EXPECT_EQ(t->open_count, 8);
    int closed = -1;
    for (int i = 0; i < 8; ++i) {
        if (t->files[static_cast<size_t>(i)].status != 'o') closed = i;
    }
    ASSERT_GE(closed, 0);
    // Use every open file but one; the next open closes exactly that one.
    int idle = closed == 3 ? 4 : 3;
    for (int i = 0; i < 9; ++i) {
        if (i != closed && i != idle) {
            ASSERT_EQ(dio_file_open(i), S_OKAY);
        }
    }
    ASSERT_EQ(dio_file_open(closed), S_OKAY);
    EXPECT_EQ(t->files[static_cast<size_t>(idle)].status, 'c');
    EXPECT_EQ(t->files[static_cast<size_t>(closed)].status, 'o');
    EXPECT_EQ(t->open_count, 8);
}

// A gathered write is one write operation: its faults cut the whole vector.
TEST_F(EngineTest, GatheredWriteAndItsFaults) {
    struct Case {
        eio_fault kind;
        ssize_t result;
        const char *file;  // bytes on file after the write, '.' never written
    } cases[] = {
        {EIO_FAULT_NONE, 7, "abcdefg"},
        {EIO_FAULT_SHORT, 3, "abc...."},
        {EIO_FAULT_PARTIAL, 3, "abc...."},
        {EIO_FAULT_FAIL, -1, "......."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        std::string f = path("v" + std::to_string(c.kind));
        int fd = eio_open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(eio_write_at(fd, 0, ".........", 9), 9);
        char a[] = "abc", b[] = "defg";
        iovec v[2] = {{a, 3}, {b, 4}};
        eio_fault_reset();
        eio_fault_set(EIO_OP_WRITE, 1, c.kind, ENOSPC, false);
        EXPECT_EQ(eio_writev_at(fd, 1, v, 2), c.result);
        EXPECT_EQ(eio_op_count(EIO_OP_WRITE), 1);
        eio_fault_reset();
        eio_close(fd);
        EXPECT_EQ(korvid_test::read_file(f), std::string(".") + c.file + ".");
    }
}

TEST_F(DioTest, WriteAndReadFaultsGiveTheirStatuses) {
    open_small();
    struct Case {
        eio_op op;
        eio_fault kind;
        int err;
        int status;
    };
    const Case cases[] = {
        {EIO_OP_WRITE, EIO_FAULT_SHORT, 0, S_NOSPACE},
        {EIO_OP_WRITE, EIO_FAULT_FAIL, ENOSPC, S_BADWRITE},
    };
    for (const Case &c : cases) {
        new_slot();
        eio_fault_reset();
        eio_fault_set(c.op, 1, c.kind, c.err, false);
        testing::internal::CaptureStderr();
        EXPECT_EQ(dio_flush(), c.status);
        testing::internal::GetCapturedStderr();
        eio_fault_reset();
        // The page stays changed and goes out on the next flush.
        EXPECT_EQ(dio_flush(), S_OKAY);
    }
    // A header that cannot be read whole.
    dio_drop_task();
    eio_fault_set(EIO_OP_READ, 1, EIO_FAULT_SHORT, 0, false);
    page_zero *z = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dio_zero_get(0, &z), S_BADREAD);
    testing::internal::GetCapturedStderr();
    eio_fault_reset();
    EXPECT_EQ(dio_zero_get(0, &z), S_OKAY);
    // Page reads: EINVAL is tried again; another failure leaves the page uncached.
    char *s = nullptr;
    const struct {
        int err;
        int status;
    } reads[] = {{EINVAL, S_OKAY}, {EIO, S_BADREAD}};
    for (const auto &r : reads) {
        dio_drop_task();
        ASSERT_EQ(dio_zero_get(0, &z), S_OKAY);
        eio_fault_reset();
        eio_fault_set(EIO_OP_READ, 1, EIO_FAULT_FAIL, r.err, false);
        testing::internal::CaptureStderr();
        EXPECT_EQ(dio_fetch(ENGINE_ADDR(0, 2), &s, false), r.status) << r.err;
        testing::internal::GetCapturedStderr();
        char *cached = nullptr;
        if (r.status != S_OKAY) {
            EXPECT_EQ(dio_page_lookup(0, 1, &cached), S_NOTFOUND);
        }
        eio_fault_reset();
        ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, 2), &s, false), S_OKAY);
        EXPECT_EQ(get_le16(s), 1) << r.err;
        EXPECT_EQ(get_le32u(s + 2), ENGINE_ADDR(0, 2)) << r.err;
    }
    // A read that fails part-way is a read error, never taken for the end of
    // the file (which would write zeros over the rest of the page).
    ASSERT_EQ(dio_flush(), S_OKAY);
    const std::string before = read_bytes("small.dat");
    dio_drop_task();
    ASSERT_EQ(dio_zero_get(0, &z), S_OKAY);
    eio_fault_reset();
    eio_fault_set(EIO_OP_READ, 1, EIO_FAULT_PARTIAL, EIO, false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dio_fetch(ENGINE_ADDR(0, 2), &s, false), S_BADREAD);
    testing::internal::GetCapturedStderr();
    eio_fault_reset();
    EXPECT_EQ(read_bytes("small.dat"), before);
    // d_initfile reports a short write of page zero.
    eio_fault_set(EIO_OP_WRITE, 1, EIO_FAULT_SHORT, 0, false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(d_initfile(2, &task_, CURR_DB), S_NOSPACE);
    testing::internal::GetCapturedStderr();
}

TEST_F(DioTest, DamagedHeadersAreRefused) {
    open_small();
    dio_close_all();
    dio_drop_task();
    struct Case {
        const char *file;
        int file_index;
        int32_t words[2];
        int status;
    };
    const Case cases[] = {
        {"small.key", 1, {-1, 0x7FFFFFFF}, S_KEYERR},   // next far beyond any file
        {"small.key", 1, {5, 3}, S_KEYERR},             // free head at or beyond next
        {"small.dat", 0, {0, 0}, S_SYSERR},             // next 0
        {"small.dat", 0, {9, 4}, S_SYSERR},             // free head beyond next
    };
    for (const Case &c : cases) {
        std::string b = read_bytes(c.file);
        put_le32(&b[0], static_cast<uint32_t>(c.words[0]));
        put_le32(&b[4], static_cast<uint32_t>(c.words[1]));
        korvid_test::write_file(path(c.file), b);
        dio_drop_task();
        page_zero *z = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(dio_zero_get(c.file_index, &z), c.status) << c.file;
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(file_size("small.key"), 1024);
}

// Bytes changed in a data or key page while the database was closed are
// damage (-940) on the page's next read, the check value's own bytes too;
// bytes written over with themselves are none, and a file whose page zero
// lacks the mark (made before pages carried check values) is read unchecked.
TEST_F(DioTest, ChangedPageBytesAreDamageUnlessTheFileIsUnmarked) {
    open_small();
    new_slot();
    char *p = nullptr;
    ASSERT_EQ(dio_page_get(1, 1, &p, false), S_OKAY);
    put_le32(p + 40, 0x5A5A5A5Au);  // something in the key page past its slots
    ASSERT_EQ(dio_page_touch(1, 1), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    ASSERT_EQ(dio_close_all(), S_OKAY);
    const std::string dat = read_bytes("small.dat"), key = read_bytes("small.key");
    struct Case {
        const char *file;
        int index;
        size_t at;
        std::string bytes;  // empty: the bytes already there
        bool unmark;
        int status;
    };
    const Case cases[] = {
        {"small.dat", 0, 512 + 4 + 6, std::string("\x11\x22\x33", 3), false, S_BADPAGE},  // a record's bytes
        {"small.key", 1, 512 + 40, std::string("\x01", 1), false, S_BADPAGE},            // a key page's
        {"small.dat", 0, 512 + 1, std::string("\x7F", 1), false, S_BADPAGE},            // the check value
        {"small.dat", 0, 512 + 4, "", false, S_OKAY},                                   // control
        {"small.dat", 0, 512 + 4 + 6, std::string("\x11\x22\x33", 3), true, S_OKAY},   // older file
        {"small.key", 1, 512 + 40, std::string("\x01", 1), true, S_OKAY},
    };
    for (const Case &c : cases) {
        std::string b = std::string(c.file) == "small.dat" ? dat : key;
        if (!c.bytes.empty()) b.replace(c.at, c.bytes.size(), c.bytes);
        if (c.unmark) {
            put_le32(&b[PGZERO_MARK_AT], 0);
            put_le32(&b[PGZERO_WRITTEN_AT], 0);
        }
        korvid_test::write_file(path(c.file), b);
        dio_drop_task();
        testing::internal::CaptureStderr();
        // The whole file's verification finds it as the page's read does.
        EXPECT_EQ(dio_verify_file(c.index), c.status) << c.file << " at " << c.at;
        EXPECT_EQ(dio_page_get(c.index, 1, &p, false), c.status) << c.file << " at " << c.at;
        std::string said = testing::internal::GetCapturedStderr();
        if (c.status == S_BADPAGE) {
            EXPECT_NE(said.find(std::string(c.file) + " page 1"), std::string::npos) << said;
        } else if (!c.bytes.empty()) {
            EXPECT_EQ(std::string(p + (c.at - 512), c.bytes.size()), c.bytes) << c.file;
        }
        ASSERT_EQ(dio_close_all(), S_OKAY);
    }
    // A page written again gets a check value that holds.
    korvid_test::write_file(path("small.dat"), dat);
    dio_drop_task();
    ASSERT_EQ(dio_page_get(0, 1, &p, false), S_OKAY);
    p[20] = 9;
    ASSERT_EQ(dio_page_touch(0, 1), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    ASSERT_EQ(dio_close_all(), S_OKAY);
    dio_drop_task();
    ASSERT_EQ(dio_page_get(0, 1, &p, false), S_OKAY);
    EXPECT_EQ(p[20], 9);
}

// Every page a file of this version allocates is written, so a page in use
// that reads as zeros (a lost whole-page write, a hole) or lies past the end
// of its file is damage; a page never allocated is not, and files made
// before (without the second mark, or without any) keep reading such pages.
TEST_F(DioTest, PagesInUseThatReadAsZerosAreDamage) {
    open_small();
    char none[ENGINE_FILENMLEN] = "";
    EXPECT_EQ(d_badpage(none, sizeof none, &task_), 0);
    for (int i = 0; i < 10; ++i) new_slot();  // slots 2-11: data pages 1 and 2
    // A slot taken and never stored still writes its page.
    int32_t bare = 0;
    ASSERT_EQ(dio_slot_alloc(0, &bare), S_OKAY);
    ASSERT_EQ(bare, 12);
    int32_t page3 = 0;
    for (int i = 0; i < 9; ++i) ASSERT_EQ(dio_slot_alloc(0, &page3), S_OKAY);
    ASSERT_EQ(page3, 21);  // page 3, taken by its first slot alone
    ASSERT_EQ(dio_flush(), S_OKAY);
    ASSERT_EQ(dio_close_all(), S_OKAY);
    const std::string dat = read_bytes("small.dat"), key = read_bytes("small.key");
    ASSERT_EQ(dat.size(), 4u * 512);
    EXPECT_NE(get_le32(&dat[3 * 512]), 0);  // page 3's check value
    struct Case {
        const char *what;
        const char *file;
        int index;
        int32_t page;     // zeroed, or the first page cut off
        bool cut;         // cut the file before the page instead
        int marks;        // 2: this version's file, 1: checked before, 0: unchecked
        int32_t read;     // page read back
        int status;
    };
    const Case cases[] = {
        {"zeros in a data page", "small.dat", 0, 2, false, 2, 2, S_BADPAGE},
        {"zeros in a key page", "small.key", 1, 1, false, 2, 1, S_BADPAGE},
        {"data file cut", "small.dat", 0, 2, true, 2, 3, S_BADPAGE},
        {"page never allocated, past the end", "small.dat", 0, 4, false, 2, 9, S_OKAY},
        {"zeros in a file checked before", "small.dat", 0, 2, false, 1, 2, S_OKAY},
        {"hole in a file checked before", "small.key", 1, 1, false, 1, 1, S_OKAY},
        {"cut file checked before", "small.dat", 0, 2, true, 1, 3, S_OKAY},
        {"zeros in an unchecked file", "small.dat", 0, 2, false, 0, 2, S_OKAY},
    };
    for (const Case &c : cases) {
        std::string b = std::string(c.file) == "small.dat" ? dat : key;
        const size_t at = static_cast<size_t>(c.page) * 512;
        if (c.cut)
            b.resize(at);
        else if (at < b.size())
            b.replace(at, 512, std::string(512, '\0'));
        if (c.marks < 2) put_le32(&b[PGZERO_WRITTEN_AT], 0);
        if (c.marks < 1) put_le32(&b[PGZERO_MARK_AT], 0);
        korvid_test::write_file(path(c.file), b);
        dio_drop_task();
        testing::internal::CaptureStderr();
        EXPECT_EQ(dio_verify_file(c.index), c.status) << c.what;
        char *p = nullptr;
        EXPECT_EQ(dio_page_get(c.index, c.read, &p, false), c.status) << c.what;
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(dio_close_all(), S_OKAY);
        if (c.status == S_BADPAGE) {
            EXPECT_NE(said.find(std::string(c.file) + " page " + std::to_string(c.page)), std::string::npos) << said;
            // The task names the file of the last page that failed, as the
            // message does.
            char named[ENGINE_FILENMLEN] = "";
            EXPECT_EQ(d_badpage(named, sizeof named, &task_), 1) << c.what;
            EXPECT_NE(said.find(std::string(named) + " page " + std::to_string(c.page)), std::string::npos)
                << c.what << ": " << named;
            // The failed read wrote nothing over the file.
            EXPECT_EQ(read_bytes(c.file), b) << c.what;
        }
    }
}

// A mark in page zero with one byte written over is not an older file (only
// zeros there make one): it is damage of page zero, so that damage of the
// mark does not turn the checks of the whole file off.
TEST_F(DioTest, AMarkWrittenOverIsDamageNotAnOlderFile) {
    open_small();
    new_slot();
    ASSERT_EQ(dio_flush(), S_OKAY);
    ASSERT_EQ(dio_close_all(), S_OKAY);
    std::string b = read_bytes("small.dat");
    b[PGZERO_MARK_AT + 1] = static_cast<char>(b[PGZERO_MARK_AT + 1] ^ 0x5A);
    korvid_test::write_file(path("small.dat"), b);
    dio_drop_task();
    char *p = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dio_verify_file(0), S_BADPAGE);
    EXPECT_EQ(dio_page_get(0, 1, &p, false), S_BADPAGE);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("small.dat page 0"), std::string::npos) << said;
    ASSERT_EQ(dio_close_all(), S_OKAY);
}

// Misses are copies from a mapping of the file, which follows the file as it
// grows past its reserve; a file cut under the engine (d_initfile, or while
// closed) is read by its new length, never past it.
TEST_F(DioTest, MissesReadThroughAMappingThatFollowsTheFile) {
    ASSERT_EQ(d_setpages(8, 2, &task_), S_OKAY);
    open_small();
    const int32_t kPagesOut = 2600;  // 1.3 MB of 512-byte pages: past the first 1 MiB reserve
    for (int32_t pg = 1; pg <= kPagesOut; ++pg) {
        char *p = nullptr;
        ASSERT_EQ(dio_page_get(2, pg, &p, false), S_OKAY);
        put_le32(p + 8, static_cast<uint32_t>(pg * 3));
        ASSERT_EQ(dio_page_touch(2, pg), S_OKAY);
    }
    ASSERT_EQ(dio_flush(), S_OKAY);
    dio_drop_task();
    eio_fault_reset();
    for (int32_t pg = kPagesOut; pg >= 1; --pg) {
        char *p = nullptr;
        ASSERT_EQ(dio_page_get(2, pg, &p, false), S_OKAY);
        ASSERT_EQ(get_le32(p + 8), pg * 3) << pg;
    }
    EXPECT_GE(eio_op_count(EIO_OP_READ), kPagesOut);  // mapped reads count as reads
    ASSERT_GT(eng_task->maps.size(), 2u);
    EXPECT_NE(eng_task->maps[2].base, nullptr);
    EXPECT_EQ(eng_task->maps[2].len, static_cast<size_t>(kPagesOut + 1) * 512);
    // A read fault planned for a mapped read still fires.
    dio_drop_task();
    eio_fault_reset();
    eio_fault_set(EIO_OP_READ, 1, EIO_FAULT_FAIL, EIO, false);
    char *p = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dio_page_get(2, 7, &p, false), S_BADREAD);
    testing::internal::GetCapturedStderr();
    eio_fault_reset();

    // d_initfile cuts the file to its first pages: what lay past them reads as
    // a new page of zeros.
    ASSERT_EQ(d_initfile(2, &task_, CURR_DB), S_OKAY);
    EXPECT_EQ(file_size("plain.dat"), 512);
    ASSERT_EQ(dio_page_get(2, 2000, &p, false), S_OKAY);
    EXPECT_EQ(get_le32(p + 8), 0);
    ASSERT_EQ(dio_flush(), S_OKAY);
    EXPECT_EQ(file_size("plain.dat"), 2001 * 512);
    // Cut while closed: the next open maps the new length.
    ASSERT_EQ(dio_close_all(), S_OKAY);
    dio_drop_task();
    ASSERT_EQ(::truncate(path("plain.dat").c_str(), 3 * 512), 0);
    ASSERT_EQ(dio_page_get(2, 1500, &p, false), S_OKAY);
    EXPECT_EQ(get_le32(p + 8), 0);
    dbtest::core_close(&task_);
    dio_db_pages = 100;
    dio_ovfl_pages = 4;
}

TEST_F(DioTest, SmallPoolWritesOutAndOverflows) {
    ASSERT_EQ(d_setpages(4, 1, &task_), S_OKAY);
    EXPECT_EQ(dio_db_pages, 8);
    EXPECT_EQ(dio_ovfl_pages, 2);
    open_small();
    testing::internal::CaptureStderr();
    EXPECT_EQ(d_setpages(100, 4, &task_), S_SETPAGES);
    testing::internal::GetCapturedStderr();
    // 200 records over 20 pages through an 8-page pool.
    for (int i = 2; i <= 201; ++i) {
        ASSERT_EQ(new_slot(), i);
        char *s = nullptr;
        ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, i), &s, false), S_OKAY);
        put_le32(s + 6, static_cast<uint32_t>(i * 7));
        ASSERT_EQ(dio_store(ENGINE_ADDR(0, i), nullptr, false), S_OKAY);
    }
    // Inside a transaction with nowhere to log, a full pool overflows.
    std::snprintf(eng_task->trans_id, sizeof eng_task->trans_id, "%s", "t1");
    for (int i = 202; i <= 301; ++i) new_slot();
    EXPECT_TRUE(eng_task->overflow);
    eng_task->trans_id[0] = '\0';
    eng_task->overflow = false;
    ASSERT_EQ(dio_flush(), S_OKAY);
    dio_drop_task();
    for (int i = 2; i <= 201; ++i) {
        char *s = nullptr;
        ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, i), &s, false), S_OKAY);
        ASSERT_EQ(get_le32(s + 6), i * 7) << i;
    }
    dio_stats st;
    dio_stats_get(&st);
    EXPECT_GT(st.misses, 0);
    EXPECT_GT(st.shortcut_hits, 0);
    dbtest::core_close(&task_);
    dio_db_pages = 100;
    dio_ovfl_pages = 4;
}

// A long run of changes through a small pool: pages written out to make room
// and then changed again are noted once, the flush writes each changed page
// once, and no change is lost.
std::map<std::pair<int, int32_t>, int> g_page_writes;

void count_page_writes(int file, int32_t page, int write) {
    if (write != 0) ++g_page_writes[{file, page}];
}

TEST_F(DioTest, PagesChangedAgainAfterWriteOutAreNotedOnce) {
    ASSERT_EQ(d_setpages(8, 2, &task_), S_OKAY);
    open_small();
    // 200 slots over 20 pages of small.dat, 100 over 10 of plain.dat.
    std::vector<DB_ADDR> slots;
    for (int i = 0; i < 300; ++i) {
        int file = i % 3 == 0 ? plain_ : 0;
        slots.push_back(ENGINE_ADDR(file, new_slot(file)));
    }
    ASSERT_EQ(dio_flush(), S_OKAY);
    std::vector<uint32_t> want(slots.size(), 0);
    auto change_all = [&](int rounds) {
        for (int round = 1; round <= rounds; ++round)
            for (size_t i = 0; i < slots.size(); i += static_cast<size_t>(round)) {
                char *s = nullptr;
                ASSERT_EQ(dio_fetch(slots[i], &s, false), S_OKAY);
                want[i] = static_cast<uint32_t>(round * 1000 + static_cast<int>(i));
                put_le32(s + 6, want[i]);
                ASSERT_EQ(dio_store(slots[i], nullptr, false), S_OKAY);
                std::set<int> distinct(eng_task->dirty.begin(), eng_task->dirty.end());
                ASSERT_EQ(distinct.size(), eng_task->dirty.size()) << "round " << round << " slot " << i;
                ASSERT_LE(eng_task->dirty.size(), static_cast<size_t>(dio_db_pages));
            }
    };
    // Outside a transaction the pool writes pages out to take new ones; inside
    // one with nowhere to log it overflows to the files.
    change_all(3);
    std::snprintf(eng_task->trans_id, sizeof eng_task->trans_id, "%s", "t1");
    change_all(4);
    EXPECT_TRUE(eng_task->overflow);
    eng_task->trans_id[0] = '\0';
    eng_task->overflow = false;
    g_page_writes.clear();
    dio_set_trace_hook(count_page_writes);
    int rc = dio_flush();
    dio_set_trace_hook(nullptr);
    ASSERT_EQ(rc, S_OKAY);
    EXPECT_FALSE(g_page_writes.empty());
    for (const auto &w : g_page_writes) EXPECT_EQ(w.second, 1) << "file " << w.first.first << " page " << w.first.second;
    EXPECT_TRUE(eng_task->dirty.empty());
    dbtest::core_close(&task_);
    ASSERT_EQ(dbtest::core_open(&task_, {"small"}), S_OKAY);
    for (size_t i = 0; i < slots.size(); ++i) {
        char *s = nullptr;
        ASSERT_EQ(dio_fetch(slots[i], &s, false), S_OKAY);
        EXPECT_EQ(get_le32u(s + 6), want[i]) << "slot " << i;
    }
    dbtest::core_close(&task_);
    dio_db_pages = 100;
    dio_ovfl_pages = 4;
}

// Changed pages that follow one another go out together: a failed write
// leaves every page of it changed, and the next flush writes them all.
TEST_F(DioTest, FailedWriteOfPagesInARunKeepsThemAllChanged) {
    const int statuses[][2] = {{EIO_FAULT_SHORT, S_NOSPACE}, {EIO_FAULT_FAIL, S_BADWRITE}};
    for (const auto &c : statuses) {
        SCOPED_TRACE(c[1]);
        dbtest::core_close(&task_);
        open_small();
        std::vector<int32_t> slots;
        for (int i = 0; i < 120; ++i) slots.push_back(new_slot(i % 3 == 0 ? plain_ : 0));
        eio_fault_reset();
        eio_fault_set(EIO_OP_WRITE, 1, static_cast<eio_fault>(c[0]), ENOSPC, false);
        testing::internal::CaptureStderr();
        EXPECT_EQ(dio_flush(), c[1]);
        testing::internal::GetCapturedStderr();
        eio_fault_reset();
        ASSERT_EQ(dio_flush(), S_OKAY);
        dbtest::core_close(&task_);
        ASSERT_EQ(dbtest::core_open(&task_, {"small"}), S_OKAY);
        for (int i = 0; i < 120; ++i) {
            DB_ADDR a = ENGINE_ADDR(i % 3 == 0 ? plain_ : 0, slots[static_cast<size_t>(i)]);
            char *s = nullptr;
            ASSERT_EQ(dio_fetch(a, &s, false), S_OKAY);
            EXPECT_EQ(get_le32(s + 2), a) << "slot " << i;
        }
    }
}

TEST_F(DioTest, DroppingChangedPagesRestoresTheFileState) {
    open_small();
    new_slot();
    ASSERT_EQ(dio_flush(), S_OKAY);
    // Change the record and allocate another slot, then abandon both.
    char *s = nullptr;
    ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, 2), &s, false), S_OKAY);
    put_le32(s + 6, 77);
    ASSERT_EQ(dio_store(ENGINE_ADDR(0, 2), nullptr, false), S_OKAY);
    new_slot();
    dio_drop_changed();
    ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, 2), &s, false), S_OKAY);
    EXPECT_EQ(get_le32(s + 6), 0);
    page_zero *z = nullptr;
    ASSERT_EQ(dio_zero_get(0, &z), S_OKAY);
    EXPECT_EQ(z->next, 3);
    ASSERT_EQ(dio_flush(), S_OKAY);
    EXPECT_EQ(get_le32(&read_bytes("small.dat")[4]), 3);
}

TEST_F(DioTest, CachedPagesAreFoundThroughTheirHashChain) {
    open_small();
    for (int i = 2; i <= 25; ++i) new_slot();  // pages 1 to 3
    dio_stats_reset();
    char *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, 2), &a, false), S_OKAY);
    ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, 12), &b, false), S_OKAY);
    put_le32(a + 6, 5);
    ASSERT_EQ(dio_store(ENGINE_ADDR(0, 2), nullptr, false), S_OKAY);
    ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, 22), &c, false), S_OKAY);
    ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, 3), &c, false), S_OKAY);
    EXPECT_EQ(c, a + eng_task->files[0].slot_size);
    // The same page again is the shortcut.
    ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, 4), &c, false), S_OKAY);
    dio_stats st;
    dio_stats_get(&st);
    EXPECT_EQ(st.misses, 0);
    EXPECT_EQ(st.lookups, 6);
    EXPECT_EQ(st.shortcut_hits, 1);
    ASSERT_EQ(dio_flush(), S_OKAY);
    EXPECT_EQ(get_le32(&read_bytes("small.dat")[static_cast<size_t>(dio_slot_offset(eng_task->files[0], 2)) + 6]), 5);
}

// Pages 1, 1022 and 2043 of one file share a bucket of the 1021: taking
// the chain's head or a middle entry out leaves the others found, and the
// page taken out is no longer found.
TEST_F(DioTest, PagesSharingABucketStayFoundAsTheChainChanges) {
    open_small();
    const int32_t pages[] = {1, 1022, 2043};
    char *buf[3] = {};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(dio_page_get(plain_, pages[i], &buf[i], false), S_OKAY);
    ASSERT_EQ(dio_flush(), S_OKAY);
    // Entries join at the head: 2043 is the head, 1022 in the middle.
    for (int out : {2, 1}) {
        SCOPED_TRACE(pages[out]);
        ASSERT_EQ(dio_page_touch(plain_, pages[out]), S_OKAY);
        dio_drop_changed();
        for (int i = 0; i < 3; ++i) {
            char *b = nullptr;
            if (i == out) {
                EXPECT_EQ(dio_page_lookup(plain_, pages[i], &b), S_NOTFOUND);
            } else {
                ASSERT_EQ(dio_page_lookup(plain_, pages[i], &b), S_OKAY) << pages[i];
                EXPECT_EQ(b, buf[i]) << pages[i];
            }
        }
        ASSERT_EQ(dio_page_get(plain_, pages[out], &buf[out], false), S_OKAY);
    }
    for (int i = 0; i < 3; ++i) {
        char *b = nullptr;
        ASSERT_EQ(dio_page_lookup(plain_, pages[i], &b), S_OKAY);
        EXPECT_EQ(b, buf[i]);
    }
}

TEST_F(DioTest, RecordIdsAndIdentity) {
    open_small();
    new_slot();
    ASSERT_EQ(dio_flush(), S_OKAY);
    ASSERT_EQ(dio_rid_write(ENGINE_ADDR(0, 2), 1 | RLBMASK), S_OKAY);
    int16_t rid = 0;
    ASSERT_EQ(dio_rid_read(ENGINE_ADDR(0, 2), &rid), S_OKAY);
    EXPECT_EQ(rid, 1 | RLBMASK);
    char *s = nullptr;
    ASSERT_EQ(dio_fetch(ENGINE_ADDR(0, 2), &s, false), S_OKAY);
    EXPECT_EQ(get_le16(s), 1 | RLBMASK);
    int32_t hi = 0, lo = 0;
    ASSERT_EQ(dio_file_id(0, &hi, &lo), S_OKAY);
    EXPECT_NE(lo, 0);
    std::string b = read_bytes("small.dat");
    EXPECT_EQ(get_le32(&b[12]), hi);
    EXPECT_EQ(get_le32(&b[16]), lo);
    int32_t hi2 = 0, lo2 = 0;
    ASSERT_EQ(dio_file_id(0, &hi2, &lo2), S_OKAY);
    EXPECT_EQ(lo2, lo);
}

// The engine opens only its own regular files: a link at a file's name or,
// for a name relative to the working directory, on the way to it, and any
// file that is not a regular one, are refused for every kind of open; the
// file a link names is neither read, written nor made.
TEST_F(EngineTest, OpensRefuseLinksOnTheWayAndAnythingButARegularFile) {
    ASSERT_EQ(mkdir(path("outside").c_str(), 0700), 0);
    const std::string theirs = path("outside/data");
    korvid_test::write_file(theirs, "theirs");
    ASSERT_EQ(mkdir(path("db").c_str(), 0700), 0);
    ASSERT_EQ(symlink(theirs.c_str(), path("db/link").c_str()), 0);
    ASSERT_EQ(symlink(path("outside/made").c_str(), path("db/dangling").c_str()), 0);
    ASSERT_EQ(symlink(path("outside").c_str(), path("dblink").c_str()), 0);
    ASSERT_EQ(mkdir(path("db/dir").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(path("db/fifo").c_str(), 0600), 0);
    // A writer keeps a read-only open of the FIFO from waiting on the old
    // code; a refusal must not wait for one.
    int writer = ::open(path("db/fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(cwd, 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    struct Case {
        const char *name;
        int err;
    } cases[] = {
        {"db/link", ELOOP},        {"db/dangling", ELOOP}, {"dblink/data", ELOOP},
        {"./dblink/made", ELOOP},  {"db/dir", EISDIR},     {"db/fifo", ENXIO},
    };
    for (const Case &c : cases)
        for (int flags : {O_RDONLY, O_RDWR, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC}) {
            SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(flags));
            for (const std::string &name : {std::string(c.name), path(c.name)}) {
                // The links on the way count only below the working directory.
                if (name[0] == '/' && std::strstr(c.name, "dblink") != nullptr) continue;
                errno = 0;
                int fd = eio_open(name.c_str(), flags, 0600);
                if (fd >= 0) eio_close(fd);
                EXPECT_EQ(fd, -1) << name;
                EXPECT_EQ(errno, c.err) << name;
            }
        }
    EXPECT_EQ(fchdir(cwd), 0);
    ::close(cwd);
    ::close(writer);
    EXPECT_EQ(korvid_test::read_file(theirs), "theirs");
    EXPECT_NE(access(path("outside/made").c_str(), F_OK), 0);
    // A regular file of its own opens by either kind of name.
    korvid_test::write_file(path("db/own"), "own");
    int fd = eio_open(path("db/own").c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0) eio_close(fd);
}

// A second name (a hard link put at a database file's name) is never
// written or truncated through: a writing open is refused before anything
// changes; a read-only open reads it. A file of its own is still truncated.
TEST_F(EngineTest, AWritingOpenRefusesAFileWithASecondName) {
    const std::string theirs = path("theirs");
    korvid_test::write_file(theirs, "theirs");
    ASSERT_EQ(::link(theirs.c_str(), path("hard").c_str()), 0);
    for (int flags : {O_RDWR, O_WRONLY, O_WRONLY | O_TRUNC, O_RDWR | O_CREAT | O_TRUNC, O_RDONLY | O_TRUNC}) {
        SCOPED_TRACE(flags);
        errno = 0;
        int fd = eio_open(path("hard").c_str(), flags, 0600);
        if (fd >= 0) eio_close(fd);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, EMLINK);
    }
    EXPECT_EQ(korvid_test::read_file(theirs), "theirs");
    int fd = eio_open(path("hard").c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0) eio_close(fd);
    korvid_test::write_file(path("own"), "own");
    fd = eio_open(path("own").c_str(), O_WRONLY | O_TRUNC, 0);
    ASSERT_GE(fd, 0);
    eio_close(fd);
    EXPECT_EQ(korvid_test::read_file(path("own")), "");
}

}  // namespace
