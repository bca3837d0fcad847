// The element-rules cache files: what a stored file reads back as, what a
// save writes, and that a failed save keeps the old rules whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "support/test_support.h"

namespace {

const int kNotFound = 20002;
const int kReadError = 20001;
const int kWriteError = 20008;

std::string row46()
{
    return TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), 46);
}

class ConfigSpecFileTest : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        storage_ = path("stg");
        ASSERT_EQ(0, mkdir(storage_.c_str(), 0700));
    }
    std::string file(const char *name) const { return storage_ + "/" + name; }
    std::string storage_;
};

TEST_F(ConfigSpecFileTest, StoredFileReadsBackTrimmedWithoutBlankLinesJoinedByCrLf)
{
    struct Case {
        const char *what;
        std::string bytes;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"blank line and edge blanks", "a\n\n  b  \r\n", 0, "a\r\nb"},
        {"tabs and CR line ends", "\tone\r\ntwo\t\r\n\r\nthree", 0, "one\r\ntwo\r\nthree"},
        {"inner blanks kept", "element * /main/LATEST\n", 0, "element * /main/LATEST"},
        {"only blank lines", " \t\r\n\n   \n", kNotFound, ""},
        {"empty file", "", kNotFound, ""},
        {"NUL inside a line", std::string("x\0y\n", 4), 0, std::string("x\0y", 3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        korvid_test::write_file(file(".config_spec"), c.bytes);
        TNAgent_ConfigSpec cache(storage_);
        std::string text;
        EXPECT_EQ(c.status, cache.get_cached_elem_rules(text));
        EXPECT_EQ(c.text, text);
    }
}

TEST_F(ConfigSpecFileTest, MissingOrUnreadableFile)
{
    TNAgent_ConfigSpec cache(storage_);
    std::string text;
    EXPECT_EQ(kNotFound, cache.get_cached_elem_rules(text));
    EXPECT_EQ(kNotFound, cache.get_cached_zpm_elem_rules(text));
    EXPECT_EQ("", text);
    // A cache that exists but cannot be read is an error, not "no rules".
    ASSERT_EQ(0, mkdir(file(".config_spec").c_str(), 0700));
    EXPECT_EQ(kReadError, cache.get_cached_elem_rules(text));
    EXPECT_EQ("", text);
}

TEST_F(ConfigSpecFileTest, SaveWritesTextAndOneLineFeedToEachFile)
{
    TNAgent_ConfigSpec cache(storage_);
    ASSERT_EQ(0, cache.save_elem_rules("x"));
    ASSERT_EQ(0, cache.save_zpm_elem_rules("z1\nz2"));
    EXPECT_EQ("x\n", korvid_test::read_file(file(".config_spec")));
    EXPECT_EQ("z1\nz2\n", korvid_test::read_file(file(".config_spec_zpm")));
    // A second save replaces the whole file.
    ASSERT_EQ(0, cache.save_elem_rules("element * CHECKEDOUT\n\nelement * /main/LATEST"));
    std::string text;
    EXPECT_EQ(0, cache.get_cached_elem_rules(text));
    EXPECT_EQ("element * CHECKEDOUT\r\nelement * /main/LATEST", text);
    text.clear();
    EXPECT_EQ(0, cache.get_cached_zpm_elem_rules(text));
    EXPECT_EQ("z1\r\nz2", text);
    EXPECT_EQ("", cache.get_error_message());
    EXPECT_NE(0, access(file(".config_spec.tmp").c_str(), F_OK));
}

TEST_F(ConfigSpecFileTest, FailedWriteKeepsTheOldFileAndAnswers20008)
{
    korvid_test::write_file(file(".config_spec"), "old rules\n");
    TNAgent_ConfigSpec cache(storage_);

    // The file-size limit makes the write fail half-way (as a full disk
    // would); running as root, permissions cannot be used for that.
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    int status = cache.save_elem_rules(std::string(4096, 'n'));
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(kWriteError, status);
    // The file and the reason follow the row.
    EXPECT_EQ(row46() + "Unable to write \"" + file(".config_spec") + "\": " + std::strerror(EFBIG) + ".\n",
              cache.get_error_message());
    EXPECT_EQ("old rules\n", korvid_test::read_file(file(".config_spec")));
    EXPECT_NE(0, access(file(".config_spec.tmp").c_str(), F_OK));

    // A storage directory that is gone: the same answer, the message
    // replaced rather than repeated.
    TNAgent_ConfigSpec gone(path("missing"));
    EXPECT_EQ(kWriteError, gone.save_elem_rules("x"));
    EXPECT_EQ(kWriteError, gone.save_elem_rules("x"));
    EXPECT_EQ(row46() + "Unable to write \"" + path("missing") + "/.config_spec\": " + std::strerror(ENOENT) + ".\n",
              gone.get_error_message());
}

} // namespace
