// Receiver of reply data: the transport hands it every block of the body and
// it passes the block to its command.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_CB_H
#define ODFS_REMOTE_CLIENT_RCLIENT_CB_H

#include <cstddef>

class RClient_Abstract_Cmd;

class RClient_CB {
public:
    explicit RClient_CB(RClient_Abstract_Cmd *cmd) : m_cmd(cmd) {}
    virtual ~RClient_CB() = default;
    // 0 to go on; anything else aborts the transfer.
    int response_cb(const char *data, size_t length);

private:
    RClient_Abstract_Cmd *m_cmd;
};

#endif
