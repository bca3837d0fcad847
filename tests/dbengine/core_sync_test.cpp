// Files synced side by side (one thread each): also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>

#include "dbtest_core.h"

namespace {

using dbtest::EngineTest;

// Files synced side by side: each is one sync for the fault plan, in order,
// and a failure is reported for its own file.
TEST_F(EngineTest, SyncOfSeveralFilesReportsEachFile) {
    int fds[3];
    for (int i = 0; i < 3; ++i) {
        fds[i] = eio_open(path("s" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fds[i], 0);
        ASSERT_EQ(eio_write_at(fds[i], 0, "x", 1), 1);
    }
    int errs[3] = {-1, -1, -1};
    eio_fault_reset();
    EXPECT_EQ(eio_sync_many(fds, 3, errs), 0);
    EXPECT_EQ(errs[0] | errs[1] | errs[2], 0);
    eio_fault_set(EIO_OP_SYNC, 5, EIO_FAULT_FAIL, EIO, false);  // the second of the next three
    EXPECT_EQ(eio_sync_many(fds, 3, errs), -1);
    EXPECT_EQ(errs[0], 0);
    EXPECT_EQ(errs[1], EIO);
    EXPECT_EQ(errs[2], 0);
    EXPECT_EQ(eio_op_count(EIO_OP_SYNC), 6);
    eio_fault_reset();
    for (int fd : fds) eio_close(fd);
}

}  // namespace
