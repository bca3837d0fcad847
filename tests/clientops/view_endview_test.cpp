// EndView: the view's VOBs unmounted (one retry of a busy VOB), the view
// unregistered, the thread manager stopped and the session logged out; a
// VOB that stays busy leaves the view served with every VOB mounted. The
// forced form (a signal) always ends the agent.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "lyra/lyra_ioctl.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Endview.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "tbs/tbs_uuid.h"

namespace {

using clientops_test::ClientOpsTest;
using clientops_test::Reply;

// The injected busy wait: counts its calls and, when asked, frees the VOB
// as a process leaving it would.
std::atomic<int> g_sleeps{0};
korvid_sim::LyraSim *g_lyra = nullptr;
std::string g_free_on_sleep;

void counting_sleep(int ms)
{
    EXPECT_EQ(ms, 2000);
    g_sleeps++;
    if (g_lyra != nullptr && !g_free_on_sleep.empty())
        g_lyra->set_busy(g_free_on_sleep, false);
}

const std::string &tag(size_t vob)
{
    return clientops_test::fixture_vobs()[vob].tag;
}

class EndviewTest : public ClientOpsTest {
protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        g_sleeps = 0;
        g_lyra = &lyra();
        g_free_on_sleep.clear();
        TNAgent_Endview::set_busy_sleep(counting_sleep);
        Reply r = make_view();
        ASSERT_EQ(r.status(), 0) << last_response();
        ASSERT_FALSE(HasFatalFailure());
    }
    void TearDown() override
    {
        g_lyra = nullptr;
        ClientOpsTest::TearDown();
    }

    // Runs the EndView as a pool worker would; meanwhile stands in for the
    // connection handler, which terminates the manager once told to exit.
    Reply end_view()
    {
        TNAgent_Thread_Manager_Base *manager = TNAgent_Thread_Manager_Base::get_instance();
        std::atomic<bool> done{false};
        std::thread terminator([&] {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!done && !manager->should_exit() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (manager->should_exit())
                manager->terminate();
        });
        Reply r = run_op(korvid_sim::client_endview_xml("42"));
        done = true;
        terminator.join();
        return r;
    }
    std::string mount_of(size_t vob) const { return std::string(clientops_test::kServerTag) + "|" + tag(vob); }
    bool registered() { return lyra().view_tags().count(clientops_test::kServerTag) != 0; }
    int commands(uint32_t cmd)
    {
        int n = 0;
        for (const korvid_sim::LyraSimCommand &c : lyra().commands())
            if (c.code == korvid_sim::kLyraControlCode && c.word(0) == cmd)
                n++;
        return n;
    }
    static bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
};

struct EndCase {
    const char *name;
    std::vector<size_t> mounted;     // mounted through the driver and recorded
    std::vector<size_t> recorded;    // recorded as mounted only (the driver says 20047)
    int busy = -1;                   // VOB busy at unmount
    bool frees_after_wait = false;   // ... free after the one wait
    bool online = true;
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.name;
}

class EndviewCases : public EndviewTest, public ::testing::WithParamInterface<EndCase> {};

