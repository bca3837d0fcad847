// The simulated server's control request over HTTP: each client-tool action
// changes the model as the in-process call does and answers its result; a bad
// request answers 400 and leaves the model as it was; pacing holds the update
// stream between parts while the count of update objects grows; the demo
// fixture's change list applies through it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <cstdlib>
#include <curl/curl.h>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/remote_sim.h"
#include "sim/sim_small_model.h"
#include "support/test_support.h"

using korvid_sim::RemoteSim;
using korvid_sim::SimEntry;
using korvid_sim::SimViewModel;

namespace {

using namespace sim_small;

std::string text_of(const SimViewModel &m)
{
    std::ostringstream out;
    korvid_sim::sim_model_write(m, out);
    return out.str();
}

std::vector<std::string> names(const SimViewModel &m, const std::string &dir)
{
    std::vector<std::string> out;
    auto it = m.dirs.find(dir);
    if (it != m.dirs.end())
        for (const SimEntry &e : it->second)
            out.push_back(e.name);
    return out;
}

size_t collect(char *data, size_t size, size_t n, void *user)
{
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

struct Answer {
    long code = 0;
    std::string body;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// A POST to the control path: multipart/form-data, or urlencoded.
Answer control(const RemoteSim &sim, const Fields &fields, bool urlencoded = false)
{
    Answer a;
    CURL *c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(sim.port()) + RemoteSim::control_path();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_mime *mime = nullptr;
    std::string encoded;
    if (urlencoded) {
        for (const auto &f : fields) {
            if (f.first.empty()) { // a body already encoded
                encoded = f.second;
                continue;
            }
            char *v = curl_easy_escape(c, f.second.c_str(), static_cast<int>(f.second.size()));
            encoded += (encoded.empty() ? "" : "&") + f.first + "=" + v;
            curl_free(v);
        }
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, encoded.c_str());
    } else {
        mime = curl_mime_init(c);
        for (const auto &f : fields) {
            curl_mimepart *p = curl_mime_addpart(mime);
            curl_mime_name(p, f.first.c_str());
            curl_mime_data(p, f.second.data(), f.second.size());
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    }
    if (curl_easy_perform(c) == CURLE_OK)
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.code);
    curl_mime_free(mime);
    curl_easy_cleanup(c);
    return a;
}

// An update stream of the objects at these paths, as a logged-in client asks.
Answer fetch(const RemoteSim &sim, const std::vector<std::string> &paths, long timeout_s = 30)
{
    std::string args = "UsePaths=1\n";
    for (const auto &p : paths)
        args += "ScopePath=" + p + "\n";
    Answer a;
    CURL *c = curl_easy_init();
    std::string url = sim.url() + "/tarn";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
    curl_slist *headers = curl_slist_append(nullptr, "x-morvex-login-credentials: dXNlcjpwdw=="); // user:pw
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_mime *mime = curl_mime_init(c);
    curl_mimepart *p = curl_mime_addpart(mime);
    curl_mime_name(p, "rpc");
    curl_mime_data(p, "Tarn_QVel::syncfetch_rpc", CURL_ZERO_TERMINATED);
    p = curl_mime_addpart(mime);
    curl_mime_name(p, "rpcargs");
    curl_mime_data(p, args.c_str(), CURL_ZERO_TERMINATED);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    if (curl_easy_perform(c) == CURLE_OK)
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.code);
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return a;
}

// "ok <value>" -> value; "" when the answer is not a success.
std::string ok_value(const Answer &a)
{
    if (a.code != 200 || a.body.compare(0, 3, "ok ") != 0 || a.body.back() != '\n')
        return "";
    return a.body.substr(3, a.body.size() - 4);
}

class RemoteSimControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.set_model(model());
        ASSERT_EQ(sim.start(), 0);
    }
    RemoteSim sim;
};

