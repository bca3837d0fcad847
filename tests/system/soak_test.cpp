// tarn_agent killed with SIGKILL while it loads and updates a large
// generated view (the demo fixture at a few thousand objects) on a paced
// update stream, then started again on the same storage. After every kill:
// StartView succeeds (the view lock died with the process) by a plain open
// or a rebuild through tarn_dumper_1; the stored generation number is the
// one before the killed update; the database engine's and the view
// database's checkers find nothing; the directory checkout, the hijack,
// the rules and the mounted VOBs are still there; every finished cleartext
// cache file holds its version's bytes; the whole view can be walked. After
// two of the restarts an Update is cut short before the next step (a load or
// a kill) goes on. At the end a plain Update brings the view to the
// advanced fixture.
//
// The kill points come from a seed, printed; KORVID_SOAK_SEED sets it and
// KORVID_SOAK_ITERATIONS the number of kills during updates (3).
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "demo_agent_fixture.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/xdr/tarn_xdr.h"
#include "support/engine_check.h"
#include "tbs/tbs_uuid.h"
#include "vns_checker.h"

namespace {

using korvid_sim::ClientReply;
using korvid_sim::SimViewModel;

// Objects of the generated view; smaller under the sanitizers, whose agent
// runs several times slower.
#ifdef KORVID_DEMO_SANITIZED
constexpr unsigned kSize = 1500;
#else
constexpr unsigned kSize = 5000;
#endif
constexpr int kPartPaceMs = 1;
const char kForce[] = "force=\"true\"";
const char kCheckedOutDir[] = "/vobs/docs/guide";

unsigned env_number(const char *name, unsigned fallback)
{
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        return fallback;
    char *end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    return *end == '\0' ? static_cast<unsigned>(n) : fallback;
}

// An urlencoded form line's fields.
std::map<std::string, std::string> form_fields(const std::string &line)
{
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at <= line.size()) {
        size_t end = line.find('&', at);
        if (end == std::string::npos)
            end = line.size();
        const std::string pair = line.substr(at, end - at);
        const size_t eq = pair.find('=');
        std::string value;
        const std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1);
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '%' && i + 2 < raw.size()) {
                value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                value += raw[i] == '+' ? ' ' : raw[i];
            }
        }
        out[pair.substr(0, eq)] = value;
        at = end + 1;
    }
    return out;
}

// One object of a view: its kind as GetChildren names it, its size (files)
// and its version oid.
struct Node {
    std::string kind;
    unsigned long long size = 0;
    std::string oid;
    bool operator==(const Node &o) const { return kind == o.kind && size == o.size && oid == o.oid; }
};
using Tree = std::map<std::string, Node>; // VOB path -> object

const char *kind_of(uint32_t type) { return type == 1 ? "file" : type == 2 ? "directory" : "symlink"; }

void model_subtree(const SimViewModel &m, const std::string &dir_oid, const std::string &path, Tree *out)
{
    auto it = m.dirs.find(dir_oid);
    if (it == m.dirs.end())
        return;
    for (const korvid_sim::SimEntry &e : it->second) {
        const std::string p = path + "/" + e.name;
        (*out)[p] = Node{kind_of(e.obj.type), e.obj.type == 1 ? e.obj.size : 0, e.obj.oid};
        if (e.obj.type == 2)
            model_subtree(m, e.obj.oid, p, out);
    }
}

Tree model_tree(const SimViewModel &m)
{
    Tree out;
    for (const korvid_sim::SimVob &v : m.vobs) {
        out[v.tag] = Node{"directory", 0, v.root.oid};
        model_subtree(m, v.root.oid, v.tag, &out);
    }
    return out;
}

