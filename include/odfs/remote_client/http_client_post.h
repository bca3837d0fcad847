// A form POST: the form fields go out as multipart/form-data parts.
#ifndef ODFS_REMOTE_CLIENT_HTTP_CLIENT_POST_H
#define ODFS_REMOTE_CLIENT_HTTP_CLIENT_POST_H

#include "odfs/remote_client/http_client_base.h"

// Adds a libcurl form to Http_Client_Base, held by pointer so that this forward declaration is
// enough here.
struct curl_mime;

class Http_Client_Post : public Http_Client_Base {
public:
    Http_Client_Post(const std::string &url, RClient_Session *session,
                     const std::string &keystore_path, const std::string &keystore_password,
                     RClient_CB *sink, std::vector<std::string> *response_headers);
    ~Http_Client_Post() override;

    int set_additional_args() override;
    void add_request_field(const std::string &name, const std::string &value) override;

private:
    // Null until a form is created; curl_mime_free accepts null, so releasing it needs no check.
    curl_mime *m_form = nullptr;
};

#endif
