// tarn_agent as a process with the real client operations, from its first
// request to its exit: MkView and StartView on its standard input against
// the simulated remote server, client requests over its pipes, the driver
// simulator's requests answered from the server's view model, EndView with
// busy VOBs, and the first requests that must leave nothing behind.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "lyra/lyra_ioctl.h"
#include "ns/ns_wire_native.h"
#include "sim/view_wire.h"
#include "tbs/tbs_uuid.h"

namespace {

using agent_proc::Agent;
using korvid_sim::ClientReply;
using korvid_sim::ClientSim;
using korvid_sim::LyraSimReply;
using clientops_test::fixture_mounts;
namespace vw = korvid_sim::view_wire;

const char kLogin[] = "Tarn_QVel::login_rpc";
const char kListing[] = "Tarn_QVel::get_directory_contents_rpc";
const char kGetConfigSpec[] = "Tarn_QVel::getconfigspec_rpc";

// The model's entry of a VOB root's listing.
korvid_sim::SimEntry model_entry(const korvid_sim::SimViewModel &m, const std::string &dir, const std::string &name)
{
    for (const auto &e : m.dirs.at(dir))
        if (e.name == name)
            return m.resolved(dir, e);
    ADD_FAILURE() << "no " << name << " in the model";
    return korvid_sim::SimEntry();
}

class E2eAgent : public clientops_test::AgentWithModel {};

// MkView on standard input, the session's requests over the pipes, and an
// EndView that ends the agent.
TEST_F(E2eAgent, AViewIsMadeServedAndEndedByItsClient)
{
    Agent a(dir_, {path("stg")}, mkview_input(clientops_test::kServerTag), "agent");
    ClientReply made = first_reply(a);
    ASSERT_EQ(made.root, "MkView");
    ASSERT_EQ(made.status(), 0) << made.message << a.err();
    EXPECT_FALSE(made.has_message()) << made.message;
    EXPECT_EQ(made.attr("tx-id"), "");
    // The storage, its metadata, the server's rules in the cache files, the
    // registration with the driver and one login.
    struct stat st;
    EXPECT_EQ(stat(path("stg/.tarn").c_str(), &st), 0);
    const std::string elem_file = korvid_test::read_file(path("stg/.config_spec"));
    EXPECT_NE(elem_file.find(model_.elem_rules.substr(0, model_.elem_rules.find('\n'))), std::string::npos)
        << elem_file;
    EXPECT_EQ(stat(path("stg/.config_spec_zpm").c_str(), &st), 0);
    EXPECT_EQ(commands(LYRA_CMD_MKVIEWTAG), 1);
    EXPECT_EQ(sim_.view_tags().count(clientops_test::kServerTag), 1u);
    EXPECT_EQ(remote_.rpc_count(kLogin), 1);
    EXPECT_EQ(remote_.rpc_count(kGetConfigSpec), 1);

    ClientSim c(agent_proc::kUuid);
    ASSERT_EQ(c.connect(), 0);
    {
        SCOPED_TRACE("online GetConfigSpec asks the server");
        ClientReply r = ask(c, korvid_sim::client_getconfigspec_xml("11"));
        EXPECT_EQ(r.root, "GetConfigSpec");
        EXPECT_EQ(r.attr("tx-id"), "11");
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_NE(r.child("element-rules").find("element"), std::string::npos) << r.child("element-rules");
        EXPECT_TRUE(r.has_child("load-rules"));
        EXPECT_EQ(remote_.rpc_count(kGetConfigSpec), 2);
    }
    std::string online_rules;
    {
        SCOPED_TRACE("Disconnect, then GetConfigSpec from the cache files");
        ClientReply r = ask(c, korvid_sim::client_disconnect_xml("12"));
        EXPECT_EQ(r.root, "Disconnect");
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_EQ(remote_.logout_count(), 1);
        r = ask(c, korvid_sim::client_getconfigspec_xml("13"));
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_NE(r.child("element-rules").find("element"), std::string::npos) << r.child("element-rules");
        EXPECT_EQ(remote_.rpc_count(kGetConfigSpec), 2);
    }
    {
        SCOPED_TRACE("Connect logs in again");
        ClientReply r = ask(c, korvid_sim::client_connect_xml("14", server_node("true")));
        EXPECT_EQ(r.root, "Connect");
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_EQ(remote_.rpc_count(kLogin), 2);
    }
    {
        SCOPED_TRACE("an unknown root");
        ClientReply r = ask(c, korvid_sim::client_request_xml("NoSuchRequest", "15"));
        EXPECT_EQ(r.root, "XMLError");
        EXPECT_EQ(r.attr("tx-id"), "15");
        EXPECT_EQ(r.status(), 20020);
        EXPECT_NE(r.message.find("NoSuchRequest"), std::string::npos) << r.message;
    }
    {
        SCOPED_TRACE("EndView");
        ClientReply r = ask(c, korvid_sim::client_endview_xml("16"));
        EXPECT_EQ(r.root, "EndView");
        EXPECT_EQ(r.attr("tx-id"), "16");
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_EQ(a.wait(), 0) << a.err();
        EXPECT_EQ(commands(LYRA_CMD_RMVIEWTAG), 1);
        EXPECT_TRUE(sim_.view_tags().empty());
        EXPECT_EQ(remote_.logout_count(), 2);
        EXPECT_TRUE(listener_gone());
    }
}

// StartView remounts the recorded VOBs; the driver's requests are answered
// from the server's model and then from the view alone; EndView retries a
// VOB busy once and fails on one busy twice, remounting the others.
TEST_F(E2eAgent, AStartedViewServesTheDriverAndEndsPastBusyVobs)
{
    make_view();
    ASSERT_FALSE(HasFatalFailure());
    write_mounted_vobs(path("stg"), fixture_mounts());
    const int logins = remote_.rpc_count(kLogin);
    Agent a(dir_, {path("stg")}, startview_input(), "agent");
    ClientReply started = first_reply(a);
    ASSERT_EQ(started.root, "StartView");
    ASSERT_EQ(started.status(), 0) << started.message << a.err();
    EXPECT_EQ(remote_.rpc_count(kLogin), logins + 1);
    const auto &vobs = clientops_test::fixture_vobs();
    for (const auto &v : vobs)
        EXPECT_EQ(sim_.mounts().count(std::string(clientops_test::kServerTag) + "|" + v.tag), 1u) << v.tag;
    ASSERT_TRUE(sim_.wait_waiting(1, agent_proc::kSetUpWaitS * 1000, agent_proc::kUuid));

    const auto &vob = vobs[0];
    const korvid_sim::SimEntry src = model_entry(model_, vob.root, "src");
    const korvid_sim::SimEntry readme = model_entry(model_, vob.root, "README");
    std::vector<std::string> src_names;
    for (const auto &e : model_.dirs.at(src.obj.oid))
        src_names.push_back(e.name);
    std::sort(src_names.begin(), src_names.end());

    // Root, Lookup of a directory and a file, Getattr and Readdir; each
    // answer checked against the model.
    auto walk = [&] {
        tbs_uuid_t replica;
        EXPECT_EQ(tbs_str_to_uuid(vob.replica.c_str(), &replica), 0);
        vw::ReqHeader h = header();
        LyraSimReply r = driver(105, vw::replica_root_req(h, vw::Uuid{}, nswire::wire_uuid(replica), "", "", 0,
                                                          std::string("")));
        vw::GetattrReply root;
        EXPECT_TRUE(vw::decode_getattr_reply(r.body, &root)) << vw::hex(r.body);
        EXPECT_EQ(root.xid, h.xid);
        EXPECT_EQ(root.status, 0);
        EXPECT_EQ(root.vstat.fstat.type, 2u);

        h = header();
        r = driver(107, vw::lookup_req(h, root.fh, "src", 0, std::string("")));
        vw::LookupReply dir;
        EXPECT_TRUE(vw::decode_lookup_reply(r.body, &dir)) << vw::hex(r.body);
        EXPECT_EQ(dir.status, 0);
        EXPECT_EQ(dir.vstat.fstat.type, 2u);

        h = header();
        r = driver(107, vw::lookup_req(h, root.fh, "README", 0, std::string("")));
        vw::LookupReply file;
        EXPECT_TRUE(vw::decode_lookup_reply(r.body, &file)) << vw::hex(r.body);
        EXPECT_EQ(file.status, 0);
        EXPECT_EQ(file.vstat.fstat.type, 1u);
        EXPECT_EQ(static_cast<uint64_t>(file.vstat.fstat.size), readme.obj.size);

        h = header();
        r = driver(108, vw::getattr_req(h, file.fh));
        vw::GetattrReply attr;
        EXPECT_TRUE(vw::decode_getattr_reply(r.body, &attr)) << vw::hex(r.body);
        EXPECT_EQ(attr.xid, h.xid);
        EXPECT_EQ(attr.status, 0);
        EXPECT_EQ(attr.vstat.fstat.type, 1u);
        EXPECT_EQ(static_cast<uint64_t>(attr.vstat.fstat.size), readme.obj.size);
        EXPECT_EQ(attr.fh.dbid, file.fh.dbid);

        h = header();
        r = driver(10, vw::readdir_req(h, dir.fh, 0, 8744));
        vw::ReaddirReply list;
        EXPECT_TRUE(vw::decode_readdir_reply(r.body, &list)) << vw::hex(r.body);
        EXPECT_EQ(list.status, 0);
        EXPECT_TRUE(list.eof);
        std::vector<std::string> names;
        for (const auto &e : list.entries)
            if (e.name != "." && e.name != "..")
                names.push_back(e.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, src_names);
    };
    const size_t before = remote_.requests().size();
    const int listings = remote_.rpc_count(kListing);
    {
        SCOPED_TRACE("first walk: the view learns from the server");
        walk();
    }
    // The walk lists two directories: src for its Readdir and the VOB root
    // in the background after its lookups. The count waits for both.
    const size_t asked = settled_requests(kListing, listings + 2);
    EXPECT_GT(asked, before);
    {
        SCOPED_TRACE("second walk: answered by the view alone");
        walk();
        EXPECT_EQ(settled_requests(), asked);
    }
    EXPECT_TRUE(sim_.protocol_errors(agent_proc::kUuid).empty());

    ClientSim c(agent_proc::kUuid);
    ASSERT_EQ(c.connect(), 0);
    {
        SCOPED_TRACE("a VOB busy twice fails the EndView");
        sim_.set_busy(vob.tag, true);
        ClientReply r = ask(c, korvid_sim::client_endview_xml("21"));
        EXPECT_NE(r.status(), 0);
        EXPECT_NE(r.message.find("Unable to unmount VOB \"" + vob.tag + "\""), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("Remounted VOB \"" + vobs[1].tag + "\""), std::string::npos) << r.message;
        // Still serving, with every VOB mounted.
        EXPECT_TRUE(served());
        for (const auto &v : vobs)
            EXPECT_EQ(sim_.mounts().count(std::string(clientops_test::kServerTag) + "|" + v.tag), 1u) << v.tag;
        EXPECT_EQ(sim_.view_tags().count(clientops_test::kServerTag), 1u);
        sim_.set_busy(vob.tag, false);
    }
    {
        SCOPED_TRACE("a VOB busy once is unmounted on the retry");
        sim_.inject_status(LYRA_CMD_UNMOUNT, 1088, 1);
        ClientReply r = ask(c, korvid_sim::client_endview_xml("22"));
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_EQ(a.wait(), 0) << a.err();
        EXPECT_TRUE(sim_.view_tags().empty());
        EXPECT_TRUE(sim_.mounts().empty());
    }
}

// First requests that fail end the agent with status 2 and leave what was
// there as it was.
TEST_F(E2eAgent, AFailedFirstRequestLeavesNothingBehind)
{
    struct stat st;
    {
        SCOPED_TRACE("StartView on a missing storage");
        Agent a(dir_, {path("stg")}, startview_input(), "missing");
        EXPECT_EQ(a.wait(), 2) << a.err();
        EXPECT_EQ(first_reply(a, 0).status(), 20023);
        EXPECT_NE(stat(path("stg").c_str(), &st), 0);
    }
    {
        SCOPED_TRACE("MkView on an existing directory");
        ASSERT_EQ(mkdir(path("stg").c_str(), 0700), 0);
        korvid_test::write_file(path("stg/keep"), "mine");
        Agent a(dir_, {path("stg")}, mkview_input(clientops_test::kServerTag), "exists");
        EXPECT_EQ(a.wait(), 2) << a.err();
        EXPECT_EQ(first_reply(a, 0).status(), 20018);
        EXPECT_EQ(korvid_test::read_file(path("stg/keep")), "mine");
        EXPECT_NE(stat(path("stg/.tarn").c_str(), &st), 0);
        EXPECT_EQ(stat(path("stg/keep").c_str(), &st), 0);
        korvid_test::remove_tree(path("stg"));
    }
    {
        SCOPED_TRACE("MkView whose login is refused");
        Agent a(dir_, {path("stg")}, mkview_input(clientops_test::kServerTag, "wrong"), "refused");
        EXPECT_EQ(a.wait(), 2) << a.err();
        ClientReply r = first_reply(a, 0);
        EXPECT_NE(r.status(), 0);
        EXPECT_TRUE(r.has_message());
        EXPECT_NE(stat(path("stg").c_str(), &st), 0);
        // The view let go of its driver handle, and with it its view tag.
        EXPECT_EQ(commands(LYRA_CMD_MKVIEWTAG), 1);
        EXPECT_TRUE(sim_.view_tags().empty());
    }
    EXPECT_EQ(remote_.rpc_count(kGetConfigSpec), 0);
}

} // namespace
