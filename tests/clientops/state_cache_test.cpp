// GetAggregatedState, GetCache and SetCache against a served view: the
// request checks, the view-wide answers from hijacks and checkouts made
// through the name space and the view database, the cache statistics by name
// (an unknown code through the statistics seam) and the cache size kept in
// the view's metadata file.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "ns/ns_rpc.h"
#include "ns_obj.h"
#include "odfs/tarn_agent/TNAgent_Cache.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_NS_Cache.h"
#include "sim/client_sim.h"

namespace {

using clientops_test::ClientOpsTest;
using clientops_test::Reply;

class StateCacheTest : public ClientOpsTest {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        Reply r = make_view(true);
        ASSERT_EQ(0, r.status()) << last_response();
    }
    void TearDown() override
    {
        TNAgent_GetCache::set_stats_source(nullptr);
        ClientOpsTest::TearDown();
    }

    Reply state(const std::string &which, const std::string &get_paths, const std::string &path = std::string())
    {
        return run_op(korvid_sim::client_getaggregatedstate_xml("5", which, get_paths, path));
    }

    // The texts of the reply's children named name, in order.
    static std::vector<std::string> children(const Reply &r, const std::string &name)
    {
        std::vector<std::string> out;
        for (const auto &c : r.children)
            if (c.first == name)
                out.push_back(c.second);
        return out;
    }

    // Resolves a view path; its handle and attributes.
    void resolve(const std::string &p, view_fhandle_t *fh, view_vstat_t *vs)
    {
        TNAgent_Metadata md(p, p, true);
        ASSERT_EQ(0, md.run()) << p << ": " << md.get_error_text();
        *fh = md.get_obj_handle();
        ASSERT_EQ(0, md.get_vstat(vs));
    }

    // Hijacks name in the directory at view path dir.
    void hijack(const std::string &dir, const char *name, uint8_t n)
    {
        view_fhandle_t fh;
        view_vstat_t dir_vs;
        resolve(dir, &fh, &dir_vs);
        if (HasFatalFailure())
            return;
        view_vstat_t vs{};
        vs.obj_oid.time_low = 0x9000u + n;
        vs.elem_oid.time_low = 0x9100u + n;
        ASSERT_EQ(0, ns_hijack_by_fh(&fh, name, &vs)) << dir << "/" << name;
    }

    // Marks name in the root of fixture VOB i checked out at the server,
    // then looks it up so that the view database records the checkout.
    void check_out(size_t i, const char *name)
    {
        const clientops_test::FixtureVob &vob = clientops_test::fixture_vobs()[i];
        korvid_sim::SimViewModel model = server().model();
        korvid_sim::SimEntry *entry = model.find(vob.root, name);
        ASSERT_NE(entry, nullptr) << vob.tag << "/" << name;
        entry->obj.checked_out = true;
        server().set_model(model);
        view_fhandle_t fh;
        view_vstat_t vs;
        resolve(vob.tag + "/" + name, &fh, &vs);
    }

