// A request sent as a GET of its own URL (logout, file contents).
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_REQUEST_GENERATOR_GET_H
#define ODFS_REMOTE_CLIENT_RCLIENT_REQUEST_GENERATOR_GET_H

#include "odfs/remote_client/rclient_request_generator.h"

class RClient_Request_Generator_Get : public RClient_Request_Generator {
public:
    RClient_Request_Generator_Get(const std::string &url, RClient_CB *sink,
                                  std::vector<std::string> *response_headers);
    virtual int send_request(const std::string &rpc_name);
};

#endif
