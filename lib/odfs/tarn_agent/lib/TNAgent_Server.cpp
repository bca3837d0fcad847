// Server settings of the agent.
#include "odfs/tarn_agent/TNAgent_Server.h"

#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_elem.h"

namespace {

// The settings are written by one operation's worker and read by others:
// every access copies under this lock.
std::mutex g_settings_mutex;
TNAgent_Server::Settings g_settings;

// Lets a trace line tell whether a value is set without printing the value itself.
const char *shown(const std::string &secret)
{
    return secret.empty() ? "<empty>" : "<not empty>";
}

// Appends "tarn" after exactly one added or existing slash: "srv" becomes "srv/" and then
// "srv/tarn", and "srv/" gives the same result. Empty text becomes "/tarn".
std::string completed_url(const std::string &url)
{
    std::string u = TNAgent_Util::trim(url);
    if (u.empty() || u.back() != '/')
        u += '/';
    return u + "tarn";
}

} // namespace

// Lays the request's server node over a copy of the current settings. A null request, a request
// with no server node and an unknown online value all return TNA_E_SERVER_INFO. With with_url or
// with_online false, that part of the node is not looked at and the stored value stays.
int TNAgent_Server::parse_server_info(QvXmlElem *request, bool with_url, bool with_online)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Server", "parse_server_info");
    QvXmlElem *server = request ? request->take_child("server") : nullptr;
    if (server == nullptr) {
        ts.trace(4, "Error getting server node");
        return TNA_E_SERVER_INFO;
    }
    // Read everything first, then store it in one step, so that a refused
    // node changes nothing.
    Settings s = get_settings();
    if (with_online) {
        std::string online = server->get_attribute("online");
        ts.trace(4, "online = %s", online.c_str());
        // The match is exact, so "True" is refused. An empty value is accepted and keeps the
        // stored online state.
        if (online == "true")
            s.online = 1;
        else if (online == "false")
            s.online = 0;
        else if (!online.empty())
            return TNA_E_SERVER_INFO;
    }
    if (with_url) {
        QvXmlElem *url = server->take_child("server-url");
        // Without a server-url node the URL copied from the current settings is kept as it was.
        if (url != nullptr) {
            s.server_url = completed_url(url->get_text());
            ts.trace(4, "Final url is now %s", s.server_url.c_str());
            ts.trace(2, "url = %s", s.server_url.c_str());
        }
    }
    // From here on the fields are overwritten whatever flags the caller passed; only online and
    // server_url can carry over from the stored settings.
    s.user = qv_xml_get_child_text(server, "username");
    s.domain = qv_xml_get_child_text(server, "domain");
    s.password = qv_xml_get_child_text(server, "password");
    s.proxy_user = qv_xml_get_child_text(server, "proxy-username");
    s.proxy_password = qv_xml_get_child_text(server, "proxy-password");
    s.proxy_host = qv_xml_get_child_text(server, "f-proxy-host");
    s.proxy_port = qv_xml_get_child_text(server, "f-proxy-port");
    s.primary_group = qv_xml_get_child_text(server, "qv-primary-group");
    s.groups = qv_xml_get_child_text(server, "qv-groups");
    ts.trace(2, "user = %s", shown(s.user));
    ts.trace(2, "domain = %s", s.domain.c_str());
    ts.trace(2, "password = %s", shown(s.password));
    ts.trace(2, "proxy creds = %s %s", shown(s.proxy_user), shown(s.proxy_password));
    ts.trace(2, "proxy host and port = %s %s", s.proxy_host.c_str(), s.proxy_port.c_str());
    ts.trace(2, "QV primary group = %s", s.primary_group.c_str());
    ts.trace(2, "QV groups = %s", s.groups.c_str());
    set_settings(s);
    return 0;
}

void TNAgent_Server::customize_url()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Server", "customize_url");
    // Held over both the read and the write of the URL, so no other store can fall between them.
    // The mutex is not recursive: calling a getter or set_settings from here would lock it twice.
    std::lock_guard<std::mutex> hold(g_settings_mutex);
    g_settings.server_url = completed_url(g_settings.server_url);
    ts.trace(4, "Final url is now %s", g_settings.server_url.c_str());
}

// Checks one set of settings for completeness. With online at 0 the three checks keep their
// initial true, so offline settings pass even when empty.
bool TNAgent_Server::is_valid(const Settings &s)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Server", "is_valid");
    bool server = true, proxy = true, rproxy = true;
    if (s.online) {
        server = !s.server_url.empty() && !s.user.empty() && !s.password.empty();
        // Host and port must be both set or both empty: a host with an empty port compares false
        // with true and fails. The proxy user and password below follow the same rule.
        proxy = s.proxy_host.empty() == s.proxy_port.empty();
        ts.trace(4, "proxy username = %s, proxy password = %s", shown(s.proxy_user),
                 shown(s.proxy_password));
        rproxy = s.proxy_user.empty() == s.proxy_password.empty();
    }
    ts.trace(4, "proxy = %d, server = %d, r proxy = %d", proxy, server, rproxy);
    return proxy && server && rproxy;
}

bool TNAgent_Server::is_valid()
{
    // Works on a copy, so the lock is free again while the checks run and trace, and the fields
    // come from one moment.
    return is_valid(get_settings());
}

TNAgent_Server::Settings TNAgent_Server::get_settings()
{
    // The return value is copied before the guard releases the lock, so a caller never sees half
    // of a store.
    std::lock_guard<std::mutex> hold(g_settings_mutex);
    return g_settings;
}

void TNAgent_Server::set_settings(const Settings &settings)
{
    std::lock_guard<std::mutex> hold(g_settings_mutex);
    g_settings = settings;
}

int TNAgent_Server::get_online()
{
    std::lock_guard<std::mutex> hold(g_settings_mutex);
    return g_settings.online;
}

void TNAgent_Server::set_online(int online)
{
    std::lock_guard<std::mutex> hold(g_settings_mutex);
    g_settings.online = online;
}

// Each use defines one getter that returns its own copy of a field. Two getter calls lock
// separately and may straddle a store, so code that needs a matching user and password should take
// both from one get_settings call.
#define TNA_SERVER_GETTER(name, field)                       \
    std::string TNAgent_Server::name()                       \
    {                                                        \
        std::lock_guard<std::mutex> hold(g_settings_mutex);  \
        return g_settings.field;                             \
    }

TNA_SERVER_GETTER(get_server_url, server_url)
TNA_SERVER_GETTER(get_server_user, user)
TNA_SERVER_GETTER(get_server_domain, domain)
TNA_SERVER_GETTER(get_server_password, password)
TNA_SERVER_GETTER(get_proxy_user, proxy_user)
TNA_SERVER_GETTER(get_proxy_password, proxy_password)
TNA_SERVER_GETTER(get_proxy_host, proxy_host)
TNA_SERVER_GETTER(get_proxy_port, proxy_port)
TNA_SERVER_GETTER(get_primary_group, primary_group)
TNA_SERVER_GETTER(get_groups, groups)

std::mutex &TNAgent_Server::server_mutex()
{
    // Built on the first call, and every caller gets this same mutex. It is separate from
    // g_settings_mutex, so holding it does not block the getters and setters here.
    static std::mutex m;
    return m;
}
