// Lookups beside a paced update, of a file in a directory the update brings
// without its entries (moved into a rule from another rule, from outside
// every rule or from past the path limit, with a name refused there one
// level further down, new to the view, or under a rule a SetConfigSpec just
// added). The server holds the file at its new place all
// through, so a GetMetadata and the driver's lookup must each answer it,
// or say the directory is not at its new place in the view yet, within a
// bounded time: never that the directory is there without the file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "sim/client_sim.h"
#include "sim/remote_sim.h"
#include "support/test_support.h"
#include "sync_view_ops.h"
#include "update_session.h"

namespace {

using clientops_test::Reply;
using korvid_sim::SimEntry;
using korvid_sim::SimViewModel;
using sync_test::wait_for;
namespace vw = korvid_sim::view_wire;

const char kSyncFetch[] = "Tarn_QVel::syncfetch_rpc";
// Far below the update's own length, far above an answer's.
const auto kBound = std::chrono::seconds(2);
const size_t kLong = 250;

std::string oid(int kind, int n)
{
    char text[64];
    std::snprintf(text, sizeof text, "7c0000%02x.00000000.0000.00:00:00:00:00:%02x", kind, n);
    return text;
}

// One row: where the directory "moved" (holding in.c) is before the
// update, and where the server has put it when the update runs.
struct LookupCase {
    const char *name;
    // Parent of the directory before ("" : none, the server makes it new).
    const char *from;
    const char *to;
    // A lookup brought the directory into the view before the update.
    bool looked_up = false;
    // The file is "sub/<long name>" in place of "in.c": a name refused at
    // the old place one level below the directory the server moves.
    bool in_sub = false;
    // A SetConfigSpec adds a load rule for the directory, new to the
    // server, before the update: the rule's names arrive with it.
    bool rule_added = false;
};

void PrintTo(const LookupCase &c, std::ostream *os)
{
    *os << c.name;
}

// Paths below the VOB's tag. "deep" stands for the directory four
// 250-byte names below /src, where "moved/in.c" passes the path limit;
// "deep3" for the one three names below, where "moved/sub/<kLong bytes>"
// passes it.
const LookupCase kCases[] = {
    {"FromAnotherRule", "/other", "/src"},
    {"IntoAnotherRule", "/src", "/other"},
    {"FromOutsideEveryRule", "", "/src"},
    {"FromOutsideEveryRuleLookedUp", "", "/src", true},
    {"FromPastTheLimit", "deep", "/src"},
    {"NewToTheView", nullptr, "/src"},
    {"TwoBelowFromPastTheLimit", "deep3", "/src", false, true},
    {"UnderARuleJustAdded", nullptr, "", false, false, true},
};

class UpdateLookupCases : public sync_test::ViewOpsTest, public ::testing::WithParamInterface<LookupCase> {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        tag_ = clientops_test::fixture_vobs()[0].tag;
        server().edit_model([this](SimViewModel &m) {
            const std::string src = m.dir_of_path(tag_ + "/src");
            m.add_object(src, SimViewModel::file("f.c", "", "", 11));
            SimEntry other = SimViewModel::dir("other", oid(1, 1), oid(2, 1));
            other.version = "/main/1";
            m.add_object(m.vobs[0].root.oid, other);
            m.dirs[other.obj.oid];
            m.add_object(other.obj.oid, SimViewModel::file("o.c", "", "", 12));
            std::string parent = src;
            for (int level = 0; level < 4; ++level) {
                SimEntry d = SimViewModel::dir(std::string(kLong, static_cast<char>('a' + level)),
                                               oid(1, 2 + level), oid(2, 2 + level));
                d.version = "/main/1";
                m.add_object(parent, d);
                m.dirs[d.obj.oid];
                parent = d.obj.oid;
            }
            m.add_object(parent, SimViewModel::file("deep.c", "", "", 13));
            deep_ = "/src";
            for (int level = 0; level < 4; ++level)
                deep_ += "/" + std::string(kLong, static_cast<char>('a' + level));
        });
        ASSERT_NO_FATAL_FAILURE(serve_with_src_rule());
        TNAgent_ConfigSpec cache(storage());
        ASSERT_EQ(0, cache.add_load_rules({tag_ + "/other"}));
        ASSERT_EQ("Succeeded", update()) << log_;
    }

