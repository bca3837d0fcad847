// The view handler and the frame's shutdown machinery in one process. The
// frame keeps process-wide state, so each frame case runs in a child
// process of its own (see main).
#include "agent_test_util.h"
#include "ks/pfm.h"
#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Request_Handler.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "TNAgent_Test_Op.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/tarn_agent_frame.h"
#include "lyra/lyra_ioctl.h"
#include "sim/client_sim.h"
#include "sim/lyra_sim.h"
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace {

class ViewHandler : public korvid_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        pfm_init(); // this thread is the main thread
        tna_set_op_factory(TNAgent_Test_Op::factory());
    }
    void TearDown() override
    {
        tna_set_op_factory(nullptr);
        SandboxTest::TearDown();
    }
};

TEST_F(ViewHandler, OneHandlerForOneStorage)
{
    TNAgent_View_Handler *h = TNAgent_View_Handler::get_instance(path("a"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(TNAgent_View_Handler::get_instance(path("a")), h);
    EXPECT_EQ(TNAgent_View_Handler::get_instance(path("b")), nullptr);
    EXPECT_EQ(h->storage_location(), path("a"));
    delete h;
    // Once deleted, a new one may be made.
    h = TNAgent_View_Handler::get_instance(path("b"));
    ASSERT_NE(h, nullptr);
    delete h;
}

TEST_F(ViewHandler, AFirstRequestThatInstallsNoViewFails)
{
    struct Case {
        const char *request;
        int status;
        const char *reply;
    } cases[] = {
        {"not xml", TNA_E_BAD_REQUEST, "status-code=\"20021\""},
        {"<Fail status=\"20033\"/>", 20033, "status-code=\"20033\""},
        // Answered, but no view to serve.
        {"<Echo/>", TNA_E_UNREADABLE, "<Echo/>"},
        // No view in the storage.
        {"<StartView/>", TNA_E_UNREADABLE, "status-code=\"20019\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        std::unique_ptr<TNAgent_View_Handler> h(TNAgent_View_Handler::get_instance(path("none")));
        ASSERT_TRUE(h);
        std::istringstream in(korvid_sim::client_first_input(c.request));
        std::ostringstream out;
        EXPECT_EQ(h->prepare_view(in, out), c.status);
        std::string body;
        ASSERT_EQ(korvid_sim::client_parse_stdout(out.str(), &body), 0) << out.str();
        EXPECT_NE(body.find(c.reply), std::string::npos) << body;
        EXPECT_FALSE(TNAgent_View_Handler::has_view());
    }
}

TEST(DriverRequestHandler, AHandlerThatCannotBeMadeEndsTheProcessWithAFailure)
{
    EXPECT_EXIT(
        {
            pfm_init();
            TNAgent_LYRA_Request_Handler::set_maker([]() -> TNAgent_LYRA_Request_Handler * { return nullptr; });
            TNAgent_LYRA_Request_Handler::get_instance();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(TNA_EXIT_START), "");
}

// A driver request handler whose device cannot be opened.
class Failing_LYRA_Handler : public TNAgent_LYRA_Request_Handler {
public:
    int start_listening() override { return TNA_E_FAILED; }
};

TEST_F(ViewHandler, AServiceThatCannotStartUndoesTheDriverRegistration)
{
    const std::string first = korvid_sim::client_first_input(
        "<MkView view-uuid=\"0badc0de.11223344.5566.77:88:99:aa:bb:cd\" server-tag=\"vw\" text-mode=\"unix\" "
        "view-type=\"tarn\" cltxt-cache-dir=\"" + path("cache") + "\" server-url=\"http://127.0.0.1:1/\"/>");
    const std::string storage = path("stg");
    EXPECT_EXIT(
        {
            korvid_sim::LyraSim sim;
            if (sim.start() != 0)
                std::_Exit(10);
            TNAgent_LYRA_Request_Handler::set_maker([]() -> TNAgent_LYRA_Request_Handler * {
                return new Failing_LYRA_Handler;
            });
            TNAgent_View_Handler *h = TNAgent_View_Handler::get_instance(storage);
            std::istringstream in(first);
            std::ostringstream out;
            if (h->prepare_view(in, out) != 0 || sim.view_tags().count("vw") != 1)
                std::_Exit(11);
            if (h->run() != TNA_E_FAILED)
                std::_Exit(12);
            int removed = 0;
            for (const auto &c : sim.commands())
                removed += c.word(0) == LYRA_CMD_RMVIEWTAG;
            std::_Exit(removed == 1 && sim.view_tags().empty() ? 0 : 13);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- the frame's shutdown sources, each in a child process ----

std::atomic<int> g_started{0};
std::atomic<int> g_endviews{0};
std::atomic<int> g_failures{0};

// An end view that takes a while, so a caller that does not wait for it
// would be seen, and fails while g_failures lasts.
int slow_endview(int signal_triggered)
{
    g_started++;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_endviews++;
    if (!signal_triggered)
        return TNA_E_FAILED;
    return g_failures.fetch_sub(1) > 0 ? TNA_E_IN_PROGRESS : 0;
}

const TNAgent_Op_Factory kSlowFactory = {nullptr, nullptr, slow_endview, nullptr, nullptr};

// Runs a case in a child: exit 0 when every check held, else the line of
// the first one that failed.
#define CHILD_CHECK(cond)                                                                                   \
    do {                                                                                                   \
        if (!(cond))                                                                                       \
            std::_Exit(__LINE__ & 0xff ? __LINE__ & 0xff : 1);                                             \
    } while (0)

void start_frame(int failures)
{
    pfm_init();
    g_failures = failures;
    tna_set_op_factory(&kSlowFactory);
    CHILD_CHECK(tna_start_shutdown_threads() == 0);
}

TEST(FrameShutdown, ConsoleEventsWaitForTheEndViewAndJoinTheThreadOnce)
{
    EXPECT_EXIT(
        {
            start_frame(0);
            // The ignored events change nothing.
            CHILD_CHECK(console_ctrl(5) == 0);
            CHILD_CHECK(tna_shutdown_flag() == 0);
            CHILD_CHECK(console_ctrl(TNA_CTRL_C) == 0);
            CHILD_CHECK(g_endviews == 1);
            CHILD_CHECK(tna_shutdown_flag() == 2);
            // Later events and the session end find the thread joined.
            CHILD_CHECK(console_ctrl(TNA_CTRL_CLOSE) == 0);
            CHILD_CHECK(window_msg(nullptr, TNA_WM_ENDSESSION, 0, 0) == 0);
            CHILD_CHECK(g_endviews == 1);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FrameShutdown, AFailedEndViewRearmsTheShutdownWait)
{
    EXPECT_EXIT(
        {
            start_frame(1);
            // Through the window: the session end waits for the end view,
            // which fails and leaves the agent running.
            CHILD_CHECK(window_msg(nullptr, TNA_WM_QUERYENDSESSION, 0, 0) == 0);
            CHILD_CHECK(g_endviews == 0);
            CHILD_CHECK(window_msg(nullptr, TNA_WM_ENDSESSION, 0, 0) == 0);
            CHILD_CHECK(g_endviews == 1);
            CHILD_CHECK(tna_shutdown_flag() == 0);
            // A signal asks again, and this time the end view ends it.
            tarn_agent_signal(SIGTERM);
            CHILD_CHECK(agent_test::eventually([] { return tna_endview_rounds() == 2; }));
            CHILD_CHECK(g_endviews == 2);
            CHILD_CHECK(tna_shutdown_flag() == SIGTERM);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FrameShutdown, ARequestWhileAFailingEndViewRunsIsNotLost)
{
    EXPECT_EXIT(
        {
            start_frame(1);
            tarn_agent_signal(SIGTERM);
            CHILD_CHECK(agent_test::eventually([] { return g_started == 1; }));
            tarn_agent_signal(SIGINT);
            // The first end view fails; the second request gets one of its own.
            CHILD_CHECK(agent_test::eventually([] { return tna_endview_rounds() == 2; }));
            CHILD_CHECK(g_endviews == 2);
            CHILD_CHECK(tna_shutdown_flag() == SIGINT);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FrameShutdown, QuitOnTheWindowAsksForShutdownAndClosesIt)
{
    EXPECT_EXIT(
        {
            start_frame(0);
            CHILD_CHECK(tna_post_window_message(TNA_WM_QUERYENDSESSION) == 0);
            CHILD_CHECK(tna_post_window_message(TNA_WM_QUIT) == 0);
            CHILD_CHECK(agent_test::eventually([] { return tna_endview_rounds() == 1; }));
            CHILD_CHECK(tna_shutdown_flag() == 2);
            CHILD_CHECK(agent_test::eventually([] { return tna_post_window_message(TNA_WM_QUIT) != 0; }));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

// Death tests re-execute the test binary, so each frame case starts in a
// fresh process with no frame threads and no handler.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
