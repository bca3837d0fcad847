// HTTP transport of the remote client over the libcurl easy interface.
#include "odfs/remote_client/http_client_base.h"

#include <cstring>

#include <curl/curl.h>

#include "ks/fileutl.h"
#include "odfs/remote_client/http_client_util.h"
#include "odfs/remote_client/rclient_cb.h"
#include "odfs/remote_client/rclient_codes.h"
#include "odfs/remote_client/rclient_msgs.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TraceScope.h"

// Runs one HTTP request on a curl handle borrowed from the session. The calls have an order: init
// sets the options and empties the header list, then add_header and set_proxy add to the request,
// and execute performs it and maps the outcome to a client code. While it runs, libcurl calls back
// with body data for the sink, header lines for the caller's vector, and progress ticks that let
// the session stop the transfer. Failures leave their text in m_error_message.
static const char subsys[] = "RCLIENT";
static const char class_name[] = "Http_Client_Base";
// The receive buffer of a GET (libcurl's default is 16 KiB).
static const long kGetBufferSize = 512L * 1024;

Http_Client_Base::Http_Client_Base(bool post, const std::string &url, RClient_Session *session,
                                   const std::string &keystore_path,
                                   const std::string &keystore_password, RClient_CB *sink,
                                   std::vector<std::string> *response_headers)
    : m_post(post), m_url(url), m_handle(session->get_curl_handle()), m_sink(sink),
      m_response_headers(response_headers), m_session(session), m_keystore_path(keystore_path),
      m_keystore_password(keystore_password)
{
    m_error_buffer[0] = '\0';
}

// The handle goes back to the session first; the header list it was given is freed after that.
Http_Client_Base::~Http_Client_Base()
{
    m_session->release_curl_handle(m_handle);
    if (m_header_list)
        curl_slist_free_all(m_header_list);
}

// Returns 0 on success, so calls can be chained with || and stop at the first failure. The value
// goes through libcurl's variadic call unconverted, so its type must be exact: numeric options
// need a long, hence 1L and not 1.
template <typename T> int Http_Client_Base::set_option(int option, T value)
{
    CURLcode rc = curl_easy_setopt(m_handle, static_cast<CURLoption>(option), value);
    if (rc == CURLE_OK)
        return 0;
    m_error_message = rclient_format_message(RCLIENT_MSG_SETOPT, static_cast<int>(rc),
                                             curl_easy_strerror(rc), option) +
                      m_error_buffer;
    return RCLIENT_REQUEST_FAILED;
}

