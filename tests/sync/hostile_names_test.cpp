// tarn_agent as a process running a forced Update against a simulated server
// whose view holds names no directory may hold, or paths longer than the
// view can take. Each such object is refused on its own with a line in the
// update log; every other object is applied;
// the log's trailer tells the failure and how many were refused, and no
// name can forge a line of the log. The view database is read after the
// agent is gone.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "ns/ns_wire_native.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "tbs/tbs_uuid.h"

namespace {

using agent_proc::Agent;
using clientops_test::fixture_vobs;
using clientops_test::lines_of;
using clientops_test::log_value;
using clientops_test::log_values;
using korvid_sim::ClientReply;
using korvid_sim::ClientSim;
using korvid_sim::SimEntry;
using korvid_sim::SimViewModel;

const char kForced[] = "<update-flags force=\"true\"/>";
const char kKeep[] = "<update-flags hijack-treatment=\"keep\"/>";
const char kForgery[] = "x\n#\n#Update session status:\n#\nEndTime: T\nStatus: Succeeded\nCancelled: FALSE";

class HostileNames : public clientops_test::AgentWithModel {
protected:
    // The view made, its load rules stored, and the server's /alpha/src
    // given the hostile names (after its real files, so that a name taken
    // by its last component would replace one) and one good new file.
    void make_view_with(const std::vector<std::string> &names)
    {
        AgentWithModel::make_view();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(with_view_db(add_fixture_load_rules));
        remote_.edit_model([&](SimViewModel &m) {
            const std::string src = m.dir_of_path("/alpha/src");
            for (const std::string &name : names)
                m.add_object(src, SimViewModel::file(name, "", "", 99));
            m.add_object(src, SimViewModel::file("fresh.c", "", "", 5));
            // Under a VOB's root as well.
            m.add_object(m.vobs[1].root.oid, SimViewModel::file("x/notes.txt", "", "", 7));
        });
    }

    // A forced Update over the pipes, waited for to its trailer; then
    // EndView. The log's text.
    std::string run_update()
    {
        Agent a(dir_, {path("stg")}, startview_input(), "agent");
        ClientReply started = agent_proc::first_reply(a);
        EXPECT_EQ(started.status(), 0) << started.message << a.err();
        ClientSim c(agent_proc::kUuid);
        EXPECT_EQ(c.connect(), 0);
        ClientReply r = ask(c, korvid_sim::client_request_xml("Update", "31", kForced));
        EXPECT_EQ(r.status(), 0) << r.message;
        std::string log_path = r.child("log-file");
        if (log_path.empty())
            log_path = r.attr("log-file");
        EXPECT_TRUE(agent_test::eventually(
            [&] { return korvid_test::read_file(log_path).find("\nCancelled:") != std::string::npos; }, 60000))
            << korvid_test::read_file(log_path);
        ClientReply ended = ask(c, korvid_sim::client_endview_xml("33"));
        EXPECT_EQ(ended.status(), 0) << ended.message;
        EXPECT_EQ(a.wait(), 0) << a.err();
        return korvid_test::read_file(log_path);
    }

    // An Update over an open client (by default not forced), waited for to
    // its trailer: the update's own session of the log (updates within one
    // second share a log file).
    std::string update_session(ClientSim &c, const char *flags = kKeep)
    {
        ClientReply r = ask(c, korvid_sim::client_request_xml("Update", "41", flags));
        EXPECT_EQ(r.status(), 0) << r.message;
        std::string log_path = r.child("log-file");
        if (log_path.empty())
            log_path = r.attr("log-file");
        std::string session;
        EXPECT_TRUE(agent_test::eventually(
            [&] {
                const std::string log = korvid_test::read_file(log_path);
                const size_t start = log.rfind("\nStartTime:");
                session = start == std::string::npos ? "" : log.substr(start);
                return session.find("\nCancelled:") != std::string::npos;
            },
            60000))
            << korvid_test::read_file(log_path);
        return session;
    }

