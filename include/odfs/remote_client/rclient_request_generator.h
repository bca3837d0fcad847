// Sends one RPC request through the HTTP transport with the standard header
// lines; the POST and GET generators derive from it.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_REQUEST_GENERATOR_H
#define ODFS_REMOTE_CLIENT_RCLIENT_REQUEST_GENERATOR_H

#include <memory>
#include <string>
#include <vector>

#include "odfs/remote_client/http_client_base.h"

class RClient_CB;

class RClient_Request_Generator {
public:
    static const char default_boundary[];

    RClient_Request_Generator(RClient_CB *sink, std::vector<std::string> *response_headers);
    virtual ~RClient_Request_Generator();
    RClient_Request_Generator(const RClient_Request_Generator &) = delete;
    RClient_Request_Generator &operator=(const RClient_Request_Generator &) = delete;

    // "Expect:", "Accept-Encoding:deflate", "x-morvex-rpc-name:<rpc>",
    // "User-Agent:TNA / 1.0.0.0", then the session cookie, or the three login
    // lines while the session is not authenticated.
    void add_standard_headers(const std::string &rpc_name);
    std::vector<std::string> *get_response_headers() { return m_response_headers; }
    std::string get_error_message() const { return m_error_message; }
    Http_Client_Base *get_http_client() const { return m_client.get(); }

protected:
    std::unique_ptr<Http_Client_Base> m_client;
    RClient_CB *m_sink;
    std::vector<std::string> *m_response_headers;
    std::string m_boundary;
    std::string m_error_message;
};

#endif