// The first few differences of two trees, one line each; "" when equal.
std::string tree_diff(const Tree &want, const Tree &got)
{
    std::string out;
    int n = 0;
    auto line = [&](const std::string &p, const char *what) {
        if (n++ < 12)
            out += p + ": " + what + "\n";
    };
    for (const auto &w : want) {
        auto g = got.find(w.first);
        if (g == got.end())
            line(w.first, "missing");
        else if (!(g->second == w.second))
            line(w.first, ("has " + g->second.kind + " " + std::to_string(g->second.size) + " " + g->second.oid +
                           ", not " + w.second.kind + " " + std::to_string(w.second.size) + " " + w.second.oid)
                              .c_str());
    }
    for (const auto &g : got)
        if (want.count(g.first) == 0)
            line(g.first, "not expected");
    if (n > 12)
        out += std::to_string(n - 12) + " more\n";
    return out;
}

std::string oid_dstr(const std::string &text)
{
    tbs_oid_t o = TBS_OID_NULL;
    if (tbs_str_to_oid(text.c_str(), &o) != 0)
        return "";
    char buf[TBS_UUID_DSTR_SIZE];
    tbs_oid_to_dstr(&o, buf);
    return buf;
}

// What the view database holds that an interrupted run must not lose.
struct DbFacts {
    unsigned gn = UINT_MAX;
    std::set<std::string> scopes; // load-rule scope names
    // Scopes whose load never ended but which read as loaded: idle at a
    // number other than 0, so the next update would not ask them whole.
    std::string unfinished;
};

class Soak : public clientops_test::DemoViewAgent {
protected:
    void SetUp() override
    {
        AgentWithModel::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        seed_ = env_number("KORVID_SOAK_SEED", static_cast<unsigned>(std::random_device{}()));
        iterations_ = env_number("KORVID_SOAK_ITERATIONS", 3);
        std::printf("soak: seed %u (KORVID_SOAK_SEED), %u kills during updates, %u objects\n", seed_, iterations_,
                    kSize);
        std::fflush(stdout);
        rng_.seed(seed_);
        use_demo_model(kSize);
        for (const korvid_demo::DemoFile &f : files_)
            if (f.path.compare(0, 12, "/vobs/tools/") == 0) {
                hijacked_ = f.path;
                break;
            }
        ASSERT_FALSE(hijacked_.empty());
        remember_versions(model_);
    }
    // Every version's bytes by the oid's compact form, for the cache check.
    void remember_versions(const SimViewModel &m)
    {
        for (const auto &v : m.cltxt_data)
            versions_[oid_dstr(v.first)] = v.second;
    }

    void end_agent()
    {
        ClientReply r = request(korvid_sim::client_endview_xml("90"));
        EXPECT_EQ(r.status(), 0) << r.message;
        client_.reset();
        EXPECT_EQ(agent_->wait(60), 0) << agent_->err();
        agent_.reset();
    }

    // An Update on a paced stream; SIGKILL once `after` more update objects
    // were sent (a point inside the stream: reaching its end first fails).
    // The server sends nothing more until the agent is gone: however late a
    // loaded machine lets this thread kill, the agent cannot have read the
    // rest of the stream and committed the update meanwhile.
    void kill_during_update(const std::string &flags, long after)
    {
        korvid_sim::RemoteFaults paced;
        paced.part_pace_ms = kPartPaceMs;
        paced.hold_after_objects = after;
        paced.only_rpc = "Tarn_QVel::syncfetch_rpc";
        remote_.set_faults(paced);
        const long base = remote_.update_objects_sent();
        ClientReply r = request(korvid_sim::client_update_xml("33", flags));
        ASSERT_EQ(r.status(), 0) << r.message << agent_->err();
        const testing::AssertionResult reached = agent_->await(
            "the update's stream", kUpdateWaitMs, [&] { return remote_.update_objects_sent() - base >= after; });
        EXPECT_TRUE(reached) << "sent " << remote_.update_objects_sent() - base << " of " << after;
        ASSERT_EQ(agent_->signal(SIGKILL), 0);
        EXPECT_EQ(agent_->wait(30), 128 + SIGKILL);
        client_.reset();
        agent_.reset();
        remote_.set_faults(korvid_sim::RemoteFaults());
        note();
        std::printf("soak: killed after %ld update objects\n", remote_.update_objects_sent() - base);
    }