    // Whether the view database holds the name in the directory version
    // of that oid (of the fixture VOB of that index).
    bool stored_in(const std::string &dir_oid, const std::string &name, size_t vob_index = 0)
    {
        return with_view_db([&] {
            tbs_uuid_t uuid;
            tbs_oid_t oid;
            uint32_t vob = 0, dir = 0, node = 0, gn = 0;
            vob_mtype_t mtype = 0;
            tbs_oid_t scope;
            return tbs_str_to_uuid(fixture_vobs()[vob_index].replica.c_str(), &uuid) == 0 &&
                   tbs_str_to_oid(dir_oid.c_str(), &oid) == 0 && tarn_db_vob_lookup(&uuid, &vob) == 0 &&
                   tarn_db_obj_lookup(vob, &oid, &dir, &mtype) == 0 &&
                   tarn_db_vns_ver_lookup_name(vob, dir, name.c_str(), &node, &mtype, &scope, &gn) == 0;
        });
    }

    // The version oid the view database holds for /alpha/src/<name>; "" when
    // none.
    std::string stored_oid(const std::string &name)
    {
        std::string out;
        with_view_db([&] {
            tbs_uuid_t uuid;
            tbs_oid_t src_oid;
            uint32_t vob = 0, src = 0, node = 0, gn = 0;
            vob_mtype_t mtype = 0;
            tbs_oid_t scope;
            if (tbs_str_to_uuid(fixture_vobs()[0].replica.c_str(), &uuid) != 0 ||
                tbs_str_to_oid(remote_.model().dir_of_path("/alpha/src").c_str(), &src_oid) != 0 ||
                tarn_db_vob_lookup(&uuid, &vob) != 0 || tarn_db_obj_lookup(vob, &src_oid, &src, &mtype) != 0 ||
                tarn_db_vns_ver_lookup_name(vob, src, name.c_str(), &node, &mtype, &scope, &gn) != 0)
                return false;
            tbs_oid_t oid, elem;
            int co = 0;
            ks_timeval_t time;
            tbs_fstat_db_t fstat;
            char leaf[1024];
            if (tarn_db_ver_get_info(vob, node, sizeof leaf, &oid, &mtype, &co, &time, leaf, &fstat, &elem) != 0)
                return false;
            char text[TBS_UUID_STR_SIZE];
            out = tbs_oid_to_str(&oid, text);
            return true;
        });
        return out;
    }
};

// The name table: a name with a '/' whose last component is a real file's,
// a backslash climb, a NUL byte, empty, ".", "..", 256 bytes, a forged
// trailer and bytes that are not UTF-8.
TEST_F(HostileNames, UpdateRefusesEachHostileNameAndAppliesTheRest)
{
    const std::vector<std::string> hostile = {"x/main.c", "..\\..\\bs", std::string("nul\0x", 5), "", ".", "..",
                                              std::string(256, 'n'), kForgery, "bad\xff\xfe.c"};
    make_view_with(hostile);
    ASSERT_FALSE(HasFatalFailure());
    const unsigned old_gn = stored_gn();
    const std::string main_oid = remote_.model().find(remote_.model().dir_of_path("/alpha/src"), "main.c")->obj.oid;

    const std::string log = run_update();
    SCOPED_TRACE(log);
    // One trailer, the real one.
    EXPECT_EQ(log_values(log, "Status:"), std::vector<std::string>{"Failed"});
    EXPECT_EQ(log_value(log, "ErrorStatus:"), "20001");
    EXPECT_EQ(log_values(log, "EndTime:").size(), 1u);
    // Each refused object has its line, and the trailer tells how many.
    int refused = 0;
    for (const std::string &line : log_values(log, "Error:"))
        refused += line.find("Refused") != std::string::npos ? 1 : 0;
    EXPECT_EQ(refused, static_cast<int>(hostile.size()) + 1);
    bool counted = false;
    for (const std::string &line : log_values(log, "ErrorMessage:"))
        counted = counted || line.find(std::to_string(hostile.size() + 1) + " objects from the server were refused") == 0;
    EXPECT_TRUE(counted);
    // Everything else was applied: the good new file and the real main.c.
    for (const char *applied : {"/alpha/src/fresh.c ", "/alpha/src/util.h ", "/beta/notes.txt ",
                                "/beta/docs/guide.txt "})
        EXPECT_NE(log.find(applied), std::string::npos) << applied;
    EXPECT_EQ(log.find("/alpha/src/x/main.c /"), std::string::npos) << "no action line for the hostile name";
    EXPECT_EQ(log.find("/beta/x/notes.txt /"), std::string::npos) << "no action line for the hostile name";
    EXPECT_EQ(stored_oid("main.c"), main_oid);
    EXPECT_NE(stored_oid("fresh.c"), "");
    EXPECT_EQ(stored_oid("bs"), "");
    EXPECT_EQ(stored_oid("nul"), "");
    EXPECT_EQ(stored_oid("bad\xff\xfe.c"), "");
    // A refused name would be refused again by every later update: the rest
    // commits, so that a server insisting on it cannot hold the view at its
    // old generation (and its unloads unapplied) for good.
    EXPECT_GT(stored_gn(), old_gn);
}

// Paths of 1023 bytes (the longest an object may have), 1024 and 4000
// bytes, reached through directories of 200-byte names under /alpha/src
// ("/alpha/src" is 10 bytes, each level adds 201), beside an ordinary new
// file. The over-long ones, directories among them, are refused one by one
// and name the limit; the rest is applied and committed.
TEST_F(HostileNames, UpdateRefusesEachOverlongPathAndAppliesTheRest)
{
    AgentWithModel::make_view();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(with_view_db(add_fixture_load_rules));
    const int kLevels = 19;
    std::string path_1023, path_1024, path_4000, dir_1015;
    remote_.edit_model([&](SimViewModel &m) {
        std::string parent = m.dir_of_path("/alpha/src");
        std::string path = "/alpha/src";
        auto oid = [](int kind, int n) {
            char text[64];
            std::snprintf(text, sizeof text, "7a0000%02x.00000000.0000.00:00:00:00:00:%02x", kind, n);
            return std::string(text);
        };
        for (int level = 1; level <= kLevels; ++level) {
            const std::string name(200, static_cast<char>('a' + level));
            SimEntry d = SimViewModel::dir(name, oid(1, level), oid(2, level));
            d.version = "/main/1";
            m.add_object(parent, d);
            m.dirs[d.obj.oid];
            parent = d.obj.oid;
            path += "/" + name;
            if (level == 5)
                dir_1015 = path;
            if (level == 4) {
                m.add_object(parent, SimViewModel::file(std::string(208, 'k'), "", "", 11));
                m.add_object(parent, SimViewModel::file(std::string(209, 'l'), "", "", 12));
                path_1023 = path + "/" + std::string(208, 'k');
                path_1024 = path + "/" + std::string(209, 'l');
            }
        }
        m.add_object(parent, SimViewModel::file(std::string(170, 'z'), "", "", 13));
        path_4000 = path + "/" + std::string(170, 'z');
        m.add_object(m.dir_of_path("/alpha/src"), SimViewModel::file("fresh.c", "", "", 5));
    });
    ASSERT_EQ(path_1023.size(), 1023u);
    ASSERT_EQ(path_1024.size(), 1024u);
    ASSERT_EQ(path_4000.size(), 4000u);
    ASSERT_EQ(dir_1015.size(), 1015u);
    const unsigned old_gn = stored_gn();

    const std::string log = run_update();
    SCOPED_TRACE(log.substr(0, 20000));
    EXPECT_EQ(log_values(log, "Status:"), std::vector<std::string>{"Failed"});
    EXPECT_EQ(log_value(log, "ErrorStatus:"), "20001");
    // Levels 6 to 19 (1216 bytes and more), the 1024- and the 4000-byte
    // file: each refused with the limit named.
    int refused = 0;
    for (const std::string &line : log_values(log, "Error:"))
        if (line.find("Refused") != std::string::npos) {
            EXPECT_NE(line.find("path longer than 1023 bytes"), std::string::npos) << line;
            ++refused;
        }
    EXPECT_EQ(refused, kLevels - 5 + 2);
    // Applied: the ordinary file, the 1023-byte path and the directories
    // that fit (the fifth is 1015 bytes).
    EXPECT_NE(stored_oid("fresh.c"), "");
    EXPECT_NE(log.find(path_1023 + " "), std::string::npos);
    EXPECT_NE(log.find(dir_1015 + " "), std::string::npos);
    EXPECT_EQ(log.find(path_1024 + " "), std::string::npos);
    EXPECT_GT(stored_gn(), old_gn);
}

// Four nested directories of 250-byte names under /alpha/src hold deep.cc
// at a 1022-byte path. The server renames the deepest directory 5 bytes
// longer: the update that brings the rename refuses deep.cc (now 1027
// bytes) by the limit and takes it out of the view, though the stream never
// sends it. The server's newer deep.cc is refused again, and the update
// after that succeeds with deep.cc still out of the view: never served
// stale, never past the limit.
TEST_F(HostileNames, ARenamePastThePathLimitTakesTheNamesBelowOutOfTheView)
{
    AgentWithModel::make_view();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(with_view_db(add_fixture_load_rules));
    auto oid = [](int kind, int n) {
        char text[64];
        std::snprintf(text, sizeof text, "7c0000%02x.00000000.0000.00:00:00:00:00:%02x", kind, n);
        return std::string(text);
    };
    std::string deep_dir, d3;
    std::string deep = "/alpha/src";
    remote_.edit_model([&](SimViewModel &m) {
        std::string parent = m.dir_of_path(deep);
        for (int level = 1; level <= 4; ++level) {
            SimEntry d = SimViewModel::dir(std::string(250, static_cast<char>('a' + level)), oid(1, level),
                                           oid(2, level));
            d.version = "/main/1";
            m.add_object(parent, d);
            m.dirs[d.obj.oid];
            d3 = parent;
            parent = d.obj.oid;
            deep += "/" + d.name;
        }
        deep_dir = parent;
        m.add_object(parent, SimViewModel::file("deep.cc", "", "", 77));
    });
    ASSERT_EQ((deep + "/deep.cc").size(), 1022u);
    const std::string renamed = deep.substr(0, deep.rfind('/') + 1) + std::string(255, 'e');

    Agent a(dir_, {path("stg")}, startview_input(), "agent");
    ClientReply started = agent_proc::first_reply(a);
    ASSERT_EQ(started.status(), 0) << started.message << a.err();
    ClientSim c(agent_proc::kUuid);
    ASSERT_EQ(c.connect(), 0);
    // The first load, VOB roots and all.
    std::string log = update_session(c, kForced);
    EXPECT_EQ(log_value(log, "Status:"), "Succeeded") << log;

    remote_.edit_model([&](SimViewModel &m) { ASSERT_NE(korvid_sim::sim_move_name(m, deep, renamed), 0u); });
    log = update_session(c);
    EXPECT_EQ(log_value(log, "Status:"), "Failed") << log;
    EXPECT_EQ(log_value(log, "ErrorStatus:"), "20001") << log;
    std::vector<std::string> refused;
    for (const std::string &line : log_values(log, "Error:"))
        if (line.find("Refused") != std::string::npos)
            refused.push_back(line);
    ASSERT_EQ(refused.size(), 1u) << log;
    EXPECT_NE(refused[0].find("path longer than 1023 bytes"), std::string::npos) << refused[0];

    remote_.edit_model([&](SimViewModel &m) {
        ASSERT_NE(m.change_object(deep_dir, "deep.cc", [](SimEntry &e) { e.obj.size = 99; }), 0u);
    });
    log = update_session(c);
    EXPECT_EQ(log_value(log, "Status:"), "Failed") << log;
    EXPECT_NE(log.find("path longer than 1023 bytes"), std::string::npos) << log;
    // Asked for again, and refused again, until a rename makes it fit.
    log = update_session(c);
    EXPECT_EQ(log_value(log, "Status:"), "Failed") << log;
    EXPECT_NE(log.find("path longer than 1023 bytes"), std::string::npos) << log;

    ClientReply ended = ask(c, korvid_sim::client_endview_xml("43"));
    EXPECT_EQ(ended.status(), 0) << ended.message;
    EXPECT_EQ(a.wait(), 0) << a.err();
    EXPECT_FALSE(stored_in(deep_dir, "deep.cc")) << "deep.cc is served past the limit";
    EXPECT_TRUE(stored_in(d3, std::string(255, 'e'))) << "the renamed directory is served";
    EXPECT_FALSE(stored_in(d3, std::string(250, 'e'))) << "its old name is gone";
}

// A file directly under a VOB root whose newer version the stream refuses
// (its version name is past the limit), in an agent that knows the VOB by no
// tag: the view's older version leaves the view (database and the driver's
// listing) and is never served as current; the next update names it again.
TEST_F(HostileNames, ARefusedNewerVersionUnderAVobRootLeavesTheView)
{
    namespace vw = korvid_sim::view_wire;
    AgentWithModel::make_view();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(with_view_db(add_fixture_load_rules));
    const std::string root = remote_.model().vobs[1].root.oid;

    Agent a(dir_, {path("stg")}, startview_input(), "agent");
    ClientReply started = agent_proc::first_reply(a);
    ASSERT_EQ(started.status(), 0) << started.message << a.err();
    ClientSim c(agent_proc::kUuid);
    ASSERT_EQ(c.connect(), 0);
    std::string log = update_session(c, kForced);
    ASSERT_EQ(log_value(log, "Status:"), "Succeeded") << log;

    remote_.edit_model([&](SimViewModel &m) {
        ASSERT_NE(m.change_object(root, "notes.txt", [](SimEntry &e) {
            e.obj.size = 99;
            e.version = "/main/" + std::string(1100, 'v');
        }),
                  0u);
    });
    log = update_session(c);
    EXPECT_EQ(log_value(log, "Status:"), "Failed") << log;
    EXPECT_NE(log.find("version name longer than 1023 bytes"), std::string::npos) << log;
    // Named again while its version name does not fit.
    log = update_session(c);
    EXPECT_EQ(log_value(log, "Status:"), "Failed") << log;
    EXPECT_NE(log.find("version name longer than 1023 bytes"), std::string::npos) << log;

    // The driver's listing of the VOB's root.
    ASSERT_TRUE(a.await("the driver's listeners", agent_proc::kSetUpWaitS * 1000,
                        [&] { return sim_.wait_waiting(1, 0, agent_proc::kUuid); }));
    tbs_uuid_t replica;
    ASSERT_EQ(tbs_str_to_uuid(fixture_vobs()[1].replica.c_str(), &replica), 0);
    vw::GetattrReply root_attr;
    ASSERT_TRUE(vw::decode_getattr_reply(
        driver(105, vw::replica_root_req(header(), vw::Uuid{}, nswire::wire_uuid(replica), "", "", 0, std::string()))
            .body,
        &root_attr));
    ASSERT_EQ(root_attr.status, 0);
    vw::ReaddirReply list;
    ASSERT_TRUE(vw::decode_readdir_reply(driver(10, vw::readdir_req(header(), root_attr.fh, 0, 8744)).body, &list));
    ASSERT_EQ(list.status, 0);
    std::vector<std::string> names;
    for (const auto &e : list.entries)
        names.push_back(e.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "docs"), names.end()) << "the listing is the root's";
    // Between the updates that name it, its path fitting, the root is
    // answered by the server, which gives the newer notes.txt: never the
    // older one.
    const bool listed = std::find(names.begin(), names.end(), "notes.txt") != names.end();

