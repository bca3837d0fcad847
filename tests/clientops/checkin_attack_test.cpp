// Checkin and Mkelem against a hostile user: a program that writes through
// a shared mapping, an agent killed while its removal has the file aside, a
// view whose text mode rewrites line ends. The user's newer bytes are never
// lost, and bytes the server's version does not hold are never cached as it.
#include "checkin_keep_fixture.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_Tmp_Record.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "support/cleartext_seed.h"
#include "tbs/tbs_uuid.h"
#include "view_step_hook.h"

namespace clientops_test
{
namespace
{


// A child of the test forked at a step of an operation: it goes on with
// the operation and ends (as if the agent were killed) at die_at; the
// parent waits for it there, then goes on as the agent would after a
// restart (the child's file system work is done, its records left). The
// view's idle record files go first: a child shares their locks with the
// parent, and what it records in them would look held by a live agent.
struct Killed {
    std::string storage;
    std::string fork_at;
    std::string fork_dir;     // the directory fork_at acts in
    std::string die_at;       // in any directory
    std::function<void()> before_fork; // the user's work, at fork_at
    std::function<void()> before_death; // the user's work, in the child
    bool forked = false;
    bool child = false;
    int status = -1;
};
inline Killed g_killed;

bool acts_in(int dirfd, const std::string &dir)
{
    struct stat at, want;
    return fstat(dirfd, &at) == 0 && ::stat(dir.c_str(), &want) == 0 && at.st_dev == want.st_dev &&
           at.st_ino == want.st_ino;
}

void fork_and_kill(const char *step, int dirfd)
{
    if (g_killed.child && g_killed.die_at == step) {
        if (g_killed.before_death)
            g_killed.before_death();
        _exit(0);
    }
    if (g_killed.forked || g_killed.fork_at != step || !acts_in(dirfd, g_killed.fork_dir))
        return;
    g_killed.forked = true;
    TNAgent_View_Path::Fd recs(
        ::open((g_killed.storage + "/" + TNAgent_Tmp_Record::kDirName).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat none;
    std::memset(&none, 0, sizeof none);
    if (recs.valid())
        TNAgent_View_Handler::get_view()->record_pool()->follow_dir(recs.get(), none);
    if (g_killed.before_fork)
        g_killed.before_fork();
    const pid_t pid = fork();
    if (pid == 0) {
        g_killed.child = true;
        // Killed at the very step it was forked at.
        if (g_killed.die_at == step)
            _exit(0);
        return;
    }
    int status = -1;
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        g_killed.status = status;
}

// A program of the user's that holds a file mapped shared and has written
// through the mapping once (its page is written and stays writable): each
// write() has it write kMapped through the mapping, which moves neither the
// file's size nor its times.
class MappedWriter
{
  public:
    explicit MappedWriter(const std::string &full)
    {
        int cmd[2], ack[2];
        if (::pipe2(cmd, O_CLOEXEC) != 0 || ::pipe2(ack, O_CLOEXEC) != 0)
            return;
        const int fd = ::open(full.c_str(), O_RDWR | O_CLOEXEC);
        pid_ = fd < 0 ? -1 : fork();
        if (pid_ == 0) {
            ::close(cmd[1]);
            ::close(ack[0]);
            const size_t len = sizeof kMapped - 1;
            void *mem = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (mem == MAP_FAILED)
                _exit(1);
            volatile char *map = static_cast<volatile char *>(mem);
            map[0] = map[0];
            char c = 'k';
            if (::write(ack[1], &c, 1) != 1)
                _exit(1);
            while (::read(cmd[0], &c, 1) == 1) {
                for (size_t i = 0; i < len; ++i)
                    map[i] = kMapped[i];
                if (::write(ack[1], &c, 1) != 1)
                    _exit(1);
            }
            _exit(0);
        }
        if (fd >= 0)
            ::close(fd);
        ::close(cmd[0]);
        ::close(ack[1]);
        cmd_ = cmd[1];
        ack_ = ack[0];
        char c = 0;
        ready_ = pid_ > 0 && ::read(ack_, &c, 1) == 1;
    }
    ~MappedWriter()
    {
        ::close(cmd_);
        ::close(ack_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const
    {
        return ready_;
    }
    // Returns once the bytes are written.
    void write() const
    {
        char c = 'w';
        if (::write(cmd_, &c, 1) != 1 || ::read(ack_, &c, 1) != 1)
            std::abort();
    }

  private:
    pid_t pid_ = -1;
    int cmd_ = -1;
    int ack_ = -1;
    bool ready_ = false;
};

class CheckinAttack : public CheckinKeep
{
  protected:
    void TearDown() override
    {
        g_killed = Killed();
        CheckinKeep::TearDown();
    }

    void add_elements()
    {
        CheckinKeep::add_elements();
        fs::create_directories(in_view(src()));
    }

    // CheckinKeep's request, the server's version holding the bytes
    // checked in (kRead).
    std::string request(Op op, unsigned n, std::string *p, std::string *ver)
    {
        const std::string xml = CheckinKeep::request(op, n, p, ver);
        server_holds(*ver, kRead);
        return xml;
    }

    static const char *op_name(Op op)
    {
        return op == kMkelem ? "Mkelem" : op == kCheckin ? "Checkin" : "Checkin with the null oid";
    }

    // The served view's text mode as its metadata holds it ("": as the
    // view was made).
    void set_text_mode(const std::string &mode)
    {
        const std::string meta = TNAgent_View_Handler::get_view()->get_metadata_path();
        if (original_meta_.empty())
            original_meta_ = read(meta);
        const std::string &text = original_meta_;
        const size_t at = text.find("text-mode=");
        ASSERT_NE(at, std::string::npos) << text;
        const size_t end = text.find('\n', at);
        korvid_test::write_file(meta, mode.empty() ? text
                                                   : text.substr(0, at) + "text-mode=" + mode + text.substr(end));
        ASSERT_EQ(TNAgent_View_Handler::get_view()->read_metadata_file(0), 0);
        if (!mode.empty()) {
            ASSERT_EQ(TNAgent_View_Handler::get_view()->get_view_textmode(), mode);
        }
    }
    std::string original_meta_;

    // The hidden names of the agent's removals in dir.
    static std::vector<std::string> asides_in(const std::string &dir)
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (TNAgent_View_Path::is_aside_name(it->path().filename().string()))
                out.push_back(it->path().string());
        return out;
    }

    // The mapped bytes are in the view (at full, or beside it); then the
    // next case begins with neither the file nor anything aside.
    void mapped_bytes_in_view(const std::string &full, const std::string &mapped)
    {
        const std::string at_path = exists(full) ? read(full) : std::string();
        EXPECT_TRUE(at_path == mapped || files_holding(in_view(src()), mapped) != "")
            << "the mapped bytes are nowhere in the view; at the path: \"" << at_path << "\"";
        for (const std::string &a : asides_in(in_view(src())))
            ::unlink(a.c_str());
        ::unlink(full.c_str());
    }

    // Runs op's request with the agent killed while its removal has the
    // view's file aside: *aside gets the name the file is left under.
    void killed_aside(const std::string &xml, std::string *aside)
    {
        g_killed = Killed();
        g_killed.fork_at = "remove";
        g_killed.fork_dir = in_view(src());
        g_killed.die_at = "remove_aside";
        Reply reply;
        ASSERT_TRUE(run_killed(xml, &reply));
        const std::vector<std::string> asides = asides_in(in_view(src()));
        ASSERT_EQ(asides.size(), 1u) << "the killed removal left no file aside";
        *aside = asides[0];
    }

    // Runs op's request with the child forked as g_killed says; false (a
    // failure reported) when the child did not end at its step.
    bool run_killed(const std::string &xml, Reply *reply)
    {
        g_killed.storage = storage();
        TNAgent_View_Path::set_step_hook(fork_and_kill);
        *reply = run_op(xml);
        TNAgent_View_Path::set_step_hook(nullptr);
        if (g_killed.child)
            _exit(3); // the child never reached its step: never back into the test
        EXPECT_TRUE(g_killed.forked) << "not forked at " << g_killed.fork_at << ": " << last_response();
        EXPECT_TRUE(WIFEXITED(g_killed.status) && WEXITSTATUS(g_killed.status) == 0)
            << "the child did not end at " << g_killed.die_at;
        return g_killed.forked && WIFEXITED(g_killed.status) && WEXITSTATUS(g_killed.status) == 0;
    }
};

// The agent is killed while the removal of Checkin or Mkelem has the file
// aside; a program then maps that file shared and writes through the
// mapping (a page written twice: its size and times tell nothing of the
// second write), and goes on holding the mapping, or lets go of it. The
// view starts again: the mapped bytes, which neither the server's version
// nor the cache holds, are at the path (or aside, where another file took
// the name). A program holding the file mapped while the removal runs
// keeps it from going at all: the removal is refused its lease.
TEST_F(CheckinAttack, AMappedWriteAfterTheAgentIsKilledAsideOutlivesTheNextStart)
{
    struct Case {
        Op op;
        bool held; // the program still holds the mapping at the start
    };
    const Case cases[] = {{kCheckin, true}, {kCheckin, false}, {kMkelem, true}, {kMkelem, false}};
    add_elements();
    unsigned n = kFirst;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(op_name(c.op)) + (c.held ? ", the mapping held" : ", the mapping let go"));
        std::string p, ver;
        const std::string xml = request(c.op, n++, &p, &ver);
        const std::string full = in_view(p);
        write_view_file(p, kRead);
        ASSERT_FALSE(HasFatalFailure());

        std::string aside;
        ASSERT_NO_FATAL_FAILURE(killed_aside(xml, &aside));
        {
            std::unique_ptr<MappedWriter> writer(new MappedWriter(aside));
            ASSERT_TRUE(writer->ready());
            writer->write();
            if (!c.held)
                writer.reset();
            clean_as_a_start();
        }
        mapped_bytes_in_view(full, kMapped);
    }
}

// A cached file of a length the version's size does not allow is dropped
// before Checkin or Mkelem fetch the version, and the agent is killed while
// that removal has the cache file aside (the operation goes on as a next
// one would): once the view starts again, the cache directory holds
// nothing hidden, and the version read is the server's.
TEST_F(CheckinAttack, ACacheFileKilledWhileItGoesLeavesNothingHiddenInTheCache)
{
    add_elements();
    unsigned n = kFirst;
    tbs_uuid_t vob;
    ASSERT_EQ(tbs_str_to_uuid(alpha().replica.c_str(), &vob), 0);
    for (const Op op : {kCheckin, kMkelem}) {
        SCOPED_TRACE(op_name(op));
        std::string p, ver;
        const std::string xml = request(op, n++, &p, &ver);
        const std::string full = in_view(p);
        write_view_file(p, kRead);
        ASSERT_FALSE(HasFatalFailure());
        TNAgent_Cleartext misfit(vob, oid_from_text(ver), cache_dir(), nullptr);
        ASSERT_EQ(korvid_test::seed_cached(misfit, kSaved), 0) << misfit.get_error_message();
        const std::string cached = misfit.get_cache_path();
        g_killed = Killed();
        g_killed.fork_at = "remove";
        g_killed.fork_dir = cached.substr(0, cached.rfind('/'));
        g_killed.die_at = "remove_aside";
        Reply reply;
        ASSERT_TRUE(run_killed(xml, &reply));

        clean_as_a_start();
        EXPECT_EQ(read_version(ver), kRead);
        EXPECT_EQ(asides_in(cache_dir()), std::vector<std::string>{}) << "a hidden file stays in the cache";
        EXPECT_EQ(files_holding(cache_dir(), kSaved), "") << "the misfit stays in the cache";
        for (const std::string &a : asides_in(cache_dir()))
            ::unlink(a.c_str());
        ::unlink(full.c_str());
    }
}

// A view whose text mode rewrites line ends knows only a bound of the
// length a version's cleartext has. An editor's save of another length than
// the checked-in bytes, landed before Checkin or Mkelem looks at the file,
// is still not the server's version: it stays at the path, the operation
// says so, and a read of the version gets the server's bytes.
TEST_F(CheckinAttack, ASaveOfAnotherLengthIsNeverCachedInAViewThatRewritesLineEnds)
{
    add_elements();
    // The served view's text mode, as its metadata holds it.
    const std::string meta = TNAgent_View_Handler::get_view()->get_metadata_path();
    const std::string text = read(meta);
    const size_t at = text.find("text-mode=");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t end = text.find('\n', at);
    unsigned n = kFirst;
    for (const char *mode : {"crlf", "lf"}) {
        korvid_test::write_file(meta, text.substr(0, at) + "text-mode=" + mode + text.substr(end));
        ASSERT_EQ(TNAgent_View_Handler::get_view()->read_metadata_file(0), 0);
        ASSERT_EQ(TNAgent_View_Handler::get_view()->get_view_textmode(), mode);
        for (const Op op : {kCheckin, kMkelem}) {
            SCOPED_TRACE(std::string(mode) + ", " + (op == kMkelem ? "Mkelem" : "Checkin"));
            std::string p, ver;
            const std::string xml = request(op, n++, &p, &ver);
            const std::string full = in_view(p);
            write_view_file(p, kSaved);
            ASSERT_FALSE(HasFatalFailure());
            Reply reply = run_op(xml);
            says_kept(op, reply, full);
            EXPECT_EQ(read(full), kSaved);
            EXPECT_EQ(files_holding(cache_dir(), kSaved), "") << "the save cached as the version";
            EXPECT_EQ(read_version(ver), kRead);
        }
    }
}

// The removal of Checkin and Mkelem in views of every text mode, the
// version fetched by the operation or cached before it: the agent is
// killed while the file is aside, and a program then writes through a
// shared mapping of it and lets go. The view starts again: the mapped
// bytes, which neither the server's version nor the cache holds, are
// still in the view.
TEST_F(CheckinAttack, AMappedWriteKilledAsideWhileTheVersionIsCachedOutlivesTheNextStart)
{
    struct Case {
        const char *mode;  // "": as the view was made
        bool fetched_by_op; // the operation fetches the version itself
    };
    const Case cases[] = {{"", false}, {"crlf", true}, {"lf", true}, {"crlf", false}};
    add_elements();
    unsigned n = kFirst;
    for (const Case &c : cases) {
        set_text_mode(c.mode);
        ASSERT_FALSE(HasFatalFailure());
        for (const Op op : {kCheckin, kMkelem}) {
            SCOPED_TRACE(std::string("text mode \"") + c.mode + "\", " + op_name(op) +
                         (c.fetched_by_op ? ", fetching the version" : ", the version cached before"));
            std::string p, ver;
            const std::string xml = request(op, n++, &p, &ver);
            const std::string full = in_view(p);
            // The view's file holds the very bytes of the version as this
            // view caches it.
            const std::string version = read_version(ver);
            ASSERT_GE(version.size(), sizeof kMapped - 1);
            if (c.fetched_by_op) {
                bool there = false;
                ASSERT_EQ(::unlink(cache_file(ver, &there).c_str()), 0);
            }
            write_view_file(p, version);
            ASSERT_FALSE(HasFatalFailure());
            const std::string mapped = kMapped + version.substr(sizeof kMapped - 1);
            std::string aside;
            ASSERT_NO_FATAL_FAILURE(killed_aside(xml, &aside));
            {
                const MappedWriter writer(aside);
                ASSERT_TRUE(writer.ready());
                writer.write();
            } // the program is done with the file before the view starts again

            clean_as_a_start();
            mapped_bytes_in_view(full, mapped);
        }
    }
}

// The agent is killed while the removal of Checkin or Mkelem has the file
// aside; a program writes through a shared mapping of it and lets go; the
// clean-up of the next start is killed in turn while it settles the file.
// The clean-up after that finds the mapped bytes, which the cached version
// does not hold, and leaves them in the view.
TEST_F(CheckinAttack, AMappedWriteWhileACleanUpIsKilledOutlivesTheNextCleanUp)
{
    add_elements();
    unsigned n = kFirst;
    for (const Op op : {kCheckin, kMkelem}) {
        SCOPED_TRACE(op_name(op));
        std::string p, ver;
        const std::string xml = request(op, n++, &p, &ver);
        const std::string full = in_view(p);
        write_view_file(p, kRead);
        ASSERT_FALSE(HasFatalFailure());
        std::string aside;
        ASSERT_NO_FATAL_FAILURE(killed_aside(xml, &aside));
        {
            const MappedWriter writer(aside);
            ASSERT_TRUE(writer.ready());
            writer.write();
        }

        g_killed = Killed();
        g_killed.storage = storage();
        g_killed.fork_at = "settle";
        g_killed.fork_dir = in_view(src());
        g_killed.die_at = "settle";
        TNAgent_View_Path::set_step_hook(fork_and_kill);
        clean_as_a_start();
        TNAgent_View_Path::set_step_hook(nullptr);
        if (g_killed.child)
            _exit(3);
        ASSERT_TRUE(g_killed.forked) << "the clean-up never settled the file";
        ASSERT_TRUE(WIFEXITED(g_killed.status) && WEXITSTATUS(g_killed.status) == 0);
        clean_as_a_start();
        mapped_bytes_in_view(full, kMapped);
    }
}

// A file system that makes no unnamed file (O_TMPFILE refused, as some
// network and user-space file systems do; here for every open of the
// operation's thread, the view's and the storage's alike): Checkin with
// the null version oid, and a program holding the file mapped shared
// writes through the mapping while the check-in runs (once the version the
// view selects is fetched, or at the removal's first look). The check-in
// makes no copy of the file to compare with: the user's last bytes are at
// the path, the file is kept, and the reply says so.
TEST_F(CheckinAttack, AMappedWriteIsKeptWhereTheFileSystemMakesNoUnnamedFile)
{
    const char *const steps[] = {"fetched", "remove"};
    add_elements();
    unsigned n = kFirst;
    for (const char *step : steps) {
        SCOPED_TRACE(std::string("Checkin with the null oid, no unnamed file, a mapped write at ") + step);
        std::string p, ver;
        const std::string xml = request(kCheckinNull, n++, &p, &ver);
        const std::string full = in_view(p);
        write_view_file(p, kRead);
        ASSERT_FALSE(HasFatalFailure());
        const MappedWriter writer(full);
        ASSERT_TRUE(writer.ready());
        install_step_hook();
        g_at_step = AtStep();
        g_at_step.step = step;
        g_at_step.dir = in_view(src());
        g_at_step.act = [&writer] { writer.write(); };
        // The operation runs in a thread of its own whose openat refuses
        // O_TMPFILE (a filter of that thread only: it ends with it).
        Reply reply;
        bool filtered = false;
        std::thread op([&] {
            struct sock_filter code[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
                BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, __O_TMPFILE & ~O_DIRECTORY, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
            filtered = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                       ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
            if (filtered)
                reply = run_op(xml);
        });
        op.join();
        if (!filtered)
            GTEST_SKIP() << "no seccomp filter here";
        EXPECT_TRUE(g_at_step.done) << "the step was not reached: " << last_response();
        EXPECT_EQ(reply.status(), 20001) << last_response();
        EXPECT_EQ(reply.message.find("Unable to unlink file \"" + full + "\""), 0u) << last_response();
        EXPECT_EQ(exists(full) ? read(full) : std::string("(gone)"), kMapped);
    }
}

} // namespace
} // namespace clientops_test