TEST_F(RemoteSimControl, EachActionChangesTheModelAndAnswersItsResult)
{
    // checkout, then checkin with new bytes: the entry is the new version.
    std::string co = ok_value(control(sim, {{"action", "checkout"}, {"path", "/alpha/src/main.c"}}));
    ASSERT_FALSE(co.empty());
    SimViewModel m = sim.model();
    ASSERT_NE(m.find(kSrc, "main.c"), nullptr);
    EXPECT_EQ(m.find(kSrc, "main.c")->obj.oid, co);
    EXPECT_TRUE(m.find(kSrc, "main.c")->obj.checked_out);

    const std::string bytes = "int main() { return 0; }\nline two & more=%\n";
    std::string ci = ok_value(control(sim, {{"action", "checkin"}, {"path", "/alpha/src/main.c"}, {"bytes", bytes}}));
    ASSERT_FALSE(ci.empty());
    EXPECT_NE(ci, co);
    m = sim.model();
    EXPECT_EQ(m.find(kSrc, "main.c")->obj.oid, ci);
    EXPECT_FALSE(m.find(kSrc, "main.c")->obj.checked_out);
    korvid_sim::RemoteReply cl = korvid_sim::sim_model_cltxt(m, "/cltxt/" + ci);
    ASSERT_EQ(cl.parts.size(), 1u);
    EXPECT_EQ(cl.parts[0].body, bytes);

    // checkout and cancel (urlencoded): the checked-in version again.
    ASSERT_FALSE(ok_value(control(sim, {{"action", "checkout"}, {"path", "/alpha/src/main.c"}}, true)).empty());
    EXPECT_EQ(ok_value(control(sim, {{"action", "cancel"}, {"path", "/alpha/src/main.c"}}, true)), ci);
    EXPECT_FALSE(sim.model().find(kSrc, "main.c")->obj.checked_out);

    // mkelem with its contents, a directory with make_path.
    std::string mk = ok_value(control(sim, {{"action", "mkelem"}, {"path", "/alpha/lib/new.c"}, {"bytes", "new\n"}}));
    ASSERT_FALSE(mk.empty());
    m = sim.model();
    ASSERT_NE(m.find(kLib, "new.c"), nullptr);
    EXPECT_EQ(m.find(kLib, "new.c")->obj.oid, mk);
    ASSERT_FALSE(ok_value(control(sim, {{"action", "mkelem"}, {"path", "/alpha/doc/api"}, {"dir", "1"},
                                        {"make_path", "1"}}))
                     .empty());
    m = sim.model();
    ASSERT_NE(m.find(kRoot, "doc"), nullptr);
    EXPECT_EQ(m.find(kRoot, "doc")->obj.type, 2u);

    // move, rmname and merge answer the GN they used, each above the last.
    auto gn = [](const Answer &a) { return std::stoul("0" + ok_value(a)); };
    unsigned long before = sim.model().server_gn;
    unsigned long mv = gn(control(sim, {{"action", "move"}, {"src", "/alpha/README"}, {"dst", "/alpha/lib/README"}}));
    EXPECT_GT(mv, before);
    unsigned long rm = gn(control(sim, {{"action", "rmname"}, {"path", "/alpha/src/util.h"}}));
    EXPECT_GT(rm, mv);
    unsigned long mg = gn(control(sim, {{"action", "merge"}, {"path", "/alpha/lib"}, {"add", "a.c"}, {"add", "b.c"},
                                        {"remove", "new.c"}}));
    EXPECT_GT(mg, rm);
    m = sim.model();
    EXPECT_EQ(m.server_gn, mg);
    EXPECT_EQ(names(m, kRoot), (std::vector<std::string>{"src", "lib", "doc"}));
    EXPECT_EQ(names(m, kSrc), std::vector<std::string>{"main.c"});
    EXPECT_EQ(names(m, kLib), (std::vector<std::string>{"README", "a.c", "b.c"}));

    // Recorded as the in-process calls are, and each control request itself.
    EXPECT_EQ(sim.rpc_count("Tarn_QVel::checkout_rpc"), 2);
    EXPECT_EQ(sim.rpc_count("Tarn_QVel::merge_rpc"), 1);
    int controls = 0;
    for (const auto &r : sim.requests())
        if (r.path == RemoteSim::control_path() && r.method == "POST" && !r.form_field("action").empty())
            controls++;
    EXPECT_EQ(controls, 9);
}

