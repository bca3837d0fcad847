// tarn_agent as a process (the agent tests' fixture) with the simulated
// server serving the client-operation harness's fixture model, for the
// end-to-end tests: one request over an open client, a view made by a first
// MkView whose agent is ended again, the driver's requests, and the view's
// database read once the agent is gone.
#ifndef TESTS_CLIENTOPS_AGENT_MODEL_FIXTURE_H
#define TESTS_CLIENTOPS_AGENT_MODEL_FIXTURE_H

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_process.h"
#include "clientops_fixture.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/VOB_mount_info.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "sim/view_wire.h"
#include "support/test_support.h"
#include "tbs/tbs_uuid.h"

namespace clientops_test {

// Files the server gains under /alpha/src after the view was made, so that
// an update stream of the view's scopes is long.
constexpr int kAddedFiles = 12;

inline tbs_oid_t oid_of(const std::string &text)
{
    tbs_oid_t o = TBS_OID_NULL;
    EXPECT_EQ(tbs_str_to_oid(text.c_str(), &o), 0) << text;
    return o;
}

// The fixture's VOBs as the view records them mounted.
inline std::vector<VOB_mount_info> fixture_mounts()
{
    std::vector<VOB_mount_info> out;
    for (const auto &v : fixture_vobs())
        out.emplace_back(v.tag, oid_of(v.family), oid_of(v.replica), 1, 0, 0, v.storage);
    return out;
}

using Children = std::vector<std::pair<std::string, std::string>>; // (name, type)

// GetChildren's entries, sorted by name.
inline Children children_of(const korvid_sim::ClientReply &r)
{
    Children out;
    for (const auto &c : r.tree.children)
        if (c.name == "child") {
            auto type = c.attrs.find("type");
            out.emplace_back(c.text, type == c.attrs.end() ? "" : type->second);
        }
    std::sort(out.begin(), out.end());
    return out;
}

// Lines of a text.
inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The values of the log's "key:" lines in order, blanks around them dropped.
inline std::vector<std::string> log_values(const std::string &log, const std::string &key)
{
    std::vector<std::string> out;
    for (const std::string &line : lines_of(log))
        if (line.compare(0, key.size(), key) == 0) {
            size_t b = line.find_first_not_of(' ', key.size());
            size_t e = line.find_last_not_of(' ');
            out.push_back(b == std::string::npos ? "" : line.substr(b, e - b + 1));
        }
    return out;
}

// The value of the log's first "key:" line; "" when there is none.
inline std::string log_value(const std::string &log, const std::string &key)
{
    std::vector<std::string> v = log_values(log, key);
    return v.empty() ? "" : v.front();
}

// The name of level l (from 1) of a chain of nested directories: len
// times the letter 'a' + l.
inline std::string dir_chain_name(size_t level, size_t len)
{
    return std::string(len, static_cast<char>('a' + level));
}

// The VOB path of the deepest directory of a chain below the VOB path
// below whose level l is named by lens[l - 1] bytes.
inline std::string dir_chain_path(const std::string &below, const std::vector<size_t> &lens)
{
    std::string path = below;
    for (size_t level = 1; level <= lens.size(); ++level)
        path += "/" + dir_chain_name(level, lens[level - 1]);
    return path;
}

// A chain of nested directories below the model's directory at the VOB
// path below, named as dir_chain_name says; the deepest holds files of the
// names given. The VOB path of the deepest.
inline std::string add_dir_chain(korvid_sim::SimViewModel &m, const std::string &below,
                                 const std::vector<size_t> &lens, const std::vector<std::string> &files)
{
    std::string parent = m.dir_of_path(below);
    for (size_t level = 1; level <= lens.size(); ++level) {
        char oid[64], elem[64];
        std::snprintf(oid, sizeof oid, "7c000001.00000000.0000.00:00:00:00:00:%02zx", level);
        std::snprintf(elem, sizeof elem, "7c000002.00000000.0000.00:00:00:00:00:%02zx", level);
        korvid_sim::SimEntry d = korvid_sim::SimViewModel::dir(dir_chain_name(level, lens[level - 1]), oid, elem);
        d.version = "/main/1";
        m.add_object(parent, d);
        m.dirs[d.obj.oid];
        parent = d.obj.oid;
    }
    for (const std::string &name : files)
        m.add_object(parent, korvid_sim::SimViewModel::file(name, "", "", 40));
    return dir_chain_path(below, lens);
}

class AgentWithModel : public agent_proc::AgentProcess {
protected:
    static constexpr int kWaitMs = 20000;
    // For the steps that prepare a case (the view made and started, a
    // client connected, the Update or fetches the case then acts on), never
    // for what a case measures: other builds and tests running at once can
    // slow a step far past any bound a case asserts, and a wait this long
    // ends only for an agent that hangs.
    static constexpr int kSetUpWaitMs = 240000;

