// A plain GET: no form fields.
#ifndef ODFS_REMOTE_CLIENT_HTTP_CLIENT_GET_H
#define ODFS_REMOTE_CLIENT_HTTP_CLIENT_GET_H

#include "odfs/remote_client/http_client_base.h"

// Gives Http_Client_Base a variant whose additional-arguments step does nothing and reports 0, and
// whose request fields are discarded.
class Http_Client_Get : public Http_Client_Base {
public:
    Http_Client_Get(const std::string &url, RClient_Session *session,
                    const std::string &keystore_path, const std::string &keystore_password,
                    RClient_CB *sink, std::vector<std::string> *response_headers);

    int set_additional_args() override { return 0; }
    // A field passed here vanishes without an error, so a caller's arguments must already be in
    // the URL.
    void add_request_field(const std::string &, const std::string &) override {}
};

#endif
