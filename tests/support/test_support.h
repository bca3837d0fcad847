// Helpers shared by the tests: a private temporary directory per test with
// its own HOME, registry directory, object-name root and event log, so tests
// can run in parallel and never touch the user's or the machine's state.
#ifndef KORVID_TEST_SUPPORT_H
#define KORVID_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <string>

namespace korvid_test {

// Creates a fresh directory under $TMPDIR (or /tmp); removed by remove_tree().
std::string make_temp_dir(const char *tag);
// Removes a directory tree without following symbolic links.
void remove_tree(const std::string &path);
// Writes a whole file; fails the current test on error.
void write_file(const std::string &path, const std::string &bytes);
// Reads a whole file; returns an empty string when it cannot be read.
std::string read_file(const std::string &path);
// Directory of the build tree's programs (bin/), from KORVID_BUILD_DIR.
std::string build_dir();
std::string source_dir();
// Occurrences of needle in text (overlapping ones too).
int count_of(const std::string &text, const std::string &needle);

// A small tmpfs mounted on a fresh directory, for tests of a full disk.
// Mounting needs root (or a mount namespace the test made itself); when it
// is refused, ok() is false and why() says why, so the test can skip with
// that message. fill_to() writes a filler file until only about `left`
// bytes remain free; free_space() removes it again. Each mount is noted
// with its process, so that the first ScopedTmpfs of a later process
// removes the mounts of a test that crashed holding them. type "ramfs"
// mounts a file system that keeps no user extended attributes (and no
// size limit) instead.
class ScopedTmpfs {
public:
    ScopedTmpfs(const std::string &dir, unsigned long size_bytes, const char *type = "tmpfs");
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs &) = delete;
    ScopedTmpfs &operator=(const ScopedTmpfs &) = delete;
    bool ok() const { return mounted_; }
    const std::string &why() const { return why_; }
    const std::string &path() const { return dir_; }
    // Bytes still free on the mount (statvfs), or -1 when it cannot be read.
    long long free_bytes() const;
    bool fill_to(unsigned long left);
    void free_space();
    // Unmounts (and removes) the mounts noted by processes that have ended;
    // the number removed.
    static int remove_stale();

private:
    std::string dir_;
    std::string note_;
    std::string why_;
    bool mounted_ = false;
};

// A test fixture with a private sandbox: HOME, KORVID_REGISTRY_DIR,
// KORVID_OBJECT_ROOT, KORVID_EVENT_LOG and XDG_RUNTIME_DIR (so the pipes'
// socket directory) all point into it.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }
    std::string dir_;
    std::string object_root_;
    bool owned_ = true;
};

} // namespace korvid_test

#endif
