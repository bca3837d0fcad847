// The agent's own storage never reaches outside through a link: a
// directory of the cleartext cache, or the cache root, replaced by a link
// to an outside directory refuses the fetch and leaves the outside as it
// was (no file written, read or removed there), and one moved out of the
// cache behind a link is never written into; "tna.log" and the update
// logs are never appended or created through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "cleartext_fixture.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Log_Update.h"

namespace cleartext_test
{
namespace
{

namespace fs = std::filesystem;

const char kOutsideBytes[] = "outside, never the cache's\n";

// The version's cache path below the cache root (".c/<vob>/<d1>/<d2>/<leaf>")
// and where each level of its cache directory ends in it.
void cache_levels(const tbs_uuid_t &vob, const tbs_oid_t &oid, const std::string &cache_root, std::string *rel,
                  std::vector<size_t> *cuts)
{
    TNAgent_Cleartext probe(vob, oid, cache_root, nullptr);
    bool in = true;
    ASSERT_EQ(probe.check_cache(&in), 0) << probe.get_error_message();
    *rel = probe.get_relative_path();
    for (size_t p = rel->find('/'); p != std::string::npos; p = rel->find('/', p + 1))
        cuts->push_back(p);
    ASSERT_EQ(cuts->size(), 4u) << *rel;
}

// The version fetched, then found in the cache times - 1 times more: its
// directories and its file are known to the view.
void fetch_and_find(const tbs_uuid_t &vob, const tbs_oid_t &oid, const std::string &cache_root, size_t size,
                    int times)
{
    for (int i = 0; i < times; ++i) {
        TNAgent_Cleartext c(vob, oid, cache_root, nullptr);
        c.set_version_size(static_cast<int64_t>(size));
        bool in = false;
        ASSERT_EQ(c.getcleartext(&in), 0) << c.get_error_message();
        ASSERT_EQ(in, i > 0);
    }
}

// A read of the version refused at a link among its cache directories.
void refused_at_a_link(const tbs_uuid_t &vob, const tbs_oid_t &oid, const std::string &cache_root, size_t size)
{
    TNAgent_Cleartext c(vob, oid, cache_root, nullptr);
    c.set_version_size(static_cast<int64_t>(size));
    bool in = true;
    EXPECT_EQ(c.getcleartext(&in), 20001);
    EXPECT_FALSE(in);
    EXPECT_NE(c.get_error_message().find("symbolic links"), std::string::npos) << c.get_error_message();
}

// Each level of a version's cache directory, replaced by a link to an
// outside directory that holds what the cache would hold below that level
// (a file of a size the version does not allow): the fetch is refused, and
// nothing outside is written, read into the cache or removed.
TEST_F(CleartextTest, ACacheDirectoryReplacedByALinkRefusesTheFetch)
{
    const tbs_oid_t oid = oid_of("c0000003.00000000.0000.00:00:00:00:00:01");
    std::string rel;
    std::vector<size_t> cuts;
    ASSERT_NO_FATAL_FAILURE(cache_levels(vob_, oid, cache_dir(), &rel, &cuts));
    bool in = true;
    for (size_t level = 0; level < cuts.size(); ++level) {
        const std::string linked = rel.substr(0, cuts[level]);
        SCOPED_TRACE(linked);
        fs::remove_all(cache_dir() + "/.c");
        const std::string outside = path("outside" + std::to_string(level));
        const std::string planted = outside + rel.substr(cuts[level]);
        fs::create_directories(fs::path(planted).parent_path());
        write_file(planted, kOutsideBytes, 0400);
        fs::create_directories(fs::path(cache_dir() + "/" + linked).parent_path());
        ASSERT_EQ(symlink(outside.c_str(), (cache_dir() + "/" + linked).c_str()), 0);
        const auto before = clientops_test::tree_state(outside);

        TNAgent_Cleartext c(vob_, oid, cache_dir(), nullptr);
        c.set_version_size(static_cast<int64_t>(size_));
        EXPECT_EQ(c.getcleartext(&in), 20001);
        EXPECT_FALSE(in);
        EXPECT_NE(c.get_error_message().find("symbolic links"), std::string::npos) << c.get_error_message();
        EXPECT_EQ(clientops_test::tree_state(outside), before);
        EXPECT_EQ(read_file(planted), kOutsideBytes);
    }
}

// The cache root moved aside after the view started and a link to an
// outside directory put in its place: a fetch is refused naming the root;
// nothing is written outside or into the moved root.
TEST_F(CleartextTest, ACacheRootReplacedAfterTheStartRefusesTheFetch)
{
    const std::string outside = path("outside");
    fs::create_directories(outside);
    ASSERT_EQ(rename(cache_dir().c_str(), path("moved").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), cache_dir().c_str()), 0);
    const auto moved = clientops_test::tree_state(path("moved"));

