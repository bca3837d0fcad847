// The view database's life: start-up by state letter, schema check, the
// transaction rules, the sync timer, the advisory lock and close.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/d_api.h"
#include "dbengine/eng_core.h"
#include "dbengine/eng_dio.h"
#include "dbengine/eng_io.h"
#include "ks/base_capture.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_db_dump.h"
#include "odfs/tnadb/tnagent_db_load.h"
#include "tbs/tbs_status.h"
#include "tnadb_fixture.h"

namespace tnadbtest {
namespace {

using korvid_test::read_file;
using korvid_test::write_file;

int g_reformat_calls;
int g_reformat_force;
int reformat_fails(int force)
{
    ++g_reformat_calls;
    g_reformat_force = force;
    return 1008;
}
int reformat_works(int force)
{
    ++g_reformat_calls;
    g_reformat_force = force;
    return 0;
}

// An existing database left closed with the given state file contents.
class ExistingDbTest : public ViewDbTest {
protected:
    void SetUp() override
    {
        ViewDbTest::SetUp();
        create();
        ASSERT_EQ(tarn_db_close(), 0);
        ASSERT_EQ(state_file(), "i\n");
        g_reformat_calls = 0;
        g_reformat_force = -1;
    }
};

TEST_F(ViewDbTest, MissingStateFileCreatesTheDatabase)
{
    int created = 0;
    ASSERT_EQ(tarn_db_init(&created), 0);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(state_file(), "m\n");
    EXPECT_EQ(read_file("db/tarn_db_schema_version"), "1\n");
    EXPECT_EQ(read_file("db/tarn_db.dbd"), read_file(korvid_test::build_dir() + "/bin/tarn_db.dbd"));
    struct stat st;
    ASSERT_EQ(stat("db/tarn_db.dbd", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(tna_db_state_sync_scheduled());
    // The new database holds the crs file's one free extent.
    ASSERT_EQ(tna_db_trans_start(0), 0);
    tna_db_cr_free_rec ext{};
    ASSERT_EQ(d_recfrst(DB_CR_FREE, &view_db_task, CURR_DB), 0);
    ASSERT_EQ(d_recread(&ext, &view_db_task, CURR_DB), 0);
    EXPECT_EQ(ext.len, 0xFFFFFFFFu);
    EXPECT_EQ(ext.start, 0u);
    EXPECT_EQ(tna_db_trans_end(0), 0);
}

// The empty state opens nothing unless the creation marker is there.
TEST_F(ViewDbTest, EmptyStateFileAndTheNewDbMarker)
{
    write_file("tarn_db.state", "");
    int created = 0;
    EXPECT_EQ(tarn_db_init(&created), 1008);
    EXPECT_EQ(created, 0);
    EXPECT_NE(access("db", F_OK), 0);

    tna_db_state_file_close();
    write_file(".new_db", "");
    ASSERT_EQ(tarn_db_init(&created), 0);
    EXPECT_EQ(created, 1);
    EXPECT_NE(access(".new_db", F_OK), 0);
    EXPECT_EQ(state_file(), "m\n");
}

TEST_F(ExistingDbTest, StateLetterTable)
{
    const struct {
        const char *file;
        tarn_db_reformat_fn reformat;
        int init_rc;
        int reformats;
        const char *after;
    } cases[] = {
        {"i\n", nullptr, 0, 0, "i\n"},               // in sync: opens as it is
        {"d\n", nullptr, 1023, 0, "d\n"},            // dumped: a load is pending
        {"x\n", nullptr, 1008, 0, "x\n"},            // unknown letter
        {"m\n", reformat_fails, 0, 1, "r\n"},        // not synced: recovery fails, read as damaged
        {"r\n", reformat_works, 0, 1, "r\n"},        // recovery by reformat, then opened
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        write_file("tarn_db.state", c.file);
        g_reformat_calls = 0;
        tarn_db_set_reformat(c.reformat);
        int created = 1;
        EXPECT_EQ(tarn_db_init(&created), c.init_rc);
        EXPECT_EQ(created, 0);
        EXPECT_EQ(g_reformat_calls, c.reformats);
        if (c.reformats) {
            EXPECT_EQ(g_reformat_force, 0);
        }
        EXPECT_EQ(state_file(), c.after);
        // Read as far as it reads, written nowhere, until a Restore.
        EXPECT_EQ(c.file[0] == 'm', tna_db_found_damaged());
        tna_db_close_db();
        tna_db_state_file_close();
    }
}

TEST_F(ExistingDbTest, WrongSchemaVersionReformatsOnce)
{
    write_file("db/tarn_db_schema_version", "2\n");
    tarn_db_set_reformat(reformat_fails);
    int created = 0;
    EXPECT_EQ(tarn_db_init(&created), 1023);
    EXPECT_EQ(g_reformat_calls, 1);
    EXPECT_EQ(g_reformat_force, 1);
    // The reformat that fixes the version lets the second open through.
    tna_db_state_file_close();
    tarn_db_set_reformat([](int) {
        write_file("db/tarn_db_schema_version", "1\n");
        return 0;
    });
    EXPECT_EQ(tarn_db_init(&created), 0);
}

TEST(ViewDbCacheTest, CachePagesFromTheEnvironment)
{
    const struct {
        const char *value;
        int pages;
    } cases[] = {{nullptr, 512}, {"10", 64}, {"100000", 32766}, {"1000", 1000}, {"abc", 512}, {"12x", 512}};
    for (const auto &c : cases) {
        if (c.value == nullptr)
            unsetenv("QVEL_VIEW_CACHE_SIZE_EV");
        else
            setenv("QVEL_VIEW_CACHE_SIZE_EV", c.value, 1);
        EXPECT_EQ(tna_db_cache_pages(512), c.pages) << (c.value ? c.value : "(unset)");
    }
    unsetenv("QVEL_VIEW_CACHE_SIZE_EV");
}

TEST_F(ViewDbTest, WritesRefusedUntilRecovered)
{
    create();
    for (int letter : {int('r'), int('d'), 0}) {
        SCOPED_TRACE(letter);
        ASSERT_EQ(tna_db_state_change(letter), 0);
        EXPECT_EQ(tna_db_trans_start(1), 1022);
        ASSERT_EQ(tna_db_trans_start(0), 0);
        EXPECT_EQ(tna_db_trans_end(0), 0);
    }
    // From "i" the first write marks the database modified.
    ASSERT_EQ(tna_db_state_change('i'), 0);
    ASSERT_EQ(tna_db_trans_start(1), 0);
    EXPECT_EQ(state_file(), "m\n");
    EXPECT_EQ(tna_db_trans_end(1), 0);
}

TEST_F(ViewDbTest, NestedTransactionEndsTheProcess)
{
    create();
    // The child is forked here, with the database open.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(
        {
            dup2(2, 1); // messages go to standard output here, unbuffered
            setvbuf(stdout, nullptr, _IONBF, 0);
            tna_db_trans_start(0);
            tna_db_trans_start(1);
        },
        "tna_orla_db_trans_state == DB_TRANS_NULL");
}

TEST_F(ViewDbTest, AnotherThreadWaitsForTheTransaction)
{
    create();
    ASSERT_EQ(tna_db_trans_start(1), 0);
    std::atomic<int> phase{0};
    std::thread other([&] {
        phase = 1;
        int rc = tna_db_trans_start(1);
        phase = rc == 0 ? 2 : -1;
        if (rc == 0) tna_db_trans_end(1);
    });
    while (phase.load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(phase.load(), 1);
    EXPECT_EQ(tna_db_trans_end(1), 0);
    other.join();
    EXPECT_EQ(phase.load(), 2);
}

TEST_F(ViewDbTest, FailedCommitRollsBack)
{
    create();
    ASSERT_EQ(tna_db_trans_start(1), 0);
    tna_db_vob_rec vob{};
    vob.replica_uuid[0] = 7;
    ASSERT_EQ(d_fillnew(DB_VOB, &vob, &view_db_task, CURR_DB), 0);
    eio_fault_set(EIO_OP_WRITE, 1, EIO_FAULT_FAIL, EIO, true);
    // The status names the write's error: no damage.
    EXPECT_EQ(tna_db_trans_end(1), TBS_ST_EIO);
    eio_fault_reset();
    ASSERT_EQ(tna_db_trans_start(0), 0);
    EXPECT_EQ(d_keyfind(REPLICA_UUID, vob.replica_uuid, &view_db_task, CURR_DB), S_NOTFOUND);
    EXPECT_EQ(tna_db_trans_end(0), 0);
}

// The state returns to "i" on the first tick without a write; the timer is
// called directly.
TEST_F(ViewDbTest, SyncTimerPurifiesAfterAQuietTick)
{
    create();
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    tna_db_state_sync_timer(nullptr); // a write since the last tick: stays "m"
    EXPECT_EQ(state_file(), "m\n");
    EXPECT_TRUE(tna_db_state_sync_scheduled());
    tna_db_state_sync_timer(nullptr);
    EXPECT_EQ(state_file(), "i\n");
    EXPECT_FALSE(tna_db_state_sync_scheduled());
    // The next write makes it "m" again and schedules the sync.
    ASSERT_EQ(tna_db_trans_start(1), 0);
    EXPECT_EQ(tna_db_trans_end(1), 0);
    EXPECT_EQ(state_file(), "m\n");
    EXPECT_TRUE(tna_db_state_sync_scheduled());
}

// A second process cannot open the database while this one has it.
TEST_F(ExistingDbTest, DatabaseInUseIsRefused)
{
    int fd = open("db", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    int created = 0;
    EXPECT_EQ(tarn_db_init(&created), 1008);
    close(fd);
    tna_db_state_file_close();
    EXPECT_EQ(tarn_db_init(&created), 0);
    // And the open database holds the lock.
    fd = open("db", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

TEST_F(ViewDbTest, CloseSyncsAndMarksInSync)
{
    create();
    ASSERT_EQ(tna_db_trans_start(1), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    EXPECT_EQ(tarn_db_close(), 0);
    EXPECT_EQ(state_file(), "i\n");
    EXPECT_FALSE(tna_db_state_sync_scheduled());
    EXPECT_EQ(tna_db_trans_start(0), 1008); // closed
}

// The engine's open, answering "out of memory" while the page pool is
// larger than a limit; the pool sizes it was tried with are kept.
std::vector<int> g_pools_tried;
int g_pool_limit;
int open_with_pool_limit(const char *name, const char *mode, DB_TASK_S *task)
{
    g_pools_tried.push_back(dio_db_pages);
    return dio_db_pages > g_pool_limit ? S_NOMEMORY : d_open(name, mode, task);
}

// Without memory for the cache the open halves it, down to 64 pages.
TEST_F(ExistingDbTest, OutOfMemoryHalvesTheCache)
{
    const struct {
        int limit;
        int rc;
        std::vector<int> tried; // each request less the 4 overflow pages
    } cases[] = {
        {600, 0, {508}},
        {200, 0, {508, 252, 124}},
        {10, 1008, {508, 252, 124, 60}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        g_pools_tried.clear();
        g_pool_limit = c.limit;
        tna_db_set_engine_open(open_with_pool_limit);
        ks_base_test::Capture capture;
        EXPECT_EQ(tna_db_open_db(0, 512), c.rc);
        tna_db_set_engine_open(nullptr);
        EXPECT_EQ(g_pools_tried, c.tried);
        EXPECT_EQ(capture.text().find("D_OPEN") != std::string::npos, c.rc != 0) << capture.text();
        tna_db_close_db();
    }
}

// With QUORVEL_ZFS_OPTIMIZATION (any value) the engine keeps no journal and
// commits every flushed file instead.
TEST_F(ExistingDbTest, ZfsOptimizationSwitchesTheJournalOff)
{
    for (const char *value : {static_cast<const char *>(nullptr), "", "1"}) {
        SCOPED_TRACE(value ? value : "(unset)");
        if (value == nullptr)
            unsetenv("QUORVEL_ZFS_OPTIMIZATION");
        else
            setenv("QUORVEL_ZFS_OPTIMIZATION", value, 1);
        ASSERT_EQ(tna_db_open_db(0, 512), 0);
        int options = view_db_task.state->options;
        EXPECT_EQ((options & OPT_TRLOGGING) != 0, value == nullptr);
        EXPECT_EQ((options & OPT_SYNCFILES) != 0, value != nullptr);
        ASSERT_EQ(tna_db_close_db(), 0);
    }
    unsetenv("QUORVEL_ZFS_OPTIMIZATION");
}

TEST_F(ViewDbTest, ModificationTimeOfTheStateFile)
{
    write_file("tarn_db.state", "i\n");
    struct utimbuf t = {123456, 123456};
    ASSERT_EQ(utime("tarn_db.state", &t), 0);
    long long seconds = 0;
    ASSERT_EQ(tna_db_get_mtime(&seconds), 0);
    EXPECT_EQ(seconds, 123456);
    ASSERT_EQ(unlink("tarn_db.state"), 0);
    ks_base_test::Capture capture;
    EXPECT_EQ(tna_db_get_mtime(&seconds), 1052);
    EXPECT_NE(capture.text().find("Unable to access \"tarn_db.state\""), std::string::npos) << capture.text();
}

// Every file the view database writes in its storage, replaced by a link to
// a file elsewhere: the step that would write it fails, and the file the link
// names keeps its bytes and its mode.
class StorageLinkTest : public ViewDbTest {
protected:
    // The engine's own files of a closed database, beneath "db".
    static std::vector<std::string> engine_files()
    {
        std::vector<std::string> names;
        DIR *d = opendir("db");
        if (d == nullptr) return names;
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            struct stat st;
            if (lstat(("db/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back("db/" + n);
        }
        closedir(d);
        return names;
    }
    static mode_t mode_of(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

TEST_F(StorageLinkTest, AFileReplacedByALinkIsNeverWrittenThrough)
{
    enum Start { NONE, CLOSED, OPEN };
    struct Case {
        std::string name;
        Start start;
        std::function<int()> step;
        const char *why = "symbolic links"; // in what the failure says
    };
    auto init = [] {
        int created = 0;
        return tarn_db_init(&created);
    };
    // A write marks the state file.
    auto init_and_write = [init] {
        int rc = init();
        if (rc == 0) rc = tna_db_trans_start(1);
        return rc != 0 ? rc : tna_db_trans_end(1);
    };
    // Opens the database and rewrites every engine file.
    auto reinit = [] {
        int rc = tna_db_open_db(0, 512);
        return rc != 0 ? rc : tna_db_init_db();
    };
    std::vector<Case> cases = {
        {"tarn_db.state", NONE, init},
        {"tarn_db.state", CLOSED, init_and_write},
        {".s/tarn_db.crs_file", NONE, init},
        {".s/tarn_db.crs_file", CLOSED, init},
        {"tarn_db.dump_file", OPEN, [] { return tna_db_dump_write(0x1234); }},
    };
    {
        // The names the engine uses, from a database made once.
        create();
        ASSERT_EQ(tarn_db_close(), 0);
        for (const std::string &n : engine_files())
            // The dictionary, only ever read, is refused the same way: what
            // the link names is not read as the database's own.
            if (n == "db/tarn_db_schema_version")
                cases.push_back({n, CLOSED, init});
            else
                cases.push_back({n, CLOSED, reinit});
        ASSERT_GT(cases.size(), 7u);
    }
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh storage for each case.
        const std::string storage = dir_ + "/case" + std::to_string(++n);
        ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
        ASSERT_EQ(chdir(storage.c_str()), 0);
        ASSERT_EQ(mkdir(".s", 0777), 0);
        ASSERT_EQ(mkdir("outside", 0700), 0);
        if (c.start != NONE) {
            create();
            if (c.start == CLOSED) {
                ASSERT_EQ(tarn_db_close(), 0);
            }
        }
        write_file("outside/target", "i\n"); // a state letter, as the state file holds
        ASSERT_EQ(chmod("outside/target", 0604), 0);
        if (unlink(c.name.c_str()) != 0) {
            ASSERT_EQ(errno, ENOENT);
        }
        ASSERT_EQ(symlink((storage + "/outside/target").c_str(), c.name.c_str()), 0);
        int rc = 0;
        std::string said;
        {
            ks_base_test::Capture capture;
            rc = c.step();
            said = capture.text();
        }
        EXPECT_NE(rc, 0);
        EXPECT_NE(rc, 1087) << "a file out of reach taken for damage";
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
        const std::string bytes = read_file("outside/target");
        EXPECT_TRUE(bytes == "i\n") << bytes.size() << " bytes";
        EXPECT_EQ(mode_of("outside/target"), 0604u);
        tna_db_close_db();
        tna_db_state_file_close();
    }
}

// A file the database holds whose name was replaced (renamed over) or
// removed has no name left: it is no copy. Writes are refused, as they would
// be lost, with a text that says what happened to the name, and the close
// does not fail on it. A second name stays the refusal of a copy.
TEST_F(StorageLinkTest, AHeldFileThatLostItsNameIsNoCopy)
{
    enum How { RENAMED_OVER, REMOVED, SECOND_NAME };
    const struct {
        const char *file;
        How how;
        int rec; // a record type of the file, read so that the engine holds it
    } cases[] = {
        {"tarn_db.state", RENAMED_OVER, -1}, {"db/tarn_db.d01", RENAMED_OVER, DB_INODE},
        {"db/tarn_db.d05", REMOVED, VNS_DB_OBJ}, {"tarn_db.state", REMOVED, -1},
        {"db/tarn_db.d01", SECOND_NAME, DB_INODE}, {"tarn_db.state", SECOND_NAME, -1},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.how));
        const std::string storage = dir_ + "/case" + std::to_string(++n);
        ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
        ASSERT_EQ(chdir(storage.c_str()), 0);
        ASSERT_EQ(mkdir(".s", 0777), 0);
        create();
        ASSERT_EQ(tna_db_trans_start(1), 0); // the state "m"
        ASSERT_EQ(tna_db_trans_end(1), 0);
        if (c.rec >= 0) {
            ASSERT_EQ(tna_db_trans_start(0), 0);
            const int found = d_recfrst(c.rec, &view_db_task, CURR_DB);
            EXPECT_TRUE(found == S_OKAY || found == S_NOTFOUND) << found;
            ASSERT_EQ(tna_db_trans_end(0), 0);
        }
        const std::string bytes = read_file(c.file);
        if (c.how == RENAMED_OVER) {
            write_file("replacement", bytes);
            ASSERT_EQ(rename("replacement", c.file), 0);
        } else if (c.how == REMOVED) {
            ASSERT_EQ(unlink(c.file), 0);
        } else {
            ASSERT_EQ(link(c.file, "copy"), 0);
        }
        const bool lost = c.how != SECOND_NAME;
        // A write transaction looks at the held files a tenth of a second
        // after its last look.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        int rc = 0;
        std::string said;
        {
            ks_base_test::Capture capture;
            rc = tna_db_trans_start(1);
            if (rc == 0) tna_db_trans_end(1);
            said = capture.text();
        }
        EXPECT_EQ(rc, lost ? 1052 : 1081);
        EXPECT_NE(said.find(std::string(c.file) + "\" " + (lost ? "lost its name" : "has a second name")),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find(lost ? "second name" : "lost its name"), std::string::npos) << said;
        char path[1024] = "";
        EXPECT_EQ(tna_db_write_refusal(path, sizeof path), lost ? ENOENT : EMLINK);
        EXPECT_NE(std::string(path).find(c.file), std::string::npos) << path;
        // Reads go on.
        ASSERT_EQ(tna_db_trans_start(0), 0);
        EXPECT_EQ(tna_db_trans_end(0), 0);
        {
            ks_base_test::Capture capture;
            rc = tarn_db_close();
        }
        // A copy of the state file keeps its letter (and the close says so).
        if (lost || std::string(c.file) != "tarn_db.state") {
            EXPECT_EQ(rc, 0);
        }
        if (c.how == RENAMED_OVER) {
            EXPECT_EQ(read_file(c.file), bytes);  // the file now at the name is not written
        }
        tna_db_close_db();
        tna_db_state_file_close();
    }
}

// The database directory swapped for a link to another database (here the
// view's own, moved aside) is not opened: nothing there is read or written.
TEST_F(StorageLinkTest, ADatabaseDirectoryThatIsALinkIsNotOpened)
{
    create();
    ASSERT_EQ(tarn_db_close(), 0);
    std::vector<std::pair<std::string, std::string>> before;
    for (const std::string &n : engine_files())
        before.emplace_back(n.substr(3), read_file(n));
    ASSERT_EQ(rename("db", "outside"), 0);
    ASSERT_EQ(symlink((dir_ + "/outside").c_str(), "db"), 0);
    {
        ks_base_test::Capture capture;
        int rc = tna_db_open_db(0, 512);
        if (rc == 0)
            rc = tna_db_init_db();
        EXPECT_NE(rc, 0);
        EXPECT_NE(capture.text().find("symbolic links"), std::string::npos) << capture.text();
    }
    tna_db_close_db();
    for (const auto &f : before)
        EXPECT_EQ(read_file("outside/" + f.first), f.second) << f.first;
}

// A new database copies its dictionary into "db": a link at "db" or at a
// dictionary file's name, a second name of a file elsewhere, or a pipe
// there takes no byte, mode or time of it; nor does the copy wait on the
// pipe. "db" a link is refused.
TEST_F(StorageLinkTest, TheDictionaryIsCopiedOnlyIntoFilesOfItsOwn)
{
    struct Case {
        const char *what;
        const char *at;
        std::function<int(const std::string &target, const char *at)> plant;
    };
    auto sym = [](const std::string &target, const char *at) { return symlink(target.c_str(), at); };
    auto hard = [](const std::string &target, const char *at) { return link(target.c_str(), at); };
    auto fifo = [](const std::string &, const char *at) { return mkfifo(at, 0600); };
    const Case cases[] = {
        {"a link at the dictionary", "db/tarn_db.dbd", sym},
        {"a second name at the dictionary", "db/tarn_db.dbd", hard},
        {"a pipe at the schema version", "db/tarn_db_schema_version", fifo},
        {"a link at the database directory", "db", sym},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string storage = dir_ + "/case" + std::to_string(++n);
        ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
        ASSERT_EQ(chdir(storage.c_str()), 0);
        ASSERT_EQ(mkdir(".s", 0777), 0);
        ASSERT_EQ(mkdir("outside", 0700), 0);
        write_file("outside/target", "precious\n");
        ASSERT_EQ(chmod("outside/target", 0604), 0);
        const bool whole_dir = std::string(c.at) == "db";
        if (!whole_dir) {
            ASSERT_EQ(mkdir("db", 0777), 0);
        }
        ASSERT_EQ(c.plant(storage + (whole_dir ? "/outside" : "/outside/target"), c.at), 0);
        std::atomic<bool> done{false};
        int rc = 0;
        std::thread init([&] {
            ks_base_test::Capture capture;
            int created = 0;
            rc = tarn_db_init(&created);
            done = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(done) << "the copy waits on the pipe";
        if (!done) {
            // Let a stalled copy go: the pipe read to its end.
            int reader = open(c.at, O_RDONLY);
            char buf[4096];
            while (reader >= 0 && read(reader, buf, sizeof buf) > 0) {
            }
            if (reader >= 0) close(reader);
        }
        init.join();
        // A name in "db" is the database's to replace; a "db" that leads
        // elsewhere is no database of this storage.
        if (whole_dir) {
            EXPECT_NE(rc, 0);
        }
        EXPECT_EQ(read_file("outside/target"), "precious\n");
        EXPECT_EQ(mode_of("outside/target"), 0604u);
        struct stat st;
        EXPECT_NE(lstat("outside/tarn_db.dbd", &st), 0);
        EXPECT_NE(lstat("outside/tarn_db_schema_version", &st), 0);
        tna_db_close_db();
        tna_db_state_file_close();
    }
}

// A dump part's name held by a second name of a file elsewhere, or by a
// pipe: the dump neither truncates, rewrites nor changes the mode of that
// file, and does not wait for a reader of the pipe (it would never come).
TEST_F(StorageLinkTest, ADumpPartIsWrittenOnlyIntoAFileOfItsOwn)
{
    create();
    ASSERT_EQ(mkdir("outside", 0700), 0);
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "pipe" : "second name");
        write_file("outside/target", "precious\n");
        ASSERT_EQ(chmod("outside/target", 0644), 0);
        unlink(TNA_DB_DUMP_FILE);
        ASSERT_EQ(pipe ? mkfifo(TNA_DB_DUMP_FILE, 0600) : link("outside/target", TNA_DB_DUMP_FILE), 0);
        std::atomic<bool> done{false};
        int rc = 0;
        std::thread dump([&] {
            ks_base_test::Capture capture;
            rc = tna_db_dump_write(0x1234);
            done = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(done) << "the dump waits on the pipe";
        // A stalled dump is let go: the pipe read to its end.
        int reader = pipe ? open(TNA_DB_DUMP_FILE, O_RDONLY | O_NONBLOCK) : -1;
        char buf[4096];
        while (!done)
            if (reader < 0 || read(reader, buf, sizeof buf) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        dump.join();
        if (reader >= 0) close(reader);
        EXPECT_NE(rc, 0);
        EXPECT_EQ(read_file("outside/target"), "precious\n");
        EXPECT_EQ(mode_of("outside/target"), 0644u);
    }
    unlink(TNA_DB_DUMP_FILE);
    EXPECT_EQ(tna_db_dump_write(0x1234), 0);
    EXPECT_EQ(mode_of(TNA_DB_DUMP_FILE), 0600u);
}

// A dump part whose name is a link is not loaded: what it names is no dump of
// this view.
TEST_F(StorageLinkTest, ADumpPartThatIsALinkIsNotLoaded)
{
    create();
    ASSERT_EQ(tna_db_dump_write(0x1234), 0);
    ASSERT_EQ(mkdir("outside", 0700), 0);
    ASSERT_EQ(rename(TNA_DB_DUMP_FILE, "outside/dump"), 0);
    ASSERT_EQ(symlink((dir_ + "/outside/dump").c_str(), TNA_DB_DUMP_FILE), 0);
    ks_base_test::Capture capture;
    tna_db_load_counts counts{};
    EXPECT_NE(tna_db_load_db_counts(&counts), 0);
    EXPECT_EQ(counts.loaded, 0);
    EXPECT_NE(capture.text().find(TNA_DB_DUMP_FILE), std::string::npos) << capture.text();
}

TEST(ViewDbNamesTest, HashAndZeroLengthRead)
{
    EXPECT_EQ(tna_db_hash_name(""), 0u);
    EXPECT_EQ(tna_db_hash_name("a"), 97u);
    EXPECT_EQ(tna_db_hash_name("ab"), (97u << 5) + 98u);
    // Bytes from 0x80 add negative values.
    EXPECT_EQ(tna_db_hash_name("\x80"), 0xFFFFFF80u);
    EXPECT_EQ(tna_db_hash_name("a\xff"), (97u << 5) - 1u);
    // A zero length reads nothing, even outside a transaction.
    EXPECT_EQ(tna_db_bytes_read(1, 2, nullptr, 0), 0);
    EXPECT_EQ(tna_orla_err("D_TEST", "DB_VOB", -1), 1008);
}

} // namespace
} // namespace tnadbtest
