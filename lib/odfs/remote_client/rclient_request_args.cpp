// Argument lines of an RPC request.
#include "odfs/remote_client/rclient_request_args.h"

// Builds the argument text of a request in m_text, one line for each argument: a bare name, or a
// name and value joined by '='. Names go through this check first, because the first '=' on a line
// ends the name; an argument that fails it is left out without an error.
bool RClient_Request_Args::check_arg_name(const std::string &name)
{
    return !name.empty() && name.find('=') == std::string::npos;
}

void RClient_Request_Args::add_arg(const std::string &name)
{
    if (check_arg_name(name))
        m_text << name << '\n';
}

void RClient_Request_Args::add_arg(const std::string &name, const std::string &value)
{
    if (!check_arg_name(name))
        return;
    m_text << name << '=';
    // A raw line break would end the argument early, so a value of two lines a and b is sent as
    // a%0Ab.
    for (char c : value) {
        if (c == '\n')
            m_text << "%0A";
        else
            m_text << c;
    }
    m_text << '\n';
}

void RClient_Request_Args::add_arg(const std::string &name, const char *value)
{
    add_arg(name, std::string(value ? value : ""));
}

void RClient_Request_Args::add_arg(const std::string &name, int value)
{
    if (check_arg_name(name))
        m_text << name << '=' << value << '\n';
}

void RClient_Request_Args::add_arg(const std::string &name, long value)
{
    if (check_arg_name(name))
        m_text << name << '=' << value << '\n';
}

void RClient_Request_Args::add_arg(const std::string &name, bool value)
{
    // The int operands select the int overload; a bool would call this method again without end.
    add_arg(name, value ? 1 : 0);
}