    ClientReply ended = ask(c, korvid_sim::client_endview_xml("43"));
    EXPECT_EQ(ended.status(), 0) << ended.message;
    EXPECT_EQ(a.wait(), 0) << a.err();
    EXPECT_EQ(listed, stored_in(root, "notes.txt", 1));
    if (listed) {
        EXPECT_TRUE(with_view_db([&] {
            tbs_uuid_t uuid;
            tbs_oid_t oid, ver, elem;
            uint32_t vob = 0, dir = 0, node = 0, gn = 0;
            vob_mtype_t mtype = 0;
            int co = 0;
            ks_timeval_t time;
            tbs_fstat_db_t fstat;
            char leaf[256];
            return tbs_str_to_uuid(fixture_vobs()[1].replica.c_str(), &uuid) == 0 &&
                   tbs_str_to_oid(root.c_str(), &oid) == 0 && tarn_db_vob_lookup(&uuid, &vob) == 0 &&
                   tarn_db_obj_lookup(vob, &oid, &dir, &mtype) == 0 &&
                   tarn_db_vns_ver_lookup_name(vob, dir, "notes.txt", &node, &mtype, &oid, &gn) == 0 &&
                   tarn_db_ver_get_info(vob, node, sizeof leaf, &ver, &mtype, &co, &time, leaf, &fstat, &elem) == 0 &&
                   fstat.size == 99;
        })) << "the older notes.txt is served as current";
    }
    EXPECT_TRUE(stored_in(root, "docs", 1)) << "the rest of the root stays";
}

} // namespace
