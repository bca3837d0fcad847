// tarn_agent as a process serving the generated demo view (a few thousand
// objects in the VOBs /vobs/demo, /vobs/tools and /vobs/docs) over the
// client and driver simulators: the agent started on the made view, one
// client request at a time, and a whole-view Update run to its end.
#ifndef TESTS_CLIENTOPS_DEMO_AGENT_FIXTURE_H
#define TESTS_CLIENTOPS_DEMO_AGENT_FIXTURE_H

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_model_fixture.h"
#include "demo_fixture.h"

// The sanitizers' agent runs several times slower: the tests take smaller
// views under them.
#if defined(__SANITIZE_ADDRESS__)
#define KORVID_DEMO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVID_DEMO_SANITIZED 1
#endif
#endif

namespace clientops_test {

const char *const kDemoVobTags[] = {"/vobs/demo", "/vobs/tools", "/vobs/docs"};

class DemoViewAgent : public AgentWithModel {
protected:
    static constexpr int kUpdateWaitMs = 240000;

    // The server serves the demo fixture of this size.
    void use_demo_model(unsigned size)
    {
        model_ = korvid_demo::demo_model(size, &files_);
        model_.view_uuid = agent_proc::kUuid;
        remote_.set_model(model_);
    }
    void TearDown() override
    {
        client_.reset();
        agent_.reset();
        AgentWithModel::TearDown();
    }

    // A VOB path ("/vobs/demo/src") as the user's tools see it in the view.
    std::string in_view(const std::string &vob_path) const
    {
        return path("view") + "/" + kServerTag + vob_path;
    }
    korvid_sim::ClientReply request(const std::string &xml) { return ask(*client_, xml); }

    // The view made (its agent ended again), with the view root the driver
    // shows and the driver's path resolution on.
    void make_demo_view()
    {
        make_view();
        ASSERT_FALSE(HasFatalFailure());
        std::error_code ec;
        std::filesystem::create_directories(in_view(""), ec);
        ASSERT_FALSE(ec) << in_view("");
        sim_.set_xstat_resolve(true);
    }

    // SetConfigSpec with the model's element rules and one load rule per
    // demo VOB, answered 0 (the VOBs are mounted by it).
    void set_demo_rules()
    {
        korvid_sim::ClientConfigSpecFields f;
        f.element_rules = model_.elem_rules;
        for (const char *t : kDemoVobTags)
            f.load_rules += std::string("load ") + t + "\n";
        korvid_sim::ClientReply r = request(korvid_sim::client_setconfigspec_xml("20", f));
        ASSERT_EQ(r.status(), 0) << r.message << agent_->err();
    }

    // A new agent (tag names its output) started on the made view, and a
    // client connected to it.
    void start_agent(const std::string &tag)
    {
        client_.reset();
        agent_ = std::make_unique<agent_proc::Agent>(dir_, std::vector<std::string>{path("stg")},
                                                     startview_input(), tag);
        korvid_sim::ClientReply started = agent_proc::first_reply(*agent_, 60);
        ASSERT_EQ(started.status(), 0) << started.message << agent_->err();
        client_ = std::make_unique<korvid_sim::ClientSim>(agent_proc::kUuid);
        ASSERT_TRUE(agent_proc::connect_client(*agent_, *client_, agent_proc::kUuid, kWaitMs));
    }

    // Waits (bounded) until no update runs; false when one still runs or
    // the agent does not answer.
    bool update_over()
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUpdateWaitMs);
        while (std::chrono::steady_clock::now() < until) {
            korvid_sim::ClientReply r = request(korvid_sim::client_isupdateinprogress_xml("31"));
            if (r.status() != 0 || r.child("is-update-in-progress") != "true")
                return r.status() == 0 && r.child("is-update-in-progress") == "false";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The update log an Update's reply names.
    static std::string log_of(const korvid_sim::ClientReply &r)
    {
        return korvid_test::read_file(r.child("log-file").empty() ? r.attr("log-file") : r.child("log-file"));
    }

    // An Update with these flags (the attributes of "update-flags"), waited
    // for, whose log says it succeeded.
    void update_to_end(const std::string &flags)
    {
        korvid_sim::ClientReply r = request(korvid_sim::client_update_xml("32", flags));
        ASSERT_EQ(r.status(), 0) << r.message << agent_->err();
        ASSERT_TRUE(update_over()) << agent_->err();
        const std::string log = log_of(r);
        EXPECT_EQ(log_value(log, "Status:"), "Succeeded") << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }

    std::vector<korvid_demo::DemoFile> files_;
    std::unique_ptr<agent_proc::Agent> agent_;
    std::unique_ptr<korvid_sim::ClientSim> client_;
};

} // namespace clientops_test

#endif
