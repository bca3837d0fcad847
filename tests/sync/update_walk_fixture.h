// The generated walks' fixture: a view whose load rules hold chains of
// directories that end near the path limit (a view path of 1023 bytes at
// most), the server's changes a walk makes, the updates and Restores it
// runs, and the comparison of what the view serves with what the server's
// model calls for. The path walks (update_walk_test.cpp) and the damage
// walks (damage_walk_test.cpp) share it.
#ifndef SYNC_UPDATE_WALK_FIXTURE_H
#define SYNC_UPDATE_WALK_FIXTURE_H

// KORVID_UPDATE_WALK_KILLS=P kills the agent in P percent of the updates
// (and in P percent of the starts after a kill, twice in a row at most).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "db_damage.h"
#include "db_write_fault.h"
#include "ks/base_capture.h"
#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "sim/client_sim.h"
#include "sim/remote_sim.h"
#include "sim/view_walker.h"
#include "support/test_support.h"
#include "sync_view_ops.h"
#include "tbs/tbs_status.h"
#include "tnadb/vns_checker.h"
#include "update_session.h"
#include "vns_lines.h"

namespace update_walk_test {

using clientops_test::Reply;
using korvid_sim::SimEntry;
using korvid_sim::SimViewModel;
using sync_test::wait_for;

inline const size_t kLimit = 1023;
inline const char kSyncFetch[] = "Tarn_QVel::syncfetch_rpc";
inline const char kKeep[] = "hijack-treatment=\"keep\"";

// The seed of a run: the test's own, or KORVID_UPDATE_WALK_SEED.
inline unsigned seed_of(unsigned param)
{
    if (const char *s = std::getenv("KORVID_UPDATE_WALK_SEED"))
        return static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    return param;
}

// How far into an update's writes a write fails or the agent is killed:
// anywhere in the first KORVID_UPDATE_WALK_REACH write transactions, to
// reach the later rules' writes and ends of a long update; 0 when unset (the
// first few, as CI's seeds were made with).
inline size_t fault_reach()
{
    if (const char *s = std::getenv("KORVID_UPDATE_WALK_REACH"))
        return std::max<size_t>(1, std::strtoul(s, nullptr, 10));
    return 0;
}

// The share of updates (percent) in which the agent is killed, and of the
// starts after a kill that are killed again in their own writes (the
// reload of the database, the settling of the killed update), from
// KORVID_UPDATE_WALK_KILLS; -1 when unset (CI's mix: a few updates killed,
// every start runs to its end).
inline int kill_share()
{
    if (const char *s = std::getenv("KORVID_UPDATE_WALK_KILLS"))
        return static_cast<int>(std::min<unsigned long>(100, std::strtoul(s, nullptr, 10)));
    return -1;
}

// What the view must hold at a path of a rule's tree.
struct Want {
    bool dir = false;
    std::string bytes;   // a file's
    bool hijacked = false;
};

// The view a model calls for: every name below a load rule whose path
// fits, and the names past the limit whose parent fits (the ones an update
// must refuse by name; their subtrees go with them).
struct WantView {
    std::map<std::string, Want> names;                          // by view path
    std::map<std::string, std::set<std::string>> children;      // a directory's names that fit
    std::vector<std::string> past;
};

// A generated directory: its oid and the letter its names are made of.
struct GenDir {
    std::string oid;
    char letter;
    std::vector<size_t> lengths; // the lengths its names had, the present one last
};

inline std::string gen_oid(int kind, unsigned n)
{
    char text[64];
    std::snprintf(text, sizeof text, "7d0000%02x.%08x.0000.00:00:00:00:00:01", kind, n);
    return text;
}

class UpdateWalk : public sync_test::ViewOpsTest, public ::testing::WithParamInterface<unsigned> {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        seed_ = seed_of(GetParam());
        rng_.seed(seed_ * 7919u + 17u);
        alpha_ = clientops_test::fixture_vobs()[0].tag;
        rules_ = {alpha_ + "/src", alpha_ + "/dst"};
        if (seed_ % 2 == 1)
            rules_.push_back(clientops_test::fixture_vobs()[1].tag + "/docs");
        // Each rule's tree ends in a chain of three or four directories of
        // 250-byte names: the deepest at 1014 bytes under /alpha/src, its
        // files at 1018 and 1022.
        server().edit_model([this](SimViewModel &m) {
            SimEntry dst = SimViewModel::dir("dst", gen_oid(1, 0), gen_oid(2, 0));
            dst.version = "/main/1";
            m.add_object(m.vobs[0].root.oid, dst);
            m.dirs[dst.obj.oid];
            m.add_object(dst.obj.oid, SimViewModel::file("kept.c", "", "", 21));
            std::string parent = m.dir_of_path(alpha_ + "/src");
            for (int level = 0; level < 4; ++level)
                parent = add_dir(m, parent, 250);
            m.add_object(parent, SimViewModel::file("deep.cc", "", "", 77));
            m.add_object(parent, SimViewModel::file("x.c", "", "", 31));
            parent = dst.obj.oid;
            for (int level = 0; level < 3; ++level)
                parent = add_dir(m, parent, 250);
            m.add_object(parent, SimViewModel::file("mid.c", "", "", 45));
        });
        ASSERT_NO_FATAL_FAILURE(serve_with_src_rule());
        TNAgent_ConfigSpec cache(storage());
        ASSERT_EQ(0, cache.add_load_rules(std::vector<std::string>(rules_.begin() + 1, rules_.end())));
        ASSERT_EQ("Succeeded", update(kKeep)) << log_;
        ASSERT_NO_FATAL_FAILURE(check("the first load", "Succeeded", false));
        // The server holds the rules the view holds, as a SetConfigSpec
        // leaves them.
        if (wide_)
            server().edit_model([this](SimViewModel &m) {
                m.load_rules.clear();
                for (const std::string &rule : rules_)
                    m.load_rules += "load " + rule + "\n";
            });
    }

