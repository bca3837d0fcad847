// Pages read past the end of a file: zeros without a system call; the file
// grows by the page's own write, or before anyone can see its length.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dbengine/eng_aux.h"
#include "dbengine/eng_open.h"
#include "dbtest_core.h"

namespace {

class GrowthTest : public dbtest::EngineTest {
protected:
    // grow.dat (S = 10, P = 512, the system record) and plain.dat (S = 10,
    // P = 512, one page: the header).
    void open_files() {
        dict_builder b(512);
        int dat = b.data_file("grow.dat", 10);
        plain_ = b.data_file("plain.dat", 10);
        b.system_record(dat);
        b.field(b.record(plain_), 'i', 4);
        dbtest::write_dictionary(b, db_dir(), "grow");
        ASSERT_EQ(dbtest::core_open(&task_, {"grow"}), S_OKAY);
        ASSERT_EQ(d_init(&task_, CURR_DB), S_OKAY);
        ASSERT_EQ(size(), 512);
    }
    int64_t size() {
        struct stat st;
        return ::stat((db_dir() + "/plain.dat").c_str(), &st) == 0 ? st.st_size : -1;
    }
    // The database's files in dir from here (before open_files).
    void use_dir(const std::string &dir) {
        db_dir_ = dir;
        ASSERT_EQ(d_dbwdir((dir + "/").c_str(), &task_), S_OKAY);
    }
    // Reads (and with `change`, changes) page pg of plain.dat.
    void page(int32_t pg, bool change) {
        char *p = nullptr;
        ASSERT_EQ(dio_page_get(plain_, pg, &p, false), S_OKAY);
        ASSERT_EQ(std::string(p + 4, 508), std::string(508, '\0')) << pg;
        if (!change) return;
        put_le32(p + 8, static_cast<uint32_t>(pg));
        ASSERT_EQ(dio_page_touch(plain_, pg), S_OKAY);
    }
    int plain_ = 0;
    std::string db_dir() const { return db_dir_.empty() ? dir_ : db_dir_; }
    std::string db_dir_;
};

TEST_F(GrowthTest, ThePageReadsAsZerosAndTheFileGrowsBeforeItsLengthCanBeSeen) {
    open_files();
    file_stat st{};
    struct Look {
        const char *what;
        std::function<int()> run;
    };
    const Look looks[] = {
        {"flush", [] { return dio_flush(); }},
        {"sync", [this] { return d_syncfiles(&task_); }},
        {"file statistics", [this, &st] { return d_filestat("plain.dat", &st, &task_, CURR_DB); }},
        {"close", [] { return dio_close_all(); }},
    };
    int32_t pg = 1;
    for (const Look &l : looks) {
        pg += 3;
        int64_t before = size();
        eio_fault_reset();
        page(pg, false);
        // Neither a read nor a write: the page lies past the end the task knows.
        EXPECT_EQ(eio_op_count(EIO_OP_READ), 0) << l.what;
        EXPECT_EQ(eio_op_count(EIO_OP_WRITE), 0) << l.what;
        EXPECT_EQ(size(), before) << l.what;
        ASSERT_EQ(l.run(), S_OKAY) << l.what;
        EXPECT_EQ(size(), (pg + 1) * 512) << l.what;
        EXPECT_EQ(eio_op_count(EIO_OP_WRITE), 1) << l.what;  // the growth alone
    }
    EXPECT_EQ(st.capacity, 10 * 10);  // pages 1 to 10: the statistics counted the grown ones
    // Once grown, the pages are read from the file: still zeros (the header,
    // dropped with the pages, is read again first).
    dio_drop_task();
    eio_fault_reset();
    page(4, false);
    EXPECT_EQ(eio_op_count(EIO_OP_READ), 2);
}

TEST_F(GrowthTest, AnAbortedTransactionLeavesTheFileGrownAsAtTheRead) {
    open_files();
    dbtest::core_close(&task_);
    ASSERT_EQ(d_open("grow", "o", &task_), S_OKAY);
    ASSERT_EQ(d_trbegin("t", &task_), S_OKAY);
    page(5, true);
    EXPECT_EQ(size(), 512);
    ASSERT_EQ(d_trabort(&task_), S_OKAY);
    EXPECT_EQ(size(), 6 * 512);
    page(5, false);  // the change is gone
    EXPECT_EQ(d_close(&task_), S_OKAY);
}

TEST_F(GrowthTest, WrittenPagesCoverTheGrowthOfThoseReadBeforeThem) {
    open_files();
    page(3, true);
    page(4, false);
    page(5, true);
    eio_fault_reset();
    ASSERT_EQ(dio_flush(), S_OKAY);
    EXPECT_EQ(eio_op_count(EIO_OP_WRITE), 2);  // pages 3 and 5, nothing for page 4
    EXPECT_EQ(size(), 6 * 512);
    dio_drop_task();
    for (int32_t pg : {3, 5}) {
        char *p = nullptr;
        ASSERT_EQ(dio_page_get(plain_, pg, &p, false), S_OKAY);
        EXPECT_EQ(get_le32(p + 8), pg);
    }
    page(4, false);
    page(2, false);
}

TEST_F(GrowthTest, AFailedGrowthIsReportedAndStaysDue) {
    struct Fault {
        eio_fault kind;
        int status;
    };
    open_files();
    int32_t pg = 2;
    for (const Fault &f : {Fault{EIO_FAULT_FAIL, S_BADWRITE}, Fault{EIO_FAULT_SHORT, S_NOSPACE},
                           Fault{EIO_FAULT_PARTIAL, S_BADWRITE}}) {
        pg += 2;
        page(pg, false);
        eio_fault_reset();
        eio_fault_set(EIO_OP_WRITE, 1, f.kind, EIO, false);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(dio_flush(), f.status) << f.kind;
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_LT(size(), (pg + 1) * 512) << f.kind;
        eio_fault_reset();
        ASSERT_EQ(dio_flush(), S_OKAY) << f.kind;
        EXPECT_EQ(size(), (pg + 1) * 512) << f.kind;
    }
}

// The files on a small tmpfs with no room left, where a page's bytes need
// memory when first touched: growth that finds no room is a status, and no
// page is read through the mapping from bytes without storage (a signal),
// neither bytes the engine grew nor a hole an earlier run left in a file.
TEST_F(GrowthTest, OnAFullDiskGrowthIsAStatusAndNoPageReadFaults) {
    korvid_test::ScopedTmpfs disk(path("disk"), 1 << 20);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    use_dir(disk.path());
    open_files();
    ASSERT_EQ(dio_close_all(), S_OKAY);
    // An earlier run's file of 16 pages, of which only the header was
    // written: the rest is a hole.
    ASSERT_EQ(::truncate((disk.path() + "/plain.dat").c_str(), 16 * 512), 0);
    ASSERT_TRUE(disk.fill_to(0));
    page(10, false);  // the first miss maps the file
    page(14, false);
    // Growth (page 30 lies in a memory page of its own) finds no room.
    page(30, false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dio_flush(), S_NOSPACE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("plain.dat"), std::string::npos);
    EXPECT_EQ(size(), 16 * 512);
    // Pages between the hole and the growth read as zeros, from the file
    // or from nowhere, after the cache let them go.
    dio_drop_task();
    for (int32_t pg : {10, 20, 26, 30}) page(pg, false);
    // A change to a page in the hole needs room too.
    page(12, true);
    testing::internal::CaptureStderr();
    EXPECT_NE(dio_flush(), S_OKAY);
    testing::internal::GetCapturedStderr();
    // With room again the same flush completes and the pages last.
    disk.free_space();
    ASSERT_EQ(dio_flush(), S_OKAY);
    EXPECT_EQ(size(), 31 * 512);
    dio_drop_task();
    char *p = nullptr;
    ASSERT_EQ(dio_page_get(plain_, 12, &p, false), S_OKAY);
    EXPECT_EQ(get_le32(p + 8), 12u);
    for (int32_t pg : {14, 26, 30}) page(pg, false);
    dbtest::core_close(&task_);
}

TEST_F(GrowthTest, FilesClosedAfterEachAccessGrowAtTheRead) {
    open_files();
    eng_task->options |= OPT_CLOSEFILES;
    eio_fault_reset();
    page(3, false);
    EXPECT_EQ(size(), 4 * 512);
    EXPECT_EQ(eio_op_count(EIO_OP_WRITE), 1);
    eng_task->options &= ~OPT_CLOSEFILES;
}

}  // namespace
