// The arguments of one RPC as the text of the form field "rpcargs": one
// "name=value" line per argument, in the order added, newlines inside a
// value written as "%0A".
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_REQUEST_ARGS_H
#define ODFS_REMOTE_CLIENT_RCLIENT_REQUEST_ARGS_H

#include <sstream>
#include <string>

class RClient_Request_Args {
public:
    RClient_Request_Args() = default;
    virtual ~RClient_Request_Args() = default;

    // A name that is empty or holds "=" drops the argument.
    void add_arg(const std::string &name);
    void add_arg(const std::string &name, const std::string &value);
    void add_arg(const std::string &name, const char *value);
    void add_arg(const std::string &name, int value);
    void add_arg(const std::string &name, long value);
    void add_arg(const std::string &name, bool value);
    std::string get_args() const { return m_text.str(); }
    static bool check_arg_name(const std::string &name);

private:
    std::ostringstream m_text;
};

#endif