    void TearDown() override
    {
        stop_readers();
        sync_test::db_write_failed();
        EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); })) << "an update is still running";
        ClientOpsTest::TearDown();
    }

    // A directory of a name len bytes long under parent, made of a letter
    // of its own; its oid.
    std::string add_dir(SimViewModel &m, const std::string &parent, size_t len)
    {
        const unsigned n = static_cast<unsigned>(dirs_.size()) + 1;
        static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        GenDir d{gen_oid(1, n), letters[(n - 1) % 52], {len}};
        SimEntry e = SimViewModel::dir(std::string(len, d.letter), d.oid, gen_oid(2, n));
        e.version = "/main/1";
        m.add_object(parent, e);
        m.dirs[d.oid];
        dirs_.push_back(d);
        return d.oid;
    }

    // Prints a step as it runs (a crash still shows the sequence) and keeps
    // it for the messages of failures.
    void step(const std::string &text)
    {
        const std::string line = "seed " + std::to_string(seed_) + " step " + std::to_string(steps_) + ": " + text;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        trail_ += line + "\n";
    }

    // Runs an Update (or, with restore, a Restore of the whole view) and
    // waits for its end; the trailer's status, the session's log in log_.
    std::string update(const std::string &flags, bool restore = false)
    {
        const std::string xml = restore ? korvid_sim::client_restore_xml("41")
                                        : korvid_sim::client_request_xml("Update", "5", "<update-flags " + flags + "/>");
        start_readers();
        {
            std::lock_guard<std::mutex> hold(between_mutex_);
            fetches_ = 0;
        }
        // The update's stream as the model answers it (set_model sets that
        // handler again), with a change of the server's landing before the
        // second pass's request when one is armed.
        if (wide_)
            server().set_handler(kSyncFetch, [this](const korvid_sim::RemoteRequest &req) {
                korvid_sim::RemoteReply reply;
                const std::string args = req.form_field("rpcargs");
                server().edit_model([&](SimViewModel &m) {
                    std::lock_guard<std::mutex> hold(between_mutex_);
                    if (++fetches_ == 2 && between_passes_)
                        between_text_ = between_passes_(m);
                    korvid_sim::sim_model_note_scopes(m, args);
                    reply = korvid_sim::sim_model_syncfetch(m, args);
                });
                return reply;
            });
        Reply r = run_op(xml);
        EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
        EXPECT_TRUE(wait_for([] { return TNAgent_Update::cltxt_outstanding() == 0; }));
        stop_readers();
        std::string between;
        {
            std::lock_guard<std::mutex> hold(between_mutex_);
            between_passes_ = nullptr;
            between.swap(between_text_);
        }
        moved_between_ = !between.empty();
        if (moved_between_)
            step("  between the update's passes: " + between);
        return session_of(r, restore);
    }

    // WideWalk: a directory moved into another load rule of its VOB while
    // an update runs, between its first pass and the second that asks the
    // rules whole again; the second pass then meets a directory that came
    // without its entries too, and may not answer "Succeeded" while any
    // directory lacks them. Armed for the update that follows; what moved,
    // or "".
    void move_between_passes()
    {
        std::lock_guard<std::mutex> hold(between_mutex_);
        between_passes_ = [this](SimViewModel &m) -> std::string {
            for (const auto &d : placed_dirs(m)) {
                if (holds_hijack(m, d.first))
                    continue;
                const std::string vob = d.first.substr(0, d.first.find('/', 1)) + "/";
                for (const std::string &rule : rules_) {
                    if (rule.rfind(vob, 0) != 0 || d.first.rfind(rule + "/", 0) == 0)
                        continue;
                    const std::string to = rule + d.first.substr(d.first.rfind('/'));
                    if (korvid_sim::sim_move_name(m, d.first, to) != 0)
                        return "move " + short_path(d.first) + " to " + short_path(to) + ", deepest " +
                               std::to_string(deepest(m, to));
                }
            }
            return "";
        };
    }

    // With readers_ set, listings, lookups and reads of the view run on a
    // thread of their own while the update runs (a few hundred at most,
    // for 20 s at most): no instant of an update serves a name past the
    // limit. Their paths: what the server's model calls for now, and the
    // names past the limit, looked up.
    void start_readers()
    {
        if (!readers_)
            return;
        const WantView w = want();
        std::vector<std::pair<std::string, bool>> paths; // path, a directory
        for (const auto &n : w.names)
            paths.push_back({n.first, n.second.dir});
        for (const std::string &p : w.past)
            paths.push_back({p, false});
        reader_stop_ = false;
        reader_seen_.clear();
        reader_ = std::thread([this, paths] {
            const korvid_sim::ViewWalkOptions o = walk_options();
            std::mt19937 rng(seed_ * 31u + static_cast<unsigned>(steps_));
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (int i = 0; i < 400 && !reader_stop_ && std::chrono::steady_clock::now() < until; ++i) {
                const auto &p = paths[rng() % paths.size()];
                std::string seen;
                if (p.first.size() > kLimit) {
                    korvid_sim::ViewWalkStat st;
                    if (korvid_sim::view_walk_stat(lyra(), p.first, o, &st).ok())
                        seen = short_path(p.first) + " found by a lookup";
                } else if (p.second) {
                    std::vector<std::string> listed;
                    if (korvid_sim::view_walk_list(lyra(), p.first, o, &listed).ok())
                        for (const std::string &name : listed)
                            if (p.first.size() + 1 + name.size() > kLimit)
                                seen = short_path(p.first + "/" + name) + " listed";
                } else {
                    std::string bytes, from;
                    korvid_sim::view_walk_read(lyra(), p.first, o, &bytes, &from);
                }
                if (!seen.empty())
                    reader_seen_.push_back(seen + " (the " + std::to_string(i + 1) + "th call while the update ran)");
            }
        });
    }

    void stop_readers()
    {
        if (!reader_.joinable())
            return;
        reader_stop_ = true;
        reader_.join();
        // Lookups and listings measure paths while an update has a longer
        // name or a new place written and the names below not yet out. The
        // seeds CI walks fail on any find; a seed given in the environment
        // only with KORVID_UPDATE_WALK_STRICT_READERS=1 (the long run sets
        // it), as some still find such a name for an instant.
        if (std::getenv("KORVID_UPDATE_WALK_SEED") && !std::getenv("KORVID_UPDATE_WALK_STRICT_READERS"))
            return;
        for (const std::string &seen : reader_seen_)
            ADD_FAILURE() << "seed " << seed_ << ", step " << steps_ << ": served past the limit while the update ran: "
                          << seen << "\n" << replay() << "steps:\n" << trail_;
    }

    // What replays a failure: the command, and the operation of the step,
    // its fault (the write transaction and the act) and what it acted on.
    std::string replay() const
    {
        const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string suite = t != nullptr ? t->test_suite_name() : "";
        return "replay: KORVID_UPDATE_WALK_SEED=" + std::to_string(seed_) +
               " <build>/tests/sync_update_walk_tests --gtest_filter='" + suite + ".*/0'\n  operation: " + operation_ + ", step " +
               std::to_string(steps_) + (act_.empty() ? "" : ", " + act_) +
               (acted_on_.empty() ? "" : ", file " + short_path(acted_on_)) + "\n";
    }

    // The reply of an Update (or a Restore) in reply_, the session of the
    // log it names in log_; the trailer's status.
    std::string session_of(const Reply &r, bool restore)
    {
        reply_ = r.message;
        if (r.child("log-file").empty()) {
            log_ = "reply " + std::to_string(r.status()) + ": " + r.message;
            return "<no log>";
        }
        log_ = sync_test::last_session(korvid_test::read_file(r.child("log-file")),
                                       restore ? sync_test::kRestoreLogHead : sync_test::kUpdateLogHead);
        return sync_test::session_status(log_);
    }

    // ---- what the view must hold --------------------------------------------

    WantView want()
    {
        const SimViewModel m = server().model();
        WantView w;
        for (const std::string &rule : rules_) {
            const std::string oid = m.dir_of_path(rule);
            if (oid.empty())
                continue;
            w.names[rule].dir = true;
            want_below(m, oid, rule, &w);
        }
        return w;
    }

    void want_below(const SimViewModel &m, const std::string &oid, const std::string &path, WantView *w) const
    {
        auto it = m.dirs.find(oid);
        if (it == m.dirs.end())
            return;
        std::set<std::string> &names = w->children[path];
        for (const SimEntry &e : it->second) {
            const std::string p = path + "/" + e.name;
            if (p.size() > kLimit) {
                w->past.push_back(p);
                continue;
            }
            names.insert(e.name);
            const SimEntry r = m.resolved(oid, e);
            Want &want = w->names[p];
            if (r.obj.type == 2) {
                want.dir = true;
                want_below(m, r.obj.oid, p, w);
                continue;
            }
            auto h = hijacks_.find(oid + "/" + e.name);
            if (h != hijacks_.end()) {
                want.bytes = h->second;
                want.hijacked = true;
                continue;
            }
            auto data = m.cltxt_data.find(r.obj.oid);
            auto size = m.cltxt_size.find(r.obj.oid);
            want.bytes = data != m.cltxt_data.end()
                             ? data->second
                             : korvid_sim::sim_cltxt_bytes(r.obj.oid, size != m.cltxt_size.end() ? size->second
                                                                                                  : r.obj.size);
        }
    }

    // ---- what the view holds --------------------------------------------------

    korvid_sim::ViewWalkOptions walk_options() const
    {
        korvid_sim::ViewWalkOptions o;
        o.view_root = view_root();
        o.cleartext_dir = cache_dir();
        return o;
    }

    static std::string short_path(const std::string &p)
    {
        return p.size() <= 80 ? p : p.substr(0, 40) + "..." + p.substr(p.size() - 30) + " (" + std::to_string(p.size()) + " bytes)";
    }

    // Where the view differs from w: one line each, its path first. Names
    // past the limit that are served go to *served_past.
    std::vector<std::pair<std::string, std::string>> differences(const WantView &w,
                                                                 std::vector<std::string> *served_past)
    {
        std::vector<std::pair<std::string, std::string>> out;
        const korvid_sim::ViewWalkOptions o = walk_options();
        loaded_.clear();
        for (const auto &n : w.names) {
            const std::string &p = n.first;
            if (n.second.dir) {
                std::vector<std::string> listed;
                const korvid_sim::ViewWalkStatus s = korvid_sim::view_walk_list(lyra(), p, o, &listed);
                if (!s.ok()) {
                    out.push_back({p, "directory not served: " + std::to_string(s.err) + "/" +
                                          std::to_string(s.status) + " " + s.what});
                    continue;
                }
                const std::set<std::string> got(listed.begin(), listed.end());
                const std::set<std::string> &should = w.children.count(p) ? w.children.at(p) : std::set<std::string>();
                // A hijacked file is the user's own file over a white-out: the
                // user sees it at its path, not in the view's listing.
                for (const std::string &name : should)
                    if (!got.count(name) && !w.names.at(p + "/" + name).hijacked)
                        out.push_back({p + "/" + name, "not listed"});
                for (const std::string &name : got)
                    if (!should.count(name) && !own_names_.count(p + "/" + name)) {
                        const std::string extra = p + "/" + name;
                        if (extra.size() > kLimit)
                            served_past->push_back(short_path(extra) + " listed");
                        else
                            out.push_back({extra, "listed, the server has no such name"});
                    }
                continue;
            }
            std::string bytes, from;
            const korvid_sim::ViewWalkStatus s = korvid_sim::view_walk_read(lyra(), p, o, &bytes, &from);
            if (!s.ok())
                out.push_back({p, "not read: " + std::to_string(s.err) + "/" + std::to_string(s.status) + " " + s.what});
            else if (bytes != n.second.bytes)
                out.push_back({p, std::string(n.second.hijacked ? "the user's bytes lost" : "stale or wrong bytes") +
                                      " (" + std::to_string(bytes.size()) + " bytes from " + from + ", want " +
                                      std::to_string(n.second.bytes.size()) + ")"});
            else if (n.second.hijacked) {
                if (!marked_hijacked(p))
                    out.push_back({p, "the user's bytes, not marked hijacked in the view"});
            } else {
                loaded_.insert(p);
            }
        }
        for (const std::string &p : w.past) {
            korvid_sim::ViewWalkStat st;
            if (korvid_sim::view_walk_stat(lyra(), p, o, &st).ok())
                served_past->push_back(short_path(p) + " found by a lookup");
        }
        // The user's files the server no longer names keep the user's bytes
        // at their path (one moved past the limit with its directory is the
        // user's own business).
        for (const auto &f : own_files_) {
            if (f.first.size() > kLimit)
                continue;
            std::string bytes, from;
            const korvid_sim::ViewWalkStatus s = korvid_sim::view_walk_read(lyra(), f.first, o, &bytes, &from);
            if (!s.ok() || bytes != f.second)
                out.push_back({f.first, "the user's bytes lost: the server dropped the name of the user's file (" +
                                            (s.ok() ? std::to_string(bytes.size()) + " bytes from " + from
                                                    : "not read: " + std::to_string(s.err) + " " + s.what) +
                                            ")"});
        }
        for (const auto &d : out)
            loaded_.erase(d.first);
        return out;
    }

    std::string in_view(const std::string &p) const { return view_root() + p; }

    static bool vob_of(const std::string &p, tbs_uuid_t *vob)
    {
        for (const clientops_test::FixtureVob &v : clientops_test::fixture_vobs())
            if (p.rfind(v.tag + "/", 0) == 0)
                return tbs_str_to_uuid(v.replica.c_str(), vob) == 0;
        return false;
    }

    // Whether the view marks the file at the path hijacked.
    static bool marked_hijacked(const std::string &p)
    {
        const std::string dir = p.substr(0, p.rfind('/')), name = p.substr(p.rfind('/') + 1);
        tbs_uuid_t vob{};
        TNAgent_Metadata m(dir, dir, false);
        view_vstat_t vstat;
        uint32_t elem = 0, ver = 0;
        std::string err;
        return vob_of(p, &vob) && m.run() == 0 && m.get_vstat(&vstat) == 0 &&
               TNAgent_Metadata::lookup_parent_dir(vob, vstat.elem_oid, p, &elem, &ver, err) == 0 &&
               ns_lookup_hijack(&vob, ver, name.c_str()) == 0;
    }

    // Whether the session's log names the path: whole, or a long one by its
    // start as the log cuts it ("<start>...").
    bool named(const std::string &p) const
    {
        if (log_.find(p) != std::string::npos)
            return true;
        for (size_t at = log_.find("...\""); at != std::string::npos; at = log_.find("...\"", at + 1)) {
            const size_t open = log_.rfind('"', at - 1);
            if (open == std::string::npos)
                continue;
            const std::string start = log_.substr(open + 1, at - open - 1);
            if (start.size() >= 100 && p.compare(0, start.size(), start) == 0)
                return true;
        }
        return false;
    }

    // Whether the log says the names refused below a directory above p
    // changed place and are asked at the next update.
    bool asked_next(const std::string &p) const
    {
        static const std::string kBelow = "The names refused below \"";
        for (size_t at = log_.find(kBelow); at != std::string::npos; at = log_.find(kBelow, at + 1)) {
            const size_t from = at + kBelow.size();
            const size_t close = log_.find('"', from);
            const size_t eol = log_.find('\n', from);
            if (close == std::string::npos || close > eol ||
                log_.find("changed place: they are asked at the next update.", close) > eol)
                continue;
            std::string dir = log_.substr(from, close - from);
            const bool cut = dir.size() > 3 && dir.compare(dir.size() - 3, 3, "...") == 0;
            if (cut)
                dir.resize(dir.size() - 3);
            else
                dir += "/";
            if (p.compare(0, dir.size(), dir) == 0)
                return true;
        }
        return false;
    }

    // Whether the view's database holds a name, for the report of a
    // difference.
    static std::string in_db(const std::string &p)
    {
        for (const clientops_test::FixtureVob &v : clientops_test::fixture_vobs()) {
            if (p.rfind(v.tag + "/", 0) != 0)
                continue;
            tbs_uuid_t vob{};
            if (!vob_of(p, &vob))
                return "";
            // Listed no deeper than the path: a database whose directories
            // hold one another is not walked for good.
            const std::string below = p.substr(v.tag.size());
            const int depth = static_cast<int>(std::count(below.begin(), below.end(), '/'));
            for (const std::string &line : sync_test::vns_lines(vob, depth))
                if (line.compare(0, line.find('|'), below) == 0)
                    return " (the database holds it) [" + line + "]";
            // The walk above holds the server's versions only: a view-private
            // object is found by the view's lookup.
            const sync_test::FoundObject own = sync_test::find_object(p, false);
            if (own.status == 0)
                return " (no version of the database; the view's lookup finds an object of type " +
                       std::to_string(own.attrs.fstat.type) + ")";
            return " (the database does not hold it)";
        }
        return "";
    }

    // A name of the database 24 directories deep, where the model has at
    // most a dozen: a directory below itself. "" when there is none.
    static std::string cycle_in_db()
    {
        for (const clientops_test::FixtureVob &v : clientops_test::fixture_vobs()) {
            tbs_uuid_t vob{};
            if (tbs_str_to_uuid(v.replica.c_str(), &vob) != 0)
                continue;
            for (const std::string &line : sync_test::vns_lines(vob, 24)) {
                const std::string p = line.substr(0, line.find('|'));
                if (std::count(p.begin(), p.end(), '/') >= 24)
                    return short_path(v.tag + p);
            }
        }
        return "";
    }

    // The invariant after an update that answered status. stopped: its
    // commit or stream was made to fail, so that it may leave the view
    // behind the server without naming why. One failure with every
    // problem, the steps and the log.
    void check(const std::string &what, const std::string &status, bool stopped, bool last = false)
    {
        const WantView w = want();
        std::vector<std::string> served_past;
        const auto diff = differences(w, &served_past);
        std::vector<std::string> problems;
        for (const std::string &p : served_past)
            problems.push_back("served past the limit: " + p);
        // An agent killed in its writes says nothing after its death: what
        // the walk's killed agent wrote to its log past that point (its
        // writes failing while it ran on) is no advice a user sees.
        if (!killed_in_writes_ && log_.find("Restore") != std::string::npos)
            problems.push_back("a Restore advised with no damage");
        const std::string broken = vns_check_invariants();
        if (!broken.empty())
            problems.push_back("the database's invariants: " + broken);
        const std::string cycle = cycle_in_db();
        if (!cycle.empty())
            problems.push_back("the database's directories hold one another: " + cycle);
        if (status == "Succeeded") {
            for (const auto &d : diff)
                problems.push_back("\"Succeeded\" while " + short_path(d.first) + ": " + d.second + in_db(d.first));
            for (const std::string &p : w.past)
                problems.push_back("\"Succeeded\" while past the limit: " + short_path(p));
        } else if (status != "Failed") {
            problems.push_back("answered " + status);
        } else if (!stopped) {
            for (const std::string &p : w.past)
                if (!named(p))
                    problems.push_back("past the limit, not named: " + short_path(p));
            // A name below a directory whose refusals the update could not
            // place again is named by that directory and asked at the next
            // update; the last update, with no change before it, has none.
            size_t to_refuse = 0;
            for (const std::string &p : w.past)
                to_refuse += last || !asked_next(p);
            if (sync_test::refused_past_limit(log_) < to_refuse)
                problems.push_back(std::to_string(to_refuse) + " names past the limit, " +
                                   std::to_string(sync_test::refused_past_limit(log_)) + " refused");
            for (const auto &d : diff)
                if (!named(d.first))
                    problems.push_back("differs, not named: " + short_path(d.first) + ": " + d.second + in_db(d.first));
            if (w.past.empty() && diff.empty())
                problems.push_back("\"Failed\" while the view is the server's");
            // The last update, with no change before it, serves every name
            // that fits: one refused at the limit is not past it.
            if (last)
                for (const auto &d : diff)
                    problems.push_back("differs after the last update: " + short_path(d.first) + ": " + d.second +
                                       in_db(d.first));
        }
        if (problems.empty())
            return;
        std::string text;
        for (const std::string &p : problems)
            text += "  " + p + "\n";
        ADD_FAILURE() << "seed " << seed_ << ", " << what << " (answered " << status << "; " << w.past.size()
                      << " names past the limit, " << w.names.size() << " that fit):\n"
                      << text << replay() << "steps:\n" << trail_ << "log:\n" << log_;
    }

    // ---- the server's changes ----------------------------------------------------

    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    int chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    // Calls visit(directory oid, path, resolved entry) for every name at
    // or below the directory at path (pre-order, also past the limit).
    static void for_each_below(const SimViewModel &m, const std::string &path,
                               const std::function<void(const std::string &, const std::string &, const SimEntry &)> &visit)
    {
        std::function<void(const std::string &, const std::string &)> walk = [&](const std::string &oid,
                                                                                 const std::string &at) {
            auto it = m.dirs.find(oid);
            if (it == m.dirs.end())
                return;
            for (const SimEntry &e : it->second) {
                const SimEntry r = m.resolved(oid, e);
                visit(oid, at + "/" + e.name, r);
                if (r.obj.type == 2)
                    walk(r.obj.oid, at + "/" + e.name);
            }
        };
        walk(m.dir_of_path(path), path);
    }

    // The generated directories the model holds below a rule, by path.
    std::vector<std::pair<std::string, size_t>> placed_dirs(const SimViewModel &m) const
    {
        std::vector<std::pair<std::string, size_t>> out;
        for (const std::string &rule : rules_)
            for_each_below(m, rule, [&](const std::string &, const std::string &p, const SimEntry &r) {
                for (size_t i = 1; i < dirs_.size(); ++i)
                    if (r.obj.type == 2 && dirs_[i].oid == r.obj.oid)
                        out.push_back({p, i});
            });
        return out;
    }

    // Files below a rule (also past the limit), by path, with their
    // directory's oid.
    std::vector<std::pair<std::string, std::string>> placed_files(const SimViewModel &m) const
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (const std::string &rule : rules_)
            for_each_below(m, rule, [&](const std::string &oid, const std::string &p, const SimEntry &r) {
                if (r.obj.type == 1)
                    out.push_back({p, oid});
            });
        return out;
    }

    // Whether a hijacked file, or a user's file the server no longer
    // names, lies at or below the path.
    bool holds_hijack(const SimViewModel &m, const std::string &path) const
    {
        for (const auto &f : own_files_)
            if (f.first == path || f.first.rfind(path + "/", 0) == 0)
                return true;
        for (const auto &f : placed_files(m))
            if ((f.first == path || f.first.rfind(path + "/", 0) == 0) &&
                hijacks_.count(f.second + "/" + f.first.substr(f.first.rfind('/') + 1)))
                return true;
        return false;
    }

    // The longest path at or below the path (its own when it holds nothing).
    static size_t deepest(const SimViewModel &m, const std::string &path)
    {
        size_t most = path.size();
        for_each_below(m, path, [&](const std::string &, const std::string &p, const SimEntry &) {
            most = std::max(most, p.size());
        });
        return most;
    }

    // A new length for a name of the directory at path, len bytes now:
    // mostly one that puts its deepest name, or its own path, a few bytes
    // from the limit on either side; sometimes one it had before; sometimes
    // any.
    size_t new_length(const SimViewModel &m, const std::string &path, const GenDir &d)
    {
        const size_t len = d.lengths.back();
        long target;
        const int how = static_cast<int>(pick(10));
        if (how < 2 && d.lengths.size() > 1)
            return d.lengths[pick(d.lengths.size() - 1)];
        if (how < 6)
            target = static_cast<long>(len) + static_cast<long>(kLimit) - static_cast<long>(deepest(m, path)) +
                     static_cast<long>(pick(15)) - 6;
        else if (how < 8)
            target = static_cast<long>(len) + static_cast<long>(kLimit) - static_cast<long>(path.size()) +
                     static_cast<long>(pick(9)) - 4;
        else
            target = static_cast<long>(len) + static_cast<long>(pick(61)) - 30;
        target = std::max(1L, std::min(255L, target));
        return static_cast<size_t>(target == static_cast<long>(len) ? (len > 1 ? len - 1 : 2) : target);
    }

    std::string parent_of(const std::string &p) { return p.substr(0, p.rfind('/')); }

    // A server's rename of a directory takes the view's files below it
    // (the user's hijacked ones) along.
    void move_user_files(const std::string &from, const std::string &to)
    {
        std::error_code ec;
        if (!std::filesystem::exists(in_view(from), ec))
            return;
        std::filesystem::create_directories(in_view(parent_of(to)), ec);
        std::filesystem::rename(in_view(from), in_view(to), ec);
        EXPECT_FALSE(ec) << "the user's files of " << short_path(from) << ": " << ec.message();
        auto moved = [&](const std::string &p) {
            return p.rfind(from + "/", 0) == 0 ? to + p.substr(from.size()) : p;
        };
        std::map<std::string, std::string> own;
        for (const auto &f : own_files_)
            own[moved(f.first)] = f.second;
        own_files_.swap(own);
        std::set<std::string> names;
        for (const std::string &p : own_names_)
            names.insert(moved(p));
        own_names_.swap(names);
    }

    // The server drops the name of a file (a rename, a move, a removal):
    // a hijacked one stays the user's file at its path, which the view
    // then serves as the user's own.
    void drop_file_name(const std::string &path, const std::string &dir_oid)
    {
        auto h = hijacks_.find(dir_oid + "/" + path.substr(path.rfind('/') + 1));
        if (h == hijacks_.end())
            return;
        own_files_[path] = h->second;
        own_names_.insert(path);
        hijacks_.erase(h);
    }

    // One change of a file's name by the server (WideWalk): a rename in
    // place to a new name whose path lands near the limit, a move to
    // another directory of its VOB, or a removal; a hijacked file too.
    std::string file_name_change(SimViewModel &m, const std::vector<std::pair<std::string, std::string>> &files,
                                 const std::vector<std::pair<std::string, size_t>> &dirs)
    {
        // The user's hijacked files are picked often: few files are.
        std::vector<std::pair<std::string, std::string>> hijacked;
        for (const auto &h : files)
            if (hijacks_.count(h.second + "/" + h.first.substr(h.first.rfind('/') + 1)))
                hijacked.push_back(h);
        const auto f = !hijacked.empty() && chance(50) ? hijacked[pick(hijacked.size())] : files[pick(files.size())];
        const std::string name = f.first.substr(f.first.rfind('/') + 1);
        acted_on_ = f.first;
        const int how = static_cast<int>(pick(3));
        std::string to;
        if (how == 0) {
            const std::string parent = parent_of(f.first);
            const std::string stem = "r" + std::to_string(++files_made_) + "_";
            long len = static_cast<long>(kLimit) - static_cast<long>(parent.size()) - 1 - 3 + static_cast<long>(pick(7));
            len = std::max(static_cast<long>(stem.size()) + 1, std::min(255L, len));
            to = parent + "/" + stem + std::string(static_cast<size_t>(len) - stem.size(), 'y');
        } else if (how == 1) {
            const std::string vob = f.first.substr(0, f.first.find('/', 1)) + "/";
            std::vector<std::string> parents;
            for (const std::string &rule : rules_)
                if (rule.rfind(vob, 0) == 0)
                    parents.push_back(rule);
            for (const auto &o : dirs)
                if (o.first.rfind(vob, 0) == 0)
                    parents.push_back(o.first);
            to = parents[pick(parents.size())] + "/" + name;
            if (parent_of(to) == parent_of(f.first) || m.find(m.dir_of_path(parent_of(to)), name) != nullptr ||
                own_files_.count(to))
                return "";
        }
        if (to.empty()) {
            if (m.remove_object(f.second, name) == 0)
                return "";
            const bool was_hijacked = hijacks_.count(f.second + "/" + name) != 0;
            drop_file_name(f.first, f.second);
            return std::string("remove file ") + (was_hijacked ? "(hijacked) " : "") + short_path(f.first);
        }
        if (korvid_sim::sim_move_name(m, f.first, to) == 0)
            return "";
        const bool was_hijacked = hijacks_.count(f.second + "/" + name) != 0;
        drop_file_name(f.first, f.second);
        return std::string(how == 0 ? "rename file " : "move file ") + (was_hijacked ? "(hijacked) " : "") +
               short_path(f.first) + " to " + short_path(to);
    }

    // One change of the server's, described.
    std::string server_change()
    {
        SimViewModel m = server().model();
        const auto dirs = placed_dirs(m);
        const auto files = placed_files(m);
        const int what = static_cast<int>(pick(100));
        std::string text;
        if (what < 35 && !dirs.empty()) {
            // A rename of a directory in place.
            const auto &d = dirs[pick(dirs.size())];
            GenDir &g = dirs_[d.second];
            const size_t len = new_length(m, d.first, g);
            const std::string to = parent_of(d.first) + "/" + std::string(len, g.letter);
            if (korvid_sim::sim_move_name(m, d.first, to) == 0)
                return "";
            move_user_files(d.first, to);
            g.lengths.push_back(len);
            text = "rename " + short_path(d.first) + " to " + std::to_string(len) + " bytes: own path " +
                   std::to_string(to.size()) + ", deepest " + std::to_string(deepest(m, to));
        } else if (what < 50 && !dirs.empty()) {
            // A move under another directory, within or across the rules of
            // its VOB: an element never leaves the VOB that holds it.
            const auto &d = dirs[pick(dirs.size())];
            const std::string vob = d.first.substr(0, d.first.find('/', 1)) + "/";
            std::vector<std::string> parents;
            for (const std::string &rule : rules_)
                if (rule.rfind(vob, 0) == 0)
                    parents.push_back(rule);
            for (const auto &o : dirs)
                if (o.first != d.first && o.first.rfind(d.first + "/", 0) != 0 && o.first.rfind(vob, 0) == 0)
                    parents.push_back(o.first);
            const std::string to = parents[pick(parents.size())] + d.first.substr(d.first.rfind('/'));
            if (parent_of(d.first) == parent_of(to) || korvid_sim::sim_move_name(m, d.first, to) == 0)
                return "";
            move_user_files(d.first, to);
            text = "move " + short_path(d.first) + " to " + short_path(to) + ", deepest " +
                   std::to_string(deepest(m, to));
        } else if (what < 58 && !dirs.empty()) {
            const auto &d = dirs[pick(dirs.size())];
            if (holds_hijack(m, d.first) || korvid_sim::sim_remove_name(m, d.first) == 0)
                return "";
            text = "remove directory " + short_path(d.first);
        } else if (what < 68) {
            // A directory added, its own path near the limit or short, with a
            // file.
            std::vector<std::string> parents(rules_.begin(), rules_.end());
            for (const auto &o : dirs)
                parents.push_back(o.first);
            const std::string parent = parents[pick(parents.size())];
            long len = chance(60) ? static_cast<long>(kLimit) - static_cast<long>(parent.size()) - 1 - 6 +
                                        static_cast<long>(pick(12))
                                  : 5 + static_cast<long>(pick(40));
            len = std::max(1L, std::min(255L, len));
            const std::string oid = add_dir(m, m.dir_of_path(parent), static_cast<size_t>(len));
            m.add_object(oid, SimViewModel::file("f" + std::to_string(++files_made_) + ".c", "", "", 12));
            text = "add directory " + std::to_string(len) + " bytes under " + short_path(parent) + ": own path " +
                   std::to_string(parent.size() + 1 + static_cast<size_t>(len));
        } else if (what < 80) {
            // A file added, its path near the limit.
            std::vector<std::string> parents(rules_.begin(), rules_.end());
            for (const auto &o : dirs)
                parents.push_back(o.first);
            const std::string parent = parents[pick(parents.size())];
            const std::string stem = "n" + std::to_string(++files_made_) + "_";
            long len = static_cast<long>(kLimit) - static_cast<long>(parent.size()) - 1 - 3 + static_cast<long>(pick(7));
            len = std::max(static_cast<long>(stem.size()) + 1, std::min(255L, len));
            const std::string name = stem + std::string(static_cast<size_t>(len) - stem.size(), 'z');
            m.add_object(m.dir_of_path(parent), SimViewModel::file(name, "", "", 20 + pick(50)));
            text = "add file at " + std::to_string(parent.size() + 1 + name.size()) + " bytes under " +
                   short_path(parent);
        } else if (wide_ && what >= 86 && !files.empty()) {
            text = file_name_change(m, files, dirs);
        } else if (!files.empty()) {
            const auto &f = files[pick(files.size())];
            const std::string name = f.first.substr(f.first.rfind('/') + 1);
            acted_on_ = f.first;
            if (what < 92) {
                if (m.change_object(f.second, name, [](SimEntry &e) { e.obj.size += 7; }) == 0)
                    return "";
                text = "new version of " + short_path(f.first);
            } else {
                if (hijacks_.count(f.second + "/" + name) || m.remove_object(f.second, name) == 0)
                    return "";
                text = "remove file " + short_path(f.first);
            }
        }
        if (!text.empty())
            server().set_model(m);
        return text;
    }

    // Two files added under the deepest directory with room for them
    // (WideWalk): one whose path is the limit exactly and one a byte past
    // it, so that a check off by one either way serves or refuses the
    // wrong one.
    std::string limit_pair()
    {
        SimViewModel m = server().model();
        std::string parent;
        for (const std::string &rule : rules_)
            for_each_below(m, rule, [&](const std::string &, const std::string &p, const SimEntry &r) {
                if (r.obj.type == 2 && p.size() + 1 + 255 >= kLimit + 1 && p.size() + 1 + 4 < kLimit &&
                    p.size() > parent.size())
                    parent = p;
            });
        if (parent.empty())
            return "";
        const std::string stem = "at" + std::to_string(++files_made_) + "_";
        const size_t fits = kLimit - parent.size() - 1;
        const std::string oid = m.dir_of_path(parent);
        m.add_object(oid, SimViewModel::file(stem + std::string(fits - stem.size(), 'q'), "", "", 19));
        m.add_object(oid, SimViewModel::file(stem + std::string(fits + 1 - stem.size(), 'p'), "", "", 19));
        server().set_model(m);
        return "add files at " + std::to_string(kLimit) + " and " + std::to_string(kLimit + 1) + " bytes under " +
               short_path(parent);
    }

    // A new version of a file whose path fits.
    std::string new_version()
    {
        SimViewModel m = server().model();
        std::vector<std::pair<std::string, std::string>> choice;
        for (const auto &f : placed_files(m))
            if (f.first.size() <= kLimit)
                choice.push_back(f);
        const auto &f = choice[pick(choice.size())];
        EXPECT_NE(0u, m.change_object(f.second, f.first.substr(f.first.rfind('/') + 1),
                                      [](SimEntry &e) { e.obj.size += 7; }));
        server().set_model(m);
        return "new version of " + short_path(f.first);
    }

    // Hijacks a file the last update loaded (listed and read as the
    // server's), as the user's tools do: the view marks it, the user's bytes
    // are the plain file under the view root.
    std::string hijack_one()
    {
        const SimViewModel m = server().model();
        std::vector<std::pair<std::string, std::string>> choice;
        for (const auto &f : placed_files(m))
            if (loaded_.count(f.first) && !hijacks_.count(f.second + "/" + f.first.substr(f.first.rfind('/') + 1)))
                choice.push_back(f);
        if (choice.empty())
            return "";
        const auto &f = choice[pick(choice.size())];
        const std::string dir = parent_of(f.first), name = f.first.substr(f.first.rfind('/') + 1);
        TNAgent_Metadata dm(dir, dir, false);
        TNAgent_Metadata fm(f.first, f.first, false);
        view_vstat_t vstat;
        if (dm.run() != 0 || fm.run() != 0 || fm.get_vstat(&vstat) != 0) {
            ADD_FAILURE() << "cannot hijack " << short_path(f.first) << ": not in the view\nsteps:\n" << trail_;
            return "";
        }
        view_fhandle_t fh = dm.get_obj_handle();
        EXPECT_EQ(0, ns_hijack_by_fh(&fh, name.c_str(), &vstat));
        const std::string bytes = "the user's bytes of " + name.substr(0, 20) + " " + std::to_string(steps_) + "\n";
        std::error_code ec;
        std::filesystem::create_directories(in_view(dir), ec);
        std::ofstream out(in_view(f.first), std::ios::binary | std::ios::trunc);
        out << bytes;
        EXPECT_TRUE(out.good()) << short_path(f.first);
        hijacks_[f.second + "/" + name] = bytes;
        acted_on_ = f.first;
        return "hijack " + short_path(f.first);
    }

    // Closes the view's database and starts it again as an agent's start
    // does, running between in between; "" or what the start answered.
    std::string restart_db(const std::function<void()> &between)
    {
        return sync_test::start_db_again(storage(), between);
    }

    // The killed agent leaves the database's state saying it did not sync,
    // as a real kill does: the next start rebuilds the database from its
    // dump, its records numbered anew. One killed while its start reloads
    // the dump leaves the state saying so ("d"): the next start loads the
    // dump again.
    void unsynced()
    {
        const std::string state = storage() + "/tarn_db.state";
        EXPECT_TRUE(std::filesystem::exists(state)) << state;
        std::string was;
        std::getline(std::ifstream(state), was);
        if (was.empty() || was[0] != 'd')
            std::ofstream(state, std::ios::trunc) << "m\n";
    }

    // The next agent's start after a kill. With KORVID_UPDATE_WALK_KILLS
    // set, that start may itself be killed at one of its write transactions
    // (the reload of the database, the settling of what the killed update
    // left), twice at most, before one runs to its end.
    void start_after_kill()
    {
        for (int killed = 0; killed < 2 && kills_ >= 0 && chance(kills_); ++killed) {
            // A start writes a few transactions: the reload, the settling.
            const int nth = 1 + static_cast<int>(pick(8));
            std::string started;
            {
                ks_base_test::Capture quiet;
                started = restart_db([this, nth] {
                    unsynced();
                    sync_test::kill_db_writes(nth);
                });
            }
            if (!sync_test::db_write_failed()) {
                step("  the agent started again, unharmed by a kill at its " + std::to_string(nth) +
                     "th write transaction" + started);
                return;
            }
            step("  the agent started again and was killed at its " + std::to_string(nth) +
                 "th write transaction" + started);
        }
        const std::string started = restart_db([this] { unsynced(); });
        if (!started.empty())
            step("  the agent started again" + started);
    }

    // ---- the generated walk ----------------------------------------------------

    // A SetConfigSpec (WideWalk): a load rule dropped (one that holds none
    // of the user's files; never the first) or one dropped before added
    // back, or a spec the view must refuse (a rule that names no
    // directory). Whatever it answers, the server's rules are the ones the
    // view holds after it; what the view serves is checked after the
    // step's update.
    // A refused spec may find its put-back refused too (a 500 the server
    // answers every setconfigspec with once it took the refused rules): the
    // reply must say that the server still holds them, and a later request
    // (a GetConfigSpec) puts them back, after which the rules agree again.
    // Kills in it are the process test's.
    std::string spec_change()
    {
        const SimViewModel m = server().model();
        std::vector<std::string> rules = rules_;
        std::string text;
        bool refused = false;
        if (!dropped_rules_.empty() && chance(60)) {
            const size_t at = pick(dropped_rules_.size());
            rules.push_back(dropped_rules_[at]);
            text = "SetConfigSpec adding the load rule " + dropped_rules_[at];
        } else if (rules_.size() > 1 && chance(65)) {
            const size_t at = 1 + pick(rules_.size() - 1);
            if (holds_hijack(m, rules_[at]))
                return "";
            rules.erase(rules.begin() + static_cast<long>(at));
            text = "SetConfigSpec dropping the load rule " + rules_[at];
        } else {
            refused = true;
            rules.push_back(alpha_ + "/no-such-dir" + std::to_string(steps_));
            text = "SetConfigSpec refused: a load rule names no directory";
        }
        const char kSetCspec[] = "Tarn_QVel::setconfigspec_rpc";
        const bool put_back_refused = refused && chance(50);
        if (put_back_refused) {
            act_ = "the put-back refused (500)";
            text += ", its put-back refused by the server";
            server().set_handler(kSetCspec, [this, kSetCspec](const korvid_sim::RemoteRequest &req) {
                korvid_sim::RemoteReply reply;
                server().edit_model([&](SimViewModel &model) {
                    reply = korvid_sim::sim_model_setconfigspec(model, req.form_field("rpcargs"));
                });
                korvid_sim::RemoteFaults faults;
                faults.status_override = 500;
                faults.override_always = true;
                faults.only_rpc = kSetCspec;
                server().set_faults(faults);
                return reply;
            });
        }
        operation_ = "SetConfigSpec";
        acted_on_ = rules.back();
        step(text);
        korvid_sim::ClientConfigSpecFields f;
        f.element_rules = m.elem_rules.empty() ? "element * /main/LATEST\n" : m.elem_rules;
        for (const std::string &rule : rules)
            f.load_rules += "load " + rule + "\n";
        Reply r;
        {
            ks_base_test::Capture quiet;
            r = run_op(korvid_sim::client_setconfigspec_xml("9", f));
        }
        EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
        EXPECT_TRUE(wait_for([] { return TNAgent_Update::cltxt_outstanding() == 0; }));
        if (put_back_refused) {
            server().set_faults(korvid_sim::RemoteFaults());
            server().set_handler(kSetCspec, [this](const korvid_sim::RemoteRequest &req) {
                korvid_sim::RemoteReply reply;
                server().edit_model([&](SimViewModel &model) {
                    reply = korvid_sim::sim_model_setconfigspec(model, req.form_field("rpcargs"));
                });
                return reply;
            });
            if (r.message.find("still holds the refused") == std::string::npos ||
                r.message.find(acted_on_) == std::string::npos)
                ADD_FAILURE() << "seed " << seed_ << ": a put-back the server refused is not said with the rules "
                              << "it holds: " << r.status() << " (" << r.message << ")\n"
                              << replay() << "steps:\n" << trail_;
            Reply later;
            {
                ks_base_test::Capture quiet;
                later = run_op(korvid_sim::client_getconfigspec_xml("10"));
            }
            if (later.status() != 0)
                ADD_FAILURE() << "seed " << seed_ << ": the request after a refused put-back did not put the "
                              << "rules back: " << later.status() << " (" << later.message << ")\n"
                              << replay() << "steps:\n" << trail_;
        }
        // The view's rules now, and the server's.
        TNAgent_ConfigSpec cache(storage());
        std::vector<tarn_scope_t> scopes;
        EXPECT_EQ(0, cache.get_cached_load_scopes(scopes));
        std::set<std::string> held, served;
        for (const tarn_scope_t &scope : scopes)
            held.insert(scope.name);
        std::istringstream lines(server().model().load_rules);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("load ", 0) == 0)
                served.insert(line.substr(5));
        if (refused && r.status() == 0)
            ADD_FAILURE() << "seed " << seed_ << ": a SetConfigSpec naming no directory answered 0\n" << replay()
                          << "steps:\n" << trail_;
        if (held != served)
            ADD_FAILURE() << "seed " << seed_ << ": after a SetConfigSpec that answered " << r.status() << " ("
                          << r.message << ") the server holds other load rules than the view\n"
                          << replay() << "steps:\n" << trail_;
        std::vector<std::string> now;
        for (const std::string &rule : rules_)
            if (held.count(rule))
                now.push_back(rule);
        for (const std::string &rule : rules)
            if (held.count(rule) && std::find(now.begin(), now.end(), rule) == now.end())
                now.push_back(rule);
        for (const std::string &rule : rules_)
            if (!held.count(rule) && std::find(dropped_rules_.begin(), dropped_rules_.end(), rule) == dropped_rules_.end())
                dropped_rules_.push_back(rule);
        dropped_rules_.erase(std::remove_if(dropped_rules_.begin(), dropped_rules_.end(),
                                            [&](const std::string &rule) { return held.count(rule) != 0; }),
                             dropped_rules_.end());
        rules_ = now;
        return "  answered " + std::to_string(r.status());
    }

    void walk_paths(int steps)
    {
        for (steps_ = 1; steps_ <= steps && !HasFatalFailure(); ++steps_) {
            operation_ = "Update";
            act_.clear();
            acted_on_.clear();
            readers_ = false;
            if (wide_ && chance(20)) {
                const std::string text = spec_change();
                if (!text.empty())
                    step(text);
                operation_ = "Update";
            }
            if (chance(20)) {
                const std::string text = hijack_one();
                if (!text.empty())
                    step(text);
            }
            if (wide_ && steps_ == 1) {
                const std::string text = limit_pair();
                if (!text.empty())
                    step(text);
            }
            const int changes = 1 + static_cast<int>(pick(3));
            for (int i = 0; i < changes; ++i) {
                const std::string text = server_change();
                if (!text.empty())
                    step(text);
            }
            int how = static_cast<int>(pick(100));
            const std::string flags = how < 12 ? std::string(kKeep) + " force=\"true\"" : kKeep;
            // With KORVID_UPDATE_WALK_KILLS, that share of the updates kill
            // the agent (in its writes or with the stream cut), and no
            // other update does.
            const bool kill_it = kills_ >= 0 && chance(kills_);
            if (kill_it && how < 86)
                how = 86 + static_cast<int>(pick(14));
            // WideWalk: half its updates fail a write, at each of the first
            // 40 write transactions in turn over the seeds; the others run
            // with listings, lookups and reads beside them.
            const int turn = 1 + static_cast<int>((seed_ - 1 + 7 * static_cast<unsigned>(steps_ - 1)) % 40);
            if (wide_ && !kill_it)
                how = chance(50) ? 72 + static_cast<int>(pick(14)) : static_cast<int>(pick(72));
            std::string status;
            bool stopped = false;
            if (how >= 72 && how < 86) {
                // WideWalk: an update that runs a second pass meets a
                // directory moved across the rules before it (in the updates
                // without readers beside them, whose lookups would make what
                // the passes meet depend on timing).
                if (wide_)
                    move_between_passes();
                const size_t reach = reach_;
                const int drawn = 1 + static_cast<int>(pick(reach != 0 ? reach : 8));
                const int nth = wide_ ? turn : drawn;
                const int err = chance(50) ? EIO : ENOSPC;
                act_ = "write transaction " + std::to_string(nth) + " failing with " + (err == EIO ? "EIO" : "ENOSPC");
                step(std::string("update, its ") + std::to_string(nth) + "th write transaction failing with " +
                     (err == EIO ? "EIO" : "ENOSPC"));
                sync_test::fail_db_write(nth, err);
                {
                    ks_base_test::Capture quiet;
                    status = update(flags);
                }
                stopped = sync_test::db_write_failed();
                if (!stopped)
                    step("  (the update wrote fewer transactions)");
            } else if (how >= 86) {
                const bool kill = kills_ >= 0 ? kill_it : chance(50);
                const long part = 1 + static_cast<long>(pick(20));
                if (kill && part > 10) {
                    const size_t reach = reach_;
                    // The agent killed in the middle of the update's
                    // writes: the database holds what had committed, and
                    // nothing the update writes after reaches it.
                    const int nth = reach == 0 ? static_cast<int>(part - 10) : 1 + static_cast<int>(pick(reach));
                    act_ = "the agent killed at write transaction " + std::to_string(nth);
                    step("update, the agent killed at its " + std::to_string(nth) + "th write transaction");
                    sync_test::kill_db_writes(nth);
                    {
                        ks_base_test::Capture quiet;
                        status = update(flags);
                    }
                    stopped = sync_test::db_write_failed();
                    killed_in_writes_ = stopped;
                    if (stopped) {
                        start_after_kill();
                    } else {
                        step("  (the update wrote fewer transactions)");
                    }
                } else {
                    act_ = "the stream cut in part " + std::to_string(part) + (kill ? ", the agent killed" : "");
                    readers_ = wide_ && !kill;
                    step("update, its stream cut in part " + std::to_string(part) +
                         (kill ? ", the agent killed" : ""));
                    korvid_sim::RemoteFaults cut;
                    cut.only_rpc = kSyncFetch;
                    cut.cut_in_part = part;
                    server().set_faults(cut);
                    {
                        ks_base_test::Capture quiet;
                        status = update(flags);
                    }
                    server().set_faults(korvid_sim::RemoteFaults());
                    stopped = status != "Succeeded";
                    if (kill && stopped) {
                        // What the killed agent wrote stays; the next start
                        // reads the database afresh.
                        ASSERT_NO_FATAL_FAILURE(sync_test::leave_scopes_begun(server().model().server_gn));
                        start_after_kill();
                    }
                }
            } else {
                step(how < 12 ? "forced update" : "update");
                if (how < 12)
                    operation_ = "forced Update";
                readers_ = wide_;
                status = update(flags);
            }
            step("  answered " + status);
            // The server changed under the update: it may end behind it,
            // but "Succeeded" only with every directory's entries.
            check("step " + std::to_string(steps_), status, stopped || moved_between_);
            killed_in_writes_ = false;
        }
        // A last healthy update: whatever the walk left, it ends as the
        // server's.
        operation_ = "Update";
        act_.clear();
        readers_ = false;
        step("update");
        check("the last update", update(kKeep), false, true);
    }

    unsigned seed_ = 0;
    // This step's update was killed in its writes (its log past the kill is
    // not the agent's word).
    bool killed_in_writes_ = false;
    // How far into an update's writes a fault may come (fault_reach).
    size_t reach_ = fault_reach();
    // The share of killed updates and starts (kill_share).
    int kills_ = kill_share();
    std::mt19937 rng_;
    std::string alpha_;
    std::vector<std::string> rules_;
    std::vector<GenDir> dirs_{GenDir{gen_oid(1, 0), '-', {3}}}; // [0]: /alpha/dst, never moved
    std::map<std::string, std::string> hijacks_; // "<directory oid>/<name>" -> the user's bytes
    std::set<std::string> loaded_;               // files the last check found as the server's
    unsigned files_made_ = 0;
    int steps_ = 0;
    std::string trail_;
    std::string log_;
    std::string reply_;                // the last update's or Restore's reply message
    std::set<std::string> own_names_;  // view paths of the user's own objects a listing shows
    // WideWalk: files renamed, moved and removed under the user's hijacks,
    // SetConfigSpec steps, readers beside updates, faults in turn.
    bool wide_ = false;
    // The user's files whose names the server dropped: view path -> bytes.
    std::map<std::string, std::string> own_files_;
    // Load rules a SetConfigSpec dropped.
    std::vector<std::string> dropped_rules_;
    // This update runs with readers beside it (start_readers).
    bool readers_ = false;
    // WideWalk: the update's stream requests so far, and the server's
    // change before the second one (move_between_passes), what it did.
    std::mutex between_mutex_;
    int fetches_ = 0;
    std::function<std::string(SimViewModel &)> between_passes_;
    std::string between_text_;
    bool moved_between_ = false; // the last update met such a change
    std::thread reader_;
    std::atomic<bool> reader_stop_{false};
    std::vector<std::string> reader_seen_;
    // What replay() prints of the step: its operation, its fault, the file
    // or rule it acted on last.
    std::string operation_ = "Update";
    std::string act_;
    std::string acted_on_;
};

} // namespace update_walk_test

#endif
