// A whole view's first load through the agent's client pipes: SetConfigSpec
// (the demo fixture's three VOBs as load rules) and Update of a view made
// from the demo fixture of 1k and 10k elements, until IsUpdateInProgress
// answers "false" and every file's cleartext was fetched. tarn_agent runs as
// a process beside the driver simulator and the simulated server, as the
// end-to-end tests run it; each iteration makes a new view (MkView, not
// timed) so that every Update loads the whole view.
//
// The baseline is the same exchange without the agent: the update stream
// the agent asked for (its View_Update request replayed) and the same
// cleartext GETs, fetched from the same server with libcurl on one
// keep-alive handle into a sink that only counts the bytes.
//
// BM_SystemUpdate reports objects per second (update objects the server
// sent), us_per_object, the baseline's rate measured beside each iteration
// (baseline_objects_per_second, vs_baseline: the agent's time over the
// baseline's) and, for the 10k run, per_object_vs_1k (goal: at most 1.3).
// BM_CurlBaseline times the replay alone. BM_UpdatePeakRss reports the
// agent's peak resident set (VmHWM of the agent process, in MiB) over the
// first load of a view of 10k and 100k elements, and over a 1k load whose
// update reply the server pads with 1 GiB of filler inside its announced
// length; beside it the peak of its anonymous memory (peak_anon_mib, the
// agent's own, sampled) and, at the end, its mapped file pages
// (file_rss_at_end_mib, mostly the view database). Most of the agent's time is the
// kernel's: for each file a cache file made, synced and renamed, its
// directory synced, and often a new hash directory made first. Run:
//   <build>/bench/bench_system_update --benchmark_repetitions=3
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "demo_fixture.h"
#include "sim/client_sim.h"
#include "sim/remote_sim.h"

namespace {

const char kSyncRpc[] = "Tarn_QVel::syncfetch_rpc";
const char kCltxt[] = "/cltxt/";
const int kWaitMs = 120000;
const int kPollMs = 2;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// What the agent asked the server for during one update: the update
// stream's request (path and form fields in order) and the cleartext GETs.
struct Exchange {
    std::string sync_path;
    korvid_sim::HeaderList sync_form;
    std::vector<std::string> get_paths;
};

// The agent beside the simulators, serving one view made from the demo
// fixture of the given size; a new one for each iteration. Used outside
// a test: its SetUp and TearDown are called by hand.
class Harness : public agent_proc::AgentProcess {
public:
    void TestBody() override {}

    // The sandbox, the simulators and the model; false (with *error) on
    // failure.
    bool up(unsigned size, std::string *error)
    {
        SetUp();
        is_up_ = true;
        if (::testing::Test::HasFailure()) {
            *error = "the simulators did not start";
            return false;
        }
        std::vector<korvid_demo::DemoFile> files;
        korvid_sim::SimViewModel model = korvid_demo::demo_model(size, &files);
        model.view_uuid = agent_proc::kUuid;
        files_ = files.size();
        elem_rules_ = model.elem_rules;
        load_rules_.clear();
        for (const korvid_sim::SimVob &v : model.vobs)
            load_rules_ += "load " + v.tag + "\n";
        remote_.set_model(model);
        return true;
    }

    void down()
    {
        if (client_)
            client_.reset();
        if (agent_) {
            agent_->signal(SIGTERM);
            agent_->wait(30);
            agent_.reset();
        }
        if (is_up_)
            TearDown();
        is_up_ = false;
    }

    // A new agent whose first request is MkView, and a client on its pipes.
    bool make_view(std::string *error)
    {
        agent_.reset(new agent_proc::Agent(dir_, {path("stg")}, mkview_input("bench"), "agent"));
        std::string body;
        if (!agent_->reply(&body, 60)) {
            *error = "no MkView reply: " + agent_->err();
            return false;
        }
        korvid_sim::ClientReply r = korvid_sim::client_parse_reply(body);
        if (r.status() != 0) {
            *error = "MkView: " + body;
            return false;
        }
        client_.reset(new korvid_sim::ClientSim(agent_proc::kUuid));
        if (client_->connect(20000) != 0) {
            *error = "no client connection";
            return false;
        }
        return true;
    }

