#include "odfs/tarn_agent/TNAgent_Connect.h"

#include <cstdlib>
#include <mutex>

#include "odfs/remote_client/login.h"
#include "odfs/remote_client/logout.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "tbs/tbs_status.h"

namespace {

// The bound of an ending session's logout: a sane server answers within
// milliseconds, and EndView is to be answered within two seconds whatever
// the server does.
const long kClosingLogoutMs = 1000;
// How long Disconnect waits for the background work it ended.
const int kBackgroundEndMs = 5000;

TNAgent_View *served_view()
{
    return TNAgent_View_Handler::has_view() ? TNAgent_View_Handler::get_view() : nullptr;
}

// The agent log of the served view, or null.
TNAgent_Log *agent_log()
{
    TNAgent_View *view = served_view();
    return view != nullptr ? TNAgent_Log::get_instance(view->get_storage_location()) : nullptr;
}

// Goes offline and drops the transfer handles of the session that was.
void go_offline()
{
    TNAgent_Server::set_online(0);
    RClient_Session::get_session()->flush_curl_handles();
}

} // namespace

// ---------------------------------------------------------------- Connect

TNAgent_Connect::TNAgent_Connect(const std::string &request, QvXmlDoc *doc) : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

void TNAgent_Connect::parse_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Connect", "parse_request");
    QvXmlElem *root = parse_validate_request(true);
    if (root == nullptr)
        return;
    ts.trace(4, "Looking for server information");
    if (TNAgent_Server::parse_server_info(root, false, false) != 0) {
        ts.trace(1, "No server information in request");
        status_ = TNA_E_SERVER_INFO;
    }
}

int TNAgent_Connect::connect_to_server(std::string &message)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Connect", "connect_to_server");
    if (!TNAgent_Server::is_valid()) {
        TNAgent_View *view = served_view();
        const std::string storage = view != nullptr ? view->get_storage_location() : std::string();
        message += TNAgent_Util::format(_tna_lib_lib_msg_table_adr(), TNA_LIB_SERVER_INFO_INVALID, storage.c_str());
        return TNA_E_SERVER_INFO;
    }
    // One consistent copy: a Connect or StartView elsewhere may change them.
    const TNAgent_Server::Settings s = TNAgent_Server::get_settings();
    ts.trace(2, "Login with url %s, user %s, pass %s, domain %s", s.server_url.c_str(), s.user.c_str(),
             s.password.empty() ? "<empty>" : "<not empty>", s.domain.c_str());
    Login login(s.user, s.password, s.domain, s.primary_group, s.groups, s.server_url, s.proxy_user,
                s.proxy_password, s.proxy_host, std::atoi(s.proxy_port.c_str()));
    login.run();
    int server_status = 0;
    if (login.check_rpc_status(agent_log(), message, server_status) != 0) {
        ts.trace(1, "Login failed, server status %d", server_status);
        go_offline();
        return TNA_E_CONNECT;
    }
    RClient_Session::get_session()->print_session();
    return 0;
}

void TNAgent_Connect::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Connect", "process_request");
    // The settings are written and used under the same lock, so two
    // Connects never log in with a mix of each other's credentials.
    std::lock_guard<std::mutex> hold(TNAgent_Server::server_mutex());
    parse_request();
    if (status_ != 0)
        return;
    if (TNAgent_Server::get_online()) {
        ts.trace(2, "Server is already online!");
        status_ = 0;
        return;
    }
    status_ = connect_to_server(status_message_);
    if (status_ != 0)
        return;
    // What was cached offline may be stale against the server.
    int inval = TNAgent_View_Handler::has_view() ? get_ioctl() : TNA_E_MISSING;
    if (inval == 0)
        inval = TNAgent_Metadata::view_inval_view(ioctl_, true, true, false);
    if (inval != 0)
        ts.trace(1, "Unable to invalidate view in LYRA: %s", tbs_strerror(inval));
    TNAgent_Server::set_online(1);
}

std::string &TNAgent_Connect::get_response(std::string &out)
{
    common_response(out);
    if (out.empty())
        status_ = TNA_E_MISSING;
    return out;
}

// ------------------------------------------------------------- Disconnect

TNAgent_Disconnect::TNAgent_Disconnect(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp(request, doc)
{
    supported_version_ = "1";
}

void TNAgent_Disconnect::parse_request()
{
    parse_validate_request(true);
}

void TNAgent_Disconnect::process_request()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Disconnect", "process_request");
    std::lock_guard<std::mutex> hold(TNAgent_Server::server_mutex());
    parse_request();
    if (status_ != 0)
        return;
    if (!TNAgent_Server::get_online()) {
        ts.trace(2, "Server is already offline!");
        status_ = 0;
        return;
    }
    // Leaving the server: the transfers running end within a second and
    // none begins until the agent is offline; the background reads and
    // prefetches still queued would only be refused one by one, so they
    // are dropped. One that does not end (waiting on something else than
    // the server) is not waited for. The hold ends before the reply: the
    // client's next request may be a Connect.
    RClient_Session *session = RClient_Session::get_session();
    session->hold_transfers();
    TNAgent_Thread_Manager_Base *manager = TNAgent_Thread_Manager_Base::get_instance();
    if (manager && manager->drop_background(kBackgroundEndMs) != 0)
        ts.trace(1, "Background work still running after %d ms; going offline anyway", kBackgroundEndMs);
    perform_disconnect();
    session->release_transfers();
}

bool TNAgent_Disconnect::will_disconnect()
{
    parse_request();
    if (status_ != 0)
        return false;
    if (TNAgent_Server::get_online())
        return true;
    // Offline, a Connect that holds the server lock is logging in: this
    // request then finds the agent online and leaves the server, and must
    // not wait for a login the server keeps silent.
    std::unique_lock<std::mutex> lock(TNAgent_Server::server_mutex(), std::try_to_lock);
    return !lock.owns_lock();
}

void TNAgent_Disconnect::perform_disconnect()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Disconnect", "perform_disconnect");
    status_ = 0;
    closing_logout(); // going offline does not depend on the server's answer
    go_offline();
}

void TNAgent_Disconnect::closing_logout()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Disconnect", "closing_logout");
    const unsigned cut = RClient_Session::get_session()->transfers_cut();
    if (cut > 0) {
        ts.trace(2, "Logout skipped: %u transfer(s) to the server were ended", cut);
        return;
    }
    ts.trace(2, "Logout from server.");
    Logout logout;
    logout.set_closing_limit(kClosingLogoutMs);
    logout.run();
}

std::string &TNAgent_Disconnect::get_response(std::string &out)
{
    common_response(out);
    if (out.empty())
        status_ = TNA_E_MISSING;
    return out;
}