    // An Update whose stream breaks off before part `part` (inside the
    // stream): it fails, the agent puts back what it began and serves on.
    void cut_update(const std::string &flags, long part)
    {
        korvid_sim::RemoteFaults cut;
        cut.cut_at_part = part;
        cut.only_rpc = "Tarn_QVel::syncfetch_rpc";
        remote_.set_faults(cut);
        ClientReply r = request(korvid_sim::client_update_xml("34", flags));
        ASSERT_EQ(r.status(), 0) << r.message << agent_->err();
        ASSERT_TRUE(update_over()) << agent_->err();
        remote_.set_faults(korvid_sim::RemoteFaults());
        const std::string log = log_of(r);
        EXPECT_EQ(clientops_test::log_value(log, "Status:"), "Failed") << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        note();
        std::printf("soak: update cut before stream part %ld\n", part);
    }

    // The database read in this process (no agent running): its facts,
    // with the engine's and the view database's checkers run.
    DbFacts db_facts()
    {
        DbFacts f;
        EXPECT_TRUE(with_view_db([&] {
            EXPECT_EQ(korvid_test::engine_check(&view_db_task), "");
            EXPECT_EQ(vns_check_invariants(), "");
            uint32_t gn = UINT_MAX;
            if (tarn_db_get_vns_view_gn(&gn) != 0)
                return false;
            f.gn = gn;
            std::vector<tarn_scope> scopes;
            if (TNAgent_View_db::get_scopes(1, scopes) != 0)
                return false;
            for (const tarn_scope &s : scopes) {
                f.scopes.insert(s.name);
                int busy = 0;
                uint32_t done = 0;
                if (tarn_db_get_lr_scope_done(&s.scope_oid, &busy, &done) != 0)
                    return false;
                if (!busy && done == 0 && s.gn != 0)
                    f.unfinished += std::string(s.name) + " idle at " + std::to_string(s.gn) + "\n";
            }
            return true;
        }));
        return f;
    }

    // The whole view through GetChildren and GetMetadata, by VOB path.
    void walk(const std::string &vob_path, Tree *out)
    {
        ClientReply r = request(korvid_sim::client_getchildren_xml("40", in_view(vob_path)));
        ASSERT_EQ(r.status(), 0) << vob_path << ": " << r.message;
        for (const auto &c : r.tree.children) {
            if (c.name != "child")
                continue;
            const std::string p = vob_path + "/" + c.text;
            auto type = c.attrs.find("type");
            const std::string kind = type == c.attrs.end() ? "" : type->second;
            ClientReply md = request(korvid_sim::client_getmetadata_xml("41", in_view(p)));
            ASSERT_EQ(md.status(), 0) << p << ": " << md.message;
            if ((p.compare(0, 6, "/vobs/") == 0 && p.find('/', 6) != std::string::npos) || is_vob_tag(p))
                (*out)[p] = Node{kind, kind == "file" ? std::stoull("0" + md.child("size")) : 0,
                                 md.child("object-oid")};
            if (kind == "directory") {
                walk(p, out);
                if (HasFatalFailure())
                    return;
            }
        }
    }
    // The whole view. A hijacked file lives in the view's own storage, which
    // the driver shows beside the view's names: GetChildren leaves it out of
    // its parent's listing, so it is added from its metadata.
    Tree walk_view()
    {
        Tree seen;
        walk("", &seen);
        if (!HasFatalFailure() && !hijack_bytes_.empty() && seen.count(hijacked_) == 0) {
            ClientReply md = request(korvid_sim::client_getmetadata_xml("42", in_view(hijacked_)));
            EXPECT_EQ(md.status(), 0) << md.message;
            seen[hijacked_] = Node{"file", std::stoull("0" + md.child("size")), md.child("object-oid")};
        }
        return seen;
    }
    static bool is_vob_tag(const std::string &p)
    {
        for (const char *t : clientops_test::kDemoVobTags)
            if (p == t)
                return true;
        return false;
    }

