// The process-wide server settings taken from a request's "server" node:
// online flag, server URL (completed with "tarn"), user, domain, password,
// proxy credentials and address, primary group and group list. Written by
// the Connect and StartView operations, read by the remote client; every
// accessor copies under the settings' own lock.
#ifndef ODFS_TARN_AGENT_TNAGENT_SERVER_H
#define ODFS_TARN_AGENT_TNAGENT_SERVER_H

#include <mutex>
#include <string>

class QvXmlElem;

class TNAgent_Server {
public:
    // One consistent copy of every setting.
    struct Settings {
        int online = 1;
        std::string server_url;
        std::string user;
        std::string domain;
        std::string password;
        std::string proxy_user;
        std::string proxy_password;
        std::string proxy_host;
        std::string proxy_port;
        std::string primary_group;
        std::string groups;
    };

    // Reads the child "server" of the request element: with with_online its
    // attribute "online" ("true" or "false" exactly; empty changes nothing),
    // with with_url its child "server-url", and always the credential, proxy
    // and group children (absent ones give empty texts). 0, or 20022 when
    // there is no server node or "online" is another text.
    static int parse_server_info(QvXmlElem *request, bool with_url, bool with_online);
    // While online: URL, user and password set; proxy host and port both set
    // or both empty; proxy user and password both set or both empty.
    // Offline: always valid.
    static bool is_valid();
    // Trims the URL, appends "/" when it lacks one, then "tarn".
    static void customize_url();

    static Settings get_settings();
    static void set_settings(const Settings &settings);
    static int get_online();
    static void set_online(int online);
    static std::string get_server_url();
    static std::string get_server_user();
    static std::string get_server_domain();
    static std::string get_server_password();
    static std::string get_proxy_user();
    static std::string get_proxy_password();
    static std::string get_proxy_host();
    static std::string get_proxy_port();
    static std::string get_primary_group();
    static std::string get_groups();

    // Held by the Connect and Disconnect operations for their whole run.
    static std::mutex &server_mutex();

private:
    static bool is_valid(const Settings &s);
};

#endif