int Http_Client_Base::init()
{
    TraceScope ts(subsys, class_name, "init");
    if (m_response_headers)
        m_response_headers->clear();
    // Headers added before init are lost here, so add_header has to come after it.
    m_request_headers.clear();
    // CURLOPT_NOSIGNAL keeps libcurl from using signals for its timeouts, which matters in a
    // threaded process. The error buffer is a member because libcurl keeps the pointer and writes
    // to it during the transfer.
    if (set_option(CURLOPT_NOSIGNAL, 1L) || set_option(CURLOPT_ERRORBUFFER, m_error_buffer) ||
        set_option(CURLOPT_URL, m_url.c_str()) || (m_post && set_option(CURLOPT_POST, 1L)) ||
        set_option(CURLOPT_WRITEFUNCTION, &Http_Client_Base::write_data_callback) ||
        set_option(CURLOPT_WRITEDATA, static_cast<void *>(m_sink)) ||
        set_option(CURLOPT_HEADERFUNCTION, &Http_Client_Base::write_header_callback) ||
        set_option(CURLOPT_HEADERDATA, static_cast<void *>(m_response_headers)))
        return RCLIENT_REQUEST_FAILED;
    int rc = http_set_tls_options(m_handle, false);
    if (rc != 0) {
        m_error_message = rclient_format_message(RCLIENT_MSG_TLS, rc,
                                                 curl_easy_strerror(static_cast<CURLcode>(rc))) +
                          m_error_buffer;
        return RCLIENT_REQUEST_FAILED;
    }
    // True when just one of the two is set: a path without a password, or the reverse, is refused.
    // Both empty means that no keystore is used.
    if (m_keystore_path.empty() != m_keystore_password.empty()) {
        m_error_message += "Internal error, improper option combination (keystore/password)\n";
        return RCLIENT_REQUEST_FAILED;
    }
    if (!m_keystore_path.empty()) {
        // The keystore is a PEM file of trusted certificates. A missing file
        // leaves the system's store in place rather than failing every
        // request of a user who never made one.
        if (fileutl_exists(m_keystore_path.c_str(), 1)) {
            if (set_option(CURLOPT_CAINFO, m_keystore_path.c_str()))
                return RCLIENT_REQUEST_FAILED;
        } else {
            ts.trace(4, "keystore \"%s\" not present, using the system store",
                     m_keystore_path.c_str());
        }
        // A ')' anywhere in the path marks a keystore kept for a single server and selects the
        // pinning branch below.
        if (m_keystore_path.find(')') == std::string::npos) {
            std::string marker = m_keystore_path + "_hnfail";
            if (fileutl_exists(marker.c_str(), 1)) {
                ts.trace(2, "hnfail file \"%s\" present--disabling hn check", marker.c_str());
                if (set_option(CURLOPT_SSL_VERIFYHOST, 0L))
                    return RCLIENT_REQUEST_FAILED;
            }
        } else {
            // A keystore kept for one server: its certificate is pinned
            // instead of checked against a CA and a host name. The pin (the
            // server's public key in the same file) keeps the check.
            if (set_option(CURLOPT_SSL_VERIFYHOST, 0L) || set_option(CURLOPT_SSL_VERIFYPEER, 0L) ||
                set_option(CURLOPT_PINNEDPUBLICKEY, m_keystore_path.c_str()))
                return RCLIENT_REQUEST_FAILED;
        }
    }
    // An empty proxy string also makes libcurl ignore the proxy environment variables. Since this
    // clears the proxy, set_proxy has to be called after init.
    if (set_option(CURLOPT_TCP_NODELAY, 1L) || set_option(CURLOPT_PROXY, ""))
        return RCLIENT_REQUEST_FAILED;
    // A GET brings a version's whole file: read in large pieces, it costs a
    // few system calls a megabyte instead of a hundred.
    if (!m_post && set_option(CURLOPT_BUFFERSIZE, kGetBufferSize))
        return RCLIENT_REQUEST_FAILED;
    // A transfer waiting on a silent server must still end when the view
    // does: the stall limit alone would hold it for minutes.
    m_cancel_generation = m_session->cancel_generation();
    // A lambda without captures converts to the plain function pointer libcurl needs, and it turns
    // curl_off_t into the long long that the member function takes.
    curl_xferinfo_callback info = [](void *client, curl_off_t down_total, curl_off_t down_now,
                                     curl_off_t up_total, curl_off_t up_now) {
        return Http_Client_Base::transfer_info_callback(client, down_total, down_now, up_total,
                                                        up_now);
    };
    // The progress callback is called only when CURLOPT_NOPROGRESS is 0, so without that option
    // cancelling would not work.
    if (set_option(CURLOPT_XFERINFOFUNCTION, info) ||
        set_option(CURLOPT_XFERINFODATA, static_cast<void *>(this)) ||
        set_option(CURLOPT_NOPROGRESS, 0L))
        return RCLIENT_REQUEST_FAILED;
    // Limits the whole transfer, unlike the stall limit below, which data in motion keeps
    // resetting.
    if (m_closing_limit_ms > 0 && set_option(CURLOPT_TIMEOUT_MS, m_closing_limit_ms))
        return RCLIENT_REQUEST_FAILED;
    long connect_seconds = m_session->get_connect_time_out();
    long stall_seconds = m_session->get_stall_time_out();
    // Values of 0 or less leave libcurl's own settings alone. With a stall time of 60, a transfer
    // averaging under one byte a second for 60 seconds is ended.
    if ((connect_seconds > 0 && set_option(CURLOPT_CONNECTTIMEOUT, connect_seconds)) ||
        (stall_seconds > 0 && (set_option(CURLOPT_LOW_SPEED_LIMIT, 1L) ||
                               set_option(CURLOPT_LOW_SPEED_TIME, stall_seconds))))
        return RCLIENT_REQUEST_FAILED;
    return 0;
}