    // The names in a directory, for a failure's report.
    static std::string listing(const std::string &dir)
    {
        std::string out;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            out += it->path().filename().string() + " ";
        return ec ? out + "(" + ec.message() + ")" : out;
    }

    // Every file under a final name in the cleartext cache holds its
    // version's bytes. The number of files checked.
    int check_cache()
    {
        int checked = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(path("cache"), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file())
                continue;
            const std::string name = it->path().filename().string();
            const size_t dash = name.rfind('-');
            auto v = dash == std::string::npos ? versions_.end() : versions_.find(name.substr(0, dash));
            if (v == versions_.end())
                continue; // a temporary file, never read under this name
            EXPECT_EQ(korvid_test::read_file(it->path().string()), v->second) << it->path();
            ++checked;
        }
        EXPECT_FALSE(ec) << ec.message();
        return checked;
    }

    // What the view answers while it runs, compared with the state before.
    void check_running_view(const std::string &co_oid)
    {
        ClientReply md = request(korvid_sim::client_getmetadata_xml("50", in_view(hijacked_)));
        EXPECT_EQ(md.status(), 0) << md.message;
        EXPECT_EQ(md.child("is-hijacked"), "true") << hijacked_;
        EXPECT_EQ(korvid_test::read_file(in_view(hijacked_)), hijack_bytes_);
        if (!co_oid.empty()) {
            md = request(korvid_sim::client_getmetadata_xml("51", in_view(kCheckedOutDir)));
            EXPECT_EQ(md.status(), 0) << md.message;
            EXPECT_EQ(md.child("is-checked-out"), "true") << kCheckedOutDir;
            EXPECT_EQ(md.child("object-oid"), co_oid);
        }
        ClientReply cs = request(korvid_sim::client_getconfigspec_xml("52"));
        EXPECT_EQ(cs.status(), 0) << cs.message;
        EXPECT_EQ(cs.child("load-rules"), load_rules_);
        EXPECT_EQ(cs.child("element-rules"), elem_rules_);
        ClientReply mv = request(korvid_sim::client_getmountedvoblist_xml("53"));
        EXPECT_EQ(mv.status(), 0) << mv.message;
        std::set<std::string> tags;
        if (const korvid_sim::ClientXmlNode *list = mv.tree.child("mounted-vob-list"))
            for (const auto &c : list->children)
                tags.insert(c.text);
        EXPECT_EQ(tags, std::set<std::string>(std::begin(clientops_test::kDemoVobTags), std::end(clientops_test::kDemoVobTags)));
    }

    // After a kill: the restart's path, then the checks of a started view
    // and of its database once it ended again.
    void check_after_kill(const DbFacts &before, const std::string &co_oid, int round)
    {
        const std::string state = korvid_test::read_file(path("stg/tarn_db.state")).substr(0, 1);
        const bool rebuild = state == "m" || state == "r" || state == "d";
        note();
        std::printf("soak: restart %d finds state '%s': %s\n", round, state.c_str(),
                    rebuild ? "rebuilt through tarn_dumper_1" : "plain open");
        const int recovered = korvid_test::count_of(log_text(), "Recovery succeeded");
        start_agent("restart" + std::to_string(round));
        ASSERT_FALSE(HasFatalFailure());
        if (rebuild) {
            EXPECT_EQ(korvid_test::count_of(log_text(), "Recovery succeeded"), recovered + 1) << log_text();
            EXPECT_EQ(korvid_test::count_of(log_text(), "Recovery failed"), 0) << log_text();
        }
        if (!hijack_bytes_.empty())
            check_running_view(co_oid);
        const size_t asked = remote_.requests().size();
        const Tree seen = walk_view();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_FALSE(seen.empty());
        // Names fetched again are kept: a walk asking the server about each
        // object means each one was stale the moment it was written.
        EXPECT_LT(remote_.requests().size() - asked, seen.size() / 10);
        // A storage or cache that went away under a running view is a fault
        // whatever removed it: say what is left and what the agent said.
        for (const char *part : {"stg", "cache"})
            EXPECT_TRUE(std::filesystem::is_directory(path(part)))
                << path(part) << " is gone; the sandbox holds: " << listing(dir_) << "; the storage: "
                << listing(path("stg")) << "\nthe agent's standard error:\n" << agent_->err() << "\nthe log:\n"
                << log_text();
        note();
        std::printf("soak: walk of %zu objects (%zu server requests)\n", seen.size(), remote_.requests().size() - asked);
        end_agent();
        ASSERT_FALSE(HasFatalFailure());
        // The cache once the agent is gone: nothing writes or renames in it.
        const int checked = check_cache();
        note();
        std::printf("soak: %d cache files checked\n", checked);
        DbFacts now = db_facts();
        EXPECT_EQ(now.gn, before.gn) << "the killed update's generation number was kept";
        EXPECT_EQ(now.scopes, before.scopes);
        EXPECT_EQ(now.unfinished, "") << "a load that never ended reads as loaded";
    }

    // The server's change list, applied through its client-tool actions.
    void advance_server()
    {
        std::string changes;
        ASSERT_TRUE(korvid_demo::demo_changes(kSize, &changes));
        size_t at = 0;
        while (at < changes.size()) {
            size_t end = changes.find('\n', at);
            if (end == std::string::npos)
                end = changes.size();
            const std::string line = changes.substr(at, end - at);
            at = end + 1;
            if (line.empty() || line[0] == '#')
                continue;
            auto f = form_fields(line);
            const std::string &action = f["action"];
            bool done = false;
            if (action == "checkout") {
                done = !remote_.checkout(f["path"]).empty();
            } else if (action == "checkin") {
                done = !remote_.checkin(f["path"], f["bytes"]).empty();
            } else if (action == "mkelem") {
                korvid_sim::SimMkelem how;
                how.bytes = f["bytes"];
                done = !remote_.make_element(f["path"], how).empty();
            } else if (action == "rmname") {
                done = remote_.remove_name(f["path"]) != 0;
            }
            ASSERT_TRUE(done) << line;
        }
        remember_versions(remote_.model());
    }

    // The time since the test began, before a progress line.
    void note() const
    {
        std::printf("[%6.1f s] ", std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count());
    }

    long random_point(long total)
    {
        return std::uniform_int_distribution<long>(1, std::max(1L, total - 1))(rng_);
    }

    std::string hijacked_;
    std::string hijack_bytes_;
    std::string load_rules_, elem_rules_;
    std::map<std::string, std::string> versions_;
    unsigned seed_ = 0;
    unsigned iterations_ = 3;
    std::mt19937 rng_;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

