// The logout command: a GET of the server URL followed by "/logout". A reply
// with content ends the session's cookie; an empty reply leaves it.
#ifndef ODFS_REMOTE_CLIENT_LOGOUT_H
#define ODFS_REMOTE_CLIENT_LOGOUT_H

#include "odfs/remote_client/rclient_abstract_cmd.h"

class Logout : public RClient_Abstract_Cmd {
public:
    Logout();

    int marshal_request(RClient_Request_Args *args) override;
    int unmarshal_response() override;

private:
    bool m_had_content = false;
};

#endif
