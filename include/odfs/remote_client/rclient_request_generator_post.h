// An RPC sent as a form POST to the session's server URL.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_REQUEST_GENERATOR_POST_H
#define ODFS_REMOTE_CLIENT_RCLIENT_REQUEST_GENERATOR_POST_H

#include "odfs/remote_client/rclient_request_generator.h"

class RClient_Request_Generator_Post : public RClient_Request_Generator {
public:
    RClient_Request_Generator_Post(RClient_CB *sink, std::vector<std::string> *response_headers);
    // Form fields "rpc" and "rpcargs", in this order: 0 or the transport's status.
    virtual int send_request(const std::string &rpc_name, const std::string &args);
};

#endif
