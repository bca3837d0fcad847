// tarn_agent as a process (the agent tests' fixture) with the simulated
// server serving the client-operation harness's fixture model, for the
// end-to-end tests: one request over an open client, and a view made by a
// first MkView whose agent is ended again.
#ifndef TESTS_CLIENTOPS_AGENT_MODEL_FIXTURE_H
#define TESTS_CLIENTOPS_AGENT_MODEL_FIXTURE_H

#include "agent_process.h"
#include "clientops_fixture.h"

namespace clientops_test {

class AgentWithModel : public agent_proc::AgentProcess {
protected:
    static constexpr int kWaitMs = 20000;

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
    }

    // One request over an open client; the reply parsed.
    korvid_sim::ClientReply ask(korvid_sim::ClientSim &c, const std::string &xml)
    {
        std::string reply;
        EXPECT_EQ(c.request(xml, &reply, kWaitMs), 0) << xml;
        korvid_sim::ClientReply r = korvid_sim::client_parse_reply(reply);
        EXPECT_TRUE(r.parsed) << reply;
        return r;
    }

    // Makes the view with a first MkView and ends that agent again.
    void make_view()
    {
        agent_proc::Agent made(dir_, {path("stg")}, mkview_input(kServerTag), "made");
        ASSERT_EQ(agent_proc::first_reply(made).status(), 0) << made.err();
        ASSERT_EQ(made.signal(SIGTERM), 0);
        ASSERT_EQ(made.wait(), 0) << made.err();
    }

    korvid_sim::SimViewModel model_;
};

} // namespace clientops_test

#endif
