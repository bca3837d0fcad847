// The scenario runner of the client simulator: a client tool's whole run as
// a list of steps (start an agent with its first request, operations over
// the pipes, server actions, walker listings and reads, local edits of view
// files, a bounded wait for the end of an update), run in order and printed
// one transcript line per step. An unexpected status ends the run.
#ifndef KORVID_SIM_SCENARIO_H
#define KORVID_SIM_SCENARIO_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/client_sim.h"

namespace korvid_sim {

// What a step that is not a pipe request gives back: its status, the facts
// for its transcript line, and the reply or text to show when the status
// is not the one expected.
struct ScenarioResult {
    int status = 0;
    std::string facts;
    std::string reply;
};

// A client's connection to the running agent.
class ScenarioConnection {
public:
    virtual ~ScenarioConnection() = default;
    // One framed request and its reply; 0 or an errno value.
    virtual int request(const std::string &body, std::string *reply, int timeout_ms) = 0;
};

// Opens a connection to the agent that is running now; 0 or an errno value.
using ScenarioConnect = std::function<int(std::unique_ptr<ScenarioConnection> *)>;

// The agent's pipes for the view, through ClientSim (announce, then both
// pipes within timeout_ms).
ScenarioConnect scenario_pipe_connect(const std::string &view_uuid, int timeout_ms = 10000);

enum class ScenarioKind { start, operation, action, walk, edit, release_copy, wait_update };

struct ScenarioStep {
    ScenarioKind kind = ScenarioKind::operation;
    std::string label;   // the transcript's operation column
    std::string request; // operation: the request document
    // start: launches an agent with its first request and gives the reply
    // document it printed; 0 or an errno value.
    std::function<int(std::string *reply)> start;
    // action, walk: the server action or the walker call.
    std::function<ScenarioResult()> call;
    // start, operation: the facts of a reply (none: its status message).
    std::function<std::string(const ClientReply &)> facts;
    std::string path; // edit, release_copy: the view file
    std::string text; // edit: the bytes appended
    bool keep = false; // release_copy: kept aside rather than removed
    int expect = 0;   // the status the step must answer
};

ScenarioStep scenario_start(const std::string &label, std::function<int(std::string *reply)> start,
                            std::function<std::string(const ClientReply &)> facts = nullptr, int expect = 0);
ScenarioStep scenario_op(const std::string &label, const std::string &request,
                         std::function<std::string(const ClientReply &)> facts = nullptr, int expect = 0);
ScenarioStep scenario_action(const std::string &label, std::function<ScenarioResult()> call, int expect = 0);
ScenarioStep scenario_walk(const std::string &label, std::function<ScenarioResult()> call, int expect = 0);
ScenarioStep scenario_edit(const std::string &path, const std::string &text);
// The client tool's handling of a checked-out copy after Uncheckout
// (client_release_copy): kept as "<path>.keep" or removed.
ScenarioStep scenario_release_copy(const std::string &path, bool keep);
ScenarioStep scenario_wait_update();

struct ScenarioOptions {
    ScenarioConnect connect;      // required for operations and waits
    int reply_timeout_ms = 30000; // per request
    int wait_timeout_ms = 60000;  // the whole wait for an update's end
    int poll_ms = 50;             // between IsUpdateInProgress requests
    FILE *out = stdout;           // null: transcript kept only
};

// The status column of a step that failed before any reply: a connection,
// a callback or a file that gave an errno value, or a wait that ran out.
constexpr int kScenarioLocalFailure = -1;

// Runs the steps in order, printing "[%2d] %-20s %5d  %s" (step, operation,
// status, facts) per step and a closing summary line; the text printed is
// also appended to *transcript when given. 0 when every step answered its
// expected status; 1 at the first that did not, after printing its reply.
// A start step drops the connection to the previous agent; the next
// operation connects to the new one.
int scenario_run(const std::vector<ScenarioStep> &steps, const ScenarioOptions &options,
                 std::string *transcript = nullptr);

} // namespace korvid_sim

#endif
