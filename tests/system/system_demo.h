// The demo: a client tool's whole run against tarn_agent, from an empty
// storage directory to an ended view, with the driver simulator and the
// simulated server in process and the agent as a child process. Each of the
// run's steps is a scenario step with one transcript line; a system test
// runs the same steps (and adds its own) and looks at the simulators'
// records afterwards.
#ifndef KORVID_SYSTEM_DEMO_H
#define KORVID_SYSTEM_DEMO_H

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "demo_fixture.h"
#include "sim/lyra_sim.h"
#include "sim/remote_sim.h"
#include "sim/scenario.h"
#include "sim/view_walker.h"

namespace korvid_system {

struct DemoOptions {
    std::string work_dir;         // everything the run makes goes below it
    std::string bin_dir;          // where tarn_agent is; its parent is the product home
    bool set_environment = false; // point HOME, the registry and the pipes into work_dir
    unsigned size = 120;          // elements of the demo fixture
    int wait_ms = 60000;          // every bounded wait (an agent's reply, its exit, an update's end)
    FILE *out = stdout;           // the transcript (null: kept only)
};

class SystemDemo {
public:
    static constexpr const char *kViewUuid = "0badc0de.7e57da7a.5566.77:88:99:aa:bb:cc";
    static constexpr const char *kServerTag = "demo";
    static constexpr const char *kUser = "demo";
    static constexpr const char *kPassword = "demo-secret";

    explicit SystemDemo(const DemoOptions &options);
    ~SystemDemo(); // a running agent is killed, the simulators stop
    SystemDemo(const SystemDemo &) = delete;
    SystemDemo &operator=(const SystemDemo &) = delete;

    // The demo's twelve steps, in order.
    std::vector<korvid_sim::ScenarioStep> steps();
    // Runs steps with this demo's connection and bounds: 0 when every step
    // answered its expected status, else 1 (the transcript names the step).
    int run(const std::vector<korvid_sim::ScenarioStep> &steps, std::string *transcript = nullptr);

    // The steps one by one, for runs of other shapes.
    korvid_sim::ScenarioStep simulators_step();    // starts the driver simulator and the server
    korvid_sim::ScenarioStep mkview_step();        // a new agent, MkView first
    korvid_sim::ScenarioStep endview_step();       // EndView; the agent exits 0 and unregisters
    korvid_sim::ScenarioStep startview_step();     // a new agent, StartView (online) first
    korvid_sim::ScenarioStep setconfigspec_step(); // nested rules refused, then two rules
    korvid_sim::ScenarioStep update_step();        // Update and the wait for its end
    korvid_sim::ScenarioStep browse_step();        // GetChildren, walker list and reads, GetMetadata
    korvid_sim::ScenarioStep checkout_step();
    korvid_sim::ScenarioStep edit_step();
    korvid_sim::ScenarioStep checkin_step();
    // The server cancels the checkout of checkout_file(), Uncheckout tells
    // the agent, and the tool keeps the user's copy as "<file>.keep" or
    // removes it; the view then reads the version it selects again.
    korvid_sim::ScenarioStep uncheckout_step(bool keep_copy);
    korvid_sim::ScenarioStep hijack_step();
    // A check of the view after a restart: the hijack listed and the
    // checked-in version named.
    korvid_sim::ScenarioStep kept_step();

    // One request over the pipes of the agent running now; 0 or an errno.
    int ask(const std::string &xml, korvid_sim::ClientReply *reply, std::string *raw = nullptr);

    // The view path of a VOB path ("/vobs/demo/src" -> <view root>/vobs/demo/src).
    std::string view_path(const std::string &vob_path) const;
    std::string view_root() const;
    std::string storage() const { return work_ + "/storage"; }
    std::string cache_dir() const { return work_ + "/cache"; }
    korvid_sim::ViewWalkOptions walk_options() const;

    korvid_sim::LyraSim &lyra() { return lyra_; }
    korvid_sim::RemoteSim &remote() { return remote_; }
    const korvid_sim::SimViewModel &model() const { return model_; }
    const std::vector<korvid_demo::DemoFile> &files() const { return files_; }
    const korvid_sim::SimVob &vob_of(const std::string &vob_path) const;

    // The files the steps use: read (two), checked out and in, hijacked.
    const korvid_demo::DemoFile &read_file(int i) const { return files_[i == 0 ? 0 : 1]; }
    const korvid_demo::DemoFile &checkout_file() const { return files_[1]; }
    const korvid_demo::DemoFile &hijack_file() const { return files_[2]; }
    static const char *edit_text() { return "a line added in the view\n"; }
    std::string checked_in_oid() const { return checked_in_; }
    std::string checked_in_bytes() const { return checked_in_bytes_; }
    std::string update_log() const { return update_log_; }

    // The exit status of the last agent that ended (-1: none yet, 128+N:
    // killed by signal N), its standard error, whether one runs now.
    int agent_exit_status() const { return agent_status_; }
    std::string agent_err() const;
    bool agent_running() const { return pid_ > 0; }

private:
    struct Shared;
    korvid_sim::ScenarioResult start_agent(const std::string &first, std::string *reply);
    int wait_agent(int ms);
    void kill_agent();
    korvid_sim::ScenarioResult request_step(const std::string &xml, std::string *facts_out = nullptr);

    DemoOptions opt_;
    std::string work_;
    korvid_sim::LyraSim lyra_;
    korvid_sim::RemoteSim remote_;
    korvid_sim::SimViewModel model_;
    std::vector<korvid_demo::DemoFile> files_;
    std::shared_ptr<Shared> shared_;
    pid_t pid_ = -1;
    int agent_status_ = -1;
    int agents_ = 0;
    int tx_ = 0;
    bool sims_started_ = false;
    std::string checked_in_, checked_in_bytes_, update_log_;
};

} // namespace korvid_system

#endif
