// RPC request as a form POST.
#include "odfs/remote_client/rclient_request_generator_post.h"

#include "odfs/remote_client/http_client_post.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TraceScope.h"

// Sends an RPC as a form POST to the session's own URL, with the call named in a field and not in
// the address. The constructor creates the HTTP client from the session's settings, and
// send_request() fills in headers and fields after a successful init() and executes it.
RClient_Request_Generator_Post::RClient_Request_Generator_Post(
    RClient_CB *sink, std::vector<std::string> *response_headers)
    : RClient_Request_Generator(sink, response_headers)
{
    RClient_Session *session = RClient_Session::get_session();
    m_client.reset(new Http_Client_Post(session->get_url(), session,
                                        session->get_keystore_file(),
                                        session->get_keystore_password(), sink,
                                        response_headers));
}

int RClient_Request_Generator_Post::send_request(const std::string &rpc_name,
                                                 const std::string &args)
{
    TraceScope ts("RCLIENT", "RClient_Request_Generator_Post", "send_request");
    int status = m_client->init();
    if (status == 0) {
        add_standard_headers(rpc_name);
        m_client->add_header("Content-Type:multipart/form-data");
        m_client->add_request_field("rpc", rpc_name);
        // All arguments travel as one field, so the receiver has to split the text into its lines.
        m_client->add_request_field("rpcargs", args);
        status = m_client->execute();
    }
    // Reached by a failed init() as well as a failed execute(), so both report their message the
    // same way.
    if (status != 0) {
        m_error_message += m_client->get_error_message();
        ts.trace(1, "Error message = %s", m_error_message.c_str());
    }
    return status;
}
