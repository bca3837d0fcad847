// Whole-view updates that would leave a name of the view past the path
// limit (1023 bytes): four nested directories of 250-byte names under
// /alpha/src hold deep.cc at 1022 bytes. A server rename of a directory the
// view holds moves its names without sending them again: those it puts past
// the limit leave the view, named in that update's refusal, and the rest
// stay. A newer version the stream refuses takes the older one out of the
// view: nothing is served stale without a word. The updates after a
// rename past the limit ask for those names again and refuse them again
// until a rename makes them fit; after a refused version the next answers
// "Succeeded" and the name stays out.
// A rename and a removal below it in one update are carried out as the
// server sent them. A lookup that finds a directory renamed before any
// update brought the rename leaves it to the update.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "clientops_fixture.h"
#include "db_write_fault.h"
#include "ns/ns_rpc.h"
#include "ns_mutex.h"
#include "odfs/remote_client/rclient_parse_exception.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "odfs/tarn_agent/TNAgent_Update_Listeners.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "sim/client_sim.h"
#include "sim/remote_sim.h"
#include "support/test_support.h"
#include "sync_view_ops.h"
#include "tnadb/vns_checker.h"
#include "vns_lines.h"
#include "update_session.h"

namespace {

using clientops_test::Reply;
using korvid_sim::SimEntry;
using korvid_sim::SimViewModel;
using sync_test::wait_for;

const int kLevels = 4;
const size_t kDirName = 250;

std::string dir_name(int level, size_t len)
{
    return std::string(len, static_cast<char>('a' + level));
}

std::string dir_oid(int kind, int level)
{
    char text[64];
    std::snprintf(text, sizeof text, "7b0000%02x.00000000.0000.00:00:00:00:00:%02x", kind, level);
    return text;
}

// What the view's database holds under /src, one line a name.
std::vector<std::string> src_paths(const tbs_uuid_t &vob)
{
    std::vector<std::string> out;
    for (const std::string &line : sync_test::vns_lines(vob))
        if (line.rfind("/src/", 0) == 0)
            out.push_back(line.substr(0, line.find('|')));
    return out;
}

class UpdatePathLimitTest : public sync_test::ViewOpsTest {
protected:
    // levels nested directories of len-byte names below /src, the deepest
    // holding deep.cc and the files named in more.
    explicit UpdatePathLimitTest(int levels = kLevels, size_t len = kDirName,
                                 std::vector<std::string> more = std::vector<std::string>())
        : levels_(levels), len_(len), more_(std::move(more))
    {
    }

    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        tag_ = clientops_test::fixture_vobs()[0].tag;
        server().edit_model([this](SimViewModel &m) {
            std::string parent = m.dir_of_path(tag_ + "/src");
            for (int level = 1; level <= levels_; ++level) {
                SimEntry d = SimViewModel::dir(dir_name(level, len_), dir_oid(1, level), dir_oid(2, level));
                d.version = "/main/1";
                m.add_object(parent, d);
                m.dirs[d.obj.oid];
                parent = d.obj.oid;
            }
            m.add_object(parent, SimViewModel::file("deep.cc", "", "", 77));
            for (const std::string &name : more_)
                m.add_object(parent, SimViewModel::file(name, "", "", 33));
        });
        ASSERT_NO_FATAL_FAILURE(serve_with_src_rule());
        ASSERT_EQ(0, tbs_str_to_uuid(clientops_test::fixture_vobs()[0].replica.c_str(), &vob_));
        ASSERT_EQ("Succeeded", update());
        ASSERT_GE(1023u, deep_path().size());
        ASSERT_TRUE(holds(deep_path())) << "the first load brings deep.cc";
    }

    void TearDown() override
    {
        EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); })) << "an update is still running";
        ClientOpsTest::TearDown();
    }

    // Runs an Update and waits for its end; the trailer's status. The
    // session's log is kept in log_. beside runs once the update has asked
    // for its stream, which the server holds until beside returns.
    std::string update(const std::function<void()> &beside = {})
    {
        const std::string request =
            korvid_sim::client_request_xml("Update", "5", "<update-flags hijack-treatment=\"keep\"/>");
        Reply r;
        if (beside) {
            // The operation answers at the update's end: it runs on a
            // thread of its own while beside acts.
            static const char kStream[] = "Tarn_QVel::syncfetch_rpc";
            server().hold(kStream);
            std::thread op([&] { r = run_op(request); });
            EXPECT_TRUE(server().wait_held(kStream, 1));
            beside();
            server().release(kStream);
            op.join();
        } else {
            r = run_op(request);
        }
        EXPECT_EQ(0, r.status()) << r.message;
        EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
        log_ = sync_test::last_session(korvid_test::read_file(r.child("log-file")));
        return sync_test::session_status(log_);
    }

    // The "Error:" lines of the last update that refuse an object for a
    // path or version name longer than the limit.
    int refused_past_limit() const
    {
        int n = 0;
        std::istringstream in(log_);
        for (std::string line; std::getline(in, line);)
            n += line.rfind("Error:", 0) == 0 && line.find("Refused") != std::string::npos &&
                 line.find("longer than 1023 bytes") != std::string::npos;
        return n;
    }

    bool holds(const std::string &view_path)
    {
        const std::vector<std::string> paths = src_paths(vob_);
        return std::find(paths.begin(), paths.end(), view_path.substr(tag_.size())) != paths.end();
    }

    // deep.cc's view path with level's directory name len bytes long.
    std::string deep_path(int level = 0, size_t len = 0)
    {
        return dir_path(levels_, level, len) + "/deep.cc";
    }

    // The path of level's directory with at's name len bytes long (0: the
    // first name's length).
    std::string dir_path(int level, int at, size_t len)
    {
        std::string path = tag_ + "/src";
        for (int l = 1; l <= level; ++l)
            path += "/" + dir_name(l, l == at && len != 0 ? len : len_);
        return path;
    }

    std::string dir_path(int level, size_t len = 0)
    {
        return dir_path(level, level, len);
    }

    void rename_dir(int level, size_t len)
    {
        server().edit_model([&](SimViewModel &m) {
            ASSERT_NE(0u, korvid_sim::sim_move_name(m, dir_path(level), dir_path(level, len)));
        });
    }

    // A newer version of deep.cc (its listing stays under its directory's
    // oid whatever the directory's name).
    void change_deep(const std::string &version)
    {
        server().edit_model([&](SimViewModel &m) {
            ASSERT_NE(0u, m.change_object(dir_oid(1, kLevels), "deep.cc", [&](SimEntry &e) {
                e.obj.size = 99;
                if (!version.empty())
                    e.version = version;
            }));
        });
    }

    // The names the driver's Readdir lists in the directory at the view
    // path, reached by its Lookups from the VOB's root; "." and ".." left
    // out, and the name probe when the driver's Lookup finds it there.
    // Empty with a failure when a step fails.
    std::vector<std::string> driver_names(const std::string &view_path, const std::string &probe)
    {
        namespace vw = korvid_sim::view_wire;
        std::vector<std::string> names;
        vw::GetattrReply root;
        if (driver_root(0, &root) != 0) {
            ADD_FAILURE() << "no root";
            return names;
        }
        vw::Fhandle fh = root.fh;
        korvid_sim::LyraSimReply r;
        std::istringstream parts(view_path.size() > tag_.size() ? view_path.substr(tag_.size() + 1) : "");
        for (std::string leaf; std::getline(parts, leaf, '/');) {
            vw::LookupReply l;
            if (driver_call(107, vw::lookup_req(clientops_test::driver_header(++xid_), fh, leaf, 0, std::string("")),
                            &r) != 0 ||
                !vw::decode_lookup_reply(r.body, &l) || l.status != 0) {
                ADD_FAILURE() << "lookup of " << leaf.size() << " bytes failed";
                return names;
            }
            fh = l.fh;
        }
        vw::ReaddirReply rd;
        if (driver_call(10, vw::readdir_req(clientops_test::driver_header(++xid_), fh, 0, 8000), &r) != 0 ||
            !vw::decode_readdir_reply(r.body, &rd) || rd.status != 0) {
            ADD_FAILURE() << "readdir failed";
            return names;
        }
        for (const vw::DirEntry &e : rd.entries)
            if (e.name != "." && e.name != "..")
                names.push_back(e.name);
        vw::LookupReply l;
        if (driver_call(107, vw::lookup_req(clientops_test::driver_header(++xid_), fh, probe, 0, std::string("")),
                        &r) == 0 &&
            vw::decode_lookup_reply(r.body, &l) && l.status == 0)
            names.push_back(probe + " (looked up)");
        return names;
    }

    // The directory at the view path no longer counts as held whole: a
    // listing of it asks the server.
    void not_held_whole(const std::string &view_path)
    {
        TNAgent_Metadata m(view_path, view_path, false);
        view_vstat_t vstat;
        uint32_t vob_dbid = 0;
        uint32_t dir = 0;
        ASSERT_EQ(0, m.run());
        ASSERT_EQ(0, m.get_vstat(&vstat));
        ASSERT_EQ(0, TNAgent_View_db_vob(vob_).lookup_vob(&vob_dbid));
        ASSERT_TRUE(TNAgent_View_db::obj_oid_to_dbid(&vstat.obj_oid, vob_, &dir));
        ASSERT_EQ(0, TNAgent_View_db_version(vob_, vob_dbid, dir).set_readdir_done(false));
    }

    const int levels_;
    const size_t len_;
    const std::vector<std::string> more_;
    uint32_t xid_ = 7000;
    tbs_uuid_t vob_{};
    std::string tag_;
    std::string log_;
};

