// Load rules kept as load-rule scopes in the served view's database: adding,
// listing, removing (by rule, by scope, marked only) and the removal that
// also drops the rule's root from the driver.
#include <cstdio>
#include <string>
#include <vector>

#include "clientops_fixture.h"
#include "odfs/tarn_agent/TNAgent_ConfigSpec.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tnadb/tnagent_orla_utls.h"

namespace {

using clientops_test::ClientOpsTest;

std::vector<std::string> names_of(const std::vector<tarn_scope_t> &scopes)
{
    std::vector<std::string> names;
    for (const tarn_scope_t &s : scopes)
        names.push_back(s.name);
    return names;
}

std::string row(int r, const std::string &arg)
{
    return TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), r, arg.c_str());
}

class ConfigSpecScopesTest : public ClientOpsTest {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        clientops_test::Reply r = make_view();
        ASSERT_EQ(0, r.status()) << last_response();
        // Start from a view without load rules, whatever MkView loaded.
        TNAgent_ConfigSpec cache(storage());
        std::vector<tarn_scope_t> scopes;
        ASSERT_EQ(0, cache.get_cached_load_scopes(scopes));
        ASSERT_EQ(0, cache.delete_load_scopes(scopes, false));
    }

    std::vector<std::string> listed()
    {
        TNAgent_ConfigSpec cache(storage());
        std::vector<tarn_scope_t> scopes;
        EXPECT_EQ(0, cache.get_cached_load_scopes(scopes));
        return names_of(scopes);
    }

    std::string src() const { return clientops_test::fixture_vobs()[0].tag + "/src"; }
    std::string gone() const { return clientops_test::fixture_vobs()[0].tag + "/no-such-dir"; }
    std::string docs() const { return clientops_test::fixture_vobs()[1].tag + "/docs"; }
};

TEST_F(ConfigSpecScopesTest, AddListAndDeleteByRule)
{
    TNAgent_ConfigSpec cache(storage());
    ASSERT_EQ(0, cache.add_load_rules({src(), docs()}));
    EXPECT_EQ((std::vector<std::string>{src(), docs()}), listed());

    // A rule without a scope is no failure; the others are still removed.
    EXPECT_EQ(0, cache.delete_load_rules({"/vobs/none/x", src()}, false, false));
    EXPECT_EQ(std::vector<std::string>{docs()}, listed());
    EXPECT_EQ("", cache.get_error_message());

    // Marked only: gone from the load rules, listed with the removed ones.
    EXPECT_EQ(0, cache.delete_load_rules({docs()}, true, false));
    EXPECT_TRUE(listed().empty());
    std::vector<tarn_scope_t> removed;
    ASSERT_EQ(0, TNAgent_View_db::get_scopes(3, removed));
    EXPECT_EQ(std::vector<std::string>{docs()}, names_of(removed));
}

TEST_F(ConfigSpecScopesTest, LoopsStopAtTheFirstFailure)
{
    // A name the database cannot hold (a scope's name has up to 1023
    // bytes) fails; the rule after it is not tried, the one before it stays
    // added.
    const std::string too_long = "/" + std::string(1023, 'n');
    TNAgent_ConfigSpec cache(storage());
    EXPECT_NE(0, cache.add_load_rules({src(), too_long, docs()}));
    EXPECT_EQ(row(52, too_long), cache.get_error_message());
    EXPECT_EQ(std::vector<std::string>{src()}, listed());

    // A scope record names at most what the database holds: here the
    // database is closed, and only the first record is tried.
    std::vector<tarn_scope_t> first;
    ASSERT_EQ(0, cache.get_cached_load_scopes(first));
    ASSERT_EQ(1u, first.size());
    tarn_scope_t bad = first[0];
    std::snprintf(bad.name, sizeof bad.name, "%s", "/vobs/bad");
    tarn_scope_t after = first[0];
    after.scope_oid.time_low ^= 0x5a5a5a5a;
    std::snprintf(after.name, sizeof after.name, "%s", docs().c_str());
    bad.scope_oid.time_low ^= 0x3c3c3c3c;
    std::vector<tarn_scope_t> add = {bad, after};
    TNAgent_ConfigSpec scopes(storage());
    ASSERT_EQ(0, tna_db_close_db());
    EXPECT_NE(0, scopes.add_load_scopes(add));
    ASSERT_EQ(0, tna_db_open_db(1, 0));
    EXPECT_EQ(row(52, "/vobs/bad"), scopes.get_error_message());
    EXPECT_EQ(std::vector<std::string>{src()}, listed());

    // Removing a scope the database lacks stops the loop the same way.
    TNAgent_ConfigSpec del(storage());
    tarn_scope_t ghost = after;
    std::snprintf(ghost.name, sizeof ghost.name, "%s", "/vobs/ghost");
    EXPECT_NE(0, del.delete_load_scopes({ghost, first[0]}, false));
    EXPECT_EQ(row(53, "/vobs/ghost"), del.get_error_message());
    EXPECT_EQ(std::vector<std::string>{src()}, listed());
}

