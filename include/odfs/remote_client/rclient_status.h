// The status of one remote call as the server reported it: a code (-1 until
// a "Status" part or a transport failure sets it) and a message.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_STATUS_H
#define ODFS_REMOTE_CLIENT_RCLIENT_STATUS_H

#include <string>

class RClient_Status {
public:
    RClient_Status() = default;
    RClient_Status(const RClient_Status &other) = default;
    RClient_Status &operator=(const RClient_Status &other) = default;
    virtual ~RClient_Status() = default;

    std::string get_message() const { return m_message; }
    void append_message(const std::string &text) { m_message += text; }
    void set_message(const std::string &text) { m_message = text; }
    int get_code() const { return m_code; }
    void set_code(int code) { m_code = code; }
    bool has_arrived() const { return m_code != -1; }
    bool is_ok() const { return m_code == 0; }

private:
    std::string m_message;
    int m_code = -1;
};

#endif
