// What the view-synchronisation tests that talk to the simulated server
// share: a logged-in session, a served view (whose uuid every command
// carries) and the worker pool, online. Fatal failures are reported through
// the calling test (check HasFatalFailure after the call).
#ifndef SYNC_SERVED_VIEW_H
#define SYNC_SERVED_VIEW_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "odfs/remote_client/login.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Scoreboard.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"

namespace sync_test {

// Logs in at login_url (the session's own requests go to session_url) and
// serves the view view_uuid stored at stg; *served tells whether the view
// handler now holds it (the caller deletes the handler when it does).
inline void serve_view(const std::string &session_url, const std::string &login_url, const std::string &stg,
                       const std::string &cache, const char *view_uuid, bool *served)
{
    RClient_Session *s = RClient_Session::get_session();
    s->flush_curl_handles();
    s->clear_cookies();
    s->set_time_outs(10, 10);
    s->init(session_url, "alice", "", "secret", "grp", "g1,g2", "", "", "", 0, "", "");
    Login login("alice", "secret", "", "grp", "g1,g2", login_url, "", "", "", 0);
    ASSERT_EQ(login.run(), 0);

    TNAgent_View_Handler::get_instance(stg);
    TNAgent_View_Handler::set_view(TNAgent_View::create_new(stg, cache, view_uuid, "vw", "unix", "tarn", 0));
    *served = TNAgent_View_Handler::has_view();
    ASSERT_TRUE(*served);
}

// Starts the worker pool and puts the agent online.
inline void start_pool()
{
    ASSERT_EQ(TNAgent_Thread_Manager_Base::get_instance()->initialize(3), 0);
    TNAgent_Server::set_online(1);
}

// Waits (bounded) until the pool has no queued or running work: the
// background reads, and the driver flushes that a finished read queues as
// foreground work, which must not outlive the served view.
inline void settle_pool()
{
    TNAgent_Thread_Manager_Base *m = TNAgent_Thread_Manager_Base::get_instance();
    m->wait_for_background();
    for (int i = 0; i < 4000; i++) {
        TNAgent_Thread_Manager_Base::Counts c = m->counts();
        if (c.foreground_queued == 0 && c.foreground_running == 0 && c.background_queued == 0 &&
            c.background_running == 0 && TNAgent_Readdir_Scoreboard::board_size() == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "pool still busy";
}

} // namespace sync_test

#endif
