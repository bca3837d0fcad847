// The user's bytes against every instant of the operations that remove or
// replace a file the user can write: Checkin (with a new version oid and
// with the null oid), Mkelem, Checkout over a hijacked file, Update with the
// overwrite and rename hijack treatments, and the clean-up a start runs
// after a killed agent left a file aside.
//
// The instants are not listed here: each operation runs once with a hook
// that records every step it announces (TNAgent_View_Path::at_step) and how
// often, then again for each (step, occurrence) with one user act placed
// there: a save by rename of the same length and of another length, a
// write in place, a write through a descriptor opened before the
// operation, a write through a shared mapping whose page was already
// written (it moves neither size nor times), a hard link made to the file,
// and the agent killed there (a forked child goes on and dies at the next
// step, after the user wrote through the mapping; the view then starts
// again and cleans up). Seeded runs then place random acts at random
// instants, and from a second thread at random delays during the
// operation.
//
// After each run: the user's last bytes are at the path, or where the
// reply's message says they were kept, or (a reply of 0, or after the
// clean-up) somewhere in the view's directory; every version in the
// cleartext cache holds the server's bytes of it and no cache file holds
// the user's; nothing of the agent's is left in the view's directory.
//
// CI runs the seeds 1 and 2. A longer run, one command:
//   scripts/walk-long [SEEDS] [BUILD_DIR]
// (seeds 1..SEEDS, 200 by default, in batches of 20 seeds a process: one
// served view holds the elements of a few dozen seeds). A batch is
// KORVID_WALK_SEED_FROM=F KORVID_WALK_SEEDS=N (seeds F..F+N-1);
// KORVID_WALK_SEED=S runs seed S alone, as printed with a failure of a
// seeded run.
#include "checkin_checkout_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Tmp_Record.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "tbs/tbs_uuid.h"

