// The driver request handler of the served view: opens the view's request
// device ("\\.\lyra_lpc\<view uuid>") and hands "tarnNumLyra" driver threads
// to the thread manager. stop_listening cancels the device, which ends every
// thread; the device is closed by whichever of handler and threads lets go
// of it last.
#ifndef ODFS_TARN_AGENT_NS_TNAGENT_LYRA_REQUEST_HANDLER_WIN_H
#define ODFS_TARN_AGENT_NS_TNAGENT_LYRA_REQUEST_HANDLER_WIN_H

#include <mutex>
#include <string>

#include "TNAgent_LYRA_Thread_Win.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Request_Handler.h"
#include "tbs/tbs_uuid.h"

class TNAgent_Config;
class TNAgent_Thread_Manager_Base;

class TNAgent_LYRA_Request_Handler_Win : public TNAgent_LYRA_Request_Handler {
public:
    // The maker for TNAgent_LYRA_Request_Handler::set_maker: the process's
    // served view, configuration and thread manager.
    static TNAgent_LYRA_Request_Handler *make();
    // The request device's name for a view.
    static std::string device_name(const tbs_uuid_t &view);

    TNAgent_LYRA_Request_Handler_Win();
    // This view, configuration and manager instead of the process's (not
    // owned; they outlive the handler).
    TNAgent_LYRA_Request_Handler_Win(const tbs_uuid_t &view, const TNAgent_Config *config,
                                     TNAgent_Thread_Manager_Base *manager);
    ~TNAgent_LYRA_Request_Handler_Win() override;

    // 0; 20001 when the device cannot be opened (or there is no view);
    // 20003 when a thread object cannot be made (threads already started
    // run until stop_listening).
    int start_listening() override;
    // Cancels and lets go of the device; again does nothing.
    void stop_listening() override;
    bool is_open();

private:
    std::mutex mutex_;
    tna_lyra_device device_;
    bool own_sources_;
    tbs_uuid_t view_;
    const TNAgent_Config *config_;
    TNAgent_Thread_Manager_Base *manager_;
};

#endif
