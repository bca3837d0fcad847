// Process-wide remote session and its pool of HTTP handles.
#include "odfs/remote_client/rclient_session.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include "odfs/remote_client/http_client_util.h"
#include "rclient_i18n.h"
#include "odfs/tarn_agent/TraceScope.h"

static const char subsys[] = "RCLIENT";
static const char class_name[] = "RClient_Session";

// Generous: a slow but living server is never cut off; only one that stays
// silent this long is.
static const long default_connect_seconds = 60;
static const long default_stall_seconds = 300;

namespace {
class Session_Lock {
public:
    explicit Session_Lock(qvthread_mutex_t *m) : m_mutex(m) { qvthread_mutex_lock(m_mutex); }
    ~Session_Lock() { qvthread_mutex_unlock(m_mutex); }
    Session_Lock(const Session_Lock &) = delete;
    Session_Lock &operator=(const Session_Lock &) = delete;

private:
    qvthread_mutex_t *m_mutex;
};

const char *masked(const std::string &secret)
{
    return secret.empty() ? "<empty>" : "<not empty>";
}
} // namespace

RClient_Session::RClient_Session()
    : m_connect_time_out(default_connect_seconds), m_stall_time_out(default_stall_seconds)
{
    qvthread_mutex_init_noraise(&m_mutex);
}

RClient_Session *RClient_Session::get_session()
{
    static std::mutex create_mutex;
    static RClient_Session *session = nullptr;
    std::lock_guard<std::mutex> lock(create_mutex);
    if (!session) {
        TraceScope ts(subsys, class_name, "get_session");
        http_global_init();
        ts.trace(4, "After curl_global_init");
        session = new RClient_Session();
    }
    return session;
}

void RClient_Session::init(const std::string &url, const std::string &user,
                           const std::string &domain, const std::string &password,
                           const std::string &primary_group, const std::string &groups,
                           const std::string &proxy_user, const std::string &proxy_password,
                           const std::string &proxy_host, int proxy_port,
                           const std::string &keystore_file, const std::string &keystore_password)
{
    Session_Lock lock(&m_mutex);
    m_url = url;
    m_user = user;
    m_domain = domain;
    m_password = password;
    m_primary_group = primary_group;
    m_groups = groups;
    m_proxy_user = proxy_user;
    m_proxy_password = proxy_password;
    m_proxy_host = proxy_host;
    m_proxy_port = proxy_port;
    m_keystore_file = keystore_file;
    m_keystore_password = keystore_password;
    m_authenticated = false;
}

void RClient_Session::set_session_id(const std::string &id)
{
    Session_Lock lock(&m_mutex);
    m_session_id = id;
    m_authenticated = true;
}

void RClient_Session::set_jsessionid(const std::string &value)
{
    Session_Lock lock(&m_mutex);
    m_jsessionid = value;
}

void RClient_Session::set_authenticated(bool authenticated)
{
    Session_Lock lock(&m_mutex);
    m_authenticated = authenticated;
}

void RClient_Session::clear_cookies()
{
    Session_Lock lock(&m_mutex);
    m_jsessionid.clear();
    m_session_id.clear();
    m_authenticated = false;
}

std::string RClient_Session::get_jsessionid() const
{
    Session_Lock lock(&m_mutex);
    return m_jsessionid;
}

std::string RClient_Session::get_session_id() const
{
    Session_Lock lock(&m_mutex);
    return m_session_id;
}

bool RClient_Session::is_authenticated() const
{
    Session_Lock lock(&m_mutex);
    return m_authenticated;
}

std::string RClient_Session::get_url() const
{
    Session_Lock lock(&m_mutex);
    return m_url;
}

std::string RClient_Session::get_primary_group() const
{
    Session_Lock lock(&m_mutex);
    return m_primary_group;
}

std::string RClient_Session::get_groups() const
{
    Session_Lock lock(&m_mutex);
    return m_groups;
}

RClient_Proxy_Settings RClient_Session::get_proxy() const
{
    Session_Lock lock(&m_mutex);
    RClient_Proxy_Settings p;
    p.host = m_proxy_host;
    p.port = m_proxy_port;
    p.user = m_proxy_user;
    p.password = m_proxy_password;
    return p;
}

std::string RClient_Session::get_keystore_file() const
{
    Session_Lock lock(&m_mutex);
    return m_keystore_file;
}

std::string RClient_Session::get_keystore_password() const
{
    Session_Lock lock(&m_mutex);
    return m_keystore_password;
}

std::string RClient_Session::get_credentials() const
{
    std::string text;
    {
        Session_Lock lock(&m_mutex);
        text = m_domain.empty() ? m_user + ":" + m_password
                                : m_domain + "\\" + m_user + ":" + m_password;
    }
    std::string wire;
    if (!rclient_to_wire_charset(text, &wire)) {
        // The header then carries no credentials and the server refuses the
        // login; the reason stays in the trace.
        TraceScope ts(subsys, class_name, "get_credentials");
        ts.trace(1, "credentials not converted: %s", std::strerror(errno));
        return std::string();
    }
    return base64_encode(wire);
}