    // The timed work: SetConfigSpec, Update, then IsUpdateInProgress until
    // "false" (the update's end waits for the cleartext prefetches it
    // queued; past their bound a file's cleartext is left to its first
    // read, so not every file need have been fetched).
    bool load(std::string *error)
    {
        // A larger view takes longer: the bound grows with it.
        const int wait_ms = kWaitMs * static_cast<int>(1 + files_ / 10000);
        const long sent_before = objects_sent();
        korvid_sim::ClientConfigSpecFields f;
        f.element_rules = elem_rules_;
        f.load_rules = load_rules_;
        if (!ask(korvid_sim::client_setconfigspec_xml("2", f), error) ||
            !ask(korvid_sim::client_update_xml("3"), error))
            return false;
        const std::string poll = korvid_sim::client_isupdateinprogress_xml("4");
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            korvid_sim::ClientReply r;
            if (!ask(poll, error, &r))
                return false;
            const std::string answer = r.child("is-update-in-progress");
            if (answer == "false") {
                // The server counts a stream's objects once it has written
                // the whole stream: none counted is a stream it cut.
                if (objects_sent() > sent_before)
                    return true;
                *error = "the update stream was cut";
                return false;
            }
            if (answer != "false" && answer != "true") {
                *error = "IsUpdateInProgress answered \"" + answer + "\"";
                return false;
            }
            if (Clock::now() > until) {
                *error = "update not over after " + std::to_string(wait_ms) + " ms (" +
                         std::to_string(remote_.get_count(kCltxt)) + " of " + std::to_string(files_) +
                         " cleartexts)";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
    }

    // The agent's exchange with the server during the load.
    Exchange exchange() const
    {
        Exchange x;
        for (const korvid_sim::RemoteRequest &r : remote_.requests()) {
            if (r.method == "POST" && r.form_field("rpc") == kSyncRpc) {
                x.sync_path = r.path;
                x.sync_form = r.form;
            } else if (r.method == "GET" && r.path.find(kCltxt) != std::string::npos) {
                x.get_paths.push_back(r.path);
            }
        }
        return x;
    }

    long objects_sent() const { return remote_.update_objects_sent(); }
    void set_faults(const korvid_sim::RemoteFaults &faults) { remote_.set_faults(faults); }

    // The agent's peak resident set so far, in KiB (VmHWM); -1 when unknown.
    long agent_peak_rss_kb() const { return agent_status_kb("VmHWM:"); }
    // A field of the agent's /proc status in kB ("RssAnon:", ...), -1
    // without an agent or the field.
    long agent_status_kb(const std::string &field) const
    {
        if (!agent_)
            return -1;
        std::ifstream status("/proc/" + std::to_string(agent_->pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, field.size(), field) == 0)
                return std::atol(line.c_str() + field.size());
        return -1;
    }
    int port() const { return remote_.port(); }
    size_t files() const { return files_; }

private:
    bool ask(const std::string &xml, std::string *error, korvid_sim::ClientReply *out = nullptr)
    {
        std::string reply;
        if (client_->request(xml, &reply, kWaitMs) != 0) {
            *error = "no reply to " + xml;
            return false;
        }
        korvid_sim::ClientReply r = korvid_sim::client_parse_reply(reply);
        if (!r.parsed || r.status() != 0) {
            *error = reply;
            return false;
        }
        if (out)
            *out = r;
        return true;
    }

    std::unique_ptr<agent_proc::Agent> agent_;
    std::unique_ptr<korvid_sim::ClientSim> client_;
    size_t files_ = 0;
    std::string elem_rules_, load_rules_;
    bool is_up_ = false;
};

// ---- The baseline: the same exchange over libcurl -------------------------

size_t count_bytes(char *, size_t size, size_t n, void *user)
{
    *static_cast<size_t *>(user) += size * n;
    return size * n;
}

// One keep-alive handle that logs in as the agent does (the account's
// credentials on the first request, the session cookie after it).
class CurlReplay {
public:
    explicit CurlReplay(int port) : base_("http://127.0.0.1:" + std::to_string(port))
    {
        curl_ = curl_easy_init();
        // base64 of the harness's account, "alice:secret".
        headers_ = curl_slist_append(nullptr, "x-morvex-login-credentials: YWxpY2U6c2VjcmV0");
        headers_ = curl_slist_append(headers_, "Expect:");
        if (curl_) {
            curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
            curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
            curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, count_bytes);
            curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &bytes_);
            curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        }
    }
    ~CurlReplay()
    {
        if (curl_)
            curl_easy_cleanup(curl_);
        curl_slist_free_all(headers_);
    }
    CurlReplay(const CurlReplay &) = delete;
    CurlReplay &operator=(const CurlReplay &) = delete;

