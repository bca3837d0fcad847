// Stores through a file's writable mapping: taken only where they cannot
// fail for want of space, counted and faulted like writes, and seen by
// reads of the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "dbengine/eng_io.h"
#include "support/test_support.h"

namespace {

class MapWriteTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        eio_fault_reset();
        fd_ = eio_open(path("f").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd_, 0);
        std::string zeros(8192, '\0');
        ASSERT_EQ(eio_write_at(fd_, 0, zeros.data(), zeros.size()), 8192);
        ASSERT_EQ(eio_map_file(fd_, &m_), 0);
    }
    void TearDown() override {
        eio_fault_reset();
        eio_unmap(&m_);
        if (fd_ >= 0) eio_close(fd_);
        SandboxTest::TearDown();
    }
    std::string read_back(int64_t off, size_t len) {
        std::string s(len, '?');
        EXPECT_EQ(::pread(fd_, &s[0], len, off), static_cast<ssize_t>(len));
        return s;
    }
    int fd_ = -1;
    eio_map m_;
};

TEST_F(MapWriteTest, StoresOnlyIntoWhatTheFileHoldsWithoutAHole) {
    std::string bytes(1024, 'a');
    long writes = eio_op_count(EIO_OP_WRITE);
    ASSERT_EQ(eio_write_mapped(fd_, &m_, 2048, bytes.data(), bytes.size()), 1024);
    EXPECT_EQ(eio_op_count(EIO_OP_WRITE), writes + 1);
    EXPECT_EQ(read_back(2048, 1024), bytes);
    EXPECT_EQ(read_back(1024, 1024), std::string(1024, '\0'));

    // Past the end, and into bytes a growth adds (a hole), it declines.
    EXPECT_EQ(eio_write_mapped(fd_, &m_, 8192, bytes.data(), bytes.size()), -2);
    eio_grow_later(fd_, 16384);
    ASSERT_EQ(eio_grow_now(fd_), 0);
    EXPECT_EQ(eio_write_mapped(fd_, &m_, 12288, bytes.data(), bytes.size()), -2);
    // Written once, the bytes after the whole part join it.
    ASSERT_EQ(eio_write_at(fd_, 8192, bytes.data(), bytes.size()), 1024);
    EXPECT_EQ(eio_write_mapped(fd_, &m_, 8192, "b", 1), 1);
    EXPECT_EQ(read_back(8192, 2), "ba");
    // Cut, the file no longer holds what it did.
    eio_unmap(&m_);
    ASSERT_EQ(eio_truncate(fd_, 4096), 0);
    ASSERT_EQ(eio_map_file(fd_, &m_), 0);
    EXPECT_EQ(eio_write_mapped(fd_, &m_, 4096, "c", 1), -2);
    EXPECT_EQ(eio_write_mapped(fd_, &m_, 4095, "c", 1), 1);
    EXPECT_EQ(eio_write_mapped(fd_, nullptr, 0, "c", 1), -2);
}

TEST_F(MapWriteTest, FailuresAreThePlainWritesAndKillPointsStillFire) {
    // A planned failure: declined, nothing counted, so the plain write makes it.
    eio_fault_reset();
    eio_fault_set(EIO_OP_WRITE, 1, EIO_FAULT_FAIL, ENOSPC, false);
    long writes = eio_op_count(EIO_OP_WRITE);
    EXPECT_EQ(eio_write_mapped(fd_, &m_, 0, "x", 1), -2);
    EXPECT_EQ(eio_op_count(EIO_OP_WRITE), writes);
    EXPECT_EQ(eio_write_at(fd_, 0, "x", 1), -1);
    eio_fault_reset();
    // A kill point at the second write ends the process before its store.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        eio_fault_reset();
        eio_fault_set(EIO_OP_WRITE, 2, EIO_FAULT_EXIT, 7, false);
        if (eio_write_mapped(fd_, &m_, 0, "1", 1) != 1) _exit(1);
        eio_write_mapped(fd_, &m_, 1, "2", 1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(read_back(0, 2), std::string("1\0", 2));
    // A descriptor open for reading only has no writable view.
    int ro = eio_open(path("f").c_str(), O_RDONLY, 0);
    ASSERT_GE(ro, 0);
    eio_map rm;
    ASSERT_EQ(eio_map_file(ro, &rm), 0);
    EXPECT_EQ(eio_write_mapped(ro, &rm, 0, "y", 1), -2);
    eio_unmap(&rm);
    eio_close(ro);
}

}  // namespace