void RClient_Session::set_time_outs(long connect_seconds, long stall_seconds)
{
    Session_Lock lock(&m_mutex);
    m_connect_time_out = connect_seconds;
    m_stall_time_out = stall_seconds;
}

long RClient_Session::get_connect_time_out() const
{
    Session_Lock lock(&m_mutex);
    return m_connect_time_out;
}

long RClient_Session::get_stall_time_out() const
{
    Session_Lock lock(&m_mutex);
    return m_stall_time_out;
}

void RClient_Session::cancel_transfers()
{
    TraceScope ts(subsys, class_name, "cancel_transfers");
    ts.trace(2, "Cancelling the running transfers");
    m_cancel_generation.fetch_add(1);
}

void RClient_Session::hold_transfers()
{
    TraceScope ts(subsys, class_name, "hold_transfers");
    // The count of the transfers running now is taken before the hold is
    // seen, so that none of them ends uncounted.
    int running = m_running.load();
    if (m_holds.fetch_add(1) == 0) {
        m_cut.store(static_cast<unsigned>(running > 0 ? running : 0));
        ts.trace(2, "Transfers held (%d running)", running);
    }
    // Those running end even when the hold is released before they look
    // (a Disconnect answered within milliseconds).
    m_cancel_generation.fetch_add(1);
}

void RClient_Session::release_transfers()
{
    TraceScope ts(subsys, class_name, "release_transfers");
    if (m_holds.fetch_sub(1) == 1)
        ts.trace(2, "Transfers released");
}

long long RClient_Session::steady_ms()
{
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return ms != 0 ? ms : 1;
}

void RClient_Session::publish_oldest_end()
{
    if (m_ends.empty()) {
        m_ends_wait_since.store(0);
        m_ends_since.store(0);
        return;
    }
    const Pending_End &oldest = m_ends.begin()->second;
    m_ends_wait_since.store(oldest.wait_since);
    m_ends_since.store(oldest.since);
}

long long RClient_Session::announce_end()
{
    TraceScope ts(subsys, class_name, "announce_end");
    Session_Lock lock(&m_mutex);
    const long long now = steady_ms();
    const long long token = ++m_ends_last;
    m_ends.emplace(token, Pending_End{now, now});
    if (m_ends.size() == 1)
        publish_oldest_end();
    ts.trace(2, "Session end announced (%zu pending)", m_ends.size());
    return token;
}

void RClient_Session::settle_end(long long token)
{
    TraceScope ts(subsys, class_name, "settle_end");
    Session_Lock lock(&m_mutex);
    auto it = m_ends.find(token);
    if (it == m_ends.end())
        return;
    const bool was_oldest = it == m_ends.begin();
    m_ends.erase(it);
    // The end after the oldest waits from now: the agent has just taken the
    // one before it and carried it out or refused it, so it is not kept
    // from it by a stalled server. Ends read at once from many clients (or
    // queued by one) and refused one by one never add up to the long wait.
    // An end settled while an older one is pending says nothing about that
    // one's wait: a client whose ends are refused as fast as it sends them
    // never postpones another's.
    if (was_oldest && !m_ends.empty()) {
        Pending_End &next = m_ends.begin()->second;
        next.since = next.wait_since = steady_ms();
    }
    publish_oldest_end();
    // What an overdue end made lasts while an end it was made for is
    // pending: ends announced later do not prolong it.
    if (m_ends_hold != 0 && (m_ends.empty() || m_ends.begin()->first > m_ends_hold)) {
        m_ends_hold = 0;
        m_ends_quiet_since.store(0);
        if (m_ends_held) {
            m_ends_held = false;
            release_transfers();
            ts.trace(2, "Held transfers of the overdue ends released");
        }
    }
}

void RClient_Session::restart_end_wait(long long token)
{
    Session_Lock lock(&m_mutex);
    auto it = m_ends.find(token);
    if (it == m_ends.end())
        return;
    it->second.wait_since = steady_ms();
    if (it == m_ends.begin())
        publish_oldest_end();
}

