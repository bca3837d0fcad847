// File utilities, checksum and temporary files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ks/fileutl.h"
#include "ks/stg.h"
#include "support/test_support.h"

namespace
{

using korvid_test::read_file;
using korvid_test::write_file;

// Each test runs with the sandbox as its current directory, so "f" and path("f") name the same
// file.
class FilesTest : public korvid_test::SandboxTest
{
  protected:
    void SetUp() override
    {
        // The base has to run first, because dir_ is used two lines below.
        SandboxTest::SetUp();
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override
    {
        // The current directory belongs to the whole process, so it is restored before the base
        // class finishes and later tests start where this one did.
        ASSERT_EQ(chdir(old_cwd_), 0);
        SandboxTest::TearDown();
    }
    static bool is_dir(const std::string &p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // Uses lstat, so a symbolic link counts even when its target is missing; is_dir follows links
    // instead.
    static bool exists(const std::string &p)
    {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    }
    char old_cwd_[4096];
    // the directory vectors of a test live in this area
    struct Area {
        // Tied to the fixture's lifetime: the destructor releases the area and with it the
        // vectors, so tests do not free them one by one. The conversion operator lets area_ be
        // passed directly as the area argument.
        stg_area_t a = stg_create_area(4096);
        ~Area()
        {
            stg_delete_area(&a);
        }
        operator stg_area_t() const
        {
            return a;
        }
    } area_;
};

// ---- checksum ----------------------------------------------------------

struct CrcCase {
    // A string with its own length, because some cases contain zero bytes that would end a C
    // string.
    std::string bytes;
    uint32_t crc;
    uint32_t counter;
};

TEST(FilesCrc, CheckValuesWholeAndInSteps)
{
    const CrcCase cases[] = {
        {"", 0u, 0},
        {"abc", 0xB37F2436u, 0},
        {"123456789", 0xFC9E4DC1u, 0},
        {std::string("\x00", 1), 0x7FFFFFFFu, 1},
        {std::string("\x00\x7f", 2), 0x88F8CF96u, 2},
    };
    for (const auto &c : cases) {
        // A nonzero start shows that the result does not build on the old value: the empty buffer
        // must still give 0.
        uint32_t whole = 1;
        fileutl_crc_buffer(c.bytes.data(), c.bytes.size(), &whole);
        EXPECT_EQ(whole, c.crc) << c.bytes.size() << " bytes";

        // The caller holds the whole state between steps. Both values start at 0 and must be
        // passed on unchanged from one call to the next.
        uint32_t counter = 0, crc = 0;
        for (char b : c.bytes)
            fileutl_crc_buffer_step(&b, 1, &counter, &crc);
        EXPECT_EQ(crc, c.crc);
        EXPECT_EQ(counter, c.counter);
    }
}

TEST(FilesCrc, StepsAgreeWithWholeAcrossTheCounterWrap)
{
    // 700 zero bytes draw the counter past 255 twice; uneven pieces.
    std::string data(700, '\0');
    for (size_t i = 0; i < data.size(); i += 7)
        data[i] = (char)(i * 31);
    uint32_t whole;
    fileutl_crc_buffer(data.data(), data.size(), &whole);
    uint32_t counter = 0, crc = 0;
    // The pieces add up to 700. They include an empty one, which must leave the state alone, and
    // sizes on either side of the counter's wrap at 256.
    size_t pieces[] = {1, 0, 13, 255, 256, 175};
    size_t off = 0;
    for (size_t n : pieces) {
        fileutl_crc_buffer_step(data.data() + off, n, &counter, &crc);
        off += n;
    }
    ASSERT_EQ(off, data.size());
    EXPECT_EQ(crc, whole);
}

// The checksum exactly as defined, one byte at a time, to hold the library's
// faster block steps against.
uint32_t reference_crc(const std::string &bytes)
{
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    // The loop above leaves 0 in this entry, and with it leading zero bytes would not change the
    // checksum at all.
    table[0] = 0x7FFFFFFFu;
    uint32_t crc = 0, counter = 0;
    // The bytes have to be unsigned: a negative char would be sign-extended and push the index out
    // of the table.
    for (unsigned char b : bytes) {
        uint32_t index = (crc >> 24) ^ b;
        // A zero index is replaced by a running counter, so runs of zeros still change the result.
        // For the bytes 00 7F the first index is 0 and takes entry 0, giving 7FFFFFFF. The second
        // is 7F ^ 7F = 0 again and takes entry 1, 77073096, so the result is FFFFFF00 ^ 77073096 =
        // 88F8CF96 with the counter at 2.
        if (index == 0) {
            index = counter;
            counter = (counter + 1) % 256;
        }
        crc = (crc << 8) ^ table[index];
    }
    return crc;
}

TEST(FilesCrc, AgreesWithTheDefinitionOnMixedData)
{
    // random bytes, runs of zeros (zero indices draw the counter) and bytes
    // chosen to make the index zero, in lengths that end inside a block
    uint32_t x = 7;
    for (size_t len : {3u, 4u, 5u, 64u, 1000u, 4099u, 70001u}) {
        std::string data(len, '\0');
        for (size_t i = 0; i < len; i++) {
            // Unsigned arithmetic wraps, so the sequence, and with it the test data, is the same
            // in every run.
            x = x * 1103515245u + 12345u;
            uint32_t r = x >> 16;
            data[i] = (r % 5 == 0) ? '\0' : (char)r;
        }
        uint32_t whole;
        fileutl_crc_buffer(data.data(), data.size(), &whole);
        EXPECT_EQ(whole, reference_crc(data)) << len;
        uint32_t crc = 0, counter = 0;
        for (size_t off = 0; off < len;) {
            // Pieces of 1 to 13 bytes, cut to what is left: the first three are 1, 8 and 12 bytes
            // long, so the steps start at changing offsets.
            size_t n = std::min<size_t>(len - off, 1 + (off * 7) % 13);
            fileutl_crc_buffer_step(data.data() + off, n, &counter, &crc);
            off += n;
        }
        EXPECT_EQ(crc, whole) << len;
    }
    // a buffer built so that every fourth step meets a zero index
    std::string forced;
    uint32_t crc = 0, counter = 0;
    for (int i = 0; i < 4000; i++) {
        // The index is the top byte of the checksum xor the data byte, so repeating that top byte
        // makes it zero. This needs the checksum up to this point, which is why the buffer is
        // built while stepping. The 1000 forced draws carry the counter round its 256 values more
        // than three times.
        unsigned char b = (i % 4 == 3) ? (unsigned char)(crc >> 24) : (unsigned char)(i * 13 + 1);
        forced.push_back((char)b);
        fileutl_crc_buffer_step(&b, 1, &counter, &crc);
    }
    EXPECT_EQ(crc, reference_crc(forced));
    uint32_t whole;
    fileutl_crc_buffer(forced.data(), forced.size(), &whole);
    EXPECT_EQ(whole, crc);
}

TEST_F(FilesTest, CrcOfDescriptorAndFile)
{
    std::string big(20000, 'x'); // more than two read blocks
    // A zero byte in the middle shows that the data is taken by length and not as text.
    big[9000] = '\0';
    write_file(path("f"), big);
    uint32_t want;
    fileutl_crc_buffer(big.data(), big.size(), &want);

    uint32_t crc = 0;
    int err = 0;
    EXPECT_EQ(fileutl_crc(path("f").c_str(), &crc, &err), 0);
    EXPECT_EQ(crc, want);

    int fd = open(path("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint64_t size = 0;
    // Reading starts at the descriptor's current position and leaves it at the end, so the second
    // call below finds nothing more to read.
    ASSERT_EQ(fileutl_crc_fd(fd, &crc, &size, &err), 0);
    EXPECT_EQ(crc, want);
    EXPECT_EQ(size, big.size());
    // at the end of the file: checksum 0, size 0
    ASSERT_EQ(fileutl_crc_fd(fd, &crc, &size, &err), 0);
    EXPECT_EQ(crc, 0u);
    EXPECT_EQ(size, 0u);
    close(fd);

    // A marker value: on failure the checksum must stay as it was, and the reason comes back
    // through err.
    crc = 7;
    EXPECT_EQ(fileutl_crc(path("missing").c_str(), &crc, &err), -4);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(crc, 7u);
    EXPECT_EQ(fileutl_crc_fd(-1, &crc, &size, &err), -4);
    EXPECT_EQ(err, EBADF);
}

// ---- stat, statfs, directories ------------------------------------------

TEST_F(FilesTest, StatFollowsLinksOnlyWhenAsked)
{
    write_file(path("f"), "data");
    // The target is stored as written and resolved from the link's own directory, so "f" means the
    // file beside it. The readlink check below expects that same text.
    ASSERT_EQ(symlink("f", path("l").c_str()), 0);
    struct stat st;
    ASSERT_EQ(fileutl_stat(path("l").c_str(), 1, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(fileutl_stat(path("l").c_str(), 0, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    errno = 0;
    // Set to a nonzero value first, so that the 0 seen after the failed call must have been
    // written by it.
    st.st_nlink = 5;
    EXPECT_NE(fileutl_stat(path("none").c_str(), 1, &st), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(st.st_nlink, 0u); // marked invalid
    EXPECT_EQ(fileutl_exists(path("f").c_str(), 0), 1);
    EXPECT_EQ(fileutl_exists(path("none").c_str(), 0), 0);

    char target[64];
    EXPECT_EQ(fileutl_readlink(path("l").c_str(), target, sizeof target), 1);
    EXPECT_STREQ(target, "f");
    EXPECT_EQ(fileutl_readlink(path("f").c_str(), target, sizeof target), -1);
}

TEST_F(FilesTest, StatfsRecord)
{
    unsigned char raw[64];
    // A known fill makes any byte written behind the record visible.
    memset(raw, 0xAB, sizeof raw);
    ASSERT_EQ(fileutl_statfs(".", raw, sizeof raw), 0);
    fileutl_statfs_rec_t rec;
    // Copied out rather than cast, since a byte array need not have the alignment of the record.
    memcpy(&rec, raw, sizeof rec);
    EXPECT_EQ(rec.block_size, 8192u);
    EXPECT_EQ(rec.frag_size, 8192u);
    EXPECT_GT(rec.blocks, 0u);
    EXPECT_EQ(rec.free_blocks, rec.avail_blocks);
    EXPECT_EQ(rec.files, UINT64_MAX);
    EXPECT_EQ(raw[48], 0xAB); // only 48 bytes written
    unsigned char small[8];
    memset(small, 0, sizeof small);
    // With a capacity of 4 the record is cut short and the call still succeeds. Byte 4 shows that
    // nothing is written past the capacity.
    ASSERT_EQ(fileutl_statfs(".", small, 4), 0);
    EXPECT_EQ(small[4], 0);
    EXPECT_EQ(fileutl_statfs(path("none").c_str(), raw, sizeof raw), -1);
}

TEST_F(FilesTest, ReadWholeDirectory)
{
    ASSERT_EQ(mkdir(path("d").c_str(), 0777), 0);
    write_file(path("d/Mixed.Case"), "");
    write_file(path("d/b"), "");
    fileutl_dir_vector_t *v = nullptr;
    // The return value is the number of names, with "." and ".." included.
    ASSERT_EQ(fileutl_read_whole_dir(path("d").c_str(), area_, &v), 4);
    // A set, because the order in which a directory yields its entries is not fixed.
    std::set<std::string> names(v->names, v->names + v->count);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "Mixed.Case", "b"}));

    fileutl_dir_vector_t *none = nullptr;
    EXPECT_EQ(fileutl_read_whole_dir(path("nodir").c_str(), area_, &none), -1);
    // Even on failure the caller receives a vector, with no names in it, rather than a null
    // pointer.
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count, 0);

    fileutl_dir_t *d = fileutl_opendir(path("d").c_str());
    ASSERT_NE(d, nullptr);
    int seen = 0;
    while (fileutl_dirent_t *e = fileutl_readdir(d, 1)) {
        EXPECT_EQ(e->d_namlen, strlen(e->d_name));
        // The record length is the name length plus 6, so "Mixed.Case" with ten characters gives
        // 16.
        EXPECT_EQ(e->d_reclen, e->d_namlen + 6);
        if (strcmp(e->d_name, "Mixed.Case") == 0)
            seen++; // names keep their case
    }
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(fileutl_closedir(d), 0);
    EXPECT_EQ(fileutl_opendir(path("nodir").c_str()), nullptr);
}

TEST(FilesUtil, LargeFileGuard)
{
    // A negative first value or a nonzero second one counts as an overflow. The name may be empty
    // or null.
    EXPECT_EQ(fileutl_chk_large_file_overflow(5, 0, "x"), 0);
    EXPECT_EQ(fileutl_chk_large_file_overflow(-1, 0, ""), 1);
    EXPECT_EQ(fileutl_chk_large_file_overflow(5, 1, nullptr), 1);
}

// ---- locks, mkpath, lines -----------------------------------------------

TEST_F(FilesTest, LockConflictBetweenTwoDescriptorsOfOneProcess)
{
    write_file(path("f"), "0123456789");
    // The file is opened twice on purpose. Classic POSIX record locks belong to the process and
    // would not conflict here, so the EAGAIN below needs locks that belong to the open file.
    int a = open(path("f").c_str(), O_RDWR | O_CLOEXEC);
    int b = open(path("f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Offset and length are each passed as a low and a high half, and a length of 0 reaches to the
    // end of the range. An offset of 0, 1 is therefore 4 GB.
    ASSERT_EQ(fileutl_lockfd(a, 4, 0, 0, 0), 0); // from 4 to the end of the range
    EXPECT_EQ(fileutl_lockfd(b, 0, 0, 4, 0), 0); // [0,4) is free
    EXPECT_NE(fileutl_lockfd(b, 0, 1, 1, 0), 0); // far beyond 4 GB is held too
    int rc = fileutl_lockfd(b, 5, 0, 1, 0);
    EXPECT_EQ(rc, EAGAIN);
    ASSERT_EQ(fileutl_unlockfd(a, 4, 0, 0, 0), 0);
    EXPECT_EQ(fileutl_lockfd(b, 5, 0, 1, 0), 0);
    // A bad descriptor is reported as 1 and not as EBADF.
    EXPECT_EQ(fileutl_lockfd(-1, 0, 0, 0, 0), 1);
    close(a);
    close(b);
}

TEST_F(FilesTest, WriteReplaceIsWholeOrNothing)
{
    write_file(path("f"), "old contents");
    struct stat before;
    ASSERT_EQ(stat("f", &before), 0);
    ASSERT_EQ(fileutl_write_replace("f", "f.tmp", "head:", 5, "body", 4, 0640), 0);
    EXPECT_EQ(read_file(path("f")), "head:body");
    struct stat after;
    ASSERT_EQ(stat("f", &after), 0);
    // The old file still exists while its replacement is written, so the two cannot share an inode
    // number.
    EXPECT_NE(after.st_ino, before.st_ino); // a new file took the name
    // The mask can be read only by setting it, so it is put back at once. The mode passed to the
    // call is still reduced by it.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(after.st_mode & 0777, 0640u & ~mask);
    EXPECT_FALSE(exists("f.tmp"));
    // a stale temporary file of an earlier crash is replaced, not appended to
    write_file(path("f.tmp"), "stale");
    ASSERT_EQ(fileutl_write_replace("f", "f.tmp", nullptr, 0, "x", 1, 0600), 0);
    EXPECT_EQ(read_file(path("f")), "x");
    // the rename cannot replace a directory: the target stays, no temporary remains
    ASSERT_EQ(mkdir("d", 0777), 0);
    write_file(path("d/keep"), "k");
    // A file cannot be renamed over a directory, so the failure comes after the temporary file has
    // been written, and the call has to remove it again.
    EXPECT_NE(fileutl_write_replace("d", "d.tmp", nullptr, 0, "y", 1, 0600), 0);
    EXPECT_TRUE(is_dir("d"));
    EXPECT_FALSE(exists("d.tmp"));
    // a temporary file that cannot be made reports why
    EXPECT_EQ(fileutl_write_replace("f", "missing/f.tmp", nullptr, 0, "z", 1, 0600), ENOENT);
    EXPECT_EQ(read_file(path("f")), "x");
    // A null part is accepted only with length 0, as in the calls above.
    EXPECT_EQ(fileutl_write_replace("f", "f.tmp", nullptr, 3, "z", 1, 0600), EINVAL);
}

TEST_F(FilesTest, MkpathTable)
{
    // The last argument decides whether the final component is created too: with 0 only "a/b" is
    // made, with 1 "c" as well. An existing final component is then an error, although existing
    // parents are not.
    EXPECT_EQ(fileutl_mkpath("a/b/c", 0777, 0), 0);
    EXPECT_TRUE(is_dir("a/b"));
    EXPECT_FALSE(exists("a/b/c"));
    EXPECT_EQ(fileutl_mkpath("a\\b\\c", 0777, 1), 0); // both separators are read
    EXPECT_TRUE(is_dir("a/b/c"));
    errno = 0;
    EXPECT_EQ(fileutl_mkpath("a/b/c", 0777, 1), 1); // exists
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(fileutl_mkpath("x", 0777, 0), 0); // nothing to create
    EXPECT_FALSE(exists("x"));
    errno = 0;
    EXPECT_EQ(fileutl_mkpath("q:/x/y", 0777, 1), 1); // drive root that is not there
    EXPECT_EQ(errno, ENOENT);
    write_file(path("file"), "");
    EXPECT_EQ(fileutl_mkpath("file/sub/leaf", 0777, 1), 1); // an ancestor is a file
}

TEST_F(FilesTest, LinesSurviveAndReportTheEnd)
{
    write_file(path("t"), "one\ntwo");
    FILE *f = fopen(path("t").c_str(), "re");
    ASSERT_NE(f, nullptr);
    char buf[16];
    // Both flags start at a value the function does not return, so the 0 seen after the first line
    // must have been written by the call.
    int eof = -1, timed_out = -1;
    ASSERT_EQ(fileutl_fgets_or_timeout(f, 5, sizeof buf, buf, &eof, &timed_out), 0);
    EXPECT_STREQ(buf, "one\n");
    EXPECT_EQ(eof, 0);
    EXPECT_EQ(timed_out, 0);
    ASSERT_EQ(fileutl_fgets_or_timeout(f, 5, sizeof buf, buf, &eof, &timed_out), 0);
    // The last line has no newline and is still delivered as a normal line. The end is reported
    // only by the next call, which also empties the buffer, so a caller must test eof before using
    // the text.
    EXPECT_STREQ(buf, "two");
    ASSERT_EQ(fileutl_fgets_or_timeout(f, 5, sizeof buf, buf, &eof, &timed_out), 0);
    EXPECT_EQ(eof, 1);
    EXPECT_STREQ(buf, "");
    fclose(f);
}

// ---- temporary files and unique names ------------------------------------

TEST_F(FilesTest, UnnamedTemporaryFileVanishes)
{
    ASSERT_EQ(mkdir("t", 0777), 0);
    // A null name with size 0 asks for a file whose name the caller does not need.
    FILE *fp = fileutl_tmpfile_ext_binary("t", "abc", "dat", nullptr, 0);
    ASSERT_NE(fp, nullptr);
    fileutl_dir_vector_t *v = nullptr;
    // Checked while the stream is still open: the name is already gone, yet the file can be
    // written and read through fp.
    EXPECT_EQ(fileutl_read_whole_dir("t", area_, &v), 2); // only . and ..
    ASSERT_GE(fputs("hello", fp), 0);
    // C requires a repositioning call between writing to a stream and reading from it.
    rewind(fp);
    char buf[8] = "";
    ASSERT_NE(fgets(buf, sizeof buf, fp), nullptr);
    EXPECT_STREQ(buf, "hello");
    fclose(fp);
    EXPECT_EQ(fileutl_read_whole_dir("t", area_, &v), 2);
}

TEST_F(FilesTest, NamedTemporaryFilesAndDirectories)
{
    ASSERT_EQ(mkdir("t", 0777), 0);
    char name[FILEUTL_MAX_PNAME];
    FILE *fp = fileutl_tmpfile_ext("t/", "pre", "ext", name, sizeof name);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    std::string n = name;
    // t/ + pre + five digits + .ext, one separator only
    ASSERT_EQ(n.size(), strlen("t/pre12345.ext")) << n;
    EXPECT_EQ(n.substr(0, 5), "t/pre");
    EXPECT_EQ(n.substr(10), ".ext");
    EXPECT_TRUE(exists(n));

    char second[FILEUTL_MAX_PNAME];
    fp = fileutl_tmpfile_ext("t", "pre", "ext", second, sizeof second);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    // The first file still exists, so its name cannot be given out again.
    EXPECT_NE(n, std::string(second));

    // capacity 20 and a directory of 10 bytes leave 3 bytes of prefix
    ASSERT_EQ(mkdir("abcdefghij", 0777), 0);
    // Ten bytes of directory, a separator, five digits and the terminator take 17 of the 20, so
    // "tmpfile" is cut to "tmp". In the 12 bytes used further down even an empty prefix does not
    // fit.
    char small[20];
    fp = fileutl_tmpfile_ext("abcdefghij", "tmpfile", nullptr, small, sizeof small);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_EQ(std::string(small).substr(0, 14), "abcdefghij/tmp");
    EXPECT_EQ(strlen(small), 19u);
    char tiny[12];
    errno = 0;
    EXPECT_EQ(fileutl_tmpfile_ext("abcdefghij", "x", nullptr, tiny, sizeof tiny), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);

    char dname[FILEUTL_MAX_PNAME];
    ASSERT_EQ(fileutl_tmpdir("t", "long-prefix", dname, sizeof dname, -1), 0);
    EXPECT_TRUE(is_dir(dname));
    EXPECT_EQ(std::string(dname).substr(0, 5), "t/lon"); // at most 3 bytes of prefix
    EXPECT_EQ(strlen(dname), strlen("t/lon12345"));
}

TEST_F(FilesTest, TemporaryDirectoryChoice)
{
    // A directory given by the caller is used when it is writable; one that
    // does not exist falls back to the process's choice.
    char out[FILEUTL_MAX_PNAME];
    size_t len = 0;
    ASSERT_EQ(fileutl_get_tmpdir(dir_.c_str(), out, sizeof out, &len), 0);
    EXPECT_EQ(std::string(out), dir_);
    EXPECT_EQ(len, dir_.size());
    ASSERT_EQ(fileutl_get_tmpdir(path("none").c_str(), out, sizeof out, &len), 0);
    EXPECT_NE(std::string(out), path("none"));
    errno = 0;
    // Without a directory from the caller the process's choice is taken. Four bytes leave room for
    // three characters, too few even for "/tmp".
    EXPECT_EQ(fileutl_get_tmpdir(nullptr, out, 4, &len), 2);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // The process's choice is made once: TMP, then TMPDIR, then /tmp. Each
    // variant runs in a child process of its own.
    ASSERT_EQ(mkdir("tmpdir", 0777), 0);
    struct {
        const char *tmp, *tmpdir, *want;
    } cases[] = {
        {nullptr, "tmpdir\\\\", "tmpdir"}, // trailing backslashes removed
        {"none", "tmpdir", "tmpdir"},      // TMP unusable: TMPDIR
        {"tmpdir", "none", "tmpdir"},
        {nullptr, nullptr, "/tmp"},
    };
    for (const auto &c : cases) {
        // a fresh process (the test program itself) makes the choice
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The fork alone would inherit a choice already made by the calls above. Only the exec
        // gives a process that has not chosen yet. It keeps the sandbox as its current directory,
        // so the relative names in the table still resolve.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            dup2(fds[1], 1);
            if (c.tmp)
                setenv("TMP", c.tmp, 1);
            else
                unsetenv("TMP");
            if (c.tmpdir)
                setenv("TMPDIR", c.tmpdir, 1);
            else
                unsetenv("TMPDIR");
            // Standard output now leads to the pipe, so what the program prints under this option
            // is what the parent reads.
            execl("/proc/self/exe", "files_test", "--print-tmpdir", (char *)nullptr);
            // Reached only if the exec fails. _exit skips the exit handlers and stream buffers
            // copied from the parent.
            _exit(127);
        }
        // While the parent held its own write end open, the read below would not see the end of
        // the pipe if the child printed nothing.
        close(fds[1]);
        char got[FILEUTL_MAX_PNAME];
        // One byte is held back for the terminator, since read does not add one.
        ssize_t n = read(fds[0], got, sizeof got - 1);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_GE(n, 0);
        got[n] = '\0';
        EXPECT_STREQ(got, c.want) << (c.tmp ? c.tmp : "-") << " " << (c.tmpdir ? c.tmpdir : "-");
    }
}

TEST_F(FilesTest, UniqueNames)
{
    char out[FILEUTL_MAX_PNAME];
    // In mode 1 the plain name is tried first and then ".1", ".2" and so on. With "log" and
    // "log.1" taken, the next result is "log.2". An empty suffix acts like a null one.
    ASSERT_EQ(fileutl_make_unique_pn("log", nullptr, 1, sizeof out, out), 0);
    EXPECT_STREQ(out, "log");
    write_file(path("log"), "");
    write_file(path("log.1"), "");
    ASSERT_EQ(fileutl_make_unique_pn("log", "", 1, sizeof out, out), 0);
    EXPECT_STREQ(out, "log.2");
    ASSERT_EQ(fileutl_make_unique_pn("log", ".x", 0, sizeof out, out), 0);
    EXPECT_EQ(std::string(out).substr(0, 7), "log.x.2"); // log.x. then the year
    // A mode the function does not know is refused with 1.
    EXPECT_EQ(fileutl_make_unique_pn("log", nullptr, 7, sizeof out, out), 1);
    // "log" itself would fit in four bytes, but it is taken, and "log.2" needs six.
    char small[4];
    EXPECT_EQ(fileutl_make_unique_pn("log", nullptr, 1, sizeof small, small), 1);
}

TEST_F(FilesTest, RenameUniqueNeverReplaces)
{
    write_file(path("f"), "first");
    char out[FILEUTL_MAX_PNAME];
    // "f.old" is still free, so no number is added. The second rename finds it and "f.old.1" taken
    // and goes on to "f.old.2", leaving both as they were.
    ASSERT_EQ(fileutl_rename_unique("f", ".old", sizeof out, out), 0);
    EXPECT_STREQ(out, "f.old");
    write_file(path("f"), "second");
    write_file(path("f.old.1"), "taken");
    ASSERT_EQ(fileutl_rename_unique("f", ".old", sizeof out, out), 0);
    EXPECT_STREQ(out, "f.old.2");
    EXPECT_EQ(read_file(path("f.old")), "first");
    EXPECT_EQ(read_file(path("f.old.1")), "taken");
    EXPECT_EQ(read_file(path("f.old.2")), "second");
    EXPECT_FALSE(exists("f"));

    write_file(path("g"), "g");
    // Without a suffix the first candidate is "g" itself, which exists as the source, so the first
    // numbered name is used. The character argument takes the place of the dot before the number.
    ASSERT_EQ(fileutl_rename_unique_ext("g", nullptr, '_', sizeof out, out), 0);
    EXPECT_STREQ(out, "g_1"); // the name itself is taken
    write_file(path("h"), "h");
    write_file(path("h.bak"), "");
    ASSERT_EQ(fileutl_rename_unique_ext("h", ".bak", '_', sizeof out, out), 0);
    EXPECT_STREQ(out, "h.bak_1");
    // A missing source is a failure, although "missing.old" would be free.
    EXPECT_EQ(fileutl_rename_unique("missing", ".old", sizeof out, out), 1);
}

} // namespace
