// One HTTP request of the remote client on an easy handle borrowed from the
// session's pool: its URL, header lines, form fields and TLS settings, the
// transfer, and the mapping of the outcome to a status.
#ifndef ODFS_REMOTE_CLIENT_HTTP_CLIENT_BASE_H
#define ODFS_REMOTE_CLIENT_HTTP_CLIENT_BASE_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

typedef void CURL;
struct curl_slist;
class RClient_CB;
class RClient_Session;

class Http_Client_Base {
public:
    Http_Client_Base(bool post, const std::string &url, RClient_Session *session,
                     const std::string &keystore_path, const std::string &keystore_password,
                     RClient_CB *sink, std::vector<std::string> *response_headers);
    virtual ~Http_Client_Base();
    Http_Client_Base(const Http_Client_Base &) = delete;
    Http_Client_Base &operator=(const Http_Client_Base &) = delete;

    // Adds the method's own options just before the transfer.
    virtual int set_additional_args() = 0;
    virtual void add_request_field(const std::string &name, const std::string &value) = 0;

    // Sets the transfer's options: 0 or 30003.
    int init();
    void add_header(const std::string &line);
    int set_http_headers();
    // The transfer: 0, 1 (the form could not be attached) or 30001-30004.
    int execute();
    int set_proxy(const std::string &host, int port, const std::string &user,
                  const std::string &password);
    int set_write_function(size_t (*function)(char *, size_t, size_t, void *));
    std::string get_error_message() const { return m_error_message; }
    bool is_executed() const { return m_executed; }
    const std::vector<std::string> &get_request_headers() const { return m_request_headers; }
    CURL *get_handle() const { return m_handle; }
    // A closing call (the logout of an ending session): it runs while the
    // session's transfers are held, and ends, finished or not, after ms
    // milliseconds. Before init.
    void set_closing_limit(long ms) { m_closing_limit_ms = ms; }

    static size_t write_data_callback(char *data, size_t size, size_t count, void *sink);
    static size_t write_header_callback(char *line, size_t size, size_t count, void *headers);
    // Called by libcurl about once a second and on every block: non-zero
    // (the session cancelled the transfers since this one began) aborts it.
    // A hold of the session's transfers aborts it too, unless it is a
    // closing call. So does an overdue pending end of the session, when the
    // transfer moves no byte or began since the end was overdue
    // (RClient_Session).
    static int transfer_info_callback(void *client, long long down_total, long long down_now, long long up_total,
                                      long long up_now);

protected:
    bool m_executed = false;
    bool m_post;
    std::string m_url;
    std::vector<std::string> m_request_headers;
    std::vector<std::pair<std::string, std::string>> m_fields;
    CURL *m_handle;
    char m_error_buffer[256];
    RClient_CB *m_sink;
    std::vector<std::string> *m_response_headers;
    std::string m_error_message;
    curl_slist *m_header_list = nullptr;
    RClient_Session *m_session;
    std::string m_keystore_path;
    std::string m_keystore_password;
    // The session's cancel generation when this transfer was set up.
    unsigned m_cancel_generation = 0;
    // Above 0: a closing call bounded to this many milliseconds.
    long m_closing_limit_ms = 0;
    // The transfer ended because the session's transfers were held.
    bool m_held = false;
    // Bytes moved so far, when they last changed and when the transfer
    // began (steady milliseconds): how long the transfer has been silent,
    // and whether it began after the session's pending end was overdue.
    long long m_moved = 0;
    long long m_moved_at = 0;
    long long m_began_at = 0;

private:
    // Sets one option; on failure the catalogue's text and libcurl's.
    template <typename T> int set_option(int option, T value);
};

#endif
