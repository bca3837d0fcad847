// Request as a GET of its own URL.
#include "odfs/remote_client/rclient_request_generator_get.h"

#include "odfs/remote_client/http_client_get.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TraceScope.h"

// Sends an RPC as a GET of a URL given by the caller, while keystore data comes from the
// process-wide session. The constructor creates the HTTP client with the sink and header list, and
// send_request() then runs init(), the standard headers and execute() in that order.
RClient_Request_Generator_Get::RClient_Request_Generator_Get(
    const std::string &url, RClient_CB *sink, std::vector<std::string> *response_headers)
    : RClient_Request_Generator(sink, response_headers)
{
    RClient_Session *session = RClient_Session::get_session();
    m_client.reset(new Http_Client_Get(url, session, session->get_keystore_file(),
                                       session->get_keystore_password(), sink,
                                       response_headers));
}

int RClient_Request_Generator_Get::send_request(const std::string &rpc_name)
{
    TraceScope ts("RCLIENT", "RClient_Request_Generator_Get", "send_request");
    int status = m_client->init();
    // A failed init() ends the request before a header is added or anything is executed; the
    // client's message is kept for the caller.
    if (status != 0) {
        m_error_message += m_client->get_error_message();
        return status;
    }
    add_standard_headers(rpc_name);
    status = m_client->execute();
    if (status != 0) {
        m_error_message += m_client->get_error_message();
        ts.trace(1, "Error message = %s", m_error_message.c_str());
    }
    return status;
}
