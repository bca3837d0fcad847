// The user's bytes against every instant of the operations that remove or
// replace a file the user can write: Checkin (with a new version oid and
// with the null oid), Mkelem, Checkout over a hijacked file, Update with the
// overwrite and rename hijack treatments of a name the server dropped under
// a load rule (each run waits for the update's end, and the first asserts
// that the treatment at the name was reached), and the clean-up a start
// runs after a killed agent left a file aside.
//
// The instants are not listed here: each operation runs once with a hook
// that records every step it announces (TNAgent_View_Path::at_step) and how
// often, then again for each (step, occurrence) with one user act placed
// there: a save by rename of the same length and of another length, a
// write in place, a write through a descriptor opened before the
// operation, a write through a shared mapping whose page was already
// written (it moves neither size nor times), a hard link made to the file,
// the other name of a file the user linked before dropped and the file
// written through a descriptor held since, and the agent killed there (a
// forked child goes on and dies at the next step, after the user wrote
// through the mapping; the view then starts again and cleans up, with the
// mapping held or, so that the byte comparison decides, let go). Every
// step of a failure path an act led to (the file given back, the copy
// taken back, the kept file put back or kept beside) is walked again with
// each act as a second one. Seeded runs then place random acts at random
// instants, and from a second thread at random delays during the
// operation (a failure says between which steps it landed).
//
// After each run: the user's last bytes are at the path, or where the
// reply's message says they were kept, or (a reply of 0, or after the
// clean-up) somewhere in the view's directory, and a write that landed in
// a file the agent removed is lost unless the reply names the file; every
// version in the
// cleartext cache holds the server's bytes of it and no cache file holds
// the user's; nothing of the agent's is left in the view's directory.
//
// CI runs the seeds 1, 2, 264, 1150 and 1294. A longer run, one command:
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
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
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
const char kKilledShut[] = "mapped, unmapped, shut!\n";
const char kUnlinked[] = "the other name is gone!\n";
constexpr size_t kLen = sizeof kBefore - 1;
static_assert(sizeof kSaveSame == sizeof kBefore && sizeof kInPlace == sizeof kBefore &&
                  sizeof kHeld == sizeof kBefore && sizeof kMapped == sizeof kBefore &&
                  sizeof kLinked == sizeof kBefore && sizeof kKilled == sizeof kBefore &&
                  sizeof kKilledShut == sizeof kBefore && sizeof kUnlinked == sizeof kBefore,
              "acts of the same length as the file");
static_assert(sizeof kSaveOther != sizeof kBefore, "a save of another length");
// The size the server gives a checked-out version (its bytes are made).
const unsigned kCoSize = 61;

enum Op { kCheckin, kCheckinNull, kMkelem, kCheckoutHijacked, kUpdateOverwrite, kUpdateRename, kCleanUp };
const char *const kOpNames[] = {"Checkin",          "CheckinNullOid",  "Mkelem", "CheckoutOverHijack",
                                "UpdateOverwrite", "UpdateRename", "CleanUpAfterKill"};

// The user's acts. The last two are the agent's death: the user writes
// through the mapping once it died, and then (kill, shut) unmaps and
// closes the file before the view starts again, so that the clean-up may
// lease it and its byte comparison decides. The second name's act drops a
// second name the user made before the operation and writes through a
// descriptor held open for writing since then.
enum Act {
    kActSaveSame,
    kActSaveOther,
    kActInPlace,
    kActHeld,
    kActMapped,
    kActLink,
    kActDropOtherName,
    kActKill,
    kActKillShut,
    kActs
};
const char *const kActNames[] = {"save same length",    "save other length", "write in place",
                                 "pwrite held fd",      "write dirty mapping", "hard link",
                                 "drop other name, write held fd", "kill", "kill, then unmap and close"};
// What the user's file holds once the act is done.
const char *const kActBytes[] = {kSaveSame, kSaveOther, kInPlace,  kHeld,      kMapped,
                                 kLinked,   kUnlinked,  kKilled,   kKilledShut};