TEST_F(RemoteSimControl, BadRequestsAnswer400AndChangeNothing)
{
    ASSERT_FALSE(ok_value(control(sim, {{"action", "checkout"}, {"path", "/alpha/src/main.c"}})).empty());
    const std::string before = text_of(sim.model());
    const struct {
        Fields fields;
        const char *reason; // found in the answer
    } cases[] = {
        {{}, "action missing"},
        {{{"action", "explode"}}, "unknown action explode"},
        {{{"action", "checkout"}}, "path missing"},
        {{{"action", "checkout"}, {"path", "/alpha/nothing"}}, "/alpha/nothing"},
        {{{"action", "checkout"}, {"path", "/alpha/src/main.c"}}, "checked out"}, // already
        {{{"action", "checkin"}, {"path", "/alpha/README"}, {"bytes", "x"}}, "not checked out"},
        {{{"action", "cancel"}, {"path", "/alpha/README"}}, "not checked out"},
        {{{"action", "mkelem"}, {"path", "/alpha/README"}}, "exists"},
        {{{"action", "mkelem"}, {"path", "/alpha/none/x.c"}}, "parent"},
        {{{"action", "move"}, {"src", "/alpha/README"}}, "dst missing"},
        {{{"action", "move"}, {"src", "/alpha/README"}, {"dst", "/alpha/src/main.c"}}, "cannot move"},
        {{{"action", "rmname"}, {"path", "/alpha/gone"}}, "names nothing"},
        {{{"action", "merge"}, {"path", "/alpha/lib"}}, "no add or remove"},
        {{{"action", "merge"}, {"path", "/alpha/lib"}, {"remove", "absent"}}, "cannot take"},
        {{{"action", "pace"}}, "ms missing"},
        {{{"action", "pace"}, {"ms", "fast"}}, "not a number"},
        {{{"action", "pace"}, {"ms", "-1"}}, "not a number"},
        {{{"action", "pace"}, {"ms", "60001"}}, "not a number"},
    };
    for (const auto &c : cases) {
        Answer a = control(sim, c.fields);
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(a.code, 400);
        EXPECT_NE(a.body.find(c.reason), std::string::npos) << a.body;
        EXPECT_EQ(text_of(sim.model()), before);
    }
    // Each is recorded, refused or not.
    int controls = 0;
    for (const auto &r : sim.requests())
        if (r.path == RemoteSim::control_path())
            controls++;
    EXPECT_EQ(controls, 1 + static_cast<int>(std::size(cases)));
}

// A stream held after an object count sends nothing more however long the
// client waits (a client killed there never reads the stream's end), and
// the server serves the next request once that client has gone.
TEST_F(RemoteSimControl, AHeldStreamSendsNothingMoreUntilTheClientHasGone)
{
    const std::vector<std::string> paths = {"/alpha/src/main.c", "/alpha/README", "/alpha/src"};
    korvid_sim::RemoteFaults held;
    held.part_pace_ms = 1;
    held.hold_after_objects = 2;
    sim.set_faults(held);
    // The client gives up after two seconds; the count stays at the hold.
    Answer cut = fetch(sim, paths, 2);
    EXPECT_EQ(cut.code, 0) << "the held stream ended";
    EXPECT_EQ(sim.update_objects_sent(), 2);
    sim.set_faults(korvid_sim::RemoteFaults());
    Answer whole = fetch(sim, paths, 10);
    ASSERT_EQ(whole.code, 200);
    EXPECT_LT(cut.body.size(), whole.body.size());
    EXPECT_EQ(whole.body.compare(0, cut.body.size(), cut.body), 0);
}