namespace clientops_test
{
namespace
{

namespace fs = std::filesystem;

// The user's file before the operation (for a check-in, the bytes the
// client tool sent the server), and what each act leaves in it: all of one
// length but the save of another length.
const char kBefore[] = "the user's text, before\n";
const char kSaveSame[] = "SAVED OVER, SAME LENGTH\n";
const char kSaveOther[] = "a save of another length, kept whole\n";
const char kInPlace[] = "written in place, again\n";
const char kHeld[] = "written through held fd\n";
const char kMapped[] = "written through the map\n";
const char kLinked[] = "written through the ln!\n";
const char kKilled[] = "mapped once the agent d\n";
constexpr size_t kLen = sizeof kBefore - 1;
static_assert(sizeof kSaveSame == sizeof kBefore && sizeof kInPlace == sizeof kBefore &&
                  sizeof kHeld == sizeof kBefore && sizeof kMapped == sizeof kBefore &&
                  sizeof kLinked == sizeof kBefore && sizeof kKilled == sizeof kBefore,
              "acts of the same length as the file");
static_assert(sizeof kSaveOther != sizeof kBefore, "a save of another length");
// The size the server gives a checked-out version (its bytes are made).
const unsigned kCoSize = 61;

enum Op { kCheckin, kCheckinNull, kMkelem, kCheckoutHijacked, kUpdateOverwrite, kUpdateRename, kCleanUp };
const char *const kOpNames[] = {"Checkin",          "CheckinNullOid",  "Mkelem", "CheckoutOverHijack",
                                "UpdateOverwrite", "UpdateRename", "CleanUpAfterKill"};

enum Act { kActSaveSame, kActSaveOther, kActInPlace, kActHeld, kActMapped, kActLink, kActKill, kActs };
const char *const kActNames[] = {"save same length", "save other length", "write in place", "pwrite held fd",
                                 "write dirty mapping", "hard link", "kill"};
// What the user's file holds once the act is done.
const char *const kActBytes[] = {kSaveSame, kSaveOther, kInPlace, kHeld, kMapped, kLinked, kKilled};

// A version oid of the walk's own (n below 2^20), apart from the fixture's.
std::string walk_oid(unsigned n)
{
    char text[64];
    std::snprintf(text, sizeof text, "c11e0009.00000001.%04x.0b:0c:0d:%02x:%02x:%02x", n & 0xffff,
                  0xa0 | ((n >> 16) & 0x0f), (n >> 8) & 0xff, n & 0xff);
    return text;
}

// ---- the hook -------------------------------------------------------------
// The hook is a plain function pointer: its state is the walk's own. Only
// the steps of the thread that runs the operation count; background work
// announces its steps from other threads at instants of its own.
struct Walk {
    std::thread::id op_thread;
    std::map<std::string, int> count;
    bool recording = false;
    std::vector<std::pair<std::string, int>> seen;
    // The act, at the occurrence at_occ of at_step.
    std::string at_step;
    int at_occ = -1;
    std::function<void()> act;
    bool done = false;
    // A kill there: a child goes on and dies at die_at (any step when
    // empty), after before_death.
    bool kill = false;
    std::string storage;
    std::string die_at;
    std::function<void()> before_death;
    bool child = false;
    int child_status = -1;
};
Walk g_walk;

// Whether the killed child's act landed in a file that still had a name,
// written by the child where the parent reads it.
std::atomic<int> *killed_act_landed()
{
    static void *page = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return static_cast<std::atomic<int> *>(page);
}

void fork_the_agent()
{
    // The view's idle record files go first: a child shares their locks
    // with the parent, and what it records in them would look held by a
    // live agent once it died.
    TNAgent_View_Path::Fd recs(
        ::open((g_walk.storage + "/" + TNAgent_Tmp_Record::kDirName).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat none;
    std::memset(&none, 0, sizeof none);
    if (recs.valid())
        TNAgent_View_Handler::get_view()->record_pool()->follow_dir(recs.get(), none);
    const pid_t pid = fork();
    if (pid == 0) {
        g_walk.child = true;
        // A child that meets no later step (the operation ends first) dies
        // a little later: it would otherwise go on into the parts of the
        // operation that wait for threads the fork did not copy.
        struct itimerval soon = {{0, 0}, {1, 0}};
        ::signal(SIGALRM, SIG_DFL);
        ::setitimer(ITIMER_REAL, &soon, nullptr);
        return;
    }
    // Bounded: a child stuck on a lock another thread held at the fork is
    // reported, not waited for.
    for (int i = 0; pid > 0 && i < 2000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            g_walk.child_status = status;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    g_walk.child_status = -2;
}

void die_now()
{
    if (g_walk.before_death)
        g_walk.before_death();
    _exit(0);
}

void walk_hook(const char *step, int dirfd)
{
    (void)dirfd;
    if (std::this_thread::get_id() != g_walk.op_thread)
        return;
    if (g_walk.child) {
        if (g_walk.die_at.empty() || g_walk.die_at == step)
            die_now();
        return;
    }
    const int occ = g_walk.count[step]++;
    if (g_walk.recording)
        g_walk.seen.emplace_back(step, occ);
    if (g_walk.done || g_walk.at_step != step || g_walk.at_occ != occ)
        return;
    g_walk.done = true;
    if (g_walk.kill)
        fork_the_agent();
    else if (g_walk.act)
        g_walk.act();
}

// The paths a reply's message names in quotes.
std::vector<std::string> quoted_in(const std::string &message)
{
    std::vector<std::string> out;
    for (size_t at = message.find('"'); at != std::string::npos;) {
        const size_t end = message.find('"', at + 1);
        if (end == std::string::npos)
            break;
        out.push_back(message.substr(at + 1, end - at - 1));
        at = message.find('"', end + 1);
    }
    return out;
}

// Marks the reasons of a run whose act landed before the agent took a
// hijacked file that the checkout then gave up: noted, not failed.
const char kBeforeTaken[] = "(before the agent took the file)";
// A run that could not be set up, or whose operation failed before the
// act's step came (a lookup that timed out on a loaded machine), three
// times over: the instant was not tested.
const char kUnprepared[] = "the run could not be prepared";
const char kUnreached[] = "(the instant was never reached)";

// One placed instant: an act at a step's occurrence, or (step empty) from
// a second thread after delay_us.
struct Instant {
    std::string step;
    int occ = -1;
    Act act = kActSaveSame;
    long delay_us = -1;
};

// One run's files and what it asked.
struct RunFiles {
    std::string leaf, p, full;
    std::string xml;        // empty: the clean-up
    std::vector<std::string> versions; // the versions the run may cache
    int held = -1;          // the user's descriptor, opened before the operation (for
                            // writing only where the act writes through it)
    int map_fd = -1;        // the mapping's file, kept to tell a removed file
    volatile char *map = nullptr; // only where the act writes through a mapping
    int pinned = -1;        // a writer's open the agent's lease held back: the file
                            // it opened, written once the operation lets go
    int status = 0;
    std::string message;
};

class UserBytesWalk : public CheckinCheckout, public ::testing::WithParamInterface<Op>
{
  protected:
    void TearDown() override
    {
        TNAgent_View_Path::set_step_hook(nullptr);
        g_walk = Walk();
        CheckinCheckout::TearDown();
    }

    std::string src() const
    {
        return alpha().tag + "/src";
    }

    // Elements w<n>.c for n = 1..count, loaded at the server before the
    // view lists src (a name added later is not looked up again): a run
    // takes the next one.
    void add_elements(Op op, unsigned count)
    {
        const bool hijacked = op == kCheckoutHijacked || op == kUpdateOverwrite || op == kUpdateRename;
        server().edit_model([&](korvid_sim::SimViewModel &m) {
            const std::string dir_oid = m.dir_of_path(src());
            for (unsigned n = 1; op != kMkelem && n <= count; ++n)
                m.add_object(dir_oid, korvid_sim::SimViewModel::file("w" + std::to_string(n) + ".c", walk_oid(4 * n),
                                                                   walk_oid(4 * n + 1), hijacked ? kCoSize : kLen));
        });
        settle(src());
        pool_ = count;
    }

    // The run's element and the tool's server work, the user's file with
    // its descriptor and mapping, and what comes before the operation (a
    // clean-up's killed check-in).
    // A program holds the file open for writing, or mapped writable, only
    // for the acts that write through it (act; kActs: none): a writer that
    // holds the file keeps it from leaving the view at all.
    bool prepare(Op op, RunFiles *r, Act act = kActs)
    {
        const unsigned n = next_++;
        if (n > pool_) {
            ADD_FAILURE() << "more runs than elements";
            return false;
        }
        r->leaf = (op == kMkelem ? "m" : "w") + std::to_string(n) + ".c";
        r->p = src() + "/" + r->leaf;
        r->full = in_view(r->p);
        const std::string elem = walk_oid(4 * n + (op == kMkelem ? 3 : 1)), ver = walk_oid(4 * n + 2);
        const std::string dir_oid = server().model().dir_of_path(src());
        if (op == kMkelem) {
            server().edit_model([&](korvid_sim::SimViewModel &m) {
                m.add_object(dir_oid, korvid_sim::SimViewModel::file(r->leaf, ver, elem, kLen));
                m.cltxt_data[ver] = kBefore;
            });
            driver_knows(1, ver, elem);
            r->versions.push_back(ver);
            r->xml = korvid_sim::client_request_xml(
                "Mkelem", "44",
                text_element("path", r->p) + text_element("replica-uuid", alpha().replica) +
                    "<mkelem-flags make-path=\"false\" is-checked-out=\"false\" is-link=\"false\"/>" +
                    text_element("new-ver-oid", ver));
        } else {
            const bool hijacked = op == kCheckoutHijacked || op == kUpdateOverwrite || op == kUpdateRename;
            settle(src(), r->leaf);
            if (hijacked) {
                view_fhandle_t dir_fh;
                resolve(src(), &dir_fh);
                const view_vstat_t vs = resolve(r->p);
                if (ns_hijack_by_fh(&dir_fh, r->leaf.c_str(), &vs) != 0) {
                    ADD_FAILURE() << "cannot hijack " << r->p;
                    return false;
                }
            }
            if (op == kCheckoutHijacked) {
                server().edit_model([&](korvid_sim::SimViewModel &m) {
                    m.change_object(dir_oid, r->leaf, [&](korvid_sim::SimEntry &e) {
                        e.obj.oid = ver;
                        e.obj.checked_out = true;
                    });
                });
                r->versions.push_back(ver);
                r->xml = checkout_xml(r->p, alpha().replica, ver);
            } else if (hijacked) {
                r->xml = korvid_sim::client_update_xml(
                    "61", op == kUpdateOverwrite ? "hijack-treatment=\"overwrite\"" : "hijack-treatment=\"rename\"");
            } else {
                server_checks_in(dir_oid, r->leaf, ver, kBefore);
                server().edit_model([&](korvid_sim::SimViewModel &m) { m.cltxt_data[ver] = kBefore; });
                r->versions.push_back(ver);
                r->xml = checkin_xml(r->p, alpha().replica, op == kCheckinNull ? null_oid_text() : ver);
            }
        }
        write_view_file(r->p, kBefore);
        if (::testing::Test::HasFatalFailure())
            return false;
        // The clean-up's case: a check-in killed while its removal has the
        // file aside, before the user opens it (a writer holding it then
        // would have kept the check-in from moving it aside at all).
        std::string open_at = r->full;
        if (op == kCleanUp) {
            g_walk = Walk();
            g_walk.at_step = "remove";
            g_walk.at_occ = 0;
            g_walk.kill = true;
            g_walk.die_at = "remove_aside";
            run_hooked(r);
            r->xml.clear();
            const std::vector<std::string> asides = asides_in(in_view(src()));
            // A killed check-in that left nothing aside (on a loaded machine
            // it may not reach its removal in time): the caller says so.
            if (asides.empty() || g_walk.child_status != 0)
                return false;
            open_at = asides[0];
        }
        const bool maps = act == kActMapped || act == kActKill;
        r->held = ::open(open_at.c_str(), (act == kActHeld ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        r->map_fd = ::open(open_at.c_str(), (maps ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        void *mem = r->map_fd < 0 ? MAP_FAILED
                    : maps        ? ::mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_SHARED, r->map_fd, 0)
                                  : nullptr;
        if (r->held < 0 || mem == MAP_FAILED) {
            ADD_FAILURE() << "cannot open or map " << open_at;
            return false;
        }
        r->map = static_cast<volatile char *>(mem);
        // The first write: the page is written from here on.
        if (maps)
            r->map[0] = r->map[0];
        return true;
    }

    // The operation with the hook as g_walk says, in this thread.
    void run_hooked(RunFiles *r)
    {
        g_walk.op_thread = std::this_thread::get_id();
        g_walk.storage = storage();
        TNAgent_View_Path::set_step_hook(walk_hook);
        if (r->xml.empty()) {
            clean_as_a_start();
            r->status = 0;
            r->message.clear();
        } else {
            const Reply reply = run_op(r->xml);
            r->status = reply.status();
            r->message = reply.message;
        }
        if (g_walk.child) // the child went through to the end: it dies there
            die_now();
        TNAgent_View_Path::set_step_hook(nullptr);
    }

    static std::vector<std::string> asides_in(const std::string &dir)
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir, ec)) {
            const std::string name = e.path().filename().string();
            if (TNAgent_View_Path::is_aside_name(name) || name.rfind(".tna", 0) == 0)
                out.push_back(e.path().string());
        }
        return out;
    }

    // The whole file as a descriptor reads it now.
    static std::string read_fd(int fd)
    {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

    // Whether the user's file is still the one made before the operation,
    // at its path with no other name: the agent has not taken it yet.
    static bool untaken(const RunFiles &r)
    {
        struct stat held, at_path;
        return ::fstat(r.held, &held) == 0 && held.st_nlink == 1 && ::lstat(r.full.c_str(), &at_path) == 0 &&
               TNAgent_View_Path::same_file(held, at_path);
    }

    // What an act did: not done (no file at the path to write in place or
    // link, or a write that landed in a file the agent had already removed,
    // whose bytes are gone whoever wrote them), or done, with what the
    // user's file then holds whole and whether the agent had taken the
    // file before.
    struct Acted {
        bool done = false;
        bool before_taken = false;
        std::string bytes;
    };
    static Acted act_on(Act act, RunFiles &r)
    {
        Acted out;
        out.before_taken = untaken(r);
        const std::string bytes = kActBytes[act];
        struct stat st;
        switch (act) {
        case kActSaveSame:
        case kActSaveOther:
            korvid_test::write_file(r.full + ".swp", bytes);
            out.done = ::rename((r.full + ".swp").c_str(), r.full.c_str()) == 0;
            out.bytes = bytes;
            break;
        case kActInPlace: {
            // An open for writing waits while the agent holds a lease on
            // the file: here (the agent's own thread, at its step) it is
            // told to come back, and writes once the operation let go,
            // into the file it opened, wherever that is then.
            const int pin = ::open(r.full.c_str(), O_RDONLY | O_CLOEXEC);
            if (pin < 0)
                break;
            const int fd = ::open(r.full.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno == EWOULDBLOCK) {
                r.pinned = pin;
                out.done = true;
                out.bytes = bytes;
                break;
            }
            ::close(pin);
            if (fd < 0)
                break;
            out.done = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
            out.bytes = read_fd(fd);
            ::close(fd);
            break;
        }
        case kActHeld:
            out.done = ::pwrite(r.held, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
                       ::fstat(r.held, &st) == 0 && st.st_nlink > 0;
            out.bytes = read_fd(r.held);
            break;
        case kActMapped:
        case kActKill:
            for (size_t i = 0; i < kLen; ++i)
                r.map[i] = bytes[i];
            out.done = ::fstat(r.map_fd, &st) == 0 && st.st_nlink > 0;
            out.bytes = read_fd(r.map_fd);
            break;
        case kActLink:
            out.done = ::link(r.full.c_str(), (r.full + ".ln").c_str()) == 0;
            break;
        default:
            break;
        }
        return out;
    }

    // One run of op with the user's act at the instant: the reasons it
    // breaks the invariant (none: it holds).
    std::vector<std::string> run_once(Op op, const Instant &at)
    {
        std::vector<std::string> why;
        RunFiles r;
        if (!prepare(op, &r, at.act)) {
            why.push_back(kUnprepared);
            return why;
        }
        g_walk = Walk();
        Acted acted;
        std::thread user;
        if (at.step.empty()) {
            user = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(at.delay_us));
                acted = act_on(at.act, r);
            });
        } else {
            g_walk.at_step = at.step;
            g_walk.at_occ = at.occ;
            if (at.act == kActKill) {
                g_walk.kill = true;
                killed_act_landed()->store(0);
                g_walk.before_death = [&r] {
                    const Acted a = act_on(kActKill, r);
                    killed_act_landed()->store((a.done ? 1 : 0) | (a.before_taken ? 2 : 0));
                };
            } else {
                g_walk.act = [&] { acted = act_on(at.act, r); };
            }
        }
        run_hooked(&r);
        if (user.joinable())
            user.join();
        if (r.pinned >= 0) {
            // The writer the lease held back goes on into the file it
            // opened: its bytes must be in the view.
            const int fd = ::open(("/proc/self/fd/" + std::to_string(r.pinned)).c_str(), O_RDWR | O_CLOEXEC);
            struct stat st;
            acted.done = fd >= 0 && ::write(fd, kActBytes[kActInPlace], kLen) == static_cast<ssize_t>(kLen) &&
                         ::fstat(fd, &st) == 0 && st.st_nlink > 0;
            if (fd >= 0) {
                acted.bytes = read_fd(fd);
                ::close(fd);
            }
            if (!acted.done)
                why.push_back("the writer the lease held back wrote into a file no longer in the view");
            ::close(r.pinned);
        }
        if (!at.step.empty() && !g_walk.done) {
            // A program holding the file open for writing or mapped: the
            // kernel leased the file to nobody, and the agent kept it before
            // the step; the program writes now.
            const bool writer_held = at.act == kActHeld || at.act == kActMapped || at.act == kActKill;
            if (writer_held && (r.status != 0 || op == kCleanUp)) {
                if (at.act != kActKill)
                    acted = act_on(at.act, r);
            } else {
                why.push_back("the step was not reached");
            }
        }
        bool restarted = false;
        if (at.act == kActKill && g_walk.done) {
            if (g_walk.child_status == -2)
                why.push_back("the killed agent hung");
            else if (!(WIFEXITED(g_walk.child_status) && WEXITSTATUS(g_walk.child_status) == 0) &&
                     !(WIFSIGNALED(g_walk.child_status) && WTERMSIG(g_walk.child_status) == SIGALRM))
                why.push_back("the killed agent did not die at its step");
            const int landed = killed_act_landed()->load();
            acted.done = (landed & 1) != 0;
            acted.before_taken = (landed & 2) != 0;
            acted.bytes = kKilled;
            clean_as_a_start();
            restarted = true;
        }
        // What the user does once it is over: a write through the link.
        if (at.act == kActLink && acted.done) {
            const int fd = ::open((r.full + ".ln").c_str(), O_RDWR | O_CLOEXEC);
            acted.done = fd >= 0 && ::write(fd, kLinked, kLen) == static_cast<ssize_t>(kLen);
            if (fd >= 0) {
                acted.bytes = read_fd(fd);
                ::close(fd);
            }
        }
        if (r.map != nullptr)
            ::munmap(const_cast<char *>(r.map), kLen);
        ::close(r.map_fd);
        ::close(r.held);
        const bool applied = acted.done;
        const std::string dir = in_view(src());
        const std::string mine = applied ? acted.bytes : std::string(kActBytes[at.act]);
        const std::vector<std::string> named = quoted_in(r.message);
        if (applied) {
            const bool at_path = exists(r.full) && read(r.full) == mine;
            const bool at_link = at.act == kActLink && exists(r.full + ".ln") && read(r.full + ".ln") == mine;
            bool at_named = false;
            for (const std::string &q : named)
                at_named = at_named || (q != r.full && exists(q) && read(q) == mine);
            const std::string anywhere = files_holding(dir, mine);
            if (!at_path && !at_link && !at_named) {
                if (anywhere.empty())
                    why.push_back("the user's bytes are lost (reply " + std::to_string(r.status) + ")");
                else if (r.status != 0 && !restarted)
                    why.push_back("the user's bytes are kept at " + anywhere + "which the reply does not name");
            }
        }
        // The cache: checked for this run's versions, and whatever a run
        // cached wrongly goes, so that the next run is judged on its own.
        const std::string cached_mine = files_holding(cache_dir(), mine);
        if (!cached_mine.empty())
            why.push_back("the user's bytes are in the cache");
        for (const std::string &ver : r.versions) {
            bool there = false;
            const std::string path = cache_file(ver, &there);
            if (there && read(path) != server_bytes(ver)) {
                why.push_back("the cache file of its version holds other bytes than the server's");
                ::unlink(path.c_str());
            }
        }
        for (size_t at = 0, end; (end = cached_mine.find(' ', at)) != std::string::npos; at = end + 1)
            ::unlink(cached_mine.substr(at, end - at).c_str());
        for (const std::string &left : asides_in(dir)) {
            bool said = false;
            for (const std::string &q : named)
                said = said || q == left;
            if (!said)
                why.push_back("the agent's " + fs::path(left).filename().string() + " is left in the view");
        }
        // The next run starts with none of this run's files nor anything
        // left aside.
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir, ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(r.leaf, 0) == 0 || TNAgent_View_Path::is_aside_name(name) || name.rfind(".tna", 0) == 0)
                fs::remove(e.path(), ec);
        }
        if (!why.empty())
            why.push_back("reply " + std::to_string(r.status) + ": " + r.message);
        // A checkout gives up the hijacked file as the client tool asked:
        // what the user did to it before the agent took it goes with it.
        if (!why.empty() && op == kCheckoutHijacked && applied && acted.before_taken)
            why.insert(why.begin(), kBeforeTaken);
        return why;
    }

    // run_once, again (twice at most) when the operation failed before the
    // act's step came for a reason of its own (a lookup that timed out on a
    // loaded machine): such a run tested nothing.
    std::vector<std::string> run_settled(Op op, const Instant &at)
    {
        for (int attempt = 0;; ++attempt) {
            std::vector<std::string> why = run_once(op, at);
            const bool untested = (why.size() == 2 && why[0] == "the step was not reached") ||
                                  (why.size() == 1 && why[0] == kUnprepared);
            if (!untested)
                return why;
            // The user's bytes are kept all the same; only the instant was
            // missed. Counted, not failed.
            if (attempt == 2)
                return {kUnreached};
        }
    }

    std::string server_bytes(const std::string &ver)
    {
        const korvid_sim::RemoteReply reply = korvid_sim::sim_model_cltxt(server().model(), "/cltxt/" + ver);
        return reply.parts.empty() ? std::string("(no such version)") : reply.parts[0].body;
    }

    unsigned next_ = 1;
    unsigned pool_ = 0;
};

// The seeds of the seeded runs: 1 and 2 in CI; KORVID_WALK_SEEDS=N runs
// 1..N, KORVID_WALK_SEED=S runs S alone.
std::vector<unsigned> seeds()
{
    if (const char *one = std::getenv("KORVID_WALK_SEED"))
        return {static_cast<unsigned>(std::strtoul(one, nullptr, 10))};
    unsigned n = 2;
    if (const char *many = std::getenv("KORVID_WALK_SEEDS"))
        n = static_cast<unsigned>(std::strtoul(many, nullptr, 10));
    unsigned from = 1;
    if (const char *first = std::getenv("KORVID_WALK_SEED_FROM"))
        from = static_cast<unsigned>(std::strtoul(first, nullptr, 10));
    std::vector<unsigned> out;
    for (unsigned s = from; s < from + n; ++s)
        out.push_back(s);
    return out;
}

// Random instants a seed places: at a step, and from a second thread.
const int kStepsASeed = 4;
const int kThreadsASeed = 2;

TEST_P(UserBytesWalk, EveryInstantKeepsTheUsersBytes)
{
    const Op op = GetParam();
    // Enough elements for every step of an operation that announces many,
    // and for each seed's runs.
    add_elements(op, 300 + static_cast<unsigned>(seeds().size()) * (kStepsASeed + kThreadsASeed));
    fs::create_directories(in_view(src()));
    std::vector<std::string> failures;
    int given_up = 0;
    int unreached = 0;
    const auto report = [&](const std::string &what, const std::vector<std::string> &why) {
        if (why.empty())
            return;
        if (why[0] == kBeforeTaken) {
            ++given_up;
            return;
        }
        if (why[0] == kUnreached) {
            ++unreached;
            return;
        }
        std::string line = std::string(kOpNames[op]) + ", " + what + ": ";
        for (size_t i = 0; i < why.size(); ++i)
            line += (i ? "; " : "") + why[i];
        failures.push_back(line);
    };

    // The steps the operation announces, in order, with no act placed.
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, int>> steps;
    long op_us = 0;
    {
        RunFiles r;
        ASSERT_TRUE(prepare(op, &r));
        g_walk = Walk();
        g_walk.recording = true;
        const auto start = std::chrono::steady_clock::now();
        run_hooked(&r);
        op_us = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        steps = g_walk.seen;
        if (r.map != nullptr)
            ::munmap(const_cast<char *>(r.map), kLen);
        ::close(r.map_fd);
        ::close(r.held);
        EXPECT_EQ(r.status, 0) << "the operation fails with no act at all: " << r.message;
        if (op == kUpdateOverwrite || op == kUpdateRename) {
            // The hijack treatments change the view database only: the
            // hijacked file on disk stays as it is.
            std::vector<std::string> hijacks;
            EXPECT_EQ(ns_view_get_hijacks(&hijacks), 0);
            bool still = false;
            for (const std::string &h : hijacks)
                still = still || h == r.p;
            EXPECT_EQ(read(r.full), kBefore) << "the update changed the hijacked file on disk";
            std::printf("%s: the hijack is %s\n", kOpNames[op], still ? "still recorded" : "treated");
        }
    }
    std::string listed;
    for (const auto &s : steps)
        listed += " " + s.first + "#" + std::to_string(s.second);
    std::printf("%s announces:%s (%ld us)\n", kOpNames[op], steps.empty() ? " no step" : listed.c_str(), op_us);

    // Every act at every step's every occurrence.
    int runs = 0;
    for (const auto &s : steps)
        for (int a = 0; a < kActs; ++a) {
            Instant at;
            at.step = s.first;
            at.occ = s.second;
            at.act = static_cast<Act>(a);
            report(s.first + "#" + std::to_string(s.second) + ", " + kActNames[a], run_settled(op, at));
            ++runs;
        }

    // Seeded instants: random acts at random steps, and from a second
    // thread at random delays within the operation's time.
    for (const unsigned seed : seeds()) {
        std::mt19937 rng(seed * 7919u + static_cast<unsigned>(op));
        for (int i = 0; i < kStepsASeed && !steps.empty(); ++i) {
            Instant at;
            const auto &s = steps[rng() % steps.size()];
            at.step = s.first;
            at.occ = s.second;
            at.act = static_cast<Act>(rng() % kActs);
            report("seed " + std::to_string(seed) + ", " + s.first + "#" + std::to_string(s.second) + ", " +
                       kActNames[at.act],
                   run_settled(op, at));
            ++runs;
        }
        for (int i = 0; i < kThreadsASeed; ++i) {
            Instant at;
            // A kill needs a step; the thread's acts are the user's alone.
            at.act = static_cast<Act>(rng() % kActKill);
            at.delay_us = static_cast<long>(rng() % static_cast<unsigned>(op_us + 1));
            report("seed " + std::to_string(seed) + ", from a thread after " + std::to_string(at.delay_us) +
                       " us, " + kActNames[at.act],
                   run_settled(op, at));
            ++runs;
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: %d runs, %zu failing, %d given up with the hijack they changed before the agent took it, "
                "%d never reached their instant, %.1f s\n",
                kOpNames[op], runs, failures.size(), given_up, unreached, secs);
    for (const std::string &f : failures)
        ADD_FAILURE() << f;
    EXPECT_LE(4 * unreached, runs) << "a quarter of the runs or more never reached their instant";
}

INSTANTIATE_TEST_SUITE_P(Ops, UserBytesWalk,
                         ::testing::Values(kCheckin, kCheckinNull, kMkelem, kCheckoutHijacked, kUpdateOverwrite,
                                           kUpdateRename, kCleanUp),
                         [](const ::testing::TestParamInfo<Op> &info) { return std::string(kOpNames[info.param]); });

} // namespace
} // namespace clientops_test
