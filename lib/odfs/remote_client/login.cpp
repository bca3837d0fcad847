// Login and re-login commands.
#include "odfs/remote_client/login.h"

#include "ks/fileutl.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TraceScope.h"

// Opens a server session, or renews it after a refusal. The constructor with arguments loads the
// shared RClient_Session with the user, proxy and keystore settings, while the one without
// arguments just calls clear_cookies on it. Both pass false for relogin, so a refused login cannot
// start another login from within RClient_Abstract_Cmd::run. The request itself marshals just the
// protocol range and the client type.
const char Login::rpc_name[] = "Tarn_QVel::login_rpc";
const char Login::default_keystore_password[] = "lumbrake";

static const char keystore_name[] = ".keystore_qv_tarn";

std::string Login::keystore_path(const std::string &url)
{
    TraceScope ts("RCLIENT", "Login", "keystore_path");
    std::string home = TNAgent_Util::get_user_home();
    std::string plain = home + "\\" + keystore_name;
    std::string path = plain + "_" + RClient_Session::trim_url_hostname(url);
    TNAgent_Util::to_forward_slashes(path);
    if (!fileutl_exists(path.c_str(), 1)) {
        ts.trace(4, "exception keystore \"%s\" not present", path.c_str());
        path = plain;
    }
    // The fallback still holds the backslash added above, so it needs its own conversion; it is
    // returned without a check that it exists.
    TNAgent_Util::to_forward_slashes(path);
    return path;
}

Login::Login(const std::string &user, const std::string &password, const std::string &domain,
             const std::string &primary_group, const std::string &groups, const std::string &url,
             const std::string &proxy_user, const std::string &proxy_password,
             const std::string &proxy_host, int proxy_port)
    : RClient_Abstract_Cmd(rpc_name, false)
{
    RClient_Session::get_session()->init(url, user, domain, password, primary_group, groups,
                                         proxy_user, proxy_password, proxy_host, proxy_port,
                                         keystore_path(url), default_keystore_password);
}

Login::Login() : RClient_Abstract_Cmd(rpc_name, false)
{
    // The request must carry the credentials of the last login, not the
    // cookie the server refused.
    RClient_Session::get_session()->clear_cookies();
}

int Login::marshal_request(RClient_Request_Args *)
{
    marshal_arg("min_clnt_proto_ver", 6u);
    marshal_arg("max_clnt_proto_ver", 6u);
    // The explicit std::string matters: a bare literal would convert to the bool overload and go
    // out as "1".
    marshal_arg("clienttype", std::string("ClientType.UNKNOWN"));
    return 0;
}

int Login::unmarshal_response()
{
    return read_parts([](const std::string &) { return 0; });
}