TEST_F(RemoteSimControl, PaceHoldsTheUpdateStreamAndCountFollowsIt)
{
    const std::vector<std::string> paths = {"/alpha/src/main.c", "/alpha/README", "/alpha/src"};
    EXPECT_EQ(ok_value(control(sim, {{"action", "count"}})), "0");
    // The server counts an object once its write has returned, which may be
    // a moment after the client has read the whole reply (bounded wait).
    const auto count_becomes = [&](const std::string &want) {
        std::string n;
        for (int i = 0; i < 400 && (n = ok_value(control(sim, {{"action", "count"}}))) != want; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return n;
    };

    Answer unpaced = fetch(sim, paths);
    ASSERT_EQ(unpaced.code, 200);
    EXPECT_EQ(count_becomes("3"), "3");

    // Paced: the count is seen partway while the stream is still open (every
    // part after the first object waits 400 ms, so it stays open for more
    // than a second after that object, long enough for a loaded machine's
    // polls), then reaches its end.
    ASSERT_EQ(control(sim, {{"action", "pace"}, {"ms", "400"}}).body, "ok\n");
    std::atomic<bool> done{false};
    Answer paced;
    std::thread t([&] {
        paced = fetch(sim, paths);
        done = true;
    });
    std::string seen;
    bool open_when_seen = false;
    for (int i = 0; i < 2000 && seen.empty(); i++) {
        std::string n = ok_value(control(sim, {{"action", "count"}}));
        if (n == "4" || n == "5") {
            open_when_seen = !done.load();
            seen = n;
        } else if (n == "6") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    t.join();
    EXPECT_FALSE(seen.empty());
    EXPECT_TRUE(open_when_seen);
    EXPECT_EQ(paced.code, 200);
    EXPECT_EQ(paced.body, unpaced.body);
    EXPECT_EQ(count_becomes("6"), "6");
    EXPECT_EQ(sim.update_objects_sent(), 6);

    // Pace 0 sends the stream at once again.
    ASSERT_EQ(control(sim, {{"action", "pace"}, {"ms", "0"}}).code, 200);
    EXPECT_EQ(fetch(sim, paths).body, unpaced.body);
    EXPECT_EQ(count_becomes("9"), "9");
}

const SimEntry *at_path(SimViewModel &m, const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = m.dir_of_path(path.substr(0, slash));
    return dir.empty() ? nullptr : m.find(dir, path.substr(slash + 1));
}

class DemoChanges : public korvid_test::SandboxTest {};

TEST_F(DemoChanges, ChangeListAppliesThroughTheControlRequest)
{
    const std::string gen = korvid_test::build_dir() + "/bin/demo_fixture_gen";
    const std::string cmd = "'" + gen + "' --out '" + path("fixture.txt") + "' --changes '" + path("changes.txt") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Too few files for a change list: refused, nothing written.
    const std::string small = "'" + gen + "' --size 22 --changes '" + path("small.txt") + "' 2>/dev/null";
    EXPECT_NE(std::system(small.c_str()), 0);
    EXPECT_EQ(korvid_test::read_file(path("small.txt")), "");

    std::istringstream in(korvid_test::read_file(path("fixture.txt")));
    SimViewModel fixture;
    std::string error;
    ASSERT_TRUE(korvid_sim::sim_model_read(in, &fixture, &error)) << error;
    RemoteSim sim;
    sim.set_model(fixture);
    ASSERT_EQ(sim.start(), 0);

    std::istringstream lines(korvid_test::read_file(path("changes.txt")));
    std::string line;
    std::vector<std::pair<std::string, std::string>> checkins; // path, new version oid
    std::vector<std::string> added, removed;
    int applied = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        Answer a = control(sim, {{"", line}}, true);
        ASSERT_EQ(a.code, 200) << line << ": " << a.body;
        applied++;
        // The control request itself, before the tool call it recorded.
        korvid_sim::RemoteRequest req;
        for (const auto &r : sim.requests())
            if (r.path == RemoteSim::control_path())
                req = r;
        const std::string action = req.form_field("action");
        if (action == "checkin")
            checkins.emplace_back(req.form_field("path"), ok_value(a));
        else if (action == "mkelem")
            added.push_back(req.form_field("path"));
        else if (action == "rmname")
            removed.push_back(req.form_field("path"));
    }
    EXPECT_EQ(applied, 8);
    ASSERT_EQ(checkins.size(), 3u);
    ASSERT_EQ(added.size(), 1u);
    ASSERT_EQ(removed.size(), 1u);

    SimViewModel m = sim.model();
    EXPECT_GT(m.server_gn, fixture.server_gn);
    for (const auto &c : checkins) {
        SCOPED_TRACE(c.first);
        const SimEntry *now = at_path(m, c.first);
        const SimEntry *was = at_path(fixture, c.first);
        ASSERT_NE(now, nullptr);
        ASSERT_NE(was, nullptr);
        EXPECT_EQ(now->obj.oid, c.second);
        EXPECT_NE(now->obj.oid, was->obj.oid);
        EXPECT_FALSE(now->obj.checked_out);
        // The next version's readable text, decoded whole from the line.
        const std::string bytes = m.cltxt_data[c.second];
        EXPECT_EQ(bytes.compare(0, c.first.size() + 3, "# " + c.first + "\n"), 0) << bytes;
        EXPECT_NE(bytes.find("\n# version /main/"), std::string::npos) << bytes;
        EXPECT_NE(bytes, fixture.cltxt_data[was->obj.oid]);
        EXPECT_EQ(now->obj.size, bytes.size());
    }
    EXPECT_EQ(at_path(fixture, added[0]), nullptr);
    ASSERT_NE(at_path(m, added[0]), nullptr);
    EXPECT_EQ(at_path(m, added[0])->obj.type, 1u);
    ASSERT_NE(at_path(fixture, removed[0]), nullptr);
    EXPECT_EQ(at_path(m, removed[0]), nullptr);
}

} // namespace
