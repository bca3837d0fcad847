// tarn_agent as a process whose client sets the view's configuration: the
// server is told the rules and names the VOBs they need, the agent mounts
// them, the mount queries answer from its table, a whole-view update loads
// the rules' objects, the listing and metadata of loaded files come from
// the view, and one VOB is unmounted again, all over the client pipes. A
// SetConfigSpec killed before it succeeded is put back by the next start.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clientops_fixture.h"

namespace {

using agent_proc::Agent;
using korvid_sim::ClientReply;
using korvid_sim::ClientSim;
using clientops_test::Children;
using clientops_test::children_of;

// The RPCs that resolve a name or list a directory at the server.
const char *const kResolveRpcs[] = {"Tarn_QVel::lookup_rpc", "Tarn_QVel::getmetadata_rpc",
                                    "Tarn_QVel::get_directory_contents_rpc"};

// The tags of GetMountedVobList's list, in reply order; "<none>" when the
// list element is missing.
std::vector<std::string> listed_tags(const ClientReply &r)
{
    const korvid_sim::ClientXmlNode *list = r.tree.child("mounted-vob-list");
    if (list == nullptr)
        return {"<none>"};
    std::vector<std::string> tags;
    for (const auto &c : list->children)
        if (c.name == "vob-tag")
            tags.push_back(c.text);
    return tags;
}

// The helpers look at one mount or lookup from different sides: the client's replies, the driver
// simulator's mount table and the simulated server's RPC counters. A test can so tell what the
// agent says from what it did.
class E2eConfig : public clientops_test::AgentWithModel {
protected:
    // An empty argument gives the view's root, otherwise it must begin with a slash: "/alpha/src"
    // becomes the view tag's directory followed by /alpha/src.
    std::string view_path(const std::string &below) const
    {
        return path("view") + "/" + clientops_test::kServerTag + below;
    }
    bool driver_has(const std::string &vob_tag) const
    {
        // The simulator keys a mount by view tag and VOB tag joined with a bar, and the VOB tag
        // keeps its leading slash. This reads the driver's side and does not ask the agent.
        return sim_.mounts().count(std::string(clientops_test::kServerTag) + "|" + vob_tag) == 1;
    }
    // The sum runs from the start of the simulated server, so a single reading means little.
    // Callers take it before and after a step and compare the two.
    int resolve_rpcs() const
    {
        int n = 0;
        for (const char *rpc : kResolveRpcs)
            n += remote_.rpc_count(rpc);
        return n;
    }
    // IsVobMounted's answer for a tag ("" when the request failed).
    std::string mount_state(ClientSim &c, const std::string &tag)
    {
        ClientReply r = ask(c, korvid_sim::client_vob_query_xml("IsVobMounted", "30", tag));
        EXPECT_EQ(r.root, "IsVobMounted");
        // These checks do not stop the caller. After a failed request the empty answer also
        // differs from the "true" or "false" the caller expects, which names the tag in question.
        EXPECT_EQ(r.status(), 0) << r.message;
        return r.child("mount-state");
    }

};

// The steps share one agent and one client and build on each other: the rules mount the VOBs, the
// update loads their files, the listings rely on what was loaded, and the unmount then changes
// both the record and the root's listing. They cannot be reordered.
TEST_F(E2eConfig, RulesSetMountUpdateListAndUnmount)
{
    make_view();
    // A fatal assertion inside make_view returns from that helper alone, so the test has to stop
    // here itself before it starts an agent on a storage that was not made.
    ASSERT_FALSE(HasFatalFailure());
    Agent a(dir_, {path("stg")}, startview_input(), "agent");
    ClientReply started = first_reply(a);
    ASSERT_EQ(started.status(), 0) << started.message << a.err();
    // Nothing recorded mounted yet: the rules decide what is.
    EXPECT_FALSE(driver_has("/alpha"));
    EXPECT_FALSE(driver_has("/beta"));

    const auto &vobs = clientops_test::fixture_vobs();
    ClientSim c(agent_proc::kUuid);
    ASSERT_EQ(c.connect(), 0);
    {
        SCOPED_TRACE("SetConfigSpec sends the rules and mounts the VOBs the server names");
        korvid_sim::ClientConfigSpecFields f;
        f.element_rules = clientops_test::kElemRules;
        // The rules carry an empty line and, once the C++ escape is read, a single backslash
        // before beta. The text that reaches the server is compared below with the fixture's load
        // rules, not with this string.
        f.load_rules = "load /alpha/src\n\nload \\beta\n";
        ClientReply r = ask(c, korvid_sim::client_setconfigspec_xml("11", f));
        EXPECT_EQ(r.root, "SetConfigSpec");
        EXPECT_EQ(r.attr("tx-id"), "11");
        ASSERT_EQ(r.status(), 0) << r.message << a.err();
        const auto sent = remote_.setconfigspec_sent();
        // Fatal because sent[0] is read next; it also shows that one request sends the rules once.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].load_rules, clientops_test::fixture_load_rules());
        EXPECT_FALSE(sent[0].elem_rules.empty());
        EXPECT_TRUE(driver_has("/alpha"));
        EXPECT_TRUE(driver_has("/beta"));
        // The mounts are checked in the driver and in the storage's own record, since a later
        // StartView remounts from that record.
        const std::string recorded = korvid_test::read_file(path("stg/.mounted_vobs"));
        for (const auto &v : vobs)
            EXPECT_NE(recorded.find(v.tag), std::string::npos) << recorded;
    }
    {
        SCOPED_TRACE("the mount queries answer from the agent's table");
        EXPECT_EQ(mount_state(c, "/alpha"), "true");
        EXPECT_EQ(mount_state(c, "/beta"), "true");
        // A tag that no rule names is still a valid question: mount_state expects status 0 here
        // too, with "false" as the answer.
        EXPECT_EQ(mount_state(c, "/gamma"), "false");
        ClientReply r = ask(c, korvid_sim::client_getmountedvoblist_xml("12"));
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_EQ(listed_tags(r), (std::vector<std::string>{"/alpha", "/beta"}));
    }
    {
        SCOPED_TRACE("Update loads what the rules select");
        ClientReply r = ask(c, korvid_sim::client_update_xml("13"));
        EXPECT_EQ(r.root, "Update");
        ASSERT_EQ(r.status(), 0) << r.message << a.err();
        // Fatal, as the listings and metadata below are meant to come from loaded objects and
        // would prove nothing if the update had not ended.
        ASSERT_TRUE(update_over(c));
        EXPECT_GE(remote_.rpc_count("Tarn_QVel::syncfetch_rpc"), 1);
    }
    {
        SCOPED_TRACE("listings and metadata of loaded objects come from the view");
        // Background reads the update's lookups started end first.
        settled_requests();
        // The baseline for the five requests that follow. A background read still running at this
        // point would raise the sum later and look like a lookup made by one of them.
        const int asked = resolve_rpcs();
        ClientReply r = ask(c, korvid_sim::client_getchildren_xml("14", view_path("")));
        EXPECT_EQ(r.status(), 0) << r.message;
        // Directly under the view's root the children are the mounted VOBs, named without the
        // slash of their tags.
        EXPECT_EQ(children_of(r), (Children{{"alpha", "directory"}, {"beta", "directory"}}));

        r = ask(c, korvid_sim::client_getchildren_xml("15", view_path("/alpha/src")));
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_EQ(children_of(r), (Children{{"main.c", "file"}, {"util.h", "file"}}));

        r = ask(c, korvid_sim::client_getchildren_xml("16", view_path("/beta")));
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_EQ(children_of(r), (Children{{"docs", "directory"}, {"notes.txt", "file"}}));

        const korvid_sim::SimEntry *main_c = model_.find(model_.dir_of_path("/alpha/src"), "main.c");
        ASSERT_NE(main_c, nullptr);
        r = ask(c, korvid_sim::client_getmetadata_xml("17", view_path("/alpha/src/main.c")));
        EXPECT_EQ(r.root, "GetMetadata");
        ASSERT_EQ(r.status(), 0) << r.message;
        EXPECT_EQ(r.child("is-version-controlled"), "true");
        EXPECT_EQ(r.child("is-checked-out"), "false");
        EXPECT_EQ(r.child("is-hijacked"), "false");
        // The model holds separate ids for the element and for the object selected from it, so a
        // reply that swapped the two would fail here.
        EXPECT_EQ(r.child("element-oid"), main_c->elem.oid);
        EXPECT_EQ(r.child("object-oid"), main_c->obj.oid);

        r = ask(c, korvid_sim::client_getmetadata_xml("18", view_path("")));
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_EQ(r.child("type"), "view");
        EXPECT_EQ(r.child("view-uuid"), agent_proc::kUuid);
        EXPECT_EQ(resolve_rpcs(), asked);
    }
    {
        SCOPED_TRACE("MountVob unmounts one VOB and the record follows");
        ClientReply r = ask(c, korvid_sim::client_mountvob_xml("19", "/beta", "false"));
        EXPECT_EQ(r.root, "MountVob");
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_FALSE(driver_has("/beta"));
        EXPECT_TRUE(driver_has("/alpha"));
        const std::string recorded = korvid_test::read_file(path("stg/.mounted_vobs"));
        EXPECT_EQ(recorded.find("/beta"), std::string::npos) << recorded;
        EXPECT_NE(recorded.find("/alpha"), std::string::npos) << recorded;
        r = ask(c, korvid_sim::client_getmountedvoblist_xml("20"));
        EXPECT_EQ(listed_tags(r), std::vector<std::string>{"/alpha"});
        r = ask(c, korvid_sim::client_getchildren_xml("21", view_path("")));
        // The root's listing follows the mount table: with /beta unmounted it shrinks from two
        // children to one.
        EXPECT_EQ(children_of(r), (Children{{"alpha", "directory"}}));
    }
    {
        SCOPED_TRACE("EndView");
        ClientReply r = ask(c, korvid_sim::client_endview_xml("22"));
        EXPECT_EQ(r.status(), 0) << r.message;
        EXPECT_EQ(a.wait(), 0) << a.err();
        EXPECT_TRUE(sim_.mounts().empty());
    }
}

// SetConfigSpec with force-update killed after the server took the new
// rules, before and after the VOB they bring in was mounted: the next start
// puts the server's rules back, takes the VOB out of the view again, keeps
// the view's number and says what it put back, in its reply and in tna.log.
TEST_F(E2eConfig, KilledBeforeItSucceededTheNextStartPutsItBack)
{
    make_view();
    ASSERT_FALSE(HasFatalFailure());
    korvid_sim::ClientConfigSpecFields f;
    f.element_rules = clientops_test::kElemRules;
    // Leaves /beta out on purpose, so that it is the VOB the later rules bring in and its presence
    // tells the new rules from the old.
    f.load_rules = "load /alpha/src\n";
    {
        Agent a(dir_, {path("stg")}, startview_input(), "agent");
        ASSERT_EQ(first_reply(a).status(), 0) << a.err();
        ClientSim c(agent_proc::kUuid);
        ASSERT_EQ(c.connect(), 0);
        ClientReply r = ask(c, korvid_sim::client_setconfigspec_xml("11", f));
        ASSERT_EQ(r.status(), 0) << r.message << a.err();
        EXPECT_EQ(ask(c, korvid_sim::client_endview_xml("12")).status(), 0);
        ASSERT_EQ(a.wait(), 0) << a.err();
    }
    // Taken after the first agent has exited, so its rules are the ones that succeeded last. Both
    // cases below must come back to them.
    const korvid_sim::SimViewModel before = remote_.model();
    const unsigned gn = stored_gn();
    // A force-update would take the view to the server's number.
    remote_.edit_model([](korvid_sim::SimViewModel &m) { m.server_gn += 40; });
    // If the two numbers were equal, the comparison of the stored number at the end of each case
    // could not show that a force-update had moved it.
    ASSERT_NE(remote_.model().server_gn, gn);
    const std::string record = path("stg/config_spec.put_back");
    const std::string said = "A config spec that did not succeed is put back";

    struct Case {
        const char *point;
        bool mounted; // the new VOB in .mounted_vobs when killed
    };
    // The two points lie on either side of the mount. At the first the server has the new rules
    // but .mounted_vobs lacks /beta; at the second /beta is recorded as well, so the put-back has
    // a mount to undo too.
    const Case cases[] = {{"setconfigspec.sent", false}, {"setconfigspec.mounted", true}};
    // Both cases run on the same storage and server, so the second one relies on the first having
    // been put back completely.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.point);
        {
            Agent a(dir_, {path("stg")}, startview_input(), "killed",
                    {std::string("KORVID_KILL_POINT=") + k.point});
            ASSERT_EQ(first_reply(a).status(), 0) << a.err();
            ClientSim c(agent_proc::kUuid);
            ASSERT_EQ(c.connect(), 0);
            // Despite the variable's name the server does take these rules, as the check after the
            // kill shows. The text /main/9 serves as their marker, in the server's model and later
            // in the reply to StartView.
            korvid_sim::ClientConfigSpecFields refused;
            refused.element_rules = "element * /main/9\n";
            refused.load_rules = "load /alpha/src\nload /beta\n";
            refused.force_update = "true";
            std::string reply;
            // The agent dies while the request is open, so the request itself has to fail.
            EXPECT_NE(c.request(korvid_sim::client_setconfigspec_xml("13", refused), &reply, kWaitMs), 0) << reply;
            // A death by signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
            // An ordinary exit would mean the kill point was not reached.
            ASSERT_EQ(a.wait(), 128 + SIGKILL) << a.err();
        }
        // Establishes that there is something to put back; without it, finding the old rules after
        // the next start would prove nothing.
        ASSERT_NE(remote_.model().elem_rules.find("/main/9"), std::string::npos) << remote_.model().elem_rules;
        EXPECT_EQ(korvid_test::read_file(path("stg/.mounted_vobs")).find("/beta") != std::string::npos, k.mounted);
        // The log keeps its lines from one case to the next, so the check is for one more than
        // this count: if it is 1 here, it must be 2 after the start.
        const int logged = agent_proc::count_of(log_text(), said);

        Agent a(dir_, {path("stg")}, startview_input(), "agent");
        ClientReply started = first_reply(a);
        ASSERT_EQ(started.status(), 0) << started.message << a.err();
        // StartView succeeds and still carries a message, which has to name the rules that were
        // taken back.
        EXPECT_NE(started.message.find(said), std::string::npos) << started.message;
        EXPECT_NE(started.message.find("/main/9"), std::string::npos) << started.message;
        EXPECT_EQ(agent_proc::count_of(log_text(), said), logged + 1) << log_text();
        EXPECT_EQ(remote_.model().elem_rules, before.elem_rules);
        EXPECT_EQ(remote_.model().load_rules, before.load_rules);
        const std::string mounted = korvid_test::read_file(path("stg/.mounted_vobs"));
        EXPECT_EQ(mounted.find("/beta"), std::string::npos) << mounted;
        EXPECT_NE(mounted.find("/alpha"), std::string::npos) << mounted;
        EXPECT_FALSE(driver_has("/beta"));
        struct stat st;
        // The put-back record must be gone once the start has succeeded. lstat would also find a
        // dangling link under that name.
        EXPECT_NE(::lstat(record.c_str(), &st), 0);

        ClientSim c(agent_proc::kUuid);
        ASSERT_EQ(c.connect(), 0);
        ClientReply got = ask(c, korvid_sim::client_getconfigspec_xml("14"));
        ASSERT_EQ(got.status(), 0) << got.message;
        EXPECT_EQ(got.child("element-rules"), before.elem_rules);
        EXPECT_EQ(ask(c, korvid_sim::client_endview_xml("15")).status(), 0);
        // The stored number is read after the agent has exited, so it is the one left in the
        // storage, and the next case can start its own agent there.
        ASSERT_EQ(a.wait(), 0) << a.err();
        EXPECT_EQ(stored_gn(), gn);
    }
}

} // namespace