    TNAgent_Cleartext c(vob_, oid_of("c0000003.00000000.0000.00:00:00:00:00:02"), cache_dir(), nullptr);
    bool in = true;
    EXPECT_EQ(c.getcleartext(&in), 20001);
    EXPECT_NE(c.get_error_message().find(cache_dir()), std::string::npos) << c.get_error_message();
    EXPECT_TRUE(clientops_test::tree_state(outside).empty());
    EXPECT_EQ(clientops_test::tree_state(path("moved")), moved);
    EXPECT_EQ(gets(), 0);
}

// A version found in the cache (its directories held by the view since),
// then each level of its cache directory moved aside and replaced by a
// link to an outside directory holding a file of the version's size under
// the cache file's name: the next look is no hit through the link, and
// nothing outside is read into the cache, written or removed.
TEST_F(CleartextTest, AHeldCacheDirectoryReplacedByALinkIsNeverReadThrough)
{
    const tbs_oid_t oid = oid_of("c0000003.00000000.0000.00:00:00:00:00:04");
    std::string rel;
    std::vector<size_t> cuts;
    ASSERT_NO_FATAL_FAILURE(cache_levels(vob_, oid, cache_dir(), &rel, &cuts));
    for (size_t level = 0; level < cuts.size(); ++level) {
        const std::string linked = rel.substr(0, cuts[level]);
        SCOPED_TRACE(linked);
        fs::remove_all(cache_dir() + "/.c");
        // Fetched, then found twice: the directory and the file are known.
        ASSERT_NO_FATAL_FAILURE(fetch_and_find(vob_, oid, cache_dir(), size_, 3));
        const std::string outside = path("held_outside" + std::to_string(level));
        const std::string planted = outside + rel.substr(cuts[level]);
        fs::create_directories(fs::path(planted).parent_path());
        write_file(planted, std::string(size_, 'o'), 0400);
        const std::string moved = path("held_moved" + std::to_string(level));
        ASSERT_EQ(rename((cache_dir() + "/" + linked).c_str(), moved.c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), (cache_dir() + "/" + linked).c_str()), 0);
        const auto before = clientops_test::tree_state(outside);

        refused_at_a_link(vob_, oid, cache_dir(), size_);
        EXPECT_EQ(clientops_test::tree_state(outside), before);
        EXPECT_EQ(read_file(planted), std::string(size_, 'o'));
        ASSERT_EQ(unlink((cache_dir() + "/" + linked).c_str()), 0);
    }
}

