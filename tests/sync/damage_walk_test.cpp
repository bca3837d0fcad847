// Generated trials of damage to the view's database and of the agent's own
// recovery from it, walked from random seeds on the update walks' view (the
// load rules whose chains of directories end near the path limit).
//
// Before each trial the view holds the user's objects of every kind: a
// view-private file, a directory holding a file and a symbolic link, an
// empty directory, a symbolic link, a FIFO, a file with two names, a file
// hijacked with the user's bytes, and a checked-out directory. Then, with the
// agent ended as between two runs, the trial damages the database: random
// bytes at a random place of one of its files, a whole page of zeros, a
// file removed, a file cut short, a file replaced by a directory or by a
// symbolic link, or a record that reads but is wrong (written through the
// database's own calls, so that its page's check value is sound); or, as a
// control, writes back the bytes that are there. The agent then starts as
// StartView starts it, and an Update runs as the user would. A directory
// or a link at the name of one of the agent's own files is no damage: the
// start refuses the view naming the file and why, the user takes the
// directory or link away, and the file is then missing, which the next
// start names as damage, advising the Restore.
//
// Then a Restore of the whole view runs with a fault at one of its write
// transactions: a failing write (EIO or ENOSPC), or the agent killed there
// and started again by StartView. A run of the same Restore with no fault
// first (the damaged view set aside, then put back) counts its write
// transactions; the kinds of fault take turns trial after trial, each seed's
// faults spread over the Restore's early, middle and late writes, and the
// long run places each kind of fault at every write transaction of the
// Restore (fault_place). A Restore stopped so is run again. Then the server changes again and an
// Update follows.
//
// One trial of every fourth seed runs through tarn_agent processes: the
// start after the damage and the Update are a process's, a second process
// (started with KORVID_KILL_POINT=db.write.<n>) is killed at its nth write
// transaction, counted from its start (a damaged database's start takes
// none), and a third starts and restores. The view is then started here
// again and checked as every trial's.
//
// The invariant after each trial: the Update answers "Succeeded" and the
// view is then the server's (every name, every file's bytes, the hijacked
// files with the user's bytes and their mark); every object of the user's is
// back with its kind, mode, bytes and link text, a file with two names one
// file under both, and the directory checked out, or the object is named
// in a reply or log of the trial (a name once named is not asked for
// again). Damage can take the only records of an object, which no Restore
// can then read or name: an object the Restore with no fault could neither
// bring back nor name either is taken by the damage, accepted only after
// damage to bytes a read uses and when a Restore reply that reached the
// user says the old database was kept aside or that records of the view's
// own could not be read; in the latter case only when the damage may have
// taken the name records too, since the Restore names by its path (as far
// as the surviving names go) each object whose name record survived. A
// stopped Restore loses nothing more than the one with no fault, and names
// no less: a killed one's reply never reaches the user, so what it named
// the Restore that completes it names. A Restore is advised after damage
// of a page or a file (by the start or the Update), never after a control
// write; an Update on a
// damaged database does not answer "Succeeded". Bytes written over or cut
// from where no read of the database uses them (sync_test::db_bytes_used:
// page zero's unused fields, pages past those in use, a log's bytes past
// its end; of the schema version file, all but the version read) are no
// damage: there the Update may succeed, with or without advice.
//
// Every step is printed as it runs; a failure says the seed, the trial's
// damage (its kind, file and place), where its fault was, and the object or
// path that failed. A seed replays alone with
//   KORVID_UPDATE_WALK_SEED=S <build>/tests/sync_damage_walk_tests
//       --gtest_filter='Seeds/DamageWalk.*/0'   (or Seeds/UnfinishedDamageWalk.*/0)
// CI runs a few fixed seeds; scripts/update-walk-long runs seeds 1..N of
// every generator.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>

#include "agent_process.h"
#include "ns_mutex.h"
#include "ns_obj.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Request_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "sync_served_view.h"
#include "update_walk_fixture.h"

namespace {

using namespace update_walk_test;

const int kTrials = 6;

enum DamageKind { kRandomBytes, kZeroPage, kMissing, kCut, kDirectory, kLink, kWrongRecord, kControl, kKinds };
const char *const kKindNames[kKinds] = {"random bytes", "a page of zeros",  "a missing file",     "a cut file",
                                        "a directory",  "a symbolic link",  "a wrong record",     "control"};

// An object of the user's the view must keep.
struct Own {
    std::string path;
    int type = 0;
    unsigned mode = 0;
    std::string bytes; // a file's
    std::string link;  // a link's text
    std::string twin;  // a file's second name
};

class DamageWalk : public UpdateWalk {
protected:
    void SetUp() override
    {
        UpdateWalk::SetUp();
        if (HasFatalFailure())
            return;
        // The server froze the view's load-rule scopes as the view holds
        // them: a Restore takes them from there.
        ASSERT_NO_FATAL_FAILURE(sync_test::freeze_view_scopes(server()));
        // A start remounts the VOBs its storage names.
        write_mounted_vobs();
        dst_ = alpha_ + "/dst";
        const std::string co = "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:0c";
        Reply r = run_op(korvid_sim::client_checkout_xml("31", dst_, clientops_test::fixture_vobs()[0].replica, co));
        checked_out_ = r.status() == 0;
        EXPECT_TRUE(checked_out_) << "the checkout of " << dst_ << ": " << r.status() << " " << r.message;
    }

    // ---- the user's objects ---------------------------------------------------

    using Found = sync_test::FoundObject;
    static Found find(const std::string &p) { return sync_test::find_object(p, false); }

