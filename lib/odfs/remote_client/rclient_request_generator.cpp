// Standard header lines of every RPC request.
#include "odfs/remote_client/rclient_request_generator.h"

#include "odfs/remote_client/rclient_session.h"

// Holds what the GET and POST requests share: the reply sink, the list for response headers, the
// boundary and the standard header lines. The constructor here leaves m_client unset; the derived
// constructors create it, and their send_request() calls add_standard_headers() between init() and
// execute().
const char RClient_Request_Generator::default_boundary[] = "N--------------yFzw90vjUjN03";

RClient_Request_Generator::RClient_Request_Generator(RClient_CB *sink,
                                                     std::vector<std::string> *response_headers)
    : m_sink(sink), m_response_headers(response_headers), m_boundary(default_boundary)
{
}

RClient_Request_Generator::~RClient_Request_Generator() = default;

void RClient_Request_Generator::add_standard_headers(const std::string &rpc_name)
{
    RClient_Session *session = RClient_Session::get_session();
    // Empty: no 100-continue round trip before the body.
    m_client->add_header("Expect:");
    m_client->add_header("Accept-Encoding:deflate");
    m_client->add_header("x-morvex-rpc-name:" + rpc_name);
    m_client->add_header("User-Agent:TNA / 1.0.0.0");
    // A request either continues the session through its cookies or carries the login data, never
    // both. Once the session's authenticated flag is cleared, the next request logs in again.
    if (session->is_authenticated()) {
        m_client->add_header("Cookie:JSESSIONID=" + session->get_jsessionid() +
                             ";Session=" + session->get_session_id());
    } else {
        m_client->add_header("x-morvex-login-credentials:" + session->get_credentials());
        m_client->add_header("x-morvex-login-primary-group:" + session->get_primary_group());
        m_client->add_header("x-morvex-login-groups-list:" + session->get_groups());
    }
}
