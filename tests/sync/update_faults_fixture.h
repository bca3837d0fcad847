// The fixture of the update tests that break the view's database or its
// writes on purpose: a view with a load rule "src" of ten files loaded at
// GN 7, updates run to their end with the log's trailer, damaged records
// planted by moving an object record away, and planned failures of a
// write transaction.
#ifndef SYNC_UPDATE_FAULTS_FIXTURE_H
#define SYNC_UPDATE_FAULTS_FIXTURE_H

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "clientops_fixture.h"
#include "db_damage.h"
#include "db_write_fault.h"
#include "dbengine/eng_io.h"
#include "ks/base_capture.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Update.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "ks/credutl.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_db.h"
#include "sim/client_sim.h"
#include "sim/remote_sim.h"
#include "support/test_support.h"
#include "sync_view_ops.h"
#include "tnadb/vns_checker.h"
#include "vns_lines.h"

namespace update_faults_test {

using clientops_test::ClientOpsTest;
using clientops_test::Reply;
using korvid_sim::RemoteFaults;
using korvid_sim::SimViewModel;
using sync_test::db_gn;
using sync_test::wait_for;

const char kSyncFetch[] = "Tarn_QVel::syncfetch_rpc";
const int kFiles = 10;

inline std::string file_name(int i)
{
    return "f" + std::to_string(i) + ".c";
}

// The lines of dir and below, generation numbers left out: the scope's
// number is the update's, a model read would give the VOB's.
inline std::vector<std::string> lines_under(const std::vector<std::string> &lines, const std::string &dir)
{
    static const std::regex gn("\\|gn=[0-9]+");
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (l.rfind(dir + "/", 0) == 0 || l.rfind(dir + "|", 0) == 0)
            out.push_back(std::regex_replace(l, gn, ""));
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<std::string> src_lines(const std::vector<std::string> &lines)
{
    return lines_under(lines, "/src");
}

inline std::string path_of(const std::string &line)
{
    return line.substr(0, line.find('|'));
}

class UpdateFaultsTest : public sync_test::ViewOpsTest {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        // "src" holds ten files, and its load rule was added at GN 7.
        server().edit_model([](SimViewModel &m) {
            std::string src = m.dir_of_path(clientops_test::fixture_vobs()[0].tag + "/src");
            std::vector<korvid_sim::SimEntry> &list = m.dirs[src];
            list.clear();
            for (int i = 0; i < kFiles; i++)
                list.push_back(SimViewModel::file(file_name(i), "", "", 40 + static_cast<uint64_t>(i)));
            m.server_gn = 7;
            m.load_rule_gn[clientops_test::fixture_vobs()[0].tag + "/src"] = 7;
        });
        ASSERT_NO_FATAL_FAILURE(serve_with_src_rule());
        ASSERT_EQ(0, tbs_str_to_uuid(clientops_test::fixture_vobs()[0].replica.c_str(), &vob_));
        // The first load: the whole scope at GN 7.
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        ASSERT_EQ(7u, db_gn());
    }

    void TearDown() override
    {
        EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); })) << "an update is still running";
        ClientOpsTest::TearDown();
    }

    // Runs an Update and waits for its thread; the log's last trailer status.
    std::string update(const std::string &flags = "hijack-treatment=\"keep\"")
    {
        Reply r = run_op(korvid_sim::client_request_xml("Update", "5", "<update-flags " + flags + "/>"));
        EXPECT_EQ(0, r.status()) << r.message;
        EXPECT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
        const std::string log = korvid_test::read_file(r.child("log-file"));
        last_log_ = log;
        // Updates within one second share a log: its last session counts.
        const std::string head = "#" + TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), 65);
        size_t last = log.rfind(head);
        const std::string session = last == std::string::npos ? log : log.substr(last);
        size_t at = session.find("\nStatus:");
        if (at == std::string::npos)
            return "<no trailer>";
        size_t start = session.find_first_not_of(' ', at + 8);
        return session.substr(start, session.find('\n', start) - start);
    }

    void healthy_update(const std::string &flags = "hijack-treatment=\"keep\"")
    {
        server().set_faults(RemoteFaults());
        ASSERT_EQ("Succeeded", update(flags)) << last_log_;
        ASSERT_EQ(server().model().server_gn, db_gn());
        EXPECT_EQ(src_lines(sync_test::vns_lines(vob_)),
                  src_lines(sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[0].replica)));
    }

    // A new version of every file: the next update carries ten objects.
    void change_every_file()
    {
        server().edit_model([](SimViewModel &m) {
            std::string src = m.dir_of_path(clientops_test::fixture_vobs()[0].tag + "/src");
            for (int i = 0; i < kFiles; i++)
                m.change_object(src, file_name(i), [i](korvid_sim::SimEntry &e) { e.obj.size += 100 + i; });
        });
    }

    // The arguments of the last update request the server saw.
    std::string last_fetch_args()
    {
        std::string args;
        for (const korvid_sim::RemoteRequest &q : server().requests())
            if (q.form_field("rpc") == kSyncFetch)
                args = q.form_field("rpcargs");
        return args;
    }

    // Faults of an update stream that arrives whole and ends in a failing
    // status.
    static RemoteFaults failing_status()
    {
        RemoteFaults f;
        f.only_rpc = kSyncFetch;
        f.status_part = 1002;
        f.status_part_message = "view not found";
        return f;
    }

    // The stream the next update gets (its request as the first load sent
    // it, at the stored GN).
    korvid_sim::RemoteReply next_stream()
    {
        std::string args = last_fetch_args();
        // Every scope is loaded by now.
        const std::string gn = std::to_string(db_gn());
        args = std::regex_replace(args, std::regex("ViewGn=[0-9]+"), "ViewGn=" + gn);
        args = std::regex_replace(args, std::regex("ScopeGn=0\n"), "ScopeGn=" + gn + "\n");
        return korvid_sim::sim_model_syncfetch(server().model(), args);
    }

    // Objects of the stream whole before part n: an object is handed on
    // when the first part after its records arrives.
    static size_t delivered_before(const korvid_sim::RemoteReply &stream, size_t n)
    {
        auto id = [&stream](size_t i) {
            return i < stream.parts.size() ? stream.parts[i].headers.front().second : std::string("Status");
        };
        size_t count = 0;
        for (size_t i = 0; i < stream.parts.size(); i++) {
            if (id(i) != "SyncElemInfo")
                continue;
            size_t next = i + 1;
            while (id(next) == "Xdr_ObjMetadata" || id(next) == "Xdr_ElemMetadata")
                next++;
            count += next < n;
        }
        return count;
    }

    // One failing update (its trailer given), then a healthy one; changed:
    // the files the failing one must have brought up to date.
    void run_case(const std::string &name, const RemoteFaults &faults, const char *trailer, size_t changed)
    {
        SCOPED_TRACE(name);
        const uint32_t old_gn = db_gn();
        const std::vector<std::string> before = src_lines(sync_test::vns_lines(vob_));
        server().set_faults(faults);
        EXPECT_EQ(trailer, update()) << last_log_;
        server().set_faults(RemoteFaults());
        EXPECT_FALSE(TNAgent_View::update_in_progress());
        EXPECT_EQ(std::string(), vns_check_invariants());
        const std::vector<std::string> failed = src_lines(sync_test::vns_lines(vob_));
        if (std::string(trailer) == "Failed") {
            EXPECT_EQ(old_gn, db_gn());
        }
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        // Every entry after the failure is as it was, or whole as the
        // healthy update left it; exactly the delivered files changed.
        const std::vector<std::string> after = src_lines(sync_test::vns_lines(vob_));
        std::map<std::string, std::vector<std::string>> allowed;
        for (const std::string &l : before)
            allowed[path_of(l)].push_back(l);
        for (const std::string &l : after)
            allowed[path_of(l)].push_back(l);
        size_t renewed = 0;
        for (const std::string &l : failed) {
            const std::vector<std::string> &ok = allowed[path_of(l)];
            EXPECT_NE(ok.end(), std::find(ok.begin(), ok.end(), l)) << "half an object: " << l;
            renewed += std::find(before.begin(), before.end(), l) == before.end();
        }
        EXPECT_EQ(before.size(), failed.size()) << "a name went missing";
        EXPECT_EQ(changed, renewed);
        change_every_file();
    }

    // A name the server never had, written into a scope of VOB vob's root
    // (the default scope when scope is null) and marked removed, with its
    // object record then moved to a node id no name finds, as a damaged
    // record would leave it: the scope's end, or its deletion, fails on it
    // until repair_ghost moves the record back. The next end that succeeds
    // removes the name.
    struct Ghost {
        uint32_t vob = 0;
        uint32_t node = 0;
    };
    static constexpr uint32_t kNowhere = 0x7fff0000;

    // The attributes of a planted file (type TBS_FTYPE_REG) or directory.
    static tbs_fstat_db_t planted_fstat(int type)
    {
        tbs_fstat_db_t f{};
        f.type = type;
        f.mode = type == TBS_FTYPE_DIR ? 0755 : 0644;
        f.nlink = type == TBS_FTYPE_DIR ? 2 : 1;
        f.usid = CREDUTL_SID_DONTCARE;
        f.gsid = CREDUTL_SID_DONTCARE;
        return f;
    }

    Ghost plant_ghost(size_t vob, const tbs_oid_t *scope, unsigned n, bool removed = true)
    {
        Ghost g;
        const clientops_test::FixtureVob &v = clientops_test::fixture_vobs()[vob];
        tbs_uuid_t uuid{};
        EXPECT_EQ(0, tbs_str_to_uuid(v.replica.c_str(), &uuid));
        EXPECT_EQ(0, tarn_db_vob_lookup(&uuid, &g.vob));
        g.vob |= TNA_DB_DBID_BIT;
        uint32_t root = 0, gn = 0;
        EXPECT_EQ(0, tarn_db_get_root_dir(g.vob, &root, &gn));
        char text[64];
        std::snprintf(text, sizeof text, "c11e0005.%08x.0009.0b:0c:0d:0e:0f:0a", 0x700 + n);
        const tbs_oid_t ver = clientops_test::oid_from_text(text);
        std::snprintf(text, sizeof text, "c11e0006.%08x.0009.0b:0c:0d:0e:0f:0a", 0x700 + n);
        const tbs_oid_t elem = clientops_test::oid_from_text(text);
        const tbs_fstat_db_t f = planted_fstat(TBS_FTYPE_REG);
        const ks_timeval_t time{1700000000, 0};
        const std::string name = "ghost" + std::to_string(n) + ".c";
        uint32_t elem_node = 0;
        EXPECT_EQ(0, tarn_db_create_vns_elem(g.vob, &elem, &time, &f, 5, 0, &elem_node));
        EXPECT_EQ(0, tarn_db_create_version(g.vob, root, &ver, &elem, 6, &time, name.c_str(), &f, scope, db_gn(), 0,
                                           &g.node, nullptr, nullptr));
        const tbs_oid_t root_elem = clientops_test::oid_from_text(v.root_elem);
        if (removed) {
            EXPECT_EQ(0, tarn_db_mark_dir_ent_remove(&uuid, &root_elem, &ver, name.c_str()));
        }
        EXPECT_EQ(0, move_object(g.vob, g.node, kNowhere));
        return g;
    }

    void repair_ghost(const Ghost &g) { EXPECT_EQ(0, move_object(g.vob, kNowhere, g.node)); }

    // A directory "broken<n>" the server never had, in a scope of VOB 0's
    // root (the default scope when scope is null), holding a file
    // "inner.c" and a directory "sub" with a file "deep.c"; the directory
    // is marked removed. The object record of "inner.c" is then moved
    // away as in plant_ghost: its end passes over it. With own, that of
    // "broken<n>" itself instead: whether another name holds its subtree
    // cannot be told, and the scope's end fails on it until repair_ghost.
    Ghost plant_damaged_dir(const tbs_oid_t *scope, unsigned n, bool own = false)
    {
        Ghost g;
        const size_t vob = 0;
        const clientops_test::FixtureVob &v = clientops_test::fixture_vobs()[vob];
        tarn_scope_t src{};
        EXPECT_EQ(0, tarn_db_get_scope_by_name((v.tag + "/src").c_str(), &src));
        tbs_uuid_t uuid{};
        EXPECT_EQ(0, tbs_str_to_uuid(v.replica.c_str(), &uuid));
        g.vob = vob_handle(vob);
        uint32_t root = 0, gn = 0;
        EXPECT_EQ(0, tarn_db_get_root_dir(g.vob, &root, &gn));
        // kind: that of the oid's object; at: which of the planted ones.
        auto oid = [n](unsigned kind, unsigned at) {
            char text[64];
            std::snprintf(text, sizeof text, "c11e%04x.%08x.0009.0b:0c:0d:0e:0f:0b", kind, 0x800 + 0x100 * at + n);
            return clientops_test::oid_from_text(text);
        };
        const tbs_oid_t dir_ver = oid(3, 0), dir_elem = oid(4, 0), ver = oid(5, 0), elem = oid(6, 0);
        const tbs_oid_t sub_ver = oid(3, 1), sub_elem = oid(4, 1), deep_ver = oid(5, 2), deep_elem = oid(6, 2);
        tbs_fstat_db_t f = planted_fstat(TBS_FTYPE_DIR);
        const ks_timeval_t time{1700000000, 0};
        const std::string name = "broken" + std::to_string(n);
        uint32_t node = 0, dir = 0;
        EXPECT_EQ(0, tarn_db_create_vns_elem(g.vob, &dir_elem, &time, &f, 2, 0, &node));
        EXPECT_EQ(0, tarn_db_create_version(g.vob, root, &dir_ver, &dir_elem, 3, &time, name.c_str(), &f, scope,
                                           db_gn(), 0, &dir, nullptr, nullptr));
        f = planted_fstat(TBS_FTYPE_REG);
        EXPECT_EQ(0, tarn_db_create_vns_elem(g.vob, &elem, &time, &f, 5, 0, &node));
        // In "src" at number 0, which its end takes for confirmed: the file
        // is no removed entry of its own, also for an end that removes what
        // was written after the number it asked from (the default scope
        // gives its entries its own number, which an update after a kill
        // takes for unconfirmed).
        uint32_t inner = 0, sub = 0, deep = 0;
        EXPECT_EQ(0, tarn_db_create_version(g.vob, dir, &ver, &elem, 6, &time, "inner.c", &f, &src.scope_oid, 0, 0,
                                           &inner, nullptr, nullptr));
        f = planted_fstat(TBS_FTYPE_DIR);
        EXPECT_EQ(0, tarn_db_create_vns_elem(g.vob, &sub_elem, &time, &f, 2, 0, &node));
        EXPECT_EQ(0, tarn_db_create_version(g.vob, dir, &sub_ver, &sub_elem, 3, &time, "sub", &f, &src.scope_oid, 0,
                                           0, &sub, nullptr, nullptr));
        f = planted_fstat(TBS_FTYPE_REG);
        EXPECT_EQ(0, tarn_db_create_vns_elem(g.vob, &deep_elem, &time, &f, 5, 0, &node));
        EXPECT_EQ(0, tarn_db_create_version(g.vob, sub, &deep_ver, &deep_elem, 6, &time, "deep.c", &f,
                                           &src.scope_oid, 0, 0, &deep, nullptr, nullptr));
        const tbs_oid_t root_elem = clientops_test::oid_from_text(v.root_elem);
        EXPECT_EQ(0, tarn_db_mark_dir_ent_remove(&uuid, &root_elem, &dir_ver, name.c_str()));
        g.node = own ? dir : inner;
        EXPECT_EQ(0, move_object(g.vob, g.node, kNowhere));
        return g;
    }

    // The database's handle of fixture VOB vob.
    static uint32_t vob_handle(size_t vob)
    {
        tbs_uuid_t uuid{};
        uint32_t handle = 0;
        EXPECT_EQ(0, tbs_str_to_uuid(clientops_test::fixture_vobs()[vob].replica.c_str(), &uuid));
        EXPECT_EQ(0, tarn_db_vob_lookup(&uuid, &handle));
        return handle | TNA_DB_DBID_BIT;
    }

    // Deletes the object record of node.
    static int delete_object(uint32_t vob, uint32_t node)
    {
        int rc = tna_db_trans_start(1);
        if (rc != 0)
            return rc;
        int found = 0;
        uint32_t dba = 0;
        rc = tna_db_obj_lookup(vob & ~TNA_DB_DBID_BIT, node, &found, &dba, nullptr);
        if (rc == 0 && !found)
            rc = 1002;
        if (rc == 0)
            rc = tna_db_vns_rec_delete(dba);
        if (rc != 0) {
            tna_db_trans_abort(1);
            return rc;
        }
        return tna_db_trans_end(1);
    }

    // Moves the object record of node from to node to.
    static int move_object(uint32_t vob, uint32_t from, uint32_t to)
    {
        int rc = tna_db_trans_start(1);
        if (rc != 0)
            return rc;
        int found = 0;
        uint32_t dba = 0;
        tna_db_vns_obj_rec o{};
        rc = tna_db_obj_lookup(vob & ~TNA_DB_DBID_BIT, from, &found, &dba, nullptr);
        if (rc == 0 && !found)
            rc = 1002;
        if (rc == 0)
            rc = tna_db_vns_read(dba, VNS_DB_OBJ, &o, "test");
        o.nodeid = to;
        if (rc == 0)
            rc = tna_db_vns_write(dba, &o, "test");
        if (rc != 0) {
            tna_db_trans_abort(1);
            return rc;
        }
        return tna_db_trans_end(1);
    }

    // Plans the failure of the first write of the nth write transaction
    // after the driver has been told of object oid (an invalidation of it)
    // for the heard-th time; err: the write's errno.
    void fail_commit(const tbs_oid_t &oid, int heard, int nth, int err)
    {
        sync_test::plan_db_write_fault(nth, err);
        auto count = std::make_shared<std::atomic<int>>(0);
        lyra().set_command_hook([count, oid, heard](const korvid_sim::LyraSimCommand &c) {
            if (sync_test::g_db_write_fault.fired.load())
                return;
            const uint32_t rec = c.word(36);
            if (c.word(0) == 5 && rec + 40 <= c.bytes.size() && c.word(rec + 20) == TNA_INVAL_OBJ &&
                std::memcmp(c.bytes.data() + rec + 24, &oid, sizeof oid) == 0 && ++*count == heard) {
                sync_test::arm_db_write_fault();
            }
        });
    }

    // The load-rule scopes an update asks for, in the order of its request
    // (and of its scopes' ends), "src" first.
    static std::vector<tarn_scope_t> rule_scopes()
    {
        std::vector<tarn_scope_t> scopes, out;
        EXPECT_EQ(0, TNAgent_View_db::get_scopes(0, scopes));
        for (const tarn_scope_t &scope : scopes)
            if (tbs_oid_cmp(&scope.scope_oid, &TNAgent_View_db::default_scope_oid()) != 0)
                out.push_back(scope);
        EXPECT_FALSE(out.empty());
        if (!out.empty()) {
            EXPECT_EQ(clientops_test::fixture_vobs()[0].tag + "/src", out.front().name);
        }
        return out;
    }

    // The place among the ends after that of "src" of the end of scope
    // rule (from 1); all of them for "".
    static int ends_after_src(const std::string &rule)
    {
        const std::vector<tarn_scope_t> scopes = rule_scopes();
        for (size_t i = 1; i < scopes.size(); i++)
            if (scopes[i].name == rule)
                return static_cast<int>(i);
        EXPECT_EQ("", rule) << "no such scope";
        return static_cast<int>(scopes.size()) - 1;
    }

    // Ends the plan of fail_commit: whether its write failed.
    bool commit_fault_fired()
    {
        lyra().set_command_hook(nullptr);
        return sync_test::db_write_failed();
    }

    // Adds a file to VOB 0's "src" for each name; the oid the server gives
    // the file of a name when it is removed later.
    void add_src_files(const std::vector<std::string> &names)
    {
        server().edit_model([&](SimViewModel &m) {
            for (const std::string &name : names)
                m.add_object(m.dir_of_path(clientops_test::fixture_vobs()[0].tag + "/src"),
                             SimViewModel::file(name, "", "", 8));
        });
    }

    // The names the server's directory at path holds, sorted.
    std::vector<std::string> server_names(const std::string &path)
    {
        SimViewModel m = server().model();
        std::vector<std::string> names;
        for (const korvid_sim::SimEntry &e : m.dirs[m.dir_of_path(path)])
            names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Removes the file name from VOB 0's "src" on the server; its oid.
    tbs_oid_t remove_src_file(const std::string &name)
    {
        tbs_oid_t oid{};
        server().edit_model([&](SimViewModel &m) {
            const std::string src = m.dir_of_path(clientops_test::fixture_vobs()[0].tag + "/src");
            const korvid_sim::SimEntry *e = m.find(src, name);
            ASSERT_NE(nullptr, e) << name;
            oid = clientops_test::oid_from_text(m.resolved(src, *e).obj.oid);
            ASSERT_NE(0u, m.remove_object(src, name));
        });
        return oid;
    }

    // Removes "doomed.c" from "src" and runs an update whose commit fails
    // after the end of "src" (which tells the driver of the removed file the
    // second time it hears of it), at the end of dst.
    void update_failing_between_ends(const std::string &src, const std::string &dst)
    {
        const tbs_oid_t gone = remove_src_file("doomed.c");
        fail_commit(gone, 2, ends_after_src(dst), EIO);
        {
            ks_base_test::Capture quiet;
            ASSERT_EQ("Failed", update()) << last_log_;
        }
        ASSERT_TRUE(commit_fault_fired()) << "the end of \"dst\" never failed";
        tarn_scope_t src_scope{}, dst_scope{};
        ASSERT_EQ(0, tarn_db_get_scope_by_name(src.c_str(), &src_scope));
        ASSERT_EQ(0, tarn_db_get_scope_by_name(dst.c_str(), &dst_scope));
        ASSERT_EQ(server().model().server_gn, src_scope.gn) << "the end of \"src\" did not commit";
        ASSERT_NE(server().model().server_gn, dst_scope.gn) << "the end of \"dst\" committed";
    }

    // The driver's handle of VOB 0's directory at path (names from its
    // root), as its Lookups answer; 0 or the first failing status.
    int driver_dir(const std::vector<std::string> &path, korvid_sim::view_wire::Fhandle *out)
    {
        namespace vw = korvid_sim::view_wire;
        vw::GetattrReply root;
        int st = driver_root(0, &root);
        if (st != 0)
            return st;
        *out = root.fh;
        korvid_sim::LyraSimReply r;
        for (const std::string &leaf : path) {
            if ((st = driver_call(107, vw::lookup_req(clientops_test::driver_header(++xid_), *out, leaf, 0,
                                                      std::string("")),
                                  &r)) != 0)
                return st;
            vw::LookupReply l;
            if (!vw::decode_lookup_reply(r.body, &l))
                return EPROTO;
            if (l.status != 0)
                return l.status;
            *out = l.fh;
        }
        return 0;
    }

    // The names the driver's Readdir lists in a directory, sorted, "." and
    // ".." left out; 0 or the failing status.
    int driver_listing(const korvid_sim::view_wire::Fhandle &dir, std::vector<std::string> *names)
    {
        namespace vw = korvid_sim::view_wire;
        korvid_sim::LyraSimReply r;
        int st = driver_call(10, vw::readdir_req(clientops_test::driver_header(++xid_), dir, 0, 8000), &r);
        if (st != 0)
            return st;
        vw::ReaddirReply rd;
        if (!vw::decode_readdir_reply(r.body, &rd))
            return EPROTO;
        names->clear();
        for (const vw::DirEntry &e : rd.entries)
            if (e.name != "." && e.name != "..")
                names->push_back(e.name);
        std::sort(names->begin(), names->end());
        return rd.status;
    }

    // VOB 0's "src" as the driver may name it: its version and element.
    std::vector<tbs_oid_t> src_oids()
    {
        SimViewModel m = server().model();
        const std::string root = m.dir_of_path(clientops_test::fixture_vobs()[0].tag);
        korvid_sim::SimEntry *e = m.find(root, "src");
        std::vector<tbs_oid_t> out;
        if (e == nullptr) {
            ADD_FAILURE() << "no src in the model";
            return out;
        }
        for (const std::string &text : {e->obj.oid, e->elem.oid})
            out.push_back(clientops_test::oid_from_text(text));
        return out;
    }

    // Whether an invalidation the driver received after command n drops
    // the name from a cached listing of the directory (one of dir's oids):
    // the view's, the directory's, or the name's own.
    bool driver_forgot(size_t n, const std::vector<tbs_oid_t> &dir, const std::string &name)
    {
        const std::vector<korvid_sim::LyraSimCommand> commands = lyra().commands();
        for (size_t i = n; i < commands.size(); i++) {
            const korvid_sim::LyraSimCommand &c = commands[i];
            const uint32_t rec = c.word(36);
            if (c.word(0) != 5 || rec + 40 > c.bytes.size())
                continue;
            const uint32_t kind = c.word(rec + 20);
            if (kind == TNA_INVAL_VIEW)
                return true;
            bool names_dir = false;
            for (const tbs_oid_t &oid : dir)
                names_dir = names_dir || std::memcmp(c.bytes.data() + rec + 24, &oid, sizeof oid) == 0;
            if (!names_dir)
                continue;
            if (kind != TNA_INVAL_NAME || c.bytes.compare(rec + 40, name.size() + 1, name.c_str(), name.size() + 1) == 0)
                return true;
        }
        return false;
    }

    // The last update's log names the removed entry at path (from the VOB's
    // tag) as damaged: its action line and its message's.
    void expect_damage_named(const std::string &path)
    {
        const std::string named = "The database record of the removed entry \"" + path +
                                  "\" is damaged: its name was removed from the view.";
        EXPECT_NE(std::string::npos, last_log_.find("\nError:                   \"" + named + "\"\n")) << last_log_;
        EXPECT_NE(std::string::npos, last_log_.find("\nErrorMessage:            " + named + "\n")) << last_log_;
    }

    uint32_t xid_ = 9000;
    tbs_uuid_t vob_{};
    std::string last_log_;
};

// The fixture with the server's scopes frozen as the view holds them: the
// Restore tests' start.
class FrozenScopesTest : public UpdateFaultsTest {
protected:
    void SetUp() override
    {
        UpdateFaultsTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(sync_test::freeze_view_scopes(server()));
    }
};

} // namespace update_faults_test

#endif