// One row: what the server does, the path deep.cc must be served at after
// it (or not), and how many paths the update refuses for the limit.
struct LimitCase {
    const char *name;
    int level;           // directory renamed (0: none)
    size_t len;          // its new name's length
    const char *version; // deep.cc changed, with this version text ("": the next one); nullptr: unchanged
    bool served;         // deep.cc in the view afterwards
    int refused;
    // The deepest directory also holds s12345/f (1021 and 1023 bytes),
    // loaded by an update before the row's.
    bool subdir = false;
};

void PrintTo(const LimitCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string kLongVersion = "/main/" + std::string(1100, 'v');

const LimitCase kCases[] = {
    {"RenameLongerPastTheLimit", kLevels, kDirName + 5, nullptr, false, 1},
    {"RenameLongerAbovePastTheLimit", 2, kDirName + 2, nullptr, false, 1},
    {"RenameLongerAtTheTopPastTheLimit", 1, kDirName + 2, nullptr, false, 1},
    {"RenameLongerPuttingADirectoryPastTheLimit", kLevels, kDirName + 5, nullptr, false, 2, true},
    {"RenameLongerStayingUnderTheLimit", kLevels, kDirName + 1, nullptr, true, 0},
    {"RenameShorter", 1, 10, nullptr, true, 0},
    {"RenameLongerStayingUnderTheLimitAndANewerVersion", kLevels, kDirName + 1, "", true, 0},
    {"NewerVersionRefusedForItsVersionName", 0, 0, kLongVersion.c_str(), false, 1},
    {"RenamePastTheLimitAndANewerVersionInOneUpdate", kLevels, kDirName + 5, "", false, 1},
};

class UpdatePathLimitCases : public UpdatePathLimitTest, public ::testing::WithParamInterface<LimitCase> {};

// The update after the row's must answer "Succeeded" and leave deep.cc as
// the row's left it: nothing is refused again, nothing comes back stale.
TEST_P(UpdatePathLimitCases, NoNameIsLeftPastTheLimitOrServedStale)
{
    const LimitCase &c = GetParam();
    const std::string sub_oid = dir_oid(1, 0x20);
    if (c.subdir) {
        server().edit_model([&](SimViewModel &m) {
            SimEntry d = SimViewModel::dir("s12345", sub_oid, dir_oid(2, 0x20));
            d.version = "/main/1";
            m.add_object(dir_oid(1, kLevels), d);
            m.dirs[sub_oid];
            m.add_object(sub_oid, SimViewModel::file("f", "", "", 5));
        });
        ASSERT_EQ("Succeeded", update()) << log_;
        ASSERT_TRUE(holds(dir_path(kLevels) + "/s12345/f"));
    }
    if (c.level != 0)
        rename_dir(c.level, c.len);
    if (c.version != nullptr)
        change_deep(c.version);
    const std::string now = c.level != 0 ? deep_path(c.level, c.len) : deep_path();
    EXPECT_EQ(c.refused != 0 ? "Failed" : "Succeeded", update()) << log_;
    EXPECT_EQ(c.refused, refused_past_limit()) << log_;
    EXPECT_EQ(c.served, holds(now)) << now.size() << " bytes";
    if (c.subdir) {
        EXPECT_FALSE(holds(dir_path(c.level, c.len) + "/s12345")) << "a directory past the limit";
        EXPECT_FALSE(holds(dir_path(c.level, c.len) + "/s12345/f")) << "and what it holds";
    }
    if (c.level != 0) {
        EXPECT_FALSE(holds(deep_path())) << "the old path is gone";
        EXPECT_TRUE(holds(dir_path(c.level, c.len))) << "the renamed directory is served";
    }
    EXPECT_EQ(std::string(), vns_check_invariants());
    // Names refused for a length are asked for again, and refused again,
    // until a rename or a change makes them fit (a refused directory's
    // names with it).
    const int again = c.refused + (c.subdir ? 1 : 0);
    EXPECT_EQ(again != 0 ? "Failed" : "Succeeded", update()) << log_;
    EXPECT_EQ(again, refused_past_limit()) << log_;
    EXPECT_EQ(c.served, holds(now));
    // The driver's listing and lookup say the same of the first name on the
    // way that is past the limit (deep.cc itself when none is).
    std::string name = now;
    for (size_t at = now.find('/', 1); at != std::string::npos; at = now.find('/', at + 1))
        if (at > 1023) {
            name = now.substr(0, at);
            break;
        }
    const std::string leaf = name.substr(name.rfind('/') + 1);
    const std::vector<std::string> listed = driver_names(name.substr(0, name.rfind('/')), leaf);
    const bool found = std::find(listed.begin(), listed.end(), leaf + " (looked up)") != listed.end();
    if (c.version == kLongVersion.c_str()) {
        // Refused for its version name only, deep.cc's path fits: between
        // updates its directory is answered by the server, which gives its
        // newer version, never the older one.
        TNAgent_Metadata m(now, now, false);
        view_vstat_t vstat{};
        EXPECT_TRUE(!found || (m.run() == 0 && m.get_vstat(&vstat) == 0 && vstat.fstat.size == 99))
            << "the older deep.cc is served as current";
        return;
    }
    EXPECT_EQ(c.served, std::find(listed.begin(), listed.end(), leaf) != listed.end()) << name.size() << " bytes";
    EXPECT_EQ(c.served, found);
}

// The path with directories of the given levels renamed to names of the
// given lengths (the rest 250 bytes); tail is appended after level's.
std::string renamed_path(const std::string &tag, int level, const std::vector<std::pair<int, size_t>> &renamed,
                         const std::string &tail = std::string())
{
    std::string path = tag + "/src";
    for (int l = 1; l <= level; ++l) {
        size_t len = kDirName;
        for (const auto &r : renamed)
            if (r.first == l)
                len = r.second;
        path += "/" + dir_name(l, len);
    }
    return path + tail;
}

// Two renames in one update: a directory renamed longer puts deep.cc past
// the limit, and the directory below it renamed shorter brings it back
// under. The view takes the server's final state: deep.cc stays, at its
// new path, and nothing is refused.
TEST_F(UpdatePathLimitTest, TwoRenamesInOneUpdateEndingUnderTheLimitKeepTheNames)
{
    const std::vector<std::pair<int, size_t>> first{{3, kDirName + 5}};
    const std::vector<std::pair<int, size_t>> both{{3, kDirName + 5}, {4, kDirName - 10}};
    server().edit_model([&](SimViewModel &m) {
        ASSERT_NE(0u, korvid_sim::sim_move_name(m, dir_path(3), renamed_path(tag_, 3, first)));
        ASSERT_NE(0u, korvid_sim::sim_move_name(m, renamed_path(tag_, 4, first), renamed_path(tag_, 4, both)));
    });
    const std::string now = renamed_path(tag_, 4, both, "/deep.cc");
    ASSERT_GT(1023u, now.size());
    EXPECT_EQ("Succeeded", update()) << log_;
    EXPECT_EQ(0, refused_past_limit()) << log_;
    EXPECT_TRUE(holds(now)) << "deep.cc fits at its final path";
    EXPECT_EQ("Succeeded", update()) << log_;
    EXPECT_TRUE(holds(now));
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A directory moved, not renamed, to another parent: the names it holds
// are checked at their new place. Moved under a directory of its old
// parent's length they stay; moved on under a longer one they leave.
TEST_F(UpdatePathLimitTest, ADirectoryMovedUnderALongerPathTakesItsNamesOut)
{
    const std::vector<size_t> lens{kDirName, kDirName + 5};
    server().edit_model([&](SimViewModel &m) {
        for (size_t len : lens) {
            SimEntry d = SimViewModel::dir(std::string(len, 'x'), dir_oid(1, 0x30 + len % 16),
                                           dir_oid(2, 0x30 + len % 16));
            d.version = "/main/1";
            m.add_object(dir_oid(1, 2), d);
            m.dirs[d.obj.oid];
        }
    });
    ASSERT_EQ("Succeeded", update()) << log_;
    std::string from = dir_path(3);
    for (size_t len : lens) {
        SCOPED_TRACE(len);
        const std::string to = dir_path(2) + "/" + std::string(len, 'x');
        const std::string now = to + "/" + dir_name(kLevels, kDirName) + "/deep.cc";
        server().edit_model([&](SimViewModel &m) {
            ASSERT_NE(0u, korvid_sim::sim_move_name(m, from + "/" + dir_name(kLevels, kDirName), to + "/" + dir_name(kLevels, kDirName)));
        });
        const bool fits = now.size() <= 1023;
        EXPECT_EQ(fits ? "Succeeded" : "Failed", update()) << log_;
        EXPECT_EQ(fits ? 0 : 1, refused_past_limit()) << log_;
        EXPECT_EQ(fits, holds(now)) << now.size() << " bytes";
        EXPECT_FALSE(holds(from + "/" + dir_name(kLevels, kDirName) + "/deep.cc")) << "the old path is gone";
        EXPECT_EQ(std::string(), vns_check_invariants());
        from = to;
    }
}

// A directory the server moves into the rule from a place the view never
// held (outside every rule, or past the limit) comes alone with its
// previous version: only the rule sent whole brings its entries, never an
// empty directory answered "Succeeded". A listing beside the update may
// name it at its new place first (with none of its entries): the stream
// then finds it in the view, yet it brings none of them either.
TEST_F(UpdatePathLimitTest, ADirectoryMovedInFromAPlaceTheViewNeverHeldComesWithItsEntries)
{
    struct Place {
        const char *what;
        std::string parent;
        const char *status;
        bool listed; // a listing of its new parent before the stream's add
    };
    const std::vector<Place> places{{"outside the rule", tag_, "Succeeded", false},
                                    {"past the limit", dir_path(kLevels), "Failed", false},
                                    {"outside the rule, listed beside the update", tag_, "Succeeded", true}};
    int n = 0;
    for (const Place &place : places) {
        SCOPED_TRACE(place.what);
        const std::string name = "away" + std::to_string(n) + std::string(20, 'w');
        const std::string from = place.parent + "/" + name;
        const std::string to = tag_ + "/src/" + name;
        server().edit_model([&](SimViewModel &m) {
            SimEntry d = SimViewModel::dir(name, dir_oid(3, n), dir_oid(4, n));
            d.version = "/main/1";
            // What a move sends as its previous version.
            d.prev_version = d.version;
            m.add_object(m.dir_of_path(place.parent), d);
            m.add_object(d.obj.oid, SimViewModel::file("kept.c", "", "", 12));
        });
        ++n;
        EXPECT_EQ(place.status, update()) << log_;
        EXPECT_FALSE(holds(from + "/kept.c"));
        server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_move_name(m, from, to)); });
        std::function<void()> list;
        if (place.listed)
            list = [&] {
                // The view holds none of the rule's directories whole (its
                // caches dropped): the listings ask the server, and take
                // every name of the rule to the default scope.
                std::vector<std::string> dirs{tag_, tag_ + "/src"};
                for (int level = 1; level <= kLevels; ++level)
                    dirs.push_back(dir_path(level));
                for (const std::string &dir_at : dirs)
                    ASSERT_NO_FATAL_FAILURE(not_held_whole(dir_at));
                for (const std::string &dir_at : dirs)
                    driver_names(dir_at, name);
                ASSERT_TRUE(holds(to));
                ASSERT_FALSE(holds(to + "/kept.c"));
            };
        const std::string status = update(list);
        EXPECT_TRUE(status == "Succeeded" || (place.listed && status == "Failed")) << status << "\n" << log_;
        if (status == "Succeeded")
            EXPECT_TRUE(holds(to + "/kept.c")) << log_;
        else
            EXPECT_EQ("Succeeded", update()) << log_;
        EXPECT_TRUE(holds(to + "/kept.c")) << log_;
        EXPECT_EQ((std::vector<std::string>{"kept.c", "kept.c (looked up)"}), driver_names(to, "kept.c"));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// A symbolic link below a directory renamed past the limit leaves the view
// as a file does (a link has no version of its own to read).
TEST_F(UpdatePathLimitTest, ALinkBelowADirectoryRenamedPastTheLimitLeavesTheView)
{
    const std::string link_oid = dir_oid(3, 1);
    server().edit_model([&](SimViewModel &m) {
        m.add_object(dir_oid(1, kLevels), SimViewModel::link("deep.ln", link_oid, "deep.cc"));
    });
    ASSERT_EQ("Succeeded", update()) << log_;
    ASSERT_TRUE(holds(dir_path(kLevels) + "/deep.ln"));
    rename_dir(kLevels, kDirName + 5);
    const std::string now = dir_path(kLevels, kDirName + 5) + "/deep.ln";
    EXPECT_EQ("Failed", update()) << log_;
    EXPECT_EQ(2, refused_past_limit()) << log_;
    EXPECT_FALSE(holds(now)) << now.size() << " bytes";
    EXPECT_FALSE(holds(dir_path(kLevels) + "/deep.ln"));
    EXPECT_EQ("Failed", update()) << "refused again while past the limit\n" << log_;
    EXPECT_EQ(2, refused_past_limit()) << log_;
    EXPECT_FALSE(holds(now));
    // Neither the driver's listing nor its lookup (nor a cache of them)
    // still finds it.
    EXPECT_EQ(std::vector<std::string>{}, driver_names(dir_path(kLevels, kDirName + 5), "deep.ln"));
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// The instants an update has written a directory's longer name and not yet
// taken out the names below it that the rename put past the limit, and has
// marked them out and not yet removed them (its scopes' ends): the
// driver's lookup and listing there find none of them, though the
// directory was listed whole and deep.cc looked up before (the caches held
// it at a path that fitted).
TEST_F(UpdatePathLimitTest, NamesPastTheLimitAreNotServedBeforeTheUpdateTakesThemOut)
{
    using Self = std::remove_pointer_t<decltype(this)>;
    static Self *self;
    static const char *at;
    static int steps;
    static std::vector<std::string> seen;
    self = this;
    bool back = false;
    for (const char *step : {"refuse_past_limit", "walked_past_limit"}) {
        SCOPED_TRACE(step);
        if (back) {
            server().edit_model([&](SimViewModel &m) {
                ASSERT_NE(0u, korvid_sim::sim_move_name(m, dir_path(kLevels, kDirName + 5), dir_path(kLevels)));
            });
            ASSERT_EQ("Succeeded", update()) << log_;
        }
        back = true;
        ASSERT_EQ((std::vector<std::string>{"deep.cc", "deep.cc (looked up)"}),
                  driver_names(dir_path(kLevels), "deep.cc"));
        rename_dir(kLevels, kDirName + 5);
        at = step;
        steps = 0;
        seen.clear();
        TNAgent_View_Path::set_step_hook([](const char *now, int) {
            if (std::strcmp(now, at) != 0)
                return;
            ++steps;
            seen = self->driver_names(self->dir_path(kLevels, kDirName + 5), "deep.cc");
        });
        const std::string status = update();
        TNAgent_View_Path::set_step_hook(nullptr);
        EXPECT_EQ("Failed", status) << log_;
        EXPECT_EQ(1, steps) << "the update reached the step once";
        EXPECT_EQ(std::vector<std::string>{}, seen) << "served past the limit before the update took it out";
        EXPECT_EQ(1, refused_past_limit()) << log_;
        EXPECT_EQ(std::vector<std::string>{}, driver_names(dir_path(kLevels, kDirName + 5), "deep.cc"));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// A lookup and a listing on another thread at the instant an update has
// written a directory's longer name (deep.cc's directory one level below
// it, listed and looked up before, so that the caches hold both under it):
// they wait for the caches' flush and then find nothing past the limit.
TEST_F(UpdatePathLimitTest, ReadersDoNotMeetCachedNamesBetweenARenameAndTheFlush)
{
    using Self = std::remove_pointer_t<decltype(this)>;
    static Self *self;
    static std::future<std::vector<std::string>> seen;
    self = this;
    ASSERT_EQ((std::vector<std::string>{"deep.cc", "deep.cc (looked up)"}),
              driver_names(dir_path(kLevels), "deep.cc"));
    rename_dir(kLevels - 1, kDirName + 5);
    TNAgent_View_Path::set_step_hook([](const char *now, int) {
        if (std::strcmp(now, "dir_written") != 0 || seen.valid())
            return;
        seen = std::async(std::launch::async, [] {
            return self->driver_names(self->dir_path(kLevels, kLevels - 1, kDirName + 5), "deep.cc");
        });
        // Long enough for the readers to finish when nothing holds them.
        seen.wait_for(std::chrono::milliseconds(300));
    });
    const std::string status = update();
    TNAgent_View_Path::set_step_hook(nullptr);
    ASSERT_TRUE(seen.valid()) << "the update wrote the rename";
    EXPECT_EQ(std::vector<std::string>{}, seen.get()) << "served past the limit from the caches";
    EXPECT_EQ("Failed", status) << log_;
    EXPECT_EQ(1, refused_past_limit()) << log_;
}

// A background listing of deep.cc's directory (one the view does not hold
// whole) asked while an update runs: it measures the directory's path after
// a rename above that still fits (level 2, one byte longer) and before the
// rename that puts deep.cc past the limit (level 3), and stores what it
// listed once that update has ended. The store is refused and the listing
// asked again at the path that holds by then: deep.cc is neither stored nor
// served.
TEST_F(UpdatePathLimitTest, AListingMeasuredBeforeARenamePastTheLimitStoresNothingPastIt)
{
    using Self = std::remove_pointer_t<decltype(this)>;
    struct Parked {
        std::mutex mutex;
        std::condition_variable moved;
        int measured = 0;
        bool parked = false;
        bool released = false;
        int written = 0;
        uint32_t dir = 0;
    };
    static Self *self;
    static Parked park;
    self = this;
    park.measured = 0;
    park.parked = park.released = false;
    park.written = 0;
    // deep.cc's directory as a lookup leaves one: not held whole, so a
    // listing asks the server.
    tbs_oid_t oid;
    uint32_t vob = 0;
    ASSERT_EQ(0, tbs_str_to_oid(dir_oid(1, kLevels).c_str(), &oid));
    ASSERT_TRUE(TNAgent_View_db::obj_oid_to_dbid(&oid, vob_, &park.dir));
    ASSERT_EQ(0, tarn_db_vob_lookup(&vob_, &vob));
    ASSERT_EQ(0, TNAgent_View_db_version(vob_, vob, park.dir).set_readdir_done(false));
    const std::vector<std::pair<int, size_t>> renamed{{2, kDirName + 1}, {3, kDirName + 5}};
    server().edit_model([&](SimViewModel &m) {
        ASSERT_NE(0u, korvid_sim::sim_move_name(m, dir_path(2), renamed_path(tag_, 2, {renamed[0]})));
        ASSERT_NE(0u, korvid_sim::sim_move_name(m, renamed_path(tag_, 3, {renamed[0]}),
                                                renamed_path(tag_, 3, renamed)));
    });
    const std::string now = renamed_path(tag_, kLevels, renamed, "/deep.cc");
    ASSERT_LT(1023u, now.size());
    ASSERT_GE(1023u, renamed_path(tag_, kLevels, {renamed[0]}, "/deep.cc").size());
    TNAgent_View_Path::set_step_hook([](const char *step, int) {
        std::unique_lock<std::mutex> lock(park.mutex);
        if (std::strcmp(step, "dir_written") == 0 && ++park.written == 1) {
            // Level 2's longer name written, level 3's not yet.
            lock.unlock();
            TNAgent_Metadata::readdir_in_background(self->vob_, park.dir);
            lock.lock();
            park.moved.wait_for(lock, std::chrono::seconds(10), [] { return park.parked; });
        } else if (std::strcmp(step, "listing_measured") == 0 && ++park.measured == 1) {
            park.parked = true;
            park.moved.notify_all();
            park.moved.wait_for(lock, std::chrono::seconds(20), [] { return park.released; });
        }
    });
    const std::string status = update();
    {
        std::lock_guard<std::mutex> lock(park.mutex);
        park.released = true;
        park.moved.notify_all();
    }
    EXPECT_EQ("Failed", status) << log_;
    EXPECT_EQ(1, refused_past_limit()) << log_;
    ASSERT_TRUE(park.parked) << "the listing measured the path while the update ran";
    // Shares the background listing's exchange, or lists what it stored.
    std::vector<view_db_sub_ver_entry> listed;
    uint32_t dir = park.dir;
    EXPECT_EQ(0, TNAgent_Metadata::readdir_obj(vob_, &dir, &listed));
    TNAgent_View_Path::set_step_hook(nullptr);
    for (const view_db_sub_ver_entry &e : listed)
        EXPECT_NE("deep.cc", e.name) << "listed past the limit";
    EXPECT_FALSE(holds(now)) << "stored past the limit";
    EXPECT_EQ(std::string(), vns_check_invariants());
    EXPECT_EQ(std::vector<std::string>{}, driver_names(renamed_path(tag_, kLevels, renamed), "deep.cc"));
}

// An EndView while an update waits for the name-space mutex to write a
// directory's longer name: the update stops there, and gives the mutex
// back as it goes (else every later request waits for it for good).
TEST_F(UpdatePathLimitTest, AnUpdateStoppedWhileItWaitsToWriteALongerNameLeavesTheNameSpaceFree)
{
    TNAgent_Update op{std::vector<std::string>()};
    TNAgent_Cltxt_Plus_DB_Listener listener(nullptr, 0, TNAgent_View_Handler::get_view(), &op);
    tarn_vstat_t obj;
    std::memset(&obj, 0, sizeof obj);
    obj.vstat.mtype = static_cast<vob_mtype_t>(3);
    ASSERT_EQ(0, tbs_str_to_oid(dir_oid(1, kLevels).c_str(), &obj.vstat.obj_oid));
    ASSERT_EQ(0, tbs_str_to_oid(dir_oid(2, kLevels).c_str(), &obj.vstat.elem_oid));
    tarn_vstat_t elem = obj;
    tbs_oid_t parent;
    ASSERT_EQ(0, tbs_str_to_oid(dir_oid(2, kLevels - 1).c_str(), &parent));
    const std::string longer = dir_path(kLevels, kDirName + 5);
    struct Outcome {
        bool stopped = false;
        bool still_held = false;
    };
    // A reader holds the name space while the update comes to the write.
    ns_hold();
    std::future<Outcome> update = std::async(std::launch::async, [&] {
        Outcome out;
        try {
            listener.update_object(vob_, parent, longer, "/main/1", "/main/1", obj, elem);
        } catch (const RClient_Listener_Exception &) {
            out.stopped = true;
        }
        out.still_held = ns_mutex_held();
        while (ns_mutex_held())
            ns_release();
        return out;
    });
    const bool waited = update.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
    TNAgent_View::abort_update();
    ns_release();
    ASSERT_EQ(std::future_status::ready, update.wait_for(std::chrono::seconds(20)));
    TNAgent_View::clear_update_stop();
    const Outcome out = update.get();
    ASSERT_TRUE(waited) << "the update did not wait for the name space";
    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(out.still_held) << "the stopped update kept the name-space mutex";
}

// A directory renamed and a name in it removed in one update: the server
// names the removed entry under the directory's new name, which the view
// learns only later in the stream. The removal is carried out, not
// refused as a name that is not an entry of its parent.
TEST_F(UpdatePathLimitTest, ARenameAndARemovalBelowItInOneUpdate)
{
    const std::string renamed = dir_path(kLevels, 12);
    server().edit_model([&](SimViewModel &m) {
        ASSERT_NE(0u, korvid_sim::sim_move_name(m, dir_path(kLevels), renamed));
        ASSERT_NE(0u, korvid_sim::sim_remove_name(m, renamed + "/deep.cc"));
    });
    EXPECT_EQ("Succeeded", update()) << log_;
    EXPECT_TRUE(holds(renamed));
    EXPECT_FALSE(holds(renamed + "/deep.cc"));
    EXPECT_FALSE(holds(deep_path()));
    EXPECT_EQ("Succeeded", update()) << log_;
    EXPECT_FALSE(holds(renamed + "/deep.cc"));
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A file removed and made again under its name below a directory renamed
// past the limit, all in one update: the stream unloads the old file and
// sends the new one, both past the limit. The unload takes the name out
// without a word; the new file is refused and named, by that update and
// the next.
TEST_F(UpdatePathLimitTest, AFileMadeAgainBelowARenamePastTheLimitIsNamed)
{
    server().edit_model([&](SimViewModel &m) {
        ASSERT_NE(0u, korvid_sim::sim_remove_name(m, deep_path()));
        m.add_object(dir_oid(1, kLevels), SimViewModel::file("deep.cc", "", "", 78));
    });
    rename_dir(kLevels, kDirName + 5);
    const std::string now = dir_path(kLevels, kDirName + 5) + "/deep.cc";
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ("Failed", update()) << log_;
        EXPECT_EQ(1, refused_past_limit()) << log_;
        EXPECT_FALSE(holds(now));
        EXPECT_FALSE(holds(deep_path()));
    }
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// An update that applied a rename past the limit but did not commit (its
// stream cut before the status, or every object delivered and the status
// failing) leaves the directory's new name written. The next update, sent
// the rename again, refuses the names past the limit below it and answers
// "Failed", as do the ones after it, until a rename back serves them
// again.
TEST_F(UpdatePathLimitTest, ARenamePastTheLimitInAnUncommittedUpdateIsRefusedByTheNextOne)
{
    korvid_sim::RemoteFaults cut;
    cut.cut_before_text = "no part holds this";
    korvid_sim::RemoteFaults failing;
    failing.status_part = 1002;
    failing.status_part_message = "view not found";
    for (const korvid_sim::RemoteFaults &fault : {cut, failing}) {
        SCOPED_TRACE(fault.status_part);
        rename_dir(kLevels, kDirName + 5);
        const std::string now = deep_path(kLevels, kDirName + 5);
        ASSERT_EQ(1027u, now.size());
        server().set_faults(fault);
        EXPECT_NE("Succeeded", update()) << log_;
        server().set_faults(korvid_sim::RemoteFaults());
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ("Failed", update()) << log_;
            EXPECT_EQ(1, refused_past_limit()) << log_;
            EXPECT_NE(std::string::npos, log_.find("Refused \"" + now.substr(0, 150))) << log_;
            EXPECT_FALSE(holds(now));
            EXPECT_EQ(std::string(), vns_check_invariants());
        }
        if (HasFailure())
            return;
        server().edit_model([&](SimViewModel &m) {
            ASSERT_NE(0u, korvid_sim::sim_move_name(m, dir_path(kLevels, kDirName + 5), dir_path(kLevels)));
        });
        std::string back = update();
        if (back == "Failed" && log_.find("are asked at the next update") != std::string::npos)
            back = update();
        EXPECT_EQ("Succeeded", back) << log_;
        ASSERT_TRUE(holds(deep_path())) << "the rename back serves deep.cc again";
        const std::vector<std::string> again = driver_names(dir_path(kLevels), "deep.cc");
        EXPECT_EQ((std::vector<std::string>{"deep.cc", "deep.cc (looked up)"}), again);
    }
}

// An agent killed in the middle of an update's writes runs nothing of that
// update after: a rename past the limit it wrote stands beside the old
// name. The next start keeps the server's name only and takes out what
// passes the limit below it; the next update refuses it by name. Killed at
// a write transaction before the rename is written, the two after it and
// the update's last.
class UpdateKilledCases : public UpdatePathLimitTest, public ::testing::WithParamInterface<int> {};

TEST_P(UpdateKilledCases, ARenamePastTheLimitAKilledUpdateWroteIsNotServedAfterTheStart)
{
    rename_dir(kLevels, kDirName + 5);
    const std::string now = deep_path(kLevels, kDirName + 5);
    sync_test::kill_db_writes(GetParam());
    EXPECT_NE("Succeeded", update()) << log_;
    if (!sync_test::db_write_failed())
        GTEST_SKIP() << "the update wrote fewer transactions";
    EXPECT_EQ("", sync_test::start_db_again(storage(), [] {}));
    EXPECT_FALSE(holds(now));
    EXPECT_FALSE(holds(dir_path(kLevels)) && holds(dir_path(kLevels, kDirName + 5)))
        << "the directory is held under both names";
    EXPECT_EQ(std::string(), vns_check_invariants());
    EXPECT_EQ("Failed", update()) << log_;
    EXPECT_EQ(1, refused_past_limit()) << log_;
    EXPECT_FALSE(holds(now));
}

INSTANTIATE_TEST_SUITE_P(Transactions, UpdateKilledCases, ::testing::Values(2, 6, 7, 8));

// A start whose write fails says so, and leaves the rule to the next
// update, which refuses the name as well.
TEST_F(UpdatePathLimitTest, AKilledUpdateAStartCannotSettleIsSaidAndLeftToTheNextUpdate)
{
    rename_dir(kLevels, kDirName + 5);
    const std::string now = deep_path(kLevels, kDirName + 5);
    sync_test::kill_db_writes(6);
    EXPECT_NE("Succeeded", update()) << log_;
    ASSERT_TRUE(sync_test::db_write_failed());
    const std::string started = sync_test::start_db_again(storage(), [] { sync_test::fail_db_write(1, EIO); });
    EXPECT_TRUE(sync_test::db_write_failed());
    EXPECT_NE(std::string::npos, started.find("its start answers")) << started;
    EXPECT_EQ(std::string(), vns_check_invariants());
    EXPECT_EQ("Failed", update()) << log_;
    EXPECT_EQ(1, refused_past_limit()) << log_;
    EXPECT_FALSE(holds(now));
}

// A lookup or a listing in a directory the view does not hold whole asks
// the server, which may answer with a directory the view holds under
// another name: a rename past the limit no update has brought yet. The
// view goes on serving it at its old name, where the names below it fit,
// and the update that brings the rename refuses them by name.
TEST_F(UpdatePathLimitTest, ALookupFindingARenamePastTheLimitLeavesItToTheUpdate)
{
    rename_dir(kLevels, kDirName + 5);
    const std::string now = deep_path(kLevels, kDirName + 5);
    ASSERT_EQ(1027u, now.size());
    // The directory above it is not held whole (a listing cut short).
    const std::string above = dir_path(kLevels - 1);
    not_held_whole(above);
    const std::string renamed = dir_path(kLevels, kDirName + 5);
    EXPECT_EQ(std::vector<std::string>{dir_name(kLevels, kDirName)},
              driver_names(above, renamed.substr(above.size() + 1)));
    EXPECT_FALSE(holds(renamed));
    EXPECT_TRUE(holds(deep_path())) << "served at the old name until the update";
    EXPECT_EQ("Failed", update()) << log_;
    EXPECT_EQ(1, refused_past_limit()) << log_;
    EXPECT_NE(std::string::npos, log_.find("Refused \"" + now.substr(0, 150))) << log_;
    EXPECT_FALSE(holds(now));
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A file directly under a VOB root the view knows by its tag: its newer
// version refused for its version name takes the older one out of the view
// as it does below a named directory.
TEST_F(UpdatePathLimitTest, ANewerVersionRefusedUnderAVobRootNamedByItsTag)
{
    const clientops_test::FixtureVob &beta = clientops_test::fixture_vobs()[1];
    tbs_uuid_t vob;
    ASSERT_EQ(0, tbs_str_to_uuid(beta.replica.c_str(), &vob));
    auto held = [&] {
        const std::vector<std::string> lines = sync_test::vns_lines(vob, 1);
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string &l) { return l.rfind("/notes.txt|", 0) == 0; });
    };
    TNAgent_ConfigSpec cache(storage());
    ASSERT_EQ(0, cache.add_load_rules({beta.tag}));
    ASSERT_EQ("Succeeded", update()) << log_;
    ASSERT_TRUE(held()) << "the VOB's root is loaded";
    server().edit_model([&](SimViewModel &m) {
        ASSERT_NE(0u, m.change_object(m.vobs[1].root.oid, "notes.txt", [](SimEntry &e) {
            e.obj.size = 99;
            e.version = kLongVersion;
        }));
    });
    EXPECT_EQ("Failed", update()) << log_;
    EXPECT_EQ(1, refused_past_limit()) << log_;
    EXPECT_FALSE(held()) << "the older notes.txt is served as current";
    EXPECT_EQ("Failed", update()) << "refused again while its version name does not fit\n" << log_;
    EXPECT_EQ(1, refused_past_limit()) << log_;
    EXPECT_FALSE(held());
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A name refused for its version name or its link text is named by every
// update until the server sends it so that it fits: then it is served.
TEST_F(UpdatePathLimitTest, ANameRefusedForItsVersionOrLinkTextIsNamedUntilItFits)
{
    const std::string link = tag_ + "/src/lnk";
    server().edit_model([&](SimViewModel &m) {
        m.add_object(m.dir_of_path(tag_ + "/src"), SimViewModel::link("lnk", dir_oid(3, 1), "main.c"));
    });
    ASSERT_EQ("Succeeded", update()) << log_;
    ASSERT_TRUE(holds(link));
    const auto link_text = [&](const std::string &text) {
        server().edit_model([&](SimViewModel &m) {
            ASSERT_NE(0u, m.change_object(m.dir_of_path(tag_ + "/src"), "lnk", [&](SimEntry &e) {
                e.obj.text = text;
                e.obj.size = text.size();
                e.elem = e.obj;
            }));
        });
    };
    struct Row {
        const char *what;
        std::string path;
        std::function<void()> too_long, fits;
    };
    const Row rows[] = {
        {"version name", deep_path(), [&] { change_deep(kLongVersion); }, [&] { change_deep("/main/3"); }},
        {"link text", link, [&] { link_text(std::string(1100, 't')); }, [&] { link_text("util.h"); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        r.too_long();
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ("Failed", update()) << log_;
            EXPECT_EQ(1, refused_past_limit()) << log_;
            // Named (a long path by its start).
            EXPECT_NE(std::string::npos, log_.find("Refused \"" + r.path.substr(0, 150))) << log_;
            EXPECT_FALSE(holds(r.path));
        }
        r.fits();
        EXPECT_EQ("Succeeded", update()) << log_;
        EXPECT_TRUE(holds(r.path));
        EXPECT_EQ("Succeeded", update()) << log_;
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// Five nested directories of 200-byte names: deep.cc, other.c and gone.c
// in the deepest at 1022-1023 bytes, as a user's tree near the limit.
class UpdatePathRenameBackTest : public UpdatePathLimitTest {
protected:
    UpdatePathRenameBackTest() : UpdatePathLimitTest(5, 200, {"other.c", "gone.c"}) {}

    // The names GetChildren gives for the directory at the view path.
    std::vector<std::string> children(const std::string &view_path)
    {
        std::vector<std::string> out;
        Reply r = run_op(korvid_sim::client_request_xml("GetChildren", "8",
                                                        "<path>" + view_path + "</path>"));
        for (const auto &c : r.tree.children)
            if (c.name == "child")
                out.push_back(c.text);
        return out;
    }

    // The files of the deepest directory the view holds at the path.
    std::vector<std::string> files_held(const std::string &dir)
    {
        std::vector<std::string> out;
        for (const char *name : {"deep.cc", "gone.c", "other.c"})
            if (holds(dir + "/" + name))
                out.push_back(name);
        return out;
    }

    // Hijacks deep.cc in the view as the user's tools do.
    void hijack_deep()
    {
        TNAgent_Metadata dir(dir_path(levels_), dir_path(levels_), false);
        ASSERT_EQ(0, dir.run()) << dir.get_error_text();
        TNAgent_Metadata file(deep_path(), deep_path(), false);
        ASSERT_EQ(0, file.run()) << file.get_error_text();
        view_vstat_t vstat;
        ASSERT_EQ(0, file.get_vstat(&vstat));
        view_fhandle_t fh = dir.get_obj_handle();
        ASSERT_EQ(0, ns_hijack_by_fh(&fh, "deep.cc", &vstat));
    }

    // Whether deep.cc at the directory's path is hijacked in the view.
    bool deep_hijacked(const std::string &dir)
    {
        uint32_t elem = 0, ver = 0;
        std::string err;
        TNAgent_Metadata m(dir, dir, false);
        if (m.run() != 0)
            return false;
        view_vstat_t vstat;
        if (m.get_vstat(&vstat) != 0 ||
            TNAgent_Metadata::lookup_parent_dir(vob_, vstat.elem_oid, dir + "/deep.cc", &elem, &ver, err) != 0)
            return false;
        return ns_lookup_hijack(&vob_, ver, "deep.cc") == 0;
    }

    static bool has(const std::vector<std::string> &names, const std::string &name)
    {
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    // What the view says of deep.cc in the directory at the view path: its
    // GetMetadata answer, whether the driver lists and finds it, whether
    // GetChildren lists it and whether it is hijacked.
    std::string deep_seen(const std::string &dir)
    {
        Reply meta = run_op(korvid_sim::client_getmetadata_xml("9", dir + "/deep.cc"));
        const std::vector<std::string> listed = driver_names(dir, "deep.cc");
        std::ostringstream out;
        out << "GetMetadata " << meta.status() << " is-hijacked " << meta.child("is-hijacked") << "; driver lists "
            << has(listed, "deep.cc") << " finds " << has(listed, "deep.cc (looked up)") << "; GetChildren lists "
            << has(children(dir), "deep.cc") << "; hijacked " << deep_hijacked(dir);
        return out.str();
    }
};

struct RenameBackCase {
    const char *name;
    size_t len; // the deepest directory's name on the way
    bool hijacked;
};

void PrintTo(const RenameBackCase &c, std::ostream *os)
{
    *os << c.name;
}

const RenameBackCase kRenameBackCases[] = {
    {"FilesPastTheLimit", 205, false},
    {"DirectoryPastTheLimit", 255, false},
    {"FilesPastTheLimitHijacked", 205, true},
    {"DirectoryPastTheLimitHijacked", 255, true},
};

class UpdatePathRenameBackCases : public UpdatePathRenameBackTest,
                                  public ::testing::WithParamInterface<RenameBackCase> {};

// The server renames the deepest directory so that its files, or its own
// path (1070 bytes), pass the limit; removes gone.c while it is there; then
// renames it back shorter than at first. The rename back is an ordinary
// rename: the names that fit are served again, deep.cc as it was before
// (still hijacked when the user had hijacked it and keeps hijacked files),
// gone.c is not, and no update in between answers "Succeeded".
TEST_P(UpdatePathRenameBackCases, ARenameBackServesEveryNameThatFitsAgain)
{
    const RenameBackCase &c = GetParam();
    if (c.hijacked) {
        ASSERT_NO_FATAL_FAILURE(hijack_deep());
    }
    const std::string seen = deep_seen(dir_path(levels_));
    ASSERT_EQ(c.hijacked, deep_hijacked(dir_path(levels_))) << seen;
    const std::string away = dir_path(levels_, c.len);
    rename_dir(levels_, c.len);
    EXPECT_EQ("Failed", update()) << log_;
    // The user looks on: the parent's listing and the directory's own.
    (void)driver_names(dir_path(levels_ - 1), away.substr(away.rfind('/') + 1));
    EXPECT_EQ(std::vector<std::string>{}, children(away));
    EXPECT_EQ(std::vector<std::string>{}, files_held(away));
    server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_remove_name(m, away + "/gone.c")); });
    EXPECT_NE("Succeeded", update()) << "deep.cc and other.c are still past the limit\n" << log_;
    EXPECT_EQ(std::vector<std::string>{}, files_held(away));
    const std::string back = dir_path(levels_, len_ - 20);
    server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, korvid_sim::sim_move_name(m, away, back)); });
    // A rename above refused names may have them asked at the next update.
    std::string renamed = update();
    if (renamed == "Failed" && log_.find("are asked at the next update") != std::string::npos)
        renamed = update();
    EXPECT_EQ("Succeeded", renamed) << log_;
    EXPECT_EQ(std::string::npos, log_.find("load rules")) << "no false advice\n" << log_;
    EXPECT_EQ((std::vector<std::string>{"deep.cc", "other.c"}), files_held(back)) << log_;
    EXPECT_EQ("Succeeded", update()) << log_;
    EXPECT_EQ((std::vector<std::string>{"deep.cc", "other.c"}), files_held(back));
    // deep.cc is served as before the rename: a hijacked one as hijacked (a
    // white-out of the version, the user's own file in its place).
    EXPECT_EQ(seen, deep_seen(back));
    const std::vector<std::string> listed = driver_names(back, "other.c");
    EXPECT_TRUE(has(listed, "other.c") && has(listed, "other.c (looked up)"));
    EXPECT_FALSE(has(listed, "gone.c")) << "gone from the server while past the limit";
    const std::vector<std::string> got = children(back);
    EXPECT_TRUE(has(got, "other.c") && !has(got, "gone.c")) << got.size();
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A directory refused for its own path (1070 bytes) leaves the view whole,
// from its parent's listing down: the database, the driver's listing and
// lookup and GetChildren show neither its new name nor its old one, and
// nothing below it, through the updates after it.
TEST_F(UpdatePathRenameBackTest, ADirectoryRefusedForItsOwnPathLeavesTheViewWhole)
{
    const std::string parent = dir_path(levels_ - 1);
    const std::string old_leaf = dir_name(levels_, len_);
    const std::string new_leaf = dir_name(levels_, 255);
    rename_dir(levels_, 255);
    ASSERT_EQ(1070u, dir_path(levels_, 255).size());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ("Failed", update()) << log_;
        EXPECT_FALSE(holds(dir_path(levels_, 255)));
        EXPECT_FALSE(holds(dir_path(levels_)));
        EXPECT_EQ(std::vector<std::string>{}, files_held(dir_path(levels_, 255)));
        const std::vector<std::string> listed = driver_names(parent, new_leaf);
        EXPECT_FALSE(has(listed, new_leaf)) << "listed in its parent";
        EXPECT_FALSE(has(listed, new_leaf + " (looked up)")) << "found in its parent";
        EXPECT_FALSE(has(listed, old_leaf));
        const std::vector<std::string> got = children(parent);
        EXPECT_FALSE(has(got, new_leaf) || has(got, old_leaf)) << got.size();
        EXPECT_EQ(std::vector<std::string>{}, children(dir_path(levels_, 255)));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// A second rule "dst" holds x/y/z/file.c (x, y and z of 250-byte names).
// One update moves x into the first directory of "src" (file.c at 1021
// bytes there) and renames x or y, the server's stream giving each its new
// place only. Every other name the view held for them is an old place: it
// goes, whichever rule loaded it, and nothing below it is measured, listed
// or looked up at its old length. The rename below a moved directory must
// neither leave its old name in "dst" (served through it, file.c would come
// back at 1026 bytes by the new name) nor be taken for a directory both
// rules select. Each row runs with "src" asked from its number, and asked
// whole (a name refused in it before: the stream then sends no unload of
// an old name, whose rule may be the other). A file the server removes
// below x in the change that moves it must leave the view too, though
// "dst" loaded it: no stream of a rule asked whole unloads it.
struct PlaceCase {
    const char *name;
    bool move;    // x goes into "src"
    size_t x_len; // x's new name's length
    size_t y_len; // y's
    int refused;
    bool remove_file = false; // file.c goes in the same change
};

void PrintTo(const PlaceCase &c, std::ostream *os)
{
    *os << c.name;
}

const PlaceCase kPlaceCases[] = {
    {"MovedToAnotherRuleAndRenamedBelowPastTheLimit", true, kDirName, kDirName + 5, 1},
    {"MovedToAnotherRuleAndRenamedBelowWithinTheLimit", true, kDirName, kDirName - 5, 0},
    {"MovedToAnotherRuleAndRenamedPastTheLimit", true, kDirName + 5, kDirName, 1},
    {"MovedToAnotherRule", true, kDirName, kDirName, 0},
    {"MovedToAnotherRuleWithAFileBelowRemoved", true, kDirName, kDirName, 0, true},
    {"RenamedBelowInItsOwnRule", false, kDirName, kDirName + 5, 0},
};

class UpdatePathPlaceCases : public UpdatePathLimitTest,
                             public ::testing::WithParamInterface<std::tuple<PlaceCase, bool>> {
protected:
    void SetUp() override
    {
        UpdatePathLimitTest::SetUp();
        if (HasFatalFailure())
            return;
        server().edit_model([&](SimViewModel &m) {
            SimEntry dst = SimViewModel::dir("dst", dir_oid(5, 0), dir_oid(6, 0));
            dst.version = "/main/1";
            m.add_object(m.vobs[0].root.oid, dst);
            m.dirs[dst.obj.oid];
            std::string parent = dst.obj.oid;
            for (int level = 1; level <= 3; ++level) {
                SimEntry d = SimViewModel::dir(std::string(kDirName, static_cast<char>('w' + level)),
                                               dir_oid(5, level), dir_oid(6, level));
                d.version = "/main/1";
                m.add_object(parent, d);
                m.dirs[d.obj.oid];
                parent = d.obj.oid;
            }
            m.add_object(parent, SimViewModel::file("file.c", "", "", 21));
        });
        TNAgent_ConfigSpec cache(storage());
        ASSERT_EQ(0, cache.add_load_rules({tag_ + "/dst"}));
        ASSERT_EQ("Succeeded", update()) << log_;
        ASSERT_TRUE(held(file_at(tag_ + "/dst", kDirName, kDirName)));
    }

    // file.c's path with x at top and x and y of these lengths.
    static std::string file_at(const std::string &top, size_t x_len, size_t y_len)
    {
        return below(top, x_len, y_len) + "/" + std::string(kDirName, 'z') + "/file.c";
    }

    static std::string below(const std::string &top, size_t x_len, size_t y_len = 0)
    {
        std::string path = top + "/" + std::string(x_len, 'x');
        return y_len == 0 ? path : path + "/" + std::string(y_len, 'y');
    }

    // Whether the view's database holds the view path, in any rule.
    bool held(const std::string &view_path)
    {
        const std::string want = view_path.substr(tag_.size());
        for (const std::string &line : sync_test::vns_lines(vob_))
            if (line.substr(0, line.find('|')) == want)
                return true;
        return false;
    }
};

TEST_P(UpdatePathPlaceCases, ADirectoryKeepsOnlyThePlaceTheStreamGaveIt)
{
    const PlaceCase &c = std::get<0>(GetParam());
    const bool whole = std::get<1>(GetParam());
    if (whole) {
        rename_dir(kLevels, kDirName + 5);
        ASSERT_EQ("Failed", update()) << log_;
        ASSERT_EQ(1, refused_past_limit()) << log_;
    }
    const std::string from = tag_ + "/dst";
    const std::string to = c.move ? dir_path(1) : from;
    server().edit_model([&](SimViewModel &m) {
        if (c.remove_file) {
            ASSERT_NE(0u, korvid_sim::sim_remove_name(m, file_at(from, kDirName, kDirName)));
        }
        if (c.move) {
            ASSERT_NE(0u, korvid_sim::sim_move_name(m, below(from, kDirName), below(to, kDirName)));
        }
        if (c.x_len != kDirName) {
            ASSERT_NE(0u, korvid_sim::sim_move_name(m, below(to, kDirName), below(to, c.x_len)));
        }
        if (c.y_len != kDirName) {
            ASSERT_NE(0u, korvid_sim::sim_move_name(m, below(to, c.x_len, kDirName), below(to, c.x_len, c.y_len)));
        }
    });
    const std::string now = file_at(to, c.x_len, c.y_len);
    ASSERT_EQ(c.refused != 0, now.size() > 1023) << now.size();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the update that brings it" : "the next update");
        EXPECT_EQ(c.refused != 0 || whole ? "Failed" : "Succeeded", update()) << log_;
        EXPECT_EQ(c.refused + (whole ? 1 : 0), refused_past_limit()) << log_;
        EXPECT_EQ(std::string::npos, log_.find("load rules")) << "false advice\n" << log_;
        EXPECT_EQ(c.refused == 0 && !c.remove_file, held(now)) << now.size() << " bytes";
        if (c.move) {
            EXPECT_FALSE(held(below(from, kDirName))) << "x at its old place";
        }
        if (c.x_len != kDirName) {
            EXPECT_FALSE(held(below(to, kDirName))) << "x under its old name";
        }
        if (c.y_len != kDirName) {
            EXPECT_FALSE(held(below(to, c.x_len, kDirName))) << "y under its old name";
        }
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
    // Neither the driver's listing of z nor its lookup finds file.c past
    // the limit.
    const std::string z = now.substr(0, now.rfind('/'));
    const std::vector<std::string> want =
        c.refused != 0 || c.remove_file ? std::vector<std::string>{}
                                        : std::vector<std::string>{"file.c", "file.c (looked up)"};
    EXPECT_EQ(want, driver_names(z, "file.c")) << now.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Table, UpdatePathPlaceCases,
                         ::testing::Combine(::testing::ValuesIn(kPlaceCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<PlaceCase, bool>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_RuleAskedWhole" : "");
                         });

INSTANTIATE_TEST_SUITE_P(Table, UpdatePathRenameBackCases, ::testing::ValuesIn(kRenameBackCases),
                         [](const ::testing::TestParamInfo<RenameBackCase> &info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Table, UpdatePathLimitCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LimitCase> &info) { return info.param.name; });

} // namespace