    std::string read_file(const std::string &p) const
    {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// ------------------------------------------------------ GetAggregatedState

// Requests refused before the name space is asked, each with its row.
TEST_F(StateCacheTest, AggregatedStateRequestErrors)
{
    struct Case {
        const char *state;
        const char *get_paths;
        const char *message; // a part of the status message
    };
    const Case cases[] = {
        {"", "true", "\"state\" not found in XML request."},
        {"hijacks", "true", "Invalid aggregated state request \"hijacks\"."},
        {"HIJACKS ", "false", "Invalid aggregated state request \"HIJACKS \"."},
        {"CHECKOUTS", "", "\"get-paths\" not found in XML request."},
        {"OTHERS", "false", "Parse error in \""},
    };
    for (const Case &c : cases) {
        Reply r = state(c.state, c.get_paths);
        EXPECT_EQ(20021, r.status()) << c.state << "/" << c.get_paths << ": " << last_response();
        EXPECT_NE(r.message.find(c.message), std::string::npos) << c.state << ": " << r.message;
    }
}

// A yes/no question answers only "has-state"; anything but "true" in
// get-paths asks the question.
TEST_F(StateCacheTest, HasStateWithoutPaths)
{
    ASSERT_EQ(0, mount_vobs());
    for (const char *which : {"HIJACKS", "CHECKOUTS"}) {
        Reply r = state(which, "false");
        ASSERT_EQ(0, r.status()) << which << ": " << last_response();
        EXPECT_EQ("false", r.child("has-state")) << which;
        EXPECT_TRUE(children(r, "path").empty()) << which;
    }
    hijack("/alpha/src", "h1", 1);
    Reply r = state("HIJACKS", "TRUE");
    ASSERT_EQ(0, r.status()) << last_response();
    EXPECT_EQ("true", r.child("has-state"));
    EXPECT_TRUE(children(r, "path").empty());
}

// The lists of hijacked and checked-out paths, as the name space delivers
// them.
TEST_F(StateCacheTest, HijackAndCheckoutLists)
{
    ASSERT_EQ(0, mount_vobs());
    // Checkouts first: the server's answer is read when a directory is.
    check_out(0, "README");
    check_out(1, "notes.txt");
    hijack("/alpha", "h1", 1);
    hijack("/alpha/src", "h2", 2);
    hijack("/beta/docs", "h3", 3);
    ASSERT_FALSE(HasFatalFailure());

    std::vector<std::string> want_hijacks, want_checkouts;
    ASSERT_EQ(0, ns_view_get_hijacks(&want_hijacks));
    ASSERT_EQ(0, ns_view_get_checkouts(&want_checkouts));
    ASSERT_EQ(3u, want_hijacks.size());
    ASSERT_EQ(2u, want_checkouts.size()) << testing::PrintToString(want_checkouts);
    std::vector<std::string> sorted = want_hijacks;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((std::vector<std::string>{"/alpha/h1", "/alpha/src/h2", "/beta/docs/h3"}), sorted);
    sorted = want_checkouts;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((std::vector<std::string>{"/alpha/README", "/beta/notes.txt"}), sorted);

    Reply h = state("HIJACKS", "true");
    ASSERT_EQ(0, h.status()) << last_response();
    EXPECT_EQ(want_hijacks, children(h, "path"));
    EXPECT_FALSE(h.has_child("has-state"));
    Reply c = state("CHECKOUTS", "true");
    ASSERT_EQ(0, c.status()) << last_response();
    EXPECT_EQ(want_checkouts, children(c, "path"));
    Reply has = state("CHECKOUTS", "false");
    EXPECT_EQ("true", has.child("has-state")) << last_response();
}

// OTHERS lists view-private paths of one VOB named by its root; a path
// below the root, or one that does not resolve, is refused.
TEST_F(StateCacheTest, OthersNeedsAVobRoot)
{
    ASSERT_EQ(0, mount_vobs());
    Reply below = state("OTHERS", "true", "/alpha/src");
    EXPECT_EQ(20021, below.status()) << last_response();
    EXPECT_NE(below.message.find("Specified path \"/alpha/src\" is not a VOB root."), std::string::npos)
        << below.message;
    EXPECT_TRUE(children(below, "path").empty());

    Reply missing = state("OTHERS", "true", "/alpha/nothing-here");
    EXPECT_NE(0, missing.status()) << last_response();
    EXPECT_TRUE(missing.has_message());

    Reply root = state("OTHERS", "true", "/alpha");
    EXPECT_EQ(0, root.status()) << last_response();
    EXPECT_TRUE(children(root, "path").empty());
}

// OTHERS without a path lists the view-private files of every mounted VOB;
// none is an empty list, not a failure.
TEST_F(StateCacheTest, OthersWithoutAPathCoversEveryVob)
{
    ASSERT_EQ(0, mount_vobs());
    Reply none = state("OTHERS", "true");
    EXPECT_EQ(0, none.status()) << last_response();
    EXPECT_TRUE(children(none, "path").empty()) << last_response();

    for (const char *dir : {"/alpha/src", "/beta/docs"}) {
        view_fhandle_t fh, file{};
        view_vstat_t dir_vs, vs;
        resolve(dir, &fh, &dir_vs);
        ASSERT_FALSE(HasFatalFailure());
        view_set_attr_t sattr{};
        sattr.mask = VIEW_SATTR_PERM;
        sattr.type = 1;
        sattr.mode = 0644;
        bool_t current = 0;
        uint32_t len = 0;
        const ks_timeval_t now{0, 0};
        ASSERT_EQ(0, ns_create(&fh, "private.txt", &sattr, 0, &now, &file, &vs, nullptr, &len, &dir_vs, &current))
            << dir;
    }
    Reply all = state("OTHERS", "true");
    ASSERT_EQ(0, all.status()) << last_response();
    std::vector<std::string> paths = children(all, "path");
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ((std::vector<std::string>{"/alpha/src/private.txt", "/beta/docs/private.txt"}), paths);
    Reply one = state("OTHERS", "true", "/beta");
    ASSERT_EQ(0, one.status()) << last_response();
    EXPECT_EQ((std::vector<std::string>{"/beta/docs/private.txt"}), children(one, "path"));
}

// ---------------------------------------------------------------- GetCache

// Every statistic of the name-space caches by name, in type order.
TEST_F(StateCacheTest, CacheStatisticsByName)
{
    Reply r = run_op(korvid_sim::client_getcache_xml("6"));
    ASSERT_EQ(0, r.status()) << last_response();
    const korvid_sim::ClientXmlNode *cache = r.tree.child("cache");
    ASSERT_NE(cache, nullptr) << last_response();
    ASSERT_EQ(41u, cache->children.size());
    EXPECT_EQ("VIEW_STATS_TYPE_LUP_COUNT", cache->children.front().attrs.at("name"));
    EXPECT_EQ("VIEW_STATS_TYPE_OBJ_RECLAIMS_ALL", cache->children[31].attrs.at("name"));
    EXPECT_EQ("VIEW_STATS_TYPE_TOTAL_SIZE", cache->children.back().attrs.at("name"));
    for (const auto &v : cache->children) {
        EXPECT_EQ("cache-value", v.name);
        EXPECT_NE("Unknown", v.attrs.at("name"));
        EXPECT_FALSE(v.attrs.at("value").empty());
    }
}

int odd_stats(TNAgent_GetCache::Stats *out)
{
    *out = {{0, 7}, {41, 4294967295u}, {40, 12}};
    return 0;
}
int failing_stats(TNAgent_GetCache::Stats *out)
{
    out->push_back({0, 1}); // a partial read is not answered
    return 1008;
}

// A code outside the table is answered as "Unknown" with its value, and
// logged; a failed read answers its status with an empty "cache".
TEST_F(StateCacheTest, UnknownCodeAndFailedRead)
{
    TNAgent_Log::set_should_log(true); // as after the agent's first request
    TNAgent_GetCache::set_stats_source(&odd_stats);
    Reply r = run_op(korvid_sim::client_getcache_xml("6"));
    ASSERT_EQ(0, r.status()) << last_response();
    const korvid_sim::ClientXmlNode *cache = r.tree.child("cache");
    ASSERT_NE(cache, nullptr);
    ASSERT_EQ(3u, cache->children.size());
    EXPECT_EQ("VIEW_STATS_TYPE_LUP_COUNT", cache->children[0].attrs.at("name"));
    EXPECT_EQ("Unknown", cache->children[1].attrs.at("name"));
    EXPECT_EQ("4294967295", cache->children[1].attrs.at("value"));
    EXPECT_EQ("VIEW_STATS_TYPE_TOTAL_SIZE", cache->children[2].attrs.at("name"));
    const std::string log = read_file(storage() + "/log/tna.log");
    EXPECT_NE(log.find("Unknown cache value 41"), std::string::npos) << log;

    TNAgent_GetCache::set_stats_source(&failing_stats);
    Reply failed = run_op(korvid_sim::client_getcache_xml("7"));
    EXPECT_EQ(20001, failed.status()) << last_response();
    cache = failed.tree.child("cache");
    ASSERT_NE(cache, nullptr) << last_response();
    EXPECT_TRUE(cache->children.empty());
}

// ---------------------------------------------------------------- SetCache

// Values that are not a plain 32-bit decimal number are refused and change
// nothing (a saturating conversion would set another size).
TEST_F(StateCacheTest, SetCacheRefusesBadValues)
{
    const std::string before = read_file(storage() + "/.tarn");
    ASSERT_FALSE(before.empty());
    for (const char *value : {"", "12x", "x12", "-5", "+5", " 5", "5 ", "0x500000", "99999999999", "4294967296",
                              "18446744073709551616"}) {
        Reply r = run_op(korvid_sim::client_setcache_xml("8", value));
        EXPECT_EQ(20021, r.status()) << '"' << value << "\": " << last_response();
        EXPECT_NE(r.message.find("Parse error in"), std::string::npos) << value;
    }
    Reply none = run_op(korvid_sim::client_request_xml("SetCache", "8"));
    EXPECT_EQ(20021, none.status()) << last_response();
    EXPECT_EQ(before, read_file(storage() + "/.tarn"));
}

// A size below the minimum is refused with its row; a good one is kept in
// the view's metadata file.
TEST_F(StateCacheTest, SetCacheSizes)
{
    const std::string before = read_file(storage() + "/.tarn");
    Reply small = run_op(korvid_sim::client_setcache_xml("8", "1024"));
    EXPECT_NE(0, small.status()) << last_response();
    EXPECT_NE(small.message.find("Unable to set cache size to 1024: minimum size is " +
                                 std::to_string(tna_ns_cache_min_size)),
              std::string::npos)
        << small.message;
    EXPECT_EQ(before, read_file(storage() + "/.tarn"));

    const std::string size = std::to_string(tna_ns_cache_min_size * 3);
    Reply ok = run_op(korvid_sim::client_setcache_xml("9", size));
    ASSERT_EQ(0, ok.status()) << last_response();
    EXPECT_EQ("9", ok.attr("tx-id"));
    EXPECT_NE(read_file(storage() + "/.tarn").find("cache-size=" + size + "\n"), std::string::npos)
        << read_file(storage() + "/.tarn");
    EXPECT_EQ(tna_ns_cache_min_size * 3, ns_cache_total_size());

    // The largest value that fits is read as such (and refused or taken by
    // the caches, never cut down).
    Reply big = run_op(korvid_sim::client_setcache_xml("10", "4294967295"));
    EXPECT_NE(20021, big.status()) << last_response();
}

} // namespace