bool RClient_Session::check_pending_end(long long began_ms, long long stalled_ms)
{
    const long long since = m_ends_since.load();
    if (since == 0)
        return false;
    const long long now = steady_ms();
    const long long pending_ms = now - since;
    const bool silent = pending_ms >= end_stall_ms && stalled_ms >= end_stall_ms;
    if (now - m_ends_wait_since.load() < end_wait_ms && !silent) {
        // Nothing begins while a silent transfer has been ended for the
        // end: it would likely wait on the same server.
        const long long quiet = m_ends_quiet_since.load();
        return quiet != 0 && began_ms >= quiet;
    }
    TraceScope ts(subsys, class_name, "check_pending_end");
    Session_Lock lock(&m_mutex);
    // Again under the lock: the oldest end may have been settled meanwhile.
    if (m_ends.empty())
        return false;
    const Pending_End &oldest = m_ends.begin()->second;
    const long long quiet_ms = now - oldest.since;
    const long long waited_ms = now - oldest.wait_since;
    if (waited_ms < end_wait_ms && (quiet_ms < end_stall_ms || stalled_ms < end_stall_ms)) {
        const long long quiet = m_ends_quiet_since.load();
        return quiet != 0 && began_ms >= quiet;
    }
    if (m_ends_hold == 0)
        m_ends_hold = m_ends.rbegin()->first;
    if (waited_ms >= end_wait_ms) {
        // A server that trickles may keep a worker or a lock as long as it
        // likes: every transfer ends, moving or not.
        if (!m_ends_held) {
            m_ends_held = true;
            ts.trace(2, "Session end pending for %lld ms: transfers held", waited_ms);
            hold_transfers();
        }
        return false;
    }
    // A transfer the server keeps silent ends, and with it none that moves
    // bytes: a server slow to answer one request costs that request alone.
    if (m_ends_quiet_since.load() == 0) {
        m_ends_quiet_since.store(now);
        ts.trace(2, "Session end pending for %lld ms, a transfer silent for %lld ms: silent ones end", quiet_ms,
                 stalled_ms);
    }
    return true;
}

CURL *RClient_Session::get_curl_handle()
{
    Session_Lock lock(&m_mutex);
    m_handles_out++;
    if (!m_pool.empty()) {
        // The most recently returned handle first: its connection is the
        // likeliest to be still open.
        CURL *handle = m_pool.back();
        m_pool.pop_back();
        return handle;
    }
    return curl_easy_init();
}

void RClient_Session::release_curl_handle(CURL *handle)
{
    Session_Lock lock(&m_mutex);
    m_handles_out--;
    if (m_flush_pending) {
        if (handle)
            curl_easy_cleanup(handle);
        if (m_handles_out == 0)
            m_flush_pending = false;
        return;
    }
    if (!handle)
        return;
    curl_easy_reset(handle);
    m_pool.push_back(handle);
}

void RClient_Session::flush_curl_handles()
{
    Session_Lock lock(&m_mutex);
    for (CURL *handle : m_pool)
        curl_easy_cleanup(handle);
    m_pool.clear();
    if (m_handles_out > 0)
        m_flush_pending = true;
}

size_t RClient_Session::pooled_handles() const
{
    Session_Lock lock(&m_mutex);
    return m_pool.size();
}

int RClient_Session::handles_out() const
{
    Session_Lock lock(&m_mutex);
    return m_handles_out;
}

bool RClient_Session::flush_pending() const
{
    Session_Lock lock(&m_mutex);
    return m_flush_pending;
}

void RClient_Session::print_session() const
{
    TraceScope ts(subsys, class_name, "print_session");
    if (!ts.is_tracing(4))
        return;
    Session_Lock lock(&m_mutex);
    ts.trace(4, "JSESSIONID %s", m_jsessionid.c_str());
    ts.trace(4, "Session %s", m_session_id.c_str());
    ts.trace(4, "URL %s", m_url.c_str());
    ts.trace(4, "User %s", m_user.c_str());
    ts.trace(4, "Domain %s", m_domain.c_str());
    // Secrets never reach the trace file.
    ts.trace(4, "Password %s", masked(m_password));
    ts.trace(4, "Primary %s", m_primary_group.c_str());
    ts.trace(4, "Groups %s", m_groups.c_str());
    ts.trace(4, "auth %d", m_authenticated ? 1 : 0);
    ts.trace(4, "major %d", m_protocol_major);
    ts.trace(4, "minor %d", m_protocol_minor);
    ts.trace(4, "p port %d", m_proxy_port);
    ts.trace(4, "p host %s", m_proxy_host.c_str());
    ts.trace(4, "p user %s", m_proxy_user.c_str());
    ts.trace(4, "p pass %s", masked(m_proxy_password));
}

std::string RClient_Session::trim_url_hostname(const std::string &url)
{
    if (url.compare(0, 5, "https") != 0)
        return "";
    size_t first = url.find('/');
    size_t second = first == std::string::npos ? first : url.find('/', first + 1);
    if (second == std::string::npos)
        return url;
    size_t end = url.find('/', second + 1);
    std::string host = url.substr(second + 1, end == std::string::npos ? end : end - second - 1);
    size_t sep = std::string::npos;
    bool bracketed = !host.empty() && host[0] == '[';
    if (bracketed) {
        size_t close = host.find(']');
        if (close != std::string::npos)
            sep = host.find(':', close);
    } else {
        sep = host.rfind(':');
    }
    if (sep == std::string::npos)
        host += "(443)";
    else
        host = host.substr(0, sep) + "(" + host.substr(sep + 1) + ")";
    for (char &c : host)
        if (c == ':')
            c = '+';
    return host;
}
