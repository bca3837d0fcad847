// Whole-view updates whose stream fails on the way: cut at every part
// boundary and inside every part of a ten-object stream, stalled, refused
// once with 401, answered with HTTP 500, or ended by a failing status. The
// view keeps its old generation number, the entries the stream did not
// reach, and only whole objects of what it did; the VNS tables keep their
// invariants, the update slot is free and the log's trailer says "Failed".
// A healthy update then leaves what an uninterrupted one does, also after
// two or three cuts, kills, full disks and commits failing after an end in
// a row over a new rule's first load, and after commits stopped at each of
// their transactions (a write failing with EIO or ENOSPC, a removed
// directory whose own record is damaged, a kill), alone and in a row; the
// driver forgets every name an update's end removes. A removed entry whose
// own record is damaged, also below a removed directory or in a dropped
// load rule, loses its name and holds no update; wider damage fails naming
// Restore.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "clientops_fixture.h"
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

namespace {

using clientops_test::ClientOpsTest;
using clientops_test::Reply;
using korvid_sim::RemoteFaults;
using korvid_sim::SimViewModel;
using sync_test::db_gn;
using sync_test::wait_for;

const char kSyncFetch[] = "Tarn_QVel::syncfetch_rpc";
const int kFiles = 10;

std::string file_name(int i)
{
    return "f" + std::to_string(i) + ".c";
}

// The lines of dir and below, generation numbers left out: the scope's
// number is the update's, a model read would give the VOB's.
std::vector<std::string> lines_under(const std::vector<std::string> &lines, const std::string &dir)
{
    static const std::regex gn("\\|gn=[0-9]+");
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (l.rfind(dir + "/", 0) == 0 || l.rfind(dir + "|", 0) == 0)
            out.push_back(std::regex_replace(l, gn, ""));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> src_lines(const std::vector<std::string> &lines)
{
    return lines_under(lines, "/src");
}

std::string path_of(const std::string &line)
{
    return line.substr(0, line.find('|'));
}

// A planned failure of one of the view database's write transactions. The
// first write of each transaction goes to the engine's log after a write
// to another file (the data files and the activity file end the one
// before); the driver's commands place the plan: once armed, the first
// write of the nth transaction after that fails (err).
struct CommitFault {
    std::atomic<bool> armed{false};
    std::atomic<bool> fired{false};
    std::atomic<bool> in_log{false};
    std::atomic<int> nth{0};
    std::atomic<int> left{0};
    std::atomic<int> err{0};
};
CommitFault g_commit_fault;

bool is_engine_log(int fd)
{
    char buf[1024];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 4 && std::string(buf + n - 4, 4) == ".log";
}

void commit_fault_write(int fd, int64_t, size_t)
{
    const bool log = is_engine_log(fd);
    const bool start = log && !g_commit_fault.in_log.load();
    g_commit_fault.in_log = log;
    if (!start || !g_commit_fault.armed.load() || --g_commit_fault.left > 0)
        return;
    // The observer runs before the write is counted: this very write fails.
    g_commit_fault.armed = false;
    g_commit_fault.fired = true;
    eio_fault_set(EIO_OP_WRITE, eio_op_count(EIO_OP_WRITE) + 1, EIO_FAULT_FAIL, g_commit_fault.err.load(), false);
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
        g_commit_fault.armed = false;
        g_commit_fault.fired = false;
        g_commit_fault.in_log = false;
        g_commit_fault.nth = nth;
        g_commit_fault.err = err;
        eio_fault_reset();
        eio_set_write_observer(commit_fault_write);
        auto count = std::make_shared<std::atomic<int>>(0);
        lyra().set_command_hook([count, oid, heard](const korvid_sim::LyraSimCommand &c) {
            if (g_commit_fault.fired.load())
                return;
            const uint32_t rec = c.word(36);
            if (c.word(0) == 5 && rec + 40 <= c.bytes.size() && c.word(rec + 20) == TNA_INVAL_OBJ &&
                std::memcmp(c.bytes.data() + rec + 24, &oid, sizeof oid) == 0 && ++*count == heard) {
                g_commit_fault.left = g_commit_fault.nth.load();
                g_commit_fault.armed = true;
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
        eio_fault_reset();
        g_commit_fault.armed = false;
        return g_commit_fault.fired.load();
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

TEST_F(UpdateFaultsTest, CutAtEveryPartBoundary)
{
    change_every_file();
    const korvid_sim::RemoteReply stream = next_stream();
    const size_t parts = korvid_sim::remote_sim_part_offsets(stream).size();
    // begin, two scopes with their ends, two VOB brackets, ten objects of
    // three parts, end, status.
    ASSERT_EQ(1u + 2 + 2 + 2 * 2 + 3 * kFiles + 1 + 1, parts);
    for (size_t i = 0; i < parts; i++) {
        RemoteFaults f;
        f.only_rpc = kSyncFetch;
        f.cut_at_part = static_cast<long>(i);
        ASSERT_NO_FATAL_FAILURE(run_case("cut before part " + std::to_string(i), f, "Failed",
                                         delivered_before(stream, i)));
    }
}

TEST_F(UpdateFaultsTest, CutInsideEveryPart)
{
    change_every_file();
    const korvid_sim::RemoteReply stream = next_stream();
    const size_t parts = korvid_sim::remote_sim_part_offsets(stream).size();
    for (size_t i = 0; i < parts; i++) {
        RemoteFaults f;
        f.only_rpc = kSyncFetch;
        f.cut_in_part = static_cast<long>(i);
        ASSERT_NO_FATAL_FAILURE(run_case("cut inside part " + std::to_string(i), f, "Failed",
                                         delivered_before(stream, i)));
    }
}

TEST_F(UpdateFaultsTest, StallRefusalsAndAFailingStatus)
{
    RClient_Session *session = RClient_Session::get_session();
    const long connect = session->get_connect_time_out();
    const long stall = session->get_stall_time_out();
    // A stream silent for longer than the stall limit is given up (the
    // pooled handles took the old limit: they go).
    session->set_time_outs(connect, 1);
    session->flush_curl_handles();
    RemoteFaults stalled;
    stalled.only_rpc = kSyncFetch;
    stalled.stall_ms = 20000; // the client checks its 1 s limit over a few seconds
    change_every_file();
    ASSERT_NO_FATAL_FAILURE(run_case("stall", stalled, "Failed", 0));
    session->set_time_outs(connect, stall);
    session->flush_curl_handles();

    RemoteFaults refused;
    refused.only_rpc = kSyncFetch;
    refused.status_override = 500;
    ASSERT_NO_FATAL_FAILURE(run_case("HTTP 500", refused, "Failed", 0));

    const RemoteFaults failing = failing_status();
    // Every object arrived whole; the generation number stays.
    ASSERT_NO_FATAL_FAILURE(run_case("failing status", failing, "Failed", kFiles));

    // 401 once: the session logs in again and the update goes through.
    const int fetches = server().rpc_count(kSyncFetch);
    RemoteFaults unknown;
    unknown.only_rpc = kSyncFetch;
    unknown.status_override = 401;
    ASSERT_NO_FATAL_FAILURE(run_case("401 once", unknown, "Succeeded", kFiles));
    // The refused request, its second send, and the healthy update's.
    EXPECT_EQ(fetches + 3, server().rpc_count(kSyncFetch));
}

// A file that only an update failing on its final status brought into the
// view, and that the server then removes: the server sends no unload for
// it (the view's generation number never included it), yet the next
// update, plain or forced, leaves the view as the server's model.
TEST_F(UpdateFaultsTest, WhatAFailedUpdateAddedGoesWithTheServersRemoval)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    const struct {
        const char *name;
        const char *flags;
    } cases[] = {{"stale_x.c", "hijack-treatment=\"keep\""},
                 {"stale_f.c", "hijack-treatment=\"keep\" force=\"true\""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        const std::string name = c.name;
        const uint32_t old_gn = db_gn();
        server().edit_model([&](SimViewModel &m) {
            m.add_object(m.dir_of_path(src_path), SimViewModel::file(name, "", "", 77));
        });
        server().set_faults(failing_status());
        ASSERT_EQ("Failed", update()) << last_log_;
        EXPECT_EQ(old_gn, db_gn());
        const std::vector<std::string> failed = src_lines(sync_test::vns_lines(vob_));
        ASSERT_TRUE(std::any_of(failed.begin(), failed.end(),
                                [&](const std::string &l) { return path_of(l) == "/src/" + name; }));
        server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, m.remove_object(m.dir_of_path(src_path), name)); });
        ASSERT_NO_FATAL_FAILURE(healthy_update(c.flags));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// The same removal seen through the driver. The driver keeps what its
// Readdir answered until the agent invalidates the view, the directory or
// the name; a Readdir while an update runs (after the update's start
// invalidated the view) lists a name that only a failed update brought,
// and the update that removes it at its end must make the driver forget
// it, as it does for a name the stream unloads.
TEST_F(UpdateFaultsTest, ANameRemovedAtAnUpdatesEndLeavesTheDriversListing)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    server().edit_model([&](SimViewModel &m) {
        m.add_object(m.dir_of_path(src_path), SimViewModel::file("stale_x.c", "", "", 77));
    });
    server().set_faults(failing_status());
    ASSERT_EQ("Failed", update()) << last_log_;
    server().edit_model([&](SimViewModel &m) {
        ASSERT_NE(0u, m.remove_object(m.dir_of_path(src_path), "stale_x.c"));
        ASSERT_NE(0u, m.remove_object(m.dir_of_path(src_path), file_name(2)));
    });
    // The directory's handle, taken before the update.
    korvid_sim::view_wire::Fhandle src{};
    ASSERT_EQ(0, driver_dir({"src"}, &src));

    RemoteFaults paced;
    paced.only_rpc = kSyncFetch;
    paced.part_pace_ms = 100;
    server().set_faults(paced);
    Reply r = run_op(korvid_sim::client_request_xml("Update", "5", "<update-flags hijack-treatment=\"keep\"/>"));
    ASSERT_EQ(0, r.status()) << r.message;
    std::vector<std::string> cached;
    ASSERT_EQ(0, driver_listing(src, &cached));
    const size_t read_at = lyra().commands().size();
    ASSERT_TRUE(TNAgent_View::update_in_progress()) << "the update ended before the listing was read";
    ASSERT_EQ(1, std::count(cached.begin(), cached.end(), "stale_x.c")) << ::testing::PrintToString(cached);
    ASSERT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
    server().set_faults(RemoteFaults());
    ASSERT_EQ(server().model().server_gn, db_gn());

    std::vector<std::string> listed;
    ASSERT_EQ(0, driver_listing(src, &listed));
    EXPECT_EQ(static_cast<size_t>(kFiles - 1), listed.size()) << ::testing::PrintToString(listed);
    for (const std::string &gone : {std::string("stale_x.c"), file_name(2)}) {
        EXPECT_EQ(0, std::count(listed.begin(), listed.end(), gone)) << ::testing::PrintToString(listed);
        EXPECT_TRUE(driver_forgot(read_at, src_oids(), gone)) << gone << " stays in the driver's listing";
    }
}

// A directory only a failed update brought, removed by the server: the next
// update must drop it from the view and from the driver's listing. Its
// entries belong to the default scope, which no number of its own marks as
// loaded whole: only the view's number does.
TEST_F(UpdateFaultsTest, ADirectoryAFailedUpdateBroughtGoesWithTheServersRemoval)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    const char oid[] = "c11e0003.00000777.0009.0b:0c:0d:0e:0f:09", elem[] = "c11e0004.00000777.0009.0b:0c:0d:0e:0f:09";
    server().edit_model([&](SimViewModel &m) {
        m.add_object(m.dir_of_path(src_path), SimViewModel::dir("stale_d", oid, elem));
        m.add_object(oid, SimViewModel::file("inner.c", "", "", 12));
    });
    server().set_faults(failing_status());
    ASSERT_EQ("Failed", update()) << last_log_;
    server().edit_model([&](SimViewModel &m) {
        ASSERT_NE(0u, m.remove_object(m.dir_of_path(src_path), "stale_d"));
        m.dirs.erase(oid);
    });
    RemoteFaults paced;
    paced.only_rpc = kSyncFetch;
    paced.part_pace_ms = 100;
    server().set_faults(paced);
    Reply r = run_op(korvid_sim::client_request_xml("Update", "5", "<update-flags hijack-treatment=\"keep\"/>"));
    ASSERT_EQ(0, r.status()) << r.message;
    korvid_sim::view_wire::Fhandle src{};
    ASSERT_EQ(0, driver_dir({"src"}, &src));
    std::vector<std::string> cached;
    ASSERT_EQ(0, driver_listing(src, &cached));
    const size_t read_at = lyra().commands().size();
    ASSERT_TRUE(TNAgent_View::update_in_progress()) << "the update ended before the listing was read";
    ASSERT_EQ(1, std::count(cached.begin(), cached.end(), "stale_d")) << ::testing::PrintToString(cached);
    ASSERT_TRUE(wait_for([] { return !TNAgent_View::update_in_progress(); }));
    server().set_faults(RemoteFaults());
    ASSERT_EQ(server().model().server_gn, db_gn());
    EXPECT_TRUE(driver_forgot(read_at, src_oids(), "stale_d")) << "stale_d stays in the driver's listing";
    std::vector<std::string> listed;
    ASSERT_EQ(0, driver_listing(src, &listed));
    EXPECT_EQ(0, std::count(listed.begin(), listed.end(), "stale_d")) << ::testing::PrintToString(listed);
    const std::vector<std::string> lines = src_lines(sync_test::vns_lines(vob_));
    EXPECT_EQ(0, std::count_if(lines.begin(), lines.end(),
                               [](const std::string &l) { return l.rfind("/src/stale_d", 0) == 0; }))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A file the server removes and then restores (the same version under the
// same name) before the view updates: the stream unloads the old name and
// loads it again, and the view keeps it.
TEST_F(UpdateFaultsTest, ANameRemovedAndRestoredBeforeTheUpdateStays)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    server().edit_model([&](SimViewModel &m) {
        const std::string src = m.dir_of_path(src_path);
        korvid_sim::SimEntry kept = *m.find(src, file_name(1));
        ASSERT_NE(0u, m.remove_object(src, file_name(1)));
        m.add_object(src, kept);
    });
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A removed name whose object's record is damaged (gone from where its
// node id finds it), in a load rule's scope and in the default scope (ended
// with the view's number): the update's end removes the name and commits
// the rest, with the server's change; the update fails naming the entry in
// its message and its log; the driver no longer lists or finds the name;
// the next update, with another change, succeeds.
TEST_F(UpdateFaultsTest, ADamagedRemovedEntryLosesItsNameAndHoldsNoUpdate)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    tarn_scope_t src{};
    ASSERT_EQ(0, tarn_db_get_scope_by_name(src_path.c_str(), &src));
    const struct {
        const char *scope;
        const tbs_oid_t *oid;
    } cases[] = {{"src", &src.scope_oid}, {"default", nullptr}};
    auto change_src = [&](int i) {
        server().edit_model([&](SimViewModel &m) {
            m.change_object(m.dir_of_path(src_path), file_name(i), [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
        });
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].scope);
        const std::string ghost = "ghost" + std::to_string(i) + ".c";
        plant_ghost(0, cases[i].oid, i);
        korvid_sim::view_wire::Fhandle root{}, fh{};
        ASSERT_EQ(0, driver_dir({}, &root));
        // Before: the directory's listing fails on the damaged record.
        std::vector<std::string> listed;
        const int before = driver_listing(root, &listed);
        ASSERT_TRUE(before != 0 || std::count(listed.begin(), listed.end(), ghost) == 1) << before;

        change_src(static_cast<int>(i));
        {
            ks_base_test::Capture quiet;
            ASSERT_EQ("Failed", update()) << last_log_;
        }
        EXPECT_EQ(server().model().server_gn, db_gn()) << "the update did not commit";
        const std::vector<std::string> lines = sync_test::vns_lines(vob_);
        EXPECT_EQ(src_lines(lines),
                  src_lines(sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[0].replica)));
        EXPECT_TRUE(lines_under(lines, "/" + ghost).empty()) << ::testing::PrintToString(lines);
        // The log's action line and the message's (in the trailer).
        expect_damage_named(clientops_test::fixture_vobs()[0].tag + "/" + ghost);
        ASSERT_EQ(0, driver_listing(root, &listed));
        EXPECT_EQ(0, std::count(listed.begin(), listed.end(), ghost)) << ::testing::PrintToString(listed);
        EXPECT_EQ(1052, driver_dir({ghost}, &fh)) << "the driver still finds the name";

        change_src(static_cast<int>(i) + 5);
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        // What the end left is whole, but for the damaged record itself.
        EXPECT_EQ(0, delete_object(vob_handle(0), kNowhere));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// A removed directory holding a file whose object record is damaged, in
// the default scope and in a load rule's: the end removes every name below
// the directory (the damaged one's too) and the directory, and commits the
// rest with the server's change; the update fails naming the damaged file
// in its message and its log; the next update succeeds.
TEST_F(UpdateFaultsTest, DamageBelowARemovedDirectoryLosesItsNamesAndHoldsNoUpdate)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    tarn_scope_t src{};
    ASSERT_EQ(0, tarn_db_get_scope_by_name(src_path.c_str(), &src));
    const struct {
        const char *scope;
        const tbs_oid_t *oid;
    } cases[] = {{"default", nullptr}, {"src", &src.scope_oid}};
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].scope);
        const std::string dir = "/broken" + std::to_string(i);
        plant_damaged_dir(cases[i].oid, i);
        ASSERT_FALSE(lines_under(sync_test::vns_lines(vob_), dir).empty());
        server().edit_model([&](SimViewModel &m) {
            m.change_object(m.dir_of_path(src_path), file_name(static_cast<int>(i)),
                            [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
        });
        {
            ks_base_test::Capture quiet;
            ASSERT_EQ("Failed", update()) << last_log_;
        }
        EXPECT_EQ(server().model().server_gn, db_gn()) << "the update did not commit";
        const std::vector<std::string> lines = sync_test::vns_lines(vob_);
        EXPECT_EQ(src_lines(lines),
                  src_lines(sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[0].replica)));
        EXPECT_TRUE(lines_under(lines, dir).empty()) << ::testing::PrintToString(lines);
        expect_damage_named(clientops_test::fixture_vobs()[0].tag + dir + "/inner.c");
        EXPECT_EQ(std::string::npos, last_log_.find("a Restore of the view")) << last_log_;

        ASSERT_NO_FATAL_FAILURE(healthy_update());
        EXPECT_EQ(0, delete_object(vob_handle(0), kNowhere));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// A removed directory whose own object record is damaged: whether another
// name holds its subtree cannot be told. The update does not commit, and
// it and every later one fail with a message that names Restore, until the
// damage is gone.
TEST_F(UpdateFaultsTest, DamageToARemovedDirectorysOwnRecordFailsNamingRestore)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    const Ghost g = plant_damaged_dir(nullptr, 0, true);
    const uint32_t gn = db_gn();
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        server().edit_model([&](SimViewModel &m) {
            m.change_object(m.dir_of_path(src_path), file_name(i), [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
        });
        {
            ks_base_test::Capture quiet;
            ASSERT_EQ("Failed", update()) << last_log_;
        }
        EXPECT_EQ(gn, db_gn());
        EXPECT_TRUE(std::regex_search(last_log_, std::regex("\nErrorMessage: +[^\n]*a Restore of the view")))
            << last_log_;
    }
    repair_ghost(g);
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A dropped load rule whose scope holds a file whose object record is
// damaged: the rule's deletion removes its name and goes on, the update
// commits, fails naming the file, and the next one succeeds with the rule
// gone.
TEST_F(UpdateFaultsTest, ADroppedRuleWithADamagedEntryIsRemovedNamingIt)
{
    const std::string beta = clientops_test::fixture_vobs()[1].tag;
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    const std::string rule = beta + "/gone";
    server().edit_model([&](SimViewModel &m) {
        const std::string oid = "c11e0003.00000c01.0009.0b:0c:0d:0e:0f:09";
        m.dirs[m.dir_of_path(beta)].push_back(
            SimViewModel::dir("gone", oid, "c11e0004.00000c01.0009.0b:0c:0d:0e:0f:09"));
        m.dirs[oid].push_back(SimViewModel::file("kept.txt", "", "", 5));
    });
    TNAgent_ConfigSpec cache(storage());
    ASSERT_EQ(0, cache.add_load_rules({rule}));
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    tarn_scope_t scope{};
    ASSERT_EQ(0, tarn_db_get_scope_by_name(rule.c_str(), &scope));
    plant_ghost(1, &scope.scope_oid, 9, false);
    ASSERT_EQ(0, cache.delete_load_rules({rule}, true, false));

    server().edit_model([&](SimViewModel &m) {
        m.change_object(m.dir_of_path(src_path), file_name(1), [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
    });
    {
        ks_base_test::Capture quiet;
        ASSERT_EQ("Failed", update()) << last_log_;
    }
    EXPECT_EQ(server().model().server_gn, db_gn()) << "the update did not commit";
    EXPECT_EQ(1002, tarn_db_get_scope_by_name(rule.c_str(), &scope)) << "the dropped rule stays";
    expect_damage_named(beta + "/ghost9.c");
    tbs_uuid_t beta_uuid{};
    ASSERT_EQ(0, tbs_str_to_uuid(clientops_test::fixture_vobs()[1].replica.c_str(), &beta_uuid));
    const std::vector<std::string> lines = sync_test::vns_lines(beta_uuid);
    EXPECT_TRUE(lines_under(lines, "/ghost9.c").empty()) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines_under(lines, "/gone").empty()) << ::testing::PrintToString(lines);

    ASSERT_NO_FATAL_FAILURE(healthy_update());
    EXPECT_EQ(0, delete_object(vob_handle(1), kNowhere));
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// A load rule added after the view was loaded, whose first load is cut
// part-way: the next update loads its whole directory, though the server
// has changed nothing there but removing a file the cut load brought. The
// failed update puts the rule's scope back as never loaded; where it could
// not (an agent killed, or a full disk refusing that write too), the scope
// is still marked as begun, and the next update asks for it whole all the
// same. A whole scope carries no unloads: the removed file goes as one the
// server did not send again.
TEST_F(UpdateFaultsTest, ACutFirstLoadOfANewRuleIsLoadedWholeByTheNextUpdate)
{
    const std::string beta = clientops_test::fixture_vobs()[1].tag;
    tbs_uuid_t beta_uuid{};
    ASSERT_EQ(0, tbs_str_to_uuid(clientops_test::fixture_vobs()[1].replica.c_str(), &beta_uuid));
    const struct {
        const char *dir;
        bool left_begun;
    } cases[] = {{"docs", false}, {"more", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir);
        const std::string dir = std::string("/") + c.dir, rule = beta + dir;
        // More files than one part each, so the cut falls among them; put
        // in place without a generation number of their own (as old as the
        // view).
        server().edit_model([&](SimViewModel &m) {
            std::string at = m.dir_of_path(rule);
            if (at.empty()) {
                at = "c11e0003.00000002.0009.0b:0c:0d:0e:0f:09";
                m.dirs[m.dir_of_path(beta)].push_back(
                    SimViewModel::dir(c.dir, at, "c11e0004.00000002.0009.0b:0c:0d:0e:0f:09"));
            }
            for (int i = 0; i < kFiles; i++)
                m.dirs[at].push_back(SimViewModel::file("d" + std::to_string(i) + ".txt", "", "", 10 + i));
        });
        uint32_t gn = server().model().server_gn;
        TNAgent_ConfigSpec cache(storage());
        ASSERT_EQ(0, cache.add_load_rules({rule}));

        // The request the update sends, as a refused one shows it (nothing
        // of the view changes), and so the stream it is answered with.
        RemoteFaults refused;
        refused.only_rpc = kSyncFetch;
        refused.status_override = 500;
        server().set_faults(refused);
        ASSERT_EQ("Failed", update()) << last_log_;
        const std::string args = last_fetch_args();
        const korvid_sim::RemoteReply stream = korvid_sim::sim_model_syncfetch(server().model(), args);
        long cut = -1;
        for (size_t i = 0; i < stream.parts.size() && cut < 0; i++)
            if (stream.parts[i].body.find(std::string(c.dir) + "/d5.txt") != std::string::npos)
                cut = static_cast<long>(i);
        ASSERT_GT(cut, 0) << "the stream does not carry the new rule's files";

        RemoteFaults cut_short;
        cut_short.only_rpc = kSyncFetch;
        cut_short.cut_at_part = cut;
        server().set_faults(cut_short);
        ASSERT_EQ("Failed", update()) << last_log_;
        EXPECT_EQ(gn, db_gn());
        EXPECT_EQ(std::string(), vns_check_invariants());
        if (c.left_begun) {
            // What the begin wrote, and nothing after it.
            tarn_scope_t scope{};
            ASSERT_EQ(0, tarn_db_get_scope_by_name(rule.c_str(), &scope));
            ASSERT_EQ(0, tarn_db_begin_lr_scope_update(&scope.scope_oid, gn));
        }
        server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, m.remove_object(m.dir_of_path(rule), "d1.txt")); });
        gn = server().model().server_gn;

        ASSERT_NO_FATAL_FAILURE(healthy_update());
        EXPECT_EQ(gn, db_gn());
        const std::vector<std::string> want =
            lines_under(sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[1].replica), dir);
        const std::vector<std::string> got = lines_under(sync_test::vns_lines(beta_uuid), dir);
        EXPECT_EQ(want.size(), kFiles + (c.left_begun ? 0 : 1));
        EXPECT_EQ(want, got) << "missing: " << ::testing::PrintToString(sync_test::vns_lines_missing(want, got));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

// How an update of a new load rule's first load fails, and what it leaves in
// the scope records.
enum class Failure {
    // The stream breaks off before the rule's sixth file: the agent puts
    // every scope it began back.
    Cut,
    // The same break, with the agent killed before the put-back: every scope
    // stays as its begin wrote it.
    Kill,
    // Every object arrives but the update fails at its end, on a full disk
    // that refuses the put-back too: the scopes stay begun.
    FullDisk,
    // Every object arrives and the agent is killed in the update's commit,
    // once "src" has ended and before the rule's end.
    KillInCommit,
    // Every object arrives and the reply succeeds, but the commit fails
    // after an end: "src" has ended when a write of the rule's end fails
    // (EIO), the rest of the view's writes succeeding.
    FailsAfterAnEnd,
};

const char *failure_name(Failure f)
{
    switch (f) {
    case Failure::Cut:
        return "cut";
    case Failure::Kill:
        return "kill";
    case Failure::FullDisk:
        return "full disk";
    case Failure::KillInCommit:
        return "kill in commit";
    default:
        return "fails in the commit after an end";
    }
}

// Sequences of failed updates of a new rule, then a removal on the server
// and a healthy update: whatever the order, the healthy update asks the
// rule's scope whole (its first load never ended) and every other scope
// from a number whose content the view holds, and leaves the rule's
// directory as the server has it.
class FailedLoadSequencesTest : public UpdateFaultsTest {
protected:
    void run_sequence(size_t index, const std::vector<Failure> &steps)
    {
        std::string label;
        for (Failure f : steps)
            label += std::string(label.empty() ? "" : ", ") + failure_name(f);
        SCOPED_TRACE(label);
        const std::string beta = clientops_test::fixture_vobs()[1].tag;
        const std::string leaf = "r" + std::to_string(index), dir = "/" + leaf, rule = beta + dir;
        const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
        char oid[64], elem[64];
        std::snprintf(oid, sizeof oid, "c11e0003.%08zx.0009.0b:0c:0d:0e:0f:09", index + 0x100);
        std::snprintf(elem, sizeof elem, "c11e0004.%08zx.0009.0b:0c:0d:0e:0f:09", index + 0x100);
        server().edit_model([&](SimViewModel &m) {
            m.dirs[m.dir_of_path(beta)].push_back(SimViewModel::dir(leaf, oid, elem));
            for (int i = 0; i < kFiles; i++)
                m.dirs[oid].push_back(SimViewModel::file("d" + std::to_string(i) + ".txt", "", "", 10 + i));
        });
        // A file of "src" for each failure in the commit, loaded first: its
        // removal is the change of that update.
        auto doomed = [index](size_t step) { return "g" + std::to_string(index) + "_" + std::to_string(step) + ".c"; };
        std::vector<std::string> doomed_files;
        for (size_t step = 0; step < steps.size(); step++)
            if (steps[step] == Failure::FailsAfterAnEnd)
                doomed_files.push_back(doomed(step));
        if (!doomed_files.empty()) {
            add_src_files(doomed_files);
            ASSERT_NO_FATAL_FAILURE(healthy_update());
        }
        TNAgent_ConfigSpec cache(storage());
        ASSERT_EQ(0, cache.add_load_rules({rule}));
        const uint32_t view_gn = db_gn();

        for (size_t step = 0; step < steps.size(); step++) {
            const Failure f = steps[step];
            SCOPED_TRACE(failure_name(f));
            // A new number for each update, so that a begin's number is
            // never one the view completed. A failure in the commit has no
            // changed file, whose fetch in the background writes too.
            if (f == Failure::FailsAfterAnEnd) {
                // The end of "src" tells the driver of the removed name
                // (the second time it hears of it): the next transaction,
                // the rule's end, fails.
                const tbs_oid_t gone = remove_src_file(doomed(step));
                fail_commit(gone, 2, ends_after_src(rule), EIO);
            } else {
                server().edit_model([](SimViewModel &m) {
                    m.change_object(m.dir_of_path(clientops_test::fixture_vobs()[0].tag + "/src"), file_name(0),
                                    [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
                });
            }
            const bool whole = f == Failure::FullDisk || f == Failure::KillInCommit;
            const bool cut = f == Failure::Cut || f == Failure::Kill;
            RemoteFaults faults = whole ? failing_status() : RemoteFaults();
            if (cut) {
                faults.only_rpc = kSyncFetch;
                faults.cut_before_text = leaf + "/d5.txt";
            }
            server().set_faults(faults);
            {
                ks_base_test::Capture quiet;
                ASSERT_EQ("Failed", update()) << last_log_;
            }
            server().set_faults(RemoteFaults());
            if (f == Failure::FailsAfterAnEnd) {
                ASSERT_TRUE(commit_fault_fired()) << "the rule's end never failed";
                tarn_scope_t src{}, ruled{};
                ASSERT_EQ(0, tarn_db_get_scope_by_name(src_path.c_str(), &src));
                ASSERT_EQ(0, tarn_db_get_scope_by_name(rule.c_str(), &ruled));
                EXPECT_EQ(server().model().server_gn, src.gn) << "the end of \"src\" did not commit";
                EXPECT_NE(server().model().server_gn, ruled.gn) << "the rule's end committed";
            }
            EXPECT_EQ(view_gn, db_gn());
            EXPECT_EQ(std::string(), vns_check_invariants());
            if (f != Failure::Cut && f != Failure::FailsAfterAnEnd) {
                ASSERT_NO_FATAL_FAILURE(leave_scopes_begun(server().model().server_gn));
            }
            if (f == Failure::KillInCommit) {
                tarn_scope_t src{};
                ASSERT_EQ(0, tarn_db_get_scope_by_name(src_path.c_str(), &src));
                ASSERT_EQ(0, tarn_db_end_lr_scope_update(&src.scope_oid, server().model().server_gn));
            }
        }
        const std::map<std::string, uint32_t> ended = scopes_ended(view_gn);
        server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, m.remove_object(oid, "d1.txt")); });
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        const std::map<std::string, uint32_t> asked = scopes_asked();
        ASSERT_EQ(1u, asked.count(rule)) << last_fetch_args();
        EXPECT_EQ(0u, asked.at(rule)) << "the rule's first load was not asked whole";
        expect_asked_within(asked, ended);
        expect_dir_as_server(dir);
    }

    // What the scopes' last ends reached: no scope may be asked from beyond
    // it (the default scope: beyond the view's number).
    std::map<std::string, uint32_t> scopes_ended(uint32_t view_gn)
    {
        std::map<std::string, uint32_t> ended;
        std::vector<tarn_scope_t> scopes;
        EXPECT_EQ(0, TNAgent_View_db::get_scopes(0, scopes));
        for (const tarn_scope_t &scope : scopes) {
            int busy = 0;
            uint32_t done = 0;
            EXPECT_EQ(0, tarn_db_get_lr_scope_done(&scope.scope_oid, &busy, &done));
            const bool def = tbs_oid_cmp(&scope.scope_oid, &TNAgent_View_db::default_scope_oid()) == 0;
            ended[scope.name] = def ? view_gn : done;
        }
        return ended;
    }

    static void expect_asked_within(const std::map<std::string, uint32_t> &asked,
                                    std::map<std::string, uint32_t> ended)
    {
        for (const auto &a : asked)
            EXPECT_LE(a.second, ended[a.first]) << a.first << " asked from a number the view never completed";
    }

    // The rule's directory dir (of VOB beta) as the server has it.
    void expect_dir_as_server(const std::string &dir)
    {
        const std::vector<std::string> want =
            lines_under(sync_test::vns_model_lines(server().model(), clientops_test::fixture_vobs()[1].replica), dir);
        EXPECT_EQ(want.size(), static_cast<size_t>(kFiles));
        const std::vector<std::string> got = lines_under(sync_test::vns_lines(beta_uuid()), dir);
        EXPECT_EQ(want, got) << "missing: " << ::testing::PrintToString(sync_test::vns_lines_missing(want, got));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }

    // Where an update's commit stops. Its transactions, in order: the end
    // of "src", the end of the new rule, the removal of the dropped rule,
    // and the default scope's end with the view's number. FailRule and
    // FailDropped fail the first write of the transaction they name (EIO,
    // placed after the driver hears of the name the end of "src" removed;
    // every other write succeeds, so the ends after a failed one still
    // commit and the put-backs are written). FailSrc and FailStore fail on
    // a removed directory whose own record is damaged, in the scope they
    // end (repaired before the next update; see plant_damaged_dir): damage
    // that stays fatal by design, as the hook cannot place them (nothing
    // the driver hears comes between the stream's last object and the
    // first end). A kill leaves the transactions before it committed and
    // every scope not yet ended as its begin wrote it.
    // DiskFullAfterSrc: once the end of "src" has committed (when the
    // driver is told of the name it removed), the engine's next write fails
    // with ENOSPC, as a disk another process fills and empties again would
    // make it: the transaction after that end fails, the put-back after it
    // is written.
    enum class Stop {
        FailSrc,
        FailRule,
        FailDropped,
        FailStore,
        DiskFullAfterSrc,
        KillAfterSrc,
        KillAfterRule,
        KillAfterDropped
    };

    // The number an update asks a scope from: its record's, or the number
    // its last end reached when an update left it busy.
    static uint32_t asked_from(const tbs_oid_t &scope)
    {
        uint32_t gn = 0, done = 0;
        int busy = 0;
        EXPECT_EQ(0, tarn_db_get_lr_scope_gn(&scope, &gn));
        EXPECT_EQ(0, tarn_db_get_lr_scope_done(&scope, &busy, &done));
        return busy ? done : gn;
    }

    // Updates stopped in their commits one after the other (each with a
    // change in "src"), then two healthy ones.
    void run_commit_stop(size_t index, const std::vector<Stop> &stops, const char *name)
    {
        SCOPED_TRACE(name);
        const std::string beta = clientops_test::fixture_vobs()[1].tag;
        const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
        const std::string leaf = "r" + std::to_string(index), rule = beta + "/" + leaf;
        const std::string dropped = beta + "/x" + std::to_string(index);
        const std::string extra = "n" + std::to_string(index) + ".c";
        auto doomed = [index](size_t step) { return "e" + std::to_string(index) + "_" + std::to_string(step) + ".c"; };
        char oid[64], elem[64], xoid[64], xelem[64];
        std::snprintf(oid, sizeof oid, "c11e0003.%08zx.0009.0b:0c:0d:0e:0f:09", index + 0x100);
        std::snprintf(elem, sizeof elem, "c11e0004.%08zx.0009.0b:0c:0d:0e:0f:09", index + 0x100);
        std::snprintf(xoid, sizeof xoid, "c11e0003.%08zx.0009.0b:0c:0d:0e:0f:09", index + 0x200);
        std::snprintf(xelem, sizeof xelem, "c11e0004.%08zx.0009.0b:0c:0d:0e:0f:09", index + 0x200);
        server().edit_model([&](SimViewModel &m) {
            m.dirs[m.dir_of_path(beta)].push_back(SimViewModel::dir(leaf, oid, elem));
            m.dirs[m.dir_of_path(beta)].push_back(SimViewModel::dir("x" + std::to_string(index), xoid, xelem));
            for (int i = 0; i < kFiles; i++)
                m.dirs[oid].push_back(SimViewModel::file("d" + std::to_string(i) + ".txt", "", "", 10 + i));
            m.dirs[xoid].push_back(SimViewModel::file("x.txt", "", "", 5));
            m.add_object(m.dir_of_path(src_path), SimViewModel::file(extra, "", "", 7));
            for (size_t step = 0; step < stops.size(); step++)
                m.add_object(m.dir_of_path(src_path), SimViewModel::file(doomed(step), "", "", 8));
        });
        // A rule loaded and then dropped, and a new rule whose first load
        // the stopped update brings.
        TNAgent_ConfigSpec cache(storage());
        ASSERT_EQ(0, cache.add_load_rules({dropped}));
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        ASSERT_EQ(0, cache.delete_load_rules({dropped}, true, false));
        ASSERT_EQ(0, cache.add_load_rules({rule}));
        const uint32_t view_gn = db_gn();
        tarn_scope_t src{}, new_rule{}, old_rule{};
        ASSERT_EQ(0, tarn_db_get_scope_by_name(src_path.c_str(), &src));
        ASSERT_EQ(0, tarn_db_get_scope_by_name(rule.c_str(), &new_rule));
        ASSERT_EQ(0, tarn_db_get_scope_by_name(dropped.c_str(), &old_rule));

        for (size_t step = 0; step < stops.size(); step++) {
            const Stop stop = stops[step];
            SCOPED_TRACE("stop " + std::to_string(step));
            uint32_t gn = server().model().server_gn;
            tarn_scope_t still{};
            const bool dropped_left = tarn_db_get_scope_by_name(dropped.c_str(), &still) == 0;
            const uint32_t src_from = asked_from(src.scope_oid), rule_from = asked_from(new_rule.scope_oid);
            const bool kill = stop >= Stop::KillAfterSrc;
            // A step whose fault is placed by what the driver hears changes
            // "src" by dropping a name (the stream's unload tells the driver
            // of it, and the end of "src" tells it again): a changed file is
            // fetched in the background, with writes of its own.
            const bool heard = stop == Stop::FailRule || stop == Stop::FailDropped || stop == Stop::DiskFullAfterSrc;
            Ghost ghost;
            if (heard) {
                if (stop == Stop::FailDropped) {
                    ASSERT_TRUE(dropped_left) << "no dropped rule left to fail";
                }
                const tbs_oid_t gone = remove_src_file(doomed(step));
                // The ends after that of "src" remove nothing: the driver
                // hears nothing more before the rule clean-up.
                if (stop == Stop::FailRule)
                    fail_commit(gone, 2, ends_after_src(rule), EIO);
                else if (stop == Stop::FailDropped)
                    fail_commit(gone, 2, ends_after_src("") + 1, EIO);
                else
                    fail_commit(gone, 2, 1, ENOSPC);
            } else {
                server().edit_model([&](SimViewModel &m) {
                    m.change_object(m.dir_of_path(src_path), file_name(static_cast<int>(step)),
                                    [](korvid_sim::SimEntry &e) { e.obj.size += 1; });
                });
                // The first end, or the default scope's with the view's
                // number, fails on a removed directory whose own record is
                // damaged (repaired after): an end passes over damaged
                // versions and links, never over a directory whose subtree
                // it cannot tell is its own to remove.
                if (stop == Stop::FailSrc)
                    ghost = plant_damaged_dir(&src.scope_oid, ghosts_++, true);
                else if (stop == Stop::FailStore)
                    ghost = plant_damaged_dir(nullptr, ghosts_++, true);
            }
            gn = server().model().server_gn;
            // A kill in the commit: the stream arrives whole, then nothing of
            // the commit is left but what the transactions before it wrote.
            server().set_faults(kill ? failing_status() : RemoteFaults());
            {
                ks_base_test::Capture quiet;
                ASSERT_EQ("Failed", update()) << last_log_;
            }
            server().set_faults(RemoteFaults());
            if (ghost.node != 0)
                repair_ghost(ghost);
            if (!kill) {
                if (heard) {
                    ASSERT_TRUE(commit_fault_fired()) << "the planned write never failed";
                }
                // What committed before the failing transaction, and the
                // scope ends after a failing one (each is a transaction of
                // its own).
                const bool src_ended = stop != Stop::FailSrc;
                const bool rule_ended = stop != Stop::FailRule;
                const bool dropped_gone = stop == Stop::FailStore;
                tarn_scope_t s{}, r{}, d{};
                ASSERT_EQ(0, tarn_db_get_scope_by_name(src_path.c_str(), &s));
                ASSERT_EQ(0, tarn_db_get_scope_by_name(rule.c_str(), &r));
                EXPECT_EQ(src_ended, s.gn == gn) << "the end of \"src\"";
                // A full disk fails the transaction after the end of "src",
                // whichever scope's that is.
                if (stop != Stop::DiskFullAfterSrc) {
                    EXPECT_EQ(rule_ended, r.gn == gn) << "the rule's end";
                }
                if (dropped_left) {
                    EXPECT_EQ(dropped_gone, tarn_db_get_scope_by_name(dropped.c_str(), &d) == 1002)
                        << "the rule clean-up";
                }
            }
            EXPECT_EQ(view_gn, db_gn());
            if (kill) {
                ASSERT_NO_FATAL_FAILURE(leave_scopes_begun(gn));
                ASSERT_EQ(0, tarn_db_end_lr_scope_update_since(&src.scope_oid, gn, src_from, nullptr));
                if (stop >= Stop::KillAfterRule) {
                    ASSERT_EQ(0, tarn_db_end_lr_scope_update_since(&new_rule.scope_oid, gn, rule_from, nullptr));
                }
                if (stop == Stop::KillAfterDropped && dropped_left) {
                    ASSERT_EQ(0, tarn_db_delete_lr_scope(&old_rule.scope_oid));
                }
            }
            EXPECT_EQ(std::string(), vns_check_invariants());
        }

        const std::map<std::string, uint32_t> ended = scopes_ended(view_gn);
        server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, m.remove_object(oid, "d1.txt")); });
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        expect_asked_within(scopes_asked(), ended);
        expect_dir_as_server("/" + leaf);
        tarn_scope_t gone{};
        EXPECT_EQ(1002, tarn_db_get_scope_by_name(dropped.c_str(), &gone)) << "the dropped rule stays";
        // And the update after it, with a file gone from "src" and one
        // changed in the rule's directory.
        server().edit_model([&](SimViewModel &m) {
            ASSERT_NE(0u, m.remove_object(m.dir_of_path(src_path), extra));
            m.change_object(oid, "d2.txt", [](korvid_sim::SimEntry &e) { e.obj.size += 3; });
        });
        ASSERT_NO_FATAL_FAILURE(healthy_update());
        expect_dir_as_server("/" + leaf);
    }

    // Every scope as an update's begin leaves it at gn (what a killed
    // agent leaves; a scope the update had not reached yet reads the same
    // to the next update).
    static void leave_scopes_begun(uint32_t gn)
    {
        std::vector<tarn_scope_t> scopes;
        ASSERT_EQ(0, TNAgent_View_db::get_scopes(0, scopes));
        for (const tarn_scope_t &scope : scopes) {
            if (tbs_oid_cmp(&scope.scope_oid, &TNAgent_View_db::default_scope_oid()) == 0)
                ASSERT_EQ(0, tarn_db_begin_def_scope(gn));
            else
                ASSERT_EQ(0, tarn_db_begin_lr_scope_update(&scope.scope_oid, gn));
        }
    }

    // The number the last update request asked each scope from, by path.
    std::map<std::string, uint32_t> scopes_asked()
    {
        std::map<std::string, uint32_t> out;
        const std::string args = last_fetch_args();
        static const std::regex scope("ScopePath=([^\n]*)\n(?:[^\n]*\n)*?ScopeGn=([0-9]+)\n");
        for (std::sregex_iterator it(args.begin(), args.end(), scope), end; it != end; ++it)
            out[(*it)[1]] = static_cast<uint32_t>(std::stoul((*it)[2]));
        return out;
    }

    tbs_uuid_t beta_uuid()
    {
        tbs_uuid_t u{};
        EXPECT_EQ(0, tbs_str_to_uuid(clientops_test::fixture_vobs()[1].replica.c_str(), &u));
        return u;
    }

    unsigned ghosts_ = 0;
};

TEST_F(FailedLoadSequencesTest, TwoFailuresInAnyOrder)
{
    const Failure all[] = {Failure::Cut, Failure::Kill, Failure::FullDisk, Failure::KillInCommit,
                           Failure::FailsAfterAnEnd};
    size_t index = 0;
    for (Failure first : all)
        for (Failure second : all)
            ASSERT_NO_FATAL_FAILURE(run_sequence(index++, {first, second}));
}

TEST_F(FailedLoadSequencesTest, ThreeFailures)
{
    using F = Failure;
    const std::vector<std::vector<Failure>> sequences = {
        {F::Kill, F::Cut, F::Cut},      {F::Cut, F::Kill, F::Cut},       {F::Kill, F::Kill, F::Cut},
        {F::FullDisk, F::Cut, F::Kill}, {F::Kill, F::FullDisk, F::Cut},  {F::Cut, F::Cut, F::FullDisk},
        {F::FullDisk, F::FullDisk, F::Cut},    {F::KillInCommit, F::Cut, F::Cut}, {F::Cut, F::KillInCommit, F::Kill},
        {F::FailsAfterAnEnd, F::Cut, F::FailsAfterAnEnd}, {F::Kill, F::FailsAfterAnEnd, F::FullDisk},
        {F::FailsAfterAnEnd, F::KillInCommit, F::Cut},
    };
    for (size_t i = 0; i < sequences.size(); i++)
        ASSERT_NO_FATAL_FAILURE(run_sequence(i, sequences[i]));
}

// A commit stopped at each of its transactions in turn, by a failure or a
// kill: the healthy update after it leaves the view as the server has it
// ("src" among it, checked by every healthy update).
TEST_F(FailedLoadSequencesTest, ACommitStoppedAtEachOfItsTransactions)
{
    const struct {
        Stop stop;
        const char *name;
    } cases[] = {
        {Stop::FailSrc, "fails at the first end"},
        {Stop::FailRule, "fails after the first end"},
        {Stop::FailDropped, "fails after the last end, in the rule clean-up"},
        {Stop::FailStore, "fails in the view number's store"},
        {Stop::DiskFullAfterSrc, "the disk fills up after the first end"},
        {Stop::KillAfterSrc, "killed after the first end"},
        {Stop::KillAfterRule, "killed after the last end"},
        {Stop::KillAfterDropped, "killed after the rule clean-up"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        ASSERT_NO_FATAL_FAILURE(run_commit_stop(i, {cases[i].stop}, cases[i].name));
}

// Commits stopped in a row, each at another transaction or by a kill, the
// later ones over scopes an earlier stopped commit ended (ahead of the
// view's number) or left busy: the healthy updates after them leave the
// view as the server has it.
TEST_F(FailedLoadSequencesTest, CommitsStoppedInARow)
{
    using S = Stop;
    const struct {
        std::vector<Stop> stops;
        const char *name;
    } cases[] = {
        {{S::FailRule, S::FailSrc}, "after the first end, then at the first end"},
        {{S::FailRule, S::FailStore}, "after the first end, then in the store"},
        {{S::FailStore, S::FailRule}, "in the store, then after the first end"},
        {{S::FailStore, S::FailStore, S::FailSrc}, "in the store twice, then at the first end"},
        {{S::FailDropped, S::FailDropped, S::FailRule}, "in the clean-up twice, then after the first end"},
        {{S::FailRule, S::KillAfterSrc}, "after the first end, then killed after it"},
        {{S::FailStore, S::KillAfterRule}, "in the store, then killed after the last end"},
        {{S::KillAfterSrc, S::FailStore}, "killed after the first end, then in the store"},
        {{S::DiskFullAfterSrc, S::FailRule, S::DiskFullAfterSrc}, "the disk full after the first end, then fails after it, then the disk full again"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        ASSERT_NO_FATAL_FAILURE(run_commit_stop(i + 20, cases[i].stops, cases[i].name));
}

// An update of a loaded rule that failed, with its scope left as the begin
// wrote it (the write putting it back never made): the next update asks
// for the scope from the number its last update ended at, so the server's
// removals since then still reach the view.
TEST_F(UpdateFaultsTest, AnUpdateLeftUnfinishedIsAskedFromTheLastThatEnded)
{
    const std::string src_path = clientops_test::fixture_vobs()[0].tag + "/src";
    const uint32_t ended = db_gn();
    server().edit_model([&](SimViewModel &m) { ASSERT_NE(0u, m.remove_object(m.dir_of_path(src_path), file_name(3))); });
    server().set_faults(failing_status());
    ASSERT_EQ("Failed", update()) << last_log_;
    tarn_scope_t scope{};
    ASSERT_EQ(0, tarn_db_get_scope_by_name(src_path.c_str(), &scope));
    ASSERT_EQ(0, tarn_db_begin_lr_scope_update(&scope.scope_oid, server().model().server_gn));

    ASSERT_NO_FATAL_FAILURE(healthy_update());
    const std::string args = last_fetch_args();
    const size_t at = args.find("ScopePath=" + src_path + "\n");
    ASSERT_NE(std::string::npos, at) << args;
    const size_t gn = args.find("ScopeGn=", at);
    ASSERT_NE(std::string::npos, gn) << args;
    EXPECT_EQ(std::to_string(ended), args.substr(gn + 8, args.find('\n', gn) - gn - 8)) << args;
    EXPECT_NE(std::string::npos, last_log_.find("UnloadDeleted:")) << last_log_;
    EXPECT_EQ(std::string(), vns_check_invariants());
}

// Five nested directories of 200-byte names under "src" hold three files
// at 1021-1023 bytes; the server renames the deepest 5 bytes longer, which
// puts the files past the path limit. The commit of that update fails in
// the first or second write after the scope's end committed (as the driver
// forgets the directory's old name): the refused names must not be lost.
// The update after it still answers "Failed" naming them, and once the
// server renames the directory back every file is served again.
TEST_F(UpdateFaultsTest, RefusedNamesOutliveACommitFailingAfterTheirRulesEnd)
{
    const std::string src = clientops_test::fixture_vobs()[0].tag + "/src";
    const char *const files[] = {"deep.cc", "gone.c", "other.c"};
    auto level_oid = [](int kind, int level) {
        char text[64];
        std::snprintf(text, sizeof text, "7d0000%02x.00000000.0000.00:00:00:00:00:%02x", kind, level);
        return std::string(text);
    };
    auto deepest = [&](size_t len) {
        std::string path = src;
        for (int level = 1; level <= 5; ++level)
            path += "/" + std::string(level == 5 ? len : 200, static_cast<char>('a' + level));
        return path;
    };
    server().edit_model([&](SimViewModel &m) {
        std::string parent = m.dir_of_path(src);
        for (int level = 1; level <= 5; ++level) {
            korvid_sim::SimEntry d = SimViewModel::dir(std::string(200, static_cast<char>('a' + level)),
                                                       level_oid(1, level), level_oid(2, level));
            d.version = "/main/1";
            m.add_object(parent, d);
            m.dirs[d.obj.oid];
            parent = d.obj.oid;
        }
        for (const char *name : files)
            m.add_object(parent, SimViewModel::file(name, "", "", 30));
    });
    ASSERT_NO_FATAL_FAILURE(healthy_update());
    const tbs_oid_t dir_version = clientops_test::oid_from_text(level_oid(1, 5));
    auto held = [&](const std::string &dir) {
        int n = 0;
        for (const std::string &line : sync_test::vns_lines(vob_))
            for (const char *name : files)
                n += path_of(line) == dir.substr(clientops_test::fixture_vobs()[0].tag.size()) + "/" + name;
        return n;
    };
    ASSERT_EQ(3, held(deepest(200)));
    for (int nth = 1; nth <= 2; ++nth) {
        SCOPED_TRACE("the write transaction " + std::to_string(nth) + " after the end fails");
        server().edit_model([&](SimViewModel &m) {
            ASSERT_NE(0u, korvid_sim::sim_move_name(m, deepest(200), deepest(205)));
        });
        // The driver forgets the directory's old name at the end, the
        // second time it hears of it.
        fail_commit(dir_version, 2, nth, EIO);
        {
            ks_base_test::Capture quiet;
            EXPECT_EQ("Failed", update()) << last_log_;
        }
        const bool fired = commit_fault_fired();
        if (nth == 1) {
            EXPECT_TRUE(fired) << "no write failed after the end";
        }
        EXPECT_EQ(0, held(deepest(205)));
        // Named by each update after it (a long path by its start), also
        // after the stream sent the rename again (the view's number was not
        // stored): then the rule is asked whole, refusing them again.
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ("Failed", update()) << "the refused names are lost\n" << last_log_;
            size_t named = 0;
            std::istringstream lines(last_log_.substr(last_log_.rfind("\nStartTime:")));
            for (std::string line; std::getline(lines, line);)
                named += line.rfind("Error:", 0) == 0 &&
                         (line.find("Refused \"" + deepest(205).substr(0, 150)) != std::string::npos ||
                          line.find("are asked at the next update") != std::string::npos);
            EXPECT_LE(1u, named) << last_log_;
            EXPECT_EQ(0, held(deepest(205)));
        }
        server().edit_model([&](SimViewModel &m) {
            ASSERT_NE(0u, korvid_sim::sim_move_name(m, deepest(205), deepest(200)));
        });
        std::string status = update();
        if (status != "Succeeded")
            status = update(); // the rule asked whole at the next update
        EXPECT_EQ("Succeeded", status) << last_log_;
        EXPECT_EQ(3, held(deepest(200))) << last_log_;
        EXPECT_EQ(0, held(deepest(205)));
        EXPECT_EQ(std::string(), vns_check_invariants());
    }
}

} // namespace