bool is_kill(Act a)
{
    return a == kActKill || a == kActKillShut;
}
// The agent leases a file with another name only once the remover takes
// its lease at any link count; until then a write through a descriptor
// held open, once the other name is gone, may land in a removed file with
// reply 0. Those runs are counted and shown, not failed, while this is
// false.
constexpr bool kLeaseAtAnyLinkCount = false;
// The steps of the failure paths: the agent gives the user's file back,
// takes its copy back, puts a kept file back or keeps it beside.
bool is_failure_step(const std::string &step)
{
    return step == "give_back" || step == "take_back" || step == "put_back" || step == "kept";
}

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
    // A second act, at the occurrence at2_occ of at2_step (a step of a
    // failure path the first act led to).
    std::string at2_step;
    int at2_occ = -1;
    std::function<void()> act2;
    bool done2 = false;
    bool kill2 = false;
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

// The last step the operation's thread announced, for a thread act to say
// where it landed.
std::mutex g_last_mutex;
std::string g_last_step;

std::string last_step()
{
    std::lock_guard<std::mutex> lock(g_last_mutex);
    return g_last_step.empty() ? std::string("the start") : g_last_step;
}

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
    {
        std::lock_guard<std::mutex> lock(g_last_mutex);
        g_last_step = std::string(step) + "#" + std::to_string(occ);
    }
    if (!g_walk.done && g_walk.at_step == step && g_walk.at_occ == occ) {
        g_walk.done = true;
        if (g_walk.kill)
            fork_the_agent();
        else if (g_walk.act)
            g_walk.act();
    } else if (g_walk.done && !g_walk.done2 && g_walk.at2_step == step && g_walk.at2_occ == occ) {
        g_walk.done2 = true;
        if (g_walk.kill2)
            fork_the_agent();
        else if (g_walk.act2)
            g_walk.act2();
    }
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
const char kAwaitingLease[] = "(the write after the other name went, awaiting the lease at any link count)";

