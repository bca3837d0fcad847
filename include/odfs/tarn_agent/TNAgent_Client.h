// One client of the agent: its request pipe (client to agent) and response
// pipe (agent to client), each a listening object name and, once the client
// has opened it, the connected channel; and the process id text the client
// announced.
#ifndef ODFS_TARN_AGENT_TNAGENT_CLIENT_H
#define ODFS_TARN_AGENT_TNAGENT_CLIENT_H

#include <string>

#include "platform/msgchan.h"

class TNAgent_Client {
public:
    struct Pipe {
        std::string name;
        platform_listener_t listener = {-1, -1, -1, 0};
        platform_chan_t chan = {-1, -1, -1, 0, 0, 0};
        bool connected = false;
        void close();
        // Ends the connection both ways but keeps the descriptor: a thread
        // blocked on the channel wakes with the end of the channel, and
        // every later read or write fails at once.
        void shut_down();
    };

    TNAgent_Client() = default;
    virtual ~TNAgent_Client();
    TNAgent_Client(const TNAgent_Client &) = delete;
    TNAgent_Client &operator=(const TNAgent_Client &) = delete;

    void close_pipes();

    Pipe request;
    Pipe response;
    std::string pid;
    std::string user;  // not used
    std::string host;  // not used
};

#endif
