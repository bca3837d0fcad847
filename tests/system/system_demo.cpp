// The demo's environment and steps (see system_demo.h).
#include "system_demo.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <functional>
#include <set>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "nt/ntregy.h"
#include "sim/client_sim.h"

// POSIX leaves this declaration to the program. start_agent() passes the array to the spawned
// agent, so variables set by simulators_step() with setenv reach the child.
extern char **environ;

namespace korvid_system {

using korvid_sim::ClientReply;
using korvid_sim::kScenarioLocalFailure;
using korvid_sim::ScenarioConnection;
using korvid_sim::ScenarioResult;
using korvid_sim::ScenarioStep;

namespace {

using Clock = std::chrono::steady_clock;

// Reads the whole file as raw bytes. A missing or unreadable file gives an empty string, the same
// as an empty file, so pollers can call this before the file exists; callers that must tell the
// two apart have to check separately, as checkout_step() does with stat.
std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates one level only, so callers list parents before children. A name that already exists
// counts as success, which lets a work directory be used again.
bool make_dir(const std::string &path) { return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

std::string lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char above 127 could become.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Builds the result for a check that failed on the demo's own side, such as a system call, a
// timeout or a wrong byte. The status is the local failure code, which keeps it apart from a
// status the agent answered; refused() carries the latter.
ScenarioResult failed(const std::string &facts, const std::string &reply = std::string())
{
    ScenarioResult r;
    r.status = kScenarioLocalFailure;
    r.facts = facts;
    r.reply = reply;
    return r;
}

// Leaves the status at its default, which the steps read as success when they compare it with 0.
ScenarioResult passed(const std::string &facts, const std::string &reply = std::string())
{
    ScenarioResult r;
    r.facts = facts;
    r.reply = reply;
    return r;
}

// The reply's own status, with its message as the facts.
ScenarioResult refused(const ClientReply &r, const std::string &raw)
{
    // Used when the exchange itself worked but the agent answered a nonzero status. That status is
    // passed on unchanged, so the transcript shows the agent's own number and not the local
    // failure code.
    ScenarioResult out;
    out.status = r.status();
    out.facts = r.root + ": " + r.message;
    out.reply = raw;
    return out;
}

// The texts of every element of that name in the tree.
void collect(const korvid_sim::ClientXmlNode &n, const char *name, std::vector<std::string> *out)
{
    // Walks depth first and adds a node before its descendants, so the output is in document
    // order. The node passed in is not tested itself, and the output vector is appended to, not
    // cleared.
    for (const auto &c : n.children) {
        if (c.name == name)
            out->push_back(c.text);
        collect(c, name, out);
    }
}

// Sorted so that the printed facts do not depend on the order in which the agent lists the
// entries.
std::vector<std::string> child_names(const ClientReply &r)
{
    std::vector<std::string> out;
    collect(r.tree, "child", &out);
    std::sort(out.begin(), out.end());
    return out;
}

// The separator goes before an item once there is some output, so there is none at either end:
// {"a", "b"} gives "a b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string> &v, const char *sep = " ")
{
    std::string out;
    for (const auto &s : v)
        out += (out.empty() ? "" : sep) + s;
    return out;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    // The size test must come first: without it the subtraction would wrap around for a tail
    // longer than the string, and compare would throw.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

// The pipes of the running agent, shared by the scenario runner and the
// steps that make several requests.
struct SystemDemo::Shared {
    std::string uuid;
    int timeout_ms = 10000;
    // Null means no pipes are open, and the next request connects. It is dropped after a failed
    // request, when the agent is reaped, before a new agent is started and on destruction, so a
    // connection to a finished agent is never used for the next one.
    std::unique_ptr<ScenarioConnection> conn;

    // Connects on first use and then keeps the pipes for later requests. The parameter timeout_ms
    // hides the member of the same name: the member, reached through this->, limits the
    // connecting, and the parameter limits the exchange. Returns 0 or an error number, and callers
    // print that with strerror.
    int request(const std::string &body, std::string *reply, int timeout_ms)
    {
        if (!conn) {
            int rc = korvid_sim::scenario_pipe_connect(uuid, this->timeout_ms)(&conn);
            // A connector that reports success but hands over nothing is turned into an error
            // here, since the request below dereferences the pointer.
            if (rc == 0 && !conn)
                rc = ENOTCONN;
            if (rc != 0) {
                conn.reset();
                return rc;
            }
        }
        int rc = conn->request(body, reply, timeout_ms);
        if (rc != 0)
            conn.reset(); // the pipes are out of step after a failed exchange
        return rc;
    }
};

namespace {

// What the runner holds: the shared pipes under another name.
class SharedConnection : public ScenarioConnection {
public:
    using Request = std::function<int(const std::string &, std::string *, int)>;
    // Forwards each request to the callable it was given. The runner may own and destroy this
    // object freely: that releases one reference to the shared state, while the pipes stay open
    // for the steps that call ask() directly.
    explicit SharedConnection(Request f) : f_(std::move(f)) {}
    int request(const std::string &body, std::string *reply, int timeout_ms) override
    {
        return f_(body, reply, timeout_ms);
    }

private:
    Request f_;
};

} // namespace

// The connect timeout is the demo's wait capped at 20 seconds: a wait of 60000 ms gives 20000, a
// wait of 5000 stays 5000. The view's uuid is set after demo_model(), because that assignment
// replaces the whole model.
SystemDemo::SystemDemo(const DemoOptions &options)
    : opt_(options), work_(options.work_dir), shared_(std::make_shared<Shared>())
{
    shared_->uuid = kViewUuid;
    shared_->timeout_ms = std::min(opt_.wait_ms, 20000);
    model_ = korvid_demo::demo_model(opt_.size, &files_);
    model_.view_uuid = kViewUuid;
}

// Shuts down in order: first the pipes, then the agent process, and the simulators last, so that
// the agent is not left running against servers that have gone. The simulators are stopped here
// only if both were started.
SystemDemo::~SystemDemo()
{
    shared_->conn.reset();
    kill_agent();
    if (sims_started_) {
        remote_.stop();
        lyra_.stop();
    }
}

// Finds the VOB whose tag is the path itself or a leading directory of it. The slash is part of
// the comparison, so the tag /vobs/demo matches /vobs/demo/src, where the first 11 characters are
// "/vobs/demo/", but not /vobs/demo2/x. A path under no tag gets the first VOB, so the model must
// hold at least one. The reference points into model_ and is valid as long as its vector is
// unchanged.
const korvid_sim::SimVob &SystemDemo::vob_of(const std::string &vob_path) const
{
    for (const auto &v : model_.vobs)
        if (vob_path == v.tag || vob_path.compare(0, v.tag.size() + 1, v.tag + "/") == 0)
            return v;
    return model_.vobs.front();
}

std::string SystemDemo::view_root() const { return work_ + "/view/" + kServerTag; }

// Plain concatenation: the VOB path must start with a slash, and an empty path gives the view
// root, which browse_step() uses to list the top.
std::string SystemDemo::view_path(const std::string &vob_path) const { return view_root() + vob_path; }

korvid_sim::ViewWalkOptions SystemDemo::walk_options() const
{
    korvid_sim::ViewWalkOptions o;
    o.view_root = view_root();
    o.cleartext_dir = cache_dir();
    o.timeout_ms = std::min(opt_.wait_ms, 20000);
    return o;
}

std::string SystemDemo::agent_err() const
{
    // The files are numbered by start, so this reads the error output of the latest agent. Before
    // the first start there is no file to read.
    return agents_ == 0 ? std::string() : read_all(work_ + "/agent" + std::to_string(agents_) + ".err");
}

// Sends one request over the shared pipes and parses the answer. Returning 0 means only that a
// well-formed reply came back: the caller must still check reply->status(). On a transport error
// *reply is left as it was, while *raw is set in either case; a reply that does not parse gives
// EPROTO.
int SystemDemo::ask(const std::string &xml, ClientReply *reply, std::string *raw)
{
    std::string body;
    int rc = shared_->request(xml, &body, opt_.wait_ms);
    if (raw)
        *raw = body;
    if (rc != 0)
        return rc;
    *reply = korvid_sim::client_parse_reply(body);
    return reply->parsed ? 0 : EPROTO;
}

int SystemDemo::run(const std::vector<ScenarioStep> &steps, std::string *transcript)
{
    korvid_sim::ScenarioOptions o;
    std::shared_ptr<Shared> shared = shared_;
    // Hands the runner a wrapper and reports success without connecting. The real pipes open at
    // the first request, so a failure to connect shows up as that request's error. The lambda
    // holds its own reference to the shared state, so it does not depend on this object's member.
    o.connect = [shared](std::unique_ptr<ScenarioConnection> *out) {
        out->reset(new SharedConnection([shared](const std::string &b, std::string *r, int ms) {
            return shared->request(b, r, ms);
        }));
        return 0;
    };
    o.reply_timeout_ms = opt_.wait_ms;
    o.wait_timeout_ms = opt_.wait_ms;
    o.out = opt_.out;
    return korvid_sim::scenario_run(steps, o, transcript);
}

// ---- the agent as a child process --------------------------------------

ScenarioResult SystemDemo::start_agent(const std::string &first, std::string *reply)
{
    // Pipes left from an earlier agent are useless for the new one, so they go before anything
    // else happens.
    shared_->conn.reset();
    if (pid_ > 0)
        return failed("an agent is still running");
    // Counted before the spawn, so each attempt gets its own pair of output files (agent1.out,
    // agent1.err, then agent2 and so on) and agent_err() finds the right one even if the start
    // fails.
    ++agents_;
    const std::string tag = work_ + "/agent" + std::to_string(agents_);
    const std::string out_path = tag + ".out", err_path = tag + ".err";
    const std::string prog = opt_.bin_dir + "/tarn_agent";
    const std::string stg = storage();
    char *argv[] = {const_cast<char *>(prog.c_str()), const_cast<char *>(stg.c_str()), nullptr};
    int in[2];
    // Close-on-exec keeps the child from inheriting the write end. If it held that end itself, it
    // would never see end of file on its standard input. The copy made on descriptor 0 by dup2
    // does not carry the flag and survives the exec.
    if (pipe2(in, O_CLOEXEC) != 0)
        return failed(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = korvid_sim::client_spawn(&pid_, prog.c_str(), argv, environ, &fa);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has no use for the read end. From here on in[1] is the one descriptor left to
    // close on each path.
    close(in[0]);
    if (rc != 0) {
        pid_ = -1;
        close(in[1]);
        return failed(prog + ": " + std::strerror(rc));
    }
    const std::string input = korvid_sim::client_first_input(first);
    bool written = write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    // Closing the pipe marks the end of the first input for the agent; later requests go over the
    // shared pipes instead.
    close(in[1]);
    if (!written)
        return failed("the first request was not written");
    // The agent's standard output is a file, so there is nothing to block on: the loop rereads it
    // every 20 ms until a complete first reply can be parsed, the agent exits or the deadline
    // passes. On the last two the agent's error output is returned as the reply text, to show the
    // cause.
    auto end = Clock::now() + std::chrono::milliseconds(opt_.wait_ms);
    for (;;) {
        if (korvid_sim::client_parse_stdout(read_all(out_path), reply) == 0) {
            ScenarioResult r;
            ClientReply parsed = korvid_sim::client_parse_reply(*reply);
            // A refusal is returned with the agent's own status and the process is left running;
            // the caller has to compare the status with 0.
            r.status = parsed.parsed ? parsed.status() : kScenarioLocalFailure;
            r.facts = parsed.message;
            r.reply = *reply;
            return r;
        }
        // With 0 ms this polls once without sleeping. The value -1 means the agent has not exited
        // yet; an exit status means that no reply will follow.
        if (wait_agent(0) != -1)
            return failed("tarn_agent exited " + std::to_string(agent_status_) + " without a reply",
                          read_all(err_path));
        if (Clock::now() >= end)
            return failed("no first reply within " + std::to_string(opt_.wait_ms) + " ms", read_all(err_path));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Waits up to ms for the agent to exit and reaps it. Returns the exit code, or 128 plus the signal
// number (137 after SIGKILL, which is 9), or -1 if the agent is still running at the deadline. A
// failed waitpid also gives -1; pid_ tells the two apart, since it stays positive only while the
// process has not been reaped. With no agent running, the last recorded status comes back at once.
int SystemDemo::wait_agent(int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (pid_ > 0) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        // An interrupted waitpid is simply tried again. Any other error means there is no child
        // left to wait for, so the pid is forgotten as after a normal exit.
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            pid_ = -1;
            agent_status_ = r < 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // The process at the other end has gone, so the next request has to connect anew.
            shared_->conn.reset();
            return agent_status_;
        }
        if (Clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return agent_status_;
}

void SystemDemo::kill_agent()
{
    // This guard matters: kill() with -1 would signal every process the user may signal, and with
    // 0 the caller's whole process group. pid_ is -1 after a failed spawn or a reaped exit.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    // SIGKILL alone leaves a zombie; waiting reaps it and resets pid_, so that start_agent()
    // accepts a new agent.
    wait_agent(opt_.wait_ms);
}

// ---- the steps ---------------------------------------------------------

ScenarioResult SystemDemo::request_step(const std::string &xml, std::string *facts_out)
{
    ClientReply r;
    std::string raw;
    int rc = ask(xml, &r, &raw);
    if (rc != 0)
        return failed(std::string("request: ") + std::strerror(rc), raw);
    ScenarioResult out;
    // The agent's status is passed on as it is, so a refusal is not a local failure. Steps built
    // on this return early when the status is not 0, and go on to check the effects otherwise.
    // facts_out is written only when a parsed reply arrived.
    out.status = r.status();
    out.facts = r.message;
    out.reply = raw;
    if (facts_out)
        *facts_out = r.message;
    return out;
}

// Prepares what the later steps rely on: the directories, the environment, the recorded product
// home and both running simulators. Like the other steps here it captures this, so the SystemDemo
// must outlive the steps it hands out.
ScenarioStep SystemDemo::simulators_step()
{
    return korvid_sim::scenario_action("simulators", [this]() {
        // The view root the driver presents under its view-tag directory,
        // where the user's checked-out and hijacked files live.
        for (const std::string &d : {work_, work_ + "/view", view_root(), cache_dir()})
            if (!make_dir(d))
                return failed(d + ": " + std::strerror(errno));
        // Has to happen before the first agent is spawned, because a child gets a copy of the
        // environment as it is at that moment. The process id in the object root gives two demos
        // running at the same time different names.
        if (opt_.set_environment) {
            const std::string home = work_ + "/home", reg = work_ + "/registry", run = work_ + "/run";
            for (const std::string &d : {home, reg, run})
                if (!make_dir(d))
                    return failed(d + ": " + std::strerror(errno));
            setenv("HOME", home.c_str(), 1);
            setenv("KORVID_REGISTRY_DIR", reg.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
            setenv("KORVID_EVENT_LOG", (work_ + "/event.log").c_str(), 1);
            setenv("KORVID_OBJECT_ROOT", ("korvid-demo-" + std::to_string(getpid())).c_str(), 1);
        }
        // The view database reads its dictionary from the product home's
        // bin/: the directory above the agent's.
        char home[PATH_MAX];
        // Resolves the ".." and any symbolic links to an absolute path, which stays valid whatever
        // the working directory is. It fails if the directory does not exist.
        if (realpath((opt_.bin_dir + "/..").c_str(), home) == nullptr)
            return failed(opt_.bin_dir + "/..: " + std::strerror(errno));
        if (ntregy_set_param(NTREGY_ProductHome, home, nullptr) != 0)
            return failed("the product home was not recorded");
        lyra_.set_viewtag_dir(0, work_ + "/view");
        lyra_.set_viewtag_dir(1, work_ + "/view");
        // The driver answers XSTAT from what the agent tells it.
        lyra_.set_xstat_resolve(true);
        int rc = lyra_.start();
        if (rc != 0)
            return failed(std::string("driver simulator: ") + std::strerror(rc));
        remote_.add_account(std::string(kUser) + ":" + kPassword);
        remote_.set_model(model_);
        rc = remote_.start();
        if (rc != 0) {
            // Stopped by hand because sims_started_ is still false at this point, and the
            // destructor would skip it.
            lyra_.stop();
            return failed(std::string("simulated server: ") + std::strerror(rc));
        }
        sims_started_ = true;
        return passed("view tags in " + work_ + "/view; server " + remote_.url() + " with " +
                      std::to_string(model_.vobs.size()) + " VOBs, " + std::to_string(opt_.size) + " elements");
    });
}

// Starts the first agent with MkView as its first input, then checks the effects independently of
// the reply: the tag at the driver simulator, a login call counted at the server, and two files in
// the storage.
ScenarioStep SystemDemo::mkview_step()
{
    return korvid_sim::scenario_action("MkView", [this]() {
        korvid_sim::ClientServerFields s;
        s.online = "";
        s.url = remote_.url();
        s.username = kUser;
        s.password = kPassword;
        korvid_sim::ClientMkviewFields f;
        f.view_uuid = kViewUuid;
        f.cache_dir = cache_dir();
        f.preserve = "false";
        f.server_tag = kServerTag;
        f.server = korvid_sim::client_server_xml(s);
        std::string reply;
        ScenarioResult r = start_agent(korvid_sim::client_mkview_xml(f), &reply);
        if (r.status != 0)
            return r;
        if (lyra_.view_tags().count(kServerTag) != 1)
            return failed("the view tag is not registered", reply);
        if (remote_.rpc_count("Tarn_QVel::login_rpc") < 1)
            return failed("no login at the server", reply);
        // Only the existence of the files is tested; what stat fills in is not looked at.
        struct stat st;
        if (::stat((storage() + "/.tarn").c_str(), &st) != 0)
            return failed("the storage has no .tarn", reply);
        if (::stat((storage() + "/.config_spec").c_str(), &st) != 0)
            return failed("the server's rules are not cached in the storage", reply);
        return passed("storage " + storage() + ", tag " + kServerTag + " registered, logged in as " + kUser +
                          ", rules cached",
                      reply);
    });
}

// Ends whichever agent is running, so steps() can use it twice. A good reply is not enough: the
// process must also exit with 0, and the driver must show neither the view tag nor a mount.
ScenarioStep SystemDemo::endview_step()
{
    return korvid_sim::scenario_action("EndView", [this]() {
        ScenarioResult r = request_step(korvid_sim::client_endview_xml(std::to_string(++tx_)));
        if (r.status != 0)
            return r;
        int st = wait_agent(opt_.wait_ms);
        // Tested before the exit status, because -1 from wait_agent() may mean a timeout, and a
        // positive pid_ identifies that case.
        if (pid_ > 0)
            return failed("the agent did not exit within " + std::to_string(opt_.wait_ms) + " ms", agent_err());
        if (st != 0)
            return failed("the agent exited " + std::to_string(st), agent_err());
        if (lyra_.view_tags().count(kServerTag) != 0)
            return failed("the view tag is still registered");
        std::set<std::string> mounts = lyra_.mounts();
        if (!mounts.empty())
            return failed("still mounted: " + joined(std::vector<std::string>(mounts.begin(), mounts.end())));
        return passed("agent exit 0, view unregistered, no VOB mounted");
    });
}

// Starts another agent on the storage that MkView created, this time with the server marked
// online. It depends on the earlier agent having been ended, since start_agent() refuses to run
// two at once.
ScenarioStep SystemDemo::startview_step()
{
    return korvid_sim::scenario_action("StartView", [this]() {
        korvid_sim::ClientServerFields s;
        s.online = "true";
        s.url = remote_.url();
        s.username = kUser;
        s.password = kPassword;
        std::string reply;
        ScenarioResult r = start_agent(korvid_sim::client_startview_xml(korvid_sim::client_server_xml(s)), &reply);
        if (r.status != 0)
            return r;
        if (lyra_.view_tags().count(kServerTag) != 1)
            return failed("the view tag is not registered", reply);
        // The agent's request threads wait on the view's request device.
        if (!lyra_.wait_waiting(1, opt_.wait_ms, kViewUuid))
            return failed("the request device has no waiting thread", reply);
        return passed("second agent, online, tag " + std::string(kServerTag) + " registered, request device served",
                      reply);
    });
}

ScenarioStep SystemDemo::setconfigspec_step()
{
    return korvid_sim::scenario_action("SetConfigSpec", [this]() {
        korvid_sim::ClientConfigSpecFields f;
        f.element_rules = model_.elem_rules;
        // The second rule lies inside the first, and this pair is expected to be refused with
        // 20055. Any other answer, success included, fails the step.
        f.load_rules = "load /vobs/demo\nload /vobs/demo/src\n";
        ClientReply r;
        std::string raw;
        int rc = ask(korvid_sim::client_setconfigspec_xml(std::to_string(++tx_), f), &r, &raw);
        if (rc != 0)
            return failed(std::string("request: ") + std::strerror(rc), raw);
        if (r.status() != 20055)
            return failed("nested load rules answered " + std::to_string(r.status()), raw);
        // Two separate VOBs, so nothing is nested; this is the load rule set that the update and
        // the browsing work with.
        f.load_rules = "load /vobs/demo\nload /vobs/docs\n";
        rc = ask(korvid_sim::client_setconfigspec_xml(std::to_string(++tx_), f), &r, &raw);
        if (rc != 0)
            return failed(std::string("request: ") + std::strerror(rc), raw);
        if (r.status() != 0)
            return refused(r, raw);
        std::vector<std::string> mounted;
        for (const std::string &m : lyra_.mounts())
            mounted.push_back(m.substr(m.find('|') + 1));
        for (const char *want : {"/vobs/demo", "/vobs/docs"})
            if (std::find(mounted.begin(), mounted.end(), want) == mounted.end())
                return failed(std::string(want) + " is not mounted (" + joined(mounted) + ")", raw);
        return passed("nested pair refused 20055; load /vobs/demo, /vobs/docs; mounted " + joined(mounted), raw);
    });
}

ScenarioStep SystemDemo::update_step()
{
    return korvid_sim::scenario_action("Update", [this]() {
        // Both counters are running totals at the server, so they are noted before the request and
        // subtracted at the end to report this update alone.
        const long sent = remote_.update_objects_sent();
        const int gets = remote_.get_count("/cltxt/");
        ClientReply r;
        std::string raw;
        int rc = ask(korvid_sim::client_update_xml(std::to_string(++tx_)), &r, &raw);
        if (rc != 0)
            return failed(std::string("request: ") + std::strerror(rc), raw);
        if (r.status() != 0)
            return refused(r, raw);
        // The log's name is accepted either as a child element or as an attribute of the reply.
        std::string log = r.child("log-file");
        if (log.empty())
            log = r.attr("log-file");
        if (log.empty())
            return failed("no log file named", raw);
        update_log_ = log;
        // The reply came while the update runs: wait for its end, and for
        // the log's trailer.
        auto end = Clock::now() + std::chrono::milliseconds(opt_.wait_ms);
        // The one request text is sent again at each poll, so these polls share a single
        // transaction number.
        const std::string ask_xml = korvid_sim::client_isupdateinprogress_xml(std::to_string(++tx_));
        for (;;) {
            ClientReply q;
            rc = ask(ask_xml, &q, &raw);
            if (rc != 0)
                return failed(std::string("IsUpdateInProgress: ") + std::strerror(rc), raw);
            if (q.status() != 0)
                return refused(q, raw);
            const std::string text = read_all(log);
            // Both signs are required: the agent must say it is no longer updating, and the log
            // must have its EndTime line. With just one of them, the Status line might be read
            // from an unfinished log or while work goes on.
            if (q.child("is-update-in-progress") == "false" && text.find("\nEndTime:") != std::string::npos)
                break;
            if (Clock::now() >= end)
                return failed("the update did not end within " + std::to_string(opt_.wait_ms) + " ms", text);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const std::string text = read_all(log);
        size_t at = text.find("\nStatus:");
        // Cuts out the rest of the Status line; "\nStatus:" is 8 characters long. In "A\nStatus:
        // Succeeded\n" the match is at 1 and the next newline at 19, so 10 characters are taken
        // from position 9: " Succeeded". The leading space is then erased. With no Status line the
        // string is empty and the step fails.
        std::string status = at == std::string::npos ? "" : text.substr(at + 8, text.find('\n', at + 1) - at - 8);
        status.erase(0, status.find_first_not_of(' '));
        if (status != "Succeeded")
            return failed("the update ended \"" + status + "\"", text);
        return passed(std::to_string(remote_.update_objects_sent() - sent) + " objects, " +
                          std::to_string(remote_.get_count("/cltxt/") - gets) + " cleartext fetched, log " + log,
                      raw);
    });
}

// Looks at the loaded view in two ways: through requests to the agent and through the walker,
// which goes by way of the driver simulator. Names, contents and the object id have to be right
// for the step to pass.
ScenarioStep SystemDemo::browse_step()
{
    return korvid_sim::scenario_action("GetChildren", [this]() {
        std::string facts;
        ClientReply r;
        std::string raw;
        for (const std::string &dir : {std::string(), std::string("/vobs/demo")}) {
            int rc = ask(korvid_sim::client_getchildren_xml(std::to_string(++tx_), view_path(dir)), &r, &raw);
            if (rc != 0)
                return failed(std::string("request: ") + std::strerror(rc), raw);
            if (r.status() != 0)
                return refused(r, raw);
            std::vector<std::string> names = child_names(r);
            if (names.empty())
                return failed((dir.empty() ? "/" : dir) + " lists nothing", raw);
            facts += (dir.empty() ? std::string("root: ") + joined(names) : "; " + dir + ": " +
                                                                                 std::to_string(names.size()) +
                                                                                 " entries");
        }
        const korvid_sim::ViewWalkOptions wo = walk_options();
        std::vector<std::string> listed;
        korvid_sim::ViewWalkStatus ws = korvid_sim::view_walk_list(lyra_, "/vobs/demo/src", wo, &listed);
        if (!ws.ok())
            return failed("walker list /vobs/demo/src: " + ws.what + " (err " + std::to_string(ws.err) +
                          ", status " + std::to_string(ws.status) + ")");
        facts += "; walker: /vobs/demo/src " + std::to_string(listed.size()) + " names";
        for (int i = 0; i < 2; ++i) {
            const korvid_demo::DemoFile &f = read_file(i);
            std::string bytes, from;
            ws = korvid_sim::view_walk_read(lyra_, f.path, wo, &bytes, &from);
            if (!ws.ok())
                return failed("walker read " + f.path + ": " + ws.what + " (err " + std::to_string(ws.err) +
                              ", status " + std::to_string(ws.status) + ")");
            // The expected text is generated again from path, version and n, so the comparison
            // covers the whole content and does not depend on a stored copy.
            if (bytes != korvid_demo::demo_file_text(f.path, f.version, f.n))
                return failed("walker read " + f.path + ": not the fixture's bytes", bytes);
            facts += ", read " + f.path.substr(f.path.rfind('/') + 1) + " (" + std::to_string(bytes.size()) +
                     " bytes, " + from + ")";
        }
        const korvid_demo::DemoFile &f = read_file(0);
        int rc = ask(korvid_sim::client_getmetadata_xml(std::to_string(++tx_), view_path(f.path)), &r, &raw);
        if (rc != 0)
            return failed(std::string("request: ") + std::strerror(rc), raw);
        if (r.status() != 0)
            return refused(r, raw);
        // Object ids are compared without regard to case, as the two sides may write their hex
        // digits differently.
        if (lower(r.child("object-oid")) != lower(f.oid))
            return failed("GetMetadata " + f.path + " names " + r.child("object-oid"), raw);
        facts += "; GetMetadata oid " + f.oid;
        return passed(facts, raw);
    });
}

ScenarioStep SystemDemo::checkout_step()
{
    return korvid_sim::scenario_action("Checkout", [this]() {
        const korvid_demo::DemoFile &f = checkout_file();
        // The server is asked first, because its answer is part of the request that tells the
        // agent about the checkout. An empty answer means it refused.
        const std::string co = remote_.checkout(f.path);
        if (co.empty())
            return failed("the server did not check out " + f.path);
        ScenarioResult r = request_step(
            korvid_sim::client_checkout_xml(std::to_string(++tx_), f.path, vob_of(f.path).uuid, co));
        if (r.status != 0)
            return r;
        const std::string file = view_path(f.path);
        struct stat st;
        // Looks at the file through the ordinary file system, at the place where the view root is
        // kept in the work directory. It must be a regular file with the owner's write bit set, or
        // the edit step could not change it.
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0)
            return failed(file + " is not a writable file", r.reply);
        const std::string bytes = read_all(file);
        if (bytes != korvid_demo::demo_file_text(f.path, f.version, f.n))
            return failed(file + " does not hold /main/" + std::to_string(f.version) + "'s bytes", bytes);
        return passed(f.path + " writable, " + std::to_string(bytes.size()) + " bytes of /main/" +
                          std::to_string(f.version),
                      r.reply);
    });
}

ScenarioStep SystemDemo::edit_step()
{
    // The path and the text are worked out when the step is built, not when it runs; the file
    // itself is touched only when it runs.
    return korvid_sim::scenario_edit(view_path(checkout_file().path), edit_text());
}

ScenarioStep SystemDemo::checkin_step()
{
    return korvid_sim::scenario_action("Checkin", [this]() {
        const korvid_demo::DemoFile &f = checkout_file();
        // Takes the edited copy as it is on disk before anything is sent, so the same bytes go to
        // the server and serve as the expected content below.
        const std::string bytes = read_all(view_path(f.path));
        const std::string v = remote_.checkin(f.path, bytes);
        if (v.empty())
            return failed("the server did not check in " + f.path);
        ScenarioResult r =
            request_step(korvid_sim::client_checkin_xml(std::to_string(++tx_), f.path, vob_of(f.path).uuid, v));
        if (r.status != 0)
            return r;
        // Recorded once both the server and the agent have accepted the checkin. kept_step() later
        // uses a nonempty checked_in_ as the sign that there is a new version to verify.
        checked_in_ = v;
        checked_in_bytes_ = bytes;
        std::string read, from;
        korvid_sim::ViewWalkStatus ws = korvid_sim::view_walk_read(lyra_, f.path, walk_options(), &read, &from);
        if (!ws.ok())
            return failed("walker read " + f.path + ": " + ws.what, r.reply);
        if (read != bytes)
            return failed("walker read " + f.path + ": not the edited bytes", read);
        ClientReply md;
        std::string raw;
        int rc = ask(korvid_sim::client_getmetadata_xml(std::to_string(++tx_), view_path(f.path)), &md, &raw);
        if (rc != 0)
            return failed(std::string("request: ") + std::strerror(rc), raw);
        if (md.status() != 0)
            return refused(md, raw);
        // The version the agent now selects must be the one the server just created; matching
        // bytes alone would not prove that.
        if (lower(md.child("object-oid")) != lower(v))
            return failed("GetMetadata names " + md.child("object-oid") + ", not " + v, raw);
        return passed("new version " + v + "; walker reads the " + std::to_string(read.size()) +
                          " edited bytes (" + from + ")",
                      raw);
    });
}

ScenarioStep SystemDemo::uncheckout_step(bool keep_copy)
{
    return korvid_sim::scenario_action("Uncheckout", [this, keep_copy]() {
        const korvid_demo::DemoFile &f = checkout_file();
        const std::string file = view_path(f.path);
        // Read before the request and before the release, because afterwards the file is renamed
        // or gone and there would be nothing to compare the kept copy with.
        const std::string copy = read_all(file);
        if (remote_.cancel_checkout(f.path).empty())
            return failed("the server did not cancel the checkout of " + f.path);
        ScenarioResult r = request_step(korvid_sim::client_uncheckout_xml(std::to_string(++tx_), f.path));
        if (r.status != 0)
            return r;
        // The agent left the copy at the view path: the tool keeps it aside
        // or removes it, as a client tool does after Uncheckout.
        std::string kept;
        int rc = korvid_sim::client_release_copy(file, keep_copy, &kept);
        if (rc != 0)
            return failed(file + ": " + std::strerror(rc), r.reply);
        if (keep_copy && read_all(kept) != copy)
            return failed("the copy kept as " + kept + " is not the checked-out file", read_all(kept));
        // An empty name means the copy was removed; otherwise just the last path component is
        // shown.
        std::string facts = kept.empty() ? "copy removed" : "copy kept as " + kept.substr(kept.rfind('/') + 1);
        std::string bytes, from;
        korvid_sim::ViewWalkStatus ws = korvid_sim::view_walk_read(lyra_, f.path, walk_options(), &bytes, &from);
        if (!ws.ok())
            return failed("walker read " + f.path + ": " + ws.what, r.reply);
        // With the private copy out of the way, a read must give the version that was checked out,
        // without the edits.
        if (bytes != korvid_demo::demo_file_text(f.path, f.version, f.n))
            return failed("walker read " + f.path + ": not /main/" + std::to_string(f.version) + "'s bytes", bytes);
        return passed(facts + "; walker reads /main/" + std::to_string(f.version) + " (" + from + ")", r.reply);
    });
}

ScenarioStep SystemDemo::hijack_step()
{
    return korvid_sim::scenario_action("Hijack", [this]() {
        const korvid_demo::DemoFile &f = hijack_file();
        ScenarioResult r = request_step(korvid_sim::client_hijack_xml(std::to_string(++tx_), f.path));
        if (r.status != 0)
            return r;
        // Runs the other step's action in place, so the hijack passes only if the view reports it
        // too. A failure there is returned unchanged.
        ScenarioResult kept = kept_step().call();
        if (kept.status != 0)
            return kept;
        return passed(f.path + " hijacked; " + kept.facts, kept.reply);
    });
}

// Sends queries only and changes nothing in the view, so it can be run repeatedly after the
// hijack. The request numbers still advance.
ScenarioStep SystemDemo::kept_step()
{
    return korvid_sim::scenario_action("view state", [this]() {
        const korvid_demo::DemoFile &f = hijack_file();
        ClientReply r;
        std::string raw;
        int rc = ask(korvid_sim::client_getaggregatedstate_xml(std::to_string(++tx_), "HIJACKS", "true"), &r, &raw);
        if (rc != 0)
            return failed(std::string("request: ") + std::strerror(rc), raw);
        if (r.status() != 0)
            return refused(r, raw);
        std::vector<std::string> paths;
        collect(r.tree, "path", &paths);
        // Compares by suffix, so a listed path matches whether it is the plain VOB path or has a
        // view root in front of it.
        if (std::none_of(paths.begin(), paths.end(), [&](const std::string &p) { return ends_with(p, f.path); }))
            return failed("HIJACKS does not list " + f.path + " (" + joined(paths) + ")", raw);
        rc = ask(korvid_sim::client_getmetadata_xml(std::to_string(++tx_), view_path(f.path)), &r, &raw);
        if (rc != 0)
            return failed(std::string("request: ") + std::strerror(rc), raw);
        if (r.status() != 0)
            return refused(r, raw);
        if (r.child("is-hijacked") != "true")
            return failed("GetMetadata is-hijacked \"" + r.child("is-hijacked") + "\"", raw);
        std::string facts = "HIJACKS lists " + std::to_string(paths.size()) + " path(s), is-hijacked true";
        // Skipped when no checkin has been made; otherwise the checked-in file must still name the
        // version recorded by checkin_step().
        if (!checked_in_.empty()) {
            const std::string p = checkout_file().path;
            rc = ask(korvid_sim::client_getmetadata_xml(std::to_string(++tx_), view_path(p)), &r, &raw);
            if (rc != 0)
                return failed(std::string("request: ") + std::strerror(rc), raw);
            if (r.status() != 0)
                return refused(r, raw);
            if (lower(r.child("object-oid")) != lower(checked_in_))
                return failed(p + " names " + r.child("object-oid") + ", not " + checked_in_, raw);
        }
        return passed(facts, raw);
    });
}

std::vector<ScenarioStep> SystemDemo::steps()
{
    // The order is part of the test. The first EndView ends the agent that MkView started, and
    // StartView needs that before it starts the second one. The load rules precede the update, the
    // update precedes the reading, and checkout, edit and checkin build on one another. The last
    // EndView must leave no view tag and no mount behind.
    return {simulators_step(), mkview_step(),  endview_step(),  startview_step(),
            setconfigspec_step(), update_step(), browse_step(),    checkout_step(),
            edit_step(),       checkin_step(),  hijack_step(),    endview_step()};
}

} // namespace korvid_system
