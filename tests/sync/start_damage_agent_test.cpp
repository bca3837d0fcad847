// tarn_agent as a process started on a view whose database was damaged
// between two runs (random bytes in a page, a data file gone or cut short,
// also where the agent was killed while it wrote):
// the start answers 0 naming the file and advising the Restore, the view
// answers what its database still reads, an update fails advising the
// Restore, and the Restore asked of that agent rebuilds the database, so
// that the next update succeeds and the view lists what the server holds.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "tbs/tbs_uuid.h"

namespace {

using agent_proc::Agent;
using clientops_test::Children;
using clientops_test::children_of;
using clientops_test::log_values;
using korvid_sim::ClientReply;
using korvid_sim::ClientSim;

const off_t kPage = 4096; // the database's page size

enum Harm { RANDOM_BYTES, CUT, MISSING };
struct Damage {
    const char *file; // below the storage
    Harm harm;
    char state = 0;   // what the state file then says ('m': killed while writing)
};

std::string oid_text(const tbs_oid_t &o)
{
    char text[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&o, text);
}

class StartDamageAgent : public clientops_test::AgentWithModel {
protected:
    // The view made, with the fixture's load rules frozen on the server and
    // its VOBs recorded mounted, loaded by a first agent's Restore.
    void make_loaded_view()
    {
        make_view();
        ASSERT_FALSE(HasFatalFailure());
        std::vector<tarn_scope_t> scopes;
        ASSERT_TRUE(with_view_db([&] {
            return add_fixture_load_rules() && TNAgent_View_db::get_scopes(0, scopes) == 0;
        }));
        remote_.edit_model([&scopes](korvid_sim::SimViewModel &m) {
            for (const tarn_scope_t &sc : scopes)
                if (oid_text(sc.scope_oid) != oid_text(TNAgent_View_db::default_scope_oid()))
                    m.frozen_scopes.push_back({oid_text(sc.scope_oid), sc.name, sc.gn});
        });
        write_mounted_vobs(path("stg"), clientops_test::fixture_mounts());
        std::unique_ptr<Agent> a;
        ClientSim c(agent_proc::kUuid);
        ASSERT_EQ(0, start(&a, &c).status());
        ClientReply loaded = ask(c, korvid_sim::client_restore_xml("2"), kSetUpWaitMs);
        ASSERT_EQ(loaded.status(), 0) << loaded.message;
        listed_ = list_src(c);
        ASSERT_FALSE(listed_.empty());
        end(&a, &c);
    }

    // A new agent on the view, its reply; a client connected when it
    // started.
    ClientReply start(std::unique_ptr<Agent> *a, ClientSim *c)
    {
        a->reset(new Agent(dir_, {path("stg")}, startview_input(), "agent"));
        ClientReply started = agent_proc::first_reply(**a, kSetUpWaitMs / 1000);
        if (started.status() == 0) {
            EXPECT_TRUE((*a)->await("the driver's request threads", kSetUpWaitMs,
                                    [&] { return sim_.waiting(agent_proc::kUuid) >= 1; }));
            EXPECT_TRUE(agent_proc::connect_client(**a, *c, agent_proc::kUuid, kSetUpWaitMs));
        }
        return started;
    }

    void end(std::unique_ptr<Agent> *a, ClientSim *c)
    {
        ClientReply ended = ask(*c, korvid_sim::client_endview_xml("9"));
        EXPECT_EQ(ended.status(), 0) << ended.message;
        EXPECT_EQ((*a)->wait(kSetUpWaitMs / 1000), 0) << (*a)->err();
        a->reset();
    }

    Children list_src(ClientSim &c)
    {
        ClientReply r =
            ask(c, korvid_sim::client_getchildren_xml("3", path("view") + "/" + clientops_test::kServerTag + "/alpha/src"));
        EXPECT_EQ(r.status(), 0) << r.message;
        return children_of(r);
    }

    void harm(const Damage &d)
    {
        const std::string at = path("stg") + "/" + d.file;
        switch (d.harm) {
        case RANDOM_BYTES: {
            // Into the first page that holds records.
            const std::string bytes = "\x5a\xa1\x13\xe7\x90\x0c\x7b\x44\xd2\x3e\x81\x66";
            const int fd = ::open(at.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_LE(0, fd) << at;
            EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::pwrite(fd, bytes.data(), bytes.size(), kPage + 48));
            ::close(fd);
            break;
        }
        case CUT:
            ASSERT_EQ(0, ::truncate(at.c_str(), kPage / 2)) << at;
            break;
        case MISSING:
            ASSERT_EQ(0, ::unlink(at.c_str())) << at;
            break;
        }
        if (d.state != 0)
            korvid_test::write_file(path("stg") + "/tarn_db.state", std::string(1, d.state) + "\n");
    }

