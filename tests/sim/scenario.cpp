/*
 * Runs a scripted list of steps against an agent and writes a transcript of them, ending at the
 * first status that differs from the expected one. The builder functions fill in step records, and
 * the runner dispatches each record by kind and turns it into a status, facts and a reply text.
 * Operations and update waits share one connection, opened when first needed. A start step or a
 * failed exchange drops it, so the next request opens a new one. Failures without a usable reply
 * become kScenarioLocalFailure and are compared with the expected status like the others.
 */
#include "sim/scenario.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace korvid_sim {

namespace {

class PipeConnection : public ScenarioConnection {
public:
    explicit PipeConnection(const std::string &view_uuid) : client_(view_uuid) {}
    int open(int timeout_ms) { return client_.connect(timeout_ms); }
    int request(const std::string &body, std::string *reply, int timeout_ms) override
    {
        return client_.request(body, reply, timeout_ms);
    }

private:
    ClientSim client_;
};

std::string local_error(const char *what, int rc)
{
    return std::string(what) + ": " + std::strerror(rc);
}

// Lives for one scenario_run call: it holds the options by reference, and its connection is
// released when the run returns.
class Runner {
public:
    Runner(const ScenarioOptions &options, std::string *transcript) : opt_(options), transcript_(transcript) {}

    int run(const std::vector<ScenarioStep> &steps)
    {
        for (size_t i = 0; i < steps.size(); ++i) {
            const ScenarioStep &s = steps[i];
            int n = static_cast<int>(i) + 1;
            ScenarioResult r = step(s, n);
            // Written before the status check, so the transcript also has the line of the step
            // that ended the run.
            line(n, s.label, r.status, r.facts);
            // Local failures go through the same comparison: a step built with expect -1 passes
            // when, say, its connect fails.
            if (r.status != s.expect) {
                emit("reply: " + r.reply + "\n");
                char b[64];
                std::snprintf(b, sizeof b, "status %d, expected %d", r.status, s.expect);
                emit("scenario failed at step " + std::to_string(n) + " (" + s.label + "): " + b + "\n");
                return 1;
            }
        }
        emit("scenario passed: " + std::to_string(steps.size()) + " steps\n");
        return 0;
    }

private:
    // The transcript and the stream are independent, and either may be null. Flushing after each
    // text lets a watcher see the finished steps while a long wait is still running.
    void emit(const std::string &text)
    {
        if (transcript_)
            *transcript_ += text;
        if (opt_.out) {
            std::fputs(text.c_str(), opt_.out);
            std::fflush(opt_.out);
        }
    }

    void line(int n, const std::string &label, int status, const std::string &facts)
    {
        char b[64];
        std::snprintf(b, sizeof b, "[%2d] %-20s %5d  ", n, label.c_str(), status);
        emit(b + facts + "\n");
    }

    static ScenarioResult from_reply(const std::string &reply, const ScenarioStep &s)
    {
        ScenarioResult r;
        r.reply = reply;
        ClientReply parsed = client_parse_reply(reply);
        if (!parsed.parsed) {
            r.status = kScenarioLocalFailure;
            r.facts = "reply is not a document";
            return r;
        }
        r.status = parsed.status();
        // The facts callback sees refused replies too, since a reply with any status gets here
        // once it parses; without a callback the status message is the fact.
        r.facts = s.facts ? s.facts(parsed) : parsed.message;
        return r;
    }

    static ScenarioResult failure(const std::string &facts, const std::string &reply = std::string())
    {
        ScenarioResult r;
        r.status = kScenarioLocalFailure;
        r.facts = facts;
        r.reply = reply;
        return r;
    }

    // A request to the running agent, connecting first when needed.
    int request(const std::string &body, std::string *reply, std::string *what)
    {
        if (!conn_) {
            if (!opt_.connect) {
                *what = "no connection to the agent";
                return ENOTCONN;
            }
            int rc = opt_.connect(&conn_);
            // A connect callback that returns 0 without giving a connection counts as ENOTCONN, so
            // conn_ is not null past this block.
            if (rc == 0 && !conn_)
                rc = ENOTCONN;
            if (rc != 0) {
                conn_.reset();
                *what = local_error("connect", rc);
                return rc;
            }
        }
        int rc = conn_->request(body, reply, opt_.reply_timeout_ms);
        if (rc != 0) {
            // The pipes are out of step after a failed exchange.
            conn_.reset();
            *what = local_error("request", rc);
        }
        return rc;
    }

    ScenarioResult step(const ScenarioStep &s, int n)
    {
        switch (s.kind) {
        case ScenarioKind::start: {
            // Dropped before the callback runs, so the previous agent can see its client leave and
            // finish before a new one is launched. A callback that waits for the old agent would
            // otherwise wait on pipes held here.
            conn_.reset();
            if (!s.start)
                return failure("no start callback");
            std::string reply;
            int rc = s.start(&reply);
            if (rc != 0)
                return failure(local_error("start", rc), reply);
            return from_reply(reply, s);
        }
        case ScenarioKind::operation: {
            std::string reply, what;
            if (request(s.request, &reply, &what) != 0)
                return failure(what);
            return from_reply(reply, s);
        }
        // Callback results are taken as they are, so their status may be from another scale, such
        // as 500 from a server.
        case ScenarioKind::action:
        case ScenarioKind::walk:
            if (!s.call)
                return failure("no callback");
            return s.call();
        case ScenarioKind::edit:
            return edit(s);
        case ScenarioKind::release_copy:
            return release_copy(s);
        case ScenarioKind::wait_update:
            return wait_update(n);
        }
        return failure("unknown step");
    }

