// Form POST of the remote client.
#include "odfs/remote_client/http_client_post.h"

#include <curl/curl.h>

#include "odfs/remote_client/rclient_codes.h"
#include "odfs/remote_client/rclient_msgs.h"

// Sends name and value pairs as a libcurl MIME form: add_request_field just collects them in
// m_fields, and set_additional_args later builds m_form from them and attaches it to m_handle, so
// fields must be added before that call.
Http_Client_Post::Http_Client_Post(const std::string &url, RClient_Session *session,
                                   const std::string &keystore_path,
                                   const std::string &keystore_password, RClient_CB *sink,
                                   std::vector<std::string> *response_headers)
    : Http_Client_Base(true, url, session, keystore_path, keystore_password, sink,
                       response_headers)
{
}

Http_Client_Post::~Http_Client_Post()
{
    // The handle must not keep a pointer to the freed form.
    if (m_form && m_handle)
        curl_easy_setopt(m_handle, CURLOPT_MIMEPOST, static_cast<curl_mime *>(nullptr));
    curl_mime_free(m_form);
}

void Http_Client_Post::add_request_field(const std::string &name, const std::string &value)
{
    m_fields.emplace_back(name, value);
}

int Http_Client_Post::set_additional_args()
{
    // Built anew on each call, so a form left by an earlier one is released first; curl_mime_free
    // accepts null.
    curl_mime_free(m_form);
    m_form = curl_mime_init(m_handle);
    bool ok = m_form != nullptr;
    for (const auto &field : m_fields) {
        if (!ok)
            break;
        curl_mimepart *part = curl_mime_addpart(m_form);
        // The explicit size lets a value hold zero bytes, while a name ends at its first one.
        ok = part && curl_mime_name(part, field.first.c_str()) == CURLE_OK &&
             curl_mime_data(part, field.second.data(), field.second.size()) == CURLE_OK;
    }
    if (!ok || curl_easy_setopt(m_handle, CURLOPT_MIMEPOST, m_form) != CURLE_OK) {
        m_error_message = rclient_format_message(RCLIENT_MSG_FORM);
        return RCLIENT_REQUEST_FAILED;
    }
    return 0;
}