    void SetUp() override
    {
        AgentProcess::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        // The fixture's account is the one the agent logs in with.
        ASSERT_STREQ(kUser, agent_proc::kUser);
        ASSERT_STREQ(kPassword, agent_proc::kPassword);
        model_ = fixture_model();
        model_.view_uuid = agent_proc::kUuid;
        remote_.set_model(model_);
        // The server's moves of directories take the view's files along.
        remote_.set_view_root(view_root());
    }

    // One request over an open client, waited for wait_ms at most; the
    // reply parsed.
    korvid_sim::ClientReply ask(korvid_sim::ClientSim &c, const std::string &xml, int wait_ms = kWaitMs)
    {
        std::string reply;
        EXPECT_EQ(c.request(xml, &reply, wait_ms), 0) << xml;
        korvid_sim::ClientReply r = korvid_sim::client_parse_reply(reply);
        EXPECT_TRUE(r.parsed) << reply;
        return r;
    }

    // Waits (wait_ms at most) until IsUpdateInProgress answers "false".
    bool update_over(korvid_sim::ClientSim &c, int wait_ms = kWaitMs)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < until) {
            korvid_sim::ClientReply r = ask(c, korvid_sim::client_isupdateinprogress_xml("31"));
            if (r.status() != 0 || r.child("is-update-in-progress") != "true")
                return r.status() == 0 && r.child("is-update-in-progress") == "false";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Runs an Update over c to its end (bounded); the status its log's
    // trailer gives ("<no trailer>" without one), the log in *log.
    std::string run_update(korvid_sim::ClientSim &c, const std::string &tx, std::string *log)
    {
        korvid_sim::ClientReply r = ask(c, korvid_sim::client_update_xml(tx));
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_TRUE(update_over(c));
        *log = korvid_test::read_file(r.child("log-file"));
        const std::vector<std::string> status = log_values(*log, "Status:");
        return status.empty() ? "<no trailer>" : status.back();
    }

    // Makes the view with a first MkView and ends that agent again.
    void make_view()
    {
        agent_proc::Agent made(dir_, {path("stg")}, mkview_input(kServerTag), "made");
        ASSERT_EQ(agent_proc::first_reply(made, kSetUpWaitMs / 1000).status(), 0) << made.err();
        ASSERT_EQ(made.signal(SIGTERM), 0);
        ASSERT_EQ(made.wait(kSetUpWaitMs / 1000), 0) << made.err();
    }

    // The view root the driver presents; the files below it are the view's.
    std::string view_root() const { return path("view") + "/" + kServerTag; }

    // Makes the view, records the fixture's VOBs (or mounts) mounted and
    // starts it in a new agent (*agent) with StartView, answered 0.
    void start_mounted_view(std::unique_ptr<agent_proc::Agent> *agent,
                            const std::vector<VOB_mount_info> &mounts = fixture_mounts())
    {
        make_view();
        ASSERT_FALSE(HasFatalFailure());
        std::error_code ec;
        std::filesystem::create_directories(view_root(), ec);
        ASSERT_FALSE(ec) << view_root();
        write_mounted_vobs(path("stg"), mounts);
        *agent = std::make_unique<agent_proc::Agent>(dir_, std::vector<std::string>{path("stg")},
                                                     startview_input(), "agent");
        korvid_sim::ClientReply started = agent_proc::first_reply(**agent, kSetUpWaitMs / 1000);
        ASSERT_EQ(started.status(), 0) << started.message << (*agent)->err();
    }

    // The driver's XSTAT answer for a private regular file of the user's in
    // fixture VOB 0.
    korvid_sim::LyraSimXstat private_file_xstat(size_t size) const
    {
        view_vstat_t vs;
        std::memset(&vs, 0, sizeof vs);
        vs.fstat.type = 1;
        vs.fstat.mode = 0644;
        vs.fstat.nlink = 1;
        vs.fstat.size = static_cast<int64_t>(size);
        korvid_sim::LyraSimXstat x;
        x.attrs.assign(reinterpret_cast<const char *>(&vs), sizeof vs);
        tbs_uuid_t replica;
        EXPECT_EQ(tbs_str_to_uuid(fixture_vobs()[0].replica.c_str(), &replica), 0);
        x.uuid.assign(reinterpret_cast<const char *>(&replica), sizeof replica);
        x.id1.assign(16, '\0');
        x.id2.assign(16, '\0');
        return x;
    }

    // Runs op on the view's database (the agent gone); false when the
    // database does not open or op fails.
    bool with_view_db(const std::function<bool()> &op)
    {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) == nullptr || chdir(path("stg").c_str()) != 0)
            return false;
        int created = 0;
        bool ok = tarn_db_init(&created) == 0 && created == 0 && op();
        tarn_db_close();
        EXPECT_EQ(chdir(here), 0);
        return ok;
    }

    // Adds the view's load rules, as setting its configuration leaves them,
    // to the open view database; false at the first that fails.
    static bool add_fixture_load_rules()
    {
        for (const std::string &rule : clientops_test::fixture_load_rules())
            if (TNAgent_View_db::add_lr_scope(rule.substr(rule.find(' ') + 1)) != 0)
                return false;
        return true;
    }

    // The view's generation number as its database holds it; UINT_MAX when
    // it cannot be read.
    unsigned stored_gn()
    {
        uint32_t gn = UINT_MAX;
        if (!with_view_db([&] { return tarn_db_get_vns_view_gn(&gn) == 0; }))
            return UINT_MAX;
        return gn;
    }

    // The server gains kAddedFiles files under /alpha/src.
    void add_server_files()
    {
        remote_.edit_model([](korvid_sim::SimViewModel &m) {
            const std::string src = m.dir_of_path("/alpha/src");
            for (int i = 0; i < kAddedFiles; ++i) {
                char oid[64], elem[64], name[32];
                std::snprintf(oid, sizeof oid, "5e000003.00000001.%04x.0b:0c:0d:0e:0f:%02x", i, i);
                std::snprintf(elem, sizeof elem, "5e000004.00000001.%04x.0b:0c:0d:0e:0f:%02x", i, i);
                std::snprintf(name, sizeof name, "added%02d.c", i);
                m.add_object(src, korvid_sim::SimViewModel::file(name, oid, elem, 64 + i));
            }
        });
    }

    // Waits (bounded) until the server has seen no request for a while: the
    // agent's background reads are over. The number of requests. A quiet
    // spell alone can end before a background read of a loaded machine is
    // sent: with an rpc given, it first waits until the server has had at
    // least `least` requests of that rpc, the reads the caller knows of.
    size_t settled_requests(const char *rpc = nullptr, int least = 0)
    {
        for (int rounds = 0; rpc && remote_.rpc_count(rpc) < least && rounds < 400; ++rounds)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (rpc) {
            EXPECT_GE(remote_.rpc_count(rpc), least) << rpc;
        }
        size_t seen = remote_.requests().size();
        for (int quiet = 0, rounds = 0; quiet < 10 && rounds < 400; ++rounds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            size_t now = remote_.requests().size();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
        return seen;
    }

    // One driver request to the served view, answered without a problem.
    korvid_sim::LyraSimReply driver(uint32_t rpc, const std::string &body)
    {
        korvid_sim::LyraSimRequest req;
        req.rpc = rpc;
        req.body = body;
        korvid_sim::LyraSimReply r;
        EXPECT_EQ(sim_.call(req, kWaitMs, &r, agent_proc::kUuid), 0) << rpc;
        EXPECT_EQ(r.problem, 0u) << rpc;
        return r;
    }

    // A driver request's header, with the next transaction id.
    korvid_sim::view_wire::ReqHeader header()
    {
        korvid_sim::view_wire::ReqHeader h;
        h.value = 1;
        h.xid = ++xid_;
        h.build_session = 3;
        return h;
    }

    korvid_sim::SimViewModel model_;
    uint32_t xid_ = 100;
};