    static ScenarioResult edit(const ScenarioStep &s)
    {
        FILE *f = std::fopen(s.path.c_str(), "ab");
        if (!f)
            return failure(local_error(s.path.c_str(), errno));
        // fwrite need not set errno, so an old value is cleared first and a short write with errno
        // still 0 is reported as EIO.
        errno = 0;
        size_t put = std::fwrite(s.text.data(), 1, s.text.size(), f);
        int rc = put == s.text.size() ? 0 : (errno ? errno : EIO);
        // Buffered bytes may reach the file only at fclose, so its result counts as well. It is
        // called even after a short write, whose error is then kept as the first one.
        if (std::fclose(f) != 0 && rc == 0)
            rc = errno ? errno : EIO;
        if (rc != 0)
            return failure(local_error(s.path.c_str(), rc));
        ScenarioResult r;
        r.facts = "+" + std::to_string(s.text.size()) + " bytes " + s.path;
        return r;
    }

    static ScenarioResult release_copy(const ScenarioStep &s)
    {
        std::string kept;
        int rc = client_release_copy(s.path, s.keep, &kept);
        if (rc != 0)
            return failure(local_error(s.path.c_str(), rc));
        ScenarioResult r;
        // An empty kept name covers two outcomes: with keep set there was nothing to put aside;
        // without it the path is reported as removed, even when no file was there.
        if (!kept.empty())
            r.facts = "kept " + s.path + " as " + kept;
        else
            r.facts = (s.keep ? "no copy at " : "removed ") + s.path;
        return r;
    }

    ScenarioResult wait_update(int n)
    {
        using Clock = std::chrono::steady_clock;
        // One deadline covers the whole wait, on a clock that does not jump with wall time; each
        // request has its own reply timeout besides.
        auto end = Clock::now() + std::chrono::milliseconds(opt_.wait_timeout_ms);
        std::string body = client_isupdateinprogress_xml(std::to_string(n)), reply, what;
        for (;;) {
            if (request(body, &reply, &what) != 0)
                return failure(what);
            ClientReply r = client_parse_reply(reply);
            if (!r.parsed)
                return failure("reply is not a document", reply);
            if (r.status() != 0) {
                ScenarioResult res;
                res.status = r.status();
                res.facts = r.message;
                res.reply = reply;
                return res;
            }
            std::string answer = r.child("is-update-in-progress");
            if (answer == "false") {
                ScenarioResult res;
                res.facts = "update over";
                res.reply = reply;
                return res;
            }
            if (answer != "true")
                return failure("IsUpdateInProgress answered \"" + answer + "\"", reply);
            // Checked after an answer, so at least one request is sent even with a wait of 0 ms,
            // and an update found to be over passes although the deadline has gone by.
            if (Clock::now() >= end)
                return failure("update still running after " + std::to_string(opt_.wait_timeout_ms) + " ms",
                               reply);
            std::this_thread::sleep_for(std::chrono::milliseconds(opt_.poll_ms));
        }
    }

    const ScenarioOptions &opt_;
    std::string *transcript_;
    std::unique_ptr<ScenarioConnection> conn_;
};

} // namespace

ScenarioConnect scenario_pipe_connect(const std::string &view_uuid, int timeout_ms)
{
    // Both values are captured by copy, because the runner may call this again after a start step
    // or a failed exchange. *out is set only when the pipes are open.
    return [view_uuid, timeout_ms](std::unique_ptr<ScenarioConnection> *out) {
        std::unique_ptr<PipeConnection> c(new PipeConnection(view_uuid));
        int rc = c->open(timeout_ms);
        if (rc == 0)
            *out = std::move(c);
        return rc;
    };
}

ScenarioStep scenario_start(const std::string &label, std::function<int(std::string *reply)> start,
                            std::function<std::string(const ClientReply &)> facts, int expect)
{
    ScenarioStep s;
    s.kind = ScenarioKind::start;
    s.label = label;
    s.start = std::move(start);
    s.facts = std::move(facts);
    s.expect = expect;
    return s;
}

ScenarioStep scenario_op(const std::string &label, const std::string &request,
                         std::function<std::string(const ClientReply &)> facts, int expect)
{
    ScenarioStep s;
    s.kind = ScenarioKind::operation;
    s.label = label;
    s.request = request;
    s.facts = std::move(facts);
    s.expect = expect;
    return s;
}

ScenarioStep scenario_action(const std::string &label, std::function<ScenarioResult()> call, int expect)
{
    ScenarioStep s;
    s.kind = ScenarioKind::action;
    s.label = label;
    s.call = std::move(call);
    s.expect = expect;
    return s;
}

ScenarioStep scenario_walk(const std::string &label, std::function<ScenarioResult()> call, int expect)
{
    ScenarioStep s = scenario_action(label, std::move(call), expect);
    s.kind = ScenarioKind::walk;
    return s;
}

// The label is fixed and expect stays 0, so an append that fails ends the run.
ScenarioStep scenario_edit(const std::string &path, const std::string &text)
{
    ScenarioStep s;
    s.kind = ScenarioKind::edit;
    s.label = "edit";
    s.path = path;
    s.text = text;
    return s;
}

ScenarioStep scenario_release_copy(const std::string &path, bool keep)
{
    ScenarioStep s;
    s.kind = ScenarioKind::release_copy;
    s.label = keep ? "keep copy" : "remove copy";
    s.path = path;
    s.keep = keep;
    return s;
}

ScenarioStep scenario_wait_update()
{
    ScenarioStep s;
    s.kind = ScenarioKind::wait_update;
    s.label = "wait update";
    return s;
}

int scenario_run(const std::vector<ScenarioStep> &steps, const ScenarioOptions &options, std::string *transcript)
{
    Runner r(options, transcript);
    return r.run(steps);
}

} // namespace korvid_sim