    void TearDown() override
    {
        server().set_faults(korvid_sim::RemoteFaults());
        EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); })) << "an update is still running";
        ClientOpsTest::TearDown();
    }

    std::string place(const char *where) const
    {
        const std::string w = where;
        if (w == "deep3")
            return deep_.substr(0, deep_.rfind('/'));
        return w == "deep" ? deep_ : w;
    }

    // Runs an Update and waits for its end; the trailer's status.
    std::string update()
    {
        Reply r = run_op(korvid_sim::client_request_xml("Update", "5", "<update-flags hijack-treatment=\"keep\"/>"));
        EXPECT_EQ(0, r.status()) << r.message;
        EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
        log_ = sync_test::last_session(korvid_test::read_file(r.child("log-file")));
        return sync_test::session_status(log_);
    }

    // The driver's lookups of the path below the VOB's root, a component
    // at a time: "found", or which component failed with what status.
    std::string driver_lookup(const std::string &path)
    {
        vw::Fhandle fh;
        return driver_walk(path, &fh);
    }

    std::string driver_walk(const std::string &path, vw::Fhandle *fh)
    {
        vw::GetattrReply root;
        if (driver_root(0, &root) != 0)
            return "no root";
        *fh = root.fh;
        korvid_sim::LyraSimReply r;
        std::istringstream parts(path.substr(1));
        for (std::string leaf; std::getline(parts, leaf, '/');) {
            vw::LookupReply l;
            if (driver_call(107, vw::lookup_req(clientops_test::driver_header(++xid_), *fh, leaf, 0, std::string("")),
                            &r) != 0 ||
                !vw::decode_lookup_reply(r.body, &l))
                return "no answer for " + leaf.substr(0, 12);
            if (l.status != 0)
                return leaf.substr(0, 12) + " status " + std::to_string(l.status);
            *fh = l.fh;
        }
        return "found";
    }

    // The driver's listing of the directory at the path below the VOB's
    // root.
    std::vector<std::string> driver_names(const std::string &path)
    {
        vw::Fhandle fh;
        const std::string walked = driver_walk(path, &fh);
        if (walked != "found")
            return {walked};
        korvid_sim::LyraSimReply r;
        vw::ReaddirReply rd;
        if (driver_call(10, vw::readdir_req(clientops_test::driver_header(++xid_), fh, 0, 8000), &r) != 0 ||
            !vw::decode_readdir_reply(r.body, &rd) || rd.status != 0)
            return {"<readdir failed>"};
        std::vector<std::string> names;
        for (const vw::DirEntry &e : rd.entries)
            if (e.name != "." && e.name != "..")
                names.push_back(e.name);
        return names;
    }

    std::string tag_;
    std::string deep_;
    std::string log_;
    uint32_t xid_ = 9000;
};