// AgentWithModel with a started view and a client tool connected to it.
class AgentWithClient : public AgentWithModel {
protected:
    void TearDown() override
    {
        client_.reset();
        agent_.reset();
        AgentWithModel::TearDown();
    }

    // start_mounted_view, then the driver's request threads waiting and a
    // client connected; the driver answers XSTAT from what the agent tells
    // it.
    void start(const std::vector<VOB_mount_info> &mounts = fixture_mounts())
    {
        sim_.set_xstat_resolve(true);
        start_mounted_view(&agent_, mounts);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(agent_->await("the driver's request threads", kSetUpWaitMs,
                                  [&] { return sim_.waiting(agent_proc::kUuid) >= 1; }));
        client_ = std::make_unique<korvid_sim::ClientSim>(agent_proc::kUuid);
        ASSERT_TRUE(agent_proc::connect_client(*agent_, *client_, agent_proc::kUuid, kSetUpWaitMs));
    }

    const FixtureVob &alpha() const { return fixture_vobs()[0]; }

    // A VOB path ("/alpha/README") as the user's tools see it in the view.
    std::string in_view(const std::string &vob_path) const { return path("view") + "/" + kServerTag + vob_path; }

    korvid_sim::ClientReply request(const std::string &xml) { return ask(*client_, xml); }

    std::unique_ptr<agent_proc::Agent> agent_;
    std::unique_ptr<korvid_sim::ClientSim> client_;
};

} // namespace clientops_test

#endif