// A version found in the cache (its directories held by the view since),
// then each level of its cache directory moved out of the cache with a
// link to it left at its old name, and the version's file removed from
// it: the next read is refused at the link, makes no request, and writes
// nothing into the moved directory.
TEST_F(CleartextTest, AHeldCacheDirectoryMovedBehindALinkIsNeverWrittenInto)
{
    const tbs_oid_t oid = oid_of("c0000003.00000000.0000.00:00:00:00:00:06");
    set_size(16);
    std::string rel;
    std::vector<size_t> cuts;
    ASSERT_NO_FATAL_FAILURE(cache_levels(vob_, oid, cache_dir(), &rel, &cuts));
    for (size_t level = 0; level < cuts.size(); ++level) {
        const std::string linked = rel.substr(0, cuts[level]);
        SCOPED_TRACE(linked);
        fs::remove_all(cache_dir() + "/.c");
        ASSERT_NO_FATAL_FAILURE(fetch_and_find(vob_, oid, cache_dir(), size_, 2));
        const std::string moved = path("moved" + std::to_string(level));
        ASSERT_EQ(rename((cache_dir() + "/" + linked).c_str(), moved.c_str()), 0);
        ASSERT_EQ(symlink(moved.c_str(), (cache_dir() + "/" + linked).c_str()), 0);
        ASSERT_EQ(unlink((moved + rel.substr(cuts[level])).c_str()), 0);
        const auto before = clientops_test::tree_state(moved);
        const int gets_before = gets();

        refused_at_a_link(vob_, oid, cache_dir(), size_);
        EXPECT_EQ(gets(), gets_before);
        EXPECT_EQ(clientops_test::tree_state(moved), before);
        ASSERT_EQ(unlink((cache_dir() + "/" + linked).c_str()), 0);
    }
}

// The cache root moved aside after the view started and a link to an
// outside directory put in its place: a fetch whose cache root is another
// spelling of the view's cache directory (a trailing slash, a link to its
// name) is refused as one with the view's own spelling is, naming the
// root; nothing is written outside or into the moved root.
TEST_F(CleartextTest, AnotherSpellingOfTheCacheRootGetsTheHeldRootsChecks)
{
    const std::string via_link = path("cache_link");
    ASSERT_EQ(symlink(cache_dir().c_str(), via_link.c_str()), 0);
    const std::string outside = path("outside");
    fs::create_directories(outside);
    ASSERT_EQ(rename(cache_dir().c_str(), path("moved").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), cache_dir().c_str()), 0);
    const auto moved = clientops_test::tree_state(path("moved"));

    const std::string spellings[] = {cache_dir() + "/", cache_dir() + "//", via_link};
    for (const std::string &root : spellings) {
        SCOPED_TRACE(root);
        TNAgent_Cleartext c(vob_, oid_of("c0000003.00000000.0000.00:00:00:00:00:05"), root, nullptr);
        bool in = true;
        EXPECT_EQ(c.getcleartext(&in), 20001);
        EXPECT_FALSE(in);
        EXPECT_NE(c.get_error_message().find(root), std::string::npos) << c.get_error_message();
        EXPECT_TRUE(clientops_test::tree_state(outside).empty());
        EXPECT_EQ(clientops_test::tree_state(path("moved")), moved);
    }
    EXPECT_EQ(gets(), 0);
}

// The version's cache directory moved aside, and a link to an outside
// directory put at its name, while the server is sending the version: the
// bytes still go into the temporary file the fetch made (in the directory
// it holds), never into a file made through the link, and the version
// placed there is whole.
TEST_F(CleartextTest, AFetchWritesItsBytesOnlyIntoItsOwnTemporaryFile)
{
    const tbs_oid_t oid = oid_of("c0000003.00000000.0000.00:00:00:00:00:03");
    const std::string cache_path = cache_path_of(oid);
    const std::string dir = cache_path.substr(0, cache_path.rfind('/'));
    const std::string outside = path("outside");
    const std::string moved = path("moved");
    fs::create_directories(outside);
    set_reply_edit([&](korvid_sim::RemoteReply &) {
        if (rename(dir.c_str(), moved.c_str()) != 0 || symlink(outside.c_str(), dir.c_str()) != 0)
            ADD_FAILURE() << "swap of " << dir << ": " << std::strerror(errno);
    });

    TNAgent_Cleartext c(vob_, oid, cache_dir(), nullptr);
    c.set_version_size(static_cast<int64_t>(size_));
    bool in = true;
    // Once fetched, the version is looked for again from the cache root:
    // the link now there refuses it.
    EXPECT_EQ(c.getcleartext(&in), 20001);
    EXPECT_NE(c.get_error_message().find("symbolic links"), std::string::npos) << c.get_error_message();
    std::vector<std::string> made_outside;
    files_below(outside, "", &made_outside);
    EXPECT_TRUE(made_outside.empty()) << made_outside.front();
    const std::string leaf = cache_path.substr(cache_path.rfind('/'));
    const std::string got = read_file(moved + leaf);
    EXPECT_EQ(got.size(), size_);
    EXPECT_TRUE(got == version_bytes(dstr(oid), size_));
}