TEST_F(Soak, KilledLoadsAndUpdatesLoseNothingCommitted)
{
    const long objects = static_cast<long>(model_tree(model_).size());
    make_demo_view();
    ASSERT_FALSE(HasFatalFailure());

    start_agent("rules");
    ASSERT_FALSE(HasFatalFailure());
    {
        set_demo_rules();
        ASSERT_FALSE(HasFatalFailure());
        ClientReply cs = request(korvid_sim::client_getconfigspec_xml("21"));
        ASSERT_EQ(cs.status(), 0) << cs.message;
        load_rules_ = cs.child("load-rules");
        elem_rules_ = cs.child("element-rules");
    }
    {
        SCOPED_TRACE("a kill during the first load of the empty view");
        end_agent();
        ASSERT_FALSE(HasFatalFailure());
        // The server moves on before the first load, so the loaded view's
        // generation number lies above the one the server sends with what
        // it answers on demand (lookups and listings): names the view
        // fetches again after a killed update must not be stale the moment
        // they are written.
        remote_.edit_model([](SimViewModel &m) { m.server_gn += 1; });
        const DbFacts before = db_facts();
        ASSERT_NE(before.gn, UINT_MAX);
        EXPECT_EQ(before.scopes.size(), 3u);
        start_agent("load");
        ASSERT_FALSE(HasFatalFailure());
        kill_during_update("", random_point(objects));
        ASSERT_FALSE(HasFatalFailure());
        check_after_kill(before, "", 0);
        ASSERT_FALSE(HasFatalFailure());
    }

    // The load to its end (cut once right after the restart, so the load
    // killed before it is asked for again by two updates in a row), the
    // server's change list, a checked-out directory and a hijacked file the
    // user edits.
    start_agent("loaded");
    ASSERT_FALSE(HasFatalFailure());
    cut_update("", random_point(objects));
    ASSERT_FALSE(HasFatalFailure());
    end_agent();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(db_facts().unfinished, "") << "the cut load reads as loaded";
    start_agent("load again");
    ASSERT_FALSE(HasFatalFailure());
    update_to_end("");
    ASSERT_FALSE(HasFatalFailure());
    advance_server();
    ASSERT_FALSE(HasFatalFailure());
    const std::string co_oid = remote_.checkout(kCheckedOutDir);
    ASSERT_FALSE(co_oid.empty());
    {
        const korvid_sim::SimVob &docs = model_.vobs[2];
        ClientReply r = request(korvid_sim::client_checkout_xml("22", in_view(kCheckedOutDir), docs.uuid, co_oid));
        ASSERT_EQ(r.status(), 0) << r.message << agent_->err();
        r = request(korvid_sim::client_hijack_xml("23", in_view(hijacked_)));
        ASSERT_EQ(r.status(), 0) << r.message << agent_->err();
        hijack_bytes_ = korvid_test::read_file(in_view(hijacked_)) + "a line of the user's\n";
        korvid_test::write_file(in_view(hijacked_), hijack_bytes_);
        check_running_view(co_oid);
    }
    end_agent();
    ASSERT_FALSE(HasFatalFailure());
    const DbFacts before = db_facts();
    ASSERT_NE(before.gn, UINT_MAX);
    // The killed updates would have raised it.
    ASSERT_LT(before.gn, remote_.model().server_gn);

    for (unsigned i = 1; i <= iterations_; ++i) {
        SCOPED_TRACE("kill " + std::to_string(i) + " during a forced update");
        start_agent("update" + std::to_string(i));
        ASSERT_FALSE(HasFatalFailure());
        if (i == 1) {
            // Right after a restart: a cut, then the kill.
            cut_update(kForce, random_point(objects));
            ASSERT_FALSE(HasFatalFailure());
        }
        kill_during_update(kForce, random_point(objects));
        ASSERT_FALSE(HasFatalFailure());
        check_after_kill(before, co_oid, static_cast<int>(i));
        ASSERT_FALSE(HasFatalFailure());
    }

    {
        SCOPED_TRACE("a plain Update reaches the advanced fixture");
        start_agent("final");
        ASSERT_FALSE(HasFatalFailure());
        update_to_end("");
        ASSERT_FALSE(HasFatalFailure());
        SimViewModel advanced;
        ASSERT_TRUE(korvid_demo::demo_advanced_model(kSize, &advanced));
        // The change list's new versions take their oids from the server's
        // generation number, which this server raised once more: the
        // server's own model is the advanced fixture but for those oids,
        // and the view must equal that model.
        const Tree want = model_tree(remote_.model());
        const Tree loaded = model_tree(model_);
        Tree fixture = model_tree(advanced);
        fixture[kCheckedOutDir].oid = co_oid;
        for (auto &n : fixture) {
            auto before = loaded.find(n.first);
            auto w = want.find(n.first);
            const bool changed = before == loaded.end() || before->second.oid != n.second.oid;
            if (changed && n.first != kCheckedOutDir && w != want.end())
                n.second.oid = w->second.oid;
        }
        EXPECT_EQ(tree_diff(fixture, want), "") << "the server's own model";
        const Tree seen = walk_view();
        ASSERT_FALSE(HasFatalFailure());
        // The hijacked file's metadata is its loaded version's; the user's
        // bytes are checked below.
        EXPECT_EQ(tree_diff(want, seen), "");
        check_running_view(co_oid);
        EXPECT_GT(check_cache(), 0);
        end_agent();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(db_facts().gn, remote_.model().server_gn);
    }
}

} // namespace