TEST_P(UpdateLookupCases, ALookupBesideAnUpdateAnswersTheFileOrWhyNot)
{
    const LookupCase &c = GetParam();
    const std::string from = c.from == nullptr ? std::string() : place(c.from);
    const std::string to = c.to + std::string("/moved");
    const std::string file = c.in_sub ? "sub/" + std::string(kLong, 'x') : "in.c";
    // The directory "moved" and the file, at the parent (a moved one as
    // the server sends a move: its version unchanged).
    auto add_moved = [&](SimViewModel &m, const std::string &parent, bool moves) {
        SimEntry d = SimViewModel::dir("moved", oid(1, 9), oid(2, 9));
        d.version = "/main/1";
        if (moves)
            d.prev_version = d.version;
        m.add_object(m.dir_of_path(tag_ + parent), d);
        m.dirs[d.obj.oid];
        std::string holder = d.obj.oid;
        if (c.in_sub) {
            SimEntry sub = SimViewModel::dir("sub", oid(1, 10), oid(2, 10));
            sub.version = "/main/1";
            m.add_object(holder, sub);
            m.dirs[sub.obj.oid];
            holder = sub.obj.oid;
        }
        m.add_object(holder, SimViewModel::file(file.substr(file.rfind('/') + 1), "", "", 14));
    };
    if (c.from != nullptr) {
        server().edit_model([&](SimViewModel &m) { add_moved(m, from, true); });
        ASSERT_NE("<no trailer>", update()) << log_;
        // The update after a refusal asks the rule whole; one more leaves
        // the move to a stream that sends the directory alone.
        if (c.in_sub) {
            ASSERT_NE("<no trailer>", update()) << log_;
        }
        if (c.looked_up) {
            ASSERT_EQ("found", driver_lookup(from + "/moved/" + file));
        }
        if (c.in_sub) {
            // Its directory in the view, marked read whole (the listing),
            // and the file refused.
            ASSERT_EQ("found", driver_lookup(from + "/moved/sub"));
            ASSERT_EQ(std::vector<std::string>{}, driver_names(from + "/moved/sub")) << log_;
            tbs_uuid_t vob;
            tbs_oid_t sub;
            tbs_oid_t scope;
            uint32_t dbid = 0;
            uint32_t gn = 0;
            int done = 0;
            ASSERT_EQ(0, tbs_str_to_uuid(clientops_test::fixture_vobs()[0].replica.c_str(), &vob));
            ASSERT_EQ(0, tbs_str_to_oid(oid(1, 10).c_str(), &sub));
            ASSERT_TRUE(TNAgent_View_db::obj_oid_to_dbid(&sub, vob, &dbid));
            ASSERT_EQ(0, tarn_db_ver_get_readdir_done(TNAgent_View_db::vob_handle(vob), dbid, &done, &scope, &gn));
            ASSERT_EQ(1, done);
        }
        server().edit_model([&](SimViewModel &m) {
            ASSERT_NE(0u, korvid_sim::sim_move_name(m, tag_ + from + "/moved", tag_ + to));
        });
    } else {
        server().edit_model([&](SimViewModel &m) { add_moved(m, c.to, false); });
    }
    if (c.rule_added) {
        korvid_sim::ClientConfigSpecFields f;
        f.element_rules = "element * /main/LATEST\n";
        for (const std::string &rule : {std::string("/src"), std::string("/other"), to})
            f.load_rules += "load " + tag_ + rule + "\n";
        Reply r = run_op(korvid_sim::client_setconfigspec_xml("7", f));
        ASSERT_EQ(0, r.status()) << r.message;
        ASSERT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
    }

    // The readers ask over and over while the paced stream arrives.
    std::atomic<bool> done{false};
    std::vector<std::string> wrong;
    int asked = 0;
    auto reader = std::async(std::launch::async, [&] {
        while (!done.load()) {
            auto t0 = std::chrono::steady_clock::now();
            Reply meta = request(korvid_sim::client_getmetadata_xml("9", tag_ + to + "/" + file));
            auto spent = std::chrono::steady_clock::now() - t0;
            const bool in_place = meta.status() == 0 || meta.message.find("look up \"moved/") != std::string::npos;
            if (!in_place || spent > kBound)
                wrong.push_back("GetMetadata " + std::to_string(meta.status()) + " after " +
                                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()) +
                                " ms: " + meta.message);
            t0 = std::chrono::steady_clock::now();
            const std::string seen = driver_lookup(to + "/" + file);
            spent = std::chrono::steady_clock::now() - t0;
            if ((seen != "found" && seen.rfind("moved ", 0) != 0) || spent > kBound)
                wrong.push_back("driver lookup: " + seen + " after " +
                                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()) +
                                " ms");
            ++asked;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    korvid_sim::RemoteFaults paced;
    paced.only_rpc = kSyncFetch;
    paced.part_pace_ms = 60;
    server().set_faults(paced);
    const std::string status = update();
    server().set_faults(korvid_sim::RemoteFaults());
    done = true;
    reader.get();
    EXPECT_NE("<no trailer>", status) << log_;
    if (c.rule_added) {
        // The rule's names came with this update.
        EXPECT_NE(std::string::npos, log_.find(tag_ + to + "/in.c")) << log_;
    }
    EXPECT_LT(2, asked);
    EXPECT_EQ(std::vector<std::string>{}, wrong) << log_;
    // And after it, plainly, and in a listing.
    EXPECT_EQ("found", driver_lookup(to + "/" + file)) << log_;
    const std::vector<std::string> names = driver_names(to + "/" + file.substr(0, file.rfind('/') + 1));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), file.substr(file.rfind('/') + 1))) << log_;
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateLookupCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LookupCase> &i) { return std::string(i.param.name); });

} // namespace
