// Plain GET of the remote client.
#include "odfs/remote_client/http_client_get.h"

// Passes its arguments on to Http_Client_Base, with false as the first one where the form POST
// client passes true, and adds no behaviour of its own here.
Http_Client_Get::Http_Client_Get(const std::string &url, RClient_Session *session,
                                 const std::string &keystore_path,
                                 const std::string &keystore_password, RClient_CB *sink,
                                 std::vector<std::string> *response_headers)
    : Http_Client_Base(false, url, session, keystore_path, keystore_password, sink,
                       response_headers)
{
}