class StorageLogTest : public korvid_test::SandboxTest
{
  protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        fs::create_directories(path("stg/log"));
        fs::create_directories(path("outside"));
        TNAgent_Log::set_should_log(true);
    }
    void TearDown() override
    {
        TNAgent_Log::set_should_log(false);
        SandboxTest::TearDown();
    }
};

// tna.log, or the log directory, replaced by a link (to an existing file,
// to a missing one, to an outside directory): the entry is dropped and
// nothing outside is created or appended. Where no link is, the log is
// made for its owner alone and the entry is there.
TEST_F(StorageLogTest, LogEntriesNeverGoThroughALink)
{
    struct Case {
        const char *link;   // below the storage; null: no link
        const char *target; // below path("outside")
        bool target_file;   // the target is an existing file
    };
    const Case cases[] = {
        {nullptr, nullptr, false},
        {"log/tna.log", "file", true},
        {"log/tna.log", "missing", false},
        {"log", "", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.link ? k.link : "no link");
        fs::remove_all(path("stg/log"));
        fs::remove_all(path("outside"));
        fs::create_directories(path("stg"));
        fs::create_directories(path("outside"));
        if (k.target_file)
            write_file(path("outside/file"), kOutsideBytes, 0644);
        if (k.link != nullptr) {
            if (std::string(k.link) != "log")
                fs::create_directories(path("stg/log"));
            const std::string target = path("outside") + (k.target[0] ? "/" + std::string(k.target) : "");
            ASSERT_EQ(symlink(target.c_str(), path("stg/" + std::string(k.link)).c_str()), 0);
        }
        const auto before = clientops_test::tree_state(path("outside"));
        {
            TNAgent_Log log(path("stg"));
            log.write_log(TNA_LOG_INFO, "an entry\n");
        }
        {
            TNAgent_Log_Update update(path("stg"));
            update.write_log(0, "%s", "an update line\n");
        }
        EXPECT_EQ(clientops_test::tree_state(path("outside")), before);
        if (k.link == nullptr) {
            EXPECT_NE(read_file(path("stg/log/tna.log")).find("an entry"), std::string::npos);
            EXPECT_EQ(mode_of(path("stg/log/tna.log")) & 077, 0u);
            // The log directory removed between two entries is made again.
            TNAgent_Log log(path("stg"));
            log.write_log(TNA_LOG_INFO, "first\n");
            fs::remove_all(path("stg/log"));
            log.write_log(TNA_LOG_INFO, "second\n");
            EXPECT_NE(read_file(path("stg/log/tna.log")).find("second"), std::string::npos);
        }
    }
}

// The storage moved aside between two entries and a link to an outside
// tree (holding a "log" of its own) put at its name: the log's directory is
// looked for again only beneath the storage the log started with, never
// through the name, so nothing outside is created or appended.
TEST_F(StorageLogTest, AStorageReplacedByALinkTakesNoEntry)
{
    fs::create_directories(path("outside/log"));
    const auto before = clientops_test::tree_state(path("outside"));
    TNAgent_Log log(path("stg"));
    log.write_log(TNA_LOG_INFO, "first\n");
    ASSERT_NE(read_file(path("stg/log/tna.log")).find("first"), std::string::npos);
    // Removed from under the held log directory: the next entry looks
    // for it again.
    fs::remove_all(path("stg/log"));
    fs::rename(path("stg"), path("stg.real"));
    ASSERT_EQ(symlink(path("outside").c_str(), path("stg").c_str()), 0);
    log.write_log(TNA_LOG_INFO, "second\n");
    EXPECT_EQ(clientops_test::tree_state(path("outside")), before);
}

} // namespace
} // namespace cleartext_test