void Http_Client_Base::add_header(const std::string &line)
{
    TraceScope ts(subsys, class_name, "add_header");
    if (ts.is_tracing(4)) {
        // The login header carries the encoded password: its value stays out.
        static const char secret[] = "x-morvex-login-credentials:";
        if (line.compare(0, sizeof secret - 1, secret) == 0)
            ts.trace(4, "Adding header [%s%s]", secret,
                     line.size() > sizeof secret - 1 ? "<not empty>" : "<empty>");
        else
            ts.trace(4, "Adding header [%s]", line.c_str());
    }
    // Only stored here; execute hands the lines to libcurl.
    m_request_headers.push_back(line);
}

int Http_Client_Base::set_http_headers()
{
    // The list is rebuilt from m_request_headers for each execute, so running again does not send
    // headers twice.
    if (m_header_list) {
        curl_slist_free_all(m_header_list);
        m_header_list = nullptr;
    }
    for (const std::string &line : m_request_headers) {
        // On failure curl_slist_append returns null and leaves the old list intact. Keeping the
        // result apart means m_header_list still owns that list and the destructor can free it.
        curl_slist *grown = curl_slist_append(m_header_list, line.c_str());
        if (!grown) {
            m_error_message = rclient_format_message(RCLIENT_MSG_SETOPT,
                                                     static_cast<int>(CURLE_OUT_OF_MEMORY),
                                                     curl_easy_strerror(CURLE_OUT_OF_MEMORY),
                                                     static_cast<int>(CURLOPT_HTTPHEADER));
            return RCLIENT_REQUEST_FAILED;
        }
        m_header_list = grown;
    }
    // libcurl does not copy the list, so it has to live in a member until the transfer is over.
    // With no headers the pointer is null, which removes any custom headers set on the handle
    // earlier.
    return set_option(CURLOPT_HTTPHEADER, m_header_list);
}

int Http_Client_Base::execute()
{
    TraceScope ts(subsys, class_name, "execute");
    if (set_http_headers())
        return RCLIENT_REQUEST_FAILED;
    if (set_additional_args())
        return 1;
    // libcurl writes to the buffer only when it has something to report, so old text would
    // otherwise end up in a new message.
    m_error_buffer[0] = '\0';
    // An ending session starts nothing new: the progress check that ends a
    // running transfer when the session's transfers are held is also
    // libcurl's first step, before any look-up or connection.
    m_moved = 0;
    // The idle time is measured from here until the first byte moves.
    m_moved_at = RClient_Session::steady_ms();
    m_began_at = m_moved_at;
    m_session->transfer_began();
    CURLcode rc = curl_easy_perform(m_handle);
    m_session->transfer_ended();
    m_executed = true;
    // m_held is set by the progress callback when the session is holding its transfers, and the
    // session is told once the transfer has been counted as ended.
    if (m_held)
        m_session->transfer_cut();
    // The progress callback returned nonzero, either for a held session or for a changed cancel
    // generation; both give the same message.
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        m_error_message = rclient_format_message(RCLIENT_MSG_CANCELLED);
        ts.trace(1, "%s", m_error_message.c_str());
        return RCLIENT_REQUEST_FAILED;
    }
    // A short body is no failure of its own: the response code decides and
    // the reader finds what is missing. Its text stays for the reader's
    // report.
    if (rc == CURLE_PARTIAL_FILE)
        m_error_message = rclient_format_message(RCLIENT_MSG_CLOSED, m_error_buffer);
    // A sink that refuses data ends up here too, as libcurl reports a write error for it.
    if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE) {
        m_error_message = rclient_format_message(RCLIENT_MSG_EXECUTE, static_cast<int>(rc),
                                                 curl_easy_strerror(rc)) +
                          m_error_buffer;
        ts.trace(1, "%s", m_error_message.c_str());
        return RCLIENT_REQUEST_FAILED;
    }
    // A short body with code 200 still returns 0, with the text about the closed connection left
    // in m_error_message. For the failing codes below, their own message replaces it.
    long code = 0;
    curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &code);
    switch (code) {
    case 200:
    case 201:
        return 0;
    case 401:
    case 403:
        m_error_message = rclient_format_message(RCLIENT_MSG_AUTH);
        return RCLIENT_AUTH_FAILED;
    case 404:
        m_error_message = rclient_format_message(RCLIENT_MSG_NOT_FOUND);
        return RCLIENT_NOT_FOUND;
    default:
        m_error_message = rclient_format_message(RCLIENT_MSG_HTTP_STATUS, static_cast<int>(code));
        // Any other code, such as 500, lands here with its number in the message.
        return RCLIENT_INCOMPLETE;
    }
}

