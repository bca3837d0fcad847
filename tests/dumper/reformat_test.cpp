// The reformat sequence run for real (the dump program, "db" set aside, the
// loader): a start that crashes at each step and is restarted, dump programs
// that fail, a blocked rename, a load stopped by a bad record and a load whose
// crs-file sync fails.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "dbengine/d_api.h"
#include "dump_parse.h"
#include "dumper_fixture.h"
#include "ks/base_capture.h"
#include "ks/fileutl.h"
#include "ks/pfm.h"
#include "nt/ntregy.h"
#include "tbs/tbs_product.h"
#include "odfs/tnadb/tnagent_db_load.h"
#include "odfs/tnadb/tnagent_db_reformat.h"
#include "tbs/tbs_status.h"

// The crs file's sync fails while this is set: the loader's last step.
static std::atomic<bool> g_fail_crs_sync{false};

extern "C" int fsync(int fd)
{
    using fsync_fn = int (*)(int);
    static fsync_fn real = reinterpret_cast<fsync_fn>(dlsym(RTLD_NEXT, "fsync"));
    if (g_fail_crs_sync.load() && fd >= 0 && fd == db_cr_file_fd) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

namespace dumpertest {
namespace {

using korvid_test::read_file;
using korvid_test::write_file;

// The product home of this process (set up by main before any test, since
// the product's directories are fixed at their first use): the build's
// dictionary and a dump program that each test chooses.
std::string g_product;

std::string dumper_path() { return g_product + "/bin/tarn_dumper_1"; }

// The dump program becomes the build's (null), the given shell script, or
// nothing at all ("").
void use_dumper(const char *script)
{
    const std::string prog = dumper_path();
    unlink(prog.c_str());
    if (script == nullptr) {
        ASSERT_EQ(symlink((korvid_test::build_dir() + "/bin/tarn_dumper_1").c_str(), prog.c_str()), 0);
    } else if (*script != '\0') {
        write_file(prog, script);
        ASSERT_EQ(chmod(prog.c_str(), 0700), 0);
    }
}

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Names in the current directory that begin with prefix.
std::vector<std::string> names_with(const std::string &prefix)
{
    std::vector<std::string> out;
    DIR *d = opendir(".");
    if (d == nullptr) return out;
    while (dirent *e = readdir(d))
        if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The records of the open database as the dump writes them, without the
// header and with the name-space file ids blanked (a load numbers them anew).
std::vector<record> snapshot()
{
    EXPECT_FALSE(exists(TNA_DB_DUMP_FILE)) << "a dump part would be overwritten";
    EXPECT_EQ(tna_db_dump_write(0), 0);
    std::string text = read_file(TNA_DB_DUMP_FILE);
    unlink(TNA_DB_DUMP_FILE);
    std::string err;
    std::vector<record> recs = parse(text, &err);
    EXPECT_EQ(err, "");
    if (!recs.empty() && recs.front().keyword == "Ver") recs.erase(recs.begin());
    for (record &r : recs) {
        const tna_db_dump_keyword *row = tna_db_dump_find_keyword(r.keyword.c_str());
        for (size_t i = 0; row != nullptr && i < row->nfields; ++i)
            if (row->fields[i].kind == TNA_DUMP_ATTR_NS) r.fields[i].at(2) = "*";
    }
    return recs;
}

void expect_same(const std::vector<record> &got, const std::vector<record> &want)
{
    auto keywords = [](const std::vector<record> &v) {
        std::string k;
        for (const record &r : v) k += r.keyword + " ";
        return k;
    };
    ASSERT_EQ(got.size(), want.size()) << keywords(got) << "\n" << keywords(want);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].keyword, want[i].keyword) << "record " << i;
        EXPECT_EQ(got[i].fields, want[i].fields) << "record " << i << " " << want[i].keyword;
    }
}

// The populated view database as a clean reformat leaves it (the fields a
// load computes afresh are computed), then closed as a run that did not sync
// leaves it (state `m`); original_ holds its records.
class ReformatTest : public DumpDbTest {
protected:
    void SetUp() override
    {
        use_dumper(nullptr);
        DumpDbTest::SetUp();
        if (HasFatalFailure()) return;
        leave_unsynced();
        start();
        if (HasFatalFailure()) return;
        original_ = snapshot();
        ASSERT_GT(original_.size(), 20u);
        leave_unsynced();
    }
    void TearDown() override
    {
        g_fail_crs_sync = false;
        tna_db_reformat_set_step_hook(nullptr);
        tna_db_reformat_set_rename(nullptr);
        tna_db_reformat_set_rename_wait(60000);
        tna_db_load_set_record_hook(nullptr);
        DumpDbTest::TearDown();
    }

    static void leave_unsynced()
    {
        ASSERT_EQ(tna_db_close_db(), 0);
        ASSERT_EQ(tna_db_state_file_open(), 0);
        ASSERT_EQ(tna_db_state_change('m'), 0);
        ASSERT_EQ(tna_db_state_file_close(), 0);
    }
    // The agent's start: recovery by reformat, then the database opens.
    void start()
    {
        int created = 1;
        ASSERT_EQ(tarn_db_init(&created), 0);
        EXPECT_EQ(created, 0);
        EXPECT_EQ(state_file(), "i\n");
    }
    // The state file open with the letter, the database closed: as start-up
    // calls tarn_db_reformat.
    static void state_only(int letter)
    {
        ASSERT_EQ(tna_db_state_file_open(), 0);
        ASSERT_EQ(tna_db_state_change(letter), 0);
    }
    // Reopens the database as it is, for reading, after a reformat that failed.
    static void reopen()
    {
        ASSERT_EQ(tna_db_state_file_open(), 0);
        ASSERT_EQ(tna_db_open_db(0, 512), 0);
    }
    std::vector<record> original_;
};

// ---------------------------------------------------------------- crashes

enum { CRASH_MID_LOAD = -1 };
const int kCrashed = 42;
std::atomic<int> g_crash_step{0};
std::atomic<int> g_crash_record{0};

void crash_at_step(int step)
{
    if (step == g_crash_step) _exit(kCrashed);
}
void crash_at_record(int, int record)
{
    if (record == g_crash_record) _exit(kCrashed);
}

struct crash_case {
    const char *name;
    int step;
};
void PrintTo(const crash_case &c, std::ostream *os) { *os << c.name; }

class ReformatCrashTest : public ReformatTest, public ::testing::WithParamInterface<crash_case> {};

// A start that ends at the step (its process exits there), then a start of
// a new process: the view opens with every record, and no dump part or
// database the crashed run left is overwritten.
TEST_P(ReformatCrashTest, RestartOpensWithEveryRecord)
{
    const crash_case c = GetParam();
    g_crash_step = c.step;
    g_crash_record = static_cast<int>(original_.size() / 2);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (c.step == CRASH_MID_LOAD)
            tna_db_load_set_record_hook(crash_at_record);
        else
            tna_db_reformat_set_step_hook(crash_at_step);
        int created = 0;
        tarn_db_init(&created);
        _exit(1); // the crash point was never reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kCrashed);

    const std::string dump_at_crash = read_file(TNA_DB_DUMP_FILE);
    ASSERT_EQ(dump_at_crash.empty(), c.step == TNA_DB_REFORMAT_LOADED) << "a clean load removes the dump";
    const bool renamed = c.step != TNA_DB_REFORMAT_DUMPED && c.step != TNA_DB_REFORMAT_STATE_D;
    EXPECT_EQ(exists("db.dumped"), renamed);
    EXPECT_EQ(state_file(), c.step == TNA_DB_REFORMAT_DUMPED ? "r\n" : c.step == TNA_DB_REFORMAT_LOADED ? "i\n" : "d\n");

    start();
    if (HasFatalFailure()) return;
    expect_same(snapshot(), original_);
    EXPECT_FALSE(exists(TNA_DB_DUMP_FILE));
    if (c.step == TNA_DB_REFORMAT_DUMPED) {
        // The restart dumped again; the crashed run's dump was moved aside.
        EXPECT_EQ(read_file(TNA_DB_DUMP_FILE ".kept/" TNA_DB_DUMP_FILE), dump_at_crash);
    } else {
        EXPECT_TRUE(names_with(TNA_DB_DUMP_FILE ".kept").empty());
    }
    // The database the crashed run set aside stays; what the restart set
    // aside itself goes once its load is in.
    EXPECT_EQ(exists("db.dumped"), renamed);
    EXPECT_FALSE(exists("db.dumped.1"));
}

INSTANTIATE_TEST_SUITE_P(Steps, ReformatCrashTest,
                         ::testing::Values(crash_case{"AfterDump", TNA_DB_REFORMAT_DUMPED},
                                           crash_case{"AfterStateD", TNA_DB_REFORMAT_STATE_D},
                                           crash_case{"AfterRename", TNA_DB_REFORMAT_RENAMED},
                                           crash_case{"MidLoad", CRASH_MID_LOAD},
                                           crash_case{"AfterCommit", TNA_DB_REFORMAT_LOADED}),
                         [](const ::testing::TestParamInfo<crash_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- failures

// A dump program that cannot run, fails after writing part of a dump, or is
// killed: 1008 with its row, the database and the state as they were, and
// the partial dump not loaded. One whose exit says the disk refused a write
// gives that write's status (the database is sound), and only that exit.
TEST_F(ReformatTest, FailedDumpProgramLeavesTheDatabase)
{
    const struct {
        const char *what;
        const char *script; // "": no program
        const char *row;
        int status;
    } cases[] = {
        {"missing", "", "exited with status 8", 1008},
        {"exit 2", "#!/bin/sh\necho 'Ver 1 0 1' > \"$1/" TNA_DB_DUMP_FILE "\"\nexit 2\n", "exited with status 2", 1008},
        {"killed", "#!/bin/sh\nkill -9 $$\n", "exited due to signal 9", 1008},
        {"EIO", "#!/bin/sh\nexit 69\n", "exited with status 69", tbs_errno2status(EIO)},
        {"ENOSPC", "#!/bin/sh\nexit 92\n", "exited with status 92", tbs_errno2status(ENOSPC)},
        {"not an errno", "#!/bin/sh\nexit 64\n", "exited with status 64", 1008},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        use_dumper(c.script);
        state_only('r');
        ks_base_test::Capture capture;
        EXPECT_EQ(tarn_db_reformat(0), c.status);
        EXPECT_NE(capture.text().find(dumper_path() + " " + c.row), std::string::npos)
            << capture.text();
        EXPECT_EQ(state_file(), "r\n");
        EXPECT_TRUE(exists("db/tarn_db.dbd"));
        EXPECT_TRUE(names_with("db.dumped").empty());
        if (exists(TNA_DB_DUMP_FILE)) {
            EXPECT_EQ(read_file(TNA_DB_DUMP_FILE), "Ver 1 0 1\n");
            unlink(TNA_DB_DUMP_FILE);
        }
        reopen();
        expect_same(snapshot(), original_);
        leave_unsynced();
    }
    reopen();
}

// A rename of "db" that another process blocks is tried twice more; one that
// stays blocked fails with the state at `d`, and the next start loads.
int g_renames;
int g_blocked_renames;
int blocked_rename(const char *old_path, const char *suffix, size_t capacity, char *out)
{
    if (exists(old_path) && g_renames++ < g_blocked_renames) {
        errno = EBUSY;
        return 1;
    }
    return fileutl_rename_unique(old_path, suffix, capacity, out);
}

TEST_F(ReformatTest, BlockedRenameIsRetriedTwice)
{
    tna_db_reformat_set_rename(blocked_rename);
    tna_db_reformat_set_rename_wait(10);
    g_renames = 0;
    g_blocked_renames = 2;
    {
        ks_base_test::Capture capture;
        start();
        EXPECT_EQ(korvid_test::count_of(capture.text(), "Unable to rename \"db\" to \"db.dumped\""), 2)
            << capture.text();
    }
    EXPECT_EQ(g_renames, 3);
    expect_same(snapshot(), original_);

    leave_unsynced();
    g_renames = 0;
    g_blocked_renames = 3;
    int created = 0;
    EXPECT_EQ(tarn_db_init(&created), 1023);
    EXPECT_EQ(g_renames, 3);
    EXPECT_EQ(state_file(), "d\n");
    EXPECT_TRUE(exists("db/tarn_db.dbd"));
    EXPECT_TRUE(exists(TNA_DB_DUMP_FILE));

    tna_db_state_file_close();
    tna_db_reformat_set_rename(nullptr);
    start();
    expect_same(snapshot(), original_);
}

// A record the loader cannot read stops the load: what came before it is
// committed and the state reads `m`; the next start dumps that database,
// moving the old dump aside first, and loads it.
TEST_F(ReformatTest, BadRecordCommitsWhatCameBeforeAndKeepsTheDump)
{
    // The database's dump with an unknown keyword before its first Name.
    reopen();
    ASSERT_EQ(tna_db_dump_write(1), 0);
    ASSERT_EQ(rename(TNA_DB_DUMP_FILE, "good.dump"), 0);
    leave_unsynced();
    std::string good = read_file("good.dump");
    size_t cut = good.find("\nName ");
    ASSERT_NE(cut, std::string::npos);
    const std::string bad = good.substr(0, cut + 1) + "vob\n" + good.substr(cut + 1);
    write_file("bad.dump", bad);
    std::vector<record> before_names;
    for (const record &r : original_) {
        if (r.keyword == "Name") break;
        before_names.push_back(r);
        // A directory's size counts its entries, none of which loaded.
        if (r.keyword != "Inode") continue;
        std::vector<std::string> &attr = before_names.back().fields.at(TNA_DUMP_INODE_ATTR);
        if (attr.at(0) == "2") attr.at(4) = "0";
    }
    before_names.push_back(original_.back()); // Eof

    const std::string copy_bad = "#!/bin/sh\ncp \"" + path("bad.dump") + "\" \"$1/" TNA_DB_DUMP_FILE "\"\n";
    use_dumper(copy_bad.c_str());
    state_only('r');
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(tarn_db_reformat(0), 1008);
        EXPECT_NE(capture.text().find("Unable to decode record"), std::string::npos) << capture.text();
    }
    EXPECT_EQ(state_file(), "m\n");
    EXPECT_EQ(tna_db_trans_start(0), 1008); // nothing is left open
    // The sync timer that `m` schedules (its first tick sees the load's
    // writes, the second syncs) finds nothing open: the partial database
    // must not read as in sync.
    tna_db_state_sync_timer(nullptr);
    tna_db_state_sync_timer(nullptr);
    EXPECT_EQ(state_file(), "m\n");
    EXPECT_EQ(read_file(TNA_DB_DUMP_FILE), bad);
    EXPECT_TRUE(exists("db.dumped")); // the dumped database is kept too
    tna_db_state_file_close();

    use_dumper(nullptr);
    {
        ks_base_test::Capture capture;
        start();
        EXPECT_NE(capture.text().find(TNA_DB_DUMP_FILE " moved to " TNA_DB_DUMP_FILE ".kept/" TNA_DB_DUMP_FILE),
                  std::string::npos)
            << capture.text();
    }
    EXPECT_EQ(read_file(TNA_DB_DUMP_FILE ".kept/" TNA_DB_DUMP_FILE), bad);
    expect_same(snapshot(), before_names);
}

// Rewrites the record at dbid in the open database (one write transaction).
template <typename Rec> void damage(uint32_t dbid, const std::function<void(Rec &)> &change)
{
    ASSERT_EQ(tna_db_trans_start(1), 0);
    DB_ADDR a = dbid & ~TNA_DB_DBID_BIT;
    Rec r;
    ASSERT_EQ(d_crset(&a, &view_db_task, CURR_DB), S_OKAY);
    ASSERT_EQ(d_recread(&r, &view_db_task, CURR_DB), S_OKAY);
    change(r);
    ASSERT_EQ(d_recwrite(&r, &view_db_task, CURR_DB), S_OKAY);
    ASSERT_EQ(tna_db_trans_end(1), 0);
}

// Damages that leave a view-private file's VOB unknown to the dump.
struct vob_damage {
    const char *name;
    const char *row; // what the dump program prints
    void (*apply)(uint32_t vob, uint32_t file);
};
void PrintTo(const vob_damage &d, std::ostream *os) { *os << d.name; }

class ReformatDamageTest : public ReformatTest, public ::testing::WithParamInterface<vob_damage> {};

// A view-private file of the second VOB whose container is a real file, then
// the damage: the dump program fails, and the reformat leaves the database,
// its state and the container as they were, rather than reloading the file
// as one without a VOB (whose container the loader would remove).
TEST_P(ReformatDamageTest, DumpFailsAndTheContainerStays)
{
    ASSERT_EQ(mkdir(".s/00007", 0777), 0);
    write_file(".s/00007/private", "contents");
    reopen();
    // The reformat of SetUp numbered the records anew.
    ASSERT_EQ(tna_db_trans_start(1), 0);
    uint32_t vob = 0, file = 0;
    ASSERT_EQ(tna_db_vob_lookup(&vob2_uuid_, &vob), 0);
    const tbs_oid_t oid = tnadbtest::vns_oid(900);
    tbs_fstat_db_t fa = tnadbtest::vns_attrs(TBS_FTYPE_REG, 0644);
    ASSERT_EQ(tna_db_inode_create(vob, &oid, &fa, 19, &file, nullptr), 0);
    ASSERT_EQ(tna_db_inode_write_text(file, "00007/private"), 0);
    ASSERT_EQ(tna_db_trans_end(1), 0);
    GetParam().apply(vob, file);
    if (HasFatalFailure()) return;
    leave_unsynced();

    state_only('r');
    {
        ks_base_test::Capture capture;
        EXPECT_EQ(tarn_db_reformat(0), 1008);
        EXPECT_NE(capture.text().find(GetParam().row), std::string::npos) << capture.text();
        EXPECT_NE(capture.text().find(dumper_path() + " exited with status 2"), std::string::npos) << capture.text();
    }
    EXPECT_EQ(read_file(".s/00007/private"), "contents");
    EXPECT_EQ(state_file(), "r\n");
    EXPECT_TRUE(names_with("db.dumped").empty());
    // The database is still the one with the file in it.
    tna_db_state_file_close();
    reopen();
    ASSERT_EQ(tna_db_trans_start(0), 0);
    char text[64] = "";
    EXPECT_EQ(tna_db_inode_read_text(file, text, sizeof text), 0);
    EXPECT_STREQ(text, "00007/private");
    tna_db_trans_end(0);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, ReformatDamageTest,
    ::testing::Values(
        // The VOB's name is said to go on in a byte stream that is not there.
        vob_damage{"UnreadableVobRecord", "db_vob_read of",
                   [](uint32_t vob, uint32_t) {
                       damage<tna_db_vob_rec>(vob, [](tna_db_vob_rec &r) {
                           r.text_len = TNA_DB_VOB_TEXT_INLINE + 10;
                           r.bytes_dba = 0;
                       });
                   }},
        // The VOB record has lost its uuid, by which the loader would find it.
        vob_damage{"VobWithoutUuid", "db_vob_get_uuid to vob_dba",
                   [](uint32_t vob, uint32_t) {
                       damage<tna_db_vob_rec>(vob, [](tna_db_vob_rec &r) {
                           std::memset(r.replica_uuid, 0, sizeof r.replica_uuid);
                       });
                   }},
        // The inode's VOB address is a record that is no VOB.
        vob_damage{"InodeNamingNoVob", "db_vob_get_uuid to vob_dba",
                   [](uint32_t, uint32_t file) {
                       damage<tna_db_inode_rec>(file,
                                                [file](tna_db_inode_rec &r) { r.vob_dba = file & ~TNA_DB_DBID_BIT; });
                   }}),
    [](const ::testing::TestParamInfo<vob_damage> &i) { return std::string(i.param.name); });

// A load whose crs-file sync fails is no load: 1008 with the state still at
// `d` and the dump in place, so the next start loads again.
TEST_F(ReformatTest, FailedCrsSyncLeavesStateD)
{
    state_only('r');
    g_fail_crs_sync = true;
    EXPECT_EQ(tarn_db_reformat(0), 1008);
    g_fail_crs_sync = false;
    EXPECT_EQ(state_file(), "d\n");
    EXPECT_TRUE(exists(TNA_DB_DUMP_FILE));
    EXPECT_EQ(tna_db_trans_start(0), 1023); // nothing is left open
    tna_db_state_file_close();

    start();
    expect_same(snapshot(), original_);
    EXPECT_TRUE(names_with("db.dumped").size() == 1u); // the first run's, kept
}

} // namespace
} // namespace dumpertest

// The product home is fixed before the first test; its registry entry is
// written into a directory of its own, never the user's.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pfm_init();
    const std::string home = korvid_test::make_temp_dir("reformat-product");
    dumpertest::g_product = home;
    const std::string bin = home + "/bin", registry = home + "/registry";
    if (mkdir(bin.c_str(), 0700) != 0 || mkdir(registry.c_str(), 0700) != 0) return 1;
    for (const char *f : {"tarn_db.dbd", "tarn_db_schema_version"})
        if (symlink((korvid_test::build_dir() + "/bin/" + f).c_str(), (bin + "/" + f).c_str()) != 0) return 1;
    setenv("KORVID_REGISTRY_DIR", registry.c_str(), 1);
    char probe[TBS_PRODUCT_PATH_MAX];
    if (ntregy_set_param(NTREGY_ProductHome, home.c_str(), nullptr) != 0 ||
        tbs_product_server_dir(probe, "tarn_db.dbd") == nullptr || std::string(probe) != bin + "/tarn_db.dbd")
        return 1;
    int rc = RUN_ALL_TESTS();
    korvid_test::remove_tree(home);
    return rc;
}
