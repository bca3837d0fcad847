// Logout command.
#include "odfs/remote_client/logout.h"

#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TraceScope.h"

static std::string logout_url()
{
    return RClient_Session::get_session()->get_url() + "/logout";
}

Logout::Logout() : RClient_Abstract_Cmd("", true, logout_url())
{
    TraceScope ts("RCLIENT", "Logout", "Logout");
    ts.trace(4, "URL is %s", logout_url().c_str());
}

int Logout::marshal_request(RClient_Request_Args *)
{
    // Each send starts a new reply (a refused first send had an HTML body).
    m_had_content = false;
    return 0;
}

int Logout::unmarshal_response()
{
    if (!reply_empty())
        m_had_content = true;
    int rc = read_parts([](const std::string &) { return 0; });
    if (transfer_complete() && m_had_content)
        RClient_Session::get_session()->clear_cookies();
    return rc;
}