// Every way that ends the view: it is unregistered, nothing stays mounted,
// the manager stops, the client reads 0, and the session is logged out when
// online.
TEST_P(EndviewCases, EndsTheView)
{
    const EndCase &c = GetParam();
    if (!c.mounted.empty()) {
        ASSERT_EQ(mount_vobs(c.mounted), 0);
    }
    for (size_t v : c.recorded) {
        VOB_mount_info rec;
        rec.tag = tag(v);
        ASSERT_EQ(tbs_str_to_oid(clientops_test::fixture_vobs()[v].replica.c_str(), &rec.replica), 0);
        rec.mounted = 1;
        ASSERT_EQ(TNAgent_Config::getInstance()->set_mount_state(rec), 0);
    }
    if (c.busy >= 0) {
        lyra().set_busy(tag(c.busy), true);
        if (c.frees_after_wait)
            g_free_on_sleep = tag(c.busy);
    }
    TNAgent_Server::set_online(c.online ? 1 : 0);
    lyra().clear_commands();
    int logouts = server().logout_count();

    Reply r = end_view();
    EXPECT_EQ(r.root, "EndView");
    EXPECT_EQ(r.attr("tx-id"), "42");
    EXPECT_EQ(r.status(), 0) << last_response();
    EXPECT_EQ(last_status(), 20026);
    for (size_t v : c.mounted)
        EXPECT_TRUE(has(r.message, "Unmounted VOB \"" + tag(v) + "\".")) << r.message;
    for (size_t v : c.recorded)
        EXPECT_TRUE(has(r.message, "Unmounted VOB \"" + tag(v) + "\".")) << r.message;
    EXPECT_EQ(g_sleeps, c.busy >= 0 ? 1 : 0);
    EXPECT_EQ(commands(LYRA_CMD_UNMOUNT), static_cast<int>(c.mounted.size() + c.recorded.size()) +
                                               (c.busy >= 0 ? 1 : 0));
    EXPECT_EQ(commands(LYRA_CMD_MOUNT), 0);
    EXPECT_EQ(commands(LYRA_CMD_RMVIEWTAG), 1);
    EXPECT_TRUE(lyra().mounts().empty());
    EXPECT_FALSE(registered());
    EXPECT_TRUE(TNAgent_Thread_Manager_Base::get_instance()->should_exit());
    EXPECT_EQ(server().logout_count() - logouts, c.online ? 1 : 0);
    // The record stays for the next start.
    for (size_t v : c.mounted)
        EXPECT_EQ(TNAgent_Config::getInstance()->get_mount_state(tag(v)), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndviewCases,
    ::testing::Values(EndCase{"both_mounted", {0, 1}, {}, -1, false, true},
                      EndCase{"busy_once", {0, 1}, {}, 0, true, true},
                      EndCase{"not_mounted_counts", {0}, {1}, -1, false, true},
                      EndCase{"none_mounted_offline", {}, {}, -1, false, false}),
    [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

// A VOB busy before and after the wait: EndView fails, every VOB unmounted
// before it is mounted again (or reported when that fails too), and the
// view goes on being served.
class EndviewBusyTwice : public EndviewTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EndviewBusyTwice, KeepsTheViewServed)
{
    const bool remount_fails = GetParam();
    ASSERT_EQ(mount_vobs(), 0);
    lyra().set_busy(tag(1), true);
    if (remount_fails)
        lyra().inject_status(LYRA_CMD_MOUNT, 1002, 1);
    lyra().clear_commands();
    int logouts = server().logout_count();

    Reply r = end_view();
    EXPECT_EQ(r.attr("tx-id"), "42");
    EXPECT_EQ(g_sleeps, 1);
    EXPECT_EQ(commands(LYRA_CMD_UNMOUNT), 3); // tag 0, tag 1 twice
    EXPECT_TRUE(has(r.message, "Unmounted VOB \"" + tag(0) + "\".")) << r.message;
    EXPECT_TRUE(has(r.message, "Unable to unmount VOB \"" + tag(1) + "\"")) << r.message;
    EXPECT_TRUE(has(r.message, "Some VOB(s) could not be unmounted.")) << r.message;
    EXPECT_FALSE(has(r.message, "VOB \"" + tag(1) + "\" (to restore")) << r.message;
    if (remount_fails) {
        EXPECT_EQ(r.status(), 20002) << last_response();
        EXPECT_TRUE(has(r.message, "Unable to remount VOB \"" + tag(0) + "\": error 20002")) << r.message;
        EXPECT_EQ(lyra().mounts().count(mount_of(0)), 0u);
    } else {
        EXPECT_NE(r.status(), 0) << last_response();
        EXPECT_TRUE(has(r.message, "Remounted VOB \"" + tag(0) + "\" (to restore")) << r.message;
        EXPECT_EQ(lyra().mounts().count(mount_of(0)), 1u);
    }
    EXPECT_NE(last_status(), 20026);
    EXPECT_EQ(lyra().mounts().count(mount_of(1)), 1u);
    EXPECT_EQ(commands(LYRA_CMD_RMVIEWTAG), 0);
    EXPECT_TRUE(registered());
    EXPECT_TRUE(TNAgent_View_Handler::has_view());
    EXPECT_FALSE(TNAgent_Thread_Manager_Base::get_instance()->should_exit());
    EXPECT_EQ(server().logout_count(), logouts);
}

INSTANTIATE_TEST_SUITE_P(Remount, EndviewBusyTwice, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "fails" : "succeeds");
                         });

// A signal with a VOB that will not unmount still ends the agent: the view
// is unregistered and the manager told to stop, without waiting for a
// connection handler that may never run.
TEST_F(EndviewTest, ForcedEndWithBusyVobStillStops)
{
    ASSERT_EQ(mount_vobs(), 0);
    lyra().set_busy(tag(0), true);
    lyra().clear_commands();
    EXPECT_EQ(TNAgent_Endview::forced_endview(1), 0);
    EXPECT_EQ(g_sleeps, 1);
    EXPECT_EQ(commands(LYRA_CMD_RMVIEWTAG), 1);
    EXPECT_FALSE(registered());
    EXPECT_TRUE(TNAgent_Thread_Manager_Base::get_instance()->should_exit());
}

// The forced end before the first request has installed a view only stops
// the manager.
class EndviewNoViewTest : public ClientOpsTest {};

TEST_F(EndviewNoViewTest, ForcedEndWithoutViewStopsTheManager)
{
    ASSERT_FALSE(TNAgent_View_Handler::has_view());
    EXPECT_EQ(TNAgent_Endview::forced_endview(1), 0);
    EXPECT_TRUE(TNAgent_Thread_Manager_Base::get_instance()->should_exit());
}

// An EndView before any view is served (a client's first request) is an
// error reply, not the end of the agent.
TEST_F(EndviewNoViewTest, EndViewWithoutViewIsRefused)
{
    Reply r = run_op(korvid_sim::client_endview_xml("5"));
    EXPECT_EQ(r.root, "EndView");
    EXPECT_EQ(r.attr("tx-id"), "5");
    EXPECT_EQ(r.status(), 20031) << last_response();
    EXPECT_TRUE(r.has_message());
    EXPECT_FALSE(TNAgent_Thread_Manager_Base::get_instance()->should_exit());
}

} // namespace