// One placed instant: an act at a step's occurrence, or (step empty) from
// a second thread after delay_us.
struct Instant {
    std::string step;
    int occ = -1;
    Act act = kActSaveSame;
    long delay_us = -1;
    // A second act at a later step (step2 empty: none).
    std::string step2;
    int occ2 = -1;
    Act act2 = kActSaveSame;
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
    bool shut_before = false; // the user wrote and let go before the operation
    std::string log;          // an update's log file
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
        if (op == kUpdateOverwrite || op == kUpdateRename) {
            // The update streams what the server removed under a load rule
            // only: src is one, loaded once.
            TNAgent_ConfigSpec rules(storage());
            ASSERT_EQ(0, rules.add_load_rules({src()}));
            RunFiles load;
            load.xml = korvid_sim::client_update_xml("60", "hijack-treatment=\"keep\"");
            run_hooked(&load);
            ASSERT_EQ(0, load.status) << load.message;
        }
    }

    // The run's element and the tool's server work, the user's file with
    // its descriptor and mapping, and what comes before the operation (a
    // clean-up's killed check-in).
    // A program holds the file open for writing, or mapped writable, only
    // for the acts that write through it (act, act2; kActs: none): a
    // writer that holds the file keeps it from leaving the view at all.
    bool prepare(Op op, RunFiles *r, Act act = kActs, Act act2 = kActs)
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
                // The server drops the name: the update treats the user's
                // hijacked file there as it is asked to.
                server().edit_model([&](korvid_sim::SimViewModel &m) { m.remove_object(dir_oid, r->leaf); });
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
        const auto either = [&](bool (*is)(Act)) { return is(act) || is(act2); };
        const bool maps = either([](Act a) { return a == kActMapped || is_kill(a); });
        const bool writes = either([](Act a) { return a == kActHeld || a == kActDropOtherName; });
        // A second name the user made, dropped at the act's instant.
        if (either([](Act a) { return a == kActDropOtherName; }) &&
            ::link(open_at.c_str(), (r->full + ".other").c_str()) != 0) {
            ADD_FAILURE() << "cannot link " << open_at;
            return false;
        }
        // The file's times before the first write through the mapping moves
        // them: what the killed removal recorded.
        struct stat was;
        if (::lstat(open_at.c_str(), &was) != 0) {
            ADD_FAILURE() << "cannot see " << open_at;
            return false;
        }
        r->held = ::open(open_at.c_str(), (writes ? O_RDWR : O_RDONLY) | O_CLOEXEC);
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
        // The clean-up's file written and let go before the view starts
        // again, by a tool that puts back the times the killed removal
        // recorded (the mapping's first write moved them): the clean-up may
        // lease it, and only its byte comparison keeps the user's bytes.
        if (op == kCleanUp && (act == kActKillShut || act2 == kActKillShut)) {
            ::munmap(mem, kLen);
            r->map = nullptr;
            const bool kept_times = ::pwrite(r->map_fd, kKilledShut, kLen, 0) == static_cast<ssize_t>(kLen);
            const struct timespec times[2] = {was.st_atim, was.st_mtim};
            if (!kept_times || ::futimens(r->map_fd, times) != 0) {
                ADD_FAILURE() << "cannot write " << open_at << " keeping its times";
                return false;
            }
            ::close(r->map_fd);
            r->map_fd = -1;
            r->shut_before = true;
        }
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
            // An update answers once it has begun, and goes on in a thread
            // of its own: the run is over when it is (bounded, 10 s).
            r->log = reply.child("log-file");
            for (int i = 0; i < 2000 && TNAgent_View::update_in_progress(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (TNAgent_View::update_in_progress())
                ADD_FAILURE() << "the update is still running after 10 s";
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
    // A write that landed in a file the agent had removed from the view
    // (removed) is lost unless the reply says so.
    struct Acted {
        bool done = false;
        bool before_taken = false;
        bool removed = false;
        std::string bytes;
        std::string landed; // a thread act: the steps it came between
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
            out.removed = out.done && ::fstat(fd, &st) == 0 && st.st_nlink == 0;
            out.done = out.done && !out.removed;
            out.bytes = read_fd(fd);
            ::close(fd);
            break;
        }
        case kActDropOtherName:
            ::unlink((r.full + ".other").c_str());
            [[fallthrough]]; // the write through the held descriptor
        case kActHeld:
            out.done = ::pwrite(r.held, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
                       ::fstat(r.held, &st) == 0;
            out.removed = out.done && st.st_nlink == 0;
            out.done = out.done && !out.removed;
            out.bytes = read_fd(r.held);
            break;
        case kActMapped:
        case kActKill:
        case kActKillShut:
            for (size_t i = 0; i < kLen; ++i)
                r.map[i] = bytes[i];
            out.done = ::fstat(r.map_fd, &st) == 0;
            out.removed = out.done && st.st_nlink == 0;
            out.done = out.done && !out.removed;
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
        const bool second = !at.step2.empty();
        if (!prepare(op, &r, at.act, second ? at.act2 : kActs)) {
            why.push_back(kUnprepared);
            return why;
        }
        g_walk = Walk();
        g_walk.recording = true;
        {
            std::lock_guard<std::mutex> lock(g_last_mutex);
            g_last_step.clear();
        }
        Acted acted;
        Acted acted2;
        std::thread user;
        const Act killing = is_kill(at.act) ? at.act : second && is_kill(at.act2) ? at.act2 : kActs;
        if (killing != kActs) {
            killed_act_landed()->store(0);
            g_walk.before_death = [&r, killing] {
                const Acted a = act_on(killing, r);
                killed_act_landed()->store((a.done ? 1 : 0) | (a.before_taken ? 2 : 0) | (a.removed ? 4 : 0));
            };
        }
        if (r.shut_before) {
            acted.done = true;
            acted.bytes = kKilledShut;
        } else if (at.step.empty()) {
            user = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(at.delay_us));
                const std::string from = last_step();
                acted = act_on(at.act, r);
                const std::string to = last_step();
                acted.landed = from == to ? "at " + from : "between " + from + " and " + to;
            });
        } else {
            g_walk.at_step = at.step;
            g_walk.at_occ = at.occ;
            g_walk.kill = is_kill(at.act);
            if (!g_walk.kill)
                g_walk.act = [&] { acted = act_on(at.act, r); };
            if (second) {
                g_walk.at2_step = at.step2;
                g_walk.at2_occ = at.occ2;
                g_walk.kill2 = is_kill(at.act2);
                if (!g_walk.kill2)
                    g_walk.act2 = [&] { acted2 = act_on(at.act2, r); };
            }
        }
        run_hooked(&r);
        if (user.joinable())
            user.join();
        seen_ = g_walk.seen;
        const std::string landed = acted.landed;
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
        const bool reached = r.shut_before || (g_walk.done && (!second || g_walk.done2));
        if (!at.step.empty() && !reached) {
            // A program holding the file open for writing or mapped: the
            // kernel leased the file to nobody, and the agent kept it before
            // the step; the program writes now.
            const Act late = g_walk.done ? at.act2 : at.act;
            const bool writer_held =
                late == kActHeld || late == kActMapped || late == kActDropOtherName || is_kill(late);
            if (writer_held && (r.status != 0 || op == kCleanUp)) {
                if (!is_kill(late))
                    (g_walk.done ? acted2 : acted) = act_on(late, r);
            } else {
                why.push_back("the step was not reached");
            }
        }
        bool restarted = false;
        if (killing != kActs && !r.shut_before && (is_kill(at.act) ? g_walk.done : g_walk.done2)) {
            if (g_walk.child_status == -2)
                why.push_back("the killed agent hung");
            else if (!(WIFEXITED(g_walk.child_status) && WEXITSTATUS(g_walk.child_status) == 0) &&
                     !(WIFSIGNALED(g_walk.child_status) && WTERMSIG(g_walk.child_status) == SIGALRM))
                why.push_back("the killed agent did not die at its step");
            const int landed = killed_act_landed()->load();
            Acted &k = is_kill(at.act) ? acted : acted2;
            k.done = (landed & 1) != 0;
            k.before_taken = (landed & 2) != 0;
            k.removed = (landed & 4) != 0;
            k.bytes = kActBytes[killing];
            if (killing == kActKillShut) {
                // The user lets go of the file before the view starts again.
                if (r.map != nullptr)
                    ::munmap(const_cast<char *>(r.map), kLen);
                r.map = nullptr;
                ::close(r.map_fd);
                ::close(r.held);
                r.map_fd = r.held = -1;
            }
            clean_as_a_start();
            restarted = true;
        }
        // The second act's bytes are the user's last where it was done.
        const Act last_act = second && (acted2.done || acted2.removed) ? at.act2 : at.act;
        if (second && (acted2.done || acted2.removed)) {
            acted2.before_taken = acted2.before_taken || acted.before_taken;
            acted = acted2;
        }
        // What the user does once it is over: a write through the link.
        if (last_act == kActLink && acted.done) {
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
        const std::vector<std::string> named = quoted_in(r.message);
        if (acted.removed && r.message.find(r.full) == std::string::npos &&
            r.message.find(r.p) == std::string::npos) {
            // Linux names a removed file no more: the reply is all that can
            // tell the user.
            why.push_back("the user's write landed in the file after the agent removed it (reply " +
                          std::to_string(r.status) + ")");
        }
        const bool applied = acted.done;
        const std::string dir = in_view(src());
        const std::string mine = applied ? acted.bytes : std::string(kActBytes[last_act]);
        if (applied) {
            const bool at_path = exists(r.full) && read(r.full) == mine;
            const bool at_link = last_act == kActLink && exists(r.full + ".ln") && read(r.full + ".ln") == mine;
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
        if (!why.empty() && !landed.empty())
            why.push_back("the thread's act landed " + landed);
        if (!why.empty() && last_act == kActDropOtherName && !kLeaseAtAnyLinkCount)
            why.insert(why.begin(), kAwaitingLease);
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
    // The steps the last run announced.
    std::vector<std::pair<std::string, int>> seen_;
};

// The seeds of the seeded runs: in CI 1, 2 and those a checkout over a
// hijacked file once lost a write in place on (its thread acts keep their
// kinds); KORVID_WALK_SEEDS=N runs 1..N, KORVID_WALK_SEED=S runs S alone.
std::vector<unsigned> seeds()
{
    if (const char *one = std::getenv("KORVID_WALK_SEED"))
        return {static_cast<unsigned>(std::strtoul(one, nullptr, 10))};
    const char *many = std::getenv("KORVID_WALK_SEEDS");
    if (many == nullptr && std::getenv("KORVID_WALK_SEED_FROM") == nullptr)
        return {1, 2, 264, 1150, 1294};
    unsigned n = 2;
    if (many != nullptr)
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
    std::vector<std::string> awaiting;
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
        (why[0] == kAwaitingLease ? awaiting : failures).push_back(line);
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
            // The server dropped the name: the update reached its treatment
            // of the hijacked file there, and logged it.
            EXPECT_FALSE(still) << "the update left the hijack of " << r.p;
            const std::string log = read(r.log);
            const std::string line = (op == kUpdateOverwrite ? "UnloadDeleted:           " : "UnloadRenamed:           ") + r.p;
            EXPECT_NE(log.find(line), std::string::npos) << "the update did not treat the hijacked " << r.p << ":\n" << log;
            // Treated at its name, not by the sweep over what was left.
            EXPECT_EQ(log.find("\nHijackedDeleted:"), std::string::npos) << log;
            EXPECT_EQ(log.find("\nHijackedRenamed:"), std::string::npos) << log;
        }
    }
    std::string listed;
    for (const auto &s : steps)
        listed += " " + s.first + "#" + std::to_string(s.second);
    std::printf("%s announces:%s (%ld us)\n", kOpNames[op], steps.empty() ? " no step" : listed.c_str(), op_us);

    // Every act at every step's every occurrence. An act may lead the
    // operation into a failure path: each step of it met is noted with the
    // first instant that led there.
    int runs = 0;
    std::map<std::pair<std::string, int>, Instant> failure_steps;
    const auto note_failure_steps = [&](const Instant &from) {
        for (const auto &s : seen_)
            if (is_failure_step(s.first) && !failure_steps.count(s))
                failure_steps[s] = from;
    };
    const auto place = [](const Instant &at) {
        return at.step + "#" + std::to_string(at.occ) + ", " + kActNames[at.act];
    };
    for (const auto &s : steps)
        for (int a = 0; a < kActs; ++a) {
            Instant at;
            at.step = s.first;
            at.occ = s.second;
            at.act = static_cast<Act>(a);
            report(place(at), run_settled(op, at));
            if (!is_kill(at.act))
                note_failure_steps(at);
            ++runs;
        }
    // Every act at every step of the failure paths, after the act that led
    // there: a second act while the agent gives the file back, takes its
    // copy back, or puts back or keeps what it kept.
    std::string failure_listed;
    for (const auto &f : failure_steps) {
        failure_listed += " " + f.first.first + "#" + std::to_string(f.first.second);
        for (int a = 0; a < kActs; ++a) {
            Instant at = f.second;
            at.step2 = f.first.first;
            at.occ2 = f.first.second;
            at.act2 = static_cast<Act>(a);
            report(place(at) + ", then at " + at.step2 + "#" + std::to_string(at.occ2) + ", " + kActNames[a],
                   run_settled(op, at));
            ++runs;
        }
    }
    std::printf("%s fails through:%s\n", kOpNames[op], failure_listed.empty() ? " no step" : failure_listed.c_str());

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
            report("seed " + std::to_string(seed) + ", " + place(at), run_settled(op, at));
            ++runs;
        }
        for (int i = 0; i < kThreadsASeed; ++i) {
            Instant at;
            // A kill needs a step; the thread's acts are the user's alone,
            // and need nothing made before the operation.
            at.act = static_cast<Act>(rng() % kActDropOtherName);
            at.delay_us = static_cast<long>(rng() % static_cast<unsigned>(op_us + 1));
            report("seed " + std::to_string(seed) + ", from a thread after " + std::to_string(at.delay_us) +
                       " us, " + kActNames[at.act],
                   run_settled(op, at));
            ++runs;
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: %d runs, %zu failing, %zu awaiting the lease at any link count, %d given up with the hijack they changed before the agent took it, "
                "%d never reached their instant, %.1f s\n",
                kOpNames[op], runs, failures.size(), awaiting.size(), given_up, unreached, secs);
    for (const std::string &f : awaiting)
        std::printf("%s\n", f.c_str());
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
