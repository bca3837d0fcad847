// The dump program as a process: its command line, and dumps of an empty and
// of a populated view database.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "dump_parse.h"
#include "dumper_fixture.h"

// Starts the built program as a child process, collects its exit status and output, and compares
// them and the dump files with what is expected. The database tests close the database in this
// process before the run and open it again afterwards. Dumps are read back through parse(), and
// one of them is compared with a dump written in process. The environment declared here is handed
// to the child unchanged.
extern char **environ;

namespace dumpertest {
namespace {

// A start failure, a timeout or death by a signal leaves status at -1, which no test expects, so
// such a run cannot pass for a normal exit.
struct run_result {
    int status = -1; // exit status; -1 when it did not exit normally in time
    std::string out, err;
};

// Runs the built dump program with args in cwd; output goes through files
// beside the sandbox. Waits at most a minute.
run_result run_dumper(const std::vector<std::string> &args, const std::string &cwd, const std::string &scratch)
{
    run_result r;
    std::string prog = korvid_test::build_dir() + "/bin/tarn_dumper_1";
    std::vector<char *> argv;
    // argv only borrows the characters of prog and args, so both must stay unchanged until the
    // spawn. The casts are needed because posix_spawn takes pointers to non-const char.
    argv.push_back(const_cast<char *>(prog.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out = scratch + "/dumper.out", err = scratch + "/dumper.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child opens these files itself, after the change to cwd, while the parent reads them
    // after changing back. A relative scratch would therefore name two different places unless cwd
    // is already the current directory. Files also spare the parent from draining pipes while it
    // waits.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char old[4096];
    // The child inherits the parent's working directory, so the whole test process moves to cwd
    // and returns right after the spawn.
    if (getcwd(old, sizeof old) == nullptr || chdir(cwd.c_str()) != 0) {
        ADD_FAILURE() << "cannot enter " << cwd;
        return r;
    }
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so rc is reported and not errno.
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    EXPECT_EQ(chdir(old), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << prog << ": " << rc;
        return r;
    }
    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs; the loop sleeps 10 ms between
    // tries and ends on exit, error or deadline.
    while ((done = waitpid(pid, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(pid, SIGKILL);
        // The blocking wait after the kill reaps the child, so no zombie is left and its output
        // files have stopped growing.
        waitpid(pid, &wstatus, 0);
        ADD_FAILURE() << "the dump program did not end";
    } else if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    }
    r.out = korvid_test::read_file(out);
    r.err = korvid_test::read_file(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    // readdir promises no order, so the names are sorted to make lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

class DumperCliTest : public korvid_test::SandboxTest {};

TEST_F(DumperCliTest, CommandLine)
{
    // The captured output goes to scratch, outside view, so that it cannot spoil the check that
    // view stays empty.
    const std::string view = path("view"), scratch = path("scratch");
    ASSERT_EQ(mkdir(view.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
    // Compared as a prefix only; what follows the opening parenthesis is left open.
    const std::string banner = "tarn_dumper_1                     9.0.1.5 (";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_starts, err_has;
    } cases[] = {
        {{"-ver"}, 0, banner, ""},
        {{"-VERSION", view}, 0, banner, ""},
        {{"-verall"}, 0, banner, ""},
        {{}, 2, "", "usage:"},
        {{view, view}, 2, "", "usage:"},
        {{"-x", view}, 2, "", "usage:"},
        {{view + "/missing"}, 2, "", "Unable to open file \"" + view + "/missing\""},
    };
    for (const Case &c : cases) {
        std::string what;
        for (const std::string &a : c.args) what += " [" + a + "]";
        run_result r = run_dumper(c.args, view, scratch);
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        // rfind from position 0 tests for a prefix. An empty out_starts matches any output, so the
        // failing command lines have only their status and stderr checked.
        EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << what << ": " << r.out;
        if (!c.out_starts.empty()) {
            EXPECT_EQ(r.out.back(), '\n') << what;
        }
        // An empty err_has is found at position 0, so the version rows accept any stderr.
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << what << ": " << r.err;
        // None of these touches the view directory.
        EXPECT_TRUE(listing(view).empty()) << what;
    }
}

class DumperRunTest : public tnadbtest::ViewDbTest {
protected:
    void close_db()
    {
        // The database is closed before its state file; reopen_db() goes the opposite way.
        ASSERT_EQ(tna_db_close_db(), 0);
        tna_db_state_file_close();
    }
    void reopen_db()
    {
        ASSERT_EQ(tna_db_state_file_open(), 0);
        ASSERT_EQ(tna_db_open_db(0, 512), 0);
    }
};

TEST_F(DumperRunTest, EmptyDatabaseGivesOnePartWithHeaderAndEof)
{
    create();
    close_db();
    // The program takes the header time from its own clock, so the test brackets the run: the hex
    // value must lie between before and after, both included.
    uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    run_result r = run_dumper({dir_}, dir_, dir_ + "/.s");
    uint32_t after = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_EQ(r.status, 0) << r.err;
    // The name is relative, so this relies on the test's current directory being dir_, where the
    // program ran.
    std::string dump = korvid_test::read_file(TNA_DB_DUMP_FILE);
    std::vector<record> recs = parse(dump);
    ASSERT_EQ(recs.size(), 2u) << dump;
    EXPECT_EQ(recs[0].keyword, "Ver");
    EXPECT_EQ(recs[0].at(TNA_DUMP_VER_VERSION), "1");
    EXPECT_EQ(recs[0].at(TNA_DUMP_VER_PART), "0");
    uint32_t t = static_cast<uint32_t>(std::strtoul(recs[0].at(TNA_DUMP_VER_TIME).c_str(), nullptr, 16));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    // Everything behind the header's newline must be this one line, which rules out trailing
    // bytes.
    EXPECT_EQ(dump.substr(dump.find('\n') + 1), "Eof\n");
    struct stat st;
    ASSERT_EQ(stat(TNA_DB_DUMP_FILE, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(stat(TNA_DB_DUMP_FILE ".1", &st), 0);
    reopen_db();
}

class DumperPopulatedTest : public DumpDbTest {};

// The program, with its own cache layer, writes what the writer writes in
// process: every record of the populated database.
TEST_F(DumperPopulatedTest, ProgramDumpsEveryRecord)
{
    ASSERT_EQ(tna_db_dump_write(0x42), 0);
    std::vector<record> in_process = parse(part(0));
    // Moves the first dump out of the way, so that what is read below can only come from the
    // program.
    ASSERT_EQ(rename(TNA_DB_DUMP_FILE, "in_process"), 0);
    ASSERT_EQ(tna_db_close_db(), 0);
    tna_db_state_file_close();

    run_result r = run_dumper({dir_}, dir_, dir_ + "/.s");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string err;
    std::vector<record> by_program = parse(part(0), &err);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(part_exists(1));
    ASSERT_EQ(by_program.size(), in_process.size());
    // parse() turns a failure into a single record, so two unreadable dumps would agree in size;
    // this bound catches that.
    ASSERT_GT(by_program.size(), 30u);
    // Starts at 1 because the headers differ: one carries 0x42, the other the time of the run.
    for (size_t i = 1; i < by_program.size(); ++i) {
        EXPECT_EQ(by_program[i].keyword, in_process[i].keyword) << i;
        EXPECT_EQ(by_program[i].fields, in_process[i].fields) << i;
    }
    ASSERT_EQ(tna_db_state_file_open(), 0);
    ASSERT_EQ(tna_db_open_db(0, 512), 0);
}

} // namespace
} // namespace dumpertest