int Http_Client_Base::set_proxy(const std::string &host, int port, const std::string &user,
                                const std::string &password)
{
    // An empty host leaves the proxy as it was, though the port is still set.
    if (!host.empty() && set_option(CURLOPT_PROXY, host.c_str()))
        return RCLIENT_REQUEST_FAILED;
    if (set_option(CURLOPT_PROXYPORT, static_cast<long>(port)))
        return RCLIENT_REQUEST_FAILED;
    if (!user.empty()) {
        // libcurl splits the pair at the first colon, so a password may contain one but a user
        // name may not. It copies the string, so the local can go out of scope.
        std::string pair = user + ":" + password;
        if (set_option(CURLOPT_PROXYUSERPWD, pair.c_str()))
            return RCLIENT_REQUEST_FAILED;
    }
    return 0;
}

// Replaces the callback that init installed, so it must be called after init. The new function
// still receives the sink as its last argument.
int Http_Client_Base::set_write_function(size_t (*function)(char *, size_t, size_t, void *))
{
    return set_option(CURLOPT_WRITEFUNCTION, function);
}

size_t Http_Client_Base::write_data_callback(char *data, size_t size, size_t count, void *sink)
{
    size_t total = size * count;
    // Nothing may unwind through libcurl's C frames: any failure aborts the
    // transfer instead.
    try {
        if (static_cast<RClient_CB *>(sink)->response_cb(data, total) == 0)
            return total;
    } catch (...) {
    }
    // libcurl takes any count other than total as a failure. For an empty chunk 0 would equal
    // total and look like success, so 1 is returned instead.
    return total == 0 ? 1 : 0;
}

// Returning nonzero makes libcurl abort the transfer.
int Http_Client_Base::transfer_info_callback(void *client, long long, long long down_now, long long,
                                             long long up_now)
{
    Http_Client_Base *self = static_cast<Http_Client_Base *>(client);
    const long long now = RClient_Session::steady_ms();
    // Movement in either direction restarts the idle clock, so a long upload does not count as
    // stalled.
    if (down_now + up_now != self->m_moved) {
        self->m_moved = down_now + up_now;
        self->m_moved_at = now;
    }
    // A transfer with a closing limit is not stopped by a held session, since its own time limit
    // ends it; a changed generation still does.
    if (self->m_closing_limit_ms > 0)
        return self->m_session->cancel_generation() != self->m_cancel_generation ? 1 : 0;
    // The session gets the start time and the idle milliseconds, and is asked this before the test
    // for held transfers.
    if (self->m_session->check_pending_end(self->m_began_at, now - self->m_moved_at) ||
        self->m_session->transfers_held()) {
        self->m_held = true;
        return 1;
    }
    return self->m_session->cancel_generation() != self->m_cancel_generation ? 1 : 0;
}

size_t Http_Client_Base::write_header_callback(char *line, size_t size, size_t count,
                                               void *headers)
{
    size_t total = size * count;
    // Lines end in CR LF, which is cut off: "ETag: x" arrives as 9 bytes and is kept as 7. The
    // blank line closing the headers is just those 2 bytes and is skipped, as is every line when
    // the caller gave no vector.
    if (total > 2 && headers) {
        try {
            static_cast<std::vector<std::string> *>(headers)->emplace_back(line, total - 2);
        } catch (...) {
            // Zero differs from total, so libcurl aborts the transfer and no exception passes
            // through its C code.
            return 0;
        }
    }
    return total;
}