    Children listed_;
};

TEST_F(StartDamageAgent, ADamagedDatabaseStartsTheViewForTheRestoreItAdvises)
{
    make_loaded_view();
    ASSERT_FALSE(HasFatalFailure());
    const Damage cases[] = {
        {"db/tarn_db.d05", RANDOM_BYTES},
        {"db/tarn_db.d02", MISSING},
        {"db/tarn_db.d01", MISSING},
        {"db/tarn_db.d05", MISSING},
        {"db/tarn_db.d01", CUT},
        {"db/tarn_db.dbd", MISSING},
        // Killed while writing: the start's recovery cannot dump it.
        {"db/tarn_db.d05", RANDOM_BYTES, 'm'},
    };
    const std::string tna_log = path("stg") + "/log/tna.log";
    for (const Damage &d : cases) {
        SCOPED_TRACE(std::string(d.file) + " harm " + std::to_string(d.harm) + " state " + std::string(1, d.state));
        harm(d);
        const size_t logged_before = korvid_test::read_file(tna_log).size();
        std::unique_ptr<Agent> a;
        ClientSim c(agent_proc::kUuid);
        ClientReply started = start(&a, &c);
        EXPECT_EQ(started.status(), 0) << started.message << a->err();
        if (started.status() != 0) {
            EXPECT_NE(a->wait(kSetUpWaitMs / 1000), 0);
            return;
        }
        const std::string named = "\"" + path("stg") + "/" + d.file + "\"";
        EXPECT_NE(started.message.find(named), std::string::npos) << started.message;
        EXPECT_NE(started.message.find(kRestoreAdvice), std::string::npos) << started.message;
        const std::string logged = korvid_test::read_file(tna_log).substr(logged_before);
        EXPECT_NE(logged.find(named), std::string::npos) << logged;
        EXPECT_NE(logged.find(kRestoreAdvice), std::string::npos) << logged;

        // The view answers what it can; an update advises the Restore.
        ClientReply listed = ask(c, korvid_sim::client_getchildren_xml(
                                        "3", path("view") + "/" + clientops_test::kServerTag + "/alpha/src"));
        EXPECT_TRUE(listed.parsed);
        std::string log;
        EXPECT_EQ("Failed", run_update(c, "4", &log)) << log;
        EXPECT_NE(log.find(kRestoreAdvice), std::string::npos) << log;

        ClientReply restored = ask(c, korvid_sim::client_restore_xml("5"), kSetUpWaitMs);
        EXPECT_EQ(restored.status(), 0) << restored.message << a->err();
        EXPECT_EQ("Succeeded", run_update(c, "6", &log)) << log;
        EXPECT_EQ(listed_, list_src(c));
        end(&a, &c);
    }
}

// A SetConfigSpec refused after the server took its rules, whose put-back
// the server refused too, and the database damaged before the next start:
// the start answers 0 advising the Restore, puts the rules back on the
// server when it takes them (the database left to the Restore), and the
// Restore then, or puts them back first, and loads the view from them.
TEST_F(StartDamageAgent, ARefusedSpecLeftToPutBackIsBackWhenTheDamagedViewIsRestored)
{
    make_loaded_view();
    ASSERT_FALSE(HasFatalFailure());
    const char kSet[] = "Tarn_QVel::setconfigspec_rpc";
    const korvid_sim::SimViewModel before = remote_.model();
    auto apply = [this](const korvid_sim::RemoteRequest &req) {
        korvid_sim::RemoteReply reply;
        remote_.edit_model([&](korvid_sim::SimViewModel &m) {
            reply = korvid_sim::sim_model_setconfigspec(m, req.form_field("rpcargs"));
        });
        return reply;
    };
    auto refuse = [](const korvid_sim::RemoteRequest &) {
        korvid_sim::RemoteReply refused;
        refused.http_status = 500;
        return refused;
    };
    const std::string record = path("stg") + "/config_spec.put_back";
    for (const bool taken_at_start : {true, false}) {
        SCOPED_TRACE(taken_at_start ? "put back at the start" : "put back by the Restore");
        int calls = 0;
        remote_.set_handler(kSet, [&](const korvid_sim::RemoteRequest &req) {
            return ++calls == 1 ? apply(req) : refuse(req);
        });
        std::unique_ptr<Agent> a;
        ClientSim c(agent_proc::kUuid);
        ASSERT_EQ(0, start(&a, &c).status());
        korvid_sim::ClientConfigSpecFields f;
        f.element_rules = "element * /main/9\n";
        const std::string alpha = clientops_test::fixture_vobs()[0].tag;
        f.load_rules = "load " + alpha + "/src\nload " + alpha + "/no-such-dir\n";
        ClientReply set = ask(c, korvid_sim::client_setconfigspec_xml("3", f));
        EXPECT_NE(set.status(), 0);
        EXPECT_NE(set.message.find("still holds the refused"), std::string::npos) << set.message;
        end(&a, &c);
        ASSERT_NE(remote_.model().elem_rules.find("/main/9"), std::string::npos);

        harm({"db/tarn_db.d05", RANDOM_BYTES});
        if (taken_at_start)
            remote_.set_handler(kSet, apply);
        ClientReply started = start(&a, &c);
        ASSERT_EQ(started.status(), 0) << started.message << a->err();
        EXPECT_NE(started.message.find(kRestoreAdvice), std::string::npos) << started.message;
        EXPECT_EQ(taken_at_start, remote_.model().elem_rules == before.elem_rules) << remote_.model().elem_rules;

        remote_.set_handler(kSet, apply);
        ClientReply restored = ask(c, korvid_sim::client_restore_xml("5"), kSetUpWaitMs);
        EXPECT_EQ(restored.status(), 0) << restored.message << a->err();
        EXPECT_EQ(before.elem_rules, remote_.model().elem_rules);
        EXPECT_EQ(before.load_rules, remote_.model().load_rules);
        EXPECT_NE(0, ::access(record.c_str(), F_OK)) << record;
        ClientReply got = ask(c, korvid_sim::client_getconfigspec_xml("6"));
        EXPECT_EQ(got.status(), 0) << got.message;
        EXPECT_EQ(std::string::npos, korvid_test::read_file(path("stg") + "/.config_spec").find("/main/9"));
        std::string log;
        EXPECT_EQ("Succeeded", run_update(c, "7", &log)) << log;
        EXPECT_EQ(listed_, list_src(c));
        end(&a, &c);
    }
}

// An agent killed while it served the view leaves its database unsynced,
// which the next start takes through a dump and a load: damage found there
// (a page that fails its check, a data file gone or cut short) starts the
// view for the Restore it advises as damage found by a plain start does.
TEST_F(StartDamageAgent, DamageAfterAKilledAgentStartsTheViewForTheRestoreItAdvises)
{
    make_loaded_view();
    ASSERT_FALSE(HasFatalFailure());
    const Damage cases[] = {
        {"db/tarn_db.d05", RANDOM_BYTES},
        {"db/tarn_db.d01", MISSING},
        {"db/tarn_db.d01", CUT},
    };
    const std::string tna_log = path("stg") + "/log/tna.log";
    for (const Damage &d : cases) {
        SCOPED_TRACE(std::string(d.file) + " harm " + std::to_string(d.harm));
        {
            // Served, written to, and killed.
            std::unique_ptr<Agent> a;
            ClientSim c(agent_proc::kUuid);
            ASSERT_EQ(0, start(&a, &c).status()) << a->err();
            std::string log;
            ASSERT_EQ("Succeeded", run_update(c, "2", &log)) << log;
            ASSERT_EQ(0, a->signal(SIGKILL));
            a->wait(kSetUpWaitMs / 1000);
        }
        harm(d);
        const size_t logged_before = korvid_test::read_file(tna_log).size();
        std::unique_ptr<Agent> a;
        ClientSim c(agent_proc::kUuid);
        ClientReply started = start(&a, &c);
        ASSERT_EQ(started.status(), 0) << started.message << a->err();
        const std::string named = "\"" + path("stg") + "/" + d.file + "\"";
        EXPECT_NE(started.message.find(named), std::string::npos) << started.message;
        EXPECT_NE(started.message.find(kRestoreAdvice), std::string::npos) << started.message;
        const std::string logged = korvid_test::read_file(tna_log).substr(logged_before);
        EXPECT_NE(logged.find(kRestoreAdvice), std::string::npos) << logged;

        ClientReply restored = ask(c, korvid_sim::client_restore_xml("5"), kSetUpWaitMs);
        EXPECT_EQ(restored.status(), 0) << restored.message << a->err();
        std::string log;
        EXPECT_EQ("Succeeded", run_update(c, "6", &log)) << log;
        EXPECT_EQ(listed_, list_src(c));
        end(&a, &c);
    }
}

// On a view served from a damaged database, a request that would write it
// (the Checkout of a directory, a Mkelem) is refused with a status that
// says the database is damaged and advises the Restore, whichever part of
// the database the damage took; so is a read that needs what the damage
// took (the VOB's own records), naming the damaged file, while a read of
// what the database still holds is answered. The advice comes once per
// reply; the agent serves on, and the Restore then asked of it brings the
// view back.
TEST_F(StartDamageAgent, AWriteAskedOfADamagedViewIsRefusedAdvisingTheRestore)
{
    make_loaded_view();
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        Damage damage;
        bool reads; // what src's listing needs is spared
    } cases[] = {
        {{"db/tarn_db.d04", RANDOM_BYTES}, true},  {{"db/tarn_db.d02", MISSING}, true},
        {{"db/tarn_db.d03", MISSING}, true},       {{"db/tarn_db.d05", RANDOM_BYTES}, false},
        {{"db/tarn_db.d00", RANDOM_BYTES}, false}, {{"db/tarn_db.k00", RANDOM_BYTES}, false},
    };
    const std::string src = path("view") + "/" + clientops_test::kServerTag + "/alpha/src";
    const std::string replica = clientops_test::fixture_vobs()[0].replica;
    auto advices = [](const std::string &text) {
        size_t n = 0;
        for (size_t at = text.find(kRestoreAdvice); at != std::string::npos;
             at = text.find(kRestoreAdvice, at + 1))
            n++;
        return n;
    };
    for (const auto &k : cases) {
        const Damage &d = k.damage;
        SCOPED_TRACE(std::string(d.file) + " harm " + std::to_string(d.harm));
        harm(d);
        std::unique_ptr<Agent> a;
        ClientSim c(agent_proc::kUuid);
        ClientReply started = start(&a, &c);
        ASSERT_EQ(started.status(), 0) << started.message << a->err();
        ASSERT_NE(started.message.find(kRestoreAdvice), std::string::npos) << started.message;
        const std::string named = "\"" + path("stg") + "/" + d.file + "\"";
        const struct {
            const char *what;
            std::string xml;
            bool writes;
        } asks[] = {
            {"getmetadata", korvid_sim::client_getmetadata_xml("10", src), false},
            {"getchildren", korvid_sim::client_getchildren_xml("13", src), false},
            {"checkout",
             korvid_sim::client_checkout_xml("11", src, replica,
                                             "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:0c"),
             true},
            {"mkelem",
             korvid_sim::client_mkelem_xml("12", src + "/new.c", replica,
                                           "c11e0003.000000c0.0009.0b:0c:0d:0e:0f:0e"),
             true},
        };
        for (const auto &q : asks) {
            ClientReply r = ask(c, q.xml, kSetUpWaitMs);
            EXPECT_TRUE(r.parsed) << q.what;
            EXPECT_FALSE(a->exited()) << a->err();
            if (!q.writes && k.reads) {
                EXPECT_EQ(r.status(), 0) << q.what << ": " << r.message;
                if (q.what == std::string("getchildren")) {
                    EXPECT_EQ(listed_, children_of(r));
                }
                continue;
            }
            EXPECT_NE(r.status(), 0) << q.what;
            EXPECT_EQ(advices(r.message), 1u) << q.what << ": " << r.message;
            EXPECT_EQ(r.message.find("Unrecognized status"), std::string::npos) << q.what << ": " << r.message;
            EXPECT_NE(r.message.find(named), std::string::npos) << q.what << ": " << r.message;
        }
        ClientReply restored = ask(c, korvid_sim::client_restore_xml("5"), kSetUpWaitMs);
        EXPECT_EQ(restored.status(), 0) << restored.message << a->err();
        std::string log;
        EXPECT_EQ("Succeeded", run_update(c, "6", &log)) << log;
        EXPECT_EQ(listed_, list_src(c));
        end(&a, &c);
    }
}

} // namespace