    // The update stream and every GET; false (with *error) on a failure or
    // a status other than 200.
    bool run(const Exchange &x, std::string *error)
    {
        if (!curl_) {
            *error = "no libcurl handle";
            return false;
        }
        curl_mime *mime = curl_mime_init(curl_);
        for (const auto &field : x.sync_form) {
            curl_mimepart *p = curl_mime_addpart(mime);
            curl_mime_name(p, field.first.c_str());
            curl_mime_data(p, field.second.data(), field.second.size());
        }
        curl_easy_setopt(curl_, CURLOPT_MIMEPOST, mime);
        bool ok = perform(x.sync_path, error);
        curl_easy_setopt(curl_, CURLOPT_MIMEPOST, nullptr);
        curl_mime_free(mime);
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        for (size_t i = 0; ok && i < x.get_paths.size(); ++i)
            ok = perform(x.get_paths[i], error);
        return ok;
    }
    size_t bytes() const { return bytes_; }

private:
    bool perform(const std::string &path, std::string *error)
    {
        const std::string url = base_ + path;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        CURLcode rc = curl_easy_perform(curl_);
        long http = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &http);
        if (rc != CURLE_OK || http != 200) {
            *error = url + ": " + curl_easy_strerror(rc) + ", HTTP " + std::to_string(http);
            return false;
        }
        return true;
    }

    std::string base_;
    CURL *curl_ = nullptr;
    curl_slist *headers_ = nullptr;
    size_t bytes_ = 0;
};

// One measured load: the agent's time and objects, and what it asked.
struct Measured {
    double seconds = 0;
    long objects = 0;
    Exchange exchange;
};

// A new view of this size loaded through the agent; m->seconds covers
// SetConfigSpec, Update and the wait for its end alone. With
// replay_seconds, the baseline is then timed on the same server.
bool measure(unsigned size, Measured *m, double *replay_seconds, std::string *error)
{
    Harness h;
    bool ok = h.up(size, error) && h.make_view(error);
    if (ok) {
        const long sent_before = h.objects_sent();
        const Clock::time_point t0 = Clock::now();
        ok = h.load(error);
        m->seconds = seconds_since(t0);
        m->objects = h.objects_sent() - sent_before;
        m->exchange = h.exchange();
        // Prefetches past their bound are left to a first read: at most one
        // GET per file, the baseline replays the ones made.
        if (ok && (m->exchange.sync_path.empty() || m->exchange.get_paths.size() > h.files())) {
            *error = "unexpected exchange: " + std::to_string(m->exchange.get_paths.size()) + " GETs for " +
                     std::to_string(h.files()) + " files";
            ok = false;
        }
        if (ok && replay_seconds) {
            CurlReplay replay(h.port());
            const Clock::time_point r0 = Clock::now();
            ok = replay.run(m->exchange, error);
            *replay_seconds = seconds_since(r0);
        }
    }
    h.down();
    return ok;
}

// Per-object time of each size's last agent run, for the 10k/1k ratio.
std::map<unsigned, double> &per_object_seconds()
{
    static std::map<unsigned, double> m;
    return m;
}