    // Makes name in the directory at dir as the driver's create, mkdir and
    // symlink do: a directory, a file of the type (its container written
    // with bytes) or a symbolic link to text.
    void make(const std::string &dir, const std::string &name, int type, unsigned mode, const std::string &bytes = "")
    {
        const Found parent = find(dir);
        ASSERT_EQ(0, parent.status) << dir;
        view_set_attr_t attrs{};
        attrs.mask = VIEW_SATTR_PERM;
        attrs.type = type;
        attrs.mode = mode;
        view_fhandle_t made{};
        view_vstat_t vs{}, dir_vs{};
        bool_t current = 0;
        const ks_timeval_t now{0, 0};
        int rc = 0;
        if (type == TBS_FTYPE_DIR) {
            rc = ns_mkdir(&parent.handle, name.c_str(), &attrs, &now, &made, &vs, &dir_vs, &current);
        } else if (type == TBS_FTYPE_LNK) {
            rc = ns_symlink(&parent.handle, name.c_str(), &attrs, bytes.c_str(), &now, &made, &vs, &dir_vs, &current);
        } else {
            char container[1024] = "";
            uint32_t len = 0;
            rc = ns_create(&parent.handle, name.c_str(), &attrs, sizeof container - 1, &now, &made, &vs, container, &len,
                           &dir_vs, &current);
            if (rc == 0 && type == TBS_FTYPE_REG)
                korvid_test::write_file(storage() + "/" + container, bytes);
        }
        ASSERT_EQ(0, rc) << dir << "/" << name;
        Own o;
        o.path = dir + "/" + name;
        o.type = type;
        o.mode = mode;
        (type == TBS_FTYPE_LNK ? o.link : o.bytes) = bytes;
        own_.push_back(o);
        if (dir == dst_)
            own_names_.insert(o.path);
    }

    // The user's objects of every kind for trial t, and a hijacked file.
    void make_own(int t)
    {
        const std::string u = dst_ + "/u" + std::to_string(t);
        const std::string text = "the user's file of trial " + std::to_string(t) + "\n";
        ASSERT_NO_FATAL_FAILURE(make(dst_, "u" + std::to_string(t) + ".txt", TBS_FTYPE_REG, 0640, text));
        ASSERT_NO_FATAL_FAILURE(make(dst_, "u" + std::to_string(t) + "d", TBS_FTYPE_DIR, 0750));
        ASSERT_NO_FATAL_FAILURE(make(u + "d", "in.txt", TBS_FTYPE_REG, 0600, "inside " + text));
        ASSERT_NO_FATAL_FAILURE(make(u + "d", "far", TBS_FTYPE_LNK, 0777, "/nowhere/" + std::to_string(t)));
        ASSERT_NO_FATAL_FAILURE(make(dst_, "u" + std::to_string(t) + "e", TBS_FTYPE_DIR, 0700));
        ASSERT_NO_FATAL_FAILURE(make(dst_, "u" + std::to_string(t) + "l", TBS_FTYPE_LNK, 0777, "kept.c"));
        ASSERT_NO_FATAL_FAILURE(make(dst_, "u" + std::to_string(t) + "p", TBS_FTYPE_FIFO, 0640));
        ASSERT_NO_FATAL_FAILURE(make(dst_, "u" + std::to_string(t) + "a.txt", TBS_FTYPE_REG, 0644, "two names " + text));
        const Found one = find(u + "a.txt"), in = find(u + "d");
        view_vstat_t dir_vs{};
        bool_t current = 0;
        const ks_timeval_t now{0, 0};
        ASSERT_EQ(0, ns_link(&one.handle, &in.handle, "b.txt", &now, &dir_vs, &current));
        own_.back().twin = u + "d/b.txt";
        const std::string hijacked = hijack_one();
        step("the user's objects " + u + "*" + (hijacked.empty() ? "" : ", " + hijacked));
    }

    static std::string link_text(const std::string &p)
    {
        const Found f = find(p);
        char text[1024] = "";
        uint32_t len = 0;
        if (f.status != 0 || ns_readlink(&f.handle, sizeof text, &len, text) != 0)
            return "<no link>";
        return std::string(text, len);
    }

    // What is wrong with the user's object, "" when it is back whole.
    std::string wrong_with(const Own &o)
    {
        const Found f = find(o.path);
        if (f.status != 0)
            return "gone (" + std::to_string(f.status) + ")";
        if (static_cast<int>(f.attrs.fstat.type) != o.type)
            return "a " + std::to_string(f.attrs.fstat.type) + " where a " + std::to_string(o.type) + " was";
        if (o.type != TBS_FTYPE_LNK && (f.attrs.fstat.mode & 07777u) != o.mode && o.path != wronged_)
            return "mode " + std::to_string(f.attrs.fstat.mode & 07777u) + ", was " + std::to_string(o.mode);
        if (o.type == TBS_FTYPE_LNK && link_text(o.path) != o.link)
            return "link text \"" + link_text(o.path) + "\", was \"" + o.link + "\"";
        if (o.type == TBS_FTYPE_REG) {
            const std::string bytes = sync_test::user_bytes(storage(), o.path);
            if (bytes != o.bytes)
                return "bytes \"" + bytes.substr(0, 60) + "\", were \"" + o.bytes + "\"";
        }
        if (!o.twin.empty()) {
            const Found twin = find(o.twin);
            if (twin.status != 0)
                return "its second name " + o.twin + " gone (" + std::to_string(twin.status) + ")";
            if (std::memcmp(&twin.attrs.obj_oid, &f.attrs.obj_oid, sizeof f.attrs.obj_oid) != 0)
                return "its second name " + o.twin + " another file";
        }
        return "";
    }