TEST_F(ConfigSpecScopesTest, RemovalWithInvalidationDropsTheRootFromTheDriver)
{
    TNAgent_ConfigSpec cache(storage());
    ASSERT_EQ(0, cache.add_load_rules({src(), gone()}));
    ASSERT_EQ(0, mount_vobs({0}));
    const int before = lyra().invalidations(TNA_INVAL_OBJ);

    // The root given by the caller: not resolved again, invalidated in the
    // driver after the scope is gone.
    std::vector<tarn_scope_t> scopes;
    ASSERT_EQ(0, cache.get_cached_load_scopes(scopes));
    ASSERT_EQ(2u, scopes.size());
    tbs_oid_t root_oid = TBS_OID_NULL;
    root_oid.time_low = 0x1234;
    tbs_uuid_t replica = TBS_UUID_NULL;
    replica.time_low = 0x5678;
    EXPECT_EQ(0, cache.delete_one_load_scope(scopes[0], true, &root_oid, &replica));
    EXPECT_EQ(std::vector<std::string>{gone()}, listed());
    EXPECT_EQ(before + 1, lyra().invalidations(TNA_INVAL_OBJ));

    // A root that cannot be resolved is not invalidated, and its scope
    // stays: nothing is removed that the driver would keep showing.
    EXPECT_NE(0, cache.delete_load_rules({gone()}, false, true));
    EXPECT_EQ(std::vector<std::string>{gone()}, listed());
    EXPECT_EQ(before + 1, lyra().invalidations(TNA_INVAL_OBJ));
    EXPECT_EQ(row(53, gone()), cache.get_error_message());

    // Without invalidation the path is not resolved at all.
    EXPECT_EQ(0, cache.delete_load_rules({gone()}, false, false));
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(before + 1, lyra().invalidations(TNA_INVAL_OBJ));
}

TEST_F(ConfigSpecScopesTest, RemovalResolvesTheRuleRootWhenNotGiven)
{
    ASSERT_EQ(0, mount_vobs({0}));
    TNAgent_ConfigSpec cache(storage());
    ASSERT_EQ(0, cache.add_load_rules({src()}));
    // The root the removal has to drop from the driver.
    TNAgent_Metadata root(src(), src(), false);
    ASSERT_EQ(0, root.run()) << root.get_error_text();
    view_vstat_t vstat;
    ASSERT_EQ(0, root.get_vstat(&vstat));
    const std::string oid_bytes(reinterpret_cast<const char *>(&vstat.obj_oid), sizeof vstat.obj_oid);
    auto driver_saw_root = [&] {
        int n = 0;
        for (const korvid_sim::LyraSimCommand &c : lyra().commands())
            n += c.bytes.find(oid_bytes) != std::string::npos ? 1 : 0;
        return n;
    };
    const int before = driver_saw_root();

    EXPECT_EQ(0, cache.delete_load_rules({src()}, false, true)) << cache.get_error_message();
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(before + 1, driver_saw_root());
}

} // namespace