void BM_SystemUpdate(benchmark::State &state)
{
    const unsigned size = static_cast<unsigned>(state.range(0));
    double agent_s = 0, replay_s = 0;
    long objects = 0;
    std::string error;
    for (auto _ : state) {
        Measured m;
        double r = 0;
        if (!measure(size, &m, &r, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(m.seconds);
        agent_s += m.seconds;
        replay_s += r;
        objects += m.objects;
    }
    if (objects == 0 || agent_s <= 0 || replay_s <= 0)
        return;
    const double its = static_cast<double>(state.iterations());
    state.counters["objects"] = static_cast<double>(objects) / its;
    state.counters["objects_per_second"] = static_cast<double>(objects) / agent_s;
    state.counters["baseline_objects_per_second"] = static_cast<double>(objects) / replay_s;
    state.counters["vs_baseline"] = agent_s / replay_s;
    const double per_object = agent_s / static_cast<double>(objects);
    state.counters["us_per_object"] = per_object * 1e6;
    per_object_seconds()[size] = per_object;
    auto small = per_object_seconds().find(1000);
    if (size > 1000 && small != per_object_seconds().end())
        state.counters["per_object_vs_1k"] = per_object / small->second;
}

// The replay alone, timed by the loop: one agent load (not timed) records
// the exchange, then each iteration fetches it again.
void BM_CurlBaseline(benchmark::State &state)
{
    const unsigned size = static_cast<unsigned>(state.range(0));
    std::string error;
    Harness h;
    bool ok = h.up(size, &error) && h.make_view(&error);
    const long sent_before = ok ? h.objects_sent() : 0;
    ok = ok && h.load(&error);
    const Exchange x = h.exchange();
    const long objects = h.objects_sent() - sent_before;
    if (ok && (x.sync_path.empty() || x.get_paths.size() > h.files())) {
        error = "unexpected exchange";
        ok = false;
    }
    if (!ok) {
        h.down();
        state.SkipWithError(error.c_str());
        return;
    }
    CurlReplay replay(h.port());
    for (auto _ : state) {
        if (!replay.run(x, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    h.down();
    state.counters["objects"] = static_cast<double>(objects);
    state.counters["objects_per_second"] =
        benchmark::Counter(static_cast<double>(objects), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes_per_iteration"] =
        static_cast<double>(replay.bytes()) / static_cast<double>(state.iterations());
}

// The agent's peak RSS over one first load of a view of range(0) elements;
// range(1) MiB of filler padded after the update reply's end, inside its
// announced length. The agent must stay flat in the objects beyond what the
// view database holds, and the filler must not be held at all.
void BM_UpdatePeakRss(benchmark::State &state)
{
    const unsigned size = static_cast<unsigned>(state.range(0));
    const long pad_mib = static_cast<long>(state.range(1));
    std::string error;
    long peak_kb = -1, before_kb = -1, objects = 0, anon_kb = -1, file_kb = -1;
    for (auto _ : state) {
        Harness h;
        bool ok = h.up(size, &error) && h.make_view(&error);
        if (ok) {
            before_kb = h.agent_peak_rss_kb();
            korvid_sim::RemoteFaults pad;
            pad.only_rpc = kSyncRpc;
            pad.pad_bytes = pad_mib << 20;
            h.set_faults(pad);
            const long sent_before = h.objects_sent();
            // VmHWM counts the view database's mapped file pages too; the
            // agent's own memory is its anonymous part, which the kernel
            // keeps no peak of: sampled while the load runs.
            std::atomic<bool> loading(true);
            std::thread sampler([&] {
                while (loading) {
                    anon_kb = std::max(anon_kb, h.agent_status_kb("RssAnon:"));
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            const Clock::time_point t0 = Clock::now();
            ok = h.load(&error);
            state.SetIterationTime(seconds_since(t0));
            loading = false;
            sampler.join();
            objects = h.objects_sent() - sent_before;
            peak_kb = h.agent_peak_rss_kb();
            file_kb = h.agent_status_kb("RssFile:");
        }
        h.down();
        if (!ok || peak_kb < 0) {
            state.SkipWithError(error.empty() ? "no VmHWM of the agent" : error.c_str());
            return;
        }
    }
    state.counters["objects"] = static_cast<double>(objects);
    state.counters["peak_rss_mib"] = static_cast<double>(peak_kb) / 1024.0;
    state.counters["rss_after_mkview_mib"] = static_cast<double>(before_kb) / 1024.0;
    state.counters["peak_anon_mib"] = static_cast<double>(anon_kb) / 1024.0;
    state.counters["file_rss_at_end_mib"] = static_cast<double>(file_kb) / 1024.0;
}

// Manual time: the view made before each load is not counted.
BENCHMARK(BM_SystemUpdate)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SystemUpdate)->Arg(10000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CurlBaseline)->Arg(1000)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdatePeakRss)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({1000, 1024})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
