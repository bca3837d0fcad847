// The login command: fills the session and opens a server session. Login()
// is the re-login of the command framework, with the credentials of the last
// login. Neither ever retries.
#ifndef ODFS_REMOTE_CLIENT_LOGIN_H
#define ODFS_REMOTE_CLIENT_LOGIN_H

#include <string>

#include "odfs/remote_client/rclient_abstract_cmd.h"

class Login : public RClient_Abstract_Cmd {
public:
    static const char rpc_name[];
    // Stored keystores were made with this password.
    static const char default_keystore_password[];

    Login(const std::string &user, const std::string &password, const std::string &domain,
          const std::string &primary_group, const std::string &groups, const std::string &url,
          const std::string &proxy_user, const std::string &proxy_password,
          const std::string &proxy_host, int proxy_port);
    Login();

    int marshal_request(RClient_Request_Args *args) override;
    int unmarshal_response() override;

    // The keystore of a login to url: "$HOME/.keystore_qv_tarn_<host(port)>"
    // when it exists, else "$HOME/.keystore_qv_tarn".
    static std::string keystore_path(const std::string &url);
};

#endif