    bool named_own(const Own &o) const { return named(o.path) || (!o.twin.empty() && named(o.twin)) || named_unread(o); }
    // Whether the Restore named the object as one whose record it could not
    // read: by its path, or by the tail of its path below a directory whose
    // record is lost too.
    bool named_unread(const Own &o) const
    {
        static const std::string kLost = "/<a directory whose record is lost>/";
        for (const std::string &p : {o.path, o.twin}) {
            if (p.empty())
                continue;
            if (log_.find("object " + p + " could not be read") != std::string::npos)
                return true;
            for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1))
                if (log_.find(kLost + p.substr(slash + 1) + " could not be read") != std::string::npos)
                    return true;
        }
        return false;
    }
    // Whether the trial's damage could take the records of the names
    // themselves (the entries, the long names kept apart, or whatever an
    // unfinished commit's log replays into): only then may an object whose
    // record the Restore could not read go unnamed by its path.
    bool names_may_be_lost() const
    {
        static const std::set<std::string> kNamesSurvive = {"tarn_db.d00", "tarn_db.d01", "tarn_db.d04",
                                                            "tarn_db.d05", "tarn_db.k00"};
        return unfinished_ || damaged_file_.empty() || kNamesSurvive.count(leaf(damaged_file_)) == 0;
    }
    bool checkout_back() const
    {
        std::vector<std::string> checkouts;
        EXPECT_EQ(0, ns_view_get_checkouts(&checkouts));
        return std::find(checkouts.begin(), checkouts.end(), dst_) != checkouts.end();
    }

    // What the Restore with no fault of the running trial could neither
    // bring back nor name (as check_own judges): the damage took it before
    // any Restore ran, so a stopped Restore cannot be blamed for it.
    void note_taken_by_damage()
    {
        taken_.clear();
        checkout_taken_ = false;
        const std::string log = log_;
        log_ = said_;
        const bool counted = said_.find("records of the view's own could not be read") != std::string::npos;
        for (const Own &o : own_) {
            const std::string wrong = wrong_with(o);
            if (!wrong.empty() && !named_own(o)) {
                taken_.insert(o.path);
                step("  with no fault, " + o.path + " is not back and not named: " + wrong);
                // Counted unread, its name record left by the damage: the
                // Restore names it by its path.
                if (counted && !names_may_be_lost())
                    fail("the Restore with no fault lost " + o.path + " and counted it unread, but did not name "
                         "it by its path, though the damage left the names: " + wrong);
            }
        }
        if (checked_out_ && !checkout_back() && !named(dst_)) {
            checkout_taken_ = true;
            step("  with no fault, the checkout of " + dst_ + " is gone and not named");
        }
        log_ = log;
    }

    // Whether what the Restore with no fault lost may be lost now: the
    // damage is real and a Restore reply that reached the user (the
    // completing one's, and the stopped one's unless it was killed) says that
    // the old database was kept aside or that records of the view's own could
    // not be read.
    bool damage_took(bool taken) const
    {
        if (!taken || !real_damage_)
            return false;
        if (last_restore_said_.find("records of the view's own could not be read") != std::string::npos)
            return true;
        for (size_t at = last_restore_said_.find("it was kept as "); at != std::string::npos;
             at = last_restore_said_.find("it was kept as ", at + 1))
            if (last_restore_said_.find("/db.damaged", at) < last_restore_said_.find('\n', at))
                return true;
        return false;
    }

    std::string why_not_taken(bool taken) const
    {
        if (!taken)
            return "";
        return std::string(" (the Restore with no fault lost it too, but ") +
               (real_damage_ ? "no Restore reply that reached the user says that the old database was kept aside "
                               "or that records of the view's own could not be read)"
                             : "the trial damaged nothing a read uses)");
    }

    // An object named or taken by the damage is asked for no more; a name
    // the view still holds stays the user's, listed beside the server's.
    void forget_if_gone(const std::string &path)
    {
        if (find(path).status != 0)
            own_names_.erase(path);
    }

    // Every object of the user's is back or named in what the trial said,
    // or, when the Restore with no fault lost it too, taken by the damage
    // (damage_took); one named or taken is not asked for again. A stopped
    // Restore loses nothing more than one with no fault.
    void check_own()
    {
        const std::string log = log_;
        log_ = said_;
        std::vector<Own> kept;
        for (const Own &o : own_) {
            const std::string wrong = wrong_with(o);
            if (wrong.empty()) {
                kept.push_back(o);
                // The wronged record's mode was none: the object came back
                // with a new object's, and the Restore said so. That mode
                // is the object's from here on.
                if (o.path == wronged_)
                    kept.back().mode = find(o.path).attrs.fstat.mode & 07777u;
            } else if (named_own(o)) {
                step("  " + o.path + " named: " + wrong);
                forget_if_gone(o.path);
            } else if (damage_took(taken_.count(o.path) != 0)) {
                step("  " + o.path + " taken by the damage: " + wrong);
                forget_if_gone(o.path);
            } else {
                fail("the user's " + o.path + " is not back and not named: " + wrong + why_not_taken(taken_.count(o.path)));
                kept.push_back(o);
            }
        }
        own_ = kept;
        if (checked_out_ && !checkout_back()) {
            if (named(dst_)) {
                checked_out_ = false;
            } else if (damage_took(checkout_taken_)) {
                step("  the checkout of " + dst_ + " taken by the damage");
                checked_out_ = false;
            } else {
                fail("the checkout of " + dst_ + " is gone and not named" + why_not_taken(checkout_taken_));
            }
        }
        log_ = log;
    }

    // ---- the agent's end and start ------------------------------------------------

    // Lets the view go as an ending agent does (the database closed, the
    // name-space caches emptied), ready for the next StartView.
    void let_go()
    {
        EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
        sync_test::settle_pool();
        ns_mutex_lock();
        cache_flush();
        ns_mutex_unlock();
        delete TNAgent_View_Handler::get_instance(storage());
        TNAgent_Config::getInstance()->set_view_storage("");
        ASSERT_NE(nullptr, TNAgent_View_Handler::get_instance(storage()));
    }

    // StartView, as the agent's first request runs it; false when the view
    // is not served (the trial cannot go on).
    bool start_view(const std::string &why)
    {
        Reply r;
        {
            ks_base_test::Capture quiet;
            r = run_op(startview_xml(true));
        }
        said_ += "start: " + r.message + "\n";
        started_ = r.message;
        step("  StartView " + why + " answered " + std::to_string(r.status()) +
             (r.message.empty() ? "" : ": " + r.message.substr(0, 300)));
        if (r.status() != 0 || !TNAgent_View_Handler::has_view()) {
            fail("StartView " + why + " answered " + std::to_string(r.status()) + ": " + r.message +
                 " (the view is not served: the trial cannot go on)");
            return false;
        }
        // The ended agent's registration went with its driver handle, and
        // the request device with it: its driver threads ended. A started
        // agent listens at the new device, as the agent's run does.
        TNAgent_LYRA_Request_Handler *driver = TNAgent_LYRA_Request_Handler::get_instance();
        driver->stop_listening();
        EXPECT_EQ(0, driver->start_listening());
        const int threads = std::atoi(TNAgent_Config::getInstance()->find("tarnNumLyra").c_str());
        EXPECT_TRUE(lyra().wait_waiting(threads, 20000, clientops_test::kViewUuid))
            << "the driver threads of the started view are not waiting at its request device";
        // The driver forgets the handles the ended agent gave it.
        TNAgent_LYRA_Ioctl ioctl(TNAgent_View_Handler::get_view());
        EXPECT_EQ(0, TNAgent_Metadata::view_inval_view(&ioctl, true, true, false));
        return true;
    }

    // ---- the agent as a process ------------------------------------------------------

    // A tarn_agent process started on the view as StartView starts it (this
    // process's agent let the view go), env added to its environment; the
    // status it answered, or -1 when it gave no reply (killed in its start).
    int start_process(const std::string &why, const std::vector<std::string> &env = {})
    {
        TNAgent_LYRA_Request_Handler::get_instance()->stop_listening();
        const std::string dir = path("procs");
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        proc_.reset();
        proc_ = std::make_unique<agent_proc::Agent>(dir, std::vector<std::string>{storage()},
                                                    korvid_sim::client_first_input(startview_xml(true)),
                                                    "agent" + std::to_string(++procs_), env);
        std::string body;
        if (!proc_->reply(&body, kProcWaitS)) {
            proc_->wait(kProcWaitS);
            step("  the agent process " + why + " gave no reply: it " + proc_->ending());
            return -1;
        }
        const Reply r = korvid_sim::client_parse_reply(body);
        said_ += "start: " + r.message + "\n";
        started_ = r.message;
        step("  StartView of the agent process " + why + " answered " + std::to_string(r.status()) +
             (r.message.empty() ? "" : ": " + r.message.substr(0, 300)));
        if (r.status() == 0 && !proc_->await("its driver threads", kProcWaitS * 1000,
                                             [this] { return lyra().waiting(clientops_test::kViewUuid) >= 1; })) {
            fail("the agent process " + why + " serves no driver threads: " + proc_->ending());
            return -1;
        }
        return r.status();
    }

    // A request to the agent process over a client's pipes; false when no
    // reply came (the agent gone).
    bool ask_process(const std::string &xml, Reply *r)
    {
        korvid_sim::ClientSim c(clientops_test::kViewUuid);
        std::string body;
        if (!agent_proc::connect_client(*proc_, c, clientops_test::kViewUuid, kProcWaitS * 1000) ||
            c.request(xml, &body, kProcWaitS * 1000) != 0)
            return false;
        *r = korvid_sim::client_parse_reply(body);
        return r->parsed;
    }

    // An Update through the agent process, waited for; its status.
    std::string process_update()
    {
        Reply r;
        if (!ask_process(korvid_sim::client_update_xml("5", kKeep), &r))
            return "<no reply: the agent " + proc_->ending() + ">";
        const bool over = wait_for([&] {
            Reply q;
            return ask_process(korvid_sim::client_isupdateinprogress_xml("6"), &q) &&
                   q.child("is-update-in-progress") == "false";
        });
        EXPECT_TRUE(over) << "the agent process's update did not end";
        return session_of(r, false);
    }

    // A Restore of the whole view through the agent process; its status,
    // "" when the agent died in it.
    std::string process_restore()
    {
        Reply r;
        if (!ask_process(korvid_sim::client_restore_xml("41"), &r))
            return "";
        const std::string status = session_of(r, true);
        last_restore_said_ = reply_ + "\n" + log_ + "\n";
        said_ += "restore: " + last_restore_said_;
        return status;
    }

    // Ends the agent process as EndView does; false when it did not exit 0.
    bool end_process(const std::string &why)
    {
        Reply r;
        const bool asked = ask_process(korvid_sim::client_endview_xml("7"), &r);
        const int exit = proc_->wait(kProcWaitS);
        if (!asked || exit != 0) {
            fail("the agent process " + why + " did not end on EndView: it " + proc_->ending() + "\n" +
                 agent_proc::last_lines(proc_->err(), 20));
            return false;
        }
        proc_.reset();
        return true;
    }

    // The Restore through agent processes: the one that ran the Update
    // ended, one started with the kill at its write transaction at (counted
    // from its start, whose writes a damaged database takes none of), a
    // Restore, and after the kill another process and Restore; the last
    // process ended and the view started here again to be checked. False
    // when the trial cannot go on.
    bool process_restores(int at, std::string *status)
    {
        if (!end_process("that ran the update"))
            return false;
        const std::string kill = "KORVID_KILL_POINT=db.write." + std::to_string(at);
        int started = start_process("with " + kill, {kill});
        if (started > 0) {
            fail("the agent process with " + kill + " answered " + std::to_string(started) + ": " + started_);
            return false;
        }
        bool killed = started < 0;
        if (!killed) {
            *status = process_restore();
            killed = status->empty();
        }
        if (killed) {
            proc_->wait(kProcWaitS);
            step("  restore, the agent process killed at its write transaction " + std::to_string(at) + ": it " +
                 proc_->ending());
            if (proc_->ending().find("signal 9") == std::string::npos) {
                fail("the agent process with " + kill + " " + proc_->ending() + ", not killed there\n" +
                     agent_proc::last_lines(proc_->err(), 20));
                return false;
            }
            started = start_process("after the kill");
            if (started != 0) {
                fail("the agent process after the kill answered " + std::to_string(started) + ": " + started_ +
                     " (the view is not served: the trial cannot go on)");
                return false;
            }
            *status = process_restore();
            step("  restore again, answered " + (status->empty() ? "nothing: the agent " + proc_->ending() : *status));
        } else {
            step("  restore, the agent process wrote fewer than " + std::to_string(at) +
                 " write transactions, answered " + *status);
        }
        if (!end_process("that restored"))
            return false;
        return start_view("after the agent processes");
    }

    // The agent's own file out of reach (a directory or a link at its name)
    // is no damage: StartView refuses the view, naming the file and why,
    // and the user takes the directory or link away as the message asks.
    // The file is then missing. False when the start was not refused so.
    bool start_refused_then_taken_away(DamageKind kind)
    {
        Reply r;
        {
            ks_base_test::Capture quiet;
            r = run_op(startview_xml(true));
        }
        said_ += "start: " + r.message + "\n";
        step("  StartView with " + leaf(damaged_file_) + " out of reach answered " + std::to_string(r.status()) +
             (r.message.empty() ? "" : ": " + r.message.substr(0, 300)));
        const std::string why = kind == kDirectory ? "not a regular file" : "symbolic link";
        bool ok = true;
        if (r.status() == 0) {
            fail("StartView with " + leaf(damaged_file_) + " replaced by " + kKindNames[kind] +
                 " answered 0: the agent's own file out of reach must refuse the start");
            ok = false;
        } else if (r.message.find("\"" + damaged_file_ + "\"") == std::string::npos ||
                   r.message.find(why) == std::string::npos) {
            fail("StartView refused with " + leaf(damaged_file_) + " replaced by " + kKindNames[kind] +
                 " and did not name it and say \"" + why + "\": " + r.message);
        }
        let_go();
        if (HasFatalFailure() || !ok)
            return false;
        std::error_code ec;
        std::filesystem::remove(damaged_file_, ec);
        EXPECT_FALSE(ec) << damaged_file_ << ": " << ec.message();
        step("  " + leaf(damaged_file_) + " taken away as the refusal asks");
        return !ec;
    }

    // ---- the damage ---------------------------------------------------------------

    // The database's files (name, size), sorted; with data_only only the
    // data and key files.
    std::vector<std::pair<std::string, off_t>> db_files(bool data_only) const
    {
        std::vector<std::pair<std::string, off_t>> out;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(storage() + "/db", ec)) {
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file(ec) || e.file_size(ec) == 0 || name.rfind("tarn_db", 0) != 0)
                continue;
            const bool data = name.size() == 11 && (name[8] == 'd' || name[8] == 'k') && name[7] == '.';
            if (!data_only || data)
                out.push_back({e.path().string(), static_cast<off_t>(e.file_size(ec))});
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::string leaf(const std::string &p) { return std::filesystem::path(p).filename().string(); }

    // Writes bytes into the file at offset at; false when it could not.
    static bool write_at(const std::string &file, const std::string &bytes, off_t at)
    {
        const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
        if (fd >= 0)
            close(fd);
        return ok;
    }

    // Whether a read of the database uses any of len bytes at `at` of its
    // file leaf, before they are overwritten or cut away (the file as the
    // database left it); after is the file's bytes once damaged, which
    // decides for the schema version file: there only a change of the
    // version read is damage (blanks and line ends around it are not).
    bool used(const std::string &leaf, off_t at, size_t len, const std::string &after) const
    {
        if (leaf != "tarn_db_schema_version")
            return sync_test::db_bytes_used(storage(), leaf, at, len);
        const auto version = [](const std::string &text) {
            const char *const blanks = " \t\r\n";
            const size_t from = text.find_first_not_of(blanks);
            return from == std::string::npos ? std::string() : text.substr(from, text.find_last_not_of(blanks) + 1 - from);
        };
        return version(korvid_test::read_file(storage() + "/db/" + leaf)) != version(after);
    }
    std::string unused_note() const { return unused_ ? "; bytes no read uses: no damage" : ""; }

    // The damage of the kind, the database closed; what it did.
    std::string damage_files(DamageKind kind)
    {
        if (unfinished_) {
            sync_test::name_log_as_unfinished(storage());
            const std::string log = storage() + "/db/orla.log";
            const off_t size = static_cast<off_t>(std::filesystem::file_size(log));
            const size_t n = chance(50) ? 6 : 40;
            const off_t at = static_cast<off_t>(pick(static_cast<size_t>(std::max<off_t>(1, size - static_cast<off_t>(n)))));
            unused_ = !sync_test::db_bytes_used(storage(), "orla.log", at, n);
            std::string bytes(n, '\0');
            const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
            if (kind == kControl && fd >= 0)
                bytes.resize(static_cast<size_t>(std::max<ssize_t>(0, pread(fd, &bytes[0], n, at))));
            else
                for (char &c : bytes)
                    c = static_cast<char>(pick(256));
            if (fd >= 0)
                close(fd);
            EXPECT_TRUE(write_at(log, bytes, at)) << log;
            return std::string("a commit left unfinished, ") + (kind == kControl ? "its own " : "random ") +
                   std::to_string(bytes.size()) + " bytes into orla.log at " + std::to_string(at) + " of " +
                   std::to_string(size) + unused_note();
        }
        const auto files = db_files(kind == kZeroPage);
        if (files.empty()) {
            ADD_FAILURE() << "no database files under " << storage() << "/db";
            return "";
        }
        const auto &f = files[pick(files.size())];
        const std::string name = leaf(f.first);
        damaged_file_ = f.first;
        std::error_code ec;
        switch (kind) {
        case kRandomBytes:
        case kControl: {
            const size_t n = chance(50) ? 6 : 40;
            const off_t at = static_cast<off_t>(pick(static_cast<size_t>(std::max<off_t>(1, f.second - static_cast<off_t>(n)))));
            std::string bytes(n, '\0');
            if (kind == kControl) {
                const int fd = open(f.first.c_str(), O_RDONLY | O_CLOEXEC);
                bytes.resize(fd >= 0 ? static_cast<size_t>(std::max<ssize_t>(0, pread(fd, &bytes[0], n, at))) : 0);
                if (fd >= 0)
                    close(fd);
            } else {
                for (char &c : bytes)
                    c = static_cast<char>(pick(256));
                std::string after = korvid_test::read_file(f.first);
                after.resize(std::max(after.size(), static_cast<size_t>(at) + n));
                after.replace(static_cast<size_t>(at), n, bytes);
                unused_ = !used(name, at, n, after);
            }
            EXPECT_TRUE(write_at(f.first, bytes, at)) << f.first;
            return std::string(kind == kControl ? "control: its own " : "random ") + std::to_string(bytes.size()) +
                   " bytes into " + name + " at " + std::to_string(at) + unused_note();
        }
        case kZeroPage: {
            const off_t pages = std::max<off_t>(1, f.second / 4096);
            const off_t page = static_cast<off_t>(pick(static_cast<size_t>(pages)));
            unused_ = !used(name, page * 4096, 4096, "");
            EXPECT_TRUE(write_at(f.first, std::string(4096, '\0'), page * 4096)) << f.first;
            return "a page of zeros into " + name + " at page " + std::to_string(page) + " of " +
                   std::to_string(pages) + unused_note();
        }
        case kMissing:
            EXPECT_EQ(0, unlink(f.first.c_str())) << f.first;
            return name + " removed";
        case kCut: {
            const off_t to = static_cast<off_t>(pick(static_cast<size_t>(f.second)));
            unused_ = !used(name, to, static_cast<size_t>(f.second - to),
                            korvid_test::read_file(f.first).substr(0, static_cast<size_t>(to)));
            EXPECT_EQ(0, truncate(f.first.c_str(), to)) << f.first;
            return name + " cut from " + std::to_string(f.second) + " to " + std::to_string(to) + " bytes" +
                   unused_note();
        }
        case kDirectory:
        case kLink: {
            // The file goes aside; a directory, or a link to the file aside,
            // takes its name.
            const std::string aside = path("aside-" + std::to_string(steps_) + "-" + name);
            std::filesystem::rename(f.first, aside, ec);
            EXPECT_FALSE(ec) << f.first << ": " << ec.message();
            if (kind == kDirectory)
                EXPECT_EQ(0, mkdir(f.first.c_str(), 0700)) << f.first;
            else
                EXPECT_EQ(0, symlink(aside.c_str(), f.first.c_str())) << f.first;
            return name + (kind == kDirectory ? " replaced by a directory" : " replaced by a link to its bytes");
        }
        default:
            return "";
        }
    }

    // A record of one of the user's objects written wrong through the
    // database's own calls (its page's check value stays sound): a type that
    // is no type, or a mode that is no mode. What it did.
    std::string wrong_record()
    {
        if (own_.empty())
            return "no object to write wrong";
        const Own &o = own_[pick(own_.size())];
        const Found f = find(o.path);
        if (f.status != 0)
            return "no record of " + o.path;
        const bool type = chance(50);
        EXPECT_EQ(0, tna_db_trans_start(1));
        tbs_fstat_db_t fstat{};
        EXPECT_EQ(0, tna_db_inode_read(f.handle.dbid, nullptr, nullptr, &fstat, nullptr, nullptr));
        if (type)
            fstat.type = 0x5a;
        else
            fstat.mode = 0xdeadbeef;
        EXPECT_EQ(0, tna_db_inode_rewrite(f.handle.dbid, &fstat));
        EXPECT_EQ(0, tna_db_trans_end(1));
        wronged_ = o.path;
        return std::string("the record of ") + o.path + (type ? " given type 0x5a" : " given mode 0xdeadbeef");
    }

    // ---- the trial ----------------------------------------------------------------

    // The ended agent's storage, cache and view root, copied to or from
    // the directory at to (cp keeps the FIFOs, links and modes). The
    // directory itself stays: the test's process, which runs every start,
    // keeps what the first start resolved of it, as no agent's does.
    void copy_view(const std::string &from, const std::string &to)
    {
        const std::string cmd = "cd / && mkdir -p '" + to + "' && find '" + to + "' -mindepth 1 -delete && cp -a '" +
                                from + "/.' '" + to + "/'";
        EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
    }
    void set_aside(bool back)
    {
        const std::vector<std::pair<std::string, std::string>> dirs = {
            {storage(), path("aside/stg")}, {cache_dir(), path("aside/cache")}, {viewtag_dir(), path("aside/view")}};
        for (const auto &d : dirs)
            back ? copy_view(d.second, d.first) : copy_view(d.first, d.second);
    }

    // The damaged view (the agent ended) set aside, started and restored
    // with no fault, counting the Restore's write transactions and noting
    // what it lost (note_taken_by_damage), then put back as it was with the
    // server's model; -1 when the view was not served.
    int count_restore_writes()
    {
        const SimViewModel model = server().model();
        set_aside(false);
        const std::string said = said_;
        if (!start_view("to count the Restore's writes"))
            return -1;
        sync_test::plan_db_write_fault(1 << 30, EIO);
        sync_test::arm_db_write_fault();
        const std::string status = restore();
        const int writes = (1 << 30) - sync_test::g_db_write_fault.left.load();
        sync_test::db_write_failed();
        step("  the Restore with no fault answered " + status + " after " + std::to_string(writes) +
             " write transactions");
        note_taken_by_damage();
        let_go();
        set_aside(true);
        server().set_model(model);
        said_ = said;
        last_restore_said_.clear();
        return HasFatalFailure() ? -1 : writes;
    }

    // A failure of the trial, with what replays it.
    void fail(const std::string &what)
    {
        ADD_FAILURE() << what << "\n  " << trial_ << "\n  replay: KORVID_UPDATE_WALK_SEED=" << seed_
                      << " tests/sync_damage_walk_tests --gtest_filter='Seeds/"
                      << (unfinished_ ? "UnfinishedDamageWalk" : "DamageWalk") << ".*/0'\nsteps:\n"
                      << trail_ << "last log:\n"
                      << log_;
    }

    // A Failed whose log names every name of the server's past the path
    // limit: the Restore, as an Update, refuses them and says so.
    bool refused_past_limit_only(const std::string &status)
    {
        const WantView w = want();
        if (status != "Failed" || w.past.empty())
            return false;
        for (const std::string &p : w.past)
            if (!named(p))
                return false;
        return true;
    }

    // A Restore of the whole view, quiet; its status.
    std::string restore()
    {
        std::string status;
        {
            ks_base_test::Capture quiet;
            status = update("", true);
        }
        last_restore_said_ = reply_ + "\n" + log_ + "\n";
        said_ += "restore: " + last_restore_said_;
        return status;
    }

    // The Restore with the fault of the kind how (0 a write failing with
    // EIO, 1 with ENOSPC, 2 the agent killed) at its write transaction at,
    // and when it fired the next Restore (after a new start); the last
    // Restore's status. False when the trial cannot go on.
    bool faulted_restores(int how, int at, std::string *status)
    {
        static const char *const kHow[] = {"a write failing with EIO", "a write failing with ENOSPC",
                                           "the agent killed"};
        if (how == 2)
            sync_test::kill_db_writes(at);
        else
            sync_test::fail_db_write(at, how == 0 ? EIO : ENOSPC);
        const std::string said_before = said_;
        *status = restore();
        const bool fired = sync_test::db_write_failed();
        step("  restore, " + std::string(kHow[how]) + " at its write transaction " + std::to_string(at) +
             (fired ? "" : " (it wrote fewer)") + ", answered " + *status);
        if (!fired)
            return true;
        // What a Restore stopped by a failing write said reached the user; a
        // killed one's reply never does, nor the trailer of its log: what
        // it named, the one that completes it must name.
        const std::string first_said = how == 2 ? std::string() : last_restore_said_;
        if (how == 2) {
            said_ = said_before + "restore: <killed>\n";
            // The killed agent's database says it did not sync.
            let_go();
            if (HasFatalFailure())
                return false;
            unsynced();
            if (!start_view("after the kill"))
                return false;
        }
        *status = restore();
        last_restore_said_ = first_said + last_restore_said_;
        step("  restore again, answered " + *status);
        return true;
    }

    // The write transaction (1..writes) of the Restore that the fault of
    // turn (the trial's number counted over seeds 1, 2, ...) falls at. A
    // kind of fault (turn % 3) takes its nth place from the bits of n in
    // reverse order as a fraction of the Restore's length, shifted by a third
    // for each kind: the places of every seed spread over the Restore's
    // early, middle and late writes, and the nth places of a kind for n
    // below 2^k stand 1/2^k apart, so that seeds 1..N, whose trials give
    // each kind its places 0..2N-1, place each kind at every write
    // transaction of a Restore of up to the largest power of two <= 2N
    // writes.
    static int fault_place(int turn, int writes)
    {
        uint32_t n = static_cast<uint32_t>(turn / 3), fraction = 0;
        for (int bit = 0; bit < 32; ++bit, n >>= 1)
            fraction = (fraction << 1) | (n & 1u);
        fraction += static_cast<uint32_t>(turn % 3) * (UINT32_MAX / 3 + 1);
        return static_cast<int>((static_cast<uint64_t>(fraction) * static_cast<uint64_t>(std::max(1, writes))) >> 32) +
               1;
    }

    bool trial(int t)
    {
        said_.clear();
        last_restore_said_.clear();
        real_damage_ = false;
        taken_.clear();
        checkout_taken_ = false;
        wronged_.clear();
        damaged_file_.clear();
        unused_ = false;
        step(new_version());
        {
            ks_base_test::Capture quiet;
            step("update: " + update(kKeep));
        }
        make_own(t);
        if (HasFatalFailure())
            return false;
        const DamageKind kind = unfinished_ ? (chance(25) ? kControl : kRandomBytes) : static_cast<DamageKind>(pick(kKinds));
        std::string done;
        if (kind == kWrongRecord)
            done = wrong_record();
        let_go();
        if (HasFatalFailure())
            return false;
        if (kind != kWrongRecord)
            done = damage_files(kind);
        trial_ = "seed " + std::to_string(seed_) + " trial " + std::to_string(t) + ": damage " + kKindNames[kind] +
                 " (" + done + ")";
        step(trial_);
        const bool out_of_reach = kind == kDirectory || kind == kLink;
        if (out_of_reach && !start_refused_then_taken_away(kind))
            return false;
        // How many write transactions this trial's Restore makes: a run of
        // it with no fault, from the damaged view set aside and put back.
        const int writes = count_restore_writes();
        if (writes < 0)
            return false;
        // The fault of the Restore: the kinds of fault in turn, trial after
        // trial, at a place of the Restore's length fault_place gives.
        // A trial of a few seeds runs through tarn_agent processes, the
        // agent killed at one of its write transactions.
        const int turn = (static_cast<int>(seed_) - 1) * kTrials + t - 1;
        const bool process = seed_ % 4 == 1 && t == 1 + static_cast<int>(seed_ / 4 % kTrials);
        const int how = process ? 3 : turn % 3, at = fault_place(turn, writes);
        static const char *const kHow[] = {"a write failing with EIO", "a write failing with ENOSPC",
                                           "the agent killed", "the agent process killed"};
        trial_ += ", the Restore's fault " + std::string(kHow[how]) + " at its write transaction " +
                  std::to_string(at) + " of " + std::to_string(writes);
        step("  the Restore's fault: " + std::string(kHow[how]) + " at its write transaction " + std::to_string(at) +
             " of " + std::to_string(writes));
        if (process ? start_process("after the damage") != 0 : !start_view("after the damage")) {
            if (process)
                fail("the agent process after the damage answered no 0 (the view is not served: the trial cannot go on)");
            return false;
        }
        // A file of the database gone is damage the start names, advising
        // the Restore.
        if ((kind == kMissing || out_of_reach) &&
            (started_.find(leaf(damaged_file_)) == std::string::npos || started_.find("Restore") == std::string::npos))
            fail("StartView with " + leaf(damaged_file_) + " missing did not name it and advise the Restore: " +
                 started_);
        std::string status;
        if (process) {
            status = process_update();
        } else {
            ks_base_test::Capture quiet;
            status = update(kKeep);
        }
        said_ += "update: " + reply_ + "\n" + log_ + "\n";
        step("  update answered " + status);
        const bool advised = said_.find("Restore") != std::string::npos;
        // Damage to bytes no read uses is none: no advice is due and the
        // update may succeed; advice there is not false either, so either
        // answer stands.
        const bool damaged = kind != kControl && kind != kWrongRecord && !unused_;
        real_damage_ = kind != kControl && !unused_;
        if (kind == kControl && advised)
            fail("a Restore advised after a control write");
        if (damaged && !advised)
            fail("no Restore advised after " + std::string(kKindNames[kind]) + " (" + done + ")");
        if (damaged && status == "Succeeded")
            fail("the update answered \"Succeeded\" on a damaged database");

        // The Restore with its fault, and the next one after it.
        if (process) {
            if (!process_restores(at, &status))
                return false;
        } else if (!faulted_restores(how, at, &status)) {
            return false;
        }
        if (status != "Succeeded" && !refused_past_limit_only(status))
            fail("the last Restore answered " + status);
        check_own();

        // The server changes again, and an update follows.
        for (int i = 0, n = 1 + static_cast<int>(pick(2)); i < n; ++i) {
            const std::string text = server_change();
            if (!text.empty())
                step(text);
        }
        step("update");
        {
            ks_base_test::Capture quiet;
            status = update(kKeep);
        }
        said_ += "update: " + reply_ + "\n" + log_ + "\n";
        step("  answered " + status);
        // Failed is sound only where the server's changes put names past the
        // path limit and the update named them: check tells.
        check(trial_ + ", the update after the Restore", status, false);
        return true;
    }

    void walk_damage(int trials)
    {
        for (steps_ = 1; steps_ <= trials && !HasFatalFailure(); ++steps_)
            if (!trial(steps_))
                return;
    }

    bool unfinished_ = false;
    std::string dst_;
    bool checked_out_ = false;
    std::vector<Own> own_;
    std::string wronged_; // the object whose record the trial wrote wrong
    std::string said_;    // every reply and log of the trial
    std::string last_restore_said_; // the replies and logs of the trial's Restores that reached the user
    bool real_damage_ = false;      // the trial damaged bytes a read uses (no control)
    std::set<std::string> taken_;   // the objects the Restore with no fault lost
    bool checkout_taken_ = false;   // and whether it lost the checkout
    std::string trial_;   // what the trial did, for its failures
    std::string damaged_file_; // the database's file the trial's damage went into
    bool unused_ = false;      // the trial's damage went only into bytes no read uses
    std::string started_;      // the last StartView's message
    std::unique_ptr<agent_proc::Agent> proc_; // the agent process, in a process trial
    int procs_ = 0;
    static constexpr int kProcWaitS = 60;
};

TEST_P(DamageWalk, EveryTrialRecoversTheServersViewAndTheUsersObjects)
{
    walk_damage(kTrials);
}

// The same trials with the damage written into the transaction log of a
// commit the agent was killed in the copy of: its next start completes the
// commit from a whole log and takes a damaged one for damage.
class UnfinishedDamageWalk : public DamageWalk {
protected:
    void SetUp() override
    {
        DamageWalk::SetUp();
        unfinished_ = true;
    }
};

TEST_P(UnfinishedDamageWalk, EveryTrialRecoversTheServersViewAndTheUsersObjects)
{
    walk_damage(kTrials);
}

// The seeds CI walks; scripts/update-walk-long walks seeds 1..N.
INSTANTIATE_TEST_SUITE_P(Seeds, DamageWalk, ::testing::Values(1u, 4u, 5u, 8u, 9u, 10u, 21u, 31u, 35u, 48u, 67u, 99u, 102u, 137u, 162u, 275u, 336u, 388u, 557u, 572u, 1149u, 1806u));
INSTANTIATE_TEST_SUITE_P(Seeds, UnfinishedDamageWalk, ::testing::Values(1u, 2u, 5u, 7u));

} // namespace
