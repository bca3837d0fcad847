// The connection-handler thread: serves the view's listener until shutdown,
// one ready client per pass, and as its last act makes the thread manager
// join every thread.
#ifndef ODFS_TARN_AGENT_TNAGENT_CONN_HANDLER_BASE_H
#define ODFS_TARN_AGENT_TNAGENT_CONN_HANDLER_BASE_H

#include <string>

#include "odfs/tarn_agent/TNAgent_QVThread.h"

class TNAgent_Thread_Manager_Base;
class TNAgent_View;

class TNAgent_Conn_Handler_Base : public TNAgent_QVThread {
public:
    // A null manager means the process-wide one.
    TNAgent_Conn_Handler_Base(const TNAgent_View *view, TNAgent_Thread_Manager_Base *manager = nullptr);
    ~TNAgent_Conn_Handler_Base() override;

    int run() override;
    virtual int setup_listener() = 0;
    virtual int handle_connection() = 0;

    const std::string &listener_name() const { return listener_name_; }

protected:
    TNAgent_Thread_Manager_Base *manager();

    std::string listener_name_;
    const TNAgent_View *view_;
    bool client_connected_ = false;

private:
    TNAgent_Thread_Manager_Base *manager_;
};

#endif
