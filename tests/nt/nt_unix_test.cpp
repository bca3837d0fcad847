// Unix-style file, directory, time and option calls of the nt library.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "nt/nt.h"
#include "nt_test_util.h"
#include "support/test_support.h"

namespace
{

// Fixture for calls on real files: on top of the sandbox directory dir_ it can build a path of an
// exact length and create the directories that lead to it.
class NtUnixTest : public korvid_test::SandboxTest
{
  protected:
    // A path of exactly `total` characters below the sandbox.
    std::string long_path(size_t total)
    {
        // Adds components of 51 characters, slash included, while more than 51 are still to come;
        // the last component takes the rest. With dir_ of 30 characters and a total of 300, five
        // rounds reach 285, then a slash and 14 f's make 300. No component passes 50 characters,
        // so the file system's own limit on a single name stays out of play. total must be greater
        // than the length of dir_, or the unsigned subtraction wraps.
        std::string p = dir_;
        while (p.size() + 51 < total)
            p += "/" + std::string(50, 'd');
        p += "/" + std::string(total - p.size() - 1, 'f');
        return p;
    }
    void make_parents(const std::string &file)
    {
        // Cuts off the file name, then makes each directory from the top down, because mkdir needs
        // its parent. For /sb/d/e/f with dir_ = /sb it makes /sb/d at the slash and /sb/d/e at the
        // end of the text. Results are ignored, so a directory that already exists does no harm; a
        // file directly in dir_ leaves the loop without a step.
        std::string dir = file.substr(0, file.rfind('/'));
        for (size_t pos = dir_.size() + 1; pos <= dir.size(); ++pos) {
            if (pos == dir.size() || dir[pos] == '/')
                mkdir(dir.substr(0, pos).c_str(), 0700);
        }
    }
};

TEST_F(NtUnixTest, LongPathsWorkUnlessTheSwitchIsOn)
{
    const std::string p = long_path(300);
    ASSERT_EQ(p.size(), 300u);
    make_parents(p);
    // Each child reads the switch afresh: an earlier case of this process
    // may have settled the setting already.
    // Switch absent: long paths enabled.
    EXPECT_EQ(nt_test::run_in_child([&] {
                  nt_forget_long_path_mode();
                  // The file made here stays on disk after the child exits, and the last child
                  // below needs it. The exit code names the failed step: 1 for the open, 2 for the
                  // access check.
                  int fd = unix_nt_open(p.c_str(), O_CREAT | O_WRONLY, 0600);
                  if (fd < 0)
                      return 1;
                  unix_nt_close(fd);
                  return unix_nt_access(p.c_str(), 0) == 0 ? 0 : 2;
              }),
              0);
    // "DisableUnicodeLongPath" = 1: the same path fails with ENAMETOOLONG.
    EXPECT_EQ(nt_test::run_in_child([&] {
                  DWORD one = 1;
                  if (ntregy_set_param(NTREGY_DisableUnicodeLongPath, &one, nullptr) != 0)
                      return 1;
                  // Must follow the write to the store, so that the next path call reads the new
                  // setting and not a remembered one.
                  nt_forget_long_path_mode();
                  errno = 0;
                  if (unix_nt_open(p.c_str(), O_RDONLY, 0) != -1 || errno != ENAMETOOLONG)
                      return 2;
                  struct stat st;
                  errno = 0;
                  if (unix_nt_stati64(p.c_str(), &st) != -1 || errno != ENAMETOOLONG)
                      return 3;
                  // A short path still works.
                  return unix_nt_access(dir_.c_str(), 0) == 0 ? 0 : 4;
              }),
              0);
    // The parameter written by the child outlives it in the store. Removing it has to succeed, as
    // the next child starts by expecting long paths to work.
    ASSERT_EQ(ntregy_del_param(NTREGY_DisableUnicodeLongPath, nullptr), 0);
    // Switched off at run time.
    EXPECT_EQ(nt_test::run_in_child([&] {
                  nt_forget_long_path_mode();
                  if (unix_nt_access(p.c_str(), 0) != 0)
                      return 1;
                  // Nothing is in the store now. The switch is thrown inside a process that has
                  // just used the long path with success, so it must override a mode already
                  // settled.
                  nt_disable_long_path();
                  errno = 0;
                  return unix_nt_access(p.c_str(), 0) == -1 && errno == ENAMETOOLONG ? 0 : 2;
              }),
              0);
    // Beyond 1023 characters nothing works.
    errno = 0;
    // This path was not created, so ENAMETOOLONG instead of ENOENT shows that the length is judged
    // before the file is looked for.
    EXPECT_EQ(unix_nt_access(long_path(1100).c_str(), 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(NtUnixTest, FullPathsAreAbsoluteNormalisedAndSlashed)
{
    // The first case is relative and is resolved against the working directory, hence the move
    // into the sandbox.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    struct Case {
        const char *in;
        std::string out;
    } cases[] = {
        {"a\\b/c", dir_ + "/a/b/c"},
        {"/x/./y/../z", "/x/z"},
        {"\\top\\dir\\", "/top/dir"},
        {"/..", "/"},
        {"\\\\?\\UNC\\srv\\share\\x", "/srv/share/x"},
        {"\\\\?\\/abs/p", "/abs/p"},
    };
    for (const Case &c : cases) {
        char out[1024];
        ASSERT_EQ(nt_get_full_path(c.in, out, sizeof(out)), 0) << c.in;
        EXPECT_EQ(std::string(out), c.out) << c.in;
    }
    char out[16];
    errno = 0;
    EXPECT_EQ(nt_get_full_path("", out, sizeof(out)), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(unix_nt_open("", O_RDONLY, 0), -1); // never the current directory
    char small[4];
    errno = 0;
    // /abcdef needs 8 bytes with its NUL and the buffer has 4: the call must fail instead of
    // returning a shortened path.
    EXPECT_EQ(nt_get_full_path("/abcdef", small, sizeof(small)), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Wide and back again, any byte included.
    wchar_t wide[NT_WIDE_PATH_CHARS];
    // The bytes 0xE9 and 0xE0 do not form valid UTF-8 here, so a conversion that insisted on it
    // could not bring them back. Sizes are passed in bytes, not in wide characters.
    ASSERT_EQ(nt_get_wide_path("/d\xe9j\xe0/x", wide, sizeof(wide)), 0);
    char thin[1024];
    ASSERT_EQ(nt_get_thin_path(wide, thin, sizeof(thin)), 0);
    EXPECT_STREQ(thin, "/d\xe9j\xe0/x");
}

TEST_F(NtUnixTest, LongPathPrefixIsStripped)
{
    struct Case {
        const wchar_t *in, *out;
    } cases[] = {
        {L"\\\\?\\C:\\a\\b", L"C:\\a\\b"},
        {L"\\\\?\\UNC\\srv\\share\\x", L"\\\\srv\\share\\x"},
        {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
        {L"/plain/path", L"/plain/path"},
    };
    for (const Case &c : cases) {
        wchar_t out[64];
        ASSERT_EQ(nt_strip_long_path_prefix(c.in, out, sizeof(out)), 0);
        EXPECT_EQ(std::wstring(out), std::wstring(c.out));
    }
    // The stripped text C:\abc has 6 characters and needs 7 with its terminator; there is room for
    // 3.
    wchar_t tiny[3];
    EXPECT_EQ(nt_strip_long_path_prefix(L"\\\\?\\C:\\abc", tiny, sizeof(tiny)), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(NtUnixTest, SplitRootTable)
{
    // The root comes back with forward slashes and a closing slash, even when the input lacks one
    // as in //host/share, while the rest keeps the caller's separators. A network root needs host
    // and share, so \\host alone is refused; C:relative is refused too, because it names a drive
    // but no root.
    struct Case {
        const char *in;
        int rc;
        const char *root, *rest;
    } cases[] = {
        {"C:\\dir\\file", 0, "C:/", "dir\\file"},
        {"\\\\host\\share\\a\\b", 0, "//host/share/", "a\\b"},
        {"//host/share", 0, "//host/share/", ""},
        {"/usr/lib", 0, "/", "usr/lib"},
        {"\\\\host", -1, "", ""},
        {"\\\\host\\", -1, "", ""},
        {"relative\\x", -1, "", ""},
        {"C:relative", -1, "", ""},
    };
    for (const Case &c : cases) {
        char root[32] = "", rest[32] = "";
        ASSERT_EQ(nt_split_root(c.in, root, sizeof(root), rest, sizeof(rest)), c.rc) << c.in;
        // The outputs are compared on success only, so this table promises nothing about their
        // contents after a failure.
        if (c.rc == 0) {
            EXPECT_STREQ(root, c.root) << c.in;
            EXPECT_STREQ(rest, c.rest) << c.in;
        }
    }
    char root[2], rest[32];
    // C:/ with its NUL needs 4 bytes and root has 2, so the split must fail although rest would
    // fit.
    EXPECT_EQ(nt_split_root("C:\\x", root, sizeof(root), rest, sizeof(rest)), -1);
}

TEST_F(NtUnixTest, FopenWriteTruncatesAndCreatesOwnerOnly)
{
    const std::string f = path("w.txt");
    korvid_test::write_file(f, "old contents that must go");
    ASSERT_EQ(chmod(f.c_str(), 0644), 0);
    FILE *s = unix_nt_fopen(f.c_str(), "w");
    ASSERT_NE(s, nullptr);
    // The flag must be set although the mode string does not ask for it, so the descriptor does
    // not pass into programs started by exec.
    EXPECT_EQ(fcntl(fileno(s), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    fputs("new", s);
    // fputs leaves the text in the stream's buffer; the file can be read back reliably only after
    // the close has flushed it.
    EXPECT_EQ(unix_nt_fclose(s), 0);
    EXPECT_EQ(korvid_test::read_file(f), "new");

    const std::string g = path("fresh.txt");
    // With the mask at 0 nothing narrows the mode from outside, so 0600 has to come from the call
    // itself; plain fopen would leave 0666. The mask belongs to the whole process and is put back
    // before any check can end the test.
    mode_t old = umask(0);
    s = unix_nt_fopen(g.c_str(), "wb+");
    umask(old);
    ASSERT_NE(s, nullptr);
    unix_nt_fclose(s);
    struct stat st;
    ASSERT_EQ(stat(g.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    errno = 0;
    EXPECT_EQ(unix_nt_fopen(path("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(unix_nt_fopen(f.c_str(), "rrrrrrrrrr"), nullptr); // mode longer than 9
    EXPECT_EQ(errno, EINVAL);
    // Append must keep the three characters written above and add behind them, which gives
    // new+more.
    s = unix_nt_fopen(f.c_str(), "a");
    ASSERT_NE(s, nullptr);
    fputs("+more", s);
    unix_nt_fclose(s);
    EXPECT_EQ(korvid_test::read_file(f), "new+more");
}

TEST_F(NtUnixTest, OpenSetsCloseOnExecAndReportsErrno)
{
    int fd = unix_nt_open(path("f").c_str(), O_CREAT | O_RDWR | O_BINARY, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat st;
    // The result is an ordinary descriptor, so plain write and fcntl work on it.
    EXPECT_EQ(write(fd, "12345", 5), 5);
    ASSERT_EQ(unix_nt_fstati64(fd, &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(unix_nt_close(fd), 0);
    // Works by path on the closed file: the size drops from 5 to 0 and the file itself stays.
    EXPECT_EQ(unix_nt_truncate_to_zero(path("f").c_str()), 0);
    ASSERT_EQ(unix_nt_stati64(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(unix_nt_truncate_to_zero(path("none").c_str()), -1); // never creates
    errno = 0;
    // Would succeed if the failed truncation above had created the file after all.
    EXPECT_EQ(unix_nt_open(path("none").c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(unix_nt_access(path("none").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(NtUnixTest, RenameReplacesAndKeepsReadOnly)
{
    korvid_test::write_file(path("src"), "source");
    korvid_test::write_file(path("dst"), "target");
    // The read-only mark on the source must not block the rename, and it travels with the file:
    // afterwards dst has the source's text and is read-only.
    ASSERT_EQ(nt_set_file_readonly(path("src").c_str()), 1);
    EXPECT_EQ(unix_nt_rename(path("src").c_str(), path("dst").c_str()), 0);
    EXPECT_EQ(korvid_test::read_file(path("dst")), "source");
    EXPECT_EQ(nt_get_file_readonly(path("dst").c_str()), 1);
    errno = 0;
    // The first rename moved src away, so the second finds no source.
    EXPECT_EQ(unix_nt_rename(path("src").c_str(), path("x").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(NtUnixTest, UnlinkRemovesReadOnlyFilesAndMapsErrors)
{
    korvid_test::write_file(path("ro"), "x");
    // Windows refuses to delete a read-only file, while POSIX unlink looks at the directory's
    // permissions; this call follows POSIX.
    ASSERT_EQ(nt_set_file_readonly(path("ro").c_str()), 1);
    EXPECT_EQ(unix_nt_unlink(path("ro").c_str()), 0);
    errno = 0;
    EXPECT_EQ(unix_nt_unlink(path("ro").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(unix_nt_mkdir(path("d").c_str(), 0700), 0);
    errno = 0;
    // Linux's own unlink reports EISDIR for a directory. Callers of this one get EACCES, and the
    // directory survives for the mkdir and rmdir checks that follow.
    EXPECT_EQ(unix_nt_unlink(path("d").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(unix_nt_mkdir(path("d").c_str(), 0700), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(unix_nt_rmdir(path("d").c_str()), 0);
}

// Setters and getter report in different ways. Setting or unsetting gives nonzero on success and 0
// on failure, while the getter gives 1 for read-only and 0 for writable. A missing file also reads
// as 1, so that answer does not prove that the file exists.
TEST_F(NtUnixTest, ReadOnlyAttributeHelpers)
{
    const std::string f = path("a");
    korvid_test::write_file(f, "x");
    EXPECT_EQ(nt_get_file_readonly(f.c_str()), 0);
    EXPECT_EQ(nt_unset_file_readonly(f.c_str()), 1); // not set: 1
    EXPECT_NE(nt_set_file_readonly(f.c_str()), 0);
    EXPECT_EQ(nt_get_file_readonly(f.c_str()), 1);
    EXPECT_NE(nt_unset_file_readonly(f.c_str()), 0);
    EXPECT_EQ(nt_get_file_readonly(f.c_str()), 0);
    EXPECT_NE(nt_set_file_archive(f.c_str()), 0);
    EXPECT_EQ(nt_set_file_readonly(path("missing").c_str()), 0);
    EXPECT_EQ(nt_get_file_readonly(path("missing").c_str()), 1);
}

TEST_F(NtUnixTest, UtimeKeepsSixtyFourBitTimes)
{
    const std::string f = path("t");
    korvid_test::write_file(f, "x");
    struct utimbuf times;
    times.actime = static_cast<time_t>(5000000000LL); // after 2106
    // 4294967296 is 2 to the power 32. Cut to 32 bits this time would come back as 17, so any
    // narrowing on the way shows.
    times.modtime = static_cast<time_t>(4294967296LL + 17);
    ASSERT_EQ(unix_nt_utime(f.c_str(), &times), 0);
    struct stat st;
    ASSERT_EQ(unix_nt_stati64(f.c_str(), &st), 0);
    EXPECT_EQ(static_cast<long long>(st.st_atime), 5000000000LL);
    EXPECT_EQ(static_cast<long long>(st.st_mtime), 4294967296LL + 17);

    // Element 0 is the access time, element 1 the modification time. 999999 microseconds must
    // arrive as 999999000 nanoseconds, which a route through whole seconds would lose.
    struct timeval tv[2] = {{1000, 250000}, {2000, 999999}};
    ASSERT_EQ(unix_nt_utimes(f.c_str(), tv), 0);
    ASSERT_EQ(unix_nt_stati64(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 999999000);
    // Microseconds run from 0 to 999999; 1000000 is the first value out of range.
    struct timeval bad[2] = {{1, 1000000}, {1, 0}};
    EXPECT_EQ(unix_nt_utimes(f.c_str(), bad), -1);
    EXPECT_EQ(errno, EINVAL);

    // Taken before the stamp, so the file's time must not be earlier. Equal is allowed, as both
    // sides count whole seconds.
    const int64_t before = unix_nt_time(nullptr);
    ASSERT_EQ(unix_nt_utime(f.c_str(), nullptr), 0); // now
    ASSERT_EQ(unix_nt_stati64(f.c_str(), &st), 0);
    EXPECT_GE(static_cast<int64_t>(st.st_mtime), before);
    int64_t out = 0;
    // The time comes back twice, as the result and through the pointer, and both are checked.
    EXPECT_GE(unix_nt_time(&out), before);
    EXPECT_GE(out, before);
}

TEST_F(NtUnixTest, ReaddirReturnsEveryEntryInBothForms)
{
    const std::string d = path("list");
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    // The two dot entries belong to the listing, so with entry0 to entry6 the set ends up with 9
    // names.
    std::set<std::string> expected = {".", ".."};
    for (int i = 0; i < 7; ++i) {
        std::string name = "entry" + std::to_string(i);
        korvid_test::write_file(d + "/" + name, "x");
        expected.insert(name);
    }
    // Plain form, on a path with a trailing backslash.
    UNIX_NT_DIR *listing = unix_nt_opendir((d + "\\").c_str());
    ASSERT_NE(listing, nullptr);
    // A set makes the comparison independent of the order in which the directory returns its
    // entries.
    std::set<std::string> got;
    while (struct unix_nt_dirent *e = unix_nt_readdir(listing)) {
        EXPECT_EQ(e->d_namlen, strlen(e->d_name));
        // The record length follows from the name alone: entry0 has 6 characters, which gives 11.
        EXPECT_EQ(e->d_reclen, e->d_namlen + 5);
        got.insert(e->d_name);
    }
    EXPECT_EQ(unix_nt_closedir(listing), 0);
    EXPECT_EQ(got, expected);
    // Reentrant form: the first entry is not skipped.
    listing = unix_nt_opendir(d.c_str());
    ASSERT_NE(listing, nullptr);
    got.clear();
    struct unix_nt_dirent entry;
    struct unix_nt_dirent *result = nullptr;
    int rc;
    // rc tells of errors and result of the end, so a finished listing is rc 0 with a null result.
    // Until then result points at the caller's own entry.
    while ((rc = unix_nt_readdir_r(listing, &entry, &result)) == 0 && result) {
        EXPECT_EQ(result, &entry);
        got.insert(entry.d_name);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(result, nullptr);
    unix_nt_closedir(listing);
    EXPECT_EQ(got, expected);

    errno = 0;
    EXPECT_EQ(unix_nt_opendir(path("missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(unix_nt_opendir(std::string(1020, 'a').c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(NtUnixTest, GettimeofdayStrictlyIncreasesAndGivesTheZone)
{
    struct timeval a, b;
    struct timezone z;
    ASSERT_EQ(unix_nt_gettimeofday(&a, &z), 0);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(unix_nt_gettimeofday(&b, nullptr), 0);
        long long ua = static_cast<long long>(a.tv_sec) * 1000000 + a.tv_usec;
        long long ub = static_cast<long long>(b.tv_sec) * 1000000 + b.tv_usec;
        // Back-to-back calls easily fall within one microsecond, where an ordinary clock may
        // repeat itself. Equal times fail here as well as backward steps.
        ASSERT_GT(ub, ua);
        ASSERT_LT(b.tv_usec, 1000000);
        a = b;
    }
    EXPECT_TRUE(z.tz_dsttime == 0 || z.tz_dsttime == 1);
}

TEST_F(NtUnixTest, GetoptTable)
{
    // A -- is consumed and ends the options, leaving the index at 2; a lone - or a plain word ends
    // them unconsumed, leaving it at 1. In the first row b takes the next word as its argument and
    // the unknown c gives a question mark. A colon marks arguments in the option string, so -: is
    // not an option even though the string contains one.
    struct Case {
        std::vector<const char *> words;
        const char *options;
        std::string expected; // returned characters, '=' then optarg when one
        int optind_after;
    } cases[] = {
        {{"prog", "-a", "-b", "x", "-c"}, "ab:", "a b=x ?", 5},
        {{"prog", "-ab", "file"}, "ab", "a b", 2},
        {{"prog", "-bvalue", "rest"}, "b:", "b=value", 2},
        {{"prog", "--", "-a"}, "a", "", 2},
        {{"prog", "-", "-a"}, "a", "", 1},
        {{"prog", "plain", "-a"}, "a", "", 1},
        {{"prog", "-b"}, "b:", "?", 2},
        {{"prog", "-:"}, "a:", "?", 2},
    };
    for (const Case &c : cases) {
        // The scan position is a global, so it goes back to the first word after the program name
        // for each row. A zero unix_nt_opterr keeps the error rows from printing.
        unix_nt_optind = 1;
        unix_nt_opterr = 0;
        std::vector<char *> argv;
        for (const char *w : c.words)
            argv.push_back(const_cast<char *>(w));
        argv.push_back(nullptr);
        std::string got;
        int ch;
        while ((ch = unix_nt_getopt(static_cast<int>(c.words.size()), argv.data(), c.options)) !=
               -1) {
            if (!got.empty())
                got += ' ';
            got += static_cast<char>(ch);
            // For an option without an argument unix_nt_optarg has to be null; text left from an
            // earlier option would be added here and fail the row.
            if (ch != '?' && unix_nt_optarg)
                got += std::string("=") + unix_nt_optarg;
        }
        EXPECT_EQ(got, c.expected) << c.words[1];
        EXPECT_EQ(unix_nt_optind, c.optind_after) << c.words[1];
    }
    // Turns messages on again for tests that run later in this process.
    unix_nt_opterr = 1;
}

TEST_F(NtUnixTest, GetoptMessagesNameTheProgram)
{
    unix_nt_optind = 1;
    unix_nt_opterr = 1;
    // -c is not in the option string, and -b needs an argument but is the last word, so the two
    // calls give the two kinds of message. The directory part of the program path is left out of
    // both.
    const char *words[] = {"/usr/bin/tool", "-c", "-b", nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(unix_nt_getopt(3, const_cast<char **>(words), "ab:"), '?');
    EXPECT_EQ(unix_nt_optopt, 'c');
    EXPECT_EQ(unix_nt_getopt(3, const_cast<char **>(words), "ab:"), '?');
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "tool: illegal option -- c\ntool: option requires an argument -- b\n");
}

TEST_F(NtUnixTest, SystemQueries)
{
    EXPECT_EQ(unix_nt_sysconf(2), 1000);
    EXPECT_EQ(unix_nt_sysconf(4), 0x7fffffffL);
    // This argument yields 0, where POSIX sysconf answers -1 for a name it does not know.
    EXPECT_EQ(unix_nt_sysconf(99), 0);
    EXPECT_EQ(unix_nt_pathconf("/", 3), 255);
    EXPECT_EQ(unix_nt_pathconf("/", 1), 0);
    struct tms t;
    EXPECT_NE(unix_nt_times(&t), static_cast<clock_t>(-1));
    // Differs from POSIX times, where tms_cutime covers children that were waited for: here it
    // must equal the process's own user time.
    EXPECT_EQ(t.tms_cutime, t.tms_utime);
    struct utsname u;
    ASSERT_EQ(unix_nt_uname(&u), 0);
    EXPECT_NE(u.sysname[0], '\0');
    // Starts below the valid results, so 0 or more shows that the call filled it in.
    int kind = -1;
    EXPECT_EQ(nt_get_fs_type(dir_.c_str(), &kind), 0);
    EXPECT_GE(kind, 0);
    EXPECT_EQ(nt_get_drive_type(dir_.c_str(), &kind), 0);
    EXPECT_GE(kind, 1);
}

TEST_F(NtUnixTest, GetpassReadsTheWholeLineWithoutEcho)
{
    // A pseudo terminal stands in for the user: the parent types on the master side while the
    // child reads from the slave side. O_NOCTTY keeps it from becoming the parent's own terminal,
    // and grantpt and unlockpt must come before the slave can be opened.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(master);
        // A new session has no terminal yet, and on Linux its leader gets one by opening the
        // slave. Without this step the child would keep the terminal of the test run.
        setsid();
        int fd = open(slave.c_str(), O_RDWR); // becomes the controlling terminal
        if (fd < 0)
            _exit(10);
        char *line = unix_nt_getpass("");
        // Longer than 8 characters, with one character rubbed out.
        _exit(line && strcmp(line, "correct-horse-battery") == 0 ? 0 : 11);
    }
    // Type once the child has switched echo off (the master sees the
    // terminal's settings); its switch would drop what was typed before.
    for (int i = 0; i < 500; ++i) {
        struct termios t;
        if (tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO))
            break;
        // At most 500 waits of 10 ms, about 5 seconds. After that the typing goes ahead anyway and
        // the checks at the end decide.
        usleep(10 * 1000);
    }
    usleep(20 * 1000);
    // 0x7f is DEL, the usual erase character of a Linux terminal, so it takes back the X and
    // leaves the 21 characters the child compares. The newline completes the line; the literal's
    // NUL is not sent.
    const char typed[] = "correct-horse-batteryX\x7f\n";
    ASSERT_EQ(write(master, typed, sizeof(typed) - 1), static_cast<ssize_t>(sizeof(typed) - 1));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Nothing typed came back as echo.
    char echo[256];
    // Without this flag a read with nothing to fetch could hang. A failed or empty read leaves
    // shown empty, which passes.
    fcntl(master, F_SETFL, O_NONBLOCK);
    ssize_t n = read(master, echo, sizeof(echo));
    std::string shown = n > 0 ? std::string(echo, static_cast<size_t>(n)) : "";
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Looks for the typed word and not for an empty result, because a line break may still be
    // shown after the entry.
    EXPECT_EQ(shown.find("correct"), std::string::npos) << shown;
}

} // namespace
